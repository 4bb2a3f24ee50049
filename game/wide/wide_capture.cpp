// Scenery capture checks: the parallax rooms' scroll rules and tilemap pages,
// the menu overlay on background 3, and the blanking of margins. Pure: reads
// only what it is handed and the ROM contract.
#include "game/wide/wide_capture.h"

#include <cstdio>
#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "game/menus/scene_recognition.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_world.h"
#include "guest/cpu_bus.h"
#include "base/fnv.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

using namespace zwide;

namespace {

// Rows of the parallax pages; each room uses one for words $7800-$7BFF and one for $7C00-$7FFF.
const char* const kSpanIds[9] = {"wide.parallax0", "wide.parallax1", "wide.parallax2",
                                 "wide.parallax3", "wide.parallax4", "wide.parallax5",
                                 "wide.parallax6", "wide.parallax7", "wide.parallax8"};
// Kept in step with kSpanIds: one row number selects the ROM span there and the digest of the
// matching VRAM page here.
const char* const kPageIds[9] = {"wide.parallax_page0", "wide.parallax_page1", "wide.parallax_page2",
                                 "wide.parallax_page3", "wide.parallax_page4", "wide.parallax_page5",
                                 "wide.parallax_page6", "wide.parallax_page7", "wide.parallax_page8"};

// Gives the rows for the page at word $7800 (a) and the one at $7C00 (b). Room 7 uses row 0 for
// both, so its two pages must be identical. For a room without parallax the outputs are left
// unset, so callers must test the result first.
bool room_rows(u32 room, int* a, int* b) {
  switch (room) {
    case 7: *a = 0, *b = 0; return true;
    case 12: *a = 1, *b = 2; return true;
    case 18:
    case 19: *a = 3, *b = 4; return true;
    case 40:
    case 41: *a = 5, *b = 6; return true;
    case 42: *a = 7, *b = 8; return true;
    default: return false;
  }
}

// Digests 1024 words, low byte first, so the result does not depend on the host's byte order. No
// wrapping is done here: first_word + 1023 must lie inside video memory.
bool page_holds(const u16* vram, u32 first_word, int row) {
  u64 h = kFnv64Basis;
  for (u32 i = 0; i < 1024; i++) {
    const u16 v = vram[first_word + i];
    const u8 b[2] = {(u8)v, (u8)(v >> 8)};
    h = fnv1a64_update(h, b, 2);
  }
  return rom_contract_observe(kPageIds[row], h);
}

}  // namespace

// Both lookups return null for a row outside 0-8, so a caller can walk the rows until null.
const char* zorvek_wide_parallax_span_id(int row) { return row >= 0 && row < 9 ? kSpanIds[row] : nullptr; }
const char* zorvek_wide_parallax_page_id(int row) { return row >= 0 && row < 9 ? kPageIds[row] : nullptr; }

bool ZorvekWideEntities_ParallaxRoomScroll(u32 room, int x1, int y1, int x2, int y2) {
  // The division truncates toward zero, so x1 = -3 with x2 = 0 would pass this line; the x1 >= 0
  // tests below are what reject negative cameras. A valid pair is x1 = 1023, x2 = 255.
  if (room > 42 || x2 != x1 / 4 || y2 != y1 / 4) return false;
  switch (room) {
    case 12:
    case 18:
    case 19:
    case 40:
    case 41:
    case 42: return x1 >= 0 && y1 >= 0 && x1 < 2048 && y1 < 2048;
    case 7: return x1 >= 0 && y1 >= 0 && x1 < 1024 && y1 < 1024;
    default: return false;
  }
}

bool ZorvekWideEntities_ParallaxScroll(int x1, int y1, int x2, int y2) {
  return ZorvekWideEntities_ParallaxRoomScroll(7, x1, y1, x2, y2);
}

// Checks the scroll registers against the camera. Only the BG1 half of origin is read here, so the
// caller has to check the BG2 camera words separately, as ZorvekWideParallaxPacket_Match does.
bool ZorvekWideEntities_ParallaxRaster(const int* origin, const int* raster) {
  if (!origin || !raster || origin[0] < 0 || origin[1] < 0 || origin[0] >= 2048 || origin[1] >= 2048) return false;
  for (int axis = 0; axis < 2; axis++) {
    const int u = unwrap(raster[axis], origin[axis]) + 512;
    // With 512 on both sides of the test, the unwrapped position must lie in 0-2047. BG2's
    // register must be its exact quarter: position 1030 requires 257, and 256 or 258 fails.
    if (u < 512 || u >= 2560 || (u - 512) / 4 != raster[2 + axis]) return false;
  }
  return true;
}

