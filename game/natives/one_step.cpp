// The one-instruction natives' instruction performer. Owns no state.
#include "game/natives/one_step.h"

#include <cstdint>
#include <cstdlib>

#include "game/natives/native_kit.h"
#include "game/natives/op_view.h"
#include "guest/cpu_state.h"

namespace {

namespace kit = native_kit;


// The opcodes the three routines use (the op-table check refuses any other).
#define STEP67_OPCODES(X)                                                                                     \
  X(0xA9) X(0xAD) X(0xBD) X(0xA5) X(0xB7) X(0x8D) X(0x85) X(0x9C) X(0x9E) X(0x64) X(0xA2) X(0xAE) X(0xA6)    \
  X(0x8E) X(0x86) X(0xA0) X(0x29) X(0x2D) X(0x0D) X(0x49) X(0xC9) X(0xE0) X(0x89) X(0x1C) X(0xCE) X(0xEE)    \
  X(0x1A) X(0xE8) X(0xC8) X(0xAA) X(0xA8) X(0x8A) X(0x18) X(0x69) X(0x65) X(0x0A) X(0x4A) X(0xC2) X(0xE2)    \
  X(0x48) X(0xDA) X(0x5A) X(0x68) X(0xFA) X(0x7A) X(0xF0) X(0xD0) X(0x30) X(0x10) X(0x80) X(0x90) X(0xB0)    \
  X(0xB9) X(0x9D) X(0x9F) X(0xCC) X(0xCD) X(0x6D) X(0xEB) X(0x9B) X(0x05) X(0x99) X(0xE6) X(0xC0) X(0x09)    \
  X(0x38) X(0x79) X(0xE9) X(0xC6)

// Whether the conditional branch at pc goes to its target (an opcode that is
// none counts as taken, as BRA).
bool branch_taken(CpuState* c, const u8* rom, u32 pc, u8 op) {
  switch (op) {
#define STEP67_BRANCH(o) \
  case o: return kit::branch_taken<o>(c, rom, pc);
    STEP67_BRANCH(0xF0) STEP67_BRANCH(0xD0) STEP67_BRANCH(0x30) STEP67_BRANCH(0x10) STEP67_BRANCH(0x90)
    STEP67_BRANCH(0xB0)
#undef STEP67_BRANCH
    default: return true;
  }
}

}  // namespace

namespace {
// Answers kept by table, PC and m: a hook looks its row up more than once (the
// mapping check, then the step) and the routines' loops come back to the same
// PCs, while a walk over a long table costs more than the step. The tables are
// the modules' constant arrays.
struct FoundRow {
  const Step67Row* rows;
  u32 count, pc;
  u8 m;
  const Step67Row* row;
};
constexpr u32 kFoundSlots = 1024;
FoundRow s_found[kFoundSlots] = {};

constexpr u8 kAnyWidth = 0xFF;  // the key of step67_row_at's answers

// The first row at pc that applies under m (any row at pc for kAnyWidth).
const Step67Row* found(const Step67Row* rows, u32 count, u32 pc, u8 m) {
  const u32 h = (pc ^ (u32)((uintptr_t)rows >> 4) ^ (u32)m << 24) * 0x9E3779B1u;
  FoundRow& f = s_found[h >> 22];
  if (f.rows == rows && f.pc == pc && f.m == m && f.count == count) return f.row;
  const Step67Row* row = nullptr;
  for (u32 i = 0; i < count && !row; i++)
    if (rows[i].pc == pc && (m == kAnyWidth || rows[i].m < 0 || rows[i].m == (i8)m)) row = &rows[i];
  f = FoundRow{rows, count, pc, m, row};
  return row;
}

}  // namespace

const Step67Row* step67_find(const Step67Row* rows, u32 count, u32 pc, u8 m) {
  if (m == kAnyWidth) [[unlikely]] {  // (that key is step67_row_at's: walk, keeping nothing)
    for (u32 i = 0; i < count; i++)
      if (rows[i].pc == pc && rows[i].m < 0) return &rows[i];
    return nullptr;
  }
  return found(rows, count, pc, m);
}
const Step67Row* step67_row_at(const Step67Row* rows, u32 count, u32 pc) { return found(rows, count, pc, kAnyWidth); }

bool step67_known(u8 op) {
  switch (op) {
#define STEP67_CASE(o) case o:
    STEP67_OPCODES(STEP67_CASE)
#undef STEP67_CASE
      return true;
    default:
      return false;
  }
}

u32 step67_perform_opcode(CpuState* c, const u8* rom, const Step67Row& row, u8 op) {
  const u32 pc = row.pc;
  if (row.cycles == 0) return kit::branch(c, rom, pc, branch_taken(c, rom, pc, op));  // 2 cycles, 3 taken
  kit::OpView<kit::SourceAccess> v{c, rom, pc, kit::start(c, rom, pc, row.length, row.cycles), {}};
  switch (op) {
#define STEP67_EXEC(o) \
  case o: kit::exec_named<o>(v); break;
    STEP67_OPCODES(STEP67_EXEC)
#undef STEP67_EXEC
    default: std::abort();
  }
  return v.next;
}
