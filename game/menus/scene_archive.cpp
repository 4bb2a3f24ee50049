// The visited-room scenery archive: each room's picture source as last seen
// exactly, kept in memory for the exploration map and persisted in
// zorvek-scenery.maps for one known ROM. The file on disk must stay what was
// read or last written: anything else blocks persistence for the run instead
// of overwriting a file someone else changed. Also draws the room images the
// map shows (the current room from the map source, or an archived room).
#include "game/menus/scene_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/menus/scene_packet.h"
#include "game/wide/wide_capture.h"
#include "platform/atomic_file.h"
#include "base/digest.h"

namespace {

// A record's size is the sum of its parts: 36 bytes of head, 32768 of maps, 4096 of definitions,
// 32768 of characters, 4096 of plane, 256 of palette and a 4-byte CRC make 74024. Changing an
// array in ArchivedRoom breaks this sum and the literal offsets in encode and decode.
constexpr u32 kRooms = 75, kRomSize = 1048576;
constexpr u32 kTable = 0x2B2DF, kRow = 56, kTableSize = kRooms * kRow;
constexpr u32 kHeader = 80, kRecord = 74024;
constexpr u32 kPathMax = 1024;
constexpr int kImageMax = 1024;
const char kMagic[8] = {'Z', 'V', 'S', 'C', 'N', '0', '0', '1'};

// What the ROM's room table says about one room, sizes in pixels. source_valid holds captured and
// loaded rooms to it, so a record made from other data is refused.
struct ContractRow {
  i32 width, height, parallax;
  u32 row_crc;
  u8 defs_sha[32];
};

ContractRow s_archive_contract[kRooms];
u32 s_archive_catalog_crc = 0;
u8 s_expected_sha[32];
// Indexed by room number: empty until a ROM is accepted, then kRooms entries whose `present` flag
// tells the filled ones.
std::vector<ArchivedRoom> s_archive;
// Borrowed, not copied: source_valid reads the ROM through it long after the init call, so the
// caller's buffer must stay alive.
const u8* s_archive_rom = nullptr;
// Ready means the ROM was accepted, dirty that a room was committed since the last save, loaded
// that a path has been bound. Blocked sticks until the next ROM init.
bool s_archive_ready = false, s_archive_dirty = false, s_archive_loaded = false, s_archive_blocked = false;
bool s_archive_disk_present = false;
// The revision is the visited image's cache key: it moves whenever the archive's rooms may have
// changed.
u32 s_archive_count = 0, s_archive_revision = 0;
char s_archive_path[kPathMax] = "";
u8 s_archive_disk_sha[32];
u16 s_archive_page_check[32768];

u32 s_visited_pixels[kImageMax * kImageMax];
bool s_visited_valid = false;
u32 s_visited_room = kRooms, s_visited_revision = 0;
int s_visited_width = 0, s_visited_height = 0;
u32 s_map_pixels[kImageMax * kImageMax];
bool s_map_valid = false;
u32 s_map_room = kRooms, s_map_serial = 0;
u64 s_map_generation = 0;
int s_map_width = 0, s_map_height = 0;

// Little-endian regardless of the host. The cast on the top byte keeps the shift out of a signed
// int's sign bit.
u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
u16 rd16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

bool hex_digest(const char* hex, u8 out[32]) {
  if (!hex || std::strlen(hex) != 64) return false;
  for (int i = 0; i < 32; i++) {
    unsigned v = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    out[i] = (u8)v;
  }
  return true;
}

void drop_visited() { s_visited_valid = false; }

// The scroll fields and plane count only for parallax rooms; in the others zorvek_archive_remember
// leaves them zero.
bool same_room(const ArchivedRoom& a, const ArchivedRoom& b) {
  if (a.room != b.room || a.width != b.width || a.height != b.height || a.parallax != b.parallax) return false;
  if (a.parallax && (a.h2 != b.h2 || a.v2 != b.v2 || a.wx != b.wx || a.wy != b.wy ||
                     std::memcmp(a.plane, b.plane, sizeof a.plane) != 0))
    return false;
  return std::memcmp(a.maps, b.maps, sizeof a.maps) == 0 && std::memcmp(a.defs, b.defs, sizeof a.defs) == 0 &&
         std::memcmp(a.chars, b.chars, sizeof a.chars) == 0 && std::memcmp(a.palette, b.palette, sizeof a.palette) == 0;
}

// The one gate into the archive, for live captures and for file records alike. The room number is
// checked before it indexes the contract, and both layers must carry the same definitions, with
// the hash taken from the ROM.
bool source_valid(const ArchivedRoom& r) {
  if (!s_archive_ready || !r.present || r.room >= kRooms) return false;
  const ContractRow& c = s_archive_contract[r.room];
  if (r.width != c.width || r.height != c.height || (i32)r.parallax != c.parallax) return false;
  if (std::memcmp(r.defs[0], r.defs[1], 2048) != 0) return false;
  u8 sha[32];
  sha256_compute(r.defs[0], 2048, sha);
  if (std::memcmp(sha, c.defs_sha, 32) != 0) return false;
  for (u32 i = 0; i < 128; i++)
    if (r.palette[i] & 0x8000) return false;
  if (r.parallax) {
    if (r.wx < 0 || r.wx >= 2048 || r.wy < 1 || r.wy > 2048) return false;
    // The scroll pair must follow from the position: wx 100 needs h2 25, and wy 101 needs v2 (101
    // - 1) / 4 + 1 = 26.
    if (r.h2 != r.wx / 4 || r.v2 != (r.wy - 1) / 4 + 1) return false;
    std::memset(s_archive_page_check, 0, sizeof s_archive_page_check);
    // The check takes a 32768-word image with the plane at 0x7800; its 2048 words end exactly at
    // the buffer's end. The rest is cleared first so that nothing from an earlier room remains.
    std::memcpy(s_archive_page_check + 0x7800, r.plane, sizeof r.plane);
    if (!ZorvekWideEntities_ParallaxMapForRoom(s_archive_page_check, s_archive_rom, kRomSize, r.room)) return false;
  }
  return true;
}

// A record of `r` into `out` (kRecord bytes).
void encode(const ArchivedRoom& r, u8* out) {
  const u32 head[9] = {r.room, r.parallax, (u32)r.width, (u32)r.height, (u32)r.wx, (u32)r.wy, (u32)r.h2, (u32)r.v2,
                       s_archive_contract[r.room].row_crc};
  for (int i = 0; i < 9; i++) wr32(out + 4 * i, head[i]);
  u8* p = out + 36;
  std::memcpy(p, r.maps, 32768), p += 32768;
  std::memcpy(p, r.defs, 4096), p += 4096;
  // Words go out low byte first by hand, so the file does not depend on the host's byte order.
  // Maps and definitions are bytes already and are copied whole.
  for (u32 i = 0; i < 16384; i++, p += 2) p[0] = (u8)r.chars[i], p[1] = (u8)(r.chars[i] >> 8);
  for (u32 i = 0; i < 2048; i++, p += 2) p[0] = (u8)r.plane[i], p[1] = (u8)(r.plane[i] >> 8);
  for (u32 i = 0; i < 128; i++, p += 2) p[0] = (u8)r.palette[i], p[1] = (u8)(r.palette[i] >> 8);
  wr32(out + 74020, crc32_compute(out, 74020));
}

// The reverse of encode. The room number is tested first because it indexes the contract, and the
// row CRC ties the record to this ROM's table. On failure `out` may be partly filled and must not
// be used.
bool decode(const u8* in, ArchivedRoom* out) {
  const u32 room = rd32(in);
  if (room >= kRooms || rd32(in + 32) != s_archive_contract[room].row_crc) return false;
  if (rd32(in + 74020) != crc32_compute(in, 74020)) return false;
  std::memset(out, 0, sizeof *out);
  out->present = 1;
  out->room = room;
  out->parallax = rd32(in + 4);
  out->width = (i32)rd32(in + 8);
  out->height = (i32)rd32(in + 12);
  out->wx = (i32)rd32(in + 16);
  out->wy = (i32)rd32(in + 20);
  out->h2 = (i32)rd32(in + 24);
  out->v2 = (i32)rd32(in + 28);
  const u8* p = in + 36;
  std::memcpy(out->maps, p, 32768), p += 32768;
  std::memcpy(out->defs, p, 4096), p += 4096;
  for (u32 i = 0; i < 16384; i++, p += 2) out->chars[i] = rd16(p);
  bool plane_zero = true;
  // The assignment sits inside a non-short-circuiting &=, so each word is stored even after a
  // nonzero one has been seen.
  for (u32 i = 0; i < 2048; i++, p += 2) plane_zero &= (out->plane[i] = rd16(p)) == 0;
  for (u32 i = 0; i < 128; i++, p += 2) out->palette[i] = rd16(p);
  // A room without parallax must have these fields zero, as zorvek_archive_remember writes them.
  if (!out->parallax && (out->wx || out->wy || out->h2 || out->v2 || !plane_zero)) return false;
  return source_valid(*out);
}

// -1 unreadable or invalid, 0 no file, 1 read (image, SHA-256).
int archive_read(const char* path, std::vector<u8>* image, u8 sha[32]) {
  image->clear();
  FILE* f = std::fopen(path, "rb");
  // Only a missing file counts as "no file". Another open error must not, or a save could replace
  // a file that exists but could not be read.
  if (!f) return errno == ENOENT ? 0 : -1;
  u8 h[kHeader];
  bool ok = std::fread(h, 1, kHeader, f) == kHeader;
  u8 want[32];
  // A short header gives count 0 instead of reading unset bytes. The limit of kRooms below then
  // bounds the allocation to 80 + 75 * 74024 = 5551880 bytes.
  const u32 count = ok ? rd32(h + 56) : 0;
  ok = ok && count <= kRooms && std::memcmp(h, kMagic, 8) == 0 && rd32(h + 8) == 1 && rd32(h + 12) == kHeader &&
       hex_digest(rom_contract()->sha256, want) && std::memcmp(h + 16, want, 32) == 0 &&
       rd32(h + 48) == kRomSize && rd32(h + 52) == kRecord && rd32(h + 60) == count * kRecord &&
       rd32(h + 68) == s_archive_catalog_crc && rd32(h + 72) == 0 && rd32(h + 76) == crc32_compute(h, 76);
  if (ok) {
    image->resize(kHeader + (size_t)count * kRecord);
    std::memcpy(image->data(), h, kHeader);
    // The read must end exactly at the last record: one extra byte makes the file invalid.
    ok = std::fread(image->data() + kHeader, 1, (size_t)count * kRecord, f) == (size_t)count * kRecord &&
         std::fgetc(f) == EOF && !std::ferror(f);
  }
  if (std::fclose(f) != 0) ok = false;
  ok = ok && rd32(h + 64) == crc32_compute(image->data() + kHeader, (u64)count * kRecord);
  // Static to keep 74 KB off the stack, which also makes this function non-reentrant.
  static ArchivedRoom scratch;
  for (u32 i = 0; ok && i < count; i++) {
    const u8* rec = image->data() + kHeader + (size_t)i * kRecord;
    // Room numbers must rise strictly, which rules out duplicates, so the count equals the number
    // of distinct rooms.
    ok = decode(rec, &scratch) && (i == 0 || rd32(rec) > rd32(rec - kRecord));
  }
  if (!ok) {
    image->clear();
    return -1;
  }
  sha256_compute(image->data(), image->size(), sha);
  return 1;
}

// The file is still what was read or last written.
bool archive_disk_unchanged(const char* path) {
  std::vector<u8> image;
  u8 sha[32];
  const int r = archive_read(path, &image, sha);
  if (r < 0 || (r == 1) != s_archive_disk_present) return false;
  return r == 0 || std::memcmp(sha, s_archive_disk_sha, 32) == 0;
}

// One room image from a picture source, every `step`th room pixel.
void draw_room(const ArchivedRoom& r, u32* out, int out_w, int out_h, int step) {
  auto tile_pixel = [&](u16 word, int px, int py, u32* colour) -> int {
    const u32 tile = word & 0x3FF;
    int tx = px & 7, ty = py & 7;
    if (word & 0x4000) tx = 7 - tx;
    if (word & 0x8000) ty = 7 - ty;
    // A tile is 16 words: eight rows holding bit planes 0 and 1 in their low and high bytes, then
    // eight rows with planes 2 and 3. Bit 7 is the leftmost pixel.
    const u16* t = r.chars + tile * 16;
    const u16 lo = t[ty], hi = t[ty + 8];
    const int bit = 7 - tx;
    const int index = (lo >> bit & 1) | (lo >> (bit + 8) & 1) << 1 | (hi >> bit & 1) << 2 | (hi >> (bit + 8) & 1) << 3;
    *colour = index ? r.palette[((word >> 10) & 7) * 16 + index] : r.palette[0];
    return index;
  };
  auto map_word = [&](int layer, int x, int y) -> u16 {
    const u8 metatile = r.maps[layer * 16384 + (y / 16) * 128 + x / 16];
    // A metatile is four tile words in the order top left, top right, bottom left, bottom right.
    // For x 24, y 8 the metatile is column 1 of row 0 and the word is number 3, at byte 6.
    const u8* d = r.defs[layer] + metatile * 8 + (((y / 8) & 1) * 2 + ((x / 8) & 1)) * 2;
    return rd16(d);
  };
  for (int oy = 0; oy < out_h; oy++)
    for (int ox = 0; ox < out_w; ox++) {
      const int x = ox * step, y = oy * step;
      u32 colour = 0;
      const u16 w1 = map_word(0, x, y);
      int prio = tile_pixel(w1, x, y, &colour) ? ((w1 & 0x2000) ? 12 : 8) : 0;
      u16 w2;
      int bx = x, by = y;
      if (r.parallax) {
        // The plane repeats every 256 by 512 pixels, and room pixel (wx, wy) falls on plane pixel
        // (h2, v2). With wx 100 and h2 25, x 0 gives -75 & 255 = 181. The vertical remainder can
        // be negative in C++, hence the added 512: -75 becomes 437.
        bx = (x + r.h2 - r.wx) & 255;
        by = (((y + r.v2 - r.wy) % 512) + 512) % 512;
        w2 = r.plane[(by / 8) * 32 + (bx / 8)];
      } else {
        // Without parallax the priority bit is dropped, so layer 1 ranks 7 and stays behind any
        // opaque layer 0 pixel.
        w2 = (u16)(map_word(1, x, y) & ~0x2000);
      }
      u32 c2 = 0;
      if (tile_pixel(w2, bx, by, &c2) && prio < ((w2 & 0x2000) ? 11 : 7)) colour = c2;
      out[oy * out_w + ox] = 0xFF000000u | s_rgb15_table[colour & 0x7FFF];
    }
}

// If either side exceeds kImageMax both are halved, rounding up: 1536 by 512 becomes 768 by 256.
// The callers cap rooms at 2048 pixels, so the result fits the static buffers.
void image_size(int w, int h, int* ow, int* oh, int* step) {
  *step = (w > kImageMax || h > kImageMax) ? 2 : 1;
  *ow = *step == 2 ? (w + 1) / 2 : w;
  *oh = *step == 2 ? (h + 1) / 2 : h;
}

void build_rgb15() {
  // White is the last entry filled and is nonzero, so it marks a finished table.
  if (s_rgb15_table[0x7FFF]) return;
  for (u32 c = 0; c < 32768; c++) {
    // Repeats the top three bits at the bottom so that 31 becomes 255 rather than 248; 16 becomes
    // 132.
    auto wide = [](u32 v) { return (v << 3) | (v >> 2); };
    s_rgb15_table[c] = wide(c & 31) << 16 | wide(c >> 5 & 31) << 8 | wide(c >> 10 & 31);
  }
}

}  // namespace

