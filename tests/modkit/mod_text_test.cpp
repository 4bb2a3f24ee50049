// The value parsers decide which manifests and selection files are taken:
// each table pairs texts with the answer the format fixes for them.
#include "modkit/runtime/mod_text.h"

#include <gtest/gtest.h>

#include <climits>

using namespace Ostrelvane;

// Feeds literal texts to the parsers and validity checks of mod_text.h and compares the answers.
// Most cases are rows of a table run by one loop, which streams the input into the failure message
// so that a failing row names itself. Output arguments are compared where a parse succeeds; the
// boolean and requirement tests also fix what a refusal leaves in them. The tests share no state
// and can run in any order.
TEST(ModText, StripCommentKeepsHashesInsideStrings) {
  struct Case {
    const char* line;
    const char* kept;
  } cases[] = {
      {"id = \"a#b\" # note", "id = \"a#b\" "},
      {"id = \"a\\\"#b\" # note", "id = \"a\\\"#b\" "},  // escaped quote does not end the string
      {"# whole line", ""},
      {"x = 'a#b'", "x = 'a"},  // single quotes mean nothing
      {"no comment", "no comment"},
      {"x = \"\\\\\" # c", "x = \"\\\\\" "},  // an escaped backslash, then the string ends
  };
  for (const Case& c : cases) EXPECT_EQ(strip_comment(c.line), c.kept) << c.line;
}

// Blanks outside the quotes are dropped, and the accepted escapes are backslash, double quote, n,
// r and t. A lone quote is refused because one character cannot both open and close the string.
TEST(ModText, ParseStringAcceptsFiveEscapesOnly) {
  struct Case {
    const char* value;
    bool ok;
    const char* out;
  } cases[] = {
      {"  \"abc\"  ", true, "abc"},
      {"\"\"", true, ""},
      {"\"a\\\\b\\\"c\\nd\\re\\tf\"", true, "a\\b\"c\nd\re\tf"},
      {"\"a\"b\"", true, "a\"b"},  // an unescaped inner quote is copied
      {"\"abc\\\"", false, ""},    // the closing quote is escaped
      {"\"\\u0041\"", false, ""},
      {"'abc'", false, ""},
      {"abc", false, ""},
      {"\"", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(parse_string(c.value, out), c.ok) << c.value;
    // The text in a refused row is only a filler: nothing is promised here about the output after
    // a refusal.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.value;
    }
  }
}

