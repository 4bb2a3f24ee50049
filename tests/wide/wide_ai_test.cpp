// Margin actor activity through the engine: the guest routines of the
// zorvek_wide_ai image at the four sites read the actors' bytes interpreted,
// with the binding's pre-opcode hook at the sites and its world read filter
// installed as the bus read filter. What each site saw is stored by the guest
// and read back here.
#include "game/wide/wide_ai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/game_host.h"
#include "game/binding/rom_contract.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "tests/support/zorvek_image.h"

namespace {

constexpr u32 kAnimLoop = 0x0180AF, kAnimCall = 0x0180CA, kOtherAnim = 0x018100, kAiLoop = 0x028060, kOtherAi = 0x028088;
constexpr u32 kRoom = 3;
constexpr int kCamX = 100, kCamY = 60;
constexpr int kExtra16x9 = 71;  // per side of the 398-column frame

u8 world_filter(u32 offset, u8 value, const WramReadContext* ctx) {
  return ZorvekHost_WorldRead(offset, value, ctx, g_ram);
}

void put16(u32 a, u32 v) {
  g_ram[a] = (u8)v;
  g_ram[a + 1] = (u8)(v >> 8);
}

// Actor k (1..31) at room position (x, y), live, AI kind `kind` (byte 24).
void actor(u32 k, int x, int y, u8 kind = 2) {
  const u32 a = 0x0500 + 64 * k;
  for (u32 i = 0; i < 64; i++) g_ram[a + i] = 0;
  g_ram[a] = 0xC0;
  put16(a + 2, (u32)x & 0xFFFF);
  put16(a + 4, (u32)y & 0xFFFF);
  g_ram[a + 24] = kind;
  g_ram[a + 0x1B] = 9;  // the AI timer
}

class WideAI : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  RomContractOwned contract;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(zvtest::zorvek_image(&rom, &contract, &error, "zorvek_wide_ai.sfc")) << error;
    rom_contract_inject(&contract.table);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    for (u32 pc : {kWideAISiteAi, kWideAISiteTimer, kWideAISiteAnim, kWideAISiteAnimAlt})
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, ZorvekHost_WideActorOpcode));
    cpu_set_wram_read_filter_hook(world_filter);
    g_config.widescreen_enabled = true;
    ZorvekWide_SetZoom(100);
    ZorvekWideAI_Init(rom.data(), (u32)rom.size(), &g_cpu);
    ordinary_room();
  }
  void TearDown() override {
    cpu_set_wram_read_filter_hook(nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ZorvekWide_SetZoom(100);
    g_config.widescreen_enabled = false;
    ZorvekWideAI_Init(nullptr, 0, nullptr);
    rom_contract_inject(nullptr);
  }

  // Room 3 as the game leaves it while in play, the camera at (100, 60), no actors.
  void ordinary_room() {
    for (u32 i = 0; i < 0x2000; i++) g_ram[i] = 0;
    const u8* row = rom.data() + rom_contract_lorom_offset(0x05B2DF + 56 * kRoom);
    for (u32 i = 0; i < 56; i++) g_ram[0x0050 + i] = row[i];
    put16(0x048E, kRoom);
    put16(0x0492, 8 * 64 - 16);
    put16(0x0494, 8 * 48 - 14);
    const u8 maps[6] = {0x00, 0x00, 0x7F, 0x00, 0x40, 0x7F};
    for (u32 i = 0; i < 6; i++) g_ram[0x0088 + i] = maps[i];
    g_ram[0x023D] = 15;
    g_ram[0x0275] = 0x81;
    g_ram[0x0500] = 0xC0;
    g_ram[0x0520] = 1;
    put16(0x0480, kCamX);
    put16(0x0482, kCamY);
  }

  void begin(int margin, bool in_play = true) { ZorvekWideAI_BeginFrame(RtlStateGeneration(), margin, in_play); }

  // Runs the routine at pc interpreted until its WAI.
  void run(u32 pc, u16 x = 0) {
    g_cpu.A = 0;
    g_cpu.X = x;
    g_cpu.Y = 0;
    g_cpu.S = 0x01F0;
    g_cpu.D = 0;
    g_cpu.DB = g_cpu.PB = (u8)(pc >> 16);
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x24);
    interp_bridge_set_master_deadline(0);
    for (int pass = 0; pass < 100; pass++) {
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      if (interp_bridge_lle_took_wai()) return;
      pc = interp_bridge_lle_resume_pc();
    }
    ADD_FAILURE() << "the routine did not reach its WAI";
  }

  // What the sites saw of actor k: the flags byte (animation and AI) and the timer.
  static u8 anim_seen(u32 k) { return g_ram[0x1000 + 64 * k]; }
  static u8 ai_seen(u32 k) { return g_ram[0x1800 + 64 * (k - 1)]; }
  static u8 timer_seen(u32 k) { return g_ram[0x1801 + 64 * (k - 1)]; }
};

