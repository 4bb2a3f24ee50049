// The native actor routines against the guest routines of the synthetic image.
// Each call is made the way a translated body makes it: the native entry first,
// and when it declines, the guest routine runs in the interpreter. Every case runs
// twice from the same machine, once with the image's contract injected (the native
// performs the routine) and once with the shipped, empty table (every native
// declines); registers, flag bytes, P, the open-bus byte and all of WRAM must be
// equal afterwards. The native charges only the routine's return (42 master
// cycles), so the clocks are checked against that instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/tier_dispatch.h"
#include "game/binding/rom_contract.h"
#include "game/natives/actor_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "snes/apu.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/natives/natives_support.h"
#include "tests/support/actor_scene.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

#if ZV_HOOKED_MUSIC_MODULE
#include "guest/call_stack.h"

// The fixture's module built with the title's hook table: these bodies call the
// actor natives at their top.
namespace rc_hooked_zorvek_music {
TierResult Zorvek_Entity_IntegrateMovement_M1X0(CpuState* c);
TierResult Zorvek_Entity_ClampPosition_M1X0(CpuState* c);
TierResult Zorvek_Entity_ProjectToScreen_M1X0(CpuState* c);
TierResult bank_01_A4D3_M1X0(CpuState* c);
TierResult Zorvek_Map_SampleQuadrant_M1X0(CpuState* c);
TierResult Zorvek_Oam_StageSprite_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_music
#endif

namespace {

// Arguments in the order run() passes them: the CPU record, S at entry, the entry kind, the
// expected return address and the result word. True means the native did the routine; false means
// the caller must run the guest routine itself.
typedef bool (*ActorEntry)(CpuState*, u16, u8, u32, u32*);
typedef TierResult (*ActorBody)(CpuState*);

// Each entry with its counter and (in the hooked module) its translated body.
struct Hooked {
  ActorEntry entry;
  // A body returns only a TierResult, so run() tells whether the native took the call by reading
  // this counter before and after.
  u32 counter;
  ActorBody body;
};
#if ZV_HOOKED_MUSIC_MODULE
namespace hk = rc_hooked_zorvek_music;
#define ZV_BODY(name) hk::name
#else
// Without the hooked module there is no body to call. run() then records a test failure and
// returns a snapshot without running anything.
#define ZV_BODY(name) nullptr
#endif
const Hooked kHooked[] = {
    {ZorvekActorCompute_Integrate, kActorIntegrate, ZV_BODY(Zorvek_Entity_IntegrateMovement_M1X0)},
    {ZorvekActorCompute_Clamp, kActorClamp, ZV_BODY(Zorvek_Entity_ClampPosition_M1X0)},
    {ZorvekActorCompute_Project, kActorProject, ZV_BODY(Zorvek_Entity_ProjectToScreen_M1X0)},
    {ZorvekActorCompute_Offscreen, kActorOffscreen, ZV_BODY(bank_01_A4D3_M1X0)},
    {ZorvekActorCompute_Sample, kActorSample, ZV_BODY(Zorvek_Map_SampleQuadrant_M1X0)},
    {ZorvekActorCompute_Cell, kActorCells, ZV_BODY(Zorvek_Oam_StageSprite_M1X0)},
};
#undef ZV_BODY
// Looks an entry up by its address. An entry that is not in the table gets the first row, so a new
// native needs its own row before its calls can go through bodies.
const Hooked& hooked(ActorEntry entry) {
  for (const Hooked& h : kHooked)
    if (h.entry == entry) return h;
  return kHooked[0];
}

// Calls go through the translated bodies instead of the native entries.
bool s_through_bodies = false;

// A multiple of 64 (5 * 64), as the gates demand. The record therefore starts at $0500 + $0140 =
// $0640.
constexpr u16 kX = 0x0140;     // the enemy's record index
// S points at the next free byte, so a call's stack bytes begin at $01C1.
constexpr u16 kS = 0x01C0;     // S at the routine's entry

// The state after one call: handled says whether the native took it, and out is the result word of
// the native or the TierResult of the guest run.
struct Machine : zvtest::MachineImage {
  bool handled;
  u32 out;
};

void wr16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
// Reads from a snapshot, not from live memory. After compare() the live WRAM belongs to the second
// run, so checks on the native's results must go through this. ram16() is for setups, which need
// the live value.
u16 rd16(const std::vector<u8>& w, u32 at) { return (u16)(w[at] | w[at + 1] << 8); }
u16 ram16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// One routine call: its entry, address and program bank, the stack above S as the
// callers leave it, and a change to the machine before the call.
struct Call {
  const char* name;
  ActorEntry entry;
  u32 pc;
  std::vector<u8> stack;           // bytes at S+1, S+2, ...
  // prepare() runs this last, after S, the stack bytes and PB are in place, so a setup may
  // override any of them.
  std::function<void()> setup = nullptr;
  u16 s = kS;
};

// The callers' stacks of each routine.
std::vector<u8> leaf_stack(u16 ret) { return {(u8)ret, (u8)(ret >> 8), 0xC6, 0x80}; }
// The fifteen bytes the cell routine's callers leave: its own return at S+1, the rows caller at
// S+7, the actor index at S+11 and the long return at S+13. For example, $01C282 is stored as 82
// C2 01. The gate test alters S+7, S+11 and S+15 by number, so the layout must not shift.
std::vector<u8> cell_stack(u16 rows = 0x8BCC, u32 long_return = 0x01C282, u16 actor = kX) {
  return {0xF4, 0x8B, 0x11, 0x22, 0x33, 0x44, (u8)rows,  (u8)(rows >> 8), 0x55, 0x66,
          (u8)actor, (u8)(actor >> 8), (u8)long_return, (u8)(long_return >> 8), (u8)(long_return >> 16)};
}
// The stacked word is the return address minus one, as JSR pushes it. $A4D5 is the last byte of a
// JSR at $01A4D3, which is where the off-screen routine starts, so integrate is its first call;
// clamp's $A4D8 belongs to the JSR right after it.
const Call kIntegrate{"integrate", ZorvekActorCompute_Integrate, 0x01A4EB, leaf_stack(0xA4D5)};
const Call kClamp{"clamp", ZorvekActorCompute_Clamp, 0x01A56A, leaf_stack(0xA4D8)};
const Call kProject{"project", ZorvekActorCompute_Project, 0x01A5AA, leaf_stack(0xA4E7)};
const Call kOffscreen{"offscreen", ZorvekActorCompute_Offscreen, 0x01A4D3, {0xC6, 0x80}};
const Call kSample{"sample", ZorvekActorCompute_Sample, 0x018385, {0x28, 0x9E, 0xC3, 0x80}};
const Call kCell{"cell", ZorvekActorCompute_Cell, 0x008211, cell_stack()};

// Works on a copy, so the shared constants such as kClamp stay as they are. Without a name the
// copy keeps the original one.
Call with(Call c, std::function<void()> setup, const char* name = nullptr) {
  c.setup = std::move(setup);
  if (name) c.name = name;
  return c;
}

// The enemy's position, velocity and the camera.
void place(u16 x, u16 y, u16 vx = 0, u16 vy = 0, u16 cam_x = 0x0100, u16 cam_y = 0x0080) {
  // The record holds x at +2, y at +4 and the velocities at +6 and +8. Arguments left out are
  // written too: a setup giving only a position also stops the actor and puts the camera back at
  // ($0100, $0080).
  const u32 b = 0x0500 + kX;
  wr16(b + 2, x);
  wr16(b + 4, y);
  wr16(b + 6, vx);
  wr16(b + 8, vy);
  wr16(0x0480, cam_x);
  wr16(0x0482, cam_y);
}

// compare() is for calls whose results must match the guest's, expect_decline() for calls the
// native must refuse, and performs() for a quick check that it accepts. All three go through
// prepare(), and none of them puts the machine back afterwards.
class ActorNatives : public zvtest::ZorvekImageTest {
 protected:
  void SetUp() override {
    ZorvekImageTest::SetUp();
    if (HasFatalFailure()) return;
    // A value inherited from the shell would otherwise decide whether the natives are on.
    unsetenv("ZORVEK_ACTOR_COMPUTE");
  }
  void TearDown() override {
    // This flag is a global, not a fixture member, so it would carry over and send the next test's
    // calls through the bodies.
    s_through_bodies = false;
    rom_contract_inject(nullptr);
    zorvek_actor_compute_reset_for_tests();
    unsetenv("ZORVEK_ACTOR_COMPUTE");
  }

