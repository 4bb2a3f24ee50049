// Writes the 65816 addressing-form cases (tests/support/cpu_addressing.h) into a
// folder as per-instruction vector files, for the interpreter's vector runner
// (cpu65816-vectors). Exit status 0, or 1 when a file cannot be written.
//
//   cpu65816-addressing DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/cpu_addressing.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cpu65816-addressing DIR\n");
    return 2;
  }
  // Files of cases no longer in the table go.
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  for (const auto& e : std::filesystem::directory_iterator(argv[1], ec)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) std::filesystem::remove(e.path(), ec);
  }
  return zvtest::cpu_addressing_write(argv[1]) ? 0 : 1;
}
