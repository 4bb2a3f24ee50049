// Savestate drivers: round trips, the guard, header checks, refusals that keep
// the running state, the measuring probes and the file forms.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file_faults.h"
#include "base/digest.h"
#include "runtime/audio_render.h"
#include "runtime/savestate.h"
#include "tests/runtime/savestate_fixture.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "tests/support/support.h"

using namespace statetest;
namespace fs = std::filesystem;

namespace {

u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}

class Savestate : public StateFixture {};

struct RoundTripCase {
  const char* name;
  bool title;
  bool guarded;
  bool extras;
};

TEST_F(Savestate, SaveLoadSaveGivesIdenticalBytesAndRestoresTheState) {
  const RoundTripCase cases[] = {
      {"no title", false, false, false},
      {"title, unguarded, extras", true, false, true},
      {"title, guarded, no extras", true, true, false},
      {"title, guarded, extras", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.title)
      use_title(c.guarded, c.extras);
    else
      g_rtl_game_info = nullptr;
    fill(1);
    std::vector<u8> before = walk();
    std::vector<u8> img = save();
    u8 extra_before[16];
    std::memcpy(extra_before, g_extra, 16);

    fill(9);
    std::memset(g_extra, 0, 16);
    u64 gen = RtlStateGeneration();
    ASSERT_TRUE(load(img));
    EXPECT_EQ(RtlStateGeneration(), gen + 1);
    EXPECT_EQ(walk(), before);
    EXPECT_EQ(save(), img);
    if (c.extras) {
      EXPECT_EQ(std::memcmp(g_extra, extra_before, 16), 0);
    }
    if (c.title) {
      EXPECT_EQ(g_after_version, kSnapshotVersion);
    }
  }
}

TEST_F(Savestate, GuardedImageIsPayloadPlus52WithTrailingCrc) {
  std::vector<u8> plain = save();
  use_title(true, false);
  std::vector<u8> guarded = save();
  ASSERT_EQ(guarded.size(), plain.size() + kSnapshotGuardOverhead);
  EXPECT_EQ(std::memcmp(guarded.data(), "RSGUARD\x01", 8), 0);
  EXPECT_EQ(rd32(guarded.data() + 8), plain.size());
  EXPECT_STREQ((const char*)guarded.data() + 16, "zorvek-native-state-v3");
  EXPECT_EQ(std::memcmp(guarded.data() + 48, plain.data(), plain.size()), 0);
  EXPECT_EQ(rd32(guarded.data() + guarded.size() - 4), crc32_compute(guarded.data(), guarded.size() - 4));
}

TEST_F(Savestate, MeasureMatchesSaveAndAShortBufferFails) {
  for (bool guarded : {false, true}) {
    use_title(guarded, true);
    u64 n = RtlSaveSnapshotToMemory(nullptr, 0);
    std::vector<u8> buf(n);
    EXPECT_EQ(RtlSaveSnapshotToMemory(buf.data(), n - 1), 0u);
    EXPECT_EQ(RtlSaveSnapshotToMemory(buf.data(), 4), 0u);
    EXPECT_EQ(RtlSaveSnapshotToMemory(buf.data(), n), n);
  }
}

// Every refusal below must leave the running console and the title's state as
// they were.
class Refusal : public Savestate {
 protected:
  std::vector<u8> state_before;
  u8 extra_before[16];
  u64 gen_before = 0;
  void remember() {
    state_before = walk();
    std::memcpy(extra_before, g_extra, 16);
    gen_before = RtlStateGeneration();
  }
  void expect_unchanged() {
    EXPECT_EQ(walk(), state_before);
    EXPECT_EQ(std::memcmp(g_extra, extra_before, 16), 0);
    EXPECT_EQ(RtlStateGeneration(), gen_before);
  }
};

TEST_F(Refusal, FlippingAnyGuardedByteIsRefused) {
  use_title(true, true);
  std::vector<u8> img = save();
  fill(5);
  remember();
  // The whole guard header and CRC, and a stride through the payload.
  std::vector<u64> offsets;
  for (u64 i = 0; i < 48; i++) offsets.push_back(i);
  for (u64 i = 48; i < img.size() - 4; i += 4093) offsets.push_back(i);
  for (u64 i = img.size() - 4; i < img.size(); i++) offsets.push_back(i);
  for (u64 at : offsets) {
    std::vector<u8> bad = img;
    bad[at] ^= 0x01;
    EXPECT_FALSE(load(bad)) << "byte " << at;
  }
  expect_unchanged();
  EXPECT_EQ(g_after_loads, 0);
}

