// The cloud of room 40: reads the view, the ROM and the capture's sprite
// table; writes only the caller's record.
#include "game/wide/wide_cloud_view.h"

#include <cstring>

#include "game/wide/wide_common.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_frames.h"

using namespace zwide;

namespace {

// The cloud is recognised by decoding its ROM cells at an origin worked out from the view and
// requiring the captured sprite table to hold the same cells in order. ZorvekCloudView75_Capture
// screens room, frame and position, then tries two origins through attempt. The frame capture must
// be taken first, since attempt reads its sprite table.
constexpr u32 kCloudSet = 41, kVisible = 0x0390, kCloudFrame = 0x0391, kCloudX = 0x0392, kCloudY = 0x0394;

// The cells in rows -16..239 match entries 8, 9, ... in order; at least one.
bool attempt(WideCloudView* r, const u8* rom, u32 rom_size, u32 frame, i32 x, i32 y) {
  std::memset(r, 0, sizeof *r);
  const u32 n = ZorvekWideEntities_Decode(rom, rom_size, kCloudSet, frame, x, y, r->cells, 64);
  if (n == kWideDecodeFailed || n < 1 || n > 64) return false;
  const u8* table = zorvek_wide_frame_capture()->sprite_table;
  u32 entry = 8;
  for (u32 i = 0; i < n; i++) {
    const WideCell& c = r->cells[i];
    if (c.y < -16 || c.y > 239) continue;
    if (entry > 127) return false;
    const u8* e = table + 4 * entry;
    const u32 high = table[512 + entry / 4] >> (2 * (entry % 4));
    // Table x has 9 bits, so a cell at x = -6 must be stored as 505: $F9 in the first byte and the
    // high bit set.
    if ((u32)(e[0] | (high & 1) << 8) != ((u32)c.x & 511) || e[1] != ((u32)c.y & 255) ||
        (u32)(e[2] | e[3] << 8) != c.tile || ((high & 2) ? 16u : 8u) != c.size)
      return false;
    r->claimed[entry++] = 1;
  }
  if (entry == 8) return false;
  r->cell_count = n;
  r->claimed_count = entry - 8;
  r->x = x, r->y = y;
  r->valid = 1;
  return true;
}

}  // namespace

bool ZorvekCloudView75_Capture(WideCloudView* record, const u8* view, const u8* rom, u32 rom_size) {
  if (!record) return false;
  std::memset(record, 0, sizeof *record);
  if (!view || !rom || rd16(view, kRoomNumber) != 40 || view[kCloudFrame] >= 2) return false;
  if (!span_holds(rom, rom_size, "cloud.draw") || !span_holds(rom, rom_size, "cloud.frames") ||
      !span_holds(rom, rom_size, "cloud.set"))
    return false;
  const i32 dx = (i16)(rd16(view, kCloudX) - rd16(view, kCamX1)), dy = (i16)(rd16(view, kCloudY) - rd16(view, kCamY1));
  if (view[kVisible] == 0 && (dx < 256 || dx > 511)) return false;
  if (dy < -256 || dy > 479) return false;
  const u32 f = view[kCloudFrame];
  if (dx >= -256 && dx <= 261 && attempt(record, rom, rom_size, f | 12, dx, dy)) return true;
  // The second origin lies 6 pixels further left. Its shifted limits again give origins of
  // -256..261, so dx = 265 is tried here alone, at 259.
  if (dx >= -250 && dx <= 267 && attempt(record, rom, rom_size, f + 12, dx - 6, dy)) return true;
  std::memset(record, 0, sizeof *record);
  return false;
}
