// The independent scene renderer against the console's own picture unit:
// crafted rooms drawn by the beam driver with the renderer observing each
// line, its picture compared pixel for pixel at 256 and 512 columns, the
// refusals of changed inputs, presentation and its report, the caches, and
// the zoomed view with its HUD and the cloud motion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/scene_packet.h"
#include "game/wide/wide_capture.h"
#include "game/menus/scene_renderer.h"
#include "tests/support/json.h"
#include "tests/support/parallax_contract.h"
#include "tests/support/png.h"
#include "tests/support/scene_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

using zvtest::SceneRig;
using zvtest::WideRoom;

// Holds the picture of the latest render_into call. Rows are packed at the width of that call, so
// pixel (x, y) sits at y * width + x and the same index means another place at another width.
// Several tests go on reading it after differences() returns.
std::vector<u32> g_render(kSceneMaxWidth * kSceneLines);

// The index is looked up at each call, so ask again after a draw instead of keeping a pointer from
// before it: the next frame may be sealed in another slot.
const ScenePacket* sealed() { return &s_scene_packets[g_scene_complete]; }

// Renders the sealed packet at `width` and counts the pixels that differ from
// `want` (0x00RRGGBB) on the columns `keep` accepts.
template <typename Keep>
int differences(const std::vector<u32>& want, int width, Keep keep, std::string* first = nullptr) {
  // The render goes to g_render, not to a local buffer, so that callers can write the same picture
  // to a PNG or count pixels in it without rendering again.
  render_into(sealed(), width, g_render.data(), false);
  int bad = 0;
  for (int y = 0; y < kSceneLines; y++)
    for (int x = 0; x < width; x++) {
      if (!keep(x, y)) continue;
      // Only the console's pixel is masked. The renderer's own pixel must therefore have a zero
      // top byte, or it counts as different even with the right colour.
      const u32 a = g_render[(size_t)y * width + x], b = want[(size_t)y * width + x] & 0xFFFFFF;
      // bad++ is reached just for a differing pixel and stands before the test of `first`, so the
      // count stays right when no text is wanted. The old value is zero once, so the text
      // describes the first difference in row order.
      if (a != b && !bad++ && first)
        *first = "x " + std::to_string(x) + " y " + std::to_string(y) + " mine " + std::to_string(a) + " console " +
                 std::to_string(b);
    }
  return bad;
}

// The PNG is for looking at by eye; no test reads it back. The last argument says that rows follow
// each other without a gap.
void write_review_png(const std::string& name, const u32* pixels, int width, int height) {
  zvtest::write_png(zvtest::build_dir() + "/scene_" + name + ".png", pixels, width, height, width);
}

class SceneRenderer : public ::testing::Test {
 protected:
  // The variables go first so that a test starts from the default mode whatever the shell had set.
  // The generation step makes packets left by an earlier test belong to another generation. A test
  // that sets a variable afterwards has to call the reset again.
  void SetUp() override {
    unsetenv("ZORVEK_SCENE_RENDERER");
    unsetenv("ZORVEK_SCENE_RENDERER_REPORT");
    g_rtl_state_generation++;
    ZorvekSceneRenderer_Reset();
  }
  // Resets once more after clearing the variables, so a mode chosen by one test does not reach the
  // next.
  void TearDown() override {
    unsetenv("ZORVEK_SCENE_RENDERER");
    unsetenv("ZORVEK_SCENE_RENDERER_REPORT");
    ZorvekSceneRenderer_Reset();
  }
  // Overlapping sprites, extra objects sorting with OAM 5 and 6, BG2 tiles
  // with the priority bit over BG1, a sprite wrapped into the left margin.
  static void busy(SceneRig& rig) {
    Ppu* p = rig.ppu();
    ppu_test::set_sprite(p, 8, 100, 50, 0x02, 0x10, false);         // priority 1
    ppu_test::set_sprite(p, 9, 104, 54, 0x03, 0x30 | 0x40, true);   // priority 3, flipped: loses to 8
    ppu_test::set_sprite(p, 10, 30, 120, 0x12, 0x24 | 0x80, true);  // vertical flip, palette 2
    ppu_test::set_sprite(p, 5, 150, 100, 0x05, 0x20, false);
    ppu_test::set_sprite(p, 6, 158, 100, 0x06, 0x22, false);
    // Sprite x is a 9-bit value: 500 - 512 = -12.
    ppu_test::set_sprite(p, 11, 500, 80, 0x07, 0x20, true);  // wraps to x -12
    // Covers x 146 to 169 and y 98 to 109, so it overlaps both sprite 5 at (150, 100) and sprite 6
    // at (158, 100) and the order between them shows in the picture.
    rig.add_object(146, 98, 24, 12, 2, 5, 1, 0x1234);
    // Spans x -20 to 19 and so crosses the native picture's left edge: at 256 columns it has to be
    // cut at column 0, at 512 columns its left half lies in the margin.
    rig.add_object(-20, 140, 40, 20, 3, 20, 2, 0x0421);
    // BG2 high-priority tiles inside the native picture.
    for (int c = 4; c < 12; c++)
      for (int r = 0; r < 32; r += 3) p->vram[0x7800 + 32 * r + ((rig.cam_x >> 3) + c) % 32 + (((rig.cam_x >> 3) + c) % 64 >= 32 ? 1024 : 0)] |= 0x2000;
  }
};

// Each scene is drawn with no margin, so the console's frame is exactly 256 columns wide and every
// pixel of it is compared. Two rooms carry the busy sprite set; the overworld is drawn without it.
TEST_F(SceneRenderer, NativePictureEqualsTheConsoleForEachScene) {
  struct Case {
    const char* name;
    const WideRoom* room;
    int x, y;
    bool busy;
  } cases[] = {
      {"room2", &zvtest::kSceneRoom2, 100, 150, true},
      {"room44", &zvtest::kSceneRoom44, 700, 300, true},
      {"overworld", &zvtest::kSceneOverworld, 40, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRig rig;
    // The last argument is the margin in columns on each side; 0 gives the native width.
    rig.scene(*c.room, c.x, c.y, 0);
    if (c.busy) busy(rig);
    rig.draw();
    // Checked before anything is rendered, so that a refused packet is reported with its line and
    // reason instead of as a mass of wrong pixels.
    ASSERT_EQ(sealed()->valid, 1u) << "refused at line " << sealed()->refuse_line << " reason "
                                   << sealed()->refuse_reason;
    EXPECT_EQ(sealed()->wx, c.x);
    // The world y equals the camera's y although the vertical scroll register holds one less,
    // because the first picture line shows the row after the scroll value.
    EXPECT_EQ(sealed()->wy, c.y);
    std::string first;
    EXPECT_EQ(differences(rig.frame, 256, [](int, int) { return true; }, &first), 0) << first;
    write_review_png(std::string(c.name) + "_256", g_render.data(), 256, 224);
  }
}

}  // namespace

