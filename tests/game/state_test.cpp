// The "ZVE2" savestate chunk: a real state file round trip that resumes the
// guest exactly, and the table of damaged chunks, each refused with the running
// state left as it was.
#include <algorithm>
#include <filesystem>

#include "game/binding/game_state.h"
#include "base/fnv.h"
#include "base/le_bytes.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "tests/game/game_fixture.h"

namespace {

namespace fs = std::filesystem;

// SetUp() keeps one good payload, and the tests cut or damage copies of it. It holds the snapshot,
// the "ZVA1" soundtrack chunk and the "ZVE2" chunk, in that order. The offsets are worked out from
// the snapshot's size, so they follow if that size changes.
struct StateChunk : gametest::GameFixture {
  // The unwrapped payload of a state taken now, with the offsets of the chunks.
  std::vector<u8> payload;
  u64 snapshot = 0;  // where "ZVA1" starts
  void SetUp() override {
    GameFixture::SetUp();
    for (int i = 0; i < 5; i++) RtlRunFrame(0);
    payload = take_payload();
    u32 version = 0;
    snapshot = RtlSnapshotGuestSize(&version);
    ASSERT_EQ(version, kSnapshotVersion);
    ASSERT_GT(payload.size(), snapshot + 32);
  }
  std::vector<u8> take_image() {
    // The call with a null buffer gives the size; the second call must then write exactly that
    // many bytes.
    const u64 n = RtlSaveSnapshotToMemory(nullptr, 0);
    std::vector<u8> img(n);
    EXPECT_EQ(RtlSaveSnapshotToMemory(img.data(), n), n);
    return img;
  }
  std::vector<u8> take_payload() {
    const std::vector<u8> img = take_image();
    const u8* p = nullptr;
    u64 len = 0;
    EXPECT_TRUE(snes_snapshot_guard_open(img.data(), img.size(), ZorvekState_Identity(), &p, &len));
    // Copied out here because p may point into img, which ends with this function.
    return std::vector<u8>(p, p + len);
  }
  // Wraps a payload in the title's guard, as a state file holds it.
  static std::vector<u8> wrap(const std::vector<u8>& body) {
    // The guard is built after the body has been damaged and carries the right identity. A refusal
    // of a wrapped payload therefore comes from the checks on its contents, not from the guard.
    std::vector<u8> img(body.size() + kSnapshotGuardOverhead);
    std::copy(body.begin(), body.end(), img.begin() + kSnapshotGuardHeaderBytes);
    const u64 n = snes_snapshot_guard_finish(img.data(), img.size(), body.size(), ZorvekState_Identity());
    img.resize(n);
    return img;
  }
  u64 zve2() const { return snapshot + kZorvekSoundtrackChunkBytes; }
  u64 body() const { return zve2() + kZve2HeaderBytes; }
  // Recomputes the header's digest after a body change.
  void rehash(std::vector<u8>* p) const {
    // The digest at header offset 12 is a 32-bit FNV-1a over everything from the body to the
    // payload's end. A body change without this step is refused for its digest, and the check of
    // the changed field would go untested.
    le_put32(p->data() + zve2() + 12, fnv1a32(p->data() + body(), p->size() - body()));
  }
};

TEST_F(StateChunk, FileLayoutEndsWithTheExecutionChunk) {
  EXPECT_EQ(std::string((const char*)payload.data(), 4), "SLTR");
  EXPECT_EQ(std::string((const char*)payload.data() + snapshot, 4), "ZVA1");
  // The header holds the magic at 0, the version at 4, the body length at 8 and the digest at 12.
  const u8* h = payload.data() + zve2();
  EXPECT_EQ(std::string((const char*)h, 4), "ZVE2");
  EXPECT_EQ(le_get32(h + 4), 3u);
  const u32 n = le_get32(h + 8);
  EXPECT_EQ(payload.size(), body() + n) << "the chunk ends the file";
  // The body is the cursor block, the execution state and the raster state, with no gap between
  // them. The damage table below relies on this order.
  EXPECT_EQ(n, kZve2CursorBytes + RtlExecutionStateSize() + ppu_raster_state_size());
  EXPECT_EQ(le_get32(h + 12), fnv1a32(payload.data() + body(), n));
  EXPECT_EQ(le_get32(payload.data() + body()), snes_beam_frame_driver_resume_pc());
}

TEST_F(StateChunk, RoundTripThroughAStateFileResumesTheGuestExactly) {
  const fs::path dir = fs::path(zvtest::build_dir()) / "game_state_round_trip";
  fs::create_directories(dir);
  const std::string path = (dir / "slot.sav").string();
  ASSERT_TRUE(RtlSaveSnapshot(path.c_str()));
  // The reference: five more frames from the saved point.
  for (int i = 0; i < 5; i++) RtlRunFrame(0);
  // What an uninterrupted run gives five frames after the save. The resumed run has to reach the
  // same payload and the same master clock.
  const std::vector<u8> reference = take_payload();
  const u64 clock = g_cpu.master_clock;
  // Wander off, come back through the file, run the same five frames.
  for (int i = 0; i < 7; i++) RtlRunFrame(0);
  const u64 loads = ZorvekState_LoadGeneration();
  // By now the guest is twelve frames past the save, so a load that restored nothing could not
  // give the reference clock.
  ASSERT_TRUE(RtlLoadSnapshot(path.c_str()));
  EXPECT_EQ(ZorvekState_LoadGeneration(), loads + 1);
  for (int i = 0; i < 5; i++) RtlRunFrame(0);
  EXPECT_EQ(g_cpu.master_clock, clock);
  // Compared inside EXPECT_TRUE so that a mismatch prints the message and not two whole payloads.
  EXPECT_TRUE(take_payload() == reference) << "the resumed state differs from the uninterrupted one";
}

TEST_F(StateChunk, DamagedChunksAreRefusedWithTheRunningStateUnchanged) {
  const u32 exec = RtlExecutionStateSize();
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>*)> damage;
  };
  // Body offsets used here: resume PC at 0, WAI flag at 4, padding at 6, a latch flag at 10, the
  // execution chunk at 52 and the raster block right after it. Rows aimed at a body field call
  // rehash(), so the digest is right and the field itself must be refused. The digest rows and
  // those that change the header or the length leave it out.
  const Case cases[] = {
      {"bad magic", [&](std::vector<u8>* p) { (*p)[zve2()] = 'X'; }},
      {"bad version", [&](std::vector<u8>* p) { le_put32(p->data() + zve2() + 4, 2); }},
      {"length too long", [&](std::vector<u8>* p) { le_put32(p->data() + zve2() + 8, le_get32(p->data() + zve2() + 8) + 1); }},
      {"length below the execution chunk", [&](std::vector<u8>* p) { le_put32(p->data() + zve2() + 8, 52 + exec - 1); }},
      {"digest", [&](std::vector<u8>* p) { (*p)[zve2() + 12] ^= 1; }},
      {"body byte without a new digest", [&](std::vector<u8>* p) { (*p)[body() + 60] ^= 1; }},
      {"resume PC in the I/O range", [&](std::vector<u8>* p) { le_put32(p->data() + body(), 0x002100); rehash(p); }},
      {"resume PC on the vectors", [&](std::vector<u8>* p) { le_put32(p->data() + body(), 0x00FFEA); rehash(p); }},
      {"WAI flag 2", [&](std::vector<u8>* p) { (*p)[body() + 4] = 2; rehash(p); }},
      {"padding set", [&](std::vector<u8>* p) { (*p)[body() + 6] = 1; rehash(p); }},
      {"latch flag 2", [&](std::vector<u8>* p) { (*p)[body() + 8 + 2] = 2; rehash(p); }},
      {"execution chunk damaged", [&](std::vector<u8>* p) { std::fill_n(p->begin() + body() + 52, 4, 0); rehash(p); }},
      {"raster block damaged", [&](std::vector<u8>* p) { std::fill_n(p->begin() + body() + 52 + exec, 4, 0); rehash(p); }},
      {"truncated by one byte", [&](std::vector<u8>* p) { p->pop_back(); }},
      {"one trailing byte", [&](std::vector<u8>* p) { p->push_back(0); }},
      {"soundtrack chunk damaged", [&](std::vector<u8>* p) { (*p)[snapshot + 4] = 9; }},
      {"ends after the soundtrack chunk", [&](std::vector<u8>* p) { p->resize(zve2()); }},
      {"ends after the snapshot", [&](std::vector<u8>* p) { p->resize(snapshot); }},
      {"schema version", [&](std::vector<u8>* p) { le_put32(p->data() + 4, kSnapshotVersion - 1); }},
  };
  // Another point in time to load over, so a load that went through would show.
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  // Taken three frames after the payload, so the two differ and even a partly applied load would
  // change the comparison below.
  const std::vector<u8> running = take_image();
  const u64 loads = ZorvekState_LoadGeneration();
  const u64 generation = RtlStateGeneration();
  for (const Case& c : cases) {
    // A fresh copy for each row, so that each damage is tested alone.
    std::vector<u8> damaged = payload;
    c.damage(&damaged);
    // The preflight takes the bare payload, while the load takes it wrapped as a file would hold
    // it. Both have to refuse.
    EXPECT_FALSE(ZorvekState_Preflight(damaged.data(), damaged.size())) << c.what;
    EXPECT_FALSE(RtlLoadSnapshotFromMemory(wrap(damaged).data(), wrap(damaged).size())) << c.what;
    EXPECT_TRUE(take_image() == running) << c.what << ": the running state changed";
    // Neither counter may move on a refusal, as both would tell other code that a state was
    // loaded.
    EXPECT_EQ(ZorvekState_LoadGeneration(), loads) << c.what;
    EXPECT_EQ(RtlStateGeneration(), generation) << c.what;
  }
  // The undamaged payload, wrapped the same way, loads.
  EXPECT_TRUE(ZorvekState_Preflight(payload.data(), payload.size()));
  // The control for the whole table: it shows that wrap() itself is not what made the loads above
  // fail.
  EXPECT_TRUE(RtlLoadSnapshotFromMemory(wrap(payload).data(), wrap(payload).size()));
  EXPECT_EQ(ZorvekState_LoadGeneration(), loads + 1);
}

