// Initialise, scan, validation and commit of the mod runtime over small mods
// roots: the failure texts, the fixture root's exact diagnostics and plugin
// order, the version in use, commit against a synthetic ROM with the MSU-1
// switch, and switching features on with their requirements.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/tier2_capture.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

namespace {

// The bodies are empty because the tests using these two look at which plugin was resolved, not at
// what it does.
void plugin_fast() {}
void plugin_shared() {}

// Uses the game id and digest that most tests here share; cases that need another identity call
// the C function directly.
bool init(const fs::path& root) {
  return snes_mod_runtime_initialize_c(root.c_str(), "zorvek", kZeroRomSha.c_str()) == 1;
}

// A diagnostic with no counterpart shows as "[/]", since both related ids are empty. One text per
// diagnostic lets a whole list be compared at once, order included.
std::string diag_line(const Diagnostic& d) {
  return d.package_id + "/" + d.feature_id + " [" + d.related_package_id + "/" + d.related_feature_id + "] " + d.code +
         ": " + d.message;
}

// The capture settings outlive a test, so they are reset before and after it, even when an ASSERT
// returns early. The destructor also clears the selection, which enabling the feature would
// otherwise leave on for the next test.
struct CaptureReset {
  CaptureReset() { tier2_capture_configure(false, -1, -1); }
  ~CaptureReset() {
    tier2_capture_configure(false, -1, -1);
    tier2_capture_set_selection(false);
  }
};

}  // namespace

TEST(ModInit, FailuresLeaveTheRuntimeUnready) {
  auto dir = modtest::scratch_dir("init_fail");
  struct Case {
    std::string name;
    std::string game_id, sha;
    std::string setup;  // what to put into the root
    std::string error;
  } cases[] = {
      {"empty id", "", kZeroRomSha, "", "invalid SNES mod target identity"},
      {"capital digest", "zorvek", std::string(64, 'A'), "", "invalid SNES mod target identity"},
      {"folder mismatch", "zorvek", kZeroRomSha, "mismatch",
       "package directory does not match manifest: packages/p/1.0/manifest.toml (it declares p 1.0.0, which belongs "
       "in packages/p/1.0.0)"},
      {"engine id", "zorvek", kZeroRomSha, "engine",
       "Coverage Capture is an engine-owned mod; it cannot be replaced by a package."},
      {"bad manifest", "zorvek", kZeroRomSha, "bad",
       "packages/p/1/manifest.toml: manifest is missing required package fields (needs format_version = 1, version, "
       "name, a [[target]] row, a [[feature]] row)"},
      {"unreadable state", "zorvek", kZeroRomSha, "state", "state.toml: cannot read mod state"},
      {"root is a file", "zorvek", kZeroRomSha, "file", "cannot create mods directory: Not a directory"},
  };
  // Each case gets a root of its own, so what one leaves on disk cannot change the message of
  // another.
  for (const Case& c : cases) {
    fs::path root = dir / c.name;
    fs::create_directories(root);
    std::string expected = c.error;
    // The folder says 1.0 while the manifest says 1.0.0. The two must agree exactly; the shorter
    // form is not treated as equal.
    if (c.setup == "mismatch") {
      modtest::write_file(root / "packages/p/1.0/manifest.toml",
                          modtest::manifest("p", "1.0.0", "[[feature]]\nid = \"f\"\nname = \"F\"\n"));
    } else if (c.setup == "engine") {
      modtest::add_package(root, kCoveragePackageId, "1.0.0", "[[feature]]\nid = \"capture\"\nname = \"C\"\n");
    } else if (c.setup == "bad") {
      modtest::write_file(root / "packages/p/1/manifest.toml", "id = \"p\"\n");
    } else if (c.setup == "state") {
      // A folder under the name of the state file exists but cannot be read as a file, which
      // separates "cannot read" from "not there yet".
      fs::create_directories(root / "state.toml");
    } else if (c.setup == "file") {
      // The root was created as a folder above, so it has to go before a plain file can take its
      // name.
      fs::remove_all(root);
      modtest::write_file(root, "not a folder");
    }
    EXPECT_EQ(snes_mod_runtime_initialize_c(root.c_str(), c.game_id.c_str(), c.sha.c_str()), 0) << c.name;
    EXPECT_EQ(std::string(snes_mod_runtime_last_error_c()), expected) << c.name;
    // The runtime state is shared by the tests in this program, so this also shows that a failed
    // start does not leave an earlier one in force.
    EXPECT_FALSE(state().ready) << c.name;
  }
  // Unready: queries answer 0 and commit succeeds without touching anything.
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c(kCoveragePackageId, "capture"), 0);
  // A known value makes it visible if commit sets or clears the variable. The ROM path below
  // doesn't exist, so the success also shows that an unready commit never tries to open it.
  setenv("OSTRELVANE_MSU1", "/inherited", 1);
  EXPECT_EQ(snes_mod_runtime_commit_c("/no/such/rom.sfc"), 1);
  EXPECT_STREQ(std::getenv("OSTRELVANE_MSU1"), "/inherited");
  // The environment belongs to the process; later tests would inherit this value.
  unsetenv("OSTRELVANE_MSU1");
  fs::remove_all(dir);
}

