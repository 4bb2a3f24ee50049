// Achievement tracking for one play session: the game's catalogue bound to
// the achievement core, a per-profile progress folder under the save root
// owned through an exclusive lock file, "progress.json" read at start and
// rewritten crash-safely after every change by a worker thread, so the
// emulation thread only queues events and reads a snapshot. Failures never
// stop the game: tracking switches off and the status text says why.
#pragma once
#include <cstddef>
#include <string>

#include "game/menus/achievement_core.h"
#include "base/types.h"

struct AchievementRowView {
  const char* id;
  const char* title;
  const char* description;
  u32 progress;
  u32 target;
  u64 unlocked_at;
  bool secret;  // the id begins with "secret."
};

enum ZorvekAchievementStatus : u32 {
  kAchievementsUnavailable = 0,
  kAchievementsTracking = 1,
  kAchievementsDiagnostic = 2,
  kAchievementsNotSaved = 3,
  kAchievementsFileRefused = 4,
  kAchievementsOwnedElsewhere = 5,
  kAchievementsWorkerFailed = 6,
};

// Starts a session under `save_root` (an absolute folder). True when tracking
// runs, and for a diagnostic session (nothing is then read or written).
bool ZorvekAchievements_Init(const char* save_root, bool diagnostic);
// Drains the queue, stops the worker and releases the lock.
void ZorvekAchievements_Shutdown();
u32 ZorvekAchievements_Count();
bool ZorvekAchievements_GetRow(u32 index, AchievementRowView* out);
u32 ZorvekAchievements_Unlocked();
const char* ZorvekAchievements_Status();
u32 ZorvekAchievements_StatusCode();
// Takes the oldest unlock not yet shown (a catalogue row index).
bool ZorvekAchievements_PopNotice(u32* row);
std::string ZorvekAchievements_ProfilePath();
// Waits until the queue is empty and the worker idle; false on timeout.
bool ZorvekAchievements_WaitIdle(u32 timeout_ms);
// Queues one event (`key` a static string); equal keys waiting merge.
void ZorvekAchievements_Queue(const char* key, u32 value);

// The event observer: per frame, the work RAM of the frame just run.
void ZorvekAchievements_Observe(const u8* wram, u32 size, u64 generation, bool live);
void ZorvekAchievements_OnLoaded(u64 generation);
void ZorvekAchievements_SecretVisit(u64 generation);
void ZorvekAchievements_CompletedEnding(u64 generation);

// ---- the progress document ----
struct AchievementForeignRow {
  char id[kAchievementMaxIdLength + 1];
  u32 progress;
  u64 unlocked_at;
};
constexpr u32 kAchievementMaxForeign = 64;
constexpr size_t kAchievementFileLimit = 32768;  // accepted files are shorter
// Reads a progress document into `core` (bound to the catalogue) and the
// foreign rows; false at the first rule the text breaks.
bool zorvek_progress_parse(const char* data, size_t size, AchievementCore* core, AchievementForeignRow* foreign,
                           u32* foreign_count);
// Prints the document for `progress` (one entry per catalogue row) and the
// foreign rows; empty when the document cannot be built.
std::string zorvek_progress_print(const AchievementDef* rows, const AchievementProgress* progress, u32 count,
                                  const AchievementForeignRow* foreign, u32 foreign_count);

// Whether a session is tracking (the observer asks before it reads anything).
bool zorvek_achievements_running();

// ---- test hooks ----
// While held the worker takes nothing from the queue.
void ZorvekAchievements_TestHoldWorker(bool hold);
// Stores attempted since the session started (the first-run store included).
u32 ZorvekAchievements_TestStores();
