// I/O register dispatch and ROM pointers. Owns g_memsel, the last HDMAEN value
// and the off-rails flag. Routes by address, first match wins, to the chips
// below (picture unit, console registers and B-bus, DMA, cartridge windows); the
// APU ports go through the console's B-bus, which holds the audio lock and the
// runtime's port write path.
#include "guest/io_regs.h"

#include <cstdio>
#include <cstdlib>

#include "snes/apu_lock.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/mod_hooks.h"
#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/dma.h"
#include "snes/msu1.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"

u8 g_memsel = 0;
u8 g_fail = 0;

static bool (*s_guest_scope_probe)() = nullptr;
static const char* (*s_compiled_name)() = nullptr;
static u8 s_no_rom[2] = {0, 0};

void io_set_guest_scope_probe(bool (*probe)()) { s_guest_scope_probe = probe; }
void io_set_compiled_name_source(const char* (*fn)()) { s_compiled_name = fn; }

static inline bool guest_scope_active() { return s_guest_scope_probe != nullptr && s_guest_scope_probe(); }
static inline Cart* io_cart() { return g_snes ? g_snes->cart : nullptr; }
static inline bool sa1_window(u16 addr) {
  return (addr >= 0x2200 && addr <= 0x23FF) || (addr >= 0x3000 && addr <= 0x37FF);
}
static inline bool apu_port(u16 addr) { return addr >= 0x2140 && addr <= 0x217F; }

// ---------------------------------------------------------------------------
// Console CPU registers

void recomp_write_internal_reg(u16 addr, u8 value) {
  if (g_snes) snes_writeReg(g_snes, addr, value);
}

u8 recomp_read_internal_reg(u16 addr) { return g_snes ? snes_readReg(g_snes, addr) : 0; }

// ---------------------------------------------------------------------------
// Byte accesses

// The pages most written, $21 (picture unit and WRAM port) and $42 (console
// registers), go by the address's high byte at once: no coprocessor window lies in
// them. The rest (the sound ports, with their filter, among them) take the whole row.
static void write_reg_other(Snes* snes, u16 addr, u8 value);

void WriteReg(u16 addr, u8 value) {
  Snes* snes = g_snes;
  if (snes) snes_sync_master_clock(snes, g_cpu.master_clock);
  switch (addr >> 8) {
    case 0x21:
      if (apu_port(addr)) break;  // the sound ports' filter is on the row below
      if (addr <= 0x213F) {
        if (g_ppu) ppu_write(g_ppu, (u8)addr, value);
      } else if (addr <= 0x2183) {
        if (snes) snes_writeBBus(snes, (u8)addr, value);
      }
      return;
    case 0x42:
      if (addr <= 0x421F) {
        if (addr == 0x420D) g_memsel = value & 1;
        if (addr == 0x420C) g_ostrelvane_last_hdmaen = value;
        recomp_write_internal_reg(addr, value);
      }
      return;
    default:
      break;
  }
  write_reg_other(snes, addr, value);
}

static void write_reg_other(Snes* snes, u16 addr, u8 value) {
  Cart* cart = io_cart();
  u8 type = cart ? cart->type : (u8)kCartUnknown;

  if (type == kCartSa1 && cart->sa1 != nullptr && sa1_window(addr)) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    cart_write(cart, 0, addr, value);
    return;
  }
  if (addr >= 0x2000 && addr <= 0x2007) {
    if (!guest_scope_active() && msu1_enabled()) msu1_write(addr, value);
    return;
  }
  if (type == kCartSuperFx && addr >= 0x3000 && addr <= 0x32FF) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    cart_write(cart, 0, addr, value);
    return;
  }
  if (apu_port(addr)) {
    if (!guest_scope_active() && g_rtl_mod_hooks.filter_apu_write &&
        g_rtl_mod_hooks.filter_apu_write(addr, value) != 0)
      return;
    if (snes) snes_writeBBus(snes, (u8)addr, value);
    return;
  }
  // The joypad strobe: without it serial pad reads never latch.
  if (addr == 0x4016) {
    recomp_write_internal_reg(addr, value);
    return;
  }
  if (addr >= 0x4300 && addr <= 0x437F) {
    if (g_dma) dma_write(g_dma, addr, value);
    // The S-DD1 keeps its own copy of the channel registers, as on the console's path.
    if (type == kCartSdd1 && cart->sdd1 != nullptr) sdd1_dma_channel_write(cart->sdd1, addr, value);
    return;
  }
  if (type == kCartSdd1 && addr >= 0x4800 && addr <= 0x4807) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    cart_write(cart, 0, addr, value);
    return;
  }
  // Anything else is dropped.
}

// Pages $21, $42 and $43 by the high byte as for the writes, the rest by the row.
static u8 read_reg_other(u16 addr, u8 open_bus);

u8 ReadRegOpenBus(u16 addr, u8 open_bus) {
  Snes* snes = g_snes;
  switch (addr >> 8) {
    case 0x21:
      if (addr == 0x2137) {
        // The software latch of the beam counters must see the current beam.
        if (snes) snes_sync_master_clock(snes, g_cpu.master_clock);
        return g_ppu ? ppu_read(g_ppu, 0x37) : open_bus;
      }
      if (addr <= 0x213F) return g_ppu ? ppu_read(g_ppu, (u8)addr) : open_bus;
      if (apu_port(addr)) return snes ? snes_read(snes, addr) : open_bus;
      if (addr == 0x2180) return snes ? snes_readBBus(snes, 0x80) : open_bus;
      return open_bus;
    case 0x42:
      // RDNMI drives only bits 7 and 0-3; bits 4-6 keep the open-bus value, which
      // programs see through BIT $4210 (V comes from bit 6).
      if (addr == 0x4210) return (u8)((recomp_read_internal_reg(addr) & 0x8F) | (open_bus & 0x70));
      if (addr <= 0x421F) return recomp_read_internal_reg(addr);
      return open_bus;
    case 0x43:
      if (addr <= 0x437F) return g_dma ? dma_read(g_dma, addr) : open_bus;
      return open_bus;
    default:
      return read_reg_other(addr, open_bus);
  }
}