// Clears the old state before any check, so a refused ROM leaves the archive not ready. This also
// drops rooms not yet saved and lifts a persistence block.
bool ZorvekSceneRenderer_ArchiveOnRomInit(const u8* rom, u32 size) {
  s_archive.clear();
  s_archive.shrink_to_fit();
  s_archive_ready = s_archive_dirty = s_archive_loaded = s_archive_blocked = s_archive_disk_present = false;
  s_archive_count = s_archive_revision = 0;
  s_archive_path[0] = 0;
  s_archive_rom = nullptr;
  s_visited_valid = s_map_valid = false;
  std::memset(s_archive_contract, 0, sizeof s_archive_contract);
  if (!rom || size != kRomSize || !hex_digest(rom_contract()->sha256, s_expected_sha)) return false;
  u8 sha[32];
  sha256_compute(rom, size, sha);
  if (std::memcmp(sha, s_expected_sha, 32) != 0) return false;
  for (u32 i = 0; i < kRooms; i++) {
    const u8* row = rom + kTable + i * kRow;
    const u32 w = rd16(row + 3), h = rd16(row + 5);
    const u32 p1 = row[25] | row[26] << 8 | row[27] << 16, p2 = row[37] | row[38] << 8 | row[39] << 16;
    // LoROM address to file offset: $05:8000 gives 5 << 15 = 0x28000. The 0xFF800 limit below
    // leaves room for the 2048 bytes hashed, ending at the ROM's last byte.
    const u32 offset = (p1 >> 16) << 15 | (p1 & 0x7FFF);
    if (w < 1 || w > 256 || h < 1 || h > 256 || p1 != p2 || offset > 0xFF800) return false;
    ContractRow& c = s_archive_contract[i];
    c.width = (i32)(w * 8);
    c.height = (i32)(h * 8);
    c.parallax = row[0] != 0;
    c.row_crc = crc32_compute(row, kRow);
    sha256_compute(rom + offset, 2048, c.defs_sha);
  }
  s_archive.resize(kRooms);  // zeroed in place: a room is 74 KB
  s_archive_catalog_crc = crc32_compute(rom + kTable, kTableSize);
  s_archive_rom = rom;
  // Set last: the other functions test this flag before indexing the room vector, and a table row
  // refused midway leaves it false.
  s_archive_ready = true;
  build_rgb15();
  return true;
}

