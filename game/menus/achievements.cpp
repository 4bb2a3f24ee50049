/*
 * Keeps achievement progress for one session, with a worker thread between the game and the disk.
 * Init takes the lock, loads or creates the progress file and starts the worker; Queue then leaves
 * events in a small table, and the worker feeds them one by one to the core, whose callbacks write
 * the file and collect unlocks. After each applied event the worker publishes a snapshot and
 * notices, which the getters read under s_mutex. A failure clears `running` but leaves `session`
 * set, so the status can still be read. Shutdown lets the worker empty the table before the lock
 * is released.
 */
#include "game/menus/achievements.h"

#include <cJSON.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <thread>

#include "game/binding/call_trace.h"
#include "platform/atomic_file.h"
#include "platform/lock_file.h"

namespace {

// Room for 32 different keys waiting at once; one more makes Queue switch tracking off.
constexpr u32 kQueueSlots = 32;
constexpr u32 kNoticeRing = 64;
constexpr u64 kLastUnlockSecond = 253402300799ull;  // the last second of the year 9999

// Indexed by ZorvekAchievementStatus, so the order must follow the enum's values.
const char* const kStatusText[] = {
    "Achievements unavailable",
    "Tracking locally",
    "Tracking disabled for this diagnostic session",
    "Progress could not be saved; gameplay continues",
    "Progress unreadable or unsupported; file preserved",
    "Another game copy owns achievement progress",
    "Achievement worker unavailable; gameplay continues",
};

// One waiting event. The key pointer is kept, not its text, so the string must outlive the slot;
// the timestamp is that of the first queueing, even after merges.
struct Slot {
  const char* key;  // null: free
  u32 value;
  u32 reserved;
  i64 timestamp;
};

// While the worker runs, `core`, `pending` and `foreign` are its own and are used without the
// mutex during an event. The snapshot, queue, notices, status and flags are shared and need
// s_mutex. `progress_path` is set before the worker starts and then stays unchanged.
struct Tracker {
  AchievementCore core;
  AchievementProgress snapshot[kAchievementMaxRows];
  Slot queue[kQueueSlots];
  u32 queued;
  u64 notices[kNoticeRing];
  u32 notice_head, notice_count;
  // Rows unlocked by the event in hand; they reach `notices` only if that event succeeds.
  u32 pending[kNoticeRing];
  u32 pending_count;
  // File entries whose ids the catalogue lacks. They are printed back at each store, so rewriting
  // the file does not lose them.
  AchievementForeignRow foreign[kAchievementMaxForeign];
  u32 foreign_count;
  std::string progress_path;
  PlatformLock lock;
  u32 status;
  bool session, running, stop, busy, hold;
};

// Never destroyed: a worker still waiting when the program ends must find its
// record, mutex and condition alive.
Tracker& t = *new Tracker();
std::mutex& s_mutex = *new std::mutex();
std::condition_variable& s_cond = *new std::condition_variable();
// Destroying a joinable std::thread ends the program through std::terminate, so this one is kept
// as well.
std::thread& s_worker = *new std::thread();
std::atomic<u32> s_stores{0};

// False means the path could not be examined at all. For an absent path the last two outputs stay
// untouched, so callers preset them to false.
bool lstat_kind(const std::string& path, bool* exists, bool* plain_file, bool* directory) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *exists = false;
    return errno == ENOENT;
  }
  *exists = true;
  *plain_file = S_ISREG(st.st_mode);
  *directory = S_ISDIR(st.st_mode);
  return true;
}

// Absent, or a plain file (not a directory, not a symbolic link).
bool absent_or_plain(const std::string& path) {
  bool exists = false, plain = false, dir = false;
  if (!lstat_kind(path, &exists, &plain, &dir)) return false;
  return !exists || plain;
}

bool ensure_dir(const std::string& path) {
  bool exists = false, plain = false, dir = false;
  if (!lstat_kind(path, &exists, &plain, &dir)) return false;
  if (!exists) {
    // EEXIST is accepted because another process may create the folder between the two calls; the
    // second lstat then decides what is really there.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (!lstat_kind(path, &exists, &plain, &dir) || !exists) return false;
  }
  return dir;  // lstat: a symbolic link to a folder is not one
}

// Creates the folder chain one component at a time, refusing any component
// that is a file or a symbolic link.
bool make_folders(const std::string& path) {
  // Starting at 1 skips the root, and the second test skips doubled slashes: "/a//b" checks "/a"
  // here and the full path below.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/' && path[i - 1] != '/' && !ensure_dir(path.substr(0, i))) return false;
  return ensure_dir(path);
}

