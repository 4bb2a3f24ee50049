// SuperFX: hand-encoded GSU programs with their exact cost in master cycles, the
// plot path's bitplane layout, the register window, bus ownership, the clock and
// the job log, and a savestate taken in the middle of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/state_stream.h"
#include "snes/coprocessors/superfx.h"

namespace {

// A GSU with 64 KiB of ROM (a program at $00:8000 is ROM offset 0) and 64 KiB of RAM.
struct Gsu {
  std::vector<u8> rom = std::vector<u8>(0x10000);
  std::vector<u8> ram = std::vector<u8>(0x10000);
  SuperFx* g = nullptr;
  u64 now = 1000;

  explicit Gsu(std::vector<u8> program, u32 ramSize = 0x10000) {
    std::copy(program.begin(), program.end(), rom.begin());
    ram.resize(ramSize);
    g = superfx_create(rom.data(), (i32)rom.size(), ramSize ? ram.data() : nullptr, (i32)ramSize);
    superfx_sync(g, now);  // the first sync adopts the console's clock
  }
  ~Gsu() { superfx_destroy(g); }
  void start(u16 pc = 0x8000) {
    superfx_cpu_write_io(g, 0x3034, 0);
    superfx_cpu_write_io(g, 0x301E, (u8)pc);
    superfx_cpu_write_io(g, 0x301F, (u8)(pc >> 8));
  }
  void run(u64 cycles) { superfx_sync(g, now += cycles); }
  SuperFxJob last_job() {
    SuperFxJob j{};
    superfx_job_log(&j, 1);
    return j;
  }
  u16 r(int n) { return superfx_reg(g, n); }
};

struct CostCase {
  const char* name;
  std::vector<u8> program;
  u8 clsr;
  u64 cycles;  // from the start of the job to STOP
};

class GsuCost : public testing::TestWithParam<CostCase> {};

TEST_P(GsuCost, ProgramCostsExactlyItsAccesses) {
  const CostCase& c = GetParam();
  Gsu t(c.program);
  superfx_cpu_write_io(t.g, 0x3039, c.clsr);
  t.start();
  u64 started = t.now;
  t.run(5000);
  EXPECT_FALSE(superfx_is_running(t.g));
  SuperFxJob j = t.last_job();
  EXPECT_EQ(j.start_master, started);
  EXPECT_EQ(j.pc24, 0x8000u);
  EXPECT_EQ(j.stop_master - j.start_master, c.cycles);
}

// S = slow access (6, or 5 at 21 MHz), F = fast access (2, or 1).
INSTANTIATE_TEST_SUITE_P(
    Programs, GsuCost,
    testing::Values(
        // NOP in the pipeline, IBT R0,#$12 (two fetches), STOP: 4 S from ROM.
        CostCase{"ibt_from_rom", {0xA0, 0x12, 0x00}, 0, 24}, CostCase{"ibt_from_rom_21mhz", {0xA0, 0x12, 0x00}, 1, 20},
        // CACHE, then IBT fills line 0 (16 S) and the rest is read from the cache: 18 S + 2 F.
        CostCase{"cache_line_fill", {0x02, 0xA0, 0x12, 0x00}, 0, 112},
        CostCase{"cache_line_fill_21mhz", {0x02, 0xA0, 0x12, 0x00}, 1, 92},
        // IWT R14 starts the ROM buffer; the next fetch from ROM waits it out: 7 S.
        CostCase{"rom_buffer_wait", {0xFE, 0x10, 0x80, 0xEF, 0x00}, 0, 42},
        // STW buffers two byte writes, the second waiting out the first: 9 S.
        CostCase{"ram_buffer_word_store", {0xA0, 0x34, 0xA1, 0x20, 0x31, 0x41, 0x00}, 0, 54},
        // MULT without fast multiply costs one extra fast access: 5 S + 1 F.
        CostCase{"mult_extra_cycle", {0xA0, 0x05, 0x80, 0x00}, 0, 5 * 6 + 2}),
    [](const testing::TestParamInfo<CostCase>& i) { return i.param.name; });

TEST(GsuPrograms, ResultsOfTheCostProgramsAndFlags) {
  Gsu ibt({0xA0, 0xF2, 0x00});  // IBT sign-extends
  ibt.start();
  ibt.run(5000);
  EXPECT_EQ(ibt.r(0), 0xFFF2);

  Gsu getb({0xFE, 0x10, 0x80, 0xEF, 0x00});
  getb.rom[0x10] = 0x5A;
  getb.start();
  getb.run(5000);
  EXPECT_EQ(getb.r(14), 0x8010);
  EXPECT_EQ(getb.r(0), 0x5A);

  // IBT R0,#$34; IWT R2,#$AB12; WITH R2; STW (R0): the word lands low byte first.
  Gsu store({0xA0, 0x34, 0xF2, 0x12, 0xAB, 0x22, 0x30, 0x00});
  store.start();
  store.run(5000);
  EXPECT_EQ(store.ram[0x34], 0x12);
  EXPECT_EQ(store.ram[0x35], 0xAB);

  // SUB R0 - R1 with a borrow: $0001 - $0002 = $FFFF, CY clear, S set; then STOP.
  Gsu sub({0xA0, 0x01, 0xA1, 0x02, 0x61, 0x00});
  sub.start();
  sub.run(5000);
  EXPECT_EQ(sub.r(0), 0xFFFF);
  u8 sfr = superfx_cpu_read_io(sub.g, 0x3030);
  EXPECT_EQ(sfr & 0x04, 0) << "no carry after a borrow";
  EXPECT_NE(sfr & 0x08, 0) << "sign set";

  // A taken branch runs its delay slot: BRA +3 runs INC R3, skips IBT R4 and lands on IBT R5.
  Gsu bra({0x05, 0x03, 0xD3, 0xA4, 0x09, 0xA5, 0x0B, 0x00});
  bra.start();
  bra.run(5000);
  EXPECT_EQ(bra.r(3), 1) << "delay slot";
  EXPECT_EQ(bra.r(4), 0) << "skipped";
  EXPECT_EQ(bra.r(5), 0x0B) << "target";
}

TEST(GsuPlot, PixelsLandInTheBitplanesLeftmostInBit7) {
  // COLOR 3, PLOT (0,0) and (7,1); RPIX (0,0) flushes both caches and reads 3 back.
  Gsu t({0xA0, 0x03, 0x4E,              // IBT R0,#3; COLOR
         0xA1, 0x00, 0xA2, 0x00, 0x4C,  // R1 = 0, R2 = 0, PLOT
         0xA1, 0x07, 0xA2, 0x01, 0x4C,  // R1 = 7, R2 = 1, PLOT
         0xA1, 0x00, 0xA2, 0x00,        // back to (0,0)
         0x3D, 0x4C, 0x00});            // RPIX into R0, STOP
  superfx_cpu_write_io(t.g, 0x3038, 1);  // screen base $0400
  t.start();
  t.run(20000);
  EXPECT_EQ(t.r(0), 3);
  // 2 bits per pixel, 128 lines: row y of character 0 holds planes 0 and 1 at +2y, +2y+1.
  EXPECT_EQ(t.ram[0x400], 0x80);
  EXPECT_EQ(t.ram[0x401], 0x80);
  EXPECT_EQ(t.ram[0x402], 0x01);
  EXPECT_EQ(t.ram[0x403], 0x01);
}

// Where PLOT puts a pixel and RPIX finds it, for every screen height and colour
// depth: (139, 77) is column 17, row 9 of the characters, line 5 of its character
// and bit 4 of each plane byte. The character is column x 16, 20 or 24 + row by
// height, and in object mode (height bits 3, or POR bit 4) the 16 x 16 layout of
// 128-pixel halves; each takes bits-per-pixel x 8 bytes.
TEST(GsuPlot, CharacterAddressOfEveryHeightAndDepth) {
  struct Case {
    const char* name;
    u8 scmr, por;
    int bpp;
    u16 address;  // plane 0's byte
  } cases[] = {
      {"2bpp_128", 0x00, 0x00, 2, 0x119A}, {"2bpp_160", 0x04, 0x00, 2, 0x15DA},
      {"2bpp_192", 0x20, 0x00, 2, 0x1A1A}, {"2bpp_object", 0x24, 0x00, 2, 0x191A},
      {"4bpp_128", 0x01, 0x00, 4, 0x232A}, {"4bpp_160", 0x05, 0x00, 4, 0x2BAA},
      {"4bpp_192", 0x21, 0x00, 4, 0x342A}, {"4bpp_object", 0x25, 0x00, 4, 0x322A},
      {"4bpp_128_object_option", 0x01, 0x10, 4, 0x322A}, {"mode_2_is_4bpp", 0x02, 0x00, 4, 0x232A},
      {"8bpp_128", 0x03, 0x00, 8, 0x464A}, {"8bpp_160", 0x07, 0x00, 8, 0x574A},
      {"8bpp_192", 0x23, 0x00, 8, 0x684A}, {"8bpp_object", 0x27, 0x00, 8, 0x644A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u8 colour = (u8)((1 << c.bpp) - 1);  // every plane set
    // COLOR from R3, CMODE from R0, PLOT at (139, 77), RPIX of (139, 77) into R4.
    Gsu t({0xF3, colour, 0x00, 0x23, 0x4E, 0xA0, c.por, 0x3D, 0x4E,  //
           0xA1, 0x8B, 0xA2, 0x4D, 0x4C, 0xA1, 0x8B, 0x24, 0x3D, 0x4C, 0x00});
    superfx_cpu_write_io(t.g, 0x303A, c.scmr);
    t.start();
    t.run(20000);
    EXPECT_EQ(t.r(4), colour);
    std::vector<u8> want(t.ram.size(), 0);
    for (int n = 0; n < c.bpp; n++) want[c.address + (n & 1) + 16 * (n >> 1)] = 0x10;
    for (size_t a = 0; a < t.ram.size(); a++)
      if (t.ram[a] != want[a])
        ADD_FAILURE() << "RAM $" << std::hex << a << " = $" << int(t.ram[a]) << " instead of $" << int(want[a]);
  }
}

TEST(GsuPlot, EightPixelsOfAGroupAreWrittenWithoutReadingBack) {
  // A full group moves to the secondary cache and its flush writes each plane byte
  // (2 S per plane, no read); a partial group first reads each byte.
  auto cost = [](int pixels) {
    std::vector<u8> p = {0xA0, 0x01, 0x4E, 0xA1, 0x00, 0xA2, 0x00};
    for (int i = 0; i < pixels; i++) p.push_back(0x4C);
    p.insert(p.end(), {0x3D, 0x4C, 0x00});
    Gsu t(p);
    t.ram[0] = 0xFF;  // stale bits a partial flush keeps
    t.start();
    t.run(20000);
    SuperFxJob j = t.last_job();
    return std::pair<u64, u8>(j.stop_master - j.start_master, t.ram[0]);
  };
  auto [full, fullByte] = cost(8);
  auto [seven, sevenByte] = cost(7);
  EXPECT_EQ(fullByte, 0xFF);
  EXPECT_EQ(sevenByte, 0xFF) << "the eighth pixel's stale bit survives";
  // One fetch less, but two plane reads more.
  EXPECT_EQ(seven + 6, full + 2 * 6);
}

TEST(GsuInterface, RegisterWindowAndBusOwnership) {
  Gsu t({0x01, 0x05, 0xFE, 0x01, 0x00});  // NOP; BRA -2 (spins); ... never stops
  superfx_cpu_write_io(t.g, 0x303A, 0x18);  // RON and RAN
  t.ram[0] = 0x77;
  t.rom[0x7FEA] = 0x99;
  EXPECT_EQ(superfx_cpu_read_rom(t.g, 0x7FEA, 0), 0x99);
  EXPECT_EQ(superfx_cpu_read_ram(t.g, 0, 0), 0x77);
  t.start();
  t.run(300);
  ASSERT_TRUE(superfx_is_running(t.g));
  EXPECT_EQ(superfx_cpu_read_rom(t.g, 0x7FEA, 0), 0x08) << "vector pattern while the GSU owns the ROM";
  EXPECT_EQ(superfx_cpu_read_ram(t.g, 0, 0), 0x00) << "open bus while the GSU owns the RAM";

  // Clearing GO stops it, zeroes CBR and flushes the cache.
  superfx_cpu_write_io(t.g, 0x3030, 0);
  EXPECT_FALSE(superfx_is_running(t.g));
  EXPECT_EQ(superfx_cpu_read_rom(t.g, 0x7FEA, 0), 0x99);

  // Cache RAM through $3100: writing a line's last byte marks it valid; $3034 flushes all.
  for (int i = 0; i < 512; i++) superfx_cpu_write_io(t.g, (u16)(0x3100 + i), (u8)i);
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3105), 5);
  for (int l = 0; l < 32; l++) EXPECT_TRUE(t.g->cache_valid[l]);
  superfx_cpu_write_io(t.g, 0x3034, 1);
  for (int l = 0; l < 32; l++) EXPECT_FALSE(t.g->cache_valid[l]);
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3034), 1);
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x303B), 4) << "version";
}