namespace {

// The 512-column frame has 128 columns on each side of the native 256. Where `supported` is set,
// margin pixels beyond the room are left out of the comparison and must be black instead; where it
// is not, those pixels are compared like the rest.
TEST_F(SceneRenderer, MarginsAt512EqualTheWidenedConsoleInsideTheRoom) {
  struct Case {
    const char* name;
    const WideRoom* room;
    int x, y;
    bool supported;
  } cases[] = {
      // The console's 64-tile maps hold a 512-column view only when it starts on a tile.
      {"room2", &zvtest::kSceneRoom2, 96, 150, true},  // 32 columns left of the room
      {"room44", &zvtest::kSceneRoom44, 704, 300, true},
      {"overworld", &zvtest::kSceneOverworld, 40, 500, false},  // the default metatile left of the world
      {"room44_hidden_wraps", &zvtest::kSceneRoom44, 704, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneRig rig;
    rig.scene(*c.room, c.x, c.y, 128);
    busy(rig);
    if (std::string(c.name) == "room44_hidden_wraps") {
      // The picture unit hides sprites wrapped just left of the picture and
      // clips the others at its edge, unless a sprite is exempt.
      Ppu* p = rig.ppu();
      // With the hints on, the picture unit treats sprites at the left edge by its own rule, and
      // the renderer has to follow it to the pixel. The three sprites below each meet another side
      // of that rule.
      p->left_hints_on = 1;
      ppu_test::set_sprite(p, 12, 500, 30, 0x08, 0x20, false);  // right end -4: hidden
      ppu_test::set_sprite(p, 13, 496, 40, 0x09, 0x20, false);  // exempt: shown, not clipped
      // One bit per sprite, eight to a byte: sprite 13 is byte 1, bit 5.
      p->left_hint_mask[13 >> 3] |= 1 << (13 & 7);
      ppu_test::set_sprite(p, 14, 380, 60, 0x0A, 0x20, true);   // x -132: beyond the margin
    }
    rig.draw();
    ASSERT_EQ(sealed()->valid, 1u) << sealed()->refuse_line << " " << sealed()->refuse_reason;
    const ScenePacket* p = sealed();
    // Turns a frame column into a world column before testing it against the room. With room2 at
    // camera x 96, column 0 is world -32 and column 32 is world 0, so columns 0 to 31 are outside.
    // Native columns 128 to 383 are never counted as outside, whatever the camera.
    auto outside = [&](int x, int y) {
      const int wx = x - 128 + p->wx, wy = y + p->wy;
      return (x < 128 || x >= 384) && (wx < 0 || wy < 0 || wx >= p->room_w || wy >= p->room_h);
    };
    std::string first;
    EXPECT_EQ(differences(rig.frame, 512, [&](int x, int y) { return !(c.supported && outside(x, y)); }, &first), 0)
        << first;
    // `lit` shows that nothing was drawn beyond the room, and outside_count shows that there were
    // such pixels to check; without the second a wrong `outside` could let the first pass on
    // nothing.
    int lit = 0, outside_count = 0;
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 512; x++) {
        if (!(c.supported && outside(x, y))) continue;
        outside_count++;
        // Reads the picture that differences() has just left in g_render at width 512.
        lit += g_render[(size_t)y * 512 + x] != 0;
      }
    EXPECT_EQ(lit, 0) << "beyond the room the margins are black";
    // Just this room has a known count: 32 columns on the left over all 224 lines, and none on the
    // right, where column 511 is world 479 in a room 512 wide.
    if (c.room == &zvtest::kSceneRoom2) {
      EXPECT_EQ(outside_count, 32 * 224);
    }
    write_review_png(std::string(c.name) + "_512", g_render.data(), 512, 224);
  }
}

// The argument of draw() tells an ordinary frame (1) from a mosaic frame (2). The same mosaic
// register value is accepted in the second and refused in the first, so it is the kind of frame
// that decides, not the register alone.
TEST_F(SceneRenderer, MosaicFrameNativeColumnsEqualTheConsole) {
  for (int brightness : {15, 9}) {
    SCOPED_TRACE(brightness);
    SceneRig rig;
    rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
    ppu_test::set_sprite(rig.ppu(), 8, 100, 50, 0x02, 0x10, false);
    // The low four bits are the master brightness: 15 is full and 9 a dimmed picture, so the
    // colour scaling is compared together with the blocks.
    rig.reg(0x00, (u8)brightness);
    rig.reg(0x06, 0x3F);  // 4 x 4 blocks on every layer
    rig.draw(2);
    ASSERT_EQ(sealed()->valid, 1u) << sealed()->refuse_line << " " << sealed()->refuse_reason;
    EXPECT_EQ(sealed()->mosaic, 1u);
    std::string first;
    EXPECT_EQ(differences(rig.frame, 256, [](int, int) { return true; }, &first), 0) << first;
    if (brightness == 9) write_review_png("mosaic_256", g_render.data(), 256, 224);
  }
  // The same registers in an ordinary frame are refused at line 1.
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
  rig.reg(0x06, 0x3F);
  rig.draw(1);
  EXPECT_EQ(sealed()->valid, 0u);
  EXPECT_EQ(sealed()->refuse_line, 1u);
  EXPECT_EQ(sealed()->refuse_reason, 1u);
}

}  // namespace