TEST_F(StateChunk, PreflightNamesOldAndForeignSchemas) {
  const struct {
    const char* what;
    // Used as a selector: 0 cuts before the "ZVE2" chunk, 1 cuts after the snapshot, 2 cuts
    // nothing and 3 drops the last byte.
    u64 keep;  // bytes kept
    bool other_version;
    const char* message;  // null: silent
  } cases[] = {
      {"after the soundtrack chunk", 0, false,
       "[zorvek-state] older test state omitted execution data; start a fresh game and save with this build\n"},
      {"after the snapshot", 1, false,
       "[zorvek-state] older test state omitted execution data; start a fresh game and save with this build\n"},
      {"other schema", 2, true, "[zorvek-state] state schema unsupported; original file unchanged\n"},
      {"truncated chunk", 3, false, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<u8> p = payload;
    if (c.keep == 0) p.resize(zve2());
    if (c.keep == 1) p.resize(snapshot);
    if (c.keep == 3) p.pop_back();
    // The schema version is the 32-bit word right after the four bytes of the "SLTR" magic.
    if (c.other_version) le_put32(p.data() + 4, 9);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZorvekState_Preflight(p.data(), p.size())) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so a null message means that nothing may be printed.
    EXPECT_EQ(err, c.message ? c.message : "") << c.what;
  }
}

