// The three inputs that name entries: the tier-2 capture manifest (or its journal),
// the hand-written entry list and the native-entry hook table.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tools/recomp/recomp.h"

namespace recomp {

bool parse_addr(const std::string& s, unsigned* out) {
  std::string t = s;
  t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0) t = t.substr(2);
  if (t.rfind("$", 0) == 0) t = t.substr(1);
  // Hexadecimal digits only: strtoul alone would also take a sign or leading
  // blanks, and "-10" would name an address past the 24-bit space.
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
  *out = (unsigned)std::strtoul(t.c_str(), nullptr, 16);
  return true;
}

bool parse_mode(const std::string& s, unsigned* mx) {
  if (s.size() != 4 || (s[0] != 'M' && s[0] != 'm') || (s[2] != 'X' && s[2] != 'x')) return false;
  if ((s[1] != '0' && s[1] != '1') || (s[3] != '0' && s[3] != '1')) return false;
  *mx = (unsigned)((s[1] - '0') << 1 | (s[3] - '0'));
  return true;
}

bool valid_name(const std::string& n) {
  if (n.empty() || !(std::isalpha((unsigned char)n[0]) || n[0] == '_')) return false;
  for (char ch : n)
    if (!(std::isalnum((unsigned char)ch) || ch == '_')) return false;
  return true;
}

// The tier-2 capture manifest (or its journal): every discovery's target with its mode
// and emulation flag. The per-instruction cost records carry a target too, but they
// name every address the interpreter ran, not routines: they are left out, or every
// loop head would become a routine entry of its own.
void read_capture_manifest(Program& p, const std::string& text) {
  size_t at = 0;
  while ((at = text.find("\"target_pc24\":\"", at)) != std::string::npos) {
    size_t open = text.rfind('{', at);
    if (open == std::string::npos) open = 0;
    at += 15;
    unsigned pc;
    if (!parse_addr(text.substr(at, text.find('"', at) - at), &pc)) continue;
    size_t obj_end = text.find('}', at);
    std::string obj = text.substr(open, obj_end == std::string::npos ? std::string::npos : obj_end - open);
    size_t kind = obj.find("\"record_kind\":\"");
    if (kind != std::string::npos && obj.compare(kind + 15, 10, "discovery\"") != 0) continue;
    unsigned mx = 2;
    size_t m = obj.find("\"entry_mx\":\"");
    if (m != std::string::npos) parse_mode(obj.substr(m + 12, 4), &mx);
    int e = -1;
    size_t em = obj.find("\"emulation\":");
    if (em != std::string::npos) e = obj[em + 12] == '1' ? 1 : 0;
    if (code_mapped(p, pc)) add_entry(p, pc, kRoutine, mx, e);
  }
}

// The lines of a hand-written file as words ('#' starts a comment), numbered from 1;
// lines without words are left out.
static std::vector<std::pair<size_t, std::vector<std::string>>> word_lines(const std::string& text) {
  std::vector<std::pair<size_t, std::vector<std::string>>> out;
  size_t line_no = 0, at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    line_no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace((unsigned char)line[i])) i++;
      size_t j = i;
      while (j < line.size() && !std::isspace((unsigned char)line[j])) j++;
      if (j > i) w.push_back(line.substr(i, j - i));
      i = j;
    }
    if (!w.empty()) out.push_back({line_no, std::move(w)});
  }
  return out;
}

// A bad line of a hand-written file: the message with the file and line; false.
static bool line_error(const std::string& path, size_t line_no, const char* why) {
  std::fprintf(stderr, "recomp: %s:%zu: %s\n", path.c_str(), line_no, why);
  return false;
}

// A native-entry hook table:
//   hook BB:AAAA NATIVE ROLE [name NAME] [mode MxXy]...
// ROLE is takes-over, observes or handles.
bool read_hook_table(Program& p, const std::string& text, const std::string& path) {
  for (auto& [line_no, w] : word_lines(text)) {
    auto bad = [&, n = line_no](const char* why) { return line_error(path, n, why); };
    Hook h;
    if (w[0] != "hook" || w.size() < 4) return bad("a line is 'hook BB:AAAA NATIVE ROLE ...'");
    if (!parse_addr(w[1], &h.pc)) return bad("hook needs an address BB:AAAA");
    if (!valid_name(w[2])) return bad("a native is letters, digits and '_'");
    if (w[3] != "takes-over" && w[3] != "observes" && w[3] != "handles")
      return bad("the role is takes-over, observes or handles");
    h.native = w[2];
    h.role = w[3];
    for (size_t k = 4; k < w.size(); k += 2) {
      if (k + 1 >= w.size()) return bad("a key without a value");
      unsigned mx;
      if (w[k] == "name" && valid_name(w[k + 1])) h.name = w[k + 1];
      else if (w[k] == "mode" && parse_mode(w[k + 1], &mx)) h.modes.push_back(mx);
      else return bad("keys are 'name NAME' and 'mode MxXy'");
    }
    for (const Hook& o : p.hooks)
      if (o.pc == h.pc) return bad("a second hook for the same address");
    if (h.modes.empty()) h.modes.push_back(2);
    p.hooks.push_back(h);
  }
  return true;
}

// Whether an address of an entry list holds code this image can translate: ROM bytes
// that do not begin with filler ($00, $FF). Work-RAM routines are left to their
// snapshot and guard.
static bool holds_code(const Program& p, unsigned pc) {
  unsigned first;
  if (in_wram(pc)) return true;
  return rom_byte(p.rom, pc, &first) && first != 0x00 && first != 0xFF;
}

