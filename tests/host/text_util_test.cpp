// Text helpers, whole-file reads, the byte buffer, BPS patches made by a small
// encoder here (and damaged ones), and the packed-block lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hostbase/text_util.h"
#include "base/digest.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace {

// The tokenisers cut the text in place, so each input is a writable array. A trailing delimiter
// still yields one last empty token; only then does the cursor become null, and a further call
// returns null.
TEST(TextUtil, Tokenisers) {
  char a[] = "a, b,";
  char* c = a;
  EXPECT_STREQ(NextDelim(&c, ','), "a");
  EXPECT_STREQ(NextDelim(&c, ','), "b");
  EXPECT_STREQ(NextDelim(&c, ','), "");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(NextDelim(&c, ','), nullptr);

  // A line holding only blanks comes back as "" and not as null, so a caller has to look at the
  // cursor to know the text is over. The last line needs no line break.
  char lines[] = "  key = value #note\r\nnext\n\t\r\nlast";
  c = lines;
  EXPECT_STREQ(NextLineStripComments(&c), "key = value");
  EXPECT_STREQ(NextLineStripComments(&c), "next");
  EXPECT_STREQ(NextLineStripComments(&c), "");
  EXPECT_STREQ(NextLineStripComments(&c), "last");
  EXPECT_EQ(c, nullptr);

  // Blanks after the closing quote are skipped as well, which leaves the cursor on the next word.
  // Without a closing quote, the rest of the text is the string.
  char q[] = "  \"a b\" c";
  c = q;
  EXPECT_STREQ(NextPossiblyQuotedString(&c), "a b");
  EXPECT_STREQ(c, "c");
  EXPECT_STREQ(NextPossiblyQuotedString(&c), "c");
  char unterminated[] = "\"x y";
  c = unterminated;
  EXPECT_STREQ(NextPossiblyQuotedString(&c), "x y");

  char kv[] = "key\t=  value";
  char* v = SplitKeyValue(kv);
  EXPECT_STREQ(kv, "key");
  EXPECT_STREQ(v, "value");
  char nokv[] = "no equals";
  EXPECT_EQ(SplitKeyValue(nokv), nullptr);
}

TEST(TextUtil, PathsAndPrefixes) {
  // The last separator of either kind ends the folder part, even in a path that mixes both. A base
  // with no separator gives the name alone.
  const struct {
    const char *base, *name, *out;
  } paths[] = {{"dir\\sub/config.ini", "x.ini", "dir\\sub/x.ini"},
               {"dir/sub\\config.ini", "x.ini", "dir/sub\\x.ini"},
               {"config.ini", "x.ini", "x.ini"},
               {"", "/abs.ini", "/abs.ini"}};
  for (auto& p : paths) {
    char* out = ReplaceFilenameWithNewPath(p.base, p.name);
    EXPECT_STREQ(out, p.out);
    // The result is a heap string that the caller frees.
    std::free(out);
  }
  // A match returns a pointer to what follows the prefix, so an empty prefix returns the whole
  // text. Text shorter than the prefix gives null. SkipPrefix differs in that it minds case.
  EXPECT_STREQ(StringStartsWithNoCase("SHIFT+x", "shift+"), "x");
  EXPECT_EQ(StringStartsWithNoCase("Shif", "shift+"), nullptr);
  EXPECT_STREQ(StringStartsWithNoCase("abc", ""), "abc");
  EXPECT_EQ(SkipPrefix("Shift+x", "shift+"), nullptr);
  EXPECT_STREQ(SkipPrefix("!include a", "!include "), "a");
  EXPECT_TRUE(StringEqualsNoCase("KeyMap", "KEYMAP"));
  EXPECT_FALSE(StringEqualsNoCase("KeyMap", "KeyMap2"));

  char* field = nullptr;
  StrSet(&field, "one");
  StrSet(&field, "two");
  EXPECT_STREQ(field, "two");
  StrSet(&field, nullptr);
  EXPECT_EQ(field, nullptr);
}

