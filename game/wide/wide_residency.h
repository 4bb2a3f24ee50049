// Actor graphics residency: which sprite tiles of VRAM hold exactly what the
// game uploaded for the current room and state. Three regions are followed
// upload by upload (the common actor atlas, the death-pose atlas, the magic
// atlas) and can be rebuilt after a savestate load from VRAM and the ROM; the
// common townsfolk tiles are recognised by their digest. Addresses are VRAM
// byte addresses unless named word addresses.
#pragma once
#include "base/types.h"

struct WideCell;

// VRAM regions (byte addresses).
constexpr u32 kWideAtlasFirst = 0x8800, kWideAtlasBytes = 0x2A00;  // $8800..$B1FF
constexpr u32 kWideDeathFirst = 0x8600, kWideDeathBytes = 512;     // $8600..$87FF
constexpr u32 kWideMagicFirst = 0xB800, kWideMagicMax = 2016;      // $B800.. the form's length
constexpr u32 kWideMagicRegionEnd = 0xC000;                        // writes up to $BFFF touch it
constexpr u32 kWideCommonFirst = 0xB000, kWideCommonEnd = 0xB6E0;  // $B000..$B6DF
constexpr u32 kWideMagicForms = 5;
constexpr u32 kWideNoMagicForm = 5;

struct WideAtlas {
  u8 owned[kWideAtlasBytes];  // 1 = written in sequence by the known upload
  u64 generation;
  u32 source;  // 24-bit ROM address of the room's actor graphics ($005D..$005F)
  u32 room;    // $048E at the upload
  u32 done;    // bytes uploaded so far
  u32 next;    // VRAM byte address expected next
  u32 remaining;  // bytes left in the current DMA piece
  u32 complete;
};
static_assert(sizeof(WideAtlas) == 10784, "the atlas record is 10784 bytes");

struct WideDeathAtlas {
  u8 bytes[kWideDeathBytes];
  u64 generation;
  u32 next;
  u32 remaining;
  u32 length;
  u32 valid;
};
static_assert(sizeof(WideDeathAtlas) == 536, "the death record is 536 bytes");

struct WideMagicAtlas {
  u8 bytes[kWideMagicMax];
  u64 generation;
  u32 room;
  u32 form;
  u32 next;
  u32 remaining;
  u32 length;
  u32 expected_length;
  u32 valid;
};
static_assert(sizeof(WideMagicAtlas) == 2056, "the magic record is 2056 bytes");

// The two sprite name tables of an OBSEL value, as VRAM word addresses.
void zorvek_wide_name_bases(u8 obsel, u32* first, u32* second);
// The VRAM word address of tile (row, column) of a sprite with OAM tile word
// `tile`: the column wraps inside the row of 16 tiles.
u32 zorvek_wide_sprite_tile_word(u32 first, u32 second, u32 tile, u32 row, u32 column);

// ---- the common actor atlas ----
void ZorvekWideAtlas_Reset(WideAtlas* a);
bool ZorvekWideAtlas_Begin(WideAtlas* a, u64 generation, u32 room, u32 source, u32 bank, u32 address, u32 vram_word,
                           u32 size);
void ZorvekWideAtlas_Write(WideAtlas* a, u32 byte_address);
// After a load: an empty record is rebuilt from VRAM by the seeder of the room
// in WRAM $048E (rooms 0 and 20 their own uploads, rooms 8 and 9 the whole
// atlas, the others the prefix their upload leaves resident).
bool ZorvekWideAtlas_RebindResident(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram,
                                    u64 generation);
bool ZorvekWideAtlas_CellOwned(const WideAtlas* a, u32 first, u32 second, const WideCell* cell);

// ---- the death-pose atlas ----
bool ZorvekWideDeath_Source(const u8* rom, u32 rom_size);
void ZorvekWideDeath_Reset(WideDeathAtlas* d);
bool ZorvekWideDeath_Begin(WideDeathAtlas* d, u64 generation, const u8* rom, u32 rom_size, u32 bank, u32 address,
                           u32 vram_word, u32 size);
void ZorvekWideDeath_Write(WideDeathAtlas* d, u32 byte_address, u8 value);
bool ZorvekWideDeath_Match(const WideDeathAtlas* d, const u16* vram, const u8* rom, u32 rom_size, u64 generation);
bool ZorvekWideDeath_RebindResident(WideDeathAtlas* d, const u16* vram, const u8* rom, u32 rom_size, u64 generation);
bool ZorvekWideDeath_CellOwned(const WideDeathAtlas* d, u32 first, u32 second, const WideCell* cell);

// ---- the magic atlas ----
// The form of a magic index (WRAM $0537), kWideNoMagicForm for none.
u32 magic_form(u32 magic_index);
// Bytes the form's upload sends (0 without a form).
u32 zorvek_wide_magic_upload_length(u32 form);
bool ZorvekWideMagic_Source(const u8* rom, u32 rom_size, u32 magic_index);
void ZorvekWideMagic_Reset(WideMagicAtlas* m);
bool ZorvekWideMagic_Begin(WideMagicAtlas* m, u64 generation, u32 room, const u8* rom, u32 rom_size, u32 magic_index,
                           u32 bank, u32 address, u32 vram_word, u32 size);
void ZorvekWideMagic_Write(WideMagicAtlas* m, u32 byte_address, u8 value);
bool ZorvekWideMagic_Match(const WideMagicAtlas* m, const u16* vram, const u8* rom, u32 rom_size, u64 generation,
                           u32 room, u32 magic_index);
bool ZorvekWideMagic_RebindResident(WideMagicAtlas* m, const u16* vram, const u8* rom, u32 rom_size, u64 generation,
                                    u32 room, u32 magic_index);
bool ZorvekWideMagic_CellOwned(const WideMagicAtlas* m, u32 first, u32 second, const WideCell* cell);

// ---- the atlas seeders (the rooms whose uploads are rebuilt from VRAM) ----
bool loaded_quarrin(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation);
bool loaded_room14(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation);
bool loaded_actor_prefix(WideAtlas* a, const u8* rom, u32 rom_size, const u8* wram, const u16* vram, u64 generation,
                         u32 room);

// ---- the common townsfolk tiles ----
bool loaded_common2(const u8* rom, u32 rom_size, const u8* wram, const u16* vram);
bool loaded_common3_after_common2(const u8* rom, u32 rom_size, const u8* wram, const u16* vram);
bool ZorvekWideCommon2_CellsOwned(u32 first, u32 second, const WideCell* cells, u32 count);

// FNV-1a 64 of VRAM bytes [first, first + length) (byte addresses, low byte first).
u64 zorvek_wide_vram_digest(const u16* vram, u32 first, u32 length);
// True when the contract holds a 16-digit digest for `id` equal to `digest`
// (compared only: the residency's own checks record where the game says which
// value it is).
bool zorvek_wide_value_digest(const char* id, u64 digest);
