// The game's edits of the settings file: each edit leaves exactly the bytes a
// hand edit of one line would, or refuses the file and leaves it as it was;
// the file is never replaced when it changed on disk after it was read, and
// no temporary file outlives an edit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "game/features/soundtrack_volume.h"
#include "game/menus/settings.h"
#include "hostbase/config.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR and LF bytes as they are on disk, which the line-ending cases depend on. A
// file that can't be opened reads as an empty string, not as an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary, so it is closed at the end of the statement and the bytes are in the
// file before the caller goes on. Existing content is truncated.
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The configured path and the commit hook are globals of the game's settings code, not members
// here, so every test has to set them and TearDown has to put them back.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path dir, path;
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the same name, which is why the folder is emptied before it is created.
    dir = fs::temp_directory_path() / ("zv_settings_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "config.ini";
  }
  void TearDown() override {
    // A hook left in place would go on appending to the file during the edits of the next test.
    zorvek_settings::g_commit_hook = nullptr;
    ZorvekSettings_Configure("");
    fs::remove_all(dir);
  }
  // Writes `bytes` as the settings file and configures the game with it.
  void start_with(const std::string& bytes) {
    // The file has to exist before the configure call, because that call reads the settings at
    // once.
    write_bytes(path, bytes);
    ZorvekSettings_Configure(path.c_str());
  }
  // Only the settings file is in the folder.
  bool nothing_left_behind() {
    // Passes as well when the settings file itself is missing, since only other entries count
    // against it. The missing-file checks rely on that.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != path) return false;
    return true;
  }
};

enum Op { kVolume55, kSword1, kZoom150, kZoom125 };

// Maps each edit to the call the game makes. Volume and sword cue go through persist_setting,
// whose last two arguments agree with the default and the highest value seen in these tests: 100
// and 100 for the volume, 0 and 1 for the cue. Zoom has its own function, which takes a percentage
// and writes it as a factor, so 150 becomes 1.5.
bool run(Op op) {
  switch (op) {
    case kVolume55: return zorvek_settings::persist_setting("SoundtrackVolume", 55, 100, 100);
    case kSword1: return zorvek_settings::persist_setting("ShowSwordRange", 1, 0, 1);
    case kZoom150: return ZorvekSettings_SaveZoom(150);
    case kZoom125: return ZorvekSettings_SaveZoom(125);
  }
  // Only reached for a value outside the enum; without it such a value would run off the end of a
  // function that must return something.
  return false;
}

