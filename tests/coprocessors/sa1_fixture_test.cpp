// The SA-1 fixture cartridge through snesrun: the SA-1 program computes a job the
// main CPU hands it every frame and hands the result back through BW-RAM and an
// interrupt; saved states resume byte-exact and a damaged SA-1 block is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/savestate.h"
#include "snes/coprocessors/sa1.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kSa1State = kSa1StateSize;

std::string scratch() {
  std::string dir = zvtest::build_dir() + "/coprocessors/" +
                    testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  return dir;
}

int snesrun(const std::string& args, std::string* err = nullptr) {
  const std::string e = scratch() + "/stderr.txt";
  int raw = std::system((zvtest::build_dir() + "/tools/snesrun '" + zvtest::fixture_dir() + "/sa1_compute.sfc' " +
                         args + " >/dev/null 2>'" + e + "'")
                            .c_str());
  if (err) {
    std::vector<uint8_t> b = zvtest::read_file(e);
    err->assign(b.begin(), b.end());
  }
  return raw == -1 ? -1 : (raw >> 8) & 0xFF;
}

unsigned word(const std::vector<uint8_t>& w, size_t at) { return w.size() > at + 1 ? w[at] | w[at + 1] << 8 : ~0u; }

TEST(Sa1Fixture, EveryFrameGetsItsResultBackThroughBwRamAndAnInterrupt) {
  const std::string wram = scratch() + "/w.bin";
  ASSERT_EQ(snesrun("--frames 30 --wram '" + wram + "'"), 0);
  std::vector<uint8_t> w = zvtest::read_file(wram);
  ASSERT_EQ(w.size(), 131072u);
  unsigned frames = word(w, 0x10);
  ASSERT_GE(frames, 28u);
  EXPECT_EQ(word(w, 0x14), frames) << "one SA-1 interrupt per job";
  for (unsigned n = 1; n <= frames; n++) EXPECT_EQ(word(w, 0x100 + 2 * n), (n * n + 3) & 0xFFFF) << "frame " << n;
  EXPECT_EQ(word(w, 0x16), frames / 3) << "the divider's quotient";
}

std::vector<uint8_t> read(const std::string& p) { return zvtest::read_file(p); }

// Offset of the 8 KiB BW-RAM in a state image of the fixture, 0 when absent: its
// first bytes are the last job's result n * n + 3, n and n / 3, then zeros.
size_t find_bwram(const std::vector<uint8_t>& image) {
  for (size_t i = kSnapshotGuardHeaderBytes; i + 8192 + 4 + kSa1State < image.size(); i++) {
    unsigned n = image[i + 2] | image[i + 3] << 8;
    if (n == 0 || n > 100 || (unsigned)(image[i] | image[i + 1] << 8) != n * n + 3 ||
        (unsigned)(image[i + 4] | image[i + 5] << 8) != n / 3)
      continue;
    bool zeros = true;
    for (size_t k = 6; k < 8192 && zeros; k++) zeros = image[i + k] == 0;
    if (zeros) return i;
  }
  return 0;
}

TEST(Sa1Fixture, StatesResumeByteExact) {
  const std::string d = scratch();
  for (const char* f : {"/a8.state", "/a14.state", "/b14.state", "/a.wram", "/b.wram"}) fs::remove(d + f);
  ASSERT_EQ(snesrun("--frames 20 --save-at 8:'" + d + "/a8.state' --save-at 14:'" + d + "/a14.state' --wram '" + d +
                    "/a.wram'"),
            0);
  ASSERT_EQ(snesrun("--load '" + d + "/a8.state' --frames 12 --save-at 14:'" + d + "/b14.state' --wram '" + d +
                    "/b.wram'"),
            0);
  std::vector<uint8_t> a = read(d + "/a14.state"), b = read(d + "/b14.state");
  ASSERT_FALSE(a.empty());
  // The cartridge's part: BW-RAM, the main CPU's bus address and the SA-1 block.
  size_t at = find_bwram(a);
  ASSERT_NE(at, 0u);
  ASSERT_EQ(find_bwram(b), at);
  EXPECT_TRUE(std::equal(a.begin() + (long)at, a.begin() + (long)(at + 8192 + 4 + kSa1State), b.begin() + (long)at))
      << "the cartridge block at frame 14 differs after a load at frame 8";
  EXPECT_TRUE(read(d + "/a.wram") == read(d + "/b.wram"));
}

TEST(Sa1Fixture, DamagedSa1BlockIsRefused) {
  const std::string d = scratch();
  fs::remove(d + "/good.state");
  ASSERT_EQ(snesrun("--frames 6 --save-at 6:'" + d + "/good.state'"), 0);
  std::vector<uint8_t> image = read(d + "/good.state");
  ASSERT_GT(image.size(), kSnapshotGuardOverhead);
  // The BW-RAM travels just before the SA-1 block.
  size_t at = find_bwram(image);
  ASSERT_NE(at, 0u) << "BW-RAM not found in the image";
  const size_t ccntReset = at + 8192 + 4 + 28 + 2;  // BW-RAM, bus address, CPU registers
  ASSERT_EQ(image[ccntReset], 0) << "the SA-1 runs";
  char identity[33] = {};
  std::memcpy(identity, &image[16], 32);
  u64 payload = image.size() - kSnapshotGuardOverhead;
  std::vector<uint8_t> bad = image;
  bad[ccntReset] = 2;  // a flag byte out of range
  ASSERT_EQ(snes_snapshot_guard_finish(bad.data(), bad.size(), payload, identity), bad.size());
  std::ofstream(d + "/bad.state", std::ios::binary).write((const char*)bad.data(), (std::streamsize)bad.size());
  std::string err;
  EXPECT_EQ(snesrun("--load '" + d + "/bad.state' --frames 1", &err), 1);
  EXPECT_NE(err.find("out of range"), std::string::npos) << err;
  // The same image with the byte intact loads.
  std::vector<uint8_t> same = image;
  ASSERT_EQ(snes_snapshot_guard_finish(same.data(), same.size(), payload, identity), same.size());
  std::ofstream(d + "/same.state", std::ios::binary).write((const char*)same.data(), (std::streamsize)same.size());
  EXPECT_EQ(snesrun("--load '" + d + "/same.state' --frames 1"), 0);
}

}  // namespace
