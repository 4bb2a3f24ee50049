// The savestate and rollback readers over one cartridge board: the console is
// built from a ROM of the board (a public test ROM when the shared test data is
// there, else a small program of the board's own), run for some frames so the
// chip is mid-work, and saved by the project's writer; the inputs are loaded
// against it.
// Input: first byte bit 0 picks the reader (0 savestate, 1 rollback blob); bit 1
// picks the form: 0, the rest is the whole file; 1, the rest is a list of edits
// to the image written at start: a u32 length to cut or extend to, then (u24
// offset, u8 value) pairs. With bit 2 set the offsets count from the start of
// the chip's block (the byte after the cartridge RAM; the SA-1's after the
// cartridge's bus address), so a seed can name a chip field whatever the size
// of the blocks in front of it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/beam_driver.h"
#include "guest/dispatch.h"
#include "runtime/driver_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "snes/snes.h"

namespace fuzz {

// A board: the ROM, what the run needs in the environment, and how long it runs.
struct StateBoard {
  const char* public_rom;          // file under the shared test data, or null
  std::vector<u8> (*fixture)();    // the ROM image used otherwise
  void (*environment)();           // files and variables the board needs, or null
  int frames;
};

// A LoROM-style image of `size` bytes filled with NOPs: `code` at $00:8000 (the
// reset vector), the header with the map mode, chipset byte, RAM size code and
// developer code, and the chipset sub-type at $7FBF when `subtype` is set.
inline std::vector<u8> board_rom(u32 size, u8 map, u8 chipset, u8 ram_code, u8 developer, u8 subtype,
                                 const std::vector<u8>& code) {
  std::vector<u8> img(size, 0xEA);
  std::memcpy(img.data(), code.data(), code.size());
  const u32 h = 0x7FC0;
  std::memcpy(&img[h], "FUZZ BOARD           ", 21);
  if (subtype) {
    img[h + 20] = 0;
    img[h - 1] = subtype;
  }
  img[h + 21] = map;
  img[h + 22] = chipset;
  u8 rom_code = 0;
  while ((1024u << rom_code) < size) rom_code++;
  img[h + 23] = rom_code;
  img[h + 24] = ram_code;
  img[h + 25] = 1;
  img[h + 26] = developer;
  img[0x7FFC] = 0x00;
  img[0x7FFD] = 0x80;
  img[h + 28] = img[h + 29] = 0x00;
  img[h + 30] = img[h + 31] = 0xFF;
  u32 sum = 0;
  for (u8 b : img) sum += b;
  img[h + 28] = (u8)~sum;
  img[h + 29] = (u8)(~sum >> 8);
  img[h + 30] = (u8)sum;
  img[h + 31] = (u8)(sum >> 8);
  return img;
}

inline u64 rollback_bound() { return 4; }
inline u64 rollback_save(u8* buf, u64 cap) {
  if (cap < 4) return 0;
  for (int i = 0; i < 4; i++) buf[i] = (u8)(0x30 + i);
  return 4;
}
inline bool rollback_load(const u8*, u64 len) { return len == 4; }

// Loads `image` with the chosen reader, then runs a frame: what a refused or
// accepted load left must run on. With `draw`, the picture is drawn from what
// the load left before the frame runs, and again after it.
inline void load_and_run(bool rollback, const std::vector<u8>& image, void (*draw)() = nullptr) {
  if (rollback)
    (void)RtlRollbackLoadFromMemory(image.data(), image.size());
  else
    (void)RtlLoadSnapshotFromMemory(image.data(), image.size());
  if (draw) draw();
  RtlRunFrame(0);
  if (draw) draw();
}

class StateConsole {
 public:
  explicit StateConsole(const StateBoard& board) {
    enter_scratch_dir();
    if (board.environment) board.environment();
    std::string path;
    const char* shared = getenv("ZV_SHARED_DIR");
    std::string testdata = shared && *shared ? std::string(shared) + "/testdata" : std::string(ZV_TESTDATA_DIR);
    if (board.public_rom && access((testdata + "/" + board.public_rom).c_str(), R_OK) == 0) {
      path = testdata + "/" + board.public_rom;
    } else {
      std::vector<u8> rom = board.fixture();
      write_file("board.sfc", rom.data(), rom.size());
      path = "board.sfc";
    }
    title_ = snes_beam_frame_driver_title("fuzz");
    rtl_frame_driver_state_hooks(&title_, kFrameDriverBeam);
    title_.save_file_prefix = "save";
    title_.rollback_extra_bound = rollback_bound;
    title_.rollback_extra_save = rollback_save;
    title_.rollback_extra_load = rollback_load;
    RtlRegisterGame(&title_);
    Snes* snes = RtlLoadRomFile(path.c_str());
    if (!snes || !snes->cart) abort();
    cpu_select_interpreted_program();
    snes_beam_frame_driver_reset();
    for (int f = 0; f < board.frames; f++) RtlRunFrame(0);
    state_.resize(RtlSaveSnapshotToMemory(nullptr, 0));
    state_.resize(RtlSaveSnapshotToMemory(state_.data(), state_.size()));
    blob_.resize(RtlRollbackSnapshotBound());
    blob_.resize(RtlRollbackSaveToMemory(blob_.data(), blob_.size()));
    if (state_.empty() || blob_.empty()) abort();
    // Where the cartridge RAM lands in the walk; the chip's block follows it. A
    // board without RAM (the CX4's) is found by the chip's first field.
    Cart* cart = snes->cart;
    const void* first = cart->ram;
    u64 length = (u64)cart->ramSize;
    if (!cart->ram && cart->cx4) {
      first = cart->cx4->cache;
      length = sizeof cart->cx4->cache;
    }
    if (!first) abort();
    StateStream s = state_stream_memory(nullptr, 0, true, kSnapshotHeaderBytes);
    u64 found = ~0ull;
    s.watch_data = first;
    s.watch_length = length;
    s.watch_result = &found;
    snes_saveload_set_version(kSnapshotVersion);
    snes_saveload(snes, &s);
    snes_saveload_set_version(0);
    if (found == ~0ull) abort();
    chip_at_ = first == cart->ram ? found + length : found;
    if (cart->sa1) chip_at_ += 4;  // the cartridge's bus address goes first
  }

  void run(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const bool rollback = data[0] & 1;
    std::vector<u8> image;
    if (data[0] & 2) {
      image = edited_image(rollback ? blob_ : state_, rollback ? 0 : chip_at_, data, size);
    } else {
      image.assign(data + 1, data + size);
    }
    load_and_run(rollback, image);
  }

 private:
  GameInfo title_{};
  std::vector<u8> state_, blob_;
  u64 chip_at_ = 0;
};

// The whole target: the board's console is built on the first input.
inline int run_state_board(const StateBoard& board, const uint8_t* data, size_t size) {
  static StateConsole console(board);
  console.run(data, size);
  return 0;
}

}  // namespace fuzz
