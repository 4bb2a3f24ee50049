// Package archives end to end: the writer's exact bytes (checked by Python's
// zipfile as an outside reader), its sort order and failures; archives written
// by Python and by zlib at every level and strategy installing bit for bit;
// the hostile archives refused with their texts and nothing left behind; and
// replacing an installed copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "modkit/archives/archive.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/sets/mod_session_c.h"
#include "base/digest.h"
#include "tests/modkit/mod_fixture.h"
#include "tests/modkit/zip_fixture.h"

using namespace Ostrelvane;
using modtest::kZeroRomSha;
namespace fs = std::filesystem;

namespace {

// The runtime is process-wide state, so the export and install helpers below work on whichever
// root was initialised last. A test that goes through them calls this first with its own scratch
// root; a second call in the same test switches roots. A result other than exactly 1 counts as
// failure.
bool init(const fs::path& root) {
  return snes_mod_runtime_initialize_c(root.c_str(), "zorvek", kZeroRomSha.c_str()) == 1;
}

// Gives the hex digest in the form the runtime reports and expects, so a test can hand an altered
// archive to the installer together with a digest that matches the altered bytes. The refusal then
// has to come from reading the archive, not from the digest check.
std::string sha(const std::string& s) { return sha256_hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Every path under `dir`, relative, sorted; folders end in '/'.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // Errors do not throw: a missing folder gives an empty list, and an error part way ends the walk
  // early. Compare against a full expected list, because a short one is the only sign of trouble.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // is_directory() follows links, so the extra test keeps a link to a folder from gaining a
    // slash. The iterator does not descend into such links by default, so their targets' contents
    // stay out of the list.
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  // Directory order is unspecified, so lists can be compared only after sorting. Plain byte order
  // puts "tex/" just before "tex/a.bin", which is the order the expected lists are written in.
  std::sort(out.begin(), out.end());
  return out;
}

// Owned copies of what one export returned. After a refusal `bytes` stays empty unless the runtime
// handed back a buffer anyway, which is what the failure test checks.
struct Export {
  bool ok = false;
  std::string bytes, digest, error;
};

// The default capacity of 65 is 64 hex digits plus the terminating NUL. Passing less lets a test
// exercise the capacity check while the real buffer stays 80 bytes, so an overrun by a few bytes
// would still land inside it.
Export export_package(const char* id, const char* version, uint32_t digest_capacity = 65) {
  Export e;
  uint8_t* data = nullptr;
  uint32_t size = 0;
  // Filled with "x" so that a buffer the runtime never wrote is told apart from one it cleared to
  // an empty string.
  char digest[80] = "x", error[1024] = "x";
  e.ok = snes_mod_runtime_export_package_c(id, version, &data, &size, digest, digest_capacity, error, sizeof error);
  // The blob belongs to the runtime, so it is copied out before being given back. The free call
  // below also runs when the export failed and `data` is still null, so it has to accept null.
  if (data) e.bytes.assign(reinterpret_cast<char*>(data), size);
  snes_mod_runtime_free_blob_c(data);
  e.digest = digest;
  e.error = error;
  return e;
}

// The strings come from buffers preset to "x". An empty `id` after a refusal therefore means the
// installer cleared it, not that it left the buffer alone.
struct Install {
  bool ok = false;
  std::string id, version, error;
};

// Installs into the root given to the last init() call. The digest is passed separately from the
// bytes so that tests can use a wrong one or one in another letter case.
Install install_blob(const std::string& blob, const std::string& digest) {
  Install r;
  char id[128] = "x", version[64] = "x", error[1024] = "x";
  r.ok = snes_mod_runtime_install_blob_c(reinterpret_cast<const uint8_t*>(blob.data()),
                                         static_cast<uint32_t>(blob.size()), digest.c_str(), id, sizeof id, version,
                                         sizeof version, error, sizeof error);
  r.id = id;
  r.version = version;
  r.error = error;
  return r;
}

// Returns what the command printed on standard output; callers append 2>&1 so that a Python
// traceback shows up in the comparison. The exit status is dropped, so the text itself is the
// check, and a command that could not be started gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// kManifest is built from this string during static initialisation, which runs from top to bottom
// within a file, so this definition has to stay above it.
const std::string kFeature = "[[feature]]\nid = \"look\"\nname = \"Look\"\n";
const std::string kManifest = modtest::manifest("art.pack", "1.0", kFeature);

}  // namespace

// A name may wander as long as it stays inside and ends in a real component. "a/../b" drops "a"
// and becomes "b", while "a/", "a/." and "a/.." are refused although none of them climbs out. A
// letter before a colon counts as a drive, so "C:x" fails and "1:x" passes. The length limit falls
// between 512 and 513 bytes.
TEST(ArchiveName, Rule) {
  // The name with a NUL is built with an explicit length, as a plain literal would stop at the
  // NUL. "a\x1f" and "b" are separate literals because a hex escape takes in every hex digit after
  // it, and 'b' is one.
  struct Case {
    std::string name;
    bool safe;
    std::string normal;
  } cases[] = {
      {"a", true, "a"},
      {"tex/a.bin", true, "tex/a.bin"},
      {"a/./b", true, "a/b"},
      {"a/../b", true, "b"},
      {"a//b", true, "a/b"},
      {"a\\b", true, "a/b"},
      {"1:x", true, "1:x"},
      {std::string(512, 'n'), true, std::string(512, 'n')},
      {"", false, ""},
      {std::string(513, 'n'), false, ""},
      {"/etc/passwd", false, ""},
      {"\\x", false, ""},
      {"C:x", false, ""},
      {"z:", false, ""},
      {"../a", false, ""},
      {"a/..", false, ""},
      {"a/b/../..", false, ""},
      {"a/../../b", false, ""},
      {".", false, ""},
      {"a/.", false, ""},
      {"a/", false, ""},
      {std::string("a\0b", 3), false, ""},
      {"a\x1f" "b", false, ""},
      {"a\x7f", false, ""},
  };
  for (const Case& c : cases) {
    // PrintToString escapes NULs and control bytes, which would otherwise garble the failure
    // message.
    EXPECT_EQ(safe_archive_name(c.name), c.safe) << testing::PrintToString(c.name);
    // The normalised form is checked for accepted names alone; what the function gives for a
    // refused name is not pinned here.
    if (c.safe) {
      EXPECT_EQ(normalized_archive_name(c.name), c.normal) << c.name;
    }
  }
}

