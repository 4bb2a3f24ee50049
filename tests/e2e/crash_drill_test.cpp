// The crash drill of the player's program: after 120 main-loop iterations it
// ends the way a real failure would, and leaves its reports beside itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/host/host_scratch.h"

namespace {

namespace fs = std::filesystem;

struct CrashDrillTest : ::testing::Test {
  zvtest::Xvfb x;
  void SetUp() override {
    if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
    if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  }
};

std::vector<std::string> preserved(const zvtest::DesktopScratch& s) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(s.dir))
    if (e.path().filename().string().rfind("crash_report_", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Waits for the program's end as a player would: a fatal error shows a message box
// (when the display can show one) that waits for its OK, so Return goes to every
// window of the program's title until it has ended.
int wait_dismissing_boxes(const zvtest::Xvfb& x, const zvtest::DesktopScratch& s, zvtest::Spawned* p,
                          double seconds) {
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  while (!p->ended(&status)) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (waited > seconds) return p->wait(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (waited < 1) continue;
    // The box is found in the window tree (the search of xdotool does not list it).
    std::string tree;
    zvtest::run_tool({"xwininfo", "-root", "-tree"}, x.display, s.path(), &tree, 5);
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string id, name;
      if (words >> id >> name && id.rfind("0x", 0) == 0 && name == "\"Zorvek\":")
        zvtest::run_tool({"xdotool", "key", "--window", id, "Return"}, x.display, s.path(), nullptr, 5);
    }
  }
  return status;
}

}  // namespace

TEST_F(CrashDrillTest, EachModeLeavesAReadableReportBesideTheProgram) {
  struct Case {
    const char* mode;
    int status;  // -1: ended by a signal
    const char* reason;
    const char* in_err;
  };
  const Case cases[] = {
      {"die", 1, "atexit", "Error: OSTRELVANE_CRASH_TEST=die drill"},
      {"segv", -1, "crash", "access violation: write at 0x0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    zvtest::DesktopScratch s(std::string("crash_") + c.mode);
    std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
    auto env = std::map<std::string, std::string>{{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_CRASH_TEST", c.mode}};
    zvtest::Spawned p;
    ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_pad.sfc"}, env, s.path(),
                                      s.path("out.txt"), s.path("err.txt"), &p));
    EXPECT_EQ(wait_dismissing_boxes(x, s, &p, 60), c.status);
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find(std::string("OSTRELVANE_CRASH_TEST firing (mode=") + c.mode + ")"), std::string::npos) << err;
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
    EXPECT_NE(err.find("[post_mortem] crash report preserved: "), std::string::npos) << err;
    zvtest::Json r;
    ASSERT_TRUE(zvtest::parse_json_file(s.path("last_run_report.json"), &r));
    EXPECT_EQ(r.get("reason")->str, c.reason);
    EXPECT_EQ(r.get("build")->get("game")->str, "Zorvek");
    // This platform's words: a signal, and the executable's file time.
    EXPECT_EQ(err.find("SEH"), std::string::npos) << err;
    EXPECT_EQ(r.get("seh"), nullptr);
    EXPECT_EQ(r.get("build")->get("pe_timestamp"), nullptr);
    EXPECT_NE(r.get("build")->get("file_time"), nullptr);
    ASSERT_EQ(preserved(s).size(), 1u);
    EXPECT_EQ(zvtest::read_text(preserved(s)[0]), zvtest::read_text(s.path("last_run_report.json")));
  }
}
