// Wide view settings and geometry: the [Zorvek] keys and their overrides, the
// frame width per aspect and pixel shape, the zoomed view rectangle, and the
// composition of the presented picture against independent formulas.
#include "game/wide/wide_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/menus/scene_renderer.h"
#include "game/wide/wide_scene.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "snes/ppu.h"
#include "tests/support/scene_fixture.h"

namespace {

// Binary mode keeps the bytes as given, which the byte order mark and the line ends of the
// settings cases need. The path is returned even when the file could not be opened; the caller's
// checks then fail.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

// Little-endian, as the guest stores words: w24(0x0057, 0x139A7A) leaves 7A 9A 13 from 0x0057 on.
void w16(u32 a, u32 v) { g_ram[a] = (u8)v, g_ram[a + 1] = (u8)(v >> 8); }
void w24(u32 a, u32 v) { w16(a, v), g_ram[a + 2] = (u8)(v >> 16); }

// Room 1 (512 x 768 pixels) as the game lays it out, in play, camera at (x, y).
void room1(int cam_x, int cam_y) {
  // Clearing all of RAM also undoes what an earlier case spoiled, so a loop can call this before
  // each case.
  std::memset(g_ram, 0, sizeof g_ram);
  w16(0x048E, 1);
  // The room size is in units of 8 pixels: 64 * 8 = 512 and 96 * 8 = 768.
  w16(0x0053, 64);
  w16(0x0055, 96);
  w24(0x0057, 0x139A7A);
  w24(0x005D, 0x1A8000);
  w24(0x0069, 0x0689E0);
  w24(0x0075, 0x0689E0);
  w24(0x0088, 0x7F0000);
  w24(0x008B, 0x7F4000);
  w16(0x0480, (u32)cam_x);
  w16(0x0482, (u32)cam_y);
  g_ram[0x0500] = 0xC0;
}

class WideView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration and the picture unit pointer are globals shared by the tests of this
    // program, so both are put back in TearDown.
    saved_config_ = g_config;
    saved_ppu_ = g_ppu;
    ppu_ = std::make_unique<Ppu>();
    ppu_->bgmode = 1;
    ppu_->bgsc[0] = 0x70;
    ppu_->bgsc[1] = 0x78;
    ppu_->inidisp = 15;
    // The fixture owns the unit and g_ppu merely points at it. TearDown has to restore the pointer
    // before the fixture, and the unit with it, is destroyed.
    g_ppu = ppu_.get();
    g_config.widescreen_enabled = true;
    g_config.display_aspect = 1;
    // The overrides are read by ZorvekWide_AfterConfig, so the ones of the calling shell must be
    // gone before that call.
    unsetenv("ZORVEK_WIDE_ASPECT");
    unsetenv("ZORVEK_VIEW_EXTENT");
    unsetenv("ZORVEK_PRESENTER");
    unsetenv("ZORVEK_ZOOM_PLACEMENT_REPORT");
    ZorvekWide_SetConfigPath((::testing::TempDir() + "/no-such-settings.ini").c_str());
    ZorvekWide_AfterConfig();
    ZorvekWide_Reset();
  }
  void TearDown() override {
    // The zoom is kept outside the fixture and would carry over into the next test.
    ZorvekWide_SetZoom(100);
    g_ppu = saved_ppu_;
    g_config = saved_config_;
    std::memset(g_ram, 0, sizeof g_ram);
    unsetenv("ZORVEK_ZOOM_PLACEMENT_REPORT");
  }
  int frame_width(int out_w = 0, int out_h = 0) {
    // Starting at -1 makes an output that was not written show up as a wrong size.
    i32 w = -1, h = -1;
    ZorvekWide_PrepareFrame(out_w, out_h, &w, &h);
    EXPECT_EQ(h, 224);
    return w;
  }

  Config saved_config_;
  Ppu* saved_ppu_ = nullptr;
  std::unique_ptr<Ppu> ppu_;
};

