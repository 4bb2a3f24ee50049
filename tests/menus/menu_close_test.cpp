// The background rebuild's sections through their pre-opcode hook against the
// guest code of the menus image: each section run from a crafted machine by the
// interpreter alone and again with the hook installed, to where the section
// ends (the run is sent on to the fixture's WAI there); the machines must be
// equal, the hooked run shorter when the native took the section and exactly as
// long when it left it to the guest.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/natives/tile_rows.h"
#include "tests/menus/menu_fixture_support.h"

namespace {

using zvtest::MachineImage;
using F = zvtest::MenusFixture;

constexpr u16 kS = 0x01C0;
constexpr u32 kHalt = 0x018744;  // the fixture's WAI behind the full refresh

struct Case {
  const char* name;
  u32 pc;
  u8 db;
  bool native;  // the hook performs the section
  std::function<void()> setup;
};

// The tile loop's stack: $8740 (the redraw's call) at `at`, the menu's chain above.
void loop_stack(u32 at) {
  F::put_word(at, 0x8740);
  F::put_menu_chain(at + 2);
}
// Map position, maps and tables for a tile (pointers into the image's bank $02,
// or the first map into work RAM).
void tile_setup(u16 x, u16 y, bool map_in_wram = false) {
  F::put_word(0xB8, x);
  F::put_word(0xBA, y);
  F::put_long(0x88, map_in_wram ? 0x7E5000 : 0x02D000);
  F::put_long(0x8B, 0x02D0C0);
  F::put_long(0x69, 0x02D200);
  F::put_long(0x75, 0x02E000);
  for (u32 i = 0; i < 0x4000; i++) g_ram[0x5000 + i] = (u8)(i * 11 + 5);
}
void queue_setup(u32 stacked, u32 record, u16 queue, u16 tile, u8 width = 1) {
  F::put_long(kS + 1, stacked);
  F::put_word(kS + 4, 0x8A31);
  F::put_word(kS + 6, 0x0007);
  F::put_word(kS + 8, 0x8740);
  F::put_menu_chain(kS + 10);
  F::put_long(0x08, record);
  g_ram[record] = width;
  g_ram[record + 1] = 1;
  F::put_word(record + 2, tile);
  F::put_word(record + 4, 0x1357);
  F::put_word(0x0215, 0x1ABC);
  g_ram[0x0299] = 6;
  const u8 offsets[] = {0x00, 0x08, 0x10, 0xF8};
  for (u32 i = 0; i < 4; i++) g_ram[0x02A3 + i] = offsets[i];
  F::put_word(0x0238, queue);
  g_cpu.A = 0x0042;
}
void build_setup(u32 map_a = 0x02D000) {
  F::put_long(kS + 1, 0x0080E3);
  F::put_byte(kS + 4, 1);
  F::put_long(kS + 5, 0x0187E5);
  F::put_word(kS + 8, 0x8732);
  F::put_menu_chain(kS + 10, 0x02B87D);
  g_ram[0x52] = 0x33;
  F::put_word(0x53, 64);
  F::put_word(0x55, 48);
  F::put_long(0x63, map_a);
  F::put_long(0x6F, 0x02D0C0);
  F::put_long(0x66, 0x02D200);
  F::put_long(0x72, 0x02E000);
}

std::vector<Case> cases() {
  return {
      {"a tile inside the map", 0x018A10, 1, true, [] { loop_stack(kS + 1), tile_setup(0x0128, 0x0058); }},
      {"a tile on the right-hand screen", 0x018A10, 1, true, [] { loop_stack(kS + 1), tile_setup(0x01F8, 0x00F8); }},
      {"a tile outside the map", 0x018A10, 1, true, [] { loop_stack(kS + 1), tile_setup(0x0928, 0x0058); }},
      {"a tile of a map in work RAM", 0x018A10, 1, true,
       [] { loop_stack(kS + 1), tile_setup(0x0330, 0x0370, true); }},
      {"a column past 33", 0x018A10, 1, false,
       [] { loop_stack(kS + 1), tile_setup(0x0128, 0x0058), g_cpu.X = 34; }},
      {"the next tile of a row", 0x018A32, 1, true,
       [] { F::put_word(kS + 1, 5), loop_stack(kS + 3), tile_setup(0x7FF8, 0x0058); }},
      {"the next row", 0x018A32, 1, true,
       [] { F::put_word(kS + 1, 33), loop_stack(kS + 3), tile_setup(0x0120, 0x0058), F::put_word(0x0480, 0x0004); }},
      {"the field's last tile", 0x018A32, 1, true,
       [] { F::put_word(kS + 1, 33), loop_stack(kS + 3), tile_setup(0x0120, 0x01F8), g_cpu.Y = 31; }},
      {"a tile queued", 0x0089EC, 1, true, [] { queue_setup(0x018A80, 0x0002D0, 0x0100, 0x2C15); }},
      {"the second layer's tile queued", 0x0089EC, 1, true,
       [] { queue_setup(0x018A90, 0x0002E0, 0x0000, 0x8001), g_cpu.X = 0x8000; }},
      {"a blank tile queued", 0x0089EC, 1, true, [] { queue_setup(0x018A80, 0x0002D0, 0x0040, 0xFFFF); }},
      {"the queue's last entry", 0x0089EC, 1, true, [] { queue_setup(0x018A80, 0x0002D0, 1916, 0x2C15); }},
      {"a 2 x 1 tile record", 0x0089EC, 1, false, [] { queue_setup(0x018A80, 0x0002D0, 0x0100, 0x2C15, 2); }},
      {"a queue index not a multiple of 4", 0x0089EC, 1, false,
       [] { queue_setup(0x018A80, 0x0002D0, 0x0102, 0x2C15); }},
      {"A of 16 bits", 0x0089EC, 1, false, [] { queue_setup(0x018A80, 0x0002D0, 0x0100, 0x2C15), g_cpu.A = 0x0142; }},
      {"the blank tiles", 0x018AD1, 1, true, [] { F::put_word(kS + 1, 0x8743), F::put_menu_chain(kS + 3); }},
      {"the room's tile map", 0x02C5C6, 2, true, [] { build_setup(); }},
      {"a metatile map in work RAM", 0x02C5C6, 2, false, [] { build_setup(0x7E5000); }},
      {"a width not a multiple of 4", 0x02C5C6, 2, false, [] { build_setup(), F::put_word(0x53, 62); }},
      {"a door's rebuild", 0x02C5C6, 2, true,
       [] {
         build_setup();
         // The door transition's chain in place of the menu's.
         F::put_long(kS + 10, 0x018792);
         F::put_word(kS + 13, 0xC8E4);
         F::put_word(kS + 15, 0x80A2);
         g_ram[0x100E] = 0xFF;
         F::put_word(0x048E, 12);
         g_ram[0x0500] = 0xC4;
         g_ram[0x0520] = 1;
         g_ram[0x0521] = 0;
       }},
  };
}

class MenuCloseSections : public F {
 protected:
  void TearDown() override {
    zorvek_menu_close_reset_for_tests();
    F::TearDown();
  }
  // Each section is compared where it ends: the tile's section before the
  // queue call ($01:8A2F), the step at the next tile ($01:8A10) or the field's
  // end ($01:8A5D), the queued tile back in the queue routine ($01:8A81,
  // $01:8A91), the blank tiles before their upload call ($01:8AF2); the map
  // builder returns to a WAI of its own.
  static void stop(CpuState*, u32) { interp_bridge_pre_opcode_redirect(kHalt); }
  MachineImage run(const Case& c, bool hooked) {
    boot(true);
    zorvek_menu_close_reset_for_tests();
    if (c.pc == 0x018A32) {
      if (hooked) interp_bridge_add_pre_opcode_hook(c.pc, ZorvekMenuClose_Hook);
      interp_bridge_add_pre_opcode_hook(0x018A10, stop);
    } else if (hooked) {
      ZorvekMenuClose_BeforeFrame();
    }
    for (u32 end : {0x018A2Fu, 0x018A5Du, 0x018A81u, 0x018A91u, 0x018AF2u}) interp_bridge_add_pre_opcode_hook(end, stop);
    craft(c.pc, kS, c.db);
    g_cpu.X = 0x0005;
    g_cpu.Y = 0x0007;
    c.setup();
    run_to_wai(c.pc);
    return machine();
  }
};

TEST_F(MenuCloseSections, SectionsLeaveTheMachineAsTheGuestCodeDoes) {
  for (const Case& c : cases()) {
    const MachineImage guest = run(c, false);
    const MachineImage hooked = run(c, true);
    zvtest::expect_same_machine_but_clocks(guest, hooked, c.name);
    if (c.native)
      EXPECT_LT(hooked.cpu.master_clock, guest.cpu.master_clock) << c.name << ": the native took the section";
    else
      zvtest::expect_same_clocks(guest.cpu, hooked.cpu, std::string(c.name) + ": left to the guest");
  }
}

// The program hooks the rebuild's sections and the tile rows module at the same
// PCs of this image; together they leave the redraw as the guest code does: the
// field from the call at $01:873E up to the queue's flush path (1,920 bytes of
// queue, several rows of the field).
TEST_F(MenuCloseSections, TheRedrawWithTheTileRowsModuleOnLeavesTheMachineAsTheGuestCodeDoes) {
  u32 stopped = 0;
  const auto redraw = [&](bool hooked) {
    boot(hooked);
    zorvek_menu_close_reset_for_tests();
    ZorvekTiles68_ResetForTests();
    craft(0x01873E, kS, 1);
    g_cpu.X = 0x0005;
    g_cpu.Y = 0x0007;
    F::put_menu_chain(kS + 1);
    tile_setup(0, 0);
    F::put_word(0x0480, 0x0128);
    F::put_word(0x0482, 0x00F0);
    F::put_word(0x0238, 0);
    g_ram[0x50] = 0;
    g_ram[0x0299] = 0;
    u32 pc = 0x01873E;
    for (int pass = 0; pass < 100000; pass++) {
      if (hooked) {
        ZorvekMenuClose_BeforeFrame();
        ZorvekTiles68_BeforeFrame();
      }
      interp_bridge_set_master_deadline(g_cpu.master_clock + 200000);
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      interp_bridge_set_master_deadline(0);
      stopped = interp_bridge_lle_resume_pc();
      if (interp_bridge_lle_took_wai()) break;
      pc = stopped;
    }
    return machine();
  };
  const MachineImage guest = redraw(false);
  EXPECT_EQ(stopped, 0x008A98u) << "the guest reached the flush path";
  const MachineImage hooked = redraw(true);
  zvtest::expect_same_machine_but_clocks(guest, hooked, "the redraw");
  EXPECT_LT(hooked.cpu.master_clock, guest.cpu.master_clock);
  EXPECT_GT(ZorvekTiles68_Stats()->rows, 0u) << "the tile rows module took part";
  ZorvekTiles68_ResetForTests();
}

TEST_F(MenuCloseSections, APatchedSpanOrTheShippedTableLeavesEachSectionToTheGuest) {
  const struct {
    u32 pc;
    u32 section;  // index into cases()
  } patches[] = {{0x018A10 + 3, 0}, {0x008AA4 + 10, 0}, {0x018311 + 20, 0}, {0x018A32 + 1, 5},
                 {0x0189FD + 18, 6}, {0x0089EC + 100, 8}, {0x018ACD + 2, 15}, {0x02C5C6 + 5, 16}};
  const std::vector<Case> all = cases();
  for (const auto& p : patches) {
    std::vector<u8> patched = image.rom;
    patched[rom_contract_lorom_offset(p.pc)] ^= 0x40;
    const Case& c = all[p.section];
    boot(true, &patched);
    zorvek_menu_close_reset_for_tests();
    ZorvekMenuClose_BeforeFrame();
    craft(c.pc, kS, c.db);
    g_cpu.X = 0x0005;
    g_cpu.Y = 0x0007;
    c.setup();
    const MachineImage before = machine();
    ZorvekMenuClose_Hook(&g_cpu, c.pc);
    zvtest::expect_same_machine_but_clocks(before, machine(), c.name);
  }
  for (const Case& c : all) {
    boot(false);
    zorvek_menu_close_reset_for_tests();
    ZorvekMenuClose_BeforeFrame();
    craft(c.pc, kS, c.db);
    c.setup();
    const MachineImage before = machine();
    ZorvekMenuClose_Hook(&g_cpu, c.pc);
    zvtest::expect_same_machine_but_clocks(before, machine(), std::string(c.name) + " under the shipped table");
  }
}

}  // namespace