namespace {

// Has the report written at once and reads it back, so `path` must be the file named in the
// environment at the last reset. The parse is checked with EXPECT because an ASSERT cannot leave a
// function that returns a value.
zvtest::Json read_report(const std::string& path) {
  scene_write_report();
  zvtest::Json j;
  std::string err;
  EXPECT_TRUE(zvtest::json_parse(zvtest::read_text(path), &j, &err)) << err;
  return j;
}
// A missing key gives an empty string, so the caller's comparison fails with a readable message
// instead of following a null pointer.
std::string report_str(const zvtest::Json& j, const char* key) {
  const zvtest::Json* v = j.get(key);
  return v ? v->str : "";
}
// A missing key gives -1, which none of the expected counts and positions here equals.
int64_t report_int(const zvtest::Json& j, const char* key) {
  const zvtest::Json* v = j.get(key);
  return v ? v->as_int() : -1;
}

TEST_F(SceneRenderer, ChangedInputsRefuseThePacketAtTheirLineWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(SceneRig&)> setup;  // before the frame
    std::function<void(SceneRig&, int)> at_line;
    // The object that is too wide expects 0 and 0: its packet is not valid, yet no line or reason
    // is recorded.
    u32 line, reason;
  } cases[] = {
      {"VRAM write after line 99", nullptr,
       [](SceneRig& r, int l) {
         // 0x80 in the first register makes the address step after the high byte, so the last two
         // writes fill one word at 0x1000. These port writes are reported as reason 5, a VRAM
         // change, and not as reason 4, so setting the VRAM address does not count as a register
         // change.
         if (l == 99) r.reg(0x15, 0x80), r.reg16(0x16, 0x1000), r.reg(0x18, 1), r.reg(0x19, 2);
       },
       100, 5},
      {"register write", nullptr, [](SceneRig& r, int l) { if (l == 99) r.reg16(0x0D, 3); }, 100, 4},
      {"OAM write", [](SceneRig& r) { r.reg(0x02, 0x60), r.reg(0x03, 0x00); },
       [](SceneRig& r, int l) { if (l == 99) r.reg(0x04, 1), r.reg(0x04, 2); }, 100, 6},
      {"CGRAM write", nullptr, [](SceneRig& r, int l) { if (l == 99) r.reg(0x21, 0x10), r.reg(0x22, 0x55), r.reg(0x22, 0x11); },
       100, 7},
      {"skipped line", [](SceneRig& r) { r.skip_line = 100; }, nullptr, 101, 8},
      {"sprite placement", nullptr, [](SceneRig& r, int l) { if (l == 99) r.ppu()->left_hints_on = 1; }, 100, 9},
      {"generation", [](SceneRig& r) { r.generation_step_from = 100; }, nullptr, 100, 3},
      {"VRAM changed behind the counter", nullptr,
       [](SceneRig& r, int l) { if (l == 150) r.ppu()->vram[0x1234] ^= 0x0101; }, 224, 10},
      {"extra object 49 wide", [](SceneRig& r) { r.add_object(10, 10, 49, 4, 1, 0, 1, 0x1F); }, nullptr, 0, 0},
      {"no ROM contract for a parallax layout", [](SceneRig& r) { r.reg(0x08, 0x7A); }, nullptr, 1, 1},
      // Two changes on one line: the reason checked first is the one given.
      {"generation and a register write", [](SceneRig& r) { r.generation_step_from = 100; },
       [](SceneRig& r, int l) { if (l == 99) r.reg16(0x0D, 3); }, 100, 3},
      {"register and VRAM writes", nullptr,
       [](SceneRig& r, int l) {
         // VRAM is written first and the scroll register last, yet reason 4 comes before 5: the
         // order of the checks decides, not the order of the writes.
         if (l == 99) r.reg(0x15, 0x80), r.reg16(0x16, 0x1000), r.reg(0x18, 1), r.reg(0x19, 2), r.reg16(0x0D, 3);
       },
       100, 4},
      {"VRAM and OAM writes", [](SceneRig& r) { r.reg(0x02, 0x60), r.reg(0x03, 0x00); },
       [](SceneRig& r, int l) {
         // The OAM address was set before the frame. The picture unit holds the first data byte
         // back until the second arrives, so both writes are needed for a change. VRAM's reason 5
         // wins over OAM's 6.
         if (l == 99) r.reg(0x04, 1), r.reg(0x04, 2), r.reg(0x15, 0x80), r.reg16(0x16, 0x1000), r.reg(0x18, 1), r.reg(0x19, 2);
       },
       100, 5},
      {"OAM and CGRAM writes", [](SceneRig& r) { r.reg(0x02, 0x60), r.reg(0x03, 0x00); },
       [](SceneRig& r, int l) {
         // The palette is written before OAM here and OAM's reason 6 still wins over 7. The last
         // case goes on from there: the line after 99 is skipped, so the palette change is seen at
         // 101, where its reason 7 comes before the skip's 8.
         if (l == 99) r.reg(0x21, 0x10), r.reg(0x22, 0x55), r.reg(0x22, 0x11), r.reg(0x04, 1), r.reg(0x04, 2);
       },
       100, 6},
      {"CGRAM write and a skipped line", [](SceneRig& r) { r.skip_line = 100; },
       [](SceneRig& r, int l) { if (l == 99) r.reg(0x21, 0x10), r.reg(0x22, 0x55), r.reg(0x22, 0x11); }, 101, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneRig rig;
    rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
    // A case given nullptr holds an empty std::function, and calling that would throw; the
    // callback below is guarded for the same reason.
    if (c.setup) c.setup(rig);
    rig.draw(1, [&](int l) {
      if (c.at_line) c.at_line(rig, l);
    });
    EXPECT_EQ(sealed()->valid, 0u);
    EXPECT_EQ(sealed()->refuse_line, c.line);
    EXPECT_EQ(sealed()->refuse_reason, c.reason);
    // The next frame is observed afresh.
    rig.skip_line = rig.generation_step_from = 0;
    rig.objects.clear(), rig.object_pixels.clear();
    // Clearing the rig's lists does not reach the picture unit, which is told separately that
    // there are no extra objects.
    PpuSetExtraObjects(rig.ppu(), nullptr, 0);
    // Back to the 64 x 32 map at $7800, which the parallax case had turned into a 32 x 64 one.
    rig.reg(0x08, 0x79);
    // Several cases write a 3 into the BG1 scroll; writing the camera position again undoes it.
    rig.scroll(rig.cam_x, rig.cam_y);
    rig.draw();
    EXPECT_EQ(sealed()->valid, 1u) << sealed()->refuse_line << " " << sealed()->refuse_reason;
  }
}

// The scroll registers hold 10 bits, so they give a position only modulo 1024, and the camera in
// RAM selects the nearest match. With the camera at 1020, scroll 8 means 1032; with the camera at
// 5, scroll 1020 means -4. Vertically one line is added first: 7 becomes 8, and near camera 1020
// that is 1032.
TEST_F(SceneRenderer, WorldPositionUnwrapsTheScrollAroundTheCamera) {
  struct Case {
    int cam_x, cam_y, h, v, wx, wy;
  } cases[] = {
      {1000, 100, 1000, 99, 1000, 100},
      {1020, 100, 8, 99, 1032, 100},
      {5, 100, 1020, 99, -4, 100},
      {300, 1020, 300, 7, 300, 1032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cam_x) + "/" + std::to_string(c.h));
    SceneRig rig;
    rig.scene(zvtest::kSceneRoom44, 400, 400, 0);
    // Overwrites the camera that scene() stored, low byte first, so that camera and scroll can
    // disagree on purpose.
    g_ram[0x0480] = (u8)c.cam_x, g_ram[0x0481] = (u8)(c.cam_x >> 8);
    g_ram[0x0482] = (u8)c.cam_y, g_ram[0x0483] = (u8)(c.cam_y >> 8);
    // BG1 and BG2 get the same scroll, horizontally here and vertically in the next line, as in a
    // room whose layers move together.
    for (u8 r : {0x0D, 0x0F}) rig.reg16(r, (u16)c.h);
    for (u8 r : {0x0E, 0x10}) rig.reg16(r, (u16)c.v);
    rig.draw();
    ASSERT_EQ(sealed()->valid, 1u);
    EXPECT_EQ(sealed()->wx, c.wx);
    EXPECT_EQ(sealed()->wy, c.wy);
  }
}

// Adds a report file of its own to each test and the means to hand a finished frame to the
// renderer. Presenting needs a packet sealed by a draw just before, because the renderer compares
// that packet's picture with the frame it is given.
class ScenePresent : public SceneRenderer {
 protected:
  void SetUp() override {
    // The process number keeps test processes running side by side from writing to the same file.
    report_ = zvtest::temp_file_path("zv_scene_report_" + std::to_string(getpid()) + ".json");
    setenv("ZORVEK_SCENE_RENDERER_REPORT", report_.c_str(), 1);
    SceneRenderer::SetUp();
    // The base SetUp clears this variable, so it is set again here, and the second reset makes the
    // renderer take it up.
    setenv("ZORVEK_SCENE_RENDERER_REPORT", report_.c_str(), 1);
    ZorvekSceneRenderer_Reset();
  }
  // The base goes first: it clears the variable and resets the renderer, and after that the file
  // is removed.
  void TearDown() override {
    SceneRenderer::TearDown();
    std::remove(report_.c_str());
  }
  static bool present(std::vector<u32>& reference, int width, int height = 224) {
    // The same buffer is passed as reference and as destination, so after a success the caller's
    // vector holds the new picture and after a refusal it must be unchanged. Pitches are in bytes,
    // four to a pixel.
    return ZorvekSceneRenderer_TryPresent(reference.data(), width * 4, reference.data(), width * 4, width, height,
                                          RtlStateGeneration());
  }
  // The console's frame as the controller hands it over: margins beyond the room already black.
  static std::vector<u32> reference(const SceneRig& rig) {
    std::vector<u32> f = rig.frame;
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < rig.width; x++) {
        // Only columns are tested, so callers need a camera at which no line of the frame lies
        // above or below the room. The mask leaves the top byte, and with it the alpha, as it was.
        const int wx = x - rig.margin + rig.cam_x;
        if ((x < rig.margin || x >= rig.margin + 256) && (wx < 0 || wx >= (int)rig.room.tiles_w * 8))
          f[(size_t)y * rig.width + x] &= 0xFF000000u;
      }
    return f;
  }
  std::string report_;
};

// One width is odd, one is even but too wide, one height is a line short and one width is below
// the native 256. Each counts as a fallback, writes nothing and leaves no view to ask for.
TEST_F(ScenePresent, UnsupportedGeometryKeepsTheConsolePicture) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 96, 150, 128);
  rig.draw();
  ASSERT_EQ(sealed()->valid, 1u);
  struct Case {
    int width, height;
  } cases[] = {{257, 224}, {1282, 224}, {512, 223}, {254, 224}};
  // Large enough for the biggest case and filled with a marker colour, so that a stray write shows
  // up in the check at the end.
  std::vector<u32> big(1282 * 224, 0x00ABCDEF);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The array must hold all the counters that GetStats writes; the tests pass nine slots and
    // index them by the kStat names.
    u64 before[9], after[9];
    ZorvekSceneRenderer_GetStats(before);
    EXPECT_FALSE(ZorvekSceneRenderer_TryPresent(big.data(), c.width * 4, big.data(), c.width * 4, c.width, c.height,
                                                RtlStateGeneration()));
    ZorvekSceneRenderer_GetStats(after);
    EXPECT_EQ(after[kStatFallbacks], before[kStatFallbacks] + 1);
    EXPECT_EQ(report_str(read_report(report_), "status"), "unsupported");
    EXPECT_FALSE(ZorvekSceneRenderer_ViewPlacement(800, 336, RtlStateGeneration(), nullptr, nullptr));
  }
  EXPECT_EQ(big[0], 0x00ABCDEFu);
  // Another generation is unsupported too.
  std::vector<u32> frame = rig.frame;
  // The size is a supported one here, so the generation is the single reason left for the refusal.
  EXPECT_FALSE(ZorvekSceneRenderer_TryPresent(frame.data(), 2048, frame.data(), 2048, 512, 224, RtlStateGeneration() + 1));
}

