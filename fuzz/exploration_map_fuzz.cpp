// The exploration file (zorvek-exploration.map) as the map reads it at the
// first observation, over a room catalogue that reads. A refused file leaves no
// explored cell behind and is kept byte for byte: moved aside as
// zorvek-exploration.map.unreadable, after which a new map saves and reads back,
// or, where it cannot be moved, never written over; an accepted one loads
// exactly its cells, and what the map then saves reads back to the same cells.
// Input: first byte bit 0 picks the form: 0, the rest is the whole file; 1, the
// rest is a list of edits to a file the map wrote (offsets from the start, or
// with bit 2 from the first cell). With bit 1 the body's checksum is made to
// match again after the edits, so they reach the cell checks.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "game/menus/exploration_map.h"
#include "runtime/save_slots.h"
#include "tests/menus/exploration_map_support.h"

namespace {

constexpr u32 kBody = 16;

void reseal(std::vector<u8>* image) {
  if (image->size() < kBody) return;
  u32 h = 2166136261u;
  for (size_t i = kBody; i < image->size(); i++) h = (h ^ (*image)[i]) * 16777619u;
  for (int i = 0; i < 4; i++) (*image)[12 + i] = (u8)(h >> (8 * i));
}

struct MapBench {
  maptest::Rom rom;
  maptest::Wram play;  // the hero in room 2: an observation explores cells
  maptest::Wram still;  // not in play: an observation loads the file and records nothing
  std::vector<u8> written;
  std::vector<u8> zero = std::vector<u8>(kMapCellBytes, 0);
  char root[4096];
  MapBench() {
    fuzz::enter_scratch_dir();
    if (!getcwd(root, sizeof root)) abort();
    RtlSetSaveRoot(root);
    still.b[0x0500] = 0;
    init();
    ZorvekMap_Observe(play.p(), 1);
    ZorvekMap_Save();
    written = fuzz::read_file(zorvek_map_save_path());
    if (written.size() != kMapFileSize || !zorvek_map_available()) abort();
  }
  void init() { ZorvekMap_Init(rom.b.data(), (u32)rom.b.size()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MapBench b;
  if (size < 1) return 0;
  const std::vector<u8> image = fuzz::input_file(b.written, kBody, data, size, reseal);
  b.init();
  const std::string path = std::string(b.root) + "/zorvek-exploration.map";
  const std::string aside = path + ".unreadable";
  unlink(aside.c_str());  // what an earlier input left aside
  fuzz::write_file(path.c_str(), image.data(), image.size());
  ZorvekMap_Observe(b.still.p(), 1);
  if (access(aside.c_str(), F_OK) == 0) {
    // Refused and moved aside whole; a new map begins and is saved.
    if (fuzz::read_file(aside.c_str()) != image) abort();
    if (zorvek_map_save_invalid() || std::memcmp(zorvek_map_cells(), b.zero.data(), kMapCellBytes) != 0) abort();
    ZorvekMap_Observe(b.play.p(), 1);
    const std::vector<u8> fresh(zorvek_map_cells(), zorvek_map_cells() + kMapCellBytes);
    ZorvekMap_Save();
    if (fuzz::read_file(aside.c_str()) != image) abort();
    b.init();
    ZorvekMap_Observe(b.still.p(), 1);
    if (zorvek_map_save_invalid() || std::memcmp(zorvek_map_cells(), fresh.data(), kMapCellBytes) != 0) abort();
    return 0;
  }
  if (zorvek_map_save_invalid()) {
    if (std::memcmp(zorvek_map_cells(), b.zero.data(), kMapCellBytes) != 0) abort();
    ZorvekMap_Observe(b.play.p(), 1);
    if (!zorvek_map_dirty()) abort();
    ZorvekMap_Save();
    if (fuzz::read_file(path.c_str()) != image) abort();
    return 0;
  }
  if (image.size() != kMapFileSize || std::memcmp(zorvek_map_cells(), image.data() + kBody, kMapCellBytes) != 0)
    abort();
  // The hero's cells, saved and read back by the next run.
  ZorvekMap_Observe(b.play.p(), 1);
  const std::vector<u8> cells(zorvek_map_cells(), zorvek_map_cells() + kMapCellBytes);
  ZorvekMap_Save();
  if (zorvek_map_dirty()) abort();
  b.init();
  ZorvekMap_Observe(b.still.p(), 1);
  if (zorvek_map_save_invalid() || std::memcmp(zorvek_map_cells(), cells.data(), kMapCellBytes) != 0) abort();
  return 0;
}
