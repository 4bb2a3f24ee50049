// Preset grammar and pass-file reading, without OpenGL.
#include "present/gl/shader_preset.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/loop/present_step.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "tests/support/png.h"
#include "tests/support/scratch_dir.h"

using testing::HasSubstr;

namespace {

class PresetFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = zvtest::temp_file_path("zv_preset_" + std::to_string(getpid()) + "_" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name());
    mkdir(dir_.c_str(), 0777);
    mkdir((dir_ + "/sub").c_str(), 0777);
  }
  void TearDown() override {
    // rmdir removes empty folders only, so the files go first, then sub, then the folder around
    // it.
    for (const std::string& f : files_) remove(f.c_str());
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  // Parses a preset text; the messages printed go to `err`.
  GlslShader* parse(const std::string& text, std::string* err, std::string* path_out = nullptr) {
    // The preset gets the same name on each call, which is why the expected messages speak of
    // p.glslp.
    const std::string path = write("p.glslp", text);
    if (path_out) *path_out = path;
    testing::internal::CaptureStderr();
    GlslShader* s = GlslShader_Parse(path.c_str());
    *err = testing::internal::GetCapturedStderr();
    return s;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// The count may run from 1 to 20, with quotes or a trailing comment. Comments and blank lines may
// come before it, and a line without '=' is reported and skipped, but another key ahead of shaders
// fails the load.
TEST_F(PresetFiles, PassCountAndFirstKey) {
  struct Case {
    const char* text;
    int passes;          // 0: the load fails
    const char* message;  // printed either way ("" for nothing)
  } cases[] = {
      {"shaders = 0\n", 0, "Unable to read file '"},
      {"shaders = 21\n", 0, "Unable to read file '"},
      {"shaders = 20\n", 20, ""},
      {"shaders=\"2\"\n", 2, ""},
      {"# only a comment\n\n   \t\nshaders = 1 # trailing\n", 1, ""},
      {"scale0 = 2\nshaders = 1\n", 0, "p.glslp:1: Expecting 'shaders'\n"},
      {"garbage line\nshaders = 3\n", 3, "p.glslp:1: Expecting key=value\n"},
      {"", 0, "Unable to read file '"},
      // The last line needs no line break.
      {"shaders = 2", 2, ""},
      {"shaders = 1\nscale0 = 2", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string err;
    GlslShader* s = parse(c.text, &err);
    if (c.passes) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->n_pass, c.passes);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_THAT(err, HasSubstr("Unable to read file '" + dir_ + "/p.glslp'\n"));
    }
    if (*c.message) EXPECT_THAT(err, HasSubstr(c.message));
    else EXPECT_EQ(err, "");
    // Rows whose load fails pass null here, so Destroy has to accept it.
    GlslShader_Destroy(s);
  }
}

TEST_F(PresetFiles, PassKeys) {
  std::string err;
  GlslShader* s = parse(
      "shaders = 3\n"
      "shader0 = a.glsl\n"
      "shader1 = \"sub/with space.glsl\"\n"
      "filter_linear0 = true\nfilter_linear1 = off\n"
      "scale_type0 = Viewport\nscale_type_x1 = source\nscale_type_y1 = absolute\nscale_type2 = whatever\n"
      "scale0 = 2.5\nscale_x1 = 3\nscale_y1 = 0.5\n"
      "wrap_mode0 = REPEAT\nwrap_mode1 = clamp_to_edge\nwrap_mode2 = clamp\n"
      "mipmap_input1 = yes\nframe_count_mod2 = 7\nfloat_framebuffer0 = 1\nsrgb_framebuffer1 = on\nalias0 = x\n"
      "shader3 = d.glsl\n"         // index beyond the count
      "scale_type_z0 = source\n"   // no such stem
      "shader01x = e.glsl\n",      // something after the digits
      &err);
  ASSERT_NE(s, nullptr);
  // Keys count passes from 0 but the array from 1, so shader0 and scale0 end up in pass[1].
  const GlslPass* p = s->pass;
  EXPECT_EQ(std::string(p[1].filename), dir_ + "/a.glsl");
  EXPECT_EQ(std::string(p[2].filename), dir_ + "/sub/with space.glsl");
  // shader2 is never given; its name stays null and the load still succeeds.
  EXPECT_EQ(p[3].filename, nullptr);
  EXPECT_EQ(p[1].filter, GL_LINEAR);
  EXPECT_EQ(p[2].filter, GL_NEAREST);
  EXPECT_EQ(p[3].filter, 0);
  EXPECT_EQ(p[1].scale_type_x, kScaleViewport);
  EXPECT_EQ(p[1].scale_type_y, kScaleViewport);
  EXPECT_EQ(p[2].scale_type_x, kScaleSource);
  EXPECT_EQ(p[2].scale_type_y, kScaleAbsolute);
  // An unknown scale type leaves the field unset and does not fail the load.
  EXPECT_EQ(p[3].scale_type_x, kScaleUnset);
  EXPECT_FLOAT_EQ(p[1].scale_x, 2.5f);
  // scale0 sets both axes, while scale_x1 and scale_y1 set one each.
  EXPECT_FLOAT_EQ(p[1].scale_y, 2.5f);
  EXPECT_FLOAT_EQ(p[2].scale_x, 3.0f);
  EXPECT_FLOAT_EQ(p[2].scale_y, 0.5f);
  EXPECT_FLOAT_EQ(p[3].scale_x, 1.0f);
  EXPECT_EQ(p[1].wrap_mode, GL_REPEAT);
  EXPECT_EQ(p[2].wrap_mode, GL_CLAMP_TO_EDGE);
  EXPECT_EQ(p[3].wrap_mode, 0x2900);
  EXPECT_TRUE(p[2].mipmap_input);
  EXPECT_FALSE(p[1].mipmap_input);
  EXPECT_EQ(p[3].frame_count_mod, 7);
  EXPECT_TRUE(p[1].float_framebuffer);
  EXPECT_TRUE(p[2].srgb_framebuffer);
  // With three passes the valid indices are 0 to 2. An unknown key is reported with its line
  // number and parsing goes on, so all three messages appear.
  EXPECT_THAT(err, HasSubstr(dir_ + "/p.glslp:21: Unknown key 'shader3'\n"));
  EXPECT_THAT(err, HasSubstr(dir_ + "/p.glslp:22: Unknown key 'scale_type_z0'\n"));
  EXPECT_THAT(err, HasSubstr(dir_ + "/p.glslp:23: Unknown key 'shader01x'\n"));
  GlslShader_Destroy(s);
}

TEST_F(PresetFiles, TexturesAndParameters) {
  std::string err;
  GlslShader* s = parse(
      "shaders = 1\nshader0 = a.glsl\n"
      "textures = LUT;LUT_big;t3;t4;t5;t6;t7;t8;t9;t10;t11\n"
      "textures = again\n"
      "LUT = lut.png\nLUT_big = big.png\nLUT_linear = true\nLUT_mipmap = true\nLUT_wrap_mode = repeat\n"
      "LUT_big_linear = false\nt11 = eleven.png\n"
      "parameters = gamma;only_listed;gamma\n"
      "gamma = 5.0\nonly_listed = 3\nunknown_param = 1\n",
      &err);
  ASSERT_NE(s, nullptr);
  int n = 0;
  for (GlslTextureDef* t = s->first_texture; t; t = t->next) n++;
  EXPECT_EQ(n, 10);  // the eleventh name is ignored
  const GlslTextureDef* lut = s->first_texture;
  const GlslTextureDef* big = lut->next;
  EXPECT_STREQ(lut->id, "LUT");
  EXPECT_EQ(std::string(lut->filename), dir_ + "/lut.png");
  // LUT is also the start of the name LUT_big, so LUT_big_linear = false must not reach this
  // entry.
  EXPECT_EQ(lut->filter, GL_LINEAR);
  EXPECT_TRUE(lut->mipmap);
  EXPECT_EQ(lut->wrap_mode, GL_REPEAT);
  EXPECT_STREQ(big->id, "LUT_big");
  EXPECT_EQ(std::string(big->filename), dir_ + "/big.png");
  EXPECT_EQ(big->filter, GL_NEAREST);
  EXPECT_EQ(big->wrap_mode, GL_CLAMP_TO_BORDER);
  EXPECT_FALSE(big->mipmap);
  // Three ways to be unknown: a second textures line, a name dropped by the limit of ten, and a
  // parameter missing from the parameters list.
  EXPECT_THAT(err, HasSubstr("Unknown key 'textures'"));
  EXPECT_THAT(err, HasSubstr("Unknown key 't11'"));
  EXPECT_THAT(err, HasSubstr("Unknown key 'unknown_param'"));

  // Pass files add pragma parameters; the preset's value survives the
  // pragma's default but not its range; a parameter no pragma declares is clamped to 0.
  const std::string inc = write("sub/common.inc", "#pragma parameter gamma \"Gamma\" 2.2 1.0 4.0\nvec3 common_line;\n");
  // The words after the maximum of fresh are ignored without a message.
  write("a.glsl", "#version 330\n#include \"sub/common.inc\"\n#pragma parameter fresh \"Fresh one\" 0.25 0.0 1.0 extra words\nvoid body();\n");
  ByteArray text{};
  testing::internal::CaptureStderr();
  GlslShader_ReadShaderFile(s, s->pass[1].filename, &text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data), text.size), "#version 330\nvec3 common_line;\nvoid body();\n");
  ByteArray_Destroy(&text);
  // Clamping has to follow the reading, which supplies the ranges: gamma = 5.0 meets 1.0 to 4.0
  // and becomes 4.0, while only_listed = 3 has no range of its own and becomes 0.
  GlslShader_ClampParameters(s);
  const GlslParam* gamma = GlslShader_FindParam(s, "gamma");
  const GlslParam* listed = GlslShader_FindParam(s, "only_listed");
  const GlslParam* fresh = GlslShader_FindParam(s, "fresh");
  ASSERT_TRUE(gamma && listed && fresh);
  EXPECT_FLOAT_EQ(gamma->value, 4.0f);
  EXPECT_FLOAT_EQ(gamma->min, 1.0f);
  EXPECT_FLOAT_EQ(listed->value, 0.0f);
  EXPECT_FLOAT_EQ(fresh->value, 0.25f);
  EXPECT_FLOAT_EQ(fresh->max, 1.0f);
  // Declaration order: the preset's list, then the pragmas' new names.
  EXPECT_STREQ(s->first_param->id, "gamma");
  // gamma was listed twice in the preset, yet it has a single entry.
  EXPECT_STREQ(s->first_param->next->id, "only_listed");
  EXPECT_STREQ(s->first_param->next->next->id, "fresh");
  GlslShader_Destroy(s);
  (void)inc;
}

