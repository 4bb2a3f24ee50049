// The manifest reader: snippets to the exact refusal texts (with the physical
// line numbers they name) or to the records they build, one complete sample of
// every section kind, the option-value check and the package file size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "modkit/runtime/package.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;
namespace fs = std::filesystem;
using modtest::kZeroRomSha;

namespace {

// Ten lines: the package keys, one target and a feature "f". A body's first
// line is line 11.
const std::string kHead =
    "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\n"
    "game_id = \"zorvek\"\nrom_sha256 = \"" +
    kZeroRomSha + "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n";

// Folds the reader's outcome into one string: empty when the text is accepted, the refusal text
// otherwise, so a test demands success by comparing with "". `out` receives the package on a
// refusal too, because the move does not depend on `ok`.
std::string refusal(const std::string& text, Package* out = nullptr) {
  Package pkg;
  std::string error;
  bool ok = read_manifest_text(text, pkg, &error);
  if (out) *out = std::move(pkg);
  return ok ? std::string() : error;
}

std::string option(const std::string& label, const std::string& keys) {
  return "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"" + label + "\"\n" + keys;
}

}  // namespace

TEST(Manifest, SnippetsGiveTheirExactRefusals) {
  // Several rows sit just past a limit. The selector address 0x20000 is one more than the 0x1FFFF
  // the complete sample uses, and the boot entry 0x1000000 is the first value that needs 25 bits.
  // Speed has a default of 7 within 0 to 10, but (7 - 0) % 2 is 1, so the step alone refuses it.
  struct Case {
    // The rows also fix how names are scoped. A plugin cannot name a feature declared further
    // down. A resource and an external_rom of one feature share their ids. A variant id clashes
    // even between features "f" and "g", while a patch is looked up only among those of the
    // variant's own feature.
    std::string body;
    // The whole message is compared. A refusal of a single line carries its number, but one of a
    // whole row does not when read from text; read_manifest_at puts the row's line in front, as
    // the located test below checks.
    std::string error;
  } cases[] = {
      {"x", "invalid manifest line 11"},
      {"[table]", "invalid manifest line 11"},
      {"[[weird]]", "unsupported manifest section [[weird]]"},
      {"[[]]", "unsupported manifest section [[]]"},
      {"[[feature]", "invalid manifest line 11"},
      {"[feature]]", "invalid manifest line 11"},
      {"\n# comment\n\nbogus = 1", "invalid or unsupported manifest field 'bogus' on line 14"},
      {"name = 'F'", "invalid or unsupported manifest field 'name' on line 11"},
      {"name = F", "invalid or unsupported manifest field 'name' on line 11"},
      {"name = true", "invalid or unsupported manifest field 'name' on line 11"},
      {"default_enabled = yes", "invalid or unsupported manifest field 'default_enabled' on line 11"},
      {"license = \"MIT\"", "invalid or unsupported manifest field 'license' on line 11"},
      {"requires = \"a/b,\"", "invalid or unsupported manifest field 'requires' on line 11"},
      {option("O", "default = 0x1"), "invalid or unsupported manifest field 'default' on line 15"},
      {option("O", "type = \"float\""), "invalid or unsupported manifest field 'type' on line 15"},
      {"[[resource]]\nsize = 0", "invalid or unsupported manifest field 'size' on line 12"},
      {"[[resource]]\nsize = -4", "invalid or unsupported manifest field 'size' on line 12"},
      {"[[variant]]\nboot_entry = 0x1000000", "invalid or unsupported manifest field 'boot_entry' on line 12"},
      {"[[variant]]\nselector_wram = \"0x20000=1\"",
       "invalid or unsupported manifest field 'selector_wram' on line 12"},
      {"[[plugin]]\nfeature = \"later\"\nid = \"x\"\n[[feature]]\nid = \"later\"\nname = \"L\"",
       "plugin has an invalid feature or id"},
      {"[[plugin]]\nfeature = \"f\"\nid = \"Bad\"", "plugin has an invalid feature or id"},
      {"[[plugin]]\nfeature = \"f\"", "plugin has an invalid feature or id"},
      {"[[plugin]]\nid = \"x\"", "plugin has an invalid feature or id"},
      {"[[feature]]\nid = \"f\"\nname = \"Again\"", "manifest has an invalid or duplicate feature"},
      {"[[feature]]\nid = \"g\"", "manifest has an invalid or duplicate feature"},
      {"[[option]]\nfeature = \"nope\"\nid = \"o\"\nlabel = \"O\"", "manifest has an invalid option"},
      {option("", ""), "manifest has an invalid option"},
      {option("A", "") + option("B", ""), "manifest has an invalid option"},
      {option("Speed", "type = \"integer\"\ndefault = 7\nmin = 0\nmax = 10\nstep = 2"),
       "Speed is outside its allowed range"},
      {option("Speed", "type = \"integer\"\ndefault = 0\nstep = 0"), "Speed is outside its allowed range"},
      {option("Mode", "type = \"choice\"\ndefault = \"a\""), "Mode has an unknown choice"},
      {option("Flag", "default = \"maybe\""), "Flag must be true or false"},
      {option("Mode", "type = \"choice\"\ndefault = \"a\"\n[[option.choice]]\nvalue = \"a\""),
       "choice option has no valid choices"},
      {option("Mode", "type = \"choice\"\ndefault = \"a\"\n[[option.choice]]\nvalue = \"a\"\nlabel = \"A\"\n"
                      "[[option.choice]]\nvalue = \"\"\nlabel = \"Empty\""),
       "choice option has no valid choices"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nshared_key = \"Bad Key\"",
       "manifest has an invalid shared resource key or sha256"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nnormalized_sha256 = \"abc\"",
       "manifest has an invalid shared resource key or sha256"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"", "manifest has an invalid resource"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n[[external_rom]]\nfeature = \"f\"\nid = \"r\"\nlabel "
       "= \"S\"",
       "manifest has an invalid resource"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nnormalized_sha1 = \"xyz\"",
       "manifest has an invalid resource sha1"},
      {"[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsha256 = \"" + std::string(64, 'A') + "\"",
       "manifest has an invalid resource sha256"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"../up.ips\"", "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"/abs.ips\"", "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"\\\\abs.ips\"", "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"c:x.ips\"", "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"", "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"a.ips\"\n[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = "
       "\"b.ips\"",
       "manifest has an invalid patch"},
      {"[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"a.ips\"\ntarget_sha256 = \"00\"",
       "manifest has an invalid patch target_sha256"},
      {"[[feature]]\nid = \"g\"\nname = \"G\"\n[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\n"
       "[[variant]]\nfeature = \"g\"\nid = \"v\"\nmodule = \"m\"",
       "manifest has an invalid or duplicate variant"},
      {"[[variant]]\nfeature = \"f\"\nid = \"v\"", "manifest has an invalid or duplicate variant"},
      {"[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nsource_rom = \"donor\"",
       "variant 'v' names a source_rom that is not an external_rom of its feature"},
      {"[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\npatch = \"fix\"",
       "variant 'v' names a patch that is not declared by its feature"},
      {"[[feature]]\nid = \"g\"\nname = \"G\"\n[[patch]]\nfeature = \"f\"\nid = \"fix\"\nfile = \"a.ips\"\n"
       "[[variant]]\nfeature = \"g\"\nid = \"v\"\nmodule = \"m\"\npatch = \"fix\"",
       "variant 'v' names a patch that is not declared by its feature"},
      {"[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nsave_namespace = \"../elsewhere\"",
       "variant 'v' has an invalid save_namespace"},
      {"[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nsave_namespace = \"/abs\"",
       "variant 'v' has an invalid save_namespace"},
  };
  // A body that is wrongly accepted shows up here as "" against the expected text, and the printed
  // body tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(refusal(kHead + c.body), c.error) << c.body;
}

