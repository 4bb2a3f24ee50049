// Multi-part props of rooms 64 to 72 and the special prop's drawing heights.
// Reads the ROM, the WRAM view and the contract; writes only the caller's
// arrays.
#include "game/wide/wide_multipart.h"

#include <cstring>

#include "game/wide/wide_common.h"
#include "game/wide/wide_frames.h"

namespace {

using zwide::rd16;
using zwide::rd16s;
using zwide::span_holds;

// Size of the scratch array in ZorvekWideMultipart_PacketCells and the limit append works to.
// append receives no capacity, so an array handed to it must hold this many cells.
constexpr u32 kCells = 256;
// The scene tables overlap: the check word of step s is the offset word of step s + 1. kTailOffset
// is the entry after step 42, since 0x01DE0D + 2 * 43 = 0x01DE63.
constexpr u32 kPartOffsets = 0x01FD9F, kSceneOffsets = 0x01DE0D, kSceneChecks = 0x01DE0F, kTailOffset = 0x01DE63;
constexpr u32 kRoom = 0x048E, kCameraX = 0x0480, kCameraY = 0x0482, kAdjust = 0x0090, kAdjustCopy = 0x0092,
              kSceneState = 0x03AE, kSceneByte = 0x03AF;

// The body's entry in the part offset table by kind.
const u8 kBodyEntry[16] = {0, 0, 13, 14, 15, 15, 16, 17, 18, 18, 19, 20, 21, 22, 23, 19};

struct PermittedProp {
  u8 room, kind;
  const char* span;
  const char* tail;
};
// The number in a span name follows the table row, not the kind: kind 15 uses row11 and kind 14
// uses row12.
const PermittedProp kPermitted[] = {
    {64, 0, "props.row0", "props.row0.tail"},    {65, 1, "props.row1", "props.row1.tail"},
    {66, 2, "props.row2", "props.row2.tail"},    {67, 3, "props.row3", "props.row3.tail"},
    {67, 4, "props.row4", "props.row4.tail"},    {67, 5, "props.row5", "props.row5.tail"},
    {68, 6, "props.row6", "props.row6.tail"},    {69, 7, "props.row7", "props.row7.tail"},
    {69, 8, "props.row8", "props.row8.tail"},    {69, 9, "props.row9", "props.row9.tail"},
    {70, 10, "props.row10", "props.row10.tail"}, {70, 15, "props.row11", "props.row11.tail"},
    {72, 14, "props.row12", "props.row12.tail"},
};
const char* const kRoom71[] = {"props.room71_0", "props.room71_1", "props.room71_2",
                               "props.room71_3", "props.room71_4", "props.room71_5"};
const char* const kPropCode[] = {"props.code", "props.offsets", "actors.projectile3", "actors.draw4", "actors.draw8"};
// all_hold takes the list lengths as literals (6, 5 and 8), so a new entry in one of these lists
// also needs the number at its call changed.
const char* const kSpecialCode[] = {"props.special0", "actors.projectile3", "props.special1", "props.special2",
                                    "props.special3", "props.special4",     "props.special5", "props.special6"};

bool all_hold(const u8* rom, u32 size, const char* const* ids, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (!span_holds(rom, size, ids[i])) return false;
  return true;
}

// An entry is two signed 16-bit words, dx then dy, so 0xFFF8 means 8 pixels left or up. The
// outputs are written only when both words could be read.
bool part_offset(const u8* rom, u32 size, u32 entry, i32* dx, i32* dy) {
  u16 x, y;
  if (!zwide::rom_word(rom, size, kPartOffsets + 4 * entry, &x) ||
      !zwide::rom_word(rom, size, kPartOffsets + 4 * entry + 2, &y))
    return false;
  *dx = (i16)x;
  *dy = (i16)y;
  return true;
}

// The queue entry `qi` when it lies inside the queue's count.
const u8* queue_entry(const u8* wram, u32 qi) {
  const u32 count = rd16(wram, kWideDrawQueueCount);
  if (qi >= 64 || count > 64 || qi >= count) return nullptr;
  return wram + kWideDrawQueue + 6 * qi;
}

}  // namespace

