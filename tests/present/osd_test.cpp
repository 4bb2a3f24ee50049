// The on-screen display with an injected clock: the rate ring and status line,
// timed messages across a wrap of the 32-bit tick counter, the volume bar and the
// needs-a-presentation answer.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <string>

#include <SDL.h>

#include <vector>

#include "present/features/osd.h"

namespace {

u32 g_ticks = 0;
u64 g_counter = 0;
u64 g_freq = 1000000;
u32 ticks() { return g_ticks; }
u64 counter() { return g_counter; }
u64 frequency() { return g_freq; }

class Osd : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ticks = 1000;
    g_counter = 0;
    g_freq = 1000000;
    const OsdClock clock = {ticks, counter, frequency};
    snes_osd_set_clock(&clock);
    snes_osd_reset();
  }
  void TearDown() override {
    snes_osd_reset();
    snes_osd_set_clock(nullptr);
  }
  // One measured frame that took `us` microseconds.
  static void frame_of(u64 us) {
    g_counter += us;
    snes_osd_note_frame();
  }
  static bool image(int* w, int* h, u32** px = nullptr) {
    u32* p = nullptr;
    bool ok = snes_osd_image(&p, w, h);
    if (px) *px = p;
    return ok;
  }
};

TEST_F(Osd, FirstFrameOnlyStartsTheClockAndTheRingAveragesItsLast64Samples) {
  snes_osd_set_fps_visible(true);
  g_counter = 5000;
  snes_osd_note_frame();
  EXPECT_EQ(snes_osd_fps(), 0.0f);
  frame_of(20000);  // 50 fps: the first sample, shown as average * 64 / 1
  EXPECT_FLOAT_EQ(snes_osd_fps(), 50.0f);
  int w = 0, h = 0;
  ASSERT_TRUE(image(&w, &h));
  EXPECT_EQ(w, 6 * 16 + 8);  // "50 FPS"
  EXPECT_EQ(h, 24);
  frame_of(10000);  // 100 fps
  EXPECT_FLOAT_EQ(snes_osd_fps(), 75.0f);
  for (int i = 0; i < 64; i++) frame_of(16000);  // 62.5 fps fills the ring
  EXPECT_NEAR(snes_osd_fps(), 62.5f, 0.01f);
  frame_of(16000);  // an unchanged counter reading adds no sample
  snes_osd_note_frame();
  EXPECT_NEAR(snes_osd_fps(), 62.5f, 0.01f);
  // Turning the display off and on starts the ring again.
  snes_osd_toggle_fps();
  snes_osd_toggle_fps();
  EXPECT_EQ(snes_osd_fps(), 0.0f);
  EXPECT_TRUE(snes_osd_fps_visible());
}

TEST_F(Osd, StatusLineForEveryFpsAndTurboState) {
  struct Case {
    bool fps, turbo;
    int chars;  // 0: no image
  };
  const Case cases[] = {{false, false, 0}, {false, true, 5}, {true, false, 5}, {true, true, 12}};
  for (const Case& c : cases) {
    snes_osd_reset();
    g_counter = 0;
    snes_osd_set_fps_visible(c.fps);
    snes_osd_set_turbo(c.turbo);
    int w = 0, h = 0;
    EXPECT_EQ(image(&w, &h), c.chars > 0);
    EXPECT_EQ(w, c.chars ? c.chars * 16 + 8 : 0) << c.fps << c.turbo;  // "0 FPS", "TURBO", "0 FPS  TURBO"
  }
  snes_osd_present_done();
  EXPECT_TRUE(snes_osd_needs_present());
  snes_osd_set_turbo(false);
  snes_osd_set_fps_visible(false);  // the line empties: one more presentation clears it
  EXPECT_TRUE(snes_osd_needs_present());
  snes_osd_present_done();
  EXPECT_FALSE(snes_osd_needs_present());
}

TEST_F(Osd, MessagesExpireAcrossATickWrap) {
  g_ticks = 0xFFFFFF00u;
  snes_osd_push("HELLO", 1000);  // expires at 0x2E8 after the wrap
  int w = 0, h = 0;
  g_ticks = 0xFFFFFFF0u;
  ASSERT_TRUE(image(&w, &h));
  EXPECT_EQ(w, 5 * 16 + 8);
  g_ticks = 0x2E7;
  EXPECT_TRUE(image(&w, &h));
  EXPECT_TRUE(snes_osd_needs_present());
  g_ticks = 0x2E8;
  EXPECT_FALSE(image(&w, &h));
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(snes_osd_needs_present());  // erase it once
  snes_osd_present_done();
  EXPECT_FALSE(snes_osd_needs_present());

  g_ticks = 50;
  snes_osd_push("ZERO", 0);  // 0 ms means 2000
  g_ticks = 2049;
  EXPECT_TRUE(image(&w, &h));
  g_ticks = 2050;
  EXPECT_FALSE(image(&w, &h));
  snes_osd_push(nullptr, 100);
  snes_osd_push("", 100);
  EXPECT_FALSE(image(&w, &h));
}

