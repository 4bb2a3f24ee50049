// SuperFX (GSU): the register window, bus ownership, the clock against the
// console's master clock, the one-byte pipeline with its instruction cache, the
// ROM and RAM buffers, the instruction set and the plot path with its two pixel
// caches. Every cost is charged in master cycles against the owed cycles.
#include "snes/coprocessors/superfx.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/state_stream.h"

namespace {

// Bits of sfr. kGO set means the chip is running; kALT1, kALT2 and kB are prefix state that lasts
// until an instruction makes execute return false; kR is set while a ROM buffer fetch is counting
// down.
enum : u16 {
  kZ = 1 << 1,
  kCY = 1 << 2,
  kS = 1 << 3,
  kOV = 1 << 4,
  kGO = 1 << 5,
  kR = 1 << 6,
  kALT1 = 1 << 8,
  kALT2 = 1 << 9,
  kB = 1 << 12,
  kIRQ = 1 << 15,
};

// Value of current_address when no opcode is pending. It lies outside the 24-bit address range,
// and step tests for it so that a start does not run hooks against a leftover address.
constexpr u32 kStopped = 0xFFFFFFFFu;
// Bounds the work of one superfx_sync call. Cycles left over at the limit stay in owed and are
// taken up by the next sync.
constexpr int kMaxStepsPerSync = 2000000;
constexpr u32 kJobs = 4096;

// Ring of job records shared by every SuperFx in the process. s_job_head counts all starts and is
// masked with kJobs - 1 to get a slot, so kJobs must stay a power of two. s_job_owner is the chip
// that started the latest job, and end_job uses it to ignore others.
SuperFxJob s_jobs[kJobs];
u32 s_job_head;
SuperFx* s_job_owner;

u32 fast_access(const SuperFx* g) { return (g->clsr & 1) ? 1 : 2; }
u32 slow_access(const SuperFx* g) { return (g->clsr & 1) ? 5 : 6; }

// Index into a binding for an address already masked with size - 1; a size that
// is not a power of two wraps the remainder. -1 when nothing is bound.
i64 bound_index(u32 size, u32 mask, u32 address) {
  if (size == 0) return -1;
  u32 i = address & mask;
  return i < size ? i : i % size;
}
// Rounds the size up to a power of two before subtracting one. A size of 0x300000 gives mask
// 0x3FFFFF, so address 0x380000 survives the mask and bound_index then reduces it to 0x080000.
u32 mask_for(u32 size) { return size ? std::bit_ceil(size) - 1 : 0; }

u8 rom_at(const SuperFx* g, u32 a) {
  i64 i = bound_index(g->rom ? g->rom_size : 0, g->rom_mask, a);
  return i < 0 ? 0 : g->rom[i];
}
u8 ram_at(const SuperFx* g, u32 a) {
  i64 i = bound_index(g->ram ? g->ram_size : 0, g->ram_mask, a);
  return i < 0 ? 0 : g->ram[i];
}
void ram_put(SuperFx* g, u32 a, u8 v) {
  i64 i = bound_index(g->ram ? g->ram_size : 0, g->ram_mask, a);
  if (i >= 0) g->ram[i] = v;
}

// The GSU's own bus.
u8 bus_read(const SuperFx* g, u32 a) {
  u8 bank = a >> 16;
  if (bank <= 0x3F) return rom_at(g, ((u32)bank << 15) + (a & 0x7FFF));
  if (bank <= 0x5F) return rom_at(g, a);
  if (bank == 0x70 || bank == 0x71) return ram_at(g, a);
  return 0;
}

u32 data_address(const SuperFx* g, u16 address) { return ((u32)g->rambr << 16) + 0x700000 + address; }

// Completes a fetch with rombr and R14 as they are now, not as they were when the countdown began.
// Code that changes rombr must therefore wait for a pending fetch first.
void land_rom_buffer(SuperFx* g) {
  g->rom_countdown = 0;
  g->sfr &= ~kR;
  g->rom_buffer = bus_read(g, (u32)g->rombr << 16 | g->r[14].value);
}
// Only the offset and data of a pending write are stored; the bank comes from rambr at landing
// time. That is why the RAMB path in execute waits before it replaces rambr.
void land_ram_write(SuperFx* g) {
  g->ram_countdown = 0;
  if (g->rambr <= 1) ram_put(g, data_address(g, g->ram_write_address), g->ram_write_data);
}

// The common cost routine: n master cycles off both buffer countdowns and the owed cycles.
void charge(SuperFx* g, u32 n) {
  if (g->rom_countdown) {
    if (g->rom_countdown > n)
      g->rom_countdown -= n;
    else
      land_rom_buffer(g);
  }
  if (g->ram_countdown) {
    if (g->ram_countdown > n)
      g->ram_countdown -= n;
    else
      land_ram_write(g);
  }
  g->owed -= n;
}
// Charges exactly the remaining countdown, which makes charge land the fetch. With nothing pending
// it costs nothing. wait_ram_write works the same way for the RAM side.
void wait_rom_buffer(SuperFx* g) {
  if (g->rom_countdown) charge(g, g->rom_countdown);
}
void wait_ram_write(SuperFx* g) {
  if (g->ram_countdown) charge(g, g->ram_countdown);
}

void flush_cache(SuperFx* g) { std::memset(g->cache_valid, 0, sizeof g->cache_valid); }

u8 read_opcode(SuperFx* g, u16 address) {
  u16 offset = (u16)(address - g->cbr);
  if (offset < 512) {
    u32 line = offset >> 4;
    if (g->cache_valid[line]) {
      charge(g, fast_access(g));
    } else {
      // A miss loads the whole 16-byte line, here 0x8120-0x812F for address 0x8123, at the slow
      // cost per byte. The line is marked valid only after all bytes are in, and no fast access is
      // added on top.
      u16 base = (u16)((g->cbr + (offset & 0x1F0)) & 0xFFF0);
      for (u32 i = 0; i < 16; i++) {
        charge(g, slow_access(g));
        g->cache[(offset & 0x1F0) + i] = bus_read(g, (u32)g->pbr << 16 | (u16)(base + i));
      }
      g->cache_valid[line] = 1;
    }
    return g->cache[offset];
  }
  // Outside the window the fetch shares a bus with the data buffers, so it first waits for the ROM
  // fetch or the RAM write that uses the same memory.
  if (g->pbr < 0x60) {
    wait_rom_buffer(g);
    charge(g, slow_access(g));
    return bus_read(g, (u32)g->pbr << 16 | address);
  }
  wait_ram_write(g);
  charge(g, slow_access(g));
  return (g->pbr == 0x70 || g->pbr == 0x71) ? ram_at(g, (u32)g->pbr << 16 | address) : 0;
}

// The next byte of the instruction stream (an immediate operand).
u8 pipe(SuperFx* g) {
  u8 v = g->pipeline;
  g->r[15].value++;
  g->pipeline = read_opcode(g, g->r[15].value);
  return v;
}

// The written mark drives step: on R14 it starts a ROM fetch, even for an unchanged value, and on
// R15 it suppresses the automatic increment. Instructions that write a register must go through
// here and not assign value directly.
void set_r(SuperFx* g, int n, u16 v) {
  g->r[n].value = v;
  g->r[n].written = 1;
}
u16 sr(const SuperFx* g) { return g->r[g->sreg].value; }
void set_dr(SuperFx* g, u16 v) { set_r(g, g->dreg, v); }

void flag(SuperFx* g, u16 bit, bool on) { g->sfr = on ? (g->sfr | bit) : (g->sfr & ~bit); }
void flags_sz(SuperFx* g, u16 v) {
  flag(g, kS, v & 0x8000);
  flag(g, kZ, v == 0);
}

// RAM data path through the RAM buffer.
u8 ram_read(SuperFx* g, u16 address) {
  wait_ram_write(g);
  return g->rambr <= 1 ? ram_at(g, data_address(g, address)) : 0;
}
// The buffer holds one byte, so a second store stalls until the first lands. The new byte reaches
// RAM when slow_access cycles have been charged, while the instruction itself moves on.
void ram_write(SuperFx* g, u16 address, u8 v) {
  wait_ram_write(g);
  g->ram_write_address = address;
  g->ram_write_data = v;
  g->ram_countdown = slow_access(g);
}
// The high byte comes from address ^ 1, not address + 1. A word at 0x1000 uses 0x1000 and 0x1001,
// while a word at 0x1001 takes its low byte from 0x1001 and its high byte from 0x1000. ram_address
// is remembered for the later store-back of opcode 0x90.
u16 ram_read_word(SuperFx* g, u16 address) {
  g->ram_address = address;
  u8 lo = ram_read(g, address);
  return (u16)(lo | ram_read(g, address ^ 1) << 8);
}
void ram_write_word(SuperFx* g, u16 address, u16 v) {
  g->ram_address = address;
  ram_write(g, address, (u8)v);
  ram_write(g, address ^ 1, (u8)(v >> 8));
}

// Applied to values on their way into colr. Bit 2 of por puts the high nibble of v in the low
// half, bit 3 keeps the low nibble, and both leave the upper half of colr alone. With colr 0x50
// and v 0xA3 they give 0x5A and 0x53. Bit 2 wins when both are set.
u8 filter_colour(const SuperFx* g, u8 v) {
  if (g->por & 0x04) return (u8)((v >> 4) | (g->colr & 0xF0));
  if (g->por & 0x08) return (u8)((v & 0x0F) | (g->colr & 0xF0));
  return v;
}

// ---- plot path -------------------------------------------------------------

bool transparent(const SuperFx* g) {
  if (g->por & 0x01) return false;
  u8 colr = g->colr;
  return (g->scmr & 3) == 3 ? (colr == 0 || ((g->por & 0x08) && (colr & 0x0F) == 0)) : (colr & 0x0F) == 0;
}

// Below 8 bits per pixel, por bit 1 alternates the two nibbles of colr in a checkerboard. With
// colr 0x21, pixel (0,0) gets 1 and pixel (1,0) gets 2.
u8 dithered(const SuperFx* g, int x, int y) {
  if ((g->por & 0x02) && (g->scmr & 3) != 3) return (u8)((((x ^ y) & 1) ? g->colr >> 4 : g->colr) & 0x0F);
  return g->colr;
}

// A widescreen replay copy draws straight into the wide pixel buffer.
void plot_wide(SuperFx* g, u16 x, u8 y) {
  if (transparent(g) || x >= g->ws_width || y >= g->ws_lines || !g->ws_target_pixels) return;
  // The extension is taken off x so the checkerboard keeps the parity it has in the unextended
  // picture, even when the extension is odd.
  u8 colour = dithered(g, x - g->ws_extension, y);
  u32 i = (u32)y * g->ws_width + x;
  g->ws_target_pixels[i] = colour;
  if (g->ws_target_coverage) g->ws_target_coverage[i] = colour != 0;
}
u8 rpix_wide(const SuperFx* g, u16 x, u8 y) {
  if (x >= g->ws_width || y >= g->ws_lines || !g->ws_target_pixels) return 0;
  return g->ws_target_pixels[(u32)y * g->ws_width + x];
}

int bits_per_pixel(const SuperFx* g) {
  static const int kBpp[4] = {2, 4, 4, 8};
  return kBpp[g->scmr & 3];
}

// Address of the first plane byte of the row that holds (x, y). Characters take bits_per_pixel * 8
// bytes, and each row takes two bytes per plane pair, hence (y & 7) * 2.
u32 pixel_address(const SuperFx* g, u32 x, u32 y) {
  u32 ch;
  int height = ((g->scmr >> 2) & 1) | ((g->scmr >> 4) & 2);
  if ((g->por & 0x10) || height == 3) {
    // This layout splits the picture into 128 by 128 quadrants of 256 characters, 16 to a row.
    // Pixel (0x88, 0x10) gives 256 + 32 + 1 = character 289.
    ch = ((y & 0x80) << 2) + ((x & 0x80) << 1) + ((y & 0x78) << 1) + ((x & 0x78) >> 3);
  } else {
    static const u32 kColumn[3] = {16, 20, 24};
    // Characters run down the columns, with 16, 20 or 24 per column for 128, 160 or 192 lines. At
    // height 0 and 4 bits per pixel, pixel (20, 10) gives character 2 * 16 + 1 = 33, and so byte
    // 33 * 32 + 4 = 1060 from the start of the bitmap.
    ch = (x >> 3) * kColumn[height] + (y >> 3);
  }
  return 0x700000 + (u32)g->scbr * 1024 + ch * (u32)bits_per_pixel(g) * 8 + (y & 7) * 2;
}

// Writes one group of eight pixels back to its bitplanes and empties the cache. The group offset
// is y * 32 + x / 8, so the low five bits times 8 give x and the rest give y.
void flush_pixels(SuperFx* g, GsuPixelCache* c) {
  if (c->pending == 0) return;
  u32 x = (u32)(c->offset & 31) << 3, y = c->offset >> 5;
  u32 base = pixel_address(g, x, y);
  int bpp = bits_per_pixel(g);
  for (int n = 0; n < bpp; n++) {
    // Planes come in pairs of adjacent bytes, with 16 bytes between pairs: plane 5 is at base + 1
    // + 32.
    u32 a = base + (n & 1) + 16 * (n >> 1);
    u8 byte = 0;
    // A full group replaces every bit, so the read is skipped. At 4 bits per pixel and 6 cycles an
    // access, a full group costs 24 cycles and a partial one 48. For a partial group the old byte
    // must be read, or the pixels not plotted would be lost.
    if (c->pending != 0xFF) {
      charge(g, slow_access(g));
      byte = bus_read(g, a);
    }
    // Slot i holds pixel 7 - i of the group, which is bit i of each plane byte.
    for (int i = 0; i < 8; i++) {
      if (!(c->pending & (1 << i))) continue;
      u8 bit = (u8)(1 << i);
      byte = (c->colour[i] >> n) & 1 ? (byte | bit) : (byte & ~bit);
    }
    charge(g, slow_access(g));
    if ((a >> 16) == 0x70 || (a >> 16) == 0x71) ram_put(g, a, byte);
  }
  c->pending = 0;
}

// Pixels gather in primary, and a finished or abandoned group moves to secondary, whose old
// contents must be flushed before being overwritten. Pixel (13, 2) belongs to group 65 and slot 2.
// A transparent pixel returns first and so does not evict a group.
void plot(SuperFx* g, u8 x, u8 y) {
  if (transparent(g)) return;
  u8 colour = dithered(g, x, y);
  u16 group = (u16)(y << 5 | x >> 3);
  if (group != g->primary.offset) {
    flush_pixels(g, &g->secondary);
    g->secondary = g->primary;
    g->primary.offset = group;
    g->primary.pending = 0;
  }
  int slot = 7 - (x & 7);
  g->primary.colour[slot] = colour;
  g->primary.pending |= (u8)(1 << slot);
  // A complete group is handed over at once, but primary keeps its offset, so more pixels for the
  // same group start a fresh set without another hand-over.
  if (g->primary.pending == 0xFF) {
    flush_pixels(g, &g->secondary);
    g->secondary = g->primary;
    g->primary.pending = 0;
  }
}

// Both caches are written out first so the read sees earlier plots. secondary holds the older
// pixels and goes first; if both hold the same group, the newer pixels in primary must land last.
u8 rpix(SuperFx* g, u8 x, u8 y) {
  flush_pixels(g, &g->secondary);
  flush_pixels(g, &g->primary);
  u32 base = pixel_address(g, x, y);
  u8 colour = 0;
  for (int n = 0; n < bits_per_pixel(g); n++) {
    charge(g, slow_access(g));
    u8 byte = bus_read(g, base + (n & 1) + 16 * (n >> 1));
    colour |= (u8)(((byte >> (7 - (x & 7))) & 1) << n);
  }
  return colour;
}

// ---- instructions ----------------------------------------------------------

void start_rom_countdown(SuperFx* g) {
  g->sfr |= kR;
  g->rom_countdown = slow_access(g);
}

// Closes the latest job record. The clock has already been set to the sync target, so the cycles
// still owed are subtracted: at clock 10000 with 400 owed, the stop time is 9600. A zero
// stop_master marks an open record, and replay copies are ignored because they do not own the log.
void end_job(SuperFx* g) {
  if (s_job_owner != g || s_job_head == 0) return;
  SuperFxJob& j = s_jobs[(s_job_head - 1) & (kJobs - 1)];
  if (j.stop_master == 0) j.stop_master = g->clock - (g->owed >= 1 ? (u64)g->owed : 0);
}

void reset_prefix(SuperFx* g) {
  g->sfr &= ~(kALT1 | kALT2 | kB);
  g->sreg = g->dreg = 0;
}

// Leaves 0x01, which execute treats as a no-op, in the pipeline, so the next start has something
// to run while its first real byte is fetched. Replays are only requested here; superfx_sync runs
// them after the step is complete. Bit 7 of cfgr suppresses the interrupt.
void op_stop(SuperFx* g) {
  if (!(g->cfgr & 0x80)) {
    g->sfr |= kIRQ;
    g->irq = 1;
  }
  g->sfr &= ~(kGO | kALT1 | kALT2 | kB);
  g->pipeline = 0x01;
  g->current_address = kStopped;
  end_job(g);
  if (g->presentation && g->presentation->armed) {
    g->presentation->armed = 0;
    g->presentation->run_requested = 1;
  }
  if (g->ws_snapshot_taken) {
    g->ws_snapshot_taken = 0;
    if (g->enhancement_mode == 1) g->ws_replay_requested = 1;
  }
}

// Carry after a subtraction means no borrow, so r must arrive as the signed difference: 3 - 5 is
// negative and clears it. For an addition, 0x7FFF + 1 sets overflow but not carry, because the sum
// stays below 0x10000.
void add_sub_flags(SuperFx* g, u32 r, u16 a, u16 b, bool sub) {
  u16 v = (u16)r;
  if (sub) {
    flag(g, kOV, (a ^ b) & (a ^ v) & 0x8000);
    flag(g, kCY, (i32)r >= 0);
  } else {
    flag(g, kOV, ~(a ^ b) & (b ^ v) & 0x8000);
    flag(g, kCY, r >= 0x10000);
  }
  flags_sz(g, v);
}

void multiply_cost(SuperFx* g, u32 fastAccesses) {
  reset_prefix(g);
  charge(g, fastAccesses * fast_access(g));
}

// Executes one opcode; returns true when the prefix state must be kept.
bool execute(SuperFx* g, u8 op) {
  const bool alt1 = g->sfr & kALT1, alt2 = g->sfr & kALT2;
  const int n = op & 15;
  switch (op >> 4) {
    case 0x0:
      switch (op) {
        case 0x00: op_stop(g); return false;
        case 0x01: return false;
        case 0x02:
          // Running this again with the same base keeps the cached lines, so a loop that contains
          // it does not reload itself on each pass.
          if (g->cbr != (g->r[15].value & 0xFFF0)) {
            g->cbr = g->r[15].value & 0xFFF0;
            flush_cache(g);
          }
          return false;
        case 0x03: {
          u16 s = sr(g);
          flag(g, kCY, s & 1);
          u16 v = s >> 1;
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        case 0x04: {
          u16 s = sr(g);
          u16 v = (u16)(s << 1 | ((g->sfr & kCY) ? 1 : 0));
          flag(g, kCY, s & 0x8000);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        default: {
          // The displacement is fetched even when the branch is not taken, and it counts from the
          // byte after the operand. A branch at 0x8000 with operand 0xFE goes to 0x8002 - 2 =
          // 0x8000, after the byte at 0x8002 has run. Returning true keeps prefix flags and
          // register selections alive across the branch.
          i8 d = (i8)pipe(g);
          bool s = g->sfr & kS, z = g->sfr & kZ, c = g->sfr & kCY, o = g->sfr & kOV;
          bool take = false;
          switch (op) {
            case 0x05: take = true; break;
            case 0x06: take = s == o; break;
            case 0x07: take = s != o; break;
            case 0x08: take = !z; break;
            case 0x09: take = z; break;
            case 0x0A: take = !s; break;
            case 0x0B: take = s; break;
            case 0x0C: take = !c; break;
            case 0x0D: take = c; break;
            case 0x0E: take = !o; break;
            case 0x0F: take = o; break;
          }
          if (take) set_r(g, 15, (u16)(g->r[15].value + d));
          return true;
        }
      }
    case 0x1:  // TO / MOVE
      // With kB set by a preceding WITH, the same opcode copies the source register to Rn instead
      // of selecting Rn as the destination.
      if (g->sfr & kB) {
        set_r(g, n, sr(g));
        return false;
      }
      g->dreg = (u8)n;
      return true;
    case 0x2:  // WITH
      g->sreg = g->dreg = (u8)n;
      g->sfr |= kB;
      return true;
    case 0x3:
      if (n <= 11) {
        if (alt1) {
          g->ram_address = g->r[n].value;
          ram_write(g, g->r[n].value, (u8)sr(g));
        } else {
          ram_write_word(g, g->r[n].value, sr(g));
        }
        return false;
      }
      if (n == 12) {
        u16 v = (u16)(g->r[12].value - 1);
        set_r(g, 12, v);
        flags_sz(g, v);
        // R12 has been decremented before the test, so a body entered with R12 = 3 runs three
        // times. An R12 of 0 wraps to 0xFFFF and keeps looping.
        if (v != 0) set_r(g, 15, g->r[13].value);
        return false;
      }
      g->sfr &= ~kB;
      if (n == 13) g->sfr |= kALT1;
      if (n == 14) g->sfr |= kALT2;
      if (n == 15) g->sfr |= kALT1 | kALT2;
      return true;
    case 0x4:
      if (n <= 11) {
        u16 v;
        if (alt1) {
          g->ram_address = g->r[n].value;
          v = ram_read(g, g->r[n].value);
        } else {
          v = ram_read_word(g, g->r[n].value);
        }
        set_dr(g, v);
        return false;
      }
      switch (n) {
        case 12:
          if (alt1) {
            // The wide paths take all 16 bits of R1, while the normal ones cut x to 8 bits, which
            // is what lets a replay draw past column 255.
            u8 c = g->ws_enhanced ? rpix_wide(g, g->r[1].value, (u8)g->r[2].value)
                                  : rpix(g, (u8)g->r[1].value, (u8)g->r[2].value);
            set_dr(g, c);
            flag(g, kS, false);
            flag(g, kZ, c == 0);
          } else {
            if (g->ws_enhanced)
              plot_wide(g, g->r[1].value, (u8)g->r[2].value);
            else
              plot(g, (u8)g->r[1].value, (u8)g->r[2].value);
            // R1 advances even when the pixel was transparent or outside the picture, so a run of
            // plots keeps its column.
            set_r(g, 1, (u16)(g->r[1].value + 1));
          }
          return false;
        case 13: {
          u16 s = sr(g);
          u16 v = (u16)(s >> 8 | s << 8);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        case 14:
          if (alt1)
            g->por = sr(g) & 0x1F;
          else
            g->colr = filter_colour(g, (u8)sr(g));
          return false;
        default: {
          u16 v = (u16)~sr(g);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
      }
    case 0x5: {  // ADD / ADC
      // ALT2 replaces the register operand by n itself, and ALT1 adds the carry. The sum is formed
      // in 32 bits so that add_sub_flags can see the carry out.
      u16 a = sr(g), b = alt2 ? (u16)n : g->r[n].value;
      u32 r = (u32)a + b + ((alt1 && (g->sfr & kCY)) ? 1 : 0);
      add_sub_flags(g, r, a, b, false);
      set_dr(g, (u16)r);
      return false;
    }
    case 0x6: {  // SUB / SBC / SUB # / CMP
      // The ALT pair selects four forms: none subtracts Rn, ALT1 also takes the borrow, ALT2
      // subtracts the number n, and both compare with Rn. The compare sets the flags but leaves
      // the destination alone.
      u16 a = sr(g), b = (alt2 && !alt1) ? (u16)n : g->r[n].value;
      i32 r = (i32)a - b - ((alt1 && !alt2 && !(g->sfr & kCY)) ? 1 : 0);
      add_sub_flags(g, (u32)r, a, b, true);
      if (!(alt1 && alt2)) set_dr(g, (u16)r);
      return false;
    }
    case 0x7: {
      if (n == 0) {
        // Joins the high bytes of R7 and R8: 0x1234 and 0x5678 give 0x1256. The flags test the top
        // bits of both halves at once, and kZ here is set when a tested bit is set, not when the
        // result is zero.
        u16 v = (u16)((g->r[7].value & 0xFF00) + (g->r[8].value >> 8));
        set_dr(g, v);
        flag(g, kS, v & 0x8080);
        flag(g, kOV, v & 0xC0C0);
        flag(g, kCY, v & 0xE0E0);
        flag(g, kZ, v & 0xF0F0);
        return false;
      }
      u16 b = alt2 ? (u16)n : g->r[n].value;
      u16 v = alt1 ? (u16)(sr(g) & ~b) : (u16)(sr(g) & b);
      set_dr(g, v);
      flags_sz(g, v);
      return false;
    }
    case 0x8: {  // MULT / UMULT
      u16 b = alt2 ? (u16)n : g->r[n].value;
      u16 v = alt1 ? (u16)((u8)sr(g) * (u8)b) : (u16)((i8)sr(g) * (i8)b);
      set_dr(g, v);
      flags_sz(g, v);
      multiply_cost(g, (g->cfgr & 0x20) ? 0 : 1);
      return false;
    }
    case 0x9:
      switch (n) {
        case 0:
          ram_write_word(g, g->ram_address, sr(g));
          return false;
        case 1:
        case 2:
        case 3:
        case 4:
          // R15 is one past this opcode, so at 0x8000 with n = 4 the return address is 0x8005.
          // That leaves room for a three-byte jump and the byte that executes after it.
          set_r(g, 11, (u16)(g->r[15].value + n));
          return false;
        case 5: {
          u16 v = (u16)(i16)(i8)sr(g);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        case 6: {
          u16 s = sr(g);
          flag(g, kCY, s & 1);
          // An arithmetic shift turns -1 into -1 again; the ALT1 form yields 0 for that one input,
          // while the carry still takes the bit shifted out.
          u16 v = (alt1 && s == 0xFFFF) ? 0 : (u16)((i16)s >> 1);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        case 7: {
          u16 s = sr(g);
          u16 v = (u16)(s >> 1 | ((g->sfr & kCY) ? 0x8000 : 0));
          flag(g, kCY, s & 1);
          set_dr(g, v);
          flags_sz(g, v);
          return false;
        }
        case 14: {
          u16 v = sr(g) & 0xFF;
          set_dr(g, v);
          flag(g, kS, v & 0x80);
          flag(g, kZ, v == 0);
          return false;
        }
        case 15: {
          // Keeps the high word of a signed 32-bit product, so 0x4000 times 0x4000 gives 0x1000,
          // and carry takes bit 15 of the low half. With ALT1 the low word goes to R4 before the
          // destination is written, so a destination of R4 ends up with the high word.
          i32 p = (i32)(i16)sr(g) * (i16)g->r[6].value;
          if (alt1) set_r(g, 4, (u16)p);
          u16 v = (u16)(p >> 16);
          set_dr(g, v);
          flag(g, kCY, p & 0x8000);
          flags_sz(g, v);
          multiply_cost(g, (g->cfgr & 0x20) ? 3 : 7);
          return false;
        }
        default:  // JMP / LJMP R8-R13
          // The long form takes the bank from Rn and the address from the source register. The
          // cache base moves with it and the lines are dropped, because they hold bytes of the old
          // bank.
          if (alt1) {
            g->pbr = g->r[n].value & 0x7F;
            set_r(g, 15, sr(g));
            g->cbr = sr(g) & 0xFFF0;
            flush_cache(g);
          } else {
            set_r(g, 15, g->r[n].value);
          }
          return false;
      }
    case 0xA:
      if (alt1 && !alt2) {
        // The operand is doubled to reach even addresses up to 0x1FE, so 0x80 means 0x0100. With
        // no ALT flag, or both, the operand is instead a sign-extended value.
        u16 a = (u16)(pipe(g) << 1);
        set_r(g, n, ram_read_word(g, a));
      } else if (alt2 && !alt1) {
        u16 a = (u16)(pipe(g) << 1);
        ram_write_word(g, a, g->r[n].value);
      } else {
        set_r(g, n, (u16)(i16)(i8)pipe(g));
      }
      return false;
    case 0xB:  // FROM / MOVES
      if (g->sfr & kB) {
        u16 v = g->r[n].value;
        set_dr(g, v);
        flag(g, kOV, v & 0x80);
        flags_sz(g, v);
        return false;
      }
      g->sreg = (u8)n;
      return true;
    case 0xC: {
      if (n == 0) {
        u16 v = sr(g) >> 8;
        set_dr(g, v);
        flag(g, kS, v & 0x80);
        flag(g, kZ, v == 0);
        return false;
      }
      u16 b = alt2 ? (u16)n : g->r[n].value;
      u16 v = alt1 ? (u16)(sr(g) ^ b) : (u16)(sr(g) | b);
      set_dr(g, v);
      flags_sz(g, v);
      return false;
    }
    case 0xD:
      if (n == 15) {
        if (alt2 && !alt1) {
          // A pending write takes its bank from rambr when it lands, so it must finish before the
          // bank changes. The rombr case below waits for the ROM fetch for the same reason.
          wait_ram_write(g);
          g->rambr = sr(g) & 1;
        } else if (alt1 && alt2) {
          wait_rom_buffer(g);
          g->rombr = sr(g) & 0x7F;
        } else {
          wait_rom_buffer(g);
          g->colr = filter_colour(g, g->rom_buffer);
        }
        return false;
      } else {
        u16 v = (u16)(g->r[n].value + 1);
        set_r(g, n, v);
        flags_sz(g, v);
        return false;
      }
    case 0xE:
      if (n == 15) {
        // Reads of the ROM buffer stall until the fetch started by the last R14 write has landed;
        // without the wait the previous byte would be used. The ALT flags then choose sign
        // extension, the high half, the low half or the plain byte.
        wait_rom_buffer(g);
        u8 b = g->rom_buffer;
        u16 v;
        if (alt1 && alt2)
          v = (u16)(i16)(i8)b;
        else if (alt1)
          v = (u16)((sr(g) & 0x00FF) | b << 8);
        else if (alt2)
          v = (u16)((sr(g) & 0xFF00) | b);
        else
          v = b;
        set_dr(g, v);
        return false;
      } else {
        u16 v = (u16)(g->r[n].value - 1);
        set_r(g, n, v);
        flags_sz(g, v);
        return false;
      }
    default: {  // IWT / LM / SM
      u8 lo = pipe(g);
      // The low byte comes first, and both operand bytes must be consumed before any data access.
      // Writing R15 through this path is an absolute jump.
      u16 w = (u16)(lo | pipe(g) << 8);
      if (alt1 && !alt2)
        set_r(g, n, ram_read_word(g, w));
      else if (alt2 && !alt1)
        ram_write_word(g, w, g->r[n].value);
      else
        set_r(g, n, w);
      return false;
    }
  }
}

// Runs one opcode, or burns 6 cycles when stopped so that pending buffer countdowns still finish.
// The next byte is fetched before execute runs, which is what makes the byte after a jump execute.
void step(SuperFx* g) {
  if (!(g->sfr & kGO)) {
    charge(g, 6);
    return;
  }
  if (g->hook_count && g->current_address != kStopped) {
    for (u16 i = 0; i < g->hook_count; i++) {
      if (g->hooks[i].address != g->current_address) continue;
      // The callback may add or remove hooks and so move the table. The loop leaves right after
      // the first match and does not use the table again.
      g->hooks[i].callback(g, g->current_address, g->hooks[i].user, g->hooks);
      if (g->redirect) {
        // A redirect refills the pipeline from the new address and drops the opcode that was
        // waiting. Nothing executes in this step, so a hook on the new address gets its turn in
        // the next one.
        g->redirect = 0;
        g->current_address = (u32)g->pbr << 16 | g->redirect_pc;
        g->pipeline = read_opcode(g, g->redirect_pc);
        g->r[15].value = (u16)(g->redirect_pc + 1);
        g->r[15].written = 0;
        return;
      }
      break;
    }
  }
  // The trace is a ring of the last 256 opcodes, recorded before execution. Steps that end in a
  // redirect are not recorded.
  SuperFxTrace& t = g->trace[g->trace_steps & 255];
  t.step = g->trace_steps++;
  t.r15 = g->r[15].value;
  t.sfr = g->sfr;
  t.pbr = g->pbr;
  t.opcode = g->pipeline;

  u8 op = g->pipeline;
  g->current_address = (u32)g->pbr << 16 | g->r[15].value;
  g->pipeline = read_opcode(g, g->r[15].value);
  g->r[15].written = 0;
  if (!execute(g, op)) reset_prefix(g);
  // Tested after execute so the fetch uses the final R14. Whichever way R14 was written, the
  // countdown starts again from the full slow cost.
  if (g->r[14].written) {
    g->r[14].written = 0;
    start_rom_countdown(g);
  }
  if (!g->r[15].written) g->r[15].value++;
  g->r[15].written = 0;
  if (!(g->sfr & kGO)) g->current_address = kStopped;
}

// ---- replay ----------------------------------------------------------------

constexpr int kMaxReplaySteps = 20000000;

// Makes `out` a detached copy of `g` working on `ram`: no hooks, no replay of its own.
void detach_copy(const SuperFx* g, SuperFx* out, u8* ram) {
  // The copy shares the ROM pointer but gives up every owned buffer, so it can be released with a
  // plain free. With enhancement_mode 0 and no presentation, its own stop cannot request another
  // replay.
  std::memcpy(out, g, sizeof(SuperFx));
  out->ram = ram;
  out->hooks = nullptr;
  out->hook_count = out->hook_capacity = 0;
  out->redirect = 0;
  out->enhancement_mode = 0;
  out->presentation = nullptr;
  out->back_pixels = out->back_coverage = out->front_pixels = out->front_coverage = nullptr;
  out->ws_snapshot = nullptr;
  out->ws_ram = nullptr;
  out->ws_snapshot_taken = out->ws_replay_requested = out->ws_enhanced = out->ws_latched = out->ws_ready = 0;
  out->ws_target_pixels = out->ws_target_coverage = nullptr;
}

// Returns false when the program is still running after kMaxReplaySteps, so a replay that does not
// end cannot hang the host.
bool run_to_stop(SuperFx* copy) {
  for (int i = 0; i < kMaxReplaySteps && (copy->sfr & kGO); i++) step(copy);
  return !(copy->sfr & kGO);
}

u16 ram_word(const SuperFx* g, const u8* ram, u32 offset) {
  if (!ram || offset + 1 >= g->ram_size) return 0;
  return (u16)(ram[offset] | ram[offset + 1] << 8);
}
void put_ram_word(const SuperFx* g, u8* ram, u32 offset, u16 v) {
  if (!ram || offset + 1 >= g->ram_size) return;
  ram[offset] = (u8)v;
  ram[offset + 1] = (u8)(v >> 8);
}

// The pixel at (x, y) of the bitmap in RAM, addressed like the plot path, without cost.
u8 bitmap_pixel(const SuperFx* g, u32 x, u32 y) {
  u32 base = pixel_address(g, x, y);
  u8 colour = 0;
  for (int n = 0; n < bits_per_pixel(g); n++)
    colour |= (u8)(((bus_read(g, base + (n & 1) + 16 * (n >> 1)) >> (7 - (x & 7))) & 1) << n);
  return colour;
}

void free_widescreen(SuperFx* g) {
  std::free(g->back_pixels);
  std::free(g->back_coverage);
  std::free(g->front_pixels);
  std::free(g->front_coverage);
  std::free(g->ws_snapshot);
  std::free(g->ws_ram);
  g->back_pixels = g->back_coverage = g->front_pixels = g->front_coverage = nullptr;
  g->ws_snapshot = nullptr;
  g->ws_ram = nullptr;
}

// Called after kGO is set and R15 is complete, so a snapshot taken here is ready to run. A
// presentation snapshot is made before on_start is asked whether to arm it, which lets the
// callback alter the RAM copy.
void job_started(SuperFx* g) {
  SuperFxPresentation* pr = g->presentation;
  if (pr && pr->on_start && g->pbr == pr->pbr && g->r[15].value == pr->r15) {
    if (g->ram_size) std::memcpy(pr->ram_copy, g->ram, g->ram_size);
    detach_copy(g, pr->copy, pr->ram_copy);
    pr->armed = pr->on_start(pr->user, g, pr->ram_copy);
    pr->run_requested = 0;
  }
  if (g->enhancement_mode == 1 && g->ws_extension && g->pbr == g->ws_pbr && g->r[15].value == g->ws_r15 &&
      g->back_pixels) {
    u16 a = ram_word(g, g->ram, g->ws_offset_a), b = ram_word(g, g->ram, g->ws_offset_b);
    // Keeps the wide row at 800 pixels or less. With b = 223 and an extension of 32, the sum 287
    // passes and the width becomes 288. An unsuitable pair of words takes no snapshot, so the stop
    // requests no replay.
    if (b + 2u * g->ws_extension < 800 && b >= a) {
      g->ws_a = a;
      g->ws_b = b;
      g->ws_width = (u16)(b + 2 * g->ws_extension + 1);
      if (g->ram_size) std::memcpy(g->ws_ram, g->ram, g->ram_size);
      detach_copy(g, g->ws_snapshot, g->ws_ram);
      g->ws_snapshot_taken = 1;
    }
  }
}

// The request is cleared before the run and the callback. on_finish gets null when the copy did
// not stop within its step limit.
void run_presentation(SuperFx* g) {
  SuperFxPresentation* pr = g->presentation;
  pr->run_requested = 0;
  bool stopped = run_to_stop(pr->copy);
  if (pr->on_finish) pr->on_finish(pr->user, stopped ? pr->copy : nullptr);
}

// Replays the snapshot on a second copy with its own RAM and draws into the back buffers. Failure
// leaves ws_ready at 0, so superfx_latch_widescreen_frame does not swap and the front pair stays
// in place.
void run_widescreen(SuperFx* g) {
  g->ws_replay_requested = 0;
  std::memset(g->back_pixels, 0, kSuperFxWideBufferBytes);
  std::memset(g->back_coverage, 0, kSuperFxWideBufferBytes);
  SuperFx* copy = (SuperFx*)std::malloc(sizeof(SuperFx));
  u8* ram = (u8*)std::malloc(g->ram_size ? g->ram_size : 1);
  if (!copy || !ram) {
    std::free(copy);
    std::free(ram);
    g->ws_ready = 0;
    return;
  }
  if (g->ram_size) std::memcpy(ram, g->ws_ram, g->ram_size);
  detach_copy(g->ws_snapshot, copy, ram);
  copy->ws_target_pixels = g->back_pixels;
  copy->ws_target_coverage = g->back_coverage;
  copy->ws_width = g->ws_width;
  copy->ws_extension = g->ws_extension;
  copy->ws_lines = g->ws_lines;
  for (int k = 0; k < g->ws_zero_count; k++) put_ram_word(copy, ram, g->ws_zero[k], 0);
  // Pixels still held in the snapshot's caches are written to the copied RAM first, or
  // bitmap_pixel would miss them when the existing picture is copied over.
  flush_pixels(copy, &copy->secondary);
  flush_pixels(copy, &copy->primary);
  const u32 e = g->ws_extension, w = g->ws_width;
  for (u32 y = 0; y < g->ws_lines; y++)
    for (u32 x = 0; x <= g->ws_b && x + e < w; x++) g->back_pixels[y * w + x + e] = bitmap_pixel(copy, x, y);
  // The first word moves by one extension and the second by two, so the span between them grows by
  // e: 0 and 223 become 32 and 287 for e = 32.
  put_ram_word(copy, ram, g->ws_offset_a, (u16)(g->ws_a + e));
  put_ram_word(copy, ram, g->ws_offset_b, (u16)(g->ws_b + 2 * e));
  copy->ws_enhanced = 1;
  if (run_to_stop(copy)) {
    g->ws_ready = 1;
  } else {
    std::fprintf(stderr, "[superfx] widescreen replay exceeded guard\n");
    g->ws_ready = 0;
  }
  std::free(copy);
  std::free(ram);
}

// Leaves ws_extension and the buffers alone, so after a reset the memory is reused and the other
// settings have to be supplied again.
void clear_widescreen_settings(SuperFx* g) {
  g->ws_lines = 0;
  g->ws_pbr = 0;
  g->ws_r15 = 0;
  g->ws_offset_a = g->ws_offset_b = 0;
  g->ws_a = g->ws_b = 0;
  g->ws_width = 0;
  g->ws_zero_count = 0;
  g->ws_snapshot_taken = g->ws_replay_requested = g->ws_enhanced = g->ws_latched = g->ws_ready = 0;
}

void init(SuperFx* g) {
  g->vcr = 4;
  g->pipeline = 0x01;
  g->primary.offset = g->secondary.offset = 0xFFFF;
  g->current_address = kStopped;
  // Not yet synchronised: the first sync adopts the console's master clock.
  g->clock = ~0ull;
}

}  // namespace

// rom and ram are borrowed: superfx_destroy does not free them, so they must outlive the chip. A
// null pointer or a size of zero or less leaves that side unbound, and reads from it give 0.
SuperFx* superfx_create(u8* rom, i32 romSize, u8* ram, i32 ramSize) {
  SuperFx* g = (SuperFx*)std::calloc(1, sizeof(SuperFx));
  if (!g) return nullptr;
  g->rom = rom;
  g->rom_size = rom && romSize > 0 ? (u32)romSize : 0;
  g->rom_mask = mask_for(g->rom_size);
  g->ram = ram;
  g->ram_size = ram && ramSize > 0 ? (u32)ramSize : 0;
  g->ram_mask = mask_for(g->ram_size);
  init(g);
  return g;
}

void superfx_destroy(SuperFx* g) {
  if (!g) return;
  // Drops the log's reference so that a later chip allocated at the same address is not mistaken
  // for the owner. The records themselves stay readable.
  if (s_job_owner == g) s_job_owner = nullptr;
  free_widescreen(g);
  if (g->presentation) {
    std::free(g->presentation->copy);
    std::free(g->presentation->ram_copy);
    std::free(g->presentation);
  }
  std::free(g->hooks);
  std::free(g);
}

void superfx_reset(SuperFx* g) {
  if (!g) return;
  std::memset(static_cast<SuperFxState*>(g), 0, sizeof(SuperFxState));
  g->trace_steps = 0;
  g->redirect = 0;
  if (g->presentation) g->presentation->armed = g->presentation->run_requested = 0;
  clear_widescreen_settings(g);
  init(g);
}

// Brings the chip up to the given master time. A target earlier than the clock resets the base and
// drops what was owed. Execution needs at least 6 owed cycles, and a step may overspend, which the
// next call settles.
void superfx_sync(SuperFx* g, u64 target) {
  if (!g) return;
  if (target < g->clock) {
    g->clock = target;
    g->owed = 0;
    return;
  }
  g->owed += (i64)(target - g->clock);
  g->clock = target;
  for (int i = 0; i < kMaxStepsPerSync && g->owed >= 6; i++) {
    if (!(g->sfr & kGO) && !g->rom_countdown && !g->ram_countdown) {
      // Idle steps of 6 cycles with nothing to settle: skip them in one go.
      i64 steps = std::min<i64>((g->owed - 6) / 6 + 1, kMaxStepsPerSync - i);
      g->owed -= steps * 6;
      break;
    }
    step(g);
    if (g->presentation && g->presentation->run_requested) run_presentation(g);
    if (g->ws_replay_requested) run_widescreen(g);
  }
}

int superfx_is_running(SuperFx* g) { return g && (g->sfr & kGO) ? 1 : 0; }

// Whether a loaded block holds only values the GSU itself can reach: register
// selectors index the 16 registers, flags are 0 or 1, the masked registers keep
// their masks, and the countdowns and the owed cycles stay within what a step
// or a sync leaves behind.
static bool superfx_state_valid(const SuperFxState& t) {
  constexpr i64 kOwedBound = 21477272;  // one second of master clock either way
  for (const GsuReg& r : t.r)
    if (r.written > 1) return false;
  if (t.sreg > 15 || t.dreg > 15) return false;
  if (t.pbr > 0x7F || t.rombr > 0x7F || t.rambr > 1 || (t.cbr & 0x000F) != 0) return false;
  if (t.scmr > 0x3F || t.por > 0x1F || t.bramr > 1 || (t.cfgr & ~0xA0) != 0 || t.clsr > 1 || t.vcr != 4) return false;
  // 6 is the largest cost slow_access returns, so a longer countdown cannot come from this code.
  if (t.rom_countdown > 6 || t.ram_countdown > 6 || t.irq > 1) return false;
  for (u8 v : t.cache_valid)
    if (v > 1) return false;
  for (const GsuPixelCache* c : {&t.primary, &t.secondary})
    if (c->offset > 0x1FFF && c->offset != 0xFFFF) return false;
  return t.owed >= -kOwedBound && t.owed <= kOwedBound;
}

void superfx_saveload(SuperFx* g, StateStream* s) {
  if (!g || !s) return;
  // The block goes through a copy so a refused one leaves the chip as it was.
  SuperFxState t;
  std::memcpy(&t, static_cast<SuperFxState*>(g), sizeof t);
  state_bytes(s, &t, sizeof t);
  if (state_saving(s) || s->failed) return;
  if (!superfx_state_valid(t)) {
    RtlStateStreamFail(s);
    return;
  }
  // An identical block is not copied back, so current_address and a waiting redirect, which are
  // not part of the block, keep their values.
  if (std::memcmp(&t, static_cast<SuperFxState*>(g), sizeof t) != 0) {
    std::memcpy(static_cast<SuperFxState*>(g), &t, sizeof t);
    g->current_address = (g->sfr & kGO) ? ((u32)g->pbr << 16 | (u16)(g->r[15].value - 1)) : kStopped;
    g->redirect = 0;
  }
}

u8 superfx_cpu_read_io(SuperFx* g, u16 address) {
  if (!g) return 0;
  u16 a = address & 0x3FF;
  if (a < 0x20) {
    u16 v = g->r[a >> 1 & 15].value;
    return (a & 1) ? (u8)(v >> 8) : (u8)v;
  }
  if (a >= 0x100 && a < 0x300) return g->cache[((a - 0x100) + g->cbr) & 0x1FF];
  switch (a) {
    case 0x30: return (u8)g->sfr;
    case 0x31: {
      u8 v = (u8)(g->sfr >> 8);
      // Reading the high status byte acknowledges the interrupt, so the value is taken before kIRQ
      // is cleared.
      g->sfr &= ~kIRQ;
      g->irq = 0;
      return v;
    }
    case 0x34: return g->pbr;
    case 0x36: return g->rombr;
    case 0x3B: return g->vcr;
    case 0x3C: return g->rambr;
    case 0x3E: return (u8)g->cbr;
    case 0x3F: return (u8)(g->cbr >> 8);
    default: return 0;
  }
}

void superfx_cpu_write_io(SuperFx* g, u16 address, u8 value) {
  if (!g) return;
  u16 a = address & 0x3FF;
  if (a < 0x20) {
    GsuReg& r = g->r[a >> 1 & 15];
    r.value = (a & 1) ? (u16)((r.value & 0x00FF) | value << 8) : (u16)((r.value & 0xFF00) | value);
    r.written = 1;
    if ((a >> 1) == 14) start_rom_countdown(g);
    // The high byte of R15 starts the program, so the low byte, the bank and any other registers
    // must be written before it. The job record is opened first, then job_started takes its
    // snapshots from the complete start state.
    if (a == 0x1F) {
      g->sfr |= kGO;
      s_job_owner = g;
      SuperFxJob& j = s_jobs[s_job_head & (kJobs - 1)];
      j.start_master = g->clock;
      j.stop_master = 0;
      j.pc24 = (u32)g->pbr << 16 | g->r[15].value;
      s_job_head++;
      job_started(g);
    }
    return;
  }
  if (a >= 0x100 && a < 0x300) {
    u32 i = ((a - 0x100) + g->cbr) & 0x1FF;
    g->cache[i] = value;
    // A line becomes valid when its last byte is written, so an upload should fill the other 15
    // bytes first.
    if ((i & 15) == 15) g->cache_valid[i >> 4] = 1;
    return;
  }
  switch (a) {
    case 0x30: {
      bool was = g->sfr & kGO;
      g->sfr = (u16)((g->sfr & 0xFF00) | value);
      // Only a change from running to stopped clears the cache base and lines; writing a zero go
      // bit to a chip that is already stopped leaves them.
      if (was && !(g->sfr & kGO)) {
        g->cbr = 0;
        flush_cache(g);
      }
      break;
    }
    case 0x31: g->sfr = (u16)((g->sfr & 0x00FF) | value << 8); break;
    case 0x33: g->bramr = value & 1; break;
    case 0x34:
      g->pbr = value & 0x7F;
      // The cached bytes came from the old bank and the lines carry no bank of their own, so they
      // must be dropped.
      flush_cache(g);
      break;
    case 0x37: g->cfgr = value & 0xA0; break;
    case 0x38: g->scbr = value; break;
    case 0x39: g->clsr = value & 1; break;
    case 0x3A: g->scmr = value & 0x3F; break;
    default: break;
  }
}

u8 superfx_cpu_read_ram(SuperFx* g, u32 offset, u8 openBus) {
  if (!g) return openBus;
  if ((g->sfr & kGO) && (g->scmr & 0x08)) return openBus;
  return ram_at(g, offset);
}

void superfx_cpu_write_ram(SuperFx* g, u32 offset, u8 value) {
  if (g) ram_put(g, offset, value);
}

u8 superfx_cpu_read_rom(SuperFx* g, u32 offset, u8 openBus) {
  if (!g) return openBus;
  // While the chip runs and owns the ROM, the console gets a fixed 16-byte pattern chosen by the
  // low four address bits.
  if ((g->sfr & kGO) && (g->scmr & 0x10)) {
    static const u8 kVectors[16] = {0x00, 0x01, 0x00, 0x01, 0x04, 0x01, 0x00, 0x01,
                                    0x00, 0x01, 0x08, 0x01, 0x00, 0x01, 0x0C, 0x01};
    return kVectors[offset & 15];
  }
  return rom_at(g, offset);
}

// Copies the latest jobs, oldest first. With 5000 starts and max 100, jobs 4900 to 4999 come from
// slots 804 to 903. The log covers all chips, and an unfinished job has stop_master 0.
int superfx_job_log(SuperFxJob* out, int max) {
  if (!out || max <= 0) return 0;
  u32 n = std::min<u32>({(u32)max, s_job_head, kJobs});
  u32 first = s_job_head - n;
  for (u32 i = 0; i < n; i++) out[i] = s_jobs[(first + i) & (kJobs - 1)];
  return (int)n;
}

// ---- host extension --------------------------------------------------------

bool superfx_set_pc_hook(SuperFx* g, u32 address, SuperFxPcHook callback, void* user) {
  if (!g) return false;
  address &= 0xFFFFFF;
  for (u16 i = 0; i < g->hook_count; i++) {
    if (g->hooks[i].address != address) continue;
    if (callback) {
      g->hooks[i].callback = callback;
      g->hooks[i].user = user;
    } else {
      // The last entry fills the gap. The order of the table changes, which does not matter
      // because addresses are unique.
      g->hooks[i] = g->hooks[--g->hook_count];
    }
    return true;
  }
  if (!callback) return true;
  if (g->hook_count == g->hook_capacity) {
    // The capacity is a u16, and doubling 0x8000 would wrap it to 0.
    if (g->hook_capacity >= 0x8000) return false;
    u16 cap = g->hook_capacity ? (u16)(g->hook_capacity * 2) : 8;
    SuperFxHook* grown = (SuperFxHook*)std::realloc(g->hooks, sizeof(SuperFxHook) * cap);
    if (!grown) return false;
    g->hooks = grown;
    g->hook_capacity = cap;
  }
  g->hooks[g->hook_count++] = SuperFxHook{address, callback, user};
  return true;
}

void superfx_clear_pc_hooks(SuperFx* g) {
  if (g) g->hook_count = 0;
}

// Meant to be called from inside a hook callback: step looks at the flag only after a callback
// returns.
void superfx_hook_redirect(SuperFx* g, u16 pc) {
  if (!g) return;
  g->redirect = 1;
  g->redirect_pc = pc;
}

u16 superfx_reg(SuperFx* g, int n) { return g ? g->r[n & 15].value : 0; }

// Does not set the written mark, so the ROM fetch for R14 is started by hand. Setting R15 changes
// the next fetch address but leaves the byte already in the pipeline.
void superfx_set_reg(SuperFx* g, int n, u16 value) {
  if (!g) return;
  g->r[n & 15].value = value;
  if ((n & 15) == 14) start_rom_countdown(g);
}

u8 superfx_ram_peek(SuperFx* g, u16 address) {
  if (!g) return 0;
  // A store still in the buffer is not in RAM yet, so its byte is returned directly, without
  // charging cycles.
  if (g->ram_countdown && g->ram_write_address == address) return g->ram_write_data;
  return ram_at(g, ((u32)(g->rambr & 1) << 16) | address);
}

// ---- replay and widescreen ---------------------------------------------------

bool superfx_replay_snapshot_with_hooks(SuperFx* g, u8* ramCopy, SuperFx* out, const SuperFxHook* hooks, int count) {
  if (!g || !out || g == out || !ramCopy || ramCopy == g->ram || g->enhancement_mode != 2) return false;
  if (count < 0 || count > 65535 || (count > 0 && !hooks)) return false;
  for (int k = 0; k < count; k++)
    if (!hooks[k].callback) return false;
  detach_copy(g, out, ramCopy);
  SuperFxHook* list = nullptr;
  if (count > 0) {
    list = (SuperFxHook*)std::malloc(sizeof(SuperFxHook) * (size_t)count);
    if (!list) return false;
    std::memcpy(list, hooks, sizeof(SuperFxHook) * (size_t)count);
    out->hooks = list;
    out->hook_count = out->hook_capacity = (u16)count;
  }
  bool stopped = run_to_stop(out);
  out->hooks = nullptr;
  out->hook_count = out->hook_capacity = 0;
  std::free(list);
  return stopped;
}

bool superfx_replay_snapshot(SuperFx* g, u8* ramCopy, SuperFx* out) {
  return superfx_replay_snapshot_with_hooks(g, ramCopy, out, nullptr, 0);
}

bool superfx_set_presentation_replay(SuperFx* g, u8 pbr, u16 r15, SuperFxReplayStart onStart,
                                     SuperFxReplayFinish onFinish, void* user) {
  if (!g || g->enhancement_mode != 2) return false;
  if (!g->presentation) {
    SuperFxPresentation* pr = (SuperFxPresentation*)std::calloc(1, sizeof(SuperFxPresentation));
    if (pr) {
      pr->copy = (SuperFx*)std::calloc(1, sizeof(SuperFx));
      pr->ram_copy = (u8*)std::calloc(1, g->ram_size ? g->ram_size : 1);
    }
    if (!pr || !pr->copy || !pr->ram_copy) {
      if (pr) {
        std::free(pr->copy);
        std::free(pr->ram_copy);
      }
      std::free(pr);
      return false;
    }
    g->presentation = pr;
  }
  SuperFxPresentation* pr = g->presentation;
  // Repeating the same settings must not disarm a replay that is waiting for its job to stop, so
  // this returns before the flags are cleared.
  if (pr->pbr == pbr && pr->r15 == r15 && pr->on_start == onStart && pr->on_finish == onFinish && pr->user == user)
    return true;
  pr->armed = pr->run_requested = 0;
  pr->pbr = pbr;
  pr->r15 = r15;
  pr->on_start = onStart;
  pr->on_finish = onFinish;
  pr->user = user;
  return true;
}

void superfx_set_enhancement_mode(SuperFx* g, int mode) {
  if (!g) return;
  if (mode < 0 || mode >= 3) mode = 0;
  if (mode == g->enhancement_mode) return;
  g->enhancement_mode = (u8)mode;
  if (g->presentation) g->presentation->armed = g->presentation->run_requested = 0;
  // Changing mode withdraws pending snapshots, requests and finished frames, so nothing prepared
  // under the old mode is run or shown. The buffers are kept until superfx_destroy.
  g->ws_snapshot_taken = g->ws_replay_requested = g->ws_enhanced = g->ws_latched = g->ws_ready = 0;
  g->ws_zero_count = 0;
  g->ws_width = 0;
}

int superfx_get_enhancement_mode(SuperFx* g) { return g ? g->enhancement_mode : 0; }

void superfx_set_widescreen(SuperFx* g, int extension, u8 pbr, u16 r15, u32 offsetA, u32 offsetB, int lines) {
  if (!g) return;
  if (g->enhancement_mode != 1) {
    g->ws_extension = 0;
    return;
  }
  u16 e = (u16)std::clamp(extension, 0, 288);
  if (e == 0) g->ws_latched = g->ws_ready = g->ws_snapshot_taken = g->ws_replay_requested = 0;
  // A latched frame was drawn for the old extension, so a change hides it until a new replay has
  // been latched.
  if (e != g->ws_extension) g->ws_latched = g->ws_ready = 0;
  g->ws_extension = e;
  g->ws_pbr = pbr;
  g->ws_r15 = r15;
  g->ws_offset_a = offsetA;
  g->ws_offset_b = offsetB;
  g->ws_lines = (u8)std::clamp(lines, 0, 192);
  if (e && !g->back_pixels) {
    g->back_pixels = (u8*)std::calloc(1, kSuperFxWideBufferBytes);
    g->back_coverage = (u8*)std::calloc(1, kSuperFxWideBufferBytes);
    g->front_pixels = (u8*)std::calloc(1, kSuperFxWideBufferBytes);
    g->front_coverage = (u8*)std::calloc(1, kSuperFxWideBufferBytes);
    g->ws_snapshot = (SuperFx*)std::calloc(1, sizeof(SuperFx));
    g->ws_ram = (u8*)std::calloc(1, g->ram_size ? g->ram_size : 1);
    if (!g->back_pixels || !g->back_coverage || !g->front_pixels || !g->front_coverage || !g->ws_snapshot ||
        !g->ws_ram) {
      // The six buffers exist together or not at all, which is why testing back_pixels alone is
      // enough above and in job_started.
      free_widescreen(g);
      g->ws_extension = 0;
    }
  }
}

void superfx_set_widescreen_replay_zero_words(SuperFx* g, const u32* offsets, int count) {
  if (!g) return;
  g->ws_zero_count = 0;
  if (g->enhancement_mode != 1 || !offsets || count <= 0) return;
  g->ws_zero_count = (u8)std::min(count, 8);
  for (int k = 0; k < g->ws_zero_count; k++) g->ws_zero[k] = offsets[k];
}

// Call this when the host wants the newest finished replay. Without one it does nothing, and the
// frame already on show remains.
void superfx_latch_widescreen_frame(SuperFx* g) {
  if (!g || g->enhancement_mode != 1 || !g->ws_ready) return;
  std::swap(g->back_pixels, g->front_pixels);
  std::swap(g->back_coverage, g->front_coverage);
  g->ws_latched = 1;
  g->ws_ready = 0;  // the back pair now holds the previous frame
}

// The returned pointers still belong to the chip. The next successful latch turns this pair into
// the back pair, which the following replay clears, so the caller must be done with them by then.
bool superfx_get_widescreen_frame(SuperFx* g, const u8** pixels, const u8** coverage, int* width, int* lines) {
  if (!g || g->enhancement_mode != 1 || !g->ws_latched || !g->front_pixels || !g->front_coverage) return false;
  if (pixels) *pixels = g->front_pixels;
  if (coverage) *coverage = g->front_coverage;
  if (width) *width = g->ws_width;
  if (lines) *lines = g->ws_lines;
  return true;
}
