// Scenery capture through the console's own bus: the room's background
// upload in its four chunks, the torch frames checked against the game's
// animation script, and the queue and blanking helpers.
#include "game/wide/wide_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_world.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/parallax_contract.h"
#include "tests/support/rom_builder.h"
#include "tests/support/wide_room.h"

namespace {

// Drives a synthetic LoROM console through its bus registers and checks what the capture code
// records from DMA uploads, then calls the overlay, blanking and parallax helpers directly on
// plain arrays. The torch records describe the animation data that the fixture writes into the
// cartridge image, and most of the uploads replay their sources. A fixture test sets the room in
// work RAM first, uploads second and reads the capture last. Captured state carries over from one
// upload to the next within a test, so the order of the steps matters.
struct Torch {
  u32 room, tile_set, script, list, bytes, sequence, first_byte;
  std::vector<u32> sources;
};
const Torch kTorch0 = {1, 0x139A7A, 0x01DFE0, 0x01D9E3, 384, 2, 4, {0x108000, 0x108180}};
const Torch kTorch1 = {2,
                       0x128000,
                       0x01DFE8,
                       0x01DA42,
                       384,
                       12,
                       4,
                       {0x108300, 0x108480, 0x108600, 0x108780, 0x108300, 0x108480, 0x108600, 0x108780, 0x108300,
                        0x108480, 0x108600, 0x108780}};

// Mixing in the source address keeps torch 0's frames apart: 0x108000 starts with 0x01 and
// 0x108180 with 0x81, and each later pair of bytes also differs by 0x80, so a match can tell which
// frame VRAM holds.
u8 frame_byte(u32 source, u32 i) { return (u8)(source * 31 + i * 7 + 1); }

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 1u << 20, 0);
    for (const Torch* t : {&kTorch0, &kTorch1}) {
      // The script takes eight bytes: the first byte, the sequence count, the list's 16-bit
      // address, the VRAM word and the length. Torch 0's script at 0x01DFE0 therefore ends exactly
      // where torch 1's begins, at 0x01DFE8.
      rom.put16(t->script, (u16)(t->sequence * 256 + t->first_byte));
      rom.put16(t->script + 2, (u16)t->list);
      rom.put16(t->script + 4, 0x3B00);
      rom.put16(t->script + 6, (u16)t->bytes);
      for (u32 i = 0; i < t->sequence; i++) {
        // List entries are three bytes, low word then bank, so 0x108180 is stored as 80 81 10.
        rom.put16(t->list + 3 * i, (u16)t->sources[i]);
        rom.put8(t->list + 3 * i + 2, (u8)(t->sources[i] >> 16));
        for (u32 k = 0; k < t->bytes; k++) rom.put8(t->sources[i] + k, frame_byte(t->sources[i], k));
      }
    }
    rom.header(zvtest::RomHeaderSpec());
    image_ = rom.build();
    std::memset(g_ram, 0, sizeof g_ram);
    snes_ = snes_init(g_ram);
    ASSERT_TRUE(snes_);
    snes_reset(snes_, true);
    ASSERT_TRUE(snes_loadRom(snes_, image_.data(), (u32)image_.size()));
    g_snes = snes_;
    g_ppu = snes_->ppu;
    ZorvekWideEntities_Init();
    ZorvekWide_Reset();
  }
  void TearDown() override {
    // The hooks and global pointers are cleared before the console is freed, so none of them is
    // left in place over a dead machine.
    dma_set_start_observer(nullptr);
    ppu_set_vram_write_log_hook(nullptr);
    g_ppu = nullptr;
    g_snes = nullptr;
    snes_free(snes_);
  }
  // Writes the work RAM bytes that identify the room: a one-byte id, the 24-bit tile set address
  // in little-endian order and the loading flag. It must run before the uploads that depend on it.
  void room(u32 id, u32 tile_set, bool loading) {
    g_ram[0x048E] = (u8)id;
    g_ram[0x0057] = (u8)tile_set, g_ram[0x0058] = (u8)(tile_set >> 8), g_ram[0x0059] = (u8)(tile_set >> 16);
    g_ram[0x100E] = loading ? 1 : 0;
  }
  // A VRAM upload as the game makes it: VMAIN, VMADD, then channel 1 in mode 1 to $2118.
  void upload(u32 source, u32 dest_word, u32 length) {
    // These seven bytes fill $4310 to $4316 in order: mode, target register, 24-bit source and
    // 16-bit length. Mode 1 alternates $2118 and $2119, and VMAIN $80 steps the address after the
    // high byte, so 4096 bytes fill 2048 words.
    const u8 regs[] = {0x01, 0x18, (u8)source, (u8)(source >> 8), (u8)(source >> 16), (u8)length, (u8)(length >> 8)};
    snes_write(snes_, 0x2115, 0x80);
    snes_write(snes_, 0x2116, (u8)dest_word);
    snes_write(snes_, 0x2117, (u8)(dest_word >> 8));
    for (u32 i = 0; i < sizeof regs; i++) snes_write(snes_, 0x4310 + i, regs[i]);
    snes_write(snes_, 0x420B, 0x02);
  }

  zvtest::WideGlobals globals_;
  Snes* snes_ = nullptr;
  std::vector<u8> image_;
};

