// The spell effect margins through the console: the five uploads made by the
// DMA unit (channel 1 into VMDATA) and seen through the wide entity layer's
// observers, the picture drawn by the real renderer, and the margins filled
// with the effect's backdrop colour only while the whole effect is on screen;
// and such a frame through the OpenGL presenter in a real window.
#include "game/wide/wide_spell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "guest/cpu_bus.h"
#include "base/fnv.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/present/gl_window.h"
#include "tests/support/rom_builder.h"
#include "tests/support/wide_room.h"
#include "tests/wide/wide_window_settings.h"

namespace {

constexpr u32 kRoom = 12;
// Widens the 256 native columns to 256 + 2 * 71 = 398.
constexpr int kMargin = 71;
// Painted over both margins after rendering, so a margin pixel that still holds it was not filled.
// None of the greys a fill is expected to produce can equal it.
constexpr u32 kMarker = 0xDEADBEEF;
// The graphics as the game stages them in WRAM before kinds 1 and 2.
u8 graphics_byte(u32 i) { return i >= 4672 ? 0 : (u8)(i * 37 + (i >> 7) + 1); }

// One transfer: a 24-bit bus address, a VRAM word address and a length in bytes, so 4096 bytes
// cover 2048 words.
struct Upload {
  u32 source, word, bytes;
};
// Indexed by kind - 1. Kinds 1 and 2 are contiguous at both ends: $7F7F80 + 4096 is $7F8F80 and
// word $3000 + 2048 is $3800, 4704 bytes in all. Kinds 4 and 5 read the same WRAM, and kind 5's
// words $7800-$7FFF cover kind 4's $7C00-$7FFF again.
const Upload kUploads[5] = {{0x7F7F80, 0x3000, 4096},
                            {0x7F8F80, 0x3800, 608},
                            {0x11F37D, 0x7000, 2048},
                            {0x7E6000, 0x7C00, 2048},
                            {0x7E6000, 0x7800, 4096}};

// The cases drive the fixture through its helpers, so they are public.
class Spell : public ::testing::Test {
 public:
  // The order matters: room() copies its row out of rom_, so the image must be built first, and
  // g_ram is cleared before anything is staged in it.
  void SetUp() override {
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 1u << 20, 0);
    for (u32 i = 0; i < (1u << 20); i++) b.image[i] = (u8)(i * 13 + (i >> 11));
    // The room table (room 12 is 64 x 40 tiles), the palette words, the effect's map.
    for (u32 i = 0; i < 75 * 56; i++) b.put8(0x05B2DF + i, (u8)(i * 29 + 3));
    // The effect's BG1 map: character $392 everywhere but tile row 3 (palette 7).
    for (u32 i = 0; i < 1024; i++) b.put16(0x11F37D + 2 * i, (u16)((i / 32 == 3) ? 0x1D00 + i % 32 : 0x0392));
    // The same six words that program() loads into colours 122 to 127; the two formulas must stay
    // equal or the palette no longer matches the ROM.
    for (u32 i = 0; i < 6; i++) b.put16(0x00FD53 + 2 * i, (u16)(0x1234 + 0x0F0F * i));
    b.header(zvtest::RomHeaderSpec());
    rom_ = b.build();
    std::memset(g_ram, 0, sizeof g_ram);
    // The console uses g_ram itself as its WRAM, so bytes staged at g_ram[0x17F80] are what a DMA
    // from $7F7F80 reads.
    snes_ = snes_init(g_ram);
    ASSERT_TRUE(snes_);
    snes_reset(snes_, true);
    ASSERT_TRUE(snes_loadRom(snes_, rom_.data(), (u32)rom_.size()));
    g_snes = snes_;
    g_ppu = snes_->ppu;
    g_ostrelvane_last_hdmaen = 0;
    ZorvekWideEntities_Init();
    ZorvekWideSpell3_Reset();
    room();
    for (u32 i = 0; i < 4096; i++) g_ram[0x17F80 + i] = graphics_byte(i);
    // The last 32 of the 4704 bytes are zero. They land at words $3920-$392F, which is character
    // $392 with the character base at 0, so the tile that fills most of the BG1 map is blank and
    // lets the backdrop through.
    for (u32 i = 0; i < 608; i++) g_ram[0x18F80 + i] = graphics_byte(4096 + i);
    // Each map word reads $01FF, low byte first. Tests that change a byte here must put this
    // pattern back before expecting a full sequence.
    for (u32 i = 0; i < 4096; i++) g_ram[0x6000 + i] = i & 1 ? 0x01 : 0xFF;
    inject(graphics_digest());
  }
  // The injected table points into this fixture's members and g_ppu into the console, so both are
  // dropped before the memory behind them goes away. The observers are cleared too, so that later
  // tests do not run them.
  void TearDown() override {
    rom_contract_inject(nullptr);
    dma_set_start_observer(nullptr);
    ppu_set_vram_write_log_hook(nullptr);
    ZorvekWideSpell3_Reset();
    g_ostrelvane_last_hdmaen = 0;
    g_ppu = nullptr;
    g_snes = nullptr;
    snes_free(snes_);
  }

