/*
 * Drives the dispatcher with a small hand-written table of fake bodies and checks which body it
 * picks for an address and m/x mode, and what it leaves in the CPU state. The fixture installs the
 * table, the RAM guards, the engine hook and the unwind probe; fake bodies write to s_log and the
 * fake engine to s_engine, and the tests read both back. Entries in WRAM are usable only while the
 * bytes in s_wram still hash to their guard, so the bytes must be in place before the guards are
 * computed. A derived fixture adds a console with a generated ROM, because mirror rules depend on
 * the board. The last tests use no fixture: they work on the process-wide module registry and on
 * the built-in tables.
 */
#include "guest/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "base/fnv.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"

namespace {

// Fake translated bodies that keep the body contract: push, take a pending tail-call
// context, do their work, pop, return a TierResult.
struct BodyLog {
  int calls = 0;
  const char* last = nullptr;
  u8 pb = 0;
  u8 kind = 0;
} s_log;

// kReturnBytes is what the body adds to S in place of a real guest return: 2 for a JSR frame, 3
// for a JSL frame. The paired dispatch test compares that amount with the kind it passed in.
template <int kReturnBytes>
TierResult BodyReturning(CpuState* cpu) {
  RecompStackPush("fake_body");
  u16 entry_s = cpu->S;
  u8 kind = cpu->entry_kind;
  // A pending tail-call context overwrites entry_s and kind, so the stack record gets the entry of
  // the routine that was first called. Without one, the record keeps what the push set up.
  if (cpu_take_tailcall_return_context(&entry_s, &kind)) RecompStackInheritEntry(entry_s, kind);
  s_log.calls++;
  s_log.last = "returning";
  s_log.pb = cpu->PB;
  s_log.kind = cpu->entry_kind;
  cpu->S = (u16)(cpu->S + kReturnBytes);  // the guest return pulls its frame
  RecompStackPop();
  return 0;
}

// Leaves S alone and logs the bank, for tests that only ask which body ran and under which PB.
TierResult BodyM0(CpuState* cpu) {
  RecompStackPush("fake_m0");
  s_log.calls++;
  s_log.last = "m0";
  s_log.pb = cpu->PB;
  RecompStackPop();
  return 0;
}

// Returns 2 so that a test can see the count come back through the dispatcher unreduced.
TierResult BodyNonLocal(CpuState*) {
  RecompStackPush("fake_nonlocal");
  s_log.calls++;
  RecompStackPop();
  return 2;  // abandon two frames
}

// Modes: index (m << 1) | x.
const DispatchEntry kTable[] = {
    {0x008000, {BodyReturning<2>, BodyReturning<2>, BodyReturning<2>, BodyReturning<2>}, 0},
    {0x009000, {nullptr, nullptr, BodyM0, nullptr}, 2},  // only m=1, x=0
    {0x00A000, {nullptr, nullptr, BodyReturning<3>, BodyReturning<3>}, 0},
    {0x00B000, {BodyNonLocal, BodyNonLocal, BodyNonLocal, BodyNonLocal}, 0},
    {0x400000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
    {0x7E2000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
    {0x7E3000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
    {0x7F0100, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
};

// Both WRAM banks back to back: $7E:xxxx is at index xxxx and $7F:xxxx at 0x10000 + xxxx. The
// guards hash it, the CPU state points at it, and the console of the cartridge tests is created on
// it too.
u8 s_wram[0x20000];

// Builds a guard from the bytes in WRAM at this moment, using the FNV-1a step (xor the byte, then
// multiply). The u16 cast keeps the offset inside its bank. For $7F:0100 with length 1 it hashes
// only s_wram[0x10100], which SetUp has set to 0x60. Changing a covered byte afterwards makes the
// guard fail.
RamRoutineGuard GuardFor(u32 address, u32 length) {
  u32 base = (address >> 16) == 0x7F ? 0x10000 : 0;
  u32 h = kFnv32Basis;
  for (u32 i = 0; i < length; i++) h = (h ^ s_wram[base + (u16)(address + i)]) * kFnv32Prime;
  return RamRoutineGuard{address, length, h};
}

struct EngineLog {
  int popped = 0;
  u32 target = 0;
  u16 s = 0;
} s_engine;

// Stands in for the engine when a return target has an entry but no body for the current mode. It
// applies the S it was given, so the caller sees the frame as pulled.
TierResult FakePoppedReturn(CpuState* cpu, u32 target, u32, u16 s_after_return) {
  s_engine.popped++;
  s_engine.target = target;
  s_engine.s = s_after_return;
  cpu->S = s_after_return;
  return 0;
}

// Tests set this to pretend that a non-local unwind is under way; SetUp clears it again.
bool s_unwind_pending = false;
bool FakeUnwindProbe() { return s_unwind_pending; }

class Dispatch : public ::testing::Test {
 protected:
  RamRoutineGuard guards_[3];
  CpuState cpu_{};

  Snes* console_ = nullptr;  // one an earlier test left: these tests run without a console

  // The order matters: the routine bytes go into WRAM first, then the guards hash them, then the
  // program is selected with those guards. The logs and the recompiler stack are also reset here,
  // so each test counts from zero.
  void SetUp() override {
    console_ = g_snes;
    g_snes = nullptr;
    std::memset(s_wram, 0, sizeof s_wram);
    for (int i = 0; i < 16; i++) s_wram[0x2000 + i] = (u8)(0xA0 + i);
    s_wram[0x10000 + 0x0100] = 0x60;
    guards_[0] = GuardFor(0x7E2000, 16);
    guards_[1] = GuardFor(0x7F0100, 1);
    // An address wider than 24 bits, which matches no entry of the table. $7E:3000 is left without
    // a record on purpose, so that the missing-guard refusal can be tested.
    guards_[2] = RamRoutineGuard{0xFFFFFFFF, 0, 0};
    cpu_select_program(kTable, sizeof kTable / sizeof kTable[0], guards_, 3);
    cpu_state_init(&cpu_, s_wram);
    cpu_.m = 1;
    cpu_.x = 1;
    s_log = BodyLog{};
    s_engine = EngineLog{};
    DispatchEngineHooks hooks{FakePoppedReturn, nullptr, nullptr};
    cpu_dispatch_set_engine_hooks(&hooks);
    s_unwind_pending = false;
    cpu_dispatch_set_unwind_probe(FakeUnwindProbe);
    RecompStackReset();
  }
  // Takes back everything SetUp installed in process-wide state, so the guard array in this
  // fixture is no longer the selected one when it is destroyed.
  void TearDown() override {
    cpu_select_interpreted_program();
    cpu_dispatch_set_engine_hooks(nullptr);
    cpu_dispatch_set_unwind_probe(nullptr);
    g_snes = console_;
  }
  void mode(u8 m, u8 x) {
    cpu_.m = m;
    cpu_.x = x;
  }
};

TEST_F(Dispatch, LookupPerModeWithoutConsole) {
  struct Case {
    u32 target;
    u8 m, x;
    bool has;
    const char* reason;
    u8 inline_args;
  } cases[] = {
      {0x008000, 1, 1, true, "compiled_entry_available_check_policy", 0},
      {0x009000, 1, 0, true, "compiled_entry_available_check_policy", 2},
      {0x009000, 1, 1, false, "missing_exact_variant", 2},
      {0x009000, 0, 0, false, "missing_exact_variant", 2},
      {0x809000, 1, 0, true, "compiled_entry_available_check_policy", 2},  // LoROM mirror
      {0x008001, 1, 1, false, "missing_entry", 0},
      {0x400000, 1, 1, true, "compiled_entry_available_check_policy", 0},
      {0xC00000, 1, 1, false, "missing_entry", 0},  // no HiROM mirror without a cartridge
  };
  // The reason query takes the mode as an index: m=1, x=0 gives 1 << 1 | 0 = 2, the one slot
  // filled for $00:9000. The inline arg count belongs to the entry and not to the mode, so it is 2
  // even in the rows where no body fits.
  for (const Case& c : cases) {
    mode(c.m, c.x);
    EXPECT_EQ(cpu_dispatch_has_entry(&cpu_, c.target), c.has) << std::hex << c.target;
    EXPECT_STREQ(cpu_dispatch_entry_reason(c.target, (u32)(c.m << 1 | c.x)), c.reason) << std::hex << c.target;
    EXPECT_EQ(cpu_dispatch_inline_arg_bytes(c.target), c.inline_args) << std::hex << c.target;
  }
}

// A jump-in's body comes from one lookup: the usable body where the entry looked at
// first (the target's own, else its mirror's) has no inline arg bytes.
TEST_F(Dispatch, JumpInBodyIsTheUsableBodyWithoutInlineArgBytes) {
  // Static, because this table stays selected after the test body has ended, until TearDown
  // selects another program.
  static const DispatchEntry table[] = {
      {0x008000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
      {0x009000, {nullptr, nullptr, BodyM0, nullptr}, 2},
      {0x00C000, {BodyM0, BodyM0, BodyM0, BodyM0}, 3},  // mirror body; the target's own entry has no args
      {0x00D000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},  // mirror body; the target's own entry has args
      {0x00E000, {BodyM0, BodyM0, BodyM0, BodyM0}, 2},  // mirror body and args; no entry at the target
      {0x00F000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
      {0x7E2000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},
      {0x7E3000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0},  // no guard record
      {0x80C000, {nullptr, nullptr, nullptr, nullptr}, 0},
      {0x80D000, {nullptr, nullptr, nullptr, nullptr}, 1},
  };
  cpu_select_program(table, sizeof table / sizeof table[0], guards_, 3);
  const u32 targets[] = {0x008000, 0x808000, 0x009000, 0x809000, 0x00C000, 0x80C000, 0x80D000, 0x00E000,
                         0x80E000, 0x80F000, 0x00F001, 0x7E2000, 0x7E3000, 0x400000};
  // The first pass runs with the guard at $7E:2000 matching, the second with it refusing, so both
  // outcomes are compared for every target and mode.
  for (int wram_changed = 0; wram_changed < 2; wram_changed++) {
    if (wram_changed) s_wram[0x200F] ^= 0xFF;  // the guard at $7E2000 now refuses
    for (u32 t : targets)
      for (u8 m = 0; m < 2; m++)
        for (u8 x = 0; x < 2; x++) {
          mode(m, x);
          testing::internal::CaptureStderr();
          // The refusal count is read around each step: first the two-call way of getting the
          // answer, then the single call. The counter belongs to the process, so only differences
          // mean anything.
          const u64 before = cpu_dispatch_guard_refusals(t);
          const TranslatedBody usable = cpu_dispatch_usable_body(&cpu_, t);
          const TranslatedBody plain = cpu_dispatch_inline_arg_bytes(t) ? nullptr : usable;
          const u64 plain_refusals = cpu_dispatch_guard_refusals(t) - before;
          const TranslatedBody one = cpu_dispatch_jump_in_body(&cpu_, t);
          const u64 one_refusals = cpu_dispatch_guard_refusals(t) - before - plain_refusals;
          testing::internal::GetCapturedStderr();
          EXPECT_EQ(one, plain) << std::hex << t << " m" << +m << " x" << +x;
          // The guard is asked as often (each refusal is counted and may be reported).
          EXPECT_EQ(one_refusals, plain_refusals) << std::hex << t;
        }
  }
  // Puts the byte back, since the check below expects $7E:2000 to give a body again.
  s_wram[0x200F] ^= 0xFF;
  mode(1, 0);
  // $80:C000 has its own entry with 0 arg bytes, so the body from $00:C000 is given although that
  // entry says 3. $80:D000 has 1 arg byte of its own, which rules out the mirror's body. $80:E000
  // has no entry, so the mirror's count of 2 decides.
  EXPECT_EQ(cpu_dispatch_jump_in_body(&cpu_, 0x80C000), (TranslatedBody)BodyM0);
  EXPECT_EQ(cpu_dispatch_jump_in_body(&cpu_, 0x80D000), nullptr);
  EXPECT_EQ(cpu_dispatch_jump_in_body(&cpu_, 0x80E000), nullptr);
  EXPECT_EQ(cpu_dispatch_jump_in_body(&cpu_, 0x7E2000), (TranslatedBody)BodyM0);
  EXPECT_EQ(cpu_dispatch_jump_in_body(&cpu_, 0x7E3000), nullptr);
}

// The only entry is at $00:9000, but the call names $80:9000, and the body must see PB as $80 and
// not as the bank of the entry it was found under. The totals are compared as differences because
// SetUp does not reset them.
TEST_F(Dispatch, MirrorRunsInTheTargetsBank) {
  mode(1, 0);
  u64 found0, missing0;
  cpu_dispatch_found_totals(&found0, &missing0);
  EXPECT_EQ(cpu_dispatch_pc_from(&cpu_, 0x809000, 0x1F0, 0x80C000), 0u);
  EXPECT_STREQ(s_log.last, "m0");
  EXPECT_EQ(s_log.pb, 0x80);
  EXPECT_EQ(cpu_.entry_kind, 0);
  u64 found1, missing1;
  cpu_dispatch_found_totals(&found1, &missing1);
  EXPECT_EQ(found1, found0 + 1);
  EXPECT_EQ(missing1, missing0);
}

TEST_F(Dispatch, ReturnTargetsWithoutBodies) {
  // No entry at all: S and PB are set, nothing runs, the engine is not asked.
  cpu_.S = 0x1E00;
  EXPECT_EQ(cpu_dispatch_pc_from(&cpu_, 0xC12345, 0x1F05, 0xC00000), 0u);
  EXPECT_EQ(cpu_.S, 0x1F05);
  EXPECT_EQ(cpu_.PB, 0xC1);
  EXPECT_EQ(s_engine.popped, 0);
  EXPECT_EQ(s_log.calls, 0);

  // An entry without a body for this mode falls back to the engine.
  mode(0, 0);
  // $00:9000 has a body only for m=1, x=0. In mode 0, 0 the entry is still known, which is what
  // separates this case from the one above: the engine is asked to go on from the target with the
  // given S.
  EXPECT_EQ(cpu_dispatch_pc_from(&cpu_, 0x009000, 0x1F07, 0x00C000), 0u);
  EXPECT_EQ(s_engine.popped, 1);
  EXPECT_EQ(s_engine.target, 0x009000u);
  EXPECT_EQ(s_engine.s, 0x1F07);
  EXPECT_EQ(s_log.calls, 0);

  // A non-local return count is handed back unchanged.
  EXPECT_EQ(cpu_dispatch_pc_from(&cpu_, 0x00B000, 0x1F00, 0), 2u);
}

// A commit shows as instruction_start moving up to master_clock. It takes a call kind of 2 or 3,
// an S that rose by exactly that many bytes, and no pending unwind. With kind 3 and the 2-byte
// body, S goes from 0x1F00 to 0x1F02 where 0x1F03 is needed, so instruction_start stays 0.
TEST_F(Dispatch, PairedBounceCommitsTimingOnlyForABalancedReturn) {
  struct Case {
    const char* what;
    u32 target;
    u8 kind;
    bool unwind;
    bool commits;
  } cases[] = {
      {"JSR body pulls 2 bytes", 0x008000, 2, false, true},
      {"JSL body pulls 2 bytes of 3", 0x008000, 3, false, false},
      {"JSL body pulls 3 bytes", 0x00A000, 3, false, true},
      {"JSL body balanced but an unwind is pending", 0x00A000, 3, true, false},
      {"jump entry never commits", 0x00A000, 0, false, false},
  };
  for (const Case& c : cases) {
    cpu_.S = 0x1F00;
    // The two clocks start apart, so that a commit (5000) and no commit (0) can be told from each
    // other.
    cpu_.master_clock = 5000;
    cpu_.instruction_start = 0;
    s_unwind_pending = c.unwind;
    EXPECT_EQ(cpu_dispatch_pc_paired(&cpu_, c.target, c.kind), 0u) << c.what;
    EXPECT_EQ(s_log.kind, c.kind) << c.what;
    EXPECT_EQ(cpu_.instruction_start, c.commits ? 5000u : 0u) << c.what;
  }
  // No body: counted missing, returns 0, nothing runs.
  int calls = s_log.calls;
  EXPECT_EQ(cpu_dispatch_pc_paired(&cpu_, 0x00C000, 2), 0u);
  EXPECT_EQ(s_log.calls, calls);
  // Each fake body popped what it pushed, and the miss above left no record behind.
  EXPECT_EQ(g_recomp_stack_top, 0);
}

// Collects the text from each match of needle up to the end of its line; anything before the
// needle is dropped, and a second match on the same line is not counted. On a last line without a
// newline, e is npos, so substr takes the rest and the next find ends the loop.
std::vector<std::string> Lines(const std::string& text, const char* needle) {
  std::vector<std::string> out;
  size_t p = 0;
  while ((p = text.find(needle, p)) != std::string::npos) {
    size_t e = text.find('\n', p);
    out.push_back(text.substr(p, e - p));
    p = e;
  }
  return out;
}

TEST_F(Dispatch, RamRoutineGuards) {
  // Refusals are counted (and their reports spaced) for the process.
  if (cpu_dispatch_guard_refusals(0x7E2000)) GTEST_SKIP() << "an earlier run in this process counted refusals here";
  // Pass: the live bytes hash to the recorded value.
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu_, 0x7E2000));
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu_, 0x7F0100));
  EXPECT_EQ(cpu_dispatch_guard_refusals(0x7E2000), 0u);

  // Mismatch: one changed byte blocks the body; refusals print at 1, 2, 4, 8.
  s_wram[0x200F] ^= 0xFF;
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7E2000, 3), "ram_guard_mismatch");
  testing::internal::CaptureStderr();
  // Nine refusals give four report lines, and the total of 9 checked below also shows that asking
  // for the reason just before did not count as one.
  for (int i = 0; i < 9; i++) EXPECT_FALSE(cpu_dispatch_has_entry(&cpu_, 0x7E2000));
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = Lines(err, "[ram-guard] $7E2000");
  ASSERT_EQ(lines.size(), 4u) << err;
  EXPECT_NE(lines[0].find("no longer match the recompiled snapshot (expected FNV"), std::string::npos);
  EXPECT_NE(lines[0].find("[x1]"), std::string::npos);
  EXPECT_NE(lines[1].find("[x2]"), std::string::npos);
  EXPECT_NE(lines[2].find("[x4]"), std::string::npos);
  EXPECT_NE(lines[3].find("[x8]"), std::string::npos);
  EXPECT_EQ(cpu_dispatch_guard_refusals(0x7E2000), 9u);
  // A refusal is not remembered against the entry: once the byte is back, the hash matches and the
  // body is usable again.
  s_wram[0x200F] ^= 0xFF;
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu_, 0x7E2000));

  // Missing guard record: refused, 1st, 2nd and 4th refusal reported, not the 3rd.
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7E3000, 3), "ram_guard_missing");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) cpu_dispatch_pc_paired(&cpu_, 0x7E3000, 2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err, "[ram-guard] $7E3000 has an AOT body but no guard record").size(), 2u) << err;
  testing::internal::CaptureStderr();
  // This is the fourth refusal for $7E:3000, the next one due for a report after the first and
  // second.
  cpu_dispatch_pc_paired(&cpu_, 0x7E3000, 2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[x4]"), std::string::npos) << err;
  EXPECT_EQ(s_log.calls, 0);
}

