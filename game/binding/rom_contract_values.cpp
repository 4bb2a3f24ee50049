// The value-only ids with their sources, the check-or-record of the values the
// running game shows, and the per-image values file beside the saves. Owns the
// session's recording state (s_session) and the list (s_list).
#include "game/binding/rom_contract_values.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "game/menus/menu_natives.h"
#include "game/wide/wide_residency_rooms.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "runtime/save_slots.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

// Owns the strings of one listed id. sources() hands out c_str() pointers into these rows, so the
// finished list must stay unchanged for the whole run.
struct Row {
  std::string id, sources;
  u8 kind, digits;
};

// These lists open with a space so that they can be appended straight to another list; recorded()
// drops the space where one comes first.
constexpr char kUnpack[] =
    " residency.unpack_core residency.unpack_tail residency.unpack_helper0 residency.unpack_helper1"
    " residency.unpack_helper2";
constexpr char kCommon2[] =
    " residency.upload_setup residency.common.code residency.unpack_call residency.common2.call"
    " residency.common2.source";
constexpr char kCommon3[] = " residency.common3.call residency.common3.source";

// Both ends are included and each name gets a space before it: ("boss_hud.code", 0, 2) gives "
// boss_hud.code0 boss_hud.code1 boss_hud.code2".
std::string numbered(const char* prefix, u32 first, u32 last) {
  std::string s;
  for (u32 i = first; i <= last; i++) s += " " + std::string(prefix) + std::to_string(i);
  return s;
}

std::string room(u32 n, const char* part) { return "residency.room" + std::to_string(n) + "." + part; }

// The spans a room's upload is unpacked from, and the code around it.
std::string room_sources(u32 n) {
  // Rooms 0 and 20 also depend on their own tiles field, the seed call and code, and the unpack
  // helpers, so a difference in any of those spans stops their recording.
  if (n == 0 || n == 20)
    return room(n, "row") + " " + room(n, "source") + " " + room(n, "tiles") +
           " residency.upload_setup residency.upload_tail residency.unpack_call residency.seed_call" +
           numbered("residency.seed_code", 0, 2) + kUnpack;
  return room(n, "row") + " " + room(n, "source") +
         " residency.upload_setup residency.upload_tail residency.unpack_core residency.unpack_tail";
}

std::string whole_atlas_sources(u32 n) {
  return room(n, "row") + " " + room(n, "source") +
         " residency.upload_head residency.unpack_core residency.unpack_tail residency.upload_tail"
         " residency.rooms8_9.tiles";
}

