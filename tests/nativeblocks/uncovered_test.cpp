// Instructions the bound native-block program does not cover, through snesrun and the
// nb_gap fixture (a routine reached only through a pointer the code adds up, from the
// tenth frame on): by default each is interpreted, reported once per point and
// recorded in the image's point list, the run ends like the interpreted one, and
// tools/recomp given that list covers every point; in strict mode the first one ends
// the run with status 86 and the digest keeps the frames run before it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/uncovered_points.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 30;

struct GapRun {
  int status;
  std::vector<std::string> frames;  // frame number and machine fingerprint
  std::string out, err;
};

std::string gap_rom() { return zvtest::fixture_dir() + "/nb_gap.sfc"; }

GapRun snesrun(const std::string& dir, const std::string& mode, const std::string& flags, const std::string& env,
              const std::string& rom = gap_rom()) {
  const std::string base = dir + "/" + mode;
  std::string cmd = env + " " + zvtest::build_dir() + "/tools/snesrun '" + rom + "' --frames " +
                    std::to_string(kFrames) + " --share --digest '" + base + ".digest' " + flags + " >'" + base +
                    ".out' 2>'" + base + ".err'";
  int raw = std::system(cmd.c_str());
  GapRun r{raw == -1 ? -1 : (raw >> 8) & 0xFF, {}, zvtest::read_text(base + ".out"), zvtest::read_text(base + ".err")};
  std::istringstream in(zvtest::read_text(base + ".digest"));
  std::string frame, machine, engine;
  while (in >> frame >> machine >> engine) r.frames.push_back(frame + " " + machine);
  return r;
}

// "BB:AAAA m x e" for every uncovered-point line, with how often each was printed.
std::map<std::string, int> reported(const std::string& err) {
  static const std::regex line(
      "\\[native-blocks69\\] \\$([0-9A-F]{2}:[0-9A-F]{4}) \\(m=([01]) x=([01]) e=([01])\\) is not covered by the "
      "native-block program: interpreted; the next build covers it");
  std::map<std::string, int> out;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
    out[(*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str()]++;
  return out;
}

// The same form for every entry line of a point list.
std::set<std::string> listed(const std::string& text) {
  static const std::regex line("entry ([0-9A-F]{2}:[0-9A-F]{4}) mode M([01])X([01]) e ([01])");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    out.insert((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  return out;
}

// The one point list under a coverage folder, a program's or the module's ("" when none).
std::string list_under(const std::string& coverage) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(coverage, ec); !ec && it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (name == "module-points.entries" || (name.rfind("native-points-", 0) == 0 && it->path().extension() == ".entries"))
      return it->path().string();
  }
  return "";
}

// tools/recomp over `rom` into DIR/plain, then with the point list `list` into
// DIR/next: the module holds `body` only with the list.
void expect_body_only_with_list(const std::string& rom, const std::string& dir, const std::string& list,
                                const std::string& body) {
  for (const bool with_list : {false, true}) {
    SCOPED_TRACE(with_list ? "with the list" : "the image alone");
    const std::string out = dir + (with_list ? "/next" : "/plain");
    std::string cmd = zvtest::build_dir() + "/tools/recomp '" + rom + "' --out '" + out + "'" +
                      (with_list ? " --manifest '" + list + "'" : std::string()) + " 2>'" + out + ".err'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << zvtest::read_text(out + ".err");
    const std::string module = zvtest::read_text(out + "/module.cpp");
    EXPECT_EQ(module.find(body) != std::string::npos, with_list) << module;
  }
}

class NativeBlocksUncovered : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(gap_rom())) GTEST_SKIP() << "the nb_gap fixture is not built";
    dir_ = zvtest::build_dir() + "/nativeblocks_uncovered/" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_ = "OSTRELVANE_COVERAGE_DIR='" + dir_ + "/coverage'";
  }
  std::string dir_, env_;
};

