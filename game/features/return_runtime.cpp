// The dungeon return's runtime: the hooks, views and Travel-tab calls around
// the planner (dungeon_return.cpp). Owns s_rt; writes guest state only when a
// return is applied (WRAM $0040-$0042 and the CPU's Y at $01:C8B5).
#include "game/features/return_runtime.h"

#include <cstdio>
#include <initializer_list>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "engine/hooks.h"
#include "game/features/follower.h"
#include "game/menus/menu_presentation.h"
#include "game/menus/scene_recognition.h"
#include "present/features/netplay.h"
#include "present/features/runahead.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "snes/ppu.h"

namespace {

// Carries a requested dungeon return through the game's own door routine by hooking four of its
// addresses. An accepted request sets s_rt.requested, the hook at kEntry begins the planner's
// virtual door, selected reads are filtered on the way, and the hook at kLoad puts the target in
// place and ends the request. Reaching kReturn with the request still open cancels it.
// ZorvekReturnRuntime_OnRom must run first, and the frame calls before and after each frame keep
// the tick, overlay state and timeline generation current. Before the door begins, trouble mostly
// cancels; once it is in flight, a broken contract ends the process.
constexpr u32 kEntry = 0x01C7F6, kLoad = 0x01C8B5, kReturn = 0x0180A3, kNotFound = 0x01C88D;

// The ready field gates the public entry points and is set even for an image the planner does not
// know. The requested field stays 1 until the return is applied, cancelled or dropped by a
// generation change.
struct Runtime {
  u64 tick;
  u64 generation;
  u32 ready;
  u32 requested;
  u32 overlay_open;
};
Runtime s_rt;

u16 wram16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// Demands an exact match of the display registers, so a fade, a window, colour math or a scrolled
// third layer is enough to fail. One expected value varies: bgsc[1] is 0x7A in a parallax room and
// 0x79 otherwise.
bool play_screen(const Ppu* p) {
  if (!p) return false;
  return p->inidisp == 0x0F && p->obsel == 0x02 && p->bgmode == 0x09 && p->mosaic == 0 && p->bgsc[0] == 0x71 &&
         p->bgsc[2] == 0x3C && p->bg12nba == 0x00 && p->bg34nba == 0x06 && p->setini == 0 && p->bg_hofs[2] == 0 &&
         p->bg_vofs[2] == 0 && p->w12sel == 0 && p->w34sel == 0 && p->wobjsel == 0 && p->reserved51 == 0 &&
         p->tm == 0x1F && p->tmw == 0 && p->tsw == 0 && p->cgadsub == 0 && !(p->cgwsel & 1) &&
         ZorvekSceneRenderer_ExactRoom(g_ram) &&
         p->bgsc[1] == (ZorvekSceneRenderer_ParallaxRoom(g_ram) ? 0x7A : 0x79) &&
         ZorvekMenuPresentation_Identify(p, g_ram) == 0;
}

// The cheap view: it leaves full and escort false. It serves the steps inside the door routine,
// where the play screen need not be showing.
ZorvekReturnView base_view() {
  ZorvekReturnView v = {};
  v.wram = g_ram;
  v.wram_size = kWramSize;
  v.generation = s_rt.generation;
  v.tick = s_rt.tick;
  v.blocked = s_rt.overlay_open || snes_runahead_frames() > 0 || snes_netplay_active();
  return v;
}

// Requires the high room byte to be zero and the low one at most 74 before the costlier screen
// test, which short-circuiting leaves for last.
ZorvekReturnView full_view() {
  ZorvekReturnView v = base_view();
  v.full = g_cpu.wram == g_ram && g_ram[0x048F] == 0 && g_ram[0x048E] <= 74 && g_ram[0x100E] == 0 &&
           play_screen(g_ppu);
  // Looks through 32 slots, 64 to 2048 in steps of 64, and stops at the first with a nonzero role.
  // Skipped when the view is not full, so escort then stays false.
  if (v.full)
    for (u32 slot = 64; slot <= 2048 && !v.escort; slot += 64) v.escort = ZorvekFollower_Role(g_ram, slot) != 0;
  return v;
}

// Copies the registers so the planner judges fixed values and cannot change the CPU. The address
// is cut to 24 bits to compare with the constants above.
ZorvekReturnCpu snapshot(const CpuState* cpu, u32 pc) {
  ZorvekReturnCpu c = {};
  c.pc = pc & 0xFFFFFF;
  c.S = cpu->S;
  c.Y = cpu->Y;
  c.D = cpu->D;
  c.PB = cpu->PB;
  c.DB = cpu->DB;
  c.m = cpu->m;
  c.x = cpu->x;
  c.e = cpu->e;
  c.P = cpu_state_pack_p(cpu);
  c.decimal = cpu->d;
  return c;
}

void refusal_line(const char* reason, u32 pc, u16 s, u16 y) {
  std::fprintf(stderr, "[zorvek-return] contract-refused reason=%s pc=%06x tick=%llu generation=%llu S=%04x Y=%04x\n",
               reason, pc & 0xFFFFFF, (unsigned long long)s_rt.tick, (unsigned long long)s_rt.generation, s, y);
}

// Does not return, so callers need no recovery path after it.
[[noreturn]] void failure(const char* reason, const CpuState* cpu, u32 pc) {
  refusal_line(reason, pc, cpu->S, cpu->Y);
  RtlFatalExit(87);
}

// Compares the state generation with the last one seen; on a change the request is dropped and the
// planner reset, since both belong to the old timeline. Call it before building a view, which
// copies the stored generation.
void generation_check() {
  const u64 g = RtlStateGeneration();
  if (g == s_rt.generation) return;
  if (s_rt.requested) std::fprintf(stderr, "[zorvek-return] cancelled reason=timeline-change\n");
  s_rt.generation = g;
  s_rt.requested = 0;
  ZorvekReturn_Reset(g);
}

// Clears the runtime flag and the planner together; clearing one alone would leave them
// disagreeing about an open request.
void cancel() {
  s_rt.requested = 0;
  ZorvekReturn_Cancel();
}

// Serves two purposes: it completes a requested return, and otherwise lets the planner witness a
// real door call. A result of 0 from ZorvekReturn_Consume falls through to the witnessing part.
void at_load(CpuState* cpu, u32 pc) {
  if (s_rt.requested) {
    const ZorvekReturnView v = base_view();
    // A blocked host mode is fatal only once the virtual door is in flight; before that the call
    // goes on to the planner.
    if (ZorvekReturn_InFlight() && v.blocked) failure("host-mode-changed", cpu, pc);
    const ZorvekReturnCpu c = snapshot(cpu, pc);
    ZorvekReturnApplied applied = {};
    const int r = ZorvekReturn_Consume(&v, &c, &applied);
    if (r < 0) failure("incomplete-door-contract", cpu, pc);
    if (r > 0) {
      // Stores the 24-bit payload low byte first: 0x0A1234 would become 34, 12, 0A.
      g_ram[0x0040] = (u8)applied.target_payload;
      g_ram[0x0041] = (u8)(applied.target_payload >> 8);
      g_ram[0x0042] = (u8)(applied.target_payload >> 16);
      cpu->Y = 0;
      s_rt.requested = 0;
      std::fprintf(stderr,
                   "[zorvek-return] applied source=%02x target=%02x source_payload=%06x target_payload=%06x "
                   "tick=%llu S=%04x inside-entrance\n",
                   applied.source_room, applied.target_room, applied.source_payload, applied.target_payload,
                   (unsigned long long)s_rt.tick, cpu->S);
      // Leaves before the witnessing below, so an applied return is not recorded as a real door.
      return;
    }
  }
  const ZorvekReturnView v = full_view();
  if (!v.full) return;
  const ZorvekReturnCpu c = snapshot(cpu, pc);
  if (ZorvekReturn_WitnessDoor(&v, &c))
    std::fprintf(stderr, "[zorvek-return] witnessed room=%02x tick=%llu S=%04x Y=%04x real-main-call\n",
                 wram16(0x048E), (unsigned long long)s_rt.tick, cpu->S, cpu->Y);
}

// A second entry while a door is in flight is fatal. A refused start only cancels, and the game's
// routine carries on with its own values.
void at_entry(CpuState* cpu, u32 pc) {
  if (ZorvekReturn_InFlight()) failure("virtual-door-reentry", cpu, pc);
  const ZorvekReturnView v = full_view();
  const ZorvekReturnCpu c = snapshot(cpu, pc);
  if (ZorvekReturn_Begin(&v, &c)) {
    std::fprintf(stderr, "[zorvek-return] begun tick=%llu S=%04x original-C7F6\n", (unsigned long long)s_rt.tick,
                 cpu->S);
    return;
  }
  // Read before cancel(), which resets the planner's request and could lose the reason being
  // logged.
  ZorvekReturnStatus status = {};
  ZorvekReturn_Status(&v, &status);
  cancel();
  std::fprintf(stderr,
               "[zorvek-return] cancelled reason=entry-contract state_reason=%u %s S=%04x P=%02x DB=%02x D=%04x\n",
               status.code, status.message, cpu->S, c.P, cpu->DB, cpu->D);
}

}  // namespace

