// The OpenGL presenter on real GL (Mesa's llvmpipe under X): uploads, fits,
// presets and their frame history read back pixel-exact, title-UI frames,
// skipped frames, screenshots and the timing CSV.
#include "present/gl/gl_presenter.h"

#include <epoxy/gl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/loop/present_step.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "present/gl/hd_compositor.h"
#include "tests/present/gl_window.h"
#include "tests/present/hd_frames.h"
#include "tests/support/png.h"
#include "tests/support/text_file.h"

using testing::HasSubstr;

namespace {

// These tests push synthetic frames through the presenter in a live window, read the drawable back
// as a picture and compare it with values computed on the CPU from the same pixel pattern and
// seed. Settings travel through the global g_config, which the fixture resets before each test.
// Preset tests write their shader files under temporary names and name the preset before the
// window opens, because a later change needs a Reconfigure. One-frame hand-offs (title-UI flag,
// high-definition frame) are made from the window's before_end hook, which runs between BeginDraw
// and EndDraw.
uint32_t pattern(int x, int y, int seed) { return zvtest::pattern_pixel(x, y, seed); }

// Binary mode keeps the newlines as written, and the temporary stream closes at the end of the
// statement, so the file is complete before a preset can be loaded from it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A pass file: the vertex stage maps the unit square, the fragment stage is `body`.
std::string pass_source(const std::string& uniforms, const std::string& body) {
  // One text serves both stages: which half is compiled depends on whether VERTEX or FRAGMENT is
  // defined. The extra uniforms go into the fragment half alone, and `body` has to assign
  // FragColor, reading the input at vTex.
  return "#if defined(VERTEX)\n"
         "in vec4 VertexCoord;\n"
         "in vec2 TexCoord;\n"
         "out vec2 vTex;\n"
         "uniform mat4 MVPMatrix;\n"
         "void main() { gl_Position = MVPMatrix * VertexCoord; vTex = TexCoord; }\n"
         "#elif defined(FRAGMENT)\n"
         "in vec2 vTex;\n"
         "out vec4 FragColor;\n"
         "uniform sampler2D Texture;\n" +
         uniforms + "void main() { " + body + " }\n#endif\n";
}

// The window is a member but is not opened here: each test first sets the configuration and preset
// it needs, then opens the window at the size its arithmetic expects.
class GlPresenter : public testing::Test {
 protected:
  // Starts from default settings so that no test inherits another's. With display_aspect 1 a 256 x
  // 224 frame fills a 512 x 448 window at exactly twice its size, which the pixel comparisons rely
  // on; high-definition frames stay off until a test asks for them.
  void SetUp() override {
    g_config = Config{};
    g_config.display_aspect = 1;
    g_config.mode7_enabled = false;
  }
  // The window closes first, while the shader path is still valid. The setting is then cleared
  // because it points into shader_path_, which dies with the fixture, and the viewport hook
  // because it is global and would reach the next test.
  void TearDown() override {
    win_.close();
    g_config.shader = nullptr;
    ostrelvane_opengl_set_viewport(nullptr);
  }
  // g_config keeps only a raw pointer, so the string has to live in the fixture. Each call
  // replaces the string and sets the pointer again, since the old characters may be gone.
  void use_preset(const std::string& path) {
    shader_path_ = path;
    g_config.shader = shader_path_.c_str();
  }
  std::string shader_path_;
  zvtest::GlWindow win_;
};

TEST_F(GlPresenter, UploadsReadBackPixelExact) {
  // The macro can return from the test: it skips without an X display and fails when the window or
  // presenter cannot start. It therefore has to stand in the test body and not in a helper that
  // returns a value.
  ZV_OPEN_GL_WINDOW(win_, 512, 448);
  int w = 0, h = 0;
  OpenGLRenderer_GetOutputSize(&w, &h);
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 448);
  // Each row gives the source size, the rectangle it should land in and whether the texture is
  // redefined. For 64 x 112 the window allows 8 times across but only 4 times down, so 4 wins: 256
  // x 448, centred at x = (512 - 256) / 2 = 128.
  struct Frame {
    int w, h;
    PresentRect r;
    bool resized;
  } frames[] = {
      {256, 224, {0, 0, 512, 448}, true},   // first definition
      {256, 224, {0, 0, 512, 448}, false},  // same size: sub-image update
      {64, 112, {128, 0, 256, 448}, true},  // a new size redefines the texture
      {256, 224, {0, 0, 512, 448}, true},
  };
  int seed = 0;
  for (const Frame& f : frames) {
    // The trace is built before the increment in the next line, hence seed + 1.
    SCOPED_TRACE(std::to_string(f.w) + "x" + std::to_string(f.h) + " seed " + std::to_string(seed + 1));
    // A new seed for every frame changes the pixels even when the size repeats, so a texture that
    // was not updated would show up as mismatches.
    zvtest::Picture p = win_.present(f.w, f.h, ++seed);
    ASSERT_EQ(p.w, 512);
    ASSERT_EQ(p.h, 448);
    const OpenGLFrameInfo info = OpenGLRenderer_LastFrame();
    EXPECT_EQ(info.rect.x, f.r.x);
    EXPECT_EQ(info.rect.w, f.r.w);
    EXPECT_EQ(info.resized_texture, f.resized);
    EXPECT_TRUE(info.swapped);
    EXPECT_EQ(zvtest::count_scaled_mismatches(p, f.r.x, f.r.y, f.r.w, f.r.h, f.w, f.h, pattern, seed), 0);
  }
}