// Pins the archive down to its size and header fields, because peers compare packages by digest:
// two exports of the same files must give the same bytes. That rules out real timestamps, file
// modes and directory order leaking into the output.
TEST(ArchiveWriter, ExactStoredZipSortedByComponent) {
  fs::path root = modtest::scratch_dir("writer_exact") / "root";
  fs::path pkg = root / "packages/art.pack/1.0";
  // Listed out of archive order on purpose, so the writer has to sort. The contents cover an empty
  // file and one with a NUL byte, which would be cut short if it were handled as a C string.
  struct File {
    std::string name, data;
  } files[] = {{"manifest.toml", kManifest}, {"a-b/x.bin", "dash"},   {"a/b.bin", std::string("\0\1\2", 3)},
               {"empty.bin", ""},            {"tex/a.bin", "texture"}, {"z.txt", "last\n"}};
  for (const File& f : files) modtest::write_file(pkg / f.name, f.data);
  ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();

  Export first = export_package("art.pack", "1.0");
  ASSERT_TRUE(first.ok) << first.error;
  Export second = export_package("art.pack", "1.0");
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(first.digest, sha(first.bytes));
  EXPECT_EQ(second.digest, first.digest);
  // The digest call must agree with the export, since one side may ask for the digest without
  // fetching the archive.
  char digest[65];
  ASSERT_EQ(snes_mod_runtime_package_digest_c("art.pack", "1.0", digest, sizeof digest), 1);
  EXPECT_EQ(first.digest, digest);

  // Component order: "a" sorts before "a-b" although '-' sorts before '/'.
  const char* order[] = {"a/b.bin", "a-b/x.bin", "empty.bin", "manifest.toml", "tex/a.bin", "z.txt"};
  // 22 bytes is an end record with no comment. The loop adds what each file costs on top of that.
  size_t expected_size = 22;
  std::string expected_listing;
  for (const char* name : order) {
    std::string data;
    for (const File& f : files)
      if (f.name == name) data = f.data;
    // A stored file costs a 30-byte local header, a 46-byte central record, its name in both
    // places and its data. For "tex/a.bin" with 7 bytes of data that is 30 + 46 + 2 x 9 + 7 = 101.
    // Any extra field, data descriptor or folder entry would make the archive larger than the sum.
    expected_size += 30 + 46 + 2 * std::strlen(name) + data.size();
    char line[256];
    // Must match the Python print format below character for character. m0 is the stored method,
    // and a date of 1980 with month and day 0 is how Python decodes date and time fields that are
    // all zero, so no clock reading reaches the archive.
    std::snprintf(line, sizeof line, "%s m0 v20/20 f0 t(1980, 0, 0, 0, 0, 0) a0/0 x0 c%u s%zu/%zu\n", name,
                  crc32_compute(data.data(), data.size()), data.size(), data.size());
    expected_listing += line;
  }
  EXPECT_EQ(first.bytes.size(), expected_size) << "no extra fields, descriptors or directory entries";

  // Written beside the root rather than inside it, so the package tree being tested gains no
  // files.
  fs::path zip = root.parent_path() / "out.snesmod";
  modtest::write_file(zip, first.bytes);
  // Python reads each entry back and checks its CRC; this exact line with nothing before it means
  // it found no bad entry.
  EXPECT_EQ(run("python3 -m zipfile -t " + zip.string() + " 2>&1"), "Done testing\n");
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.comment == b''\n"
      "for i in z.infolist():\n"
      "  print(f'{i.filename} m{i.compress_type} v{i.create_version}/{i.extract_version} f{i.flag_bits} '\n"
      "        f't{i.date_time} a{i.internal_attr}/{i.external_attr} x{len(i.extra)} c{i.CRC} '\n"
      "        f's{i.compress_size}/{i.file_size}')\n";
  // The listing shows header fields that the plain test command does not report: versions, flags,
  // attributes, extra-field lengths and the order of the entries.
  modtest::write_file(root.parent_path() / "list.py", script);
  EXPECT_EQ(run("python3 " + (root.parent_path() / "list.py").string() + " " + zip.string() + " 2>&1"),
            expected_listing);
}

// One broken package per refusal, all under one root, so that each error text can be tied to a
// single cause.
TEST(ArchiveWriter, Failures) {
  fs::path dir = modtest::scratch_dir("writer_fail");
  fs::path root = dir / "root";
  modtest::add_package(root, "one.pack", "1.0", kFeature);
  modtest::add_package(root, "gone.pack", "1.0", kFeature);
  modtest::add_package(root, "many.pack", "1.0", kFeature);
  modtest::add_package(root, "full.pack", "1.0", kFeature);
  modtest::add_package(root, "deep.pack", "1.0", kFeature);
  // The manifest counts as a file too. many.pack ends up with 4,096 + 1 = 4,097 files, one too
  // many, and full.pack with 4,095 + 1 = 4,096, exactly at the limit.
  for (int i = 0; i < 4096; i++) {
    modtest::write_file(root / "packages/many.pack/1.0" / ("f" + std::to_string(i)), "");
    if (i < 4095) modtest::write_file(root / "packages/full.pack/1.0" / ("f" + std::to_string(i)), "");
  }
  // 200 + 1 + 200 + 1 + 120 = 522 bytes, over the 512 a name may have. Each component stays below
  // the 255 bytes that common file systems allow, so the file can still be created on disk.
  std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(120, 'f');
  modtest::write_file(root / "packages/deep.pack/1.0" / deep, "x");
  ASSERT_TRUE(init(root)) << snes_mod_runtime_last_error_c();
  // Done after init so that the catalogue already knows the package; removed earlier, it would be
  // reported as not installed. The folders put back hold no files, which shows that folders alone
  // do not make a package.
  fs::remove_all(root / "packages/gone.pack/1.0");
  fs::create_directories(root / "packages/gone.pack/1.0/only/folders");

  // A capacity of 64 has room for the digits but not for the NUL, so it is refused instead of
  // giving a cut digest. The two "not installed" texts differ because an unknown id and an unknown
  // version of a known id are told apart.
  struct Case {
    const char* id;
    const char* version;
    uint32_t digest_capacity;
    std::string error;
  } cases[] = {
      {nullptr, "1.0", 65, "bad arguments"},
      {"one.pack", nullptr, 65, "bad arguments"},
      {"nobody", "1.0", 65, "not installed: nobody"},
      {"one.pack", "2.0", 65, "one.pack is not installed at version 2.0"},
      {"one.pack", "1.0", 64, "digest buffer too small"},
      {"gone.pack", "1.0", 65, "package directory is empty"},
      {"many.pack", "1.0", 65, "package has too many files"},
      {"deep.pack", "1.0", 65, "unsafe path in package: " + deep},
  };
  for (const Case& c : cases) {
    Export e = export_package(c.id, c.version, c.digest_capacity);
    EXPECT_FALSE(e.ok) << c.error;
    EXPECT_EQ(e.error, c.error);
    EXPECT_TRUE(e.bytes.empty());
  }
  Export full = export_package("full.pack", "1.0");
  EXPECT_TRUE(full.ok) << "4,096 files are accepted: " << full.error;
  // Without a digest buffer the archive still comes back.
  uint8_t* data = nullptr;
  // A null digest with capacity 0 means the caller does not want one, unlike the capacity of 64
  // above, which is an error. The error buffer may be left out in the same way.
  uint32_t size = 0;
  EXPECT_TRUE(snes_mod_runtime_export_package_c("one.pack", "1.0", &data, &size, nullptr, 0, nullptr, 0));
  EXPECT_NE(data, nullptr);
  snes_mod_runtime_free_blob_c(data);
  snes_mod_runtime_free_blob_c(nullptr);

  // A failed initialise also drops the earlier good one: the next export finds no runtime at all.
  // This has to stay at the end of the test, since nothing after it could use the root.
  ASSERT_FALSE(snes_mod_runtime_initialize_c(root.c_str(), "", kZeroRomSha.c_str()));
  EXPECT_EQ(export_package("one.pack", "1.0").error, "mod runtime is not initialized");
}