  // Hashes the 4096 bytes of kind 1 and the 608 of kind 2 as one run, straight from the generator,
  // so a test that spoils the staged copy in g_ram does not move the expected value.
  static u64 graphics_digest() {
    u8 g[4704];
    for (u32 i = 0; i < 4704; i++) g[i] = graphics_byte(i);
    return fnv1a64(g, sizeof g);
  }
  // The image's spans and the graphics digest as the expected values.
  void inject(u64 graphics) {
    // Sized once and not resized afterwards: values_ keeps c_str() pointers into these strings,
    // and growing the vector could move them. The last slot is for the graphics digest.
    hex_.assign(kWideSpellSourceSpans + 1, "");
    values_.clear();
    for (u32 i = 0; i < kWideSpellSourceSpans; i++) {
      const RomContractField* f = rom_contract_field(kWideSpellSourceSpanIds[i]);
      ASSERT_TRUE(f) << kWideSpellSourceSpanIds[i];
      ASSERT_TRUE(rom_contract_read_field(*f, rom_.data(), (u32)rom_.size(), &hex_[i]));
    }
    // Sixteen hex digits, zero padded, and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)graphics);
    hex_[kWideSpellSourceSpans] = text;
    for (u32 i = 0; i < kWideSpellSourceSpans; i++) values_.push_back({kWideSpellSourceSpanIds[i], hex_[i].c_str()});
    values_.push_back({kWideSpellGraphics, hex_[kWideSpellSourceSpans].c_str()});
    // Taken after the last push_back, because a reallocation of values_ would leave the table with
    // a stale pointer.
    table_ = {"", "", values_.data(), (u32)values_.size()};
    rom_contract_inject(&table_);
  }

  // The room's WRAM block as the game leaves it, and the spell's WRAM flags.
  void room(u32 id = kRoom) {
    // Rows are 56 bytes, so room 12 starts at $05B2DF + 672 = $05B57F. The copy fills $0050-$0087
    // and ends just before the map pointers at $0088.
    const u8* row = rom_.data() + rom_contract_lorom_offset(0x05B2DF + 56 * id);
    for (u32 i = 0; i < 56; i++) g_ram[0x0050 + i] = row[i];
    g_ram[0x048E] = (u8)id;
    g_ram[0x048F] = 0;
    // Two 24-bit pointers, low byte first: $7F0000 and $7F4000.
    const u8 maps[6] = {0x00, 0x00, 0x7F, 0x00, 0x40, 0x7F};
    std::memcpy(g_ram + 0x0088, maps, 6);
    // The two flags the sequence depends on: the broken cases change $0537 before kind 1 and $0417
    // before kind 3, and calling room() again restores both.
    g_ram[0x0537] = 3;
    g_ram[0x0417] = 1;
  }