TEST(ModText, NumbersAndBooleans) {
  // Both ends of the signed 64-bit range are accepted, and one past the maximum is refused instead
  // of wrapping. Only decimal digits with an optional sign count, so 1e3 and 1_000 fail as a whole
  // instead of giving 1.
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {" +42 ", true, 42},
      {"0x10", false, 0},
      {"1e3", false, 0},
      {"1_000", false, 0},
      {"\"5\"", false, 0},
      {"", false, 0},
  };
  for (const IntCase& c : ints) {
    int64_t v = 0;
    EXPECT_EQ(parse_int(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Despite the function's name the prefix picks the base: 0x8000 is hexadecimal, 010 is octal and
  // gives 8, and 123 is decimal. 4294967296 is 2 to the power 32, the first value that no longer
  // fits. Double quotes around the number are allowed, single quotes are not.
  struct HexCase {
    const char* text;
    bool ok;
    uint32_t value;
  } hexes[] = {
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"4294967296", false, 0},
      {"0x", false, 0},
      {"010", true, 8},
      {"\" 0x8000 \"", true, 0x8000},
      {"'0x10'", false, 0},
      {"123", true, 123},
      {"\"\"", false, 0},
      {"12abc", false, 0},
  };
  for (const HexCase& c : hexes) {
    uint32_t v = 0;
    EXPECT_EQ(parse_hex_u32(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Starts as the opposite of the parsed value, so the check below proves that the parser wrote
  // it.
  bool b = true;
  EXPECT_TRUE(parse_bool(" false ", b));
  EXPECT_FALSE(b);
  for (const char* bad : {"True", "1", "yes", ""}) {
    b = true;
    EXPECT_FALSE(parse_bool(bad, b)) << bad;
    EXPECT_TRUE(b) << "a refused bool leaves the output alone";
  }
}

TEST(ModText, RequirementLists) {
  std::vector<std::string> out;
  ASSERT_TRUE(parse_requirements("a.b/c, d/e\t", out));
  EXPECT_EQ(out, (std::vector<std::string>{"a.b/c", "d/e"}));
  // One bad shape per entry: an empty list, two slashes, an empty half on either side, an empty
  // piece after or between commas, and no slash at all.
  for (const char* bad : {"", "a/b/c", "/a", "a/", "a/b,", "a/b,,c/d", "ab"}) {
    EXPECT_FALSE(parse_requirements(bad, out)) << bad;
  }
  EXPECT_FALSE(parse_requirements("a/b, c/d/e", out));
  // The vector still held results of earlier calls, so this also shows that each call starts from
  // an empty list.
  EXPECT_EQ(out, (std::vector<std::string>{"a/b"})) << "the pieces before the bad one stay";
}

TEST(ModText, WramPredicateAndBootPokes) {
  uint32_t address = 0;
  uint8_t value = 0;
  // Work RAM is 128 KiB, so 0x1FFFF is its last offset and 0x20000 the first one outside. The
  // value must fit a byte: 0xFF passes and 256 does not.
  EXPECT_TRUE(parse_wram_predicate("0x1FFFF=0xFF", address, value));
  EXPECT_EQ(address, 0x1FFFFu);
  EXPECT_EQ(value, 0xFF);
  EXPECT_FALSE(parse_wram_predicate("0x20000=1", address, value));
  EXPECT_FALSE(parse_wram_predicate("0x10=256", address, value));
  EXPECT_FALSE(parse_wram_predicate("0x10", address, value));

  std::vector<BootPoke> pokes;
  // Unlike a requirement list, a poke list may be empty and may end in a comma.
  EXPECT_TRUE(parse_boot_pokes("", pokes));
  EXPECT_TRUE(parse_boot_pokes("0xFFFFFF=1,", pokes));
  ASSERT_EQ(pokes.size(), 1u);
  EXPECT_EQ(pokes[0].address, 0xFFFFFFu);
  // Addresses have 24 bits: 0xFFFFFF is the last one and 0x1000000 is one too many.
  EXPECT_FALSE(parse_boot_pokes("0x1000000=1", pokes));
  std::string eight = "1=1,2=2,3=3,4=4,5=5,6=6,7=7,8=8";
  EXPECT_TRUE(parse_boot_pokes(eight, pokes));
  // Eight is the limit. The count also shows that the entry from the earlier call was replaced,
  // not added to.
  EXPECT_EQ(pokes.size(), 8u);
  EXPECT_FALSE(parse_boot_pokes(eight + ",9=9", pokes));
  EXPECT_FALSE(parse_boot_pokes("1=1, 2", pokes));
}

// Each text goes through both checks, which are independent: 64 letters a pass as an id and as a
// digest, while 65 of them are still an id but no digest. Ids have 1 to 96 characters and no dot
// at either end, though two dots in the middle pass. A digest needs exactly 64 lower-case hex
// digits, so the row ending in g fails on its last character alone.
TEST(ModText, IdentifierAndDigestRules) {
  std::string hex64(64, 'a');
  struct Case {
    std::string text;
    bool id, sha256;
  } cases[] = {
      {"a", true, false},
      {std::string(96, 'x'), true, false},
      {std::string(97, 'x'), false, false},
      {"", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"-a_", true, false},
      {"a..b", true, false},
      {"Abc", false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {hex64, true, true},
      {std::string(64, 'A'), false, false},
      {std::string(63, 'a'), true, false},
      {std::string(65, 'a'), true, false},
      {std::string(63, 'a') + "g", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_id(c.text), c.id) << c.text;
    EXPECT_EQ(valid_sha256(c.text), c.sha256) << c.text;
  }
  EXPECT_TRUE(valid_sha1(std::string(40, '0')));
  EXPECT_FALSE(valid_sha1(std::string(40, 'F')));
  EXPECT_FALSE(valid_sha1(std::string(41, '0')));
}
