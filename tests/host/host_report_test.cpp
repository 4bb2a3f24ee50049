// Breadcrumb ring, fatal message and the JSON escaping of the host report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostbase/host_report.h"
#include "runtime/save_slots.h"
#include "tests/host/host_scratch.h"

// Returns the report as text by way of a temporary file, because the dump function writes to a
// FILE. The rewind is required between writing and reading the same stream.
static std::string dump_json() {
  FILE* f = tmpfile();
  host_report_dump_breadcrumbs_json(f);
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(HostReport, RingKeepsTheLast160OldestFirst) {
  // The total runs for the whole process and may include notes from earlier tests, so the checks
  // use the difference.
  u32 before = host_report_breadcrumb_total();
  // One note more than the ring holds, so note 0 is overwritten and note 1 becomes the oldest.
  for (int i = 0; i < 161; i++) host_report_breadcrumb("note %d", i);
  EXPECT_EQ(host_report_breadcrumb_total(), before + 161);
  static HostBreadcrumb ev[kHostBreadcrumbCount];
  ASSERT_EQ(host_report_breadcrumb_events(ev, kHostBreadcrumbCount), kHostBreadcrumbCount);
  EXPECT_STREQ(ev[0].text, "note 1");
  EXPECT_STREQ(ev[159].text, "note 160");
  for (u32 i = 1; i < kHostBreadcrumbCount; i++) ASSERT_GE(ev[i].t_ms, ev[i - 1].t_ms);
  std::string json = dump_json();
  // The index in the report is the running total, not a position wrapped at 160.
  EXPECT_NE(json.find("\"write_idx\": " + std::to_string(before + 161)), std::string::npos);
  EXPECT_EQ(json.find("\"note 0\""), std::string::npos);
  EXPECT_NE(json.find("\"msg\": \"note 1\"}"), std::string::npos);
}

TEST(HostReport, LongNotesAreCutAt191Characters) {
  std::string big(300, 'x');
  testing::internal::CaptureStderr();
  host_report_breadcrumb("%s", big.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  HostBreadcrumb last[kHostBreadcrumbCount];
  // Events come oldest first, so the newest is at n - 1.
  u32 n = host_report_breadcrumb_events(last, kHostBreadcrumbCount);
  EXPECT_EQ(std::string(last[n - 1].text), std::string(191, 'x'));
  EXPECT_NE(err.find("s] " + std::string(191, 'x') + "\n"), std::string::npos);
  // Finding no run of 192 shows that the stderr line is cut as well, not just the stored text.
  EXPECT_EQ(err.find(std::string(192, 'x')), std::string::npos);
}

// The time is counted from the first note, so it needs a process that has left none. The pattern
// accepts anything below 10 milliseconds.
TEST(HostReportDeath, FirstNoteIsStampedZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no notes yet
  EXPECT_EXIT(
      {
        host_report_init("zorvek", nullptr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\[host \\+0\\.00[0-9]s\\] host_report: zorvek dev");
}

TEST(HostReport, FatalIsRecordedAndEscapedInTheReport) {
  host_report_fatal("bad \"rom\"\\\tpath\x01");
  EXPECT_EQ(host_report_has_fatal(), 1);
  std::string json = dump_json();
  EXPECT_NE(json.find("  \"fatal\": \"bad \\\"rom\\\"\\\\\\tpath\\u0001\",\n"), std::string::npos) << json;
  // The fatal message is also left as a breadcrumb, so it appears twice in the report.
  EXPECT_NE(json.find("\"msg\": \"FATAL: bad \\\"rom\\\""), std::string::npos);
}

TEST(HostReport, JsonEscapeTable) {
  struct Case { const char* in; u64 cap; const char* out; };
  const Case cases[] = {
      {"plain", 64, "plain"},
      {"a\nb\rc\td", 64, "a\\nb\\rc\\td"},
      {"q\"b\\", 64, "q\\\"b\\\\"},
      {"\x1f", 64, "\\u001f"},
      {"\xc3\xa9", 64, "\xc3\xa9"},  // well-made UTF-8 passes unchanged
      {"\xf0\x9f\x8e\xae!", 64, "\xf0\x9f\x8e\xae!"},
      {"a\xe9" "b", 64, "a\\u00e9b"},   // a lone Latin-1 byte
      {"\xc3", 64, "\\u00c3"},       // a sequence cut short
      {"\xc0\xaf", 64, "\\u00c0\\u00af"},  // overlong form
      {"\xed\xa0\x80", 64, "\\u00ed\\u00a0\\u0080"},  // surrogate
      {"\xff\xfe", 64, "\\u00ff\\u00fe"},
      {"abcdefgh", 8, "abc"},        // stops when fewer than six places remain
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    // The buffer matches the largest capacity in the table, so no case may claim more than 64.
    char out[64];
    host_report_json_escape(c.in, out, c.cap);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

// Notes from several threads at once: every one lands whole (run under TSan too).
TEST(HostReport, ConcurrentNotesLandWhole) {
  // Together the threads leave 480 notes, three times the ring's size, so slots are overwritten
  // while others are writing.
  constexpr int kThreads = 4, kEach = 120;
  u32 before = host_report_breadcrumb_total();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) host_report_breadcrumb("thread %d note %03d %s", t, i, "padding-padding");
    });
  // All threads must have finished before the total and the events are read.
  for (std::thread& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(host_report_breadcrumb_total(), before + kThreads * kEach);
  static HostBreadcrumb ev[kHostBreadcrumbCount];
  u32 n = host_report_breadcrumb_events(ev, kHostBreadcrumbCount);
  ASSERT_EQ(n, kHostBreadcrumbCount);
  // Starting at -1 lets a thread's note 0 pass the greater-than check.
  int last[kThreads] = {-1, -1, -1, -1};
  for (u32 i = 0; i < n; i++) {
    int t = -1, k = -1;
    char tail[32] = {};
    // All three parts must parse; a note mixed from two writers would fail here or at the tail
    // comparison. The width 31 leaves room for the terminator in tail.
    ASSERT_EQ(sscanf(ev[i].text, "thread %d note %d %31s", &t, &k, tail), 3) << ev[i].text;
    EXPECT_STREQ(tail, "padding-padding");
    // Stops the test before t is used as an index into last.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_GT(k, last[t]);  // each thread's notes stay in its order
    last[t] = k;
  }
}

// The runtime's savestate slots leave their note through the hook the host
// installs at start-up.
TEST(HostReport, SavestateSlotsLeaveABreadcrumbOnceInstalled) {
  zvtest::ScratchDir dir;
  // Copied before the root changes, so that the last line can restore it.
  const std::string old_root = RtlSaveRoot();
  ASSERT_TRUE(RtlSetSaveRoot(dir.path.c_str()));
  // The hook has to be in place before the load, or no note would be left.
  host_report_install_hooks();
  char path[kSavePathBytes];
  ASSERT_NE(RtlSaveSlotPath(7, path, sizeof path), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The load fails, yet its note must still be there: the breadcrumb records the attempt, not its
  // success.
  EXPECT_FALSE(RtlSaveLoad(0, 7));  // no such slot file
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  static HostBreadcrumb ev[kHostBreadcrumbCount];
  const u32 n = host_report_breadcrumb_events(ev, kHostBreadcrumbCount);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(ev[n - 1].text), std::string("savestate load: ") + path);
  EXPECT_NE(err.find(std::string("savestate load: ") + path), std::string::npos) << err;
  // Restored while the scratch folder still exists, so later tests do not save into a removed one.
  RtlSetSaveRoot(old_root.c_str());
}
