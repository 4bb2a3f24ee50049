// The ROM contract's fields, its lookups and the table writer. Owns which
// values exist and how they are compared; the values themselves live only in
// rom_contract_table.cpp.
#include "game/binding/rom_contract.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/wide/wide_residency_rooms.h"
#include "base/digest.h"
#include "base/fnv.h"
#include "snes/cart.h"

namespace {

// The binding's frame-wait loops (the two idle polls).
const RomContractField kFields[] = {
    {kContractIdlePollAWait, 0x01814E, 10, kRomContractBytes, 0},
    {kContractIdlePollAClear, 0x018088, 3, kRomContractBytes, 0},
    {kContractIdlePollACount, 0x008922, 3, kRomContractBytes, 0},
    {kContractIdlePollBArm, 0x0084DE, 5, kRomContractBytes, 0},
    {kContractIdlePollBWait, 0x0084E3, 5, kRomContractBytes, 0},
    {kContractIdlePollBCount, 0x00891B, 7, kRomContractBytes, 0},
    // The music natives.
    {kContractMusicPortCallers, 0x0CF800, 254, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicToggleCallers, 0x0CF8FE, 254, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicUploadCallers, 0x0CF800, 508, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicPort0, 0x0CFE00, 14, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicPort1, 0x0CFE2F, 14, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicPort2, 0x0CFE5E, 14, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicToggle, 0x0CFE0E, 33, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicWait, 0x0084DE, 11, kRomContractDigest, kZorvekSpanSeed},
    {kContractMusicUpload, 0x0CFE9B, 357, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack0", 0x0C8000, 24764, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack1", 0x0D8D46, 28556, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack2", 0x0FA12E, 6461, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack3", 0x0FBA6B, 5100, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack4", 0x0FCE57, 1490, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack5", 0x0E8000, 7445, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack6", 0x0E9D15, 9110, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack7", 0x0EC0AB, 8028, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack8", 0x0F8000, 8494, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack9", 0x0FD429, 7900, kRomContractDigest, kZorvekSpanSeed},
    {"music.pack10", 0x0D8000, 3398, kRomContractDigest, kZorvekSpanSeed},
    // The actor natives.
    {kContractActorScene, 0x008ABD, 81, kRomContractDigest, kFnv64Basis},
    {kContractActorOffscreenHead, 0x01A4D3, 24, kRomContractDigest, kFnv64Basis},
    {kContractActorOffscreen, 0x01A4D3, 406, kRomContractDigest, kFnv64Basis},
    {kContractActorIntegrate, 0x01A4EB, 90, kRomContractDigest, kFnv64Basis},
    {kContractActorClamp, 0x01A56A, 64, kRomContractDigest, kFnv64Basis},
    {kContractActorProject, 0x01A5AA, 122, kRomContractDigest, kFnv64Basis},
    {kContractActorSample, 0x018385, 83, kRomContractDigest, kFnv64Basis},
    {kContractActorCollision, 0x019BCE, 1100, kRomContractDigest, kFnv64Basis},
    {kContractActorCell, 0x008211, 138, kRomContractDigest, kFnv64Basis},
    {kContractActorCellCallers, 0x008B71, 293, kRomContractDigest, kFnv64Basis},
    {kContractActorCellLongCaller, 0x01C214, 112, kRomContractDigest, kFnv64Basis},
    {kContractActorOffscreenCall, 0x0180C4, 3, kRomContractBytes, 0},
    {kContractActorSampleCall, 0x0180C1, 3, kRomContractBytes, 0},
#define ROOM(n) {"actor.room" #n, 0x05B2DF + 56 * n, 56, kRomContractDigest, kFnv64Basis}
    ROOM(0),
    ROOM(1),
    ROOM(2),
    ROOM(3),
    ROOM(4),
    ROOM(5),
    ROOM(6),
    ROOM(7),
    ROOM(8),
    ROOM(9),
    ROOM(10),
    ROOM(11),
    ROOM(12),
    ROOM(13),
    ROOM(14),
    ROOM(15),
    ROOM(16),
    ROOM(17),
    ROOM(18),
    ROOM(19),
    ROOM(20),
    ROOM(21),
    ROOM(22),
    ROOM(23),
    ROOM(24),
    ROOM(25),
    ROOM(26),
    ROOM(27),
    ROOM(28),
    ROOM(29),
    ROOM(30),
    ROOM(31),
    ROOM(32),
    ROOM(33),
    ROOM(34),
    ROOM(35),
    ROOM(36),
    ROOM(37),
    ROOM(38),
    ROOM(39),
    ROOM(40),
    ROOM(41),
    ROOM(42),
    ROOM(43),
    ROOM(44),
    ROOM(45),
    ROOM(46),
    ROOM(47),
    ROOM(48),
    ROOM(49),
    ROOM(50),
    ROOM(51),
    ROOM(52),
    ROOM(53),
    ROOM(54),
    ROOM(55),
    ROOM(56),
    ROOM(57),
    ROOM(58),
    ROOM(59),
    ROOM(60),
    ROOM(61),
    ROOM(62),
#undef ROOM
    // The scene renderer and the guidance modules.
    {kContractSceneGameOver, 0x02F1A5, 96, kRomContractDigest, kFnv64Basis},
    {"scene.cloud0", 0x02C701, 150, kRomContractDigest, kFnv64Basis},
    {"scene.cloud1", 0x01D5B6, 728, kRomContractDigest, kFnv64Basis},
    {"scene.cloud2", 0x009A18, 3, kRomContractDigest, kFnv64Basis},
    {kContractGuideImage, 0x008000, 0x100000, kRomContractDigest, kFnv64Basis},
    {"quest.span0", 0x05C3FF, 80, kRomContractDigest, kFnv64Basis},
    {"quest.span1", 0x05C622, 38, kRomContractDigest, kFnv64Basis},
    {"quest.span2", 0x01CDE3, 19, kRomContractDigest, kFnv64Basis},
    {"quest.span3", 0x01CD8D, 19, kRomContractDigest, kFnv64Basis},
    {"quest.span4", 0x05CC57, 33, kRomContractDigest, kFnv64Basis},
    {"quest.span5", 0x059050, 2, kRomContractDigest, kFnv64Basis},
    {"quest.span6", 0x0590ED, 7, kRomContractDigest, kFnv64Basis},
    // The wide view's parallax pages: the ROM spans; the VRAM page digests
    // ("wide.parallax_page0" ..) are taken from the running game, not the image.
    {"wide.parallax0", 0x11FB7D, 761, kRomContractDigest, kFnv64Basis},
    {"wide.parallax1", 0x14FB7F, 612, kRomContractDigest, kFnv64Basis},
    {"wide.parallax2", 0x169CF6, 594, kRomContractDigest, kFnv64Basis},
    {"wide.parallax3", 0x13F633, 998, kRomContractDigest, kFnv64Basis},
    {"wide.parallax4", 0x13FA19, 875, kRomContractDigest, kFnv64Basis},
    {"wide.parallax5", 0x14F82E, 849, kRomContractDigest, kFnv64Basis},
    {"wide.parallax6", 0x12FE89, 188, kRomContractDigest, kFnv64Basis},
    {"wide.parallax7", 0x13FD84, 522, kRomContractDigest, kFnv64Basis},
    {"wide.parallax8", 0x11FE76, 167, kRomContractDigest, kFnv64Basis},
    // The boss status field: the gauge code and each boss's data (the gauge
    // characters' digest, "boss_hud.gauge_chars", comes from the running game).
    {"boss_hud.code0", 0x02D470, 155, kRomContractDigest, kFnv64Basis},
    {"boss_hud.code1", 0x01C59F, 78, kRomContractDigest, kFnv64Basis},
    {"boss_hud.code2", 0x018CE8, 89, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room70_0", 0x059424, 15, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room70_1", 0x0591F5, 2, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room70_2", 0x05AD73, 38, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room70_3", 0x05C25A, 3, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room71_0", 0x059433, 15, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room71_1", 0x0591F7, 2, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room71_2", 0x05AD99, 29, kRomContractDigest, kFnv64Basis},
    {"boss_hud.room71_3", 0x05C292, 3, kRomContractDigest, kFnv64Basis},
    // Margin actor activity: the AI and animation code around its four sites, and
    // two spans of the camera-centred animation caller.
    {"wide_ai.code0", 0x028042, 94, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code1", 0x029526, 130, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code2", 0x02973A, 30, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code3", 0x0180AF, 27, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code4", 0x01A7B5, 33, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code5", 0x01AB31, 7, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code6", 0x018B84, 81, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code7", 0x02A188, 72, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code8", 0x02A2CD, 136, kRomContractDigest, kFnv64Basis},
    {"wide_ai.code9", 0x01AC4F, 160, kRomContractDigest, kFnv64Basis},
    {"centred.wide_ai.code0", 0x01807A, 83, kRomContractDigest, kZorvekSpanSeed},
    {"centred.wide_ai.code1", 0x018218, 1259, kRomContractDigest, kZorvekSpanSeed},
    // The spell effect: the code that uploads and shows it, the room table, the
    // palette words and the effect's BG1 map ("spell.graphics", the uploaded
    // characters' digest, comes from the running game).
    {"spell.source0", 0x018EA6, 400, kRomContractDigest, kFnv64Basis},
    {"spell.source1", 0x0088CD, 224, kRomContractDigest, kFnv64Basis},
    {"spell.source2", 0x008D82, 153, kRomContractDigest, kFnv64Basis},
    {"spell.source3", 0x009143, 445, kRomContractDigest, kFnv64Basis},
    {"spell.source4", 0x00908A, 81, kRomContractDigest, kFnv64Basis},
    {"spell.source5", 0x00884B, 56, kRomContractDigest, kFnv64Basis},
    {"spell.source6", 0x0089A7, 13, kRomContractDigest, kFnv64Basis},
    {"spell.source7", 0x0087B4, 120, kRomContractDigest, kFnv64Basis},
    {"spell.source8", 0x008884, 73, kRomContractDigest, kFnv64Basis},
    {"spell.source9", 0x0084DE, 11, kRomContractDigest, kFnv64Basis},
    {"spell.source10", 0x0195B2, 184, kRomContractDigest, kFnv64Basis},
    {"spell.source11", 0x008E2C, 6, kRomContractDigest, kFnv64Basis},
    {"spell.source12", 0x05B2DF, 4200, kRomContractDigest, kFnv64Basis},
    {"spell.source13", 0x02A3F0, 47, kRomContractDigest, kFnv64Basis},
    {"spell.source14", 0x02A5BA, 203, kRomContractDigest, kFnv64Basis},
    {"spell.source15", 0x02B150, 35, kRomContractDigest, kFnv64Basis},
    {"spell.source16", 0x00996C, 21, kRomContractDigest, kFnv64Basis},
    {"spell.source17", 0x00FD53, 12, kRomContractDigest, kFnv64Basis},
    {"spell.source18", 0x11F37D, 2048, kRomContractDigest, kFnv64Basis},
    {"spell.source19", 0x11D0AC, 3256, kRomContractDigest, kFnv64Basis},
    {"qol.cloud0", 0x0180A0, 3, kRomContractDigest, kFnv64Basis},
    {"qol.cloud1", 0x01C7F6, 247, kRomContractDigest, kFnv64Basis},
    {"qol.cloud2", 0x01CA05, 31, kRomContractDigest, kFnv64Basis},
    {"qol.cloud3", 0x018385, 83, kRomContractDigest, kFnv64Basis},
    {"qol.cloud4", 0x05BC0F, 56, kRomContractDigest, kFnv64Basis},
    {"qol.cloud5", 0x0580AD, 2, kRomContractDigest, kFnv64Basis},
    {"qol.cloud6", 0x058861, 90, kRomContractDigest, kFnv64Basis},
    {"qol.first_aid_question", 0x0491E4, 251, kRomContractBytes, 0},
    {"qol.first_aid_thanks", 0x0492DF, 168, kRomContractBytes, 0},
    {"qol.first_aid_decline", 0x049388, 80, kRomContractBytes, 0},
    // The ending witness: the ending routine with its exit, the code after it,
    // the direct caller, and the bank dispatcher's path into it.
    {"ending.routine", 0x02E99D, 34, kRomContractDigest, kFnv64Basis},
    {"ending.after", 0x02EDCB, 471, kRomContractDigest, kFnv64Basis},
    {"ending.caller", 0x02DE39, 6, kRomContractDigest, kFnv64Basis},
    {"ending.path2_call", 0x01B90B, 14, kRomContractDigest, kFnv64Basis},
    {"ending.dispatcher", 0x0080B9, 48, kRomContractDigest, kFnv64Basis},
    {"ending.dispatch_entry", 0x028020, 2, kRomContractDigest, kFnv64Basis},
    {"ending.path2_caller", 0x01B816, 4, kRomContractDigest, kFnv64Basis},
#include "game/binding/rom_contract_dispatchers.inc"
#include "game/binding/rom_contract_continuations.inc"
#include "game/binding/rom_contract_waves.inc"
#include "game/binding/rom_contract_actors.inc"
#include "game/binding/rom_contract_menus.inc"
#include "game/binding/rom_contract_residency.inc"
#include "game/binding/rom_contract_gameplay.inc"
#include "game/binding/rom_contract_cameo.inc"
};

// The known upload packs (pointer and length; the digest is the table's).
const RomContractMusicPack kMusicPacks[] = {
    {"music.pack0", 0x0C8000, 24764}, {"music.pack1", 0x0D8D46, 28556}, {"music.pack2", 0x0FA12E, 6461},
    {"music.pack3", 0x0FBA6B, 5100},  {"music.pack4", 0x0FCE57, 1490},  {"music.pack5", 0x0E8000, 7445},
    {"music.pack6", 0x0E9D15, 9110},  {"music.pack7", 0x0EC0AB, 8028},  {"music.pack8", 0x0F8000, 8494},
    {"music.pack9", 0x0FD429, 7900},  {"music.pack10", 0x0D8000, 3398},
};

// Counts its arguments at compile time. The result is a u8, so a row may hold at most 255 bytes;
// 256 would wrap to 0.
template <class... T>
constexpr u8 expected_length(T...) {
  return (u8)sizeof...(T);
}
// The rows rom_expected_bytes_hold walks: each has a module name for scoping, a start address, a
// length and the bytes wanted there.
const RomExpectedBytes kExpected[] = {
#include "game/binding/rom_expected_bytes.inc"
};

// A null scope admits every module, while a scope with a count of 0 admits none.
bool in_scope(const char* module, const RomImageScope* scope) {
  if (!scope) return true;
  for (u32 i = 0; i < scope->count; i++)
    if (std::strcmp(scope->modules[i], module) == 0) return true;
  return false;
}

// The table in force. It starts at the shipped one and rom_contract_inject never stores null here,
// so lookups always have a table to read.
const RomContractTable* s_table = &kZorvekRomContractShipped;

// Writes two lower-case digits per byte, high half first, so 0x3F becomes "3f". The case matters
// because fields are compared as text, and the output is cleared first so a reused string keeps
// nothing old.
void to_hex(const u8* p, u32 n, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  out->clear();
  for (u32 i = 0; i < n; i++) {
    out->push_back(kDigits[p[i] >> 4]);
    out->push_back(kDigits[p[i] & 15]);
  }
}

}  // namespace

// The array has static storage, so the pointer stays valid for the whole run. The count is
// optional.
const RomContractField* rom_contract_fields(u32* count) {
  if (count) *count = (u32)(sizeof kFields / sizeof kFields[0]);
  return kFields;
}

const RomContractMusicPack* rom_contract_music_packs(u32* count) {
  if (count) *count = (u32)(sizeof kMusicPacks / sizeof kMusicPacks[0]);
  return kMusicPacks;
}

// Works by position: the room rows must stay consecutive and in order, starting at "actor.room0".
// Room 5 is the fifth row after that one, "actor.room5". A room at or above kActorRooms gives
// null.
const char* rom_contract_actor_room_id(u32 room) {
  // The room rows follow the actor spans in the field table.
  const RomContractField* first = rom_contract_field("actor.room0");
  return first && room < kActorRooms ? first[room].id : nullptr;
}

// Searches the rows in order and returns the first match, so if two rows shared an id the later
// one could not be reached by name. A null or unknown id gives null.
const RomContractField* rom_contract_field(const char* id) {
  for (const RomContractField& f : kFields)
    if (id && std::strcmp(f.id, id) == 0) return &f;
  return nullptr;
}

const RomContractTable* rom_contract() { return s_table; }
// Stores the pointer without copying, so the caller's table and its strings must outlive their use
// here. Null brings the shipped table back. The serial is raised on each call, even for the same
// table, so that results remembered under an older serial can be told apart.
void rom_contract_inject(const RomContractTable* table) {
  s_table = table ? table : &kZorvekRomContractShipped;
  g_rom_contract_serial++;
}

// Rebuilds the plain pointer rows from the owned strings. It has to run again after the strings
// are added to, moved or reallocated, because rows and table hold raw pointers into them. Ids and
// hex values are paired by index, and an entry without a partner is left out: three ids with two
// values give two rows.
void rom_contract_owned_relink(RomContractOwned* owned) {
  owned->rows.clear();
  for (size_t i = 0; i < owned->ids.size() && i < owned->hex.size(); i++)
    owned->rows.push_back({owned->ids[i].c_str(), owned->hex[i].c_str()});
  owned->table = {owned->sha256.c_str(), owned->crc32.c_str(), owned->rows.data(), (u32)owned->rows.size()};
}

namespace {
// Static storage keeps the adopted strings alive for as long as s_table points at them.
RomContractOwned s_adopted;
// Room for the values the running game adds to the adopted table, so adding
// one moves no value a check still points at.
constexpr size_t kAdoptedSpare = 512;
}  // namespace

// Takes over the table, reserves spare room, links it and puts it in force. Linking must come
// after both the move and the reserves, since either can change where a string's characters lie.
void rom_contract_adopt(RomContractOwned&& table) {
  // The table in force may be the adopted one: move it out of the way only after
  // the shipped one stands in, so no check reads a half-replaced table.
  rom_contract_inject(nullptr);
  s_adopted = std::move(table);
  s_adopted.ids.reserve(s_adopted.ids.size() + kAdoptedSpare);
  s_adopted.hex.reserve(s_adopted.hex.size() + kAdoptedSpare);
  // Rows get the same spare room as the ids, so the clear and refill in rom_contract_owned_relink
  // reuses one block and the table's row pointer does not move while values are added.
  s_adopted.rows.reserve(s_adopted.ids.size() + kAdoptedSpare);
  rom_contract_owned_relink(&s_adopted);
  rom_contract_inject(&s_adopted.table);
}

// Adds a value learned from the running game. It works only while the adopted table is in force,
// and an id that already has a value is refused, so an existing expectation cannot be replaced
// this way.
bool rom_contract_add_value(const char* id, const char* hex) {
  if (s_table != &s_adopted.table || !id || !hex || rom_contract_value(id)) return false;
  // Refuses rather than let the vector grow. Growth would move the strings, and pointers handed
  // out earlier by rom_contract_value would no longer be valid.
  if (s_adopted.ids.size() == s_adopted.ids.capacity()) return false;
  s_adopted.ids.push_back(id);
  s_adopted.hex.push_back(hex);
  // The new strings become visible to lookups only here, when the rows and the value count are
  // rebuilt.
  rom_contract_owned_relink(&s_adopted);
  // Checks that remembered a missing value look again.
  g_rom_contract_serial++;
  return true;
}

// Tells a filled table from an empty one. rom_contract_source can write a table with no values,
// and that form gives false here, as does a SHA-256 text that is not 64 characters long.
bool rom_contract_shipped_names_image() {
  return kZorvekRomContractShipped.value_count > 0 && kZorvekRomContractShipped.sha256 &&
         std::strlen(kZorvekRomContractShipped.sha256) == 64;
}

// Returns the value's text from the table in force, or null when the id is absent. The text
// belongs to that table, so it should not be kept across a change of table; the serial shows when
// one took place.
const char* rom_contract_value(const char* id) {
  const RomContractTable* t = s_table;
  if (!t || !id || !t->values) return nullptr;
  for (u32 i = 0; i < t->value_count; i++)
    if (t->values[i].id && std::strcmp(t->values[i].id, id) == 0) return t->values[i].hex;
  return nullptr;
}

// Compares a digest computed elsewhere with the table's text. A missing value or one that is not
// 16 digits long counts as no match, so an incomplete table fails the check instead of passing it.
bool rom_contract_digest_matches(const char* id, u64 digest) {
  const char* expected = rom_contract_value(id);
  if (!expected || std::strlen(expected) != 16) return false;
  char hex[17];
  // Leading zeros are kept to fill 16 digits: a digest of 0x1F becomes "000000000000001f". This is
  // the same form rom_contract_read_field produces.
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)digest);
  return std::strcmp(hex, expected) == 0;
}