TEST(ModInit, EmptyRootHoldsTheEnginePackage) {
  auto dir = modtest::scratch_dir("empty_root");
  // The error text must be a valid string at any time, even before this test's first initialise,
  // because callers print it directly.
  ASSERT_NE(snes_mod_runtime_last_error_c(), nullptr);
  // The mods folder doesn't exist yet: initialise creates it together with its packages folder.
  ASSERT_TRUE(init(dir / "mods")) << snes_mod_runtime_last_error_c();
  EXPECT_TRUE(fs::is_directory(dir / "mods/packages"));
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "");
  Runtime& rt = state();
  // Packages are keyed by id, then by version. The one entry is the engine's own, which has no
  // manifest on disk here.
  ASSERT_EQ(rt.packages.size(), 1u);
  const Package& cov = rt.packages.at(kCoveragePackageId).at("1.0.0");
  EXPECT_TRUE(cov.engine_owned);
  EXPECT_EQ(cov.name, "Developer diagnostics");
  ASSERT_EQ(cov.targets.size(), 1u);
  // The engine package takes the digest given to initialise as its target, so it fits whichever
  // ROM the host was started for.
  EXPECT_EQ(cov.targets[0].rom_sha256, kZeroRomSha);
  ASSERT_EQ(cov.features.size(), 1u);
  EXPECT_EQ(cov.features[0].name, "Coverage Capture");
  EXPECT_EQ(cov.features[0].group, "Developer");
  EXPECT_TRUE(rt.validation.ok);
  fs::remove_all(dir);
}