TEST_F(GlPresenter, SkippedFramesDrawNothing) {
  ZV_OPEN_GL_WINDOW(win_, 320, 240);
  // Values that are neither null nor zero go in, so the checks below prove that BeginDraw cleared
  // both outputs and did not merely leave them alone.
  u8* pixels = reinterpret_cast<u8*>(1);
  int pitch = 7;
  // A zero width is enough to skip the frame. EndDraw is still called, as it is after every
  // BeginDraw here, and must not swap.
  OpenGLRenderer_BeginDraw(0, 224, &pixels, &pitch);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(pitch, 0);
  OpenGLRenderer_EndDraw();
  EXPECT_FALSE(OpenGLRenderer_LastFrame().swapped);
  // A frame too large to allocate, or rows wider than the pitch can tell, are skipped the same way.
  const int sizes[][2] = {{1 << 20, 1 << 30}, {1 << 30, 1}};
  for (const auto& size : sizes) {
    OpenGLRenderer_BeginDraw(size[0], size[1], &pixels, &pitch);
    EXPECT_EQ(pixels, nullptr) << size[0] << "x" << size[1];
    OpenGLRenderer_EndDraw();
    EXPECT_FALSE(OpenGLRenderer_LastFrame().swapped);
  }
  // The buffer only grows: a smaller frame reuses it.
  OpenGLRenderer_BeginDraw(256, 224, &pixels, &pitch);
  // Kept only to compare addresses with the next frame's buffer.
  u8* big = pixels;
  OpenGLRenderer_EndDraw();
  OpenGLRenderer_BeginDraw(16, 16, &pixels, &pitch);
  EXPECT_EQ(pixels, big);
  // 16 pixels of 4 bytes: the pitch follows the current frame's width and not the larger buffer
  // left from 256 x 224.
  EXPECT_EQ(pitch, 64);
  OpenGLRenderer_EndDraw();
  EXPECT_TRUE(OpenGLRenderer_LastFrame().swapped);
}

TEST_F(GlPresenter, ScreenshotByPathPrintsBothMessages) {
  ZV_OPEN_GL_WINDOW(win_, 320, 240);
  const std::string shot = zvtest::gl_temp_path("named.bmp");
  u8* pixels = nullptr;
  int pitch = 0;
  OpenGLRenderer_BeginDraw(256, 224, &pixels, &pitch);
  zvtest::fill_pattern(pixels, pitch, 256, 224);
  // The request only records the path. The file is written and the messages are printed inside
  // EndDraw, which is why the capture surrounds that call.
  OpenGLRenderer_RequestScreenshotPath(shot.c_str());
  testing::internal::CaptureStdout();
  OpenGLRenderer_EndDraw();
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Screenshot saved: " + shot + "\n"));
  // The size reported is the drawable's 320 x 240, not the 256 x 224 of the frame, so the picture
  // includes whatever surrounds the fitted rectangle.
  EXPECT_THAT(out, HasSubstr("Display screenshot: wrote " + shot + " (320x240) fullscreen=0\n"));
  zvtest::Picture p = zvtest::load_bmp(shot);
  EXPECT_EQ(p.w, 320);
  EXPECT_EQ(p.h, 240);
  remove(shot.c_str());

  // A file that cannot be created is reported and nothing claims it was saved.
  OpenGLRenderer_BeginDraw(256, 224, &pixels, &pitch);
  // The parent directory does not exist, so opening the file fails whatever rights the test runs
  // with.
  OpenGLRenderer_RequestScreenshotPath("/nonexistent-dir/x.bmp");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  OpenGLRenderer_EndDraw();
  fflush(stdout);
  const std::string out2 = testing::internal::GetCapturedStdout();
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out2, testing::Not(HasSubstr("Screenshot saved")));
  EXPECT_THAT(err2, HasSubstr("Screenshot: couldn't open '/nonexistent-dir/x.bmp' for writing"));
}