TEST(Manifest, PackageLevelRefusals) {
  // These cases do without kHead so that one required part at a time can be left out. Both row
  // texts end in a line break and can be joined in any order.
  std::string target = "[[target]]\ngame_id = \"zorvek\"\nrom_sha256 = \"" + kZeroRomSha + "\"\n";
  std::string feature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"id = \"p\"\nversion = \"1\"\nname = \"P\"\n" + target + feature, "manifest is missing required package fields"},
      {"format_version = 2\n", "invalid or unsupported manifest field 'format_version' on line 1"},
      {"format_version = 1\nid = \"p\"\nversion = \"1\"\nname = \"P\"\n" + feature,
       "manifest is missing required package fields"},
      {"format_version = 1\nid = \"p\"\nversion = \"1\"\nname = \"P\"\n" + target,
       "manifest is missing required package fields"},
      {"format_version = 1\nid = \"P\"\nversion = \"1\"\nname = \"P\"\n" + target + feature,
       "manifest is missing required package fields"},
      {"format_version = 1\nid = \"p\"\nversion = \"1\"\n" + target + feature,
       "manifest is missing required package fields"},
      {"format_version = 1\nid = \"p\"\nname = \"P\"\n" + target + feature,
       "manifest is missing required package fields"},
      {"format_version = 1\nid = \"p\"\nversion = \"1\"\nname = \"P\"\n[[target]]\ngame_id = \"zorvek\"\n"
       "rom_sha256 = \"" +
           std::string(64, 'F') + "\"\n" + feature,
       "manifest has an invalid target"},
      {"resolver = \"imperative\"\n", "invalid or unsupported manifest field 'resolver' on line 1"},
      {"[[option.choice]]\n", "option.choice appears before option"},
      {"[[ option.choice ]]\n", "option.choice appears before option"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
  // A byte order mark on a line after the first is not skipped. Its three bytes count as part of
  // the key and come back unchanged in the message.
  EXPECT_EQ(refusal("format_version = 1\n"
                    "\xef\xbb\xbfx = 1\n"),
            "invalid or unsupported manifest field '\xef\xbb\xbfx' on line 2");
}

