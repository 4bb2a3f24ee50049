// Shared set-up of the game binding tests: the console built from the synthetic
// 1 MiB LoROM image with the game's title description registered, the stand-ins'
// call trace collected, and every binding state forgotten between cases.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/game_frame.h"
#include "game/binding/game_host.h"
#include "game/binding/game_session.h"
#include "game/binding/rom_contract.h"
#include "game/features/features.h"
#include "game/menus/exploration_map.h"
#include "game/menus/menus.h"
#include "game/wide/wide.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace gametest {

inline std::vector<std::string> g_trace;
inline void collect(const char* name) { g_trace.push_back(name); }

inline std::vector<u8> contract_image() {
  return zvtest::read_file(zvtest::fixture_dir() + "/zorvek_contract.sfc");
}

// The calls of the trace whose names begin with one of the prefixes, in order.
inline std::vector<std::string> trace_of(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& t : g_trace)
    for (const std::string& p : prefixes)
      if (t.rfind(p, 0) == 0) {
        out.push_back(t);
        break;
      }
  return out;
}

class GameFixture : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  void SetUp() override {
    g_trace.clear();
    g_zorvek_call_trace = collect;
    zorvek_host_reset_for_tests();
    zorvek_menus_reset_for_tests();
    g_zorvek_easter_egg_test_interacts = false;
    ZorvekEasterEgg_Close();
    ZorvekWide_SetZoom(100);
    rom_contract_inject(nullptr);
    interp_bridge_clear_idle_polls();
    rom = contract_image();
    ASSERT_EQ(rom.size(), 1048576u) << "fixture zorvek_contract.sfc is missing";
    RtlRegisterGame(&kGameInfo);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    GameSessionReset();
    g_trace.clear();
  }
  void TearDown() override {
    g_zorvek_call_trace = nullptr;
    // The map's catalogue and the hero's room a test gave it: a later test
    // would open the map in that room.
    ZorvekMap_Init(nullptr, 0);
    zorvek_map_reset_for_tests();
    zorvek_menus_reset_for_tests();
    rom_contract_inject(nullptr);
    interp_bridge_clear_idle_polls();
    RtlRegisterGame(nullptr);
  }
  // WRAM and the picture unit as the game has them in play.
  void make_ready() {
    g_ram[0x048E] = 12;
    g_ram[0x048F] = 0;
    g_ram[0x100E] = 0;
    g_ram[0x0500] = 0xC0;
    g_ram[0x0520] = 8;
    g_ram[0x0521] = 0;
    g_ppu->inidisp = 15;
  }
};

}  // namespace gametest