// A link to a file inside the package is packed under the link's own name. A link that leads
// outside is left out without failing the export, and a link to a folder is neither followed nor
// recorded.
TEST(ArchiveWriter, LinksStayInsideThePackage) {
  fs::path dir = modtest::scratch_dir("writer_links");
  fs::path root = dir / "root";
  fs::path pkg = root / "packages/art.pack/1.0";
  modtest::write_file(pkg / "manifest.toml", kManifest);
  modtest::write_file(pkg / "real/data.bin", "inside");
  modtest::write_file(dir / "secret.txt", "outside");
  // The relative targets are resolved from the folder that holds the link, so "real/data.bin"
  // means the file inside the package. The link to secret.txt is absolute and leaves it.
  fs::create_symlink("real/data.bin", pkg / "alias.bin");
  fs::create_symlink(dir / "secret.txt", pkg / "leak.txt");
  fs::create_symlink("real", pkg / "folder-link");
  ASSERT_TRUE(init(root));
  Export e = export_package("art.pack", "1.0");
  ASSERT_TRUE(e.ok) << e.error;
  // Searching the raw bytes works because the writer stores without compressing, so names and
  // contents appear as they are. Looking for "outside" also catches the file's text being packed
  // under some other name.
  EXPECT_NE(e.bytes.find("alias.bin"), std::string::npos);
  EXPECT_EQ(e.bytes.find("leak.txt"), std::string::npos);
  EXPECT_EQ(e.bytes.find("outside"), std::string::npos);
  EXPECT_EQ(e.bytes.find("folder-link"), std::string::npos);
}

// Archives made by two other writers go through the installer, and every file is compared byte for
// byte. The inputs are chosen to lead the compressors to different kinds of output: noise,
// repetitive text, an empty file and a small manifest.
TEST(ArchiveInstaller, PythonAndZlibArchivesInstallBitForBit) {
  fs::path dir = modtest::scratch_dir("install_oracles");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  std::string noise(50000, '\0');
  uint32_t x = 1;
  // A fixed generator gives the same noise on each run. It takes bits 16 to 23 because the low
  // bits of such a generator repeat after short periods. From x = 1 the first step gives
  // 1103527590, and shifted right by 16 that is 16838, whose low byte is 0xC6. Unsigned arithmetic
  // makes the wrap-around well defined.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  std::string text;
  // The rows repeat after 97, so there are long matches at a distance as well as close by.
  for (int i = 0; i < 2000; i++) text += "row " + std::to_string(i % 97) + " says hello\n";
  struct File {
    std::string name, data;
  } files[] = {{"manifest.toml", kManifest}, {"tex/noise.bin", noise}, {"text.txt", text}, {"empty.bin", ""}};
  // Lists the whole root and not just the package, so a staging folder or a backup left by an
  // install also fails the check.
  auto check_installed = [&](const std::string& what) {
    for (const File& f : files)
      EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.0" / f.name), f.data) << what << " " << f.name;
    EXPECT_EQ(listing(root), (std::vector<std::string>{"packages/", "packages/art.pack/", "packages/art.pack/1.0/",
                                                       "packages/art.pack/1.0/empty.bin",
                                                       "packages/art.pack/1.0/manifest.toml",
                                                       "packages/art.pack/1.0/tex/",
                                                       "packages/art.pack/1.0/tex/noise.bin",
                                                       "packages/art.pack/1.0/text.txt"}))
        << what;
  };

  // Python's zipfile: stored, and deflated at every level, with a folder entry.
  for (const File& f : files) modtest::write_file(dir / "src" / f.name, f.data);
  // Writes one stored archive and ten deflated ones, levels 0 to 9. The "tex/" entry makes the
  // installer handle an explicit folder before a file that lies in it.
  std::string script =
      "import sys, zipfile, os\n"
      "src, out = sys.argv[1], sys.argv[2]\n"
      "names = ['manifest.toml', 'tex/noise.bin', 'text.txt', 'empty.bin']\n"
      "for tag, method, level in [('stored', zipfile.ZIP_STORED, None)] + "
      "[('deflate%d' % l, zipfile.ZIP_DEFLATED, l) for l in range(10)]:\n"
      "  with zipfile.ZipFile(os.path.join(out, tag + '.snesmod'), 'w', method, compresslevel=level) as z:\n"
      "    z.writestr(zipfile.ZipInfo('tex/'), b'')\n"
      "    for n in names: z.write(os.path.join(src, n), n)\n";
  modtest::write_file(dir / "make.py", script);
  fs::create_directories(dir / "py");
  ASSERT_EQ(std::system(("python3 " + (dir / "make.py").string() + " " + (dir / "src").string() + " " +
                         (dir / "py").string())
                            .c_str()),
            0);
  int made = 0;
  // Each archive installs over the copy from the one before, so this also exercises replacement;
  // the order in which they come does not matter.
  for (const auto& entry : fs::directory_iterator(dir / "py")) {
    std::string blob = modtest::read_text(entry.path());
    Install r = install_blob(blob, sha(blob));
    ASSERT_TRUE(r.ok) << entry.path() << ": " << r.error;
    EXPECT_EQ(r.id, "art.pack");
    EXPECT_EQ(r.version, "1.0");
    check_installed(entry.path().filename().string());
    made++;
  }
  // One stored plus ten levels. Without this count the loop would pass on an empty folder, having
  // checked nothing.
  EXPECT_EQ(made, 11);

  // zlib directly, every level and strategy; entries with backslash names.
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  // Ten levels by five strategies give 50 archives. Between them they ask zlib for stored,
  // fixed-code and dynamic-code output, with and without matches.
  for (int level = 0; level <= 9; level++)
    for (int strategy : strategies) {
      std::vector<ziptest::Entry> entries;
      for (const File& f : files) {
        ziptest::Entry e;
        // A backslash in an entry name is a separator. The file has to land in "tex/", as
        // check_installed expects, and not as one file with a backslash in its name.
        e.name = f.name == "tex/noise.bin" ? "tex\\noise.bin" : f.name;
        e.data = f.data;
        // Method 8 is deflate. It applies to the empty file too, whose compressed stream is not
        // empty although its data is.
        e.method = 8;
        e.level = level;
        e.strategy = strategy;
        entries.push_back(e);
      }
      std::string blob = ziptest::build(entries);
      Install r = install_blob(blob, sha(blob));
      ASSERT_TRUE(r.ok) << level << "/" << strategy << ": " << r.error;
      check_installed("zlib " + std::to_string(level) + "/" + std::to_string(strategy));
    }
}

