// Trusted plugins and their callbacks: registration by a static constructor
// before main, the registration rules, activation order, the frame tick and
// APU-port filter with the boundary rule, and the synthetic battery RAM request.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "snes/mod_hooks.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

namespace {

// Drives the mod runtime's C interface in process and watches it through callbacks that append to
// this log or raise a counter. commit_plan() writes packages, initialises the runtime and commits;
// activation then runs the reset callbacks and the plan's plugins. Activation also drops earlier
// frame callbacks, write filters and the RAM request, so tests register those after activating and
// often activate again at the end. Plugin and reset registrations outlast a test, which is why
// plugin ids carry a prefix per test and the log is cleared right before the call under test.
std::vector<std::string> g_calls;

void static_activate() { g_calls.push_back("static"); }
// Registered before main runs, as the game's own features do.
const int s_static_registered = snes_mod_register_activation_plugin("static.ctor.plugin", static_activate);

void first_activate() { g_calls.push_back("first"); }
void second_activate() { g_calls.push_back("second"); }
void reset_cb() { g_calls.push_back("reset"); }
// For registrations where only the address matters and no call is checked.
void other() {}

// Shared by several tests, so each one zeroes the counters it reads before it starts.
int s_throw_runs = 0, s_after_runs = 0;
void throwing_frame() {
  s_throw_runs++;
  throw std::runtime_error("boom");
}
void after_frame() { s_after_runs++; }
// An int does not derive from std::exception, so a handler for that type alone would let it
// through.
void odd_frame() { throw 42; }

int s_filter_calls = 0;
// A result of 1 swallows the write, and 0 hands it on to the next filter.
int swallow_2140(int address, int) { return address == 0x2140; }
int counting_filter(int, int) {
  s_filter_calls++;
  return 0;
}
int throwing_filter(int, int) { throw std::logic_error("bad filter"); }

// A ready runtime whose committed plan claims the given plugins, one feature each,
// in packages named so that their order differs from the plugin ids' order.
void commit_plan(const std::vector<std::pair<std::string, std::string>>& package_plugin) {
  // The folder is deleted again at the end, so activation has to work from the committed plan, not
  // from the files.
  auto dir = modtest::scratch_dir("plan");
  for (const auto& [package, plugin] : package_plugin)
    modtest::add_package(dir, package, "1",
                         "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"f\"\n"
                         "id = \"" +
                             plugin + "\"\n");
  // A failed ASSERT here returns from this helper only. The calling test goes on, and its own
  // checks then run without a plan.
  ASSERT_EQ(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", kZeroRomSha.c_str()), 1);
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  fs::remove_all(dir);
}

}  // namespace

TEST(ModPlugins, StaticConstructorRegistrationIsVisibleInMain) {
  EXPECT_EQ(s_static_registered, 1);
  bool found = false;
  EXPECT_EQ(registered_plugin("static.ctor.plugin", &found), &static_activate);
  EXPECT_TRUE(found);
  commit_plan({{"uses.static", "static.ctor.plugin"}});
  g_calls.clear();
  snes_mod_runtime_activate_plugins_c();
  // Another test registers a reset callback that stays for the whole process. Its entry would
  // appear here if that test ran first, so it is taken out before comparing.
  g_calls.erase(std::remove(g_calls.begin(), g_calls.end(), "reset"), g_calls.end());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"static"}));
}

TEST(ModPlugins, RegistrationRules) {
  // An id belongs to its first callback. Repeating the same pair succeeds, another callback under
  // that id is refused, and the lookup below still returns the first one.
  EXPECT_EQ(snes_mod_register_activation_plugin("rule.one", first_activate), 1);
  EXPECT_EQ(snes_mod_register_activation_plugin("rule.one", second_activate), 0);
  EXPECT_EQ(snes_mod_register_activation_plugin("rule.one", first_activate), 1);
  EXPECT_EQ(registered_plugin("rule.one", nullptr), &first_activate);
  EXPECT_EQ(snes_mod_register_activation_plugin("rule.two", first_activate), 1) << "ids may share a callback";
  // Plugin ids follow the limits of package ids: 97 characters are too many, 96 are accepted
  // below, and capitals, a dot at the end and an empty text are refused.
  for (std::string bad : {std::string(97, 'a'), std::string("Capital"), std::string("trailing."), std::string("")})
    EXPECT_EQ(snes_mod_register_activation_plugin(bad.c_str(), other), 0) << bad;
  EXPECT_EQ(snes_mod_register_activation_plugin(std::string(96, 'a').c_str(), other), 1);
  EXPECT_EQ(snes_mod_register_activation_plugin(nullptr, other), 0);
  EXPECT_EQ(snes_mod_register_activation_plugin("rule.three", nullptr), 0);
  // The id is already held by an activation plugin with another callback, so it cannot be taken
  // for a presentation plugin.
  EXPECT_EQ(snes_mod_register_presentation_plugin("rule.one", second_activate), 0);
  EXPECT_EQ(snes_mod_register_presentation_plugin("rule.present", other), 1);
  EXPECT_EQ(snes_mod_register_frame_callback(nullptr), 0);
  EXPECT_EQ(snes_mod_register_reset_callback(nullptr), 0);
  EXPECT_EQ(snes_mod_register_apu_write_callback(nullptr), 0);
}