TEST_F(WideView, FrameWidthForEachPixelShapeAndAspect) {
  const char* aspects[4] = {"16:9", "16:10", "21:9", "32:9"};
  // Shape 1 is 224 * aspect to the nearest even number: 224 * 16 / 9 = 398.2 gives 398, and 21:9
  // gives 522.7 and so 522. Shape 0 divides that by 7/6 (341.3 gives 342), shape 2 by 7/8 (455.1
  // gives 456). The last entry would be 910 and is capped at 800. An even width leaves the same
  // number of columns on both sides of the native 256.
  const int widths[3][4] = {{342, 308, 448, 682}, {398, 358, 522, 796}, {456, 410, 598, 800}};
  for (int shape = 0; shape < 3; shape++)
    for (int a = 0; a < 4; a++) {
      g_config.display_aspect = (u8)shape;
      read_ini(write_file("aspect.ini", std::string("[Zorvek]\nWideAspect = ") + aspects[a] + "\n").c_str());
      EXPECT_EQ(frame_width(), widths[shape][a]) << "shape " << shape << " aspect " << aspects[a];
    }
  g_config.display_aspect = 7;  // out of range: 4:3
  // The aspect is still 32:9 from the last round of the loop, so this is the last width of shape
  // 0.
  EXPECT_EQ(frame_width(), 682);

  // "window" follows the output, 16:9 without one, clamped to 800 columns.
  g_config.display_aspect = 1;
  read_ini(write_file("aspect.ini", "[Zorvek]\nWideAspect = window\n").c_str());
  // 0.0 is the stored mark for "window"; the real ratio is taken from the output size given with
  // each frame.
  EXPECT_EQ(ZorvekWide_Aspect(), 0.0);
  EXPECT_EQ(frame_width(0, 0), 398);
  // 224 * 1120 / 560 = 448. The next two would be 11200 and 4 columns and stop at the limits 800
  // and 256.
  EXPECT_EQ(frame_width(1120, 560), 448);
  EXPECT_EQ(frame_width(5000, 100), 800);
  EXPECT_EQ(frame_width(100, 5000), 256);
  g_config.widescreen_enabled = false;
  EXPECT_EQ(frame_width(1920, 1080), 256);
}

TEST_F(WideView, SettingsFileGrammar) {
  struct Case {
    // What the cases pin down: a value ends at ";" or "#"; a value not on the list (extent 2,
    // aspect 4:3) leaves the earlier one in place; a byte order mark is skipped; section and key
    // names are case-sensitive; keys count only between [Zorvek] and the next section.
    const char* text;
    int zoom;
    double aspect;
  } cases[] = {
      {"[Zorvek]\nViewExtent = 1.25 ; the middle zoom\n", 125, 16.0 / 9.0},
      {"[Zorvek]\nViewExtent=1.5#comment\n", 150, 16.0 / 9.0},
      {"[Zorvek]\nViewExtent = 2\n", 100, 16.0 / 9.0},
      {"[Zorvek]\nWideAspect = 21:9\nWideAspect = 4:3\n", 100, 7.0 / 3.0},
      {"\xEF\xBB\xBF[Zorvek]\n  WideAspect   =   32:9\n", 100, 32.0 / 9.0},
      {"[Graphics]\nViewExtent = 1.5\n[zorvek]\nViewExtent = 1.5\n", 100, 16.0 / 9.0},
      {"ViewExtent = 1.5\n[Zorvek]\nviewextent = 1.5\nWideAspect = 16:10\n", 100, 1.6},
      {"[Zorvek]\nViewExtent = 1.5\n[Other]\nViewExtent = 1.25\n", 150, 16.0 / 9.0},
  };
  for (const Case& c : cases) {
    // Brings the aspect back to 16:9, which the cases without a valid WideAspect expect; the zoom
    // is put back by the next call.
    ZorvekWide_AfterConfig();
    ZorvekWide_SetZoom(100);
    read_ini(write_file("grammar.ini", c.text).c_str());
    EXPECT_EQ(ZorvekWide_GetZoom(), c.zoom) << c.text;
    EXPECT_EQ(ZorvekWide_Aspect(), c.aspect) << c.text;
  }
  // A missing file changes nothing.
  read_ini((::testing::TempDir() + "/absent.ini").c_str());
  // 150 is what the last case of the table left.
  EXPECT_EQ(ZorvekWide_GetZoom(), 150);
}