TEST_F(PresetFiles, IncludesNestAtMostToTheLimit) {
  // A file that includes itself ends with a message instead of overflowing the stack.
  const std::string self = write("self.glsl", "line\n#include self.glsl\n");
  GlslShader* s = GlslShader_Parse(self.c_str());
  ASSERT_NE(s, nullptr);
  // A shader file in place of a preset makes one pass out of that file.
  EXPECT_EQ(s->n_pass, 1);
  EXPECT_EQ(std::string(s->pass[1].filename), self);
  ByteArray text{};
  testing::internal::CaptureStderr();
  GlslShader_ReadShaderFile(s, self.c_str(), &text);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("includes nested deeper than 16; 'self.glsl' left out"));
  // Each level adds the 5 bytes of "line" and its line break: the file itself and 16 nested copies
  // give 5 * 17 = 85.
  EXPECT_EQ(text.size, size_t(5 * (kGlslIncludeDepth + 1)));
  ByteArray_Destroy(&text);

  // Three self-includes per level would be read 3^16 times over: at most 256
  // included files are read, and the next read starts a fresh count.
  const std::string triple = write("triple.glsl", "line\n#include triple.glsl\n#include triple.glsl\n#include triple.glsl\n");
  for (int round = 0; round < 2; round++) {
    ByteArray many{};
    testing::internal::CaptureStderr();
    GlslShader_ReadShaderFile(s, triple.c_str(), &many);
    const std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_THAT(msg, HasSubstr("more than 256 included files; 'triple.glsl' left out"));
    // The outer file and 256 included ones give 5 bytes each, 1285 in all. The second round would
    // come out shorter if the count of included files carried over.
    EXPECT_EQ(many.size, size_t(5 * 257));
    ByteArray_Destroy(&many);
  }

  // A missing include is reported and the rest is kept.
  const std::string miss = write("miss.glsl", "a\n#include nothere.glsl\nb\n");
  testing::internal::CaptureStderr();
  // text is filled again after its Destroy, which relies on Destroy leaving an empty array behind.
  GlslShader_ReadShaderFile(s, miss.c_str(), &text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read file '" + dir_ + "/nothere.glsl'\n");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data), text.size), "a\nb\n");
  ByteArray_Destroy(&text);
  GlslShader_Destroy(s);
}