TEST_F(Capture, BackgroundCompletesOnlyFromItsOwnFourChunks) {
  room(1, 0x139A7A, true);
  // Bank $7F is the second 64 KiB of work RAM, so bus address 0x7F7F80 is g_ram + 0x17F80.
  for (u32 i = 0; i < kWideBackgroundBytes; i++) g_ram[0x17F80 + i] = (u8)(i * 13 + 5);
  const WideBackground* b = zorvek_wide_background();
  for (u32 done = 0; done < kWideBackgroundBytes; done += 4096) {
    EXPECT_FALSE(b->complete) << done;
    // The last chunk is the short one: 14272 - 12288 leaves 1984 bytes. Destinations count words,
    // hence done / 2.
    const u32 n = kWideBackgroundBytes - done < 4096 ? kWideBackgroundBytes - done : 4096;
    upload(0x7F7F80 + done, done / 2, n);
  }
  ASSERT_TRUE(b->complete);
  EXPECT_EQ(b->captured, kWideBackgroundBytes);
  EXPECT_EQ(std::memcmp(b->chars, g_ram + 0x17F80, kWideBackgroundBytes), 0);
  EXPECT_NE(zorvek_wide_fallback_reasons() & 2, 0u) << "a reload while loading narrows the frame";
  EXPECT_TRUE(zorvek_wide_background_ready(b, RtlStateGeneration(), 1, 0x139A7A));

  // A second chunk that starts one byte off never completes; nor does one
  // that lands elsewhere in VRAM.
  for (int spoil = 0; spoil < 2; spoil++) {
    upload(0x7F7F80, 0, 4096);
    // The first pass reads from 0x7F8F81 instead of 0x7F8F80; the second writes to word 2056
    // instead of 2048. The correct chunks that follow must not repair the sequence.
    upload(0x7F7F80 + 4096 + (spoil == 0 ? 1 : 0), 2048 + (spoil == 1 ? 8 : 0), 4096);
    upload(0x7F7F80 + 8192, 4096, 4096);
    upload(0x7F7F80 + 12288, 6144, 1984);
    EXPECT_FALSE(b->complete) << spoil;
  }
  // Each chunk must be exactly as long as what is left, at most 4096 bytes: a
  // byte more or less is refused and captures nothing.
  const struct {
    u32 chunks_before, length;
    bool taken;
  } lengths[] = {{1, 4095, false}, {1, 4096, true}, {1, 4097, false},
                 {3, 1983, false}, {3, 1984, true}, {3, 1985, false}};
  for (const auto& c : lengths) {
    // The chunk at offset 0 restarts the count, so a row does not inherit what the previous row
    // captured.
    for (u32 i = 0; i < c.chunks_before; i++) upload(0x7F7F80 + 4096 * i, 2048 * i, 4096);
    ASSERT_EQ(b->captured, 4096 * c.chunks_before);
    upload(0x7F7F80 + 4096 * c.chunks_before, 2048 * c.chunks_before, c.length);
    EXPECT_EQ(b->captured, 4096 * c.chunks_before + (c.taken ? c.length : 0)) << c.chunks_before << " " << c.length;
    // Only the row with three chunks before it and 1984 bytes reaches 14272; the accepted
    // 4096-byte row stops at 8192.
    EXPECT_EQ(b->complete != 0, c.taken && c.chunks_before == 3) << c.chunks_before << " " << c.length;
  }
  // Outside a load the first chunk starts nothing.
  room(1, 0x139A7A, false);
  upload(0x7F7F80, 0, 4096);
  EXPECT_EQ(b->remaining, 0u);
}

