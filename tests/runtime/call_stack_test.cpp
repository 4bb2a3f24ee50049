#include "guest/call_stack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/write_log.h"

namespace {

struct FrameShape {
  u16 entry_s;
  bool valid;
  bool tail;
  u8 kind;  // entry kind at push: 0, 2 or 3
};

// Builds the stack frame by frame the way bodies do: entry kind and S in g_cpu, push.
void build(const std::vector<FrameShape>& frames) {
  RecompStackReset();
  for (const FrameShape& f : frames) {
    g_cpu.entry_kind = f.kind;
    g_cpu.S = f.entry_s;
    if (f.valid) RecompStackPush("body");
    else RecompStackPushInterpreter("interp@$008000");
    if (f.tail) g_cpu_entry_tailcall[g_recomp_stack_top - 1] = 1;
  }
}

class CallStack : public ::testing::Test {
 protected:
  void SetUp() override { RecompStackReset(); }
  void TearDown() override { RecompStackReset(); }
};

struct SkipCase {
  const char* what;
  std::vector<FrameShape> frames;
  u16 s;
  i32 ancestor;
  i32 post_return;
};

TEST_F(CallStack, ShapesAgainstSkipResults) {
  const SkipCase cases[] = {
      {"frame 1 matches at depth 3", {{0x1F8, 1, 0, 2}, {0x1F0, 1, 0, 2}, {0x1E8, 1, 0, 2}}, 0x1F0, 1, -1},
      {"frame 0 matches, no tails", {{0x1F8, 1, 0, 2}, {0x1F0, 1, 0, 2}, {0x1E8, 1, 0, 2}}, 0x1F8, 2, -1},
      {"frame 0 matches, frame 2 tail", {{0x1F8, 1, 0, 2}, {0x1F0, 1, 0, 2}, {0x1E8, 1, 1, 2}}, 0x1F8, 1, -1},
      {"innermost frame is never a candidate", {{0x1F8, 1, 0, 2}, {0x1F0, 1, 0, 2}}, 0x1F0, -1, -1},
      {"depth 1", {{0x1F8, 1, 0, 2}}, 0x1F8, -1, -1},
      {"interpreter frame skipped, lower frame found",
       {{0x1F0, 1, 0, 2}, {0x1F0, 0, 0, 0}, {0x1E0, 1, 0, 2}, {0x1D0, 1, 0, 2}},
       0x1F0,
       3,
       -1},
      {"post-return matches entry S + JSL frame",
       {{0x1F0, 1, 0, 3}, {0x1E0, 1, 0, 2}, {0x1D0, 1, 0, 2}},
       0x1F3,
       -1,
       2},
      {"post-return ignores a frame entered by jump", {{0x1F0, 1, 0, 0}, {0x1E0, 1, 0, 2}}, 0x1F2, -1, -1},
  };
  for (const SkipCase& c : cases) {
    build(c.frames);
    EXPECT_EQ(cpu_resolve_ancestor_skip(c.s), c.ancestor) << c.what;
    EXPECT_EQ(cpu_resolve_post_return_skip(c.s), c.post_return) << c.what;
  }
}

// Pushes beyond the capacity are counted; their pops remove nothing, so the recorded
// frames stay in place and their skips stay right once the deep frames are gone.
TEST_F(CallStack, OverflowPushesAreCountedAndTheirPopsRemoveNothing) {
  for (int k = 0; k < kRecompStackCapacity; k++) {
    g_cpu.entry_kind = 2;
    g_cpu.S = (u16)(0x1FF0 - 4 * k);
    RecompStackPush(k == kRecompStackCapacity - 1 ? "deepest_recorded" : "body");
  }
  u64 total_before = recomp_stack_overflow_total();
  RecompStackPush("dropped_a");
  RecompStackPush("dropped_b");
  EXPECT_EQ(g_recomp_stack_top, kRecompStackCapacity);
  EXPECT_EQ(recomp_stack_overflow_depth(), 2u);
  EXPECT_EQ(recomp_stack_overflow_total(), total_before + 2);
  EXPECT_STREQ(g_last_recomp_func, "dropped_b");
  // The innermost frames are unknown while unrecorded pushes are pending.
  EXPECT_EQ(cpu_resolve_ancestor_skip((u16)(0x1FF0 - 4 * 62)), -1);

  RecompStackPop();
  RecompStackPop();
  EXPECT_EQ(g_recomp_stack_top, kRecompStackCapacity);
  EXPECT_EQ(recomp_stack_overflow_depth(), 0u);
  EXPECT_STREQ(g_recomp_stack[kRecompStackCapacity - 1], "deepest_recorded");
  EXPECT_STREQ(g_last_recomp_func, "deepest_recorded");
  // Frame 62 matches: nothing between it and the innermost frame, so one frame.
  EXPECT_EQ(cpu_resolve_ancestor_skip((u16)(0x1FF0 - 4 * 62)), 1);
  EXPECT_EQ(cpu_resolve_ancestor_skip((u16)(0x1FF0 - 4 * 60)), 3);

  RecompStackPop();
  EXPECT_EQ(g_recomp_stack_top, kRecompStackCapacity - 1);
  while (g_recomp_stack_top > 0) RecompStackPop();
  RecompStackPop();  // at depth 0 only the name changes
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_STREQ(g_last_recomp_func, "(none)");
}

TEST_F(CallStack, TailCallContextIsInheritedOnceAndSurvivesNestedRuns) {
  // Caller entered by JSL at S $1F00 jumps into a second body entered at another S.
  g_cpu.entry_kind = 3;
  g_cpu.S = 0x1F00;
  RecompStackPush("caller");
  g_cpu.entry_kind = 3;
  g_cpu.S = 0x1EF0;
  RecompStackPush("outer");
  cpu_tailcall_inherit_return_context(0x1EF0, 3);

  // A nested run must not clobber the pending context.
  TailcallContext saved;
  cpu_tailcall_context_save(&saved);
  cpu_tailcall_inherit_return_context(0x1234, 2);
  cpu_tailcall_context_restore(&saved);

  g_cpu.entry_kind = 0;
  g_cpu.S = 0x1EE0;
  RecompStackPush("tail_target");
  u16 entry_s = 0xBEEF;
  u8 kind = 0;
  ASSERT_TRUE(cpu_take_tailcall_return_context(&entry_s, &kind));
  EXPECT_EQ(entry_s, 0x1EF0);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(g_cpu_entry_tailcall[2], 1);
  RecompStackInheritEntry(entry_s, kind);
  EXPECT_EQ(g_cpu.entry_kind, 3);
  EXPECT_EQ(g_cpu_entry_s[2], 0x1EF0);

  // Consumed: a second take changes nothing.
  u16 untouched = 0x4242;
  EXPECT_FALSE(cpu_take_tailcall_return_context(&untouched, nullptr));
  EXPECT_EQ(untouched, 0x4242);

  // The tail frame returns together with "outer": a return to the caller's level skips
  // one frame beyond the innermost, not two.
  EXPECT_EQ(cpu_resolve_ancestor_skip(0x1F00), 1);
  EXPECT_EQ(cpu_resolve_post_return_skip(0x1F03), 1);

  // The yield-unwind form (no outputs) drops the context and the innermost entry S.
  cpu_tailcall_inherit_return_context(0x1EE0, 2);
  EXPECT_TRUE(cpu_take_tailcall_return_context(nullptr, nullptr));
  EXPECT_EQ(g_cpu_entry_s_valid[2], 0);
  EXPECT_FALSE(cpu_take_tailcall_return_context(nullptr, nullptr));
}

TEST_F(CallStack, InterruptDepthAndGuestScopeUnwind) {
  EXPECT_EQ(cpu_interrupt_context_leave(), 0u);
  cpu_interrupt_context_enter();
  cpu_interrupt_context_enter();
  EXPECT_TRUE(cpu_interrupt_context_active());
  EXPECT_EQ(cpu_interrupt_context_leave(), 1u);
  RecompStackPush("body");
  cpu_tailcall_inherit_return_context(0x100, 2);
  cpu_guest_scope_unwind();
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_FALSE(cpu_interrupt_context_active());
  EXPECT_FALSE(cpu_take_tailcall_return_context(nullptr, nullptr));
}

TEST_F(CallStack, UnresolvedAbandonsRestoreTheCallerStackAndLogSites) {
  // The warning once per process and the table of sites are the process's.
  static bool s_ran = false;
  if (s_ran) GTEST_SKIP() << "an earlier run in this process already warned and filled the sites";
  s_ran = true;
  CpuState cpu{};
  u64 total0 = cpu_unresolved_abandon_total();
  u32 sites0 = cpu_unresolved_abandon_sites();

  // A legacy boolean frame size warns once and restores the entry baseline only.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cpu_unresolved_abandon_balanced(&cpu, 0xC08000, 0x1F00, 1), 0);
  EXPECT_EQ(cpu.S, 0x1F00);
  cpu_unresolved_abandon_balanced(&cpu, 0xC08000, 0x1F10, 1);
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find("[abandon_balanced] LEGACY");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("[abandon_balanced] LEGACY", first + 1), std::string::npos);
  EXPECT_EQ(cpu_unresolved_abandon_balanced(&cpu, 0xC08000, 0x1F00, 3), 0);
  EXPECT_EQ(cpu.S, 0x1F03);

