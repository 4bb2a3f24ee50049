// The beam frame driver on assembled programs: NMI once per frame after the first,
// the interrupt entry's flags and vectors, a vertical IRQ at its line, WAI with
// interrupts masked, the automatic pad read of the frame's input, the picture
// unit's per-frame status flags as drawing leaves them, and the title extras that
// carry the driver's record through a savestate.
#include "runtime/beam_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/driver_state.h"
#include "runtime/generic_driver.h"
#include "runtime/savestate.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/snes.h"
#include "snes/ppu.h"
#include "snes/joypad.h"
#include "tests/runtime/frame_driver_fixture.h"

using namespace frame_test;

TEST(BeamDriver, NmiCountsEveryFrameButTheFirst) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  RtlRunFrame(0);
  EXPECT_EQ(g_ram[0x16], 0x5A) << "the first frame starts at the reset vector";
  EXPECT_EQ(wram16(0x10), 0) << "no NMI in the first frame";
  run_frames(9);
  EXPECT_EQ(wram16(0x10), 9) << "10 frames, 9 NMIs";
  EXPECT_EQ(snes_frame_counter, 10u);
  // Entered with I set and the main program's decimal flag cleared.
  EXPECT_EQ(g_ram[0x12] & 0x0C, 0x04) << "P at entry $" << std::hex << (int)g_ram[0x12];
  // Between frames the console stands at the start of vertical blank.
  EXPECT_EQ(g_snes->line, kSnesVblankLine);
  EXPECT_EQ(g_snes->dot, 0);
}

TEST(BeamDriver, AutomaticPadReadDeliversTheFramesButtons) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  run_frames(2);
  EXPECT_EQ(wram16(0x14), 0);
  RtlRunFrame(kPadA | kPadStart);
  // JOY1 holds B Y Select Start Up Down Left Right in bits 15-8, A X L R in 7-4.
  EXPECT_EQ(wram16(0x14), 0x1080);
  RtlRunFrame((u32)(kPadB | kPadR) | (u32)kPadY << 12);  // pad 2's buttons do not show in JOY1
  EXPECT_EQ(wram16(0x14), 0x8010);
}

TEST(BeamDriver, EmulationModeNmiUsesItsOwnVectorWithBClear) {
  ASSERT_TRUE(boot_fixture("frame_emu"));
  run_frames(4);
  EXPECT_EQ(g_ram[0x10], 3);
  EXPECT_EQ(g_ram[0x11], 0) << "the native NMI vector was used in emulation mode";
  EXPECT_EQ(g_ram[0x12] & 0x10, 0) << "B set in the pushed P $" << std::hex << (int)g_ram[0x12];
  EXPECT_EQ(g_ram[0x12] & 0x08, 0x08) << "the pushed P keeps the interrupted decimal flag";
  EXPECT_EQ(g_ram[0x13] & 0x0C, 0x04) << "handler entered with I set and D clear";
}

TEST(BeamDriver, VerticalIrqInterruptsABusyProgramAtItsLine) {
  ASSERT_TRUE(boot_fixture("frame_irq"));
  RtlRunFrame(0);  // from reset to the first vertical blank: line 100 is not passed after the set-up
  u16 before = wram16(0x10);
  run_frames(5);
  EXPECT_EQ(wram16(0x10) - before, 5) << "one IRQ per frame";
  EXPECT_EQ(wram16(0x12), 100);
  EXPECT_EQ(wram16(0x14), 100);
  EXPECT_GT(wram16(0x18), 1000) << "the main program kept running";
}

// A waiting guest: the driver idles the clock in steps that stop just past the
// IRQ's position instead of a whole line, so the handler starts at its dot.
TEST(BeamDriver, WaitingGuestTakesAPositionedIrqAtItsDot) {
  ASSERT_TRUE(boot_fixture("frame_hirq"));
  RtlRunFrame(0);
  u16 before = wram16(0x10);
  run_frames(4);
  EXPECT_EQ(wram16(0x10) - before, 4) << "one IRQ per frame";
  EXPECT_EQ(wram16(0x14), 50);
  // The latch follows the entry (60 master cycles, 15 dots) and one instruction: a
  // few dots, not a line.
  EXPECT_GE(wram16(0x12), 116);
  EXPECT_LE(wram16(0x12), 125);
}

