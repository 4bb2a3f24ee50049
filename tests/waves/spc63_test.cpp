// The boot-ROM transfer on and off against the stock routine of the music
// image: each upload sent once with the image's contract (the module runs the
// transfer) and once under the shipped table (the interpreter runs it), with
// registers, clocks, WRAM, the audio unit's RAM and its ports compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "game/natives/music_natives.h"
#include "game/natives/sound_upload.h"
#include "snes/apu_lock.h"
#include "guest/game_info.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/waves/waves_support.h"
#include "tests/waves/witness_support.h"

namespace {

using zvtest::Crafted;

constexpr u32 kEntry = 0x0CFF69;
constexpr u64 kLong = 100000000;

struct Upload {
  const char* name;
  u16 ret;  // the return word the caller's JSR leaves
  u8 db;
  u32 pointer;
  bool arms;
};
const Upload kBank = {"from $FEE0, pack $0D:8D46", 0xFEE2, 1, 0x0D8D46, true};
const Upload kBank0 = {"from $FEE0, pack $0C:8000", 0xFEE2, 2, 0x0C8000, true};
const Upload kSamples = {"from $FF31, pack $0F:A12E", 0xFF33, 1, 0x0FA12E, true};
const Upload kStart = {"from $FF59, pack $0D:8000", 0xFF5B, 0, 0x0D8000, true};
const Upload kStartWithBank = {"from $FF59 with DB 1", 0xFF5B, 1, 0x0D8000, false};
const Upload kSamplesBankPack = {"from $FF31, pack $0C:8000", 0xFF33, 1, 0x0C8000, false};
// A copy of the start-up pack in work RAM: not one of the eleven.
const Upload kUnknown = {"from $FF31, a pack in work RAM", 0xFF33, 1, 0x7E3000, false};

struct UploadMachine {
  zvtest::WaveMachine m;
  u8 ports[4];
};

class Spc63 : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zvtest::zorvek_image(&rom, &contract, &error, "zorvek_music.sfc")) << error;
    before_frames = {ZorvekNativeSpc63_BeforeFrame};
  }
  void TearDown() override {
    ZorvekNativeSpc63_ResetForTests();
    zorvek_native_music_reset_for_tests();
    unsetenv("ZORVEK_TIMING64");
    zvtest::WavesTest::TearDown();
  }

  // The transfer entered by the caller's JSR; the caller's tail returns with an
  // RTL to a WAI at $7E:2000.
  void enter(bool native, const Upload& u) {
    boot(native);
    ZorvekNativeSpc63_ResetForTests();
    start_apu_timeline();
    const u8 halt[] = {0xCB, 0x80, 0xFD};  // WAI; BRA to it
    std::memcpy(g_ram + 0x2000, halt, sizeof halt);
    std::memcpy(g_ram + 0x3000, rom.data() + rom_contract_lorom_offset(0x0D8000), 32);
    Crafted c{kEntry};
    c.p = 0x24;
    c.s = 0x01F0;
    c.db = u.db;
    c.a = 0x0077;
    c.x = 0x0100;
    c.entry_kind = 2;
    c.master = g_apu_last_sync_master + 1000;
    craft(c);
    for (u8 b : {0x7E, 0x1F, 0xFF}) g_ram[g_cpu.S--] = b;
    if (u.ret == 0xFF5B) g_ram[g_cpu.S--] = u.db;  // the caller's PLB
    g_ram[g_cpu.S--] = (u8)(u.ret >> 8);
    g_ram[g_cpu.S--] = (u8)u.ret;
    g_ram[0x1C] = (u8)u.pointer;
    g_ram[0x1D] = (u8)(u.pointer >> 8);
    g_ram[0x1E] = (u8)(u.pointer >> 16);
  }
  UploadMachine capture() {
    UploadMachine u{machine(), {}};
    RtlApuLock();
    g_apu_last_sync_master = g_cpu.master_clock;
    rtl_sync_apu_to_cpu_locked();
    RtlApuUnlock();
    u.m.aram.assign(g_snes->apu->audioRam, g_snes->apu->audioRam + sizeof g_snes->apu->audioRam);
    std::memcpy(u.ports, g_snes->apu->portsIn, 4);
    return u;
  }
  UploadMachine upload(bool native, const Upload& u, u64 slice) {
    enter(native, u);
    run(kEntry, slice);
    EXPECT_EQ(g_cpu.PB, 0x7E) << "the caller returned";
    return capture();
  }
};

void expect_same(const UploadMachine& on, const UploadMachine& off, const std::string& what) {
  zvtest::expect_same_machine(on.m, off.m, what);
  zvtest::expect_same_bytes(on.m.aram, off.m.aram, what + ": audio RAM");
  EXPECT_EQ(std::memcmp(on.ports, off.ports, 4), 0) << what << ": ports";
}

