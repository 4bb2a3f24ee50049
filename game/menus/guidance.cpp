// Quest hint, journal and item guide: constant texts chosen by progress flags.
#include "game/menus/guidance.h"

#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/menus/menu_presentation.h"

namespace {

// Chooses constant texts by testing progress bits in the game's work RAM. Each of the three
// services (quest hint, journal, item guide) stays off until its Init has accepted the ROM image,
// and the functions that fill a result clear it first, so a refusal leaves it blank. The journal
// builds its entry from the defeated bosses and then lets an active quest hint replace the
// headline and target. Item lookups all rest on one numbering, in which an item's table position
// gives its id, its ownership bit and its inventory cell.
constexpr u32 kRomSize = 1u << 20;
constexpr u32 kRoom = 0x048E, kOwned = 0x04D0, kQuestStarted = 0x04D2, kBosses = 0x04E0, kEvents = 0x04E2,
              kCursorColumn = 0x1061, kCursorRow = 0x1062;
// Work RAM sizes the readers insist on. The first two are minimum lengths that lie beyond the last
// flag read; the third equals the address of the cursor row, 0x1062, so its check demands a length
// greater than it.
constexpr u32 kJournalContext = 1264, kOwnedContext = 1248, kInventoryContext = 4194;
// Valid ids run from 32 to 56.
constexpr u32 kFirstItem = 32, kItems = 25;

bool s_hints = false, s_journal = false, s_items = false;

// Does no range check; the callers have to make sure the address lies within the work RAM they
// were given.
bool bit(const u8* w, u32 addr, int b) { return (w[addr] >> b) & 1; }

bool whole_image(const u8* rom, u32 size) {
  // The size is compared first, so the contract check only sees an image of exactly 1 MiB.
  return rom && size == kRomSize && rom_contract_holds(kContractGuideImage, rom, size);
}

// ---- quest hints ----
struct Hint {
  const char* title;
  const char* body;
  u8 room;
  // When false, x and y are zero fillers and not a position; room is still filled in.
  bool has_target;
  u16 x, y;
};
// The order is fixed by ZorvekQuestGuidance_Get, which picks entries by index as the quest
// advances.
const Hint kHints[4] = {
    {"The sunken tablet", "The first tablet rests below the flooded gallery. Search the far end of the long hall.",
     9, true, 368, 864},
    {"The guarded tablet", "The second tablet lies with the sentinel of the outer court. Return there and face it.",
     8, false, 0, 0},
    {"The last reading", "All tablets are yours. Read them at the altar of the gallery to open the sealed way.", 9,
     false, 0, 0},
    {"The sealed way", "The seal has broken. Go through the opened passage at the western edge of the inner hall.",
     10, true, 48, 496},
};

// ---- journal ----
struct Objective {
  const char* title;
  const char* text;
};
// Values index kMilestoneTexts: three general milestones, then seven bosses from index 3, which
// accounts for its ten entries.
enum Milestone : u8 {
  kMilestoneAwake,
  kMilestoneTablets,
  kMilestoneSpell,
  kMilestoneBoss0,  // kMilestoneBoss0 + i: boss i
};
const char* const kMilestoneTexts[10] = {
    "Leave the village with the elder's blessing",
    "Recover the three tablets",
    "Learn the spell of the tablets",
    "Defeat the warden of the marsh",
    "Defeat the keeper of the gallery",
    "Defeat the beast of the ice caves",
    "Defeat the twin sentinels",
    "Defeat the lord of the ashen keep",
    "Defeat the tide serpent",
    "Defeat the master of the tower",
};
// Indexed by chapter - 1.
const char* const kChapterTitles[8] = {
    "Chapter 1: The Call",         "Chapter 2: The Tablets",    "Chapter 3: The Frozen Road",
    "Chapter 4: The Twin Watch",   "Chapter 5: The Ashen Keep", "Chapter 6: The Drowned Coast",
    "Chapter 7: The Last Ascent",  "Chapter 8: The Tower's End",
};
// One flat list addressed by the literal numbers in pick_objective: 0-2, 3-6, 7-11, 12-14 and
// 15-17 for chapters 1 to 5, then one each. Inserting an entry shifts all later ones, so those
// numbers must change with it.
const Objective kObjectives[21] = {
    // chapter 1: A, B, C
    {"Seek the elder", "The elder of the village has asked for you. Find the house beside the well."},
    {"Cross the marsh", "With the elder's blessing, head east through the marsh to the old road."},
    {"Face the warden", "The marsh key opens the warden's lair. Defeat the warden of the marsh."},
    // chapter 2: A, B, C, D
    {"Enter the gallery", "The road leads to the ruined gallery. Explore it and learn its story."},
    {"Find the keeper", "The tablets have spoken. Find the keeper of the gallery in its deepest hall."},
    {"Open the keeper's door", "The gallery key is yours. Unlock the keeper's door and enter."},
    {"Climb to the keeper", "The gallery lift runs again. Ride it up to the keeper's chamber."},
    // chapter 3: A-E
    {"Take the frozen road", "North of the gallery the road climbs into the ice caves."},
    {"Thaw the gate", "The fire charm can melt the frozen gate deep in the caves."},
    {"Cross the ice bridge", "The bridge is restored. Cross it to reach the inner caves."},
    {"Follow the lantern", "The lantern lights the dark passage towards the beast's den."},
    {"Wake the old hermit", "The hermit's bell is yours. Ring it at his hut to learn the way on."},
    // chapter 4: A-C
    {"Reach the watchtowers", "Beyond the caves stand the twin towers. Find a way inside."},
    {"Lower the drawbridge", "With the tower crank you can lower the drawbridge of the east tower."},
    {"Climb the west tower", "The signal fire is lit. The sentinels wait at the top of the west tower."},
    // chapter 5: A-C
    {"Enter the ashen keep", "Smoke rises from the keep in the south. Find its hidden entrance."},
    {"Quench the furnace", "The water urn can quench the furnace that guards the keep's lord."},
    {"Descend to the throne", "The furnace is cold. Go down to the lord's throne room."},
    // chapters 6-8
    {"Sail the drowned coast", "Take the ferry along the coast and find the serpent's grotto."},
    {"Ascend the tower", "The way to the tower is open. Climb it floor by floor."},
    {"End it", "The master of the tower waits at its summit. End this."},
};

// Returns an index into kObjectives for a chapter from 1 to 8. The tests form priority chains in
// which the first set bit wins, so their order matters when several flags are set at once.
u8 pick_objective(const u8* w, int chapter) {
  switch (chapter) {
    case 1:
      if (!bit(w, kEvents, 7)) return 0;
      return bit(w, 0x04D4, 1) ? 2 : 1;
    case 2:
      if (!bit(w, kEvents, 6)) return 3;
      // With both flags set, objective 5 wins over 6; with neither, the result is 4.
      return bit(w, 0x04D4, 0) ? 5 : bit(w, 0x04D5, 7) ? 6 : 4;
    case 3:
      // Entry 7 is the fallback when none of the four flags is set. The order of the tests is not
      // the order of the table's last entries by address: 0x04D5 is consulted both first and last.
      return bit(w, 0x04D5, 1) ? 8 : bit(w, 0x04D6, 6) ? 9 : bit(w, 0x04D6, 7) ? 10 : bit(w, 0x04D5, 0) ? 11 : 7;
    case 4:
      return bit(w, 0x04D5, 5) ? 13 : bit(w, 0x04D5, 6) ? 14 : 12;
    case 5:
      return bit(w, 0x04D6, 3) ? 16 : bit(w, 0x04D6, 4) ? 17 : 15;
    default:
      return (u8)(12 + chapter);  // chapters 6-8: 18, 19, 20
  }
}

// ---- items ----
struct Item {
  const char* name;
  const char* category;
  const char* description;
  // Handed out as the first and second town's price.
  u16 first, second;
};
// Position is identity: entry 0 is id 32, and the same index selects the ownership bit and the
// inventory cell. Reordering the rows would attach names to the wrong items.
const Item kItemData[kItems] = {
    {"Herb", "recovery", "Restores a little health.", 10, 12},
    {"Tonic", "recovery", "Restores a good part of health.", 40, 45},
    {"Elixir", "recovery", "Restores all health.", 0, 300},
    {"Ether", "recovery", "Restores magic power.", 60, 70},
    {"Antidote", "recovery", "Cures poison.", 15, 15},
    {"Phoenix Down", "recovery", "Revives once when health runs out.", 0, 500},
    {"Iron Sword", "equipment", "A plain, dependable blade.", 120, 0},
    {"Steel Sword", "equipment", "A keener blade that cuts through armour.", 0, 450},
    {"Leather Shield", "equipment", "Turns aside light blows.", 80, 0},
    {"Tower Shield", "equipment", "Blocks even heavy strikes.", 0, 380},
    {"Travel Cloak", "equipment", "Softens the cold of the north.", 150, 160},
    {"Swift Boots", "equipment", "Let the wearer run faster.", 0, 600},
    {"Marsh Key", "key", "Opens the warden's lair.", 0, 0},
    {"Gallery Key", "key", "Opens the keeper's door.", 0, 0},
    {"Tower Crank", "key", "Lowers the east tower's drawbridge.", 0, 0},
    {"Keep Sigil", "key", "Opens the hidden entrance of the ashen keep.", 0, 0},
    {"Summit Key", "key", "Opens the last door of the tower.", 0, 0},
    {"First Tablet", "quest", "An old stone tablet, cold to the touch.", 0, 0},
    {"Second Tablet", "quest", "A tablet carved with a burning sun.", 0, 0},
    {"Third Tablet", "quest", "A tablet whose script glows at night.", 0, 0},
    {"Fire Charm", "quest", "Warm in the hand; melts old ice.", 0, 0},
    {"Lantern", "quest", "Lights the darkest passages.", 0, 0},
    {"Hermit's Bell", "quest", "Its ring wakes those who sleep deeply.", 0, 0},
    {"Water Urn", "quest", "Never runs dry.", 0, 0},
    {"Ferry Token", "quest", "Grants passage along the drowned coast.", 0, 0},
};

// Needs an index below kItems, which the callers check. The entry receives pointers to the
// constant strings, so nothing has to be freed.
void fill_item(u32 index, ItemGuideEntry* e) {
  const Item& it = kItemData[index];
  e->id = (u8)(kFirstItem + index);
  e->name = it.name;
  e->category = it.category;
  e->description = it.description;
  e->price_first_town = it.first;
  e->price_second_town = it.second;
}

// Ownership bits run from the highest bit of each byte downwards. Id 45 is in byte 0x04D0 + 5, bit
// 7 - 5 = 2.
bool owned_bit(const u8* w, u32 id) { return bit(w, kOwned + id / 8, 7 - (int)(id % 8)); }

}  // namespace

