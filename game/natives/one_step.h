// One guest instruction of the one-instruction natives (menu input, scheduler,
// sprites): the instruction's opcode is read from the ROM at its PC, its length
// and base cycles come from the module's op row, memory and stack go through the
// engine's source accessors (every data byte charged) with the instruction named
// to WRAM read filters. The caller checks its witness and the deadline first and
// commits after; the data bytes and the commit take the source API's answer from
// the hook's top.
#pragma once
#include "base/types.h"
#include "game/natives/native_kit.h"

struct CpuState;

// One op-table row: PC, length, cycles (0: a conditional branch), the m flag the
// row applies under (-1: either) and the bytes pushed since the routine's entry.
struct Step67Row {
  u32 pc;
  u8 length;
  u8 cycles;
  i8 m;
  u8 depth;
};

// The row for pc under the current m flag, or null (`rows` a constant table:
// answers are kept).
const Step67Row* step67_find(const Step67Row* rows, u32 count, u32 pc, u8 m);
// The first row at pc whatever its m (answers kept the same way).
const Step67Row* step67_row_at(const Step67Row* rows, u32 count, u32 pc);
// Performs the row's instruction (the opcodes the three routines use; an unknown
// opcode ends the process, which the routines' digests exclude) and returns the
// PC after it; cpu->instruction_start holds the start clock for the commit.
// The same for the opcode the caller's table holds for the row.
u32 step67_perform_opcode(CpuState* cpu, const u8* rom, const Step67Row& row, u8 opcode);
// (Every hooked step comes through here: the opcode is read in place.)
[[gnu::always_inline]] inline u32 step67_perform(CpuState* cpu, const u8* rom, const Step67Row& row) {
  return step67_perform_opcode(cpu, rom, row, rom[native_kit::lorom_offset(row.pc)]);
}
// Whether the opcode at pc is one step67_perform knows (the op-table check).
bool step67_known(u8 opcode);
