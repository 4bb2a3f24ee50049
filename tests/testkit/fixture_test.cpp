// The assembled fixtures: the linker configs put the header where each board
// expects it, the checksum pair is fixed after linking, and the vectors and
// code land at the CPU addresses the sources name.
#include <gtest/gtest.h>

#include "tests/support/rom_builder.h"
#include "tests/support/support.h"

static uint16_t le16(const std::vector<uint8_t>& v, size_t at) { return v[at] | (v[at + 1] << 8); }

TEST(Fixtures, HeadersChecksumsAndVectors) {
  struct Case { const char* file; uint32_t size; uint32_t p; uint8_t map; uint8_t rom_code; const char* title; };
  const Case cases[] = {
      {"hello.sfc", 0x8000, 0x7FC0, 0x20, 5, "ZV HELLO LOROM       "},
      {"hello_hi.sfc", 0x10000, 0xFFC0, 0x21, 6, "ZV HELLO HIROM       "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<uint8_t> img = zvtest::read_file(zvtest::fixture_dir() + "/" + c.file);
    ASSERT_EQ(img.size(), c.size);
    EXPECT_EQ(std::string(img.begin() + c.p, img.begin() + c.p + 21), c.title);
    EXPECT_EQ(img[c.p + 21], c.map);
    EXPECT_EQ(img[c.p + 22], 0x00);
    EXPECT_EQ(img[c.p + 23], c.rom_code);
    uint16_t complement = le16(img, c.p + 28), checksum = le16(img, c.p + 30);
    EXPECT_EQ((uint16_t)(complement ^ checksum), 0xFFFF);
    EXPECT_EQ(checksum, zvtest::rom_checksum(img));
    // Reset vector: the first instruction at $00:8000 is SEI (file offset of
    // $8000 is 0 for LoROM, $8000 for HiROM).
    uint16_t reset = le16(img, c.p + 60);
    EXPECT_EQ(reset, 0x8000);
    uint32_t code = c.p == 0x7FC0 ? 0 : 0x8000;
    EXPECT_EQ(img[code], 0x78);
    EXPECT_EQ(img[code + 1], 0x18);
    // NMI vectors point at an RTI.
    uint16_t nmi = le16(img, c.p + 0x2A);
    EXPECT_EQ(nmi, le16(img, c.p + 0x3A));
    EXPECT_EQ(img[code + (nmi - 0x8000)], 0x40);
  }
  // HiROM: the lower half of bank $C0 carries the data word at offset 0.
  std::vector<uint8_t> hi = zvtest::read_file(zvtest::fixture_dir() + "/hello_hi.sfc");
  ASSERT_GE(hi.size(), 2u);
  EXPECT_EQ(le16(hi, 0), 0xBEEF);
}