TEST_F(PresetFiles, AssetsPathsAreLookedUpBesideTheProgram) {
  char* base = SDL_GetBasePath();
  ASSERT_NE(base, nullptr);
  const std::string exe_dir = base;
  // SDL leaves the string to the caller, so it is copied first and then freed.
  SDL_free(base);
  const std::string rel = "assets/shaders/zv_preset_test_" + std::to_string(getpid()) + ".glsl";
  // This fails when the folder is already there, which does no harm, so the result is ignored.
  mkdir((exe_dir + "assets").c_str(), 0777);
  mkdir((exe_dir + "assets/shaders").c_str(), 0777);
  std::ofstream(exe_dir + rel) << "void main() {}\n";
  GlslShader* s = GlslShader_Parse(rel.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->pass[1].filename), exe_dir + rel);
  GlslShader_Destroy(s);
  // Deleted by hand because files_ does not list it, and before the next parse, which needs it
  // gone.
  remove((exe_dir + rel).c_str());
  // Without such a file beside the program the path is used as it stands.
  s = GlslShader_Parse(rel.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->pass[1].filename), rel);
  GlslShader_Destroy(s);
  rmdir((exe_dir + "assets/shaders").c_str());  // left when other files are there
  rmdir((exe_dir + "assets").c_str());
}