  static void scene(const u8* image, u32 room) { zvtest::actor_scene(image, room, kX); }

  // A console from the image with WRAM patterned (the metatile maps at $7F:0000
  // and $7F:4000, the WRAM quadrant tables), room 60 (1440 x 690 pixels) loaded
  // and the display on.
  void boot(bool native) {
    // A null pointer selects the shipped, empty table, under which compare() expects every call to
    // be declined.
    rom_contract_inject(native ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    zorvek_actor_compute_reset_for_tests();
    // The page term keeps pages apart, since i * 7 alone repeats every 256 bytes: address 1 gets
    // 8, address $0101 gets $0B. A read from the wrong page thus shows up. This has to come before
    // scene() and place(), which write their values over the pattern.
    for (u32 i = 0; i < kWramSize; i++) g_ram[i] = (u8)(i * 7 + (i >> 8) * 3 + 1);
    g_snes->ppu->inidisp = 0x0F;
    scene(rom.data(), 60);
    // With the camera at $0100 the actor is 1024 pixels away, so an off-screen call without a
    // setup of its own is accepted. The tests that loop over kAll depend on that.
    place(0x0500, 0x0180, 3, 0xFFFE);  // far right of the screen
    wr16(0x00B8, 0x0123);
    wr16(0x00BA, 0x0234);
    // Sprite cursor, well below 128, so a cell call without a setup has room to stage its entry.
    g_ram[0x0236] = 5;
    CpuState& c = g_cpu;
    zvtest::actor_registers(&c, kX);
    c.Y = 0x1234;
    c.A = 0x0077;
    c.master_clock = c.instruction_start = 100000;
  }

  // Back to the machine boot() left, without building a new console.
  CpuState booted_cpu{};
  std::vector<u8> booted_wram;
  // Call it right after boot(), before any routine has run; restore() returns to exactly this
  // point.
  void save_boot() {
    booted_cpu = g_cpu;
    booted_wram.assign(g_ram, g_ram + kWramSize);
  }
  // Puts back the registers, WRAM and the display register, which is what the gate rows change.
  // The ROM image, the environment and the counters are not covered, so a test that alters those
  // must undo it itself.
  void restore() {
    g_cpu = booted_cpu;
    std::memcpy(g_ram, booted_wram.data(), kWramSize);
    g_snes->ppu->inidisp = 0x0F;
  }

  // Prepares the stack and registers of a call (the same on both runs).
  static void prepare(const Call& call) {
    CpuState& c = g_cpu;
    c.S = call.s;
    // Stack byte 0 lands at S+1, the first byte a return pulls.
    for (size_t i = 0; i < call.stack.size(); i++) g_ram[(u16)(c.S + 1 + i)] = call.stack[i];
    c.PB = (u8)(call.pc >> 16);
    if (call.setup) call.setup();
  }
  static u32 expected_return(const CpuState& c) {
    // Undoes the minus one of the stacked word: $A4D5 in bank 1 gives $01A4D6. The cast keeps the
    // carry inside the bank. Because it is computed after the setup, it agrees with a return
    // address the setup changed, and a refusal then comes from the check of the caller rather than
    // from a mismatched argument.
    return (u32)c.PB << 16 | (u16)((g_ram[(u16)(c.S + 1)] | g_ram[(u16)(c.S + 2)] << 8) + 1);
  }

  static Machine snapshot(bool handled, u32 out) {
    Machine m{};
    zvtest::capture_machine(&m);
    m.handled = handled;
    m.out = out;
    return m;
  }

  // The call as a translated body makes it: the native first, the guest routine
  // (interpreted) when it declines; or the translated body itself.
  static Machine run(const Call& call) {
    prepare(call);
    CpuState& c = g_cpu;
    // A value other than a normal result, so a native that claims the call but leaves the word
    // unwritten differs from the guest run in expect_same().
    u32 out = 0xDEADBEEF;
    if (s_through_bodies) {
      const Hooked& h = hooked(call.entry);
      const u64 count = zorvek_actor_compute_count(h.counter);
      EXPECT_NE(h.body, nullptr) << call.name;
      if (!h.body) return snapshot(false, out);
      out = h.body(&c);
#if ZV_HOOKED_MUSIC_MODULE
      EXPECT_EQ(g_recomp_stack_top, 0) << call.name << ": the body's frame is gone";
#endif
      return snapshot(zorvek_actor_compute_count(h.counter) != count, out);
    }
    const bool handled = call.entry(&c, c.S, c.entry_kind, expected_return(c), &out);
    // The guest routine starts from the very stack and registers the native was offered, which is
    // why a declining native must not have changed anything.
    if (!handled) out = interp_tier_dispatch_tail(&c, call.pc, call.pc, c.S, 2);
    return snapshot(handled, out);
  }

  // Runs the calls with the native on and off; on[i] and off[i] must agree.
  void compare(const std::vector<Call>& calls, std::vector<Machine>* on_out = nullptr,
               std::vector<Machine>* off_out = nullptr) {
    std::vector<Machine> runs[2];
    for (int pass = 0; pass < 2; pass++) {
      // The native run comes first and the empty table second. When compare() returns, the live
      // machine and the counters are those of the second run.
      boot(pass == 0);
      // The calls of a list share one machine, so what one call leaves in WRAM is input to the
      // next. Some lists rely on this, and their order matters.
      for (const Call& call : calls) {
        const u64 clock = g_cpu.master_clock, cycles = g_cpu.cpu_cycles;
        runs[pass].push_back(run(call));
        const Machine& m = runs[pass].back();
        // (A translated body commits its first checkpoint before the native.)
        if (pass == 0 && m.handled && !s_through_bodies) {
          // The guest run spends time on the whole routine, so clocks cannot be matched between
          // the runs. The native is held to the cost of the RTS alone: 42 master cycles and 6 CPU
          // cycles.
          EXPECT_EQ(m.cpu.master_clock, clock + 42) << call.name << ": only the return is charged";
          EXPECT_EQ(m.cpu.cpu_cycles, cycles + 6) << call.name;
          EXPECT_EQ(m.cpu.instruction_start, clock) << call.name << ": the return starts at the entry clock";
        }
        if (pass == 1) {
          EXPECT_FALSE(m.handled) << call.name << ": the empty table declines";
        }
        // The next call starts from the same clock on both runs.
        g_cpu.master_clock = g_cpu.instruction_start = clock + 1000;
      }
    }
    for (size_t i = 0; i < calls.size(); i++) expect_same(runs[0][i], runs[1][i], calls[i].name);
    if (on_out) *on_out = runs[0];
    if (off_out) *off_out = runs[1];
  }

  static void expect_same(const Machine& a, const Machine& b, const std::string& what) {
    zvtest::expect_same_registers(a.cpu, b.cpu, what);
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_TRUE(a.aram == b.aram) << what << ": audio RAM";
    zvtest::expect_same_bytes(a.wram, b.wram, what + ": WRAM (native, guest)");
  }

  // The call declines and leaves everything as it found it (clocks included).
  void expect_decline(const Call& call, const std::string& what) {
    prepare(call);
    CpuState& c = g_cpu;
    // Taken after prepare(), so the setup's own writes do not count as changes made by the native.
    const Machine before = snapshot(false, 0);
    // A marker that must survive: a declined call may not touch the result word.
    u32 out = 0x12345678;
    EXPECT_FALSE(call.entry(&c, c.S, c.entry_kind, expected_return(c), &out)) << what;
    EXPECT_EQ(out, 0x12345678u) << what;
    const Machine after = snapshot(false, 0);
    EXPECT_EQ(0, std::memcmp(&before.cpu, &after.cpu, sizeof(CpuState))) << what << ": registers";
    EXPECT_TRUE(before.wram == after.wram) << what << ": WRAM";
  }
  bool performs(const Call& call) {
    prepare(call);
    CpuState& c = g_cpu;
    // Starts at 1, so the call passes only if the native both accepts it and writes 0. The
    // routine's effects stay in the machine, and callers that go on to another check restore()
    // first where that matters.
    u32 out = 1;
    const bool handled = call.entry(&c, c.S, c.entry_kind, expected_return(c), &out);
    return handled && out == 0;
  }
};

const Call kAll[] = {kIntegrate, kClamp, kProject, kOffscreen, kSample, kCell};

}  // namespace

TEST_F(ActorNatives, MovementLeavesMatchTheGuestRoutines) {
  const u32 b = 0x0500 + kX;
  // The numbers used below follow the order of the list: 0 to 2 are integrate, 3 to 7 clamp and 8
  // to 12 project. A case added in the middle shifts the checks after it.
  std::vector<Machine> on, off;
  compare({
              with(kIntegrate, [] { place(0x0200, 0x0180, 3, 0xFFFE); }, "integrate small steps"),
              with(kIntegrate, [] { place(0xFFF0, 0x7FF0, 0x20, 0x0020); }, "integrate: x wraps, y overflows"),
              with(kIntegrate, [] { place(0x1000, 0x8000, 0x8000, 0x8000); }, "integrate: carry and overflow"),
              with(kClamp, [] { place(0x0005, 0x000F); }, "clamp below 16"),
              with(kClamp, [] { place(0x0020, 0x0010); }, "clamp at 16"),
              with(kClamp, [] { place(0xFFFF, 0x0200); }, "clamp above the limits"),
              with(kClamp, [&] { place(0x0010, ram16(0x0494)); }, "clamp y at the limit"),
              with(kClamp, [] { place(0x0100, 0x0100); }, "clamp to y with low byte 0"),
              with(kProject, [] { place(0x013F, 0x0080); }, "project dx = 63"),
              with(kProject, [] { place(0x0140, 0x0080); }, "project dx = 64"),
              with(kProject, [] { place(0x0000, 0x8070, 0, 0, 0x0200, 0x0090); }, "project far left, y overflows"),
              with(kProject, [] { place(0x0300, 0x0200); g_ram[0x00A4] = 0x30; g_ram[0x00A5] = 0x80; }, "project ORs into $A4"),
              with(kProject, [] { place(0x00A0, 0x0060); }, "project dx = -96, dy = -32"),
          },
          &on, &off);
  for (size_t i = 0; i < on.size(); i++) EXPECT_TRUE(on[i].handled) << i;
  // The boundary results the game relies on.
  EXPECT_EQ(rd16(on[3].wram, b + 4), 16) << "y = 15 is clamped to 16";
  // 15 - 16 borrows, which leaves C clear.
  EXPECT_EQ(on[3].cpu.c, 0) << "and clears C";
  EXPECT_EQ(rd16(on[4].wram, b + 2), 0x20);
  // The limit is read from $0494 when the setup runs. Comparing equal values leaves C set, so the
  // limit itself counts as reached.
  EXPECT_EQ(on[6].cpu.c, 1) << "y at the limit sets C";
  // A is 8 bits wide here: y = $0100 has the low byte 0, so Z is set although the whole word is
  // not zero.
  EXPECT_EQ(on[7].cpu.z, 1) << "A = 0 sets Z";
  // $013F - $0100 = 63 comes back in A with C clear. One pixel further, at 64, A is 0 and C is
  // set.
  EXPECT_EQ(on[8].cpu.A, 63);
  EXPECT_EQ(on[8].cpu.c, 0);
  EXPECT_EQ(on[9].cpu.A, 0);
  EXPECT_EQ(on[9].cpu.c, 1);
  EXPECT_EQ(on[11].wram[0x00A5] & 0x80, 0x80) << "earlier bits stay";
  // V and C come from the y addition: $8000 + $8000 = $10000 carries out and overflows. The x
  // addition before it, $1000 + $8000, does neither.
  EXPECT_EQ(on[2].cpu.v, 1);
  EXPECT_EQ(on[2].cpu.c, 1);
  EXPECT_EQ(on[0].cpu.S, kS + 2) << "the return address is pulled";
}

TEST_F(ActorNatives, OffscreenRunsNativelyOnlyAwayFromTheScreen) {
  // Camera at (0x100, 0x80); the actor stands still inside room 60, so the
  // predicted screen position is position - camera.
  struct Row {
    const char* name;
    u16 x, y;
    bool native;
  };
  // Each native row leaves the range on one axis and keeps the other at 100. For example, $0260 -
  // $0100 = 352 and $005F - $0080 = -33. The rows at -96 and -97 pin the left edge to the pixel.
  const Row rows[] = {
      {"pdx = 100, pdy = 100: near the screen", 0x0164, 0x00E4, false},
      {"pdx = 352", 0x0260, 0x00E4, true},
      {"pdy = -33", 0x0164, 0x005F, true},
      {"pdx = -96: still near", 0x00A0, 0x00E4, false},
      {"pdx = -97", 0x009F, 0x00E4, true},
      {"pdy = 288", 0x0164, 0x01A0, true},
  };
  std::vector<Call> calls;
  for (const Row& r : rows) {
    // The setups run later, once in each pass, so the coordinates are captured by value.
    const u16 x = r.x, y = r.y;
    calls.push_back(with(kOffscreen, [this, x, y] {
      place(x, y);
    }, r.name));
  }
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < calls.size(); i++) {
    // In a near row the native declines and the guest routine runs in both passes; compare() still
    // requires equal results.
    EXPECT_EQ(on[i].handled, rows[i].native) << rows[i].name;
    if (rows[i].native) {
      // 15 is the answer for an actor near the screen, a case the native leaves to the guest.
      EXPECT_NE(on[i].cpu.A, 15) << rows[i].name;
      EXPECT_EQ(on[i].wram[0x0500 + kX] & 0x18, 0) << rows[i].name << ": bits 3 and 4 cleared";
      // The guest's JSR to project pushes $A4 at $01C0 and $E7 at $01BF. These bytes lie below S
      // after the return but are still in WRAM, which is compared whole, so the native has to
      // write them as well.
      EXPECT_EQ(on[i].wram[kS], 0xA4) << rows[i].name << ": the project call's return address stays";
      EXPECT_EQ(on[i].wram[kS - 1], 0xE7) << rows[i].name;
    }
  }
  EXPECT_EQ(zorvek_actor_compute_count(kActorOffscreen), 0u) << "the empty table counted nothing";
}

TEST_F(ActorNatives, SampleReadsBothMapsAndTables) {
  std::vector<Machine> on, off;
  compare({
              with(kSample, [] { wr16(0x00B8, 0x0123); wr16(0x00BA, 0x0234); }, "room 60, ROM tables"),
              with(kSample, [this] { scene(rom.data(), 1); wr16(0x00B8, 0x0008); wr16(0x00BA, 0x0008); },
                   "room 1, WRAM tables"),
              with(kSample, [] { wr16(0x00B8, 0x0FFF); wr16(0x00BA, 0x0FF8); g_cpu.Y = 0; }, "cell overflows, Y = 0"),
              with(kSample, [] { wr16(0x00B8, 0x0040); wr16(0x00BA, 0x1040); g_cpu.Y = 0x8001; }, "y bit 12, Y negative"),
              with(kSample, [] { g_ram[kS + 1] = 0xB4; g_ram[kS + 2] = 0x9F; }, "the fourth call site"),
          },
          &on, &off);
  for (size_t i = 0; i < on.size(); i++) EXPECT_TRUE(on[i].handled) << i;
  EXPECT_EQ(on[2].cpu.v, 1) << "the cell index overflow is V";
  // This case enters with Y = 0 and the next with Y = $8001. The expected Z and N are those of Y,
  // not of the sampled value in A.
  EXPECT_EQ(on[2].cpu.z, 1);
  EXPECT_EQ(on[3].cpu.n, 1);
  // The sample is returned in two places, A and $02C0, and both must hold it.
  EXPECT_EQ(on[0].cpu.A, on[0].wram[0x02C0]);
}

TEST_F(ActorNatives, SampleDeclinesForAddressesOutsideWramAndRom) {
  boot(true);
  // Room 62's first table lies in the low WRAM mirror; a map read that runs past
  // $7F:FFFF leaves WRAM.
  expect_decline(with(kSample, [this] { scene(rom.data(), 62); }), "room 62");
  expect_decline(with(kSample, [] { wr16(0x00B8, 0x0000); wr16(0x00BA, 0x1800); }), "second map past $7F:FFFF");
  EXPECT_TRUE(performs(with(kSample, [this] {
    scene(rom.data(), 2);
    wr16(0x00B8, 0x0010);
    wr16(0x00BA, 0x0020);
  }))) << "room 2 uses ROM tables";
}

TEST_F(ActorNatives, CellStagesUntilTheBufferIsFull) {
  std::vector<Call> calls;
  // Four cursor values cover the four high-table positions; 127 fills the buffer.
  const u8 cursors[] = {4, 5, 6, 7, 127};
  for (u8 cursor : cursors)
    calls.push_back(with(kCell, [cursor] {
      g_ram[0x0236] = cursor;
      g_ram[0x0028] = 0x9A;
      g_ram[0x0029] = (u8)(0xFE | (cursor & 1));
      g_ram[0x002A] = 0x40;
      wr16(0x002C, 0x3E21);
      // Gives each cursor other bits to store, for example $A1 for 4 and $A0 for 5, so a value put
      // at the wrong position is noticed.
      g_ram[0x002E] = (u8)(0xA5 ^ cursor);
      g_cpu.A = 0x00C1;
    }));
  // Has no setup because it depends on the call before it, which stages entry 127 and leaves the
  // cursor at 128.
  calls.push_back(with(kCell, nullptr, "cell with the buffer full"));
  calls.push_back(with(kCell, [] { g_ram[0x0236] = 0x90; g_cpu.A = 0; }, "cell past the end"));
  calls.push_back(with(kCell, [] {
    g_ram[0x0236] = 9;
    // Replaces the stack prepare() has just written; only the rows caller and the long return
    // differ from the usual one.
    for (u8 i = 0; i < 15; i++) g_ram[kS + 1 + i] = cell_stack(0x8BB2, 0x01C254)[i];
  }, "cell from the other callers"));
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < on.size(); i++) EXPECT_TRUE(on[i].handled) << i;
  EXPECT_EQ(on[4].wram[0x0236], 128);
  // 127 + 1 = 128 = $80, and bit 7 of an 8-bit result is N.
  EXPECT_EQ(on[4].cpu.n, 1) << "the last entry sets N";
  EXPECT_EQ(on[5].cpu.A, 128);
  EXPECT_EQ(on[5].cpu.n, 1);
  EXPECT_EQ(on[5].wram[0x0236], 128) << "a full buffer stages nothing";
  // Entries are four bytes long, so cursor 4 writes at $2000 + 16. The first byte comes from $28.
  EXPECT_EQ(on[0].wram[0x2000 + 16], 0x9A);
  EXPECT_EQ(on[0].cpu.Y, 1);
}

