// The native-block backend with a console running the desktop fixture (its program is
// linked into this test): the frame-32 opcode trace, the endpoint capture and its
// exit status 88, and the refusals that need a loaded ROM, each in a child process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "game/binding/rom_contract.h"
#include "game/binding/native_backend.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

const GameInfo kTitle = snes_beam_frame_driver_title("nativeblocks_backend");
const char* const kSwitches[] = {"ZORVEK_NATIVE_BACKEND69", "OSTRELVANE_NATIVE_ONLY", "ZORVEK_NATIVE_BOOT62",
                                 "ZORVEK_NATIVE_TRACE69",   "ZORVEK_NATIVE_ENDPOINT69", "ZORVEK_NATIVE_ENDPOINT69_PC"};

std::string case_dir(const std::string& name) {
  std::string d = zvtest::build_dir() + "/nativeblocks_backend/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The environment of one child: every switch of the backend cleared, native-only
// mode off (the fixture runs instructions outside its program), then `env`.
void child_env(const std::vector<std::pair<const char*, std::string>>& env) {
  for (const char* n : kSwitches) unsetenv(n);
  setenv("OSTRELVANE_NATIVE_ONLY", "0", 1);
  setenv("OSTRELVANE_COVERAGE_DIR", (zvtest::build_dir() + "/nativeblocks_backend/coverage").c_str(), 1);
  for (const auto& [k, v] : env) setenv(k, v.c_str(), 1);
}

// Loads the fixture (interpreted, at the reset vector) and runs the backend's ROM load.
Snes* load_fixture() {
  RtlRegisterGame(&kTitle);
  Snes* snes = RtlLoadRomFile((zvtest::fixture_dir() + "/desktop_pad.sfc").c_str());
  if (!snes) std::exit(3);
  snes_beam_frame_driver_reset();
  cpu_select_interpreted_program();
  ZorvekNativeBackend69_OnRom(snes->cart->rom, snes->cart->romSize);
  return snes;
}

// Loads the fixture and then runs `frames` frames, each after the backend's
// before-frame; "frames-done" on standard error marks the end.
void run_fixture(int frames) {
  load_fixture();
  std::fprintf(stderr, "rom-loaded\n");
  for (int i = 0; i < frames; i++) {
    ZorvekNativeBackend69_BeforeFrame();
    RtlRunFrame(0);
  }
  std::fprintf(stderr, "frames-done\n");
  std::fflush(stderr);
  std::exit(0);
}

// The addresses between $00:8100 and $00:82FF that the fixture's program lists.
std::set<unsigned> program_pcs_in_trace_window() {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/desktop_pad.sfc");
  std::set<unsigned> pcs;
  for (const NativeBlockProgram* p : nb69_catalogue_for_image(rom.data(), rom.size()))
    for (u64 i = 0; i < p->instruction_count; i++)
      if (p->instructions[i].pc24 >= 0x008100 && p->instructions[i].pc24 <= 0x0082FF)
        pcs.insert(p->instructions[i].pc24);
  return pcs;
}

// Every case needs the fixture's program (linked when the test modules are built).
class NativeBackendConsoleDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    if (program_pcs_in_trace_window().empty()) GTEST_SKIP() << "the desktop fixture's program is not linked";
  }
};

TEST_F(NativeBackendConsoleDeathTest, OpcodeTraceCoversFrame32Only) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = case_dir("trace");
  const std::string path = dir + "/trace.txt";
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_TRACE69", path}});
        run_fixture(36);
      },
      testing::ExitedWithCode(0), "registered program=fixture_desktop_pad profile=0 .*bound generation=.*frames-done");
  const std::set<unsigned> listed = program_pcs_in_trace_window();
  std::istringstream in(zvtest::read_text(path));
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    ASSERT_EQ(fields.size(), 16u);
    EXPECT_EQ(fields[0], "32");
    unsigned pc = (unsigned)std::stoul(fields[1], nullptr, 16);
    EXPECT_TRUE(pc == 0x008148 || pc == 0x00814B || listed.count(pc)) << "a PC the trace does not watch";
    // The clocks: master at the instruction start never after the master clock.
    EXPECT_LE(std::stoull(fields[14]), std::stoull(fields[13]));
    lines++;
  }
  EXPECT_GT(lines, 0u) << "frame 32 ran none of the watched instructions";
}

