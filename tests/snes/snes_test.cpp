// The console core: beam timing and its events, IRQ positions, the CPU I/O
// registers, the WRAM port, the memory map, general DMA charging and the walk.
#include <cmath>
#include <string>

#include "guest/io_regs.h"
#include "snes/apu.h"
#include "snes_test_console.h"

using namespace snestest;

namespace {

// One beam position, kept both for the B-bus writes the tap sees and for the places where an IRQ
// halts the beam, so the two can be checked against line and dot in the same way.
struct BeamEvent {
  u16 line, dot;
};
std::vector<BeamEvent> g_events;
// Notes where the beam stands on each write below $2180, then hands the access on to recorder and
// returns its answer. The byte values therefore still land in g_bus while g_events holds the
// matching positions.
bool beam_recorder(Snes* s, u8 b, bool write, u8* value) {
  if (write && b < 0x80) g_events.push_back({s->line, s->dot});
  return recorder(s, b, write, value);
}

class Beam : public Console {};

TEST_F(Beam, HdmaRunsAtDot1024OfEachVisibleLineAndRestartsAtTheWrap) {
  // A repeat table long enough to write on every visible line.
  put_wram(0x1000, {0xFF});
  // A header of 0xFF is the repeat bit plus 127 lines, so 127 data bytes follow it at $1001-$107F.
  // The second entry does the same from $1080, and the zero at $1100 ends the table. Together they
  // cover 254 lines, more than the 224 that transfer.
  for (int i = 0; i < 127; i++) put_wram(0x1001 + i, {(u8)i});
  put_wram(0x1080, {0xFF});
  for (int i = 0; i < 127; i++) put_wram(0x1081 + i, {(u8)(127 + i)});
  put_wram(0x1100, {0x00});
  // Channel 0 in mode 0 sends one byte per line to B-bus register $0D, with its table at $7E:1000.
  poke(0x4300, {0x00, 0x0D, 0x00, 0x10, 0x7E});
  snes_set_bbus_tap(beam_recorder);
  g_events.clear();
  snes_write(snes, 0x420C, 0x01);

  // The channel is enabled mid-frame: line 0 loads its table, lines 1-224 transfer.
  snes_sync_master_clock(snes, kSnesMasterPerFrame);
  ASSERT_EQ(g_events.size(), 224u);
  for (size_t i = 0; i < g_events.size(); i++) {
    EXPECT_EQ(g_events[i].line, i + 1);
    EXPECT_EQ(g_events[i].dot, kSnesHdmaDot);
  }
  EXPECT_EQ(g_bus.back().value, 223);

  // The wrap initialises the table again; the next frame transfers from line 0.
  g_events.clear();
  g_bus.clear();
  snes_sync_master_clock(snes, kSnesMasterPerFrame + kSnesHdmaDot + 1);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].line, 0);
  EXPECT_EQ(g_bus[0].value, 0);

  // With the beam's HDMA switched off nothing runs, not even a frame's table start.
  snes_set_hdma_beam_enabled(snes, false);
  g_events.clear();
  // The three-frame target crosses a frame wrap, where the table would normally be loaded again.
  // An unchanged table address proves that the load itself was skipped, which an empty event list
  // alone would not show.
  const u16 table = snes->dma->channels[0].tableAddress;
  snes_sync_master_clock(snes, 3 * kSnesMasterPerFrame);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(snes->dma->channels[0].tableAddress, table);
}

TEST_F(Beam, IrqStopsDoNotDisturbHdmaLines) {
  // Every visible line has an H-IRQ before, at and after dot 1024 in turn; HDMA still
  // writes once per line at dot 1024 and each IRQ stops the beam just past its dot.
  put_wram(0x1000, {0xFF});
  // Only the headers and the end mark are written here, since this test checks where transfers
  // happen and not which bytes they carry.
  put_wram(0x1080, {0xFF});
  put_wram(0x1100, {0x00});
  snes_set_bbus_tap(beam_recorder);
  // The timer counts in units of four dots: 100 gives dot 400, 256 gives dot 1024 (the HDMA dot
  // itself) and 300 gives dot 1200.
  for (u16 hTime : {100, 256, 300}) {
    SCOPED_TRACE(hTime);
    snes_reset(snes, false);
    // The loop below runs to an absolute clock value, so clock zero has to match the beam at the
    // top of the frame in each round.
    snes->masterClock = 0;
    poke(0x4300, {0x00, 0x0D, 0x00, 0x10, 0x7E});
    snes_write(snes, 0x420C, 0x01);
    snes->hTime = hTime;
    snes_write(snes, 0x4200, 0x10);
    g_events.clear();
    std::vector<BeamEvent> stops;
    // A sync may return early at an IRQ, so it is repeated until the clock gets to the target.
    // Clearing the flag after each stop makes every IRQ show up once in the list.
    while (snes->masterClock < 225ull * 1364) {
      snes_sync_master_clock(snes, 225ull * 1364);
      if (snes->irqFlag) {
        stops.push_back({snes->line, snes->dot});
        snes->irqFlag = 0;
      }
    }
    ASSERT_EQ(g_events.size(), 224u);
    for (size_t i = 0; i < g_events.size(); i++) {
      EXPECT_EQ(g_events[i].line, i + 1);
      EXPECT_EQ(g_events[i].dot, kSnesHdmaDot);
    }
    ASSERT_EQ(stops.size(), 225u);
    for (size_t i = 0; i < stops.size(); i++) {
      EXPECT_EQ(stops[i].line, i);
      EXPECT_EQ(stops[i].dot, hTime * 4 + 1);
    }
  }
}

TEST_F(Beam, VblankAndFrameWrapPositions) {
  struct Row {
    u64 clock;
    u16 line, dot;
    u8 inVblank;
  } rows[] = {
      {1363, 0, 1363, 0},
      {1364, 1, 0, 0},
      {225ull * 1364 - 1, 224, 1363, 0},
      {225ull * 1364, 225, 0, 1},
      {kSnesMasterPerFrame - 1, 261, 1363, 1},
      {kSnesMasterPerFrame, 0, 0, 0},
      {kSnesMasterPerFrame + 225ull * 1364 + 7, 225, 7, 1},
  };
  for (const Row& r : rows) {
    snes_sync_master_clock(snes, r.clock);
    SCOPED_TRACE(r.clock);
    EXPECT_EQ(snes->masterClock, r.clock);
    EXPECT_EQ(snes->line, r.line);
    EXPECT_EQ(snes->dot, r.dot);
    EXPECT_EQ(snes->inVblank, r.inVblank);
    EXPECT_EQ(snes->vblankStatus, r.line >= 225);
  }
}

