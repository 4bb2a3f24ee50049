// The interpreter target list on damaged files: a list either loads, or a
// malformed line ends the process with status 1 and names the line; it never
// crashes or reads past a line. Each case runs in a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "engine/hooks.h"
#include "tests/support/rom_builder.h"  // write_rom_file
#include "tests/support/support.h"

namespace {

bool exited_0_or_1(int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1); }

std::string random_list(std::mt19937& rng) {
  static const char* const kLines[] = {"8000\n", "  C0FFEE  # note\n", "# comment\n", "\n", "7e1234:m1x0\n",
                                       "ffffff:M0X1\t\n", "0\r\n", "\t\n"};
  std::string s;
  int lines = (int)(rng() % 12);
  for (int i = 0; i < lines; i++) s += kLines[rng() % 8];
  static const char kBytes[] = "0123456789abcdefABCDEFmMxX:#+- \t\r\n\v\f\x01\xff";
  int flips = (int)(rng() % 4);
  for (int k = 0; k < flips && !s.empty(); k++) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      case 1: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 2: s.erase(at, 1); break;
      default: s.insert(at, std::string(55 + rng() % 20, "0 #x:"[rng() % 5])); break;  // near the line limit
    }
  }
  if (rng() % 8 == 0) s.push_back('\0');
  if (rng() % 8 == 0 && !s.empty()) s.pop_back();  // no newline at the end
  return s;
}

TEST(TargetListMutation, DamagedListsLoadOrExitWithStatus1) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(zvtest::build_dir()) / "robust_target_lists";
  fs::create_directories(dir);
  std::string path = (dir / "list.txt").string();
  std::mt19937 rng(1701);
  for (int iter = 0; iter < 150; iter++) {
    std::string s = random_list(rng);
    ASSERT_TRUE(zvtest::write_rom_file(path, std::vector<uint8_t>(s.begin(), s.end())));
    SCOPED_TRACE(s);
    EXPECT_EXIT(
        {
          u32 n = interp_file_targets_load(path.c_str());
          for (u32 k = 0; k < 0x1000000; k += 0x10000) (void)interp_file_targets_contain(k);
          std::fprintf(stderr, "[aot_deny] loaded %u\n", n);
          std::fflush(stderr);
          std::_Exit(n == interp_file_target_count() ? 0 : 2);
        },
        exited_0_or_1, "\\[aot_deny\\] (loaded|invalid target token)");
  }
  fs::remove_all(dir);
}

}  // namespace
