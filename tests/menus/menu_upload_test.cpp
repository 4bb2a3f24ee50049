// The native upload against the guest's wait for its NMI on the menus image:
// the upload routine run by the interpreter until it waits, the NMI handler
// performing the transfer, and the routine run on to its return; then the same
// upload taken natively, at the routine's top or from the wait loop's hook. The
// video memory, the registers and the work RAM outside the stack the NMI used
// must be the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/beam_driver.h"
#include "guest/io_regs.h"
#include "snes/ppu.h"
#include "tests/menus/menu_fixture_support.h"
#if ZV_HOOKED_MENUS_MODULE
#include "guest/tier_result.h"
#include "tests/recomp/bridge_scope.h"

// The menus image's module built with the title's hook table: the upload's body
// calls ZorvekMenuDma_TryNative at its top.
namespace rc_hooked_zorvek_menus {
TierResult bank_00_89A7_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_menus
#endif

namespace {

using zvtest::MachineImage;
using F = zvtest::MenusFixture;

constexpr u16 kS = 0x01C0;
constexpr u32 kUpload = 0x0089A7;

struct Upload {
  const char* name;
  u32 stacked;  // at S+1
  bool from_hook;
  std::function<void()> setup;
};

std::vector<Upload> uploads() {
  return {
      {"the blank tiles, from the wait loop", 0x018AF5, true,
       [] {
         F::put_word(kS + 4, 0x8743);
         F::put_menu_chain(kS + 6);
         F::put_long(0x08, 0x7E3000);
         F::put_word(0x028A, 0x3C00);
         F::put_word(0x028C, 0x0800);
         F::put_word(0x0238, 0x0400);
         for (u32 i = 0; i < 0x800; i += 2) F::put_word(0x3000 + i, 0x01FF);
       }},
      {"a decoded chunk, at the routine's top", 0x0090A1, false,
       [] {
         F::put_long(kS + 6, 0x0188DF);
         F::put_word(kS + 9, 0x8892);
         F::put_word(kS + 11, 0x87D5);
         F::put_word(kS + 13, 0x8732);
         F::put_menu_chain(kS + 15);
         F::put_long(0x08, 0x7F9080);  // chunk 1
         F::put_word(0x028A, 0x4C00);
         F::put_word(0x028C, 0x1000);
         F::put_word(0x0238, 0x0000);
         F::put_word(0x1000, 10752 - 4096);
         for (u32 i = 0; i < 0x1000; i++) g_ram[0x19080 + i] = (u8)(i * 13 + 7);
       }},
  };
}

class MenuUpload : public F {
 protected:
  void TearDown() override {
    zorvek_menu_dma_reset_for_tests();
    F::TearDown();
  }
  void enter(const Upload& u) {
    craft(kUpload, kS, 0x01);
    put_long(kS + 1, u.stacked);
    g_ram[0x023A] = 0;
    g_ram[0x0264] = 0;
    u.setup();
    WriteReg(0x2100, 0x80);  // forced blank
    WriteReg(0x2115, 0x80);
    WriteReg(0x4200, 0x80);
  }
  std::vector<u16> vram() const { return std::vector<u16>(g_ppu->vram, g_ppu->vram + 0x8000); }
};

TEST_F(MenuUpload, TheNativeTransferLeavesWhatTheNmiHandlersTransferLeaves) {
  for (const Upload& u : uploads()) {
    const u32 back = (u.stacked & 0xFF0000) | ((u.stacked + 1) & 0xFFFF);
    // The guest waits; the NMI handler uploads; the routine returns.
    boot(true);
    enter(u);
    interp_bridge_set_master_deadline(g_cpu.master_clock + 2000);
    interp_bridge_run_until_quiescent(&g_cpu, kUpload);
    interp_bridge_set_master_deadline(0);
    const u32 waiting = interp_bridge_lle_resume_pc();
    ASSERT_GE(waiting, 0x0089ACu) << u.name;
    ASSERT_LE(waiting, 0x0089B1u) << u.name;
    const u32 after_nmi = rtl_run_interrupt(kBeamNmi, waiting, 0);
    run_to_wai(after_nmi);
    const MachineImage guest = machine();
    const std::vector<u16> guest_vram = vram();

    boot(true);
    enter(u);
    if (u.from_hook) {
      zorvek_menu_dma_reset_for_tests();
      ZorvekMenuDma_BeforeFrame();
      run_to_wai(kUpload);
    } else {
      u32 result = 1;
      ASSERT_TRUE(ZorvekMenuDma_TryNative(&g_cpu, g_cpu.S, 3, back, &result)) << u.name;
      run_to_wai(back);
    }
    MachineImage native = machine();
    EXPECT_TRUE(guest_vram == vram()) << u.name << ": VRAM";
    // The NMI's frame and the handler's pushes below the stack are the guest's alone.
    for (u32 i = kS - 15; i <= kS; i++) native.wram[i] = guest.wram[i];
    zvtest::expect_same_machine_but_clocks(guest, native, u.name);
    EXPECT_NE(guest_vram[u.from_hook ? 0x3C00 : 0x4C00], 0) << u.name << ": the upload landed";
  }
}

#if ZV_HOOKED_MENUS_MODULE
TEST_F(MenuUpload, TheTranslatedUploadTransfersAtItsTop) {
  // The decoded chunk through the body: the native transfers and the body
  // returns at once, as the routine's RTL would.
  const Upload u = uploads()[1];
  boot(true);
  enter(u);
  {
    BridgeScope scope(g_cpu.master_clock + 1000000ull);
    rc_hooked_zorvek_menus::bank_00_89A7_M1X0(&g_cpu);
    EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  }
  EXPECT_EQ(g_cpu.S, kS + 3);
  EXPECT_EQ(g_ram[0x023A], 0);
  EXPECT_EQ(g_cpu.A & 0xFF, 0);
  for (u32 i = 0; i < 0x800; i++)
    ASSERT_EQ(g_ppu->vram[0x4C00 + i], (u16)(g_ram[0x19080 + 2 * i] | g_ram[0x19081 + 2 * i] << 8)) << i;
}
#endif

}  // namespace