TEST_F(ActorNatives, GatesRefuseAnythingTheRoutinesWereNotWrittenFor) {
  struct Row {
    const char* what;
    std::function<void()> change;
  };
  // Every row takes the machine the natives accept and spoils one condition, so a refusal can be
  // put down to that condition. These rows apply to all six routines.
  const Row common[] = {
      {"forced blank", [] { g_snes->ppu->inidisp = 0x80; }},
      {"room 63", [] { wr16(0x048E, 63); }},
      {"m clear", [] { cpu_state_unpack_p(&g_cpu, 0x00); }},
      {"x set", [] { cpu_state_unpack_p(&g_cpu, 0x30); }},
      {"emulation mode", [] { g_cpu.e = 1; }},
      {"decimal", [] { cpu_state_unpack_p(&g_cpu, 0x28); }},
      {"direct page", [] { g_cpu.D = 0x0100; }},
      {"data bank", [] { g_cpu.DB = 0x7E; }},
      {"entry kind in the CPU", [] { g_cpu.entry_kind = 3; }},
      {"transition", [] { g_ram[0x0406] = 1; }},
      {"$100E", [] { g_ram[0x100E] = 2; }},
      {"mode", [] { g_ram[0x023D] = 14; }},
      {"$0275", [] { g_ram[0x0275] = 0x80; }},
      {"no first enemy", [] { g_ram[0x0520] = 0; }},
      {"$0521", [] { g_ram[0x0521] = 1; }},
      {"inactive", [] { g_ram[0x0500 + kX] = 0xBF; }},
      {"not an ordinary enemy", [] { g_ram[0x0518 + kX] = 3; }},
      {"room number copy", [] { g_ram[0x0050] ^= 1; }},
      {"room width", [] { wr16(0x0492, (u16)(ram16(0x0492) + 1)); }},
      {"room table pointer", [] { g_ram[0x006E] ^= 0x40; }},
      {"metatile map", [] { wr16(0x008B, 0x4100); }},
  };
  const Row leaf_index[] = {
      {"X = 0", [] { g_cpu.X = 0; }},
      {"X not a multiple of 64", [] { g_cpu.X = kX + 2; }},
      {"X past 2048", [] { g_cpu.X = 2112; }},
      {"program bank", [] { g_cpu.PB = 2; }},
      {"stack below the range", [] {
         g_cpu.S = 0x0100;
         // Moves the caller's bytes along with S. Without this the call would be refused for its
         // return address and the stack range would go untested. Fifteen bytes cover the longest
         // stack, the cell's.
         for (u32 i = 0; i < 15; i++) g_ram[0x0101 + i] = g_ram[kS + 1 + i];
       }},
  };
  boot(true);
  save_boot();
  for (const Call& call : kAll) {
    // The refusals that follow mean something only if the unchanged call is accepted.
    ASSERT_TRUE(performs(call)) << call.name << " runs in the unchanged machine";
    restore();
    for (const Row& r : common) {
      expect_decline(with(call, r.change), std::string(call.name) + ": " + r.what);
      restore();
    }
    // The cell routine runs in bank 0 and has its actor index checked on the stack, so it gets its
    // own rows further down.
    if (call.entry != ZorvekActorCompute_Cell)
      for (const Row& r : leaf_index) {
        expect_decline(with(call, r.change), std::string(call.name) + ": " + r.what);
        restore();
      }
  }
  // Each routine's own callers.
  const Row integrate_rows[] = {
      {"on a path", [] { g_ram[0x0501 + kX] |= 0x20; }},
      {"another return address", [] { g_ram[kS + 1] = 0xD8; }},
      {"not called from the actor loop", [] { g_ram[kS + 3] = 0xC3; }},
  };
  for (const Row& r : integrate_rows) {
    expect_decline(with(kIntegrate, r.change), std::string("integrate: ") + r.what);
    restore();
  }
  expect_decline(with(kOffscreen, [] { g_ram[0x0501 + kX] |= 0x20; }), "offscreen on a path");
  restore();
  expect_decline(with(kOffscreen, [] { g_ram[kS + 1] = 0xC3; }), "offscreen from another caller");
  restore();
  expect_decline(with(kSample, [] { g_ram[kS + 1] = 0x29; }), "sample from another site");
  restore();
  // Samples carry $80C3 as the outer return address and the movement routines $80C6. The other
  // one's value must not be accepted.
  expect_decline(with(kSample, [] { g_ram[kS + 3] = 0xC6; }), "sample outside the bounds call");
  restore();
  const Row cell_rows[] = {
      {"A above 255", [] { g_cpu.A = 0x0100; }},
      {"program bank", [] { g_cpu.PB = 1; }},
      {"another rows caller", [] { g_ram[kS + 7] = 0xCD; }},
      {"another long caller", [] { g_ram[kS + 15] = 0x02; }},
      {"the stacked actor index", [] { g_ram[kS + 11] = 0x41; }},
      {"S above 496", [] {
         g_cpu.S = 497;
         // The caller's fifteen bytes must stay in page one: from S = 496 they end at 511 ($01FF),
         // from 497 the last would be at 512 ($0200).
         for (u32 i = 0; i < 15; i++) g_ram[498 + i] = g_ram[kS + 1 + i];
       }},
  };
  for (const Row& r : cell_rows) {
    expect_decline(with(kCell, r.change), std::string("cell: ") + r.what);
    restore();
  }
  // A call from a jump (entry kind 0, no expected return), an entry S that is not
  // S, no result word, another register record.
  for (const Call& call : kAll) {
    // One preparation serves all five attempts, since a refused call leaves the machine as it was.
    prepare(call);
    u32 out = 7;
    EXPECT_FALSE(call.entry(&g_cpu, g_cpu.S, 0, 0xFFFFFFFFu, &out)) << call.name;
    EXPECT_FALSE(call.entry(&g_cpu, g_cpu.S, 2, 0xFFFFFFFFu, &out)) << call.name;
    EXPECT_FALSE(call.entry(&g_cpu, g_cpu.S, 2, expected_return(g_cpu), nullptr)) << call.name;
    EXPECT_FALSE(call.entry(&g_cpu, (u16)(g_cpu.S + 2), 2, expected_return(g_cpu), &out)) << call.name;
    // An exact copy, so only its identity differs: the natives work on g_cpu and no other record.
    CpuState other = g_cpu;
    EXPECT_FALSE(call.entry(&other, other.S, 2, expected_return(other), &out)) << call.name << ": not g_cpu";
    EXPECT_EQ(out, 7u);
    restore();
  }
}