// Holds only if both pages pass. The size test comes before the ROM spans are consulted, and a
// failed span skips the digest of its page.
bool ZorvekWideEntities_ParallaxMapForRoom(const u16* vram, const u8* rom, u32 rom_size, u32 room) {
  int rows[2];
  if (!vram || !rom || rom_size != kRomSize || !room_rows(room, &rows[0], &rows[1])) return false;
  // k = 0 checks the page at $7800 and k = 1 the one at $7C00, each against its own row.
  for (int k = 0; k < 2; k++)
    if (!rom_contract_holds(kSpanIds[rows[k]], rom, rom_size) || !page_holds(vram, 0x7800 + 0x400 * k, rows[k]))
      return false;
  return true;
}

bool ZorvekWideEntities_ParallaxMap(const u16* vram, const u8* rom, u32 rom_size) {
  return ZorvekWideEntities_ParallaxMapForRoom(vram, rom, rom_size, 7);
}

// Without video memory the answer is true, the cautious one: callers then act as if something
// covers the world. The scan stops at the first nonzero word, so a blank layer costs the most.
bool ZorvekWideEntities_MenuOverlay(const u16* vram, u32 tilemap_word, u32 char_base_word) {
  if (!vram) return true;
  for (u32 i = 0; i < 32 * 24; i++) {
    // Guest-written bases can point anywhere: every read wraps in the 32 K words.
    const u16 entry = vram[(tilemap_word + i) & 0x7FFF];
    // A character here is 8 words (2 bits per pixel). Only the 10-bit character number matters;
    // flips and palette cannot turn a blank character into a visible one. With base $4000, entry
    // $2005 reads from $4000 + 8 * 5 = $4028.
    const u32 ch = char_base_word + 8 * (entry & 0x3FF);
    for (u32 k = 0; k < 8; k++)
      if (vram[(ch + k) & 0x7FFF]) return true;
  }
  // Reached only when each of the 768 entries names a character whose 8 words are all zero.
  return false;
}

// Clears the columns on both sides of the central 256 and leaves those untouched. The pitch is in
// bytes and may exceed the row, but must not be shorter than it.
void ZorvekWideEntities_BlankField(u32* pixels, int pitch, int width, int height) {
  if (!pixels || width < 256 || height <= 0 || pitch < 4 * width) return;
  // The right side takes the spare pixel of an odd width: 399 gives left = 71 and right = 72.
  const int left = (width - 256) / 2, right = width - 256 - left;
  for (int y = 0; y < height; y++) {
    u32* row = (u32*)((u8*)pixels + (size_t)y * pitch);
    std::memset(row, 0, (size_t)left * 4);
    std::memset(row + left + 256, 0, (size_t)right * 4);
  }
}

// start is the index of the first of the 256 central entries. The left run is clipped at index 0;
// the right run is not clipped, so line must hold at least start + 256 + right entries.
void ZorvekWideEntities_BlankMargins(u16* line, int start, int left, int right) {
  if (!line) return;
  for (int i = start - left; i < start; i++)
    if (i >= 0) line[i] = kPpuEmptyCode;
  for (int i = start + 256; i < start + 256 + right; i++) line[i] = kPpuEmptyCode;
}

// Blacks out margin pixels that fall outside the room. world_x is the room column under the first
// central pixel, not under row[0].
void ZorvekWideEntities_MaskRoomRow(u32* row, int width, int world_x, int world_y, int room_w, int room_h) {
  if (!row || width < 256) return;
  const int side = (width - 256) / 2;
  // When the row itself lies above or below the room, both margins are cleared whole.
  const bool inside_rows = world_y >= 0 && world_y < room_h;
  for (int x = 0; x < width; x++) {
    const int j = x - side;
    // The central 256 pixels are kept even where they lie outside the room. With width 400 and
    // world_x 0, side is 72 and x = 0-71 gives j = -72 to -1, so the whole left margin is cleared.
    if (j >= 0 && j < 256) continue;
    if (!inside_rows || world_x + j < 0 || world_x + j >= room_w) row[x] = 0;
  }
}

// ---- capture modules ----

