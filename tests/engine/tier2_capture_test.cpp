// Tier-2 capture and its coverage manifest: the on/off precedence, the capture paths
// and the title part, the journal and manifest contents read back as JSON, the cost
// table's probe limit, the tick, the final manifest at switch-off, and the keeping of
// earlier files when a move or an archive cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/atomic_file_faults.h"
#include "engine/tier2_capture.h"
#include "engine/tier2_manifest.h"
#include "engine/tier_dispatch.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/coprocessors/sa1.h"
#include "snes/snes.h"
#include "tests/support/json.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace {

// Each variable that can steer the capture from outside belongs in this list. SetUp, TearDown and
// the rows of the precedence table unset them all, so a value in the developer's shell, or one
// left by another test, cannot change a result.
const char* const kEnvNames[] = {"OSTRELVANE_TIER2_CAPTURE", "OSTRELVANE_TIER2",        "OSTRELVANE_TIER2_JOURNAL",
                                 "OSTRELVANE_TIER2_MANIFEST", "OSTRELVANE_COVERAGE_DIR", "LOCALAPPDATA",
                                 "OSTRELVANE_TIER2_VERBOSE"};

// Uses EXPECT because a gtest ASSERT needs a function that returns void. On bad JSON the test is
// marked failed but carries on with whatever was parsed; the message shows the parser's error and
// at most the first 400 characters of the text.
zvtest::Json ParseOrFail(const std::string& text) {
  zvtest::Json j;
  std::string err;
  EXPECT_TRUE(zvtest::json_parse(text, &j, &err)) << err << "\n" << text.substr(0, 400);
  return j;
}

// A missing key returns a text that names it, such as "<missing schema>", so a failed comparison
// shows which member was absent without a null being read.
std::string Str(const zvtest::Json& j, const char* key) {
  const zvtest::Json* v = j.get(key);
  return v ? v->str : std::string("<missing ") + key + ">";
}
// A missing key returns -999, which none of the expected counters equals, so an absent member
// cannot pass for a real 0. It also fails the "greater than 0" checks on sequences.
int64_t Int(const zvtest::Json& j, const char* key) {
  const zvtest::Json* v = j.get(key);
  return v ? v->as_int() : -999;
}

// Kept at namespace scope because the hook takes no arguments and so has nowhere else to count.
// The test that uses it sets it to 0 first.
int s_checkpoints = 0;
// Besides counting, it writes the real manifest under the title "zorvek", so a test can check both
// how often the hook ran and what reached the disk.
void CountingCheckpoint() {
  s_checkpoints++;
  Tier2CoverageWriteDefaultManifest("zorvek");
}

// The registered title whose id the journal rows carry.
GameInfo MakeTitle() {
  GameInfo g{};
  g.title_id = "zorvek";
  return g;
}
// Has static lifetime because StartCapture stores its address in g_rtl_game_info, which goes on
// pointing here until TearDown sets it back to null.
const GameInfo kTitle = MakeTitle();

// The capture, the coverage table and the environment are all state of the whole process, not of
// an object. The fixture therefore resets them on both sides of a test, and gives each test a
// folder of its own, so that the tests can run in any order.
class Tier2Capture : public ::testing::Test {
 protected:
  fs::path dir_;
  // The folder to go back to, since the default-path test moves the process into dir_.
  fs::path old_cwd_;