// Turns a span of the image into the text the table stores: the bytes themselves, or their 64-bit
// FNV-1a digest. Only the start address is translated; the span then runs on through consecutive
// file bytes, which is how the guide image row can cover 0x100000 bytes across banks.
bool rom_contract_read_field(const RomContractField& field, const u8* rom, u32 size, std::string* hex) {
  const u32 offset = rom_contract_lorom_offset(field.pc);
  // The sum is made in 64 bits so a large offset cannot wrap past the test. For "music.pack0",
  // $0C:8000 lies at 0x60000, or 393216; with 24764 bytes the image must hold at least 417980. An
  // empty field is refused as well.
  if (!rom || field.length == 0 || (u64)offset + field.length > size) return false;
  if (field.kind == kRomContractDigest) {
    // The seed is part of the field. The music wait row and "spell.source9" both cover 11 bytes at
    // $00:84DE but use different seeds, so a value cannot be copied from one row to the other.
    const u64 d = fnv1a64_update(field.seed, rom + offset, field.length);
    u8 be[8];
    // Takes the top byte first, so the text reads like the number itself: 0x0123456789ABCDEF gives
    // "0123456789abcdef" on any host byte order.
    for (int i = 0; i < 8; i++) be[i] = (u8)(d >> (56 - 8 * i));
    to_hex(be, 8, hex);
  } else {
    to_hex(rom + offset, field.length, hex);
  }
  return true;
}

