// ROM identity verdicts and texts on synthetic images.
#include "hostbase/rom_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/digest.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/rom_builder.h"

namespace {

// Checks how a ROM image is judged and described, using images built in memory so that no real ROM
// is needed. A valid 1 MiB image is the base; the tests derive the others by prefixing 512 bytes
// or changing a few, and compute the expected digests from the base itself. The check helper
// returns verdict, report and text together. The verdicts seen are 0 for accepted, 1 for another
// dump found in the catalogue, 2 for an unknown image, 3 for an archive and 4 for an empty or
// unreadable file.
std::vector<u8> good_image() {
  zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x100000, 0x00);
  // Gives each 4 KiB block its own number, 0 to 255 over the image. The marks miss the header at
  // 0x7FC0, the nearest being at 0x7000 and 0x8000, and are in place before the header is written.
  for (u32 i = 0; i < 0x100000; i += 4096) b.image[i] = (u8)(i >> 12);
  zvtest::RomHeaderSpec spec;
  spec.title = "ZV IDENTITY";
  spec.region = 1;
  spec.version = 2;
  b.header(spec);
  return b.image;
}

// 32 digest bytes make 64 hex digits, and the buffer has one more place for the terminator.
std::string sha_of(const std::vector<u8>& image) {
  u8 d[32];
  char hex[65];
  sha256_compute(image.data(), image.size(), d);
  digest_hex(d, 32, hex);
  return hex;
}

std::string upper(std::string s) {
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

struct Check {
  u32 verdict;
  RomIdentityReport report;
  std::string text;
};

// An empty vector is passed on as a null pointer with size 0, so the empty-file case also covers
// null data. The text is copied into a string because its buffer ends with this function.
Check check(const std::vector<u8>& bytes, const RomRevision* rows, int count, const char* expected,
            const char* game = "Zorvek", const char* note = nullptr) {
  Check c;
  char text[1536];
  c.verdict = snes_rom_identity_check_image(bytes.empty() ? nullptr : bytes.data(), bytes.size(), rows, count, expected,
                                            game, note, &c.report, text, sizeof text);
  c.text = text;
  return c;
}

TEST(RomIdentity, VerdictsOnSyntheticImages) {
  const std::vector<u8> image = good_image();
  const std::string sha = sha_of(image);
  // The same image behind 512 zero bytes. It must be accepted with the digest of the bare image,
  // so the prefix may not enter the hash.
  std::vector<u8> smc(512 + image.size(), 0);
  std::copy(image.begin(), image.end(), smc.begin() + 512);
  std::vector<u8> other = image;
  other[0x1234] ^= 0xFF;
  // These arrays hold little more than an archive's leading bytes, which must be enough to name
  // its kind.
  const std::vector<u8> zip = {'P', 'K', 3, 4, 0, 0, 0, 0};
  const std::vector<u8> seven = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  const std::vector<u8> rar = {'R', 'a', 'r', '!', 0x1A, 0x07, 0};
  const std::vector<u8> gz = {0x1F, 0x8B, 8};
  struct Case {
    const char* name;
    const std::vector<u8>* bytes;
    const char* expected;
    u32 verdict;
    const char* archive;
  };
  const std::string upper_sha = upper(sha);
  // With no expected digest there is nothing to compare, so even the altered image gets verdict 0.
  // The digest is also compared without regard to case.
  const Case cases[] = {
      {"headerless", &image, sha.c_str(), 0, nullptr},
      {"copier header", &smc, sha.c_str(), 0, nullptr},
      {"expected digest in capitals", &image, upper_sha.c_str(), 0, nullptr},
      {"no expected digest", &other, nullptr, 0, nullptr},
      {"another image", &other, sha.c_str(), 2, nullptr},
      {"zip", &zip, sha.c_str(), 3, "ZIP"},
      {"7-zip", &seven, sha.c_str(), 3, "7-Zip"},
      {"rar", &rar, sha.c_str(), 3, "RAR"},
      {"gzip", &gz, sha.c_str(), 3, "gzip"},
  };
  for (const Case& c : cases) {
    const Check r = check(*c.bytes, nullptr, 0, c.expected);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.report.verdict, c.verdict) << c.name;
    if (c.archive) EXPECT_STREQ(r.report.archive_kind, c.archive) << c.name;
    else EXPECT_EQ(r.report.archive_kind, nullptr) << c.name;
    if (c.verdict == 0) {
      EXPECT_EQ(r.text, "") << c.name;
    }
  }
  // Digests of the headerless image, in their cases.
  const Check r = check(smc, nullptr, 0, sha.c_str());
  // The digests come from the copy with the 512-byte prefix and must equal those of the bare
  // image. The report writes SHA-256 in lower case and CRC-32 in capitals.
  EXPECT_EQ(std::string(r.report.sha256_hex), sha);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", crc32_compute(image.data(), image.size()));
  EXPECT_STREQ(r.report.crc32_hex, crc);
  EXPECT_EQ(std::string(r.report.sha1_hex).size(), 40u);
}

