// keybinds.ini read at start, then saved back the way the key-binding menu does.
#include "fuzz/fuzz_support.h"
#include "hostbase/keybinds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("keybinds.ini", data, size);
  keybinds_init("zorvek");
  keybinds_save();
  return 0;
}
