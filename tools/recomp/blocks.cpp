// Writes a native-block program: one entry per reached (address, m, x, e), sorted by
// key, each with its decoded bytes, base cycles, control kind and a block that calls
// the shared instruction semantics with the entry's operand, address and opcode as
// constants.
#include "tools/recomp/blocks.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "generated/nb69_runtime.h"

namespace {

std::string hexs(unsigned v, int w) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", w, v);
  return b;
}

struct Point {
  unsigned pc, m, x, e;
  bool operator<(const Point& o) const {
    return nb69_key(0, pc, m, x, e) < nb69_key(0, o.pc, o.m, o.x, o.e);
  }
};

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// A C++ name made of the letters, digits and underscores of a symbol.
std::string name_part(const std::string& s) {
  std::string r;
  for (char c : s) r += (std::isalnum((unsigned char)c) || c == '_') ? c : '_';
  return r;
}

std::string bytes_list(const std::vector<unsigned char>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? ", 0x" : "0x") + hexs(v[i], 2);
  return s;
}

}  // namespace

std::string nb_specialised_block(const std::string& name, unsigned op, unsigned e, unsigned pc, unsigned operand) {
  return "void " + name + "(const NativeBlockBus* b, CpuState* c, const NativeBlockInstruction*) { nb69_exec<0x" +
         hexs(op, 2) + ", " + std::to_string(e) + ">(c, nb69_context(b), 0x" + hexs(pc, 6) + "u, 0x" + hexs(operand, 6) +
         "u); }\n";
}