// Each archive breaks one rule, so its error text shows which check stopped it. A good copy of the
// same package is installed beforehand, and after each refusal the whole scratch folder must look
// just as it did.
TEST(ArchiveInstaller, HostileArchivesAreRefusedAndLeaveNothing) {
  fs::path dir = modtest::scratch_dir("install_hostile");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  auto manifest = [](std::string name = "manifest.toml") {
    ziptest::Entry e;
    e.name = std::move(name);
    e.data = kManifest;
    return e;
  };
  auto file = [](std::string name, std::string data = "x") {
    ziptest::Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
  };
  // Works on a copy of the entry, so a case can override one declared field while the builder
  // fills in the others consistently.
  auto with = [](ziptest::Entry e, auto change) {
    change(e);
    return e;
  };
  std::string long_name(513, 'n');
  // 65,535 bytes is the longest comment the 16-bit length field allows, so the end record starts
  // 22 + 65,535 bytes before the end. The string below adds one more byte, which puts the record
  // just out of reach.
  std::string comment_ok = ziptest::build({manifest()}, {std::nullopt, std::string(65535, 'c')});
  std::string end_too_far = ziptest::build({manifest()}, {std::nullopt, std::string(65535, 'c')}) + "!";
  // An end record that declares no entries is a well-formed empty archive, so the reader gets past
  // the structure checks and stops at the missing manifest.
  std::string bare_end(22, '\0');
  bare_end[0] = 0x50, bare_end[1] = 0x4B, bare_end[2] = 0x05, bare_end[3] = 0x06;
  std::string truncated = ziptest::build({manifest()});
  // With no comment the end record is the last 22 bytes, and the directory's offset sits 16 bytes
  // into it, which is size - 6. Two of its four bytes are enough for an archive this small. The
  // same offset serves the later strings, as each starts from the same build.
  size_t cd = static_cast<uint8_t>(truncated[truncated.size() - 6]) |
              (static_cast<uint8_t>(truncated[truncated.size() - 5]) << 8);
  // Bytes 28 and 29 of a central record are the name's length, low byte first.
  truncated[cd + 28] = '\xff';  // the name runs past the end of the file
  truncated[cd + 29] = '\xff';
  // A central record whose 46 bytes would run into the end record: 23 bytes
  // of it, then an end record that puts one entry right there.
  std::string cut_record = std::string("PK\x01\x02", 4) + std::string(19, '\0') + std::string("PK\x05\x06", 4) +
                           std::string(4, '\0') + std::string("\x01\x00\x01\x00", 4) + std::string(10, '\0');
  // The name's length runs it one byte past the file's end (over the 22 bytes
  // of the end record that follows it).
  std::string truncated_by_one = ziptest::build({manifest()});
  // The name starts right after the record's 46 fixed bytes. From there the file has 13 bytes of
  // name and 22 of end record left, 35 in all, so a length of 36 is the smallest that runs past
  // the end.
  truncated_by_one[cd + 28] = static_cast<char>(std::string("manifest.toml").size() + 22 + 1);
  // The manifest's local header moved into the end record's comment, which
  // is the last thing in the file: a header cut one byte short, and one whose
  // name length puts the data far past the end.
  auto local_in_comment = [&](const std::string& comment) {
    // Builds a normal archive whose comment is the given local header, then redirects the
    // manifest's central record to it. As the comment ends the file, its length decides exactly
    // how many bytes the reader finds there.
    std::string blob = ziptest::build({manifest()}, {std::nullopt, comment});
    const size_t end = blob.size() - comment.size() - 22;
    const size_t dir_at = static_cast<uint8_t>(blob[end + 16]) | (static_cast<uint8_t>(blob[end + 17]) << 8);
    const size_t local = blob.size() - comment.size();
    // Bytes 42 to 45 of the central record hold the local header's offset, stored low byte first.
    for (int i = 0; i < 4; i++) blob[dir_at + 42 + static_cast<size_t>(i)] = static_cast<char>(local >> (8 * i));
    return blob;
  };
  // 4 + 25 = 29 bytes, one short of the 30 fixed bytes of a local header.
  std::string local_cut = local_in_comment(std::string("PK\x03\x04", 4) + std::string(25, '\0'));
  // 4 + 22 + 4 = 30 bytes, a complete header. Its name length, at byte 26, is 0xffff, so the
  // payload would start far beyond the end of the file.
  std::string local_name_past_end =
      local_in_comment(std::string("PK\x03\x04", 4) + std::string(22, '\0') + std::string("\xff\xff\x00\x00", 4));
  // A payload one byte longer than what is left of the file.
  std::string payload_by_one = ziptest::build({manifest()});
  {
    // Counts back over the 22-byte end record and the one central record of 46 + 13 bytes to find
    // where the directory starts.
    const size_t dir_at = payload_by_one.size() - 22 - (46 + std::string("manifest.toml").size());
    // The payload starts after 30 + 13 = 43 bytes, so size - 43 would just reach the end of the
    // file and one more runs past it. The compressed size at byte 20 now differs from the
    // uncompressed one as well, so the expected text also shows that the bounds are checked before
    // the stored sizes are compared.
    const size_t csize = payload_by_one.size() - (30 + std::string("manifest.toml").size()) + 1;
    for (int i = 0; i < 4; i++)
      payload_by_one[dir_at + 20 + static_cast<size_t>(i)] = static_cast<char>(csize >> (8 * i));
  }
  // A directory said to run past the file's end, and one whose record does
  // not start with the central signature.
  std::string dir_past_end = ziptest::build({manifest()});
  // Byte 12 of the end record is the low byte of the directory's size. The real size is 46 + 13 =
  // 59; 0x7f makes it 127, while only 59 + 22 = 81 bytes remain from the directory's start.
  dir_past_end[dir_past_end.size() - 22 + 12] = '\x7f';
  std::string bad_central = ziptest::build({manifest()});
  bad_central[cd + 2] = 'X';
  std::string bad_local = ziptest::build({manifest()});
  bad_local[0] = 'X';

  // Names in errors appear with backslashes already turned into slashes, and a name holding a NUL
  // is cut there because the text comes back as a C string. Two sizes of 0x80000000 add up to
  // 2^32, which would vanish in a 32-bit sum and leave the manifest's size alone, so that case
  // needs a wider total.
  struct Case {
    const char* what;
    std::string blob;
    std::string error;
  } cases[] = {
      {"absolute name", ziptest::build({manifest(), file("/tmp/zv_escape")}), "unsafe ZIP path: /tmp/zv_escape"},
      {"backslash absolute", ziptest::build({manifest(), file("\\x")}), "unsafe ZIP path: /x"},
      {"drive name", ziptest::build({manifest(), file("C:evil")}), "unsafe ZIP path: C:evil"},
      {"parent", ziptest::build({manifest(), file("../escape.txt")}), "unsafe ZIP path: ../escape.txt"},
      {"parent by backslash", ziptest::build({manifest(), file("..\\escape.txt")}), "unsafe ZIP path: ../escape.txt"},
      {"normalises to parent", ziptest::build({manifest(), file("a/../../escape.txt")}),
       "unsafe ZIP path: a/../../escape.txt"},
      {"ends in parent", ziptest::build({manifest(), file("a/..")}), "unsafe ZIP path: a/.."},
      {"over-long name", ziptest::build({manifest(), file(long_name)}), "unsafe ZIP path: " + long_name},
      {"empty name", ziptest::build({manifest(), file("")}), "unsafe ZIP path: "},
      {"lone slash folder", ziptest::build({manifest(), file("/")}), "unsafe ZIP path: /"},
      {"control byte", ziptest::build({manifest(), file("a\x01")}), "unsafe ZIP path: a\x01"},
      {"NUL in name", ziptest::build({manifest(), file(std::string("a\0b", 3))}), "unsafe ZIP path: a"},
      {"too many entries", ziptest::build({manifest()}, {uint16_t(4097), ""}), "ZIP central directory is invalid"},
      {"declared sizes over the limit",
       ziptest::build({manifest(), with(file("big1"), [](auto& e) { e.uncompressed_size = 0x80000000u; }),
                       with(file("big2"), [](auto& e) { e.uncompressed_size = 0x80000000u; })}),
       "expanded archive exceeds the size limit"},
      // The limit itself is allowed: these get as far as their entries.
      {"declared sizes one over the limit",
       ziptest::build({manifest(), with(file("big1"), [](auto& e) { e.uncompressed_size = kArchiveMaxBytes / 2; }),
                       with(file("big2"), [](auto& e) {
                         // Half the limit, plus half less the manifest plus one, plus the manifest
                         // itself, comes to the limit plus one.
                         e.uncompressed_size = static_cast<uint32_t>(kArchiveMaxBytes / 2 - kManifest.size() + 1);
                       })}),
       "expanded archive exceeds the size limit"},
      {"declared sizes at the limit",
       ziptest::build({manifest(), with(file("big1"), [](auto& e) { e.uncompressed_size = kArchiveMaxBytes / 2; }),
                       with(file("big2"), [](auto& e) {
                         // The same sum without the extra one lands exactly on the limit. The
                         // total is accepted, and the refusal comes later, when a stored entry
                         // with one byte of payload claims to be far larger.
                         e.uncompressed_size = static_cast<uint32_t>(kArchiveMaxBytes / 2 - kManifest.size());
                       })}),
       "stored ZIP entry has inconsistent size"},
      {"stream longer than declared",
       ziptest::build({manifest(), with(file("long", std::string(100, 'L')), [](auto& e) {
                         e.method = 8;
                         // The stream really holds 100 bytes. Declaring 99 leaves it unfinished
                         // when the declared size is reached, and the 101 declared in the next
                         // case is never filled. Both must fail rather than give a cut or padded
                         // file.
                         e.uncompressed_size = 99;
                       })}),
       "cannot inflate ZIP entry: long"},
      {"stream shorter than declared",
       ziptest::build({manifest(), with(file("short", std::string(100, 'S')), [](auto& e) {
                         e.method = 8;
                         e.uncompressed_size = 101;
                       })}),
       "cannot inflate ZIP entry: short"},
      {"bad CRC", ziptest::build({manifest(), with(file("c.bin"), [](auto& e) { e.crc = 1234; })}),
       "ZIP entry checksum failed: c.bin"},
      {"bad CRC deflated",
       ziptest::build({manifest(), with(file("d.bin", "data"), [](auto& e) {
                         // Here the stream and the sizes are right, so inflating succeeds and the
                         // checksum alone has to refuse the data.
                         e.method = 8;
                         e.crc = 1;
                       })}),
       "ZIP entry checksum failed: d.bin"},
      {"stored sizes differ",
       ziptest::build({manifest(), with(file("s.bin", "ab"), [](auto& e) {
                         e.payload = "abc";  // the CRC of the declared bytes would match
                       })}),
       "stored ZIP entry has inconsistent size"},
      {"encrypted", ziptest::build({manifest(), with(file("e"), [](auto& e) { e.flags = 1; })}),
       "encrypted ZIP entries are not supported"},
      {"other method", ziptest::build({manifest(), with(file("m"), [](auto& e) { e.method = 12; })}),
       "ZIP compression method is not supported"},
      {"method 1", ziptest::build({manifest(), with(file("m"), [](auto& e) { e.method = 1; })}),
       "ZIP compression method is not supported"},
      {"method 9", ziptest::build({manifest(), with(file("m"), [](auto& e) { e.method = 9; })}),
       "ZIP compression method is not supported"},
      {"payload past the end",
       ziptest::build({manifest(), with(file("p"), [](auto& e) { e.compressed_size = 100000; })}),
       "ZIP entry payload is invalid"},
      {"bad local header", bad_local, "ZIP local entry is invalid"},
      {"local header cut short", local_cut, "ZIP local entry is invalid"},
      {"local name past the end", local_name_past_end, "ZIP entry payload is invalid"},
      {"payload one byte past the end", payload_by_one, "ZIP entry payload is invalid"},
      {"truncated name", truncated, "ZIP entry name is truncated"},
      {"name one byte past the end", truncated_by_one, "ZIP entry name is truncated"},
      {"central record cut short", cut_record, "ZIP entry record is invalid"},
      {"bad central signature", bad_central, "ZIP entry record is invalid"},
      {"directory past the end", dir_past_end, "ZIP central directory is invalid"},
      {"manifest in a folder", ziptest::build({manifest("top/manifest.toml")}), "archive has no root manifest.toml"},
      {"manifest as a folder", ziptest::build({file("manifest.toml/", "")}), "archive has no root manifest.toml"},
      {"only an end record", bare_end, "archive has no root manifest.toml"},
      {"end record too far from the end", end_too_far, "ZIP end record is missing"},
      {"tiny", "PK\x05\x06", "not a ZIP archive"},
      {"bad manifest", ziptest::build({file("manifest.toml", "format_version = 1\n")}),
       "manifest.toml: manifest is missing required package fields"},
      {"unsafe version", ziptest::build({file("manifest.toml", modtest::manifest("art.pack", "../up", kFeature))}),
       "package version is not a safe folder name: ../up"},
      {"engine-owned id",
       ziptest::build({file("manifest.toml", modtest::manifest("ostrelvane.diagnostics.coverage", "1.0.0", kFeature))}),
       "Coverage Capture is an engine-owned mod; it cannot be replaced by a package."},
      {"version with a folder", ziptest::build({file("manifest.toml", modtest::manifest("art.pack", "1/2", kFeature))}),
       "package version is not a safe folder name: 1/2"},
      // Names that collide on disk: each refusal comes from the step that meets it.
      {"folder over a file", ziptest::build({manifest(), file("a"), file("a/", "")}),
       "cannot create archive directory: "},
      {"file under a file", ziptest::build({manifest(), file("a"), file("a/b")}),
       "cannot create archive parent directory: "},
      {"file over a folder", ziptest::build({manifest(), file("a/", ""), file("a")}),
       "cannot extract archive entry: a"},
  };
  // The package most of these archives name is installed already: each
  // refusal leaves that copy as it was, name for name and byte for byte.
  const std::string installed = ziptest::build({manifest(), file("keep.bin", "the installed copy")});
  ASSERT_TRUE(install_blob(installed, sha(installed)).ok);
  // Taken from the scratch folder and not from the root, so a file that climbed out next to the
  // root would be seen too.
  std::vector<std::string> before = listing(dir);
  for (const Case& c : cases) {
    // The digest belongs to the broken bytes themselves, so the transfer check passes and the
    // archive reader has to do the refusing.
    Install r = install_blob(c.blob, sha(c.blob));
    EXPECT_FALSE(r.ok) << c.what;
    // Compares the start of the message, because some of the texts go on with a path or a system
    // message that varies between machines.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.what;
    EXPECT_EQ(r.id, "") << c.what;
    EXPECT_EQ(listing(dir), before) << c.what << ": something was left behind";
    EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.0/keep.bin"), "the installed copy") << c.what;
    EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.0/manifest.toml"), kManifest) << c.what;
  }
  // The absolute name in the first case would land outside the scratch folder, where the listing
  // cannot see it.
  EXPECT_FALSE(fs::exists("/tmp/zv_escape"));

  // Kept for last because it succeeds: it replaces the installed copy, and with it the keep.bin
  // that the loop looks for after each refusal.
  Install ok = install_blob(comment_ok, sha(comment_ok));
  EXPECT_TRUE(ok.ok) << "an end record before a 65,535-byte comment is found: " << ok.error;
}

