// DSP-1 stand-in: no chip behind it yet, so no instance is ever created; its
// register window reads 0 and drops writes, so every command the game sends
// answers 0. Every entry accepts null.
#include "snes/coprocessors/dsp1.h"

Dsp1* dsp1_create() { return nullptr; }
void dsp1_load_firmware(Dsp1*, const char*) {}
void dsp1_destroy(Dsp1*) {}
void dsp1_reset(Dsp1*) {}
void dsp1_sync(Dsp1*, u64) {}
void dsp1_saveload(Dsp1*, StateStream*) {}

u8 dsp1_read(Dsp1*, int) { return 0; }
void dsp1_write(Dsp1*, int, u8) {}
