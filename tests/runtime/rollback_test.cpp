// Rollback blobs and the execution record: what a round trip keeps, what is
// refused before anything is loaded, and the execution-state chunk.
#include <cstring>
#include <thread>

#include "engine/bridge.h"
#include "guest/call_stack.h"
#include "guest/apu_sync.h"
#include "runtime/frame.h"
#include "guest/game_info.h"
#include "runtime/rollback.h"
#include "guest/io_regs.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/dsp.h"
#include "tests/runtime/savestate_fixture.h"

using namespace statetest;

namespace {

u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
u64 rd64(const u8* p) { return rd32(p) | (u64)rd32(p + 4) << 32; }
void wr64(u8* p, u64 v) {
  wr32(p, (u32)v);
  wr32(p + 4, (u32)(v >> 32));
}
constexpr u64 kGapLimit = kRtlClockGapLimit;

u8 g_rb_byte = 0x5A;
u8 g_rb_loaded = 0;
bool g_rb_accept = true;
u64 rb_bound() { return 1; }
u64 rb_save(u8* buf, u64 cap) {
  if (cap < 1) return 0;
  buf[0] = g_rb_byte;
  return 1;
}
bool rb_load(const u8* data, u64 len) {
  if (!g_rb_accept || len != 1) return false;
  g_rb_loaded = data[0];
  return true;
}

// The runtime's execution state in one comparable record.
struct Exec {
  CpuState cpu;
  u32 frames;
  u64 clock[4];
  u64 frame_start, sync_master, refresh_phase, refresh_upto, console_clock;
  bool operator==(const Exec& o) const {
    return std::memcmp(&cpu, &o.cpu, sizeof cpu) == 0 && frames == o.frames &&
           std::memcmp(clock, o.clock, sizeof clock) == 0 && frame_start == o.frame_start &&
           sync_master == o.sync_master && refresh_phase == o.refresh_phase && refresh_upto == o.refresh_upto &&
           console_clock == o.console_clock;
  }
};

class Rollback : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    g_rb_accept = true;
    g_rb_loaded = 0;
    use_title(true, true);
    title.rollback_extra_bound = rb_bound;
    title.rollback_extra_save = rb_save;
    title.rollback_extra_load = rb_load;
    cpu_state_init(&g_cpu, wram.data());
    exec_fill(1);
  }
  void exec_fill(u32 seed) {
    g_cpu.A = (u16)(0x1111 * seed);
    g_cpu.X = (u16)(0x22 + seed);
    g_cpu.S = (u16)(0x1F0 - seed);
    g_cpu.PB = (u8)seed;
    g_cpu.entry_kind = 3;
    g_cpu.m = g_cpu.x = 1;
    g_cpu.e = 0;
    g_cpu.c = seed & 1;
    g_cpu.cpu_cycles = 1000 * seed;
    g_cpu.master_clock = 357368ull * seed + 17;
    g_cpu.instruction_start = g_cpu.master_clock - 6;
    snes_frame_counter = 60 * seed;
    for (int i = 0; i < 4; i++) g_apu_frame_clock[i] = seed * 100 + i;
    g_apu_frame_start_master = 5555 * seed;
    g_apu_last_sync_master = 6666 * seed;
    snes_refresh_state_set(seed * 10, 7777 * seed);
    snes->masterClock = g_cpu.master_clock;
  }
  Exec exec() {
    Exec e{};
    e.cpu = g_cpu;
    e.frames = snes_frame_counter;
    std::memcpy(e.clock, g_apu_frame_clock, sizeof e.clock);
    e.frame_start = g_apu_frame_start_master;
    e.sync_master = g_apu_last_sync_master;
    snes_refresh_state_get(&e.refresh_phase, &e.refresh_upto);
    e.console_clock = snes->masterClock;
    return e;
  }
  std::vector<u8> blob() {
    std::vector<u8> b(RtlRollbackSnapshotBound());
    u64 n = RtlRollbackSaveToMemory(b.data(), b.size());
    EXPECT_GT(n, 0u);
    b.resize(n);
    return b;
  }
};

