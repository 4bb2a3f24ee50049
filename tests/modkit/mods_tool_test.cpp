// build/tools/zorvek_mods as a player runs it: install, list, export and
// remove on a mods root made in the test, with the exit status, the exact
// lines and what is left on disk after each refusal.
#include <gtest/gtest.h>

#include "tests/e2e/desktop_session.h"
#include "tests/modkit/mod_fixture.h"
#include "tests/modkit/zip_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the zorvek_mods executable as a child process on a mods root inside a scratch folder and
// checks exit status, captured output and files on disk. The fixture's run() puts the tool path
// and the current root in front of the arguments, sends both streams to files and returns them in
// a Ran. Archives are built in memory, written beside the root and passed by path. A status of -1
// means that the program could not be started. The second test is one long sequence in which each
// command works on the disk state left by those before it.
struct Ran {
  int status = -1;
  std::string out, err;
};

// One feature is on by default and the other says nothing, so a listing has to show both an on and
// an off line.
const std::string kFeatures =
    "[[feature]]\nid = \"art\"\nname = \"Art\"\ndefault_enabled = true\n\n[[feature]]\nid = \"music\"\nname = "
    "\"Music\"\n";

// Every test gets its own scratch folder. The root lies two levels down and is not created here,
// so the tool also meets a root that does not exist yet. The nesting keeps a path that climbs out
// of the root inside the scratch folder, where a test can look for it.
struct ModsToolTest : ::testing::Test {
  fs::path dir, root;
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the tool reports
    // skipped tests, not failed ones.
    if (!fs::exists(tool())) GTEST_SKIP() << "build/tools/zorvek_mods is not built";
    dir = modtest::scratch_dir("mods_tool");
    root = dir / "mods/preloaded";
  }
  void TearDown() override { fs::remove_all(dir); }
  static std::string tool() { return zvtest::build_dir() + "/tools/zorvek_mods"; }
  Ran run(std::vector<std::string> args) {
    // The root is read at each call, so a test can point later commands at another root by
    // assigning the member.
    args.insert(args.begin(), {tool(), "--root", root.string()});
    zvtest::Spawned p;
    Ran r;
    // The capture files lie outside the root, so they do not show up in root_listing().
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    // Returning the untouched result leaves the status at -1, which matches none of the expected
    // codes.
    if (!zvtest::spawn_program(args, {}, dir.string(), out, err, &p)) return r;
    r.status = p.wait(60);
    r.out = modtest::read_text(out);
    r.err = modtest::read_text(err);
    return r;
  }
  std::string archive(const std::string& name, const std::string& bytes) {
    modtest::write_file(dir / name, bytes);
    return (dir / name).string();
  }
  // Lists files and folders relative to the root. A missing root gives an empty list, the same as
  // an empty one, so a refusal may leave either. Sorting is needed because directory iteration has
  // no fixed order.
  std::vector<std::string> root_listing() {
    std::vector<std::string> names;
    if (fs::exists(root))
      for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root));
    std::sort(names.begin(), names.end());
    return names;
  }
};

ziptest::Entry file(const std::string& name, const std::string& data) {
  ziptest::Entry e;
  e.name = name;
  e.data = data;
  return e;
}

}  // namespace