// Called directly by Init before the worker exists, and handed to the core as its store callback.
// It reads the record without taking s_mutex.
bool store(void*, const AchievementProgress* progress, u32 count) {
  // Counted before any check, so failed attempts count too.
  s_stores.fetch_add(1, std::memory_order_relaxed);
  const std::string text = zorvek_progress_print(t.core.rows, progress, count, t.foreign, t.foreign_count);
  if (text.empty()) return false;
  if (!absent_or_plain(t.progress_path) || !absent_or_plain(t.progress_path + ".tmp")) return false;
  return platform_replace_file(t.progress_path.c_str(), text.data(), text.size());
}

// The index comes from pointer subtraction, so `row` must point into the catalogue bound to the
// core. Past 64 entries the notice is dropped, not the unlock.
void notify(void*, const AchievementDef* row, const AchievementProgress*) {
  if (t.pending_count < kNoticeRing) t.pending[t.pending_count++] = (u32)(row - t.core.rows);
}

void worker() {
  // The system keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), "Zorvek achievem");
  std::unique_lock<std::mutex> lk(s_mutex);
  for (;;) {
    // A stop request overrides a hold, so a held worker can still finish its queue.
    s_cond.wait(lk, [] { return t.stop || (t.queued && !t.hold); });
    // Events queued before shutdown are still applied.
    if (t.queued == 0) return;
    Slot slot = {};
    // Takes the lowest occupied slot, which need not be the oldest event. Freeing it under the
    // mutex means the same key arriving during the work below gets a new slot instead of merging
    // into an event already taken.
    for (Slot& s : t.queue)
      if (s.key) {
        slot = s;
        s = {};
        break;
      }
    --t.queued;
    // `queued` has already dropped, so without this flag WaitIdle could return before the event is
    // applied.
    t.busy = true;
    // Once tracking is off, events still waiting are removed without being applied.
    const bool running = t.running;
    // The event may write the file; the mutex is free meanwhile so that the game thread can queue
    // without waiting for the disk.
    lk.unlock();
    t.pending_count = 0;
    bool ok = true;
    if (running) ok = ca_event(&t.core, slot.key, slot.value, (u64)slot.timestamp);
    lk.lock();
    // The snapshot keeps the values of the last successful event, and the thread stays waiting
    // until it is told to stop.
    if (running && !ok) {
      t.running = false;
      t.status = kAchievementsNotSaved;
      std::memset(t.queue, 0, sizeof t.queue);
      t.queued = 0;
    } else {
      std::memcpy(t.snapshot, t.core.progress, sizeof t.snapshot);
      // New entries go behind the waiting ones: with head 62 and 3 waiting, the next index is 65 %
      // 64 = 1. When the ring is full, further notices are left out.
      for (u32 i = 0; i < t.pending_count && t.notice_count < kNoticeRing; ++i)
        t.notices[(t.notice_head + t.notice_count++) % kNoticeRing] = t.pending[i];
    }
    t.busy = false;
    s_cond.notify_all();
  }
}

bool read_progress(FILE* f) {
  static char buffer[kAchievementFileLimit];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  // A full buffer means the file has at least kAchievementFileLimit bytes, so it is refused rather
  // than parsed cut short.
  if (std::ferror(f) || n >= sizeof buffer) return false;
  return zorvek_progress_parse(buffer, n, &t.core, t.foreign, &t.foreign_count);
}

// For failures after the lock is taken: gives the lock back but leaves the session open to report
// `status`.
bool fail_start(u32 status) {
  t.status = status;
  platform_lock_release(&t.lock);
  return false;
}

// ---- the document ----

