// Crash drills in a child process: each path ends the child the way the
// player's program would end, and leaves a report that the parent reads back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "host/diag/crash_handler.h"
#include "hostbase/host_report.h"
#include "host/diag/post_mortem.h"
#include "guest/call_stack.h"
#include "tests/host/host_scratch.h"

using zvtest::InDir;
using zvtest::Json;
using zvtest::ScratchDir;

namespace {

// The children are forked, except where fresh() asks for a fresh process
// (a threadsafe death test): a forked child inherits what earlier tests of
// this process left, such as the drill switch already read as off or a fatal
// message already noted.
class CrashDrillDeath : public ::testing::Test {
 protected:
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }
  static void fresh() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  std::string saved_style_ = GTEST_FLAG_GET(death_test_style);
};

// A drill's scratch folder: made by the test, which names it in the
// environment for a fresh child (one that runs the test again from the start).
constexpr const char* kDrillDirVariable = "ZV_TEST_DRILL_DIR";
struct DrillDir {
  std::unique_ptr<ScratchDir> own;
  std::filesystem::path path;
  DrillDir() {
    const char* inherited = std::getenv(kDrillDirVariable);
    if (inherited && testing::internal::InDeathTestChild()) {
      path = inherited;
      return;
    }
    own = std::make_unique<ScratchDir>();
    path = own->path;
    setenv(kDrillDirVariable, path.c_str(), 1);
  }
  ~DrillDir() {
    if (own) unsetenv(kDrillDirVariable);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::vector<std::string> files(const std::string& prefix) const { return own->files(prefix); }
};

// What a child does first: report files go to `dir`, every handler is in place.
void child_setup(const DrillDir& dir) {
  if (chdir(dir.path.c_str()) != 0) std::_Exit(97);
  host_install_abort_handler();
  host_install_exception_filter();
  host_install_post_mortem_atexit();
  host_report_init("zorvek", "drill");
}

std::string member_text(const Json& j, const char* key) {
  const Json* m = j.get(key);
  return m && m->kind == Json::String ? m->str : std::string("<absent>");
}

// The report and its preserved copy, both parsed; the copy is byte-identical.
void expect_preserved(const DrillDir& dir, Json* report) {
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", report));
  std::vector<std::string> copies = dir.files("crash_report_");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(zvtest::read_text(dir / copies[0]), zvtest::read_text(dir / "last_run_report.json"));
}

void tick_until_drill_fires() {
  for (int i = 0; i < 200; i++) host_report_crash_test_tick();
  std::_Exit(98);  // the drill did not fire
}

}  // namespace

TEST_F(CrashDrillDeath, DieExitsOneWithTheFatalMessagePreserved) {
  fresh();
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        setenv("OSTRELVANE_CRASH_TEST", "die", 1);
        tick_until_drill_fires();
      },
      testing::ExitedWithCode(1),
      "OSTRELVANE_CRASH_TEST firing \\(mode=die\\)(.|\n)*Error: OSTRELVANE_CRASH_TEST=die drill(.|\n)*"
      "\\[post_mortem\\] crash report preserved: ./crash_report_[0-9]{8}_[0-9]{6}\\.json");
  Json r;
  expect_preserved(dir, &r);
  EXPECT_EQ(member_text(r, "reason"), "atexit");
  EXPECT_EQ(member_text(r, "fatal"), "OSTRELVANE_CRASH_TEST=die drill");
  ASSERT_NE(r.get("signal"), nullptr);
  EXPECT_TRUE(r.get("signal")->is_null());
}

TEST_F(CrashDrillDeath, OtherValuesRaiseAFaultReportedAsAWriteToZero) {
  fresh();
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        setenv("OSTRELVANE_CRASH_TEST", "1", 1);
        tick_until_drill_fires();
      },
      testing::KilledBySignal(SIGSEGV),
      "\\*\\*\\* CRASH signal=0x0000000B at [0-9A-F]{16}, last recomp func: [^\n]* \\*\\*\\*\n"
      "    access violation: write at 0x0000000000000000\n  CpuState: A=");
  Json r;
  expect_preserved(dir, &r);
  EXPECT_EQ(member_text(r, "reason"), "crash");
  const Json* seh = r.get("signal");
  ASSERT_TRUE(seh && seh->kind == Json::Object);
  EXPECT_EQ(member_text(*seh, "access"), "write");
  EXPECT_EQ(seh->get("fault_addr")->as_int(), 0);
  EXPECT_EQ(seh->get("code")->as_int(), SIGSEGV);
}

