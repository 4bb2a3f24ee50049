// The variant registry (defaults, replacement in place, refusals, the active
// variant across clearing, title-description bindings) and variant checking and
// preparation against a fixture package whose variant patches the launched ROM
// for a program module registered here: save folders per variant and profile,
// the last-selection file, and failures that leave everything as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/variants/variant_prepare.h"
#include "modkit/variants/variant_registry.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "runtime/generic_driver.h"
#include "runtime/save_slots.h"
#include "tests/modkit/mod_fixture.h"

namespace fs = std::filesystem;
using namespace Ostrelvane;

namespace {

// Registry, save root, registered game, selected module and boot policy all outlive a single test,
// so the fixture resets the first two on both sides. The last three are cleared only in TearDown,
// because preparing a variant is what sets them.
class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snes_variant_reset_for_tests();
    RtlSetSaveRoot(nullptr);
  }
  void TearDown() override {
    snes_variant_reset_for_tests();
    RtlSetSaveRoot(nullptr);
    RtlRegisterGame(nullptr);
    snes_program_module_select(nullptr);
    snes_generic_frame_driver_set_boot_policy(nullptr);
  }
};

// Only id and module are filled in. The memset leaves the display name, save namespace and
// selector group empty, and those empty fields are what make registration put its defaults there.
SnesVariantDeclaration declaration(const char* id) {
  SnesVariantDeclaration d;
  std::memset(&d, 0, sizeof d);
  std::snprintf(d.id, sizeof d.id, "%s", id);
  std::snprintf(d.module, sizeof d.module, "m");
  return d;
}

