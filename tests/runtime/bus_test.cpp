// Guest memory bus: address decoding over LoROM and HiROM images whose bytes
// encode their own offsets, word accesses at the edges, the WRAM hooks, access
// timing and the instruction commit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/runtime/bus_console_fixture.h"
#include "tests/support/rom_builder.h"

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

namespace {

// Every 4-aligned offset of each memory holds its offset, tagged by memory.
constexpr u32 kRomTag = 0x00000000, kWramTag = 0x10000000, kSramTag = 0x20000000;

// Stores each offset as a 32-bit word, so on a little-endian host WRAM offset 0x1E70 holds the
// bytes 70 1E 00 10. The condition o + 3 < size keeps the last store inside the buffer; one to
// three odd bytes at the end stay as they were, and size 0 writes nothing.
void encode(u8* p, u32 size, u32 tag) {
  for (u32 o = 0; o + 3 < size; o += 4) {
    u32 v = o | tag;
    std::memcpy(p + o, &v, 4);
  }
}

class Bus : public bus_test::BusConsole {
 public:
  // The hooks are process-wide and some tests register pointers to their own locals, so they are
  // cleared here even when a test stopped early. g_sram borrows the cartridge's RAM and is dropped
  // before the base class tears the console down.
  void TearDown() override {
    cpu_set_wram_read_filter_hook(nullptr);
    cpu_set_wram_write_filter_hook(nullptr);
    cpu_set_stage_window_store_hook(nullptr);
    cpu_set_wram_write_observers(nullptr, nullptr);
    cpu_set_write_logger(nullptr);
    cpu_set_timing_hooks(nullptr, nullptr);
    cpu_set_interp_pc_source(nullptr);
    cpu_swap_wram_read_context(nullptr);
    g_sram = nullptr;
    g_sram_size = 0;
    BusConsole::TearDown();
  }

  // A 1 MiB board with 8 KiB battery RAM (chipset 2) or none (chipset 0).
  void load(RomMap map, u8 chipset = 0x02, u32 size = 0x100000) {
    RomBuilder b(map, size);
    // The pattern goes in before header(), because encode covers the whole image and would
    // overwrite the header fields. Offsets inside the header therefore need not hold the pattern,
    // which is why tests compare such bytes with rom().
    encode(b.image.data(), size, kRomTag);
    RomHeaderSpec spec;
    spec.cart_type = chipset;
    spec.ram_size_code = 3;
    b.header(spec);
    load_image(b.image);
    // A fatal assertion inside load_image only returns from that helper, so the failure has to be
    // checked here before snes->cart is used.
    if (HasFatalFailure()) return;
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    encode(g_ram, kWramSize, kWramTag);
    if (g_sram) encode(g_sram, g_sram_size, kSramTag);
  }
  u32 read32(u8 bank, u16 addr) {
    // The cast to u16 wraps the second address within the bank. For $7E:1234 the two words are
    // 0x1234 and 0x1000, which join to 0x10001234: the WRAM tag plus the offset.
    return cpu_read16(&cpu, bank, addr) | (u32)cpu_read16(&cpu, bank, (u16)(addr + 2)) << 16;
  }
  u8 rom(u32 off) const { return snes->cart->rom[off]; }
};

enum class Src { Rom, Wram, Sram, OpenBus };
struct DecodeRow {
  u8 bank;
  u16 addr;
  Src src;
  u32 offset;
};

// Row offsets must be multiples of 4, since only there does a 32-bit read return one whole pattern
// word. The tag in the top byte then tells which memory answered, so a right offset in the wrong
// memory still fails.
void check_decode(Bus* t, CpuState* cpu, const std::vector<DecodeRow>& rows,
                  u32 (Bus::*read32)(u8, u16)) {
  for (const DecodeRow& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << (int)r.bank << ":" << r.addr);
    if (r.src == Src::OpenBus) {
      // Presetting the latch makes an unmapped read recognisable: the byte read returns 0x77 and
      // leaves it there, so the word read gets it twice, 0x7777.
      cpu->open_bus = 0x77;
      EXPECT_EQ(cpu_read8(cpu, r.bank, r.addr), 0x77);
      EXPECT_EQ(cpu->open_bus, 0x77);
      EXPECT_EQ(cpu_read16(cpu, r.bank, r.addr), 0x7777);
      continue;
    }
    u32 tag = r.src == Src::Rom ? kRomTag : r.src == Src::Wram ? kWramTag : kSramTag;
    EXPECT_EQ((t->*read32)(r.bank, r.addr), r.offset | tag);
    EXPECT_EQ(cpu_read8(cpu, r.bank, r.addr), (u8)r.offset);
    // The byte read must also leave its value on the bus. For offset 0x9234 both the result and
    // open_bus are 0x34.
    EXPECT_EQ(cpu->open_bus, (u8)r.offset);
  }
}

}  // namespace