TEST_F(Capture, TorchFramesAreCheckedAgainstTheAnimationScript) {
  room(kTorch0.room, kTorch0.tile_set, false);
  const WideTorches* t = zorvek_wide_torches();
  upload(0x108000, 0x3B00, 384);
  EXPECT_EQ(t->mask, 1u);
  // The match returns the index of the frame now in VRAM, here 0. The second upload overwrites the
  // same words, so the index moves to 1 while the mask keeps both bits.
  EXPECT_EQ(ZorvekWideTorches_Match(t, g_ppu->vram, RtlStateGeneration(), 1, 0x139A7A), 0);
  upload(0x108180, 0x3B00, 384);
  EXPECT_EQ(t->mask, 3u);
  EXPECT_EQ(ZorvekWideTorches_Match(t, g_ppu->vram, RtlStateGeneration(), 1, 0x139A7A), 1);
  // A foreign source, length or destination arms nothing, and its bytes in the
  // torch characters drop what was captured.
  const u32 foreign[3][3] = {{0x108100, 0x3B00, 384}, {0x108000, 0x3B00, 383}, {0x108000, 0x3B20, 384}};
  for (const auto& dma : foreign) {
    upload(0x108000, 0x3B00, 384);
    ASSERT_EQ(t->mask, 3u);
    upload(dma[0], dma[1], dma[2]);
    EXPECT_EQ(t->remaining, 0u);
    EXPECT_EQ(t->mask, 0u) << std::hex << dma[0] << " " << dma[1] << " " << dma[2];
    EXPECT_EQ(ZorvekWideTorches_Match(t, g_ppu->vram, RtlStateGeneration(), 1, 0x139A7A), -1);
    // Puts bit 1 back after the drop; the next pass's first upload adds bit 0, which gives the
    // mask of 3 it asserts.
    upload(0x108180, 0x3B00, 384);
  }

  // Contract 1 cycles four frames three times: four slots, no more.
  room(kTorch1.room, kTorch1.tile_set, false);
  for (u32 s : kTorch1.sources) upload(s, 0x3B00, 384);
  EXPECT_EQ(t->mask, 15u);
}

TEST_F(Capture, OneChangedByteOfTheScriptOrFrameListRefuses) {
  room(kTorch0.room, kTorch0.tile_set, false);
  // The addresses hit the script's first byte, list pointer and length, then the first and last
  // bytes of the frame list, then pixel data. 0x01D9E8 belongs to the second frame's entry yet
  // must refuse the first frame's upload, while a changed pixel is accepted.
  const u32 spans[] = {0x01DFE0, 0x01DFE3, 0x01DFE6, 0x01D9E3, 0x01D9E8, 0x108000 + 200};
  for (u32 a : spans) {
    // LoROM maps 32 KiB per bank, so 0x01DFE0 becomes image offset 0xDFE0.
    const u32 off = (a & 0x7FFF) | ((a >> 1) & 0xF8000);
    snes_->cart->rom[off] ^= 0x40;
    ZorvekWideTorches_Reset(zorvek_wide_torches());
    upload(0x108000, 0x3B00, 384);
    EXPECT_EQ(zorvek_wide_torches()->mask, a == 0x108000 + 200 ? 1u : 0u) << std::hex << a;
    snes_->cart->rom[off] ^= 0x40;
  }
}

TEST(CaptureHelpers, MenuOverlayAndBlanking) {
  std::vector<u16> vram(32768, 0);
  EXPECT_TRUE(ZorvekWideEntities_MenuOverlay(nullptr, 0, 0));
  EXPECT_FALSE(ZorvekWideEntities_MenuOverlay(vram.data(), 0x7C00, 0x2000)) << "all entries on blank characters";
  // Characters here take eight words, so this is row 3 of character 5, which entry 700 then names.
  vram[0x2000 + 8 * 5 + 3] = 1;
  vram[0x7C00 + 700] = 5;
  EXPECT_TRUE(ZorvekWideEntities_MenuOverlay(vram.data(), 0x7C00, 0x2000));
  vram[0x7C00 + 700] = 0;
  vram[0x7C00 + 800] = 5;  // past the 32 x 24 entries
  EXPECT_FALSE(ZorvekWideEntities_MenuOverlay(vram.data(), 0x7C00, 0x2000));
  // A tilemap at word $FC00 (BG3SC $FC) wraps to the start of VRAM.
  std::vector<u16> wrap(32768, 0);
  // Entry 10 is read from word 0x7C0A and names character 2, whose words start at 16.
  wrap[(0xFC00 + 10) & 0x7FFF] = 2;
  wrap[16] = 1;
  EXPECT_TRUE(ZorvekWideEntities_MenuOverlay(wrap.data(), 0xFC00, 0));

  // The pitch is in bytes and leaves two spare pixels per row, which must keep their 7. Centring
  // 256 columns in 300 gives the 22 blanked on each side.
  const int w = 300, h = 2, pitch = 4 * w + 8;
  std::vector<u32> px((size_t)pitch / 4 * h, 7);
  ZorvekWideEntities_BlankField(px.data(), pitch, w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < pitch / 4; x++)
      EXPECT_EQ(px[(size_t)y * pitch / 4 + x], (x < 22 || (x >= 278 && x < w)) ? 0u : 7u) << x;

  u16 line[kPpuLineColumns];
  for (u16& v : line) v = 1;
  ZorvekWideEntities_BlankMargins(line, kPpuLineOrigin, 71, 71);
  for (int i = 0; i < kPpuLineColumns; i++) {
    const bool margin = (i >= 272 - 71 && i < 272) || (i >= 528 && i < 528 + 71);
    EXPECT_EQ(line[i], margin ? 0x0500 : 1) << i;
  }
}