TEST_F(Rollback, RoundTripRestoresExecutionStateAndKeepsGeneration) {
  Exec saved = exec();
  std::vector<u8> console = walk();
  std::vector<u8> b = blob();
  u64 s = RtlSaveSnapshotToMemory(nullptr, 0);
  ASSERT_EQ(b.size(), s + 1 + kExecutionChunkBytes);
  EXPECT_EQ(b[s], 0x5A);
  EXPECT_EQ(rd32(b.data() + s + 1), 1u);
  EXPECT_EQ(std::memcmp(b.data() + s + 5, "RBRS", 4), 0);

  exec_fill(2);
  fill(2);
  std::vector<u8> other_wram(kSnesWramSize);
  g_cpu.wram = other_wram.data();  // the live pointer is kept, never the stored one
  u64 gen = RtlStateGeneration();
  ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), b.size()));
  EXPECT_EQ(RtlStateGeneration(), gen);
  EXPECT_EQ(g_cpu.wram, other_wram.data());
  g_cpu.wram = wram.data();
  EXPECT_TRUE(exec() == saved);
  EXPECT_EQ(walk(), console);
  EXPECT_EQ(g_rb_loaded, 0x5A);
  EXPECT_FALSE(RtlIsRollbackLoad());
}

TEST_F(Rollback, MalformedBlobsAreRefusedBeforeAnythingIsLoaded) {
  std::vector<u8> b = blob();
  u64 rec = b.size() - kExecutionRecordBytes;
  exec_fill(3);
  fill(3);
  Exec before = exec();
  std::vector<u8> console = walk();
  struct Case {
    const char* name;
    void (*damage)(std::vector<u8>&, u64 rec);
  };
  const Case cases[] = {
      {"record version 6", [](std::vector<u8>& x, u64 r) { wr32(x.data() + r + 4, 6); }},
      {"wrong magic", [](std::vector<u8>& x, u64 r) { x[r] = 'X'; }},
      {"extras length beyond the blob", [](std::vector<u8>& x, u64 r) { wr32(x.data() + r - 4, (u32)(r - 4 + 1)); }},
      {"mode byte out of range", [](std::vector<u8>& x, u64 r) { x[r + 8 + 14] = 2; }},
      {"refresh phase beyond a line", [](std::vector<u8>& x, u64 r) { wr32(x.data() + r + 17592, 1364); }},
      {"port queue over-full", [](std::vector<u8>& x, u64 r) { wr32(x.data() + r + 64 + 16384 + 4, 5000); }},
      {"port queue one past full",
       [](std::vector<u8>& x, u64 r) {
         wr32(x.data() + r + 64 + 16384, 7);
         wr32(x.data() + r + 64 + 16384 + 4, 7 + 1025);
       }},
      {"entry kind 1", [](std::vector<u8>& x, u64 r) { x[r + 8 + 12] = 1; }},
      {"entry kind 4", [](std::vector<u8>& x, u64 r) { x[r + 8 + 12] = 4; }},
      {"frame-time flag 2", [](std::vector<u8>& x, u64 r) { x[r + 16556] = 2; }},
      {"audio-driver flag 2", [](std::vector<u8>& x, u64 r) { x[r + 17586] = 2; }},
      {"decimal flag 2", [](std::vector<u8>& x, u64 r) { x[r + 8 + 22] = 2; }},
      {"port clock mapping flag 2", [](std::vector<u8>& x, u64 r) { x[r + 64 + 16432] = 2; }},
      {"bridge block magic", [](std::vector<u8>& x, u64 r) { x[r + 16560] ^= 1; }},
      // The CPU's clock and the console's 64 frames and a clock apart, either way
      // round: the console would walk the difference for hours.
      {"CPU clock far ahead of the console's",
       [](std::vector<u8>& x, u64 r) { wr64(x.data() + r + 8 + 40, rd64(x.data() + r + 16504) + kGapLimit + 1); }},
      {"console clock far ahead of the CPU's",
       [](std::vector<u8>& x, u64 r) { wr64(x.data() + r + 16504, rd64(x.data() + r + 8 + 40) + kGapLimit + 1); }},
  };
  for (const auto& c : cases) {
    std::vector<u8> bad = b;
    c.damage(bad, rec);
    EXPECT_FALSE(RtlRollbackLoadFromMemory(bad.data(), bad.size())) << c.name;
  }
  std::vector<u8> tiny(kExecutionChunkBytes);
  std::memcpy(tiny.data() + 4, b.data() + rec, kExecutionRecordBytes);
  EXPECT_FALSE(RtlRollbackLoadFromMemory(tiny.data(), tiny.size()));
  EXPECT_FALSE(RtlRollbackLoadFromMemory(nullptr, b.size()));
  EXPECT_TRUE(exec() == before);
  EXPECT_EQ(walk(), console);
  EXPECT_EQ(g_after_loads, 0) << "the title never saw a refused blob loaded";
}

