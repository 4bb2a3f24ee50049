// vector-cases: writes what the recompiler makes of the per-instruction vector cases,
// for the tests to run against the cases.
//   BLOCKS.cpp: for a sample of the cases of every vector file whose instruction has a
//     native block in that mode, the block tools/recomp --nb-specialise writes for the
//     case's instruction (its address and operand as constants), with a table naming
//     the file and the case of each (tests/nativeblocks/vector_blocks.h).
//   BODIES.inc: for the first SAMPLE cases of every file whose instruction a
//     translated body performs, the instruction decoded from the case's memory by the
//     recompiler and the call of its semantics as a body makes it, one row each.
//
//   vector-cases DIR SAMPLE BLOCKS.cpp BODIES.inc
//
// A missing DIR gives empty tables (the tests then skip). Exit status: 0 on success,
// 1 when a file cannot be read or an output written, 2 on bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "generated/nb69_runtime.h"
#include "tests/support/json.h"
#include "tools/recomp/blocks.h"
#include "tools/recomp/recomp.h"

namespace {

u32 field(const zvtest::Json& o, const char* key) {
  const zvtest::Json* v = o.get(key);
  return v ? (u32)v->as_int() : 0;
}

// The byte of the case's initial memory at a, or -1 when the case does not list it.
int ram_byte(const zvtest::Json& ram, u32 a) {
  for (const zvtest::Json& e : ram.items)
    if (((u32)e[0].as_int() & 0xFFFFFF) == a) return (int)e[1].as_int() & 0xFF;
  return -1;
}

bool write_text(const std::string& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "vector-cases: cannot write '%s'\n", path.c_str());
  return ok;
}