TEST_F(GlPresenter, KeyScreenshotUsesTheDatedName) {
  ZV_OPEN_GL_WINDOW(win_, 256, 224);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The dated name is relative to the working directory, so the test moves into a scratch
  // directory of its own and keeps the old one in cwd to return to.
  const std::string dir = zvtest::gl_temp_path("shots");
  mkdir(dir.c_str(), 0777);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  u8* pixels = nullptr;
  int pitch = 0;
  OpenGLRenderer_BeginDraw(256, 224, &pixels, &pitch);
  zvtest::fill_pattern(pixels, pitch, 256, 224, 1);
  OpenGLRenderer_RequestScreenshot();
  testing::internal::CaptureStdout();
  OpenGLRenderer_EndDraw();
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The expression has to match the whole output, so a key screenshot prints this single line and
  // not the second message that a screenshot by path adds.
  EXPECT_THAT(out, testing::MatchesRegex("Screenshot saved: screenshots/screenshot_[0-9]{8}_[0-9]{6}\\.bmp\n"));
  // "Screenshot saved: " is 18 characters long and the line ends with one newline, so the name is
  // what remains after dropping 19 characters in total.
  const std::string name = out.substr(18, out.size() - 19);
  zvtest::Picture shot = zvtest::load_bmp(name);
  EXPECT_EQ(shot.w, 256);
  // The flash is drawn after the read-back: the next frame's display screenshot has none.
  zvtest::Picture next = win_.present(256, 224, 2);
  EXPECT_EQ(zvtest::count_scaled_mismatches(next, 0, 0, 256, 224, 256, 224, pattern, 2), 0);
  // The order matters: rmdir removes only empty directories, so the picture goes first, then its
  // folder, and the scratch directory last, once the process has left it.
  remove(name.c_str());
  rmdir((dir + "/screenshots").c_str());
  ASSERT_EQ(chdir(cwd), 0);
  rmdir(dir.c_str());
}