// The first PC the trace of frame 32 saw: an address the fixture runs every frame.
// The trace run is a plain child process (a death test's own child re-runs the test
// body, so the address must come from a file that stays).
std::string watched_pc() {
  const std::string path = zvtest::build_dir() + "/nativeblocks_backend/watched_pc.txt";
  if (!fs::exists(path)) {
    // Tests run in parallel processes: each traces into a file of its own and
    // renames it into place, so a reader never sees a half-written trace.
    fs::create_directories(fs::path(path).parent_path());
    const std::string own = path + "." + std::to_string(getpid());
    pid_t child = fork();
    if (child == 0) {
      std::freopen("/dev/null", "w", stderr);
      child_env({{"ZORVEK_NATIVE_TRACE69", own}});
      run_fixture(34);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    fs::rename(own, path);
  }
  std::istringstream in(zvtest::read_text(path));
  std::string frame, pc;
  in >> frame >> pc;
  return pc;
}

TEST_F(NativeBackendConsoleDeathTest, EndpointCaptureWritesTheStateAndEndsWith88) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pc = watched_pc();
  ASSERT_EQ(pc.size(), 6u);
  const std::string dir = case_dir("endpoint");
  const std::string json = dir + "/endpoint.json";
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_ENDPOINT69", json}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}});
        run_fixture(40);
      },
      testing::ExitedWithCode(88),
      "rom-loaded(.|\n)*diagnostic-endpoint pc=" + pc +
          " generated_native_opcodes=[1-9][0-9]* interpreted_opcodes=[0-9]+ runtime_invocations=[0-9]+");
  const std::string text = zvtest::read_text(json);
  EXPECT_EQ(text.rfind("{\"schema\":1,\"pc\":" + std::to_string(std::stoul(pc, nullptr, 16)) + ",\"a\":", 0), 0u)
      << text;
  EXPECT_NE(text.find(",\"frame\":"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GT(fs::file_size(dir + "/endpoint.hardware.bin"), 0u);
  EXPECT_TRUE(fs::exists(dir + "/endpoint.wram.bin")) << "no state dump";
}

// With the backend off nothing is registered or bound, and the capture still works.
TEST_F(NativeBackendConsoleDeathTest, EndpointCaptureWithTheBackendOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pc = watched_pc();
  ASSERT_EQ(pc.size(), 6u);
  const std::string off = case_dir("endpoint_backend_off");
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_BACKEND69", "0"},
                   {"ZORVEK_NATIVE_ENDPOINT69", off + "/endpoint.json"},
                   {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}});
        run_fixture(40);
      },
      testing::ExitedWithCode(88),
      "execution-policy default=1 backend=0 strict=0 boot=off\nrom-loaded\n"
      "\\[native-blocks69\\] diagnostic-endpoint pc=" + pc + " generated_native_opcodes=0 ");
  EXPECT_TRUE(fs::exists(off + "/endpoint.json"));
}

struct RefusalRow {
  const char* name;
  std::vector<std::pair<const char*, std::string>> env;
  void (*prepare)(const std::string& dir);  // may be null
  int frames;
  const char* reason;
  bool after_load;  // refused only once the ROM is loaded and running
};

void endpoint_dir_blocked(const std::string& dir) { fs::create_directories(dir + "/endpoint.hardware.bin"); }
void json_is_directory(const std::string& dir) { fs::create_directories(dir + "/ep.json"); }
void hardware_file_full(const std::string& dir) {
  (void)!symlink("/dev/full", (dir + "/endpoint.hardware.bin").c_str());
}
void json_file_full(const std::string& dir) { (void)!symlink("/dev/full", (dir + "/ep.json").c_str()); }
void trace_file_full(const std::string& dir) { (void)!symlink("/dev/full", (dir + "/trace.txt").c_str()); }

