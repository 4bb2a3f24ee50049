// APU pacing: the master-clock to APU-cycle mapping, frame boundaries, port
// writes reaching a sound program at the right moment, the periodic flush, the
// full-queue path, the catch-up limit, the estimate path, observers and the
// high-level upload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "audio_test_console.h"
#include "guest/io_regs.h"
#include "snes/apu_trace.h"
#include "snes/cart.h"
#include "tests/support/rom_builder.h"

using audiotest::AudioConsole;

namespace {

class ApuSync : public AudioConsole {};

struct TargetCase {
  bool extended;
  u32 frame_counter;
  u64 frame_start_master;  // fixed: g_apu_frame_start_master; extended: g_apu_frame_clock[0]
  u64 frame_start_apu;     // extended only: g_apu_frame_clock[1]
  u64 master;
  u64 expected;
};

TEST_F(ApuSync, TargetTable) {
  const TargetCase cases[] = {
      // Fixed frames: counter x 17,088 plus the elapsed time, clamped to one frame.
      {false, 5, 1000, 0, 1000 + 400000, 102527},
      {false, 5, 1000, 0, 1000, 85440},
      {false, 5, 1000, 0, 1000 + 178684, 85440 + 8544},
      {false, 5, 1000, 0, 1000 + 357367, 85440 + 17087},
      {false, 0, 1000, 0, 1000 + 20, 0},
      {false, 0, 1000, 0, 1000 + 21, 1},
      {false, 5, 1000, 0, 999, 85440},  // clock behind the frame start
      // Extended: follows the measured length, never below the frame start.
      {true, 0, 1000, 50000, 500, 50000},
      {true, 0, 1000, 50000, 1000, 50000},
      {true, 0, 1000, 50000, 1000 + 357368, 50000 + 17088},
      {true, 0, 1000, 50000, 1000 + 10 * 357368, 50000 + 170880},
      {true, 0, 1000, 50000, 1000 + 400000, 50000 + 19126},
      {true, 7, 0, 0, 357368ull * 1000000, 17088ull * 1000000},
  };
  for (const TargetCase& c : cases) {
    g_extended_frame_timing = c.extended;
    snes_frame_counter = c.frame_counter;
    g_apu_frame_start_master = c.frame_start_master;
    g_apu_frame_clock[0] = c.frame_start_master;
    g_apu_frame_clock[1] = c.frame_start_apu;
    EXPECT_EQ(rtl_apu_target_for_master(c.master), c.expected)
        << "extended=" << c.extended << " master=" << c.master;
  }
}

TEST_F(ApuSync, FrameBoundaryAdvancesTheApuByTheFramesLength) {
  struct Case {
    u64 master_elapsed;
    u64 expected_cycles;
  };
  // The console stands still here: a short frame still advances one nominal frame;
  // a long one its measured length.
  const Case cases[] = {{357368, 17088}, {100000, 17088}, {2 * 357368, 34176}, {357368 * 3 / 2, 25632}};
  g_extended_frame_timing = 1;
  for (const Case& c : cases) {
    rtl_apu_frame_begin();
    u64 before = apu->portClock;
    u64 start = g_apu_frame_clock[1];
    g_cpu.master_clock += c.master_elapsed;
    snes_frame_counter++;
    rtl_apu_frame_boundary();
    EXPECT_EQ(g_apu_frame_clock[3], c.expected_cycles);
    EXPECT_EQ(g_apu_frame_clock[2], start + c.expected_cycles);
    EXPECT_EQ(apu->portClock - before, c.expected_cycles) << "elapsed " << c.master_elapsed;
    EXPECT_DOUBLE_EQ(RtlLastFramePeriods(), (double)c.expected_cycles / 17088.0);
  }
  // The next frame starts where the last boundary ended.
  rtl_apu_frame_begin();
  EXPECT_EQ(g_apu_frame_clock[1], g_apu_frame_clock[2]);

  // Fixed frames: the boundary target is the frame count x 17,088.
  g_extended_frame_timing = 0;
  EXPECT_DOUBLE_EQ(RtlLastFramePeriods(), 1.0);
  snes_frame_counter = 10;
  rtl_apu_frame_begin();
  u64 before = apu->portClock;
  snes_frame_counter = 11;
  rtl_apu_frame_boundary();
  EXPECT_EQ(apu->portClock - before, 11 * 17088 - (17088 + 17088 + 34176 + 25632));
}

// Each catch-up tells the audio trace what it ran and whether a frame boundary
// made it, with the CPU side marked as the producer while it runs.
std::vector<std::pair<int, u64>> s_guest_syncs;
int s_producer_during = -1;
TEST_F(ApuSync, CatchUpsReachTheTraceWithTheirKind) {
  const AudioTraceHooks saved = g_audio_trace_hooks;
  s_guest_syncs.clear();
  g_audio_trace_hooks.onGuestSync = [](int frame_boundary, u64 cycles) {
    s_guest_syncs.push_back({frame_boundary, cycles});
  };
  g_audio_trace_hooks.setProducer = [](int tag) { s_producer_during = tag; };
  g_audio_trace_hooks.onSample = [](i16, i16, bool, u32) {
    if (s_producer_during != 1) s_guest_syncs.push_back({-1, 0});
  };
  begin_frame(true);
  snes_frame_counter = 1;
  WriteReg(0x2140, 0x55);  // maps the queue
  g_cpu.master_clock += 357368 / 2;
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
  EXPECT_EQ(s_producer_during, 0);
  g_cpu.master_clock += 357368 / 2;
  snes_frame_counter++;
  rtl_apu_frame_boundary();
  g_audio_trace_hooks = saved;
  ASSERT_EQ(s_guest_syncs.size(), 2u) << "one entry per catch-up, every sample made with the CPU side producing";
  EXPECT_EQ(s_guest_syncs[0], std::make_pair(0, (u64)17088 / 2));
  EXPECT_EQ(s_guest_syncs[1], std::make_pair(1, (u64)17088 / 2));
}

// The beam decides whether a short frame took console time: one in which it began a
// vertical blank keeps to its length (the frame after a DMA that ran past vertical
// blank is short by what that one overran); one that never got there is padded.
TEST_F(ApuSync, ShortFrameThatReachedVblankKeepsItsLength) {
  constexpr u64 kVblank = 225ull * 1364;  // master clock of the first vertical blank
  struct Case {
    u64 start;  // master clock at the frame's start, the beam following it
    u64 end;
    u64 expected_cycles;
    const char* what;
  };
  const Case cases[] = {
      {kVblank - 100000, kVblank, 100000 * 17088 / 357368, "ends on vertical blank"},
      {kVblank - 50000, kVblank + 50000, 100000 * 17088 / 357368, "crosses it"},
      {kVblank - 1, kVblank + 1000, 1001 * 17088 / 357368, "starts one clock before it"},
      {kVblank, kVblank + 100000, 17088, "starts on it and never reaches the next"},
      {kVblank, kVblank, 17088, "a clock standing still"},
      {kVblank + 1000, kVblank + 1000 + 357368, 17088, "a whole frame"},
  };
  g_extended_frame_timing = 1;
  for (const Case& c : cases) {
    snes_reset(snes, true);
    g_cpu.master_clock = snes->masterClock = 0;
    snes_sync_master_clock(snes, c.start);
    g_cpu.master_clock = c.start;
    rtl_apu_frame_begin();
    u64 before = apu->portClock;
    snes_sync_master_clock(snes, c.end);
    g_cpu.master_clock = c.end;
    rtl_apu_frame_boundary();
    EXPECT_EQ(g_apu_frame_clock[3], c.expected_cycles) << c.what;
    EXPECT_EQ(apu->portClock - before, c.expected_cycles) << c.what;
  }
}

// A sound program that counts timer 2 steps (16 APU cycles each) in $10/$11 and
// logs every new value of input port 0 with the count at $0300/$0400/$0500 + n.
const u8 kPortLogger[] = {
    0x8F, 0x01, 0xFC,        // mov $FC,#1      timer 2 target 1
    0x8F, 0x04, 0xF1,        // mov $F1,#4      timer 2 on, boot ROM off
    0xCD, 0x00,              // mov X,#0
    0x8F, 0x00, 0x10,        // mov $10,#0
    0x8F, 0x00, 0x11,        // mov $11,#0
    0x8F, 0x00, 0x12,        // mov $12,#0
    0xE4, 0xFF,              // loop: mov A,$FF
    0x60,                    // clrc
    0x84, 0x10,              // adc A,$10
    0xC4, 0x10,              // mov $10,A
    0xE4, 0x11,              // mov A,$11
    0x88, 0x00,              // adc A,#0
    0xC4, 0x11,              // mov $11,A
    0xE4, 0xF4,              // mov A,$F4
    0x64, 0x12,              // cmp A,$12
    0xF0, 0xED,              // beq loop
    0xC4, 0x12,              // mov $12,A
    0xD5, 0x00, 0x03,        // mov $0300+X,A
    0xE4, 0x10,              // mov A,$10
    0xD5, 0x00, 0x04,        // mov $0400+X,A
    0xE4, 0x11,              // mov A,$11
    0xD5, 0x00, 0x05,        // mov $0500+X,A
    0x3D,                    // inc X
    0x2F, 0xDB,              // bra loop
};

TEST_F(ApuSync, SoundProgramSeesPortWritesAtTheMasterClocksTheyWereMade) {
  std::memcpy(apu->audioRam + 0x0200, kPortLogger, sizeof kPortLogger);
  apu->spc->pc = 0x0200;
  g_extended_frame_timing = 1;
  snes_frame_counter = 1;

  // Writes spread over three frames of different lengths, some of them made
  // while the APU stands far behind (it only runs at boundaries, reads and
  // periodic flushes).
  std::vector<u64> write_master;
  u64 frame_master = 0;
  const u64 lengths[] = {357368, 420000, 380000};  // none shorter than a nominal frame
  u8 value = 1;
  for (int f = 0; f < 3; f++) {
    g_cpu.master_clock = frame_master;
    rtl_apu_frame_begin();
    if (f == 0) {
      // Let the program set up its timer before the first write.
      g_cpu.master_clock = frame_master + 5000;
      RtlApuLock();
      rtl_sync_apu_to_cpu_locked();
      RtlApuUnlock();
    }
    for (u64 at = 20000; at < lengths[f]; at += 47000) {
      g_cpu.master_clock = frame_master + at;
      WriteReg(0x2140, value++);
      write_master.push_back(g_cpu.master_clock);
      if (value % 3 == 0) (void)ReadReg(0x2141);  // a port read catches the APU up
    }
    g_cpu.master_clock = frame_master + lengths[f];
    snes_frame_counter++;
    rtl_apu_frame_boundary();
    frame_master += lengths[f];
  }

  const u8* ram = apu->audioRam;
  ASSERT_EQ(write_master.size(), (size_t)(value - 1));
  auto count_at = [&](size_t i) { return (u64)(ram[0x0400 + i] | ram[0x0500 + i] << 8); };
  for (size_t i = 0; i < write_master.size(); i++) ASSERT_EQ(ram[0x0300 + i], i + 1) << "log entry " << i;
  // The logged timer counts, turned back into master clocks relative to the
  // first write, fall within a few dozen APU cycles of the CPU's clocks.
  for (size_t i = 1; i < write_master.size(); i++) {
    double apu_cycles = (double)(count_at(i) - count_at(0)) * 16.0;
    double seen_master = (double)write_master[0] + apu_cycles * 357368.0 / 17088.0;
    EXPECT_NEAR(seen_master, (double)write_master[i], 96.0 * 357368.0 / 17088.0) << "write " << i;
  }
}

TEST_F(ApuSync, PeriodicFlushDistance) {
  struct Case {
    const char* env;  // null: unset
    u64 expected;
  };
  const Case cases[] = {{nullptr, 1024}, {"0", 0}, {"-5", 0}, {"0x10", 16}, {"010", 8}, {"300", 300}};
  for (const Case& c : cases) {
    if (c.env)
      setenv("OSTRELVANE_LLE_APU_FLUSH_THRESH", c.env, 1);
    else
      unsetenv("OSTRELVANE_LLE_APU_FLUSH_THRESH");
    rtl_apu_reload_switches();
    EXPECT_EQ(rtl_apu_periodic_flush_threshold(), c.expected) << (c.env ? c.env : "unset");
  }

  // Flush distance 0: every committed instruction brings the APU up, once the
  // timeline is active, a frame has run and the queue is mapped.
  setenv("OSTRELVANE_LLE_APU_FLUSH_THRESH", "0", 1);
  rtl_apu_reload_switches();
  begin_frame(true);
  rtl_apu_pace_check();
  EXPECT_EQ(apu->portClock, 0u) << "frame counter 0: no flush";
  snes_frame_counter = 1;
  rtl_apu_pace_check();
  EXPECT_FALSE(rtl_apu_absolute_periodic_enabled()) << "queue not mapped yet";
  WriteReg(0x2140, 0x55);  // maps the queue
  EXPECT_TRUE(rtl_apu_absolute_periodic_enabled());
  snes_frame_counter = 0;
  EXPECT_FALSE(rtl_apu_absolute_periodic_enabled()) << "frame counter 0, queue mapped";
  snes_frame_counter = 1;
  for (int i = 1; i <= 5; i++) {
    g_cpu.master_clock += 2100;  // a little over 100 APU cycles
    rtl_apu_pace_check();
    EXPECT_EQ(g_apu_last_sync_master, g_cpu.master_clock);
    EXPECT_EQ(apu->portClock, rtl_apu_target_for_master(g_cpu.master_clock));
  }

  // The default distance: 1,023 master cycles after the last flush is too soon.
  unsetenv("OSTRELVANE_LLE_APU_FLUSH_THRESH");
  rtl_apu_reload_switches();
  u64 last = g_apu_last_sync_master;
  g_cpu.master_clock = last + 1023;
  rtl_apu_pace_check();
  EXPECT_EQ(g_apu_last_sync_master, last);
  g_cpu.master_clock = last + 1024;
  rtl_apu_pace_check();
  EXPECT_EQ(g_apu_last_sync_master, last + 1024);

  setenv("OSTRELVANE_INTERP_NOAPU", "1", 1);
  rtl_apu_reload_switches();
  EXPECT_FALSE(rtl_apu_absolute_periodic_enabled());
  unsetenv("OSTRELVANE_INTERP_NOAPU");
  rtl_apu_reload_switches();
}

TEST_F(ApuSync, WriteIntoAFullQueueRunsSingleCyclesUntilItFits) {
  begin_frame(true);
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // maps the queue at the APU's position
  RtlApuUnlock();
  u64 start = apu->portClock;
  g_cpu.master_clock += 357368 / 4;  // 4,272 APU cycles ahead of the APU
  u64 due = start + rtl_apu_target_for_master(g_cpu.master_clock);
  for (u32 i = 0; i < kApuPortQueueSize; i++) WriteReg(0x2141, (u8)i);
  EXPECT_EQ(apu_portQueueDepth(apu), kApuPortQueueSize);
  EXPECT_EQ(apu->portClock, start) << "queued writes do not run the APU";
  WriteReg(0x2142, 0xAB);
  EXPECT_EQ(apu->portClock, due + 1) << "single cycles until the writes due at the stamp were applied";
  EXPECT_EQ(apu->portsIn[1], (u8)(kApuPortQueueSize - 1));
  EXPECT_EQ(apu_portQueueDepth(apu), 1u);
}

TEST_F(ApuSync, CatchUpStopsAfterItsBudgetAndDropsTheLockBetweenSlices) {
  static int s_releases = 0;
  s_releases = 0;
  rtl_apu_set_release_hook([] { s_releases++; });
  rtl_apu_set_producer_active(true);
  begin_frame(true);
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // maps the queue
  RtlApuLock();                  // held twice: every level is dropped between slices
  g_cpu.master_clock += 357368ull * 100;  // 100 frames: more than the budget
  testing::internal::CaptureStderr();
  u64 before = apu->portClock;
  rtl_sync_apu_to_cpu_locked();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(RtlApuLockDepth(), 2);
  RtlApuUnlock();
  RtlApuUnlock();
  rtl_apu_set_producer_active(false);
  rtl_apu_set_release_hook(nullptr);
  EXPECT_EQ(apu->portClock - before, 17088u + 1031488u) << "left where it got to";
  EXPECT_EQ(err, "[apu] CPU-port guest-clock sync timed out\n");
  EXPECT_EQ(s_releases, 1031488 / 17088 + 1 + 1) << "one release per slice, then the outermost unlock";

  // The next catch-up continues from there and reaches the target.
  RtlApuLock();
  testing::internal::CaptureStderr();
  rtl_sync_apu_to_cpu_locked();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  RtlApuUnlock();
  EXPECT_EQ(apu->portClock - before, 100u * 17088u);
}

TEST_F(ApuSync, WithoutATimelinePortAccessesRunTheApuByTheirDebt) {
  // Seven port accesses owe 7 x 256 x 2 / 7 = 512 APU cycles at scale 1; the
  // scale is OSTRELVANE_APU_TOUCH_CYCLES / 256, 1 when unset, empty or not positive.
  const std::pair<const char*, double> scales[] = {{nullptr, 512}, {"", 512},  {"0", 512},
                                                   {"-256", 512},  {"512", 1024}, {"128", 256}};
  for (auto [env, debt] : scales) {
    if (env)
      setenv("OSTRELVANE_APU_TOUCH_CYCLES", env, 1);
    else
      unsetenv("OSTRELVANE_APU_TOUCH_CYCLES");
    rtl_apu_reload_switches();
    rtl_apu_reset_timeline();
    snes->apuCyclesOwed = 0;
    g_apu_pace_cycles_estimate += 7 * 256;
    rtl_accumulate_apu_catchup();
    EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, debt) << (env ? env : "unset");
    EXPECT_EQ(g_apu_last_sync_cycles, g_apu_pace_cycles_estimate);
  }
  unsetenv("OSTRELVANE_APU_TOUCH_CYCLES");
  rtl_apu_reload_switches();
  snes->apuCyclesOwed = 512;

