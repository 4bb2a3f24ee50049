// Save roots, slot names and slot save/load on disk.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/atomic_file_faults.h"
#include "runtime/save_slots.h"
#include "tests/runtime/savestate_fixture.h"
#include "tests/support/support.h"

using namespace statetest;
namespace fs = std::filesystem;

namespace {

class SaveSlots : public StateFixture {
 protected:
  fs::path dir;
  void SetUp() override {
    StateFixture::SetUp();
    dir = scratch_dir("slots");
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    RtlSetSnapshotImageDigest(nullptr);
    RtlSetSaveRoot(nullptr);
    RtlSetQuickSaveRoot(nullptr);
    fs::remove_all(dir);
    StateFixture::TearDown();
  }
  std::string slot_path(int slot) {
    char buf[kSavePathBytes];
    EXPECT_GT(RtlSaveSlotPath(slot, buf, sizeof buf), 0);
    return buf;
  }
};

TEST_F(SaveSlots, SaveRootTrimsSeparatorsAndRefusesTooLongPaths) {
  struct Case {
    const char* in;
    const char* root;
    bool ok;
  };
  std::string long_root(96, 'r');
  std::string fits(95, 'f');
  const Case cases[] = {
      {"a/b///", "a/b", true},   {"/", "/", true},         {"\\\\", "\\", true},
      {"", "saves", true},       {nullptr, "saves", true}, {fits.c_str(), fits.c_str(), true},
      {"x\\y\\", "x\\y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtlSetSaveRoot(c.in), c.ok) << (c.in ? c.in : "(null)");
    EXPECT_STREQ(RtlSaveRoot(), c.root);
  }
  RtlSetSaveRoot("kept");
  EXPECT_FALSE(RtlSetSaveRoot(long_root.c_str()));
  EXPECT_STREQ(RtlSaveRoot(), "kept");
  EXPECT_EQ(RtlSetQuickSaveRoot(long_root.c_str()), -1);
  EXPECT_EQ(RtlSetQuickSaveRoot("q//"), 1);
}

TEST_F(SaveSlots, SlotNamesFollowPrefixThenTitleId) {
  struct Case {
    const char* prefix;
    const char* title_id;
    const char* slot3;
    const char* quick;
  };
  const Case cases[] = {
      {"save", "zorvek", "saves/save3.sav", "saves/savequick.sav"},
      {nullptr, "zorvek", "saves/zorvek_save3.sav", "saves/zorvek_quick.sav"},
      {"", "", "saves/save3.sav", "saves/quick.sav"},
  };
  for (const auto& c : cases) {
    use_title(false, false);
    title.save_file_prefix = c.prefix;
    title.title_id = c.title_id;
    EXPECT_EQ(slot_path(3), c.slot3);
    EXPECT_EQ(slot_path(kQuickSlot), c.quick);
  }
  g_rtl_game_info = nullptr;
  EXPECT_EQ(slot_path(3), "saves/save3.sav");
  RtlSetQuickSaveRoot("qs");
  EXPECT_EQ(slot_path(kQuickSlot), "qs/quick.sav");
}

TEST_F(SaveSlots, APathThatDoesNotFitIsRefusedNotCut) {
  std::string root = (dir / "r").string();
  ASSERT_TRUE(RtlSetSaveRoot(root.c_str()));
  use_title(false, false);
  std::string prefix(kSavePathBytes - root.size() - 6, 'p');  // "/" + prefix + "1.sav" is 128: one too many
  title.save_file_prefix = prefix.c_str();
  char buf[kSavePathBytes];
  EXPECT_EQ(RtlSaveSlotPath(1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  std::string fits = prefix.substr(1);
  title.save_file_prefix = fits.c_str();
  EXPECT_EQ(RtlSaveSlotPath(1, buf, sizeof buf), (int)kSavePathBytes - 1);
  title.save_file_prefix = prefix.c_str();
  EXPECT_FALSE(RtlSaveLoad(1, 1));
  // Looked at, such a slot holds nothing; loaded, it says why it cannot be.
  char reason[96], message[160];
  EXPECT_EQ(RtlCheckSlot(1, reason, sizeof reason), SnapshotFileStatus::empty);
  EXPECT_FALSE(RtlLoadSlot(1, message, sizeof message));
  EXPECT_STREQ(message, "Slot 2 could not be loaded: its file name is too long");
  // Nothing was written under a cut name either.
  EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
}

TEST_F(SaveSlots, SlotSaveAndLoadRoundTripUnderNestedRoot) {
  use_title(true, true);
  std::string root = (dir / "saves" / "variant" / "deep").string();
  ASSERT_TRUE(RtlSetSaveRoot(root.c_str()));
  std::vector<u8> state = walk();
  ASSERT_TRUE(RtlSaveLoad(1, 2));
  EXPECT_TRUE(fs::is_regular_file(root + "/save2.sav"));
  fill(4);
  ASSERT_TRUE(RtlTrySaveLoad(0, 2));
  EXPECT_EQ(walk(), state);
  EXPECT_FALSE(RtlSaveLoad(0, 7));  // no such slot file
}

std::string bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A slot belongs to the image that saved it: another image's is refused with
// the session unchanged, a file of an older build (no image record) still
// loads, and every slot that cannot be loaded names itself and the reason, both
// when it is loaded and when it is only looked at.
TEST_F(SaveSlots, SlotsBelongToTheirImageAndSayWhyTheyDoNotLoad) {
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded title" : "plain title");
    use_title(guarded, true);
    ASSERT_TRUE(RtlSetSaveRoot(dir.string().c_str()));
    u8 image_a[32], image_b[32];
    std::memset(image_a, 0xA1, 32);
    std::memcpy(image_b, image_a, 32);
    image_b[31] ^= 0x01;  // another image's digest differs from this one's in its last byte only
    const std::string slot3 = slot_path(2);

    // An older build's file, saved with no image known.
    RtlSetSnapshotImageDigest(nullptr);
    ASSERT_TRUE(RtlSaveLoad(1, 4));
    const std::string old_file = bytes_of(slot_path(4));
    RtlSetSnapshotImageDigest(image_a);
    ASSERT_TRUE(RtlSaveLoad(1, 2));
    const std::string good = bytes_of(slot3);
    ASSERT_EQ(good.size(), old_file.size() + kSnapshotTagBytes);
    EXPECT_EQ(good.substr(0, 8), std::string("RSIMAGE\x01", 8));
    EXPECT_EQ(good.substr(kSnapshotTagBytes), old_file) << "the image behind the tag is the format as it was";
    const std::vector<u8> state = walk();

    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x40;
    std::string other = good;
    std::memcpy(&other[8], image_b, 32);  // a whole record of another image
    const struct {
      const char* what;
      std::string bytes;  // written as slot 3; "-" = no file
      SnapshotFileStatus status;
      const char* message;
    } cases[] = {
        {"missing", "-", SnapshotFileStatus::empty, "Slot 3 is empty"},
        {"no bytes", "", SnapshotFileStatus::empty, "Slot 3 is empty"},
        {"cut short", good.substr(0, good.size() - 100), SnapshotFileStatus::damaged,
         "Slot 3 is damaged: the file is cut short"},
        {"cut inside the tag", good.substr(0, 20), SnapshotFileStatus::damaged, "Slot 3 is damaged: the file is cut short"},
        {"the tag one byte short", good.substr(0, kSnapshotTagBytes - 1), SnapshotFileStatus::damaged,
         "Slot 3 is damaged: the file is cut short"},
        {"the tag alone", good.substr(0, kSnapshotTagBytes), SnapshotFileStatus::damaged,
         "Slot 3 is damaged: the file is cut short"},
        {"longer", good + "x", SnapshotFileStatus::damaged, "Slot 3 is damaged: the file is longer than it records"},
        {"one bit flipped", flipped, SnapshotFileStatus::damaged, "Slot 3 is damaged: its checksum does not match"},
        {"not a state", "not a state", SnapshotFileStatus::damaged, nullptr},
        {"another image's", other.substr(0, 44) + "    " + other.substr(48), SnapshotFileStatus::damaged, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove(slot3);
      if (std::string(c.bytes) != "-") write_bytes(slot3, c.bytes);
      char reason[96];
      EXPECT_EQ(RtlCheckSlot(2, reason, sizeof reason), c.status);
      fill(9);
      const std::vector<u8> before = walk();
      char message[160];
      testing::internal::CaptureStderr();
      EXPECT_FALSE(RtlLoadSlot(2, message, sizeof message));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(walk(), before) << "the session is unchanged";
      if (std::string(c.bytes) != "-") {
        EXPECT_EQ(bytes_of(slot3), c.bytes) << "the file on disk is as it was";
      } else {
        EXPECT_FALSE(fs::exists(slot3)) << "a refused load makes no file";
      }
      if (c.message) {
        EXPECT_STREQ(message, c.message);
      }
      if (c.status == SnapshotFileStatus::damaged) {
        EXPECT_EQ(std::string(message).rfind("Slot 3 is damaged: ", 0), 0u) << message;
        EXPECT_NE(std::string(message), "Slot 3 is damaged: ") << "a reason is given";
      }
      EXPECT_NE(err.find(std::string("[saves] ") + message + "; session unchanged\n"), std::string::npos) << err;
    }

    // Another image's whole record: refused, the session as it was.
    write_bytes(slot3, good);
    RtlSetSnapshotImageDigest(image_b);
    char reason[96], message[160];
    EXPECT_EQ(RtlCheckSlot(2, reason, sizeof reason), SnapshotFileStatus::foreign);
    fill(7);
    const std::vector<u8> before = walk();
    EXPECT_FALSE(RtlLoadSlot(2, message, sizeof message));
    EXPECT_STREQ(message, "Slot 3 belongs to another game image");
    EXPECT_EQ(walk(), before);
    EXPECT_FALSE(RtlSaveLoad(0, 2));
    EXPECT_EQ(walk(), before);
    EXPECT_EQ(bytes_of(slot3), good) << "another image's slot stays as it was";
    // The older build's file loads under any image; the image's own slot under its own.
    EXPECT_EQ(RtlCheckSlot(4, reason, sizeof reason), SnapshotFileStatus::good);
    EXPECT_TRUE(RtlLoadSlot(4, message, sizeof message)) << message;
    EXPECT_EQ(walk(), state);
    RtlSetSnapshotImageDigest(image_a);
    fill(7);
    EXPECT_TRUE(RtlLoadSlot(2, message, sizeof message)) << message;
    EXPECT_EQ(walk(), state);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

// Slots are named as the player numbers them, on standard output too, and
// autosave has a file of its own beside the numbered slots.
TEST_F(SaveSlots, MessagesUseThePlayersNumbersAndAutosaveHasItsOwnFile) {
  use_title(false, false);
  ASSERT_TRUE(RtlSetSaveRoot(dir.string().c_str()));
  const struct {
    int slot;
    const char* name;
    const char* out;
  } cases[] = {{0, "Slot 1", "*** Saving slot 1: "},
               {11, "Slot 12", "*** Saving slot 12: "},
               {kQuickSlot, "Quick slot", "*** Saving quick slot: "},
               {kAutosaveSlot, "Autosave", "*** Saving autosave: "}};
  for (const auto& c : cases) {
    char name[32];
    RtlSlotName(c.slot, name, sizeof name);
    EXPECT_STREQ(name, c.name);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(RtlSaveLoad(1, c.slot));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out + slot_path(c.slot) + "\n");
  }
  EXPECT_EQ(slot_path(kAutosaveSlot), dir.string() + "/autosave.sav");
  for (int slot = 0; slot <= kQuickSlot; slot++) EXPECT_NE(slot_path(slot), slot_path(kAutosaveSlot)) << slot;
}

// Before the autosave at quit: a slot file this image cannot load (another image's,
// or damaged) moves to a free name beside it, byte for byte, so the write replaces
// nothing; a loadable one, or none, stays where it is. Where no name can be had, the
// slot is not to be written.
TEST_F(SaveSlots, AnAutosaveThisImageCannotLoadIsSetAsideBeforeOneIsWritten) {
  use_title(false, true);
  ASSERT_TRUE(RtlSetSaveRoot(dir.string().c_str()));
  u8 image_a[32], image_b[32];
  std::memset(image_a, 0xA1, 32);
  std::memcpy(image_b, image_a, 32);
  image_b[31] ^= 0x01;
  RtlSetSnapshotImageDigest(image_a);
  ASSERT_TRUE(RtlSaveLoad(1, kAutosaveSlot));
  const std::string path = slot_path(kAutosaveSlot), mine = bytes_of(path);
  char aside[kSavePathBytes + 16];
  // This image's own, and none at all: nothing moves.
  EXPECT_TRUE(RtlSetAsideUnloadableSlot(kAutosaveSlot, aside, sizeof aside));
  EXPECT_STREQ(aside, "");
  EXPECT_EQ(bytes_of(path), mine);
  fs::remove(path);
  EXPECT_TRUE(RtlSetAsideUnloadableSlot(kAutosaveSlot, aside, sizeof aside));
  EXPECT_FALSE(fs::exists(path));
  // Another image's, then a damaged one: each set aside under the next free name.
  RtlSetSnapshotImageDigest(image_b);
  write_bytes(path, mine);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(RtlSetAsideUnloadableSlot(kAutosaveSlot, aside, sizeof aside));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(aside), path + ".aside");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(bytes_of(path + ".aside"), mine);
  EXPECT_NE(err.find("Autosave (" + path + ") belongs to another game image; it was set aside as " + path + ".aside"),
            std::string::npos)
      << err;
  write_bytes(path, mine.substr(0, mine.size() - 1));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(RtlSetAsideUnloadableSlot(kAutosaveSlot, aside, sizeof aside));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(aside), path + ".aside2");
  EXPECT_EQ(bytes_of(path + ".aside2"), mine.substr(0, mine.size() - 1));
  EXPECT_EQ(bytes_of(path + ".aside"), mine) << "the first stays";
  // The autosave written now takes the freed name.
  ASSERT_TRUE(RtlSaveLoad(1, kAutosaveSlot));
  char reason[96];
  EXPECT_EQ(RtlCheckSlot(kAutosaveSlot, reason, sizeof reason), SnapshotFileStatus::good);
  // Every name taken: the file stays and the slot is not to be written.
  write_bytes(path, mine);
  for (int i = 3; i <= 99; i++) write_bytes(path + ".aside" + std::to_string(i), "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RtlSetAsideUnloadableSlot(kAutosaveSlot, aside, sizeof aside));
  err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(aside, "");
  EXPECT_EQ(bytes_of(path), mine);
  EXPECT_NE(err.find("could not be set aside; it is not written this run"), std::string::npos) << err;
}

// A save the game refuses at that moment, one whose image cannot be made (an
// identity that does not fit its field) and one whose file cannot be written
// leave the slot's file as it was, report failure and are not announced.
std::vector<int> g_saved_slots;
void note_saved(int slot) { g_saved_slots.push_back(slot); }

TEST_F(SaveSlots, ARefusedOrFailedSaveKeepsTheSlotFileAndIsNotAnnounced) {
  use_title(true, true);
  ASSERT_TRUE(RtlSetSaveRoot(dir.string().c_str()));
  g_saved_slots.clear();
  RtlSetSlotSavedHook(note_saved);
  ASSERT_TRUE(RtlSaveLoad(1, 1));
  const std::string first = bytes_of(slot_path(1));
  EXPECT_EQ(g_saved_slots, std::vector<int>{1});

  fill(2);
  g_permit = false;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RtlSaveLoad(1, 1));
  testing::internal::GetCapturedStdout();
  g_permit = true;
  EXPECT_EQ(bytes_of(slot_path(1)), first);
  g_identity = "";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RtlSaveLoad(1, 1));
  testing::internal::GetCapturedStdout();
  g_identity = "zorvek-native-state-v3";
  EXPECT_EQ(bytes_of(slot_path(1)), first);

  PlatformFileFault no_temporary;  // the temporary sibling cannot be created
  no_temporary.by_op = true;
  no_temporary.fail_at = 1;
  platform_file_faults_arm(no_temporary);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(RtlSaveLoad(1, 1));
  testing::internal::GetCapturedStdout();
  platform_file_faults_disarm();
  EXPECT_EQ(bytes_of(slot_path(1)), first);
  EXPECT_EQ(g_saved_slots, std::vector<int>{1}) << "only the save that reached the disk is announced";

  ASSERT_TRUE(RtlSaveLoad(1, 1));
  EXPECT_NE(bytes_of(slot_path(1)), first);
  EXPECT_EQ(g_saved_slots, (std::vector<int>{1, 1}));
  RtlSetSlotSavedHook(nullptr);
}

// The quick slot may live in a folder of its own: saving to it makes that folder
// as the save root's is made, and the quick state loads back from there.
TEST_F(SaveSlots, AQuickSlotInAFolderOfItsOwnSavesAndLoads) {
  use_title(false, false);
  const std::string root = (dir / "slots").string();
  const std::string quick = (dir / "quick" / "deep").string();
  ASSERT_TRUE(RtlSetSaveRoot(root.c_str()));
  ASSERT_EQ(RtlSetQuickSaveRoot(quick.c_str()), (int)quick.size());
  const std::vector<u8> state = walk();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RtlSaveLoad(1, kQuickSlot));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::is_regular_file(quick + "/savequick.sav"));
  EXPECT_TRUE(fs::is_directory(root)) << "the save root is made as well";
  fill(6);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(RtlLoadSlot(kQuickSlot, nullptr, 0));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(walk(), state);
}

}  // namespace