bool integral(const cJSON* item, double lo, double hi, double* out) {
  if (!cJSON_IsNumber(item)) return false;
  // cJSON's valueint saturates at INT_MAX, below the largest progress allowed. The bounds used
  // here lie below 2^53, where a double holds whole numbers exactly.
  const double v = item->valuedouble;
  if (!std::isfinite(v) || std::floor(v) != v || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Whether `object` has exactly the members `names`, each once.
bool exact_members(const cJSON* object, const char* const* names, int count) {
  if (!cJSON_IsObject(object)) return false;
  // `count` may be at most 8; the callers pass 6 and 3.
  int seen[8] = {};
  int total = 0;
  for (const cJSON* m = object->child; m; m = m->next) {
    int k = 0;
    while (k < count && (!m->string || std::strcmp(m->string, names[k]) != 0)) ++k;
    // Unknown and repeated names stop here, so a total equal to `count` proves that no name is
    // missing.
    if (k == count || seen[k]++) return false;
    ++total;
  }
  return total == count;
}

const char* const kRootNames[] = {"schemaVersion", "gameId", "editionId", "seedId", "catalogVersion", "achievements"};
const char* const kRowNames[] = {"id", "progress", "unlockedAt"};

// Fills the core and the foreign rows as it goes, so a false result can leave earlier entries
// applied; the caller must then discard both.
bool parse_tree(const cJSON* root, AchievementCore* core, AchievementForeignRow* foreign, u32* foreign_count) {
  if (!exact_members(root, kRootNames, 6)) return false;
  double v;
  if (!integral(cJSON_GetObjectItemCaseSensitive(root, "schemaVersion"), 1, 1, &v)) return false;
  const cJSON* game = cJSON_GetObjectItemCaseSensitive(root, "gameId");
  const cJSON* edition = cJSON_GetObjectItemCaseSensitive(root, "editionId");
  if (!cJSON_IsString(game) || std::strcmp(game->valuestring, "zorvek") != 0) return false;
  if (!cJSON_IsString(edition) || std::strcmp(edition->valuestring, "native-qol") != 0) return false;
  if (!cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(root, "seedId"))) return false;
  if (!integral(cJSON_GetObjectItemCaseSensitive(root, "catalogVersion"), 1, 1, &v)) return false;
  const cJSON* rows = cJSON_GetObjectItemCaseSensitive(root, "achievements");
  if (!cJSON_IsArray(rows)) return false;
  int index = 0;
  for (const cJSON* e = rows->child; e; e = e->next, ++index) {
    // At most 128 entries, known and foreign together.
    if (index > 127 || !exact_members(e, kRowNames, 3)) return false;
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(e, "id");
    double progress, at;
    if (!cJSON_IsString(id) || !ca_valid_id(id->valuestring)) return false;
    if (!integral(cJSON_GetObjectItemCaseSensitive(e, "progress"), 0, 4294967295.0, &progress)) return false;
    if (!integral(cJSON_GetObjectItemCaseSensitive(e, "unlockedAt"), 0, (double)kLastUnlockSecond, &at)) return false;
    // Earlier entries have passed the id check, so their strings exist. The quadratic search stays
    // small because of the entry limit.
    for (const cJSON* p = rows->child; p != e; p = p->next)
      if (std::strcmp(cJSON_GetObjectItemCaseSensitive(p, "id")->valuestring, id->valuestring) == 0) return false;
    if (ca_find(core, id->valuestring) >= 0) {
      if (!ca_restore(core, id->valuestring, (u32)progress, (u64)at)) return false;
    } else {
      if (*foreign_count >= kAchievementMaxForeign) return false;
      AchievementForeignRow& f = foreign[(*foreign_count)++];
      std::snprintf(f.id, sizeof f.id, "%s", id->valuestring);
      // The range checks above make these casts valid; converting an out-of-range double to an
      // integer is undefined.
      f.progress = (u32)progress;
      f.unlocked_at = (u64)at;
    }
  }
  return true;
}

bool add_row(cJSON* array, const char* id, u32 progress, u64 unlocked_at) {
  cJSON* row = cJSON_CreateObject();
  if (!row) return false;
  // Once attached, the row belongs to the array and is freed with the tree, so a failure further
  // down needs no cleanup here.
  if (!cJSON_AddItemToArray(array, row)) {
    cJSON_Delete(row);
    return false;
  }
  return cJSON_AddStringToObject(row, "id", id) && cJSON_AddNumberToObject(row, "progress", progress) &&
         cJSON_AddNumberToObject(row, "unlockedAt", (double)unlocked_at);
}

}  // namespace

bool zorvek_progress_parse(const char* data, size_t size, AchievementCore* core, AchievementForeignRow* foreign,
                           u32* foreign_count) {
  if (!data || !core || !foreign || !foreign_count || size >= kAchievementFileLimit) return false;
  if (std::memchr(data, 0, size)) return false;
  // cJSON returns C strings, so an escaped NUL would cut an id short and let it pass as another.
  // The scan is textual and also refuses an escaped backslash followed by u0000.
  for (size_t i = 0; i + 6 <= size; ++i)
    if (std::memcmp(data + i, "\\u0000", 6) == 0) return false;
  const char* end = nullptr;
  cJSON* root = cJSON_ParseWithLengthOpts(data, size, &end, false);
  if (!root) return false;
  // cJSON accepts text after the value, so the end is compared here; even a trailing newline is
  // refused.
  const bool ok = end == data + size && parse_tree(root, core, foreign, foreign_count);
  cJSON_Delete(root);
  return ok;
}

