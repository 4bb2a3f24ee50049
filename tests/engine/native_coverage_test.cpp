// The native-block coverage file over the fixture's native program: arming creates
// the file exclusively, committed blocks are counted per key, and the document read
// back names each program with the keys that ran; arming errors exit with 90.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/native_coverage.h"
#include "native_program_fixture.h"
#include "tests/support/json.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace zvtest {
namespace {

// Fixture shared by the coverage tests and, through an alias, the death tests. SetUp leaves
// coverage unarmed with a program ready but not registered, so each test picks its own order of
// registering, binding and arming, and that order is what the tests vary. The coverage state, the
// counters and the environment variable are process-wide, so they are reset around each test.
class NativeCoverage : public NativeProgramFixture {
 protected:
  std::string path_;

  void SetUp() override {
    // The process id separates parallel test processes, and the serial separates tests within one
    // process, so no two tests share an output file.
    static int serial = 0;
    path_ = (fs::temp_directory_path() /
             ("zv_native_cov_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".json"))
                .string();
    // Arming refuses a path that already exists, so a leftover file from a process with the same
    // id would end the run with 90.
    fs::remove(path_);
    native_coverage_forget_for_tests();
    // Both counters start level so that only this test's commits count.
    g_native_only_bridge_stats.generated_native_opcodes = 0;
    g_native_coverage_process_hits = 0;
    g_native_coverage_errors = 0;
    PlaceProgram();
    Boot();
    MakeProgram();
  }

  // The variable is unset here because setenv outlasts the test and a later one would inherit this
  // path. The base TearDown runs last, after the coverage state has been dropped.
  void TearDown() override {
    native_coverage_forget_for_tests();
    unsetenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE");
    fs::remove(path_);
    NativeProgramFixture::TearDown();
  }

  // The path must be in the environment before install and arm run. Tests that expect arming to
  // fail make these calls themselves, since this helper asserts success.
  void Arm() {
    setenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE", path_.c_str(), 1);
    native_coverage_install();
    ASSERT_TRUE(native_coverage_arm());
    ASSERT_TRUE(native_coverage_active());
  }

  // Runs the program from a fixed stack position, so repeated calls start alike. Each call commits
  // three blocks, one per key, which is where the hit totals in the tests come from.
  void RunProgramOnce() {
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x009000);
    ASSERT_EQ(interp_bridge_run(&g_cpu, 0x008800), 1u);
  }

  Json Document() {
    Json j;
    std::string err, text = zvtest::read_text(path_);
    // A parse failure prints both the parser's message and the raw text, so a malformed document
    // can be read straight from the test log.
    EXPECT_TRUE(json_parse(text, &j, &err)) << err << "\n" << text;
    EXPECT_EQ(text.back(), '\n');
    return j;
  }
};

// Bound before arming, run once: three keys with one hit each, the binding counted
// with its generation, and a document that finishes once.
TEST_F(NativeCoverage, CountsKeysOfTheBoundProgram) {
  ASSERT_TRUE(RegisterAndBind());
  // Capture starts before arming because the armed line is written to stderr during Arm and is
  // checked below.
  testing::internal::CaptureStderr();
  Arm();
  RunProgramOnce();
  RunProgramOnce();
  native_coverage_normal_exit();
  // The different reason would show if this second call rewrote anything; the document must still
  // say normal-exit and process-exit.
  native_coverage_finish(false, "again");  // finished already: nothing more
  std::string err = testing::internal::GetCapturedStderr();
  unsigned long pid = (unsigned long)getpid();
  EXPECT_NE(err.find("[native-block-coverage] armed schema=1 processor=main65816 kind=generated-native-blocks pid=" +
                     std::to_string(pid) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[native-block-coverage] finalized schema=1 finalization=normal-exit generated_native_opcodes=6 "
                     "hits_total=6 programs=1 nonzero_keys=3 errors=0 pid="),
            std::string::npos)
      << err;
  EXPECT_FALSE(native_coverage_active());

  Json d = Document();
  EXPECT_EQ(d.get("schema")->as_int(), 1);
  EXPECT_EQ(d.get("processor")->str, "main65816");
  EXPECT_EQ(d.get("pid")->as_int(), (int64_t)pid);
  EXPECT_EQ(d.get("finalization")->str, "normal-exit");
  EXPECT_EQ(d.get("reason")->str, "process-exit");
  // Consistent means the two totals agree: two runs of three blocks give 6 native opcodes and 6
  // key hits.
  EXPECT_TRUE(d.get("counter_consistent")->boolean);
  EXPECT_EQ(d.get("hits_total")->as_int(), 6);
  EXPECT_EQ(d.get("program_count")->as_int(), 1);
  EXPECT_EQ(d.get("nonzero_key_count")->as_int(), 3);
  const Json& p = (*d.get("programs"))[0];
  EXPECT_EQ(p.get("name")->str, "test-blocks");
  EXPECT_EQ(p.get("original_source_sha256")->str, digest_);
  // Five keys are compiled but only three ran. The other two add to this count and are left out of
  // the keys array.
  EXPECT_EQ(p.get("compiled_key_count")->as_int(), 5);
  EXPECT_EQ(p.get("hits_total")->as_int(), 6);
  // The binding was made before arming, so this also shows that arming picks up a binding already
  // in place.
  EXPECT_EQ(p.get("bindings")->as_int(), 1);
  EXPECT_EQ(p.get("registrations")->as_int(), 1);
  EXPECT_EQ(p.get("first_generation")->as_int(), (int64_t)RtlStateGeneration());
  const Json& keys = *p.get("keys");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].get("pc24")->as_int(), 0x008800);
  EXPECT_EQ(keys[2].get("pc24")->as_int(), 0x008804);
  EXPECT_EQ(keys[1].get("m")->as_int(), 1);
  EXPECT_EQ(keys[1].get("e")->as_int(), 0);
  EXPECT_EQ(keys[1].get("hits")->as_int(), 2);