  void SetUp() override {
    for (const char* n : kEnvNames) unsetenv(n);
    tier2_capture_forget_for_tests();
    tier2_coverage_forget_for_tests();
    tier2_discovery_reset();
    tier2_set_capture_services(nullptr);
    // The process id keeps test processes running side by side apart, and the serial keeps the
    // tests within one process apart. The remove_all below clears anything left by an earlier
    // process that happened to have the same id.
    static int serial = 0;
    dir_ = fs::temp_directory_path() / ("zv_tier2_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    // A value other than zero, so that the first_frame and last_frame of 7 expected in the files
    // can only have come from this counter.
    snes_frame_counter = 7;
    // RAM routines are copied out byte by byte, so the bytes a test does not write must be known.
    // The expected "A90100" relies on the third byte being zero here.
    std::memset(g_ram, 0, kWramSize);
  }

  void TearDown() override {
    // Leaves dir_ before it is removed below. Otherwise the process could stand in a deleted
    // folder, and the current_path() call in the next SetUp would fail.
    fs::current_path(old_cwd_);
    g_rtl_game_info = nullptr;
    tier2_capture_forget_for_tests();
    tier2_coverage_forget_for_tests();
    tier2_discovery_reset();
    tier2_set_capture_services(nullptr);
    for (const char* n : kEnvNames) unsetenv(n);
    fs::remove_all(dir_);
    snes_frame_counter = 0;
  }

  // Capture on through config.ini, files under the test folder, one identity.
  void StartCapture() {
    g_rtl_game_info = &kTitle;
    // Set before any test asks for a path, so that the files go under dir_ and not into the
    // default folder of the working directory.
    setenv("OSTRELVANE_COVERAGE_DIR", dir_.c_str(), 1);
    tier2_coverage_install();
    tier2_capture_set_identity("ab12", "main", "prog-digest", "LoROM");
    tier2_capture_set_build_digest("gen-digest");
    // Config says on (1) and the launch gives no choice (-1), so the state comes from the config
    // setting, as in the "config" rows of the precedence table.
    tier2_capture_configure(false, 1, -1);
    ASSERT_TRUE(tier2_capture_enabled());
  }
};

// Each row: title default, mod selection, config, launch, environment (name = value),
// expected state and source. Environment rows put the value in the first variable.
struct PrecedenceRow {
  bool def;
  bool selection;
  // For config and launch alike, -1 means not given, 0 means off and 1 means on. Only -1 lets a
  // weaker source decide.
  i32 config;
  i32 launch;
  const char* env_name;
  const char* env_value;
  bool on;
  const char* source;
  // The loop treats null and an empty string differently: with null, stderr is not looked at; with
  // "", it must be empty; any other text must appear somewhere in it.
  const char* message;  // expected on stderr, or null for none
};

TEST_F(Tier2Capture, PrecedenceTable) {
  // The rows show launch beating environment, environment beating config, and config beating both
  // the mod selection and the title default. An environment value that is not a boolean is
  // skipped: "maybe" with config 1 gives on with source "config", and the message quotes the value
  // in lower case. With config 0 the same kind of value prints nothing. A journal path alone
  // switches capture on, but the value "0" does not, and a launch choice of off wins over it.
  const PrecedenceRow rows[] = {
      {false, false, -1, -1, nullptr, nullptr, false, "default", nullptr},
      {true, false, -1, -1, nullptr, nullptr, true, "default", nullptr},
      {false, true, -1, -1, nullptr, nullptr, true, "mod", nullptr},
      {true, true, 0, -1, nullptr, nullptr, false, "config", nullptr},
      {false, false, 1, 1, "OSTRELVANE_TIER2_CAPTURE", "NO", true, "launch", nullptr},
      {false, false, 1, -1, "OSTRELVANE_TIER2_CAPTURE", "NO", false, "environment", nullptr},
      {false, false, -1, -1, "OSTRELVANE_TIER2", "Yes", true, "environment", nullptr},
      {true, false, -1, -1, "OSTRELVANE_TIER2", "off", false, "environment", nullptr},
      {false, false, 1, -1, "OSTRELVANE_TIER2_CAPTURE", "maybe", true, "config",
       "[coverage] invalid boolean 'maybe'; override ignored\n"},
      {false, false, 1, -1, "OSTRELVANE_TIER2_CAPTURE", "Enabled", true, "config",
       "[coverage] invalid boolean 'enabled'; override ignored\n"},
      {false, false, 0, -1, "OSTRELVANE_TIER2_CAPTURE", "definitely", false, "config", ""},
      {false, false, -1, -1, "OSTRELVANE_TIER2_JOURNAL", "/tmp/j.jsonl", true, "journal environment", nullptr},
      {false, false, -1, -1, "OSTRELVANE_TIER2_JOURNAL", "0", false, "default", nullptr},
      {false, false, -1, 0, "OSTRELVANE_TIER2_JOURNAL", "/tmp/j.jsonl", false, "launch", nullptr},
  };
  for (const PrecedenceRow& r : rows) {
    // Names the row in a failure message. Several rows share a source, so the environment value is
    // added, with "-" where there is none.
    SCOPED_TRACE(std::string(r.source) + " " + (r.env_value ? r.env_value : "-"));
    for (const char* n : kEnvNames) unsetenv(n);
    // All rows run in one process, so the state and source reached by the row before must be
    // dropped, or a row that expects "default" could still see them.
    tier2_capture_forget_for_tests();
    if (r.env_name) setenv(r.env_name, r.env_value, 1);
    // Starts before the three calls below, because the message about an invalid boolean is printed
    // while the setting is being worked out.
    testing::internal::CaptureStderr();
    tier2_capture_set_default_enabled(r.def);
    tier2_capture_set_selection(r.selection);
    tier2_capture_configure(true, r.config, r.launch);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tier2_capture_enabled(), r.on);
    // The state is published in three places: the function, this global flag and the SA-1
    // callback. They must agree, or one processor would record while the other does not.
    EXPECT_EQ(g_tier2_capture_active, r.on ? 1 : 0);
    // The SA-1 reports its instructions to the capture exactly while it records.
    EXPECT_EQ(g_sa1_instruction_cost_sink, r.on ? &tier2_capture_cpu_instruction : nullptr);
    EXPECT_STREQ(tier2_capture_setting_source(), r.source);
    if (r.message) {
      if (*r.message) EXPECT_NE(err.find(r.message), std::string::npos) << err;
      else EXPECT_EQ(err, "");
    }
  }
}