TEST_F(Bus, LoRomDecodeTable) {
  // The ROM rows follow (bank & 0x7F) * 0x8000 + (addr & 0x7FFF), wrapped to the 1 MiB image.
  // $C1:1234 gives 0x41 * 0x8000 + 0x1234 = 0x209234, which wraps to 0x009234. Battery RAM offsets
  // wrap at 8 KiB, so $70:2000 is offset 0 again.
  load(RomMap::LoRom);
  check_decode(this, &cpu,
               {
                   {0x7E, 0x1234, Src::Wram, 0x01234},
                   {0x00, 0x1234, Src::Wram, 0x01234},  // low-RAM mirror
                   {0xBF, 0x0100, Src::Wram, 0x00100},
                   {0x7F, 0x0000, Src::Wram, 0x10000},
                   {0x7F, 0xFFF8, Src::Wram, 0x1FFF8},
                   {0x00, 0x8000, Src::Rom, 0x000000},
                   {0x01, 0x8000, Src::Rom, 0x008000},
                   {0x1F, 0xFFF8, Src::Rom, 0x0FFFF8},
                   {0x20, 0x8000, Src::Rom, 0x000000},
                   {0x80, 0xFF00, Src::Rom, 0x007F00},
                   {0x40, 0x1234, Src::Rom, 0x001234},  // $40:1234 is cartridge, not WRAM
                   {0xC1, 0x1234, Src::Rom, 0x009234},
                   {0x70, 0x0000, Src::Sram, 0x0000},
                   {0x70, 0x2000, Src::Sram, 0x0000},
                   {0x71, 0x0010, Src::Sram, 0x0010},
                   {0xF0, 0x1234, Src::Sram, 0x1234},
                   {0xFE, 0x0010, Src::Sram, 0x0010},  // the cartridge's banks, $F0-$FF
                   {0xFF, 0x1FF8, Src::Sram, 0x1FF8},
                   {0x70, 0x8000, Src::Rom, 0x080000},
                   {0x00, 0x6000, Src::OpenBus, 0},
                   {0x3F, 0x7FF8, Src::OpenBus, 0},
               },
               &Bus::read32);
}

TEST_F(Bus, HiRomDecodeTable) {
  // The ROM rows follow (bank & 0x3F) << 16 | addr, wrapped to 1 MiB: $D0:0004 gives 0x100004,
  // which wraps to 0x000004. Banks $00-$3F and $80-$BF show ROM only from $8000 up, with battery
  // RAM at $6000-$7FFF.
  load(RomMap::HiRom);
  check_decode(this, &cpu,
               {
                   {0x7E, 0x0000, Src::Wram, 0x00000},
                   {0x80, 0x1FF8, Src::Wram, 0x01FF8},
                   {0xC0, 0x0000, Src::Rom, 0x000000},
                   {0xCF, 0xFFF8, Src::Rom, 0x0FFFF8},
                   {0xD0, 0x0004, Src::Rom, 0x000004},
                   {0x40, 0x1234, Src::Rom, 0x001234},
                   {0x00, 0x8000, Src::Rom, 0x008000},
                   {0x80, 0x8000, Src::Rom, 0x008000},
                   {0x3F, 0xFFF8, Src::Rom, 0x0FFFF8},
                   {0x20, 0x6000, Src::Sram, 0x0000},
                   {0x21, 0x6000, Src::Sram, 0x0000},  // slot $2000 masked to 8 KiB
                   {0x00, 0x7000, Src::Sram, 0x1000},
                   {0xBF, 0x7FF8, Src::Sram, 0x1FF8},
               },
               &Bus::read32);
}