TEST_F(Refusal, TruncationAtEvery4KiBBoundaryIsRefused) {
  for (bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    use_title(guarded, true);
    fill(1);
    std::vector<u8> img = save();
    fill(6);
    remember();
    for (u64 cut = 0; cut < img.size(); cut += 4096) {
      EXPECT_FALSE(RtlLoadSnapshotFromMemory(img.data(), cut)) << "cut at " << cut;
    }
    // Inside the title's extras: the console walk is complete, the extras are not.
    EXPECT_FALSE(RtlLoadSnapshotFromMemory(img.data(), img.size() - (guarded ? 4 + 8 : 8)));
    expect_unchanged();
  }
}

TEST_F(Refusal, AValueOutOfRangeLateInTheWalkPutsBackEverythingLoadedBeforeIt) {
  std::vector<u8> img = save();
  u64 wram_at = 0;
  ASSERT_GT(RtlSnapshotGuestLayout(nullptr, &wram_at), 0u);
  // The WRMADD address follows the WRAM block: the walk has already copied WRAM,
  // battery RAM, the audio and picture units when it meets the bad value.
  wr32(img.data() + wram_at + kSnesWramSize, 0x20000);
  fill(7);
  remember();
  EXPECT_FALSE(load(img));
  expect_unchanged();
}

TEST_F(Refusal, TitleExtrasThatRefusePutBackTheConsole) {
  use_title(true, true);
  g_extra[0] = 0xEE;
  std::vector<u8> img = save();
  g_extra[0] = 0x10;
  fill(8);
  remember();
  EXPECT_FALSE(load(img));
  expect_unchanged();
  EXPECT_EQ(g_after_loads, 0);
}