// Where the driver goes on after an interrupt: the return address in the frame when
// the handler's run ended with the stack back at its entry level, in the mode it
// was entered in; otherwise (the engine stopped the run inside the handler, at the
// deadline, or the handler left the frame or switched modes) where the engine says
// the run stopped, or the interrupted address when it names none.
TEST(BeamDriver, AnInterruptGoesOnWhereItsHandlerLeftTheProgram) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  struct Case {
    const char* what;
    u16 s_before;
    i16 s_change;  // of the run: +4 pops the pushed native frame
    u8 e_after;
    u32 engine_pc;  // 0: the engine names no resume address
    u32 want;
  };
  constexpr u32 kInterrupted = 0x12ABCD, kFramePc = 0x345678, kEngine = 0x00C123;
  const Case cases[] = {
      {"returned", 0x1FFF, 4, 0, kEngine, kFramePc},
      {"stopped inside the handler", 0x1FFF, 0, 0, kEngine, kEngine},
      {"left its frame below", 0x1FFF, -16, 0, kEngine, kEngine},
      {"popped past its frame", 0x1FFF, 8, 0, kEngine, kEngine},
      {"stopped, no resume address", 0x1FFF, 0, 0, 0, kInterrupted},
      {"returned in emulation mode", 0x01FF, 4, 1, kEngine, kEngine},
  };
  static const Case* s_case;
  static u32 s_runs;
  const InterpRunCoreFn saved = interp_bridge_run_core();
  interp_bridge_set_run_core([](CpuState* cpu, u32, u16, u32*, u32*, i32, u16, u8, i32, const u32*, i32,
                                i32 interrupt) -> u32 {
    s_runs += interrupt != 0;
    // The handler writes its own return address into the frame (bank, high, low above P).
    g_ram[(u16)(cpu->S + 2)] = (u8)kFramePc;
    g_ram[(u16)(cpu->S + 3)] = (u8)(kFramePc >> 8);
    g_ram[(u16)(cpu->S + 4)] = (u8)(kFramePc >> 16);
    cpu->S = (u16)(cpu->S + s_case->s_change);
    cpu->e = s_case->e_after;
    if (s_case->engine_pc) interp_bridge_set_lle_resume_pc(s_case->engine_pc);
    return 1;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_case = &c;
    s_runs = 0;
    g_cpu.e = 0;
    g_cpu.S = c.s_before;
    interp_bridge_set_lle_resume_pc(0);
    EXPECT_EQ(rtl_run_interrupt(kBeamNmi, kInterrupted, g_cpu.master_clock + 1000), c.want);
    EXPECT_EQ(s_runs, 1u);
  }
  interp_bridge_set_run_core(saved);
  g_cpu.e = 0;
}

TEST(BeamDriver, WaiWithInterruptsMaskedWakesWithoutTheHandler) {
  ASSERT_TRUE(boot_fixture("frame_wai"));
  run_frames(3);
  EXPECT_EQ(g_ram[0x16], 0xA5) << "the program did not continue after WAI";
  EXPECT_EQ(wram16(0x10), 0) << "the IRQ handler ran although I was set";
  EXPECT_EQ(wram16(0x12), 100) << "woke on another line than the IRQ's";
  EXPECT_FALSE(snes_beam_frame_driver_wai_halted());
}

TEST(BeamDriver, IdleGuestAdvancesOneLinePerPassWithoutIrq) {
  // frame_nmi waits in WAI with no IRQ scheduled: the frame still ends exactly at
  // the next vertical blank, one frame of master cycles later.
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  run_frames(2);
  u64 console_before = g_snes->masterClock;
  RtlRunFrame(0);
  EXPECT_EQ(g_snes->masterClock - console_before, (u64)kSnesMasterPerFrame);
  EXPECT_GE(g_cpu.master_clock, g_snes->masterClock);
  EXPECT_TRUE(snes_beam_frame_driver_wai_halted());
}

TEST(BeamDriver, ResetRestartsAtTheResetVectorInTheResetState) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  run_frames(5);
  u64 clock = g_cpu.master_clock;
  u64 generation = RtlStateGeneration();
  RtlReset(0);
  EXPECT_EQ(RtlStateGeneration(), generation + 1);
  EXPECT_EQ(snes_frame_counter, 0u);
  EXPECT_EQ(snes_beam_frame_driver_resume_pc(), 0u) << "the title's reset hook restarts the driver";
  EXPECT_EQ(g_cpu.e, 1);
  EXPECT_EQ(g_cpu.m, 1);
  EXPECT_EQ(g_cpu.x, 1);
  EXPECT_EQ(g_cpu.i, 1);
  EXPECT_EQ(g_cpu.d, 0);
  EXPECT_EQ(g_cpu.D, 0);
  EXPECT_EQ(g_cpu.DB, 0);
  EXPECT_EQ(g_cpu.PB, 0);
  EXPECT_EQ(g_cpu.S >> 8, 1);
  EXPECT_GE(g_cpu.master_clock, clock) << "the master clock keeps running";
  EXPECT_EQ(g_ram[0x16], 0) << "a hard reset clears work RAM";
  run_frames(3);
  EXPECT_EQ(g_ram[0x16], 0x5A);
  EXPECT_EQ(wram16(0x10), 2);
}

