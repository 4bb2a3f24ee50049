// The cameo's collision body (see easter_collision.h). Owns the armed step
// between the hook at $01:80C4 and the next hook call, and its two counters;
// it never writes guest memory: the only effect is the 0 its read filter
// answers for a blocked velocity word.
#include "game/features/easter_collision.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"

namespace {

constexpr u32 kStep = 0x0180C4, kAfterStep = 0x0180C7;
constexpr u32 kReadX = 0x01A4F1, kReadY = 0x01A4FB;
// Both reaches are inclusive: at exactly 17 and 9 pixels the hero already counts as inside the
// body.
constexpr i32 kReachX = 17, kReachY = 9;
constexpr u32 kTraceLines = 16;

// Snapshot of one step with a blocked axis, taken at kStep. The read filter compares it with the
// live state, so a read from another step, frame or state generation gets the real velocity.
struct Armed {
  const u8* wram;
  u64 generation;
  u16 S, Y;
  u8 stack[2];
  u16 x, y, w514;
  i16 vx, vy;
  u8 frame, state;
  bool block_x, block_y;
  bool armed;
};

struct State {
  bool enabled;
  ZorvekCameoBodyFn body;
  Armed step;
  u64 blocked_steps, filtered_reads;
  int trace;  // -1 unread
};

State s = {false, nullptr, {}, 0, 0, -1};

u16 w16(const u8* w, u32 at) { return (u16)(w[at] | w[at + 1] << 8); }
i32 iabs(i32 v) { return v < 0 ? -v : v; }

bool trace_on() {
  if (s.trace < 0) {
    const char* v = std::getenv("ZORVEK_EASTER_COLLISION_TRACE");
    s.trace = v && *v && std::strcmp(v, "0") != 0 ? 1 : 0;
  }
  return s.trace == 1;
}

}  // namespace

ZorvekCameoAxes ZorvekEasterCollision_Decide(i32 x, i32 y, i32 vx, i32 vy, i32 bx, i32 by) {
  const i32 dx = x - bx, dy = y - by;
  ZorvekCameoAxes r = {false, false};
  // From outside, an axis is blocked when the step would reach the edge or go beyond it, so a fast
  // step cannot jump across: dx = -19 is blocked with vx = 2 (-17) but not with vx = 1 (-18). From
  // inside, only movement towards the centre is blocked, so an overlapping hero can walk out.
  if (iabs(dy) < kReachY + 1 && vx != 0) {
    if (iabs(dx) > kReachX)
      r.x = dx < 0 ? dx + vx >= -kReachX : dx + vx <= kReachX;
    else
      r.x = (dx < 0 && vx > 0) || (dx > 0 && vx < 0);
  }
  // Y is judged from where X will end up. With dx = -19, dy = -11 and a step of (2, 2), X passes
  // because dy is out of reach, nx becomes -17, and Y is blocked at -9.
  const i32 nx = dx + (r.x ? 0 : vx);
  if (iabs(nx) <= kReachX && vy != 0) {
    if (iabs(dy) > kReachY)
      r.y = dy < 0 ? dy + vy >= -kReachY : dy + vy <= kReachY;
    else
      r.y = (dy < 0 && vy > 0) || (dy > 0 && vy < 0);
  }
  return r;
}

void ZorvekEasterCollision_Init(const u8* rom, u32 size, ZorvekCameoBodyFn body) {
  zorvek_call_trace("ZorvekEasterCollision_Init");
  s.step = Armed();
  s.blocked_steps = s.filtered_reads = 0;
  s.body = body;
  s.enabled = false;
  if (!rom || size != 0x100000) return;
  for (const char* id : kContractCameoCollision)
    if (!rom_contract_holds(id, rom, size)) return;
  s.enabled = true;
}

void ZorvekEasterCollision_BeforeFrame() {
  zorvek_call_trace("ZorvekEasterCollision_BeforeFrame");
  if (!s.enabled) return;
  // Both registrations are tried even if the first fails; without the pair no snapshot may stay
  // armed.
  const bool a = interp_bridge_add_pre_opcode_hook(kStep, ZorvekEasterCollision_Opcode);
  const bool b = interp_bridge_add_pre_opcode_hook(kAfterStep, ZorvekEasterCollision_Opcode);
  if (!a || !b) s.step.armed = false;
}