namespace {

TEST(MenuCloseLongRead, EachAddressClassReadsItsMemoryOrFails) {
  std::vector<u8> rom(1u << 20), wram(kWramSize);
  for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 7 + (i >> 9));
  for (u32 i = 0; i < wram.size(); i++) wram[i] = (u8)(i * 5 + 3);
  const struct {
    u32 address;
    const std::vector<u8>* from;  // null: the read fails
    u32 offset;
  } cases[] = {
      {0x7E1234, &wram, 0x1234},   {0x7FFFFF, &wram, 0x1FFFF}, {0x001FFF, &wram, 0x1FFF},
      {0x800123, &wram, 0x0123},   {0x3F0042, &wram, 0x0042},  {0x02D000, &rom, 0x15000},
      {0x1FFFFF, &rom, 0xFFFFF},   {0x9F8000, &rom, 0xF8000},  {0x002100, nullptr, 0},
      {0x007FFF, nullptr, 0},      {0x208000, nullptr, 0},     {0x401234, nullptr, 0},
      {0x428000, nullptr, 0},      {0xC01FFF, nullptr, 0},
  };
  for (const auto& c : cases) {
    u8 byte = 0xEE;
    const bool ok = ZorvekMenuClose_LongRead(rom.data(), (u32)rom.size(), wram.data(), c.address, &byte);
    EXPECT_EQ(ok, c.from != nullptr) << std::hex << c.address;
    const u8 expected = ok && c.from ? (*c.from)[c.offset] : 0xEE;
    EXPECT_EQ(byte, expected) << std::hex << c.address;
  }
}

}  // namespace