// No folder variables and no LOCALAPPDATA: the files land under ./ostrelvane-coverage
// in a folder named by the sanitised title; names from outside cannot climb out.
TEST_F(Tier2Capture, DefaultPathsAndTitlePart) {
  // The default folder is relative ("./ostrelvane-coverage"), so the process has to stand in the
  // test folder for the files to land there and be removed by TearDown.
  fs::current_path(dir_);
  // A null module id and an empty digest are accepted as an identity, and a capture id is still
  // made from them.
  tier2_capture_set_identity("ab12", nullptr, "", "LoROM");
  tier2_capture_configure(false, 1, -1);
  testing::internal::CaptureStderr();
  // Asking for the path is not a plain read: this call also prints the "enabled" line, which is
  // why stderr is captured around it and compared whole below.
  std::string manifest = tier2_capture_manifest_path("zorvek v1.2");
  std::string err = testing::internal::GetCapturedStderr();
  std::string id = tier2_capture_id();
  // The space and the dot of "zorvek v1.2" each become an underscore, giving "zorvek_v1_2" as both
  // the folder name and the start of the id.
  EXPECT_EQ(id.rfind("zorvek_v1_2_", 0), 0u) << id;
  // The capture's number in this process: whatever came before, the next is one more.
  const std::string tag = "_p" + std::to_string(getpid()) + "_s";
  ASSERT_NE(id.find(tag), std::string::npos) << id;
  // std::stoul stops at the first character that is not a digit, so it reads just the number that
  // follows "_s". Earlier tests in the same process may have used up numbers, so the test takes
  // the value found here and does not expect a fixed one.
  const unsigned long serial = std::stoul(id.substr(id.find(tag) + tag.size()));
  EXPECT_EQ(manifest, "./ostrelvane-coverage/zorvek_v1_2/" + id + ".json");
  EXPECT_EQ(std::string(tier2_capture_journal_path("zorvek v1.2")), "./ostrelvane-coverage/zorvek_v1_2/" + id + ".jsonl");
  EXPECT_TRUE(fs::is_directory(dir_ / "ostrelvane-coverage" / "zorvek_v1_2"));
  EXPECT_EQ(err, "[coverage] enabled (config); export: " + manifest + "\n");

  // A new identity starts a new capture id; a hostile title stays one folder name.
  tier2_capture_set_identity("cd34", "main", "", "HiROM");
  testing::internal::CaptureStderr();
  std::string second = tier2_capture_manifest_path("../..\\x/y\"z");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(second.rfind("./ostrelvane-coverage/______x_y_z/______x_y_z_", 0), 0u) << second;
  EXPECT_NE(std::string(tier2_capture_id()).find(tag + std::to_string(serial + 1)), std::string::npos);

  // LOCALAPPDATA is the base when set.
  setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
  tier2_capture_set_identity("ef56", "main", "", "LoROM");
  testing::internal::CaptureStderr();
  std::string third = tier2_capture_manifest_path("zorvek");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(third.rfind((dir_ / "local").string() + "/ostrelvane-coverage/zorvek/zorvek_", 0), 0u) << third;
}

