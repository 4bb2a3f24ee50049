// The continuation modules on the synthetic image: registration of the 35
// descriptors (and its refusal when any checked ROM byte differs), the chains of
// the continuation hook driven through the engine's events, the tail hooks'
// proposals, the script fixture, and the exit-time report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/camera_tail.h"
#include "game/natives/endgame.h"
#include "game/natives/recovery.h"
#include "game/natives/revival.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "tests/support/support.h"

namespace {

constexpr u32 kOffsetMask = 0xFFFFF;
u32 offset_of(u32 pc) { return rom_contract_lorom_offset(pc) & kOffsetMask; }

// Bits lo..hi of a descriptor mask.
u64 bits(u32 lo, u32 hi) {
  u64 m = 0;
  for (u32 i = lo; i <= hi; i++) m |= 1ull << i;
  return m;
}

// The image in its centred-camera form, as the camera-centring option writes it.
std::vector<u8> centred_camera(const std::vector<u8>& stock) {
  std::vector<u8> image = stock;
  rom_contract_apply_camera_centring(image.data(), (u32)image.size());
  return image;
}

class Recovery : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  RomContractOwned contract;

  void SetUp() override {
    rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_music.sfc");
    ASSERT_EQ(rom.size(), 0x100000u) << "fixture zorvek_music.sfc is missing";
    load(rom);
  }
  void TearDown() override {
    unsetenv("ZORVEK_NATIVE_RECOVERY_REPORT");
    unsetenv("ZORVEK_SCRIPT_FIXTURE");
    rom_contract_inject(nullptr);
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
    interp_bridge_set_aot_continuation_hook(nullptr);
    zorvek_native_recovery_reset_for_tests();
  }

  // Boots the image with a contract taken from `contract_image` (the image
  // itself by default).
  void load(const std::vector<u8>& image, const std::vector<u8>* contract_image = nullptr) {
    const std::vector<u8>& from = contract_image ? *contract_image : image;
    std::string error;
    ASSERT_TRUE(rom_contract_fill(from.data(), (u32)from.size(), &contract, &error, &kRomScopeNoModules)) << error;
    rom_contract_inject(&contract.table);
    ASSERT_NE(SnesInit(image.data(), (u32)image.size()), nullptr);
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
    interp_bridge_set_aot_continuation_hook(nullptr);
    zorvek_native_recovery_reset_for_tests();
    std::memset(g_ram, 0, kWramSize);
    g_cpu.wram = g_ram;
  }

  // The guest state of the game's calls: m 1, x 0, native mode, D 0.
  static void mode(u8 pb, u8 db, u16 s) {
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x20);
    g_cpu.PB = pb;
    g_cpu.DB = db;
    g_cpu.D = 0;
    g_cpu.S = s;
  }
  static void put(u32 address, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) g_ram[address++ & 0x1FFF] = b;
  }
  static int event(u32 ev, u32 pc, u32 target, const AotContinuation* d, u16 stack, AotResumeProposal* out = nullptr) {
    return recovery_hook(ev, &g_cpu, pc, target, d, stack, out);
  }
  static const AotContinuation* row(u32 i) { return &zorvek_recovery_static_rows()[i]; }
};

TEST_F(Recovery, AllThirtyFiveRegisterAndTheHooksAreInstalled) {
  AotContinuation built[kZorvekRecoveryArray];
  ASSERT_EQ(zorvek_recovery_build(built, kZorvekRecoveryArray), 35u);
  EXPECT_EQ(built[21].call_site, 0x01CDDCu) << "the revival descriptor follows the static ones";
  EXPECT_EQ(built[22].call_site, 0x019389u) << "then the endgame ones";
  EXPECT_EQ(built[34].call_site, 0x019408u);
  for (u32 i = 0; i < 35; i++) EXPECT_TRUE(recovery_source(&built[i])) << "descriptor " << i;

  ZorvekNativeRecovery_BeforeFrame();
  ASSERT_TRUE(zorvek_recovery_configured());
  EXPECT_EQ(interp_bridge_continuation_count(), 35u);
  EXPECT_EQ(zorvek_recovery_counts()->registered, 35u);
  EXPECT_EQ(interp_bridge_continuation_hook(), recovery_hook);
  EXPECT_EQ(interp_bridge_continuation_guard(), recovery_source);
  u32 site = 0;
  EXPECT_EQ(interp_bridge_aot_tail_hook(&site), camera_tail);
  EXPECT_EQ(site, 0x0183F3u);
  EXPECT_EQ(interp_bridge_aot_indirect_long_tail_hook(&site), inline_tail);
  EXPECT_EQ(site, 0x008106u);
  EXPECT_EQ(interp_bridge_aot_indirect_long_call_tail_hook(&site), hud_tail);
  EXPECT_EQ(site, 0x0080E6u);

  // Registered once: later frames leave the set alone.
  interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
  ZorvekNativeRecovery_BeforeFrame();
  EXPECT_EQ(interp_bridge_continuation_count(), 0u);
}

