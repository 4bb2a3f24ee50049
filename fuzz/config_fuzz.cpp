// config.ini as the program reads it at start: the file, its include lines (the
// input is also present as "inc.ini" and "config.local.ini" so includes and the
// local overlay recurse into fuzzed text), then the writer's in-place rewrite.
#include "fuzz/fuzz_support.h"
#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("config.ini", data, size);
  fuzz::write_file("inc.ini", data, size);
  fuzz::write_file("config.local.ini", data, size);
  ConfigResetForTest();
  // More than 1000 gamepad bindings end the program with a message.
  if (fuzz::run_refusable([] { ParseConfigFile("config.ini"); })) WriteConfigFile("config.ini");
  ConfigResetForTest();
  return 0;
}
