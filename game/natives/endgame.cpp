// ZorvekNativeEndgame: the endgame scene's descriptors and source checks, the
// inline-dispatch, HUD and queue records with their hook handler and the two
// tail hooks, the script fixture, and the counters of the music natives and the
// inline-table runner.
#include "game/natives/endgame.h"

#include <cstdlib>
#include <cstring>

#include "game/natives/music_natives.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// Follows a guest CPU through a few fixed call sites and proposes where it resumes after an
// indirect jump or a subroutine return. ZorvekNativeEndgameHook receives the events: an armed call
// snapshots registers and stack bytes into s_inline, s_hud or s_queue, inline_tail or hud_tail
// turns a snapshot into a proposal, and a taken event confirms it. The queue differs, as its
// proposal comes from the follow-up event after the take. Snapshots are held to one state
// generation and rechecked against live state and ROM digests. Separately, an environment variable
// enables a pre-opcode hook that replaces a script pointer in work RAM.
constexpr AotContinuation brannic(u32 site, u32 callee, u32 owner, u32 exit) {
  return AotContinuation{site, callee, site + 4, owner, {exit, 0, 0, 0}, 0, 1, 0, 0, 1, 3, 0, 2};
}

// Row order matters: the row number indexes brannic_wait_takes, and row 12, site 0x019408, drives
// the queue steps in the hook. The resume address is the site plus the four bytes of a long call,
// so 0x019389 resumes at 0x01938D. The last four rows have 0x0193DC as owner because they run one
// subroutine deeper, as the stack checked in arm_queue shows.
constexpr AotContinuation kBrannic[kZorvekEndgameDescriptors] = {
    brannic(0x019389, 0x0080B9, 0x019294, 0x0080E5), brannic(0x0193B7, 0x0081B5, 0x019294, 0x0081BD),
    brannic(0x0193BD, 0x0080B9, 0x019294, 0x0080E5), brannic(0x0193C3, 0x0084E0, 0x019294, 0x0084E8),
    brannic(0x0193C9, 0x0080B9, 0x019294, 0x0080E5), brannic(0x0193CF, 0x0084E0, 0x019294, 0x0084E8),
    brannic(0x0193E3, 0x0080B9, 0x019294, 0x0080E5), brannic(0x0193E9, 0x0084E0, 0x019294, 0x0084E8),
    brannic(0x0193EF, 0x0080B9, 0x019294, 0x0080E5), brannic(0x0193F6, 0x008D82, 0x0193DC, 0x008DFD),
    brannic(0x0193FC, 0x008D82, 0x0193DC, 0x008DFD), brannic(0x019402, 0x008D82, 0x0193DC, 0x008DFD),
    brannic(0x019408, 0x008D82, 0x0193DC, 0x008DFD),
};

// A call site whose jump table follows the call in ROM, so table is site + 4. owner_return is
// where the routine holding the site returns to, and only the first target_count entries of
// targets count.
struct InlineOwner {
  u32 site;
  u32 owner_return;
  u32 table;
  u32 targets[6];
  u32 target_count;
};

constexpr InlineOwner kOwners[3] = {
    {0x0192CD, 0x019294, 0x0192D1, {0x019382}, 1},
    {0x01B848, 0x01B819, 0x01B84C, {0x01B8E2, 0x01B88E}, 2},
    {0x01B939, 0x01B5C2, 0x01B93D, {0x01B95D, 0x01B962, 0x01B968, 0x01B972, 0x01B982, 0x01B9A5}, 6},
};

constexpr u32 kDispatcher = 0x0080E9;
constexpr u32 kInlineTailSite = 0x008106;
constexpr u32 kHudSite = 0x0080E6;
constexpr u32 kHudCall = 0x0080E0;
constexpr u32 kHudTarget = 0x02D50B;
// The first three bytes, low byte first, are kHudTarget: 0B D5 02 reads as 0x02D50B.
constexpr u8 kHudMetadata[4] = {0x0B, 0xD5, 0x02, 0x18};
constexpr u32 kQueueSite = 0x0193F6;
constexpr u32 kQueueOwner = 0x0193DC;
constexpr u32 kFixturePc = 0x01CC9A;

