// Guest memory bus at the edges of its windows: the last I/O byte before the
// cartridge's $6000 window, and the counters each access moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_stack.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/runtime/bus_console_fixture.h"
#include "tests/support/rom_builder.h"

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

namespace {

class BusEdges : public bus_test::BusConsole {
 public:
  void TearDown() override {
    g_sram = nullptr;
    g_sram_size = 0;
    BusConsole::TearDown();
  }
  // A 512 KiB board whose ROM bytes are all $C9, with 8 KiB of battery RAM (chipset
  // 2) or none (chipset 0).
  void load(RomMap map, u8 chipset = 0x02) {
    RomBuilder b(map, 0x80000, 0xC9);
    RomHeaderSpec spec;
    spec.cart_type = chipset;
    spec.ram_size_code = chipset ? 3 : 0;
    b.header(spec);
    load_image(b.image);
    if (HasFatalFailure()) return;
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
  }
};

}  // namespace

// Unmapped I/O bytes up to $5FFF answer with the open bus and count as I/O accesses,
// in every bank that has the I/O window; the cartridge answers from $6000 on.
static void check_io_window_edges(BusEdges* t, CpuState* cpu) {
  struct Row {
    u8 bank;
    u16 addr;
  };
  for (Row r : {Row{0x00, 0x5FFF}, Row{0x3F, 0x5FFF}, Row{0x80, 0x5FFF}, Row{0xBF, 0x5FFE}, Row{0x00, 0x2000}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << (int)r.bank << ":" << r.addr);
    const u64 m = g_main_cpu_cycles_estimate;
    cpu->open_bus = 0x5A;
    EXPECT_EQ(cpu_read8(cpu, r.bank, r.addr), 0x5A);
    EXPECT_EQ(cpu->open_bus, 0x5A);
    cpu_write8(cpu, r.bank, r.addr, 0x11);
    EXPECT_EQ(g_main_cpu_cycles_estimate - m, 2 * 256u);
    EXPECT_EQ(t->snes->cart->cpuBusAddress, (u32)r.bank << 16 | r.addr);
  }
}

TEST_F(BusEdges, UnmappedIoBytesUpToTheCartridgeWindowAreOpenBusOnLoRom) {
  load(RomMap::LoRom);
  if (HasFatalFailure()) return;
  check_io_window_edges(this, &cpu);
}

TEST_F(BusEdges, UnmappedIoBytesUpToTheCartridgeWindowAreOpenBusOnHiRom) {
  load(RomMap::HiRom);
  if (HasFatalFailure()) return;
  check_io_window_edges(this, &cpu);
}