TEST_F(WideView, AfterConfigReadsTheNamedFileThenTheEnvironment) {
  const std::string path = write_file("named.ini", "[Zorvek]\nViewExtent = 1.25\nWideAspect = 16:10\n");
  ZorvekWide_SetConfigPath(path.c_str());
  ZorvekWide_AfterConfig();
  EXPECT_EQ(ZorvekWide_GetZoom(), 125);
  EXPECT_EQ(ZorvekWide_Aspect(), 1.6);
  setenv("ZORVEK_WIDE_ASPECT", "21:9", 1);
  setenv("ZORVEK_VIEW_EXTENT", "1", 1);
  ZorvekWide_AfterConfig();
  EXPECT_EQ(ZorvekWide_GetZoom(), 100);
  EXPECT_EQ(ZorvekWide_Aspect(), 7.0 / 3.0);
  // AfterConfig reads the file again before the environment, so the refused 5:4 leaves the file's
  // 16:10 and not the 21:9 of the call before.
  setenv("ZORVEK_WIDE_ASPECT", "5:4", 1);
  setenv("ZORVEK_VIEW_EXTENT", "1.5", 1);
  ZorvekWide_AfterConfig();
  EXPECT_EQ(ZorvekWide_Aspect(), 1.6) << "an unknown aspect keeps the file's";
  EXPECT_EQ(ZorvekWide_GetZoom(), 150);

  // The presenter: only the two names are taken; without a Direct3D 11
  // presenter in the build an empty or "auto" Renderer stays as it is.
  struct Case {
    const char* before;
    const char* env;
    const char* after;
  } cases[] = {{"", nullptr, ""},
               {"auto", nullptr, "auto"},
               {"", "opengl", "opengl"},
               {"auto", "direct3d11", "direct3d11"},
               {"software", "vulkan", "software"}};
  for (const Case& c : cases) {
    // The name is written anew for each case, since the one before may have replaced it.
    std::snprintf(g_config.renderer, sizeof g_config.renderer, "%s", c.before);
    if (c.env)
      setenv("ZORVEK_PRESENTER", c.env, 1);
    else
      unsetenv("ZORVEK_PRESENTER");
    ZorvekWide_AfterConfig();
    EXPECT_STREQ(g_config.renderer, c.after) << c.before << " / " << (c.env ? c.env : "-");
  }
  unsetenv("ZORVEK_PRESENTER");
}

TEST_F(WideView, ZoomExtrasAndPresentedSize) {
  // A zoom other than the listed steps is refused and the current one stays.
  EXPECT_FALSE(ZorvekWide_SetZoom(110));
  EXPECT_EQ(ZorvekWide_GetZoom(), 100);
  struct Case {
    // At 125 % the 398 columns become 497.5, cut to 497: the extra is 497 - 256 = 241, the whole
    // excess and not half of it, because the view can lie mostly to one side of the native
    // picture. The presented width is the even number below, 496. Vertically 280 - 224 = 56. At
    // 150 % the same steps give 597, 341, 596 and 112.
    int zoom, extra, extra_x, extra_y, out_w, out_h;
  } cases[] = {{100, 71, 71, 0, 398, 224},
               {125, 71, 241, 56, 496, 280},
               {150, 71, 341, 112, 596, 336},
               {150, 0, 128, 112, 384, 336}};
  for (const Case& c : cases) {
    ASSERT_TRUE(ZorvekWide_SetZoom(c.zoom));
    EXPECT_EQ(ZorvekWide_ViewExtraX(c.extra), c.extra_x) << c.zoom;
    EXPECT_EQ(ZorvekWide_ViewExtraY(), c.extra_y) << c.zoom;
    int w = 0, h = 0;
    ZorvekWide_PresentationGeometry(2 * c.extra + 256, 224, &w, &h);
    EXPECT_EQ(w, c.out_w) << c.zoom;
    EXPECT_EQ(h, c.out_h) << c.zoom;
    ZorvekWide_PresentationGeometry(256, 239, &w, &h);
    EXPECT_EQ(h, 239) << "only 224-line frames are zoomed";
  }
  // The zoom is still 150 here: with widescreen off it has no effect.
  g_config.widescreen_enabled = false;
  EXPECT_EQ(ZorvekWide_ViewExtraX(71), 0);
  EXPECT_EQ(ZorvekWide_ViewExtraY(), 0);
  int w = 0, h = 0;
  ZorvekWide_PresentationGeometry(256, 224, &w, &h);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 224);
}