  // Fill the log; later new sites only count as overflow.
  testing::internal::CaptureStderr();
  u64 overflow0 = cpu_unresolved_abandon_overflowed();
  for (u32 i = 0; cpu_unresolved_abandon_sites() < 256; i++)
    cpu_unresolved_abandon_balanced(&cpu, 0x900000 + i, 0x1F00, 2);
  cpu_unresolved_abandon_balanced(&cpu, 0xFF0000, 0x1F00, 2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cpu_unresolved_abandon_sites(), 256u);
  EXPECT_EQ(cpu_unresolved_abandon_overflowed(), overflow0 + 1);
  EXPECT_EQ(cpu_unresolved_abandon_total(), total0 + 3 + (256 - sites0 - 1) + 1);

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  CpuUnresolvedAbandonDumpJson(f);
  std::rewind(f);
  std::string json;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) json.append(buf, n);
  std::fclose(f);
  size_t count = 0;
  for (size_t p = json.find("{\"site\""); p != std::string::npos; p = json.find("{\"site\"", p + 1)) count++;
  EXPECT_EQ(count, 256u);
  EXPECT_NE(json.find("{\"site\": \"0xC08000\", \"hits\": 3,"), std::string::npos);
  EXPECT_EQ(json.find("0xFF0000"), std::string::npos);
}