// The clock gap's other edge: a CPU as far ahead as a record may hold (a long DMA
// ends a frame that way), or behind by as much, loads.
TEST_F(Rollback, ClocksAsFarApartAsTheLimitLoad) {
  for (bool cpu_ahead : {true, false}) {
    SCOPED_TRACE(cpu_ahead ? "CPU ahead" : "console ahead");
    exec_fill(5);
    if (cpu_ahead) g_cpu.master_clock = snes->masterClock + kGapLimit;
    else snes->masterClock = g_cpu.master_clock + kGapLimit;
    Exec saved = exec();
    std::vector<u8> b = blob();
    exec_fill(6);
    ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), b.size()));
    EXPECT_TRUE(exec() == saved);
  }
}

TEST_F(Rollback, RefusedTitleExtrasPutBackThePriorState) {
  std::vector<u8> b = blob();
  exec_fill(4);
  fill(4);
  g_extra[1] = 0x44;
  g_applied = 0x44;
  Exec before = exec();
  std::vector<u8> console = walk();
  u64 gen = RtlStateGeneration();
  g_rb_accept = false;
  EXPECT_FALSE(RtlRollbackLoadFromMemory(b.data(), b.size()));
  EXPECT_TRUE(exec() == before);
  EXPECT_EQ(walk(), console);
  EXPECT_EQ(RtlStateGeneration(), gen);
  EXPECT_EQ(g_extra[1], 0x44);
  EXPECT_EQ(g_applied, 0x44);  // what the title applied after the load is put back too

  // Extras present but the title has no hook to take them.
  title.rollback_extra_load = nullptr;
  EXPECT_FALSE(RtlRollbackLoadFromMemory(b.data(), b.size()));
  EXPECT_TRUE(exec() == before);
}

TEST_F(Rollback, BoundAddsTheTitlesBoundToTheReserve) {
  EXPECT_EQ(RtlRollbackSnapshotBound(), 1067149u);
  RtlSetStateExtraBound([]() -> u64 { return ~0ull; });
  EXPECT_EQ(RtlRollbackSnapshotBound(), ~0ull);
  RtlSetStateExtraBound(nullptr);
  // A buffer too small for the record after the snapshot fails the save.
  std::vector<u8> b(RtlSaveSnapshotToMemory(nullptr, 0) + kExecutionChunkBytes);
  EXPECT_EQ(RtlRollbackSaveToMemory(b.data(), b.size()), 0u);
  EXPECT_EQ(RtlRollbackSaveToMemory(nullptr, 0), 0u);
}

