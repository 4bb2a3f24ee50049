// Battery saves per ROM image: which files the save root holds after an image
// claims it, from the folder states a player's history leaves, and that a move
// that fails leaves every save where it was.
#include "host/startup/battery_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/atomic_file_faults.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const std::string kA(64, 'a'), kB(64, 'b');
const std::string kAsideA = "save-" + kA + ".srm", kAsideB = "save-" + kB + ".srm";

Files folder(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = zvtest::read_text(e.path().string());
  return out;
}

void fill(const fs::path& dir, const Files& files) {
  for (const auto& [name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
}

TEST(BatterySave, ClaimKeepsEachImagesSave) {
  struct Case {
    const char* what;
    Files before;
    const std::string* image;
    Files after;
  };
  const Case cases[] = {
      {"nothing yet: only the record", {}, &kA, {{"save.srm.sha256", kA + "\n"}}},
      {"the image's own file stays",
       {{"save.srm", "a"}, {"save.srm.sha256", kA + "\n"}},
       &kA,
       {{"save.srm", "a"}, {"save.srm.sha256", kA + "\n"}}},
      {"another image's file and backup go aside",
       {{"save.srm", "a"}, {"save.srm.bak", "a0"}, {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA, "a"}, {kAsideA + ".bak", "a0"}, {"save.srm.sha256", kB + "\n"}}},
      {"and come back when that image is loaded again",
       {{kAsideA, "a"}, {kAsideA + ".bak", "a0"}, {"save.srm", "b"}, {"save.srm.sha256", kB + "\n"}},
       &kA,
       {{"save.srm", "a"}, {"save.srm.bak", "a0"}, {kAsideB, "b"}, {"save.srm.sha256", kA + "\n"}}},
      {"a file from before records is kept by the image that finds it",
       {{"save.srm", "x"}},
       &kB,
       {{"save.srm", "x"}, {"save.srm.sha256", kB + "\n"}}},
      {"a backup alone (an interrupted write) goes aside too",
       {{"save.srm.bak", "a0"}, {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA + ".bak", "a0"}, {"save.srm.sha256", kB + "\n"}}},
      {"a name already taken aside is never overwritten",
       {{kAsideA, "older"}, {"save.srm", "a"}, {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA, "older"}, {"save-" + kA + ".2.srm", "a"}, {"save.srm.sha256", kB + "\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::ScratchDir dir("battery_claim");
    fill(dir.path, c.before);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(host_battery_save_claim(dir.str().c_str(), c.image->c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(folder(dir.path), c.after);
  }
}

// Every move and record write of a switch to another image made to fail in
// turn: the claim then says no (the run must not touch battery RAM), and both
// images' saves are still whole under a name that tells whose they are.
TEST(BatterySave, FailedStepsLoseNoSave) {
  const Files before = {{"save.srm", "b"}, {"save.srm.sha256", kB + "\n"}, {kAsideA, "a"}, {kAsideA + ".bak", "a0"}};
  zvtest::ScratchDir probe("battery_claim_count");
  fill(probe.path, before);
  platform_file_faults_arm({});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(host_battery_save_claim(probe.str().c_str(), kA.c_str()));
  testing::internal::GetCapturedStderr();
  const u32 calls = platform_file_faults_calls();
  platform_file_faults_disarm();
  ASSERT_GT(calls, 3u);
  for (u32 at = 1; at <= calls; at++) {
    SCOPED_TRACE("failing call " + std::to_string(at));
    zvtest::ScratchDir dir("battery_claim_fault");
    fill(dir.path, before);
    PlatformFileFault fault;
    fault.fail_at = at;
    platform_file_faults_arm(fault);
    testing::internal::CaptureStderr();
    const bool ok = host_battery_save_claim(dir.str().c_str(), kA.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const PlatformFileOp op = platform_file_faults_failed_op();
    platform_file_faults_disarm();
    Files now = folder(dir.path);
    const std::string record = now.count("save.srm.sha256") ? now["save.srm.sha256"] : "";
    // A's save: brought back, or still aside.
    const bool a_back = now["save.srm"] == "a" && record == kA + "\n";
    EXPECT_TRUE(a_back || now[kAsideA] == "a") << err;
    // B's save: set aside, or still in place with its own record.
    EXPECT_TRUE(now[kAsideB] == "b" || (now["save.srm"] == "b" && record == kB + "\n")) << err;
    // save.srm is only ever under the record of its own image.
    if (now.count("save.srm") && !now["save.srm"].empty()) {
      EXPECT_EQ(record, (now["save.srm"] == "a" ? kA : kB) + "\n") << err;
    }
    // A claim that gave up said so; one that went on has A's file in place
    // (only its backup may wait aside).
    if (ok) EXPECT_TRUE(a_back) << platform_file_op_name(op);
    else EXPECT_NE(err.find("battery RAM is not saved this run"), std::string::npos) << err;
  }
}

}  // namespace
