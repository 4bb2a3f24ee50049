// S-DD1 decompression chip: the interface the cartridge and the DMA unit use.
// Until the chip is emulated, sdd1_create returns null and every function
// accepts null (reads 0, offsets 0xFFFFFFFF = unmapped, no stream active).
#pragma once
#include "runtime/types.h"

struct StateStream;
struct Sdd1;

constexpr u32 kSdd1Unmapped = 0xFFFFFFFFu;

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
