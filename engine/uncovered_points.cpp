// Uncovered native-block points: the set met by this run, the image's point list on
// disk (read once, merged, replaced whole through the crash-safe writer) and the one
// line per point on stderr. Never ends the process: a list it cannot read or write is
// reported and left as it was.
#include "engine/uncovered_points.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

// A point as one word: pc24 << 3 | m << 2 | x << 1 | e.
u32 point_key(u32 pc24, u8 m, u8 x, u8 e) { return (pc24 & 0xFFFFFF) << 3 | (m & 1) << 2 | (x & 1) << 1 | (e & 1); }

constexpr u64 kWriteIntervalNs = 1000000000ull;  // new points reach the disk at most once a second, and at exit

std::unordered_set<u32> s_met;  // this run's points
std::set<u32> s_listed;         // the list's points, sorted as written
UncoveredPointsStats s_stats{};
std::string s_path;
std::string s_program;  // the id of the program that missed the first point
bool s_ready = false;    // the path is made and the list read
bool s_usable = false;   // the list may be written
bool s_dirty = false;
bool s_exit_registered = false;
u64 s_last_write_ns = 0;

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The folder part of a program's image: its SHA-256, or its id when it carries none.
std::string image_folder(const NativeBlockProgram* program) {
  const char* sha = program->source_rom_sha256_hex;
  std::string part = sha && std::strlen(sha) == 64 ? std::string(sha) : std::string(program->id ? program->id : "");
  for (char& c : part)
    if (!(std::isalnum((unsigned char)c) || c == '-')) c = '_';
  return part.empty() ? "unknown" : part;
}

// Reads the list an earlier run wrote: entry lines only, '#' starts a comment. A
// line it cannot read keeps the file as it is for this run.
bool read_list(const std::string& path) {
  std::ifstream in(path);
  if (!in) return true;  // no list yet
  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    line_no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string w0, addr, k1, mode, k2, e;
    if (!(words >> w0)) continue;
    std::string rest;
    bool shape = w0 == "entry" && (words >> addr >> k1 >> mode >> k2 >> e) && !(words >> rest) && k1 == "mode" &&
                 k2 == "e" && addr.size() == 7 && addr[2] == ':' && mode.size() == 4 && mode[0] == 'M' &&
                 mode[2] == 'X' && (mode[1] == '0' || mode[1] == '1') && (mode[3] == '0' || mode[3] == '1') &&
                 (e == "0" || e == "1");
    for (size_t i = 0; shape && i < addr.size(); i++)
      if (i != 2 && !std::isxdigit((unsigned char)addr[i])) shape = false;
    if (!shape) {
      std::fprintf(stderr,
                   "[native-points] %s:%zu: expected 'entry BB:AAAA mode MxXy e 0|1': the list is kept as it is "
                   "and this run records no point\n",
                   path.c_str(), line_no);
      return false;
    }
    u32 pc = (u32)std::strtoul((addr.substr(0, 2) + addr.substr(3)).c_str(), nullptr, 16);
    s_listed.insert(point_key(pc, (u8)(mode[1] - '0'), (u8)(mode[3] - '0'), (u8)(e[0] - '0')));
  }
  return true;
}

void exit_flush() {
  uncovered_points_flush();
  uncovered_points_summary();
}

void prepare(const NativeBlockProgram* program) {
  s_ready = true;
  s_program = program->id ? program->id : "";
  std::string base;
  if (const char* dir = env_nonempty("OSTRELVANE_COVERAGE_DIR")) base = dir;
  else if (const char* local = env_nonempty("LOCALAPPDATA")) base = std::string(local) + "/ostrelvane-coverage";
  else base = "./ostrelvane-coverage";
  const std::string folder = base + "/" + image_folder(program);
  s_path = folder + "/native-points.entries";
  if (!platform_make_dirs(folder.c_str())) {
    std::fprintf(stderr, "[native-points] cannot make '%s': this run records no point\n", folder.c_str());
    return;
  }
  s_usable = read_list(s_path);
  s_stats.recorded = s_listed.size();
  if (s_usable && !s_exit_registered) {
    s_exit_registered = true;
    std::atexit(exit_flush);
  }
}

}  // namespace

void uncovered_points_note(const NativeBlockProgram* program, u32 pc24, u8 m, u8 x, u8 e) {
  s_stats.steps++;
  const u32 key = point_key(pc24, m, x, e);
  if (!s_met.insert(key).second) return;
  s_stats.points++;
  if (!s_ready && program) prepare(program);
  std::fprintf(stderr,
               "[native-blocks69] $%02X:%04X (m=%u x=%u e=%u) is not covered by the native-block program: "
               "interpreted; the next build covers it\n",
               (pc24 >> 16) & 0xFF, pc24 & 0xFFFF, m & 1, x & 1, e & 1);
  if (!s_usable || !s_listed.insert(key).second) return;
  s_stats.recorded = s_listed.size();
  s_dirty = true;
  const u64 now = platform_monotonic_ns();
  if (s_stats.writes == 0 || now - s_last_write_ns >= kWriteIntervalNs) uncovered_points_flush();
}

bool uncovered_points_flush() {
  if (!s_dirty || !s_usable) return true;
  bool ok = platform_replace_file_printed(s_path.c_str(), [](FILE* f) {
    std::fprintf(f,
                 "# Points the native-block program %s left to the interpreter, recorded by the runs of this "
                 "image.\n# tools/recomp --manifest reads them as entries: the next build covers them.\n",
                 s_program.c_str());
    for (u32 key : s_listed)
      std::fprintf(f, "entry %02X:%04X mode M%uX%u e %u\n", (key >> 19) & 0xFF, (key >> 3) & 0xFFFF, (key >> 2) & 1,
                   (key >> 1) & 1, key & 1);
  });
  s_last_write_ns = platform_monotonic_ns();
  if (!ok) {
    s_stats.write_failures++;
    std::fprintf(stderr, "[native-points] cannot write '%s': the list is kept as it was\n", s_path.c_str());
    return false;
  }
  s_stats.writes++;
  s_dirty = false;
  return true;
}

void uncovered_points_stats_get(UncoveredPointsStats* out) {
  if (out) *out = s_stats;
}

std::string uncovered_points_path() { return s_path; }

void uncovered_points_summary() {
  if (!s_stats.points) return;
  std::fprintf(stderr,
               "[native-blocks69] uncovered schema=1 interpreted_steps=%llu points=%llu recorded=%llu "
               "write_failures=%llu list=%s\n",
               (unsigned long long)s_stats.steps, (unsigned long long)s_stats.points,
               (unsigned long long)s_stats.recorded, (unsigned long long)s_stats.write_failures,
               s_usable ? s_path.c_str() : "none");
}

void uncovered_points_forget_for_tests() {
  s_met.clear();
  s_listed.clear();
  s_stats = UncoveredPointsStats{};
  s_path.clear();
  s_program.clear();
  s_ready = s_usable = s_dirty = false;
  s_last_write_ns = 0;
}
