// SuperFX (GSU) coprocessor: the interface the cartridge, the frame driver and
// the run loop use. Until the chip is emulated, superfx_create returns null and
// every function accepts null (reads give the open-bus argument or 0).
#pragma once
#include "runtime/types.h"

struct StateStream;

// Callers read `irq` directly: non-zero while the chip requests a main-CPU IRQ.
struct SuperFx {
  u8 irq;
};

// superfx.cpp: lifecycle
SuperFx* superfx_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void superfx_destroy(SuperFx* sfx);
void superfx_reset(SuperFx* sfx);
void superfx_sync(SuperFx* sfx, u64 masterClock);
void superfx_saveload(SuperFx* sfx, StateStream* stream);

// superfx.cpp: main-CPU side
u8 superfx_cpu_read_io(SuperFx* sfx, u16 address);  // $3000-$32FF
void superfx_cpu_write_io(SuperFx* sfx, u16 address, u8 value);
u8 superfx_cpu_read_ram(SuperFx* sfx, u32 offset, u8 openBus);
void superfx_cpu_write_ram(SuperFx* sfx, u32 offset, u8 value);
u8 superfx_cpu_read_rom(SuperFx* sfx, u32 offset, u8 openBus);
