// I/O register dispatch: routing by address, the word ports (APU order, the
// VRAM data port against the per-byte path), the joypad strobe, the WRAM port,
// FastROM and HDMAEN, console sync points and ROM pointers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/mod_hooks.h"
#include "snes/msu1.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"
#include "tests/runtime/bus_console_fixture.h"
#include "tests/support/rom_builder.h"

namespace {

struct BAccess {
  bool write;
  u8 b;
  u8 value;
  bool operator==(const BAccess& o) const { return write == o.write && b == o.b && value == o.value; }
};
std::vector<BAccess> s_bbus;

// Takes the APU ports only; everything else reaches the chips.
bool apu_port_recorder(Snes*, u8 b, bool write, u8* value) {
  if (b < 0x40 || b >= 0x80) return false;
  if (!write) *value = (u8)(0xA0 + (b & 3));
  s_bbus.push_back({write, b, *value});
  return true;
}

class IoRegs : public bus_test::BusConsole {
 public:
  void SetUp() override {
    BusConsole::SetUp();
    if (HasFatalFailure()) return;
    s_bbus.clear();
    snes_set_bbus_tap(apu_port_recorder);
  }
  void TearDown() override {
    snes_set_bbus_tap(nullptr);
    BusConsole::TearDown();
  }
  void load_lorom() {
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x10000);
    for (u32 i = 0; i < b.image.size(); i++) b.image[i] = (u8)(i * 13);
    b.put8(0x008000, 0x78);
    b.header(zvtest::RomHeaderSpec{});
    load_image(b.image);
  }
};

}  // namespace

TEST_F(IoRegs, ApuPortWordsWriteTheUpperPortFirst) {
  WriteRegWord(0x2140, 0x1234);
  cpu_write16(&cpu, 0x00, 0x2142, 0xABCD);
  WriteRegWord(0x2100 + 0x7E, 0x5678);  // a mirror of ports 2 and 3
  EXPECT_EQ(s_bbus, (std::vector<BAccess>{{true, 0x41, 0x12},
                                          {true, 0x40, 0x34},
                                          {true, 0x43, 0xAB},
                                          {true, 0x42, 0xCD},
                                          {true, 0x7F, 0x56},
                                          {true, 0x7E, 0x78}}));
  // Other words go low byte first.
  s_bbus.clear();
  WriteRegWord(0x2116, 0x0000);
  EXPECT_TRUE(s_bbus.empty());
}

TEST_F(IoRegs, ApuPortWordReadTakesBothPorts) {
  EXPECT_EQ(ReadRegWord(0x2141), 0xA2A1);
  EXPECT_EQ(g_cpu.open_bus, 0xA2);
  EXPECT_EQ(cpu_read16(&cpu, 0x80, 0x2143), 0xA0A3);  // port 3 then port 0 ($2144 mirrors it)
  EXPECT_EQ(cpu.open_bus, 0xA0);
  EXPECT_EQ(s_bbus, (std::vector<BAccess>{
                        {false, 0x41, 0xA1}, {false, 0x42, 0xA2}, {false, 0x43, 0xA3}, {false, 0x44, 0xA0}}));
}

// A word to $2118 must leave VRAM and the address exactly as the two byte
// writes would, in every VMAIN mode (the one-store shortcut included).
TEST_F(IoRegs, VramDataWordMatchesTheByteWrites) {
  Ppu* ppu = g_ppu;
  ASSERT_NE(ppu, nullptr);
  for (u8 vmain : {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x0C, 0x80, 0x81, 0x82, 0x83, 0x84, 0x88, 0x8C, 0x8F}) {
    for (u16 start : {0x1234, 0x7FFF, 0xFFFF}) {
      std::vector<u16> byByte, byWord;
      u16 addrByte = 0, addrWord = 0;
      for (int pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < 32768; i++) ppu->vram[i] = (u16)(i * 3);
        WriteReg(0x2115, vmain);
        WriteReg(0x2116, (u8)start);
        WriteReg(0x2117, (u8)(start >> 8));
        if (pass == 0) {
          WriteReg(0x2118, 0x34);
          WriteReg(0x2119, 0x12);
          WriteReg(0x2118, 0x78);
          WriteReg(0x2119, 0x56);
          byByte.assign(ppu->vram, ppu->vram + 32768);
          addrByte = ppu->vram_addr;
        } else {
          WriteRegWord(0x2118, 0x1234);
          cpu_write16(&cpu, 0x00, 0x2118, 0x5678);
          byWord.assign(ppu->vram, ppu->vram + 32768);
          addrWord = ppu->vram_addr;
        }
      }
      EXPECT_EQ(addrWord, addrByte) << std::hex << "vmain " << (int)vmain << " start " << start;
      EXPECT_TRUE(byWord == byByte) << std::hex << "vmain " << (int)vmain << " start " << start;
    }
  }
  // Increment 32 after the high byte: two words advance the address by 64.
  WriteReg(0x2115, 0x81);
  WriteReg(0x2116, 0x00);
  WriteReg(0x2117, 0x10);
  WriteRegWord(0x2118, 0xBEEF);
  EXPECT_EQ(ppu->vram[0x1000], 0xBEEF);
  EXPECT_EQ(ppu->vram_addr, 0x1020);
}