  // A VRAM upload as the game makes it: VMAIN, VMADD, then channel 1 in mode 1 to $2118.
  void dma(u32 source, u32 word, u32 bytes, u8 mode = 0x01) {
    // In the order of the channel's registers $4310-$4316: mode, B-bus address ($18 for $2118),
    // source low, high and bank, then the byte count low and high.
    const u8 regs[] = {mode, 0x18, (u8)source, (u8)(source >> 8), (u8)(source >> 16), (u8)bytes, (u8)(bytes >> 8)};
    // $80 steps the VRAM address by one word after the high byte at $2119, which suits mode 1's
    // alternating $2118 and $2119 writes.
    snes_write(snes_, 0x2115, 0x80);
    snes_write(snes_, 0x2116, (u8)word);
    snes_write(snes_, 0x2117, (u8)(word >> 8));
    for (u32 i = 0; i < sizeof regs; i++) snes_write(snes_, 0x4310 + i, regs[i]);
    snes_write(snes_, 0x420B, 0x02);
  }
  void upload(int kind) {
    // Kinds count from 1, the table from 0.
    const Upload& u = kUploads[kind - 1];
    dma(u.source, u.word, u.bytes);
  }
  // The order is part of the contract: the broken cases show that kind 2 before kind 1, or sent
  // twice, loses the effect.
  void all_five() {
    for (int k = 1; k <= 5; k++) upload(k);
  }

  // The picture unit as the effect leaves it: mode 1 with BG3 priority, the
  // effect's map on BG1, the blank map on BG2, the flat palette.
  void program(u16 backdrop, u8 brightness) {
    // $2107 = $71 puts the BG1 map at word $7000 and $2108 = $79 the BG2 map at $7800, both 64
    // tiles wide, where kinds 3 and 5 upload. Windows, colour math and mosaic are off, and $1F
    // turns on all five layers on both screens.
    const std::pair<u16, u8> regs[] = {{0x2101, 0x02}, {0x2105, 0x09}, {0x2106, 0x00}, {0x2107, 0x71},
                                       {0x2108, 0x79}, {0x2109, 0x3C}, {0x210B, 0x00}, {0x210C, 0x06},
                                       {0x2123, 0x00}, {0x2124, 0x00}, {0x2125, 0x00}, {0x212A, 0x00},
                                       {0x212B, 0x00}, {0x212C, 0x1F}, {0x212D, 0x1F}, {0x212E, 0x00},
                                       {0x212F, 0x00}, {0x2130, 0x00}, {0x2131, 0x00}, {0x2133, 0x00}};
    for (const auto& r : regs) snes_write(snes_, r.first, r.second);
    snes_write(snes_, 0x2100, brightness);
    // Rewinds the palette address; each colour then takes two writes, low byte first. Colours 0 to
    // 121 are the backdrop and 122 to 127 the ROM's six words.
    snes_write(snes_, 0x2121, 0);
    for (u32 i = 0; i < 128; i++) {
      const u16 c = i < 122 ? backdrop : (u16)(0x1234 + 0x0F0F * (i - 122));
      snes_write(snes_, 0x2122, (u8)c);
      snes_write(snes_, 0x2122, (u8)(c >> 8));
    }
    for (int i = 0; i < 128; i++) sprite(i, 0, 224, false);  // below the picture
    // Tile row 3 of the effect's map shows characters $100-$11F in colour 127.
    for (u32 w = 0x1000; w < 0x1200; w++) g_ppu->vram[w] = 0xFFFF;
  }
  // Packs x's low byte and y into the first word, then x's bit 8 and the size bit into the
  // sprite's two bits of the high table. Sprite 5 uses bits 2-3 of oam_high[1]; x = 505 is stored
  // as $F9 with bit 8 set, which the screen shows at -7.
  static void sprite(int i, int x, int y, bool large) {
    g_ppu->oam[2 * i] = (u16)((x & 0xFF) | (y & 0xFF) << 8);
    g_ppu->oam[2 * i + 1] = 0;
    u8& high = g_ppu->oam_high[i >> 2];
    const int shift = 2 * (i & 3);
    high = (u8)((high & ~(3 << shift)) | (((x >> 8) & 1) | (large ? 2 : 0)) << shift);
  }

