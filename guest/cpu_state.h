// CpuState: the 65816 register and flag record shared by translated code, native
// blocks, native routines, the interpreter bridge and the guest bus. One instance,
// g_cpu. The flag bytes mirror P (N V M X D I Z C in bits 7..0); the e byte is not
// part of P.
#pragma once
#include <cstddef>

#include "base/types.h"

struct CpuState {
  u16 A;
  u16 X;
  u16 Y;
  u16 S;
  u16 D;
  u8 DB;
  u8 PB;
  u8 entry_kind;  // 0 jump/dispatch, 2 JSR-style call, 3 JSL-style call
  u8 P;
  u8 m;
  u8 x;
  u8 e;
  u8 n;
  u8 v;
  u8 z;
  u8 c;
  u8 i;
  u8 d;
  u8 open_bus;
  u8* wram;
  u64 cpu_cycles;
  u64 master_clock;
  u64 instruction_start;
};

extern CpuState g_cpu;

// Sets every field to its power-on value and points the record at the work RAM.
void cpu_state_init(CpuState* cpu, u8* wram);

// Assembles P from the flag bytes, and splits P back into them (clearing the high
// bytes of X and Y when x becomes 1).
// The eight bytes m x e n v z c i lie side by side: each is folded to its lowest bit
// (any value but 0 sets its flag), e is masked off and one multiply gathers the other
// seven into their P bits in the top byte; d, the ninth byte, is added apart.
static_assert(offsetof(CpuState, x) == offsetof(CpuState, m) + 1 && offsetof(CpuState, e) == offsetof(CpuState, m) + 2 &&
                  offsetof(CpuState, n) == offsetof(CpuState, m) + 3 &&
                  offsetof(CpuState, v) == offsetof(CpuState, m) + 4 &&
                  offsetof(CpuState, z) == offsetof(CpuState, m) + 5 &&
                  offsetof(CpuState, c) == offsetof(CpuState, m) + 6 &&
                  offsetof(CpuState, i) == offsetof(CpuState, m) + 7 &&
                  offsetof(CpuState, d) == offsetof(CpuState, m) + 8,
              "the flag bytes m x e n v z c i d stand in this order");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "P is gathered from a little-endian load");
// (Always expanded: modules built with light optimisation would call it out of line
// at every exit of a body.)
[[gnu::always_inline]] inline u8 cpu_state_pack_p(const CpuState* c) {
  u64 w;
  __builtin_memcpy(&w, &c->m, 8);  // (byte k of the record at bits 8k: a little-endian host)
  w |= w >> 4;
  w |= w >> 2;
  w |= w >> 1;
  // byte 0 m -> bit 5, 1 x -> 4, 3 n -> 7, 4 v -> 6, 5 z -> 1, 6 c -> 0, 7 i -> 2
  const u8 seven = (u8)(((w & 0x0101010101000101ull) * 0x2010008040020104ull) >> 56);
  return (u8)(seven | (c->d ? 0x08 : 0));
}
inline void cpu_state_unpack_p(CpuState* c, u8 p) {
  c->P = p;
  c->n = (p >> 7) & 1;
  c->v = (p >> 6) & 1;
  c->m = (p >> 5) & 1;
  c->x = (p >> 4) & 1;
  c->d = (p >> 3) & 1;
  c->i = (p >> 2) & 1;
  c->z = (p >> 1) & 1;
  c->c = p & 1;
  if (c->x) {
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
}
// A P write as the processor makes it (REP, SEP, PLP, RTI, XCE): emulation mode keeps
// 8-bit registers and the stack in page 1.
inline void cpu_state_set_p(CpuState* c, u8 p) {
  cpu_state_unpack_p(c, p);
  if (c->e) {
    c->m = c->x = 1;
    c->S = (u16)(0x0100 | (c->S & 0xFF));
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
  c->P = cpu_state_pack_p(c);
}