// --- with a console and cartridge

class DispatchWithCart : public Dispatch {
 protected:
  Snes* snes_ = nullptr;
  void load(zvtest::RomMap map) {
    zvtest::RomBuilder rom(map, 0x40000, 0xEA);
    rom.header(zvtest::RomHeaderSpec{});
    std::vector<u8> bytes = rom.build();
    snes_ = snes_init(s_wram);
    ASSERT_NE(snes_, nullptr);
    ASSERT_TRUE(snes_loadRom(snes_, bytes.data(), (u32)bytes.size()));
  }
  // The console goes first; only then does the base class put the earlier one back into g_snes.
  void TearDown() override {
    snes_free(snes_);
    Dispatch::TearDown();
  }
};

TEST_F(DispatchWithCart, LoRomMirrorNeedsTheSameRomByte) {
  load(zvtest::RomMap::LoRom);
  mode(1, 0);
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu_, 0x809000));  // $80:9000 and $00:9000 are one byte
  EXPECT_FALSE(cpu_dispatch_has_entry(&cpu_, 0xC00000)); // not a HiROM board
  EXPECT_FALSE(dispatch_has_full_hirom_mirror(0xC00000));
  // In LoROM each bank shows 32 KiB at $8000, and banks $80 and up repeat those from $00. So
  // $00:8000 is ROM offset 0, and $81:8000 is bank 1, offset 0x8000. A match needs the right
  // offset and a length from 1 to 4, hence the refusals of 5 and 0 below.
  EXPECT_TRUE(cpu_aot_rom_mapping_matches(0x008000, 0x0000, 4));
  EXPECT_TRUE(cpu_aot_rom_mapping_matches(0x818000, 0x8000, 1));
  EXPECT_FALSE(cpu_aot_rom_mapping_matches(0x008000, 0x0001, 2));
  EXPECT_FALSE(cpu_aot_rom_mapping_matches(0x008000, 0x0000, 5));
  EXPECT_FALSE(cpu_aot_rom_mapping_matches(0x008000, 0x0000, 0));
  EXPECT_FALSE(cpu_aot_rom_mapping_matches(0x008000, 0x3FFFF, 2));  // runs past the image
}