// A field holds only if the table in force has a non-empty value for it and the image yields
// exactly that text. With no value the answer is false, so whatever depends on the field is
// treated as unsupported.
bool rom_contract_field_holds(const RomContractField& field, const u8* rom, u32 size) {
  const char* expected = rom_contract_value(field.id);
  if (!expected || !*expected) return false;
  std::string actual;
  return rom_contract_read_field(field, rom, size, &actual) && actual == expected;
}

// Looks the field up by id first; an unknown id gives false, just as a changed span does.
bool rom_contract_holds(const char* id, const u8* rom, u32 size) {
  const RomContractField* f = rom_contract_field(id);
  return f && rom_contract_field_holds(*f, rom, size);
}

// Checks the whole image, not single spans, so one changed byte anywhere makes it false. Use
// rom_contract_holds where a modified image may still be accepted for the code in question. A
// table whose SHA-256 text is not 64 characters long matches no image.
bool rom_contract_image_matches(const u8* rom, u32 size) {
  const RomContractTable* t = s_table;
  // The length test comes before hashing, so a table without an image digest costs no pass over
  // the ROM.
  if (!t || !t->sha256 || std::strlen(t->sha256) != 64 || !rom) return false;
  u8 digest[32];
  sha256_compute(rom, size, digest);
  char text[65];
  digest_hex(digest, 32, text);
  return std::strcmp(text, t->sha256) == 0;
}

