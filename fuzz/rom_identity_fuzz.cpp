// The ROM identity check over a candidate image: the digests, the catalogue
// lookup, the archive sniffing and the description of the internal header,
// with the long and the short texts into buffers of varying size. The first
// byte picks the text buffer's size and the texts; the rest is the image.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hostbase/rom_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const RomRevision kRows[] = {
      {"Zorvek (U)", "0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000", "00000000", "The one the title runs."},
      {"Zorvek (J)", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", nullptr, "FFFFFFFF", nullptr},
      {"Zorvek (E)", nullptr, "da39a3ee5e6b4b0d3255bfef95601890afd80709", nullptr, "Another region."},
  };
  const size_t text_size = 1 + (size_t)(data[0] & 0x7F) * 4;
  std::vector<char> text(text_size);
  const char* game = (data[0] & 0x80) ? "Zorvek" : nullptr;
  RomIdentityReport report{};
  (void)snes_rom_identity_check_image(data + 1, size - 1, kRows, 3, kRows[0].sha256_hex, game, "a note", &report,
                                      text.data(), text.size());
  (void)snes_rom_describe_header(data + 1, size - 1, text.data(), text.size());
  return 0;
}
