// The ending witness on guest code: a synthetic 1 MiB image holds the ending
// routine (a run of NOPs from $02:E99D to the RTL at $02:E9BD), its direct
// caller at $02:DE39 and the path through the bank dispatcher at $00:80B9 from
// the calls at $01:B816 and $01:B913; the contract is filled from the image,
// and the code runs interpreted with the witness in the pre-opcode hooks.
#include "game/binding/rom_contract.h"
#include "game/menus/menus.h"
#include "tests/engine/engine_fixture.h"

namespace {

u64 s_generation = 1;
int s_reports = 0;
bool s_load_inside = false;  // a state "loads" right after the entry is seen

void witness_hook(CpuState* cpu, u32 pc) {
  if (ZorvekAchievementEnding_Observe(cpu, pc, s_generation)) s_reports++;
  if (s_load_inside && pc == 0x02E99D) s_generation++;
}

class EndingWitness : public zvtest::EngineFixture {
 protected:
  zvtest::RomBuilder image{zvtest::RomMap::LoRom, 0x100000, 0xEA};
  void SetUp() override { image.place(0x02DE35, {0xC2, 0x10, 0xE2, 0x20}); }  // REP #$10; SEP #$20
  RomContractOwned filled;

  // Builds the image (with `edit` applied after the contract is read from it),
  // boots it and hooks the witness in.
  void boot(u32 edit_pc = 0) {
    image.place(0x02E9BD, {0x6B});                                // RTL
    image.place(0x02DE39, {0x22, 0x9D, 0xE9, 0x02, 0x6B});        // JSL $02:E99D; RTL
    image.place(0x01B816, {0x20, 0x13, 0xB9, 0x6B});              // JSR $B913; RTL
    image.place(0x01B913, {0x22, 0xB9, 0x80, 0x00, 0x60});        // JSL $00:80B9; RTS
    image.place(0x0080B9, {0x8B});                                // PHB
    image.place(0x0080E0, {0x22, 0x9D, 0xE9, 0x02, 0xAB, 0x6B});  // JSL $02:E99D; PLB; RTL
    image.place(0x028020, {0x9C, 0xE9});
    image.header(zvtest::RomHeaderSpec{});
    std::vector<uint8_t> bytes = image.build();
    std::string error;
    ASSERT_TRUE(rom_contract_fill(bytes.data(), (u32)bytes.size(), &filled, &error, &kRomScopeNoModules)) << error;
    rom_contract_inject(&filled.table);
    const u8 kept = image.image[image.offset_of(edit_pc)];
    if (edit_pc) image.place(edit_pc, {0x42});
    rom_ = image;
    if (edit_pc) image.place(edit_pc, {kept});
    Boot();
    ZorvekAchievementEnding_Init(snes_->cart->rom, 0x100000);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x02E99D, witness_hook));
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x02E9BD, witness_hook));
    s_generation = 1;
    s_reports = 0;
    s_load_inside = false;
  }
  void TearDown() override {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    rom_contract_inject(nullptr);
    ZorvekAchievementEnding_Init(nullptr, 0);
    EngineFixture::TearDown();
  }
  // Runs path 1 (from the caller at $02:DE35) or path 2 (from $01:B816) with
  // the ending counter at `counter`; the reports this run made.
  int run(int path, u8 counter) {
    g_ram[0x1099] = counter;
    g_cpu.S = 0x01EF;
    g_cpu.D = 0;
    g_cpu.DB = 0x01;
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x24);  // 8-bit A, 16-bit index, IRQ off
    const int before = s_reports;
    interp_bridge_run(&g_cpu, path == 1 ? 0x02DE35 : 0x01B816);
    EXPECT_EQ(g_cpu.S, 0x01F2) << "the run returned through its RTL";
    return s_reports - before;
  }
};

TEST_F(EndingWitness, ReportsOnceAGenerationOnEitherPathWithTheCounterAtSeven) {
  for (int path : {1, 2}) {
    boot();
    EXPECT_EQ(run(path, 6), 0) << path;
    EXPECT_EQ(run(path, 7), 1) << path;
    EXPECT_EQ(run(path, 7), 0) << "once per generation, path " << path;
    ZorvekAchievementEnding_Reset(1);
    EXPECT_EQ(run(path, 7), 1) << "again after a reset, path " << path;
    s_generation = 2;
    EXPECT_EQ(run(path, 7), 1) << "again in a new generation, path " << path;
  }
}

TEST_F(EndingWitness, NeedsTheEntryOnAKnownPathInTheSameGeneration) {
  boot();
  EXPECT_EQ(run(1, 6), 0) << "a pass with the counter at 6 leaves the witness disarmed";
  // The exit alone (entered at $02:E9BD directly, as after a load there).
  g_ram[0x1099] = 7;
  g_cpu.S = 0x01EC;
  std::memcpy(&g_ram[0x01ED], "\x3C\xDE\x02", 3);
  cpu_state_unpack_p(&g_cpu, 0x24);
  interp_bridge_run(&g_cpu, 0x02E9BD);
  EXPECT_EQ(s_reports, 0);
  // A state loaded between the entry and the exit.
  s_load_inside = true;
  EXPECT_EQ(run(1, 7), 0);
  s_load_inside = false;
  EXPECT_EQ(run(1, 7), 1) << "entered again, it reports";
  // Wrong mode at the entry: 8-bit index.
  image.place(0x02DE35, {0xE2, 0x30});
  boot();
  EXPECT_EQ(run(1, 7), 0) << "8-bit index registers";
}

TEST_F(EndingWitness, AChangedByteInASpanSilencesIt) {
  const struct {
    u32 pc;
    int path;
    int reports;
  } cases[] = {{0x02EDCB + 200, 1, 0}, {0x02E9A0, 1, 0}, {0x02DE3E, 1, 0}, {0x02DE3E, 2, 0},
               {0x0080C0, 2, 0},      {0x0080C0, 1, 1}, {0x028021, 2, 0}, {0x01B90B, 2, 0},
               {0x01B90B, 1, 1}};
  for (const auto& c : cases) {
    boot(c.pc);
    EXPECT_EQ(run(c.path, 7), c.reports) << std::hex << c.pc << " path " << c.path;
  }
}

}  // namespace