// Covers the checks made before an archive is opened, then a chain of installs into one root:
// first copy, broken update, replacement and a second version. The steps build on each other, so
// their order matters.
TEST(ArchiveInstaller, ReceivingChecksAndReplacement) {
  fs::path dir = modtest::scratch_dir("install_replace");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  // Makes an archive of art.pack in the given version, with the manifest first and then the extra
  // files, stored uncompressed by default; the broken-archive step below relies on that to find
  // its text.
  auto package = [](const std::string& version, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<ziptest::Entry> entries(1);
    entries[0].name = "manifest.toml";
    entries[0].data = modtest::manifest("art.pack", version, "[[feature]]\nid = \"look\"\nname = \"Look\"\n");
    for (const auto& [name, data] : extra) {
      ziptest::Entry e;
      e.name = name;
      e.data = data;
      entries.push_back(e);
    }
    return ziptest::build(entries);
  };
  // v1b has the same version as v1a but lacks old.bin and changes same.bin, so replacing and
  // merging give different folders.
  std::string v1a = package("1.0", {{"old.bin", "A"}, {"same.bin", "first"}});
  std::string v1b = package("1.0", {{"same.bin", "second"}});
  std::string v2 = package("2.0", {{"two.bin", "2"}});

  // The first two cases carry a digest as well, yet report that nothing was received, so empty
  // input is caught before the digest is looked at. A missing digest is an error and does not mean
  // "skip the check".
  struct Refusal {
    const uint8_t* data;
    uint32_t size;
    const char* digest;
    std::string error;
  } refusals[] = {
      {nullptr, 5, "00", "nothing was received"},
      {reinterpret_cast<const uint8_t*>(v1a.data()), 0, "00", "nothing was received"},
      {reinterpret_cast<const uint8_t*>(v1a.data()), static_cast<uint32_t>(v1a.size()), nullptr,
       "refusing to install without a digest to check against"},
      {reinterpret_cast<const uint8_t*>(v1a.data()), static_cast<uint32_t>(v1a.size()), "",
       "refusing to install without a digest to check against"},
      {reinterpret_cast<const uint8_t*>(v1a.data()), static_cast<uint32_t>(v1a.size()), "abc",
       "the package that arrived is not the one the host sent (digest mismatch); nothing was installed"},
      {reinterpret_cast<const uint8_t*>(v1a.data()), static_cast<uint32_t>(v1a.size()),
       "0000000000000000000000000000000000000000000000000000000000000000",
       "the package that arrived is not the one the host sent (digest mismatch); nothing was installed"},
  };
  for (const Refusal& r : refusals) {
    char error[256] = "x";
    // The id and version buffers are optional; null with capacity 0 leaves them out.
    EXPECT_FALSE(snes_mod_runtime_install_blob_c(r.data, r.size, r.digest, nullptr, 0, nullptr, 0, error, sizeof error));
    EXPECT_EQ(std::string(error), r.error);
  }

  std::string upper = sha(v1a);
  // Hex digits may arrive in either case, so the comparison has to ignore case. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Install first = install_blob(v1a, upper);
  ASSERT_TRUE(first.ok) << first.error;
  fs::path installed = root / "packages/art.pack/1.0";
  EXPECT_EQ(modtest::read_text(installed / "same.bin"), "first");
  // Installing also selects the version. The user does not have to choose it afterwards, and
  // installing 2.0 further down moves the selection on.
  EXPECT_EQ(state().selections["art.pack"].version, "1.0");
  char name[64];
  EXPECT_EQ(snes_mod_runtime_have_package_c("art.pack", "1.0", name, sizeof name), 1) << "the catalogue was re-read";

  // A broken archive for the same version leaves the installed copy as it was.
  std::string broken = package("1.0", {{"same.bin", "third"}});
  // Changes one letter of the stored data after the builder has computed the CRC. The digest
  // passed next is taken from the changed bytes, so it matches and the entry's checksum is what
  // catches the change.
  broken[broken.find("third")] = 'T';
  EXPECT_EQ(install_blob(broken, sha(broken)).error, "ZIP entry checksum failed: same.bin");
  EXPECT_EQ(modtest::read_text(installed / "same.bin"), "first");

  Install second = install_blob(v1b, sha(v1b));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(modtest::read_text(installed / "same.bin"), "second");
  EXPECT_FALSE(fs::exists(installed / "old.bin")) << "the old copy is replaced, not merged";

  // A different version gets a folder of its own, so 1.0 stays installed beside it.
  Install other = install_blob(v2, sha(v2));
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_TRUE(fs::exists(installed / "same.bin"));
  EXPECT_TRUE(fs::exists(root / "packages/art.pack/2.0/two.bin"));
  EXPECT_EQ(state().selections["art.pack"].version, "2.0");
  // rfind with position 0 tests for a prefix. Anything else at the top of the root would be a
  // staging or backup folder that was not cleaned up.
  for (const std::string& entry : listing(root))
    EXPECT_EQ(entry.rfind("packages", 0), 0u) << "left outside packages/: " << entry;
}