struct ViewCase {
  const char* name;
  int zoom, margin;
  int dx, dy;  // the actor's position relative to the camera
  bool active;
  int cam_x = kCamX;
};

TEST_F(WideAI, ActorsInsideTheWideViewAndTheRoomKeepMoving) {
  const ViewCase cases[] = {
      {"10 px left of the native screen at 16:9", 100, kExtra16x9, -10, 50, true},
      {"at the right margin's last column", 100, kExtra16x9, 256 + kExtra16x9 - 1, 50, true},
      {"one column beyond the right margin", 100, kExtra16x9, 256 + kExtra16x9, 50, false},
      // The native screen's edges: its last column and row run anyway.
      {"the native screen's first column", 100, kExtra16x9, 0, 50, false},
      {"one column left of the native screen", 100, kExtra16x9, -1, 50, true},
      {"the native screen's last column", 100, kExtra16x9, 255, 50, false},
      {"one column right of the native screen", 100, kExtra16x9, 256, 50, true},
      {"zoom 125, margins 0: the screen's last row", 125, 0, 100, 223, false},
      {"zoom 125, margins 0: one row below the screen", 125, 0, 100, 224, true},
      {"one column beyond the left margin", 100, kExtra16x9, -kExtra16x9 - 1, 50, false},
      {"below the native screen at 16:9 (no vertical extra)", 100, kExtra16x9, 100, 230, false},
      {"on the native screen (the game moves it anyway)", 100, kExtra16x9, 20, 20, false},
      {"zoom 125, margins 0: just below the screen", 125, 0, 100, 230, true},
      {"zoom 125, margins 0: beyond the zoomed view", 125, 0, 100, 260, false},
      {"left of the room, inside the margin", 100, kExtra16x9, -40, 50, false, 30},
      {"right of the room, inside the margin", 100, kExtra16x9, 256 + 10, 50, false, 300},
      {"at the room's right edge, inside the margin", 100, kExtra16x9, 256 + 10, 50, true, 200},
      {"at 4:3 nothing is widened", 100, 0, -10, 50, false},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZorvekWide_SetZoom(c.zoom);
    ordinary_room();
    put16(0x0480, (u32)c.cam_x);
    actor(1, c.cam_x + c.dx, kCamY + c.dy);     // AI kind 2: animated at $AB31
    actor(2, c.cam_x + c.dx, kCamY + c.dy, 1);  // kind 1: animated at $AC4F
    const u64 ai0 = ZorvekWideAI_AIReads(), anim0 = ZorvekWideAI_AnimationReads();
    begin(c.margin);
    run(kAnimLoop);
    EXPECT_EQ(anim_seen(1), c.active ? 0xC8 : 0xC0);
    EXPECT_EQ(anim_seen(2), c.active ? 0xC8 : 0xC0);
    EXPECT_EQ(g_ram[0x0540], 0xC0) << "WRAM itself is never written";
    put16(0x03B0, 0);
    run(kAiLoop);
    EXPECT_EQ(ai_seen(1), c.active ? 0xC8 : 0xC0) << "AI kind 2";
    EXPECT_EQ(ai_seen(2), c.active ? 0xC8 : 0xC0) << "AI kind 1";
    EXPECT_EQ(timer_seen(1), c.active ? 0 : 9) << "the timer of an AI kind 2 actor";
    EXPECT_EQ(timer_seen(2), 9) << "kind 1 keeps its timer";
    EXPECT_EQ(ZorvekWideAI_AIReads() - ai0, c.active ? 2u : 0u);
    EXPECT_EQ(ZorvekWideAI_AnimationReads() - anim0, c.active ? 2u : 0u);
    EXPECT_EQ(g_ram[0x0540 + 0x1B], 9);
  }
}