TEST_F(Osd, LongMessagesAreCutAndTwoLinesStack) {
  const std::string longer(100, 'M');
  snes_osd_push(longer.c_str(), 5000);
  int w = 0, h = 0;
  u32* px = nullptr;
  ASSERT_TRUE(image(&w, &h, &px));
  EXPECT_EQ(w, 63 * 16 + 8);
  EXPECT_EQ(h, 24);
  snes_osd_set_turbo(true);
  ASSERT_TRUE(image(&w, &h, &px));
  EXPECT_EQ(h, 42);
  EXPECT_EQ(px[0], 0xFF202020u);
  // 'T' row 0 (0x3F) at y = 4, x = 4: a white 2x2 block; 'M' row 0 (0x63) at y = 22.
  EXPECT_EQ(px[4 * w + 4], 0xFFFFFFFFu);
  EXPECT_EQ(px[5 * w + 5], 0xFFFFFFFFu);
  EXPECT_EQ(px[22 * w + 4], 0xFFFFFFFFu);
  EXPECT_EQ(px[22 * w + 8], 0xFF202020u);  // bit 2 of 0x63 is clear
  snes_osd_push_slot_saved(12);  // "Saved slot 12" replaces the message
  ASSERT_TRUE(image(&w, &h, &px));
  EXPECT_EQ(w, 13 * 16 + 8);
}

TEST_F(Osd, VolumeBarLevelsLabelsAndExpiry) {
  struct Case {
    int percent, shown_rows;
    const char* label;
  };
  const Case cases[] = {{150, 128, "100%"}, {0, 0, "0%"}, {50, 64, "50%"}, {-7, 0, "0%"}, {1, 2, "1%"}};
  for (const Case& c : cases) {
    snes_osd_note_volume(c.percent);
    u32* px = nullptr;
    int w = 0, h = 0;
    ASSERT_TRUE(snes_osd_volume_image(&px, &w, &h));
    ASSERT_EQ(w, kOsdVolumeWidth);
    ASSERT_EQ(h, 160);
    const int bar = (w - 16) / 2;
    int white = 0;
    for (int y = 4; y < 132; y++) white += px[y * w + bar] == 0xFFFFFFFFu;
    EXPECT_EQ(white, c.shown_rows) << c.percent;
    EXPECT_EQ(px[0], 0xC0202020u);
    EXPECT_EQ(px[36 * w + bar - 2], 0xFFC0C0C0u);
    EXPECT_EQ(px[131 * w + bar + 15], c.shown_rows ? 0xFFFFFFFFu : 0xFF505050u);
    // The whole label is inside the picture ("100%" too), centred: every set
    // bit of its glyphs is a 2x2 white block, the first glyph at (w - 16 len) / 2.
    const int len = (int)strlen(c.label);
    const int x0 = ((w - 16 * len) / 2) & ~1;
    int ink = 0, first_ink = w;
    for (int y = 138; y < 154; y++)
      for (int x = 0; x < w; x++)
        if (px[y * w + x] == 0xFFFFFFFFu) {
          ink++;
          first_ink = std::min(first_ink, x);
        }
    int bits = 0, lowest_bit = 8;
    for (int i = 0; i < len; i++) {
      const u8* glyph = FONT8X8[c.label[i] - 32];
      for (int r = 0; r < 8; r++)
        for (int b = 0; b < 8; b++)
          if (glyph[r] >> b & 1) {
            bits++;
            if (i == 0) lowest_bit = std::min(lowest_bit, b);
          }
    }
    EXPECT_EQ(ink, 4 * bits) << c.label << ": the label leaves the bar";
    EXPECT_EQ(first_ink, x0 + 2 * lowest_bit) << c.label;
  }
  // The same value again only extends the time: the picture is not redrawn.
  u32* px = nullptr;
  int w, h;
  snes_osd_note_volume(40);
  ASSERT_TRUE(snes_osd_volume_image(&px, &w, &h));
  px[0] = 0x12345678u;
  g_ticks += 1000;
  snes_osd_note_volume(40);
  ASSERT_TRUE(snes_osd_volume_image(&px, &w, &h));
  EXPECT_EQ(px[0], 0x12345678u);
  g_ticks += 1499;
  EXPECT_TRUE(snes_osd_volume_image(&px, &w, &h));
  g_ticks += 1;
  EXPECT_FALSE(snes_osd_volume_image(&px, &w, &h));
  EXPECT_TRUE(snes_osd_needs_present());
  snes_osd_present_done();
  EXPECT_FALSE(snes_osd_needs_present());
  snes_osd_note_volume(45);
  ASSERT_TRUE(snes_osd_volume_image(&px, &w, &h));
  EXPECT_EQ(px[0], 0xC0202020u);  // a new value redraws it
}

}  // namespace

