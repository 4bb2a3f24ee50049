// The wide-frame transition hold as sequences of frames: what each frame
// shows (the saved picture dimmed to the fade level, or the frame as drawn),
// the refusals, and the exit-time report with its phase trace.
#include "game/wide/wide_transition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace {

constexpr int kWidth = 398, kHeight = 224;
// The top byte 0x5A differs from the picture's 0xA5, so a filler pixel can't pass for a held one.
constexpr u32 kUntouched = 0x5A5A5A5Au;

// A number not handed out before in this process keeps a picture saved by an earlier case from
// matching the next one.
u64 fresh_generation() {
  static u64 g = 1000;
  return ++g;
}

// A picture whose every pixel differs, with a top byte the hold must keep.
u32 picture_pixel(int x, int y) {
  // For (1, 2) red is 1 * 7 + 2 = 9, green 1 ^ 2 = 3 and blue 1 + 3 * 2 = 7, which gives
  // 0xA5090307.
  return 0xA5000000u | (u32)((x * 7 + y) & 0xFF) << 16 | (u32)((x ^ y) & 0xFF) << 8 | (u32)((x + 3 * y) & 0xFF);
}

struct Frame {
  int width;
  bool coherent, loading;
  // The low four bits are the brightness, 0 to 15; bit 7 is forced blank, so 0x8F is blank at full
  // brightness.
  u8 inidisp;
  u32 room, frame;
  int held_level;  // the level the held picture shows; -1: not held
};

struct Screen {
  int width = kWidth;
  std::vector<u32> px;
  void fill_picture() {
    px.assign((size_t)width * kHeight, 0);
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < width; x++) px[(size_t)y * width + x] = picture_pixel(x, y);
  }
  void fill_untouched() { px.assign((size_t)width * kHeight, kUntouched); }
};

// Runs the sequence: coherent frames carry the picture, the others a filler,
// and each result is checked against the picture scaled channel by channel.
void run(const std::vector<Frame>& frames, u64 generation) {
  // The saved picture and its floor live behind ZorvekTransition_Apply and nothing here resets
  // them, so a sequence may be split over several calls of run with the same generation.
  for (size_t i = 0; i < frames.size(); i++) {
    const Frame& f = frames[i];
    Screen s;
    s.width = f.width;
    if (f.coherent)
      s.fill_picture();
    else
      s.fill_untouched();
    // Apply works in place, so the check of a frame shown as drawn needs its own copy.
    const std::vector<u32> before = s.px;
    const int r = ZorvekTransition_Apply(s.px.data(), f.width * 4, f.width, kHeight, generation, f.coherent, f.loading,
                                         f.inidisp, f.room, f.frame);
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(r, f.held_level >= 0 ? 1 : 0);
    if (f.held_level < 0) {
      ASSERT_EQ(s.px, before);
      continue;
    }
    const u32 l = (u32)f.held_level;
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < f.width; x++) {
        const u32 p = picture_pixel(x, y);
        // Multiply first, then divide and drop the remainder: 200 at level 8 is 1600 / 15 = 106.
        // Level 15 gives the channel back unchanged, level 0 gives black.
        const u32 red = (p >> 16 & 0xFF) * l / 15, green = (p >> 8 & 0xFF) * l / 15, blue = (p & 0xFF) * l / 15;
        ASSERT_EQ(s.px[(size_t)y * f.width + x], 0xA5000000u | red << 16 | green << 8 | blue) << x << "," << y;
      }
  }
}

// Coherent, not loading and at full brightness is what gets a frame saved; -1 because the frame
// itself is shown as drawn.
Frame capture(u32 frame, u32 room = 4) { return {kWidth, true, false, 15, room, frame, -1}; }
Frame loading(u8 inidisp, u32 frame, int held) { return {kWidth, false, true, inidisp, 0, frame, held}; }