void ZorvekReturnRuntime_OnRom(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekReturnRuntime_OnRom");
  s_rt = Runtime();
  ZorvekReturn_Init(rom, size);
  s_rt.generation = RtlStateGeneration();
  ZorvekReturn_Reset(s_rt.generation);
  s_rt.ready = 1;
  // Only an image the planner knows gets the hooks; any other runs the game's
  // door routine untouched.
  if (!ZorvekReturn_Ready()) return;
  // All four hooks are needed: without one, a return could begin and miss its load or its end. A
  // failed installation therefore stops the process.
  for (u32 pc : {kEntry, kLoad, kReturn, kNotFound}) {
    if (interp_bridge_add_pre_opcode_hook(pc, ZorvekReturnRuntime_Opcode)) continue;
    refusal_line("hook-capacity", pc, 0, 0);
    RtlFatalExit(87);
  }
}

void ZorvekReturnRuntime_BeforeFrame(u32 tick, bool overlay_open) {
  zorvek_call_trace("ZorvekReturnRuntime_BeforeFrame");
  if (!s_rt.ready) return;
  // Comes first so that a line logged for a dropped request belongs to the old timeline, before
  // the new tick is stored.
  generation_check();
  s_rt.tick = tick;
  s_rt.overlay_open = overlay_open;
}

