#include "engine/native_blocks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "native_program_fixture.h"
#include "guest/dispatch.h"
#include "guest/io_regs.h"
#include "tests/support/coverage_rows.h"

namespace {

using zvtest::NativeProgramFixture;
using zvtest::StepScript;

class NativeBlocks : public NativeProgramFixture {
 protected:
  void SetUp() override {
    PlaceProgram();
    rom_.place(0x008900, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});  // patchable bytes
    Boot();
    MakeProgram();
  }
  const u8* rom() const { return snes_->cart->rom; }
  u64 size() const { return snes_->cart->romSize; }
  u32 off(u32 pc) const { return rom_.offset_of(pc); }
};

TEST_F(NativeBlocks, RegistrationRefusals) {
  std::string upper = digest_;
  for (char& c : upper) c = (char)std::toupper((unsigned char)c);
  NativeBlockProgram upper_p = program_;
  upper_p.source_rom_sha256_hex = upper.c_str();
  std::vector<NativeBlockInstruction> other_table = table_;
  for (NativeBlockInstruction& in : other_table) in.profile = 2;
  NativeBlockProgram other = program_;
  other.profile = 2;
  other.id = "other";
  other.instructions = other_table.data();
  NativeBlockProgram mixed = other;
  mixed.instructions = table_.data();  // entries of profile 1 in a profile-2 program
  NativeBlockProgram same_profile = program_;
  same_profile.id = "same-profile";
  NativeBlockProgram no_step = program_;
  no_step.step = nullptr;
  std::vector<NativeBlockInstruction> bad_bytes = table_;
  bad_bytes[1].bytes[1] = 0x11;
  NativeBlockProgram wrong_bytes = program_;
  wrong_bytes.instructions = bad_bytes.data();
  std::vector<NativeBlockInstruction> rti_e = table_;
  rti_e[2].control_kind = kNativeControlRti;
  rti_e[2].e = 1;
  NativeBlockProgram rti_emulation = program_;
  rti_emulation.instructions = rti_e.data();

  const NativeBlockProgram* nine[9];
  for (auto& p : nine) p = &program_;

  struct Case {
    const char* what;
    std::vector<const NativeBlockProgram*> list;
    int count;  // -1: the whole list
    bool ok;
  } cases[] = {
      {"one program", {&program_}, -1, true},
      {"two programs with different profiles", {&program_, &other}, -1, true},
      {"no programs", {&program_}, 0, false},
      {"nine programs", std::vector<const NativeBlockProgram*>(nine, nine + 9), -1, false},
      {"uppercase digest", {&upper_p}, -1, false},
      {"the same program twice", {&program_, &program_}, -1, false},
      {"two programs with one profile", {&program_, &same_profile}, -1, false},
      {"no step function", {&no_step}, -1, false},
      {"entry profile differs from the program's", {&mixed}, -1, false},
      {"instruction bytes differ from the ROM", {&wrong_bytes}, -1, false},
      {"RTI in emulation mode", {&rti_emulation}, -1, false},
  };
  for (const Case& c : cases) {
    u32 n = c.count < 0 ? (u32)c.list.size() : (u32)c.count;
    EXPECT_EQ(interp_bridge_register_native_programs(c.list.data(), n, rom(), size()), c.ok) << c.what;
    EXPECT_EQ(native_catalog_count(), c.ok ? n : 0u) << c.what;
    EXPECT_FALSE(native_runtime_bound()) << c.what << ": registration alone does not bind";
  }
}