  // The engine accounting time itself: nothing is added.
  static const i32 kDriving = 1;
  rtl_apu_set_engine_driving_flag(&kDriving);
  g_apu_pace_cycles_estimate += 256;
  rtl_accumulate_apu_catchup();
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 512.0);
  rtl_apu_set_engine_driving_flag(nullptr);

  // A write without a timeline catches the debt up and is visible at once.
  snes->apuCyclesOwed = 0;
  g_apu_last_sync_cycles = g_apu_pace_cycles_estimate;
  u64 before = apu->portClock;
  g_apu_pace_cycles_estimate += 7 * 256;
  RtlApuWrite(0x2143, 0x9C);
  EXPECT_EQ(apu->portsIn[3], 0x9C);
  EXPECT_EQ(apu_portQueueDepth(apu), 0u);
  EXPECT_GE(apu->portClock - before, 512u);
}

TEST_F(ApuSync, WallClockKeepAliveWhileNobodyDrains) {
  rtl_accumulate_apu_catchup();  // first call: only remembers the time
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  rtl_accumulate_apu_catchup();
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 32.0 * 1024) << "at most 32 ms of wall time per call";

  // A consumer that reads the ring keeps the APU on port time only.
  snes->apuCyclesOwed = 0;
  append_constant(10, 0, 0);
  dsp_advance(dsp, 5);
  rtl_accumulate_apu_catchup();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  rtl_accumulate_apu_catchup();
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 0.0);

  // A reset timeline forgets the ring position as well: the ring having moved since
  // the last call before it is no sign of a consumer after it.
  rtl_apu_reset_timeline();
  dsp_advance(dsp, 5);
  rtl_accumulate_apu_catchup();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  rtl_accumulate_apu_catchup();
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 32.0 * 1024) << "no consumer seen since the reset";
}

