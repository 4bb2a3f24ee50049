// DSP-1 coprocessor: the interface the cartridge uses. Until the chip is
// emulated, dsp1_create returns null and every function accepts null.
#pragma once
#include "runtime/types.h"

struct StateStream;
struct Dsp1;

// dsp1.cpp: lifecycle
Dsp1* dsp1_create();
void dsp1_load_firmware(Dsp1* dsp1, const char* path);  // null path: default search; 8 KiB program
void dsp1_destroy(Dsp1* dsp1);
void dsp1_reset(Dsp1* dsp1);
void dsp1_sync(Dsp1* dsp1, u64 masterClock);
void dsp1_saveload(Dsp1* dsp1, StateStream* stream);

// dsp1.cpp: registers (0 data, 1 status)
u8 dsp1_read(Dsp1* dsp1, int reg);
void dsp1_write(Dsp1* dsp1, int reg, u8 value);
