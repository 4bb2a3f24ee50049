// The achievement progress file ("progress.json") as the tracker reads it at
// start. A document that is accepted is printed again as the tracker stores
// it; that text must be accepted too and load the same rows.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "game/menus/achievements.h"

namespace {

struct Loaded {
  AchievementCore core;
  AchievementForeignRow foreign[kAchievementMaxForeign];
  u32 foreign_count = 0;
};

bool load(const char* data, size_t size, Loaded* out) {
  if (!ca_init(&out->core, zorvek_definitions, kZorvekAchievementCount, nullptr, nullptr, nullptr)) abort();
  return zorvek_progress_parse(data, size, &out->core, out->foreign, &out->foreign_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loaded first, second;
  first = {};
  if (!load(reinterpret_cast<const char*>(data), size, &first)) return 0;
  const std::string text = zorvek_progress_print(first.core.rows, first.core.progress, first.core.count, first.foreign,
                                                 first.foreign_count);
  second = {};
  if (text.empty() || !load(text.data(), text.size(), &second)) abort();
  if (std::memcmp(first.core.progress, second.core.progress, sizeof first.core.progress) != 0) abort();
  if (first.foreign_count != second.foreign_count ||
      std::memcmp(first.foreign, second.foreign, sizeof first.foreign) != 0)
    abort();
  return 0;
}