TEST(ModInit, FixtureRootGivesItsDiagnosticsAndPluginOrder) {
  CaptureReset capture;
  // Registered before initialise because validation looks plugin ids up among the registered ones;
  // "no.such.plugin" is left out and is reported for that. The registration order is the reverse
  // of the order expected in the plan.
  ASSERT_EQ(snes_mod_register_activation_plugin("zz.fast", plugin_fast), 1);
  ASSERT_EQ(snes_mod_register_activation_plugin("aa.shared", plugin_shared), 1);
  // Works on a copy, since the commit below writes state.toml into the root.
  fs::path root = modtest::copy_root("diagnostics_root", "diag");
  // Initialise succeeds although the plan has problems. Broken manifests stop it, while conflicts
  // between readable packages just become diagnostics that refuse a later commit.
  ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();
  Runtime& rt = state();
  EXPECT_EQ(rt.packages.at("alpha.tools").size(), 1u) << "a version folder without a manifest is passed over";
  EXPECT_EQ(rt.packages.at("alpha.tools").begin()->second.root, root / "packages/alpha.tools/1.0.0");

  std::vector<std::string> lines;
  for (const Diagnostic& d : rt.validation.diagnostics) lines.push_back(diag_line(d));
  // The order is part of the expectation. Packages come by id, and a clash is reported when the
  // second claimant is met: delta.conflict first, then its counterpart beta.extras, each naming
  // the other, and gamma.other after both.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "alpha.tools/turbo [beta.extras/addon] requires:beta.extras/addon: Requires Beta Extras "
                       "(Addon), which is turned off.",
                       "alpha.tools/turbo [/] requires:nobody.here/thing: Requires nobody.here/thing, which is not "
                       "installed.",
                       "alpha.tools/missing [/] plugin:no.such.plugin: The executable does not provide this trusted "
                       "plugin.",
                       "alpha.tools/rom [/] resource:source: Required: select a file",
                       "delta.conflict/clash [beta.extras/shared] plugin:aa.shared: Two enabled features claim the "
                       "same trusted plugin.",
                       "beta.extras/shared [delta.conflict/clash] plugin:aa.shared: Two enabled features claim the "
                       "same trusted plugin.",
                       "gamma.other/wrong [/] target:zorvek: This feature does not support the selected stock ROM.",
                   }));
  // What the player reads for each: package, version, feature, the message
  // and what to do about it.
  EXPECT_EQ(plan_problem_lines(rt),
            (std::vector<std::string>{
                "alpha.tools 1.0.0, feature turbo: Requires Beta Extras (Addon), which is turned off. Switch on "
                "beta.extras/addon as well.",
                "alpha.tools 1.0.0, feature turbo: Requires nobody.here/thing, which is not installed.",
                "alpha.tools 1.0.0, feature missing: The executable does not provide this trusted plugin. Plugin "
                "\"no.such.plugin\" is not built into this program.",
                "alpha.tools 1.0.0, feature rom: resource \"source\": Required: select a file",
                "delta.conflict 1.0.0, feature clash: Two enabled features claim the same trusted plugin. Plugin "
                "\"aa.shared\" is also claimed by beta.extras 1.9.0, feature shared.",
                "beta.extras 1.9.0, feature shared: Two enabled features claim the same trusted plugin. Plugin "
                "\"aa.shared\" is also claimed by delta.conflict 1.0.0, feature clash.",
                "gamma.other 2.0.0, feature wrong: This feature does not support the selected stock ROM. Its "
                "[[target]] names game_id \"another-game\"; this program is \"zorvek\".",
            }));
  EXPECT_FALSE(rt.validation.ok);
  // The plan is ordered by plugin id: aa.shared stands first although zz.fast was registered first
  // and belongs to the earlier package. The disputed plugin appears once, not once per claimant.
  ASSERT_EQ(rt.validation.plugins.size(), 2u);
  EXPECT_EQ(rt.validation.plugins[0].plugin_id, "aa.shared");
  EXPECT_EQ(rt.validation.plugins[0].package_id, "beta.extras") << "the earlier claimant keeps the plugin";
  EXPECT_EQ(rt.validation.plugins[0].activate, &plugin_shared);
  EXPECT_EQ(rt.validation.plugins[1].plugin_id, "zz.fast");
  EXPECT_EQ(rt.validation.plugins[1].package_id, "alpha.tools");

  // Validation left an entry for every feature of every package in use.
  EXPECT_EQ(rt.selections.at("beta.extras").version, "1.9.0");
  // The entry is filled in from the defaults, so it is not marked as chosen; that mark is kept for
  // decisions the player made.
  EXPECT_FALSE(rt.selections.at("alpha.tools").features.at("idle").chosen);

  // The plan is refused and nothing is saved.
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 0);
  // Commit gives one general text for a plan with conflicts; the details stay in the diagnostics
  // and problem lines.
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Resolve the highlighted mod conflicts before Play.");
  EXPECT_FALSE(fs::exists(root / "state.toml"));

  // With the failing features off the plan commits; a later refusal keeps it.
  auto turn = [&](const char* package, const char* feature, bool on) {
    rt.selections[package].features[feature].enabled = on;
    rt.selections[package].features[feature].chosen = true;
  };
  for (const char* f : {"turbo", "missing", "rom"}) turn("alpha.tools", f, false);
  turn("delta.conflict", "clash", false);
  turn("gamma.other", "wrong", false);
  // A null path leaves out the ROM check, so the outcome here depends on the plan alone.
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  ASSERT_EQ(rt.committed.plugins.size(), 2u);
  turn("delta.conflict", "clash", true);
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 0);
  // The committed plan is kept apart from the validation result. The second commit validates a
  // plan with the clash back in and fails, but what was committed before stays in use.
  EXPECT_EQ(rt.committed.plugins.size(), 2u);
  EXPECT_EQ(rt.committed.plugins[1].plugin_id, "zz.fast");
  EXPECT_NE(
      modtest::read_text(root / "state.toml").find("package_id = \"delta.conflict\"\nid = \"clash\"\nenabled = false"),
      std::string::npos)
      << "the refused plan did not overwrite the committed one";
  fs::remove_all(root.parent_path());
}

