// tools/recomp as a build runs it: manifests in both forms, bad input refused with its
// line, and the copier header left out of the ROM it translates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status;
  std::string out, err;
};

std::string text(const std::string& path) {
  std::vector<uint8_t> b = zvtest::read_file(path);
  return std::string(b.begin(), b.end());
}

std::string scratch() {
  std::string dir = zvtest::build_dir() + "/recomp_tool/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write(const std::string& path, const std::string& body) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), f), body.size());
  ASSERT_EQ(std::fclose(f), 0);
}

ToolRun recomp(const std::string& args, const std::string& dir) {
  std::string cmd = zvtest::build_dir() + "/tools/recomp " + args + " >'" + dir + "/out.txt' 2>'" + dir + "/err.txt'";
  int raw = std::system(cmd.c_str());
  return ToolRun{raw == -1 ? -1 : (raw >> 8) & 0xFF, text(dir + "/out.txt"), text(dir + "/err.txt")};
}

const std::string kRom = "'" + zvtest::fixture_dir() + "/recomp_cpu.sfc'";

TEST(RecompTool, HandWrittenEntriesNameAndShapeBodies) {
  const std::string dir = scratch();
  write(dir + "/entries.txt",
        "# the two routines, named, one in both index widths\n"
        "entry 00:803F name Sum_Table mode M0X0\n"
        "entry 00:8055 mode M1X0 mode M1X1 offset 1\n");
  ToolRun r = recomp(kRom + " --manifest '" + dir + "/entries.txt' --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sum_Table_M0X0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bank_00_8055_M1X0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bank_00_8055_M1X1"), std::string::npos) << r.out;
}

TEST(RecompTool, FusedStyleReachesWhatItsEntryFinds) {
  const std::string dir = scratch();
  // Reset fused: its callees and loop heads follow, except the callee styled exact.
  write(dir + "/entries.txt",
        "entry 00:8000 mode M1X1 e 1 style fused\n"
        "entry 00:8055 mode M1X0 style exact\n");
  ToolRun r = recomp(kRom + " --manifest '" + dir + "/entries.txt' --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> fused, exact;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    std::string name = line.substr(7, line.find(' ', 7) - 7);
    (line.size() > 6 && line.compare(line.size() - 6, 6, " fused") == 0 ? fused : exact).push_back(name);
  }
  for (const char* n : {"I_RESET_M1X1", "bank_00_803F_M0X0", "bank_00_8020_M0X0", "bank_00_8045_M0X0"})
    EXPECT_NE(std::find(fused.begin(), fused.end(), n), fused.end()) << n << " in\n" << r.out;
  for (const char* n : {"bank_00_8055_M1X0", "bank_00_8058_M1X0", "I_COP_M0X0"})
    EXPECT_NE(std::find(exact.begin(), exact.end(), n), exact.end()) << n << " in\n" << r.out;
  // --style fused: everything the manifest gives no style.
  write(dir + "/entries.txt", "entry 00:8055 mode M1X0 style exact\n");
  ToolRun all = recomp(kRom + " --manifest '" + dir + "/entries.txt' --style fused --list", dir);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("I_COP_M0X0 vector states=1 fused"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("bank_00_8055_M1X0 routine states=9\n"), std::string::npos) << all.out;
}

TEST(RecompTool, CaptureManifestTargetsBecomeEntries) {
  const std::string dir = scratch();
  // The shape of the engine's tier-2 manifest: a discovery per call the engine ran.
  write(dir + "/capture.json",
        "{\"schema\":1,\"discoveries\":[\n"
        "  {\"site_pc24\":\"0x008000\",\"target_pc24\":\"0x008055\",\"entry_mx\":\"M1X1\",\"emulation\":0,"
        "\"site_kind\":\"call_gap\"}\n],\"costs\":[\n"
        "  {\"record_kind\":\"instruction\",\"site_pc24\":0,\"processor\":\"snes_cpu\",\"target_pc24\":\"0x008060\","
        "\"entry_mx\":\"M1X1\",\"emulation\":0,\"interpreted_instructions\":9,\"guest_cycles\":18}\n]}\n");
  ToolRun r = recomp(kRom + " --manifest '" + dir + "/capture.json' --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bank_00_8055_M1X1"), std::string::npos) << r.out;
  // A cost record names an address the interpreter ran, not a routine.
  EXPECT_EQ(r.out.find("bank_00_8060"), std::string::npos) << r.out;
}

