// The natives' instruction performer on its own: where the second byte of a
// 16-bit access goes.
#include <gtest/gtest.h>

#include <vector>

#include "game/natives/native_ops.h"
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

}  // namespace