TEST_F(Beam, AutomaticJoypadReadStartsAtLine225AndStaysBusy) {
  snes->input1 = kPadB | kPadR;
  snes_write(snes, 0x4200, 0x01);
  snes_sync_master_clock(snes, 225ull * 1364);
  EXPECT_EQ(g_jp.joyValid, 0);
  snes_sync_master_clock(snes, 225ull * 1364 + 1);
  EXPECT_EQ(g_jp.joyValid, 1);
  EXPECT_EQ(g_jp.joy[0], joypad_auto_read_word(kPadB | kPadR));
  EXPECT_EQ(snes->serialCount1, 16);
  EXPECT_EQ(snes->autoJoyBusy, kSnesAutoJoyCycles - 1);
  snes_sync_master_clock(snes, 225ull * 1364 + kSnesAutoJoyCycles - 1);
  EXPECT_EQ(snes->autoJoyBusy, 1);
  // The target lies 100 cycles past the end of the read, so this also checks that the countdown
  // stops at zero and does not wrap.
  snes_sync_master_clock(snes, 225ull * 1364 + kSnesAutoJoyCycles + 100);
  EXPECT_EQ(snes->autoJoyBusy, 0);
  // Switching the read off clears a busy read at once.
  snes_sync_master_clock(snes, kSnesMasterPerFrame + 225ull * 1364 + 10);
  EXPECT_NE(snes->autoJoyBusy, 0);
  snes_write(snes, 0x4200, 0x00);
  EXPECT_EQ(snes->autoJoyBusy, 0);
}

// 0x31 turns on both IRQ timers and the automatic read. A full line is asked for, but the H-IRQ at
// dot 100 * 4 ends the step after 401 cycles. The busy count must drop by those 401 and not by
// 1364; the second step moves the other 963, which brings the total to exactly one line.
TEST_F(Beam, AnIrqStopCountsOnlyTheCyclesMovedAgainstTheJoypadRead) {
  // The read starts at line 225; an H-IRQ on that line stops the beam at dot 401.
  snes->hTime = 100;
  snes->vTime = 225;
  snes_write(snes, 0x4200, 0x31);
  place_beam(225, 0);
  EXPECT_EQ(snes_advance_beam(snes, 1364, true), 401u);
  EXPECT_EQ(snes->irqFlag, 1);
  EXPECT_EQ(snes->autoJoyBusy, kSnesAutoJoyCycles - 401);
  snes->irqFlag = 0;
  EXPECT_EQ(snes_advance_beam(snes, 963, true), 963u);
  EXPECT_EQ(snes->autoJoyBusy, kSnesAutoJoyCycles - 1364);
}

// A lone V timer fires at dot 0 of its line and ignores the H value; a lone H timer ignores the V
// value. The beam stops one cycle past the target, so H 50 stops at 201. H 340 is the last usable
// value (dot 1360), since 341 * 4 is 1364, the length of the line. V 262 equals the number of
// lines, so it is never reached.
TEST_F(Beam, IrqPositions) {
  struct Row {
    const char* name;
    u8 nmitimen;
    u16 hTime, vTime;
    bool fires;
    u64 stop;  // master clock where the beam stops
  } rows[] = {
      {"V alone", 0x20, 0x1FF, 100, true, 100ull * 1364 + 1},
      {"H alone", 0x10, 50, 0x1FF, true, 50 * 4 + 1},
      {"H and V", 0x30, 50, 10, true, 10ull * 1364 + 50 * 4 + 1},
      {"H at the last dot", 0x10, 340, 0x1FF, true, 1360 + 1},
      {"H past the line", 0x10, 341, 0x1FF, false, 0},
      {"V past the frame", 0x20, 0, 262, false, 0},
      {"H and V past the frame", 0x30, 0, 300, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    snes_reset(snes, false);
    snes->masterClock = 0;
    u32 irqs = snes->irqCount;
    // Each timer is nine bits over two registers: 0x1FF goes out as 0xFF and then 0x01.
    snes_write(snes, 0x4207, r.hTime & 0xFF);
    snes_write(snes, 0x4208, r.hTime >> 8);
    snes_write(snes, 0x4209, r.vTime & 0xFF);
    snes_write(snes, 0x420A, r.vTime >> 8);
    snes_write(snes, 0x4200, r.nmitimen);
    // The target ends ten cycles short of the wrap, so each row sees at most one frame and a timer
    // that cannot match has no second chance.
    snes_sync_master_clock(snes, kSnesMasterPerFrame - 10);
    EXPECT_EQ(snes->irqFlag, r.fires ? 1 : 0);
    if (r.fires) {
      EXPECT_EQ(snes->masterClock, r.stop);
      // Clock and beam both started from zero, so the position worked out from line and dot must
      // equal the master clock.
      EXPECT_EQ(snes->line * 1364u + snes->dot, r.stop);
      EXPECT_EQ(snes->irqCount, irqs + 1);  // statistics survive a reset
      // Reading $4211 returns the IRQ line in bit 7 and drops it, so the second read gives zero.
      EXPECT_EQ(snes_read(snes, 0x4211), 0x80);
      EXPECT_EQ(snes_read(snes, 0x4211), 0x00);
    } else {
      EXPECT_EQ(snes->masterClock, kSnesMasterPerFrame - 10);
      // Zero is the answer when no IRQ can come. The same call also returns zero while the line is
      // already raised, so a caller must not take it as "due now".
      EXPECT_EQ(snes_master_clocks_until_irq(snes), 0u);
    }
  }
}

TEST_F(Beam, IrqIgnoredWithoutEventsOrWhileTheRasterIrqIsOff) {
  poke(0x4209, {5, 0});
  snes_write(snes, 0x4200, 0x20);
  EXPECT_EQ(snes_advance_beam(snes, 10 * 1364, false), 10u * 1364);
  EXPECT_EQ(snes->irqFlag, 0);
  snes_reset(snes, false);
  poke(0x4209, {5, 0});
  snes_write(snes, 0x4200, 0x20);
  snes_set_raster_irq_beam_enabled(false);
  EXPECT_EQ(snes_advance_beam(snes, 10 * 1364, true), 10u * 1364);
  EXPECT_EQ(snes->irqFlag, 0);
  // Disabling both IRQs drops a raised line.
  snes->irqFlag = 1;
  snes_write(snes, 0x4200, 0x00);
  EXPECT_EQ(snes->irqFlag, 0);
}

// The beam is placed at dot 500 with the target at dot 40 of the same line, so the step starts 460
// dots too late and raises nothing. The key packs the target as line << 16 | dot. A second step
// with the same target in the same frame does not add to the count.
TEST_F(Beam, LateStepCountsOnceAndMissedFramesAreCounted) {
  poke(0x4207, {10, 0, 5, 0});  // target dot 40 on line 5
  snes_write(snes, 0x4200, 0x30);
  place_beam(5, 500);
  snes_advance_beam(snes, 10, true);
  EXPECT_EQ(snes->irqFlag, 0);
  EXPECT_EQ(snes->irqLateCount, 1u);
  EXPECT_EQ(snes->irqLateLine, 5);
  EXPECT_EQ(snes->irqLateBy, 460);
  EXPECT_EQ(snes->irqLateKey, 5u << 16 | 40);
  snes_advance_beam(snes, 10, true);
  EXPECT_EQ(snes->irqLateCount, 1u);

  // No IRQ reached before the wrap: the frame counts as missed.
  snes_advance_beam(snes, (262 - 5) * 1364, true);
  EXPECT_EQ(snes->irqMissedFrames, 1u);
  EXPECT_EQ(snes->irqMissedVTime, 5);
  EXPECT_EQ(snes->irqReachedThisFrame, 0);
}

TEST_F(Beam, UntilIrqLandsOneCycleBeforeTheIrq) {
  // Moving the predicted distance stops short of the IRQ; one more cycle raises it,
  // and the absolute prediction agrees.
  struct Row {
    u8 nmitimen;
    u16 hTime, vTime, line, dot;
  } rows[] = {
      {0x10, 100, 0, 3, 0},   {0x10, 100, 0, 3, 401},  {0x10, 0, 0, 7, 5},       {0x20, 0, 100, 20, 50},
      {0x20, 0, 10, 20, 50},  {0x20, 0, 20, 20, 50},   {0x30, 200, 20, 20, 10},  {0x30, 200, 20, 20, 900},
      {0x30, 200, 5, 200, 3}, {0x30, 340, 261, 261, 0}, {0x30, 0, 0, 261, 1363},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.nmitimen) << " h" << r.hTime << " v" << r.vTime << " @" << r.line << ","
                                    << r.dot);
    snes->hTime = r.hTime;
    snes->vTime = r.vTime;
    snes_write(snes, 0x4200, r.nmitimen);
    // The rows share one console. A line left raised by the previous row would make the predicted
    // distance zero, so the IRQ state is cleared before each one.
    snes->irqFlag = 0;
    snes->irqReachedThisFrame = 0;
    place_beam(r.line, r.dot);
    u32 n = snes_master_clocks_until_irq(snes);
    u64 next = 0;
    // The second argument is the clock that belongs to the beam's present position, so any base
    // will do and the result is that base plus the distance.
    ASSERT_TRUE(snes_next_irq_master(snes, 1000, &next));
    EXPECT_EQ(next, 1000 + n);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(snes_advance_beam(snes, n, true), n);
    EXPECT_EQ(snes->irqFlag, 0);
    // Five cycles are asked for but one is moved, because the step ends as soon as the IRQ is
    // raised.
    EXPECT_EQ(snes_advance_beam(snes, 5, true), 1u);
    EXPECT_EQ(snes->irqFlag, 1);
    EXPECT_EQ(snes_master_clocks_until_irq(snes), 0u);  // the line is raised
  }
  // Standing on the target: the distance counts a whole line, but the next step fires at once.
  snes->irqFlag = 0;
  snes->hTime = 100;
  snes_write(snes, 0x4200, 0x10);
  place_beam(3, 400);
  // The two predictions differ on purpose-built ground here: with the beam exactly on the target,
  // the relative call gives the next time round, 1364, while the absolute call gives the present
  // clock. Code that must catch this case has to use the absolute one.
  EXPECT_EQ(snes_master_clocks_until_irq(snes), 1364u);
  u64 next = 0;
  ASSERT_TRUE(snes_next_irq_master(snes, 1000, &next));
  EXPECT_EQ(next, 1000u);
  EXPECT_EQ(snes_advance_beam(snes, 1364, true), 1u);
  EXPECT_EQ(snes->irqFlag, 1);
  // With the V timer on the same line the distance is a whole frame.
  snes->irqFlag = 0;
  snes->vTime = 3;
  snes_write(snes, 0x4200, 0x30);
  place_beam(3, 400);
  EXPECT_EQ(snes_master_clocks_until_irq(snes), 262u * 1364u);
  ASSERT_TRUE(snes_next_irq_master(snes, 1000, &next));
  EXPECT_EQ(next, 1000u);
}