TEST(BeamDriver, RestoreRefusesImplausibleRecords) {
  struct Case {
    u32 pc;
    u8 wai;
    u8 pad;
    bool accepted;
  };
  const Case cases[] = {
      {0x00FFEA, 0, 0, false},  // the vector area
      {0x80FFFC, 0, 0, false},
      {0x00FFE0, 0, 0, false},
      {0x00FFDF, 0, 0, true},
      {0x01FFEA, 0, 0, true},   // vectors are in banks $00 and $80 only
      {0x7E2000, 1, 0, true},   // WRAM
      {0x7F4210, 0, 0, true},
      {0x001234, 0, 0, true},   // the low-RAM mirror
      {0x001FFF, 0, 0, true},
      {0x004210, 0, 0, false},  // I/O
      {0x002000, 0, 0, false},
      {0x005FFF, 0, 0, false},
      {0x804210, 0, 0, false},
      {0x3F2100, 0, 0, false},
      {0x006000, 0, 0, true},   // past the I/O range
      {0x404210, 0, 0, true},   // banks $40-$7D and $C0-$FF hold no I/O
      {0xC02000, 0, 0, true},
      {0xFFFFFF, 0, 0, true},
      {0x01008000, 0, 0, false},  // beyond 24 bits
      {0xC01234, 2, 0, false},  // WAI flag above 1
      {0xC01234, 1, 0, true},
      {0x008000, 0, 1, false},  // padding
      {0, 0, 0, true},          // not started
  };
  snes_beam_frame_driver_reset();
  for (const Case& c : cases) {
    u8 before[kBeamDriverRecordSize];
    snes_beam_frame_driver_capture(before);
    u8 rec[kBeamDriverRecordSize] = {(u8)c.pc, (u8)(c.pc >> 8), (u8)(c.pc >> 16), (u8)(c.pc >> 24), c.wai, c.pad, 0, 0};
    EXPECT_EQ(snes_beam_frame_driver_restore(rec), c.accepted) << std::hex << c.pc << " wai " << (int)c.wai;
    u8 after[kBeamDriverRecordSize];
    snes_beam_frame_driver_capture(after);
    if (c.accepted) {
      EXPECT_EQ(0, memcmp(after, rec, sizeof rec));
    } else {
      EXPECT_EQ(0, memcmp(after, before, sizeof before)) << "a refused record changed the driver";
    }
  }
  EXPECT_FALSE(snes_beam_frame_driver_restore(nullptr));
  // Every padding byte must be zero.
  for (int k = 5; k < 8; k++) {
    u8 rec[kBeamDriverRecordSize] = {0x00, 0x80, 0x00, 0, 0, 0, 0, 0};
    ASSERT_TRUE(snes_beam_frame_driver_record_valid(rec));
    rec[k] = 1;
    EXPECT_FALSE(snes_beam_frame_driver_record_valid(rec)) << "padding byte " << k;
  }
}

TEST(BeamDriver, InterruptEntryFollowsTheProcessorMode) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  struct Case {
    u8 e;
    BeamInterrupt kind;
    u16 vector;
    u16 s_after;
    u64 master;  // two internal cycles (6 each), the pushes and the vector (8 each)
  } const cases[] = {
      {0, kBeamNmi, 0xFFEA, 0x1FFB, 60},  // native: bank, PC high, PC low, P
      {0, kBeamIrq, 0xFFEE, 0x1FFB, 60},
      {1, kBeamNmi, 0xFFFA, 0x01FC, 52},  // emulation: PC high, PC low, P
      {1, kBeamIrq, 0xFFFE, 0x01FC, 52},
  };
  for (const Case& c : cases) {
    g_cpu.e = c.e;
    g_cpu.S = c.e ? 0x01FF : 0x1FFF;
    g_cpu.x = 1;  // in emulation mode this is the B bit position of the pushed P
    g_cpu.i = 0;
    g_cpu.d = 1;
    g_cpu.PB = 0x12;
    EXPECT_EQ(rtl_interrupt_vector_address(c.kind), c.vector);
    u64 clock = g_cpu.master_clock;
    const u16 handler = (u16)(snes_read(g_snes, c.vector) | snes_read(g_snes, c.vector + 1) << 8);
    EXPECT_EQ(rtl_enter_interrupt(c.kind, 0x12ABCD), handler) << "the handler as the console reads the vector";
    EXPECT_EQ(g_cpu.master_clock - clock, c.master) << "the sequence takes the processor's time";
    EXPECT_EQ(g_cpu.S, c.s_after);
    u8 pushed_p = g_ram[(u16)(g_cpu.S + 1)];
    EXPECT_EQ(pushed_p & 0x10, c.e ? 0 : 0x10) << "B clear only in emulation mode";
    EXPECT_EQ(pushed_p & 0x0C, 0x08) << "the interrupted flags are pushed";
    EXPECT_EQ(g_cpu.i, 1);
    EXPECT_EQ(g_cpu.d, 0);
    EXPECT_EQ(g_cpu.PB, 0);
    u16 s_before = c.e ? 0x01FF : 0x1FFF;
    g_cpu.S = s_before;  // as after the handler's RTI
    EXPECT_EQ(rtl_interrupt_return_pc(s_before, 0), c.e ? 0x00ABCDu : 0x12ABCDu);
    EXPECT_EQ(rtl_interrupt_return_pc((u16)(s_before - 1), 0x777), 0x777u) << "unbalanced stack: fallback";
    // The driver's look at the pushed frame is its own, not the guest's: a work-RAM
    // read filter neither sees it nor changes the address, and the bus ends as a read
    // of the frame's last byte leaves it.
    static int filtered;
    filtered = 0;
    cpu_set_wram_read_filter_hook([](u32, u8 v, const WramReadContext*) -> u8 {
      filtered++;
      return (u8)~v;
    });
    g_cpu.open_bus = 0;
    EXPECT_EQ(rtl_interrupt_return_pc(s_before, 0), c.e ? 0x00ABCDu : 0x12ABCDu) << "with a read filter";
    EXPECT_EQ(filtered, 0);
    EXPECT_EQ(g_cpu.open_bus, 0xCD);
    cpu_set_wram_read_filter_hook(nullptr);
  }
}

