// CX4 coprocessor: the interface the cartridge and the execution record use.
// Until the chip is emulated, cx4_create returns null and every function
// accepts null (reads give 0, pointers null).
#pragma once
#include "runtime/types.h"

struct StateStream;
struct Cx4;

// cx4.cpp: lifecycle
Cx4* cx4_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void cx4_load_firmware(Cx4* cx4, const char* path);  // null path: default search
void cx4_destroy(Cx4* cx4);
void cx4_reset(Cx4* cx4);
void cx4_sync(Cx4* cx4, u64 masterClock);
void cx4_saveload(Cx4* cx4, StateStream* stream);
// Moves the chip's 8-byte clock through the stream; nothing when either is null.
void cx4_saveload_clock(Cx4* cx4, StateStream* stream);

// cx4.cpp: main-CPU side
u8 cx4_read(Cx4* cx4, u16 address);  // window $6000-$7FFF
void cx4_write(Cx4* cx4, u16 address, u8 value);
// Pointer into the 3 KiB data RAM for addresses that reach it, else null.
u8* cx4_ram_ptr(Cx4* cx4, u32 address);
int cx4_owns_bus(Cx4* cx4);
u8 cx4_read_vector_override(Cx4* cx4, u16 address);  // $FFC0-$FFFF while it owns the bus
bool cx4_irq_pending(Cx4* cx4);
