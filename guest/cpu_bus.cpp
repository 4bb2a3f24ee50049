// The guest memory bus: address decoding of byte and word accesses, the open-bus
// byte, the WRAM filter hooks, access timing and the per-instruction time commit.
// Owns g_ram and the hook slots. Reaches the chips only downward (io_regs.cpp,
// the cartridge, the console); the layers above are reached through the hooks
// they install, never by name.
#include "guest/cpu_bus.h"
#include "guest/cpu_stack.h"

#include <cstdio>
#include <cstdlib>

#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/snes.h"

u8 g_ram[kWramSize];
u8* g_rom = nullptr;
u8* g_sram = nullptr;
u32 g_sram_size = 0;

u64 g_main_cpu_cycles_estimate = 0;
u64 g_apu_pace_cycles_estimate = 0;

CpuWramReadFilter g_cpu_wram_read_filter = nullptr;
static CpuTimingHook s_read_filter_catch_up = nullptr;
static CpuWramWriteFilter s_write_filter = nullptr;
static CpuStageWindowStoreHook s_stage_hook = nullptr;
static CpuWramByteObserver s_byte_observer = nullptr;
static CpuWramWordObserver s_word_observer = nullptr;
static CpuWriteLogger s_write_logger = nullptr;
static CpuTimingHook s_refresh_charge = nullptr;
static CpuTimingHook s_apu_pace_check = nullptr;
static const u32* s_interp_pc = nullptr;

// ---------------------------------------------------------------------------
// Hooks

void cpu_set_wram_read_filter_hook(CpuWramReadFilter fn) { g_cpu_wram_read_filter = fn; }
void cpu_set_wram_read_filter_catch_up(CpuTimingHook fn) { s_read_filter_catch_up = fn; }
void cpu_set_wram_write_filter_hook(CpuWramWriteFilter fn) { s_write_filter = fn; }
void cpu_set_stage_window_store_hook(CpuStageWindowStoreHook fn) { s_stage_hook = fn; }
void cpu_set_wram_write_observers(CpuWramByteObserver byteFn, CpuWramWordObserver wordFn) {
  s_byte_observer = byteFn;
  s_word_observer = wordFn;
}
void cpu_set_write_logger(CpuWriteLogger fn) { s_write_logger = fn; }
void cpu_set_timing_hooks(CpuTimingHook refreshCharge, CpuTimingHook apuPaceCheck) {
  s_refresh_charge = refreshCharge;
  s_apu_pace_check = apuPaceCheck;
}
void cpu_set_interp_pc_source(const u32* pc) { s_interp_pc = pc; }
u32 cpu_interp_pc() { return s_interp_pc ? *s_interp_pc : 0; }

// ---------------------------------------------------------------------------
// Decoding helpers

static inline Cart* bus_cart() { return g_snes ? g_snes->cart : nullptr; }

// cart_note_cpu_bus, inlined: every access notes it.
static inline void note_bus(Cart* cart, u8 bank, u16 addr) {
  if (cart) cart->cpuBusAddress = (u32)bank << 16 | addr;
}

static inline bool io_addr(u16 addr) { return addr >= 0x2000 && addr < 0x6000; }
static inline bool apu_port_addr(u16 addr) { return (addr & 0x7FC0) == 0x2140; }
static inline bool window_6000(u8 bank, u16 addr) { return (bank & 0x40) == 0 && addr >= 0x6000 && addr < 0x8000; }
static inline bool dsp_reg_window(u8 bank, u16 addr) { return (bank & 0x60) == 0 && addr >= 0x6000 && addr < 0x8000; }

static inline void count_io(u16 addr, u64 count = 1) {
  g_main_cpu_cycles_estimate += 256 * count;
  if (apu_port_addr(addr)) g_apu_pace_cycles_estimate += 256 * count;
}

i32 cpu_sram_offset(u8 bank, u16 addr) {
  if (g_sram == nullptr || g_sram_size == 0) return -1;
  Cart* cart = bus_cart();
  if (cart == nullptr) return -1;
  return cart_ram_offset(cart, bank, addr, g_sram_size);
}