TEST_F(VariantTest, RegistrationDefaultsAndRefusals) {
  // Null and an empty string both count as "not given": the null display name falls back to the
  // id, the empty module to "main" and the null group to "default".
  SnesVariant* stock = snes_variant_register_builtin("stock", nullptr, "", nullptr, 0, 1, 0x100, 7);
  ASSERT_NE(stock, nullptr);
  EXPECT_STREQ(stock->decl.display_name, "stock");
  EXPECT_STREQ(stock->decl.module, "main");
  EXPECT_STREQ(stock->decl.save_namespace, "stock");
  EXPECT_STREQ(stock->decl.selector_group, "default");
  EXPECT_EQ(stock->status, 1u);
  EXPECT_EQ(snes_variant_active(), stock) << "the first builtin becomes active";
  // An empty id is the one thing without a fallback. This call stands before the capture, so what
  // it prints is not part of the comparison below.
  EXPECT_EQ(snes_variant_register_builtin("", "x", "m", "g", 0, 0, 0, 0), nullptr);

  // The three refusals share one capture that is compared whole, so a missing line, an extra line
  // or another order fails the test too.
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_variant_register_builtin("stock", "again", "m", "g", 0, 0, 0, 0), nullptr);
  // A package may replace its own earlier record of the same id, as shown further down, but it can
  // never take over a builtin's id.
  SnesVariantDeclaration clash = declaration("stock");
  EXPECT_EQ(snes_variant_register_declared(&clash), nullptr);
  SnesVariantDeclaration escaping = declaration("esc");
  std::snprintf(escaping.save_namespace, sizeof escaping.save_namespace, "../stock");
  EXPECT_EQ(snes_variant_register_declared(&escaping), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[variant] duplicate builtin id 'stock'\n"
            "[variant] package variant 'stock' collides with the title's builtin variant; ignored\n"
            "[variant] package variant 'esc' has an invalid save namespace; ignored\n");

  SnesVariantDeclaration d = declaration("pkg");
  // More pokes than a record holds: registration succeeds and cuts the count, so 12 is stored as
  // 8.
  d.boot_poke_count = 12;
  SnesVariant* pkg = snes_variant_register_declared(&d);
  ASSERT_NE(pkg, nullptr);
  EXPECT_STREQ(pkg->decl.selector_group, "default");
  EXPECT_STREQ(pkg->decl.display_name, "pkg");
  EXPECT_STREQ(pkg->decl.save_namespace, "pkg");
  EXPECT_EQ(pkg->decl.boot_poke_count, 8u);
  // A package variant starts as not playable until a check has run, while the builtin above had
  // status 1 straight after registration.
  EXPECT_EQ(pkg->status, 0u);
  EXPECT_STREQ(pkg->status_text, "not yet checked");

  // The pointer from the first registration stays valid and shows the new name, so code that holds
  // a package record sees the replacement. The count stays at 2.
  std::snprintf(d.display_name, sizeof d.display_name, "Renamed");
  EXPECT_EQ(snes_variant_register_declared(&d), pkg) << "the same id replaces in place";
  EXPECT_STREQ(pkg->decl.display_name, "Renamed");
  EXPECT_EQ(snes_variant_count(), 2);

  // "stock" and "pkg" already take two places, so counting starts at 2: v2 to v31 add 30 records
  // and fill the 32.
  for (int i = 2; i < kVariantCapacity; i++) {
    SnesVariantDeclaration more = declaration(("v" + std::to_string(i)).c_str());
    ASSERT_NE(snes_variant_register_declared(&more), nullptr) << i;
  }
  testing::internal::CaptureStderr();
  SnesVariantDeclaration extra = declaration("extra");
  // Builtin and package variants draw on the same capacity, so both kinds are dropped once it is
  // reached.
  EXPECT_EQ(snes_variant_register_declared(&extra), nullptr);
  EXPECT_EQ(snes_variant_register_builtin("extra2", nullptr, nullptr, nullptr, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[variant] registry full (32); 'extra' dropped\n[variant] registry full (32); 'extra2' dropped\n");
}

TEST_F(VariantTest, ClearingKeepsBuiltinsAndMovesTheActiveVariant) {
  // The package variant is registered first on purpose: clearing it leaves a gap in front of both
  // builtins.
  SnesVariantDeclaration a = declaration("a");
  SnesVariant* pa = snes_variant_register_declared(&a);
  SnesVariant* b1 = snes_variant_register_builtin("b1", nullptr, nullptr, nullptr, 0, 0, 0, 0);
  SnesVariant* b2 = snes_variant_register_builtin("b2", nullptr, nullptr, nullptr, 0, 0, 0, 0);
  ASSERT_TRUE(pa && b1 && b2);
  variant_set_active(pa, 2);
  snes_variant_clear_declared();
  ASSERT_EQ(snes_variant_count(), 2);
  // From here on variants are looked up by id. Clearing can move the remaining records, so pa, b1
  // and b2 must not be used to reach them.
  EXPECT_STREQ(snes_variant_active()->decl.id, "b1") << "a removed active variant: the first remaining one";

  snes_variant_register_declared(&a);
  variant_set_active(snes_variant_find("b2"), 1);
  // b2 sits behind the package record once that is gone: it moves, and stays active.
  SnesVariantDeclaration c = declaration("c");
  snes_variant_register_declared(&c);
  snes_variant_clear_declared();
  EXPECT_STREQ(snes_variant_active()->decl.id, "b2");
  EXPECT_EQ(snes_variant_find("a"), nullptr);

  // With no builtin left to fall back on, clearing the package variants must leave the active
  // variant null and not pointing at a removed record.
  snes_variant_reset_for_tests();
  snes_variant_register_declared(&a);
  snes_variant_clear_declared();
  EXPECT_EQ(snes_variant_active(), nullptr);
  EXPECT_EQ(snes_variant_count(), 0);
}

TEST_F(VariantTest, TitleDescriptionBindings) {
  // The module name "mod-x", not the id "solo", is the key under which a title description is
  // bound and later found.
  SnesVariant* v = snes_variant_register_builtin("solo", nullptr, "mod-x", nullptr, 0, 0, 0, 0);
  GameInfo* generic = snes_variant_game_info_for(v);
  ASSERT_NE(generic, nullptr);
  EXPECT_STREQ(generic->title_id, "solo") << "without a binding: the generic driver's description";
  GameInfo mine{};
  mine.title_id = "mine";
  snes_variant_bind_game_info("mod-x", nullptr);
  EXPECT_STREQ(snes_variant_game_info_for(v)->title_id, "solo") << "a null binding does not count";
  snes_variant_bind_game_info("mod-x", &mine);
  EXPECT_EQ(snes_variant_game_info_for(v), &mine);
  // "mod-x" already uses one binding, so the loop starts at 1 and fills exactly the remaining
  // places. The next new module name is then dropped, and looking it up gives null.
  for (int i = 1; i < kVariantBindingCapacity; i++) snes_variant_bind_game_info(("m" + std::to_string(i)).c_str(), &mine);
  GameInfo late{};
  snes_variant_bind_game_info("seventeenth", &late);
  EXPECT_EQ(variant_bound_game_info("seventeenth"), nullptr);
  EXPECT_EQ(snes_variant_game_info_for(nullptr), nullptr);
}

// ---- checking and preparation against the fixture package

constexpr size_t kRomSize = 1 << 20;

std::vector<uint8_t> zero_rom() { return std::vector<uint8_t>(kRomSize, 0); }

// The image expected after patching: 1 MiB of zeros with "ALT" at 0x100. It serves both as the
// picture to compare with and as the source of the module's digest.
std::vector<uint8_t> remix_rom() {
  std::vector<uint8_t> rom = zero_rom();
  std::memcpy(&rom[0x100], "ALT", 3);
  return rom;
}

// The module is static because the tests compare the active module by address, and a registered
// record has to live as long as the process-wide module registry.
ProgramModule* remix_module() {
  static ProgramModule module = [] {
    ProgramModule m{};
    m.id = "remix-module";
    m.label = "remix";
    m.rom_size = kRomSize;
    std::vector<uint8_t> rom = remix_rom();
    // The digest is taken from the patched image, not from the launched one. A preparation that
    // matched the module before applying the patch would therefore be refused.
    sha256_compute(rom.data(), rom.size(), m.rom_sha256);
    return m;
  }();
  // Each SetUp calls this function. The static flag's initializer runs once, so the module is
  // registered a single time however many tests run.
  static bool registered = snes_program_module_register(&module);
  (void)registered;
  return &module;
}

// Each test works on its own copy of the package tree, with the save base beside it under the same
// parent, so removing that parent in TearDown takes both away.
class VariantPrepareTest : public VariantTest {
 protected:
  void SetUp() override {
    // The base reset has to come first: the runtime start below fills the registry with the
    // package's three variants, and a later reset would wipe them again.
    VariantTest::SetUp();
    remix_module();
    root_ = modtest::copy_root("variant_root", "variant_prepare");
    base_ = (root_.parent_path() / "saves").string();
    ASSERT_TRUE(RtlSetSaveRoot(base_.c_str()));
    ASSERT_EQ(snes_mod_runtime_initialize_c(root_.c_str(), "zorvek", modtest::kZeroRomSha.c_str()), 1);
    ASSERT_EQ(snes_variant_count(), 3);
    // Registered after the package variants, this first builtin becomes the active one, which
    // tests that never prepare it rely on.
    stock_ = snes_variant_register_builtin("stock", "Stock", "main", "zorvek", 0, 1, 0x100, 7);
  }
  void TearDown() override {
    VariantTest::TearDown();
    fs::remove_all(root_.parent_path());
  }

  // A copy of everything the call returned, so that the raw buffer can be released before a test
  // looks at the result. On failure the image stays empty.
  struct Prepared {
    bool ok;
    std::string error;
    std::vector<uint8_t> image;
    int owned;
  };
  Prepared prepare(const char* id, int profile, const std::vector<uint8_t>& rom) {
    Prepared p{};
    uint8_t* image = nullptr;
    size_t size = 0;
    char error[160];
    // The buffer starts full of 'x' with a terminator at the end, so a successful call that forgot
    // to clear the text would show up as a non-empty error.
    std::memset(error, 'x', sizeof error);
    error[159] = 0;
    testing::internal::CaptureStderr();
    // An empty vector is passed as a null pointer, which is how the cases below express "no ROM
    // was launched".
    p.ok = snes_variant_prepare(id, profile, rom.empty() ? nullptr : rom.data(), rom.size(), &image, &size, &p.owned,
                                error, sizeof error);
    log_ = testing::internal::GetCapturedStderr();
    p.error = error;
    if (p.ok) {
      p.image.assign(image, image + size);
      // An owned image was allocated for the caller and is freed here. One that is not owned must
      // be the caller's own buffer, and freeing that would destroy the vector's memory.
      if (p.owned) std::free(image);
      else EXPECT_EQ(image, rom.data());
    }
    return p;
  }

  fs::path root_;
  std::string base_;
  std::string log_;
  SnesVariant* stock_ = nullptr;
};

TEST_F(VariantPrepareTest, PreparingAPackageVariantSwitchesEverything) {
  Prepared p = prepare("remix", 2, zero_rom());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.error, "");
  // Patching produces a new buffer, so the caller owns it; the builtin further down has no patch
  // and gets its own ROM back with owned at 0.
  EXPECT_EQ(p.owned, 1);
  EXPECT_EQ(p.image, remix_rom());
  const std::string folder = base_ + "/variants/remix/p2";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(std::string(RtlSaveRoot()), folder);
  EXPECT_EQ(modtest::read_text(base_ + "/variants/last-selection.txt"), "remix\n2\n");
  EXPECT_EQ(snes_variant_active(), snes_variant_find("remix"));
  EXPECT_EQ(snes_variant_active_profile(), 2);
  EXPECT_EQ(snes_program_module_active(), remix_module());
  ASSERT_NE(g_rtl_game_info, nullptr);
  EXPECT_STREQ(g_rtl_game_info->title_id, "remix");
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->poke_count, 1u);
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->pokes[0].address, 0x7E0010u);
  EXPECT_EQ(log_, "[variant] active 'remix' (module remix-module) profile 2 saves=" + folder + "\n");
  EXPECT_EQ(snes_variant_find("remix")->status, 1u);

  // Later preparations nest under the first base, never under a variant folder.
  p = prepare("stock", 0, zero_rom());
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.owned, 0);
  // Profile 0 is raised to 1, and profile 1 of a builtin saves directly in the base folder,
  // without a variants subfolder.
  EXPECT_EQ(std::string(RtlSaveRoot()), base_);
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->poke_count, 0u);
  EXPECT_EQ(snes_program_module_active(), nullptr) << "the main tables were not made from this ROM";
  p = prepare("stock", 7, zero_rom());
  ASSERT_TRUE(p.ok);
  // Profile 7 is lowered to 3, and the selection file receives the corrected number too, not the
  // requested one.
  EXPECT_EQ(std::string(RtlSaveRoot()), base_ + "/variants/stock/p3");
  EXPECT_EQ(modtest::read_text(base_ + "/variants/last-selection.txt"), "stock\n3\n");
}

