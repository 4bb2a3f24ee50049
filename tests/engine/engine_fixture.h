// A console with a small LoROM test image for the run loop, bounce, tier-dispatch and
// native-block tests: the runtime WRAM, g_rom pointing at the cartridge image, the
// real run loop installed, the CPU in native mode with 8-bit registers, and every
// piece of bridge state these tests touch put back afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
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

// The newest step records (at most `steps`) and the newest 8 edge records, as the dumps
// print them, without the header lines (they carry process-wide totals, compared as
// deltas) and the spacer edges (they differ from run to run).
inline std::string RecentRunRecords(int steps) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&text, &size);
  if (!f) return {};
  interp_bridge_dump_recent_steps(steps, f);
  interp_bridge_dump_recent_edges(8, f);
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at + 1);
    if (line[0] != '[' && line.find("$E0") == std::string::npos) kept += line;
    at = end + 1;
  }
  return kept;
}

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
  // The stack of a run compared against another run of the same code: S $01F0 over
  // an interrupt frame (P $30, return $00:9000) or a JSR frame returning to $00:9000,
  // and eight unrelated edges noted first, so that none of the run's edges folds into
  // a record the other run left.
  static void PrepareComparedRun(bool interrupt) {
    g_cpu.S = 0x01F0;
    if (interrupt) {
      g_ram[0x01F1] = 0x30;
      g_ram[0x01F2] = 0x00;
      g_ram[0x01F3] = 0x90;
      g_ram[0x01F4] = 0x00;
    } else {
      PushJsrFrame(0x01F0, 0x009000);
    }
    for (u32 i = 0; i < 8; i++) interp_edge_note(0x7E0000 + i, 0x7E0100 + i, kEdgeJump, 0x4C, 0x01F0);
  }
  // The newest n lines of the step ring and, with edges, the newest n / 4 of the edge
  // ring, without their headers (whose totals are process-wide).
  static std::string RecentLines(int n, bool edges) {
    std::FILE* f = std::tmpfile();
    interp_bridge_dump_recent(n, f);
    std::rewind(f);
    char line[256];
    bool keep = false;
    std::string out;
    while (std::fgets(line, sizeof line, f)) {
      if (line[0] == '[')
        keep = std::strncmp(line, "[interp_recent]", 15) == 0 ||
               (edges && std::strncmp(line, "[interp_edges]", 14) == 0);
      else if (keep)
        out += line;
    }
    std::fclose(f);
    return out;
  }
};

}  // namespace zvtest
