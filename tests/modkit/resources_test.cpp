// Resource checks and the C queries: the status texts, the digest memo (an
// unchanged file is read once, a touched one again, a new ROM catalogue works
// the wrong-ROM text out again), shared resource keys and the buffer rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "base/digest.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

namespace {

// Checks how resource files are judged and how the C queries answer from manifests, the selection
// file and the runtime's state. The resource tests build a Resource here and pass it with a path
// to validate_resource_file(), which answers with a text and a verdict. The query tests write
// packages and a state.toml, initialise the runtime and call the C functions with buffers of
// chosen sizes. Some of them also edit state() directly to separate manifest defaults from stored
// choices. The ROM catalogue and the runtime state are global, so the order of the steps inside a
// test matters.
Resource resource(const char* format, bool required) {
  Resource r;
  r.feature = "f";
  r.id = "r";
  r.label = "R";
  r.format = format;
  r.required = required;
  return r;
}

// Puts the text and the verdict into one string, so that a single comparison covers both.
std::string status_of(const Resource& r, const std::string& path, bool* ok = nullptr) {
  std::string status;
  bool result = validate_resource_file(r, path, &status);
  if (ok) *ok = result;
  return status + (result ? " (true)" : " (false)");
}

void set_mtime(const fs::path& path, time_t seconds) {
  // Sets access and modification time to a whole second with no nanoseconds, so a later call can
  // give a rewritten file exactly the same time.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ModResources, StatusTexts) {
  auto dir = modtest::scratch_dir("status");
  modtest::write_file(dir / "file.bin", "12345");
  fs::create_directories(dir / "folder");
  Resource sized = resource("", true);
  // The file written above has five bytes, so a required size of four cannot match.
  sized.size = 4;
  Resource sha1 = resource("", true);
  // A well-formed digest that is not the file's. The row still expects true, because this check
  // does not compare a SHA-1 but only says that it is verified later.
  sha1.normalized_sha1 = std::string(40, 'a');
  Resource rom = resource("", true);
  rom.normalized_sha256 = kZeroRomSha;
  struct Case {
    Resource r;
    std::string path;
    std::string answer;
  } cases[] = {
      {resource("", false), "", "Not selected (true)"},
      {resource("", true), "", "Required: select a file (false)"},
      {resource("folder", true), "", "Required: select a folder (false)"},
      {resource("directory", true), "", "Required: select a folder (false)"},
      {resource("folder", true), (dir / "file.bin").string(), "Folder not found (false)"},
      {resource("folder", true), (dir / "folder").string(), "Selected (true)"},
      {resource("", true), (dir / "folder").string(), "File not found (false)"},
      {resource("", true), (dir / "nothing").string(), "File not found (false)"},
      {resource("", true), (dir / "file.bin").string(), "Selected (true)"},
      {sized, (dir / "file.bin").string(), "File size does not match (false)"},
      {sha1, (dir / "file.bin").string(), "Selected; identity verified at launch (true)"},
  };
  // An empty path passes only for an optional resource. The formats folder and directory mean the
  // same, and a path of the wrong kind is reported as not found: a file where a folder is wanted,
  // and the reverse.
  for (const Case& c : cases) EXPECT_EQ(status_of(c.r, c.path), c.answer) << c.path << " " << c.r.format;

  // A ROM image: 64 MiB is hashed, one byte more is refused unread (sparse files).
  auto sparse = [&](const char* name, off_t size) {
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // Growing the file this way sets its length without writing data, so 64 MiB takes hardly any
    // disk space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p.string();
  };
  EXPECT_EQ(status_of(rom, sparse("over.sfc", 67108865)), "ROM size is invalid (false)");
  // 67108864 is 64 times 1024 times 1024. At this size the file is still hashed, and since its
  // digest is not the required one the text is about an unknown dump, not about the size.
  EXPECT_EQ(status_of(rom, sparse("limit.sfc", 67108864)).rfind("Not a known dump", 0), 0u);
  fs::remove_all(dir);
}

TEST(ModResources, UnchangedRomIsHashedOnce) {
  auto dir = modtest::scratch_dir("memo");
  fs::path rom = modtest::write_zero_rom(dir / "game.sfc");
  // A fixed time that the rewrite further down can restore.
  set_mtime(rom, 1000000);
  Resource r = resource("", true);
  r.normalized_sha256 = kZeroRomSha;
  ASSERT_EQ(status_of(r, rom.string()), "ROM verified (true)");

  // Same size and time, other bytes: the memo answers without reading.
  modtest::write_file(rom, std::string(1u << 20, '\1'));
  set_mtime(rom, 1000000);
  EXPECT_EQ(status_of(r, rom.string()), "ROM verified (true)");

  // A new modification time makes the next check read the file again.
  set_mtime(rom, 1000001);
  // Starts without a catalogue, so the text cannot name the file as some other known ROM.
  snes_mod_runtime_set_rom_catalog_c(nullptr, 0);
  std::string unknown = "Not a known dump. Select the original ROM (SHA-256 " + kZeroRomSha + ").";
  EXPECT_EQ(status_of(r, rom.string()), unknown + " (false)");

  // A catalogue that knows the file: the cached text is worked out again.
  static const RomRevision rows[] = {
      {"Hack v2", "ee78cd29d3a534713b36e6ff6fa3668c8a8f851a542d5eb2401c25ca4e057d02", "", "", ""},
      {"Original", kZeroRomSha.c_str(), "", "", ""},
  };
  snes_mod_runtime_set_rom_catalog_c(rows, 2);
  EXPECT_EQ(g_rom_catalog_count, 2);
  // The file has not changed since the last check, so only the new catalogue can alter the text.
  // One row supplies the name for the file's digest, the other the name for the required digest.
  EXPECT_EQ(status_of(r, rom.string()),
            "Wrong ROM: this is Hack v2. Select Original (SHA-256 " + kZeroRomSha + "). (false)");
  // Each call that sets the catalogue raises this number by one, also when it empties it. A count
  // of 0 stores a null catalogue even though the pointer passed in is valid.
  uint32_t generation = g_rom_catalog_generation;
  snes_mod_runtime_set_rom_catalog_c(rows, 0);
  EXPECT_EQ(g_rom_catalog, nullptr);
  EXPECT_EQ(g_rom_catalog_generation, generation + 1);
  EXPECT_EQ(status_of(r, rom.string()), unknown + " (false)");

  // A headered dump has the digest of the bare image.
  fs::path headered = modtest::write_zero_rom(dir / "game.smc", 512);
  EXPECT_EQ(status_of(r, headered.string()), "ROM verified (true)");
  std::string hex;
  // 512 bytes are 512 over zero KiB, so the whole file counts as header. Nothing remains to hash,
  // and the result is the SHA-256 of empty input.
  modtest::write_file(dir / "header.only", std::string(512, 'H'));
  ASSERT_TRUE(sha256_file((dir / "header.only").string(), hex, nullptr));
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The launcher's rule: a file 512 bytes over a whole number of KiB, whatever
  // its size in 32 KiB banks.
  const std::string image(33 * 1024, 'I');
  modtest::write_file(dir / "odd.smc", std::string(512, 'H') + image);
  ASSERT_TRUE(sha256_file((dir / "odd.smc").string(), hex, nullptr));
  u8 digest[32];
  // 64 hex digits and the terminating zero.
  char bare[65];
  sha256_compute(image.data(), image.size(), digest);
  digest_hex(digest, 32, bare);
  EXPECT_EQ(hex, bare);
  fs::remove_all(dir);
}

TEST(ModQueries, FeatureAndOptionAnswers) {
  auto dir = modtest::scratch_dir("queries");
  // The defaults are on for one feature and off for the other, and the integer option starts at 3
  // with a maximum of 9.
  modtest::add_package(dir, "q.pack", "1",
                       "[[feature]]\nid = \"on\"\nname = \"On\"\ndefault_enabled = true\n"
                       "[[feature]]\nid = \"off\"\nname = \"Off\"\n"
                       "[[option]]\nfeature = \"on\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                       "default = 3\nmax = 9\n"
                       "[[option]]\nfeature = \"on\"\nid = \"text\"\nlabel = \"Text\"\ntype = \"choice\"\n"
                       "default = \"abcdef\"\n[[option.choice]]\nvalue = \"abcdef\"\nlabel = \"A\"\n");
  // The selection file turns both defaults round and stores 99, above the option's maximum, so
  // each answer shows which source it came from.
  modtest::write_file(dir / "state.toml",
                      "[[feature]]\npackage_id = \"q.pack\"\nid = \"off\"\nenabled = true\n"
                      "[[feature]]\npackage_id = \"q.pack\"\nid = \"on\"\nenabled = false\n"
                      "[feature.values]\nlevel = \"99\"\n");
  ASSERT_TRUE(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", kZeroRomSha.c_str()));
  Runtime& rt = state();
  // Dropping the loaded selection leaves only the manifest to answer. The file on disk is
  // untouched, and the second initialise call below brings its choices back.
  rt.selections.erase("q.pack");
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("q.pack", "on"), 1) << "the manifest default";
  EXPECT_FALSE(rt.selections.at("q.pack").features.at("on").chosen) << "asking creates an unchosen entry";
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("q.pack", "off"), 0);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("q.pack", "nope"), 0);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("no.pack", "on"), 0);
  // A question about an unknown package or feature answers 0 and leaves no entry behind, so it
  // cannot add names to the stored selections.
  EXPECT_FALSE(rt.selections.count("no.pack"));
  EXPECT_FALSE(rt.selections.at("q.pack").features.count("nope"));
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c(nullptr, "on"), 0);

  char buf[16];
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("q.pack", "on", "level", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "3");
  char small[3];
  // Three bytes hold two characters and the terminator. An option value is cut to fit and still
  // counts as answered; only a size of 0 is refused.
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("q.pack", "on", "text", small, sizeof small), 1);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("q.pack", "on", "text", buf, 0), 0);
  // The option belongs to the other feature, and options are looked up within the feature that is
  // named.
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("q.pack", "off", "level", buf, sizeof buf), 0);

  // From the selection file: an explicit off beats the default, and a value the
  // option would refuse is handed out as stored.
  ASSERT_TRUE(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", kZeroRomSha.c_str()));
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("q.pack", "on"), 0);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("q.pack", "off"), 1);
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("q.pack", "on", "level", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "99");
  fs::remove_all(dir);
}