// The round trip between two machines, played by one process: the second init() moves the runtime
// from the host's root to the guest's. The exported bytes survive that because export_package
// copied them.
TEST(ArchiveInstaller, ExportFromOneRootInstallsOnAnother) {
  fs::path dir = modtest::scratch_dir("install_peer");
  fs::path host = dir / "host", guest = dir / "guest";
  fs::path pkg = host / "packages/art.pack/1.0";
  modtest::write_file(pkg / "manifest.toml", kManifest);
  modtest::write_file(pkg / "tex/a.bin", std::string(3000, 'a'));
  modtest::write_file(pkg / "tex/sub/b.bin", "b");
  ASSERT_TRUE(init(host));
  Export e = export_package("art.pack", "1.0");
  ASSERT_TRUE(e.ok) << e.error;
  ASSERT_TRUE(init(guest));
  Install r = install_blob(e.bytes, e.digest);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(listing(guest / "packages/art.pack/1.0"), listing(pkg));
  EXPECT_EQ(modtest::read_text(guest / "packages/art.pack/1.0/tex/a.bin"), std::string(3000, 'a'));
  char digest[65];
  // Export refuses a null version, but this call accepts one; the guest has a single version, so
  // it finds 1.0. Equal digests need the guest's files to pack to the same bytes as the host's,
  // which works because the archive holds no times or other details of the machine.
  ASSERT_EQ(snes_mod_runtime_package_digest_c("art.pack", nullptr, digest, sizeof digest), 1);
  EXPECT_EQ(digest, e.digest) << "the guest's copy packs to the host's digest";
}

