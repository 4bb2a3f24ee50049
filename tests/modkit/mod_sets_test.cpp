// Mod sets through their C calls: the cosmetic allowlist and its entries,
// presentation-only claims, the three listings, package digests, the 384-byte
// rows, the comparison table, adopting a host's set between two roots, the
// requirement pass of switching a feature off, and temporary sets that leave
// "state.toml" as the player's own.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/tier2_capture.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/sets/mod_session_c.h"
#include "modkit/sets/mod_sets.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

namespace {

// Both callbacks are empty because the tests look only at how a plugin id is classified, not at
// what activation does.
void hud_activate() {}
void sim_activate() {}
// Registration happens during static initialisation, so both ids are known before a test runs.
// Each call is expected to return 1, which gives the sum of 2 checked in SetAndReadBack.
// "test.sets.nobody" is deliberately left unregistered for the claims test.
const int s_registered = snes_mod_register_presentation_plugin("test.sets.hud", hud_activate) +
                         snes_mod_register_activation_plugin("test.sets.sim", sim_activate);

// The game id and ROM digest must match the [[target]] block that modtest::manifest writes.
// Calling this again with another root, or the same one, stands for a second machine or a restart
// within one process.
bool init(const fs::path& root) {
  return snes_mod_runtime_initialize_c(root.c_str(), "zorvek", kZeroRomSha.c_str()) == 1;
}

// Capture settings are global to the process, so they are put back on both entry and exit. Tests
// declare this object first; its destructor then runs even when a failed ASSERT returns early, and
// an enabled coverage feature cannot leak into the next test.
struct CaptureReset {
  CaptureReset() { tier2_capture_configure(false, -1, -1); }
  ~CaptureReset() {
    tier2_capture_configure(false, -1, -1);
    tier2_capture_set_selection(false);
  }
};

// On by default, with a presentation claim that holds because its plugin is registered as
// presentation. The package can therefore be exempted, but only when the allowlist names it.
const std::string kHud =
    "[[feature]]\nid = \"hud\"\nname = \"HUD\"\ndefault_enabled = true\npresentation_only = true\n\n"
    "[[plugin]]\nfeature = \"hud\"\nid = \"test.sets.hud\"\n";
// Neither feature sets default_enabled, so a new root starts with both off. With speed switched on
// and nothing set, its options read "level=1 mode=a". The resource is optional, so speed can be
// enabled without locating a folder.
const std::string kGame =
    "[[feature]]\nid = \"speed\"\nname = \"Speed\"\n\n"
    "[[feature]]\nid = \"extra\"\nname = \"Extra\"\nrequires = \"game.pack/speed\"\n\n"
    "[[option]]\nfeature = \"speed\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"a\"\n\n"
    "[[option.choice]]\nvalue = \"a\"\nlabel = \"A\"\n\n[[option.choice]]\nvalue = \"b\"\nlabel = \"B\"\n\n"
    "[[option]]\nfeature = \"speed\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\ndefault = 1\n"
    "min = 0\nmax = 10\n\n"
    "[[resource]]\nfeature = \"speed\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\nrequired = false\n";
// On by default and without a presentation claim, so it counts in the set until it is switched
// off.
const std::string kStory = "[[feature]]\nid = \"plot\"\nname = \"Plot\"\ndefault_enabled = true\n";

// gfx.pack (a cosmetic), game.pack at 1.0 and 2.0, story.pack.
fs::path make_root(const fs::path& root) {
  // No state.toml is written here. With nothing recorded, the runtime uses game.pack 2.0, the
  // higher of its two versions, and the starting set is gfx.pack/hud plus story.pack/plot.
  modtest::add_package(root, "gfx.pack", "1.0", kHud);
  modtest::add_package(root, "game.pack", "1.0", kGame);
  modtest::add_package(root, "game.pack", "2.0", kGame);
  modtest::add_package(root, "story.pack", "1.0", kStory);
  return root;
}

// Reads a listing in two calls: a null buffer asks for the length without the terminator, then a
// buffer of that length plus one receives the text. Both calls must report the same length. An
// empty listing gives n = 0 and a one-byte buffer.
std::string text_of(uint32_t (*fn)(char*, uint32_t)) {
  uint32_t n = fn(nullptr, 0);
  std::string s(n + 1, '\0');
  EXPECT_EQ(fn(s.data(), n + 1), n);
  s.resize(n);
  return s;
}

std::string effective() { return text_of(snes_mod_runtime_effective_set_c); }

// A null version asks for the package without naming one. The 65 bytes hold 64 digest characters
// and the terminator.
std::string digest_of(const char* id) {
  char d[65];
  EXPECT_EQ(snes_mod_runtime_package_digest_c(id, nullptr, d, sizeof d), 1);
  return d;
}

// Returns the code and message together so a case can be compared in one step. The buffer is
// filled with 'x', so an empty message in the result was written by the call and is not left over
// from initialisation.
std::pair<int, std::string> check(const char* host, uint32_t capacity = 256) {
  std::vector<char> msg(capacity + 1, 'x');
  int code = snes_mod_runtime_check_set_c(host, msg.data(), capacity);
  return {code, std::string(msg.data())};
}

// Starts from "x" for the same reason: an empty message after success shows that the call cleared
// the buffer.
std::pair<int, std::string> adopt(const char* host) {
  char msg[256] = "x";
  int code = snes_mod_runtime_adopt_set_c(host, msg, sizeof msg);
  return {code, msg};
}

bool enable(const char* id, const char* feature, int on) { return provider_feature_enable(nullptr, id, feature, on); }

}  // namespace

