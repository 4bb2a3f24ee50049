// The ROM contract table: the shipped table is empty and every gate declines;
// a table filled from the synthetic image (by the same code the tool runs)
// matches that image and no other; the idle polls follow the table.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/run_loop.h"
#include "game/binding/supported_image.h"
#include "tests/game/game_fixture.h"

namespace {

struct Contract : gametest::GameFixture {
  RomContractOwned filled;
  void fill_from(const std::vector<u8>& image) {
    std::string error;
    ASSERT_TRUE(rom_contract_fill(image.data(), (u32)image.size(), &filled, &error, &kRomScopeNoModules)) << error;
  }
};

TEST_F(Contract, ShippedTableIsEmptyAndEveryCheckDeclines) {
  EXPECT_STREQ(rom_contract()->sha256, "");
  EXPECT_STREQ(rom_contract()->crc32, "");
  EXPECT_EQ(rom_contract()->value_count, 0u);
  u32 n = 0;
  const RomContractField* fields = rom_contract_fields(&n);
  ASSERT_GT(n, 0u);
  for (u32 i = 0; i < n; i++) EXPECT_FALSE(rom_contract_field_holds(fields[i], rom.data(), (u32)rom.size())) << fields[i].id;
  EXPECT_FALSE(rom_contract_image_matches(rom.data(), (u32)rom.size()));
}

TEST_F(Contract, FilledTableHoldsTheGameCodeOfItsOwnImageOnly) {
  fill_from(rom);
  EXPECT_EQ(filled.sha256.size(), 64u);
  EXPECT_EQ(filled.crc32.size(), 8u);
  rom_contract_inject(&filled.table);
  // The values are the code the fixture assembles at the game's addresses.
  const struct {
    const char* id;
    const char* hex;
  } code[] = {{kContractIdlePollAWait, "ad1804c90290f94c8880"}, {kContractIdlePollAClear, "9c1804"},
              {kContractIdlePollACount, "ee1804"},             {kContractIdlePollBArm, "a9018d3c02"},
              {kContractIdlePollBWait, "ad3c02d0fb"},           {kContractIdlePollBCount, "ad3c023a8d3c02"}};
  for (const auto& c : code) {
    EXPECT_STREQ(rom_contract_value(c.id), c.hex) << c.id;
    EXPECT_TRUE(rom_contract_holds(c.id, rom.data(), (u32)rom.size())) << c.id;
  }
  EXPECT_TRUE(rom_contract_image_matches(rom.data(), (u32)rom.size()));
  // One changed byte inside a span fails that span and the image digest only.
  std::vector<u8> other = rom;
  other[rom_contract_lorom_offset(0x0084E3) + 4] ^= 0x01;
  EXPECT_FALSE(rom_contract_holds(kContractIdlePollBWait, other.data(), (u32)other.size()));
  EXPECT_TRUE(rom_contract_holds(kContractIdlePollBArm, other.data(), (u32)other.size()));
  EXPECT_FALSE(rom_contract_image_matches(other.data(), (u32)other.size()));
  // A span past the end of a short image never holds.
  EXPECT_FALSE(rom_contract_holds(kContractIdlePollAWait, rom.data(), 0x8150));
}

TEST(ContractDigest, SpanDigestStartsFromTheFieldsSeed) {
  const u8 image[0x8010] = {};
  RomContractField a = {"probe", 0x008004, 8, kRomContractDigest, 0x0123456789ABCDEFull};
  RomContractField b = a;
  b.seed = 0xCBF29CE484222325ull;  // the standard offset basis
  std::string da, db;
  ASSERT_TRUE(rom_contract_read_field(a, image, sizeof image, &da));
  ASSERT_TRUE(rom_contract_read_field(b, image, sizeof image, &db));
  EXPECT_EQ(da.size(), 16u);
  EXPECT_NE(da, db);
  // FNV-1a 64 of eight zero bytes from the standard basis.
  u64 h = 0xCBF29CE484222325ull;
  for (int i = 0; i < 8; i++) h = (h ^ 0) * 0x100000001B3ull;
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", (unsigned long long)h);
  EXPECT_EQ(db, expected);
}

TEST_F(Contract, ToolWritesTheTableSourceForAnImage) {
  // The tool fills only from the supported image: the waves image carries every
  // routine whose bytes it checks.
  const std::vector<u8> waves = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
  std::string error;
  ASSERT_TRUE(rom_contract_fill(waves.data(), (u32)waves.size(), &filled, &error)) << error;
  const std::string out = zvtest::build_dir() + "/tests/rom_contract_table_fixture.cpp";
  const std::string cmd = zvtest::build_dir() + "/tools/zorvek_rom_contract " + zvtest::fixture_dir() +
                          "/zorvek_waves.sfc " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), rom_contract_source(filled));
  EXPECT_NE(text.str().find("const char kZorvekRomSha256[] = \"" + filled.sha256 + "\";"), std::string::npos);
  EXPECT_NE(text.str().find("{\"reset63.jump\", \"5c049300\"},"), std::string::npos);
  // A file that is not a 1 MiB image is refused.
  const std::string bad = zvtest::build_dir() + "/tools/zorvek_rom_contract " + zvtest::fixture_dir() +
                          "/hello.sfc " + out + ".bad 2>/dev/null";
  const int status = std::system(bad.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Contract, IdlePollsAreDeclaredOnlyWhileTheInjectedTableMatches) {
  // The shipped table: nothing declared.
  ZorvekHost_ConfigureIdlePoll();
  EXPECT_FALSE(zorvek_idle_poll_a_declared());
  EXPECT_FALSE(zorvek_idle_poll_b_declared());
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x01814E));
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x0084E3));

  fill_from(rom);
  rom_contract_inject(&filled.table);
  ZorvekHost_ConfigureIdlePoll();
  EXPECT_TRUE(zorvek_idle_poll_a_declared());
  EXPECT_TRUE(zorvek_idle_poll_b_declared());
  EXPECT_TRUE(interp_bridge_is_idle_poll_pc(0x01814E));
  EXPECT_TRUE(interp_bridge_is_idle_poll_pc(0x0084E3));

  // Each switch set to "0" withdraws its poll; the other is declared again.
  const struct {
    const char* name;
    bool a, b;
  } switches[] = {{"ZORVEK_FRAME_WAIT62", true, false}, {"ZORVEK_IDLE_POLL_PROBE", false, true}};
  for (const auto& s : switches) {
    setenv(s.name, "0", 1);
    ZorvekHost_ConfigureIdlePoll();
    unsetenv(s.name);
    EXPECT_EQ(zorvek_idle_poll_a_declared(), s.a) << s.name;
    EXPECT_EQ(zorvek_idle_poll_b_declared(), s.b) << s.name;
    EXPECT_EQ(interp_bridge_is_idle_poll_pc(0x01814E), s.a) << s.name;
    EXPECT_EQ(interp_bridge_is_idle_poll_pc(0x0084E3), s.b) << s.name;
  }

  // A table made from another image: both withdrawn.
  std::vector<u8> other = rom;
  other[rom_contract_lorom_offset(0x018088)] = 0xEA;
  other[rom_contract_lorom_offset(0x00891B)] = 0xEA;
  RomContractOwned foreign;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(other.data(), (u32)other.size(), &foreign, &error, &kRomScopeNoModules));
  rom_contract_inject(&foreign.table);
  ZorvekHost_ConfigureIdlePoll();
  EXPECT_FALSE(zorvek_idle_poll_a_declared());
  EXPECT_FALSE(zorvek_idle_poll_b_declared());
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x01814E));
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x0084E3));
}

