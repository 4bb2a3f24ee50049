// Actor graphics residency through the console's DMA unit and VRAM port: the
// atlas followed piece by piece, the death and magic uploads checked against
// the digests the running game gives, the cells over owned tiles, the records
// rebuilt from VRAM after a savestate load, and which of room 9's atlases a
// recording session records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <filesystem>

#include "game/binding/rom_contract_values.h"
#include "game/binding/supported_image.h"
#include "game/wide/wide_cells.h"
#include "base/fnv.h"
#include "runtime/save_slots.h"
#include "runtime/savestate.h"
#include "tests/wide/capture_machine.h"

namespace {

using zvtest::CaptureMachine;

u8 atlas_byte(u32 i) { return (u8)(i * 13 + (i >> 8) + 3); }
u8 death_byte(u32 i) { return (u8)(i * 5 + 0x21); }
u8 magic_byte(u32 i) { return (u8)(i * 11 + 0x47); }

class Residency : public CaptureMachine {
 protected:
  void SetUp() override { boot(); }
  void atlas_source() {
    for (u32 i = 0; i < kWideAtlasBytes; i++) g_ram[0x17F80 + i] = atlas_byte(i);
  }
  // The atlas upload of room 8 (source $18:91E4 in $005D) in its three pieces.
  void upload_atlas(u32 spoil_piece = 99, u32 spoil_word = 0) {
    atlas_source();
    for (u32 done = 0, piece = 0; done < kWideAtlasBytes; done += 4096, piece++) {
      const u32 n = kWideAtlasBytes - done < 4096 ? kWideAtlasBytes - done : 4096;
      upload(0x7F7F80 + done, 0x4400 + done / 2 + (piece == spoil_piece ? spoil_word : 0), n);
    }
  }
  void upload_death() {
    for (u32 i = 0; i < 512; i++) g_ram[0x17F80 + i] = death_byte(i);
    upload(0x7F7F80, 0x4300, 512);
  }
  void upload_magic(u32 length) {
    for (u32 i = 0; i < length; i++) g_ram[0x17F80 + i] = magic_byte(i);
    upload(0x7F7F80, 0x5C00, length);
  }
  u64 death_digest() {
    u8 b[512];
    for (u32 i = 0; i < 512; i++) b[i] = death_byte(i);
    return fnv1a64(b, 512);
  }
  u64 magic_digest(u32 length) {
    std::vector<u8> b(length);
    for (u32 i = 0; i < length; i++) b[i] = magic_byte(i);
    return fnv1a64(b.data(), length);
  }
  // Every field of the record (its first `bytes`) equal but the generation.
  template <class R>
  static bool same_but_generation(R rebuilt, const R& followed, size_t bytes) {
    rebuilt.generation = followed.generation;
    return std::memcmp(&rebuilt, &followed, bytes) == 0;
  }
  static u32 owned_bytes() {
    u32 n = 0;
    for (u8 o : zorvek_wide_atlas()->owned) n += o;
    return n;
  }
};

TEST_F(Residency, AtlasCompletesFromItsThreePiecesAndStopsOnAnyOtherWrite) {
  const WideAtlas* a = zorvek_wide_atlas();
  upload_atlas();
  EXPECT_TRUE(a->complete);
  EXPECT_EQ(a->done, kWideAtlasBytes);
  EXPECT_EQ(owned_bytes(), kWideAtlasBytes);
  EXPECT_EQ(a->source, 0x1891E4u);
  EXPECT_EQ(a->room, 8u);

  // An out-of-sequence write un-owns its byte only (complete stays).
  poke_vram(0x9001, 0x55);
  EXPECT_FALSE(a->owned[0x9001 - 0x8800]);
  EXPECT_TRUE(a->owned[0x9000 - 0x8800]);
  EXPECT_EQ(owned_bytes(), kWideAtlasBytes - 1);
  EXPECT_TRUE(a->complete);

  // A second piece at the wrong word ends the upload; the first piece stays owned.
  ZorvekWideEntities_Reset();
  upload_atlas(1, 8);
  EXPECT_FALSE(a->complete);
  EXPECT_EQ(a->done, 4096u);
  for (u32 i = 0; i < 4096; i++) ASSERT_TRUE(a->owned[i]) << i;
  for (u32 i = 4096; i < kWideAtlasBytes; i++) ASSERT_FALSE(a->owned[i]) << i;

  // A VRAM transfer with two channels enabled is no upload the game makes: it
  // stops the upload in progress.
  ZorvekWideEntities_Reset();
  atlas_source();
  upload(0x7F7F80, 0x4400, 4096);
  reg(0x4320, 0x00), reg(0x4321, 0x22), reg(0x4322, 0x00), reg(0x4323, 0x3F), reg(0x4324, 0x7E);
  reg(0x4325, 0x10), reg(0x4326, 0x00);  // channel 2: 16 bytes of palette at the same time
  upload(0x7F7F80 + 4096, 0x4C00, 4096, 1, 0x04);
  upload(0x7F7F80 + 8192, 0x5400, 2560);
  EXPECT_FALSE(a->complete);
  EXPECT_EQ(owned_bytes(), 4096u);
}

TEST_F(Residency, CellsAreOwnedOnlyOverOwnedTilesWithTheColumnWrapInsideTheRow) {
  WideAtlas* a = zorvek_wide_atlas();
  ZorvekWideAtlas_Reset(a);
  // Name tables of OBSEL 2: words $4000 and $5000. Own tiles $40, $4F, $50, $5F,
  // tile $18F (the atlas's last) and tile $100.
  auto own = [a](u32 word) { std::memset(a->owned + 2 * word - 0x8800, 1, 32); };
  for (u32 t : {0x40u, 0x4Fu, 0x50u, 0x5Fu}) own(0x4000 + 16 * t);
  for (u32 t : {0x8Fu, 0x00u}) own(0x5000 + 16 * t);
  u32 first, second;
  zorvek_wide_name_bases(2, &first, &second);
  ASSERT_EQ(first, 0x4000u);
  ASSERT_EQ(second, 0x5000u);
  const struct {
    u16 tile;
    u8 size;
    bool owned;
  } cases[] = {
      {0x0040, 8, true},    {0x004F, 16, true},  // tiles $4F, $40, $5F, $50
      {0x004E, 16, false},  {0x0040, 16, false},  // $41 is not owned
      {0x0041, 8, false},   {0x003F, 8, false},   // below the atlas
      {0x018F, 8, true},    {0x0100, 8, true},    // second table
      {0x018F, 16, false},  {0x0040, 12, false},  // past the atlas; no such size
      {0xCE40, 8, true},                          // flips and palette do not matter
  };
  for (const auto& c : cases) {
    const WideCell cell = {0, 0, c.tile, c.size, 0};
    EXPECT_EQ(ZorvekWideAtlas_CellOwned(a, first, second, &cell), c.owned)
        << std::hex << c.tile << " size " << std::dec << (int)c.size;
  }
  // Death: word addresses $4300..$43F0 only; townsfolk: $5800..$5B60.
  const WideCell death = {0, 0, 0x003F, 8, 0}, past = {0, 0, 0x0030, 16, 0};
  EXPECT_TRUE(ZorvekWideDeath_CellOwned(zorvek_wide_death_atlas(), first, second, &death));
  EXPECT_FALSE(ZorvekWideDeath_CellOwned(zorvek_wide_death_atlas(), first, second, &past)) << "tile $40 is $4400";
  const WideCell folk[2] = {{0, 0, 0x0180, 16, 0}, {0, 0, 0x01B6, 8, 0}};
  EXPECT_TRUE(ZorvekWideCommon2_CellsOwned(first, second, folk, 2));
  EXPECT_FALSE(ZorvekWideCommon2_CellsOwned(first, second, folk, 0));
  const WideCell folk_past = {0, 0, 0x01B7, 8, 0};
  EXPECT_FALSE(ZorvekWideCommon2_CellsOwned(first, second, &folk_past, 1));
}

TEST_F(Residency, DeathUploadIsValidOnlyWithTheGamesDigestAndUntilItsBytesAreRewritten) {
  const WideDeathAtlas* d = zorvek_wide_death_atlas();
  upload_death();
  EXPECT_EQ(d->length, 512u);
  EXPECT_FALSE(d->valid) << "no digest from the running game";
  value("residency.death.upload", death_digest() ^ 1);
  upload_death();
  EXPECT_FALSE(d->valid) << "another digest";
  value("residency.death.upload", death_digest());
  upload_death();
  ASSERT_TRUE(d->valid);
  const u64 gen = RtlStateGeneration();
  EXPECT_TRUE(ZorvekWideDeath_Match(d, g_ppu->vram, image.data(), (u32)image.size(), gen));
  EXPECT_FALSE(ZorvekWideDeath_Match(d, g_ppu->vram, image.data(), (u32)image.size(), gen + 1));
  // The same value written again outside an upload still clears it.
  poke_vram(0x8700, vram_byte(0x8700));
  EXPECT_FALSE(d->valid);
  // An upload from elsewhere, or a changed code span, never arms.
  for (u32 i = 0; i < 512; i++) g_ram[0x17F00 + i] = death_byte(i);
  upload(0x7F7F00, 0x4300, 512);
  EXPECT_FALSE(d->valid);
  EXPECT_EQ(d->length, 0u);
  std::vector<u8> changed = image;
  changed[zvtest::lorom_offset(0x11BE00 + 5)] ^= 1;
  EXPECT_FALSE(ZorvekWideDeath_Source(changed.data(), (u32)changed.size()));
  EXPECT_TRUE(ZorvekWideDeath_Source(image.data(), (u32)image.size()));
}

TEST_F(Residency, MagicFollowsTheFormOfTheHerosMagicIndex) {
  const u32 forms[] = {0, 0, 0, 5, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 3, 5, 5, 5};
  for (u32 i = 0; i < sizeof forms / sizeof forms[0]; i++)
    EXPECT_EQ(magic_form(i == 18 ? 255 : i), forms[i]) << i;
  const u32 lengths[] = {1248, 1952, 1984, 2016, 1920};
  const WideMagicAtlas* m = zorvek_wide_magic_atlas();
  const u64 gen = RtlStateGeneration();
  for (u32 index : {1u, 5u, 9u, 13u, 14u}) {
    const u32 form = magic_form(index), n = lengths[form];
    char id[40];
    std::snprintf(id, sizeof id, "residency.magic%u.upload", form);
    value(id, magic_digest(n));
    g_ram[0x0537] = (u8)index;
    upload_magic(n);
    ASSERT_TRUE(m->valid) << index;
    EXPECT_EQ(m->form, form);
    EXPECT_EQ(m->expected_length, n);
    EXPECT_TRUE(ZorvekWideMagic_Match(m, g_ppu->vram, image.data(), (u32)image.size(), gen, 8, index));
    EXPECT_FALSE(ZorvekWideMagic_Match(m, g_ppu->vram, image.data(), (u32)image.size(), gen, 9, index)) << "room";
    upload_magic(n - 32);
    EXPECT_FALSE(m->valid) << "a short upload is not the form's " << index;
  }
  // Index 3 has no form: nothing arms, and nothing rebinds.
  g_ram[0x0537] = 3;
  upload_magic(2016);
  EXPECT_EQ(m->remaining, 0u);
  EXPECT_EQ(m->length, 0u);
  WideMagicAtlas fresh = {};
  EXPECT_FALSE(ZorvekWideMagic_RebindResident(&fresh, g_ppu->vram, image.data(), (u32)image.size(), gen, 8, 3));
  EXPECT_FALSE(ZorvekWideMagic_Begin(&fresh, gen, 8, image.data(), (u32)image.size(), 3, 0x7F, 0x7F80, 0x5C00, 2016));
  EXPECT_FALSE(ZorvekWideMagic_RebindResident(&fresh, g_ppu->vram, image.data(), (u32)image.size(), 0, 8, 13))
      << "generation 0";
  EXPECT_TRUE(ZorvekWideMagic_RebindResident(&fresh, g_ppu->vram, image.data(), (u32)image.size(), 7, 8, 13))
      << "the form 3 upload of index 13 is still in VRAM";
}

// Follow the uploads, save, load (a new generation), rebind: the rebuilt death
// and magic records are the followed ones, the atlas is what room 8's seeder
// sets, and the cells over those bytes are owned again.
TEST_F(Residency, RebindAfterALoadRebuildsTheFollowedRecords) {
  value("residency.death.upload", death_digest());
  value("residency.magic1.upload", magic_digest(1952));
  g_ram[0x0537] = 6;
  reg(0x2101, 0x02);
  upload_atlas();
  upload_death();
  upload_magic(1952);
  value("residency.room8.atlas", vram_digest(0x8800, kWideAtlasBytes));
  const WideAtlas atlas = *zorvek_wide_atlas();
  const WideDeathAtlas death = *zorvek_wide_death_atlas();
  const WideMagicAtlas magic = *zorvek_wide_magic_atlas();
  ASSERT_TRUE(atlas.complete && death.valid && magic.valid);

  std::vector<u8> state(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_GT(state.size(), 0u);
  ASSERT_EQ(RtlSaveSnapshotToMemory(state.data(), state.size()), state.size());
  const u64 before = RtlStateGeneration();
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(state.data(), state.size()));
  const u64 gen = RtlStateGeneration();
  ASSERT_NE(gen, before);
  ZorvekWideEntities_Reset();
  reg(0x2101, 0x03);
  ZorvekWideEntities_RebindLoaded();
  EXPECT_FALSE(zorvek_wide_atlas()->complete) << "OBSEL 3: nothing rebinds";
  EXPECT_FALSE(zorvek_wide_death_atlas()->valid);
  reg(0x2101, 0x02);
  ZorvekWideEntities_RebindLoaded();

  EXPECT_EQ(zorvek_wide_death_atlas()->generation, gen);
  EXPECT_EQ(zorvek_wide_magic_atlas()->generation, gen);
  EXPECT_EQ(zorvek_wide_atlas()->generation, gen);
  EXPECT_TRUE(same_but_generation(*zorvek_wide_death_atlas(), death, sizeof death)) << "death";
  EXPECT_TRUE(same_but_generation(*zorvek_wide_magic_atlas(), magic, offsetof(WideMagicAtlas, valid) + 4)) << "magic";
  EXPECT_TRUE(same_but_generation(*zorvek_wide_atlas(), atlas, sizeof atlas)) << "atlas";
  const WideAtlas* a = zorvek_wide_atlas();
  const WideCell cell = {0, 0, 0x0040, 16, 0};
  EXPECT_TRUE(ZorvekWideAtlas_CellOwned(a, 0x4000, 0x5000, &cell));

  // A second rebind on the filled records changes nothing; a changed room
  // source span refuses the atlas.
  ZorvekWideEntities_Reset();
  std::vector<u8> changed = image;
  changed[zvtest::lorom_offset(0x1891E4 + 100)] ^= 1;
  std::memcpy(g_snes->cart->rom, changed.data(), changed.size());
  ZorvekWideEntities_RebindLoaded();
  EXPECT_FALSE(zorvek_wide_atlas()->complete);
  EXPECT_TRUE(zorvek_wide_death_atlas()->valid);
}

// The seeders of the rooms whose atlas is rebuilt from a prefix or from the
// upload of rooms 0 and 20, against the VRAM digests the game gives.
TEST_F(Residency, SeedersOwnWhatEachRoomsUploadLeaves) {
  std::vector<u8> rom = fixture_image({0, 8, 20, 31});
  boot(rom);
  next_generation();
  reg(0x2101, 0x02);
  for (u32 i = 0; i < kWideAtlasBytes; i++) poke_vram(0x8800 + i, atlas_byte(i));
  const struct {
    u32 room;
    const char* id;
    u32 digest_bytes, owned, done, next, source;
  } cases[] = {
      {0, "residency.room0.resident", 10048, 10048, 10048, 0xAF40, 0x198000},
      {20, "residency.room20.upload", 8324, 8320, 8324, 0xA884, 0x1C92F5},
      {31, "residency.room31.resident", 4800, 4800, 4800, 0x8800 + 4800, 0x1AAED9},
      {8, "residency.room8.atlas", kWideAtlasBytes, kWideAtlasBytes, kWideAtlasBytes, 0xB200, 0x1891E4},
  };
  for (const auto& c : cases) {
    zvtest::capture_room(g_ram, c.room);
    ZorvekWideEntities_Reset();
    ZorvekWideEntities_RebindLoaded();
    EXPECT_FALSE(zorvek_wide_atlas()->complete) << "room " << c.room << " without its digest";
    value(c.id, vram_digest(0x8800, c.digest_bytes));
    g_ram[0x100E] = 1;
    ZorvekWideEntities_RebindLoaded();
    EXPECT_FALSE(zorvek_wide_atlas()->complete) << "room " << c.room << " while loading";
    g_ram[0x100E] = 0;
    ZorvekWideEntities_RebindLoaded();
    const WideAtlas* a = zorvek_wide_atlas();
    ASSERT_TRUE(a->complete) << "room " << c.room;
    EXPECT_EQ(owned_bytes(), c.owned) << c.room;
    EXPECT_EQ(a->done, c.done) << c.room;
    EXPECT_EQ(a->next, c.next) << c.room;
    EXPECT_EQ(a->source, c.source) << c.room;
    EXPECT_EQ(a->room, c.room);
    for (u32 i = 0; i < c.owned; i++) ASSERT_TRUE(a->owned[i]) << c.room << " byte " << i;
    // The WRAM descriptor copy must be the ROM's row.
    ZorvekWideEntities_Reset();
    g_ram[0x0060] ^= 1;
    ZorvekWideEntities_RebindLoaded();
    EXPECT_FALSE(zorvek_wide_atlas()->complete) << "room " << c.room << " with another descriptor";
    g_ram[0x0060] ^= 1;
  }
}

}  // namespace

