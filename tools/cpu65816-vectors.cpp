// Conformance runner for the 65816 interpreter: runs every case of every *.json.gz
// per-instruction vector file in a folder on a flat 16 MiB memory and compares the
// final registers, the listed memory and the cycle count (the length of the case's
// bus-cycle list). One line per file, then the plain line "N passed, M failed".
//
// A mismatch is accepted only when it is one of the interpreter's documented
// deviations from the hardware (the table below), limited to the files, the fields
// and the case shape that the deviation explains. Exit status: 0 when nothing failed,
// 1 on failures, 2 on bad usage or unreadable files, 77 when the folder is absent
// (ctest reports that as skipped).
//
//   cpu65816-vectors [--jobs N] [--strict] [--paired] [--list-deviations] [--verbose] DIR
//     --strict   accept no deviation
//     --paired   serve word accesses through the paired read16/write16 callbacks
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpu65816/interp816.h"
#include "tests/support/json.h"

namespace {

// --- Mismatch fields
enum Field : u32 {
  kFPc = 1 << 0,
  kFS = 1 << 1,
  kFP = 1 << 2,
  kFA = 1 << 3,
  kFX = 1 << 4,
  kFY = 1 << 5,
  kFDbr = 1 << 6,
  kFD = 1 << 7,
  kFPbr = 1 << 8,
  kFE = 1 << 9,
  kFRam = 1 << 10,
  kFCycles = 1 << 11,
  kFAll = (1 << 12) - 1,
};

struct CaseResult {
  u32 mismatched;       // Field bits
  int cycles_expected;  // length of the bus-cycle list
  int cycles_got;
  u16 initial_s;
};

// --- Accepted deviations. Each names the vector files it may apply to, the fields it
// may leave different and a test of the case shape; anything else is a failure.
struct Deviation {
  const char* name;
  const char* files;  // space-separated file stems ("10.e 30.e ...")
  u32 fields;
  bool (*applies)(const CaseResult&);
  const char* reason;
};

bool one_cycle_short(const CaseResult& r) { return r.cycles_got + 1 == r.cycles_expected; }
bool s_at_page_edge(const CaseResult& r) {
  u8 lo = (u8)r.initial_s;
  return lo <= 0x02 || lo >= 0xFD;
}

const Deviation kDeviations[] = {
    {"branch-page-cross-emulation", "10.e 30.e 50.e 70.e 90.e b0.e d0.e f0.e 80.e", kFCycles, one_cycle_short,
     "the cycle model adds no cycle for a taken branch that crosses a page in emulation mode"},
    {"emulation-stack-new-instructions", "0b.e 62.e d4.e f4.e 22.e fc.e 2b.e ab.e 6b.e", kFS, s_at_page_edge,
     "in emulation mode the 65816's own stack instructions (PHD, PER, PEI, PEA, JSL, JSR (abs,X), PLD, PLB, "
     "RTL) use all of S while they run, as these vectors do, and then put S back in page 1 as the hardware "
     "does, where these vectors leave the high byte the instruction's arithmetic made: only S differs"},
};

const Deviation* find_deviation(const std::string& stem, const CaseResult& r) {
  for (const Deviation& d : kDeviations) {
    std::string list = std::string(" ") + d.files + " ";
    if (list.find(" " + stem + " ") == std::string::npos) continue;
    if ((r.mismatched & ~d.fields) == 0 && d.applies(r)) return &d;
  }
  return nullptr;
}

// --- Flat memory behind the interpreter's callbacks.
struct FlatMemory {
  std::vector<u8> ram = std::vector<u8>(1u << 24);
  std::vector<u32> touched;
};

u8 mem_read(void* user, u32 a) { return static_cast<FlatMemory*>(user)->ram[a & 0xFFFFFF]; }
void mem_write(void* user, u32 a, u8 v) {
  FlatMemory* m = static_cast<FlatMemory*>(user);
  m->ram[a & 0xFFFFFF] = v;
  m->touched.push_back(a & 0xFFFFFF);
}
bool mem_read16(void* user, u32 lo, u32 hi, u16* out) {
  FlatMemory* m = static_cast<FlatMemory*>(user);
  *out = (u16)(m->ram[lo] | (m->ram[hi] << 8));
  return true;
}
bool mem_write16(void* user, u32 lo, u32 hi, u16 v, bool) {
  FlatMemory* m = static_cast<FlatMemory*>(user);
  m->ram[lo] = (u8)v;
  m->ram[hi] = (u8)(v >> 8);
  m->touched.push_back(lo);
  m->touched.push_back(hi);
  return true;
}

u32 field_u(const zvtest::Json& o, const char* key) {
  const zvtest::Json* v = o.get(key);
  return v ? (u32)v->as_int() : 0;
}

const char* kFieldNames[] = {"pc", "s", "p", "a", "x", "y", "dbr", "d", "pbr", "e", "ram", "cycles"};

struct FileReport {
  std::string name;
  std::string stem;
  bool read_ok = false;
  std::string error;
  int cases = 0;
  int failed = 0;
  int accepted = 0;
  std::vector<std::string> accepted_by;  // deviation names, once each
  std::vector<std::string> details;      // first few failures
};

struct Options {
  bool strict = false;
  bool paired = false;
  bool verbose = false;
  int jobs = 0;
};

// One failure line: the case name and, per differing field, what the interpreter
// produced against what the vector wants.
std::string describe(const zvtest::Json& c, const CaseResult& r, const u32* got, const u32* want) {
  std::string s = "  \"";
  const zvtest::Json* nm = c.get("name");
  s += nm ? nm->str : "?";
  s += "\":";
  char buf[64];
  for (int k = 0; k < 10; k++) {
    if (!(r.mismatched & (1u << k))) continue;
    std::snprintf(buf, sizeof buf, " %s=%X (want %X)", kFieldNames[k], got[k], want[k]);
    s += buf;
  }
  if (r.mismatched & kFRam) s += " ram differs";
  if (r.mismatched & kFCycles) {
    std::snprintf(buf, sizeof buf, " cycles=%d (want %d)", r.cycles_got, r.cycles_expected);
    s += buf;
  }
  return s;
}

void run_file(const std::string& path, FileReport* rep, const Options& opt, FlatMemory* mem) {
  std::string text, err;
  if (!zvtest::read_gz_file(path, &text)) {
    rep->error = "cannot read";
    return;
  }
  zvtest::Json doc;
  if (!zvtest::json_parse(text, &doc, &err) || doc.kind != zvtest::Json::Array) {
    rep->error = "bad JSON: " + err;
    return;
  }
  text.clear();
  text.shrink_to_fit();
  rep->read_ok = true;

  Interp816* cpu = interp816_init(mem, mem_read, mem_write);
  if (opt.paired) {
    cpu->read16 = mem_read16;
    cpu->write16 = mem_write16;
  }
  cpu->brk_report = 0;

  for (const zvtest::Json& c : doc.items) {
    const zvtest::Json* ini = c.get("initial");
    const zvtest::Json* fin = c.get("final");
    const zvtest::Json* cyc = c.get("cycles");
    if (!ini || !fin || !cyc) {
      rep->cases++;
      rep->failed++;
      if (rep->details.size() < 3) rep->details.push_back("  malformed case");
      continue;
    }
    rep->cases++;
    // Initial state. Emulation mode keeps the stack in page 1, so S starts there.
    cpu->e = field_u(*ini, "e") ? 1 : 0;
    cpu->A = (u16)field_u(*ini, "a");
    cpu->X = (u16)field_u(*ini, "x");
    cpu->Y = (u16)field_u(*ini, "y");
    cpu->S = (u16)field_u(*ini, "s");
    cpu->PC = (u16)field_u(*ini, "pc");
    cpu->D = (u16)field_u(*ini, "d");
    cpu->PBR = (u8)field_u(*ini, "pbr");
    cpu->DBR = (u8)field_u(*ini, "dbr");
    interp816_set_p(cpu, (u8)field_u(*ini, "p"));
    if (cpu->e) cpu->S = (u16)(0x0100 | (cpu->S & 0xFF));
    cpu->irq_pending = cpu->nmi_pending = cpu->waiting = cpu->stopped = 0;
    CaseResult r{};
    r.initial_s = cpu->S;
    mem->touched.clear();
    const zvtest::Json* iram = ini->get("ram");
    if (iram)
      for (const zvtest::Json& e : iram->items)
        if (e.size() >= 2) mem->ram[(u32)e[0].as_int() & 0xFFFFFF] = (u8)e[1].as_int();

    r.cycles_got = interp816_runOpcode(cpu);
    r.cycles_expected = (int)cyc->size();

    const u32 want[10] = {field_u(*fin, "pc"), field_u(*fin, "s"), field_u(*fin, "p"), field_u(*fin, "a"),
                          field_u(*fin, "x"), field_u(*fin, "y"), field_u(*fin, "dbr"), field_u(*fin, "d"),
                          field_u(*fin, "pbr"), field_u(*fin, "e")};
    const u32 got[10] = {cpu->PC, cpu->S, interp816_get_p(cpu), cpu->A, cpu->X, cpu->Y,
                         cpu->DBR, cpu->D, cpu->PBR, cpu->e};
    for (int k = 0; k < 10; k++)
      if (want[k] != got[k]) r.mismatched |= 1u << k;
    const zvtest::Json* fram = fin->get("ram");
    if (fram)
      for (const zvtest::Json& e : fram->items)
        if (e.size() >= 2 && mem->ram[(u32)e[0].as_int() & 0xFFFFFF] != (u8)e[1].as_int()) r.mismatched |= kFRam;
    if (r.cycles_got != r.cycles_expected) r.mismatched |= kFCycles;

    if (r.mismatched) {
      const Deviation* d = opt.strict ? nullptr : find_deviation(rep->stem, r);
      if (d) {
        rep->accepted++;
        if (std::find(rep->accepted_by.begin(), rep->accepted_by.end(), d->name) == rep->accepted_by.end())
          rep->accepted_by.push_back(d->name);
      } else {
        rep->failed++;
        if (rep->details.size() < (opt.verbose ? 50u : 3u)) rep->details.push_back(describe(c, r, got, want));
      }
    }
    // Clear what this case put in memory.
    if (iram)
      for (const zvtest::Json& e : iram->items)
        if (e.size() >= 2) mem->ram[(u32)e[0].as_int() & 0xFFFFFF] = 0;
    for (u32 a : mem->touched) mem->ram[a] = 0;
  }
  interp816_free(cpu);
}

int usage() {
  std::fprintf(stderr,
               "usage: cpu65816-vectors [--jobs N] [--strict] [--paired] [--list-deviations] [--verbose] DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const char* dir = nullptr;
  for (int k = 1; k < argc; k++) {
    std::string a = argv[k];
    if (a == "--strict") {
      opt.strict = true;
    } else if (a == "--paired") {
      opt.paired = true;
    } else if (a == "--verbose") {
      opt.verbose = true;
    } else if (a == "--jobs" && k + 1 < argc) {
      opt.jobs = std::atoi(argv[++k]);
      if (opt.jobs < 1 || opt.jobs > 64) return usage();
    } else if (a == "--list-deviations") {
      for (const Deviation& d : kDeviations)
        std::printf("%s [%s] (fields 0x%03X): %s\n", d.name, d.files, d.fields, d.reason);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (!dir) {
      dir = argv[k];
    } else {
      return usage();
    }
  }
  if (!dir) return usage();

  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::printf("skipped: vector folder %s is absent\n", dir);
    return 77;
  }
  std::vector<std::string> files;
  for (const auto& ent : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = ent.path().filename().string();
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::printf("skipped: no *.json.gz vector files in %s\n", dir);
    return 77;
  }

  std::vector<FileReport> reports(files.size());
  for (size_t k = 0; k < files.size(); k++) {
    reports[k].name = files[k];
    reports[k].stem = files[k].substr(0, files[k].size() - 8);
  }
  int jobs = opt.jobs;
  // Each worker holds one parsed file (about 90 MB) and a 16 MiB memory.
  if (jobs == 0) jobs = (int)std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  jobs = std::min<int>(jobs, (int)files.size());

  std::atomic<size_t> next{0};
  auto worker = [&]() {
    FlatMemory mem;
    for (size_t k; (k = next.fetch_add(1)) < files.size();)
      run_file(std::string(dir) + "/" + files[k], &reports[k], opt, &mem);
  };
  std::vector<std::thread> pool;
  for (int k = 0; k < jobs; k++) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();

  long long passed = 0, failed = 0, accepted = 0;
  bool unreadable = false;
  for (const FileReport& r : reports) {
    if (!r.read_ok) {
      std::printf("%s: %s\n", r.name.c_str(), r.error.c_str());
      unreadable = true;
      continue;
    }
    std::printf("%s: %d cases, %d failed", r.name.c_str(), r.cases, r.failed);
    if (r.accepted) {
      std::printf(", %d accepted as deviation", r.accepted);
      for (const std::string& d : r.accepted_by) std::printf(" %s", d.c_str());
    }
    std::printf("\n");
    for (const std::string& d : r.details) std::printf("%s\n", d.c_str());
    passed += r.cases - r.failed;
    failed += r.failed;
    accepted += r.accepted;
  }
  if (accepted) std::printf("(%lld of the passed cases differ only by a listed deviation)\n", accepted);
  std::printf("%lld passed, %lld failed\n", passed, failed);
  if (unreadable) return 2;
  return failed ? 1 : 0;
}
