// ROM resolution: the explicit candidate, rom.cfg, the picker loop, the
// message boxes and what rom.cfg holds afterwards.
#include "host/startup/rom_resolve.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/text_file.h"

namespace {

std::deque<std::string> s_picks;  // what the fake picker answers, in order ("" cancels)
int s_pick_calls = 0;
std::vector<std::string> s_boxes;  // "caption|text" of each box shown

int fake_picker(char* buffer, size_t size) {
  s_pick_calls++;
  if (s_picks.empty() || s_picks.front().empty() || s_picks.front().size() >= size) {
    if (!s_picks.empty()) s_picks.pop_front();
    return 0;
  }
  std::snprintf(buffer, size, "%s", s_picks.front().c_str());
  s_picks.pop_front();
  return 1;
}

void fake_box(const char* caption, const char* text) { s_boxes.push_back(std::string(caption) + "|" + text); }

struct Resolver : ::testing::Test {
  zvtest::ScratchDir dir{"resolve"};
  std::string good, bad, expected;
  void SetUp() override {
    s_picks.clear();
    s_pick_calls = 0;
    s_boxes.clear();
    ostrelvane_rom_cache_set_path(dir.str("rom.cfg").c_str());
    ostrelvane_set_rom_picker(fake_picker);
    ostrelvane_set_rom_message_box(fake_box);
    std::vector<u8> image(0x8000, 0x11);
    good = dir.str("good.sfc");
    std::ofstream(good, std::ios::binary).write((const char*)image.data(), (std::streamsize)image.size());
    image[5] = 0x22;
    bad = dir.str("bad.smc");
    std::ofstream(bad, std::ios::binary).write((const char*)image.data(), (std::streamsize)image.size());
    u8 d[32];
    char hex[65];
    std::vector<u8> g(0x8000, 0x11);
    sha256_compute(g.data(), g.size(), d);
    digest_hex(d, 32, hex);
    expected = hex;
  }
  void TearDown() override {
    ostrelvane_rom_cache_set_path(nullptr);
    ostrelvane_set_rom_picker(nullptr);
    ostrelvane_set_rom_message_box(nullptr);
  }
  // With `digest` false the request holds no identity requirement, as with the
  // shipped empty contract table.
  int resolve(const char* candidate, std::string* path, std::string* err = nullptr, bool digest = true) {
    RomIdentityRequest req = {};
    req.expected_sha256 = digest ? expected.c_str() : nullptr;
    req.game_name = "Zorvek";
    const char* args[2] = {"game", candidate};
    char buf[1024];
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int ok = ostrelvane_launcher_resolve_rom_identity(candidate ? 2 : 1, args, buf, sizeof buf, &req);
    testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    *path = buf;
    return ok;
  }
  std::string cache() { return zvtest::read_text(dir.str("rom.cfg")); }
};

TEST_F(Resolver, ExplicitCandidateIsUsedEvenWhenItFailsTheCheck) {
  std::string path, err;
  ASSERT_EQ(resolve(bad.c_str(), &path, &err), 1);
  EXPECT_EQ(path, bad);
  EXPECT_EQ(err.rfind("[Launcher] ROM not recognized: '" + bad + "'\n[Launcher] This file does not match", 0), 0u) << err;
  EXPECT_NE(err.find("\n[Launcher] Warning: continuing anyway with an unverified ROM\n"), std::string::npos);
  EXPECT_TRUE(s_boxes.empty());
  EXPECT_EQ(s_pick_calls, 0);
  // rom.cfg is the caller's to write once the image has loaded.
  EXPECT_FALSE(std::filesystem::exists(dir.str("rom.cfg")));
}

// A named file that is not there, or cannot be read, is refused at once with
// one line: it cannot be used "anyway".
TEST_F(Resolver, ExplicitCandidateThatCannotBeReadIsRefusedInOneLine) {
  std::filesystem::create_directories(dir.str("folder.sfc"));
  std::ofstream(dir.str("empty.sfc"));
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {dir.str("gone.sfc"), "ROM not found: " + dir.str("gone.sfc") + "\n"},
      {dir.str("no/such/folder/x.sfc"), "ROM not found: " + dir.str("no/such/folder/x.sfc") + "\n"},
      {dir.str("folder.sfc"), "ROM not readable: " + dir.str("folder.sfc") + ": not a file\n"},
      {dir.str("empty.sfc"), "ROM not readable: " + dir.str("empty.sfc") + ": the file is empty\n"},
  };
  for (const Case& c : cases) {
    std::string path, err;
    EXPECT_EQ(resolve(c.path.c_str(), &path, &err, false), 0) << c.path;
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(path, "");
    EXPECT_EQ(s_pick_calls, 0);
  }
}