// The player's default: the run goes to its end with the interpreted run's machine in
// every frame, each point is printed once and recorded, the counters say so, a second
// run keeps the list as it was (no point twice), and the program regenerated with the
// list holds a block for every recorded point.
TEST_F(NativeBlocksUncovered, DefaultModeInterpretsReportsOnceAndRecordsForTheNextBuild) {
  GapRun nb = snesrun(dir_, "native", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env_),
      interp = snesrun(dir_, "interpreted", "--interpret", env_);
  ASSERT_EQ(nb.status, 0) << nb.err;
  ASSERT_EQ(interp.status, 0) << interp.err;
  ASSERT_EQ(nb.frames.size(), (size_t)kFrames);
  EXPECT_EQ(nb.frames, interp.frames);
  EXPECT_EQ(nb.err.find("[native-only]"), std::string::npos) << nb.err;

  const std::map<std::string, int> lines = reported(nb.err);
  ASSERT_FALSE(lines.empty()) << nb.err;
  std::set<std::string> points;
  for (const auto& [point, times] : lines) {
    EXPECT_EQ(times, 1) << point << " reported more than once";
    points.insert(point);
  }
  // Each point carries the widths before its instruction: the routine's REP is met
  // with the jump's 8-bit accumulator, the instructions after it with a 16-bit one.
  bool wide = false, narrow = false;
  for (const std::string& p : points) (p.compare(8, 1, "0") == 0 ? wide : narrow) = true;
  EXPECT_TRUE(wide && narrow) << testing::PrintToString(points);
  const std::string list = list_under(dir_ + "/coverage");
  ASSERT_FALSE(list.empty()) << "no point list under " << dir_;
  EXPECT_EQ(listed(zvtest::read_text(list)), points);

  unsigned long long translated = 0, interpreted = 0, native = 0;
  double share = 0;
  ASSERT_EQ(std::sscanf(nb.out.c_str(), "translated=%llu interpreted=%llu share=%lf native=%llu", &translated,
                        &interpreted, &share, &native),
            4)
      << nb.out;
  EXPECT_GT(native, 0u);
  EXPECT_GT(interpreted, 0u);
  std::smatch summary;
  const std::regex summary_line(
      "\\[native-blocks69\\] uncovered schema=1 program=fixture_nb_gap interpreted_steps=([0-9]+) points=([0-9]+) "
      "recorded=([0-9]+) ");
  ASSERT_TRUE(std::regex_search(nb.err, summary, summary_line)) << nb.err;
  EXPECT_EQ(std::stoull(summary[1]), interpreted);
  EXPECT_EQ(std::stoul(summary[2]), points.size());
  EXPECT_EQ(std::stoul(summary[3]), points.size());

  // A second run meets the same points: the list neither loses nor doubles any.
  const std::string first_list = zvtest::read_text(list);
  GapRun again = snesrun(dir_, "again", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env_);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(zvtest::read_text(list), first_list);

  // The next build: the program generated with the list has an entry for every point.
  const std::string out = dir_ + "/regenerated";
  std::string cmd = zvtest::build_dir() + "/tools/recomp '" + gap_rom() + "' --out '" + out +
                    "' --native-blocks regenerated --manifest '" + list + "' 2>'" + dir_ + "/recomp.err'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << zvtest::read_text(dir_ + "/recomp.err");
  const std::string program = zvtest::read_text(out + "/native_blocks.cpp");
  for (const std::string& p : points) {
    unsigned bank, addr, m, x, e;
    ASSERT_EQ(std::sscanf(p.c_str(), "%x:%x %u %u %u", &bank, &addr, &m, &x, &e), 5);
    char row[64];
    std::snprintf(row, sizeof row, "{0x%06Xu, 0u, %u, %u, %u, ", bank << 16 | addr, m, x, e);
    EXPECT_NE(program.find(row), std::string::npos) << "no block for " << p;
  }
}

