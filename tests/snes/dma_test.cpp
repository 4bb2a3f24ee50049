// DMA and HDMA against the B-bus recorder: transfer units, directions and
// address steps, HDMA direct/indirect/repeat tables, enable edges, the
// first-line preview and the DMA savestate block.
#include "snes_test_console.h"

#include <tuple>

#include "snes/cart.h"
#include "snes/ppu.h"
#include "tests/support/rom_builder.h"

using namespace snestest;

namespace {

class DmaTest : public Console {
 protected:
  // Programs channel c: DMAP, BBAD, A1T, A1B, DAS (and DASB).
  void channel(int c, u8 dmap, u8 bbad, u32 a, u16 das, u8 dasb = 0) {
    u32 base = 0x4300 + c * 0x10;
    poke(base, {dmap, bbad, (u8)a, (u8)(a >> 8), (u8)(a >> 16), (u8)das, (u8)(das >> 8), dasb});
  }
  std::vector<u8> b_addresses() const {
    std::vector<u8> v;
    for (const BusAccess& a : g_bus) v.push_back(a.b);
    return v;
  }
  void hdma_line() {
    g_bus.clear();
    dma_doHdma(snes->dma);
  }
};

TEST_F(DmaTest, ResetValuesAndRegisterReadBack) {
  EXPECT_EQ(snes_read(snes, 0x4300), 0xFF);
  EXPECT_EQ(snes_read(snes, 0x4305), 0xFF);
  EXPECT_EQ(snes_read(snes, 0x437A), 0xFF);
  EXPECT_EQ(snes_read(snes, 0x430C), 0x00);
  // DMAP splits into its fields and composes back; $43xB and $43xF are one byte.
  const u8 dmaps[] = {0x00, 0x01, 0x0A, 0x13, 0x24, 0x45, 0x86, 0xFF};
  for (u8 d : dmaps) {
    snes_write(snes, 0x4320, d);
    EXPECT_EQ(snes_read(snes, 0x4320), d);
  }
  const DmaChannel& ch = snes->dma->channels[2];
  EXPECT_EQ(ch.mode, 7);
  EXPECT_EQ(ch.spareBit, 1);
  snes_write(snes, 0x432B, 0x5C);
  EXPECT_EQ(snes_read(snes, 0x432F), 0x5C);
  snes_write(snes, 0x432F, 0x3D);
  EXPECT_EQ(snes_read(snes, 0x432B), 0x3D);
  poke(0x4328, {0x34, 0x12, 0x83});
  EXPECT_EQ(ch.tableAddress, 0x1234);
  EXPECT_EQ(ch.lineCounter, 0x83);
  snes_write(snes, 0x432D, 0x77);  // unused registers ignore writes
  EXPECT_EQ(snes_read(snes, 0x432D), 0);
}

TEST_F(DmaTest, TransferUnitsByMode) {
  struct Row {
    u8 mode;
    u16 count;
    std::vector<u8> expect;
  } rows[] = {
      {0, 3, {0x18, 0x18, 0x18}},
      {1, 5, {0x18, 0x19, 0x18, 0x19, 0x18}},
      {2, 4, {0x18, 0x18, 0x18, 0x18}},
      {3, 6, {0x18, 0x18, 0x19, 0x19, 0x18, 0x18}},
      {4, 6, {0x18, 0x19, 0x1A, 0x1B, 0x18, 0x19}},
      {5, 4, {0x18, 0x19, 0x18, 0x19}},
      {6, 2, {0x18, 0x18}},
      {7, 5, {0x18, 0x18, 0x19, 0x19, 0x18}},
  };
  for (const Row& r : rows) {
    g_bus.clear();
    for (int i = 0; i < 8; i++) wram[0x2000 + i] = (u8)(0xA0 + i);
    channel(1, r.mode, 0x18, 0x7E2000, r.count);
    snes_write(snes, 0x420B, 0x02);
    EXPECT_EQ(b_addresses(), r.expect) << "mode " << int(r.mode);
    for (size_t i = 0; i < g_bus.size(); i++) EXPECT_EQ(g_bus[i].value, 0xA0 + i);
    const DmaChannel& ch = snes->dma->channels[1];
    EXPECT_EQ(ch.unitIndex, 0);
    EXPECT_EQ(ch.dmaActive, 0);
    EXPECT_EQ(ch.count, 0);
    EXPECT_EQ(ch.aAddress, 0x2000 + r.count);
  }
}

TEST_F(DmaTest, AddressStepsAndDirections) {
  // Fixed source: the same byte every time.
  put_wram(0x3000, {0x11, 0x22, 0x33});
  channel(0, 0x08, 0x04, 0x7E3000, 3);
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(g_bus, writes({{0x04, 0x11}, {0x04, 0x11}, {0x04, 0x11}}));
  EXPECT_EQ(snes->dma->channels[0].aAddress, 0x3000);

  // Decrementing source wraps within the bank.
  g_bus.clear();
  wram[0x0000] = 0x5A;
  wram[0xFFFF] = 0xA5;
  channel(0, 0x10, 0x04, 0x7E0000, 2);
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(g_bus, writes({{0x04, 0x5A}, {0x04, 0xA5}}));
  EXPECT_EQ(snes->dma->channels[0].aBank, 0x7E);

  // B to A: the B-bus is read and the bytes land in WRAM.
  g_bus.clear();
  g_bus_read_value[0x39] = 0xC1;
  g_bus_read_value[0x3A] = 0xC2;
  channel(2, 0x81, 0x39, 0x7F0100, 4);
  snes_write(snes, 0x420B, 0x04);
  ASSERT_EQ(g_bus.size(), 4u);
  for (const BusAccess& a : g_bus) EXPECT_FALSE(a.write);
  EXPECT_EQ(wram[0x10100], 0xC1);
  EXPECT_EQ(wram[0x10101], 0xC2);
  EXPECT_EQ(wram[0x10102], 0xC1);
  EXPECT_EQ(wram[0x10103], 0xC2);

  // B to A with a decrementing address: the bytes land downwards.
  g_bus.clear();
  channel(2, 0x91, 0x39, 0x7F0203, 4);
  snes_write(snes, 0x420B, 0x04);
  ASSERT_EQ(g_bus.size(), 4u);
  EXPECT_EQ(wram[0x10203], 0xC1);
  EXPECT_EQ(wram[0x10202], 0xC2);
  EXPECT_EQ(wram[0x10201], 0xC1);
  EXPECT_EQ(wram[0x10200], 0xC2);
  EXPECT_EQ(snes->dma->channels[2].aAddress, 0x01FF);

  // Channels run in ascending order, each to its end, in one MDMAEN write.
  g_bus.clear();
  put_wram(0x4000, {1, 2});
  put_wram(0x5000, {7, 8});
  channel(5, 0x00, 0x22, 0x7E5000, 2);
  channel(3, 0x00, 0x21, 0x7E4000, 2);
  snes_write(snes, 0x420B, 0x28);
  EXPECT_EQ(g_bus, writes({{0x21, 1}, {0x21, 2}, {0x22, 7}, {0x22, 8}}));
}

TEST_F(DmaTest, MixedDirectionsAndAFullBankCountInOneStart) {
  // A to B, B to A, then a count of zero (65,536 bytes from a fixed source): each
  // channel to its end in order, and every channel left as the step-by-step
  // transfer leaves it.
  put_wram(0x6000, {0x31, 0x32, 0x33});
  wram[0x7000] = 0x44;
  g_bus_read_value[0x3B] = 0x99;
  channel(0, 0x01, 0x18, 0x7E6000, 3);
  channel(1, 0x80, 0x3B, 0x7E6800, 2);
  channel(2, 0x08, 0x22, 0x7E7000, 0);
  snes_write(snes, 0x420B, 0x07);
  ASSERT_EQ(g_bus.size(), 3u + 2u + 65536u);
  EXPECT_EQ(std::vector<BusAccess>(g_bus.begin(), g_bus.begin() + 3), writes({{0x18, 0x31}, {0x19, 0x32}, {0x18, 0x33}}));
  EXPECT_FALSE(g_bus[3].write);
  EXPECT_FALSE(g_bus[4].write);
  EXPECT_EQ(wram[0x6800], 0x99);
  EXPECT_EQ(wram[0x6801], 0x99);
  for (size_t i = 5; i < g_bus.size(); i++) ASSERT_EQ(g_bus[i].b, 0x22) << i;
  EXPECT_EQ(g_bus.back().value, 0x44);
  const u16 ends[3] = {0x6003, 0x6802, 0x7000};
  for (int c = 0; c < 3; c++) {
    const DmaChannel& ch = snes->dma->channels[c];
    EXPECT_EQ(ch.count, 0) << c;
    EXPECT_EQ(ch.unitIndex, 0) << c;
    EXPECT_EQ(ch.dmaActive, 0) << c;
    EXPECT_EQ(ch.aAddress, ends[c]) << c;
  }
  EXPECT_EQ(snes->dma->dmaBusy, 0);
  EXPECT_EQ(snes->dma->dmaCountdown, 0);
}

TEST_F(DmaTest, PaletteUploadsLandAsTheCpuWritesWouldLeaveThem) {
  // The port itself, not the recorder: CGADD, then words by DMA in modes 0 and 2
  // (one register), and mode 1 (CGDATA then $2123) which leaves an odd byte.
  snes_set_bbus_tap(nullptr);
  const u8 bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  for (int i = 0; i < 7; i++) wram[0x2400 + i] = bytes[i];
  struct Row {
    u8 mode;
    u16 count;
    u16 first;  // the word at CGADD
  } rows[] = {{0, 6, 0x2211}, {2, 7, 0x2211}, {1, 4, 0x3311}};
  for (const Row& r : rows) {
    Ppu* p = snes->ppu;
    snes_write(snes, 0x2121, 0x10);
    channel(0, r.mode, 0x22, 0x7E2400, r.count);
    snes_write(snes, 0x420B, 0x01);
    const u16 cgram_after_dma[3] = {p->cgram[0x10], p->cgram[0x11], p->cgram[0x12]};
    EXPECT_EQ(cgram_after_dma[0], r.first) << int(r.mode);
    const u8 addr = p->cgram_addr, second = p->cgram_second, low = p->cgram_low;
    // The same bytes by CPU stores to the ports.
    std::memset(p->cgram, 0, sizeof p->cgram);
    snes_write(snes, 0x2121, 0x10);
    for (int i = 0; i < r.count; i++) snes_write(snes, r.mode == 1 && (i & 1) ? 0x2123 : 0x2122, bytes[i]);
    EXPECT_EQ(cgram_after_dma[0], p->cgram[0x10]) << int(r.mode);
    EXPECT_EQ(cgram_after_dma[1], p->cgram[0x11]) << int(r.mode);
    EXPECT_EQ(cgram_after_dma[2], p->cgram[0x12]) << int(r.mode);
    EXPECT_EQ(addr, p->cgram_addr) << int(r.mode);
    EXPECT_EQ(second, p->cgram_second) << int(r.mode);
    EXPECT_EQ(low, p->cgram_low) << int(r.mode);
    std::memset(p->cgram, 0, sizeof p->cgram);
  }
}

// The same uploads from the cartridge's ROM, where a span inside one bank window is
// taken straight from the image: a short one, one ending at $FFFF, one leaving an odd
// byte behind, one that wraps past $FFFF into the low half (taken byte by byte), and
// fixed sources, whose one byte is written again and again.
TEST_F(DmaTest, PaletteUploadsFromRomLandAsTheCpuWritesWouldLeaveThem) {
  zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 0x40000, 0x00);
  std::vector<u8> data(64);
  for (u32 i = 0; i < data.size(); i++) data[i] = u8(0x31 + 7 * i);
  rom.place(0x018000, data).place(0x01FFE0, std::vector<u8>(data.begin(), data.begin() + 32));
  rom.header(zvtest::RomHeaderSpec{});
  std::vector<u8> image = rom.build();
  ASSERT_TRUE(snes_loadRom(snes, image.data(), (u32)image.size()));
  snes_set_bbus_tap(nullptr);
  struct Row {
    u8 dmap;
    u32 source;
    u16 count;
    u8 cgadd;
  } rows[] = {{0, 0x018000, 8, 0x10},  {2, 0x01FFE0, 32, 0xF8},   {0, 0x018001, 13, 0x20},
              {0, 0x01FFF8, 16, 0x30}, {0x08, 0x018003, 6, 0x40}, {0x0A, 0x01FFFF, 4, 0x50}};
  for (const Row& r : rows) {
    Ppu* p = snes->ppu;
    const bool fixed = r.dmap & 0x08;
    std::vector<u8> bytes(r.count);
    for (u32 i = 0; i < r.count; i++)
      bytes[i] = snes_read(snes, (r.source & 0xFF0000) | u16(r.source + (fixed ? 0 : i)));
    std::memset(p->cgram, 0, sizeof p->cgram);
    snes_write(snes, 0x2121, r.cgadd);
    channel(0, r.dmap, 0x22, r.source, r.count);
    snes_write(snes, 0x420B, 0x01);
    std::vector<u16> after_dma(p->cgram, p->cgram + 256);
    const u8 addr = p->cgram_addr, second = p->cgram_second, low = p->cgram_low;
    const DmaChannel& ch = snes->dma->channels[0];
    EXPECT_EQ(ch.aAddress, u16(r.source + (fixed ? 0 : r.count))) << std::hex << r.source;
    EXPECT_EQ(ch.count, 0) << std::hex << r.source;
    std::memset(p->cgram, 0, sizeof p->cgram);
    snes_write(snes, 0x2121, r.cgadd);
    for (u8 b : bytes) snes_write(snes, 0x2122, b);
    EXPECT_EQ(after_dma, std::vector<u16>(p->cgram, p->cgram + 256)) << std::hex << r.source;
    EXPECT_EQ(addr, p->cgram_addr) << std::hex << r.source;
    EXPECT_EQ(second, p->cgram_second) << std::hex << r.source;
    EXPECT_EQ(low, p->cgram_low) << std::hex << r.source;
    snes_write(snes, 0x2121, 0);  // a fresh word for the next row
  }
}

