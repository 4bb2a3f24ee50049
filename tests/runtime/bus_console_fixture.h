// Shared set-up of the guest-bus tests: a console over g_ram with both CPU states
// at power-on, a ROM image loaded on demand, and the bus globals cleared after.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace bus_test {

class BusConsole : public ::testing::Test {
 public:
  Snes* snes = nullptr;
  CpuState cpu{};

  void SetUp() override {
    std::memset(g_ram, 0, sizeof g_ram);
    snes = snes_init(g_ram);
    ASSERT_NE(snes, nullptr);
    snes_reset(snes, true);
    cpu_state_init(&g_cpu, g_ram);
    cpu_state_init(&cpu, g_ram);
    g_memsel = 0;
  }
  void TearDown() override {
    g_rom = nullptr;
    g_memsel = 0;
    snes_free(snes);
  }
  // Loads the image, its notes on stderr swallowed, and points g_rom at the cart's ROM.
  void load_image(const std::vector<u8>& image) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(snes_loadRom(snes, image.data(), (u32)image.size()));
    testing::internal::GetCapturedStderr();
    g_rom = snes->cart->rom;
  }
};

}  // namespace bus_test