namespace {

TEST_F(Residency, TownsfolkTilesAreKnownByTheirDigestWhileTheRightActorsArePresent) {
  boot(fixture_image({9}));
  next_generation();
  reg(0x2101, 0x02);
  for (u32 w = 0x4400; w < 0x5C00; w++) g_ppu->vram[w] = (u16)(w * 0x3C1 + 7);
  value("residency.common2.vram", vram_digest(0xB000, 1760));
  value("residency.common3.vram", vram_digest(0xB000, 1728));
  struct Actor {
    u32 slot;
    u8 flags, type, kind;
  };
  const struct {
    const char* what;
    std::vector<Actor> actors;
    bool common2, common3;
  } cases[] = {
      {"nobody", {}, false, false},
      {"a kind-0 townsman", {{1, 0xC0, 1, 0}}, true, false},
      {"one in the follower's slot", {{32, 0xC1, 1, 0}}, true, false},
      {"one in the hero's slot", {{0, 0xC0, 1, 0}}, false, false},
      {"kinds 0 and 1", {{1, 0xC0, 1, 0}, {5, 0xC0, 1, 1}}, false, true},
      {"kinds 0 and 3", {{2, 0xC0, 1, 0}, {9, 0xFF, 1, 3}}, false, true},
      {"kind 1 alone", {{2, 0xC0, 1, 1}}, false, false},
      {"kind 0 not present", {{1, 0xBF, 1, 0}}, false, false},
      {"kind 0 of type 2", {{1, 0xC0, 2, 0}}, false, false},
      {"kind 0 and a kind 2", {{1, 0xC0, 1, 0}, {3, 0xC0, 1, 2}}, true, false},
  };
  const u8* rom = image.data();
  const u32 size = (u32)image.size();
  for (const auto& c : cases) {
    std::memset(g_ram + 0x0500, 0, 0x0840);
    for (const Actor& a : c.actors) {
      u8* r = g_ram + 0x0500 + 64 * a.slot;
      r[0] = a.flags, r[24] = a.type, r[27] = a.kind;
    }
    EXPECT_EQ(loaded_common2(rom, size, g_ram, g_ppu->vram), c.common2) << c.what;
    EXPECT_EQ(loaded_common3_after_common2(rom, size, g_ram, g_ppu->vram), c.common3) << c.what;
  }
  // The tiles themselves: the last byte of each digest's span.
  std::memset(g_ram + 0x0500, 0, 0x0840);
  g_ram[0x0540] = 0xC0, g_ram[0x0540 + 24] = 1;
  ASSERT_TRUE(loaded_common2(rom, size, g_ram, g_ppu->vram));
  g_ppu->vram[0xB6DE / 2] ^= 0x100;
  EXPECT_FALSE(loaded_common2(rom, size, g_ram, g_ppu->vram));
  g_ppu->vram[0xB6DE / 2] ^= 0x100;

  // Room 9 takes a whole atlas with the townsfolk tiles when they are shown.
  zvtest::capture_room(g_ram, 9);
  std::memset(g_ram + 0x0500, 0, 0x0840);
  g_ram[0x0540] = 0xC0, g_ram[0x0540 + 24] = 1;
  value("residency.room9.atlas_common2", vram_digest(0x8800, kWideAtlasBytes));
  ZorvekWideEntities_Reset();
  ZorvekWideEntities_RebindLoaded();
  EXPECT_TRUE(zorvek_wide_atlas()->complete);
  g_ram[0x0580] = 0xC0, g_ram[0x0580 + 24] = 1, g_ram[0x0580 + 27] = 3;  // a kind-3 townsman joins
  ZorvekWideEntities_Reset();
  ZorvekWideEntities_RebindLoaded();
  EXPECT_FALSE(zorvek_wide_atlas()->complete) << "not the tiles of kind 0 alone";
}

}  // namespace