// The idle polls only shorten the interpreter's spin: the guest reaches the same
// state on the same master clock with them as without them.
TEST_F(Contract, IdlePollsLeaveTheGuestsFramesUnchanged) {
  auto run = [&](bool polls) {
    RtlRegisterGame(&kGameInfo);
    EXPECT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    GameSessionReset();
    rom_contract_inject(polls ? &filled.table : nullptr);
    for (int i = 0; i < 20; i++) {
      ZorvekHost_ConfigureIdlePoll();
      RtlRunFrame(0);
    }
    EXPECT_EQ(zorvek_idle_poll_a_declared(), polls);
    return std::make_pair(std::vector<u8>(g_ram, g_ram + 0x2000), g_cpu.master_clock);
  };
  fill_from(rom);
  const auto without = run(false);
  const auto with = run(true);
  EXPECT_GE(without.first[0x0300], 9) << "the guest's main loop runs (one pass per two frames)";
  EXPECT_TRUE(with.first == without.first) << "low WRAM differs";
  EXPECT_EQ(with.second, without.second) << "the master clock differs";
}

}  // namespace

namespace {

// One image as the player loads it: the identity, the line, and whether the
// table in force then holds a value of the image's own code.
struct Loaded {
  ZorvekRomIdentity identity;
  std::string line;
  bool idle_poll_holds;
};

Loaded load(const std::vector<u8>& file) {
  Loaded l;
  l.identity = ZorvekSupportedImage_Load(file.data(), (u32)file.size(), &l.line);
  const size_t skip = file.size() % 1024 == 512 ? 512 : 0;
  l.idle_poll_holds = rom_contract_holds(kContractIdlePollAWait, file.data() + skip, (u32)(file.size() - skip));
  return l;
}

}  // namespace