TEST_F(ActorNatives, OffSwitchDeclinesEverything) {
  setenv("ZORVEK_ACTOR_COMPUTE", "off", 1);
  boot(true);
  save_boot();
  for (const Call& call : kAll) {
    expect_decline(call, call.name);
    restore();
  }
  setenv("ZORVEK_ACTOR_COMPUTE", "on", 1);
  // Comes after the new setting, the same order as setenv() and boot() above. The console is kept;
  // restore() has already put its registers and WRAM back.
  zorvek_actor_compute_reset_for_tests();
  for (const Call& call : kAll) {
    EXPECT_TRUE(performs(call)) << call.name;
    restore();
  }
}

TEST_F(ActorNatives, FlippingAnyCheckedByteDeclinesUntilItIsBack) {
  struct Span {
    const char* id;
    Call call;
  };
  // Pairs each contract field with a call that depends on it. Some fields cover more than the
  // routine itself: its callers, the scene, or the data of room 60, which boot() loads.
  const Span spans[] = {
      {kContractActorOffscreenHead, kIntegrate}, {kContractActorIntegrate, kIntegrate},
      {kContractActorClamp, kClamp},             {kContractActorProject, kProject},
      {kContractActorOffscreen, kOffscreen},     {kContractActorOffscreenCall, kOffscreen},
      {kContractActorSample, kSample},           {kContractActorCollision, kSample},
      {kContractActorSampleCall, kSample},       {kContractActorCell, kCell},
      {kContractActorCellCallers, kCell},        {kContractActorCellLongCaller, kCell},
      {kContractActorScene, kClamp},             {"actor.room60", kCell},
  };
  boot(true);
  save_boot();
  for (const Span& sp : spans) {
    const Call& call = sp.call;
    const RomContractField* f = rom_contract_field(sp.id);
    ASSERT_NE(f, nullptr) << sp.id;
    // First, middle and last byte: a field of 100 bytes is tried at 0, 50 and 99. The length must
    // be at least 1, as the unsigned subtraction would wrap at 0.
    for (u32 at : {0u, f->length / 2, f->length - 1}) {
      // Refers to the loaded image, not the fixture's copy in rom. The field must lie in one
      // unbroken run there, because the index is added to the offset of its first byte.
      u8& byte = g_rom[rom_contract_lorom_offset(f->pc) + at];
      ASSERT_TRUE(performs(call)) << sp.id;
      restore();
      byte ^= 0x01;
      expect_decline(call, std::string(sp.id) + " byte " + std::to_string(at));
      // A second XOR brings the byte back. restore() does not cover ROM, and a byte left flipped
      // would spoil the spans after this one.
      byte ^= 0x01;
      EXPECT_TRUE(performs(call)) << sp.id << ": the restored image runs natively again";
      restore();
    }
  }
}

