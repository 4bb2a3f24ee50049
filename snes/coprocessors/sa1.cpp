// SA-1 stand-in: no chip behind it yet, so no instance is ever created and the
// cartridge runs the board as plain ROM. The SA-1 register window reads the
// open-bus value and drops writes; the SA-1 CPU never runs and never interrupts,
// so a game that waits for it waits forever. Every entry accepts null.
#include "snes/coprocessors/sa1.h"

Sa1* sa1_create(u8*, i32, u8*, i32) { return nullptr; }
void sa1_destroy(Sa1*) {}
void sa1_reset(Sa1*) {}
void sa1_sync(Sa1*, u64) {}
void sa1_saveload(Sa1*, StateStream*) {}

void sa1_set_cpu_bus_address(Sa1*, u32) {}
u8 sa1_cpu_read(Sa1*, u8, u16, u8 openBus) { return openBus; }
void sa1_cpu_write(Sa1*, u8, u16, u8) {}
const u8* sa1_cpu_memory_ptr(Sa1*, u8, u16) { return nullptr; }
bool sa1_cpu_irq_pending(Sa1*) { return false; }