  // Renders the 398-column frame, marks its margins, and offers it to the module.
  bool draw(int width = 256 + 2 * kMargin, int height = 224) {
    // The buffer stays 398 x 224 whatever width and height say; those only change what the module
    // is told, so the refused sizes are tried on an ordinary picture.
    frame_.assign((size_t)(256 + 2 * kMargin) * 224, 0);
    const int pitch = (256 + 2 * kMargin) * 4;
    PpuSetExtraSpace(g_ppu, kMargin);
    PpuBeginDrawing(g_ppu, frame_.data(), (u32)pitch, kPpuRenderOptimised);
    for (int l = 0; l <= 224; l++) ppu_runLine(g_ppu, l);
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 256 + 2 * kMargin; x++)
        if (x < kMargin || x >= kMargin + 256) frame_[(size_t)y * (256 + 2 * kMargin) + x] = kMarker;
    // Returns the module's verdict: true when it filled the margins, false when it left them
    // alone.
    return ZorvekWideSpell3_DrawMargins(frame_.data(), pitch, width, height, g_ppu, rom_.data(), (u32)rom_.size(),
                                       g_ram, RtlStateGeneration());
  }
  // x counts from the native picture's left edge, so the valid range is -71 to 326.
  u32 px(int x, int y) const { return frame_[(size_t)y * (256 + 2 * kMargin) + kMargin + x]; }

  zvtest::WideGlobals globals_;
  Snes* snes_ = nullptr;
  std::vector<u8> rom_;
  std::vector<std::string> hex_;
  std::vector<RomContractValue> values_;
  RomContractTable table_{};
  std::vector<u32> frame_;
};

TEST_F(Spell, TheFiveUploadsFillTheMarginsWithTheBackdropAtEveryBrightness) {
  all_five();
  ASSERT_EQ(ZorvekWideSpell3_Stage(), 5u);
  for (u16 backdrop : {(u16)0x7FFF, (u16)0x0000})
    for (u8 level = 0; level <= 15; level++) {
      SCOPED_TRACE(testing::Message() << "backdrop " << backdrop << " level " << (int)level);
      program(backdrop, level);
      ASSERT_TRUE(draw());
      // Row 100 is well below tile row 3, the one row with ink. The mask drops the top byte, while
      // the margin checks below compare the whole word, so a filled pixel must have that byte
      // zero.
      const u32 native = px(100, 100) & 0xFFFFFF;  // the renderer's own backdrop pixel
      // Level 7 gives 255 * 7 / 15 = 119, or $77 in each channel; a black backdrop stays 0 at
      // every level.
      const u32 channel = backdrop ? 255u * level / 15 : 0;
      EXPECT_EQ(native, channel << 16 | channel << 8 | channel);
      for (int y : {0, 111, 223})
        for (int x : {-kMargin, -1, 256, 256 + kMargin - 1}) EXPECT_EQ(px(x, y), native) << x << "," << y;
    }
  // Pins one level to a literal, independent of the formula above.
  program(0x7FFF, 7);
  ASSERT_TRUE(draw());
  EXPECT_EQ(px(-1, 0), 0x777777u);
}