void ZorvekReturnRuntime_AfterFrame() {
  zorvek_call_trace("ZorvekReturnRuntime_AfterFrame");
  if (!s_rt.ready) return;
  generation_check();
  // Sampled after the generation check, so a timeline change is not taken for lost history, and
  // before Observe, which may drop the planner's door.
  const bool was_in_flight = s_rt.requested && ZorvekReturn_InFlight();
  const ZorvekReturnView v = full_view();
  ZorvekReturn_Observe(&v);
  if (was_in_flight && !ZorvekReturn_InFlight()) failure("activated-history-lost", &g_cpu, 0);
  if (!s_rt.requested) return;
  ZorvekReturnStatus status = {};
  ZorvekReturn_Status(&v, &status);
  // In flight, only a blocked host mode matters, and it is fatal. Before that, the request
  // survives the frame only while the planner reports status code 14; any other code cancels it.
  if (ZorvekReturn_InFlight()) {
    if (v.blocked) failure("host-mode-changed-in-flight", &g_cpu, 0);
  } else if (status.code != 14) {
    cancel();
  }
}

u8 ZorvekReturnRuntime_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu) {
  if (!s_rt.ready || !s_rt.requested || !context || !context->engine || context->PB != 1 || !cpu ||
      cpu->wram != g_ram)
    return value;
  const u32 pc = context->pc & 0xFFFFFF;
  // Five offsets qualify, each tied to one instruction address: $102B read at $01:C892 is
  // filtered, while the same byte read elsewhere passes through unchanged.
  const bool site = (offset == 0x02C1 && pc == 0x01C81B) || ((offset == 0x102B || offset == 0x102C) && pc == 0x01C892) ||
                    ((offset == 0x102D || offset == 0x102E) && pc == 0x01C89B);
  if (!site) return value;
  generation_check();
  // Built by hand from the read context, which spares the screen and slot tests of full_view.
  // Fields not set here, such as Y, D, DB and P, stay zero.
  ZorvekReturnView v = {};
  v.wram = g_ram;
  v.wram_size = kWramSize;
  v.generation = s_rt.generation;
  v.tick = s_rt.tick;
  ZorvekReturnCpu c = {};
  c.pc = pc;
  c.S = context->S;
  c.PB = context->PB;
  c.m = context->m;
  c.x = context->x;
  c.e = context->e;
  return ZorvekReturn_FilterRead(&v, &c, offset, value);
}