TEST_F(IoRegs, JoypadStrobeWrittenThroughTheBusLatchesThePad) {
  snes->input1 = kPadB | kPadSelect | kPadA;
  cpu_write8(&cpu, 0x00, 0x4016, 1);
  EXPECT_EQ(snes->strobe, 1);
  cpu_write8(&cpu, 0x00, 0x4016, 0);
  EXPECT_EQ(snes->strobe, 0);
  u16 word = 0;
  for (int i = 0; i < 16; i++) word |= (u16)((cpu_read8(&cpu, 0x00, 0x4016) & 1) << i);
  EXPECT_EQ(word, kPadB | kPadSelect | kPadA);
  // $4017 writes go nowhere; reads are port 2.
  WriteReg(0x4017, 1);
  EXPECT_EQ(snes->strobe, 0);
}

TEST_F(IoRegs, WramPort) {
  g_ram[0x11000] = 0x5A;
  g_ram[0x11001] = 0xA5;
  cpu_write8(&cpu, 0x00, 0x2181, 0x00);
  cpu_write8(&cpu, 0x00, 0x2182, 0x10);
  cpu_write8(&cpu, 0x00, 0x2183, 0x01);
  EXPECT_EQ(ReadRegOpenBus(0x2181, 0x3C), 0x3C);
  EXPECT_EQ(ReadRegOpenBus(0x2183, 0x3D), 0x3D);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x2180), 0x5A);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x2180), 0xA5);
  cpu_write16(&cpu, 0x00, 0x2180, 0x2211);  // $2180 then $2181 (address low)
  EXPECT_EQ(g_ram[0x11002], 0x11);
  EXPECT_EQ(snes->wramAddress, 0x11022u);
  // The port address wraps at $1FFFF.
  WriteReg(0x2181, 0xFF);
  WriteReg(0x2182, 0xFF);
  WriteReg(0x2183, 0xFF);
  g_ram[0x1FFFF] = 0x77;
  g_ram[0x00000] = 0x88;
  EXPECT_EQ(ReadRegWord(0x2180) & 0xFF, 0x77);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x2180), 0x88);
}

TEST_F(IoRegs, CpuRegistersFastRomAndHdmaen) {
  WriteReg(0x420D, 0xFF);
  EXPECT_EQ(g_memsel, 1);
  WriteReg(0x420D, 0xFE);
  EXPECT_EQ(g_memsel, 0);
  WriteReg(0x420C, 0x00);
  cpu_write8(&cpu, 0x80, 0x420C, 0x00);
  EXPECT_EQ(g_ostrelvane_last_hdmaen, 0x00);
  WriteReg(0x4202, 12);
  WriteReg(0x4203, 11);
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x4216), 132);
  EXPECT_EQ(recomp_read_internal_reg(0x4216), 132);
  // DMA registers round-trip.
  cpu_write16(&cpu, 0x00, 0x4302, 0xBEEF);
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x4302), 0xBEEF);
  EXPECT_EQ(g_dma->channels[0].aAddress, 0xBEEF);
}

TEST_F(IoRegs, HdmaenIsRemembered) {
  // HDMA on the beam needs tables; only the remembered value matters here.
  snes_set_hdma_beam_enabled(snes, false);
  WriteReg(0x420C, 0x81);
  EXPECT_EQ(g_ostrelvane_last_hdmaen, 0x81);
  WriteReg(0x420C, 0x00);
}