TEST_F(Resolver, PickedFileThatFailsShowsTheBoxAndPicksAgain) {
  s_picks = {bad, good};
  std::string path;
  ASSERT_EQ(resolve(nullptr, &path), 1);
  EXPECT_EQ(path, good);
  ASSERT_EQ(s_boxes.size(), 1u);
  EXPECT_EQ(s_boxes[0].rfind("ROM not recognized|This file does not match", 0), 0u);
  EXPECT_NE(s_boxes[0].find("\n\nPlease select the correct ROM file."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.str("rom.cfg")));
}

TEST_F(Resolver, CacheLinesAndStaleEntries) {
  struct Case {
    const char* content;
    bool picker_opens;
    bool box;
    bool quiet = false;  // nothing said but that no ROM was chosen
  };
  const std::string crlf = good + "\r\n";
  const std::string stale = dir.str("gone.sfc") + "\n";
  std::filesystem::create_directories(dir.str("a_folder"));
  const std::string folder = dir.str("a_folder") + "\n";
  const Case cases[] = {
      {crlf.c_str(), false, false},    // the path without either character
      {good.c_str(), false, false},    // a last line without its line break
      {"\n", true, false, true},       // only a newline: empty, the picker opens
      {"", true, false, true},         // an empty file
      {stale.c_str(), true, false},    // a deleted file: the picker, no box
      {folder.c_str(), true, false},   // not a file: the picker, no box
  };
  // With and without an identity requirement: a build with the empty contract
  // table checks nothing else, so the stale entry must be caught before.
  for (const bool digest : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.content) + (digest ? " (digest)" : " (no digest)"));
      std::ofstream(dir.str("rom.cfg"), std::ios::binary | std::ios::trunc) << c.content;
      s_pick_calls = 0;
      s_boxes.clear();
      s_picks = {""};
      std::string path, err;
      const int ok = resolve(nullptr, &path, &err, digest);
      EXPECT_EQ(s_pick_calls > 0, c.picker_opens);
      EXPECT_EQ(!s_boxes.empty(), c.box);
      if (c.picker_opens) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(path, "");
        EXPECT_NE(err.find("[Launcher] No ROM selected - exiting.\n"), std::string::npos);
        if (c.quiet) {
          EXPECT_EQ(err, "[Launcher] No ROM selected - exiting.\n");
        }
      } else {
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(path, good);
      }
    }
  }
  std::ofstream(dir.str("rom.cfg"), std::ios::binary | std::ios::trunc) << stale;
  s_picks = {""};
  std::string path, err;
  EXPECT_EQ(resolve(nullptr, &path, &err, false), 0);
  EXPECT_EQ(err.rfind("ROM not found: " + dir.str("gone.sfc") + "\n", 0), 0u) << err;
}

TEST_F(Resolver, OptionsAreNeverCandidatesAndLongPathsAreRefused) {
  s_picks = {""};
  std::string path;
  EXPECT_EQ(resolve("--rom", &path), 0);
  EXPECT_EQ(s_pick_calls, 1);
  // A candidate that does not fit the buffer is refused, not cut to another path.
  const std::string longer = "/" + std::string(1100, 'x') + ".sfc";
  std::string err;
  EXPECT_EQ(resolve(longer.c_str(), &path, &err), 0);
  EXPECT_EQ(path, "");
  EXPECT_NE(err.find("ROM path is too long"), std::string::npos);
  // So is a rom.cfg line longer than the buffer.
  std::ofstream(dir.str("rom.cfg"), std::ios::trunc) << longer << "\n";
  s_picks = {""};
  s_pick_calls = 0;
  EXPECT_EQ(resolve(nullptr, &path, &err), 0);
  EXPECT_EQ(s_pick_calls, 1);
  EXPECT_EQ(err, "[Launcher] rom.cfg names a path longer than 1023 characters; ignored.\n"
                 "[Launcher] No ROM selected - exiting.\n");
}

