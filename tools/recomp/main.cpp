// recomp: the static recompiler. Reads a LoROM or HiROM image and an entry manifest
// and writes a generated tree: one translated body per (entry, m, x) variant reached,
// the entries' mode wrappers, the sorted dispatch table, the RAM-routine guard table
// and the program module with its registration constructor, split over several
// translation units.
//
//   recomp ROM --out DIR [--manifest FILE]... [--hooks FILE]... [--wram FILE] [--id ID] [--namespace NS] [--builtin]
//               [--map lorom|hirom] [--units N] [--style exact|fused] [--list]
//   recomp ROM --out DIR --native-blocks NAME [--nb-symbol SYM] [--nb-profile N] [--nb-patch OFFSET:HEX]...
//               [--nb-specialise] [--nb-units N] [--manifest FILE]...
//   recomp --help   prints every option
//
//   --manifest FILE  a tier-2 capture manifest (JSON, as the engine writes it) or a
//                    hand-written entry list (see below); repeatable
//   --wram FILE      the 128 KiB of work RAM (as snesrun --wram writes it) from which
//                    routines in banks $7E and $7F are translated; each such entry with
//                    a body gets a guard over the bytes its translation read
//   --hooks FILE     a native-entry hook table (see below): each routine it names that
//                    this image holds becomes an entry whose bodies offer the routine to
//                    the native first; repeatable
//   --id ID          the module's id (default "main")
//   --namespace NS   C++ namespace of the bodies (default: derived from the id)
//   --builtin        also export the tree's built-in table names (g_dispatch_table ...)
//                    and the module record g_generated_program_module: the title's tree
//   --units N        translation units the bodies are spread over (default 8;
//                    bodies.h, bodies_0.cpp .. bodies_N-1.cpp and module.cpp are written)
//   --list           print the discovered entries and bodies instead of writing
//   --style S        the cycle accounting of entries the manifests give no style:
//                    exact (per instruction, the default) or fused (per straight-line run)
//   --native-blocks NAME  write the native-block program NAME (DIR/native_blocks.cpp)
//                    instead of the tree, from the same discovery; --nb-symbol SYM
//                    names its record (default NAME_program), --nb-profile N its
//                    profile, and each --nb-patch OFFSET:HEXBYTES a ROM patch the
//                    served image carries (applied before discovery); --nb-specialise
//                    gives every entry a block of its own with its operand as a constant;
//                    --nb-units N spreads the blocks over N - 1 more files
//                    (native_blocks_1.cpp ..) beside native_blocks.cpp
//
// Hand-written manifest lines ('#' starts a comment):
//   entry BB:AAAA [mode MxXy]... [e 0|1] [name NAME] [offset N] [inline N] [style exact|fused]
//                                exact: per-instruction time (the default); fused: per
//                                straight-line run, for this entry and the entries found
//                                from its code that have no style of their own
//   jump BB:AAAA BB:AAAA...      targets of the computed jump at the first address
//   ram 7E:AAAA BB:AAAA N        work RAM at the first address holds the N bytes the
//                                program copies there from the ROM at the second
//
// Hook table lines:
//   hook BB:AAAA NATIVE takes-over|observes|handles [name NAME] [mode MxXy]...
// NATIVE is a C++ function bool(CpuState*, u16 entry_s, u8 entry_kind, u32
// expected_return, u32* result) that the program links; the modes default to M1X0. A
// hook applies where the image holds code at its address (not $00 or $FF).
//
// Discovery starts at the vectors and the manifest's entries and follows branches,
// jumps, calls and returns, tracking m, x and e through REP, SEP, XCE and PLP where
// they are known. Call targets become entries; targets of backward branches become
// resume entries (bodies that cover their loop, for the engine to enter when the guest
// resumes there). Where a target or a mode cannot be known, the body hands the guest
// to the engine.
//
// Exit status: 0 on success, 1 when an input cannot be read or an output written, 2 on
// bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/rom_file.h"
#include "tools/recomp/blocks.h"
#include "tools/recomp/recomp.h"

using namespace recomp;

