// The mod runtime's C entry points that the runtime core, the cartridge loader
// and the picture unit call. None of them reports failure to the caller.
#pragma once
#include "runtime/types.h"

// Runs every registered mod frame callback once, in registration order.
void snes_mod_runtime_frame_tick_c();
// 1 when a mod consumed the CPU write to an APU port (it then does not reach the
// audio unit), else 0.
int snes_mod_runtime_filter_apu_write_c(u16 addr, u8 value);
// Battery RAM size a mod asked for (power of two, 1 KiB..128 KiB), 0 for none.
u32 snes_mod_runtime_synthetic_sram_size_c();
// Called on every VRAM data-port byte; the argument is not used.
void snes_text_xlate_on_vram_write_c(u32 word_index);