namespace zwide {

bool allowed(const u8* rom, u32 rom_size, u32 room, u32 kind, u32 entity) {
  if (!rom) return false;
  if (room == 71 && kind >= 11 && kind <= 13) {
    // Kind 13 covers records 2 to 9 (128 / 64 to 576 / 64), kinds 11 and 12 only record 1. Outside
    // room 71 the entity is not looked at here.
    const bool at = kind == 13 ? entity >= 128 && entity <= 576 : entity == 64;
    return at && all_hold(rom, rom_size, kRoom71, 6);
  }
  for (const PermittedProp& p : kPermitted)
    if (p.room == room && p.kind == kind) return span_holds(rom, rom_size, p.span) && span_holds(rom, rom_size, p.tail);
  return false;
}

bool append(const u8* rom, u32 rom_size, u32 set, u32 frame, i32 x, i32 y, bool flash, WideCell* cells, u32* count) {
  if (frame == 255) return true;
  if (!cells || !count || *count > kCells || !ZorvekWideEntities_CurrentSource(rom, rom_size, set, frame)) return false;
  // Decodes directly behind the cells already present. The count moves only on success, so a
  // refused frame never adds to it.
  const u32 n = ZorvekWideEntities_Decode(rom, rom_size, set, frame, x, y, cells + *count, kCells - *count);
  if (n == kWideDecodeFailed) return false;
  if (flash)
    for (u32 i = 0; i < n; i++) cells[*count + i].tile |= 0x0E00;
  *count += n;
  return true;
}

bool prop_packet_source(const u8* rom, u32 rom_size, const u8* wram, u32 qi) {
  if (!rom || !wram || rom_size != kRomSize || rd16(wram, kRoom) != 64) return false;
  const u8* e = queue_entry(wram, qi);
  if (!e || rd16(e, 0) != 128 || e[4] != 5) return false;
  const u8* r = wram + kWideActorRecords + 128;
  if (r[24] != 5 || r[27] != 9 || r[28] != 62 || r[0] < 0xC0 || rd16(r, 2) != 128 || rd16(r, 4) != 60) return false;
  const u16 key = (u16)rd16(e, 2);
  // Compared as 16-bit values because the difference can be negative: with the camera at 80, 60 -
  // 80 is held as 0xFFEC.
  if (key != rd16(r, 14) || key != (u16)(60 - rd16(wram, kCameraY)) || rd16(r, 12) != (u16)(128 - rd16(wram, kCameraX)))
    return false;
  return all_hold(rom, rom_size, kSpecialCode, 8);
}

}  // namespace zwide