TEST_F(DispatchWithCart, HiRomFullMirror) {
  load(zvtest::RomMap::HiRom);
  EXPECT_TRUE(dispatch_has_full_hirom_mirror(0xC00000));
  EXPECT_TRUE(dispatch_has_full_hirom_mirror(0x400000));
  EXPECT_FALSE(dispatch_has_full_hirom_mirror(0x7E0000));
  // The table has only $40:0000. The same lookup fails on the LoROM board and succeeds here,
  // because a full HiROM board shows the same ROM in banks $40 and $C0.
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu_, 0xC00000));
  cpu_dispatch_pc_from(&cpu_, 0xC00000, 0x1F00, 0);
  EXPECT_EQ(s_log.pb, 0xC0);
}

// --- registry and ROM identity

const ProgramModule* MakeModule(const char* id, const u8* rom, u64 length, const DispatchEntry* table, u32 count) {
  // Lives for the process, as registered modules do (refused ones too).
  static std::deque<ProgramModule> modules;
  // A deque does not move its elements when it grows at the end, so pointers already handed to the
  // registry stay valid.
  ProgramModule* m = &modules.emplace_back();
  m->id = id;
  m->label = id;
  m->dispatch = table;
  m->dispatch_count = count;
  m->rom_size = (u32)length;
  if (rom) sha256_compute(rom, length, m->rom_sha256);
  return m;
}