// Compared as text, "1.9.0" is above "1.10.0", because '9' is greater than '1' at the third
// character. The default version is therefore 1.9.0, and 1.10.0 has to be named to be used.
TEST(ModInit, VersionInUseSortsAsText) {
  fs::path root = modtest::copy_root("diagnostics_root", "versions");
  ASSERT_TRUE(init(root));
  Runtime& rt = state();
  // Initialise already recorded a version for each package; dropping the entries shows what is
  // picked when none is recorded.
  rt.selections.clear();
  EXPECT_EQ(selected_package("beta.extras")->version, "1.9.0");
  rt.selections["beta.extras"].version = "1.10.0";
  EXPECT_EQ(selected_package("beta.extras")->version, "1.10.0");
  // A recorded version that is not installed falls back to the default pick, but the record itself
  // stays as it was, so it would count again once that version is present.
  rt.selections["beta.extras"].version = "2.0.0";
  EXPECT_EQ(selected_package("beta.extras")->version, "1.9.0");
  EXPECT_EQ(rt.selections["beta.extras"].version, "2.0.0");
  EXPECT_EQ(selected_package("nobody"), nullptr);
  // The lookup must not create an entry for an unknown id, which the next save would then write
  // out.
  EXPECT_FALSE(rt.selections.count("nobody"));

  // The selection file names 1.10.0 and switches the conflicting feature off.
  modtest::write_file(root / "state.toml",
                      "[[package]]\nid = \"beta.extras\"\nversion = \"1.10.0\"\n"
                      "[[feature]]\npackage_id = \"delta.conflict\"\nid = \"clash\"\nenabled = false\n");
  // Initialising again reads the file afresh and replaces the in-memory choices, including the
  // 2.0.0 set above.
  ASSERT_TRUE(init(root));
  EXPECT_EQ(selected_package("beta.extras")->version, "1.10.0");
  // With clash off, delta.conflict claims nothing and so has no diagnostic of its own.
  for (const Diagnostic& d : state().validation.diagnostics) EXPECT_NE(d.package_id, "delta.conflict");
  fs::remove_all(root.parent_path());
}

