// CX4 programs and the chip's own bus: DMA from and to every region with its wait
// states, bus transfers started by register access, skips, calls and returns,
// page changes, the CPU's register window as it reads back, suspension and the
// clock over long gaps.
#include <gtest/gtest.h>

#include <vector>

#include "base/state_stream.h"
#include "snes/coprocessors/cx4.h"

namespace {

// A CX4 on a 2 MiB LoROM with 256 KiB of cartridge RAM, both filled with mixed bytes.
struct Board {
  std::vector<u8> rom = std::vector<u8>(2u << 20);
  std::vector<u8> ram = std::vector<u8>(256u << 10);
  Cx4* x;
  u64 now = 1000;
  Board() {
    u32 seed = 0xC4C4;
    for (u8& v : rom) v = (u8)((seed = seed * 1103515245u + 12345u) >> 16);
    for (u8& v : ram) v = (u8)((seed = seed * 1103515245u + 12345u) >> 16);
    x = cx4_create(rom.data(), (i32)rom.size(), ram.data(), (i32)ram.size());
    testing::internal::CaptureStderr();
    cx4_load_firmware(x, nullptr);
    testing::internal::GetCapturedStderr();
    cx4_sync(x, now);
  }
  ~Board() { cx4_destroy(x); }
  void program(u32 offset, const std::vector<u16>& words) {
    for (size_t k = 0; k < words.size(); k++) {
      rom[offset + 2 * k] = (u8)words[k];
      rom[offset + 2 * k + 1] = (u8)(words[k] >> 8);
    }
  }
  void write24(u16 reg, u32 v) {
    for (int k = 0; k < 3; k++) cx4_write(x, (u16)(reg + k), (u8)(v >> (8 * k)));
  }
  // Loads the page at $00:8000 + bank * 512 words and starts at word pc.
  void start(u16 bank = 0, u8 pc = 0) {
    write24(0x7F49, 0x008000);
    cx4_write(x, 0x7F4D, (u8)bank);
    cx4_write(x, 0x7F4E, (u8)(bank >> 8));
    cx4_write(x, 0x7F4F, pc);
  }
  void dma(u32 source, u32 target, u16 length) {
    write24(0x7F40, source);
    cx4_write(x, 0x7F43, (u8)length);
    cx4_write(x, 0x7F44, (u8)(length >> 8));
    write24(0x7F45, target);
  }
  void run(u64 master = 200000) { cx4_sync(x, now += master); }
  // Cycles the chip spends on what it has to do, from one owed cycle on.
  i64 cost() {
    x->owed = 0;
    x->remainder = 0;
    cx4_sync(x, now += 2);  // two master cycles owe one CX4 cycle
    return 1 - x->owed;
  }
};

TEST(Cx4Bus, DmaReachesEveryRegionAtItsAddress) {
  struct Case {
    const char* what;
    u32 source, target;
    u32 rom_offset;  // of the source bytes; ~0: cartridge RAM, ~1: CX4 RAM, at ram_offset
    u32 ram_offset;
    int where;  // 0: CX4 RAM at index, 1: cartridge RAM at index
    u32 index;
    u16 length = 16;
  } cases[] = {
      {"ROM $00:8100 to CX4 RAM", 0x008100, 0x006020, 0x000100, 0, 0, 0x020},
      {"ROM $C0:0100 (the upper banks fold as the lower ones)", 0xC00100, 0x006020, 0x000100, 0, 0, 0x020},
      {"ROM $20:8000 past the first MiB", 0x208000, 0x006040, 0x100000, 0, 0, 0x040},
      {"ROM to cartridge RAM bank $74", 0x008100, 0x740010, 0x000100, 0, 1, 0x20010},
      {"ROM to cartridge RAM bank $77", 0x008100, 0x777FF0, 0x000100, 0, 1, 0x3FFF0},
      {"ROM to the last byte of the first RAM block", 0x008100, 0x006BFF, 0x000100, 0, 0, 0xBFF, 1},
      {"ROM to the second RAM block", 0x008100, 0x007000, 0x000100, 0, 0, 0x000},
      {"cartridge RAM to CX4 RAM", 0x700200, 0x006100, ~0u, 0x200, 0, 0x100},
      {"cartridge RAM bank $75 to CX4 RAM", 0x750300, 0x006100, ~0u, 0x28300, 0, 0x100},
      {"CX4 RAM $6BFF to cartridge RAM", 0x006BFF, 0x700000, ~1u, 0xBFF, 1, 0, 1},
      {"CX4 RAM $7000 to cartridge RAM", 0x007000, 0x700000, ~1u, 0x000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    for (u32 k = 0; k < 0xC00; k++) b.x->ram[k] = (u8)(k * 13 + 5);
    const std::vector<u8> cx4_ram(b.x->ram, b.x->ram + 0xC00), cart_ram = b.ram;
    b.dma(c.source, c.target, c.length);
    b.run();
    EXPECT_FALSE(cx4_owns_bus(b.x));
    EXPECT_FALSE(cx4_locked(b.x));
    for (u32 k = 0; k < c.length; k++) {
      u8 want = c.rom_offset == ~0u   ? cart_ram[c.ram_offset + k]
                : c.rom_offset == ~1u ? cx4_ram[c.ram_offset + k]
                                      : b.rom[c.rom_offset + k];
      u8 got = c.where == 0 ? b.x->ram[c.index + k] : b.ram[c.index + k];
      EXPECT_EQ(got, want) << "byte " << k;
    }
  }
}

TEST(Cx4Bus, DmaCostsTheWaitStatesOfBothEnds) {
  struct Case {
    u8 waits;  // $7F50: ROM waits << 4 | RAM waits
    u32 source;
    u32 target;
    i64 cycles;  // for 16 bytes
  } cases[] = {
      {0x33, 0x008100, 0x006000, 16 * (4 + 1)},  // ROM (3 waits) to CX4 RAM (no wait)
      {0x21, 0x008100, 0x006000, 16 * (3 + 1)},
      {0x21, 0x700000, 0x006000, 16 * (2 + 1)},  // cartridge RAM (1 wait)
      {0x05, 0x700000, 0x006000, 16 * (6 + 1)},
      {0x50, 0x008100, 0x700000, 16 * (6 + 1)},  // ROM to cartridge RAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "waits " << std::hex << (int)c.waits << " from " << c.source);
    Board b;
    cx4_write(b.x, 0x7F50, c.waits);
    EXPECT_EQ(cx4_read(b.x, 0x7F50), c.waits);
    b.dma(c.source, c.target, 16);
    EXPECT_EQ(b.cost(), c.cycles);
  }
}

TEST(Cx4Bus, DmaStartsOnlyWithTheTargetsBankWrittenWhileHalted) {
  Board b;
  b.write24(0x7F40, 0x008100);
  cx4_write(b.x, 0x7F43, 4);
  cx4_write(b.x, 0x7F44, 0);
  cx4_write(b.x, 0x7F45, 0x00);
  cx4_write(b.x, 0x7F46, 0x60);
  EXPECT_FALSE(cx4_owns_bus(b.x)) << "the target is not complete";
  cx4_write(b.x, 0x7F47, 0x00);
  EXPECT_TRUE(cx4_owns_bus(b.x));
  b.run();
  // While a program runs, the target's bank does not start a transfer.
  b.program(0, {0x0000, 0x0000, 0x0000, 0x0000, 0xFC00});
  b.start();
  cx4_write(b.x, 0x7F47, 0x00);
  EXPECT_FALSE(b.x->dma_enable);
}

// Programs at $00:8000. Word encodings: $64nn A := nn; $62rr MAR := register rr;
// $602E A := nothing, starting a ROM read at MAR; $E02F register $2F := A, a RAM
// write of MDR; $1C00 wait for the bus; $6003 A := MDR; $65nn MDR := nn; $FC00 halt.
TEST(Cx4Bus, ProgramBusTransfersLandWhenWaitedFor) {
  Board b;
  b.x->gpr[0] = 0x008123;
  b.x->gpr[1] = 0x700345;
  b.program(0, {0x6260, 0x602E, 0x1C00, 0x6003, 0xE060 | 2,  // gpr2 := ROM byte
                0x6261, 0x6577, 0xE02F, 0x1C00,               // cartridge RAM := $77
                0xFC00});
  b.start();
  b.run();
  ASSERT_TRUE(b.x->halt);
  EXPECT_EQ(b.x->gpr[2], b.rom[0x123]);
  EXPECT_EQ(b.ram[0x345], 0x77);

  // The wait lasts the transfer's wait states plus one.
  for (u8 waits : {0x33, 0x52}) {
    Board c;
    cx4_write(c.x, 0x7F50, waits);
    c.x->gpr[0] = 0x008123;
    c.program(0, {0x6260, 0x602E, 0x1C00, 0xFC00});
    c.x->cache_base = 0x8000;
    c.x->halt = 0;
    cx4_execute(c.x);  // fills the cache, MAR := gpr0
    cx4_execute(c.x);  // starts the read
    EXPECT_EQ(cx4_read(c.x, 0x7F5E) & 0xC0, 0xC0) << "busy while the transfer runs";
    EXPECT_TRUE(cx4_owns_bus(c.x));
    c.x->owed = 0;
    cx4_execute(c.x);
    EXPECT_EQ(-c.x->owed, (waits >> 4) + 1) << "waits " << std::hex << (int)waits;
    EXPECT_EQ(c.x->mdr, c.rom[0x123]);
  }
}

TEST(Cx4Programs, SkipsCallsReturnsAndPageChanges) {
  struct Case {
    const char* what;
    std::vector<u16> page0, page1;
    u16 bank;
    u32 a;             // A at the halt
    u16 last_word = 0;  // page 0's word 255
    bool preload = false;  // $7F48 := 1 first: the program runs from cache page 0
  } cases[] = {
      // A := 0; A += 0 (z set, n clear); skip if z; A := 5; halt.
      {"skip if z", {0x6400, 0x8400, 0x2601, 0x6405, 0xFC00}, {}, 0, 0},
      // A := $80 << 16 by shifting; A += 0 (n set); skip if n; A := 5; halt.
      {"skip if n", {0x6480, 0xDC10, 0x8400, 0x2701, 0x6405, 0xFC00}, {}, 0, 0x800000},
      {"no skip if n clear", {0x6401, 0x8400, 0x2701, 0x6405, 0xFC00}, {}, 0, 5},
      // Two calls deep and back: $80 + $10 + 1.
      {"nested calls",
       {0x2804, 0x8401, 0xFC00, 0x0000, 0x2808, 0x8410, 0x3C00, 0x0000, 0x8480, 0x3C00},
       {},
       0,
       0x91},
      {"nested calls in a high bank",
       {0x2804, 0x8401, 0xFC00, 0x0000, 0x2808, 0x8410, 0x3C00, 0x0000, 0x8480, 0x3C00},
       {},
       0x4000,
       0x91},
      // A jump to the page's last word, which halts.
      {"last word of the page", {0x08FF}, {}, 0, 0, 0xFC00, true},
      // P := 1 and run off cache page 0: page 1 is loaded from P.
      {"off the page into P's page", {0x7C01}, {0x6409, 0xFC00}, 0, 9, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    std::fill(b.rom.begin(), b.rom.begin() + 0x400, 0);
    b.program(0, c.page0);
    b.program(0x1FE, {c.last_word});
    b.program(0x200, c.page1);
    if (c.preload) cx4_write(b.x, 0x7F48, 1);
    b.start(c.bank);
    b.run();
    EXPECT_TRUE(b.x->halt);
    EXPECT_EQ(b.x->a, c.a);
    if (c.bank) {
      EXPECT_EQ(b.x->pb, c.bank) << "the return restored the whole bank";
    }
    EXPECT_LT(cx4_instructions_executed(b.x), 300u);
  }
}

TEST(Cx4Programs, RegisterMovesClearsAndRamAddressing) {
  struct Case {
    const char* what;
    u16 op;
    u32 a0, dpr0;
    u32 a, ramr, dpr, gpr3;
  } cases[] = {
      {"sign-extend a byte", 0x5900, 0x000080, 0, 0xFFFF80, 0, 0, 0x33},
      {"sign-extend a word", 0x5A00, 0x008001, 0, 0xFF8001, 0, 0, 0x33},
      {"swap with gpr3", 0xF003, 0x000001, 0, 0x33, 0, 0, 0x01},
      {"clear", 0xF800, 0x123456, 0x55, 0, 0, 0, 0x33},
      {"RAM byte at dpr + imm", 0x6C10, 0, 0x100, 0, 0x5A, 0x100, 0x33},
      {"RAM byte at A, $C00 reads $800", 0x6800, 0x000C00, 0, 0xC00, 0x77, 0, 0x33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board b;
    b.program(0, {c.op, 0xFC00});
    b.x->a = c.a0;
    b.x->dpr = c.dpr0;
    b.x->gpr[3] = 0x33;
    b.x->ram[0x110] = 0x5A;
    b.x->ram[0x800] = 0x77;
    b.x->cache_base = 0x8000;
    b.x->halt = 0;
    cx4_execute(b.x);
    EXPECT_EQ(b.x->a, c.a);
    EXPECT_EQ(b.x->ramr, c.ramr);
    EXPECT_EQ(b.x->dpr, c.dpr);
    EXPECT_EQ(b.x->gpr[3], c.gpr3);
  }
}

TEST(Cx4Window, RegistersReadBackAsTheChipKeepsThem) {
  struct Case {
    u16 address;
    u8 written, read;
  } cases[] = {
      {0x7F60, 0x12, 0x12}, {0x7F7F, 0x34, 0x34},  // the vectors, first and last
      {0x7F4C, 0x02, 0x02}, {0x7F4C, 0x03, 0x03}, {0x7F4C, 0xFD, 0x01},  // the page locks
      {0x7F4D, 0xAB, 0xAB}, {0x7F4E, 0xFF, 0x7F},                        // the program bank
      {0x7F50, 0x7F, 0x77}, {0x7F50, 0x12, 0x12},                        // the waits
      {0x7F51, 0x03, 0x01}, {0x7F52, 0x02, 0x00},
  };
  for (const Case& c : cases) {
    Board b;
    cx4_write(b.x, c.address, c.written);
    EXPECT_EQ(cx4_read(b.x, c.address), c.read) << std::hex << c.address << " := " << (int)c.written;
  }
  // The RAM blocks through the window, at their ends; past them is not RAM.
  Board w;
  for (u16 address : {0x6000, 0x6BFF, 0x7000, 0x7BFF}) {
    cx4_write(w.x, address, (u8)(address >> 4));
    EXPECT_EQ(cx4_read(w.x, address), (u8)(address >> 4)) << std::hex << address;
    EXPECT_EQ(w.x->ram[address & 0xFFF], (u8)(address >> 4)) << std::hex << address;
  }
  // The multiplier's halves written as registers: each keeps the other.
  cx4_write_register(w.x, 0x02, 0x123456);
  cx4_write_register(w.x, 0x01, 0xABCDEF);
  EXPECT_EQ(w.x->mul, 0xABCDEF123456ull);
  cx4_write_register(w.x, 0x02, 0x000001);
  EXPECT_EQ(w.x->mul, 0xABCDEF000001ull);
  // Writing $7F51 with bit 0 set takes back a pending interrupt.
  Board b;
  b.program(0, {0xFC00});
  b.start();
  b.run();
  ASSERT_TRUE(cx4_irq_pending(b.x));
  cx4_write(b.x, 0x7F51, 1);
  EXPECT_FALSE(cx4_irq_pending(b.x));
  EXPECT_EQ(cx4_read(b.x, 0x7F5E) & 2, 0);
}

TEST(Cx4Window, SuspensionLastsItsStepsAndEndsWhileHalted) {
  for (u16 reg : {0x7F56, 0x7F57, 0x7F5C}) {
    SCOPED_TRACE(reg);
    Board b;
    cx4_write(b.x, reg, 0);
    EXPECT_EQ(cx4_read(b.x, 0x7F5E) & 1, 1) << "suspended";
    EXPECT_EQ(b.cost(), (reg - 0x7F55) * 32);
    EXPECT_EQ(cx4_read(b.x, 0x7F5E) & 1, 0) << "the suspension ended";
  }
  Board b;
  cx4_write(b.x, 0x7F55, 0);  // until told otherwise
  b.run();
  EXPECT_EQ(cx4_read(b.x, 0x7F5E) & 1, 1);
  cx4_write(b.x, 0x7F5D, 0);
  EXPECT_EQ(cx4_read(b.x, 0x7F5E) & 1, 0);
}

TEST(Cx4Clock, TenSecondsOweExactlyTwoHundredMillionCycles) {
  Board b;
  b.x->owed = -200000001;
  b.x->remainder = 0;
  const u64 from = b.x->clock;
  cx4_sync(b.x, from + 10ull * 21477272);
  EXPECT_EQ(b.x->owed, -1);
  EXPECT_EQ(b.x->remainder, 0u);
}

TEST(Cx4Programs, TheRunRingKeepsTheNewestStartsOldestFirst) {
  for (u32 starts : {5u, 4095u, 4096u, 4100u}) {
    SCOPED_TRACE(starts);
    Board b;
    b.program(0, std::vector<u16>(256, 0xFC00));  // a halt at every start
    for (u32 k = 0; k < starts; k++) {
      b.start(0, (u8)k);
      b.run(5000);
    }
    std::vector<Cx4RunEntry> e(4200);
    const u32 kept = starts < 4096 ? starts : 4096;
    ASSERT_EQ(cx4_run_ring_copy(b.x, e.data(), (int)e.size()), (int)kept);
    for (u32 k = 0; k < kept; k++) {
      const u32 sequence = starts - kept + k;
      ASSERT_EQ(e[k].sequence, sequence) << k;
      ASSERT_EQ(e[k].program_counter, (u8)sequence) << k;
    }
  }
}

TEST(Cx4Programs, WithBothPagesLockedAProgramOutsideTheCacheHaltsAtOnce) {
  Board b;
  b.program(0, {0x6405, 0xFC00});
  cx4_write(b.x, 0x7F4C, 3);
  b.start();
  b.run();
  EXPECT_TRUE(b.x->halt);
  EXPECT_EQ(cx4_instructions_executed(b.x), 0u);
  EXPECT_EQ(b.x->a, 0u);
  EXPECT_TRUE(cx4_irq_pending(b.x));
}

// A loaded block with a value the chip cannot hold is refused and changes nothing.
TEST(Cx4State, OutOfRangeFieldsAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(Cx4*);
  } cases[] = {
      {"P past 15 bits", [](Cx4* x) { x->p = 0x8000; }},
      {"PB past 15 bits", [](Cx4* x) { x->pb = 0x8000; }},
      {"the cache's bank past 15 bits", [](Cx4* x) { x->cache_pb = 0x8000; }},
      {"A past 24 bits", [](Cx4* x) { x->a = 0x1000000; }},
      {"a stack entry past 24 bits", [](Cx4* x) { x->stack[7] = 0x1000000; }},
      {"a register past 24 bits", [](Cx4* x) { x->gpr[15] = 0x1000000; }},
      {"the product past 48 bits", [](Cx4* x) { x->mul = 1ull << 48; }},
      {"ROM waits past 7", [](Cx4* x) { x->rom_wait = 8; }},
      {"a bus countdown past 8", [](Cx4* x) { x->bus_countdown = 9; }},
      {"a suspension not in steps of 32", [](Cx4* x) { x->suspend_duration = 33; }},
      {"a flag of 2", [](Cx4* x) { x->irq = 2; }},
      {"owed past a second", [](Cx4* x) { x->owed = 20000001; }},
      {"the remainder at the master rate", [](Cx4* x) { x->remainder = 21477272; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board from, into;
    c.damage(from.x);
    std::vector<u8> image(8192);
    StateStream out = state_stream_memory(image.data(), image.size(), true);
    cx4_saveload(from.x, &out);
    ASSERT_FALSE(out.failed);
    into.x->a = 0x123;
    StateStream in = state_stream_memory(image.data(), out.position, false);
    cx4_saveload(into.x, &in);
    EXPECT_TRUE(in.failed);
    EXPECT_EQ(into.x->a, 0x123u);
  }
}

}  // namespace
