// The value-only ids of the contract: every one the game checks has a source,
// and each kind of source gives its value for a synthetic supported image
// loaded as a player loads it: the castles' names decoded at load, the running
// game's values recorded once into the image's values file and checked from
// then on, refused when a source span is patched in the running image or a mod
// package is on, and a damaged file or write loses nothing saved.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "game/binding/rom_contract_values.h"
#include "game/binding/supported_image.h"
#include "game/features/dialogue_font.h"
#include "game/menus/menu_natives.h"
#include "game/menus/menu_presentation.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_residency.h"
#include "game/wide/wide_spell.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "base/fnv.h"
#include "runtime/save_slots.h"
#include "tests/game/game_fixture.h"
#include "tests/modkit/mod_fixture.h"
#include "tests/support/menu_state.h"

namespace fs = std::filesystem;

namespace {

// The contract's ids: every field and every value-only id.
bool is_field(const std::string& id) { return rom_contract_field(id.c_str()) != nullptr; }
bool has_source(const std::string& id) { return rom_contract_value_source(id.c_str()) != nullptr; }

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// The list itself: no value-only id is a ROM field, a recorded value names the
// fields it is uploaded from (each a field of the contract) and its width.
TEST(ValueSources, EveryRowNamesItsKindAndSourceFields) {
  u32 count = 0;
  const RomValueSource* rows = rom_contract_value_sources(&count);
  ASSERT_GT(count, 100u);
  std::set<std::string> ids;
  for (u32 i = 0; i < count; i++) {
    const RomValueSource& r = rows[i];
    EXPECT_TRUE(ids.insert(r.id).second) << r.id << " is listed twice";
    EXPECT_FALSE(is_field(r.id)) << r.id << " is a ROM field and needs no other source";
    ASSERT_TRUE(r.kind == kRomValueDecoded || r.kind == kRomValueRecorded) << r.id;
    if (r.kind == kRomValueRecorded) {
      EXPECT_TRUE(r.digits == 8 || r.digits == 16) << r.id;
    }
    const std::vector<std::string> fields = split(r.sources);
    EXPECT_FALSE(fields.empty()) << r.id << " names no source";
    for (const std::string& f : fields) EXPECT_TRUE(is_field(f)) << r.id << ": source " << f << " is no field";
  }
}

// Every id the game's code checks (each contract-looking string in the game's
// sources, and the ids the consumers hand out) is a ROM field or has a source.
TEST(ValueSources, EveryIdTheGameChecksHasASource) {
  // The prefixes the contract's ids use.
  std::set<std::string> prefixes;
  u32 n = 0;
  const RomContractField* fields = rom_contract_fields(&n);
  for (u32 i = 0; i < n; i++) {
    const std::string id = fields[i].id;
    prefixes.insert(id.substr(0, id.find('.')));
  }
  prefixes.erase("centred");
  const std::regex literal("\"([a-z][a-z0-9_]*)\\.([a-z0-9_.]*[a-z0-9_])\"(\\s*(#|\\+|,\\s*\\d))?");
  u32 seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(zvtest::source_dir()) / "game")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".inc") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t comment = line.find("//");
      if (comment != std::string::npos) line.resize(comment);
      for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end; ++m) {
        if ((*m)[3].matched || !prefixes.count((*m)[1].str())) continue;  // a piece of a built id, or no contract id
        const std::string id = (*m)[1].str() + "." + (*m)[2].str();
        seen++;
        EXPECT_TRUE(is_field(id) || has_source(id)) << entry.path().filename().string() << ": " << id
                                                     << " is checked but has no source";
      }
    }
  }
  EXPECT_GT(seen, 300u);
  // The ids the consumers build or hand out.
  std::vector<std::string> checked = {kContractMenuTiles, kBossHudGaugeChars, kWideSpellGraphics,
                                      kContractDialogueFontTiles};
  for (const char* id : kContractMenuFrame) checked.push_back(id);
  for (const char* id : kContractReturnCastle) checked.push_back(id);
  for (int i = 0; i < 9; i++) checked.push_back(zorvek_wide_parallax_page_id(i));
  for (u32 i = 0; ZorvekMenuDecode_WorldId(i); i++) checked.push_back(ZorvekMenuDecode_WorldId(i));
  for (u32 r = 0; r < 75; r++) checked.push_back("residency.room" + std::to_string(r) + ".resident");
  for (const std::string& id : checked) EXPECT_TRUE(has_source(id)) << id;
  // An id with no source is refused, never recorded.
  EXPECT_FALSE(rom_contract_observe("residency.room75.resident", 1));
}