// An address the list names that this image holds no code at: one line, and the list
// goes on (a list shared by several images names code some of them leave out).
static void skipped(const std::string& path, size_t line_no, const char* what, unsigned pc) {
  std::fprintf(stderr, "[recomp] %s:%zu: no code at %02X:%04X in this image: %s skipped\n", path.c_str(), line_no,
               (pc >> 16) & 0xFF, pc & 0xFFFF, what);
}

bool read_entry_list(Program& p, const std::string& text, const std::string& path) {
  for (auto& [line_no, w] : word_lines(text)) {
    auto bad = [&, n = line_no](const char* why) { return line_error(path, n, why); };
    unsigned pc;
    if (w[0] == "entry") {
      if (w.size() < 2 || !parse_addr(w[1], &pc)) return bad("entry needs an address BB:AAAA");
      std::vector<unsigned> modes;
      int e = -1;
      std::string name;
      unsigned offset = 0, inl = 0;
      int style = -1;
      for (size_t k = 2; k < w.size(); k++) {
        const std::string& key = w[k];
        if (k + 1 >= w.size()) return bad("a key without a value");
        const std::string& v = w[++k];
        unsigned mx;
        if (key == "mode") {
          if (!parse_mode(v, &mx)) return bad("mode is M0X0, M0X1, M1X0 or M1X1");
          modes.push_back(mx);
        } else if (key == "e") {
          if (v != "0" && v != "1") return bad("e is 0 or 1");
          e = v[0] - '0';
        } else if (key == "name") {
          if (!valid_name(v)) return bad("a name is letters, digits and '_'");
          name = v;
        } else if (key == "style") {
          if (v != "exact" && v != "fused") return bad("style is exact or fused");
          style = v == "fused" ? kStyleFused : kStyleExact;
        } else if (key == "offset" || key == "inline") {
          char* end = nullptr;
          unsigned long n = std::strtoul(v.c_str(), &end, 10);
          if (*end || n > 255) return bad("offset and inline are 0..255");
          (key == "offset" ? offset : inl) = (unsigned)n;
        } else {
          return bad("unknown key (mode, e, name, offset, inline, style)");
        }
      }
      if (modes.empty()) modes.push_back(e == 1 ? 3 : 2);
      if (!holds_code(p, pc)) {
        skipped(path, line_no, "entry", pc);
        continue;
      }
      for (unsigned mx : modes) {
        Entry& en = add_entry(p, pc, kRoutine, mx, e);
        if (!name.empty()) en.name = name;
        en.offset = offset;
        en.inline_bytes = inl;
        if (style >= 0) en.style = style;
      }
    } else if (w[0] == "jump") {
      if (w.size() < 3 || !parse_addr(w[1], &pc)) return bad("jump needs a site and targets");
      for (size_t k = 2; k < w.size(); k++) {
        unsigned t;
        if (!parse_addr(w[k], &t)) return bad("a jump target is BB:AAAA");
        if (!holds_code(p, t)) skipped(path, line_no, "jump target", t);
        else p.jump_lists[pc].push_back(t);
      }
    } else if (w[0] == "ram" && w.size() == 4 && w[2] == "bytes") {
      // Code the program built in work RAM: its bytes, in hexadecimal.
      unsigned at;
      const std::string& hex = w[3];
      if (!parse_addr(w[1], &at) || !in_wram(at) || hex.empty() || hex.size() % 2 != 0 ||
          hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return bad("ram bytes needs a work-RAM address (7E:AAAA or 7F:AAAA) and an even number of hexadecimal digits");
      if (wram_index(at) + hex.size() / 2 > 0x20000) return bad("ram: the bytes run past the end of work RAM");
      for (size_t i = 0; i < hex.size(); i += 2) {
        p.wram[wram_index(at) + i / 2] = (unsigned char)std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16);
        p.wram_known[wram_index(at) + i / 2] = true;
      }
    } else if (w[0] == "ram") {
      unsigned at, from;
      // The length is hexadecimal, as the addresses are ("013D", "$13D" or "0x13D").
      std::string len = w.size() == 4 ? w[3] : "";
      if (len.rfind("0x", 0) == 0 || len.rfind("0X", 0) == 0) len = len.substr(2);
      else if (len.rfind("$", 0) == 0) len = len.substr(1);
      const bool digits = !len.empty() && len.size() <= 5 && len.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
      const unsigned long n = digits ? std::strtoul(len.c_str(), nullptr, 16) : 0;
      if (w.size() != 4 || !parse_addr(w[1], &at) || !in_wram(at) || !parse_addr(w[2], &from) || n == 0 || n > 0x10000)
        return bad("ram needs a work-RAM address (7E:AAAA or 7F:AAAA), a ROM address and a hexadecimal length 1..10000");
      if (wram_index(at) + n > 0x20000) return bad("ram: the bytes run past the end of work RAM");
      for (unsigned long i = 0; i < n; i++) {
        unsigned b;
        if (!rom_byte(p.rom, (from & 0xFF0000) | ((from + i) & 0xFFFF), &b)) return bad("ram: the source lies outside the ROM");
        p.wram[wram_index(at) + i] = (unsigned char)b;
        p.wram_known[wram_index(at) + i] = true;
      }
    } else {
      return bad("a line is 'entry ...', 'jump ...' or 'ram ...'");
    }
  }
  return true;
}

}  // namespace recomp
