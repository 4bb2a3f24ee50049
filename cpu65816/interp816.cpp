// The 65816 interpreter step: record lifecycle, interrupt entry, the base cycle table
// and the interpreter's view of an instruction; the 256 opcodes themselves are the
// shared templates of cpu65816/ops816.h. Memory is reached only through the record's
// callbacks; this file knows nothing of the console. Statistics and diagnostics that
// the step feeds live in interp816_stats.cpp (shared through interp816_internal.h).
#include "cpu65816/interp816.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu65816/interp816_internal.h"
#include "cpu65816/ops816.h"
#include "cpu65816/recomp_isa.h"
#include "base/state_stream.h"

// Base cycles per opcode (8-bit registers, page-aligned direct page, no page crossing,
// branch not taken) are the table translated code charges too: kRcCycles.

namespace {

// ---------------------------------------------------------------------------
// Bus access through the record's callbacks

inline u8 rd(Interp816* c, u32 a) { return c->read(c->user, a & 0xFFFFFF); }
inline void wr(Interp816* c, u32 a, u8 v) { c->write(c->user, a & 0xFFFFFF, v); }

inline u16 rd16(Interp816* c, u32 lo, u32 hi) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (c->read16) {
    u16 v;
    if (c->read16(c->user, lo, hi, &v)) return v;
  }
  u8 l = c->read(c->user, lo);
  u8 h = c->read(c->user, hi);
  return (u16)(l | (h << 8));
}

inline void wr16(Interp816* c, u32 lo, u32 hi, u16 v, bool reversed) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (c->write16 && c->write16(c->user, lo, hi, v, reversed)) return;
  if (reversed) {
    c->write(c->user, hi, (u8)(v >> 8));
    c->write(c->user, lo, (u8)v);
  } else {
    c->write(c->user, lo, (u8)v);
    c->write(c->user, hi, (u8)(v >> 8));
  }
}

inline u32 pc24(const Interp816* c) { return ((u32)c->PBR << 16) | c->PC; }

// A code byte at PBR:PC: in place inside the owner's code window, else through the bus.
inline u8 code_read(Interp816* c, u32 at) {
  const u32 k = at - c->code_pc24;
  if (c->code && k < kInterp816CodeWindow) {
    const u8 v = c->code[k];
    *c->code_open_bus = v;
    c->code_reads++;
    return v;
  }
  return rd(c, at);
}

inline u8 fetch8(Interp816* c) {
  u8 v = code_read(c, pc24(c));
  c->PC = (u16)(c->PC + 1);
  return v;
}
inline u16 fetch16(Interp816* c) {
  u16 lo = fetch8(c);
  return (u16)(lo | (fetch8(c) << 8));
}
inline u32 fetch24(Interp816* c) {
  u32 lo = fetch16(c);
  return lo | ((u32)fetch8(c) << 16);
}

// ---------------------------------------------------------------------------
// Flags

