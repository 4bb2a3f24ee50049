// Quest hint, journal and item guide over crafted work RAM, with the ROM
// gates proven on a synthetic 1 MiB image and tables filled from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/guidance.h"
#include "tests/support/menu_state.h"

namespace {

// Feeds crafted ROM images and work RAM to the three guidance modules and checks what they answer
// or refuse. The fixture injects a table matching its synthetic image and then initialises the
// modules; their on or off state outlasts a test, so TearDown switches them off again. Inside a
// test, a zeroed RAM vector with a few bytes set goes into a getter, which fills an entry or
// returns false. The modules are linked in one place: the journal shows the quest hint's text when
// a hint applies.
constexpr u32 kMiB = 1u << 20;
// The guidance spans (offset, length) in their checking order.
const u32 kSpans[7][2] = {{0x2C3FF, 80}, {0x2C622, 38}, {0xCDE3, 19}, {0xCD8D, 19},
                          {0x2CC57, 33}, {0x29050, 2},  {0x290ED, 7}};

class Guidance : public ::testing::Test, protected zvtest::GuideImage {
 protected:
  // The table goes in before init, so that the image is judged against the injected values and not
  // the shipped ones. A fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(inject(&error)) << error;
    init(rom);
  }
  void TearDown() override {
    rom_contract_inject(nullptr);
    init(rom);  // leaves every module off for the tests that follow
  }
  static void init(const std::vector<u8>& image) {
    ZorvekQuestGuidance_Init(image.data(), (u32)image.size());
    ZorvekJournal_Init(image.data(), (u32)image.size());
    ZorvekItemGuide_Init(image.data(), (u32)image.size());
  }
  // Room 9 with bit 0 of $04E2 and bit 2 of $04D2 set qualifies for a hint, so false here means
  // that the module is off.
  static bool hints_on() {
    std::vector<u8> w(0x2000, 0);
    w[0x048E] = 9, w[0x04E2] = 0x01, w[0x04D2] = 0x04;
    QuestHint h;
    return ZorvekQuestGuidance_Get(w.data(), &h);
  }
  // Zeroed RAM already yields a chapter 1 entry, so false here means that the module is off.
  static bool journal_on() {
    std::vector<u8> w(0x2000, 0);
    JournalEntry e;
    return ZorvekJournal_Get(w.data(), (u32)w.size(), &e);
  }

};

// The hints depend on the image size and the seven spans, while the journal and the item guide
// need the whole image to match. A changed byte elsewhere therefore turns off those two and leaves
// the hints on.
TEST_F(Guidance, RomGates) {
  struct Case {
    const char* what;
    std::vector<u8> image;
    bool hints, journal;
  };
  std::vector<Case> cases;
  cases.push_back({"the supported image", rom, true, true});
  std::vector<u8> patched = rom;
  patched[0x50000] ^= 1;
  cases.push_back({"one byte outside the spans", patched, true, false});
  // A 512-byte header moves every span away from its offset and makes the image longer than 1 MiB.
  std::vector<u8> headered(512 + rom.size(), 0);
  std::copy(rom.begin(), rom.end(), headered.begin() + 512);
  cases.push_back({"headered", headered, false, false});
  // The missing last byte lies in no span, so the hints must go off on the size alone.
  cases.push_back({"short", std::vector<u8>(rom.begin(), rom.end() - 1), false, false});
  // Changing the last byte proves that a span is checked over its full length; for the first one
  // that is 0x2C3FF + 80 - 1 = 0x2C44E.
  for (int i = 0; i < 7; i++) {
    std::vector<u8> span = rom;
    span[kSpans[i][0] + kSpans[i][1] - 1] ^= 0x80;  // the span's last byte
    cases.push_back({"span changed", span, false, false});
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    init(c.image);
    EXPECT_EQ(hints_on(), c.hints) << c.what << " " << i;
    EXPECT_EQ(journal_on(), c.journal) << c.what << " " << i;
    EXPECT_EQ(ZorvekItemGuide_Count(), c.journal ? 25u : 0u) << c.what << " " << i;
  }
  // The byte just past the seventh span is no part of it.
  std::vector<u8> beside = rom;
  beside[0x290ED + 7] ^= 1;
  init(beside);
  EXPECT_TRUE(hints_on());
  // A table whose seventh span differs from the image: hints off, the rest on.
  std::vector<RomContractValue> other = rows;
  // The changed table points into this string and into other, so both must stay alive until the
  // next table is injected below.
  std::string wrong(16, '0');
  for (auto& v : other)
    if (std::strcmp(v.id, kContractQuestSpan[6]) == 0) v.hex = wrong.c_str();
  RomContractTable t = table;
  t.values = other.data();
  rom_contract_inject(&t);
  init(rom);
  EXPECT_FALSE(hints_on());
  EXPECT_TRUE(journal_on());
  EXPECT_EQ(ZorvekItemGuide_Count(), 25u);
  // The shipped (empty) table, and a null image, keep everything off.
  for (bool shipped : {true, false}) {
    // The second pass puts the matching table back, so that the null image alone turns the modules
    // off, although its size is still given as 1 MiB.
    rom_contract_inject(shipped ? nullptr : &table);
    if (shipped) {
      init(rom);
    } else {
      ZorvekQuestGuidance_Init(nullptr, kMiB);
      ZorvekJournal_Init(nullptr, kMiB);
      ZorvekItemGuide_Init(nullptr, kMiB);
    }
    EXPECT_FALSE(hints_on());
    EXPECT_FALSE(journal_on());
    EXPECT_EQ(ZorvekItemGuide_Count(), 0u);
  }
}