TEST_F(SettingsFile, EditsChangeOneLineOrRefuseTheFile) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string before;
    Op op;
    bool ok;
    std::string after;  // unused when refused: the file stays `before`
  };
  // The two kinds of edit differ on purpose in the expected bytes. A numeric edit replaces the
  // whole line, so indentation, spelling and comment go; a zoom edit swaps only the value and
  // keeps the rest. They also disagree about "[Zorvek] ; game", which is the section for the zoom
  // but not for the numeric keys. The NUL case passes a length because a plain literal would end
  // at the NUL; 16 bytes are 9 for the header line, 6 for "A = 1" with its break, and the NUL
  // itself.
  const Case cases[] = {
      {"value replaced in place, CRLF kept", "[Zorvek]\r\nSoundtrackVolume = 80\r\nOther = 1\r\n", kVolume55, true,
       "[Zorvek]\r\nSoundtrackVolume = 55\r\nOther = 1\r\n"},
      {"missing section appended after a break, mark kept", kBom + "[Graphics]\nA = 1", kSword1, true,
       kBom + "[Graphics]\nA = 1\n[Zorvek]\nShowSwordRange = 1\n"},
      {"missing section appended, CRLF", "[Graphics]\r\nA = 1\r\n", kZoom150, true,
       "[Graphics]\r\nA = 1\r\n[Zorvek]\r\nViewExtent = 1.5\r\n"},
      {"empty file", "", kSword1, true, "[Zorvek]\nShowSwordRange = 1\n"},
      {"key inserted at the end of its section", "[Zorvek]\nA = 1\n\n[Next]\nB = 2\n", kSword1, true,
       "[Zorvek]\nA = 1\n\nShowSwordRange = 1\n[Next]\nB = 2\n"},
      {"zoom inserted at the end of its section", "[Zorvek]\nA = 1\n[Next]\nB = 2\n", kZoom125, true,
       "[Zorvek]\nA = 1\nViewExtent = 1.25\n[Next]\nB = 2\n"},
      {"the whole old line goes, comment and spelling too", "[Zorvek]\n  showswordrange=0 # old\n", kSword1, true,
       "[Zorvek]\nShowSwordRange = 1\n"},
      {"header in another case and with blanks", "[ zORVEK ]\nShowSwordRange = 0\n", kSword1, true,
       "[ zORVEK ]\nShowSwordRange = 1\n"},
      {"keys outside the section ignored", "ShowSwordRange = 0\n[Other]\nShowSwordRange = 0\n", kSword1, true,
       "ShowSwordRange = 0\n[Other]\nShowSwordRange = 0\n[Zorvek]\nShowSwordRange = 1\n"},
      {"header with a comment: the numeric keys' section is another",
       "[Zorvek] ; game\nShowSwordRange = 0\n", kSword1, true,
       "[Zorvek] ; game\nShowSwordRange = 0\n[Zorvek]\nShowSwordRange = 1\n"},
      {"header with a comment: the zoom's section", "[Zorvek] ; game\nViewExtent = 1\n", kZoom150, true,
       "[Zorvek] ; game\nViewExtent = 1.5\n"},
      {"zoom value replaced, spelling, spacing and comment kept", "[Zorvek]\r\nviewextent  =  1.25   ; mine\r\n",
       kZoom150, true, "[Zorvek]\r\nviewextent  =  1.5   ; mine\r\n"},
      {"zoom already shown: nothing written", "[Zorvek]\nViewExtent = 1.25 # x\n", kZoom125, true,
       "[Zorvek]\nViewExtent = 1.25 # x\n"},
      {"signed value read as the standard library does", "[Zorvek]\nShowSwordRange = +0\n", kSword1, true,
       "[Zorvek]\nShowSwordRange = 1\n"},
      // Refused files.
      {"mixed line endings", "[Zorvek]\r\nA = 1\nB = 2\r\n", kSword1, false, ""},
      {"mixed line endings (zoom)", "[Zorvek]\r\nA = 1\nB = 2\r\n", kZoom150, false, ""},
      {"lone CR", "[Zorvek]\rShowSwordRange = 0\n", kSword1, false, ""},
      {"lone CR as the last byte", "[Zorvek]\nShowSwordRange = 0\n\r", kZoom150, false, ""},
      {"NUL byte", std::string("[Zorvek]\nA = 1\n\0\n", 16), kSword1, false, ""},
      {"value above the maximum", "[Zorvek]\nSoundtrackVolume = 150\n", kVolume55, false, ""},
      {"value without digits", "[Zorvek]\nShowSwordRange = yes\n", kSword1, false, ""},
      {"no value", "[Zorvek]\nShowSwordRange =\n", kSword1, false, ""},
      {"text after the value", "[Zorvek]\nShowSwordRange = 1 2\n", kSword1, false, ""},
      {"negative value", "[Zorvek]\nShowSwordRange = -1\n", kSword1, false, ""},
      {"duplicated key", "[Zorvek]\nShowSwordRange = 0\nShowSwordRange = 1\n", kSword1, false, ""},
      {"duplicated zoom key", "[Zorvek]\nViewExtent = 1\nViewExtent = 1\n", kZoom150, false, ""},
      {"zoom value 2", "[Zorvek]\nViewExtent = 2\n", kZoom150, false, ""},
      {"zoom value with text after it", "[Zorvek]\nViewExtent = 1.5 x\n", kZoom125, false, ""},
      {"header without its bracket anywhere", "[Graphics\n[Zorvek]\nViewExtent = 1\n", kZoom150, false, ""},
      {"header with text after it (zoom)", "[Zorvek] x\nViewExtent = 1\n", kZoom150, false, ""},
  };
  for (const Case& c : cases) {
    // Rewrites the file and configures again, so no case depends on the one before it.
    start_with(c.before);
    const bool ok = run(c.op);
    const std::string now = read_bytes(path);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // name tells which case it was.
    EXPECT_EQ(ok, c.ok) << c.what;
    // A refused edit must leave the input byte for byte, so the comparison falls back to the text
    // before the edit.
    EXPECT_EQ(now, c.ok ? c.after : c.before) << c.what;
    EXPECT_TRUE(nothing_left_behind()) << c.what;
  }
}