// Stores a captured room if it is new or differs. True also when the archive already holds the
// same picture; false leaves the earlier version in place.
bool zorvek_archive_remember(const SceneMapSource& m) {
  if (!s_archive_ready || m.room >= kRooms) return false;
  static ArchivedRoom next;
  std::memset(&next, 0, sizeof next);
  next.present = 1;
  next.room = m.room;
  next.parallax = m.parallax;
  next.width = m.room_w;
  next.height = m.room_h;
  std::memcpy(next.maps, m.maps, sizeof next.maps);
  std::memcpy(next.defs, m.defs, sizeof next.defs);
  std::memcpy(next.chars, m.chars, sizeof next.chars);
  std::memcpy(next.palette, m.cgram, sizeof next.palette);
  if (m.parallax) {
    std::memcpy(next.plane, m.bg2_map, sizeof next.plane);
    next.h2 = (i32)m.h2;
    next.v2 = (i32)m.v2;
    next.wx = m.wx;
    next.wy = m.wy;
  }
  ArchivedRoom& slot = s_archive[m.room];
  // An identical room returns before the hashing in source_valid and without setting the dirty
  // flag or discarding the drawn image.
  if (slot.present && same_room(slot, next)) return true;
  if (!source_valid(next)) return false;
  if (!slot.present) s_archive_count++;
  slot = next;
  s_archive_dirty = true;
  if (++s_archive_revision == 0) s_archive_revision = 1;
  drop_visited();
  return true;
}