int s_write_calls[2];
int consume_write(u16, u8) { return ++s_write_calls[0], 1; }
int pass_write(u16, u8) { return ++s_write_calls[1], 0; }
int set_read_42(u16, u8* v) { return *v = 0x42, 1; }
int set_read_99(u16, u8* v) { return *v = 0x99, 0; }
std::vector<int> s_order;
template <int I>
int ordered(u16, u8) {
  s_order.push_back(I);
  return 0;
}
bool s_scope = false;
bool scope_probe() { return s_scope; }

TEST_F(ApuSync, PortObserversAndGuestScopes) {
  // Port accesses here catch the APU up by the wall time since the last one;
  // on a slow machine that is enough for the boot program to write its $AA/$BB
  // greeting over the ports the test sets. Let it reach its wait for $CC first,
  // after which it writes no port.
  for (int i = 0; i < 40000; i++) apu_cycle(apu);
  ASSERT_EQ(apu->portsOut[1], 0xBB) << "boot program waiting";
  // Write observers: all run, any consumes.
  EXPECT_FALSE(RtlAddApuPortObserver(nullptr));
  ASSERT_TRUE(RtlAddApuPortObserver(pass_write));
  ASSERT_TRUE(RtlAddApuPortObserver(consume_write));
  ASSERT_TRUE(RtlAddApuPortObserver(pass_write)) << "already present";
  std::memset(s_write_calls, 0, sizeof s_write_calls);
  apu->portsIn[0] = 0;
  WriteReg(0x2140, 0x77);
  EXPECT_EQ(apu->portsIn[0], 0) << "consumed";
  EXPECT_EQ(s_write_calls[0], 1);
  EXPECT_EQ(s_write_calls[1], 1);
  EXPECT_TRUE(rtl_apu_port_observers_filter(0x2140, 1));
  RtlRemoveApuPortObserver(consume_write);
  EXPECT_FALSE(rtl_apu_port_observers_filter(0x2140, 1));
  WriteReg(0x2140, 0x77);
  EXPECT_EQ(apu->portsIn[0], 0x77);

  // The list holds eight; removal keeps the order of the rest.
  RtlRemoveApuPortObserver(pass_write);
  s_order.clear();
  RtlApuPortWriteObserver list[9] = {ordered<0>, ordered<1>, ordered<2>, ordered<3>, ordered<4>,
                                     ordered<5>, ordered<6>, ordered<7>, ordered<8>};
  for (int i = 0; i < 8; i++) ASSERT_TRUE(RtlAddApuPortObserver(list[i]));
  EXPECT_FALSE(RtlAddApuPortObserver(list[8])) << "full";
  RtlRemoveApuPortObserver(list[2]);
  rtl_apu_port_observers_filter(0x2140, 0);
  EXPECT_EQ(s_order, (std::vector<int>{0, 1, 3, 4, 5, 6, 7}));
  for (auto fn : list) RtlRemoveApuPortObserver(fn);

  // Read observers run in order and a non-zero result stops the chain.
  apu->portsOut[1] = 0x10;
  ASSERT_TRUE(RtlAddApuPortReadObserver(set_read_99));
  EXPECT_EQ(ReadReg(0x2141), 0x99);
  ASSERT_TRUE(RtlAddApuPortReadObserver(set_read_42));
  EXPECT_EQ(rtl_apu_port_observers_read(0x2141, 0x10), 0x42);
  RtlRemoveApuPortReadObserver(set_read_99);
  ASSERT_TRUE(RtlAddApuPortReadObserver(set_read_99));
  EXPECT_EQ(rtl_apu_port_observers_read(0x2141, 0x10), 0x42) << "stopped before the later observer";
  RtlRemoveApuPortReadObserver(set_read_99);
  RtlRemoveApuPortReadObserver(set_read_42);
  EXPECT_EQ(ReadReg(0x2141), 0x10);

  // Inside a guest scope writes are dropped before any observer and read
  // observers are skipped.
  rtl_apu_set_guest_scope_probe(scope_probe);
  s_scope = true;
  ASSERT_TRUE(RtlAddApuPortReadObserver(set_read_42));
  std::memset(s_write_calls, 0, sizeof s_write_calls);
  ASSERT_TRUE(RtlAddApuPortObserver(pass_write));
  RtlApuWrite(0x2140, 0x12);
  EXPECT_EQ(apu->portsIn[0], 0x77);
  EXPECT_EQ(s_write_calls[1], 0);
  EXPECT_TRUE(rtl_apu_port_observers_filter(0x2140, 0));
  EXPECT_EQ(rtl_apu_port_observers_read(0x2141, 0x10), 0x10);
  s_scope = false;
  RtlRemoveApuPortObserver(pass_write);
  RtlRemoveApuPortReadObserver(set_read_42);
  rtl_apu_set_guest_scope_probe(nullptr);
}