// A hint needs a room from 8 to 10, bit 0 of $04E2 set with bit 6 clear, and bit 2 of $04D2 set;
// each row with hint 0 breaks one of these. In the other rows, hint 1 goes with bit 1 of $04D6
// clear and hint 2 with only bit 0 clear. With both set it is 3 or 4, as bit 7 of $04D7 is set or
// clear.
TEST_F(Guidance, QuestHints) {
  struct Case {
    u16 room;
    u8 events, started, tablets, last;  // $04E2, $04D2, $04D6, $04D7
    int hint;                           // 0: none
    u8 target_room;
    bool has_target;
    u16 x, y;
  } cases[] = {
      {8, 0x01, 0x04, 0x03, 0x00, 4, 10, true, 48, 496},
      {10, 0x01, 0x04, 0x00, 0x00, 1, 9, true, 368, 864},
      {9, 0x81, 0x04, 0x01, 0x80, 1, 9, true, 368, 864},
      {9, 0x01, 0xFF, 0x02, 0x00, 2, 8, false, 0, 0},
      {9, 0x01, 0x04, 0x03, 0x80, 3, 9, false, 0, 0},
      {8, 0x41, 0x04, 0x03, 0x00, 0, 0, false, 0, 0},
      {8, 0x00, 0x04, 0x03, 0x00, 0, 0, false, 0, 0},
      {8, 0x01, 0xFB, 0x03, 0x00, 0, 0, false, 0, 0},
      {7, 0x01, 0x04, 0x03, 0x00, 0, 0, false, 0, 0},
      {11, 0x01, 0x04, 0x03, 0x00, 0, 0, false, 0, 0},
      {0x108, 0x01, 0x04, 0x03, 0x00, 0, 0, false, 0, 0},
  };
  std::map<int, std::string> titles;
  for (const Case& c : cases) {
    std::vector<u8> w(0x2000, 0);
    // The room is a 16-bit little-endian word. Room 0x108 has the low byte 8, so it is refused
    // only if the high byte is read too.
    w[0x048E] = (u8)c.room, w[0x048F] = (u8)(c.room >> 8);
    w[0x04E2] = c.events, w[0x04D2] = c.started, w[0x04D6] = c.tablets, w[0x04D7] = c.last;
    QuestHint h;
    // Filled with junk, so that a refusal must itself clear the title and the target fields.
    std::memset(&h, 0xA5, sizeof h);
    const std::string what = "room " + std::to_string(c.room) + " hint " + std::to_string(c.hint);
    ASSERT_EQ(ZorvekQuestGuidance_Get(w.data(), &h), c.hint != 0) << what;
    EXPECT_EQ(h.target_room, c.target_room) << what;
    EXPECT_EQ(h.has_target, c.has_target) << what;
    EXPECT_EQ(h.target_x, c.x) << what;
    EXPECT_EQ(h.target_y, c.y) << what;
    if (c.hint == 0) {
      EXPECT_EQ(h.title, nullptr) << what;
      continue;
    }
    ASSERT_NE(h.title, nullptr);
    ASSERT_NE(h.body, nullptr);
    // Hint 1 comes up in two rows with different rooms and must keep its title.
    if (titles.count(c.hint)) {
      EXPECT_EQ(titles[c.hint], h.title) << what;
    }
    titles[c.hint] = h.title;
  }
  EXPECT_EQ(std::set<std::string>({titles[1], titles[2], titles[3], titles[4]}).size(), 4u);
  QuestHint h;
  EXPECT_FALSE(ZorvekQuestGuidance_Get(nullptr, &h));
}