void ZorvekReturnRuntime_GetStatus(ZorvekReturnStatus* status) {
  if (!s_rt.ready) {
    ZorvekReturn_Status(nullptr, status);
    return;
  }
  generation_check();
  const ZorvekReturnView v = full_view();
  ZorvekReturn_Status(&v, status);
}

// Works on a local status so the log line has its values even when the caller passes null. The
// flag is raised only after the planner accepts.
bool ZorvekReturnRuntime_Request(ZorvekReturnStatus* status) {
  zorvek_call_trace("ZorvekReturnRuntime_Request");
  ZorvekReturnStatus out = {};
  bool ok = false;
  if (!s_rt.ready) {
    ZorvekReturn_Status(nullptr, &out);
  } else {
    generation_check();
    const ZorvekReturnView v = full_view();
    ok = ZorvekReturn_Request(&v, &out);
  }
  if (status) *status = out;
  if (ok) {
    s_rt.requested = 1;
    std::fprintf(stderr, "[zorvek-return] requested room=%02x entrance=%02x tick=%llu generation=%llu\n",
                 wram16(0x048E), out.entrance_room, (unsigned long long)s_rt.tick,
                 (unsigned long long)s_rt.generation);
  } else {
    std::fprintf(stderr, "[zorvek-return] request-refused reason=%u %s\n", out.code, out.message);
  }
  return ok;
}

void ZorvekReturnRuntime_Opcode(CpuState* cpu, u32 pc) {
  // Ignores CPU states other than the main one, and work RAM other than g_ram, which the views
  // read.
  if (cpu != &g_cpu || !s_rt.ready || cpu->wram != g_ram) return;
  pc &= 0xFFFFFF;
  if (!interp_bridge_source_opcode_available(cpu)) {
    if (s_rt.requested && ZorvekReturn_InFlight()) failure("source-callback-lost", cpu, pc);
    return;
  }
  generation_check();
  // Handled ahead of the request test, because real doors are witnessed without any request.
  if (pc == kLoad) {
    at_load(cpu, pc);
    return;
  }
  if (!s_rt.requested) return;
  if (pc == kReturn) {
    const ZorvekReturnView v = base_view();
    const ZorvekReturnCpu c = snapshot(cpu, pc);
    // Since at_load clears the request on success, arriving here means no return was applied. A
    // negative result means a begun door was left unconsumed, which is fatal; otherwise the
    // request just ends.
    if (ZorvekReturn_End(&v, &c) < 0) failure("unconsumed-virtual-door", cpu, pc);
    cancel();
    std::fprintf(stderr, "[zorvek-return] cancelled reason=no-virtual-door-activation\n");
  } else if (pc == kEntry) {
    at_entry(cpu, pc);
  } else if (pc == kNotFound && ZorvekReturn_InFlight() && cpu->m == 0 && cpu->A == 0xFFFF) {
    // Reached only in flight with a 16-bit accumulator holding 0xFFFF; other passes through this
    // address are left alone.
    failure("virtual-door-not-found", cpu, pc);
  }
}
