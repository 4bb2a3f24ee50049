// Input scripts: read, then played for a few frames, then forgotten.
#include "fuzz/fuzz_support.h"
#include "host/settings/input_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("script.txt", data, size);
  LoadScript("script.txt");
  for (int i = 0; i < 64 && !g_script_quit; i++) (void)TickScript();
  UnloadScript();
  return 0;
}