  // The document's text, member by member, with the run's values filled in.
  auto n = [](const Json* v) { return std::to_string(v->as_int()); };
  // Rebuilt from the parsed values, so the comparison below pins member order, punctuation and
  // number format for the keys rather than the values themselves.
  std::string key_text;
  for (size_t i = 0; i < keys.size(); i++)
    key_text += std::string(i ? "," : "") + "{\"pc24\":" + n(keys[i].get("pc24")) + ",\"m\":" + n(keys[i].get("m")) +
                ",\"x\":" + n(keys[i].get("x")) + ",\"e\":" + n(keys[i].get("e")) +
                ",\"profile\":" + n(keys[i].get("profile")) + ",\"hits\":" + n(keys[i].get("hits")) + "}";
  // Profile and serial numbers are taken from the parsed document, while the totals, reasons and
  // counts are literal. Adding, renaming or reordering a member breaks this comparison, even if
  // the parsed checks above still pass.
  EXPECT_EQ(zvtest::read_text(path_),
            "{\"schema\":1,\"processor\":\"main65816\",\"kind\":\"generated-native-blocks\",\"pid\":" +
                std::to_string(pid) +
                ",\"finalization\":\"normal-exit\",\"reason\":\"process-exit\",\"scope\":\"generated blocks only; "
                "excludes legacy AOT, HLE, source-native and interpreted-cost coverage\",\"hits_total\":6,"
                "\"generated_native_opcodes\":6,\"counter_consistent\":true,\"errors\":0,\"programs\":[{\"name\":"
                "\"test-blocks\",\"profile\":" + n(p.get("profile")) + ",\"original_source_sha256\":\"" + digest_ +
                "\",\"compiled_key_count\":5,\"hits_total\":6,\"registrations\":1,\"bindings\":1,"
                "\"first_registration_serial\":" + n(p.get("first_registration_serial")) +
                ",\"last_registration_serial\":" + n(p.get("last_registration_serial")) +
                ",\"first_generation\":" + std::to_string(RtlStateGeneration()) +
                ",\"last_generation\":" + std::to_string(RtlStateGeneration()) + ",\"keys\":[" + key_text +
                "]}],\"program_count\":1,\"nonzero_key_count\":3}\n");
}