bool nb_emit_program(const NbProgramSpec& spec, const std::vector<NbPoint>& points, const std::string& path,
                     NbEmitStats* stats) {
  NbEmitStats st;
  const std::vector<unsigned char>& img = *spec.image;
  std::set<Point> want;
  for (const NbPoint& p : points) {
    unsigned m = (p.mx >> 1) & 1, x = p.mx & 1;
    if (p.e != 1) want.insert({p.pc & 0xFFFFFF, m, x, 0});
    if (p.e != 0 && p.mx == 3) want.insert({p.pc & 0xFFFFFF, 1, 1, 1});
  }

  // Block definitions in table order (shared blocks once).
  std::vector<std::string> blocks;
  std::string table;
  table.reserve(want.size() * 120);
  std::set<unsigned> addresses;
  const unsigned units = spec.units < 1 ? 1 : spec.units;
  // With several units the blocks have external names in a namespace of the program's.
  const std::string ns = "nb69_blocks_" + name_part(spec.symbol);
  const std::string prefix = units > 1 ? ns + "::" : "";
  std::set<std::string> shared;
  size_t n = 0;
  for (const Point& p : want) {
    long off = spec.offset_of(p.pc);
    if (off < 0) {
      const unsigned bank = (p.pc >> 16) & 0xFF;
      const bool wram = (bank & 0xFE) == 0x7E || (!(bank & 0x40) && (p.pc & 0xFFFF) < 0x2000);
      (wram ? st.wram : st.unmapped)++;
      st.absent++;
      continue;
    }
    unsigned op = img[(size_t)off];
    if (nb69_opcode_absent(op)) {
      st.stp++;
      st.absent++;
      continue;
    }
    unsigned len = rc_insn_length(op, !p.m, !p.x);
    unsigned b[4] = {0, 0, 0, 0};
    bool ok = true;
    for (unsigned i = 0; i < len && ok; i++) {
      unsigned a = (p.pc & 0xFF0000) | ((p.pc + i) & 0xFFFF);
      long o = spec.offset_of(a);
      if (o != off + (long)i || (size_t)o >= img.size()) ok = false;
      else b[i] = img[(size_t)o];
    }
    if (!ok) {
      st.unmapped++;
      st.absent++;
      continue;
    }
    unsigned operand = b[1] | b[2] << 8 | b[3] << 16;
    if (p.e && !nb69_emulation_entry_ok(op, p.pc, operand)) {
      st.emulation++;
      st.absent++;
      continue;
    }
    std::string id = std::to_string(n), block;
    if (spec.specialise) {
      block = "nb69_block_" + id;
      blocks.push_back(nb_specialised_block(block, op, p.e, p.pc, operand));
    } else {
      block = "nb69_block_" + hexs(op, 2) + "_e" + std::to_string(p.e);
      if (shared.insert(block).second)
        blocks.push_back("void " + block + "(const NativeBlockBus* b, CpuState* c, const NativeBlockInstruction* in) { nb69_exec<0x" +
                         hexs(op, 2) + ", " + std::to_string(p.e) +
                         ">(c, nb69_context(b), in->pc24, (u32)in->bytes[1] | (u32)in->bytes[2] << 8 | (u32)in->bytes[3] << 16); }\n");
    }
    table += "    {0x" + hexs(p.pc, 6) + "u, " + std::to_string(spec.profile) + "u, " + std::to_string(p.m) + ", " +
             std::to_string(p.x) + ", " + std::to_string(p.e) + ", 0x" + hexs((unsigned)off, 6) + "u, " +
             std::to_string(nb69_base_cycles(op, p.m, p.x, p.e)) + ", " + std::to_string(len) + ", {0x" +
             hexs(b[0], 2) + ", 0x" + hexs(b[1], 2) + ", 0x" + hexs(b[2], 2) + ", 0x" + hexs(b[3], 2) +
             "}, 0, 0, " + prefix + block + ", " + std::to_string(nb69_control_kind(op)) + "},\n";
    addresses.insert(p.pc);
    n++;
  }
  st.entries = n;
  st.addresses = addresses.size();

  const std::string header = "// Generated by tools/recomp: the native-block program \"" + spec.name + "\" (" +
                             std::to_string(n) + " entries over " + std::to_string(addresses.size()) +
                             " addresses). Do not edit.\n";
  std::string o = header;
  o += "#include \"generated/nb69_catalogue.h\"\n#include \"generated/nb69_runtime.h\"\n\n";
  const size_t per_unit = units > 1 ? (blocks.size() + units - 2) / (units - 1) : 0;
  if (units > 1) {
    // The blocks live in the other units; this one declares them.
    o += "namespace " + ns + " {\n";
    for (const std::string& b : blocks) o += b.substr(0, b.find(')') + 1) + ";\n";
    o += "}  // namespace " + ns + "\n\n";
    for (unsigned u = 1; u < units; u++) {
      std::string bo = header + "// Blocks, unit " + std::to_string(u) + " of " + std::to_string(units - 1) + ".\n";
      bo += "#include \"generated/nb69_runtime.h\"\n\nnamespace " + ns + " {\n\n";
      for (size_t i = (u - 1) * per_unit; i < blocks.size() && i < u * per_unit; i++) bo += blocks[i];
      bo += "\n}  // namespace " + ns + "\n";
      const bool cpp = path.size() > 4 && path.compare(path.size() - 4, 4, ".cpp") == 0;
      std::string unit_path = (cpp ? path.substr(0, path.size() - 4) : path) + "_" + std::to_string(u) + ".cpp";
      if (!write_file(unit_path, bo)) return false;
    }
  }
  o += "namespace {\n\n";
  if (units == 1)
    for (const std::string& b : blocks) o += b;
  o += "\nconst NativeBlockInstruction nb69_instructions[] = {\n" + table;
  if (n == 0) o += "    {}\n";
  o += "};\n";
  std::string patch_rows;
  for (size_t i = 0; i < spec.patches.size(); i++) {
    const NbPatch& pt = spec.patches[i];
    std::string k = std::to_string(i);
    o += "const u8 nb69_patch_" + k + "_original[] = {" + bytes_list(pt.original) + "};\n";
    o += "const u8 nb69_patch_" + k + "_runtime[] = {" + bytes_list(pt.runtime) + "};\n";
    patch_rows += "    {0x" + hexs(pt.rom_offset, 6) + "u, " + std::to_string(pt.runtime.size()) + "u, nb69_patch_" + k +
                  "_original, nb69_patch_" + k + "_runtime},\n";
  }
  if (!spec.patches.empty()) o += "const NativeBlockPatch nb69_patches[] = {\n" + patch_rows + "};\n";
  o += "\n}  // namespace\n\n";
  o += "extern const NativeBlockProgram " + spec.symbol + ";\n";
  o += "const NativeBlockProgram " + spec.symbol + " = {\"" + spec.name + "\", \"" + spec.source_sha256 + "\", " +
       std::to_string(spec.profile) + "u, nb69_instructions, " + std::to_string(n) + "u, nb69_step, nb69_run_unlimited, " +
       (spec.patches.empty() ? std::string("nullptr") : std::string("nb69_patches")) + ", " +
       std::to_string(spec.patches.size()) + "u};\n\n";
  o += "namespace {\nNativeProgramCatalogueEntry s_nb69_registrar(&" + spec.symbol + ");\n}  // namespace\n";

  if (stats) *stats = st;
  return write_file(path, o);
}