// A peek answers only where a read would see the port as the APU left it: a read
// observer could change the byte on its way.
TEST_F(ApuSync, PortPeekStandsAsideWhileAReadObserverIsInstalled) {
  apu->portsOut[2] = 0x3C;
  u8 v = 0;
  ASSERT_TRUE(rtl_apu_port_peek(2, &v));
  EXPECT_EQ(v, 0x3C);
  ASSERT_TRUE(RtlAddApuPortReadObserver(set_read_99));
  EXPECT_FALSE(rtl_apu_port_peek(2, &v));
  RtlRemoveApuPortReadObserver(set_read_99);
  EXPECT_TRUE(rtl_apu_port_peek(2, &v));
}

// A reset timeline starts the APU's guest time again at the next frame's start;
// how far the catch-ups before the reset got is forgotten.
TEST_F(ApuSync, AfterATimelineResetTheApuCountsFromTheNewFramesStart) {
  begin_frame(true);
  snes_frame_counter = 1;
  WriteReg(0x2140, 0x55);  // maps the queue
  g_cpu.master_clock += 357368 / 2;
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // the old timeline reached 8,544
  RtlApuUnlock();

  snes_reset(snes, true);
  rtl_apu_reset_timeline();
  ASSERT_FALSE(rtl_apu_port_queue_mapped());
  begin_frame(true);
  u64 before = apu->portClock;
  g_cpu.master_clock += 357368;
  WriteReg(0x2140, 0x66);  // maps the queue again, at the new frame's start
  snes_frame_counter++;
  rtl_apu_frame_boundary();
  // (The unit ends its last instruction: a few cycles past the target at most.)
  EXPECT_NEAR((double)(apu->portClock - before), 17088.0, 12.0) << "one whole frame from the new frame's start";
}

