// Player guidance built from the game's progress flags in work RAM: the quest
// hint for the tablet quest, the journal (chapter, objective, milestones) and
// the item guide. Each module enables itself on ROM load only for the
// supported image; a disabled module answers false or a count of 0.
#pragma once
#include "base/types.h"

struct Ppu;

struct QuestHint {
  const char* title;
  const char* body;
  u16 target_x, target_y;  // room pixel coordinates
  u8 target_room;
  bool has_target;
};

struct JournalEntry {
  const char* chapter_title;
  const char* objective_title;
  const char* objective_text;
  const char* milestones[4];
  u8 milestone_count;
  u8 done_mask;      // bit i: milestone i done
  u8 progress;       // bit i: boss i defeated (P0..P6)
  bool hint_has_target;
  u8 hint_room;
  u16 hint_x, hint_y;
};
static_assert(sizeof(void*) != 8 || sizeof(JournalEntry) == 72, "the journal record is 72 bytes");

struct ItemGuideEntry {
  u8 id;  // 32-56
  const char* name;
  const char* category;  // "recovery", "equipment", "key" or "quest"
  const char* description;
  u16 price_first_town, price_second_town;  // 0: not sold there
};

void ZorvekQuestGuidance_Init(const u8* rom, u32 size);
// Clears *hint; true with the hint when enabled and the state calls for one.
bool ZorvekQuestGuidance_Get(const u8* wram, QuestHint* hint);

void ZorvekJournal_Init(const u8* rom, u32 size);
// Clears *entry; true with the current chapter's entry when enabled, context
// holds at least 1,264 bytes and the room number is a room of the game.
bool ZorvekJournal_Get(const u8* context, u32 length, JournalEntry* entry);

void ZorvekItemGuide_Init(const u8* rom, u32 size);
u32 ZorvekItemGuide_Count();
bool ZorvekItemGuide_GetAt(u32 index, ItemGuideEntry* entry);  // 0-24
bool ZorvekItemGuide_Get(u32 id, ItemGuideEntry* entry);       // 32-56
bool ZorvekItemGuide_Owned(const u8* context, u32 length, u32 id);
// The entry under the inventory screen's cursor, when that item is owned.
bool ZorvekItemGuide_FromInventory(const Ppu* ppu, const u8* wram, u32 length, ItemGuideEntry* entry);