TEST_F(IoRegs, UnmappedAddressesAnswerWithOpenBus) {
  for (u16 a : {0x2000, 0x2007, 0x2184, 0x21FF, 0x2200, 0x3000, 0x4000, 0x4220, 0x42FF, 0x4380, 0x43FF, 0x4800, 0x5FFF}) {
    EXPECT_EQ(ReadRegOpenBus(a, 0x6B), 0x6B) << std::hex << a;
    WriteReg(a, 0xFF);
  }
  g_cpu.open_bus = 0x4E;
  EXPECT_EQ(ReadReg(0x5000), 0x4E);
  EXPECT_TRUE(s_bbus.empty());
  // The DMA registers end at $437F: its last channel's spare byte still answers there.
  WriteReg(0x437F, 0x5A);
  EXPECT_EQ(ReadRegOpenBus(0x437F, 0x6B), 0x5A);
  EXPECT_EQ(ReadRegOpenBus(0x4380, 0x6B), 0x6B);
}

static std::vector<u16> s_filtered;
static int consume_port_write(u16 addr, u8) {
  s_filtered.push_back(addr);
  return 1;
}

// Page $21's chips meet at $213F/$2140 and $217F/$2180: the sound ports take both of
// their edge bytes (writes through a mod's filter first), the picture unit and the
// WRAM port theirs.
TEST_F(IoRegs, PageTwentyOneEdgesReachTheirChips) {
  for (u16 a : {0x2140, 0x217F}) {
    s_bbus.clear();
    WriteReg(a, 0x5C);
    EXPECT_EQ(ReadRegOpenBus(a, 0x00), 0xA0 + (a & 3)) << std::hex << a;
    EXPECT_EQ(s_bbus, (std::vector<BAccess>{{true, (u8)a, 0x5C}, {false, (u8)a, (u8)(0xA0 + (a & 3))}})) << std::hex << a;
  }
  s_filtered.clear();
  s_bbus.clear();
  g_rtl_mod_hooks.filter_apu_write = consume_port_write;
  for (u16 a : {0x213F, 0x2140, 0x217F, 0x2180}) WriteReg(a, 0x00);
  g_rtl_mod_hooks.filter_apu_write = nullptr;
  EXPECT_EQ(s_filtered, (std::vector<u16>{0x2140, 0x217F}));
  EXPECT_TRUE(s_bbus.empty());
  s_bbus.clear();
  WriteReg(0x213F, 0x00);  // a read-only picture register: nothing reaches the sound ports
  WriteReg(0x2181, 0x34);
  WriteReg(0x2182, 0x12);
  WriteReg(0x2183, 0x00);
  g_ram[0x1234] = 0x9D;
  EXPECT_EQ(ReadRegOpenBus(0x2180, 0x00), 0x9D);
  EXPECT_TRUE(s_bbus.empty());
}

TEST_F(IoRegs, RdnmiLeavesBitsFourToSixToTheOpenBus) {
  // Outside vertical blank with no NMI pending the chip drives only its version.
  snes->inVblank = 0;
  snes->nmiFlag = 0;
  EXPECT_EQ(ReadRegOpenBus(0x4210, 0x42), 0x42);  // BIT $4210 leaves $42 on the bus: V set
  EXPECT_EQ(ReadRegOpenBus(0x4210, 0xFF), 0x72);
  snes->nmiFlag = 1;
  EXPECT_EQ(ReadRegOpenBus(0x4210, 0x00), 0x82);
  EXPECT_EQ(ReadRegOpenBus(0x4210, 0x00), 0x02);  // the read acknowledged it
}

TEST_F(IoRegs, ConsoleIsBroughtUpToTheCpuClock) {
  u64 start = snes->masterClock;
  g_cpu.master_clock = start + 5000;
  ReadRegOpenBus(0x2138, 0);  // ordinary PPU reads do not sync
  EXPECT_EQ(snes->masterClock, start);
  ReadRegOpenBus(0x2137, 0);  // the counter latch does
  EXPECT_EQ(snes->masterClock, start + 5000);
  EXPECT_EQ(g_ppu->hcount_latch, snes->dot / 4);
  g_cpu.master_clock += 1364;
  WriteReg(0x2100, 0x80);  // every write does
  EXPECT_EQ(snes->masterClock, start + 5000 + 1364);
}