TEST_F(WideView, ViewBoundsFollowTheCameraAndKeepTheNativeColumns) {
  int l, t, r, b;
  room1(100, 200);
  ZorvekWide_ViewBounds(g_ram, 71, &l, &t, &r, &b);
  // The bounds count from the native picture's top left corner: 71 columns on each side give -71
  // and 256 + 71 = 327.
  EXPECT_EQ(l, -71);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(r, 327);
  EXPECT_EQ(b, 224);
  ZorvekWide_SetZoom(150);
  ZorvekWide_ViewBounds(nullptr, 71, &l, &t, &r, &b);
  EXPECT_EQ(l, -71);
  EXPECT_EQ(r, 327) << "no room: the wide frame";
  struct Case {
    // Left and top are the view's corner relative to the camera. At 150 % and camera 200 the left
    // is -42 - 200 = -242, and the top is -(336 - 224) / 2 = -56. At camera row 544 the view ends
    // at the room's bottom: 768 - 336 - 544 = -112. Camera 300 would give -342, but the right edge
    // must reach 256, so 256 - 596 = -340. At 125 % and camera 200 the right edge stops at 512:
    // 512 - 496 - 200 = -184.
    int zoom, cam_x, cam_y, left, top;
  } cases[] = {
      // 150 %: V = 596 is wider than the 512-pixel room, which is centred
      // (view from room column -42); vertically the view follows the camera
      // and stops at the room's top and bottom.
      {150, 200, 300, -242, -56},
      {150, 0, 0, -42, 0},
      {150, 60, 20, -102, -20},
      {150, 256, 544, -298, -112},
      // a camera past the room's right edge: the native columns win
      {150, 300, 0, -340, 0},
      // 125 %: g = 497, V = 496 fits; the view stops at the room's edges.
      {125, 100, 100, -100, -28},
      {125, 200, 0, -184, 0},
  };
  for (const Case& c : cases) {
    ZorvekWide_SetZoom(c.zoom);
    room1(c.cam_x, c.cam_y);
    const WideViewGeometry g = ZorvekWide_Geometry(g_ram, 398);
    EXPECT_EQ(g.view_width, c.zoom == 150 ? 596 : 496);
    EXPECT_EQ(g.view_height, c.zoom == 150 ? 336 : 280);
    EXPECT_EQ(g.left, c.left) << c.zoom << " cam " << c.cam_x;
    EXPECT_EQ(g.top, c.top) << c.zoom << " cam " << c.cam_y;
    // Whatever the camera, the native 256 x 224 picture lies inside the view.
    EXPECT_LE(g.left, 0);
    EXPECT_GE(g.right, 256);
    EXPECT_LE(g.top, 0);
    EXPECT_GE(g.bottom, 224);
  }
}

// The composed output against independent formulas.
struct Frames {
  int sw = 398, sh = 224, w, h;
  std::vector<u32> src, dst;
  // The output starts as 0xDEADBEEF, a value no source pixel has, so a pixel left unwritten is
  // found.
  Frames(int ow, int oh) : w(ow), h(oh), src((size_t)398 * 224), dst((size_t)ow * oh, 0xDEADBEEF) {
    // Each source pixel holds its own position, y from bit 12 up and x below (x stays under 4096),
    // so a shift by a single row or column shows.
    for (int y = 0; y < sh; y++)
      for (int x = 0; x < sw; x++) src[(size_t)y * sw + x] = 0xFF000000u | (u32)(y << 12) | (u32)x;
  }
  void compose() { ZorvekWide_PresentationCompose(dst.data(), w * 4, w, h, src.data(), sw * 4, sw, sh); }
};

// An output of the source's size is not placed or scaled, even with a room and a zoom that would
// call for it.
TEST_F(WideView, SameSizeOutputIsAPlainCopyAtAnyZoom) {
  ZorvekWide_SetZoom(150);
  room1(100, 100);
  Frames f(398, 224);
  f.compose();
  EXPECT_EQ(f.dst, f.src);
}

