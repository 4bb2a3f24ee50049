// A shader preset's lookup-texture pictures: the file is decoded as the
// presenter decodes it before the upload, and every byte the upload would read
// (width x height x channels) is read here.
#include "fuzz/fuzz_support.h"
#include "present/gl/shader_preset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("lut.png", data, size);
  int w = 0, h = 0, channels = 0;
  u8* pixels = GlslShader_ReadLutImage("lut.png", &w, &h, &channels);
  if (!pixels) return 0;
  if (w < 1 || h < 1 || w > kGlslLutMaxSide || h > kGlslLutMaxSide || channels < 1 || channels > 4) abort();
  volatile u32 sum = 0;
  const size_t n = (size_t)w * (size_t)h * (size_t)channels;
  for (size_t i = 0; i < n; i++) sum = sum + pixels[i];
  GlslShader_FreeLutImage(pixels);
  return 0;
}
