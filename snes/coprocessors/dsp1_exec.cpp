// DSP-1 instruction execution: the OP, RT, JP and LD types with their sources,
// destinations, ALU and flags, the return stack and the multiplier. Works on the
// record only.
#include "snes/coprocessors/dsp1.h"

// Bits 2 to 6 are not composed and read as 0. DRS shows only while DRC is 0; with DRC set, bit 12
// reads 0 even if the record still holds a 1.
u16 dsp1_status_word(const Dsp1* d) {
  return (u16)(d->rqm << 15 | d->usf1 << 14 | d->usf0 << 13 | (d->drc ? 0 : d->drs) << 12 | d->dma << 11 |
               d->drc << 10 | d->soc << 9 | d->sic << 8 | d->ei << 7 | d->p1 << 1 | d->p0);
}

static u16 read_source(Dsp1* d, u32 src) {
  switch (src) {
    case 0: return d->trb;
    case 1: return d->acca;
    case 2: return d->accb;
    case 3: return d->tr;
    case 4: return d->dp;
    case 5: return d->rp;
    case 6: return d->dataRom[d->rp & 0x3FF];
    // The limit value follows accumulator A's S1, whichever accumulator is in use. A sum that
    // passes 0x7FFF leaves S1 set in alu, so it reads 0x7FFF here.
    case 7: return d->fa.s1 ? 0x7FFF : 0x8000;
    // This source also raises RQM; source 9 gives the same value and leaves RQM alone.
    case 8: d->rqm = 1; return d->dr;
    case 9: return d->dr;
    case 10: return dsp1_status_word(d);
    case 11: case 12: return d->si;
    case 13: return (u16)d->k;
    case 14: return (u16)d->l;
    default: return d->dataRam[d->dp & 0xFF];
  }
}

static void write_destination(Dsp1* d, u32 dst, u16 v) {
  switch (dst) {
    case 0: break;
    case 1: d->acca = v; break;
    case 2: d->accb = v; break;
    case 3: d->tr = v; break;
    case 4: d->dp = v & 0xFF; break;
    case 5: d->rp = v & 0x3FF; break;
    case 6: d->dr = v; d->rqm = 1; break;
    case 7: {
      // Must be worked out before DRC is overwritten: DRS survives this write only if the old DRC
      // was 0. RQM and bit 12 of the value are ignored.
      u8 keepDrs = d->drs && !d->drc;
      d->p0 = v & 1;
      d->p1 = (v >> 1) & 1;
      d->ei = (v >> 7) & 1;
      d->sic = (v >> 8) & 1;
      d->soc = (v >> 9) & 1;
      d->drc = (v >> 10) & 1;
      d->dma = (v >> 11) & 1;
      d->usf0 = (v >> 13) & 1;
      d->usf1 = (v >> 14) & 1;
      d->drs = keepDrs;
      break;
    }
    case 8: case 9: d->so = v; break;
    case 10: d->k = (i16)v; break;
    // Loads both multiplier inputs in one instruction. Destination 12 is the mirror: K comes from
    // data RAM with address bit 6 forced on, so DP 0x12 reads 0x52.
    case 11: d->k = (i16)v; d->l = (i16)d->dataRom[d->rp & 0x3FF]; break;
    case 12: d->l = (i16)v; d->k = (i16)d->dataRam[(d->dp | 0x40) & 0xFF]; break;
    case 13: d->l = (i16)v; break;
    case 14: d->trb = v; break;
    default: d->dataRam[d->dp & 0xFF] = v; break;
  }
}

void dsp1_ld(Dsp1* d, u32 word) { write_destination(d, word & 15, (u16)(word >> 6)); }

static void alu(Dsp1* d, u32 op, bool onB, u16 p) {
  u16& q = onB ? d->accb : d->acca;
  Dsp1Flags& f = onB ? d->fb : d->fa;
  // Carry in comes from the other accumulator's flags, so a 32-bit sum can add its low half in one
  // accumulator and its high half in the other with op 7.
  u8 cx = onB ? d->fa.c : d->fb.c;
  u32 r;
  switch (op) {
    case 1: r = q | p; break;
    case 2: r = q & p; break;
    case 3: r = q ^ p; break;
    case 4: r = q - p; break;
    case 5: r = q + p; break;
    case 6: r = q - p - cx; break;
    case 7: r = q + p + cx; break;
    // p becomes 1 so that the overflow and carry formulas below also hold for a step of one.
    case 8: r = q - 1u; p = 1; break;
    case 9: r = q + 1u; p = 1; break;
    case 10: r = (u16)~q; break;
    case 11: r = (q >> 1) | (q & 0x8000); break;
    case 12: r = (u32)(q << 1) | cx; break;
    case 13: r = (u32)(q << 2) | 3; break;
    case 14: r = (u32)(q << 4) | 15; break;
    default: r = (u32)(q >> 8) | (u32)(q << 8); break;
  }
  u16 res = (u16)r;
  switch (op) {
    case 11:
      f.c = q & 1;
      f.s0 = q >> 15;
      f.s1 = f.ov1 ? f.s1 : (u8)(q >> 15);
      f.ov0 = f.ov1 = 0;
      break;
    case 12:
      f.c = q >> 15;
      f.s0 = (q >> 14) & 1;
      f.s1 = f.ov1 ? f.s1 : (u8)((q >> 14) & 1);
      f.ov0 = f.ov1 = 0;
      break;
    case 4: case 5: case 6: case 7: case 8: case 9: {
      bool add = op == 5 || op == 7 || op == 9;
      // Bit 15 of v is the signed overflow. For 0x7FFF + 1, res is 0x8000 and v is 0x8001, so OV0,
      // S0 and OV1 become 1 (with OV1 clear before) and carry stays 0.
      u16 v = add ? (u16)((res ^ p) & (res ^ q)) : (u16)((q ^ p) & (res ^ q));
      u8 ov1 = f.ov1, s1 = f.s1;
      f.ov0 = v >> 15;
      f.s0 = res >> 15;
      f.s1 = ov1 ? s1 : (u8)(res >> 15);
      // A second overflow in the same direction keeps OV1 set; one in the opposite direction
      // brings the total back into range and clears it.
      f.ov1 = !f.ov0 ? ov1 : (!ov1 ? 1 : (u8)(f.s0 == f.s1));
      f.c = (u8)(((res ^ q ^ p ^ v) >> 15) & 1);
      break;
    }
    default:
      f.s0 = res >> 15;
      // S1 is settled before OV1 is cleared on the next line; swapping them would lose the held
      // sign.
      f.s1 = f.ov1 ? f.s1 : (u8)(res >> 15);
      f.c = f.ov0 = f.ov1 = 0;
      break;
  }
  f.z = res == 0;
  q = res;
}