TEST(CaptureHelpers, ParallaxScrollRules) {
  // The last two values must be a quarter of the two before them: 2000 / 4 is 500 and 400 / 4 is
  // 100.
  EXPECT_TRUE(ZorvekWideEntities_ParallaxRoomScroll(12, 2000, 400, 500, 100));
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRoomScroll(12, 2048, 400, 512, 100));
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRoomScroll(12, 2000, 400, 501, 100));
  // Room 7 has a lower horizontal limit than room 12: 1020 passes and 1024 fails, though 256 is
  // its exact quarter.
  EXPECT_TRUE(ZorvekWideEntities_ParallaxRoomScroll(7, 1020, 0, 255, 0));
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRoomScroll(7, 1024, 0, 256, 0));
  // The quarters are exact here, so rooms 8 and 43 are refused for the room alone.
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRoomScroll(8, 100, 100, 25, 25));
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRoomScroll(43, 100, 100, 25, 25));
  // raster: BG1 H and V as the 10-bit registers show the origin, BG2 a quarter of it
  const int origin[4] = {1500, 300, 375, 75};
  // 1500 wraps to 476 in ten bits, but its quarter, 375, is taken from the full origin.
  const int good[4] = {1500 & 0x3FF, 300, (1500 + 512 - 512) / 4 & 0x3FF, 75};
  EXPECT_TRUE(ZorvekWideEntities_ParallaxRaster(origin, good));
  const int bad[4] = {1500 & 0x3FF, 300, 376, 75};
  EXPECT_FALSE(ZorvekWideEntities_ParallaxRaster(origin, bad));
}

// Room 12 uses page rows 1 and 2: both ROM spans and both VRAM pages must hold.
TEST(CaptureHelpers, ParallaxPagesNeedEverySpanAndPage) {
  std::vector<u8> rom(1u << 20);
  for (size_t i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 2654435761u >> 13);
  std::vector<u16> vram(32768);
  for (size_t i = 0; i < vram.size(); i++) vram[i] = (u16)(i * 40503u);
  zvtest::ParallaxContract contract;
  ASSERT_TRUE(zvtest::parallax_contract(rom.data(), (u32)rom.size(), vram.data(), 1, &contract));
  rom_contract_inject(&contract.table);
  EXPECT_TRUE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), (u32)rom.size(), 12));
  EXPECT_FALSE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), (u32)rom.size(), 18));
  // Half the image ends at offset 0x80000, below both spans, which start at 0xA7B7F and 0xB1CF6.
  EXPECT_FALSE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), 1u << 19, 12));
  for (u32 a : {0x14FB7Fu, 0x14FB7Fu + 611, 0x169CF6u, 0x169CF6u + 593}) {
    const u32 off = (a & 0x7FFF) | ((a >> 1) & 0xF8000);
    rom[off] ^= 1;
    EXPECT_FALSE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), (u32)rom.size(), 12)) << std::hex << a;
    rom[off] ^= 1;
  }
  // These are the first and last words of the two 1024-word pages.
  for (u32 w : {0x7800u, 0x7BFFu, 0x7C00u, 0x7FFFu}) {
    vram[w] ^= 0x100;
    EXPECT_FALSE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), (u32)rom.size(), 12)) << std::hex << w;
    vram[w] ^= 0x100;
  }
  // The injected table belongs to a local object, so it is withdrawn before the test returns.
  rom_contract_inject(nullptr);
  EXPECT_FALSE(ZorvekWideEntities_ParallaxMapForRoom(vram.data(), rom.data(), (u32)rom.size(), 12))
      << "the shipped table keeps parallax rooms narrow";
}

}  // namespace