// Registered twice with the same contents: one record counting both registrations.
// A program that was never bound shows null generations and no keys.
TEST_F(NativeCoverage, RegistrationsAndUnboundProgram) {
  testing::internal::CaptureStderr();
  Arm();
  const NativeBlockProgram* list[1] = {&program_};
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romSize));
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romSize));
  native_coverage_finish(false, "process-exit");
  testing::internal::GetCapturedStderr();
  Json d = Document();
  ASSERT_EQ(d.get("programs")->size(), 1u);
  const Json& p = (*d.get("programs"))[0];
  EXPECT_EQ(p.get("registrations")->as_int(), 2);
  // Only the difference is checked, since the absolute serials may depend on registrations made
  // earlier in the process.
  EXPECT_EQ(p.get("last_registration_serial")->as_int() - p.get("first_registration_serial")->as_int(), 1);
  EXPECT_EQ(p.get("bindings")->as_int(), 0);
  EXPECT_TRUE(p.get("first_generation")->is_null());
  EXPECT_TRUE(p.get("last_generation")->is_null());
  EXPECT_EQ(p.get("keys")->size(), 0u);
  // The raw text confirms that a program without hits still writes an empty array as its last
  // member.
  EXPECT_NE(zvtest::read_text(path_).find("\"keys\":[]}"), std::string::npos);
}

// Programs registered before the file was armed are listed too.
TEST_F(NativeCoverage, ArmingAttachesTheWholeCatalogue) {
  const NativeBlockProgram* list[1] = {&program_};
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romSize));
  testing::internal::CaptureStderr();
  Arm();
  native_coverage_finish(false, "process-exit");
  testing::internal::GetCapturedStderr();
  Json d = Document();
  ASSERT_EQ(d.get("programs")->size(), 1u);
  // Registered but never bound, so the program is listed with no bindings.
  EXPECT_EQ((*d.get("programs"))[0].get("bindings")->as_int(), 0);
}

// Hits that the keys do not account for make the document partial.
TEST_F(NativeCoverage, CounterMismatchIsPartial) {
  ASSERT_TRUE(RegisterAndBind());
  testing::internal::CaptureStderr();
  Arm();
  RunProgramOnce();
  // One run gives 3 opcodes and 3 key hits; this extra count makes it 4 against 3, which no key
  // can explain.
  g_native_only_bridge_stats.generated_native_opcodes++;
  native_coverage_normal_exit();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("reason=generated-counter-mismatch"), std::string::npos) << err;
  Json d = Document();
  // A normal exit was requested, yet the mismatch overrides both the finalization and the reason,
  // and counts as one error.
  EXPECT_EQ(d.get("finalization")->str, "partial");
  EXPECT_EQ(d.get("reason")->str, "generated-counter-mismatch");
  EXPECT_FALSE(d.get("counter_consistent")->boolean);
  EXPECT_EQ(d.get("errors")->as_int(), 1);
  EXPECT_EQ(d.get("generated_native_opcodes")->as_int(), 4);
  EXPECT_EQ(d.get("hits_total")->as_int(), 3);
}

TEST(NativeCoverageJson, StringEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\tb\"c", "\"a\\u0009b\\\"c\""},
      {"back\\slash\n", "\"back\\\\slash\\u000a\""},
      {"\xC3\xA9\x7F", "\"\xC3\xA9\x7F\""},
      {nullptr, "\"\""},
  };
  for (const Case& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    native_coverage_json_string(mem, c.in);
    // The stream must be closed before buf and len are read, as open_memstream only guarantees
    // them after a flush or close. The buffer then belongs to the caller, hence the free.
    std::fclose(mem);
    EXPECT_EQ(std::string(buf, len), c.out);
    std::free(buf);
  }
}

using NativeCoverageDeath = NativeCoverage;

// Earlier evidence under the same name stays as it was; the run ends with 90.
TEST_F(NativeCoverageDeath, ExistingFileRefusedWithStatus90) {
  { std::ofstream(path_) << "earlier run"; }
  setenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE", path_.c_str(), 1);
  native_coverage_install();
  // The statement runs in a child process, so the exit does not end the test run and the parent
  // stays unarmed. The child's process id is not known here, so the pattern accepts any digits.
  EXPECT_EXIT(native_coverage_arm(), ::testing::ExitedWithCode(90),
              "\\[native-block-coverage\\] error schema=1 reason=fresh-output-create pid=[0-9]+");
  // The child shares the file system with the parent, so a truncated or overwritten file would
  // show here.
  EXPECT_EQ(zvtest::read_text(path_), "earlier run");
}

TEST_F(NativeCoverageDeath, EmptyPathRefusedWithStatus90) {
  setenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE", "", 1);
  native_coverage_install();
  // Same status as the refused file, so the reason text is what tells the two failures apart.
  EXPECT_EXIT(native_coverage_arm(), ::testing::ExitedWithCode(90), "reason=empty-output-path");
}

}  // namespace
}  // namespace zvtest
