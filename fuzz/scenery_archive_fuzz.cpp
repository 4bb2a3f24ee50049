// The scenery archive (zorvek-scenery.maps) as the map reads it, on a
// synthetic image named as the known ROM. A refused file loads no room, blocks
// saving and stays byte for byte; an accepted one keeps every record it holds
// through the next save (a room the run adds beside them), and that file is
// accepted again with all of them. An accepted file holds its rooms in rising order.
// Input: first byte bit 0 picks the form: 0, the rest is the whole file; 1, the
// rest is a list of edits to a file of two rooms the archive wrote (offsets
// from the start, or with bit 2 from the first record). With bit 1 every
// checksum is made to match again after the edits, so they reach the checks
// behind them; with bit 3 the run has archived a room of its own before the
// load.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "game/menus/scene_archive.h"
#include "game/menus/scene_packet.h"
#include "base/digest.h"
#include "tests/menus/exploration_map_support.h"

namespace {

constexpr size_t kHeader = 80, kRecord = 74024;
constexpr u32 kOwnRoom = 7;

u32 rd32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

// Every whole record's CRC, the body's and the header's, over what is there.
void reseal(std::vector<u8>* image) {
  if (image->size() < kHeader) return;
  u8* p = image->data();
  const size_t body = image->size() - kHeader;
  for (size_t at = kHeader; at + kRecord <= image->size(); at += kRecord)
    wr32(p + at + kRecord - 4, crc32_compute(p + at, kRecord - 4));
  wr32(p + 64, crc32_compute(p + kHeader, body));
  wr32(p + 76, crc32_compute(p, 76));
}

struct ArchiveBench {
  maptest::Rom rom = [] {
    maptest::Rom r;
    maptest::point_definitions(r);
    for (u32 i = 0; i < 2048; i++) r.b[maptest::kDefsOffset + i] = (u8)(i * 7);
    return r;
  }();
  maptest::KnownRom known{rom.b};
  std::string path;
  std::vector<u8> written;
  ArchiveBench() {
    fuzz::enter_scratch_dir();
    char dir[4096];
    if (!getcwd(dir, sizeof dir)) abort();
    path = std::string(dir) + "/zorvek-scenery.maps";
    init();
    if (!remember(2, 1) || !remember(5, 2) || ZorvekSceneRenderer_ArchiveSave(path.c_str()) != 1) abort();
    written = fuzz::read_file(path.c_str());
    if (written.size() != kHeader + 2 * kRecord) abort();
  }
  void init() {
    if (!ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size())) abort();
  }
  bool remember(u32 room, u32 seed) {
    SceneMapSource& m = maptest::scenery_source(rom, room);
    m.chars[100] = (u16)seed;
    m.cgram[1] = 0x001F;
    return zorvek_archive_remember(m);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ArchiveBench b;
  if (size < 1) return 0;
  const std::vector<u8> image = fuzz::input_file(b.written, kHeader, data, size, reseal);
  const char* path = b.path.c_str();
  fuzz::write_file(path, image.data(), image.size());
  b.init();
  const bool own = data[0] & 8;
  if (own && !b.remember(kOwnRoom, 3)) abort();
  const u32 before = ZorvekSceneRenderer_ArchivedRoomCount();
  const int loaded = ZorvekSceneRenderer_ArchiveLoad(path);
  if (loaded < 0) {
    if (ZorvekSceneRenderer_ArchivedRoomCount() != before || !ZorvekSceneRenderer_ArchivePersistenceBlocked()) abort();
    if (!b.remember(kOwnRoom + 1, 4)) abort();
    if (ZorvekSceneRenderer_ArchiveSave(path) != -1 || fuzz::read_file(path) != image) abort();
    return 0;
  }
  if (loaded != 1) abort();
  // The rooms of the file, and one it does not hold to make the archive dirty.
  const u32 count = rd32(image.data() + 56);
  if (image.size() != kHeader + count * kRecord) abort();
  bool in_file[75] = {};
  for (u32 i = 0; i < count; i++) {
    const u32 room = rd32(image.data() + kHeader + i * kRecord);
    if (room >= 75 || (i && room <= rd32(image.data() + kHeader + (i - 1) * kRecord))) abort();  // stored by room
    in_file[room] = true;
  }
  const u32 total = count + (own && !in_file[kOwnRoom] ? 1 : 0);
  if (ZorvekSceneRenderer_ArchivedRoomCount() != total) abort();
  u32 extra = 0;
  while (extra < 75 && (in_file[extra] || extra == kOwnRoom)) extra++;
  if (extra == 75) return 0;
  if (!b.remember(extra, 5) || ZorvekSceneRenderer_ArchiveSave(path) != 1) abort();
  const std::vector<u8> saved = fuzz::read_file(path);
  if (saved.size() != kHeader + (total + 1) * kRecord) abort();
  // Records are stored by room: each of the file's own rooms comes back as it was.
  for (u32 i = 0; i < count; i++) {
    const u8* rec = image.data() + kHeader + i * kRecord;
    const u32 room = rd32(rec);
    if (own && room == kOwnRoom) continue;  // the run's own is newer
    bool found = false;
    for (u32 j = 0; !found && j <= total; j++)
      found = std::memcmp(saved.data() + kHeader + j * kRecord, rec, kRecord) == 0;
    if (!found) abort();
  }
  b.init();
  if (ZorvekSceneRenderer_ArchiveLoad(path) != 1 || ZorvekSceneRenderer_ArchivedRoomCount() != total + 1) abort();
  return 0;
}