TEST_F(ActorNatives, SummaryReportsTheCounters) {
  setenv("ZORVEK_ACTOR_COMPUTE_REPORT", "1", 1);
  boot(true);
  ASSERT_TRUE(performs(kClamp));
  ASSERT_TRUE(performs(kCell));
  testing::internal::CaptureStderr();
  zorvek_actor_compute_summary();
  const std::string text = testing::internal::GetCapturedStderr();
  // TearDown() clears only the on/off variable, so this one has to be removed here, before the
  // next test.
  unsetenv("ZORVEK_ACTOR_COMPUTE_REPORT");
  EXPECT_EQ(text,
            "[actor-compute] clamp=1 project=0 sample=0 integrate=0 offscreen=0 cells=1 "
            "scope=source-qualified-rooms00-3E-enemy2 enabled=1\n");
}

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(ActorNatives, TranslatedBodiesHandTheRoutinesToTheNatives) {
  // The same calls through the translated bodies: with the contract the native
  // performs the routine, with the empty table the body's own code runs it.
  s_through_bodies = true;
  std::vector<Machine> on, off;
  compare({
              with(kIntegrate, [] { place(0xFFF0, 0x7FF0, 0x20, 0x0020); }),
              with(kClamp, [] { place(0x0005, 0x000F); }),
              with(kProject, [] { place(0x013F, 0x0080); }),
              with(kOffscreen, [] { place(0x0500, 0x0180, 3, 0xFFFE); }),
              with(kSample, [this] { scene(rom.data(), 1); wr16(0x00B8, 0x0FFF); wr16(0x00BA, 0x0FF8); }),
              with(kCell, [] { g_ram[0x0236] = 7; }),
              with(kCell, [] { g_ram[0x0236] = 0x80; }),
          },
          &on, &off);
  // This includes the last call, with the cursor at 128: it stages nothing but still counts as
  // performed by the native.
  for (size_t i = 0; i < on.size(); i++) {
    EXPECT_TRUE(on[i].handled) << i;
    EXPECT_EQ(on[i].out, 0u) << i;
  }
}

