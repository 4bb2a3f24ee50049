// No-replace rename: a fresh name takes the file; an existing name is refused and
// both files keep their contents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_id.h"
#include "platform/rename_noreplace.h"

namespace fs = std::filesystem;

namespace {

// Tries a rename that must not replace a file and then reads both names back, and checks the
// process id helper against getpid(). Read returns an empty string for a file it can't open, so a
// lost file shows up as a failed comparison.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RenameNoReplace, MovesOnlyToAFreshName) {
  fs::path dir = fs::temp_directory_path() / ("zv_norepl_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path a = dir / "a.json", b = dir / "b.json", c = dir / "c.json";
  // The unnamed stream closes at the end of its statement, so the text is in the file before the
  // rename.
  std::ofstream(a) << "first";
  std::ofstream(b) << "second";

  // Cleared so that an EEXIST left by an earlier call can't satisfy the check below.
  errno = 0;
  EXPECT_FALSE(platform_rename_noreplace(a.c_str(), b.c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read(a), "first");
  EXPECT_EQ(Read(b), "second");

  EXPECT_TRUE(platform_rename_noreplace(a.c_str(), c.c_str()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(Read(c), "first");

  EXPECT_FALSE(platform_rename_noreplace((dir / "missing").c_str(), (dir / "d").c_str()));
  EXPECT_FALSE(platform_rename_noreplace("", c.c_str()));
  EXPECT_FALSE(platform_rename_noreplace(nullptr, c.c_str()));
  fs::remove_all(dir);
}

TEST(ProcessId, IsThisProcess) { EXPECT_EQ(platform_process_id(), (unsigned long)getpid()); }

}  // namespace