TEST_F(Beam, NextIrqMasterCases) {
  u64 out = 0;
  EXPECT_FALSE(snes_next_irq_master(snes, 0, &out));  // none enabled
  // With no timer enabled the call reports false, and a null result pointer is accepted.
  EXPECT_FALSE(snes_next_irq_master(snes, 0, nullptr));
  snes->hIrqEnabled = 1;
  snes->hTime = 25;  // dot 100
  place_beam(0, 100);
  ASSERT_TRUE(snes_next_irq_master(snes, 50, &out));
  EXPECT_EQ(out, 50u);  // on the target now
  place_beam(0, 101);
  ASSERT_TRUE(snes_next_irq_master(snes, 50, &out));
  // Dot 100 was passed by one, so the IRQ is on the next line: 1263 cycles to the line's end plus
  // 100, giving 1413.
  EXPECT_EQ(out, 50u + 1364 - 101 + 100);
  snes->hTime = 341;
  EXPECT_FALSE(snes_next_irq_master(snes, 0, &out));
  snes->hIrqEnabled = 0;
  snes->vIrqEnabled = 1;
  snes->vTime = 3;
  place_beam(5, 10);
  ASSERT_TRUE(snes_next_irq_master(snes, 0, &out));
  EXPECT_EQ(out, (1364u - 10) + 1364u * 259);
  snes->vTime = 262;
  EXPECT_FALSE(snes_next_irq_master(snes, 0, &out));
}

TEST_F(Beam, ClocksUntilLine) {
  struct Row {
    u16 line, dot;
    u32 target, expect;
  } rows[] = {
      {0, 5, 0, 262 * 1364 - 5}, {0, 0, 0, 0},          {10, 0, 20, 10 * 1364},
      {20, 100, 10, 252 * 1364 - 100}, {261, 1363, 0, 1}, {0, 0, 262, 0},
  };
  for (const Row& r : rows) {
    place_beam(r.line, r.dot);
    EXPECT_EQ(snes_master_clocks_until_line(snes, r.target), r.expect) << r.line << "," << r.dot << "->" << r.target;
  }
  EXPECT_EQ(snes_master_clocks_until_line(nullptr, 5), 0u);
}

// Syncing to an earlier time rewrites the clock from 1000 to 500 but does not move the beam back;
// it stays at dot 1000. Afterwards clock and beam no longer stand for the same position. While the
// hold is on, a sync changes nothing, and the clock catches up on the next sync after release.
TEST_F(Beam, SyncBackwardsSetsTheClockAndHoldStopsIt) {
  snes_sync_master_clock(snes, 1000);
  snes_sync_master_clock(snes, 500);
  EXPECT_EQ(snes->masterClock, 500u);
  EXPECT_EQ(snes->dot, 1000);
  EXPECT_EQ(snes->line, 0);
  snes_beam_hold(1);
  snes_sync_master_clock(snes, 5000);
  EXPECT_EQ(snes->masterClock, 500u);
  snes_beam_hold(0);
  snes_sync_master_clock(snes, 5000);
  EXPECT_EQ(snes->masterClock, 5000u);
  EXPECT_EQ(snes_advance_master_cycles(snes, 364), 364u);
  EXPECT_EQ(snes->masterClock, 5364u);
}