TEST_F(ActorNatives, TranslatedOffscreenNearTheScreenCallsTheLeafNatives) {
  // Near the screen the off-screen native declines; the translated routine then
  // calls the three leaves, whose bodies hand them to their natives.
  s_through_bodies = true;
  std::vector<Machine> on, off;
  // With the velocity added the actor is at 0x0164 + 2 - 0x0100 = 102 and 0x00E4 + 1 - 0x0080 =
  // 101, inside the near range on both axes.
  compare({with(kOffscreen, [] { place(0x0164, 0x00E4, 2, 1); })}, &on, &off);
  EXPECT_FALSE(on[0].handled);
  EXPECT_EQ(on[0].cpu.A, 15) << "near the screen";
  // compare() ended on the empty table with fresh counters, so the native run is repeated on a new
  // console to count what it hands over.
  boot(true);
  s_through_bodies = true;
  run(with(kOffscreen, [] { place(0x0164, 0x00E4, 2, 1); }));
  EXPECT_EQ(zorvek_actor_compute_count(kActorIntegrate), 1u);
  EXPECT_EQ(zorvek_actor_compute_count(kActorClamp), 1u);
  EXPECT_EQ(zorvek_actor_compute_count(kActorProject), 1u);
  EXPECT_EQ(zorvek_actor_compute_count(kActorOffscreen), 0u);
}
#endif

TEST_F(ActorNatives, ReportIsWrittenAtExit) {
  // The block runs in a child process, so its environment, console and counters do not reach later
  // tests. It leaves through std::exit(), which runs the exit handlers, and the pattern is then
  // matched against the child's stderr.
  EXPECT_EXIT(
      {
        setenv("ZORVEK_ACTOR_COMPUTE_REPORT", "1", 1);
        boot(true);
        performs(kProject);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[actor-compute\\] clamp=0 project=1 sample=0 .* enabled=1");
}