// Snapshot taken as the dispatcher is entered, so s is S after the long call pushed its three
// bytes. bytes[0..2] hold that return address and bytes[3..4] the owner's, which must still be in
// place at the tail jump.
struct InlineWitness {
  const CpuState* cpu;
  const u8* wram;
  u64 generation;
  u32 state;  // 0 idle, 1 armed, 2 proposed
  u32 kind;
  u32 target;
  u32 a;
  u16 s, x, y;
  u8 bytes[5];  // S+1..S+4, then S+5
};

// bytes holds S+4..S+7, the two return words above the long call's own address. That address at
// S+1..S+3 is left out because the later calls from the same depth overwrite it.
struct Queue {
  const CpuState* cpu;
  const u8* wram;
  u64 generation;
  u16 s;
  u32 state;  // 0, 1 armed, 2 taken
  u8 bytes[4];
};

// state runs 0 idle, 1 armed, 2 proposed, as for the inline witness. bytes holds S+1..S+7: the
// return to $00:80E4, one byte that is compared later but not tested on arming, and the outer
// caller's long return address.
struct Hud {
  const CpuState* cpu;
  const u8* wram;
  u64 generation;
  u16 s, x, y;
  u32 state;
  u8 bytes[7];
};

InlineWitness s_inline;
Queue s_queue;
Hud s_hud;
ZorvekEndgameStats s_stats;

bool s_fixture_initialized;
u32 s_fixture_selector;  // 0 off, 30, 39, 40 ("text")
// Holds a state generation, not a frame number. The fixture hook does nothing once the live
// generation differs from it.
u64 s_fixture_frame;
u64 s_fixture_generation;
bool s_fixture_used;

// --- source checks

bool dispatch_source() {
  // The three-byte spans are the calls that end right before each owner_return, for example
  // 0x019291 + 3 = 0x019294. The others cover the dispatcher, the call sites with their tables,
  // and the code at the approved targets.
  static const ZvContSpan kSpans[] = {{0x0080E9, 32}, {0x019291, 3},  {0x0192C3, 46},  {0x01B816, 3},
                                      {0x01B81A, 91}, {0x01B5BF, 3},  {0x01B936, 39},  {0x019382, 139},
                                      {0x01B88E, 125}, {0x01B95D, 73}};
  return zv_cont_digests(kSpans, 10);
}

bool brannic_source() {
  static const ZvContSpan kSpans[] = {{0x019382, 139}, {0x0080B9, 48}, {0x0081AB, 76}, {0x0084DE, 11},
                                      {0x008D82, 153}, {0x018DC6, 32}, {0x01C643, 152}};
  return dispatch_source() && zv_cont_digests(kSpans, 7);
}

bool hud_source() {
  static const ZvContSpan kSpans[] = {{0x0080B9, 48}, {0x028030, 2},  {0x02D50B, 67},
                                      {0x00992D, 63}, {0x009879, 89}, {0x0089EC, 184}};
  // Each of the three addresses plus 5 is a caller return word that arm_hud accepts: 0x8B2C,
  // 0x9447 and 0x9478. A new caller needs an entry in both places.
  return zv_cont_digests(kSpans, 6) && zv_cont_digest(0x018B27, 6) && zv_cont_digest_as(0x018B27, 6, 0x019442) &&
         zv_cont_digest_as(0x018B27, 6, 0x019473);
}

int descriptor_index(const AotContinuation* d) {
  return zv_cont_descriptor_row(d, kBrannic, kZorvekEndgameDescriptors);
}

// --- liveness

bool wram_word(const CpuState* cpu, u32 address, u16 value) {
  return cpu->wram[address] == (u8)value && cpu->wram[address + 1] == (u8)(value >> 8);
}

// An emptied record fails here, since its null cpu cannot equal a live one. A generation change
// invalidates a record without anyone having to clear it.
bool common_live(const CpuState* cpu, const CpuState* rec_cpu, const u8* rec_wram, u64 generation) {
  return cpu && cpu->wram && zv_cont_mode_m8x16(cpu) && cpu == rec_cpu && cpu->wram == rec_wram &&
         generation == RtlStateGeneration();
}

