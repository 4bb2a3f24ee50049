// Bringing the console up to a master-clock target takes short cuts for small steps
// that stay inside a line and for moves into the next line; they must leave the
// console exactly as the beam walk does, including next to the HDMA dot, the
// auto-joypad start, IRQ positions, the line end, vertical blank and the frame end.
#include <string>
#include <vector>

#include "snes_test_console.h"

using namespace snestest;

namespace {

struct IrqSetup {
  u8 h, v;
  u16 hTime, vTime;
};

class BeamSync : public Console {
 protected:
  // The beam at line and dot with the IRQ, auto-joypad and HDMA settings of one case.
  void place_case(u16 line, u16 dot, const IrqSetup& irq, int joy, u16 joy_busy, int hdma_off) {
    place_beam(line, dot);
    snes->hIrqEnabled = irq.h;
    snes->vIrqEnabled = irq.v;
    snes->hTime = irq.hTime;
    snes->vTime = irq.vTime;
    snes->irqFlag = 0;
    snes->autoJoyRead = (u8)joy;
    snes->autoJoyBusy = joy_busy;
    snes->hdmaBeamOff = (u8)hdma_off;
  }
  // Syncs `delta` clocks from the console as it stands, then walks them (one pass of
  // the beam walk, as the sync makes it) from the same state: true when both leave the
  // console and the bus notes alike. The state as it stood is put back.
  bool sync_leaves_what_the_walk_leaves(u32 delta) {
    std::vector<u8> start = save();
    size_t bus_before = g_bus.size();
    snes_sync_master_clock(snes, snes->masterClock + delta);
    const std::vector<u8> synced = save();
    const size_t bus_synced = g_bus.size() - bus_before;
    EXPECT_TRUE(load(start));
    bus_before = g_bus.size();
    snes_advance_master_cycles(snes, delta);
    const std::vector<u8> walked = save();
    const size_t bus_walked = g_bus.size() - bus_before;
    EXPECT_TRUE(load(start));
    return synced == walked && bus_synced == bus_walked;
  }
  void SetUp() override {
    Console::SetUp();
    // HDMA channel 0 writes $2126 on every line from a repeat-mode table in WRAM, so
    // a missed or extra HDMA dot shows on the bus and in the DMA state.
    put_wram(0x1000, {0xFF});
    for (u32 i = 1; i < 0x100; i++) wram[0x1000 + i] = (u8)i;
    poke(0x4300, {0x00, 0x26, 0x00, 0x10, 0x7E});
    poke(0x420C, {0x01});
    dma_initHdma(snes->dma);
  }
};

TEST_F(BeamSync, ShortStepsAndLineStepsLeaveTheConsoleAsTheBeamWalkDoes) {
  const u16 lines[] = {0, 99, 100, 223, 224, 225, 226, 260, 261};
  const u16 dots[] = {0, 1, 500, 1000, 1023, 1024, 1025, 1300, 1357, 1363};
  const u32 deltas[] = {1, 6, 8, 24, 40, 339, 1363, 1364, 1365, 2000, 5000};
  const IrqSetup irqs[] = {{0, 0, 0, 0}, {1, 0, 260, 0}, {0, 1, 0, 100}, {1, 1, 256, 225}, {1, 1, 100, 101}, {1, 0, 400, 0}};
  u32 cases = 0, differ = 0;
  for (u16 line : lines)
    for (u16 dot : dots)
      for (u32 delta : deltas)
        for (const IrqSetup& irq : irqs)
          for (int joy = 0; joy < 2; joy++)
            for (int hdma_off = 0; hdma_off < 2; hdma_off++) {
              place_case(line, dot, irq, joy, (u16)(dot & 0x3F), hdma_off);
              cases++;
              if (!sync_leaves_what_the_walk_leaves(delta)) {
                differ++;
                ADD_FAILURE() << "line " << line << " dot " << dot << " +" << delta << " irq h" << (int)irq.h << " v"
                              << (int)irq.v << " joy " << joy << " hdma_off " << hdma_off;
              }
            }
  EXPECT_EQ(differ, 0u) << "of " << cases;
}

// A move across a line's end with a raster IRQ set: the short way is taken only where
// neither part of the move meets the IRQ (taken already this frame, noted late
// already, or further on in the next line than the move reaches); every move, short
// or walked, leaves the console as the beam walk does.
TEST_F(BeamSync, LineStepsWithARasterIrqSetLeaveTheConsoleAsTheBeamWalkDoes) {
  const u16 lines[] = {0, 99, 100, 101, 223, 224, 225, 260};
  const u16 dots[] = {0, 1, 679, 680, 681, 1000, 1363};
  const u32 tails[] = {0, 1, 679, 680, 681, 682, 1000, 1363};  // clocks into the next line
  const IrqSetup irqs[] = {{1, 0, 170, 0}, {1, 0, 0, 0},     {0, 1, 0, 100},
                           {0, 1, 0, 101}, {1, 1, 170, 100}, {1, 1, 170, 101}};
  u32 cases = 0, differ = 0;
  for (u16 line : lines)
    for (u16 dot : dots)
      for (u32 tail : tails)
        for (const IrqSetup& irq : irqs)
          for (int reached = 0; reached < 2; reached++)
            for (int late = 0; late < 2; late++) {
              place_case(line, dot, irq, 0, 0, 1);
              snes->irqReachedThisFrame = (u8)reached;
              const u32 target = irq.h ? (u32)irq.hTime * 4 : 0;
              snes->irqLateKey = late ? (u32)line << 16 | target : 0xFFFFFFFFu;
              const u32 delta = kSnesDotsPerLine - dot + tail;
              cases++;
              if (!sync_leaves_what_the_walk_leaves(delta)) {
                differ++;
                ADD_FAILURE() << "line " << line << " dot " << dot << " +" << delta << " irq h" << (int)irq.h << " v"
                              << (int)irq.v << " reached " << reached << " late " << late;
              }
            }
  EXPECT_EQ(differ, 0u) << "of " << cases;
}

// The window a lean run syncs through: every target up to the short-move limit is
// reached by the dot alone, in one move or two, as the full sync reaches it without
// leaving its short move; one clock past the limit the full sync leaves it.
TEST_F(BeamSync, ShortMoveLimitIsTheLastClockTheFullSyncReachesByTheShortMove) {
  const u16 lines[] = {0, 100, 224, 225, 261};
  const u16 dots[] = {0, 1, 500, 1023, 1024, 1040, 1363};
  const IrqSetup irqs[] = {{0, 0, 0, 0}, {1, 0, 260, 0}, {1, 0, 100, 0}, {0, 1, 0, 100}, {1, 1, 256, 225}};
  u32 differ = 0;
  for (u16 line : lines)
    for (u16 dot : dots)
      for (const IrqSetup& irq : irqs)
        for (int joy = 0; joy < 2; joy++)
          for (int hdma_off = 0; hdma_off < 2; hdma_off++) {
            place_case(line, dot, irq, joy, 20, hdma_off);
            std::vector<u8> start = save();
            const u64 now = snes->masterClock;
            const u64 limit = snes_sync_short_limit(snes);
            const std::string where = "line " + std::to_string(line) + " dot " + std::to_string(dot) + " irq h" +
                                      std::to_string(irq.h) + " v" + std::to_string(irq.v) + " joy " +
                                      std::to_string(joy) + " hdma_off " + std::to_string(hdma_off);
            // (The saved image leaves the clock out: it is put back by hand.)
            if (limit > now) {
              snes_sync_short_move(snes, now + (limit - now + 1) / 2);
              snes_sync_short_move(snes, limit);
              const std::vector<u8> moved = save();
              ASSERT_TRUE(load(start));
              snes->masterClock = now;
              const u32 serial = g_snes_beam_serial;
              snes_sync_master_clock(snes, limit);
              const bool left_short_move = g_snes_beam_serial != serial;
              if (left_short_move || snes->masterClock != limit || save() != moved) {
                differ++;
                ADD_FAILURE() << where << ": the full sync to the limit differs from the short moves";
              }
              ASSERT_TRUE(load(start));
              snes->masterClock = now;
            }
            const u32 serial = g_snes_beam_serial;
            snes_sync_master_clock(snes, limit + 1);
            if (g_snes_beam_serial == serial) {
              differ++;
              ADD_FAILURE() << where << ": the limit " << limit - now << " clocks on is not the last short move";
            }
            ASSERT_TRUE(load(start));
            snes->masterClock = now;
          }
  EXPECT_EQ(differ, 0u);
}

// A lean run's window after syncs that leave the beam where it is: one to the clock as
// it stands keeps the window, one that sets the clock back ends it. A windowed move up
// to the old limit, from a clock set back further from the IRQ position than the window
// allowed, goes past the position as the full sync does (the IRQ raised just past it).
TEST_F(BeamSync, AWindowGoesOnOverASyncToTheClockAndEndsAtOneBack) {
  for (u64 back : {0, 30}) {
    SCOPED_TRACE(back);
    place_case(100, 1000, {1, 0, 260, 0}, 0, 0, 1);  // the IRQ at dot 1040
    SnesSyncWindow w;
    snes_sync_windowed(snes, &w, snes->masterClock + 1);
    ASSERT_EQ(w.limit, snes->masterClock + 39);
    snes_sync_master_clock(snes, snes->masterClock - back);  // the beam stays at dot 1001
    snes_sync_windowed(snes, &w, w.limit);
    EXPECT_EQ(snes->dot, back ? 1041 : 1040);
    EXPECT_EQ(snes->irqFlag, back ? 1 : 0);
  }
}

// What a short move rests on changes by these writes: each one counts as a change.
TEST_F(BeamSync, IrqAndAutoJoypadRegisterWritesChangeTheBeamSerial) {
  const u16 regs[] = {0x4200, 0x4207, 0x4208, 0x4209, 0x420A};
  for (u16 reg : regs) {
    const u32 serial = g_snes_beam_serial;
    snes_writeReg(snes, reg, 0x10);
    EXPECT_NE(g_snes_beam_serial, serial) << std::hex << reg;
  }
}

}  // namespace
