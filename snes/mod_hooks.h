// The mod runtime's entries that the console and the runtime call. The mod
// runtime fills them in when it is part of the program; with an entry null the
// caller goes on as if no mod had asked for anything.
#pragma once
#include "base/types.h"

struct RtlModHooks {
  void (*frame_tick)();                         // once after each real frame
  int (*filter_apu_write)(u16 addr, u8 value);  // 1: a mod consumed the CPU's APU-port write
  u32 (*synthetic_sram_size)();                 // battery RAM a mod asked for, 0 for none
  void (*vram_write)(u32 word_index);           // each VRAM data-port byte (text translation)
};

extern RtlModHooks g_rtl_mod_hooks;
