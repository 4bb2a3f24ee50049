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
    u32 moved;  // bytes channel 1 moved of its 1000
  } rows[] = {
      {"no_hdma_moves_all", 0x00, 0x02, 10, 0, 1000},
      {"visible_line_stops_at_the_hdma_dot", 0x02, 0x02, 10, 0, (1024 - 20) / 8},
      {"after_the_dot_runs_to_the_next_line", 0x02, 0x02, 10, 1100, (1364 - 1100 + 1024 - 20) / 8},
      {"waiting_behind_another_channel_moves_none", 0x02, 0x03, 10, 0, 0},
      {"vblank_runs_to_line_0", 0x02, 0x02, 230, 0, 1000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    snes_write(snes, 0x420C, 0);
    poke(0x4300, {0x00, 0x18, 0x00, 0x20, 0x7E, 0xD0, 0x07});  // channel 0: 2000 bytes
    poke(0x4310, {0x00, 0x18, 0x00, 0x30, 0x7E, 0xE8, 0x03});  // channel 1: 1000 bytes
    snes_write(snes, 0x420C, r.hdma);
    place_beam(r.line, r.dot);
    snes_write(snes, 0x420B, r.mask);
    const DmaChannel& ch = snes->dma->channels[1];
    EXPECT_EQ(ch.aAddress - 0x3000u, r.moved);
    EXPECT_EQ(ch.count, 1000 - r.moved);
    EXPECT_EQ(ch.dmaActive, 0);
  }
}

}  // namespace