TEST_F(NativeBlocks, PatchRules) {
  u32 o = off(0x008900);
  static const u8 kOrig[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  static const u8 kRepl[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  static const u8 kWrong[2] = {0x00, 0x00};
  struct Case {
    const char* what;
    std::vector<NativeBlockPatch> patches;
    u32 profile;
    bool ok;
  } cases[] = {
      {"adjacent patches", {{o, 2, kOrig, kRepl}, {o + 2, 2, kOrig + 2, kRepl + 2}}, 1, true},
      {"patches touching in one byte", {{o, 3, kOrig, kRepl}, {o + 2, 2, kOrig + 2, kRepl + 2}}, 1, false},
      {"patches with profile 0", {{o, 2, kOrig, kRepl}}, 0, false},
      {"no patches with profile 0", {}, 0, true},
      {"original bytes differ from the ROM", {{o, 2, kWrong, kRepl}}, 1, false},
      {"zero length", {{o, 0, kOrig, kRepl}}, 1, false},
      {"past the ROM end", {{(u32)size() - 1, 2, kOrig, kRepl}}, 1, false},
  };
  for (const Case& c : cases) {
    MakeProgram(c.profile);
    program_.patches = c.patches.empty() ? nullptr : c.patches.data();
    program_.patch_count = c.patches.size();
    const NativeBlockProgram* list[1] = {&program_};
    EXPECT_EQ(interp_bridge_register_native_programs(list, 1, rom(), size()), c.ok) << c.what;
  }
}

// An entry inside a patch is checked against the replacement bytes at registration and
// against the runtime image at bind.
TEST_F(NativeBlocks, PatchedEntryAgainstReplacementAndImage) {
  std::vector<u8> unpatched(rom(), rom() + size());
  u32 o = off(0x008900);
  static const u8 kRepl[2] = {0xA9, 0x07};  // LDA #$07 over $11 $22
  NativeBlockPatch patch{o, 2, unpatched.data() + o, kRepl};
  table_.push_back(Entry(0x008800, kNativeControlFallThrough, zvtest::BlockLdaImm));
  NativeBlockInstruction& in = table_.back();
  in.pc24 = 0x008900;
  in.rom_offset = o;
  in.bytes[0] = 0xA9;
  in.bytes[1] = 0x07;
  program_.instructions = table_.data();
  program_.instruction_count = table_.size();
  program_.patches = &patch;
  program_.patch_count = 1;
  const NativeBlockProgram* list[1] = {&program_};

  // The entry with the unpatched bytes is refused.
  in.bytes[1] = 0x22;
  in.bytes[0] = 0x11;
  EXPECT_FALSE(interp_bridge_register_native_programs(list, 1, unpatched.data(), unpatched.size()));
  in.bytes[0] = 0xA9;
  in.bytes[1] = 0x07;
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, unpatched.data(), unpatched.size()));
  // The runtime image still lacks the patch: bind fails.
  EXPECT_FALSE(interp_bridge_bind_native_program(&program_, rom(), size(), RtlStateGeneration()));
  EXPECT_FALSE(native_runtime_bound());
  std::memcpy(snes_->cart->rom + o, kRepl, 2);
  EXPECT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), RtlStateGeneration()));
  EXPECT_TRUE(native_runtime_bound());
}

TEST_F(NativeBlocks, BindRefusalsAndStaleBindings) {
  const NativeBlockProgram* list[1] = {&program_};
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, rom(), size()));
  u64 gen = RtlStateGeneration();
  NativeBlockProgram unregistered = program_;
  std::vector<u8> copy(rom(), rom() + size());
  struct Case {
    const char* what;
    const NativeBlockProgram* program;
    const u8* image;
    u64 size;
    u64 generation;
  } cases[] = {
      {"unregistered program", &unregistered, rom(), size(), gen},
      {"image other than the cartridge's", &program_, copy.data(), size(), gen},
      {"wrong size", &program_, rom(), size() / 2, gen},
      {"other generation", &program_, rom(), size(), gen + 1},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(interp_bridge_bind_native_program(c.program, c.image, c.size, c.generation)) << c.what;
    EXPECT_FALSE(native_runtime_bound()) << c.what;
  }
  ASSERT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), gen));
  EXPECT_TRUE(native_runtime_bound());
  // The fixture's record and table are writable: the record is compared at every test.
  EXPECT_EQ(g_native_binding.record_fixed, 0);
  EXPECT_EQ(g_native_binding.table_fixed, 0);
  EXPECT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), gen));  // same binding again

  // A savestate load moves the generation: unbound until the next bind.
  g_rtl_state_generation++;
  EXPECT_FALSE(native_runtime_bound());
  EXPECT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), RtlStateGeneration()));
  EXPECT_TRUE(native_runtime_bound());

  // The record changing while registered unbinds it.
  program_.profile = 9;
  EXPECT_FALSE(native_runtime_bound());
  program_.profile = 1;
  EXPECT_TRUE(native_runtime_bound());

  // Re-registration moves the serial.
  u64 serial = native_binding_serial();
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, rom(), size()));
  EXPECT_EQ(native_binding_serial(), serial + 1);
  EXPECT_FALSE(native_runtime_bound());
}