TEST_F(WideAI, EveryActorOfTheLoopsIsJudgedOnItsOwn) {
  // Actors 1-31 alternate between the left margin and beyond it; actor 32 (the
  // follower's record) sits in the margin but is never rewritten.
  for (u32 k = 1; k <= 32; k++) actor(k, kCamX + (k % 2 || k == 32 ? -20 : -200), kCamY + 40, k % 3 == 0 ? 1 : 2);
  begin(kExtra16x9);
  run(kAnimLoop);
  u64 expected = 0;
  for (u32 k = 1; k <= 32; k++) {
    const bool active = k % 2 && k < 32;
    expected += active;
    EXPECT_EQ(anim_seen(k), active ? 0xC8 : 0xC0) << "actor " << k;
  }
  put16(0x03B0, 0);
  run(kAiLoop);
  for (u32 k = 1; k < 32; k++) EXPECT_EQ(ai_seen(k), k % 2 ? 0xC8 : 0xC0) << "actor " << k;
  EXPECT_EQ(ZorvekWideAI_AnimationReads(), expected);
  EXPECT_EQ(ZorvekWideAI_AIReads(), expected);
}

// Reads the filter must leave alone: the same code reached another way, an
// actor that is not an ordinary live one, a room that is not ordinary.
TEST_F(WideAI, ReadsOutsideTheKnownSituationPassUnchanged) {
  struct Case {
    const char* name;
    void (*spoil)(std::vector<u8>& rom);
    bool through_other_caller;
    bool timer_zeroed = false;  // the timer rule does not look at bit 3
    bool at_the_call = false;   // the walk skips the actor: enter at its call ($01:80CA) for it
  };
  const Case cases[] = {
      {"the sites called from elsewhere", nullptr, true},
      {"bit 3 already set", [](std::vector<u8>&) { g_ram[0x0540] |= 8; }, false, true},
      {"byte 30 set", [](std::vector<u8>&) { g_ram[0x0540 + 30] = 1; }, false},
      {"byte 1 has a low bit", [](std::vector<u8>&) { g_ram[0x0541] = 4; }, false},
      {"bit 6 clear", [](std::vector<u8>&) { g_ram[0x0540] = 0x80; }, false, false, true},
      {"byte 24 is 3", [](std::vector<u8>&) { g_ram[0x0540 + 24] = 3; }, false},
      {"the room is loading", [](std::vector<u8>&) { g_ram[0x100E] = 1; }, false},
      {"$0275 is not $81", [](std::vector<u8>&) { g_ram[0x0275] = 0x80; }, false},
      {"room 75", [](std::vector<u8>&) { put16(0x048E, 75); }, false},
      {"the room block differs from the table", [](std::vector<u8>&) { g_ram[0x006D] ^= 1; }, false},
      {"the scroll limit is not the room's", [](std::vector<u8>&) { put16(0x0492, 8 * 64 - 15); }, false},
      {"the second metatile map moved", [](std::vector<u8>&) { g_ram[0x008C] = 0x48; }, false},
      {"the room table row patched in the ROM after start",
       [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x05B2DF + 56 * kRoom + 10)] ^= 0x55; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u8> saved = rom;
    ordinary_room();
    actor(1, kCamX - 10, kCamY + 50);
    if (c.spoil) c.spoil(rom);
    const u8 flags = g_ram[0x0540], timer = g_ram[0x055B];
    begin(kExtra16x9);
    ASSERT_TRUE(ZorvekWideAI_Enabled());
    if (c.through_other_caller) {
      run(kOtherAnim, 64);
      run(kOtherAi, 0);
    } else {
      run(c.at_the_call ? kAnimCall : kAnimLoop, c.at_the_call ? 64 : 0);
      put16(0x03B0, 0);
      run(kAiLoop);
    }
    EXPECT_EQ(anim_seen(1), flags);
    EXPECT_EQ(ai_seen(1), flags);
    EXPECT_EQ(timer_seen(1), c.timer_zeroed ? 0 : timer);
    EXPECT_EQ(ZorvekWideAI_AIReads() + ZorvekWideAI_AnimationReads(), 0u);
    rom = saved;
  }
}