TEST(TransitionHold, FramesShowTheSavedPictureAtTheFadeLevel) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  std::vector<Frame> fade = {capture(10)};
  // Level 15 falls on frame 11 and level 0 on frame 26, one step per frame right after the capture
  // at 10.
  for (int level = 15; level >= 0; level--) fade.push_back(loading((u8)level, 26 - (u32)level, level));

  // The held level is the lowest brightness since the capture: 9, 12, 4, 15 shows 9, 9, 4, 4.
  // Forced blank counts as 0, so a 7 after it still shows 0. Outside loading, an incoherent frame
  // is held when it is the frame right after the capture and both rooms are nonzero and different.
  const std::vector<Case> cases = {
      {"fade 15 to 0 while loading", fade},
      {"a brightness bump stays at the floor",
       {capture(10), loading(9, 11, 9), loading(12, 12, 9), loading(4, 13, 4), loading(15, 14, 4)}},
      {"a coherent frame while loading keeps the floor",
       {capture(10), loading(6, 11, 6), {kWidth, true, true, 15, 4, 12, -1}, loading(10, 13, 6)}},
      {"a new capture lifts the floor", {capture(10), loading(3, 11, 3), capture(12), loading(14, 13, 14)}},
      {"a width change holds nothing", {capture(10), {400, false, true, 8, 0, 11, -1}, loading(8, 12, 8)}},
      {"forced blank holds black", {capture(10), loading(0x8F, 11, 0), loading(7, 12, 0)}},
      {"a dim frame is not captured", {{kWidth, true, false, 14, 4, 10, -1}, loading(8, 11, -1)}},
      {"forced blank at full level is not captured", {{kWidth, true, false, 0x8F, 4, 10, -1}, loading(8, 11, -1)}},
      {"nothing saved, nothing held", {loading(15, 11, -1)}},
      {"the preloader frame exactly one after the capture",
       {capture(10, 4), {kWidth, false, false, 15, 5, 11, 15}}},
      {"the preloader frame dims to its brightness", {capture(10, 4), {kWidth, false, false, 9, 5, 11, 9}}},
      {"two frames after the capture is no preloader", {capture(10, 4), {kWidth, false, false, 15, 5, 12, -1}}},
      {"the same room is no preloader", {capture(10, 4), {kWidth, false, false, 15, 4, 11, -1}}},
      {"an inexact room is no preloader", {capture(10, 4), {kWidth, false, false, 15, 0, 11, -1}}},
      {"an inexact saved room is no preloader", {capture(10, 0), {kWidth, false, false, 15, 5, 11, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZorvekTransition_Reset();
    run(c.frames, fresh_generation());
  }
}

TEST(TransitionHold, RetirementResetAndNewGenerationDropThePicture) {
  u64 g = fresh_generation();
  run({capture(10)}, g);
  // Retires the picture; without this call frame 12 would be held at level 8.
  ZorvekTransition_ObserveIncoming(g, 11);
  run({loading(8, 12, -1)}, g);

  // A new capture before the next step, so that the refusal after it is due to that step and not
  // to the retirement above.
  run({capture(20)}, g);
  ZorvekTransition_Reset();
  run({loading(8, 21, -1)}, g);

  run({capture(30)}, g);
  run({loading(8, 31, -1)}, fresh_generation());
}

TEST(TransitionHold, BadBuffersAndSizesAreRefusedUntouched) {
  u64 g = fresh_generation();
  run({capture(10)}, g);
  // Covers the largest width and height tried, so a wrongly accepted size writes inside the
  // buffer, where the scan at the end finds it.
  std::vector<u32> buf(801 * 225, kUntouched);
  // Each row breaks one condition: a null pointer, width 255, width 801, height 0, height 225, and
  // a pitch one pixel short of the row.
  struct Bad {
    u32* dst;
    int pitch, width, height;
  } bad[] = {{nullptr, kWidth * 4, kWidth, kHeight}, {buf.data(), 255 * 4, 255, kHeight},
             {buf.data(), 801 * 4, 801, kHeight},    {buf.data(), kWidth * 4, kWidth, 0},
             {buf.data(), kWidth * 4, kWidth, 225},  {buf.data(), kWidth * 4 - 4, kWidth, kHeight}};
  for (const Bad& b : bad) {
    // The picture of frame 10 is there to be held, so a 0 comes from the bad arguments and not
    // from an empty hold.
    EXPECT_EQ(ZorvekTransition_Apply(b.dst, b.pitch, b.width, b.height, g, false, true, 8, 0, 11), 0) << b.width;
    EXPECT_EQ(ZorvekTransition_Apply(b.dst, b.pitch, b.width, b.height, g, true, false, 15, 4, 11), 0) << b.width;
  }
  for (u32 p : buf) ASSERT_EQ(p, kUntouched);
  // The refused coherent frames captured nothing: the first picture still holds.
  run({loading(8, 12, 8)}, g);
}

// In a fresh process, so the report setting is read on the first call. The
// child runs the test body again, so the report path comes from the parent.
void report_child() {
  const char* path = std::getenv("ZV_TEST_TRANSITION_REPORT");
  if (!path) std::exit(2);
  setenv("ZORVEK_TRANSITION_REPORT", path, 1);
  const u64 g = 7;
  // Frames 10 and 14 are saved. Frames 11, 12, 13 and 15 are held, 12 and 13 of them black: 13
  // asks for 6, but the blank before it put the floor at 0. Frame 15 is the preloader.
  run({capture(10, 4), loading(15, 11, 15), loading(0x80, 12, 0), loading(6, 13, 0), capture(14, 4),
       {kWidth, false, false, 15, 9, 15, 15}},
      g);
  ZorvekTransition_ObserveIncoming(g, 16);
  // With the picture retired these add 600 "no-cache" rows to the five before them, more than the
  // 512 the trace keeps.
  for (u32 i = 0; i < 600; i++) run({loading(8, 17 + i, -1)}, g);
  std::exit(0);
}

TEST(TransitionHoldDeathTest, ReportCountsHoldsAndTruncatesTheTrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again and keeps the parent's path.
  const char* inherited = std::getenv("ZV_TEST_TRANSITION_REPORT");
  // The name holds the process id, which differs in the child, so a path built there would not be
  // the file read below.
  const std::string path = inherited ? std::string(inherited)
                                     : zvtest::temp_file_path("zv_transition_" +
                                                              std::to_string(platform_process_id()) + ".json");
  std::remove(path.c_str());
  setenv("ZV_TEST_TRANSITION_REPORT", path.c_str(), 1);
  EXPECT_EXIT(report_child(), testing::ExitedWithCode(0), "");
  unsetenv("ZV_TEST_TRANSITION_REPORT");

  const std::string text = zvtest::read_text(path);
  std::remove(path.c_str());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  zvtest::Json doc;
  std::string err;
  ASSERT_TRUE(zvtest::json_parse(text, &doc, &err)) << err;
  // A missing key gives -1, which matches none of the counts below.
  auto num = [&](const char* key) {
    const zvtest::Json* v = doc.get(key);
    return v ? v->as_int() : -1;
  };
  EXPECT_EQ(num("captures"), 2);
  EXPECT_EQ(num("held_fields"), 4);
  EXPECT_EQ(num("blank_fields"), 2);
  EXPECT_EQ(num("preloader_fields"), 1);
  EXPECT_EQ(num("floor_clamped_fields"), 1);
  EXPECT_EQ(num("incoming_retirements"), 1);
  EXPECT_EQ(num("trace_truncated"), 1);
  const zvtest::Json* trace = doc.get("phase_trace");
  ASSERT_TRUE(trace && trace->kind == zvtest::Json::Array);
  ASSERT_EQ(trace->size(), 512u);

  struct Row {
    // The brightness is the raw value (0x80 on frame 12), the level what is made of it. Captures
    // add no row, so frames 10 and 14 are absent.
    int frame, room, saved_room, loading, coherent, brightness, level, floor;
    const char* event;
  } rows[] = {{11, 0, 4, 1, 0, 15, 15, 15, "hold"},   {12, 0, 4, 1, 0, 0x80, 0, 0, "hold"},
              {13, 0, 4, 1, 0, 6, 0, 0, "hold"},      {15, 9, 4, 0, 0, 15, 15, 15, "preloader"},
              {16, 0, 4, 1, 1, 0, 0, 15, "incoming"}, {17, 0, 4, 1, 0, 8, 8, 15, "no-cache"}};
  const char* keys[] = {"frame", "room", "saved_room", "loading", "coherent", "brightness", "level", "floor"};
  for (size_t i = 0; i < std::size(rows); i++) {
    const zvtest::Json& row = (*trace)[i];
    const int want[] = {rows[i].frame,    rows[i].room,       rows[i].saved_room, rows[i].loading,
                        rows[i].coherent, rows[i].brightness, rows[i].level,      rows[i].floor};
    for (size_t k = 0; k < std::size(keys); k++) {
      const zvtest::Json* v = row.get(keys[k]);
      ASSERT_TRUE(v) << keys[k];
      EXPECT_EQ(v->as_int(), want[k]) << "row " << i << " " << keys[k];
    }
    const zvtest::Json* ev = row.get("event");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->str, rows[i].event) << "row " << i;
  }
  // Row 5 is frame 17, so row 511 is frame 523: the trace keeps its first rows and drops the later
  // ones.
  EXPECT_EQ((*trace)[511].get("frame")->as_int(), 17 + 511 - 5);
}

}  // namespace
