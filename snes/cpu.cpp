// The console's 65816 register block: reset values, P packing and its savestate form.
#include "snes/cpu.h"

#include <cstdlib>
#include <initializer_list>

#include "base/state_stream.h"

// Holds the 65816 registers as plain data and handles their allocation, starting values, packing
// to and from the P byte, and streaming. Each flag has a byte of its own holding 0 or 1, which
// cpu_setFlags and a checked load both keep to. A block from cpu_init is all zero until cpu_reset
// gives it emulation mode and 8-bit widths.
Cpu* g_snes_cpu = nullptr;

Cpu* cpu_init() { return (Cpu*)std::calloc(1, sizeof(Cpu)); }

void cpu_free(Cpu* cpu) { std::free(cpu); }

void cpu_reset(Cpu* cpu) {
  cpu->a = cpu->x = cpu->y = 0;
  cpu->sp = 0x0100;
  cpu->pc = 0;
  cpu->dp = 0;
  cpu->pbr = cpu->dbr = 0;
  cpu->c = cpu->z = cpu->v = cpu->n = 0;
  cpu->i = 1;
  cpu->d = 0;
  cpu->xf = cpu->mf = 1;
  cpu->e = 1;
}

void cpu_saveload(Cpu* cpu, StateStream* s) {
  // Fields pass through a copy, so a failed load leaves the live registers untouched.
  Cpu t = *cpu;
  state_field(s, &t.a);
  state_field(s, &t.x);
  state_field(s, &t.y);
  state_field(s, &t.sp);
  state_field(s, &t.pc);
  state_field(s, &t.dp);
  state_field(s, &t.pbr);
  state_field(s, &t.dbr);
  state_field(s, &t.c);
  state_field(s, &t.z);
  state_field(s, &t.v);
  state_field(s, &t.n);
  state_field(s, &t.i);
  state_field(s, &t.d);
  state_field(s, &t.xf);
  state_field(s, &t.mf);
  state_field(s, &t.e);
  state_field(s, &t.reserved);
  if (state_saving(s) || s->failed) return;
  // Flag bytes are 0 or 1; anything else is a damaged image.
  for (u8 f : {t.c, t.z, t.v, t.n, t.i, t.d, t.xf, t.mf, t.e}) {
    if (f > 1) {
      RtlStateStreamFail(s);
      return;
    }
  }
  *cpu = t;
}

u8 cpu_getFlags(const Cpu* cpu) {
  return (u8)((cpu->c ? 0x01 : 0) | (cpu->z ? 0x02 : 0) | (cpu->i ? 0x04 : 0) | (cpu->d ? 0x08 : 0) |
              (cpu->xf ? 0x10 : 0) | (cpu->mf ? 0x20 : 0) | (cpu->v ? 0x40 : 0) | (cpu->n ? 0x80 : 0));
}

void cpu_setFlags(Cpu* cpu, u8 p) {
  cpu->c = p & 1;
  cpu->z = (p >> 1) & 1;
  cpu->i = (p >> 2) & 1;
  cpu->d = (p >> 3) & 1;
  cpu->xf = (p >> 4) & 1;
  cpu->mf = (p >> 5) & 1;
  cpu->v = (p >> 6) & 1;
  cpu->n = (p >> 7) & 1;
  // The e flag is not part of P and overrides it: with e set, p = $00 still gives xf = mf = 1, and
  // sp $1234 becomes $0134.
  if (cpu->e) {
    // Emulation mode pins both widths to 8 bits and the stack to page 1.
    cpu->xf = cpu->mf = 1;
    cpu->sp = (u16)(0x0100 | (cpu->sp & 0xFF));
    cpu->x &= 0xFF;
    cpu->y &= 0xFF;
  } else if (cpu->xf) {
    cpu->x &= 0xFF;
    cpu->y &= 0xFF;
  }
}