void ZorvekQuestGuidance_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekQuestGuidance_Init");
  // Cleared before the checks, so a failed second Init also switches off hints that an earlier one
  // had enabled.
  s_hints = false;
  if (!rom || size != kRomSize) return;
  // Hints need only these spans to match, whereas the journal and item guide ask for the
  // whole-image contract; hints can therefore be available without the other two.
  for (u32 i = 0; i < kContractQuestSpans; i++)
    if (!rom_contract_holds(kContractQuestSpan[i], rom, size)) return;
  s_hints = true;
}

// Takes no length, so the caller must supply work RAM that reaches at least the event flags at
// 0x04E2.
bool ZorvekQuestGuidance_Get(const u8* w, QuestHint* hint) {
  if (!hint) return false;
  std::memset(hint, 0, sizeof *hint);
  if (!s_hints || !w) return false;
  // The room number is stored low byte first.
  const u32 room = w[kRoom] | (u32)w[kRoom + 1] << 8;
  if (room < 8 || room > 10) return false;
  // A hint exists only while event bit 0 and the quest-started bit are set and event bit 6 is
  // still clear.
  if (!bit(w, kEvents, 0) || bit(w, kEvents, 6) || !bit(w, kQuestStarted, 2)) return false;
  // The first clear bit decides: without 0x04D6 bit 1 it is the first hint, whatever the other
  // flags say. Once both 0x04D6 bits are set, 0x04D7 bit 7 chooses between the last two.
  const Hint& h = !bit(w, 0x04D6, 1)   ? kHints[0]
                  : !bit(w, 0x04D6, 0) ? kHints[1]
                  : bit(w, 0x04D7, 7)  ? kHints[2]
                                       : kHints[3];
  hint->title = h.title;
  hint->body = h.body;
  hint->target_x = h.x;
  hint->target_y = h.y;
  hint->target_room = h.room;
  hint->has_target = h.has_target;
  return true;
}

