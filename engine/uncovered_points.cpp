// Uncovered native-block points: the set met by this run, the image's point list on
// disk (read once, merged, replaced whole through the crash-safe writer) and the one
// line per point on stderr. Never ends the process: a list it cannot read or write is
// reported and left as it was.
#include "engine/uncovered_points.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "platform/atomic_file.h"
#include "guest/cpu_bus.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

// A point as one word: pc24 << 3 | m << 2 | x << 1 | e.
u32 point_key(u32 pc24, u8 m, u8 x, u8 e) { return (pc24 & 0xFFFFFF) << 3 | (m & 1) << 2 | (x & 1) << 1 | (e & 1); }

constexpr u64 kWriteIntervalNs = 1000000000ull;  // new points reach the disk at most once a second, and at exit

// Code run from work RAM as its bytes stood when its first point was met: a copy of a
// ROM span ('ram 7E:AAAA BB:AAAA LENGTH') or, where no span of the image holds them
// (code the program built or changed there), the bytes themselves ('ram 7E:AAAA bytes
// HEX', as a capture's RAM-routine snapshot holds them), so the next build translates
// the code with its guard.
struct RamCopy {
  u32 at;      // work-RAM offset, 0..$1FFFF
  u32 from;    // the ROM address the bytes were copied from (bytes empty)
  u32 length;
  std::vector<u8> bytes;  // the code's own bytes, when no ROM span holds them
};
constexpr u32 kRamMinMatch = 4;        // fewer bytes than this name no source
constexpr u32 kRamMaxLength = 0x1000;  // a longer match is cut here
constexpr u32 kRamMaxBytes = 512;      // code recorded by its bytes: at most a snapshot's
constexpr u32 kRamFillerRun = 8;       // a run of $00 or $FF this long ends the copy

// One point list: a native-block program's (its points, DIR/SHA256/native-points-ID.entries)
// or the module's (the targets it has no body for, DIR/SHA256/module-points.entries).
// Each program of an image records its own, so the next build gives each program its
// own points (the camera program's come from patched code).
struct PointList {
  std::string owner;  // the program's or the module's id
  bool module = false;
  std::unordered_set<u32> met;  // this run's points
  std::set<u32> listed;         // the list's points, sorted as written
  std::vector<RamCopy> ram;     // the list's work-RAM code, in the order found
  UncoveredPointsStats stats{};
  std::string path;
  bool usable = false;  // the path is made, the list read and it may be written
  bool dirty = false;
  u64 last_write_ns = 0;
};

std::deque<PointList> s_lists;  // stable references
const NativeBlockProgram* s_last_program = nullptr;  // the program of the last point, and its list
PointList* s_last_list = nullptr;
const ProgramModule* s_last_module = nullptr;  // the module of the last target, and its list
PointList* s_last_module_list = nullptr;
bool s_exit_registered = false;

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

// Banks $7E and $7F are work RAM, and the low half of banks $00-$3F and $80-$BF
// is the system area, on every board the recompiler maps.
bool rom_source_on_any_board(u32 a24) {
  const u32 bank = a24 >> 16 & 0xFF;
  return bank != 0x7E && bank != 0x7F && ((bank & 0x40) != 0 || (a24 & 0xFFFF) >= 0x8000);
}

// "BB:AAAA" in hexadecimal.
bool hex_address(const std::string& text, u32* out) {
  if (text.size() != 7 || text[2] != ':') return false;
  for (size_t i = 0; i < text.size(); i++)
    if (i != 2 && !std::isxdigit((unsigned char)text[i])) return false;
  *out = (u32)std::strtoul((text.substr(0, 2) + text.substr(3)).c_str(), nullptr, 16);
  return true;
}

