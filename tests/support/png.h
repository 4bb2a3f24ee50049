// PNG files for tests: write and read 0x00RRGGBB pictures (golden frames).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {
// Writes width x height pixels (row pitch in pixels) as an RGB PNG; false on failure.
bool write_png(const std::string& path, const uint32_t* pixels, int width, int height, int pitch_pixels);
// Reads a PNG into 0x00RRGGBB pixels (rows packed); false when missing or unreadable.
bool read_png(const std::string& path, std::vector<uint32_t>* pixels, int* width, int* height);
}  // namespace zvtest
