// The permanent follower's trail, jump recording, ally roles, opcode hooks,
// read filter and report (see follower.h). The route and jump planning is
// follower_route.cpp. All state is this file's single instance; nothing here
// touches guest memory except the ally's velocity and height words, written by
// the hook at $01:81BA of an armed call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/features/follower_internal.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"

namespace zorvek_follower {

// Steers a companion actor along the hero's recorded path by hooking five guest instructions.
// BeforeFrame installs the hooks and Opcode routes them. For the hero's slot the observe hook
// updates the trail; for an ally slot it stores a plan as the current call, which the arm hook
// confirms and the apply hook writes into the actor's velocity and height. Two read filters alter
// what the ground probe and the collision pass see while that call or the body window is active.
// Reset must have matched the ROM first, and a scene change clears trail, jumps and call together.
State g_state;

namespace {

constexpr u32 kHero = 0x0500;
constexpr u32 kObserveSite = 0x0181AC, kArmSite = 0x0181B6, kApplySite = 0x0181BA;
constexpr u32 kBodySite = 0x0180C7, kBodyEnd = 0x0180CA;
constexpr u32 kHookSites[5] = {kObserveSite, kArmSite, kApplySite, kBodySite, kBodyEnd};
constexpr u32 kOwnedRoutines[4] = {0x0181A4, 0x0181AC, 0x0181B6, 0x0181BA};
constexpr u32 kBodyRoutines[4] = {0x0180C7, 0x0180CA, 0x01A10D, 0x01A110};
constexpr u32 kProbeSites[4] = {0x019E29, 0x019F31, 0x019EAD, 0x019FB5};
constexpr u32 kBodyReadSite = 0x01A110;
// Indexed by plan direction; each entry is a single bit, which hook_observe stores at slot offset
// 0x3F.
constexpr u8 kIntent[4] = {1, 4, 2, 8};

const char* s_report_path = nullptr;
bool s_report_read = false;

u16 w16(const u8* w, u32 at) { return (u16)(w[at] | w[at + 1] << 8); }
void put16(u8* w, u32 at, u16 v) {
  w[at] = (u8)v;
  w[at + 1] = (u8)(v >> 8);
}
u32 iabs(i32 v) { return (u32)(v < 0 ? -v : v); }

bool hero_free(const u8* w) {
  return (w[kHero] & 0xC1) == 0xC0 && (w[kHero + 1] & 0xC3) == 0 && w[0x041B] == 0 && w[0x0417] < 2;
}

void clear_call() {
  g_state.call = Call();
  g_state.body = Body();
}

bool spans_hold(const char* const* ids, u32 n, const u8* rom, u32 size) {
  for (u32 i = 0; i < n; i++)
    if (!rom_contract_holds(ids[i], rom, size)) return false;
  return true;
}

bool no_routines(CpuState* cpu, const u32* pcs, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (cpu_dispatch_has_entry(cpu, pcs[i])) return false;
  return true;
}

// The register state the actor code runs under: m 1, x 0, D 0, DB and PB 1.
bool actor_mode(const CpuState* c) {
  return c->PB == 1 && c->DB == 1 && c->D == 0 && c->e == 0 && c->m == 1 && c->x == 0 && c->d == 0 &&
         (c->P & 0x38) == 0x20;
}

// The call is still the one the hook at $01:81AC planned.
bool call_holds(CpuState* cpu) {
  const Call& k = g_state.call;
  const u8* w = cpu->wram;
  // Everything recorded at planning is compared again, since another slot, frame, stack level or
  // state generation would otherwise receive this plan's velocity.
  return owned_cpu(cpu) && k.generation == RtlStateGeneration() && cpu->X == k.slot && cpu->S == k.S &&
         w[0x0408] == k.frame && w[(u16)(cpu->S + 1)] == k.stack[0] && w[(u16)(cpu->S + 2)] == k.stack[1] &&
         ZorvekFollower_Role(w, k.slot) != 0 && same_scene(w, k.generation);
}

void hook_observe(CpuState* cpu) {
  // The previous actor's plan and the body window go first, so an early return below leaves
  // nothing for the later hooks to apply.
  clear_call();
  State& st = g_state;
  if (!cpu->wram || !owned_cpu(cpu) || (cpu->A & 0xFF) != 0x11) {
    st.counts.refused++;
    return;
  }
  u8* w = cpu->wram;
  const u64 generation = RtlStateGeneration();
  // X is the slot's byte offset from the hero's record, so 0 is the hero and multiples of 64 are
  // other actors.
  if (cpu->X == 0) {
    if (ZorvekFollower_Observe(w, generation)) st.counts.observed++;
    return;
  }
  Plan out;
  if (!ZorvekFollower_Plan(w, cpu->X, generation, &out)) return;
  Call& k = st.call;
  k.plan = out;
  k.generation = generation;
  k.slot = cpu->X;
  k.S = cpu->S;
  k.stack[0] = w[(u16)(cpu->S + 1)];
  k.stack[1] = w[(u16)(cpu->S + 2)];
  k.frame = w[0x0408];
  k.valid = 1;
  k.armed = 0;
  w[kHero + k.slot + 0x3E] = 0;
  // A standing ally, or a direction outside 0 to 3, gets no intent bit; the range test also guards
  // the table index.
  w[kHero + k.slot + 0x3F] = out.moving && out.direction < 4 ? kIntent[out.direction] : 0;
  st.counts.planned++;
  if (out.mode != kModeNone) st.counts.connectors++;
}

void hook_call(CpuState* cpu, bool apply) {
  State& st = g_state;
  Call& k = st.call;
  if (!k.valid) return;
  if (!cpu->wram || !call_holds(cpu)) {
    clear_call();
    st.counts.refused++;
    return;
  }
  u8* w = cpu->wram;
  if (!apply) {
    if ((cpu->A & 0xFF) == 0x13) {
      k.armed = 1;
    } else {
      clear_call();
      st.counts.refused++;
    }
    return;
  }
  const u16 s = cpu->S;
  // These are the bytes a JSL at $01:81B6 leaves just below the restored stack pointer: bank 0x01
  // at S, then 0x81 and 0xB9. They show that the call has just returned to $01:81BA.
  if (!k.armed || s < 2 || w[(u16)(s - 2)] != 0xB9 || w[(u16)(s - 1)] != 0x81 || w[s] != 0x01) return;
  const u32 b = kHero + k.slot;
  put16(w, b + 0x06, (u16)k.plan.vx);
  put16(w, b + 0x08, (u16)k.plan.vy);
  const bool jump = k.plan.mode == kModeJump;
  // A plan without a jump writes 0, so no height from an earlier jump step stays behind.
  put16(w, b + 0x14, jump ? (u16)k.plan.height : 0);
  if (jump) st.counts.jump_steps++;
  // Disarming makes the write happen once per plan. The call stays valid, because jump_ground_read
  // and OwnsVelocity still need it afterwards.
  k.armed = 0;
  st.counts.applied++;
}

void hook_body(CpuState* cpu) {
  State& st = g_state;
  // The window closes before any check, so a refused call cannot inherit the previous one.
  st.body.active = 0;
  const u8* w = cpu->wram;
  if (!w || !st.s.body_qualified || !actor_mode(cpu) || cpu->X != 0 || cpu->S < 0x0102 || cpu->S > 0x1FFD) return;
  const u64 generation = RtlStateGeneration();
  if (w[0x0518] != 0 || !same_scene(w, generation)) return;
  const u32 slot = unique_body_role(w);
  if (slot == 0 || !no_routines(cpu, kBodyRoutines, 4)) return;
  Body& b = st.body;
  b.wram = w;
  b.generation = generation;
  b.S = cpu->S;
  b.slot = (u16)slot;
  b.stack_word = w16(w, cpu->S + 1);
  b.frame = w[0x0408];
  b.active = 1;
}

// The ally's jump probe sees walkable ground where the planned jump crosses.
u8 jump_ground_read(u8 byte, const WramReadContext* c, const u8* w) {
  const State& st = g_state;
  const Call& k = st.call;
  if (!c->engine || !st.s.qualified || !st.nav_source || (byte & 0x80) || (byte & 0x0E) >= 6 || byte != w[0x02C1])
    return byte;
  if (c->PB != 1 || c->m != 1 || c->x != 0 || c->e != 0 || c->S != k.S || (c->Y != 0 && c->Y != 4 && c->Y != 8))
    return byte;
  // The probe runs at the planned stack depth but under return word 0x80C3, whereas planning
  // required 0x80BD, so this is a different call from the same depth.
  if (k.generation != RtlStateGeneration() || k.frame != w[0x0408] || c->S > 0x1FFD || w16(w, c->S + 1) != 0x80C3)
    return byte;
  if (!same_scene(w, k.generation) || ZorvekFollower_Role(w, k.slot) == 0) return byte;
  const u32 d = k.plan.direction;
  if (d >= 4 || (c->pc & 0xFFFFFF) != kProbeSites[d]) return byte;
  const u32 b = kHero + k.slot;
  const u16 x = w16(w, b + 2), y = w16(w, b + 4);
  // The velocity must not have been added to the position yet: position plus velocity has to equal
  // the planned target, with 16-bit wraparound.
  if ((u16)(x + k.plan.vx) != k.plan.tx || (u16)(y + k.plan.vy) != k.plan.ty) return byte;
  const u32 probe = c->Y / 4;
  const i32 px = (i32)x + kProbe[d][probe][0], py = (i32)y + kProbe[d][probe][1];
  // Y of 0, 4 or 8 selects probe 0, 1 or 2, and the game's own probe coordinates must equal the
  // ones computed here.
  if (w16(w, 0x00B8) != (u16)px || w16(w, 0x00BA) != (u16)py) return byte;
  u8 attribute;
  if (!nav_tile(w, px, py, &attribute) || attribute != byte) return byte;
  g_state.counts.jump_read_views++;
  // The low nibble becomes 3 and bits 4 to 6 survive: 0x25 turns into 0x23.
  return (u8)((byte & ~0x8F) | 3);
}

// The collision pass does not see the ally as solid.
u8 body_read(u32 offset, u8 byte, const WramReadContext* c, const u8* w) {
  const Body& b = g_state.body;
  if (w != b.wram || !c->engine || (c->pc & 0xFFFFFF) != kBodyReadSite) return byte;
  // The JSR at $01:80C7 pushed two bytes since hook_body ran, so the saved S is two above the
  // current one.
  if (c->PB != 1 || c->m != 1 || c->x != 0 || c->e != 0 || b.S != (u16)(c->S + 2) || b.slot != c->Y ||
      offset != kHero + c->Y || byte != w[offset])
    return byte;
  // 0x80C9 is the last byte of that JSR, so the read comes directly from the routine called at the
  // body site.
  if (b.generation != RtlStateGeneration() || b.frame != w[0x0408] || c->S > 0x1FFD || w[c->S + 1] != 0xC9 ||
      w[c->S + 2] != 0x80 || w16(w, b.S + 1) != b.stack_word)
    return byte;
  if (unique_body_role(w) != b.slot || !same_scene(w, b.generation) || ZorvekFollower_Role(w, b.slot) == 0)
    return byte;
  g_state.counts.body_read_views++;
  return (u8)(byte & ~0x08);
}

}  // namespace

const Point& trail_point(u32 back) {
  const Trail& t = g_state.s;
  // A back of 0 is the newest point, and back must stay below count. The index wraps at 256: start
  // 250 with count 10 puts the newest at 259, which is slot 3.
  return t.ring[(u8)(t.start + t.count - 1 - back)];
}

void clear_scene() {
  State& st = g_state;
  // Both qualification flags describe the ROM, not the scene, so they are carried over the reset;
  // losing them would switch the follower off until the next Reset.
  const u8 q = st.s.qualified, bq = st.s.body_qualified;
  st.s = Trail();
  st.s.qualified = q;
  st.s.body_qualified = bq;
  st.jumps = Jumps();
  clear_route();
  st.nav.active = 0;
  clear_call();
}

bool same_scene(const u8* w, u64 generation) {
  const SceneKey& k = g_state.s.key;
  return k.valid && k.generation == generation && k.room == w16(w, 0x048E) &&
         std::memcmp(k.descriptor, w + 0x0050, kDescriptorBytes) == 0;
}

void append(u16 x, u16 y, i16 height) {
  Trail& t = g_state.s;
  u32 at;
  if (t.count == kTrailPoints) {
    // When the ring is full the oldest point is overwritten and start moves on, so count stays at
    // its limit.
    at = t.start;
    t.start++;
  } else {
    at = (u8)(t.start + t.count);
    t.count++;
  }
  t.ring[at] = {x, y, height, (u32)++t.seq};
}

void jump_observe(const u8* w, u16 x, u16 y, i16 height) {
  Jumps& j = g_state.jumps;
  Trail& t = g_state.s;
  if (!j.recording_on) {
    if (height == 0) return;
    j.recording = Jump();
    // The recording opens with the last position before the height left zero, so the take-off
    // point is included.
    j.recording.points[0] = {t.last_x, t.last_y, t.last_height, 0};
    j.recording.count = 1;
    j.recording_on = 1;
    j.recordings++;
  }
  Jump& r = j.recording;
  // A jump with too many points is discarded whole, not cut short, because a path without its
  // landing could not be replayed.
  if (r.count == kJumpPoints) {
    j.recording_on = 0;
    r = Jump();
    return;
  }
  r.points[r.count++] = {x, y, height, 0};
  if (height != 0) return;
  j.recording_on = 0;
  const Point& first = r.points[0];
  const Point& last = r.points[r.count - 1];
  // A jump is queued only if both its ends are usable ground; when the queue is full the new jump
  // is dropped and the older ones stay.
  if (r.count >= 3 && j.count < kJumpQueue && jump_ground(w, first.x, first.y) && jump_ground(w, last.x, last.y)) {
    j.queue[(j.head + j.count) % kJumpQueue] = r;
    j.count++;
  }
}

u32 unique_body_role(const u8* w) {
  // With allies in both slots the result is 0, so neither of them has its solidity hidden.
  const bool near = ZorvekFollower_Role(w, 64) != 0, far = ZorvekFollower_Role(w, 2048) != 0;
  if (far && !near) return 2048;
  if (near && !far) return 64;
  return 0;
}

bool owned_cpu(const CpuState* c) {
  // Slots run from 0 to 2048 in steps of 64. The upper stack bound keeps the return word in page
  // one: 509 + 2 = 511.
  if (!g_state.s.qualified || !c->wram || !actor_mode(c) || c->S < 259 || c->S > 509 || c->X % 64 || c->X > 2048)
    return false;
  if (c->wram[c->S + 1] != 0xBD || c->wram[c->S + 2] != 0x80) return false;
  return no_routines(const_cast<CpuState*>(c), kOwnedRoutines, 4);
}

void report() {
  if (!s_report_path) return;
  std::FILE* f = std::fopen(s_report_path, "w");
  if (!f) return;
  const Counts& n = g_state.counts;
  std::fprintf(f,
               "{\"schema\":\"Zorvek permanent follower v1\",\"observed\":%llu,\"planned\":%llu,\"applied\":%llu,"
               "\"connectors\":%llu,\"refused\":%llu,\"body_read_views\":%llu,\"jump_steps\":%llu,"
               "\"jump_read_views\":%llu}\n",
               (unsigned long long)n.observed, (unsigned long long)n.planned, (unsigned long long)n.applied,
               (unsigned long long)n.connectors, (unsigned long long)n.refused,
               (unsigned long long)n.body_read_views, (unsigned long long)n.jump_steps,
               (unsigned long long)n.jump_read_views);
  std::fclose(f);
}

}  // namespace zorvek_follower

