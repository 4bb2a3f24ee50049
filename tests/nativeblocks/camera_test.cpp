// The camera program on a synthetic image: the camera fixture carries a camera in
// bank $01 where the title's eight camera-centring patches rewrite it, and the build
// generates its stock program and, from a patched copy, its camera program (profile
// 1). Registration, binding and steps at the patched sites.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/native_blocks.h"
#include "game/binding/native_backend.h"
#include "game/binding/rom_contract.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/nativeblocks/fake_bus.h"
#include "tests/support/support.h"

namespace {

// The camera-centring patches: offset in the 1 MiB image and the bytes it carries.
struct Patch {
  // An offset in the image file. In bank $01 it equals the low 16 bits of the address, so the
  // bytes at 0x809D are the ones served at $01:809D.
  u32 offset;
  std::vector<u8> bytes;
};
// The order is part of the test: entry i is compared with camera->patches[i], and bit i of
// Row::applied selects it. The third patch is 35 bytes, 0x83D8 to 0x83FA, and so ends right before
// the first handler at $01:83FB.
const std::vector<Patch> kPatches = {
    {0x809D, {0xEA, 0xEA, 0xEA}},
    {0x80CA, {0x20, 0xD8, 0x83}},
    {0x83D8, {0x5A, 0x9B, 0xD0, 0x16, 0xDA, 0x64, 0x41, 0x20, 0xFB, 0x83, 0x20, 0x26, 0x84, 0x20, 0x52, 0x84, 0x20, 0x7D,
              0x84, 0xFA, 0xAD, 0x19, 0x05, 0x8D, 0x19, 0x05, 0x7A, 0x4C, 0xB5, 0xA7, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA}},
    {0x8407, {0xE9, 0x80, 0x00}},
    {0x8431, {0xA9, 0x80, 0x00}},
    {0x845E, {0xE9, 0x70, 0x00}},
    {0x8488, {0xA9, 0x70, 0x00}},
    {0x87F5, {0xE9, 0x80, 0x00}},
};

// Gives the digest in the text form program records carry; 65 characters hold two digits for each
// of the 32 bytes and the terminator.
std::string sha_hex(const std::vector<u8>& image) {
  u8 d[32];
  sha256_compute(image.data(), image.size(), d);
  char hex[65];
  digest_hex(d, 32, hex);
  return hex;
}

class CameraProgram : public testing::Test {
 protected:
  // A failed assertion or a skip here keeps the test body from running, so the tests may use both
  // program pointers without checking them.
  void SetUp() override {
    stock_image = zvtest::read_file(zvtest::fixture_dir() + "/nb_camera.sfc");
    ASSERT_EQ(stock_image.size(), 0x100000u);
    // Both programs are looked up by the stock image, since the camera program also carries the
    // stock digest although its entries follow the patched bytes.
    for (const NativeBlockProgram* p : nb69_catalogue_for_image(stock_image.data(), stock_image.size())) {
      if (std::strcmp(p->id, "fixture_nb_camera") == 0) stock = p;
      if (std::strcmp(p->id, "fixture_nb_camera69") == 0) camera = p;
    }
    if (!stock || !camera) GTEST_SKIP() << "the camera fixture's programs are not linked";
    patched_image = stock_image;
    for (const Patch& pt : kPatches) std::memcpy(&patched_image[pt.offset], pt.bytes.data(), pt.bytes.size());
  }
  // Registration and binding live in the bridge, outside the fixture object, so they are cleared
  // here to keep one test's program from reaching the next.
  void TearDown() override { interp_bridge_clear_native_program(); }

  // The mode is part of the key because m and x change how long some 65C816 instructions are.
  // Returns null when the program has no entry for that address in exactly that mode.
  static const NativeBlockInstruction* entry_at(const NativeBlockProgram* p, u32 pc, u8 m, u8 x, u8 e) {
    for (u64 i = 0; i < p->instruction_count; i++) {
      const NativeBlockInstruction& in = p->instructions[i];
      if (in.pc24 == pc && in.m == m && in.x == x && in.e == e) return &in;
    }
    return nullptr;
  }