TEST(Manifest, LineFormsThatReadTheSame) {
  Package pkg;
  // The body continues feature "f" and mixes the forms on purpose. A [[plugin]] header without
  // keys adds nothing, though one with only a feature or only an id is refused. The id "o" is used
  // in both "f" and "g", since option ids need only be unique within a feature. The default of 30
  // comes before its own min and max, and the choice "y" is declared after a resource row, so
  // defaults can be checked only once the later lines have been read.
  std::string body =
      "description\t =  \"a # not a comment \\\" still text # x\" # comment\r\n"
      "name = \"One\"\n"
      "name = \"Two\"\n"  // the last value wins
      "requires = \"a/b, c/d\"\n"
      "requires = \"e/f\"\n"  // lists are replaced
      "[[plugin]]\n"
      "[[plugin]]\nfeature = \"f\"\nid = \"first\"\n"
      "[[plugin]]\nid = \"second\"\nfeature = \"f\"\n"
      "[[feature]]\nid = \"g\"\nname = \"G\"\n" +
      option("A", "type = \"boolean\"\ndefault = true\n") +
      "[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"B\"\ntype = \"integer\"\ndefault = +030\nmax = 100\nmin = "
      "-100\nstep = 10\n"
      "[[option]]\nfeature = \"g\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"y\"\n"
      "[[resource]]\nfeature = \"g\"\nid = \"dir\"\nlabel = \"D\"\nformat = \"directory\"\n"
      "[[option.choice]]\nvalue = \"y\"\nlabel = \"Yes\"\n"  // attaches to the last option
      "[[variant]]\nfeature = \"g\"\nid = \"v\"\nmodule = \"m\"\nboot_entry = 010\n";
  // Nothing below means anything unless the text was accepted, so this stops the test. The size
  // assertions further down do the same before a vector is indexed.
  ASSERT_EQ(refusal(kHead + body, &pkg), "");
  ASSERT_EQ(pkg.features.size(), 2u);
  const Feature& f = pkg.features[0];
  // Only the # after the closing quote starts a comment. The escaped quote is kept as a plain
  // quote and does not end the text, and the carriage return at the end of the line leaves no
  // trace.
  EXPECT_EQ(f.description, "a # not a comment \" still text # x");
  EXPECT_EQ(f.name, "Two");
  EXPECT_EQ(f.requirements, (std::vector<std::string>{"e/f"}));
  // Plugins gather in the order of their rows, and the second row shows that id may come before
  // feature.
  EXPECT_EQ(f.plugins, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f.group, "General");
  ASSERT_EQ(pkg.options.size(), 3u);
  EXPECT_EQ(pkg.options[0].default_value, "true");
  // Option defaults are read as decimal, so +030 becomes 30 and loses its sign and leading zero,
  // while boot_entry = 010 below becomes 8. The value passes its check because 30 - (-100) = 130
  // is a multiple of the step 10.
  EXPECT_EQ(pkg.options[1].default_value, "30");
  EXPECT_EQ(pkg.options[1].min, -100);
  ASSERT_EQ(pkg.options[2].choices.size(), 1u);
  EXPECT_EQ(pkg.options[2].choices[0].label, "Yes");
  ASSERT_EQ(pkg.resources.size(), 1u);
  EXPECT_EQ(pkg.resources[0].file_patterns, "") << "folder resources keep empty picker texts";
  EXPECT_TRUE(pkg.resources[0].required);
  ASSERT_EQ(pkg.variants.size(), 1u);
  EXPECT_EQ(pkg.variants[0].boot_entry, 8u) << "a leading zero is octal";
  // The row gives neither a display name nor a save namespace; both fall back to the variant's id.
  EXPECT_EQ(pkg.variants[0].display_name, "v");
  EXPECT_EQ(pkg.variants[0].save_namespace, "v");
}

