// The breadcrumb ring and the fatal message of the host report. One lock
// guards ring, counter, time base and message; it is re-entrant so that a
// crash handler on a thread holding it can still write.
#include "host/host_report.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace {

// Keeps a short timestamped trail of events and the last fatal message in memory, and echoes each
// event to standard error. Init and fatal store their text under the lock, then log it through the
// breadcrumb function. The write index counts every breadcrumb since the start; its remainder by
// the ring size picks the slot, so new entries replace the oldest. Readers derive the surviving
// range from that count, and the JSON dump walks it under the same lock.
struct HostReport {
  std::recursive_mutex lock;
  char game_name[64] = "unknown";
  char build_version[64] = "dev";
  char fatal_msg[512] = {};
  u8 has_fatal = 0;
  HostBreadcrumb ring[kHostBreadcrumbCount] = {};
  u32 write_idx = 0;
  bool have_base = false;
  u64 base_ms = 0;
};

HostReport& report() {
  static HostReport* r = new HostReport();  // lives for the whole process
  return *r;
}

// Cuts text that is too long and always terminates it, so `dst` needs `max_chars` + 1 bytes:
// callers pass 63 for a 64-byte array. `src` must not be null.
void copy_cut(char* dst, const char* src, size_t max_chars) {
  size_t n = strnlen(src, max_chars);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void host_report_breadcrumb(const char* format, ...) {
  char text[kHostBreadcrumbText];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  // A formatting error leaves an empty breadcrumb that still takes a slot and a timestamp.
  if (n < 0) text[0] = '\0';
  HostReport& r = report();
  u32 t_ms;
  {
    std::lock_guard<std::recursive_mutex> g(r.lock);
    u64 now = platform_monotonic_ms();
    // The first breadcrumb sets the time base, so times are relative to it and it reads +0.000s.
    if (!r.have_base) {
      r.have_base = true;
      r.base_ms = now;
    }
    t_ms = (u32)(now - r.base_ms);
    HostBreadcrumb& e = r.ring[r.write_idx % kHostBreadcrumbCount];
    e.t_ms = t_ms;
    memcpy(e.text, text, sizeof text);
    r.write_idx++;
  }
  fprintf(stderr, "[host +%u.%03us] %s\n", t_ms / 1000, t_ms % 1000, text);
  fflush(stdout);
  fflush(stderr);
}

void host_report_init(const char* game_name, const char* version) {
  HostReport& r = report();
  {
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // A null argument keeps the previous value, at first "unknown" or "dev".
    if (game_name) copy_cut(r.game_name, game_name, 63);
    if (version) copy_cut(r.build_version, version, 63);
  }
  host_report_breadcrumb("host_report: %s %s", r.game_name, r.build_version);
}

void host_report_fatal(const char* message) {
  HostReport& r = report();
  {
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // A later fatal message replaces an earlier one.
    copy_cut(r.fatal_msg, message ? message : "(null)", 511);
    r.has_fatal = 1;
  }
  host_report_breadcrumb("FATAL: %s", r.fatal_msg);
}

u8 host_report_has_fatal() { return report().has_fatal; }

u32 host_report_breadcrumb_total() {
  HostReport& r = report();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  return r.write_idx;
}

u32 host_report_breadcrumb_events(HostBreadcrumb* out, u32 max) {
  HostReport& r = report();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  u32 kept = r.write_idx < kHostBreadcrumbCount ? r.write_idx : kHostBreadcrumbCount;
  u32 n = kept < max ? kept : max;
  // Index of the oldest kept entry: once three more than the ring size were written, this is 3 and
  // the copy wraps from the last slot to slots 0 to 2. A small `max` therefore yields the oldest
  // entries, not the newest.
  u32 first = r.write_idx - kept;
  for (u32 i = 0; i < n; i++) out[i] = r.ring[(first + i) % kHostBreadcrumbCount];
  return n;
}

void host_report_json_escape(const char* in, char* out, u64 capacity) {
  if (!out || capacity == 0) return;
  u64 o = 0;
  // Reading unsigned bytes lets UTF-8 bytes from 0x80 up pass unchanged instead of comparing as
  // negative control codes.
  for (const u8* p = (const u8*)(in ? in : ""); *p; p++) {
    if (capacity - o < 6) break;
    u8 c = *p;
    switch (c) {
      case '\t': out[o++] = '\\'; out[o++] = 't'; break;
      case '\n': out[o++] = '\\'; out[o++] = 'n'; break;
      case '\r': out[o++] = '\\'; out[o++] = 'r'; break;
      case '"': out[o++] = '\\'; out[o++] = '"'; break;
      case '\\': out[o++] = '\\'; out[o++] = '\\'; break;
      default:
        if (c < 0x20) {
          snprintf(out + o, 7, "\\u%04x", c);
          o += 6;
        } else {
          out[o++] = (char)c;
        }
    }
  }
  out[o < capacity ? o : capacity - 1] = '\0';
}

// Writes members of a JSON object the caller has already opened; each ends in a comma, so the
// caller must add another member before closing it.
void host_report_dump_breadcrumbs_json(FILE* f) {
  HostReport& r = report();
  std::lock_guard<std::recursive_mutex> g(r.lock);
  fprintf(f, "  \"breadcrumbs\": {\"write_idx\": %u, \"events\": [", r.write_idx);
  u32 kept = r.write_idx < kHostBreadcrumbCount ? r.write_idx : kHostBreadcrumbCount;
  u32 first = r.write_idx - kept;
  // Six bytes per character is the worst case, so escaping never shortens a message here.
  char esc[kHostBreadcrumbText * 6 + 8];
  for (u32 i = 0; i < kept; i++) {
    const HostBreadcrumb& e = r.ring[(first + i) % kHostBreadcrumbCount];
    host_report_json_escape(e.text, esc, sizeof esc);
    fprintf(f, "%s\n    {\"t_ms\": %u, \"msg\": \"%s\"}", i ? "," : "", e.t_ms, esc);
  }
  fprintf(f, "\n  ]},\n");
  if (r.has_fatal) {
    char fesc[512 * 6 + 8];
    host_report_json_escape(r.fatal_msg, fesc, sizeof fesc);
    fprintf(f, "  \"fatal\": \"%s\",\n", fesc);
  }
}
