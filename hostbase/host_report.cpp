// The breadcrumb ring, the fatal message and the host section of the crash
// reports (build, machine, SDL, modules). One lock guards ring, counter, time
// base and message; it is a statically initialised recursive mutex, so it is
// ready before any thread can reach it and a crash handler on a thread that
// holds it can still write.
#include "hostbase/host_report.h"

#include <SDL.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/system_info.h"
#include "runtime/report_hooks.h"

namespace {

constinit std::recursive_mutex g_hr_mutex;
char g_game_name[64] = "unknown";
char g_build_version[64] = "dev";
char g_output_directory[512] = ".";
char g_fatal_msg[512] = {};
u8 g_has_fatal = 0;
HostBreadcrumb g_bc_ring[kHostBreadcrumbCount] = {};
// Counts every breadcrumb written and is not a slot number; the slot is this value modulo
// kHostBreadcrumbCount.
u32 g_bc_write_idx = 0;
// Tells a base not taken yet from a clock that really reads 0.
bool s_have_base = false;
u64 s_base_ms = 0;

void copy_cut(char* dst, const char* src, size_t max_chars) {
  size_t n = strnlen(src, max_chars);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Length of the well-made UTF-8 sequence at p (2 to 4), or 0.
int utf8_sequence(const u8* p) {
  u8 c = p[0];
  int len;
  u8 lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A NUL fails this test and the one in the loop, so a sequence cut short by the end of the
  // string returns 0 before anything past the terminator is read.
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; i++)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

// Escaped copy of `in` cut at `max_chars` source characters.
void escape_cut(const char* in, u64 max_chars, char* out, u64 capacity) {
  char cut[1024];
  // Null counts as empty text, and at most 1023 characters are kept whatever max_chars asks, since
  // cut needs one place for the terminator.
  copy_cut(cut, in ? in : "", max_chars < sizeof cut ? max_chars : sizeof cut - 1);
  host_report_json_escape(cut, out, capacity);
}

}  // namespace

void host_report_breadcrumb(const char* format, ...) {
  char text[kHostBreadcrumbText];
  va_list ap;
  va_start(ap, format);
  // Formatted before the lock is taken, so that other threads wait only for the clock reading and
  // the ring entry.
  int n = vsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  u32 t_ms;
  {
    std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
    // Read under the lock so that ring order agrees with clock order when several threads write;
    // the very first entry gets t_ms 0.
    u64 now = platform_monotonic_ms();
    if (!s_have_base) {
      s_have_base = true;
      s_base_ms = now;
    }
    t_ms = (u32)(now - s_base_ms);
    HostBreadcrumb& e = g_bc_ring[g_bc_write_idx % kHostBreadcrumbCount];
    e.t_ms = t_ms;
    memcpy(e.text, text, sizeof text);
    g_bc_write_idx++;
  }
  // Printed after the lock is released, so a slow stderr does not hold up other threads' notes;
  // their lines may therefore come out in another order than the ring's. A t_ms of 12345 prints as
  // +12.345s.
  fprintf(stderr, "[host +%u.%03us] %s\n", t_ms / 1000, t_ms % 1000, text);
  fflush(stdout);
  fflush(stderr);
}

void host_report_install_hooks() {
  // The text goes through "%s" because a percent sign in a runtime message would otherwise be read
  // as a format.
  g_rtl_report_hooks.breadcrumb = [](const char* text) { host_report_breadcrumb("%s", text); };
}

namespace {
char s_video_driver[64], s_audio_driver[64];  // the drivers SDL started with
}  // namespace

void host_report_note_sdl_drivers() {
  // SDL returns null for a subsystem that is not running, so this has to be called while video and
  // audio are up; otherwise later reports have no name to fall back on.
  const char* video = SDL_GetCurrentVideoDriver();
  const char* audio = SDL_GetCurrentAudioDriver();
  std::snprintf(s_video_driver, sizeof s_video_driver, "%s", video ? video : "");
  std::snprintf(s_audio_driver, sizeof s_audio_driver, "%s", audio ? audio : "");
}

void host_report_init(const char* game_name, const char* version) {
  char name[64], ver[64];
  {
    std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
    if (game_name) copy_cut(g_game_name, game_name, 63);
    if (version) copy_cut(g_build_version, version, 63);
    // Local copies let the note below be formatted and printed without holding the lock.
    memcpy(name, g_game_name, sizeof name);
    memcpy(ver, g_build_version, sizeof ver);
  }
  // The machine facts are read once here, outside any fault handler.
  PlatformOsInfo os;
  platform_os_info(&os);
  host_report_breadcrumb("host_report: %s %s", name, ver);
}

void host_report_fatal(const char* message) {
  char copy[512];
  {
    std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
    // A later fatal message replaces an earlier one. The full text stays here for the report,
    // while the breadcrumb has room for only 184 of its characters after the "FATAL: " prefix.
    copy_cut(g_fatal_msg, message ? message : "(null)", 511);
    g_has_fatal = 1;
    memcpy(copy, g_fatal_msg, sizeof copy);
  }
  host_report_breadcrumb("FATAL: %s", copy);
}

u8 host_report_has_fatal() {
  std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
  return g_has_fatal;
}

void host_report_set_output_directory(const char* directory) {
  if (!directory || !directory[0]) return;
  std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
  copy_cut(g_output_directory, directory, 511);
}

u32 host_report_breadcrumb_total() {
  std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
  return g_bc_write_idx;
}

u32 host_report_breadcrumb_events(HostBreadcrumb* out, u32 max) {
  std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
  u32 kept = g_bc_write_idx < kHostBreadcrumbCount ? g_bc_write_idx : kHostBreadcrumbCount;
  u32 n = kept < max ? kept : max;
  // After 200 breadcrumbs 160 are kept and first is 40, whose slot holds the oldest one. When max
  // is below the kept count, the oldest entries are returned and the newest are left out.
  u32 first = g_bc_write_idx - kept;
  for (u32 i = 0; i < n; i++) out[i] = g_bc_ring[(first + i) % kHostBreadcrumbCount];
  return n;
}

void host_report_json_escape(const char* in, char* out, u64 capacity) {
  if (!out || capacity == 0) return;
  u64 o = 0;
  const u8* p = (const u8*)(in ? in : "");
  while (*p) {
    if (capacity - o < 6) break;
    u8 c = *p;
    switch (c) {
      case '\t': out[o++] = '\\'; out[o++] = 't'; break;
      case '\n': out[o++] = '\\'; out[o++] = 'n'; break;
      case '\r': out[o++] = '\\'; out[o++] = 'r'; break;
      case '"': out[o++] = '\\'; out[o++] = '"'; break;
      case '\\': out[o++] = '\\'; out[o++] = '\\'; break;
      default:
        if (c >= 0x80) {
          int len = utf8_sequence(p);
          if (len) {
            memcpy(out + o, p, (size_t)len);
            o += (u64)len;
            p += len;
            // Skips the p++ below, since p already stands past the whole sequence.
            continue;
          }
        }
        if (c < 0x20 || c >= 0x80) {
          snprintf(out + o, 7, "\\u%04x", c);
          o += 6;
        } else {
          out[o++] = (char)c;
        }
    }
    p++;
  }
  out[o < capacity ? o : capacity - 1] = '\0';
}

void host_report_dump_breadcrumbs_json(FILE* f) {
  // Held for the whole write so that write_idx, the events and the fatal text belong to one
  // moment; threads that want to add a breadcrumb wait until then.
  std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
  fprintf(f, "  \"breadcrumbs\": {\"write_idx\": %u, \"events\": [", g_bc_write_idx);
  u32 kept = g_bc_write_idx < kHostBreadcrumbCount ? g_bc_write_idx : kHostBreadcrumbCount;
  u32 first = g_bc_write_idx - kept;
  // Six places per source character is the longest escape, so no breadcrumb is shortened here.
  char esc[kHostBreadcrumbText * 6 + 8];
  for (u32 i = 0; i < kept; i++) {
    const HostBreadcrumb& e = g_bc_ring[(first + i) % kHostBreadcrumbCount];
    host_report_json_escape(e.text, esc, sizeof esc);
    fprintf(f, "%s\n    {\"t_ms\": %u, \"msg\": \"%s\"}", i ? "," : "", e.t_ms, esc);
  }
  // The closing comma means that the caller has to write another member after this section for the
  // report to be valid JSON.
  fprintf(f, "\n  ]},\n");
  if (g_has_fatal) {
    char fesc[512 * 6 + 8];
    host_report_json_escape(g_fatal_msg, fesc, sizeof fesc);
    fprintf(f, "  \"fatal\": \"%s\",\n", fesc);
  }
}

namespace {

// Travels through the module callback; the count tells write_module whether a comma is due.
struct ModuleList {
  FILE* f;
  int written;
};

void write_module(const PlatformModule* m, void* context) {
  ModuleList* list = (ModuleList*)context;
  char path[1023 * 6 + 8];
  escape_cut(m->path, 1023, path, sizeof path);
  fprintf(list->f, "%s\n    {\"base\": %llu, \"size\": %llu, \"path\": \"%s\"}", list->written ? "," : "",
          (unsigned long long)m->base, (unsigned long long)m->size, path);
  list->written++;
}

const char* or_none(const char* s) { return s ? s : "(none)"; }

}  // namespace

void host_report_dump_json(FILE* f) {
  if (!f) return;
  char name[64], ver[64];
  {
    // Held only for copying the names. Querying the system and writing the file go on without it,
    // and host_report_dump_breadcrumbs_json takes it again.
    std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
    memcpy(name, g_game_name, sizeof name);
    memcpy(ver, g_build_version, sizeof ver);
  }
  char ename[128 * 6], ever[128 * 6];
  escape_cut(name, 127, ename, sizeof ename);
  escape_cut(ver, 127, ever, sizeof ever);
  // The executable has no link time stamp here; its file time stands for it.
  fprintf(f, "  \"build\": {\"game\": \"%s\", \"version\": \"%s\", \"file_time\": %u},\n", ename, ever,
          (u32)platform_executable_mtime());

  PlatformOsInfo os;
  platform_os_info(&os);
  u64 total = 0, avail = 0;
  platform_memory_info(&total, &avail);
  char brand[49 * 6];
  host_report_json_escape(os.cpu_brand, brand, sizeof brand);
  // The shift by 20 divides by 1048576, so 8589934592 is written as 8192.
  fprintf(f,
          "  \"os\": {\"platform\": \"linux\", \"version\": \"%u.%u.%u\", \"arch\": %u, \"cpus\": %u, "
          "\"cpu_brand\": \"%s\", \"ram_total_mb\": %llu, \"ram_avail_mb\": %llu},\n",
          os.version[0], os.version[1], os.version[2], os.arch, os.cpus, brand, (unsigned long long)(total >> 20),
          (unsigned long long)(avail >> 20));

  SDL_version compiled, linked;
  // This macro gives the version of the headers the program was built with, SDL_GetVersion that of
  // the library actually loaded; the two can differ with a shared SDL.
  SDL_VERSION(&compiled);
  SDL_GetVersion(&linked);
  char video[64 * 6], audio[64 * 6];
  // At a normal end SDL has already shut down: the drivers noted at start stand in.
  const char* now_video = SDL_GetCurrentVideoDriver();
  const char* now_audio = SDL_GetCurrentAudioDriver();
  escape_cut(now_video ? now_video : or_none(s_video_driver[0] ? s_video_driver : nullptr), 63, video, sizeof video);
  escape_cut(now_audio ? now_audio : or_none(s_audio_driver[0] ? s_audio_driver : nullptr), 63, audio, sizeof audio);
  fprintf(f,
          "  \"sdl\": {\"compiled\": \"%u.%u.%u\", \"linked\": \"%u.%u.%u\", \"video_driver\": \"%s\", "
          "\"audio_driver\": \"%s\"},\n",
          compiled.major, compiled.minor, compiled.patch, linked.major, linked.minor, linked.patch, video, audio);

  fputs("  \"modules\": [", f);
  ModuleList list = {f, 0};
  platform_for_each_module(write_module, &list, 256);
  fputs(list.written ? "\n  ],\n" : "],\n", f);

  host_report_dump_breadcrumbs_json(f);
}

const char* host_report_write_minidump(const PlatformFault*) { return nullptr; }

void host_report_utc_text(char* out, u64 size, const char* format, const char* fallback) {
  time_t now = time(nullptr);
  struct tm tm;
  // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the fallback
  // is copied then too. size must be at least 1.
  if (!gmtime_r(&now, &tm) || strftime(out, size, format, &tm) == 0) copy_cut(out, fallback, size - 1);
}

const char* host_report_preserve_crash_copy(const char* path) {
  static char s_path[768];
  if (!path) return nullptr;
  char stamp[32];
  host_report_utc_text(stamp, sizeof stamp, "%Y%m%d_%H%M%S", "unknown");
  char dir[512];
  {
    std::lock_guard<std::recursive_mutex> g(g_hr_mutex);
    memcpy(dir, g_output_directory, sizeof dir);
  }
  char target[768];
  // The longest result is 511 + 14 + 15 + 5 = 545 characters, so target is never cut. Two copies
  // within one second get the same name, and the later replaces the earlier.
  snprintf(target, sizeof target, "%s/crash_report_%s.json", dir, stamp);
  // The source is opened first so that a missing one leaves no empty target behind.
  FILE* in = fopen(path, "rb");
  if (!in) return nullptr;
  FILE* out = fopen(target, "wb");
  if (!out) {
    fclose(in);
    return nullptr;
  }
  char buf[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) ok = false;
  fclose(in);
  // Closing flushes the last buffered bytes, so a full disk may show up only here.
  if (fclose(out) != 0) ok = false;
  if (!ok) {
    // Half a report is removed, so that it can't be taken for a whole one.
    remove(target);
    return nullptr;
  }
  // The static buffer changes only on success; a path returned earlier stays valid until the next
  // successful copy.
  memcpy(s_path, target, sizeof s_path);
  return s_path;
}