TEST_F(WideView, WorldFallbackShiftsThePlayRowsIntoTheView) {
  setenv("ZORVEK_ZOOM_PLACEMENT_REPORT", (::testing::TempDir() + "/placement.tsv").c_str(), 1);
  // An old report would put its rows before this test's.
  std::remove((::testing::TempDir() + "/placement.tsv").c_str());
  ZorvekWide_SetZoom(150);
  // px and py are where the native picture starts in the output, the negated left and top of the
  // view for the same cameras at 150 %.
  struct Case {
    int cam_x, cam_y, px, py;
  } cases[] = {{200, 300, 242, 56}, {0, 0, 42, 0}, {256, 544, 298, 112}};
  for (const Case& c : cases) {
    room1(c.cam_x, c.cam_y);
    // Without an accepted world layout compose would scale the picture instead, and the formula
    // below would not apply.
    ASSERT_TRUE(world_map_geometry());
    Frames f(596, 336);
    f.compose();
    // native column 0 of the source sits at (398 - 256) / 2 = 71
    for (int y = 0; y < f.h; y++)
      for (int x = 0; x < f.w; x++) {
        // For px = 242 the output column 242 shows source column 71, the first native one, and
        // output column 171 shows source column 0.
        const int row = y - c.py, col = x - c.px + 71;
        // The top 190 source rows are shown; the rows below them and what lies outside the source
        // become 0.
        const u32 want = row >= 0 && row < 190 && col >= 0 && col < 398 ? f.src[(size_t)row * 398 + col] : 0;
        ASSERT_EQ(f.dst[(size_t)y * f.w + x], want) << "cam " << c.cam_x << "," << c.cam_y << " at " << x << "," << y;
      }
  }
  EXPECT_EQ(zorvek_wide_world_fallbacks(), 3u);
  FILE* r = std::fopen((::testing::TempDir() + "/placement.tsv").c_str(), "r");
  ASSERT_TRUE(r);
  char line[256];
  ASSERT_TRUE(std::fgets(line, sizeof line, r));
  EXPECT_STREQ(line,
               "frame\troom\tloading\tbrightness\tworld_fallback\tleft\ttop\twidth\theight\tworld_refusals\t"
               "authored_refusals\n");
  ASSERT_TRUE(std::fgets(line, sizeof line, r));
  // The first case: room 1, not loading, brightness 15, placed by the world fallback at 242, 56 in
  // a 596 x 336 view, with one world refusal and no authored one so far.
  EXPECT_STREQ(line, "0\t1\t0\t15\t1\t242\t56\t596\t336\t1\t0\n");
  std::fclose(r);
}

TEST_F(WideView, ScaledFallbackIsNearestNeighbourWhenTheWorldCannotBePlaced) {
  ZorvekWide_SetZoom(125);
  struct Case {
    const char* what;
    // Breaks one condition of the world layout. The unit comes as an argument because a lambda
    // with captures does not convert to a plain function pointer.
    void (*spoil)(Ppu*);
  } cases[] = {
      {"mode 3", [](Ppu* p) { p->bgmode = 3; }},
      {"BG1 tilemap elsewhere", [](Ppu* p) { p->bgsc[0] = 0x60; }},
      {"scrolled BG3 on screen", [](Ppu* p) { p->tm = 4, p->bg_hofs[2] = 8; }},
      {"hero not in play", [](Ppu*) { g_ram[0x0500] = 0x10; }},
      {"unknown room", [](Ppu*) { w16(0x048E, 30); }},
      {"map pointer in I/O space", [](Ppu*) { w24(0x0088, 0x002100); }},
  };
  for (const Case& c : cases) {
    room1(200, 300);
    // Puts back the registers the cases change, as room1 does for RAM, so that a single condition
    // is broken at a time.
    ppu_->bgmode = 1, ppu_->bgsc[0] = 0x70, ppu_->tm = 0, ppu_->bg_hofs[2] = 0;
    c.spoil(ppu_.get());
    // The counter runs on through the loop, so the check is on the step of one.
    const u32 before = zorvek_wide_authored_fallbacks();
    Frames f(496, 280);
    f.compose();
    EXPECT_EQ(zorvek_wide_authored_fallbacks(), before + 1) << c.what;
    bool same = true;
    for (int y = 0; y < f.h && same; y++)
      for (int x = 0; x < f.w && same; x++)
        same = f.dst[(size_t)y * f.w + x] == f.src[(size_t)(224 * y / 280) * 398 + 398 * x / 496];
    EXPECT_TRUE(same) << c.what;
  }
}