TEST_F(Bus, BatteryRamWritesReachTheCartridgeWindows) {
  load(RomMap::LoRom);
  struct Row {
    u8 bank;
    u16 addr;
    u32 offset;
  };
  // $7D:7FFF checks the 8 KiB mask: 0x7FFF & 0x1FFF is 0x1FFF, the last byte of the RAM.
  for (Row r : {Row{0x70, 0x0005, 0x0005}, Row{0x7D, 0x7FFF, 0x1FFF}, Row{0xF3, 0x0100, 0x0100},
                Row{0xFF, 0x0200, 0x0200}}) {
    cpu_write8(&cpu, r.bank, r.addr, 0xC3);
    EXPECT_EQ(g_sram[r.offset], 0xC3);
    EXPECT_EQ(cart_read(snes->cart, r.bank, r.addr), 0xC3);
    // The way back uses a different value, so the read below cannot pass on the byte left by the
    // CPU write. Together the two directions show that the bus and the cartridge map the address
    // to the same RAM byte.
    cart_write(snes->cart, r.bank, r.addr, 0x3C);
    EXPECT_EQ(cpu_read8(&cpu, r.bank, r.addr), 0x3C);
  }
  // ROM and the unmapped window drop writes.
  u8 before = rom(0x1234);
  // $00:9234 is image offset 0x1234, whose pattern byte is 0x34, so a zero that got through would
  // change it.
  cpu_write8(&cpu, 0x00, 0x9234, 0x00);
  cpu_write16(&cpu, 0x00, 0x9234, 0x0000);
  cpu_write8(&cpu, 0x00, 0x6000, 0x55);
  EXPECT_EQ(rom(0x1234), before);
}

TEST_F(Bus, Dsp1BoardWindows) {
  // This test builds its own board instead of calling load(), so neither WRAM nor battery RAM gets
  // the offset pattern.
  RomBuilder b(RomMap::LoRom, 0x80000);
  encode(b.image.data(), 0x80000, kRomTag);
  RomHeaderSpec spec;
  spec.cart_type = 0x03;
  spec.ram_size_code = 3;
  b.header(spec);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(snes_loadRom(snes, b.image.data(), (u32)b.image.size()));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(snes->cart->type, kCartDsp1);
  g_rom = snes->cart->rom;
  g_sram = snes->cart->ram;
  g_sram_size = (u32)snes->cart->ramSize;
  // Registers belong to the chip (none here: 0), RAM to both RAM windows.
  cpu.open_bus = 0x55;
  // The latch was set to 0x55, so a result of 0 shows that the chip's window answered and not the
  // open bus.
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x6000), 0);
  cpu_write8(&cpu, 0x20, 0x6004, 0x21);
  cpu_write8(&cpu, 0x70, 0x0008, 0x22);
  EXPECT_EQ(g_sram[0x0004], 0x21);
  EXPECT_EQ(g_sram[0x0008], 0x22);
  // Bank $A0 mirrors the $20 window. The high byte comes from RAM offset 0x0005, which nothing
  // here has written, so it is expected to be zero.
  EXPECT_EQ(cpu_read16(&cpu, 0xA0, 0x6004), 0x0021);
  EXPECT_EQ(cpu_read8(&cpu, 0xF0, 0x0008), 0x22);
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x8004), 0x04);
}

