// The frame probe: what one sample holds, the logic-update counter, the
// buffer limit, and that recording allocates nothing.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "cpu65816/interp816.h"
#include "game/binding/frame_probe.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "tests/host/host_scratch.h"

using zvtest::ScratchDir;

namespace {

// A work RAM behind g_cpu and the probe switch pointing into a scratch folder.
struct ProbeRun {
  ScratchDir dir;
  std::string path = dir / "probe.csv";
  std::vector<u8> wram = std::vector<u8>(131072);
  // Members are initialised before the constructor body runs, so these copies hold the state from
  // before the test changes it.
  CpuState saved = g_cpu;
  u32 saved_pc = g_interp816_cur_pc;
  // The switch is set before the reset, so recording starts afresh with the new path.
  ProbeRun() {
    g_cpu.wram = wram.data();
    setenv("ZORVEK_FRAME_PROBE", path.c_str(), 1);
    ZorvekFrameProbe_ResetForTests();
  }
  // The old g_cpu must be back before wram is destroyed, or its RAM pointer would dangle.
  ~ProbeRun() {
    unsetenv("ZORVEK_FRAME_PROBE");
    ZorvekFrameProbe_ResetForTests();
    g_cpu = saved;
    g_interp816_cur_pc = saved_pc;
  }
  // Frame 60 gives 60 / 60.0 = 1 second, and 0.0125 seconds of guest time appears as 12.5 in the
  // guest_ms column.
  void frame(u32 n) {
    HostFrameTiming t = {n, n / 60.0, 0.0125, 48000};
    ZorvekFrameProbe_Record(&t);
  }
  void put16(u32 a, u16 v) {
    wram[a] = (u8)v;
    wram[a + 1] = (u8)(v >> 8);
  }
  // Samples reach the file on a reset, so it must come before reading. The result starts with the
  // heading, which puts sample i at index i + 1.
  std::vector<std::string> rows() {
    ZorvekFrameProbe_ResetForTests();
    std::stringstream ss(zvtest::read_text(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
};

std::string column(const std::string& row, int index) {
  std::stringstream ss(row);
  std::string cell;
  for (int i = 0; i <= index; i++) std::getline(ss, cell, ',');
  return cell;
}

// Counted from 0, this is the last of the 21 columns.
constexpr int kLogicUpdatesColumn = 20;

}  // namespace

TEST(FrameProbe, SampleHoldsTheGameVariables) {
  ProbeRun run;
  // The row prints decimal numbers: 0x0123 becomes 291 in the room column.
  run.put16(0x048E, 0x0123);
  run.put16(0x0502, 200);
  run.put16(0x0504, 150);
  run.put16(0x0506, 0xFFFE);  // -2
  run.put16(0x0508, 3);
  run.wram[0x0408] = 9;
  run.wram[0x0418] = 77;
  run.wram[0x0500] = 0xC1;  // the hero's slot is not an actor slot
  run.wram[0x100E] = 1;
  run.put16(0x0520, 12);
  run.wram[0x048C] = 4;
  run.wram[0x023A] = 5;
  // Slots: active non-enemy, active enemy (kind 2), active visible enemy (kind 3), inactive enemy.
  const struct {
    u32 slot;
    u8 status, kind;
  } slots[] = {{0, 0xC0, 1}, {1, 0xC0, 2}, {5, 0xC8, 3}, {31, 0xBF, 2}};
  // Slots are 64 bytes apart from 0x0540, with the kind 0x18 bytes in. Status 0xBF lacks bit 6 and
  // is not counted, which leaves 3 actors, 2 of them enemies. Only 0xC8 has bit 3 set, so one
  // enemy is visible.
  for (const auto& s : slots) {
    run.wram[0x0540 + 64 * s.slot] = s.status;
    run.wram[0x0540 + 64 * s.slot + 0x18] = s.kind;
  }
  g_interp816_cur_pc = 0x8BC123;
  g_cpu.X = 0x0ABC;
  run.frame(60);
  std::vector<std::string> rows = run.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "frame,seconds,guest_ms,room,x,y,vx,vy,logic_clock,nmis,flags,loading,actors,enemies,hp,last_interp_pc,"
            "index,sort_queue,request,visible_enemies,logic_updates");
  EXPECT_EQ(rows[1], "60,1.000000000,12.500000,291,200,150,-2,3,9,77,193,1,3,2,12,8BC123,0ABC,4,5,1,0");
}

// The counter is the clock's step modulo 256: from 250 to 4 is 10. A new generation gives 0
// instead of 9 - 4 = 5 but still takes 9 as the new base, so the next step to 12 gives 3.
TEST(FrameProbe, LogicUpdatesWrapAndRestartWithANewGeneration) {
  ProbeRun run;
  const struct {
    u8 clock;
    bool new_generation;
    const char* updates;
  } steps[] = {{250, false, "0"}, {4, false, "10"}, {4, false, "0"}, {9, true, "0"}, {12, false, "3"}};
  u32 n = 1;
  for (const auto& s : steps) {
    run.wram[0x0408] = s.clock;
    if (s.new_generation) g_rtl_state_generation++;
    run.frame(n++);
  }
  std::vector<std::string> rows = run.rows();
  ASSERT_EQ(rows.size(), 6u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(column(rows[i + 1], kLogicUpdatesColumn), steps[i].updates) << i;
}

// Ten million frames must overrun the buffer. The first samples are kept and later ones dropped,
// so the last row is frame kFrameProbeSamples - 1.
TEST(FrameProbe, StopsAtTheBufferAndRecordsWithoutAllocating) {
  ProbeRun run;
  run.frame(0);  // allocates the buffer
  struct mallinfo2 before = mallinfo2();
  for (u32 i = 1; i < 10000000; i++) run.frame(i);
  struct mallinfo2 after = mallinfo2();
  // Both figures are needed: uordblks counts heap bytes in use, while hblks counts blocks mapped
  // separately, as large ones are.
  EXPECT_EQ(after.uordblks, before.uordblks);
  EXPECT_EQ(after.hblks, before.hblks);
  std::vector<std::string> rows = run.rows();
  ASSERT_EQ(rows.size(), 1u + kFrameProbeSamples);
  EXPECT_EQ(column(rows.back(), 0), std::to_string(kFrameProbeSamples - 1));
}

TEST(FrameProbe, OffWithoutTheSwitchOrAWritableFile) {
  ProbeRun run;
  unsetenv("ZORVEK_FRAME_PROBE");
  ZorvekFrameProbe_ResetForTests();
  run.frame(1);
  // This reset would write the samples if any had been recorded, so the missing file shows that
  // the probe was off.
  ZorvekFrameProbe_ResetForTests();
  EXPECT_FALSE(std::filesystem::exists(run.path));
  // The parent folders do not exist, so the file cannot be opened.
  std::string bad = run.dir / "no/such/probe.csv";
  setenv("ZORVEK_FRAME_PROBE", bad.c_str(), 1);
  ZorvekFrameProbe_ResetForTests();
  run.frame(1);
  ZorvekFrameProbe_ResetForTests();  // writing fails silently
  EXPECT_FALSE(std::filesystem::exists(bad));
}