// Covers when the setter prints and how the getter truncates. Four calls are captured but two
// lines come out: repeating the current value prints nothing, and null and "" count as the same
// empty list.
TEST(ModSetAllowlist, SetAndReadBack) {
  EXPECT_EQ(s_registered, 2);
  // The allowlist is global, so it is emptied before capturing starts; otherwise the expected
  // output would depend on what ran earlier.
  snes_mod_runtime_set_cosmetic_allow_c(nullptr);
  testing::internal::CaptureStderr();
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  snes_mod_runtime_set_cosmetic_allow_c(nullptr);
  snes_mod_runtime_set_cosmetic_allow_c("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mods: cosmetic allowlist = gfx.pack@1.0\nmods: cosmetic allowlist = (nothing exempt)\n");
  snes_mod_runtime_set_cosmetic_allow_c("abcdef");
  char buf[4] = "xx";
  // Four bytes take "abc" and the terminator, while the result is still the full length of 6. A
  // caller detects truncation by a result not smaller than its capacity.
  EXPECT_EQ(snes_mod_runtime_get_cosmetic_allow_c(buf, sizeof buf), 6u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(snes_mod_runtime_get_cosmetic_allow_c(nullptr, 0), 6u);
  snes_mod_runtime_set_cosmetic_allow_c(nullptr);
}

// Each allowlist is checked through three listings that must agree. An exempt package is absent
// from the effective set, listed with its digest among the exempted packages and absent from the
// unapproved ones; otherwise all three are reversed.
TEST(ModSetAllowlist, EntriesDecideTheExemption) {
  CaptureReset capture;
  fs::path root = make_root(modtest::scratch_dir("sets_allow") / "root");
  ASSERT_TRUE(init(root));
  // The upper-case copy shows that digests compare without regard to case, whereas the "GFX.pack"
  // row shows that package ids do not.
  std::string d = digest_of("gfx.pack"), upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Of the right length but not the package's digest, so it tests a mismatch, unlike the
  // 63-character digest in the table, which tests a malformed entry.
  std::string wrong(64, '0');
  // Spaces around entries and around '#' are ignored, and an empty digest after '#' counts as none
  // given. A mismatched digest does not exempt, yet a later entry with the right one still can.
  // Versions compare as text, so 1.0.0 is not 1.0, and an entry names a package, not a feature.
  struct Case {
    std::string allow;
    bool exempt;
  } cases[] = {
      {"", false},
      {";;", false},
      {" \t ", false},
      {"gfx.pack@1.0", true},
      {"  gfx.pack@1.0 ; ", true},
      {"other.pack@1.0;gfx.pack@1.0", true},
      {"gfx.pack@1.0#", true},
      {"gfx.pack@1.0 # " + upper, true},
      {"gfx.pack@1.0#" + d.substr(1) + ";gfx.pack@1.0", true},  // wrong length: passed over
      {"gfx.pack@1.0#" + wrong, false},
      {"gfx.pack@1.0#" + wrong + ";gfx.pack@1.0#" + d, true},
      {"GFX.pack@1.0", false},
      {"gfx.pack@1.0.0", false},
      {"gfx.pack@1.0/hud", false},
  };
  for (const Case& c : cases) {
    snes_mod_runtime_set_cosmetic_allow_c(c.allow.c_str());
    std::string set = effective();
    EXPECT_EQ(set.find("gfx.pack@1.0/hud") == std::string::npos, c.exempt) << c.allow;
    EXPECT_EQ(text_of(snes_mod_runtime_exempted_packages_c), c.exempt ? "gfx.pack@1.0#" + d + "\n" : "") << c.allow;
    EXPECT_EQ(text_of(snes_mod_runtime_unapproved_cosmetics_c), c.exempt ? "" : "gfx.pack@1.0/hud\n") << c.allow;
  }
  // A package whose digest cannot be computed: an entry with a digest ends the
  // test, even when a later entry names the package alone.
  Package ghost;
  // Only id and version are filled in, so there is nothing to compute a digest from. The "#abc"
  // entry would be passed over for its length if the package had a digest; here it ends the search
  // before the bare entry is reached.
  ghost.id = "ghost.pack";
  ghost.version = "1";
  snes_mod_runtime_set_cosmetic_allow_c("ghost.pack@1#abc;ghost.pack@1");
  EXPECT_FALSE(cosmetic_allowed(ghost));
  snes_mod_runtime_set_cosmetic_allow_c("ghost.pack@1");
  EXPECT_TRUE(cosmetic_allowed(ghost));
  // Left empty so that later tests do not inherit an exemption.
  snes_mod_runtime_set_cosmetic_allow_c(nullptr);
}

// A presentation claim is admitted only if the plugin is classified as presentation and the
// package ships nothing beyond manifests. Each package here breaks at most one of these rules, so
// the printed reason identifies the rule.
TEST(ModSetPolicy, PresentationClaims) {
  fs::path root = modtest::scratch_dir("sets_claims") / "root";
  // Builds one feature called "look" that makes the claim. An empty plugin name leaves out the
  // [[plugin]] section, so the files alone decide the outcome.
  auto claim = [](const std::string& id, const std::string& plugin) {
    return "[[feature]]\nid = \"look\"\nname = \"Look\"\npresentation_only = true\n" +
           (plugin.empty() ? "" : "\n[[plugin]]\nfeature = \"look\"\nid = \"" + plugin + "\"\n") + id.substr(0, 0);
  };
  modtest::add_package(root, "a.sim", "1", claim("a.sim", "test.sets.sim"));
  // An unregistered plugin must be refused with the same message as one registered for simulation;
  // being unknown does not pass as presentation.
  modtest::add_package(root, "b.unknown", "1", claim("b.unknown", "test.sets.nobody"));
  modtest::add_package(root, "c.files", "1", claim("c.files", ""));
  // Placed two folders below the package version, so the search for extra files has to descend to
  // find it.
  modtest::write_file(root / "packages/c.files/1/deep/er/pic.png", "png");
  modtest::add_package(root, "d.nested", "1", claim("d.nested", "test.sets.hud"));
  // A file named manifest.toml in a subfolder does not count as an extra file, so this package is
  // still admitted.
  modtest::write_file(root / "packages/d.nested/1/sub/manifest.toml", "not read");
  modtest::add_package(root, "e.bare", "1", claim("e.bare", ""));
  // Makes no claim at all: the answer is false, but nothing is printed because nothing was
  // refused.
  modtest::add_package(root, "f.plain", "1", kStory);
  ASSERT_TRUE(init(root));
  const std::string refused_plugin =
      " claims presentation_only, but this build does not classify plugin '%' as presentation -- the claim is "
      "refused and the feature is treated as simulation-affecting\n";
  // Puts the plugin id where the single '%' stands in the shared text, giving the exact line
  // expected on stderr.
  auto plugin_line = [&](const std::string& who, const std::string& plugin) {
    std::string s = "mods: " + who + refused_plugin;
    s.replace(s.find('%'), 1, plugin);
    return s;
  };
  struct Case {
    const char* id;
    const char* feature;
    bool admitted;
    std::string printed;
  } cases[] = {
      {"a.sim", "look", false, plugin_line("a.sim/look", "test.sets.sim")},
      {"b.unknown", "look", false, plugin_line("b.unknown/look", "test.sets.nobody")},
      {"c.files", "look", false,
       "mods: c.files claims presentation_only but ships files beyond its manifest -- the claim is refused\n"},
      {"d.nested", "look", true, ""},
      {"e.bare", "look", true, ""},
      {"f.plain", "plot", false, ""},
  };
  for (int round = 0; round < 2; round++)  // the second round answers from the cache and prints again
    for (const Case& c : cases) {
      const Package* p = selected_package(c.id);
      ASSERT_NE(p, nullptr);
      testing::internal::CaptureStderr();
      EXPECT_EQ(claim_admissible(*p, *find_feature(*p, c.feature)), c.admitted) << c.id;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.id;
    }
}

// Follows one root through changes of allowlist, options, recorded version and enabled features,
// then checks digest lookups. The steps build on each other, so moving one changes the listings
// expected after it.
TEST(ModSetPolicy, ListingsAndDigests) {
  CaptureReset capture;
  fs::path root = make_root(modtest::scratch_dir("sets_listings") / "root");
  ASSERT_TRUE(init(root));
  EXPECT_EQ(effective(), "gfx.pack@1.0/hud\nstory.pack@1.0/plot\n") << "no allowlist: the cosmetic must match";
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  ASSERT_TRUE(enable("game.pack", "speed", 1));
  // Only mode is set; level still appears in the listing with its default of 1, and comes first
  // because options are ordered by id.
  ASSERT_TRUE(provider_feature_set_option("game.pack", "speed", "mode", "b"));
  ASSERT_TRUE(enable(kCoveragePackageId, kCoverageFeatureId, 1));
  // Options by id, defaults where none was set; the engine's own package is
  // never in the set and is exempt with an empty digest while capture is on.
  EXPECT_EQ(effective(), "game.pack@2.0/speed level=1 mode=b\nstory.pack@1.0/plot\n");
  std::string gfx = digest_of("gfx.pack");
  EXPECT_EQ(text_of(snes_mod_runtime_exempted_packages_c),
            "gfx.pack@1.0#" + gfx + "\nostrelvane.diagnostics.coverage@1.0.0#\n");
  // A recorded version that is not installed: lines carry it, the features are
  // those of the version in use.
  state().selections["game.pack"].version = "9.9";
  EXPECT_EQ(effective(), "game.pack@9.9/speed level=1 mode=b\nstory.pack@1.0/plot\n");
  // Put back to an installed version before the switches below.
  state().selections["game.pack"].version = "2.0";
  ASSERT_TRUE(enable("story.pack", "plot", 0));
  ASSERT_TRUE(enable("game.pack", "speed", 0));
  // The gfx.pack and coverage features are still on here, but both are exempt. An empty set is
  // written as the line "(none)", not as empty text.
  EXPECT_EQ(effective(), "(none)\n") << "every enabled feature is exempt";

  char d[65] = "x";
  // 64 bytes leave no room for the terminator, so the call fails and empties the buffer instead of
  // returning a shortened digest.
  EXPECT_EQ(snes_mod_runtime_package_digest_c("gfx.pack", "1.0", d, 64), 0);
  EXPECT_STREQ(d, "");
  EXPECT_EQ(snes_mod_runtime_package_digest_c("gfx.pack", "1.0", d, 65), 1);
  EXPECT_EQ(d, gfx);
  // Without a buffer the call still reports whether the digest can be had.
  EXPECT_EQ(snes_mod_runtime_package_digest_c("gfx.pack", "1.0", nullptr, 0), 1);
  // A version that is not installed, an unknown package and a null id all give 0.
  EXPECT_EQ(snes_mod_runtime_package_digest_c("gfx.pack", "7", d, 65), 0);
  EXPECT_EQ(snes_mod_runtime_package_digest_c("nobody", "", d, 65), 0);
  EXPECT_EQ(snes_mod_runtime_package_digest_c(nullptr, "1.0", d, 65), 0);
  uint8_t* blob = nullptr;
  uint32_t size = 0;
  char exported[65];
  // The caller owns the exported blob and hands it back through snes_mod_runtime_free_blob_c.
  // Version 1.0 is not the one in use, so this also shows that a digest is available for any
  // installed version that is named.
  ASSERT_TRUE(snes_mod_runtime_export_package_c("game.pack", "1.0", &blob, &size, exported, 65, nullptr, 0));
  snes_mod_runtime_free_blob_c(blob);
  EXPECT_EQ(snes_mod_runtime_package_digest_c("game.pack", "1.0", d, 65), 1);
  EXPECT_STREQ(d, exported) << "the digest is the export's";

  // An empty game id makes initialisation fail. The root loaded before must not show through
  // afterwards: the set reads "(none)" and digests are refused.
  ASSERT_FALSE(snes_mod_runtime_initialize_c(root.c_str(), "", kZeroRomSha.c_str()));
  EXPECT_EQ(effective(), "(none)\n");
  EXPECT_EQ(text_of(snes_mod_runtime_exempted_packages_c), "");
  EXPECT_EQ(snes_mod_runtime_package_digest_c("gfx.pack", "1.0", d, 65), 0);
}

// The plan has one row for each package with an enabled feature, while the installed listing has
// one for each package version. Both are ordered by package id.
TEST(ModSetRows, PlanAndInstalledRows) {
  CaptureReset capture;
  fs::path root = make_root(modtest::scratch_dir("sets_rows") / "root");
  // 1.10 and 1.9 show the two orders at work: 2.0 is still the version in use, and the installed
  // listing sorts versions as text, which puts 1.10 before 1.9.
  modtest::add_package(root, "game.pack", "1.10", kGame);
  modtest::add_package(root, "game.pack", "1.9", kGame);
  std::string long_name = std::string(64, 'N');
  // Swaps the name line for the long one. The manifest is built twice with equal arguments, so a
  // position found in one copy is valid in the other.
  modtest::write_file(root / "packages/named.pack/1/manifest.toml",
                      modtest::manifest("named.pack", "1", kStory).replace(
                          modtest::manifest("named.pack", "1", kStory).find("name = \"named.pack\""),
                          std::strlen("name = \"named.pack\""), "name = \"" + long_name + "\""));
  ASSERT_TRUE(init(root));
  ASSERT_TRUE(enable("game.pack", "speed", 1));
  ASSERT_TRUE(enable("game.pack", "extra", 1));
  ModRow rows[8];
  // A pattern that is neither zero nor text, so bytes the call wrote can be told from bytes it
  // left alone.
  std::memset(rows, 0xAB, sizeof rows);
  ASSERT_EQ(snes_mod_runtime_plan_rows_c(rows, 8), 4);
  auto row_text = [](const ModRow& r) {
    return std::string(r.package_id) + "|" + r.version + "|" + r.name + "|" + r.features;
  };
  EXPECT_EQ(row_text(rows[0]), "game.pack|2.0|game.pack|speed,extra");
  EXPECT_EQ(row_text(rows[1]), "gfx.pack|1.0|gfx.pack|hud");
  EXPECT_EQ(row_text(rows[2]), "named.pack|1||plot") << "a 64-byte name leaves the field empty";
  EXPECT_EQ(row_text(rows[3]), "story.pack|1.0|story.pack|plot");
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&rows[0]);
  // The id field is 96 bytes wide. After the 9 characters of "game.pack" the rest must be zero,
  // not just the terminator, so no old memory travels with a row.
  for (size_t i = std::strlen("game.pack"); i < 96; i++) ASSERT_EQ(raw[i], 0) << "zero fill at " << i;
  EXPECT_EQ(raw[384], 'g') << "row 1 starts at byte 384";
  EXPECT_EQ(rows[4].package_id[0], '\xAB') << "nothing past the rows written";
  // The result counts rows written, not rows available, so unlike the text listings it does not
  // reveal that something was cut off.
  EXPECT_EQ(snes_mod_runtime_plan_rows_c(rows, 1), 1);
  EXPECT_EQ(row_text(rows[0]), "game.pack|2.0|game.pack|speed,extra");
  EXPECT_EQ(snes_mod_runtime_plan_rows_c(rows, 0), 0);
  EXPECT_EQ(snes_mod_runtime_plan_rows_c(nullptr, 4), 0);

  ModRow installed[16];
  std::memset(installed, 0xAB, sizeof installed);
  // Seven rows: four versions of game.pack and one each of gfx.pack, named.pack and story.pack.
  // The features field is all zero here, since this listing describes packages and not choices.
  ASSERT_EQ(snes_mod_runtime_installed_rows_c(installed, 16), 7);
  std::vector<std::string> got;
  for (int i = 0; i < 7; i++) {
    got.push_back(std::string(installed[i].package_id) + "@" + installed[i].version + " " + installed[i].name);
    for (char c : installed[i].features) ASSERT_EQ(c, 0);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"game.pack@1.0 game.pack", "game.pack@1.10 game.pack",
                                           "game.pack@1.9 game.pack", "game.pack@2.0 game.pack",
                                           "gfx.pack@1.0 gfx.pack", "named.pack@1 ", "story.pack@1.0 story.pack"}));
  EXPECT_EQ(snes_mod_runtime_installed_rows_c(installed, 2), 2);
}

