// What the modules reached through the far-call dispatcher share: the pending
// record armed before the guest's call and the owner record armed at the
// routine's entry, the checks every step makes (the timeline, the stored stack
// bytes, the expected PC, the row's width and stack depth), the long-call frame
// the dispatcher's JSL leaves, the retention of a record across a frame
// boundary, one performed row, and hook registration that never leaves a
// module half-hooked. A module keeps its own records; nothing here holds any.
#pragma once
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/one_step.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "base/types.h"

struct CpuState;

namespace wave68 {

// An op row: PC, length, base cycles (0: a conditional branch), the m flag it
// applies under (-1: either) and the bytes pushed since the routine's entry.
using OpRow = Step67Row;
// A call inside a covered routine: its PC, its length and where it returns.
struct CallRow {
  u32 pc, length, ret;
};

// Armed where the routine is about to be entered, before the call pushes anything.
struct Pending {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 s;      // S before the call
  u32 value;  // the arming PC, or the value the routine's entry must find
  u32 root;   // the routine the call reaches, where the module has several
  u8 bytes[7];
  i32 armed;
};
// Armed at the routine's entry; the witness every step checks.
struct Owner {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 entry_s;
  u32 expected_pc;
  u32 value;  // a register the routine must keep (X), where the module checks one
  u32 root;
  u8 bytes[7];
  i32 armed;
  i32 at_entry;
};

// ZORVEK_TIMING68 (on unless exactly "0") and the report switch, read once.
void switches_read(native_kit::Switches* s, void (*report)());

// The record was armed for this CPU state, its work RAM and this generation.
// (Asked by every step: expanded in place.)
[[gnu::always_inline]] inline bool same_timeline(const CpuState* cpu, const u8* wram, u64 generation,
                                                 const CpuState* c, u64 now) {
  return cpu == c && c == &g_cpu && wram && wram == c->wram && generation == now;
}
[[gnu::always_inline]] inline bool current(const Owner& o, const CpuState* c, u64 now) {
  return o.armed && same_timeline(o.cpu, o.wram, o.generation, c, now);
}
inline bool current(const Pending& p, const CpuState* c, u64 now) {
  return p.armed && same_timeline(p.cpu, p.wram, p.generation, c, now);
}
// The owner's first n stack bytes still lie at its entry S + 1. (Asked by every
// step: expanded in place.)
[[gnu::always_inline]] inline bool stack_unchanged(const Owner& o, const CpuState* c, u32 n) {
  return native_kit::stack_holds(c->wram, (u16)o.entry_s, o.bytes, n);
}
inline bool stack_unchanged(const Pending& p, const CpuState* c, u32 n) {
  return native_kit::stack_holds(c->wram, (u16)p.s, p.bytes, n);
}
// The per-step check: the owner is current, expects pc, finds its n stack
// bytes, and the row's width and depth fit (entry S = S + depth).
// (Asked by every performed row: expanded in place.)
[[gnu::always_inline]] inline bool step_matches(const Owner& o, const CpuState* c, u64 now, u32 pc, const OpRow& row,
                                                u32 n) {
  return current(o, c, now) && o.expected_pc == pc && (row.m < 0 || row.m == (i8)c->m) &&
         o.entry_s == (u32)c->S + row.depth && stack_unchanged(o, c, n);
}

// Records armed from the current state: the owner's entry S is the current S,
// the bytes are the n at S + 1 (n at s + 1 for a pending record).
Owner arm_owner(CpuState* c, u64 now, u32 expected_pc, u32 n);
Pending arm_pending(CpuState* c, u64 now, u32 s, u32 value, u32 n);

// The flags the dispatcher's routines run under, with DB 2 and the given PB:
// native mode, D = 0, m = 1, x = 0, decimal clear, IRQs disabled, P & 0x3C = 0x24.
bool dispatcher_state(const CpuState* c, u8 pb);
// The dispatcher's JSL frame at the top of its JML [$0010] ($00:80E6): a long
// call (argument and entry kind), entry S in $0120-$1FF8 and equal to S, the
// return $00:80E4 with $E3 $80 $00 at S + 1 and the caller's saved DB (at most
// 2) at S + 4, and direct page $10-$13 naming the routine and its number.
bool dispatch_frame(const CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u16 routine, u8 number);

// The flags the bank-1 routines of the main loop run under: PB = DB = 1, D = 0,
// native mode, x = 0, decimal clear, IRQs disabled, P's M bit as the m byte
// (either width). (Asked by every step of the bank-1 modules: expanded in place.)
[[gnu::always_inline]] inline bool bank1_state(const CpuState* c) {
  return c->wram && c->PB == 1 && c->DB == 1 && c->D == 0 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x1C) == 0x04 && ((c->P & 0x20) != 0) == (c->m != 0);
}