// The interrupt frame is stored in one call where it lies in work RAM with nothing
// watching the writes; elsewhere (a stack wrapping below zero, reaching past work RAM or,
// in emulation mode, outside page 1) and with a write logger in place it goes byte by
// byte. Both ways leave the same work RAM, stack pointer, clock, open-bus byte and bus
// address, and the return address read back leaves the bus as the frame's last byte
// read does.
TEST(BeamDriver, AnInterruptFrameStoredAtOnceLeavesWhatItsByteStoresLeave) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  struct Case {
    u8 e;
    u16 s;
  } const cases[] = {
      {0, 0x1FFF}, {0, 0x0103}, {0, 0x0003},  // native: work RAM, down to its first byte
      {0, 0x0002}, {0, 0x2001},               // native: wrapping below zero, starting past work RAM
      {1, 0x01FF}, {1, 0x0101},               // emulation: within page 1, wrapping in it
      {1, 0x1FFF},                            // emulation with the stack pointer outside page 1
  };
  struct After {
    std::vector<u8> wram;
    u16 s;
    u64 master, cycles;
    u8 open_bus;
    u32 bus;
    u32 return_pc;
    u8 read_open_bus;
    u32 read_bus;
  };
  static int logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "e=" << int(c.e) << " s=$" << std::hex << c.s);
    After got[2];
    for (int logger = 0; logger < 2; logger++) {
      ASSERT_TRUE(boot_fixture("frame_nmi"));
      logged = 0;
      if (logger) cpu_set_write_logger([](u8, u16, u16, int) { logged++; });
      g_cpu.e = c.e;
      g_cpu.S = c.s;
      g_cpu.PB = 0x12;
      const u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles;
      rtl_enter_interrupt(kBeamIrq, 0x12ABCD);
      cpu_set_write_logger(nullptr);
      if (logger) {
        EXPECT_EQ(logged, c.e ? 3 : 4) << "the logger saw every byte";
      }
      After& a = got[logger];
      a.wram.assign(g_ram, g_ram + kWramSize);
      a.s = g_cpu.S;
      a.master = g_cpu.master_clock - master;
      a.cycles = g_cpu.cpu_cycles - cycles;
      a.open_bus = g_cpu.open_bus;  // (the vector is read in place: the stores left these)
      a.bus = g_snes->cart->cpuBusAddress;
      g_cpu.S = c.s;  // as after the handler's RTI
      g_cpu.open_bus = 0;
      a.return_pc = rtl_interrupt_return_pc(c.s, 0x777);
      a.read_open_bus = g_cpu.open_bus;
      a.read_bus = g_snes->cart->cpuBusAddress;
      // The frame's look, made in one call where the bytes lie in work RAM, leaves what
      // the driver's own byte looks leave: the bytes from the entry level down, the
      // open bus and the bus address of the last one.
      g_cpu.open_bus = 0;
      u32 by_bytes = 0;
      for (u16 k = 0; k < (c.e ? 2 : 3); k++)
        by_bytes = by_bytes << 8 |
                   cpu_read8_unfiltered(&g_cpu, 0, c.e ? (u16)(0x0100 | ((c.s - k) & 0xFF)) : (u16)(c.s - k));
      EXPECT_EQ(a.return_pc, by_bytes) << "the return PC as the byte looks read it";
      EXPECT_EQ(a.read_open_bus, g_cpu.open_bus) << "the open bus as the byte looks leave it";
      EXPECT_EQ(a.read_bus, g_snes->cart->cpuBusAddress) << "the bus address as the byte looks leave it";
    }
    EXPECT_TRUE(got[0].wram == got[1].wram) << "work RAM as the byte stores leave it";
    EXPECT_EQ(got[0].s, got[1].s);
    EXPECT_EQ(got[0].master, got[1].master);
    EXPECT_EQ(got[0].cycles, got[1].cycles);
    EXPECT_EQ(got[0].open_bus, got[1].open_bus);
    EXPECT_EQ(got[0].bus, got[1].bus);
    EXPECT_EQ(got[0].return_pc, got[1].return_pc);
    EXPECT_EQ(got[0].read_open_bus, got[1].read_open_bus);
    EXPECT_EQ(got[0].read_bus, got[1].read_bus);
    if (c.e ? c.s >> 8 == 1 : c.s < 0x2000 && c.s >= 3) {
      const u16 last = c.e ? (u16)(0x0100 | ((c.s - 1) & 0xFF)) : (u16)(c.s - 2);
      EXPECT_EQ(got[0].return_pc, c.e ? 0x00ABCDu : 0x12ABCDu);
      EXPECT_EQ(got[0].read_open_bus, 0xCD) << "the frame's last byte read is PC low";
      EXPECT_EQ(got[0].read_bus, last);
    }
  }
}