TEST(ModCommit, SyntheticRomAndTheMsu1Switch) {
  auto dir = modtest::scratch_dir("commit");
  fs::path root = dir / "mods";
  // The pack is optional, so the feature is valid without a file. Once a path is set, however, the
  // file has to exist, which the later step with the deleted pack relies on.
  std::string pack_feature =
      "[[feature]]\nid = \"msu\"\nname = \"Music\"\ndefault_enabled = true\n"
      "[[resource]]\nfeature = \"msu\"\nid = \"pack\"\nlabel = \"Pack\"\nidentity = \"snes.msu1.pack\"\n"
      "required = false\n";
  // music.b is added first and also comes first in state.toml, so the win of music.a below can
  // come only from the order of the ids.
  modtest::add_package(root, "music.b", "1.0.0", pack_feature);
  modtest::add_package(root, "music.a", "1.0.0", pack_feature);
  modtest::write_file(dir / "a.msu", "MSU");
  modtest::write_file(dir / "b.msu", "MSU");
  // The row for music.a has no feature_id and must still reach its feature's resource, since the
  // pack path of music.a is the one expected after the commit.
  modtest::write_file(root / "state.toml",
                      "[[resource]]\npackage_id = \"music.b\"\nfeature_id = \"msu\"\nid = \"pack\"\npath = \"" +
                          (dir / "b.msu").string() +
                          "\"\n[[resource]]\npackage_id = \"music.a\"\nid = \"pack\"\npath = \"" +
                          (dir / "a.msu").string() + "\"\n");
  fs::path rom = modtest::write_zero_rom(dir / "game.sfc");
  // The 512 bytes in front are a copier header. Commit has to leave them out of the digest, or
  // this file would not match the same image without them.
  fs::path headered = modtest::write_zero_rom(dir / "game.smc", 512);
  // One MiB of the byte 1 is readable but has another digest, which separates "wrong ROM" from
  // "cannot open".
  modtest::write_file(dir / "other.sfc", std::string(1u << 20, '\1'));
  setenv("OSTRELVANE_MSU1", "/inherited", 1);
  ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();

  EXPECT_EQ(snes_mod_runtime_commit_c((dir / "other.sfc").c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "The selected ROM does not match this mod catalog target.");
  EXPECT_EQ(snes_mod_runtime_commit_c((dir / "absent.sfc").c_str()), 0);
  EXPECT_EQ(std::string(snes_mod_runtime_last_error_c()), "cannot open " + (dir / "absent.sfc").string());
  EXPECT_STREQ(std::getenv("OSTRELVANE_MSU1"), "/inherited") << "refused before the switch";
  // Refusals must leave no temporary file of the save behind.
  EXPECT_FALSE(fs::exists(root / "state.toml.tmp"));

  ASSERT_EQ(snes_mod_runtime_commit_c(rom.c_str()), 1) << snes_mod_runtime_last_error_c();
  EXPECT_EQ(std::string(std::getenv("OSTRELVANE_MSU1")), (dir / "a.msu").string()) << "the first package id wins";
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "");
  std::string saved = modtest::read_text(root / "state.toml");
  // The feature is on by default and was never set in the file, yet the commit writes its state
  // out.
  EXPECT_NE(saved.find("[[feature]]\npackage_id = \"music.a\"\nid = \"msu\"\nenabled = true\n"), std::string::npos)
      << saved;
  EXPECT_EQ(snes_mod_runtime_commit_c(headered.c_str()), 1) << "a copier header does not change the digest";

  // The pack of the first package goes missing: its check refuses the plan.
  fs::remove(dir / "a.msu");
  // Files are checked again at each commit, so a pack that vanished after a good commit is
  // noticed. The check's own text is given as the error.
  EXPECT_EQ(snes_mod_runtime_commit_c(rom.c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "File not found");

  // Both features off: the switch is cleared, not left at the old pack.
  Runtime& rt = state();
  // Both have to go off: with just music.a off, the pack of music.b would take its place.
  for (const char* id : {"music.a", "music.b"}) {
    rt.selections[id].features["msu"].enabled = false;
    rt.selections[id].features["msu"].chosen = true;
  }
  // An empty path works like a null one: no ROM is checked.
  ASSERT_EQ(snes_mod_runtime_commit_c(""), 1);
  // The variable is set to an empty text, not removed. Null is tested first because it would be a
  // different result from empty.
  ASSERT_NE(std::getenv("OSTRELVANE_MSU1"), nullptr);
  EXPECT_STREQ(std::getenv("OSTRELVANE_MSU1"), "");
  unsetenv("OSTRELVANE_MSU1");
  fs::remove_all(dir);
}

// A package whose target names the image the program's ROM contract names
// (64 zeros) serves the loaded image only when the host says it is that image;
// otherwise its chosen features are off for the session, the plan commits, one
// line names the package, and the player's choice stays saved. A package with a
// real target beside it is checked as before.
TEST(ModCommit, ContractImageTargetServesOnlyTheContractsImage) {
  auto dir = modtest::scratch_dir("contract_target");
  fs::path root = dir / "mods";
  // walk is off by default and switched on in state.toml; jump is on by default. Together they
  // give the two features that the report lines count, one chosen and one by default.
  const std::string body = "[[feature]]\nid = \"walk\"\nname = \"Walk\"\ndefault_enabled = false\n"
                           "[[feature]]\nid = \"jump\"\nname = \"Jump\"\ndefault_enabled = true\n";
  // Written by hand because the target has to carry the contract digest.
  modtest::write_file(root / "packages/own.options/1.0.0/manifest.toml",
                      "format_version = 1\nid = \"own.options\"\nversion = \"1.0.0\"\nname = \"Own\"\n\n"
                      "[[target]]\ngame_id = \"zorvek\"\nrom_sha256 = \"" +
                          std::string(kContractImageTarget) + "\"\n\n" + body);
  modtest::write_file(root / "state.toml",
                      "[[feature]]\npackage_id = \"own.options\"\nid = \"walk\"\nenabled = true\n");
  fs::path rom = modtest::write_zero_rom(dir / "game.sfc");
  // Asks twice: with no buffer the report returns the length without the terminator, then the text
  // is fetched with room for one byte more. The terminator lands on the string's own closing zero.
  auto lines = [](unsigned (*report)(char*, unsigned)) {
    std::string text(report(nullptr, 0), '\0');
    report(text.data(), (unsigned)text.size() + 1);
    return text;
  };
  // The image that does not fit comes first on purpose. Its commit saves the file that the second
  // pass loads, so both features can come on there only if being off for a session was not saved
  // as a choice.
  for (int contract_image : {0, 1}) {
    ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();
    // Set after initialise and before commit, as commit decides which packages wait.
    snes_mod_runtime_set_contract_image_c(contract_image);
    ASSERT_EQ(snes_mod_runtime_commit_c(rom.c_str()), 1) << contract_image << snes_mod_runtime_last_error_c();
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c("own.options", "walk"), contract_image);
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c("own.options", "jump"), contract_image);
    // A package appears in exactly one of the two reports: enabled when it serves the image,
    // waiting when it does not.
    EXPECT_EQ(lines(snes_mod_runtime_enabled_packages_c), contract_image ? "own.options 1.0.0: 2 features on\n" : "");
    EXPECT_EQ(lines(snes_mod_runtime_waiting_packages_c),
              contract_image ? ""
                             : "own.options 1.0.0: off for this run (2 features switched on): it serves only the "
                               "supported image, and the ROM in use is not it\n");
    // The commit wrote what the player chose, not what this run could serve.
    const std::string saved = modtest::read_text(root / "state.toml");
    EXPECT_NE(saved.find("package_id = \"own.options\"\nid = \"walk\"\nenabled = true\n"), std::string::npos)
        << saved;
  }
  // Beside it, a package for a digest the ROM does not have still refuses the plan.
  modtest::write_file(root / "packages/other.mod/1.0.0/manifest.toml",
                      "format_version = 1\nid = \"other.mod\"\nversion = \"1.0.0\"\nname = \"Other\"\n\n"
                      "[[target]]\ngame_id = \"zorvek\"\nrom_sha256 = \"" +
                          std::string(64, 'a') + "\"\n\n" + body);
  ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();
  snes_mod_runtime_set_contract_image_c(0);
  EXPECT_EQ(snes_mod_runtime_commit_c(rom.c_str()), 0);
  // jump is on by default, so it is reported without any entry in state.toml. walk of the same
  // package is off and raises no problem.
  EXPECT_NE(lines(snes_mod_runtime_plan_problems_c).find("other.mod 1.0.0, feature jump: This feature does not support"),
            std::string::npos);
  // A waiting package is no problem of the plan; it must not be listed among the reasons for the
  // refusal.
  EXPECT_EQ(lines(snes_mod_runtime_plan_problems_c).find("own.options"), std::string::npos);
  fs::remove_all(dir);
}