// The row of pc under the current m flag, or null.
inline const OpRow* find(const OpRow* rows, u32 count, u32 pc, u8 m) { return step67_find(rows, count, pc, m); }
const CallRow* find_call(const CallRow* calls, u32 count, u32 pc);
// One row's step once the module's checks hold: at the deadline it counts it
// and performs nothing (0, the engine takes the PC); otherwise it performs the
// row, clears the at-entry flag and expects the next PC, handed out (1).
// (Every performed row comes through here: expanded in place.)
[[gnu::always_inline]] inline int step(Owner* o, CpuState* c, const u8* rom, const OpRow& row, u64* deadlines, u32* next_pc) {
  if (interp_bridge_source_opcode_deadline_reached(c)) {
    (*deadlines)++;
    return 0;
  }
  o->at_entry = 0;
  o->expected_pc = step67_perform(c, rom, row);
  native_kit::commit_source_asked(c, c->instruction_start, false);
  *next_pc = o->expected_pc;
  return 1;
}

// Where the next frame's guest execution starts.
u32 resume_pc();
// The common part of keeping an owner across the frame boundary: armed for
// g_cpu with its work RAM and this frame's generation, its entry S not below S,
// its n stack bytes unchanged. Each module adds its rule for the resume PC.
bool owner_survives(const Owner& o, u64 frame_generation, u32 n);
bool pending_survives(const Pending& p, u64 frame_generation, u32 n);

// A module's step machine (the image, the CPU and the one it expects, the
// generation and the frame's, the PC, the next-PC slot); 1 when it performed
// the instruction.
using Process = int (*)(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                        u64 frame_generation, u32 pc, u32* next_pc);
// The hook body of a source-opcode module: for g_cpu with the module on and
// the engine's source context open, a PC whose bytes do not map clears the
// module's records; otherwise the step machine runs and a performed
// instruction redirects to the next PC. (Expanded in each module's hook, where the
// three functions are known.)
[[gnu::always_inline]] inline void source_hook(CpuState* cpu, u32 pc24, int enabled, bool (*mapped)(u32),
                                               void (*clear)(), Process process, u64 frame_generation) {
  if (cpu != &g_cpu || enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  if (!mapped(pc24)) {
    clear();
    return;
  }
  u32 next = 0;
  if (process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

// source_hook for a module that keeps its admission of the loaded image under a key
// (native_kit::ImageKey): while the key stands the mapping check is the step
// machine's (`known`); otherwise the step machine keeps the key where the image holds
// (`admit`). The three functions are template arguments, so each module's hook
// calls its own directly (and inlines them as it would written out).
using KeyedProcess = int (*)(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                             u64 frame_generation, u32 pc, u32* next_pc, bool known, bool admit);
template <bool (*Mapped)(u32), void (*Clear)(), KeyedProcess Process>
[[gnu::always_inline]] inline void keyed_source_hook(CpuState* cpu, u32 pc24, const int& enabled,
                                                     const native_kit::ImageKey& admitted,
                                                     const u64& frame_generation) {
  if (cpu != &g_cpu || enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  const bool known = native_kit::image_key_stands(admitted);
  if (!known && !Mapped(pc24)) {
    Clear();
    return;
  }
  u32 next = 0;
  if (Process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, &next, known, !known))
    interp_bridge_pre_opcode_redirect(next);
}

// Registers fn at every PC; a full hook table prints one line naming the module
// and the PC and ends the process: a module never runs with hooks missing.
void register_hooks(const char* tag, const u32* pcs, u32 count, PreOpcodeHookFn fn);

}  // namespace wave68
