// MSU-1 track files: a track is opened, played, seeked, and its playback
// captured and restored, as the mutation test does. The first three bytes set
// the track's volume, the play/repeat bits and the seek position; the rest is
// the file "t-1.pcm".
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "snes/msu1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  if (size < 3) return 0;
  fuzz::write_file("t-1.pcm", data + 3, size - 3);
  setenv("OSTRELVANE_MSU1", "t", 1);
  msu1_init();
  msu1_write(0x2004, 1);
  msu1_write(0x2005, 0);
  msu1_write(0x2006, data[0]);
  msu1_write(0x2007, data[1] & 3);
  std::vector<i16> out(2 * 64);
  for (int k = 0; k < 4; k++) msu1_mix(out.data(), 1 + (data[2] + k * 17) % 64);
  (void)msu1_read(0x2000);
  (void)msu1_seek_playback(data[2] & 0x80 ? ~0ull - (data[2] & 3) : (u64)(data[2] & 0x1F));
  msu1_mix(out.data(), 64);
  Msu1Playback r;
  msu1_capture_playback(&r);
  u8 enc[kMsu1PlaybackBytes];
  msu1_playback_encode(&r, enc);
  msu1_playback_decode(enc, &r);
  if (msu1_playback_state_valid(&r)) (void)msu1_restore_playback(&r);
  msu1_mix(out.data(), 64);
  msu1_init();
  return 0;
}
