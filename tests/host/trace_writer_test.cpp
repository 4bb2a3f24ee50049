// The bounded byte ring and the two disk writers built on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/diag/trace_writer.h"
#include "base/fnv.h"
#include "tests/host/host_scratch.h"

using zvtest::read_text;
using zvtest::ScratchDir;

namespace {

// Drives the byte ring directly, then checks the two disk writers by the files and error strings
// they leave behind. In the ring tests the reader owns its position: copying leaves that position
// alone, and releasing hands the bytes back to the producer. The writers accept data now and do
// their file work later, so a write can succeed and the failure show up only at close or destroy.
// That is also why the tests call read_text only after the writer has been closed or destroyed. An
// error, once set, sticks: later writes are refused and the closing call returns the same message.
bool put(TraceRing* r, const std::string& s) {
  const void* parts[1] = {s.data()};
  const u64 lengths[1] = {s.size()};
  return trace_ring_put(r, parts, lengths, 1);
}

std::string take(TraceRing* r, u64* pos, u64 n) {
  std::string s(n, '\0');
  // Copy must come before release, because released space may be overwritten by the producer at
  // once. The position only grows and is not wrapped by the caller: in the first test it goes from
  // 0 to 15 and then to 24 on a 16-byte ring.
  trace_ring_copy(r, *pos, s.data(), n);
  *pos += n;
  trace_ring_release(r, *pos);
  return s;
}

}  // namespace

// Records wrap at the end of the ring, a length word straddling it included,
// and a record fits only when one byte stays free after it.
TEST(TraceRing, RecordsWrapAndFullRingsRefuse) {
  TraceRing r;
  ASSERT_TRUE(trace_ring_init(&r, 16));
  EXPECT_FALSE(put(&r, std::string(16, 'x')));
  EXPECT_TRUE(put(&r, std::string(15, 'x')));  // 15 + 1 free
  EXPECT_FALSE(put(&r, "y"));
  u64 pos = 0;
  EXPECT_EQ(take(&r, &pos, 15), std::string(15, 'x'));
  EXPECT_EQ(trace_ring_available(&r, pos), 0u);

  // Position 15: a length word and a row written as two parts, crossing the end.
  u8 word[4] = {5, 0, 0, 0};
  const char* row = "hello";
  const void* parts[2] = {word, row};
  const u64 lengths[2] = {4, 5};
  ASSERT_TRUE(trace_ring_put(&r, parts, lengths, 2));
  ASSERT_EQ(trace_ring_available(&r, pos), 9u);
  std::string back = take(&r, &pos, 9);
  // The explicit length 4 matters, since the word holds zero bytes that would end a plain C string
  // after the first one.
  EXPECT_EQ(std::string(back.data(), 4), std::string("\x05\0\0\0", 4));
  EXPECT_EQ(back.substr(4), "hello");
  trace_ring_free(&r);
}

// One producer and one consumer thread through a small ring: every record
// arrives whole and in order however the records fall across the end.
TEST(TraceRing, ProducerAndConsumerThreadsAgree) {
  TraceRing r;
  // Nine successive records take 4 + 5 + ... + 12 = 72 bytes, which moves the start by 11 modulo
  // 61. As 61 is prime, the starts of these groups pass through all 61 offsets, so records get
  // split at many different points.
  ASSERT_TRUE(trace_ring_init(&r, 61));
  constexpr u32 kRecords = 200000;
  std::thread producer([&] {
    for (u32 i = 0; i < kRecords; i++) {
      u8 rec[12];
      u32 n = 4 + i % 9;
      for (u32 k = 0; k < n; k++) rec[k] = (u8)(i + k);
      // Overwrites the pattern byte at index 0 with the record's length, so the consumer can tell
      // where the record ends and compares the pattern from index 1 on.
      rec[0] = (u8)n;
      const void* parts[1] = {rec};
      const u64 lengths[1] = {n};
      while (!trace_ring_put(&r, parts, lengths, 1)) std::this_thread::yield();
    }
  });
  u64 pos = 0;
  // Mismatches are counted rather than asserted inside the loop: a fatal assertion would return
  // while the producer is still joinable, and destroying a joinable std::thread terminates the
  // process.
  u32 bad = 0;
  for (u32 i = 0; i < kRecords; i++) {
    while (trace_ring_available(&r, pos) == 0) std::this_thread::yield();
    u8 n = 0;
    // Peeks at the length without moving the position. The same byte is copied again with the
    // whole record below, once n bytes are available.
    trace_ring_copy(&r, pos, &n, 1);
    while (trace_ring_available(&r, pos) < n) std::this_thread::yield();
    u8 rec[12];
    trace_ring_copy(&r, pos, rec, n);
    pos += n;
    trace_ring_release(&r, pos);
    if (n != 4 + i % 9) bad++;
    for (u32 k = 1; k < n; k++)
      if (rec[k] != (u8)(i + k)) bad++;
  }
  // The ring may be freed only after the join, as the producer thread uses it until its last put
  // returns.
  producer.join();
  EXPECT_EQ(bad, 0u);
  trace_ring_free(&r);
}

