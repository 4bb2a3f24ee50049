// The natives keep a span check's answer on the loaded image only while the
// image's change count stands: every writer of the image in place, and every
// load, bumps it, so a write that changes a span's bytes makes its check look
// at them again (and a write that puts them back makes it hold again).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "game/binding/rom_contract.h"
#include "game/natives/camera_routine.h"
#include "game/natives/interrupt.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/task_scheduler.h"
#include "modkit/translation/text_xlate.h"
#include "modkit/variants/guarded_patch.h"
#include "guest/cpu_bus.h"
#include "runtime/game.h"
#include "snes/coprocessors/sa1.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/waves/waves_support.h"

namespace {

class ImageWriters : public zvtest::WavesTest {
 protected:
  void TearDown() override {
    snes_text_xlate_shutdown_c();
    if (!table_.empty()) std::filesystem::remove(table_);
    WavesTest::TearDown();
  }
  // The file offset of a byte inside the scheduler walk's span (either form).
  static u32 walk_byte() {
    const RomContractField* f = rom_contract_field(kContractScheduler67Loop);
    return f ? rom_contract_lorom_offset(f->pc) + f->length / 2 : 0;
  }
  static int scheduler() { return ZorvekScheduler67_Source(g_rom, 0x100000); }
  static int camera() { return ZorvekCamera68_Source(g_rom, 0x100000); }
  // A check that keeps one answer for all of its spans together.
  static int nmi_handler() { return ZorvekInterrupt66_Source(g_rom, 0x100000); }
  static u32 handler_byte() {
    const RomContractField* f = rom_contract_field(kContractInterrupt66Handler);
    return f ? rom_contract_lorom_offset(f->pc) + f->length / 2 : 0;
  }
  // A byte of the camera routine's stock span (the centred form's differs elsewhere).
  static u32 camera_byte() {
    const RomContractField* f = rom_contract_field(kContractCamera68Routine);
    return f ? rom_contract_lorom_offset(f->pc) + f->length - 1 : 0;
  }
  // A translation table whose one ROM patch turns the walk byte into another.
  std::string translation_table(u8 from, u8 to) {
    table_ = (std::filesystem::temp_directory_path() / ("zv_image_writers_" + std::to_string(::getpid()) + ".toml"))
                 .string();
    char text[160];
    std::snprintf(text, sizeof text, "[[rom_patch]]\naddr = 0x%X\nsrc_hex = \"%02X\"\nfr_hex = \"%02X\"\n",
                  walk_byte(), from, to);
    FILE* f = std::fopen(table_.c_str(), "w");
    if (f) {
      std::fputs(text, f);
      std::fclose(f);
    }
    return table_;
  }
  std::string table_;
};

TEST_F(ImageWriters, AWriteToASpanMakesItsCheckLookAgain) {
  ASSERT_NE(walk_byte(), 0u);
  ASSERT_NE(handler_byte(), 0u);
  ASSERT_NE(camera_byte(), 0u);
  GuardedPatch patch;
  // A guarded patch that flips the low bit of one byte of the loaded image.
  auto patch_byte = [&](u32 offset) {
    const u8 old = g_rom[offset], repl = (u8)(old ^ 0x01);
    ASSERT_EQ(guarded_patch_init(&patch, "image byte", g_rom + offset, 1, &old, &repl), kGuardedOk);
    ASSERT_EQ(guarded_patch_apply(&patch), kGuardedOk);
  };
  const auto revert = [&] { ASSERT_EQ(guarded_patch_revert(&patch), kGuardedOk); };
  struct Case {
    const char* writer;
    int (*check)();
    int before, after;
    // Writes to the loaded image; the second, where given, puts the bytes back.
    std::function<void()> write, undo;
  } cases[] = {
      {"the camera centring: the stock profile becomes the centred one", camera, 1, 2,
       [] { ASSERT_TRUE(rom_contract_apply_camera_centring(g_rom, 0x100000)); }, nullptr},
      {"a guarded patch of one byte of the camera routine, applied and reverted", camera, 1, 0,
       [&] { patch_byte(camera_byte()); }, revert},
      // The camera's answer is each form's spans together: the table's serial names it.
      {"the contract withdrawn and given again", camera, 1, 0, [] { rom_contract_inject(nullptr); },
       [this] { rom_contract_inject(&contract.table); }},
      {"a guarded patch of one walk byte, applied and reverted", scheduler, 1, 0, [&] { patch_byte(walk_byte()); },
       revert},
      {"a guarded patch of one byte of the NMI handler, applied and reverted", nmi_handler, 1, 0,
       [&] { patch_byte(handler_byte()); }, revert},
      {"the translation's ROM pass over one walk byte", scheduler, 1, 0,
       [this] {
         const u8 old = g_rom[walk_byte()];
         ASSERT_TRUE(snes_text_xlate_init_c(translation_table(old, (u8)(old ^ 0x01)).c_str(), "fr"));
         snes_text_xlate_on_frame_c();
         ASSERT_NE(g_rom[walk_byte()], old) << "the pass wrote the byte";
       },
       [] {
         snes_text_xlate_set_language_c("off");
         snes_text_xlate_on_frame_c();
       }},
      {"a new console from an image with one walk byte changed", scheduler, 1, 0,
       [this] {
         std::vector<u8> changed = rom;
         changed[walk_byte()] ^= 0x01;
         ASSERT_NE(SnesInit(changed.data(), (u32)changed.size()), nullptr);
       },
       [this] { ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr); }},
      // The cartridge's buffer is freed and taken again at the same size, so the
      // new image may well lie where the old one did.
      {"an image with one walk byte changed loaded into the running console", scheduler, 1, 0,
       [this] {
         std::vector<u8> changed = rom;
         changed[walk_byte()] ^= 0x01;
         ASSERT_TRUE(snes_loadRom(g_snes, changed.data(), (u32)changed.size()));
         g_rom = g_snes->cart->rom;
       },
       [this] {
         ASSERT_TRUE(snes_loadRom(g_snes, rom.data(), (u32)rom.size()));
         g_rom = g_snes->cart->rom;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    boot(true);
    // Asked twice: the second answer is the kept one.
    ASSERT_EQ(c.check(), c.before);
    ASSERT_EQ(c.check(), c.before);
    c.write();
    EXPECT_EQ(c.check(), c.after);
    if (c.undo) {
      c.undo();
      EXPECT_EQ(c.check(), c.before) << "the bytes back: the check holds again";
    }
  }
}

TEST_F(ImageWriters, AnotherImageIsHashedOnEveryCheck) {
  // A buffer the console does not run has no change count: a write to it
  // without any announcement still makes the check fail.
  boot(true);
  std::vector<u8> copy = rom;
  ASSERT_EQ(ZorvekScheduler67_Source(copy.data(), (u32)copy.size()), 1);
  copy[walk_byte()] ^= 0x01;
  EXPECT_EQ(ZorvekScheduler67_Source(copy.data(), (u32)copy.size()), 0);
  // The loaded image's answer stays its own.
  EXPECT_EQ(scheduler(), 1);
}

TEST_F(ImageWriters, MappingAnswersFollowTheBoardLoaded) {
  // The walk's code maps to its LoROM offsets on the title's board; the same
  // image loaded as a HiROM board puts other bytes there, and a kept answer
  // must not outlive the board it was given for.
  // A routine's whole-code answer (kept between hook calls) follows the board too,
  // whether or not the new image lies where the old one did.
  const u32 walk[][2] = {{0x0180AF, 0x0180E6}};
  native_kit::CodeMapping routine;
  boot(true);
  ASSERT_TRUE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  ASSERT_TRUE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  ASSERT_TRUE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  ASSERT_TRUE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  cart_load(g_snes->cart, kCartHiRom, rom.data(), (i32)rom.size(), 0);
  g_rom = g_snes->cart->rom;
  EXPECT_FALSE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  EXPECT_FALSE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  cart_load(g_snes->cart, kCartLoRom, rom.data(), (i32)rom.size(), 0);
  g_rom = g_snes->cart->rom;
  EXPECT_TRUE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  EXPECT_TRUE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  // A board that moves its banks while it runs: the image twice over on an SA-1
  // board, whose bank register then puts the second copy where the walk lies. The
  // whole-code answer is asked again, as the per-stretch one is.
  std::vector<u8> twice = rom;
  twice.insert(twice.end(), rom.begin(), rom.end());
  cart_load(g_snes->cart, kCartSa1, twice.data(), (i32)twice.size(), 0);
  g_rom = g_snes->cart->rom;
  ASSERT_TRUE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  ASSERT_TRUE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  sa1_cpu_write(g_snes->cart->sa1, 0x00, 0x2220, 0x81);
  EXPECT_FALSE(native_kit::rom_code_mapped(0x0180AF, 0x0180E6));
  EXPECT_FALSE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  sa1_cpu_write(g_snes->cart->sa1, 0x00, 0x2220, 0x00);
  EXPECT_TRUE(native_kit::code_mapping_holds(&routine, walk, 1, false));
  cart_load(g_snes->cart, kCartLoRom, rom.data(), (i32)rom.size(), 0);
  g_rom = g_snes->cart->rom;
}

}  // namespace
