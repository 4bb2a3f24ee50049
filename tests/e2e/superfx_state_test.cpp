// End to end: a savestate taken while the SuperFX draws resumes identically: the
// picture and the work RAM 300 frames later match a straight run's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

TEST(SuperFxSavestate, ResumesMidJobIdentically) {
  // The polygon demo draws with one GSU job that is still running when frame 4 ends.
  const std::string rom = zvtest::testdata_dir() + "/superfx/GSU4BPP256x160FillPoly.sfc";
  if (!fs::exists(rom)) GTEST_SKIP() << "no " << rom;
  const std::string dir = zvtest::build_dir() + "/e2e/superfx_state";
  fs::create_directories(dir);
  const std::string snesrun = zvtest::build_dir() + "/tools/snesrun '" + rom + "'";
  const std::string straight = snesrun + " --frames 304 --save-at 4:'" + dir + "/f4.state' --png '" + dir +
                               "/straight.png' --wram '" + dir + "/straight.wram' 2>/dev/null";
  const std::string resumed = snesrun + " --load '" + dir + "/f4.state' --frames 300 --png '" + dir +
                              "/resumed.png' --wram '" + dir + "/resumed.wram' 2>/dev/null";
  ASSERT_EQ(std::system(straight.c_str()), 0) << straight;
  ASSERT_EQ(std::system(resumed.c_str()), 0) << resumed;
  std::vector<uint8_t> a = zvtest::read_file(dir + "/straight.png"), b = zvtest::read_file(dir + "/resumed.png");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "pictures differ";
  a = zvtest::read_file(dir + "/straight.wram");
  b = zvtest::read_file(dir + "/resumed.wram");
  ASSERT_EQ(a.size(), 0x20000u);
  EXPECT_TRUE(a == b) << "work RAM differs";
}

}  // namespace