// In verify mode the comparison runs and is counted, but the call returns false and the frame
// stays the console's. The verified packet can still serve the zoomed view.
TEST_F(ScenePresent, VerifyModeReportsButKeepsTheConsolePictureAndEnablesTheView) {
  setenv("ZORVEK_SCENE_RENDERER", "verify", 1);
  ZorvekSceneRenderer_Reset();
  SceneRig rig;
  // At camera x 128 the 512 columns show world 0 to 511, which is the whole room. No margin lies
  // outside it, so the console's frame can be presented without blacking anything.
  rig.scene(zvtest::kSceneRoom2, 128, 150, 128);
  rig.draw();
  std::vector<u32> frame = rig.frame;
  // The counts are the process's: what earlier tests presented comes first.
  const int64_t verified = (int64_t)g_scene_stats[kStatVerified], replaced = (int64_t)g_scene_stats[kStatReplaced];
  EXPECT_FALSE(present(frame, 512));
  EXPECT_EQ(frame, rig.frame) << "the destination is left alone";
  int x = -1, y = -1;
  EXPECT_TRUE(ZorvekSceneRenderer_ViewPlacement(512, 224, RtlStateGeneration(), &x, &y));
  EXPECT_FALSE(ZorvekSceneRenderer_ViewPlacement(512, 224, RtlStateGeneration() + 1, &x, &y));
  const zvtest::Json j = read_report(report_);
  EXPECT_EQ(report_str(j, "mode"), "verify");
  EXPECT_EQ(report_str(j, "status"), "verified");
  EXPECT_EQ(report_int(j, "verified_presents"), verified + 1);
  EXPECT_EQ(report_int(j, "replaced_presents"), replaced);
  // The verification holds for one presented frame.
  std::vector<u32> odd(257 * 224);
  // An odd width cannot be presented. The failed attempt takes the place of the earlier
  // verification, so the placement that was granted above is now refused although the packet is
  // the same.
  ZorvekSceneRenderer_TryPresent(odd.data(), 257 * 4, odd.data(), 257 * 4, 257, 224, RtlStateGeneration());
  EXPECT_FALSE(ZorvekSceneRenderer_ViewPlacement(512, 224, RtlStateGeneration(), &x, &y));
}

// Camera x 96 leaves 32 frame columns to the left of the room. reference() blacks them in the
// frame handed over, and the same columns must be black in the result.
TEST_F(ScenePresent, AutoModeReplacesTheMarginsWithTheVerifiedPicture) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 96, 150, 128);
  rig.draw();
  std::vector<u32> frame = reference(rig);
  u64 before[9], after[9];
  ZorvekSceneRenderer_GetStats(before);
  EXPECT_TRUE(present(frame, 512));
  ZorvekSceneRenderer_GetStats(after);
  EXPECT_EQ(after[kStatReplaced], before[kStatReplaced] + 1);
  const zvtest::Json j = read_report(report_);
  EXPECT_EQ(report_str(j, "mode"), "auto");
  EXPECT_EQ(report_str(j, "status"), "replaced");
  // The columns left of the room came out black; the rest is the console's.
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 512; x++)
      ASSERT_EQ(frame[(size_t)y * 512 + x] & 0xFFFFFF, x < 32 ? 0u : rig.px(x, y)) << x << "," << y;
  // Colours are compared without the top byte above, so the alpha needs this check of its own.
  EXPECT_EQ(frame[200] >> 24, rig.frame[200] >> 24) << "the destination keeps its alpha";
}

// The trace's header and numbering are the process's, so the trace is written
// and checked in a child started afresh; the child shows the trace it refused.
TEST_F(ScenePresent, TraceHasAHeaderAndARowPerStatus) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // In this style the child runs the test program again from its start instead of going on from a
  // fork, so its trace numbers begin at 0 and do not depend on earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child expects the header, then row 0 for the reset and row 1 for the presented frame: room
  // 2, 224 lines, no objects, position 128, 150, width 256 and no refusal. _Exit ends it without
  // running destructors or exit handlers, and its code carries the result to the parent.
  EXPECT_EXIT(
      {
        const std::string trace = zvtest::temp_file_path("zv_scene_trace_" + std::to_string(getpid()) + ".tsv");
        setenv("ZORVEK_SCENE_RENDERER_TRACE", trace.c_str(), 1);
        ZorvekSceneRenderer_Reset();
        SceneRig rig;
        rig.scene(zvtest::kSceneRoom2, 128, 150, 0);
        rig.draw();
        std::vector<u32> frame = rig.frame;
        const bool presented = present(frame, 256);
        unsetenv("ZORVEK_SCENE_RENDERER_TRACE");
        const std::string text = zvtest::read_text(trace);
        std::remove(trace.c_str());
        const std::string header =
            "sequence\tframe\tstatus\tserial\tvalid\tlines\troom\tgeneration\tobjects\twx\twy\twidth\tcloud\t"
            "refuse_line\trefuse_reason\n";
        const ScenePacket* p = sealed();
        const std::string row = "1\t" + std::to_string(p->frame) + "\treplaced\t" + std::to_string(p->serial) +
                                "\t1\t224\t2\t" + std::to_string(p->generation) + "\t0\t128\t150\t256\t0\t0\t0\n";
        const bool ok = presented && text.compare(0, header.size(), header) == 0 &&
                        text.find("0\t0\treset\t") != std::string::npos && text.find(row) != std::string::npos;
        if (!ok) std::fprintf(stderr, "presented %d, trace:\n%s", presented ? 1 : 0, text.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The flag belongs to the whole process, so the old style is put back for later tests.
  GTEST_FLAG_SET(death_test_style, style);
}

// Three pixels are altered at (300, 40), (310, 60) and (200, 50). The record names the first in
// row order, (300, 40), while the box spans x 200 to 310 and y 40 to 60, so its left edge comes
// from another pixel than its top edge.
TEST_F(ScenePresent, ADifferentReferencePixelIsAMismatchWithItsBoundingBox) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 96, 150, 128);
  rig.draw();
  std::vector<u32> frame = reference(rig);
  // Mismatch records pile up over the process, so the count before the call is also the index of
  // the record this test adds.
  const u32 records = s_mismatch_count;
  // Exclusive-or with a non-zero bit changes the pixel whatever colour it had.
  frame[40 * 512 + 300] ^= 0x000100;
  frame[60 * 512 + 310] ^= 0x010000;
  frame[50 * 512 + 200] ^= 0x000001;
  // Copied after the tampering: a mismatch must leave the frame just as it was handed over,
  // altered pixels included.
  const std::vector<u32> before = frame;
  EXPECT_FALSE(present(frame, 512));
  EXPECT_EQ(frame, before);
  EXPECT_FALSE(ZorvekSceneRenderer_ViewPlacement(512, 224, RtlStateGeneration(), nullptr, nullptr));
  const zvtest::Json j = read_report(report_);
  EXPECT_EQ(report_str(j, "status"), "mismatch");
  const zvtest::Json* d = j.get("mismatch_details");
  ASSERT_TRUE(d && d->size() == records + 1u);
  const zvtest::Json& m = (*d)[records];
  EXPECT_EQ(report_int(m, "x"), 300);
  EXPECT_EQ(report_int(m, "y"), 40);
  EXPECT_EQ(report_int(m, "count"), 3);
  EXPECT_EQ(report_int(m, "minx"), 200);
  EXPECT_EQ(report_int(m, "maxx"), 310);
  EXPECT_EQ(report_int(m, "miny"), 40);
  EXPECT_EQ(report_int(m, "maxy"), 60);
  EXPECT_EQ(report_int(m, "reference"), (int64_t)(before[40 * 512 + 300] & 0xFFFFFF));
  // The renderer drew what the console had before the pixel was altered, so the candidate is the
  // rig's untouched value.
  EXPECT_EQ(report_int(m, "candidate"), (int64_t)rig.px(300, 40));
  EXPECT_EQ(report_int(m, "wx"), 96);
  EXPECT_EQ(report_int(m, "world_width"), 512);
}