// The other side of each field's check: the last value a record may hold loads
// and is applied, where the value past it is refused (see the table above).
TEST_F(Rollback, EachFieldsLastGoodValueLoads) {
  struct Case {
    const char* name;
    void (*set)(std::vector<u8>&, u64 rec);
    bool (*applied)();
  };
  const Case cases[] = {
      {"entry kind 0", [](std::vector<u8>& x, u64 r) { x[r + 8 + 12] = 0; }, [] { return g_cpu.entry_kind == 0; }},
      {"entry kind 2", [](std::vector<u8>& x, u64 r) { x[r + 8 + 12] = 2; }, [] { return g_cpu.entry_kind == 2; }},
      {"frame time known", [](std::vector<u8>& x, u64 r) { x[r + 16556] = 1; },
       [] { return g_apu_frame_time_valid == 1; }},
      {"the interpreter drives the audio unit", [](std::vector<u8>& x, u64 r) { x[r + 17586] = 1; },
       [] { return g_interp_apu_driving == 1; }},
      {"refresh phase at a line's last cycle", [](std::vector<u8>& x, u64 r) { wr64(x.data() + r + 17592, 1363); },
       [] {
         u64 phase = 0, upto = 0;
         snes_refresh_state_get(&phase, &upto);
         return phase == 1363;
       }},
      // Every slot of the port queue taken: read and write counters a whole queue apart.
      {"port queue full",
       [](std::vector<u8>& x, u64 r) {
         wr32(x.data() + r + 64 + 16384, 7);
         wr32(x.data() + r + 64 + 16384 + 4, 7 + 1024);
       },
       nullptr},
      {"port clocks mapped", [](std::vector<u8>& x, u64 r) { x[r + 64 + 16432] = 1; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_fill(7);
    g_apu_frame_time_valid = 0;
    g_interp_apu_driving = 0;
    std::vector<u8> b = blob();
    u64 rec = b.size() - kExecutionRecordBytes;
    c.set(b, rec);
    exec_fill(8);
    ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), b.size()));
    if (c.applied) {
      EXPECT_TRUE(c.applied());
    }
    // Saved again, the record holds what was loaded.
    std::vector<u8> again = blob();
    ASSERT_EQ(again.size(), b.size());
    EXPECT_EQ(std::memcmp(again.data() + rec + 64 + 16384, b.data() + rec + 64 + 16384, 8), 0);
    EXPECT_EQ(again[rec + 8 + 12], b[rec + 8 + 12]);
    EXPECT_EQ(again[rec + 64 + 16432], b[rec + 64 + 16432]);
  }
  g_apu_frame_time_valid = 0;
  g_interp_apu_driving = 0;
}

// A save reports its length only when the whole blob fits: a buffer of exactly
// that length takes it, one byte less or one too small for the snapshot itself
// takes nothing and reports nothing.
TEST_F(Rollback, SaveFitsItsBufferExactlyOrReportsNothing) {
  const u64 n = blob().size();
  for (u64 capacity : {n, n - 1, (u64)kExecutionChunkBytes + 64}) {
    SCOPED_TRACE(capacity);
    std::vector<u8> b(capacity + 16, 0xA5);
    u64 got = RtlRollbackSaveToMemory(b.data(), capacity);
    EXPECT_EQ(got, capacity == n ? n : 0u);
    for (u64 i = capacity; i < b.size(); i++) ASSERT_EQ(b[i], 0xA5) << "byte " << i << " past the buffer";
  }
  // Without title extras the record alone follows the snapshot.
  title.rollback_extra_save = nullptr;
  title.rollback_extra_bound = nullptr;
  const u64 s = RtlSaveSnapshotToMemory(nullptr, 0);
  std::vector<u8> b(s + kExecutionChunkBytes);
  EXPECT_EQ(RtlRollbackSaveToMemory(b.data(), b.size()), s + kExecutionChunkBytes);
  EXPECT_EQ(rd32(b.data() + s), 0u);
  EXPECT_EQ(RtlRollbackSaveToMemory(b.data(), b.size() - 1), 0u);
}

class ExecutionChunk : public Rollback {
 protected:
  std::vector<u8> chunk() {
    std::vector<u8> c(RtlExecutionStateSize());
    StateStream s = state_stream_memory(c.data(), c.size(), true);
    RtlSaveExecutionState(&s);
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.position, c.size());
    return c;
  }
  bool read(std::vector<u8>& c) {
    StateStream s = state_stream_memory(c.data(), c.size(), false);
    return RtlLoadExecutionState(&s);
  }
};

TEST_F(ExecutionChunk, WrittenChunkValidatesAndApplies) {
  Exec saved = exec();
  std::vector<u8> c = chunk();
  ASSERT_EQ(c.size(), 18572u);
  EXPECT_TRUE(RtlValidateExecutionState(c.data(), c.size()));
  EXPECT_EQ(rd32(c.data()), kExecutionRecordBytes);
  exec_fill(5);
  ASSERT_TRUE(read(c));
  EXPECT_FALSE(exec() == saved);  // nothing applied by the read
  RtlApplyExecutionState();
  EXPECT_TRUE(exec() == saved);
  exec_fill(5);
  RtlApplyExecutionState();  // the holding area was emptied by the first apply
  EXPECT_FALSE(exec() == saved);
}

