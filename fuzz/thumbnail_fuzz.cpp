// STHB thumbnail files next to save slots.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "present/features/state_browser.h"

// Writes the input to slot.sthb and runs the thumbnail reader on it with a static buffer of
// 128x112 pixels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("slot.sthb", data, size);
  static std::vector<u32> thumb(128 * 112);
  (void)snes_thumbnail_read("slot.sthb", thumb.data());
  return 0;
}
