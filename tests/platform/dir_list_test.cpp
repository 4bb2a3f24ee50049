// Directory listing: sorted names without "." and "..", and clear failures.
#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

// Builds a throwaway folder of four files and a subfolder, then checks what is listed and in which
// order, and that a plain file, a missing path and an empty path are refused.
TEST(DirList, ListsSortedNamesAndRefusesWhatIsNoFolder) {
  fs::path dir = fs::temp_directory_path() / ("dir_list_test_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  for (const char* n : {"b-2.pcm", "B-1.pcm", "a", ".hidden"}) std::ofstream((dir / n).string()) << "x";

  // The stale entry proves that a listing replaces the vector's contents instead of appending to
  // them.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(platform_list_dir(dir.string().c_str(), &names));
  // Order is by byte value, '.' (46) before 'B' (66) before 'a' (97), so "B-1.pcm" precedes "a".
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B-1.pcm", "a", "b-2.pcm", "sub"}));
  EXPECT_TRUE(platform_is_directory(dir.string().c_str()));
  EXPECT_TRUE(platform_is_directory((dir.string() + "/").c_str()));

  for (std::string p : {(dir / "a").string(), (dir / "missing").string(), std::string()}) {
    EXPECT_FALSE(platform_is_directory(p.c_str())) << p;
    names = {"stale"};
    EXPECT_FALSE(platform_list_dir(p.c_str(), &names)) << p;
    EXPECT_TRUE(names.empty()) << p;
  }
  EXPECT_FALSE(platform_is_directory(nullptr));
  fs::remove_all(dir);
}
