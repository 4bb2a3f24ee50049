// The one-instruction natives' op tables against the waves image: every row's
// length and cycles are what the interpreter decodes and charges for the
// instruction at that PC under the row's widths, and every depth follows the
// pushes and pulls before it.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "engine/run_loop.h"
#include "game/natives/camera_routine.h"
#include "game/natives/collision_probe.h"
#include "game/natives/death_menu.h"
#include "game/natives/map_builder.h"
#include "game/natives/menu_input.h"
#include "game/natives/player_intent.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/staging_routine.h"
#include "game/natives/one_step.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/tile_rows.h"
#include "tests/waves/wave67_support.h"

namespace {

struct Table {
  const char* name;
  const Step67Row* (*rows)(u32*);
};
const Table kTables[] = {{"scheduler", ZorvekScheduler67_Ops},
                         {"menu input", ZorvekMenuInput67_Ops},
                         {"sprites", ZorvekSprites67_Ops},
                         {"map builder", ZorvekMap68_Ops},
                         {"death menu", ZorvekDeathMenu68_Ops},
                         {"player intent", ZorvekPlayerIntent68_Ops},
                         {"stock camera", [](u32* n) { return ZorvekCamera68_Ops(1, n); }},
                         {"staging", ZorvekStaging68_Ops},
                         {"tile rows", ZorvekTiles68_Ops}};

class OpRows67 : public zvtest::WavesTest {};

// The collision probe's rows as decoded from the image (empty when the decode
// fails, which its own test reports).
const Step67Row* collision_rows(const std::vector<u8>& rom, u32* count) {
  static Collision68Row decoded[kCollision68Rows];
  static Step67Row rows[kCollision68Rows];
  *count = 0;
  if (!ZorvekCollision68_DecodeRows(rom.data(), (u32)rom.size(), decoded)) return rows;
  for (u32 i = 0; i < kCollision68Rows; i++) {
    EXPECT_EQ(decoded[i].opcode, rom[rom_contract_lorom_offset(decoded[i].row.pc)]);
    rows[i] = decoded[i].row;
  }
  *count = kCollision68Rows;
  return rows;
}

// Bytes an instruction leaves pushed (negative: pulled).
int stack_delta(u8 op, bool m8) {
  switch (op) {
    case 0x48: return m8 ? 1 : 2;
    case 0xDA: case 0x5A: return 2;
    case 0x68: return m8 ? -1 : -2;
    case 0xFA: case 0x7A: return -2;
    default: return 0;
  }
}

TEST_F(OpRows67, RowsMatchTheInterpreter) {
  std::vector<Table> tables(std::begin(kTables), std::end(kTables));
  tables.push_back({"collision probe", nullptr});
  for (const Table& t : tables) {
    u32 count = 0;
    const Step67Row* rows = t.rows ? t.rows(&count) : collision_rows(rom, &count);
    if (!t.rows) {
      EXPECT_EQ(count, kCollision68Rows);
    }
    for (u32 i = 0; i < count; i++) {
      const Step67Row& row = rows[i];
      SCOPED_TRACE(std::string(t.name) + " row at " + std::to_string(row.pc));
      const u8 op = rom[rom_contract_lorom_offset(row.pc)];
      ASSERT_TRUE(step67_known(op));
      const bool m8 = row.m != 0;
      EXPECT_EQ(row.length, run_instruction_length(op, !m8, true));
      // One instruction in the interpreter: the deadline one master cycle away.
      boot(false);
      zvtest::Crafted c{row.pc};
      c.p = (u8)((m8 ? 0x24 : 0x04) | (op == 0xD0 ? 0x02 : 0) | (op == 0x10 ? 0x80 : 0) | (op == 0x90 ? 0x01 : 0));  // branches not taken
      c.db = (u8)(row.pc >> 16);
      c.s = 0x01E0;
      c.x = 0x0040;
      craft(c);
      const u64 cycles = g_cpu.cpu_cycles;
      interp_bridge_set_master_deadline(g_cpu.master_clock + 1);
      interp_bridge_run_until_quiescent(&g_cpu, row.pc);
      interp_bridge_set_master_deadline(0);
      EXPECT_EQ(g_cpu.cpu_cycles - cycles, row.cycles ? row.cycles : 2u);
      // The next row along the fall-through path starts deeper by what this pushed.
      for (u32 j = 0; j < count; j++)
        if (row.cycles && op != 0x80 && rows[j].pc == row.pc + row.length) {
          EXPECT_EQ((int)rows[j].depth, (int)row.depth + stack_delta(op, m8)) << "depth of the next row";
        }
    }
  }
}

// A row lookup answers by PC and width however the lookups before it went: rows
// at one PC for either width, a row for both, one for one width, and none, asked
// in turns with the any-width lookup between (the answers are kept, so a kept
// answer must never stand for the other width or the other lookup).
TEST(OpRowLookup, AnswersByPcAndWidth) {
  static constexpr Step67Row kRows[] = {
      {0x018000, 2, 2, 1, 0}, {0x018000, 3, 3, 0, 0}, {0x018002, 1, 2, -1, 0}, {0x018004, 3, 4, 0, 0}};
  const struct {
    u32 pc;
    int m8, m16, any;  // the rows found for m = 1, m = 0 and any width (-1: none)
  } cases[] = {{0x018000, 0, 1, 0}, {0x018002, 2, 2, 2}, {0x018004, -1, 3, 3}, {0x018006, -1, -1, -1}};
  auto at = [](int i) { return i < 0 ? nullptr : &kRows[i]; };
  for (int order = 0; order < 3; order++)
    for (const auto& c : cases) {
      SCOPED_TRACE("order " + std::to_string(order) + " pc " + std::to_string(c.pc));
      if (order == 0) {
        EXPECT_EQ(step67_row_at(kRows, 4, c.pc), at(c.any));
      }
      EXPECT_EQ(step67_find(kRows, 4, c.pc, order == 1 ? 0 : 1), at(order == 1 ? c.m16 : c.m8));
      EXPECT_EQ(step67_find(kRows, 4, c.pc, order == 1 ? 1 : 0), at(order == 1 ? c.m8 : c.m16));
      if (order != 0) {
        EXPECT_EQ(step67_row_at(kRows, 4, c.pc), at(c.any));
      }
    }
}

}  // namespace