// Reads the list an earlier run wrote: entry lines only, '#' starts a comment. A
// line it cannot read keeps the file as it is for this run.
bool read_list(PointList& list, const std::string& path) {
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
    if (w0 == "ram") {
      std::string at, from, len;
      u32 at24 = 0, rom_at = 0;
      bool ok = (words >> at >> from >> len) && !(words >> rest) && hex_address(at, &at24) &&
                (at24 >> 16 == 0x7E || at24 >> 16 == 0x7F);
      const bool hex = len.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
      RamCopy copy{at24 - 0x7E0000, 0, 0, {}};
      if (ok && from == "bytes") {
        ok = hex && !len.empty() && len.size() % 2 == 0 && len.size() <= 2 * kRamMaxBytes &&
             copy.at + len.size() / 2 <= kWramSize;
        for (size_t i = 0; ok && i < len.size(); i += 2)
          copy.bytes.push_back((u8)std::strtoul(len.substr(i, 2).c_str(), nullptr, 16));
        copy.length = (u32)copy.bytes.size();
      } else {
        // As the recompiler reads the line: at most five digits, a source that is
        // ROM on every board (not banks $7E and $7F, not the low half of a bank
        // that maps the system area there) and a copy that ends inside work RAM
        // (else the next build refuses the whole list).
        ok = ok && hex_address(from, &rom_at) && rom_source_on_any_board(rom_at) && hex && len.size() <= 5;
        unsigned long length = ok ? std::strtoul(len.c_str(), nullptr, 16) : 0;
        ok = ok && length > 0 && length <= 0x10000 && copy.at + length <= kWramSize;
        copy.from = rom_at;
        copy.length = (u32)length;
      }
      if (!ok) {
        std::fprintf(stderr,
                     "[native-points] %s:%zu: expected 'ram 7E:AAAA BB:AAAA LENGTH' (hexadecimal) or 'ram 7E:AAAA "
                     "bytes HEX': the list is kept as it is and this run records no point\n",
                     path.c_str(), line_no);
        return false;
      }
      list.ram.push_back(std::move(copy));
      continue;
    }
    u32 pc = 0;
    const bool shape = w0 == "entry" && (words >> addr >> k1 >> mode >> k2 >> e) && !(words >> rest) &&
                       k1 == "mode" && k2 == "e" && hex_address(addr, &pc) && mode.size() == 4 && mode[0] == 'M' &&
                       mode[2] == 'X' && (mode[1] == '0' || mode[1] == '1') && (mode[3] == '0' || mode[3] == '1') &&
                       (e == "0" || e == "1");
    if (!shape) {
      std::fprintf(stderr,
                   "[native-points] %s:%zu: expected 'entry BB:AAAA mode MxXy e 0|1': the list is kept as it is "
                   "and this run records no point\n",
                   path.c_str(), line_no);
      return false;
    }
    list.listed.insert(point_key(pc, (u8)(mode[1] - '0'), (u8)(mode[3] - '0'), (u8)(e[0] - '0')));
  }
  return true;
}

// The work-RAM offset of a CPU address, or -1 where it is not work RAM.
int wram_offset(u32 pc24) {
  const u32 bank = pc24 >> 16 & 0xFF, addr = pc24 & 0xFFFF;
  if (bank == 0x7E || bank == 0x7F) return (int)((bank - 0x7E) << 16 | addr);
  if (!(bank & 0x40) && addr < 0x2000) return (int)addr;
  return -1;
}

// The ROM address of an image offset on a plain LoROM or HiROM board (0 when none).
bool rom_address(const Cart* cart, u32 offset, u32* out) {
  if (cart->type == kCartLoRom) {
    u32 bank = offset >> 15;
    if (bank >= 0x7E) bank |= 0x80;
    *out = bank << 16 | 0x8000 | (offset & 0x7FFF);
    return bank <= 0xFF;
  }
  if (cart->type == kCartHiRom) {
    *out = (0xC0 | offset >> 16) << 16 | (offset & 0xFFFF);
    return (offset >> 16) < 0x40;
  }
  return false;
}