std::string zorvek_progress_print(const AchievementDef* rows, const AchievementProgress* progress, u32 count,
                                  const AchievementForeignRow* foreign, u32 foreign_count) {
  cJSON* root = cJSON_CreateObject();
  if (!root) return {};
  cJSON* array = cJSON_CreateArray();
  bool ok = array && cJSON_AddNumberToObject(root, "schemaVersion", 1) &&
            cJSON_AddStringToObject(root, "gameId", "zorvek") &&
            cJSON_AddStringToObject(root, "editionId", "native-qol") && cJSON_AddNullToObject(root, "seedId") &&
            cJSON_AddNumberToObject(root, "catalogVersion", 1);
  // Until it is attached to the root, the array has to be freed separately; afterwards deleting
  // the root frees it.
  if (ok) {
    ok = cJSON_AddItemToObject(root, "achievements", array);
    if (!ok) cJSON_Delete(array);
  } else if (array) {
    cJSON_Delete(array);
  }
  for (u32 i = 0; ok && i < count; ++i) ok = add_row(array, rows[i].id, progress[i].progress, progress[i].unlocked_at);
  for (u32 i = 0; ok && i < foreign_count; ++i)
    ok = add_row(array, foreign[i].id, foreign[i].progress, foreign[i].unlocked_at);
  // The tree must hold exactly what it was given before it is printed.
  ok = ok && exact_members(root, kRootNames, 6) && cJSON_GetArraySize(array) == (int)(count + foreign_count);
  for (const cJSON* e = ok ? array->child : nullptr; e && ok; e = e->next) ok = exact_members(e, kRowNames, 3);
  std::string text;
  if (ok) {
    if (char* printed = cJSON_PrintUnformatted(root)) {
      text = printed;
      cJSON_free(printed);
    }
  }
  cJSON_Delete(root);
  return text;
}

namespace {

// Can be called repeatedly: without a worker to join, it just releases the lock and closes the
// session.
void stop_session() {
  if (s_worker.joinable()) {
    {
      std::lock_guard<std::mutex> lk(s_mutex);
      t.stop = true;
      t.hold = false;
    }
    s_cond.notify_all();
    // Joined without holding s_mutex, which the worker needs to finish its queue.
    s_worker.join();
  }
  // Released after the join, because the worker may write the file until then.
  platform_lock_release(&t.lock);
  std::lock_guard<std::mutex> lk(s_mutex);
  t.session = false;
  t.running = false;
  t.status = kAchievementsUnavailable;
}

}  // namespace

// Rebuilds the shared record without holding s_mutex, so no other call may overlap it.
bool ZorvekAchievements_Init(const char* save_root, bool diagnostic) {
  zorvek_call_trace("ZorvekAchievements_Init");
  stop_session();
  // A program that ends without a shutdown still stores what it queued.
  static const bool at_exit = std::atexit(stop_session) == 0;
  (void)at_exit;
  // The old worker has been joined, so nothing else is using the record being replaced.
  t = Tracker();
  s_stores = 0;
  t.lock.fd = -1;
  t.session = true;
  if (!ca_init(&t.core, zorvek_definitions, kZorvekAchievementCount, store, notify, nullptr)) {
    t.status = kAchievementsWorkerFailed;
    return false;
  }
  // The session is open but not running: Queue drops events and rows show zero progress.
  if (diagnostic) {
    t.status = kAchievementsDiagnostic;
    return true;
  }
  // Stands for each early return below until a more exact status is set.
  t.status = kAchievementsNotSaved;
  if (!save_root) return false;
  char folder[4096];
  const int n = std::snprintf(folder, sizeof folder, "%s/Achievements/%s/%s/unseeded", save_root, "zorvek", "native-qol");
  // snprintf returns the length the whole text would have, so the upper bound also catches a path
  // cut to fit the buffer.
  if (n < 3 || n > 4031 || folder[0] != '/') return false;
  if (!make_folders(folder)) return false;
  t.progress_path = std::string(folder) + "/progress.json";
  if (!absent_or_plain(t.progress_path)) return false;
  if (platform_lock_acquire((t.progress_path + ".lock").c_str(), &t.lock) != kPlatformLockOk) {
    t.lock.fd = -1;
    t.status = kAchievementsOwnedElsewhere;
    return false;
  }
  // Cleared so that the ENOENT test below reflects this fopen.
  errno = 0;
  // A file that cannot be opened or parsed ends the start without a store, so its contents stay as
  // they are.
  if (FILE* f = std::fopen(t.progress_path.c_str(), "rb")) {
    const bool ok = read_progress(f);
    std::fclose(f);
    if (!ok) return fail_start(kAchievementsFileRefused);
  } else if (errno == ENOENT) {
    // Storing at once on a first run reveals an unwritable folder before play begins.
    if (!store(nullptr, t.core.progress, t.core.count)) return fail_start(kAchievementsNotSaved);
  } else {
    return fail_start(kAchievementsFileRefused);
  }
  std::memcpy(t.snapshot, t.core.progress, sizeof t.snapshot);
  // Set before the thread starts, since the worker reads it for each event.
  t.running = true;
  t.status = kAchievementsTracking;
  try {
    s_worker = std::thread(worker);
  } catch (...) {
    t.running = false;
    return fail_start(kAchievementsWorkerFailed);
  }
  return true;
}