static u8 read_reg_other(u16 addr, u8 open_bus) {
  Snes* snes = g_snes;
  Cart* cart = io_cart();
  u8 type = cart ? cart->type : (u8)kCartUnknown;

  if (type == kCartSa1 && cart->sa1 != nullptr && sa1_window(addr)) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    return sa1_cpu_read(cart->sa1, 0, addr, open_bus);
  }
  if (addr >= 0x2000 && addr <= 0x2007)
    return (!guest_scope_active() && msu1_enabled()) ? msu1_read(addr) : open_bus;
  if (type == kCartSuperFx && addr >= 0x3000 && addr <= 0x32FF) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    return cart_read(cart, 0, addr);
  }
  if (addr == 0x4016 || addr == 0x4017) return snes ? snes_readReg(snes, addr) : open_bus;
  if (type == kCartSdd1 && addr >= 0x4800 && addr <= 0x4807) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    return cart_read(cart, 0, addr);
  }
  return open_bus;
}

u8 ReadReg(u16 addr) { return ReadRegOpenBus(addr, g_cpu.open_bus); }

// ---------------------------------------------------------------------------
// Word accesses

u16 ReadRegWord(u16 addr) {
  u8 lo, hi;
  u16 next = (u16)(addr + 1);
  if (apu_port(addr) && apu_port(next)) {
    // Both port bytes at one master clock: the first read brings the APU up to
    // the CPU, the second finds nothing left to run.
    RtlApuLock();
    lo = g_snes ? snes_read(g_snes, addr) : g_cpu.open_bus;
    hi = g_snes ? snes_read(g_snes, next) : lo;
    RtlApuUnlock();
  } else {
    lo = ReadRegOpenBus(addr, g_cpu.open_bus);
    hi = ReadRegOpenBus(next, lo);
  }
  g_cpu.open_bus = hi;
  return (u16)(lo | hi << 8);
}

void WriteRegWord(u16 addr, u16 value) {
  u8 lo = (u8)value, hi = (u8)(value >> 8);
  Ppu* ppu = g_ppu;
  // VRAM data: one word store, but only when VMAIN increments after $2119 and
  // does not remap; any other mode needs the per-byte path with its hooks.
  if (addr == 0x2118 && ppu != nullptr && ppu->vram_inc_high && ppu->vram_remap == 0) {
    u16 wordAddr = ppu->vram_addr & 0x7FFF;
    ppu->vram[wordAddr] = value;
    ppu->vram_changes++;
    WsShadowOnVramWrite(wordAddr, value);
    ppu->vram_addr = (u16)(ppu->vram_addr + ppu->vram_step);
    return;
  }
  // APU ports: the upper port first, so a sound program polling the lower one
  // finds the upper already in place.
  if (apu_port(addr) && apu_port((u16)(addr + 1))) {
    WriteReg((u16)(addr + 1), hi);
    WriteReg(addr, lo);
    return;
  }
  WriteReg(addr, lo);
  WriteReg((u16)(addr + 1), hi);
}

// ---------------------------------------------------------------------------
// ROM pointers

static bool offrails_report_on() {
  static int s_on = -1;
  if (s_on < 0) {
    const char* v = std::getenv("OSTRELVANE_OFFRAILS_STDERR");
    s_on = (v != nullptr && v[0] != 0 && v[0] != '0') ? 1 : 0;
  }
  return s_on == 1;
}

u8* RomPtr(u32 address) {
  u8 bank = (u8)(address >> 16);
  u16 addr = (u16)address;
  Cart* cart = io_cart();
  if (cart != nullptr && cart->type == kCartCx4 && (bank & 0x40) == 0 && addr >= 0x6000 && addr < 0x8000) {
    u8* p = cx4_ram_ptr(cart->cx4, address & 0xFFFFFF);
    if (p != nullptr) return p;
  }
  const u8* p = cart ? cart_getRomPtr(cart, bank, addr) : nullptr;
  if (p != nullptr && bank != 0x7E && bank != 0x7F) return const_cast<u8*>(p);

  if (!g_fail) {
    g_fail = 1;
    if (offrails_report_on()) {
      const char* fn = s_compiled_name ? s_compiled_name() : nullptr;
      std::fprintf(stderr, "[off-rails-romptr] addr=$%06X PB=$%02X DB=$%02X S=$%04X func=%s interp=$%06X\n",
                   address & 0xFFFFFF, g_cpu.PB, g_cpu.DB, g_cpu.S, fn ? fn : "<none>", cpu_interp_pc() & 0xFFFFFF);
    }
  }
  if (p != nullptr) return const_cast<u8*>(p);
  // With no ROM at all the bus still reads something harmless.
  return g_rom != nullptr ? g_rom : s_no_rom;
}

u8* SnesRomPtr(u32 address) { return RomPtr(address); }