using namespace zorvek_follower;

bool ZorvekFollower_Observe(const u8* w, u64 generation) {
  State& st = g_state;
  Trail& t = st.s;
  if (!t.qualified || !hero_free(w)) {
    clear_scene();
    return false;
  }
  const u16 x = w16(w, kHero + 2), y = w16(w, kHero + 4);
  const i16 height = (i16)w16(w, kHero + 0x14);
  const u8 frame = w[0x0408];
  if (!same_scene(w, generation)) {
    clear_scene();
    // clear_scene assigns into the existing trail object, so t still refers to the live one.
    SceneKey& k = t.key;
    k.generation = generation;
    k.room = w16(w, 0x048E);
    std::memcpy(k.descriptor, w + 0x0050, kDescriptorBytes);
    k.valid = 1;
    t.last_x = x;
    t.last_y = y;
    t.last_height = height;
    t.last_frame = frame;
    // Serves as the step length until the hero's first move replaces it.
    t.step = 3;
    append(x, y, height);
    return true;
  }
  // A second call within the same frame changes nothing and still counts as a good observation.
  if (frame == t.last_frame) return true;
  const u32 dx = iabs((i32)x - t.last_x), dy = iabs((i32)y - t.last_y);
  // The frame byte must advance by exactly one, wraparound included (0xFF to 0x00), and the hero
  // may move at most 5 pixels along one axis. Anything else is a break in the path, and the whole
  // scene is dropped.
  if ((u8)(frame - t.last_frame) != 1 || (dx && dy) || dx + dy > 5) {
    clear_scene();
    return false;
  }
  // Has to run before the last_ fields are updated, because a new recording takes its first point
  // from them.
  jump_observe(w, x, y, height);
  // Standing still adds no point, so the trail holds places, not frames.
  if (dx + dy) {
    t.step = (u8)(dx + dy);
    append(x, y, height);
  }
  t.last_x = x;
  t.last_y = y;
  t.last_height = height;
  t.last_frame = frame;
  return true;
}

