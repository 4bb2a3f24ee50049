// The in-game variant selector: while a work RAM byte holds the value the
// active variant declares, a band at the top of the picture offers the other
// variants of its selector group and their save profiles, and the pad moves
// through it instead of reaching the game. A host filters the pad word each
// frame, takes a pending switch, draws the band and synchronises after the
// switch. Pad words use the host layout (bit 0 B ... bit 11 R). Main thread.
#pragma once
#include <cstdint>

struct SnesVariant;

void snes_variant_selector_sync();
// The pad word the game gets.
int snes_variant_selector_filter_input(int pad, const uint8_t* wram);
bool snes_variant_selector_take_switch(SnesVariant** variant, int* profile);
// Draws the band into a 0xAARRGGBB frame of `width` x `height` pixels with rows
// `pitch_bytes` apart; nothing reaches the pixels right of `width`.
void snes_variant_selector_draw(uint32_t* pixels, int pitch_bytes, int width, int height);
bool snes_variant_selector_visible();
int snes_variant_selector_highlight_index();
int snes_variant_selector_highlight_profile();
// Test hook: back to the start state.
void snes_variant_selector_reset_for_tests();
