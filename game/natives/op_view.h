// The natives' guest instructions through the processor's one definition of each
// instruction (cpu65816/ops816.h): a view over the CPU record for one instruction
// at `pc` whose operands come from the ROM image, whose data bytes go through
// the module's bus (every byte charged there), and whose cycles the caller has
// charged from its op row before the instruction runs, so the cycle extras the
// definitions name are not counted again. Where the instruction goes next is
// what its jump, call, return or taken branch names, else the next instruction.
#pragma once
#include "cpu65816/ops816.h"
#include "game/natives/native_kit.h"
#include "guest/cpu_state.h"

namespace native_kit {

// The engine's source accessors, each byte charged, for a step whose hook asked the
// source API at its top (nothing a step calls before its data bytes changes what
// that reads) and which commits through commit_source, which asks again: the bytes
// do not ask (abort on an address past 24 bits).
struct SourceAccess {
  static u8 read8(CpuState* c, u32 a) { return native_kit::read8_asked(c, a); }
  static void write8(CpuState* c, u32 a, u8 v) { native_kit::write8_asked(c, a, v); }
  static u16 read16(CpuState* c, u32 low, u32 high) { return native_kit::read16_asked(c, low, high); }
  static void write16(CpuState* c, u32 low, u32 high, u16 v) { native_kit::write16_asked(c, low, high, v); }
};

// A bus with byte accesses only, made whole: a word is two bytes, the low one at
// `low` first and the high one at `high`, as the processor carries it.
template <class Bytes>
struct ByteWords : Bytes {
  u16 read16(CpuState* c, u32 low, u32 high) {
    const u8 lo = this->read8(c, low);
    return (u16)(this->read8(c, high) << 8 | lo);
  }
  void write16(CpuState* c, u32 low, u32 high, u16 v) {
    this->write8(c, low, (u8)v);
    this->write8(c, high, (u8)(v >> 8));
  }
};

template <class Bus>
struct OpView {
  CpuState* c;
  const u8* rom;
  u32 pc;
  u32 next;  // the PC after the instruction
  Bus bus;
  u8 pb = (u8)(pc >> 16);
  bool taken = false;  // a conditional branch went to its target
  bool wrote = false;  // a byte went to guest memory (a push included)

  u8& pbr() { return pb; }
  u8& dbr() { return c->DB; }
  bool m8() const { return c->m; }
  bool x8() const { return c->x; }
  bool emu() const { return c->e; }
  u8 rd(u32 a) { return bus.read8(c, a); }
  void wr(u32 a, u8 v) {
    wrote = true;
    bus.write8(c, a, v);
  }
  u16 rd16(u32 lo, u32 hi) { return bus.read16(c, lo, hi); }
  // A read-modify-write word goes out high byte first.
  void wr16(u32 lo, u32 hi, u16 v, bool high_first) {
    wrote = true;
    if (high_first) {
      bus.write8(c, hi, (u8)(v >> 8));
      bus.write8(c, lo, (u8)v);
    } else {
      bus.write16(c, lo, hi, v);
    }
  }
  u8 byte(u32 i) const { return rom[lorom_offset(same_bank(pc, i))]; }
  u8 op8() const { return byte(1); }
  u16 op16() const { return (u16)(byte(1) | byte(2) << 8); }
  u32 op24() const { return (u32)op16() | (u32)byte(3) << 16; }
  u32 imm(bool wide) const { return wide ? op16() : op8(); }
  void skip1() {}
  u16 pc_after(u32 n) const { return (u16)(pc + n); }
  void cyc_width(u32) {}
  void cyc_run(u32) {}
  u8 get_p() const { return cpu_state_pack_p(c); }
  void set_p(u8 p) { cpu_state_unpack_p(c, p); }
  void jump(u32 t) { next = t & 0xFFFFFF; }
  void call(u32 t) { next = t & 0xFFFFFF; }
  void jump_computed(u32 t) { next = t & 0xFFFFFF; }
  void branch(u32 t) {
    taken = true;
    next = t & 0xFFFFFF;
  }
  void ret(u32 t, u16) { next = t & 0xFFFFFF; }
  void rti(u16 to) { next = (u32)pb << 16 | to; }
  void repeat() { next = pc; }
  void wai() {}
  void stp() {}
  void on_brk() {}
  static bool pea_rule() { return false; }
};

// Whether a conditional branch at pc is taken with the flags as they are: the
// branch's definition run through a view that touches nothing.
template <u32 OP>
bool branch_taken(CpuState* c, const u8* rom, u32 pc) {
  OpView<SourceAccess> v{c, rom, pc, same_bank(pc, 2), SourceAccess{}};
  ops816::exec<OP>(v);
  return v.taken;
}

// Runs the definition of OP on the view and packs P from the flag bytes again
// (the definitions set the flag bytes alone; the hooks' CPU record keeps P packed).
template <u32 OP, class Bus>
void exec(OpView<Bus>& v) {
  ops816::exec<OP>(v);
  sync_p(v.c);
}

// Whether OP moves no data byte: its operand, if any, comes from the image (an
// immediate) and it changes registers alone, so no WRAM filter can see it.
constexpr bool registers_only(u32 op) {
  switch (op) {
    case 0x09: case 0x29: case 0x49: case 0x69: case 0x89: case 0xA0: case 0xA2: case 0xA9: case 0xC0:
    case 0xC2: case 0xC9: case 0xE0: case 0xE2: case 0xE9:                       // immediates, REP, SEP
    case 0x0A: case 0x1A: case 0x2A: case 0x3A: case 0x4A: case 0x6A:            // on A
    case 0x18: case 0x38: case 0x58: case 0x78: case 0xB8: case 0xD8: case 0xF8:  // flags
    case 0x1B: case 0x3B: case 0x5B: case 0x7B: case 0x8A: case 0x98: case 0x9A: case 0x9B:
    case 0xA8: case 0xAA: case 0xBA: case 0xBB: case 0xEB: case 0xFB:            // transfers, XBA, XCE
    case 0x88: case 0xC8: case 0xCA: case 0xE8:                                  // index steps
      return true;
    default:
      return false;
  }
}

// exec<OP> with the instruction named to the WRAM filters (WramContextScope) where
// it moves data bytes; an instruction of registers alone needs no name.
template <u32 OP, class Bus>
void exec_named(OpView<Bus>& v) {
  if constexpr (registers_only(OP)) {
    exec<OP>(v);
  } else {
    WramContextScope scope(v.c, v.pc);
    exec<OP>(v);
  }
}

}  // namespace native_kit
