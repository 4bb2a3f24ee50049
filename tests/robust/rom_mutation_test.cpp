// The ROM loader on damaged input: odd file sizes, copier-header sizes, mutated
// internal headers and absurd size codes. Every case either loads a board that
// answers reads, or is refused, and a refusal keeps the cartridge loaded before.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/game.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"
#include "tests/support/support.h"

namespace {

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

class RomMutation : public ::testing::Test {
 protected:
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  Snes* snes = nullptr;
  void SetUp() override {
    snes = snes_init(wram.data());
    ASSERT_NE(snes, nullptr);
  }
  void TearDown() override { snes_free(snes); }

  // Loads and, when the board is taken, resets the console and reads through
  // every bank at a few addresses (ROM, battery RAM and coprocessor windows).
  bool load_and_touch(const std::vector<u8>& data) {
    bool ok = snes_loadRom(snes, data.empty() ? nullptr : data.data(), (u32)data.size());
    if (!ok) return false;
    Cart* c = snes->cart;
    EXPECT_NE(c->rom, nullptr);
    EXPECT_GE(c->romSize, c->romFileSize);
    EXPECT_EQ(c->romSize & (c->romSize - 1), 0u);
    snes_reset(snes, true);
    static const u16 kAddrs[] = {0x0000, 0x3000, 0x6000, 0x7FFF, 0x8000, 0xFFFF};
    for (u32 bank = 0; bank < 256; bank += 3)
      for (u16 a : kAddrs) {
        (void)cart_read(c, (u8)bank, a);
        (void)cart_getRomPtr(c, (u8)bank, a);
      }
    return true;
  }
};

std::vector<u8> good_rom(RomMap map, u32 size) {
  RomBuilder b(map, size, 0xEA);
  RomHeaderSpec spec;
  spec.cart_type = 0x02;
  spec.ram_size_code = 1;
  b.place(0x8000, {0x78, 0x18, 0xFB, 0x5C, 0x00, 0x80, 0x00});
  b.header(spec);
  return b.build();
}

TEST_F(RomMutation, OddSizesLoadOrAreRefusedWithTheBoardKept) {
  std::vector<u8> base = good_rom(RomMap::LoRom, 0x20000);
  ASSERT_TRUE(load_and_touch(base));
  const u32 sizes[] = {0,      1,      511,    512,    513,    0x7FFF, 0x8000, 0x8001,
                       0x81FF, 0x8200, 0x8201, 0xFFFF, 0x10000, 0x10001, 0x101FF, 0x10200,
                       0x10201, 0x18000, 0x18200, 0x1FFFF};
  for (u32 n : sizes) {
    SCOPED_TRACE(n);
    std::vector<u8> d(base.begin(), base.begin() + std::min<size_t>(n, base.size()));
    d.resize(n, 0x42);
    ASSERT_TRUE(load_and_touch(base));
    u32 kept = snes->cart->romSize;
    if (!load_and_touch(d)) {
      EXPECT_LT(n, kCartMinRomFile);
      EXPECT_EQ(snes->cart->romSize, kept);
    }
    // The same size with a copier header in front of a good image.
    std::vector<u8> copier(512, 0);
    copier.insert(copier.end(), d.begin(), d.end());
    (void)load_and_touch(copier);
  }
}

TEST_F(RomMutation, RefusedFileSizesNameTheFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(zvtest::build_dir()) / "robust_rom_sizes";
  fs::create_directories(dir);
  for (u32 n : {0u, 1u, 511u, 512u, 513u, 0x7FFFu}) {
    SCOPED_TRACE(n);
    std::string p = (dir / ("r" + std::to_string(n) + ".sfc")).string();
    ASSERT_TRUE(zvtest::write_rom_file(p, std::vector<uint8_t>(n, 0x5A)));
    EXPECT_EQ(RtlLoadRomFile(p.c_str()), nullptr);
    EXPECT_FALSE(snes_loadRomFile(snes, p.c_str()));
  }
  EXPECT_EQ(RtlLoadRomFile((dir / "absent.sfc").string().c_str()), nullptr);
  EXPECT_FALSE(snes_loadRomFile(snes, (dir / "absent.sfc").string().c_str()));
  fs::remove_all(dir);
}

// Header bytes of each candidate position (and the reset vector and the first
// opcode), mutated at random, with and without a copier header, in images of
// several sizes; the chipset byte and the size codes take every value.
TEST_F(RomMutation, MutatedHeadersLoadOrAreRefused) {
  struct Base {
    RomMap map;
    u32 size;
  };
  const Base bases[] = {{RomMap::LoRom, 0x8000}, {RomMap::LoRom, 0x28000}, {RomMap::HiRom, 0x10000},
                        {RomMap::HiRom, 0x30000}};
  std::mt19937 rng(20261218);
  for (const Base& bs : bases) {
    std::vector<u8> img = good_rom(bs.map, bs.size);
    for (int iter = 0; iter < 600; iter++) {
      std::vector<u8> d = img;
      bool copier = (rng() & 3) == 0;
      u32 hdr = bs.map == RomMap::LoRom ? 0x7FC0 : 0xFFC0;
      int flips = 1 + (int)(rng() % 6);
      for (int k = 0; k < flips; k++) {
        u32 at = hdr - 16 + (u32)(rng() % 80);
        if (at < d.size()) d[at] = (u8)rng();
      }
      switch (rng() % 4) {
        case 0: d[hdr + 22] = (u8)iter; break;                   // chipset byte
        case 1: d[hdr + 23] = (u8)rng(); d[hdr + 24] = (u8)rng(); break;  // size codes
        case 2: d[hdr + 26] = 0x33; d[hdr - 3] = (u8)rng(); d[hdr - 4] = (u8)rng(); break;
        default: break;
      }
      if (rng() % 5 == 0) d.resize(d.size() - (rng() % 0x200));  // short tail
      if (copier) d.insert(d.begin(), 512, (u8)rng());
      SCOPED_TRACE(iter);
      (void)load_and_touch(d);
    }
  }
}

// Random bytes everywhere: whatever the scoring picks must load safely.
TEST_F(RomMutation, RandomImagesOfCandidateSizes) {
  std::mt19937 rng(7);
  const u32 sizes[] = {0x8000, 0x8200, 0x10000, 0x10200, 0x10201, 0x18000};
  for (u32 n : sizes)
    for (int iter = 0; iter < 60; iter++) {
      std::vector<u8> d(n);
      for (auto& b : d) b = (u8)rng();
      SCOPED_TRACE(n);
      (void)load_and_touch(d);
    }
}

}  // namespace