TEST(ModPlugins, ActivationRunsResetsThenPluginsInIdOrder) {
  ASSERT_EQ(snes_mod_register_activation_plugin("order.a.first", first_activate), 1);
  ASSERT_EQ(snes_mod_register_activation_plugin("order.b.second", second_activate), 1);
  ASSERT_EQ(snes_mod_register_reset_callback(reset_cb), 1);
  // The second registration succeeds but adds nothing: the expected log has a single reset entry.
  ASSERT_EQ(snes_mod_register_reset_callback(reset_cb), 1);
  // The package order is the reverse of the plugin id order. Running by package would log second
  // before first, so the expected log proves sorting by plugin id.
  commit_plan({{"aaa.pkg", "order.b.second"}, {"zzz.pkg", "order.a.first"}});
  g_calls.clear();
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reset", "first", "second"}));

  // A second activation drops the frame callbacks, filters and RAM request.
  s_after_runs = 0;
  ASSERT_EQ(snes_mod_register_frame_callback(after_frame), 1);
  ASSERT_EQ(snes_mod_register_apu_write_callback(swallow_2140), 1);
  ASSERT_EQ(snes_mod_request_synthetic_sram_c(2048), 1);
  g_calls.clear();
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"reset", "first", "second"}));
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(s_after_runs, 0);
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2140, 1), 0);
  EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), 0u);

  // Unready (a failed initialise): nothing runs, reset callbacks included.
  EXPECT_EQ(snes_mod_runtime_initialize_c("/tmp", "", ""), 0);
  g_calls.clear();
  snes_mod_runtime_activate_plugins_c();
  EXPECT_TRUE(g_calls.empty());
}

namespace {
void throwing_activate() { throw std::runtime_error("activation broke"); }
}  // namespace

TEST(ModPlugins, ThrowingActivationStopsTheRemainingCallbacks) {
  // The id with a sorts before the one with b, so the thrower runs first and the other plugin is
  // the one to be held back.
  ASSERT_EQ(snes_mod_register_activation_plugin("stop.a.throws", throwing_activate), 1);
  ASSERT_EQ(snes_mod_register_activation_plugin("stop.b.after", second_activate), 1);
  commit_plan({{"stop.pkg1", "stop.a.throws"}, {"stop.pkg2", "stop.b.after"}});
  g_calls.clear();
  testing::internal::CaptureStderr();
  snes_mod_runtime_activate_plugins_c();
  // The exception stops at the C function, which prints its own name with the text and keeps the
  // text for the last-error query.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mods: snes_mod_runtime_activate_plugins_c failed: activation broke\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: activation broke");
  // Counts a single word because a reset entry from another test may also be in the log.
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "second"), 0);
}

TEST(ModPlugins, ThrowingFrameCallbackIsReportedAndRunsAgain) {
  commit_plan({});
  snes_mod_runtime_activate_plugins_c();
  s_throw_runs = s_after_runs = 0;
  ASSERT_EQ(snes_mod_register_frame_callback(after_frame), 1);
  ASSERT_EQ(snes_mod_register_frame_callback(throwing_frame), 1);
  ASSERT_EQ(snes_mod_register_frame_callback(after_frame), 1);  // held once: stays first
  // The held order is after_frame, throwing_frame, odd_frame. A tick runs the first, stops at the
  // second and does not reach the third, so the exact error output below has one line, with boom
  // and no report of an unknown exception.
  ASSERT_EQ(snes_mod_register_frame_callback(odd_frame), 1);
  testing::internal::CaptureStderr();
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: snes_mod_runtime_frame_tick_c failed: boom\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: boom");
  EXPECT_EQ(s_after_runs, 1);
  testing::internal::CaptureStderr();
  snes_mod_runtime_frame_tick_c();
  testing::internal::GetCapturedStderr();
  // The second tick takes the same path as the first, which brings both counters to 2.
  EXPECT_EQ(s_throw_runs, 2) << "a failed callback stays registered";
  EXPECT_EQ(s_after_runs, 2);
  snes_mod_runtime_activate_plugins_c();  // leave no thrower behind
}