std::vector<std::pair<u16, u8>> g_vram_log;
void vram_log(u16 byte_address, u8 value) { g_vram_log.push_back({byte_address, value}); }

// VRAM uploads go to the port directly, reading a source in one stretch of plain ROM
// straight from the image: each must leave VRAM, the port's address and write count,
// the write log and the channel as the same bytes stored by the CPU leave them. Rows:
// the register pair and the single registers, both increment settings, a remap, a
// fixed source in ROM and in WRAM, a span ending at $FFFF, one wrapping past it
// (byte by byte), a source below $8000, a decrementing one and a full-bank count.
TEST_F(DmaTest, VramUploadsLandAsTheCpuWritesWouldLeaveThem) {
  zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 0x40000, 0x00);
  std::vector<u8> data(0x8000);
  for (u32 i = 0; i < data.size(); i++) data[i] = u8(0x17 + 13 * i + (i >> 8));
  rom.place(0x018000, data);
  rom.header(zvtest::RomHeaderSpec{});
  std::vector<u8> image = rom.build();
  ASSERT_TRUE(snes_loadRom(snes, image.data(), (u32)image.size()));
  for (u32 i = 0; i < 0x200; i++) wram[0x0300 + i] = u8(0xA5 ^ (3 * i));
  snes_set_bbus_tap(nullptr);
  ppu_set_vram_write_log_hook(vram_log);
  struct Row {
    const char* what;
    u8 dmap, bbad, vmain;
    u32 source;
    u32 count;  // 0x10000: DAS 0
  } rows[] = {
      {"pair from ROM", 0x01, 0x18, 0x80, 0x018010, 0x120},
      {"pair, odd count", 0x01, 0x18, 0x80, 0x018003, 0x33},
      {"low register, step after low", 0x00, 0x18, 0x00, 0x018100, 0x40},
      {"high register", 0x00, 0x19, 0x80, 0x018200, 0x40},
      {"pair, step 32, remapped", 0x01, 0x18, 0x85, 0x018020, 0x80},
      {"fixed ROM byte", 0x09, 0x18, 0x80, 0x018005, 0x10000},
      {"fixed WRAM byte", 0x09, 0x18, 0x80, 0x7E0301, 0x100},
      {"ending at $FFFF", 0x01, 0x18, 0x80, 0x01FF00, 0x100},
      {"wrapping past $FFFF", 0x01, 0x18, 0x80, 0x01FFF0, 0x40},
      {"below $8000", 0x01, 0x18, 0x80, 0x017FF0, 0x40},
      {"from WRAM", 0x01, 0x18, 0x80, 0x7E0300, 0x200},
      {"decrementing", 0x11, 0x18, 0x80, 0x01C000, 0x80},
  };
  for (const Row& r : rows) {
    Ppu* p = snes->ppu;
    const bool fixed = r.dmap & 0x08, down = r.dmap & 0x10;
    std::vector<u8> bytes(r.count);
    for (u32 i = 0; i < r.count; i++) {
      const u16 a = u16(r.source + (fixed ? 0 : down ? -i : i));
      bytes[i] = snes_read(snes, (r.source & 0xFF0000) | a);
    }
    const auto store = [&](bool by_dma) {
      std::memset(p->vram, 0, sizeof p->vram);
      g_vram_log.clear();
      snes_write(snes, 0x2115, r.vmain);
      snes_write(snes, 0x2116, 0x40);
      snes_write(snes, 0x2117, 0x12);
      const u32 changes = p->vram_changes;
      if (by_dma) {
        channel(0, r.dmap, r.bbad, r.source, u16(r.count));
        snes_write(snes, 0x420B, 0x01);
        const DmaChannel& ch = snes->dma->channels[0];
        EXPECT_EQ(ch.aAddress, u16(r.source + (fixed ? 0 : down ? -r.count : r.count))) << r.what;
        EXPECT_EQ(ch.count, 0) << r.what;
      } else {
        for (u32 i = 0; i < r.count; i++) {
          const u8 reg = r.dmap & 1 ? u8(r.bbad + (i & 1)) : r.bbad;
          snes_write(snes, 0x2100 + reg, bytes[i]);
        }
      }
      return std::make_tuple(std::vector<u16>(p->vram, p->vram + 0x8000), p->vram_addr, p->vram_changes - changes,
                             g_vram_log);
    };
    const auto by_dma = store(true);
    const auto by_cpu = store(false);
    EXPECT_TRUE(std::get<0>(by_dma) == std::get<0>(by_cpu)) << r.what;
    EXPECT_EQ(std::get<1>(by_dma), std::get<1>(by_cpu)) << r.what;
    EXPECT_EQ(std::get<2>(by_dma), std::get<2>(by_cpu)) << r.what;
    EXPECT_TRUE(std::get<3>(by_dma) == std::get<3>(by_cpu)) << r.what;
  }
  ppu_set_vram_write_log_hook(nullptr);
}