namespace {

// What the ROM must contain for one character animation. script and frame_list are 24-bit ROM
// addresses, bytes is the size of one frame, sequence counts the steps played and distinct the
// different frames among them. Only the first sequence entries of sources are meaningful; the rest
// are zero.
struct AnimationContract {
  u32 script, frame_list, bytes, sequence, distinct, first_byte;
  u32 sources[12];
};
#define R4(a, b, c, d) a, b, c, d
// AnimationRoom::contract indexes this table, so entries must not be reordered on their own.
// distinct has to agree with sources: the entry at 0x01E030 plays 6 steps but repeats two of them,
// leaving 4. No frame may exceed 512 bytes and no entry 8 distinct frames, the capacity of
// WideTorches.
const AnimationContract kContracts[17] = {
    {0x01DFE0, 0x01D9E3, 384, 2, 2, 4, {0x108000, 0x108180}},
    {0x01DFE8,
     0x01DA42,
     384,
     12,
     4,
     4,
     {R4(0x108300, 0x108480, 0x108600, 0x108780), R4(0x108300, 0x108480, 0x108600, 0x108780),
      R4(0x108300, 0x108480, 0x108600, 0x108780)}},
    {0x01DFF0, 0x01DA6B, 192, 3, 3, 4, {0x108900, 0x1089C0, 0x108A80}},
    {0x01DFF8, 0x01DA79, 192, 2, 2, 4, {0x108B40, 0x108C00}},
    {0x01E000, 0x01DB1D, 128, 4, 4, 4, {0x108CC0, 0x108D40, 0x108DC0, 0x108E40}},
    {0x01E008, 0x01DB2E, 512, 3, 3, 7, {0x108EC0, 0x1090C0, 0x1092C0}},
    {0x01E010, 0x01DC1B, 160, 6, 6, 4, {0x1094C0, 0x109540, 0x1095C0, 0x109640, 0x1096C0, 0x109740}},
    {0x01E018, 0x01DCB1, 480, 2, 2, 4, {0x1097C0, 0x1099A0}},
    {0x01E020,
     0x01DCE1,
     416,
     8,
     8,
     4,
     {0x109B80, 0x109D20, 0x109EC0, 0x10A060, 0x10A200, 0x10A3A0, 0x10A540, 0x10A6E0}},
    {0x01E028, 0x01DCFE, 128, 3, 3, 4, {0x10A880, 0x10A900, 0x10A980}},
    {0x01E030, 0x01DD27, 384, 6, 4, 4, {0x10AA00, 0x10AB80, 0x10AD00, 0x10AE80, 0x10AD00, 0x10AB80}},
    {0x01E038, 0x01DD9C, 192, 2, 2, 4, {0x10B000, 0x10B0C0}},
    {0x01E040, 0x01DD6F, 384, 4, 4, 4, {0x10B180, 0x10B300, 0x10B480, 0x10B600}},
    {0x01E048, 0x01DF82, 128, 2, 2, 4, {0x10B880, 0x10B900}},
    {0x01E050, 0x01DD80, 192, 2, 2, 4, {0x10B980, 0x10BA40}},
    {0x01E058, 0x01DD8B, 64, 4, 4, 4, {0x10BB00, 0x10BB40, 0x10BB80, 0x10BBC0}},
    {0x01E060, 0x01DDA7, 128, 2, 2, 4, {0x10BC00, 0x10BC80}},
};
#undef R4

// A contract applies only when the room is within first-last and the tile-set pointer matches too.
struct AnimationRoom {
  u8 first, last;  // a run of rooms (or a single one)
  u8 contract;
  u32 tile_set;
};
// Searched from the top, first match wins. The runs need not be sorted, as 56-58 before 42 shows,
// and two runs may share a contract, as rooms 11 and 13 do.
const AnimationRoom kAnimationRooms[] = {
    {1, 1, 0, 0x139A7A},    {2, 2, 1, 0x128000},    {3, 6, 2, 0x128B77},    {8, 9, 3, 0x12B297},
    {11, 11, 4, 0x12DA6C},  {13, 13, 4, 0x12DA6C},  {17, 17, 5, 0x168000},  {20, 21, 6, 0x13C716},
    {25, 25, 7, 0x13D745},  {30, 33, 8, 0x14C061},  {34, 34, 9, 0x14D33D},  {38, 38, 10, 0x14DE0A},
    {56, 58, 11, 0x15D7E5}, {42, 42, 12, 0x14EDD5}, {73, 73, 13, 0x15A43D}, {50, 52, 14, 0x15B8AC},
    {53, 55, 15, 0x15C815}, {62, 62, 16, 0x15E7FB},
};

// The same place in video memory as a word and as a byte address; the second must stay twice the
// first.
constexpr u32 kTorchWord = 0x3B00, kTorchByte = 0x7600;

// Maps a LoROM address to an image offset: the bank number times 32 KiB plus the low 15 bits.
// $10:8000 becomes 0x80000 and $01:DFE0 becomes 0xDFE0. The mask keeps the result below 1 MiB.
u32 rom_offset(u32 a) { return (a & 0x7FFF) | ((a >> 1) & 0xF8000); }
// Requires the upper half of a bank, bank bits 5 and 6 clear, and all n bytes inside the image.
// The sum is 64-bit so it cannot wrap. rom_word checks nothing itself, so this has to succeed
// first.
bool rom_span(const u8* rom, u32 size, u32 a, u32 n) {
  return rom && (a & 0x8000) && !((a >> 16) & 0x60) && (u64)rom_offset(a) + n <= size;
}
u32 rom_word(const u8* rom, u32 a) { return rom[rom_offset(a)] | (u32)rom[rom_offset(a) + 1] << 8; }

// Slots number the distinct frames by first appearance in the sequence, the same order
// animation_source uses. An upload from any other address gets -1.
int distinct_slot(int contract, u32 source) {
  for (u32 n = 0; n < kContracts[contract].distinct; n++)
    if (animation_source(contract, (int)n) == source) return (int)n;
  return -1;
}

// The finished upload against the game's script, frame list and frame bytes.
bool torch_upload_verified(const WideTorches* t, int contract, const u8* rom, u32 size) {
  const AnimationContract& c = kContracts[contract];
  // Guards the frames and the shift in the mask, both indexed by slot.
  if (t->slot >= c.distinct) return false;
  if (!rom_span(rom, size, c.script, 8) || !rom_span(rom, size, c.frame_list, 3 * c.sequence)) return false;
  // The script's first 8 bytes as four little-endian words: step count and first byte, low 16 bits
  // of the list address, destination word, frame size. For the first contract these are $0204,
  // $D9E3, $3B00 and 384.
  const u32 want[4] = {c.sequence * 256 + c.first_byte, c.frame_list & 0xFFFF, kTorchWord, c.bytes};
  for (u32 i = 0; i < 4; i++)
    if (rom_word(rom, c.script + 2 * i) != want[i]) return false;
  // List entries take three bytes each, the low word and then the bank, and must equal sources
  // step by step, repeats included.
  for (u32 i = 0; i < c.sequence; i++) {
    const u32 a = c.frame_list + 3 * i;
    if (rom_word(rom, a) != (c.sources[i] & 0xFFFF) || rom[rom_offset(a + 2)] != c.sources[i] >> 16) return false;
  }
  // Only now are the captured bytes compared, with the frame the slot stands for, so a slot is
  // accepted only if script, list and contents all agree.
  const u32 src = animation_source(contract, (int)t->slot);
  return rom_span(rom, size, src, c.bytes) && std::memcmp(rom + rom_offset(src), t->upload, c.bytes) == 0;
}

}  // namespace