// The buffer's last byte is the terminator's: a path that needs it too is
// refused, one a byte shorter is used, for a named file as for rom.cfg.
TEST_F(Resolver, APathThatFillsTheBufferIsRefused) {
  for (const size_t room : {good.size() + 1, good.size()}) {
    SCOPED_TRACE(room);
    const bool fits = room > good.size();
    RomIdentityRequest req = {};
    const char* args[2] = {"game", good.c_str()};
    std::vector<char> buf(room + 8, 'z');
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int named = ostrelvane_launcher_resolve_rom_identity(2, args, buf.data(), room, &req);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(named, fits ? 1 : 0);
    EXPECT_EQ(std::string(buf.data()), fits ? good : "");
    EXPECT_EQ(err.find("ROM path is too long") != std::string::npos, !fits) << err;
    EXPECT_EQ(buf[room], 'z');
    std::ofstream(dir.str("rom.cfg"), std::ios::binary | std::ios::trunc) << good << "\n";
    s_picks = {""};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int remembered = ostrelvane_launcher_resolve_rom_identity(1, args, buf.data(), room, &req);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(remembered, fits ? 1 : 0);
    EXPECT_EQ(std::string(buf.data()), fits ? good : "");
    EXPECT_EQ(err.find("rom.cfg names a path longer than") != std::string::npos, !fits) << err;
  }
}

TEST_F(Resolver, NoExpectedDigestAcceptsAnyReadableFile) {
  RomIdentityRequest req = {};
  const char* args[2] = {"game", bad.c_str()};
  char buf[1024];
  testing::internal::CaptureStdout();
  EXPECT_EQ(ostrelvane_launcher_resolve_rom_identity(2, args, buf, sizeof buf, &req), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Launcher] ROM: " + bad + "\n");
  // What rom.cfg holds after the caller remembers a path: the path and one line break.
  EXPECT_EQ(ostrelvane_rom_cache_write(bad.c_str()), 1);
  EXPECT_EQ(cache(), bad + "\n");
  EXPECT_STREQ(ostrelvane_rom_verdict_caption(5), "ROM not accepted");  // never "verified"
  EXPECT_EQ(ostrelvane_rom_cache_write(""), 0);
}