TEST_F(Bus, WordEdges) {
  load(RomMap::LoRom);
  // Four different bytes at the bank edges show where each high byte comes from. $7E:FFFF must
  // give 0x2211; running on into the next bank would give 0x3311.
  g_ram[0xFFFF] = 0x11;
  g_ram[0x0000] = 0x22;
  g_ram[0x10000] = 0x33;
  g_ram[0x1FFFF] = 0x44;
  EXPECT_EQ(cpu_read16(&cpu, 0x7E, 0xFFFF), 0x2211);  // wraps in its bank
  EXPECT_EQ(cpu_read16(&cpu, 0x7F, 0xFFFF), 0x3344);
  // The high byte is read last, so it is the one left on the bus.
  EXPECT_EQ(cpu.open_bus, 0x33);

  // Mirror's $1FFF: the high byte is a byte access at $2000 (nothing there: open bus).
  g_ram[0x1FFF] = 0x99;
  // The low byte 0x99 is latched first and then returned for the unmapped $2000. A plain word read
  // from the array would give 0x0099, because the pattern byte at 0x2000 is 0x00.
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x1FFF), 0x9999);

  // ROM words take the next byte of the image ...
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0xFFFF), (u16)(rom(0x7FFF) | rom(0x8000) << 8));
  // ... except at the image's last byte, where the next address is read instead.
  g_ram[0x0000] = 0xAB;
  // Address $0000 of the bank is the low-RAM mirror, so the 0xAB planted in g_ram[0] becomes the
  // high byte.
  EXPECT_EQ(cpu_read16(&cpu, 0x1F, 0xFFFF), (u16)(rom(0xFFFFF) | 0xAB << 8));
  EXPECT_EQ(cpu.open_bus, 0xAB);

  // LoROM unmapped window: both bytes are the open-bus byte.
  cpu.open_bus = 0x5E;
  // Only the low byte at $7FFF is unmapped. The high byte at $00:8000 is image offset 0, so the
  // word is 0x005E.
  EXPECT_EQ(cpu_read16(&cpu, 0x00, 0x7FFF), (u16)(0x5E | rom(0) << 8));

  // Battery RAM word at the RAM's end: the high byte is mapped on its own.
  g_sram[0x1FFF] = 0x12;
  g_sram[0x0000] = 0x34;
  // $70:2000 masks back to offset 0, hence 0x34 above 0x12. In the next check $70:7FFF masks to
  // 0x1FFF, while $70:8000 has already left RAM for ROM.
  EXPECT_EQ(cpu_read16(&cpu, 0x70, 0x1FFF), 0x3412);
  EXPECT_EQ(cpu_read16(&cpu, 0x70, 0x7FFF), (u16)(0x12 | rom(0x080000) << 8));
}

TEST_F(Bus, HiRomWordAtTheLastImageByte) {
  load(RomMap::HiRom);
  EXPECT_EQ(cpu_read16(&cpu, 0xC0, 0xFFFF), (u16)(rom(0xFFFF) | rom(0x10000) << 8));
  // No image byte follows 0xFFFFF, so the address wraps inside its bank: $CF:0000 is offset
  // 0x0F0000. $FF gives the same result because 0x3F0000 wraps to 0x0F0000 in a 1 MiB image.
  EXPECT_EQ(cpu_read16(&cpu, 0xCF, 0xFFFF), (u16)(rom(0xFFFFF) | rom(0xF0000) << 8));
  EXPECT_EQ(cpu_read16(&cpu, 0xFF, 0xFFFF), (u16)(rom(0xFFFFF) | rom(0xF0000) << 8));
}

namespace {
// Shared log of the hooks below. It outlives a test, so each test clears it before the writes or
// reads it wants to count.
std::vector<std::vector<u32>> s_notes;
u8 flip_filter(u32, u8 v) { return (u8)(v ^ 0xFF); }
const WramReadContext* s_seen_ctx;
WramReadContext s_seen;
// Logs the byte before changing it. The context is copied during the call because the bus may pass
// a temporary; the saved pointer is only for comparing identity afterwards.
u8 read_filter(u32 off, u8 v, const WramReadContext* ctx) {
  s_seen_ctx = ctx;
  s_seen = *ctx;
  s_notes.push_back({off, v});
  return (u8)(v + 1);
}
// The leading 1 or 2 records which observer ran, so a word reported as two bytes cannot pass for
// one word.
void byte_observer(u32 off, u8 o, u8 n) { s_notes.push_back({1, off, o, n}); }
void word_observer(u32 off, u16 o, u16 n) { s_notes.push_back({2, off, o, n}); }
void stage_hook(u32 off, u32 pc) { s_notes.push_back({off, pc}); }
void logger(u8 bank, u16 addr, u16 value, int width) { s_notes.push_back({bank, addr, value, (u32)width}); }
}  // namespace