TEST(ModCommit, CoverageFeatureFollowsTheCapture) {
  CaptureReset capture;
  auto dir = modtest::scratch_dir("coverage");
  // This feature is on by default and requires the engine's capture, so its diagnostics show how
  // validation sees the capture.
  modtest::add_package(dir, "needs.cov", "1",
                       "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                       "requires = \"ostrelvane.diagnostics.coverage/capture\"\n");
  modtest::write_file(
      dir / "state.toml",
      "[[feature]]\npackage_id = \"ostrelvane.diagnostics.coverage\"\nid = \"capture\"\nenabled = true\n");
  // Has to come before initialise, which validates at once.
  tier2_capture_configure(false, -1, 0);  // the command line forces capture off
  ASSERT_TRUE(init(dir));
  ASSERT_EQ(state().validation.diagnostics.size(), 1u);
  // state.toml switches capture on, but the forced setting wins, so the requirement counts as not
  // met.
  EXPECT_EQ(state().validation.diagnostics[0].message, "Requires Developer diagnostics, which is turned off.");
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c(kCoveragePackageId, "capture"), 0);
  tier2_capture_configure(false, -1, -1);
  // No new initialise is needed: the query follows the capture as it is now, and the saved choice
  // takes effect once the force is lifted.
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c(kCoveragePackageId, "capture"), 1);
  EXPECT_TRUE(tier2_capture_enabled());
  fs::remove_all(dir);
}