TEST_F(Spc63, UploadsMatchTheStockTransfer) {
  struct Case {
    const Upload* upload;
    bool extension;
    u64 slice;
  };
  const Case cases[] = {
      {&kBank, true, kLong},          {&kBank0, true, kLong},           {&kSamples, true, kLong},
      {&kStart, true, kLong},         {&kStart, true, 700},              {&kStart, false, kLong},
      {&kStartWithBank, true, kLong}, {&kSamplesBankPack, true, kLong}, {&kUnknown, true, kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.upload->name) + (c.extension ? "" : ", extension off") + ", slice " +
                 std::to_string(c.slice));
    if (c.extension) unsetenv("ZORVEK_TIMING64");
    else setenv("ZORVEK_TIMING64", "0", 1);
    const UploadMachine off = upload(false, *c.upload, c.slice);
    EXPECT_EQ(ZorvekNativeSpc63_Stats()->payload64 + ZorvekNativeSpc63_Stats()->reads, 0u);
    const UploadMachine on = upload(true, *c.upload, c.slice);
    const ZorvekSpc63Stats st = *ZorvekNativeSpc63_Stats();
    expect_same(on, off, c.upload->name);
    // The pack's first block (eight bytes to $0400) arrived.
    const u32 pack = rom_contract_lorom_offset(c.upload->pointer < 0x7E0000 ? c.upload->pointer : 0x0D8000);
    EXPECT_EQ(std::memcmp(&on.m.aram[0x0400], rom.data() + pack + 4, 8), 0);
    EXPECT_EQ(st.armed, c.upload->arms ? 1u : 0u);
    if (!c.upload->arms) {
      EXPECT_EQ(st.payload64 + st.reads, 0u) << "the engine performs the whole transfer";
      continue;
    }
    EXPECT_EQ(st.refused, 0u);
    EXPECT_GT(st.reads, 0u);
    EXPECT_GT(st.branches, 0u);
    if (c.extension) {
      EXPECT_GT(st.words64, 0u);
      EXPECT_EQ(st.writes64, 2u * 3 + 8) << "two blocks' headers and kicks, eight bytes";
      EXPECT_GT(st.payload64, 50u);
    } else {
      EXPECT_EQ(st.payload64 + st.words64 + st.writes64, 0u) << "only the waits ran natively";
    }
    if (c.slice < 10000) { EXPECT_GT(st.deadlines, 3u); }
  }
}

TEST_F(Spc63, AWitnessSurvivesTheFrameOnlyWhileItsPackHashes) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "a pack byte changed" : "the pack as it was");
    enter(true, kStart);
    // Passes with a short deadline until one yields inside the byte loop.
    u32 pc = kEntry;
    for (int pass = 0; pass < 2000; pass++) {
      for (auto f : before_frames) f();
      interp_bridge_set_master_deadline(g_cpu.master_clock + 150);
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      interp_bridge_set_master_deadline(0);
      pc = interp_bridge_lle_resume_pc();
      if (pc >= 0x0CFF85 && pc <= 0x0CFF98 && ZorvekNativeSpc63_Armed()) break;
    }
    ASSERT_TRUE(pc >= 0x0CFF85 && pc <= 0x0CFF98) << std::hex << pc;
    ASSERT_GT(ZorvekNativeSpc63_Stats()->deadlines, 0u);
    const u32 at = rom_contract_lorom_offset(0x0D8000) + 100;
    if (flip) g_rom[at] ^= 0x40, cart_rom_changed();
    ZorvekNativeSpc63_BeforeFrame();
    EXPECT_EQ(ZorvekNativeSpc63_Armed(), !flip);
    if (flip) g_rom[at] ^= 0x40, cart_rom_changed();
  }
}

TEST_F(Spc63, WitnessChangedInsideAStretchLeavesTheRestToTheEngine) {
  // After a deadline inside the transfer, one witness byte changed: the hook
  // at the resume PC refuses and the engine performs the rest (the change
  // undone after one instruction, as on the interpreter's side). The start-up
  // upload's entry S is $01EA: the routine's PHP byte there, the JSR's return
  // word above it.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the PHP byte", [] { g_ram[0x01EA] ^= 0x01; }},
      {"return word low", [] { g_ram[0x01EB] ^= 0x01; }},
      {"return word high", [] { g_ram[0x01EC] ^= 0x01; }},
      {"pack pointer bank", [] { g_ram[0x1E] ^= 0x01; }},
      {"pack pointer low", [] { g_ram[0x1C] ^= 0x01; }},
      {"DB", [] { g_cpu.DB ^= 0x01; }},
  };
  const ZorvekSpc63Stats* st = ZorvekNativeSpc63_Stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::PassSpoil p = zvtest::pass_spoil(0x0CFF6C, 0x0CFFC9, st, c.change);
    p.work = [=] { return st->reads + st->branches + st->payload64 + st->words64 + st->writes64; };
    p.armed = ZorvekNativeSpc63_Armed;
    const auto [on, off] =
        zvtest::spoiled_pair(&p, &after_pass, [&](bool native) { return upload(native, kStart, 700); });
    EXPECT_FALSE(p.armed_after);
    expect_same(on, off, c.name);
  }
}

TEST_F(Spc63, ObserversArmWithoutTouchingTheMachine) {
  // The observer itself, then the music natives' transfer entry, which calls it
  // before anything else.
  for (bool through_music : {false, true}) {
    SCOPED_TRACE(through_music ? "music transfer" : "observer");
    enter(true, kStart);
    zorvek_native_music_reset_for_tests();
    for (auto f : before_frames) f();
    const zvtest::WaveMachine before = machine();
    if (through_music) {
      u32 out = 0;
      ZorvekNativeMusic_Transfer(&g_cpu, g_cpu.S, 2, 0x0CFF5C, &out);
      EXPECT_EQ(ZorvekNativeSpc63_Stats()->armed, 1u);
      continue;
    }
    ZorvekNativeSpc63_ObserveEntry(&g_cpu, g_cpu.S, 2, 0x0CFF5D);  // not the return address
    EXPECT_EQ(ZorvekNativeSpc63_Stats()->armed, 0u);
    ZorvekNativeSpc63_ObserveEntry(&g_cpu, g_cpu.S, 2, 0x0CFF5C);
    EXPECT_EQ(ZorvekNativeSpc63_Stats()->armed, 1u);
    EXPECT_TRUE(ZorvekNativeSpc63_Armed());
    zvtest::expect_same_machine(machine(), before, "the observer only observes");
  }
}

}  // namespace