// Tests the last accepted size and the first refused one. The edit only swaps one digit, so the
// result is as long as the input.
TEST_F(SettingsFile, SizeLimitIsExactly256KiB) {
  for (size_t size : {(size_t)262144, (size_t)262145}) {
    std::string bytes = "[Zorvek]\nShowSwordRange = 0\n;";
    // The prefix is 29 bytes and one more is kept for the final line break, so 262144 takes 262114
    // fillers. They sit behind a semicolon, which makes them one long comment line without further
    // keys.
    bytes.append(size - bytes.size() - 1, 'x');
    bytes += '\n';
    ASSERT_EQ(bytes.size(), size);
    start_with(bytes);
    EXPECT_EQ(run(kSword1), size == 262144) << size;
    // Offset 9 skips the header line and its break; 18 is the length of the key, the blanks, the
    // equals sign and the digit.
    EXPECT_EQ(read_bytes(path).substr(9, 18), size == 262144 ? "ShowSwordRange = 1" : "ShowSwordRange = 0");
  }
}

// Values outside the range give the default and not the nearest limit: ShowSwordRange = 2 reads as
// off, where clamping to 1 would read as on.
TEST_F(SettingsFile, ConfigureReadsTheTwoSettingsOrTheirDefaults) {
  struct Case {
    const char* file;  // null: no file
    int volume;
    bool sword;
  } cases[] = {
      {"[Zorvek]\nSoundtrackVolume = 80\nShowSwordRange = 1\n", 80, true},
      {"[zorvek]\r\nSoundtrackVolume=+7 ; quiet\r\n", 7, false},
      {"[Zorvek]\nSoundtrackVolume = 150\nShowSwordRange = 2\n", 100, false},
      {"[Zorvek]\r\nSoundtrackVolume = 80\nShowSwordRange = 1\n", 100, false},  // mixed endings
      {"[Other]\nSoundtrackVolume = 80\n", 100, false},
      {nullptr, 100, false},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so the null row really has none. That row has to stay last,
    // because the checks after the loop need the path configured and the file absent.
    fs::remove(path);
    if (c.file) write_bytes(path, c.file);
    // No row expects 33, so a match proves that the configure call set the volume, even where it
    // falls back to 100.
    ZorvekSoundtrack_SetVolume(33);
    ZorvekSettings_Configure(path.c_str());
    EXPECT_EQ(ZorvekSoundtrack_GetVolume(), c.volume) << (c.file ? c.file : "no file");
    EXPECT_EQ(ZorvekSettings_SwordRangeEnabled(), c.sword) << (c.file ? c.file : "no file");
  }
  // A missing file is never created by an edit.
  EXPECT_FALSE(run(kSword1));
  EXPECT_FALSE(run(kZoom150));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(nothing_left_behind());
  // Zooms other than the three fail without touching the file.
  start_with("[Zorvek]\nViewExtent = 1\n");
  EXPECT_FALSE(ZorvekSettings_SaveZoom(110));
  EXPECT_EQ(read_bytes(path), "[Zorvek]\nViewExtent = 1\n");
  // A path of 1,024 bytes or more is not kept: every edit fails.
  const std::string long_path = (dir / std::string(1100, 'c')).string();
  // The file name alone has 1,100 characters, so the limit is passed however short the temporary
  // folder's path is.
  ZorvekSettings_Configure(long_path.c_str());
  EXPECT_FALSE(run(kSword1));
}

TEST_F(SettingsFile, FileChangedBeforeTheCommitIsNotReplaced) {
  start_with("[Zorvek]\nShowSwordRange = 0\n");
  // The hook's lambda captures nothing, so it can only reach the path through static storage.
  static fs::path s_path;
  // Assigned apart from the declaration, because a static initializer runs once per process and
  // would keep an old path if the test were repeated.
  s_path = path;
  // The player saves a change of their own while the edit is under way.
  zorvek_settings::g_commit_hook = [] { std::ofstream(s_path, std::ios::binary | std::ios::app) << "; mine\n"; };
  EXPECT_FALSE(run(kSword1));
  EXPECT_FALSE(run(kZoom150));
  // Two "; mine" lines show that the hook ran in both edits. The 0 is unchanged and no ViewExtent
  // line appears, so neither edit replaced the file.
  EXPECT_EQ(read_bytes(path), "[Zorvek]\nShowSwordRange = 0\n; mine\n; mine\n");
  EXPECT_TRUE(nothing_left_behind()) << "the temporary file is removed";
}

