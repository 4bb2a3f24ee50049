// A fixture ROM loaded with its generated program registered and bound, and the records
// placed at one of its entries, for tests that step the run loop's native step itself.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bridge.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/run_loop.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/support.h"

class RunStepFixture : public testing::Test {
 protected:
  // Loads the fixture `rom` (a file of the fixture folder) for `title` and binds its
  // program; skips the test where the program is not linked.
  void Open(const GameInfo* title, const char* rom) {
    RtlRegisterGame(title);
    snes_ = RtlLoadRomFile((zvtest::fixture_dir() + "/" + rom).c_str());
    ASSERT_NE(snes_, nullptr);
    snes_beam_frame_driver_reset();
    cpu_select_interpreted_program();
    std::vector<const NativeBlockProgram*> programs =
        nb69_catalogue_for_image(snes_->cart->rom, snes_->cart->romFileSize);
    if (programs.empty()) GTEST_SKIP() << "the program of " << rom << " is not linked";
    program_ = programs[0];
    ASSERT_TRUE(Bind());
    g_interp_apu_driving = 1;  // the run loop's own accounting of the audio unit's time
  }
  void TearDown() override {
    g_interp_apu_driving = 0;
    interp_bridge_clear_native_program();
  }

  // A registration and bind: a new binding serial.
  bool Bind() {
    return interp_bridge_register_native_programs(&program_, 1, snes_->cart->rom, snes_->cart->romFileSize) &&
           interp_bridge_bind_native_program(program_, g_rom, snes_->cart->romFileSize, RtlStateGeneration());
  }

  // The record at `in` in its mode (with registers that keep its addressing in low work
  // RAM and S in page 1 in emulation mode), the interpreter's record from it.
  void Place(const NativeBlockInstruction& in) {
    g_cpu.PB = (u8)(in.pc24 >> 16);
    g_cpu.e = in.e;
    cpu_state_unpack_p(&g_cpu, (u8)(0x04 | (in.m ? 0x20 : 0) | (in.x ? 0x10 : 0)));
    g_cpu.A = 0x1234;
    g_cpu.X = g_cpu.Y = 3;
    g_cpu.S = in.e ? 0x01F0 : 0x1FF0;
    g_cpu.D = 0;
    g_cpu.DB = 0;
    r_ = Interp816{};
    sync_cpu_to_interp(&g_cpu, &r_);
    r_.PBR = (u8)(in.pc24 >> 16);
    r_.PC = (u16)in.pc24;
  }

  Snes* snes_ = nullptr;
  const NativeBlockProgram* program_ = nullptr;
  Interp816 r_{};
};