TEST_F(WideView, CompositionWritesNothingThroughMissingOrShortBuffers) {
  room1(200, 300);
  ZorvekWide_SetZoom(150);
  Frames f(596, 336);
  ZorvekWide_PresentationCompose(f.dst.data(), f.w * 4, f.w, f.h, nullptr, 398 * 4, 398, 224);
  ZorvekWide_PresentationCompose(f.dst.data(), f.w * 4 - 4, f.w, f.h, f.src.data(), 398 * 4, 398, 224);
  ZorvekWide_PresentationCompose(nullptr, f.w * 4, f.w, f.h, f.src.data(), 398 * 4, 398, 224);
  // This one has the source's size and so would be a plain copy; its source pitch of 100 bytes is
  // shorter than the 1592 of a row.
  ZorvekWide_PresentationCompose(f.dst.data(), 398 * 4, 398, 224, f.src.data(), 100, 398, 224);
  for (u32 v : f.dst) ASSERT_EQ(v, 0xDEADBEEFu);
}

TEST_F(WideView, WorldGeometryNeedsTheWorldLayout) {
  room1(0, 0);
  // The unspoiled layout has to pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(world_map_geometry());
  struct Case {
    const char* what;
    void (*spoil)(Ppu*);
  } cases[] = {
      {"mode 1 with 16x16 tiles", [](Ppu* p) { p->bgmode = 0x11; }},
      {"BG2 tilemap", [](Ppu* p) { p->bgsc[1] = 0x7C; }},
      {"room kind set", [](Ppu*) { g_ram[0x0050] = 1; }},
      {"BG2 map in bank $40", [](Ppu*) { w24(0x008B, 0x408000); }},
      {"definitions below $8000", [](Ppu*) { w24(0x0075, 0x067FFF); }},
      {"no picture unit", [](Ppu*) { g_ppu = nullptr; }},
  };
  for (const Case& c : cases) {
    room1(0, 0);
    ppu_->bgmode = 1, ppu_->bgsc[1] = 0x78;
    // The last case sets g_ppu to null, so the pointer is set again here as well as after the
    // loop.
    g_ppu = ppu_.get();
    c.spoil(ppu_.get());
    EXPECT_FALSE(world_map_geometry()) << c.what;
  }
  g_ppu = ppu_.get();
}

}  // namespace

namespace {

// The zoomed view over scenes of the scene renderer: a view it drew records
// the placement, and only the next completed frame of a room change keeps it.
class PlacementHold : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 280;  // 125 % of the native picture
  // Copied when the fixture is built, before SetUp changes the configuration.
  Config saved_config_ = g_config;
  std::string report_ = ::testing::TempDir() + "/placement_hold.tsv";
  zvtest::SceneRig rig_;

