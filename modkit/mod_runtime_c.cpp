// The mod runtime's C entry points while no mod runtime is linked in: no mods,
// no callbacks, no synthetic battery RAM, no text translation.
#include "modkit/mod_runtime_c.h"

void snes_mod_runtime_frame_tick_c() {}
int snes_mod_runtime_filter_apu_write_c(u16, u8) { return 0; }
u32 snes_mod_runtime_synthetic_sram_size_c() { return 0; }
void snes_text_xlate_on_vram_write_c(u32) {}