TEST(ModPlugins, ApuWriteFiltersAndNonStandardExceptions) {
  commit_plan({});
  snes_mod_runtime_activate_plugins_c();
  s_filter_calls = 0;
  // Filters run in the order of registration. A write to 0x2140 stops at the first, so the counter
  // stays 0; a write to 0x2141 passes it, reaches the second and raises the counter to 1.
  ASSERT_EQ(snes_mod_register_apu_write_callback(swallow_2140), 1);
  ASSERT_EQ(snes_mod_register_apu_write_callback(counting_filter), 1);
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2140, 5), 1);
  EXPECT_EQ(s_filter_calls, 0) << "the swallowing filter ends the chain";
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2141, 5), 0);
  EXPECT_EQ(s_filter_calls, 1);
  ASSERT_EQ(snes_mod_register_apu_write_callback(throwing_filter), 1);
  testing::internal::CaptureStderr();
  // A filter that throws counts as not swallowing: the answer is 0 and the write goes on to its
  // port.
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2142, 5), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: snes_mod_runtime_filter_apu_write_c failed: bad filter\n");

  // Clears the filters, so that the only callback left for the next tick is the one that throws an
  // int.
  snes_mod_runtime_activate_plugins_c();
  ASSERT_EQ(snes_mod_register_frame_callback(odd_frame), 1);
  testing::internal::CaptureStderr();
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: snes_mod_runtime_frame_tick_c failed: unknown exception\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: unknown exception");
  snes_mod_runtime_activate_plugins_c();
}

TEST(ModPlugins, SyntheticBatteryRamRequest) {
  commit_plan({});
  snes_mod_runtime_activate_plugins_c();
  // 1023 and 1536 are not powers of two, 262144 is twice the largest size accepted below, and 0 is
  // no request at all.
  for (unsigned bad : {1023u, 1536u, 262144u, 0u}) EXPECT_EQ(snes_mod_request_synthetic_sram_c(bad), 0) << bad;
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(2048), 1);
  // The first accepted size holds until the next activation. Another size is refused meanwhile,
  // while asking for the same one again succeeds.
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(4096), 0);
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(2048), 1);
  EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), 2048u);
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(4096), 1);
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(131072), 0);
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(131072), 1);
  // Refused because 131072 is already held; this says nothing about 1024 as a size.
  EXPECT_EQ(snes_mod_request_synthetic_sram_c(1024), 0);
  snes_mod_runtime_activate_plugins_c();
}

// The console and the runtime call the mod runtime only through the runtime's
// hook record, which the mod runtime fills in before main.
TEST(ModPlugins, TheRuntimeHookRecordReachesTheActivationsCallbacks) {
  commit_plan({});
  snes_mod_runtime_activate_plugins_c();
  // These are ASSERTs because the test calls through the pointers further down, and a null one
  // would crash the whole program.
  ASSERT_NE(g_rtl_mod_hooks.frame_tick, nullptr);
  ASSERT_NE(g_rtl_mod_hooks.filter_apu_write, nullptr);
  ASSERT_NE(g_rtl_mod_hooks.synthetic_sram_size, nullptr);
  s_after_runs = 0;
  ASSERT_EQ(snes_mod_register_frame_callback(after_frame), 1);
  ASSERT_EQ(snes_mod_register_apu_write_callback(swallow_2140), 1);
  // Registered through the C functions but read through the record, so both must reach the same
  // state.
  ASSERT_EQ(snes_mod_request_synthetic_sram_c(8192), 1);
  g_rtl_mod_hooks.frame_tick();
  EXPECT_EQ(s_after_runs, 1);
  EXPECT_EQ(g_rtl_mod_hooks.filter_apu_write(0x2140, 7), 1);
  EXPECT_EQ(g_rtl_mod_hooks.filter_apu_write(0x2141, 7), 0);
  EXPECT_EQ(g_rtl_mod_hooks.synthetic_sram_size(), 8192u);
  snes_mod_runtime_activate_plugins_c();
}