namespace {

// The waves image (every expected byte) with a room-name table whose castle
// entrances carry the names given.
std::vector<u8> supported_image(const char* castle2 = "NORTH KEEP", const char* castle4 = "EAST KEEP",
                                const char* castle6 = "LAST KEEP") {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
  if (rom.size() != 0x100000) return rom;
  u32 text = 0x20100;
  for (u32 r = 0; r < 75; r++) {
    const char* name = r == 10 ? castle2 : r == 30 ? castle4 : r == 43 ? castle6 : r == 3 ? "GOLD CAVE" : "FIELD";
    rom[0x20000 + 2 * r] = (u8)(0x8000 + (text - 0x20000));
    rom[0x20000 + 2 * r + 1] = (u8)((0x8000 + (text - 0x20000)) >> 8);
    // The game's letter codes in odd rooms, plain capitals in even ones.
    for (const char* c = name; *c; c++) rom[text++] = *c == ' ' ? 0xFE : r % 2 ? (u8)(*c - 'A' + 0x5D) : (u8)*c;
    rom[text++] = 0xFF;
  }
  return rom;
}

std::string hex_of(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

std::string hex16(u64 v) {
  char t[17];
  std::snprintf(t, sizeof t, "%016llx", (unsigned long long)v);
  return t;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The death poses' upload as the VRAM write hook reports it; true when the
// record takes it as valid (the value in force, or recorded now).
bool death_upload(const std::vector<u8>& rom, u8 seed) {
  WideDeathAtlas d;
  if (!ZorvekWideDeath_Begin(&d, 1, rom.data(), (u32)rom.size(), 0x7F, 0x7F80, 0x4300, kWideDeathBytes)) return false;
  for (u32 i = 0; i < kWideDeathBytes; i++) ZorvekWideDeath_Write(&d, kWideDeathFirst + i, (u8)(seed + 7 * i));
  return d.valid == 1;
}

u64 death_digest(u8 seed) {
  u8 b[kWideDeathBytes];
  for (u32 i = 0; i < kWideDeathBytes; i++) b[i] = (u8)(seed + 7 * i);
  return fnv1a64(b, kWideDeathBytes);
}

// The console running the image and the save root in a scratch folder; the
// mod runtime with no packages.
struct Values : ::testing::Test {
  std::vector<u8> image;
  std::string root, saved_root;
  void SetUp() override {
    image = supported_image();
    ASSERT_EQ(image.size(), 0x100000u) << "fixture zorvek_waves.sfc is missing";
    root = (fs::temp_directory_path() / ("zv_values_" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root);
    saved_root = RtlSaveRoot();
    ASSERT_TRUE(RtlSetSaveRoot(root.c_str()));
    mods(nullptr);
    boot(image);
  }
  void TearDown() override {
    rom_contract_inject(nullptr);
    rom_contract_values_end();
    mods(nullptr);
    RtlSetSaveRoot(saved_root.c_str());
    fs::remove_all(root);
  }
  // The console runs `rom`; the contract comes from the image the player loads.
  void boot(const std::vector<u8>& rom) { ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr); }
  std::string load(const std::vector<u8>& file) {
    std::string line;
    EXPECT_EQ(ZorvekSupportedImage_Load(file.data(), (u32)file.size(), &line), kZorvekRomSupported) << line;
    return line;
  }
  // A mods root whose packages (id, with one feature on by default) are in use.
  void mods(const std::vector<std::string>* packages) {
    const fs::path mods_root = fs::path(root) / "mods";
    fs::remove_all(mods_root);
    fs::create_directories(mods_root / "packages");
    if (packages)
      for (const std::string& id : *packages)
        modtest::add_package(mods_root, id, "1.0",
                             "[[feature]]\nid = \"look\"\nname = \"Look\"\ndefault_enabled = true\n");
    ASSERT_EQ(snes_mod_runtime_initialize_c(mods_root.c_str(), "zorvek", modtest::kZeroRomSha.c_str()), 1)
        << snes_mod_runtime_last_error_c();
  }
  std::string values_file() const { return rom_contract_values_path(rom_contract()->sha256); }
};

}  // namespace

// Decoded at load: each castle's name is its entrance room's name in the
// image's room-name text; a name that would not make its room that castle
// leaves the castles without a value and the rest of the contract in force.
TEST_F(Values, TheCastlesNamesAreDecodedFromTheImage) {
  load(image);
  EXPECT_STREQ(rom_contract_value(kContractReturnCastle[0]), hex_of("NORTH KEEP").c_str());
  EXPECT_STREQ(rom_contract_value(kContractReturnCastle[1]), hex_of("EAST KEEP").c_str());
  EXPECT_STREQ(rom_contract_value(kContractReturnCastle[2]), hex_of("LAST KEEP").c_str());
  const struct {
    const char* name;
    std::vector<u8> rom;
  } refused[] = {
      {"a cave's name", supported_image("NORTH KEEP", "GOLD CAVE")},
      {"two castles of one name", supported_image("NORTH KEEP", "NORTH KEEP")},
  };
  for (const auto& c : refused) {
    load(c.rom);
    for (const char* id : kContractReturnCastle) EXPECT_EQ(rom_contract_value(id), nullptr) << c.name << ": " << id;
    EXPECT_TRUE(rom_contract_holds(kContractIdlePollAWait, c.rom.data(), (u32)c.rom.size())) << c.name;
  }
}

// Recorded: the first upload of the running game gives the value, kept in the
// image's file; the next session checks against it.
TEST_F(Values, TheRunningGamesFirstUploadIsRecordedAndCheckedFromThen) {
  load(image);
  EXPECT_EQ(rom_contract_value("residency.death.upload"), nullptr);
  ASSERT_TRUE(death_upload(image, 3));
  const std::string expected = hex16(death_digest(3));
  EXPECT_STREQ(rom_contract_value("residency.death.upload"), expected.c_str());
  EXPECT_EQ(read_text(values_file()), "residency.death.upload " + expected + "\n");
  EXPECT_FALSE(death_upload(image, 4)) << "a different upload in the same session";
  // Menu digests are FNV-1a 32: eight digits.
  ASSERT_TRUE(rom_contract_observe(kContractMenuTiles, 0x1234abcdull));
  EXPECT_STREQ(rom_contract_value(kContractMenuTiles), "1234abcd");

  // The next start reads the file: the same upload holds, another does not.
  load(image);
  EXPECT_STREQ(rom_contract_value("residency.death.upload"), expected.c_str());
  EXPECT_TRUE(death_upload(image, 3));
  EXPECT_FALSE(death_upload(image, 4));
  EXPECT_FALSE(rom_contract_observe(kContractMenuTiles, 0x1234abceull));

  // Another image never takes the values.
  std::vector<u8> other = image;
  other[rom_contract_lorom_offset(rom_expected_bytes(nullptr)[0].pc)] ^= 0xFF;
  std::string line;
  EXPECT_EQ(ZorvekSupportedImage_Load(other.data(), (u32)other.size(), &line), kZorvekRomForeign);
  EXPECT_FALSE(rom_contract_values_recording());
  EXPECT_FALSE(death_upload(image, 3));
  EXPECT_EQ(rom_contract_value("residency.death.upload"), nullptr);
}

// A source span patched in the running image, or a mod package other than the
// program's own with a feature on: nothing is recorded and the feature stays
// off for the session; the program's own package does not stop the recording.
TEST_F(Values, APatchedSourceOrAModLeavesTheValueUnrecorded) {
  const RomContractField* source = rom_contract_field("residency.death.source");
  ASSERT_NE(source, nullptr);
  std::vector<u8> patched = image;
  patched[rom_contract_lorom_offset(source->pc) + 5] ^= 0x20;
  const std::vector<std::string> other_mod = {"gfx.swap"}, own = {kRomValuesOwnPackage};
  const struct {
    const char* name;
    const std::vector<u8>* running;
    const std::vector<std::string>* packages;
    bool recorded;
  } cases[] = {
      {"the death poses' source patched in the running image", &patched, nullptr, false},
      {"a graphics mod on", &image, &other_mod, false},
      {"the program's own options on", &image, &own, true},
  };
  for (const auto& c : cases) {
    mods(c.packages);
    boot(*c.running);
    load(image);
    fs::remove(values_file());
    load(image);
    // The check site reads the spans from the image it is handed: the
    // unpatched one here, so only the running image's bytes can refuse.
    EXPECT_EQ(death_upload(image, 9), c.recorded) << c.name;
    EXPECT_EQ(rom_contract_value("residency.death.upload") != nullptr, c.recorded) << c.name;
    EXPECT_EQ(fs::exists(values_file()), c.recorded) << c.name;
    EXPECT_EQ(death_upload(image, 9), c.recorded) << c.name << ", asked again";
  }
}

// Recorded values that were saved survive: a write that fails leaves the file
// as it was, and a damaged file is named with its line, kept byte for byte and
// stops recording for the session.
TEST_F(Values, ADamagedWriteOrFileLosesNothingSaved) {
  load(image);
  ASSERT_TRUE(death_upload(image, 3));
  const std::string path = values_file();
  const std::string saved = read_text(path);
  // The next value's write runs out of file size part way.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = saved.size() + 8;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_TRUE(rom_contract_observe(kBossHudGaugeChars, 0x55)) << "the session keeps the value";
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(read_text(path), saved);
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();

  const struct {
    const char* name;
    std::string text;
    const char* says;
  } damaged[] = {
      {"a cut line", saved + "spell.graphics 12", "line 2: the file ends inside a line"},
      {"upper-case digits", "residency.death.upload " + hex16(death_digest(3)).substr(0, 15) + "A\n", "line 1"},
      {"a short value", saved + "boss_hud.gauge_chars 1234\n", "line 2: the value has the wrong length"},
      {"an id twice", saved + saved, "line 2: the id appears twice"},
  };
  for (const auto& c : damaged) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text; }
    testing::internal::CaptureStderr();
    load(image);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(rom_contract_values_recording()) << c.name;
    EXPECT_EQ(rom_contract_value("residency.death.upload"), nullptr) << c.name;
    EXPECT_FALSE(death_upload(image, 3)) << c.name;
    EXPECT_EQ(read_text(path), c.text) << c.name;
  }
  // Ids the file may carry that are not the running game's to give: a ROM
  // field and a decoded name stay the image's own, and are kept in the file.
  const std::string foreign = "idle_poll_a.wait 00\nreturn.castle2 " + hex_of("ELSEWHERE") + "\n";
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << saved << foreign; }
  load(image);
  EXPECT_TRUE(rom_contract_values_recording());
  EXPECT_STREQ(rom_contract_value("residency.death.upload"), hex16(death_digest(3)).c_str());
  EXPECT_STRNE(rom_contract_value(kContractIdlePollAWait), "00");
  EXPECT_STREQ(rom_contract_value(kContractReturnCastle[0]), hex_of("NORTH KEEP").c_str());
  ASSERT_TRUE(rom_contract_observe(kWideSpellGraphics, 0x77));
  EXPECT_EQ(read_text(path), saved + foreign + "spell.graphics " + hex16(0x77) + "\n");
}

