// Screen colour look-up table: maps each 15-bit console colour to the 24-bit
// colour a chosen kind of television would show, and applies it to a frame.
#pragma once
#include <cstddef>

#include "base/types.h"

bool snes_color_lut_kind_from_name(const char* name, i32* kind);
const char* snes_color_lut_kind_name(u32 kind);
int snes_color_lut_setup_kind(u32 kind);
bool snes_color_lut_setup();
bool snes_color_lut_active();
void snes_color_lut_map(const u32* src, u32* dst, size_t count);
