// The platform layer: whole-file replacement, lock files, clocks, paths,
// fatal-signal handlers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/crash_signals.h"
#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/read_only_memory.h"

namespace fs = std::filesystem;

namespace {

// Runs the platform calls against the real file system, clocks, signals and memory map of the test
// process. The file tests build their paths through a TempDir, write inputs with spit and read
// results back with slurp, so outcomes are judged from the disk and not only from return values.
// The folder goes when the TempDir leaves scope, also after a failed ASSERT returns early. Crashes
// happen in child processes, because the handler under test ends the process it runs in.
struct TempDir {
  fs::path path;
  TempDir() {
    // Keeps names apart when two folders are made within one clock reading; the time part
    // separates different runs.
    static int counter = 0;
    path = fs::temp_directory_path() /
           ("zv_platform_" + std::to_string(platform_monotonic_ns()) + "_" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Entries cannot be removed from a folder its owner may not write to, so the permissions come
    // back first. The error_code overloads report failures without throwing, which a destructor
    // must not do.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty also ask fs::exists.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates what was there. The stream closes on return, so the text has left its buffer before
// the next platform call looks at the file.
void spit(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

}  // namespace

TEST(PlatformReplace, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir d;
  std::string target = d / "save.srm";
  // The old text has 28 bytes and the new one 3, so overwriting in place without truncation would
  // leave a tail and fail the comparison.
  spit(target, "old contents that are longer");
  const std::string fresh = "new";
  ASSERT_TRUE(platform_replace_file(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(slurp(target), "new");
  // No temporary file is left, whatever its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  // A missing target is created; an empty image is a valid empty file.
  std::string other = d / "fresh.bin";
  // Null data is accepted here because the size is 0; the next test shows null with size 4 being
  // refused.
  ASSERT_TRUE(platform_replace_file(other.c_str(), nullptr, 0));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(fs::file_size(other), 0u);
}

TEST(PlatformReplace, FailureKeepsTheOldFileIntact) {
  TempDir d;
  std::string target = d / "save.srm";
  spit(target, "precious");
  const std::string fresh = "clobbered";

  // Whatever sits at a temporary name (a folder or a link left by an older
  // build at "name.tmp") is neither written through nor removed: temporary
  // files are created new, so a link to a full device is never followed.
  fs::create_directory(target + ".tmp");
  if (fs::exists("/dev/full")) fs::create_symlink("/dev/full", target + ".tmp.link");
  ASSERT_TRUE(platform_replace_file(target.c_str(), fresh.data(), fresh.size()));
  EXPECT_EQ(slurp(target), "clobbered");
  EXPECT_TRUE(fs::is_directory(target + ".tmp"));  // not ours to remove
  fs::remove(target + ".tmp");
  // Removes the link itself and not what it points to; where no link was made, this just returns
  // false.
  fs::remove(target + ".tmp.link");
  // The replacement above succeeded, so the known contents are put back for the refusals below to
  // be measured against.
  spit(target, "precious");

  // A directory that does not exist, and bad arguments.
  std::string nowhere = d / "missing/dir/file";
  EXPECT_FALSE(platform_replace_file(nowhere.c_str(), fresh.data(), fresh.size()));
  EXPECT_FALSE(platform_replace_file(target.c_str(), nullptr, 4));
  EXPECT_FALSE(platform_replace_file("", fresh.data(), fresh.size()));
  EXPECT_EQ(slurp(target), "precious");

  // The target itself is a directory: the rename fails, the temporary goes.
  std::string dir_target = d / "adir";
  fs::create_directories(dir_target + "/inside");
  EXPECT_FALSE(platform_replace_file(dir_target.c_str(), fresh.data(), fresh.size()));
  EXPECT_TRUE(fs::is_directory(dir_target + "/inside"));
  // The scan can look for ".tmp" in any name because the test's own two such entries were removed
  // earlier.
  for (const auto& e : fs::directory_iterator(d.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Through a temporary the caller names: created new (never one already
// there), checked just before the rename, and gone whenever the call fails.
TEST(PlatformReplace, CallerNamedTemporaryAndCheck) {
  TempDir d;
  const std::string target = d / "config.ini", temporary = d / "config.ini.mine.tmp";
  spit(target, "old");
  const std::string fresh = "new";
  bool checked_with_temporary = false;
  // Makes a callback that returns the given answer and records how both files looked when it ran.
  // The answer is captured by copy, since the parameter is gone by the time the callback is
  // called.
  auto check = [&](bool answer) {
    return [&, answer] {
      checked_with_temporary = slurp(temporary) == fresh && slurp(target) == "old";
      return answer;
    };
  };
  PlatformReplaceFailure why;
  EXPECT_FALSE(platform_replace_file_as(target.c_str(), temporary.c_str(), fresh.data(), fresh.size(), check(false),
                                        &why));
  EXPECT_TRUE(checked_with_temporary) << "the check runs with the temporary complete and the target untouched";
  EXPECT_EQ(why.step, PlatformReplaceStep::check);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(temporary));
  // A file already at the temporary's name is someone else's.
  spit(temporary, "theirs");
  // The callback would agree this time, so the refusal must come from creating the temporary.
  EXPECT_FALSE(platform_replace_file_as(target.c_str(), temporary.c_str(), fresh.data(), fresh.size(), check(true),
                                        &why));
  EXPECT_EQ(why.step, PlatformReplaceStep::create);
  EXPECT_EQ(slurp(temporary), "theirs");
  EXPECT_EQ(slurp(target), "old");
  // Without this the next call would stop at the create step again and never reach the rename.
  fs::remove(temporary);
  // A failed rename (the target is a folder) removes the temporary too.
  fs::create_directories(d / "adir/inside");
  EXPECT_FALSE(platform_replace_file_as((d / "adir").c_str(), temporary.c_str(), fresh.data(), fresh.size(),
                                        nullptr, &why));
  EXPECT_EQ(why.step, PlatformReplaceStep::replace);
  EXPECT_FALSE(fs::exists(temporary));
  // Success, quietly.
  testing::internal::CaptureStderr();
  // The failure argument is left out here and in the next call; neither the success nor the
  // refused empty target may print anything.
  EXPECT_TRUE(platform_replace_file_as(target.c_str(), temporary.c_str(), fresh.data(), fresh.size(), check(true)));
  EXPECT_FALSE(platform_replace_file_as("", temporary.c_str(), fresh.data(), fresh.size(), nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(PlatformReplace, CommitAndDirectorySync) {
  TempDir d;
  std::string p = d / "f.bin";
  FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("abc", f);
  // Takes the stream while it is still open, with text possibly still in its buffer, so it must
  // come before fclose.
  EXPECT_TRUE(platform_commit_file(f));
  std::fclose(f);
  EXPECT_FALSE(platform_commit_file(nullptr));
  // Takes the path of the file, not of its folder; the call after it fails because that folder
  // does not exist.
  EXPECT_TRUE(platform_sync_parent_dir(p.c_str()));
  EXPECT_FALSE(platform_sync_parent_dir((d / "no/such/f.bin").c_str()));
}

TEST(PlatformLock, ExclusiveUntilReleased) {
  TempDir d;
  std::string p = d / "progress.json.lock";
  // Both locks live in one process, so exclusion has to hold between two separate acquisitions. A
  // lock owned by the process, such as a POSIX fcntl record lock, would be granted twice and fail
  // this test.
  PlatformLock a, b;
  ASSERT_EQ(platform_lock_acquire(p.c_str(), &a), kPlatformLockOk);
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(platform_lock_acquire(p.c_str(), &b), kPlatformLockHeld);
  // A descriptor of -1 marks a lock that holds nothing, both after a lost attempt and after a
  // release.
  EXPECT_EQ(b.fd, -1);
  platform_lock_release(&a);
  EXPECT_EQ(a.fd, -1);
  ASSERT_EQ(platform_lock_acquire(p.c_str(), &b), kPlatformLockOk);
  // Deleting the file on release could let one process lock the old, unlinked file while another
  // locks a new one of the same name.
  EXPECT_TRUE(fs::exists(p));  // never deleted
  platform_lock_release(&b);
  platform_lock_release(&b);  // harmless twice
}

TEST(PlatformLock, RefusesWhatIsNotAPlainFile) {
  TempDir d;
  PlatformLock l;
  std::string dir = d / "dir.lock";
  fs::create_directory(dir);
  EXPECT_EQ(platform_lock_acquire(dir.c_str(), &l), kPlatformLockNotFile);
  std::string link = d / "link.lock";
  // The link dangles, so an open that followed it while creating would make "elsewhere"; the check
  // that it is absent shows that this did not happen.
  fs::create_symlink(d / "elsewhere", link);
  EXPECT_EQ(platform_lock_acquire(link.c_str(), &l), kPlatformLockNotFile);
  EXPECT_FALSE(fs::exists(d / "elsewhere"));
  // A missing parent folder is reported as a plain error, distinct from finding something that is
  // not a file.
  EXPECT_EQ(platform_lock_acquire((d / "no/such/x.lock").c_str(), &l), kPlatformLockError);
  EXPECT_EQ(l.fd, -1);
}

TEST(PlatformClock, MonotonicAndThreadCpuAdvance) {
  u64 prev = platform_monotonic_ns();
  for (int i = 0; i < 1000; i++) {
    u64 now = platform_monotonic_ns();
    // Equal readings are allowed, because two calls can fall within one tick of the clock.
    ASSERT_GE(now, prev);
    prev = now;
  }
  u64 t0 = platform_monotonic_ns(), ms0 = platform_monotonic_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // A clock counting microseconds would show about 3000 here and fail.
  EXPECT_GE(platform_monotonic_ns() - t0, 3000000u);  // nanosecond units
  EXPECT_GE(platform_monotonic_ms() - ms0, 2u);

  // Sleeping costs no CPU time; spinning does.
  u64 c0 = platform_thread_cpu_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  u64 c1 = platform_thread_cpu_ns();
  // Spin until 5 ms of CPU time have been charged; a loaded machine may take
  // far longer in wall time, so only a generous wall-clock cap bounds it.
  volatile u64 sink = 0;
  // The cap is ten seconds. Reaching it ends the loop and lets the 5 ms check below fail, where
  // the test would otherwise hang.
  u64 spin_start = platform_monotonic_ns();
  while (platform_thread_cpu_ns() - c1 < 5000000u && platform_monotonic_ns() - spin_start < 10000000000u)
    sink = sink + 1;
  u64 c2 = platform_thread_cpu_ns();
  // If the clock counted wall time, the sleep would be charged about 20 ms and the spin would stop
  // near 5 ms, so this comparison would fail.
  EXPECT_GT(c2 - c1, c1 - c0);
  EXPECT_GE(c2 - c1, 5000000u);
}

TEST(PlatformPaths, ExecutableAndDirectories) {
  std::string exe = platform_executable_path();
  ASSERT_FALSE(exe.empty());
  // canonical resolves links, so the reported path must be the real location of the program, as
  // procfs on Linux gives it.
  EXPECT_EQ(fs::path(exe), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(platform_executable_dir(), fs::path(exe).parent_path().string());

  TempDir d;
  std::string deep = d / "a/b/c";
  EXPECT_TRUE(platform_make_dirs(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(platform_make_dirs(deep.c_str()));  // already there
  // A plain file in the middle of the path cannot become a folder, so making "sub" beneath it has
  // to fail.
  spit(d / "a/file", "x");
  EXPECT_FALSE(platform_make_dirs((d / "a/file/sub").c_str()));
  EXPECT_TRUE(platform_is_regular_file((d / "a/file").c_str()));
  EXPECT_FALSE(platform_is_regular_file((d / "a").c_str()));
}


// Turns the signal into an exit code the parent can check: on Linux abort is 6 and gives 134, a
// segmentation fault is 11 and gives 139. The message is flushed before the backtrace to keep that
// order, and because _Exit runs no exit handlers and need not flush streams.
static void report_and_exit(int sig) {
  std::fprintf(stderr, "caught signal %d\n", sig);
  std::fflush(stderr);
  platform_write_backtrace(2);
  std::_Exit(128 + sig);
}

static void abort_now() { std::abort(); }

TEST(PlatformCrashDeath, FatalSignalsReachTheHandler) {
  // In this style the child starts the test program afresh and runs this test up to its death
  // statement, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int abrt = platform_signal_abort(), segv = platform_signal_segv();
  // The pattern wants the program's name somewhere after the message, across any number of lines,
  // so a handler that printed no backtrace would fail.
  EXPECT_EXIT(
      {
        platform_install_crash_handlers(report_and_exit);
        abort_now();
      },
      testing::ExitedWithCode(128 + abrt), "caught signal " + std::to_string(abrt) + "\n(.|\n)*test_platform");
  // raise delivers the signal without a bad memory access; here just the exit code and the message
  // are checked.
  EXPECT_EXIT(
      {
        platform_install_crash_handlers(report_and_exit);
        std::raise(segv);
      },
      testing::ExitedWithCode(128 + segv), "caught signal " + std::to_string(segv));
}

namespace {
const int kTable[4] = {1, 2, 3, 4};
struct WithPointer {
  const char* name;
  const int* values;
};
const WithPointer kRelocated = {"relocated", kTable};  // relocated at load, then read-only
int s_writable[4] = {1, 2, 3, 4};
// Supplies an address inside the program's code; the call at the end of the test shows it is also
// a working function.
int code_here(int v) { return v + 1; }
}  // namespace

TEST(PlatformReadOnly, ReadOnlyRangesAreToldFromWritableOnes) {
  int on_stack[4] = {0, 1, 2, 3};
  auto on_heap = std::make_unique<int[]>(4);
  const char* literal = "a literal";
  // One row per kind of memory, with the expected answer. The literal's size of 10 is nine
  // characters plus the terminator. In the last row, start plus size wraps round to one byte below
  // the start, so a plain comparison of end addresses would be misled; an empty range counts as
  // not read-only.
  struct Case {
    const char* what;
    const void* at;
    std::size_t size;
    bool read_only;
  } cases[] = {
      {"constant data", kTable, sizeof kTable, true},
      {"constant data with pointers", &kRelocated, sizeof kRelocated, true},
      {"a string literal", literal, 10, true},
      {"code", reinterpret_cast<const void*>(&code_here), 1, true},
      {"writable data", s_writable, sizeof s_writable, false},
      {"the stack", on_stack, sizeof on_stack, false},
      {"the heap", on_heap.get(), 4 * sizeof(int), false},
      {"an empty range", kTable, 0, false},
      {"no address", nullptr, 4, false},
      {"a range past the end of memory", kTable, ~std::size_t{0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_range_read_only(c.at, c.size), c.read_only) << c.what;
  EXPECT_EQ(code_here(1), 2);
}
