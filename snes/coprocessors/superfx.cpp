// SuperFX stand-in: no chip behind it yet, so no instance is ever created and
// the cartridge treats the board as plain ROM. Its registers read 0, its RAM and
// ROM through the chip read the open-bus value, writes are dropped, and the chip
// never runs a program or raises its IRQ. Every entry accepts null.
#include "snes/coprocessors/superfx.h"

SuperFx* superfx_create(u8*, i32, u8*, i32) { return nullptr; }
void superfx_destroy(SuperFx*) {}
void superfx_reset(SuperFx* sfx) {
  if (sfx) sfx->irq = 0;
}
void superfx_sync(SuperFx*, u64) {}
void superfx_saveload(SuperFx*, StateStream*) {}

u8 superfx_cpu_read_io(SuperFx*, u16) { return 0; }
void superfx_cpu_write_io(SuperFx*, u16, u8) {}
u8 superfx_cpu_read_ram(SuperFx*, u32, u8 openBus) { return openBus; }
void superfx_cpu_write_ram(SuperFx*, u32, u8) {}
u8 superfx_cpu_read_rom(SuperFx*, u32, u8 openBus) { return openBus; }
