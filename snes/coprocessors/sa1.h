// SA-1 coprocessor: the interface the cartridge uses. On an SA-1 board every
// main-CPU access goes through it. Until the chip is emulated, sa1_create
// returns null and every function accepts null (reads give the open-bus argument).
#pragma once
#include "runtime/types.h"

struct StateStream;
struct Sa1;

// sa1.cpp: lifecycle
Sa1* sa1_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void sa1_destroy(Sa1* sa1);
void sa1_reset(Sa1* sa1);
void sa1_sync(Sa1* sa1, u64 masterClock);
void sa1_saveload(Sa1* sa1, StateStream* stream);

// sa1.cpp: main-CPU side
void sa1_set_cpu_bus_address(Sa1* sa1, u32 address24);
u8 sa1_cpu_read(Sa1* sa1, u8 bank, u16 address, u8 openBus);
void sa1_cpu_write(Sa1* sa1, u8 bank, u16 address, u8 value);
// Direct pointer for an address that maps to ROM under the bank registers, else null.
const u8* sa1_cpu_memory_ptr(Sa1* sa1, u8 bank, u16 address);
bool sa1_cpu_irq_pending(Sa1* sa1);