std::vector<Row> build_list() {
  std::vector<Row> rows;
  // A list that starts with one of the constants or with numbered() carries a leading space, which
  // is cut here. digits fixes the width that format_value() prints and that the values file must
  // match.
  auto recorded = [&](const std::string& id, u8 digits, const std::string& sources) {
    rows.push_back({id, sources[0] == ' ' ? sources.substr(1) : sources, kRomValueRecorded, digits});
  };
  auto decoded = [&](const std::string& id, const std::string& sources) {
    rows.push_back({id, sources, kRomValueDecoded, 0});
  };
  // The menu screens: the decoded menu graphics and the screens' tile maps.
  const std::string menu_code =
      "menu_dma.routine menu_dma.common_a menu_dma.common_b menu_dma.common_c menu_dma.common_d"
      " menu_dma.common_e menu_dma.common_f menu.tile_caller menu_decode.routine";
  recorded(kContractMenuTiles, 8, menu_code + " menu_decode.case0");
  for (const char* id : kContractMenuFrame)
    recorded(id, 8,
             menu_code + " menu_dma.blank_fill menu_dma.frame_fill menu_dma.decode_caller menu_decode.case0"
                         " menu_decode.case1 menu_decode.case2");
  // The wide view's parallax pages, each from its own span.
  for (u32 i = 0; i < 9; i++)
    recorded("wide.parallax_page" + std::to_string(i), 16, "wide.parallax" + std::to_string(i));
  recorded("boss_hud.gauge_chars", 16, numbered("boss_hud.code", 0, 2));
  recorded("spell.graphics", 16, numbered("spell.source", 0, 19));
  recorded("dialogue_font.tiles", 16, "dialogue_font.table");
  // The actor graphics residency.
  recorded("residency.death.upload", 16,
           std::string("residency.death.source residency.death.call residency.unpack_call residency.death.setup") +
               kUnpack);
  for (u32 i = 0; i < 5; i++)
    recorded("residency.magic" + std::to_string(i) + ".upload", 16,
             "residency.magic" + std::to_string(i) +
                 ".source residency.magic.code0 residency.magic.code1 residency.upload_tail" + kUnpack);
// Each entry of the room list expands to +1, so three rooms would give 0 +1 +1 +1 = 3. The loop
// below then names rooms 0 to kRooms - 1, which relies on the numbers having no gaps.
#define ZV_ROOM_COUNT(n, pc, length, resident) +1
  constexpr u32 kRooms = 0 ZV_WIDE_ATLAS_ROOMS(ZV_ROOM_COUNT);
#undef ZV_ROOM_COUNT
  for (u32 n = 0; n < kRooms; n++) recorded(room(n, "resident"), 16, room_sources(n));
  recorded(room(20, "upload"), 16, room_sources(20));
  recorded(room(8, "atlas"), 16, whole_atlas_sources(8));
  recorded(room(9, "atlas"), 16, whole_atlas_sources(9));
  recorded(room(9, "atlas_common2"), 16, whole_atlas_sources(9) + kCommon2);
  recorded(room(9, "atlas_common3"), 16, whole_atlas_sources(9) + kCommon2 + kCommon3);
  recorded("residency.common2.vram", 16, kCommon2);
  recorded("residency.common3.vram", 16, std::string(kCommon2) + kCommon3);
  // Decoded at load: the castles' names from the room-name text, the world
  // graphics jobs from the image's world graphics.
  for (const char* id : kContractReturnCastle) decoded(id, "return.image");
  for (u32 i = 0; ZorvekMenuDecode_WorldId(i); i++) decoded(ZorvekMenuDecode_WorldId(i), "menu_decode.routine");
  return rows;
}

const std::vector<Row>& list() {
  static const std::vector<Row> s_list = build_list();
  return s_list;
}

const std::vector<RomValueSource>& sources() {
  static const std::vector<RomValueSource> s_sources = [] {
    std::vector<RomValueSource> out;
    for (const Row& r : list()) out.push_back({r.id.c_str(), r.kind, r.digits, r.sources.c_str()});
    return out;
  }();
  return s_sources;
}

// Beginning or ending a session replaces the whole object, which drops the old path, lines and
// told ids together. recording turns true only as the last step of a successful begin.
struct Session {
  bool recording = false;
  std::string path;
  // The file's lines as read (kept whole on every rewrite) and those added since.
  std::vector<std::pair<std::string, std::string>> lines;
  std::set<std::string> told;  // ids whose refusal was already reported
} s_session;

// One line per id and session for a value that could not be recorded.
void tell_once(const char* id, const std::string& why) {
  // insert() reports false for an id already in the set. recorded_row() uses the same set, so an
  // id gets one message between the two.
  if (!s_session.told.insert(id).second) return;
  std::fprintf(stderr, "[rom-contract] %s is not recorded: %s\n", id, why.c_str());
}

// Empty text fails, which is how a file line without a value is caught.
bool is_lower_hex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The first source field of the row that does not hold in the running image.
const char* failing_source(const RomValueSource& row) {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  const u8* rom = cart ? cart->rom : nullptr;
  const u32 size = cart && cart->rom ? cart->romSize : 0;
  // The returned pointer refers to this buffer and lasts until the next call on the same thread,
  // so the caller must copy the name first.
  static thread_local std::string s_field;
  const char* p = row.sources;
  while (*p) {
    while (*p == ' ') p++;
    const char* end = p;
    while (*end && *end != ' ') end++;
    if (end == p) break;
    s_field.assign(p, end);
    if (!rom_contract_holds(s_field.c_str(), rom, size)) return s_field.c_str();
    p = end;
  }
  return nullptr;
}