TEST_F(Bus, WriteFilterAndObservers) {
  load(RomMap::LoRom);
  s_notes.clear();
  cpu_set_wram_write_filter_hook(flip_filter);
  cpu_set_wram_write_observers(byte_observer, word_observer);
  g_ram[0x0100] = 0x01;
  cpu_write8(&cpu, 0x7E, 0x0100, 0x0F);
  EXPECT_EQ(g_ram[0x0100], 0xF0);  // the filter's byte lands
  EXPECT_EQ(cpu.open_bus, 0x0F);   // the code's byte is on the bus
  cpu_write16(&cpu, 0x00, 0x0200, 0x1234);
  // Each byte of the word is filtered by itself: 0x34 becomes 0xCB and 0x12 becomes 0xED. The word
  // observer then gets the filtered value 0xEDCB.
  EXPECT_EQ(g_ram[0x0200], 0xCB);
  EXPECT_EQ(g_ram[0x0201], 0xED);
  // Non-adjacent WRAM bytes are two byte writes: the byte observer twice.
  cpu_write16(&cpu, 0x7E, 0xFFFF, 0xAA55);
  EXPECT_EQ(g_ram[0xFFFF], 0xAA);
  EXPECT_EQ(g_ram[0x0000], 0x55);
  // Old bytes come from the encoded WRAM: the word at $0200 held $0200, $FFFF held $10.
  EXPECT_EQ(s_notes, (std::vector<std::vector<u32>>{
                         {1, 0x0100, 0x01, 0xF0}, {2, 0x0200, 0x0200, 0xEDCB}, {1, 0xFFFF, 0x10, 0xAA}, {1, 0x0000, 0x00, 0x55}}));
}

// A WRAM byte write meets each hook on its own: the filter's byte lands, the observer,
// the stage window hook and the logger each see the write once; with none in place the
// byte is stored with the bus noted and the code's byte left on it.
TEST_F(Bus, EachWramWriteHookAloneSeesAByteWrite) {
  load(RomMap::LoRom);
  enum Hook { kNone, kFilter, kObserver, kStage, kLogger };
  u32 pc = 0x00ABCD;
  // The bus keeps a pointer to this local. TearDown resets it, and no guest access may happen
  // between the end of the test body and that reset.
  cpu_set_interp_pc_source(&pc);
  struct Row {
    Hook hook;
    u8 stored;
    std::vector<std::vector<u32>> notes;
  };
  // Offset 0x1E72 lies inside the range the stage hook reports, so one address serves every row.
  // The observer and stage hook get the WRAM offset, while the logger gets the bank and address as
  // written.
  const Row rows[] = {
      {kNone, 0x3C, {}},
      {kFilter, 0xC3, {}},
      {kObserver, 0x3C, {{1, 0x1E72, 0x00, 0x3C}}},
      {kStage, 0x3C, {{0x1E72, pc}}},
      {kLogger, 0x3C, {{0x80, 0x1E72, 0x3C, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.hook));
    if (r.hook == kFilter) cpu_set_wram_write_filter_hook(flip_filter);
    if (r.hook == kObserver) cpu_set_wram_write_observers(byte_observer, word_observer);
    if (r.hook == kStage) cpu_set_stage_window_store_hook(stage_hook);
    if (r.hook == kLogger) cpu_set_write_logger(logger);
    s_notes.clear();
    // These resets give the observer a known old byte and make sure the bus values checked below
    // come from this row's write.
    g_ram[0x1E72] = 0x00;
    cpu.open_bus = 0x00;
    snes->cart->cpuBusAddress = 0;
    cpu_write8(&cpu, 0x80, 0x1E72, 0x3C);
    EXPECT_EQ(g_ram[0x1E72], r.stored);
    EXPECT_EQ(cpu.open_bus, 0x3C);
    EXPECT_EQ(snes->cart->cpuBusAddress, 0x801E72u);
    EXPECT_EQ(s_notes, r.notes);
    // Hooks are removed after each row so that the next one runs alone.
    cpu_set_wram_write_filter_hook(nullptr);
    cpu_set_wram_write_observers(nullptr, nullptr);
    cpu_set_stage_window_store_hook(nullptr);
    cpu_set_write_logger(nullptr);
  }
}

TEST_F(Bus, ReadFilterSeesTheReadingContext) {
  load(RomMap::LoRom);
  cpu.S = 0x1FE0;
  cpu.Y = 0x0042;
  cpu.PB = 0x81;
  cpu.m = 0;
  cpu.x = 1;
  cpu.e = 0;
  g_ram[0x0300] = 0x10;
  s_notes.clear();
  cpu_set_wram_read_filter_hook(read_filter);
  EXPECT_TRUE(cpu_wram_read_filter_active());
  // The filter adds one, and unlike a filtered write the changed byte is also what stays on the
  // bus.
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x0300), 0x11);
  EXPECT_EQ(cpu.open_bus, 0x11);
  // With no context swapped in, the filter gets one built from the CpuState: the registers match
  // cpu, while pc is all ones and engine is 0.
  EXPECT_EQ(s_seen.pc, 0xFFFFFFFFu);
  EXPECT_EQ(s_seen.engine, 0);
  EXPECT_EQ(s_seen.S, 0x1FE0);
  EXPECT_EQ(s_seen.Y, 0x0042);
  EXPECT_EQ(s_seen.PB, 0x81);
  EXPECT_EQ(s_seen.m, 0);
  EXPECT_EQ(s_seen.x, 1);

  WramReadContext mine{0x018000, 0x1FF0, 7, 1, 1, 1, 1, 1};
  // The swap returns the previous context, so a nested user can put it back. mine is a local and
  // must be swapped out again before the test ends.
  EXPECT_EQ(cpu_swap_wram_read_context(&mine), nullptr);
  EXPECT_EQ(cpu_current_wram_context(), &mine);
  s_notes.clear();
  cpu_read16(&cpu, 0x7F, 0xFFFF);  // each byte filtered with its own offset
  EXPECT_EQ(s_seen_ctx, &mine);
  ASSERT_EQ(s_notes.size(), 2u);
  EXPECT_EQ(s_notes[0][0], 0x1FFFFu);
  EXPECT_EQ(s_notes[1][0], 0x10000u);
  EXPECT_EQ(cpu_swap_wram_read_context(nullptr), &mine);
  cpu_set_wram_read_filter_hook(nullptr);
  EXPECT_FALSE(cpu_wram_read_filter_active());
}