// Codes are 0 for equal sets, 1 for a missing package, 2 for a version not installed, 3 for other
// differences and 4 for a local set too large to compare.
TEST(ModSetCompare, Codes) {
  CaptureReset capture;
  fs::path dir = modtest::scratch_dir("sets_compare");
  // The folder has not been created and holds no packages; initialisation still succeeds, and the
  // local set is "(none)".
  ASSERT_TRUE(init(dir / "empty"));
  EXPECT_EQ(check("(none)\n"), std::make_pair(0, std::string()));
  // Empty text is not the same as "(none)", so it does not match an empty local set.
  EXPECT_EQ(check(""), std::make_pair(3, std::string("your selection differs; match the host's")));

  ASSERT_TRUE(init(make_root(dir / "root")));
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  ASSERT_TRUE(enable("game.pack", "speed", 1));
  ASSERT_TRUE(provider_feature_set_option("game.pack", "speed", "level", "5"));
  const std::string local = "game.pack@2.0/speed level=5 mode=a\nstory.pack@1.0/plot\n";
  ASSERT_EQ(effective(), local);
  const std::string differs = "your selection differs; match the host's";
  // Equality is a match of the whole text, so the same lines in another order give code 3. On a
  // mismatch the host's lines are searched for a specific reason, such as level=11 against a
  // maximum of 10. Lines that do not parse are skipped, and the general message remains if no
  // reason is found. Version 1.0 passes the version check because it is installed, though 2.0 is
  // in use.
  struct Case {
    std::string host;
    int code;
    std::string message;
  } cases[] = {
      {local, 0, ""},
      {"story.pack@1.0/plot\ngame.pack@2.0/speed level=5 mode=a\n", 3, differs},
      {"(none)\n", 3, differs},
      {"nope.pack@1/x\ngame.pack@3.0/speed\n", 1, "missing mod: nope.pack"},
      {"game.pack@3.0/speed\n", 2, "game.pack needs version 3.0"},
      {"game.pack@1.0/turbo\n", 3, "game.pack has no feature turbo"},
      {"game.pack@1.0/speed\r\n", 3, "game.pack has no feature speed\r"},
      {"game.pack@1.0/speed level=5\r\n", 3, differs},
      {"game.pack@1.0/speed =x\n", 3, "game.pack has no option "},
      {"game.pack@1.0/speed level=11\n", 3, "level=11 not available here"},
      {"game.pack@1.0/speed mode=c\n", 3, "mode=c not available here"},
      {"game.pack@1.0/speed flag  level=2\tmode=b\n", 3, differs},
      {"garbage\nno@slash\n\n(none)\ngame.pack@1.0/speed", 3, differs},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.host.c_str()), std::make_pair(c.code, c.message)) << c.host;
  EXPECT_EQ(check(nullptr), std::make_pair(3, std::string("no set supplied")));
  // A capacity of 20 keeps 19 characters and the terminator.
  EXPECT_EQ(check("nope.pack@1/x\n", 20), std::make_pair(1, std::string("missing mod: nope.p")));
  EXPECT_EQ(effective(), local) << "comparing changes nothing";

  // A local set of 4096 bytes or more cannot be compared.
  fs::path big = dir / "big";
  // Each line of the set is "big.pack@1/", an id of 92 or 93 characters and a newline. Ten lines
  // of 104 bytes and thirty of 105 make 4190, just over the limit.
  std::string features;
  for (int i = 0; i < 40; i++)
    features += "[[feature]]\nid = \"f" + std::to_string(i) + std::string(90, 'x') +
                "\"\nname = \"F\"\ndefault_enabled = true\n\n";
  modtest::add_package(big, "big.pack", "1", features);
  ASSERT_TRUE(init(big));
  ASSERT_GE(effective().size(), 4096u);
  // The size of the local set is checked first, so even a host set of "(none)" gets code 4, from
  // adopting as well as from comparing.
  EXPECT_EQ(check("(none)\n"), std::make_pair(4, std::string("local mod set too large to compare")));
  EXPECT_EQ(adopt("(none)\n"), std::make_pair(4, std::string("local mod set too large to compare")));
}

