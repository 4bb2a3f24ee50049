// Text translation: the table reader (sections, keys, value syntax, comments,
// failures with their line), the language chain and the glyph encoder, the
// frame step on fake ROM, work RAM and VRAM across language switches, and the
// identity and JSON status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/translation/text_xlate.h"
#include "tests/modkit/mod_fixture.h"
#include "tests/support/json.h"

namespace fs = std::filesystem;
using namespace TextXlate;

namespace {

// The translation state is global to the process, so each test gets its own scratch folder and
// ends with a shutdown. IdentityAndStatus needs this: it expects empty counters and the language
// "off" before it loads anything.
class XlateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = modtest::scratch_dir("xlate"); }
  void TearDown() override {
    // Done here and not at the end of each test, because TearDown also runs after a failed ASSERT
    // has left the test body early.
    snes_text_xlate_shutdown_c();
    fs::remove_all(dir_);
  }
  // The counter gives each table of a test a new file name, so a path found in an error message
  // belongs to that load and not to an earlier one.
  std::string table(const std::string& text) {
    std::string path = (dir_ / ("t" + std::to_string(n_++) + ".toml")).string();
    modtest::write_file(path, text);
    return path;
  }
  // Returns the result of the init call, so tests can expect refusals as well. The temporary path
  // string lives until that call has returned.
  bool load(const std::string& text, const char* language = "fr") {
    return snes_text_xlate_init_c(table(text).c_str(), language);
  }
  fs::path dir_;
  int n_ = 0;
};

using Bytes = std::vector<uint8_t>;

TEST_F(XlateTest, ReaderTable) {
  const struct {
    const char* what;
    const char* text;
    bool ok;
    const char* error;
  } cases[] = {
      {"empty", "", true, ""},
      {"comments only", "# a comment\n   # another\n\n", true, ""},
      {"single brackets", "# one\n\n[glyph]\nchar = \"a\"\n", false, "3: invalid translation line 3"},
      {"a line without =", "default_lang = \"de\"\n[[rom_patch]]\naddr 5\n", false, "3: invalid translation line 3"},
      {"CRLF lines", "default_lang = \"de\"\r\n[[glyph]]\r\nchar = \"a\"\r\nhex = \"01\"\r\n", true, ""},
  };
  for (const auto& c : cases) {
    // The load has to come first: the expected message is built from the table_path that this call
    // sets, even when it refuses the table.
    EXPECT_EQ(load(c.text), c.ok) << c.what;
    // A refusal names the table and the line.
    const std::string expected = c.ok ? "" : state().table_path + ":" + c.error;
    EXPECT_EQ(snes_text_xlate_last_error_c(), expected) << c.what;
    EXPECT_EQ(state().loaded, c.ok) << c.what;
  }
  EXPECT_FALSE(snes_text_xlate_init_c("", "fr"));
  EXPECT_STREQ(snes_text_xlate_last_error_c(), "missing translation table path");
  const std::string missing = (dir_ / "none.toml").string();
  EXPECT_FALSE(snes_text_xlate_init_c(missing.c_str(), "fr"));
  EXPECT_EQ(std::string(snes_text_xlate_last_error_c()), "cannot open translation table: " + missing);
  // On POSIX systems a folder can be opened for reading although its content cannot be read as a
  // file, so a successful open alone does not prove a table.
  EXPECT_FALSE(snes_text_xlate_init_c(dir_.c_str(), "fr")) << "a folder is no table";

  // What a table that fails part-way read is kept, but nothing is applied.
  EXPECT_FALSE(load("[[rom_patch]]\naddr = 4\nbroken\n[[rom_patch]]\n"));
  ASSERT_EQ(state().rom_patches.size(), 1u);
  EXPECT_EQ(state().rom_patches[0].address, 4u);
}