TEST_F(ExecutionChunk, ValidationAndOlderForm) {
  std::vector<u8> c = chunk();
  std::vector<u8> wram_slot = c;
  wram_slot[4 + 32] = 1;
  EXPECT_FALSE(RtlValidateExecutionState(wram_slot.data(), wram_slot.size()));
  EXPECT_FALSE(RtlValidateExecutionState(c.data(), c.size() - 1));

  // The 18,536-byte form carries version 6 and leaves the live frame clock.
  Exec saved = exec();
  std::vector<u8> old(c.begin(), c.begin() + 4 + kExecutionRecordOldBytes);
  wr32(old.data(), kExecutionRecordOldBytes);
  wr32(old.data() + 8, 6);
  exec_fill(6);
  u64 live_clock[4];
  std::memcpy(live_clock, g_apu_frame_clock, sizeof live_clock);
  ASSERT_TRUE(read(old));
  RtlApplyExecutionState();
  EXPECT_EQ(std::memcmp(g_apu_frame_clock, live_clock, sizeof live_clock), 0);
  EXPECT_EQ(g_cpu.A, saved.cpu.A);
  EXPECT_EQ(snes_frame_counter, saved.frames);

  struct Bad {
    const char* name;
    u32 length;
    u32 version;
    int mode_byte;
  };
  const Bad bad[] = {
      {"short form with version 7", kExecutionRecordOldBytes, 7, 1},
      {"full form with version 6", kExecutionRecordBytes, 6, 1},
      {"unknown length", 18000, 7, 1},
      {"mode byte 2", kExecutionRecordBytes, 7, 2},
  };
  for (const auto& b : bad) {
    std::vector<u8> x = c;
    wr32(x.data(), b.length);
    wr32(x.data() + 8, b.version);
    x[4 + 8 + 14] = (u8)b.mode_byte;
    exec_fill(7);
    Exec before = exec();
    EXPECT_FALSE(read(x)) << b.name;
    RtlApplyExecutionState();
    EXPECT_TRUE(exec() == before) << b.name;
  }
}

