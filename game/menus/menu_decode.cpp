// The menu and room graphics decoder of $00:9143, modelled on a register record
// and a work RAM buffer. The pair stack's index lives on the guest stack, in the
// word the routine pushes after X and Y.
#include <cstddef>
#include <cstring>
#include <vector>

#include "game/menus/menu_natives.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"

namespace {

constexpr u32 kBank7F = 0x10000;  // work RAM offset of bank $7F
constexpr u32 kCode = 0x2000, kHead = 0x2110, kNext = 0x2220, kLeft = 0x2330, kRight = 0x2440, kPairs = 0x2800,
              kOutput = 0x7F7C;
constexpr u32 kMaxOutput = 0x5FFF, kMaxPairStack = 0xD7FF, kMaxSteps = 1000000;

struct Decoder {
  const u8* rom;
  u32 rom_size;
  u8* wram;
  u32 source;  // $E0-$E2
  u16 y;       // source index
  u16 index_slot;  // stack address of the pair-stack index
  u32 steps = 0;
  bool ok = true;

  bool step() {
    if (++steps > kMaxSteps) ok = false;
    return ok;
  }
  bool source_byte(u8* out) {
    const u32 address = (source + y) & 0xFFFFFF;
    y = (u16)(y + 1);
    const u32 offset = (address & 0x7FFF) | ((address >> 16) & 0x1F) << 15;
    if (!(address & 0x8000) || (address & 0x600000) || offset >= rom_size) return ok = false;
    *out = rom[offset];
    return true;
  }
  u8& bank7f(u32 index) { return wram[kBank7F + index]; }
  bool table(u32 base, u32 index, u8** out) {
    if (base + index > 0xFFFF) return ok = false;
    *out = &bank7f(base + index);
    return true;
  }
  u16 word(u32 address) const { return (u16)(wram[address] | wram[address + 1] << 8); }
  void put_word(u32 address, u16 value) {
    wram[address] = (u8)value;
    wram[address + 1] = (u8)(value >> 8);
  }
  bool output(u8 value) {
    const u16 at = word(0xF9);
    if (at > kMaxOutput) return ok = false;
    bank7f(kOutput + at) = value;
    put_word(0xF9, (u16)(at + 1));
    return true;
  }
  u16 pair_index() const { return word(index_slot); }
  bool set_pair_index(u32 value) {
    if (value > kMaxPairStack) return ok = false;
    put_word(index_slot, (u16)value);
    return true;
  }
  u8 head(u8 c) { return bank7f(kHead + c); }
  u8 next(u32 i) { return bank7f(kNext + i); }