// The centred camera routine at $01:83D8: PHY; TXY; BNE $83F2; PHX; STZ $41;
// JSR $83FB; JSR $8426; JSR $8452; JSR $847D; PLX; LDA $0519; STA $0519; PLY;
// JMP $A7B5; five NOPs.
const u8 kCentredCameraRoutine[kCentredCameraRoutineSize] = {
    0x5A, 0x9B, 0xD0, 0x16, 0xDA, 0x64, 0x41, 0x20, 0xFB, 0x83, 0x20, 0x26, 0x84, 0x20, 0x52, 0x84, 0x20, 0x7D,
    0x84, 0xFA, 0xAD, 0x19, 0x05, 0x8D, 0x19, 0x05, 0x7A, 0x4C, 0xB5, 0xA7, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA};

// Writes the camera-centred form over the image in place. It does not look at the bytes it
// replaces, so the caller must already know that the buffer holds the supported image. A second
// call writes the same bytes again and changes nothing more.
bool rom_contract_apply_camera_centring(u8* rom, u32 size) {
  // The camera-centring patches (file offsets in bank $01), as the camera-centring
  // option writes them; the routine at $83D8 is written separately.
  static const struct {
    // Offsets count from the start of the file. In LoROM layout each bank supplies 0x8000 bytes,
    // so $01:83D8 lies at 0x8000 + 0x03D8 = 0x83D8, and for bank $01 the offset equals the 16-bit
    // address.
    u32 offset;
    u8 length;
    u8 bytes[3];
  } kPatches[] = {
      {0x809D, 3, {0xEA, 0xEA, 0xEA}},
      {0x80CA, 3, {0x20, 0xD8, 0x83}},
      {0x8407, 3, {0xE9, 0x80, 0x00}},
      {0x8431, 3, {0xA9, 0x80, 0x00}},
      {0x845E, 3, {0xE9, 0x70, 0x00}},
      {0x8488, 3, {0xA9, 0x70, 0x00}},
      {0x87F5, 3, {0xE9, 0x80, 0x00}},
  };
  // Bank $01 ends at file offset 0x10000. Requiring that much covers each patch and the routine,
  // so nothing is written when the image is too short.
  if (!rom || size < 0x10000) return false;
  for (const auto& p : kPatches) std::memcpy(rom + p.offset, p.bytes, p.length);
  // The 35 listed bytes fill 0x83D8 through 0x83FA and end just before $83FB, the first subroutine
  // the routine calls. A longer routine would overwrite that code.
  std::memcpy(rom + 0x83D8, kCentredCameraRoutine, kCentredCameraRoutineSize);
  // Reported only after all the writes, so anything refreshed by the call sees the complete
  // patched form.
  cart_rom_changed();
  return true;
}

