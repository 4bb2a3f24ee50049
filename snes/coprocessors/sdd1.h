// S-DD1: the decompressing memory controller of an S-DD1 board. Owns its record:
// the registers $4800-$4807 (DMA and decompression enables, four 1 MiB bank
// registers), the per-channel DMA and CPU decompression streams with their
// output buffers, and the decompressor (sdd1_decompress.cpp). The ROM belongs to
// the cartridge; the chip keeps a pointer. It has no clock. Every entry accepts
// null (reads 0, offsets kSdd1Unmapped, no stream active).
#pragma once
#include "base/types.h"

struct StateStream;

constexpr u32 kSdd1Unmapped = 0xFFFFFFFFu;
constexpr u32 kSdd1StateSize = 118;

struct Sdd1DmaStream {
  u8 armed;
  u32 source;   // 24-bit
  u32 current;  // compressed input position after the last run
  u32 remaining;
  u8 buffered;
  u8* buffer;  // owned
  u32 size;
  u32 position;
};

struct Sdd1CpuStream {
  u32 address;  // A1T/A1B as last written to $43x2-$43x4
  u16 size;     // DAS from $43x5-$43x6
  u8 armed;
  u8* buffer;  // owned
  u32 bufferSize;
  u32 position;
};

struct Sdd1 {
  u8 dmaEnable;     // $4800
  u8 decompEnable;  // $4801
  u8 banks[4];      // $4804-$4807, value & $8F
  const u8* rom;
  u32 romSize;
  Sdd1DmaStream dma[8];
  Sdd1CpuStream cpu[8];
};

// One decompression run (sdd1_decompress.cpp). The caller zeroes it, sets the
// input, the start position and the length, then calls sdd1_prepare.
typedef u8 (*Sdd1InputFn)(void* context, u32 position);
struct Sdd1Decoder {
  Sdd1InputFn input;
  void* context;
  u32 bytePosition;
  u8 bitCount;
  u8 mpsCount[8];
  u8 lpsIndicator[8];
  u8 contextStatus[32];
  u8 contextMps[32];
  u8 bitplanesInfo;
  u8 contextBitsInfo;
  u8 currentBitplane;
  u16 bitNumber;
  u16 previousBits[8];
  u32 length;  // 0 means 65536
};

// sdd1.cpp: lifecycle
Sdd1* sdd1_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void sdd1_destroy(Sdd1* sdd1);
void sdd1_reset(Sdd1* sdd1);
void sdd1_sync(Sdd1* sdd1, u64 masterClock);  // nothing to run
void sdd1_saveload(Sdd1* sdd1, StateStream* stream);

// sdd1.cpp: registers $4800-$4807 and the DMA register copy ($4300-$437F)
u8 sdd1_read(Sdd1* sdd1, u16 address);
void sdd1_write(Sdd1* sdd1, u16 address, u8 value);
void sdd1_dma_channel_write(Sdd1* sdd1, u16 address, u8 value);

// sdd1.cpp: memory mapping of banks $C0-$FF and the LoROM window
bool sdd1_cpu_read(Sdd1* sdd1, u32 address24, u8* out);
u8 sdd1_mmc_read(Sdd1* sdd1, u32 address24);
u32 sdd1_mmc_offset(Sdd1* sdd1, u32 address24);
u32 sdd1_lorom_window_offset(Sdd1* sdd1, u8 bank, u16 address);

// sdd1.cpp: decompression through general DMA
void sdd1_dma_init(Sdd1* sdd1, int channel, u32 address24, u16 count);
bool sdd1_dma_active(Sdd1* sdd1, int channel);
u8 sdd1_dma_get_byte(Sdd1* sdd1, int channel);
u32 sdd1_dma_src_addr(Sdd1* sdd1, int channel);

// sdd1_decompress.cpp: the decompressor
extern const u8 kSdd1RunCount[256];
void sdd1_prepare(Sdd1Decoder* d, u32 start);
u8 sdd1_cm_getBit(Sdd1Decoder* d);
void sdd1_ol_launch(Sdd1Decoder* d, u8* output);
u8 sdd1_read_from_stream(void* sdd1, u32 position);  // ROM through the bank registers
u8 sdd1_read_from_buf(void* buffer, u32 position);   // context: a memory buffer
// Whole runs: from a memory buffer (position 0 = the first byte), from the ROM
// through the bank registers, and from a copy of the ROM at the mapped offset. Each
// returns the bytes it produced (0 for missing arguments).
void sdd1_decompress(u8* output, const u8* compressed, u32 length);
u32 sdd1_decompress_to_buf(Sdd1* sdd1, u32 address24, u32 request, u8* output, u32 capacity);
u32 sdd1_test_decompress(Sdd1* sdd1, u32 address24, u32 request, u8* output, u32 capacity);
// Diagnostics switch (OSTRELVANE_SDD1_DEBUG), latched at first use.
bool sdd1_debug_enabled();
