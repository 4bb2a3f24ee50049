// The cameo's laugh, a WAV file read from beside the program. A file that is
// accepted decodes to 16-bit mono samples at 48 kHz, within the laugh's bound,
// and decodes to the same samples again; a refused one leaves nothing behind.
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "game/menus/achievement_sound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<u8> first, second;
  const bool ok = zorvek_achievement_wav_decode(data, size, &first);
  if (!ok) {
    if (!first.empty()) abort();
    return 0;
  }
  if (first.size() < 2 || first.size() % 2 != 0) abort();
  // At most 8 seconds at 48 kHz.
  if (first.size() > 8u * 48000u * 2u) abort();
  if (!zorvek_achievement_wav_decode(data, size, &second) || second != first) abort();
  return 0;
}