TEST(ModSetAdopt, HostAndGuestRoots) {
  CaptureReset capture;
  fs::path dir = modtest::scratch_dir("sets_adopt");
  // Both roots hold the same packages and differ only in the state.toml written for the host, so
  // the guest can match it without installing anything.
  fs::path host = make_root(dir / "host"), guest = make_root(dir / "guest");
  // The host plays game.pack 1.0 with speed at level 7 and without the story.
  modtest::write_file(host / "state.toml",
                      "[[package]]\nid = \"game.pack\"\nversion = \"1.0\"\n\n"
                      "[[feature]]\npackage_id = \"game.pack\"\nid = \"speed\"\nenabled = true\n\n"
                      "[feature.values]\nlevel = \"7\"\n\n"
                      "[[feature]]\npackage_id = \"story.pack\"\nid = \"plot\"\nenabled = false\n");
  ASSERT_TRUE(init(host));
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  std::string host_set = effective();
  ASSERT_EQ(host_set, "game.pack@1.0/speed level=7 mode=a\n");

  // Initialising with the guest root replaces the host's selections in memory; only the text in
  // host_set is carried over. The allowlist is then set again for this root.
  ASSERT_TRUE(init(guest));
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  EXPECT_EQ(check(host_set.c_str()).first, 3);
  // One call has to move game.pack from 2.0 to 1.0, enable speed, set level to 7 and switch
  // story.pack off.
  EXPECT_EQ(adopt(host_set.c_str()), std::make_pair(0, std::string()));
  EXPECT_EQ(check(host_set.c_str()), std::make_pair(0, std::string()));
  EXPECT_EQ(effective(), host_set);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("gfx.pack", "hud"), 1) << "an exempt feature keeps its state";
  EXPECT_EQ(adopt(host_set.c_str()), std::make_pair(0, std::string())) << "already equal";
  // The adopted selection is saved and survives a restart.
  ASSERT_TRUE(init(guest));
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  EXPECT_EQ(effective(), host_set);

  // Refusals: nothing supplied, a missing package (nothing switched), and a
  // feature this machine lacks (switched off locally, not saved).
  std::string saved = modtest::read_text(guest / "state.toml");
  EXPECT_EQ(adopt(nullptr), std::make_pair(3, std::string("no set supplied")));
  EXPECT_EQ(adopt("nope.pack@1/x\n"), std::make_pair(1, std::string("missing mod: nope.pack")));
  EXPECT_EQ(effective(), host_set);
  // The story line comes first and is applied before turbo fails. That order lets the test tell
  // the changed memory from the untouched file.
  EXPECT_EQ(adopt("story.pack@1.0/plot\ngame.pack@1.0/turbo\n"),
            std::make_pair(3, std::string("could not enable game.pack/turbo")));
  EXPECT_EQ(modtest::read_text(guest / "state.toml"), saved);
  EXPECT_EQ(effective(), "story.pack@1.0/plot\n") << "the switches made before the failure stay in memory";
  // Level 12 is above the maximum of 10, so a value out of range refuses the set too.
  EXPECT_EQ(adopt("game.pack@1.0/speed level=12\n").first, 3);
}