namespace {

// Room 9's whole atlas in a session that records the running game's values:
// the image a player loads is the supported one (with room 9's descriptor row
// beside the game's code), and the live townsfolk say which of the room's three
// atlases the upload was, so only that id is recorded.
class RoomNineRecording : public Residency {
 protected:
  std::string root, saved_root;
  void SetUp() override {
    std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
    ASSERT_EQ(rom.size(), 1u << 20) << "fixture zorvek_waves.sfc missing";
    std::vector<u8> view(0x1100);
    zvtest::capture_room(view.data(), 9);
    std::memcpy(rom.data() + zvtest::lorom_offset(0x05B2DF + 56 * 9), view.data() + 0x50, 56);
    boot(rom);
    root = (std::filesystem::temp_directory_path() / ("zv_room9_" + std::to_string(::getpid()))).string();
    saved_root = RtlSaveRoot();
  }
  void TearDown() override {
    rom_contract_values_end();
    RtlSetSaveRoot(saved_root.c_str());
    std::filesystem::remove_all(root);
    Residency::TearDown();
  }
  // A fresh session on the image: nothing recorded yet.
  void load() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ASSERT_TRUE(RtlSetSaveRoot(root.c_str()));
    std::string line;
    ASSERT_EQ(ZorvekSupportedImage_Load(image.data(), (u32)image.size(), &line), kZorvekRomSupported) << line;
    ASSERT_TRUE(rom_contract_values_recording());
  }
};