class Regs : public Console {};

// Writing the second factor at $4203 or the divisor at $4206 starts the operation, and the result
// can be read at once with no time passed. The product and the remainder share $4216/$4217.
// Dividing by zero gives a quotient of 0xFFFF and hands the dividend back as remainder.
TEST_F(Regs, MultiplyAndDivide) {
  struct Mul {
    u8 a, b;
  } muls[] = {{0, 0}, {0xFF, 0xFF}, {12, 34}, {1, 0x80}};
  for (const Mul& m : muls) {
    poke(0x4202, {m.a, m.b});
    u16 r = snes_read(snes, 0x4216) | snes_read(snes, 0x4217) << 8;
    EXPECT_EQ(r, m.a * m.b);
  }
  struct Div {
    u16 dividend;
    u8 divisor;
    u16 quotient, remainder;
  } divs[] = {{1000, 7, 142, 6}, {0xFFFF, 1, 0xFFFF, 0}, {5, 10, 0, 5}, {0x1234, 0, 0xFFFF, 0x1234}, {0, 0, 0xFFFF, 0}};
  for (const Div& d : divs) {
    poke(0x4204, {(u8)d.dividend, (u8)(d.dividend >> 8), d.divisor});
    EXPECT_EQ(snes_read(snes, 0x4214) | snes_read(snes, 0x4215) << 8, d.quotient) << d.dividend << "/" << int(d.divisor);
    EXPECT_EQ(snes_read(snes, 0x4216) | snes_read(snes, 0x4217) << 8, d.remainder);
  }
}

TEST_F(Regs, ResetValues) {
  // Both timers reset to 511, beyond the last usable H value (340) and V value (261), so enabling
  // an IRQ before setting a timer cannot match any position.
  EXPECT_EQ(snes->hTime, 0x1FF);
  EXPECT_EQ(snes->vTime, 0x1FF);
  EXPECT_EQ(snes_read(snes, 0x4214), 0x01);
  EXPECT_EQ(snes_read(snes, 0x4215), 0x01);
  EXPECT_EQ(snes_read(snes, 0x4216), 0x01);
  EXPECT_EQ(snes_read(snes, 0x4217), 0xFE);
  EXPECT_EQ(cpu_getFlags(snes->cpu), 0x34);
  EXPECT_EQ(snes->cpu->sp, 0x0100);
  EXPECT_EQ(snes->cpu->e, 1);
}

// Bit 7 of $4210 is up during vertical blank however often it is read. Outside it, a latched NMI
// shows once and the read clears it. The low bits hold 2 throughout. 0xB1 then sets bits 7, 5, 4
// and 0: NMI, V-IRQ, H-IRQ and the automatic read.
TEST_F(Regs, RdnmiAndNmitimen) {
  snes->inVblank = 1;
  EXPECT_EQ(snes_read(snes, 0x4210), 0x82);
  EXPECT_EQ(snes_read(snes, 0x4210), 0x82);
  snes->inVblank = 0;
  snes->nmiFlag = 1;
  EXPECT_EQ(snes_read(snes, 0x4210), 0x82);
  EXPECT_EQ(snes_read(snes, 0x4210), 0x02);
  snes_write(snes, 0x4200, 0xB1);
  EXPECT_EQ(snes->nmiEnabled, 1);
  EXPECT_EQ(snes->vIrqEnabled, 1);
  EXPECT_EQ(snes->hIrqEnabled, 1);
  EXPECT_EQ(snes->autoJoyRead, 1);
  EXPECT_EQ(snes_read(snes, 0x4200), 0);  // write-only
}

// Each poll of $4212 moves the beam 64 dots, so a guest loop waiting on it makes progress; 21
// polls reach dot 1344. The master clock stays where it was, since the polls are not charged to
// it.
TEST_F(Regs, HvbjoyPollsMoveTheBeamButNotTheClock) {
  snes->masterClock = 777;
  u8 last = 0;
  for (int i = 0; i < 21; i++) last = snes_read(snes, 0x4212);
  EXPECT_EQ(snes->dot, 21 * 64);
  EXPECT_EQ(snes->masterClock, 777u);
  // The mask keeps vertical blank (bit 7), horizontal blank (bit 6) and automatic read busy (bit
  // 0).
  EXPECT_EQ(last & 0xC1, 0x40);  // past dot 1024
  place_beam(225, 0);
  snes->autoJoyBusy = 100;
  EXPECT_EQ(snes_read(snes, 0x4212), 0x81);
  // While the interpreter accounts time itself the poll leaves the beam alone.
  i32 driving = 1;
  snes_set_interp_time_flag(&driving);
  place_beam(10, 0);
  snes_read(snes, 0x4212);
  EXPECT_EQ(snes->dot, 0);
  // The flag was given as the address of a local variable, so it has to be taken away before the
  // test returns.
  snes_set_interp_time_flag(nullptr);
}

TEST_F(Regs, VtimeWrittenBehindTheBeamIsNoted) {
  snes_write(snes, 0x4200, 0x20);
  // The V timer starts at 0x1FF. Its high bit is cleared first, or the write of 50 below would
  // make 306.
  snes_write(snes, 0x420A, 0);
  place_beam(100, 0);
  snes_write(snes, 0x4209, 50);
  EXPECT_EQ(snes->vTimeBehindCount, 1u);
  EXPECT_EQ(snes->vTimeBehindValue, 50);
  EXPECT_EQ(snes->vTimeBehindLine, 100);
  snes_write(snes, 0x4209, 150);  // ahead
  place_beam(230, 0);
  snes_write(snes, 0x4209, 10);  // in vertical blank
  EXPECT_EQ(snes->vTimeBehindCount, 1u);
}

// 0x05 selects channels 0 and 2. The write marks them active and leaves their table start pending
// in the same mask, so the tables are not loaded by the write itself.
TEST_F(Regs, HdmaenRecordsAndStartsChannels) {
  snes_write(snes, 0x420C, 0x05);
  EXPECT_EQ(g_ostrelvane_last_hdmaen, 0x05);
  EXPECT_EQ(snes->dma->channels[0].hdmaActive, 1);
  EXPECT_EQ(snes->dma->channels[1].hdmaActive, 0);
  EXPECT_EQ(snes->dma->channels[2].hdmaActive, 1);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0x05);
}