TEST(RomIdentity, EmptyAndUnreadableFiles) {
  // The expected digest has to be non-empty to reach verdict 4 at all; the last file check in this
  // test shows that an empty one returns 0 first.
  const Check e = check({}, nullptr, 0, "00");
  EXPECT_EQ(e.verdict, 4u);
  EXPECT_EQ(e.text, "This file is empty.");
  // A null game name selects a second, shorter set of texts, here and for files.
  EXPECT_EQ(check({}, nullptr, 0, "00", nullptr).text, "Cannot read this file (it is empty).");

  zvtest::ScratchDir dir("identity");
  char text[256];
  RomIdentityReport rep;
  EXPECT_EQ(snes_rom_identity_check_file(dir.str("missing.sfc").c_str(), nullptr, 0, "ab", "Zorvek", nullptr, &rep,
                                         text, sizeof text),
            4u);
  EXPECT_STREQ(text, "This file could not be read. It may have been moved or deleted.");
  EXPECT_EQ(snes_rom_identity_check_file(dir.str("missing.sfc").c_str(), nullptr, 0, "ab", nullptr, nullptr, &rep, text,
                                         sizeof text),
            4u);
  EXPECT_STREQ(text, "Cannot read this file.");
  zvtest::write_rom_file(dir.str("empty.sfc"), {});
  EXPECT_EQ(snes_rom_identity_check_file(dir.str("empty.sfc").c_str(), nullptr, 0, "ab", "Zorvek", nullptr, &rep, text,
                                         sizeof text),
            4u);
  EXPECT_STREQ(text, "This file is empty.");
  // Without an expected digest the file is not even opened.
  EXPECT_EQ(snes_rom_identity_check_file(dir.str("missing.sfc").c_str(), nullptr, 0, "", "Zorvek", nullptr, &rep, text,
                                         sizeof text),
            0u);
  // -1 stands for no catalogue row, since 0 is a valid index.
  EXPECT_EQ(rep.revision_index, -1);
  // The same image under any extension gives the same verdict.
  const std::vector<u8> image = good_image();
  for (const char* name : {"a.sfc", "a.smc", "a.bin"}) {
    zvtest::write_rom_file(dir.str(name), image);
    EXPECT_EQ(snes_rom_identity_check_file(dir.str(name).c_str(), nullptr, 0, sha_of(image).c_str(), "Zorvek", nullptr,
                                           &rep, text, sizeof text),
              0u)
        << name;
  }
}