TEST_F(IoRegs, RomPointers) {
  load_lorom();
  EXPECT_EQ(RomPtr(0x008000), snes->cart->rom);
  EXPECT_EQ(RomPtr(0x818001), snes->cart->rom + 0x8001);
  EXPECT_EQ(SnesRomPtr(0x018000), snes->cart->rom + 0x8000);
  // Not ROM: the start of the image.
  EXPECT_EQ(RomPtr(0x7E1234), g_rom);
  EXPECT_EQ(RomPtr(0x006000), g_rom);
  EXPECT_EQ(g_fail, 1);
  // Without a ROM at all the result is still readable.
  g_rom = nullptr;
  Snes* keep = g_snes;
  g_snes = nullptr;
  ASSERT_NE(RomPtr(0x008000), nullptr);
  g_snes = keep;
}

static bool s_scope_active = false;
static bool scope_probe() { return s_scope_active; }

// MSU-1 sits at $2000-$2007 (the control register at the top of it) for the game's own
// code; while a guest-scope routine (a mod's or a tool's) runs, the window is open bus and
// drops writes, and the sound ports go straight to the chip past any mod's filter.
TEST_F(IoRegs, GuestScopeClosesTheMsuWindowAndBypassesThePortFilter) {
  setenv("OSTRELVANE_MSU1", "/nonexistent/ioreg-test-pack", 1);
  msu1_init();
  ASSERT_TRUE(msu1_enabled());
  std::string id;
  for (u16 a = 0x2002; a <= 0x2007; a++) id += (char)ReadRegOpenBus(a, 0x6B);
  EXPECT_EQ(id, "S-MSU1");
  u8 idle = ReadRegOpenBus(0x2000, 0x6B);
  WriteReg(0x2007, 0x02);  // control: repeat
  u8 repeat = ReadRegOpenBus(0x2000, 0x6B);
  EXPECT_EQ(repeat, idle | 0x20);

  io_set_guest_scope_probe(scope_probe);
  s_scope_active = true;
  EXPECT_EQ(ReadRegOpenBus(0x2000, 0x6B), 0x6B);
  EXPECT_EQ(ReadRegOpenBus(0x2007, 0x6B), 0x6B);
  WriteReg(0x2007, 0x00);
  s_filtered.clear();
  s_bbus.clear();
  g_rtl_mod_hooks.filter_apu_write = consume_port_write;
  WriteReg(0x2141, 0x5C);
  g_rtl_mod_hooks.filter_apu_write = nullptr;
  s_scope_active = false;
  io_set_guest_scope_probe(nullptr);
  EXPECT_TRUE(s_filtered.empty());
  EXPECT_EQ(s_bbus, (std::vector<BAccess>{{true, 0x41, 0x5C}}));
  EXPECT_EQ(ReadRegOpenBus(0x2000, 0x6B), repeat) << "the guest-scope write was dropped";
  unsetenv("OSTRELVANE_MSU1");
  msu1_init();
}

// On an S-DD1 board the chip keeps its own copy of each channel's address and size, taken
// from the CPU's writes to the DMA registers; its own registers end at $4807.
TEST_F(IoRegs, Sdd1BoardSeesTheDmaRegisterWrites) {
  std::vector<u8> rom(0x100000);
  for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 37 + 11);
  cart_load(snes->cart, kCartSdd1, rom.data(), (i32)rom.size(), 0);
  Sdd1* sdd1 = snes->cart->sdd1;
  ASSERT_NE(sdd1, nullptr);
  const u8 regs[] = {0x56, 0x34, 0x12, 0x00, 0x10};
  for (int i = 0; i < 5; i++) WriteReg((u16)(0x4372 + i), regs[i]);
  EXPECT_EQ(sdd1->cpu[7].address, 0x123456u);
  EXPECT_EQ(sdd1->cpu[7].size, 0x1000);
  EXPECT_EQ(g_dma->channels[7].aAddress, 0x3456);
  WriteReg(0x4807, 0x85);  // the bank of $F0-$FF
  EXPECT_EQ(sdd1->banks[3], 0x85);
  EXPECT_EQ(ReadRegOpenBus(0x4807, 0x6B), 0x85);
  EXPECT_EQ(ReadRegOpenBus(0x4808, 0x6B), 0x6B);
}

