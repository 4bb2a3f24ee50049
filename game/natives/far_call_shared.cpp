// The far-call natives' shared checks and steps. Owns no state.
#include "game/natives/far_call_shared.h"

#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace wave68 {

namespace kit = native_kit;

// Snapshots a guest routine's stack bytes into owner and pending records and tests whether they
// still fit the CPU at a frame boundary. Records are returned by value and kept by the calling
// module. The other functions check the dispatcher's flags and call frame, look up calls and
// register hooks.
void switches_read(kit::Switches* s, void (*report)()) {
  kit::switches_read(s, "ZORVEK_TIMING68", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report);
}

// n must not exceed 7, the size of the record's bytes.
Owner arm_owner(CpuState* c, u64 now, u32 expected_pc, u32 n) {
  Owner o{c, c->wram, now, c->S, expected_pc, 0, 0, {}, 1, 1};
  kit::stack_copy(c->wram, c->S, o.bytes, n);
  return o;
}

Pending arm_pending(CpuState* c, u64 now, u32 s, u32 value, u32 n) {
  Pending p{c, c->wram, now, s, value, 0, {}, 1};
  kit::stack_copy(c->wram, (u16)s, p.bytes, n);
  return p;
}

// Tests both the separate flag fields and the packed P, so a state where the two disagree is
// refused.
bool dispatcher_state(const CpuState* c, u8 pb) {
  return c->wram && c->DB == 2 && c->PB == pb && c->D == 0 && !c->e && c->m && !c->x && !c->d && c->i &&
         (c->P & 0x3C) == 0x24;
}

bool dispatch_frame(const CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u16 routine, u8 number) {
  const u8* w = c->wram;
  return kind == 3 && c->entry_kind == 3 && entry_s >= 0x0120 && entry_s <= 0x1FF8 && entry_s == c->S &&
         expected_return == 0x0080E4 && kit::stack_byte(w, entry_s, 0) == 0xE3 &&
         kit::stack_byte(w, entry_s, 1) == 0x80 && kit::stack_byte(w, entry_s, 2) == 0x00 &&
         kit::stack_byte(w, entry_s, 3) <= 2 && w[0x10] == (u8)routine && w[0x11] == (u8)(routine >> 8) &&
         w[0x12] == 0x02 && w[0x13] == number;
}


const CallRow* find_call(const CallRow* calls, u32 count, u32 pc) {
  for (u32 i = 0; i < count; i++)
    if (calls[i].pc == pc) return &calls[i];
  return nullptr;
}

u32 resume_pc() { return interp_bridge_lle_resume_pc(); }

// The stack grows down, so an entry S not below the current S means the routine has not yet popped
// its return address.
bool owner_survives(const Owner& o, u64 frame_generation, u32 n) {
  return current(o, &g_cpu, frame_generation) && o.entry_s >= g_cpu.S && stack_unchanged(o, &g_cpu, n);
}

bool pending_survives(const Pending& p, u64 frame_generation, u32 n) {
  return current(p, &g_cpu, frame_generation) && stack_unchanged(p, &g_cpu, n);
}

void register_hooks(const char* tag, const u32* pcs, u32 count, PreOpcodeHookFn fn) {
  // Repeat calls end here while the earlier registration stands. It is recorded only after every
  // PC was accepted.
  if (kit::registration_stands(pcs, count, fn)) return;
  for (u32 i = 0; i < count; i++) {
    if (interp_bridge_add_pre_opcode_hook(pcs[i], fn)) continue;
    std::fprintf(stderr, "[native-%s] the pre-opcode hook table is full at $%02X:%04X; stopping\n", tag,
                 pcs[i] >> 16, pcs[i] & 0xFFFF);
    std::fflush(stderr);
    std::abort();
  }
  kit::registration_keep(pcs, count, fn);
}

}  // namespace wave68