// Segment limit 1000, two kept: rows until segment 4 opens leave 3 and 4.
TEST(TraceWriter, RotationKeepsTheNewestSegments) {
  ScratchDir dir;
  std::string base = dir / "nested/trace";
  // A row is 100 bytes, and segments 3 and 4 are expected to hold ten rows and one row: 31 = 3 *
  // 10 + 1. A full segment is thus 4 + 1000 = 1004 bytes, so the limit is not a hard cap on the
  // file size.
  SnesTraceWriter* w = SnesTraceWriterOpen(base.c_str(), "a,b\n", 1000, 2);
  ASSERT_NE(w, nullptr);
  std::string row(99, 'r');
  row += '\n';
  for (int i = 0; i < 31; i++) ASSERT_TRUE(SnesTraceWriterWrite(w, row.data(), (u32)row.size()));
  EXPECT_EQ(SnesTraceWriterClose(w), nullptr);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "nested")) left.push_back(e.path().filename());
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"trace-003.csv", "trace-004.csv"}));
  std::string rows10;
  for (int i = 0; i < 10; i++) rows10 += row;
  EXPECT_EQ(read_text(dir / "nested/trace-003.csv"), "a,b\n" + rows10);
  EXPECT_EQ(read_text(dir / "nested/trace-004.csv"), "a,b\n" + row);
}