// The one-store VRAM word must tell the same listeners the byte writes tell: the change
// counter the picture caches watch and the widescreen map shadow.
TEST_F(IoRegs, VramDataWordReachesTheChangeCounterAndTheShadow) {
  Ppu* ppu = g_ppu;
  ASSERT_NE(ppu, nullptr);
  ppu->bgsc[0] = 0x20;  // BG1's 32 x 32 map at word $2000
  ppu->bgmode = 0x01;
  WsShadowReset();
  WsShadowSetWorld(0, 0, 0);
  WsShadowFrame(ppu, 0);
  ASSERT_TRUE(WsShadowLayerActive(0));
  WsShadowInvalidateTile(0, 3, 0);
  WriteReg(0x2115, 0x80);
  WriteReg(0x2116, 0x03);  // slot 3 of row 0
  WriteReg(0x2117, 0x20);
  const u32 changes = ppu->vram_changes;
  WriteRegWord(0x2118, 0x1234);
  EXPECT_NE(ppu->vram_changes, changes);
  u16 w = 0;
  EXPECT_TRUE(WsShadowLookupWorldTile(0, 3, 0, &w));
  EXPECT_EQ(w, 0x1234);
  WsShadowReset();
  WsShadowFrame(nullptr, 0);
}

// Serial pad 2 reads at $4017, as pad 1 at $4016.
TEST_F(IoRegs, SecondPadReadsThroughTheBus) {
  snes->input2 = kPadB | kPadStart | kPadR;
  WriteReg(0x4016, 1);
  WriteReg(0x4016, 0);
  u16 word = 0;
  for (int i = 0; i < 16; i++) word |= (u16)((ReadRegOpenBus(0x4017, 0x00) & 1) << i);
  EXPECT_EQ(word, kPadB | kPadStart | kPadR);
}

// The high byte of a word read from an I/O byte whose neighbour drives nothing is the
// low byte still on the bus, not the byte the CPU held before the read.
TEST_F(IoRegs, WordReadEndingOnOpenBusRepeatsTheLowByte) {
  g_cpu.open_bus = 0x4E;
  WriteReg(0x437F, 0x5A);
  EXPECT_EQ(ReadRegWord(0x437F), 0x5A5A);
  EXPECT_EQ(g_cpu.open_bus, 0x5A);
}

// On an SA-1 board the register window is the chip's: a write-only register reads as the
// byte on the bus, and I-RAM (its last page write-enabled through $2229) answers up to $37FF.
TEST_F(IoRegs, Sa1WindowReadsOpenBusWhereTheChipDrivesNothing) {
  std::vector<u8> rom(0x100000);
  for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 29 + 7);
  cart_load(snes->cart, kCartSa1, rom.data(), (i32)rom.size(), 0x2000);
  ASSERT_NE(snes->cart->sa1, nullptr);
  for (u16 a : {0x2200, 0x2250, 0x23FF}) EXPECT_EQ(ReadRegOpenBus(a, 0x6B), 0x6B) << std::hex << a;
  WriteReg(0x2229, 0x80);
  WriteReg(0x37FF, 0xC4);
  EXPECT_EQ(ReadRegOpenBus(0x37FF, 0x6B), 0xC4);
  EXPECT_EQ(ReadRegOpenBus(0x3800, 0x6B), 0x6B);
}

// A CX4 board's RAM window is reached by pointer in every system bank, $80-$BF as $00-$3F.
TEST_F(IoRegs, RomPointersReachTheCx4RamInEverySystemBank) {
  zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x100000, 0xC9);
  b.header(zvtest::cx4_header_spec());
  load_image(b.image);
  if (HasFatalFailure()) return;
  ASSERT_EQ(snes->cart->type, kCartCx4);
  cart_write(snes->cart, 0x00, 0x6010, 0x77);
  g_fail = 0;
  for (u32 a : {0x006010u, 0x3F6010u, 0x806010u, 0xBF6010u}) {
    u8* p = RomPtr(a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0x77) << std::hex << a;
  }
  EXPECT_EQ(g_fail, 0) << "none of them is off the rails";
}