// The record is a stored format: each field at its offset, in its width,
// little-endian, with the gaps zero.
TEST_F(ExecutionChunk, RecordFieldsSitAtTheirOffsetsAndWidths) {
  g_cpu.A = 0x0201;
  g_cpu.X = 0x0403;
  g_cpu.Y = 0x0605;
  g_cpu.S = 0x0807;
  g_cpu.D = 0x0A09;
  g_cpu.DB = 0x0B;
  g_cpu.PB = 0x0C;
  g_cpu.entry_kind = 2;
  g_cpu.P = 0xE7;
  g_cpu.open_bus = 0x5D;
  g_cpu.cpu_cycles = 0x1112131415161718ull;
  g_cpu.master_clock = 0x2122232425262728ull;
  g_cpu.instruction_start = 0x3132333435363738ull;
  snes->masterClock = 0x4142434445464748ull;
  g_apu_pace_cycles_estimate = 0x5152535455565758ull;
  g_apu_last_sync_cycles = 0x6162636465666768ull;
  g_apu_last_sync_master = 0x7172737475767778ull;
  g_apu_frame_start_master = 0x8182838485868788ull;
  g_main_cpu_cycles_estimate = 0x9192939495969798ull;
  snes_frame_counter = 0xA1A2A3A4u;
  g_apu_frame_time_valid = 1;
  snes_refresh_state_set(0x0123, 0xB1B2B3B4B5B6B7B8ull);
  for (int i = 0; i < 4; i++) g_apu_frame_clock[i] = 0xC1C2C3C4C5C6C700ull + (u64)i;
  std::vector<u8> c = chunk();
  const u8* r = c.data() + 4;

  struct Field {
    u32 offset, width;
    u64 value;
  };
  const Field fields[] = {
      {0, 4, 0x53524252},  // "RBRS"
      {4, 4, 7},
      {8, 2, 0x0201},
      {10, 2, 0x0403},
      {12, 2, 0x0605},
      {14, 2, 0x0807},
      {16, 2, 0x0A09},
      {18, 1, 0x0B},
      {19, 1, 0x0C},
      {20, 1, 2},
      {21, 1, 0xE7},
      {31, 1, 0x5D},
      {32, 8, 0},  // the WRAM pointer slot of a chunk
      {40, 8, 0x1112131415161718ull},
      {48, 8, 0x2122232425262728ull},
      {56, 8, 0x3132333435363738ull},
      {16504, 8, 0x4142434445464748ull},
      {16512, 8, 0x5152535455565758ull},
      {16520, 8, 0x6162636465666768ull},
      {16528, 8, 0x7172737475767778ull},
      {16536, 8, 0x8182838485868788ull},
      {16544, 8, 0x9192939495969798ull},
      {16552, 4, 0xA1A2A3A4u},
      {16556, 1, 1},
      {16557, 3, 0},
      {16560, 4, 0x49425253},  // "SRBI"
      {17587, 5, 0},
      {17592, 8, 0x0123},
      {17600, 8, 0xB1B2B3B4B5B6B7B8ull},
      {17609, 7, 0},
      {18536, 8, 0xC1C2C3C4C5C6C700ull},
      {18560, 8, 0xC1C2C3C4C5C6C703ull},
  };
  for (const Field& f : fields) {
    u64 v = 0;
    for (u32 i = 0; i < f.width; i++) v |= (u64)r[f.offset + i] << (8 * i);
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  // The bridge block's unused tail is zero.
  for (u32 i = 16560 + kBridgeStateBlockSize; i < 17584; i++) ASSERT_EQ(r[i], 0u) << "offset " << i;
}

TEST_F(Rollback, ProducerCursorRewinds) {
  u32 at = RtlAudioProducerCursor();
  RtlAudioRewindProducer(at + 40);
  EXPECT_EQ(RtlAudioProducerCursor(), at + 40);
  RtlAudioRewindProducer(at);
  EXPECT_EQ(RtlAudioProducerCursor(), at);
}

TEST_F(Rollback, RingBlankedSnapshotHoldsAnEmptyRingAndKeepsTheLiveOne) {
  Dsp* dsp = snes->apu->dsp;
  DspOutputRingSnapshot live;
  dsp->ring.frames[5][0] = 1234;
  dsp_output_ring_save(dsp, &live);
  std::vector<u8> b(RtlRollbackSnapshotBound());
  u64 n = RtlNetplaySnapshotToMemory(b.data(), b.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(RtlNetplaySnapshotHashedBytes(n), n - kExecutionRecordBytes);
  DspOutputRingSnapshot after;
  dsp_output_ring_save(dsp, &after);
  EXPECT_EQ(std::memcmp(&live, &after, sizeof live), 0);
  ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), n));
  // A rollback load keeps the host's ring; an ordinary load takes the blank one.
  b.resize(n);
  u64 s = n - kExecutionChunkBytes - 1;
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(b.data(), s));
  EXPECT_EQ(dsp->ring.frames[5][0], 0);
}