// A point in work RAM outside every copy found so far: the bytes from it on are
// matched against the image, and the longest exact match (within one ROM bank
// window, at least kRamMinMatch bytes, ended by a run of filler) is recorded as the
// copy's source. Bytes that match no span of the image record nothing.
void note_ram_copy(PointList& list, u32 pc24) {
  const int at = wram_offset(pc24);
  if (at < 0) return;
  for (const RamCopy& r : list.ram)
    if ((u32)at >= r.at && (u32)at < r.at + r.length) return;
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  if (!cart || !cart->rom || cart->romSize == 0) return;
  const u32 window = cart->type == kCartHiRom ? 0x10000u : 0x8000u;
  u32 best = 0, best_offset = 0;
  for (u32 o = 0; o + kRamMinMatch <= cart->romSize; o++) {
    if (cart->rom[o] != g_ram[at]) continue;
    u32 n = 0, filler = 0;
    const u32 limit = std::min({kRamMaxLength, window - (o & (window - 1)), cart->romSize - o, kWramSize - (u32)at});
    while (n < limit && cart->rom[o + n] == g_ram[at + n]) {
      filler = cart->rom[o + n] == 0x00 || cart->rom[o + n] == 0xFF ? filler + 1 : 0;
      n++;
      if (filler == kRamFillerRun) {
        n -= filler;
        break;
      }
    }
    if (n >= kRamMinMatch && n > best) {
      best = n;
      best_offset = o;
    }
  }
  u32 from = 0;
  if (best && rom_address(cart, best_offset, &from)) {
    list.ram.push_back(RamCopy{(u32)at, from, best, {}});
    list.dirty = true;
    std::fprintf(stderr, "[native-points] work RAM $%02X:%04X holds a copy of $%02X:%04X (%u bytes): recorded\n",
                 0x7E + (at >> 16), at & 0xFFFF, from >> 16, from & 0xFFFF, best);
    return;
  }
  // Code no span of the image holds: its bytes as they stand, up to a run of filler,
  // the end of its bank or a snapshot's length.
  RamCopy code{(u32)at, 0, 0, {}};
  const u32 limit = std::min(kRamMaxBytes, 0x10000u - ((u32)at & 0xFFFF));
  u32 filler = 0;
  for (u32 n = 0; n < limit; n++) {
    const u8 b = g_ram[at + n];
    code.bytes.push_back(b);
    filler = b == 0x00 || b == 0xFF ? filler + 1 : 0;
    if (filler == kRamFillerRun) {
      code.bytes.resize(code.bytes.size() - filler);
      break;
    }
  }
  if (code.bytes.empty()) code.bytes.push_back(g_ram[at]);
  code.length = (u32)code.bytes.size();
  std::fprintf(stderr,
               "[native-points] work RAM $%02X:%04X holds code that is no copy of the image (%u bytes): its bytes are "
               "recorded\n",
               0x7E + (at >> 16), at & 0xFFFF, code.length);
  list.ram.push_back(std::move(code));
  list.dirty = true;
}

bool flush(PointList& list) {
  if (!list.dirty || !list.usable) return true;
  bool ok = platform_replace_file_printed(list.path.c_str(), [&list](FILE* f) {
    if (list.module)
      std::fprintf(f,
                   "# Targets the module %s has no translated body for, recorded by the runs of this image.\n# "
                   "tools/recomp --manifest reads them as entries: the next build gives them bodies.\n",
                   list.owner.c_str());
    else
      std::fprintf(f,
                   "# Points the program %s left to the interpreter, recorded by the runs of this image.\n# "
                   "tools/recomp --manifest reads them as entries: the next build covers them.\n",
                   list.owner.c_str());
    for (const RamCopy& r : list.ram) {
      if (r.bytes.empty()) {
        std::fprintf(f, "ram %02X:%04X %02X:%04X %X\n", 0x7E + (r.at >> 16), r.at & 0xFFFF, (r.from >> 16) & 0xFF,
                     r.from & 0xFFFF, r.length);
        continue;
      }
      std::fprintf(f, "ram %02X:%04X bytes ", 0x7E + (r.at >> 16), r.at & 0xFFFF);
      for (u8 b : r.bytes) std::fprintf(f, "%02X", b);
      std::fputc('\n', f);
    }
    for (u32 key : list.listed)
      std::fprintf(f, "entry %02X:%04X mode M%uX%u e %u\n", (key >> 19) & 0xFF, (key >> 3) & 0xFFFF, (key >> 2) & 1,
                   (key >> 1) & 1, key & 1);
  });
  list.last_write_ns = platform_monotonic_ns();
  if (!ok) {
    list.stats.write_failures++;
    std::fprintf(stderr, "[native-points] cannot write '%s': the list is kept as it was\n", list.path.c_str());
    return false;
  }
  list.stats.writes++;
  list.dirty = false;
  return true;
}

void exit_flush() {
  uncovered_points_flush();
  uncovered_points_summary();
}

// A file name part of an id: its letters, digits, '-' and '_'.
std::string file_part(const std::string& id) {
  std::string part = id;
  for (char& c : part)
    if (!(std::isalnum((unsigned char)c) || c == '-' || c == '_')) c = '_';
  return part.empty() ? "unknown" : part;
}

// The list of `owner` (made, and read from `image`'s folder, at its first point).
PointList& list_of(const char* owner, bool module, const std::string& image) {
  const std::string id = owner ? owner : "";
  for (PointList& l : s_lists)
    if (l.module == module && l.owner == id) return l;
  PointList& list = s_lists.emplace_back();
  list.owner = id;
  list.module = module;
  std::string base;
  if (const char* dir = env_nonempty("OSTRELVANE_COVERAGE_DIR")) base = dir;
  else if (const char* local = env_nonempty("LOCALAPPDATA")) base = std::string(local) + "/ostrelvane-coverage";
  else base = "./ostrelvane-coverage";
  const std::string folder = base + "/" + image;
  list.path = folder + (module ? "/module-points.entries" : "/native-points-" + file_part(id) + ".entries");
  if (!platform_make_dirs(folder.c_str())) {
    std::fprintf(stderr, "[native-points] cannot make '%s': this run records no point\n", folder.c_str());
    return list;
  }
  list.usable = read_list(list, list.path);
  list.stats.recorded = list.listed.size();
  if (list.usable && !s_exit_registered) {
    s_exit_registered = true;
    std::atexit(exit_flush);
  }
  return list;
}