TEST(ArchiveInstaller, EntriesLandAtTheirNormalisedNames) {
  fs::path dir = modtest::scratch_dir("install_normal");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  std::vector<ziptest::Entry> entries(4);
  entries[0].name = "manifest.toml";
  entries[0].data = kManifest;
  // Normalises to "y.bin". The listing below has no "x/", so the folder that the name passes
  // through must not be created on the way.
  entries[1].name = "x/../y.bin";
  entries[1].data = "y";
  entries[2].name = "a/./b.bin";
  entries[2].data = "b";
  // The literal holds two backslashes, which become two slashes and then collapse into one:
  // "dir/c.bin".
  entries[3].name = "dir\\\\c.bin";
  entries[3].data = "c";
  std::string blob = ziptest::build(entries);
  Install r = install_blob(blob, sha(blob));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(listing(root / "packages/art.pack/1.0"),
            (std::vector<std::string>{"a/", "a/b.bin", "dir/", "dir/c.bin", "manifest.toml", "y.bin"}));
}

TEST(ArchiveInstaller, OversizedBlobIsRefusedUnread) {
  fs::path dir = modtest::scratch_dir("install_oversized");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  // Never touched: the size alone refuses it, before hashing or writing.
  const uint32_t size = static_cast<uint32_t>(kArchiveMaxBytes) + 1;
  // Left unfilled on purpose. The installer must not read it, and on most systems memory that is
  // never touched costs little even at this size.
  uint8_t* block = static_cast<uint8_t*>(std::malloc(size));
  ASSERT_NE(block, nullptr);
  char error[128];
  EXPECT_FALSE(snes_mod_runtime_install_blob_c(block, size, std::string(64, '0').c_str(), nullptr, 0, nullptr, 0,
                                               error, sizeof error));
  std::free(block);
  EXPECT_STREQ(error, "archive is too large");
  // The "packages/" folder is there from init(); nothing else may have appeared.
  EXPECT_EQ(listing(root), (std::vector<std::string>{"packages/"}));
}

// Calls the last step of an install directly, without a runtime. The staging folder named first
// does not exist, so it cannot be moved into place, and the destination must still hold the old
// copy afterwards with no backup left beside it.
TEST(ArchiveInstaller, FailedPublishPutsTheOldCopyBack) {
  fs::path dir = modtest::scratch_dir("install_publish");
  fs::path dest = dir / "packages/art.pack/1.0";
  modtest::write_file(dest / "keep.bin", "old");
  std::string error;
  EXPECT_FALSE(publish_package_folder(dir, dir / ".staging-missing", dest, &error));
  EXPECT_EQ(error.rfind("cannot publish installed package: ", 0), 0u) << error;
  EXPECT_EQ(modtest::read_text(dest / "keep.bin"), "old");
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"packages/", "packages/art.pack/", "packages/art.pack/1.0/",
                                                    "packages/art.pack/1.0/keep.bin"}));
  modtest::write_file(dir / ".staging-new/new.bin", "new");
  // The good case on the same destination: the staging folder is moved and not copied, so it is
  // gone from the listing, and so is keep.bin from the old version.
  ASSERT_TRUE(publish_package_folder(dir, dir / ".staging-new", dest, &error)) << error;
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"packages/", "packages/art.pack/", "packages/art.pack/1.0/",
                                                    "packages/art.pack/1.0/new.bin"}));
}

// The three files hold the same valid bytes, so the two refusals can come from the name alone. The
// extension is compared with case, which is why ".SNESMOD" fails.
TEST(ArchiveInstaller, FromAFile) {
  fs::path dir = modtest::scratch_dir("install_file");
  fs::path root = dir / "root";
  ASSERT_TRUE(init(root));
  ziptest::Entry manifest;
  manifest.name = "manifest.toml";
  manifest.data = kManifest;
  std::string blob = ziptest::build({manifest});
  modtest::write_file(dir / "art.zip", blob);
  modtest::write_file(dir / "art.SNESMOD", blob);
  modtest::write_file(dir / "art.snesmod", blob);
  std::string id, version, error;
  EXPECT_FALSE(install_archive(state(), dir / "art.zip", &id, &version, &error));
  EXPECT_EQ(error, "SNES mod archives must use the .snesmod extension");
  EXPECT_FALSE(install_archive(state(), dir / "art.SNESMOD", &id, &version, &error));
  EXPECT_EQ(error, "SNES mod archives must use the .snesmod extension");
  // The extension is right here, so the name check passes and opening the file is what fails.
  EXPECT_FALSE(install_archive(state(), dir / "none.snesmod", &id, &version, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "none.snesmod").string());
  ASSERT_TRUE(install_archive(state(), dir / "art.snesmod", &id, &version, &error)) << error;
  EXPECT_EQ(id + "@" + version, "art.pack@1.0");
  EXPECT_TRUE(fs::exists(root / "packages/art.pack/1.0/manifest.toml"));
}