// Rewrites the file from every line held, the ones read at load first, so ids that the list
// doesn't know survive a new recording.
bool write_file() {
  return platform_replace_file_printed(s_session.path.c_str(), [](FILE* f) {
    for (const auto& line : s_session.lines) std::fprintf(f, "%s %s\n", line.first.c_str(), line.second.c_str());
  });
}

// The source and package checks run before anything changes, so their refusal leaves table, lines
// and file as they were. After them the value enters the table, then the lines, then the file.
bool record(const RomValueSource& row, const char* hex) {
  if (!s_session.recording) return false;
  if (const char* field = failing_source(row)) {
    tell_once(row.id, std::string("its source ") + field + " does not hold in the running image");
    return false;
  }
  // Zero is the one answer that lets a value through; a negative one means the runtime could not
  // tell, and it refuses as well.
  const int others = snes_mod_runtime_packages_on_besides_c(kRomValuesOwnPackage);
  if (others != 0) {
    tell_once(row.id, others < 0 ? "the mod runtime did not say which packages are on"
                                 : "a mod package besides the program's own has features on");
    return false;
  }
  if (!rom_contract_add_value(row.id, hex)) return false;
  s_session.lines.push_back({row.id, hex});
  const char* root = RtlSaveRoot();
  if (root && *root) platform_make_dirs(root);
  // A failed write doesn't undo the recording: the value stays in force for this session, and its
  // line goes out again with the next value's rewrite.
  const bool kept = write_file();
  std::fprintf(stderr, "[rom-contract] recorded %s = %s from the running game%s%s\n", row.id, hex,
               kept ? " into " : "; it could not be kept in ", s_session.path.c_str());
  return true;
}

// hex needs 17 bytes, 16 digits and the terminator. Zero padding gives a fixed width, which the
// strcmp() comparisons depend on: with 8 digits 0x1F becomes "0000001f", and 0x1234567890ABCDEF
// keeps its low half, "90abcdef".
bool format_value(const RomValueSource& row, u64 value, char* hex) {
  if (row.kind != kRomValueRecorded || (row.digits != 8 && row.digits != 16)) return false;
  std::snprintf(hex, 17, "%0*llx", (int)row.digits,
                (unsigned long long)(row.digits == 8 ? (value & 0xFFFFFFFFull) : value));
  return true;
}

const RomValueSource* recorded_row(const char* id) {
  const RomValueSource* row = rom_contract_value_source(id);
  if (row && row->kind == kRomValueRecorded) return row;
  if (id && s_session.told.insert(id).second)
    std::fprintf(stderr, "[rom-contract] %s is checked against the running game but has no recorded source\n", id);
  return nullptr;
}

}  // namespace

const RomValueSource* rom_contract_value_sources(u32* count) {
  if (count) *count = (u32)sources().size();
  return sources().data();
}

const RomValueSource* rom_contract_value_source(const char* id) {
  if (!id) return nullptr;
  for (const RomValueSource& r : sources())
    if (std::strcmp(r.id, id) == 0) return &r;
  return nullptr;
}

bool rom_contract_observed_equals(const char* id, u64 value) {
  const RomValueSource* row = recorded_row(id);
  char hex[17];
  if (!row || !format_value(*row, value, hex)) return false;
  const char* expected = rom_contract_value(id);
  return expected && std::strcmp(expected, hex) == 0;
}

bool rom_contract_observe(const char* id, u64 value) {
  const RomValueSource* row = recorded_row(id);
  char hex[17];
  if (!row || !format_value(*row, value, hex)) return false;
  // A value already in force is only compared, so a differing observation can't overwrite it;
  // record() is reached just when the table has none.
  if (const char* expected = rom_contract_value(id)) return std::strcmp(expected, hex) == 0;
  return record(*row, hex);
}