// The console is synced after a quiescent run unless the run left it at its clock
// (where the sync changes nothing): a run that leaves it behind (here a core that
// only moves the clock, past the frame's end) is followed by the catch-up, so the
// frame ends with both clocks together rather than the console at the frame's end.
TEST(BeamDriver, AQuiescentRunThatLeavesTheConsoleBehindIsFollowedByItsCatchUp) {
  ASSERT_TRUE(boot_fixture("frame_nmi"));
  const InterpRunCoreFn saved = interp_bridge_run_core();
  interp_bridge_set_run_core([](CpuState* cpu, u32, u16, u32*, u32*, i32 yield_pc, u16, u8, i32, const u32*, i32,
                                i32) -> u32 {
    if (yield_pc == -2) cpu->master_clock += kSnesMasterPerFrame + 1000;
    return 1;
  });
  RtlRunFrame(0);
  interp_bridge_set_run_core(saved);
  EXPECT_EQ(g_snes->masterClock, g_cpu.master_clock);
}

TEST(BeamDriver, DrawingReplaysHdmaLineByLine) {
  ASSERT_TRUE(boot_fixture("frame_hdma"));
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  int lines_seen = 0;
  auto observer = [](Ppu*, int line, void* user) {
    int* seen = static_cast<int*>(user);
    if (line == *seen + 1) *seen = line;
  };
  for (int f = 0; f < 3; f++) {
    RtlRunFrame(0);
    lines_seen = 0;
    snes_beam_frame_driver_draw_ppu_frame_observed(observer, &lines_seen);
  }
  EXPECT_EQ(lines_seen, 224) << "the observer sees lines 1 to 224 in order";
  auto rgb = [&](int x, int y) { return picture[size_t(y) * 256 + x] & 0xFFFFFF; };
  EXPECT_EQ(rgb(0, 0), rgb(255, 111)) << "the first entry covers lines 1-112";
  EXPECT_EQ(rgb(0, 112), rgb(255, 223));
  EXPECT_NE(rgb(0, 111), rgb(0, 112));
  EXPECT_GT((rgb(10, 50) >> 16) & 0xFF, 0xC0u) << std::hex << rgb(10, 50) << ": not red at line 51";
  EXPECT_LT(rgb(10, 50) & 0xFF, 0x20u);
  EXPECT_GT(rgb(10, 180) & 0xFF, 0xC0u) << std::hex << rgb(10, 180) << ": not blue at line 181";
  EXPECT_LT((rgb(10, 180) >> 16) & 0xFF, 0x20u);
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
}

// A register write is drawn from the line after the one it was made on: the
// backdrop a line-100 IRQ turns blue stays red down to line 100 (picture row 99)
// and is blue from line 101 on.
TEST(BeamDriver, AWriteMadeDuringALineShowsFromTheNextLine) {
  ASSERT_TRUE(boot_fixture("frame_raster_split"));
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  for (int f = 0; f < 3; f++) {
    RtlRunFrame(0);
    snes_beam_frame_driver_draw_ppu_frame();
  }
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
  for (int y : {0, 98, 99, 100, 101, 223}) {
    const u32 c = picture[size_t(y) * 256 + 128] & 0xFFFFFF;
    const bool blue = y >= 100;
    EXPECT_EQ(c >> 16 > 0xC0, !blue) << "row " << y << ": $" << std::hex << c;
    EXPECT_EQ((c & 0xFF) > 0xC0, blue) << "row " << y << ": $" << std::hex << c;
  }
}

