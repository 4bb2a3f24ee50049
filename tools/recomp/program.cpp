// Helpers over the program record: names of entries and bodies, adding an entry in
// a mode, and reading a whole file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "tools/recomp/recomp.h"

namespace recomp {

std::string hex(unsigned v, int w) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", w, v);
  return b;
}
std::string mx_suffix(unsigned mx) { return std::string("_M") + (char)('0' + (mx >> 1)) + "X" + (char)('0' + (mx & 1)); }

std::string entry_name(const Entry& e) {
  if (!e.name.empty()) return e.name;
  return "bank_" + hex(e.pc >> 16, 2) + "_" + hex(e.pc & 0xFFFF, 4);
}

Entry& add_entry(Program& p, unsigned pc, EntryKind kind, unsigned mx, int e) {
  pc &= 0xFFFFFF;
  Entry& en = p.entries[pc];
  if (en.pc != pc || (!en.modes[0] && !en.modes[1] && !en.modes[2] && !en.modes[3] && en.name.empty())) {
    if (en.pc != pc) en.kind = kind;
    en.pc = pc;
  }
  // A routine entry outranks a resume entry at the same address.
  if (kind != kResume && en.kind == kResume) en.kind = kind;
  if (e == 1) mx = 3;
  if (!en.modes[mx]) {
    en.modes[mx] = true;
    en.e[mx] = e;
  } else if (en.e[mx] != e) {
    en.e[mx] = -1;
  }
  return en;
}

bool read_file(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

std::string sanitize(const std::string& id) {
  std::string s = "rc_";
  for (char ch : id) s += std::isalnum((unsigned char)ch) ? ch : '_';
  return s;
}

}  // namespace recomp