// The audio unit's port schedule comes back from a rollback blob field for
// field: every queued write's stamp, port and value, both counters, the five
// clocks and the mapping flag.
TEST_F(Rollback, ThePortScheduleComesBackFieldForField) {
  auto pattern = [](u32 seed) {
    static ApuPortSchedule s;
    std::memset(&s, 0, sizeof s);
    for (u32 i = 0; i < kApuPortQueueSize; i++) {
      s.entries[i].stamp = 0x100000000ull * seed + 3 * i;
      s.entries[i].port = (u8)((i + seed) & 3);
      s.entries[i].value = (u8)(i * 7 + seed);
    }
    s.queueRead = 5 * seed;
    s.queueWrite = 5 * seed + 17;
    s.portClock = 0x1111111111ull * seed;
    s.guestBase = 0x2222222222ull * seed;
    s.apuBase = 0x3333333333ull * seed;
    s.lastGuestStamp = 0x4444444444ull * seed;
    s.lastApuStamp = 0x5555555555ull * seed;
    s.clockMapped = (u8)(seed & 1);
    return s;
  };
  const ApuPortSchedule saved = pattern(1);
  apu_port_sched_restore(snes->apu, &saved);
  std::vector<u8> b = blob();
  const ApuPortSchedule other = pattern(2);
  apu_port_sched_restore(snes->apu, &other);
  ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), b.size()));
  static ApuPortSchedule got;
  apu_port_sched_save(snes->apu, &got);
  for (u32 i = 0; i < kApuPortQueueSize; i++) {
    ASSERT_EQ(got.entries[i].stamp, saved.entries[i].stamp) << "entry " << i;
    ASSERT_EQ(got.entries[i].port, saved.entries[i].port) << "entry " << i;
    ASSERT_EQ(got.entries[i].value, saved.entries[i].value) << "entry " << i;
  }
  EXPECT_EQ(got.queueRead, saved.queueRead);
  EXPECT_EQ(got.queueWrite, saved.queueWrite);
  EXPECT_EQ(got.portClock, saved.portClock);
  EXPECT_EQ(got.guestBase, saved.guestBase);
  EXPECT_EQ(got.apuBase, saved.apuBase);
  EXPECT_EQ(got.lastGuestStamp, saved.lastGuestStamp);
  EXPECT_EQ(got.lastApuStamp, saved.lastApuStamp);
  EXPECT_EQ(got.clockMapped, saved.clockMapped);
}

// The rest of the record comes back too: the ROM speed select, the last HDMA
// enable mask, the HDMA channels waiting for their start-of-frame set-up and
// every byte of the picture unit's residue (its sprite-address latch and the
// widescreen sprite history).
TEST_F(Rollback, TheBusHdmaAndPictureUnitResidueComeBack) {
  PpuRollbackResidue residue;
  for (u32 i = 0; i < sizeof residue.bytes; i++) residue.bytes[i] = (u8)(i * 13 + 7);
  residue.bytes[1] = 1;  // two flags, kept as 0 or 1
  residue.bytes[2] = 0;
  ppu_rb_residue_set(snes->ppu, &residue);
  ppu_rb_residue_get(snes->ppu, &residue);  // as the unit holds it (the gaps read back zero)
  ASSERT_NE(residue.bytes[sizeof residue.bytes - 1], 0);
  g_memsel = 1;
  g_ostrelvane_last_hdmaen = 0x5A;
  dma_hdma_pending_init_set(snes->dma, 0xA5);
  std::vector<u8> b = blob();

  PpuRollbackResidue other;
  std::memset(other.bytes, 0, sizeof other.bytes);
  ppu_rb_residue_set(snes->ppu, &other);
  g_memsel = 0;
  g_ostrelvane_last_hdmaen = 0;
  dma_hdma_pending_init_set(snes->dma, 0);
  ASSERT_TRUE(RtlRollbackLoadFromMemory(b.data(), b.size()));
  EXPECT_EQ(g_memsel, 1);
  EXPECT_EQ(g_ostrelvane_last_hdmaen, 0x5A);
  EXPECT_EQ(dma_hdma_pending_init_get(snes->dma), 0xA5);
  PpuRollbackResidue got;
  ppu_rb_residue_get(snes->ppu, &got);
  for (u32 i = 0; i < sizeof got.bytes; i++) ASSERT_EQ(got.bytes[i], residue.bytes[i]) << "residue byte " << i;
  g_memsel = 0;
  g_ostrelvane_last_hdmaen = 0;
}

}  // namespace

// ---- guest scopes ----

