// The recompiler's lists: the entry list (entry, jump and the work-RAM 'ram'
// lines, which the runs' point lists add to), the native-entry hook table and the
// capture manifest it takes entries from. The first byte picks the reader (its
// low two bits: 1 the hook table, 2 the capture manifest, else the entry list)
// and the ROM map (bit 2); the rest is the text.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/recomp/recomp.h"

namespace {

// Two banks of code bytes, no filler, so entries and 'ram' sources find code.
const recomp::Program& base_program(bool hirom) {
  static recomp::Program programs[2];
  recomp::Program& p = programs[hirom];
  if (p.rom.data.empty()) {
    p.rom.hirom = hirom;
    p.rom.data.resize(0x20000);
    for (size_t i = 0; i < p.rom.data.size(); i++) p.rom.data[i] = (unsigned char)(0x20 + i % 0xC0);
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  recomp::Program p = base_program(data[0] & 4);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 1:
      (void)recomp::read_hook_table(p, text, "hooks.txt");
      break;
    case 2:
      recomp::read_capture_manifest(p, text);
      break;
    default:
      (void)recomp::read_entry_list(p, text, "entries.txt");
  }
  // What a list adds stays inside the address space and work RAM.
  if (p.wram.size() != 0x20000 || p.wram_known.size() != 0x20000) abort();
  for (const auto& [pc, entry] : p.entries)
    if (pc > 0xFFFFFF || entry.pc != pc) abort();
  for (const auto& [site, targets] : p.jump_lists) {
    if (site > 0xFFFFFF) abort();
    for (unsigned t : targets)
      if (t > 0xFFFFFF) abort();
  }
  for (const recomp::Hook& h : p.hooks)
    if (h.pc > 0xFFFFFF || h.modes.empty()) abort();
  return 0;
}
