// The quality-of-life options at ROM load: each option changes exactly its
// table's bytes on an image holding the stock tables, refuses with one line on
// an image holding none, the reward multipliers' conflict rule and floor, the
// camera guard against translated code, and the first-aid variant with the
// stock texts as contract bytes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "game/binding/rom_contract.h"
#include "game/features/follower.h"
#include "game/features/quality_options.h"
#include "guest/program_module.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "tests/features/qol_fixture.h"

using qoltest::put_bytes;
using qoltest::put_words;

namespace {

constexpr u32 kRom = 1u << 20;

std::vector<u8> stock_image() {
  std::vector<u8> rom(kRom, 0);
  qoltest::put_stock_tables(rom);
  return rom;
}

std::map<u32, u8> diff(const std::vector<u8>& a, const std::vector<u8>& b) {
  std::map<u32, u8> d;
  for (u32 i = 0; i < a.size(); i++)
    if (a[i] != b[i]) d[i] = b[i];
  return d;
}

void words_into(std::map<u32, u8>& m, u32 at, const std::vector<int>& words, const std::vector<int>& stock) {
  for (size_t i = 0; i < words.size(); i++) {
    const u16 w = (u16)words[i], s = (u16)stock[i];
    if ((u8)w != (u8)s) m[at + 2 * i] = (u8)w;
    if ((u8)(w >> 8) != (u8)(s >> 8)) m[at + 2 * i + 1] = (u8)(w >> 8);
  }
}

struct QolPatches : ::testing::Test {
  void SetUp() override { g_cpu.wram = g_ram; }
  void TearDown() override {
    cpu_set_wram_write_filter_hook(nullptr);
    cpu_set_wram_read_filter_hook(nullptr);
    cpu_select_interpreted_program();
    rom_contract_inject(nullptr);
  }
  // Loads `rom` with `features` on; the changed bytes and the error output.
  std::map<u32, u8> load(std::vector<u8>& rom, const std::vector<std::string>& features, std::string* err) {
    qoltest::commit_features(features);
    const std::vector<u8> before = rom;
    ::testing::internal::CaptureStderr();
    ZorvekQol_OnRomLoaded(rom.data(), (u32)rom.size());
    *err = ::testing::internal::GetCapturedStderr();
    return diff(before, rom);
  }
};

TEST_F(QolPatches, EachOptionChangesExactlyItsBytes) {
  std::map<u32, u8> camera = {{0x8408, 0x80}, {0x8432, 0x80}, {0x845F, 0x70}, {0x8489, 0x70}, {0x87F6, 0x80},
                              {0x809D, 0xEA}, {0x809E, 0xEA}, {0x809F, 0xEA}, {0x80CB, 0xD8}, {0x80CC, 0x83}};
  const u8 centre[35] = {0x5A, 0x9B, 0xD0, 0x16, 0xDA, 0x64, 0x41, 0x20, 0xFB, 0x83, 0x20, 0x26,
                         0x84, 0x20, 0x52, 0x84, 0x20, 0x7D, 0x84, 0xFA, 0xAD, 0x19, 0x05, 0x8D,
                         0x19, 0x05, 0x7A, 0x4C, 0xB5, 0xA7, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA};
  const std::vector<u8> stock = stock_image();
  for (u32 i = 0; i < 35; i++)
    if (stock[0x83D8 + i] != centre[i]) camera[0x83D8 + i] = centre[i];
  std::map<u32, u8> hp = {{0xE141, 0x12}, {0xE142, 0x15}, {0xE0FA, 11}, {0xE0FC, 13}};
  std::map<u32, u8> sword;
  words_into(sword, 0xB6F0, {0, 38, -11, 15, -27, 11, 0, 38, -38, 0, -15, 11, -11, 27, -38, 0},
             {0, 28, -8, 12, -24, 8, 0, 17, -28, 0, -12, 8, -8, 24, -17, 0});
  std::map<u32, u8> magic;
  words_into(magic, 0xFFB9, {105, 270, 105, 234, 285, 285, 300, 300}, {70, 180, 70, 156, 190, 190, 200, 200});
  words_into(magic, 0x131BE, {0, 0, 360, 525, 0, 300, 450, 570}, {0, 0, 240, 350, 0, 200, 300, 380});
  words_into(magic, 0x131CE, {0, 0, 480, 600, 0, 0, 525, 750}, {0, 0, 320, 400, 0, 0, 350, 500});
  const struct {
    const char* feature;
    std::map<u32, u8> changed;
    const char* line;
  } cases[] = {
      {"walk_speed", {}, "zorvek.qol: walk_speed active, Kavel walks +-5 px; shared tier 2 remains stock\n"},
      {"camera_center", camera, "zorvek.qol: camera_center applied, native strip streaming retained\n"},
      {"start_hp", hp, "defence is now 11 at level 1 and 13 at level 2 (was 5 and 10)\n"},
      {"sword_reach", sword, "zorvek.qol: sword_reach applied, 38px reach and 3px lateral cleave per side\n"},
      {"magic_power", magic, "zorvek.qol: magic_power applied, all nonzero player powers +50%\n"},
  };
  for (const auto& c : cases) {
    std::vector<u8> rom = stock_image();
    std::string err;
    EXPECT_EQ(load(rom, {c.feature}, &err), c.changed) << c.feature;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.feature << ": " << err;
    EXPECT_EQ(ZorvekQol_SwordReachEnabled(), std::string(c.feature) == "sword_reach");
  }
}

TEST_F(QolPatches, AnImageMatchingNothingKeepsEveryByteAndNamesEachRefusal) {
  // (No image qualified for the follower or the binding's world stage before.)
  ZorvekFollower_Reset(nullptr, 0);
  ZorvekQol_SetWorldReadFilter(nullptr);
  std::vector<u8> rom(kRom, 0x11);
  std::string err;
  EXPECT_TRUE(load(rom, {"walk_speed", "camera_center", "start_hp", "sword_reach", "magic_power", "exp_boost",
                         "gold_2x"},
                   &err)
                  .empty());
  // The first aid rewrite, which needs no switch, says nothing on an image the
  // contract names no texts for.
  EXPECT_EQ(err,
            "zorvek.qol: walk_speed refused, $02:8149 does not hold the proven stock row\n"
            "zorvek.qol: camera_center refused, camera instruction guards differ\n"
            "zorvek.qol: start_hp refused, $01:E140 does not hold the proven stock level curve\n"
            "zorvek.qol: start_hp refused the defence curve, $01:E0F8 does not hold the proven stock values\n"
            "zorvek.qol: sword_reach refused, stock rectangle differs\n"
            "zorvek.qol: magic_power refused, stock tables differ\n"
            "zorvek.qol: exp rewards refused, stock reward words differ\n"
            "zorvek.qol: gold rewards refused, stock reward words differ\n");
  // The write filter is in place all the same: $023C goes to the fast menus,
  // which leave a wait alone here.
  g_ram[0x023C] = 0;
  cpu_write8(&g_cpu, 0x7E, 0x023C, 3);
  EXPECT_EQ(g_ram[0x023C], 3);
  // No stage of the read filter can act on this image: none is installed, and
  // the game's reads take the interpreter's short paths.
  EXPECT_FALSE(cpu_wram_read_filter_active());
  // With the binding's world stage it is; a short image skips the span-checked
  // options silently; no image at all installs no read filter.
  ZorvekQol_SetWorldReadFilter(+[](u32, u8 value, const WramReadContext*, const u8*) { return value; });
  std::vector<u8> tiny(0x8000, 0);
  EXPECT_TRUE(load(tiny, {"walk_speed", "camera_center", "start_hp", "sword_reach", "magic_power"}, &err).empty());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(cpu_wram_read_filter_active());
  ZorvekQol_OnRomLoaded(nullptr, 0);
  EXPECT_FALSE(cpu_wram_read_filter_active());
  ZorvekQol_SetWorldReadFilter(nullptr);
}

TEST_F(QolPatches, RewardMultipliersConflictFloorAndApplyPerKind) {
  std::string err;
  std::vector<u8> rom = stock_image();
  auto changed = load(rom, {"exp_boost", "exp_2x", "gold_8x"}, &err);
  EXPECT_NE(err.find("zorvek.qol: exp reward multiplier refused, conflicting selections\n"), std::string::npos);
  EXPECT_NE(err.find("zorvek.qol: gold rewards applied, 8/1 of original enemy/boss rewards\n"), std::string::npos);
  // Only gold words changed: record 0 (3 -> 24) and the boss run's 2800 -> 22400.
  EXPECT_EQ(le_get16(rom.data() + 0x29202), 24);
  EXPECT_EQ(le_get16(rom.data() + 0x2946D + 15 * 2 - 2), 22400);
  for (const auto& [at, value] : changed) {
    const u32 rel = at < 0x2946B ? at - 0x29202 : at - 0x2946B;
    EXPECT_LT(rel % 15, 2u) << "byte " << at << " is no gold word";
  }

  rom = stock_image();
  load(rom, {"exp_boost"}, &err);
  EXPECT_NE(err.find("zorvek.qol: exp rewards applied, 3/2 of original enemy/boss rewards\n"), std::string::npos);
  EXPECT_EQ(le_get16(rom.data() + 0x29204 + 15 * 4), 7) << "a stock 5 floors to 7";
  EXPECT_EQ(le_get16(rom.data() + 0x29204 + 15 * 1), 1) << "a stock 1 floors to 1";
  EXPECT_EQ(le_get16(rom.data() + 0x29204 + 15 * 4 - 2), 3) << "gold untouched";

  // One EXP and one gold multiplier together: each kind's words scaled from their
  // stock values, though the EXP pass rewrites its words first.
  rom = stock_image();
  load(rom, {"exp_2x", "gold_3x"}, &err);
  EXPECT_NE(err.find("zorvek.qol: exp rewards applied, 2/1 of original enemy/boss rewards\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("zorvek.qol: gold rewards applied, 3/1 of original enemy/boss rewards\n"), std::string::npos)
      << err;
  EXPECT_EQ(le_get16(rom.data() + 0x29204), 4);
  EXPECT_EQ(le_get16(rom.data() + 0x29202), 9);
  EXPECT_EQ(le_get16(rom.data() + 0x2946D + 15 * 2), 1000);
  EXPECT_EQ(le_get16(rom.data() + 0x2946D + 15 * 2 - 2), 8400);

  // One differing stock word refuses the whole kind.
  rom = stock_image();
  le_put16(rom.data() + 0x2946D + 15 * 15, 1);
  EXPECT_TRUE(load(rom, {"gold_2x"}, &err).empty());
  EXPECT_NE(err.find("zorvek.qol: gold rewards refused, stock reward words differ\n"), std::string::npos);
}

TEST_F(QolPatches, CameraCentringRefusedWhileTranslatedCodeCoversItsRanges) {
  for (u32 pc : {0x01807Au, 0x018452u, 0x018833u}) {
    static DispatchEntry entry;
    entry = {};
    entry.address = pc;
    entry.bodies[2] = +[](CpuState*) -> u32 { return 0; };
    cpu_select_program(&entry, 1, nullptr, 0);
    std::vector<u8> rom = stock_image();
    std::string err;
    EXPECT_TRUE(load(rom, {"camera_center"}, &err).empty()) << std::hex << pc;
    EXPECT_NE(err.find("zorvek.qol: camera_center refused, affected camera code has an AOT entry\n"),
              std::string::npos);
  }
  // An entry just outside the ranges does not stop it.
  static DispatchEntry outside = {};
  outside.address = 0x018834;
  outside.bodies[0] = +[](CpuState*) -> u32 { return 0; };
  cpu_select_program(&outside, 1, nullptr, 0);
  std::vector<u8> rom = stock_image();
  std::string err;
  EXPECT_FALSE(load(rom, {"camera_center"}, &err).empty()) << err;
}

TEST_F(QolPatches, FirstAidReplacesTheStockTextsHeldByTheContract) {
  // Stock texts as the test writes them in the game's text code.
  auto text_of = [](const std::string& pattern, u32 length) {
    std::string s;
    while (s.size() < length) s += pattern;
    s.resize(length);
    u8 out[256];
    u32 n = 0;
    EXPECT_TRUE(zorvek_qol_encode_text(s.c_str(), out, &n, sizeof out));
    return std::vector<u8>(out, out + n);
  };
  std::vector<u8> rom = stock_image();
  put_bytes(rom, 0x2C491, {0x05, 0x10, 0x12, 0xB3, 0xC4, 0x05, 0x05, 0x0F, 0x12, 0xB6, 0xC4, 0x05, 0x00, 0x20, 0x14,
                           0x13, 0xB9, 0xC4, 0x05, 0x23, 0x08, 0x20, 0x13, 0xBA, 0xC4, 0x05, 0x07, 0x20, 0x00, 0x21,
                           0x17, 0x03, 0x0F, 0xFF, 0x00, 0x24, 0xFF, 0x00, 0x23, 0xFF, 0x23, 0x00, 0x22, 0xFF});
  put_bytes(rom, 0x206B9, {0xE4, 0x91, 0xDF, 0x92, 0x88, 0x93});
  put_bytes(rom, 0x211E4, text_of("Where is the Mending Urn? ", 251));
  put_bytes(rom, 0x212DF, text_of("Thank you, friend.\n", 168));
  rom[0x211E4 + 419] = 0xFF;
  put_bytes(rom, 0x21388, text_of("Then I wait here!\f", 80));
  rom[0x21388 + 80] = 0xFF;
  RomContractOwned filled;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(rom.data(), kRom, &filled, &error, &kRomScopeNoModules)) << error;
  rom_contract_inject(&filled.table);

  const std::vector<u8> prepared = rom;
  std::string err;
  const auto changed = load(rom, {}, &err);
  EXPECT_EQ(err, "[zorvek-qol] Orrick first aid: wound dressing, original Yes/No and escort, no potion consumed\n");
  EXPECT_EQ(rom[0x2C4A7], 0x11);
  EXPECT_EQ(rom[0x2C4A8], 0xAD);
  const u32 at[3] = {0x211E4, 0x212DF, 0x21388}, field[3] = {251, 169, 81}, length[3] = {66, 91, 51};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::strlen(kZorvekFirstAidTexts[i]), length[i]);
    u8 expect[256];
    u32 n = 0;
    ASSERT_TRUE(zorvek_qol_encode_text(kZorvekFirstAidTexts[i], expect, &n, sizeof expect));
    EXPECT_EQ(std::memcmp(rom.data() + at[i], expect, n), 0) << i;
    for (u32 k = n; k < field[i]; k++) EXPECT_EQ(rom[at[i] + k], 0xFF) << i << " at " << k;
  }
  for (const auto& [offset, value] : changed)
    EXPECT_TRUE((offset >= 0x211E4 && offset < 0x213D9) || offset == 0x2C4A7 || offset == 0x2C4A8) << offset;