TEST(ModRequirements, SwitchingOnFollowsRequirementsAndDropsCompetitors) {
  CaptureReset capture;
  auto dir = modtest::scratch_dir("requires");
  std::string chain;
  // A chain from c0 to c19 in which each feature requires the next and c19 requires nothing.
  for (int i = 0; i < 20; i++) {
    chain += "[[feature]]\nid = \"c" + std::to_string(i) + "\"\nname = \"C\"\n";
    if (i < 19) chain += "requires = \"chain/c" + std::to_string(i + 1) + "\"\n";
  }
  modtest::add_package(dir, "chain", "1", chain);
  // a and b require each other, so following requirements must end at a feature already handled.
  // The absent feature pair/gone and the absent package nobody are passed over without stopping
  // the rest.
  modtest::add_package(dir, "pair", "1",
                       "[[feature]]\nid = \"a\"\nname = \"A\"\nrequires = \"pair/b, pair/gone, nobody/x\"\n"
                       "[[feature]]\nid = \"b\"\nname = \"B\"\nrequires = \"pair/a, pair/dflt\"\n"
                       "[[feature]]\nid = \"dflt\"\nname = \"D\"\ndefault_enabled = true\n");
  std::string claim =
      "[[feature]]\nid = \"f\"\nname = \"F\"\nDEFAULT\n[[plugin]]\nfeature = \"f\"\nid = \"one.plugin\"\n";
  // Works on a fresh copy for each call; 7 is the length of the word DEFAULT that is replaced.
  auto claimant = [&](const char* def) { return std::string(claim).replace(claim.find("DEFAULT"), 7, def); };
  modtest::add_package(dir, "claim.a", "1", claimant("default_enabled = false"));
  modtest::add_package(dir, "claim.b", "1", claimant("default_enabled = true"));
  modtest::add_package(dir, "claim.c", "1", claimant("default_enabled = false"));
  ASSERT_TRUE(init(dir)) << snes_mod_runtime_last_error_c();
  Runtime& rt = state();

  const Package* chain_pkg = selected_package("chain");
  // The last argument is the depth at which the walk starts.
  enable_with_requirements(rt, *chain_pkg, chain_pkg->features[0], 0);
  for (int i = 0; i < 20; i++) {
    const FeatureSelection& s = rt.selections["chain"].features["c" + std::to_string(i)];
    // The walk is bounded: starting from 0 it switches on c0 to c17 and stops, so c18 and c19 stay
    // off even though c17 requires c18.
    EXPECT_EQ(s.enabled && s.chosen, i < 18) << "c" << i;
  }

  const Package* pair = selected_package("pair");
  // Starting at a leads to b, and b leads back to a and on to dflt, so one call covers both the
  // cycle and a requirement that is already on.
  enable_with_requirements(rt, *pair, pair->features[0], 0);
  auto& pf = rt.selections["pair"].features;
  EXPECT_TRUE(pf["a"].enabled && pf["a"].chosen);
  EXPECT_TRUE(pf["b"].enabled && pf["b"].chosen);
  EXPECT_TRUE(pf["dflt"].enabled);
  EXPECT_FALSE(pf["dflt"].chosen) << "a requirement on by default is left unchosen";

  const Package* a = selected_package("claim.a");
  enable_with_requirements(rt, *a, a->features[0], 0);
  EXPECT_TRUE(rt.selections["claim.a"].features["f"].enabled);
  // claim.b was on by default and claims the same plugin, so it is switched off and marked as
  // chosen; without the mark its default could bring it back. claim.c needed no change and keeps
  // its default.
  EXPECT_FALSE(rt.selections["claim.b"].features["f"].enabled);
  EXPECT_TRUE(rt.selections["claim.b"].features["f"].chosen);
  EXPECT_FALSE(rt.selections["claim.c"].features["f"].chosen) << "a competitor already off stays unchosen";

  const Package* cov = selected_package(kCoveragePackageId);
  // The engine's feature is more than an entry in the selections: switching it on has to reach the
  // capture itself.
  enable_with_requirements(rt, *cov, cov->features[0], 0);
  EXPECT_TRUE(tier2_capture_enabled());
  refresh_validation();
  // No commit runs in this test, so the committed plan is still the empty one that initialise
  // leaves.
  EXPECT_EQ(rt.committed.plugins.size(), 0u) << "refreshing leaves the committed plan alone";
  fs::remove_all(dir);
}