// The audio unit may be taken away while a long catch-up has the lock dropped;
// the catch-up then ends there without reporting a time-out.
Snes* s_vanishing_console = nullptr;
TEST_F(ApuSync, AUnitGoneWhileTheCatchUpDroppedTheLockEndsItQuietly) {
  s_vanishing_console = snes;
  rtl_apu_set_producer_active(true);
  begin_frame(true);
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // maps the queue
  rtl_apu_set_release_hook([] { s_vanishing_console->apu = nullptr; });
  g_cpu.master_clock += 357368ull * 100;  // more than one slice
  testing::internal::CaptureStderr();
  rtl_sync_apu_to_cpu_locked();
  std::string err = testing::internal::GetCapturedStderr();
  rtl_apu_set_release_hook(nullptr);
  const bool gone = snes->apu == nullptr;
  snes->apu = apu;
  RtlApuUnlock();
  rtl_apu_set_producer_active(false);
  EXPECT_TRUE(gone);
  EXPECT_EQ(err, "");
  EXPECT_EQ(RtlApuLockDepth(), 0);
}

class SpcUpload : public ApuSync {
 protected:
  // A LoROM image whose bank $01 ($01:8000) holds the stream; its pointer at $0010.
  void load(const std::vector<u8>& stream, u32 at = 0x018000) {
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x20000);
    for (size_t i = 0; i < stream.size(); i++) b.put8(at + (u32)i, stream[i]);
    b.header(zvtest::RomHeaderSpec{});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(snes_loadRom(snes, b.image.data(), (u32)b.image.size()));
    testing::internal::GetCapturedStderr();
    g_rom = snes->cart->rom;
    g_cpu.D = 0;
    g_ram[0x10] = (u8)at;
    g_ram[0x11] = (u8)(at >> 8);
    g_ram[0x12] = (u8)(at >> 16);
  }
  void TearDown() override {
    g_rom = nullptr;
    ApuSync::TearDown();
  }
};