void ZorvekWideBackground_Reset(WideBackground* b) { std::memset(b, 0, sizeof *b); }

// Prepares to capture one chunk of the character upload; the bytes themselves arrive through
// ZorvekWideBackground_Write. The chunk from $7F:7F80 to word 0 always restarts the capture, and
// any later one must continue it in the same generation and room.
bool ZorvekWideBackground_Begin(WideBackground* b, u64 generation, i32 room, i32 tile_set, u32 bank, u32 address,
                                u32 dest_word, u32 length) {
  if (bank == 0x7F && address == 0x7F80 && dest_word == 0 && length == 0x1000) {
    ZorvekWideBackground_Reset(b);
    b->generation = generation, b->room = room, b->tile_set = tile_set;
  } else if (b->generation != generation || b->room != room) {
    b->remaining = 0;
    return false;
  }
  // Cleared before the checks so that a refused chunk leaves nothing armed and its bytes are not
  // recorded.
  b->remaining = 0;
  // The 14272 bytes come as three chunks of 4096 and one of 1984. The second must come from $8F80
  // and go to word $0800. If a chunk breaks off early, captured is no longer on a chunk boundary
  // and the chunks after it are refused.
  const u32 left = kWideBackgroundBytes - b->captured;
  if (b->tile_set != tile_set || bank != 0x7F || b->complete || address != 0x7F80 + b->captured ||
      dest_word != b->captured / 2 || length != (left < 4096 ? left : 4096))
    return false;
  b->next = 2 * dest_word;
  b->remaining = length;
  return true;
}

void ZorvekWideBackground_Write(WideBackground* b, u32 byte_address, u8 value) {
  // Bytes must arrive in strictly ascending order; chars fills from 0, so captured also equals the
  // video memory address expected next.
  if (b->remaining && byte_address == b->next && b->captured < kWideBackgroundBytes) {
    b->chars[b->captured++] = value;
    b->remaining--, b->next++;
    if (b->captured == kWideBackgroundBytes) b->complete = 1;
    return;
  }
  // Any other write ends the current chunk. One that lands in the captured characters also
  // withdraws a finished capture, even if it stores the same value; only a new first chunk can
  // complete it again.
  b->remaining = 0;
  if (byte_address < kWideBackgroundBytes) b->complete = 0;
}

bool zorvek_wide_background_ready(const WideBackground* b, u64 generation, i32 room, i32 tile_set) {
  return b->complete && b->generation == generation && b->room == room && b->tile_set == tile_set;
}

int zorvek_wide_animation_contract(u32 room, u32 tile_set) {
  // A known room with an unexpected tile set gets -1. Negative rooms cast by the callers become
  // huge and match no run.
  for (const AnimationRoom& r : kAnimationRooms)
    if (room >= r.first && room <= r.last && tile_set == r.tile_set) return r.contract;
  return -1;
}