// Real faults: the access kind comes from the fault context.
TEST_F(CrashDrillDeath, RealFaultsNameTheAccessAndTheAddress) {
  struct Case {
    const char* kind;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.kind);
    DrillDir dir;
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    volatile u8* bad = (volatile u8*)page + 0x10;
    EXPECT_EXIT(
        {
          child_setup(dir);
          RecompStackPush("F_0080B3_M1X0");
          if (c.write)
            *bad = 1;
          else
            (void)*bad;
          std::_Exit(99);
        },
        testing::KilledBySignal(SIGSEGV), std::string("access violation: ") + c.kind);
    Json r;
    expect_preserved(dir, &r);
    const Json* seh = r.get("signal");
    ASSERT_TRUE(seh && seh->kind == Json::Object);
    EXPECT_EQ(member_text(*seh, "access"), c.kind);
    EXPECT_EQ((u64)seh->get("fault_addr")->as_int(), (u64)(uintptr_t)bad);
    EXPECT_EQ(member_text(*seh, "last_recomp_func"), "F_0080B3_M1X0");
    EXPECT_NE(seh->get("address")->as_int(), 0);
    munmap(page, 4096);
  }
}

// Faults that are not memory accesses carry no access kind.
TEST_F(CrashDrillDeath, OtherFaultSignalsTakeTheFaultPath) {
  for (int sig : {SIGFPE, SIGILL, SIGBUS}) {
    SCOPED_TRACE(sig);
    DrillDir dir;
    EXPECT_EXIT(
        {
          child_setup(dir);
          raise(sig);
          std::_Exit(99);
        },
        testing::KilledBySignal(sig), "CRASH signal=0x0000000" + std::string(1, "0123456789ABCDEF"[sig]));
    Json r;
    expect_preserved(dir, &r);
    EXPECT_EQ(r.get("signal")->get("code")->as_int(), sig);
    EXPECT_EQ(r.get("signal")->get("access"), nullptr);
  }
}

namespace {

// Deep enough to run off the end of the stack; the volatile frame keeps the
// compiler from folding the recursion.
[[gnu::noinline]] int recurse_forever(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = (char)depth;
  if (depth == -1) return 0;  // never: keeps the warning about endless recursion quiet
  return recurse_forever(depth + 1) + frame[0];
}

}  // namespace

// A stack overflow on a thread with its own handler stack still gets its report.
TEST_F(CrashDrillDeath, AStackOverflowIsReported) {
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        std::thread t([] {
          if (!host_crash_thread_init()) std::_Exit(96);
          std::_Exit(recurse_forever(0));
        });
        t.join();
      },
      testing::KilledBySignal(SIGSEGV), "access violation: write");
  Json r;
  expect_preserved(dir, &r);
  EXPECT_EQ(member_text(r, "reason"), "crash");
}

TEST_F(CrashDrillDeath, AbortEndsWith150AfterTheReport) {
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        std::abort();
      },
      testing::ExitedWithCode(150), "\\*\\*\\* CRASH \\(signal 6\\) in recomp func: (.|\n)*preserved");
  Json r;
  expect_preserved(dir, &r);
  EXPECT_EQ(member_text(r, "reason"), "signal");
  EXPECT_TRUE(r.get("signal")->is_null());
}

TEST_F(CrashDrillDeath, AnUnhandledExceptionIsNotedAndAborts) {
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        std::thread t([] { throw std::runtime_error("bad \"state\" file"); });
        t.join();
      },
      testing::ExitedWithCode(150), "unhandled C\\+\\+ exception: bad \"state\" file");
  Json r;
  expect_preserved(dir, &r);
  const Json* events = r.get("breadcrumbs")->get("events");
  ASSERT_TRUE(events && events->size() > 0);
  EXPECT_EQ(member_text((*events)[events->size() - 1], "msg"), "unhandled C++ exception: bad \"state\" file");
}

