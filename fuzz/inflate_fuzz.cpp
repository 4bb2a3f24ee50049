// The package inflater on raw deflate streams; the first four bytes give the
// size the archive entry claims.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modkit/archives/inflate.h"

using namespace Ostrelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t expected = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
  std::vector<uint8_t> out;
  (void)inflate_deflate(data + 4, size - 4, expected, out);
  return 0;
}
