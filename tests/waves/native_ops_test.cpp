// The natives' instruction performer on its own (where the second byte of a
// 16-bit access goes), and what the three looping modules share: the image's own
// size and the deadline at the first PC of a stretch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "game/natives/dictionary_decoder.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/services.h"
#include "game/natives/slot_iterator.h"
#include "game/natives/sound_upload.h"
#include "game/natives/one_step.h"
#include "game/natives/op_view.h"
#include "game/natives/wram_clears.h"
#include "guest/game_info.h"
#include "tests/support/support.h"
#include "tests/waves/waves_support.h"

namespace {

using zvtest::Crafted;

class NativeOps : public zvtest::WavesTest {};

// The modules' rows by PC: a row is found at its own PC only, inside the span or
// not at all, and a table naming one PC twice is refused (a row outside the span
// does not compile).
struct IndexedRow {
  u32 pc;
};
constexpr IndexedRow kRows[] = {{0x8010}, {0x8012}, {0x8015}};
constexpr IndexedRow kRowsTwice[] = {{0x8010}, {0x8012}, {0x8012}};
constexpr native_kit::PcRowIndex<IndexedRow, 6> kIndex{kRows, 3, 0x8010};
static_assert(kIndex.fits());
static_assert(!native_kit::PcRowIndex<IndexedRow, 6>{kRowsTwice, 3, 0x8010}.fits());
static_assert(kIndex.find(0x8010) == &kRows[0] && kIndex.find(0x8012) == &kRows[1] && kIndex.find(0x8015) == &kRows[2]);
static_assert(!kIndex.find(0x8011) && !kIndex.find(0x800F) && !kIndex.find(0x8016) && !kIndex.find(0x018010));

// An instruction the performers leave unnamed to the WRAM filters (registers_only)
// moves no byte through its bus in any width; the harness sees the one byte of a
// load from memory.
struct CountingAccess {
  static inline u32 moved = 0;
  static u8 read8(CpuState*, u32) { return (u8)++moved; }
  static void write8(CpuState*, u32, u8) { moved++; }
  static u16 read16(CpuState*, u32, u32) { return (u16)++moved; }
  static void write16(CpuState*, u32, u32, u16) { moved++; }
};
template <u32 OP>
u32 bytes_moved(u8 m, u8 x) {
  static const u8 rom[8] = {(u8)OP, 0x34, 0x12, 0x00};
  CpuState c{};
  c.m = m, c.x = x, c.S = 0x01F0, c.A = 0x1234, c.X = 0x0040, c.Y = 0x0002;
  c.P = cpu_state_pack_p(&c);
  CountingAccess::moved = 0;
  native_kit::OpView<CountingAccess> v{&c, rom, 0x008000, 0x008001, {}};
  native_kit::exec<OP>(v);
  return CountingAccess::moved;
}
template <u32 OP>
void expect_unnamed_moves_nothing() {
  if constexpr (native_kit::registers_only(OP)) {
    for (u8 m : {0, 1})
      for (u8 x : {0, 1}) EXPECT_EQ(bytes_moved<OP>(m, x), 0u) << "opcode " << OP << " m " << +m << " x " << +x;
  }
}
template <u32... OP>
void expect_all_unnamed_move_nothing(std::integer_sequence<u32, OP...>) {
  (expect_unnamed_moves_nothing<OP>(), ...);
}
TEST(NativeKitNaming, AnInstructionLeftUnnamedMovesNoDataByte) {
  expect_all_unnamed_move_nothing(std::make_integer_sequence<u32, 256>{});
  EXPECT_EQ(bytes_moved<0xAD>(1, 0), 1u) << "LDA abs reads one byte";
  EXPECT_FALSE(native_kit::registers_only(0xAD));
  EXPECT_TRUE(native_kit::registers_only(0xA9));
}

// A witness's stack bytes are compared where the stack holds them: S + 1 on in the
// low work RAM, across the wrap from $1FFF to $0000 and from an S past $1FFF; one
// changed byte anywhere is a mismatch.
TEST(NativeKitStack, HoldsComparesTheBytesWhereTheStackKeepsThem) {
  struct Case {
    u16 s;
    u32 n;
    u16 at[7];  // where each byte lies
  };
  const Case cases[] = {
      {0x01F0, 3, {0x01F1, 0x01F2, 0x01F3}},
      {0x1FFC, 3, {0x1FFD, 0x1FFE, 0x1FFF}},
      {0x1FFB, 4, {0x1FFC, 0x1FFD, 0x1FFE, 0x1FFF}},
      {0x1FFD, 3, {0x1FFE, 0x1FFF, 0x0000}},
      {0x1FFE, 3, {0x1FFF, 0x0000, 0x0001}},
      {0x1FFF, 2, {0x0000, 0x0001}},
      {0x1FFD, 4, {0x1FFE, 0x1FFF, 0x0000, 0x0001}},
      {0x3FF0, 3, {0x1FF1, 0x1FF2, 0x1FF3}},
      {0xFFFE, 1, {0x1FFF}},
      {0x0100, 7, {0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106, 0x0107}},
  };
  std::vector<u8> wram(0x2000);
  for (u32 i = 0; i < wram.size(); i++) wram[i] = (u8)(i * 7 + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "S=$" << std::hex << c.s << " n=" << c.n);
    u8 bytes[7];
    for (u32 i = 0; i < c.n; i++) bytes[i] = wram[c.at[i]];
    EXPECT_TRUE(native_kit::stack_holds(wram.data(), c.s, bytes, c.n));
    u8 copied[7] = {};
    native_kit::stack_copy(wram.data(), c.s, copied, c.n);
    EXPECT_EQ(0, std::memcmp(copied, bytes, c.n));
    for (u32 i = 0; i < c.n; i++) {
      bytes[i] ^= 0x10;
      EXPECT_FALSE(native_kit::stack_holds(wram.data(), c.s, bytes, c.n)) << "byte " << i;
      bytes[i] ^= 0x10;
    }
  }
  EXPECT_TRUE(native_kit::stack_holds(wram.data(), 0x1FFF, nullptr, 0));
}

