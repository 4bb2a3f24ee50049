// The campaign warp plan (the file ZORVEK_CAMPAIGN_WARPS names) as the harness
// reads it, over an image whose door lists hold a few doors into a room large
// enough to arrive in. A refused plan has no entries; an accepted one has
// rising ticks within the run, valid doors, and the numbers its lines spell
// (the tick in decimal digits, the door in hex digits); written out again one
// entry a line, it reads back the same.
// Input: first byte's low two bits pick the run's length (100, 1, 10,000,000
// or 5 frames); the rest is the file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "game/features/campaign_debug.h"
#include "tests/menus/exploration_map_support.h"

namespace {

constexpr u32 kCapacity = 256;
constexpr u64 kFrames[4] = {100, 1, 10000000, 5};

struct PlanBench {
  maptest::Rom rom;
  PlanBench() {
    fuzz::enter_scratch_dir();
    // Doors into room 2 (512 x 512 pixels) from rooms 4 and 7.
    rom.exit(4, 0, 3, 2, 2);
    rom.exit(7, 0, 1, 1, 2);
    rom.exit(7, 1, 2, 1, 2);
  }
};

// The value of the digits at *p (base 10 or 16, at most 16 of them, an "0x"
// before hex digits allowed), or false when no digit stands there.
bool spelled(const char** p, int base, u64* value) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n' || *s == '\v' || *s == '\f') s++;
  if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit((unsigned char)s[2])) s += 2;
  u64 v = 0;
  int n = 0;
  for (;; s++, n++) {
    const int c = (unsigned char)*s;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && std::isxdigit(c)) d = std::tolower(c) - 'a' + 10;
    else break;
    if (v > (~0ull - (u64)d) / (u64)base) return false;
    v = v * (u64)base + (u64)d;
  }
  *p = s;
  *value = v;
  return n > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PlanBench b;
  if (size < 1) return 0;
  const u64 frames = kFrames[data[0] & 3];
  fuzz::write_file("plan.txt", data + 1, size - 1);
  static CampaignWarp plan[kCapacity], again[kCapacity];
  u32 count = 0, line = 0;
  bool unreadable = true;
  const bool ok =
      campaign_debug_parse_plan("plan.txt", frames, b.rom.b.data(), (u32)b.rom.b.size(), plan, &count, &line, &unreadable);
  if (unreadable) abort();
  if (!ok) {
    if (count != 0) abort();
    return 0;
  }
  if (count < 1 || count > kCapacity) abort();
  for (u32 i = 0; i < count; i++)
    if (plan[i].tick < 1 || plan[i].tick > frames || (i && plan[i].tick <= plan[i - 1].tick) ||
        !campaign_debug_valid_descriptor(b.rom.b.data(), (u32)b.rom.b.size(), plan[i].descriptor))
      abort();
  // The entries are the lines that are neither blank nor comments, in order.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  u32 k = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(at, end - at);
    at = end + 1;
    const char* p = one.c_str();
    while (*p && std::isspace((unsigned char)*p)) p++;
    if (!*p || *p == '#') continue;
    u64 tick = 0, door = 0;
    if (k == count || !spelled(&p, 10, &tick) || !spelled(&p, 16, &door) || tick != plan[k].tick ||
        door != plan[k].descriptor)
      abort();
    k++;
  }
  if (k != count) abort();
  std::string out;
  for (u32 i = 0; i < count; i++) {
    char row[48];
    std::snprintf(row, sizeof row, "%llu %06x\n", (unsigned long long)plan[i].tick, plan[i].descriptor);
    out += row;
  }
  fuzz::write_file("again.txt", reinterpret_cast<const u8*>(out.data()), out.size());
  u32 count2 = 0, line2 = 0;
  if (!campaign_debug_parse_plan("again.txt", frames, b.rom.b.data(), (u32)b.rom.b.size(), again, &count2, &line2,
                                 &unreadable) ||
      count2 != count || line2 != count)
    abort();
  for (u32 i = 0; i < count; i++)
    if (again[i].tick != plan[i].tick || again[i].descriptor != plan[i].descriptor) abort();
  return 0;
}