TEST_F(Refusal, HeaderIdentityAndPermissionChecks) {
  use_title(false, false);
  std::vector<u8> plain = save();
  use_title(true, false);
  std::vector<u8> guarded = save();
  fill(4);
  remember();

  struct Case {
    const char* name;
    bool guarded_title;
    const char* identity;
    bool permit;
    std::vector<u8> image;
    int validations;  // calls of the validation hook the load may make
  };
  auto with_version = [&](u32 v) {
    std::vector<u8> x = plain;
    wr32(x.data() + 4, v);
    return x;
  };
  auto with_magic = [&](const char* m) {
    std::vector<u8> x = plain;
    std::memcpy(x.data(), m, 4);
    return x;
  };
  auto with_length = [&](u64 delta) {
    std::vector<u8> x = guarded;
    wr32(x.data() + 8, rd32(x.data() + 8) + (u32)delta);
    return x;
  };
  std::vector<Case> cases = {
      {"version 5", false, nullptr, true, with_version(5), 0},
      {"version 11", false, nullptr, true, with_version(11), 0},
      {"magic SLP1 without a DSP-1", false, nullptr, true, with_magic("SLP1"), 0},
      {"foreign magic", false, nullptr, true, with_magic("XXXX"), 0},
      {"guarded image, title without identity", false, nullptr, true, guarded, 0},
      {"unguarded image, title with identity", true, "zorvek-native-state-v3", true, plain, 0},
      {"another identity", true, "another-title", true, guarded, 0},
      {"identity of 32 characters", true, "0123456789abcdef0123456789abcdef", true, guarded, 0},
      {"stored length changed", true, "zorvek-native-state-v3", true, with_length(1), 0},
      {"permission refused", true, "zorvek-native-state-v3", false, guarded, 0},
      {"validation refuses", true, "zorvek-native-state-v3", true, guarded, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_title(c.guarded_title, false);
    g_identity = c.identity;
    g_permit = c.permit;
    g_validations = 0;
    g_validate_result = c.validations == 0;
    EXPECT_FALSE(load(c.image));
    EXPECT_EQ(g_validations, c.validations);
  }
  g_permit = true;
  g_validate_result = true;
  expect_unchanged();
}

TEST_F(Savestate, VersionsSixToTenPassTheHeaderChecks) {
  use_title(false, false);
  std::vector<u8> img = save();
  for (u32 v = 6; v <= 10; v++) {
    wr32(img.data() + 4, v);
    g_validations = 0;
    g_validate_result = false;
    EXPECT_FALSE(load(img));
    EXPECT_EQ(g_validations, 1) << "version " << v;
  }
  // The title's minimum version applies before validation.
  title.min_savestate_version = 9;
  wr32(img.data() + 4, 8);
  g_validations = 0;
  EXPECT_FALSE(load(img));
  EXPECT_EQ(g_validations, 0);
}

TEST_F(Savestate, SaveIsRefusedByPermissionOrAnInvalidIdentity) {
  use_title(true, false);
  g_permit = false;
  EXPECT_EQ(RtlSaveSnapshotToMemory(nullptr, 0), 0u);
  g_permit = true;
  std::vector<u8> guarded(kSnapshotGuardOverhead + 8, 0);
  for (const char* id : {"", "0123456789abcdef0123456789abcdef"}) {
    g_identity = id;
    EXPECT_EQ(RtlSaveSnapshotToMemory(nullptr, 0), 0u) << id;
    // The guard itself writes no identity that does not fit its field.
    EXPECT_EQ(snes_snapshot_guard_finish(guarded.data(), guarded.size(), 8, id), 0u) << id;
    EXPECT_EQ(snes_snapshot_guard_finish(nullptr, 0, 8, id), 0u) << id;
  }
  g_identity = "0123456789abcdef0123456789abcde";  // 31 characters fit without terminator
  std::vector<u8> img = save();
  EXPECT_EQ(std::memcmp(img.data() + 16, g_identity, 31), 0);
  EXPECT_EQ(img[47], 0);
  EXPECT_TRUE(load(img));
}

TEST_F(Savestate, GuestLayoutFindsTheWramBlock) {
  use_title(true, true);
  std::vector<u8> img = save();
  u32 version = 0;
  u64 wram_at = 0;
  u64 size = RtlSnapshotGuestLayout(&version, &wram_at);
  EXPECT_EQ(version, kSnapshotVersion);
  EXPECT_EQ(RtlSnapshotGuestSize(nullptr), size);
  // Guarded payload: 48-byte guard header, then header, walk, 16 extra bytes.
  EXPECT_EQ(size, img.size() - kSnapshotGuardOverhead - 16);
  EXPECT_EQ(std::memcmp(img.data() + 48 + wram_at, wram.data(), kSnesWramSize), 0);
  snes->cpu->e = 1;
  RtlSnapshotGuestSize(nullptr);
  EXPECT_EQ(snes->cpu->e, 1);  // the probe leaves the CPU record as it was
}

// A layout-7 image: the 216-byte DMA block, the 40-byte timing block, the serial
// latch bytes, and nothing after them.
TEST_F(Savestate, LayoutSevenImageWithTheOlderDmaBlockLoads) {
  std::vector<u8> img = save();
  // Offsets in the current image.
  StateStream m = state_stream_memory(nullptr, 0, true, 8);
  cpu_saveload(snes->cpu, &m);
  apu_saveload(snes->apu, &m);
  u64 dma_at = m.position;
  u64 ppu_at = dma_at + kDmaBlockSize;
  u64 wram_at = 0;
  RtlSnapshotGuestLayout(nullptr, &wram_at);
  u64 timing_at = wram_at - 96;
  u64 cart_bytes = timing_at - ppu_at - 8 - kDmaLegacyPpuBlockSize;
  ASSERT_EQ(cart_bytes, 2048u);

  std::vector<u8> old(img.begin(), img.begin() + dma_at);
  wr32(old.data() + 4, 7);
  std::vector<u8> dma(kDmaLegacyBlockSize, 0);
  std::memcpy(dma.data(), img.data() + dma_at, 208);
  wr32(dma.data() + 208, 77);  // transfer countdown
  old.insert(old.end(), dma.begin(), dma.end());
  old.insert(old.end(), img.begin() + ppu_at, img.begin() + timing_at);
  std::vector<u8> timing(40, 0);
  std::memcpy(timing.data(), img.data() + timing_at, 26);
  old.insert(old.end(), timing.begin(), timing.end());
  old.insert(old.end(), img.begin() + wram_at, img.begin() + wram_at + kSnesWramSize + 4 + 7);

  fill(3);
  ASSERT_TRUE(load(old));
  EXPECT_EQ(snes->dma->dmaCountdown, 77u);
  EXPECT_EQ(snes->line, 101);  // from the timing block of seed 1
  EXPECT_EQ(std::memcmp(wram.data(), img.data() + wram_at, kSnesWramSize), 0);
  EXPECT_EQ(g_after_version, 0u);  // no title registered

  // The same bytes as layout 8 are read through the current DMA block and refused.
  wr32(old.data() + 4, 8);
  fill(3);
  EXPECT_FALSE(load(old));
}

// Older layouts with the current DMA block: 9 and 8 end before the inVblank
// byte, 7 also before the joypad block, 6 also before the serial latch bytes.
TEST_F(Savestate, OlderLayoutsLoadWithTheFieldsTheyLack) {
  u64 wram_at = 0;
  RtlSnapshotGuestLayout(nullptr, &wram_at);
  snes->inVblank = 1;
  snes->strobe = 1;
  std::vector<u8> img = save();
  u64 tail = wram_at + kSnesWramSize + 4;  // serial bytes, joypad block, inVblank follow
  struct Case {
    u32 version;
    u64 keep_after_tail;  // bytes kept behind the WRMADD address
    u8 strobe;
  };
  const Case cases[] = {{9, 7 + 58, 1}, {8, 7 + 58, 1}, {7, 7, 1}, {6, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<u8> old(img.begin(), img.begin() + tail + c.keep_after_tail);
    wr32(old.data() + 4, c.version);
    fill(5);
    snes->inVblank = 1;
    snes->strobe = 1;
    ASSERT_TRUE(load(old));
    EXPECT_EQ(std::memcmp(wram.data(), img.data() + wram_at, kSnesWramSize), 0);
    EXPECT_EQ(snes->inVblank, 0);  // not in these layouts
    EXPECT_EQ(snes->strobe, c.strobe);
    // One byte short of what the layout holds is refused.
    std::vector<u8> cut(old.begin(), old.end() - 1);
    EXPECT_FALSE(load(cut));
  }
}

TEST_F(Savestate, FileSizesAtAndBeyondTheBound) {
  fs::path dir = fs::path(zvtest::build_dir()) / "state_test_files";
  fs::create_directories(dir);
  std::vector<u8> img = save();
  auto write = [&](const char* name, u64 size) {
    fs::path p = dir / name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    std::vector<u8> bytes(size, 0);
    if (size) std::memcpy(bytes.data(), img.data(), std::min<u64>(size, img.size()));
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return p.string();
  };
  // Trailing bytes behind the walk go to a title's extras; without a title the
  // exactly-16-MiB file loads.
  EXPECT_TRUE(RtlLoadSnapshot(write("max.sav", kSnapshotMaxBytes).c_str()));
  EXPECT_FALSE(RtlLoadSnapshot(write("over.sav", kSnapshotMaxBytes + 1).c_str()));
  EXPECT_FALSE(RtlLoadSnapshot(write("empty.sav", 0).c_str()));
  EXPECT_FALSE(RtlLoadSnapshot((dir / "missing.sav").string().c_str()));
  std::vector<u8> big(kSnapshotMaxBytes + 1);
  EXPECT_FALSE(RtlLoadSnapshotFromMemory(big.data(), big.size()));
  EXPECT_FALSE(RtlLoadSnapshotFromMemory(nullptr, 100));
  fs::remove_all(dir);
}

TEST_F(Savestate, FileSaveReplacesWholeAndAFailedSaveKeepsTheOldFile) {
  use_title(true, true);
  fs::path dir = fs::path(zvtest::build_dir()) / "state_test_save";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "save1.sav").string();
  ASSERT_TRUE(RtlSaveSnapshot(path.c_str()));
  EXPECT_EQ(zvtest::read_file(path), save());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "a temporary file was left";
  std::vector<u8> first = zvtest::read_file(path);

  fill(2);
  PlatformFileFault no_temporary;  // the temporary sibling cannot be created
  no_temporary.by_op = true;
  no_temporary.fail_at = 1;
  platform_file_faults_arm(no_temporary);
  EXPECT_FALSE(RtlSaveSnapshot(path.c_str()));
  platform_file_faults_disarm();
  EXPECT_EQ(zvtest::read_file(path), first);

  fill(3);
  ASSERT_TRUE(RtlLoadSnapshot(path.c_str()));
  EXPECT_EQ(zvtest::read_file(path), save());
  fs::remove_all(dir);
}

TEST_F(Savestate, OrdinaryLoadStarvesTheRendererRollbackLoadKeepsTheRing) {
  std::vector<u8> img = save();
  ASSERT_TRUE(load(img));
  RtlAudioRenderState r = RtlAudioRenderStateGet();
  EXPECT_TRUE(r.starved);
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.phase, 0.0);
  EXPECT_EQ(r.occupancy_average, -1.0);
  EXPECT_EQ(r.fade_pos, 0);

  Dsp* dsp = snes->apu->dsp;
  u32 write_before = dsp_output_ring_write(dsp) + 123;
  dsp_output_ring_set_write(dsp, write_before);
  bool was = rtl_set_rollback_load(true);
  EXPECT_TRUE(RtlIsRollbackLoad());
  ASSERT_TRUE(load(img));
  rtl_set_rollback_load(was);
  EXPECT_EQ(dsp_output_ring_write(dsp), write_before);
  // An ordinary load takes the ring the image holds.
  ASSERT_TRUE(load(img));
  EXPECT_NE(dsp_output_ring_write(dsp), write_before);
}

}  // namespace