bool inline_live(const CpuState* cpu) {
  const InlineWitness& w = s_inline;
  if (!common_live(cpu, w.cpu, w.wram, w.generation)) return false;
  // The dispatcher has pulled the long call's three-byte return address, so S stands at w.s + 3
  // with the owner's return word next.
  if (cpu->PB != 1 || cpu->DB != 1 || cpu->S != (u16)(w.s + 3) || cpu->X != w.x || cpu->Y != w.y) return false;
  if (zv_cont_stack_word(cpu, (u32)cpu->S + 1) != (u16)(w.bytes[3] | w.bytes[4] << 8)) return false;
  const InlineOwner& o = kOwners[w.kind];
  // Work RAM must show what the dispatcher stored: the index at 0, the call's return address at 1
  // to 3 and the target at 4 to 6. For kind 2 with target 0x01B972 these are 3C B9 01 and 72 B9
  // 01, and A's low byte ends as B9.
  if (cpu->wram[0] != (u8)w.a || !wram_word(cpu, 1, (u16)(o.site + 3)) || cpu->wram[3] != 0x01) return false;
  if (!wram_word(cpu, 4, (u16)w.target) || cpu->wram[6] != 0x01) return false;
  // These two bytes already lie in the free part of the stack, yet must still hold Y, so a later
  // push that changed them fails the check.
  if (zv_cont_stack_word(cpu, (u32)w.s + 2) != cpu->Y) return false;
  if ((u8)cpu->A != (u8)(w.target >> 8)) return false;
  return dispatch_source();
}

// S must equal the recorded value because the jump through the pointer pops nothing. PB is 2 here,
// the target's bank, where arming required 0.
bool hud_live(const CpuState* cpu) {
  const Hud& h = s_hud;
  return common_live(cpu, h.cpu, h.wram, h.generation) && cpu->PB == 2 && cpu->DB == 2 && cpu->S == h.s &&
         cpu->X == h.x && cpu->Y == h.y && cpu->A == 0x000B && std::memcmp(cpu->wram + 0x10, kHudMetadata, 4) == 0 &&
         zv_cont_stack_equal(cpu, (u32)cpu->S + 1, h.bytes, 7) && hud_source();
}

// Leaves S to the callers, because it differs between the two uses: q.s + 3 when row 12 is taken
// and q.s + 5 at the follow-up.
bool queue_live(const CpuState* cpu) {
  const Queue& q = s_queue;
  return common_live(cpu, q.cpu, q.wram, q.generation) && cpu->PB == 1 && cpu->DB == 1 && brannic_source() &&
         zv_cont_stack_equal(cpu, (u32)q.s + 4, q.bytes, 4);
}

// The state every arm of this module requires at the call: bank 0 callee,
// m 1, x 0, e 0, D 0, decimal clear, and the stack between $0100 and `s_max`.
bool call_state(const CpuState* cpu, u8 db, u16 s_max) {
  return cpu && cpu->wram && cpu->PB == 0 && cpu->DB == db && zv_cont_mode_m8x16(cpu) && cpu->S >= 0x0100 &&
         cpu->S <= s_max;
}

// --- arms

void arm_hud(const CpuState* cpu, u32 target) {
  s_stats.hud_calls++;
  const u32 s = cpu ? cpu->S : 0;
  // The limit 0x1FF8 keeps the highest byte read, S + 7, at 0x1FFF. call_state also rejects a null
  // cpu before any stack read, which the fallback s = 0 relies on.
  const bool ok = target == kHudSite && call_state(cpu, 2, 0x1FF8) && cpu->A == 0x000B &&
                  std::memcmp(cpu->wram + 0x10, kHudMetadata, 4) == 0 && zv_cont_stack_byte(cpu, s + 1) == 0xE3 &&
                  zv_cont_stack_byte(cpu, s + 2) == 0x80 && zv_cont_stack_byte(cpu, s + 3) == 0x00 &&
                  zv_cont_stack_byte(cpu, s + 7) == 0x01 &&
                  (zv_cont_stack_word(cpu, s + 5) == 0x8B2C || zv_cont_stack_word(cpu, s + 5) == 0x9478 ||
                   zv_cont_stack_word(cpu, s + 5) == 0x9447) &&
                  hud_source();
  if (!ok) {
    s_stats.hud_refusals++;
    return;
  }
  s_hud = Hud{cpu, cpu->wram, RtlStateGeneration(), cpu->S, cpu->X, cpu->Y, 1, {}};
  zv_cont_stack_copy(cpu, s + 1, s_hud.bytes, 7);
  s_stats.hud_armed++;
}

