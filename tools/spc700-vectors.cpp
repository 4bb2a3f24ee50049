// spc700-vectors DIR: runs every case of the per-opcode SPC700 vector files
// (DIR/*.json.gz) over a flat 64 KiB RAM and compares the final registers, the
// listed memory and the cycle count. Prints the first failures of each file, the
// number of distinct opcodes the cases covered, and ends with "N passed, M failed".
//
// Accepted deviation: SLEEP ($EF) and STOP ($FF) take 3 cycles here and then pass
// time one cycle per call while halted; the vectors list the halted processor's
// idle bus cycles as part of the instruction, so their cycle count is not compared.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "snes/apu.h"
#include "snes/spc.h"
#include "tests/support/json.h"

namespace {

using zvtest::Json;

bool cycle_count_exempt(u8 opcode) { return opcode == 0xEF || opcode == 0xFF; }

int field(const Json& obj, const char* key) {
  const Json* j = obj.get(key);
  return j ? (int)j->as_int() : -1;
}

// Runs one case; on a mismatch fills *why and returns false.
bool run_case(Apu* apu, const Json& c, std::string* why) {
  const Json* init = c.get("initial");
  const Json* fin = c.get("final");
  const Json* cycles = c.get("cycles");
  if (!init || !fin || !cycles) {
    *why = "malformed case";
    return false;
  }
  Spc* spc = apu->spc;
  const Json* ram = init->get("ram");
  if (ram)
    for (const Json& e : ram->items) apu->audioRam[(u16)e[0].as_int()] = (u8)e[1].as_int();
  spc->pc = (u16)field(*init, "pc");
  spc->a = (u8)field(*init, "a");
  spc->x = (u8)field(*init, "x");
  spc->y = (u8)field(*init, "y");
  spc->sp = (u8)field(*init, "sp");
  spc_setFlags(spc, (u8)field(*init, "psw"));
  spc->stopped = 0;
  u8 opcode = apu->audioRam[spc->pc];
  int taken = spc_runOpcode(spc);

  char buf[160];
  bool ok = true;
  auto check = [&](const char* name, int got, int want) {
    if (got == want) return;
    std::snprintf(buf, sizeof buf, " %s=%d(want %d)", name, got, want);
    *why += buf;
    ok = false;
  };
  check("pc", spc->pc, field(*fin, "pc"));
  check("a", spc->a, field(*fin, "a"));
  check("x", spc->x, field(*fin, "x"));
  check("y", spc->y, field(*fin, "y"));
  check("sp", spc->sp, field(*fin, "sp"));
  check("psw", spc_getFlags(spc), field(*fin, "psw"));
  if (const Json* fr = fin->get("ram")) {
    for (const Json& e : fr->items) {
      u16 a = (u16)e[0].as_int();
      if (apu->audioRam[a] != (u8)e[1].as_int()) {
        std::snprintf(buf, sizeof buf, " ram[%04x]=%d(want %d)", a, apu->audioRam[a], (int)e[1].as_int());
        *why += buf;
        ok = false;
      }
    }
  }
  if (!cycle_count_exempt(opcode)) check("cycles", taken, (int)cycles->size());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) files.push_back(n);
    }
    closedir(d);
  } else {
    std::fprintf(stderr, "[spc700-vectors] cannot open %s\n", dir.c_str());
    return 2;
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "[spc700-vectors] no *.json.gz files in %s\n", dir.c_str());
    return 2;
  }

  Apu* apu = apu_init();
  if (!apu) return 2;
  apu->spc->flatBus = 1;
  std::printf("accepted deviation: SLEEP/STOP cycle counts not compared (halt takes 3 cycles, then 1 per call)\n");

  u64 passed = 0, failed = 0;
  bool covered[256] = {};
  for (const std::string& name : files) {
    std::string text, err;
    Json root;
    if (!zvtest::read_gz_file(dir + "/" + name, &text) || !zvtest::json_parse(text, &root, &err) ||
        root.kind != Json::Array) {
      std::printf("%s: unreadable (%s)\n", name.c_str(), err.c_str());
      failed++;
      continue;
    }
    int shown = 0;
    u64 fileFailed = 0;
    for (const Json& c : root.items) {
      if (const Json* init = c.get("initial"))
        if (init->get("pc")) {
          // The opcode is the byte at the initial pc in the case's own RAM list.
          if (const Json* ram = init->get("ram"))
            for (const Json& e : ram->items)
              if (e[0].as_int() == field(*init, "pc")) covered[(u8)e[1].as_int()] = true;
        }
      std::string why;
      if (run_case(apu, c, &why)) {
        passed++;
        continue;
      }
      failed++;
      fileFailed++;
      if (shown++ < 3) {
        const Json* n = c.get("name");
        std::printf("%s: %s:%s\n", name.c_str(), n ? n->str.c_str() : "?", why.c_str());
      }
    }
    if (fileFailed) std::printf("%s: %llu of %zu failed\n", name.c_str(), (unsigned long long)fileFailed, root.size());
  }
  apu_free(apu);
  int opcodes = 0;
  for (bool c : covered) opcodes += c;
  std::printf("opcodes covered: %d of 256\n", opcodes);
  std::printf("%llu passed, %llu failed\n", (unsigned long long)passed, (unsigned long long)failed);
  return failed ? 1 : 0;
}
