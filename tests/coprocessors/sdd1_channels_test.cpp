// S-DD1 streams per channel: every channel's registers, word-sized and zero sizes,
// a stream restarted by clearing its $4801 bit, the last mapped ROM byte, and
// savestates taken mid-stream.
#include <gtest/gtest.h>

#include <vector>

#include "base/state_stream.h"
#include "snes/coprocessors/sdd1.h"
#include "tests/support/state_image.h"

namespace {

// A ROM of mixed bytes: any byte run is a valid stream, and its output varies.
struct Board {
  std::vector<u8> rom;
  Sdd1* sdd1;
  explicit Board(u32 size = 2u << 20) : rom(size) {
    u32 x = 0x5DD1;
    for (u8& b : rom) {
      x = x * 1103515245u + 12345u;
      b = (u8)(x >> 16);
    }
    sdd1 = sdd1_create(rom.data(), (i32)size, nullptr, 0);
    sdd1_reset(sdd1);
  }
  ~Board() { sdd1_destroy(sdd1); }
  // What the decompressor makes of the stream at `address` (count up to 65536).
  std::vector<u8> expected(u32 address, u32 count) {
    std::vector<u8> out(count);
    Sdd1Decoder d{};
    d.input = sdd1_read_from_stream;
    d.context = sdd1;
    d.length = count & 0xFFFF;
    sdd1_prepare(&d, address);
    sdd1_ol_launch(&d, out.data());
    return out;
  }
  // A1T/A1B and DAS of one channel, as the program writes them. The size's low
  // byte is written twice so a stale low byte would show.
  void cpu_channel(int ch, u32 address, u16 size) {
    const u16 base = (u16)(0x4302 + ch * 0x10);
    sdd1_dma_channel_write(sdd1, base + 0, (u8)address);
    sdd1_dma_channel_write(sdd1, base + 1, (u8)(address >> 8));
    sdd1_dma_channel_write(sdd1, base + 2, (u8)(address >> 16));
    sdd1_dma_channel_write(sdd1, base + 3, 0xFF);
    sdd1_dma_channel_write(sdd1, base + 4, (u8)(size >> 8));
    sdd1_dma_channel_write(sdd1, base + 3, (u8)size);
  }
  void enable(u8 channels) {
    sdd1_write(sdd1, 0x4800, channels);
    sdd1_write(sdd1, 0x4801, channels);
  }
  std::vector<u8> cpu_bytes(u32 address, u32 count) {
    std::vector<u8> got;
    u8 byte = 0;
    for (u32 i = 0; i < count && sdd1_cpu_read(sdd1, address, &byte); i++) got.push_back(byte);
    return got;
  }
};

TEST(Sdd1Channels, EveryChannelsCpuStreamHasItsOwnAddressAndSize) {
  struct Case {
    int channel;
    u16 size;  // 0 means 65536
  } cases[] = {{0, 0x0001}, {1, 0x0102}, {2, 0x00FF}, {3, 0x0203}, {4, 0x0010}, {5, 0x0100}, {6, 0x0307},
               {7, 0x0101}, {3, 0x0000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " size " << c.size);
    Board b;
    const u32 address = 0xC10000 + (u32)c.channel * 0x1111;
    const u32 n = c.size == 0 ? 65536 : c.size;
    b.cpu_channel(c.channel, address, c.size);
    b.enable((u8)(1u << c.channel));
    EXPECT_EQ(b.cpu_bytes(address, n + 1), b.expected(address, n));
    EXPECT_EQ(sdd1_read(b.sdd1, 0x4801), 0) << "the stream's end clears its bit";
  }
}

TEST(Sdd1Channels, ClearingAChannelsBitRestartsItsStreamAndKeepsItsRegisters) {
  Board b;
  const u32 a1 = 0xC23456, a2 = 0xC34567;
  b.cpu_channel(1, a1, 40);
  b.cpu_channel(2, a2, 40);
  b.enable(0x06);
  const std::vector<u8> whole = b.expected(a1, 40);
  EXPECT_EQ(b.cpu_bytes(a1, 5), std::vector<u8>(whole.begin(), whole.begin() + 5));
  EXPECT_EQ(b.cpu_bytes(a2, 3), std::vector<u8>(b.expected(a2, 3)));
  sdd1_write(b.sdd1, 0x4801, 0x04);  // channel 1 off, its neighbour on
  sdd1_write(b.sdd1, 0x4801, 0x06);
  EXPECT_EQ(b.cpu_bytes(a1, 41), whole) << "channel 1 starts again with its size";
  const std::vector<u8> rest = b.expected(a2, 40);
  EXPECT_EQ(b.cpu_bytes(a2, 37), std::vector<u8>(rest.begin() + 3, rest.end())) << "channel 2 went on";
}

TEST(Sdd1Channels, EveryChannelsDmaDecompresses) {
  for (int ch = 0; ch < 8; ch++) {
    SCOPED_TRACE(ch);
    Board b;
    const u32 address = 0xC01000 + (u32)ch * 0x777;
    b.enable((u8)(1u << ch));
    sdd1_dma_init(b.sdd1, ch, address, 300);
    ASSERT_TRUE(sdd1_dma_active(b.sdd1, ch));
    std::vector<u8> got;
    while (sdd1_dma_active(b.sdd1, ch) && got.size() < 400) got.push_back(sdd1_dma_get_byte(b.sdd1, ch));
    EXPECT_EQ(got, b.expected(address, 300));
    EXPECT_EQ(sdd1_read(b.sdd1, 0x4801), 0);
  }
}

TEST(Sdd1Channels, TheRomsLastByteIsMappedAndTheNextIsNot) {
  Board b(0x180000);
  sdd1_write(b.sdd1, 0x4804, 0x01);  // $C0-$CF: the second MiB
  EXPECT_EQ(sdd1_mmc_offset(b.sdd1, 0xC7FFFF), 0x17FFFFu);
  EXPECT_EQ(sdd1_mmc_read(b.sdd1, 0xC7FFFF), b.rom[0x17FFFF]);
  EXPECT_EQ(sdd1_mmc_offset(b.sdd1, 0xC80000), kSdd1Unmapped);
  EXPECT_EQ(sdd1_mmc_read(b.sdd1, 0xC80000), 0);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x2F, 0xFFFF), 0x17FFFFu);
  EXPECT_EQ(sdd1_lorom_window_offset(b.sdd1, 0x30, 0x8000), kSdd1Unmapped);
}

