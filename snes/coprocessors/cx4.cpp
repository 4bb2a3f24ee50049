// CX4 stand-in: no chip behind it yet, so no instance is ever created and the
// cartridge runs the board as LoROM. Its registers read 0 and drop writes, it
// computes nothing and never interrupts. Every entry accepts null.
#include "snes/coprocessors/cx4.h"

Cx4* cx4_create(u8*, i32, u8*, i32) { return nullptr; }
void cx4_load_firmware(Cx4*, const char*) {}
void cx4_destroy(Cx4*) {}
void cx4_reset(Cx4*) {}
void cx4_sync(Cx4*, u64) {}
void cx4_saveload(Cx4*, StateStream*) {}
void cx4_saveload_clock(Cx4*, StateStream*) {}

u8 cx4_read(Cx4*, u16) { return 0; }
void cx4_write(Cx4*, u16, u8) {}
u8* cx4_ram_ptr(Cx4*, u32) { return nullptr; }
int cx4_owns_bus(Cx4*) { return 0; }
u8 cx4_read_vector_override(Cx4*, u16) { return 0; }
bool cx4_irq_pending(Cx4*) { return false; }
