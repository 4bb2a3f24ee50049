// A contract table that lets a parallax room's two page rows pass: the ROM
// span digests read from the image and the FNV-1a 64 digests of the two VRAM
// pages at words $7800 and $7C00, as the running game's would be recorded.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_capture.h"
#include "base/fnv.h"

namespace zvtest {

struct ParallaxContract {
  std::string hex[4];
  std::vector<RomContractValue> values;
  RomContractTable table = {};
  ParallaxContract() = default;
  ParallaxContract(const ParallaxContract&) = delete;
  ParallaxContract& operator=(const ParallaxContract&) = delete;
};

// Page rows `first_row` and `first_row` + 1 (room 12: 1 and 2); false when a span lies outside the image.
inline bool parallax_contract(const u8* rom, u32 size, const u16* vram, int first_row, ParallaxContract* out) {
  for (int k = 0; k < 2; k++) {
    if (!rom_contract_read_field(*rom_contract_field(zorvek_wide_parallax_span_id(first_row + k)), rom, size,
                                 &out->hex[k]))
      return false;
    u64 h = kFnv64Basis;
    for (u32 i = 0; i < 1024; i++) {
      const u16 w = vram[0x7800 + 0x400 * k + i];
      const u8 b[2] = {(u8)w, (u8)(w >> 8)};
      h = fnv1a64_update(h, b, 2);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    out->hex[2 + k] = text;
  }
  out->values.clear();
  for (int k = 0; k < 2; k++) {
    out->values.push_back({zorvek_wide_parallax_span_id(first_row + k), out->hex[k].c_str()});
    out->values.push_back({zorvek_wide_parallax_page_id(first_row + k), out->hex[2 + k].c_str()});
  }
  out->table = {"", "", out->values.data(), (u32)out->values.size()};
  return true;
}

}  // namespace zvtest
