// The instruction set of the looping natives' covered routines: loads, stores,
// compares and adds in the accumulator's width, the index instructions, the
// transfers, pushes and pulls on the bank-$00 stack, REP/SEP and the branches.
// Only what those routines hold is here; anything else is refused unperformed.
#include "game/natives/native_ops.h"

#include "snes/cart.h"
#include "snes/snes.h"

namespace native_kit {

namespace {

u8 direct_read8(CpuState* cpu, u32 a) { return read8_timed(cpu, (u8)(a >> 16), (u16)a); }
void direct_write8(CpuState* cpu, u32 a, u8 v) { write8_timed(cpu, (u8)(a >> 16), (u16)a, v); }
u16 direct_read16(CpuState* cpu, u32 low, u32 high) {
  const u8 lo = direct_read8(cpu, low);
  return (u16)(lo | direct_read8(cpu, high) << 8);
}
void direct_write16(CpuState* cpu, u32 low, u32 high, u16 v) {
  direct_write8(cpu, low, (u8)v);
  direct_write8(cpu, high, (u8)(v >> 8));
}


// Operand bytes of the instruction at pc.
u32 operand(const u8* rom, u32 pc, u32 bytes) {
  u32 v = 0;
  for (u32 i = 0; i < bytes; i++) v |= (u32)rom[lorom_offset(same_bank(pc, 1 + i))] << (8 * i);
  return v;
}

struct Access {
  CpuState* c;
  const DataBus& bus;
  u16 read(u32 a, bool wide) { return wide ? bus.read16(c, a, next(a)) : bus.read8(c, a); }
  void write(u32 a, u16 v, bool wide) {
    if (wide) bus.write16(c, a, next(a), v);
    else bus.write8(c, a, (u8)v);
  }
  // Direct page: bank $00, the second byte wrapping in the bank.
  u16 read_dp(u32 a, bool wide) {
    return wide ? bus.read16(c, a, (a + 1) & 0xFFFF) : bus.read8(c, a);
  }
  void write_dp(u32 a, u16 v, bool wide) {
    if (wide) bus.write16(c, a, (a + 1) & 0xFFFF, v);
    else bus.write8(c, a, (u8)v);
  }
  static u32 next(u32 a) { return (a + 1) & 0xFFFFFF; }
  void push8(u8 v) {
    bus.write8(c, c->S, v);
    c->S--;
  }
  u8 pull8() {
    c->S++;
    return bus.read8(c, c->S);
  }
  void push(u16 v, bool wide) {
    if (wide) push8((u8)(v >> 8));
    push8((u8)v);
  }
  u16 pull(bool wide) {
    const u8 lo = pull8();
    return wide ? (u16)(lo | pull8() << 8) : lo;
  }
};

// Stores the accumulator's width into A (the high byte kept with m = 1) and sets N, Z.
void set_a(CpuState* c, u32 v) { a(c, (u16)v); }
u32 x_sign(const CpuState* c) { return c->x ? 0x80 : 0x8000; }
u32 x_mask(const CpuState* c) { return c->x ? 0xFF : 0xFFFF; }
void set_index(CpuState* c, u16* reg, u32 v) {
  *reg = (u16)(v & x_mask(c));
  nz(c, *reg, x_sign(c));
}

constexpr u8 kKnown[] = {0xA9, 0xA5, 0xAD, 0xAF, 0xBD, 0xBF, 0xB7, 0x85, 0x8D, 0x8F, 0x99, 0x9F, 0x64,
                         0x9E, 0xC9, 0xCD, 0xDF, 0x29, 0x69, 0x65, 0x6D, 0xC6, 0x1A, 0x0A, 0x2A, 0x18,
                         0xEB, 0xA2, 0xA0, 0xA6, 0x86, 0x8E, 0x8C, 0xE0, 0xE4, 0xC0, 0xE8, 0xCA, 0xC8,
                         0xAA, 0xBB, 0x8A, 0x48, 0xDA, 0x5A, 0x68, 0xFA, 0x7A, 0xC2, 0xE2, 0x80, 0x82};
struct KnownSet {
  bool op[256];
};
KnownSet make_known() {
  KnownSet k{};
  for (u8 op : kKnown) k.op[op] = true;
  return k;
}
const KnownSet kKnownSet = make_known();
bool known(u8 op) { return kKnownSet.op[op]; }

}  // namespace

const DataBus kDirectBus = {direct_read8, direct_write8, direct_read16, direct_write16};
const DataBus kSourceBus = {read8, write8, read16, write16};

u32 long_pointer_peek(const CpuState* c, u8 dp) {
  const u8* w = c->wram;
  const u32 p = (u32)(c->D + dp);
  const u32 ptr = w[p & 0xFFFF & 0x1FFF] | w[(p + 1) & 0xFFFF & 0x1FFF] << 8 | w[(p + 2) & 0xFFFF & 0x1FFF] << 16;
  return ptr + c->Y;
}

bool long_read_in_rom(const CpuState* c, u8 dp, bool wide) {
  const u32 address = long_pointer_peek(c, dp);
  const u32 low = address & 0xFFFF;  // pointer low word + Y, cut to 16 bits
  return address <= 0x1FFFFF && (low & 0x8000) && !(wide && low == 0xFFFF);
}

u32 loaded_rom_size() {
  if (!g_rom || !g_snes || !g_snes->cart || g_snes->cart->rom != g_rom || g_snes->cart->romSize <= 0) return 0;
  return (u32)g_snes->cart->romSize;
}

u32 stacked_return(const CpuState* c, u32 call_bytes) {
  const u8 lo = stack_byte(c->wram, c->S, 0), hi = stack_byte(c->wram, c->S, 1);
  const u32 bank = call_bytes == 3 ? stack_byte(c->wram, c->S, 2) : c->PB;
  return bank << 16 | (u16)((lo | hi << 8) + 1);
}

bool code_mapping_holds(CodeMapping* cache, const u32 (*spans)[2], u32 count, bool refresh) {
  if (refresh || cache->rom != g_rom) {
    cache->rom = g_rom;
    cache->mapped = true;
    for (u32 i = 0; i < count && cache->mapped; i++) cache->mapped = rom_code_mapped(spans[i][0], spans[i][1]);
  }
  return cache->mapped;
}

bool perform(CpuState* c, const u8* rom, u32 pc, u32 length, u32 cycles, const DataBus& bus, Performed* out) {
  const u8 op = rom[lorom_offset(pc)];
  const bool wide = !c->m, xwide = !c->x;
  Access m{c, bus};
  out->wrote = false;
  out->next = same_bank(pc, length);

  // Conditional branches: the row's cycles are 0.
  bool taken = false;
  switch (op) {
    case 0x10: taken = !c->n; break;  // BPL
    case 0x30: taken = c->n; break;   // BMI
    case 0x70: taken = c->v; break;   // BVS
    case 0xD0: taken = !c->z; break;  // BNE
    case 0xF0: taken = c->z; break;   // BEQ
    default: break;
  }
  switch (op) {
    case 0x10:
    case 0x30:
    case 0x70:
    case 0xD0:
    case 0xF0:
      out->next = branch(c, rom, pc, taken);
      return true;
    default: break;
  }

  if (!known(op)) return false;
  const u32 op1 = operand(rom, pc, length > 1 ? length - 1 : 0);
  const u32 dp = (u32)(c->D + (op1 & 0xFF)) & 0xFFFF;
  const u32 abs = (u32)c->DB << 16 | (op1 & 0xFFFF);
  const u32 mask = wide ? 0xFFFF : 0xFF, sign = m_sign(c);
  begin(c, rom, pc, length, cycles);
  switch (op) {
    // ---- accumulator loads and stores
    case 0xA9: set_a(c, op1); break;                                 // LDA #
    case 0xA5: set_a(c, m.read_dp(dp, wide)); break;                 // LDA dp
    case 0xAD: set_a(c, m.read(abs, wide)); break;                   // LDA abs
    case 0xAF: set_a(c, m.read(op1, wide)); break;                   // LDA long
    case 0xBD: set_a(c, m.read((abs + c->X) & 0xFFFFFF, wide)); break;  // LDA abs,X
    case 0xBF: set_a(c, m.read((op1 + c->X) & 0xFFFFFF, wide)); break;  // LDA long,X
    case 0xB7: {                                                     // LDA [dp],Y
      const u32 lo = m.bus.read8(c, dp), hi = m.bus.read8(c, (dp + 1) & 0xFFFF),
                bank = m.bus.read8(c, (dp + 2) & 0xFFFF);
      set_a(c, m.read(((bank << 16 | hi << 8 | lo) + c->Y) & 0xFFFFFF, wide));
      break;
    }
    case 0x85: m.write_dp(dp, c->A, wide); out->wrote = true; break;  // STA dp
    case 0x8D: m.write(abs, c->A, wide); out->wrote = true; break;    // STA abs
    case 0x8F: m.write(op1, c->A, wide); out->wrote = true; break;    // STA long
    case 0x99: m.write((abs + c->Y) & 0xFFFFFF, c->A, wide); out->wrote = true; break;  // STA abs,Y
    case 0x9F: m.write((op1 + c->X) & 0xFFFFFF, c->A, wide); out->wrote = true; break;  // STA long,X
    case 0x64: m.write_dp(dp, 0, wide); out->wrote = true; break;                       // STZ dp
    case 0x9E: m.write((abs + c->X) & 0xFFFFFF, 0, wide); out->wrote = true; break;     // STZ abs,X
    // ---- accumulator arithmetic
    case 0xC9: cmp(c, c->A, op1, sign); break;                                  // CMP #
    case 0xCD: cmp(c, c->A, m.read(abs, wide), sign); break;                    // CMP abs
    case 0xDF: cmp(c, c->A, m.read((op1 + c->X) & 0xFFFFFF, wide), sign); break;  // CMP long,X
    case 0x29: set_a(c, c->A & op1); break;                                     // AND #
    case 0x69: adc(c, (u16)op1); break;                                         // ADC #
    case 0x65: adc(c, m.read_dp(dp, wide)); break;                              // ADC dp
    case 0x6D: adc(c, m.read(abs, wide)); break;                                // ADC abs
    case 0xC6: {                                                                // DEC dp
      const u32 v = (m.read_dp(dp, wide) - 1u) & mask;
      m.write_dp(dp, (u16)v, wide);
      nz(c, v, sign);
      out->wrote = true;
      break;
    }
    case 0x1A: set_a(c, (c->A + 1u) & mask); break;  // INC A
    case 0x0A: {                                     // ASL A
      const u32 v = c->A & mask;
      c->c = (v & sign) != 0;
      set_a(c, (v << 1) & mask);
      break;
    }
    case 0x2A: {  // ROL A
      const u32 v = c->A & mask;
      const u32 r = ((v << 1) | (c->c ? 1u : 0u)) & mask;
      c->c = (v & sign) != 0;
      set_a(c, r);
      break;
    }
    case 0x18: c->c = 0; sync_p(c); break;  // CLC
    case 0xEB: {                            // XBA
      c->A = (u16)(c->A << 8 | c->A >> 8);
      nz(c, c->A & 0xFF, 0x80);
      break;
    }
    // ---- index registers
    case 0xA2: set_index(c, &c->X, op1); break;                                          // LDX #
    case 0xA0: set_index(c, &c->Y, op1); break;                                          // LDY #
    case 0xA6: set_index(c, &c->X, m.read_dp(dp, xwide)); break;                         // LDX dp
    case 0x86: m.write_dp(dp, c->X, xwide); out->wrote = true; break;                    // STX dp
    case 0x8E: m.write(abs, c->X, xwide); out->wrote = true; break;                      // STX abs
    case 0x8C: m.write(abs, c->Y, xwide); out->wrote = true; break;                      // STY abs
    case 0xE0: cmp(c, c->X, op1, x_sign(c)); break;                                      // CPX #
    case 0xE4: cmp(c, c->X, m.read_dp(dp, xwide), x_sign(c)); break;                     // CPX dp
    case 0xC0: cmp(c, c->Y, op1, x_sign(c)); break;                                      // CPY #
    case 0xE8: set_index(c, &c->X, c->X + 1u); break;                                    // INX
    case 0xCA: set_index(c, &c->X, c->X - 1u); break;                                    // DEX
    case 0xC8: set_index(c, &c->Y, c->Y + 1u); break;                                    // INY
    case 0xAA: set_index(c, &c->X, c->A); break;                                         // TAX
    case 0xBB: set_index(c, &c->X, c->Y); break;                                         // TYX
    case 0x8A: set_a(c, wide ? c->X : (c->X & 0xFF)); break;                             // TXA
    // ---- stack
    case 0x48: m.push(c->A, wide); break;    // PHA
    case 0xDA: m.push(c->X, xwide); break;   // PHX
    case 0x5A: m.push(c->Y, xwide); break;   // PHY
    case 0x68: set_a(c, m.pull(wide)); break;                                            // PLA
    case 0xFA: set_index(c, &c->X, m.pull(xwide)); break;                                // PLX
    case 0x7A: set_index(c, &c->Y, m.pull(xwide)); break;                                // PLY
    // ---- flags
    case 0xC2: p_to_mirrors(c, (u8)(cpu_state_pack_p(c) & ~op1)); break;  // REP
    case 0xE2: p_to_mirrors(c, (u8)(cpu_state_pack_p(c) | op1)); break;   // SEP
    // ---- jumps
    case 0x80: out->next = same_bank(pc, 2 + (u32)(i32)(i8)op1); break;    // BRA
    case 0x82: out->next = same_bank(pc, 3 + (u32)(i32)(i16)op1); break;   // BRL
    default: break;  // refused before the start
  }
  return true;
}

}  // namespace native_kit
