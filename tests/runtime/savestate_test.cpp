// Savestate drivers: round trips, the guard, header checks, refusals that keep
// the running state, the measuring probes and the file forms.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file_faults.h"
#include "base/digest.h"
#include "runtime/audio_render.h"
#include "runtime/mod_audio.h"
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
  // In memory the same bound: a loadable image padded to 16 MiB loads, one byte
  // more is refused.
  std::vector<u8> big(img);
  big.resize(kSnapshotMaxBytes, 0);
  EXPECT_TRUE(RtlLoadSnapshotFromMemory(big.data(), big.size()));
  big.push_back(0);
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

// A guard whose checksum is right but whose header is not: the recorded length
// short of what the image holds, an identity field with a byte past the
// identity's end, an identity that is a prefix of the title's. The image's own
// bytes must agree with its header, not only with its checksum.
TEST_F(Refusal, AGuardWithAMatchingChecksumButAWrongHeaderIsRefused) {
  use_title(true, true);
  const std::vector<u8> img = save();
  fill(5);
  remember();
  auto reseal = [](std::vector<u8>& x) { wr32(x.data() + x.size() - 4, crc32_compute(x.data(), x.size() - 4)); };
  struct Case {
    const char* name;
    void (*damage)(std::vector<u8>&);
  };
  const Case cases[] = {
      {"recorded length one short", [](std::vector<u8>& x) { wr32(x.data() + 8, rd32(x.data() + 8) - 1); }},
      {"recorded length one long", [](std::vector<u8>& x) { wr32(x.data() + 8, rd32(x.data() + 8) + 1); }},
      {"recorded length's high word set", [](std::vector<u8>& x) { x[12] = 1; }},
      {"a byte behind the identity", [](std::vector<u8>& x) { x[16 + 31] = 'x'; }},
      {"the identity one character short", [](std::vector<u8>& x) { x[16 + 21] = 0; }},
      {"the identity one character long", [](std::vector<u8>& x) { x[16 + 22] = '3'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> bad = img;
    c.damage(bad);
    reseal(bad);
    ASSERT_NE(bad, img);
    const u8* payload = nullptr;
    u64 length = 0;
    EXPECT_FALSE(snes_snapshot_guard_open(bad.data(), bad.size(), g_identity, &payload, &length));
    EXPECT_FALSE(load(bad));
  }
  expect_unchanged();
  EXPECT_EQ(g_after_loads, 0);
  // The resealed original still opens: only the damage is refused.
  std::vector<u8> same = img;
  reseal(same);
  EXPECT_TRUE(load(same));
}

// The guard's length arithmetic at the top of the range: a payload so long that
// the guarded size would not fit a 64-bit count is refused, measured or written.
TEST_F(Savestate, AGuardTooLongForItsCountIsRefused) {
  std::vector<u8> buf(kSnapshotGuardOverhead + 8, 0);
  for (u64 payload : {~0ull, ~0ull - kSnapshotGuardOverhead + 1, ~0ull - 3}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(snes_snapshot_guard_finish(nullptr, 0, payload, "zorvek"), 0u);
    EXPECT_EQ(snes_snapshot_guard_finish(buf.data(), buf.size(), payload, "zorvek"), 0u);
  }
  // The largest that fits is measured as it is.
  EXPECT_EQ(snes_snapshot_guard_finish(nullptr, 0, ~0ull - kSnapshotGuardOverhead, "zorvek"), ~0ull);
  EXPECT_EQ(snes_snapshot_guard_finish(nullptr, 0, 8, "zorvek"), 8 + kSnapshotGuardOverhead);
}

// A buffer too short for the image takes nothing past its end, whatever the
// shortfall: in the header, in the guard's header, or in the walk.
TEST_F(Savestate, AShortBufferIsNeverWrittenPastItsEnd) {
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    use_title(guarded, true);
    const u64 n = RtlSaveSnapshotToMemory(nullptr, 0);
    const u64 head = (guarded ? kSnapshotGuardHeaderBytes : 0) + kSnapshotHeaderBytes;
    std::vector<u64> capacities;
    for (u64 c = 0; c <= head + 1; c++) capacities.push_back(c);
    capacities.push_back(n - 1);
    for (u64 capacity : capacities) {
      SCOPED_TRACE(capacity);
      std::vector<u8> b(capacity + 64, 0xA5);
      EXPECT_EQ(RtlSaveSnapshotToMemory(b.data(), capacity), 0u);
      for (u64 i = capacity; i < b.size(); i++) ASSERT_EQ(b[i], 0xA5) << "byte " << i << " past the buffer";
    }
  }
}

// A title's extras as short as one byte are still handed to the title.
u8 g_one_byte = 0;
void save_one(StateStream* s) { state_bytes(s, &g_one_byte, 1); }
void load_one(StateStream* s, u32) {
  u8 v = 0;
  state_bytes(s, &v, 1);
  if (!s->failed) g_one_byte = v;
}

TEST_F(Savestate, OneByteOfTitleExtrasIsLoaded) {
  use_title(true, true);
  title.save_extra_state = save_one;
  title.load_extra_state = load_one;
  g_one_byte = 0x31;
  const std::vector<u8> img = save();
  g_one_byte = 0x32;
  ASSERT_TRUE(load(img));
  EXPECT_EQ(g_one_byte, 0x31);
}

// The host's sound across loads: a refused load leaves the renderer playing as
// it was; an accepted one makes it prime again from the loaded sound.
TEST_F(Refusal, ARefusedLoadLeavesTheRendererPlaying) {
  use_title(false, true);
  const std::vector<u8> img = save();
  u64 wram_at = 0;
  ASSERT_GT(RtlSnapshotGuestLayout(nullptr, &wram_at), 0u);
  std::vector<u8> bad = img;
  wr32(bad.data() + wram_at + kSnesWramSize, 0x20000);  // refused late in the walk
  Dsp* dsp = snes->apu->dsp;
  std::vector<i16> out(2 * 512);
  auto play = [&] {
    dsp_output_ring_set_write(dsp, dsp->ringRead + 4000);
    for (int i = 0; i < 4; i++) RtlRenderAudio(out.data(), 512, 0);
  };
  play();
  ASSERT_TRUE(RtlAudioRenderStateGet().running) << "the renderer must be playing before the load";
  ASSERT_FALSE(RtlAudioRenderStateGet().starved);
  const RtlAudioRenderState playing = RtlAudioRenderStateGet();
  EXPECT_FALSE(load(bad));
  RtlAudioRenderState after = RtlAudioRenderStateGet();
  EXPECT_TRUE(after.running);
  EXPECT_FALSE(after.starved);
  EXPECT_EQ(after.phase, playing.phase);
  EXPECT_EQ(after.occupancy_average, playing.occupancy_average);
  // (The fill-target trim of an accepted load applies only where the frame timeline paces the unit.)
  ASSERT_TRUE(load(img));
  after = RtlAudioRenderStateGet();
  EXPECT_FALSE(after.running);
  EXPECT_TRUE(after.starved);
}

// A mod's sounds belong to the session they were started in: an ordinary load
// stops them, a rollback load (rewind, run-ahead) keeps them playing.
TEST_F(Savestate, AnOrdinaryLoadStopsModSoundsARollbackLoadKeepsThem) {
  const std::vector<i16> pcm(2 * 4000, 1000);
  const u32 clip = snes_mod_audio_register_pcm_s16(pcm.data(), 4000, 32000, 2);
  ASSERT_NE(clip, 0u);
  const std::vector<u8> img = save();
  const u32 voice = snes_mod_audio_play_loop(clip, 100, 0, 4000);
  ASSERT_NE(voice, 0u);
  ASSERT_TRUE(snes_mod_audio_voice_active(voice));
  const bool was = rtl_set_rollback_load(true);
  ASSERT_TRUE(load(img));
  rtl_set_rollback_load(was);
  EXPECT_TRUE(snes_mod_audio_voice_active(voice));
  ASSERT_TRUE(load(img));
  EXPECT_FALSE(snes_mod_audio_voice_active(voice));
  snes_mod_audio_unregister(clip);
}

// The widescreen sprite history describes the timeline that drew it: a load
// starts it afresh, a refused load keeps it.
TEST_F(Savestate, ALoadStartsTheSpriteHistoryAfreshARefusedOneKeepsIt) {
  const std::vector<u8> img = save();
  auto mark = [&] {
    snes->ppu->oam_history_on = 0;
    snes->ppu->history_line = 77;
    snes->ppu->history_x[3] = 120;
    snes->ppu->history_seen[2] = 0x10;
  };
  mark();
  EXPECT_FALSE(load(std::vector<u8>(img.begin(), img.end() - 100)));
  EXPECT_EQ(snes->ppu->history_line, 77);
  EXPECT_EQ(snes->ppu->history_x[3], 120);
  ASSERT_TRUE(load(img));
  EXPECT_EQ(snes->ppu->oam_history_on, 1);
  EXPECT_EQ(snes->ppu->history_line, 0xFFFF);
  EXPECT_EQ(snes->ppu->history_x[3], 0);
  EXPECT_EQ(snes->ppu->history_seen[2], 0);
}

// Putting back the state from before a load is a one-time step: a second call
// has nothing to put back and leaves the running state alone.
TEST_F(Savestate, TheStateBeforeALoadIsPutBackOnce) {
  const std::vector<u8> img = save();
  fill(2);
  const std::vector<u8> before = walk();
  ASSERT_TRUE(load(img));
  ASSERT_NE(walk(), before);
  EXPECT_TRUE(rtl_snapshot_restore_pre_load());
  EXPECT_EQ(walk(), before);
  fill(3);
  const std::vector<u8> now = walk();
  EXPECT_FALSE(rtl_snapshot_restore_pre_load());
  EXPECT_EQ(walk(), now);
}

// Files at the edges of what can be read: a tagged file whose image is exactly
// the 16 MiB bound loads (the tag does not count against it), one image byte more
// is refused; a file shorter than the image header says so; a path that exists
// in part but cannot be opened is damaged, never empty.
TEST_F(Savestate, TaggedFilesAtTheBoundAndPathsThatCannotBeRead) {
  fs::path dir = statetest::scratch_dir("state_edges");
  fs::remove_all(dir);
  fs::create_directories(dir);
  u8 digest[32];
  std::memset(digest, 0x5C, 32);
  RtlSetSnapshotImageDigest(digest);
  std::vector<u8> img = save();
  auto tagged = [&](u64 image_size) {
    std::vector<u8> image = img;
    image.resize(image_size, 0);  // trailing bytes behind the walk: no title reads them
    std::vector<u8> file(kSnapshotTagBytes);
    std::memcpy(file.data(), "RSIMAGE\x01", 8);
    std::memcpy(file.data() + 8, digest, 32);
    wr32(file.data() + 40, (u32)image_size);
    wr32(file.data() + 44, ~crc32_update(crc32_update(0xFFFFFFFFu, file.data(), 44), image.data(), image.size()));
    file.insert(file.end(), image.begin(), image.end());
    return file;
  };
  auto put = [](const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
  };
  const std::string at_bound = (dir / "bound.sav").string();
  put(at_bound, tagged(kSnapshotMaxBytes));
  char reason[96];
  EXPECT_EQ(RtlCheckSnapshotFile(at_bound.c_str(), reason, sizeof reason), SnapshotFileStatus::good) << reason;
  fill(4);
  EXPECT_EQ(RtlLoadSnapshotFile(at_bound.c_str(), reason, sizeof reason), SnapshotFileStatus::good) << reason;
  const std::string over = (dir / "over.sav").string();
  put(over, tagged(kSnapshotMaxBytes + 1));
  EXPECT_EQ(RtlLoadSnapshotFile(over.c_str(), reason, sizeof reason), SnapshotFileStatus::damaged);
  EXPECT_STREQ(reason, "larger than 16 MiB");

  // The start of a real image, shorter than its header: nothing past the file's
  // end is read as its layout version.
  for (u64 size = 1; size < kSnapshotHeaderBytes; size++) {
    SCOPED_TRACE(size);
    const std::string cut = (dir / "cut.sav").string();
    put(cut, std::vector<u8>(img.begin(), img.begin() + size));
    EXPECT_EQ(RtlLoadSnapshotFile(cut.c_str(), reason, sizeof reason), SnapshotFileStatus::damaged);
    EXPECT_STREQ(reason, "image shorter than its header");
  }

  // A path under a regular file: it exists in part and cannot be opened.
  const std::string under_file = at_bound + "/slot.sav";
  EXPECT_EQ(RtlCheckSnapshotFile(under_file.c_str(), reason, sizeof reason), SnapshotFileStatus::damaged);
  EXPECT_STREQ(reason, "the file cannot be read");
  RtlSetSnapshotImageDigest(nullptr);
  fs::remove_all(dir);
}

// Putting back the state from before a load hands the title its own extras back
// and lets it apply them; a title with no extras to put back is not told to
// re-apply anything.
TEST_F(Savestate, PuttingBackTheStateBeforeALoadReappliesOnlyExtrasPutBack) {
  for (const bool extras : {true, false}) {
    SCOPED_TRACE(extras ? "title with extras" : "title without extras");
    use_title(true, extras);
    g_extra[1] = 0xA1;
    const std::vector<u8> img = save();
    g_extra[1] = 0x44;
    g_applied = 0x44;
    g_after_loads = 0;
    ASSERT_TRUE(load(img));
    EXPECT_EQ(g_after_loads, 1);
    EXPECT_EQ(g_applied, extras ? 0xA1 : 0x44);
    ASSERT_TRUE(rtl_snapshot_restore_pre_load());
    EXPECT_EQ(g_after_loads, extras ? 2 : 1);
    EXPECT_EQ(g_applied, 0x44);
  }
}

}  // namespace