namespace {

struct ScopeWork {
  Snes* snes;
  int checkpoints;  // calls of the checkpoint the function makes
  int reached;
};

bool scribble(void* user) {
  auto* w = static_cast<ScopeWork*>(user);
  w->snes->wram[10] ^= 0xFF;
  w->snes->line = 3;
  g_cpu.A = 0xDEAD;
  snes_frame_counter += 5;
  EXPECT_TRUE(RtlGuestScopeActive());
  for (int i = 0; i < w->checkpoints; i++) {
    RtlGuestScopeCheckpoint();
    w->reached++;
  }
  return true;
}

// Translated code checks the watchdog after every instruction; inside a scope each
// check is one of the scope's checkpoints.
bool watchdog_checks(void* user) {
  auto* w = static_cast<ScopeWork*>(user);
  for (int i = 0; i < w->checkpoints; i++) {
    WatchdogCheck();
    w->reached++;
  }
  return true;
}

bool refuse_frame(u32*) { return false; }

class GuestScope : public Rollback {
 protected:
  void SetUp() override {
    Rollback::SetUp();
    // A frame entry marks the calling thread as the guest's main thread.
    title.pre_frame_input_filter = refuse_frame;
    RtlRunFrame(0);
  }
};

TEST_F(GuestScope, EveryEffectIsDiscarded) {
  Exec before = exec();
  std::vector<u8> console = walk();
  ScopeWork w{snes, 3, 0};
  EXPECT_TRUE(RtlGuestScopeRun(scribble, &w, 10));
  EXPECT_EQ(w.reached, 3);
  EXPECT_FALSE(RtlGuestScopeActive());
  EXPECT_TRUE(exec() == before);
  EXPECT_EQ(walk(), console);
}

TEST_F(GuestScope, BudgetEndsTheScopeAndStillDiscards) {
  Exec before = exec();
  std::vector<u8> console = walk();
  ScopeWork w{snes, 100, 0};
  EXPECT_FALSE(RtlGuestScopeRun(scribble, &w, 4));
  EXPECT_EQ(w.reached, 3);  // the fourth checkpoint jumps out
  EXPECT_TRUE(exec() == before);
  EXPECT_EQ(walk(), console);
  ScopeWork checks{snes, 20, 0};
  EXPECT_FALSE(RtlGuestScopeRun(watchdog_checks, &checks, 5));
  EXPECT_EQ(checks.reached, 4) << "the watchdog's checks spend the scope's budget";
  EXPECT_FALSE(RtlGuestScopeRun(scribble, &w, 0));
  EXPECT_FALSE(RtlGuestScopeRun(nullptr, &w, 5));
}

bool count_call(void* user) {
  ++*static_cast<int*>(user);
  return true;
}

// A scope opens only on the guest's main thread, between frames, with the console
// whole and no scope already open; a refused scope never calls its function.
TEST_F(GuestScope, RefusedWhereItCouldNotDiscardItsEffects) {
  struct Case {
    const char* name;
    void (*enter)(Snes*);
    void (*leave)(Snes*);
  };
  static decltype(Snes::dma) s_dma;
  static decltype(Snes::ppu) s_ppu;
  const Case cases[] = {
      {"no DMA unit", [](Snes* s) { s_dma = s->dma, s->dma = nullptr; }, [](Snes* s) { s->dma = s_dma; }},
      {"no picture unit", [](Snes* s) { s_ppu = s->ppu, s->ppu = nullptr; }, [](Snes* s) { s->ppu = s_ppu; }},
      {"inside a translated call", [](Snes*) { g_recomp_stack_top = 1; }, [](Snes*) { g_recomp_stack_top = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    c.enter(snes);
    EXPECT_FALSE(RtlGuestScopeRun(count_call, &calls, 5));
    c.leave(snes);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(RtlGuestScopeActive());
    EXPECT_TRUE(RtlGuestScopeRun(count_call, &calls, 5));  // the same scope opens once put back
    EXPECT_EQ(calls, 1);
  }
  {
    SCOPED_TRACE("another thread");
    int calls = 0;
    bool opened = true;
    std::thread([&] { opened = RtlGuestScopeRun(count_call, &calls, 5); }).join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(calls, 0);
  }
  {
    SCOPED_TRACE("a scope inside a scope");
    struct Nest {
      int inner_calls = 0;
      bool inner_opened = true;
    } nest;
    EXPECT_TRUE(RtlGuestScopeRun(
        [](void* u) {
          auto* n = static_cast<Nest*>(u);
          n->inner_opened = RtlGuestScopeRun(count_call, &n->inner_calls, 5);
          return true;
        },
        &nest, 5));
    EXPECT_FALSE(nest.inner_opened);
    EXPECT_EQ(nest.inner_calls, 0);
    EXPECT_FALSE(RtlGuestScopeActive());
  }
}

}  // namespace
