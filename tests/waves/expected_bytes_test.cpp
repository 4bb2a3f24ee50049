// The contract is filled only from the supported image: the expected bytes of
// every module must be what the image holds, by rom_contract_fill and by the
// contract tool, which names the first difference and how many differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "game/binding/rom_contract.h"
#include "tests/support/support.h"
#include "tests/waves/waves_support.h"

namespace {

// Runs the tool on an image file; its exit status and standard error.
std::pair<int, std::string> run_tool(const std::string& image) {
  const std::string err = zvtest::build_dir() + "/tests/rom_contract_tool.err";
  const std::string cmd = zvtest::build_dir() + "/tools/zorvek_rom_contract " + image + " " +
                          zvtest::build_dir() + "/tests/rom_contract_tool.cpp 2>" + err;
  const int status = std::system(cmd.c_str());
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  return {WEXITSTATUS(status), text.str()};
}

std::string write_image(const std::vector<u8>& image, const char* name) {
  const std::string path = zvtest::build_dir() + "/tests/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(f && std::fwrite(image.data(), 1, image.size(), f) == image.size());
  if (f) std::fclose(f);
  return path;
}

class ExpectedBytes : public zvtest::WavesTest {};

TEST_F(ExpectedBytes, OnlyTheSupportedImageIsFilled) {
  u32 rows = 0;
  const RomExpectedBytes* table = rom_expected_bytes(&rows);
  ASSERT_GT(rows, 0u);
  // One op-table byte changed, and a homebrew program padded to 1 MiB.
  std::vector<u8> changed = rom;
  changed[rom_contract_lorom_offset(0x01C6B7)] = 0x00;
  std::vector<u8> homebrew = zvtest::read_file(zvtest::fixture_dir() + "/hello.sfc");
  ASSERT_FALSE(homebrew.empty());
  homebrew.resize(0x100000, 0xFF);
  char first[96];
  const u32 at = rom_contract_lorom_offset(table[0].pc);
  std::snprintf(first, sizeof first, "$%02X:%04X holds %02X, the supported image holds %02X", table[0].pc >> 16,
                table[0].pc & 0xFFFF, homebrew[at], table[0].bytes[0]);
  struct Case {
    const char* name;
    const std::vector<u8>* image;
    bool accepted;
    std::string message;
  };
  const Case cases[] = {
      {"the waves image", &rom, true, ""},
      {"one op-table byte changed", &changed, false,
       "not the supported image: $01:C6B7 holds 00, the supported image holds 29 (1 of "},
      {"a homebrew image", &homebrew, false, std::string("not the supported image: ") + first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RomContractOwned out;
    std::string error;
    EXPECT_EQ(rom_contract_fill(c.image->data(), (u32)c.image->size(), &out, &error), c.accepted) << error;
    const auto [status, err] = run_tool(write_image(*c.image, "rom_contract_tool.sfc"));
    EXPECT_EQ(status, c.accepted ? 0 : 1) << err;
    if (c.accepted) continue;
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(out.rows.size(), 0u) << "nothing is filled";
  }
  // The count covers every differing byte: three changes, three named.
  std::vector<u8> three = rom;
  for (u32 pc : {0x008042u, 0x009307u, 0x01CCCEu}) three[rom_contract_lorom_offset(pc)] ^= 0x40;
  std::string error;
  RomContractOwned out;
  EXPECT_FALSE(rom_contract_fill(three.data(), (u32)three.size(), &out, &error));
  EXPECT_NE(error.find("$00:8042 holds DE, the supported image holds 9E (3 of "), std::string::npos) << error;
}

TEST_F(ExpectedBytes, TheFixtureHoldsEveryRowAtItsAddress) {
  // Each row's bytes, as the waves image assembles them; a partial image's scope
  // checks only the modules it names.
  u32 rows = 0;
  const RomExpectedBytes* table = rom_expected_bytes(&rows);
  for (u32 i = 0; i < rows; i++)
    for (u32 b = 0; b < table[i].length; b++)
      EXPECT_EQ(rom[rom_contract_lorom_offset(table[i].pc + b)], table[i].bytes[b])
          << table[i].module << " " << std::hex << table[i].pc + b;
  std::vector<u8> changed = rom;
  changed[rom_contract_lorom_offset(0x01C69B)] ^= 0xFF;  // the walker's
  const char* const clears[] = {"boot62", "reset63"};
  const RomImageScope only_clears = {clears, 2};
  std::string error;
  EXPECT_TRUE(rom_expected_bytes_hold(changed.data(), (u32)changed.size(), &only_clears, &error)) << error;
  EXPECT_FALSE(rom_expected_bytes_hold(changed.data(), (u32)changed.size(), nullptr, &error));
  EXPECT_TRUE(rom_expected_bytes_hold(changed.data(), (u32)changed.size(), &kRomScopeNoModules, &error));
  // The game fixtures that stand in for the supported image hold every row too,
  // the ones they count as held by their own code included.
  for (const char* name : {"zorvek_contract.sfc", "zorvek_wide.sfc", "zorvek_wide_ai.sfc", "zorvek_capture.sfc",
                           "zorvek_return.sfc", "desktop_map.sfc", "nb_camera.sfc", "zorvek_menus.sfc",
                           "zorvek_music.sfc"}) {
    const std::vector<u8> image = zvtest::read_file(zvtest::fixture_dir() + "/" + name);
    EXPECT_TRUE(rom_expected_bytes_hold(image.data(), (u32)image.size(), nullptr, &error)) << name << ": " << error;
  }
}

TEST_F(ExpectedBytes, EveryByteOfEveryRowIsCompared) {
  // Operand bytes too, not only each row's opcode: any one byte changed is named.
  u32 rows = 0;
  const RomExpectedBytes* table = rom_expected_bytes(&rows);
  std::vector<u8> image = rom;
  for (u32 i = 0; i < rows; i++)
    for (u32 b = 0; b < table[i].length; b++) {
      const u32 at = rom_contract_lorom_offset(table[i].pc + b);
      image[at] ^= 0x80;
      char want[32];
      std::snprintf(want, sizeof want, "$%02X:%04X holds", (table[i].pc + b) >> 16, (table[i].pc + b) & 0xFFFF);
      std::string error;
      EXPECT_FALSE(rom_expected_bytes_hold(image.data(), (u32)image.size(), nullptr, &error))
          << table[i].module << " " << want;
      EXPECT_EQ(error.rfind(want, 0), 0u) << error;
      image[at] ^= 0x80;
    }
}

}  // namespace
