// Shader presets and their shader files: the preset is parsed (its passes,
// textures and parameters), then each pass's shader text is read with its
// #include and #pragma lines. The input is both the preset and the shader file
// "pass.glsl" it may name.
#include "fuzz/fuzz_support.h"
#include "hostbase/text_util.h"
#include "present/gl/shader_preset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("preset.glslp", data, size);
  fuzz::write_file("pass.glsl", data, size);
  GlslShader* s = GlslShader_Parse("preset.glslp");
  if (s) {
    for (int i = 1; i <= s->n_pass && i <= kGlslMaxPasses; i++) {
      if (!s->pass[i].filename) continue;
      ByteArray buf{};
      GlslShader_ReadShaderFile(s, s->pass[i].filename, &buf);
      ByteArray_Destroy(&buf);
    }
    GlslShader_ClampParameters(s);
    GlslShader_Destroy(s);
  }
  return 0;
}
