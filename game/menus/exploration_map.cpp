// The exploration map's state: the room catalogue (sizes, names, exits, chests)
// read from the ROM with structure checks, the per-frame recording of the cells
// around the hero, and the exploration file, written during play too (every
// minute of play and at each room change) so a crash loses at most a minute.
// A file that exists but is not valid is the player's: it is moved aside as it
// is (or, when it cannot be moved, never written over) and reported once.
#include "game/menus/exploration_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/menus/menus.h"
#include "game/menus/scene_recognition.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "runtime/save_slots.h"

namespace {

constexpr u32 kRomSize = 1048576;
constexpr u32 kRoomTable = 0x2B2DF, kRoomRow = 56;
constexpr u32 kNamePointers = 0x20000, kExitPointers = 0x28059, kChestPointers = 0x2903C;
constexpr u32 kMaxChests = 128;
constexpr u32 kPathMax = 1024, kTempPathMax = 1040;
const char kMagic[8] = {'Z', 'V', 'M', 'A', 'P', '0', '0', '1'};

const u8* s_source = nullptr;
u32 s_source_size = 0;
bool s_available = false;
MapRoom s_rooms[kMapRooms];
MapChest s_chests[kMaxChests];
u32 s_chest_count = 0;
u8 s_cells[kMapCellBytes];
u32 s_current = kMapRooms;
u32 s_px = 0, s_py = 0;
u64 s_last_generation = 0;
bool s_dirty = false, s_save_loaded = false, s_save_invalid = false;
char s_save_path[kPathMax] = "";
// What the overlay says once about an unreadable file; empty when nothing.
char s_file_notice[kPathMax + 96] = "";
// Play between the saves made during play: a minute of frames, and the room of
// the last observation in play.
constexpr u32 kSaveEveryFrames = 3600;
u32 s_frames_unsaved = 0;
u32 s_last_room = kMapRooms;
char s_scenery_path[kPathMax] = "";
const u8* s_wram = nullptr;

u16 rd16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }

u32 fnv1a32(const u8* data, u32 size) {
  u32 h = 2166136261u;
  for (u32 i = 0; i < size; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

// LoROM file offset of `length` bytes at bank $05 address `address`, or -1
// when they leave the bank's ROM half or the image.
long bank5_span(u32 address, u32 length) {
  if (address < 0x8000 || address + length - 1 > 0xFFFF) return -1;
  const u32 offset = (5u << 15) | (address & 0x7FFF);
  if (offset + length > s_source_size) return -1;
  return (long)offset;
}

bool read_name(u32 room, char* out) {
  const u32 pointer = rd16(s_source + kNamePointers + room * 2);
  if (pointer < 0x8000) return false;
  const u32 offset = (4u << 15) | (pointer & 0x7FFF);
  u32 n = 0;
  for (;; n++) {
    // Bank $04's ROM half ends at $FFFF.
    if (pointer + n > 0xFFFF || offset + n >= s_source_size) return false;
    const u8 c = s_source[offset + n];
    if (c == 255) break;
    if (n == 30) return false;  // a 31st character
    if (c >= 65 && c <= 90) out[n] = (char)c;
    else if (c >= 93 && c <= 118) out[n] = (char)(c - 28);
    else if (c == 254) out[n] = ' ';
    else return false;
  }
  out[n] = 0;
  return true;
}

bool read_exits(u32 room, MapRoom* r) {
  const u32 pointer = rd16(s_source + kExitPointers + room * 2);
  for (u32 i = 0;; i++) {
    if (i == 64) return false;  // no end marker among the first 64 entries
    const long head = bank5_span(pointer + i * 11, 2);
    if (head < 0) return false;
    const u16 x = rd16(s_source + head);
    if (x == 0xFFFF) return true;
    const long at = bank5_span(pointer + i * 11, 11);
    if (at < 0) return false;
    const u16 y = rd16(s_source + at + 2);
    const u8 destination = s_source[at + 8];
    if (destination >= kMapRooms) return false;
    if ((u32)x * 32 < r->width && (u32)y * 32 < r->height) {
      MapExit& e = r->exits[r->exit_count++];
      e.x = (i16)(x * 32 + 16);
      e.y = (i16)(y * 32 + 16);
      e.destination = destination;
      e.reserved = 0;
    }
  }
}

bool read_chests(u32 room, const MapRoom* r) {
  const u32 pointer = rd16(s_source + kChestPointers + room * 2);
  for (u32 i = 0;; i++) {
    if (i == kMaxChests) return false;
    const long head = bank5_span(pointer + i * 6, 1);
    if (head < 0) return false;
    const u8 x = s_source[head];
    if (x == 0xFF) return true;
    const long at = bank5_span(pointer + i * 6, 6);
    if (at < 0) return false;
    const u8 y = s_source[at + 1], flag = s_source[at + 2], kind = s_source[at + 3];
    if (flag >= 128 || kind < 1 || kind > 3) return false;
    if ((u32)x * 32 < r->width && (u32)y * 32 < r->height) {
      if (s_chest_count == kMaxChests) return false;
      MapChest& c = s_chests[s_chest_count++];
      c.x = (i16)(x * 32 + 16);
      c.y = (i16)(y * 32 + 16);
      c.room = (u8)room;
      c.flag = flag;
      c.opened = 0;
      c.reserved = 0;
    }
  }
}

bool read_catalogue() {
  if (s_source_size != kRomSize) return false;
  for (u32 room = 0; room < kMapRooms; room++) {
    const u8* row = s_source + kRoomTable + room * kRoomRow;
    const u32 w = rd16(row + 3) * 8u, h = rd16(row + 5) * 8u;
    if (w < 8 || w > 2048 || h < 8 || h > 2048) return false;
    MapRoom& r = s_rooms[room];
    r.width = (u16)w;
    r.height = (u16)h;
    if (!read_name(room, r.name) || !read_exits(room, &r) || !read_chests(room, &r)) return false;
  }
  return true;
}

// 1 valid file loaded, 0 no file, -1 a file that must be kept.
int load_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return errno == ENOENT ? 0 : -1;
  static u8 body[kMapCellBytes];
  u8 header[16];
  bool ok = std::fread(header, 1, 16, f) == 16 && std::memcmp(header, kMagic, 8) == 0 &&
            (u32)(header[8] | (header[9] << 8) | (header[10] << 16) | ((u32)header[11] << 24)) == kMapCellBytes &&
            std::fread(body, 1, kMapCellBytes, f) == kMapCellBytes && std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  if (!ok) return -1;
  const u32 sum = (u32)(header[12] | (header[13] << 8) | (header[14] << 16) | ((u32)header[15] << 24));
  if (fnv1a32(body, kMapCellBytes) != sum) return -1;
  for (u32 i = 0; i < kMapCellBytes; i++)
    if (body[i] & 0x7C) return -1;
  std::memcpy(s_cells, body, kMapCellBytes);
  return 1;
}

void look_at_file() {
  s_save_loaded = true;
  const char* root = RtlSaveRoot();
  if (!root || !*root) {
    s_save_invalid = true;
    return;
  }
  int n = std::snprintf(s_scenery_path, kPathMax, "%s/zorvek-scenery.maps", root);
  if (n < 0 || (u32)n >= kPathMax) s_scenery_path[0] = 0;
  n = std::snprintf(s_save_path, kPathMax, "%s/zorvek-exploration.map", root);
  if (n < 0 || (u32)n >= kPathMax) {
    s_save_path[0] = 0;
    s_save_invalid = true;
    return;
  }
  // Any failure to open other than "no such file" keeps the file as well: it
  // exists, and replacing it would lose the player's map. It is moved aside
  // under a name of its own so this and later runs keep a map again.
  if (load_file(s_save_path) < 0) {
    char aside[kTempPathMax];
    bool moved = false;
    for (int k = 1; k <= 9 && !moved; k++) {
      const int m = k == 1 ? std::snprintf(aside, sizeof aside, "%s.unreadable", s_save_path)
                           : std::snprintf(aside, sizeof aside, "%s.unreadable.%d", s_save_path, k);
      if (m < 0 || (u32)m >= sizeof aside) break;
      FILE* taken = std::fopen(aside, "rb");
      if (taken) {
        std::fclose(taken);
        continue;
      }
      moved = errno == ENOENT && platform_is_regular_file(s_save_path) && platform_rename_file(s_save_path, aside);
      if (!moved) break;
    }
    s_save_invalid = !moved;
    std::fprintf(stderr, "[zorvek_map] invalid exploration preserved: %s%s%s%s\n", s_save_path,
                 moved ? " (moved to " : "", moved ? aside : "", moved ? ")" : "");
    if (moved) {
      std::fprintf(stderr, "[zorvek_map] a new exploration map begins\n");
      std::snprintf(s_file_notice, sizeof s_file_notice, "Map file unreadable: kept as %s; a new map begins", aside);
    } else {
      std::snprintf(s_file_notice, sizeof s_file_notice, "Map file unreadable: kept as it is; this map is not saved");
    }
  }
}

// Writes the exploration file when it has news; false when it could not.
bool save_map_file() {
  s_frames_unsaved = 0;
  if (!s_dirty || !s_save_loaded || s_save_invalid || !s_save_path[0]) return true;
  if (std::strlen(s_save_path) + 4 >= kTempPathMax) return false;
  static u8 image[kMapFileSize];
  std::memcpy(image, kMagic, 8);
  const u32 sum = fnv1a32(s_cells, kMapCellBytes);
  for (int i = 0; i < 4; i++) {
    image[8 + i] = (u8)(kMapCellBytes >> (8 * i));
    image[12 + i] = (u8)(sum >> (8 * i));
  }
  std::memcpy(image + 16, s_cells, kMapCellBytes);
  if (!platform_replace_file(s_save_path, image, kMapFileSize)) return false;
  s_dirty = false;
  return true;
}

u8 ground_kind(const u8* wram, u32 cx, u32 cy, bool* valid) {
  const u8 metatile = wram[0x14000 + cy * 128 + cx];
  const u32 pointer = wram[0x78] | (wram[0x79] << 8) | (wram[0x7A] << 16);
  u32 set = 0;
  for (u32 k = 0; k < 4; k++) {
    const u32 a = (pointer + metatile * 4u + k) & 0xFFFFFF;
    const u32 offset = ((a >> 16 & 0x7F) << 15) | (a & 0x7FFF);
    if (!(a & 0x8000) || offset >= s_source_size) {
      *valid = false;
      return 0;
    }
    set += s_source[offset] >> 7;
  }
  *valid = true;
  return set == 0 ? 1 : set == 4 ? 2 : 3;
}

}  // namespace

