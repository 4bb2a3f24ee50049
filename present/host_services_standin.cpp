// Stand-in for the desktop host's services the presenters use (see the header).
#include "present/host_services_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_report.h"

// Holds the settings and frame globals, with helpers for environment lookup, file loading, text
// parsing and growing byte buffers. Parsing works in place: the splitters write zeros into the
// caller's buffer and return pointers into it, so the buffer must be writable and outlive the
// pieces. Splitters that take a cursor also move it on, and return null once the text is used up.
// File contents and joined paths are malloc blocks for the caller to free.
Config g_config;
static const GameHost kStandinGameHost{};
const GameHost* g_game = &kStandinGameHost;
SDL_Window* g_window = nullptr;
double g_simulation_hz = 60.098811862;
unsigned g_present_frame = 0;
int g_snes_width = 256;
int g_snes_height = 224;

// An empty variable counts as unset, so the game's own prefix is tried next.
const char* HostGetenv(const char* name) {
  char key[256];
  snprintf(key, sizeof(key), "OSTRELVANE_%s", name);
  const char* v = getenv(key);
  if (v && *v) return v;
  if (g_game && g_game->env_prefix && *g_game->env_prefix) {
    snprintf(key, sizeof(key), "%s_%s", g_game->env_prefix, name);
    v = getenv(key);
    if (v && *v) return v;
  }
  return nullptr;
}

void Die(const char* message) {
  host_report_fatal(message);
  fprintf(stderr, "Error: %s\n", message);
  fflush(stderr);
  exit(1);
}

// Returns null only when the file cannot be opened; a failed size query, allocation or read ends
// the process. The extra byte holds a terminator that the reported length leaves out.
char* ReadWholeFile(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (size < 0) {
    fclose(f);
    Die("fread failed");
  }
  char* buf = static_cast<char*>(malloc(size_t(size) + 1));
  if (!buf) {
    fclose(f);
    Die("malloc failed");
  }
  if (fread(buf, 1, size_t(size), f) != size_t(size)) {
    fclose(f);
    free(buf);
    Die("fread failed");
  }
  fclose(f);
  buf[size] = 0;
  if (length) *length = size_t(size);
  return buf;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

static char* trim(char* s) {
  while (*s == ' ' || *s == '\t') s++;
  char* e = s + strlen(s);
  while (e > s && is_blank(e[-1])) *--e = 0;
  return s;
}

// A blank or comment-only line comes back as an empty string, not null, so a loop until null does
// not stop early.
char* NextLineStripComments(char** str) {
  char* p = *str;
  if (!p || !*p) return nullptr;
  char* nl = strchr(p, '\n');
  if (nl) {
    *nl = 0;
    *str = nl + 1;
  } else {
    *str = p + strlen(p);
  }
  if (char* hash = strchr(p, '#')) *hash = 0;
  return trim(p);
}

char* SplitKeyValue(char* p) {
  char* eq = strchr(p, '=');
  if (!eq) return nullptr;
  *eq = 0;
  // Only blanks after the key are cut here, so p should arrive without leading blanks, as
  // NextLineStripComments returns it.
  trim(p);
  return trim(eq + 1);
}

char* NextDelim(char** str, int delim) {
  char* p = *str;
  if (!p || !*p) return nullptr;
  char* d = strchr(p, delim);
  if (d) {
    *d = 0;
    *str = d + 1;
  } else {
    *str = p + strlen(p);
  }
  return p;
}

// Quotes let a piece contain blanks: "a b" c gives a b and leaves the cursor before c. Without a
// closing quote the piece runs to the end.
char* NextPossiblyQuotedString(char** str) {
  char* p = *str;
  while (*p == ' ' || *p == '\t') p++;
  if (!*p) {
    *str = p;
    return nullptr;
  }
  char* start;
  if (*p == '"') {
    start = ++p;
    while (*p && *p != '"') p++;
  } else {
    start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  if (*p) *p++ = 0;
  *str = p;
  return start;
}

// Keeps old_path up to its last slash or backslash: a/b.glsl with c.png gives a/c.png.
char* ReplaceFilenameWithNewPath(const char* old_path, const char* new_path) {
  size_t dir = 0;
  for (size_t i = 0; old_path[i]; i++)
    if (old_path[i] == '/' || old_path[i] == '\\') dir = i + 1;
  size_t n = strlen(new_path);
  char* out = static_cast<char*>(malloc(dir + n + 1));
  if (!out) Die("malloc failed");
  memcpy(out, old_path, dir);
  memcpy(out + dir, new_path, n + 1);
  return out;
}

bool StringEqualsNoCase(const char* a, const char* b) {
  for (;; a++, b++) {
    int ca = (unsigned char)*a, cb = (unsigned char)*b;
    if (ca >= 'A' && ca <= 'Z') ca += 32;
    if (cb >= 'A' && cb <= 'Z') cb += 32;
    if (ca != cb) return false;
    if (!ca) return true;
  }
}

const char* SkipPrefix(const char* big, const char* little) {
  for (; *little; big++, little++)
    if (*little != *big) return nullptr;
  return big;
}

// The old string is freed first, so s must not point into it.
void StrSet(char** rv, const char* s) {
  free(*rv);
  *rv = s ? strdup(s) : nullptr;
}

// With a null result the return value is the answer itself: true for the true words, false for the
// false ones and for unknown text.
bool ParseBool(const char* value, bool* result) {
  static const char* const kTrue[] = {"1", "true", "yes", "on"};
  static const char* const kFalse[] = {"0", "false", "no", "off"};
  for (int i = 0; i < 4; i++) {
    if (StringEqualsNoCase(value, kTrue[i])) {
      if (result) *result = true;
      return true;
    }
    if (StringEqualsNoCase(value, kFalse[i])) {
      if (result) *result = false;
      return !result ? false : true;
    }
  }
  return false;
}

void ByteArray_AppendData(ByteArray* arr, const u8* data, size_t size) {
  if (arr->size + size > arr->capacity) {
    // Doubling keeps repeated appends cheap: 600 bytes into an empty array allocate 1024.
    size_t cap = arr->capacity ? arr->capacity : 256;
    while (cap < arr->size + size) cap *= 2;
    u8* d = static_cast<u8*>(realloc(arr->data, cap));
    if (!d) Die("malloc failed");
    arr->data = d;
    arr->capacity = cap;
  }
  memcpy(arr->data + arr->size, data, size);
  arr->size += size;
}

void ByteArray_Destroy(ByteArray* arr) {
  free(arr->data);
  arr->data = nullptr;
  arr->size = arr->capacity = 0;
}