// Counts sources at their first appearance only. For the sequence AA00, AB80, AD00, AE80, AD00,
// AB80 in bank $10, n = 3 gives $10AE80 and n = 4 gives 0. Zero can mean "none" because no
// contract has a source at 0.
u32 animation_source(int contract, int n) {
  if (contract < 0 || contract >= 17 || n < 0) return 0;
  const AnimationContract& c = kContracts[contract];
  int seen = 0;
  for (u32 i = 0; i < c.sequence; i++) {
    bool first = true;
    for (u32 k = 0; k < i; k++)
      if (c.sources[k] == c.sources[i]) first = false;
    // seen advances only on a first appearance, because the left operand is tested first.
    if (first && seen++ == n) return c.sources[i];
  }
  return 0;
}

// Zero without a contract, which makes the address ranges built on it empty.
u32 ZorvekWideTorches_Bytes(u32 room, u32 tile_set) {
  const int c = zorvek_wide_animation_contract(room, tile_set);
  return c < 0 ? 0 : kContracts[c].bytes;
}

void ZorvekWideTorches_Reset(WideTorches* t) { std::memset(t, 0, sizeof *t); }

bool ZorvekWideTorches_Begin(WideTorches* t, u64 generation, i32 room, i32 tile_set, u32 bank, u32 address,
                             u32 dest_word, u32 length) {
  // Frames captured under another generation, room or tile set are forgotten as a whole, mask
  // included.
  if (t->generation != generation || t->room != room || t->tile_set != tile_set) {
    ZorvekWideTorches_Reset(t);
    t->generation = generation, t->room = room, t->tile_set = tile_set;
  }
  // A refused upload leaves the capture unarmed but keeps the frames already verified; they are
  // dropped by ZorvekWideTorches_Write if bytes then land on the characters.
  t->remaining = 0;
  const int c = zorvek_wide_animation_contract((u32)room, (u32)tile_set);
  // The limits on distinct and length match frames[8][512] and upload[512].
  if (c < 0 || kContracts[c].distinct >= 9 || length != kContracts[c].bytes || length > 512 || dest_word != kTorchWord)
    return false;
  const int slot = distinct_slot(c, bank * 65536 + address);
  if (slot < 0) return false;
  t->slot = (u32)slot;
  t->next = kTorchByte;
  t->remaining = length;
  return true;
}

void ZorvekWideTorches_Write(WideTorches* t, u32 byte_address, u8 value, const u8* rom, u32 rom_size) {
  const int c = zorvek_wide_animation_contract((u32)t->room, (u32)t->tile_set);
  const u32 bytes = c < 0 ? 0 : kContracts[c].bytes;
  if (t->remaining && byte_address == t->next && c >= 0) {
    // remaining starts at the frame size, so the index runs from 0 up to bytes - 1.
    t->upload[bytes - t->remaining] = value;
    t->next++;
    if (--t->remaining) return;
    // A frame goes through upload first and reaches frames only once its last byte is in and
    // verified. A failure drops every slot, not just this one.
    if (torch_upload_verified(t, c, rom, rom_size)) {
      std::memcpy(t->frames[t->slot], t->upload, bytes);
      t->mask |= 1u << t->slot;
    } else {
      t->mask = 0;
    }
    return;
  }
  // An unexpected write on the animated characters cancels the upload and all slots. One elsewhere
  // is ignored and the upload goes on, unlike in ZorvekWideBackground_Write, where any stray write
  // ends the chunk.
  if (byte_address >= kTorchByte && byte_address < kTorchByte + bytes) {
    t->remaining = 0;
    t->mask = 0;
  }
}

int ZorvekWideTorches_Match(const WideTorches* t, const u16* vram, u64 generation, i32 room, i32 tile_set) {
  // While an upload is under way, video memory holds parts of two frames, so no match is
  // attempted.
  if (!t || !vram || t->remaining || t->generation != generation || t->room != room || t->tile_set != tile_set)
    return -1;
  const int c = zorvek_wide_animation_contract((u32)room, (u32)tile_set);
  if (c < 0 || kContracts[c].distinct == 0) return -1;
  const u32 bytes = kContracts[c].bytes;
  for (u32 s = 0; s < kContracts[c].distinct; s++) {
    // Slots without their mask bit were never verified and may hold zeros or stale bytes.
    if (!(t->mask & (1u << s))) continue;
    bool same = true;
    for (u32 i = 0; i < bytes && same; i++) same = t->frames[s][i] == zorvek_vram_byte(vram, kTorchByte + i);
    if (same) return (int)s;
  }
  return -1;
}