// The packages form a chain, a requiring b and b requiring c, so switching c off must reach a
// through b and not stop at direct dependents.
TEST(ModSetAdopt, SwitchingOffFollowsRequirements) {
  CaptureReset capture;
  fs::path root = modtest::scratch_dir("sets_chain") / "root";
  modtest::add_package(root, "base.pack", "1", "[[feature]]\nid = \"c\"\nname = \"C\"\ndefault_enabled = true\n");
  modtest::add_package(root, "mid.pack", "1",
                       "[[feature]]\nid = \"b\"\nname = \"B\"\ndefault_enabled = true\nrequires = \"base.pack/c\"\n");
  modtest::add_package(root, "top.pack", "1",
                       "[[feature]]\nid = \"a\"\nname = \"A\"\ndefault_enabled = true\nrequires = \"mid.pack/b\"\n\n"
                       "[[feature]]\nid = \"loose\"\nname = \"L\"\ndefault_enabled = true\n"
                       "requires = \"absent.pack/x\"\n");
  ASSERT_TRUE(init(root));
  EXPECT_EQ(provider_feature_enable(nullptr, "nobody", "c", 0), 0);
  EXPECT_EQ(provider_feature_enable(nullptr, "base.pack", "nothing", 0), 0);
  EXPECT_EQ(provider_feature_enable(nullptr, nullptr, "c", 0), 0);
  ASSERT_EQ(provider_feature_enable(nullptr, "base.pack", "c", 0), 1);
  // The dependents are marked as chosen too, not just the feature named in the call.
  for (auto [pkg, feature] : {std::pair{"base.pack", "c"}, {"mid.pack", "b"}, {"top.pack", "a"}}) {
    const FeatureSelection& sel = state().selections[pkg].features[feature];
    EXPECT_FALSE(sel.enabled) << pkg;
    EXPECT_TRUE(sel.chosen) << pkg;
  }
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("top.pack", "loose"), 1)
      << "a requirement that is not installed does not switch the feature off";
  // Enabling a works the chain the other way; c is two steps down, so finding it on shows that
  // requirements of requirements are followed.
  ASSERT_EQ(provider_feature_enable(nullptr, "top.pack", "a", 1), 1);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("base.pack", "c"), 1) << "switching on brings the requirements";
}