// The run loop hands covered instructions to the program; declined ones go to the
// interpreter with the register record untouched by the attempt.
TEST_F(NativeBlocks, RunLoopStepsCoveredInstructions) {
  ASSERT_TRUE(RegisterAndBind());
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  u64 native_before = g_native_only_bridge_stats.generated_native_opcodes;
  u64 steps_before = g_interp_bridge_steps;
  u32 ret = 0;
  EXPECT_EQ(interp_bridge_run_ex2(&g_cpu, 0x008800, 0x01F0, nullptr, &ret, 0, 0, 0, 0, nullptr, 0, 0), 1u);
  EXPECT_EQ(g_ram[0x10], 0x42);
  EXPECT_EQ(g_cpu.S, 0x01F2);
  EXPECT_EQ(ret, 0x009000u);
  EXPECT_EQ(g_native_only_bridge_stats.generated_native_opcodes - native_before, 3u);
  EXPECT_EQ(g_interp_bridge_steps, steps_before);  // nothing interpreted
  EXPECT_EQ(native_runtime_capability(), nullptr);

  // Declined: the interpreter performs the same instructions.
  g_ram[0x10] = 0;
  zvtest::g_step_script = StepScript::kDecline;
  g_cpu.S = 0x01F0;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008800), 1u);
  EXPECT_EQ(g_ram[0x10], 0x42);
  EXPECT_EQ(g_interp_bridge_steps - steps_before, 3u);
  EXPECT_EQ(g_native_only_bridge_stats.generated_native_opcodes - native_before, 3u);

  // Whatever a declining step did to the register record is undone.
  zvtest::g_step_script = StepScript::kDeclineScribbled;
  g_cpu.S = 0x01F0;
  g_cpu.X = 0x21;
  u64 clock = g_cpu.master_clock;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008800), 1u);
  EXPECT_EQ(g_cpu.X, 0x21);
  EXPECT_EQ(g_cpu.S, 0x01F2);
  EXPECT_LT(g_cpu.master_clock - clock, 1000u);
}

TierResult PoppingBody(CpuState* cpu) {
  cpu->S = (u16)(cpu->S + cpu->entry_kind);
  cpu->Y = 0x5E;
  return 0;
}
const DispatchEntry kBodies[] = {{0x009000, {PoppingBody, PoppingBody, PoppingBody, PoppingBody}, 0}};

// A native JSR whose target has a translated body bounces like an interpreted one and
// resumes after the call; nothing is interpreted.
TEST_F(NativeBlocks, NativeCallBouncesIntoBody) {
  ASSERT_TRUE(RegisterAndBind());
  cpu_select_program(kBodies, 1, nullptr, 0);
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  u64 steps = g_interp_bridge_steps, bounces = g_interp_bridge_bounces;
  u64 native = g_native_only_bridge_stats.generated_native_opcodes;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008806), 1u);
  EXPECT_EQ(g_cpu.Y, 0x5E);
  EXPECT_EQ(g_cpu.S, 0x01F2);
  EXPECT_EQ(g_interp_bridge_bounces - bounces, 1u);
  EXPECT_EQ(g_native_only_bridge_stats.generated_native_opcodes - native, 2u);
  EXPECT_EQ(g_interp_bridge_steps, steps);
}

// Under the native-only policy a fully covered routine runs without a refusal.
TEST_F(NativeBlocks, NativeOnlyRunsCoveredCode) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_NATIVE_ONLY", "1", 1);
        if (!RegisterAndBind()) std::_Exit(2);
        g_cpu.S = 0x01F0;
        PushJsrFrame(0x01F0, 0x009000);
        u32 r = interp_bridge_run(&g_cpu, 0x008800);
        std::fflush(stderr);
        std::_Exit(r == 1 && g_ram[0x10] == 0x42 ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "armed schema=1");
}

TEST_F(NativeBlocks, CapabilityAndBindingChecks) {
  // A valid-looking entry just past the table's end (the program counts one less).
  table_.push_back(table_[0]);
  program_.instructions = table_.data();
  program_.instruction_count = table_.size() - 1;
  ASSERT_TRUE(RegisterAndBind());
  NativeHostCapability cap{};
  cap.cpu = &g_cpu;
  cap.generation = RtlStateGeneration();
  cap.binding_serial = native_binding_serial();
  const NativeBlockInstruction* e = &table_[0];
  EXPECT_TRUE(native_host_admit(&cap, &program_, &g_cpu, e));
  EXPECT_TRUE(native_host_mapping(&cap, &g_cpu, e));
  const NativeBlockInstruction foreign = table_[0];
  struct Row {
    const char* what;
    const NativeBlockInstruction* entry;
    bool admitted;
  } rows[] = {
      {"the table's first element", &table_[0], true},
      {"the table's last element", &table_[program_.instruction_count - 1], true},
      {"just past the table's end", &table_[program_.instruction_count], false},
      {"not an element of the table", &foreign, false},
      {"misaligned", (const NativeBlockInstruction*)((const char*)table_.data() + 4), false},
  };
  for (const Row& row : rows) EXPECT_EQ(native_host_admit(&cap, &program_, &g_cpu, row.entry), row.admitted) << row.what;
  g_cpu.m = 0;
  EXPECT_FALSE(native_host_admit(&cap, &program_, &g_cpu, e));  // widths differ
  g_cpu.m = 1;
  NativeHostCapability stale = cap;
  stale.generation++;
  EXPECT_FALSE(native_host_admit(&stale, &program_, &g_cpu, e));
}