// For a mosaic frame the console's picture exists at 256 columns only. The middle is verified and
// kept, and the margins are filled from the renderer's own picture, which is why this has a status
// and counters of its own.
TEST_F(ScenePresent, MosaicFrameKeepsTheConsolesNativeColumns) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom44, 704, 300, 0);
  rig.reg(0x06, 0x3F);
  rig.draw(2);
  ASSERT_EQ(sealed()->valid, 1u);
  // The console's 256 columns in the middle of a 512-column frame, margins blank.
  std::vector<u32> frame(512 * 224, 0xFF000000u);
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) frame[(size_t)y * 512 + 128 + x] = rig.frame[(size_t)y * 256 + x];
  const int64_t native_verified = (int64_t)s_mosaic_verified, margins = (int64_t)s_mosaic_replaced;  // the process's
  EXPECT_TRUE(present(frame, 512));
  EXPECT_EQ(report_str(read_report(report_), "status"), "mosaic-margins");
  // Renders the same packet again at 512 columns to have the expected margins; the middle is
  // compared with the console's frame instead.
  render_into(sealed(), 512, g_render.data(), false);
  int margin_lit = 0;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 512; x++) {
      const u32 got = frame[(size_t)y * 512 + x] & 0xFFFFFF;
      if (x >= 128 && x < 384) {
        ASSERT_EQ(got, rig.px(x - 128, y));
      } else {
        ASSERT_EQ(got, g_render[(size_t)y * 512 + x]);
        margin_lit += got != 0;
      }
    }
  // Without this, margins left blank on both sides of the comparison would pass.
  EXPECT_GT(margin_lit, 0);
  const zvtest::Json j = read_report(report_);
  EXPECT_EQ(report_int(j, "mosaic_native_verified_presents"), native_verified + 1);
  EXPECT_EQ(report_int(j, "mosaic_margin_presents"), margins + 1);
}

TEST_F(ScenePresent, BackgroundIsReusedFromTheThirdRenderAndTileRowsDropAtTheSerialWrap) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 128, 150, 128);
  // These counters run on through the whole process, so the test works with differences from here.
  const u64 builds = s_background_builds, reuses = s_background_reuses;
  u64 renders_before[9];
  ZorvekSceneRenderer_GetStats(renders_before);
  for (int f = 0; f < 4; f++) {
    // A sprite that moves: every frame renders, the background stays.
    ppu_test::set_sprite(rig.ppu(), 20, 60 + 4 * f, 60, 0x03, 0x30, false);
    rig.draw();
    std::vector<u32> frame = rig.frame;
    ASSERT_TRUE(present(frame, 512)) << f;
  }
  // Frames 0 and 1 each build the background, frames 2 and 3 reuse it.
  EXPECT_EQ(s_background_builds - builds, 2u);
  EXPECT_EQ(s_background_reuses - reuses, 2u);
  // Another palette builds the rows again and still matches.
  rig.ppu()->cgram[0x13] ^= 0x1F;
  // The sprite moves together with the palette change, so this frame differs from the last one in
  // its sprites too.
  ppu_test::set_sprite(rig.ppu(), 20, 40, 60, 0x03, 0x30, false);
  rig.draw();
  {
    std::vector<u32> frame = rig.frame;
    EXPECT_TRUE(present(frame, 512)) << "rows of the old palette reused";
  }
  // The new colours cost one more build, which makes three in all.
  EXPECT_EQ(s_background_builds - builds, 3u);
  // An unchanged frame is not even rendered: the other packet's picture stands.
  u64 stats[9];
  ZorvekSceneRenderer_GetStats(stats);
  rig.draw();
  std::vector<u32> frame = rig.frame;
  ASSERT_TRUE(present(frame, 512));
  u64 after[9];
  ZorvekSceneRenderer_GetStats(after);
  // Nothing changed since the last draw, so the count of renders stands still while the frame is
  // still compared and counted as verified.
  EXPECT_EQ(after[kStatRenders], stats[kStatRenders]);
  EXPECT_EQ(after[kStatVerified], stats[kStatVerified] + 1);
  // Four frames of the loop and the one with the new palette; the unchanged frame adds none.
  EXPECT_EQ(after[kStatRenders] - renders_before[kStatRenders], 5u);

  // Puts the counter two steps before the wrap: the next draw gets 0xFFFFFFFF and the one after
  // that 1.
  scene_set_serial_for_tests(0xFFFFFFFEu);
  ppu_test::set_sprite(rig.ppu(), 20, 30, 60, 0x03, 0x30, false);
  rig.draw();
  EXPECT_EQ(sealed()->serial, 0xFFFFFFFFu);
  frame = rig.frame;
  ASSERT_TRUE(present(frame, 512));
  int keyed = 0;
  // Rows of tiles are keyed by the serial of the packet they were made for, held as a signed
  // 32-bit number, so 0xFFFFFFFF reads as -1.
  for (i32 k : s_plane_keys) keyed += k == -1;
  EXPECT_GT(keyed, 0);
  rig.draw();
  EXPECT_EQ(sealed()->serial, 1u) << "serials restart at 1";
  // The keys are cleared during the draw, before anything is presented. Serials start over at 1,
  // so an old key could otherwise equal a new serial and let rows of another picture pass as
  // current. Zero matches no new packet, since the count skips it.
  for (i32 k : s_plane_keys) ASSERT_EQ(k, 0);
  frame = rig.frame;
  EXPECT_TRUE(present(frame, 512)) << "the wrapped packet still renders and verifies";
}

// With the mode off, the draw neither seals nor refuses a packet, so both counters stand still.
// The packet is not valid because nothing was observed, and presenting fails even at the native
// size.
TEST_F(SceneRenderer, OffModeObservesNothing) {
  setenv("ZORVEK_SCENE_RENDERER", "off", 1);
  ZorvekSceneRenderer_Reset();
  u64 before[9], after[9];
  ZorvekSceneRenderer_GetStats(before);
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
  rig.draw();
  ZorvekSceneRenderer_GetStats(after);
  EXPECT_EQ(after[kStatPackets], before[kStatPackets]);
  EXPECT_EQ(after[kStatRefused], before[kStatRefused]);
  EXPECT_EQ(sealed()->valid, 0u);
  std::vector<u32> frame = rig.frame;
  EXPECT_FALSE(ZorvekSceneRenderer_TryPresent(frame.data(), 1024, frame.data(), 1024, 256, 224, RtlStateGeneration()));
}

}  // namespace

namespace {

// The expected x and y are the native picture's place inside the view, which is the packet's
// position minus the view's corner. Near the corner at 50, 20 the view cannot start at -78, -36,
// so it starts at 0, 0 and the picture sits at 50, 20.
TEST(SceneView, PlacementKeepsTheViewInsideTheRoomAndCentresANarrowRoom) {
  struct Case {
    i32 wx, wy, room_w, room_h;
    int w, h, x, y;
  } cases[] = {
      {1000, 300, 2048, 1536, 512, 336, 128, 56},   // room all around: the picture in the middle
      {50, 20, 2048, 1536, 512, 336, 50, 20},       // near the top-left corner: the view stops at the room's edge
      {1900, 1400, 2048, 1536, 512, 336, 256, 112},  // near the bottom-right corner
      {128, 150, 512, 512, 800, 336, 272, 56},      // room narrower than the view: centred
      {0, 0, 200, 100, 1280, 336, 540, 112},        // smaller than the view both ways
      {700, 300, 2048, 1536, 256, 224, 0, 0},       // the native size
  };
  // Static storage starts zeroed and just the position and room size are set per case, so the
  // placement here rests on those four values.
  static ScenePacket p;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wx) + "," + std::to_string(c.wy) + " in " + std::to_string(c.w));
    p.wx = c.wx, p.wy = c.wy, p.room_w = c.room_w, p.room_h = c.room_h;
    int l = 0, t = 0;
    scene_view_placement(&p, c.w, c.h, &l, &t);
    // For camera 1900 in a room 2048 wide, stopping at the room's edge would put the picture at
    // 1900 - 1536 = 364. The picture must fit in the view, so it is held at 512 - 256 = 256. A
    // room of 512 in a view of 800 starts 144 columns in, which gives 128 + 144 = 272.
    EXPECT_EQ(c.wx - l, c.x);
    EXPECT_EQ(c.wy - t, c.y);
  }
}