// With no save root the result is a relative path, so the file lands in the working directory.
std::string rom_contract_values_path(const char* sha256) {
  const char* root = RtlSaveRoot();
  std::string path = root && *root ? std::string(root) + "/" : std::string();
  return path + "contract-" + (sha256 ? sha256 : "") + ".values";
}

void rom_contract_values_end() { s_session = Session(); }

bool rom_contract_values_recording() { return s_session.recording; }

void rom_contract_values_begin(RomContractOwned* table) {
  s_session = Session();
  // 64 is the length of a SHA-256 in hex. With any other length the image's file can't be named,
  // and the session stays without recording.
  if (!table || table->sha256.size() != 64) return;
  s_session.path = rom_contract_values_path(table->sha256.c_str());
  FILE* f = std::fopen(s_session.path.c_str(), "rb");
  std::string text;
  if (f) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose(), which may change errno.
    const int error = errno;
    std::fclose(f);
    if (failed) {
      std::fprintf(stderr, "[rom-contract] %s cannot be read (%s); it is kept as it is and nothing is recorded this run\n",
                   s_session.path.c_str(), std::strerror(error));
      return;
    }
  } else if (errno != ENOENT) {
    std::fprintf(stderr, "[rom-contract] %s cannot be read (%s); it is kept as it is and nothing is recorded this run\n",
                 s_session.path.c_str(), std::strerror(errno));
    return;
  }
  // Parse the whole file before any value is used: a damaged file gives none.
  std::vector<std::pair<std::string, std::string>> lines;
  std::set<std::string> seen;
  u32 number = 0;
  size_t at = 0;
  // A missing file leaves text empty, so the loop is skipped and recording starts with no lines.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Steps past the newline: for "a 1f\n" end is 4 and at becomes 5, the size, which ends the
    // loop.
    at = end + 1;
    number++;
    const size_t space = line.find(' ');
    std::string id = space == std::string::npos ? line : line.substr(0, space);
    // The split is at the first space; a second space or a carriage return stays in hex and fails
    // the digit check.
    std::string hex = space == std::string::npos ? std::string() : line.substr(space + 1);
    // An unknown id gives null and passes with hex of any length; its line is kept for the next
    // rewrite.
    const RomValueSource* row = rom_contract_value_source(id.c_str());
    const char* problem = nullptr;
    if (last) problem = "the file ends inside a line";
    else if (id.empty() || !is_lower_hex(hex)) problem = "expected \"id hex\" with lower-case hex digits";
    else if (row && row->kind == kRomValueRecorded && hex.size() != row->digits) problem = "the value has the wrong length";
    else if (!seen.insert(id).second) problem = "the id appears twice";
    if (problem) {
      std::fprintf(stderr,
                   "[rom-contract] %s line %u: %s; the file is kept as it is and nothing is recorded this run\n",
                   s_session.path.c_str(), number, problem);
      // Nothing has been written to the table or to s_session.lines yet, and recording is still
      // false.
      return;
    }
    lines.push_back({id, hex});
  }
  // Only recorded ids join the table: a ROM field or a decoded value in the file
  // is the image's own to say.
  for (const auto& line : lines) {
    const RomValueSource* row = rom_contract_value_source(line.first.c_str());
    if (!row || row->kind != kRomValueRecorded || rom_contract_field(line.first.c_str())) continue;
    bool present = false;
    // A value the table already has wins over the file's, so the build's own values can't be
    // replaced.
    for (const std::string& id : table->ids) present = present || id == line.first;
    if (present) continue;
    table->ids.push_back(line.first);
    table->hex.push_back(line.second);
  }
  // Must follow the last push_back, since growing the vectors can move the strings.
  rom_contract_owned_relink(table);
  // Lines that didn't join the table are kept too, or the next rewrite would drop them from the
  // file.
  s_session.lines = std::move(lines);
  s_session.recording = true;
}