// Records a point met for the first time by this run (the list keeps it for the next
// build), with the copy its bytes are when it runs from work RAM.
void record(PointList& list, u32 key, u32 pc24) {
  if (list.usable) note_ram_copy(list, pc24);
  if (!list.usable || !list.listed.insert(key).second) {
    if (list.dirty) flush(list);
    return;
  }
  list.stats.recorded = list.listed.size();
  list.dirty = true;
  const u64 now = platform_monotonic_ns();
  if (list.stats.writes == 0 || now - list.last_write_ns >= kWriteIntervalNs) flush(list);
}

}  // namespace

void uncovered_points_note(const NativeBlockProgram* program, u32 pc24, u8 m, u8 x, u8 e) {
  if (!program) return;
  if (program != s_last_program) {
    s_last_list = &list_of(program->id, false, image_folder(program));
    s_last_program = program;
  }
  PointList& list = *s_last_list;
  list.stats.steps++;
  const u32 key = point_key(pc24, m, x, e);
  if (!list.met.insert(key).second) return;
  list.stats.points++;
  std::fprintf(stderr,
               "[native-blocks69] $%02X:%04X (m=%u x=%u e=%u) is not covered by the native-block program: "
               "interpreted; the next build covers it\n",
               (pc24 >> 16) & 0xFF, pc24 & 0xFFFF, m & 1, x & 1, e & 1);
  record(list, key, pc24);
}

void uncovered_points_note_call(const ProgramModule* module, u32 pc24, u8 m, u8 x, u8 e) {
  if (!module) return;
  if (module != s_last_module) {
    static const char kHex[] = "0123456789abcdef";
    std::string sha;
    for (u8 b : module->rom_sha256) {
      sha += kHex[b >> 4];
      sha += kHex[b & 15];
    }
    s_last_module_list = &list_of(module->id, true, sha);
    s_last_module = module;
  }
  PointList& list = *s_last_module_list;
  const u32 key = point_key(pc24, m, x, e);
  if (!list.met.insert(key).second) return;
  list.stats.points++;
  std::fprintf(stderr,
               "[program-module] $%02X:%04X (m=%u x=%u e=%u) has no translated body: interpreted; the next build "
               "gives it one\n",
               (pc24 >> 16) & 0xFF, pc24 & 0xFFFF, m & 1, x & 1, e & 1);
  record(list, key, pc24);
}

bool uncovered_points_flush() {
  bool ok = true;
  for (PointList& l : s_lists) ok = flush(l) && ok;
  return ok;
}

void uncovered_points_stats_get(UncoveredPointsStats* out) {
  if (!out) return;
  *out = UncoveredPointsStats{};
  for (const PointList& l : s_lists) {
    out->steps += l.stats.steps;
    out->points += l.stats.points;
    out->recorded += l.stats.recorded;
    out->writes += l.stats.writes;
    out->write_failures += l.stats.write_failures;
  }
}

std::string uncovered_points_path() { return s_lists.empty() ? std::string() : s_lists.front().path; }

void uncovered_points_summary() {
  for (const PointList& l : s_lists) {
    if (!l.stats.points) continue;
    const char* list = l.usable ? l.path.c_str() : "none";
    if (l.module)
      std::fprintf(stderr,
                   "[program-module] uncovered schema=1 module=%s targets=%llu recorded=%llu write_failures=%llu "
                   "list=%s\n",
                   l.owner.c_str(), (unsigned long long)l.stats.points, (unsigned long long)l.stats.recorded,
                   (unsigned long long)l.stats.write_failures, list);
    else
      std::fprintf(stderr,
                   "[native-blocks69] uncovered schema=1 program=%s interpreted_steps=%llu points=%llu recorded=%llu "
                   "write_failures=%llu list=%s\n",
                   l.owner.c_str(), (unsigned long long)l.stats.steps, (unsigned long long)l.stats.points,
                   (unsigned long long)l.stats.recorded, (unsigned long long)l.stats.write_failures, list);
  }
}

void uncovered_points_forget_for_tests() {
  s_lists.clear();
  s_last_program = nullptr;
  s_last_list = nullptr;
  s_last_module = nullptr;
  s_last_module_list = nullptr;
}