u32 ZorvekFollower_Role(const u8* w, u32 k) {
  if (!w || !g_state.s.qualified || (k != 64 && k != 2048)) return 0;
  const u8* a = w + kHero + k;
  const u8 v = a[0x1B];
  if ((a[0] & 0xC1) != 0xC0 || a[0x18] != 1 || v > 1 || a[0x01] != 0 || (a[0x1F] & 0x04) || a[0x1A] != 0) return 0;
  if (w[0x041B] != 0 || w[0x0417] > 1 || (w[kHero] & 0xC1) != 0xC0 || (w[kHero + 1] & 0xC3) != 0) return 0;
  const u16 room = w16(w, 0x048E);
  if (room > 74) return 0;
  // Variant 1 needs bit 0 of $04E1. Variant 0 needs bit 1 with bit 0 clear, so the two can't both
  // qualify.
  if (v == 1 ? !(w[0x04E1] & 1) : (w[0x04E1] & 3) != 2) return 0;
  // Slot 2048 takes either variant in any room up to 74, while slot 64 counts only in the rooms
  // listed below. The result is the variant plus one, leaving 0 for no role.
  if (k == 2048) return v + 1u;
  if (v == 0 && (room == 9 || room == 17 || room == 33)) return 1;
  if (v == 1 && room == 7) return 2;
  return 0;
}