TEST_F(VariantPrepareTest, FailedChecksChangeNothing) {
  // A successful preparation sets the state that each failing case is compared with. The cases ask
  // for profile 2, so a partial switch would differ from the stored profile 1.
  ASSERT_TRUE(prepare("stock", 1, zero_rom()).ok);
  const std::string root_before = RtlSaveRoot();
  const ProgramModule* module_before = snes_program_module_active();

  // Each case breaks one thing about the fixture's variants.
  std::vector<uint8_t> other = zero_rom();
  // One changed byte outside the patched range: the patch still applies, but the result's digest
  // no longer equals the module's.
  other[5] = 1;
  const struct {
    const char* what;
    const char* id;
    std::vector<uint8_t> rom;
    // Runs on the freshly registered record just before the preparation. It is null where the id
    // or the ROM passed in is already enough to cause the failure.
    void (*breakage)(SnesVariant*);
    const char* error;
  } cases[] = {
      {"feature off, module missing", "hard", zero_rom(), nullptr, "enable it in Mods"},
      {"module missing", "hard", zero_rom(), [](SnesVariant*) {
         Runtime& rt = state();
         feature_selection(rt, *selected_package("zorvek.remix"), "hard").enabled = true;
         feature_selection(rt, *selected_package("zorvek.remix"), "hard").chosen = true;
       },
       "module 'no-such-module' is not part of this build"},
      {"no ROM resource chosen", "donor-run", zero_rom(), nullptr, "select the required ROM in Mods"},
      {"no launched ROM", "remix", {}, nullptr, "no source ROM"},
      {"no launched ROM for a builtin", "stock", {}, nullptr, "no launched ROM"},
      {"source digest", "remix", zero_rom(), [](SnesVariant* v) {
         v->decl.has_source_rom_sha256 = 1;
         std::memset(v->decl.source_rom_sha256, 0xAB, 32);
       },
       "ROM does not match the required image"},
      {"patch file gone", "remix", zero_rom(), [](SnesVariant* v) { std::strcat(v->decl.patch_file, ".gone"); },
       "patch file missing"},
      {"patched digest", "remix", zero_rom(), [](SnesVariant* v) {
         v->decl.has_patched_sha256 = 1;
         std::memset(v->decl.patched_sha256, 0xCD, 32);
       },
       "patched ROM does not match its declared digest"},
      {"patch for another ROM", "remix", std::vector<uint8_t>(kRomSize / 2, 0), nullptr,
       "image does not match module 'remix-module'"},
      {"image the module does not accept", "remix", other, nullptr, "image does not match module 'remix-module'"},
      {"unknown", "nobody", zero_rom(), nullptr, "unknown variant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting the runtime again registers the package's variants anew, so a digest or patch path
    // spoiled by one case does not reach the next.
    ASSERT_EQ(snes_mod_runtime_initialize_c(root_.c_str(), "zorvek", modtest::kZeroRomSha.c_str()), 1);
    if (c.breakage) c.breakage(snes_variant_find(c.id));
    Prepared p = prepare(c.id, 2, c.rom);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.error);
    // A failed check is also recorded on the package variant, with the same text the caller gets.
    // Unknown ids have no record, and builtins are left out of this comparison.
    if (SnesVariant* v = snes_variant_find(c.id); v && !v->builtin) {
      EXPECT_EQ(v->status, 0u);
      EXPECT_STREQ(v->status_text, c.error);
    }
    EXPECT_EQ(std::string(RtlSaveRoot()), root_before);
    EXPECT_EQ(snes_program_module_active(), module_before);
    EXPECT_STREQ(snes_variant_active()->decl.id, "stock") << "the builtin moved forward when the package part was refilled";
    EXPECT_EQ(modtest::read_text(base_ + "/variants/last-selection.txt"), "stock\n1\n");
  }

  uint8_t* image = nullptr;
  size_t size = 0;
  int owned = 0;
  char error[64];
  EXPECT_FALSE(snes_variant_prepare(nullptr, 1, nullptr, 0, &image, &size, &owned, error, sizeof error));
  EXPECT_STREQ(error, "invalid variant request");
  EXPECT_FALSE(snes_variant_prepare("stock", 1, nullptr, 0, nullptr, &size, &owned, error, sizeof error));
  EXPECT_STREQ(error, "invalid variant request");
}

