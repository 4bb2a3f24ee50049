// BPS patches from packages, applied to a fixed source image.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostbase/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<u8> source = [] {
    std::vector<u8> s(4096);
    for (size_t i = 0; i < s.size(); i++) s[i] = (u8)(i * 7 + (i >> 8));
    return s;
  }();
  size_t target = 0;
  u8* out = ApplyBps(source.data(), source.size(), data, size, &target);
  std::free(out);
  return 0;
}