TEST_F(XlateTest, KeysAndValues) {
  ASSERT_TRUE(load("default_lang = \"de\"\n"
                   "fallback_fr = \"de\"   # a comment after the value\n"
                   "it_fallback = \"fr\"\n"
                   "fallback_ = \"en\"\n"
                   "_fallback = \"xx\"\n"
                   "fallback_es_fallback = \"it\"\n"
                   "[[glyph]]\nchar = \"é\"\nhex = \"E9 01\"\n"
                   "[[glyph]]\nutf8 = \"é\"\nbytes_hex = \"FF\"\n"  // a second é: the first wins
                   "[[glyph]]\nchar = \"ü\"\n"                       // no bytes: dropped
                   "[[glyph]]\nhex = \"02\"\n"                       // no text: dropped
                   "[[unknown]]\naddr = 1\n"
                   "[[]]\ndefault_lang = \"en\"\n"
                   "[[ram_patch]]\naddr = 0x7E2000\nsrc_hex = \"de-ad:be_ef\"\nfr_hex = \"01020304\"\n"
                   "de = \"a#b\"  # the first # is inside the string\n"
                   "it = \"q\\\"x\\\\y\\n\"\n"
                   "es = \"bad \\q escape\"\n"
                   "guard_hex = \"0\"\n"
                   "[[entry]]\naddress = 8265728\n"
                   "[[glyph_label]]\naddr = \"12\"\nsource_hex = \"0A0b\"\n"
                   "[[vram_patch]]\naddr = 0x10000000000\nguard_address = 0X20\nguard_hex = \"\"\n"));
  State& st = state();
  EXPECT_EQ(st.default_language, "en") << "an empty section name goes back to the top level";
  // The size is checked before the lookups below, because operator[] would add a missing language
  // and change the count. The four keys are "fr", "it", "" and "es_fallback"; "_fallback" neither
  // adds one nor replaces the "en" under "".
  EXPECT_EQ(st.fallbacks.size(), 4u);
  EXPECT_EQ(st.fallbacks["fr"], "de");
  EXPECT_EQ(st.fallbacks["it"], "fr");
  EXPECT_EQ(st.fallbacks[""], "en");
  // "fallback_es_fallback" fits both spellings. Taking off the prefix leaves "es_fallback"; taking
  // off the suffix first would have left "fallback_es".
  EXPECT_EQ(st.fallbacks["es_fallback"], "it") << "the prefix is tried first";
  // Four glyph rows were given and the two with both a text and bytes remain. The repeated "é"
  // stays in the list as a second entry.
  ASSERT_EQ(st.glyphs.size(), 2u);
  EXPECT_EQ(st.glyphs[0].bytes, (Bytes{0xE9, 0x01}));
  // [[ram_patch]], [[entry]] and [[glyph_label]] rows all land in this one list, in table order;
  // kind keeps the section name they came from.
  ASSERT_EQ(st.ram_patches.size(), 3u);
  const Patch& p = st.ram_patches[0];
  EXPECT_EQ(p.kind, "ram_patch");
  EXPECT_EQ(p.address, 0x7E2000u);
  // Hyphen, colon and underscore between the digits are skipped, as is the space in "E9 01".
  EXPECT_EQ(p.source, (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(p.language_bytes.at("fr"), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(p.language_texts.at("de"), "a#b");
  EXPECT_EQ(p.language_texts.at("it"), "q\"x\\y\n");
  EXPECT_EQ(p.language_texts.count("es"), 0u) << "an unknown escape makes the value invalid";
  EXPECT_TRUE(p.guard.empty()) << "an odd digit count is not hex";
  EXPECT_EQ(p.language_texts.at("guard_hex"), "0") << "a value that is no hex falls through to a text";
  EXPECT_EQ(st.ram_patches[1].kind, "entry");
  // 126 * 65536 + 8192 is 8265728, which is 0x7E2000.
  EXPECT_EQ(st.ram_patches[1].address, 0x7E2000u) << "decimal and hex name the same address";
  EXPECT_EQ(st.ram_patches[2].address, 0u) << "a quoted number is not an address";
  EXPECT_EQ(st.ram_patches[2].language_texts.at("addr"), "12");
  EXPECT_EQ(st.ram_patches[2].source, (Bytes{0x0A, 0x0B}));
  ASSERT_EQ(st.vram_patches.size(), 1u);
  EXPECT_EQ(st.vram_patches[0].address, 0u) << "above 32 bits: not an address";
  // The prefix may be a capital 0X, and the guard has its own address apart from the one being
  // patched.
  EXPECT_EQ(st.vram_patches[0].guard_address, 0x20u);
  EXPECT_TRUE(st.rom_patches.empty());

  // 4294967295 is the largest value 32 bits hold; one more must be refused, not wrapped round to
  // 0. Blanks around a number are allowed, but a sign, a prefix without digits or trailing letters
  // refuse the whole text.
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } numbers[] = {{"0x7E2000", true, 0x7E2000}, {" 42 ", true, 42}, {"4294967295", true, 0xFFFFFFFF},
                 {"4294967296", false, 0}, {"-1", false, 0}, {"+5", false, 0}, {"0x", false, 0},
                 {"12abc", false, 0}, {"\"12\"", false, 0}, {"", false, 0}};
  for (const auto& n : numbers) {
    uint32_t v = 0;
    EXPECT_EQ(parse_u32(n.text, v), n.ok) << n.text;
    // The value is compared only on success, so the test promises nothing about what a refused
    // text leaves in v.
    if (n.ok) {
      EXPECT_EQ(v, n.value) << n.text;
    }
  }
  std::string s;
  EXPECT_TRUE(parse_string("\"\"", s));
  EXPECT_EQ(s, "");
  // Only the first and the last character count as delimiters. The text between them is a"b, and
  // its quote needs no backslash.
  EXPECT_TRUE(parse_string("\"a\"b\"", s)) << "an inner quote is an ordinary character";
  EXPECT_EQ(s, "a\"b");
  EXPECT_FALSE(parse_string("\"ab\\\"", s)) << "a backslash with nothing left before the closing quote";
  // A single quote character cannot be both the opening and the closing one.
  EXPECT_FALSE(parse_string("\"", s));
  // A refused value is ignored whole: the glyph keeps its earlier text.
  ASSERT_TRUE(load("[[glyph]]\nchar = \"a\"\nchar = \"b\\q\"\nhex = \"01\"\n"));
  // "b\q" is refused without clearing the text, so "a" and the hex bytes still make a complete
  // glyph.
  ASSERT_EQ(state().glyphs.size(), 1u);
  EXPECT_EQ(state().glyphs[0].text, "a");
}

TEST_F(XlateTest, ChainAndEncoder) {
  ASSERT_TRUE(load("fallback_fr = \"de\"\nfallback_de = \"fr\"\nfallback_it = \"off\"\n"
                   "[[glyph]]\nchar = \"ß\"\nhex = \"A0A1\"\n"));
  // "fr" and "de" name each other. The chain stops at the first code it already holds; without
  // that rule this table would make it run for ever.
  EXPECT_EQ(language_chain("fr"), (std::vector<std::string>{"fr", "de"}));
  // "off" as a fallback ends the chain and does not become a member of it.
  EXPECT_EQ(language_chain("it"), (std::vector<std::string>{"it"}));
  EXPECT_TRUE(language_chain("off").empty());
  // This table sets no default_lang, so the "en" here is the built-in default.
  EXPECT_EQ(language_chain(""), (std::vector<std::string>{"en"})) << "the default language stands in";

  Bytes out;
  std::string error;
  EXPECT_TRUE(encode_text("AB", out, &error));
  // Plain ASCII needs no glyph row: "A" goes out as its own code, 0x41.
  EXPECT_EQ(out, (Bytes{0x41, 0x42}));
  EXPECT_TRUE(encode_text("ßA", out, &error));
  // The output is replaced and not appended to: the 41 42 of the previous call is gone. The
  // longest run of text a glyph names is taken as one character, so the two UTF-8 bytes of "ß"
  // give A0 A1.
  EXPECT_EQ(out, (Bytes{0xA0, 0xA1, 0x41}));
  EXPECT_FALSE(encode_text("Aö", out, &error));
  EXPECT_EQ(error, "missing glyph mapping for 'ö'");
  EXPECT_FALSE(encode_text("A\xC3", out, &error)) << "a cut character is its lead byte alone";
  EXPECT_EQ(error, "missing glyph mapping for '\xC3'");
  // The error pointer may be null, and an empty text is a success that also clears what an earlier
  // call left in the output.
  EXPECT_TRUE(encode_text("", out, nullptr));
  EXPECT_TRUE(out.empty());
}

// ---- the frame step

struct Console {
  Bytes rom = Bytes(0x10000, 0);
  // 0x20000 bytes are the 128 KiB of SNES work RAM. VRAM below is 64 KiB, held as 0x8000 words of
  // 16 bits.
  Bytes wram = Bytes(0x20000, 0);
  std::vector<uint16_t> vram = std::vector<uint16_t>(0x8000, 0);
  // The pointers lead into this object's vectors, so the Console must outlive the call. Only the
  // ROM passes a size; the other two are expected to have their full fixed sizes.
  Memory memory() { return Memory{rom.data(), rom.size(), wram.data(), vram.data()}; }
  std::string rom_at(size_t at, size_t n) const { return std::string(rom.begin() + at, rom.begin() + at + n); }
  std::string wram_at(size_t at, size_t n) const { return std::string(wram.begin() + at, wram.begin() + at + n); }
  // Takes byte addresses while the store holds words: an even address is the low half and an odd
  // one the high half. Byte 0x41 is the high half of word 0x20.
  std::string vram_at(size_t at, size_t n) const {
    std::string s;
    for (size_t i = at; i < at + n; i++) s += char(i & 1 ? vram[i / 2] >> 8 : vram[i / 2] & 0xFF);
    return s;
  }
  // Changes one half of a word and keeps the other. "ABC" at 0x41 puts A in the high half of word
  // 0x20, then B and C in the low and high halves of word 0x21.
  void put_vram(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); i++) {
      uint16_t& w = vram[(at + i) / 2];
      w = (at + i) & 1 ? uint16_t((w & 0xFF) | uint8_t(s[i]) << 8) : uint16_t((w & 0xFF00) | uint8_t(s[i]));
    }
  }
};