void ZorvekJournal_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekJournal_Init");
  s_journal = whole_image(rom, size);
}

bool ZorvekJournal_Get(const u8* w, u32 length, JournalEntry* entry) {
  if (!entry) return false;
  std::memset(entry, 0, sizeof *entry);  // padding included
  if (!s_journal || !w || length < kJournalContext) return false;
  // Room numbers above 74 lie outside the 75 known rooms, so no journal is given there.
  if ((w[kRoom] | (u32)w[kRoom + 1] << 8) > 74) return false;
  u8 progress = 0;
  int chapter = 1;
  // The boss byte is stored highest bit first and is reversed here, so that bit i of progress
  // means boss i. The chapter follows the highest boss beaten, even if an earlier one is missing:
  // 0xA0 has bosses 0 and 2, giving progress 5 and chapter 4.
  for (int i = 0; i < 7; i++)
    if (bit(w, kBosses, 7 - i)) progress |= (u8)(1 << i), chapter = 2 + i;
  auto boss = [&](int i) { return (progress >> i) & 1; };
  const Objective& o = kObjectives[pick_objective(w, chapter)];
  entry->chapter_title = kChapterTitles[chapter - 1];
  entry->objective_title = o.title;
  entry->objective_text = o.text;
  entry->progress = progress;
  u8 count = 0, done = 0;
  // Appends a text and sets the done bit at the same position, so milestones and done_mask stay in
  // step. Each chapter adds at most three.
  auto milestone = [&](u8 text, bool is_done) {
    entry->milestones[count] = kMilestoneTexts[text];
    if (is_done) done |= (u8)(1 << count);
    count++;
  };
  if (chapter == 1) {
    milestone(kMilestoneAwake, bit(w, kEvents, 7));
    milestone(kMilestoneBoss0, boss(0));
  } else if (chapter == 2) {
    const bool tablets = bit(w, 0x04D6, 0) && bit(w, 0x04D6, 1) && bit(w, 0x04D7, 7);
    // Event bit 6 alone is enough, so this milestone remains done even if the three tablet bits
    // are no longer all set.
    milestone(kMilestoneTablets, bit(w, kEvents, 6) || tablets);
    milestone(kMilestoneSpell, bit(w, kEvents, 6));
    milestone(kMilestoneBoss0 + 1, boss(1));
  } else {
    // The previous chapter's boss, then this chapter's own (chapter 8 has none).
    milestone((u8)(kMilestoneBoss0 + chapter - 2), boss(chapter - 2));
    if (chapter < 8) milestone((u8)(kMilestoneBoss0 + chapter - 1), boss(chapter - 1));
  }
  entry->milestone_count = count;
  entry->done_mask = done;
  QuestHint hint;
  // An active hint replaces the chapter title, objective and target, but the milestones and
  // progress computed above remain. Without a hint the target fields keep the zeros from the
  // initial clear.
  if (ZorvekQuestGuidance_Get(w, &hint)) {
    entry->chapter_title = kChapterTitles[1];
    entry->objective_title = hint.title;
    entry->objective_text = hint.body;
    entry->hint_has_target = hint.has_target;
    entry->hint_room = hint.target_room;
    entry->hint_x = hint.target_x;
    entry->hint_y = hint.target_y;
  }
  return true;
}