TEST_F(Recovery, TheShippedEmptyContractRegistersNothing) {
  rom_contract_inject(nullptr);
  setenv("ZORVEK_NATIVE_RECOVERY_REPORT", (testing::TempDir() + "empty_report.json").c_str(), 1);
  for (int frame = 0; frame < 3; frame++) ZorvekNativeRecovery_BeforeFrame();
  EXPECT_FALSE(zorvek_recovery_configured());
  EXPECT_EQ(interp_bridge_continuation_count(), 0u);
  EXPECT_EQ(interp_bridge_continuation_hook(), nullptr);
  EXPECT_EQ(zorvek_recovery_counts()->registration_attempts, 3u);
  EXPECT_EQ(zorvek_recovery_counts()->failed_source_mask, bits(0, 34));
}

// One differing byte in a checked span: refused on every frame, one attempt
// counted per frame, and the mask names exactly the descriptors relying on it.
TEST_F(Recovery, OneChangedByteRefusesRegistrationEveryFrame) {
  const u64 endgame = bits(22, 34);
  const struct {
    u32 pc;
    u64 mask;
  } cases[] = {
      {0x008985, bits(0, 4)},                                       // the frame wait
      {0x01D4A2, (1u << 0) | (1u << 2)},                            // the HP loop's tail
      {0x01D4CE, (1u << 1) | (1u << 3)},                            // the MP loop's tail
      {0x01B810, (1u << 2) | bits(5, 8)},                           // the HP call in the boss routine
      {0x01D4D9, bits(0, 3)},                                       // restore_x
      {0x0180CA, bits(5, 8)},                                       // the dispatcher call
      {0x01B447, bits(9, 12)},                                      // a death-flash caller
      {0x01C650, bits(5, 12) | (1ull << 21) | endgame},             // the shared wait
      {0x0080F0, (1u << 4) | bits(13, 20) | endgame},               // the inline dispatcher
      {0x01B890, bits(15, 19) | endgame},                           // the script steps
      {0x01B8F0, (1u << 20) | endgame},                             // the reload step
      {0x01CDC0, 1ull << 21},                                       // consume and return
      {0x008D90, endgame},                                          // the resource loader
      {0x019292, (1u << 4) | endgame},                              // the owner's first call
  };
  setenv("ZORVEK_NATIVE_RECOVERY_REPORT", (testing::TempDir() + "mask_report.json").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "byte at $" << c.pc);
    load(rom);
    g_rom[offset_of(c.pc)] ^= 0x5A;
    for (u32 frame = 1; frame <= 2; frame++) {
      ZorvekNativeRecovery_BeforeFrame();
      EXPECT_FALSE(zorvek_recovery_configured());
      EXPECT_EQ(zorvek_recovery_counts()->registration_attempts, frame);
      EXPECT_EQ(zorvek_recovery_counts()->failed_source_mask, c.mask);
    }
    EXPECT_EQ(interp_bridge_continuation_count(), 0u);
    g_rom[offset_of(c.pc)] ^= 0x5A;
    ZorvekNativeRecovery_BeforeFrame();
    EXPECT_TRUE(zorvek_recovery_configured()) << "the next frame after the image is whole registers";
    EXPECT_EQ(zorvek_recovery_counts()->failed_source_mask, 0u);
  }
}

// The boss rows accept the stock call of the actor update dispatcher at
// $01:80CA and the centred-camera form; any third form fails.
TEST_F(Recovery, BossRowsAcceptTheStockAndTheCentredCameraForms) {
  const std::vector<u8> centred = centred_camera(rom);
  std::vector<u8> third = centred;
  third[offset_of(0x0183E0)] ^= 0x01;  // the centred routine with another handler
  std::vector<u8> other = rom;
  other[offset_of(0x0180CB)] = 0x00;  // a call of another routine

  const struct {
    const char* name;
    const std::vector<u8>* image;
    bool accepted;
  } forms[] = {{"stock", &rom, true}, {"centred", &centred, true}, {"third", &third, false}, {"other", &other, false}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    load(*f.image, &rom);
    for (u32 i = 5; i <= 8; i++) EXPECT_EQ(recovery_source(row(i)) != 0, f.accepted) << i;
    EXPECT_TRUE(recovery_source(row(4))) << "other groups do not depend on the form";
  }
}