const RomExpectedBytes* rom_expected_bytes(u32* count) {
  if (count) *count = (u32)(sizeof kExpected / sizeof kExpected[0]);
  return kExpected;
}

// Compares each expected byte in scope with the image. It goes on after the first difference so
// the message can give the total, and it writes to error only on failure. If no row is in scope,
// nothing is compared and the result is true.
bool rom_expected_bytes_hold(const u8* rom, u32 size, const RomImageScope* scope, std::string* error) {
  u32 checked = 0, differ = 0;
  char first[96] = "";
  for (const RomExpectedBytes& row : kExpected) {
    if (!in_scope(row.module, scope)) continue;
    for (u32 i = 0; i < row.length; i++) {
      // The address wraps inside its bank, as the processor's 16-bit program counter does: a row
      // at $01:FFFE reaches $01:0001 at index 3, not bank $02. Each byte is translated separately
      // for that reason.
      const u32 pc = (row.pc & 0xFF0000) | ((row.pc + i) & 0xFFFF);
      const u32 offset = rom_contract_lorom_offset(pc);
      checked++;
      // A null image or an offset past its end counts as a difference, so a short file is reported
      // instead of being read beyond its end.
      if (rom && offset < size && rom[offset] == row.bytes[i]) continue;
      // Only the first difference is described; later ones just raise the count.
      if (differ++ == 0) {
        if (rom && offset < size)
          std::snprintf(first, sizeof first, "$%02X:%04X holds %02X, the supported image holds %02X", pc >> 16,
                        pc & 0xFFFF, rom[offset], row.bytes[i]);
        else
          std::snprintf(first, sizeof first, "$%02X:%04X lies outside the image, the supported image holds %02X",
                        pc >> 16, pc & 0xFFFF, row.bytes[i]);
      }
    }
  }
  if (differ == 0) return true;
  // A result could read "$01:83D8 holds 00, the supported image holds 5A (1 of 40 expected bytes
  // differ)".
  if (error) *error = std::string(first) + " (" + std::to_string(differ) + " of " + std::to_string(checked) +
                      " expected bytes differ)";
  return false;
}