// The word-wise comparison under the witnesses, every length to past two long words:
// each byte of the n is seen, and a byte just before or after them is not.
TEST(NativeKitStack, BytesAgreeSeesEachOfItsBytesAndNoOther) {
  u8 a[24], b[24];
  for (u32 i = 0; i < 24; i++) a[i] = b[i] = (u8)(i * 13 + 5);
  for (u32 n = 0; n <= 20; n++) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    EXPECT_TRUE(native_kit::bytes_agree(a + 1, b + 1, n));
    for (u32 i = 0; i < n + 2; i++) {
      b[i] ^= 0x40;
      EXPECT_EQ(i >= 1 && i <= n, !native_kit::bytes_agree(a + 1, b + 1, n)) << "byte " << i;
      b[i] ^= 0x40;
    }
  }
}

// A module's hooks registered again while no hook was taken away are skipped (another
// module's additions leave them standing); a clearing or a replacement since, or other
// PCs, registers them afresh.
void first_hook(CpuState*, u32) {}
void second_hook(CpuState*, u32) {}
bool hooked_with(u32 pc, PreOpcodeHookFn fn) {
  PreOpcodeHookFn at[4] = {};
  const u32 n = interp_bridge_pre_opcode_hooks_at(pc, at, 4);
  for (u32 i = 0; i < n && i < 4; i++)
    if (at[i] == fn) return true;
  return false;
}
TEST(NativeKitHooks, ARegistrationIsSkippedOnlyWhileTheRegistryStands) {
  const u32 two[] = {0x018000, 0x018010}, other[] = {0x018000, 0x018020}, three[] = {0x018000, 0x018010, 0x018030};
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  native_kit::register_hooks(two, 2, first_hook, true);
  EXPECT_TRUE(hooked_with(two[0], first_hook) && hooked_with(two[1], first_hook));
  EXPECT_TRUE(native_kit::registration_stands(two, 2, first_hook));
  EXPECT_FALSE(native_kit::registration_stands(two, 2, second_hook)) << "another function's";
  // Another module's hooks added since, one at a PC of these: these still stand.
  const u32 others[] = {0x018010, 0x018040};
  native_kit::register_hooks(others, 2, second_hook, true);
  EXPECT_TRUE(native_kit::registration_stands(two, 2, first_hook)) << "after another module's additions";
  EXPECT_TRUE(hooked_with(two[0], first_hook) && hooked_with(two[1], first_hook) && hooked_with(two[1], second_hook));
  struct Case {
    const char* what;
    void (*change)();
    const u32* pcs;
    u32 count, pc;  // registered after the change: pc must then be hooked
  };
  const Case cases[] = {
      {"the registry cleared", [] { interp_bridge_set_pre_opcode_hook(0, nullptr); }, two, 2, two[1]},
      {"a hook replaced", [] { interp_bridge_set_pre_opcode_hook(0x018000, second_hook); }, two, 2, two[0]},
      {"other PCs", [] {}, other, 2, other[1]},
      {"one PC more", [] {}, three, 3, three[2]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // (The longer list first: the kept copy of the two then ends in the third PC.)
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    native_kit::register_hooks(three, 3, first_hook, true);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    native_kit::register_hooks(two, 2, first_hook, true);
    c.change();
    native_kit::register_hooks(c.pcs, c.count, first_hook, true);
    EXPECT_TRUE(hooked_with(c.pc, first_hook));
    EXPECT_TRUE(native_kit::registration_stands(c.pcs, c.count, first_hook));
  }
  interp_bridge_set_pre_opcode_hook(0, nullptr);
}

TEST_F(NativeOps, WordStoreCarriesIntoTheNextBank) {
  // STA $7EFFFF and STA $FFFF (DB = $7E) with a 16-bit accumulator: the high
  // byte lands at $7F:0000, as the interpreter puts it, not at $7E:0000.
  struct Case {
    const char* name;
    std::vector<u8> code;
  };
  const Case cases[] = {{"long", {0x8F, 0xFF, 0xFF, 0x7E}}, {"absolute", {0x8D, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot(true);
    std::vector<u8> image(0x100000, 0xEA);
    const u32 pc = 0x018000;
    std::copy(c.code.begin(), c.code.end(), image.begin() + rom_contract_lorom_offset(pc));
    g_ram[0x0000] = g_ram[0xFFFF] = g_ram[0x10000] = 0x11;
    g_cpu.A = 0xBEEF;
    g_cpu.DB = 0x7E;
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x04);
    const u64 clock = g_cpu.master_clock;
    native_kit::Performed done;
    ASSERT_TRUE(native_kit::perform(&g_cpu, image.data(), pc, (u32)c.code.size(), 6, native_kit::kDirectBus, &done));
    EXPECT_EQ(g_ram[0xFFFF], 0xEF);
    EXPECT_EQ(g_ram[0x10000], 0xBE);
    EXPECT_EQ(g_ram[0x0000], 0x11);
    EXPECT_EQ(done.next, pc + (u32)c.code.size());
    EXPECT_TRUE(done.wrote);
    // Six cycles, the code bytes, work RAM at 8 per byte.
    EXPECT_EQ(g_cpu.master_clock - clock, 6u * 6 + 2 * c.code.size() + 2 + 2);
  }
}

TEST_F(NativeOps, AnImageSmallerThanTheTitlesIsRefusedUnread) {
  // A 32 KiB program under the waves image's contract: every entry of the
  // decompressor, the services and the transfer declines, and nothing reads past
  // the image (a sanitizer build would see it).
  std::vector<u8> small = zvtest::read_file(zvtest::fixture_dir() + "/hello.sfc");
  ASSERT_FALSE(small.empty());
  rom_contract_inject(&contract.table);
  ASSERT_NE(SnesInit(small.data(), (u32)small.size()), nullptr);
  ASSERT_EQ(native_kit::loaded_rom_size(), small.size());
  ZorvekNativeDecode63_ResetForTests();
  ZorvekNativeSpc63_ResetForTests();
  ZorvekServices65_ResetForTests();
  ZorvekNativeDecode63_BeforeFrame();
  ZorvekNativeSpc63_BeforeFrame();
  ZorvekServices65_BeforeFrame();
  g_cpu.S = 0x01F0;
  g_cpu.e = 0;
  g_cpu.D = 0;
  g_cpu.DB = 0;
  cpu_state_unpack_p(&g_cpu, 0x24);
  g_cpu.entry_kind = 3;
  g_cpu.PB = 0;
  ZorvekNativeDecode63_ObserveEntry(&g_cpu, g_cpu.S, 3, native_kit::stacked_return(&g_cpu, 3));
  EXPECT_FALSE(ZorvekServices65_Save(&g_cpu, g_cpu.S, 3, native_kit::stacked_return(&g_cpu, 3), nullptr));
  g_cpu.entry_kind = 2;
  g_cpu.PB = 0x0C;
  g_ram[0x01F1] = 0x5B;
  g_ram[0x01F2] = 0xFF;
  ZorvekNativeSpc63_ObserveEntry(&g_cpu, g_cpu.S, 2, 0x0CFF5C);
  EXPECT_EQ(ZorvekNativeDecode63_Stats()->armed, 0u);
  EXPECT_FALSE(ZorvekServices65_Armed(0));
  EXPECT_FALSE(ZorvekNativeSpc63_Armed());
  ZorvekNativeDecode63_ResetForTests();
  ZorvekNativeSpc63_ResetForTests();
  ZorvekServices65_ResetForTests();
}

TEST_F(NativeOps, TheClearsAndTheSlotWalkerRefuseAnImageSmallerThanTheTitles) {
  // Bank $00 of the waves image alone (32 KiB) under the full image's contract:
  // the two clears find their routines intact but an image of the wrong size,
  // and the slot walker's routine in bank $01 lies past the image's end. Each
  // declines unread (a sanitizer build would see a read past the end) and the
  // guest runs as under the shipped table.
  const std::vector<u8> bank0(rom.begin(), rom.begin() + 0x8000);
  struct Case {
    const char* name;
    Crafted state;
    bool call_return, timeline;
  };
  Crafted power_on{0x008000}, soft_reset{0x0080AF}, walk{0x01C68D};
  power_on.emulation = true;
  power_on.p = 0x34;
  power_on.s = 0x01FD;
  soft_reset.entry_kind = 2;
  walk.db = 1;
  walk.s = 0x01F0;
  const Case cases[] = {
      {"power-on clear", power_on, false, false},
      {"soft-reset clear", soft_reset, false, false},
      {"slot walker", walk, true, true},
  };
  auto pass = [&](bool native, const Case& c) {
    rom_contract_inject(native ? &contract.table : nullptr);
    EXPECT_NE(SnesInit(bank0.data(), (u32)bank0.size()), nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ZorvekNativeBoot62_ResetForTests();
    ZorvekNativeReset63_ResetForTests();
    ZorvekNativeIterator52_ResetForTests();
    if (c.timeline) start_apu_timeline();
    Crafted state = c.state;
    state.master = g_apu_last_sync_master + 1000;
    craft(state, c.call_return);
    // One pass: the guest runs on past the routine's start to the deadline.
    for (auto f : before_frames) f();
    interp_bridge_set_master_deadline(g_cpu.master_clock + 20000);
    interp_bridge_run_until_quiescent(&g_cpu, state.pc);
    interp_bridge_set_master_deadline(0);
    return machine();
  };
  before_frames = {ZorvekNativeBoot62_BeforeFrame, ZorvekNativeReset63_BeforeFrame,
                   ZorvekNativeIterator52_BeforeFrame};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const zvtest::WaveMachine off = pass(false, c);
    const zvtest::WaveMachine on = pass(true, c);
    zvtest::expect_same_machine(on, off, c.name);
    EXPECT_EQ(ZorvekNativeBoot62_Stats()->instructions + ZorvekNativeReset63_Stats()->instructions +
                  ZorvekNativeIterator52_Stats()->instructions,
              0u);
    EXPECT_EQ(ZorvekNativeBoot62_Stats()->refused + ZorvekNativeReset63_Stats()->refused +
                  ZorvekNativeIterator52_Stats()->refused,
              0u);
    EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u) << "a hook on code the contract does not vouch for";
  }
  ZorvekNativeBoot62_ResetForTests();
  ZorvekNativeReset63_ResetForTests();
  ZorvekNativeIterator52_ResetForTests();
}

TEST_F(NativeOps, ADeadlineAtTheFirstHookedPcReturnsThatPcArmedWithNothingPerformed) {
  // Each looping module armed at its entry, then offered the first PC of its
  // native stretch with the deadline already reached: it hands that PC back,
  // the witness still armed, and the machine is as it was.
  using Process = int (*)(const u8*, u32, CpuState*, CpuState*, u64, u64, u32, u32*);
  struct Case {
    const char* name;
    const char* image;
    const RomImageScope* scope;
    u32 entry, first;  // the arming PC and the first PC a native stretch starts at
    u8 db;
    void (*reset)();
    void (*before_frame)();
    Process process;
    bool (*armed)();
    u64 (*performed)();
  };
  const Case cases[] = {
      {"Save", "zorvek_waves.sfc", nullptr, 0x009370, 0x009370, 0, ZorvekServices65_ResetForTests,
       ZorvekServices65_BeforeFrame, ZorvekServices65_Process, [] { return ZorvekServices65_Armed(0); },
       [] { return ZorvekServices65_Stats()->persistence; }},
      {"decompressor", "zorvek_waves.sfc", nullptr, 0x009143, 0x00915D, 0, ZorvekNativeDecode63_ResetForTests,
       ZorvekNativeDecode63_BeforeFrame, ZorvekNativeDecode63_Process,
       [] { return ZorvekNativeDecode63_Stats()->armed == 1 && ZorvekNativeDecode63_Stats()->refused == 0; },
       [] { return ZorvekNativeDecode63_Stats()->instructions; }},
      {"transfer", "zorvek_music.sfc", nullptr, 0x0CFF69, 0x0CFF6A, 0, ZorvekNativeSpc63_ResetForTests,
       ZorvekNativeSpc63_BeforeFrame, ZorvekNativeSpc63_Process, ZorvekNativeSpc63_Armed,
       [] { return ZorvekNativeSpc63_Stats()->payload64 + ZorvekNativeSpc63_Stats()->reads; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> image;
    RomContractOwned table;
    std::string error;
    ASSERT_TRUE(zvtest::zorvek_image(&image, &table, &error, c.image, c.scope)) << error;
    rom_contract_inject(&table.table);
    ASSERT_NE(SnesInit(image.data(), (u32)image.size()), nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    c.reset();
    c.before_frame();
    // Entered by a long call (a near call from $0C:FF59 for the transfer, its pack
    // pointer in $1C-$1E).
    Crafted entry{c.entry};
    entry.s = 0x01F0;
    entry.db = c.db;
    entry.entry_kind = (c.entry >> 16) == 0x0C ? 2 : 3;
    entry.master = 500000;
    craft(entry);
    if (entry.entry_kind == 3) {
      for (u8 b : {0x01, 0x7F, 0xFF}) g_ram[g_cpu.S--] = b;
    } else {
      for (u8 b : {0x00, 0xFF, 0x5B}) g_ram[g_cpu.S--] = b;  // the caller's DB, its return word
      g_ram[0x1C] = 0x00;
      g_ram[0x1D] = 0x80;
      g_ram[0x1E] = 0x0D;
    }
    u32 next = 0;
    const u64 generation = RtlStateGeneration();
    if (c.first != c.entry) {
      EXPECT_EQ(c.process(g_rom, native_kit::loaded_rom_size(), &g_cpu, &g_cpu, generation, generation, c.entry,
                          &next),
                0);
      ASSERT_TRUE(c.armed()) << "armed at the entry";
      if (c.first == 0x0CFF6A) g_ram[g_cpu.S--] = cpu_state_pack_p(&g_cpu);  // the entry's PHP
      g_cpu.instruction_start = g_cpu.master_clock;
    }
    const zvtest::WaveMachine before = machine();
    PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
    const PreOpcodeCallbackContext saved = *ctx;
    *ctx = PreOpcodeCallbackContext{&g_cpu, 0, c.first, g_cpu.S, c.first, 1, 1, nullptr};
    interp_bridge_set_master_deadline(g_cpu.master_clock);
    const int handled = c.process(g_rom, native_kit::loaded_rom_size(), &g_cpu, &g_cpu, generation, generation,
                                  c.first, &next);
    interp_bridge_set_master_deadline(0);
    *ctx = saved;
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(next, c.first);
    EXPECT_TRUE(c.armed());
    EXPECT_EQ(c.performed(), 0u);
    zvtest::expect_same_machine(machine(), before, "nothing performed");
    c.reset();
  }
}

TEST_F(NativeOps, BothPerformersLeaveTheFlagsAndPTogether) {
  // The flag bytes change and P, which the next hook's gate reads, changes
  // with them, in the looping natives' performer and the one-instruction one.
  struct Case {
    const char* name;
    std::vector<u8> code;
    u8 cycles;
    u16 a;
    u8 p_after;  // P after the instruction from P = $24 (m set, I set)
  } cases[] = {{"LDA #$00 sets Z", {0xA9, 0x00}, 2, 0x1234, 0x26},
               {"LDA #$80 sets N", {0xA9, 0x80}, 2, 0x0000, 0xA4},
               {"CMP #$10 with A = $20 sets C", {0xC9, 0x10}, 2, 0x0020, 0x25},
               {"ASL A of $81 sets C and clears N", {0x0A}, 2, 0x0081, 0x25},
               {"REP #$20 clears M", {0xC2, 0x20}, 3, 0x0000, 0x04}};
  for (const Case& k : cases) {
    for (int performer = 0; performer < 2; performer++) {
      SCOPED_TRACE(std::string(k.name) + (performer ? ", one-instruction" : ", looping"));
      boot(true);
      std::vector<u8> image(0x100000, 0xEA);
      const u32 pc = 0x018000;
      std::copy(k.code.begin(), k.code.end(), image.begin() + rom_contract_lorom_offset(pc));
      g_cpu.e = 0;
      g_cpu.A = k.a;
      cpu_state_unpack_p(&g_cpu, 0x24);
      const u32 length = (u32)k.code.size();
      if (performer == 0) {
        native_kit::Performed done;
        ASSERT_TRUE(native_kit::perform(&g_cpu, image.data(), pc, length, k.cycles, native_kit::kDirectBus, &done));
        EXPECT_EQ(done.next, pc + length);
      } else {
        const Step67Row row{pc, (u8)length, k.cycles, -1, 0};
        EXPECT_EQ(step67_perform(&g_cpu, image.data(), row), pc + length);
      }
      EXPECT_EQ(cpu_state_pack_p(&g_cpu), k.p_after) << "the flag bytes";
      EXPECT_EQ(g_cpu.P, k.p_after) << "P";
    }
  }
}

}  // namespace