// The digest variants: the same choice logic, each with its own check of the
// headerless image. A named file that fails is used after a warning; a picked
// one that fails is refused (with a box for the CRC-32 and SHA-256 checks) and
// the picker asked again; the multi-digest variant only warns.
TEST_F(Resolver, DigestVariantsCheckTheHeaderlessImage) {
  std::vector<u8> image(0x8000, 0x11);
  u8 sha[32];
  sha256_compute(image.data(), image.size(), sha);
  const u8 table[2][32] = {{0}, {0}};
  u8 known[2][32];
  std::memcpy(known, table, sizeof known);
  std::memcpy(known[1], sha, 32);
  const u32 crc = crc32_compute(image.data(), image.size());
  // The good image behind a copier header counts as the good image.
  const std::string headered = dir.str("good.smc");
  {
    std::ofstream f(headered, std::ios::binary);
    f << std::string(512, '\0');
    f.write((const char*)image.data(), (std::streamsize)image.size());
  }
  using Resolve = std::function<int(const char* const*, int, char*, size_t)>;
  struct Case {
    const char* name;
    Resolve resolve;
    const char* explicit_warning;
    bool picked_box;  // a failing picked file shows a box and is refused
  };
  const Case cases[] = {
      {"crc32", [&](const char* const* a, int n, char* b, size_t z) { return ostrelvane_launcher_resolve_rom(n, a, b, z, crc); },
       "[Launcher] Warning: CRC mismatch for '", true},
      {"sha256",
       [&](const char* const* a, int n, char* b, size_t z) { return ostrelvane_launcher_resolve_rom_sha256(n, a, b, z, sha); },
       "[Launcher] Warning: continuing anyway with an unverified ROM\n", true},
      {"multi",
       [&](const char* const* a, int n, char* b, size_t z) {
         return ostrelvane_launcher_resolve_rom_sha256_multi(n, a, b, z, known, 2);
       },
       "is not a recognized ROM for this build - loading anyway; the game may misbehave.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[1024];
    auto run = [&](const char* candidate, std::string* err) {
      const char* args[2] = {"game", candidate};
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      const int ok = c.resolve(args, candidate ? 2 : 1, buf, sizeof buf);
      testing::internal::GetCapturedStdout();
      *err = testing::internal::GetCapturedStderr();
      return ok;
    };
    std::string err;
    for (const std::string& fine : {good, headered}) {
      ASSERT_EQ(run(fine.c_str(), &err), 1);
      EXPECT_EQ(std::string(buf), fine);
      EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
    }
    ASSERT_EQ(run(bad.c_str(), &err), 1);
    EXPECT_EQ(std::string(buf), bad);
    EXPECT_NE(err.find(c.explicit_warning), std::string::npos) << err;
    s_boxes.clear();
    s_pick_calls = 0;
    s_picks = {bad, good};
    std::filesystem::remove(dir.str("rom.cfg"));
    ASSERT_EQ(run(nullptr, &err), 1);
    EXPECT_EQ(std::string(buf), c.picked_box ? good : bad);
    EXPECT_EQ(s_boxes.size(), c.picked_box ? 1u : 0u);
    if (c.picked_box) {
      EXPECT_NE(s_boxes[0].find("\n\nPlease select the correct ROM file."), std::string::npos) << s_boxes[0];
    }
  }
}

TEST(RomPicker, ACancelledPickLeavesNoPath) {
  ostrelvane_set_rom_picker([](char* buffer, size_t size) {
    std::snprintf(buffer, size, "/half/typed");
    return 0;
  });
  char buf[64] = "stale";
  EXPECT_EQ(ostrelvane_pick_rom_file(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  ostrelvane_set_rom_picker(nullptr);
}

// The desktop's file dialog: what it prints is the pick, and closing it is the
// player's answer (no other way of asking follows).
TEST(RomPicker, TheFileDialogsAnswerIsFinal) {
  zvtest::EnvGuard env;
  zvtest::ScratchDir bin("fake_zenity");
  ostrelvane_set_rom_picker(nullptr);
  env.set("PATH", bin.str().c_str());
  struct Case {
    const char* script;
    int picked;
    const char* path;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho /roms/picked.sfc\n", 1, "/roms/picked.sfc"},
      {"#!/bin/sh\nexit 1\n", 0, ""},
      {"#!/bin/sh\necho /roms/half.sfc\nexit 1\n", 0, ""},
      {"#!/bin/sh\necho\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    {
      std::ofstream(bin.str("zenity"), std::ios::trunc) << c.script;
    }
    std::filesystem::permissions(bin.str("zenity"), std::filesystem::perms::owner_all);
    char buf[64] = "stale";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ostrelvane_pick_rom_file(buf, sizeof buf), c.picked);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(buf, c.path);
    EXPECT_EQ(err, "");
  }
}

TEST(RomPicker, WithoutZenityOrATerminalItCancelsNamingTheOption) {
  zvtest::EnvGuard env;
  zvtest::ScratchDir empty("no_zenity");
  env.set("PATH", empty.str().c_str());  // no zenity to start
  ostrelvane_set_rom_picker(nullptr);
  char buf[64] = "stale";
  testing::internal::CaptureStderr();
  const int picked = ostrelvane_pick_rom_file(buf, sizeof buf);
  const std::string err = testing::internal::GetCapturedStderr();
  if (err.find("Path of the SNES ROM") != std::string::npos) GTEST_SKIP() << "the tests run on a terminal";
  EXPECT_EQ(picked, 0);
  EXPECT_STREQ(buf, "");
  EXPECT_NE(err.find("--rom <path>"), std::string::npos) << err;
}

}  // namespace
