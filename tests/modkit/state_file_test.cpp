// The selection file: the exact bytes the writer produces, a round trip of
// hostile texts, the reader's rules for rows given out of order, the temporary
// set's view, and a replacement that never loses the previous file.
#include <gtest/gtest.h>

#include "modkit/runtime/mod_runtime.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
namespace fs = std::filesystem;

namespace {

// Fills one entry of each kind the writer puts out. WritesTheGoldenBytes compares the result byte
// for byte with state_golden.toml, so a value changed here needs the same change there;
// FailedReplacementKeepsThePreviousFile compares with state_text() and follows by itself.
Runtime golden_runtime() {
  Runtime rt;
  rt.shared_resources["audio-pack"] = "/music/pack";
  PackageSelection& a = rt.selections["alpha.tools"];
  a.version = "1.0.0";
  FeatureSelection& fast = a.features["fast"];
  fast.enabled = true;
  // Quote, backslash, tab, newline and carriage return in one value, so that each of these escapes
  // shows up in the golden bytes.
  fast.values["name"] = "say \"hi\"\\\t\n\r";
  fast.values["level"] = "3";
  fast.resources["rom"] = "/roms/a.sfc";
  fast.resources["unset"] = "";  // an empty path is not written
  // Indexing alone creates the entry: a feature left at its defaults, with no values or resources.
  // The line for "beta" does the same for a package without a version.
  a.features["slow"];
  rt.selections["beta"].features["x"];
  return rt;
}

// Compares what the file stores; chosen is left out, because the reader sets it and the caller
// checks it separately. An ASSERT in here only leaves this helper, and the calling test goes on.
void expect_same(const SelectionMap& a, const SelectionMap& b) {
  ASSERT_EQ(a.size(), b.size());
  // Both maps are walked in step and only ia is tested against its end, so the size check above is
  // what keeps ib in range. The feature loop depends on its own size check in the same way.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    EXPECT_EQ(ia->first, ib->first);
    EXPECT_EQ(ia->second.version, ib->second.version);
    ASSERT_EQ(ia->second.features.size(), ib->second.features.size()) << ia->first;
    for (auto fa = ia->second.features.begin(), fb = ib->second.features.begin(); fa != ia->second.features.end();
         ++fa, ++fb) {
      EXPECT_EQ(fa->first, fb->first);
      EXPECT_EQ(fa->second.enabled, fb->second.enabled) << fa->first;
      EXPECT_EQ(fa->second.values, fb->second.values) << fa->first;
      EXPECT_EQ(fa->second.resources, fb->second.resources) << fa->first;
    }
  }
}

}  // namespace

TEST(StateFile, WritesTheGoldenBytes) {
  // state() is the one runtime that save_state() works on and it outlives each test. Every test
  // therefore assigns a whole Runtime first, or selections and a root from an earlier test would
  // leak in.
  Runtime& rt = state();
  rt = golden_runtime();
  auto dir = modtest::scratch_dir("golden");
  rt.root = dir / "mods";  // created by the save
  ASSERT_TRUE(save_state()) << rt.last_error;
  EXPECT_EQ(modtest::read_text(rt.root / "state.toml"), modtest::read_text(modtest::fixture("state_golden.toml")));
  EXPECT_FALSE(fs::exists(rt.root / "state.toml.tmp"));
  fs::remove_all(dir);
}