// Shared by the frame test and the status test. The latter pins the number of rows of each kind,
// so a row added here changes the counts expected there.
const char* kTable =
    "fallback_fr = \"de\"\n"
    "[[glyph]]\nchar = \"Ü\"\nhex = \"55\"\n"
    "[[rom_patch]]\naddr = 0x100\nsrc_hex = \"48 45 4C 4C 4F\"\nfr = \"SALUT\"\nde = \"HALLO\"\n"
    "[[rom_patch]]\naddr = 0x200\nsrc_hex = \"4F 4B\"\nfr = \"ÖK\"\nde = \"JA\"\n"  // no glyph for Ö: de
    "[[rom_patch]]\naddr = 0x300\nsrc_hex = \"59 45 53\"\nit = \"SI!\"\n"          // no fr/de: the source
    "[[rom_patch]]\naddr = 0xFFFFFFF0\nsrc_hex = \"00000000000000000000000000000000\"\nfr_hex = "
    "\"11111111111111111111111111111111\"\n"
    "[[ram_patch]]\naddr = 0x7E2000\nsrc_hex = \"4E 4F\"\nfr = \"NÜ\"\nde = \"NE\"\n"
    "[[ram_patch]]\naddr = 0xFFFFFFF0\nsrc_hex = \"00\"\nfr_hex = \"01\"\n"
    "[[vram_patch]]\naddr = 0x41\nsrc_hex = \"41 42 43\"\nfr = \"XYZ\"\nde = \"UVW\"\n"
    "[[vram_patch]]\naddr = 0x81\nsrc_hex = \"00 00\"\nfr = \"GG\"\nguard_address = 0x90\nguard_hex = \"7F\"\n";