// Builds a complete contract table from an image. The expected bytes are checked first, so values
// are not taken from an unrelated ROM; a scope narrows that check but not the fields read
// afterwards. The output is emptied at the start and can be partly filled on failure, so use it
// only when the result is true.
bool rom_contract_fill(const u8* rom, u32 size, RomContractOwned* out, std::string* error,
                       const RomImageScope* scope) {
  *out = RomContractOwned();
  std::string why;
  if (!rom_expected_bytes_hold(rom, size, scope, &why)) {
    if (error) *error = "not the supported image: " + why;
    return false;
  }
  u8 digest[32];
  char text[65];
  sha256_compute(rom, size, digest);
  digest_hex(digest, 32, text);
  out->sha256 = text;
  // The buffer is reused for the CRC, which is why the SHA-256 text is copied into the output
  // before this line. Eight digits with leading zeros keep the width fixed.
  std::snprintf(text, sizeof text, "%08x", crc32_compute(rom, size));
  out->crc32 = text;
  // Fields of the camera-centred code are read from the image in that form.
  std::vector<u8> centred;
  for (const RomContractField& f : kFields) {
    std::string hex;
    // The id's prefix alone decides which form of the image a field is read from, so renaming a
    // row can change the value recorded for it.
    const bool centred_field = std::strncmp(f.id, kContractCentredPrefix, std::strlen(kContractCentredPrefix)) == 0;
    // The patched copy is made at the first field that needs it and then shared by the rest.
    // Working on a copy leaves the caller's image as it was, and the SHA-256 and CRC above
    // describe that unpatched image.
    if (centred_field && centred.empty()) {
      centred.assign(rom, rom + size);
      rom_contract_apply_camera_centring(centred.data(), size);
    }
    // One field outside the image fails the whole fill, so a successful table has a value for
    // every row of kFields.
    if (!rom_contract_read_field(f, centred_field ? centred.data() : rom, size, &hex)) {
      if (error) *error = std::string("field ") + f.id + " lies outside the image";
      return false;
    }
    // Both lists grow together, which keeps each id and its value at the same index for the relink
    // below.
    out->ids.push_back(f.id);
    out->hex.push_back(hex);
  }
  // Linking waits until all strings are stored, because the lists may reallocate while they grow
  // and earlier pointers would go stale.
  rom_contract_owned_relink(out);
  return true;
}