  std::vector<u8> stock_image, patched_image;
  // Both point into the catalogue and are not owned by the fixture; null means the program was not
  // found.
  const NativeBlockProgram* stock = nullptr;
  const NativeBlockProgram* camera = nullptr;
};

TEST_F(CameraProgram, GeneratedFromThePatchedCopyWithTheStockDigestAndOriginals) {
  const std::string digest = sha_hex(stock_image);
  EXPECT_EQ(camera->source_rom_sha256_hex, digest);
  EXPECT_EQ(stock->source_rom_sha256_hex, digest);
  EXPECT_EQ(camera->profile, 1u);
  EXPECT_EQ(stock->profile, 0u);
  EXPECT_EQ(stock->patch_count, 0u);
  // Fatal on a mismatch, because the loop below indexes camera->patches by the size of kPatches.
  ASSERT_EQ(camera->patch_count, kPatches.size());
  for (size_t i = 0; i < kPatches.size(); i++) {
    SCOPED_TRACE(i);
    const NativeBlockPatch& pt = camera->patches[i];
    // Offset and length are settled with ASSERT first, since the two memcmp calls below use them
    // to index the image and to bound the comparison.
    ASSERT_EQ(pt.rom_offset, kPatches[i].offset);
    ASSERT_EQ(pt.length, kPatches[i].bytes.size());
    EXPECT_EQ(std::memcmp(pt.original, &stock_image[pt.rom_offset], pt.length), 0);
    EXPECT_EQ(std::memcmp(pt.replacement, kPatches[i].bytes.data(), pt.length), 0);
  }
  for (u64 i = 0; i < camera->instruction_count; i++) ASSERT_EQ(camera->instructions[i].profile, 1u);
  // The patched sites as each program serves them.
  const NativeBlockInstruction* jsr = entry_at(stock, 0x01809D, 1, 0, 0);
  ASSERT_TRUE(jsr);
  EXPECT_EQ(jsr->bytes[0], 0x20);
  for (u32 pc : {0x01809Du, 0x01809Eu, 0x01809Fu}) {
    const NativeBlockInstruction* nop = entry_at(camera, pc, 1, 0, 0);
    ASSERT_TRUE(nop) << std::hex << pc;
    EXPECT_EQ(nop->bytes[0], 0xEA);
    EXPECT_EQ(nop->length, 1u);
  }
  const NativeBlockInstruction* call = entry_at(camera, 0x0180CA, 1, 0, 0);
  ASSERT_TRUE(call);
  // The operand is stored low byte first: 0xD8 | 0x83 << 8 gives 0x83D8, the follow routine, while
  // the stock bytes 0xB5 and 0xA7 give 0xA7B5.
  EXPECT_EQ(call->bytes[1] | call->bytes[2] << 8, 0x83D8);
  EXPECT_EQ(entry_at(stock, 0x0180CA, 1, 0, 0)->bytes[1] | entry_at(stock, 0x0180CA, 1, 0, 0)->bytes[2] << 8, 0xA7B5);
}

// A copy of a program record with its entries (for profile and digest variants).
struct ProgramCopy {
  std::vector<NativeBlockInstruction> entries;
  std::string digest;
  // Points into entries and digest of this same object, so a ProgramCopy must be used in place and
  // must outlive each use of the record; a copy's record would still point at the first object's
  // storage.
  NativeBlockProgram record{};
  ProgramCopy(const NativeBlockProgram& p, u32 profile, const std::string& sha, bool patches) : digest(sha) {
    entries.assign(p.instructions, p.instructions + p.instruction_count);
    // The entries carry the profile as well as the record, so both are rewritten to agree.
    for (NativeBlockInstruction& in : entries) in.profile = profile;
    record = p;
    record.profile = profile;
    record.instructions = entries.data();
    record.source_rom_sha256_hex = digest.c_str();
    if (!patches) {
      record.patches = nullptr;
      record.patch_count = 0;
    }
  }
};

TEST_F(CameraProgram, RegistrationChecksTheOriginalsAndTheProfile) {
  const NativeBlockProgram* both[2] = {stock, camera};
  // Registration is against the stock image for both programs: the camera program is accepted
  // through the originals of its patches, although its entries hold the replacement bytes.
  EXPECT_TRUE(interp_bridge_register_native_programs(both, 2, stock_image.data(), stock_image.size()));

  // An image whose bytes differ inside one patched span only, with a record carrying
  // that image's digest: the entries still match (they follow the patched bytes), the
  // original does not. The same change outside every span and entry is accepted.
  struct Row {
    const char* name;
    u32 offset;
    bool accepted;
  };
  // 0x8408 is the second byte of the patch at 0x8407, 0x83F0 lies within the span 0x83D8 to
  // 0x83FA, and 0x20000 is beyond the last patch, which ends at 0x87F7.
  const Row rows[] = {{"operand of the threshold patch", 0x8408, false},
                      {"inside the follow routine", 0x83F0, false},
                      {"a byte no patch or entry covers", 0x20000, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<u8> image = stock_image;
    image[r.offset] ^= 0x01;
    // The digest is taken from the changed image, so a refusal can't come from a digest mismatch
    // and must come from the original bytes.
    ProgramCopy copy(*camera, 1, sha_hex(image), true);
    EXPECT_EQ(interp_bridge_register_native_program(&copy.record, image.data(), image.size()), r.accepted);
  }

  // Patches need a non-zero profile: the same entries and patches under profile 0 are
  // refused, under profile 1 accepted.
  ProgramCopy profile0(*camera, 0, camera->source_rom_sha256_hex, true);
  EXPECT_FALSE(interp_bridge_register_native_program(&profile0.record, stock_image.data(), stock_image.size()));
  ProgramCopy profile1(*camera, 1, camera->source_rom_sha256_hex, true);
  EXPECT_TRUE(interp_bridge_register_native_program(&profile1.record, stock_image.data(), stock_image.size()));
}

const GameInfo kTitle = snes_beam_frame_driver_title("nativeblocks_camera");

TEST_F(CameraProgram, BindingNeedsEveryPatchInTheRuntimeImage) {
  RtlRegisterGame(&kTitle);
  Snes* snes = RtlLoadRomFile((zvtest::fixture_dir() + "/nb_camera.sfc").c_str());
  ASSERT_TRUE(snes);
  const NativeBlockProgram* both[2] = {stock, camera};
  // Registered while the loaded image is still stock; the patches are written to it only
  // afterwards, row by row.
  ASSERT_TRUE(interp_bridge_register_native_programs(both, 2, snes->cart->rom, snes->cart->romSize));
  // Which patches the runtime image carries, as a bit set over the eight.
  struct Row {
    const char* name;
    u32 applied;
  };
  // Bit i stands for kPatches[i]: 0x01 is the patch at 0x809D alone, and 0xF8 is bits 3 to 7, the
  // five three-byte patches from 0x8407 on.
  std::vector<Row> rows = {{"none", 0}, {"all", 0xFF}, {"first only", 0x01}, {"thresholds only", 0xF8}};
  // Clears one bit at a time, from 0xFE for i = 0 to 0x7F for i = 7, so each patch is shown to be
  // required on its own.
  for (u32 i = 0; i < 8; i++) rows.push_back({"all but one", 0xFFu & ~(1u << i)});
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.applied));
    // Starts each row from stock bytes, or the patches of earlier rows would add up.
    std::memcpy(snes->cart->rom, stock_image.data(), stock_image.size());
    for (u32 i = 0; i < 8; i++)
      if (r.applied & (1u << i))
        std::memcpy(snes->cart->rom + kPatches[i].offset, kPatches[i].bytes.data(), kPatches[i].bytes.size());
    const u64 g = RtlStateGeneration();
    // The patches are written through snes->cart->rom and the binding reads g_rom, so the
    // expectations rest on both naming the same bytes. A partly patched image, such as 0x01, must
    // bind neither program.
    EXPECT_EQ(interp_bridge_bind_native_program(camera, g_rom, snes->cart->romSize, g), r.applied == 0xFF);
    EXPECT_EQ(interp_bridge_bind_native_program(stock, g_rom, snes->cart->romSize, g), r.applied == 0);
  }
  std::memcpy(snes->cart->rom, stock_image.data(), stock_image.size());
}

