// A package variant prepared from a fixture package runs: the desktop fixture
// ROM, patched by the variant's IPS file, boots under the title description
// the preparation registered, and its battery RAM lands in the variant's own
// save folder, not in the base folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/variants/rom_patch.h"
#include "modkit/variants/variant_prepare.h"
#include "modkit/variants/variant_registry.h"
#include "guest/cpu_bus.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "runtime/generic_driver.h"
#include "runtime/save_slots.h"
#include "tests/modkit/mod_fixture.h"

namespace fs = std::filesystem;

namespace {

// The patch is applied twice: once directly, to learn the expected image and its digest, and once
// by the preparation, which finds it through the manifest. The two results must agree before
// anything runs.
TEST(VariantRun, APreparedVariantRunsWithItsOwnSaveFolder) {
  std::vector<uint8_t> rom = zvtest::read_file(zvtest::fixture_dir() + "/desktop_pad.sfc");
  ASSERT_FALSE(rom.empty()) << "the assembled desktop fixture";
  uint8_t sha[32];
  sha256_compute(rom.data(), rom.size(), sha);
  char hex[65];
  // Each byte becomes two digits and a terminator that the next byte overwrites; the last one ends
  // at index 64, which is why the array has 65 places.
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", sha[i]);

  // The patch puts a marker into the first bank's unused tail.
  std::string ips = std::string("PATCH") + '\x00' + '\x7E' + '\x00' + '\x00' + '\x04' + "VRNT" + "EOF";
  uint8_t* patched = nullptr;
  size_t patched_size = 0;
  // The single record holds offset 0x007E00, length 4 and the bytes "VRNT", so the patch changes
  // 0x7E00 to 0x7E03 and nothing else.
  ASSERT_EQ(snes_rom_patch_apply(rom.data(), rom.size(), (const uint8_t*)ips.data(), ips.size(), 16u << 20, &patched,
                                 &patched_size),
            0);
  static ProgramModule module{};
  module.id = "pad-variant";
  module.rom_size = (uint32_t)patched_size;
  sha256_compute(patched, patched_size, module.rom_sha256);
  std::vector<uint8_t> expected(patched, patched + patched_size);
  std::free(patched);
  // The registry lives for the process: a run that repeats the test finds the module there.
  if (snes_program_module_find(module.id) != &module) {
    ASSERT_TRUE(snes_program_module_register(&module));
  }

  fs::path dir = modtest::scratch_dir("variant_run");
  fs::path root = dir / "mods";
  // The feature is enabled by default, so no selection is needed first. The namespace "pad"
  // differs from the id "pad-run", so the save path shows which of the two names the folder.
  const std::string body =
      "[[feature]]\nid = \"pad\"\nname = \"Pad\"\ndefault_enabled = true\n"
      "[[patch]]\nfeature = \"pad\"\nid = \"marker\"\nfile = \"marker.ips\"\n"
      "[[variant]]\nfeature = \"pad\"\nid = \"pad-run\"\ndisplay_name = \"Pad run\"\nmodule = \"pad-variant\"\n"
      "save_namespace = \"pad\"\npatch = \"marker\"\n";
  std::string manifest = modtest::manifest("fixture.pad", "1.0", body);
  // The manifest helper writes the zero ROM's digest; its 64 digits are swapped for those of the
  // ROM launched here.
  manifest.replace(manifest.find(modtest::kZeroRomSha), 64, hex);
  modtest::write_file(root / "packages/fixture.pad/1.0/manifest.toml", manifest);
  modtest::write_file(root / "packages/fixture.pad/1.0/marker.ips", ips);
  // The reset must precede the runtime start, which registers the package's variant.
  snes_variant_reset_for_tests();
  ASSERT_EQ(snes_mod_runtime_initialize_c(root.c_str(), "zorvek", hex), 1) << snes_mod_runtime_last_error_c();
  const std::string base = (dir / "saves").string();
  // The base has to be set before preparing, because the variant's folder is nested under the save
  // root in force at that moment.
  ASSERT_TRUE(RtlSetSaveRoot(base.c_str()));
  uint8_t* image = nullptr;
  size_t size = 0;
  int owned = 0;
  char error[160];
  testing::internal::CaptureStderr();
  ASSERT_TRUE(snes_variant_prepare("pad-run", 1, rom.data(), rom.size(), &image, &size, &owned, error, sizeof error))
      << error;
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(owned, 1);
  EXPECT_EQ(std::vector<uint8_t>(image, image + size), expected);
  ASSERT_STREQ(g_rtl_game_info->title_id, "pad-run");

  ASSERT_NE(SnesInit(image, (uint32_t)size), nullptr);
  std::free(image);
  snes_generic_frame_driver_reset();
  // Twenty frames without buttons give the program time to boot and write its first battery RAM
  // byte.
  for (int f = 0; f < 20; f++) RtlRunFrame(0);
  ASSERT_NE(g_sram, nullptr);
  EXPECT_EQ(g_sram[0], 0xA5) << "the fixture ran and wrote its battery RAM";
  ASSERT_TRUE(RtlWriteSram());
  const fs::path own = fs::path(base) / "variants/pad/p1/save.srm";
  EXPECT_TRUE(fs::exists(own));
  // The cast matters where char is signed: 0xA5 would read as -91 and not equal 165.
  EXPECT_EQ((uint8_t)modtest::read_text(own)[0], 0xA5);
  EXPECT_FALSE(fs::exists(fs::path(base) / "save.srm")) << "the base folder keeps its own saves";
  EXPECT_EQ(modtest::read_text(fs::path(base) / "variants/last-selection.txt"), "pad-run\n1\n");

  // There is no fixture class here, so the process-wide state is put back by hand before the
  // folder it refers to is removed.
  snes_variant_reset_for_tests();
  RtlSetSaveRoot(nullptr);
  RtlRegisterGame(nullptr);
  snes_program_module_select(nullptr);
  fs::remove_all(dir);
}

}  // namespace
