// Cartridge: header scoring and board detection over header images, mirroring,
// ROM pointers and battery RAM windows over images whose bytes encode their own
// offsets, load failures, and the cartridge's savestate block.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"
#include "tests/support/support.h"

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

namespace {

// Owns one cart for the length of a test. The destructor frees it even when a failed ASSERT
// returns from the test early, so tests pass h.cart around and don't copy the holder, which would
// free the same cart twice.
struct CartHolder {
  Cart* cart = cart_init(nullptr);
  ~CartHolder() { cart_free(cart); }
};

// A board with a plain header that scores well, SEI at the reset target.
RomBuilder board(RomMap map, u32 size, const RomHeaderSpec& spec, u8 fill = 0xFF) {
  // put8 takes a bus address while image[] takes a file offset: $00:8000 is offset 0 on a LoROM
  // board and $8000 on a HiROM one. The header goes in after the bytes it describes.
  RomBuilder b(map, size, fill);
  b.put8(0x008000, 0x78);
  b.image[4] = 0x5A;  // shows where the ROM starts
  b.header(spec);
  return b;
}

// Every 4-aligned offset holds its own value, little-endian.
std::vector<u8> offset_image(u32 size) {
  // size must be a multiple of 4, since each pass writes four bytes. Offset $12344 holds 44 23 01
  // 00, so a wrong mapping shows as a wrong value wherever the header has not been written over
  // the pattern.
  std::vector<u8> v(size);
  for (u32 o = 0; o < size; o += 4) {
    v[o] = (u8)o;
    v[o + 1] = (u8)(o >> 8);
    v[o + 2] = (u8)(o >> 16);
    v[o + 3] = (u8)(o >> 24);
  }
  return v;
}

// Returns std::string so that EXPECT_EQ compares the text; two const char* would be compared as
// addresses.
std::string loaded_type(const Cart* c) { return cart_type_name(c->type); }

}  // namespace

// ---------------------------------------------------------------------------
// Header images: board type and sizes

struct HeaderCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  RomMap map;
  // Bytes of the bare image, without a copier header. The loaded romFileSize must equal it, and
  // romSize must be the next power of two.
  u32 size;
  bool copier;
  u8 cartType;  // chipset byte
  // Ordinary battery RAM is 1024 << code bytes, so 3 gives $2000 and 5 gives $8000. Board type,
  // caps and 32-bit wrapping can override that.
  u8 ramCode;
  int mapMode;  // -1: the builder's default for the map
  // $33 marks the extended header; without it the expansion RAM size does not count.
  u8 developer;
  // Uses the same 1024 << code scale, so 7 is $20000 and 8 is $40000, the largest size accepted.
  u8 expansionRamCode;
  int subtype;  // -1: none
  // Null stands for a neutral title. A few boards are recognised by their title, so a row names
  // one only when that is what it tests.
  const char* title;
  const char* type;
  // Expected ramSize in bytes; 0 also requires that no RAM was allocated.
  i32 ram;
};

// Carries no state of its own: each row of the table below runs as a separate test with its own
// cart.
class CartHeaderTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CartHeaderTable, DetectsBoardAndSizes) {
  const HeaderCase& c = GetParam();
  RomHeaderSpec spec;
  spec.title = c.title ? c.title : "ZV TEST ROM";
  spec.cart_type = c.cartType;
  spec.ram_size_code = c.ramCode;
  spec.map_mode = c.mapMode;
  spec.developer = c.developer;
  spec.expansion_ram_code = c.expansionRamCode;
  // A negative subtype leaves the builder's setting alone. With developer $33 the byte belongs to
  // the extended header; otherwise it has to stand by itself, which chipset_subtype_only asks for.
  // The two cx4 rows take one path each.
  if (c.subtype >= 0) {
    spec.chipset_subtype = (u8)c.subtype;
    spec.chipset_subtype_only = c.developer != 0x33;
  }
  RomBuilder b = board(c.map, c.size, spec);
  std::vector<u8> file = b.build(c.copier);

  CartHolder h;
  // The loader reports on stderr even when it succeeds. Capturing it keeps the test output quiet
  // and lets the text be checked below.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cart_loadImage(h.cart, file.data(), (u32)file.size()));
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(loaded_type(h.cart), c.type);
  // The two sizes differ for uneven images: $180000 bytes in the file load as a romSize of
  // $200000, while romFileSize stays $180000.
  EXPECT_EQ(h.cart->romSize, std::bit_ceil(c.size));
  EXPECT_EQ(h.cart->romFileSize, c.size);
  EXPECT_EQ(h.cart->ramSize, c.ram);
  // The pointer must be null exactly when the size is 0, so code may test either one.
  EXPECT_EQ(h.cart->ram != nullptr, c.ram > 0);
  // Fatal, because the memcmp below would otherwise read through a null pointer.
  ASSERT_NE(h.cart->rom, nullptr);
  // Compares only the c.size bytes that came from the file; the mirrored part above them is
  // covered by the CartMirror test.
  EXPECT_EQ(0, std::memcmp(h.cart->rom, b.image.data(), c.size)) << "image must start after any copier header";
  EXPECT_NE(err.find("[snes_load] name="), std::string::npos) << err;
  // Every coprocessor board is built: none says its chip is missing.
  EXPECT_EQ(err.find("coprocessor is not emulated"), std::string::npos) << err;
}

