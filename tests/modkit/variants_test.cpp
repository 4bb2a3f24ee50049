// Publication of the packages' variant rows: every field of the declaration,
// the digest decoding rule, only the version in use, rows whose texts do not
// fit their fields refused with a line, and a second run that changes nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/variants/variant_registry.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

// Publication runs three times here: once inside the runtime's initialization, once after a digest
// is altered in the live package state, and once more with nothing changed, to compare the result
// byte for byte.
TEST(ModVariants, PublicationFillsTheDeclarations) {
  auto dir = modtest::scratch_dir("variants");
  // Ten 'a', two 'z' and 52 'b' make 64 characters, the full length of a SHA-256 text, so only the
  // non-hex pair can stop the decoding.
  std::string bad_digest = std::string(10, 'a') + "zz" + std::string(52, 'b');
  std::string base =
      "[[feature]]\nid = \"gate\"\nname = \"Gate\"\n"  // off: declared all the same
      "[[external_rom]]\nfeature = \"gate\"\nid = \"donor\"\nlabel = \"D\"\nsha256 = \"" +
      kZeroRomSha +
      "\"\n"
      "[[external_rom]]\nfeature = \"gate\"\nid = \"bent\"\nlabel = \"B\"\n"
      "[[patch]]\nfeature = \"gate\"\nid = \"fix\"\nfile = \"p/fix.bps\"\ntarget_sha256 = \"" +
      kZeroRomSha +
      "\"\n"
      "[[variant]]\nfeature = \"gate\"\nid = \"remix\"\ndisplay_name = \"Remix\"\nmodule = \"mod-a\"\n"
      "save_namespace = \"remix-saves\"\nselector_group = \"g\"\nselector_order = 4294967297\n"
      "selector_wram = \"0x100=7\"\nsource_rom = \"donor\"\npatch = \"fix\"\nboot_pokes = \"0x7E0000=1,2=3\"\n"
      "boot_entry = 0x8000\n"
      "[[variant]]\nfeature = \"gate\"\nid = \"plain\"\nmodule = \"mod-b\"\nsource_rom = \"bent\"\n"
      "[[variant]]\nfeature = \"gate\"\nid = \"" +
      std::string(64, 'l') +
      "\"\nmodule = \"m\"\n"
      "save_namespace = \"short\"\n"
      "[[variant]]\nfeature = \"gate\"\nid = \"after\"\nmodule = \"m\"\n";
  modtest::add_package(dir, "v.pack", "1.0", base);
  // Only version 0.5 declares "old", so a lookup of that id shows whether rows of the version not
  // in use were published.
  modtest::add_package(dir, "v.pack", "0.5",
                       "[[feature]]\nid = \"gate\"\nname = \"G\"\n"
                       "[[variant]]\nfeature = \"gate\"\nid = \"old\"\nmodule = \"m\"\n");
  // The second resource's digest holds a non-hex character; the manifest
  // reader does not let such a text through, so it is set after the scan.
  testing::internal::CaptureStderr();
  // Initialization publishes the rows itself, which is why the refusal of the 64-character id is
  // already in this first log.
  ASSERT_EQ(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", kZeroRomSha.c_str()), 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("[variant] package 'v.pack' variant '" + std::string(64, 'l') + "': id is too long; not declared\n"),
      std::string::npos)
      << log;
  // This is a reference into the live state that publication reads, so the edit takes effect
  // without another scan; index 1 is "bent", the second external ROM declared.
  Package& pkg = state().packages.at("v.pack").at("1.0");
  pkg.resources[1].sha256 = bad_digest;
  testing::internal::CaptureStderr();
  publish_variants();
  testing::internal::GetCapturedStderr();

  // Version 1.0 declares four variants; "remix", "plain" and "after" remain once the one with the
  // long id is refused.
  ASSERT_EQ(snes_variant_count(), 3) << "only the version in use, without the refused row";
  const SnesVariantDeclaration& d = snes_variant_find("remix")->decl;
  EXPECT_STREQ(d.display_name, "Remix");
  EXPECT_STREQ(d.module, "mod-a");
  EXPECT_STREQ(d.save_namespace, "remix-saves");
  EXPECT_STREQ(d.selector_group, "g");
  // The manifest gives 4294967297, which is 2^32 + 1, so 1 is left.
  EXPECT_EQ(d.selector_order, 1) << "the low 32 bits";
  EXPECT_EQ(d.has_selector, 1u);
  EXPECT_EQ(d.selector_address, 0x100u);
  EXPECT_EQ(d.selector_value, 7);
  EXPECT_STREQ(d.package_id, "v.pack");
  EXPECT_STREQ(d.feature_id, "gate");
  EXPECT_STREQ(d.source_rom, "donor");
  EXPECT_EQ(d.has_source_rom_sha256, 1u);
  EXPECT_EQ(d.source_rom_sha256[0], 0x30);
  EXPECT_EQ(d.source_rom_sha256[31], 0x58);
  // The variant names the patch by its id "fix"; the declaration holds that patch's file, resolved
  // against the directory of the package version.
  EXPECT_EQ(std::string(d.patch_file), (dir / "packages/v.pack/1.0/p/fix.bps").string());
  EXPECT_EQ(d.has_patched_sha256, 1u);
  EXPECT_EQ(d.patched_sha256[1], 0xe1);
  ASSERT_EQ(d.boot_poke_count, 2u);
  // The list "0x7E0000=1,2=3" mixes hexadecimal and decimal: the first poke goes to 0x7E0000, and
  // the second writes 3 to address 2.
  EXPECT_EQ(d.boot_pokes[0].address, 0x7E0000u);
  EXPECT_EQ(d.boot_pokes[1].value, 3);
  EXPECT_EQ(d.boot_entry, 0x8000u);

  const SnesVariantDeclaration& plain = snes_variant_find("plain")->decl;
  EXPECT_EQ(plain.has_source_rom_sha256, 0u);
  // Ten 'a' digits decode to five bytes of 0xaa; the pair "zz" would be byte 5, which stays zero,
  // and the presence flag stays 0.
  for (int i = 0; i < 5; i++) EXPECT_EQ(plain.source_rom_sha256[i], 0xaa) << "bytes before the bad digit stay";
  EXPECT_EQ(plain.source_rom_sha256[5], 0);
  EXPECT_EQ(plain.patch_file[0], 0);
  // This row gives no save namespace, so its id stands in for it.
  EXPECT_STREQ(plain.save_namespace, "plain");
  EXPECT_EQ(snes_variant_find("old"), nullptr);
  EXPECT_NE(snes_variant_find("after"), nullptr) << "publication goes on after a refused row";

  // A copy by value is needed because `d` refers to the registry's own row, which the next
  // publication may rewrite.
  SnesVariantDeclaration before = d;
  testing::internal::CaptureStderr();
  publish_variants();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes_variant_count(), 3);
  // The comparison covers the whole struct, including any padding, so a repeated publication must
  // leave identical bytes and not just equal fields.
  EXPECT_EQ(std::memcmp(&before, &snes_variant_find("remix")->decl, sizeof before), 0);
  fs::remove_all(dir);
}

// The manifest is valid when scanned; the namespace is replaced in memory afterwards, so the
// refusal has to come from publication itself.
TEST(ModVariants, SaveNamespaceIsCheckedAgainAtRegistration) {
  auto dir = modtest::scratch_dir("variant_ns");
  modtest::add_package(dir, "ns.pack", "1",
                       "[[feature]]\nid = \"f\"\nname = \"F\"\n"
                       "[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\n");
  ASSERT_EQ(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", kZeroRomSha.c_str()), 1);
  // The row must be accepted first, otherwise the final count of zero would not show that the
  // second publication withdrew it.
  ASSERT_EQ(snes_variant_count(), 1);
  state().packages.at("ns.pack").at("1").variants[0].save_namespace = "../../elsewhere";
  testing::internal::CaptureStderr();
  publish_variants();
  // Comparing the whole captured text also proves that nothing else is printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[variant] package 'ns.pack' variant 'v': invalid save namespace; not declared\n");
  EXPECT_EQ(snes_variant_count(), 0);
  fs::remove_all(dir);
}
