// CX4 (HG51B): the CPU's window and register map, the bus it takes while it
// fills its cache or runs DMA, the 20 MHz clock against the master clock, the
// two-page instruction cache, the instruction set and the data ROM built from
// its closed forms.
#include "snes/coprocessors/cx4.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/state_stream.h"

namespace {

// Emulates the CX4 as a processor that runs in bursts. cx4_sync turns the master clock's progress
// into owed chip cycles and spends them on whatever the chip is doing: locked, suspended, filling
// its cache, copying by DMA, halted or executing. Time is charged through step, which also
// completes a delayed bus access when its countdown runs out. CPU register writes only set state
// and flags, and the next sync does the work. The data ROM has to be built once, before a program
// reads it; a reset leaves it in place.
constexpr u32 kMask24 = 0xFFFFFF;
constexpr u64 kMasterHz = 21477272;
constexpr u64 kCx4Hz = 20000000;

// Shared by the whole process, so the guard message is printed once however often the guard trips.
bool s_guard_warned;

// Bit 22 clear means banks $00-$3F and $80-$BF, where the chip's own RAM and registers are mapped.
bool system_bank(u32 a) { return ((a >> 16) & 0x40) == 0; }
bool is_rom(u32 a) {
  u8 bank = a >> 16;
  return bank >= 0xC0 || (system_bank(a) && (a & 0x8000));
}
bool is_cart_ram(u32 a) {
  u8 bank = a >> 16;
  return bank >= 0x70 && bank <= 0x77 && (a & 0x8000) == 0;
}

// Cycles for one access. The wait fields hold 0-7 and cost one more, so the reset value 3 means 4
// cycles; everything outside ROM and cartridge RAM takes 1.
u32 wait_of(const Cx4* x, u32 a) {
  if (is_rom(a)) return x->rom_wait + 1u;
  if (is_cart_ram(a)) return x->ram_wait + 1u;
  return 1;
}

// Folds any address to an index of at most $BFF, so program accesses stay inside the area that the
// CPU windows also reach.
u32 ram_index(u32 a) {
  u32 i = a & 0xFFF;
  return i >= 0xC00 ? i - 0x400 : i;  // $C00-$FFF use $800-$BFF
}

// Bit 0 is suspended, bit 1 the interrupt flag, bit 6 running and bit 7 bus taken. A cache fill,
// DMA or pending bus access gives $C0 even when the chip is halted; a plain running program gives
// $40.
u8 status(const Cx4* x) {
  u8 v = (u8)((x->suspend_enable ? 1 : 0) | (x->i ? 2 : 0));
  if (x->cache_enable || x->dma_enable || x->bus_countdown)
    v |= 0xC0;
  else if (!x->halt)
    v |= 0x40;
  return v;
}

u8 reg_read(Cx4* x, u16 r);
void reg_write(Cx4* x, u16 r, u8 value);

u8 bus_read(Cx4* x, u32 a) {
  a &= kMask24;
  if (is_rom(a)) {
    if (!x->cart_rom || !x->cart_rom_size) return 0;
    // Each bank supplies 32 KiB and address bit 15 is ignored, so $018000 gives offset $8000 and
    // $C00000 gives offset 0. The modulo mirrors a smaller image.
    return x->cart_rom[((a & 0x7FFF) + ((a >> 1) & 0x1F8000)) % x->cart_rom_size];
  }
  if (is_cart_ram(a)) {
    if (!x->cart_ram || !x->cart_ram_size) return 0;
    // Banks $70-$77 follow each other in 32 KiB pieces: $710000 gives offset $8000, wrapped to the
    // RAM's size.
    return x->cart_ram[(((a >> 1) & 0x38000) + (a & 0x7FFF)) % x->cart_ram_size];
  }
  if (system_bank(a)) {
    u16 lo = a & 0xFFFF;
    if ((lo >= 0x6000 && lo < 0x6C00) || (lo >= 0x7000 && lo < 0x7C00)) return x->ram[lo & 0xFFF];
    if ((lo >= 0x6C00 && lo < 0x7000) || (lo >= 0x7C00 && lo < 0x8000)) return reg_read(x, lo & 0x3FF);
  }
  return 0;
}

void bus_write(Cx4* x, u32 a, u8 v) {
  a &= kMask24;
  // Writes to ROM are dropped. A write that lands in the register window goes through reg_write,
  // so a program or a DMA can set the chip's own registers, with the same effects as a CPU write.
  if (is_rom(a)) return;
  if (is_cart_ram(a)) {
    if (x->cart_ram && x->cart_ram_size) x->cart_ram[(((a >> 1) & 0x38000) + (a & 0x7FFF)) % x->cart_ram_size] = v;
    return;
  }
  if (system_bank(a)) {
    u16 lo = a & 0xFFFF;
    if ((lo >= 0x6000 && lo < 0x6C00) || (lo >= 0x7000 && lo < 0x7C00)) x->ram[lo & 0xFFF] = v;
    if ((lo >= 0x6C00 && lo < 0x7000) || (lo >= 0x7C00 && lo < 0x8000)) reg_write(x, lo & 0x3FF, v);
  }
}

// Charges n cycles and moves the pending bus access on by as much. owed may drop below zero after
// a long operation; the debt is paid by later syncs before anything else runs.
void step(Cx4* x, u32 n) {
  x->owed -= n;
  if (!x->bus_countdown) return;
  if (x->bus_countdown > n) {
    x->bus_countdown = (u8)(x->bus_countdown - n);
    return;
  }
  x->bus_countdown = 0;
  x->bus_enable = 0;
  if (x->bus_reading) x->mdr = bus_read(x, x->bus_address);
  // The address was latched when the access began, but the byte comes from mdr as it is now. A
  // program that changes mdr before the countdown ends writes the new value.
  if (x->bus_writing) bus_write(x, x->bus_address, (u8)x->mdr);
  x->bus_reading = x->bus_writing = 0;
}

// Stops the program and, unless interrupts are disabled, raises two flags: i, which shows in the
// status byte, and irq, which cx4_irq_pending reports. They are cleared separately by
// cx4_irq_acknowledge and together by register $5E.
void halt(Cx4* x) {
  x->halt = 1;
  if (!x->irq_disable) {
    x->i = 1;
    x->irq = 1;
  }
}

// Makes cache_page point at a page holding the 512 bytes at pb * 512 + cache_base. It tries the
// current page, then the other; on a miss it fills the other, or the current one if the other is
// locked. False means both are locked and nothing was loaded. cache_enable is cleared on each way
// out, which ends a fill requested through register $48.
bool cx4_cache(Cx4* x) {
  u32 want = ((u32)x->pb * 512 + x->cache_base) & kMask24;
  if (x->cache_address[x->cache_page] == want) return x->cache_enable = 0, true;
  x->cache_page ^= 1;
  if (x->cache_address[x->cache_page] == want) return x->cache_enable = 0, true;
  if (x->cache_lock[x->cache_page]) {
    // Goes back to the page that was current on entry, so a failure with both pages locked leaves
    // the selection as it was.
    x->cache_page ^= 1;
    if (x->cache_lock[x->cache_page]) return x->cache_enable = 0, false;
  }
  x->cache_address[x->cache_page] = want;
  u32 a = want;
  for (u32 k = 0; k < 256; k++) {
    // Charged once for each 16-bit word, not for each byte: with a ROM wait of 3 a full page costs
    // 256 * 4 = 1024 cycles. The whole page is loaded in one call, even if that overdraws owed.
    step(x, wait_of(x, a));
    u8 lo = bus_read(x, a), hi = bus_read(x, a + 1);
    x->cache[x->cache_page][k] = (u16)(lo | hi << 8);
    a += 2;
  }
  x->cache_enable = 0;
  return true;
}

void advance(Cx4* x) {
  // pc counts 256 instructions and wraps to 0 at the end of a page. From page 0 the program then
  // goes on in the bank held in p; from page 1, or when page 1 is locked, it halts.
  if (++x->pc != 0) return;
  if (x->cache_page == 1) return halt(x);
  x->cache_page = 1;
  if (x->cache_lock[1]) return halt(x);
  x->pb = x->p;
  if (!cx4_cache(x)) halt(x);
}

// Copies the whole block in one call, charging the source and target waits for every byte. ROM to
// the chip's RAM at a ROM wait of 3 costs 4 + 1 = 5 cycles a byte. A length of 0 copies nothing
// and just ends the transfer.
void run_dma(Cx4* x) {
  for (u32 k = 0; k < x->dma_length; k++) {
    u32 s = (x->dma_source + k) & kMask24, t = (x->dma_target + k) & kMask24;
    // Source and target may not both be ROM or both be cartridge RAM. The chip then locks with
    // dma_enable still set, and stays locked until register $53 is written. The test runs for
    // every byte, so bytes before the clash are already copied.
    if ((is_rom(s) && is_rom(t)) || (is_cart_ram(s) && is_cart_ram(t))) {
      x->lock = 1;
      return;
    }
    step(x, wait_of(x, s));
    u8 b = bus_read(x, s);
    step(x, wait_of(x, t));
    bus_write(x, t, b);
  }
  x->dma_enable = 0;
}

// Takes the start address from the CPU's registers and logs the start. The page itself is fetched
// by the next cx4_execute, through cx4_cache.
void start_program(Cx4* x) {
  x->halt = 0;
  x->pb = x->cache_pb;
  x->pc = x->cache_pc;
  // The ring keeps the last 4096 starts; run_count goes on counting, so the sequence number tells
  // which start an entry belongs to.
  Cx4RunEntry& e = x->run_ring[x->run_count & 4095];
  e.sequence = x->run_count++;
  e.program_bank = x->cache_pb;
  e.program_counter = x->cache_pc;
  e.base = x->cache_base;
}

// Replaces one byte of a 24-bit register and keeps the others: byte 1 of $123456 set to $AB gives
// $12AB56. Bytes are numbered from the low end, 0 to 2.
void set_byte(u32* v, int byte, u8 value, u32 mask = kMask24) {
  *v = ((*v & ~(0xFFu << (8 * byte))) | (u32)value << (8 * byte)) & mask;
}
u8 get_byte(u32 v, int byte) { return (u8)(v >> (8 * byte)); }

u8 reg_read(Cx4* x, u16 r) {
  r &= 0xFF | 0x300;
  u8 k = r & 0xFF;
  // Of the 1 KiB register window, the last 256 bytes respond; the rest reads as 0 and, in
  // reg_write, ignores writes.
  if ((r & 0x300) != 0x300) return 0;  // below $7F00
  // Sixteen registers of three bytes fill $80-$AF, low byte first, and $C0-$EF mirrors them. For
  // $85, 5 / 3 = 1 and 5 % 3 = 2, so it is the top byte of gpr[1].
  if (k >= 0x80 && k <= 0xAF) return get_byte(x->gpr[(k & 0x3F) / 3], (k & 0x3F) % 3);
  if (k >= 0xC0 && k <= 0xEF) return get_byte(x->gpr[(k & 0x3F) / 3], (k & 0x3F) % 3);
  if (k >= 0x60 && k <= 0x7F) return x->vectors[k - 0x60];
  switch (k) {
    case 0x40: case 0x41: case 0x42: return get_byte(x->dma_source, k - 0x40);
    case 0x43: case 0x44: return (u8)(x->dma_length >> (8 * (k - 0x43)));
    case 0x45: case 0x46: case 0x47: return get_byte(x->dma_target, k - 0x45);
    case 0x48: return x->cache_page;
    case 0x49: case 0x4A: case 0x4B: return get_byte(x->cache_base, k - 0x49);
    case 0x4C: return (u8)(x->cache_lock[1] * 2 + x->cache_lock[0]);
    case 0x4D: return (u8)x->cache_pb;
    case 0x4E: return (u8)(x->cache_pb >> 8);
    case 0x4F: return x->cache_pc;
    case 0x50: return (u8)(x->rom_wait << 4 | x->ram_wait);
    case 0x51: return x->irq_disable;
    case 0x52: return x->rom_select;
    case 0x58: case 0x5A: return 0;
    default:
      // The addresses from $53 to $5F that have no case above read as the status byte.
      if (k >= 0x53 && k <= 0x5F) return status(x);
      return 0;
  }
}

// Stores the byte and, for some registers, requests work. The request registers have to be written
// last: $47 starts a DMA, $48 a cache fill and $4F a program, each using what the earlier writes
// left, and each only while the chip is halted. Nothing runs here; the next cx4_sync carries it
// out.
void reg_write(Cx4* x, u16 r, u8 v) {
  u8 k = r & 0xFF;
  if ((r & 0x300) != 0x300) return;
  if ((k >= 0x80 && k <= 0xAF) || (k >= 0xC0 && k <= 0xEF)) {
    set_byte(&x->gpr[(k & 0x3F) / 3], (k & 0x3F) % 3, v);
    return;
  }
  if (k >= 0x60 && k <= 0x7F) {
    x->vectors[k - 0x60] = v;
    return;
  }
  switch (k) {
    case 0x40: case 0x41: case 0x42: set_byte(&x->dma_source, k - 0x40, v); break;
    case 0x43: x->dma_length = (u16)((x->dma_length & 0xFF00) | v); break;
    case 0x44: x->dma_length = (u16)((x->dma_length & 0x00FF) | v << 8); break;
    case 0x45: case 0x46: case 0x47:
      set_byte(&x->dma_target, k - 0x45, v);
      if (k == 0x47 && x->halt) x->dma_enable = 1;
      break;
    case 0x48:
      x->cache_page = v & 1;
      // While a program runs the page number still changes, but no fill is requested.
      if (x->halt) x->cache_enable = 1;
      break;
    case 0x49: case 0x4A: case 0x4B: set_byte(&x->cache_base, k - 0x49, v); break;
    case 0x4C:
      x->cache_lock[0] = v & 1;
      x->cache_lock[1] = (v >> 1) & 1;
      break;
    // The program bank has 15 bits, so the high byte keeps 7; state_valid refuses anything larger.
    case 0x4D: x->cache_pb = (u16)((x->cache_pb & 0x7F00) | v); break;
    case 0x4E: x->cache_pb = (u16)((x->cache_pb & 0x00FF) | (v & 0x7F) << 8); break;
    case 0x4F:
      x->cache_pc = v;
      if (x->halt) start_program(x);
      break;
    case 0x50:
      x->ram_wait = v & 7;
      x->rom_wait = (v >> 4) & 7;
      break;
    case 0x51:
      x->irq_disable = v & 1;
      // Disabling interrupts also withdraws one that is already pending.
      if (x->irq_disable) x->i = x->irq = 0;
      break;
    case 0x52: x->rom_select = v & 1; break;
    // Releases a locked chip and stops it. It sets halt directly instead of calling halt(), so no
    // interrupt is raised.
    case 0x53: x->lock = 0; x->halt = 1; break;
    // A duration of 0 means suspended until $5D is written; cx4_sync does not count it down.
    case 0x55: x->suspend_enable = 1; x->suspend_duration = 0; break;
    case 0x56: case 0x57: case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C:
      x->suspend_enable = 1;
      // $56 gives 32 cycles and each further register 32 more, up to 7 * 32 = 224 at $5C, which
      // still fits the byte.
      x->suspend_duration = (u8)((k - 0x55) * 32);
      break;
    case 0x5D: x->suspend_enable = 0; break;
    case 0x5E: x->i = x->irq = 0; break;  // acknowledges the interrupt
    default: break;
  }
}

// Begins a one-byte access that step completes later, while the program goes on. The address is
// latched from mar, so mar may change meanwhile. There is room for one access: starting another
// before the first completes replaces it, which is why a program waits with group 7.
void start_bus(Cx4* x, bool rom, bool write) {
  x->bus_enable = 1;
  x->bus_reading = !write;
  x->bus_writing = write;
  x->bus_countdown = (u8)((rom ? x->rom_wait : x->ram_wait) + 1);
  x->bus_address = x->mar;
}

// Loads data ROM entry index, 0 to 1023, into rom. The rest keeps statistics and does not affect
// the program.
void insn_rdrom(Cx4* x, u32 index) {
  if (!x->data_rom_ready && !x->rdrom_warned) {
    x->rdrom_warned = 1;
    std::fprintf(stderr,
                 "[cx4] RDROM executed before the HG51B S169 data ROM was initialized —\n"
                 "[cx4] every result derived from it will be wrong (reading zeros).\n"
                 "[cx4] Call cx4_load_firmware() during cartridge initialization.\n");
  }
  x->rdrom_hits++;
  // One bit per entry: index 10 sets bit 2 of byte 1. cx4_rdrom_distinct counts these bits.
  x->rdrom_map[index >> 3] |= (u8)(1 << (index & 7));
  x->rdrom_blocks[index >> 8]++;
  if (!x->rdrom_have_range) {
    x->rdrom_low = x->rdrom_high = (u16)index;
    x->rdrom_have_range = 1;
  } else {
    if (index < x->rdrom_low) x->rdrom_low = (u16)index;
    if (index > x->rdrom_high) x->rdrom_high = (u16)index;
  }
  x->rom = x->data_rom[index];
}

// Copies bit 23 into the top byte, so $FFFFFF becomes -1 when taken as an i32.
u32 sext24(u32 v) { return (v & 0x800000) ? (v | 0xFF000000u) : v; }

// Expects r already cut to 24 bits; a stray higher bit would keep z from being set.
void nz(Cx4* x, u32 r) {
  x->n = (r >> 23) & 1;
  x->z = r == 0;
}
// Both inputs must be 24-bit values, so that bit 24 of the sum is the carry. $7FFFFF + 1 gives
// $800000 with v and n set and c clear.
u32 add(Cx4* x, u32 a, u32 b) {
  u32 r = a + b;
  x->c = r > kMask24;
  r &= kMask24;
  x->v = (((a ^ r) & ~(a ^ b)) >> 23) & 1;
  nz(x, r);
  return r;
}
u32 sub(Cx4* x, u32 a, u32 b) {
  i32 d = (i32)a - (i32)b;
  // The carry means no borrow: 7 - 5 sets it, while 5 - 7 clears it and gives $FFFFFE.
  x->c = d >= 0;
  u32 r = (u32)d & kMask24;
  x->v = (((a ^ r) & ~(a ^ b)) >> 23) & 1;
  nz(x, r);
  return r;
}

bool condition(const Cx4* x, int which) {
  switch (which) {
    case 0: return true;
    case 1: return x->z;
    case 2: return x->c;
    case 3: return x->n;
    default: return x->v;
  }
}

// Runs one decoded instruction. The top six bits choose the group, and in the arithmetic groups an
// odd number takes the low byte as an immediate instead of a register. Bits 8-9 select a shift of
// A, a byte or a variant, depending on the group. cx4_execute has already moved pc on and charged
// one cycle, so the steps here are extra cost.
void execute_one(Cx4* x, u16 op) {
  const int group = op >> 10;
  const u8 imm = (u8)op;
  const u8 regn = op & 0x7F;
  static const int kShift[4] = {0, 1, 8, 16};
  const int s = kShift[(op >> 8) & 3];
  // The arithmetic groups use A shifted left by 0, 1, 8 or 16: with field 2, $001234 enters as
  // $123400. x->a itself is not changed by this.
  const u32 as = (x->a << s) & kMask24;
  const bool imm_form = group & 1;
  // Evaluated only where a group calls it, because reading register $2E or $2F starts a bus
  // access. Calling it for every instruction would start stray ones.
  auto operand = [&]() { return imm_form ? (u32)imm : cx4_read_register(x, regn); };
  switch (group) {
    // Jumps: groups 2 to 6 test always, z, c, n and v. Bit 9 also takes the bank from p. The new
    // page is loaded before the next instruction, not here, and a jump not taken costs nothing
    // extra.
    case 2: case 3: case 4: case 5: case 6:
      if (condition(x, group - 2)) {
        if (op & 0x200) x->pb = x->p;
        x->pc = imm;
        step(x, 2);
      }
      return;
    case 7:
      // Waits for the pending bus access by paying all its remaining cycles at once; step then
      // completes it, so mdr holds a read's byte for the next instruction.
      if (x->bus_countdown) step(x, x->bus_countdown);
      return;
    case 9: {
      static const int kFlag[4] = {4, 2, 1, 3};  // v, c, z, n
      // Skips the next instruction when the chosen flag equals bit 0 of the opcode. The skip uses
      // advance, so it follows the same rules at the end of a page.
      if (condition(x, kFlag[(op >> 8) & 3]) == (bool)(op & 1)) {
        advance(x);
        step(x, 1);
      }
      return;
    }
    case 10: case 11: case 12: case 13: case 14:
      if (condition(x, group - 10)) {
        // Calls push the return address before pb and pc change. pc already points past the call,
        // so the return continues with the next instruction. The stack holds eight entries; a
        // ninth call pushes the oldest out.
        for (int k = 7; k > 0; k--) x->stack[k] = x->stack[k - 1];
        x->stack[0] = ((u32)x->pb << 8 | x->pc) & kMask24;
        if (op & 0x200) x->pb = x->p;
        x->pc = imm;
        step(x, 2);
      }
      return;
    case 15: {
      u32 v = x->stack[0];
      for (int k = 0; k < 7; k++) x->stack[k] = x->stack[k + 1];
      // Zeroes enter from the bottom, so a return with nothing left on the stack goes to bank 0,
      // pc 0.
      x->stack[7] = 0;
      x->pb = (v >> 8) & 0x7FFF;
      x->pc = (u8)v;
      step(x, 2);
      return;
    }
    case 16: x->mar = (x->mar + 1) & kMask24; return;
    // Compares: the result is dropped and only the flags remain. Groups 18 and 19 subtract the
    // shifted A from the operand, groups 20 and 21 the other way round.
    case 18: case 19: sub(x, operand(), as); return;
    case 20: case 21: sub(x, as, operand()); return;
    case 22: {
      // Extends the sign of the low 8 or 16 bits of A to 24 bits: with field 1, $000080 becomes
      // $FFFF80. The other two field values leave A and the flags alone.
      int w = (op >> 8) & 3;
      if (w == 1) x->a = sext24((u32)(i32)(i8)x->a) & kMask24;
      else if (w == 2) x->a = (u32)(i32)(i16)x->a & kMask24;
      else return;
      nz(x, x->a);
      return;
    }
    case 24:
      switch ((op >> 8) & 3) {
        case 0: x->a = cx4_read_register(x, regn); break;
        case 1: x->mdr = cx4_read_register(x, regn); break;
        case 2: x->mar = cx4_read_register(x, regn); break;
        // p takes the low 15 bits of a general register, since it holds a program bank.
        default: x->p = x->gpr[op & 15] & 0x7FFF; break;
      }
      return;
    case 25:
      switch ((op >> 8) & 3) {
        case 0: x->a = imm; break;
        case 1: x->mdr = imm; break;
        case 2: x->mar = imm; break;
        default: x->p = imm; break;
      }
      return;
    case 26: case 27: {
      int byte = (op >> 8) & 3;
      if (byte == 3) return;
      // The address is A itself, or the immediate byte added to dpr. One byte of ramr is replaced
      // per instruction, so a 24-bit value takes three.
      u32 addr = group == 26 ? x->a : (u32)imm + x->dpr;
      set_byte(&x->ramr, byte, x->ram[ram_index(addr)]);
      return;
    }
    case 28: insn_rdrom(x, x->a & 0x3FF); return;
    case 29: insn_rdrom(x, op & 0x3FF); return;
    case 31:
      // The two halves of p are set separately, 8 low bits and 7 high bits, to build a bank for a
      // far jump or call.
      if ((op & 0x300) == 0x000) x->p = (u16)((x->p & 0x7F00) | imm);
      else if ((op & 0x300) == 0x100) x->p = (u16)((x->p & 0x00FF) | (imm & 0x7F) << 8);
      return;
    case 32: case 33: x->a = add(x, as, operand()); return;
    case 34: case 35: x->a = sub(x, operand(), as); return;
    case 36: case 37: x->a = sub(x, as, operand()); return;
    case 38: case 39: {
      // Registers are signed but the immediate is 0-255. The 48-bit product goes to mul and the
      // flags do not change: A = $FFFFFF times 2 gives -2, read back as $FFFFFF from register 1
      // and $FFFFFE from register 2.
      i64 y = imm_form ? (i64)imm : (i64)(i32)sext24(cx4_read_register(x, regn));
      x->mul = (u64)((i64)(i32)sext24(x->a) * y) & 0xFFFFFFFFFFFFull;
      return;
    }
    case 40: case 41: x->a = ~(as ^ operand()) & kMask24; nz(x, x->a); return;
    case 42: case 43: x->a = (as ^ operand()) & kMask24; nz(x, x->a); return;
    case 44: case 45: x->a = (as & operand()) & kMask24; nz(x, x->a); return;
    case 46: case 47: x->a = (as | operand()) & kMask24; nz(x, x->a); return;
    case 48: case 49: case 50: case 51: case 52: case 53: case 54: case 55: {
      u32 k = operand() & 31;
      // Counts of 25 to 31 act as 0, so A stays as it is. 24 is allowed: the logical shifts then
      // give 0, the arithmetic one fills A with its sign, and the rotation returns A unchanged.
      if (k >= 25) k = 0;
      u32 a = x->a;
      switch ((group - 48) >> 1) {
        case 0: a = a >> k; break;
        case 1: a = (u32)((i32)sext24(a) >> k) & kMask24; break;
        case 2: a = (k == 0 || k == 24) ? a : ((a >> k) | (a << (24 - k))) & kMask24; break;
        default: a = (a << k) & kMask24; break;
      }
      x->a = a;
      nz(x, a);
      return;
    }
    case 56:
      // Stores A or mdr through cx4_write_register, so naming register $2E or $2F starts a bus
      // write.
      if ((op & 0x300) == 0x000) cx4_write_register(x, regn, x->a);
      else if ((op & 0x300) == 0x100) cx4_write_register(x, regn, x->mdr);
      return;
    case 58: case 59: {
      int byte = (op >> 8) & 3;
      if (byte == 3) return;
      u32 addr = group == 58 ? x->a : (u32)imm + x->dpr;
      x->ram[ram_index(addr)] = get_byte(x->ramr, byte);
      return;
    }
    case 60:
      if ((op & 0x300) == 0) {
        u32 t = x->a;
        x->a = x->gpr[op & 15];
        x->gpr[op & 15] = t;
      }
      return;
    case 62: x->a = 0; x->p = 0; x->ramr = 0; x->dpr = 0; return;
    case 63: halt(x); return;
    default: return;
  }
}

// Puts the chip in its power-on state: halted, waits of 3, caches and RAM cleared. It leaves the
// cartridge pointers, the data ROM, the RDROM statistics and the run log alone, so a reset needs
// no new firmware load.
void clear_run_state(Cx4* x) {
  std::memset(x->cache, 0, sizeof x->cache);
  std::memset(x->ram, 0, sizeof x->ram);
  x->pb = 0; x->pc = 0;
  x->n = x->z = x->c = x->v = x->i = 0;
  x->a = 0; x->p = 0; x->mul = 0;
  x->mdr = x->rom = x->ramr = x->mar = x->dpr = 0;
  std::memset(x->gpr, 0, sizeof x->gpr);
  x->lock = x->irq_disable = 0;
  std::memset(x->vectors, 0, sizeof x->vectors);
  x->suspend_enable = x->suspend_duration = 0;
  x->cache_enable = x->cache_page = x->cache_lock[0] = x->cache_lock[1] = 0;
  x->cache_address[0] = x->cache_address[1] = 0;
  x->cache_base = 0; x->cache_pb = 0; x->cache_pc = 0;
  x->dma_enable = 0; x->dma_source = x->dma_target = 0; x->dma_length = 0;
  x->bus_enable = x->bus_reading = x->bus_writing = x->bus_countdown = 0;
  x->bus_address = 0;
  std::memset(x->stack, 0, sizeof x->stack);
  x->halt = 1;
  x->rom_select = 1;
  x->rom_wait = x->ram_wait = 3;
  x->irq = 0;
  x->clock = 0;
  x->owed = 0;
  x->remainder = 0;
}

// The floating-point root may be off by one after rounding, so it is corrected both ways to the
// exact integer floor.
u64 isqrt(u64 v) {
  u64 r = (u64)std::sqrt((double)v);
  while (r * r > v) r--;
  while ((r + 1) * (r + 1) <= v) r++;
  return r;
}

bool try_data_rom_file(Cx4* x, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // One byte larger than a valid file, so that a longer file reads as 3073 bytes and is refused
  // instead of passing as 3072.
  u8 buf[3073];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n != 3072) {
    std::fprintf(stderr, "[cx4] %s is %u bytes, expected 3072 — ignoring\n", path.c_str(), (unsigned)n);
    return false;
  }
  u32 file[1024];
  u32 differ = 0, first = 0;
  for (u32 k = 0; k < 1024; k++) {
    file[k] = (u32)(buf[3 * k] | buf[3 * k + 1] << 8 | buf[3 * k + 2] << 16);
    // Remembers the first differing index while counting them all, for the message below.
    if (file[k] != x->data_rom[k] && differ++ == 0) first = k;
  }
  if (!differ) {
    std::fprintf(stderr, "[cx4] data ROM synthesis VERIFIED bit-exact against %s (1024/1024)\n", path.c_str());
    return true;
  }
  std::fprintf(stderr,
               "\n[cx4] ***  SYNTHESIS MISMATCH  ***\n"
               "[cx4] %u of 1024 synthesized entries differ from %s (first at %u:\n"
               "[cx4] synth=%#08x file=%#08x). Trusting the FILE and continuing.\n"
               "[cx4] The closed-form model disagrees with this platform's maths library;\n"
               "[cx4] please report it with the count, the path, the first index and both values above.\n\n",
               differ, path.c_str(), first, x->data_rom[first], file[first]);
  // A file of the right size wins over the computed table. True means a usable file was found,
  // whether it matched or replaced the table, and ends the caller's search.
  std::memcpy(x->data_rom, file, sizeof file);
  return true;
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------------

Cx4* cx4_create(u8* rom, i32 romSize, u8* ram, i32 ramSize) {
  // Zeroed memory leaves data_rom_ready at 0 and the statistics empty, which clear_run_state does
  // not touch.
  Cx4* x = (Cx4*)std::calloc(1, sizeof(Cx4));
  if (!x) return nullptr;
  x->cart_rom = rom;
  // A null image or a size of 0 or less is stored as 0, which the bus functions test before they
  // take the modulo. The chip borrows both buffers; cx4_destroy frees just the chip.
  x->cart_rom_size = rom && romSize > 0 ? (u32)romSize : 0;
  x->cart_ram = ram;
  x->cart_ram_size = ram && ramSize > 0 ? (u32)ramSize : 0;
  clear_run_state(x);
  return x;
}

void cx4_destroy(Cx4* x) { std::free(x); }

void cx4_reset(Cx4* x) {
  if (x) clear_run_state(x);
}

// Fills six tables: reciprocals and square roots of 256 entries each, then sine, arcsine, tangent
// and cosine of 128 each. The angle steps by pi / 256, so each trigonometric table by angle covers
// 0 up to just under 90 degrees. Values are rounded down to 24 bits.
void cx4_synthesize_data_rom(Cx4* x) {
  if (!x) return;
  const double pi = 3.14159265358979323846;
  // Stands in for 1 / 0, which the loop avoids by starting at 1. Entry 2 is $800000 / 2 = $400000.
  x->data_rom[0] = 0xFFFFFF;
  for (u32 k = 1; k < 256; k++) x->data_rom[k] = (0x800000 / k) & kMask24;
  // The root of k scaled by 2^20: k = 4 gives $200000.
  for (u32 k = 0; k < 256; k++) x->data_rom[256 + k] = (u32)isqrt((u64)k << 40) & kMask24;
  for (u32 k = 0; k < 128; k++) {
    double t = k * pi / 256.0;
    x->data_rom[512 + k] = (u32)(i64)std::floor(std::sin(t) * 16777216.0) & kMask24;
    // The factor is 2^24 / pi, so the angle is a fraction of half a turn: k = 64 is arcsine of
    // 0.5, one sixth, stored as $2AAAAA.
    x->data_rom[640 + k] = (u32)(i64)std::floor(std::asin(k / 128.0) * 5340353.715440872) & kMask24;
    x->data_rom[768 + k] = (u32)(i64)std::floor(std::tan(t) * 65536.0) & kMask24;
    double c = std::floor(std::cos(t) * 16777216.0);
    // cos 0 scales to exactly 2^24, which masking would turn into 0; it is held at $FFFFFF
    // instead.
    x->data_rom[896 + k] = c > 16777215.0 ? 0xFFFFFF : (u32)(i64)c & kMask24;
  }
  // tan 45 degrees is exactly 1, but a floating-point result just below it would be rounded down
  // to $00FFFF.
  x->data_rom[768 + 64] = 0x010000;
  x->data_rom_ready = 1;
}

int cx4_load_firmware(Cx4* x, const char* romPath) {
  if (!x) return 0;
  // Comes first because each file is compared with this table, and because it remains in use when
  // no file is found.
  cx4_synthesize_data_rom(x);
  std::vector<std::string> candidates;
  const char* env = std::getenv("OSTRELVANE_CX4_ROM");
  if (env && *env) candidates.push_back(env);
  candidates.insert(candidates.end(), {"cx4.rom", "cx4.data.rom", "firmware/cx4.rom"});
  if (romPath && std::strlen(romPath) <= 1007) {
    std::string p = romPath;
    size_t cut = p.find_last_of("/\\");
    candidates.push_back(cut == std::string::npos ? std::string("cx4.rom") : p.substr(0, cut + 1) + "cx4.rom");
  }
  for (const std::string& c : candidates)
    if (try_data_rom_file(x, c)) return 1;
  std::fprintf(stderr,
               "[cx4] data ROM synthesized from closed forms (no cx4.rom present to cross-check against; none is "
               "required)\n");
  return 1;
}

// Runs the chip up to master clock target. The gap is converted to 20 MHz cycles and the fraction
// kept in remainder, so many short syncs add up to the same as one long one: 1000 ticks give 931
// cycles and carry 4659768 over. sync_busy turns a nested call into a no-op.
void cx4_sync(Cx4* x, u64 target) {
  if (!x || x->sync_busy) return;
  if (target <= x->clock) {
    // A target at or before the chip's clock runs nothing; the clock is just moved to it.
    x->clock = target;
    return;
  }
  u64 delta = target - x->clock;
  x->clock = target;
  // delta * 20,000,000 fits 64 bits for any gap under about 29 years of master clock.
  unsigned __int128 scaled = (unsigned __int128)delta * kCx4Hz + x->remainder;
  x->owed += (i64)(scaled / kMasterHz);
  x->remainder = (u32)(scaled % kMasterHz);
  if (x->owed <= 0) return;
  if (!x->cache_enable && !x->dma_enable && !x->bus_countdown && x->halt && !x->lock && !x->suspend_enable) {
    // An idle chip discards its cycles. Otherwise a later program would start with all the time
    // spent halted to its credit.
    x->owed = 0;
    return;
  }
  x->sync_busy = 1;
  // A pass normally costs at least one cycle, but some are free, such as a fill that finds its
  // page already loaded. The extra 4096 passes allow for these; beyond them the loop gives up and
  // drops the cycles left.
  i64 budget = x->owed + 4096;
  while (x->owed >= 1) {
    // The order is the chip's priority: a lock stops everything, a suspension holds back fills,
    // DMA and the program, and a requested fill or DMA is handled even while halted.
    if (x->lock) {
      step(x, 1);
    } else if (x->suspend_enable) {
      if (x->suspend_duration == 0) {
        step(x, 1);
      } else {
        step(x, x->suspend_duration);
        x->suspend_enable = 0;
        x->suspend_duration = 0;
      }
    } else if (x->cache_enable) {
      cx4_cache(x);
    } else if (x->dma_enable) {
      run_dma(x);
    } else if (x->halt) {
      step(x, 1);
    } else {
      cx4_execute(x);
    }
    if (--budget <= 0) {
      if (!s_guard_warned) {
        s_guard_warned = true;
        std::fprintf(stderr, "[cx4] sync guard tripped — DSP is not converging\n");
      }
      x->owed = 0;
      break;
    }
  }
  x->sync_busy = 0;
}

void cx4_execute(Cx4* x) {
  if (!x) return;
  // Checked before every instruction, since a jump, call or return may have changed pb. A hit
  // costs no cycles; with both pages locked and neither holding the bank, the program cannot
  // continue and halts.
  if (!cx4_cache(x)) return halt(x);
  // Fetched before advance, which may change cache_page and pc. The cycle is charged before
  // execution, so a bus access that finishes in it has its byte in mdr when this instruction reads
  // it.
  u16 op = x->cache[x->cache_page][x->pc];
  advance(x);
  step(x, 1);
  x->instructions++;
  execute_one(x, op);
}

// ---- savestate -----------------------------------------------------------------

static void transfer_state(Cx4* x, StateStream* s) {
  // The order and sizes here are the savestate layout, the same for saving and loading, so moving
  // a field breaks existing states. pad fills the gaps and belongs to no field. The clock travels
  // separately in cx4_saveload_clock; the data ROM, statistics and run log are not part of the
  // state.
  u8 pad[4] = {};
  state_bytes(s, x->cache, sizeof x->cache);
  state_bytes(s, x->ram, sizeof x->ram);
  state_field(s, &x->pb);
  state_field(s, &x->pc);
  state_field(s, &x->n);
  state_field(s, &x->z);
  state_field(s, &x->c);
  state_field(s, &x->v);
  state_field(s, &x->i);
  state_field(s, &x->a);
  state_field(s, &x->p);
  state_bytes(s, pad, 2);
  state_field(s, &x->mul);
  state_field(s, &x->mdr);
  state_field(s, &x->rom);
  state_field(s, &x->ramr);
  state_field(s, &x->mar);
  state_field(s, &x->dpr);
  state_array(s, x->gpr, 16);
  state_bytes(s, pad, 4);
  state_field(s, &x->lock);
  state_field(s, &x->halt);
  state_field(s, &x->irq_disable);
  state_field(s, &x->rom_select);
  state_bytes(s, x->vectors, 32);
  state_field(s, &x->rom_wait);
  state_field(s, &x->ram_wait);
  state_field(s, &x->suspend_enable);
  state_field(s, &x->suspend_duration);
  state_field(s, &x->cache_enable);
  state_field(s, &x->cache_page);
  state_field(s, &x->cache_lock[0]);
  state_field(s, &x->cache_lock[1]);
  state_array(s, x->cache_address, 2);
  state_field(s, &x->cache_base);
  state_field(s, &x->cache_pb);
  state_field(s, &x->cache_pc);
  state_bytes(s, pad, 1);
  state_field(s, &x->dma_enable);
  state_bytes(s, pad, 3);
  state_field(s, &x->dma_source);
  state_field(s, &x->dma_target);
  state_field(s, &x->dma_length);
  state_bytes(s, pad, 2);
  state_field(s, &x->bus_enable);
  state_field(s, &x->bus_reading);
  state_field(s, &x->bus_writing);
  state_field(s, &x->bus_countdown);
  state_field(s, &x->bus_address);
  state_array(s, x->stack, 8);
  state_field(s, &x->irq);
  state_field(s, &x->owed);
  state_field(s, &x->remainder);
}

// Whether a loaded block holds only values the chip itself can reach: flags are
// 0 or 1, the 24-bit registers keep 24 bits, the bank registers 15 bits, the
// waits 3 bits, a suspension whole steps of 32 cycles, and the owed cycles stay
// within a second of the chip's clock.
static bool state_valid(const Cx4& t) {
  constexpr i64 kOwedBound = (i64)kCx4Hz;
  const u8 flags[] = {t.n, t.z, t.c, t.v, t.i, t.lock, t.halt, t.irq_disable, t.rom_select, t.suspend_enable,
                      t.cache_enable, t.cache_page, t.cache_lock[0], t.cache_lock[1], t.dma_enable, t.bus_enable,
                      t.bus_reading, t.bus_writing, t.irq};
  for (u8 f : flags)
    if (f > 1) return false;
  const u32 words[] = {t.a, t.mdr, t.rom, t.ramr, t.mar, t.dpr, t.cache_address[0], t.cache_address[1],
                       t.cache_base, t.dma_source, t.dma_target, t.bus_address};
  for (u32 w : words)
    if (w > kMask24) return false;
  for (u32 w : t.gpr)
    if (w > kMask24) return false;
  for (u32 w : t.stack)
    if (w > kMask24) return false;
  if (t.pb > 0x7FFF || t.p > 0x7FFF || t.cache_pb > 0x7FFF || t.mul > 0xFFFFFFFFFFFFull) return false;
  // The countdown is at most 8 because start_bus adds 1 to a wait of up to 7.
  if (t.rom_wait > 7 || t.ram_wait > 7 || t.bus_countdown > 8 || t.suspend_duration % 32 != 0) return false;
  return t.remainder < kMasterHz && t.owed >= -kOwedBound && t.owed <= kOwedBound;
}

void cx4_saveload(Cx4* x, StateStream* s) {
  if (!x || !s) return;
  if (state_saving(s)) {
    transfer_state(x, s);
    return;
  }
  // A load goes through a copy so a refused block leaves the chip as it was.
  static Cx4 c;
  // Starts from the live chip, so whatever the stream does not carry, such as the cartridge
  // pointers and the data ROM, survives the final assignment.
  c = *x;
  transfer_state(&c, s);
  if (s->failed) return;
  if (!state_valid(c)) {
    RtlStateStreamFail(s);
    return;
  }
  *x = c;
}

void cx4_saveload_clock(Cx4* x, StateStream* s) {
  if (x && s) state_field(s, &x->clock);
}

// ---- CPU side ------------------------------------------------------------------

u8 cx4_read(Cx4* x, u16 address) {
  // The CPU sees the chip through two equal windows: RAM at $6000 and $7000, registers at $6C00
  // and $7C00. Neither this nor cx4_write runs the chip, so what is read reflects its last sync.
  if (!x) return 0;
  if ((address >= 0x6000 && address < 0x6C00) || (address >= 0x7000 && address < 0x7C00)) return x->ram[address & 0xFFF];
  if ((address >= 0x6C00 && address < 0x7000) || (address >= 0x7C00 && address < 0x8000))
    return reg_read(x, address & 0x3FF);
  return 0;
}

void cx4_write(Cx4* x, u16 address, u8 value) {
  if (!x) return;
  if ((address >= 0x6000 && address < 0x6C00) || (address >= 0x7000 && address < 0x7C00))
    x->ram[address & 0xFFF] = value;
  else if ((address >= 0x6C00 && address < 0x7000) || (address >= 0x7C00 && address < 0x8000))
    reg_write(x, address & 0x3FF, value);
}

u8* cx4_ram_ptr(Cx4* x, u32 address) {
  // Takes the bank in bits 16-23. Registers get null, because writing them through a pointer would
  // bypass the effects in reg_write.
  if (!x || !system_bank(address)) return nullptr;
  u16 lo = address & 0xFFFF;
  if ((lo >= 0x6000 && lo < 0x6C00) || (lo >= 0x7000 && lo < 0x7C00)) return &x->ram[lo & 0xFFF];
  return nullptr;
}

int cx4_owns_bus(Cx4* x) { return x && (x->cache_enable || x->dma_enable || x->bus_countdown) ? 1 : 0; }

// Maps $FFE0-$FFFF onto the vector bytes at $60-$7F: $FFEE gives $36E, which is vectors[14].
u8 cx4_read_vector_override(Cx4* x, u16 address) { return x ? reg_read(x, (u16)(0x340 + (address & 0x3F))) : 0; }

bool cx4_irq_pending(Cx4* x) { return x && x->irq; }

// ---- processor registers ---------------------------------------------------------

u32 cx4_read_register(Cx4* x, u8 number) {
  static const u32 kConstants[16] = {0x000000, 0xFFFFFF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFFFF00, 0x800000, 0x7FFFFF,
                                     0x008000, 0x007FFF, 0xFF7FFF, 0xFFFF7F, 0x010000, 0xFEFFFF, 0x000100, 0x00FEFF};
  number &= 0x7F;
  if (number >= 0x50 && number <= 0x5F) return kConstants[number - 0x50];
  // Only the low four bits count, so $60-$6F and $70-$7F name the same sixteen registers.
  if (number >= 0x60) return x->gpr[number & 15];
  switch (number) {
    case 0x01: return (u32)(x->mul >> 24) & kMask24;
    case 0x02: return (u32)x->mul & kMask24;
    case 0x03: return x->mdr;
    case 0x08: return x->rom;
    case 0x0C: return x->ramr;
    case 0x13: return x->mar;
    case 0x1C: return x->dpr;
    case 0x20: return x->pc;
    case 0x28: return x->p;
    // Reading starts a bus read at mar, $2E with the ROM wait and $2F with the RAM wait, and
    // returns 0. The byte arrives in mdr when the countdown ends.
    case 0x2E: start_bus(x, true, false); return 0;
    case 0x2F: start_bus(x, false, false); return 0;
    default: return 0;
  }
}

void cx4_write_register(Cx4* x, u8 number, u32 value) {
  number &= 0x7F;
  value &= kMask24;
  if (number >= 0x60) {
    x->gpr[number & 15] = value;
    return;
  }
  switch (number) {
    // Each half of the 48-bit product can be replaced without disturbing the other.
    case 0x01: x->mul = (x->mul & 0xFFFFFF) | (u64)value << 24; break;
    case 0x02: x->mul = (x->mul & 0xFFFFFF000000ull) | value; break;
    case 0x03: x->mdr = value; break;
    case 0x08: x->rom = value; break;
    case 0x0C: x->ramr = value; break;
    case 0x13: x->mar = value; break;
    case 0x1C: x->dpr = value; break;
    case 0x20: x->pc = (u8)value; break;
    case 0x28: x->p = value & 0x7FFF; break;
    case 0x2E: start_bus(x, true, true); break;
    case 0x2F: start_bus(x, false, true); break;
    default: break;
  }
}

// ---- statistics ------------------------------------------------------------------

void cx4_irq_acknowledge(Cx4* x) {
  // Drops the interrupt line but leaves the i flag, which the status byte goes on showing until
  // register $5E or $51 clears it.
  if (x) x->irq = 0;
}
int cx4_firmware_loaded(Cx4* x) { return x ? x->data_rom_ready : 0; }
int cx4_locked(Cx4* x) { return x ? x->lock : 0; }
u64 cx4_instructions_executed(Cx4* x) { return x ? x->instructions : 0; }
u32 cx4_rdrom_hits(Cx4* x) { return x ? x->rdrom_hits : 0; }
u32 cx4_rdrom_block_hits(Cx4* x, int block) { return x && block >= 0 && block < 4 ? x->rdrom_blocks[block] : 0; }
u32 cx4_rdrom_distinct(Cx4* x) {
  if (!x) return 0;
  u32 n = 0;
  for (u8 b : x->rdrom_map) n += (u32)__builtin_popcount(b);
  return n;
}
void cx4_rdrom_index_range(Cx4* x, u32* low, u32* high) {
  // Gives 0 and 0 when no entry was read, the same as when entry 0 alone was read; cx4_rdrom_hits
  // tells them apart.
  u32 lo = x && x->rdrom_have_range ? x->rdrom_low : 0, hi = x && x->rdrom_have_range ? x->rdrom_high : 0;
  if (low) *low = lo;
  if (high) *high = hi;
}
u32 cx4_run_ring_count(Cx4* x) { return x ? x->run_count : 0; }
int cx4_run_ring_copy(Cx4* x, Cx4RunEntry* out, int max) {
  if (!x || !out || max <= 0) return 0;
  // Copies the newest entries, oldest of them first, and returns how many. With 5000 starts and
  // room for 100, it copies 4900 to 4999; with more room than the ring holds, it begins at 904.
  u32 n = x->run_count < 4096 ? x->run_count : 4096;
  if ((u32)max < n) n = (u32)max;
  u32 first = x->run_count - n;
  for (u32 k = 0; k < n; k++) out[k] = x->run_ring[(first + k) & 4095];
  return (int)n;
}