TEST_F(DmaTest, DmaThroughWmdataReachesWram) {
  // WRAM-to-WRAM through the port: the B side is the console's own, not the recorder.
  put_wram(0x0100, {9, 8, 7});
  poke(0x2181, {0x00, 0x02, 0x00});
  channel(0, 0x00, 0x80, 0x7E0100, 3);
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(wram[0x0200], 9);
  EXPECT_EQ(wram[0x0202], 7);
  EXPECT_EQ(snes->wramAddress, 0x203u);
}

std::vector<std::pair<u32, u16>> g_started;
void start_observer(Dma*, u32 c, const DmaChannel* ch) { g_started.push_back({c, ch->count}); }

TEST_F(DmaTest, StartObserverSeesEachChannelBeforeItsBytes) {
  g_started.clear();
  dma_set_start_observer(start_observer);
  channel(6, 0, 0x18, 0x7E0000, 2);
  channel(1, 0, 0x18, 0x7E0000, 3);
  snes_write(snes, 0x420B, 0x42);
  ASSERT_EQ(g_started.size(), 2u);
  EXPECT_EQ(g_started[0], std::make_pair(1u, (u16)3));
  EXPECT_EQ(g_started[1], std::make_pair(6u, (u16)2));
}

TEST_F(DmaTest, HdmaDirectTableWithRepeatAndHold) {
  // $83: three lines, each with the next value; $02: one transfer, held for a line; then end.
  put_wram(0x6000, {0x83, 0x10, 0x20, 0x30, 0x02, 0x40, 0x00});
  channel(0, 0x00, 0x0D, 0x7E6000, 0);
  snes_write(snes, 0x420C, 0x01);
  dma_initHdma(snes->dma);
  std::vector<std::vector<BusAccess>> lines;
  for (int i = 0; i < 7; i++) {
    hdma_line();
    lines.push_back(g_bus);
  }
  EXPECT_EQ(lines[0], writes({{0x0D, 0x10}}));
  EXPECT_EQ(lines[1], writes({{0x0D, 0x20}}));
  EXPECT_EQ(lines[2], writes({{0x0D, 0x30}}));
  EXPECT_EQ(lines[3], writes({{0x0D, 0x40}}));
  EXPECT_TRUE(lines[4].empty());  // held
  EXPECT_TRUE(lines[5].empty());  // terminated
  EXPECT_TRUE(lines[6].empty());
  EXPECT_EQ(snes->dma->channels[0].terminated, 1);
}