bool ZorvekWideParallaxPacket_CaptureRoom(WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                          u64 generation, const i32* origin, u32 room) {
  if (!p) return false;
  // Cleared first and set again last, so a failed capture never leaves an older packet looking
  // valid.
  p->valid = 0;
  if (!origin || !vram || room > 42 ||
      !ZorvekWideEntities_ParallaxRoomScroll(room, origin[0], origin[1], origin[2], origin[3]) ||
      !ZorvekWideEntities_ParallaxMapForRoom(vram, rom, rom_size, room))
    return false;
  std::memcpy(p->tilemap, vram + 0x7800, sizeof p->tilemap);
  std::memcpy(p->origin, origin, sizeof p->origin);
  p->generation = generation;
  p->room = room;
  p->valid = 1;
  return true;
}

bool ZorvekWideParallaxPacket_Capture(WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                      u64 generation, const i32* origin) {
  return ZorvekWideParallaxPacket_CaptureRoom(p, vram, rom, rom_size, generation, origin, 7);
}

// Confirms that a packet still describes the screen: same generation and camera, registers that
// agree with the camera, pages that still satisfy the contract, and a tilemap equal to the
// captured copy. The costly digests run after the cheap comparisons.
bool ZorvekWideParallaxPacket_Match(const WideParallaxPacket* p, const u16* vram, const u8* rom, u32 rom_size,
                                    u64 generation, const i32* origin, const int* raster) {
  if (!p || !p->valid || !vram || !origin || !raster || p->generation != generation ||
      std::memcmp(p->origin, origin, sizeof p->origin) != 0)
    return false;
  if (!ZorvekWideEntities_ParallaxRoomScroll(p->room, p->origin[0], p->origin[1], p->origin[2], p->origin[3]))
    return false;
  if (origin[0] < 0 || origin[1] < 0 || origin[0] >= 2048 || origin[1] >= 2048) return false;
  const int o[4] = {origin[0], origin[1], origin[2], origin[3]};
  return ZorvekWideEntities_ParallaxRaster(o, raster) &&
         ZorvekWideEntities_ParallaxMapForRoom(vram, rom, rom_size, p->room) &&
         std::memcmp(vram + 0x7800, p->tilemap, sizeof p->tilemap) == 0;
}

// 68 is two bytes for each of the 34 tiles. A fully accepted queue stays armed but is no longer
// pending, so the next row may begin.
bool ZorvekWideParallaxQueue_Pending(const WideParallaxQueue* q) { return q && q->armed && q->accepted < 68; }

// Recomputes the tilemap row the game should be queueing from the retained scene's map and arms
// the queue only if all 34 entries agree. Each entry is 4 bytes, address then tile, both
// little-endian.
bool ZorvekWideParallaxQueue_Begin(WideParallaxQueue* q, const WideRetainedScene* r, const u8* entries, u32 length,
                                   const i32* origin, u64 generation) {
  if (!q || !r || !entries || !origin || length != 136 || ZorvekWideParallaxQueue_Pending(q)) return false;
  const int x = origin[0], y = origin[1];
  if (x < 0 || y < 0 || x >= 1024 || y >= 1024 || origin[2] != x / 4 || origin[3] != y / 4) return false;
  // Built aside, so a mismatch halfway leaves *q as it was.
  WideParallaxQueue next = {};
  for (int i = 0; i < 34; i++) {
    // Columns run from one left of the camera to 32 right of its first column. The extra + 64
    // keeps cm positive: at x = 0 the first column is c = -1 and cm = 63.
    const int c = x / 8 + i - 1, cm = (c % 64 + 64) % 64;
    // The 64-column map is two 32-column pages, the second 1024 words on. For cm = 63 and y = 0
    // the address is $7000 + 31 + 1024 = $741F.
    const u32 addr = 0x7000u + (u32)(cm % 32) + 32u * (u32)((y / 8) % 32) + (cm >= 32 ? 1024u : 0u);
    // Metatiles are 2 x 2 tiles and the map is 128 of them wide; columns beyond it use the
    // default. For c = 5 and y = 24 the map index is 2 + 128 = 130, and the tile below is number
    // 3, bottom right.
    const u8 m = c < 0 || c >= 256 ? r->default_metatile : r->bg1_map[c / 2 + 128 * (y / 16)];
    const u32 word = 4u * m + (u32)(c & 1) + 2u * (u32)((y / 8) & 1);
    const u16 tile = (u16)(r->bg1_defs[2 * word] | r->bg1_defs[2 * word + 1] << 8);
    const u16 got_addr = (u16)(entries[4 * i] | entries[4 * i + 1] << 8);
    const u16 got_tile = (u16)(entries[4 * i + 2] | entries[4 * i + 3] << 8);
    if (got_addr != addr || got_tile != tile) return false;
    next.address[i] = got_addr;
    next.tile[i] = got_tile;
  }
  next.generation = generation;
  next.armed = 1;
  *q = next;
  return true;
}

