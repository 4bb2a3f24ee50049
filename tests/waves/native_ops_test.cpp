// The natives' instruction performer on its own: where the second byte of a
// 16-bit access goes.
#include <gtest/gtest.h>

#include <vector>

#include "game/natives/native_ops.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/waves/waves_support.h"

namespace {

class NativeOps : public zvtest::WavesTest {};

TEST_F(NativeOps, WordStoreCarriesIntoTheNextBank) {
  // STA $70FFFF and STA $FFFF (DB = $70) with a 16-bit accumulator: the high
  // byte lands at $71:0000, the first byte of battery RAM, as the interpreter
  // puts it; $70:FFFF itself is ROM.
  struct Case {
    const char* name;
    std::vector<u8> code;
  };
  const Case cases[] = {{"long", {0x8F, 0xFF, 0xFF, 0x70}}, {"absolute", {0x8D, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boot(true);
    std::vector<u8> image(0x100000, 0xEA);
    const u32 pc = 0x018000;
    std::copy(c.code.begin(), c.code.end(), image.begin() + rom_contract_lorom_offset(pc));
    u8* battery = g_snes->cart->ram;
    battery[0] = battery[0x1FFF] = 0x11;
    g_cpu.A = 0xBEEF;
    g_cpu.DB = 0x70;
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x04);
    const u64 clock = g_cpu.master_clock;
    native_kit::Performed done;
    ASSERT_TRUE(native_kit::perform(&g_cpu, image.data(), pc, (u32)c.code.size(), 6, native_kit::kDirectBus, &done));
    EXPECT_EQ(battery[0], 0xBE);
    EXPECT_EQ(battery[0x1FFF], 0x11);
    EXPECT_EQ(done.next, pc + (u32)c.code.size());
    EXPECT_TRUE(done.wrote);
    // Six cycles, the code bytes, ROM at 8 and battery RAM at 8 per byte.
    EXPECT_EQ(g_cpu.master_clock - clock, 6u * 6 + 2 * c.code.size() + 2 + 2);
  }
}

}  // namespace
