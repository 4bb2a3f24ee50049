// A run through the native-block program generated for a ROM against the interpreted
// run: for every fixture ROM and every public test ROM the machine fingerprint after
// every frame is the same both ways, and the blocks performed instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 30;

std::vector<std::string> roms() {
  std::vector<std::string> out;
  for (const std::string& dir : {zvtest::fixture_dir(), zvtest::testdata_dir() + "/roms"}) {
    if (!zvtest::dir_exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".sfc") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::vector<uint8_t> b = zvtest::read_file(path);
  return std::string(b.begin(), b.end());
}

struct RunResult {
  int status;
  std::vector<std::string> frames;  // frame number and machine fingerprint
  std::string out, err;
};

RunResult snesrun(const std::string& rom, const std::string& dir, const std::string& mode, const std::string& flags) {
  const std::string base = dir + "/" + mode;
  std::string cmd = zvtest::build_dir() + "/tools/snesrun '" + rom + "' --frames " + std::to_string(kFrames) +
                    " --share --digest '" + base + ".digest' " + flags + " >'" + base + ".out' 2>'" + base + ".err'";
  int raw = std::system(cmd.c_str());
  RunResult r{raw == -1 ? -1 : (raw >> 8) & 0xFF, {}, slurp(base + ".out"), slurp(base + ".err")};
  std::istringstream in(slurp(base + ".digest"));
  std::string frame, machine, engine;
  while (in >> frame >> machine >> engine) r.frames.push_back(frame + " " + machine);
  return r;
}

class NativeBlocksDifferential : public testing::TestWithParam<std::string> {};

TEST_P(NativeBlocksDifferential, SameMachineEveryFrame) {
  const std::string rom = GetParam();
  const std::string dir = zvtest::build_dir() + "/nativeblocks_differential/" + fs::path(rom).stem().string();
  fs::create_directories(dir);
  RunResult nb = snesrun(rom, dir, "native", "--native-blocks"), interp = snesrun(rom, dir, "interpreted", "--interpret");
  ASSERT_EQ(nb.status, 0) << nb.err;
  ASSERT_EQ(interp.status, 0) << interp.err;
  ASSERT_EQ(nb.frames.size(), (size_t)kFrames);
  ASSERT_EQ(interp.frames.size(), (size_t)kFrames);
  for (size_t i = 0; i < nb.frames.size(); i++)
    ASSERT_EQ(nb.frames[i], interp.frames[i]) << "first frame that differs (" << dir << ")";
  unsigned long long translated = 0, interpreted = 0, native = 0;
  double share = 0;
  ASSERT_EQ(std::sscanf(nb.out.c_str(), "translated=%llu interpreted=%llu share=%lf native=%llu", &translated,
                        &interpreted, &share, &native),
            4)
      << nb.out;
  EXPECT_GT(native, 0u) << "no block ran";
  EXPECT_EQ(translated, 0u);
  std::printf("[native] %s %llu native, %llu interpreted\n", fs::path(rom).stem().c_str(), native, interpreted);
}

std::string rom_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = fs::path(info.param).parent_path().filename().string() + "_" + fs::path(info.param).stem().string();
  for (char& ch : n)
    if (!std::isalnum((unsigned char)ch)) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Roms, NativeBlocksDifferential, testing::ValuesIn(roms()), rom_name);

}  // namespace