TEST(GsuInterface, StopRaisesTheIrqUntilSfrHighIsRead) {
  for (u8 cfgr : {0x00, 0x80}) {
    Gsu t({0x00});
    superfx_cpu_write_io(t.g, 0x3037, cfgr);
    t.start();
    t.run(100);
    EXPECT_EQ(t.g->irq, cfgr ? 0 : 1);
    EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3031) & 0x80, cfgr ? 0 : 0x80);
    EXPECT_EQ(t.g->irq, 0);
    EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3031) & 0x80, 0);
  }
}

TEST(GsuClock, OwedCyclesStepBoundAndStartingClock) {
  Gsu t({0x00});
  // Created far into a session: the first sync takes the console's clock, nothing is owed.
  superfx_reset(t.g);
  superfx_sync(t.g, 50'000'000'000ull);
  EXPECT_EQ(t.g->clock, 50'000'000'000ull);
  EXPECT_EQ(t.g->owed, 0);
  // Five owed cycles run nothing and stay owed; a sixth runs an idle step.
  superfx_sync(t.g, 50'000'000'005ull);
  EXPECT_EQ(t.g->owed, 5);
  superfx_sync(t.g, 50'000'000'006ull);
  EXPECT_EQ(t.g->owed, 0);
  // A target behind the clock resets the clock and runs nothing.
  superfx_sync(t.g, 1000);
  EXPECT_EQ(t.g->clock, 1000u);
  EXPECT_EQ(t.g->owed, 0);
  // One sync runs at most 2,000,000 steps: an endless loop keeps the rest owed.
  Gsu spin({0x05, 0xFE, 0x01});
  spin.start();
  spin.run(100'000'000);
  EXPECT_TRUE(superfx_is_running(spin.g));
  EXPECT_GT(spin.g->owed, 6);
}

TEST(GsuJobLog, KeepsTheNewest4096JobsOldestFirst) {
  Gsu t({0x00});
  for (u32 i = 1; i <= 5000; i++) {
    superfx_cpu_write_io(t.g, 0x301E, (u8)i);
    superfx_cpu_write_io(t.g, 0x301F, (u8)(i >> 8));
    t.run(200);
  }
  std::vector<SuperFxJob> out(4096);
  ASSERT_EQ(superfx_job_log(out.data(), 4096), 4096);
  EXPECT_EQ(out.front().pc24, 905u);
  EXPECT_EQ(out.back().pc24, 5000u);
  for (const SuperFxJob& j : out) EXPECT_NE(j.stop_master, 0u);
  EXPECT_EQ(superfx_job_log(out.data(), 0), 0);
  EXPECT_EQ(superfx_job_log(out.data(), 3), 3);
  EXPECT_EQ(out[2].pc24, 5000u);
}

TEST(GsuRam, MissingOrOddSizedRamIsGuarded) {
  // STW (R1) with R1 = $1900 then LDW back: 6 KiB of RAM wraps the offset, no RAM drops it.
  std::vector<u8> p = {0xA0, 0x42, 0xF1, 0x00, 0x19, 0x31, 0xA0, 0x00, 0x41, 0x00};
  Gsu odd(p, 0x1800);
  odd.start();
  odd.run(5000);
  EXPECT_EQ(odd.r(0), 0x42);
  EXPECT_EQ(odd.ram[0x1900 % 0x1800], 0x42);
  Gsu none(p, 0);
  none.start();
  none.run(5000);
  EXPECT_EQ(none.r(0), 0);
  EXPECT_EQ(superfx_cpu_read_ram(none.g, 0x1900, 0), 0);
  superfx_cpu_write_ram(none.g, 0x1900, 1);
}

TEST(GsuSaveload, AJobResumesIdenticallyFromAState) {
  // IBT R12,#100; IWT R13,#$8006; loop at $8006: INC R3; LOOP; NOP (delay slot); STOP.
  std::vector<u8> p = {0xAC, 0x64, 0xFD, 0x06, 0x80, 0x01, 0xD3, 0x3C, 0x01, 0x00};
  Gsu a(p), b(p);
  a.start();
  a.run(600);
  ASSERT_TRUE(superfx_is_running(a.g));
  std::vector<u8> buf(4096);
  StateStream save = state_stream_memory(buf.data(), buf.size(), true);
  superfx_saveload(a.g, &save);
  ASSERT_FALSE(save.failed);
  StateStream load = state_stream_memory(buf.data(), buf.size(), false);
  superfx_saveload(b.g, &load);
  ASSERT_FALSE(load.failed);
  b.now = a.now;
  a.run(100000);
  b.run(100000);
  EXPECT_EQ(a.r(3), 100);
  EXPECT_EQ(b.r(3), 100);
  EXPECT_EQ(std::memcmp(static_cast<SuperFxState*>(a.g), static_cast<SuperFxState*>(b.g), sizeof(SuperFxState)), 0);
}

TEST(GsuHooks, RedirectSkipsTheInstructionAndListRemovalMovesTheLast) {
  Gsu t({0xA0, 0x11, 0xA1, 0x22, 0x00});
  auto jump = [](SuperFx* g, u32, void*, void*) { superfx_hook_redirect(g, 0x8002); };
  auto nop = [](SuperFx*, u32, void* user, void*) { ++*(int*)user; };
  int calls = 0;
  ASSERT_TRUE(superfx_set_pc_hook(t.g, 0x008000, jump, nullptr));
  ASSERT_TRUE(superfx_set_pc_hook(t.g, 0x009000, nop, &calls));
  ASSERT_TRUE(superfx_set_pc_hook(t.g, 0x00A000, nop, &calls));
  ASSERT_TRUE(superfx_set_pc_hook(t.g, 0x009000, nullptr, nullptr));  // remove the middle one
  ASSERT_EQ(t.g->hook_count, 2);
  EXPECT_EQ(t.g->hooks[1].address, 0x00A000u);
  t.start();
  t.run(5000);
  EXPECT_EQ(t.r(0), 0) << "the hooked IBT R0 never ran";
  EXPECT_EQ(t.r(1), 0x22);
  superfx_clear_pc_hooks(t.g);
  EXPECT_EQ(t.g->hook_count, 0);
}

TEST(GsuReplay, PresentationReplayRerunsAJobOnACopy) {
  // IBT R0,#$42; SM ($0010),R0; STOP.
  Gsu t({0xA0, 0x42, 0x3E, 0xF0, 0x10, 0x00, 0x00});
  struct Seen {
    int starts = 0, finishes = 0;
    u8 copied = 0;
    SuperFx* copy = nullptr;
  } seen;
  auto on_start = [](void* user, SuperFx*, u8*) -> u8 {
    ((Seen*)user)->starts++;
    return 1;
  };
  auto on_finish = [](void* user, SuperFx* copy) {
    Seen* s = (Seen*)user;
    s->finishes++;
    s->copy = copy;
    if (copy) s->copied = copy->ram[0x10];
  };
  EXPECT_FALSE(superfx_set_presentation_replay(t.g, 0, 0x8000, on_start, on_finish, &seen)) << "needs mode 2";
  superfx_set_enhancement_mode(t.g, 2);
  ASSERT_TRUE(superfx_set_presentation_replay(t.g, 0, 0x8000, on_start, on_finish, &seen));
  t.start();
  t.run(5000);
  EXPECT_EQ(seen.starts, 1);
  EXPECT_EQ(seen.finishes, 1);
  ASSERT_NE(seen.copy, nullptr);
  EXPECT_EQ(seen.copied, 0x42) << "the copy ran the job on its own RAM";
  EXPECT_EQ(t.ram[0x10], 0x42);
  EXPECT_NE(seen.copy->ram, t.ram.data());

  // A snapshot runs a copy to the end of the job; the live GSU and its RAM stay as they are.
  std::vector<u8> ram_copy(t.ram.size());
  SuperFx out;
  t.start();
  EXPECT_FALSE(superfx_replay_snapshot(t.g, t.ram.data(), &out)) << "the live RAM is refused";
  ASSERT_TRUE(superfx_replay_snapshot(t.g, ram_copy.data(), &out));
  EXPECT_EQ(ram_copy[0x10], 0x42);
  EXPECT_TRUE(superfx_is_running(t.g));
}

TEST(GsuWidescreen, ReplayDrawsPastTheNativeWidthIntoTheWideFrame) {
  // LM R1,($1002) (the right bound b); IBT R2,#5; IBT R0,#1; COLOR; PLOT; STOP.
  std::vector<u8> p = {0x3D, 0xF1, 0x02, 0x10, 0xA2, 0x05, 0xA0, 0x01, 0x4E, 0x4C, 0x00};
  for (u16 b : {255, 768}) {
    Gsu t(p);
    superfx_set_enhancement_mode(t.g, 1);
    superfx_set_widescreen(t.g, 300, 0, 0x8000, 0x1000, 0x1002, 128);
    EXPECT_EQ(t.g->ws_extension, 288) << "the extension is capped";
    superfx_set_widescreen(t.g, 16, 0, 0x8000, 0x1000, 0x1002, 128);
    t.ram[0x1002] = (u8)b;
    t.ram[0x1003] = (u8)(b >> 8);
    t.ram[0] = 0x80;  // a native pixel at (0,0) before the job
    t.start();
    t.run(20000);
    superfx_latch_widescreen_frame(t.g);
    const u8 *pixels = nullptr, *coverage = nullptr;
    int width = 0, lines = 0;
    bool got = superfx_get_widescreen_frame(t.g, &pixels, &coverage, &width, &lines);
    if (b == 768) {
      EXPECT_FALSE(got) << "b + 2E = 800 takes no snapshot";
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(width, 255 + 32 + 1);
    EXPECT_EQ(lines, 128);
    EXPECT_EQ(pixels[0 * width + 16], 1) << "the native picture shifted by E";
    EXPECT_EQ(pixels[5 * width + 255 + 32], 1) << "the widened bound plotted past 256";
    EXPECT_EQ(coverage[5 * width + 255 + 32], 1);
    EXPECT_EQ(t.ram[0x1002], 255) << "the live RAM keeps its bounds";
  }
}

TEST(GsuPrograms, BankSixtyOutsideTheCacheReadsZeroAndStops) {
  Gsu t({0x00});
  superfx_cpu_write_io(t.g, 0x3034, 0x60);
  superfx_cpu_write_io(t.g, 0x301E, 0x00);
  superfx_cpu_write_io(t.g, 0x301F, 0x90);
  t.run(200);
  EXPECT_FALSE(superfx_is_running(t.g));
  EXPECT_EQ(t.r(15), 0x9002) << "NOP from the pipeline, then the STOP read as 0";
}

TEST(GsuPlot, TransparencyByModeAndOptions) {
  struct Case {
    const char* name;
    u8 scmr, por, colr;
    bool plotted;
  } cases[] = {
      {"4bpp_low_nibble_zero", 0x01, 0x00, 0xF0, false},
      {"4bpp_colour", 0x01, 0x00, 0x01, true},
      {"8bpp_high_colour", 0x03, 0x00, 0xF0, true},
      {"8bpp_freeze_high_low_nibble_zero", 0x03, 0x08, 0xF0, false},
      {"8bpp_zero", 0x03, 0x00, 0x00, false},
      {"opaque_option", 0x01, 0x01, 0x00, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // COLOR from R3, then CMODE from R0, PLOT at (0,0), RPIX back into R4.
    Gsu t({0xF3, c.colr, 0x00, 0x23, 0x4E, 0xA0, c.por, 0x3D, 0x4E, 0x4C,  //
           0xA1, 0x00, 0x24, 0x3D, 0x4C, 0x00});
    t.ram[0] = 0x00;
    superfx_cpu_write_io(t.g, 0x303A, c.scmr);
    superfx_cpu_write_io(t.g, 0x3038, 1);
    t.start();
    t.run(20000);
    // A plotted pixel of any colour leaves some plane bit of (0,0) set, except opaque colour 0.
    bool any = false;
    for (int k = 0; k < 64; k++) any |= (t.ram[0x400 + k] & 0x80) != 0;  // up to 8 planes
    if (c.colr)
      EXPECT_EQ(any, c.plotted);
    else
      EXPECT_FALSE(any);
    EXPECT_EQ(t.r(4) != 0, c.plotted && c.colr != 0);
  }
}

}  // namespace

namespace {

// One short program per case, run to STOP: the registers it leaves and SFR's
// flags (Z $02, CY $04, S $08, OV $10). R0 is both source and destination unless
// the program says otherwise. ALT1 = $3D, ALT2 = $3E, ALT3 = $3F.
TEST(GsuInstructions, ResultsAndFlagsOfOneProgramEach) {
  struct Reg {
    int n;
    u16 value;
  };
  struct Case {
    const char* name;
    std::vector<u8> program;
    std::vector<Reg> before, after;
    u8 flag_mask, flags;
  } cases[] = {
      {"SUB to zero sets CY and Z", {0x61, 0x00}, {{0, 5}, {1, 5}}, {{0, 0}}, 0x06, 0x06},
      {"SBC takes one more without carry", {0x3D, 0x61, 0x00}, {{0, 5}, {1, 3}}, {{0, 1}}, 0x04, 0x04},
      {"SUB # writes its result", {0x3E, 0x63, 0x00}, {{0, 10}}, {{0, 7}}, 0x00, 0x00},
      {"CMP compares with the register", {0x3F, 0x61, 0x00}, {{0, 5}, {1, 5}}, {{0, 5}}, 0x06, 0x06},
      {"CMP keeps R0 on a difference", {0x3F, 0x61, 0x00}, {{0, 5}, {1, 6}}, {{0, 5}}, 0x0E, 0x08},
      {"SUB of -1 does not overflow", {0x61, 0x00}, {{0, 5}, {1, 0xFFFF}}, {{0, 6}}, 0x18, 0x00},
      {"SUB overflows past the most negative", {0x61, 0x00}, {{0, 0x8000}, {1, 1}}, {{0, 0x7FFF}}, 0x18, 0x10},
      {"ADD to exactly $10000 carries", {0x51, 0x00}, {{0, 0xFFFF}, {1, 1}}, {{0, 0}}, 0x06, 0x06},
      {"ADD to $FFFF does not carry", {0x51, 0x00}, {{0, 0xFFFE}, {1, 1}}, {{0, 0xFFFF}}, 0x0E, 0x08},
      {"ADD overflows into the sign", {0x51, 0x00}, {{0, 0x7FFF}, {1, 1}}, {{0, 0x8000}}, 0x18, 0x18},
      // ADD R1 into R2 carries; then ADC R3 into R0 adds the carry.
      {"ADC adds the carry", {0x22, 0x51, 0x3D, 0x53, 0x00}, {{1, 1}, {2, 0xFFFF}, {0, 4}, {3, 5}}, {{0, 10}}, 0, 0},
      {"BIC clears the operand's bits", {0x3D, 0x71, 0x00}, {{0, 0xFF0F}, {1, 0x0F00}}, {{0, 0xF00F}}, 0, 0},
      {"XOR", {0x3D, 0xC1, 0x00}, {{0, 0xFF00}, {1, 0x0FF0}}, {{0, 0xF0F0}}, 0x0A, 0x08},
      {"OR", {0xC1, 0x00}, {{0, 0xFF00}, {1, 0x0FF0}}, {{0, 0xFFF0}}, 0, 0},
      {"MULT is signed", {0x81, 0x00}, {{0, 0x00FF}, {1, 0x00FF}}, {{0, 0x0001}}, 0, 0},
      {"UMULT is unsigned", {0x3D, 0x81, 0x00}, {{0, 0x00FF}, {1, 0x00FF}}, {{0, 0xFE01}}, 0, 0},
      {"DIV2 of -1 is 0", {0x3D, 0x96, 0x00}, {{0, 0xFFFF}}, {{0, 0x0000}}, 0x02, 0x02},
      {"ASR of -1 stays -1", {0x96, 0x00}, {{0, 0xFFFF}}, {{0, 0xFFFF}}, 0, 0},
      {"DIV2 of -3", {0x3D, 0x96, 0x00}, {{0, 0xFFFD}}, {{0, 0xFFFE}}, 0, 0},
      // ADD R1 into R2 sets CY; ROR R0 shifts it into bit 15.
      {"ROR takes in the carry", {0x22, 0x51, 0x97, 0x00}, {{1, 1}, {2, 0xFFFF}, {0, 2}}, {{0, 0x8001}}, 0x04, 0x00},
      {"LMULT keeps the low word in R4",
       {0x3D, 0x9F, 0x00},
       {{0, 0x1234}, {6, 0x0100}},
       {{0, 0x0012}, {4, 0x3400}},
       0,
       0},
      {"FMULT's carry is bit 15 of the product", {0x9F, 0x00}, {{0, 0x4000}, {6, 0x0001}}, {{0, 0}}, 0x04, 0x00},
      {"FMULT's carry set", {0x9F, 0x00}, {{0, 0x4000}, {6, 0x0002}}, {{0, 0}}, 0x04, 0x04},
      {"LMS reads the word at twice the operand", {0x3D, 0xA1, 0x10, 0x00}, {}, {{1, 0x1234}}, 0, 0},
      {"SMS writes at twice the operand", {0x3E, 0xA3, 0x11, 0x3D, 0xA4, 0x11, 0x00}, {{3, 0xBEEF}}, {{4, 0xBEEF}}, 0, 0},
      // IWT R14 fills the ROM buffer with ROM $8010 ($5A); GETBH puts it in R0's high byte.
      {"GETBH", {0xFE, 0x10, 0x80, 0x3D, 0xEF, 0x00}, {{0, 0x0034}}, {{0, 0x5A34}}, 0, 0},
      {"GETBL", {0xFE, 0x10, 0x80, 0x3E, 0xEF, 0x00}, {{0, 0x1234}}, {{0, 0x125A}}, 0, 0},
      {"GETBS sign-extends", {0xFE, 0x11, 0x80, 0x3F, 0xEF, 0x00}, {{0, 0x1234}}, {{0, 0xFF9C}}, 0, 0},
      {"LINK #2 points past the jump it precedes", {0x92, 0x00}, {}, {{11, 0x8001 + 2}}, 0, 0},
      {"LOOP runs R12 times", {0xAC, 0x03, 0xFD, 0x05, 0x80, 0xD0, 0x3C, 0x01, 0x00}, {{0, 0}}, {{0, 3}, {12, 0}}, 0, 0},
      // SUB #2 from 1: S set, OV clear. BGE not taken runs IBT R1; BLT taken skips it.
      {"BGE not taken", {0x3E, 0x62, 0x06, 0x02, 0x01, 0xA1, 0x01, 0x00}, {{0, 1}}, {{1, 1}}, 0, 0},
      {"BLT taken", {0x3E, 0x62, 0x07, 0x02, 0x01, 0xA1, 0x01, 0x00}, {{0, 1}}, {{1, 0}}, 0, 0},
      {"SEX", {0x95, 0x00}, {{0, 0x0080}}, {{0, 0xFF80}}, 0x08, 0x08},
      {"LDW at an odd address pairs it with its even neighbour", {0x41, 0x00}, {{1, 0x21}}, {{0, 0x3412}}, 0, 0},
      {"LSR", {0x03, 0x00}, {{0, 0x8001}}, {{0, 0x4000}}, 0x04, 0x04},
      {"ROL", {0x04, 0x00}, {{0, 0x8001}}, {{0, 0x0002}}, 0x04, 0x04},
      {"HIB", {0xC0, 0x00}, {{0, 0x8012}}, {{0, 0x0080}}, 0x08, 0x08},
      {"LOB", {0x9E, 0x00}, {{0, 0x1280}}, {{0, 0x0080}}, 0x08, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsu t(c.program);
    t.rom[0x10] = 0x5A;
    t.rom[0x11] = 0x9C;
    t.ram[0x20] = 0x34;
    t.ram[0x21] = 0x12;
    for (const Reg& r : c.before) superfx_set_reg(t.g, r.n, r.value);
    t.start();
    t.run(20000);
    ASSERT_FALSE(superfx_is_running(t.g));
    for (const Reg& r : c.after) EXPECT_EQ(t.r(r.n), r.value) << "R" << r.n;
    if (c.flag_mask) {
      EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3030) & c.flag_mask, c.flags);
    }
  }
}

TEST(GsuInstructions, RomAndRamBankRegisters) {
  // ROMB from R0 keeps seven bits; RAMB keeps one.
  Gsu t({0xA0, 0x45, 0x3F, 0xDF, 0xA0, 0x03, 0x3E, 0xDF, 0x00});
  t.start();
  t.run(20000);
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x3036), 0x45);
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x303C), 0x01);
  Gsu hi({0xF0, 0xC5, 0x00, 0x3F, 0xDF, 0x00});
  hi.start();
  hi.run(20000);
  EXPECT_EQ(superfx_cpu_read_io(hi.g, 0x3036), 0x45);
}

TEST(GsuInterface, CacheLinesFilledByTheCpu) {
  // ROM at $0000 (ROM offset 0) sets R0 to 1; the cache's line 0 holds a program
  // setting it to 2. The GSU runs from the cache only once the line's last byte is in.
  const std::vector<u8> rom_program = {0xA0, 0x01, 0x00, 0x01};
  const u8 cached[16] = {0xA0, 0x02, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01,
                         0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  for (int bytes : {15, 16}) {
    SCOPED_TRACE(bytes);
    Gsu t(rom_program);
    superfx_cpu_write_io(t.g, 0x3034, 0);  // PBR (its write flushes the cache)
    for (int i = 0; i < bytes; i++) superfx_cpu_write_io(t.g, (u16)(0x3100 + i), cached[i]);
    superfx_cpu_write_io(t.g, 0x3030, 0);  // SFR written while stopped keeps the cache
    superfx_cpu_write_io(t.g, 0x301E, 0x00);
    superfx_cpu_write_io(t.g, 0x301F, 0x00);
    t.run(20000);
    EXPECT_EQ(t.r(0), bytes == 16 ? 2 : 1);
  }
}

TEST(GsuInterface, TheCpuSeesRamOnlyWhileTheGsuDoesNotOwnIt) {
  for (u8 scmr : {0x08, 0x10, 0x00}) {
    SCOPED_TRACE((int)scmr);
    Gsu t({0x01, 0x05, 0xFE, 0x01, 0x00});  // spins
    t.ram[0x40] = 0x77;
    superfx_cpu_write_io(t.g, 0x303A, scmr);
    t.start();
    t.run(300);
    ASSERT_TRUE(superfx_is_running(t.g));
    EXPECT_EQ(superfx_cpu_read_ram(t.g, 0x40, 0xEE), (scmr & 0x08) ? 0xEE : 0x77);
    EXPECT_EQ(superfx_cpu_read_rom(t.g, 0x40, 0xEE), (scmr & 0x10) ? 0x00 : t.rom[0x40]);
  }
}

}  // namespace

namespace {

TEST(GsuBus, ProgramsRunFromTheCachesLastByteAndFromTheUpperRomBanks) {
  // The whole cache filled by the CPU: NOPs, then IBT R0,#$22 in its last two
  // bytes; the ROM behind them says $33 and the byte after the cache is STOP.
  Gsu t({});
  t.rom[0x1FF] = 0x33;
  t.rom[0x200] = 0x00;
  superfx_cpu_write_io(t.g, 0x3034, 0);
  for (int i = 0; i < 512; i++) superfx_cpu_write_io(t.g, (u16)(0x3100 + i), i == 0x1FE ? 0xA0 : i == 0x1FF ? 0x22 : 0x01);
  superfx_cpu_write_io(t.g, 0x301E, 0x00);
  superfx_cpu_write_io(t.g, 0x301F, 0x00);
  t.run(20000);
  ASSERT_FALSE(superfx_is_running(t.g));
  EXPECT_EQ(t.r(0), 0x22);
  // Bank $50 is ROM too (offset $508000, folded to $8000 here), outside the cache.
  Gsu u({});
  u.rom[0x8000] = 0xA0;
  u.rom[0x8001] = 0x07;
  u.rom[0x8002] = 0x00;
  u.rom[0x8003] = 0x01;
  superfx_cpu_write_io(u.g, 0x3034, 0x50);
  superfx_cpu_write_io(u.g, 0x301E, 0x00);
  superfx_cpu_write_io(u.g, 0x301F, 0x80);
  u.run(20000);
  ASSERT_FALSE(superfx_is_running(u.g));
  EXPECT_EQ(u.r(0), 7);
}

TEST(GsuBus, AnOddSizedBindingWrapsAtItsSize) {
  // 6 KiB of RAM in a 6 KiB + 1 buffer: the byte past the binding is never read.
  std::vector<u8> rom(0x10000), ram(0x1801, 0);
  ram[0] = 0x42;
  ram[0x1800] = 0xEE;
  SuperFx* g = superfx_create(rom.data(), (i32)rom.size(), ram.data(), 0x1800);
  EXPECT_EQ(superfx_cpu_read_ram(g, 0x1800, 0), 0x42);
  EXPECT_EQ(superfx_cpu_read_ram(g, 0x17FF, 0), 0x00);
  superfx_destroy(g);
}

TEST(GsuBus, RomBanksFoldAsLoRomAndRamHasTwoBanks) {
  // ROMB $3F: the ROM buffer reads $3F:0010, which LoROM maps as $3F:8010, offset
  // $1F8010, which a 64 KiB ROM folds to $8010.
  Gsu t({0xA0, 0x3F, 0x3F, 0xDF, 0xFE, 0x10, 0x00, 0xEF, 0x00});
  t.rom[0x0010] = 0x5A;
  t.rom[0x8010] = 0xA5;
  t.start();
  t.run(20000);
  EXPECT_EQ(t.r(0), 0xA5);
  // A screen based in the second RAM bank: PLOT and RPIX reach it.
  Gsu p({0xA0, 0x03, 0x4E, 0xA1, 0x00, 0xA2, 0x00, 0x4C, 0xA1, 0x00, 0x3D, 0x4C, 0x00}, 0x20000);
  superfx_cpu_write_io(p.g, 0x3038, 0x40);  // screen base $10000
  p.start();
  p.run(20000);
  EXPECT_EQ(p.r(0), 3);
  EXPECT_EQ(p.ram[0x10000], 0x80);
  EXPECT_EQ(p.ram[0x10001], 0x80);
  // RAMB 1: data stores and loads use the second bank.
  Gsu r({0xA0, 0x01, 0x3E, 0xDF, 0xA0, 0x42, 0xA1, 0x10, 0x31, 0x12, 0x41, 0x00}, 0x20000);
  r.start();
  r.run(20000);
  EXPECT_EQ(r.ram[0x10010], 0x42);
  EXPECT_EQ(r.ram[0x00010], 0x00);
  EXPECT_EQ(r.r(2), 0x42);
}

}  // namespace

namespace {

// COLOR through the colour options, then PLOT at (0,0) and (1,0) in 8 bits per
// pixel and RPIX of both into R3 and R4.
TEST(GsuPlot, ColourOptionsFreezeOrShiftTheNibblesAndDitherAlternates) {
  struct Case {
    const char* name;
    u8 scmr, first, por, second;
    u8 at0, at1;
  } cases[] = {
      {"high nibble frozen", 0x03, 0xAB, 0x08, 0x05, 0xA5, 0xA5},
      {"high nibble into the low one", 0x03, 0xAB, 0x04, 0x5C, 0xA5, 0xA5},
      {"no option", 0x03, 0xAB, 0x00, 0x5C, 0x5C, 0x5C},
      {"dither in 4 bits per pixel", 0x01, 0x00, 0x02, 0x5A, 0x0A, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsu t({0xA0, c.first, 0x4E, 0xA0, c.por, 0x3D, 0x4E, 0xA0, c.second, 0x4E,  // COLOR, CMODE, COLOR
           0xA1, 0x00, 0xA2, 0x00, 0x4C, 0x4C,                                   // PLOT (0,0), PLOT (1,0)
           0xA1, 0x00, 0x13, 0x3D, 0x4C, 0xA1, 0x01, 0x14, 0x3D, 0x4C, 0x00});   // RPIX into R3, R4
    superfx_cpu_write_io(t.g, 0x303A, c.scmr);
    t.start();
    t.run(40000);
    ASSERT_FALSE(superfx_is_running(t.g));
    EXPECT_EQ(t.r(3), c.at0);
    EXPECT_EQ(t.r(4), c.at1);
  }
}

}  // namespace

namespace {

TEST(GsuInterface, WritingSfrWithGoKeptLeavesTheCacheAlone) {
  Gsu t({0x02, 0x01, 0x05, 0xFE, 0x01});  // CACHE; then spin in it
  t.start();
  t.run(2000);
  ASSERT_TRUE(superfx_is_running(t.g));
  ASSERT_EQ(superfx_cpu_read_io(t.g, 0x303F), 0x80) << "CBR";
  superfx_cpu_write_io(t.g, 0x3030, superfx_cpu_read_io(t.g, 0x3030));
  EXPECT_TRUE(superfx_is_running(t.g));
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x303F), 0x80);
  EXPECT_TRUE(t.g->cache_valid[0]);
  superfx_cpu_write_io(t.g, 0x3030, 0);  // GO cleared: CBR and the cache go
  EXPECT_EQ(superfx_cpu_read_io(t.g, 0x303F), 0x00);
  EXPECT_FALSE(t.g->cache_valid[0]);
}

}  // namespace