TEST_F(ModsToolTest, RefusedArchivesLeaveTheRootAsItWas) {
  const std::string good = modtest::manifest("art.pack", "1.0.0", kFeatures);
  // The stored checksum does not belong to the data. The sound manifest comes first in the
  // archive, so the root must stay clean even when an earlier entry was good.
  ziptest::Entry bad_crc = file("tex/a.bin", "pixels");
  bad_crc.crc = 1;
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"wrong.zip", ziptest::build({file("manifest.toml", good)}), "SNES mod archives must use the .snesmod extension"},
      {"corrupt.snesmod", ziptest::build({file("manifest.toml", good), bad_crc}), "ZIP entry checksum failed: tex/a.bin"},
      {"escape.snesmod", ziptest::build({file("manifest.toml", good), file("../escaped.txt", "x")}),
       "unsafe ZIP path: ../escaped.txt"},
      {"truncated.snesmod", ziptest::build({file("manifest.toml", good)}).substr(0, 40), "ZIP end record is missing"},
      {"line.snesmod", ziptest::build({file("manifest.toml", "format_version = 1\n\n\n\n\nbroken\n")}),
       "manifest.toml:6: invalid manifest line 6"},
  };
  // The rows share one root that is not cleaned between them, so files left by one refusal would
  // also fail the rows after it.
  for (const Case& c : cases) {
    const std::string path = archive(c.name, c.bytes);
    Ran r = run({"install", path});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "zorvek_mods: cannot install " + path + ": " + c.error + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(root_listing(), std::vector<std::string>{}) << c.name << ": nothing is left in the mods root";
  }
  // From the root dir/mods/preloaded, one step up is dir/mods. The second check covers a landing
  // place one level higher.
  EXPECT_FALSE(fs::exists(dir / "mods/escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
}

TEST_F(ModsToolTest, InstallListExportAndRemove) {
  // A version installed over an older one becomes the one in use, also when
  // the selection file names the older one (byte order alone would pick 1.9.0).
  modtest::add_package(root, "art.pack", "1.9.0", kFeatures);
  modtest::write_file(root / "state.toml", "format_version = 1\n\n[[package]]\nid = \"art.pack\"\nversion = \"1.9.0\"\n");
  const std::string newer =
      archive("art-1.10.0.snesmod", ziptest::build({file("manifest.toml", modtest::manifest("art.pack", "1.10.0",
                                                                                             kFeatures)),
                                                    file("tex/a.bin", "pixels")}));
  Ran r = run({"install", newer});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed art.pack 1.10.0\n");
  EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.10.0/tex/a.bin"), "pixels");
  // The install rewrites the selection file, and the whole text is compared, so formatting changes
  // in the writer show up here.
  EXPECT_EQ(modtest::read_text(root / "state.toml"),
            "format_version = 1\n\n[[package]]\nid = \"art.pack\"\nversion = \"1.10.0\"\n");

  r = run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The fixtures target game id "zorvek", which is not this program's.
  const std::string warning = "  no [[target]] names game_id \"zorvek-usa\": the game refuses its features\n";
  // The newer version is listed first, although 1.9.0 would come after 1.10.0 by bytes in either
  // direction of reading only the first differing digit. Feature lines appear only below the
  // version in use, while the target warning follows both.
  EXPECT_EQ(r.out, "art.pack 1.10.0 (in use): art.pack\n  art on\n  music off\n" + warning +
                       "art.pack 1.9.0: art.pack\n" + warning);

  // An export installs elsewhere as the same package, byte for byte.
  const std::string out = (dir / "art.snesmod").string();
  r = run({"export", "art.pack", "1.10.0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Finding the text at position 0 is a prefix test, so the digest printed after it is not fixed
  // here.
  EXPECT_EQ(r.out.rfind("exported art.pack 1.10.0 to " + out + " (sha256 ", 0), 0u) << r.out;
  const fs::path first_root = root;
  // Redirects the following install to a second root that does not exist yet. The first one is
  // restored below, because the refusals and removals expect both versions there.
  root = dir / "other/mods/preloaded";
  r = run({"install", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.10.0/tex/a.bin"), "pixels");
  EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.10.0/manifest.toml"),
            modtest::read_text(first_root / "packages/art.pack/1.10.0/manifest.toml"));
  root = first_root;

  // Status 1 is a command that was understood but refused, with its exact message. Status 2 is
  // wrong usage, where only the start of the help text is compared and the empty text in the row
  // goes unused. The version ../../.. would lead from packages/art.pack to the folder above the
  // root, so it has to be turned down before anything is deleted.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refusals[] = {
      {{"export", "art.pack", "1.10.0", (dir / "art.zip").string()},
       1,
       "zorvek_mods: SNES mod archives must use the .snesmod extension\n"},
      {{"export", "art.pack", "3.0", out}, 1, "zorvek_mods: art.pack is not installed at version 3.0\n"},
      {{"remove", "art.pack", "../../.."}, 1, "zorvek_mods: art.pack ../../.. is not installed\n"},
      {{"remove", "Art", "1.9.0"}, 1, "zorvek_mods: Art 1.9.0 is not installed\n"},
      {{"remove", "art.pack"}, 2, ""},
      {{}, 2, ""},
      {{"frobnicate", "x"}, 2, ""},
  };
  for (const Refusal& c : refusals) {
    r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("usage: zorvek_mods [--root DIR] install FILE\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }

  r = run({"remove", "art.pack", "1.9.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed art.pack 1.9.0\n");
  EXPECT_FALSE(fs::exists(root / "packages/art.pack/1.9.0"));
  // The version in use can be removed too.
  r = run({"remove", "art.pack", "1.10.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed art.pack 1.10.0\n");
  // The id's folder went with its last version; the player's selection stays.
  EXPECT_EQ(root_listing(), (std::vector<std::string>{"packages", "state.toml"}));
  // Removing the same version twice is an error, not a silent success.
  r = run({"remove", "art.pack", "1.10.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorvek_mods: art.pack 1.10.0 is not installed\n");

  // A broken package makes the listing say where, and can still be removed.
  modtest::write_file(root / "packages/bad.pack/1.0.0/manifest.toml", "format_version = 1\n\noops\n");
  r = run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorvek_mods: packages/bad.pack/1.0.0/manifest.toml:3: invalid manifest line 3\n");
  r = run({"remove", "bad.pack", "1.0.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With the broken package gone, the listing succeeds again, even though the selection file still
  // names a package that is no longer there.
  EXPECT_EQ(run({"list"}).status, 0);
}
