// The wide frame with margin actors as a player sees it: composed by the
// picture unit with the objects the frame assembly installed, copied to the
// presenter as the host copies it, drawn by the OpenGL presenter in a real
// window (Xvfb, Mesa's llvmpipe) and read back from the window's drawable.
#include <gtest/gtest.h>

#include <vector>

#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "hostbase/config.h"
#include "present/gl/gl_presenter.h"
#include "runtime/frame_diag.h"
#include "tests/present/gl_window.h"
#include "tests/wide/margin_actors.h"

namespace {

using zvtest::MarginActors;

TEST_F(MarginActors, WideFrameWithMarginActorsReadsBackFromARealWindowPixelExact) {
  struct ConfigScope {
    Config saved = g_config;
    ~ConfigScope() { g_config = saved; }
  } config_scope;
  // Square pixels, no preset, nearest sampling: a window of the frame's size shows it unscaled.
  g_config.display_aspect = 1;
  g_config.ignore_aspect_ratio = false;
  g_config.shader = nullptr;
  g_config.linear_filtering = false;
  g_config.mode7_enabled = false;

  // Queued actors reaching into the near band and a far actor 110 columns
  // left of the picture.
  own_atlas();
  witness_far();
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  crowd(510, 2);
  PpuSetExtraObjects(h.ppu, nullptr, 0);
  h.render();
  const std::vector<u32> without = h.frame;
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_TRUE(zorvek_wide_emission()->has_far);
  ASSERT_EQ(objects(), 18u);
  h.render();
  const std::vector<u32> frame = h.frame;
  int actor_pixels = 0;
  for (size_t i = 0; i < frame.size(); i++) actor_pixels += frame[i] != without[i];
  ASSERT_GT(actor_pixels, 0) << "the margin actors show in the composed frame";

  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, h.width, 224);
  int ow = 0, oh = 0;
  OpenGLRenderer_GetOutputSize(&ow, &oh);
  ASSERT_EQ(ow, h.width);
  ASSERT_EQ(oh, 224);
  const zvtest::Picture shot = win.present(h.width, 224, 0, [&](u8* pixels, int pitch) {
    RtlWidescreenPresent(reinterpret_cast<u32*>(pixels), (u64)pitch, frame.data(), h.width, 224);
  });
  ASSERT_EQ(shot.w, h.width);
  ASSERT_EQ(shot.h, 224);
  const OpenGLFrameInfo info = OpenGLRenderer_LastFrame();
  EXPECT_TRUE(info.swapped);
  EXPECT_EQ(info.rect.x, 0);
  EXPECT_EQ(info.rect.y, 0);
  EXPECT_EQ(info.rect.w, h.width);
  EXPECT_EQ(info.rect.h, 224);
  int differ = 0, actor_differ = 0;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < h.width; x++) {
      const size_t i = size_t(y) * h.width + x;
      const bool bad = shot.at(x, y) != (frame[i] & 0xFFFFFF);
      differ += bad;
      actor_differ += bad && frame[i] != without[i];
    }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(actor_differ, 0);
}

}  // namespace