// Accepts the row one byte at a time, low byte before high. Byte n belongs to entry n / 2: n = 3
// must be the high byte of tile[1] at 2 * address[1] + 1.
bool ZorvekWideParallaxQueue_Write(WideParallaxQueue* q, u32 byte_address, u8 value, u64 generation) {
  if (!q || !q->armed || q->accepted >= 68) return false;
  const u32 n = q->accepted;
  const u16 tile = q->tile[n / 2];
  if (generation == q->generation && byte_address == 2u * q->address[n / 2] + (n & 1) &&
      value == (u8)((n & 1) ? tile >> 8 : tile)) {
    q->accepted++;
    return true;
  }
  // One wrong byte, address or generation disarms the queue for good; only a new Begin can arm it.
  q->armed = 0;
  return false;
}

// ---- the live modules and the observers ----

namespace {

// These follow the room named in guest memory. The retained scene has its own WideTorches, kept
// for the room it was taken from, and the observers feed both.
WideBackground s_background;
WideTorches s_torches;
WideParallaxQueue s_parallax_queue;

bool in_torch_range(u32 a, u32 room, u32 tile_set) {
  return a >= kTorchByte && a < kTorchByte + ZorvekWideTorches_Bytes(room, tile_set);
}

}  // namespace

bool zorvek_wide_bg3_overlay(const Ppu* p) {
  // Any scroll counts as an overlay by itself, without looking at the characters.
  return (p->bg_hofs[2] & 0x3FF) || (p->bg_vofs[2] & 0x3FF) ||
         ZorvekWideEntities_MenuOverlay(p->vram, (u32)(p->bgsc[2] >> 2) * 256, (u32)(p->bg34nba & 15) * 4096);
}
bool zorvek_wide_bg3_shows_overlay(const Ppu* p) { return ((p->tm | p->ts) & 4) && zorvek_wide_bg3_overlay(p); }

WideBackground* zorvek_wide_background() { return &s_background; }
WideTorches* zorvek_wide_torches() { return &s_torches; }
WideParallaxQueue* zorvek_wide_parallax_queue() { return &s_parallax_queue; }
void zorvek_wide_capture_reset() {
  ZorvekWideBackground_Reset(&s_background);
  ZorvekWideTorches_Reset(&s_torches);
  std::memset(&s_parallax_queue, 0, sizeof s_parallax_queue);
}

void ZorvekWide_OnBackgroundDma(u32 bank, u32 address, u32 dest_word, u32 length) {
  const u8* w = g_ram;
  const u64 gen = RtlStateGeneration();
  const i32 room = (i32)rd16(w, kRoomNumber), tile_set = (i32)rd24(w, kTileSet);
  if (s_background.generation != gen) ZorvekWideBackground_Reset(&s_background);
  WideRetainedScene* r = zorvek_wide_retained();
  // The retained torches are matched against the retained scene's room and tile set, which may
  // differ from those now in guest memory.
  if (r->valid)
    ZorvekWideTorches_Begin(&r->torches, gen, (i32)r->room, (i32)r->tile_set, bank, address, dest_word, length);
  ZorvekWideTorches_Begin(&s_torches, gen, room, tile_set, bank, address, dest_word, length);
  const bool first_chunk = bank == 0x7F && address == 0x7F80 && dest_word == 0 && length == 0x1000;
  if (!first_chunk) {
    ZorvekWideBackground_Begin(&s_background, gen, room, tile_set, bank, address, dest_word, length);
    return;
  }
  // A room reload: nothing retained or captured of the old room holds any longer.
  zorvek_wide_retained_invalidate(2, 0);
  if (w[kLoading]) {
    ZorvekWideBackground_Begin(&s_background, gen, room, tile_set, bank, address, dest_word, length);
    // Nothing is lost by resetting after the Begin above: the first background chunk comes from
    // bank $7F, which is no contract's source, so that call armed nothing.
    ZorvekWideTorches_Reset(&s_torches);
    zorvek_wide_early_clear();
    zorvek_wide_world_chars_drop();
    zorvek_wide_settle_restart();
    zorvek_wide_fall_back(2);
  } else {
    // Outside loading the chunk is not recorded; its bytes then count as stray writes and withdraw
    // any finished capture.
    s_background.remaining = 0;
  }
}

