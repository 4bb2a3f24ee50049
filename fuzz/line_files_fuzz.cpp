// The one-line files the host reads back: rom.cfg (the remembered ROM path),
// the self-test pad file and the variants' last-selection file. The first byte
// picks the reader (0-2) and the size of the buffer it fills; the rest is the file.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/settings/input.h"
#include "host/startup/rom_resolve.h"
#include "modkit/variants/variant_prepare.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  if (size < 1) return 0;
  const int reader = data[0] % 3;
  std::vector<char> buffer(1 + (data[0] >> 2) * 8);
  switch (reader) {
    case 0:
      fuzz::write_file("rom.cfg", data + 1, size - 1);
      ostrelvane_rom_cache_set_path("rom.cfg");
      (void)ostrelvane_rom_cache_read(buffer.data(), buffer.size());
      ostrelvane_rom_cache_set_path(nullptr);
      break;
    case 1:
      fuzz::write_file("pad.txt", data + 1, size - 1);
      (void)SelftestPadReadFile("pad.txt");
      break;
    default: {
      static bool made = platform_make_dirs("base/variants");
      if (!made) abort();
      fuzz::write_file("base/variants/last-selection.txt", data + 1, size - 1);
      int profile = 0;
      (void)snes_variant_load_last_selection("base", buffer.data(), buffer.size(), &profile);
      break;
    }
  }
  return 0;
}