TEST_F(PresetFiles, UnreadablePresetIsAMessage) {
  // A folder opens but cannot be read; the program goes on.
  testing::internal::CaptureStderr();
  GlslShader* s = GlslShader_Parse(dir_.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err, "Unable to read file '" + dir_ + "'\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(GlslShader_Parse((dir_ + "/missing.glslp").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read file '" + dir_ + "/missing.glslp'\n");
}

// A PNG with only its signature and header chunk, claiming width x height.
std::string png_header(uint32_t width, uint32_t height) {
  std::string body = "IHDR";
  // PNG stores numbers with the highest byte first: 9000 is 0x2328 and is written as 00 00 23 28.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) body += (char)(v >> shift);
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  body += std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  // A chunk's length counts its data without the type name: 4 bytes of width, 4 of height and 5
  // more make 13.
  png += std::string("\x00\x00\x00\x0d", 4) + body + std::string(4, '\0');  // the CRC is not checked
  return png;
}

TEST_F(PresetFiles, LookupTexturesAreDecodedWithinTheirSizeLimit) {
  std::vector<uint32_t> pixels(3 * 2);
  // Gives each of the six pixels its own colour; the largest, 5 * 0x102030 = 0x50A0F0, stays clear
  // of the top byte.
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = 0xFF000000u | (uint32_t)(i * 0x102030);
  const std::string good = dir_ + "/lut.png";
  ASSERT_TRUE(zvtest::write_png(good, pixels.data(), 3, 2, 3));
  // This file was not made by write, so it is listed here for TearDown to delete.
  files_.push_back(good);
  int w = 0, h = 0, channels = 0;
  u8* data = GlslShader_ReadLutImage(good.c_str(), &w, &h, &channels);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_GE(channels, 3);
  GlslShader_FreeLutImage(data);

  // An empty IDAT chunk before the one with the data carries nothing: the
  // picture decodes the same (the decoder would copy it to a null buffer).
  std::string png;
  {
    std::ifstream in(good, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  // A chunk starts with its 4-byte length, ahead of the type that find located, hence idat - 4.
  // The 12 bytes are length, type and checksum, with no data between them.
  png.insert(idat - 4, std::string("\0\0\0\0IDAT\x35\xAF\x06\x1E", 12));
  const std::string with_empty = write("empty_idat.png", png);
  int w2 = 0, h2 = 0, channels2 = 0;
  u8* again = GlslShader_ReadLutImage(with_empty.c_str(), &w2, &h2, &channels2);
  ASSERT_NE(again, nullptr);
  data = GlslShader_ReadLutImage(good.c_str(), &w, &h, &channels);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::make_tuple(w2, h2, channels2), std::make_tuple(w, h, channels));
  // Equal dimensions and channels were checked first, so both buffers hold w * h * channels bytes,
  // 18 for three channels.
  EXPECT_EQ(std::memcmp(again, data, (size_t)w * h * channels), 0);
  GlslShader_FreeLutImage(again);
  GlslShader_FreeLutImage(data);

  // A picture that claims more than the limit on a side is refused from its
  // header, before anything is allocated for it; so is a file that is no picture.
  struct Bad {
    // Held as std::string because some of these texts contain zero bytes.
    std::string text, message;
  };
  // One side over the limit is enough: 8193x1 is refused although it has few pixels.
  const Bad bad[] = {
      {png_header(kGlslLutMaxSide + 1, 1), "at most 8192 pixels a side"},
      {png_header(9000, 9000), "at most 8192 pixels a side"},
      {"not a picture", "Unable to read PNG"},
      // Cut short in the checksum of an empty first IDAT chunk.
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x20\0\0\0\x0c\x08\x06\0\0\0\0\0\0\0"
                   "\0\0\0\0IDAT\x89P",
                   43),
       "Unable to read PNG"},
  };
  for (const Bad& b : bad) {
    const std::string path = write("bad.png", b.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GlslShader_ReadLutImage(path.c_str(), &w, &h, &channels), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(b.message));
  }
}

}  // namespace
