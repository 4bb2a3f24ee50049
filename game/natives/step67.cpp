// The one-instruction natives' instruction performer. Owns no state.
#include "game/natives/step67.h"

#include <cstdlib>

#include "game/natives/native_kit.h"
#include "runtime/cpu_state.h"

namespace {

namespace kit = native_kit;

u8 rom8(const u8* rom, u32 pc) { return rom[kit::lorom_offset(pc)]; }
u16 rom16(const u8* rom, u32 pc) { return (u16)(rom8(rom, pc) | rom8(rom, kit::same_bank(pc, 1)) << 8); }

// A 16-bit access's second byte wraps in bank 0 for the direct page and the
// stack and crosses banks otherwise.
u32 next24(u32 a) { return (a + 1) & 0xFFFFFF; }
u32 dp_next(u32 a) { return (a + 1) & 0xFFFF; }

u16 read_m(CpuState* c, u32 a, bool direct) {
  return c->m ? kit::read8(c, a) : kit::read16(c, a, direct ? dp_next(a) : next24(a));
}
void write_m(CpuState* c, u32 a, bool direct, u16 v) {
  if (c->m) kit::write8(c, a, (u8)v);
  else kit::write16(c, a, direct ? dp_next(a) : next24(a), v);
}
u16 read_x16(CpuState* c, u32 a, bool direct) { return kit::read16(c, a, direct ? dp_next(a) : next24(a)); }

void push8(CpuState* c, u8 v) {
  kit::write8(c, c->S, v);
  c->S--;
}
u8 pull8(CpuState* c) {
  c->S++;
  return kit::read8(c, c->S);
}
void push_m(CpuState* c, u16 v, bool wide) {
  if (wide) push8(c, (u8)(v >> 8));
  push8(c, (u8)v);
}
u16 pull_m(CpuState* c, bool wide) {
  const u8 low = pull8(c);
  return wide ? (u16)(pull8(c) << 8 | low) : low;
}

// The accumulator's value in the current width.
u16 acc(const CpuState* c) { return c->m ? (u16)(c->A & 0xFF) : c->A; }
// Stores a result of the current width into A (the high byte kept with m = 1).
void set_acc(CpuState* c, u32 v) { kit::a(c, (u16)v); }
u32 mask_m(const CpuState* c) { return c->m ? 0xFF : 0xFFFF; }

bool branch_taken(const CpuState* c, u8 op) {
  switch (op) {
    case 0xF0: return c->z;
    case 0xD0: return !c->z;
    case 0x30: return c->n;
    case 0x10: return !c->n;
    case 0x90: return !c->c;
    case 0xB0: return c->c;
    default: return true;  // BRA
  }
}

}  // namespace

const Step67Row* step67_find(const Step67Row* rows, u32 count, u32 pc, u8 m) {
  for (u32 i = 0; i < count; i++)
    if (rows[i].pc == pc && (rows[i].m < 0 || rows[i].m == (i8)m)) return &rows[i];
  return nullptr;
}

bool step67_known(u8 op) {
  switch (op) {
    case 0xA9: case 0xAD: case 0xBD: case 0xA5: case 0xB7: case 0x8D: case 0x85: case 0x9C: case 0x9E:
    case 0x64: case 0xA2: case 0xAE: case 0xA6: case 0x8E: case 0x86: case 0xA0: case 0x29: case 0x2D:
    case 0x0D: case 0x49: case 0xC9: case 0xE0: case 0x89: case 0x1C: case 0xCE: case 0xEE: case 0x1A:
    case 0xE8: case 0xC8: case 0xAA: case 0xA8: case 0x8A: case 0x18: case 0x69: case 0x65: case 0x0A:
    case 0x4A: case 0xC2: case 0xE2: case 0x48: case 0xDA: case 0x5A: case 0x68: case 0xFA: case 0x7A:
    case 0xF0: case 0xD0: case 0x30: case 0x10: case 0x80: case 0x90: case 0xB0: case 0xB9: case 0x9D:
    case 0x9F: case 0xCC: case 0xCD: case 0x6D: case 0xEB: case 0x9B: case 0x05: case 0x99: case 0xE6:
    case 0xC0: case 0x09: case 0x38: case 0x79: case 0xE9: case 0xC6:
      return true;
    default:
      return false;
  }
}

