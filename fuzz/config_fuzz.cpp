// config.ini as the program reads it at start: the file (the whole input), its
// include lines (the input's second half is "inc.ini", so includes recurse
// into fuzzed text), the local overlay (the first half, "config.local.ini"),
// then the writer's in-place rewrite. A file that includes itself twice is
// read up to 256 times in one load; with the halves apart, most inputs are
// not, which keeps the target several times faster than with one text.
#include "fuzz/fuzz_support.h"
#include "hostbase/config.h"

// The reader warns on stderr for each line it refuses; buffered, those
// warnings cost no system call each (libFuzzer reports on a stream of its own).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char buffer[1 << 16];
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("config.ini", data, size);
  fuzz::write_file("inc.ini", data + size / 2, size - size / 2);
  fuzz::write_file("config.local.ini", data, size / 2);
  ConfigResetForTest();
  // More than 1000 gamepad bindings end the program with a message.
  if (fuzz::run_refusable([] { ParseConfigFile("config.ini"); })) WriteConfigFile("config.ini");
  // A load keeps the buffers of every file it read until the next load; one
  // of no file frees them, so they do not stand as this input's leaks (and
  // cost no leak scan after it).
  unlink("config.local.ini");
  ParseConfigFile("absent.ini");
  ConfigResetForTest();
  return 0;
}
