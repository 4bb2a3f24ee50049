// A general DMA on a channel that HDMA is running on stops at the next HDMA point
// (the line's HDMA dot while the picture is drawn, the table reload at line 0 in
// vblank); the channel's count keeps the bytes that did not move.
#include "snes_test_console.h"

using namespace snestest;

namespace {

class DmaHdmaStop : public Console {};

TEST_F(DmaHdmaStop, BytesMovedBeforeTheNextHdmaPoint) {
  struct Row {
    const char* name;
    u8 hdma;  // $420C
    u8 mask;  // $420B
    u16 line, dot;
    u32 moved1, moved7;  // bytes channels 1 and 7 moved of their 1000 and 500
  } rows[] = {
      {"no_hdma_moves_all", 0x00, 0x82, 10, 0, 1000, 500},
      {"visible_line_stops_at_the_hdma_dot", 0x02, 0x02, 10, 0, (1024 - 20) / 8, 0},
      {"after_the_dot_runs_to_the_next_line", 0x02, 0x02, 10, 1100, (1364 - 1100 + 1024 - 20) / 8, 0},
      {"waiting_behind_another_channel_moves_none", 0x02, 0x03, 10, 0, 0, 0},
      {"vblank_runs_to_line_0", 0x02, 0x02, 230, 0, 1000, 0},
      {"the_last_channel_stops_at_the_hdma_dot", 0x80, 0x80, 10, 0, 0, (1024 - 20) / 8},
      {"the_last_channel_behind_another_moves_none", 0x80, 0x82, 10, 0, 1000, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    snes_write(snes, 0x420C, 0);
    poke(0x4300, {0x00, 0x18, 0x00, 0x20, 0x7E, 0xD0, 0x07});  // channel 0: 2000 bytes
    poke(0x4310, {0x00, 0x18, 0x00, 0x30, 0x7E, 0xE8, 0x03});  // channel 1: 1000 bytes
    poke(0x4370, {0x00, 0x18, 0x00, 0x40, 0x7E, 0xF4, 0x01});  // channel 7: 500 bytes
    snes_write(snes, 0x420C, r.hdma);
    place_beam(r.line, r.dot);
    snes_write(snes, 0x420B, r.mask);
    const struct {
      int channel;
      u16 base, count;
      u32 moved;
    } expect[] = {{1, 0x3000, 1000, r.moved1}, {7, 0x4000, 500, r.moved7}};
    for (const auto& e : expect) {
      const DmaChannel& ch = snes->dma->channels[e.channel];
      EXPECT_EQ(ch.aAddress - e.base, e.moved) << "channel " << e.channel;
      EXPECT_EQ(ch.count, e.count - e.moved) << "channel " << e.channel;
      EXPECT_EQ(ch.dmaActive, 0) << "channel " << e.channel;
    }
  }
}

}  // namespace