// One console goes through the whole sequence, and each block starts from the bytes the previous
// one left, so the blocks cannot be reordered or run alone.
TEST_F(XlateTest, FrameStepAcrossLanguageSwitches) {
  Console c;
  std::memcpy(&c.rom[0x100], "HELLO", 5);
  std::memcpy(&c.rom[0x200], "OK", 2);
  std::memcpy(&c.rom[0x300], "YES", 3);
  std::memcpy(&c.wram[0x2000], "NO", 2);
  c.put_vram(0x41, "ABC");
  c.put_vram(0x81, "qq");  // not a known form, but the guard holds
  c.put_vram(0x90, "\x7F");
  // Taken before the first frame step, as the reference for the end of the ROM.
  Console untouched_tail = c;

  frame_step(c.memory());
  EXPECT_EQ(c.rom_at(0x100, 5), "HELLO") << "nothing before a table is loaded";

  ASSERT_TRUE(load(kTable, "fr"));
  frame_step(c.memory());
  EXPECT_EQ(c.rom_at(0x100, 5), "SALUT");
  EXPECT_EQ(c.rom_at(0x200, 2), "JA") << "fr cannot be encoded: the chain goes on to de";
  // The message from the failed "fr" attempt stays readable although the patch was then written in
  // "de".
  EXPECT_STREQ(snes_text_xlate_last_error_c(), "missing glyph mapping for '\xC3\x96'");
  EXPECT_EQ(c.rom_at(0x300, 3), "YES");
  // "Ü" takes two bytes in UTF-8 but its glyph is the single byte 0x55, which is "U" in ASCII, so
  // "NÜ" fills exactly the two bytes of "NO".
  EXPECT_EQ(c.wram_at(0x2000, 2), "NU");
  EXPECT_EQ(c.vram_at(0x41, 3), "XYZ") << "an odd byte address starts in a high half";
  // Byte 0x40 shares word 0x20 with the first patched byte and must survive the write.
  EXPECT_EQ(c.vram_at(0x40, 1), std::string(1, '\0'));
  EXPECT_EQ(c.vram_at(0x81, 2), "GG") << "the guard holds: no known form needed";
  // The sum is 0x100000000, whose low 32 bits are 0. A range check done in 32 bits would take the
  // patch as inside the ROM.
  EXPECT_EQ(c.rom_at(0xFFF0, 16), untouched_tail.rom_at(0xFFF0, 16)) << "0xFFFFFFF0 + 16 does not wrap";
  // The two writes are "SALUT" and "JA". "YES" already holds what is wanted and the patch at
  // 0xFFFFFFF0 lies outside, so neither is counted. For VRAM the two are "XYZ" and "GG".
  EXPECT_EQ(state().rom_applies, 2u);
  EXPECT_EQ(state().vram_applies, 2u);

  // The game writes its own text again: RAM is checked every frame, VRAM only
  // after a VRAM write was reported.
  std::memcpy(&c.wram[0x2000], "NO", 2);
  c.put_vram(0x41, "ABC");
  frame_step(c.memory());
  EXPECT_EQ(c.wram_at(0x2000, 2), "NU");
  EXPECT_EQ(c.vram_at(0x41, 3), "ABC");
  // Nothing but this report differs from the frame before, and it is enough to bring the VRAM
  // patch back.
  snes_text_xlate_on_vram_write_c(0);
  frame_step(c.memory());
  EXPECT_EQ(c.vram_at(0x41, 3), "XYZ");

  std::memcpy(&c.rom[0x100], "WORLD", 5);  // foreign bytes are never replaced
  snes_text_xlate_set_language_c("de");
  frame_step(c.memory());
  EXPECT_EQ(c.rom_at(0x100, 5), "WORLD");
  EXPECT_EQ(c.rom_at(0x200, 2), "JA");
  // The bytes were "NU", the French form, and not the source "NO". A patch has to recognise every
  // language's form, or a switch would find its own earlier output foreign.
  EXPECT_EQ(c.wram_at(0x2000, 2), "NE") << "another language's form is a known form";
  // No VRAM write was reported since the last frame; the language switch itself makes the next
  // step check VRAM again.
  EXPECT_EQ(c.vram_at(0x41, 3), "UVW");

  // Puts a known form back in place of "WORLD", which would otherwise be left alone when the
  // language goes off.
  std::memcpy(&c.rom[0x100], "HALLO", 5);
  snes_text_xlate_set_language_c(nullptr);  // off
  frame_step(c.memory());
  EXPECT_EQ(c.rom_at(0x100, 5), "HELLO") << "off puts the game's own bytes back";
  EXPECT_EQ(c.rom_at(0x200, 2), "OK");
  EXPECT_EQ(c.wram_at(0x2000, 2), "NE") << "RAM and VRAM keep what they hold";
  EXPECT_EQ(c.vram_at(0x41, 3), "UVW");
  // 0xFFFFFFF0 cut down to the size of work RAM would be 0x1FFF0. The byte is still 0, so the
  // second RAM patch was refused and not folded into range.
  EXPECT_EQ(c.wram[0x1FFF0], 0);

  // Two spellings of one work RAM byte.
  ASSERT_TRUE(load("[[ram_patch]]\naddr = 0x002000\nsrc_hex = \"4E45\"\nfr = \"OK\"\n", "fr"));
  // Address 0x002000 reaches the same offset 0x2000 as 0x7E2000 did before. Its source 4E 45 is
  // the "NE" that the German step left there.
  frame_step(c.memory());
  EXPECT_EQ(c.wram_at(0x2000, 2), "OK");
  // Earlier frames had already written to work RAM, so a count of one shows that a load starts the
  // counters again.
  EXPECT_EQ(state().ram_applies, 1u);

  frame_step(Memory{});  // no console: nothing to do, nothing breaks
  snes_text_xlate_on_frame_c();
}

