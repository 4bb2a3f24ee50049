// The natives' instruction performer on its own: where the second byte of a
// 16-bit access goes.
#include <gtest/gtest.h>

#include <vector>

#include "game/natives/decode63.h"
#include "game/natives/native_ops.h"
#include "game/natives/services65.h"
#include "game/natives/spc63.h"
#include "tests/support/support.h"
#include "tests/waves/waves_support.h"

namespace {

class NativeOps : public zvtest::WavesTest {};

TEST_F(NativeOps, WordStoreCarriesIntoTheNextBank) {
  // STA $7EFFFF and STA $FFFF (DB = $7E) with a 16-bit accumulator: the high
  // byte lands at $7F:0000, as the interpreter puts it, not at $7E:0000.
  struct Case {
    const char* name;
    std::vector<u8> code;
  };
  const Case cases[] = {{"long", {0x8F, 0xFF, 0xFF, 0x7E}}, {"absolute", {0x8D, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot(true);
    std::vector<u8> image(0x100000, 0xEA);
    const u32 pc = 0x018000;
    std::copy(c.code.begin(), c.code.end(), image.begin() + rom_contract_lorom_offset(pc));
    g_ram[0x0000] = g_ram[0xFFFF] = g_ram[0x10000] = 0x11;
    g_cpu.A = 0xBEEF;
    g_cpu.DB = 0x7E;
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x04);
    const u64 clock = g_cpu.master_clock;
    native_kit::Performed done;
    ASSERT_TRUE(native_kit::perform(&g_cpu, image.data(), pc, (u32)c.code.size(), 6, native_kit::kDirectBus, &done));
    EXPECT_EQ(g_ram[0xFFFF], 0xEF);
    EXPECT_EQ(g_ram[0x10000], 0xBE);
    EXPECT_EQ(g_ram[0x0000], 0x11);
    EXPECT_EQ(done.next, pc + (u32)c.code.size());
    EXPECT_TRUE(done.wrote);
    // Six cycles, the code bytes, work RAM at 8 per byte.
    EXPECT_EQ(g_cpu.master_clock - clock, 6u * 6 + 2 * c.code.size() + 2 + 2);
  }
}

TEST_F(NativeOps, AnImageSmallerThanTheTitlesIsRefusedUnread) {
  // A 32 KiB program under the waves image's contract: every entry of the
  // decompressor, the services and the transfer declines, and nothing reads past
  // the image (a sanitizer build would see it).
  std::vector<u8> small = zvtest::read_file(zvtest::fixture_dir() + "/hello.sfc");
  ASSERT_FALSE(small.empty());
  rom_contract_inject(&contract.table);
  ASSERT_NE(SnesInit(small.data(), (u32)small.size()), nullptr);
  ASSERT_EQ(native_kit::loaded_rom_size(), small.size());
  ZorvekNativeDecode63_ResetForTests();
  ZorvekNativeSpc63_ResetForTests();
  ZorvekServices65_ResetForTests();
  ZorvekNativeDecode63_BeforeFrame();
  ZorvekNativeSpc63_BeforeFrame();
  ZorvekServices65_BeforeFrame();
  g_cpu.S = 0x01F0;
  g_cpu.e = 0;
  g_cpu.D = 0;
  g_cpu.DB = 0;
  cpu_state_unpack_p(&g_cpu, 0x24);
  g_cpu.entry_kind = 3;
  g_cpu.PB = 0;
  ZorvekNativeDecode63_ObserveEntry(&g_cpu, g_cpu.S, 3, native_kit::stacked_return(&g_cpu, 3));
  EXPECT_FALSE(ZorvekServices65_Save(&g_cpu, g_cpu.S, 3, native_kit::stacked_return(&g_cpu, 3), nullptr));
  g_cpu.entry_kind = 2;
  g_cpu.PB = 0x0C;
  g_ram[0x01F1] = 0x5B;
  g_ram[0x01F2] = 0xFF;
  ZorvekNativeSpc63_ObserveEntry(&g_cpu, g_cpu.S, 2, 0x0CFF5C);
  EXPECT_EQ(ZorvekNativeDecode63_Stats()->armed, 0u);
  EXPECT_FALSE(ZorvekServices65_Armed(0));
  EXPECT_FALSE(ZorvekNativeSpc63_Armed());
  ZorvekNativeDecode63_ResetForTests();
  ZorvekNativeSpc63_ResetForTests();
  ZorvekServices65_ResetForTests();
}

}  // namespace
