// S-DD1, DSP-1 and SuperFX boards through snesrun: a state saved mid-run and loaded again
// goes on byte-exact, and an image whose chip block is damaged is refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/savestate.h"
#include "snes/coprocessors/dsp1.h"
#include "snes/coprocessors/superfx.h"
#include "tests/support/rom_builder.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

std::string scratch() {
  std::string dir = zvtest::build_dir() + "/coprocessors/" + testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  return dir;
}

int snesrun(const std::string& rom, const std::string& args, const std::string& env = "") {
  int raw = std::system((env + " " + zvtest::build_dir() + "/tools/snesrun '" + rom + "' " + args + " >/dev/null 2>'" +
                         scratch() + "/stderr.txt'")
                            .c_str());
  return raw == -1 ? -1 : (raw >> 8) & 0xFF;
}

struct Board {
  const char* name;
  uint8_t cartType;
  uint8_t developer;
  std::vector<uint8_t> code;
  std::vector<uint8_t> blockStart;  // the chip block's first bytes, then zeros up to zerosTo
  size_t zerosTo, blockSize, damageAt;
  uint8_t damage;
  uint8_t ramCode = 0;  // battery RAM of 1024 << n bytes
};

// S-DD1: bank registers and both enables set, then a counting loop. DSP-1: a loop
// that reads the status port and writes the data port.
const Board kBoards[] = {
    {"sdd1", 0x43, 0x33,
     {0x78, 0x18, 0xFB, 0xA9, 0x81, 0x8D, 0x04, 0x48, 0xA9, 0x03, 0x8D, 0x00, 0x48, 0x8D, 0x01, 0x48, 0xEE, 0x00,
      0x00, 0x80, 0xFB},
     {0x03, 0x03, 0x81, 0x01, 0x02, 0x03}, 118, 118, 2, 0x70},  // a bank register with bits 4-6 set
    {"dsp1", 0x03, 0x00,
     {0x78, 0x18, 0xFB, 0xAD, 0x00, 0x70, 0x8D, 0x00, 0x60, 0xEE, 0x00, 0x00, 0x80, 0xF5},
     {0xA5, 0x5A}, 512, kDsp1StateSize, 550, 0x40},  // the data RAM marker; SP out of range
    // SuperFX: R0 = $5AA5 through the register window, then the counting loop; the
    // GSU's source-register selector set past R15 once crashed the load.
    {"superfx", 0x13, 0x00,
     {0x78, 0x18, 0xFB, 0xA9, 0xA5, 0x8D, 0x00, 0x30, 0xA9, 0x5A, 0x8D, 0x01, 0x30, 0xEE, 0x00, 0x00, 0x80, 0xFB},
     {0xA5, 0x5A, 0x01, 0x00}, 64, sizeof(SuperFxState), offsetof(SuperFxState, sreg), 174, 5},
};

size_t find_block(const std::vector<uint8_t>& image, const Board& b) {
  for (size_t i = kSnapshotGuardHeaderBytes; i + b.blockSize + 4 <= image.size(); i++) {
    if (std::memcmp(&image[i], b.blockStart.data(), b.blockStart.size()) != 0) continue;
    bool zeros = true;
    for (size_t k = b.blockStart.size(); k < b.zerosTo && zeros; k++) zeros = image[i + k] == 0;
    if (zeros) return i;
  }
  return 0;
}

std::string build(const Board& b, const std::string& dir) {
  zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 0x20000, 0x00);
  rom.place(0x008000, b.code);
  zvtest::RomHeaderSpec spec;
  spec.title = std::string("ZV ") + b.name;
  spec.cart_type = b.cartType;
  spec.developer = b.developer;
  spec.ram_size_code = b.ramCode;
  rom.header(spec);
  std::string path = dir + "/" + b.name + ".sfc";
  zvtest::write_rom_file(path, rom.build());
  return path;
}

// A firmware image for the DSP-1 board, named through the environment: it stores
// $5AA5 in data RAM word 0 and runs NOPs.
std::string firmware_env(const std::string& dir) {
  std::vector<uint8_t> image(kDsp1FirmwareBytes, 0);
  uint32_t ld = 3u << 22 | 0x5AA5u << 6 | 15;
  image[0] = (uint8_t)ld;
  image[1] = (uint8_t)(ld >> 8);
  image[2] = (uint8_t)(ld >> 16);
  std::string path = dir + "/dsp1.rom";
  std::ofstream(path, std::ios::binary).write((const char*)image.data(), (std::streamsize)image.size());
  return "OSTRELVANE_DSP1_ROM='" + path + "'";
}

TEST(CoprocessorBoards, StatesResumeByteExactAndDamageIsRefused) {
  for (const Board& b : kBoards) {
    SCOPED_TRACE(b.name);
    const std::string d = scratch() + "/" + b.name;
    fs::remove_all(d);
    fs::create_directories(d);
    const std::string rom = build(b, d), env = firmware_env(d);
    ASSERT_EQ(snesrun(rom, "--frames 10 --save-at 4:'" + d + "/a4' --save-at 8:'" + d + "/a8'", env), 0);
    ASSERT_EQ(snesrun(rom, "--load '" + d + "/a4' --frames 4 --save-at 8:'" + d + "/b8'", env), 0);
    std::vector<uint8_t> a = zvtest::read_file(d + "/a8"), c = zvtest::read_file(d + "/b8");
    ASSERT_FALSE(a.empty());
    size_t at = find_block(a, b);
    ASSERT_NE(at, 0u) << "chip block not found";
    ASSERT_EQ(find_block(c, b), at);
    EXPECT_EQ(0, std::memcmp(&a[at], &c[at], b.blockSize)) << "the chip block at frame 8 differs after a load at frame 4";

    // The block damaged (and the image sealed again) is refused; intact it loads.
    char identity[33] = {};
    std::memcpy(identity, &a[16], 32);
    const u64 payload = a.size() - kSnapshotGuardOverhead;
    for (bool damaged : {true, false}) {
      std::vector<uint8_t> img = a;
      if (damaged) img[at + b.damageAt] = b.damage;
      ASSERT_EQ(snes_snapshot_guard_finish(img.data(), img.size(), payload, identity), img.size());
      std::ofstream(d + "/x.state", std::ios::binary).write((const char*)img.data(), (std::streamsize)img.size());
      EXPECT_EQ(snesrun(rom, "--load '" + d + "/x.state' --frames 1", env), damaged ? 1 : 0) << damaged;
      if (damaged) {
        std::vector<uint8_t> err = zvtest::read_file(scratch() + "/stderr.txt");
        EXPECT_NE(std::string(err.begin(), err.end()).find("out of range"), std::string::npos);
      }
    }
  }
}

}  // namespace
