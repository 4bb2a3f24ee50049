// The layout of a ROM file as players keep it: a headered copy carries a
// 512-byte copier header in front of the image, which no digest, patch or
// check of the image includes.
#pragma once
#include <cstddef>

// The copier header in front of an image: 512 bytes when the file is 512 bytes
// longer than a whole number of KiB, else none.
inline size_t snes_rom_copier_header_size(size_t file_size) { return file_size % 1024 == 512 ? 512 : 0; }
