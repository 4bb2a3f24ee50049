// The menus image (tests/fixtures/zorvek_menus.sfc) loaded into a console with
// its contract table, the decode jobs' world rows added, or the shipped empty
// table; crafted CPU states and stacks; and a guest run up to the WAI that
// follows the place a routine returns to.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/menus/menu_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "tests/natives/natives_support.h"
#include "tests/support/zorvek_image.h"

namespace zvtest {

// The menus image and its table: the fields filled from the image and the
// world rows found in it.
struct MenusImage {
  std::vector<u8> rom;
  RomContractOwned contract;
  std::vector<MenuDecodeWorld> worlds;
  std::vector<std::string> world_hex;
  std::vector<RomContractValue> rows;
  RomContractTable table = {};

  bool load(std::string* error) {
    if (!zorvek_image(&rom, &contract, error, "zorvek_menus.sfc", &kRomScopeNoModules)) return false;
    ZorvekMenuDecode_FindWorlds(rom.data(), (u32)rom.size(), &worlds);
    set_worlds(worlds);
    return true;
  }
  // The table with these world rows (row i is "menu_decode.world<i>").
  void set_worlds(const std::vector<MenuDecodeWorld>& w) {
    world_hex.clear();
    for (const MenuDecodeWorld& r : w) world_hex.push_back(ZorvekMenuDecode_WorldHex(r));
    rows = contract.rows;
    for (u32 i = 0; i < world_hex.size(); i++) rows.push_back({ZorvekMenuDecode_WorldId(i), world_hex[i].c_str()});
    table = contract.table;
    table.values = rows.data();
    table.value_count = (u32)rows.size();
  }
};

class MenusFixture : public ::testing::Test {
 protected:
  MenusImage image;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(image.load(&error)) << error;
  }
  void TearDown() override {
    rom_contract_inject(nullptr);
    interp_bridge_set_master_deadline(0);
    interp_bridge_set_pre_opcode_hook(0, nullptr);  // the hooks a test added go with it
  }
  // A console from the image (patched first by `patch` when given), the table
  // injected (the shipped one when `native` is false) and no hooks.
  void boot(bool native, const std::vector<u8>* patched = nullptr) {
    rom_contract_inject(nullptr);
    rom_contract_inject(native ? &image.table : nullptr);
    const std::vector<u8>& rom = patched ? *patched : image.rom;
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
  }
  // Native mode, 8-bit A and 16-bit index registers, the registers given, the
  // game in a menu ($023D bit 7, $0275 = $81, $100E = 0).
  void craft(u32 pc, u16 s, u8 db, u8 p = 0x24) {
    g_cpu.A = 0x3344;
    g_cpu.X = 0x8123;
    g_cpu.Y = 0x0456;
    g_cpu.S = s;
    g_cpu.D = 0;
    g_cpu.DB = db;
    g_cpu.PB = (u8)(pc >> 16);
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, p);
    g_cpu.entry_kind = 3;
    g_cpu.master_clock = g_cpu.instruction_start = 100000;
    g_ram[0x023D] = 0x80;
    g_ram[0x0275] = 0x81;
    g_ram[0x100E] = 0;
  }

 public:
  static void put_byte(u32 at, u8 v) { g_ram[at] = v; }
  static void put_word(u32 at, u16 v) {
    g_ram[at] = (u8)v;
    g_ram[at + 1] = (u8)(v >> 8);
  }
  static void put_long(u32 at, u32 v) {
    put_word(at, (u16)v);
    g_ram[at + 2] = (u8)(v >> 16);
  }
  // The menu's own call chain at a stack position.
  static void put_menu_chain(u32 at, u32 caller = 0x02B73A) {
    put_long(at, 0x0080E3);
    put_byte(at + 3, 2);
    put_long(at + 4, caller);
  }
 protected:
  // Runs the guest from pc until it executes a WAI.
  void run_to_wai(u32 pc) {
    for (int pass = 0; pass < 100000; pass++) {
      interp_bridge_set_master_deadline(0);
      interp_bridge_run_until_quiescent(&g_cpu, pc);
      if (interp_bridge_lle_took_wai()) return;
      pc = interp_bridge_lle_resume_pc();
    }
    ADD_FAILURE() << "the run did not reach a WAI";
  }
  MachineImage machine() {
    MachineImage m;
    capture_machine(&m);
    return m;
  }
};

// Registers (open bus included) and work RAM; the clocks are the caller's.
inline void expect_same_machine_but_clocks(const MachineImage& a, const MachineImage& b, const std::string& what) {
  expect_same_registers(a.cpu, b.cpu, what);
  expect_same_bytes(a.wram, b.wram, what + ": WRAM");
}

}  // namespace zvtest
