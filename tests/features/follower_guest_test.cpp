// The follower and the cameo's collision body on the guest code of the
// synthetic image, interpreted frame after frame with their opcode hooks and
// read filters installed: the actor step at $01:80BB (the command routine with
// its two selector calls, the bounds probe, the movement step, the collision
// pass), a navigation room with its map at $7F:4000 and its attributes in the
// ROM at $03:9000. Each case runs with the image's contract (both features
// qualify) and with the shipped, empty one (neither does; the game's own code
// decides alone).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/tier_dispatch.h"
#include "game/features/easter_collision.h"
#include "game/features/follower_internal.h"
#include "game/features/quality_options.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"
#include "snes/snes.h"
#include "tests/support/actor_scene.h"
#include "tests/support/zorvek_image_test.h"

namespace {

using namespace zorvek_follower;

constexpr u32 kAlly = 2048, kNear = 64;
constexpr u16 kStackTop = 0x01F0;
constexpr i32 kCameoX = 1232, kCameoY = 1008;

bool s_cameo_stands = false;
bool cameo_body(const u8* wram, u64 generation, i32* x, i32* y) {
  if (!s_cameo_stands || wram != g_ram || generation != RtlStateGeneration()) return false;
  *x = kCameoX;
  *y = kCameoY;
  return true;
}

u8 read_chain(u32 offset, u8 value, const WramReadContext* c) {
  value = ZorvekFollower_FilterRead(offset, value, c, g_ram);
  return ZorvekEasterCollision_FilterRead(offset, value, c, g_ram);
}

void put16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
u16 get16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// Test hooks chained behind the follower's at the same PCs, in the ally's step.
u32 s_bump_at = 0;       // bumps the state generation at this PC
u32 s_stack_poke = 0;    // changes the byte at S+1 at $01:81B4, puts it back at $01:81BA
u8 s_stack_saved = 0;
void test_hook(CpuState* cpu, u32 pc) {
  pc &= 0x7FFFFF;
  if (cpu->X != 2048) return;  // the ally's step only
  if (pc == s_bump_at) g_rtl_state_generation++;
  if (s_stack_poke && pc == 0x0181B4) {
    s_stack_saved = g_ram[cpu->S + 1];
    g_ram[cpu->S + 1] ^= 0x40;
  }
  if (s_stack_poke && pc == 0x0181BA) g_ram[cpu->S + 1] = s_stack_saved;
}

// The scheduler walk goes on to the next slot after a slot's calls; a step here
// is one actor's: after its per-slot call the walk returns at $01:80E3.
void one_slot(CpuState*, u32 pc) {
  if ((pc & 0x7FFFFF) == 0x0180D1) interp_bridge_pre_opcode_redirect(0x0180E3);
}

class FollowerGuest : public zvtest::ZorvekImageTest {
 protected:
  void SetUp() override {
    ZorvekImageTest::SetUp();
    if (HasFatalFailure()) return;
    s_cameo_stands = false;
    s_bump_at = 0;
    s_stack_poke = 0;
  }
  void TearDown() override {
    cpu_set_wram_read_filter_hook(nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    rtl_set_rollback_load(false);
    rom_contract_inject(nullptr);
    ZorvekFollower_Reset(nullptr, 0);
    ZorvekEasterCollision_Init(nullptr, 0, nullptr);
    g_interp816_cur_pc = 0;  // no interpreted instruction is current any more
  }

  // A console from the image, the features initialised as the binding does, a
  // room of ground 2048 pixels square, the hero and the ally.
  void boot(bool qualified) {
    rom_contract_inject(qualified ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    RecompStackReset();
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ZorvekEasterCollision_Init(rom.data(), (u32)rom.size(), cameo_body);
    // With no other stage to serve, the options' WRAM read filter is installed
    // for an image the follower qualifies alone.
    ZorvekQol_OnRomLoaded(nullptr, 0);
    ZorvekQol_SetWorldReadFilter(nullptr);
    ZorvekFollower_Reset(rom.data(), (u32)rom.size());
    ZorvekQol_RefreshReadFilter();
    EXPECT_EQ(cpu_wram_read_filter_active(), qualified);
    cpu_set_wram_write_filter_hook(nullptr);
    ZorvekFollower_BeforeFrame();
    ZorvekEasterCollision_BeforeFrame();
    for (u32 pc : {0x0181B4u, 0x0181BAu, 0x0280EAu}) interp_bridge_add_pre_opcode_hook(pc, test_hook);
    interp_bridge_add_pre_opcode_hook(0x0180D1, one_slot);
    cpu_set_wram_read_filter_hook(read_chain);
    std::memset(g_ram, 0, kWramSize);
    put16(0x048E, 10);
    put16(0x0053, 256);
    put16(0x0055, 256);
    put16(0x0088, 0x0000);
    g_ram[0x008A] = 0x7F;
    put16(0x008B, 0x4000);
    g_ram[0x008D] = 0x7F;
    put16(0x006C, 0x8000);
    g_ram[0x006E] = 0x03;
    put16(0x0078, 0x9000);
    g_ram[0x007A] = 0x03;
    put16(0x0492, 0x0FF0);
    put16(0x0494, 0x0FF0);
    g_ram[0x04E1] = 2;
    g_ram[0x0500] = 0xC0;
    hero(300, 300);
    ally(kAlly, 0xC0, 200, 300);
  }
  static void tile(u32 mx, u32 my, u8 n) { g_ram[0x14000 + my * 128 + mx] = n; }
  static void hero(u16 x, u16 y, i16 vx = 0, i16 vy = 0) {
    put16(0x0502, x);
    put16(0x0504, y);
    put16(0x0506, (u16)vx);
    put16(0x0508, (u16)vy);
  }
  static void ally(u32 slot, u8 status, u16 x, u16 y) {
    const u32 b = 0x0500 + slot;
    g_ram[b] = status;
    g_ram[b + 0x18] = 1;
    put16(b + 2, x);
    put16(b + 4, y);
  }
  // One actor's step from $01:80BB (or just its movement step from $01:80C4).
  static void step(u16 x, u32 entry = 0x0180BB) {
    CpuState& c = g_cpu;
    zvtest::actor_registers(&c, x);
    c.PB = 0x01;
    c.entry_kind = 0;
    c.S = kStackTop;
    g_ram[kStackTop + 1] = 0xB0;
    g_ram[kStackTop + 2] = 0x80;
    EXPECT_EQ(interp_tier_dispatch_tail(&c, entry, entry, kStackTop, 2), 0u);
    EXPECT_EQ(c.S, kStackTop + 2) << "the step returned";
  }
  // A game frame: the frame byte advances, the hero steps, then the ally.
  static void frame(u32 slot = kAlly) {
    g_ram[0x0408]++;
    step(0);
    step((u16)slot);
  }
  static u16 ally_x(u32 slot = kAlly) { return get16(0x0502 + slot); }
};

TEST_F(FollowerGuest, TheAllyWalksTheRouteTheHookWritesAtTheCommandReturn) {
  for (bool qualified : {true, false}) {
    boot(qualified);
    for (u32 f = 0; f < 12; f++) {
      hero((u16)(300 + 5 * f), 300);
      frame();
    }
    if (qualified) {
      EXPECT_GT(ally_x(), 240) << "the ally followed the trail at the hero's pace";
      EXPECT_EQ(get16(0x0504 + kAlly), 300);
      EXPECT_EQ(g_state.counts.observed, 12u);
      EXPECT_EQ(g_state.counts.applied, g_state.counts.planned);
      EXPECT_GT(g_state.counts.applied, 8u);
      EXPECT_EQ(g_state.counts.refused, 0u);
      // The follower-speed option leaves the velocity bytes of this frame's call alone.
      for (u32 at = 0x0504; at <= 0x050A; at++)
        EXPECT_EQ(ZorvekFollower_OwnsVelocity(at + kAlly), at >= 0x0506 && at <= 0x0509) << std::hex << at;
      g_rtl_state_generation++;
      EXPECT_FALSE(ZorvekFollower_OwnsVelocity(0x0506 + kAlly)) << "a call of another timeline";
      g_rtl_state_generation--;
    } else {
      EXPECT_EQ(g_state.counts.observed + g_state.counts.applied, 0u) << "nothing qualifies";
      EXPECT_EQ(ally_x(), 200) << "the game's own velocity, not the follower's";
    }
  }
}

TEST_F(FollowerGuest, TheVelocityIsWrittenOnlyForACallArmedWithUnchangedState) {
  const struct {
    const char* name;
    u32 bump_at;
    bool poke;
  } cases[] = {
      {"untouched", 0, false},
      {"a load before the velocity call", 0x0181B4, false},
      {"a load inside the velocity call", 0x0280EA, false},
      {"the stack bytes changed", 0, true},
  };
  for (const auto& c : cases) {
    boot(true);
    for (u32 f = 0; f < 3; f++) {
      hero((u16)(300 + 2 * f), 300);
      frame();
    }
    const u64 applied = g_state.counts.applied, refused = g_state.counts.refused;
    s_bump_at = c.bump_at;
    s_stack_poke = c.poke;
    hero(306, 300);
    const u16 before = ally_x();
    frame();
    s_bump_at = 0;
    s_stack_poke = 0;
    const bool written = c.bump_at == 0 && !c.poke;
    EXPECT_EQ(g_state.counts.applied - applied, written ? 1u : 0u) << c.name;
    EXPECT_EQ(g_state.counts.refused - refused, written ? 0u : 1u) << c.name;
    EXPECT_FALSE(g_state.call.valid && !written) << c.name << ": the call ended at the next hook";
    if (written) {
      EXPECT_EQ(ally_x(), before + 2) << c.name;
    } else {
      EXPECT_NE(get16(0x0506 + kAlly), 2) << c.name << ": the game's own velocity";
    }
  }
}

TEST_F(FollowerGuest, TheCollisionPassSeesTheAllyAsSolidOnlyWithoutTheBodyView) {
  const struct {
    const char* name;
    bool qualified;
    bool second_ally;
    u16 hero_after;
  } cases[] = {
      {"one ally", true, false, 302},
      {"allies in slots 64 and 2048", true, true, 300},
      {"shipped contract", false, false, 300},
  };
  for (const auto& c : cases) {
    boot(c.qualified);
    put16(0x048E, 9);  // slot 64 has a role in this room
    ally(kAlly, 0xC8, 310, 300);
    if (c.second_ally) ally(kNear, 0xC8, 600, 600);
    g_ram[0x0408]++;
    step(0);  // the trail's scene
    const u64 views = g_state.counts.body_read_views;
    hero(300, 300, 2, 0);
    step(0, 0x0180C4);  // the movement step, then the collision pass
    EXPECT_EQ(get16(0x0502), c.hero_after) << c.name;
    EXPECT_EQ(g_state.counts.body_read_views - views, c.hero_after == 302 ? 1u : 0u) << c.name;
    EXPECT_FALSE(g_state.body.active) << c.name << ": the view ends at $01:80CA";
  }
}

TEST_F(FollowerGuest, AReplayedJumpCrossesTheEdgeTheProbeWouldStopAt) {
  for (bool qualified : {true, false}) {
    boot(qualified);
    for (u32 y = 0; y < 64; y++) tile(10, y, 2);  // an edge at x 160-175
    hero(130, 300);
    g_ram[0x0408]++;
    step(0);
    // The hero's recorded jump from x 140 to 195; the ally stands on its start.
    Jump& j = g_state.jumps.queue[0];
    j = Jump();
    for (u32 i = 0; i < 12; i++)
      j.points[j.count++] = {(u16)(140 + 5 * i), 300, (i16)(i == 0 || i == 11 ? 0 : 0x200), 0};
    g_state.jumps.count = qualified ? 1 : 0;
    ally(kAlly, 0xC0, 140, 300);
    for (u32 f = 0; f < 12; f++) frame();  // the start, then 11 steps
    if (qualified) {
      EXPECT_EQ(ally_x(), 195) << "the ally landed";
      EXPECT_GT(g_state.counts.jump_read_views, 0u);
      EXPECT_EQ(g_state.jumps.count, 0u) << "the last point dequeued it";
    } else {
      EXPECT_LT(ally_x(), 160) << "nothing crosses the edge";
    }
  }
}

TEST_F(FollowerGuest, TheCameoStopsTheHeroAtTheBodysEdge) {
  const struct {
    const char* name;
    u16 x, y;
    i16 vx, vy;
    bool stands, rollback;
    u16 x_after, y_after;
  } cases[] = {
      {"from the left", 1214, kCameoY, 2, 0, true, false, 1214, kCameoY},
      {"one pixel farther", 1212, kCameoY, 2, 0, true, false, 1214, kCameoY},
      {"from the right", 1250, kCameoY, -2, 0, true, false, 1250, kCameoY},
      {"into the side diagonally: slides", 1214, kCameoY, 2, 1, true, false, 1214, kCameoY + 1},
      {"into the top diagonally: slides", 1214, kCameoY - 11, 2, 2, true, false, 1216, kCameoY - 11},
      {"the cameo does not stand", 1214, kCameoY, 2, 0, false, false, 1216, kCameoY},
      {"a rollback load", 1214, kCameoY, 2, 0, true, true, 1216, kCameoY},
  };
  for (const auto& c : cases) {
    for (bool qualified : {true, false}) {
      boot(qualified);
      s_cameo_stands = c.stands;
      rtl_set_rollback_load(c.rollback);
      ally(kAlly, 0x00, 0, 0);
      hero(c.x, c.y, c.vx, c.vy);
      const u64 blocked = ZorvekEasterCollision_BlockedSteps();
      step(0, 0x0180C4);
      rtl_set_rollback_load(false);
      const bool stops = qualified && (c.x_after != c.x + c.vx || c.y_after != c.y + c.vy);
      EXPECT_EQ(get16(0x0502), qualified ? c.x_after : (u16)(c.x + c.vx)) << c.name;
      EXPECT_EQ(get16(0x0504), qualified ? c.y_after : (u16)(c.y + c.vy)) << c.name;
      EXPECT_EQ(ZorvekEasterCollision_BlockedSteps() - blocked, stops ? 1u : 0u) << c.name;
      EXPECT_EQ(get16(0x0506), (u16)c.vx) << c.name << ": the stored velocity is the game's";
    }
  }
}

}  // namespace
