// Execution-mode policy: names and aliases from the environment, the floor override,
// the start-up summary, the registry limit and the fallback report schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/exec_policy.h"

namespace {

// The mode is resolved once and then kept, so every test has to begin with both variables unset
// and the kept state forgotten. TearDown does the same again, so no setting reaches a later test.
class ExecPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("OSTRELVANE_EXECUTION_MODE");
    unsetenv("OSTRELVANE_FORCE_FLOOR");
    ostrelvane_execution_forget_for_tests();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ExecPolicy, ModePredicates) {
  struct Row {
    u32 mode;
    const char* name;
    bool allowed, floor, failure;
  } rows[] = {{0, "off", false, true, false},  {1, "on", true, false, false},    {2, "force", true, false, true},
              {3, "verify", true, true, false}, {4, "auto", true, false, false}, {9, "off", true, false, false}};
  // Mode 9 lies outside the named modes: its name falls back to "off", yet the predicates answer
  // as they do for on and auto.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    EXPECT_STREQ(ostrelvane_execution_mode_name(r.mode), r.name);
    EXPECT_EQ(ostrelvane_execution_optimized_allowed(r.mode), r.allowed);
    EXPECT_EQ(ostrelvane_execution_publishes_floor(r.mode), r.floor);
    EXPECT_EQ(ostrelvane_execution_fallback_is_failure(r.mode), r.failure);
  }
}

// Each row: environment values, build default, resolved mode, and a piece of the
// summary line that must appear.
TEST_F(ExecPolicy, ResolvesOnceFromTheEnvironment) {
  // The rows show that case is ignored (VERIFY, Hle), that hle and lle stand for on and off, and
  // that a name must match as a whole, since onx falls back to the build default. An empty mode
  // counts as unset. The floor variable beats even force, unless its value is 0.
  struct Row {
    const char* mode_env;
    const char* floor_env;
    u32 build_default;
    u32 expect;
    const char* line;
  } rows[] = {
      {nullptr, nullptr, 1, 1, "policy=on (default on, from build default) \xE2\x80\x94 optimized=allowed publishes=optimized"},
      {"VERIFY", nullptr, 0, 3, "policy=verify (default off, from OSTRELVANE_EXECUTION_MODE) \xE2\x80\x94 optimized=allowed publishes=floor"},
      {"Hle", nullptr, 0, 1, "policy=on (default off, from OSTRELVANE_EXECUTION_MODE)"},
      {"lle", nullptr, 4, 0, "policy=off (default auto, from OSTRELVANE_EXECUTION_MODE) \xE2\x80\x94 optimized=blocked"},
      {"onx", nullptr, 2, 2,
       "[execution_mode] ignoring OSTRELVANE_EXECUTION_MODE='onx' (expected off|on|force|verify|auto)\n"},
      {"", nullptr, 4, 4, "from build default"},
      {"force", "0", 0, 2, "policy=force"},
      {"force", "1", 1, 0, "policy=off (default on, from OSTRELVANE_FORCE_FLOOR)"},
      {nullptr, "yes", 1, 0, "from OSTRELVANE_FORCE_FLOOR"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Forgets the mode kept from the previous row; without this, each later row would get the
    // first row's answer.
    SetUp();
    if (r.mode_env) setenv("OSTRELVANE_EXECUTION_MODE", r.mode_env, 1);
    if (r.floor_env) setenv("OSTRELVANE_FORCE_FLOOR", r.floor_env, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ostrelvane_execution_mode(r.build_default), r.expect);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.line), std::string::npos) << err;
    EXPECT_NE(err.find("no optimized replacements are registered in this build"), std::string::npos);
    // Cached: later calls neither re-read nor print.
    setenv("OSTRELVANE_EXECUTION_MODE", "auto", 1);
    testing::internal::CaptureStderr();
    // Both the variable and the build default now differ from the first call, so only a kept
    // result can still equal r.expect in every row.
    EXPECT_EQ(ostrelvane_execution_mode(0), r.expect);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(ExecPolicy, RegistryKeepsThirtyTwoNamesAndCountsAll) {
  // Static, so the characters outlive the registrations; the summary prints the names only later.
  static std::string names[33];
  testing::internal::CaptureStderr();
  // A null or empty name is ignored: the count below is 33, from the 33 real names alone.
  ostrelvane_execution_register_optimization(nullptr);
  ostrelvane_execution_register_optimization("");
  for (int i = 0; i < 33; i++) {
    names[i] = "opt" + std::to_string(i);
    ostrelvane_execution_register_optimization(names[i].c_str());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ostrelvane_execution_optimization_count(), 33u);
  EXPECT_NE(err.find("[execution_mode] registered optimization: opt32\n"), std::string::npos);
  testing::internal::CaptureStderr();
  ostrelvane_execution_mode(1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("registered=33\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[execution_mode]   optimization[0]=opt0\n"), std::string::npos);
  EXPECT_NE(err.find("[execution_mode]   optimization[31]=opt31\n"), std::string::npos);
  // The 33rd name was announced when registered and is in the count, but the summary lists only
  // the 32 names kept.
  EXPECT_EQ(err.find("opt32"), std::string::npos);
  EXPECT_EQ(err.find("no optimized replacements"), std::string::npos);
}

TEST_F(ExecPolicy, FallbackReportsFirstEightThenEvery256th) {
  testing::internal::CaptureStderr();
  u32 total = 0;
  for (int i = 0; i < 1024; i++) total = ostrelvane_execution_note_fallback(i == 0 ? nullptr : "copy_loop");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(total, 1024u);
  EXPECT_EQ(ostrelvane_execution_fallback_count(), 1024u);
  std::string expected = "[execution_mode] FALLBACK to floor: (unnamed) (total 1)\n";
  for (u32 t = 2; t <= 8; t++) expected += "[execution_mode] FALLBACK to floor: copy_loop (total " + std::to_string(t) + ")\n";
  for (u32 t = 256; t <= 1024; t += 256)
    expected += "[execution_mode] FALLBACK to floor: copy_loop (total " + std::to_string(t) + ")\n";
  // Comparing the whole text also proves the silence in between: 1024 fallbacks give 12 lines, for
  // totals 1 to 8 and then 256, 512, 768 and 1024.
  EXPECT_EQ(err, expected);
}

}  // namespace