// Types whose chip decides every cartridge-side access, or a window of it.
static inline bool cart_owns_access(const Cart* cart, u8 bank, u16 addr) {
  switch (cart->type) {
    case kCartSuperFx:
    case kCartSa1:
      return true;
    case kCartCx4:
      return window_6000(bank, addr);
    case kCartDsp1:
    case kCartDsp1HiRom:
      return dsp_reg_window(bank, addr);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// WRAM

static inline u8 wram_read(CpuState* cpu, u32 off) {
  u8 v = cpu->wram[off];
  if (g_cpu_wram_read_filter) {
    if (s_read_filter_catch_up) s_read_filter_catch_up();
    const WramReadContext* ctx = g_cpu_wram_read_context;
    WramReadContext local;
    if (ctx == nullptr) {
      local.pc = 0xFFFFFFFFu;
      local.S = cpu->S;
      local.Y = cpu->Y;
      local.PB = cpu->PB;
      local.m = cpu->m;
      local.x = cpu->x;
      local.e = cpu->e;
      local.engine = 0;
      ctx = &local;
    }
    v = g_cpu_wram_read_filter(off, v, ctx);
  }
  return v;
}

static inline void stage_window_note(u32 off) {
  if (s_stage_hook && off >= 0x1E72 && off <= 0x1E79) s_stage_hook(off, cpu_interp_pc());
}

static inline void wram_write_byte(CpuState* cpu, u32 off, u8 value) {
  u8 old = cpu->wram[off];
  u8 stored = s_write_filter ? s_write_filter(off, value) : value;
  cpu->wram[off] = stored;
  stage_window_note(off);
  if (s_byte_observer) s_byte_observer(off, old, stored);
}

// A word at two adjacent WRAM offsets.
static void wram_write_word(CpuState* cpu, u32 off, u16 value) {
  u8* w = cpu->wram;
  u16 old = (u16)(w[off] | w[off + 1] << 8);
  u8 lo = (u8)value, hi = (u8)(value >> 8);
  if (s_write_filter) {
    lo = s_write_filter(off, lo);
    hi = s_write_filter(off + 1, hi);
  }
  w[off] = lo;
  w[off + 1] = hi;
  if (s_stage_hook && off >= 0x1E71 && off <= 0x1E79) {
    u32 reported = (off == 0x1E74 || off == 0x1E78) ? off + 1 : off;
    s_stage_hook(reported, cpu_interp_pc());
  }
  if (s_word_observer) s_word_observer(off, old, (u16)(lo | hi << 8));
}

// WRAM offset of an address, or -1 when it is not WRAM.
static inline i32 wram_offset(u8 bank, u16 addr) { return cpu_wram_offset(bank, addr); }

// ---------------------------------------------------------------------------
// Byte accesses

// Cartridge side of a read; every result except the unmapped LoROM window
// becomes the open-bus byte. *rom gets the ROM pointer when the byte came from
// the ROM image (for the word path).
static u8 cart_side_read(CpuState* cpu, Cart* cart, u8 bank, u16 addr, const u8** rom) {
  u8 v;
  // Plain boards: a ROM pointer already excludes the battery RAM windows, so it
  // answers first (the common case of every instruction fetch and table read).
  if (cart != nullptr && (cart->type == kCartLoRom || cart->type == kCartHiRom) && g_sram == cart->ram) {
    const u8* p = cart_plain_rom_ptr(cart, bank, addr);
    if (p == nullptr) p = cart_getRomPtr(cart, bank, addr);
    if (p != nullptr) {
      if (rom) *rom = p;
      cpu->open_bus = *p;
      return *p;
    }
  }
  if (cart != nullptr && cart_owns_access(cart, bank, addr)) {
    v = cart_read(cart, bank, addr);
  } else {
    i32 off = cpu_sram_offset(bank, addr);
    if (off >= 0) {
      v = g_sram[off];
    } else if (cart != nullptr && cart->type == kCartLoRom && window_6000(bank, addr)) {
      return cpu->open_bus;  // nothing answers there
    } else {
      const u8* p = RomPtr((u32)bank << 16 | addr);
      if (rom) *rom = p;
      v = *p;
    }
  }
  cpu->open_bus = v;
  return v;
}

void cpu_note_port_read(CpuState* cpu, u32 address24, u8 value, u64 count) {
  note_bus(bus_cart(), (u8)(address24 >> 16), (u16)address24);
  count_io((u16)address24, count);
  cpu->open_bus = value;
}

// An I/O register read after the bus is noted.
[[gnu::always_inline]] static inline u8 io_read_core(CpuState* cpu, u16 addr) {
  count_io(addr);
  u8 v = ReadRegOpenBus(addr, cpu->open_bus);
  cpu->open_bus = v;
  return v;
}

u8 cpu_read8(CpuState* cpu, u8 bank, u16 addr) {
  Cart* cart = bus_cart();
  note_bus(cart, bank, addr);
  i32 woff = wram_offset(bank, addr);
  if (woff >= 0) {
    u8 v = wram_read(cpu, (u32)woff);
    cpu->open_bus = v;
    return v;
  }
  if ((bank & 0x40) == 0 && io_addr(addr)) return io_read_core(cpu, addr);
  return cart_side_read(cpu, cart, bank, addr, nullptr);
}

u8 cpu_read8_unfiltered(CpuState* cpu, u8 bank, u16 addr) {
  const i32 woff = wram_offset(bank, addr);
  if (woff < 0) return cpu_read8(cpu, bank, addr);
  note_bus(bus_cart(), bank, addr);
  cpu->open_bus = cpu->wram[woff];
  return cpu->open_bus;
}

u8 cpu_read_io(CpuState* cpu, u8 bank, u16 addr) {
  note_bus(bus_cart(), bank, addr);
  return io_read_core(cpu, addr);
}

// Everything of a byte write after the open-bus update and the loggers.
[[gnu::always_inline]] static inline void write8_core(CpuState* cpu, u8 bank, u16 addr, u8 value) {
  Cart* cart = bus_cart();
  note_bus(cart, bank, addr);
  i32 woff = wram_offset(bank, addr);
  if (woff >= 0) {
    wram_write_byte(cpu, (u32)woff, value);
    return;
  }
  if ((bank & 0x40) == 0 && io_addr(addr)) {
    count_io(addr);
    WriteReg(addr, value);
    return;
  }
  if (cart != nullptr && cart_owns_access(cart, bank, addr)) {
    cart_write(cart, bank, addr, value);
    return;
  }
  i32 off = cpu_sram_offset(bank, addr);
  if (off >= 0) g_sram[off] = value;
  // ROM and unmapped writes are dropped.
}

[[gnu::noinline]] static void write8_general(CpuState* cpu, u8 bank, u16 addr, u8 value) {
  cpu->open_bus = value;
  if (s_write_logger) s_write_logger(bank, addr, value, 1);
  write8_core(cpu, bank, addr, value);
}

// No logger, filter or observer is in place: a WRAM byte written is only stored.
static inline bool wram_writes_plain() { return !s_write_logger && !s_write_filter && !s_stage_hook && !s_byte_observer; }

// A WRAM byte with no logger, filter or observer in place is only stored (the bus
// noted and the open-bus byte set as on the general path); the rest goes there.
void cpu_write8(CpuState* cpu, u8 bank, u16 addr, u8 value) {
  const i32 woff = wram_offset(bank, addr);
  if (woff >= 0 && wram_writes_plain()) [[likely]] {
    cpu->open_bus = value;
    note_bus(bus_cart(), bank, addr);
    cpu->wram[woff] = value;
    return;
  }
  write8_general(cpu, bank, addr, value);
}

// (An emulation-mode stack pointer outside page 1 is left to the byte calls: the
// processor keeps it there, and the first byte would go where the pointer stands.)
bool cpu_stack_write_plain(CpuState* cpu, u16 s, bool emulation, const u8* bytes, u32 n) {
  if (n == 0 || n > 4 || !wram_writes_plain()) return false;
  if (emulation ? (s >> 8) != 1 : s >= 0x2000 || (u32)s + 1 < n) return false;
  u16 at;
  if (emulation) {
    for (u32 k = 0; k < n; k++) cpu->wram[0x0100 | ((s - k) & 0xFF)] = bytes[k];
    at = (u16)(0x0100 | ((s - (n - 1)) & 0xFF));
  } else {
    for (u32 k = 0; k < n; k++) cpu->wram[s - k] = bytes[k];
    at = (u16)(s - (n - 1));
  }
  cpu->open_bus = bytes[n - 1];
  note_bus(bus_cart(), 0, at);
  return true;
}

// (A look reads work RAM as it stands: no filter or logger sees it, only the open bus
// and the bus address move, to the last byte's.)
bool cpu_stack_read_plain(CpuState* cpu, u16 s, bool emulation, u8* bytes, u32 n) {
  if (n == 0 || n > 4) return false;
  u16 last;
  if (emulation) {
    for (u32 k = 0; k < n; k++) bytes[k] = cpu->wram[0x0100 | ((s - k) & 0xFF)];
    last = (u16)(0x0100 | ((s - (n - 1)) & 0xFF));
  } else {
    if (s >= 0x2000 || (u32)s + 1 < n) return false;
    for (u32 k = 0; k < n; k++) bytes[k] = cpu->wram[s - k];
    last = (u16)(s - (n - 1));
  }
  cpu->open_bus = bytes[n - 1];
  note_bus(bus_cart(), 0, last);
  return true;
}

// ---------------------------------------------------------------------------
// Word accesses: two byte accesses at addr and addr + 1 (wrapping in the bank),
// with the shortcuts for adjacent WRAM bytes and contiguous ROM.

static inline bool in_rom_image(const u8* p) {
  Cart* cart = bus_cart();
  if (cart == nullptr || cart->rom == nullptr) return false;
  return p >= cart->rom && p < cart->rom + cart->romSize;
}

u16 cpu_read16(CpuState* cpu, u8 bank, u16 addr) {
  u16 next = (u16)(addr + 1);
  u8 lo, hi;
  if ((bank & 0xFE) == 0x7E) {
    Cart* cart = bus_cart();
    note_bus(cart, bank, addr);
    u32 base = (u32)(bank & 1) << 16;
    lo = wram_read(cpu, base | addr);
    hi = wram_read(cpu, base | next);
    cpu->open_bus = hi;
    return (u16)(lo | hi << 8);
  }
  if ((bank & 0x40) == 0 && addr < 0x2000) {
    Cart* cart = bus_cart();
    note_bus(cart, bank, addr);
    lo = wram_read(cpu, addr);
    if (addr == 0x1FFF) {
      cpu->open_bus = lo;
      hi = cpu_read8(cpu, bank, 0x2000);
    } else {
      hi = wram_read(cpu, next);
    }
    cpu->open_bus = hi;
    return (u16)(lo | hi << 8);
  }
  if ((bank & 0x40) == 0 && io_addr(addr)) {
    Cart* cart = bus_cart();
    note_bus(cart, bank, addr);
    count_io(addr);
    if (addr == 0x5FFF) {  // the high byte is already cartridge space
      lo = ReadRegOpenBus(addr, cpu->open_bus);
      cpu->open_bus = lo;
      hi = cpu_read8(cpu, bank, next);
    } else if (apu_port_addr(addr) && apu_port_addr(next)) {
      u16 w = ReadRegWord(addr);
      lo = (u8)w;
      hi = (u8)(w >> 8);
    } else {
      lo = ReadRegOpenBus(addr, cpu->open_bus);
      hi = ReadRegOpenBus(next, lo);
    }
    cpu->open_bus = hi;
    return (u16)(lo | hi << 8);
  }
  // Cartridge side: the low byte as a byte read; the high byte is the next byte
  // of the ROM image when the low byte came from ROM and that byte exists, else a
  // full byte access at the next address.
  Cart* cart = bus_cart();
  note_bus(cart, bank, addr);
  const u8* p = nullptr;
  lo = cart_side_read(cpu, cart, bank, addr, &p);
  if (p != nullptr && in_rom_image(p + 1)) {
    hi = p[1];
    cpu->open_bus = hi;
  } else {
    hi = cpu_read8(cpu, bank, next);
  }
  return (u16)(lo | hi << 8);
}

void cpu_write16(CpuState* cpu, u8 bank, u16 addr, u16 value) {
  u8 lo = (u8)value, hi = (u8)(value >> 8);
  u16 next = (u16)(addr + 1);
  if (s_write_logger) s_write_logger(bank, addr, value, 2);
  i32 woff = wram_offset(bank, addr);
  i32 woff2 = wram_offset(bank, next);
  if (woff >= 0 && woff2 == woff + 1) {
    Cart* cart = bus_cart();
    note_bus(cart, bank, addr);
    cpu->open_bus = hi;
    wram_write_word(cpu, (u32)woff, value);
    return;
  }
  if ((bank & 0x40) == 0 && io_addr(addr) && io_addr(next)) {
    Cart* cart = bus_cart();
    note_bus(cart, bank, addr);
    count_io(addr);
    cpu->open_bus = hi;
    WriteRegWord(addr, value);
    return;
  }
  // Everything else, including the WRAM wrap at $FFFF and the mirror's $1FFF,
  // is two byte writes.
  cpu->open_bus = lo;
  write8_core(cpu, bank, addr, lo);
  cpu->open_bus = hi;
  write8_core(cpu, bank, next, hi);
}

// ---------------------------------------------------------------------------
// ROM fast path

bool cpu_read8_plain_rom(CpuState* cpu, u8 bank, u16 addr, u8* out) {
  Cart* cart = bus_cart();
  if (cart == nullptr || (cart->type != kCartLoRom && cart->type != kCartHiRom) || addr < 0x8000) return false;
  const u8* p = cart_plain_rom_ptr(cart, bank, addr);
  if (p == nullptr) p = cart_getRomPtr(cart, bank, addr);
  if (p == nullptr) return false;
  note_bus(cart, bank, addr);
  cpu->open_bus = *p;
  *out = *p;
  return true;
}

// ---------------------------------------------------------------------------
// Timing

void cpu_instruction_timing_commit(CpuState* cpu) {
  if (s_refresh_charge) s_refresh_charge();
  cpu->instruction_start = cpu->master_clock;
  if (g_snes != nullptr) {
    snes_sync_master_clock(g_snes, cpu->master_clock);
    cart_sync_coprocessors(g_snes->cart, cpu->master_clock);
  }
  if (cpu == &g_cpu && s_apu_pace_check) s_apu_pace_check();
}

// ---------------------------------------------------------------------------
// Paced accesses (nothing in the program calls them; kept for experiments)

static bool pacelog_on(int* cache) {
  if (*cache < 0) *cache = std::getenv("OSTRELVANE_PACELOG") != nullptr ? 1 : 0;
  return *cache == 1;
}

static u32 pace_word(CpuState* cpu, u8 bank, u16 addr) {
  u32 sp = cpu_region_speed((u32)bank << 16 | addr) + cpu_region_speed((u32)bank << 16 | (u16)(addr + 1));
  cpu->master_clock += sp;
  return sp;
}

u8 cpu_read8_paced(CpuState* cpu, u8 bank, u16 addr) {
  static int s_log = -1;
  u32 sp = cpu_region_speed((u32)bank << 16 | addr);
  cpu->master_clock += sp;
  if (pacelog_on(&s_log))
    std::fprintf(stderr, "[pace] f=%d r8 b=$%02X a=$%04X sp=%u\n", (int)snes_frame_counter, bank, addr, sp);
  return cpu_read8(cpu, bank, addr);
}

u16 cpu_read16_paced(CpuState* cpu, u8 bank, u16 addr) {
  static int s_log = -1;
  u32 sp = pace_word(cpu, bank, addr);
  if (pacelog_on(&s_log))
    std::fprintf(stderr, "[pace] f=%d r16 b=$%02X a=$%04X sp=%u\n", (int)snes_frame_counter, bank, addr, sp);
  return cpu_read16(cpu, bank, addr);
}

void cpu_write8_paced(CpuState* cpu, u8 bank, u16 addr, u8 value) {
  static int s_log = -1;
  u32 sp = cpu_region_speed((u32)bank << 16 | addr);
  cpu->master_clock += sp;
  if (pacelog_on(&s_log))
    std::fprintf(stderr, "[pace] f=%d w8 b=$%02X a=$%04X sp=%u\n", (int)snes_frame_counter, bank, addr, sp);
  cpu_write8(cpu, bank, addr, value);
}

void cpu_write16_paced(CpuState* cpu, u8 bank, u16 addr, u16 value) {
  static int s_log = -1;
  u32 sp = pace_word(cpu, bank, addr);
  if (pacelog_on(&s_log))
    std::fprintf(stderr, "[pace] f=%d w16 b=$%02X a=$%04X sp=%u\n", (int)snes_frame_counter, bank, addr, sp);
  cpu_write16(cpu, bank, addr, value);
}
