// The test image builder: header placement, size codes, checksum pair and
// address-to-offset placement for both boards.
#include <gtest/gtest.h>

#include "tests/support/rom_builder.h"

using namespace zvtest;

// Low byte first; the caller must make sure that at + 1 is still inside the vector.
static uint16_t le16(const std::vector<uint8_t>& v, size_t at) { return v[at] | (v[at + 1] << 8); }

// The sum wraps at 16 bits and covers the finished image, checksum pair included. The pair adds
// the same amount whatever its value: each byte and its complement make 0xFF, so the four bytes
// give 0x1FE. No mirroring is done here, so it only suits power-of-two sizes.
static uint16_t byte_sum(const std::vector<uint8_t>& v) {
  uint16_t s = 0;
  for (uint8_t b : v) s = (uint16_t)(s + b);
  return s;
}

TEST(RomBuilder, HeaderFieldsAndChecksumForBothBoards) {
  struct Case { RomMap map; uint32_t size; uint32_t p; uint8_t map_mode; uint8_t rom_code; };
  // The last column is the base-two logarithm of the size in KiB: 0x8000 is 32 KiB, giving 5, and
  // 0x100000 is 1024 KiB, giving 10.
  const Case cases[] = {
      {RomMap::LoRom, 0x8000, 0x7FC0, 0x20, 5},
      {RomMap::LoRom, 0x40000, 0x7FC0, 0x20, 8},
      {RomMap::HiRom, 0x10000, 0xFFC0, 0x21, 6},
      {RomMap::HiRom, 0x100000, 0xFFC0, 0x21, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RomBuilder b(c.map, c.size, 0x00);
    b.place(c.map == RomMap::LoRom ? 0x008000 : 0xC08000, {0x78, 0x18, 0xFB});
    RomHeaderSpec h;
    h.title = "HELLO";
    h.cart_type = 0x02;
    h.ram_size_code = 3;
    h.reset = 0x8000;
    h.native_nmi = 0x8123;
    b.header(h);
    std::vector<uint8_t> img = b.build();
    ASSERT_EQ(img.size(), c.size);
    // A short title is padded with spaces to the field's 21 bytes.
    EXPECT_EQ(std::string(img.begin() + c.p, img.begin() + c.p + 21), "HELLO                ");
    EXPECT_EQ(img[c.p + 21], c.map_mode);
    EXPECT_EQ(img[c.p + 22], 0x02);
    EXPECT_EQ(img[c.p + 23], c.rom_code);
    EXPECT_EQ(img[c.p + 24], 3);
    EXPECT_EQ(le16(img, c.p + 60), 0x8000);
    EXPECT_EQ(le16(img, c.p + 0x2A), 0x8123);
    uint16_t complement = le16(img, c.p + 28), checksum = le16(img, c.p + 30);
    EXPECT_EQ((uint16_t)(complement ^ checksum), 0xFFFF);
    EXPECT_EQ(checksum, byte_sum(img));
  }
}

TEST(RomBuilder, CopierHeaderAndExplicitChecksum) {
  RomBuilder b(RomMap::LoRom, 0x8000);
  RomHeaderSpec h;
  // With the fix-up off, the given words must land unchanged. 0x1234 ^ 0x1111 is 0x0325, not
  // 0xFFFF, so a computed pair could not pass for them.
  h.fix_checksum = false;
  h.checksum = 0x1234;
  h.complement = 0x1111;
  b.header(h);
  std::vector<uint8_t> file = b.build(true);
  ASSERT_EQ(file.size(), 0x8000u + 512);
  for (int i = 0; i < 512; i++) ASSERT_EQ(file[i], 0);
  // The 512 bytes in front shift each file offset, but not the header's place within the image.
  EXPECT_EQ(le16(file, 512 + 0x7FC0 + 30), 0x1234);
  EXPECT_EQ(le16(file, 512 + 0x7FC0 + 28), 0x1111);
}

TEST(RomBuilder, PlacementFollowsTheBoardsAddressMap) {
  RomBuilder lo(RomMap::LoRom, 0x20000, 0);
  lo.place(0x01FFFE, {1, 2, 3, 4});  // crosses into bank $02
  // Each LoROM bank holds 0x8000 bytes, so $01:FFFE is 0x8000 + 0x7FFE = 0xFFFE, and the byte
  // after $01:FFFF belongs at $02:8000, offset 0x10000.
  EXPECT_EQ(lo.image[0xFFFE], 1);
  EXPECT_EQ(lo.image[0xFFFF], 2);
  EXPECT_EQ(lo.image[0x10000], 3);
  EXPECT_EQ(lo.image[0x10001], 4);
  EXPECT_EQ(lo.offset_of(0x808000), 0u);  // FastROM mirror

  RomBuilder hi(RomMap::HiRom, 0x20000, 0);
  hi.put16(0xC12345, 0xBEEF);
  EXPECT_EQ(hi.image[0x12345], 0xEF);
  EXPECT_EQ(hi.image[0x12346], 0xBE);
  // The upper half of bank $01 shows the same bytes as $C1:8000.
  EXPECT_EQ(hi.offset_of(0x018000), 0x18000u);
}

TEST(RomBuilder, ExtendedHeaderAndSubtypeOnly) {
  RomBuilder b(RomMap::LoRom, 0x8000, 0);
  RomHeaderSpec h;
  h.developer = 0x33;
  h.maker_code = "01";
  h.game_code = "ABCD";
  h.expansion_ram_code = 5;
  h.chipset_subtype = 0x10;
  b.header(h);
  const uint32_t p = 0x7FC0;
  // The extended fields sit in the 16 bytes before the header: two maker characters, then four of
  // the game code.
  EXPECT_EQ(std::string(b.image.begin() + p - 16, b.image.begin() + p - 10), "01ABCD");
  EXPECT_EQ(b.image[p - 3], 5);
  EXPECT_EQ(b.image[p - 1], 0x10);

  RomBuilder s(RomMap::LoRom, 0x8000, 0);
  RomHeaderSpec o;
  o.chipset_subtype_only = true;
  o.chipset_subtype = 0x22;
  s.header(o);
  // p + 20 is the last of the 21 title bytes; this form has zero there and still puts the subtype
  // at p - 1.
  EXPECT_EQ(s.image[p + 20], 0);
  EXPECT_EQ(s.image[p - 1], 0x22);
}

TEST(RomBuilder, ChecksumMirrorsOddSizesUpToAPowerOfTwo) {
  // 96 KiB mirrors to 128 KiB by repeating its last 32 KiB.
  std::vector<uint8_t> img(0x18000, 0);
  img[0x00000] = 1;
  img[0x10000] = 2;  // inside the repeated last 32 KiB: counted twice
  // A plain sum would give 3; the repeat makes it 5.
  EXPECT_EQ(rom_checksum(img), 1 + 2 * 2);
}