// A view can be drawn just from a frame that was verified, so these tests call verify() first and
// compose() or a HUD draw after it, with no other draw in between.
class SceneViewFrames : public SceneRenderer {
 protected:
  // A verified frame of `rig` at the native width.
  static void verify(SceneRig& rig) {
    rig.draw();
    // An ASSERT in a helper leaves the helper, not the test, so after a failure here the test body
    // still goes on.
    ASSERT_EQ(sealed()->valid, 1u) << sealed()->refuse_line << " " << sealed()->refuse_reason;
    std::vector<u32> frame = rig.frame;
    ASSERT_TRUE(ZorvekSceneRenderer_TryPresent(frame.data(), rig.width * 4, frame.data(), rig.width * 4, rig.width,
                                               224, RtlStateGeneration()));
  }
  // The zoomed view of the verified frame, written for review.
  static std::vector<u32> compose(const SceneRig& rig, int w, int h, const std::string& name) {
    // The marker colour makes pixels that the view leaves unwritten stand out.
    std::vector<u32> view((size_t)w * h, 0x00123456);
    // The native picture is passed as 256 columns with a pitch of 1024 bytes, so the rig must have
    // been set up without a margin.
    EXPECT_TRUE(ZorvekSceneRenderer_DrawView(view.data(), w * 4, w, h, rig.frame.data(), 256 * 4, 256, 224,
                                             RtlStateGeneration()));
    write_review_png(name, view.data(), w, h);
    return view;
  }
  // Works out from VRAM whether BG3 has a visible pixel at this place. It applies neither scroll
  // nor flip bits, so it holds for an unscrolled BG3 with unflipped tiles.
  static bool bg3_opaque(const SceneRig& rig, int x, int line) {
    const Ppu* p = rig.ppu();
    const int y = line + 1;
    const u16 t = p->vram[0x3C00 + (y / 8) * 32 + x / 8];
    // A tile has eight words, one per line, with one bit plane in the low byte and the other in
    // the high byte. The leftmost pixel is the top bit, and a pixel with both bits clear is
    // transparent.
    const u16 w = p->vram[0x6000 + (t & 0x3FF) * 8 + (y & 7)];
    const int bit = 7 - (x & 7);
    return ((w >> bit) & 1) || ((w >> (8 + bit)) & 1);
  }
};

TEST_F(SceneViewFrames, ZoomedViewPastesTheConsolePictureOverTheRoomAndRedrawsTheHud) {
  // The view is 256 columns wider and 112 lines higher than the native picture, so with room on
  // all sides the picture starts at half of each: 128 and 56.
  constexpr int W = 512, H = 336, ox = 128, oy = 56;
  SceneRig native;
  native.scene(zvtest::kSceneRoom44, 704, 300, 0);
  verify(native);
  const std::vector<u32> view = compose(native, W, H, "view_room44_512x336");
  int x = 0, y = 0;
  ASSERT_TRUE(ZorvekSceneRenderer_ViewPlacement(W, H, RtlStateGeneration(), &x, &y));
  EXPECT_EQ(x, ox);
  EXPECT_EQ(y, oy);

  // References: the console 512 columns wide at the same camera, and at the
  // view's top edge with the text layer off.
  SceneRig wide;
  wide.scene(zvtest::kSceneRoom44, 704, 300, 128);
  snes_beam_frame_driver_draw_ppu_frame();
  SceneRig top;
  // Moving the camera up by 56 lines makes this frame's line r show the same world row as line r
  // of the view, so the strip above the native picture can be compared directly.
  top.scene(zvtest::kSceneRoom44, 704, 300 - oy, 128);
  // Turns BG3 off and leaves BG1, BG2 and sprites on. The sprites are then hidden one by one,
  // because the strip above the picture shows just the room.
  top.reg(0x2C, 0x13);
  ppu_test::hide_sprites(top.ppu());
  snes_beam_frame_driver_draw_ppu_frame();

  int bad_native = 0, bad_margin = 0, bad_top = 0, bad_hud = 0, hud_sprite = 0;
  // Entry 225 is colour 1 of sprite palette 6, the palette that the HUD sprites' attributes
  // select.
  const u32 sprite_colour_lo = s_rgb15_table[native.ppu()->cgram[225]];
  for (int r = 0; r < H; r++)
    for (int c = 0; c < W; c++) {
      const u32 got = view[(size_t)r * W + c] & 0xFFFFFF;
      // The line in the native picture that this view row would show; negative above it.
      const int v = r - oy;
      if (r < oy) {
        bad_top += got != top.px(c, r);
      } else if (v < 190) {
        // Above the HUD the middle columns must be the console's own pixels, and the columns
        // beside them must match the wide console frame, whose margin of 128 puts the same world
        // column at the same c.
        if (c >= ox && c < ox + 256) bad_native += got != native.px(c - ox, v);
        else bad_margin += got != wide.px(c, v);
      } else if (r >= H - 34 && c >= ox && c < ox + 256) {
        const int nx = c - ox, line = 190 + r - (H - 34);
        const bool sprite_box = nx >= 208 && nx < 248 && line >= 192 && line < 208;
        hud_sprite += sprite_box && got == sprite_colour_lo;
        // Only opaque BG3 pixels are compared, because through transparent ones the view shows the
        // room at another height. The sprite box is left out, since sprites cover the text there.
        if (!sprite_box && bg3_opaque(native, nx, line)) bad_hud += got != native.px(nx, line);
      }
    }
  EXPECT_EQ(bad_native, 0);
  EXPECT_EQ(bad_margin, 0);
  EXPECT_EQ(bad_top, 0);
  EXPECT_EQ(bad_hud, 0);
  EXPECT_GT(hud_sprite, 0) << "the HUD's sprites are drawn where the game keeps them";
}

// The HUD's sprites are drawn only while they stand where expected with the expected tile. Round 0
// leaves sprite 0 as it is and must show it; a shift of one column or another tile number is
// enough to leave it out.
TEST_F(SceneViewFrames, HudSpritesMovedByTheGameAreLeftOut) {
  for (int moved = 0; moved < 3; moved++) {
    SCOPED_TRACE(moved);
    SceneRig rig;
    rig.scene(zvtest::kSceneRoom2, 128, 150, 0);
    // 1: the first sprite one column to the right; 2: another tile.
    if (moved == 1) ppu_test::set_sprite(rig.ppu(), 0, 209, 192, 0x24, 0x3C, false);
    if (moved == 2) ppu_test::set_sprite(rig.ppu(), 0, 208, 192, 0x30, 0x3C, false);
    verify(rig);
    std::vector<u32> view(512 * 336, 0x00123456);
    ASSERT_TRUE(ZorvekSceneRenderer_DrawHud(view.data(), 512 * 4, 512, 336, RtlStateGeneration()));
    // Sprite 0's box: view columns 128 + 208.., rows 336 - 224 + 192...
    int sprite_pixels = 0;
    for (int r = 0; r < 8; r++)
      for (int c = 0; c < 8; c++) {
        const u32 got = view[(size_t)(304 + r) * 512 + 336 + c] & 0xFFFFFF;
        // Compares with the 15 visible colours of the palette; entry 0 is transparent. A pixel may
        // count more than once when two entries are equal, which does no harm because just zero or
        // not zero matters.
        for (int i = 1; i < 16; i++) sprite_pixels += got == s_rgb15_table[rig.ppu()->cgram[224 + i]];
      }
    if (moved) EXPECT_EQ(sprite_pixels, 0);
    else EXPECT_GT(sprite_pixels, 0);
    EXPECT_EQ(view[0], 0x00123456u) << "nothing is written above the HUD";
  }
}