// The one-call stack store and look leave what the byte calls leave (work RAM, the
// open bus, the bus address), and take every frame that lies wholly in work RAM
// (page 1 in emulation mode); a frame they refuse is left untouched.
TEST_F(BusEdges, OneCallStackFramesMatchTheByteCalls) {
  load(RomMap::LoRom);
  if (HasFatalFailure()) return;
  const u8 bytes[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  struct Row {
    u16 s;
    bool emulation;
  };
  const Row rows[] = {{0x01FF, true},  {0x0101, true},  {0x0100, true},  {0x0102, true},  {0x00FF, true},
                      {0x0203, true},  {0x1FFF, false}, {0x2000, false}, {0x2001, false}, {0x0003, false},
                      {0x0002, false}, {0x0001, false}, {0x0000, false}, {0x01FF, false}, {0x0100, false}};
  for (const Row& r : rows) {
    for (u32 n = 1; n <= 4; n++) {
      SCOPED_TRACE(testing::Message() << std::hex << "S=$" << r.s << (r.emulation ? " e" : " n") << " n=" << n);
      const bool whole = r.emulation ? (r.s >> 8) == 1 : r.s < 0x2000 && (u32)r.s + 1 >= n;
      // The byte calls, on a fresh work RAM.
      std::fill(g_ram, g_ram + 0x2000, (u8)0xEE);
      cpu.open_bus = 0x01;
      snes->cart->cpuBusAddress = 0;
      for (u32 k = 0; k < n; k++) {
        const u16 at = r.emulation ? (u16)(0x0100 | ((r.s - k) & 0xFF)) : (u16)(r.s - k);
        cpu_write8(&cpu, 0, at, bytes[k]);
      }
      const std::vector<u8> want(g_ram, g_ram + 0x2000);
      const u8 want_bus = cpu.open_bus;
      const u32 want_addr = snes->cart->cpuBusAddress;
      u8 look[4] = {};
      for (u32 k = 0; k < n; k++) {
        const u16 at = r.emulation ? (u16)(0x0100 | ((r.s - k) & 0xFF)) : (u16)(r.s - k);
        look[k] = cpu_read8_unfiltered(&cpu, 0, at);
      }
      const u8 look_bus = cpu.open_bus;
      const u32 look_addr = snes->cart->cpuBusAddress;
      // The look in one call, over the same work RAM: every frame in emulation mode
      // (the pointer wraps in page 1), a native one where it lies below $2000.
      u8 got[4] = {};
      cpu.open_bus = 0x01;
      snes->cart->cpuBusAddress = 0;
      const bool looked = cpu_stack_read_plain(&cpu, r.s, r.emulation, got, n);
      EXPECT_EQ(looked, r.emulation || (r.s < 0x2000 && (u32)r.s + 1 >= n));
      if (looked) {
        EXPECT_TRUE(std::equal(look, look + n, got)) << "the bytes the byte looks read";
        EXPECT_EQ(cpu.open_bus, look_bus);
        EXPECT_EQ(snes->cart->cpuBusAddress, look_addr);
      } else {
        EXPECT_EQ(cpu.open_bus, 0x01);
        EXPECT_EQ(snes->cart->cpuBusAddress, 0u);
      }

      std::fill(g_ram, g_ram + 0x2000, (u8)0xEE);
      cpu.open_bus = 0x01;
      snes->cart->cpuBusAddress = 0;
      const bool stored = cpu_stack_write_plain(&cpu, r.s, r.emulation, bytes, n);
      EXPECT_EQ(stored, whole);
      if (!stored) {
        EXPECT_EQ(std::count(g_ram, g_ram + 0x2000, (u8)0xEE), 0x2000) << "a refused frame stores nothing";
        EXPECT_EQ(cpu.open_bus, 0x01);
        EXPECT_EQ(snes->cart->cpuBusAddress, 0u);
        continue;
      }
      EXPECT_TRUE(std::equal(want.begin(), want.end(), g_ram)) << "work RAM as the byte stores leave it";
      EXPECT_EQ(cpu.open_bus, want_bus);
      EXPECT_EQ(snes->cart->cpuBusAddress, want_addr);

    }
  }
  // Nothing to store, or more than a frame: refused.
  EXPECT_FALSE(cpu_stack_write_plain(&cpu, 0x01FF, true, bytes, 0));
  EXPECT_FALSE(cpu_stack_write_plain(&cpu, 0x01FF, false, bytes, 5));
  u8 got[8];
  EXPECT_FALSE(cpu_stack_read_plain(&cpu, 0x01FF, true, got, 0));
  EXPECT_FALSE(cpu_stack_read_plain(&cpu, 0x01FF, false, got, 5));
}

// A word whose low byte is the last I/O byte ($5FFF) takes its high byte from the
// cartridge: on a HiROM board that is the battery RAM at $6000, read and written.
TEST_F(BusEdges, WordAtTheLastIoByteTakesItsHighByteFromTheCartridge) {
  load(RomMap::HiRom);
  if (HasFatalFailure()) return;
  ASSERT_NE(g_sram, nullptr);
  g_sram[0] = 0x3C;
  cpu.open_bus = 0x5A;
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x5FFF), 0x3C5A);
  EXPECT_EQ(cpu.open_bus, 0x3C);
  cpu_write16(&cpu, 0x80, 0x5FFF, 0xB7A6);
  EXPECT_EQ(g_sram[0], 0xB7);
  EXPECT_EQ(cpu.open_bus, 0xB7);
  // The word before it stays in the I/O window (both bytes open bus there).
  cpu.open_bus = 0x5A;
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x5FFE), 0x5A5A);
}