// --- the recovery chain: the boss wait, then the HP and MP loops return into
// the boss routine, which resumes translated with its own return known.

struct BossChain {
  u16 s_take;  // S after the boss wait's take
  u32 boss_desc;
};

class RecoveryChain : public Recovery {
 protected:
  static constexpr u16 kS = 0x1F80;

  void SetUp() override {
    Recovery::SetUp();
    ZorvekNativeRecovery_BeforeFrame();
    ASSERT_TRUE(zorvek_recovery_configured());
  }
  // The boss wait at $01:B80B returns to $01:B80F: its take.
  void boss_take(u32 desc) {
    const u32 owner = row(desc)->owner_return_pc - 1;
    mode(1, 1, kS);
    put(kS + 1, {0x34, 0x12, (u8)owner, (u8)(owner >> 8)});
    event(kContinuationEventArmed, 0x01B80B, 0x0081B5, nullptr, kS - 3);
    event(kContinuationEventTaken, 0x0081BD, 0x01B80F, row(desc), kS + 2);
  }
  // A loop's wait: the arm at its long call (JSR, PHX, JSL below the boss frame).
  void loop_arm(u32 site) {
    mode(0, 1, kS - 7);
    event(kContinuationEventArmed, site, 0x008985, nullptr, kS - 7);
  }
  void loop_take(u32 desc) {
    mode(1, 1, kS - 4);
    event(kContinuationEventTaken, 0x00899A, row(desc)->return_pc, row(desc), kS - 2);
  }
  int loop_return(u32 desc, AotResumeProposal* out) {
    mode(1, 1, kS);
    return event(kContinuationEventFollowUp, 0, row(desc)->owner_return_pc, row(desc), kS - 2, out);
  }
};

TEST_F(RecoveryChain, HpThenMpLoopReturnIntoTheBossRoutine) {
  for (u32 boss : {7u, 8u}) {
    SCOPED_TRACE(boss);
    const int col = boss == 8 ? 1 : 0;
    const u32 owner = row(boss)->owner_return_pc;
    boss_take(boss);
    EXPECT_EQ(zorvek_recovery_counts()->takes[col], 1u);

    loop_arm(0x01D49E);
    loop_take(2);
    AotResumeProposal out{};
    ASSERT_EQ(loop_return(2, &out), 1);
    EXPECT_EQ(out.target, 0x01B812u);
    EXPECT_EQ(out.return_pc, owner);
    EXPECT_EQ(out.s, kS + 2);
    EXPECT_EQ(out.return_kind, 2);
    EXPECT_EQ(zorvek_recovery_counts()->hp_to_mp[col], 1u);

    loop_arm(0x01D4C8);
    loop_take(3);
    out = {};
    ASSERT_EQ(loop_return(3, &out), 1);
    EXPECT_EQ(out.target, 0x01B815u);
    EXPECT_EQ(out.return_pc, owner);
    EXPECT_EQ(zorvek_recovery_counts()->mp_to_plx[col], 1u);

    out = {};
    EXPECT_EQ(loop_return(3, &out), 0) << "the chain ended";
    EXPECT_EQ(zorvek_recovery_counts()->refusals[col], 0u);
  }
}