TEST_F(SceneViewFrames, NarrowRoomIsCentredWithBlackBesideIt) {
  constexpr int W = 800, H = 336;
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 128, 150, 0);
  verify(rig);
  const std::vector<u32> view = compose(rig, W, H, "view_room2_800x336");
  int lit_outside = 0, lit_inside = 0;
  for (int r = 0; r < H - 34; r++)
    for (int c = 0; c < W; c++) {
      // (800 - 512) / 2 = 144, so the room takes columns 144 to 655.
      const bool inside = c >= 144 && c < 656;
      const u32 got = view[(size_t)r * W + c] & 0xFFFFFF;
      (inside ? lit_inside : lit_outside) += got != 0;
    }
  EXPECT_EQ(lit_outside, 0);
  // Asks for more than 400 lit columns per row on average out of 512, which a view left black
  // would not reach. The HUD rows at the bottom are left out of both counts.
  EXPECT_GT(lit_inside, 400 * (H - 34));
}

// Covers sizes outside the view's limits, a native picture of the wrong height and another
// generation, and then a packet that was drawn but not verified.
TEST_F(SceneViewFrames, ViewIsRefusedWhenThePacketCannotServeIt) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 128, 150, 0);
  verify(rig);
  std::vector<u32> view(1282 * 340, 0);
  struct Case {
    int w, h, nw, nh;
  } cases[] = {{255, 224, 256, 224}, {1282, 336, 256, 224}, {800, 223, 256, 224}, {800, 337, 256, 224},
               {800, 336, 256, 223}};
  const u64 refusals = s_view_refusals;
  for (const Case& c : cases)
    EXPECT_FALSE(ZorvekSceneRenderer_DrawView(view.data(), c.w * 4, c.w, c.h, rig.frame.data(), 1024, c.nw, c.nh,
                                              RtlStateGeneration()));
  EXPECT_FALSE(ZorvekSceneRenderer_DrawView(view.data(), 3200, 800, 336, rig.frame.data(), 1024, 256, 224,
                                            RtlStateGeneration() + 1));
  // Five sizes and one wrong generation.
  EXPECT_EQ(s_view_refusals - refusals, 6u);
  // The refusals above did not use up the verification: the same packet still serves a proper
  // request.
  EXPECT_TRUE(ZorvekSceneRenderer_DrawView(view.data(), 3200, 800, 336, rig.frame.data(), 1024, 256, 224,
                                           RtlStateGeneration()));
  // A frame that was not verified serves no view.
  rig.draw();
  EXPECT_FALSE(ZorvekSceneRenderer_DrawView(view.data(), 3200, 800, 336, rig.frame.data(), 1024, 256, 224,
                                            RtlStateGeneration()));
  // The draw just before sealed a newer packet that was not presented, so the HUD is refused as
  // well as the view.
  EXPECT_FALSE(ZorvekSceneRenderer_DrawHud(view.data(), 3200, 800, 336, RtlStateGeneration()));
}

// Makes a matched formation with a single cell that lies at the formation's own position.
SceneCloud cloud_at(i32 x, i32 y) {
  SceneCloud c = {};
  c.present = 1, c.cell_count = 1, c.matched = 1, c.x = x, c.y = y;
  c.cells[0] = WideCell{x, y, 0x2040, 16, 0};
  return c;
}

TEST(SceneCloudMotion, TheFormationDriftsSixPixelsATickAndWrapsAcrossTheView) {
  constexpr int W = 800, H = 336;
  // The view's corner in the world is 728, 444, which is the camera plus `left` and `top`.
  constexpr i32 wx = 1000, wy = 500, left = -272, top = -56;  // view world x0 = 728
  CloudMotion s = {};
  CloudStepOut out;
  const SceneCloud c = cloud_at(100, 40);
  // With nothing drifting yet, the observed formation sets the start. The native range from -176
  // to 256 is stretched over -176 to the view's width, hence the factor 976 / 432; 276 * 976 / 432
  // is 623 rounded down.
  ASSERT_TRUE(ZorvekCloudMotion76_Step(&s, 7, 40, 10, wx, wy, left, top, W, H, &c, true, &out));
  // x = x0 + floor((100 + 176) * 976 / 432) - 176 = 728 + 623 - 176.
  EXPECT_EQ(s.x, 728 + 623 - 176);
  // The same stretching vertically, with a height of 32: 72 * 368 / 256 is 103, less 32 is 71, so
  // the world y is 515.
  EXPECT_EQ(s.y, wy + top + (40 + 32) * (H + 32) / 256 - 32);
  const i32 start = s.x;
  struct Step {
    u32 counter;
    bool moves;
    i32 x;
  } steps[] = {
      {10, true, start},        // same counter: no move
      {13, true, start + 18},   // three ticks: 18 pixels
      {17, true, start + 42},   // four ticks
      {22, false, 0},           // five ticks: off
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.counter);
    // No formation is passed, so the motion has to carry on from its own state. The steps build on
    // each other: 10 to 13 gives 18 pixels, 13 to 17 another 24, and the gap of five to 22
    // switches it off.
    EXPECT_EQ(ZorvekCloudMotion76_Step(&s, 7, 40, st.counter, wx, wy, left, top, W, H, nullptr, true, &out), st.moves);
    if (st.moves) {
      EXPECT_EQ(s.x, st.x);
      // The state keeps world positions and the output is relative to the camera: 1193 in the
      // world comes out as 193.
      EXPECT_EQ(out.x, st.x - wx);
    }
    EXPECT_EQ(s.active, st.moves ? 1u : 0u);
  }
  // The counter wraps at 256: 254 -> 2 is four ticks.
  ASSERT_TRUE(ZorvekCloudMotion76_Step(&s, 7, 40, 254, wx, wy, left, top, W, H, &c, true, &out));
  const i32 x = s.x;
  ASSERT_TRUE(ZorvekCloudMotion76_Step(&s, 7, 40, 2, wx, wy, left, top, W, H, nullptr, true, &out));
  EXPECT_EQ(s.x, x + 24);
  // Past the view's right edge it comes back in from the left with the latest formation.
  s.x = 728 + W + 20;
  s.latest = cloud_at(-50, 300);
  ASSERT_TRUE(ZorvekCloudMotion76_Step(&s, 7, 40, 2, wx, wy, left, top, W, H, nullptr, true, &out));
  EXPECT_EQ(out.wraps, 1u);
  EXPECT_EQ(s.x, 728 + 20 - 176);
  EXPECT_EQ(s.y, wy + top + (H + 32) * (223 + 32) / 256 - 32) << "the latest y is clamped to 223";
  EXPECT_EQ(out.formation.x, -50);
  // Two full spans further out, so three steps of 976 are needed: 3485 - 2928 = 557.
  s.x = 728 + W + 2 * (W + 176) + 5;
  ASSERT_TRUE(ZorvekCloudMotion76_Step(&s, 7, 40, 2, wx, wy, left, top, W, H, nullptr, true, &out));
  EXPECT_EQ(out.wraps, 3u);
  EXPECT_EQ(s.x, 728 + 5 - 176);
}

TEST(SceneCloudMotion, MotionNeedsAViewBeyondTheNativePictureInTheCloudRoom) {
  struct Case {
    const char* what;
    u32 room;
    int w, h;
    i32 left, top;
    bool ready;
  } cases[] = {
      {"native size", 40, 256, 224, 0, 0, true},
      {"another room", 41, 800, 336, -272, -56, true},
      {"graphics not captured", 40, 800, 336, -272, -56, false},
      {"view starts right of the picture", 40, 800, 336, 1, -56, true},
      {"view ends above the picture's bottom", 40, 800, 300, -272, -80, true},
  };
  const SceneCloud c = cloud_at(100, 40);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CloudMotion s = {};
    // Starts with a motion already running, so the case shows that it is stopped and not just left
    // unstarted.
    s.active = 1, s.room = 40, s.generation = 7;
    CloudStepOut out;
    EXPECT_FALSE(ZorvekCloudMotion76_Step(&s, 7, k.room, 10, 1000, 500, k.left, k.top, k.w, k.h, &c, k.ready, &out));
    EXPECT_EQ(s.active, 0u);
  }
  CloudMotion s = {};
  CloudStepOut out;
  EXPECT_FALSE(ZorvekCloudMotion76_Step(&s, 7, 40, 10, 1000, 500, -272, -56, 800, 336, nullptr, true, &out))
      << "nothing observed and nothing drifting";
}

}  // namespace

