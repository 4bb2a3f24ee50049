// Actor graphics residency records and their checks. Each record follows one
// upload the game makes (the atlas in pieces from $7F:7F80, the death poses and
// the magic forms in one DMA each) byte by byte as the VRAM write hook reports
// it; the seeders rebuild a record from VRAM and the ROM after a load. Reads
// the ROM, WRAM and VRAM it is handed and writes only the record it is given.
#include "game/wide/wide_residency.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_cells.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_frames.h"
#include "game/wide/wide_residency_rooms.h"
#include "base/fnv.h"

using zwide::kRomSize;
using zwide::span_holds;

namespace {

constexpr u32 kUploadBank = 0x7F, kUploadAddress = 0x7F80;
// These count 16-bit VRAM words, while the records and the write hook use byte addresses, which
// are twice as large: word 0x4400 is byte 0x8800.
constexpr u32 kAtlasWord = 0x4400, kDeathWord = 0x4300, kMagicWord = 0x5C00;
constexpr u32 kAtlasPiece = 4096;
// The first limit is a byte address, the second a word address. Both name the start of the last
// tile that may be used: a tile is 16 words, so the death tiles end at 0x4400, where the atlas
// begins.
constexpr u32 kAtlasLastTile = 0xB1E0, kDeathLastWord = 0x43F0;
// The range holds (0x5B60 - 0x5800) / 16 + 1 = 55 tiles, which is the 1760 bytes that
// loaded_common2 hashes.
constexpr u32 kCommonFirstWord = 0x5800, kCommonLastWord = 0x5B60;
constexpr u32 kRoomBlock = 0x0050, kRoomBlockBytes = 56;

// Contract ids and sizes for one room. span becomes the source value of a seeded record, and
// resident_bytes is the length of the prefix that loaded_actor_prefix hashes and marks as owned.
struct RoomRow {
  const char* row;
  const char* source;
  const char* resident;
  u32 span, length, resident_bytes;
};
// Pastes the room number into the three contract ids, so room 20 gets "residency.room20.row" and
// so on.
#define ZV_ROOM_ROW(n, pc, len, res) \
  {"residency.room" #n ".row", "residency.room" #n ".source", "residency.room" #n ".resident", pc, len, res},
// Indexed directly by room number, so the list must stay in room order without gaps from 0 to 74.
const RoomRow kRoomRows[75] = {ZV_WIDE_ATLAS_ROOMS(ZV_ROOM_ROW)};
#undef ZV_ROOM_ROW

struct MagicForm {
  const char* source;
  const char* upload;
  u32 upload_length;
};
// Indexed by the form that magic_form returns, not by the magic index.
const MagicForm kMagicForms[kWideMagicForms] = {
    {"residency.magic0.source", "residency.magic0.upload", 1248},
    {"residency.magic1.source", "residency.magic1.upload", 1952},
    {"residency.magic2.source", "residency.magic2.upload", 1984},
    {"residency.magic3.source", "residency.magic3.upload", 2016},
    {"residency.magic4.source", "residency.magic4.upload", 1920},
};

bool all_hold(const u8* rom, u32 rom_size, std::initializer_list<const char*> ids) {
  for (const char* id : ids)
    if (!span_holds(rom, rom_size, id)) return false;
  return true;
}

// These spans cover the unpacking code shared by the seeding of rooms 0 and 20, the death poses
// and the magic forms.
bool unpack_code_holds(const u8* rom, u32 rom_size) {
  return all_hold(rom, rom_size,
                  {"residency.unpack_core", "residency.unpack_tail", "residency.unpack_helper0",
                   "residency.unpack_helper1", "residency.unpack_helper2"});
}

u8 vram_byte(const u16* vram, u32 a) { return zorvek_vram_byte(vram, a); }

bool vram_equals(const u16* vram, u32 first, const u8* bytes, u32 length) {
  for (u32 i = 0; i < length; i++)
    if (vram_byte(vram, first + i) != bytes[i]) return false;
  return true;
}

// The ROM's descriptor row of the room equals the WRAM copy $0050..$0087.
bool row_in_wram(const u8* rom, u32 rom_size, const u8* wram, u32 room) {
  const u32 off = rom_contract_lorom_offset(ZV_WIDE_ROOM_ROW(room));
  // The sum is widened to 64 bits so that a very large offset cannot wrap around and pass the size
  // test.
  return (u64)off + kRoomBlockBytes <= rom_size && std::memcmp(rom + off, wram + kRoomBlock, kRoomBlockBytes) == 0;
}

// The record as if the upload had just been followed: the first `owned` bytes
// owned, `done` uploaded.
void seed(WideAtlas* a, u64 generation, u32 room, u32 source, u32 owned, u32 done) {
  // The reset leaves remaining at zero, so any later write into the atlas counts as out of
  // sequence and takes away ownership of the byte it hits. owned may be smaller than done when the
  // upload ends in bytes that are no tile.
  ZorvekWideAtlas_Reset(a);
  std::memset(a->owned, 1, owned);
  a->generation = generation;
  a->room = room;
  a->source = source;
  a->done = done;
  a->next = kWideAtlasFirst + done;
  a->complete = 1;
}

// Rooms 0 and 20: fifteen spans, the descriptor row in WRAM, the VRAM digest.
bool seed_known_room(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation,
                     u32 room, const char* tiles, const char* digest_id, u32 digest_bytes, u32 owned) {
  const RoomRow& r = kRoomRows[room];
  if (!rom || !wram || !vram || rom_size != kRomSize) return false;
  if (!span_holds(rom, rom_size, r.row) || !all_hold(rom, rom_size, {"residency.upload_setup", "residency.upload_tail"}) ||
      !unpack_code_holds(rom, rom_size) ||
      !all_hold(rom, rom_size,
                {"residency.unpack_call", "residency.seed_call", "residency.seed_code0", "residency.seed_code1",
                 "residency.seed_code2", tiles, r.source}))
    return false;
  // The WRAM row ties the VRAM content to this room. The digest is observed last, so it is
  // recorded only once the ROM and the room have already matched.
  if (!row_in_wram(rom, rom_size, wram, room)) return false;
  if (!rom_contract_observe(digest_id, zorvek_wide_vram_digest(vram, kWideAtlasFirst, digest_bytes))) return false;
  seed(a, generation, room, r.span, owned, digest_bytes);
  return true;
}

void townsfolk_kinds(const u8* wram, u32* kind0, u32* kind13);

// Rooms 8 and 9: the whole atlas against the room's digest.
bool seed_whole_atlas(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation,
                      u32 room) {
  // Relies on ZorvekWideAtlas_RebindResident having checked the pointers, the ROM size and the
  // room number.
  const RoomRow& r = kRoomRows[room];
  if (!span_holds(rom, rom_size, r.row) || !row_in_wram(rom, rom_size, wram, room)) return false;
  if (!all_hold(rom, rom_size,
                {"residency.upload_head", "residency.unpack_core", "residency.unpack_tail", "residency.upload_tail",
                 "residency.rooms8_9.tiles", r.source}))
    return false;
  const u64 h = zorvek_wide_vram_digest(vram, kWideAtlasFirst, kWideAtlasBytes);
  // Room 9's atlas also holds the townsfolk graphics the room loaded, if any:
  // the live townsfolk say which atlas this is, and only that one may be
  // recorded; the others are only compared.
  const char* plain = room == 8 ? "residency.room8.atlas" : "residency.room9.atlas";
  const char* state = plain;
  bool townsfolk = false;
  if (room == 9) {
    u32 kind0, kind13;
    townsfolk_kinds(wram, &kind0, &kind13);
    // Both groups present means the second townsfolk set was loaded over the first; only kind 0
    // present means the first set alone. With kind 1 or 3 but no kind 0, the plain atlas is
    // expected.
    if (kind0 > 0 && kind13 > 0 && loaded_common3_after_common2(rom, rom_size, wram, vram))
      state = "residency.room9.atlas_common3", townsfolk = true;
    else if (kind0 > 0 && kind13 == 0 && loaded_common2(rom, rom_size, wram, vram))
      state = "residency.room9.atlas_common2", townsfolk = true;
  }
  bool ok = rom_contract_observe(state, h);
  // Live townsfolk do not rule out the plain atlas, so it is accepted too, but only by comparison.
  if (!ok && townsfolk) ok = rom_contract_observed_equals(plain, h);
  if (!ok && room == 9 && !townsfolk)
    ok = (rom_contract_observed_equals("residency.room9.atlas_common3", h) &&
          loaded_common3_after_common2(rom, rom_size, wram, vram)) ||
         (rom_contract_observed_equals("residency.room9.atlas_common2", h) && loaded_common2(rom, rom_size, wram, vram));
  if (!ok) return false;
  seed(a, generation, room, r.span, kWideAtlasBytes, kWideAtlasBytes);
  return true;
}

// Townsfolk present in actor slots 1..32: kinds of the live type-1 records.
void townsfolk_kinds(const u8* wram, u32* kind0, u32* kind13) {
  *kind0 = *kind13 = 0;
  // Walks 32 records of 64 bytes: (0x0D00 - 0x0540) / 64 + 1 = 32. A first byte below 0xC0 means
  // the record is not live.
  for (u32 r = 0x0540; r <= 0x0D00; r += 64) {
    if (wram[r] < 0xC0 || wram[r + 24] != 1) continue;
    const u8 kind = wram[r + 27];
    if (kind == 0) ++*kind0;
    // Kinds 1 and 3 share one counter because either of them calls for the second townsfolk set.
    if (kind == 1 || kind == 3) ++*kind13;
  }
}

// The source of the first set is required for both calls, because the second set is loaded on top
// of it.
bool common_code_holds(const u8* rom, u32 rom_size, const char* call) {
  return rom && rom_size == kRomSize &&
         all_hold(rom, rom_size,
                  {"residency.upload_setup", "residency.common.code", "residency.unpack_call", call,
                   "residency.common2.source"});
}

// Checks each 8x8 tile of the cell by itself, since the tiles of a 16x16 cell are not consecutive
// in VRAM. Both limits are inclusive and name the first word of a tile.
bool cell_tiles(const WideCell* cell, u32 first, u32 second, u32 lo_word, u32 hi_word) {
  if (!cell || (cell->size != 8 && cell->size != 16)) return false;
  const u32 n = cell->size / 8;
  for (u32 r = 0; r < n; r++)
    for (u32 c = 0; c < n; c++) {
      const u32 w = zorvek_wide_sprite_tile_word(first, second, cell->tile, r, c);
      if (w < lo_word || w > hi_word) return false;
    }
  return true;
}

}  // namespace

void zorvek_wide_name_bases(u8 obsel, u32* first, u32* second) {
  // The low three bits pick the first table in steps of 8192 words, bits 3 and 4 the gap to the
  // second. With obsel 2 the tables lie at 0x4000 and 0x5000; with 0x0A the second moves to
  // 0x6000.
  const u32 a = ((u32)(obsel & 7) * 8192) & 0xFFFF;
  *first = a;
  *second = (a + ((((u32)obsel >> 3) & 3) + 1) * 4096) & 0xFFFF;
}

u32 zorvek_wide_sprite_tile_word(u32 first, u32 second, u32 tile, u32 row, u32 column) {
  // The column wraps inside its row of sixteen tiles: tile 0x4F at column 1 is 0x40, not 0x50. Bit
  // 8 of the tile selects the table and is not part of the number.
  const u32 number = ((tile + column) & 0x0F) | ((tile & 0xF0) + 16 * row);
  return (((tile & 0x100) ? second : first) + 16 * number) & 0x7FFF;
}

u64 zorvek_wide_vram_digest(const u16* vram, u32 first, u32 length) {
  u64 h = kFnv64Basis;
  // FNV-1a over the bytes in VRAM order, the low or high half of each word being picked by
  // vram_byte.
  for (u32 i = 0; i < length; i++) h = (h ^ vram_byte(vram, first + i)) * kFnv64Prime;
  return h;
}

bool zorvek_wide_value_digest(const char* id, u64 digest) { return rom_contract_observed_equals(id, digest); }

// ---- atlas ----

void ZorvekWideAtlas_Reset(WideAtlas* a) { std::memset(a, 0, sizeof *a); }

// Follows the atlas upload piece by piece. The exact first piece restarts the record from any
// state; anything else must continue where done stands. After 4096 bytes the next piece has to
// come from 0x8F80 and go to VRAM word 0x4C00.
bool ZorvekWideAtlas_Begin(WideAtlas* a, u64 generation, u32 room, u32 source, u32 bank, u32 address, u32 vram_word,
                           u32 size) {
  if (bank == kUploadBank && address == kUploadAddress && vram_word == kAtlasWord && size == kAtlasPiece) {
    ZorvekWideAtlas_Reset(a);
    a->generation = generation;
    a->room = room;
    a->source = source;
  } else {
    // Stops following before any other test, so the bytes of an unrelated upload cannot count as
    // part of the atlas.
    a->remaining = 0;
    if (a->generation != generation || a->room != room) return false;
  }
  const u32 left = kWideAtlasBytes - a->done;
  // A piece has to be full sized, or exactly the rest when less than 4096 bytes remain. A piece
  // that broke off leaves done between piece boundaries: at 100 the next address would have to be
  // 0x7FE4, so ordinary pieces no longer fit until a new first piece arrives.
  if (a->source != source || bank != kUploadBank || a->complete || address != kUploadAddress + a->done ||
      vram_word != kAtlasWord + a->done / 2 || size == 0 || size != (left < kAtlasPiece ? left : kAtlasPiece))
    return false;
  a->next = 2 * vram_word;
  a->remaining = size;
  return true;
}

// Takes the VRAM writes one byte at a time, in order, after ZorvekWideAtlas_Begin has accepted a
// piece.
void ZorvekWideAtlas_Write(WideAtlas* a, u32 address) {
  const bool in_sequence = a->remaining > 0 && address == a->next;
  // The subtraction is unsigned, so an address below the atlas becomes huge and fails the same
  // test as one above it. A stray write inside the atlas disowns just that byte.
  if (address - kWideAtlasFirst < kWideAtlasBytes) a->owned[address - kWideAtlasFirst] = in_sequence ? 1 : 0;
  if (!in_sequence) {
    a->remaining = 0;
    return;
  }
  a->remaining--;
  a->next++;
  // complete is not cleared by later stray writes; the owned bytes carry that information, so a
  // cell still has to be tested with ZorvekWideAtlas_CellOwned.
  if (++a->done == kWideAtlasBytes) a->complete = 1;
}

// Says only that the cell's graphics came from the followed or seeded upload. Generation, room and
// source are not compared here.
bool ZorvekWideAtlas_CellOwned(const WideAtlas* a, u32 first, u32 second, const WideCell* cell) {
  if (!a || !cell || (cell->size != 8 && cell->size != 16)) return false;
  const u32 n = cell->size / 8;
  for (u32 r = 0; r < n; r++)
    for (u32 c = 0; c < n; c++) {
      const u32 b = 2 * zorvek_wide_sprite_tile_word(first, second, cell->tile, r, c);
      // This limit also keeps the index into owned in range, as the loop below reads the tile's 32
      // bytes.
      if (b < kWideAtlasFirst || b > kAtlasLastTile) return false;
      for (u32 i = 0; i < 32; i++)
        if (!a->owned[b - kWideAtlasFirst + i]) return false;
    }
  return true;
}

bool ZorvekWideAtlas_RebindResident(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram,
                                    u64 generation) {
  // Only an empty record may be seeded, so an upload being followed is never replaced by a guess
  // from VRAM. Generation 0 is refused.
  if (!a || !rom || !wram || !vram || generation == 0 || a->complete || a->done || a->remaining) return false;
  // During a load the VRAM may be half written. The high byte of the room number must be zero
  // because only the low byte is used below.
  if (rom_size != kRomSize || wram[zwide::kLoading] != 0 || wram[zwide::kRoomNumber + 1] != 0) return false;
  const u32 room = wram[zwide::kRoomNumber];
  if (room == 0) return loaded_quarrin(a, rom, rom_size, wram, vram, generation);
  if (room == 20) return loaded_room14(a, rom, rom_size, wram, vram, generation);
  if (room == 8 || room == 9) return seed_whole_atlas(a, rom, rom_size, wram, vram, generation, room);
  return loaded_actor_prefix(a, rom, rom_size, wram, vram, generation, room);
}

bool loaded_quarrin(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation) {
  // All 10048 hashed bytes are owned, which is 314 whole tiles.
  return seed_known_room(a, rom, rom_size, wram, vram, generation, 0, "residency.room0.tiles",
                         kRoomRows[0].resident, 10048, 10048);
}

// The room's upload covers 8324 bytes; the last four are not actor tiles.
bool loaded_room14(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation) {
  // The digest covers 8324 bytes, but only 8320 are owned, which is 260 whole tiles.
  return seed_known_room(a, rom, rom_size, wram, vram, generation, 20, "residency.room20.tiles",
                         "residency.room20.upload", 8324, 8320);
}

bool loaded_actor_prefix(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation,
                         u32 room) {
  // The room is tested before it indexes the 75 rows.
  if (room > 74 || !rom || !wram || !vram || rom_size != kRomSize) return false;
  const RoomRow& r = kRoomRows[room];
  if (!span_holds(rom, rom_size, r.row) ||
      !all_hold(rom, rom_size,
                {"residency.upload_setup", "residency.upload_tail", "residency.unpack_core", "residency.unpack_tail",
                 r.source}))
    return false;
  // The room in WRAM says which room's graphics these are.
  if (!row_in_wram(rom, rom_size, wram, room) ||
      !rom_contract_observe(r.resident, zorvek_wide_vram_digest(vram, kWideAtlasFirst, r.resident_bytes)))
    return false;
  // Only the hashed prefix is owned, so cells with tiles beyond it are refused by
  // ZorvekWideAtlas_CellOwned even though the record counts as complete.
  seed(a, generation, room, r.span, r.resident_bytes, r.resident_bytes);
  return true;
}

// ---- death poses ----

bool ZorvekWideDeath_Source(const u8* rom, u32 rom_size) {
  return rom && rom_size == kRomSize &&
         all_hold(rom, rom_size,
                  {"residency.death.source", "residency.death.call", "residency.unpack_call", "residency.death.setup"}) &&
         unpack_code_holds(rom, rom_size);
}

void ZorvekWideDeath_Reset(WideDeathAtlas* d) { std::memset(d, 0, sizeof *d); }

bool ZorvekWideDeath_Begin(WideDeathAtlas* d, u64 generation, const u8* rom, u32 rom_size, u32 bank, u32 address,
                           u32 vram_word, u32 size) {
  // Resets before testing, so a refused upload leaves an empty record, unlike the atlas, which
  // keeps its earlier pieces.
  ZorvekWideDeath_Reset(d);
  if (bank != kUploadBank || address != kUploadAddress || vram_word != kDeathWord || size != kWideDeathBytes ||
      !ZorvekWideDeath_Source(rom, rom_size))
    return false;
  d->generation = generation;
  d->next = kWideDeathFirst;
  d->remaining = kWideDeathBytes;
  return true;
}

// Collects the upload in order. Once it is finished, any write into the region drops the record,
// because the saved bytes may no longer be what VRAM holds.
void ZorvekWideDeath_Write(WideDeathAtlas* d, u32 address, u8 value) {
  if (d->remaining == 0) {
    if (address - kWideDeathFirst < kWideDeathBytes) d->remaining = d->valid = 0;
    return;
  }
  if (address != d->next) {
    // length is kept, so ZorvekWideDeath_RebindResident refuses this record until it has been
    // reset.
    d->remaining = d->valid = 0;
    return;
  }
  d->bytes[d->length++] = value;
  d->next++;
  // The digest can be judged only after the last byte; until then valid stays 0.
  if (--d->remaining == 0 && d->length == kWideDeathBytes)
    d->valid = rom_contract_observe("residency.death.upload", fnv1a64(d->bytes, kWideDeathBytes)) ? 1 : 0;
}

bool ZorvekWideDeath_Match(const WideDeathAtlas* d, const u16* vram, const u8* rom, u32 rom_size, u64 generation) {
  // VRAM is compared byte for byte with the saved copy, so a change is noticed even when no write
  // was reported. The digest is only compared here, not observed.
  return d && vram && d->valid && d->remaining == 0 && d->length == kWideDeathBytes && d->generation == generation &&
         ZorvekWideDeath_Source(rom, rom_size) && vram_equals(vram, kWideDeathFirst, d->bytes, kWideDeathBytes) &&
         zorvek_wide_value_digest("residency.death.upload", fnv1a64(d->bytes, kWideDeathBytes));
}

bool ZorvekWideDeath_RebindResident(WideDeathAtlas* d, const u16* vram, const u8* rom, u32 rom_size, u64 generation) {
  if (!d || !vram || generation == 0 || d->valid || d->length || d->remaining) return false;
  // Built in a local record and copied at the end, so the caller's record is unchanged on refusal.
  // As the bytes come from VRAM itself, the digest is what proves they are the death poses.
  WideDeathAtlas fresh = {};
  for (u32 i = 0; i < kWideDeathBytes; i++) fresh.bytes[i] = vram_byte(vram, kWideDeathFirst + i);
  fresh.generation = generation;
  fresh.next = kWideDeathFirst + kWideDeathBytes;
  fresh.length = kWideDeathBytes;
  fresh.valid = 1;
  if (!ZorvekWideDeath_Source(rom, rom_size) ||
      !zorvek_wide_value_digest("residency.death.upload", fnv1a64(fresh.bytes, kWideDeathBytes)))
    return false;
  *d = fresh;
  return true;
}

bool ZorvekWideDeath_CellOwned(const WideDeathAtlas* d, u32 first, u32 second, const WideCell* cell) {
  // Tests only where the tiles lie. Whether the graphics are really there is decided by
  // ZorvekWideDeath_Match.
  return d && cell_tiles(cell, first, second, kDeathWord, kDeathLastWord);
}

// ---- magic ----

u32 magic_form(u32 index) {
  // Several indices share one form. Index 14 has its own between 13 and 15, while 3 and anything
  // above 15 have none.
  if (index <= 2) return 0;
  if (index >= 4 && index <= 7) return 1;
  if (index >= 8 && index <= 11) return 2;
  if (index == 12 || index == 13 || index == 15) return 3;
  if (index == 14) return 4;
  return kWideNoMagicForm;
}

u32 zorvek_wide_magic_upload_length(u32 form) { return form < kWideMagicForms ? kMagicForms[form].upload_length : 0; }

bool ZorvekWideMagic_Source(const u8* rom, u32 rom_size, u32 index) {
  const u32 form = magic_form(index);
  // The form is tested first because it indexes kMagicForms further on.
  return form < kWideMagicForms && rom && rom_size == kRomSize &&
         all_hold(rom, rom_size,
                  {kMagicForms[form].source, "residency.magic.code0", "residency.magic.code1",
                   "residency.upload_tail"}) &&
         unpack_code_holds(rom, rom_size);
}

void ZorvekWideMagic_Reset(WideMagicAtlas* m) { std::memset(m, 0, sizeof *m); }

bool ZorvekWideMagic_Begin(WideMagicAtlas* m, u64 generation, u32 room, const u8* rom, u32 rom_size, u32 index,
                           u32 bank, u32 address, u32 vram_word, u32 size) {
  ZorvekWideMagic_Reset(m);
  const u32 form = magic_form(index);
  // The expected size depends on the form, so the form test has to precede it.
  if (form >= kWideMagicForms || bank != kUploadBank || address != kUploadAddress || vram_word != kMagicWord ||
      size != kMagicForms[form].upload_length || !ZorvekWideMagic_Source(rom, rom_size, index))
    return false;
  m->generation = generation;
  m->room = room;
  m->form = form;
  m->next = kWideMagicFirst;
  // remaining counts down, while expected_length keeps the full size for the digest and the cell
  // test.
  m->remaining = m->expected_length = size;
  return true;
}

void ZorvekWideMagic_Write(WideMagicAtlas* m, u32 address, u8 value) {
  if (m->remaining == 0) {
    // Tests the whole magic region rather than the form's own length, so a write behind a short
    // form drops the record too.
    if (address >= kWideMagicFirst && address < kWideMagicRegionEnd) m->remaining = m->valid = 0;
    return;
  }
  // The length test keeps the write below inside the bytes array.
  if (address != m->next || m->length >= kWideMagicMax) {
    m->remaining = m->valid = 0;
    return;
  }
  m->bytes[m->length++] = value;
  m->next++;
  if (--m->remaining == 0 && m->form < kWideMagicForms)
    m->valid = rom_contract_observe(kMagicForms[m->form].upload, fnv1a64(m->bytes, m->expected_length)) ? 1 : 0;
}

bool ZorvekWideMagic_Match(const WideMagicAtlas* m, const u16* vram, const u8* rom, u32 rom_size, u64 generation,
                           u32 room, u32 index) {
  // The form is checked before it is used as an index.
  if (!m || !vram || !m->valid || m->remaining || m->form >= kWideMagicForms) return false;
  const u32 length = kMagicForms[m->form].upload_length;
  // The form is compared, not the index, so a record made for index 4 also serves 5 to 7. Unlike
  // the death poses, it is tied to its room.
  return m->length == length && m->expected_length == length && magic_form(index) == m->form &&
         m->generation == generation && m->room == room && ZorvekWideMagic_Source(rom, rom_size, index) &&
         vram_equals(vram, kWideMagicFirst, m->bytes, length) &&
         zorvek_wide_value_digest(kMagicForms[m->form].upload, fnv1a64(m->bytes, length));
}

bool ZorvekWideMagic_RebindResident(WideMagicAtlas* m, const u16* vram, const u8* rom, u32 rom_size, u64 generation,
                                    u32 room, u32 index) {
  if (!m || !vram || generation == 0 || m->valid || m->length || m->remaining) return false;
  const u32 form = magic_form(index);
  if (form >= kWideMagicForms || room > 74) return false;
  // Filled in as though the upload had just finished, so that ZorvekWideMagic_Match can apply its
  // usual tests before the caller's record is replaced.
  WideMagicAtlas fresh = {};
  const u32 length = kMagicForms[form].upload_length;
  for (u32 i = 0; i < length; i++) fresh.bytes[i] = vram_byte(vram, kWideMagicFirst + i);
  fresh.generation = generation;
  fresh.room = room;
  fresh.form = form;
  fresh.next = kWideMagicFirst + length;
  fresh.length = fresh.expected_length = length;
  fresh.valid = 1;
  if (!ZorvekWideMagic_Match(&fresh, vram, rom, rom_size, generation, room, index)) return false;
  *m = fresh;
  return true;
}

bool ZorvekWideMagic_CellOwned(const WideMagicAtlas* m, u32 first, u32 second, const WideCell* cell) {
  // A length below 32 covers the empty record and would make the subtraction for last wrap around.
  if (!m || !cell || (cell->size != 8 && cell->size != 16) || m->expected_length < 32) return false;
  // Start of the last whole tile: for 1248 bytes it lies 1216 bytes in, which allows 39 tiles.
  const u32 last = kWideMagicFirst + m->expected_length - 32;
  const u32 n = cell->size / 8;
  for (u32 r = 0; r < n; r++)
    for (u32 c = 0; c < n; c++) {
      const u32 b = 2 * zorvek_wide_sprite_tile_word(first, second, cell->tile, r, c);
      if (b < kWideMagicFirst || b > last) return false;
    }
  return true;
}

// ---- townsfolk ----

bool loaded_common2(const u8* rom, u32 rom_size, const u8* wram, const u16* vram) {
  if (!wram || !vram) return false;
  u32 kind0, kind13;
  townsfolk_kinds(wram, &kind0, &kind13);
  // The digest comes last, so it is observed only when the live townsfolk and the loading code
  // already agree.
  return kind0 > 0 && kind13 == 0 && common_code_holds(rom, rom_size, "residency.common2.call") &&
         rom_contract_observe("residency.common2.vram", zorvek_wide_vram_digest(vram, kWideCommonFirst, 1760));
}

bool loaded_common3_after_common2(const u8* rom, u32 rom_size, const u8* wram, const u16* vram) {
  if (!wram || !vram) return false;
  u32 kind0, kind13;
  townsfolk_kinds(wram, &kind0, &kind13);
  // Needs both groups, where loaded_common2 needs the second to be absent, so the two never hold
  // for the same WRAM. This digest covers 1728 bytes, one tile less than the other.
  return kind0 > 0 && kind13 > 0 && common_code_holds(rom, rom_size, "residency.common3.call") &&
         span_holds(rom, rom_size, "residency.common3.source") &&
         rom_contract_observe("residency.common3.vram", zorvek_wide_vram_digest(vram, kWideCommonFirst, 1728));
}

bool ZorvekWideCommon2_CellsOwned(u32 first, u32 second, const WideCell* cells, u32 count) {
  // An empty list is refused, so an actor without cells never counts as resident.
  if (!cells || count == 0) return false;
  for (u32 i = 0; i < count; i++)
    if (!cell_tiles(&cells[i], first, second, kCommonFirstWord, kCommonLastWord)) return false;
  return true;
}