TEST_F(RecoveryChain, BreaksBetweenTakeAndReturnAreRefusedOrEndTheChain) {
  const struct {
    const char* name;
    void (*between)();
    u64 refusals;
  } cases[] = {
      {"state load", [] { g_rtl_state_generation++; }, 1},
      {"stack rewritten", [] { g_ram[kS + 1] ^= 1; }, 1},
      {"tokens reset", [] { recovery_hook(kContinuationEventReset, nullptr, 0, 0, nullptr, 0, nullptr); }, 0},
      {"boss owner's own return",
       [] {
         mode(1, 1, kS);
         AotResumeProposal out{};
         recovery_hook(kContinuationEventFollowUp, &g_cpu, 0, 0x0180CD, &zorvek_recovery_static_rows()[7], kS + 2,
                       &out);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvek_native_recovery_reset_for_tests();
    ZorvekNativeRecovery_BeforeFrame();
    boss_take(7);
    loop_arm(0x01D49E);
    loop_take(2);
    c.between();
    AotResumeProposal out{};
    EXPECT_EQ(loop_return(2, &out), 0);
    EXPECT_EQ(out.target, 0u);
    EXPECT_EQ(zorvek_recovery_counts()->refusals[0], c.refusals);
    EXPECT_EQ(zorvek_recovery_counts()->hp_to_mp[0], 0u);
  }
}

TEST_F(RecoveryChain, DeathFlashTakesCountByOwner) {
  for (u32 d : {9u, 10u, 11u, 12u, 12u}) event(kContinuationEventTaken, 0, row(d)->return_pc, row(d), 0);
  const ZorvekRecoveryCounts* c = zorvek_recovery_counts();
  EXPECT_EQ(c->render_takes[0], 1u);
  EXPECT_EQ(c->render_takes[1], 1u);
  EXPECT_EQ(c->wait_takes[0], 1u);
  EXPECT_EQ(c->wait_takes[1], 2u);
}

// --- the boss-script chain: a script step's wait returns, then the step's owner
// returns into the boss script, which resumes translated.

TEST_F(RecoveryChain, ScriptStepOwnersReturnIntoTheBossScript) {
  constexpr u16 s = 0x1E40;
  for (u32 k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    const AotContinuation* d = row(15 + k);
    const u16 owner = (u16)(d->owner_return_pc - 1);
    mode(0, 1, s);
    put(s + 1, {0xE0, 0xB8, 0x01, (u8)owner, (u8)(owner >> 8), 0x18, 0xB8});
    event(kContinuationEventArmed, 0x01B8DD, 0x0084E0, nullptr, s);
    mode(1, 1, s + 3);
    event(kContinuationEventTaken, 0x0084E8, 0x01B8E1, d, s + 3);
    EXPECT_EQ(zorvek_recovery_script_counts()->wait_takes[k], 1u);
    mode(1, 1, s + 5);
    AotResumeProposal out{};
    ASSERT_EQ(event(kContinuationEventFollowUp, 0, d->owner_return_pc, d, s + 3, &out), 1);
    EXPECT_EQ(out.target, d->owner_return_pc);
    EXPECT_EQ(out.return_pc, 0x01B819u);
    EXPECT_EQ(out.s, s + 5);
    EXPECT_EQ(out.return_kind, 2);
    EXPECT_EQ(zorvek_recovery_script_counts()->ancestor_returns[k], 1u);
  }
  // A take at another exit, or after the owner changed, is refused.
  mode(0, 1, s);
  put(s + 1, {0xE0, 0xB8, 0x01, 0xA4, 0xB8, 0x18, 0xB8});
  event(kContinuationEventArmed, 0x01B8DD, 0x0084E0, nullptr, s);
  mode(1, 1, s + 3);
  event(kContinuationEventTaken, 0x0084E9, 0x01B8E1, row(15), s + 3);
  EXPECT_EQ(zorvek_recovery_script_counts()->refusals, 1u);
  // The dialogue, audio and reload steps count their takes.
  for (u32 i : {13u, 14u, 20u, 20u}) event(kContinuationEventTaken, 0, row(i)->return_pc, row(i), 0);
  EXPECT_EQ(zorvek_recovery_script_counts()->dialogue_takes, 1u);
  EXPECT_EQ(zorvek_recovery_script_counts()->audio_takes, 1u);
  EXPECT_EQ(zorvek_recovery_script_counts()->reload_takes, 2u);
}

// --- revival

TEST_F(RecoveryChain, RevivalOwnerReturnsIntoItsCaller) {
  constexpr u16 s = 0x1E00;
  AotContinuation revival;
  ASSERT_EQ(ZorvekNativeRevivalDescriptors(&revival, 1), 1u);
  const auto arm = [&](u16 outer) {
    mode(0, 1, s);
    put(s + 1, {0xDF, 0xCD, 0x01, 0x11, 0x22, 0x33, 0x44, 0xD3, 0xD8, (u8)(outer - 1), (u8)((outer - 1) >> 8)});
    event(kContinuationEventArmed, 0x01CDDC, 0x0081B5, nullptr, s);
    mode(1, 1, s + 3);
  };
  for (u16 outer : {0xD45F, 0xD5B0, 0xBAFB, 0xDD22}) {
    SCOPED_TRACE(outer);
    arm(outer);
    event(kContinuationEventTaken, 0x0081BD, 0x01CDE0, &revival, s + 7);
    mode(1, 1, s + 9);
    AotResumeProposal out{};
    ASSERT_EQ(event(kContinuationEventFollowUp, 0, 0x01D8D4, &revival, s + 7, &out), 1);
    EXPECT_EQ(out.target, 0x01D8D4u);
    EXPECT_EQ(out.return_pc, 0x010000u | outer);
    EXPECT_EQ(out.s, s + 9);
  }
  EXPECT_EQ(ZorvekNativeRevivalGetStats()->ancestor_returns, 4u);
  EXPECT_EQ(ZorvekNativeRevivalGetStats()->refusals, 0u);

  // A foreign copy of the descriptor drops the witness without a refusal.
  arm(0xD45F);
  AotContinuation foreign = revival;
  foreign.extra_stack_bytes = 2;
  event(kContinuationEventTaken, 0x0081BD, 0x01CDE0, &foreign, s + 7);
  mode(1, 1, s + 9);
  AotResumeProposal out{};
  EXPECT_EQ(event(kContinuationEventFollowUp, 0, 0x01D8D4, &revival, s + 7, &out), 0);
  EXPECT_EQ(ZorvekNativeRevivalGetStats()->refusals, 1u) << "only the ancestor without a take is refused";
  // No proposal record: refused.
  arm(0xD45F);
  event(kContinuationEventTaken, 0x0081BD, 0x01CDE0, &revival, s + 7);
  mode(1, 1, s + 9);
  EXPECT_EQ(event(kContinuationEventFollowUp, 0, 0x01D8D4, &revival, s + 7, nullptr), 0);
  EXPECT_EQ(ZorvekNativeRevivalGetStats()->refusals, 2u);
  // An outer return whose caller is no near call of $01:D8CE never arms.
  g_rom[offset_of(0x01D45D)] ^= 1;
  arm(0xD45F);
  event(kContinuationEventTaken, 0x0081BD, 0x01CDE0, &revival, s + 7);
  EXPECT_EQ(ZorvekNativeRevivalGetStats()->refusals, 3u);
}

// --- endgame: inline dispatch, HUD and queue

class Endgame : public RecoveryChain {
 protected:
  static constexpr u16 s = 0x1D00;
  // The inline call of kind 0 at $01:92CD with entry A.
  void inline_arm(u8 a, u16 y = 0x0192) {
    mode(0, 1, s);
    g_cpu.A = a;
    g_cpu.X = 0x0123;
    g_cpu.Y = y;
    put(s + 1, {0xD0, 0x92, 0x01, 0x93, 0x92, 0x77});
    event(kContinuationEventArmed, 0x0192CD, 0x0080E9, nullptr, s);
  }
  // The dispatcher's state at its jump through $0004.
  void at_inline_jump(u32 target) {
    mode(1, 1, s + 3);
    g_cpu.A = (u16)((target >> 8) & 0xFF);
    put(0, {0x00, 0xD0, 0x92, 0x01, (u8)target, (u8)(target >> 8), 0x01});
  }
  const ZorvekEndgameStats* st() { return ZorvekNativeEndgameGetStats(); }
};

TEST_F(Endgame, InlineDispatchProposesTheChosenTarget) {
  // The owner of kind 0 with the scene ($01:9382) as its first table entry.
  std::vector<u8> scene = rom;
  scene[offset_of(0x0192D1)] = 0x82;
  scene[offset_of(0x0192D2)] = 0x93;
  load(scene);
  inline_arm(0);
  EXPECT_EQ(st()->armed[0], 1u);
  at_inline_jump(0x019382);
  AotResumeProposal out{};
  ASSERT_EQ(inline_tail(&g_cpu, 0x008106, 0x019382, &out), 1);
  EXPECT_EQ(out.target, 0x019382u);
  EXPECT_EQ(out.return_pc, 0x019294u);
  EXPECT_EQ(out.s, s + 3);
  EXPECT_EQ(out.return_kind, 2);
  event(kContinuationEventTaken, 0x008106, 0x019382, nullptr, s + 3);
  EXPECT_EQ(st()->proposals[0], 1u);
  EXPECT_EQ(st()->takes[0], 1u);
  EXPECT_EQ(st()->refusals, 0u);

  // A above 15 is refused; an in-range entry that is not approved counts nothing.
  inline_arm(16);
  EXPECT_EQ(st()->refusals, 1u);
  inline_arm(1);
  EXPECT_EQ(st()->refusals, 1u);
  EXPECT_EQ(st()->armed[0], 1u);
  EXPECT_EQ(st()->calls[0], 3u);

  // Any other arm before the jump drops the record.
  inline_arm(0);
  event(kContinuationEventArmed, 0x01B80B, 0x0081B5, nullptr, s);
  at_inline_jump(0x019382);
  out = {};
  EXPECT_EQ(inline_tail(&g_cpu, 0x008106, 0x019382, &out), 0);
  EXPECT_EQ(st()->refusals, 2u);
  // So does a native consumption of the table.
  inline_arm(0);
  ZorvekNativeEndgameConsumeInline(2);
  at_inline_jump(0x019382);
  EXPECT_EQ(inline_tail(&g_cpu, 0x008106, 0x019382, &out), 0);
  EXPECT_EQ(st()->native_inline[2], 1u);
  // A changed Y between the call and the jump is refused.
  inline_arm(0);
  at_inline_jump(0x019382);
  g_cpu.Y ^= 1;
  EXPECT_EQ(inline_tail(&g_cpu, 0x008106, 0x019382, &out), 0);
  EXPECT_EQ(st()->refusals, 4u);
}

TEST_F(Endgame, HudCallProposesALongReturn) {
  const auto arm = [&] {
    mode(0, 2, s);
    g_cpu.A = 0x000B;
    put(0x10, {0x0B, 0xD5, 0x02, 0x18});
    put(s + 1, {0xE3, 0x80, 0x00, 0x01, 0x2C, 0x8B, 0x01});
    event(kContinuationEventArmed, 0x0080E0, 0x0080E6, nullptr, s);
    mode(2, 2, s);
    g_cpu.A = 0x000B;
  };
  arm();
  EXPECT_EQ(st()->hud_armed, 1u);
  AotResumeProposal out{};
  ASSERT_EQ(hud_tail(&g_cpu, 0x0080E6, 0x02D50B, &out), 1);
  EXPECT_EQ(out.target, 0x02D50Bu);
  EXPECT_EQ(out.return_pc, 0x0080E4u);
  EXPECT_EQ(out.s, s);
  EXPECT_EQ(out.return_kind, 3) << "the pointer's target returns with a long return";
  event(kContinuationEventTaken, 0x0080E6, 0x02D50B, nullptr, s);
  EXPECT_EQ(st()->hud_takes, 1u);
  // The metadata changed before the jump: refused.
  arm();
  g_ram[0x12] = 0x03;
  EXPECT_EQ(hud_tail(&g_cpu, 0x0080E6, 0x02D50B, &out), 0);
  EXPECT_EQ(st()->hud_refusals, 1u);
  // A caller outside the three known ones never arms.
  arm();
  put(s + 5, {0x00, 0x90});
  event(kContinuationEventArmed, 0x0080E0, 0x0080E6, nullptr, s);
  EXPECT_EQ(st()->hud_refusals, 2u);
  EXPECT_EQ(st()->hud_calls, 4u);
}

TEST_F(Endgame, LoaderQueueResumesTheSceneAbove) {
  const AotContinuation* last = &interp_bridge_continuation_at(34)[0];
  ASSERT_EQ(last->call_site, 0x019408u);
  mode(0, 1, s);
  put(s + 1, {0xF9, 0x93, 0x01, 0xDB, 0x93, 0x93, 0x92});
  event(kContinuationEventArmed, 0x0193F6, 0x008D82, nullptr, s);
  mode(1, 1, s + 3);
  event(kContinuationEventTaken, 0x008DFD, 0x01940C, last, s + 3);
  EXPECT_EQ(st()->brannic_wait_takes[12], 1u);
  mode(1, 1, s + 5);
  AotResumeProposal out{};
  ASSERT_EQ(event(kContinuationEventFollowUp, 0, 0x0193DC, last, s + 3, &out), 1);
  EXPECT_EQ(out.target, 0x0193DCu);
  EXPECT_EQ(out.return_pc, 0x019294u);
  EXPECT_EQ(out.s, s + 5);
  EXPECT_EQ(st()->queue_ancestors, 1u);
  // Without the arm the ancestor is refused.
  event(kContinuationEventTaken, 0x008DFD, 0x01940C, last, s + 3);
  EXPECT_EQ(event(kContinuationEventFollowUp, 0, 0x0193DC, last, s + 3, &out), 0);
  EXPECT_EQ(st()->refusals, 2u) << "the take and the ancestor";
}

// --- camera tail (the centred form of the image)

TEST_F(Recovery, CameraTailProposesTheDispatcherInTheCentredForm) {
  const std::vector<u8> centred = centred_camera(rom);
  load(centred);
  constexpr u16 s = 0x1F20;
  const ZorvekCameraStats* st = ZorvekNativeCameraGetStats();
  const auto arm = [&](u32 target) {
    mode(1, 1, s);
    put(s + 1, {0xCC, 0x80});
    event(kContinuationEventArmed, 0x0180CA, target, nullptr, s);
  };
  arm(0x0183D8);
  EXPECT_EQ(st->armed, 1u);
  AotResumeProposal out{};
  ASSERT_EQ(camera_tail(&g_cpu, 0x0183F3, 0x01A7B5, &out), 1);
  EXPECT_EQ(out.target, 0x01A7B5u);
  EXPECT_EQ(out.return_pc, 0x0180CDu);
  EXPECT_EQ(out.s, s);
  EXPECT_EQ(out.return_kind, 2);
  event(kContinuationEventTaken, 0x0183F3, 0x01A7B5, nullptr, s);
  EXPECT_EQ(st->takes, 1u);
  // The jump reached again without a new arm.
  EXPECT_EQ(camera_tail(&g_cpu, 0x0183F3, 0x01A7B5, &out), 0);
  EXPECT_EQ(st->refusals, 1u);
  // A take whose stack differs from the recorded S.
  arm(0x0183D8);
  ASSERT_EQ(camera_tail(&g_cpu, 0x0183F3, 0x01A7B5, &out), 1);
  event(kContinuationEventTaken, 0x0183F3, 0x01A7B5, nullptr, s - 2);
  EXPECT_EQ(st->refusals, 2u);
  // The stock call of the dispatcher never arms.
  arm(0x01A7B5);
  EXPECT_EQ(st->calls, 2u);
  EXPECT_EQ(camera_tail(&g_cpu, 0x0183F3, 0x01A7B5, &out), 0);
  EXPECT_EQ(st->refusals, 3u);
  // The contract taken from the stock image describes the centred code; an image
  // with only some of the centring patches does not match it.
  load(centred, &rom);
  arm(0x0183D8);
  EXPECT_EQ(st->armed, 1u);
  std::vector<u8> partly = centred;
  partly[offset_of(0x018408)] = rom[offset_of(0x018408)] ^ 0x40;
  load(partly, &rom);
  arm(0x0183D8);
  EXPECT_EQ(st->armed, 0u);
  EXPECT_EQ(st->refusals, 1u);
}

// --- script fixture

TEST_F(Recovery, ScriptFixtureSwapsThePointerOncePerGeneration) {
  const auto ready = [] {
    mode(1, 1, 0x1F00);
    g_cpu.X = 0;
    g_cpu.Y = 0x0040;
    g_cpu.A = 0xC3;
    put(0x1F01, {0x9C, 0x80});
    g_ram[0x0540] = 0xC8;
    g_ram[0x0558] = 1;
    g_ram[0x055B] = 0;
    g_ram[0x1030] = 0x40;
    g_ram[0x1031] = 0;
    g_ram[0x00A1] = 0x12;
    g_ram[0x00A2] = 0xC3;
  };
  const struct {
    const char* value;
    u16 pointer;  // 0: nothing applies
  } cases[] = {{"30", 0xC6AF}, {"39", 0xCAB1}, {"text", 0xC45B}, {"3", 0}, {"300", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    load(rom);
    setenv("ZORVEK_SCRIPT_FIXTURE", c.value, 1);
    ZorvekNativeEndgameBeforeFrame();
    PreOpcodeHookFn hooks[4];
    const u32 n = interp_bridge_pre_opcode_hooks_at(0x01CC9A, hooks, 4);
    ready();
    script_fixture_hook(&g_cpu, 0x01CC9A);
    const u16 pointer = (u16)(g_ram[0xA1] | g_ram[0xA2] << 8);
    if (!c.pointer) {
      EXPECT_EQ(pointer, 0xC312);
      continue;
    }
    EXPECT_GE(n, 1u);
    EXPECT_EQ(pointer, c.pointer);
    ready();
    script_fixture_hook(&g_cpu, 0x01CC9A);
    EXPECT_EQ((u16)(g_ram[0xA1] | g_ram[0xA2] << 8), 0xC312) << "once per generation";
    g_rtl_state_generation++;
    ZorvekNativeEndgameBeforeFrame();
    script_fixture_hook(&g_cpu, 0x01CC9A);
    EXPECT_EQ((u16)(g_ram[0xA1] | g_ram[0xA2] << 8), c.pointer) << "again after a state load";
    EXPECT_EQ(ZorvekNativeEndgameGetStats()->script_fixture_applied, 2u);
  }
}

// --- report

TEST_F(RecoveryChain, ReportHoldsEveryCounterInItsOrder) {
  boss_take(8);
  event(kContinuationEventTaken, 0, row(13)->return_pc, row(13), 0);
  ZorvekNativeEndgameConsumeMusic(3);
  ZorvekNativeEndgameRefuseMusic(6);
  ZorvekNativeEndgameRefuseMusic(7);  // no such service
  const std::string expected =
      "{\"registered\":35,\"registration_attempts\":0,\"failed_source_mask\":0,"
      "\"main\":{\"takes\":0,\"hp_to_mp\":0,\"mp_to_plx\":0,\"refusals\":0},"
      "\"render\":{\"takes\":1,\"hp_to_mp\":0,\"mp_to_plx\":0,\"refusals\":0},"
      "\"death_flash\":{\"9321\":{\"render_takes\":0,\"wait_takes\":0},\"B449\":{\"render_takes\":0,\"wait_takes\":0}},"
      "\"boss_script\":{\"dialogue_takes\":1,\"audio_takes\":0,\"reload_takes\":0,\"wait_takes\":[0,0,0,0,0],"
      "\"ancestor_returns\":[0,0,0,0,0],\"refusals\":0},"
      "\"revival\":{\"wait_takes\":0,\"ancestor_returns\":0,\"refusals\":0},"
      "\"camera_tail\":{\"calls\":0,\"armed\":0,\"proposals\":0,\"takes\":0,\"refusals\":0},"
      "\"endgame_inline\":{\"calls\":[0,0,0],\"armed\":[0,0,0],\"proposals\":[0,0,0],\"takes\":[0,0,0],"
      "\"refusals\":0,\"brannic_wait_takes\":[0,0,0,0,0,0,0,0,0,0,0,0,0],\"queue_ancestors\":0,"
      "\"hud_calls\":0,\"hud_armed\":0,\"hud_proposals\":0,\"hud_takes\":0,\"hud_refusals\":0,"
      "\"native_inline\":[0,0,0,0,0,0],\"script_fixture_applied\":0,\"native_music\":[0,0,0,1,0,0,0],"
      "\"native_music_refusals\":[0,0,0,0,0,0,1]}}\n";
  EXPECT_EQ(zorvek_recovery_report_text(), expected);
  const std::string path = testing::TempDir() + "recovery_report.json";
  ASSERT_TRUE(zorvek_recovery_write_report(path.c_str()));
  const std::vector<u8> file = zvtest::read_file(path);
  EXPECT_EQ(std::string(file.begin(), file.end()), expected);
  EXPECT_FALSE(zorvek_recovery_write_report((testing::TempDir() + "no/such/dir/r.json").c_str()));
}

// The switch names the file the report is written to when the process exits.
TEST_F(Recovery, ReportIsWrittenAtExitOnlyWithTheSwitch) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const std::string path = testing::TempDir() + "exit_report.json";
    std::remove(path.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      if (on) setenv("ZORVEK_NATIVE_RECOVERY_REPORT", path.c_str(), 1);
      else unsetenv("ZORVEK_NATIVE_RECOVERY_REPORT");
      zorvek_native_recovery_reset_for_tests();
      ZorvekNativeRecovery_BeforeFrame();
      ZorvekNativeRecovery_BeforeFrame();
      std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<u8> file = zvtest::read_file(path);
    const std::string text(file.begin(), file.end());
    if (!on) {
      EXPECT_TRUE(text.empty());
      continue;
    }
    EXPECT_EQ(text.rfind("{\"registered\":35,\"registration_attempts\":1,\"failed_source_mask\":0,\"main\":{", 0), 0u)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  }
}

}  // namespace
