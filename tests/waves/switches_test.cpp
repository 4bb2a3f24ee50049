// The looping natives' switches, reports and ROM contracts, and the kit's
// accesses through the source API. Switches are read once per process and
// reports run at exit, so those cases run in child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/bridge_bus.h"
#include "game/natives/camera_routine.h"
#include "game/natives/collision_probe.h"
#include "game/natives/death_menu.h"
#include "game/natives/decode63.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/map_builder.h"
#include "game/natives/menu_input.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/player_intent.h"
#include "game/natives/native_kit.h"
#include "game/natives/script_fetch.h"
#include "game/natives/services65.h"
#include "game/natives/slot_iterator.h"
#include "game/natives/spc63.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/staging_routine.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/tile_rows.h"
#include "game/natives/wram_clears.h"
#include "tests/waves/waves_support.h"

namespace {

namespace kit = native_kit;

// One row drives the switch, report and source tests alike. A new module with a switch needs only
// a row in modules(), and source_cases() picks it up from there with the waves image and no
// in-place bytes.
struct Module {
  const char* name;
  const char* variable;
  const char* report_variable;
  kit::SwitchRule rule;
  void (*before_frame)();
  void (*reset)();
  // The arguments are image, image size, two CPU pointers, two state generations, the PC asked for
  // and the next PC as output. A result of 0 is a refusal.
  int (*process)(const u8*, u32, CpuState*, CpuState*, u64, u64, u32, u32*);
  int (*source)(const u8*, u32);
  // registration_child looks for a hook at exactly this address and report_child asks process for
  // it, so it must be an address the module itself hooks.
  u32 hook_pc;  // one of its hooks
  // Compared with the child's whole stderr, newline included, so adding or renaming a counter in a
  // report means editing its row here.
  std::string report;  // after one refusal
  // Contract field ids. The source test looks up each one's address and length, then flips its two
  // end bytes and also drops its value from the table.
  std::vector<const char*> spans;
};

// Built on first use and kept for the process. Modules may share a variable: ZORVEK_TIMING67
// switches three rows and ZORVEK_TIMING68 three others. Sharing ZORVEK_NATIVE_WAIT_REPORT still
// gives one report line per child, because each child runs the before-frames of a single module.
const std::vector<Module>& modules() {
  static const std::vector<Module> kModules = {
      {"boot62", "ZORVEK_NATIVE_BOOT62", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kAuto,
       ZorvekNativeBoot62_BeforeFrame, ZorvekNativeBoot62_ResetForTests, ZorvekNativeBoot62_Process,
       ZorvekNativeBoot62_Source, 0x008042,
       "[native-boot62] armed=0 instructions=0 complete=0 deadlines=0 refused=1 observed=0 enabled=1\n",
       {kContractBoot62Clear}},
      {"reset63", "ZORVEK_NATIVE_RESET63", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kOn,
       ZorvekNativeReset63_BeforeFrame, ZorvekNativeReset63_ResetForTests, ZorvekNativeReset63_Process,
       ZorvekNativeReset63_Source, 0x0080AF,
       "[native-reset63] armed=0 instructions=0 complete=0 deadlines=0 refused=1\n",
       {kContractReset63Jump, kContractReset63Clear}},
      {"iterator52", "ZORVEK_NATIVE_ITERATOR52", "ZORVEK_NATIVE_ITERATOR52_REPORT", kit::SwitchRule::kAuto,
       ZorvekNativeIterator52_BeforeFrame, ZorvekNativeIterator52_ResetForTests, ZorvekNativeIterator52_Process,
       ZorvekNativeIterator52_Source, 0x01C69B,
       "[native-iterator52] armed=0 runs=0 instructions=0 inactive=0 active=0 complete=0 deadlines=0 refused=1 "
       "enabled=1\n",
       {kContractIterator52Walker}},
      {"scripts53", "ZORVEK_NATIVE_SCRIPTS53", "ZORVEK_NATIVE_SCRIPTS53_REPORT", kit::SwitchRule::kAuto,
       ZorvekNativeScripts53_BeforeFrame, ZorvekNativeScripts53_ResetForTests, ZorvekNativeScripts53_Process,
       ZorvekNativeScripts53_Source, 0x01CCCB,
       "[native-scripts53] calls=0,0,0 headers=0,0,0 fetches=0,0,0 commands=0 ends=0 instructions=0 deadlines=0 "
       "refused=1 enabled=1\n",
       std::vector<const char*>(kContractScripts53Span, kContractScripts53Span + kContractScripts53Spans)},
      {"scheduler67", "ZORVEK_TIMING67", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero,
       ZorvekScheduler67_BeforeFrame, ZorvekScheduler67_ResetForTests, ZorvekScheduler67_Process,
       ZorvekScheduler67_Source, 0x0180B2,
       "[native-scheduler67] entries=0 scheduler=0 init=0 deadlines=0 refused=1\n",
       {kContractScheduler67Loop, kContractScheduler67Init, kContractScheduler67InitCall}},
      {"menu-input67", "ZORVEK_TIMING67", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero,
       ZorvekMenuInput67_BeforeFrame, ZorvekMenuInput67_ResetForTests, ZorvekMenuInput67_Process,
       ZorvekMenuInput67_Source, 0x02B2F6,
       "[native-menu-input67] entries=0 input=0 selection=0 setup=0 deadlines=0 refused=1\n",
       {kContractMenuInput67Routine, kContractMenuInput67Dispatcher, kContractMenuInput67TableEntry}},
      {"sprites67", "ZORVEK_TIMING67", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero,
       ZorvekSprites67_BeforeFrame, ZorvekSprites67_ResetForTests, ZorvekSprites67_Process,
       ZorvekSprites67_Source, 0x008B71,
       "[native-sprites67] entries=0 parent=0 rows=0 alternate=0 deadlines=0 refused=1\n",
       {kContractSprites67Routines}},
      {"map68", "ZORVEK_TIMING68", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero, ZorvekMap68_BeforeFrame,
       ZorvekMap68_ResetForTests, ZorvekMap68_Process, ZorvekMap68_Source, 0x02C5D5,
       "[native-map68] entries=0 instructions=0 deadlines=0 refused=1\n",
       {kContractMap68Routine, kContractMenuInput67Dispatcher, kContractMap68TableEntry}},
      {"death-menu68", "ZORVEK_TIMING68", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero,
       ZorvekDeathMenu68_BeforeFrame, ZorvekDeathMenu68_ResetForTests, ZorvekDeathMenu68_Process,
       ZorvekDeathMenu68_Source, 0x02D54E,
       "[native-death-menu68] entries=0 parent=0 child=0 deadlines=0 refused=1\n",
       {kContractDeathMenu68Routine, kContractMenuInput67Dispatcher, kContractDeathMenu68TableEntry}},
      {"player-intent68", "ZORVEK_TIMING68", "ZORVEK_NATIVE_WAIT_REPORT", kit::SwitchRule::kNotZero,
       ZorvekPlayerIntent68_BeforeFrame, ZorvekPlayerIntent68_ResetForTests, ZorvekPlayerIntent68_Process,
       ZorvekPlayerIntent68_Source, 0x0280A3,
       "[native-player-intent68] entries=0 instructions=0 deadlines=0 refused=1\n",
       {kContractActorCommandsDirection, kContractActorCommandsVelocity, kContractMenuInput67Dispatcher,
        kContractPlayerIntent68TableEntry17, kContractPlayerIntent68TableEntry19}},
  };
  return kModules;
}

// Null removes the variable, which the rules treat differently from a value such as "off"; the 1
// replaces a value inherited from the test's own environment.
void set_env(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// Values are compared as exact strings, not as numbers. Under kNotZero only "0" switches off, so
// "00" and even "off" leave a module on; kAuto and kOn refuse whatever they do not list, and all
// three take an unset variable as on.
TEST(NativeSwitches, RulesTable) {
  struct Row {
    const char* value;
    bool automatic, on, not_zero;
  };
  const Row rows[] = {
      {nullptr, true, true, true}, {"auto", true, false, true}, {"on", true, true, true},
      {"off", false, false, true}, {"0", false, false, false},  {"00", false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    EXPECT_EQ(kit::switch_on(r.value, kit::SwitchRule::kAuto), r.automatic);
    EXPECT_EQ(kit::switch_on(r.value, kit::SwitchRule::kOn), r.on);
    EXPECT_EQ(kit::switch_on(r.value, kit::SwitchRule::kNotZero), r.not_zero);
  }
  EXPECT_TRUE(kit::report_on("1"));
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // let the loop deduce one.
  for (const char* v : {"1 ", "01", "on", "", static_cast<const char*>(nullptr)}) EXPECT_FALSE(kit::report_on(v));
}

// In a child: the console on the waves image under its own contract (a module
// hooks only code the contract vouches for), the module's variable set, its first
// before-frames; exits 1 when its hooks were registered, 0 when not.
[[noreturn]] void registration_child(const Module& m, const char* value) {
  static std::vector<u8> rom;
  static RomContractOwned contract;
  std::string error;
  // Exit code 2 stands apart from the 0 and 1 the test expects, so a failed image load or console
  // start cannot pass for "no hooks registered".
  if (!zvtest::zorvek_image(&rom, &contract, &error, "zorvek_waves.sfc", nullptr) ||
      !SnesInit(rom.data(), (u32)rom.size()))
    std::exit(2);
  rom_contract_inject(&contract.table);
  set_env(m.variable, value);
  // The exit code tells something only if no hook sits at hook_pc before the module's first
  // before-frames.
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  m.reset();
  m.before_frame();
  // The change is the reverse of the start: a set value is removed, an unset one becomes "off".
  // Started with "0", for example, the variable is then unset, which every rule reads as on, so a
  // module reading it again could register late and exit 1 instead of 0.
  set_env(m.variable, value ? nullptr : "off");  // read once: a later change is not seen
  m.before_frame();
  std::exit(interp_bridge_pre_opcode_hooks_at(m.hook_pc, nullptr, 0) ? 1 : 0);
}

// Sixty children, ten modules by six values. The threadsafe style starts the test binary anew for
// each, so no switch value already read in the parent is carried over. The expected code comes
// from switch_on, whose own answers RulesTable pins; what is tested here is that each module uses
// the variable and rule of its row.
TEST(NativeSwitches, EachModuleReadsItsVariableOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Module& m : modules())
    for (const char* v : {static_cast<const char*>(nullptr), "auto", "on", "off", "0", "00"}) {
      SCOPED_TRACE(std::string(m.name) + " " + (v ? v : "(unset)"));
      EXPECT_EXIT(registration_child(m, v), ::testing::ExitedWithCode(kit::switch_on(v, m.rule) ? 1 : 0), "");
    }
}

// In a child: the report switch set, two before-frames, one refusal, exit.
[[noreturn]] void report_child(const Module& m, const char* value) {
  // Unset counts as on under every rule, so the module is on whatever its rule is, and the
  // expected "enabled=1" holds even if the caller's environment says otherwise.
  set_env(m.variable, nullptr);
  set_env(m.report_variable, value);
  m.reset();
  // The second before-frames must not add a second report: the exact comparison of stderr would
  // fail on a doubled line.
  m.before_frame();
  m.before_frame();
  u32 next = 0;
  // A null image of length 0, with nothing armed, must be refused. This single call is the
  // refused=1 in the expected lines, where the other counters stay 0.
  m.process(nullptr, 0, &g_cpu, &g_cpu, 0, 0, m.hook_pc, &next);
  // std::exit runs the exit handlers that print the report; std::_Exit would skip them and leave
  // stderr empty.
  std::exit(0);
}

TEST(NativeSwitches, ReportLinesAtExitOnlyForExactlyOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Module& m : modules()) {
    SCOPED_TRACE(m.name);
    EXPECT_EXIT(report_child(m, "1"), ::testing::ExitedWithCode(0), ::testing::StrEq(m.report));
    EXPECT_EXIT(report_child(m, "1 "), ::testing::ExitedWithCode(0), ::testing::StrEq(""));
  }
}

// Adds nothing to WavesTest, which supplies rom, contract, boot, craft and run; it only groups the
// tests below under one name.
class NativeSources : public zvtest::WavesTest {};

// Every module's source check: the fields it digests and the bytes it compares
// in place, on the image that holds its code.
struct SourceCase {
  const char* name;
  int (*source)(const u8*, u32);
  const char* fixture;  // null: the waves image
  std::vector<const char*> spans;
  std::vector<std::pair<u32, u32>> bytes;  // compared in place: address, length
  bool needs_table;  // false: the check reads no table value
};

// The rows added here belong to natives whose switches this file does not test. Only spc63 names a
// fixture, so only it is checked on the music image.
std::vector<SourceCase> source_cases() {
  std::vector<SourceCase> cases;
  for (const Module& m : modules()) cases.push_back({m.name, m.source, nullptr, m.spans, {}, true});
  const std::vector<SourceCase> more = {
      {"camera68 (stock)", ZorvekCamera68_Source, nullptr, {kContractScheduler67Loop, kContractCamera68Routine}, {},
       true},
      {"collision68", ZorvekCollision68_Source, nullptr, {kContractActorCollision, kContractActorSampleCall}, {}, true},
      {"decode63", ZorvekNativeDecode63_Source, nullptr, {kContractDecode63Routine}, {}, true},
      {"interrupt66", ZorvekInterrupt66_Source, nullptr,
       {kContractInterrupt66Handler, kContractInterrupt66DisplayInit}, {}, true},
      {"irq-stack68", ZorvekIrqStack68_Source, nullptr, {kContractInterrupt66Handler}, {{0x0087B4, 15}, {0x008925, 5}},
       true},
      {"nmi-prep68", ZorvekNmiPrep68_Source, nullptr, {kContractInterrupt66Handler}, {}, true},
      {"services65", ZorvekServices65_Source, nullptr,
       {kContractServices65Persistence, kContractServices65Fill, kContractServices65Scene}, {}, true},
      {"spc63", ZorvekNativeSpc63_Source, "zorvek_music.sfc",
       {kContractSpc63Routine, kContractSpc63Callers, kContractSpc63StartPack}, {}, true},
      {"staging68", ZorvekStaging68_Source, nullptr, {kContractStaging68Routine}, {{0x0180E7, 4}, {0x01C6C7, 4}},
       true},
      {"tiles68", ZorvekTiles68_Source, nullptr,
       {kContractTiles68Routines, kContractTiles68Status, kContractTiles68CellCallee, kContractTiles68RowCallee,
        kContractTiles68Calls, kContractTiles68OtherCall},
       {}, true},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

// The injected contract table is process-wide, so each answer depends on the latest
// rom_contract_inject. For each case the order is: no injected table, the right table, bad images,
// single flipped bytes, then tables lacking one value.
TEST_F(NativeSources, AcceptOnlyTheImageTheirSpansHold) {
  std::vector<u8> music;
  RomContractOwned music_contract;
  std::string error;
  ASSERT_TRUE(zvtest::zorvek_image(&music, &music_contract, &error, "zorvek_music.sfc")) << error;
  for (const SourceCase& m : source_cases()) {
    SCOPED_TRACE(m.name);
    // Image and table are chosen by the same test, since a table vouches only for the image it was
    // made for.
    const std::vector<u8>& image = m.fixture ? music : rom;
    const RomContractTable* table = m.fixture ? &music_contract.table : &contract.table;
    rom_contract_inject(nullptr);
    if (m.needs_table) {
      EXPECT_EQ(m.source(image.data(), (u32)image.size()), 0) << "the shipped table";
    }
    rom_contract_inject(table);
    EXPECT_EQ(m.source(image.data(), (u32)image.size()), 1) << "the image";
    // The size given with the null pointer is a plausible one, so the pointer alone has to cause
    // the refusal; the next call turns this round with a valid pointer and half that length.
    EXPECT_EQ(m.source(nullptr, 0x100000), 0) << "no image";
    EXPECT_EQ(m.source(image.data(), 0x80000), 0) << "a short image";
    // The first and last byte of every span, and every byte compared in place.
    std::vector<std::pair<std::string, u32>> flips;
    for (const char* id : m.spans) {
      const RomContractField* f = rom_contract_field(id);
      ASSERT_NE(f, nullptr) << id;
      // The two ends pin the digested range: a check that stopped one byte early or began one late
      // would miss a flip. A span of 4 bytes at $00:8000 gives flips at $8000 and $8003.
      for (u32 at : {0u, f->length - 1}) flips.push_back({std::string(id) + " byte " + std::to_string(at), f->pc + at});
    }
    // These are compared byte by byte, so every one is flipped: staging68 gets 8 here besides the
    // 2 of its span. The trace prints the address in decimal, so $00:87B4 shows as 34740.
    for (const auto& [pc, length] : m.bytes)
      for (u32 at = 0; at < length; at++) flips.push_back({"in place " + std::to_string(pc + at), pc + at});
    for (const auto& [what, pc] : flips) {
      // A fresh copy for each flip keeps exactly one byte different from the accepted image, and
      // the XOR changes it whatever its value. The LoROM mapping turns $01:80E7 into file offset
      // 0x80E7.
      std::vector<u8> flipped = image;
      flipped[rom_contract_lorom_offset(pc)] ^= 0x01;
      EXPECT_EQ(m.source(flipped.data(), (u32)flipped.size()), 0) << what;
    }
    // A table without one span's value vouches for nothing, even just after a
    // table that had it.
    for (const char* id : m.spans) {
      std::vector<RomContractValue> rest;
      for (u32 i = 0; i < table->value_count; i++)
        if (std::string(table->values[i].id) != id) rest.push_back(table->values[i]);
      // Proves the id really had a value in the table; without that, the refusal below could come
      // from something other than the removal.
      ASSERT_LT(rest.size(), table->value_count) << id;
      // The image hashes stay the same, so only the missing value can explain a refusal.
      const RomContractTable without = {table->sha256, table->crc32, rest.data(), (u32)rest.size()};
      // The full table is accepted first on purpose: an answer remembered from it must not survive
      // the change of table, although the image is the same one.
      rom_contract_inject(table);
      ASSERT_EQ(m.source(image.data(), (u32)image.size()), 1);
      rom_contract_inject(&without);
      EXPECT_EQ(m.source(image.data(), (u32)image.size()), 0) << "no value for " << id;
    }
  }
}

TEST_F(NativeSources, ScriptContextLinesOncePerSiteWithTheReportOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A family-1 script of two commands, run twice: the call site, the header,
  // the fetch loop's entry and its loop-back are hooked.
  auto child = [&](const char* report) {
    set_env("ZORVEK_NATIVE_SCRIPTS53", nullptr);
    set_env("ZORVEK_NATIVE_SCRIPTS53_REPORT", report);
    boot(true);
    ZorvekNativeScripts53_ResetForTests();
    start_apu_timeline();
    before_frames = {ZorvekNativeScripts53_BeforeFrame};
    // Both passes start from the same crafted state and must reach the script's end, yet each
    // hooked site may print its context line only once, giving four lines rather than eight.
    for (int pass = 0; pass < 2; pass++) {
      g_ram[0x9C] = 1;
      g_ram[0x9D] = 0;
      zvtest::Crafted c{0x0180A0};
      c.db = 1;
      c.s = 0x01F0;
      // Read again on each pass, so the crafted clock starts 1000 past the latest APU sync instead
      // of behind it.
      c.master = g_apu_last_sync_master + 1000;
      craft(c, true);
      run(c.pc, 100000000);
    }
    // std::_Exit does not flush stdio, so the context lines are flushed by hand first. Exit code 3
    // means the two scripts did not both end natively.
    std::fflush(stderr);
    std::_Exit(ZorvekNativeScripts53_Stats()->ends == 2 ? 0 : 3);
  };
  auto context_lines = [](const std::string& err) {
    std::vector<std::string> pcs;
    // The marker is 30 characters long, which is why the six hex digits of the PC are taken at
    // offset 30 from each match.
    for (size_t at = err.find("[native-scripts53-context] pc="); at != std::string::npos;
         at = err.find("[native-scripts53-context] pc=", at + 1))
      pcs.push_back(err.substr(at + 30, 6));
    return pcs;
  };
  // Comparing whole lists checks the order, the number of lines and that none repeats. The sample
  // line breaks off after "gen=", so the generation number is left free.
  EXPECT_EXIT(child("1"), ::testing::ExitedWithCode(0), ::testing::Truly([&](const std::string& err) {
                const std::vector<std::string> want = {"0180A0", "01CCA0", "01CCCB", "01CCD8"};
                return context_lines(err) == want &&
                       err.find("[native-scripts53-context] pc=0180A0 PB=01 DB=01 D=0000 S=01EE A=0000 P=24 M=1 X=0 "
                                "E=0 I=1 decimal=0 source=1 phase=0 family=0 gen=") != std::string::npos;
              }));
  // The child still has to exit with 0, so the script runs natively as before and only its context
  // lines depend on the report variable.
  EXPECT_EXIT(child("0"), ::testing::ExitedWithCode(0),
              ::testing::Truly([&](const std::string& err) { return context_lines(err).empty(); }));
}

}  // namespace

namespace {

// What a hook performing guest accesses through the kit sees; filled inside it.
struct SourceProbe {
  // When false the hook returned early and the other fields keep their reset values, so the test
  // asserts this one first.
  bool available;
  u8 read_back;
  u16 pulled, word;
  // The two are not alike: s_after_push holds how far S moved down, s_after_pull holds S itself.
  u16 s_after_push, s_after_pull;
  // Clock added by the access alone, counted as what each byte costs beyond 6 master cycles.
  u64 push_charge, word_charge;
  u32 context_pc;
  u8 context_engine;
  const WramReadContext* after;
} probe;

void probe_hook(CpuState* cpu, u32 pc24) {
  probe.available = interp_bridge_source_opcode_available(cpu);
  if (!probe.available) return;
  // Taken before the first access, because the accesses below move master_clock and commit_source
  // needs the clock from the hook's start.
  const u64 start = cpu->master_clock;
  {
    kit::WramContextScope scope(cpu, pc24);
    probe.context_pc = cpu_current_wram_context()->pc;
    probe.context_engine = cpu_current_wram_context()->engine;
    // Written in bank $7E and read back through bank $00, so the value returns only if both
    // addresses reach the same work RAM byte.
    kit::write8(cpu, 0x7E1234, 0x5A);
    probe.read_back = kit::read8(cpu, 0x001234);  // the low mirror of $7E:1234
    const u16 s = cpu->S;
    const u64 before_push = cpu->master_clock;
    kit::push(cpu, 0xBEEF);
    probe.push_charge = cpu->master_clock - before_push;
    probe.s_after_push = (u16)(s - cpu->S);
    probe.pulled = kit::pull(cpu);
    probe.s_after_pull = cpu->S;
    // With m clear, writem and readm move two bytes. It is set again before the hook returns, so
    // the guest goes on with the width it had at the hook's start as crafted here.
    cpu->m = 0;
    const u64 before_word = cpu->master_clock;
    // $57 goes to $1FFF, the last byte of the low work RAM mirror, and $13 to $2000 just past it.
    // The extra charge is 2 + 0 = 2; charging both bytes at the first one's speed would give 4.
    kit::writem(cpu, 0x001FFF, 0x1357);  // $1FFF and $2000 charged apart
    probe.word_charge = cpu->master_clock - before_word;
    kit::writem(cpu, 0x7E0100, 0x2468);
    probe.word = kit::readm(cpu, 0x000100);
    cpu->m = 1;
  }
  // Sampled after the block closes, since the scope's destructor is what puts the previous context
  // back.
  probe.after = cpu_current_wram_context();
  kit::commit_source(cpu, start, true);
}

}  // namespace

TEST_F(NativeSources, KitAccessesGoThroughTheSourceApiAndChargeEachByte) {
  boot(true);
  // The hook sits on the very PC the run starts from, so it fires at the first instruction with S
  // still as crafted.
  interp_bridge_add_pre_opcode_hook(0x008059, probe_hook);
  probe = SourceProbe{};
  zvtest::Crafted c{0x008059};
  c.s = 0x01F0;
  craft(c);
  // Read before the run and compared as a pointer afterwards: the same context must be current
  // again, not just an equal one.
  const WramReadContext* outside = cpu_current_wram_context();
  run(c.pc, 100000000);
  ASSERT_TRUE(probe.available);
  EXPECT_EQ(probe.read_back, 0x5A);
  EXPECT_EQ(probe.pulled, 0xBEEF);
  EXPECT_EQ(probe.s_after_push, 2);
  EXPECT_EQ(probe.s_after_pull, 0x01F0);
  EXPECT_EQ(probe.push_charge, 2u * (8 - 6)) << "two stack bytes in the 8-cycle low work RAM";
  EXPECT_EQ(probe.word_charge, (8u - 6) + (6u - 6)) << "$1FFF at 8 cycles, $2000 at 6";
  EXPECT_EQ(probe.word, 0x2468);
  EXPECT_EQ(probe.context_pc, 0x008059u);
  EXPECT_EQ(probe.context_engine, 1);
  EXPECT_EQ(probe.after, outside) << "the previous context is back";
  // probe_hook writes guest memory and the stack, so it must not stay installed for tests that run
  // later in this process.
  interp_bridge_set_pre_opcode_hook(0, nullptr);
}