TEST_F(Bus, StageWindowHook) {
  u32 pc = 0x00ABCD;
  cpu_set_interp_pc_source(&pc);
  cpu_set_stage_window_store_hook(stage_hook);
  struct Row {
    u8 bank;
    u16 addr;
    int width;
    i64 reported;  // -1: no call
  };
  // The window is 0x1E72 to 0x1E79, and a word counts if either byte touches it. The reported
  // offset is then the odd one of the two bytes: 0x1E74 gives 0x1E75, and 0x1E71 stays 0x1E71
  // although it lies just below the window. Bank $7F has the same low address but a different WRAM
  // offset, so it is silent.
  for (Row r : {Row{0x7E, 0x1E71, 1, -1}, Row{0x7E, 0x1E72, 1, 0x1E72}, Row{0x00, 0x1E79, 1, 0x1E79},
                Row{0x7E, 0x1E7A, 1, -1}, Row{0x7E, 0x1E70, 2, -1}, Row{0x7E, 0x1E71, 2, 0x1E71},
                Row{0x00, 0x1E74, 2, 0x1E75}, Row{0x7E, 0x1E78, 2, 0x1E79}, Row{0x7E, 0x1E79, 2, 0x1E79},
                Row{0x7E, 0x1E7A, 2, -1}, Row{0x7F, 0x1E72, 1, -1}}) {
    s_notes.clear();
    if (r.width == 1)
      cpu_write8(&cpu, r.bank, r.addr, 1);
    else
      cpu_write16(&cpu, r.bank, r.addr, 1);
    if (r.reported < 0) {
      EXPECT_TRUE(s_notes.empty()) << std::hex << r.addr << " w" << r.width;
    } else {
      // This must be fatal, since the next line indexes the first note.
      ASSERT_EQ(s_notes.size(), 1u) << std::hex << r.addr << " w" << r.width;
      EXPECT_EQ(s_notes[0], (std::vector<u32>{(u32)r.reported, pc})) << std::hex << r.addr;
    }
  }
}

TEST_F(Bus, WriteLoggerSeesEveryWriteOnce) {
  load(RomMap::LoRom);
  s_notes.clear();
  cpu_set_write_logger(logger);
  cpu_write8(&cpu, 0x7E, 0x0010, 0x12);
  cpu_write16(&cpu, 0x7E, 0xFFFF, 0x3456);
  cpu_write16(&cpu, 0x00, 0x8000, 0x789A);
  // A word that wraps in its bank is still one entry of width 2, where the byte observer would get
  // two. The ROM write is logged although the ROM drops it.
  EXPECT_EQ(s_notes, (std::vector<std::vector<u32>>{
                         {0x7E, 0x0010, 0x12, 1}, {0x7E, 0xFFFF, 0x3456, 2}, {0x00, 0x8000, 0x789A, 2}}));
}

