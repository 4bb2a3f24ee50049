// Bringing the console up to a master-clock target takes short cuts for small steps
// that stay inside a line and for moves into the next line; they must leave the
// console exactly as the beam walk does, including next to the HDMA dot, the
// auto-joypad start, IRQ positions, the line end, vertical blank and the frame end.
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "snes_test_console.h"

using namespace snestest;

namespace {

class BeamSync : public Console {
 protected:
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

struct IrqSetup {
  u8 h, v;
  u16 hTime, vTime;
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
              place_beam(line, dot);
              snes->hIrqEnabled = irq.h;
              snes->vIrqEnabled = irq.v;
              snes->hTime = irq.hTime;
              snes->vTime = irq.vTime;
              snes->irqFlag = 0;
              snes->autoJoyRead = (u8)joy;
              snes->autoJoyBusy = (u16)(dot & 0x3F);
              snes->hdmaBeamOff = (u8)hdma_off;
              std::vector<u8> start = save();
              size_t bus_before = g_bus.size();

              snes_sync_master_clock(snes, snes->masterClock + delta);
              std::vector<u8> synced = save();
              size_t bus_synced = g_bus.size() - bus_before;

              ASSERT_TRUE(load(start));
              bus_before = g_bus.size();
              snes_advance_master_cycles(snes, delta);  // one pass of the walk, as the sync makes it
              std::vector<u8> walked = save();
              size_t bus_walked = g_bus.size() - bus_before;

