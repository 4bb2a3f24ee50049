// The ROM mapping: where a CPU address lands in the headerless image (LoROM or
// HiROM), which map the header suggests, and the code bytes discovery reads (the
// ROM, or the work-RAM snapshot where it is known).
#include <string>

#include "tools/recomp/recomp.h"

namespace recomp {

bool header_plausible(const std::vector<unsigned char>& d, size_t at, unsigned map_want) {
  if (d.size() < at + 0x40) return false;
  unsigned map = d[at + 0x15] & 0xEF;
  unsigned sum = d[at + 0x1E] | d[at + 0x1F] << 8, cpl = d[at + 0x1C] | d[at + 0x1D] << 8;
  unsigned reset = d[at + 0x3C] | d[at + 0x3D] << 8;
  int score = 0;
  if (map == map_want) score += 2;
  if (((sum + cpl) & 0xFFFF) == 0xFFFF) score += 2;
  if (reset >= 0x8000) score += 1;
  return score >= 3;
}

// File offset of a CPU address, or -1 when no ROM byte answers there.
long rom_offset(const Rom& r, unsigned a24) {
  unsigned bank = (a24 >> 16) & 0xFF, addr = a24 & 0xFFFF;
  size_t size = r.data.size();
  if (size == 0 || bank == 0x7E || bank == 0x7F) return -1;
  unsigned long off;
  if (!r.hirom) {
    if (addr < 0x8000) return -1;
    off = (unsigned long)(bank & 0x7F) * 0x8000 + (addr & 0x7FFF);
  } else {
    if ((bank & 0x40) == 0 && addr < 0x8000) return -1;
    off = (unsigned long)(bank & 0x3F) << 16 | addr;
  }
  return (long)(off % size);
}

bool rom_byte(const Rom& r, unsigned a24, unsigned* out) {
  long off = rom_offset(r, a24);
  if (off < 0) return false;
  *out = r.data[(size_t)off];
  return true;
}

// A byte of code: from the ROM, or from the work-RAM snapshot where it is known.
bool code_byte(const Program& p, unsigned a24, unsigned* out) {
  if (!in_wram(a24)) return rom_byte(p.rom, a24, out);
  if (!p.wram_known[wram_index(a24)]) return false;
  *out = p.wram[wram_index(a24)];
  return true;
}
bool code_mapped(const Program& p, unsigned a24) {
  unsigned b;
  return code_byte(p, a24, &b);
}

}  // namespace recomp
