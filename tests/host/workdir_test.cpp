// Working directory, the default settings file and the environment lookup.
#include "hostbase/workdir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) { std::ofstream(path) << "[General]\n"; }

struct DescriptorScope {
  GameHost host = {};
  const GameHost* saved = g_game;
  DescriptorScope() { g_game = &host; }
  ~DescriptorScope() { g_game = saved; }
};

TEST(HostGetenv, TwoStepLookup) {
  zvtest::EnvGuard env;
  env.set("OSTRELVANE_ZVTEST_SWITCH", nullptr);
  env.set("MYGAME_ZVTEST_SWITCH", "from-prefix");
  EXPECT_EQ(HostGetenvWithPrefix("ZVTEST_SWITCH", nullptr), nullptr);
  EXPECT_STREQ(HostGetenvWithPrefix("ZVTEST_SWITCH", "MYGAME"), "from-prefix");
  // An empty first value counts as unset; a non-empty one wins.
  env.set("OSTRELVANE_ZVTEST_SWITCH", "");
  EXPECT_STREQ(HostGetenvWithPrefix("ZVTEST_SWITCH", "MYGAME"), "from-prefix");
  env.set("OSTRELVANE_ZVTEST_SWITCH", "first");
  EXPECT_STREQ(HostGetenvWithPrefix("ZVTEST_SWITCH", "MYGAME"), "first");
  env.set("MYGAME_ZVTEST_SWITCH", "");
  env.set("OSTRELVANE_ZVTEST_SWITCH", nullptr);
  EXPECT_EQ(HostGetenvWithPrefix("ZVTEST_SWITCH", "MYGAME"), nullptr);
  // The descriptor's prefix is the one HostGetenv uses.
  DescriptorScope d;
  d.host.env_prefix = "MYGAME";
  env.set("MYGAME_ZVTEST_SWITCH", "0x10");
  EXPECT_EQ(HostGetenvLong("ZVTEST_SWITCH", -1), 16);
  d.host.env_prefix = nullptr;
  EXPECT_EQ(HostGetenvLong("ZVTEST_SWITCH", -1), -1);
  // A composed name longer than 95 characters is not looked up.
  EXPECT_EQ(HostGetenvWithPrefix(std::string(90, 'A').c_str(), "MYGAME"), nullptr);
}

TEST(SwitchDirectory, FindsConfigInTheParentOrGrandparentOnly) {
  zvtest::CwdGuard cwd;
  zvtest::ScratchDir root("switchdir");
  fs::create_directories(root.path / "a/b/c/d");
  struct Case {
    const char* config_in;  // relative to root, or null
    const char* start;
    const char* end;
    bool message;
  };
  const Case cases[] = {
      {"a/b/c/d", "a/b/c/d", "a/b/c/d", false},  // already there: stay
      {"a/b/c", "a/b/c/d", "a/b/c", true},       // parent
      {"a/b", "a/b/c/d", "a/b", true},           // grandparent
      {"a", "a/b/c/d", "a/b/c/d", false},        // never further
  };
  for (const Case& c : cases) {
    for (const char* d : {"a", "a/b", "a/b/c", "a/b/c/d"}) fs::remove(root.path / d / "config.ini");
    touch((root.path / c.config_in / "config.ini").string());
    fs::current_path(root.path / c.start);
    testing::internal::CaptureStdout();
    SwitchDirectory();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::current_path(), fs::canonical(root.path / c.end)) << c.config_in;
    EXPECT_EQ(out, c.message ? "Found config.ini in " + fs::canonical(root.path / c.end).string() + "\n" : "");
  }
}

// Runs `body` in a child process as an ordinary user (root may write anywhere,
// so the unwritable case needs one); its result is the child's exit status, or
// -1 when no ordinary user can be had.
int run_as_ordinary_user(int (*body)(const std::string&), const std::string& arg) {
  if (geteuid() != 0) return body(arg);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    _exit(body(arg));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) != 99 ? WEXITSTATUS(status) : -1;
}

// Starts in root/w/x with config.ini in root/w; the executable's folder
// root/exe cannot be written.
int unwritable_case(const std::string& root) {
  if (chdir((root + "/w/x").c_str()) != 0) return 10;
  std::fflush(stderr);
  if (ostrelvane_anchor_to_dir((root + "/exe/").c_str()) != 0) return 11;
  if (fs::current_path() != fs::path(root + "/w/x")) return 12;
  SwitchDirectory();
  return fs::current_path() == fs::path(root + "/w") ? 0 : 13;
}

int too_far_case(const std::string& root) {
  if (chdir((root + "/w/x/y/z").c_str()) != 0) return 10;
  if (ostrelvane_anchor_to_dir((root + "/exe/").c_str()) != 0) return 11;
  SwitchDirectory();
  return fs::current_path() == fs::path(root + "/w/x/y/z") ? 0 : 13;
}

