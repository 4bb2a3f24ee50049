// Savestate files and rollback blobs, with the title's extra chunks. The
// console is a LoROM cartridge with 2 KiB of battery RAM; the title has no
// snapshot identity, so the checksum guard is off and every chip's reader sees
// the damage (as in the mutation tests).
// Input: first byte bit 0 picks the reader (0 savestate, 1 rollback blob); bit 1
// picks the form: 0, the rest is the whole file; 1, the rest is a list of
// edits to a snapshot the writer made at start: a u32 length to cut or extend
// to, then (u24 offset, u8 value) pairs. The boards with a coprocessor have
// targets of their own (savestate_<board>_fuzz.cpp).
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/savestate_board.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

u8 g_extra[16];
void save_extra(StateStream* s) { state_bytes(s, g_extra, sizeof g_extra); }
void load_extra(StateStream* s, u32) {
  u8 tmp[16];
  state_bytes(s, tmp, sizeof tmp);
  if (s->failed) return;
  if (tmp[0] == 0xEE) {
    RtlStateStreamFail(s);
    return;
  }
  std::memcpy(g_extra, tmp, sizeof tmp);
}
struct Console {
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  std::vector<u8> rom = std::vector<u8>(0x8000, 0xEA);
  Snes* snes = nullptr;
  GameInfo title{};
  std::vector<u8> state, blob;
  Console() {
    snes = snes_init(wram.data());
    cart_load(snes->cart, kCartLoRom, rom.data(), (i32)rom.size(), 2048);
    snes_reset(snes, true);
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    title.title_id = "zorvek";
    title.save_file_prefix = "save";
    title.save_extra_state = save_extra;
    title.load_extra_state = load_extra;
    title.rollback_extra_bound = fuzz::rollback_bound;
    title.rollback_extra_save = fuzz::rollback_save;
    title.rollback_extra_load = fuzz::rollback_load;
    g_rtl_game_info = &title;
    for (u32 i = 0; i < kSnesWramSize; i++) wram[i] = (u8)(i * 7);
    state.resize(RtlSaveSnapshotToMemory(nullptr, 0));
    state.resize(RtlSaveSnapshotToMemory(state.data(), state.size()));
    blob.resize(RtlRollbackSnapshotBound());
    blob.resize(RtlRollbackSaveToMemory(blob.data(), blob.size()));
    if (state.empty() || blob.empty()) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Console c;
  if (size < 1) return 0;
  const bool rollback = data[0] & 1;
  std::vector<u8> image;
  if (data[0] & 2) {
    image = fuzz::edited_image(rollback ? c.blob : c.state, 0, data, size);
  } else {
    image.assign(data + 1, data + size);
  }
  if (rollback) (void)RtlRollbackLoadFromMemory(image.data(), image.size());
  else (void)RtlLoadSnapshotFromMemory(image.data(), image.size());
  return 0;
}