void arm_inline(const CpuState* cpu, u32 kind, u32 target) {
  const InlineOwner& o = kOwners[kind];
  s_stats.calls[kind]++;
  const u32 s = cpu ? cpu->S : 0;
  const u32 a = cpu ? (u8)cpu->A : 0;
  // An index up to 15 keeps the table read inside the digested spans: for kind 2 the last byte is
  // 0x01B93D + 31 = 0x01B95C, where its 39-byte span ends.
  const bool ok = target == kDispatcher && call_state(cpu, 1, 0x1FFA) && a <= 15 && dispatch_source() &&
                  zv_cont_stack_word(cpu, s + 1) == (u16)(o.site + 3) && zv_cont_stack_byte(cpu, s + 3) == 0x01 &&
                  zv_cont_stack_word(cpu, s + 4) == (u16)(o.owner_return - 1);
  if (!ok) {
    s_stats.refusals++;
    return;
  }
  const u32 entry = o.table + 2 * a;
  // Entries are two-byte addresses in bank 1. For kind 2 and A = 3 the entry is at 0x01B93D + 6 =
  // 0x01B943.
  const u32 chosen = 0x010000 | (u16)(zv_cont_rom_byte(entry) | zv_cont_rom_byte(entry + 1) << 8);
  bool approved = false;
  for (u32 i = 0; i < o.target_count; i++) approved |= o.targets[i] == chosen;
  // A target outside the approved list leaves the witness idle and is not a refusal, so calls can
  // exceed armed plus refusals.
  if (!approved) return;
  InlineWitness& w = s_inline;
  w = InlineWitness{cpu, cpu->wram, RtlStateGeneration(), 1, kind, chosen, a, cpu->S, cpu->X, cpu->Y, {}};
  zv_cont_stack_copy(cpu, s + 1, w.bytes, 5);
  s_stats.armed[kind]++;
}

void arm_queue(const CpuState* cpu, u32 target) {
  // Emptied first, so a failed check cannot leave the previous chain's record behind.
  s_queue = Queue{};
  const u32 s = cpu ? cpu->S : 0;
  // Pushed return addresses are one less than where they resume: 0x0193F9 for the long call,
  // 0x93DB for the subroutine returning to kQueueOwner, and 0x9293 for the routine returning to
  // 0x019294.
  if (target != 0x008D82 || !call_state(cpu, 1, 0x1FF8) || zv_cont_stack_word(cpu, s + 1) != 0x93F9 ||
      zv_cont_stack_byte(cpu, s + 3) != 0x01 || zv_cont_stack_word(cpu, s + 4) != 0x93DB ||
      zv_cont_stack_word(cpu, s + 6) != 0x9293 || !brannic_source())
    return;
  s_queue = Queue{cpu, cpu->wram, RtlStateGeneration(), cpu->S, 1, {}};
  zv_cont_stack_copy(cpu, s + 4, s_queue.bytes, 4);
}

// Each armed call drops the HUD and inline records, so a tail jump must follow its own call with
// no other armed call between. The queue record is replaced only at kQueueSite because it has to
// outlive the three calls after it.
void arm(const CpuState* cpu, u32 site, u32 target) {
  s_hud = Hud{};
  if (site == kHudCall) {
    arm_hud(cpu, target);
    s_inline = InlineWitness{};
    return;
  }
  s_inline = InlineWitness{};
  for (u32 kind = 0; kind < 3; kind++)
    if (kOwners[kind].site == site) arm_inline(cpu, kind, target);
  if (site == kQueueSite) arm_queue(cpu, target);
}

// --- fixture

bool fixture_spans() {
  static const ZvContSpan kSpans[] = {{0x01809A, 3}, {0x019B34, 136}, {0x01CC7B, 37}, {0x0080E9, 32}, {0x05C347, 2},
                                      {0x05C6AF, 2}, {0x05CAB1, 2},   {0x05C45B, 3},  {0x05C44F, 15}};
  return zv_cont_digests(kSpans, 9);
}

// Returns the low 16 bits of the replacement pointer. Zero means no fixture, and the hook then
// leaves memory alone.
u16 fixture_pointer(u32 selector) {
  switch (selector) {
    case 30: return 0xC6AF;
    case 39: return 0xCAB1;
    case 40: return 0xC45B;
    default: return 0;
  }
}

}  // namespace

// Copies the whole table or nothing: a null dst or a capacity below 13 gives 0.
unsigned ZorvekNativeEndgameDescriptors(AotContinuation* dst, unsigned capacity) {
  if (!dst || capacity < kZorvekEndgameDescriptors) return 0;
  std::memcpy(dst, kBrannic, sizeof kBrannic);
  return kZorvekEndgameDescriptors;
}

