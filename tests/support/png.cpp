// PNG helper over stb (static copies, so no symbol clashes with other users).
#include "tests/support/png.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zvtest {

// Converts between 0x00RRGGBB words and the three-byte RGB rows that stb works with, so 0x00123456
// is stored as 12 34 56. Writing drops the top byte and reading leaves it 0, so only the low 24
// bits survive a round trip.
bool write_png(const std::string& path, const uint32_t* pixels, int width, int height, int pitch_pixels) {
  if (!pixels || width <= 0 || height <= 0 || pitch_pixels < width) return false;
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  // The source steps by pitch_pixels and the copy by width, which drops any padding at the row
  // ends.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      uint32_t p = pixels[size_t(y) * pitch_pixels + x];
      unsigned char* o = &rgb[(size_t(y) * width + x) * 3];
      o[0] = (p >> 16) & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = p & 0xFF;
    }
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

bool read_png(const std::string& path, std::vector<uint32_t>* pixels, int* width, int* height) {
  int w = 0, h = 0, n = 0;
  // The last argument forces three channels whatever the file holds, while n receives the file's
  // own count. On failure the outputs stay untouched.
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (!data) return false;
  pixels->assign(size_t(w) * h, 0);
  for (size_t i = 0; i < pixels->size(); i++)
    (*pixels)[i] = (uint32_t(data[i * 3]) << 16) | (uint32_t(data[i * 3 + 1]) << 8) | data[i * 3 + 2];
  stbi_image_free(data);
  *width = w;
  *height = h;
  return true;
}

}  // namespace zvtest