// --help prints every option on stdout and succeeds; a bad option points to it.
TEST(RecompTool, HelpNamesEveryOption) {
  const std::string dir = scratch();
  ToolRun r = recomp("--help", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* option : {"--out", "--manifest", "--hooks", "--wram", "--id", "--namespace", "--builtin", "--map",
                             "--units", "--style", "--list", "--native-blocks", "--nb-symbol", "--nb-profile",
                             "--nb-patch", "--nb-specialise", "--nb-units"})
    EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option << " is not described";
  ToolRun bad = recomp(kRom + " --frobnicate", dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --frobnicate"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("recomp --help"), std::string::npos) << bad.err;
}

// A native-block program is written into a folder made for it, as the tree is.
TEST(RecompTool, NativeBlocksMakeTheOutputFolder) {
  const std::string dir = scratch();
  ToolRun r = recomp(kRom + " --out '" + dir + "/nested/program' --native-blocks tool_probe", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(text(dir + "/nested/program/native_blocks.cpp").find("tool_probe_program"), std::string::npos);
}

TEST(RecompTool, BadInputIsRefusedWithItsLine) {
  const std::string dir = scratch();
  struct Case {
    const char* option;
    const char* manifest;
    const char* message;
  } cases[] = {
      {"--manifest", "entry 00:8000 mode M2X0\n", "entries.txt:1: mode is M0X0, M0X1, M1X0 or M1X1"},
      {"--manifest", "# fine\nentry\n", "entries.txt:2: entry needs an address"},
      {"--manifest", "entry 00:8000 name 9lives\n", "a name is letters, digits and '_'"},
      {"--manifest", "call 00:8000\n", "a line is 'entry ...', 'jump ...' or 'ram ...'"},
      {"--manifest", "ram 00:2000 00:8000 4\n", "ram needs a work-RAM address"},
      {"--manifest", "ram 7F:FFFE 00:8000 4\n", "ram: the bytes run past the end of work RAM"},
      {"--manifest", "ram 7E:2000 7E:0000 4\n", "ram: the source lies outside the ROM"},
      // Lengths are hexadecimal: 11 is 17 bytes, one past the end (as 11 decimal it would fit).
      {"--manifest", "ram 7F:FFF0 00:8000 11\n", "ram: the bytes run past the end of work RAM"},
      {"--manifest", "ram 7E:2000 00:8000 13G\n", "a hexadecimal length"},
      // A sign is no digit: "-0:0010" would name $FFFFFFF0, past the address space.
      {"--manifest", "jump -0:0010 00:8000\n", "entries.txt:1: jump needs a site and targets"},
      {"--manifest", "ram 7E:2000 00:8000 +10\n", "a hexadecimal length"},
      {"--hooks", "hook 00:8000 Native\n", "entries.txt:1: a line is 'hook BB:AAAA NATIVE ROLE ...'"},
      {"--hooks", "hook 00:8000 Native helps\n", "the role is takes-over, observes or handles"},
      {"--hooks", "hook 00:8000 Na-tive observes\n", "a native is letters, digits and '_'"},
      {"--hooks", "hook 00:8000 A observes\nhook 00:8000 B observes\n", "entries.txt:2: a second hook"},
      {"--hooks", "hook 00:8000 A observes mode M1X2\n", "keys are 'name NAME' and 'mode MxXy'"},
      {"--manifest", "entry 00:8000 style fast\n", "entries.txt:1: style is exact or fused"},
  };
  for (const Case& c : cases) {
    write(dir + "/entries.txt", c.manifest);
    ToolRun r = recomp(kRom + " " + c.option + " '" + dir + "/entries.txt' --out '" + dir + "/tree'", dir);
    EXPECT_EQ(r.status, 1) << c.manifest;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/tree/module.cpp")) << "nothing written for " << c.manifest;
  }
  ToolRun missing = recomp("'" + dir + "/no_such.sfc' --out '" + dir + "/tree'", dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read a ROM image"), std::string::npos);
}

TEST(RecompTool, HooksApplyWhereTheImageHoldsARoutine) {
  // The hook fixture has code at $00:8100 and filler at $00:9000.
  const std::string dir = scratch();
  write(dir + "/hooks.txt",
        "hook 00:8100 First takes-over name Hooked mode M1X0 mode M1X1\n"
        "hook 00:9000 Second observes\n");
  ToolRun r = recomp("'" + zvtest::fixture_dir() + "/recomp_hooks.sfc' --hooks '" + dir + "/hooks.txt' --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Hooked_M1X0 routine states=3 hook=First"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hooked_M1X1 routine states=3 hook=First"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Second"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("009000"), std::string::npos) << "no entry where the image has no routine";
  EXPECT_NE(r.err.find("1 of 2 native-entry hooks applied"), std::string::npos) << r.err;
  // Without the table the same image has no hooked body.
  ToolRun plain = recomp("'" + zvtest::fixture_dir() + "/recomp_hooks.sfc' --list", dir);
  EXPECT_EQ(plain.out.find("hook="), std::string::npos) << plain.out;
}

TEST(RecompTool, NamedComputedTargetsAndResumePointsBecomeEntries) {
  const std::string dir = scratch();
  struct Case {
    const char* rom;
    const char* line;  // in --list
  } cases[] = {
      // LDX #$8363 / STX $00 / LDX #0 / JMP ($0000,X)
      {"/roms/CPUJMP.sfc", "008363 bank_00_8363_M1X0 seed"},
      // LDX #$8403 / STX $02 / JML [$0002], in its own bank
      {"/roms/CPUJMP.sfc", "008403 bank_00_8403_M1X0 seed"},
      // LDX #$8515 / STX $00 / LDX #0 / JSR ($0000,X): a routine
      {"/roms/CPUJMP.sfc", "008515 bank_00_8515_M1X0 routine"},
      // the code after a wait loop of the main program (BIT $4210 / BPL)
      {"/roms/CPUADC.sfc", "008227 bank_00_8227_M1X0 chain"},
      // the code after each start of a general DMA
      {"", "008025 bank_00_8025_M1X0 chain"},
      {"", "00802E bank_00_802E_M1X0 chain"},
  };
  bool missing = false;  // a public test ROM not beside the checkout: its cases are skipped
  for (const Case& c : cases) {
    const std::string rom = *c.rom ? zvtest::testdata_dir() + c.rom : zvtest::fixture_dir() + "/recomp_chain.sfc";
    if (*c.rom && !fs::exists(rom)) {
      missing = true;
      continue;
    }
    ToolRun r = recomp("'" + rom + "' --list", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n" << r.out;
  }
  if (missing) GTEST_SKIP() << "the public test ROMs are not in " << zvtest::testdata_dir();
}

TEST(RecompTool, PortWaitLoopsAreLeftToTheEngineAndTheCodeAfterThemHasABody) {
  const std::string dir = scratch();
  const std::string rom = "'" + zvtest::fixture_dir() + "/pp_loops.sfc'";
  ToolRun r = recomp(rom + " --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {
           "008045 bank_00_8045_M1X0 resume states=2 port-wait\n",  // CMP $2140 / BEQ
           "0080AE bank_00_80AE_M1X0 resume states=5 port-wait\n",  // LDA $2141 / AND / ORA / EOR # / BNE
           "8080CA bank_80_80CA_M1X0 resume states=3 port-wait\n",  // long reads from a far bank
           "0080E8 bank_00_80E8_M1X1 resume states=2 port-wait\n",  // BIT $2140 / BEQ in emulation mode
           "00804A bank_00_804A_M1X0 seed ",                         // the code after the first wait
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // A wait on anything but a port is no port wait (CPUADC: BIT $4210 / BPL).
  const std::string adc = zvtest::testdata_dir() + "/roms/CPUADC.sfc";
  if (fs::exists(adc)) {
    ToolRun a = recomp("'" + adc + "' --list", dir);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("008222 bank_00_8222_M1X0 resume states=2\n"), std::string::npos) << a.out;
  }
  // The loop head hands the guest to the engine and is no jump-in; the code after it is.
  ASSERT_EQ(recomp(rom + " --out '" + dir + "/tree' --units 1", dir).status, 0);
  const std::string module = text(dir + "/tree/module.cpp"), bodies = text(dir + "/tree/bodies_0.cpp");
  const std::string jump_ins = module.substr(module.find("kJumpIns[]"));
  EXPECT_EQ(jump_ins.find("0x008045u"), std::string::npos) << jump_ins;
  EXPECT_NE(jump_ins.find("0x00804Au"), std::string::npos) << jump_ins;
  EXPECT_NE(bodies.find("L_008045_2:\n  if (rc_port_wait_handoff(c, ((u32)c->DB << 16 | 0x2140u))) return "
                        "rc_tail_tier(c, ((u32)c->PB << 16 | 0x8045u), 0x008045u, entry_s, entry_kind);\n"),
            std::string::npos);
  EXPECT_NE(bodies.find("rc_port_wait_handoff(c, 0x802141u)"), std::string::npos) << "the long form's own bank";
}

TEST(RecompTool, OnlyInstructionsThatCanRepeatTheGuestsStateCaptureIt) {
  const std::string dir = scratch();
  ASSERT_EQ(recomp("'" + zvtest::fixture_dir() + "/recomp_idle.sfc' --out '" + dir + "/tree' --units 1", dir).status, 0);
  const std::string bodies = text(dir + "/tree/bodies_0.cpp");
  struct Case {
    const char* what;
    const char* call;     // the instance and its operand
    bool all_captured;    // every such instruction captures the state
    bool none_captured;   // none does
  } cases[] = {
      {"INC $12, a store in a counting loop", "rc_op_E6_2(c, 0x", false, true},
      {"STZ $10", "rc_op_64_2(c, 0x", false, true},
      {"LDA $10 of the flag waits, a write-free loop", "rc_op_A5_2(c, 0x", true, false},
      {"BEQ of the flag waits", "rc_op_F0_2(c, 0x", true, false},
      {"INX of the routine's wait, undone by the DEX of the same turn", "rc_op_E8_2(c, 0x", true, false},
      {"DEY of the delay, a write-free loop that counts", "rc_op_88_2(c, 0x", false, true},
      {"BRA back to the counting loop, whose store comes before it can come again", "rc_op_80_2(c, 0x", false, true},
  };
  for (const Case& c : cases) {
    size_t captured = 0, skipped = 0;
    for (size_t at = bodies.find(c.call); at != std::string::npos; at = bodies.find(c.call, at + 1)) {
      const std::string line = bodies.substr(at, bodies.find('\n', at) - at);
      (line.find("| kRcNoIdle") == std::string::npos ? captured : skipped)++;
    }
    EXPECT_GT(captured + skipped, 0u) << c.what;
    if (c.all_captured) { EXPECT_EQ(skipped, 0u) << c.what; }
    if (c.none_captured) { EXPECT_EQ(captured, 0u) << c.what; }
  }
  // The flag wait has the shape of the engine's direct-page wait: its head asks the
  // engine whether it has a fast path there.
  EXPECT_NE(bodies.find("if (rc_engine_wait_handoff(c, 0x802D)) return rc_tail_tier(c, ((u32)c->PB << 16 | 0x802Du)"),
            std::string::npos);
  // DEX between two stores of the main program's counting loop cannot repeat either
  // (the loop's way out leads to STZ $10, in another body).
  const size_t main_dex = bodies.find("rc_op_CA_2(c, 0x", bodies.find("TierResult I_RESET_M1X1("));
  ASSERT_NE(main_dex, std::string::npos);
  EXPECT_NE(bodies.substr(main_dex, bodies.find('\n', main_dex) - main_dex).find("| kRcNoIdle"), std::string::npos);
}

TEST(RecompTool, OnlyJumpsToThemselvesRunAsOneInstructionLoops) {
  const std::string dir = scratch();
  ASSERT_EQ(recomp("'" + zvtest::fixture_dir() + "/recomp_self_jump.sfc' --out '" + dir + "/tree' --units 1", dir).status, 0);
  const std::string bodies = text(dir + "/tree/bodies_0.cpp");
  struct Case {
    const char* what;
    const char* pc;  // as the generated call gives it
    bool loop;       // run by the runtime as a loop of one instruction
  } cases[] = {
      {"JMP to itself", "0x8052", true},
      {"BRA to itself after a store", "0x805E", true},
      {"BRL to itself", "0x8062", true},
      {"JML to itself", "0x8065", true},
      {"JML to itself after code", "0x8085", true},
      {"BRA back over an INC (a store on every pass)", "0x806F", false},
      {"BRA back over a read of $4212, a write-free loop whose state may repeat", "0x8074", false},
  };
  for (const Case& c : cases) {
    // rc_sj_OO_W(c, pc, ...): the loop's instance by opcode and width.
    bool as_loop = false;
    for (size_t at = bodies.find("rc_sj_"); at != std::string::npos && !as_loop; at = bodies.find("rc_sj_", at + 1))
      as_loop = bodies.compare(at + 10, std::strlen(c.pc) + 5, std::string("(c, ") + c.pc + ",") == 0;
    EXPECT_EQ(as_loop, c.loop) << c.what;
    // An instruction the runtime does not run as a loop keeps its own call.
    if (!c.loop) { EXPECT_NE(bodies.find(std::string("(c, ") + c.pc + ", "), std::string::npos) << c.what; }
  }
}

TEST(RecompTool, WorkRamSnapshotGivesRoutinesThereABodyAndAGuard) {
  // The work-RAM fixture calls $7E:2000, where it copies the eight bytes at $00:8100.
  const std::string dir = scratch();
  const std::string rom = zvtest::fixture_dir() + "/recomp_ram.sfc";
  std::vector<uint8_t> image = zvtest::read_file(rom);
  ASSERT_GE(image.size(), 0x108u);
  std::string wram(0x20000, '\0');
  wram.replace(0x2000, 8, std::string(image.begin() + 0x100, image.begin() + 0x108));
  write(dir + "/wram.bin", wram);
  ToolRun r = recomp("'" + rom + "' --wram '" + dir + "/wram.bin' --out '" + dir + "/tree'", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string module = text(dir + "/tree/module.cpp");
  EXPECT_NE(module.find("{0x7E2000u, {nullptr, nullptr, rc_main::bank_7E_2000_M1X0, nullptr}, 0}"), std::string::npos)
      << module;
  EXPECT_NE(module.find("{0x7E2000u, 8u, 0xE4E76712u}"), std::string::npos) << "FNV-1a of the copied bytes";
  EXPECT_NE(module.find("kGuardCount = 1;"), std::string::npos);
  // Without the snapshot the call leaves work RAM to the engine: only the sentinel.
  ToolRun plain = recomp("'" + rom + "' --out '" + dir + "/plain'", dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string plain_module = text(dir + "/plain/module.cpp");
  EXPECT_EQ(plain_module.find("0x7E2000u"), std::string::npos);
  EXPECT_NE(plain_module.find("{0xFFFFFFFFu, 0, 0}"), std::string::npos);
  write(dir + "/short.bin", std::string(0x1000, '\0'));
  ToolRun bad = recomp("'" + rom + "' --wram '" + dir + "/short.bin' --out '" + dir + "/bad'", dir);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("is not a 128 KiB work-RAM snapshot"), std::string::npos) << bad.err;
}

TEST(RecompTool, CopierHeaderIsNotPartOfTheTranslatedRom) {
  const std::string dir = scratch();
  std::vector<uint8_t> image = zvtest::read_file(zvtest::fixture_dir() + "/recomp_cpu.sfc");
  ASSERT_FALSE(image.empty());
  std::string headered(512, '\0');
  headered.append(image.begin(), image.end());
  write(dir + "/rom.smc", headered);
  ASSERT_EQ(recomp(kRom + " --out '" + dir + "/plain' --id x", dir).status, 0);
  ASSERT_EQ(recomp("'" + dir + "/rom.smc' --out '" + dir + "/headered' --id x", dir).status, 0);
  for (const char* f : {"module.cpp", "bodies.h", "bodies_0.cpp"})
    EXPECT_EQ(text(dir + "/plain/" + f), text(dir + "/headered/" + f)) << f;
}

}  // namespace

// The native-block program's line counts every point it leaves to the interpreter, by
// kind: a fixture for each kind, and the work-RAM routine both as discovery meets it
// (one jump into bytes it cannot read) and translated from its 'ram' lines (every
// instruction of it, since programs hold no work-RAM code). In emulation mode only RTI
// and a branch across a page are left: the emulation-mode branch fixture's BNE loop and
// BRA get their entries, its BEQ at $80FC (to $8100) does not, nor the two RTIs its
// emulation-mode vectors reach.
TEST(RecompTool, NativeBlockProgramCountsWhatItLeavesToTheInterpreterByKind) {
  struct Row {
    const char* fixture;
    const char* manifest;  // under tests/fixtures, or null
    unsigned stp, emulation, wram;
  };
  const Row rows[] = {
      {"zorvek_music", nullptr, 1, 1, 0},
      {"frame_emu", nullptr, 0, 2, 0},
      {"nb_emu_branch", nullptr, 0, 3, 0},
      {"recomp_ram", nullptr, 0, 1, 1},
      {"recomp_ram", "recomp_ram.entries", 0, 1, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.fixture) + (r.manifest ? " with its entries" : ""));
    std::string dir = scratch();
    std::string args = "'" + zvtest::fixture_dir() + "/" + r.fixture + ".sfc' --out '" + dir + "/nb' --native-blocks k";
    if (r.manifest) args += " --manifest '" + zvtest::source_dir() + "/tests/fixtures/" + r.manifest + "'";
    ToolRun run = recomp(args, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    unsigned total = 0, stp = 0, emulation = 0, wram = 0, outside = 0;
    const char* at = std::strstr(run.err.c_str(), "addresses (");
    ASSERT_NE(at, nullptr) << run.err;
    ASSERT_EQ(std::sscanf(at,
                          "addresses (%u left to the interpreter: %u STP, %u emulation-mode RTI or branch across a page, %u in work "
                          "RAM, %u outside the ROM)",
                          &total, &stp, &emulation, &wram, &outside),
              5)
        << run.err;
    EXPECT_EQ(stp, r.stp);
    EXPECT_EQ(emulation, r.emulation);
    EXPECT_EQ(wram, r.wram);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(total, stp + emulation + wram + outside);
    if (std::string(r.fixture) == "nb_emu_branch") {
      const std::string program = text(dir + "/nb/native_blocks.cpp");
      for (const char* entry : {"{0x008009u, 0u, 1, 1, 1,", "{0x00800Bu, 0u, 1, 1, 1,", "{0x0080FCu, 0u, 1, 1, 1,"})
        EXPECT_EQ(program.find(entry) != std::string::npos, std::string(entry).find("80FC") == std::string::npos)
            << entry;
    }
  }
}

namespace {

// What discovery finds over the fixtures it misses nothing of: each computed jump's
// table in ROM read to its end or to the bound the dispatch puts on its index (and no
// further), and an entry reached in widths it was first found without gets a body in
// those widths too.
TEST(RecompTool, TablesAndJumpsInOtherWidthsGiveTheirTargetsBodies) {
  struct Case {
    const char* fixture;
    std::vector<const char*> lines;  // in --list
  } cases[] = {
      // JMP (jump_table,X): the jump and call tables run on into the word and long
      // pointers (code addresses too); the long pointer's bank byte ends it.
      {"recomp_jump_tables",
       {"008046 bank_00_8046_M1X0 routine", "008059 bank_00_8059_M1X0 routine", "00806E bank_00_806E_M1X0 routine",
        "008071 bank_00_8071_M1X0 routine", "table 008038 at 00808B 10 targets 20 bytes\n",
        "table 00803B at 008093 6 targets 12 bytes\n", "table 00803E at 00809B 1 targets 2 bytes\n",
        "table 008041 at 00809D 1 targets 3 bytes\n"}},
      // JMP reset from a routine of the main loop, in native mode with m=1 x=0.
      {"recomp_reset_reentry", {"008000 I_RESET_M1X0 vector", "008000 I_RESET_M1X1 vector"}},
      // Tables whose index the dispatch bounds (CMP #4 / BCS / ASL A / TAX, and CPX #4 /
      // BCS on a byte offset) end at the bound, not in the code addresses after them.
      {"recomp_bounded_table", {"table 008038 at 008078 4 targets 8 bytes\n", "table 008046 at 008080 2 targets 4 bytes\n"}},
  };
  const std::string dir = scratch();
  for (const Case& c : cases) {
    ToolRun r = recomp("'" + zvtest::fixture_dir() + "/" + c.fixture + ".sfc' --list", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << c.fixture << ": " << line << "\n" << r.out;
  }
  // The emulation-mode branch into the boot code (a native vector) gives the boot code's
  // 8-bit body both modes: the native-block program holds the boot code's XCE in
  // emulation mode, and nothing the reset reaches is left out.
  ToolRun nb = recomp("'" + zvtest::fixture_dir() + "/recomp_emu_boot.sfc' --out '" + dir + "/nb' --native-blocks k", dir);
  ASSERT_EQ(nb.status, 0) << nb.err;
  const std::string program = text(dir + "/nb/native_blocks.cpp");
  EXPECT_NE(program.find("{0x008010u, 0u, 1, 1, 1,"), std::string::npos) << "no emulation-mode block for the XCE";
}

// An entry list shared by several images names code some of them do not hold: such an
// address is skipped with a line naming the file and line, and the rest is translated.
TEST(RecompTool, EntriesWithoutCodeAreSkippedWithTheirLine) {
  const std::string dir = scratch();
  write(dir + "/entries.txt",
        "entry 00:803F name Sum_Table mode M0X0\n"
        "entry 00:F000    # filler\n"
        "entry 00:1234    # work RAM's mirror, no ROM\n"
        "jump 00:8000 00:803F 00:F800\n");
  ToolRun r = recomp(kRom + " --manifest '" + dir + "/entries.txt' --list", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sum_Table_M0X0"), std::string::npos) << r.out;
  for (const char* line : {"entries.txt:2: no code at 00:F000 in this image: entry skipped",
                           "entries.txt:3: no code at 00:1234 in this image: entry skipped",
                           "entries.txt:4: no code at 00:F800 in this image: jump target skipped"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_EQ(r.out.find("00F000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("001234"), std::string::npos) << r.out;
}

}  // namespace
