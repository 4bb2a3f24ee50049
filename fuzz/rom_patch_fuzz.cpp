// IPS and BPS ROM patches of package variants, applied to a fixed source image
// within the variant's size limit.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modkit/variants/rom_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> source = [] {
    std::vector<uint8_t> s(4096);
    for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(i * 7 + (i >> 8));
    return s;
  }();
  (void)snes_rom_patch_detect(data, size);
  uint8_t* image = nullptr;
  size_t image_size = 0;
  const int rc = snes_rom_patch_apply(source.data(), source.size(), data, size, 1u << 20, &image, &image_size);
  (void)snes_rom_patch_status_text(rc);
  std::free(image);
  return 0;
}