// A run with discoveries, a RAM routine and instruction costs: the journal lines and
// the manifest parse back with the values the run produced.
TEST_F(Tier2Capture, JournalAndManifestReadBack) {
  StartCapture();
  testing::internal::CaptureStderr();
  // One observed-then-completed call gap, and a RAM routine in bank $7E.
  g_ram[0x0200] = 0xA9;
  g_ram[0x0201] = 0x01;
  // In the mode value bit 1 is M, bit 0 is X and bit 2 is emulation. So 0x03 reads back as M1X1,
  // and the 0x04 used further down as M0X0 with emulation 1.
  u32 t = tier2_discover(0x008123, 0x7E0200, 0x03, kTier2KindCallGap, -1);
  ASSERT_NE(t, kTier2NoTuple);
  tier2_record(0x008123, 0x7E0200, 0x03, kTier2KindCallGap, kTier2OutcomeCompleted);
  // The second completion raises completed_hits to 2 but adds no journal line, because the journal
  // takes just the first outcome of each kind for a site.
  tier2_record(0x008123, 0x7E0200, 0x03, kTier2KindCallGap, kTier2OutcomeCompleted);
  // Moves the clock between the two discoveries, so that the manifest must show 7 for the first
  // and 9 for the second.
  snes_frame_counter = 9;
  tier2_discover(0x018000, 0x028000, 0x04, kTier2KindBankMiss, -1);
  tier2_record(0x018000, 0x028000, 0x04, kTier2KindBankMiss, kTier2OutcomeBail);
  tier2_capture_instruction(0x7E0200, 3, 0, 2);
  // Same address and mode as the call above, so both go into one cost entry: 2 instructions and 2
  // + 3 = 5 cycles.
  tier2_capture_instruction(0x7E0200, 3, 0, 3);
  // The leading 1 selects the SA-1, and a 0 there means the main processor. The two are kept as
  // separate cost entries.
  tier2_capture_cpu_instruction(1, 0x00C000, 1, 0, 4);

  std::string manifest = tier2_capture_manifest_path("zorvek");
  Tier2CoverageWriteDefaultManifest("zorvek");
  tier2_capture_flush();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;

  // Journal: one line per first observation and first outcome of each kind.
  std::string journal = zvtest::read_text(tier2_capture_journal_path("zorvek"));
  std::vector<zvtest::Json> lines;
  std::istringstream js(journal);
  for (std::string line; std::getline(js, line);) lines.push_back(ParseOrFail(line));
  // Four lines: the first site observed, its first completion, the second site observed, and its
  // bail. That is why lines[0] still shows a pending hit and lines[3] holds the bank miss with its
  // bail already counted.
  ASSERT_EQ(lines.size(), 4u) << journal;
  const zvtest::Json& first = lines[0];
  EXPECT_EQ(Str(first, "schema"), "ostrelvane tier2 discovery v2");
  EXPECT_EQ(Str(first, "capture_id"), tier2_capture_id());
  EXPECT_EQ(Str(first, "rom_title"), "zorvek");
  EXPECT_EQ(Str(*first.get("identity"), "rom_sha256"), "ab12");
  EXPECT_EQ(Str(*first.get("identity"), "generation_digest"), "gen-digest");
  // Just the length is checked, as the digest itself changes with the test executable.
  EXPECT_EQ(Str(*first.get("identity"), "build_digest").size(), 64u);
  const zvtest::Json& row = *first.get("row");
  EXPECT_EQ(Str(row, "site_pc24"), "0x008123");
  EXPECT_EQ(Str(row, "target_pc24"), "0x7E0200");
  EXPECT_EQ(Str(row, "entry_mx"), "M1X1");
  EXPECT_EQ(Str(row, "site_kind"), "call_gap");
  EXPECT_EQ(Int(row, "pending_hits"), 1);
  EXPECT_EQ(Int(row, "first_frame"), 7);
  EXPECT_EQ(Str(*lines[3].get("row"), "site_kind"), "bank_miss");
  EXPECT_EQ(Int(*lines[3].get("row"), "emulation"), 1);
  EXPECT_EQ(Int(*lines[3].get("row"), "bail_hits"), 1);

  // Manifest: the whole table.
  zvtest::Json m = ParseOrFail(zvtest::read_text(manifest));
  EXPECT_EQ(Str(m, "schema"), "ostrelvane tier2 coverage v2");
  EXPECT_EQ(Str(*m.get("identity"), "program_digest"), "prog-digest");
  EXPECT_EQ(Str(*m.get("identity"), "mapper"), "LoROM");
  EXPECT_EQ(Int(m, "distinct_sites"), 2);
  EXPECT_EQ(Int(m, "journal_write_failures"), 0);
  EXPECT_GT(Int(m, "sequence"), 0);
  const zvtest::Json& disc = *m.get("discoveries");
  ASSERT_EQ(disc.size(), 2u);
  EXPECT_EQ(Int(disc[0], "completed_hits"), 2);
  // The discovery left one hit pending and the first completion settled it. The second completion
  // has nothing pending to take, and the count stays at 0 instead of going below it.
  EXPECT_EQ(Int(disc[0], "pending_hits"), 0);
  EXPECT_EQ(Int(disc[1], "first_frame"), 9);
  const zvtest::Json& ram = *m.get("ram_routines");
  ASSERT_EQ(ram.size(), 1u);
  // No end was found in the RAM after A9 01, so the length is the full 512 bytes and terminated is
  // false. Each byte is written as two hex digits, hence the 1024 characters.
  EXPECT_EQ(Int(ram[0], "likely_len"), 512);
  EXPECT_FALSE(ram[0].get("terminated")->boolean);
  EXPECT_EQ(Str(ram[0], "bytes").size(), 1024u);
  EXPECT_EQ(Str(ram[0], "bytes").substr(0, 6), "A90100");
  EXPECT_EQ(Str(ram[0], "first_caller"), "0x008123");
  EXPECT_EQ(Int(ram[0], "hits"), 2);
  const zvtest::Json& costs = *m.get("costs");
  ASSERT_EQ(costs.size(), 2u);
  bool saw_main = false, saw_sa1 = false;
  // Looks the entries up by processor, so the test does not depend on the order in which the cost
  // table writes them out.
  for (size_t i = 0; i < costs.size(); i++) {
    if (Str(costs[i], "processor") == "snes_cpu") {
      saw_main = true;
      EXPECT_EQ(Str(costs[i], "target_pc24"), "0x7E0200");
      EXPECT_EQ(Str(costs[i], "entry_mx"), "M1X1");
      EXPECT_EQ(Int(costs[i], "interpreted_instructions"), 2);
      EXPECT_EQ(Int(costs[i], "guest_cycles"), 5);
    } else {
      saw_sa1 = Str(costs[i], "processor") == "sa1" && Str(costs[i], "entry_mx") == "M0X1";
    }
  }
  EXPECT_TRUE(saw_main && saw_sa1);
  EXPECT_TRUE(m.get("checkpoint_complete")->boolean);
  // One object per line in the discovery array, and no leftover temporary file.
  std::string text = zvtest::read_text(manifest);
  EXPECT_NE(text.find("\"discoveries\":[\n  {\"site_pc24\":\"0x008123\""), std::string::npos);
  EXPECT_FALSE(fs::exists(manifest + ".tmp"));

  // The post-mortem summary is a JSON member too.
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream sets buf and len reliably only after a flush or a close, so the text is read
  // after fclose. The buffer then belongs to the caller and must be freed.
  FILE* mem = open_memstream(&buf, &len);
  // The two dump functions write bare members, each with a comma after it. The opening brace here
  // and the closing "end" member turn them into one valid object.
  std::fputs("{", mem);
  Tier2CoverageDumpJson(mem);
  InterpExecutionShareDumpJson(mem);
  std::fputs("\"end\":0}", mem);
  std::fclose(mem);
  zvtest::Json post = ParseOrFail(buf);
  std::free(buf);
  EXPECT_EQ(post.get("tier2_coverage")->get("discoveries")->size(), 2u);
}