// A normal end: no copy, every thread listed by name, this thread with frames.
TEST_F(CrashDrillDeath, NormalExitWritesTheReportWithoutACopy) {
  fresh();
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        std::atomic<bool> stop{false};
        std::thread helper([&] {
          pthread_setname_np(pthread_self(), "zv-helper");
          while (!stop) std::this_thread::yield();
        });
        while (true) {  // wait until the name is visible
          char name[32] = {};
          pthread_getname_np(helper.native_handle(), name, sizeof name);
          if (std::strcmp(name, "zv-helper") == 0) break;
        }
        recomp_post_mortem_dump("atexit", nullptr);
        stop = true;
        helper.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  Json r;
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", &r));
  EXPECT_TRUE(dir.files("crash_report_").empty());
  EXPECT_EQ(member_text(r, "reason"), "atexit");
  const Json* threads = r.get("threads");
  ASSERT_TRUE(threads && threads->size() >= 2);
  bool helper_seen = false, frames_seen = false;
  for (size_t i = 0; i < threads->size(); i++) {
    const Json& t = (*threads)[i];
    if (member_text(t, "name") == "zv-helper") {
      helper_seen = true;
      EXPECT_EQ(t.get("frames")->size(), 0u);  // never stopped, so never walked
    }
    const Json* frames = t.get("frames");
    for (size_t k = 0; k < frames->size(); k++)
      if (member_text((*frames)[k], "name").rfind("recomp_post_mortem_dump(", 0) == 0) frames_seen = true;
  }
  EXPECT_TRUE(helper_seen);
  EXPECT_TRUE(frames_seen);  // named, demangled, from this very call
  // The last member is "threads" and the machine section is there.
  EXPECT_EQ(r.keys.back(), "threads");
  EXPECT_EQ(member_text(*r.get("os"), "platform"), "linux");
  EXPECT_GT(r.get("modules")->size(), 0u);
}

// Without a thread table (no file descriptor left for it) the report still
// ends with a valid "threads" member and says why it is empty.
TEST_F(CrashDrillDeath, AnUnreadableThreadTableIsNamed) {
  DrillDir dir;
  EXPECT_EXIT(
      {
        child_setup(dir);
        struct rlimit few;
        few.rlim_cur = few.rlim_max = 64;
        setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> fds;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
        close(fds.back());  // exactly one left: the report file takes it
        recomp_post_mortem_dump("atexit", nullptr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  Json r;
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", &r));
  EXPECT_EQ(r.get("threads")->size(), 0u);
  EXPECT_EQ(member_text(r, "threads_error"), "snapshot_failed");
  EXPECT_EQ(r.keys.back(), "threads_error");
}

// The report in this process: compiled stack, text that is not UTF-8, fatal.
TEST(PostMortem, ReportListsTheCompiledStackAndStaysValidJson) {
  ScratchDir dir;
  InDir in(dir);
  RecompStackReset();
  Json r;
  recomp_post_mortem_dump("atexit", nullptr);
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", &r));
  EXPECT_EQ(r.get("recomp_stack")->get("top")->as_int(), 0);
  EXPECT_EQ(r.get("recomp_stack")->get("frames")->size(), 0u);

  RecompStackPush("outer");
  RecompStackPush(nullptr);
  RecompStackPush("inner");
  host_report_breadcrumb("rom 'Zorv\xe9k \xff.sfc' caf\xc3\xa9 \xe2\x82");
  recomp_post_mortem_dump(nullptr, nullptr);
  RecompStackReset();
  ASSERT_TRUE(zvtest::parse_json_file(dir / "last_run_report.json", &r));
  EXPECT_EQ(member_text(r, "reason"), "unknown");
  const Json* frames = r.get("recomp_stack")->get("frames");
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].str, "inner");
  EXPECT_EQ((*frames)[1].str, "?");
  EXPECT_EQ((*frames)[2].str, "outer");
  std::string text = zvtest::read_text(dir / "last_run_report.json");
  EXPECT_NE(text.find("Zorv\\u00e9k \\u00ff.sfc' caf\xc3\xa9 \\u00e2\\u0082"), std::string::npos);
  const Json* wram = r.get("wram");
  ASSERT_TRUE(wram);
  EXPECT_EQ(wram->keys.size(), 7u);
}