TEST_F(DmaTest, HdmaModesWriteTheirUnitsPerLine) {
  struct Row {
    u8 mode;
    std::vector<u8> expect;
  } rows[] = {
      {0, {0x10}}, {1, {0x10, 0x11}}, {2, {0x10, 0x10}}, {3, {0x10, 0x10, 0x11, 0x11}},
      {4, {0x10, 0x11, 0x12, 0x13}}, {5, {0x10, 0x11, 0x10, 0x11}}, {6, {0x10, 0x10}}, {7, {0x10, 0x10, 0x11, 0x11}},
  };
  for (const Row& r : rows) {
    put_wram(0x6100, {0x01, 1, 2, 3, 4, 0x00});
    channel(2, r.mode, 0x10, 0x7E6100, 0);
    snes_write(snes, 0x420C, 0x00);
    snes_write(snes, 0x420C, 0x04);
    dma_initHdma(snes->dma);
    hdma_line();
    EXPECT_EQ(b_addresses(), r.expect) << "mode " << int(r.mode);
    for (size_t i = 0; i < g_bus.size(); i++) EXPECT_EQ(g_bus[i].value, i + 1);
    EXPECT_EQ(snes->dma->channels[2].tableAddress, 0x6101 + r.expect.size() + 1);
  }
}