// Collects into a local array and copies at the end, so out stays untouched on refusal. Zero is a
// valid result, for instance when the body frame is 255 and no part is shown.
int ZorvekWideMultipart_PacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 qi, WideCell* out,
                                    u32 capacity) {
  if (!rom || !wram || !out || rom_size != zwide::kRomSize) return -1;
  const u8* e = queue_entry(wram, qi);
  if (!e) return -1;
  const u32 entity = rd16(e, 0);
  if (entity < 64 || entity > kWideFollowerEntity || entity % 64 || e[4] != 3) return -1;
  const u8* r = wram + kWideActorRecords + entity;
  const u32 room = rd16(wram, kRoom), kind = r[27];
  if (r[24] != 3 || r[0] < 0xC0 || !zwide::allowed(rom, rom_size, room, kind, entity) || !(entity == 64 || kind > 1) ||
      kind >= 16)
    return -1;
  const i32 sx = rd16s(r, 12), sy = rd16s(r, 14);
  // The queued height, the record's screen position and its world position minus the camera must
  // agree, or the cells would be placed for a different camera.
  if (rd16s(e, 2) != sy || (u16)(rd16(r, 2) - rd16(wram, kCameraX)) != (u16)sx ||
      (u16)(rd16(r, 4) - rd16(wram, kCameraY)) != (u16)sy)
    return -1;
  if (!all_hold(rom, rom_size, kPropCode, 5)) return -1;
  // Raises the prop two pixels for each full three in r[21]: 10 / 3 gives 3, so it moves up 6.
  const i32 base_y = sy - 2 * (r[21] / 3);
  const u32 body_set = room + 1, frame = r[28];
  const bool flash = (r[0] & 0x80) || (r[31] & 2);
  WideCell cells[kCells];
  u32 n = 0;
  i32 dx, dy;
  auto part = [&](u32 set, u32 f, u32 entry, bool flashed) {
    return part_offset(rom, rom_size, entry, &dx, &dy) &&
           zwide::append(rom, rom_size, set, f, sx + dx, base_y + dy, flashed, cells, &n);
  };
  if (r[0] & 1)
    for (u32 k = 0; k < 3; k++) {
      const u32 p = r[59 + k];
      // 16 marks an empty part slot. Otherwise the low three bits choose among offset entries 24
      // to 31, so 18 gives entry 26.
      if (p != 16 && !part(0, r[53 + k], 24 + (p & 7), false)) return -1;
    }
  bool body = true;
  if (kind == 7 && (wram[kWideActorRecords + 64 + 31] & 1)) body = false;
  if (body) {
    if (kind == 1) {
      if (frame >= 128 && frame != 255) return -1;
      // Each frame of this kind has its own offset entry: frame 3 uses entry 9. Frame 255 is
      // skipped first, as it would look up entry 261.
      if (frame != 255 && !part(body_set, frame, 6 + frame, flash)) return -1;
    } else if (kind == 0) {
      if ((r[0] & 4) && !part(0, r[53], 4, false)) return -1;
      if (!part(body_set, frame, frame & 3, flash)) return -1;
      if (r[0] & 0x20) {
        // Placed from sy, not base_y, so this piece stays put while r[21] raises the rest.
        if (!part_offset(rom, rom_size, 5, &dx, &dy) ||
            !zwide::append(rom, rom_size, body_set, 8, sx + dx, sy + dy, flash, cells, &n))
          return -1;
      }
    } else if (!part(body_set, frame, kBodyEntry[kind], flash)) {
      return -1;
    }
  }
  // A negative y whose low byte is 0xF0 or more is brought into -16 to -1: -261 becomes -5, while
  // -20 stays as it is.
  for (u32 i = 0; i < n; i++)
    if (((u32)cells[i].y & 0x80F0) == 0x80F0) cells[i].y = (i32)((u32)cells[i].y & 0xFF) - 256;
  if (n > capacity) return -1;
  std::memcpy(out, cells, n * sizeof(WideCell));
  return (int)n;
}

bool ZorvekWideMultipart_PropDrawOffset(const u8* rom, u32 rom_size, const u8* wram, u32 qi, i32* offset) {
  if (!offset || !zwide::prop_packet_source(rom, rom_size, wram, qi)) return false;
  const u32 s = wram[kSceneByte];
  u16 check, value;
  // Both WRAM words must hold the table word after the one returned: step 5 checks 0x01DE19 and
  // returns the word at 0x01DE17.
  if (s < 1 || s > 42 || wram[kSceneState] == 0 || !zwide::rom_word(rom, rom_size, kSceneChecks + 2 * s, &check) ||
      rd16(wram, kAdjust) != check || rd16(wram, kAdjustCopy) != check)
    return false;
  if (s == 1) {
    if (wram[kSceneState] != 255 || !span_holds(rom, rom_size, "props.scene1_a") ||
        !span_holds(rom, rom_size, "props.scene1_b"))
      return false;
    *offset = 0;
    return true;
  }
  if (!zwide::rom_word(rom, rom_size, kSceneOffsets + 2 * s, &value)) return false;
  *offset = (i16)value;
  return true;
}

bool ZorvekWideMultipart_PropTailDrawOffset(const u8* rom, u32 rom_size, const u8* wram, u32 qi, i32* offset) {
  if (!offset || !zwide::prop_packet_source(rom, rom_size, wram, qi)) return false;
  u16 value;
  // State 0 is required here and refused by ZorvekWideMultipart_PropDrawOffset, so at most one of
  // the two answers for the same WRAM.
  if (wram[kSceneState] != 0 || wram[kSceneByte] != 42 || rd16(wram, kAdjust) != 0 || rd16(wram, kAdjustCopy) != 0 ||
      !zwide::rom_word(rom, rom_size, kTailOffset, &value))
    return false;
  *offset = (i16)value;
  return true;
}