// The mapping test compares exactly the instruction's bytes with the image: every
// byte of it counts, the bytes after it do not, and an instruction in the image's
// last bytes is compared without reading past the image.
TEST_F(NativeBlocks, MappingComparesExactlyTheInstructionsBytes) {
  auto at_end = [&](u32 pc, u8 length) {
    NativeBlockInstruction in = table_[0];
    in.pc24 = pc;
    in.rom_offset = off(pc);
    in.length = length;
    for (u32 i = 0; i < 4; i++) in.bytes[i] = i < length ? rom()[in.rom_offset + i] : 0;
    return in;
  };
  ASSERT_EQ(off(0x07FFFF) + 1, size());
  table_.push_back(at_end(0x07FFFD, 3));
  table_.push_back(at_end(0x07FFFF, 1));
  program_.instructions = table_.data();
  program_.instruction_count = table_.size();
  ASSERT_TRUE(RegisterAndBind());
  struct Row {
    const char* what;
    size_t entry;
    u32 changed;  // image offset flipped for the case
    bool mapped;
  } rows[] = {
      {"LDA #: its opcode", 0, off(0x008800), false},
      {"LDA #: its operand", 0, off(0x008801), false},
      {"LDA #: the next instruction", 0, off(0x008802), true},
      {"JSR: its last byte", 3, off(0x008808), false},
      {"JSR: the byte after it", 3, off(0x008809), true},
      {"three bytes at the end: the last byte", 5, off(0x07FFFF), false},
      {"three bytes at the end: the byte before them", 5, off(0x07FFFC), true},
      {"one byte at the end: that byte", 6, off(0x07FFFF), false},
      {"one byte at the end: the byte before it", 6, off(0x07FFFE), true},
  };
  u8* image = snes_->cart->rom;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NativeHostCapability cap{};
    cap.cpu = &g_cpu;
    cap.generation = RtlStateGeneration();
    cap.binding_serial = native_binding_serial();
    const NativeBlockInstruction* e = &table_[row.entry];
    image[row.changed] ^= 0xFF;
    EXPECT_TRUE(native_host_admit(&cap, &program_, &g_cpu, e));
    EXPECT_EQ(native_host_mapping(&cap, &g_cpu, e), row.mapped);
    image[row.changed] ^= 0xFF;
    EXPECT_TRUE(native_host_mapping(&cap, &g_cpu, e));
  }
}

// The mapping test follows the board's address map: a mirror of the instruction's
// bank maps to the same bytes, an address that maps elsewhere, reaches past the bank's
// ROM half or lies in work RAM does not, whatever bytes stand at the entry's offset.
// Each entry is asked twice (the second time a remembered answer may stand), and the
// bus's own mapping test gives the same answers.
TEST_F(NativeBlocks, MappingFollowsTheBoardsAddressMap) {
  auto entry = [&](u32 pc, u32 rom_offset, u8 length) {
    NativeBlockInstruction in = table_[0];
    in.pc24 = pc;
    in.rom_offset = rom_offset;
    in.length = length;
    for (u32 i = 0; i < 4; i++) in.bytes[i] = i < length ? rom()[rom_offset + i] : 0;
    return in;
  };
  struct Row {
    const char* what;
    u32 pc;
    u32 rom_offset;
    u8 length;
    bool mapped;
  } rows[] = {
      {"the bank's upper mirror", 0x808800, off(0x008800), 2, true},
      {"bank $40's mirror", 0x408800, off(0x008800), 2, true},
      {"bank $C0's mirror", 0xC08800, off(0x008800), 2, true},
      {"an address that maps elsewhere", 0x008800, off(0x018800), 2, false},
      {"the last byte of a bank's ROM half", 0x00FFFF, off(0x00FFFF), 1, true},
      {"past the bank's ROM half", 0x00FFFF, off(0x00FFFF), 2, false},
      {"four bytes ending at the bank's end", 0x00FFFC, off(0x00FFFC), 4, true},
      {"from the bank's second-last byte past its end", 0x00FFFE, off(0x00FFFE), 3, false},
      {"four bytes that map elsewhere", 0x00FFFC, off(0x01FFFC), 4, false},
      {"the first byte of a bank's ROM half", 0x018000, off(0x018000), 3, true},
      {"below the ROM half", 0x007FFF, 0, 1, false},
      {"work RAM", 0x7E8800, off(0x008800), 2, false},
  };
  const size_t first = table_.size();
  for (const Row& row : rows) table_.push_back(entry(row.pc, row.rom_offset, row.length));
  program_.instructions = table_.data();
  program_.instruction_count = table_.size();
  ASSERT_TRUE(RegisterAndBind());
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const NativeBlockInstruction* e = &table_[first + i];
    EXPECT_EQ(cpu_aot_rom_mapping_matches(row.pc, row.rom_offset, row.length), row.mapped);
    for (int pass = 0; pass < 2; pass++) {
      NativeHostCapability cap{};
      cap.cpu = &g_cpu;
      cap.generation = RtlStateGeneration();
      cap.binding_serial = native_binding_serial();
      ASSERT_TRUE(native_host_admit(&cap, &program_, &g_cpu, e));
      EXPECT_EQ(native_host_mapping(&cap, &g_cpu, e), row.mapped) << "pass " << pass;
    }
  }
}

