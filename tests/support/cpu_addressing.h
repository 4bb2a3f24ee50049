// The 65816's memory addressing forms as per-instruction vector cases: a table of
// instructions whose effective addresses, bytes read and written and cycle counts
// are written down from the processor's documented behaviour (direct-page and bank
// wrapping, the emulation-mode page wrap, index carries into the next bank, the
// page-crossing, 16-bit index and direct-page cycles), in the format of the public
// vector files, so the interpreter's, the translated instructions' and the native
// blocks' vector runners take them as they take those files.
#pragma once
#include <string>
#include <vector>

#include "tests/support/json.h"

namespace zvtest {

struct VectorCaseFile {
  std::string stem;                // "b1.n": the opcode and the mode, as vector files are named
  std::vector<std::string> lines;  // one case a line, in the vector format
};

// The cases grouped into files by opcode and mode.
std::vector<VectorCaseFile> cpu_addressing_files();
// Every case, parsed.
std::vector<Json> cpu_addressing_cases();
// Writes each file as DIR/STEM.json.gz; false (and one line on stderr) on failure.
bool cpu_addressing_write(const std::string& dir);

}  // namespace zvtest