std::vector<u8> save(Sdd1* chip) { return zvtest::saved_image(chip, sdd1_saveload); }
bool load(Sdd1* chip, std::vector<u8> image) {
  StateStream in = state_stream_memory(image.data(), image.size(), false);
  sdd1_saveload(chip, &in);
  return !in.failed;
}

TEST(Sdd1Channels, AStateResumesTheStreamAtItsByte) {
  Board b;
  b.enable(0x01);
  sdd1_dma_init(b.sdd1, 0, 0xC05000, 100);
  for (int i = 0; i < 10; i++) sdd1_dma_get_byte(b.sdd1, 0);
  const std::vector<u8> image = save(b.sdd1);
  std::vector<u8> next;
  for (int i = 0; i < 20; i++) next.push_back(sdd1_dma_get_byte(b.sdd1, 0));
  ASSERT_TRUE(load(b.sdd1, image));
  std::vector<u8> again;
  for (int i = 0; i < 20; i++) again.push_back(sdd1_dma_get_byte(b.sdd1, 0));
  EXPECT_EQ(again, next);
  const std::vector<u8> stream = b.expected(0xC05000, 30);
  EXPECT_EQ(again, std::vector<u8>(stream.begin() + 10, stream.end()));

  // The live buffer holds another stream now: the loaded channel is cleared.
  sdd1_write(b.sdd1, 0x4801, 0x01);
  sdd1_dma_init(b.sdd1, 0, 0xC06000, 100);
  sdd1_dma_get_byte(b.sdd1, 0);
  ASSERT_TRUE(load(b.sdd1, image));
  EXPECT_FALSE(sdd1_dma_active(b.sdd1, 0));
}

TEST(Sdd1Channels, AWholeBankTransferLoadsAndBankRegisterBitsAreChecked) {
  Board b;
  b.enable(0x01);
  sdd1_dma_init(b.sdd1, 0, 0xC00000, 0);  // 65536 bytes to go
  const std::vector<u8> image = save(b.sdd1);
  Board other;
  ASSERT_TRUE(load(other.sdd1, image));
  EXPECT_TRUE(sdd1_dma_active(other.sdd1, 0));
  // Bits 4-6 of a bank register are never set by the chip.
  for (u8 bit : {0x10, 0x20, 0x40}) {
    std::vector<u8> bad = image;
    bad[2 + (bit >> 5)] |= bit;
    EXPECT_FALSE(load(other.sdd1, bad)) << (int)bit;
  }
}

// The whole-run entry points against each other, at their bounds.
TEST(Sdd1Runs, RomCopyRunMatchesTheMappedRunUpToTheRomsEnd) {
  // One spare byte past the ROM the chip is told about: it must never be read.
  Board b(0x100001);
  b.rom[0x100000] = 0xFF;
  Sdd1* chip = sdd1_create(b.rom.data(), 0x100000, nullptr, 0);
  sdd1_reset(chip);
  for (u32 address : {0xC01234u, 0xCFFF00u, 0xCFFFF0u}) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    std::vector<u8> mapped(700), copied(700, 0xAA);
    ASSERT_EQ(sdd1_decompress_to_buf(chip, address, 700, mapped.data(), 700), 700u);
    ASSERT_EQ(sdd1_test_decompress(chip, address, 700, copied.data(), 700), 700u);
    EXPECT_EQ(copied, mapped);
  }
  sdd1_destroy(chip);
  // 65536 asked for: the run stops one short, as every whole run does.
  std::vector<u8> out(65537, 0xAA);
  EXPECT_EQ(sdd1_decompress_to_buf(b.sdd1, 0xC00000, 65536, out.data(), 65537), 65535u);
  EXPECT_EQ(out[65535], 0xAA);
}

TEST(Sdd1Runs, AnOddLengthLeavesTheNextByteAlone) {
  std::vector<u8> in(256);
  for (size_t i = 0; i < in.size(); i++) in[i] = (u8)(i * 73 + 5);
  for (u8 header : {0x00, 0x40, 0x80, 0xC0}) {
    for (u32 length : {1u, 3u, 17u}) {
      SCOPED_TRACE(testing::Message() << "header " << (int)header << " length " << length);
      in[0] = (u8)(header | (in[0] & 0x3F));
      std::vector<u8> out(length + 1, 0x5A);
      sdd1_decompress(out.data(), in.data(), length);
      EXPECT_EQ(out[length], 0x5A);
    }
  }
}

}  // namespace