// The fetch time of an instruction's bytes, taken in one look where the speed cannot
// change across them, equals the sum over its bytes on either side of every speed
// boundary, with fast ROM off and on.
TEST(NativeFetchTime, EqualsTheSumOverTheFetchedBytes) {
  const u32 banks[] = {0x00, 0x3F, 0x40, 0x7E, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
  const u32 addrs[] = {0x0000, 0x1FFE, 0x1FFF, 0x3FFE, 0x41FE, 0x5FFF, 0x7FFD, 0x7FFF, 0x8000, 0xFFFD, 0xFFFE, 0xFFFF};
  const u8 saved = g_memsel;
  for (u8 memsel : {0, 1}) {
    g_memsel = memsel;
    for (u32 bank : banks)
      for (u32 addr : addrs)
        for (u32 fetched = 1; fetched <= 4; fetched++) {
          const u32 pc = bank << 16 | addr;
          u64 sum = 0;
          for (u32 i = 0; i < fetched; i++) sum += cpu_region_speed(bank << 16 | ((addr + i) & 0xFFFF));
          EXPECT_EQ(native_fetch_master(pc, fetched), sum) << std::hex << pc << " fetched " << fetched << " memsel "
                                                           << (int)memsel;
        }
  }
  g_memsel = saved;
}

// The run loop takes native steps on its short path where nothing but the run itself
// looks at them; a per-step hook (here one that changes nothing) sends every step down
// the full loop. Over a loop that mixes native and interpreted steps, calls out of and
// into native code and ends at a return past the entry level (plain run) or at RTI
// (interrupt run), both must leave the same registers, clocks, memory, records and
// counts, also where a step leaves the short path (a hook at a native entry, one that
// ends the binding mid-run) or where every native step declines.
void NopBlockHook(u32, u16, u16, u16) {}
void NopPreOpcodeHook(CpuState*, u32) {}
void UnbindHook(CpuState*, u32) { interp_bridge_clear_native_program(); }
void StaleHook(CpuState*, u32) { g_rtl_state_generation++; }

class NativeBlocksInTheRunLoop : public NativeBlocks {
 protected:
  void SetUp() override {
    PlaceProgram();
    rom_.place(0x008820, {0xA2, 0x03,              // LDX #3
                          0x20, 0x06, 0x88,        // JSR $8806 (native JSR $9000; native RTS)
                          0x20, 0x00, 0x88,        // JSR $8800 (native LDA #$42; STA $10; RTS)
                          0xE6, 0x11,              // INC $11
                          0xCA,                    // DEX
                          0xD0, 0xF5,              // BNE $8822
                          0x60});                  // RTS
    rom_.place(0x008840, {0x20, 0x20, 0x88, 0x40});  // JSR $8820; RTI
    rom_.place(0x009000, {0xE6, 0x12, 0x60});        // INC $12; RTS
    Boot();
    MakeProgram();
  }

  struct Outcome {
    u32 result = 0, ret = 0;
    std::vector<u16> regs;
    std::vector<u64> counts;
    std::vector<u8> wram;
    std::string recent;
  };

  Outcome Run(bool interrupt, bool full, StepScript script, PreOpcodeHookFn hook, u32 hook_pc, u32 entry, bool body) {
    Boot();
    MakeProgram();
    EXPECT_TRUE(RegisterAndBind());
    if (body) cpu_select_program(kBodies, 1, nullptr, 0);
    zvtest::g_step_script = script;
    if (hook) {
      EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(hook_pc, hook));
    }
    PrepareComparedRun(interrupt);
    const u64 steps = g_interp_bridge_steps, edges = interp_bridge_edge_total(), bounces = g_interp_bridge_bounces,
              native = g_native_only_bridge_stats.generated_native_opcodes,
              uncovered = g_native_only_bridge_stats.bridge_uncovered_attempts, calls = zvtest::g_step_calls;
    g_interp_block_enter_hook = full ? NopBlockHook : nullptr;
    Outcome o;
    o.result = interrupt ? interp_bridge_run_interrupt(&g_cpu, 0x008840)
                         : interp_bridge_run_ex2(&g_cpu, entry, 0x01F0, nullptr, &o.ret, 0, 0, 0, 0, nullptr, 0, 0);
    g_interp_block_enter_hook = nullptr;
    if (hook) interp_bridge_set_pre_opcode_hook(hook_pc, nullptr);
    if (body) cpu_select_interpreted_program();
    o.regs = {g_cpu.A, g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.P, g_cpu.PB, g_cpu.DB, g_cpu.D};
    o.counts = std::vector<u64>{g_cpu.master_clock,
                g_cpu.cpu_cycles,
                snes_->masterClock,
                g_interp_bridge_steps - steps,
                interp_bridge_edge_total() - edges,
                g_interp_bridge_bounces - bounces,
                g_native_only_bridge_stats.generated_native_opcodes - native,
                g_native_only_bridge_stats.bridge_uncovered_attempts - uncovered,
                (u64)(zvtest::g_step_calls - calls)};
    o.wram.assign(g_ram, g_ram + 0x200);
    o.recent = RecentLines(16, true);  // the newest lines, all of this run's
    return o;
  }
};

