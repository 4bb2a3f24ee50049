// The game's three settings in the [Zorvek] section of the host's settings
// file: read once after the host's own settings, written back one key at a
// time by editing the file's bytes in place (one value or line replaced, or a
// line, or a header and a line, inserted), keeping the byte order mark and the
// line endings. A file the edits cannot handle safely is refused, never
// rewritten, and a file changed on disk since it was read is never replaced.
// Prints nothing: failures are flags the options overlay shows. Owns the
// settings path and the failure flags; the overlay's state is
// settings_overlay.cpp's.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/binding/call_trace.h"
#include "game/features/soundtrack_volume.h"
#include "game/menus/settings.h"
#include "platform/atomic_file.h"

namespace zorvek_settings {

FileState g_file = {};
void (*g_commit_hook)() = nullptr;

namespace {

bool blank(u8 c) { return std::isspace(c) != 0; }
bool comment_start(u8 c) { return c == ';' || c == '#'; }

// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), as a conversion to UTF-16 would accept it.
bool valid_utf8(const char* text) {
  const u8* p = (const u8*)text;
  while (*p) {
    u32 c = *p++;
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0) return false;
    u32 cp = more == 0 ? c : more == 1 ? c & 0x1F : more == 2 ? c & 0x0F : c & 0x07;
    for (int i = 0; i < more; i++) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p++ & 0x3F);
    }
    static const u32 kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

// The rules every edit applies to the whole file: size, no NUL, no lone CR,
// one line-ending style. Gives where the text starts (after a byte order
// mark) and the line ending new text uses.
bool file_rules(const u8* b, size_t n, size_t* start, const char** eol) {
  if (!b || n > kMaxFileBytes) return false;
  size_t crlf = 0, lf = 0;
  for (size_t i = 0; i < n; i++) {
    if (b[i] == 0) return false;
    if (b[i] == '\r') {
      if (i + 1 >= n || b[i + 1] != '\n') return false;
      crlf++;
      i++;
    } else if (b[i] == '\n') {
      lf++;
    }
  }
  if (crlf && lf) return false;
  *eol = crlf ? "\r\n" : "\n";
  *start = n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF ? 3 : 0;
  return true;
}

// One line of the file: [begin, end) without its line break, `first` its
// first non-blank byte, `next` the start of the following line.
struct Line {
  size_t begin, end, first, next;
};

bool next_line(const u8* b, size_t n, size_t* at, Line* line) {
  if (*at >= n) return false;
  line->begin = *at;
  const void* lf = std::memchr(b + *at, '\n', n - *at);
  size_t stop = lf ? (size_t)((const u8*)lf - b) : n;
  line->next = lf ? stop + 1 : n;
  line->end = stop > line->begin && b[stop - 1] == '\r' ? stop - 1 : stop;
  line->first = line->begin;
  while (line->first < line->end && blank(b[line->first])) line->first++;
  *at = line->next;
  return true;
}

// After a value only blanks may follow, optionally ending in a comment.
bool only_comment_after(const u8* b, size_t at, size_t end) {
  while (at < end && blank(b[at])) at++;
  return at == end || comment_start(b[at]);
}

// A decimal unsigned number as strtoul reads one (an optional sign, then
// digits; a minus negates), at most `maximum`. *at ends past the digits.
bool parse_unsigned(const u8* b, size_t* at, size_t end, unsigned maximum, unsigned* out) {
  size_t p = *at;
  bool negative = false;
  if (p < end && (b[p] == '+' || b[p] == '-')) negative = b[p++] == '-';
  if (p >= end || !std::isdigit(b[p])) return false;
  unsigned long long v = 0;
  bool over = false;
  for (; p < end && std::isdigit(b[p]); p++) {
    v = v * 10 + (b[p] - '0');
    if (v > maximum) over = true;
  }
  // strtoul negates: anything but -0 wraps far above any maximum.
  if (over || (negative && v != 0)) return false;
  *out = (unsigned)v;
  *at = p;
  return true;
}

// Where new text goes: a line break first when the byte before is not one.
const char* lead_break(const u8* b, size_t at, const char* eol) { return at > 0 && b[at - 1] != '\n' ? eol : ""; }

std::string splice(const u8* b, size_t n, size_t from, size_t to, const std::string& text) {
  std::string out((const char*)b, from);
  out += text;
  out.append((const char*)b + to, n - to);
  return out;
}

// ViewExtent's edit: its own stricter reading of the file.
bool save_zoom_text(const char* text) {
  size_t n = 0;
  u8* b = file_read(&n);
  if (!b) return false;
  size_t at = 0;
  const char* eol = "\n";
  bool ok = file_rules(b, n, &at, &eol);
  bool inside = false, found = false, key = false;
  size_t insert = n, value_at = 0, value_end = 0;
  Line line;
  while (ok && next_line(b, n, &at, &line)) {
    if (line.first < line.end && b[line.first] == '[') {
      const void* close = std::memchr(b + line.first, ']', line.end - line.first);
      if (!close) {
        ok = false;
        break;
      }
      size_t c = (size_t)((const u8*)close - b);
      if (!only_comment_after(b, c + 1, line.end)) {
        ok = false;
        break;
      }
      if (inside) insert = line.begin;
      inside = same_name((const char*)b + line.first + 1, (const char*)b + c, "Zorvek");
      if (inside) {
        found = true;
        insert = line.next;
      }
      continue;
    }
    if (!inside) continue;
    insert = line.next;
    if (line.first < line.end && comment_start(b[line.first])) continue;
    const void* eq = std::memchr(b + line.first, '=', line.end - line.first);
    if (!eq) continue;
    size_t e = (size_t)((const u8*)eq - b);
    if (!same_name((const char*)b + line.first, (const char*)b + e, "ViewExtent")) continue;
    if (key) {
      ok = false;
      break;
    }
    key = true;
    size_t v = e + 1;
    while (v < line.end && blank(b[v])) v++;
    size_t ve = v;
    while (ve < line.end && !blank(b[ve]) && !comment_start(b[ve])) ve++;
    const std::string shown((const char*)b + v, ve - v);
    if ((shown != "1" && shown != "1.25" && shown != "1.5") || !only_comment_after(b, ve, line.end)) {
      ok = false;
      break;
    }
    value_at = v;
    value_end = ve;
  }
  if (ok && key && std::string((const char*)b + value_at, value_end - value_at) == text) {
    std::free(b);
    return true;
  }
  std::string edited;
  if (ok && key) {
    edited = splice(b, n, value_at, value_end, text);
  } else if (ok) {
    const size_t where = found ? insert : n;
    char add[128];
    int len = std::snprintf(add, sizeof add, "%s%s%sViewExtent = %s%s", lead_break(b, where, eol),
                            found ? "" : "[Zorvek]", found ? "" : eol, text, eol);
    ok = len > 0 && len < (int)sizeof add;
    if (ok) edited = splice(b, n, where, where, add);
  }
  ok = ok && commit_setting_bytes(b, n, (const u8*)edited.data(), edited.size());
  std::free(b);
  return ok;
}

// The file as it is now equals `read`.
bool unchanged_on_disk(const u8* read, size_t read_length) {
  size_t n = 0;
  u8* now = file_read(&n);
  bool same = now && n == read_length && std::memcmp(now, read, n) == 0;
  std::free(now);
  return same;
}

// Reads one numeric key for the configuration; `def` when it cannot.
unsigned read_setting(const u8* b, size_t n, const char* name, unsigned def, unsigned maximum) {
  Located at;
  if (!b || !locate(b, n, name, def, maximum, &at)) return def;
  return at.value;
}

}  // namespace