// The files are the input of code generation: their text is pinned character by
// character (member order, number formats, separators, the line layout), with only
// the values of the run (capture id, executable digest, sequences) filled in.
TEST_F(Tier2Capture, ManifestAndJournalTextExact) {
  StartCapture();
  testing::internal::CaptureStderr();
  tier2_discover(0x008123, 0x009000, 0x01, kTier2KindGotoGap, -1);
  ASSERT_EQ(g_tier2_cov_count, 1u);
  // Copied from the table so that the expected text can use the tuple's own counters and reason.
  // The test pins the layout around these values, not the values themselves.
  const Tier2Tuple tuple = g_tier2_cov[0];
  // Filled in by hand, with the count set below, so that each field has a known value of its own
  // and a swapped or misprinted member shows up in the text.
  RamRoutineSnapshot& r = g_ram_routines[0];
  r = RamRoutineSnapshot{};
  r.entry_pc = 0x7E0200;
  r.first_caller = 0x008123;
  r.mode = 0x06;  // M1X0, emulation
  r.nondeterministic = 1;
  // With a length of 3 only three bytes are printed ("A90160") and terminated is expected to be
  // true, unlike the 512-byte routine of the test before.
  r.likely_length = 3;
  r.hash = 0xDEADBEEF;
  r.hits = 5;
  r.first_frame = 3;
  r.bytes[0] = 0xA9;
  r.bytes[1] = 0x01;
  r.bytes[2] = 0x60;
  g_ram_routine_count = 1;
  tier2_capture_cpu_instruction(0, 0x00C000, 2, 1, 7);
  std::string manifest = tier2_capture_manifest_path("zorvek");
  Tier2CoverageWriteDefaultManifest("zorvek");
  tier2_capture_flush();
  testing::internal::GetCapturedStderr();

  std::string text = zvtest::read_text(manifest);
  // Parsed first to get the values that differ between runs, the build digest and the sequence.
  // They are then put into the expected text, which is compared as a whole.
  zvtest::Json m = ParseOrFail(text);
  std::string identity = "\"identity\":{\"rom_sha256\":\"ab12\",\"module_id\":\"main\",\"program_digest\":\"prog-digest\","
                         "\"build_digest\":\"" + Str(*m.get("identity"), "build_digest") +
                         "\",\"generation_digest\":\"gen-digest\",\"mapper\":\"LoROM\"}";
  // The manifest and the journal lines begin with the same members in the same order; only the
  // schema word and the sequence differ, so one helper builds both.
  auto header = [&](const char* kind, int64_t sequence) {
    return std::string("{\"schema\":\"ostrelvane tier2 ") + kind + " v2\",\"capture_id\":\"" + tier2_capture_id() +
           "\",\"rom_title\":\"zorvek\",\"sequence\":" + std::to_string(sequence) + "," + identity;
  };
  auto u = [](u64 v) { return std::to_string(v); };
  std::string discovery = "{\"site_pc24\":\"0x008123\",\"target_pc24\":\"0x009000\",\"entry_mx\":\"M0X1\",\"emulation\":0,"
                          "\"site_kind\":\"goto_gap\",\"fallback_reason\":\"" + std::string(tuple.fallback_reason) +
                          "\",\"observed_hits\":" + u(tuple.observed) + ",\"completed_hits\":" + u(tuple.completed) +
                          ",\"yielded_hits\":" + u(tuple.yielded) + ",\"pending_hits\":" + u(tuple.pending) +
                          ",\"bail_hits\":" + u(tuple.bails) + ",\"sequence\":" + u(tuple.sequence) +
                          ",\"first_frame\":7,\"last_frame\":7}";
  EXPECT_EQ(text, header("coverage", Int(m, "sequence")) + ",\"total_tier_hits\":" + u(interp_tier_hit_count()) +
                      ",\"distinct_sites\":1,\"overflowed_tuples\":0,\"journal_write_failures\":0,\"discoveries\":[\n  " +
                      discovery +
                      "],\"ram_routines_overflow\":0,\"ram_routines\":[\n  {\"entry_pc24\":\"0x7E0200\",\"likely_len\":3,"
                      "\"terminated\":true,\"hash\":\"0xDEADBEEF\",\"hits\":5,\"first_frame\":3,\"first_caller\":"
                      "\"0x008123\",\"entry_mx\":\"M1X0\",\"emulation\":1,\"nondeterministic\":true,\"bytes\":\"A90160\"}],"
                      "\"dropped_cost_samples\":0,\"costs\":[{\"record_kind\":\"instruction\",\"site_pc24\":0,"
                      "\"processor\":\"snes_cpu\",\"target_pc24\":\"0x00C000\",\"entry_mx\":\"M1X0\",\"emulation\":1,"
                      "\"interpreted_instructions\":1,\"guest_cycles\":7}],\"checkpoint_complete\":true}\n");

  // The file holds a single line, so it parses as one object. Its row must equal the manifest's
  // discovery text exactly, since no outcome was recorded between the two writes.
  std::string journal = zvtest::read_text(tier2_capture_journal_path("zorvek"));
  zvtest::Json line = ParseOrFail(journal);
  EXPECT_EQ(journal, header("discovery", Int(line, "sequence")) + ",\"row\":" + discovery + "}\n");

  // The post-mortem summary's layout, and the execution share with no CPU cycles.
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  Tier2CoverageDumpJson(mem);
  // With no CPU cycles there is nothing to take a share of, and both percentages must print as
  // 0.0000, not as a NaN, which is not valid JSON.
  g_cpu.cpu_cycles = 0;
  InterpExecutionShare share;
  InterpExecutionShareGet(&share);
  InterpExecutionShareDumpJson(mem);
  std::fclose(mem);
  std::string post(buf, len);
  std::free(buf);
  EXPECT_EQ(post, "  \"tier2_coverage\": {\n    \"total_tier_hits\": " + u(interp_tier_hit_count()) +
                      ",\n    \"distinct_sites\": 1,\n    \"overflowed_tuples\": 0,\n    \"journal_write_failures\": 0,\n"
                      "    \"discoveries\": [\n      " + discovery + "\n    ]\n  },\n"
                      "  \"execution_share\": {\"frame\": 7, \"interp_insns\": " + u(share.interp_insns) +
                      ", \"interp_cycles\": " + u(share.interp_cycles) + ", \"cpu_cycles\": 0, \"master_cycles\": " +
                      u(share.master_cycles) + ", \"interp_cycle_pct\": 0.0000, \"aot_cycle_pct\": 0.0000},\n");
}

