// Frame diagnostics: the frame copy and its BMP dumps (layout, single-file and folder
// schedules), the change traces, the DSP output capture with its overwrite and epoch
// checks, and the FPS line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "runtime/frame_diag.h"
#include "guest/game_info.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace {

// Every switch a test here sets must be in this list: SetUp and TearDown unset exactly these
// names, so one that is left out would carry over into the next test.
const char* const kEnv[] = {"OSTRELVANE_FRAME_BMP",       "OSTRELVANE_FRAME_BMP_FRAME",   "OSTRELVANE_FRAME_BMP_DIR",
                            "OSTRELVANE_FRAME_BMP_START", "OSTRELVANE_FRAME_BMP_END",     "OSTRELVANE_FRAME_BMP_STEP",
                            "OSTRELVANE_WRAM_TRACE_FILE", "OSTRELVANE_APURAM_TRACE_FILE", "OSTRELVANE_DSPREG_TRACE_FILE",
                            "OSTRELVANE_DSPOUT",          "OSTRELVANE_DSPOUT_DRAIN",      "OSTRELVANE_FPS"};

// The bytes go through u8 first because char may be signed: a byte of 0x80 would otherwise widen
// to 0xFFFFFF80 and fill the higher bytes with ones. The caller makes sure that at + 3 lies inside
// the string.
u32 Le32(const std::string& s, size_t at) {
  return (u32)(u8)s[at] | (u32)(u8)s[at + 1] << 8 | (u32)(u8)s[at + 2] << 16 | (u32)(u8)s[at + 3] << 24;
}

class FrameDiag : public ::testing::Test {
 protected:
  fs::path dir_;
  std::vector<u32> picture_;

  void SetUp() override {
    for (const char* n : kEnv) unsetenv(n);
    // The switches are read once and kept, so the kept state has to be dropped after the
    // environment is cleared and before a test sets its own values.
    rtl_frame_diag_forget_for_tests();
    static int serial = 0;
    // The process id keeps test processes running side by side apart, and the serial keeps the
    // tests of one process apart.
    dir_ = fs::temp_directory_path() / ("zv_framediag_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(dir_);
    snes_frame_counter = 0;
    // A 256 x 224 test card: colour bars over a gradient, white frame line.
    picture_.resize(256 * 224);
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 256; x++) {
        static const u32 bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
        // Below the bars red follows x and green follows y, so a shifted or swapped row shows up
        // in a comparison. At x = 10, y = 112 the pixel is 0x0A8080.
        u32 c = y < 112 ? bars[x / 32] : (u32)((x * 255 / 255) << 16 | (y * 255 / 223) << 8 | 0x80);
        if (x == 0 || y == 0 || x == 255 || y == 223) c = 0xFFFFFF;
        picture_[y * 256 + x] = c;
      }
  }

  void TearDown() override {
    // Forgetting comes before remove_all because it closes the trace file, which lies in the
    // folder being removed.
    rtl_frame_diag_forget_for_tests();
    for (const char* n : kEnv) unsetenv(n);
    fs::remove_all(dir_);
    snes_frame_counter = 0;
  }

  // Copies the card into a destination whose rows are 300 pixels wide, 44 more than the picture,
  // and checks rows 0, 37 and so on to 222. The filler value has a non-zero top byte, which no
  // card pixel has, so a write past column 255 can't go unnoticed.
  int Present() {
    std::vector<u32> dst(300 * 224, 0xDEADBEEF);
    int r = RtlWidescreenPresent(dst.data(), 300 * 4, picture_.data(), 256, 224);
    for (int y = 0; y < 224; y += 37) {
      EXPECT_EQ(std::memcmp(&dst[y * 300], &picture_[y * 256], 256 * 4), 0);
      EXPECT_EQ(dst[y * 300 + 256], 0xDEADBEEFu);  // beyond the row: untouched
    }
    return r;
  }
};