// The loop closed: a run of the first program records exactly the committed list the
// next build's program (fixture_nb_gap_next, generated from that list at build time)
// is made from, and that program runs the fixture in strict mode with every
// instruction native and every frame the interpreted run's.
TEST_F(NativeBlocksUncovered, NextBuildFromTheRecordedListRunsNativeOnly) {
  GapRun first = snesrun(dir_, "first", "--nb-program fixture_nb_gap", "env -u OSTRELVANE_NATIVE_ONLY " + env_);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string list = list_under(dir_ + "/coverage");
  ASSERT_FALSE(list.empty()) << first.err;
  const std::set<std::string> recorded = listed(zvtest::read_text(list));
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(listed(zvtest::read_text(zvtest::source_dir() + "/tests/fixtures/nb_gap.entries")), recorded)
      << "tests/fixtures/nb_gap.entries is not the list a run records: copy " << list;

  GapRun next = snesrun(dir_, "next", "--nb-program fixture_nb_gap_next", "OSTRELVANE_NATIVE_ONLY=1 " + env_),
         interp = snesrun(dir_, "interpreted", "--interpret", env_);
  ASSERT_EQ(next.status, 0) << next.err;
  ASSERT_EQ(interp.status, 0) << interp.err;
  EXPECT_TRUE(reported(next.err).empty()) << next.err;
  ASSERT_EQ(next.frames.size(), (size_t)kFrames);
  EXPECT_EQ(next.frames, interp.frames);
  unsigned long long translated = 0, interpreted = 0, native = 0, repeated = 0;
  double share = 0, native_share = 0;
  ASSERT_EQ(std::sscanf(next.out.c_str(),
                        "translated=%llu interpreted=%llu share=%lf native=%llu repeated=%llu native_share=%lf",
                        &translated, &interpreted, &share, &native, &repeated, &native_share),
            6)
      << next.out;
  EXPECT_EQ(interpreted, 0u);
  EXPECT_EQ(native_share, 1.0);
  EXPECT_GT(native, 0u);
}

// Code run from work RAM: the ram fixture copies eight bytes from $00:8100 to
// $7E:2000 and calls them (the list gets the copy's source as a 'ram' line, the line
// its hand-written entry list holds); the built-code fixture writes a routine there
// whose bytes no span of the image holds (the list gets the bytes themselves). Beside
// the points, a second run keeps the list whole, and tools/recomp given the list gives
// the routine a body that the image alone does not.
TEST_F(NativeBlocksUncovered, WorkRamCodeIsRecordedWithItsSourceOrBytesForTheNextBuild) {
  struct Case {
    const char* fixture;
    const char* ram_line;
    const char* message;
    const char* entries;  // the fixture's hand-written entry list holding the line, or null
  };
  const Case cases[] = {
      {"recomp_ram", "ram 7E:2000 00:8100 8",
       "[native-points] work RAM $7E:2000 holds a copy of $00:8100 (8 bytes): recorded", "recomp_ram.entries"},
      {"nb_ram_built", "ram 7E:2000 bytes A95A8514E6126B",
       "[native-points] work RAM $7E:2000 holds code that is no copy of the image (7 bytes): its bytes are recorded",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string rom = zvtest::fixture_dir() + "/" + c.fixture + ".sfc";
    if (!fs::exists(rom)) GTEST_SKIP() << "the " << c.fixture << " fixture is not built";
    const std::string dir = dir_ + "/" + c.fixture, env = "OSTRELVANE_COVERAGE_DIR='" + dir + "/coverage'";
    fs::create_directories(dir);
    GapRun first = snesrun(dir, "first", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env, rom);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string list = list_under(dir + "/coverage");
    ASSERT_FALSE(list.empty()) << first.err;
    const std::string text = zvtest::read_text(list);
    std::vector<std::string> ram_lines;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("ram ", 0) == 0) ram_lines.push_back(line);
    EXPECT_EQ(ram_lines, std::vector<std::string>{c.ram_line}) << text;
    if (c.entries) {
      EXPECT_NE(zvtest::read_text(zvtest::source_dir() + "/tests/fixtures/" + c.entries).find(c.ram_line),
                std::string::npos);
    }
    const size_t said = first.err.find(c.message);
    EXPECT_NE(said, std::string::npos) << first.err;
    if (said != std::string::npos) { EXPECT_EQ(first.err.find(c.message, said + 1), std::string::npos); }
    EXPECT_TRUE(listed(text).count("7E:2000 1 0 0")) << text;

    GapRun again = snesrun(dir, "again", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env, rom);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("[native-points] " + list + ":"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("[native-points] work RAM"), std::string::npos) << again.err;
    EXPECT_EQ(zvtest::read_text(list), text);

    const char* const body = "{0x7E2000u, {nullptr, nullptr, rc_main::bank_7E_2000_M1X0, nullptr}, 0}";
    expect_body_only_with_list(rom, dir, list, body);
  }
}

