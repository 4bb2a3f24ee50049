// The wide frame as a player meets it: the player's program on the wide-room
// fixture with widescreen on, under a private X server. The window's margins
// must show the columns the picture unit draws natively at the camera moved
// left and right by the margin.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "snes/ppu.h"
#include "tests/e2e/desktop_session.h"
#include "tests/support/support.h"
#include "tests/support/wide_room.h"

namespace {

namespace fs = std::filesystem;

// Holds width * height pixels row by row with the top byte cleared, so a screenshot and a native
// drawing compare with a plain !=. at() does no bounds check.
struct Picture {
  int width = 0, height = 0;
  std::vector<u32> px;  // top-down, 0x00RRGGBB
  u32 at(int x, int y) const { return px[(size_t)y * width + x]; }
};

// Little-endian read of four bytes; the caller must have checked that o + 3 is inside b. The last
// byte is cast before the shift because a promoted int would overflow at 0x80 and above.
u32 le32(const std::vector<u8>& b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (u32)b[o + 3] << 24; }

// A 32-bit BMP as the program's display screenshot writes it.
bool read_bmp(const std::string& path, Picture* out) {
  const std::vector<u8> b = zvtest::read_file(path);
  // 54 bytes cover the 14-byte file header and the 40-byte info header, so every fixed offset read
  // below is in range.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || (b[28] | b[29] << 8) != 32) return false;
  const u32 data = le32(b, 10);
  const int w = (int)le32(b, 18), h = (int)le32(b, 22);
  // A negative BMP height marks rows stored top-down; a positive one means bottom-up.
  const int rows = h < 0 ? -h : h;
  if (w <= 0 || (size_t)data + (size_t)w * rows * 4 > b.size()) return false;
  out->width = w, out->height = rows;
  out->px.resize((size_t)w * rows);
  for (int y = 0; y < rows; y++) {
    // For a bottom-up file of 224 rows, y = 0 reads stored row 223. Rows of 4-byte pixels need no
    // padding.
    const size_t row = data + (size_t)(h < 0 ? y : rows - 1 - y) * w * 4;
    for (int x = 0; x < w; x++) out->px[(size_t)y * w + x] = le32(b, row + 4 * (size_t)x) & 0xFFFFFF;
  }
  return true;
}

// The fixture's room drawn natively by the picture unit at camera (x, 200).
Picture native_at(const std::vector<u8>& image, int x) {
  Ppu* ppu = ppu_init();
  Picture p;
  p.width = 256, p.height = 224;
  p.px.assign(256 * 224, 0);
  PpuBeginDrawing(ppu, p.px.data(), 256 * 4, kPpuRenderOptimised);
  // The highest read from the image is in the palette copy below, just under 0x22200, so the
  // caller checks the image size first.
  for (u32 i = 0; i < 445 * 16; i++) ppu->vram[i] = (u16)(image[0x18000 + 2 * i] | image[0x18000 + 2 * i + 1] << 8);
  for (u32 i = 0; i < 256; i++) ppu->cgram[i] = (u16)(image[0x22000 + 2 * i] | image[0x22000 + 2 * i + 1] << 8);
  zvtest::wide_room_program(ppu, x, 200);
  for (int l = 0; l <= 224; l++) ppu_runLine(ppu, l);
  ppu_free(ppu);
  for (u32& v : p.px) v &= 0xFFFFFF;
  return p;
}

TEST(GameDesktopWide, WindowMarginsShowTheRoomBesideThePicture) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  const std::vector<u8> image = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_wide.sfc");
  ASSERT_EQ(image.size(), 1u << 20);
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("wide_room");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts. The width is 398 = 71 + 256 + 71.
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 398x224\nDisplayAspect = 8:7\nWidescreen = 1\n"
                                         "[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {
      {"DISPLAY", x.display},
      {"SDL_VIDEODRIVER", "x11"},
      {"SDL_AUDIODRIVER", "dummy"},
      {"OSTRELVANE_RUN_FRAMES", "30"},
      {"OSTRELVANE_DISPLAY_SCREENSHOT", s.path("shot.bmp")},
      {"OSTRELVANE_DISPLAY_SCREENSHOT_FRAME", "20"},
      {"ZORVEK_WIDE_ENTITY_REPORT", s.path("wide")},
  };
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/zorvek_wide.sfc"}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  Picture shot;
  ASSERT_TRUE(read_bmp(s.path("shot.bmp"), &shot)) << zvtest::read_text(s.path("err.txt"));
  // The exact size keeps every shot.at() below in range.
  ASSERT_EQ(shot.width, 398);
  ASSERT_EQ(shot.height, 224);
  // The cameras stand at 120, 49 and 191.
  const Picture middle = native_at(image, 120), left = native_at(image, 120 - 71), right = native_at(image, 120 + 71);
  // Mismatches are counted per zone, so a failure reports one number for each instead of one per
  // pixel.
  int bad_left = 0, bad_right = 0, bad_middle = 0;
  for (int y = 0; y < 224; y++) {
    for (int k = 0; k < 71; k++) {
      bad_left += shot.at(k, y) != left.at(k, y);
      // Shot column 327 is the first past the middle picture and shows room column 120 + 256 =
      // 376; with the camera at 191 that is native column 185.
      bad_right += shot.at(327 + k, y) != right.at(185 + k, y);
    }
    for (int k = 0; k < 256; k++) bad_middle += shot.at(71 + k, y) != middle.at(k, y);
  }
  EXPECT_EQ(bad_middle, 0);
  EXPECT_EQ(bad_left, 0);
  EXPECT_EQ(bad_right, 0);
  // The scene report: the first frame narrow (reason 1), the last widened
  // with no fallback reason.
  const std::string scene = zvtest::read_text(s.path("wide.scene.tsv"));
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(scene.rfind("frame\troom\tloading\t", 0), 0u) << scene.substr(0, 200);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(scene);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream cols(line);
    // getline yields no cell after a trailing tab, so a row with an empty last column would come
    // out one short of 41.
    for (std::string cell; std::getline(cols, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  // The header and two data rows at least, so the first and last frames are different rows.
  ASSERT_GE(rows.size(), 3u);
  ASSERT_EQ(rows[0].size(), 41u);
  ASSERT_EQ(rows.back().size(), 41u);
  EXPECT_EQ(rows[0][9], "active");
  EXPECT_EQ(rows[1][9], "0");
  EXPECT_EQ(rows[1][28], "1");
  EXPECT_EQ(rows.back()[9], "1");
  EXPECT_EQ(rows.back()[10], "0");
  EXPECT_EQ(rows.back()[27], "0");
  EXPECT_EQ(rows.back()[28], "0");
}

}  // namespace
