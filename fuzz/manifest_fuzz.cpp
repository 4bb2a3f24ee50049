// manifest.toml of a package, read from memory as the installer does and from
// a file as the package scan does.
#include <string>

#include "fuzz/fuzz_support.h"
#include "modkit/runtime/package.h"

using namespace Ostrelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  std::string text(reinterpret_cast<const char*>(data), size);
  Package p;
  std::string error;
  (void)read_manifest_text(text, p, &error);
  fuzz::write_file("manifest.toml", data, size);
  Package q;
  (void)read_manifest("manifest.toml", q, &error);
  return 0;
}
