// SDL facts for title code: ticks, modifiers, base folder, working directory.
#include "host/loop/title_services.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

u32 ostrelvane_host_ticks_ms() { return SDL_GetTicks(); }

u16 ostrelvane_host_key_modifiers() { return (u16)SDL_GetModState(); }

bool ostrelvane_host_base_path(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  char* base = SDL_GetBasePath();
  if (!base) return false;
  const bool fits = std::strlen(base) < size;
  if (fits) std::snprintf(out, size, "%s", base);
  SDL_free(base);
  return fits;
}

bool ostrelvane_host_current_dir(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec || dir.empty()) return false;
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= size) return false;
  std::snprintf(out, size, "%s", dir.c_str());
  return true;
}