// The backdrop bands the HDMA table of the split fixtures draws, down the middle
// column: red for rows 0-39, green for rows 40-79, blue below. Each channel that
// is on is near full, the others near zero.
static void expect_backdrop_bands(const std::vector<u32>& picture, int frame) {
  const u32 red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF;
  struct Row {
    int y;
    u32 colour;
  } const rows[] = {{0, red}, {39, red}, {40, green}, {79, green}, {80, blue}, {159, blue}, {223, blue}};
  for (const Row& r : rows) {
    u32 c = picture[size_t(r.y) * 256 + 128] & 0xFFFFFF;
    for (int shift : {16, 8, 0}) {
      bool on = (r.colour >> shift) & 0xFF;
      u32 v = (c >> shift) & 0xFF;
      EXPECT_TRUE(on ? v > 0xC0 : v < 0x20)
          << "frame " << frame << " picture row " << r.y << ": $" << std::hex << c << " instead of $" << r.colour;
    }
  }
}

// HDMA enabled in vertical blank and disabled by a line-160 IRQ: each frame ends
// with HDMA off, yet the drawn frame starts its table at line 0 as the console
// does, from the first frame the NMI enables it: no line shows the colour left
// over from the frame before.
TEST(BeamDriver, HdmaEnabledInVblankStartsAtTheFirstLineWhenTheFrameEndsWithoutIt) {
  ASSERT_TRUE(boot_fixture("frame_hdma_split"));
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  for (int f = 1; f <= 4; f++) {
    RtlRunFrame(0);
    snes_beam_frame_driver_draw_ppu_frame();
    if (f == 1) continue;  // from reset: no NMI, no HDMA yet
    expect_backdrop_bands(picture, f);
  }
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
}

// HDMA on channel 5, enabled once before the first frame: no frame writes HDMAEN,
// so every drawn frame starts its table at line 0 from the channels that were on
// as its run began. Once the channel is off on the unit before a run (switched
// off there, not by an HDMAEN write, so the last value written still has it on),
// that frame draws without it: one colour from top to bottom.
TEST(BeamDriver, HdmaOnBeforeTheFrameDrawsFromTheChannelsOnAsItsRunBegan) {
  ASSERT_TRUE(boot_fixture("frame_hdma_once_ch5"));
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  for (int f = 1; f <= 4; f++) {
    std::fill(picture.begin(), picture.end(), 0u);
    RtlRunFrame(0);
    snes_beam_frame_driver_draw_ppu_frame();
    if (f == 1) continue;  // from reset: the channel is enabled during this run
    expect_backdrop_bands(picture, f);
  }
  ASSERT_EQ(g_ostrelvane_last_hdmaen, 0x20);
  dma_startDma(g_snes->dma, 0, true);
  std::fill(picture.begin(), picture.end(), 0u);
  RtlRunFrame(0);
  snes_beam_frame_driver_draw_ppu_frame();
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
  const u32 top = picture[128] & 0xFFFFFF;
  for (int y : {0, 39, 40, 79, 80, 223}) EXPECT_EQ(picture[size_t(y) * 256 + 128] & 0xFFFFFF, top) << "row " << y;
  EXPECT_FALSE(g_snes->dma->channels[5].hdmaActive);
}

// A drawing after a driver reset or a record restore, before any frame ran, takes
// the HDMA channels as the unit holds them: not those a frame run before it began
// with. Here the unit's channels are off and nothing is recorded, so the picture is
// one backdrop colour from top to bottom.
TEST(BeamDriver, ResetAndRestoreForgetTheHdmaChannelsOfTheRunBefore) {
  for (const char* fixture : {"frame_hdma", "frame_hdma_once_ch5"}) {
    for (bool restore : {false, true}) {
      SCOPED_TRACE(std::string(fixture) + (restore ? " restore" : " reset"));
      ASSERT_TRUE(boot_fixture(fixture));
      run_frames(3);  // each run from the second on begins with the channel on
      u8 record[kBeamDriverRecordSize];
      snes_beam_frame_driver_capture(record);
      if (restore)
        ASSERT_TRUE(snes_beam_frame_driver_restore(record));
      else
        snes_beam_frame_driver_reset();
      dma_startDma(g_snes->dma, 0, true);
      ppu_rasterReset();
      std::vector<u32> picture(256 * 224, 0);
      PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
      snes_beam_frame_driver_draw_ppu_frame();
      PpuBeginDrawing(g_ppu, nullptr, 0, 0);
      const u32 top = picture[128] & 0xFFFFFF;
      for (int y : {0, 30, 60, 100, 150, 223})
        EXPECT_EQ(picture[size_t(y) * 256 + 128] & 0xFFFFFF, top) << "row " << y;
      for (int k = 0; k < 8; k++) EXPECT_FALSE(g_snes->dma->channels[k].hdmaActive) << "channel " << k;
    }
  }
}

