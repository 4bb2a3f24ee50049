// The quality-of-life options: plugin registration, the ROM-load entry and
// every ROM patch. Each option is verified against the stock bytes of the
// in-memory image first; a refusal is one line on stderr and leaves that
// option's bytes and flags alone. Never touches the ROM file on disk.
#include "game/features/quality_options.h"

#include <cstdio>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/features/fast_menus.h"
#include "game/features/follower.h"
#include "game/features/quality_state.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "guest/cpu_bus.h"
#include "guest/dispatch.h"
#include "snes/cart.h"
#include "base/le_bytes.h"

// Reworks the loaded game image for the selected options and decides which work-RAM filters play
// needs. ZorvekQol_OnRomLoaded drives it: it resets g_qol, then calls one function per option, and
// each compares the image with its stock values before changing anything. A patch that succeeds
// may raise a flag in g_qol, which is how the result reaches code outside the load. Plugin ids are
// registered earlier, when the static Registration object is constructed. The order of the load
// matters, because the reset wipes the flags and the reward check has to precede the reward
// writes.
QolState g_qol;

namespace {

constexpr char kPackage[] = "zorvek.quality";

// Takes the bare feature name, such as "exp_2x", which is not the plugin id "zorvek.qol.exp_2x"
// registered below.
bool enabled(const char* feature) { return snes_mod_runtime_feature_enabled_c(kPackage, feature) != 0; }

u32 off(u32 pc) { return rom_contract_lorom_offset(pc); }

// The size test comes first, so an image too short for the range gives false instead of a read
// past its end.
bool bytes_at(const u8* rom, u32 size, u32 offset, const u8* bytes, u32 length) {
  return offset + length <= size && std::memcmp(rom + offset, bytes, length) == 0;
}

// Words are compared as 16-bit little-endian values, so a table entry of -8 matches a stored
// 0xFFF8.
bool words_at(const u8* rom, u32 size, u32 offset, const i32* words, u32 count) {
  if (offset + 2 * count > size) return false;
  for (u32 i = 0; i < count; i++)
    if (le_get16(rom + offset + 2 * i) != (u16)words[i]) return false;
  return true;
}

// Has no bounds check of its own; the caller must already have checked the same range, as
// sword_reach does through words_at.
void put_words(u8* rom, u32 offset, const i32* words, u32 count) {
  for (u32 i = 0; i < count; i++) le_put16(rom + offset + 2 * i, (u16)words[i]);
}

// ---- activation callbacks of the options whose work is done at ROM load ----
void qol_walk_speed_activated() {}
void qol_start_hp_activated() {}
void qol_camera_activated() {}
void qol_data_activated() {}

// ---- cloud exit source ----
u32 cloud_source(const u8* rom, u32 size) {
  // A short image or one failed contract entry gives 0. The 1 returned otherwise lands in
  // g_qol.cloud_source and is enough to keep the read filter installed.
  if (size < 0x2BC47) return 0;
  for (const char* id : kContractQolCloud)
    if (!rom_contract_holds(id, rom, size)) return 0;
  return 1;
}

// ---- first-aid quest variant ----
const u8 kFirstAidScript[44] = {0x05, 0x10, 0x12, 0xB3, 0xC4, 0x05, 0x05, 0x0F, 0x12, 0xB6, 0xC4,
                                0x05, 0x00, 0x20, 0x14, 0x13, 0xB9, 0xC4, 0x05, 0x23, 0x08, 0x20,
                                0x13, 0xBA, 0xC4, 0x05, 0x07, 0x20, 0x00, 0x21, 0x17, 0x03, 0x0F,
                                0xFF, 0x00, 0x24, 0xFF, 0x00, 0x23, 0xFF, 0x23, 0x00, 0x22, 0xFF};
const u8 kFirstAidPointers[6] = {0xE4, 0x91, 0xDF, 0x92, 0x88, 0x93};
constexpr u32 kQuestionAt = 0x211E4, kThanksAt = 0x212DF, kDeclineAt = 0x21388;
// The first two fields adjoin: 0x211E4 + 251 is 0x212DF, and 0x212DF + 169 is 0x21388. A larger
// count would spill into the next text.
constexpr u32 kFieldBytes[3] = {251, 169, 81};  // each ends in at least one 0xFF
// Exact encoded lengths, one byte per character with line breaks included. Any edit to
// kZorvekFirstAidTexts that changes a length must change this too, or first_aid refuses.
constexpr u32 kTextLengths[3] = {66, 91, 51};

// The size limit is the end of the script, 0x2C491 + 44 = 0x2C4BD. The other fixed reads here lie
// lower, so this one test covers them.
bool first_aid_stock(const u8* rom, u32 size) {
  if (size < 0x2C4BD) return false;
  if (!bytes_at(rom, size, 0x2C491, kFirstAidScript, sizeof kFirstAidScript)) return false;
  if (!bytes_at(rom, size, 0x206B9, kFirstAidPointers, sizeof kFirstAidPointers)) return false;
  // The stock texts are the supported image's own bytes; the ends of the
  // question/thanks block and of the decline field are single 0xFF.
  for (const char* id : kContractQolFirstAidText)
    if (!rom_contract_holds(id, rom, size)) return false;
  // Offset 419 is the last byte of the question and thanks fields together (251 + 169 = 420), and
  // 80 is the last byte of the 81-byte decline field.
  return rom[0x211E4 + 419] == 0xFF && rom[0x21388 + 80] == 0xFF;
}

// Encodes all three texts into local buffers before the first write, so a text that fails leaves
// the image untouched. A buffer of 256 bytes holds the largest field, 251.
void first_aid(u8* rom, u32 size) {
  u8 encoded[3][256];
  bool ok = first_aid_stock(rom, size);
  for (int i = 0; ok && i < 3; i++) {
    u32 length = 0;
    ok = zorvek_qol_encode_text(kZorvekFirstAidTexts[i], encoded[i], &length, kFieldBytes[i]) &&
         length == kTextLengths[i];
  }
  if (!ok) {
    // The rewrite applies whenever the image matches; only an image the
    // contract names texts for (the supported one) is told it does not.
    bool contracted = true;
    for (const char* id : kContractQolFirstAidText) contracted = contracted && rom_contract_value(id);
    if (contracted) std::fprintf(stderr, "[zorvek-qol] Orrick first aid refused: original quest/text data differs\n");
    return;
  }
  // These are bytes 22 and 23 of the script compared above: 0x13, 0xBA become 0x11, 0xAD, and the
  // 0xC4 after them stays.
  rom[0x2C4A7] = 0x11;
  rom[0x2C4A8] = 0xAD;
  const u32 at[3] = {kQuestionAt, kThanksAt, kDeclineAt};
  for (int i = 0; i < 3; i++) {
    // Filling the whole field first removes the tail of the longer stock text and supplies the
    // 0xFF after the new one, which the encoder does not append. The question, for example, uses
    // 66 of 251 bytes.
    std::memset(rom + at[i], 0xFF, kFieldBytes[i]);
    std::memcpy(rom + at[i], encoded[i], kTextLengths[i]);
  }
  std::fprintf(stderr,
               "[zorvek-qol] Orrick first aid: wound dressing, original Yes/No and escort, no potion consumed\n");
}

// ---- walk_speed ----
const i32 kWalkTier2Stock[8] = {3, 0, 0, 3, -3, 0, 0, -3};

// Writes no ROM byte, hence the const pointer: the row is only proven stock, and the flag carries
// the result. An image too short for the 16-byte row is skipped without a message.
void walk_speed(const u8* rom, u32 size) {
  const u32 at = off(0x028149);
  if (at + 16 > size) return;
  if (!words_at(rom, size, at, kWalkTier2Stock, 8)) {
    std::fprintf(stderr, "zorvek.qol: walk_speed refused, $02:8149 does not hold the proven stock row\n");
    return;
  }
  g_qol.walk_speed_applied = 1;
  std::fprintf(stderr, "zorvek.qol: walk_speed active, Kavel walks +-5 px; shared tier 2 remains stock\n");
}

// ---- camera_center ----
const u8 kDispatcherStock[35] = {0x64, 0x40, 0x64, 0x41, 0xAD, 0x19, 0x05, 0x30, 0x19, 0x5A, 0x0A, 0xA8,
                                 0xB9, 0xF2, 0x83, 0x85, 0x26, 0xB9, 0xF3, 0x83, 0x85, 0x27, 0x7A, 0x6C,
                                 0x26, 0x00, 0xFB, 0x83, 0x52, 0x84, 0x26, 0x84, 0x7D, 0x84, 0x60};

// Tries each address of the inclusive range in all four modes, since an entry may exist for just
// one of them. A null reason is passed over, and any reason beginning with the 14 characters of
// "compiled_entry" counts.
bool translated_in(u32 first, u32 last) {
  for (u32 pc = first; pc <= last; pc++)
    for (u32 mode = 0; mode < 4; mode++) {
      const char* why = cpu_dispatch_entry_reason(pc, mode);
      if (why && std::strncmp(why, "compiled_entry", 14) == 0) return true;
    }
  return false;
}

// Two conditions must hold before any write: the stock instructions are in place, and none of the
// affected ranges has a translated entry. Only then are the bytes, the flag and the filter changed
// together.
void camera_center(u8* rom, u32 size) {
  if (size < 0x10000) return;
  static const struct {
    u32 pc;
    u8 length;
    u8 bytes[6];
  } kGuards[] = {
      {0x01809D, 3, {0x20, 0xD8, 0x83}}, {0x0180C7, 6, {0x20, 0xE1, 0xA0, 0x20, 0xB5, 0xA7}},
      {0x018407, 3, {0xE9, 0xC0, 0x00}}, {0x018431, 3, {0xA9, 0x40, 0x00}},
      {0x01845E, 3, {0xE9, 0xB0, 0x00}}, {0x018488, 3, {0xA9, 0x50, 0x00}},
      {0x0187F5, 3, {0xE9, 0x70, 0x00}},
  };
  bool stock = bytes_at(rom, size, off(0x0183D8), kDispatcherStock, sizeof kDispatcherStock);
  for (const auto& g : kGuards) stock = stock && bytes_at(rom, size, off(g.pc), g.bytes, g.length);
  if (!stock) {
    std::fprintf(stderr, "zorvek.qol: camera_center refused, camera instruction guards differ\n");
    return;
  }
  // Code translated ahead of time would not pick up instructions changed in the image now, so a
  // single entry in these ranges refuses the option.
  if (translated_in(0x01807A, 0x0180CC) || translated_in(0x0183D8, 0x0184A6) || translated_in(0x0187D0, 0x018833)) {
    std::fprintf(stderr, "zorvek.qol: camera_center refused, affected camera code has an AOT entry\n");
    return;
  }
  // The guards above hold the stock bytes the centring replaces, so the
  // binding's centring writes change exactly the camera bytes.
  rom_contract_apply_camera_centring(rom, size);
  g_qol.camera_center = 1;
  // ZorvekQol_RefreshReadFilter has already run by this point of the load, so the filter is
  // installed here directly. The flag set above makes later refreshes keep it.
  cpu_set_wram_read_filter_hook(qol_filter_read);
  std::fprintf(stderr, "zorvek.qol: camera_center applied, native strip streaming retained\n");
}

// ---- start_hp ----
const u8 kHpTableStock[36] = {0x00, 0x0A, 0x11, 0x17, 0x1C, 0x24, 0x2B, 0x36, 0x3F, 0x44, 0x4B, 0x59,
                              0x60, 0x77, 0x7E, 0x8E, 0x94, 0x99, 0xA0, 0xA9, 0xAE, 0xB4, 0xB8, 0xBB,
                              0xC0, 0xC9, 0xD0, 0xD2, 0xD5, 0xDB, 0xDD, 0xE4, 0xE7, 0xEF, 0xF8, 0xFF};
const i32 kDefenceStock[36] = {0,   5,   10,  16,  19,  23,  26,  31,  36,  40,  43,  49,
                               53,  57,  62,  68,  75,  79,  83,  90,  101, 110, 124, 137,
                               142, 150, 161, 172, 184, 193, 203, 212, 223, 231, 243, 255};

// Health and defence are checked and patched separately, each with its own flag, so one can apply
// while the other is refused. The shared size test skips both on a short image.
void start_hp(u8* rom, u32 size) {
  const u32 hp = off(0x01E140), def = off(0x01E0F8);
  if (hp + 36 > size || def + 72 > size) return;
  if (bytes_at(rom, size, hp, kHpTableStock, 36)) {
    // The table has one byte per level, indexed by level. The new 18 and 21 stay below the
    // untouched 23 at level 3, so the curve still rises.
    rom[hp + 1] = 0x12;
    rom[hp + 2] = 0x15;
    g_qol.start_hp_applied = 1;
    std::fprintf(stderr,
                 "zorvek.qol: start_hp applied, level curve is now %u at level 1 and %u at level 2 (was %u and %u)\n",
                 18u, 21u, 10u, 17u);
  } else {
    std::fprintf(stderr, "zorvek.qol: start_hp refused, $01:E140 does not hold the proven stock level curve\n");
  }
  if (words_at(rom, size, def, kDefenceStock, 36)) {
    // Defence uses two bytes per level, so level 1 sits at +2 and level 2 at +4. The new 11 and 13
    // stay below the 16 at level 3.
    le_put16(rom + def + 2, 11);
    le_put16(rom + def + 4, 13);
    g_qol.start_def_applied = 1;
    std::fprintf(stderr,
                 "zorvek.qol: start_hp applied, defence is now %u at level 1 and %u at level 2 (was %u and %u)\n", 11u,
                 13u, 5u, 10u);
  } else {
    std::fprintf(stderr,
                 "zorvek.qol: start_hp refused the defence curve, $01:E0F8 does not hold the proven stock values\n");
  }
}

// ---- sword_reach ----
constexpr const i32 (&kSwordStock)[16] = kZorvekSwordRectStock;
// Bound as references to arrays of 16, so a header table of another size would not compile.
constexpr const i32 (&kSwordCleave)[16] = kZorvekSwordRectCleave;

void sword_reach(u8* rom, u32 size) {
  const u32 at = off(0x01B6F0);
  if (at + 32 > size) return;
  if (!words_at(rom, size, at, kSwordStock, 16)) {
    std::fprintf(stderr, "zorvek.qol: sword_reach refused, stock rectangle differs\n");
    return;
  }
  // For the first facing, x 0 to 28 becomes 0 to 38 and y -8 to 12 becomes -11 to 15, which is
  // three more pixels on each side.
  put_words(rom, at, kSwordCleave, 16);
  g_qol.sword_reach_applied = 1;
  std::fprintf(stderr, "zorvek.qol: sword_reach applied, 38px reach and 3px lateral cleave per side\n");
}

// ---- magic_power ----
void magic_power(u8* rom, u32 size) {
  static const struct {
    u32 offset;
    i32 words[8];
  } kTables[] = {
      {0xFFB9, {70, 180, 70, 156, 190, 190, 200, 200}},
      {0x131BE, {0, 0, 240, 350, 0, 200, 300, 380}},
      {0x131CE, {0, 0, 320, 400, 0, 0, 350, 500}},
  };
  // All three tables are checked before any is written, so a mismatch in the last cannot leave the
  // first two boosted.
  bool stock = true;
  for (const auto& t : kTables) {
    if (t.offset + 16 > size) return;
    stock = stock && words_at(rom, size, t.offset, t.words, 8);
  }
  if (!stock) {
    std::fprintf(stderr, "zorvek.qol: magic_power refused, stock tables differ\n");
    return;
  }
  // Computed from the stock constants, multiplying before halving: 70 becomes 105 and 500 becomes
  // 750. Zero entries stay zero.
  for (const auto& t : kTables)
    for (u32 i = 0; i < 8; i++) le_put16(rom + t.offset + 2 * i, (u16)(t.words[i] * 3 / 2));
  std::fprintf(stderr, "zorvek.qol: magic_power applied, all nonzero player powers +50%%\n");
}

// ---- reward multipliers ----
struct RewardRun {
  // Image offset of the first record's EXP word. Records are 15 bytes apart, and the gold word
  // sits two bytes before the EXP word.
  u32 first;
  // Entries in use, at most 39. The second run fills 16 and leaves the rest of its arrays zero and
  // unread.
  u32 count;
  u16 exp[39];
  u16 gold[39];
};
const RewardRun kRewardRuns[2] = {
    {0x29204,
     39,
     {2,  1,  3,  4,  5,  6,  5,   4,   6,   6,   7,   10,  9,   32,  20,  30,  22,  30,  35, 40,
      52, 60, 80, 80, 90, 200, 120, 160, 250, 300, 350, 130, 140, 150, 350, 400, 0,   0,   0},
     {3, 2, 4, 3, 3, 5, 5, 5, 3, 5, 5, 10, 5, 10, 10, 6, 5, 7, 1, 7,
      8, 8, 9, 10, 5, 7, 2, 7, 8, 7, 5, 7, 5, 7, 8, 10, 0, 0, 0}},
    {0x2946D,
     16,
     {64, 250, 500, 800, 0, 0, 1500, 3000, 0, 0, 0, 0, 0, 0, 2000, 0},
     {100, 500, 2800, 300, 0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, 1000, 0}},
};

// Right-shift division: the factors are n/1 and 3/2.
u32 scaled(u32 stock, u32 numerator, u32 denominator) { return stock * numerator >> (denominator == 2 ? 1 : 0); }

// The reward words as the supported image holds them, every record's gold and EXP.
bool reward_words_stock(const u8* rom, u32 size) {
  // Tests both kinds of word in both runs, so one altered EXP value also blocks the gold
  // multiplier, and the reverse.
  if (size < 0x30000) return false;
  for (const RewardRun& run : kRewardRuns)
    for (u32 i = 0; i < run.count; i++) {
      const u32 exp_at = run.first + 15 * i;
      if (le_get16(rom + exp_at) != run.exp[i] || le_get16(rom + exp_at - 2) != run.gold[i]) return false;
    }
  return true;
}

// `stock`: the reward words held their stock values before either multiplier
// changed them (the EXP one runs first and rewrites the EXP words).
void reward_multiplier(u8* rom, bool gold, bool stock) {
  const char* kind = gold ? "gold" : "exp";
  u32 selected = 0, numerator = 1, denominator = 1;
  // The boost counts as a selection like the whole multipliers, so exp_boost together with exp_3x
  // is a conflict. Halves round down: a stock 9 gives 13, and a stock 1 stays 1.
  if (!gold && enabled("exp_boost")) {
    selected++;
    numerator = 3;
    denominator = 2;
  }
  for (u32 n = 2; n <= 8; n++) {
    char feature[24];
    std::snprintf(feature, sizeof feature, "%s_%ux", kind, n);
    if (!enabled(feature)) continue;
    selected++;
    numerator = n;
    denominator = 1;
  }
  if (selected == 0) return;
  // Conflicting choices are refused rather than resolved by picking one, and this kind's stock
  // rewards stay in place.
  if (selected > 1) {
    std::fprintf(stderr, "zorvek.qol: %s reward multiplier refused, conflicting selections\n", kind);
    return;
  }
  // Every product must fit in 16 bits before the first write. With the present tables the largest
  // is 3000 * 8 = 24000, so this guards against larger table values or factors.
  bool ok = stock;
  for (const RewardRun& run : kRewardRuns)
    for (u32 i = 0; ok && i < run.count; i++)
      ok = scaled(gold ? run.gold[i] : run.exp[i], numerator, denominator) <= 0xFFFF;
  if (!ok) {
    std::fprintf(stderr, "zorvek.qol: %s rewards refused, stock reward words differ\n", kind);
    return;
  }
  // Products come from the tables, not from the image, so the values written do not depend on what
  // an earlier pass stored.
  for (const RewardRun& run : kRewardRuns)
    for (u32 i = 0; i < run.count; i++) {
      const u32 exp_at = run.first + 15 * i;
      const u32 at = gold ? exp_at - 2 : exp_at;
      le_put16(rom + at, (u16)scaled(gold ? run.gold[i] : run.exp[i], numerator, denominator));
    }
  std::fprintf(stderr, "zorvek.qol: %s rewards applied, %u/%u of original enemy/boss rewards\n", kind, numerator,
               denominator);
}

// ---- registration ----
struct Registration {
  // Runs during static initialisation. The loops build 14 multiplier ids, factors 2 to 8 for each
  // kind, and must stay in step with the names reward_multiplier asks for.
  Registration() {
    snes_mod_register_activation_plugin("zorvek.qol.walk_speed", qol_walk_speed_activated);
    snes_mod_register_activation_plugin("zorvek.qol.start_hp", qol_start_hp_activated);
    snes_mod_register_activation_plugin("zorvek.qol.camera_center", qol_camera_activated);
    snes_mod_register_activation_plugin("zorvek.qol.exp_boost", qol_data_activated);
    for (const char* kind : {"exp", "gold"})
      for (u32 n = 2; n <= 8; n++) {
        char id[40];
        std::snprintf(id, sizeof id, "zorvek.qol.%s_%ux", kind, n);
        snes_mod_register_activation_plugin(id, qol_data_activated);
      }
    snes_mod_register_activation_plugin("zorvek.qol.sword_reach", qol_data_activated);
    snes_mod_register_activation_plugin("zorvek.qol.magic_power", qol_data_activated);
    snes_mod_register_activation_plugin("zorvek.qol.follower_speed", qol_follower_activated);
    snes_mod_register_activation_plugin("zorvek.qol.recovery_time", qol_recovery_activated);
    snes_mod_register_activation_plugin("zorvek.qol.jump_hold", qol_jump_activated);
    snes_mod_register_activation_plugin("zorvek.qol.debug_position", qol_debug_position_activated);
  }
};
const Registration zorvek_qol_register;

}  // namespace