void ZorvekMap_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekMap_Init");
  ZorvekSceneRenderer_ArchiveOnRomInit(rom, size);
  zorvek_map_overlay_reset();
  s_source = rom;
  s_wram = nullptr;
  s_source_size = rom ? size : 0;
  s_available = false;
  s_current = kMapRooms;
  s_px = s_py = 0;
  s_last_generation = 0;
  std::memset(s_rooms, 0, sizeof s_rooms);
  std::memset(s_chests, 0, sizeof s_chests);
  std::memset(s_cells, 0, sizeof s_cells);
  s_chest_count = 0;
  s_dirty = s_save_invalid = s_save_loaded = false;
  s_save_path[0] = s_scenery_path[0] = s_file_notice[0] = 0;
  s_frames_unsaved = 0;
  s_last_room = kMapRooms;
  if (!rom) return;
  s_available = read_catalogue();
  if (!s_available) {
    std::memset(s_rooms, 0, sizeof s_rooms);
    std::memset(s_chests, 0, sizeof s_chests);
    s_chest_count = 0;
  }
}

void ZorvekMap_Observe(const u8* wram, u64 generation) {
  zorvek_call_trace("ZorvekMap_Observe");
  if (!s_available || !wram) return;
  s_wram = wram;
  if (!s_save_loaded) look_at_file();
  // Saved during play as well: every minute of it, and below at a room change.
  if (++s_frames_unsaved >= kSaveEveryFrames) save_map_file();
  if (generation != s_last_generation) {
    s_last_generation = generation;
    s_current = kMapRooms;
    zorvek_map_overlay_reset();
  }
  const u32 room = rd16(wram + 0x048E);
  const u32 w = rd16(wram + 0x0053) * 8u, h = rd16(wram + 0x0055) * 8u;
  const u32 x = rd16(wram + 0x0502), y = rd16(wram + 0x0504);
  if (room >= kMapRooms || wram[0x100E] != 0 || wram[0x0500] < 0xC0 || rd16(wram + 0x0520) == 0 ||
      !ZorvekSceneRenderer_ExactRoom(wram) || w != s_rooms[room].width || h != s_rooms[room].height || x >= w ||
      y >= h) {
    s_current = kMapRooms;
    return;
  }
  if (s_last_room != kMapRooms && room != s_last_room) save_map_file();
  s_last_room = room;
  s_current = room;
  s_px = x;
  s_py = y;
  for (u32 i = 0; i < s_chest_count; i++) {
    const u32 n = s_chests[i].flag;
    s_chests[i].opened = (wram[0x04C0 + n / 8] >> (7 - n % 8)) & 1;
  }
  u8* cells = s_cells + room * kMapCellsPerRoom;
  const int hero_row = (int)(y / 16), hero_col = (int)(x / 16);
  const int rows = (int)(h / 16), cols = (int)(w / 16);
  for (int cy = hero_row - 5; cy <= hero_row + 5; cy++) {
    if (cy < 0 || cy >= rows) continue;
    for (int cx = hero_col - 6; cx <= hero_col + 6; cx++) {
      if (cx < 0 || cx >= cols) continue;
      bool valid = false;
      const u8 kind = ground_kind(wram, (u32)cx, (u32)cy, &valid);
      if (!valid) continue;
      u8& cell = cells[cy * 128 + cx];
      const u8 stood = (cy == hero_row && cx == hero_col) ? 0x80 : (u8)(cell & 0x80);
      const u8 value = (u8)(kind | stood);
      if (cell != value) {
        cell = value;
        s_dirty = true;
      }
    }
  }
}