TEST_F(DmaTest, HdmaIndirectTableReadsThroughItsPointer) {
  // Entries: count, pointer (low, high); data in bank $7F.
  put_wram(0x6200, {0x82, 0x00, 0x70, 0x01, 0x10, 0x70, 0x00});
  put_wram(0x17000, {0xA1, 0xA2, 0xB1, 0xB2});
  put_wram(0x17010, {0xC1, 0xC2});
  channel(3, 0x41, 0x21, 0x7E6200, 0, 0x7F);
  snes_write(snes, 0x420C, 0x08);
  dma_initHdma(snes->dma);
  EXPECT_EQ(snes->dma->channels[3].count, 0x7000);
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x21, 0xA1}, {0x22, 0xA2}}));
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x21, 0xB1}, {0x22, 0xB2}}));
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x21, 0xC1}, {0x22, 0xC2}}));
  hdma_line();
  EXPECT_TRUE(g_bus.empty());
  EXPECT_EQ(snes->dma->channels[3].terminated, 1);
  // The ending $00 has no pointer after it: the table stops just past it and the
  // data address stays where the last transfer left it.
  EXPECT_EQ(snes->dma->channels[3].tableAddress, 0x6207);
  EXPECT_EQ(snes->dma->channels[3].count, 0x7012);
  // HDMA always moves A to B, whatever the direction bit says.
  put_wram(0x6300, {0x01, 0x55, 0x00});
  channel(4, 0x80, 0x05, 0x7E6300, 0);
  snes_write(snes, 0x420C, 0x10);
  dma_initHdma(snes->dma);
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x05, 0x55}}));
}

