// The achievement core: validates a catalogue of achievement definitions,
// keeps one progress record per row, applies named events, has every change
// stored through a persistence callback before it takes effect, and reports
// each new unlock through a notification callback. It knows nothing of the
// game, of files or of threads.
#pragma once
#include "base/types.h"

struct AchievementDef {
  const char* id;           // stable identifier, stored in the progress file
  const char* title;        // shown on the page and in the toast
  const char* description;  // one sentence for the selected row
  const char* event_key;    // the event that advances this row
  u32 target;               // progress at which the row unlocks (non-zero)
  u32 kind;                 // 0 counter (values add), 1 high-water mark (values are absolute)
};

struct AchievementProgress {
  u32 progress;
  u32 reserved;     // always 0
  u64 unlocked_at;  // seconds since the Unix epoch; 0 while locked
};
static_assert(sizeof(AchievementProgress) == 16);

constexpr u32 kAchievementMaxRows = 64;
constexpr u32 kAchievementMaxIdLength = 80;

// Stores the proposed state durably; true only on success.
typedef bool (*AchievementPersistFn)(void* context, const AchievementProgress* progress, u32 count);
// Told of one row that has just unlocked, with its committed entry.
typedef void (*AchievementNotifyFn)(void* context, const AchievementDef* row, const AchievementProgress* progress);

struct AchievementCore {
  const AchievementDef* rows;
  u32 count;
  AchievementProgress progress[kAchievementMaxRows];
  AchievementPersistFn persist;
  AchievementNotifyFn notify;
  void* context;
};

// Whether `text` is 1 to 80 characters of a-z, 0-9, '-', '.' and '_'.
bool ca_valid_id(const char* text);
// Validates the catalogue; on success zeroes the progress and binds the rest.
// A refused catalogue leaves the core as it was.
bool ca_init(AchievementCore* core, const AchievementDef* rows, u32 count, AchievementPersistFn persist,
             AchievementNotifyFn notify, void* context);
// Loads one row's stored state; refuses an unknown id or an inconsistent state.
bool ca_restore(AchievementCore* core, const char* id, u32 progress, u64 unlocked_at);
// Applies one event to every matching locked row: store, then commit, then
// notify. False on bad arguments or a failed store (nothing then changes).
bool ca_event(AchievementCore* core, const char* event_key, u32 value, u64 timestamp);
u32 ca_unlocked(const AchievementCore* core);
// Index of the row with this id, or -1.
int ca_find(const AchievementCore* core, const char* id);

constexpr u32 kZorvekAchievementCount = 26;
extern const AchievementDef zorvek_definitions[kZorvekAchievementCount];