// Archives the current room only when the completed packet and the map source agree on room,
// generation and serial; otherwise a room change could file one room's picture under another.
bool ZorvekSceneRenderer_ArchiveCommit(u32 room, u64 generation) {
  zorvek_call_trace("ZorvekSceneRenderer_ArchiveCommit");
  if (room >= kRooms || !s_archive_ready) return false;
  const ScenePacket& p = s_scene_packets[g_scene_complete & 1];
  if (!p.valid || p.lines != 224 || p.mosaic || p.room != room || p.generation != generation) return false;
  const SceneMapSource* m = scene_map_source();
  if (!m || m->room != room || m->generation != generation || m->serial != p.serial) return false;
  if (!scene_map_identity_valid()) return false;
  return zorvek_archive_remember(*m);
}

// Binds the archive to one path for the run and merges its rooms. Returns 1 with a file on disk, 0
// without, -1 once blocked; asking for a second path blocks too. Repeat calls with the same path
// do not touch the disk.
int ZorvekSceneRenderer_ArchiveLoad(const char* path) {
  if (s_archive_blocked) return -1;
  if (!path || !*path || !s_archive_ready || std::strlen(path) >= kPathMax) {
    s_archive_blocked = true;
    return -1;
  }
  if (s_archive_loaded) {
    if (std::strcmp(path, s_archive_path) == 0) return s_archive_disk_present ? 1 : 0;
    s_archive_blocked = true;
    return -1;
  }
  std::strcpy(s_archive_path, path);
  s_archive_loaded = true;
  std::vector<u8> image;
  const int r = archive_read(path, &image, s_archive_disk_sha);
  if (r < 0) {
    s_archive_blocked = true;
    return -1;
  }
  if (r == 0) return 0;
  s_archive_disk_present = true;
  const u32 count = rd32(image.data() + 56);
  for (u32 i = 0; i < count; i++) {
    static ArchivedRoom room;
    // The result can be ignored: archive_read has just decoded these same records successfully.
    decode(image.data() + kHeader + (size_t)i * kRecord, &room);
    if (s_archive[room.room].present) continue;  // committed in this run: newer
    s_archive[room.room] = room;
    s_archive_count++;
  }
  if (++s_archive_revision == 0) s_archive_revision = 1;
  drop_visited();
  return 1;
}