void ZorvekAchievements_Shutdown() {
  zorvek_call_trace("ZorvekAchievements_Shutdown");
  stop_session();
}

u32 ZorvekAchievements_Count() { return kZorvekAchievementCount; }

// Also works without a session: the catalogue texts are given with zero progress.
bool ZorvekAchievements_GetRow(u32 index, AchievementRowView* out) {
  if (!out || index >= kZorvekAchievementCount) return false;
  const AchievementDef& d = zorvek_definitions[index];
  std::lock_guard<std::mutex> lk(s_mutex);
  const AchievementProgress p = t.session ? t.snapshot[index] : AchievementProgress{};
  *out = {d.id, d.title, d.description, p.progress, d.target, p.unlocked_at, std::strncmp(d.id, "secret.", 7) == 0};
  return true;
}

u32 ZorvekAchievements_Unlocked() {
  std::lock_guard<std::mutex> lk(s_mutex);
  if (!t.session) return 0;
  u32 n = 0;
  for (u32 i = 0; i < kZorvekAchievementCount; ++i) n += t.snapshot[i].unlocked_at != 0;
  return n;
}

u32 ZorvekAchievements_StatusCode() {
  std::lock_guard<std::mutex> lk(s_mutex);
  // The upper bound keeps the result a valid index into kStatusText.
  return t.session && t.status <= kAchievementsWorkerFailed ? t.status : kAchievementsUnavailable;
}

// StatusCode locks s_mutex, which is not recursive, so this must not be called with it held.
const char* ZorvekAchievements_Status() { return kStatusText[ZorvekAchievements_StatusCode()]; }

// Tests the session, not `running`, so unlocks already published can still be shown after tracking
// switches off.
bool ZorvekAchievements_PopNotice(u32* row) {
  std::lock_guard<std::mutex> lk(s_mutex);
  if (!row || !t.session || t.notice_count == 0) return false;
  *row = (u32)t.notices[t.notice_head];
  t.notice_head = (t.notice_head + 1) % kNoticeRing;
  --t.notice_count;
  return true;
}

std::string ZorvekAchievements_ProfilePath() {
  std::lock_guard<std::mutex> lk(s_mutex);
  return t.session ? t.progress_path : std::string();
}

// Without a session there is nothing to wait for. While the worker is held with events waiting,
// this runs into the timeout.
bool ZorvekAchievements_WaitIdle(u32 timeout_ms) {
  std::unique_lock<std::mutex> lk(s_mutex);
  if (!t.session) return true;
  return s_cond.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return t.queued == 0 && !t.busy; });
}

void ZorvekAchievements_Queue(const char* key, u32 value) {
  const std::time_t now = std::time(nullptr);
  if (now <= 0 || !key) return;
  std::lock_guard<std::mutex> lk(s_mutex);
  if (!t.session || !t.running) return;
  for (Slot& s : t.queue)
    if (s.key && std::strcmp(s.key, key) == 0) {
      // Merging keeps the largest value: 3 waiting, then 5, then 2 leaves one event with 5.
      if (value > s.value) s.value = value;
      s_cond.notify_all();
      return;
    }
  for (Slot& s : t.queue)
    if (!s.key) {
      s = {key, value, 0, (i64)now};
      ++t.queued;
      s_cond.notify_all();
      return;
    }
  // Every slot holds a different key. Tracking ends here instead of losing one event unnoticed,
  // and the worker discards what is still waiting.
  t.running = false;
  t.status = kAchievementsWorkerFailed;
  s_cond.notify_all();
}

bool zorvek_achievements_running() {
  std::lock_guard<std::mutex> lk(s_mutex);
  return t.session && t.running;
}

void ZorvekAchievements_TestHoldWorker(bool hold) {
  {
    std::lock_guard<std::mutex> lk(s_mutex);
    t.hold = hold;
  }
  // The worker checks `hold` only when woken, so lifting it needs a notification.
  s_cond.notify_all();
}

u32 ZorvekAchievements_TestStores() { return s_stores.load(); }