TEST(ProgramModules, RegistryRefusalsAndRomIdentity) {
  // The registry is the process's and this test fills it: once per process.
  if (snes_program_module_find("title_a")) GTEST_SKIP() << "the registry was filled by an earlier run in this process";
  // The generated tree registered itself before main().
  const ProgramModule* main_module = snes_program_module_find("main");
  ASSERT_NE(main_module, nullptr);
  EXPECT_EQ(snes_program_module_at(0), main_module);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(snes_program_module_register(nullptr));
  ProgramModule no_id{};
  no_id.id = "";
  EXPECT_FALSE(snes_program_module_register(&no_id));
  ProgramModule dup{};
  dup.id = "main";
  EXPECT_FALSE(snes_program_module_register(&dup));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[program-module] refusing a module with no id\n"), std::string::npos);
  EXPECT_NE(err.find("[program-module] duplicate module id 'main' -- two generated trees claim the same "
                     "identity; the second is ignored\n"),
            std::string::npos);

  std::vector<u8> rom_a(0x8000, 0x11), rom_b(0x8000, 0x22);
  static const DispatchEntry table_a[] = {{0x008000, {BodyM0, BodyM0, BodyM0, BodyM0}, 0}};
  const ProgramModule* module_a = MakeModule("title_a", rom_a.data(), rom_a.size(), table_a, 1);
  ASSERT_TRUE(snes_program_module_register(module_a));
  static std::vector<std::string> ids;
  // Growing the vector would move the strings, and a short string keeps its characters inside the
  // object, so earlier c_str() pointers would dangle. Reserving the full capacity up front rules
  // that out.
  ids.reserve(kProgramModuleCapacity);  // the registry keeps the id pointers
  // Starts from the present count, so the registry ends up exactly full however many modules
  // registered before.
  for (u32 i = snes_program_module_count(); i < kProgramModuleCapacity; i++) {
    ids.push_back("filler" + std::to_string(i));
    ASSERT_TRUE(snes_program_module_register(MakeModule(ids.back().c_str(), nullptr, 0, nullptr, 0)));
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(snes_program_module_register(MakeModule("seventeenth", nullptr, 0, nullptr, 0)));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[program-module] registry full (16); module 'seventeenth' dropped\n");
  EXPECT_EQ(snes_program_module_count(), kProgramModuleCapacity);

  EXPECT_TRUE(snes_program_module_rom_matches(module_a, rom_a.data(), rom_a.size()));
  // One byte less fails on size. The second ROM has the same size, 0x8000, so only its hash can
  // tell it apart.
  EXPECT_FALSE(snes_program_module_rom_matches(module_a, rom_a.data(), rom_a.size() - 1));
  EXPECT_FALSE(snes_program_module_rom_matches(module_a, rom_b.data(), rom_b.size()));
  EXPECT_FALSE(snes_program_module_rom_matches(main_module, rom_a.data(), rom_a.size()));

  CpuState cpu{};
  cpu_state_init(&cpu, s_wram);
  // Its own ROM selects the module, and its bodies run.
  EXPECT_EQ(snes_program_module_select_for_rom(rom_a.data(), rom_a.size()), module_a);
  EXPECT_EQ(snes_program_module_active(), module_a);
  EXPECT_TRUE(cpu_dispatch_has_entry(&cpu, 0x008000));
  // A foreign ROM never enters another ROM's translated code.
  testing::internal::CaptureStderr();
  // Failing to find a match also drops the module that was active; otherwise the bodies of the
  // first ROM would still be found at $00:8000.
  EXPECT_EQ(snes_program_module_select_for_rom(rom_b.data(), rom_b.size()), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes_program_module_active(), nullptr);
  EXPECT_FALSE(cpu_dispatch_has_entry(&cpu, 0x008000));
  EXPECT_EQ(cpu_dispatch_pc_paired(&cpu, 0x008000, 2), 0u);
  // One buffer loaded with one image and then another: each lookup reads what it holds.
  std::vector<u8> reused = rom_a;
  EXPECT_EQ(snes_program_module_select_for_rom(reused.data(), reused.size()), module_a);
  // Address and length stay the same while the content changes, so an answer remembered by pointer
  // and size would wrongly give module_a here.
  std::fill(reused.begin(), reused.end(), 0x22);
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_program_module_select_for_rom(reused.data(), reused.size()), nullptr);
  testing::internal::GetCapturedStderr();
  snes_program_module_select(nullptr);
}

TEST(ProgramModules, EmptyTreeLinksWithPlaceholderGuard) {
  EXPECT_EQ(g_dispatch_table_count, 0u);
  ASSERT_EQ(g_ram_routine_guard_count, 1u);
  EXPECT_EQ(g_ram_routine_guards[0].address, 0xFFFFFFFFu);
  cpu_select_program(nullptr, 0, nullptr, 0);  // the built-in tables
  CpuState cpu{};
  cpu_state_init(&cpu, s_wram);
  EXPECT_FALSE(cpu_dispatch_has_entry(&cpu, 0x008000));
  // $7E:0000 is in RAM, but the missing entry is reported before any question of a guard comes up.
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7E0000, 0), "missing_entry");
  cpu_select_interpreted_program();
}

}  // namespace