  // One stock text byte off: refused, nothing written.
  rom = prepared;
  rom[0x21388 + 40] ^= 1;
  EXPECT_TRUE(load(rom, {}, &err).empty());
  EXPECT_EQ(err, "[zorvek-qol] Orrick first aid refused: original quest/text data differs\n");
}

TEST(QolText, TheGameTextCode) {
  const struct {
    const char* text;
    std::vector<u8> bytes;
  } ok[] = {{"Az a z", {0x41, 0x76, 0xFE, 0x5D, 0xFE, 0x76}},
            {"!'\n\f\x0f,.?", {0x2F, 0x5C, 0x0D, 0x0C, 0x0F, 0x2C, 0x2E, 0x3F}}};
  for (const auto& c : ok) {
    u8 out[16];
    u32 n = 0;
    ASSERT_TRUE(zorvek_qol_encode_text(c.text, out, &n, sizeof out));
    EXPECT_EQ(std::vector<u8>(out, out + n), c.bytes) << c.text;
  }
  for (const char* bad : {"1", "a-b", "\t", "\xc3\xa9"}) {
    u8 out[16];
    u32 n = 0;
    EXPECT_FALSE(zorvek_qol_encode_text(bad, out, &n, sizeof out)) << bad;
  }
  u8 out[2];
  u32 n = 0;
  EXPECT_FALSE(zorvek_qol_encode_text("abc", out, &n, sizeof out)) << "longer than the field";
}

}  // namespace