TEST_F(Bus, AccessSpeedTable) {
  struct Row {
    u32 address;
    u32 slow;  // g_memsel clear
    u32 fast;  // g_memsel set
  };
  // Rows sit on both sides of the region borders. g_memsel changes only $8000 and up in banks
  // $80-$BF and the banks from $C0; $00:8000 costs 8 either way.
  for (Row r : {Row{0x000000, 8, 8}, Row{0x001FFF, 8, 8}, Row{0x002100, 6, 6}, Row{0x003FFF, 6, 6},
                Row{0x004016, 12, 12}, Row{0x0041FF, 12, 12}, Row{0x004200, 6, 6}, Row{0x005FFF, 6, 6},
                Row{0x006000, 8, 8}, Row{0x007FFF, 8, 8}, Row{0x008000, 8, 8}, Row{0x3FFFFF, 8, 8},
                Row{0x400000, 8, 8}, Row{0x7E0000, 8, 8}, Row{0x7FFFFF, 8, 8}, Row{0x800000, 8, 8},
                Row{0x804016, 12, 12}, Row{0x808000, 8, 6}, Row{0xBFFFFF, 8, 6}, Row{0xC00000, 8, 6},
                Row{0xFFFFFF, 8, 6}}) {
    g_memsel = 0;
    EXPECT_EQ(cpu_region_speed(r.address), r.slow) << std::hex << r.address;
    g_memsel = 1;
    EXPECT_EQ(cpu_region_speed(r.address), r.fast) << std::hex << r.address;
  }
}

TEST_F(Bus, MemselWrittenThroughTheBus) {
  load(RomMap::LoRom);
  cpu_write8(&cpu, 0x00, 0x420D, 0xFF);
  // Writing 0xFF must store 1, not the raw byte.
  EXPECT_EQ(g_memsel, 1);
  EXPECT_EQ(cpu_region_speed(0x808000), 6u);
  cpu_write8(&cpu, 0x80, 0x420D, 0x00);
  EXPECT_EQ(cpu_region_speed(0x808000), 8u);
  // The paced forms charge each byte's time.
  g_memsel = 1;
  u64 t = cpu.master_clock;
  cpu_read16_paced(&cpu, 0x80, 0x8000);
  EXPECT_EQ(cpu.master_clock - t, 12u);
  t = cpu.master_clock;
  cpu_write8_paced(&cpu, 0x7E, 0x0000, 1);
  cpu_read8_paced(&cpu, 0x00, 0x4016);
  cpu_write16_paced(&cpu, 0x00, 0x1FFF, 0);
  // The terms are WRAM 8, $4016 12, then a word across two regions: $1FFF costs 8 and $2000 costs
  // 6, 34 in total.
  EXPECT_EQ(cpu.master_clock - t, 8u + 12u + 8u + 6u);
}

namespace {
int s_refresh_calls, s_pace_calls;
void refresh_hook() { s_refresh_calls++; }
void pace_hook() { s_pace_calls++; }
}  // namespace

TEST_F(Bus, InstructionCommit) {
  s_refresh_calls = s_pace_calls = 0;
  cpu_set_timing_hooks(refresh_hook, pace_hook);
  g_cpu.master_clock = 5000;
  cpu_instruction_timing_commit(&g_cpu);
  EXPECT_EQ(g_cpu.instruction_start, 5000u);
  // The commit also copies the CPU's clock to the console, and the second half shows that this
  // happens for another CpuState too.
  EXPECT_EQ(snes->masterClock, 5000u);
  EXPECT_EQ(s_refresh_calls, 1);
  EXPECT_EQ(s_pace_calls, 1);
  // Another CpuState: no APU pacing.
  cpu.master_clock = 6000;
  cpu_instruction_timing_commit(&cpu);
  EXPECT_EQ(cpu.instruction_start, 6000u);
  EXPECT_EQ(snes->masterClock, 6000u);
  EXPECT_EQ(s_refresh_calls, 2);
  EXPECT_EQ(s_pace_calls, 1);
}