void ZorvekItemGuide_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekItemGuide_Init");
  s_items = whole_image(rom, size);
}

// Zero while the guide is off, so a caller looping up to the count shows an empty list.
u32 ZorvekItemGuide_Count() { return s_items ? kItems : 0; }

bool ZorvekItemGuide_GetAt(u32 index, ItemGuideEntry* entry) {
  if (!entry) return false;
  std::memset(entry, 0, sizeof *entry);
  if (!s_items || index >= kItems) return false;
  fill_item(index, entry);
  return true;
}

bool ZorvekItemGuide_Get(u32 id, ItemGuideEntry* entry) {
  // Handled before the subtraction, which would wrap around for small ids. Ids past the end are
  // left to ZorvekItemGuide_GetAt: 57 becomes index 25 and is refused.
  if (id < kFirstItem) {
    if (entry) std::memset(entry, 0, sizeof *entry);
    return false;
  }
  return ZorvekItemGuide_GetAt(id - kFirstItem, entry);
}

bool ZorvekItemGuide_Owned(const u8* w, u32 length, u32 id) {
  // False covers both an item that is not owned and a question that cannot be answered, such as a
  // short buffer or an unknown id.
  if (!s_items || !w || length < kOwnedContext || id < kFirstItem || id >= kFirstItem + kItems) return false;
  return owned_bit(w, id);
}

bool ZorvekItemGuide_FromInventory(const Ppu* ppu, const u8* w, u32 length, ItemGuideEntry* entry) {
  if (!entry) return false;
  std::memset(entry, 0, sizeof *entry);
  // The cursor row is the last byte read, at the address kInventoryContext itself, so a length
  // equal to it is still one byte short.
  if (!s_items || !w || !ppu || length <= kInventoryContext) return false;
  if (ZorvekMenuPresentation_Identify(ppu, w) != 1) return false;
  const u32 column = w[kCursorColumn], row = w[kCursorRow];
  // Both limits are needed before the index is formed, because column 8 of row 0 would otherwise
  // pass for column 1 of row 1.
  if (column >= 7 || row >= 4) return false;
  const u32 index = column + 7 * row;
  // The 7 x 4 grid has 28 cells but only 25 items, so the last three cells of the bottom row yield
  // nothing. Column 3 of row 2 is index 17, id 49, and it is reported only if owned.
  if (index >= kItems || !owned_bit(w, kFirstItem + index)) return false;
  fill_item(index, entry);
  return true;
}