TEST_F(NativeBlocksInTheRunLoop, ShortPathStepsMatchTheFullLoop) {
  const struct Case {
    const char* what;
    StepScript script;
    PreOpcodeHookFn hook;
    u32 hook_pc;
    u64 native_steps;  // in the plain run (0: not counted)
    u32 entry = 0x008820;  // of the plain run
    bool body = false;     // a translated body at $9000
  } cases[] = {
      {"native steps", StepScript::kFollowContract, nullptr, 0, 15},
      {"a native return past the entry level", StepScript::kFollowContract, nullptr, 0, 3, 0x008800},
      {"every native step declines", StepScript::kDecline, nullptr, 0, 0},
      {"a hook at a native entry", StepScript::kFollowContract, NopPreOpcodeHook, 0x008802, 15},
      {"the binding ends at the first STA", StepScript::kFollowContract, UnbindHook, 0x008802, 0},
      {"the binding goes stale at the first STA", StepScript::kFollowContract, StaleHook, 0x008802, 0},
      {"a native call bounces into a translated body", StepScript::kFollowContract, nullptr, 0, 15, 0x008820, true},
  };
  for (const Case& c : cases)
    for (bool interrupt : {false, true}) {
      const std::string what = std::string(c.what) + (interrupt ? ", interrupt run" : ", plain run");
      Outcome lean = Run(interrupt, false, c.script, c.hook, c.hook_pc, c.entry, c.body);
      Outcome full = Run(interrupt, true, c.script, c.hook, c.hook_pc, c.entry, c.body);
      const bool loop = interrupt || c.entry == 0x008820;
      EXPECT_EQ(lean.result, 1u) << what;
      EXPECT_EQ(std::vector<u8>({lean.wram[0x10], lean.wram[0x11], lean.wram[0x12]}),
                std::vector<u8>({0x42, (u8)(loop ? 3 : 0), (u8)(loop && !c.body ? 3 : 0)}))
          << what;
      if (!interrupt) {
        EXPECT_EQ(lean.ret, 0x009000u) << what;
        if (c.native_steps) {
          EXPECT_EQ(lean.counts[6], c.native_steps) << what;
        }
      }
      EXPECT_EQ(lean.ret, full.ret) << what;
      EXPECT_EQ(lean.result, full.result) << what;
      EXPECT_EQ(lean.regs, full.regs) << what;
      EXPECT_EQ(lean.counts, full.counts) << what;
      EXPECT_EQ(lean.wram, full.wram) << what;
      EXPECT_EQ(lean.recent, full.recent) << what;
    }
}

