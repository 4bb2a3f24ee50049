// The mod selection file "state.toml" as the runtime reads it at start, then
// written back as the runtime saves it: reading what was written must give
// the same selections, so the text written the second time is the same.
#include "fuzz/fuzz_support.h"
#include "modkit/runtime/mod_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Ostrelvane;
  Runtime first;
  read_state_text(first, std::string((const char*)data, size));
  const std::string written = state_text(first);
  Runtime second;
  read_state_text(second, written);
  if (state_text(second) != written) {
    fprintf(stderr, "state.toml does not read back as written:\n%s\n", written.c_str());
    abort();
  }
  return 0;
}