              cases++;
              if (synced != walked || bus_synced != bus_walked) {
                differ++;
                ADD_FAILURE() << "line " << line << " dot " << dot << " +" << delta << " irq h" << (int)irq.h << " v"
                              << (int)irq.v << " joy " << joy << " hdma_off " << hdma_off;
              }
              ASSERT_TRUE(load(start));
            }
  EXPECT_EQ(differ, 0u) << "of " << cases;
}

// The sync every instruction makes (inline for a short move within the line) against
// the general sync alone, from the same console, over targets just before, at and past
// each beam event: the line end, the HDMA dot, H and V IRQ positions, vertical blank
// (NMI and the auto-joypad start) and the frame end; also a target not ahead, the
// raster-IRQ switch off and the beam held.
struct EventCase {
  const char* event;
  u16 line, dot;
  u8 h, v;
  u16 hTime, vTime;
  u8 joy;
  i32 to_event;  // master clocks from the start to the event
};

TEST_F(BeamSync, TheInlineSyncLeavesTheConsoleAsTheGeneralSyncDoes) {
  const EventCase cases[] = {
      {"line end", 100, 1300, 0, 0, 0, 0, 0, 64},
      {"line end from dot 0", 100, 0, 0, 0, 0, 0, 0, 1364},
      {"HDMA dot", 100, 1000, 0, 0, 0, 0, 0, 24},
      {"HDMA dot on the last visible line", 224, 1010, 0, 0, 0, 0, 0, 14},
      {"H IRQ", 100, 400, 1, 0, 120, 0, 0, 80},
      {"H IRQ at dot 0", 100, 1340, 1, 0, 0, 0, 0, 24},
      {"H IRQ past the line end", 100, 1300, 1, 0, 345, 0, 0, 64},
      {"H and V IRQ", 50, 500, 1, 1, 150, 50, 0, 100},
      {"H and V IRQ on another line", 49, 500, 1, 1, 150, 50, 0, 1464},
      {"V IRQ", 99, 1330, 0, 1, 0, 100, 0, 34},
      {"V IRQ taken late", 100, 40, 0, 1, 0, 100, 0, 1324},
      {"NMI at vertical blank", 224, 1350, 0, 0, 0, 0, 0, 14},
      {"auto-joypad start", 224, 1350, 0, 0, 0, 0, 1, 14},
      {"auto-joypad start from its dot", 225, 0, 0, 0, 0, 0, 1, 0},
      {"auto-joypad busy", 225, 8, 0, 0, 0, 0, 1, 30},
      {"vertical blank line", 240, 600, 0, 0, 0, 0, 0, 764},
      {"frame end", 261, 1340, 0, 0, 0, 0, 0, 24},
  };
  const i32 around[] = {-1, 0, 1};
  const i32 small[] = {-5, 0, 1, 2, 6};
  u32 differ = 0;
  snes_sync_master_clock(snes, 100000);  // room for a target behind the clock
  for (const EventCase& c : cases)
    for (int raster_off = 0; raster_off < 2; raster_off++)
      for (int hold = 0; hold < 2; hold++)
        for (int pass = 0; pass < 2; pass++)
          for (size_t k = 0; k < (pass ? std::size(small) : std::size(around)); k++) {
            const i32 delta = pass ? small[k] : c.to_event + around[k];
            place_beam(c.line, c.dot);
            snes->hIrqEnabled = c.h;
            snes->vIrqEnabled = c.v;
            snes->hTime = c.hTime;
            snes->vTime = c.vTime;
            snes->irqFlag = 0;
            snes->irqReachedThisFrame = 0;
            snes->nmiEnabled = 1;
            snes->autoJoyRead = c.joy;
            snes->autoJoyBusy = c.joy ? 20 : 0;
            snes_set_raster_irq_beam_enabled(!raster_off);
            snes_beam_hold(hold);
            const u64 now = snes->masterClock;  // not in the image: put back with it
            const u64 target = (u64)((i64)now + delta);
            std::vector<u8> start = save();
            const size_t bus_start = g_bus.size();

            snes_sync_master_clock(snes, target);
            const u64 clock_inlined = snes->masterClock;
            std::vector<u8> inlined = save();
            std::vector<BusAccess> bus_inlined(g_bus.begin() + (long)bus_start, g_bus.end());
            g_bus.resize(bus_start);

            ASSERT_TRUE(load(start));
            snes->masterClock = now;
            snes_sync_master_clock_general(snes, target);
            const u64 clock_general = snes->masterClock;
            std::vector<u8> general = save();
            std::vector<BusAccess> bus_general(g_bus.begin() + (long)bus_start, g_bus.end());
            g_bus.resize(bus_start);
            snes_beam_hold(0);

            if (inlined != general || bus_inlined != bus_general || clock_inlined != clock_general) {
              differ++;
              ADD_FAILURE() << c.event << " delta " << delta << " raster_off " << raster_off << " hold " << hold;
            }
            ASSERT_TRUE(load(start));
            snes->masterClock = now;
          }
  EXPECT_EQ(differ, 0u);
}

// Two frames in steps of an instruction's time or so (and now and then a line or
// more), with NMI, raster IRQs, auto-joypad and HDMA on: the inline sync and the
// general sync must meet every event at the same clock, so the consoles agree after
// every step.
TEST_F(BeamSync, StepByStepTheInlineSyncMeetsEveryEventAsTheGeneralSyncDoes) {
  snes->hIrqEnabled = 1;
  snes->hTime = 200;
  snes->nmiEnabled = 1;
  snes->autoJoyRead = 1;
  place_beam(0, 0);
  const u64 clock = snes->masterClock;
  std::vector<u8> start = save();
  struct Run {
    std::vector<size_t> states;  // hashes of the saved console
    std::vector<BusAccess> bus;
  } runs[2];
  for (int general = 0; general < 2; general++) {
    ASSERT_TRUE(load(start));
    snes->masterClock = clock;
    g_bus.clear();
    u32 seed = 12345;
    u64 target = snes->masterClock;
    for (u32 step = 0; target < 2 * kSnesMasterPerFrame; step++) {
      seed = seed * 1103515245u + 12345u;
      const u32 r = seed >> 16;
      target += r % 97 == 0 ? 1364 + r % 3000 : 2 + r % 46;
      if (step % 40 == 20) snes->hIrqEnabled ^= 1;  // IRQ positions come and go
      if (general) snes_sync_master_clock_general(snes, target);
      else snes_sync_master_clock(snes, target);
      if (snes->irqFlag) snes->irqFlag = 0;  // as the CPU's acknowledge would
      if (step % 16 == 0) {
        const std::vector<u8> image = save();
        runs[general].states.push_back(std::hash<std::string_view>{}({(const char*)image.data(), image.size()}) ^
                                       snes->masterClock);
      }
    }
    runs[general].bus = g_bus;
  }
  ASSERT_EQ(runs[0].states.size(), runs[1].states.size());
  for (size_t i = 0; i < runs[0].states.size(); i++)
    ASSERT_TRUE(runs[0].states[i] == runs[1].states[i]) << "after step " << i * 16;
  EXPECT_TRUE(runs[0].bus == runs[1].bus);
  EXPECT_FALSE(runs[0].bus.empty());  // HDMA wrote on the way
}

}  // namespace