TEST_F(Tier2Capture, EmptyManifestAndIdentityTextsSanitised) {
  setenv("OSTRELVANE_COVERAGE_DIR", dir_.c_str(), 1);
  // A quote, a backslash, a tab and a newline would each break a JSON string if written raw. Each
  // is replaced by an underscore, as is the quote in the title below, and the file must still
  // parse.
  tier2_capture_set_identity("ab\"12", "mod\\ule\tx", "p", "Lo\nROM");
  tier2_capture_configure(false, 1, -1);
  testing::internal::CaptureStderr();
  std::string manifest = tier2_capture_manifest_path("zor\"vek");
  Tier2CoverageWriteDefaultManifest("zor\"vek");
  testing::internal::GetCapturedStderr();
  std::string text = zvtest::read_text(manifest);
  // An empty list is written as [] with nothing inside, without the line break that comes before
  // the first entry of a filled one.
  EXPECT_NE(text.find("\"discoveries\":[],\"ram_routines_overflow\":0,\"ram_routines\":[],"), std::string::npos);
  EXPECT_NE(text.find("\"dropped_cost_samples\":0,\"costs\":[],\"checkpoint_complete\":true}\n"), std::string::npos);
  zvtest::Json m = ParseOrFail(text);
  EXPECT_EQ(Str(m, "rom_title"), "zor_vek");
  EXPECT_EQ(Str(*m.get("identity"), "rom_sha256"), "ab_12");
  EXPECT_EQ(Str(*m.get("identity"), "module_id"), "mod_ule_x");
  EXPECT_EQ(Str(*m.get("identity"), "mapper"), "Lo_ROM");
}

// Keys whose probes all start at one slot: 32 fit, the 33rd is only counted.
TEST_F(Tier2Capture, CostTableProbeLimit) {
  StartCapture();
  // The keys are 131072 (0x20000) apart; the last, for k = 32, is 0x401234 and still fits in 24
  // bits. The first 32 fill the places a probe may look at, so the 33rd finds none free and raises
  // the dropped count to 1.
  for (u32 k = 0; k < 33; k++) tier2_capture_instruction(0x001234 + k * 131072u, 0, 0, 1);
  tier2_capture_instruction(0x001234, 0, 0, 1);  // an existing key still counts
  EXPECT_EQ(tier2_capture_dropped_costs(), 1u);
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  std::fputs("{", mem);
  tier2_capture_write_costs(mem);
  std::fputs("\"end\":0}", mem);
  std::fclose(mem);
  zvtest::Json j = ParseOrFail(buf);
  std::free(buf);
  EXPECT_EQ(Int(j, "dropped_cost_samples"), 1);
  ASSERT_EQ(j.get("costs")->size(), 32u);
  // The first key was counted once in the loop and once more after the table had refused a key,
  // which makes 2. A full probe range must not stop an entry already in it from counting.
  EXPECT_EQ(Int((*j.get("costs"))[0], "interpreted_instructions"), 2);
  // Off: nothing recorded.
  tier2_capture_configure(false, 0, -1);
  tier2_capture_instruction(0x00FFFF, 0, 0, 1);
  EXPECT_EQ(tier2_capture_dropped_costs(), 1u);
}

// The journal reaches the disk once per second; a manifest is due 5 s after the last.
TEST_F(Tier2Capture, TickFlushesEachSecondAndWritesEveryFiveSeconds) {
  StartCapture();
  testing::internal::CaptureStderr();
  std::string manifest = tier2_capture_manifest_path("unknown");
  std::string journal = tier2_capture_journal_path("unknown");
  // The first tick only starts the clocks. From 100 on, the flush comes at 101, the tick at 104 is
  // one second short of a manifest and 105 writes it; from 105 on, 109 is short again and 110
  // writes the next.
  tier2_coverage_tick_at(100);
  tier2_discover(0x008000, 0x009000, 0, kTier2KindGotoGap, -1);  // one buffered row
  // The journal may be missing or empty at this point; either way the row has not reached the
  // disk.
  EXPECT_EQ(fs::exists(journal) ? fs::file_size(journal) : 0u, 0u);
  tier2_coverage_tick_at(100);
  EXPECT_EQ(fs::file_size(journal), 0u);
  tier2_coverage_tick_at(101);
  EXPECT_GT(fs::file_size(journal), 0u);
  tier2_coverage_tick_at(104);
  EXPECT_FALSE(fs::exists(manifest));
  tier2_coverage_tick_at(105);
  ASSERT_TRUE(fs::exists(manifest));
  // Each manifest written takes a higher sequence, so comparing the number tells whether the file
  // was written again, without relying on file times.
  int64_t seq = Int(ParseOrFail(zvtest::read_text(manifest)), "sequence");
  tier2_coverage_tick_at(109);
  EXPECT_EQ(Int(ParseOrFail(zvtest::read_text(manifest)), "sequence"), seq);
  tier2_coverage_tick_at(110);
  EXPECT_GT(Int(ParseOrFail(zvtest::read_text(manifest)), "sequence"), seq);
  testing::internal::GetCapturedStderr();

  // Off: the tick does nothing.
  tier2_capture_set_checkpoint_hook(nullptr);
  tier2_capture_configure(false, 0, -1);
  fs::remove(manifest);
  tier2_coverage_tick_at(200);
  EXPECT_FALSE(fs::exists(manifest));
}