TEST_F(Bus, IoCountersAndCartridgeBusAddress) {
  load(RomMap::LoRom);
  // The counters are global and keep running across tests, so only differences are checked.
  u64 m = g_main_cpu_cycles_estimate, a = g_apu_pace_cycles_estimate;
  cpu_read8(&cpu, 0x00, 0x4210);
  EXPECT_EQ(g_main_cpu_cycles_estimate - m, 256u);
  EXPECT_EQ(g_apu_pace_cycles_estimate - a, 0u);
  cpu_read8(&cpu, 0x80, 0x2140);
  cpu_read16(&cpu, 0x00, 0x2142);
  cpu_write16(&cpu, 0x00, 0x217E, 0);
  // Each I/O access adds 256 once, whether byte or word. $4210 counts for the main estimate only;
  // the three accesses in $2140-$217F count for both.
  EXPECT_EQ(g_main_cpu_cycles_estimate - m, 4 * 256u);
  EXPECT_EQ(g_apu_pace_cycles_estimate - a, 3 * 256u);
  // The same low address in $7E is WRAM and in $40 is cartridge ROM, so neither counts as I/O.
  cpu_read8(&cpu, 0x7E, 0x2140);
  cpu_read8(&cpu, 0x40, 0x2140);
  EXPECT_EQ(g_main_cpu_cycles_estimate - m, 4 * 256u);

  cpu_read8(&cpu, 0x12, 0x9876);
  EXPECT_EQ(snes->cart->cpuBusAddress, 0x129876u);
}

TEST_F(Bus, PlainRomFastPath) {
  u8 v = 0;
  EXPECT_FALSE(cpu_read8_plain_rom(&cpu, 0x00, 0x8000, &v));  // no ROM loaded
  load(RomMap::LoRom);
  cpu.open_bus = 0;
  ASSERT_TRUE(cpu_read8_plain_rom(&cpu, 0x01, 0x8004, &v));
  EXPECT_EQ(v, rom(0x8004));
  EXPECT_EQ(cpu.open_bus, v);
  EXPECT_EQ(snes->cart->cpuBusAddress, 0x018004u);
  // A refused read must leave the output alone, so 0x42 has to survive both calls below.
  v = 0x42;
  EXPECT_FALSE(cpu_read8_plain_rom(&cpu, 0x00, 0x7FFF, &v));
  EXPECT_FALSE(cpu_read8_plain_rom(&cpu, 0x7E, 0x8000, &v));
  EXPECT_EQ(v, 0x42);
  Snes* keep = g_snes;
  g_snes = nullptr;
  EXPECT_FALSE(cpu_read8_plain_rom(&cpu, 0x00, 0x8000, &v));
  g_snes = keep;
}

TEST_F(Bus, WithoutConsoleOrRomNothingCrashes) {
  Snes* keep = g_snes;
  g_snes = nullptr;
  g_ram[0x10] = 0x66;
  EXPECT_EQ(cpu_read8(&cpu, 0x00, 0x0010), 0x66);
  // Results are ignored from here on; returning at all is the check. Only the WRAM read above and
  // the battery RAM offset below have defined values, -1 meaning that no RAM is mapped.
  cpu_read16(&cpu, 0x00, 0x8000);
  cpu_read16(&cpu, 0xC0, 0xFFFF);
  cpu_write16(&cpu, 0x70, 0x0000, 0x1234);
  cpu_read8(&cpu, 0x00, 0x2140);
  cpu_write8(&cpu, 0x00, 0x2100, 0x80);
  EXPECT_EQ(cpu_sram_offset(0x70, 0x0000), -1);
  cpu_instruction_timing_commit(&cpu);
  // g_snes is global, so the console is put back before the fixture tears down.
  g_snes = keep;
}

// Runs in the death test's child process, so the environment and globals it changes never reach
// the other tests. The exit status carries the verdict: 0 only if both calls fell back to the
// start of the image and g_fail counted a single failure.
static void offrails_child() {
  setenv("OSTRELVANE_OFFRAILS_STDERR", "1", 1);
  static u8 image[4] = {9, 8, 7, 6};
  g_rom = image;
  cpu_state_init(&g_cpu, g_ram);
  g_cpu.PB = 0x12;
  g_cpu.DB = 0x34;
  u8* a = RomPtr(0x7E1234);
  u8* b = RomPtr(0x7F0000);
  std::_Exit(a == image && b == image && g_fail == 1 ? 0 : 1);
}

TEST(BusDeathTest, OffRailsRomPointerIsReportedOnce) {
  // The threadsafe style runs the binary anew for the child, so a report made earlier in this
  // process cannot use up the one expected line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so a second report line for $7F0000 would make it fail.
  EXPECT_EXIT(offrails_child(), testing::ExitedWithCode(0),
              "^\\[off-rails-romptr\\] addr=\\$7E1234 PB=\\$12 DB=\\$34 S=\\$01FF func=<none> interp=\\$000000\n$");
}