// The image a player loads settles the contract: the supported image (every
// expected code byte, with or without a copier header) puts its own values in
// force; a changed code byte, another image or a short one get the one line
// that names why, and the table is empty again even after a supported load.
TEST(SupportedImage, TheLoadedImageSettlesTheContract) {
  const std::vector<u8> waves = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
  const std::vector<u8> foreign = zvtest::read_file(zvtest::fixture_dir() + "/homebrew_1mib.sfc");
  ASSERT_EQ(waves.size(), 1048576u);
  ASSERT_EQ(foreign.size(), 1048576u);
  std::vector<u8> headered(512 + waves.size(), 0);
  std::copy(waves.begin(), waves.end(), headered.begin() + 512);
  // A byte of the far-call dispatcher's code that only the supported image holds.
  u32 count = 0;
  const RomExpectedBytes* rows = rom_expected_bytes(&count);
  ASSERT_GT(count, 10u);
  const RomExpectedBytes& last = rows[count - 1];
  std::vector<u8> changed = waves;
  changed[rom_contract_lorom_offset(last.pc)] ^= 0xFF;
  char at[40];
  std::snprintf(at, sizeof at, "$%02X:%04X holds %02X", last.pc >> 16, last.pc & 0xFFFF, last.bytes[0] ^ 0xFF);
  const std::vector<u8> short_image(waves.begin(), waves.begin() + 512 * 1024);

  const struct {
    const char* name;
    const std::vector<u8>* file;
    ZorvekRomIdentity identity;
    const char* says;
  } cases[] = {
      {"supported", &waves, kZorvekRomSupported, "the supported image (every expected code byte holds)"},
      {"one code byte changed", &changed, kZorvekRomForeign, at},
      {"supported with a copier header", &headered, kZorvekRomSupported, "the game's own features are on"},
      {"another image", &foreign, kZorvekRomForeign, "not the supported image: $00:8033 holds"},
      {"half the size", &short_image, kZorvekRomForeign, "524288 bytes, the supported image has 1048576"},
  };
  for (const auto& c : cases) {
    const Loaded l = load(*c.file);
    EXPECT_EQ(l.identity, c.identity) << c.name;
    EXPECT_EQ(l.line.rfind("[Launcher] ROM: ", 0), 0u) << c.name << ": " << l.line;
    EXPECT_NE(l.line.find(c.says), std::string::npos) << c.name << ": " << l.line;
    EXPECT_EQ(l.line.find('\n'), std::string::npos) << c.name;
    const bool on = c.identity == kZorvekRomSupported;
    EXPECT_EQ(l.line.find(on ? "features are on" : "features are off") != std::string::npos, true) << c.name;
    // The contract in force is the image's own, or none at all.
    EXPECT_EQ(l.idle_poll_holds, on) << c.name;
    EXPECT_EQ(rom_contract()->value_count > 0, on) << c.name;
    if (on) {
      const size_t skip = c.file->size() - 1048576;
      EXPECT_TRUE(rom_contract_image_matches(c.file->data() + skip, 1048576)) << c.name;
    }
  }
  rom_contract_inject(nullptr);
}