TEST_F(SpcUpload, BlocksWrapInsideAudioRamAndTheStartAddressIsEntered) {
  // Block 1: 4 bytes at $FFFE (wraps to $0000); block 2: 2 bytes at $0400; start $0400.
  load({4, 0, 0xFE, 0xFF, 0xA1, 0xA2, 0xA3, 0xA4, 2, 0, 0x00, 0x04, 0x5A, 0x5B, 0, 0, 0x00, 0x04});
  g_cpu.A = 0x1234;
  g_cpu.z = 0;
  g_cpu.n = 1;
  apu->spc->sp = 0;            // the boot program has not set its stack yet
  snes->apuCyclesOwed = 3000;  // owed to the boot program, not to what replaces it
  ASSERT_TRUE(RtlHandleSpcUpload(0x10));
  EXPECT_EQ(apu->spc->sp, 0xEF);
  EXPECT_DOUBLE_EQ(snes->apuCyclesOwed, 0.0);
  EXPECT_EQ(apu->audioRam[0xFFFE], 0xA1);
  EXPECT_EQ(apu->audioRam[0xFFFF], 0xA2);
  EXPECT_EQ(apu->audioRam[0x0000], 0xA3);
  EXPECT_EQ(apu->audioRam[0x0001], 0xA4);
  EXPECT_EQ(apu->audioRam[0x0400], 0x5A);
  EXPECT_EQ(apu->audioRam[0x0401], 0x5B);
  EXPECT_EQ(apu->spc->pc, 0x0400);
  EXPECT_EQ(apu->iplEnabled, 0);
  EXPECT_EQ(g_cpu.A, 0);
  EXPECT_EQ(g_cpu.z, 1);
  EXPECT_EQ(g_cpu.n, 0);
}