TEST(TextUtil, ParseBoolWords) {
  const struct {
    const char* text;
    bool accepted, value;
  } cases[] = {{"TRUE", true, true}, {"Yes", true, true}, {"oFf", true, false}, {"0", true, false},
               {"1", true, true},    {"no", true, false}, {"on", true, true},   {"2", false, false},
               {"y", false, false},  {"true ", false, false}, {"", false, false}};
  for (auto& c : cases) {
    // Starting from the opposite of the listed value makes a missing write show on accepted words
    // and a stray write show on refused ones.
    bool out = !c.value;  // must stay untouched on rejection
    EXPECT_EQ(ParseBool(c.text, &out), c.accepted) << c.text;
    EXPECT_EQ(out, c.accepted ? c.value : !c.value) << c.text;
    // With a null output pointer the return value is the parsed value itself: "oFf" is accepted,
    // yet this call returns false, just as it does for a word that is refused.
    EXPECT_EQ(ParseBool(c.text, nullptr), c.accepted && c.value) << c.text;
  }
}

TEST(TextUtil, ReadWholeFileAndByteArray) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  // The length of 5 is passed because the text holds a zero byte, at which a plain C string would
  // end after "a".
  zvtest::write_scratch_file("f.bin", std::string("a\0b\r\n", 5));
  size_t n = 0;
  u8* buf = ReadWholeFile("f.bin", &n);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(n, 5u);
  // Six bytes are compared for a size of 5: the buffer carries a zero after the data that the size
  // doesn't count.
  EXPECT_EQ(std::memcmp(buf, "a\0b\r\n\0", 6), 0);
  std::free(buf);
  EXPECT_EQ(ReadWholeFile("missing.bin", &n), nullptr);
  ReadWholeFileFailure failure;
  EXPECT_EQ(ReadWholeFileChecked("missing.bin", &n, &failure), nullptr);
  EXPECT_EQ(failure, kReadMissing);
  // A folder is no file to read.
  EXPECT_EQ(ReadWholeFileChecked(dir.str().c_str(), &n, &failure), nullptr);
  // The folder exists, so the reason differs from that of a missing file.
  EXPECT_EQ(failure, kReadOpenFailed);
  EXPECT_EQ(ReadWholeFile(dir.str().c_str(), &n), nullptr);

  ByteArray array = {};
  // A thousand single appends force the array to grow from nothing many times over. The stored
  // values wrap at 256, so byte 999 holds 231.
  for (int i = 0; i < 1000; i++) ByteArray_AppendByte(&array, (u8)i);
  ByteArray_AppendData(&array, "xyz", 3);
  ASSERT_EQ(array.size, 1003u);
  EXPECT_GE(array.capacity, array.size);
  EXPECT_EQ(array.data[999], (u8)999);
  EXPECT_EQ(std::memcmp(array.data + 1000, "xyz", 3), 0);
  ByteArray_Resize(&array, 2);
  EXPECT_EQ(array.size, 2u);
  ByteArray_Destroy(&array);
  EXPECT_EQ(array.data, nullptr);
}

// ---- BPS ----

using Bytes = std::vector<u8>;

// Writes seven bits at a time, lowest first, with the top bit set on the last byte. Taking 1 off
// after each unfinished byte gives every value just one encoding: 127 is FF, 128 is 00 80 and 300
// is 2C 81.
void put_number(Bytes& out, u64 v) {
  for (;;) {
    u8 x = v & 0x7f;
    v >>= 7;
    if (v == 0) {
      out.push_back(0x80 | x);
      return;
    }
    out.push_back(x);
    v--;
  }
}

// Lowest byte first, as the footer's checksums are stored.
void put32(Bytes& out, u32 v) {
  for (int i = 0; i < 4; i++) out.push_back((u8)(v >> (8 * i)));
}

// One action of a patch, written as the format stores it.
struct Action {
  int kind;          // 0 SourceRead, 1 TargetRead, 2 SourceCopy, 3 TargetCopy
  u64 length;
  // Counted from where the previous copy of the same kind ended, with separate positions for
  // source and target that both start at 0.
  i64 offset;        // relative, for the copies
  std::string data;  // for TargetRead
};
Action source_read(u64 n) { return {0, n, 0, ""}; }
Action target_read(const std::string& s) { return {1, s.size(), 0, s}; }
// Declares more bytes than it supplies, to make a reader run off the end of the patch.
Action target_read_claiming(u64 n, const std::string& s) { return {1, n, 0, s}; }
Action source_copy(i64 offset, u64 n) { return {2, n, offset, ""}; }
Action target_copy(i64 offset, u64 n) { return {3, n, offset, ""}; }
using Actions = std::vector<Action>;