// HDMA enabled once, then general DMAs of about three (or two) frames each: one
// instruction runs through several fields, so the field drawn began after the
// frame's run did. Its tables still start from the enable the program wrote, on
// every frame, also on the first, whose run began before the enable and crossed
// three (or two) field boundaries.
TEST(BeamDriver, HdmaKeepsDrawingWhileOneDmaRunsThroughWholeFrames) {
  struct Case {
    const char* fixture;
    u32 first_boundaries;
  };
  for (const Case& c : {Case{"frame_hdma_long_dma", 3}, Case{"frame_hdma_two_field_dma", 2}}) {
    SCOPED_TRACE(c.fixture);
    ASSERT_TRUE(boot_fixture(c.fixture));
    std::vector<u32> picture(256 * 224, 0);
    PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
    for (int f = 1; f <= 8; f++) {
      std::fill(picture.begin(), picture.end(), 0u);
      const u32 boundaries = ppu_rasterFieldBoundaries();
      RtlRunFrame(0);
      if (f == 1) {
        EXPECT_EQ(ppu_rasterFieldBoundaries() - boundaries, c.first_boundaries);
      }
      snes_beam_frame_driver_draw_ppu_frame();
      expect_backdrop_bands(picture, f);
    }
    PpuBeginDrawing(g_ppu, nullptr, 0, 0);
  }
}

// Drawing a frame starts at line 0, which clears the last frame's sprite overflow
// and toggles the interlace field: the program's NMI sees range-over while 128
// sprites share a line, no more once it moved them away, and STAT78's field bit
// alternating. Both drivers draw the same way.
TEST(BeamDriver, EachDrawnFrameRenewsTheStatusFlags) {
  const GameInfo* titles[] = {&kBeamTitle, snes_generic_frame_driver_game_info("flags")};
  for (const GameInfo* title : titles) {
    SCOPED_TRACE(title->title_id);
    ASSERT_TRUE(boot_fixture("frame_sprite_flags", title));
    snes_generic_frame_driver_reset();
    std::vector<u32> picture(256 * 224, 0);
    PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
    for (int f = 0; f < 12; f++) {
      RtlRunFrame(0);
      title->draw_frame();
    }
    ASSERT_EQ(wram16(0x10), 11);
    for (int n = 0; n < 11; n++) {
      // NMI 3 moves the sprites; the frame drawn after it has none on any line.
      EXPECT_EQ(g_ram[0x20 + n] & 0xC0, n <= 3 ? 0x40 : 0x00) << "STAT77 in NMI " << n;
      if (n > 0) {
        EXPECT_NE(g_ram[0x40 + n] & 0x80, g_ram[0x40 + n - 1] & 0x80) << "STAT78 field bit in NMI " << n;
      }
    }
    PpuBeginDrawing(g_ppu, nullptr, 0, 0);
    RtlRegisterGame(nullptr);
  }
}

