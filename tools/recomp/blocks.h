// The native-block side of the recompiler: from the (address, m/x, e) points that
// discovery reached, one generated source file holding a native-block program (its
// instruction table, one block per entry, the patch table, the step and run
// functions) and the registration of the program with the catalogue before main().
#pragma once
#include <functional>
#include <string>
#include <vector>

struct NbPoint {
  unsigned pc;  // 24-bit address
  unsigned mx;  // (m << 1) | x
  int e;        // 0, 1, or -1 when discovery could not tell
};

struct NbPatch {
  unsigned rom_offset;
  std::vector<unsigned char> original;  // the stock bytes
  std::vector<unsigned char> runtime;   // the bytes the served image carries
};

struct NbProgramSpec {
  std::string name;           // the program's id and the stem of its C++ symbol
  std::string symbol;         // the record's C++ name
  std::string source_sha256;  // of the unpatched headerless image
  unsigned profile = 0;
  // true: one block per entry with its operand and address as constants (the fastest
  // code, one function per entry to compile); false: one block per opcode and mode
  // that reads the operand from its entry (quick to compile).
  bool specialise = false;
  // Translation units the blocks are spread over: 1 keeps everything in one file;
  // N > 1 writes the blocks into N - 1 further files beside it (PATH_1.cpp ..).
  unsigned units = 1;
  std::vector<NbPatch> patches;
  // The image the program serves (patches applied) and the file offset of a CPU
  // address in it (-1: no ROM byte there).
  const std::vector<unsigned char>* image = nullptr;
  std::function<long(unsigned)> offset_of;
};

struct NbEmitStats {
  size_t entries = 0;
  size_t addresses = 0;
  // Points the program holds no block for, which the interpreter performs, by kind.
  size_t absent = 0;     // all of them
  size_t stp = 0;        // STP, which no block performs
  size_t emulation = 0;  // in emulation mode: RTI, and branches across a page
  size_t wram = 0;       // code in work RAM (banks $7E-$7F or the low mirror)
  size_t unmapped = 0;   // code outside the ROM, or an instruction whose bytes leave it
};

// Writes the program's source file (and, with several units, its block files);
// false when one cannot be written.
bool nb_emit_program(const NbProgramSpec& spec, const std::vector<NbPoint>& points, const std::string& path,
                     NbEmitStats* stats);
// The definition of a block of its own (--nb-specialise) named `name`: the instruction
// `op` at `pc` in emulation mode `e`, its operand bytes (little-endian) as a constant.
std::string nb_specialised_block(const std::string& name, unsigned op, unsigned e, unsigned pc, unsigned operand);