// Reads of translated code carry no instruction address: the live CPU must
// then be in the site's state (bank 1 only; no observation needed).
TEST_F(WideAI, TranslatedAnimationReadsAreJudgedByTheLiveCpu) {
  actor(1, kCamX - 10, kCamY + 50);
  begin(kExtra16x9);
  struct Case {
    const char* name;
    u16 x, ret;
    u8 bank;
    u8 expected;
  };
  const Case cases[] = {
      {"X names the record, return to $80CC", 64, 0x80CC, 1, 0xC8},
      {"X names another record", 128, 0x80CC, 1, 0xC0},
      {"another return address", 64, 0x80CF, 1, 0xC0},
      {"program bank 2 (the AI reads come from the engine only)", 64, 0x80CC, 2, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cpu.X = c.x;
    g_cpu.Y = 0x1234;
    g_cpu.S = 0x01E0;
    g_cpu.D = 0;
    g_cpu.DB = g_cpu.PB = c.bank;
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x24);
    put16(0x01E1, c.ret);
    ASSERT_EQ(cpu_current_wram_context(), nullptr);
    EXPECT_EQ(cpu_read8(&g_cpu, c.bank, 0x0540), c.expected);
  }
  EXPECT_EQ(ZorvekWideAI_AnimationReads(), 1u);
}

// The per-frame enable: the code forms at $01:80CA and the contract spans.
TEST_F(WideAI, TheFilterRunsOnlyOverTheKnownCode) {
  std::vector<u8> centred = rom;
  ASSERT_TRUE(rom_contract_apply_camera_centring(centred.data(), (u32)centred.size()));
  struct Case {
    const char* name;
    std::vector<u8> image;
    void (*spoil)(std::vector<u8>&);
    bool in_play;
    bool enabled;
  };
  const Case cases[] = {
      {"the stock form", rom, nullptr, true, true},
      {"the camera-centred form with its two spans", centred, nullptr, true, true},
      {"not in play", rom, nullptr, false, false},
      {"a changed byte at the AI site", rom, [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x029745)] ^= 1; },
       true, false},
      {"a changed byte of the second animation site",
       rom, [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x01ACEE)] ^= 1; }, true, false},
      {"another call at $01:80CA", rom, [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x0180CB)] = 0xB6; },
       true, false},
      {"the centred form with its camera routine changed", centred,
       [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x018600)] ^= 1; }, true, false},
      {"the centred form with its caller block changed", centred,
       [](std::vector<u8>& r) { r[rom_contract_lorom_offset(0x01807A)] ^= 1; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> image = c.image;
    if (c.spoil) c.spoil(image);
    ZorvekWideAI_Init(image.data(), (u32)image.size(), &g_cpu);
    begin(kExtra16x9, c.in_play);
    EXPECT_EQ(ZorvekWideAI_Enabled(), c.enabled);
  }
  // The shipped (empty) table declines; so does a smaller image.
  ZorvekWideAI_Init(rom.data(), (u32)rom.size(), &g_cpu);
  rom_contract_inject(nullptr);
  begin(kExtra16x9);
  EXPECT_FALSE(ZorvekWideAI_Enabled());
  rom_contract_inject(&contract.table);
  ZorvekWideAI_Init(rom.data(), 1u << 19, &g_cpu);
  begin(kExtra16x9);
  EXPECT_FALSE(ZorvekWideAI_Enabled());
}