// A 3 x 2 picture of 4-byte pixels has 24 pixel bytes; with the 14-byte file header and the
// 40-byte info header that makes 78. The pixel bytes are numbered 1 to 24, so any reordering of
// rows or channels on the way to the file would be seen.
TEST(PresentWriteBmp, HeaderBytesExact) {
  const std::string path = zvtest::gl_temp_path("hdr.bmp");
  const u8 px[3 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  ASSERT_TRUE(PresentWriteBmp(path.c_str(), px, 3, 2));
  const std::string b = zvtest::read_text(path);
  remove(path.c_str());
  const u8 want[54] = {'B', 'M', 78, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,  // file header
                       40,  0,   0,  0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,  // size, width, height, planes, bits
                       0,   0,   0,  0, 24, 0, 0, 0,  // compression, pixel bytes
                       0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(b.size(), 78u);
  EXPECT_EQ(b.substr(0, 54), std::string(reinterpret_cast<const char*>(want), 54));
  // The pixels follow the header unchanged: same row order, same channel order and no padding, as
  // rows of 4-byte pixels already end on a multiple of four.
  EXPECT_EQ(b.substr(54), std::string(reinterpret_cast<const char*>(px), sizeof(px)));
  // A write that fails (here at close, when the buffered bytes meet a full device) is reported.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PresentWriteBmp("/dev/full", px, 3, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Screenshot: couldn't write '/dev/full'\n");
}

TEST_F(GlPresenter, TwoPassPresetMatchesCpu) {
  // Despite its name this is a file-name prefix and not a directory; the preset and its passes are
  // all named from it.
  const std::string dir = zvtest::gl_temp_path("two");
  write_file(dir + "_invert.glsl", pass_source("", "vec4 c = texture(Texture, vTex); FragColor = vec4(1.0 - c.rgb, 1.0);"));
  write_file(dir + "_swap.glsl", pass_source("", "FragColor = vec4(texture(Texture, vTex).bgr, 1.0);"));
  const std::string preset = dir + ".glslp";
  // The preset names its passes by bare file name, so they are found beside the preset and not in
  // the working directory.
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // Pass 0 renders at source size, 256 x 224, and pass 1, with no scale of its own, fills the 512
  // x 448 output. Filtering is off for both so that each source pixel becomes an exact 2 x 2
  // block. One file name is quoted and one is not, so both spellings are read.
  write_file(preset, "shaders = 2\nshader0 = " + base + "_invert.glsl\nscale_type0 = source\nscale0 = 1\n"
                     "filter_linear0 = false\nshader1 = \"" + base + "_swap.glsl\"\nfilter_linear1 = false\n");
  use_preset(preset);
  ZV_OPEN_GL_WINDOW(win_, 512, 448);
  // The second frame shows that the passes are run again on new pixels and do not keep the first
  // result.
  for (int seed = 1; seed <= 2; seed++) {
    zvtest::Picture p = win_.present(256, 224, seed);
    ASSERT_EQ(p.w, 512);
    EXPECT_TRUE(OpenGLRenderer_LastFrame().shader);
    int bad = 0;
    for (int y = 0; y < 448; y++)
      for (int x = 0; x < 512; x++) {
        // Repeats both passes on the CPU. A source pixel 0x102030 is inverted to 0xEFDFCF, and
        // exchanging red and blue then gives 0xCFDFEF.
        const u32 s = pattern(x / 2, y / 2, seed);
        const u32 inv = ~s & 0xFFFFFF;
        const u32 want = ((inv & 0xFF) << 16) | (inv & 0xFF00) | ((inv >> 16) & 0xFF);
        if (p.at(x, y) != want) bad++;
      }
    EXPECT_EQ(bad, 0) << "seed " << seed;
  }
  for (const char* suffix : {"_invert.glsl", "_swap.glsl", ".glslp"}) remove((dir + suffix).c_str());
}

// A shader the settings name that cannot be used: one line names the setting's
// file and line, the file and that the picture goes on without a shader, and the
// frames present exactly as with no shader set. A missing file and one whose
// pass does not compile both say so.
TEST_F(GlPresenter, AShaderThatCannotBeUsedIsNamedWithItsSettingAndPresentingGoesOn) {
  const std::string dir = zvtest::gl_temp_path("bad_shader");
  write_file(dir + "_broken.glsl", pass_source("", "FragColor = not_a_function(Texture);"));
  write_file(dir + ".glslp", "shaders = 1\nshader0 = " + dir.substr(dir.rfind('/') + 1) + "_broken.glsl\n");
  // The first case names a preset that does not exist; the second names one that loads but whose
  // only pass calls an undefined function.
  const struct {
    std::string path;
    const char* why;  // in the line above the setting's
  } cases[] = {{dir + "_missing.glslp", "Unable to read file"}, {dir + ".glslp", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    use_preset(c.path);
    // Stands in for the place in a settings file where the shader was named; the message has to
    // begin with it.
    std::snprintf(g_config.shader_source, sizeof g_config.shader_source, "%s", "/home/p/config.ini:14");
    // The capture spans both opening the window and presenting, so the message counts as repeated
    // if each of them prints it.
    testing::internal::CaptureStderr();
    ZV_OPEN_GL_WINDOW(win_, 512, 448);
    zvtest::Picture p = win_.present(256, 224, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "/home/p/config.ini:14: [Graphics] Shader = " + c.path +
                             " cannot be used (the line above says why); presenting without a shader\n";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching again from one character further on finds a second copy, if there is one.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said twice:\n" << err;
    EXPECT_NE(err.substr(0, at).find(c.why), std::string::npos) << err;
    EXPECT_NE(at, 0u) << "no line above says why";
    EXPECT_FALSE(OpenGLRenderer_LastFrame().shader);
    EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 512, 448, 256, 224, pattern, 3), 0);
    // The next case opens the same window object again, and open() does not close an earlier
    // window itself.
    win_.close();
  }
  g_config.shader_source[0] = '\0';
}

TEST_F(GlPresenter, PrevHistoryMatchesCpu) {
  const std::string dir = zvtest::gl_temp_path("prev");
  // Each channel comes from a different frame: red from the previous one, green from the one
  // before that and blue from the current one. A history that is off by one frame spoils a single
  // channel.
  write_file(dir + ".glsl",
             pass_source("uniform sampler2D PrevTexture;\nuniform sampler2D Prev1Texture;\n",
                         "FragColor = vec4(texture(PrevTexture, vTex).r, texture(Prev1Texture, vTex).g, "
                         "texture(Texture, vTex).b, 1.0);"));
  use_preset(dir + ".glsl");
  ZV_OPEN_GL_WINDOW(win_, 256, 224);
  for (int seed = 1; seed <= 6; seed++) {
    zvtest::Picture p = win_.present(256, 224, seed);
    ASSERT_EQ(p.w, 256);
    // The skip comes after present, so frames 1 and 2 still enter the history. Frame 3 is the
    // first with two predecessors: red from seed 2, green from seed 1, blue from seed 3.
    if (seed < 3) continue;  // the history is still filling
    int bad = 0;
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 256; x++) {
        // The masks pick the same channels as the shader, with the frame size equal to the window
        // size so that no scaling is involved.
        const u32 want = (pattern(x, y, seed - 1) & 0xFF0000) | (pattern(x, y, seed - 2) & 0xFF00) |
                         (pattern(x, y, seed) & 0xFF);
        if (p.at(x, y) != want) bad++;
      }
    EXPECT_EQ(bad, 0) << "frame " << seed;
  }
  remove((dir + ".glsl").c_str());
}

TEST_F(GlPresenter, ViewportScaleSetsOutputSizeButDrawsIntoTheRectangle) {
  const std::string dir = zvtest::gl_temp_path("vp");
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // The pass paints its own OutputSize as a colour, which makes the value visible in a screenshot.
  write_file(dir + ".glsl", pass_source("uniform vec2 OutputSize;\n",
                                        "FragColor = vec4(OutputSize.x / 4096.0, OutputSize.y / 4096.0, 0.0, 1.0);"));
  write_file(dir + ".glslp", "shaders = 1\nshader0 = " + base + ".glsl\nscale_type0 = viewport\nscale0 = 2\n");
  use_preset(dir + ".glslp");
  ZV_OPEN_GL_WINDOW(win_, 640, 448);
  zvtest::Picture p = win_.present(256, 224, 1);
  ASSERT_EQ(p.w, 640);
  // The rectangle is 512 x 448 at x = 64: OutputSize 1024 x 896 there, black outside.
  EXPECT_EQ(p.at(63, 100), 0u);
  // The rectangle covers columns 64 to 575, so 63 and 576 are the first columns outside it on
  // either side.
  EXPECT_EQ(p.at(576, 100), 0u);
  // 1024 / 4096 = 0.25, and 0.25 x 255 = 63.75 is stored as 64; 896 / 4096 x 255 = 55.8 is stored
  // as 56. Opposite corners are read to show that the whole rectangle is covered although
  // OutputSize is twice as large.
  EXPECT_EQ(p.at(64, 0), (64u << 16) | (56u << 8));
  EXPECT_EQ(p.at(575, 447), (64u << 16) | (56u << 8));
  remove((dir + ".glsl").c_str());
  remove((dir + ".glslp").c_str());
}

TEST_F(GlPresenter, LookupTexturesFromPng) {
  const std::string dir = zvtest::gl_temp_path("lut");
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // A 3-channel PNG of 3 x 1 pixels: its width is not a multiple of four bytes per row.
  const uint32_t lut[3] = {0x102030, 0xA0B0C0, 0x405060};
  // A row takes 3 x 3 = 9 bytes. With OpenGL's default unpack alignment of 4 it would be read as
  // 12, so the upload has to allow for tight rows.
  ASSERT_TRUE(zvtest::write_png(dir + "_lut.png", lut, 3, 1, 3));
  write_file(dir + ".glsl", pass_source("uniform sampler2D Palette;\n",
                                        "FragColor = vec4(texture(Palette, vec2(vTex.x, 0.5)).rgb, 1.0);"));
  // The name listed under `textures` serves three times: as the key for the file, as the prefix of
  // its options and as the sampler's name in the shader.
  write_file(dir + ".glslp", "shaders = 1\nshader0 = " + base + ".glsl\ntextures = Palette\nPalette = " + base +
                                 "_lut.png\nPalette_linear = false\n");
  use_preset(dir + ".glslp");
  ZV_OPEN_GL_WINDOW(win_, 240, 60);
  g_config.display_aspect = 1;
  zvtest::Picture p = win_.present(240, 60, 1);
  ASSERT_EQ(p.w, 240);
  // The three entries are spread over 240 pixels, 80 for each. Column 10 falls in entry 0, column
  // 120 in entry 1 (120.5 / 80 = 1.5) and column 230 in entry 2, and nearest sampling returns them
  // unmixed.
  EXPECT_EQ(p.at(10, 30), 0x102030u);
  EXPECT_EQ(p.at(120, 30), 0xA0B0C0u);
  EXPECT_EQ(p.at(230, 30), 0x405060u);
  for (const char* suffix : {".glsl", ".glslp", "_lut.png"}) remove((dir + suffix).c_str());
}

TEST_F(GlPresenter, OversizedPassesAreClampedAndPresetsReloadOnReconfigure) {
  const std::string dir = zvtest::gl_temp_path("huge");
  const std::string base = dir.substr(dir.rfind('/') + 1);
  write_file(dir + "_a.glsl", pass_source("", "FragColor = vec4(texture(Texture, vTex).rgb, 1.0);"));
  write_file(dir + "_b.glsl", pass_source("", "FragColor = vec4(0.0, 1.0, 0.0, 1.0);"));
  // A first pass 100000 texels wide: beyond any texture limit and the 16-bit size field.
  write_file(dir + ".glslp", "shaders = 2\nshader0 = " + base + "_a.glsl\nscale_type0 = absolute\nscale_x0 = 100000\n"
                             "scale_y0 = 4\nshader1 = " + base + "_a.glsl\n");
  use_preset(dir + ".glslp");
  ZV_OPEN_GL_WINDOW(win_, 256, 224);
  // glGetError returns one recorded error at a time. Emptying it here makes the check after
  // present speak for that frame alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  zvtest::Picture p = win_.present(256, 224, 1);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // The preset still runs at its reduced size; it is not dropped because one pass asked for too
  // much.
  EXPECT_TRUE(OpenGLRenderer_LastFrame().shader);
  ASSERT_EQ(p.w, 256);
  // Changing [Graphics] Shader takes effect at Reconfigure.
  use_preset(dir + "_b.glsl");
  // use_preset changes only the setting. The presenter loads the new file in this call, without
  // the window being opened again.
  OpenGLRenderer_Reconfigure();
  zvtest::Picture q = win_.present(256, 224, 1);
  EXPECT_EQ(q.at(100, 100), 0x00FF00u);
  use_preset("");
  OpenGLRenderer_Reconfigure();
  zvtest::Picture r = win_.present(256, 224, 2);
  EXPECT_FALSE(OpenGLRenderer_LastFrame().shader);
  // With the shader gone the picture has to be exact again, so the passes may leave no state
  // behind that affects plain drawing.
  EXPECT_EQ(zvtest::count_scaled_mismatches(r, 0, 0, 256, 224, 256, 224, pattern, 2), 0);
  for (const char* suffix : {"_a.glsl", "_b.glsl", ".glslp"}) remove((dir + suffix).c_str());
}

TEST_F(GlPresenter, FloatPassesAndFrameCounterModulus) {
  const std::string dir = zvtest::gl_temp_path("float");
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // Pass 0 writes 2.0 (kept only by a float framebuffer), pass 1 halves it and adds the frame counter.
  write_file(dir + "_a.glsl", pass_source("", "FragColor = vec4(2.0, 2.0, 2.0, 1.0);"));
  write_file(dir + "_b.glsl", pass_source("uniform int FrameCount;\n",
                                          "vec4 c = texture(Texture, vTex); "
                                          "FragColor = vec4(c.r * 0.5, float(FrameCount) / 255.0, c.b * 0.25, 1.0);"));
  // Only pass 0 gets a float framebuffer, and only pass 1 wraps its frame counter, at 3.
  write_file(dir + ".glslp", "shaders = 2\nshader0 = " + base + "_a.glsl\nfloat_framebuffer0 = true\nshader1 = " +
                                 base + "_b.glsl\nframe_count_mod1 = 3\n");
  use_preset(dir + ".glslp");
  ZV_OPEN_GL_WINDOW(win_, 64, 56);
  for (u32 n = 0; n < 5; n++) {
    zvtest::Picture p = win_.present(64, 56, 1);
    ASSERT_EQ(p.w, 64);
    // Red is 2.0 x 0.5 = 1.0, stored as 255, and blue is 2.0 x 0.25 = 0.5, stored as 128. Had pass
    // 0 been clamped to 1.0 they would be 128 and 64. Green runs 0, 1, 2, 0, 1, so the counter
    // starts at 0 with the first frame.
    EXPECT_EQ(p.at(20, 20), (255u << 16) | ((n % 3) << 8) | 128u) << "frame " << n;
  }
  for (const char* suffix : {"_a.glsl", "_b.glsl", ".glslp"}) remove((dir + suffix).c_str());
}

TEST_F(GlPresenter, SrgbPassesAndMipmappedInputs) {
  const std::string dir = zvtest::gl_temp_path("srgb");
  const std::string base = dir.substr(dir.rfind('/') + 1);
  // Pass 0 writes 0.5 into an sRGB texture (stored encoded, read back as 0.5) and a
  // one-texel checkerboard in green; pass 1 reads mip level 1, where the checkerboard averages out.
  write_file(dir + "_a.glsl",
             pass_source("", "ivec2 p = ivec2(gl_FragCoord.xy); "
                             "FragColor = vec4(0.5, float((p.x + p.y) & 1), 0.0, 1.0);"));
  write_file(dir + "_b.glsl", pass_source("", "vec4 c = textureLod(Texture, vTex, 1.0); FragColor = vec4(c.rg, 0.0, 1.0);"));
  // Pass 0 is fixed at 64 x 64, so mip level 1 is 32 x 32 and each of its texels averages a 2 x 2
  // block with two green texels and two black ones.
  write_file(dir + ".glslp", "shaders = 2\nshader0 = " + base + "_a.glsl\nsrgb_framebuffer0 = true\nscale_type0 = absolute\n"
                             "scale0 = 64\nshader1 = " + base + "_b.glsl\nmipmap_input1 = true\n");
  use_preset(dir + ".glslp");
  ZV_OPEN_GL_WINDOW(win_, 64, 64);
  zvtest::Picture p = win_.present(64, 64, 1);
  ASSERT_EQ(p.w, 64);
  const u32 v = p.at(20, 20);
  // 0.5 x 255 rounds to 128. One step of tolerance allows for the rounding when the value is
  // stored encoded in 8 bits and decoded again.
  EXPECT_NEAR(int(v >> 16), 128, 1);
  // The green average is taken in linear light by the sRGB texture: 1 and 0 average to 0.5.
  EXPECT_NEAR(int((v >> 8) & 0xFF), 128, 1);
  for (const char* suffix : {"_a.glsl", "_b.glsl", ".glslp"}) remove((dir + suffix).c_str());
}

// The hook is a plain function without a context argument, so the count has to live outside the
// fixture; a test sets it to zero before it relies on it.
int s_viewport_calls = 0;
// Writes nothing through its pointer argument, so the rectangle checked later is the presenter's
// own fit.
void count_viewport(int, int, int, int, int*) { s_viewport_calls++; }

TEST_F(GlPresenter, TitleUiFramesSkipPresetHookAndSmoothing) {
  const std::string dir = zvtest::gl_temp_path("title");
  // Plain magenta, so a frame that went through the preset cannot be mistaken for the pattern.
  write_file(dir + ".glsl", pass_source("", "FragColor = vec4(1.0, 0.0, 1.0, 1.0);"));
  use_preset(dir + ".glsl");
  g_config.display_aspect = 0;  // 4:3 for game frames
  g_config.linear_filtering = true;
  ostrelvane_opengl_set_viewport(count_viewport);
  ZV_OPEN_GL_WINDOW(win_, 512, 448);
  // Reset after opening, so that only calls made by the frames below count.
  s_viewport_calls = 0;
  win_.before_end = [] { ostrelvane_opengl_set_title_ui_frame(true); };
  zvtest::Picture t = win_.present(256, 224, 4);
  // Without this the next frame would be flagged as title UI again, and the test could not tell
  // that the flag had expired.
  win_.before_end = nullptr;
  EXPECT_EQ(s_viewport_calls, 0);
  EXPECT_FALSE(OpenGLRenderer_LastFrame().shader);
  // Square pixels and nearest sampling although 4:3 and LinearFiltering are set.
  EXPECT_EQ(zvtest::count_scaled_mismatches(t, 0, 0, 512, 448, 256, 224, pattern, 4), 0);
  // The flag lasts one frame: the next one goes through the preset and the hook.
  zvtest::Picture g = win_.present(256, 224, 4);
  EXPECT_EQ(s_viewport_calls, 1);
  EXPECT_TRUE(OpenGLRenderer_LastFrame().shader);
  const PresentRect r = OpenGLRenderer_LastFrame().rect;
  EXPECT_EQ(r.w, 512);
  EXPECT_EQ(r.h, 384);  // 7/6 pixels: 298.67 x 224 fitted into 512 wide
  // The 384 rows are centred at y = (448 - 384) / 2 = 32, so this point lies well inside the
  // picture.
  EXPECT_EQ(g.at(256, 224), 0xFF00FFu);
  remove((dir + ".glsl").c_str());
}

// A 64 x 56 frame captured in high definition, presented in a 256 x 224 window.
TEST_F(GlPresenter, HighDefinitionFramesAndWhenTheyAreIgnored) {
  zvtest::FramePtr f = zvtest::make_frame(64, 56, zvtest::kPicture | zvtest::kMaths | zvtest::kNative, 41);
  ASSERT_TRUE(f);
  std::vector<u32> overlay(64 * 56);
  // Every fifth pixel is half transparent and the rest are zero, so both blended and untouched
  // pixels appear throughout the frame.
  for (size_t i = 0; i < overlay.size(); i++) overlay[i] = (i % 5 == 0) ? 0x80402010u : 0;
  g_config.mode7_enabled = true;
  g_config.mode7_scale = 4;
  ZV_OPEN_GL_WINDOW(win_, 256, 224);
  // The hand-off passes plain pointers, so the frame and the overlay have to outlive every present
  // call that uses this hook.
  win_.before_end = [&] { ostrelvane_opengl_set_hd(f.get(), overlay.data(), 64 * 4); };
  std::vector<u32> native(64 * 56);
  // Besides filling the frame this keeps a tightly packed copy for the reference, which needs the
  // same native pixels. Rows are copied one by one because the presenter chooses its own pitch.
  auto fill = [&](u8* px, int pitch) {
    zvtest::fill_pattern(px, pitch, 64, 56, 9);
    for (int y = 0; y < 56; y++) memcpy(native.data() + y * 64, px + y * pitch, 64 * 4);
  };
  testing::internal::CaptureStderr();
  zvtest::Picture p = win_.present(64, 56, 9, fill);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[snes-hd] mode=visible-samples requested=4x raster=256x224 target=256x224"));
  EXPECT_TRUE(OpenGLRenderer_LastFrame().hd);
  std::vector<u32> ref(256 * 224);
  // The pitches are in bytes: 64 x 4 = 256 for the native and overlay rows, 256 x 4 = 1024 for the
  // output.
  ASSERT_TRUE(SnesHdReferenceRender(f.get(), 4, 256, 224, native.data(), 256, overlay.data(), 256, ref.data(), 1024));
  ASSERT_EQ(p.w, 256);
  int bad = 0;
  // The picture read back carries no alpha, so the reference's is masked off before comparing.
  for (int i = 0; i < 256 * 224; i++) bad += p.px[i] != (ref[i] & 0xFFFFFF);
  EXPECT_EQ(bad, 0);

  // With smoothing the compositor draws its full target, which the quad then scales.
  g_config.linear_filtering = true;
  // Both settings change without a Reconfigure and count from the next frame. At scale 2 the
  // target is 128 x 112, or 128 x 112 x 4 = 57344 bytes.
  g_config.mode7_scale = 2;
  testing::internal::CaptureStderr();
  win_.present(64, 56, 9, fill);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[snes-hd] mode=full-target requested=2x raster=128x112 target=128x112 bytes=57344"));
  EXPECT_TRUE(OpenGLRenderer_LastFrame().hd);
  g_config.linear_filtering = false;

  // The hand-off lasts one frame; title-UI frames and Mode7Enabled off ignore it.
  win_.before_end = nullptr;
  win_.present(64, 56, 10);
  EXPECT_FALSE(OpenGLRenderer_LastFrame().hd);
  // Hands over a usable frame and flags title UI as well; the flag has to win.
  win_.before_end = [&] {
    ostrelvane_opengl_set_hd(f.get(), overlay.data(), 64 * 4);
    ostrelvane_opengl_set_title_ui_frame(true);
  };
  win_.present(64, 56, 11);
  EXPECT_FALSE(OpenGLRenderer_LastFrame().hd);
  g_config.mode7_enabled = false;
  win_.before_end = [&] { ostrelvane_opengl_set_hd(f.get(), overlay.data(), 64 * 4); };
  zvtest::Picture q = win_.present(64, 56, 12);
  EXPECT_FALSE(OpenGLRenderer_LastFrame().hd);
  // With the hand-off ignored, the ordinary path shows the 64 x 56 frame at exactly four times its
  // size.
  EXPECT_EQ(zvtest::count_scaled_mismatches(q, 0, 0, 256, 224, 64, 56, pattern, 12), 0);
}

TEST(GlTiming, SwitchValues) {
  testing::internal::CaptureStderr();
  // The values that mean "off" return false without a word, unlike the rejected paths further
  // down, which return false and print a line.
  EXPECT_FALSE(GlTimingConfigure(nullptr));
  EXPECT_FALSE(GlTimingConfigure(""));
  EXPECT_FALSE(GlTimingConfigure("0"));
  EXPECT_FALSE(GlTimingConfigure("off"));
  EXPECT_FALSE(GlTimingConfigure("false"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(GlTimingConfigure("-1"));
  // A path of 1024 characters is refused rather than cut short.
  EXPECT_FALSE(GlTimingConfigure(std::string(1024, 'a').c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GL timing: expected a fresh CSV path\nGL timing: expected a fresh CSV path\n");
}

TEST_F(GlPresenter, TimingCsvRowsAndExistingFileKept) {
  const std::string csv = zvtest::gl_temp_path("timing.csv");
  // A file left by an earlier run would be refused as existing output.
  remove(csv.c_str());
  ASSERT_TRUE(GlTimingConfigure(csv.c_str()));
  ZV_OPEN_GL_WINDOW(win_, 320, 240);
  win_.present(256, 224, 1);
  win_.present(256, 224, 2);
  // The rows are read only after this call, which completes the file.
  GlTimingFinish();
  const std::string text = zvtest::read_text(csv);
  EXPECT_THAT(text, testing::StartsWith("sequence,width,height,drawable_width,drawable_height,shader,resized_texture,"
                                        "upload_ms,draw_ms,swap_ms,other_ms\n"));
  // After the frame and drawable sizes come the shader and resized_texture flags. The first frame
  // defines the texture (1); the second has the same size and reuses it (0).
  EXPECT_THAT(text, HasSubstr("\n1,256,224,320,240,0,1,"));
  EXPECT_THAT(text, HasSubstr("\n2,256,224,320,240,0,0,"));
  // One header line and one line for each of the two frames.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // A second run does not overwrite the file.
  ASSERT_TRUE(GlTimingConfigure(csv.c_str()));
  win_.present(256, 224, 3);
  testing::internal::CaptureStderr();
  GlTimingFinish();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GL timing: cannot create fresh output '" + csv + "'\n");
  EXPECT_EQ(zvtest::read_text(csv), text);
  remove(csv.c_str());
}

}  // namespace
