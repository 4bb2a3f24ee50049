// A console for the bridge tests: a 256 KiB LoROM of NOPs with a plain header,
// loaded over the test's own WRAM.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/rom_builder.h"

namespace zvtest {

// Sets *out to the console; a fatal failure when it cannot be built or loaded.
inline void boot_nop_console(u8* wram, Snes** out) {
  RomBuilder rom(RomMap::LoRom, 0x40000, 0xEA);
  rom.header(RomHeaderSpec{});
  std::vector<u8> bytes = rom.build();
  *out = snes_init(wram);
  ASSERT_NE(*out, nullptr);
  ASSERT_TRUE(snes_loadRom(*out, bytes.data(), (u32)bytes.size()));
}

}  // namespace zvtest