TEST(ModQueries, PathsPackagesAndMissingFiles) {
  auto dir = modtest::scratch_dir("paths");
  fs::path root = dir / "mods";
  // Feature a has two required resources, b has an optional one and a shared one, and longer-name
  // has one that is never chosen. The missing-files checks at the end depend on this mix.
  modtest::add_package(root, "r.one", "1.0",
                       "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"b\"\nname = \"B\"\n"
                       "[[feature]]\nid = \"longer-name\"\nname = \"L\"\n"
                       "[[resource]]\nfeature = \"a\"\nid = \"x\"\nlabel = \"X\"\n"
                       "[[resource]]\nfeature = \"a\"\nid = \"y\"\nlabel = \"Y\"\n"
                       "[[resource]]\nfeature = \"b\"\nid = \"opt\"\nlabel = \"O\"\nrequired = false\n"
                       "[[resource]]\nfeature = \"longer-name\"\nid = \"z\"\nlabel = \"Z\"\n"
                       "[[resource]]\nfeature = \"b\"\nid = \"shared\"\nlabel = \"S\"\nshared_key = \"common\"\n");
  modtest::add_package(root, "r.one", "0.9", "[[feature]]\nid = \"a\"\nname = \"A\"\n");
  modtest::add_package(root, "r.two", "1",
                       "[[feature]]\nid = \"c\"\nname = \"C\"\n"
                       "[[resource]]\nfeature = \"c\"\nid = \"mine\"\nlabel = \"M\"\n"
                       "shared_key = \"common\"\n");
  modtest::write_file(dir / "have.bin", "x");
  // Only r.two chooses a file for the shared key, and that file exists. The path abcd is four
  // characters long to suit the buffer checks below.
  modtest::write_file(root / "state.toml",
                      "[[resource]]\npackage_id = \"r.two\"\nfeature_id = \"c\"\nid = \"mine\"\npath = \"" +
                          (dir / "have.bin").string() +
                          "\"\n"
                          "[[resource]]\npackage_id = \"r.one\"\nfeature_id = \"a\"\nid = \"x\"\npath = \"abcd\"\n");
  ASSERT_TRUE(snes_mod_runtime_initialize_c(root.c_str(), "zorvek", kZeroRomSha.c_str()));

  char buf[64];
  // The path needs five bytes with its terminator. With four the call fails and empties the
  // buffer, because a shortened path would name another file.
  EXPECT_EQ(snes_mod_runtime_resource_path_c("r.one", "a", "x", buf, 4), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(snes_mod_runtime_resource_path_c("r.one", "a", "x", buf, 5), 1);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(snes_mod_runtime_resource_path_c("r.one", "a", "y", buf, sizeof buf), 0) << "no path chosen";
  EXPECT_EQ(snes_mod_runtime_resource_path_c("r.one", "b", "x", buf, sizeof buf), 0) << "another feature's";

  // The shared key: r.two's choice serves r.one and is then stored.
  Runtime& rt = state();
  // With the shared store empty, the answer has to come from the other package's own choice. The
  // last check of this group shows that the query then fills the store.
  rt.shared_resources.clear();
  EXPECT_EQ(snes_mod_runtime_resource_path_c("r.one", "b", "shared", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), (dir / "have.bin").string());
  EXPECT_EQ(rt.shared_resources.at("common"), (dir / "have.bin").string());

  EXPECT_EQ(snes_mod_runtime_package_root_c("r.one", "0.9", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), (root / "packages/r.one/0.9").string());
  // An empty version asks for the package's current version, here 1.0 and not 0.9.
  EXPECT_EQ(snes_mod_runtime_package_root_c("r.one", "", buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), (root / "packages/r.one/1.0").string());
  EXPECT_EQ(snes_mod_runtime_package_root_c("r.one", "2.0", buf, sizeof buf), 0);
  EXPECT_EQ(snes_mod_runtime_package_root_c("r.one", "", buf, 8), 0);
  EXPECT_STREQ(buf, "");

  // There are three answers: -1 for an unknown package, 0 for a known package without that
  // version, and 1 when the version is there.
  EXPECT_EQ(snes_mod_runtime_have_package_c("nobody", nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(snes_mod_runtime_have_package_c("r.one", "3.0", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "r.one") << "the name is written even for a missing version";
  // A display name may be shortened, unlike a path: three bytes keep two characters, and the
  // answer is still 1.
  EXPECT_EQ(snes_mod_runtime_have_package_c("r.one", "0.9", buf, 3), 1);
  EXPECT_STREQ(buf, "r.");

  // a: both resources fail (counted once); b: the shared one is found;
  // longer-name: missing but too long for the buffer.
  EXPECT_EQ(snes_mod_runtime_missing_files_c("r.one", buf, 6), 2u);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(snes_mod_runtime_missing_files_c("r.one", buf, sizeof buf), 2u);
  EXPECT_STREQ(buf, "a,longer-name");
  // A null buffer of size 0 is allowed when only the count is wanted.
  EXPECT_EQ(snes_mod_runtime_missing_files_c("r.two", nullptr, 0), 0u);
  fs::remove_all(dir);
}