bool same_name(const char* begin, const char* end, const char* name) {
  if (!begin || !end || !name || end < begin) return false;
  while (begin < end && blank((u8)*begin)) begin++;
  while (end > begin && blank((u8)end[-1])) end--;
  const size_t length = std::strlen(name);
  if ((size_t)(end - begin) != length) return false;
  for (size_t i = 0; i < length; i++)
    if (std::tolower((u8)begin[i]) != std::tolower((u8)name[i])) return false;
  return true;
}

bool locate(const u8* b, size_t n, const char* name, unsigned def, unsigned maximum, Located* out) {
  Located r;
  r.line_start = r.line_end = r.insert_at = n;
  r.value = def;
  size_t at = 0;
  if (!name || !out || !file_rules(b, n, &at, &r.eol)) return false;
  bool inside = false;
  Line line;
  while (next_line(b, n, &at, &line)) {
    if (line.first < line.end && b[line.first] == '[') {
      if (inside) r.insert_at = line.begin;
      inside = line.end - line.first >= 2 && b[line.end - 1] == ']' &&
               same_name((const char*)b + line.first + 1, (const char*)b + line.end - 1, "Zorvek");
      if (inside) {
        r.section_found = true;
        r.insert_at = line.next;
      }
      continue;
    }
    if (!inside) continue;
    r.insert_at = line.next;
    if (line.first < line.end && comment_start(b[line.first])) continue;
    const void* eq = std::memchr(b + line.first, '=', line.end - line.first);
    if (!eq) continue;
    size_t e = (size_t)((const u8*)eq - b);
    if (!same_name((const char*)b + line.first, (const char*)b + e, name)) continue;
    if (r.key_found) return false;
    r.key_found = true;
    r.line_start = line.begin;
    r.line_end = line.next;
    size_t v = e + 1;
    while (v < line.end && blank(b[v])) v++;
    if (!parse_unsigned(b, &v, line.end, maximum, &r.value) || !only_comment_after(b, v, line.end)) return false;
  }
  *out = r;
  return true;
}