// The package the build ships: it parses, every option is off by default and
// each one names a plugin this program provides.
TEST(QolPackage, TheShippedManifestNamesEveryOptionsPlugin) {
  std::string manifest = modtest::read_text(std::filesystem::path(zvtest::build_dir()) /
                                            "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml");
  ASSERT_FALSE(manifest.empty()) << "the build ships no options package";
  EXPECT_EQ(manifest.find("default_enabled = true"), std::string::npos);
  const size_t sha = manifest.find("rom_sha256 = \"") + 14;
  manifest.replace(sha, 64, modtest::kZeroRomSha);
  const size_t game = manifest.find("game_id = \"") + 11;
  manifest.replace(game, manifest.find('"', game) - game, "zorvek");
  for (size_t at; (at = manifest.find("default_enabled = false")) != std::string::npos;)
    manifest.replace(at, 23, "default_enabled = true");
  auto dir = modtest::scratch_dir("qol_shipped");
  modtest::write_file(dir / "packages/zorvek.quality/1.0.0/manifest.toml", manifest);
  ASSERT_EQ(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", modtest::kZeroRomSha.c_str()), 1)
      << snes_mod_runtime_last_error_c();
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  std::vector<std::string> features = {"walk_speed",  "camera_center",  "start_hp",      "sword_reach",
                                       "magic_power", "exp_boost",      "follower_speed", "recovery_time",
                                       "jump_hold",   "debug_position", "fast_menus"};
  for (const char* kind : {"exp", "gold"})
    for (int n = 2; n <= 8; n++) features.push_back(std::string(kind) + "_" + std::to_string(n) + "x");
  for (const std::string& f : features)
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c("zorvek.quality", f.c_str()), 1) << f;
  std::filesystem::remove_all(dir);
}

