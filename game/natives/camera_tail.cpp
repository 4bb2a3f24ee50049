// ZorvekNativeCamera: the tail hook at $01:83F3 and the observation record that
// confirms its take.
#include "game/natives/camera_tail.h"

#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// Follows one camera call through three moments and lets its tail jump continue translated.
// Observe arms the record when the call at $01:80CA is seen, camera_tail proposes the continuation
// when the jump at $01:83F3 is reached, and Observe then counts whether the proposal was taken.
// All share `s_camera`, which holds one call at a time.
constexpr u32 kSite = 0x0183F3;
constexpr u32 kDispatcher = 0x01A7B5;

struct Camera {
  const CpuState* cpu;
  const u8* wram;
  u64 generation;
  u16 s;
  u8 bytes[2];
  u32 state;  // 0 idle, 1 armed, 2 proposed
};

Camera s_camera;
ZorvekCameraStats s_stats;

bool camera_source() {
  static const ZvContSpan kSpans[] = {{0x01807A, 83}, {0x018218, 1259}, {0x01A7B5, 33}};
  return zv_cont_digests(kSpans, 3);
}

// PB 1, DB 1 and the mode the routine runs in, with a stack that fits the frame.
bool frame_mode(const CpuState* cpu) {
  return cpu && cpu->wram && cpu->PB == 1 && cpu->DB == 1 && zv_cont_mode_m8x16(cpu) && cpu->S <= 0x1FFD;
}

// What was noted at arming is compared again, the two return bytes included, since the guest runs
// between the call and the tail jump.
bool camera_live(const CpuState* cpu) {
  const Camera& c = s_camera;
  return cpu && c.state != 0 && frame_mode(cpu) && c.cpu == cpu && c.wram == cpu->wram &&
         c.generation == RtlStateGeneration() && cpu->S == c.s && camera_source() &&
         zv_cont_stack_equal(cpu, (u32)c.s + 1, c.bytes, 2);
}

}  // namespace

void ZorvekNativeCameraBeforeFrame() {
  u32 size = 0;
  if (zv_cont_rom(&size)) interp_bridge_set_aot_tail_hook(kSite, camera_tail);
}

void ZorvekNativeCameraObserve(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack) {
  Camera& c = s_camera;
  if (event == kContinuationEventReset) {
    c = Camera{};
  } else if (event == kContinuationEventArmed && pc == 0x0180CA) {
    c = Camera{};
    if (target != 0x0183D8) return;
    s_stats.calls++;
    // The return word pushed by the call at $01:80CA is $80CC, low byte first; the return then
    // lands on $01:80CD, the address given in the proposal.
    if (frame_mode(cpu) && camera_source() && zv_cont_stack_byte(cpu, (u32)cpu->S + 1) == 0xCC &&
        zv_cont_stack_byte(cpu, (u32)cpu->S + 2) == 0x80) {
      c.cpu = cpu;
      c.wram = cpu->wram;
      c.generation = RtlStateGeneration();
      c.s = cpu->S;
      zv_cont_stack_copy(cpu, (u32)cpu->S + 1, c.bytes, 2);
      c.state = 1;
      s_stats.armed++;
    } else {
      s_stats.refusals++;
    }
  } else if (event == kContinuationEventTaken && pc == kSite && target == kDispatcher && !d) {
    // A take counts only after a proposal and with the same S; the record goes idle either way.
    if (c.state == 2 && stack == c.s && camera_live(cpu)) s_stats.takes++;
    else s_stats.refusals++;
    c.state = 0;
  }
}

int camera_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out) {
  if (site != kSite) return 0;
  Camera& c = s_camera;
  if (target == kDispatcher && out && c.state == 1) {
    const bool ok = camera_live(cpu);
    // Idle before the result is used, so one arming yields one proposal at most.
    c.state = 0;
    if (ok) {
      *out = AotResumeProposal{kDispatcher, 0x0180CD, cpu->S, 0, 2};
      c.state = 2;
      s_stats.proposals++;
      return 1;
    }
    s_stats.refusals++;
    return 0;
  }
  // Another target, a null `out` or a record not in state 1 ends here, and the record is dropped.
  c.state = 0;
  s_stats.refusals++;
  return 0;
}

const ZorvekCameraStats* ZorvekNativeCameraGetStats() { return &s_stats; }

void zorvek_native_camera_reset_for_tests() {
  s_camera = Camera{};
  s_stats = ZorvekCameraStats{};
}
