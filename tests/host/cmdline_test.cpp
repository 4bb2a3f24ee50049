// The command line: what each argument vector gives, the messages, the
// compacted vector and the exact usage text.
#include "host/startup/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/desktop_test_dirs.h"

namespace {

struct Parsed {
  int result;
  HostArgs args;
  std::vector<std::string> rest;  // the compacted vector after the program name
  std::string err;
};

Parsed parse(std::vector<const char*> argv) {
  std::vector<char*> v;
  std::vector<std::string> storage(argv.begin(), argv.end());
  for (auto& s : storage) v.push_back(s.data());
  v.push_back(nullptr);
  int argc = (int)argv.size();
  char** p = v.data();
  Parsed out;
  testing::internal::CaptureStderr();
  out.result = ostrelvane_host_args_parse(&argc, &p, &out.args);
  out.err = testing::internal::GetCapturedStderr();
  for (int i = 1; i < argc; i++) out.rest.emplace_back(p[i]);
  EXPECT_EQ(p[argc], nullptr);
  // The record's pointers may point into the storage, which dies here: keep
  // copies where tests need them.
  static std::vector<std::string> keep;
  for (const char** f : {&out.args.rom_path, &out.args.config_path, &out.args.script_path, &out.args.framedump_dir,
                         &out.args.resume_state_path, &out.args.save_root})
    if (*f && (*f < (const char*)&out.args || *f >= (const char*)(&out.args + 1))) {
      keep.emplace_back(*f);
      *f = keep.back().c_str();
    }
  return out;
}

std::string abs_of(const char* rel) { return (std::filesystem::current_path() / rel).lexically_normal().string(); }

std::string usage_text(const char* program) {
  return std::string("usage: ") + program + " [options] [<rom>]\n\n" + kHostArgsOptionBlock;
}

TEST(HostArgs, UsageTextIsExact) {
  EXPECT_EQ(std::string(kHostArgsOptionBlock).size(), 1426u);
  EXPECT_TRUE(std::string(kHostArgsOptionBlock).ends_with("keyboard are in keybinds.ini beside the program.\n"))
      << "the usage says where the bindings live";
  testing::internal::CaptureStderr();
  ostrelvane_host_args_usage(nullptr, "extra\n");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, usage_text("<game>") + "extra\n");
  // Help text at column 24, continuation lines indented by 24 blanks, the one
  // option too long for the column followed by a single blank.
  EXPECT_NE(out.find("\n  --rom <path>          the same thing under a flag, for callers\n"
                     "                        that build a command line programmatically.\n"),
            std::string::npos);
  EXPECT_NE(out.find("\n  --coverage-capture=on|off override capture for this run.\n"), std::string::npos);
  // It promises only what the program does: the resume file is kept.
  EXPECT_NE(out.find("\n  --resume-state <path> load this save state before the first frame;\n"
                     "                        the file is kept.\n"),
            std::string::npos);
  EXPECT_EQ(out.find("delete"), std::string::npos);
}

TEST(HostArgs, OptionsFillTheRecord) {
  const Parsed p = parse({"game", "--rom", "a.sfc", "--config", "c.ini", "--script", "s.txt", "--framedump", "--paused",
                          "--resume-state", "r.state", "--save-root", "rel/saves", "--expose-coverage-mod",
                          "--coverage-capture=off", "--no-launcher"});
  ASSERT_EQ(p.result, 1) << p.err;
  EXPECT_EQ(std::string(p.args.rom_path), abs_of("a.sfc"));
  EXPECT_EQ(std::string(p.args.config_path), abs_of("c.ini"));
  EXPECT_EQ(std::string(p.args.script_path), abs_of("s.txt"));
  // The value of a path option is the next entry whatever it looks like.
  EXPECT_EQ(std::string(p.args.framedump_dir), abs_of("--paused"));
  EXPECT_EQ(p.args.paused, 0);
  EXPECT_EQ(std::string(p.args.resume_state_path), abs_of("r.state"));
  EXPECT_EQ(std::string(p.args.save_root), "rel/saves");  // stays as given
  EXPECT_EQ(p.args.expose_coverage_mod, 1);
  EXPECT_EQ(p.args.coverage_capture, 0);
  EXPECT_EQ(p.args.no_launcher, 1);
  EXPECT_EQ(p.args.help, 0);
  EXPECT_TRUE(p.rest.empty());
  EXPECT_EQ(p.err, "");
}