  void SetUp() override {
    g_config.widescreen_enabled = true;
    g_config.display_aspect = 1;
    unsetenv("ZORVEK_SCENE_RENDERER");
    // A new generation, so that nothing recorded under the one before is taken for this test's.
    g_rtl_state_generation++;
    ZorvekSceneRenderer_Reset();
    ZorvekWide_SetZoom(125);
    ZorvekWide_Reset();
    std::remove(report_.c_str());
    setenv("ZORVEK_ZOOM_PLACEMENT_REPORT", report_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORVEK_ZOOM_PLACEMENT_REPORT");
    ZorvekSceneRenderer_Reset();
    ZorvekWide_SetZoom(100);
    g_config = saved_config_;
  }
  // Composes the view of the rig's last frame; the report row it wrote (world
  // flag, left, top), or {-1, 0, 0} when the scene renderer drew it.
  struct Row {
    int world, left, top;
  };
  Row compose() {
    std::vector<u32> out((size_t)kW * kH);
    ZorvekWide_PresentationCompose(out.data(), kW * 4, kW, kH, rig_.frame.data(), 256 * 4, 256, 224);
    FILE* f = std::fopen(report_.c_str(), "r");
    // Stays at -1 when no report exists or it has no row below the header, which is how a view
    // drawn by the scene renderer is told apart.
    Row r = {-1, 0, 0};
    char line[256];
    int rows = 0;
    while (f && std::fgets(line, sizeof line, f))
      if (rows++ > 0) {
        unsigned frame, room, loading, brightness;
        std::sscanf(line, "%u\t%u\t%u\t%u\t%d\t%d\t%d", &frame, &room, &loading, &brightness, &r.world, &r.left, &r.top);
      }
    if (f) std::fclose(f);
    // Removed after reading, so the next call sees the row of its own composition and no older
    // one.
    std::remove(report_.c_str());
    return r;
  }
  // A verified frame of the room at the camera: the scene renderer draws the view.
  void drawn_view(const zvtest::WideRoom& room, int x, int y, u32 frame) {
    rig_.scene(room, x, y, 0);
    ZorvekWide_EndFrame(nullptr, frame);  // the completed-frame stamp; it seals no frame of the rig's
    rig_.draw();
    // TryPresent gets a copy for both its buffers, so the rig's frame stays as drawn for compose.
    std::vector<u32> copy = rig_.frame;
    ASSERT_TRUE(
        ZorvekSceneRenderer_TryPresent(copy.data(), 256 * 4, copy.data(), 256 * 4, 256, 224, RtlStateGeneration()));
    ASSERT_EQ(compose().world, -1) << "the scene renderer's own view";
  }
  // A frame the scene renderer does not present: the composition falls back.
  Row fallback(const zvtest::WideRoom& room, int x, int y, u32 frame) {
    rig_.scene(room, x, y, 0);
    // Register $212C picks the layers on the main screen; 0x1B has bit 2 clear, which takes BG3
    // off.
    rig_.reg(0x2C, 0x1B);
    ZorvekWide_EndFrame(nullptr, frame);
    // With null buffers there is nothing to present, so the composition that follows has to fall
    // back; the result is not needed.
    ZorvekSceneRenderer_TryPresent(nullptr, 0, nullptr, 0, 256, 224, RtlStateGeneration());
    return compose();
  }
};

TEST_F(PlacementHold, TheRecordedPlacementCarriesExactlyOneFrameOfARoomChange) {
  // Where the world fallback places room 2 at camera (0, 0) from scratch: at
  // the room's corner, not centred as anywhere else.
  rig_.scene(zvtest::kSceneRoom2, 0, 0, 0);
  rig_.reg(0x2C, 0x1B);  // the rig's BG3 text reads as an overlay: off the screen
  // Set for this one composition. The placement it gives is the reference that the cases below are
  // compared with.
  g_ram[0x100E] = 1;
  const Row loading = compose();
  g_ram[0x100E] = 0;
  ASSERT_EQ(loading.world, 1);
  const struct {
    const char* what;
    const zvtest::WideRoom* room;
    int x, y;
    // The placement is recorded at frame 10, so 1 means frame 11. A hold needs both that and
    // another room; the second and third case each drop one of the two.
    u32 frames_later;
    bool held;
  } cases[] = {
      {"the next frame in another room", &zvtest::kSceneRoom44, 300, 200, 1, true},
      {"two frames later in another room", &zvtest::kSceneRoom44, 300, 200, 2, false},
      {"the next frame in the same room, the camera moved", &zvtest::kSceneRoom2, 140, 170, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Records the placement anew, since the case before has composed other views.
    drawn_view(zvtest::kSceneRoom2, 0, 0, 10);
    const Row r = fallback(*c.room, c.x, c.y, 10 + c.frames_later);
    if (c.held) {
      EXPECT_EQ(r.world, 1);
      EXPECT_EQ(r.left, loading.left);
      EXPECT_EQ(r.top, loading.top);
    } else {
      // Not held can mean another world placement or the scaled fallback, so just the exact
      // reference placement is ruled out.
      EXPECT_FALSE(r.world == 1 && r.left == loading.left && r.top == loading.top) << "loading " << loading.left << "," << loading.top
          << r.world << " " << r.left << "," << r.top;
    }
  }
}

}  // namespace