TEST_F(CallStack, FrameArrayDumpMarksInnermostTailAndMatch) {
  build({{0x1F00, 1, 0, 3}, {0x1EF0, 1, 1, 2}});
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  recomp_dump_frame_array(f, 0x1F00);
  std::rewind(f);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "    [ 1] entry_s=$1EF0 hrv=2 body (tail)   <- innermost\n");
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "    [ 0] entry_s=$1F00 hrv=3 body   <== MATCH\n");
  std::fclose(f);
}

// The push and pop themselves open and close the scoped write logger's scope: a frame
// with the configured prefix frames the writes of its callees, and it closes only when
// that very frame pops.
TEST_F(CallStack, PushAndPopFrameTheScopedWriteLog) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("zv_callstack_wlog_" + std::to_string(getpid())))
                         .string();
  setenv("OSTRELVANE_WLOG", path.c_str(), 1);
  setenv("OSTRELVANE_WLOG_FUNC_PREFIX", "handler_", 1);
  wlog_forget_for_tests();
  ASSERT_TRUE(wlog_install());
  std::memset(g_ram, 0, kWramSize);
  cpu_state_init(&g_cpu, g_ram);

  RecompStackPush("outer");
  RecompStackPush("handler_one");
  RecompStackPushInterpreter("inner");
  cpu_write8(&g_cpu, 0x7E, 0x0010, 0x11);
  RecompStackPop();  // "inner": the scope stays open
  cpu_write8(&g_cpu, 0x7E, 0x0011, 0x22);
  RecompStackPop();  // "handler_one" closes it
  cpu_write8(&g_cpu, 0x7E, 0x0012, 0x33);
  RecompStackPop();

  cpu_set_write_logger(nullptr);
  wlog_forget_for_tests();
  unsetenv("OSTRELVANE_WLOG");
  unsetenv("OSTRELVANE_WLOG_FUNC_PREFIX");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  const std::string log = text.str();
  EXPECT_NE(log.find("# CALL 0 handler_one"), std::string::npos) << log;
  EXPECT_NE(log.find("7E:0010=11 w1\n7E:0011=22 w1\n# EXIT 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("7E:0012"), std::string::npos) << log;
}

TEST(CallStackDeath, CapAbortFlushesItsReportFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("OSTRELVANE_STACK_CAP_ABORT", "1", 1);
        RecompStackReset();
        for (int k = 0; k <= kRecompStackCapacity; k++) RecompStackPush("deep");
      },
      "Recomp call stack \\(64 deep\\)");
}

}  // namespace