TEST(HostArgs, ResultsAndMessages) {
  struct Case {
    std::vector<const char*> argv;
    int result;
    std::string err;  // exact stderr; "USAGE" stands for the usage text
  };
  const std::string usage = usage_text("game");
  const Case cases[] = {
      {{"game"}, 1, ""},
      {{"game", "--rom"}, 0, "--rom requires a path\n\nUSAGE"},
      {{"game", "x.sfc", "--save-root"}, 0, "--save-root requires a path\n\nUSAGE"},
      {{"game", "--coverage-capture=ON"}, 0, "--coverage-capture requires on or off\n"},
      {{"game", "--coverage-capture="}, 0, "--coverage-capture requires on or off\n"},
      {{"game", "--launcher", "--no-launcher"}, 0, "--launcher and --no-launcher are mutually exclusive\n\nUSAGE"},
      // Help stops the checks, but not the walk's own errors.
      {{"game", "--launcher", "--no-launcher", "--help"}, 1, ""},
      {{"game", "-h", "--rom"}, 0, "--rom requires a path\n\nUSAGE"},
      {{"game", "--rom", "b.sfc", "a.sfc"}, 1, "note: --rom b.sfc overrides the positional ROM a.sfc\n"},
      {{"game", "--rom", "a.sfc", "a.sfc"}, 1, ""},
      {{"", "--rom"}, 0, "--rom requires a path\n\n" + usage_text("<game>")},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.argv);
    std::string want = c.err;
    if (size_t at = want.find("USAGE"); at != std::string::npos) want.replace(at, 5, usage);
    EXPECT_EQ(p.result, c.result) << c.argv.size() << " args, " << want;
    EXPECT_EQ(p.err, want);
  }
}

TEST(HostArgs, HelpLeavesPathsUnresolved) {
  const Parsed p = parse({"game", "--config", "c.ini", "--help"});
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(p.args.help, 1);
  EXPECT_STREQ(p.args.config_path, "c.ini");
}

TEST(HostArgs, LeftoversAreKeptInOrderAndUnknownOptionsRejected) {
  const Parsed p = parse({"game", "first.sfc", "--bogus", "second.sfc", "", "-", "--paused"});
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(std::string(p.args.rom_path), abs_of("first.sfc"));
  EXPECT_EQ(p.args.paused, 1);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"--bogus", "second.sfc", "", "-"}));

  std::vector<std::string> storage = {"game", "--bogus", "second.sfc"};
  std::vector<char*> v;
  for (auto& s : storage) v.push_back(s.data());
  v.push_back(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ostrelvane_host_args_reject_unknown(3, v.data(), nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown option: --bogus\n\n" + usage_text("game"));
  // A lone "-", a second positional and empty strings pass.
  std::vector<std::string> ok = {"game", "-", "second.sfc", ""};
  std::vector<char*> w;
  for (auto& s : ok) w.push_back(s.data());
  EXPECT_EQ(ostrelvane_host_args_reject_unknown(4, w.data(), nullptr, nullptr), 1);
}

// Which ROM, which leftovers and which defaults a line gives.
TEST(HostArgs, RomChoiceLeftoversAndDefaults) {
  struct Case {
    std::vector<const char*> argv;
    const char* rom;  // relative to the working directory; nullptr for none
    std::vector<std::string> rest;
    int help;
  };
  const Case cases[] = {
      {{"game"}, nullptr, {}, 0},
      {{"game", "--rom", "b.sfc", "a.sfc"}, "b.sfc", {}, 0},
      {{"game", "a.sfc", "--rom", "b.sfc"}, "b.sfc", {}, 0},
      {{"game", "--bogus", "a.sfc"}, "a.sfc", {"--bogus"}, 0},
      {{"game", "-", "a.sfc"}, "a.sfc", {"-"}, 0},
      {{"game", "--coverage-capture", "a.sfc"}, "a.sfc", {"--coverage-capture"}, 0},
      {{"game", "-h"}, nullptr, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
    const Parsed p = parse(c.argv);
    ASSERT_EQ(p.result, 1) << p.err;
    if (c.rom) {
      ASSERT_NE(p.args.rom_path, nullptr);
      EXPECT_EQ(std::string(p.args.rom_path), abs_of(c.rom));
    } else {
      EXPECT_EQ(p.args.rom_path, nullptr);
    }
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.args.help, c.help);
    EXPECT_EQ(p.args.coverage_capture, -1);  // no option: the build's own choice
  }
  // An empty program name reads as the placeholder in the usage line.
  testing::internal::CaptureStderr();
  ostrelvane_host_args_usage("", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), usage_text("<game>"));
  // No entries at all: nothing to compact, the count stays nought.
  char* none[] = {nullptr};
  char** argv = none;
  int argc = 0;
  HostArgs args;
  EXPECT_EQ(ostrelvane_host_args_parse(&argc, &argv, &args), 1);
  EXPECT_EQ(argc, 0);
}

TEST(HostArgs, NullArgumentsFail) {
  HostArgs args;
  int argc = 0;
  char** argv = nullptr;
  EXPECT_EQ(ostrelvane_host_args_parse(nullptr, &argv, &args), 0);
  EXPECT_EQ(ostrelvane_host_args_parse(&argc, &argv, &args), 0);
  EXPECT_EQ(ostrelvane_host_args_parse(&argc, nullptr, &args), 0);
}

}  // namespace
