// The game's settings in the player's settings file, edited in place. The
// input is the file as found; the target reads it, then saves the zoom and the
// sword cue as the options overlay does. An edit the file cannot take safely
// leaves the file byte for byte as it was; an edit that is made reads back as
// saved, leaves the other setting as it read, and saving the same value again
// changes nothing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "game/menus/settings.h"

namespace {

std::string read_all(const char* name) {
  std::string out;
  if (FILE* f = fopen(name, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("config.ini", data, size);
  ZorvekSettings_Configure("config.ini");
  const bool sword_before = ZorvekSettings_SwordRangeEnabled();
  const std::string before = read_all("config.ini");

  // The zoom, as the overlay's zoom control saves it.
  const bool zoom_saved = ZorvekSettings_SaveZoom(125);
  std::string now = read_all("config.ini");
  if (!zoom_saved && now != before) abort();
  if (zoom_saved) {
    if (now.find("1.25") == std::string::npos) abort();
    ZorvekSettings_Configure("config.ini");
    if (ZorvekSettings_SwordRangeEnabled() != sword_before) abort();
    if (!ZorvekSettings_SaveZoom(125) || read_all("config.ini") != now) abort();
  }

  // The sword cue, as the Display tab's switch saves it.
  const std::string ahead = read_all("config.ini");
  const unsigned want = sword_before ? 0 : 1;
  const bool cue_saved = zorvek_settings::persist_setting("ShowSwordRange", want, 0, 1);
  now = read_all("config.ini");
  if (!cue_saved && now != ahead) abort();
  if (cue_saved) {
    ZorvekSettings_Configure("config.ini");
    if (ZorvekSettings_SwordRangeEnabled() != (want == 1)) abort();
    if (!zorvek_settings::persist_setting("ShowSwordRange", want, 0, 1) || read_all("config.ini") != now) abort();
  }
  ZorvekSettings_Configure("");
  return 0;
}