// The chapter follows the lowest set bit among bits 7 to 1 of $04E0: bit 7 gives 2, bit 1 gives 8
// and none gives 1, while bit 0 is ignored. So 0x90, whose lowest bit is 4, gives 9 - 4 = 5.
// Progress holds the same seven bits in reverse order, so 0x90 becomes 0x09.
TEST_F(Guidance, JournalChapters) {
  struct Case {
    u8 bosses, events, d4, d5, d6, d7;  // $04E0, $04E2, $04D4-$04D7
    int chapter;
    char variant;
    u8 count, done, progress;
  } cases[] = {
      {0x00, 0x00, 0, 0, 0, 0, 1, 'A', 2, 0x0, 0x00},    {0x01, 0x00, 0x02, 0, 0, 0, 1, 'A', 2, 0x0, 0x00},
      {0x00, 0x80, 0, 0, 0, 0, 1, 'B', 2, 0x1, 0x00},    {0x00, 0x80, 0x02, 0, 0, 0, 1, 'C', 2, 0x1, 0x00},
      {0x80, 0x00, 0, 0, 0, 0, 2, 'A', 3, 0x0, 0x01},    {0x80, 0x00, 0x01, 0x80, 0x03, 0x80, 2, 'A', 3, 0x1, 0x01},
      {0x80, 0x00, 0, 0, 0x03, 0x00, 2, 'A', 3, 0x0, 0x01}, {0x80, 0x40, 0, 0, 0, 0, 2, 'B', 3, 0x3, 0x01},
      {0x80, 0x40, 0x01, 0x80, 0, 0, 2, 'C', 3, 0x3, 0x01}, {0x80, 0x40, 0, 0x80, 0, 0, 2, 'D', 3, 0x3, 0x01},
      {0x40, 0x00, 0, 0, 0, 0, 3, 'A', 2, 0x1, 0x02},    {0xC0, 0x00, 0, 0x03, 0xC0, 0, 3, 'B', 2, 0x1, 0x03},
      {0x40, 0x00, 0, 0x01, 0xC0, 0, 3, 'C', 2, 0x1, 0x02}, {0x40, 0x00, 0, 0x01, 0x80, 0, 3, 'D', 2, 0x1, 0x02},
      {0x40, 0x00, 0, 0x01, 0, 0, 3, 'E', 2, 0x1, 0x02}, {0x20, 0x00, 0, 0, 0, 0, 4, 'A', 2, 0x1, 0x04},
      {0x20, 0x00, 0, 0x60, 0, 0, 4, 'B', 2, 0x1, 0x04}, {0x20, 0x00, 0, 0x40, 0, 0, 4, 'C', 2, 0x1, 0x04},
      {0x90, 0x00, 0, 0, 0, 0, 5, 'A', 2, 0x1, 0x09},    {0x10, 0x00, 0, 0, 0x18, 0, 5, 'B', 2, 0x1, 0x08},
      {0x10, 0x00, 0, 0, 0x10, 0, 5, 'C', 2, 0x1, 0x08}, {0x08, 0x00, 0, 0, 0, 0, 6, 'A', 2, 0x1, 0x10},
      {0x04, 0x00, 0, 0, 0, 0, 7, 'A', 2, 0x1, 0x20},    {0x02, 0x00, 0, 0, 0, 0, 8, 'A', 1, 0x1, 0x40},
      {0xFE, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 'A', 1, 0x1, 0x7F},
  };
  std::map<std::string, std::string> objective;  // "3C" -> title
  std::map<int, std::vector<std::string>> milestones;
  for (const Case& c : cases) {
    std::vector<u8> w(1264, 0);
    w[0x04E0] = c.bosses, w[0x04E2] = c.events, w[0x04D4] = c.d4, w[0x04D5] = c.d5, w[0x04D6] = c.d6,
    w[0x04D7] = c.d7;
    const std::string key = std::to_string(c.chapter) + c.variant;
    JournalEntry e;
    ASSERT_TRUE(ZorvekJournal_Get(w.data(), (u32)w.size(), &e)) << key;
    // A search limited to position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(std::string(e.chapter_title).rfind("Chapter " + std::to_string(c.chapter) + ":", 0), 0u) << key;
    EXPECT_EQ(e.milestone_count, c.count) << key;
    EXPECT_EQ(e.done_mask, c.done) << key;
    EXPECT_EQ(e.progress, c.progress) << key;
    EXPECT_FALSE(e.hint_has_target) << key;
    for (int i = 0; i < 4; i++) EXPECT_EQ(e.milestones[i] != nullptr, i < c.count) << key << " milestone " << i;
    ASSERT_NE(e.objective_title, nullptr);
    ASSERT_NE(e.objective_text, nullptr);
    // Several rows reach 1A, 2A and 8A with different bytes, and they must agree on the title.
    if (objective.count(key)) {
      EXPECT_EQ(objective[key], e.objective_title) << key;
    }
    objective[key] = e.objective_title;
    std::vector<std::string> m;
    for (int i = 0; i < e.milestone_count; i++) m.push_back(e.milestones[i]);
    milestones[c.chapter] = m;
  }
  // 21 distinct objectives; each later chapter opens with the previous
  // chapter's boss; ten distinct milestones in all.
  std::set<std::string> titles;
  for (auto& [k, v] : objective) titles.insert(v);
  EXPECT_EQ(objective.size(), 21u);
  EXPECT_EQ(titles.size(), 21u);
  std::set<std::string> all;
  for (int ch = 1; ch <= 8; ch++) {
    all.insert(milestones[ch].begin(), milestones[ch].end());
    if (ch >= 3) {
      EXPECT_EQ(milestones[ch].front(), milestones[ch - 1].back()) << ch;
    }
  }
  // The chapters list 2 + 3 + 2 + 2 + 2 + 2 + 2 + 1 = 16 milestones. Chapters 3 to 8 each open
  // with a repeated one, which leaves 16 - 6 = 10.
  EXPECT_EQ(all.size(), 10u);
}