namespace {

// After a complete room frame the renderer keeps a copy of the tile maps and the background
// graphics. The test follows that copy through a repeated frame, a mosaic frame and a change of
// generation.
TEST_F(SceneRenderer, CompleteRoomFramesBecomeTheMapSource) {
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
  rig.draw();
  const SceneMapSource* m = scene_map_source();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->room, 2u);
  EXPECT_EQ(m->serial, sealed()->serial);
  EXPECT_EQ(m->room_w, 512);
  // The copy is compared with the live RAM and VRAM, which nothing has changed since the frame.
  EXPECT_EQ(std::memcmp(m->maps, g_ram + 0x10000, sizeof m->maps), 0);
  EXPECT_EQ(std::memcmp(m->chars, rig.ppu()->vram, sizeof m->chars), 0);
  EXPECT_TRUE(scene_map_identity_valid());
  // The next frame still shows exactly that source.
  rig.draw();
  EXPECT_TRUE(scene_map_identity_valid());
  // A mosaic frame is not remembered; a background tile change ends the identity.
  const u32 serial = scene_map_source()->serial;
  rig.reg(0x06, 0x3F);
  rig.draw(2);
  ASSERT_EQ(sealed()->valid, 1u);
  // The mosaic packet is valid but does not replace the source, so the old serial remains, while
  // the identity with the shown frame is gone.
  EXPECT_EQ(scene_map_source()->serial, serial);
  EXPECT_FALSE(scene_map_identity_valid());
  // Another generation drops the source at the next frame's first line.
  rig.reg(0x06, 0x00);
  // Steps the generation without a reset, so it is the next frame itself that has to notice the
  // change and drop the source.
  g_rtl_state_generation++;
  rig.ppu()->vram[0x100] ^= 1;
  // The callback looks in the middle of the frame, when the old source must be gone already; the
  // new one is there once the frame is complete.
  rig.draw(1, [&](int line) {
    if (line == 1) {
      EXPECT_EQ(scene_map_source(), nullptr);
    }
  });
  ASSERT_TRUE(scene_map_source());
  EXPECT_EQ(scene_map_source()->generation, RtlStateGeneration());
}

}  // namespace

namespace {

TEST_F(SceneViewFrames, GameOverTextMovesToTheViewsCentre) {
  constexpr int W = 800, H = 336;
  SceneRig rig;
  rig.scene(zvtest::kSceneRoom44, 704, 300, 0);
  // The game-over mode with the text on BG3 rows 11-20 and a contract made from this image.
  for (int r = 11; r <= 20; r++)
    for (int c = 6; c < 26; c++) rig.ppu()->vram[0x3C00 + 32 * r + c] = (u16)((1 + (r + c) % 39) | 2 << 10);
  g_ram[0x0010] = 0xA5, g_ram[0x0011] = 0xF1, g_ram[0x0012] = 0x02, g_ram[0x0013] = 3, g_ram[0x0500] = 0xBF;
  RomContractOwned filled;
  std::string error;
  // Filled after the RAM bytes are set and before the frame is drawn, from the rig's own ROM
  // image.
  ASSERT_TRUE(rom_contract_fill(rig.rom.data(), (u32)rig.rom.size(), &filled, &error, &kRomScopeNoModules)) << error;
  rom_contract_inject(&filled.table);
  verify(rig);
  // The contract is a local of this test, so it is taken out right after the frame. The view below
  // works from what the sealed packet recorded.
  rom_contract_inject(nullptr);
  ASSERT_EQ(sealed()->game_over, 1u);
  const std::vector<u32> view = compose(rig, W, H, "view_game_over_800x336");
  int x = 0, y = 0;
  ASSERT_TRUE(ZorvekSceneRenderer_ViewPlacement(W, H, RtlStateGeneration(), &x, &y));
  // The text box is 162 columns wide, so in a view of 800 it starts at column 319. Its top is
  // placed with a height of 33, at row 151, though 84 lines are copied.
  const int gx = (W - 162) / 2, gy = (H - 33) / 2;
  int text = 0, bad_text = 0, left_at_place = 0;
  for (int v = 86; v <= 169; v++)
    for (int nx = 46; nx <= 207; nx++) {
      if (!bg3_opaque(rig, nx, v)) continue;
      text++;
      // The box's corner at (46, 86) lands on (gx, gy), and the other pixels keep their distance
      // from it.
      bad_text += (view[(size_t)(gy + v - 86) * W + gx + nx - 46] & 0xFFFFFF) != rig.px(nx, v);
      // At its native place the text is left out (unless the centred copy lands there).
      const int vx = x + nx, vy = y + v;
      const bool in_copy = vx >= gx && vx < gx + 162 && vy >= gy && vy < gy + 84;
      // Pixels under the centred copy are skipped, since text is expected there. Elsewhere the
      // room can have the text's colour by chance, so the check at the end allows up to a tenth.
      left_at_place += !in_copy && (view[(size_t)vy * W + vx] & 0xFFFFFF) == rig.px(nx, v);
    }
  // Makes sure there was enough text for the two checks after it to mean something.
  EXPECT_GT(text, 500);
  EXPECT_EQ(bad_text, 0);
  EXPECT_LT(left_at_place, text / 10) << "the text is not pasted at its native place";
}

}  // namespace

namespace {

// Room 12: a parallax room whose BG2 is the 32 x 64 map at $7800 scrolled at a
// quarter of the camera, accepted only with its ROM spans and VRAM pages in the contract.
TEST_F(SceneRenderer, ParallaxRoomRepeatsItsBg2MapAcrossTheMargins) {
  // 192 x 224 tiles are 1536 x 1792 pixels. At camera 704, 600 the 512 columns show world 576 to
  // 1087, so no margin leaves the room and the whole frame can be compared.
  constexpr WideRoom kRoom12 = {12, 192, 224, 0x148000, 0x1C8000, 0x06AD44};
  constexpr int x1 = 704, y1 = 600;
  SceneRig rig;
  rig.scene(kRoom12, x1, y1, 128);
  busy(rig);
  g_ram[0x0050] = 1;
  for (auto [a, v] : {std::pair<u32, u32>{0x007E, 0x14FB7F}, {0x0081, 0x169CF6}})
    g_ram[a] = (u8)v, g_ram[a + 1] = (u8)(v >> 8), g_ram[a + 2] = (u8)(v >> 16);
  // A quarter of the camera is 176 and 150, which both fit in the low byte, so the high bytes are
  // zero.
  g_ram[0x0484] = (u8)(x1 / 4), g_ram[0x0485] = 0, g_ram[0x0486] = (u8)(y1 / 4), g_ram[0x0487] = 0;
  rig.reg(0x08, 0x7A);
  rig.reg16(0x0F, x1 / 4);
  // One is taken off before the division, because the register holds the line before the first one
  // shown: 599 / 4 is 149, not 150.
  rig.reg16(0x10, (y1 - 1) / 4);
  ppu_test::fill_map(rig.ppu(), 0x7800, 32, 64, 200, 3);
  for (int i = 0; i < 2048; i++) rig.ppu()->vram[0x7800 + i] &= 0x03FF | 0x1C00 | 0xC000 | 0x2000;
  zvtest::ParallaxContract contract;
  // Takes the contract from VRAM as it stands, so it must come after the last change to the map;
  // the packet is accepted against these pages.
  ASSERT_TRUE(zvtest::parallax_contract(rig.rom.data(), (u32)rig.rom.size(), rig.ppu()->vram, 1, &contract));
  rom_contract_inject(&contract.table);
  rig.draw();
  // The table is local to the test and is needed just while the frame is observed; taking it out
  // also sets up the refusal checked at the end.
  rom_contract_inject(nullptr);
  ASSERT_EQ(sealed()->valid, 1u) << sealed()->refuse_line << " " << sealed()->refuse_reason;
  EXPECT_EQ(sealed()->parallax, 1u);
  std::string first;
  EXPECT_EQ(differences(rig.frame, 512, [](int, int) { return true; }, &first), 0) << first;
  write_review_png("parallax_512", g_render.data(), 512, 224);
  // Without the contract the room is refused at line 1.
  rig.draw();
  EXPECT_EQ(sealed()->valid, 0u);
  EXPECT_EQ(sealed()->refuse_line, 1u);
}

}  // namespace