TEST_F(NativeBackendConsoleDeathTest, RefusalsWithAConsole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string pc = watched_pc();
  ASSERT_EQ(pc.size(), 6u);
  const std::string base = zvtest::build_dir() + "/nativeblocks_backend/refusals/";
  const RefusalRow rows[] = {
      {"trace_open", {{"ZORVEK_NATIVE_TRACE69", "/nonexistent-zv/t.txt"}}, nullptr, 1, "trace-open", false},
      {"pc_four_digits", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", "8059"}}, nullptr,
       1, "invalid-endpoint-pc", false},
      {"pc_not_hex", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", "00805G"}}, nullptr,
       1, "invalid-endpoint-pc", false},
      {"pc_without_path", {{"ZORVEK_NATIVE_ENDPOINT69_PC", "008059"}}, nullptr, 1, "invalid-endpoint-pc", false},
      {"bare_file", {{"ZORVEK_NATIVE_ENDPOINT69", "ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}}, nullptr, 40,
       "endpoint-path-must-be-qualified", true},
      {"too_long",
       {{"ZORVEK_NATIVE_ENDPOINT69", "@/" + std::string(2100, 'a')}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       nullptr,
       40,
       "endpoint-path-too-long",
       true},
      {"dump_dir_missing", {{"ZORVEK_NATIVE_ENDPOINT69", "@/missing/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       nullptr, 40, "endpoint-state-dump", true},
      {"hardware_open", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       endpoint_dir_blocked, 40, "endpoint-hardware-open", true},
      {"hardware_write", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       hardware_file_full, 40, "endpoint-hardware-write", true},
      {"json_open", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       json_is_directory, 40, "endpoint-json-open", true},
      {"json_write", {{"ZORVEK_NATIVE_ENDPOINT69", "@/ep.json"}, {"ZORVEK_NATIVE_ENDPOINT69_PC", pc}},
       json_file_full, 40, "endpoint-json-write", true},
      {"trace_write", {{"ZORVEK_NATIVE_TRACE69", "@/trace.txt"}}, trace_file_full, 36, "trace-write", true},
  };
  for (const RefusalRow& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string dir = base + r.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (r.prepare) r.prepare(dir);
    std::vector<std::pair<const char*, std::string>> env = r.env;
    for (auto& [k, v] : env)
      if (v.rfind("@/", 0) == 0) v = dir + v.substr(1);
    const std::string expect = std::string(r.after_load ? "rom-loaded(.|\n)*" : "") +
                               "contract-refused reason=" + r.reason;
    EXPECT_EXIT(
        {
          child_env(env);
          run_fixture(r.frames);
        },
        testing::ExitedWithCode(87), expect);
  }
}

// Fills the hook table but for `room` places.
void fill_hooks(u32 room) {
  auto dummy = [](CpuState*, u32) {};
  for (u32 pc = 0x7F0000; interp_bridge_pre_opcode_hook_count() + room < kPreOpcodeHookCapacity; pc++)
    if (!interp_bridge_add_pre_opcode_hook(pc, dummy)) break;
}

void full_table_before_frame(u32 room, u32 frame) {
  load_fixture();
  fill_hooks(room);
  snes_frame_counter = frame;
  ZorvekNativeBackend69_BeforeFrame();
  std::exit(0);
}

TEST_F(NativeBackendConsoleDeathTest, FullHookTableRefusesEachRegistration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = case_dir("hooks");
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_TRACE69", dir + "/t1.txt"}});
        full_table_before_frame(0, 5);
      },
      testing::ExitedWithCode(87), "reason=trace-wait-registration");
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_TRACE69", dir + "/t2.txt"}});
        full_table_before_frame(2, 32);
      },
      testing::ExitedWithCode(87), "reason=trace-registration");
  EXPECT_EXIT(
      {
        child_env({{"ZORVEK_NATIVE_ENDPOINT69", dir + "/ep.json"}});
        full_table_before_frame(0, 5);
      },
      testing::ExitedWithCode(87), "reason=endpoint-observer-registration");
}

TEST_F(NativeBackendConsoleDeathTest, ImageChangedUnderTheProgramRefusesTheBinding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        child_env({});
        Snes* snes = load_fixture();
        // The first instruction of the program no longer stands in the image.
        std::vector<u8> rom(snes->cart->rom, snes->cart->rom + snes->cart->romSize);
        const NativeBlockProgram* p = nb69_catalogue_for_image(rom.data(), rom.size()).at(0);
        snes->cart->rom[p->instructions[0].rom_offset] ^= 0xFF;
        ZorvekNativeBackend69_BeforeFrame();
        std::exit(0);
      },
      testing::ExitedWithCode(87), "catalog-attested programs=1 (.|\n)*reason=runtime-image-binding");
}

TEST_F(NativeBackendConsoleDeathTest, BindingRenewedOnlyForANewGeneration) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        child_env({});
        load_fixture();
        ZorvekNativeBackend69_BeforeFrame();
        ZorvekNativeBackend69_BeforeFrame();
        std::fprintf(stderr, "second-frame\n");
        g_rtl_state_generation++;
        ZorvekNativeBackend69_BeforeFrame();
        std::exit(native_runtime_bound() ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "registered program=fixture_desktop_pad profile=0 entries=[0-9]+ source_sha256=[0-9a-f]{64}\n"
      "\\[native-blocks69\\] bound generation=[0-9]+ profile=0\nsecond-frame\n"
      "\\[native-blocks69\\] bound generation=[0-9]+ profile=0\n");
}

// A table that checks the camera code, with values no image holds: the image is
// neither form, and the backend refuses it. (With the shipped table, which has
// no camera values, the same image binds the stock program above.)
TEST_F(NativeBackendConsoleDeathTest, CheckedCameraCodeOfNeitherFormRefusesTheContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const RomContractValue kValues[] = {{kContractScheduler67Loop, "0000000000000001"},
                                             {kContractCamera68Routine, "0000000000000002"},
                                             {kContractScheduler67LoopCentred, "0000000000000003"},
                                             {kContractCamera68RoutineCentred, "0000000000000004"}};
  static const RomContractTable kTable = {"", "", kValues, 4};
  EXPECT_EXIT(
      {
        child_env({});
        load_fixture();
        rom_contract_inject(&kTable);
        ZorvekNativeBackend69_BeforeFrame();
        std::exit(0);
      },
      testing::ExitedWithCode(87), "reason=unknown-camera-source-profile");
}

}  // namespace