TEST_F(FrameDiag, FrameBitmapLayout) {
  fs::path bmp = dir_ / "shot.bmp";
  setenv("OSTRELVANE_FRAME_BMP", bmp.c_str(), 1);
  setenv("OSTRELVANE_FRAME_BMP_FRAME", "3", 1);
  snes_frame_counter = 2;
  EXPECT_EQ(Present(), 1);
  EXPECT_FALSE(fs::exists(bmp));
  snes_frame_counter = 4;  // first call at or past frame 3
  Present();
  std::string b = zvtest::read_text(bmp);
  // 54 header bytes plus 256 * 224 * 4 = 229376 pixel bytes. This check is fatal because the reads
  // below index into the string.
  ASSERT_EQ(b.size(), 229430u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  EXPECT_EQ(Le32(b, 2), 229430u);
  EXPECT_EQ(Le32(b, 6), 0u);
  EXPECT_EQ(Le32(b, 10), 54u);
  EXPECT_EQ(Le32(b, 14), 40u);
  EXPECT_EQ(Le32(b, 18), 256u);
  EXPECT_EQ((i32)Le32(b, 22), -224);  // top-down
  // Two 16-bit fields read as one: 1 plane in the low half, 32 bits per pixel in the high half.
  EXPECT_EQ(Le32(b, 26), 1u | 32u << 16);
  EXPECT_EQ(Le32(b, 30), 0u);
  EXPECT_EQ(Le32(b, 34), 256u * 224 * 4);
  EXPECT_EQ(std::memcmp(b.data() + 54, picture_.data(), 256 * 224 * 4), 0);
  // Written once: a later frame does not rewrite it.
  fs::remove(bmp);
  snes_frame_counter = 90;
  Present();
  EXPECT_FALSE(fs::exists(bmp));

  EXPECT_EQ(RtlWidescreenPresent(nullptr, 1024, picture_.data(), 256, 224), 0);
  u32 one = 0;
  // A row needs 1024 bytes and the pitch is 2, so the call must refuse before it writes: the
  // destination holds a single pixel.
  EXPECT_EQ(RtlWidescreenPresent(&one, 2, picture_.data(), 256, 1), 0);  // pitch below a row
}

// The frame counter stays at 0 throughout, so the interval is counted in calls: the first one
// writes, calls 2 to 60 do not.
TEST_F(FrameDiag, EverySixtiethCallWithoutFrameNumber) {
  fs::path bmp = dir_ / "live.bmp";
  setenv("OSTRELVANE_FRAME_BMP", bmp.c_str(), 1);
  Present();
  ASSERT_TRUE(fs::exists(bmp));
  fs::remove(bmp);
  for (int i = 0; i < 59; i++) Present();
  EXPECT_FALSE(fs::exists(bmp));
  Present();  // call 61
  EXPECT_TRUE(fs::exists(bmp));
}

// Folder dumps follow their schedule, catching up when frames were skipped, and stop
// at the end frame; a step of 0 means 60.
TEST_F(FrameDiag, FolderScheduleCatchesUpAndEnds) {
  setenv("OSTRELVANE_FRAME_BMP_DIR", dir_.c_str(), 1);
  setenv("OSTRELVANE_FRAME_BMP_START", "2", 1);
  setenv("OSTRELVANE_FRAME_BMP_STEP", "3", 1);
  setenv("OSTRELVANE_FRAME_BMP_END", "9", 1);
  snes_frame_counter = 1;
  Present();
  EXPECT_TRUE(fs::is_empty(dir_));
  // The schedule is 2, 5, 8. At frame 6 both 2 and 5 are due, and each file is named after its
  // scheduled frame, not the current one.
  snes_frame_counter = 6;
  Present();
  EXPECT_TRUE(fs::exists(dir_ / "frame_000002.bmp"));
  EXPECT_TRUE(fs::exists(dir_ / "frame_000005.bmp"));
  EXPECT_FALSE(fs::exists(dir_ / "frame_000006.bmp"));
  // Only 8 is still due: the next step, 11, lies past the end frame 9.
  snes_frame_counter = 100;
  Present();
  EXPECT_TRUE(fs::exists(dir_ / "frame_000008.bmp"));
  EXPECT_FALSE(fs::exists(dir_ / "frame_000011.bmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // Without this the second half would still run on the first schedule.
  rtl_frame_diag_forget_for_tests();
  fs::path sub = dir_ / "sixty";
  fs::create_directories(sub);
  setenv("OSTRELVANE_FRAME_BMP_DIR", sub.c_str(), 1);
  setenv("OSTRELVANE_FRAME_BMP_START", "0", 1);
  setenv("OSTRELVANE_FRAME_BMP_STEP", "0", 1);
  unsetenv("OSTRELVANE_FRAME_BMP_END");
  // With steps of 60 from 0, frames 0, 60 and 120 are due by 130, and 180 is not.
  snes_frame_counter = 130;
  Present();
  EXPECT_TRUE(fs::exists(sub / "frame_000000.bmp"));
  EXPECT_TRUE(fs::exists(sub / "frame_000060.bmp"));
  EXPECT_TRUE(fs::exists(sub / "frame_000120.bmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 3);
}

// The first traced frame lists every byte against 0x00; then only changes.
TEST_F(FrameDiag, WramChangeTrace) {
  fs::path trace = dir_ / "wram.jsonl";
  setenv("OSTRELVANE_WRAM_TRACE_FILE", trace.c_str(), 1);
  std::memset(g_ram, 0, kWramSize);
  g_ram[0x0005] = 0x7F;
  rtl_frame_traces_run();
  rtl_frame_traces_run();  // nothing changed
  g_ram[0x0005] = 0x80;
  g_ram[0x1FFF] = 0x01;
  g_ram[0x2000] = 0x01;  // beyond the traced 8 KiB
  rtl_frame_traces_run();
  rtl_frame_diag_forget_for_tests();  // closes the file
  std::istringstream in(zvtest::read_text(trace));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The first run gives 8192 lines, so there a line's index is its address. The third run adds
  // two, and its "f" is 3 because the silent second run counts too.
  ASSERT_EQ(lines.size(), 8192u + 2u);
  EXPECT_EQ(lines[0], "{\"f\":1,\"adr\":\"0x00000\",\"old\":\"0x00\",\"val\":\"0x00\"}");
  EXPECT_EQ(lines[5], "{\"f\":1,\"adr\":\"0x00005\",\"old\":\"0x00\",\"val\":\"0x7f\"}");
  EXPECT_EQ(lines[8192], "{\"f\":3,\"adr\":\"0x00005\",\"old\":\"0x7f\",\"val\":\"0x80\"}");
  EXPECT_EQ(lines[8193], "{\"f\":3,\"adr\":\"0x01fff\",\"old\":\"0x00\",\"val\":\"0x01\"}");
}

class DspCapture : public FrameDiag {
 protected:
  Snes* snes_ = nullptr;
  Dsp* dsp_ = nullptr;
  void SetUp() override {
    FrameDiag::SetUp();
    snes_ = snes_init(g_ram);
    ASSERT_NE(snes_, nullptr);
    ASSERT_TRUE(snes_->apu && snes_->apu->dsp);
    dsp_ = snes_->apu->dsp;
  }
  void TearDown() override {
    // The capture is dropped while the console still exists. GoogleTest runs TearDown even after a
    // fatal failure in SetUp, hence the null check, and the base class goes last because it
    // removes the folder.
    rtl_frame_diag_forget_for_tests();
    if (snes_) snes_free(snes_);
    g_snes = nullptr;
    FrameDiag::TearDown();
  }
  // Appends n stereo frames, left counting up from base and right its negative. ringWrite is never
  // reduced to the ring size, only the index is, which stays continuous over the counter's 32-bit
  // wrap only while the ring size divides 2^32.
  void Produce(u32 n, i16 base) {
    for (u32 i = 0; i < n; i++) {
      u32 at = (dsp_->ringWrite + i) % kDspRingFrames;
      dsp_->ring.frames[at][0] = (i16)(base + (i16)i);
      dsp_->ring.frames[at][1] = (i16)-(base + (i16)i);
    }
    dsp_->ringWrite += n;
  }
};

TEST_F(DspCapture, WritesTheFramesSamplesAndStopsOnOverwrite) {
  fs::path out = dir_ / "dsp.raw";
  setenv("OSTRELVANE_DSPOUT", out.c_str(), 1);
  dsp_->ringWrite = 0xFFFFFFF0u;  // the counters wrap freely
  rtl_dsp_capture_frame_start();
  unsetenv("OSTRELVANE_DSPOUT");  // read once: the file is the one named at first use
  // The counter goes from 0xFFFFFFF0 to 0x18, yet the unsigned difference is still 40.
  Produce(40, 1000);
  rtl_dsp_capture_frame_end();
  rtl_dsp_capture_frame_start();
  Produce(8193, 0);
  testing::internal::CaptureStderr();
  rtl_dsp_capture_frame_end();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[dsp_capture] invalid epoch or overwritten sample span: 8193\n");
  rtl_dsp_capture_frame_start();
  Produce(10, 0);
  rtl_dsp_capture_frame_end();  // off now: nothing more
  std::string raw = zvtest::read_text(out);
  // Only the first span is in the file: 40 frames of two 16-bit samples. The refused span left no
  // partial data.
  ASSERT_EQ(raw.size(), 40u * 4);
  for (u32 i = 0; i < 40; i += 13) {
    EXPECT_EQ((i16)((u8)raw[4 * i] | (u8)raw[4 * i + 1] << 8), (i16)(1000 + i));
    EXPECT_EQ((i16)((u8)raw[4 * i + 2] | (u8)raw[4 * i + 3] << 8), (i16)-(1000 + (i16)i));
  }
}

// A state load between the start and the end of a frame invalidates the span.
TEST_F(DspCapture, NewGenerationIsAnInvalidEpoch) {
  fs::path out = dir_ / "dsp.raw";
  setenv("OSTRELVANE_DSPOUT", out.c_str(), 1);
  u64 generation = g_rtl_state_generation;
  rtl_dsp_capture_frame_start();
  // 16 frames are far fewer than the span refused for overwriting, so only the generation can be
  // the cause here.
  Produce(16, 0);
  g_rtl_state_generation++;
  testing::internal::CaptureStderr();
  rtl_dsp_capture_frame_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dsp_capture] invalid epoch or overwritten sample span: 16\n");
  g_rtl_state_generation = generation;
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(FrameDiag, FpsLineEachNewSecond) {
  EXPECT_FALSE(rtl_fps_frame_at(10));  // switch not set
  rtl_frame_diag_forget_for_tests();
  setenv("OSTRELVANE_FPS", "1", 1);
  snes_frame_counter = 3000000000u;  // past 2^31: printed unsigned
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rtl_fps_frame_at(10));  // the first second only starts the clock
  EXPECT_FALSE(rtl_fps_frame_at(10));
  EXPECT_FALSE(rtl_fps_frame_at(10));
  EXPECT_TRUE(rtl_fps_frame_at(11));
  EXPECT_FALSE(rtl_fps_frame_at(11));
  // The gap from 11 to 13 is two seconds, but the line gives the plain count of 2, not an average
  // per second.
  EXPECT_TRUE(rtl_fps_frame_at(13));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[fps] 3 fps (frame=3000000000)\n[fps] 2 fps (frame=3000000000)\n");
}

}  // namespace