TEST(TraceWriter, RefusedRowsStickAsTheError) {
  ScratchDir dir;
  std::string base = dir / "t";
  SnesTraceWriter* w = SnesTraceWriterOpen(base.c_str(), "h\n", 1 << 20, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(SnesTraceWriterWrite(w, "ok\n", 3));
  std::string big(8193, 'b');
  // 8193 is one byte over the largest row. The refusal leaves an error behind, which is why the
  // short row that follows, valid in itself, is refused too.
  EXPECT_FALSE(SnesTraceWriterWrite(w, big.data(), (u32)big.size()));
  EXPECT_STREQ(SnesTraceWriterError(w), "diagnostic row exceeds its bounded buffer");
  EXPECT_FALSE(SnesTraceWriterWrite(w, "ok\n", 3));
  EXPECT_STREQ(SnesTraceWriterClose(w), "diagnostic row exceeds its bounded buffer");
  EXPECT_EQ(read_text(dir / "t-001.csv"), "h\nok\n");  // what was queued before is kept
  // A row of exactly 8192 bytes is fine; arguments are all required.
  w = SnesTraceWriterOpen(base.c_str(), "h\n", 1 << 20, 1);
  std::string max(8192, 'm');
  EXPECT_TRUE(SnesTraceWriterWrite(w, max.data(), (u32)max.size()));
  // An empty row is refused with the same message as an oversized one, so the accepted length runs
  // from 1 to 8192.
  EXPECT_FALSE(SnesTraceWriterWrite(w, "", 0));
  EXPECT_STREQ(SnesTraceWriterClose(w), "diagnostic row exceeds its bounded buffer");
  EXPECT_EQ(SnesTraceWriterOpen(nullptr, "h", 1, 1), nullptr);
  EXPECT_EQ(SnesTraceWriterOpen(base.c_str(), "h", 0, 1), nullptr);
  EXPECT_EQ(SnesTraceWriterOpen(base.c_str(), "h", 1, 0), nullptr);
}

// A disk that does not take anything (a pipe nobody reads yet): the producer
// never waits; the ring fills, the write is refused and the writer says why.
TEST(TraceWriter, AStalledDiskFillsTheRingAndRefuses) {
  ScratchDir dir;
  std::string base = dir / "t";
  // The pipe takes the name of the first segment. Opening a FIFO for writing blocks until someone
  // opens it for reading, so the disk side cannot take anything from the ring yet.
  ASSERT_EQ(mkfifo((base + "-001.csv").c_str(), 0600), 0);
  // The huge segment limit rules out rotation, so all rows go to the one pipe.
  SnesTraceWriter* w = SnesTraceWriterOpen(base.c_str(), "h\n", 1ull << 40, 1);
  ASSERT_NE(w, nullptr);
  std::string row(kTraceRowMax, 'r');
  u32 accepted = 0;
  while (SnesTraceWriterWrite(w, row.data(), (u32)row.size())) accepted++;
  // Each queued row costs its 4-byte length word plus the row itself. The count matches a full
  // ring only if the disk side has released nothing so far.
  EXPECT_EQ(accepted, (u32)(kTraceRingBytes / (4 + kTraceRowMax)));
  EXPECT_STREQ(SnesTraceWriterError(w), "disk writer fell behind; bounded queue full");
  // Everything queued before the refusal still reaches the disk.
  u64 received = 0;
  // The reader has to be running before the close, which waits for the queued rows to go out and
  // would otherwise block on the pipe. It stops when fread returns 0, after the writing end is
  // closed.
  std::thread reader([&] {
    FILE* f = fopen((base + "-001.csv").c_str(), "rb");
    char buf[65536];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) received += n;
    if (f) fclose(f);
  });
  EXPECT_STREQ(SnesTraceWriterClose(w), "disk writer fell behind; bounded queue full");
  reader.join();
  // The 2 is the header "h\n". Length words exist only in the ring and do not reach the file.
  EXPECT_EQ(received, 2 + (u64)accepted * kTraceRowMax);
}

TEST(TraceWriter, UnwritableFolderIsTheFileError) {
  ScratchDir dir;
  zvtest::write_scratch_file(dir / "file", "x");
  // A regular file stands where a folder is needed, so creating the path fails even for root.
  // Opening still returns a writer, and the failure is reported by the close.
  std::string base = dir / "file/sub/t";
  SnesTraceWriter* w = SnesTraceWriterOpen(base.c_str(), "h\n", 100, 1);
  ASSERT_NE(w, nullptr);
  SnesTraceWriterWrite(w, "r\n", 2);
  EXPECT_STREQ(SnesTraceWriterClose(w), "cannot write diagnostic file");
}