TEST_F(RoomNineRecording, TheLiveTownsfolkSayWhichAtlasIsRecorded) {
  next_generation();
  reg(0x2101, 0x02);
  for (u32 w = 0x4400; w < 0x5C00; w++) g_ppu->vram[w] = (u16)(w * 0x3C1 + 7);
  const char* kAtlases[] = {"residency.room9.atlas", "residency.room9.atlas_common2", "residency.room9.atlas_common3"};
  struct Actor {
    u32 slot;
    u8 kind;
  };
  const struct {
    const char* what;
    std::vector<Actor> townsfolk;
    u32 recorded;  // index into kAtlases
  } cases[] = {
      {"nobody", {}, 0},
      {"a kind-0 townsman", {{1, 0}}, 1},
      {"kinds 0 and 3", {{1, 0}, {6, 3}}, 2},
      {"kinds 0 and 1", {{2, 0}, {4, 1}}, 2},
  };
  for (const auto& c : cases) {
    load();
    zvtest::capture_room(g_ram, 9);
    std::memset(g_ram + 0x0500, 0, 0x0840);
    for (const Actor& a : c.townsfolk) {
      u8* r = g_ram + 0x0500 + 64 * a.slot;
      r[0] = 0xC0, r[24] = 1, r[27] = a.kind;
    }
    ZorvekWideEntities_Reset();
    ZorvekWideEntities_RebindLoaded();
    EXPECT_TRUE(zorvek_wide_atlas()->complete) << c.what;
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", (unsigned long long)vram_digest(0x8800, kWideAtlasBytes));
    for (u32 i = 0; i < 3; i++) {
      const char* v = rom_contract_value(kAtlases[i]);
      if (i == c.recorded) EXPECT_STREQ(v, digest) << c.what << ": " << kAtlases[i];
      else EXPECT_EQ(v, nullptr) << c.what << ": " << kAtlases[i] << " = " << v;
    }
  }
}

}  // namespace