TEST(StateFile, HostileTextsRoundTrip) {
  Runtime& rt = state();
  rt = Runtime{};
  std::string control;
  // Control characters 1 to 31; zero is left out. The text added next ends in a backslash, so in
  // the file it stands right before the closing quote and would swallow it if written unescaped.
  for (int c = 1; c < 32; c++) control.push_back(static_cast<char>(c));
  control += "\x7f\xc3\xa9 # = [[package]] \"'\\";
  // The special characters come after 100000 plain ones, so a reader that cut long lines would
  // lose the tail and fail the comparison.
  std::string long_value(100000, 'v');
  long_value += "\\\"#";
  PackageSelection& p = rt.selections["a.b..c-d_e"];
  p.version = "1.0.0-rc.1 \"weird\"";
  FeatureSelection& f = p.features["feat.with.dots"];
  f.enabled = true;
  f.values["opt.one"] = control;
  f.values["opt-two"] = long_value;
  f.values["empty"] = "";
  f.resources["res.1"] = control;
  rt.selections["x#y"].features["[[feature]]"].enabled = false;
  rt.selections["only.version"].version = "  padded  ";
  rt.shared_resources["key\twith\ntabs"] = "C:\\path with \"quotes\"\r\n";

  std::string text = state_text(rt);
  // Copies, taken before the reset below empties the maps they are compared with.
  SelectionMap written = rt.selections;
  auto shared = rt.shared_resources;
  rt = Runtime{};
  read_state_text(rt, text);
  expect_same(rt.selections, written);
  EXPECT_EQ(rt.shared_resources, shared);
  // Even the feature written with enabled = false must come back as chosen: the flag says that the
  // file made a choice, not that the choice was "on".
  for (auto& [pid, ps] : rt.selections)
    for (auto& [fid, fsel] : ps.features) EXPECT_TRUE(fsel.chosen) << pid << "/" << fid;
  EXPECT_EQ(state_text(rt), text) << "a second round gives the same bytes";
}

TEST(StateFile, ReaderRulesForRowsAndSections) {
  Runtime& rt = state();
  rt = Runtime{};
  // An installed package whose second feature declares the resource "donor".
  Package pkg;
  pkg.id = "p";
  pkg.version = "1";
  pkg.features.resize(2);
  pkg.features[0].id = "first";
  pkg.features[1].id = "second";
  Resource r;
  // The resource row in the text gives no feature_id, so this declaration alone sends "donor" to
  // "second" and not to the first feature. No row selects a version of "p" either, yet the package
  // is found.
  r.feature = "second";
  r.id = "donor";
  pkg.resources.push_back(r);
  rt.packages["p"]["1"] = pkg;

  // The order of the rows is what is tested. [feature.values] belongs to the ids of the last
  // [[feature]] row even when a [[shared_resource]] row stands between them, so "fast" passes over
  // "k2" and reaches p/values, while "9" follows the orphan row and is dropped. The unexpected
  // format_version does not stop the reading.
  read_state_text(rt,
                  "format_version = 7\n"
                  "id = \"before.any.header\"\n"
                  "[[feature]]\nid = \"late\"\npackage_id = \"p\"\nenabled = true\n"  // id before package_id
                  "[[feature]]\nid = \"orphan\"\nenabled = true\n"                    // no package id
                  "[[shared_resource]]\nid = \"k\"\npath = \"/shared\"\n"
                  "[feature.values]\nspeed = \"9\"\n"  // still the last feature row's ids: none set
                  "[[feature]]\npackage_id = \"p\"\nid = \"values\"\n"
                  "[[shared_resource]]\nid = \"k2\"\n"
                  "[feature.values]\nspeed = \"fast\"\n"  // applies to p/values
                  "[[unknown]]\nflag = \"x\"\n"
                  "[strange]\nenabled = false\n"  // an unknown header keeps the section
                  "[[resource]]\npackage_id = \"p\"\nid = \"donor\"\npath = \"/d.rom\"\n"
                  "[[package]]\nid = \"bad\\qid\"\nversion = \"9\"\n"
                  "[[feature]]\npackage_id = \"p\"\nid = \"flag\"\nenabled = yes\n");
  const auto& feats = rt.selections["p"].features;
  ASSERT_TRUE(feats.count("late"));
  EXPECT_TRUE(feats.at("late").enabled);
  EXPECT_TRUE(feats.at("late").chosen);
  EXPECT_FALSE(rt.selections.count("before.any.header"));
  EXPECT_FALSE(feats.count("orphan"));
  EXPECT_EQ(rt.shared_resources.at("k"), "/shared");
  // "k2" has an id but no path, and half a row makes no entry.
  EXPECT_FALSE(rt.shared_resources.count("k2"));
  ASSERT_TRUE(feats.count("values"));
  EXPECT_EQ(feats.at("values").values.at("speed"), "fast");
  EXPECT_EQ(feats.at("values").values.at("flag"), "x") << "an unknown header does not end the section";
  EXPECT_EQ(feats.at("second").resources.at("donor"), "/d.rom") << "filed under the feature that declares it";
  EXPECT_FALSE(rt.selections.count("bad\\qid"));
  EXPECT_FALSE(rt.selections.count("bad")) << "a refused escape creates no entry";
  // The two ids are enough to create the entry; only the enabled line is without effect, so chosen
  // stays false.
  ASSERT_TRUE(feats.count("flag"));
  EXPECT_FALSE(feats.at("flag").chosen) << "a value that does not parse has no effect";
}

