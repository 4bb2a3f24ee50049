// The decoder's native entry against the guest decoder of the menus image: each
// known job decoded once by the interpreter and once natively from the same
// machine, the machines compared up to the WAI after the return; the refusals
// that leave the guest to decode; random streams through both decoders; and the
// world rows found in an image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "game/natives/dictionary_decoder.h"
#include "tests/menus/menu_fixture_support.h"
#if ZV_HOOKED_MENUS_MODULE
#include "guest/tier_result.h"
#include "tests/recomp/bridge_scope.h"

// The menus image's module built with the title's hook table: the decoder's
// body calls ZorvekMenuDecode_TryNative at its top.
namespace rc_hooked_zorvek_menus {
TierResult bank_00_9143_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_menus
#endif
#include "tests/support/menu_streams.h"

namespace {

using zvtest::MachineImage;

constexpr u32 kDecoder = 0x009143;
constexpr u16 kS = 0x01C0;

// One job as the game calls it: the stack above S, the source and the upload.
struct Job {
  const char* name;
  u32 stacked;  // at S+1
  u32 source;
  u16 vram, bytes;
  u32 produced;
  std::function<void()> stack;  // the rest of the stack and the kept pointers
};

u32 return_of(u32 stacked) { return (stacked & 0xFF0000) | ((stacked + 1) & 0xFFFF); }

class MenuDecodeEntry : public zvtest::MenusFixture {
 protected:
  void TearDown() override {
    g_zorvek_decode_source_observer = nullptr;
    zvtest::MenusFixture::TearDown();
  }
  void enter(const Job& j) {
    craft(kDecoder, kS, 0x01);
    put_long(kS + 1, j.stacked);
    put_word(kS + 4, 0x5555);
    put_long(0xE0, j.source);
    g_ram[0xE4] = 0;
    put_word(0x028A, j.vram);
    put_word(0x028C, j.bytes);
    j.stack();
  }
  bool try_native(const Job& j, u32* result) {
    return ZorvekMenuDecode_TryNative(&g_cpu, g_cpu.S, 3, return_of(j.stacked), result);
  }
};

std::vector<Job> known_jobs() {
  using F = zvtest::MenusFixture;
  const auto menu_case = [](u32 next, u16 value) {
    return [=] {
      F::put_long(kS + 6, next);
      F::put_word(kS + 9, value);
    };
  };
  const auto world = [](u32 kept, u32 source) {
    return [=] {
      F::put_word(kS + 4, 0x87D5);
      F::put_word(kS + 6, 0x8732);
      F::put_menu_chain(kS + 8, 0x02BC9B);
      F::put_long(kept, source);
    };
  };
  return {
      {"menu job 0", 0x0094D6, 0x10E9C3, 0x7000, 0x0800, 2052, menu_case(0x02BFD5, 0xBC56)},
      {"menu job 1", 0x0094D6, 0x10C5AE, 0x0000, 0x0A00, 14084, menu_case(0x02BF76, 0xB7EC)},
      {"menu job 2", 0x0094D6, 0x10C45A, 0x6E00, 0x0270, 628, menu_case(0x02BF98, 0xB6C2)},
      {"world row 0 through $01:8889", 0x018889, 0x128000, 0x1234, 0x0100, 3812, world(0x5D, 0x128000)},
      {"world row 7 through $01:8874", 0x018874, 0x138000, 0x1234, 0x0100, 8420, world(0x57, 0x138000)},
      {"door job of set 0", 0x0094D6, 0x11BE00, 0x4300, 0x0200, 548,
       [] {
         F::put_long(kS + 6, 0x018898);
         F::put_word(kS + 9, 0x87D5);
         F::put_word(kS + 11, 0x8732);
         F::put_menu_chain(kS + 13, 0x000001);
       }},
      {"door job of set 9", 0x0094D6, 0x10BD00, 0x6000, 0x1F00, 7716,
       [] {
         F::put_long(kS + 6, 0x0097EB);
         F::put_long(kS + 9, 0x018727);
         F::put_menu_chain(kS + 12);
       }},
  };
}

TEST_F(MenuDecodeEntry, KnownJobsLeaveTheMachineAsTheGuestDecoderDoes) {
  for (const Job& j : known_jobs()) {
    boot(true);
    enter(j);
    run_to_wai(kDecoder);
    const MachineImage guest = machine();

    boot(true);
    enter(j);
    const CpuState before = g_cpu;
    CpuState probe = before;  // what the RTL's three stack reads cost
    for (u16 i = 1; i <= 3; i++) cpu_read8(&probe, 0, (u16)(kS + i));
    const u64 reads = probe.master_clock - before.master_clock;
    u32 result = 77;
    ASSERT_TRUE(try_native(j, &result)) << j.name;
    EXPECT_EQ(result, 0u) << j.name;
    // The routine costs 6 CPU and 48 master cycles, then the RTL's three reads.
    EXPECT_EQ(g_cpu.cpu_cycles, before.cpu_cycles + 6) << j.name;
    EXPECT_EQ(g_cpu.instruction_start, before.master_clock) << j.name;
    EXPECT_EQ(g_cpu.master_clock, before.master_clock + 48 + reads) << j.name;
    EXPECT_EQ(g_cpu.S, kS + 3) << j.name;
    EXPECT_EQ(g_ram[0xF9] | g_ram[0xFA] << 8, (int)j.produced) << j.name;
    run_to_wai(return_of(j.stacked));
    expect_same_machine_but_clocks(guest, machine(), j.name);
  }
}

TEST_F(MenuDecodeEntry, RefusalsLeaveEverythingAndTheObserverSeesEachCall) {
  static u32 observed;
  g_zorvek_decode_source_observer = [](CpuState*, u16, u8, u32) { observed++; };
  const std::vector<Job> jobs = known_jobs();
  const Job& menu1 = jobs[1];
  const Job& world0 = jobs[3];
  struct Refusal {
    const char* what;
    const Job* job;
    std::function<void()> change;
    u8 return_kind = 3;
  };
  const Refusal refusals[] = {
      {"16-bit A", &menu1, [] { g_cpu.m = 0, g_cpu.P &= ~0x20; }},
      {"8-bit index registers", &menu1, [] { g_cpu.x = 1, g_cpu.P |= 0x10; }},
      {"D not 0", &menu1, [] { g_cpu.D = 0x0100; }},
      {"PB not 0", &menu1, [] { g_cpu.PB = 0x80; }},
      {"a near call", &menu1, [] {}, 2},
      {"entry kind 2", &menu1, [] { g_cpu.entry_kind = 2; }},
      {"S below $0140", &menu1, [] { g_cpu.S = 0x013F; }},
      {"$023D bit 7 clear", &menu1, [] { g_ram[0x023D] = 0x7F; }},
      {"$0275 not $81", &menu1, [] { g_ram[0x0275] = 0x80; }},
      {"$100E = 1", &menu1, [] { g_ram[0x100E] = 1; }},
      {"$E4 not 0", &menu1, [] { g_ram[0xE4] = 1; }},
      {"a menu job with $100E = $FF", &menu1, [] { g_ram[0x100E] = 0xFF; }},
      {"a menu job's value at S+9", &menu1, [] { put_word(kS + 9, 0xBC56); }},
      {"a menu job's upload size", &menu1, [] { put_word(0x028C, 0x0A02); }},
      {"a menu job's next caller", &menu1, [] { put_long(kS + 6, 0x02BF98); }},
      {"a world job whose $005D pointer differs", &world0, [] { put_long(0x5D, 0x138000); }},
      {"a world job without the menu call chain", &world0, [] { put_byte(kS + 11, 3); }},
      {"a door job's upload not its set's", &jobs[6], [] { put_word(0x028C, 0x1E00); }},
      {"a door job without the menu call chain", &jobs[5], [] { put_long(kS + 17, 0x02B73B); }},
      {"a world job's source not a row", &world0, [] { put_long(0xE0, 0x128001), put_long(0x5D, 0x128001); }},
  };
  for (const Refusal& r : refusals) {
    boot(true);
    enter(*r.job);
    r.change();
    const MachineImage before = machine();
    observed = 0;
    u32 result = 77;
    EXPECT_FALSE(ZorvekMenuDecode_TryNative(&g_cpu, g_cpu.S, r.return_kind, return_of(r.job->stacked), &result))
        << r.what;
    EXPECT_EQ(observed, 1u) << r.what;
    EXPECT_EQ(result, 77u) << r.what;
    const MachineImage after = machine();
    zvtest::expect_same_machine_but_clocks(before, after, r.what);
    zvtest::expect_same_clocks(before.cpu, after.cpu, r.what);
  }
  // A wrong return address, and every job under the shipped table.
  boot(true);
  enter(menu1);
  u32 result = 0;
  EXPECT_FALSE(ZorvekMenuDecode_TryNative(&g_cpu, g_cpu.S, 3, 0x0094D6, &result));
  for (const Job& j : jobs) {
    boot(false);
    enter(j);
    observed = 0;
    EXPECT_FALSE(try_native(j, &result)) << j.name << " under the shipped table";
    EXPECT_EQ(observed, 1u);
  }
}

TEST_F(MenuDecodeEntry, ChangedBytesAndWrongLengthsLeaveTheJobToTheGuest) {
  const std::vector<Job> jobs = known_jobs();
  // One byte of a job's compressed data, of the decoder itself or of a job's
  // graphics-set row.
  const struct {
    u32 pc;
    u32 job;
  } patches[] = {{0x10C5AE + 100, 1}, {0x128000 + 2000, 3}, {0x10BD00 + 9, 6}, {kDecoder + 40, 0}, {kDecoder + 40, 4},
                 // the graphics-set rows of menu job 1 (its source) and of the door's set 9 (its VRAM address)
                 {0x0094E6 + 7 * 7, 1}, {0x0094E6 + 7 * 9 + 4, 6}};
  for (const auto& p : patches) {
    std::vector<u8> patched = image.rom;
    patched[rom_contract_lorom_offset(p.pc)] ^= 0x01;
    const Job& j = jobs[p.job];
    boot(true, &patched);
    enter(j);
    const MachineImage before = machine();
    u32 result = 0;
    EXPECT_FALSE(try_native(j, &result)) << j.name << " with $" << std::hex << p.pc << " changed";
    zvtest::expect_same_machine_but_clocks(before, machine(), j.name);
  }
  // A world row whose lengths are one off, and one whose stream runs past the
  // output buffer's end: the decode is abandoned whole.
  std::vector<MenuDecodeWorld> rows = image.worlds;
  ASSERT_FALSE(rows.empty());
  rows[0].output_length += 1;
  image.set_worlds(rows);
  boot(true);
  enter(jobs[3]);
  MachineImage before = machine();
  u32 result = 0;
  EXPECT_FALSE(try_native(jobs[3], &result)) << "an output length one above";
  zvtest::expect_same_machine_but_clocks(before, machine(), "an output length one above");
}

#if ZV_HOOKED_MENUS_MODULE
TEST_F(MenuDecodeEntry, TheTranslatedDecoderTakesTheNativeAtItsTopOrDecodesItself) {
  // A known job returns from the body's top; with a gate failing ($0275 not
  // $81) the body decodes the job itself. Either way the machine after the
  // return is the interpreter's.
  const Job j = known_jobs()[2];
  for (const bool known : {true, false}) {
    boot(true);
    enter(j);
    if (!known) g_ram[0x0275] = 0x01;
    run_to_wai(kDecoder);
    const MachineImage guest = machine();

    boot(true);
    enter(j);
    if (!known) g_ram[0x0275] = 0x01;
    const u64 before = g_cpu.master_clock;
    {
      BridgeScope scope(g_cpu.master_clock + 1000000000ull);
      rc_hooked_zorvek_menus::bank_00_9143_M1X0(&g_cpu);
      EXPECT_FALSE(interp_bridge_lle_unwind_pending());
    }
    EXPECT_EQ(g_cpu.S, kS + 3) << "returned through the RTL";
    EXPECT_EQ(g_cpu.master_clock - before < 1000, known) << "the native took the job";
    run_to_wai(return_of(j.stacked));
    expect_same_machine_but_clocks(guest, machine(), known ? "native at the top" : "translated body");
  }
}
#endif

// The same streams through the guest decoder and through the model, from the
// scratch bank of the image.
TEST_F(MenuDecodeEntry, RandomStreamsDecodeAsTheGuestDecodes) {
  std::mt19937 rng(5757);
  auto r = [&](u32 n) { return (u32)(rng() % n); };
  for (int round = 0; round < 12; round++) {
    std::vector<u8> s(8, 0xEE);
    const u32 blocks = 1 + r(3);
    for (u32 b = 0; b < blocks; b++) {
      const u8 more = b + 1 < blocks;
      if (r(3) == 0) {
        // A stored block's count N - 1 runs down while it is not negative: N = 0 and
        // N from 32,770 up copy one byte (32,769 would copy them all, past the output).
        const u16 kinds[] = {0, 1, (u16)(2 + r(200)), 32770, 0xFFFF};
        const u16 n = kinds[r(5)];
        s.insert(s.end(), {0, more, (u8)n, (u8)(n >> 8)});
        const u32 count = (n == 0 || n > 32769) ? 1 : n;
        for (u32 i = 0; i < count; i++) s.push_back((u8)r(256));
        continue;
      }
      // Pairs over a few bytes; a pair names a code below its own, or its own code,
      // which its context meets as itself and then, its list ending, puts out.
      const u32 p = 1 + r(12), n = r(60);
      s.insert(s.end(), {(u8)p, more, (u8)n, (u8)(n >> 8)});
      for (u32 i = 1; i <= p; i++) s.push_back((u8)(0x80 + i));
      for (int side = 0; side < 2; side++)
        for (u32 i = 1; i <= p; i++)
          s.push_back(r(5) == 0 ? (u8)(0x80 + i) : i > 1 && r(2) ? (u8)(0x80 + 1 + r(i - 1)) : (u8)r(0x40));
      for (u32 i = 0; i < n; i++) s.push_back(r(2) ? (u8)(0x81 + r(p)) : (u8)r(0x40));
    }
    std::vector<u8> rom = image.rom;
    std::memcpy(&rom[rom_contract_lorom_offset(0x1E8000)], s.data(), s.size());
    boot(false, &rom);
    craft(kDecoder, kS, 0x01);
    put_long(kS + 1, 0x0094D6);
    put_long(0xE0, 0x1E8000);
    g_ram[0xE4] = 0;
    MachineImage start = machine();
    run_to_wai(kDecoder);
    const MachineImage guest = machine();

    std::vector<u8> wram = start.wram;
    CpuState cpu = start.cpu;
    cpu.wram = wram.data();
    u32 consumed = 0, produced = 0;
    ASSERT_TRUE(ZorvekMenuDecode_Expand(rom.data(), (u32)rom.size(), wram.data(), &cpu, &consumed, &produced))
        << "round " << round;
    EXPECT_EQ(consumed, s.size()) << "round " << round;
    zvtest::expect_same_bytes(guest.wram, wram, "round " + std::to_string(round) + ": WRAM");
    cpu.S = (u16)(cpu.S + 3);  // the guest's RTL
    EXPECT_EQ(cpu.A, guest.cpu.A);
    EXPECT_EQ(cpu.X, guest.cpu.X);
    EXPECT_EQ(cpu.Y, guest.cpu.Y);
    EXPECT_EQ(cpu.S, guest.cpu.S);
    EXPECT_EQ(cpu.D, guest.cpu.D);
    EXPECT_EQ(cpu.P, guest.cpu.P) << "round " << round;
  }
}

TEST_F(MenuDecodeEntry, WorldRowsAreTheStreamsThatFollowOneAnotherInTheWorldBanks) {
  // Bank $12 and $13 hold one stream each from $8000, bank $1D four back to
  // back, the last at $1D:D5C7; the padding behind them decodes to nothing.
  ASSERT_EQ(image.worlds.size(), 6u);
  EXPECT_EQ(image.worlds[0].source, 0x128000u);
  EXPECT_EQ(image.worlds[0].source_length, 2935u);
  EXPECT_EQ(image.worlds[0].output_length, 3812u);
  EXPECT_EQ(image.worlds[1].source, 0x138000u);
  EXPECT_EQ(image.worlds[1].output_length, 8420u);
  EXPECT_EQ(image.worlds[5].source, 0x1DD5C7u);
  EXPECT_EQ(image.worlds[5].source_length, 3751u);
  EXPECT_EQ(image.worlds[5].output_length, 5188u);
  for (const MenuDecodeWorld& w : image.worlds) {
    MenuDecodeWorld back = {};
    ASSERT_TRUE(ZorvekMenuDecode_ParseWorld(ZorvekMenuDecode_WorldHex(w).c_str(), &back));
    EXPECT_TRUE(back.source == w.source && back.source_length == w.source_length &&
                back.output_length == w.output_length && back.digest == w.digest);
  }
  MenuDecodeWorld row = {};
  EXPECT_FALSE(ZorvekMenuDecode_ParseWorld("12800007770ee4", &row));
  EXPECT_FALSE(ZorvekMenuDecode_ParseWorld("1280000b770ee4000000000000000G", &row));
  EXPECT_STREQ(ZorvekMenuDecode_WorldId(69), "menu_decode.world69");
  EXPECT_EQ(ZorvekMenuDecode_WorldId(70), nullptr);
}

}  // namespace

namespace {

// An image laid out as the supported game's world graphics: 70 streams from
// $12:8000, seven in bank $12, six in each of $13-$1B, five in $1C and four in
// $1D, the last at $1D:D5C7.
std::vector<u8> seventy_worlds(std::vector<MenuDecodeWorld>* laid) {
  std::vector<u8> rom(1u << 20, 0xFF);
  const auto put = [&](u32 source, u32 total, u32 produced) {
    const std::vector<u8> s = zvtest::menu_stream(total, produced);
    std::memcpy(&rom[rom_contract_lorom_offset(source)], s.data(), s.size());
    laid->push_back({source, total, produced, 0});
    return source + total;
  };
  u32 at = put(0x128000, 2935, 3812);
  for (int i = 0; i < 6; i++) at = put(at, 3000, 4000);
  for (u32 bank = 0x13; bank <= 0x1C; bank++) {
    at = bank << 16 | 0x8000;
    at = bank == 0x13 ? put(at, 6778, 8420) : put(at, 3000, 4000);
    for (int i = 0; i < (bank == 0x1C ? 4 : 5); i++) at = put(at, 3000, 3000 - 12);
  }
  at = put(0x1D8000, 10000, 11000);
  at = put(at, 10000, 11700);
  at = put(at, 1959, 2500);
  put(at, 3751, 5188);
  return rom;
}

TEST(MenuDecodeWorlds, TheSupportedLayoutGivesSeventyRowsAndAnyOtherNone) {
  std::vector<MenuDecodeWorld> laid;
  const std::vector<u8> rom = seventy_worlds(&laid);
  ASSERT_EQ(laid.size(), 70u);
  EXPECT_EQ(laid[69].source, 0x1DD5C7u);
  RomContractOwned table;
  std::string why;
  ASSERT_TRUE(rom_contract_fill(rom.data(), (u32)rom.size(), &table, &why, &kRomScopeNoModules)) << why;
  const size_t fields = table.rows.size();
  ASSERT_TRUE(ZorvekMenuDecode_AddWorlds(rom.data(), (u32)rom.size(), &table, &why)) << why;
  ASSERT_EQ(table.rows.size(), fields + 70);
  EXPECT_EQ(table.table.value_count, fields + 70);
  for (u32 i = 0; i < 70; i++) {
    MenuDecodeWorld row = {};
    ASSERT_STREQ(table.rows[fields + i].id, ZorvekMenuDecode_WorldId(i));
    ASSERT_TRUE(ZorvekMenuDecode_ParseWorld(table.rows[fields + i].hex, &row));
    EXPECT_EQ(row.source, laid[i].source) << "row " << i;
    EXPECT_EQ(row.source_length, laid[i].source_length) << "row " << i;
    EXPECT_EQ(row.output_length, laid[i].output_length) << "row " << i;
  }
  EXPECT_NE(rom_contract_source(table).find("{\"menu_decode.world69\", \"1dd5c70ea7144"), std::string::npos);

  // One stream fewer (the image ends its bank $1C early), or a known row
  // elsewhere: no world rows at all.
  std::vector<u8> short_image = rom;
  short_image[rom_contract_lorom_offset(laid[65].source) + 8] = 0xFF;
  RomContractOwned other;
  ASSERT_TRUE(rom_contract_fill(short_image.data(), (u32)short_image.size(), &other, &why, &kRomScopeNoModules));
  const size_t before = other.rows.size();
  EXPECT_FALSE(ZorvekMenuDecode_AddWorlds(short_image.data(), (u32)short_image.size(), &other, &why));
  EXPECT_EQ(other.rows.size(), before);
  EXPECT_NE(why.find("69 world graphics jobs found"), std::string::npos) << why;
}

}  // namespace