TEST(Manifest, CompleteSampleOfEverySection) {
  Package pkg;
  std::string error;
  // The capture has to start before the read, because the notice about [[patch]] rows is printed
  // while the manifest is being read.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(read_manifest(modtest::fixture("sample_manifest.toml"), pkg, &error)) << error;
  // This ends the capture and compares all that was printed, so a second notice or a changed word
  // fails. The notice is no refusal: the read above has returned true.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ostrelvane: package 'sample.pack': [[patch]] patched-ROM recompilation is deprecated; reimplement "
            "ROM-hack behavior as stock-ROM mods. Legacy manifest accepted for compatibility.\n");
  EXPECT_FALSE(pkg.engine_owned);
  EXPECT_EQ(pkg.format_version, 1);
  EXPECT_EQ(pkg.id, "sample.pack");
  EXPECT_EQ(pkg.version, "2.1.0");
  EXPECT_EQ(pkg.name, "Sample \"Pack\" #1");
  EXPECT_EQ(pkg.author, "Someone");
  EXPECT_EQ(pkg.description, "Line one\nLine two");
  EXPECT_EQ(pkg.license, "MIT");
  // Reading from a path does not fill in root; it stays empty even though the reader knew where
  // the file was.
  EXPECT_TRUE(pkg.root.empty());
  ASSERT_EQ(pkg.targets.size(), 1u);
  EXPECT_EQ(pkg.targets[0].game_id, "zorvek");
  EXPECT_EQ(pkg.targets[0].rom_sha256, kZeroRomSha);

  ASSERT_EQ(pkg.features.size(), 2u);
  const Feature& music = pkg.features[0];
  EXPECT_EQ(music.id, "music");
  EXPECT_EQ(music.name, "Music");
  EXPECT_EQ(music.description, "Replacement music");
  EXPECT_EQ(music.group, "Audio");
  EXPECT_TRUE(music.default_enabled);
  EXPECT_TRUE(music.experimental);
  EXPECT_FALSE(music.presentation_only);
  EXPECT_EQ(music.plugins, (std::vector<std::string>{"sample.music"}));
  EXPECT_EQ(music.requirements, (std::vector<std::string>{"sample.pack/base"}));
  EXPECT_EQ(pkg.features[1].group, "General");
  EXPECT_FALSE(pkg.features[1].default_enabled);

  ASSERT_EQ(pkg.options.size(), 2u);
  const Option& volume = pkg.options[0];
  EXPECT_EQ(volume.type, OptionType::integer);
  // The default stays text even for an integer option, in the form validate_option_value takes. It
  // fits the range, as 40 - 0 is a multiple of the step 5.
  EXPECT_EQ(volume.default_value, "40");
  EXPECT_EQ(volume.min, 0);
  EXPECT_EQ(volume.max, 100);
  EXPECT_EQ(volume.step, 5);
  const Option& style = pkg.options[1];
  EXPECT_EQ(style.type, OptionType::choice);
  ASSERT_EQ(style.choices.size(), 2u);
  EXPECT_EQ(style.choices[1].value, "loud");
  EXPECT_EQ(style.choices[1].label, "Loud");

  ASSERT_EQ(pkg.resources.size(), 2u);
  const Resource& pack = pkg.resources[0];
  EXPECT_EQ(pack.identity, "snes.msu1.pack");
  EXPECT_TRUE(resource_is_directory(pack));
  EXPECT_FALSE(pack.required);
  EXPECT_EQ(pack.file_patterns, "");
  const Resource& donor = pkg.resources[1];
  EXPECT_EQ(donor.feature, "base");
  EXPECT_EQ(donor.size, 8388608);
  EXPECT_EQ(donor.file_patterns, "*.z64,*.v64,*.n64");
  EXPECT_EQ(donor.file_description, "Nintendo 64 ROM");
  EXPECT_EQ(donor.normalized_sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(donor.sha256, kZeroRomSha);
  EXPECT_EQ(donor.shared_key, "donor-rom");
  EXPECT_TRUE(donor.required);
  // The lookup needs both the feature and the id to match, and it returns the address of the
  // element in the given vector, not of a copy. The pointer therefore holds only as long as that
  // vector is neither changed nor destroyed.
  EXPECT_EQ(find_resource(pkg.resources, "base", "donor"), &donor);
  EXPECT_EQ(find_resource(pkg.resources, "music", "donor"), nullptr);

  ASSERT_EQ(pkg.patches.size(), 1u);
  EXPECT_EQ(pkg.patches[0].file, "patches/fix.bps");
  EXPECT_EQ(pkg.patches[0].target_sha256, kZeroRomSha);

  ASSERT_EQ(pkg.variants.size(), 1u);
  const VariantRow& v = pkg.variants[0];
  EXPECT_EQ(v.feature, "base");
  EXPECT_EQ(v.id, "remix");
  EXPECT_EQ(v.display_name, "remix");
  EXPECT_EQ(v.module, "remix-module");
  EXPECT_EQ(v.save_namespace, "remix");
  EXPECT_EQ(v.selector_group, "menu");
  EXPECT_EQ(v.selector_order, -3);
  // A separate flag tells whether a selector was given, so an address and value of zero need not
  // stand for "none".
  EXPECT_TRUE(v.has_selector_wram);
  // This is the highest address the reader is shown to take; 0x20000 is refused in the snippets
  // above. The value 0xFF is likewise the largest that fits in one byte.
  EXPECT_EQ(v.selector_wram_address, 0x1FFFFu);
  EXPECT_EQ(v.selector_wram_value, 0xFF);
  EXPECT_EQ(v.source_rom, "donor");
  EXPECT_EQ(v.patch, "fix");
  ASSERT_EQ(v.boot_pokes.size(), 2u);
  EXPECT_EQ(v.boot_pokes[1].address, 0x7E0011u);
  EXPECT_EQ(v.boot_pokes[1].value, 2);
  EXPECT_EQ(v.boot_entry, 0x8000u);
}