inline void set_p(Interp816* c, u8 p) {
  c->n = (p >> 7) & 1;
  c->v = (p >> 6) & 1;
  c->m = (p >> 5) & 1;
  c->x = (p >> 4) & 1;
  c->d = (p >> 3) & 1;
  c->i = (p >> 2) & 1;
  c->z = (p >> 1) & 1;
  c->c = p & 1;
  if (c->e) {
    c->m = 1;
    c->x = 1;
    c->S = (u16)(0x0100 | (c->S & 0xFF));
  }
  if (c->x) {
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
}

inline u8 get_p(const Interp816* c) {
  return (u8)((c->n << 7) | (c->v << 6) | (c->m << 5) | (c->x << 4) | (c->d << 3) | (c->i << 2) |
              (c->z << 1) | c->c);
}

int s_brk_reports = 0;

// ---------------------------------------------------------------------------
// The interpreter's view of an instruction (cpu65816/ops816.h): operands and immediates
// come from the bus at PC as the instruction reads them, the widths and the mode from
// the record, cycles go to the step's count, control transfers set PBR:PC.

struct InterpOps {
  Interp816* c;
  u32 opcode_pc;

  u8& pbr() { return c->PBR; }
  u8& dbr() { return c->DBR; }
  bool m8() const { return c->m; }
  bool x8() const { return c->x; }
  bool emu() const { return c->e; }

  u8 rd(u32 a) { return ::rd(c, a); }
  void wr(u32 a, u8 v) { ::wr(c, a, v); }
  u16 rd16(u32 lo, u32 hi) { return ::rd16(c, lo, hi); }
  void wr16(u32 lo, u32 hi, u16 v, bool high_first) { ::wr16(c, lo, hi, v, high_first); }

  u8 op8() { return fetch8(c); }
  u16 op16() { return fetch16(c); }
  u32 op24() { return fetch24(c); }
  // An immediate is a data read at PC: one byte, or a word read as a pair (inside the
  // code window byte by byte, as the pair's fallback reads it).
  u32 imm(bool wide) {
    const u32 lo = pc24(c);
    const u32 hi = ((u32)c->PBR << 16) | (u16)(c->PC + 1);
    c->PC = (u16)(c->PC + (wide ? 2 : 1));
    if (c->code && lo - c->code_pc24 < kInterp816CodeWindow && (!wide || hi - c->code_pc24 < kInterp816CodeWindow)) {
      const u8 l = code_read(c, lo);
      return wide ? (u32)(l | code_read(c, hi) << 8) : l;
    }
    return wide ? ::rd16(c, lo, hi) : ::rd(c, lo);
  }
  void skip1() { c->PC = (u16)(c->PC + 1); }
  u16 pc_after(u32) const { return c->PC; }

  void cyc_width(u32 n) { c->step_cycles = (u8)(c->step_cycles + n); }
  void cyc_run(u32 n) { c->step_cycles = (u8)(c->step_cycles + n); }

  u8 get_p() const { return ::get_p(c); }
  void set_p(u8 p) { ::set_p(c, p); }

  void jump(u32 t) {
    c->PBR = (u8)(t >> 16);
    c->PC = (u16)t;
  }
  void call(u32 t) { jump(t); }
  void jump_computed(u32 t) { jump(t); }
  void branch(u32 t) { c->PC = (u16)t; }  // within the program bank
  void ret(u32 t, u16) { jump(t); }
  void rti(u16 pc) { c->PC = pc; }
  void repeat() { c->PC = (u16)(c->PC - 3); }
  void wai() { c->waiting = 1; }
  void stp() { c->stopped = 1; }
  bool pea_rule() const { return c->zorvek_pea_c2ae_clears_y; }
  void on_brk() {
    if (c->brk_report && s_brk_reports < 8) {
      s_brk_reports++;
      std::fprintf(stderr,
                   "[brk] architectural BRK at $%02X:%04X (m=%d x=%d e=%d sp=$%04X) -- vectoring; a guest "
                   "that reaches BRK is off the rails\n",
                   (opcode_pc >> 16) & 0xFF, opcode_pc & 0xFFFF, c->m, c->x, c->e, c->S);
    }
  }
};

// Interrupt entry (NMI, IRQ): the vector through the same path BRK and COP take.
inline void enter_vector(Interp816* c, u32 vector, u8 pushed_p) {
  InterpOps p{c, pc24(c)};
  ops816::enter_vector(p, vector, c->PC, pushed_p);
}

// ---------------------------------------------------------------------------
// One opcode (expanded in the step: one call fewer per instruction)

[[gnu::always_inline]] inline void execute(Interp816* c, u8 op, u32 opcode_pc) {
  InterpOps p{c, opcode_pc};
  switch (op) {
#define INTERP816_CASE(OP) \
  case OP: ops816::exec<OP>(p); break;
    OPS816_ALL(INTERP816_CASE)
#undef INTERP816_CASE
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Record lifecycle

Interp816* interp816_init(void* user, Interp816ReadFn read, Interp816WriteFn write) {
  Interp816* r = static_cast<Interp816*>(std::calloc(1, sizeof(Interp816)));
  if (!r) {
    std::fprintf(stderr, "[interp816] out of memory for a processor record\n");
    return nullptr;
  }
  r->user = user;
  r->read = read;
  r->write = write;
  r->brk_report = 1;
  r->scope = kInterp816ScopeControl;
  return r;
}

void interp816_free(Interp816* record) { std::free(record); }

void interp816_reset(Interp816* c) {
  if (!c) return;
  u8 lo = c->read(c->user, 0xFFFC);
  u8 hi = c->read(c->user, 0xFFFD);
  c->PC = (u16)(lo | (hi << 8));
  c->S = 0x0100;
  c->A = c->X = c->Y = 0;
  c->D = 0;
  c->PBR = c->DBR = 0;
  c->c = c->z = c->v = c->n = c->d = 0;
  c->i = 1;
  c->x = 1;
  c->m = 1;
  c->e = 1;
  c->irq_pending = c->nmi_pending = c->waiting = c->stopped = 0;
  c->step_cycles = 0;
}

void interp816_set_brk_hook_enabled(Interp816* record, bool on) {
  if (record) record->brk_report = on ? 1 : 0;
}

void interp816_set_runtime_scope(Interp816* record, u8 scope) {
  if (record) record->scope = scope > 4 ? 4 : scope;
}

void interp816_set_zorvek_pea_rule(Interp816* record, bool on) {
  if (record) record->zorvek_pea_c2ae_clears_y = on ? 1 : 0;
}

u8 interp816_get_p(const Interp816* record) { return get_p(record); }
void interp816_set_p(Interp816* record, u8 p) { set_p(record, p); }

// ---------------------------------------------------------------------------
// The step

int interp816_runOpcode(Interp816* c) {
  unsigned col = c->scope < 4 ? c->scope : 4;
  Interp816Stats& st = s_interp816_stats;
  st.runtime[kInterp816StatInvocations][col]++;
  if (col != 0 && interp816_native_only_enabled())
    interp816_native_only_refuse(c, "interpreter-runtime-invocation");

  c->step_cycles = 0;
  if (st.phase_state != 1) interp816_phase_step(pc24(c));

  if (interp816_step_states(c)) [[unlikely]] {
    if (c->stopped) {
      st.runtime[kInterp816StatHalted][col]++;
      c->step_cycles = 1;
      return 1;
    }
    if (c->nmi_pending) {
      c->waiting = 0;
      st.runtime[kInterp816StatInterrupts][col]++;
      c->nmi_pending = 0;
      c->step_cycles = 7;
      enter_vector(c, 0xFFEA, get_p(c));
      return c->step_cycles;
    }
    if (c->waiting) {
      if (!c->irq_pending) {
        st.runtime[kInterp816StatHalted][col]++;
        c->step_cycles = 1;
        return 1;
      }
      c->waiting = 0;
    }
    if (!c->i && c->irq_pending) {
      st.runtime[kInterp816StatInterrupts][col]++;
      c->irq_pending = 0;
      c->step_cycles = 7;
      enter_vector(c, 0xFFEE, get_p(c));
      return c->step_cycles;
    }
  }

  st.runtime[kInterp816StatFetches][col]++;
  u32 opc_pc = pc24(c);
  u8 op = fetch8(c);
  g_interp816_cur_pc = opc_pc;
  c->step_cycles = kRcCycles[op];
  st.runtime[kInterp816StatDispatches][col]++;
  if (st.hist_state == 0) interp816_hist_latch();
  if (st.hist_state == 2 && (st.hist_counter++ & 63) == 0) {
    u64 t0 = ostrelvane_host_now_ns();
    execute(c, op, opc_pc);
    interp816_hist_record(op, ostrelvane_host_now_ns() - t0);
  } else {
    execute(c, op, opc_pc);
  }
  st.runtime[kInterp816StatCompleted][col]++;
  st.insns++;
  st.cycles += c->step_cycles;
  u32 page = opc_pc >> 8;
  st.page_cycles[page] += c->step_cycles;
  st.page_insns[page]++;
  return c->step_cycles;
}

bool interp816_replay_allowed() {
  Interp816Stats& st = s_interp816_stats;
  if (st.hist_state == 0) interp816_hist_latch();
  if (st.phase_state == 0) interp816_phase_step(0);  // latches the sampler switch (off: no sample)
  return st.hist_state != 2 && st.phase_state == 1;
}

void interp816_note_replayed(Interp816* c, u32 pc24, u8 cycles, u64 times) {
  if (times == 0) return;
  unsigned col = c->scope < 4 ? c->scope : 4;
  Interp816Stats& st = s_interp816_stats;
  st.runtime[kInterp816StatInvocations][col] += times;
  st.runtime[kInterp816StatFetches][col] += times;
  g_interp816_cur_pc = pc24;
  c->step_cycles = cycles;
  st.runtime[kInterp816StatDispatches][col] += times;
  st.runtime[kInterp816StatCompleted][col] += times;
  st.insns += times;
  st.cycles += cycles * times;
  u32 page = pc24 >> 8;
  st.page_cycles[page] += cycles * times;
  st.page_insns[page] += times;
}

// ---------------------------------------------------------------------------
// Savestate: the 28-byte register block

bool interp816_saveload(Interp816* c, StateStream* s) {
  if (!c || !s) return false;
  u16 w[6] = {c->A, c->X, c->Y, c->S, c->PC, c->D};
  u8 b[16] = {c->PBR, c->DBR, c->c, c->z, c->v, c->n, c->i, c->d, c->x, c->m, c->e,
              c->irq_pending, c->nmi_pending, c->waiting, c->stopped, c->brk_report};
  for (u16& v : w) state_field(s, &v);
  for (u8& v : b) state_field(s, &v);
  if (s->failed) return false;
  if (state_loading(s)) {
    for (int k = 2; k < 16; k++) {
      if (b[k] > 1) {
        std::fprintf(stderr, "[interp816] savestate register block has a flag byte of %u\n", b[k]);
        RtlStateStreamFail(s);
        return false;
      }
    }
    // Every P write keeps these: emulation mode has 8-bit registers, and 8-bit
    // index registers have zero high bytes. A block that breaks them was not saved
    // by a processor.
    const u8 fx = b[8], fm = b[9], fe = b[10];
    if ((fe && (!fm || !fx)) || (fx && ((w[1] | w[2]) & 0xFF00))) {
      std::fprintf(stderr,
                   "[interp816] savestate register block is inconsistent (e=%u m=%u x=%u X=$%04X Y=$%04X)\n", fe,
                   fm, fx, w[1], w[2]);
      RtlStateStreamFail(s);
      return false;
    }
    c->A = w[0];
    c->X = w[1];
    c->Y = w[2];
    c->S = w[3];
    c->PC = w[4];
    c->D = w[5];
    c->PBR = b[0];
    c->DBR = b[1];
    c->c = b[2];
    c->z = b[3];
    c->v = b[4];
    c->n = b[5];
    c->i = b[6];
    c->d = b[7];
    c->x = b[8];
    c->m = b[9];
    c->e = b[10];
    c->irq_pending = b[11];
    c->nmi_pending = b[12];
    c->waiting = b[13];
    c->stopped = b[14];
    c->brk_report = b[15];
  }
  return true;
}