TEST_F(SpcUpload, LiveUploadEntersTheProgramThroughTheBootProtocol) {
  // The boot program running from audio RAM, as after a sound driver jumped back
  // to it: the live path has to hand-shake rather than poke the processor.
  std::memcpy(apu->audioRam + 0xFFC0, bootRom, sizeof bootRom);
  apu->iplEnabled = 0;
  apu->spc->pc = 0xFFC0;
  // At $0400: mov $F4,#$5A; bra $
  load({5, 0, 0x00, 0x04, 0x8F, 0x5A, 0xF4, 0x2F, 0xFE, 0, 0, 0x00, 0x04});
  ASSERT_TRUE(RtlUploadSpcImageFromDpLive(0x10));
  EXPECT_EQ(apu->audioRam[0x0400], 0x8F);
  for (int i = 0; i < 4; i++) EXPECT_EQ(apu->portsIn[i], 0) << "ports cleared after the terminator";
  apu_runCycles(apu, 200);
  EXPECT_EQ(apu->portsOut[0], 0x5A) << "the uploaded program runs";
}

TEST_F(SpcUpload, AStreamRunningOffTheRomIsRefusedWithoutTouchingAudioRam) {
  // The only block claims 0x100 bytes but the ROM ends 8 bytes after its header.
  std::vector<u8> stream = {0x00, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 6, 7, 8};
  load(stream, 0x038000 + 0x8000 - (u32)stream.size());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RtlUploadSpcImageFromDp(0x10));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[apu] bad SPC upload stream at 03:FFF4"), std::string::npos) << err;
  for (u32 a = 0x0500; a < 0x0600; a++) ASSERT_EQ(apu->audioRam[a], 0);
  EXPECT_EQ(RtlApuLockDepth(), 0);
}