TEST(Manifest, MissingFileNamesItsPath) {
  Package pkg;
  std::string error;
  EXPECT_FALSE(read_manifest("/nonexistent/manifest.toml", pkg, &error));
  EXPECT_EQ(error, "cannot open manifest: /nonexistent/manifest.toml");
}

// The first half works at the ends of the 64-bit range, where the distance from min no longer fits
// a signed integer: 0 - INT64_MIN is 2^63, one more than INT64_MAX. A check that subtracts in
// signed arithmetic would overflow on it.
TEST(Manifest, OptionValueCheck) {
  Option integer;
  integer.label = "Gain";
  integer.type = OptionType::integer;
  integer.min = INT64_MIN;
  integer.max = INT64_MAX;
  integer.step = 3;
  std::string why;
  EXPECT_TRUE(validate_option_value(integer, "-9223372036854775808", &why));
  // The distance from min is exactly 3, one full step.
  EXPECT_TRUE(validate_option_value(integer, "-9223372036854775805", &why)) << "the step counts from min";
  // The distance is 2^63, which leaves 2 when divided by 3.
  EXPECT_FALSE(validate_option_value(integer, "0", &why)) << "(0 - min) is not a multiple of 3";
  EXPECT_EQ(why, "Gain is outside its allowed range");
  // A step below one is refused whatever the value: min itself, with a distance of 0, passed above
  // and fails now. The null third argument shows that a caller may do without the reason.
  integer.step = -1;
  EXPECT_FALSE(validate_option_value(integer, "-9223372036854775808", nullptr));
  // Both ends of a range are in it; the step counts up from min.
  integer.min = -10;
  integer.max = 10;
  integer.step = 5;
  // The distances from min are 0, 5, 10 and 20, multiples of 5 that do not pass the full width of
  // 20.
  for (const char* in : {"-10", "-5", "0", "10"}) EXPECT_TRUE(validate_option_value(integer, in, nullptr)) << in;
  // -15 and 15 lie on the step grid, so only the range check can refuse them. -9 and 3 are inside
  // the range at distances 1 and 13, so only the step check can. "x" is not a number at all.
  for (const char* out : {"-15", "-11", "-9", "3", "11", "15", "x"})
    EXPECT_FALSE(validate_option_value(integer, out, nullptr)) << out;
  Option choice;
  choice.label = "Mode";
  choice.type = OptionType::choice;
  // The value is "a" and the label "A", so the two checks below show that a choice is matched by
  // its value, with case, and not by the label shown to the player.
  choice.choices = {{"a", "A"}};
  EXPECT_TRUE(validate_option_value(choice, "a", nullptr));
  EXPECT_FALSE(validate_option_value(choice, "A", &why));
  EXPECT_EQ(why, "Mode has an unknown choice");
}