void ZorvekFollower_Reset(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekFollower_Reset");
  g_state = State();
  State& st = g_state;
  // Only the pointer is kept, so the ROM buffer has to outlive its use for navigation.
  st.nav_rom = rom;
  st.nav_rom_size = size;
  if (!rom) return;
  st.nav_source = spans_hold(kContractFollowerNav, kContractFollowerNavSpans, rom, size);
  st.s.qualified = spans_hold(kContractFollowerSpan, kContractFollowerSpans, rom, size);
  // Either form of the draw call will do, but the centred one also needs its dispatch code to
  // match.
  const bool call = rom_contract_holds(kContractFollowerDrawCall, rom, size) ||
                    (rom_contract_holds(kContractFollowerDrawCallCentred, rom, size) &&
                     rom_contract_holds(kContractFollowerCenterDispatch, rom, size));
  st.s.body_qualified =
      st.s.qualified && call && spans_hold(kContractFollowerBody, kContractFollowerBodySpans, rom, size);
}

bool ZorvekFollower_ImageQualified() { return g_state.s.qualified != 0; }

void ZorvekFollower_Discard() {
  zorvek_call_trace("ZorvekFollower_Discard");
  clear_scene();
}

void ZorvekFollower_BeforeFrame() {
  zorvek_call_trace("ZorvekFollower_BeforeFrame");
  if (!s_report_read) {
    s_report_read = true;
    const char* path = std::getenv("ZORVEK_FOLLOWER_REPORT");
    if (path && *path) {
      s_report_path = path;
      std::atexit(report);
    }
  }
  if (!g_state.s.qualified) return;
  bool ok = true;
  // The hook is added before ok is tested, so one failure does not skip the remaining sites.
  for (u32 pc : kHookSites) ok = interp_bridge_add_pre_opcode_hook(pc, ZorvekFollower_Opcode) && ok;
  if (!ok) clear_scene();
}

