// A console over its own work RAM for the console, DMA and joypad tests, with a
// recorder on the B-bus that takes every access instead of the chips.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/state_stream.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/snes.h"
#include "tests/support/state_image.h"

namespace snestest {

struct BusAccess {
  bool write;
  u8 b;
  u8 value;
  bool operator==(const BusAccess& o) const { return write == o.write && b == o.b && value == o.value; }
};

inline std::vector<BusAccess> g_bus;
inline u8 g_bus_read_value[256];

// Records every access to $2100-$213F and $2140-$217F (PPU and APU ports);
// WMDATA and its address registers still reach the console.
inline bool recorder(Snes*, u8 b, bool write, u8* value) {
  if (b >= 0x80) return false;
  if (!write) *value = g_bus_read_value[b];
  g_bus.push_back({write, b, *value});
  return true;
}

inline std::vector<BusAccess> writes(std::initializer_list<std::pair<u8, u8>> list) {
  std::vector<BusAccess> v;
  for (auto& p : list) v.push_back({true, p.first, p.second});
  return v;
}

class Console : public ::testing::Test {
 protected:
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  Snes* snes = nullptr;

  void SetUp() override {
    g_bus.clear();
    std::memset(g_bus_read_value, 0, sizeof g_bus_read_value);
    for (u32 p = 0; p < 2; p++) joypad_set_multitap(p, false);
    snes = snes_init(wram.data());
    ASSERT_NE(snes, nullptr);
    snes_reset(snes, true);
    snes_set_bbus_tap(recorder);
  }
  void TearDown() override {
    snes_set_bbus_tap(nullptr);
    snes_set_master_clock_charge_hook(nullptr);
    snes_set_wram_write_log_hook(nullptr);
    snes_set_wram_byte_observer(nullptr);
    snes_set_raster_irq_beam_enabled(true);
    snes_saveload_set_version(0);
    dma_set_start_observer(nullptr);
    for (u32 p = 0; p < 2; p++) joypad_set_multitap(p, false);
    snes_free(snes);
  }

  // CPU-side writes of a register block, as a program would make them.
  void poke(u32 address, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) snes_write(snes, address++, b);
  }
  void put_wram(u32 offset, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) wram[offset++ & 0x1FFFF] = b;
  }
  // Moves the beam to (line, dot) from wherever it is, without events.
  void place_beam(u16 line, u16 dot) {
    snes->line = line;
    snes->dot = dot;
  }
  std::vector<u8> save() { return zvtest::saved_image(snes, snes_saveload); }
  bool load(std::vector<u8>& buf) {
    StateStream s = state_stream_memory(buf.data(), buf.size(), false);
    snes_saveload(snes, &s);
    return !s.failed;
  }
};

}  // namespace snestest