TEST_F(SpcUpload, AStreamEndingOnTheRomsLastByteIsTaken) {
  const std::vector<u8> stream = {2, 0, 0x00, 0x05, 0xC1, 0xC2, 0, 0, 0x00, 0x05};
  load(stream, 0x038000 + 0x8000 - (u32)stream.size());
  ASSERT_TRUE(RtlUploadSpcImageFromDp(0x10));
  EXPECT_EQ(apu->audioRam[0x0500], 0xC1);
  EXPECT_EQ(apu->audioRam[0x0501], 0xC2);
}

// At most 512 blocks: one more refuses the whole stream before anything is written.
TEST_F(SpcUpload, AStreamHoldsAtMost512Blocks) {
  for (u32 blocks : {513u, 512u}) {
    std::vector<u8> stream;
    for (u32 i = 0; i < blocks; i++) {
      const u16 address = (u16)(0x1000 + i);
      stream.insert(stream.end(), {1, 0, (u8)address, (u8)(address >> 8), (u8)(i | 1)});
    }
    stream.insert(stream.end(), {0, 0, 0x00, 0x10});
    load(stream);
    testing::internal::CaptureStderr();
    const bool ok = RtlUploadSpcImageFromDp(0x10);
    testing::internal::GetCapturedStderr();
    if (blocks == 513) {
      EXPECT_FALSE(ok);
      for (u32 a = 0x1000; a < 0x1000 + 513; a++) ASSERT_EQ(apu->audioRam[a], 0) << "nothing written";
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(apu->audioRam[0x1000 + 511], (u8)(511 | 1));
      EXPECT_EQ(apu->audioRam[0x1000 + 512], 0);
    }
  }
}

// The stream's pointer is read at D + dp inside bank 0, as a direct-page access.
TEST_F(SpcUpload, TheStreamPointerIsReadWhereTheDirectPageWraps) {
  load({1, 0, 0x00, 0x06, 0xD7, 0, 0, 0x00, 0x06});
  g_cpu.D = 0xFFF0;
  ASSERT_TRUE(RtlUploadSpcImageFromDp(0x20));  // $FFF0 + $20 wraps to $0010
  EXPECT_EQ(apu->audioRam[0x0600], 0xD7);
}

// An upload into a running sound driver (boot program gone, not live) leaves the
// processor where it is and the input ports clear.
TEST_F(SpcUpload, AnUploadIntoARunningDriverClearsTheInputPorts) {
  load({1, 0, 0x00, 0x07, 0xE3, 0, 0, 0x00, 0x07});
  apu->iplEnabled = 0;
  apu->spc->pc = 0x1234;
  for (int i = 0; i < 4; i++) apu->portsIn[i] = (u8)(0x11 * (i + 1));
  ASSERT_TRUE(RtlUploadSpcImageFromDp(0x10));
  EXPECT_EQ(apu->audioRam[0x0700], 0xE3);
  EXPECT_EQ(apu->spc->pc, 0x1234);
  for (int i = 0; i < 4; i++) EXPECT_EQ(apu->portsIn[i], 0) << "port " << i;
}

// An upload mid-frame puts the APU at the CPU's time (the program starts there,
// however far behind the unit stood): a port write made right after it reaches
// the uploaded program at once, not as if the frame had just begun.
TEST_F(SpcUpload, APortWriteRightAfterAnUploadMidFrameReachesTheProgramAtOnce) {
  std::vector<u8> stream = {(u8)sizeof kPortLogger, 0, 0x00, 0x02};
  stream.insert(stream.end(), kPortLogger, kPortLogger + sizeof kPortLogger);
  stream.insert(stream.end(), {0, 0, 0x00, 0x02});
  load(stream);
  begin_frame(true);
  snes_frame_counter = 1;
  g_cpu.master_clock += 357368 / 2;
  ASSERT_TRUE(RtlUploadSpcImageFromDp(0x10));
  WriteReg(0x2140, 0x01);
  g_cpu.master_clock += 357368 / 2;
  snes_frame_counter++;
  rtl_apu_frame_boundary();
  ASSERT_EQ(apu->audioRam[0x0300], 0x01) << "the program logged the write";
  const u64 seen_after = (u64)(apu->audioRam[0x0400] | apu->audioRam[0x0500] << 8) * 16;
  EXPECT_LT(seen_after, 96u) << "APU cycles between the program's start and the write reaching it";
}

}  // namespace