int ZorvekSceneRenderer_ArchiveSave(const char* path) {
  // Loading first brings in the rooms of earlier runs; the save rewrites the whole file and would
  // otherwise lose them.
  if (ZorvekSceneRenderer_ArchiveLoad(path) < 0) return -1;
  if (!s_archive_dirty) return 0;
  if (!archive_disk_unchanged(path)) {
    s_archive_blocked = true;
    return -1;
  }
  std::vector<u8> image(kHeader + (size_t)s_archive_count * kRecord, 0);
  u32 written = 0;
  for (u32 i = 0; i < kRooms; i++) {
    if (!s_archive[i].present) continue;
    // Stops before encoding past the image if the count and the present flags disagree.
    if (written == s_archive_count) return -1;
    encode(s_archive[i], image.data() + kHeader + (size_t)written * kRecord);
    written++;
  }
  if (written != s_archive_count) return -1;
  u8* h = image.data();
  std::memcpy(h, kMagic, 8);
  wr32(h + 8, 1);
  wr32(h + 12, kHeader);
  std::memcpy(h + 16, s_expected_sha, 32);
  wr32(h + 48, kRomSize);
  wr32(h + 52, kRecord);
  wr32(h + 56, written);
  wr32(h + 60, written * kRecord);
  // Must precede the header CRC, which covers this field along with the rest of the first 76
  // bytes.
  wr32(h + 64, crc32_compute(h + kHeader, (u64)written * kRecord));
  wr32(h + 68, s_archive_catalog_crc);
  wr32(h + 72, 0);
  wr32(h + 76, crc32_compute(h, 76));
  // A temporary of a name no other write uses: one left by an interrupted save
  // (of this process id too) does not stand in the way of this one.
  bool changed = false;
  const bool ok = platform_replace_file_checked(path, image.data(), image.size(), [&] {
    // A second comparison, made from within the replacement, catches a change since the first one.
    // Only a change blocks persistence; another write failure leaves the dirty flag set, so a
    // later save can try again.
    changed = !archive_disk_unchanged(path);
    return !changed;
  });
  if (changed) s_archive_blocked = true;
  if (!ok) return -1;
  // Remembers our own write, or the next save would take it for someone else's change.
  sha256_compute(image.data(), image.size(), s_archive_disk_sha);
  s_archive_disk_present = true;
  s_archive_dirty = false;
  return 1;
}