// A menu frame the contract does not know yet is recorded under the screen its
// picture names by the divider across the body: none for screen 1, rows 130-131
// for screen 2, rows 154-155 for screen 3; a picture with both names no screen
// and records nothing. The tile map is the same in every case (screen 2's), so
// only the picture decides the id.
TEST_F(Values, AMenuFrameIsRecordedUnderTheScreenItsPictureNames) {
  zvtest::MenuState menu;
  menu.show(2);
  const std::string frame = menu.frame_hex[1];
  const struct {
    const char* name;
    int picture;   // the screen whose native picture is drawn
    bool both;     // with the other screen's divider drawn too
    int recorded;  // the screen recorded, 0 for none
  } cases[] = {
      {"no divider", 1, false, 1},
      {"the divider at row 130", 2, false, 2},
      {"the divider at row 154", 3, false, 3},
      {"both dividers", 2, true, 0},
  };
  const int W = 512, G = (W - 256) / 2;
  for (const auto& c : cases) {
    fs::remove(values_file());
    load(image);
    zvtest::Frame src = zvtest::native_frame(c.picture, W), dst(W, 0x5A5A5A5A);
    if (c.both)
      for (int y = 154; y <= 155; y++)
        for (int x = 24; x <= 231; x++) src.px[(size_t)y * W + G + x] = zvtest::native_pixel(3, y, x);
    EXPECT_EQ(ZorvekMenuPresentation_Draw(dst.px.data(), dst.pitch(), src.px.data(), src.pitch(), W, 224,
                                          menu.ppu.get(), menu.wram, true),
              c.recorded != 0)
        << c.name;
    EXPECT_STREQ(rom_contract_value(kContractMenuTiles), menu.tiles_hex.c_str()) << c.name;
    for (int s = 1; s <= 3; s++) {
      const char* got = rom_contract_value(kContractMenuFrame[s - 1]);
      if (s == c.recorded)
        EXPECT_STREQ(got, frame.c_str()) << c.name << ": screen " << s;
      else
        EXPECT_EQ(got, nullptr) << c.name << ": screen " << s;
    }
    // The recorded frame is the screen from then on, in this session and the next.
    if (c.recorded) {
      EXPECT_EQ(ZorvekMenuPresentation_Identify(menu.ppu.get(), menu.wram), c.recorded) << c.name;
      load(image);
      EXPECT_EQ(ZorvekMenuPresentation_Identify(menu.ppu.get(), menu.wram), c.recorded) << c.name << ", next session";
    }
  }
}