// A block whose bus access runs guest code: the JSR's block runs LDA #$42; STA $10;
// RTS at $00:8800 (native steps again) in a run of its own before it pushes, and then
// puts the registers back, keeping the time that run took.
u32 s_nested_result;
void BlockJsrAfterANestedRun(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction* e) {
  const CpuState outer = *cpu;
  cpu->S = 0x01E0;
  g_ram[0x01E1] = 0xFF;  // a JSR frame returning to $00:9000
  g_ram[0x01E2] = 0x8F;
  u32 ret = 0;
  s_nested_result = interp_bridge_run_ex2(cpu, 0x008800, 0x01E0, nullptr, &ret, 0, 0, 0, 0, nullptr, 0, 0);
  const u64 clock = cpu->master_clock, cycles = cpu->cpu_cycles;
  *cpu = outer;
  cpu->master_clock = clock;
  cpu->cpu_cycles = cycles;
  zvtest::BlockJsr(bus, cpu, e);
}

// Native steps taken inside a native step's block (a run nested in its access) keep
// to their own capability: the outer block goes on with its own, commits and ends.
TEST_F(NativeBlocksInTheRunLoop, StepsInsideABlocksAccessKeepTheOuterCapability) {
  table_[3].block = BlockJsrAfterANestedRun;  // the JSR $9000 at $00:8806
  ASSERT_TRUE(RegisterAndBind());
  PrepareComparedRun(false);
  const u64 native = g_native_only_bridge_stats.generated_native_opcodes, steps = g_interp_bridge_steps;
  s_nested_result = 0;
  u32 ret = 0;
  EXPECT_EQ(interp_bridge_run_ex2(&g_cpu, 0x008806, 0x01F0, nullptr, &ret, 0, 0, 0, 0, nullptr, 0, 0), 1u);
  EXPECT_EQ(s_nested_result, 1u);
  EXPECT_EQ(ret, 0x009000u);
  EXPECT_EQ(g_ram[0x10], 0x42);  // the nested run's STA
  EXPECT_EQ(g_ram[0x12], 1);     // INC $12 at $9000, interpreted
  EXPECT_EQ(g_cpu.S, 0x01F2);
  // JSR, the nested LDA, STA and RTS, then the RTS at $8809; the INC and RTS at $9000
  // are interpreted.
  EXPECT_EQ(g_native_only_bridge_stats.generated_native_opcodes - native, 5u);
  EXPECT_EQ(g_interp_bridge_steps - steps, 2u);
  EXPECT_EQ(native_runtime_capability(), nullptr);
}

class NativeBlocksDeath : public NativeBlocks {};

TEST_F(NativeBlocksDeath, BrokenContractsExit87) {
  struct Case {
    const char* what;
    StepScript script;
    const char* reason;
  } cases[] = {
      {"begin at the wrong clock", StepScript::kBeginWrongClock, "invalid-native-begin"},
      {"commit twice", StepScript::kCommitTwice, "invalid-native-commit"},
      {"end before commit", StepScript::kEndBeforeCommit, "invalid-native-end"},
      {"declined after begin", StepScript::kDeclineBegun, "incomplete-native-result"},
      {"status not ok", StepScript::kBadStatus, "unsupported-native-result"},
      {"a refusal with the step done", StepScript::kBadRefusal, "unsupported-native-result"},
      {"another profile", StepScript::kBadProfile, "unsupported-native-result"},
      {"a next PC past 24 bits", StepScript::kNextPcPast24Bits, "unsupported-native-result"},
      {"a mode other than the record's", StepScript::kModeChanged, "unsupported-native-result"},
      {"two steps done", StepScript::kTwoSteps, "unsupported-native-result"},
      {"the capability left active", StepScript::kNotEnded, "unsupported-native-result"},
      {"done with nothing begun", StepScript::kDoneWithoutBegin, "unsupported-native-result"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RegisterAndBind());
    zvtest::g_step_script = c.script;
    g_cpu.S = 0x01F0;
    EXPECT_EXIT(interp_bridge_run(&g_cpu, 0x008800), ::testing::ExitedWithCode(87),
                std::string("\\[native-blocks69\\] fatal reason=") + c.reason)
        << c.what;
  }
}