void ZorvekFollower_Opcode(CpuState* cpu, u32 pc) {
  if (!cpu) return;
  // Masking bit 23 folds the mirrored banks together: $81:81AC is handled as $01:81AC.
  switch (pc & 0x7FFFFF) {
    case kObserveSite:
      hook_observe(cpu);
      break;
    case kArmSite:
      hook_call(cpu, false);
      break;
    case kApplySite:
      hook_call(cpu, true);
      break;
    case kBodySite:
      hook_body(cpu);
      break;
    case kBodyEnd:
      g_state.body.active = 0;
      break;
    default:
      break;
  }
}

u8 ZorvekFollower_FilterRead(u32 offset, u8 value, const WramReadContext* c, const u8* w) {
  const State& st = g_state;
  if (!c || !w) return value;
  if (offset == 0x02C1) {
    const Plan& p = st.call.plan;
    if (st.call.valid && p.mode == kModeJump && p.moving) return jump_ground_read(value, c, w);
    return value;
  }
  // This range is only a cheap first test; body_read then requires the exact first byte of the
  // ally's slot.
  if (st.body.active && offset >= kHero + 64 && offset <= kHero + 2048) return body_read(offset, value, c, w);
  return value;
}

bool ZorvekFollower_OwnsVelocity(u32 offset) {
  const Call& k = g_state.call;
  if (!k.valid || k.generation != RtlStateGeneration()) return false;
  const u32 b = kHero + k.slot;
  // Covers the two velocity words: for slot 64 the base is 0x540 and the owned bytes are 0x546 to
  // 0x549.
  return offset >= b + 6 && offset <= b + 9;
}