// A patch from `actions`, with sizes given; the footer holds the real CRCs of
// `source` and `target` and of the patch itself.
Bytes encode(const Bytes& source, const Bytes& target, const std::vector<Action>& actions,
             const std::string& metadata = "", u64 declared_target = ~0ull) {
  Bytes p = {'B', 'P', 'S', '1'};
  put_number(p, source.size());
  // The default of all ones means "use the real size of the target"; other values let a test
  // declare a false one.
  put_number(p, declared_target == ~0ull ? target.size() : declared_target);
  put_number(p, metadata.size());
  p.insert(p.end(), metadata.begin(), metadata.end());
  for (const Action& a : actions) {
    // The kind takes the low two bits and the length is stored less one, so source_read(3) gives 2
    // * 4 + 0 = 8. A length of 0 can't be expressed and would wrap.
    put_number(p, ((a.length - 1) << 2) | (u64)a.kind);
    if (a.kind == 1) p.insert(p.end(), a.data.begin(), a.data.end());
    // The sign goes in the lowest bit and the magnitude above it: 7 is stored as 14 and -10 as 21.
    if (a.kind >= 2) put_number(p, ((u64)(a.offset < 0 ? -a.offset : a.offset) << 1) | (a.offset < 0));
  }
  put32(p, crc32_compute(source.data(), source.size()));
  put32(p, crc32_compute(target.data(), target.size()));
  // This checksum has to come last, as it covers everything before it, the other two checksums
  // included.
  put32(p, crc32_compute(p.data(), p.size()));
  return p;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Applies and returns the target, or "(none)".
std::string apply_patch(const Bytes& source, const Bytes& patch, size_t* declared = nullptr) {
  size_t size = 0;
  u8* out = ApplyBps(source.data(), source.size(), patch.data(), patch.size(), &size);
  if (declared) *declared = size;
  // A refusal needs its own text because an empty target is a valid result and comes back as "".
  if (!out) return "(none)";
  std::string s((const char*)out, size);
  std::free(out);
  return s;
}

const Bytes kSource = bytes("abcdefghij");
// Every action kind: a read in place, literals, copies back and forth in the
// source, and an overlapping target copy that repeats one byte.
const Actions kEveryAction = {
    source_read(3), target_read("XYZ"), source_copy(7, 3), target_copy(8, 4), source_copy(-10, 2),
};
// Traced: "abc", then "XYZ", then "hij" from source 7 to 9, which leaves the source position at
// 10. The target copy starts at 8, the "j" just written, and repeats it four times. Going back 10
// from source position 10 gives "ab", for 15 bytes in all.
const Bytes kTarget = bytes("abcXYZhijjjjjab");

TEST(Bps, PatchesFromTheEncoderApplyExactly) {
  EXPECT_EQ(apply_patch(kSource, encode(kSource, kTarget, kEveryAction)), "abcXYZhijjjjjab");
  EXPECT_EQ(apply_patch(kSource, encode(kSource, kTarget, kEveryAction, "<meta>some notes</meta>")), "abcXYZhijjjjjab");
  const Bytes empty;
  EXPECT_EQ(apply_patch(kSource, encode(kSource, empty, Actions{})), "");
}

TEST(Bps, DamagedPatchesAreRefused) {
  Bytes good = encode(kSource, kTarget, kEveryAction);

  Bytes other_source = kSource;
  other_source[4] ^= 1;
  EXPECT_EQ(apply_patch(other_source, good), "(none)");

  Bytes bad_patch_crc = good;
  // Byte 8 is the header of the literal action, after 4 bytes of magic, three one-byte sizes and
  // the first action. The stored patch checksum is left as it was.
  bad_patch_crc[8] ^= 0x40;
  EXPECT_EQ(apply_patch(kSource, bad_patch_crc), "(none)");

  Bytes wrong_target = kTarget;
  wrong_target[0] = 'Q';  // footer claims another target
  // The actions still produce kTarget and the patch's own checksum is right, so only the check of
  // the finished target can catch this.
  EXPECT_EQ(apply_patch(kSource, encode(kSource, wrong_target, kEveryAction)), "(none)");

  Bytes bad_magic = good;
  bad_magic[3] = '2';
  EXPECT_EQ(apply_patch(kSource, bad_magic), "(none)");

  // Tries each proper prefix of a valid patch, down to a single byte.
  for (size_t cut = 1; cut < good.size(); cut++) {
    Bytes truncated(good.begin(), good.begin() + cut);
    EXPECT_EQ(apply_patch(kSource, truncated), "(none)") << cut;
  }
}

TEST(Bps, ActionsOutsideEitherBufferAreRefused) {
  // The footers carry correct checksums, so a wrong patch checksum can't be what refuses these
  // cases. For "write past the target", the two first actions fill all 8 bytes, and going back 4
  // in the source then offers a valid byte that would be the ninth.
  const Bytes src4 = bytes("abcd"), t8 = bytes("abcdabcd");
  const struct {
    const char* what;
    Bytes patch;
  } cases[] = {
      {"source read past the source", encode(src4, t8, Actions{source_read(8)})},
      {"target read past the patch", encode(src4, t8, Actions{target_read_claiming(100, "abc")}, "", 100)},
      {"source copy before the source", encode(src4, t8, Actions{source_copy(-1, 4), source_copy(0, 4)})},
      {"source copy past the source", encode(src4, t8, Actions{source_copy(1, 4), source_copy(0, 4)})},
      {"target copy of bytes not yet written", encode(src4, t8, Actions{source_read(4), target_copy(4, 4)})},
      {"target copy before the target", encode(src4, t8, Actions{source_read(4), target_copy(-1, 4)})},
      {"write past the target", encode(src4, t8, Actions{source_read(4), source_copy(0, 4), source_copy(-4, 1)})},
      {"target left short", encode(src4, t8, Actions{source_read(4)})},
      {"made for another source", encode(t8, t8, Actions{source_read(8)})},
  };
  for (auto& c : cases) EXPECT_EQ(apply_patch(src4, c.patch), "(none)") << c.what;

  // A metadata length that runs past the end, with valid checksums.
  Bytes meta = {'B', 'P', 'S', '1'};
  // Source and target sizes of 4, then 1000 bytes of metadata where only the 12-byte footer
  // follows.
  put_number(meta, 4);
  put_number(meta, 4);
  put_number(meta, 1000);
  put32(meta, crc32_compute(src4.data(), 4));
  put32(meta, crc32_compute(src4.data(), 4));
  put32(meta, crc32_compute(meta.data(), meta.size()));
  EXPECT_EQ(apply_patch(src4, meta), "(none)");
}

TEST(Bps, HugeDeclaredTargetIsRefusedUnallocated) {
  size_t declared = 0;
  Bytes patch = encode(kSource, kTarget, kEveryAction, "", (1ull << 41) + 5);
  EXPECT_EQ(apply_patch(kSource, patch, &declared), "(none)");
  // The declared size is reported even though no target is returned.
  EXPECT_EQ(declared, (size_t)((1ull << 41) + 5));
  // An endless number (no end marker within ten bytes) is refused too.
  Bytes endless = {'B', 'P', 'S', '1'};
  for (int i = 0; i < 16; i++) endless.push_back(0x7f);
  put32(endless, crc32_compute(kSource.data(), kSource.size()));
  put32(endless, 0);
  // The patch checksum is made valid so that it can't be the reason for the refusal.
  put32(endless, crc32_compute(endless.data(), endless.size()));
  EXPECT_EQ(apply_patch(kSource, endless), "(none)");
}

TEST(Bps, CorruptedActionsWithValidChecksumsStayInBounds) {
  // Every byte of the action stream replaced by random values, checksums fixed
  // up: the applier answers null or a target of the declared size, never more.
  Bytes good = encode(kSource, kTarget, kEveryAction);
  // A fixed seed makes a failure repeat with the same bytes.
  std::mt19937 rng(17);
  // Runs from just after the magic to just before the 12-byte footer, so the three size fields are
  // altered too, while the stored source and target checksums stay as they were.
  for (size_t pos = 4; pos < good.size() - 12; pos++) {
    for (int trial = 0; trial < 8; trial++) {
      Bytes p(good.begin(), good.end() - 4);
      p[pos] = (u8)rng();
      put32(p, crc32_compute(p.data(), p.size()));
      size_t size = 0;
      u8* out = ApplyBps(kSource.data(), kSource.size(), p.data(), p.size(), &size);
      // Both outcomes are allowed, as a random byte may equal the one it replaces; free accepts
      // the null of a refusal.
      if (out) {
        EXPECT_EQ(size, kTarget.size());
      }
      std::free(out);
    }
  }
}

// ---- packed blocks ----

TEST(MemBlk, IndexInPackedArrays) {
  // Tells a missing element from an empty one, which would come back as "".
  auto str = [](MemBlk b) { return b.ptr ? std::string((const char*)b.ptr, b.size) : std::string("(none)"); };
  // 16-bit offsets, three elements.
  const u8 a16[] = {3, 0, 5, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x02, 0x80};
  // 32-bit offsets, two elements.
  const u8 a32[] = {2, 0, 0, 0, 'x', 'y', 'z', 0x01, 0x00};
  // Remapped: indexes 0..2 to elements 1, 0, 1 of a two-element array.
  const u8 remap[] = {2, 0, 'p', 'q', 'r', 1, 0, 1, 1, 0, 0x02, 0xC0};
  // An offset past the end.
  const u8 broken[] = {9, 0, 'a', 0x01, 0x80};
  // In the first array the offsets 3 and 5 count from the end of the offset table and say where
  // the second and third elements start, giving "abc", "de" and "fgh"; the last one stops before
  // the two closing bytes. An index past the last element finds nothing, nor does a block of one
  // byte, too short for those closing bytes.
  const struct {
    const u8* data;
    size_t size;
    size_t index;
    const char* out;
  } cases[] = {
      {a16, sizeof a16, 0, "abc"},  {a16, sizeof a16, 1, "de"},    {a16, sizeof a16, 2, "fgh"},
      {a16, sizeof a16, 3, "(none)"}, {a32, sizeof a32, 0, "xy"},  {a32, sizeof a32, 1, "z"},
      {remap, sizeof remap, 0, "r"}, {remap, sizeof remap, 1, "pq"}, {remap, sizeof remap, 2, "r"},
      {remap, sizeof remap, 3, "(none)"}, {broken, sizeof broken, 0, "(none)"}, {broken, 1, 0, "(none)"},
  };
  for (auto& c : cases)
    EXPECT_EQ(str(FindIndexInMemblk(MemBlk{c.data, c.size}, c.index)), c.out) << c.index << " of " << c.size;
}

TEST(MemBlk, AddressMaps) {
  // A count of 2, then the keys 0x100 and 0x200, then their offsets 0x10 and 0x20 from the start
  // of the block, each in three bytes: 14 bytes before the data.
  u8 block[64] = {2, 0, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x10, 0, 0, 0x20, 0, 0};
  MemBlk b{block, sizeof block};
  const struct {
    u32 address;
    int offset;  // -1: none
  } cases[] = {{0x100, 0x10}, {0x105, 0x15}, {0x1FF, -1},
               {0x200, 0x20}, {0x210, 0x30}, {0x230, -1}, {0xFF, -1}};
  // The largest key not above the address is used, and the distance from it is added to its
  // offset: 0x105 gives 0x10 + 5 = 0x15. 0x1FF would land at 0x10F and 0x230 at 0x50, both past
  // the 64 bytes, and 0xFF lies below the first key.
  for (auto& c : cases) {
    const u8* p = FindAddrInMemblk(b, c.address);
    EXPECT_EQ(p ? (int)(p - block) : -1, c.offset) << std::hex << c.address;
  }
  EXPECT_EQ(FindAddrInMemblk(MemBlk{block, 10}, 0x100), nullptr);  // shorter than its keys and values
}

}  // namespace