TEST(ReplayWriter, RecordsTheRunWithSnapshotsDigestsAndCopies) {
  ScratchDir dir;
  std::string path = dir / "run.rpl", settings = dir / "config.ini", doomed = dir / "old.tmp";
  zvtest::write_scratch_file(settings, "[General]\nAutosave = 1\n");
  zvtest::write_scratch_file(doomed, "x");
  SnesReplayWriter* w = SnesReplayWriterCreate();
  ASSERT_NE(w, nullptr);
  // The settings file is copied beside the recording. The mods file does not exist, which only
  // means that no copy is made; it is not an error.
  ASSERT_TRUE(SnesReplayWriterBegin(w, path.c_str(), "ZVR 1\n", settings.c_str(), (dir / "none.toml").c_str(),
                                    "mods: none\n"));
  const char snap1[] = "0123456789", snap2[] = "abcde";
  EXPECT_TRUE(SnesReplayWriterSnapshot(w, snap1, 10));
  // Snapshots are appended to one .sav file, and the S line records offset, length and digest: the
  // second one starts at 10, right after the ten bytes of the first.
  EXPECT_TRUE(SnesReplayWriterSnapshot(w, snap2, 5));
  EXPECT_TRUE(SnesReplayWriterLine(w, "# note\n"));
  // A null part with length 0 is valid and gives 811c9dc5, the FNV-1a starting value, which is the
  // hash of no bytes.
  EXPECT_TRUE(SnesReplayWriterFrame(w, 7, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(SnesReplayWriterFrame(w, 8, "ab", 2, "c", 1, nullptr, 0, snap1, 10));
  EXPECT_TRUE(SnesReplayWriterRemove(w, doomed.c_str()));
  // Removing a file that is not there counts as success and must not set the error.
  EXPECT_TRUE(SnesReplayWriterRemove(w, (dir / "never-there").c_str()));
  EXPECT_TRUE(SnesReplayWriterEnd(w));
  EXPECT_EQ(SnesReplayWriterDestroy(w), nullptr);

  char expect[512];
  snprintf(expect, sizeof expect,
           "ZVR 1\nS 0 10 %08x\nS 10 5 %08x\n# note\nH 7 811c9dc5 811c9dc5 811c9dc5 811c9dc5\n"
           "H 8 %08x %08x 811c9dc5 %08x\n",
           fnv1a32(snap1, 10), fnv1a32(snap2, 5), fnv1a32("ab", 2), fnv1a32("c", 1), fnv1a32(snap1, 10));
  EXPECT_EQ(read_text(path), expect);
  EXPECT_EQ(read_text(path + ".sav"), "0123456789abcde");
  EXPECT_EQ(read_text(path + ".config.ini"), "[General]\nAutosave = 1\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".mods.toml"));
  EXPECT_EQ(read_text(path + ".mods.txt"), "mods: none\n");
  EXPECT_FALSE(std::filesystem::exists(doomed));
}

TEST(ReplayWriter, InvalidWritesStickAsTheError) {
  ScratchDir dir;
  std::string path = dir / "r.rpl", long_path(1400, 'p'), long_header(512, 'h');
  struct Case {
    const char* what;
    int (*call)(SnesReplayWriter*, const std::string&, const std::string&, const std::string&);
  };
  const Case cases[] = {
      {"missing header", [](SnesReplayWriter* w, const std::string& p, const std::string&, const std::string&) {
         return SnesReplayWriterBegin(w, p.c_str(), nullptr, "", "", "");
       }},
      {"header too long", [](SnesReplayWriter* w, const std::string& p, const std::string&, const std::string& h) {
         return SnesReplayWriterBegin(w, p.c_str(), h.c_str(), "", "", "");
       }},
      {"missing line", [](SnesReplayWriter* w, const std::string&, const std::string&, const std::string&) {
         return SnesReplayWriterLine(w, nullptr);
       }},
      {"missing part", [](SnesReplayWriter* w, const std::string&, const std::string&, const std::string&) {
         // Null with length 3 is refused, while null with length 0 is accepted as an empty part.
         return SnesReplayWriterFrame(w, 1, "a", 1, nullptr, 3, nullptr, 0, nullptr, 0);
       }},
      {"oversized snapshot", [](SnesReplayWriter* w, const std::string&, const std::string&, const std::string&) {
         static const char byte = 0;
         // The buffer is one byte long, so the 16 MiB size has to be refused before anything is
         // copied from it.
         return SnesReplayWriterSnapshot(w, &byte, 16u << 20);
       }},
      {"remove path too long", [](SnesReplayWriter* w, const std::string&, const std::string& lp, const std::string&) {
         return SnesReplayWriterRemove(w, lp.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own writer, because the error left by one would make the next call fail
    // for the wrong reason.
    SnesReplayWriter* w = SnesReplayWriterCreate();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c.call(w, path, long_path, long_header), 0);
    EXPECT_STREQ(SnesReplayWriterError(w), "invalid or oversized replay write");
    EXPECT_EQ(SnesReplayWriterLine(w, "later\n"), 0);
    EXPECT_STREQ(SnesReplayWriterDestroy(w), "invalid or oversized replay write");
  }
  // A command before any begin has no file to go to.
  SnesReplayWriter* w = SnesReplayWriterCreate();
  // The line is accepted because it is only queued here; the lack of a file shows when it comes to
  // be written, and destroy reports it.
  EXPECT_TRUE(SnesReplayWriterLine(w, "orphan\n"));
  EXPECT_STREQ(SnesReplayWriterDestroy(w), "replay file write failed");
}