TEST(AnchorToExeDir, UnwritableFolderLeavesTheWorkingDirectory) {
  zvtest::CwdGuard cwd;
  zvtest::ScratchDir scratch("anchor");
  const fs::path root = fs::canonical(scratch.path);
  fs::create_directories(root / "exe");
  fs::create_directories(root / "w/x/y/z");
  touch((root / "w/config.ini").string());
  for (const char* d : {"", "w", "w/x", "w/x/y", "w/x/y/z"})
    fs::permissions(root / d, fs::perms::all);  // the ordinary user walks and reads them
  fs::permissions(root / "exe", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  const int parent = run_as_ordinary_user(unwritable_case, root.string());
  const int too_far = run_as_ordinary_user(too_far_case, root.string());
  fs::permissions(root / "exe", fs::perms::owner_all);
  if (parent == -1) GTEST_SKIP() << "no ordinary user to run as: the unwritable folder cannot be shown";
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(too_far, 0);  // config.ini three levels up is not searched
  // Relative folders are declined without a message.
  fs::current_path(root);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ostrelvane_anchor_to_dir("./exe/"), 0);
  EXPECT_EQ(ostrelvane_anchor_to_dir("."), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AnchorToExeDir, WritableFolderBecomesTheWorkingDirectory) {
  zvtest::CwdGuard cwd;
  zvtest::ScratchDir root("anchor_ok");
  const std::string folder = root.str() + "/";
  testing::internal::CaptureStderr();
  EXPECT_EQ(ostrelvane_anchor_to_dir(folder.c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Launcher] Config/saves anchored to '" + folder + "'.\n");
  EXPECT_EQ(fs::current_path(), fs::canonical(root.path));
  EXPECT_FALSE(fs::exists(root.path / ".ostrelvane_write_probe"));
}

TEST(EnsureConfigIni, WritesTheDefaultOnlyWhenMissing) {
  zvtest::CwdGuard cwd;
  zvtest::ScratchDir root("ensure");
  fs::current_path(root.path);
  DescriptorScope d;
  testing::internal::CaptureStdout();
  EnsureConfigIniNextToExe("/nowhere/game");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[config.ini] Generated config.ini in the anchored directory\n");
  const std::string text = zvtest::read_text("config.ini");
  EXPECT_EQ(text, kDefaultConfigIniContent);
  // An existing file is left alone.
  std::ofstream("config.ini", std::ios::trunc) << "mine\n";
  EnsureConfigIniNextToExe("/nowhere/game");
  EXPECT_EQ(zvtest::read_text("config.ini"), "mine\n");
  // The descriptor's own text wins.
  fs::remove("config.ini");
  d.host.default_config_text = "[General]\nAutosave = 1\n";
  testing::internal::CaptureStdout();
  EnsureConfigIniNextToExe(nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(zvtest::read_text("config.ini"), "[General]\nAutosave = 1\n");
}

TEST(EnsureConfigIni, StateMenuKeysReplaceTheirThreeLines) {
  DescriptorScope d;
  d.host.state_menu_keys = 1;
  const std::string base = kDefaultConfigIniContent;
  // The same text up to the menu key's line, the three lines, then the
  // default from its "Save = " line's comment on.
  const size_t menu = base.find("SaveStateMenu = F11\n");
  ASSERT_NE(menu, std::string::npos);
  const std::string expected = base.substr(0, menu) +
                               "SaveStateMenu = F7\nRewind = F8\nLoad = F1,F2,F3,F4,F5,F6,F11,F12,F9,F10\n" +
                               base.substr(base.find("\n", base.find("\nLoad = ", menu) + 1) + 1);
  EXPECT_EQ(std::string(host_default_config_text()), expected);
  EXPECT_EQ(std::string(host_default_config_text()).find("F11\nRewind = F12"), std::string::npos);
}

TEST(ExePaths, FolderAndNames) {
  char buf[1024];
  ASSERT_EQ(ostrelvane_exe_path(buf, sizeof buf), 1);
  const std::string exe = buf;
  ASSERT_EQ(ostrelvane_exe_dir_path("rom.cfg", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/') + 1) + "rom.cfg");
  ASSERT_EQ(ostrelvane_exe_basename(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), exe.substr(exe.rfind('/') + 1));
  // Results that do not fit are refused, never cut.
  EXPECT_EQ(ostrelvane_exe_path(buf, 4), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ostrelvane_exe_dir_path("rom.cfg", buf, exe.rfind('/') + 1 + 7), 0);
  EXPECT_EQ(ostrelvane_abspath("", buf, sizeof buf), 0);
  EXPECT_EQ(ostrelvane_abspath("x", nullptr, 10), 0);
  ASSERT_EQ(ostrelvane_abspath("/a/b/../c/./d", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/a/c/d");
  EXPECT_EQ(ostrelvane_abspath("/a/b/c", buf, 4), 0);
}

// A path typed at the prompt means the folder the player started the program
// from, however far the program has moved since.
TEST(ExePaths, TypedPathsResolveFromTheStartFolder) {
  zvtest::ScratchDir dir("typed");
  zvtest::CwdGuard cwd;
  fs::create_directories(dir.path / "elsewhere");
  fs::current_path(dir.path / "elsewhere");
  ostrelvane_set_start_dir(dir.str("started").c_str());
  char buf[1024];
  struct Case {
    const char* typed;
    std::string path;
  };
  const Case cases[] = {
      {"game.sfc", dir.str("started/game.sfc")},
      {"../roms/./game.sfc", dir.str("roms/game.sfc")},
      {"/abs/game.sfc", "/abs/game.sfc"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ostrelvane_abspath_typed(c.typed, buf, sizeof buf), 1) << c.typed;
    EXPECT_EQ(std::string(buf), c.path);
  }
  // Unset, the working directory is the start.
  ostrelvane_set_start_dir(nullptr);
  ASSERT_EQ(ostrelvane_abspath_typed("game.sfc", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), dir.str("elsewhere/game.sfc"));
}

}  // namespace