  // Pushes pair k's frame and goes on with its left byte in its context.
  bool push_pair(u8 k, u8* b, u8* context) {
    const u32 idx = pair_index();
    if (!set_pair_index(idx + 2)) return false;
    bank7f(kPairs + idx + 1) = k;
    bank7f(kPairs + idx + 2) = bank7f(kRight + k);
    *b = bank7f(kLeft + k);
    *context = k;
    return step();
  }
  // Expands the code byte c whose head pair is k.
  bool expand_code(u8 k) {
    const u32 start = pair_index();
    if (start + 4 > kMaxPairStack) return ok = false;
    for (u32 i = 1; i <= 4; i++) bank7f(kPairs + start + i) = 0;
    set_pair_index(start + 4);
    u8 b = 0, context = 0;
    if (!push_pair(k, &b, &context)) return false;
    for (;;) {
      u8 j = head(b);
      if (j != 0 && j >= context) {
        for (;;) {
          if (!step()) return false;
          j = next(j);
          if (j == 0 || j <= context) break;
        }
      }
      if (j != 0) {
        if (!push_pair(j, &b, &context)) return false;
        continue;
      }
      if (!output(b)) return false;
      const u32 idx = pair_index();
      const u8 right = bank7f(kPairs + idx), pair = bank7f(kPairs + idx - 1);
      put_word(index_slot, (u16)(idx - 2));
      if (pair == 0) return true;
      b = right;
      context = pair;
    }
  }
  bool block() {
    if (!step()) return false;
    for (int i = 0x0101; i >= 0; i--) bank7f(kHead + (u32)i) = 0;
    u8 p = 0, more = 0, lo = 0, hi = 0;
    if (!source_byte(&p) || !source_byte(&more) || !source_byte(&lo) || !source_byte(&hi)) return false;
    wram[0xE3] = p;
    wram[0xE5] = more;
    wram[0xE7] = lo;
    wram[0xE8] = hi;
    const u32 pairs = word(0xE3), n = word(0xE7);
    if (pairs == 0) {  // stored: the guest counts N - 1 down while it stays non-negative
      i32 count = (i16)(u16)(n - 1);
      do {
        u8 v = 0;
        if (!step() || !source_byte(&v) || !output(v)) return false;
      } while (--count >= 0);
      return true;
    }
    const u32 bases[3] = {kCode, kLeft, kRight};
    for (u32 base : bases)
      for (u32 i = 1; i <= pairs; i++) {
        u8* slot = nullptr;
        if (!table(base, i, &slot) || !source_byte(slot)) return false;
      }
    for (u32 i = 1; i <= pairs; i++) {
      u8* link = nullptr;
      if (!step() || !table(kNext, i, &link)) return false;
      const u8 c = bank7f(kCode + i);
      *link = head(c);
      bank7f(kHead + c) = (u8)i;
    }
    for (u32 i = 0; i < n; i++) {
      u8 c = 0;
      if (!step() || !source_byte(&c)) return false;
      const u8 k = head(c);
      if (k == 0 ? !output(c) : !expand_code(k)) return false;
    }
    return true;
  }
};

}  // namespace

bool ZorvekMenuDecode_Run(const u8* rom, u32 rom_size, u8* wram, CpuState* regs, u32* consumed, u32* produced) {
  if (!rom || !wram || !regs || !regs->m || regs->x || regs->e || regs->S < 0x0120 || regs->S > 0x01F3) return false;
  const u16 s = regs->S;
  // PHX, PHY, the pair-stack index 0 (high byte first, as the guest pushes).
  const u16 pushed[3] = {regs->X, regs->Y, 0};
  for (u32 i = 0; i < 3; i++) {
    wram[s - 2 * i] = (u8)(pushed[i] >> 8);
    wram[s - 2 * i - 1] = (u8)pushed[i];
  }
  regs->D = 0;
  regs->A &= 0x00FF;
  Decoder d{rom, rom_size, wram, (u32)(wram[0xE0] | wram[0xE1] << 8 | wram[0xE2] << 16), 8, (u16)(s - 5)};
  d.put_word(0xF9, 0);
  do {
    if (!d.block()) return false;
  } while (wram[0xE5] != 0);
  regs->A = 0;
  regs->D = 0;
  regs->c = 1;  // the last index comparison ends its loop on equality
  regs->n = (regs->X & 0x8000) != 0;
  regs->z = regs->X == 0;
  regs->P = cpu_state_pack_p(regs);
  if (consumed) *consumed = d.y;
  if (produced) *produced = d.word(0xF9);
  return true;
}

bool ZorvekMenuDecode_Expand(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u32* consumed, u32* produced) {
  if (!wram || !cpu) return false;
  std::vector<u8> copy;
  try {
    copy.assign(wram, wram + kWramSize);
  } catch (...) {
    return false;
  }
  CpuState regs = *cpu;
  regs.wram = copy.data();
  u32 c = 0, p = 0;
  if (!ZorvekMenuDecode_Run(rom, rom_size, copy.data(), &regs, &c, &p)) return false;
  std::memcpy(wram, copy.data(), kWramSize);
  std::memcpy(cpu, &regs, offsetof(CpuState, wram));
  if (consumed) *consumed = c;
  if (produced) *produced = p;
  return true;
}