TEST(PackageFile, SizeLimitOnSparseFiles) {
  auto dir = modtest::scratch_dir("sparse");
  // Makes a file of a given size without writing its contents: ftruncate extends the new file, and
  // the added range reads back as zeros. Where the file system supports sparse files, this takes
  // next to no disk space even at the limit.
  auto make = [&](const char* name, off_t size) {
    std::string path = (dir / name).string();
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // EXPECT is needed here because ASSERT returns without a value, which a lambda that returns a
    // string does not allow.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  std::vector<uint8_t> bytes;
  std::string error;
  // The limit is inclusive: one byte more is refused, and exactly kPackageFileLimit bytes are read
  // in full below.
  EXPECT_FALSE(read_file(make("over", kPackageFileLimit + 1), bytes, &error));
  EXPECT_EQ(error, "archive is too large");
  std::string exact = make("exact", kPackageFileLimit);
  ASSERT_TRUE(read_file(exact, bytes, &error)) << error;
  EXPECT_EQ(bytes.size(), kPackageFileLimit);
  std::filesystem::remove(exact);
  // An empty file is a success, not an error. `bytes` still holds the full-size file from the read
  // before, so this also shows that a read replaces the old contents.
  EXPECT_TRUE(read_file(make("empty", 0), bytes, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(read_file((dir / "absent").string(), bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "absent").string());
  std::filesystem::remove_all(dir);
}

// A refusal read through read_manifest_at names the file as the player knows
// it and the line to look at: the offending line, or the header of the row at
// fault; a file-wide refusal says what is missing.
TEST(Manifest, LocatedRefusalsNameTheFileAndLine) {
  // The files are written here, while the refusals must carry the path in `shown`. The two differ,
  // so a message built from the real path would fail.
  fs::path dir = modtest::scratch_dir("located");
  const std::string shown = "packages/p/1.0.0/manifest.toml";
  struct Case {
    std::string text;
    std::string error;  // after "<shown>"
  } cases[] = {
      {kHead + "x", ":11: invalid manifest line 11"},
      {kHead + "\n[[weird]]", ":12: unsupported manifest section [[weird]]"},
      {kHead + "[[plugin]]\nfeature = \"later\"\nid = \"x\"\n[[feature]]\nid = \"later\"\nname = \"L\"",
       ":11: plugin has an invalid feature or id"},
      {kHead + "[[target]]\ngame_id = \"\"\nrom_sha256 = \"" + kZeroRomSha + "\"", ":11: manifest has an invalid target"},
      // A one-bracket header says how rows are written; a bad digest is named on
      // its own line with the form it must take.
      {kHead + "[feature]", ":11: invalid manifest line 11 (a row header takes two brackets: [[feature]])"},
      {kHead + "[x]", ":11: invalid manifest line 11 (a row header takes two brackets: [[x]])"},
      {kHead + "[ option.choice ]", ":11: invalid manifest line 11 (a row header takes two brackets: [[option.choice]])"},
      {kHead + "[[target]]\ngame_id = \"zorvek\"\n\nrom_sha256 = \"ABC\"",
       ":14: manifest has an invalid target (rom_sha256 must be 64 lowercase hex digits, as sha256sum prints them)"},
      {kHead + "[[target]]\ngame_id = \"zorvek\"",
       ":11: manifest has an invalid target (rom_sha256 must be 64 lowercase hex digits, as sha256sum prints them)"},
      {kHead + "\n\n[[feature]]\nid = \"f\"\nname = \"Again\"", ":13: manifest has an invalid or duplicate feature"},
      {kHead + option("Speed", "type = \"integer\"\ndefault = 5"), ":11: Speed is outside its allowed range"},
      {kHead + option("A", "") + "[[option]]\nfeature = \"nope\"\nid = \"o2\"\nlabel = \"B\"",
       ":15: manifest has an invalid option"},
      {kHead + "[[resource]]\nfeature = \"f\"\nid = \"r\"", ":11: manifest has an invalid resource"},
      {kHead + "[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nsave_namespace = \"/abs\"",
       ":11: variant 'v' has an invalid save_namespace"},
      {"id = \"p\"\n",
       ": manifest is missing required package fields (needs format_version = 1, version, name, a [[target]] row, "
       "a [[feature]] row)"},
  };
  for (const Case& c : cases) {
    // The cases share one file name, so the file has to be rewritten before each read.
    modtest::write_file(dir / "manifest.toml", c.text);
    Package pkg;
    std::string error;
    EXPECT_FALSE(read_manifest_at(dir / "manifest.toml", shown, pkg, &error)) << c.text;
    EXPECT_EQ(error, shown + c.error) << c.text;
  }
  Package pkg;
  std::string error;
  // With no file there is no line to name. The shown path still comes first, and the path that
  // could not be opened follows at the end of the message.
  EXPECT_FALSE(read_manifest_at(dir / "none.toml", shown, pkg, &error));
  EXPECT_EQ(error, shown + ": cannot open manifest: " + (dir / "none.toml").string());
  fs::remove_all(dir);
}

TEST(Manifest, OptionDefaultForms) {
  // A default is read as text, then as a truth value, then as a number, and
  // kept as the text the option check reads.
  struct Case {
    // Rows without a type are boolean, which is why a bare `default = true` is accepted and empty
    // keys give "false". The integer row that defaults to 30 also has to set max: the located test
    // refuses a default of 5 when no range is given.
    std::string keys;
    std::string value;
  } cases[] = {
      {"default = true", "true"},
      {"default = false", "false"},
      {"default = \"false\"", "false"},
      {"type = \"integer\"\nmin = -10\nmax = 10\ndefault = -7", "-7"},
      {"type = \"integer\"\nmax = 100\ndefault = +030", "30"},
      {"type = \"choice\"\ndefault = \"b\"\n[[option.choice]]\nvalue = \"b\"\nlabel = \"B\"", "b"},
      {"", "false"},
  };
  for (const Case& c : cases) {
    Package pkg;
    ASSERT_EQ(refusal(kHead + option("O", c.keys), &pkg), "") << c.keys;
    ASSERT_EQ(pkg.options.size(), 1u) << c.keys;
    EXPECT_EQ(pkg.options[0].default_value, c.value) << c.keys;
  }
}

TEST(Manifest, ARecordReadIntoIsResetFirst) {
  // Whatever a record held before, a read leaves exactly what the manifest
  // says: no rows, fields or flags of an earlier package carry over.
  Package fresh, reused;
  // `fresh` gives the sizes to compare with, since it comes from a package that was never read
  // into before.
  ASSERT_EQ(refusal(kHead, &fresh), "");
  // kHead mentions none of these three fields, so only a reset can clear them; assigning the keys
  // that were read would leave them as they are.
  reused.engine_owned = true;
  reused.author = "someone else";
  reused.root = "/somewhere";
  std::string error;
  // The first read leaves two features, "f" and "g". The second text has one, so a reader that
  // appended would end with three and one that merged by id with two.
  ASSERT_TRUE(read_manifest_text(kHead + "[[feature]]\nid = \"g\"\nname = \"G\"\n", reused, &error)) << error;
  ASSERT_TRUE(read_manifest_text(kHead, reused, &error)) << error;
  EXPECT_FALSE(reused.engine_owned);
  EXPECT_EQ(reused.author, "");
  EXPECT_TRUE(reused.root.empty());
  EXPECT_EQ(reused.features.size(), fresh.features.size());
  EXPECT_EQ(reused.targets.size(), fresh.targets.size());
  // A refused read leaves no rows of the earlier package either.
  EXPECT_FALSE(read_manifest_text("format_version = 1\n", reused, &error));
  // The format line itself is accepted and the refusal comes from the missing fields, so the reset
  // has to happen whether or not the read succeeds.
  EXPECT_TRUE(reused.features.empty());
}