namespace {

void put16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
u16 get16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// The centred camera's store of $0519 to itself projects the queued draw
// entries again from the moved camera, all entries or none.
TEST_F(QolPatches, CentredCameraReprojectsTheDrawQueue) {
  std::vector<u8> rom = stock_image();
  std::string err;
  load(rom, {"camera_center"}, &err);
  auto queue = [](u8 second_kind) {
    std::memset(g_ram, 0, kWramSize);
    put16(0x0480, 100), put16(0x0482, 50);
    put16(0x048C, 2);
    put16(0x0EC0, 0), g_ram[0x0EC4] = 0;                 // the hero's record
    put16(0x0EC6, 24), g_ram[0x0ECA] = second_kind;      // a projectile's
    put16(0x0502, 180), put16(0x0504, 120);
    put16(0x0D41 + 24, 300), put16(0x0D43 + 24, 60);
    put16(0x1F3, 0x80CC);
    g_ram[0x0519] = 0x42;
  };
  const WramReadContext routine = {0x0183EF, 0x1F0, 0, 0x01, 1, 0, 0, 1};
  queue(4);
  cpu_swap_wram_read_context(&routine);
  cpu_write8(&g_cpu, 0x7E, 0x0519, 0x42);
  EXPECT_EQ(get16(0x050C), 80);
  EXPECT_EQ(get16(0x050E), 70);
  EXPECT_EQ(get16(0x0EC2), 70);
  EXPECT_EQ(get16(0x0D49 + 24), 200);
  EXPECT_EQ(get16(0x0D4B + 24), 10);
  EXPECT_EQ(get16(0x0EC8), 10);
  // One invalid entry: nothing is written.
  queue(6);
  cpu_write8(&g_cpu, 0x7E, 0x0519, 0x42);
  EXPECT_EQ(get16(0x050C), 0);
  // Another store site or another value: nothing either.
  queue(4);
  cpu_write8(&g_cpu, 0x7E, 0x0519, 0x43);
  EXPECT_EQ(get16(0x050C), 0);
  const WramReadContext other = {0x0183F2, 0x1F0, 0, 0x01, 1, 0, 0, 1};
  queue(4);
  g_ram[0x0519] = 0x42;
  cpu_swap_wram_read_context(&other);
  cpu_write8(&g_cpu, 0x7E, 0x0519, 0x42);
  EXPECT_EQ(get16(0x050C), 0);
  cpu_swap_wram_read_context(nullptr);
}

}  // namespace