u32 g_port_observed_address;
// Returns the value plus one so the test can tell that the observer's result, and not the raw port
// byte, is what the reader gets.
u8 port_observer(u32 address, u8 value) {
  g_port_observed_address = address;
  return (u8)(value + 1);
}
std::vector<std::pair<u16, u8>> g_port_writes;
void port_write_hook(u16 address, u8 value) { g_port_writes.push_back({address, value}); }
int g_syncs;
void port_sync() { g_syncs++; }

TEST_F(Regs, ApuPortsReachTheAudioUnitThroughTheHooks) {
  // The fixture's recorder sits on the B-bus, so it is removed here to let the accesses get to the
  // audio ports.
  snes_set_bbus_tap(nullptr);
  snes_write(snes, 0x002141, 0x5A);
  EXPECT_EQ(snes->apu->portsIn[1], 0x5A);
  snes_write(snes, 0x80217F, 0x33);  // ports repeat every four bytes
  EXPECT_EQ(snes->apu->portsIn[3], 0x33);
  snes->apu->portsOut[2] = 0x40;
  EXPECT_EQ(snes_read(snes, 0x002142), 0x40);

  g_syncs = 0;
  snes_set_apu_sync_hook(port_sync);
  snes_set_apu_port_read_observer(port_observer);
  snes_set_apu_port_write_hook(port_write_hook);
  // $2146 is port 2 again (0x46 & 3), which holds 0x40; the observer makes it 0x41. The direct
  // B-bus read further down has no bank, so there the observer sees plain $2142.
  EXPECT_EQ(snes_read(snes, 0x812146), 0x41);
  EXPECT_EQ(g_port_observed_address, 0x812146u);  // the full CPU address
  EXPECT_EQ(snes_readBBus(snes, 0x42), 0x41);
  EXPECT_EQ(g_port_observed_address, 0x2142u);
  EXPECT_EQ(g_syncs, 2);
  g_port_writes.clear();
  snes_write(snes, 0x002140, 0x99);
  ASSERT_EQ(g_port_writes.size(), 1u);
  EXPECT_EQ(g_port_writes[0], std::make_pair((u16)0x2140, (u8)0x99));
  EXPECT_EQ(snes->apu->portsIn[0], 0);  // the runtime's path took it
  // These hooks are not tied to a console, so they are put back to null for the tests that follow.
  snes_set_apu_sync_hook(nullptr);
  snes_set_apu_port_read_observer(nullptr);
  snes_set_apu_port_write_hook(nullptr);
}

class Wram : public Console {};

// The tag is copied into a string, so comparisons go by text and not by the pointer the hook was
// given. The byte observer reuses the field to hold the old value as decimal text.
struct LogEntry {
  u32 offset;
  u8 value;
  std::string tag;
};
std::vector<LogEntry> g_log;
void log_hook(u32 offset, u8 value, const char* tag) { g_log.push_back({offset, value, tag}); }
std::vector<LogEntry> g_observed;
void byte_observer(u32 offset, u8 oldValue, u8 newValue) {
  g_observed.push_back({offset, newValue, std::to_string(oldValue)});
}

// Banks $7E and $7F reach the 128 KiB directly, so $7F0001 is offset 0x10001. Banks such as $00,
// $80 and $BF reach only the first 8 KiB through the mirror and carry a different tag. Each write
// must be logged once and observed once, with the old byte still known.
TEST_F(Wram, WritePathsStoreLogAndObserve) {
  struct Row {
    u32 address;
    u32 offset;
    const char* tag;
  } rows[] = {
      {0x7E1234, 0x1234, "snes_write"},  {0x7F0001, 0x10001, "snes_write"}, {0x001FFF, 0x1FFF, "snes_write_mirror"},
      {0x800005, 0x0005, "snes_write_mirror"}, {0xBF0100, 0x0100, "snes_write_mirror"},
  };
  snes_set_wram_write_log_hook(log_hook);
  snes_set_wram_byte_observer(byte_observer);
  for (const Row& r : rows) {
    g_log.clear();
    g_observed.clear();
    // The old byte is put straight into the array, past both hooks, so that the observer can be
    // seen to report 0x11 (decimal 17).
    wram[r.offset] = 0x11;
    snes_write(snes, r.address, 0x5A);
    EXPECT_EQ(wram[r.offset], 0x5A) << std::hex << r.address;
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].offset, r.offset);
    EXPECT_EQ(g_log[0].tag, r.tag);
    ASSERT_EQ(g_observed.size(), 1u);
    EXPECT_EQ(g_observed[0].tag, "17");  // the old byte
    EXPECT_EQ(snes_read(snes, r.address), 0x5A);
  }
  // Banks with bit 6 set never mirror low RAM.
  g_log.clear();
  snes_write(snes, 0x401234, 0x99);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(wram[0x1234], 0x5A);
}

// The port address is 17 bits and steps after every access, reads included; from 0x1FFFF it goes
// to zero. Stray high bits are masked for the access and also from the stored address: 0xFFF20010
// writes offset 0x10 and leaves 0x11. Reading $2181 gives zero and does not step.
TEST_F(Wram, WmdataPortWrapsAndMasksItsAddress) {
  snes_set_wram_write_log_hook(log_hook);
  g_log.clear();
  poke(0x2181, {0xFF, 0xFF, 0x01});
  EXPECT_EQ(snes->wramAddress, 0x1FFFFu);
  snes_write(snes, 0x2180, 0xAB);
  EXPECT_EQ(wram[0x1FFFF], 0xAB);
  EXPECT_EQ(snes->wramAddress, 0u);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].tag, "wmdata");
  wram[0] = 0x42;
  EXPECT_EQ(snes_read(snes, 0x2180), 0x42);
  EXPECT_EQ(snes->wramAddress, 1u);
  // Only bit 0 of $2183 counts.
  poke(0x2181, {0x00, 0x00, 0xFE});
  EXPECT_EQ(snes->wramAddress, 0u);
  // An address with stray high bits still lands inside the 128 KiB.
  snes->wramAddress = 0xFFF20010;
  snes_writeBBus(snes, 0x80, 0x77);
  EXPECT_EQ(wram[0x00010], 0x77);
  EXPECT_EQ(snes->wramAddress, 0x11u);
  snes->wramAddress = 0x3FFFF;
  wram[0x1FFFF] = 0x66;
  EXPECT_EQ(snes_readBBus(snes, 0x80), 0x66);
  EXPECT_EQ(snes->wramAddress, 0u);
  EXPECT_EQ(snes_readBBus(snes, 0x81), 0);
}