// Stay within the characters zorvek_qol_encode_text accepts; a digit or a hyphen, for instance,
// makes first_aid refuse the whole set.
const char* const kZorvekFirstAidTexts[3] = {
    "Orrick is bleeding badly.\nKavel, will you dress his\nwounds for me?",
    "Kavel cleans the cuts and\nbinds them.\fOrrick stands again.\nThank you, lad. Lead me\nhome now",
    "So Orrick waits here alone,\nholding his aching arm.",
};

// Writes the length only on success, while the output may already be partly filled on failure.
// Adds no terminator, and no character encodes to 0xFF, the value first_aid uses as filler.
bool zorvek_qol_encode_text(const char* text, u8* out, u32* length, u32 capacity) {
  u32 n = 0;
  for (const char* p = text; *p; p++) {
    const u8 c = (u8)*p;
    u8 code;
    // Lowercase moves down by four, so 'a' (0x61) becomes 0x5D and 'z' becomes 0x76; capitals keep
    // their ASCII value.
    if (c == ' ') code = 0xFE;
    else if (c >= 'a' && c <= 'z') code = (u8)(c - 4);
    else if (c >= 'A' && c <= 'Z') code = c;
    else if (c == '!') code = 0x2F;
    else if (c == '\'') code = 0x5C;
    else if (c == '\n') code = 0x0D;
    else if (c == 0x0C || c == 0x0F || c == ',' || c == '.' || c == '?') code = c;
    else return false;
    if (n >= capacity) return false;
    out[n++] = code;
  }
  *length = n;
  return true;
}