// Switching capture off writes one final manifest, through the checkpoint hook.
TEST_F(Tier2Capture, SwitchOffWritesFinalManifest) {
  StartCapture();
  // Set after StartCapture, so that whatever hook is installed there, this one is in place when
  // capture goes off.
  tier2_capture_set_checkpoint_hook(CountingCheckpoint);
  s_checkpoints = 0;
  testing::internal::CaptureStderr();
  std::string manifest = tier2_capture_manifest_path("zorvek");
  tier2_discover(0x008000, 0x009000, 0, kTier2KindGotoGap, -1);
  tier2_capture_configure(false, 0, -1);
  tier2_capture_configure(false, 0, -1);  // already off: no second manifest
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_checkpoints, 1);
  ASSERT_TRUE(fs::exists(manifest));
  EXPECT_EQ(Int(ParseOrFail(zvtest::read_text(manifest)), "distinct_sites"), 1);
  EXPECT_FALSE(tier2_capture_enabled());
}

// A manifest that cannot be replaced leaves the previous complete one in place.
TEST_F(Tier2Capture, FailedWriteKeepsPreviousManifest) {
  StartCapture();
  testing::internal::CaptureStderr();
  std::string manifest = tier2_capture_manifest_path("zorvek");
  Tier2CoverageWriteDefaultManifest("zorvek");
  std::string before = zvtest::read_text(manifest);
  ASSERT_FALSE(before.empty());

  // The temporary file cannot be made.
  PlatformFileFault no_temporary;
  // With these two settings the first file operation made while the fault is armed fails; in this
  // write that is the making of the temporary file.
  no_temporary.by_op = true;
  no_temporary.fail_at = 1;
  platform_file_faults_arm(no_temporary);
  tier2_discover(0x008000, 0x009000, 0, kTier2KindGotoGap, -1);
  Tier2CoverageWriteDefaultManifest("zorvek");
  // Disarmed before the checks below, so that the fault covers just the discovery and the one
  // manifest write.
  platform_file_faults_disarm();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[coverage] cannot write checkpoint: " + manifest + ".tmp\n"), std::string::npos) << err;
  EXPECT_EQ(zvtest::read_text(manifest), before);

  // The move over the target fails (a folder stands where the manifest goes).
  std::string other = (dir_ / "blocked.json").string();
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there. The inner folder keeps the target from being empty and shows afterwards that it was
  // left alone.
  fs::create_directories(other + "/keep");
  testing::internal::CaptureStderr();
  Tier2CoverageWriteManifest(other.c_str(), "zorvek");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[coverage] checkpoint failed; previous export retained: " + other + "\n"), std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_directory(other + "/keep"));
  for (const auto& e : fs::directory_iterator(dir_))  // removed again: a full disk gets its space back
    EXPECT_EQ(e.path().filename().string().rfind("blocked.json.tmp", 0), std::string::npos) << e.path();
}

// An explicit manifest path: a new identity archives the old manifest beside it; an
// archive that already exists is never replaced, and the next capture writes to a
// name of its own instead.
TEST_F(Tier2Capture, IdentityChangeArchivesWithoutOverwriting) {
  std::string explicit_path = (dir_ / "run.json").string();
  setenv("OSTRELVANE_TIER2_MANIFEST", explicit_path.c_str(), 1);
  tier2_capture_set_identity("ab12", "main", "p", "LoROM");
  tier2_capture_configure(false, 1, -1);
  testing::internal::CaptureStderr();
  // An explicit path is used as it stands, with no capture id in it. Two captures would therefore
  // share one file name, which is why a change of identity has to move the old file away.
  EXPECT_EQ(std::string(tier2_capture_manifest_path("zorvek")), explicit_path);
  Tier2CoverageWriteDefaultManifest("zorvek");
  // Taken before the identity changes, because the archive is named after the capture that wrote
  // the file and not after the new one.
  std::string first_id = tier2_capture_id();
  std::string first = zvtest::read_text(explicit_path);

  tier2_capture_set_identity("cd34", "main", "p", "LoROM");
  std::string archive = explicit_path + "." + first_id + ".previous.json";
  // The archive is made inside tier2_capture_set_identity and not at the next write, so it can be
  // read at once. It was moved, not copied: the explicit path is free again.
  EXPECT_EQ(zvtest::read_text(archive), first);
  EXPECT_FALSE(fs::exists(explicit_path));

  // Second capture: written to the explicit path, then an archive name is taken.
  EXPECT_EQ(std::string(tier2_capture_manifest_path("zorvek")), explicit_path);
  Tier2CoverageWriteDefaultManifest("zorvek");
  std::string second_id = tier2_capture_id();
  std::string second = zvtest::read_text(explicit_path);
  // The name the second capture's archive would get. The file is created before the next change of
  // identity, so that the move finds the name in use.
  std::string taken = explicit_path + "." + second_id + ".previous.json";
  { std::ofstream(taken) << "earlier evidence"; }
  tier2_capture_set_identity("ef56", "main", "p", "LoROM");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[coverage] could not archive prior checkpoint: " + explicit_path + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(zvtest::read_text(taken), "earlier evidence");
  EXPECT_EQ(zvtest::read_text(explicit_path), second);

  testing::internal::CaptureStderr();
  std::string third = tier2_capture_manifest_path("zorvek");
  Tier2CoverageWriteDefaultManifest("zorvek");
  testing::internal::GetCapturedStderr();
  // The explicit path still holds the second capture, which could not be archived, so the third
  // adds its own id to the name. All three captures and the file that was in the way are then
  // still on disk.
  EXPECT_EQ(third, explicit_path + "." + tier2_capture_id() + ".json");
  EXPECT_EQ(zvtest::read_text(explicit_path), second);
  EXPECT_EQ(Str(*ParseOrFail(zvtest::read_text(third)).get("identity"), "rom_sha256"), "ef56");
}