u32 step67_perform(CpuState* c, const u8* rom, const Step67Row& row) {
  return step67_perform_opcode(c, rom, row, rom8(rom, row.pc));
}

u32 step67_perform_opcode(CpuState* c, const u8* rom, const Step67Row& row, u8 op) {
  const u32 pc = row.pc;
  if (row.cycles == 0) {  // conditional branch: 2 cycles, 3 when taken
    const bool taken = branch_taken(c, op);
    return kit::branch(c, rom, pc, taken);
  }
  kit::WramContextScope scope(c, pc);
  const u32 next = kit::start(c, rom, pc, row.length, row.cycles);
  const u32 o1 = kit::same_bank(pc, 1);
  const u32 imm = row.length == 4   ? (u32)rom16(rom, o1) | (u32)rom8(rom, kit::same_bank(pc, 3)) << 16
                  : row.length == 3 ? rom16(rom, o1)
                                    : rom8(rom, o1);
  const u32 abs = (u32)c->DB << 16 | (imm & 0xFFFF);  // absolute operand in bank DB
  const u32 dp = imm & 0xFF;                           // direct page (D = 0) in bank 0
  auto indexed = [&](u16 index) { return (abs + index) & 0xFFFFFF; };
  auto long_ptr = [&]() {  // [dp]: the 24-bit pointer at dp, then + Y
    const u32 lo = kit::read8(c, dp), hi = kit::read8(c, dp_next(dp)), bank = kit::read8(c, (dp + 2) & 0xFFFF);
    return ((bank << 16 | hi << 8 | lo) + c->Y) & 0xFFFFFF;
  };
  switch (op) {
    case 0xA9: set_acc(c, imm); break;                             // LDA #
    case 0xAD: set_acc(c, read_m(c, abs, false)); break;           // LDA abs
    case 0xBD: set_acc(c, read_m(c, indexed(c->X), false)); break; // LDA abs,X
    case 0xB9: set_acc(c, read_m(c, indexed(c->Y), false)); break; // LDA abs,Y
    case 0xA5: set_acc(c, read_m(c, dp, true)); break;             // LDA dp
    case 0xB7: set_acc(c, read_m(c, long_ptr(), false)); break;    // LDA [dp],Y
    case 0x8D: write_m(c, abs, false, c->A); break;                // STA abs
    case 0x85: write_m(c, dp, true, c->A); break;                  // STA dp
    case 0x9D: write_m(c, indexed(c->X), false, c->A); break;      // STA abs,X
    case 0x99: write_m(c, indexed(c->Y), false, c->A); break;      // STA abs,Y
    case 0x9F: write_m(c, (imm + c->X) & 0xFFFFFF, false, c->A); break;  // STA long,X
    case 0x9C: write_m(c, abs, false, 0); break;                   // STZ abs
    case 0x9E: write_m(c, indexed(c->X), false, 0); break;         // STZ abs,X
    case 0x64: write_m(c, dp, true, 0); break;                     // STZ dp
    case 0xA2: kit::load_x(c, imm); break;                         // LDX #
    case 0xAE: kit::load_x(c, read_x16(c, abs, false)); break;     // LDX abs
    case 0xA6: kit::load_x(c, read_x16(c, dp, true)); break;       // LDX dp
    case 0x8E: kit::write16(c, abs, next24(abs), c->X); break;          // STX abs
    case 0x86: kit::write16(c, dp, dp_next(dp), c->X); break;           // STX dp
    case 0xA0: kit::load_y(c, imm); break;                         // LDY #
    case 0x29: set_acc(c, acc(c) & imm); break;                    // AND #
    case 0x2D: set_acc(c, acc(c) & read_m(c, abs, false)); break;  // AND abs
    case 0x0D: set_acc(c, acc(c) | read_m(c, abs, false)); break;  // ORA abs
    case 0x09: set_acc(c, acc(c) | imm); break;                    // ORA #
    case 0x05: set_acc(c, acc(c) | read_m(c, dp, true)); break;    // ORA dp
    case 0x49: set_acc(c, acc(c) ^ imm); break;                    // EOR #
    case 0xC9: kit::cmp(c, acc(c), imm, kit::m_sign(c)); break;    // CMP #
    case 0xCD: kit::cmp(c, acc(c), read_m(c, abs, false), kit::m_sign(c)); break;  // CMP abs
    case 0xE0: kit::cmp(c, c->X, imm, 0x8000); break;              // CPX #
    case 0xC0: kit::cmp(c, c->Y, imm, 0x8000); break;              // CPY #
    case 0xCC: kit::cmp(c, c->Y, read_x16(c, abs, false), 0x8000); break;  // CPY abs
    case 0x89:                                                     // BIT #: Z only
      c->z = (acc(c) & imm & mask_m(c)) == 0;
      kit::sync_p(c);
      break;
    case 0x1C: {  // TRB abs
      const u16 v = read_m(c, abs, false);
      c->z = (v & acc(c)) == 0;
      kit::sync_p(c);
      write_m(c, abs, false, (u16)(v & ~acc(c)));
      break;
    }
    case 0xCE:  // DEC abs
    case 0xEE:  // INC abs
    case 0xC6:  // DEC dp
    case 0xE6: {  // INC dp
      const bool direct = op == 0xE6 || op == 0xC6;
      const u32 at = direct ? dp : abs;
      const u32 v = (read_m(c, at, direct) + (op == 0xCE || op == 0xC6 ? mask_m(c) : 1u)) & mask_m(c);
      if (c->m) {
        kit::write8(c, at, (u8)v);
      } else {  // a read-modify-write word goes out high byte first
        kit::write8(c, direct ? dp_next(dp) : next24(abs), (u8)(v >> 8));
        kit::write8(c, at, (u8)v);
      }
      kit::nz(c, v, kit::m_sign(c));
      break;
    }
    case 0x1A: set_acc(c, acc(c) + 1u); break;        // INC A
    case 0xE8: kit::load_x(c, c->X + 1u); break;      // INX
    case 0xC8: kit::load_y(c, c->Y + 1u); break;      // INY
    case 0xAA: kit::load_x(c, c->A); break;           // TAX
    case 0xA8: kit::load_y(c, c->A); break;           // TAY
    case 0x9B: kit::load_y(c, c->X); break;           // TXY
    case 0x8A: set_acc(c, c->X); break;               // TXA
    case 0x18: c->c = 0; kit::sync_p(c); break;       // CLC
    case 0x38: c->c = 1; kit::sync_p(c); break;       // SEC
    case 0x69: kit::adc(c, (u16)imm); break;          // ADC #
    case 0x6D: kit::adc(c, read_m(c, abs, false)); break;  // ADC abs
    case 0x79: kit::adc(c, read_m(c, indexed(c->Y), false)); break;  // ADC abs,Y
    case 0xE9: kit::adc(c, (u16)~imm); break;         // SBC # (binary: the inverted operand)
    case 0xEB:                                        // XBA: N and Z from the new low byte
      c->A = (u16)(c->A >> 8 | c->A << 8);
      kit::nz(c, c->A & 0xFF, 0x80);
      break;
    case 0x65: kit::adc(c, read_m(c, dp, true)); break;  // ADC dp
    case 0x0A: {                                      // ASL A
      const u32 v = acc(c);
      c->c = (v & kit::m_sign(c)) != 0;
      set_acc(c, (v << 1) & mask_m(c));
      break;
    }
    case 0x4A: {  // LSR A
      const u32 v = acc(c);
      c->c = v & 1;
      set_acc(c, v >> 1);
      break;
    }
    case 0xC2: kit::p_to_mirrors(c, (u8)(c->P & ~imm)); break;  // REP
    case 0xE2: kit::p_to_mirrors(c, (u8)(c->P | imm)); break;   // SEP
    case 0x48: push_m(c, c->A, !c->m); break;                   // PHA
    case 0xDA: push_m(c, c->X, !c->x); break;                   // PHX
    case 0x5A: push_m(c, c->Y, !c->x); break;                   // PHY
    case 0x68: set_acc(c, pull_m(c, !c->m)); break;             // PLA
    case 0xFA: kit::load_x(c, pull_m(c, !c->x)); break;         // PLX
    case 0x7A: kit::load_y(c, pull_m(c, !c->x)); break;         // PLY
    case 0x80: return kit::branch_target(rom, pc);              // BRA (its 3 cycles charged above)
    default: std::abort();
  }
  return next;
}
