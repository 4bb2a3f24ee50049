// Track names for the replacement soundtrack: its own pack prefix, or the
// MSU-1 variable when it has none.
#include "game/features/soundtrack_resolver.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string s_pack_prefix;
}

void soundtrack_set_pack_prefix(const char* prefix) { s_pack_prefix = prefix ? prefix : ""; }

bool resolve_track(void* /*context*/, const char* /*base*/, u32 track, char* buffer, u64 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const char* prefix = s_pack_prefix.c_str();
  if (!prefix[0]) {
    const char* env = std::getenv("OSTRELVANE_MSU1");
    prefix = env ? env : "";
  }
  if (!prefix[0]) return false;
  int len = std::snprintf(buffer, (size_t)size, "%s-%u.pcm", prefix, track);
  if (len < 0 || (u64)len >= size) {
    buffer[0] = 0;  // a cut-off name would point at some other file
    return false;
  }
  return true;
}