// Writes the table as C++ source text that defines the shipped contract. Ids and values go between
// quotes without escaping, so they must not contain quotes or backslashes; hex digits and the
// plain ids in kFields meet that.
std::string rom_contract_source(const RomContractOwned& t) {
  std::string s =
      "// The supported image's contract values, written by tools/zorvek_rom_contract\n"
      "// from the image. Every expected ROM value of the program lives here.\n"
      "#include \"game/binding/rom_contract.h\"\n\n";
  s += "const char kZorvekRomSha256[] = \"" + t.sha256 + "\";\n";
  s += "const char kZorvekRomCrc32[] = \"" + t.crc32 + "\";\n";
  // C++ does not allow an array with no elements, so an empty table is written with a null row
  // pointer and a count of 0. rom_contract_value then finds nothing, and
  // rom_contract_shipped_names_image gives false.
  if (t.ids.empty()) {
    s += "const RomContractTable kZorvekRomContractShipped = {kZorvekRomSha256, kZorvekRomCrc32, nullptr, 0};\n";
    return s;
  }
  s += "\nstatic const RomContractValue kValues[] = {\n";
  // Rows keep the order of the ids, so the same input gives the same text each time. The value
  // list must be at least as long as the id list, as it is after rom_contract_fill.
  for (size_t i = 0; i < t.ids.size(); i++) s += "    {\"" + t.ids[i] + "\", \"" + t.hex[i] + "\"},\n";
  s += "};\n\n";
  s += "const RomContractTable kZorvekRomContractShipped = {kZorvekRomSha256, kZorvekRomCrc32, kValues,\n";
  // The count is written as a number taken from the ids, matching the rows written above.
  s += "                                                     " + std::to_string(t.ids.size()) + "};\n";
  return s;
}
