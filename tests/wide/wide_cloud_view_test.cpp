// The cloud of room 40 recognised in the captured sprite table.
#include "game/wide/wide_cloud_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "tests/support/rom_builder.h"
#include "tests/wide/margin_screen.h"

namespace {

using zvtest::put_sprite_entry;

class CloudView : public ::testing::Test {
 protected:
  std::vector<u8> rom_;
  RomContractOwned contract_;
  std::vector<u8> view_ = std::vector<u8>(kWideViewBytes, 0);

  void SetUp() override {
    zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 1u << 20, 0);
    // Set 41's frame table; frames 12 and 13 show a 16-pixel cell at the
    // origin and an 8-pixel cell at (-8, +4).
    rom.put16(0x009A18, 0xD5B6);
    rom.put8(0x009A1A, 0x01);
    rom.put16(0x01D5B6 + 2 * 12, 0x9000);
    rom.put16(0x01D5B6 + 2 * 13, 0x9000);
    rom.place(0x019000, {0x12, 0x81, 0x20, 0x00, 0xFF, 0xFF, 0x11, 0xFF, 0x30, 0x00, 0xF8, 0x04});
    rom.place(0x02C701, std::vector<u8>(150, 0xEA));
    rom.header(zvtest::RomHeaderSpec());
    rom_ = rom.build();
    std::string error;
    ASSERT_TRUE(rom_contract_fill(rom_.data(), (u32)rom_.size(), &contract_, &error, &kRomScopeNoModules)) << error;
    rom_contract_inject(&contract_.table);
    view_[0x048E] = 40;
    std::memset(zorvek_wide_frame_capture()->sprite_table, 0, kWideSpriteTableBytes);
  }
  void TearDown() override { rom_contract_inject(nullptr); }

  void cloud(i32 dx, i32 dy, u8 visible, u8 frame = 0) {
    view_[0x0390] = visible;
    view_[0x0391] = frame;
    view_[0x0392] = (u8)dx, view_[0x0393] = (u8)(dx >> 8);
    view_[0x0394] = (u8)dy, view_[0x0395] = (u8)(dy >> 8);
  }
  // The game's cloud sprites from entry 8, drawn from origin (x, y).
  void sprites(i32 x, i32 y) {
    u8* t = zorvek_wide_frame_capture()->sprite_table;
    put_sprite_entry(t, 8, {x, y, 0x0020, 16, 0});
    put_sprite_entry(t, 9, {x - 8, y + 4, 0x0030, 8, 0});
  }
  bool capture(WideCloudView* r) { return ZorvekCloudView75_Capture(r, view_.data(), rom_.data(), (u32)rom_.size()); }
};

TEST_F(CloudView, ClaimsTheEntriesItsCellsOccupy) {
  WideCloudView r;
  cloud(120, 40, 1);
  sprites(120, 40);
  ASSERT_TRUE(capture(&r));
  EXPECT_EQ(r.cell_count, 2u);
  EXPECT_EQ(r.claimed_count, 2u);
  EXPECT_EQ(r.x, 120);
  for (u32 i = 0; i < 128; i++) EXPECT_EQ(r.claimed[i], i == 8 || i == 9) << i;
  // Hidden, the cloud counts only 256..511 pixels right of the camera.
  cloud(300, 40, 0);
  sprites(300, 40);
  EXPECT_FALSE(capture(&r)) << "300 lies past the first attempt's reach and the second's";
  cloud(100, 40, 0);
  sprites(100, 40);
  EXPECT_FALSE(capture(&r));
  EXPECT_EQ(r.valid, 0u);
  for (u8 c : r.claimed) ASSERT_EQ(c, 0);
}

TEST_F(CloudView, SecondAttemptSixPixelsLeftAndRefusals) {
  WideCloudView r;
  cloud(120, 40, 1);
  sprites(114, 40);  // the game drew it from the other origin
  ASSERT_TRUE(capture(&r));
  EXPECT_EQ(r.x, 114);
  // The first attempt fits but for entry 9, and the second fits nowhere.
  sprites(120, 40);
  zorvek_wide_frame_capture()->sprite_table[4 * 9 + 2] ^= 1;
  EXPECT_FALSE(capture(&r));
  // Cells all below row 239 claim nothing.
  cloud(120, 260, 1);
  sprites(120, 260);
  EXPECT_FALSE(capture(&r));
  // Another room, a frame byte of 2, a changed drawing routine.
  struct Case {
    const char* what;
    u32 address;
    u8 value;
  };
  for (const Case& c : {Case{"room", 0x048E, 41}, Case{"frame byte", 0x0391, 2}}) {
    cloud(120, 40, 1);
    sprites(120, 40);
    const u8 keep = view_[c.address];
    view_[c.address] = c.value;
    EXPECT_FALSE(capture(&r)) << c.what;
    view_[c.address] = keep;
  }
  rom_[rom_contract_lorom_offset(0x02C701)] ^= 1;
  EXPECT_FALSE(capture(&r)) << "drawing routine";
}

TEST_F(CloudView, BoundsOfTheHiddenWindowTheTwoAttemptsAndTheRows) {
  // Each bound from both sides: the cloud at dx (hidden or shown), the game's
  // sprites drawn from sx, and the cells it claims (0: refused).
  struct Case {
    const char* what;
    i32 dx, dy;
    u8 visible;
    i32 sx;
    u32 claimed;
  } cases[] = {
      {"hidden, 255 right of the camera", 255, 40, 0, 255, 0},
      {"hidden, 256 right of the camera", 256, 40, 0, 256, 2},
      {"first attempt's right end", 261, 40, 1, 261, 2},
      {"one past the first attempt's right end", 262, 40, 1, 262, 0},
      {"second attempt's right end", 267, 40, 1, 261, 2},
      {"one past the second attempt's right end", 268, 40, 1, 262, 0},
      {"first attempt's left end", -256, 40, 1, -256, 2},
      {"one past the first attempt's left end", -257, 40, 1, -257, 0},
      {"second attempt's left end", -250, 40, 1, -256, 2},
      {"one past the second attempt's left end", -251, 40, 1, -257, 0},
      {"the small cell on row 239", 120, 235, 1, 120, 2},
      {"the small cell on row 240", 120, 236, 1, 120, 1},
      {"the large cell on row -16", 120, -16, 1, 120, 2},
      {"the large cell on row -17", 120, -17, 1, 120, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(zorvek_wide_frame_capture()->sprite_table, 0, kWideSpriteTableBytes);
    cloud(c.dx, c.dy, c.visible);
    WideCloudView r;
    if (c.claimed == 1 && c.dy < 0) {
      // Only the small cell lies in the rows: it alone is entry 8.
      put_sprite_entry(zorvek_wide_frame_capture()->sprite_table, 8, {c.sx - 8, c.dy + 4, 0x0030, 8, 0});
    } else if (c.claimed == 1) {
      put_sprite_entry(zorvek_wide_frame_capture()->sprite_table, 8, {c.sx, c.dy, 0x0020, 16, 0});
    } else {
      sprites(c.sx, c.dy);
    }
    EXPECT_EQ(capture(&r), c.claimed != 0);
    EXPECT_EQ(r.claimed_count, c.claimed);
  }
}

}  // namespace