namespace {

const char kSynopsis[] =
    "usage: recomp ROM --out DIR [--manifest FILE]... [--hooks FILE]... [--wram FILE] [--id ID] [--namespace NS]\n"
    "              [--builtin] [--map lorom|hirom] [--units N] [--style exact|fused] [--list]\n"
    "       recomp ROM --out DIR --native-blocks NAME [--nb-symbol SYM] [--nb-profile N] [--nb-patch OFFSET:HEX]...\n"
    "              [--nb-specialise] [--nb-units N] [--manifest FILE]... [--map lorom|hirom]\n";

const char kOptions[] =
    "Translates a LoROM or HiROM image (a copier header is left out) into a generated tree\n"
    "under DIR: bodies.h, bodies_0.cpp .. bodies_N-1.cpp and module.cpp.\n"
    "\n"
    "  --out DIR            the folder to write (made when missing)\n"
    "  --manifest FILE      entries: a tier-2 capture manifest or journal as the engine writes\n"
    "                       it (its discoveries become routine entries), or a hand-written\n"
    "                       entry list (entry/jump/ram lines); repeatable\n"
    "  --hooks FILE         a native-entry hook table: the bodies of the routines it names\n"
    "                       offer them to the native first; repeatable\n"
    "  --wram FILE          128 KiB of work RAM (snesrun --wram) to translate routines in\n"
    "                       banks $7E/$7F from, each guarded by the bytes it read\n"
    "  --id ID              the module's id (default main)\n"
    "  --namespace NS       the C++ namespace of the bodies (default: from the id)\n"
    "  --builtin            the title's tree: also export the built-in dispatch tables\n"
    "  --map lorom|hirom    the mapping (default: from the image's header)\n"
    "  --units N            translation units for the bodies, 1..256 (default 8)\n"
    "  --style exact|fused  cycle accounting of entries the manifests give no style:\n"
    "                       per instruction (exact, the default) or per straight-line run\n"
    "  --list               print the entries and bodies found instead of writing\n"
    "  --native-blocks NAME write the native-block program NAME (DIR/native_blocks.cpp)\n"
    "                       instead of the tree, from the same discovery\n"
    "  --nb-symbol SYM      the program record's C++ name (default NAME_program)\n"
    "  --nb-profile N       the program's profile number (default 0)\n"
    "  --nb-patch OFF:HEX   bytes written at file offset OFF of the image before discovery\n"
    "                       (the image the program serves carries them); repeatable\n"
    "  --nb-specialise      a block of its own for every entry, its operand a constant\n"
    "  --nb-units N         spread the blocks over N - 1 more files, 1..64\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 on success, 1 when an input cannot be read or an output written,\n"
    "2 on bad usage.\n";

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "recomp: %s\n%s(recomp --help lists every option)\n", why, kSynopsis);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Program p;
  std::string rom_path, out, map;
  std::vector<std::string> manifests, hook_tables;
  std::string wram_path;
  bool list = false;
  NbProgramSpec nb;  // --native-blocks: the native-block program as well
  std::vector<std::string> nb_patches;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--out") out = value();
    else if (a == "--manifest") manifests.push_back(value());
    else if (a == "--hooks") hook_tables.push_back(value());
    else if (a == "--wram") wram_path = value();
    else if (a == "--id") p.id = value();
    else if (a == "--namespace") p.ns = value();
    else if (a == "--builtin") p.builtin = true;
    else if (a == "--map") map = value();
    else if (a == "--units") {
      p.units = (unsigned)std::strtoul(value().c_str(), nullptr, 10);
      if (p.units < 1 || p.units > 256) usage("--units is 1..256");
    }
    else if (a == "--list") list = true;
    else if (a == "--style") {
      std::string v = value();
      if (v != "exact" && v != "fused") usage("--style is exact or fused");
      p.default_style = v == "fused" ? kStyleFused : kStyleExact;
    }
    else if (a == "--native-blocks") nb.name = value();
    else if (a == "--nb-symbol") nb.symbol = value();
    else if (a == "--nb-profile") nb.profile = (unsigned)std::strtoul(value().c_str(), nullptr, 0);
    else if (a == "--nb-patch") nb_patches.push_back(value());
    else if (a == "--nb-specialise") nb.specialise = true;
    else if (a == "--nb-units") {
      nb.units = (unsigned)std::strtoul(value().c_str(), nullptr, 10);
      if (nb.units < 1 || nb.units > 64) usage("--nb-units is 1..64");
    }
    else if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", kSynopsis, kOptions);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') usage(("unknown option " + a).c_str());
    else if (rom_path.empty()) rom_path = a;
    else usage("only one ROM");
  }
  if (rom_path.empty()) usage("no ROM given");
  if (out.empty() && !list) usage("no --out folder given");
  if (!map.empty() && map != "lorom" && map != "hirom") usage("--map is lorom or hirom");
  if (p.id.empty()) usage("--id must not be empty");
  if (p.ns.empty()) p.ns = sanitize(p.id);
  if (!valid_name(p.ns)) usage("--namespace must be a C++ name");

  std::string raw;
  if (!read_file(rom_path, &raw) || raw.size() < 0x8000) {
    std::fprintf(stderr, "recomp: cannot read a ROM image from '%s'\n", rom_path.c_str());
    return 1;
  }
  // A copier header is not part of the ROM: digests and code see the image without it.
  size_t skip = snes_rom_copier_header_size(raw.size());
  p.rom.data.assign(raw.begin() + (long)skip, raw.end());
  if (map.empty()) {
    bool lo = header_plausible(p.rom.data, 0x7FC0, 0x20), hi = header_plausible(p.rom.data, 0xFFC0, 0x21);
    p.rom.hirom = hi && !lo;
  } else {
    p.rom.hirom = map == "hirom";
  }

  seed_vectors(p);
  if (!wram_path.empty()) {
    std::string text;
    if (!read_file(wram_path, &text) || text.size() != 0x20000) {
      std::fprintf(stderr, "recomp: '%s' is not a 128 KiB work-RAM snapshot\n", wram_path.c_str());
      return 1;
    }
    p.wram.assign(text.begin(), text.end());
    p.wram_known.assign(0x20000, true);
  }
  for (const std::string& m : manifests) {
    std::string text;
    if (!read_file(m, &text)) {
      std::fprintf(stderr, "recomp: cannot read the manifest '%s'\n", m.c_str());
      return 1;
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') read_capture_manifest(p, text);
    else if (!read_entry_list(p, text, m)) return 1;
  }
  for (const std::string& path : hook_tables) {
    std::string text;
    if (!read_file(path, &text)) {
      std::fprintf(stderr, "recomp: cannot read the hook table '%s'\n", path.c_str());
      return 1;
    }
    if (!read_hook_table(p, text, path)) return 1;
  }
  size_t hooks_applied = apply_hooks(p);
  if (!p.hooks.empty())
    std::fprintf(stderr, "[recomp] %s: %zu of %zu native-entry hooks applied\n", p.id.c_str(), hooks_applied,
                 p.hooks.size());
  if (!nb.name.empty() && !native_blocks_prepare(p, &nb, nb_patches)) return 2;
  discover(p);
  if (!nb.name.empty()) return native_blocks_write(p, nb, out);
  if (list) {
    for (const Body& b : p.bodies)
      std::printf("%06X %s %s states=%zu%s%s%s\n", b.entry->pc, body_name(b).c_str(),
                  b.entry->kind == kResume ? "resume" : b.entry->kind == kVector ? "vector" : b.entry->kind == kSeed ? "seed" : b.entry->kind == kChain ? "chain" : "routine", b.states.size(),
                  b.entry->hook.empty() ? "" : (" hook=" + b.entry->hook).c_str(), b.fused ? " fused" : "",
                  p.port_wait_heads.count(b.entry->pc) ? " port-wait" : "");
    for (const auto& [site, t] : p.jump_tables)
      std::printf("table %06X at %06X %u targets %u bytes\n", site, t.start, t.words, t.bytes);
    return 0;
  }
  unsigned files = 0;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec || !emit(p, out, &files)) {
    std::fprintf(stderr, "recomp: cannot write the generated tree under '%s'\n", out.c_str());
    return 1;
  }
  size_t states = 0;
  for (const Body& b : p.bodies) states += b.states.size();
  std::fprintf(stderr, "[recomp] %s: %zu entries, %zu bodies, %zu instructions, %u units\n", p.id.c_str(),
               p.entries.size(), p.bodies.size(), states, files);
  return 0;
}