// The order matters: the bus is read before the ALU runs, so an accumulator used as source gives
// its old value, and the destination is written afterwards, so it replaces an ALU result in the
// same accumulator. The pointers move last.
void dsp1_op(Dsp1* d, u32 word) {
  u32 dst = word & 15, src = (word >> 4) & 15, op = (word >> 16) & 15, psel = (word >> 20) & 3;
  u16 bus = read_source(d, src);
  if (op != 0) {
    u16 p = psel == 0 ? d->dataRam[d->dp & 0xFF] : psel == 1 ? bus : psel == 2 ? (u16)d->m : (u16)d->n;
    alu(d, op, (word >> 15) & 1, p);
  }
  write_destination(d, dst, bus);
  if (dst != 4) {
    // The low four bits wrap on their own and the high four are XORed. DP 0x2F stepped up with a
    // mask of 1 becomes 0x30. A DP just loaded as destination is left alone.
    u32 low = d->dp & 15;
    switch ((word >> 13) & 3) {
      case 1: low = (low + 1) & 15; break;
      case 2: low = (low - 1) & 15; break;
      case 3: low = 0; break;
      default: break;
    }
    d->dp = (u16)(((d->dp & 0xF0) | low) ^ (((word >> 9) & 15) << 4)) & 0xFF;
  }
  if (dst != 5 && ((word >> 8) & 1)) d->rp = (d->rp - 1) & 0x3FF;
}

static bool condition(const Dsp1* d, u32 brch) {
  switch (brch) {
    case 0x080: return !d->fa.c;
    case 0x082: return d->fa.c;
    case 0x084: return !d->fb.c;
    case 0x086: return d->fb.c;
    case 0x088: return !d->fa.z;
    case 0x08A: return d->fa.z;
    case 0x08C: return !d->fb.z;
    case 0x08E: return d->fb.z;
    case 0x090: return !d->fa.ov0;
    case 0x092: return d->fa.ov0;
    case 0x094: return !d->fb.ov0;
    case 0x096: return d->fb.ov0;
    case 0x098: return !d->fa.ov1;
    case 0x09A: return d->fa.ov1;
    case 0x09C: return !d->fb.ov1;
    case 0x09E: return d->fb.ov1;
    case 0x0A0: return !d->fa.s0;
    case 0x0A2: return d->fa.s0;
    case 0x0A4: return !d->fb.s0;
    case 0x0A6: return d->fb.s0;
    case 0x0A8: return !d->fa.s1;
    case 0x0AA: return d->fa.s1;
    case 0x0AC: return !d->fb.s1;
    case 0x0AE: return d->fb.s1;
    case 0x0B0: return (d->dp & 15) == 0;
    case 0x0B1: return (d->dp & 15) != 0;
    case 0x0B2: return (d->dp & 15) == 15;
    case 0x0B3: return (d->dp & 15) != 15;
    case 0x0B4: return !d->siak;
    case 0x0B6: return d->siak;
    case 0x0B8: return !d->soak;
    case 0x0BA: return d->soak;
    case 0x0BC: return !d->rqm;
    case 0x0BE: return d->rqm;
    case 0x100: case 0x101: case 0x140: case 0x141: return true;
    // A code not listed never jumps.
    default: return false;
  }
}

void dsp1_execute(Dsp1* d, u32 word) {
  switch ((word >> 22) & 3) {
    case 0:
      dsp1_op(d, word);
      break;
    case 1:
      dsp1_op(d, word);
      // The stack is a ring of 16: a seventeenth nested call overwrites the oldest return address.
      d->sp = (d->sp - 1) & 15;
      d->pc = d->stack[d->sp] & 0x7FF;
      break;
    case 2: {
      u32 brch = (word >> 13) & 0x1FF, na = (word >> 2) & 0x7FF;
      // Code 0 takes its target from SO, so it must be caught before condition, which would refuse
      // it.
      if (brch == 0) {
        d->pc = d->so & 0x7FF;
      } else if (condition(d, brch)) {
        if (brch >= 0x140) {
          d->stack[d->sp] = d->pc;
          d->sp = (d->sp + 1) & 15;
        }
        d->pc = (u16)na;
      }
      break;
    }
    default:
      dsp1_ld(d, word);
      break;
  }
  // Runs after each instruction of whatever type, so an instruction sees the product of K and L as
  // the one before left them. K 0x4000 and L 3 give 0xC000, hence M 1 and N 0x8000.
  i32 product = (i32)d->k * (i32)d->l;
  d->m = (i16)(u16)(product >> 15);
  d->n = (i16)(u16)((u32)product << 1);
}
