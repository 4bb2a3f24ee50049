// Battery saves per ROM image: which files the save root holds after an image
// claims it, from the folder states a player's history leaves, and that a move
// that fails leaves every save where it was.
#include "host/startup/battery_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
      {"with no record and no current file the image's own file still comes back",
       {{kAsideA, "a"}, {kAsideA + ".bak", "a0"}},
       &kA,
       {{"save.srm", "a"}, {"save.srm.bak", "a0"}, {"save.srm.sha256", kA + "\n"}}},
      {"a file from before records is kept by the image that finds it",
       {{"save.srm", "x"}},
       &kB,
       {{"save.srm", "x"}, {"save.srm.sha256", kB + "\n"}}},
      {"a backup alone (an interrupted write) goes aside too",
       {{"save.srm.bak", "a0"}, {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA + ".bak", "a0"}, {"save.srm.sha256", kB + "\n"}}},
      {"and such a backup comes back alone",
       {{kAsideA + ".bak", "a0"}, {"save.srm.sha256", kB + "\n"}},
       &kA,
       {{"save.srm.bak", "a0"}, {"save.srm.sha256", kA + "\n"}}},
      {"a name already taken aside is never overwritten",
       {{kAsideA, "older"}, {"save.srm", "a"}, {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA, "older"}, {"save-" + kA + ".2.srm", "a"}, {"save.srm.sha256", kB + "\n"}}},
      {"nor is a name whose backup alone is aside, nor the next such name",
       {{kAsideA + ".bak", "older0"},
        {"save-" + kA + ".2.srm.bak", "old0"},
        {"save.srm", "a"},
        {"save.srm.bak", "a0"},
        {"save.srm.sha256", kA + "\n"}},
       &kB,
       {{kAsideA + ".bak", "older0"},
        {"save-" + kA + ".2.srm.bak", "old0"},
        {"save-" + kA + ".3.srm", "a"},
        {"save-" + kA + ".3.srm.bak", "a0"},
        {"save.srm.sha256", kB + "\n"}}},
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

// Every move and record write of a claim made to fail in turn: the claim then
// says no (the run must not touch battery RAM), and every save is still whole,
// with its backup, under a name that tells whose it is.
TEST(BatterySave, FailedStepsLoseNoSave) {
  // Counts the calls a claim makes, then fails each in turn from `before`.
  auto each_failure = [](const Files& before, const std::function<void(bool ok, const Files& now, const std::string& err)>& check) {
    zvtest::ScratchDir probe("battery_claim_count");
    fill(probe.path, before);
    platform_file_faults_arm({});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(host_battery_save_claim(probe.str().c_str(), kA.c_str()));
    testing::internal::GetCapturedStderr();
    const u32 calls = platform_file_faults_calls();
    platform_file_faults_disarm();
    ASSERT_GT(calls, 0u);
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
      SCOPED_TRACE(platform_file_op_name(op));
      // A claim that gave up said so.
      if (!ok) {
        EXPECT_NE(err.find("battery RAM is not saved this run"), std::string::npos) << err;
      }
      check(ok, folder(dir.path), err);
    }
  };
  {
    SCOPED_TRACE("switching from image B to image A");
    const Files before = {{"save.srm", "b"},       {"save.srm.bak", "b0"},      {"save.srm.sha256", kB + "\n"},
                          {kAsideA, "a"},          {kAsideA + ".bak", "a0"}};
    each_failure(before, [](bool ok, Files now, const std::string& err) {
      const std::string record = now.count("save.srm.sha256") ? now["save.srm.sha256"] : "";
      // A's save: brought back, or still aside.
      const bool a_back = now["save.srm"] == "a" && record == kA + "\n";
      EXPECT_TRUE(a_back || now[kAsideA] == "a") << err;
      // B's save and its backup, together: set aside, or still in place with
      // their own record.
      EXPECT_TRUE((now[kAsideB] == "b" && now[kAsideB + ".bak"] == "b0") ||
                  (now["save.srm"] == "b" && now["save.srm.bak"] == "b0" && record == kB + "\n"))
          << err;
      // save.srm is only ever under the record of its own image.
      if (now.count("save.srm") && !now["save.srm"].empty()) {
        EXPECT_EQ(record, (now["save.srm"] == "a" ? kA : kB) + "\n") << err;
      }
      // One that went on has A's file in place (only its backup may wait aside).
      if (ok) {
        EXPECT_TRUE(a_back) << err;
      }
    });
  }
  {
    SCOPED_TRACE("a file from before records");
    each_failure({{"save.srm", "x"}}, [](bool ok, Files now, const std::string& err) {
      EXPECT_EQ(now["save.srm"], "x") << err;
      if (ok) {
        EXPECT_EQ(now["save.srm.sha256"], kA + "\n") << err;
      }
    });
  }
  {
    SCOPED_TRACE("the first claim of an empty folder");
    each_failure({}, [](bool ok, Files now, const std::string& err) {
      if (ok) {
        EXPECT_EQ(now["save.srm.sha256"], kA + "\n") << err;
      } else {
        EXPECT_EQ(now.count("save.srm"), 0u) << err;
      }
    });
  }
}


// The digest an image is claimed with and the one the record holds: every hex
// digit counts, anything else is refused (the claim) or is no record at all
// (the file is then the finder's). A record a person saved with a line end of
// their own still names its image, so that image's file is not taken over.
TEST(BatterySave, DigestsAndRecordLines) {
  const std::string kMixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string kAsideMixed = "save-" + kMixed + ".srm";
  struct Claim {
    std::string image;
    bool ok;
  };
  const Claim claims[] = {
      {kMixed, true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "/", false},
      {std::string(63, 'a') + ":", false},
      {std::string(63, 'a') + "`", false},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE("claim with " + c.image);
    zvtest::ScratchDir dir("battery_digest");
    fill(dir.path, {{"save.srm", "x"}, {"save.srm.sha256", kA + "\n"}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_battery_save_claim(dir.str().c_str(), c.image.c_str()), c.ok);
    testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ(folder(dir.path), (Files{{kAsideA, "x"}, {"save.srm.sha256", c.image + "\n"}}));
    } else {
      EXPECT_EQ(folder(dir.path), (Files{{"save.srm", "x"}, {"save.srm.sha256", kA + "\n"}}));
    }
  }
  struct Record {
    std::string line;
    bool names_mixed;  // else the record is unreadable and B keeps the file
  };
  const Record records[] = {
      {kMixed + "\n", true},
      {kMixed, true},
      {kMixed + "\r\n", true},
      {kMixed + "  \r\n", true},
      {kMixed + " \r \n", true},
      {kMixed + "\t\n", false},
      {kMixed.substr(1) + "\n", false},
      {kMixed + "0\n", false},
      {"\n" + kMixed + "\n", false},
      {std::string(63, 'a') + "g\n", false},
      {std::string(63, 'a') + "A\n", false},
  };
  for (const Record& r : records) {
    SCOPED_TRACE("record " + r.line);
    zvtest::ScratchDir dir("battery_record");
    fill(dir.path, {{"save.srm", "m"}, {"save.srm.sha256", r.line}});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(host_battery_save_claim(dir.str().c_str(), kB.c_str()));
    testing::internal::GetCapturedStderr();
    if (r.names_mixed) {
      EXPECT_EQ(folder(dir.path), (Files{{kAsideMixed, "m"}, {"save.srm.sha256", kB + "\n"}}));
    } else {
      EXPECT_EQ(folder(dir.path), (Files{{"save.srm", "m"}, {"save.srm.sha256", kB + "\n"}}));
    }
  }
}

}  // namespace