namespace {

TEST_F(Osd, ComposesIntoTheFrameAtItsScale) {
  snes_osd_push("AB", 5000);
  snes_osd_note_volume(100);
  struct Case {
    int width, height, scale;
  };
  const Case cases[] = {{1024, 600, 1}, {256, 224, 2}};
  for (const Case& k : cases) {
    ASSERT_EQ(snes_osd_compose_scale(k.width), k.scale);
    std::vector<u32> frame((size_t)k.width * k.height, 0xFF0000FFu);
    snes_osd_compose(frame.data(), k.width * 4, k.width, k.height, k.scale);
    auto at = [&](int x, int y) { return frame[(size_t)y * k.width + x]; };
    const int in = 4 / k.scale;
    EXPECT_EQ(at(in, in), 0xFF202020u);
    EXPECT_EQ(at(in - 1, in), 0xFF0000FFu);
    EXPECT_EQ(at(in + 40 / k.scale - 1, in + 24 / k.scale - 1), 0xFF202020u);  // "AB": 40 x 24
    EXPECT_EQ(at(in + 40 / k.scale, in), 0xFF0000FFu);
    // The bar: 72 x 160 at 1 / scale, its right edge 4 / scale in, centred.
    const int bw = 72 / k.scale, bh = 160 / k.scale, bx = k.width - in - bw, by = (k.height - bh) / 2;
    EXPECT_EQ(at(bx + 28 / k.scale, by + 131 / k.scale), 0xFFFFFFFFu);  // the full level
    EXPECT_EQ(at(bx + bw, by + bh / 2), 0xFF0000FFu);
    EXPECT_NE(at(bx, by), 0xFF0000FFu);  // translucent grey blended over the frame
    EXPECT_EQ(at(bx, by) >> 24, 0xFFu);
  }
}

// On the 256-pixel picture (drawn at half size) 31 characters fit a line: a
// longer message wraps at its spaces instead of running off the edge, and the
// next message replaces it whole.
TEST_F(Osd, MessagesWrapToThePictureAndTheNextReplacesThem) {
  std::vector<u32> frame(256 * 224, 0xFF0000FFu);
  snes_osd_push("State could not be loaded; session unchanged", 3500);
  snes_osd_compose(frame.data(), 256 * 4, 256, 224, 2);
  int w = 0, h = 0;
  ASSERT_TRUE(image(&w, &h));
  EXPECT_EQ(w, 26 * 16 + 8) << "\"State could not be loaded;\" is the longer line";
  EXPECT_EQ(h, 2 * 18 - 2 + 8);
  EXPECT_LE(4 / 2 + w / 2, 256 - 2) << "inside the picture";
  // A word longer than a line is cut; three lines at most.
  snes_osd_push("Screenshot saved: screenshots/screenshot_20261219_190401.bmp", 3000);
  snes_osd_compose(frame.data(), 256 * 4, 256, 224, 2);
  ASSERT_TRUE(image(&w, &h));
  EXPECT_EQ(w, 31 * 16 + 8);
  EXPECT_EQ(h, 3 * 18 - 2 + 8);
  snes_osd_push_slot_saved(3);
  EXPECT_STREQ(snes_osd_message(), "Saved slot 3");
  ASSERT_TRUE(image(&w, &h));
  EXPECT_EQ(h, 24);
  g_ticks += kOsdMessageDefaultMs;
  EXPECT_STREQ(snes_osd_message(), "");
}

// The pause picture: the frame dimmed to three eighths (the plain pause leaves
// it), "Paused" centred at the picture's scale, and a presentation wanted all along.
TEST_F(Osd, PausePictureDimsAndLabelsTheFrame) {
  for (const bool dimmed : {true, false}) {
    std::vector<u32> frame(256 * 224, 0xFF8040C0u);
    snes_osd_set_paused(true, dimmed);
    EXPECT_TRUE(snes_osd_needs_present());
    snes_osd_compose(frame.data(), 256 * 4, 256, 224, 2);
    EXPECT_EQ(frame[0], dimmed ? 0xFF301848u : 0xFF8040C0u);
    // The label: 104 x 24 at half size, centred: (128 - 26, 112 - 6) is its corner.
    EXPECT_EQ(frame[106 * 256 + 102], 0xFF202020u);
    EXPECT_EQ(frame[105 * 256 + 101], frame[0]);
    // 'P' row 0 (0x3F): its first pixel is lit, two picture pixels in at half size.
    EXPECT_EQ(frame[(106 + 2) * 256 + 102 + 2], 0xFFFFFFFFu);
  }
  snes_osd_set_paused(false, true);
  std::vector<u32> frame(256 * 224, 0xFF8040C0u);
  snes_osd_compose(frame.data(), 256 * 4, 256, 224, 2);
  EXPECT_EQ(frame[106 * 256 + 102], 0xFF8040C0u);
  EXPECT_FALSE(snes_osd_paused());
}

// Over a modal overlay the display keeps off what the overlay shows: no pause
// picture over any of them, no message picture over the savestate browser (its
// title, rows and key hints fill it; its status line shows the message), no
// volume bar over the game's panel (the option values it changes). With the
// overlay gone all comes back.
TEST_F(Osd, ModalOverlaysKeepThePausePictureMessageAndBarOffWhatTheyShow) {
  const u32 kFrame = 0xFF8040C0u;
  const struct {
    OsdOverlay overlay;
    bool pause_shown, message_shown, volume_shown;
  } cases[] = {
      {OsdOverlay::None, true, true, true},
      {OsdOverlay::Browser, false, false, true},
      {OsdOverlay::Panel, false, true, false},
      {OsdOverlay::Rewind, false, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE((int)k.overlay);
    snes_osd_reset();
    snes_osd_set_paused(true, true);
    snes_osd_push("Saved slot 1", 5000);
    snes_osd_note_volume(80);
    snes_osd_set_overlay(k.overlay);
    std::vector<u32> frame(256 * 224, kFrame);
    snes_osd_compose(frame.data(), 256 * 4, 256, 224, 2);
    snes_osd_set_overlay(OsdOverlay::None);
    auto at = [&](int x, int y) { return frame[(size_t)y * 256 + x]; };
    // The pause label's corner (see above) and the dim far from everything.
    EXPECT_EQ(at(102, 106) == 0xFF202020u, k.pause_shown);
    EXPECT_EQ(at(128, 200) != kFrame, k.pause_shown);
    // "Saved slot 1": 200 x 24 at half size, 2 in from the left at the top;
    // nowhere else (the bottom rows and the left edge below it are the frame's).
    EXPECT_EQ(at(2, 2) == 0xFF202020u, k.message_shown);
    EXPECT_EQ(at(2 + 99, 2 + 11) == 0xFF202020u, k.message_shown);
    for (int y = 14; y < 224; y += 3) EXPECT_NE(at(2, y), 0xFF202020u) << y;
    // The bar's translucent box at the right edge, half way down.
    const u32 bar = at(256 - 2 - 36 + 1, 112);
    EXPECT_EQ(bar != kFrame && bar != (k.pause_shown ? 0xFF301848u : kFrame), k.volume_shown) << std::hex << bar;
  }
}

TEST_F(Osd, SdlPathDrawsTheImageAtEightEight) {
  SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, 320, 64, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(target, nullptr);
  SDL_Renderer* r = SDL_CreateSoftwareRenderer(target);
  ASSERT_NE(r, nullptr);
  SDL_SetRenderDrawColor(r, 0, 0, 255, 255);
  SDL_RenderClear(r);
  snes_osd_push("HI", 5000);
  snes_osd_draw_sdl(r);
  SDL_RenderPresent(r);
  auto at = [&](int x, int y) { return ((const u32*)target->pixels)[y * (target->pitch / 4) + x]; };
  EXPECT_EQ(at(8, 8), 0xFF202020u);
  EXPECT_EQ(at(7, 8), 0xFF0000FFu);
  EXPECT_EQ(at(8 + 40 - 1, 8 + 24 - 1), 0xFF202020u);
  EXPECT_EQ(at(8 + 40, 8), 0xFF0000FFu);
  snes_osd_draw_sdl(nullptr);  // nothing
  snes_osd_reset();            // drops the cached texture while its renderer lives
  SDL_DestroyRenderer(r);
  SDL_FreeSurface(target);
}

}  // namespace