TEST_F(VariantPrepareTest, SourceRomResourceWithCopierHeaderAndSizeCap) {
  const fs::path donor = root_.parent_path() / "donor.smc";
  // 512 header bytes plus 1,048,576 give 1,049,088. The header is 0x55 and not zero, so if it were
  // left in place the image would differ from the expected one in content as well as in size.
  modtest::write_file(donor, std::string(512, '\x55') + std::string(kRomSize, '\0'));
  ASSERT_EQ(fs::file_size(donor), 1049088u);
  Runtime& rt = state();
  feature_selection(rt, *selected_package("zorvek.remix"), "remix").resources["donor"] = donor.string();
  // The launched ROM plays no part: the donor file replaces it.
  Prepared p = prepare("donor-run", 1, std::vector<uint8_t>(16, 0xFF));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.image, remix_rom());
  EXPECT_EQ(std::string(RtlSaveRoot()), base_ + "/variants/donor-run/p1");

  // Growing the file by resizing makes it one byte longer than the cap, so the size alone causes
  // the refusal.
  fs::resize_file(donor, kVariantRomFileCap + 1);
  p = prepare("donor-run", 1, zero_rom());
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "ROM file is larger than 16 MiB");
  // The resource is still selected, only its file is gone, so the error differs from the one for a
  // ROM that was never chosen.
  fs::remove(donor);
  EXPECT_EQ(prepare("donor-run", 1, zero_rom()).error, "ROM file not found");
}