// The two writers nothing in the program calls yet: the cost-only checkpoint and the
// single discovery line with its outcome mapping.
TEST_F(Tier2Capture, CostCheckpointAndSingleDiscoveryLines) {
  StartCapture();
  testing::internal::CaptureStderr();
  tier2_capture_instruction(0x00C123, 2, 1, 6);
  ASSERT_TRUE(tier2_capture_write_cost_checkpoint("zorvek"));
  zvtest::Json m = ParseOrFail(zvtest::read_text(tier2_capture_manifest_path("zorvek")));
  // This marks a file that holds costs alone, so that its empty discovery list is not read as a
  // run in which nothing was discovered.
  EXPECT_EQ(Str(m, "capture_scope"), "instruction_costs_only");
  EXPECT_EQ(m.get("discoveries")->size(), 0u);
  ASSERT_EQ(m.get("costs")->size(), 1u);
  EXPECT_EQ(Str((*m.get("costs"))[0], "entry_mx"), "M1X0");
  EXPECT_EQ(Int((*m.get("costs"))[0], "emulation"), 1);

  struct Row {
    int outcome;
    // How the outcome number maps to the counters: 1 is a hit observed, 0 a bail and -1 one still
    // pending. Exactly one of the three is 1 in each row.
    int observed, bail, pending;
  } rows[] = {{1, 1, 0, 0}, {0, 0, 1, 0}, {-1, 0, 0, 1}};
  // The three calls differ only in the outcome and each must give a line of its own, unlike
  // tier2_record, where a repeated outcome adds none.
  for (const Row& r : rows)
    ASSERT_TRUE(tier2_capture_append_discovery("zorvek", 0x018000, 0x7E2000, "M1X1", "call_gap", r.outcome, 42));
  tier2_capture_flush();
  testing::internal::GetCapturedStderr();
  std::istringstream js(zvtest::read_text(tier2_capture_journal_path("zorvek")));
  int i = 0;
  for (std::string line; std::getline(js, line); i++) {
    // Stops the test before rows[i] is read past its end if the journal has more lines than
    // expected; the check after the loop catches fewer.
    ASSERT_LT(i, 3);
    zvtest::Json j = ParseOrFail(line);
    const zvtest::Json& row = *j.get("row");
    EXPECT_EQ(Int(row, "observed_hits"), rows[i].observed);
    EXPECT_EQ(Int(row, "bail_hits"), rows[i].bail);
    EXPECT_EQ(Int(row, "pending_hits"), rows[i].pending);
    EXPECT_EQ(Int(row, "first_frame"), 42);
    EXPECT_EQ(Str(row, "target_pc24"), "0x7E2000");
    // The checkpoint and the journal lines draw from one counter, so the three lines carry 2, 3
    // and 4.
    EXPECT_EQ(Int(j, "sequence"), 2 + i);  // the checkpoint took 1
  }
  EXPECT_EQ(i, 3);

  // Off: the checkpoint has nothing to do and succeeds.
  tier2_capture_set_checkpoint_hook(nullptr);
  tier2_capture_configure(false, 0, -1);
  EXPECT_TRUE(tier2_capture_write_cost_checkpoint("zorvek"));
}

// A journal that cannot be opened: capture stays on, each missed row is counted.
TEST_F(Tier2Capture, UnopenableJournalCountsFailures) {
  StartCapture();
  // The folder "missing" is never made, so opening the journal must fail. The identity set next
  // differs from StartCapture's in its program digest ("p"), which begins a new capture after the
  // variable has been set.
  setenv("OSTRELVANE_TIER2_JOURNAL", (dir_ / "missing" / "j.jsonl").c_str(), 1);
  tier2_capture_set_identity("ab12", "main", "p", "LoROM");
  testing::internal::CaptureStderr();
  tier2_discover(0x008000, 0x009000, 0, kTier2KindGotoGap, -1);
  tier2_record(0x008000, 0x009000, 0, kTier2KindGotoGap, kTier2OutcomeCompleted);
  std::string manifest = tier2_capture_manifest_path("zorvek");
  Tier2CoverageWriteDefaultManifest("zorvek");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[coverage] cannot open journal: "), std::string::npos) << err;
  EXPECT_TRUE(tier2_capture_enabled());
  // One failure for the row of the discovery and one for the row of its first completion. The
  // failed open is not in this global but is added in the manifest's total, giving 2 + 1 = 3.
  EXPECT_EQ(g_tier2_journal_failures, 2u);
  EXPECT_EQ(Int(ParseOrFail(zvtest::read_text(manifest)), "journal_write_failures"), 3);  // two rows + the open failure
}

}  // namespace