namespace {
// Counts calls, so the test can tell one activation from none or from two.
int s_quick_text_activations = 0;
void quick_text_activate() { s_quick_text_activations++; }
}  // namespace

// The calls the desktop host makes at start-up, in its order: catalogue,
// initialise on mods/preloaded, commit with the resolved ROM, activation once
// the console exists; then the game asks whether its feature is on.
TEST(ModStartup, HostSequenceWithAPreloadedPackage) {
  ASSERT_EQ(snes_mod_register_activation_plugin("test.quick-text", quick_text_activate), 1);
  fs::path dir = modtest::scratch_dir("startup");
  // The parent folder must exist first, because the recursive copy creates just the last folder of
  // its target.
  fs::create_directories(dir / "mods");
  fs::copy(modtest::fixture("preloaded"), dir / "mods/preloaded", fs::copy_options::recursive);
  fs::path rom = modtest::write_zero_rom(dir / "zorvek.sfc");
  // Static, and pointing into a global string, so the rows stay valid for as long as the runtime
  // may refer to them.
  static const RomRevision rows[] = {{"Zorvek (1.0)", kZeroRomSha.c_str(), "", "", ""}};
  snes_mod_runtime_set_rom_catalog_c(rows, 1);
  ASSERT_EQ(snes_mod_runtime_initialize_c((dir / "mods/preloaded").c_str(), "zorvek", kZeroRomSha.c_str()), 1)
      << snes_mod_runtime_last_error_c();
  ASSERT_EQ(snes_mod_runtime_commit_c(rom.c_str()), 1) << snes_mod_runtime_last_error_c();
  snes_mod_runtime_activate_plugins_c();
  // Exactly one: neither initialise nor commit may run a plugin by itself.
  EXPECT_EQ(s_quick_text_activations, 1);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("zorvek.extras", "quick-text"), 1);
  char value[8];
  // The caller passes its own buffer and its size; the value "2" and its terminator fit easily
  // into eight bytes.
  ASSERT_EQ(snes_mod_runtime_feature_option_value_c("zorvek.extras", "quick-text", "speed", value, sizeof value), 1);
  EXPECT_STREQ(value, "2");
  // The commit wrote the plan: the next start reads the same choice back.
  std::string saved = modtest::read_text(dir / "mods/preloaded/state.toml");
  EXPECT_NE(saved.find("id = \"quick-text\"\nenabled = true\n"), std::string::npos) << saved;

  // A package with a broken manifest makes the mods unavailable with the
  // manifest's message; the host goes on without them.
  fs::copy(modtest::fixture("broken/packages"), dir / "mods/preloaded/packages", fs::copy_options::recursive);
  // One unreadable manifest fails the whole start, although zorvek.extras beside it is unchanged.
  // Its feature therefore reads as off below, and its plugin must not run.
  EXPECT_EQ(snes_mod_runtime_initialize_c((dir / "mods/preloaded").c_str(), "zorvek", kZeroRomSha.c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(),
               "packages/zorvek.broken/1.0.0/manifest.toml:10: invalid manifest line 10 (a row header takes two "
               "brackets: [[feature]])");
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("zorvek.extras", "quick-text"), 0);
  // Back to 0, so that the next check speaks for the failed start alone and not for the earlier
  // activation.
  s_quick_text_activations = 0;
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(s_quick_text_activations, 0);
  // The host keeps calling these each frame and at each sound register write, so they must work
  // without a ready runtime. The 0 says that no mod took the write.
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2140, 0), 0);
  EXPECT_EQ(modtest::read_text(dir / "mods/preloaded/state.toml"), saved) << "the saved plan is untouched";
  fs::remove_all(dir);
}