TEST_F(Guidance, JournalContextAndHint) {
  std::vector<u8> w(1264, 0);
  JournalEntry e;
  std::memset(&e, 0xA5, sizeof e);
  EXPECT_FALSE(ZorvekJournal_Get(w.data(), 1263, &e));
  JournalEntry zero;
  // Set by memset so that any padding is zero too, since memcmp compares the whole struct.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&e, &zero, sizeof e), 0);
  EXPECT_FALSE(ZorvekJournal_Get(nullptr, 1264, &e));
  // Room 74 is the highest the journal accepts, so 75 is the first one refused.
  w[0x048E] = 75;
  EXPECT_FALSE(ZorvekJournal_Get(w.data(), 1264, &e));
  w[0x048E] = 74;
  EXPECT_TRUE(ZorvekJournal_Get(w.data(), 1264, &e));
  // In room 10 with the tablet quest under way, the hint replaces the
  // objective under chapter 2's title, whatever the chapter.
  JournalEntry chapter2;
  w[0x04E0] = 0x80;
  ASSERT_TRUE(ZorvekJournal_Get(w.data(), 1264, &chapter2));
  // Back to chapter 1, which has two milestones against chapter 2's three, so the count below
  // shows that the hint leaves the milestones alone.
  w[0x04E0] = 0x00;
  w[0x048E] = 10, w[0x04E2] = 0x01, w[0x04D2] = 0x04, w[0x04D6] = 0x03;
  ASSERT_TRUE(ZorvekJournal_Get(w.data(), 1264, &e));
  QuestHint h;
  ASSERT_TRUE(ZorvekQuestGuidance_Get(w.data(), &h));
  EXPECT_STREQ(e.chapter_title, chapter2.chapter_title);
  EXPECT_STREQ(e.objective_title, h.title);
  EXPECT_STREQ(e.objective_text, h.body);
  EXPECT_TRUE(e.hint_has_target);
  EXPECT_EQ(e.hint_room, 10);
  EXPECT_EQ(e.hint_x, 48);
  EXPECT_EQ(e.hint_y, 496);
  EXPECT_EQ(e.milestone_count, 2);  // chapter 1's milestones stay
}