// An I/O word whose high byte is unmapped reads the low byte's value there: the
// open bus has moved to the low byte before the high byte is read.
TEST_F(BusEdges, UnmappedHighByteOfAnIoWordIsTheLowByte) {
  load(RomMap::LoRom);
  if (HasFatalFailure()) return;
  g_ram[0x0000] = 0x3C;  // what $2180 reads first (the WRAM port's address is 0)
  for (u16 addr : {0x421F, 0x437F, 0x2180}) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << addr);
    cpu.open_bus = 0x5A;
    const u16 w = cpu_read16(&cpu, 0x00, addr);
    ASSERT_NE(w & 0xFF, 0x5A) << "the low byte must differ from the open bus before it";
    EXPECT_EQ(w >> 8, w & 0xFF) << "the high byte is the open bus the low byte left";
    EXPECT_EQ(cpu.open_bus, w >> 8);
  }
}

namespace {
std::vector<u32> s_filtered;
u8 offset_filter(u32 off, u8 v) {
  s_filtered.push_back(off);
  return (u8)(v + off);
}
}  // namespace

// A word written to work RAM meets the write filter byte by byte, each byte with
// its own offset, in both the adjacent-word and the split path.
TEST_F(BusEdges, WriteFilterSeesEachByteOfAWordAtItsOwnOffset) {
  load(RomMap::LoRom);
  if (HasFatalFailure()) return;
  cpu_set_wram_write_filter_hook(offset_filter);
  struct Row {
    u8 bank;
    u16 addr;
    u32 lo_off, hi_off;
  };
  for (Row r : {Row{0x7E, 0x0200, 0x0200, 0x0201}, Row{0x00, 0x1FFE, 0x1FFE, 0x1FFF},
                Row{0x7F, 0x1234, 0x11234, 0x11235}, Row{0x7E, 0xFFFF, 0xFFFF, 0x0000}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << (int)r.bank << ":" << r.addr);
    s_filtered.clear();
    cpu_write16(&cpu, r.bank, r.addr, 0x2010);
    EXPECT_EQ(s_filtered, (std::vector<u32>{r.lo_off, r.hi_off}));
    EXPECT_EQ(g_ram[r.lo_off], (u8)(0x10 + r.lo_off));
    EXPECT_EQ(g_ram[r.hi_off], (u8)(0x20 + r.hi_off));
  }
  cpu_set_wram_write_filter_hook(nullptr);
}

// On a CX4 board the chip answers the whole $6000-$7FFF window of the system banks
// through the bus, in both halves of the map; ROM stays the cartridge's.
TEST_F(BusEdges, Cx4BoardWindowReachesTheChip) {
  RomBuilder b(RomMap::LoRom, 0x100000, 0xC9);
  b.header(zvtest::cx4_header_spec());
  load_image(b.image);
  if (HasFatalFailure()) return;
  ASSERT_EQ(snes->cart->type, kCartCx4);
  cpu_write8(&cpu, 0x00, 0x6010, 0x77);
  EXPECT_EQ(cart_read(snes->cart, 0x00, 0x6010), 0x77);
  EXPECT_EQ(cpu_read8(&cpu, 0x80, 0x6010), 0x77);
  EXPECT_EQ(cpu.open_bus, 0x77);
  cpu_write16(&cpu, 0xBF, 0x6020, 0x5544);
  EXPECT_EQ(cart_read(snes->cart, 0x00, 0x6020), 0x44);
  EXPECT_EQ(cart_read(snes->cart, 0x00, 0x6021), 0x55);
  EXPECT_EQ(cpu_read16(&cpu, 0x3F, 0x6020), 0x5544);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x8000), 0xC9);
}

// Battery RAM the host keeps in a buffer of its own (here on a board without RAM of
// its own) is what the RAM windows read and write; the ROM shortcut of plain boards
// does not hide it.
TEST_F(BusEdges, BatteryRamInAHostBufferIsServedInItsWindows) {
  load(RomMap::LoRom, 0x00);
  if (HasFatalFailure()) return;
  std::vector<u8> mine(0x2000, 0x00);
  mine[0x0010] = 0x6D;
  mine[0x1FFF] = 0x4E;
  g_sram = mine.data();
  g_sram_size = (u32)mine.size();
  EXPECT_EQ(cpu_read8(&cpu, 0x70, 0x0010), 0x6D);
  EXPECT_EQ(cpu_read16(&cpu, 0xF0, 0x1FFF), 0x004E);
  cpu_write8(&cpu, 0x70, 0x0011, 0x99);
  EXPECT_EQ(mine[0x0011], 0x99);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x8000), 0xC9);
  g_sram = nullptr;
  g_sram_size = 0;
}