// A temporary set works on the live selections while the player's own are held as a copy. Ending
// it restores that copy, keeps newly located resources, and clears the allowlist and the committed
// plan.
TEST(ModSetTemporary, StateFileStaysThePlayersOwn) {
  CaptureReset capture;
  fs::path dir = modtest::scratch_dir("sets_temporary");
  fs::path root = make_root(dir / "root");
  ASSERT_TRUE(init(root));
  EXPECT_EQ(snes_mod_runtime_launcher_provider_c(), nullptr);
  // A new root has no state.toml, so one is saved first to give the later comparisons a file to
  // hold against.
  ASSERT_TRUE(save_state());
  const std::string before = modtest::read_text(root / "state.toml");
  const std::string own = effective();
  ASSERT_EQ(own, "gfx.pack@1.0/hud\nstory.pack@1.0/plot\n");

  ASSERT_EQ(snes_mod_runtime_begin_temporary_c(), 1);
  snes_mod_runtime_set_cosmetic_allow_c("gfx.pack@1.0");
  const char* host_set = "game.pack@1.0/speed level=3 mode=b\n";
  ASSERT_EQ(adopt(host_set), std::make_pair(0, std::string()));
  EXPECT_EQ(effective(), host_set);
  // If a second begin took a fresh copy, it would capture the host's choices, and ending would
  // restore those instead of the player's.
  EXPECT_EQ(snes_mod_runtime_begin_temporary_c(), 1) << "a second begin keeps the first copy";
  EXPECT_EQ(modtest::read_text(root / "state.toml"), before) << "adopting inside a temporary set";
  // A resource located during the shared game is remembered afterwards.
  state().selections["game.pack"].features["speed"].resources["pack"] = "/music/pack";
  // Stands for a plan committed during the shared game; it must be gone once the temporary set
  // ends.
  state().committed.plugins.push_back(ResolvedPlugin{"x", "y", "z", nullptr});

  snes_mod_runtime_end_temporary_c();
  EXPECT_EQ(text_of(snes_mod_runtime_get_cosmetic_allow_c), "");
  EXPECT_TRUE(state().committed.plugins.empty());
  EXPECT_FALSE(state().temporary);
  EXPECT_EQ(effective(), own) << "the host's choices are gone";
  EXPECT_EQ(state().selections["game.pack"].features["speed"].resources["pack"], "/music/pack");
  EXPECT_EQ(state().selections["game.pack"].version, "2.0") << "the version in use before, not the host's";
  EXPECT_EQ(modtest::read_text(root / "state.toml"), before);
  snes_mod_runtime_end_temporary_c();
  EXPECT_EQ(effective(), own) << "ending twice restores once";

  ASSERT_FALSE(snes_mod_runtime_initialize_c(root.c_str(), "", kZeroRomSha.c_str()));
  // With no runtime initialised there is no selection to copy, so beginning is refused.
  EXPECT_EQ(snes_mod_runtime_begin_temporary_c(), 0);
}
