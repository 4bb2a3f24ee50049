// The gameplay-ready predicate over WRAM states: each condition alone turns it
// off, and the boundaries sit where the game's values change meaning.
#include "tests/game/game_fixture.h"

namespace {

struct Ready : gametest::GameFixture {};

TEST_F(Ready, EachConditionAloneDecides) {
  struct Case {
    const char* what;
    u32 offset;  // 0xFFFFFFFF: the last $2100 write
    u8 value;
    bool ready;
  };
  const Case cases[] = {
      {"in play", 0x048E, 12, true},
      {"last room", 0x048E, 74, true},
      {"room past the last", 0x048E, 75, false},
      {"room word above 255", 0x048F, 1, false},
      {"loading", 0x100E, 1, false},
      {"hero status at the lowest active value", 0x0500, 0xC0, true},
      {"hero not active", 0x0500, 0xBF, false},
      {"no hit points", 0x0520, 0, false},
      {"hit points above 255", 0x0521, 1, false},
      {"full brightness, display on", 0xFFFFFFFF, 0x0F, true},
      {"dimmed", 0xFFFFFFFF, 0x0E, false},
      {"forced blank", 0xFFFFFFFF, 0x8F, false},
  };
  for (const Case& c : cases) {
    make_ready();
    if (c.offset == 0xFFFFFFFF) g_ppu->inidisp = c.value;
    else g_ram[c.offset] = c.value;
    EXPECT_EQ(zorvek_gameplay_ready(), c.ready) << c.what;
  }
}

TEST_F(Ready, NoPictureUnitMeansNotReady) {
  make_ready();
  Ppu* ppu = g_ppu;
  g_ppu = nullptr;
  EXPECT_FALSE(zorvek_gameplay_ready());
  g_ppu = ppu;
  EXPECT_TRUE(zorvek_gameplay_ready());
}

}  // namespace