TEST_F(WideAI, AnObservationServesOnlyItsFrameAndItsRead) {
  actor(1, kCamX - 10, kCamY + 50);
  begin(kExtra16x9);
  // A new generation after the begin-frame: the hooks observe nothing.
  g_rtl_state_generation++;
  run(kAnimLoop);
  EXPECT_EQ(anim_seen(1), 0xC0);
  begin(kExtra16x9);
  run(kAnimLoop);
  EXPECT_EQ(anim_seen(1), 0xC8);
  // The observation at $01:AB31 is taken by the site's own read: a second read
  // of the byte by the same instruction context finds none.
  WramReadContext ctx{kWideAISiteAnim, 0x01E0, 0, 1, 1, 0, 0, 1};
  g_cpu.X = 64;
  g_cpu.S = 0x01E0;
  g_cpu.DB = g_cpu.PB = 1;
  put16(0x01E1, 0x80CC);
  ZorvekWideAI_ObserveOpcode(&g_cpu, kWideAISiteAnim, RtlStateGeneration());
  EXPECT_EQ(ZorvekWideAI_FilterRead(0x0540, 0xC0, &ctx, &g_cpu, RtlStateGeneration()), 0xC8);
  EXPECT_EQ(ZorvekWideAI_FilterRead(0x0540, 0xC0, &ctx, &g_cpu, RtlStateGeneration()), 0xC0);
  // Any read in between clears it.
  ZorvekWideAI_ObserveOpcode(&g_cpu, kWideAISiteAnim, RtlStateGeneration());
  ZorvekWideAI_FilterRead(0x0000, 0, &ctx, &g_cpu, RtlStateGeneration());
  EXPECT_EQ(ZorvekWideAI_FilterRead(0x0540, 0xC0, &ctx, &g_cpu, RtlStateGeneration()), 0xC0);
  // At the AI site the record must be the pair's first (return $954A) or
  // second (return $9572) actor.
  struct PairCase {
    u16 pair, x, ret;
    u8 expected;
  };
  const PairCase pairs[] = {{0, 0, 0x954A, 0xC8}, {0, 64, 0x9572, 0xC8}, {0, 64, 0x954A, 0xC0},
                            {128, 0, 0x9572, 0xC0}, {64, 64, 0x954A, 0xC0}};
  actor(2, kCamX - 10, kCamY + 50);
  for (const PairCase& p : pairs) {
    SCOPED_TRACE(testing::Message() << "pair " << p.pair << " X " << p.x << " return " << p.ret);
    put16(0x03B0, p.pair);
    put16(0x01E1, p.ret);
    put16(0x01E3, 0x806E);
    g_ram[0x01E5] = 2;
    g_cpu.X = p.x;
    g_cpu.DB = g_cpu.PB = 2;
    const WramReadContext ai{kWideAISiteAi, 0x01E0, 0, 2, 1, 0, 0, 1};
    ZorvekWideAI_ObserveOpcode(&g_cpu, kWideAISiteAi, RtlStateGeneration());
    EXPECT_EQ(ZorvekWideAI_FilterRead(0x0540 + p.x, 0xC0, &ai, &g_cpu, RtlStateGeneration()), p.expected);
  }
  g_cpu.DB = g_cpu.PB = 1;
  // A CPU in another mode is not observed (16-bit accumulator).
  cpu_state_unpack_p(&g_cpu, 0x04);
  ZorvekWideAI_ObserveOpcode(&g_cpu, kWideAISiteAnim, RtlStateGeneration());
  EXPECT_EQ(ZorvekWideAI_FilterRead(0x0540, 0xC0, &ctx, &g_cpu, RtlStateGeneration()), 0xC0);
}

}  // namespace