// Run-ahead's rollback blobs carry the same chunks and the one-byte title extra.
TEST_F(StateChunk, RollbackBlobResumesTheGuestAndKeepsTheTimeline) {
  std::vector<u8> blob(RtlRollbackSnapshotBound());
  // The buffer has the upper bound's size; n is the length really used, and the load and the
  // offset of the extra byte below depend on it.
  const u64 n = RtlRollbackSaveToMemory(blob.data(), blob.size());
  ASSERT_GT(n, 0u);
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  const std::vector<u8> reference = take_payload();
  // Kept apart because the payload comparison below leaves out the snapshot part.
  const std::vector<u8> wram_reference(g_ram, g_ram + kWramSize);
  const u64 clock = g_cpu.master_clock;
  for (int i = 0; i < 4; i++) RtlRunFrame(0);
  const u64 loads = ZorvekState_LoadGeneration();
  const u64 generation = RtlStateGeneration();
  gametest::g_trace.clear();
  ASSERT_TRUE(RtlRollbackLoadFromMemory(blob.data(), n));
  EXPECT_EQ(ZorvekState_LoadGeneration(), loads + 1);
  // A rollback counts as a load for the title's state but not as a new state for the runtime,
  // unlike a load from a file.
  EXPECT_EQ(RtlStateGeneration(), generation) << "a rollback keeps the timeline";
  EXPECT_GE(std::count(gametest::g_trace.begin(), gametest::g_trace.end(), "ZorvekFollower_Discard"), 1);
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  EXPECT_EQ(g_cpu.master_clock, clock);
  // The audio unit's output ring is the one thing a rollback keeps from the
  // speculative frames; the work RAM and the title's chunks must match.
  const std::vector<u8> now = take_payload();
  ASSERT_EQ(now.size(), reference.size());
  EXPECT_TRUE(std::equal(now.begin() + snapshot, now.end(), reference.begin() + snapshot));
  EXPECT_TRUE(std::equal(g_ram, g_ram + kWramSize, wram_reference.begin()));
  // A blob whose title extra is not the single zero byte is refused as a whole.
  std::vector<u8> bad(blob.begin(), blob.begin() + n);
  // The execution chunk ends the blob and the one-byte extra stands right before it, so its index
  // is counted back from n. The check for 0 fails first if that layout moves.
  const u64 extra_at = n - kExecutionChunkBytes - 1;
  ASSERT_EQ(bad[extra_at], 0);
  bad[extra_at] = 1;
  const std::vector<u8> running = take_image();
  EXPECT_FALSE(RtlRollbackLoadFromMemory(bad.data(), bad.size()));
  EXPECT_TRUE(take_image() == running);
}

// Addresses 0x2000 to 0x5FFF are refused in banks 0x00 to 0x3F and 0x80 to 0xBF, where the
// registers are mapped, so 0x3F4200 fails but 0x402100 passes. The vectors from 0xFFE0 up are
// refused in banks 0x00 and 0x80; 0x01FFEA passes.
TEST(ResumablePc, BanksAndRanges) {
  const struct {
    u32 pc;
    bool ok;
  } cases[] = {{0x7E1234, true}, {0x7FFFFF, true}, {0x001FFF, true},  {0x801000, true},  {0x002000, false},
               {0x005FFF, false}, {0x3F4200, false}, {0x006000, true}, {0x00FFDF, true},  {0x00FFE0, false},
               {0x80FFEA, false}, {0x01FFEA, true},  {0x402100, true}, {0xC0FFFF, true}};
  for (const auto& c : cases) EXPECT_EQ(cpu_pc24_resumable(c.pc), c.ok) << std::hex << c.pc;
}

}  // namespace
