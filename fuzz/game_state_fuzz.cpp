// The game's savestates and rollback blobs: the runtime's snapshot followed by
// the soundtrack's "ZVA1" chunk and the "ZVE2" execution chunk, read with the
// game's title description registered over a running console. Whatever a load
// does, the console must draw and run on afterwards: the picture is drawn from
// the raster fields the load left, then a frame runs and is drawn.
// Input: first byte bit 0 picks the reader (0 savestate, 1 rollback blob); bit 1
// picks the form: 0, the rest is the whole file; 1, the rest is a list of edits
// to the state written at start (a u32 length to cut or extend to, then (u24
// offset, u8 value) pairs). An edited savestate is wrapped again in the title's
// guard, so edits reach the readers rather than the guard's checksum; with bit 2
// set the offsets count from the "ZVA1" chunk.
#include <cstdlib>
#include <vector>

#include "fuzz/savestate_board.h"
#include "game/binding/game_frame.h"
#include "game/binding/game_state.h"
#include "snes/ppu.h"

namespace {

struct GameConsole {
  std::vector<u8> rom;
  std::vector<u8> payload, blob;
  u64 chunk_at = 0;
  GameConsole() {
    fuzz::enter_scratch_dir();
    // A 1 MiB LoROM image whose reset code waits for the NMI and then changes a
    // colour and a scroll register, every frame, so the picture unit's raster
    // block is saved with entries of both kinds for the edits to reach:
    // SEI; CLC; XCE; LDA #$81; STA $4200; CLI;
    // loop: WAI; INC $10; LDA #$05; STA $2121; LDA $10; STA $2122; STA $2122;
    //       STA $210D; STZ $210D; BRA loop.
    rom = fuzz::board_rom(0x100000, 0x20, 0x00, 0, 0, 0,
                          {0x78, 0x18, 0xFB, 0xA9, 0x81, 0x8D, 0x00, 0x42, 0x58, 0xCB, 0xE6, 0x10,
                           0xA9, 0x05, 0x8D, 0x21, 0x21, 0xA5, 0x10, 0x8D, 0x22, 0x21, 0x8D, 0x22,
                           0x21, 0x8D, 0x0D, 0x21, 0x9C, 0x0D, 0x21, 0x80, 0xE8});
    rom[0x7FEA] = 0x40;  // native NMI vector: an RTI at $00:8040
    rom[0x7FEB] = 0x80;
    rom[0x0040] = 0x40;
    RtlRegisterGame(&kGameInfo);
    if (!SnesInit(rom.data(), (u32)rom.size())) abort();
    GameSessionReset();
    for (int f = 0; f < 4; f++) RtlRunFrame(0);
    std::vector<u8> image(RtlSaveSnapshotToMemory(nullptr, 0));
    image.resize(RtlSaveSnapshotToMemory(image.data(), image.size()));
    const u8* p = nullptr;
    u64 len = 0;
    if (image.empty() || !snes_snapshot_guard_open(image.data(), image.size(), ZorvekState_Identity(), &p, &len))
      abort();
    payload.assign(p, p + len);
    // Without entries (a colour change takes four, the scroll writes two) an edit
    // could never reach the raster entries' checks or the replay of a loaded field.
    if (ppu_raster_state_size() < 168 + 5 * 6) abort();  // (168: the block without entries)
    u32 version = 0;
    chunk_at = RtlSnapshotGuestSize(&version);
    blob.resize(RtlRollbackSnapshotBound());
    blob.resize(RtlRollbackSaveToMemory(blob.data(), blob.size()));
    if (blob.empty() || chunk_at >= payload.size()) abort();
  }
  static std::vector<u8> wrap(const std::vector<u8>& body) {
    std::vector<u8> img(body.size() + kSnapshotGuardOverhead);
    std::copy(body.begin(), body.end(), img.begin() + kSnapshotGuardHeaderBytes);
    img.resize(snes_snapshot_guard_finish(img.data(), img.size(), body.size(), ZorvekState_Identity()));
    return img;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static GameConsole c;
  if (size < 1) return 0;
  const bool rollback = data[0] & 1;
  std::vector<u8> image;
  if (data[0] & 2) {
    image = fuzz::edited_image(rollback ? c.blob : c.payload, rollback ? 0 : c.chunk_at, data, size);
    if (!rollback) image = GameConsole::wrap(image);
  } else {
    image.assign(data + 1, data + size);
  }
  fuzz::load_and_run(rollback, image, GameDrawPpuFrame);
  return 0;
}