void ZorvekEasterCollision_Opcode(CpuState* cpu, u32 pc) {
  // Disarming comes before every test, so the call at kAfterStep ends the snapshot's life and a
  // refusal below leaves none behind.
  s.step.armed = false;
  if ((pc & 0x7FFFFF) != kStep || !s.enabled || !s.body || !cpu || !cpu->wram) return;
  // The limit of 8189 keeps S + 1 and S + 2 inside the low 8 KB of work RAM. The P mask asks for
  // an 8-bit accumulator, 16-bit index registers and binary arithmetic.
  if (cpu->PB != 1 || cpu->DB != 1 || cpu->D != 0 || cpu->e != 0 || cpu->m != 1 || cpu->x != 0 || cpu->d != 0 ||
      (cpu->P & 0x38) != 0x20 || cpu->X != 0 || cpu->S < 262 || cpu->S > 8189)
    return;
  if (cpu_dispatch_has_entry(cpu, kStep) || RtlIsRollbackLoad()) return;
  const u8* w = cpu->wram;
  if (w[0x0500] < 0xC0 || (w[0x0501] & 0xC3) != 0 || w[0x0518] != 0) return;
  const u64 generation = RtlStateGeneration();
  i32 bx = 0, by = 0;
  if (!s.body(w, generation, &bx, &by)) return;
  const i16 vx = (i16)w16(w, 0x0506), vy = (i16)w16(w, 0x0508);
  if (vx == 0 && vy == 0) return;
  const u16 x = w16(w, 0x0502), y = w16(w, 0x0504);
  const ZorvekCameoAxes axes = ZorvekEasterCollision_Decide(x, y, vx, vy, bx, by);
  if (!axes.x && !axes.y) return;
  Armed& a = s.step;
  a.wram = w;
  a.generation = generation;
  a.S = cpu->S;
  a.Y = cpu->Y;
  a.stack[0] = w[(u16)(cpu->S + 1)];
  a.stack[1] = w[(u16)(cpu->S + 2)];
  a.x = x;
  a.y = y;
  a.w514 = w16(w, 0x0514);
  a.vx = vx;
  a.vy = vy;
  a.frame = w[0x0408];
  a.state = w[0x0501];
  a.block_x = axes.x;
  a.block_y = axes.y;
  a.armed = true;
  s.blocked_steps++;
  if (trace_on() && s.blocked_steps <= kTraceLines) {
    std::fprintf(stderr, "[cameo-collision] blocked step=%llu x=%u y=%u dx=%d dy=%d\n",
                 (unsigned long long)s.blocked_steps, (unsigned)x, (unsigned)y, (int)vx, (int)vy);
    std::fflush(stderr);
  }
}

u8 ZorvekEasterCollision_FilterRead(u32 offset, u8 value, const WramReadContext* c, const u8* w) {
  const Armed& a = s.step;
  if (!a.armed) return value;
  // Dropping bit 0 matches both bytes of a velocity word, so a 16-bit read becomes zero in full.
  const u32 word = offset & ~1u;
  if (word != 0x0506 && word != 0x0508) return value;
  if (!c || !w || !s.enabled || w != a.wram) return value;
  if (c->PB != 1 || c->m != 0 || c->x != 0 || c->e != 0 || c->S != (u16)(a.S - 4) || c->Y != a.Y) return value;
  if (RtlStateGeneration() != a.generation || w[0x0408] != a.frame || w[0x0501] != a.state ||
      w16(w, 0x0514) != a.w514 || RtlIsRollbackLoad())
    return value;
  if (w[(u16)(a.S + 1)] != a.stack[0] || w[(u16)(a.S + 2)] != a.stack[1]) return value;
  // A JSR pushes the address of its own last byte: $80C6 for the call at $01:80C4 and $A4D5 for a
  // nested one at $A4D3. These four bytes are also the S - 4 tested above.
  if (c->S > 0x1FFB || w16(w, c->S + 1) != 0xA4D5 || w16(w, c->S + 3) != 0x80C6) return value;
  if (w16(w, 0x0504) != a.y || (i16)w16(w, 0x0506) != a.vx || (i16)w16(w, 0x0508) != a.vy) return value;
  const bool x_read = word == 0x0506;
  if (x_read ? !a.block_x : !a.block_y) return value;
  // At the Y read an unblocked X velocity must already have been added: from x = 100 with vx = 2
  // the position has to be 102, or 100 if X was blocked.
  const u16 expect_x = x_read ? a.x : (u16)(a.x + (a.block_x ? 0 : a.vx));
  if (w16(w, 0x0502) != expect_x) return value;
  if (c->engine && (c->pc & 0xFFFFFF) != (x_read ? kReadX : kReadY)) return value;
  i32 bx = 0, by = 0;
  if (!s.body || !s.body(w, a.generation, &bx, &by)) return value;
  // The body is asked again at the read, and a decision that differs from the snapshot leaves the
  // velocity alone.
  const ZorvekCameoAxes axes = ZorvekEasterCollision_Decide(a.x, a.y, a.vx, a.vy, bx, by);
  if (axes.x != a.block_x || axes.y != a.block_y) return value;
  s.filtered_reads++;
  return 0;
}

u64 ZorvekEasterCollision_BlockedSteps() { return s.blocked_steps; }
u64 ZorvekEasterCollision_FilteredReads() { return s.filtered_reads; }
bool ZorvekEasterCollision_Enabled() { return s.enabled; }
