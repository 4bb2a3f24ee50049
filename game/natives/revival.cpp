// ZorvekNativeRevival: the revival wait's descriptor, its source checks, the
// witness of the owner's stack and the proposal one level up.
#include "game/natives/revival.h"

#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// The wait is called at $01:CDDC and returns to $01:CDE0; $01:D8D4 is where the owner's own caller
// resumes.
constexpr AotContinuation kRevivalEntry = {
    0x01CDDC, 0x0081B5, 0x01CDE0, 0x01D8D4, {0x0081BD, 0x0081BD, 0, 0}, 0, 1, 0, 0, 1, 3, 4, 2};

// One armed wait at a time: the stack pointer at arming, the return address two levels up, and the
// 11 stack bytes above s that must not change until the follow-up.
struct Witness {
  u64 generation;
  u16 s;
  u32 outer_return;
  u32 state;  // 0 idle, 1 armed, 2 taken
  u8 bytes[11];
};

Witness s_witness;
ZorvekRevivalStats s_stats;

bool source_ok() {
  static const ZvContSpan kSpans[] = {{0x01CDB7, 44}, {0x01D8CE, 12}, {0x01D3CD, 28},
                                      {0x01C643, 152}, {0x0081AB, 76}, {0x0084DE, 11}};
  return zv_cont_digests(kSpans, 6);
}

// The outer return is accepted only where the ROM really holds a three-byte near call ending
// there, so $01:D45F needs a call to $01:D8CE at $01:D45C.
bool outer_source(u32 pc) {
  if (pc == 0x01BAFB || pc == 0x01DD22) {
    static const ZvContSpan kSpans[] = {{0x019226, 52}, {0x01D481, 6}, {0x01D487, 84}};
    return zv_cont_digests(kSpans, 3) && zv_cont_near_call(pc - 3, 0x019226);
  }
  if (pc == 0x01D45F || pc == 0x01D5B0) return zv_cont_near_call(pc - 3, 0x01D8CE);
  return false;
}

// Popped bytes are compared too: they stay in memory below S, so a later push that overwrites them
// ends the match.
bool live(const CpuState* cpu) {
  const Witness& w = s_witness;
  return w.state != 0 && w.generation == RtlStateGeneration() && cpu && cpu->wram && cpu->PB == 1 && cpu->DB == 1 &&
         cpu->D == 0 && cpu->m == 1 && cpu->x == 0 && cpu->e == 0 && source_ok() && outer_source(w.outer_return) &&
         w.s < 0x1FF5 && zv_cont_stack_equal(cpu, (u32)w.s + 1, w.bytes, 11);
}

// Clearing the witness first means a failed arming leaves it idle instead of keeping an older
// wait. The S limit of $1FF4 keeps all 11 bytes at or below $1FFF.
void arm(const CpuState* cpu, u32 target) {
  s_witness = Witness{};
  if (target != 0x0081B5 || !cpu || !cpu->wram || cpu->PB != 0 || cpu->DB != 1 || cpu->D != 0 || cpu->m != 1 ||
      cpu->x != 0 || cpu->e != 0 || cpu->S > 0x1FF4 || !source_ok())
    return;
  const u32 s = cpu->S;
  if (zv_cont_stack_byte(cpu, s + 1) != 0xDF || zv_cont_stack_byte(cpu, s + 2) != 0xCD ||
      zv_cont_stack_byte(cpu, s + 3) != 0x01 || zv_cont_stack_word(cpu, s + 8) != 0xD8D3)
    return;
  // A near call pushes its return address minus one, so a stacked $D45E gives $01:D45F.
  const u32 outer = 0x010000 | (u16)(zv_cont_stack_word(cpu, s + 10) + 1);
  if (!outer_source(outer)) return;
  s_witness.generation = RtlStateGeneration();
  s_witness.s = cpu->S;
  s_witness.outer_return = outer;
  s_witness.state = 1;
  zv_cont_stack_copy(cpu, s + 1, s_witness.bytes, 11);
}

}  // namespace

unsigned ZorvekNativeRevivalDescriptors(AotContinuation* dst, int capacity) {
  if (!dst || capacity <= 0) return 0;
  *dst = kRevivalEntry;
  return 1;
}

int ZorvekNativeRevivalSource(const AotContinuation* d) {
  return d && zv_cont_descriptor_equal(*d, kRevivalEntry) && source_ok();
}

int ZorvekNativeRevivalHook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                            AotResumeProposal* out) {
  Witness& w = s_witness;
  switch (event) {
    case kContinuationEventReset:
      w = Witness{};
      return 0;
    case kContinuationEventArmed:
      if (pc == 0x01CDDC) arm(cpu, target);
      return 0;
    case kContinuationEventTaken:
      if (target != 0x01CDE0 || !d) return 0;
      if (!zv_cont_descriptor_equal(*d, kRevivalEntry) || !source_ok()) {
        w.state = 0;
        return 0;
      }
      s_stats.wait_takes++;
      // With s = $1FE0, the long return has popped three bytes, giving S = $1FE3, and the stack
      // argument must be $1FE7, just below the owner's return word.
      if (pc == 0x0081BD && w.state == 1 && live(cpu) && cpu->S == (u16)(w.s + 3) && stack == (u16)(w.s + 7)) {
        w.state = 2;
      } else {
        w.state = 0;
        s_stats.refusals++;
      }
      return 0;
    case kContinuationEventFollowUp:
      if (!d || d->return_pc != 0x01CDE0) return 0;
      // The owner's near return has now popped that word as well, so S must be s + 9, and the
      // outer return word is next on the stack.
      if (target == 0x01D8D4 && w.state == 2 && ZorvekNativeRevivalSource(d) && live(cpu) &&
          cpu->S == (u16)(w.s + 9)) {
        // The state is cleared before the proposal, so one armed wait yields at most one ancestor
        // return.
        w.state = 0;
        if (out && stack == (u16)(w.s + 7)) {
          *out = AotResumeProposal{0x01D8D4, w.outer_return, cpu->S, 0, 2};
          s_stats.ancestor_returns++;
          return 1;
        }
        s_stats.refusals++;
        return 0;
      }
      w.state = 0;
      s_stats.refusals++;
      return 0;
    default:
      return 0;
  }
}

const ZorvekRevivalStats* ZorvekNativeRevivalGetStats() { return &s_stats; }

void zorvek_native_revival_reset_for_tests() {
  s_witness = Witness{};
  s_stats = ZorvekRevivalStats{};
}