TEST(ArchiveInstaller, EndRecordAfterAnyCommentAndWhateverItsDiskFieldsSay) {
  fs::path dir = modtest::scratch_dir("install_end_record");
  ziptest::Entry manifest;
  manifest.name = "manifest.toml";
  manifest.data = kManifest;
  // The record is found after a comment of any length the format allows; the
  // disk numbers and the entries-on-this-disk count are not read.
  struct Case {
    const char* what;
    size_t comment;
    int field;  // offset in the end record of a u16 to overwrite, or -1
  } cases[] = {
      {"no comment", 0, -1},        {"1-byte comment", 1, -1},       {"2-byte comment", 2, -1},
      {"65,535-byte comment", 65535, -1}, {"disk number", 0, 4},      {"directory's disk", 0, 6},
      {"entries on this disk", 0, 8},
  };
  for (const Case& c : cases) {
    std::string blob = ziptest::build({manifest}, {std::nullopt, std::string(c.comment, 'c')});
    if (c.field >= 0) {
      // Counts back over the comment and the 22-byte record to its start, then adds the field's
      // offset. The two bytes written there make a little-endian 7, which is wrong for this
      // one-disk, one-entry archive, yet the install must still succeed.
      const size_t at = blob.size() - c.comment - 22 + static_cast<size_t>(c.field);
      blob[at] = '\x07';
      blob[at + 1] = '\x00';
    }
    fs::path root = dir / "root";
    // Starts each case from an empty root, so the manifest read at the end cannot be one that an
    // earlier case installed.
    fs::remove_all(root);
    std::string id, version, error;
    EXPECT_TRUE(install_archive_bytes(root, reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), &id, &version,
                                      &error))
        << c.what << ": " << error;
    EXPECT_EQ(id + "@" + version, "art.pack@1.0") << c.what;
    EXPECT_EQ(modtest::read_text(root / "packages/art.pack/1.0/manifest.toml"), kManifest) << c.what;
  }
}

// The id and the version become path components, so each must name exactly one real folder in the
// packages layout. The cases mix names that point at existing things elsewhere with names that
// match nothing, and all get the same plain answer.
TEST(PackageRemoval, NamesThatLeaveTheLayoutRemoveNothing) {
  fs::path dir = modtest::scratch_dir("remove_escape");
  fs::path root = dir / "root";
  modtest::add_package(root, "art.pack", "1.0", kFeature);
  modtest::write_file(root / "packages/art.pack/1.0/tex/a.bin", "pixels");
  modtest::write_file(root / "victim/keep.bin", "mine");
  modtest::write_file(dir / "outside/keep.bin", "mine too");
  // Gives a version's place to a link whose target lies outside the root. Removing through it
  // would empty a folder that does not belong to the package.
  fs::create_symlink(dir / "outside", root / "packages/art.pack/link");
  // Covers the whole scratch folder, so the loop also notices a loss in "victim" or "outside" and
  // not just in the package.
  const std::vector<std::string> before = listing(dir);
  struct Case {
    std::string id, version;
  } cases[] = {
      {"..", "victim"},                        // the id climbs to the mods root
      {"art.pack", ".."},                      // the version climbs to "packages"
      {"art.pack", "../../victim"},            // and further
      {"art.pack", "1.0/tex"},                 // a folder inside an installed version
      {"art.pack", (dir / "outside").string()},  // an absolute path
      {"art.pack", "link"},                    // a link in a version's place
      {"art.pack", ""},
      {"art.pack", "2.0"},
      {"", "1.0"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(remove_installed_package(root, c.id, c.version, &error)) << c.id << " " << c.version;
    EXPECT_EQ(error, c.id + " " + c.version + " is not installed");
    EXPECT_EQ(listing(dir), before) << c.id << " " << c.version << ": something was removed";
  }
  std::string error;
  // A proper name is still removed, which shows that the refusals above do not come from a
  // function that refuses everything.
  ASSERT_TRUE(remove_installed_package(root, "art.pack", "1.0", &error)) << error;
  EXPECT_FALSE(fs::exists(root / "packages/art.pack/1.0"));
  EXPECT_TRUE(fs::is_symlink(root / "packages/art.pack/link")) << "the id's folder stays while it holds anything";
  EXPECT_EQ(modtest::read_text(dir / "outside/keep.bin"), "mine too");
  EXPECT_EQ(modtest::read_text(root / "victim/keep.bin"), "mine");
}

TEST(ArchiveInstaller, ExtraFieldsAndCommentsAreSteppedOver) {
  // Each record's variable parts have lengths of their own, and the local
  // header's extra field need not match the central record's.
  fs::path dir = modtest::scratch_dir("install_extra");
  std::vector<ziptest::Entry> entries(3);
  entries[0].name = "manifest.toml";
  entries[0].data = kManifest;
  // To reach the next record the reader must step over 46 fixed bytes, 13 of name, 9 of extra and
  // 6 of comment, 74 in all. Leaving out any part lands it in the middle of a record.
  entries[0].central_extra = std::string(9, 'e');
  entries[0].central_comment = "first!";
  entries[1].name = "tex/a.bin";
  entries[1].data = std::string(5000, 'a') + "end";
  entries[1].method = 8;
  // This entry has 7 extra bytes in its local header and none in the central record. Its payload
  // starts 30 + 9 + 7 = 46 bytes into the local entry; taking the extra length from the central
  // record would start 7 bytes too early.
  entries[1].local_extra = std::string(7, 'l');
  entries[1].central_comment = std::string(300, 'c');
  entries[2].name = "b.bin";
  entries[2].data = "bee";
  // Both records have an extra field here, 2 bytes locally and 4 centrally, so neither length can
  // stand in for the other.
  entries[2].local_extra = std::string(2, 'x');
  entries[2].central_extra = std::string(4, 'y');
  const std::string blob = ziptest::build(entries);
  std::string id, version, error;
  ASSERT_TRUE(install_archive_bytes(dir, reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), &id, &version,
                                    &error))
      << error;
  // Comparing the contents shows that each payload was read from the right offset, while the
  // listing below shows that no name took in bytes of an extra field or a comment.
  for (const ziptest::Entry& e : entries)
    EXPECT_EQ(modtest::read_text(dir / "packages/art.pack/1.0" / e.name), e.data) << e.name;
  EXPECT_EQ(listing(dir / "packages/art.pack/1.0"),
            (std::vector<std::string>{"b.bin", "manifest.toml", "tex/", "tex/a.bin"}));
}