void ZorvekMap_Save() {
  zorvek_call_trace("ZorvekMap_Save");
  if (s_scenery_path[0]) ZorvekSceneRenderer_ArchiveSave(s_scenery_path);
  save_map_file();
}

bool zorvek_map_available() { return s_available; }
const MapRoom* zorvek_map_room(u32 room) { return room < kMapRooms ? &s_rooms[room] : nullptr; }
u32 zorvek_map_chest_count() { return s_chest_count; }
const MapChest* zorvek_map_chest(u32 index) { return index < s_chest_count ? &s_chests[index] : nullptr; }
const u8* zorvek_map_wram() { return s_wram; }
const u8* zorvek_map_cells() { return s_cells; }
u32 zorvek_map_current() { return s_current; }
void zorvek_map_hero(u32* x, u32* y) {
  *x = s_px;
  *y = s_py;
}
u64 zorvek_map_generation() { return s_last_generation; }
bool zorvek_map_dirty() { return s_dirty; }
bool zorvek_map_save_invalid() { return s_save_invalid; }
const char* zorvek_map_take_file_notice() {
  static char taken[sizeof s_file_notice];
  std::memcpy(taken, s_file_notice, sizeof taken);
  s_file_notice[0] = 0;
  return taken;
}
const char* zorvek_map_save_path() { return s_save_path; }
const char* zorvek_map_scenery_path() { return s_scenery_path; }
void zorvek_map_set_current_for_tests(u32 room, u32 x, u32 y) {
  s_available = true;  // only an image with the map's tables records a room
  if (s_last_room != kMapRooms && room != s_last_room) save_map_file();
  s_last_room = room;
  s_current = room;
  s_px = x;
  s_py = y;
}
