// The native-block program's side of the command line: the stock image's digest and
// the patches the served image carries (applied before discovery), then the points
// discovery reached, which blocks.cpp writes as the program.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/digest.h"
#include "tools/recomp/blocks.h"
#include "tools/recomp/recomp.h"

namespace recomp {

// Digest of the stock image, then the patches applied to the copy discovery reads.
bool native_blocks_prepare(Program& p, NbProgramSpec* nb, const std::vector<std::string>& patches) {
  u8 d[32];
  sha256_compute(p.rom.data.data(), p.rom.data.size(), d);
  char hex[65];
  digest_hex(d, 32, hex);
  nb->source_sha256 = hex;
  if (nb->symbol.empty()) nb->symbol = sanitize(nb->name) + "_program";
  if (!valid_name(nb->symbol)) {
    std::fprintf(stderr, "recomp: --nb-symbol must be a C++ name\n");
    return false;
  }
  for (const std::string& text : patches) {
    size_t colon = text.find(':');
    NbPatch pt;
    char* end = nullptr;
    pt.rom_offset = (unsigned)std::strtoul(text.c_str(), &end, 0);
    std::string bytes = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (colon == std::string::npos || end != text.c_str() + colon || bytes.empty() || bytes.size() % 2) {
      std::fprintf(stderr, "recomp: --nb-patch is OFFSET:HEXBYTES, not '%s'\n", text.c_str());
      return false;
    }
    for (size_t i = 0; i < bytes.size(); i += 2) {
      if (!std::isxdigit((unsigned char)bytes[i]) || !std::isxdigit((unsigned char)bytes[i + 1])) {
        std::fprintf(stderr, "recomp: --nb-patch bytes must be hexadecimal: '%s'\n", text.c_str());
        return false;
      }
      pt.runtime.push_back((unsigned char)std::strtoul(bytes.substr(i, 2).c_str(), nullptr, 16));
    }
    if ((size_t)pt.rom_offset + pt.runtime.size() > p.rom.data.size()) {
      std::fprintf(stderr, "recomp: --nb-patch '%s' lies outside the ROM\n", text.c_str());
      return false;
    }
    pt.original.assign(p.rom.data.begin() + pt.rom_offset, p.rom.data.begin() + pt.rom_offset + pt.runtime.size());
    for (const NbPatch& q : nb->patches)
      if (pt.rom_offset < q.rom_offset + q.runtime.size() && q.rom_offset < pt.rom_offset + pt.runtime.size()) {
        std::fprintf(stderr, "recomp: --nb-patch '%s' overlaps another patch\n", text.c_str());
        return false;
      }
    nb->patches.push_back(pt);
  }
  if (!nb->patches.empty() && nb->profile == 0) {
    std::fprintf(stderr, "recomp: a program with patches needs a non-zero --nb-profile\n");
    return false;
  }
  std::sort(nb->patches.begin(), nb->patches.end(),
            [](const NbPatch& a, const NbPatch& b) { return a.rom_offset < b.rom_offset; });
  for (const NbPatch& pt : nb->patches)
    std::copy(pt.runtime.begin(), pt.runtime.end(), p.rom.data.begin() + pt.rom_offset);
  return true;
}

// Every point of every body, as the translated bodies reach them. Only the program is
// written (the translated tree is a run of its own: it serves the stock image).
int native_blocks_write(const Program& p, NbProgramSpec nb, const std::string& out) {
  std::vector<NbPoint> points;
  for (const Body& b : p.bodies)
    for (const auto& [k, info] : b.states) points.push_back({k.pc, k.mx, info.e});
  nb.image = &p.rom.data;
  nb.offset_of = [&p](unsigned a) { return rom_offset(p.rom, a); };
  NbEmitStats st;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec || !nb_emit_program(nb, points, out + "/native_blocks.cpp", &st)) {
    std::fprintf(stderr, "recomp: cannot write the native-block program under '%s'\n", out.c_str());
    return 1;
  }
  // Jumps into work RAM whose code discovery could not read: one point each at least.
  st.wram += p.wram_targets_unknown.size();
  st.absent += p.wram_targets_unknown.size();
  std::fprintf(stderr,
               "[recomp] %s: native-block program %s, %zu entries over %zu addresses (%zu left to the interpreter: "
               "%zu STP, %zu emulation-mode RTI or branch across a page, %zu in work RAM, %zu outside the ROM)\n",
               p.id.c_str(), nb.name.c_str(), st.entries, st.addresses, st.absent, st.stp, st.emulation, st.wram,
               st.unmapped);
  return 0;
}

}  // namespace recomp