// The row of a case's body: the recompiler decodes the instruction from the case's
// bytes (placed at the case's 16-bit address of a HiROM bank that maps all of it) and
// writes the call a body makes, which the test runs through its own instances.
bool body_row(const std::string& file, size_t index, const zvtest::Json& ini, u32 op, std::string* row) {
  const zvtest::Json* ram = ini.get("ram");
  if (!ram) return false;
  const u32 e = field(ini, "e") ? 1 : 0, p = field(ini, "p");
  const unsigned mx = e ? 3 : ((p >> 5) & 1) << 1 | ((p >> 4) & 1);
  const u32 pb = field(ini, "pbr"), pc = field(ini, "pc") & 0xFFFF;
  recomp::Program prog;
  prog.rom.hirom = true;
  prog.rom.data.assign(0x10000, 0);
  for (u32 i = 0; i < 4; i++) {
    int b = ram_byte(*ram, pb << 16 | ((pc + i) & 0xFFFF));
    prog.rom.data[(pc + i) & 0xFFFF] = (unsigned char)(b < 0 ? 0 : b);
  }
  const recomp::StateKey k{0xC00000 | pc, mx};
  const recomp::Insn in = recomp::decode(prog, k.pc, k.mx);
  if (!in.ok || in.op != op) return false;
  // Every other case carries the no-capture mark, which only the checkpoint may see.
  std::string call = recomp::insn_call(in, k, false, pc & 1);
  const std::string name = "rc_op_" + recomp::hex(op, 2) + "_" + std::to_string(mx) + "(";
  if (call.compare(0, name.size(), name) != 0) return false;
  call = "vector_op<0x" + recomp::hex(op, 2) + ", " + std::to_string(mx) + ">(" + call.substr(name.size());
  *row = "    {\"" + file + "\", " + std::to_string(index) + "u, [](CpuState* c) -> u32 { return " + call + "; }},\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vector-cases DIR SAMPLE BLOCKS.cpp BODIES.inc\n");
    return 2;
  }
  const std::string dir = argv[1], out_path = argv[3], bodies_path = argv[4];
  const long sample = std::strtol(argv[2], nullptr, 10);
  if (sample < 1) {
    std::fprintf(stderr, "vector-cases: SAMPLE is a positive number\n");
    return 2;
  }
  std::vector<std::string> files;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec))
    for (const auto& ent : std::filesystem::directory_iterator(dir, ec)) {
      std::string n = ent.path().filename().string();
      if (n.size() > 8 && n.compare(n.size() - 8, 8, ".json.gz") == 0) files.push_back(n);
    }
  std::sort(files.begin(), files.end());

  std::string blocks, table, bodies;
  size_t n = 0, n_bodies = 0;
  for (const std::string& f : files) {
    const u32 op = (u32)std::stoul(f.substr(0, 2), nullptr, 16);
    const bool emulation = f[3] == 'e';
    std::string text, err;
    zvtest::Json doc;
    if (!zvtest::read_gz_file(dir + "/" + f, &text) || !zvtest::json_parse(text, &doc, &err)) {
      std::fprintf(stderr, "vector-cases: cannot read '%s/%s' %s\n", dir.c_str(), f.c_str(), err.c_str());
      return 1;
    }
    const size_t count = doc.items.size();
    if (!recomp::handed_back(op))
      for (size_t ci = 0; ci < count && ci < (size_t)sample; ci++) {
        const zvtest::Json* ini = doc.items[ci].get("initial");
        std::string row;
        if (!ini || !body_row(f, ci, *ini, op, &row)) {
          std::fprintf(stderr, "vector-cases: case %zu of '%s' gives no body\n", ci, f.c_str());
          return 1;
        }
        bodies += row;
        n_bodies++;
      }
    if (nb69_opcode_absent(op) || (emulation && !nb69_emulation_ok(op))) continue;
    const size_t stride = std::max<size_t>(1, count / (size_t)sample);
    for (size_t ci = 0; ci < count; ci += stride) {
      const zvtest::Json* ini = doc.items[ci].get("initial");
      const zvtest::Json* ram = ini ? ini->get("ram") : nullptr;
      if (!ram) continue;
      const u32 e = field(*ini, "e") ? 1 : 0, p = field(*ini, "p");
      const u32 m = e ? 1 : (p >> 5) & 1, x = e ? 1 : (p >> 4) & 1;
      const u32 pc24 = field(*ini, "pbr") << 16 | (field(*ini, "pc") & 0xFFFF);
      const u32 len = rc_insn_length(op, !m, !x);
      // A byte the case does not list is one the instruction does not read (WDM's
      // signature byte): any value serves.
      u32 operand = 0;
      for (u32 i = 1; i < len; i++) {
        int b = ram_byte(*ram, (pc24 & 0xFF0000) | ((pc24 + i) & 0xFFFF));
        operand |= (u32)(b < 0 ? 0 : b) << (8 * (i - 1));
      }
      if (ram_byte(*ram, pc24) != (int)op) {
        std::fprintf(stderr, "vector-cases: case %zu of '%s' does not hold its instruction\n", ci, f.c_str());
        return 1;
      }
      const std::string name = "vector_block_" + std::to_string(n++);
      blocks += nb_specialised_block(name, op, e, pc24, operand);
      table += "    {\"" + f + "\", " + std::to_string(ci) + "u, " + name + "},\n";
    }
  }

  std::string o = "// Generated by vector-cases from the per-instruction vectors; do not edit.\n";
  o += "#include \"generated/nb69_runtime.h\"\n#include \"tests/nativeblocks/vector_blocks.h\"\n\nnamespace {\n\n";
  o += blocks + "\n}  // namespace\n\n";
  o += "const VectorBlock kVectorBlocks[] = {\n" + table + (n ? "" : "    {nullptr, 0u, nullptr},\n") + "};\n";
  o += "const size_t kVectorBlockCount = " + std::to_string(n) + ";\n";
  std::string b = "// Generated by vector-cases from the per-instruction vectors; do not edit.\n";
  b += "// " + std::to_string(n_bodies) + " rows: vector file, case, the body's call of the semantics.\n" + bodies;
  return write_text(out_path, o) && write_text(bodies_path, b) ? 0 : 1;
}