TEST_F(Wram, MemoryMapRoutesRegistersAndDma) {
  snes_write(snes, 0x004305, 0x34);
  snes_write(snes, 0x804306, 0x12);
  EXPECT_EQ(snes->dma->channels[0].count, 0x1234);
  EXPECT_EQ(snes_read(snes, 0x004305), 0x34);
  // Banks $40-$7D and $C0-$FF are the cartridge's, whatever the offset.
  snes_write(snes, 0x404305, 0x99);
  EXPECT_EQ(snes->dma->channels[0].count, 0x1234);
  // The two factors go in through banks $00 and $80, so the product 15 shows that both banks lead
  // to the same registers.
  snes_write(snes, 0x004202, 3);
  snes_write(snes, 0x804203, 5);
  EXPECT_EQ(snes_read(snes, 0x804216), 15);
  // B-bus through the map reaches the recorder.
  g_bus.clear();
  snes_write(snes, 0x002118, 0x01);
  snes_write(snes, 0x802140, 0x02);
  EXPECT_EQ(g_bus, writes({{0x18, 0x01}, {0x40, 0x02}}));
}

class GeneralDma : public Console {};

std::vector<u64> g_charges;
size_t g_bus_at_charge;
// Stands in for the runtime's clock. It notes how many bytes had crossed the bus when the charge
// came, and it advances the clock itself, as the console leaves that to an installed hook.
void charge_hook(Snes* s, u64 cycles) {
  g_charges.push_back(cycles);
  g_bus_at_charge = g_bus.size();
  s->masterClock += cycles;
}

// The cost is 12 cycles for the transfer, 8 for each channel used and 8 per byte. Counts 3 and 5
// give 12 + 32 + 48 = 92, charged in one call for both channels. A count of zero means 65536
// bytes, and an empty mask still costs the 12.
TEST_F(GeneralDma, CostIsChargedBeforeAnyByteMoves) {
  struct Row {
    u8 mask;
    u16 count0, count1;
    u64 cost;
    size_t bytes;
  } rows[] = {
      {0x01, 0, 0, 12 + 8 + 524288, 65536},
      {0x03, 3, 5, 12 + (8 + 24) + (8 + 40), 8},
      {0x02, 1, 1, 12 + 16, 1},
      {0x00, 9, 9, 12, 0},
  };
  snes_set_master_clock_charge_hook(charge_hook);
  for (const Row& r : rows) {
    g_charges.clear();
    g_bus.clear();
    poke(0x4300, {0x00, 0x18, 0x00, 0x00, 0x7E, (u8)r.count0, (u8)(r.count0 >> 8)});
    poke(0x4310, {0x00, 0x19, 0x00, 0x00, 0x7E, (u8)r.count1, (u8)(r.count1 >> 8)});
    snes_write(snes, 0x420B, r.mask);
    ASSERT_EQ(g_charges.size(), 1u);
    EXPECT_EQ(g_charges[0], r.cost) << int(r.mask);
    EXPECT_EQ(g_bus_at_charge, 0u);
    EXPECT_EQ(g_bus.size(), r.bytes);
    EXPECT_EQ(snes->dma->dmaBusy, 0);
  }
}

TEST_F(GeneralDma, WithoutAHookTheBeamAndClockAdvance) {
  poke(0x4300, {0x00, 0x18, 0x00, 0x00, 0x7E, 100, 0});
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(snes->masterClock, 12u + 8 + 800);
  EXPECT_EQ(snes->line * 1364u + snes->dot, 820u);
  EXPECT_EQ(g_bus.size(), 100u);
}

// 0x88 means B to A with a fixed A address, and the count of zero asks for 65536 bytes. Each byte
// read is 0x01, which as a write to $420B would start channel 0 again in the middle of its own
// transfer. Exactly 65536 bus accesses show that no nested run took place.
TEST_F(GeneralDma, TransferAimedAtMdmaenDoesNotRestartItself) {
  // B to A into $00:420B with a fixed address: every byte would be an MDMAEN write.
  g_bus_read_value[0x18] = 0x01;
  poke(0x4300, {0x88, 0x18, 0x0B, 0x42, 0x00, 0x00, 0x00});
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(g_bus.size(), 65536u);
  EXPECT_EQ(snes->dma->channels[0].dmaActive, 0);
  EXPECT_EQ(snes->dma->dmaBusy, 0);
  // The unit works normally afterwards.
  g_bus.clear();
  poke(0x4300, {0x00, 0x18, 0x00, 0x00, 0x7E, 2, 0});
  snes_write(snes, 0x420B, 0x01);
  EXPECT_EQ(g_bus.size(), 2u);
}

class Walk : public Console {
 protected:
  // Offsets from the end of a version-10 image.
  static constexpr size_t kTail = 4 + 7 + kJoypadBlockSize + 1;
  // The 96-byte timing block comes directly before the WRAM image, and the tail follows that.
  // Counting from the end avoids needing the sizes of the blocks in front. It holds only for a
  // version-10 image.
  size_t timing_at(const std::vector<u8>& img) const { return img.size() - kTail - kSnesWramSize - 96; }
  size_t wram_address_at(const std::vector<u8>& img) const { return img.size() - kTail; }

  // Gives the fields values that differ from their reset state but lie within the ranges the
  // loader accepts, so a field that was not restored shows up. The byte at 0x1F000 does the same
  // for the upper bank of WRAM.
  void fill_timing() {
    snes->dot = 1234;
    snes->line = 200;
    snes->apuCyclesOwed = 12.5;
    snes->hIrqEnabled = 1;
    snes->nmiEnabled = 1;
    snes->hTime = 0x155;
    snes->vTime = 0x0AA;
    snes->nmiFlag = 1;
    snes->irqCount = 0x01020304;
    snes->irqMissedFrames = 7;
    snes->irqMissedVTime = 9;
    snes->irqLateCount = 11;
    snes->irqLateKey = 0x00C80028;
    snes->irqLateLine = 200;
    snes->irqLateBy = 13;
    snes->vTimeBehindCount = 15;
    snes->vTimeBehindValue = 17;
    snes->vTimeBehindLine = 19;
    snes->hdmaBeamOff = 1;
    snes->autoJoyRead = 1;
    snes->autoJoyBusy = 300;
    snes->wrioLatch = 1;
    snes->multiplicand = 0x21;
    snes->mulDivResult = 0x4321;
    snes->dividend = 0x8765;
    snes->quotient = 0x0FED;
    snes->wramAddress = 0x1ABCD;
    snes->strobe = 1;
    snes->serialCount1 = 16;
    snes->serialCount2 = 3;
    snes->latched1 = 0x0ABC;
    snes->latched2 = 0x0123;
    snes->inVblank = 1;
    wram[0x1F000] = 0xEE;
  }
};