int ZorvekNativeEndgameSource(const AotContinuation* d) { return descriptor_index(d) >= 0 && brannic_source(); }

// Returns 1 only when the follow-up event fills out. The other events update records and counters
// and return 0.
int ZorvekNativeEndgameHook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                            AotResumeProposal* out) {
  switch (event) {
    case kContinuationEventReset:
      s_inline = InlineWitness{};
      s_queue = Queue{};
      s_hud = Hud{};
      return 0;
    case kContinuationEventArmed:
      arm(cpu, pc, target);
      return 0;
    case kContinuationEventTaken: {
      if (!d && pc == kInlineTailSite) {
        // State 2 means inline_tail made a proposal for this jump. The state is cleared whatever
        // the result, so a proposal confirms at most one take.
        if (s_inline.state == 2 && target == s_inline.target && cpu && stack == cpu->S && inline_live(cpu))
          s_stats.takes[s_inline.kind]++;
        else
          s_stats.refusals++;
        s_inline.state = 0;
        return 0;
      }
      if (!d && pc == kHudSite) {
        if (target == kHudTarget && s_hud.state == 2 && cpu && stack == cpu->S && hud_live(cpu)) s_stats.hud_takes++;
        else s_stats.hud_refusals++;
        s_hud.state = 0;
        return 0;
      }
      const int i = descriptor_index(d);
      if (i < 0) return 0;
      s_stats.brannic_wait_takes[i]++;
      // Row 12 is the last of the four calls made at the queue's depth. Its long return has popped
      // three bytes, so S must be the recorded s + 3.
      if (i == 12) {
        if (cpu && queue_live(cpu) && stack == cpu->S && cpu->S == (u16)(s_queue.s + 3)) {
          s_queue.state = 2;
        } else {
          s_queue.state = 0;
          s_stats.refusals++;
        }
      }
      return 0;
    }
    case kContinuationEventFollowUp: {
      if (descriptor_index(d) != 12) return 0;
      if (target == kQueueOwner && out && s_queue.state == 2 && queue_live(cpu) && cpu->S == (u16)(s_queue.s + 5)) {
        s_queue.state = 0;
        // The subroutine's own return pops two more bytes. With s = 0x1FF0, row 12 returns at
        // 0x1FF3, which stack must equal, and the proposal carries S = 0x1FF5. The state is
        // already cleared, so a mismatch cannot be retried.
        if (stack == (u16)(s_queue.s + 3)) {
          *out = AotResumeProposal{kQueueOwner, 0x019294, cpu->S, 0, 2};
          s_stats.queue_ancestors++;
          return 1;
        }
        s_stats.refusals++;
        return 0;
      }
      s_queue.state = 0;
      s_stats.refusals++;
      return 0;
    }
    default:
      return 0;
  }
}

// Turns an armed witness into a proposal to run the target with the owner's return address. The
// witness is spent before the result is known, and only success moves it to state 2, which the
// taken event requires.
int inline_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out) {
  if (site != kInlineTailSite) return 0;
  InlineWitness& w = s_inline;
  if (out && w.state == 1 && target == w.target) {
    const bool ok = inline_live(cpu);
    w.state = 0;
    if (ok) {
      *out = AotResumeProposal{target, kOwners[w.kind].owner_return, cpu->S, 0, 2};
      w.state = 2;
      s_stats.proposals[w.kind]++;
      return 1;
    }
  }
  w.state = 0;
  s_stats.refusals++;
  return 0;
}

// Works like inline_tail for the HUD record, but S is unchanged since the call and the return
// address is the dispatcher's own.
int hud_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out) {
  if (target == kHudTarget && site == kHudSite && out && s_hud.state == 1) {
    const bool ok = hud_live(cpu);
    s_hud.state = 0;
    if (ok) {
      // The pointer's target returns with a long return straight to $00:80E4.
      *out = AotResumeProposal{kHudTarget, 0x0080E4, cpu->S, 0, 3};
      s_hud.state = 2;
      s_stats.hud_proposals++;
      return 1;
    }
  }
  s_hud.state = 0;
  s_stats.hud_refusals++;
  return 0;
}