FILE* file_open(const char* path, const char* mode) {
  if (!path || !mode || !valid_utf8(path) || !valid_utf8(mode)) return nullptr;
  return std::fopen(path, mode);
}

u8* file_read(size_t* length) {
  *length = 0;
  if (!g_file.config_file[0]) return nullptr;
  FILE* f = file_open(g_file.config_file, "rb");
  if (!f) return nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  u8* bytes = nullptr;
  if (size >= 0 && (unsigned long)size <= kMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0)
    bytes = (u8*)std::malloc((size_t)size + 1);
  if (bytes && std::fread(bytes, 1, (size_t)size, f) != (size_t)size) {
    std::free(bytes);
    bytes = nullptr;
  }
  std::fclose(f);
  if (!bytes) return nullptr;
  bytes[size] = 0;
  *length = (size_t)size;
  return bytes;
}

bool persist_setting(const char* name, unsigned value, unsigned def, unsigned maximum) {
  size_t n = 0;
  u8* b = file_read(&n);
  if (!b) return false;
  Located at;
  bool ok = locate(b, n, name, def, maximum, &at);
  if (ok) {
    char line[160];
    int len = std::snprintf(line, sizeof line, "%s = %u%s", name, value, at.eol);
    ok = len > 0 && len < (int)sizeof line;
    std::string edited;
    if (ok && at.key_found) {
      edited = splice(b, n, at.line_start, at.line_end, line);
    } else if (ok) {
      const size_t where = at.section_found ? at.insert_at : n;
      std::string text = lead_break(b, where, at.eol);
      if (!at.section_found) text += std::string("[Zorvek]") + at.eol;
      edited = splice(b, n, where, where, text + line);
    }
    ok = ok && commit_setting_bytes(b, n, (const u8*)edited.data(), edited.size());
  }
  std::free(b);
  return ok;
}

bool commit_setting_bytes(const u8* read, size_t read_length, const u8* data, size_t length) {
  const char* path = g_file.config_file;
  if (!path[0] || !read || (!data && length) || !valid_utf8(path)) return false;
  // The crash-safe writer's unique temporary: one left by an interrupted edit
  // never blocks a later one.
  return platform_replace_file_checked(path, data, length, [&] {
    if (g_commit_hook) g_commit_hook();
    return unchanged_on_disk(read, read_length);
  });
}

}  // namespace zorvek_settings

using namespace zorvek_settings;

void ZorvekSettings_Configure(const char* path) {
  zorvek_call_trace("ZorvekSettings_Configure");
  overlay_reset();
  g_file = {};
  if (path && std::strlen(path) < sizeof g_file.config_file)
    std::snprintf(g_file.config_file, sizeof g_file.config_file, "%s", path);
  size_t n = 0;
  u8* b = file_read(&n);
  ZorvekSoundtrack_SetVolume((int)read_setting(b, n, "SoundtrackVolume", 100, 100));
  g_file.sword_range_enabled = (int)read_setting(b, n, "ShowSwordRange", 0, 1);
  std::free(b);
}

bool ZorvekSettings_SaveZoom(int zoom) {
  zorvek_call_trace_arg("ZorvekSettings_SaveZoom", zoom);
  const char* text = zoom == 100 ? "1" : zoom == 125 ? "1.25" : zoom == 150 ? "1.5" : nullptr;
  const bool ok = text && save_zoom_text(text);
  g_file.zoom_save_failed = ok ? 0 : 1;
  return ok;
}

bool ZorvekSettings_SwordRangeEnabled() { return g_file.sword_range_enabled != 0; }