TEST_F(Walk, RoundTripRestoresTheConsole) {
  fill_timing();
  // This copies the structure only; the CPU, DMA and APU records it points to are still shared.
  // Only plain fields can be compared with it after the load.
  Snes before = *snes;
  std::vector<u8> img = save();
  snes_reset(snes, true);
  snes->hdmaBeamOff = 0;
  snes->cpu->e = 1;
  ASSERT_TRUE(load(img));
  EXPECT_EQ(snes->dot, before.dot);
  EXPECT_EQ(snes->line, before.line);
  EXPECT_EQ(snes->apuCyclesOwed, before.apuCyclesOwed);
  EXPECT_EQ(snes->hTime, before.hTime);
  EXPECT_EQ(snes->vTime, before.vTime);
  EXPECT_EQ(snes->irqCount, before.irqCount);
  EXPECT_EQ(snes->irqLateKey, before.irqLateKey);
  EXPECT_EQ(snes->vTimeBehindLine, before.vTimeBehindLine);
  EXPECT_EQ(snes->hdmaBeamOff, 1);
  EXPECT_EQ(snes->autoJoyBusy, before.autoJoyBusy);
  EXPECT_EQ(snes->wrioLatch, 1);
  EXPECT_EQ(snes->multiplicand, before.multiplicand);
  EXPECT_EQ(snes->quotient, before.quotient);
  EXPECT_EQ(snes->wramAddress, before.wramAddress);
  EXPECT_EQ(snes->latched1, before.latched1);
  EXPECT_EQ(snes->serialCount2, before.serialCount2);
  EXPECT_EQ(snes->inVblank, 1);
  EXPECT_EQ(wram[0x1F000], 0xEE);
  EXPECT_EQ(snes->cpu->e, 0);  // the walk always leaves native mode

  // The timing block sits at fixed offsets.
  size_t t = timing_at(img);
  EXPECT_EQ(img[t + 0] | img[t + 1] << 8, 1234);
  EXPECT_EQ(img[t + 20] | img[t + 21] << 8, 0x155);
  // The lowest byte of irqCount 0x01020304 comes first, so the image is little-endian.
  EXPECT_EQ(img[t + 28], 0x04);
  EXPECT_EQ(img[t + 81], 1);
  EXPECT_EQ(img[t + 92] | img[t + 93] << 8, 0x0FED);
  EXPECT_EQ(img[wram_address_at(img) + 2], 0x01);
}

TEST_F(Walk, OutOfRangeValuesFailTheLoadAndLeaveTheBlock) {
  fill_timing();
  std::vector<u8> good = save();
  size_t t = timing_at(good), a = wram_address_at(good);
  struct Patch {
    const char* name;
    size_t offset;
    std::vector<u8> bytes;
  } patches[] = {
      {"dot past the line", t + 0, {0x54, 0x05}},
      {"line past the frame", t + 2, {0x06, 0x01}},
      {"htime above 9 bits", t + 20, {0x00, 0x02}},
      {"vtime above 9 bits", t + 22, {0xFF, 0xFF}},
      {"owed cycles not a number", t + 8, {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}},
      {"owed cycles negative", t + 8, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"flag byte", t + 25, {2}},
      {"auto-read busy too long", t + 84, {0x00, 0x20}},
      {"wram address", a, {0x00, 0x00, 0x02, 0x00}},
      {"strobe", a + 4, {2}},
      {"serial count", a + 5, {17}},
      {"joypad flag", a + 11 + 16, {5}},
      {"in-vblank byte", good.size() - 1, {9}},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    // Each row damages a fresh copy, so one bad field alone has to make the load fail.
    std::vector<u8> img = good;
    std::copy(p.bytes.begin(), p.bytes.end(), img.begin() + p.offset);
    snes_reset(snes, false);
    snes->dot = 77;
    snes->hTime = 0x42;
    snes->wramAddress = 0x100;
    EXPECT_FALSE(load(img));
    // A bad value anywhere in the timing block must leave the whole block unapplied, so the marks
    // set above survive. For damage further on, the timing block has already been read and
    // accepted, so nothing is claimed about it.
    if (p.offset < a) {
      EXPECT_EQ(snes->dot, 77);
      EXPECT_EQ(snes->hTime, 0x42);
    }
    if (p.offset == a) {
      EXPECT_EQ(snes->wramAddress, 0x100u);
    }
  }
}

TEST_F(Walk, OlderVersionsReadTheirShorterTails) {
  fill_timing();
  std::vector<u8> v10 = save();
  // Version 7: no joypad block, no in-vblank byte.
  std::vector<u8> v7(v10.begin(), v10.end() - (kJoypadBlockSize + 1));
  snes_reset(snes, false);
  snes_saveload_set_version(7);
  ASSERT_TRUE(load(v7));
  EXPECT_EQ(snes->latched1, 0x0ABC);
  EXPECT_EQ(snes->serialCount1, 16);
  EXPECT_EQ(snes->strobe, 1);
  EXPECT_EQ(snes->inVblank, 0);
  EXPECT_EQ(snes->dot, 1234);

  // Version 6: the serial latch bytes are missing too and are cleared.
  std::vector<u8> v6(v10.begin(), v10.end() - (7 + kJoypadBlockSize + 1));
  // Set on purpose: the older image has no such byte, and the load must clear the old value and
  // not leave it standing.
  snes->inVblank = 1;
  snes_saveload_set_version(6);
  ASSERT_TRUE(load(v6));
  EXPECT_EQ(snes->latched1, 0);
  EXPECT_EQ(snes->serialCount1, 0);
  EXPECT_EQ(snes->strobe, 0);
  EXPECT_EQ(snes->inVblank, 0);
  EXPECT_EQ(snes->hTime, 0x155);

  // Version 5: no timing block either; the beam keeps its place.
  std::vector<u8> v5 = v6;
  // The version-6 tail is just the four-byte WRAM address, so the offset cannot come from
  // timing_at, which counts the longer version-10 tail.
  size_t t = v6.size() - 4 - kSnesWramSize - 96;
  v5.erase(v5.begin() + t, v5.begin() + t + 96);
  snes->dot = 99;
  snes->hTime = 3;
  snes_saveload_set_version(5);
  ASSERT_TRUE(load(v5));
  EXPECT_EQ(snes->dot, 99);
  EXPECT_EQ(snes->hTime, 3);
  EXPECT_EQ(wram[0x1F000], 0xEE);
  // A truncated image fails.
  snes_saveload_set_version(10);
  // The version is back at 10 by now, so the loader expects the final in-vblank byte and runs out
  // of data.
  std::vector<u8> cut(v10.begin(), v10.end() - 1);
  EXPECT_FALSE(load(cut));
}

