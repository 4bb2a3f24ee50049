// S-DD1 stand-in: no chip behind it yet, so no instance is ever created and the
// cartridge runs the board as LoROM. Its registers read 0 and drop writes; there
// is no bank switching and no decompression, so DMA reads the packed bytes as
// they are in ROM. Every entry accepts null.
#include "snes/coprocessors/sdd1.h"

Sdd1* sdd1_create(u8*, i32, u8*, i32) { return nullptr; }
void sdd1_destroy(Sdd1*) {}
void sdd1_reset(Sdd1*) {}
void sdd1_sync(Sdd1*, u64) {}
void sdd1_saveload(Sdd1*, StateStream*) {}

u8 sdd1_read(Sdd1*, u16) { return 0; }
void sdd1_write(Sdd1*, u16, u8) {}
void sdd1_dma_channel_write(Sdd1*, u16, u8) {}

bool sdd1_cpu_read(Sdd1*, u32, u8*) { return false; }
u8 sdd1_mmc_read(Sdd1*, u32) { return 0; }
u32 sdd1_mmc_offset(Sdd1*, u32) { return kSdd1Unmapped; }
u32 sdd1_lorom_window_offset(Sdd1*, u8, u16) { return kSdd1Unmapped; }

void sdd1_dma_init(Sdd1*, int, u32, u16) {}
bool sdd1_dma_active(Sdd1*, int) { return false; }
u8 sdd1_dma_get_byte(Sdd1*, int) { return 0; }