// A call or jump target the bound module has no body for: the call-gap fixture calls
// a subroutine through a pointer it adds up, the jump-gap fixture jumps through one
// (a computed jump the body hands to the engine, inside the engine's run by a yield),
// both from the tenth frame on. The run goes on interpreted with the interpreted run's
// frames, reports the target once, records it as an entry in the widths it is entered
// with, and the module generated with the list has a body for it that the image alone
// does not give.
TEST_F(NativeBlocksUncovered, InterpretedCallOrJumpTargetOfTheModuleIsRecordedAsAnEntry) {
  struct Case {
    const char* fixture;
    const char* target;  // BB:AAAA
    const char* body;
  };
  const Case cases[] = {
      {"nb_call_gap", "00:8049", "rc_main::bank_00_8049_M1X0"},
      {"nb_jump_gap", "00:8047", "rc_main::bank_00_8047_M1X0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string rom = zvtest::fixture_dir() + "/" + c.fixture + ".sfc";
    if (!fs::exists(rom)) GTEST_SKIP() << "the " << c.fixture << " fixture is not built";
    const std::string dir = dir_ + "/" + c.fixture, env = "OSTRELVANE_COVERAGE_DIR='" + dir + "/coverage'";
    fs::create_directories(dir);
    GapRun module = snesrun(dir, "module", "", "env -u OSTRELVANE_NATIVE_ONLY " + env, rom),
           interp = snesrun(dir, "interpreted", "--interpret", env, rom);
    ASSERT_EQ(module.status, 0) << module.err;
    ASSERT_EQ(interp.status, 0) << interp.err;
    ASSERT_EQ(module.frames.size(), (size_t)kFrames);
    EXPECT_EQ(module.frames, interp.frames);
    const std::string line = std::string("[program-module] $") + c.target +
                             " (m=1 x=0 e=0) has no translated body: interpreted; the next build gives it one";
    const size_t at = module.err.find(line);
    EXPECT_NE(at, std::string::npos) << module.err;
    if (at != std::string::npos) { EXPECT_EQ(module.err.find(line, at + 1), std::string::npos) << "reported twice"; }
    EXPECT_EQ(interp.err.find("[program-module] $"), std::string::npos) << interp.err;
    const std::string list = list_under(dir + "/coverage");
    ASSERT_FALSE(list.empty()) << module.err;
    EXPECT_EQ(listed(zvtest::read_text(list)), std::set<std::string>{std::string(c.target) + " 1 0 0"});

    expect_body_only_with_list(rom, dir, list, c.body);
  }
}

// Strict mode as asked for: the first uncovered instruction ends the run with status
// 86 and its lines, nothing is recorded, and the digest holds the frames run before
// the exit, each the interpreted run's.
TEST_F(NativeBlocksUncovered, StrictModeEndsWithStatus86AndTheDigestKeepsItsFrames) {
  GapRun nb = snesrun(dir_, "native", "--native-blocks", "OSTRELVANE_NATIVE_ONLY=1 " + env_),
      interp = snesrun(dir_, "interpreted", "--interpret", env_);
  EXPECT_EQ(nb.status, 86) << nb.err;
  EXPECT_NE(nb.err.find("[native-only] first-uncovered reason=uncovered-opcode-before-fetch"), std::string::npos)
      << nb.err;
  EXPECT_NE(nb.err.find("[native-only] summary schema=1 strict=1 "), std::string::npos) << nb.err;
  EXPECT_TRUE(reported(nb.err).empty()) << nb.err;
  EXPECT_EQ(list_under(dir_ + "/coverage"), "");
  ASSERT_EQ(interp.status, 0) << interp.err;
  // The routine is reached from the tenth frame on: the frames before it are kept.
  ASSERT_GE(nb.frames.size(), 9u) << nb.err;
  ASSERT_LT(nb.frames.size(), (size_t)kFrames);
  for (size_t i = 0; i < nb.frames.size(); i++) EXPECT_EQ(nb.frames[i], interp.frames[i]);
}

// A list an earlier run left with a line this run cannot read is kept byte for byte;
// the run says which file and line, still goes to its end, and records nothing.
TEST_F(NativeBlocksUncovered, BrokenListLineIsNamedAndTheListKept) {
  // A first run makes the folder of the image and its list.
  GapRun first = snesrun(dir_, "first", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env_);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string list = list_under(dir_ + "/coverage");
  ASSERT_FALSE(list.empty());
  struct Broken {
    const char* text;
    const char* line;  // the line named
  };
  const Broken broken_lists[] = {
      {"# earlier\nentry 00:8047 mode M1X0 e 0\nentry 00:80 mode M1X0 e 0\n", "3"},
      {"# earlier\nram 7E:2000 00:8100 8\nentry 00:8047 mode M1X0 e 0\nram 7E:2000 00:8100 8G\n", "4"},
      {"# earlier\nram 7E:2000 bytes A95A\nentry 00:8047 mode M1X0 e 0\nram 7E:2000 bytes A95\n", "4"},
      // A copy that would run past work RAM (17 bytes from $7F:FFF0), which the next build would refuse.
      {"# earlier\nentry 00:8047 mode M1X0 e 0\nram 7F:FFF0 00:8100 11\n", "3"},
      // A copy whose source is work RAM, which no board maps as ROM.
      {"# earlier\nentry 00:8047 mode M1X0 e 0\nram 7E:2000 80:8100 8\nram 7E:2000 7F:8100 8\n", "4"},
      {"# earlier\nram 7E:2000 7E:0100 8\n", "2"},
      {"# earlier\nram 7E:2000 40:0100 8\nram 7E:2000 80:7FF8 8\n", "3"},
  };
  for (const Broken& b : broken_lists) {
    const std::string broken = b.text;
    SCOPED_TRACE(broken);
    {
      std::FILE* f = std::fopen(list.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(broken.c_str(), f);
      std::fclose(f);
    }
    GapRun nb = snesrun(dir_, "native", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env_);
    ASSERT_EQ(nb.status, 0) << nb.err;
    EXPECT_EQ(nb.frames.size(), (size_t)kFrames);
    EXPECT_NE(nb.err.find("[native-points] " + list + ":" + b.line + ": "), std::string::npos) << nb.err;
    EXPECT_FALSE(reported(nb.err).empty());
    EXPECT_EQ(zvtest::read_text(list), broken);
  }
}

}  // namespace

namespace {

// The tier-2 capture's per-instruction records of an interpreted run key each
// instruction as the native-block points are keyed, by the widths it ran in: every
// point the default run recorded (the routine's REP among them, met with an 8-bit
// accumulator) has a record with its address, widths and emulation flag.
TEST_F(NativeBlocksUncovered, CaptureRecordsTheWidthsBeforeEachInstruction) {
  GapRun nb = snesrun(dir_, "native", "--native-blocks", "env -u OSTRELVANE_NATIVE_ONLY " + env_);
  ASSERT_EQ(nb.status, 0) << nb.err;
  const std::string manifest = dir_ + "/capture.json";
  GapRun cap = snesrun(dir_, "capture", "--interpret",
                       env_ + " OSTRELVANE_TIER2_CAPTURE=1 OSTRELVANE_TIER2_MANIFEST='" + manifest + "'");
  ASSERT_EQ(cap.status, 0) << cap.err;
  const std::string text = zvtest::read_text(manifest);
  static const std::regex record(
      "\"record_kind\":\"instruction\"[^{}]*\"target_pc24\":\"0x([0-9A-F]{2})([0-9A-F]{4})\",\"entry_mx\":\"M([01])X([01])"
      "\",\"emulation\":([01])");
  std::set<std::string> captured;
  for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
    captured.insert((*it)[1].str() + ":" + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str() + " " +
                    (*it)[5].str());
  const std::map<std::string, int> points = reported(nb.err);
  ASSERT_FALSE(points.empty());
  for (const auto& [point, times] : points) EXPECT_TRUE(captured.count(point)) << point << " has no record";
}

}  // namespace

namespace {

// Two programs of one image (the stock and the camera program) and its module each
// record into a list of their own in the image's folder, so the next build gives each
// program its own points; the end-of-run lines name each list's owner and kind.
TEST(UncoveredPointLists, EachProgramAndTheModuleKeepTheirOwnList) {
  const std::string dir = zvtest::build_dir() + "/nativeblocks_uncovered/own_lists";
  fs::remove_all(dir);
  ASSERT_EQ(setenv("OSTRELVANE_COVERAGE_DIR", dir.c_str(), 1), 0);
  uncovered_points_forget_for_tests();
  const char* const sha = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const NativeBlockProgram stock{"stock69", sha, 0, nullptr, 0, nullptr, nullptr, nullptr, 0};
  const NativeBlockProgram camera{"camera69", sha, 1, nullptr, 0, nullptr, nullptr, nullptr, 0};
  ProgramModule module{};
  module.id = "main";
  for (int i = 0; i < 32; i++) module.rom_sha256[i] = (u8)(i % 16 * 0x11);
  testing::internal::CaptureStderr();
  uncovered_points_note(&stock, 0x008010, 1, 0, 0);
  uncovered_points_note(&stock, 0x008010, 1, 0, 0);
  uncovered_points_note(&camera, 0x0183D8, 1, 0, 0);
  uncovered_points_note(&stock, 0x008012, 0, 0, 0);
  uncovered_points_note_call(&module, 0x00A000, 1, 1, 0);
  EXPECT_TRUE(uncovered_points_flush());
  uncovered_points_summary();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("OSTRELVANE_COVERAGE_DIR");
  const std::string folder = dir + "/" + sha;
  const struct {
    const char* file;
    std::set<std::string> points;
  } lists[] = {
      {"native-points-stock69.entries", {"00:8010 1 0 0", "00:8012 0 0 0"}},
      {"native-points-camera69.entries", {"01:83D8 1 0 0"}},
      {"module-points.entries", {"00:A000 1 1 0"}},
  };
  for (const auto& l : lists) EXPECT_EQ(listed(zvtest::read_text(folder + "/" + l.file)), l.points) << l.file;
  for (const std::string& line :
       {"[native-blocks69] uncovered schema=1 program=stock69 interpreted_steps=3 points=2 recorded=2 "
        "write_failures=0 list=" + folder + "/native-points-stock69.entries\n",
        "[native-blocks69] uncovered schema=1 program=camera69 interpreted_steps=1 points=1 recorded=1 "
        "write_failures=0 list=" + folder + "/native-points-camera69.entries\n",
        "[program-module] uncovered schema=1 module=main targets=1 recorded=1 write_failures=0 list=" + folder +
            "/module-points.entries\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_EQ(err.find("[native-blocks69] uncovered schema=1 program=main"), std::string::npos) << err;
  uncovered_points_forget_for_tests();
}

}  // namespace
