// The instruction set of the looping natives' covered routines: loads, stores,
// compares and adds in the accumulator's width, the index instructions, the
// transfers, pushes and pulls on the bank-$00 stack, REP/SEP and the branches.
// Only what those routines hold is taken; anything else is refused unperformed.
// Each instruction's effect is the processor's one definition of it (op_view.h).
#include "game/natives/native_ops.h"

#include "game/natives/op_view.h"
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

// The module's bus, each byte charged there.
struct BusAccess {
  const DataBus* bus;
  u8 read8(CpuState* c, u32 a) const { return bus->read8(c, a); }
  void write8(CpuState* c, u32 a, u8 v) const { bus->write8(c, a, v); }
  u16 read16(CpuState* c, u32 low, u32 high) const { return bus->read16(c, low, high); }
  void write16(CpuState* c, u32 low, u32 high, u16 v) const { bus->write16(c, low, high, v); }
};

// The covered routines' instructions, the conditional branches apart.
#define NATIVE_OPCODES(X)                                                                                    \
  X(0xA9) X(0xA5) X(0xAD) X(0xAF) X(0xBD) X(0xBF) X(0xB7) X(0x85) X(0x8D) X(0x8F) X(0x99) X(0x9F) X(0x64)   \
  X(0x9E) X(0xC9) X(0xCD) X(0xDF) X(0x29) X(0x69) X(0x65) X(0x6D) X(0xC6) X(0x1A) X(0x0A) X(0x2A) X(0x18)   \
  X(0xEB) X(0xA2) X(0xA0) X(0xA6) X(0x86) X(0x8E) X(0x8C) X(0xE0) X(0xE4) X(0xC0) X(0xE8) X(0xCA) X(0xC8)   \
  X(0xAA) X(0xBB) X(0x8A) X(0x48) X(0xDA) X(0x5A) X(0x68) X(0xFA) X(0x7A) X(0xC2) X(0xE2) X(0x80) X(0x82)
#define NATIVE_BRANCHES(X) X(0x10) X(0x30) X(0x70) X(0xD0) X(0xF0)

// A push writes only the stack: it is no store to guest memory.
constexpr bool push_only(u8 op) { return op == 0x48 || op == 0xDA || op == 0x5A; }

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

u32 stacked_return(const CpuState* c, u32 call_bytes) {
  const u8 lo = stack_byte(c->wram, c->S, 0), hi = stack_byte(c->wram, c->S, 1);
  const u32 bank = call_bytes == 3 ? stack_byte(c->wram, c->S, 2) : c->PB;
  return bank << 16 | (u16)((lo | hi << 8) + 1);
}

bool code_mapping_walk(CodeMapping* cache, const u32 (*spans)[2], u32 count) {
  cache->rom = g_rom;
  cache->loads = g_cart_loads;
  cache->fixed = board_mapping_fixed();
  cache->mapped = true;
  for (u32 i = 0; i < count && cache->mapped; i++) cache->mapped = rom_code_mapped(spans[i][0], spans[i][1]);
  return cache->mapped;
}

bool perform(CpuState* c, const u8* rom, u32 pc, u32 length, u32 cycles, const DataBus& bus, Performed* out) {
  const u8 op = rom[lorom_offset(pc)];
  out->wrote = false;
  out->next = same_bank(pc, length);
  // Conditional branches: the row's cycles are 0 (2 cycles, 3 taken).
  switch (op) {
#define NATIVE_BRANCH(o)                                          \
  case o:                                                         \
    out->next = branch(c, rom, pc, branch_taken<o>(c, rom, pc)); \
    return true;
    NATIVE_BRANCHES(NATIVE_BRANCH)
#undef NATIVE_BRANCH
    default: break;
  }
  OpView<BusAccess> v{c, rom, pc, out->next, BusAccess{&bus}};
  switch (op) {
#define NATIVE_EXEC(o)                \
  case o:                             \
    begin(c, rom, pc, length, cycles); \
    exec<o>(v);                       \
    break;
    NATIVE_OPCODES(NATIVE_EXEC)
#undef NATIVE_EXEC
    default: return false;  // refused before the start
  }
  out->next = v.next;
  out->wrote = v.wrote && !push_only(op);
  return true;
}

}  // namespace native_kit