TEST_F(DmaTest, HdmaEnableEdges) {
  put_wram(0x6400, {0x00});
  channel(0, 0x00, 0x0D, 0x7E6400, 0);
  snes_write(snes, 0x420C, 0x01);
  dma_initHdma(snes->dma);
  EXPECT_EQ(snes->dma->channels[0].terminated, 1);  // a table starting with $00 ends at once
  hdma_line();
  EXPECT_TRUE(g_bus.empty());

  put_wram(0x6500, {0x05, 0x11, 0x00});
  channel(1, 0x00, 0x0E, 0x7E6500, 0);
  snes_write(snes, 0x420C, 0x03);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0x02);
  hdma_line();  // the new channel loads its table and transfers nothing
  EXPECT_TRUE(g_bus.empty());
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x0E, 0x11}}));
  // Writing the same bits again keeps the channel running where it is.
  snes_write(snes, 0x420C, 0x03);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0);
  u16 at = snes->dma->channels[1].tableAddress;
  hdma_line();
  EXPECT_EQ(snes->dma->channels[1].tableAddress, at);
  // Clearing and setting restarts it on its next line.
  snes_write(snes, 0x420C, 0x01);
  snes_write(snes, 0x420C, 0x03);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0x02);
  hdma_line();
  EXPECT_TRUE(g_bus.empty());
  hdma_line();
  EXPECT_EQ(g_bus, writes({{0x0E, 0x11}}));
  // Disabling drops a pending reload.
  snes_write(snes, 0x420C, 0x00);
  snes_write(snes, 0x420C, 0x02);
  snes_write(snes, 0x420C, 0x00);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0);
}