TEST_F(NativeBlocksDeath, StaleCapabilityExit87) {
  ASSERT_TRUE(RegisterAndBind());
  NativeHostCapability cap{};
  cap.cpu = &g_cpu;
  cap.generation = RtlStateGeneration();
  cap.binding_serial = native_binding_serial();
  native_host_begin(&cap, &g_cpu, &table_[0], g_cpu.master_clock);
  EXPECT_EQ(native_host_read8(&cap, &g_cpu, 0x000010), 0);
  // Clearing while a block executes is refused outright.
  EXPECT_EXIT(interp_bridge_clear_native_program(), ::testing::ExitedWithCode(87),
              "fatal reason=registration-during-execution");
  // A savestate load between two frames: the old capability is fatal on use.
  g_rtl_state_generation++;
  EXPECT_EXIT(native_host_read8(&cap, &g_cpu, 0x000010), ::testing::ExitedWithCode(87),
              "fatal reason=expired-native-capability");
  g_rtl_state_generation--;
  EXPECT_EXIT(native_host_read16(&cap, &g_cpu, 0x2100, 0x2101, nullptr), ::testing::ExitedWithCode(87),
              "fatal reason=null-native-word-result");
  cap.active = 0;  // the stack stays headed by cap; nothing else may run now
  EXPECT_EXIT(native_host_write8(&cap, &g_cpu, 0x000010, 1), ::testing::ExitedWithCode(87),
              "fatal reason=expired-native-capability");
  cap.active = 1;
  cap.committed = 1;
  native_host_end(&cap, &g_cpu, &table_[0]);
  EXPECT_EQ(native_runtime_capability(), nullptr);
}

// Coverage accounting: a row already at the largest count ends the process with 90.
NativeCoverageRecord s_record;
std::vector<NativeCoverageRow> s_rows;
bool s_finished_failed;
bool CoverageActive() { return true; }
NativeCoverageRecord* CoverageAttach(const NativeBlockProgram* p) {
  return zvtest::attach_coverage_rows(s_record, s_rows, p);
}
void CoverageFinish(int failed, const char* reason) {
  s_finished_failed = failed != 0;
  std::fprintf(stderr, "finish failed=%d reason=%s\n", failed, reason);
}
unsigned long CoveragePid() { return 4242; }

TEST_F(NativeBlocksDeath, CoverageCountsHitsAndOverflowExits90) {
  s_record = NativeCoverageRecord{};
  NativeCoverageServices services{CoverageActive, CoverageAttach, CoverageFinish, nullptr, CoveragePid};
  native_coverage_set_services(&services);
  ASSERT_TRUE(RegisterAndBind());
  EXPECT_EQ(native_coverage_active_record(), &s_record);
  EXPECT_EQ(s_record.bind_count, 1u);
  u64 first_generation = RtlStateGeneration();
  g_rtl_state_generation++;
  ASSERT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), RtlStateGeneration()));
  EXPECT_EQ(s_record.bind_count, 2u);
  EXPECT_EQ(s_record.first_bind_generation, first_generation);
  EXPECT_EQ(s_record.last_bind_generation, first_generation + 1);
  // A refused bind drops the active record.
  EXPECT_FALSE(interp_bridge_bind_native_program(&program_, rom(), size(), first_generation));
  EXPECT_EQ(native_coverage_active_record(), nullptr);
  ASSERT_TRUE(interp_bridge_bind_native_program(&program_, rom(), size(), RtlStateGeneration()));
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  u64 process = g_native_coverage_process_hits;
  ASSERT_EQ(interp_bridge_run(&g_cpu, 0x008800), 1u);
  EXPECT_EQ(s_record.total_hits, 3u);
  EXPECT_EQ(s_rows[1].hits, 1u);
  EXPECT_EQ(g_native_coverage_process_hits - process, 3u);

  s_rows[1].hits = ~0ull;
  g_cpu.S = 0x01F0;
  EXPECT_EXIT(interp_bridge_run(&g_cpu, 0x008800), ::testing::ExitedWithCode(90),
              "\\[native-block-coverage\\] error schema=1 reason=hit-overflow pid=4242\nfinish failed=1 "
              "reason=hit-overflow");
  s_rows[1].hits = 0;
  s_rows[2].pc24 = 0x123456;
  EXPECT_EXIT(interp_bridge_run(&g_cpu, 0x008800), ::testing::ExitedWithCode(90), "reason=completed-key");
}

// With the coverage switch set and no file that can be armed, the first run exits 90.
TEST_F(NativeBlocksDeath, CoverageArmingFailureExits90) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE", "/nonexistent/coverage.json", 1);
        interp_bridge_run(&g_cpu, 0x008800);
      },
      ::testing::ExitedWithCode(90), "native-block-coverage");
}

}  // namespace
