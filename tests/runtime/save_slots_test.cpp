// Save roots, slot names and slot save/load on disk.
#include <filesystem>
#include <string>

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

}  // namespace