TEST_F(DmaTest, FirstLinePreviewLeavesTheTableAlone) {
  put_wram(0x6600, {0x02, 0x31, 0x01, 0x32, 0x00});
  put_wram(0x6700, {0x81, 0x00, 0x71, 0x00});
  put_wram(0x17100, {0x41, 0x42});
  channel(0, 0x00, 0x0D, 0x7E6600, 0);
  channel(1, 0x41, 0x21, 0x7E6700, 0, 0x7F);
  snes_write(snes, 0x420C, 0x03);
  dma_initHdma(snes->dma);

  Dma alone = *snes->dma;
  g_bus.clear();
  dma_primeHdmaFirstLine(snes->dma);
  std::vector<BusAccess> preview = g_bus;
  EXPECT_EQ(preview, writes({{0x0D, 0x31}, {0x21, 0x41}, {0x22, 0x42}}));
  EXPECT_EQ(std::memcmp(snes->dma->channels, alone.channels, sizeof alone.channels), 0);
  hdma_line();
  EXPECT_EQ(g_bus, preview);  // line 0's values a second time
  Dma afterPrime = *snes->dma;
  *snes->dma = alone;
  hdma_line();
  EXPECT_EQ(std::memcmp(snes->dma->channels, afterPrime.channels, sizeof alone.channels), 0);
  // A line that only holds (the second of channel 0's non-repeating entry) and an
  // ended table (channel 1) have nothing to preview.
  g_bus.clear();
  dma_primeHdmaFirstLine(snes->dma);
  EXPECT_TRUE(g_bus.empty());
}