// Expects an unpatched image: a table rewritten by an earlier pass no longer matches its stock
// values and is refused. With a null image, state and hooks are still reset but nothing is
// patched.
void ZorvekQol_OnRomLoaded(u8* rom, u32 size) {
  zorvek_call_trace("ZorvekQol_OnRomLoaded");
  ZorvekFastMenus_Reset(rom, size);
  // The world filter is set through its own call, not by the load, so it is carried over the reset
  // that clears everything else, activation flags included.
  const ZorvekWorldReadFilter world = g_qol.world_read_filter;
  g_qol = QolState();
  g_qol.world_read_filter = world;
  ZorvekQol_ResetTransient();
  cpu_set_wram_write_filter_hook(qol_filter_write);
  // Clears any filter left from the previous image; without this a null image would return below
  // with the old one still installed.
  cpu_set_wram_read_filter_hook(nullptr);
  g_qol.rom = rom;
  g_qol.rom_size = rom ? size : 0;
  if (!rom) return;
  g_qol.cloud_source = cloud_source(rom, size);
  ZorvekQol_RefreshReadFilter();
  // The one patch with no enabled() test.
  first_aid(rom, size);
  if (enabled("walk_speed")) walk_speed(rom, size);
  if (enabled("camera_center")) camera_center(rom, size);
  if (enabled("start_hp")) start_hp(rom, size);
  if (enabled("sword_reach")) sword_reach(rom, size);
  if (enabled("magic_power")) magic_power(rom, size);
  // Sampled once for both calls: after an EXP doubling the first word would read 4 instead of 2,
  // and a fresh check would wrongly refuse gold.
  const bool rewards_stock = reward_words_stock(rom, size);
  reward_multiplier(rom, false, rewards_stock);
  reward_multiplier(rom, true, rewards_stock);
  // The options rewrite the image in place (the one being loaded, or the loaded one).
  cart_rom_changed();
}

// May be called at any time after a load; the refresh installs or removes the hook to suit, and
// passing null withdraws the stage.
void ZorvekQol_SetWorldReadFilter(ZorvekWorldReadFilter filter) {
  zorvek_call_trace("ZorvekQol_SetWorldReadFilter");
  g_qol.world_read_filter = filter;
  ZorvekQol_RefreshReadFilter();
}

void ZorvekQol_RefreshReadFilter() {
  // A new stage in qol_filter_read needs its condition added here, or the filter may be absent
  // when that stage should act.
  const bool needed = g_qol.cloud_source || g_qol.recovery_time || g_qol.camera_center || g_qol.world_read_filter ||
                      ZorvekFastMenus_ImageQualified() || ZorvekFollower_ImageQualified();
  cpu_set_wram_read_filter_hook(needed ? qol_filter_read : nullptr);
}

// Tells whether the rectangle was actually rewritten, not whether the option was selected.
bool ZorvekQol_SwordReachEnabled() { return g_qol.sword_reach_applied != 0; }