TEST_F(Spell, BrokenSequencesLeaveTheMarginsToTheOtherPaths) {
  // stage is what must remain after the steps: 0 when the graphics or what kind 1 relied on is
  // broken, 2 when the graphics stand but a later upload or the map fails.
  struct Case {
    const char* name;
    std::function<void(Spell*)> steps;
    u32 stage;
  };
  const Case cases[] = {
      {"kind 2 before kind 1", [](Spell* t) { for (int k : {2, 1, 3, 4, 5}) t->upload(k); }, 0},
      {"kind 2 twice", [](Spell* t) { for (int k : {1, 2, 2, 3, 4, 5}) t->upload(k); }, 0},
      {"kind 2 while kind 1 is still arriving",
       [](Spell* t) {
         // Announces kind 1 directly without moving any data, so it stays armed when kind 2
         // starts.
         ZorvekWideSpell3_Dma(t->rom_.data(), (u32)t->rom_.size(), g_ram, RtlStateGeneration(), 1, 0x7F, 0x7F80,
                              0x3000, 4096, true);
         EXPECT_EQ(ZorvekWideSpell3_Armed(), 1u);
         for (int k = 2; k <= 5; k++) t->upload(k);
       },
       0},
      {"$00 into the BG2 map while kind 5 is armed",
       [](Spell* t) {
         // Byte 10 is the low byte of map word 5, turning $01FF into $0100, a character that
         // program() gives ink.
         g_ram[0x6000 + 10] = 0x00;
         t->all_five();
       },
       2},
      {"$0537 is not 3 at kind 1",
       [](Spell* t) {
         g_ram[0x0537] = 2;
         t->all_five();
       },
       0},
      {"$0417 is not 1 at kind 3",
       [](Spell* t) {
         // Kinds 1 and 2 complete with the flag still set, which is why stage 2 survives.
         t->upload(1);
         t->upload(2);
         g_ram[0x0417] = 0;
         for (int k = 3; k <= 5; k++) t->upload(k);
       },
       2},
      {"graphics that are not the effect's",
       [](Spell* t) {
         g_ram[0x17F80 + 5] ^= 1;
         t->all_five();
       },
       0},
      {"another upload into the graphics between kinds 2 and 3",
       [](Spell* t) {
         t->upload(1);
         t->upload(2);
         // Words $3100-$310F lie inside the graphics at $3000-$392F, so 32 stray bytes undo the
         // finished kinds 1 and 2.
         t->dma(0x7F7F80, 0x3100, 32);
         for (int k = 3; k <= 5; k++) t->upload(k);
       },
       0},
      {"another room after kind 1",
       [](Spell* t) {
         t->upload(1);
         t->room(kRoom + 1);
         for (int k = 2; k <= 5; k++) t->upload(k);
       },
       0},
      {"kind 1 on channel 2", [](Spell* t) {
         // The same source, target and length as kind 1, set up at $4320 and started with bit 2 of
         // $420B; only the channel differs.
         const u8 regs[] = {0x01, 0x18, 0x80, 0x7F, 0x7F, 0x00, 0x10};
         snes_write(t->snes_, 0x2115, 0x80);
         snes_write(t->snes_, 0x2116, 0x00);
         snes_write(t->snes_, 0x2117, 0x30);
         for (u32 i = 0; i < sizeof regs; i++) snes_write(t->snes_, 0x4320 + i, regs[i]);
         snes_write(t->snes_, 0x420B, 0x04);
         for (int k = 2; k <= 5; k++) t->upload(k);
       },
       0},
      {"the BG1 map written after the effect",
       [](Spell* t) {
         t->all_five();
         // Word $7010 is entry 16 of tile row 0, already $0392, so the byte written equals the one
         // there. A write to the map breaks the effect even when it changes nothing.
         snes_write(t->snes_, 0x2116, 0x10);
         snes_write(t->snes_, 0x2117, 0x70);
         snes_write(t->snes_, 0x2118, 0x92);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps may leave the room, the flags, the BG2 map or the graphics changed, so each case
    // starts from a reset module and freshly staged WRAM.
    ZorvekWideSpell3_Reset();
    room();
    for (u32 i = 0; i < 4096; i++) g_ram[0x6000 + i] = i & 1 ? 0x01 : 0xFF;
    for (u32 i = 0; i < 4096; i++) g_ram[0x17F80 + i] = graphics_byte(i);
    c.steps(this);
    EXPECT_EQ(ZorvekWideSpell3_Stage(), c.stage);
    EXPECT_EQ(ZorvekWideSpell3_Armed(), 0u);
    // Puts the room and flags right again, so the refusal below comes from the broken sequence and
    // not from the WRAM seen at draw time.
    room();
    program(0x7FFF, 15);
    EXPECT_FALSE(draw());
    EXPECT_EQ(frame_[0], kMarker);
  }
}

TEST_F(Spell, AfterABreakOnlyANewFirstUploadBringsTheEffectBack) {
  g_ram[0x6000 + 10] = 0x00;
  all_five();
  ASSERT_EQ(ZorvekWideSpell3_Stage(), 2u);
  program(0x7FFF, 15);
  EXPECT_FALSE(draw());
  // No reset here: the module has to restart by itself when kind 1 arrives again.
  g_ram[0x6000 + 10] = 0xFF;
  all_five();
  program(0x7FFF, 15);
  EXPECT_TRUE(draw());
}

TEST_F(Spell, TheScreenMustShowTheEffect) {
  struct Case {
    const char* name;
    std::function<void(Spell*)> spoil;
    bool drawn;
    int width = 256 + 2 * kMargin, height = 224;
  };
  const Case cases[] = {
      {"as the game shows it", nullptr, true},
      {"BG2's map at $7A", [](Spell* t) { snes_write(t->snes_, 0x2108, 0x7A); }, true},
      {"mode 1 without BG3 priority", [](Spell* t) { snes_write(t->snes_, 0x2105, 0x01); }, false},
      {"BG1 scrolled", [](Spell* t) { snes_write(t->snes_, 0x210D, 1), snes_write(t->snes_, 0x210D, 0); }, false},
      {"colour math on", [](Spell* t) { snes_write(t->snes_, 0x2131, 0x01); }, false},
      {"forced blank", [](Spell* t) { snes_write(t->snes_, 0x2100, 0x8F); }, false},
      {"a palette entry of the flat range differs",
       [](Spell* t) {
         // Colour 60 becomes $7FFE, one step of red away from the white around it.
         snes_write(t->snes_, 0x2121, 60);
         snes_write(t->snes_, 0x2122, 0xFE);
         snes_write(t->snes_, 0x2122, 0x7F);
       },
       false},
      {"a backdrop that is neither white nor black",
       [](Spell* t) {
         // All 122 entries change together, so the range is still flat and only its colour is
         // refused.
         snes_write(t->snes_, 0x2121, 0);
         for (int i = 0; i < 122; i++) snes_write(t->snes_, 0x2122, 0x10), snes_write(t->snes_, 0x2122, 0x00);
       },
       false},
      {"the last six entries are not the ROM's",
       [](Spell* t) {
         // Colour 127 should be $1234 + 5 * $0F0F = $5D7F.
         snes_write(t->snes_, 0x2121, 127);
         snes_write(t->snes_, 0x2122, 0);
         snes_write(t->snes_, 0x2122, 0);
       },
       false},
      {"HDMA on", [](Spell*) { g_ostrelvane_last_hdmaen = 0x02; }, false},
      {"the room changed since the uploads", [](Spell* t) { t->room(kRoom + 1); }, false},
      {"another timeline", [](Spell*) { g_rtl_state_generation++; }, false},
      {"a source span changed", [](Spell* t) { t->rom_[rom_contract_lorom_offset(0x11D0AC + 100)] ^= 1; }, false},
      {"a native-width frame", nullptr, false, 256},
      {"a frame of 223 lines", nullptr, false, 256 + 2 * kMargin, 223},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZorvekWideSpell3_Reset();
    // One case flips a bit in rom_ itself, so the image is copied here and put back after the
    // draw.
    const std::vector<u8> saved = rom_;
    room();
    // The uploads finish before the spoiling step, so each case tests what is checked when
    // drawing, not what is checked during the uploads. The new uploads also take up the generation
    // that the timeline case leaves raised.
    all_five();
    program(0x7FFF, 15);
    if (c.spoil) c.spoil(this);
    EXPECT_EQ(draw(c.width, c.height), c.drawn);
    EXPECT_EQ(frame_[0] == kMarker, !c.drawn);
    rom_ = saved;
    g_ostrelvane_last_hdmaen = 0;
    room();
  }
}

// Sprites over the effect hide its pixels from the check: each half of the
// screen needs more than 127 visible effect pixels.
TEST_F(Spell, SpritesCoveringAHalfLeaveTooFewPixelsToCheck) {
  // Once is enough: program() and sprite() do not write through $2118, so the finished sequence
  // holds for all the cases.
  all_five();
  struct Case {
    const char* name;
    // Sprite 0 is 16 x 16. Moved down to y = 8 it uncovers rows 0-7 of its cell, 16 * 8 = 128
    // pixels, just over the limit.
    int freed_x, freed_y;  // where sprite 0 moves; (0, 0) keeps the half covered
    // An 8 x 8 sprite at x = -7 reaches only column 0, taking 8 of the 128 pixels and leaving 120,
    // too few.
    bool small_over_freed;
    bool drawn;
  };
  const Case cases[] = {
      {"the left half covered", 0, 0, false, false},
      {"128 pixels of it free (16 x 8)", 0, 8, false, true},
      {"120 pixels of it free", 0, 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program(0x7FFF, 15);
    // 112 large sprites over columns 0-127.
    for (int i = 0; i < 112; i++) sprite(i, 16 * (i % 8), 16 * (i / 8), true);
    // Overrides the position the loop gave sprite 0, so it must come after it.
    sprite(0, c.freed_x, c.freed_y, true);
    if (c.small_over_freed) sprite(112, 505, 0, false);  // x = -7: column 0 of rows 0-7
    EXPECT_EQ(draw(), c.drawn);
  }
}

// presented_pixel is passed as a plain function and can capture nothing, so it reads the frame
// through this pointer, which is set only around the comparison.
const std::vector<u32>* g_presented = nullptr;
u32 presented_pixel(int x, int y, int) { return (*g_presented)[(size_t)y * (256 + 2 * kMargin) + x]; }

TEST_F(Spell, AFilledFrameReadsBackPixelExactInAWindow) {
  constexpr int w = 256 + 2 * kMargin, h = 224;
  // The presenter set up for the 16:9 wide frame, as the desktop host does.
  zvtest::wide_window_settings();
  i32 fw = 0, fh = 0;
  // The window is exactly twice the frame, 796 x 448, and the wide width must come out as 398 for
  // the buffer and the presenter to agree.
  ZorvekWide_PrepareFrame(2 * w, 2 * h, &fw, &fh);
  ASSERT_EQ(fw, w);
  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, 2 * w, 2 * h);
  all_five();
  program(0x7FFF, 7);
  ASSERT_TRUE(draw());
  ASSERT_EQ(px(-kMargin, 0), 0x777777u);
  // Frame row 30 shows background row 31, the last of tile row 3. Without a second colour, a
  // shifted or mirrored picture could pass unnoticed.
  ASSERT_NE(px(10, 30) & 0xFFFFFF, 0x777777u) << "tile row 3 shows the palette's last colour";
  g_presented = &frame_;
  // Copies row by row because the presenter's pitch need not be 4 * w.
  const zvtest::Picture p = win.present(w, h, 0, [&](u8* pixels, int pitch) {
    for (int y = 0; y < h; y++) std::memcpy(pixels + (size_t)y * pitch, &frame_[(size_t)y * w], (size_t)w * 4);
  });
  EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 2 * w, 2 * h, w, h, presented_pixel, 0), 0);
  g_presented = nullptr;
}

}  // namespace