// Version 7 images exist with either block layout: the test above loads one with the 96-byte
// timing block, this one has the 40-byte block. The version number alone therefore cannot tell the
// loader which to read; the short timing block goes with the short DMA block.
TEST_F(Walk, OlderImageWithTheShortDmaBlockReadsTheShortTimingBlock) {
  fill_timing();
  snes->dma->dmaCountdown = 0x0A0B0C0D;
  snes->dma->channels[6].aAddress = 0x4321;
  std::vector<u8> v10 = save();
  // A writing stream with no buffer just counts, which gives the size of the audio unit's block.
  // The DMA block follows the CPU and audio blocks, and the PPU0 tag right after it confirms the
  // offset.
  StateStream m = state_stream_memory(nullptr, 0, true);
  apu_saveload(snes->apu, &m);
  size_t dmaAt = kCpuBlockSize + m.position;
  ASSERT_EQ(std::memcmp(v10.data() + dmaAt + kDmaBlockSize, "PPU0", 4), 0);
  size_t t = timing_at(v10);

  // Rebuild it as a version-7 image: 216-byte DMA block, 40-byte timing block, no joypad block.
  std::vector<u8> img(v10.begin(), v10.begin() + dmaAt + 208);
  // The first 208 bytes are the same in both layouts. The short one ends with the countdown, low
  // byte first, and a busy byte; the 3 must come back as 1.
  const u8 dmaTail[8] = {0x0D, 0x0C, 0x0B, 0x0A, 3, 0, 0, 0};
  img.insert(img.end(), dmaTail, dmaTail + 8);
  img.insert(img.end(), v10.begin() + dmaAt + kDmaBlockSize, v10.begin() + t);
  std::vector<u8> timing(40, 0);
  // The first 26 bytes, from the dot onwards, are laid out alike in both blocks. The rest is set
  // by hand: 0x012C at offset 28 is a busy count of 300, and 32, 34 and 36 hold the multiply and
  // divide values.
  std::copy(v10.begin() + t, v10.begin() + t + 26, timing.begin());
  timing[26] = 5;  // vblank status: any non-zero is set
  timing[27] = 9;  // auto read
  timing[28] = 0x2C;
  timing[29] = 0x01;
  timing[32] = 0x11;
  timing[34] = 0x22;
  timing[36] = 0x33;
  img.insert(img.end(), timing.begin(), timing.end());
  img.insert(img.end(), v10.begin() + t + 96, v10.end() - (kJoypadBlockSize + 1));

  snes_reset(snes, false);
  // These fields have no place in the short blocks. They get non-zero values first, so the zeros
  // checked below can only come from the load.
  snes->dma->hdmaInitPending = 0x55;
  snes->irqCount = 99;
  snes->wrioLatch = 1;
  snes->hdmaBeamOff = 1;
  snes->inVblank = 1;
  snes_saveload_set_version(7);
  ASSERT_TRUE(load(img));
  EXPECT_EQ(snes->dma->channels[6].aAddress, 0x4321);
  EXPECT_EQ(snes->dma->dmaCountdown, 0x0A0B0C0Du);
  EXPECT_EQ(snes->dma->dmaBusy, 1);
  EXPECT_EQ(snes->dma->hdmaInitPending, 0);
  EXPECT_EQ(snes->dot, 1234);
  EXPECT_EQ(snes->hTime, 0x155);
  EXPECT_EQ(snes->nmiFlag, 1);
  EXPECT_EQ(snes->irqCount, 0u);
  EXPECT_EQ(snes->wrioLatch, 0);
  EXPECT_EQ(snes->hdmaBeamOff, 0);
  EXPECT_EQ(snes->multiplicand, 0);
  EXPECT_EQ(snes->vblankStatus, 1);
  EXPECT_EQ(snes->autoJoyRead, 1);
  EXPECT_EQ(snes->autoJoyBusy, 300);
  EXPECT_EQ(snes->mulDivResult, 0x11);
  EXPECT_EQ(snes->dividend, 0x22);
  EXPECT_EQ(snes->quotient, 0x33);
  EXPECT_EQ(snes->latched2, 0x0123);
  EXPECT_EQ(snes->inVblank, 0);
  EXPECT_EQ(wram[0x1F000], 0xEE);
  EXPECT_EQ(snes->cpu->e, 0);

  // A short timing block with the beam past the frame fails the load.
  std::vector<u8> bad = img;
  size_t badAt = dmaAt + kDmaLegacyBlockSize + (t - dmaAt - kDmaBlockSize);
  bad[badAt + 2] = 0x10;
  bad[badAt + 3] = 0x01;
  EXPECT_FALSE(load(bad));
}

TEST(CpuRecord, FlagsFollowTheModes) {
  Cpu cpu{};
  cpu_reset(&cpu);
  EXPECT_EQ(cpu_getFlags(&cpu), 0x34);
  cpu.sp = 0x1FF0;
  cpu.x = 0x1234;
  // Clearing all flags cannot widen the registers in emulation mode: M and X stay set, the stack
  // pointer goes from 0x1FF0 to 0x01F0 and X loses its high byte.
  cpu_setFlags(&cpu, 0x00);  // emulation mode keeps 8-bit widths and page 1
  EXPECT_EQ(cpu.xf, 1);
  EXPECT_EQ(cpu.mf, 1);
  EXPECT_EQ(cpu.sp, 0x01F0);
  EXPECT_EQ(cpu.x, 0x34);
  cpu.e = 0;
  cpu.x = 0x1234;
  cpu.y = 0xABCD;
  cpu_setFlags(&cpu, 0xC3);
  EXPECT_EQ(cpu.x, 0x1234);
  EXPECT_EQ(cpu_getFlags(&cpu), 0xC3);
  // Only the X flag is set, so both index registers lose their high bytes for good, while M is
  // clear and the accumulator stays 16 bits wide.
  cpu_setFlags(&cpu, 0x10);
  EXPECT_EQ(cpu.x, 0x0034);
  EXPECT_EQ(cpu.y, 0x00CD);
  EXPECT_EQ(cpu.mf, 0);
  // The record is saved byte for byte and compared with memcmp, so its size has to equal the block
  // size of the image.
  static_assert(sizeof(Cpu) == kCpuBlockSize);

  // The block is the record's bytes in order; damaged flag bytes fail the load.
  cpu = Cpu{0x1122, 0x3344, 0x5566, 0x01FF, 0x8000, 0x0300, 0x80, 0x7E, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0};
  u8 buf[kCpuBlockSize];
  StateStream s = state_stream_memory(buf, sizeof buf, true);
  cpu_saveload(&cpu, &s);
  ASSERT_EQ(s.position, kCpuBlockSize);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[8], 0x00);
  EXPECT_EQ(buf[9], 0x80);
  EXPECT_EQ(buf[12], 0x80);
  EXPECT_EQ(buf[14], 1);
  Cpu back{};
  StateStream l = state_stream_memory(buf, sizeof buf, false);
  cpu_saveload(&back, &l);
  ASSERT_FALSE(l.failed);
  EXPECT_EQ(std::memcmp(&back, &cpu, sizeof cpu), 0);
  // Byte 20 is one of the flags that start at offset 14, and 2 is neither clear nor set. The load
  // fails as a whole: even the accumulator, whose bytes are good, stays zero.
  buf[20] = 2;
  Cpu held{};
  StateStream f = state_stream_memory(buf, sizeof buf, false);
  cpu_saveload(&held, &f);
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(held.a, 0);
}

}  // namespace