void ZorvekWide_OnVramWrite(u32 a) {
  const Ppu* p = g_ppu;
  if (!p) return;
  const u8* w = g_ram;
  const u64 gen = RtlStateGeneration();
  const u32 room = rd16(w, kRoomNumber), tile_set = rd24(w, kTileSet);
  // Read back from video memory, so this observer must run after the byte has been stored.
  const u8 value = zorvek_vram_byte(p->vram, a);
  WideRetainedScene* r = zorvek_wide_retained();
  // 1: the queued tilemap row.
  if (ZorvekWideParallaxQueue_Pending(&s_parallax_queue)) {
    if (r->valid && ZorvekWideParallaxQueue_Write(&s_parallax_queue, a, value, gen)) {
      // Copies the whole word into the retained tilemaps so they keep up with video memory as the
      // row lands; $E83E updates index $41F. An expected byte returns here and skips all the
      // checks below.
      if (a >= 0xE000) r->tilemaps[(a >> 1) - 0x7000] = p->vram[a >> 1];
      return;
    }
    // An unexpected byte in a pending row ends the retained scene and then still passes through
    // the remaining steps as an ordinary write.
    s_parallax_queue.armed = 0;
    zorvek_wide_retained_invalidate(3, a);
    zorvek_wide_fall_back(4);
  }
  // 2: what the retained scene tolerates.
  if (a >= 0xF000 && zorvek_wide_live_parallax()) {
    zorvek_wide_fall_back(8);
    zorvek_wide_retained_invalidate(3, a);
  } else if (a < kWideBackgroundBytes || a >= 0xE000) {
    zorvek_wide_retained_invalidate(3, a);
  } else if (r->valid && (r->torches.remaining || in_torch_range(a, r->room, r->tile_set))) {
    // The animated characters lie between the background characters and the tilemaps, so an upload
    // there feeds the retained torches instead of invalidating the scene. Other writes in that gap
    // leave it alone.
    u32 rom_size;
    const u8* rom = rom_image(&rom_size);
    ZorvekWideTorches_Write(&r->torches, a, value, rom, rom_size);
  }
  // 3, 4: the live capture modules.
  if (s_background.generation != gen) {
    // After a generation change the capture takes on the current identity, so later chunks are
    // judged against it.
    ZorvekWideBackground_Reset(&s_background);
    s_background.generation = gen, s_background.room = (i32)room, s_background.tile_set = (i32)tile_set;
  }
  if (s_background.remaining || a < kWideBackgroundBytes) ZorvekWideBackground_Write(&s_background, a, value);
  if (s_torches.remaining || in_torch_range(a, room, tile_set)) {
    u32 rom_size;
    const u8* rom = rom_image(&rom_size);
    ZorvekWideTorches_Write(&s_torches, a, value, rom, rom_size);
  }
  // 5: a tilemap write while loading.
  const bool loading = w[kLoading] != 0;
  if (a >= 0xE000 && loading) zorvek_wide_early_clear();
  // 6: the world guard.
  bool world_ok;
  // With the retained scene on show, writes to its animated characters are tolerated without a
  // match. Otherwise the live resources must pass, and during loading the background must also be
  // complete, so writes before that point fall back.
  if (zorvek_wide_using_retained())
    world_ok = (r->valid && in_torch_range(a, r->room, r->tile_set)) || retained_scene_matches();
  else
    world_ok = audited_room_resources() &&
               (!loading || (zorvek_wide_background_ready(&s_background, gen, (i32)room, (i32)tile_set) &&
                             zorvek_wide_early_confirmation()));
  if (!world_ok) {
    zorvek_wide_fall_back(0x10);
    zorvek_wide_settle_restart();
    zorvek_wide_world_chars_drop();
    return;
  }
  // Below $8000 lie 1024 characters of 32 bytes, so a / 32 indexes the usage table. Under a
  // visible overlay, a write to a used character is tolerated only if the kept characters are
  // ready and the write changed nothing.
  if (a < 0x8000 && zorvek_wide_world_char_used()[a / 32] && zorvek_wide_bg3_shows_overlay(p)) {
    if (!zorvek_wide_world_chars_ready() || zorvek_wide_world_char_changed(a)) zorvek_wide_fall_back(0x20);
  }
}

void ZorvekWide_OnParallaxQueueDma(u32 length) {
  WideRetainedScene* r = zorvek_wide_retained();
  if (!r->valid || !r->packet.valid) return;
  const u8* w = g_ram;
  const u32 room = rd16(w, kRoomNumber);
  // Room 6 is accepted along with room 7, but on the audited resources instead of live parallax.
  if (!((room == 7 && zorvek_wide_live_parallax()) || (room == 6 && audited_room_resources()))) return;
  const i32 origin[4] = {(i32)rd16(w, kCamX1), (i32)rd16(w, kCamY1), (i32)rd16(w, kCamX2), (i32)rd16(w, kCamY2)};
  // Taken before Begin, which refuses while a row is pending: a second DMA that overtakes an
  // unfinished row therefore always ends below.
  const bool was_pending = ZorvekWideParallaxQueue_Pending(&s_parallax_queue);
  if (retained_scene_matches() &&
      ZorvekWideParallaxQueue_Begin(&s_parallax_queue, r, w + 0x2600, length, origin, RtlStateGeneration()))
    return;
  s_parallax_queue.armed = 0;
  zorvek_wide_retained_invalidate(3, 0);
  // The fallback is skipped only in room 7, outside loading, with no row pending and the retained
  // scene not in use; the scene is invalidated either way.
  if (was_pending || zorvek_wide_using_retained() || room != 7 || w[kLoading]) zorvek_wide_fall_back(0x40);
}
