// The stream forms: bounds of the memory transfer and its look-ahead, the probe
// transfer, failure marking and the remaining-bytes query for memory and files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/state_stream.h"
#include "tests/support/support.h"

namespace {

// One stream goes through a good read, an overrun and a later read, so each check relies on the
// position and failed flag left by the step before.
TEST(StateStreamMemory, TransfersStopAtCapacityAndStayFailed) {
  u8 buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  StateStream s = state_stream_memory(buf, sizeof buf, false);
  u32 a = 0;
  state_field(&s, &a);
  // The bytes 1, 2, 3, 4 are read lowest first, giving 0x04030201.
  EXPECT_EQ(a, 0x04030201u);
  u64 b = 0;
  state_field(&s, &b);  // 4 left, 8 asked
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(b, 0u);
  // The refused read takes no part of what was left: position stays at 4, not 8.
  EXPECT_EQ(s.position, 4u);
  u8 c = 0;
  state_field(&s, &c);  // a failed stream ignores everything after
  EXPECT_EQ(c, 0);
  EXPECT_EQ(RtlStateBytesRemaining(&s), kStateBytesUnknown);

  // Position + count wrapping 64 bits fails instead of passing the bound.
  StateStream w = state_stream_memory(buf, sizeof buf, false, 4);
  // The count is 2^64 - 2, so 4 + count wraps to 2, which a plain sum compared with the capacity
  // of 8 would accept.
  memory_sli_func(&w, &a, ~0ull - 1);
  EXPECT_TRUE(w.failed);

  // Measuring: a saving stream without buffer counts, a loading one fails.
  StateStream m = state_stream_memory(nullptr, 0, true);
  state_bytes(&m, buf, 5);
  state_field(&m, &a);
  EXPECT_FALSE(m.failed);
  // 5 raw bytes plus a 4-byte field, counted with no buffer behind them.
  EXPECT_EQ(m.position, 9u);
  StateStream l = state_stream_memory(nullptr, 0, false);
  state_field(&l, &a);
  EXPECT_TRUE(l.failed);
}

// The watch matches on pointer and length together and stores the position before the matching
// transfer, counted from the stream's starting position of 8.
TEST(StateStreamMemory, WatchRecordsWhereTheWatchedTransferBegan) {
  u8 block[16] = {};
  u64 at = ~0ull;
  StateStream m = state_stream_memory(nullptr, 0, true, 8);
  m.watch_data = block;
  m.watch_length = sizeof block;
  m.watch_result = &at;
  u32 x = 0;
  state_field(&m, &x);
  state_bytes(&m, block, 8);  // same pointer, other length: not it
  state_bytes(&m, block, sizeof block);
  // Start 8, then the 4-byte field, then the 8-byte transfer that did not match: 20.
  EXPECT_EQ(at, 8u + 4 + 8);
}

TEST(StateStreamMemory, PeekAndProbeRespectTheBytesLeft) {
  u8 buf[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  StateStream s = state_stream_memory(buf, sizeof buf, false, 4);
  u8 out[4] = {};
  struct Case {
    u64 offset, count;
    bool ok;
  };
  // Offsets count from position 4, so 8 bytes are left. {5, 4} would end at 13 of 12; {8, 0} sits
  // exactly on the end, while {9, 0} is past it even with nothing to copy; {~0ull, 2} would wrap
  // to 5.
  const Case cases[] = {{0, 4, true}, {4, 4, true}, {5, 4, false}, {8, 0, true}, {9, 0, false}, {~0ull, 2, false}};
  for (const auto& c : cases) EXPECT_EQ(memory_sli_peek(&s, c.offset, out, c.count), c.ok) << c.offset;
  EXPECT_TRUE(memory_sli_peek(&s, 4, out, 4));
  // Peeking has not moved the position, so offset 4 is still buf[8].
  EXPECT_EQ(out[0], 8);
  StateStream saving = state_stream_memory(buf, sizeof buf, true);
  EXPECT_FALSE(memory_sli_peek(&saving, 0, out, 1));

  StateStream p = state_stream_memory(buf, sizeof buf, false, 4);
  // Only the transfer function is swapped; the bounds and position are still those of the memory
  // stream, so the probe uses up the 8 bytes left and fails on the ninth.
  p.transfer = snapshot_check_func;
  u8 untouched[8] = {0xEE};
  state_bytes(&p, untouched, 8);
  EXPECT_FALSE(p.failed);
  EXPECT_EQ(untouched[0], 0xEE);  // the probe moves no bytes
  EXPECT_EQ(RtlStateBytesRemaining(&p), 0u);
  state_bytes(&p, untouched, 1);
  EXPECT_TRUE(p.failed);
}

TEST(StateStreamFile, RemainingBytesAndFailureMarking) {
  std::string path = zvtest::build_dir() + "/state_stream_file.bin";
  FILE* f = std::fopen(path.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  u8 data[100] = {};
  std::fwrite(data, 1, sizeof data, f);
  std::fseek(f, 30, SEEK_SET);
  StateStream s = state_stream_file(f, false);
  // Counted from the file's current offset: 100 - 30.
  EXPECT_EQ(RtlStateBytesRemaining(&s), 70u);
  u8 tmp[10];
  state_bytes(&s, tmp, 10);
  EXPECT_EQ(RtlStateBytesRemaining(&s), 60u);
  state_bytes(&s, tmp, 10);
  state_bytes(&s, data, 70);  // only 50 left
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(RtlStateBytesRemaining(&s), kStateBytesUnknown);
  StateStream w = state_stream_file(f, true);
  EXPECT_EQ(RtlStateBytesRemaining(&w), kStateBytesUnknown);
  std::fclose(f);
  std::filesystem::remove(path);

  // Failure marking leaves records of other forms alone.
  StateStream other{};
  // A transfer function that is none of the library's own, so the failure call must not touch this
  // record.
  other.transfer = [](StateStream*, void*, u64) {};
  RtlStateStreamFail(&other);
  EXPECT_FALSE(other.failed);
  RtlStateStreamFail(nullptr);
  EXPECT_EQ(RtlStateBytesRemaining(nullptr), kStateBytesUnknown);
}

}  // namespace

namespace {

// Both ways of saving must agree in bytes and in position, and the array load then reads the image
// written field by field, so either form can read the other's data.
TEST(StateStreamMemory, ArrayTransferGivesTheBytesOfFieldByField) {
  u16 words[5] = {0x0102, 0x0304, 0xA0B0, 0xFFFF, 0x0001};
  u8 one[10], other[10];
  StateStream a = state_stream_memory(one, sizeof one, true);
  for (u16& w : words) state_field(&a, &w);
  StateStream b = state_stream_memory(other, sizeof other, true);
  state_array(&b, words, 5);
  EXPECT_EQ(std::memcmp(one, other, sizeof one), 0);
  EXPECT_EQ(a.position, b.position);
  u16 back[5] = {};
  StateStream l = state_stream_memory(one, sizeof one, false);
  state_array(&l, back, 5);
  EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
}

}  // namespace