TEST_F(DmaTest, BlockRoundTripAndTheOlderForm) {
  channel(3, 0x43, 0x22, 0x7F1234, 0x5678, 0x9A);
  snes->dma->channels[3].unitIndex = 2;
  snes->dma->dmaCountdown = 0x01020304;
  snes->dma->dmaBusy = 1;
  snes->dma->hdmaInitPending = 0x80;
  u8 buf[kDmaBlockSize + 16] = {};
  StateStream s = state_stream_memory(buf, sizeof buf, true);
  dma_saveload(snes->dma, &s);
  ASSERT_EQ(s.position, kDmaBlockSize);
  EXPECT_EQ(buf[3 * kDmaChannelSize + 16], 3);  // mode
  EXPECT_EQ(buf[210], 0x04);
  EXPECT_EQ(buf[214], 1);
  Dma saved = *snes->dma;
  dma_reset(snes->dma);
  snes->dma->hdmaInitPending = 0x11;
  StateStream l = state_stream_memory(buf, sizeof buf, false);
  dma_saveload(snes->dma, &l);
  ASSERT_FALSE(l.failed);
  EXPECT_EQ(l.position, kDmaBlockSize);
  EXPECT_EQ(std::memcmp(snes->dma->channels, saved.channels, sizeof saved.channels), 0);
  EXPECT_EQ(snes->dma->dmaCountdown, 0x01020304u);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0x11);  // not part of the block

  // The older block: 216 bytes, then the older picture-unit block's tag.
  std::vector<u8> old(kDmaLegacyBlockSize + 8);
  std::memcpy(old.data(), buf, 208);
  old[208] = 0x44;
  old[212] = 7;  // any non-zero busy byte reads as 1
  std::memcpy(old.data() + 216, "PPU0", 4);
  old[220] = kDmaLegacyPpuBlockSize & 0xFF;
  old[221] = (kDmaLegacyPpuBlockSize >> 8) & 0xFF;
  old[222] = (kDmaLegacyPpuBlockSize >> 16) & 0xFF;
  dma_reset(snes->dma);
  StateStream o = state_stream_memory(old.data(), old.size(), false);
  dma_saveload(snes->dma, &o);
  ASSERT_FALSE(o.failed);
  EXPECT_EQ(o.position, kDmaLegacyBlockSize);
  EXPECT_EQ(snes->dma->channels[3].count, 0x5678);
  EXPECT_EQ(snes->dma->dmaCountdown, 0x44u);
  EXPECT_EQ(snes->dma->dmaBusy, 1);

  // A bad mode, unit index, busy byte or any flag byte (bytes 14-23 of a record but
  // the mode) fails the stream and leaves the channels.
  struct Bad {
    size_t offset;
    u8 value;
  };
  std::vector<Bad> bad = {{3 * kDmaChannelSize + 16, 8}, {3 * kDmaChannelSize + 24, 4}, {214, 2}};
  for (size_t flag = 14; flag <= 23; flag++)
    if (flag != 16) bad.push_back({kDmaChannelSize + flag, 2});
  for (const Bad& b : bad) {
    u8 copy[sizeof buf];
    std::memcpy(copy, buf, sizeof buf);
    copy[b.offset] = b.value;
    dma_reset(snes->dma);
    StateStream f = state_stream_memory(copy, sizeof copy, false);
    dma_saveload(snes->dma, &f);
    EXPECT_TRUE(f.failed) << b.offset;
    EXPECT_EQ(snes->dma->channels[3].mode, 7);
  }
}

TEST(DmaHelpers, EstimateAndOffMapTest) {
  Dma dma{};
  EXPECT_EQ(dma_hdmaMasterEstimate(&dma), 0u);
  dma.channels[0].hdmaActive = 1;
  dma.channels[0].mode = 3;
  dma.channels[5].hdmaActive = 1;
  dma.channels[5].mode = 0;
  dma.channels[5].indirect = 1;
  EXPECT_EQ(dma_hdmaMasterEstimate(&dma), 224u * ((8 + 32) + (8 + 8 + 16)) + 4160);
  EXPECT_TRUE(dma_source_is_offmap(1, false, 0x80, 0x7FFF));
  EXPECT_TRUE(dma_source_is_offmap(5, false, 0xFF, 0x0000));
  EXPECT_FALSE(dma_source_is_offmap(2, false, 0x80, 0x1000));
  EXPECT_FALSE(dma_source_is_offmap(1, true, 0x80, 0x1000));
  EXPECT_FALSE(dma_source_is_offmap(1, false, 0x7F, 0x1000));
  EXPECT_FALSE(dma_source_is_offmap(1, false, 0x80, 0x8000));
  EXPECT_EQ(dma_hdma_pending_init_get(nullptr), 0);
  dma_hdma_pending_init_set(nullptr, 3);
  dma_hdma_pending_init_set(&dma, 0x21);
  EXPECT_EQ(dma_hdma_pending_init_get(&dma), 0x21);
}

}  // namespace