TEST_F(XlateTest, IdentityAndStatus) {
  char buf[512];
  EXPECT_EQ(snes_text_xlate_identity_c(buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "off");
  EXPECT_EQ(snes_text_xlate_identity_c(nullptr, 8), 0);
  // Without a command the status object is returned; "stats" below gives the same length.
  int n = snes_text_xlate_debug_json_c(nullptr, buf, sizeof buf);
  EXPECT_EQ(std::string(buf),
            "{\"ok\":true,\"language\":\"off\",\"effective_language\":\"off\",\"table\":\"\",\"rom_patches\":0,"
            "\"ram_patches\":0,\"vram_patches\":0,\"glyphs\":0,\"language_fallbacks\":0,\"rom_applies\":0,"
            "\"ram_applies\":0,\"vram_applies\":0}");
  EXPECT_EQ(n, (int)std::strlen(buf));
  EXPECT_EQ(snes_text_xlate_debug_json_c("reload", buf, sizeof buf), 48);
  EXPECT_STREQ(buf, "{\"ok\":false,\"error\":\"unsupported xlate command\"}");
  char small[10];
  // Nine characters and the terminator fit into the buffer, but the return value is the length of
  // the whole text, so a caller can see that it was cut.
  EXPECT_EQ(snes_text_xlate_debug_json_c("stats", small, sizeof small), n) << "the full length";
  EXPECT_STREQ(small, "{\"ok\":tru");
  EXPECT_EQ(snes_text_xlate_debug_json_c("stats", nullptr, 100), 0);

  // A language and a path with quotes, backslashes and control bytes still
  // give valid JSON that reads back to the same texts.
  const std::string odd_dir = (dir_ / "a\"b\\c\x01").string();
  // Quote, backslash and control byte are legal in POSIX file names, so such a path can really
  // reach the status text.
  fs::create_directories(odd_dir);
  const std::string path = odd_dir + "/t.toml";
  modtest::write_file(path, kTable);
  ASSERT_TRUE(snes_text_xlate_init_c(path.c_str(), "fr\t\x1f"));
  n = snes_text_xlate_debug_json_c("stats", buf, sizeof buf);
  // The return value is the full length, so this check proves that the JSON was not cut before it
  // is parsed.
  ASSERT_LT(n, (int)sizeof buf);
  zvtest::Json json;
  std::string error;
  ASSERT_TRUE(zvtest::json_parse(buf, &json, &error)) << error << "\n" << buf;
  EXPECT_EQ(json.get("language")->str, "fr\t\x1f");
  // This code is not "fr", so the table's fallback for "fr" does not apply and the chain is the
  // code alone.
  EXPECT_EQ(json.get("effective_language")->str, "fr\t\x1f");
  EXPECT_EQ(json.get("table")->str, path);
  // Counts the rows that were read, including the one at 0xFFFFFFF0 that can never be applied.
  EXPECT_EQ(json.get("rom_patches")->as_int(), 4);
  EXPECT_EQ(json.get("ram_patches")->as_int(), 2);
  EXPECT_EQ(json.get("vram_patches")->as_int(), 2);
  EXPECT_EQ(json.get("glyphs")->as_int(), 1);
  EXPECT_EQ(json.get("language_fallbacks")->as_int(), 1);

  snes_text_xlate_set_language_c("fra");
  char three[3];
  // Unlike the JSON call, this one returns the number of characters written: two of "fra" fit
  // beside the terminator, and the result is 2, not 3.
  EXPECT_EQ(snes_text_xlate_identity_c(three, 3), 2);
  EXPECT_STREQ(three, "fr");
  snes_text_xlate_set_language_c("fr");
  snes_text_xlate_debug_json_c("stats", buf, sizeof buf);
  ASSERT_TRUE(zvtest::json_parse(buf, &json, &error));
  EXPECT_EQ(json.get("effective_language")->str, "de") << "the last code of the chain";
  // TearDown shuts down once more after this, so a second shutdown in a row has to be harmless.
  snes_text_xlate_shutdown_c();
  EXPECT_EQ(snes_text_xlate_identity_c(buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "off");
}

}  // namespace
