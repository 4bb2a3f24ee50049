// Dma: the eight channels of the DMA controller ($4300-$437F). Performs general
// DMA (MDMAEN) and HDMA (HDMAEN) through the console's buses, so every side effect
// of the target registers happens as for a CPU access. Time is charged by the
// console; this unit only moves bytes.
#pragma once
#include "base/types.h"

struct Snes;
struct StateStream;

// 26 bytes; the field order is also the savestate form of one channel.
struct DmaChannel {
  u8 bAddress;
  u8 reserved1;
  u16 aAddress;  // also the HDMA table start
  u8 aBank;
  u8 reserved5;
  u16 count;  // 0 means 65536; the indirect HDMA address
  u8 indirectBank;
  u8 reserved9;
  u16 tableAddress;
  u8 lineCounter;  // bit 7 = repeat
  u8 spareByte;    // $43xB / $43xF
  u8 dmaActive;
  u8 hdmaActive;
  u8 mode;  // DMAP bits 0-2
  u8 fixed;
  u8 decrement;
  u8 indirect;
  u8 fromB;
  u8 spareBit;  // DMAP bit 5
  u8 doTransfer;
  u8 terminated;
  u8 unitIndex;
  u8 reserved25;
};

struct Dma {
  Snes* snes;
  u8 hdmaInitPending;  // bit k: channel k reloads its table on its next HDMA line
  DmaChannel channels[8];
  u32 dmaCountdown;
  u8 dmaBusy;
};

constexpr u32 kDmaChannelSize = 26;
constexpr u32 kDmaBlockSize = 222;
constexpr u32 kDmaLegacyBlockSize = 216;
constexpr u32 kDmaLegacyPpuBlockSize = 66656;

// The console's DMA unit (set by dma_init).
extern Dma* g_dma;

// B-bus offsets of each transfer unit, and the bytes of one HDMA transfer, by mode.
extern const u8 kDmaUnitOffsets[8][4];
extern const u8 kDmaHdmaUnitBytes[8];

typedef void (*DmaStartObserver)(Dma* dma, u32 channel, const DmaChannel* ch);
typedef void (*DmaVramNotifyHook)(u8 aBank, u16 aAddress, u16 vramAddress, u16 count);

Dma* dma_init(Snes* snes);
void dma_free(Dma* dma);
void dma_reset(Dma* dma);
u8 dma_read(Dma* dma, u16 address);
void dma_write(Dma* dma, u16 address, u8 value);
void dma_startDma(Dma* dma, u8 mask, bool hdma);
u8 dma_cycle(Dma* dma);
// Steps the general DMA until no channel is left, as calling dma_cycle until it
// returns 0 does.
void dma_runGeneral(Dma* dma);
void dma_doDma(Dma* dma);
void dma_transferByte(Dma* dma, u16 aAddress, u8 aBank, u8 bAddress, bool fromB, u32 channel);
void dma_initHdma(Dma* dma);
void dma_doHdma(Dma* dma);
void dma_primeHdmaFirstLine(Dma* dma);
void dma_hdmaLoadDescriptor(Dma* dma, DmaChannel* ch);
u8 dma_hdma_pending_init_get(Dma* dma);
void dma_hdma_pending_init_set(Dma* dma, u8 mask);
void dma_set_start_observer(DmaStartObserver fn);
void dma_set_vram_notify_hook(DmaVramNotifyHook fn);
void dma_saveload(Dma* dma, StateStream* stream);
// One channel record in its 26-byte savestate form; decode refuses a mode above 7,
// a unit index above 3 or a flag byte other than 0/1 (the channel is left alone).
void dma_channel_encode(const DmaChannel* ch, u8 out[kDmaChannelSize]);
bool dma_channel_decode(DmaChannel* ch, const u8 in[kDmaChannelSize]);
u64 dma_hdmaMasterEstimate(const Dma* dma);
bool dma_source_is_offmap(u8 cartType, bool fromB, u8 bank, u16 address);