// The backend binds the program of the form the runtime image is in: by the
// camera profile under a table with camera values, by the centred routine's
// bytes under one without; each case in a child, as the backend reports it.
TEST_F(CameraProgram, TheBackendBindsTheProgramOfTheImagesForm) {
  // In this style the child runs the test binary again and enters this test from its start, so the
  // contract table is filled in the child too before its case runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static RomContractOwned filled;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(stock_image.data(), (u32)stock_image.size(), &filled, &error, &kRomScopeNoModules))
      << error;
  // All four pairings of image form and table. The expected profile follows centred alone; the
  // generation may be any number, and the closing newline keeps profile=1 from matching a longer
  // number.
  const struct {
    const char* name;
    bool centred, table;
    const char* bound;
  } cases[] = {
      {"stock, no camera values", false, false, "bound generation=[0-9]+ profile=0\n"},
      {"centred, no camera values", true, false, "bound generation=[0-9]+ profile=1\n"},
      {"stock, the image's camera values", false, true, "bound generation=[0-9]+ profile=0\n"},
      {"centred, the image's camera values", true, true, "bound generation=[0-9]+ profile=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is set first, so the caller's settings don't choose the outcome. Centring is
    // applied after OnRom and before BeforeFrame, so the centred rows need a choice made from the
    // bytes as they then are. Exit codes 3 and 4 tell a failed load and a failed patch from a
    // finished run.
    EXPECT_EXIT(
        {
          for (const char* n : {"ZORVEK_NATIVE_BACKEND69", "ZORVEK_NATIVE_BOOT62", "ZORVEK_NATIVE_TRACE69",
                                "ZORVEK_NATIVE_ENDPOINT69", "ZORVEK_NATIVE_ENDPOINT69_PC"})
            unsetenv(n);
          setenv("OSTRELVANE_NATIVE_ONLY", "0", 1);
          setenv("OSTRELVANE_COVERAGE_DIR", (zvtest::build_dir() + "/nativeblocks_camera_binding").c_str(), 1);
          if (c.table) rom_contract_inject(&filled.table);
          RtlRegisterGame(&kTitle);
          Snes* snes = RtlLoadRomFile((zvtest::fixture_dir() + "/nb_camera.sfc").c_str());
          if (!snes) std::exit(3);
          snes_beam_frame_driver_reset();
          cpu_select_interpreted_program();
          ZorvekNativeBackend69_OnRom(snes->cart->rom, snes->cart->romSize);
          if (c.centred && !rom_contract_apply_camera_centring(snes->cart->rom, snes->cart->romSize)) std::exit(4);
          ZorvekNativeBackend69_BeforeFrame();
          std::exit(0);
        },
        testing::ExitedWithCode(0), c.bound);
  }
}

CpuState cpu_in_mode(u8* wram, u32 pc, u8 m, u8 x, u8 e) {
  CpuState c{};
  cpu_state_init(&c, wram);
  c.PB = (u8)(pc >> 16);
  c.m = m;
  c.x = x;
  c.e = e;
  // In emulation mode the 65C816 keeps its stack in page 1, so S has to start there.
  c.S = e ? 0x01F0 : 0x1FF0;
  c.X = c.Y = 0;
  // Must come last: it packs the mode flags set above into P, and packing earlier would leave P at
  // odds with them.
  c.P = cpu_mirrors_to_p(&c);
  return c;
}

TEST_F(CameraProgram, PatchedNopRunsOnlyInTheModeTheGameReachesIt) {
  struct Row {
    u8 m, x, e;
    u32 status;
  };
  // Emulation mode holds m and x at 1, so these five rows are all the modes there are. Only m1 x0
  // e0 has the entry.
  const Row rows[] = {{1, 0, 0, 0}, {0, 0, 0, 2}, {0, 1, 0, 2}, {1, 1, 0, 2}, {1, 1, 1, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "m" << (int)r.m << " x" << (int)r.x << " e" << (int)r.e);
    nbtest::FakeBus bus;
    NativeBlockBus b = nbtest::make_bus(&bus);
    CpuState c = cpu_in_mode(bus.mem.data(), 0x01809D, r.m, r.x, r.e);
    const CpuState before = c;
    NativeStepLocation loc{0x01809D, 1, r.m, r.x, r.e, 0};
    NativeStepResult res{};
    camera->step(&res, camera, &b, &c, &loc, 0);
    EXPECT_EQ(res.status, r.status);
    if (r.status == 0) {
      EXPECT_EQ(res.steps_done, 1u);
      EXPECT_EQ(res.next_pc24, 0x01809Eu);
      EXPECT_EQ(c.cpu_cycles - before.cpu_cycles, 2u);
      EXPECT_TRUE(bus.writes.empty());
    } else {
      EXPECT_EQ(res.steps_done, 0u);
      // calls() leaves out the admit and mapping questions, so this says that the step never began
      // and touched no memory.
      EXPECT_EQ(bus.calls(), 0u);
      EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << "a refused step changed the CPU";
    }
  }
}

// Steps the camera program from the JSR at $01:80CA until $01:A7B5 (or a refusal),
// returning the addresses it went through.
std::vector<u32> run_to_tail(const NativeBlockProgram* p, nbtest::FakeBus& bus, CpuState& c) {
  NativeBlockBus b = nbtest::make_bus(&bus);
  NativeStepLocation loc{0x0180CA, p->profile, c.m, c.x, c.e, 0};
  std::vector<u32> seen;
  // The limit of 200 steps ends a run that never reaches the tail.
  for (int i = 0; i < 200 && loc.pc24 != 0x01A7B5; i++) {
    seen.push_back(loc.pc24);
    NativeStepResult res{};
    p->step(&res, p, &b, &c, &loc, 0);
    if (res.status != 0 || res.steps_done != 1) {
      ADD_FAILURE() << "step refused at " << std::hex << loc.pc24 << " status " << res.status;
      break;
    }
    c.PB = (u8)(res.next_pc24 >> 16);
    // The mode comes from the result, because an instruction may have changed m, x or e and the
    // next entry is looked up by them.
    loc = NativeStepLocation{res.next_pc24, res.profile, res.m, res.x, res.e, 0};
  }
  // Adds the address the run stopped at, which is $01:A7B5 on success. After a refusal the refused
  // address is therefore in the list twice.
  seen.push_back(loc.pc24);
  return seen;
}

TEST_F(CameraProgram, CallAt80CARunsTheFourHandlersAndLeavesThroughA7B5) {
  // X decides the path through the follow routine: with 0 it calls all four handlers, with 5 it
  // skips them.
  for (u16 x : {0, 5}) {
    SCOPED_TRACE(x);
    // The ROM is not copied into this memory: the blocks bring their own instructions, and data
    // they read is zero until written.
    nbtest::FakeBus bus;
    CpuState c = cpu_in_mode(bus.mem.data(), 0x0180CA, 1, 0, 0);
    c.X = x;
    c.Y = 0x1234;
    const u16 s0 = c.S;
    std::vector<u32> seen = run_to_tail(camera, bus, c);
    ASSERT_EQ(seen.back(), 0x01A7B5u);
    EXPECT_EQ(seen[1], 0x0183D8u) << "the call goes to the follow routine";
    // JSR pushes the address of its own last byte, 0x80CA + 2 = 0x80CC, high byte first. The
    // routine passes on to $01:A7B5 without returning, so that address must still be on the stack
    // for the code there.
    EXPECT_EQ(c.S, (u16)(s0 - 2)) << "S back where the call left it";
    EXPECT_EQ(bus.mem[s0], 0x80);
    EXPECT_EQ(bus.mem[s0 - 1], 0xCC);
    EXPECT_EQ(c.X, x);
    EXPECT_EQ(c.Y, 0x1234);
    u32 handlers = 0;
    for (u32 pc : seen) handlers += pc == 0x0183FB || pc == 0x018426 || pc == 0x018452 || pc == 0x01847D;
    EXPECT_EQ(handlers, x == 0 ? 4u : 0u);
  }
  // The stock program's call at the same place goes straight to $01:A7B5.
  nbtest::FakeBus bus;
  CpuState c = cpu_in_mode(bus.mem.data(), 0x0180CA, 1, 0, 0);
  std::vector<u32> seen = run_to_tail(stock, bus, c);
  EXPECT_EQ(seen, (std::vector<u32>{0x0180CA, 0x01A7B5}));
}

}  // namespace