TEST_F(VariantPrepareTest, RefreshRecordsEveryVariantsStatus) {
  // The temporary ROM lives until the end of this statement, so its pointer is good for the call
  // and no longer.
  snes_variant_refresh(zero_rom().data(), kRomSize);
  EXPECT_EQ(snes_variant_find("remix")->status, 1u);
  EXPECT_STREQ(snes_variant_find("remix")->status_text, "");
  EXPECT_EQ(snes_variant_find("remix")->module_record, remix_module());
  EXPECT_STREQ(snes_variant_find("hard")->status_text, "enable it in Mods");
  EXPECT_EQ(snes_variant_find("stock")->status, 1u);
  // Comparing with the lookup itself holds whether or not a "main" module is registered; without
  // one, both sides are null.
  EXPECT_EQ(snes_variant_find("stock")->module_record, snes_program_module_find("main"));
}

TEST_F(VariantPrepareTest, ASaveFolderThatDoesNotFitIsRefusedNotCut) {
  // A base of 89 characters leaves no room for "/variants/remix/p1".
  std::string deep = base_ + "/" + std::string(90 - base_.size() - 1, 'd');
  ASSERT_TRUE(RtlSetSaveRoot(deep.c_str()));
  Prepared p = prepare("remix", 1, zero_rom());
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "save folder path is too long");
  EXPECT_EQ(std::string(RtlSaveRoot()), deep);
  EXPECT_STREQ(snes_variant_active()->decl.id, "stock");
  EXPECT_TRUE(prepare("stock", 1, zero_rom()).ok) << "the base itself still fits";

  char buffer[20];
  // "saves/variants/remix/p1" needs 23 characters and a terminator, 24 bytes against 20. The
  // buffer is left empty, so no caller can use a shortened path that names another folder.
  EXPECT_FALSE(snes_variant_save_root(snes_variant_find("remix"), 1, "saves", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
}

TEST_F(VariantPrepareTest, SaveRootsAndTheLastSelectionFile) {
  char buffer[128];
  // The rules in one table: no variant, or a builtin in profile 1, uses the base itself; a null or
  // empty base becomes "saves"; profiles are held to 1 to 3, so 9 gives p3 and -4 gives p1.
  const struct {
    const SnesVariant* v;
    int profile;
    const char* base;
    const char* root;
  } roots[] = {
      {stock_, 0, "b", "b"},
      {stock_, 1, "", "saves"},
      {stock_, 2, "b", "b/variants/stock/p2"},
      {stock_, 9, nullptr, "saves/variants/stock/p3"},
      {snes_variant_find("remix"), 1, "b", "b/variants/remix/p1"},
      {snes_variant_find("remix"), -4, "b", "b/variants/remix/p1"},
      {nullptr, 2, "b", "b"},
  };
  for (const auto& r : roots) {
    ASSERT_TRUE(snes_variant_save_root(r.v, r.profile, r.base, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, r.root);
  }

  const std::string file = base_ + "/variants/last-selection.txt";
  // A missing profile line reads as 1, CRLF and a missing final newline are accepted, and the
  // unregistered "abc" is still handed out although the result is false. Its 9 becomes 1, not 3 as
  // in the folder rule above.
  const struct {
    const char* text;
    bool result;
    const char* id;
    int profile;
  } files[] = {
      {"abc\n9\n", false, "abc", 1},
      {"remix\n", true, "remix", 1},
      {"remix\r\n3\r\n", true, "remix", 3},
      {"stock\n2", true, "stock", 2},
      {"\n2\n", false, "", 0},
  };
  for (const auto& f : files) {
    modtest::write_file(file, f.text);
    char id[64] = "";
    // Zero is no valid profile, so finding it unchanged after the blank-id row proves that the
    // output was not written.
    int profile = 0;
    EXPECT_EQ(snes_variant_load_last_selection(base_.c_str(), id, sizeof id, &profile), f.result) << f.text;
    EXPECT_STREQ(id, f.id) << f.text;
    EXPECT_EQ(profile, f.profile) << f.text;
  }
  fs::remove(file);
  char id[64] = "";
  EXPECT_FALSE(snes_variant_load_last_selection(base_.c_str(), id, sizeof id, nullptr));

  // Without a variant the id line is written blank, which the loader treats as no selection, as
  // the last row above shows.
  ASSERT_TRUE(snes_variant_store_last_selection(base_.c_str(), nullptr, 2));
  EXPECT_EQ(modtest::read_text(file), "\n2\n");
  // A plain file stands where the base folder should be, so no subfolder can be created and
  // storing has to report failure.
  modtest::write_file(root_.parent_path() / "blocked", "a file where a folder must go");
  EXPECT_FALSE(snes_variant_store_last_selection((root_.parent_path() / "blocked").c_str(), stock_, 1));
}

}  // namespace