void ZorvekNativeEndgameBeforeFrame() {
  ZorvekNativeMusic_BeforeFrame();
  if (!s_fixture_initialized) {
    s_fixture_initialized = true;
    // Read once, as the flag above is already set. A value other than 30, 39 or text leaves the
    // fixture off.
    const char* v = std::getenv("ZORVEK_SCRIPT_FIXTURE");
    s_fixture_selector = 0;
    if (v && std::strcmp(v, "30") == 0) s_fixture_selector = 30;
    else if (v && std::strcmp(v, "39") == 0) s_fixture_selector = 39;
    else if (v && std::strcmp(v, "text") == 0) s_fixture_selector = 40;
  }
  s_fixture_frame = RtlStateGeneration();
  // A new generation lets the fixture apply again; within one generation it applies at most once.
  if (s_fixture_frame != s_fixture_generation) {
    s_fixture_generation = s_fixture_frame;
    s_fixture_used = false;
  }
  u32 size = 0;
  const bool rom = zv_cont_rom(&size) != nullptr;
  if (s_fixture_selector && rom) interp_bridge_add_pre_opcode_hook(kFixturePc, script_fixture_hook);
  if (rom) {
    interp_bridge_set_aot_indirect_long_tail_hook(kInlineTailSite, inline_tail);
    interp_bridge_set_aot_indirect_long_call_tail_hook(kHudSite, hud_tail);
  }
}

void script_fixture_hook(CpuState* cpu, u32 pc) {
  const u16 pointer = fixture_pointer(s_fixture_selector);
  u32 size = 0;
  if (cpu != &g_cpu || pc != kFixturePc || !pointer || !zv_cont_rom(&size) || !cpu->wram || s_fixture_used ||
      RtlStateGeneration() != s_fixture_frame)
    return;
  // The upper limit 0x1FFD keeps both return bytes, S + 1 and S + 2, at or below 0x1FFF.
  if (cpu->PB != 1 || cpu->DB != 1 || !zv_cont_mode_m8x16(cpu) || cpu->S < 0x0100 || cpu->S > 0x1FFD || cpu->X != 0)
    return;
  const u32 y = cpu->Y;
  // Y must be a multiple of 0x40 from 0x0040 to 0x0800; it is the offset of the record tested
  // below.
  if (y < 0x0040 || y > 0x0800 || (y & 0x3F) != 0) return;
  const u8* w = cpu->wram;
  if (zv_cont_stack_byte(cpu, (u32)cpu->S + 1) != 0x9C || zv_cont_stack_byte(cpu, (u32)cpu->S + 2) != 0x80) return;
  if (w[0x009C] != 0 || w[0x009D] != 0 || (w[0x0500 + y] & 0xC8) != 0xC8 || w[0x0518 + y] != 1 || w[0x051B + y] != 0)
    return;
  if ((u16)(w[0x1030] | w[0x1031] << 8) != y) return;
  const u8 lo = zv_cont_rom_byte(0x05C347), hi = zv_cont_rom_byte(0x05C348);
  // Acts only while $A1 and $A2 still hold the word from 0x05C347 and A its high byte, so a
  // different pointer is not overwritten.
  if (w[0x00A1] != lo || w[0x00A2] != hi || (u8)cpu->A != hi || !fixture_spans()) return;
  // Selector 30 gives 0xC6AF, stored as AF then C6. A is left as it was.
  cpu->wram[0x00A1] = (u8)pointer;
  cpu->wram[0x00A2] = (u8)(pointer >> 8);
  s_fixture_used = true;
  s_stats.script_fixture_applied++;
}

// The witness is dropped even when the index is out of range; only the count is skipped.
void ZorvekNativeEndgameConsumeInline(u32 index) {
  s_inline = InlineWitness{};
  if (index < kZorvekNativeInlineKinds) s_stats.native_inline[index]++;
}

void ZorvekNativeEndgameConsumeMusic(u32 service) {
  if (service < kZorvekMusicServices) s_stats.native_music[service]++;
}

void ZorvekNativeEndgameRefuseMusic(u32 service) {
  if (service < kZorvekMusicServices) s_stats.native_music_refusals[service]++;
}

const ZorvekEndgameStats* ZorvekNativeEndgameGetStats() { return &s_stats; }

// Hooks already registered with the bridge stay registered; only this module's own state is
// cleared.
void zorvek_native_endgame_reset_for_tests() {
  s_inline = InlineWitness{};
  s_queue = Queue{};
  s_hud = Hud{};
  s_stats = ZorvekEndgameStats{};
  s_fixture_initialized = false;
  s_fixture_selector = 0;
  s_fixture_frame = 0;
  s_fixture_generation = 0;
  s_fixture_used = false;
}
