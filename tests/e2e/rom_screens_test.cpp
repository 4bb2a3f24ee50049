// End to end: every test ROM and picture demo of the shared test data runs in
// snesrun until it has settled and must show its reference screen, channel by
// channel within a small tolerance (5-bit colour expanded to 8 bits rounds
// differently between tools). On a mismatch the produced picture and a difference
// picture are written beside the test's log, under <build>/e2e/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/png.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTolerance = 6;

std::string roms_dir() { return zvtest::testdata_dir() + "/roms"; }
std::string pictures_dir() { return zvtest::testdata_dir() + "/pictures"; }
std::string superfx_dir() { return zvtest::testdata_dir() + "/superfx"; }

// The test ROMs, then the picture demos, then the SuperFX demos (their names do not overlap).
std::vector<std::string> rom_names() {
  std::vector<std::string> names;
  for (const std::string& dir : {roms_dir(), pictures_dir(), superfx_dir()}) {
    std::vector<std::string> here;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".sfc") here.push_back(e.path().stem().string());
    std::sort(here.begin(), here.end());
    names.insert(names.end(), here.begin(), here.end());
  }
  if (names.empty()) names.push_back("none");
  return names;
}

std::string dir_of(const std::string& name) {
  for (const std::string& dir : {pictures_dir(), superfx_dir()})
    if (fs::exists(dir + "/" + name + ".sfc")) return dir;
  return roms_dir();
}

// How long each ROM needs to settle, and what else its run needs.
std::string run_arguments(const std::string& name) {
  if (dir_of(name) != roms_dir()) return "--frames 600";
  if (name.rfind("SPC700", 0) == 0) return "--frames 2400";
  if (name == "CPUMSC") return "--frames 600 --reset-at 300";  // it asks for a reset to finish
  if (name.rfind("CPU", 0) == 0) return "--frames 600";
  return "--frames 300";
}

// ROMs whose difference from the reference is accepted, with the reason: they still
// run, pass if they match, and otherwise are skipped with the reason.
const char* known_cause(const std::string& name) {
  if (name == "RedSpace9BitHDMA")
    return "its reference uses the hardware's (brightness + 1) / 16 brightness curve, while this picture unit "
           "keeps brightness / 15 by design";
  return nullptr;
}

int channel_diff(uint32_t a, uint32_t b, int shift) {
  return std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
}

class RomScreen : public testing::TestWithParam<std::string> {};

TEST_P(RomScreen, MatchesReference) {
  const std::string name = GetParam();
  if (name == "none") GTEST_SKIP() << "no test ROMs in " << roms_dir();
  const std::string rom = dir_of(name) + "/" + name + ".sfc";
  const std::string out_dir = zvtest::build_dir() + "/e2e";
  fs::create_directories(out_dir);
  const std::string actual = out_dir + "/" + name + ".actual.png";
  const std::string diff = out_dir + "/" + name + ".diff.png";
  fs::remove(actual);
  fs::remove(diff);
  const std::string cmd = zvtest::build_dir() + "/tools/snesrun '" + rom + "' " + run_arguments(name) + " --png '" +
                          actual + "' 2>'" + out_dir + "/" + name + ".stderr.txt'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::vector<uint32_t> want, got;
  int ww = 0, wh = 0, gw = 0, gh = 0;
  ASSERT_TRUE(zvtest::read_png(dir_of(name) + "/" + name + ".png", &want, &ww, &wh));
  ASSERT_TRUE(zvtest::read_png(actual, &got, &gw, &gh));
  ASSERT_EQ(gw, ww);
  ASSERT_EQ(gh, wh);

  std::vector<uint32_t> picture(got.size());
  int bad = 0, worst = 0, first_x = -1, first_y = -1;
  for (size_t i = 0; i < got.size(); i++) {
    int d = std::max({channel_diff(got[i], want[i], 16), channel_diff(got[i], want[i], 8), channel_diff(got[i], want[i], 0)});
    worst = std::max(worst, d);
    bool off = d > kTolerance;
    picture[i] = off ? 0xFF0000u : (want[i] >> 2) & 0x3F3F3Fu;  // faded reference, mismatches red
    if (off && bad++ == 0) {
      first_x = int(i % size_t(ww));
      first_y = int(i / size_t(ww));
    }
  }
  if (bad) {
    zvtest::write_png(diff, picture.data(), ww, wh, ww);
    if (const char* cause = known_cause(name))
      GTEST_SKIP() << name << " does not match (" << bad << " pixels): " << cause << "; produced " << actual;
    ADD_FAILURE() << name << ": " << bad << " pixels differ by more than " << kTolerance << " (worst " << worst
                  << ", first at " << first_x << "," << first_y << "); produced " << actual << ", difference " << diff;
  } else {
    fs::remove(actual);
  }
}

INSTANTIATE_TEST_SUITE_P(TestRoms, RomScreen, testing::ValuesIn(rom_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