// Row 0 is recognised by CRC-32 alone, and its lower-case digits must still match. Row 1 carries
// the expected SHA-256, which is how the texts come to name Zorvek (USA) as the one required.
TEST(RomIdentity, CatalogueRowsNameOtherDumps) {
  const std::vector<u8> image = good_image();
  std::vector<u8> other = image;
  other[0x2000] ^= 1;
  const std::string expected = sha_of(image);
  char other_crc[9];
  std::snprintf(other_crc, sizeof other_crc, "%08x", crc32_compute(other.data(), other.size()));
  const RomRevision rows[] = {
      {"Zorvek (Europe)", nullptr, nullptr, other_crc, "The European release runs at 50 Hz."},
      {"Zorvek (USA)", expected.c_str(), nullptr, nullptr, nullptr},
  };
  const Check r = check(other, rows, 2, expected.c_str(), "Zorvek", "Copies work.");
  EXPECT_EQ(r.verdict, 1u);
  EXPECT_EQ(r.report.revision_index, 0);
  // The sentences come in a fixed order: what the file is, what is needed, the matched row's note,
  // then the caller's note.
  EXPECT_EQ(r.text, "This is Zorvek (Europe). Zorvek needs Zorvek (USA) (SHA-256 " + expected +
                        "). The European release runs at 50 Hz. Copies work.");
  // Without a game name the text is a single line of instruction, and both notes are left out.
  const Check s = check(other, rows, 2, expected.c_str(), nullptr, "Copies work.");
  EXPECT_EQ(s.text, "Wrong ROM: this is Zorvek (Europe). Select Zorvek (USA) (SHA-256 " + expected + ").");
  // A row that names no digest never matches; an unknown image gets the header
  // sentence and the requirement with the fallback name.
  const RomRevision blank[] = {{"nothing", "", nullptr, "", nullptr}};
  EXPECT_EQ(snes_rom_revision_matches(&blank[0], "a", "b", "c"), 0);
  const Check u = check(other, blank, 1, expected.c_str(), "Zorvek");
  // The changed byte at 0x2000 upsets the sum but not the stored checksum and complement, which
  // still match each other. The header is therefore recognised and can be quoted along with the
  // remark about the checksum.
  EXPECT_EQ(u.verdict, 2u);
  EXPECT_EQ(u.text.rfind("Its header reads \"ZV IDENTITY\" v1.2 (North America), but its checksum no longer matches", 0),
            0u)
      << u.text;
  EXPECT_NE(u.text.find("Zorvek needs the original ROM (SHA-256 " + expected + ")."), std::string::npos);
  EXPECT_EQ(snes_rom_revision_find_sha256(rows, 2, upper(expected).c_str()), 1);
  // An empty digest must find nothing, even though row 0 has no SHA-256 of its own.
  EXPECT_EQ(snes_rom_revision_find_sha256(rows, 2, ""), -1);
}

TEST(RomIdentity, HeaderDescription) {
  std::vector<u8> image = good_image();
  char text[320];
  ASSERT_EQ(snes_rom_describe_header(image.data(), image.size(), text, sizeof text), 1);
  EXPECT_STREQ(text, "Its header reads \"ZV IDENTITY\" v1.2 (North America).");
  // A blank title, an unknown region, and a checksum pair that does not add up
  // (which also costs the place its 4 points: 2 + 2 + 1 = 5 is no header).
  image[0x7FC0 + 0x19] = 18;
  // The title field is 21 bytes padded with spaces; all spaces must read as an empty title. The
  // unknown region loses its brackets altogether.
  for (int i = 0; i < 21; i++) image[0x7FC0 + i] = ' ';
  // Re-fix the checksum after the edits.
  const u16 sum = zvtest::rom_checksum(image);
  // Both values are stored low byte first, the sum at 0x7FDE and its complement at 0x7FDC. The
  // four bytes always add up to 2 x 255 = 510, so storing a new pair does not change the byte
  // total it describes.
  image[0x7FDE] = (u8)sum, image[0x7FDF] = (u8)(sum >> 8);
  image[0x7FDC] = (u8)~sum, image[0x7FDD] = (u8)(~sum >> 8);
  ASSERT_EQ(snes_rom_describe_header(image.data(), image.size(), text, sizeof text), 1);
  EXPECT_STREQ(text, "Its header reads \"\" v1.2.");
  // One flipped bit is enough to break the complement. The call then returns 0 and also empties
  // the text, so the earlier sentence cannot be shown by mistake.
  image[0x7FDC] ^= 1;
  EXPECT_EQ(snes_rom_describe_header(image.data(), image.size(), text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

// The length must be exact, so seven digits fail where eight are wanted. Either case is accepted,
// while a non-hex letter or null is refused.
TEST(RomIdentity, HexDigestShape) {
  EXPECT_TRUE(snes_rom_hex_digest_valid(std::string(64, 'a').c_str(), 64));
  EXPECT_TRUE(snes_rom_hex_digest_valid("DEADbeef", 8));
  EXPECT_FALSE(snes_rom_hex_digest_valid(std::string(64, 'g').c_str(), 64));
  EXPECT_FALSE(snes_rom_hex_digest_valid("DEADbee", 8));
  EXPECT_FALSE(snes_rom_hex_digest_valid(nullptr, 8));
}

}  // namespace