TEST(StateFile, TemporarySetKeepsThePlayersChoicesOnDisk) {
  Runtime& rt = state();
  rt = Runtime{};
  rt.saved_selections["mine"].version = "1";
  rt.saved_selections["mine"].features["f"].enabled = true;
  rt.saved_selections["mine"].features["f"].values["o"] = "own";
  rt.selections["mine"].features["f"].enabled = false;
  rt.selections["mine"].features["f"].resources["r"] = "/picked";
  rt.selections["theirs"].features["g"].enabled = true;
  rt.selections["theirs"].features["g"].resources["r"] = "/their";
  rt.temporary = true;
  // While temporary is set, versions, switches and option values come from saved_selections, but
  // resource paths come from the active selections. So "f", on in the saved set and off in the
  // active one, is written as true with the path "/picked". "g" is on only in the active set and
  // is written as false with an empty version, yet its path is kept.
  EXPECT_EQ(state_text(rt),
            "format_version = 1\n"
            "\n[[package]]\nid = \"mine\"\nversion = \"1\"\n"
            "\n[[package]]\nid = \"theirs\"\nversion = \"\"\n"
            "\n[[feature]]\npackage_id = \"mine\"\nid = \"f\"\nenabled = true\n"
            "\n[feature.values]\no = \"own\"\n"
            "\n[[resource]]\npackage_id = \"mine\"\nfeature_id = \"f\"\nid = \"r\"\npath = \"/picked\"\n"
            "\n[[feature]]\npackage_id = \"theirs\"\nid = \"g\"\nenabled = false\n"
            "\n[[resource]]\npackage_id = \"theirs\"\nfeature_id = \"g\"\nid = \"r\"\npath = \"/their\"\n");
  EXPECT_FALSE(rt.selections["mine"].features["f"].enabled) << "writing changes none of the runtime's maps";
}

TEST(StateFile, FailedReplacementKeepsThePreviousFile) {
  Runtime& rt = state();
  rt = golden_runtime();
  auto dir = modtest::scratch_dir("replace");
  rt.root = dir;
  // The target cannot be replaced: it is a folder holding something.
  fs::create_directories(dir / "state.toml");
  // The file inside gives the test something to find again: it shows that the failed save did not
  // clear the folder to make room.
  modtest::write_file(dir / "state.toml" / "keep", "player data");
  EXPECT_FALSE(save_state());
  // The end of the message is the system's own wording for the error, so this line depends on the
  // platform.
  EXPECT_EQ(rt.last_error, "state.toml: cannot publish mod state: Is a directory");
  EXPECT_EQ(modtest::read_text(dir / "state.toml" / "keep"), "player data");
  EXPECT_FALSE(fs::exists(dir / "state.toml.tmp")) << "a failed save removes its temporary file";

  fs::remove_all(dir / "state.toml");
  modtest::write_file(dir / "state.toml", "old");
  // The same runtime that just failed to save now succeeds, so a failure leaves nothing behind
  // that blocks the next attempt.
  ASSERT_TRUE(save_state());
  EXPECT_EQ(modtest::read_text(dir / "state.toml"), state_text(rt)) << "a leftover temporary file is overwritten";

  // This save fails earlier than the first one, before there is anything to publish, and so gives
  // the other message.
  rt.root = dir / "state.toml" / "sub";  // a file stands where the folder would go
  EXPECT_FALSE(save_state());
  EXPECT_EQ(rt.last_error, "state.toml: cannot write mod state");
  fs::remove_all(dir);
}