u32 ZorvekSceneRenderer_ArchivedRoomCount() { return s_archive_ready ? s_archive_count : 0; }
bool ZorvekSceneRenderer_ArchivePersistenceBlocked() { return s_archive_blocked; }
bool ZorvekSceneRenderer_ArchiveDirty() { return s_archive_dirty; }

// Hands out a static buffer that the next redraw overwrites, so callers must not keep the pointer.
// `width` and `height` are the image's size, the other pair the room's, up to twice as large.
bool ZorvekSceneRenderer_VisitedMapImage(u32 room, const u32** pixels, int* width, int* height, int* room_width,
                                         int* room_height) {
  *pixels = nullptr;
  *width = *height = *room_width = *room_height = 0;
  if (room >= kRooms || !s_archive_ready || !s_archive[room].present) return false;
  const ArchivedRoom& r = s_archive[room];
  if (r.width < 1 || r.width > 2048 || r.height < 1 || r.height > 2048) return false;
  int ow, oh, step;
  image_size(r.width, r.height, &ow, &oh, &step);
  if (!s_visited_valid || s_visited_room != room || s_visited_revision != s_archive_revision) {
    draw_room(r, s_visited_pixels, ow, oh, step);
    s_visited_valid = true;
    s_visited_room = room;
    s_visited_revision = s_archive_revision;
    s_visited_width = ow;
    s_visited_height = oh;
  }
  *pixels = s_visited_pixels;
  *width = s_visited_width;
  *height = s_visited_height;
  *room_width = r.width;
  *room_height = r.height;
  return true;
}