// Values follow the field order of HeaderCase. The last one is normally 1024 << ramCode; the other
// rows pin exceptions. For example, superfx_default_64k has code 0 yet gets $10000 bytes, and
// rom_only_ignores_ram has code 3 yet gets none because its chipset byte is $00.
INSTANTIATE_TEST_SUITE_P(
    Boards, CartHeaderTable,
    ::testing::Values(
        HeaderCase{"lorom_1m", RomMap::LoRom, 0x100000, false, 0x00, 0, -1, 0, 0, -1, nullptr, "lorom", 0},
        HeaderCase{"lorom_1m_copier", RomMap::LoRom, 0x100000, true, 0x00, 0, -1, 0, 0, -1, nullptr, "lorom", 0},
        HeaderCase{"lorom_32k", RomMap::LoRom, 0x8000, false, 0x00, 0, -1, 0, 0, -1, nullptr, "lorom", 0},
        HeaderCase{"hirom_1m", RomMap::HiRom, 0x100000, false, 0x00, 0, -1, 0, 0, -1, nullptr, "hirom", 0},
        HeaderCase{"hirom_1m_copier", RomMap::HiRom, 0x100000, true, 0x00, 0, -1, 0, 0, -1, nullptr, "hirom", 0},
        HeaderCase{"hirom_fast_3m", RomMap::HiRom, 0x300000, false, 0x00, 0, 0x31, 0, 0, -1, nullptr, "hirom", 0},
        // ROM-only boards get no battery RAM whatever the size byte says.
        HeaderCase{"rom_only_ignores_ram", RomMap::LoRom, 0x80000, false, 0x00, 3, -1, 0, 0, -1, nullptr, "lorom", 0},
        HeaderCase{"lorom_battery_8k", RomMap::LoRom, 0x80000, false, 0x02, 3, -1, 0, 0, -1, nullptr, "lorom", 0x2000},
        HeaderCase{"hirom_battery_32k", RomMap::HiRom, 0x100000, true, 0x02, 5, -1, 0, 0, -1, nullptr, "hirom", 0x8000},
        HeaderCase{"lorom_ram_code0", RomMap::LoRom, 0x80000, false, 0x01, 0, -1, 0, 0, -1, nullptr, "lorom", 1024},
        // A size byte of 20 or 21 asks for 1 or 2 GiB: capped to what a board maps.
        HeaderCase{"ram_1gib_capped", RomMap::LoRom, 0x80000, false, 0x02, 20, -1, 0, 0, -1, nullptr, "lorom",
                   (i32)kCartMaxRamSize},
        HeaderCase{"ram_2gib_capped", RomMap::HiRom, 0x80000, false, 0x02, 21, -1, 0, 0, -1, nullptr, "hirom",
                   (i32)kCartMaxRamSize},
        // 1024 << 22 wraps to 0 in 32 bits: no RAM (no synthetic size here).
        HeaderCase{"ram_code22_none", RomMap::LoRom, 0x80000, false, 0x02, 22, -1, 0, 0, -1, nullptr, "lorom", 0},
        HeaderCase{"superfx_header_ram", RomMap::LoRom, 0x100000, false, 0x15, 5, -1, 0, 0, -1, nullptr, "superfx",
                   0x8000},
        HeaderCase{"superfx_default_64k", RomMap::LoRom, 0x100000, false, 0x13, 0, -1, 0, 0, -1, nullptr, "superfx",
                   0x10000},
        HeaderCase{"superfx_expansion_ram", RomMap::LoRom, 0x100000, false, 0x15, 5, -1, 0x33, 7, -1, nullptr,
                   "superfx", 0x20000},
        // The expansion size is taken up to 256 KiB; above that the RAM size byte counts.
        HeaderCase{"superfx_expansion_ram_256k", RomMap::LoRom, 0x100000, false, 0x15, 5, -1, 0x33, 8, -1, nullptr,
                   "superfx", 0x40000},
        HeaderCase{"superfx_expansion_ram_512k_ignored", RomMap::LoRom, 0x100000, false, 0x15, 5, -1, 0x33, 9, -1,
                   nullptr, "superfx", 0x8000},
        HeaderCase{"sa1", RomMap::LoRom, 0x100000, false, 0x35, 3, 0x23, 0, 0, -1, nullptr, "sa1", 0x2000},
        HeaderCase{"sa1_no_ram", RomMap::LoRom, 0x100000, false, 0x34, 0, 0x23, 0, 0, -1, nullptr, "sa1", 0},
        HeaderCase{"dsp1_lorom", RomMap::LoRom, 0x100000, false, 0x03, 0, 0x20, 0, 0, -1, nullptr, "dsp1", 0},
        HeaderCase{"dsp1_hirom", RomMap::HiRom, 0x80000, false, 0x05, 1, 0x31, 0, 0, -1, "SUPER MARIO KART",
                   "dsp1_hirom", 2048},
        HeaderCase{"cx4", RomMap::LoRom, 0x100000, false, 0xF3, 0, 0x20, 0x33, 0, 0x10, nullptr, "cx4", 0},
        HeaderCase{"cx4_subtype_only", RomMap::LoRom, 0x100000, false, 0xF3, 0, 0x20, 0, 0, 0x10, nullptr, "cx4", 0},
        HeaderCase{"custom_unknown_stays_lorom", RomMap::LoRom, 0x100000, false, 0xF5, 0, 0x20, 0x33, 0, 0x02, nullptr,
                   "lorom", 1024},
        HeaderCase{"sdd1_marked", RomMap::LoRom, 0x100000, false, 0x43, 0, 0x22, 0x33, 0, -1, nullptr, "sdd1", 0},
        // Without the extended header the chipset byte alone does not mark the board.
        HeaderCase{"sdd1_chipset_without_extended_header", RomMap::LoRom, 0x100000, false, 0x43, 0, 0x22, 0, 0, -1,
                   nullptr, "lorom", 1024},
        HeaderCase{"sdd1_by_title", RomMap::LoRom, 0x100000, false, 0x02, 3, 0x21, 0, 0, -1, "STAR OCEAN", "sdd1",
                   0x2000},
        // Mirrored sizes: the image is the next power of two.
        HeaderCase{"lorom_1_5m", RomMap::LoRom, 0x180000, false, 0x00, 0, -1, 0, 0, -1, nullptr, "lorom", 0}),
    [](const testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

TEST(CartHeader, CappedRamSaysSo) {
  RomHeaderSpec spec;
  spec.cart_type = 0x02;
  // 1024 << 20 is 1073741824. The message must quote the size the header asked for, not the capped
  // size that is allocated.
  spec.ram_size_code = 20;
  std::vector<u8> file = board(RomMap::LoRom, 0x8000, spec).build();
  CartHolder h;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cart_loadImage(h.cart, file.data(), (u32)file.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cart] header asks for 1073741824 bytes of battery RAM"), std::string::npos) << err;
}

TEST(CartHeader, DecodesEveryField) {
  RomHeaderSpec spec;
  // The literal is split because a hex escape takes every hex digit after it: "\x01CDEF" would be
  // read as one character. The 23 characters are also two more than the title field holds, so the
  // expected title ends at T, with the control byte shown as a dot.
  spec.title = std::string("AB\x01") + "CDEFGHIJKLMNOPQRSTUV";
  // Both bytes are read by nibble: $35 gives speed 3 and map 5, and the $15 below gives
  // coprocessor 1 and chipset 5.
  spec.map_mode = 0x35;
  spec.cart_type = 0x15;
  spec.ram_size_code = 5;
  spec.region = 9;
  spec.developer = 0x33;
  spec.version = 2;
  spec.maker_code = "01";
  spec.game_code = "AZVE";
  spec.flash_size_code = 1;
  spec.expansion_ram_code = 3;
  spec.special_version = 4;
  spec.chipset_subtype = 0x10;
  RomBuilder b = board(RomMap::HiRom, 0x10000, spec);
  RomHeader h;
  // readHeader works on raw bytes at a file offset, so no cart is needed. $FFC0 is where a HiROM
  // image keeps its header.
  readHeader(b.image.data(), (u32)b.image.size(), 0xFFC0, &h);
  EXPECT_EQ(h.kind, 3);
  EXPECT_STREQ(h.title, "AB.CDEFGHIJKLMNOPQRST");
  EXPECT_EQ(h.speed, 3);
  EXPECT_EQ(h.map, 5);
  EXPECT_EQ(h.coprocessor, 1);
  EXPECT_EQ(h.chipset, 5);
  EXPECT_EQ(h.romBytes, 0x10000u);
  // The RAM, flash and expansion codes share one scale, 1024 << code: 5 gives $8000, 1 gives 2048
  // and 3 gives 8192.
  EXPECT_EQ(h.ramBytes, 0x8000u);
  EXPECT_EQ(h.region, 9);
  EXPECT_EQ(h.version, 2);
  // The complement is the checksum with every bit inverted, so a valid pair adds up to $FFFF
  // whatever the image holds.
  EXPECT_EQ((u16)(h.checksum + h.complement), 0xFFFF);
  EXPECT_STREQ(h.makerCode, "01");
  EXPECT_STREQ(h.gameCode, "AZVE");
  EXPECT_EQ(h.flashBytes, 2048u);
  EXPECT_EQ(h.expansionRamBytes, 8192u);
  EXPECT_EQ(h.specialVersion, 4);
  EXPECT_EQ(h.chipsetSubtype, 0x10);
  EXPECT_EQ(h.pal, 1);
  EXPECT_EQ(h.typeGuess, kCartHiRom);

  // The subtype byte alone (title's 21st byte 0) is kind 2; otherwise kind 1.
  RomHeaderSpec lone;
  lone.chipset_subtype = 0x10;
  lone.chipset_subtype_only = true;
  lone.region = 17;
  RomBuilder b2 = board(RomMap::LoRom, 0x8000, lone);
  // h is deliberately reused for all three reads. The zero subtype and PAL flag expected after the
  // last one show that readHeader clears fields the new header lacks, as the previous read left
  // $10 and 1 there.
  readHeader(b2.image.data(), (u32)b2.image.size(), 0x7FC0, &h);
  EXPECT_EQ(h.kind, 2);
  EXPECT_EQ(h.chipsetSubtype, 0x10);
  EXPECT_EQ(h.pal, 1);
  EXPECT_EQ(h.typeGuess, kCartLoRom);
  RomBuilder b3 = board(RomMap::LoRom, 0x8000, RomHeaderSpec{});
  readHeader(b3.image.data(), (u32)b3.image.size(), 0x7FC0, &h);
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(h.chipsetSubtype, 0);
  EXPECT_EQ(h.pal, 0);
}

// Title bytes outside printable ASCII read as '.', both of its ends kept; the region
// code says PAL for codes 2-12 and 17 only.
TEST(CartHeader, TitleCharactersAndPalRegions) {
  RomHeaderSpec spec;
  // Split for the same reason as above: "\x1FA" would be a single escape. Space and ~ are the
  // lowest and highest printable characters, and $7F and $1F lie just outside them. With the 17
  // letters the title fills its 21 bytes exactly.
  spec.title = std::string(" ~\x7F\x1F") + "ABCDEFGHIJKLMNOPQ";
  RomBuilder b = board(RomMap::LoRom, 0x8000, spec);
  RomHeader h;
  readHeader(b.image.data(), (u32)b.image.size(), 0x7FC0, &h);
  EXPECT_STREQ(h.title, " ~..ABCDEFGHIJKLMNOPQ");

  // Codes are picked on both sides of each boundary: 1 and 2, 12 and 13, then 16, 17 and 18.
  const struct {
    u8 region;
    bool pal;
  } regions[] = {{0, false}, {1, false}, {2, true},   {11, true},  {12, true},
                 {13, false}, {16, false}, {17, true}, {18, false}};
  for (const auto& r : regions) {
    RomHeaderSpec s;
    s.region = r.region;
    RomBuilder rb = board(RomMap::LoRom, 0x8000, s);
    readHeader(rb.image.data(), (u32)rb.image.size(), 0x7FC0, &h);
    EXPECT_EQ(h.pal != 0, r.pal) << "region " << int(r.region);
  }
}

// One header, one field changed per row: the score moves as the table says.
TEST(CartHeader, ScoreTable) {
  struct Row {
    const char* what;
    // The value $40 is special: it means the first opcode at the reset target, not a byte of the
    // header.
    u32 at;  // offset from the header
    std::vector<u8> bytes;
    // The full expected score, not a difference from the base.
    int score;
  };
  // Base: map $20, chipset $00, region 1, valid checksum pair, reset $8000, SEI.
  const int base = 5 + 5 + 5 + 5 + 5 + 8 + 8 + 6;
  const std::vector<Row> rows = {
      {"base", 0, {}, base},
      {"map nibble 5", 21, {0x25}, base},
      {"map nibble 4", 21, {0x24}, base - 7},
      {"map mode $30 still fast LoROM", 21, {0x30}, base},
      {"map mode $40", 21, {0x40}, base - 9},
      {"chipset $60", 22, {0x60}, base - 7},
      {"chipset $E0", 22, {0xE0}, base},
      {"chipset nibble 7", 22, {0x07}, base - 7},
      {"chipset nibble 10", 22, {0x0A}, base},
      {"region 20", 25, {20}, base},
      {"region 21", 25, {21}, base - 7},
      {"checksum pair broken", 30, {0x12, 0x34}, base - 14},
      {"reset below $8000", 60, {0x00, 0x00}, base - 28},
      {"opcode CLC", 0x40, {0x18}, base},
      {"opcode JMP", 0x40, {0x4C}, base - 6 + 3},
      {"opcode BRK", 0x40, {0x00}, base - 12},
      {"opcode STP", 0x40, {0xDB}, base - 12},
      {"opcode NOP", 0x40, {0xEA}, base - 6},
  };
  for (const Row& r : rows) {
    // The builder is made afresh for each row, so a patched field never carries over into the next
    // score.
    RomHeaderSpec spec;
    spec.fix_checksum = false;  // checksum $0000 with complement $FFFF is a valid pair
    RomBuilder b = board(RomMap::LoRom, 0x8000, spec);
    // 0x40 past the header is offset 0 (the reset target): the first opcode.
    u32 at = r.at == 0x40 ? 0 : 0x7FC0 + r.at;
    // Patches go straight into the image after the header is written. The checksum pair therefore
    // stays as it was, and only the named field can move the score, except in the row that breaks
    // the pair itself.
    for (size_t i = 0; i < r.bytes.size(); i++) b.image[at + i] = r.bytes[i];
    RomHeader h;
    readHeader(b.image.data(), (u32)b.image.size(), 0x7FC0, &h);
    EXPECT_EQ(h.score, r.score) << r.what;
  }

  // A first opcode outside the data loses 20: -14, then -6 as if it were $FF.
  RomHeaderSpec spec;
  spec.fix_checksum = false;
  RomBuilder b(RomMap::LoRom, 0x8000, 0x00);
  // With reset $8000, a header at $7FC0 points to offset 0 and one at $FFC0 points to $8000. By
  // the same distance, a header at $40 points to before the start of the image, so there is no
  // opcode to read.
  b.header(spec, 0x40);
  RomHeader h;
  readHeader(b.image.data(), (u32)b.image.size(), 0x40, &h);
  EXPECT_EQ(h.score, base - 6 - 20);

  // Header bytes outside the data: not read.
  readHeader(b.image.data(), 0x8000, 0x7FF0, &h);
  EXPECT_EQ(h.score, kRomHeaderUnreadScore);
  EXPECT_EQ(h.kind, 0);
}

TEST(CartHeader, CandidateChoice) {
  // Equal scores at $7FC0 and $FFC0: the earlier candidate wins.
  {
    RomHeaderSpec spec;
    // A fixed checksum pair keeps the two headers byte for byte alike, so their scores can only
    // tie.
    spec.fix_checksum = false;
    RomBuilder b(RomMap::LoRom, 0x10000);
    // Each candidate has its own reset target: offset 0 for the header at $7FC0 and $8000 for the
    // one at $FFC0. Both need the SEI, or one would score lower and the tie would be lost.
    b.image[0] = 0x78;
    b.image[0x8000] = 0x78;
    b.header(spec, 0x7FC0);
    b.header(spec, 0xFFC0);
    CartHolder h;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cart_loadImage(h.cart, b.image.data(), (u32)b.image.size()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded_type(h.cart), "lorom");
  }
  // Nothing scores: $7FC0 wins as LoROM, and the loader says there was no header.
  {
    // cart_loadImage accepts an image with no recognisable header and only warns. Turning such
    // files away is the job of cart_image_problem, tested at the end.
    std::vector<u8> junk(0x20000, 0xFF);
    CartHolder h;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cart_loadImage(h.cart, junk.data(), (u32)junk.size()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded_type(h.cart), "lorom");
    EXPECT_EQ(h.cart->romFileSize, 0x20000u);
    EXPECT_NE(err.find("[cart] no internal header scores"), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------
// Mirroring

// Where the byte at image offset o comes from: a power-of-two length repeats
// whole; otherwise the largest power-of-two part stays and the rest mirrors
// within the next.
static u32 mirror_source(u32 o, u32 len) {
  if (o < len) return o;
  // Also ends the recursion: each step below removes the highest set bit of len, so the length
  // left over becomes a power of two in the end. len must not be 0.
  if (std::has_single_bit(len)) return o % len;
  // For len $28000 and o $39000, hi is $20000 and the tail is $8000 long. The tail offset $19000
  // wraps to $1000, so the byte comes from $21000.
  u32 hi = std::bit_floor(len);
  return hi + mirror_source(o - hi, len - hi);
}

TEST(CartMirror, RepeatsTheTailUpToAPowerOfTwo) {
  // $100000 is the case with nothing to mirror. In the others the tail has to repeat twice, or
  // four times for $28000, to fill the upper half.
  for (u32 len : {0x18000u, 0x28000u, 0x100000u, 0x180000u, 0x300000u}) {
    std::vector<u8> file = offset_image(len);
    RomBuilder b(RomMap::LoRom, len);
    b.image = file;
    b.put8(0x008000, 0x78);
    b.header(RomHeaderSpec{});
    // The expected bytes are taken back from the builder, because put8 and header have changed
    // some of the offset pattern.
    file = b.image;
    CartHolder h;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cart_loadImage(h.cart, file.data(), len));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(h.cart->romSize, std::bit_ceil(len));
    u32 bad = 0;
    // Stops after four mismatches; one wrong mirror would otherwise report a failure for thousands
    // of offsets.
    for (u32 o = 0; o < h.cart->romSize && bad < 4; o++) {
      if (h.cart->rom[o] != file[mirror_source(o, len)]) {
        ADD_FAILURE() << "len " << std::hex << len << " offset " << o;
        bad++;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// ROM pointers and battery RAM windows

namespace {

// What a bus address should reach. None also covers coprocessor registers, which are neither ROM
// nor battery RAM.
enum class Hit { Rom, Ram, None };
struct MapRow {
  u8 bank;
  u16 addr;
  Hit hit;
  // Counts from the start of cart->rom or cart->ram, depending on hit; unused for None.
  u32 offset;
};

// Loads an image whose bytes encode their offsets (1 MiB, 8 KiB battery RAM
// unless the header says otherwise).
void load_offset_board(Cart* cart, RomMap map, RomHeaderSpec spec, u32 size = 0x100000) {
  RomBuilder b(map, size);
  // The whole image is replaced first; doing this after put8 or header would wipe out what they
  // wrote.
  b.image = offset_image(size);
  b.put8(0x008000, 0x78);
  b.header(spec);
  testing::internal::CaptureStderr();
  // A fatal failure only leaves this helper, not the test that called it, so callers check ramSize
  // or the board type before they go on.
  ASSERT_TRUE(cart_loadImage(cart, b.image.data(), (u32)b.image.size()));
  testing::internal::GetCapturedStderr();
}

// Short form for plain boards. Size code 3 asks for 8 KiB, but chipset $00 has no battery, so
// passing it gives a board without RAM.
void load_offset_board(Cart* cart, RomMap map, u8 chipset = 0x02) {
  RomHeaderSpec spec;
  spec.cart_type = chipset;
  spec.ram_size_code = 3;
  load_offset_board(cart, map, spec);
}

void check_map(Cart* cart, const std::vector<MapRow>& rows) {
  // Neighbouring bytes differ, and the pattern repeats every 256 bytes. It equals the test value
  // $A5 only at offsets ending in $CE, so a row there could not show that a write took effect.
  for (i32 i = 0; i < cart->ramSize; i++) cart->ram[i] = (u8)(i * 7 + 3);
  for (const MapRow& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "$" << (int)r.bank << ":" << r.addr);
    const u8* p = cart_getRomPtr(cart, r.bank, r.addr);
    i32 ro = cart_ram_offset(cart, r.bank, r.addr, (u32)cart->ramSize);
    switch (r.hit) {
      case Hit::Rom:
        ASSERT_NE(p, nullptr);
        // Comparing the pointer's distance rather than the byte tells mirrors with equal contents
        // apart.
        EXPECT_EQ((u32)(p - cart->rom), r.offset);
        EXPECT_EQ(ro, -1);
        EXPECT_EQ(cart_read(cart, r.bank, r.addr), cart->rom[r.offset]);
        break;
      case Hit::Ram:
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(ro, (i32)r.offset);
        EXPECT_EQ(cart_read(cart, r.bank, r.addr), cart->ram[r.offset]);
        // Writes through the bus and then looks at the RAM array itself, so a read and a write
        // that are wrong in the same way cannot hide each other.
        cart_write(cart, r.bank, r.addr, 0xA5);
        EXPECT_EQ(cart->ram[r.offset], 0xA5);
        // Puts the pattern back, since several rows reach the same byte: $70:0000 and $70:2000 are
        // both offset 0.
        cart->ram[r.offset] = (u8)(r.offset * 7 + 3);
        break;
      case Hit::None:
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(ro, -1);
        // An address that reaches nothing must read as 0 here.
        EXPECT_EQ(cart_read(cart, r.bank, r.addr), 0);
        break;
    }
  }
}

}  // namespace

TEST(CartMap, LoRomRomAndBatteryRam) {
  CartHolder h;
  load_offset_board(h.cart, RomMap::LoRom);
  ASSERT_EQ(h.cart->ramSize, 0x2000);
  // ROM offsets are the low seven bank bits times $8000 plus the low 15 address bits, wrapped to 1
  // MiB. $41:1234 gives $209234, which wraps to $009234; $70:8000 gives $380000, which wraps to
  // $080000.
  check_map(h.cart, {
                        {0x00, 0x8000, Hit::Rom, 0x000000},
                        {0x00, 0xFFFC, Hit::Rom, 0x007FFC},
                        {0x01, 0x8000, Hit::Rom, 0x008000},
                        {0x1F, 0xFFFF, Hit::Rom, 0x0FFFFF},
                        {0x20, 0x8000, Hit::Rom, 0x000000},  // 1 MiB repeats
                        {0x80, 0x8004, Hit::Rom, 0x000004},
                        {0x40, 0x0000, Hit::Rom, 0x000000},
                        {0x41, 0x1234, Hit::Rom, 0x009234},
                        {0xC1, 0x1234, Hit::Rom, 0x009234},
                        {0xFF, 0xFFFC, Hit::Rom, 0x0FFFFC},
                        {0x70, 0x0000, Hit::Ram, 0x0000},
                        {0x70, 0x2000, Hit::Ram, 0x0000},  // 8 KiB repeats
                        {0x71, 0x0000, Hit::Ram, 0x0000},
                        {0x7D, 0x7FFF, Hit::Ram, 0x1FFF},
                        {0xF0, 0x1234, Hit::Ram, 0x1234},
                        {0xFE, 0x0010, Hit::Ram, 0x0010},  // banks $F0-$FF all map it
                        {0xFF, 0x7FFF, Hit::Ram, 0x1FFF},
                        {0x70, 0x8000, Hit::Rom, 0x080000},
                        {0x00, 0x6000, Hit::None, 0},
                        {0x3F, 0x7FFF, Hit::None, 0},
                        {0x7E, 0x8000, Hit::None, 0},
                        {0x7F, 0x0000, Hit::None, 0},
                    });
}

// The largest battery RAM a LoROM board maps (512 KiB) spreads over sixteen banks of
// 32 KiB: banks $78-$7D and $F8-$FF reach its upper half.
TEST(CartMap, LargestLoRomBatteryRamUsesEveryBankBit) {
  // The low four bank bits choose a 32 KiB slice: $7D:1234 is 13 x $8000 + $1234 = $69234.
  const struct {
    u8 bank;
    u16 address;
    i32 offset;
  } rows[] = {{0x70, 0x0000, 0x00000}, {0x77, 0x7FFF, 0x3FFFF}, {0x78, 0x0000, 0x40000},
              {0x7D, 0x1234, 0x69234}, {0xF8, 0x0010, 0x40010}, {0xFF, 0x7FFF, 0x7FFFF}};
  CartHolder h;
  std::vector<u8> rom = offset_image(0x80000);
  cart_load(h.cart, kCartLoRom, rom.data(), (i32)rom.size(), (i32)kCartMaxRamSize);
  for (const auto& r : rows)
    EXPECT_EQ(cart_ram_offset(h.cart, r.bank, r.address, kCartMaxRamSize), r.offset)
        << std::hex << int(r.bank) << ":" << r.address;
}

// An image whose size is not a power of two (loaded straight into the board, without
// the loader's mirroring) repeats whole past its end.
TEST(CartMap, ImageOfUnevenSizeRepeatsWhole) {
  CartHolder h;
  std::vector<u8> rom = offset_image(0x18000);
  cart_load(h.cart, kCartLoRom, rom.data(), (i32)rom.size(), 0);
  // The size stays uneven, so wrapping needs a true remainder. A mask of size - 1 would turn
  // offset $18004 into $10004 instead of $0004.
  ASSERT_EQ(h.cart->romSize, 0x18000u);
  const u8* p = cart_getRomPtr(h.cart, 0x03, 0x8004);  // offset $18004: $0004 again
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, h.cart->rom + 4);
  EXPECT_EQ(cart_read(h.cart, 0x05, 0x8008), rom[0x10008]);  // offset $28008
}

// The SuperFX RAM banks are $70 and $71, mirrored at $F0 and $F1.
TEST(CartMap, SuperFxRamBanks) {
  CartHolder h;
  std::vector<u8> rom = offset_image(0x100000);
  // $20000 bytes is two full 64 KiB banks, so $71 has memory of its own instead of repeating $70.
  cart_load(h.cart, kCartSuperFx, rom.data(), (i32)rom.size(), 0x20000);
  ASSERT_NE(h.cart->superfx, nullptr);
  // Both writes come before any read; if the two banks shared memory, the second write would spoil
  // the first value.
  cart_write(h.cart, 0x70, 0x0010, 0x11);
  cart_write(h.cart, 0x71, 0x0010, 0x22);
  EXPECT_EQ(cart_read(h.cart, 0x70, 0x0010), 0x11);
  EXPECT_EQ(cart_read(h.cart, 0x71, 0x0010), 0x22);
  EXPECT_EQ(cart_read(h.cart, 0xF0, 0x0010), 0x11);
  EXPECT_EQ(cart_read(h.cart, 0xF1, 0x0010), 0x22);
  EXPECT_EQ(cart_read(h.cart, 0x00, 0x6010), 0x11);  // the first 8 KiB in the system banks
}

TEST(CartMap, HiRomRomAndBatteryRam) {
  CartHolder h;
  load_offset_board(h.cart, RomMap::HiRom);
  ASSERT_EQ(h.cart->ramSize, 0x2000);
  // ROM offsets are the bank times $10000 plus the address, wrapped to 1 MiB: $3F:8000 gives
  // $3F8000, which wraps to $0F8000. Battery RAM shows 8 KiB per bank at $6000-$7FFF, so $00:7000
  // is offset $1000.
  check_map(h.cart, {
                        {0xC0, 0x0000, Hit::Rom, 0x000000},
                        {0xC0, 0xFFFC, Hit::Rom, 0x00FFFC},
                        {0xCF, 0x0000, Hit::Rom, 0x0F0000},
                        {0xD0, 0x0004, Hit::Rom, 0x000004},  // 1 MiB repeats
                        {0x40, 0x1234, Hit::Rom, 0x001234},
                        {0x00, 0x8000, Hit::Rom, 0x008000},
                        {0x80, 0x8000, Hit::Rom, 0x008000},
                        {0x0F, 0xFFFF, Hit::Rom, 0x0FFFFF},
                        {0x3F, 0x8000, Hit::Rom, 0x0F8000},
                        {0x00, 0x6000, Hit::Ram, 0x0000},
                        {0x00, 0x7000, Hit::Ram, 0x1000},
                        {0x20, 0x6000, Hit::Ram, 0x0000},
                        {0x21, 0x6000, Hit::Ram, 0x0000},  // slot $2000 masked to 8 KiB
                        {0xBF, 0x7FFF, Hit::Ram, 0x1FFF},
                        {0x00, 0x5FFF, Hit::None, 0},
                        {0x70, 0x0000, Hit::Rom, 0x000000},
                        {0x7E, 0x0000, Hit::None, 0},
                    });
}

TEST(CartMap, WithoutBatteryRamLoRomBanks70MapRom) {
  CartHolder h;
  // The header still carries RAM size code 3; the chipset byte $00 alone takes the RAM away and
  // lets ROM show through in these banks.
  load_offset_board(h.cart, RomMap::LoRom, 0x00);
  ASSERT_EQ(h.cart->ramSize, 0);
  check_map(h.cart, {{0x70, 0x0000, Hit::Rom, 0x080000}, {0xF0, 0x1234, Hit::Rom, 0x081234}});
}

TEST(CartMap, Dsp1Boards) {
  {
    RomHeaderSpec spec;
    spec.cart_type = 0x03;
    spec.map_mode = 0x20;
    spec.ram_size_code = 3;
    CartHolder h;
    load_offset_board(h.cart, RomMap::LoRom, spec);
    ASSERT_EQ(loaded_type(h.cart), "dsp1");
    ASSERT_EQ(h.cart->ramSize, 0x2000);
    // The chip's registers take $6000-$7FFF in the low banks, and battery RAM has that window from
    // bank $20 on. The register rows count as None because they have neither a ROM pointer nor a
    // RAM offset and read as 0.
    check_map(h.cart, {
                          {0x9F, 0x7000, Hit::None, 0},  // status register: all bits clear after reset
                          {0x00, 0x6000, Hit::None, 0},  // data register (no firmware: DR stays 0)
                          {0x20, 0x6000, Hit::Ram, 0x0000},
                          {0x3F, 0x7FFF, Hit::Ram, 0x1FFF},
                          {0xA0, 0x6123, Hit::Ram, 0x0123},
                          {0x70, 0x0000, Hit::Ram, 0x0000},
                          {0xF1, 0x0010, Hit::Ram, 0x0010},
                          {0x00, 0x8000, Hit::Rom, 0x000000},
                          {0x40, 0x0004, Hit::Rom, 0x000004},
                      });
  }
  {
    RomHeaderSpec spec;
    // The title matters: the same chipset and map bytes under another name are refused in the last
    // block.
    spec.title = "SUPER MARIO KART";
    spec.cart_type = 0x05;
    spec.map_mode = 0x31;
    // Gives 2 KiB, smaller than the 8 KiB window, so the RAM repeats inside one bank: $20:6800 is
    // offset 0 again.
    spec.ram_size_code = 1;
    CartHolder h;
    load_offset_board(h.cart, RomMap::HiRom, spec, 0x80000);
    ASSERT_EQ(loaded_type(h.cart), "dsp1_hirom");
    ASSERT_EQ(h.cart->ramSize, 0x800);
    check_map(h.cart, {
                          {0x00, 0x6000, Hit::None, 0},
                          {0x20, 0x6000, Hit::Ram, 0x000},
                          {0x20, 0x6800, Hit::Ram, 0x000},
                          {0x21, 0x6010, Hit::Ram, 0x010},
                          {0xBF, 0x7FFF, Hit::Ram, 0x7FF},
                          {0xC0, 0x0000, Hit::Rom, 0x00000},
                          {0x00, 0x8000, Hit::Rom, 0x08000},
                          {0x70, 0x0000, Hit::Rom, 0x00000},
                      });
  }
  {
    // The same board under any other title is refused.
    RomHeaderSpec spec;
    spec.title = "ZV DSP HIROM";
    spec.cart_type = 0x05;
    spec.map_mode = 0x31;
    RomBuilder b(RomMap::HiRom, 0x80000);
    b.image = offset_image(0x80000);
    b.header(spec);
    CartHolder h;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cart_loadImage(h.cart, b.image.data(), (u32)b.image.size()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unsupported NEC DSP board (map=31, cartridge type=05)"),
              std::string::npos);
  }
}

TEST(CartMap, EmptyCartridgeMapsNothing) {
  CartHolder h;
  EXPECT_EQ(h.cart->type, kCartUnknown);
  EXPECT_EQ(cart_getRomPtr(h.cart, 0x00, 0x8000), nullptr);
  EXPECT_EQ(cart_read(h.cart, 0x00, 0x8000), 0);
  // No result to check: the write only has to return without touching RAM that is not there. The
  // null calls below must likewise answer as an empty cartridge does.
  cart_write(h.cart, 0x70, 0x0000, 1);
  EXPECT_EQ(cart_getRomPtr(nullptr, 0x00, 0x8000), nullptr);
  EXPECT_EQ(cart_read(nullptr, 0x00, 0x8000), 0);
}

// ---------------------------------------------------------------------------
// Load failures: one clear line, false, and the loaded cartridge kept

namespace {

// An image the loader must turn away. message is the complete stderr output, newline included, so
// an extra line also fails.
struct Refusal {
  const char* name;
  std::vector<u8> data;
  const char* message;
};

}  // namespace

TEST(CartLoad, RefusalsKeepTheLoadedCartridge) {
  RomHeaderSpec dsp;
  dsp.cart_type = 0x03;
  dsp.map_mode = 0x21;
  // The too large file is the limit plus 513 bytes, one more than the largest image with a
  // 512-byte copier header in front. The unsupported DSP case pairs a valid HiROM header with a
  // chipset accepted only on other boards.
  std::vector<Refusal> cases = {
      {"empty", {}, "[cart] Failed to load rom: rom too small (0 bytes)\n"},
      {"one byte short", std::vector<u8>(0x7FFF, 0xEA), "[cart] Failed to load rom: rom too small (32767 bytes)\n"},
      {"too large", std::vector<u8>(kCartMaxRomFile + 513, 0),
       "[cart] Failed to load rom: rom too large (33554945 bytes, at most 33554432)\n"},
      {"unsupported dsp", board(RomMap::HiRom, 0x10000, dsp).build(),
       "[cart] Failed to load rom: unsupported NEC DSP board (map=21, cartridge type=03)\n"},
  };
  // One cart goes through all the refusals in turn, so damage done by any of them shows in the
  // checks that follow it.
  CartHolder h;
  std::vector<u8> good = board(RomMap::LoRom, 0x8000, RomHeaderSpec{}).build();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cart_loadImage(h.cart, good.data(), (u32)good.size()));
  testing::internal::GetCapturedStderr();
  for (const Refusal& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cart_loadImage(h.cart, c.data.data(), (u32)c.data.size())) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message) << c.name;
    EXPECT_EQ(h.cart->type, kCartLoRom) << c.name;
    EXPECT_EQ(h.cart->romSize, 0x8000u) << c.name;
    EXPECT_EQ(0, std::memcmp(h.cart->rom, good.data(), good.size())) << c.name;
  }
}

TEST(CartLoad, FromFiles) {
  // Declared before the console and alive until after snes_free, because the console is given a
  // pointer into it.
  std::vector<u8> wram(kSnesWramSize);
  Snes* snes = snes_init(wram.data());
  ASSERT_NE(snes, nullptr);
  std::string dir = testing::TempDir();

  // A headered .smc file loads like the bare image.
  RomHeaderSpec spec;
  spec.cart_type = 0x02;
  spec.ram_size_code = 1;
  RomBuilder b = board(RomMap::HiRom, 0x20000, spec);
  std::string smc = dir + "/cart_test_rom.smc";
  ASSERT_TRUE(zvtest::write_rom_file(smc, b.build(true)));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(snes_loadRomFile(snes, smc.c_str()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes->cart->type, kCartHiRom);
  EXPECT_EQ(snes->cart->romFileSize, 0x20000u);
  EXPECT_EQ(snes->cart->ramSize, 2048);
  // Matches from the first byte, so the copier header was dropped before the image was stored;
  // romFileSize leaves it out too.
  EXPECT_EQ(0, std::memcmp(snes->cart->rom, b.image.data(), b.image.size()));
  std::remove(smc.c_str());

  // Failures: one bracketed line each, the cartridge untouched.
  struct Bad {
    std::string path;
    // Only the start of the line is compared, as the rest can hold a path or other details.
    const char* starts;
  };
  std::string empty = dir + "/cart_test_empty.sfc";
  ASSERT_TRUE(zvtest::write_rom_file(empty, {}));
  // The directory row expects just "cannot ", since whether a directory fails on opening or on
  // reading depends on the platform.
  for (const Bad& bad : {Bad{dir + "/cart_test_missing.sfc", "[cart] Failed to load rom: cannot open '"},
                         Bad{dir, "[cart] Failed to load rom: cannot "},
                         Bad{empty, "[cart] Failed to load rom: rom too small (0 bytes)"}, Bad{"", "[cart] "}}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(snes_loadRomFile(snes, bad.path.c_str())) << bad.path;
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can only match at the very start, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(err.rfind(bad.starts, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Still the HiROM cart loaded from the .smc file above: a failed load must not replace or
    // clear it.
    EXPECT_EQ(snes->cart->type, kCartHiRom);
  }
  std::remove(empty.c_str());
  EXPECT_FALSE(snes_loadRomFile(snes, nullptr));
  snes_free(snes);
}

TEST(CartLoad, AssembledFixtures) {
  std::vector<u8> wram(kSnesWramSize);
  Snes* snes = snes_init(wram.data());
  ASSERT_NE(snes, nullptr);
  // Both files go into the same console, so the second load also replaces a cartridge that is
  // already in place.
  for (auto [file, type] : {std::pair{"hello.sfc", kCartLoRom}, std::pair{"hello_hi.sfc", kCartHiRom}}) {
    std::string path = zvtest::fixture_dir() + "/" + file;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(snes_loadRomFile(snes, path.c_str())) << path;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(snes->cart->type, type) << file;
  }
  snes_free(snes);
}

// ---------------------------------------------------------------------------
// Savestate block

TEST(CartState, BatteryRamRoundTripAndShortStream) {
  CartHolder h;
  load_offset_board(h.cart, RomMap::LoRom);
  for (i32 i = 0; i < h.cart->ramSize; i++) h.cart->ram[i] = (u8)(i ^ 0x5A);
  std::vector<u8> saved(h.cart->ram, h.cart->ram + h.cart->ramSize);

  // Exactly as large as the battery RAM. Ending at position $2000 without failing shows that this
  // board's block is the RAM bytes and nothing more.
  std::vector<u8> buf(0x2000);
  StateStream s = state_stream_memory(buf.data(), buf.size(), true);
  cart_saveload(h.cart, &s);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(s.position, 0x2000u);

  // Cleared so that the comparison can only pass if the load really writes the bytes back.
  std::memset(h.cart->ram, 0, 0x2000);
  StateStream l = state_stream_memory(buf.data(), buf.size(), false);
  cart_saveload(h.cart, &l);
  ASSERT_FALSE(l.failed);
  EXPECT_EQ(0, std::memcmp(h.cart->ram, saved.data(), saved.size()));

  // A stream that ends early fails and leaves the battery RAM alone.
  h.cart->ram[5] = 0xEE;
  StateStream shortLoad = state_stream_memory(buf.data(), 100, false);
  cart_saveload(h.cart, &shortLoad);
  EXPECT_TRUE(shortLoad.failed);
  EXPECT_EQ(h.cart->ram[5], 0xEE);
}

TEST(CartClock, NotesAndSources) {
  CartHolder h;
  cart_note_cpu_bus(h.cart, 0x12, 0x3456);
  // Bank and address are joined as bank << 16 | address.
  EXPECT_EQ(h.cart->cpuBusAddress, 0x123456u);
  u64 clock = 7;
  cart_set_master_clock_source(h.cart, &clock);
  // The cart keeps the address of the clock, not its value, so the variable has to stay alive for
  // as long as the cart may read it.
  EXPECT_EQ(h.cart->masterClockSource, &clock);
  // These null calls have no result to check; they pass by returning.
  cart_note_cpu_bus(nullptr, 0, 0);
  cart_set_master_clock_source(nullptr, &clock);
  cart_sync_coprocessors(nullptr, 0);
  cart_reset(nullptr);
  EXPECT_STREQ(cart_type_name(kCartDsp1HiRom), "dsp1_hirom");
  EXPECT_STREQ(cart_type_name(200), "unknown");
}

// The program refuses a file that reads as no cartridge before it runs it:
// every assembled fixture and public test ROM reads as one, and so does an
// image whose only header mark is a text title or its checksum pair; random
// bytes and an image with no map mode byte do not.
TEST(CartImageProblem, RealImagesPassAndRandomBytesDoNot) {
  char why[256];
  int seen = 0;
  for (const std::string& root : {zvtest::fixture_dir(), zvtest::testdata_dir()}) {
    std::error_code ec;
    // The error_code forms do not throw, so a missing directory just ends the loop. The check on
    // seen below keeps the test from passing when no ROM was found at all.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (ext != ".sfc" && ext != ".smc") continue;
      const std::vector<u8> image = zvtest::read_file(it->path().string());
      EXPECT_EQ(cart_image_problem(image.data(), (u32)image.size(), why, sizeof why), nullptr) << it->path();
      seen++;
    }
  }
  EXPECT_GT(seen, 0) << "no fixture ROMs were found";
  std::vector<u8> image(1u << 20);
  // A fixed seed gives the same bytes on every run. It carries on from round to round, so each
  // image differs, and the top byte is used because the low bits of such a generator repeat
  // quickly.
  u32 seed = 7;
  for (int round = 0; round < 64; round++) {
    for (u8& b : image) b = (u8)((seed = seed * 1664525u + 1013904223u) >> 24);
    EXPECT_NE(cart_image_problem(image.data(), (u32)image.size(), why, sizeof why), nullptr) << round;
  }
  // A LoROM header of its own: map mode $20, reset $8000, a text title; then
  // the title broken but the checksum pair whole; then the map byte gone.
  std::vector<u8> rom(0x8000, 0xFF);
  // Exactly 21 bytes, filling $7FC0-$7FD4 up to the map mode byte at $7FD5.
  std::memcpy(&rom[0x7FC0], "HOMEBREW TEST        ", 21);
  rom[0x7FD5] = 0x20;
  rom[0x7FFC] = 0x00;
  rom[0x7FFD] = 0x80;
  // The checksum fields are still $FFFF and $FFFF, which is no valid pair, so the title alone
  // carries this image.
  EXPECT_EQ(cart_image_problem(rom.data(), (u32)rom.size(), why, sizeof why), nullptr);
  // One control character spoils the title; with no valid checksum pair either, the image is now
  // refused.
  rom[0x7FC0] = 0x01;
  EXPECT_NE(cart_image_problem(rom.data(), (u32)rom.size(), why, sizeof why), nullptr);
  // Complement $1234 and checksum $EDCB, low byte first, add up to $FFFF. They need not match the
  // real sum of the image: a consistent pair is enough.
  rom[0x7FDC] = 0x34, rom[0x7FDD] = 0x12, rom[0x7FDE] = 0xCB, rom[0x7FDF] = 0xED;
  EXPECT_EQ(cart_image_problem(rom.data(), (u32)rom.size(), why, sizeof why), nullptr);
  // The reset vector and checksum pair are still good, so this shows that a valid map mode is
  // required and not merely one mark among several.
  rom[0x7FD5] = 0x80;
  EXPECT_STREQ(cart_image_problem(rom.data(), (u32)rom.size(), why, sizeof why),
               "it holds no cartridge header (no map mode, reset vector and checksum or title at $7FC0 or $FFC0)");
}