// A title with the frame-driver extras: a savestate resumes the guest where it was
// (not at the reset vector) with the picture unit's latches as they were, and an
// image whose driver record or latches are implausible is refused and leaves the
// running state alone.
TEST(BeamDriver, SavestateExtrasCarryTheRecordAndTheLatches) {
  static const GameInfo title = [] {
    GameInfo g = kBeamTitle;
    rtl_frame_driver_state_hooks(&g, kFrameDriverBeam);
    return g;
  }();
  ASSERT_TRUE(boot_fixture("frame_nmi", &title));
  run_frames(5);
  g_ppu->interlace_field = 1;
  g_ppu->range_over = 1;
  g_ppu->vram_step = 32;
  std::vector<u8> image(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(image.data(), image.size()), image.size());
  const u32 saved_pc = snes_beam_frame_driver_resume_pc();
  ASSERT_NE(saved_pc, 0u);
  run_frames(3);
  EXPECT_EQ(wram16(0x10), 7);

  snes_beam_frame_driver_reset();  // a lost record would restart the program
  g_ppu->interlace_field = 0;
  g_ppu->range_over = 0;
  g_ppu->vram_step = 1;
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(image.data(), image.size()));
  EXPECT_EQ(snes_beam_frame_driver_resume_pc(), saved_pc);
  EXPECT_EQ(g_ppu->interlace_field, 1);
  EXPECT_EQ(g_ppu->range_over, 1);
  EXPECT_EQ(g_ppu->vram_step, 32);
  run_frames(3);
  EXPECT_EQ(wram16(0x10), 7) << "the loaded frames continue the count";

  // The record and the latches end the image (no identity, so no guard).
  const size_t record_at = image.size() - kFrameDriverLatchBytes - kFrameDriverRecordSize;
  const size_t latches_at = image.size() - kFrameDriverLatchBytes;
  struct Bad {
    const char* what;
    size_t at;
    u8 value;
  } bad_cases[] = {
      {"WAI flag 2", record_at + 4, 2},
      {"resume PC in the vectors", record_at + 0, 0xEA},  // with $00:FF.. above it below
      {"interlace field 2", latches_at + 32, 2},
      {"VMAIN step 3", latches_at + 4, 3},
      {"reserved latch byte", latches_at + 43, 1},
  };
  for (const Bad& c : bad_cases) {
    SCOPED_TRACE(c.what);
    const u32 pc_before = snes_beam_frame_driver_resume_pc();
    const u16 count_before = wram16(0x10);
    const u8 field_before = g_ppu->interlace_field;
    std::vector<u8> bad = image;
    bad[c.at] = c.value;
    if (c.at == record_at) bad[record_at + 1] = 0xFF, bad[record_at + 2] = 0x00, bad[record_at + 3] = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RtlLoadSnapshotFromMemory(bad.data(), bad.size()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[savestate]"), std::string::npos);
    EXPECT_EQ(snes_beam_frame_driver_resume_pc(), pc_before);
    EXPECT_EQ(wram16(0x10), count_before);
    EXPECT_EQ(g_ppu->interlace_field, field_before);
  }
  RtlRegisterGame(nullptr);
}

// A console clock that cannot catch up with the CPU's (a gap like the one an edited
// rollback record once held, 2^49 clocks: hours of walking line by line) is not
// walked: under either driver the frame ends, the console takes the CPU's clock
// and the program goes on. A gap as wide as a state may hold is walked as before.
TEST(FrameDrivers, AConsoleClockTooFarFromTheCpusIsRejoinedAndTheFrameEnds) {
  struct Driver {
    const char* name;
    const GameInfo* info;
  } const drivers[] = {{"beam", &kBeamTitle}, {"generic", snes_generic_frame_driver_game_info("rejoin")}};
  for (const Driver& d : drivers) {
    for (bool cpu_ahead : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (cpu_ahead ? ", CPU ahead" : ", console ahead"));
      ASSERT_TRUE(boot_fixture("frame_nmi", d.info));
      if (d.info != &kBeamTitle) snes_generic_frame_driver_reset();
      run_frames(3);
      const u16 nmis = wram16(0x10);
      if (cpu_ahead) g_cpu.master_clock = g_snes->masterClock + (1ull << 49);
      else g_snes->masterClock = g_cpu.master_clock + (1ull << 49);
      const u64 cpu_before = g_cpu.master_clock;
      RtlRunFrame(0);
      EXPECT_EQ(wram16(0x10), nmis + 1) << "the frame's NMI ran";
      EXPECT_GE(g_cpu.master_clock, cpu_before) << "the CPU's clock went back";
      EXPECT_LE(g_cpu.master_clock - cpu_before, 2ull * kSnesMasterPerFrame);
      EXPECT_EQ(g_snes->masterClock, g_cpu.master_clock);
    }
  }
  // The edges, on the check itself: at the limit the gap stays to be walked.
  for (u64 gap : {kRtlClockGapLimit, kRtlClockGapLimit + 1}) {
    g_snes->masterClock = 1000;
    g_cpu.master_clock = 1000 + gap;
    const u32 serial = g_snes_beam_serial;
    EXPECT_EQ(rtl_frame_rejoin_clocks(), gap > kRtlClockGapLimit) << gap;
    EXPECT_EQ(g_snes->masterClock, gap > kRtlClockGapLimit ? 1000 + gap : 1000) << gap;
    // A clock taken over ends every short-move window taken before.
    EXPECT_EQ(g_snes_beam_serial != serial, gap > kRtlClockGapLimit) << gap;
  }
  // A console ahead of the CPU by the limit is not taken back either.
  g_cpu.master_clock = 1000;
  g_snes->masterClock = 1000 + kRtlClockGapLimit;
  EXPECT_FALSE(rtl_frame_rejoin_clocks());
  EXPECT_EQ(g_snes->masterClock, 1000 + kRtlClockGapLimit);
  RtlRegisterGame(nullptr);
}