TEST_F(Guidance, ItemGuide) {
  const std::set<std::string> categories = {"recovery", "equipment", "key", "quest"};
  std::set<std::string> names;
  for (u32 i = 0; i < 25; i++) {
    ItemGuideEntry e, by_id;
    ASSERT_TRUE(ZorvekItemGuide_GetAt(i, &e)) << i;
    EXPECT_EQ(e.id, 32 + i);
    EXPECT_TRUE(categories.count(e.category)) << e.category;
    ASSERT_NE(e.description, nullptr);
    names.insert(e.name);
    ASSERT_TRUE(ZorvekItemGuide_Get(32 + i, &by_id));
    // Both entries start uninitialised and memcmp covers every byte, so each lookup must fill the
    // whole struct.
    EXPECT_EQ(std::memcmp(&e, &by_id, sizeof e), 0);
  }
  EXPECT_EQ(names.size(), 25u);
  ItemGuideEntry zero;
  std::memset(&zero, 0, sizeof zero);
  for (u32 bad : {25u, 1000u}) {
    ItemGuideEntry e;
    std::memset(&e, 0xA5, sizeof e);
    EXPECT_FALSE(ZorvekItemGuide_GetAt(bad, &e));
    EXPECT_EQ(std::memcmp(&e, &zero, sizeof e), 0);
  }
  ItemGuideEntry e;
  EXPECT_FALSE(ZorvekItemGuide_Get(31, &e));
  EXPECT_FALSE(ZorvekItemGuide_Get(57, &e));

  // Ownership: id n is bit 7 - n mod 8 of $04D0 + n / 8.
  std::vector<u8> w(1248, 0);
  // Ids 32 and 39 are bits 7 and 0 of $04D4, hence 0x81. Id 56 is bit 7 of $04D7, since 56 / 8 = 7
  // with no remainder.
  w[0x04D4] = 0x81, w[0x04D7] = 0x80;
  struct Own {
    u32 id;
    bool owned;
  } owns[] = {{32, true}, {33, false}, {39, true}, {56, true}, {55, false}, {31, false}, {57, false}};
  for (const Own& o : owns) EXPECT_EQ(ZorvekItemGuide_Owned(w.data(), 1248, o.id), o.owned) << o.id;
  // The byte for id 32 lies well inside 1247 bytes, so the refusal comes from a fixed minimum size
  // and not from the id.
  EXPECT_FALSE(ZorvekItemGuide_Owned(w.data(), 1247, 32));
  EXPECT_FALSE(ZorvekItemGuide_Owned(nullptr, 1248, 32));
}

TEST_F(Guidance, ItemUnderTheInventoryCursor) {
  menu.show(1);
  // 4195 is 0x1063, just enough to reach the cursor's row at $1062.
  std::vector<u8> w(4195, 0);
  std::memcpy(w.data(), menu.wram, 0x0300);  // the menu state bytes
  w[0x04D4] = 0xFF, w[0x04D5] = 0xFF, w[0x04D6] = 0xFF, w[0x04D7] = 0xFF;
  // The grid is seven columns wide and the index is row * 7 + column, so column 3 gives 10 in row
  // 1 and 24 in row 3. Column 7 of row 0 would come to 7, a valid index, so the column needs a
  // limit of its own.
  struct Case {
    const char* what;
    u8 column, row;
    int index;  // -1: none
  } cases[] = {{"first", 0, 0, 0}, {"row 1 column 3", 3, 1, 10}, {"last", 3, 3, 24},
               {"past the last", 4, 3, -1}, {"column 7", 7, 0, -1}, {"row 4", 0, 4, -1}};
  for (const Case& c : cases) {
    w[0x1061] = c.column, w[0x1062] = c.row;
    ItemGuideEntry e;
    ASSERT_EQ(ZorvekItemGuide_FromInventory(menu.ppu.get(), w.data(), (u32)w.size(), &e), c.index >= 0) << c.what;
    if (c.index >= 0) {
      EXPECT_EQ(e.id, 32 + c.index) << c.what;
    }
  }
  w[0x1061] = 3, w[0x1062] = 1;
  ItemGuideEntry e;
  EXPECT_FALSE(ZorvekItemGuide_FromInventory(menu.ppu.get(), w.data(), 4194, &e));
  EXPECT_FALSE(ZorvekItemGuide_FromInventory(nullptr, w.data(), (u32)w.size(), &e));
  // 42 / 8 is 5 with remainder 2, which makes the ownership bit 7 - 2 = 5 of $04D5, the one that
  // 0xDF clears.
  w[0x04D5] = 0xDF;  // id 42 (index 10) not owned
  EXPECT_FALSE(ZorvekItemGuide_FromInventory(menu.ppu.get(), w.data(), (u32)w.size(), &e));
  // Every item is owned again and w keeps the first screen's bytes, so ownership cannot cause the
  // refusal below.
  w[0x04D5] = 0xFF;
  menu.show(2);  // another menu screen
  EXPECT_FALSE(ZorvekItemGuide_FromInventory(menu.ppu.get(), w.data(), (u32)w.size(), &e));
}

}  // namespace