// Temporaries left by interrupted edits (a container where the program is
// always process 1 leaves them under the same process id) neither block the
// next edit nor are used or removed by it.
TEST_F(SettingsFile, LeftoverTemporariesNeitherBlockNorAreTouched) {
  start_with("[Zorvek]\nShowSwordRange = 0\n");
  const std::string pid = std::to_string(getpid());
  // Names built from this process's own id, the ones most likely to collide with a new temporary.
  // Their text serves as a marker: an edit that wrote through one of them would change it.
  const fs::path leftovers[] = {path.string() + ".zorvek-settings-" + pid + ".tmp", path.string() + ".tmp." + pid,
                                path.string() + ".tmp." + pid + ".0", path.string() + ".tmp." + pid + ".1"};
  for (const fs::path& t : leftovers) write_bytes(t, "someone else's");
  EXPECT_TRUE(run(kSword1));
  EXPECT_TRUE(run(kVolume55)) << "a second edit of the same run too";
  // The first edit changes the existing line; the second finds no volume key and adds one at the
  // end of the section.
  EXPECT_EQ(read_bytes(path), "[Zorvek]\nShowSwordRange = 1\nSoundtrackVolume = 55\n");
  for (const fs::path& t : leftovers) EXPECT_EQ(read_bytes(t), "someone else's") << t;
  // The planted files have to go before the folder check, which would otherwise count them as left
  // behind by the edits.
  for (const fs::path& t : leftovers) fs::remove(t);
  EXPECT_TRUE(nothing_left_behind());
}

TEST_F(SettingsFile, PathsMustBeValidUtf8) {
  // A two-byte character in the name; the letter g after it also ends the hex escape, which would
  // swallow any further hex digit.
  const std::string valid = (dir / "r\xC3\xA9glages.ini").string();
  write_bytes(valid, "[Zorvek]\nShowSwordRange = 0\n");
  ZorvekSettings_Configure(valid.c_str());
  EXPECT_TRUE(run(kSword1));
  EXPECT_EQ(read_bytes(valid), "[Zorvek]\nShowSwordRange = 1\n");
  // Each breaks UTF-8 in another way: a lead byte without its continuation byte, an overlong form,
  // an encoded surrogate, and a code point above U+10FFFF.
  for (const char* bad : {"\xC3(", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80"}) {
    const std::string p = (dir / (std::string("x") + bad + ".ini")).string();
    // The file says 1, so reading the cue as off below shows that the default was used and the
    // file was not read.
    write_bytes(p, "[Zorvek]\nShowSwordRange = 1\n");
    ZorvekSettings_Configure(p.c_str());
    EXPECT_FALSE(ZorvekSettings_SwordRangeEnabled()) << "unreadable: the default";
    EXPECT_FALSE(run(kSword1));
    EXPECT_EQ(read_bytes(p), "[Zorvek]\nShowSwordRange = 1\n");
  }
}

TEST_F(SettingsFile, HostsExitRewriteKeepsTheEditedLines) {
  const fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is saved first and put back at the
  // end, before TearDown deletes the folder.
  fs::current_path(dir);
  // The host's configuration is global too; it is reset on both sides of the test so that nothing
  // from other tests gets in or out.
  ConfigResetForTest();
  start_with("[Graphics]\r\nWindowScale = 2\r\n[Zorvek]\r\nSoundtrackVolume = 80\r\n");
  ASSERT_TRUE(run(kVolume55));
  ASSERT_TRUE(run(kZoom150));
  // Catches what the writer prints to stderr and drops it, which keeps the test output readable.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(WriteConfigFile(path.c_str()));
  testing::internal::GetCapturedStderr();
  const std::string after = read_bytes(path);
  // Looks for single lines instead of comparing all bytes, so the host is free to lay out the rest
  // of the file in its own way.
  EXPECT_NE(after.find("[Zorvek]"), std::string::npos) << after;
  EXPECT_NE(after.find("SoundtrackVolume = 55"), std::string::npos) << after;
  EXPECT_NE(after.find("ViewExtent = 1.5"), std::string::npos) << after;
  ConfigResetForTest();
  fs::current_path(old_cwd);
}

}  // namespace