// Draws the live room straight from the map source, without source_valid and without storing it.
// It has its own buffer, so it does not overwrite a visited room's image.
bool ZorvekSceneRenderer_MapImage(u32 room, u64 generation, const u32** pixels, int* width, int* height,
                                  int* room_width, int* room_height) {
  *pixels = nullptr;
  *width = *height = *room_width = *room_height = 0;
  const SceneMapSource* m = scene_map_source();
  if (g_scene_mode == 0 || room >= kRooms || !m || m->room != room || m->generation != generation ||
      !scene_map_identity_valid() || m->room_w < 1 || m->room_w > 2048 || m->room_h < 1 || m->room_h > 2048) {
    s_map_valid = false;
    return false;
  }
  // The table may not exist yet, since ROM init builds it only after accepting the ROM.
  build_rgb15();
  int ow, oh, step;
  image_size(m->room_w, m->room_h, &ow, &oh, &step);
  // The serial is part of the key, so a newer capture of the same room is redrawn while an
  // unchanged one reuses the buffer.
  if (!s_map_valid || s_map_room != room || s_map_generation != generation || s_map_serial != m->serial ||
      s_map_width != ow || s_map_height != oh) {
    static ArchivedRoom r;
    std::memset(&r, 0, sizeof r);
    r.room = m->room;
    r.parallax = m->parallax;
    r.width = m->room_w;
    r.height = m->room_h;
    std::memcpy(r.maps, m->maps, sizeof r.maps);
    std::memcpy(r.defs, m->defs, sizeof r.defs);
    std::memcpy(r.chars, m->chars, sizeof r.chars);
    std::memcpy(r.palette, m->cgram, sizeof r.palette);
    // Copied for any room; draw_room reads the plane and scroll fields only when parallax is set.
    std::memcpy(r.plane, m->bg2_map, sizeof r.plane);
    r.h2 = (i32)m->h2;
    r.v2 = (i32)m->v2;
    r.wx = m->wx;
    r.wy = m->wy;
    draw_room(r, s_map_pixels, ow, oh, step);
    s_map_valid = true;
    s_map_room = room;
    s_map_generation = generation;
    s_map_serial = m->serial;
    s_map_width = ow;
    s_map_height = oh;
  }
  *pixels = s_map_pixels;
  *width = s_map_width;
  *height = s_map_height;
  *room_width = m->room_w;
  *room_height = m->room_h;
  return true;
}
