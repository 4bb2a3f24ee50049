// A console with a small LoROM test image for the run loop, bounce, tier-dispatch and
// native-block tests: the runtime WRAM, g_rom pointing at the cartridge image, the
// real run loop installed, the CPU in native mode with 8-bit registers, and every
// piece of bridge state these tests touch put back afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "runtime/call_stack.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"

namespace zvtest {

// Death tests whose child must start from a fresh process (switches read once per
// process); the previous style comes back afterwards.
struct ThreadsafeDeathTests {
  std::string saved = GTEST_FLAG_GET(death_test_style);
  ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~ThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, saved); }
};

class EngineFixture : public ::testing::Test {
 protected:
  Snes* snes_ = nullptr;
  RomBuilder rom_{RomMap::LoRom, 0x40000, 0xEA};

  // Subclasses place code into rom_ before calling Boot().
  void Boot() {
    rom_.header(RomHeaderSpec{});
    std::vector<uint8_t> bytes = rom_.build();
    std::memset(g_ram, 0, kWramSize);
    if (snes_) snes_free(snes_);  // a test may boot several programs in turn
    snes_ = snes_init(g_ram);
    ASSERT_NE(snes_, nullptr);
    ASSERT_TRUE(snes_loadRom(snes_, bytes.data(), (u32)bytes.size()));
    g_rom = snes_->cart->rom;
    cpu_state_init(&g_cpu, g_ram);
    g_cpu.e = 0;
    g_cpu.i = 1;
    g_cpu.S = 0x01F0;
    g_cpu.P = cpu_state_pack_p(&g_cpu);
    interp_bridge_set_run_core(interp_run_core);
    interp_bridge_guest_scope_unwind();
    interp_bridge_set_master_deadline(0);
    interp_bridge_set_scheduler_aot_policy(-1);
    g_interp_bridge.wai_yield = 0;
    g_interp_bridge.resume_pc24 = 0;
    RecompStackReset();
    cpu_select_interpreted_program();
  }

  void TearDown() override {
    cpu_select_interpreted_program();
    interp_bridge_guest_scope_unwind();
    interp_bridge_set_master_deadline(0);
    interp_bridge_set_scheduler_aot_policy(-1);
    interp_bridge_set_lle_bounce_exclusions(nullptr, 0);
    g_interp_bridge.wai_yield = 0;
    g_rom = nullptr;
    if (snes_) snes_free(snes_);
    g_snes = nullptr;
    snes_ = nullptr;
  }

  // The newest resume record, if any was written since `before`.
  static bool LastResume(u64 before, ResumeRecord* out) {
    u64 n = interp_bridge_resume_total();
    if (n == before) return false;
    return interp_bridge_resume_get(n - 1, out);
  }
  // A JSR frame returning to ret (ret - 1 pushed) at S + 1.
  static void PushJsrFrame(u16 s, u32 ret) {
    u16 r = (u16)(ret - 1);
    g_ram[(u16)(s + 1)] = (u8)r;
    g_ram[(u16)(s + 2)] = (u8)(r >> 8);
  }
};

}  // namespace zvtest
