// Audio unit: port queue, timers and register map, span scheduling against single
// cycles, savestate range checks, and a main-CPU upload through the boot program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host/diag/audio_trace.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"
#include "snes/spc.h"
#include "tests/snes/apu_handle.h"
#include "tests/support/state_image.h"

namespace {

using apu_test::ApuPtr;
using apu_test::make_apu;

// Puts a program at `at`, hides the boot ROM and starts the SPC700 there.
void load_program(Apu* apu, u16 at, const std::vector<u8>& code) {
  std::memcpy(apu->audioRam + at, code.data(), code.size());
  apu->iplEnabled = 0;
  apu->spc->pc = at;
  apu->spcCyclesLeft = 0;
}

// Starts the SPC700 on a port-wait loop with A = $80: `code` at `at`, or for `at` 0
// the boot program's own wait at $FFCF.
void start_wait(Apu* apu, u16 at, const std::vector<u8>& code) {
  if (at) {
    load_program(apu, at, code);
  } else {
    apu->spc->pc = 0xFFCF;
    apu->iplEnabled = 1;
  }
  apu->spc->a = 0x80;
}

std::vector<u8> save_image(Apu* apu) { return zvtest::saved_image(apu, apu_saveload); }

// Everything that defines the unit's future: the savestate image plus what it
// leaves out (queue, clocks, mapping, the instruction's cycle count).
std::vector<u8> full_state(Apu* apu) {
  std::vector<u8> v = save_image(apu);
  auto put = [&](const void* p, size_t n) {
    const u8* b = static_cast<const u8*>(p);
    v.insert(v.end(), b, b + n);
  };
  ApuPortSchedule sched;
  apu_port_sched_save(apu, &sched);
  put(&sched, sizeof sched);
  put(&apu->spc->opCycles, 1);
  put(&apu->dsp->outputSuppressed, 1);
  return v;
}

Apu* clone(const Apu* src) {
  Apu* a = apu_init();
  Spc* spc = a->spc;
  Dsp* dsp = a->dsp;
  std::memcpy(a, src, sizeof(Apu));
  a->spc = spc;
  a->dsp = dsp;
  std::memcpy(spc, src->spc, sizeof(Spc));
  spc->apu = a;
  std::memcpy(dsp, src->dsp, sizeof(Dsp));
  dsp->audioRam = a->audioRam;
  dsp->shadow = nullptr;
  dsp->voiceFilter = nullptr;
  return a;
}

// The reference for the scheduler's shortcuts: single cycles with an instruction
// hook installed, so every instruction runs and no wait shortcut takes any time.
void note_instruction(const Spc*, u16) {}
void instruction_cycles(Apu* apu, u64 n) {
  auto saved = g_audio_trace_hooks.onSpcInstruction;
  g_audio_trace_hooks.onSpcInstruction = note_instruction;
  for (u64 i = 0; i < n; i++) apu_cycle(apu);
  g_audio_trace_hooks.onSpcInstruction = saved;
}

}  // namespace

// ---- port queue --------------------------------------------------------------------

TEST(ApuPortQueue, FullQueueRefusesWithoutChange) {
  ApuPtr apu = make_apu();
  for (u32 i = 0; i < 1024; i++) ASSERT_TRUE(apu_schedulePortWrite(apu.get(), i & 3, (u8)i, 100 + i));
  EXPECT_EQ(apu_portQueueDepth(apu.get()), 1024u);
  ApuPortSchedule before;
  apu_port_sched_save(apu.get(), &before);
  EXPECT_FALSE(apu_schedulePortWrite(apu.get(), 1, 0x55, 5000));
  ApuPortSchedule after;
  apu_port_sched_save(apu.get(), &after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  apu_cycle(apu.get());  // the first entry is due at once and makes room
  EXPECT_TRUE(apu_schedulePortWrite(apu.get(), 1, 0x55, 5000));
}

TEST(ApuPortQueue, FirstWriteAfterResetOrClearIsDueAtOnce) {
  ApuPtr apu = make_apu();
  apu_runCycles(apu.get(), 500);
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 2, 0x40 + round, 123456789));
    apu_cycle(apu.get());
    EXPECT_EQ(apu->portsIn[2], 0x40 + round);
    EXPECT_EQ(apu_portQueueDepth(apu.get()), 0u);
    apu_clearPortQueue(apu.get());
    EXPECT_EQ(apu->clockMapped, 0);
  }
}

TEST(ApuPortQueue, StampsFollowTheGuestClockAndNeverGoBack) {
  ApuPtr apu = make_apu();
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 0, 1, 1000));  // maps 1000 -> portClock 0
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 0, 2, 1100));  // due at 100
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 1, 3, 900));   // clock went back: re-based, not before 100
  EXPECT_EQ(apu->portQueue[1].stamp, 100u);
  EXPECT_EQ(apu->portQueue[2].stamp, 100u);
  apu_runCycles(apu.get(), 100);
  EXPECT_EQ(apu->portsIn[0], 1);
  EXPECT_EQ(apu->portsIn[1], 0);
  apu_cycle(apu.get());
  EXPECT_EQ(apu->portsIn[0], 2);
  EXPECT_EQ(apu->portsIn[1], 3);
  // A write stamped behind the APU lands at the current clock.
  apu_runCycles(apu.get(), 1000);
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 3, 9, 1200));
  EXPECT_EQ(apu->portQueue[3].stamp, apu->portClock);
}

TEST(ApuPortQueue, SameStampWritesApplyInOrderInOneCycle) {
  ApuPtr apu = make_apu();
  // The SPC700 reads port 0 into $10 every instruction.
  load_program(apu.get(), 0x0200, {0xE4, 0xF4, 0xC4, 0x10, 0x2F, 0xFA});
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 0, 0x11, 50));
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 0, 0x22, 50));
  apu_cycle(apu.get());
  EXPECT_EQ(apu_portQueueDepth(apu.get()), 0u);
  apu_runCycles(apu.get(), 40);
  EXPECT_EQ(apu->audioRam[0x10], 0x22);
}

TEST(ApuPortQueue, RunFunctionsAndBudgets) {
  ApuPtr apu = make_apu();
  // Unmapped, or a stamp before the base: nothing runs.
  EXPECT_TRUE(apu_runToGuestCycle(apu.get(), 5000, 100));
  EXPECT_EQ(apu->portClock, 0u);
  EXPECT_TRUE(apu_runUntilPortQueueEmpty(apu.get(), 0));

  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 0, 1, 1000));
  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 1, 2, 1300));
  EXPECT_TRUE(apu_runToGuestCycle(apu.get(), 999, 100));
  EXPECT_EQ(apu->portClock, 0u);
  EXPECT_FALSE(apu_runUntilPortQueueEmpty(apu.get(), 0));

  // Running to a stamp before the last write still applies every queued write.
  EXPECT_FALSE(apu_runToGuestCycle(apu.get(), 1100, 50));
  EXPECT_EQ(apu->portClock, 50u);
  EXPECT_TRUE(apu_runToGuestCycle(apu.get(), 1100, 17088));
  EXPECT_EQ(apu_portQueueDepth(apu.get()), 0u);
  EXPECT_EQ(apu->portsIn[1], 2);
  EXPECT_GE(apu->portClock, 301u);

  ASSERT_TRUE(apu_schedulePortWrite(apu.get(), 2, 7, 2000));
  EXPECT_TRUE(apu_runUntilPortQueueEmpty(apu.get(), 17088));
  EXPECT_EQ(apu->portsIn[2], 7);
}

TEST(ApuPortQueue, ScheduleSaveRestoreRoundTrips) {
  ApuPtr apu = make_apu();
  for (int i = 0; i < 5; i++) apu_schedulePortWrite(apu.get(), i, (u8)(i * 3), 700 + i * 40);
  apu_runCycles(apu.get(), 90);
  ApuPortSchedule s1;
  apu_port_sched_save(apu.get(), &s1);
  ApuPtr other = make_apu();
  apu_port_sched_restore(other.get(), &s1);
  ApuPortSchedule s2;
  apu_port_sched_save(other.get(), &s2);
  EXPECT_EQ(std::memcmp(&s1, &s2, sizeof s1), 0);
  apu_port_sched_save(apu.get(), nullptr);  // null pointers do nothing
  apu_port_sched_restore(nullptr, &s1);
}

// ---- register map and timers ------------------------------------------------------

TEST(ApuRegisters, ReadsWritesAndDspWindow) {
  ApuPtr apu = make_apu();
  Apu* a = apu.get();
  for (u16 r : {0xF0, 0xF1, 0xFA, 0xFB, 0xFC}) {
    apu_cpuWrite(a, r, 0x01);
    EXPECT_EQ(apu_cpuRead(a, r), 0) << std::hex << r;
    EXPECT_EQ(a->audioRam[r], 0x01) << "every write also reaches RAM";
  }
  apu_cpuWrite(a, 0xF2, 0x0C);
  apu_cpuWrite(a, 0xF3, 0x5A);
  EXPECT_EQ(a->dsp->mainVolLeft, 0x5A);
  EXPECT_EQ(apu_cpuRead(a, 0xF3), 0x5A);
  apu_cpuWrite(a, 0xF2, 0x8C);  // index >= $80: RAM only
  apu_cpuWrite(a, 0xF3, 0x11);
  EXPECT_EQ(a->dsp->mainVolLeft, 0x5A);
  EXPECT_EQ(apu_cpuRead(a, 0xF3), 0x5A) << "reads use the index & $7F";
  EXPECT_EQ(a->audioRam[0xF3], 0x11);

  a->portsIn[0] = 0xAB;
  a->portsIn[3] = 0xCD;
  apu_cpuWrite(a, 0xF4, 0x77);
  EXPECT_EQ(apu_cpuRead(a, 0xF4), 0xAB) << "each direction has its own latch";
  EXPECT_EQ(a->portsOut[0], 0x77);
  apu_cpuWrite(a, 0xF1, 0x30);  // clears both input pairs
  EXPECT_EQ(a->portsIn[0], 0);
  EXPECT_EQ(a->portsIn[3], 0);
  EXPECT_EQ(a->iplEnabled, 0);
  a->audioRam[0xFFC0] = 0x99;
  EXPECT_EQ(apu_cpuRead(a, 0xFFC0), 0x99);
  apu_cpuWrite(a, 0xF1, 0x80);
  EXPECT_EQ(apu_cpuRead(a, 0xFFC0), bootRom[0]);
  apu_cpuWrite(a, 0xF8, 0x42);
  EXPECT_EQ(apu_cpuRead(a, 0xF8), 0x42);
}

TEST(ApuTimers, TargetsCounterWrapAndEnable) {
  ApuPtr apu = make_apu();
  Apu* a = apu.get();
  apu->spc->stopped = 1;  // keep the SPC700 out of the way
  apu_cpuWrite(a, 0xFA, 0);  // timer 0: 256 steps
  apu_cpuWrite(a, 0xFC, 3);  // timer 2: 3 steps of 16 cycles
  apu_cpuWrite(a, 0xF1, 0x05);
  // Steps fall on cycles 0, 128, ...: the 256th comes with cycle 128 * 255.
  apu_runCycles(a, 128 * 255);
  apu_settleTimers(a);
  EXPECT_EQ(a->timers[0].counter, 0);
  apu_runCycles(a, 1);
  apu_settleTimers(a);
  EXPECT_EQ(a->timers[0].counter, 1);
  // Timer 2 stepped on every 16th of those cycles, counting every third step, 4-bit.
  const int t2 = ((128 * 255 + 1 + 15) / 16) / 3 % 16;
  EXPECT_EQ(a->timers[2].counter, t2);
  EXPECT_EQ(apu_cpuRead(a, 0xFF), t2);
  EXPECT_EQ(apu_cpuRead(a, 0xFF), 0) << "the read clears it";

  // Re-writing an already-set enable bit keeps the timer's progress.
  apu_runCycles(a, 16);
  apu_settleTimers(a);
  u8 steps = a->timers[2].steps;
  ASSERT_NE(steps, 0);
  apu_cpuWrite(a, 0xF1, 0x05);
  EXPECT_EQ(a->timers[2].steps, steps);
  apu_cpuWrite(a, 0xF1, 0x01);
  apu_cpuWrite(a, 0xF1, 0x05);  // off then on: cleared
  EXPECT_EQ(a->timers[2].steps, 0);
  EXPECT_EQ(a->timers[2].counter, 0);
}

TEST(ApuTimers, StoreToCounterClearsItThroughItsRead) {
  // Each store form to a counter, then a halt: the forms that read their destination
  // first clear the counter they read; MOV (X)+,A, MOV dp,dp and MOVW's high byte
  // write without reading it.
  struct Case {
    const char* name;
    std::vector<u8> code;
    u8 want[3];  // counters 0-2 after, from 9, 5 and 7
  } cases[] = {
      {"MOV $FD,A", {0xC4, 0xFD}, {0, 5, 7}},
      {"MOV $FE,X", {0xD8, 0xFE}, {9, 0, 7}},
      {"MOV $FF,Y", {0xCB, 0xFF}, {9, 5, 0}},
      {"MOV !$00FD,A", {0xC5, 0xFD, 0x00}, {0, 5, 7}},
      {"MOV !$00FE,X", {0xC9, 0xFE, 0x00}, {9, 0, 7}},
      {"MOV !$00FF,Y", {0xCC, 0xFF, 0x00}, {9, 5, 0}},
      {"MOV $FE+X,A", {0xCD, 0x01, 0xD4, 0xFD}, {9, 0, 7}},
      {"MOV $FF+X,Y", {0xCD, 0x02, 0xDB, 0xFD}, {9, 5, 0}},
      {"MOV $FD,#imm", {0x8F, 0x12, 0xFD}, {0, 5, 7}},
      {"MOV (X)+,A at $FE", {0xCD, 0xFE, 0xAF}, {9, 5, 7}},
      {"MOV $FD,$10", {0xFA, 0x10, 0xFD}, {9, 5, 7}},
      {"MOVW $FD,YA", {0xDA, 0xFD}, {0, 5, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApuPtr apu = make_apu();
    Apu* a = apu.get();
    std::vector<u8> code = c.code;
    code.push_back(0xFF);
    load_program(a, 0x0200, code);
    a->timers[0].counter = 9;
    a->timers[1].counter = 5;
    a->timers[2].counter = 7;
    apu_runCycles(a, 24);
    ASSERT_EQ(a->spc->stopped, 1);
    for (int t = 0; t < 3; t++) EXPECT_EQ(a->timers[t].counter, c.want[t]) << "timer " << t;
  }
}

// The timers against a model of their own that steps them one cycle at a time: every
// counter the SPC700 reads is the model's at the read's cycle, with the targets and
// enables the program sets between reads, however the time is split into spans.
namespace {
struct ModelTimers {
  struct Timer {
    u32 prescale, steps, target, counter;
    bool enabled;
  } t[3];
  u64 clock;
  void advance(u64 to) {
    static const u32 kPeriod[3] = {128, 128, 16};
    for (; clock < to; clock++)
      for (int i = 0; i < 3; i++) {
        Timer& m = t[i];
        if (m.prescale == 0) {
          m.prescale = kPeriod[i];
          if (m.enabled && (m.steps = (m.steps + 1) & 255) == m.target) {
            m.steps = 0;
            m.counter = (m.counter + 1) & 15;
          }
        }
        m.prescale--;
      }
  }
};
struct TimerMismatch {
  u64 clock;
  u16 address;
  u8 got, want;
};
ModelTimers* s_model = nullptr;
const Apu* s_timed = nullptr;
std::vector<TimerMismatch>* s_mismatches = nullptr;
void follow_timer_access(u16 address, u8 value, bool write) {
  s_model->advance(s_timed->portClock);
  if (!write && address >= 0xFD) {
    ModelTimers::Timer& m = s_model->t[address - 0xFD];
    if (value != m.counter) s_mismatches->push_back({s_model->clock, address, value, (u8)m.counter});
    m.counter = 0;
  } else if (write && address == 0xF1) {
    for (int i = 0; i < 3; i++) {
      ModelTimers::Timer& m = s_model->t[i];
      const bool on = (value >> i) & 1;
      if (on && !m.enabled) m.steps = m.counter = 0;
      m.enabled = on;
    }
  } else if (write && address >= 0xFA && address <= 0xFC) {
    s_model->t[address - 0xFA].target = value;
  }
}
}  // namespace

TEST(ApuTimers, CountersReadAsATimerSteppedEveryCycleWouldLeaveThem) {
  struct Case {
    const char* name;
    std::vector<u8> code;
  } cases[] = {
      {"all three counters read in turn",
       {0x8F, 0x01, 0xFA, 0x8F, 0x03, 0xFB, 0x8F, 0x02, 0xFC, 0x8F, 0x07, 0xF1,  // targets 1, 3, 2; all on
        0xE4, 0xFD, 0xE4, 0xFE, 0xE4, 0xFF, 0x2F, 0xF8}},                       // mov a,$FD/$FE/$FF; bra
      {"every target moved every pass",
       {0x8F, 0x07, 0xF1,                                // all on
        0xE4, 0xFD, 0xE4, 0xFE, 0xE4, 0xFF,              // mov a,$FD/$FE/$FF
        0xAB, 0x10, 0xE4, 0x10, 0x28, 0x03, 0xBC,        // inc $10; a = ($10 & 3) + 1
        0xC4, 0xFA, 0xC4, 0xFB, 0xC4, 0xFC, 0x2F, 0xEB}},  // mov $FA/$FB/$FC,a; bra
      {"timers switched off and on between reads",
       {0x8F, 0x01, 0xFA, 0x8F, 0x03, 0xFC, 0x8F, 0x05, 0xF1,  // targets 1 and 3; timers 0 and 2 on
        0xE4, 0xFF, 0xE4, 0xFD,                               // mov a,$FF; mov a,$FD
        0xCD, 0x09, 0x1D, 0xD0, 0xFD,                         // mov x,#9; dec x; bne
        0x8F, 0x04, 0xF1,                                     // timer 0 off
        0xCD, 0x05, 0x1D, 0xD0, 0xFD,                         // mov x,#5; dec x; bne
        0x8F, 0x05, 0xF1,                                     // timer 0 on again: cleared
        0x2F, 0xEA}},                                         // bra to the reads
  };
  for (const Case& c : cases) {
    for (u32 seed = 1; seed <= 4; seed++) {
      std::mt19937 rng(seed);
      ApuPtr apu = make_apu();
      Apu* a = apu.get();
      load_program(a, 0x0200, c.code);
      a->cycleCounter = rng();
      for (int t = 0; t < 3; t++) a->timers[t].prescale = (u8)(rng() % (t == 2 ? 16 : 128));
      ModelTimers model{};
      for (int t = 0; t < 3; t++)
        model.t[t] = {a->timers[t].prescale, a->timers[t].steps, a->timers[t].target, a->timers[t].counter,
                      a->timers[t].enabled != 0};
      model.clock = a->portClock;
      std::vector<TimerMismatch> mismatches;
      s_model = &model;
      s_mismatches = &mismatches;
      s_timed = a;
      g_audio_trace_hooks.onSpcRegister = follow_timer_access;
      for (u64 done = 0; done < 40000;) {
        const u64 n = seed == 1 ? 1 : 1 + rng() % (seed * 60);
        apu_runCycles(a, n);
        done += n;
      }
      g_audio_trace_hooks.onSpcRegister = nullptr;
      ASSERT_TRUE(mismatches.empty()) << c.name << ", seed " << seed << ": " << mismatches.size()
                                      << " reads differ, the first at clock " << mismatches[0].clock << " of $"
                                      << std::hex << mismatches[0].address << ": " << (int)mismatches[0].got
                                      << " for " << (int)mismatches[0].want;
      // The timers themselves, once they have taken the time run.
      model.advance(a->portClock);
      apu_settleTimers(a);
      for (int t = 0; t < 3; t++) {
        EXPECT_EQ(a->timers[t].counter, model.t[t].counter) << c.name << " timer " << t;
        EXPECT_EQ(a->timers[t].steps, model.t[t].steps) << c.name << " timer " << t;
        EXPECT_EQ(a->timers[t].prescale, model.t[t].prescale) << c.name << " timer " << t;
      }
    }
  }
}

// ---- spans equal single cycles -------------------------------------------------------

TEST(ApuScheduler, RunCyclesEqualsSingleCyclesOnRandomPrograms) {
  for (u32 seed = 1; seed <= 24; seed++) {
    std::mt19937 rng(seed);
    ApuPtr a = make_apu();
    for (u32 i = 0; i < 0x10000; i++) a->audioRam[i] = (u8)rng();
    // Keep most runs awake; a few may halt to cover the halted path.
    if (seed % 6 != 0)
      for (u32 i = 0; i < 0x10000; i++)
        if (a->audioRam[i] == 0xEF || a->audioRam[i] == 0xFF) a->audioRam[i] = 0x00;
    a->iplEnabled = seed & 1;
    a->spc->pc = (u16)rng();
    a->spc->sp = (u8)rng();
    spc_setFlags(a->spc, (u8)rng());
    a->spcCyclesLeft = (u8)(rng() % 4);
    a->cycleCounter = rng();
    for (int t = 0; t < 3; t++) {
      a->timers[t].enabled = rng() & 1;
      a->timers[t].target = (u8)rng();
      a->timers[t].prescale = (u8)(rng() % (t == 2 ? 16 : 128));
    }
    // Voices and echo running from random RAM.
    dsp_write(a->dsp, 0x6C, 0x00);
    dsp_write(a->dsp, 0x4C, 0xFF);
    for (int v = 0; v < 8; v++) {
      dsp_write(a->dsp, v * 16 + 2, (u8)rng());
      dsp_write(a->dsp, v * 16 + 3, (u8)rng());
      dsp_write(a->dsp, v * 16 + 5, (u8)rng());
      dsp_write(a->dsp, v * 16 + 0, (u8)rng());
    }
    dsp_write(a->dsp, 0x0C, 0x7F);
    dsp_write(a->dsp, 0x4D, (u8)rng());
    dsp_write(a->dsp, 0x7D, 0x01);
    Apu* b = clone(a.get());
    ApuPtr bOwned(b);

    u64 guest = 10000;
    for (int i = 0; i < 40; i++) {
      guest += rng() % 600;
      u8 port = (u8)rng(), value = (u8)rng();
      apu_schedulePortWrite(a.get(), port, value, guest);
      apu_schedulePortWrite(b, port, value, guest);
    }
    // Compared after every chunk, so a write applied a cycle late shows too.
    u64 total = 30000;
    for (u64 done = 0; done < total;) {
      u64 n = 1 + rng() % 300;
      if (n > total - done) n = total - done;
      for (u64 i = 0; i < n; i++) apu_cycle(a.get());
      apu_runCycles(b, n);
      done += n;
      ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " after " << done << " cycles";
    }
  }
}

// Loops waiting on an input port pass their time without running their
// instructions: the same registers, timers, S-DSP output and port reads (each at
// its own cycle, as a read hook sees it) as a run one cycle at a time, until a
// port write ends the wait.
namespace {
struct PortRead {
  u8 port, value;
  u32 cycle;
};
std::vector<PortRead>* s_reads = nullptr;
const Apu* s_reading = nullptr;
void note_port_read(u8 port, u8 value) {
  if (s_reads) s_reads->push_back(PortRead{port, value, s_reading->cycleCounter});
}
}  // namespace

TEST(ApuScheduler, PortWaitLoopsMatchSingleCycles) {
  struct Case {
    const char* name;
    u16 at;  // 0: the boot program's own wait at $FFCF
    std::vector<u8> code;
    bool direct_page_one;
    bool echo_writes;  // over the loop's code
  };
  const Case cases[] = {
      {"boot program CMP dp,#imm / BNE", 0, {}, false, false},
      {"CMP dp,#imm / BNE", 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB}, false, true},
      {"MOV A,dp / CMP A,#imm / BNE", 0x0400, {0xE4, 0xF6, 0x68, 0x77, 0xD0, 0xFA}, false, false},
      {"MOV A,dp / BEQ", 0x0400, {0xE4, 0xF7, 0xF0, 0xFC}, false, false},
      {"MOV A,dp / BPL", 0x0400, {0xE4, 0xF4, 0x10, 0xFC}, false, false},
      {"CMP A,dp / BCS", 0x0400, {0x64, 0xF4, 0xB0, 0xFC}, false, false},
      {"direct page one reads RAM", 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB}, true, false},
  };
  // Each loop goes round on the first values of its port and leaves on a later
  // one ($F4 ends BPL and BCS at $90, the boot program's wait at $CC).
  const u8 values[4][5] = {{0x01, 0x10, 0x7F, 0x90, 0xCC},
                           {0x11, 0x22, 0x33, 0x44, 0x55},
                           {0x01, 0x02, 0x03, 0x77, 0x78},
                           {0x00, 0x00, 0x00, 0x01, 0x02}};
  std::vector<PortRead> reads_a, reads_b;
  auto saved_hook = g_audio_trace_hooks.onSpcPortRead;
  g_audio_trace_hooks.onSpcPortRead = note_port_read;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u32 seed = 1; seed <= 6; seed++) {
      std::mt19937 rng(seed);
      ApuPtr a = make_apu();
      start_wait(a.get(), c.at, c.code);
      a->spc->flagP = c.direct_page_one;
      a->cycleCounter = rng();
      for (int t = 0; t < 3; t++) {
        a->timers[t].enabled = 1;
        a->timers[t].target = (u8)rng();
        a->timers[t].prescale = (u8)(rng() % (t == 2 ? 16 : 128));
      }
      dsp_write(a->dsp, 0x6C, c.echo_writes ? 0x00 : 0x20);
      // With echo writes on, the echo buffer lies over the loop and rewrites it.
      dsp_write(a->dsp, 0x6D, c.echo_writes ? 0x04 : 0x20);
      dsp_write(a->dsp, 0x7D, 0x01);
      dsp_write(a->dsp, 0x0C, 0x7F);
      dsp_write(a->dsp, 0x00, 0x40);
      dsp_write(a->dsp, 0x04, 0x00);
      dsp_write(a->dsp, 0x4C, 0x01);
      Apu* b = clone(a.get());
      ApuPtr bOwned(b);
      reads_a.clear();
      reads_b.clear();
      u64 total = 40000;
      for (u64 done = 0; done < total;) {
        u64 n = 1 + rng() % 700;
        if (n > total - done) n = total - done;
        s_reads = &reads_a, s_reading = a.get();
        instruction_cycles(a.get(), n);
        s_reads = &reads_b, s_reading = b;
        apu_runCycles(b, n);
        done += n;
        ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " after " << done << " cycles";
        ASSERT_EQ(a->spc->opcode, b->spc->opcode);
        ASSERT_EQ(a->spc->busIndex, b->spc->busIndex);
        // The main CPU's writes land between spans, as the console's catch-ups place them.
        if (done / 7000 != (done - n) / 7000 && done / 7000 <= 5)
          for (u8 port = 0; port < 4; port++) {
            apu_writePortNow(a.get(), port, values[port][done / 7000 - 1]);
            apu_writePortNow(b, port, values[port][done / 7000 - 1]);
          }
      }
      s_reads = nullptr;
      ASSERT_EQ(reads_a.size(), reads_b.size());
      for (size_t i = 0; i < reads_a.size(); i++) {
        ASSERT_EQ(reads_a[i].port, reads_b[i].port) << "read " << i;
        ASSERT_EQ(reads_a[i].value, reads_b[i].value) << "read " << i;
        ASSERT_EQ(reads_a[i].cycle, reads_b[i].cycle) << "read " << i;
      }
      if (!c.direct_page_one && !c.echo_writes) {
        EXPECT_GT(reads_a.size(), 1000u);
      }
    }
  }
  g_audio_trace_hooks.onSpcPortRead = saved_hook;
}

// Catch-ups a few cycles long split the passes of a wait loop at every cycle of
// them: each fixed span length from 1 to past two passes, started at each offset,
// leaves the unit as single cycles do, while the port keeps the loop going round.
TEST(ApuScheduler, PortWaitSplitAtEveryCycleMatchesSingleCycles) {
  struct Case {
    const char* name;
    std::vector<u8> code;
  };
  const Case cases[] = {
      {"CMP dp,#imm / BNE", {0x78, 0x5A, 0xF5, 0xD0, 0xFB}},
      {"MOV A,dp / CMP A,#imm / BNE", {0xE4, 0xF6, 0x68, 0x77, 0xD0, 0xFA}},
      {"MOV A,dp / BEQ", {0xE4, 0xF7, 0xF0, 0xFC}},
      {"CMP A,dp / BCS", {0x64, 0xF4, 0xB0, 0xFC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u64 len = 1; len <= 20; len++) {
      for (u64 offset = 0; offset < 10; offset++) {
        ApuPtr a = make_apu();
        load_program(a.get(), 0x0400, c.code);
        a->spc->a = 0x80;
        a->portsIn[0] = 0x01;  // CMP A,dp: A at or above the port sets the carry
        a->cycleCounter = (u32)(len * 37 + offset * 5);
        dsp_write(a->dsp, 0x6C, 0x20);  // no echo writes over the loop's code
        for (int t = 0; t < 3; t++) {
          a->timers[t].enabled = 1;
          a->timers[t].target = (u8)(t + 2);
        }
        Apu* b = clone(a.get());
        ApuPtr bOwned(b);
        instruction_cycles(a.get(), offset);
        apu_runCycles(b, offset);
        for (u64 done = offset, span = 0; done < 300; done += len, span++) {
          instruction_cycles(a.get(), len);
          apu_runCycles(b, len);
          if (span % 4 == 3 || done + len >= 300) {
            ASSERT_EQ(full_state(a.get()), full_state(b)) << "span " << len << " from " << offset << " at " << done;
          }
        }
        ASSERT_LT(a->spc->pc, 0x0400 + c.code.size()) << "the loop went round";
      }
    }
  }
}

// Between two catch-ups the console, a loaded state or a tool may change what a
// wait loop does next: its code, the port, the boot ROM's mapping, the echo unit's
// writes, the registers, a hook. A span that starts anywhere in a pass afterwards
// runs as the instructions would.
namespace {
u32* s_register_calls = nullptr;
void count_register(u16, u8, bool) {
  if (s_register_calls) ++*s_register_calls;
}
}  // namespace

TEST(ApuScheduler, PortWaitFollowsChangesBetweenSpans) {
  struct Case {
    const char* name;
    u16 at;  // 0: the boot program's own wait at $FFCF, with a loop to itself behind it in RAM
    std::vector<u8> code;
    void (*change)(Apu*);
  };
  const Case cases[] = {
      {"compare value rewritten", 0x0400, {0xE4, 0xF4, 0x68, 0x77, 0xD0, 0xFA, 0x2F, 0xFE},
       [](Apu* a) { a->audioRam[0x0403] = 0x01; }},
      {"first instruction rewritten", 0x0400, {0xE4, 0xF4, 0x68, 0x77, 0xD0, 0xFA, 0x2F, 0xFE},
       [](Apu* a) { a->audioRam[0x0400] = 0xF4; }},  // mov a,dp+x
      {"branch rewritten to itself", 0x0400, {0xE4, 0xF4, 0x68, 0x77, 0xD0, 0xFA, 0x2F, 0xFE},
       [](Apu* a) { a->audioRam[0x0405] = 0xFE; }},
      {"port keeps it going round", 0x0400, {0xE4, 0xF4, 0xD0, 0xFC}, [](Apu* a) { apu_writePortNow(a, 0, 0x02); }},
      // The next pass starts with the carry the last one left, not the one its passes leave.
      {"port crosses the compare value", 0x0400, {0xE4, 0xF4, 0x68, 0x77, 0xD0, 0xFA},
       [](Apu* a) { apu_writePortNow(a, 0, 0x80); }},
      {"port ends it", 0x0400, {0x78, 0x01, 0xF4, 0xF0, 0xFB, 0x2F, 0xFE}, [](Apu* a) { apu_writePortNow(a, 0, 0x03); }},
      {"boot ROM hidden", 0, {}, [](Apu* a) { a->iplEnabled = 0; }},
      {"echo writes over the loop", 0x0400, {0x64, 0xF4, 0xB0, 0xFC},
       [](Apu* a) {
         dsp_write(a->dsp, 0x6D, 0x04);
         dsp_write(a->dsp, 0x6C, 0x00);
       }},
      {"registers changed", 0x0400, {0x64, 0xF4, 0xB0, 0xFC}, [](Apu* a) { a->spc->a = 0x00; }},
      {"register hook installed", 0x0400, {0xE4, 0xF4, 0xD0, 0xFC},
       [](Apu*) { g_audio_trace_hooks.onSpcRegister = count_register; }},
  };
  auto saved_hook = g_audio_trace_hooks.onSpcRegister;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u64 len : {2, 5, 13}) {
      for (u64 before = 3; before < 12; before++) {
        ApuPtr a = make_apu();
        if (c.at) {
          load_program(a.get(), c.at, c.code);
        } else {
          a->audioRam[0xFFCF] = 0x2F;  // bra * where the boot ROM's wait lies
          a->audioRam[0xFFD0] = 0xFE;
          a->spc->pc = 0xFFCF;
        }
        a->spc->a = 0x80;
        a->portsIn[0] = 0x01;
        a->cycleCounter = (u32)(len * 11 + before * 3);
        dsp_write(a->dsp, 0x6C, 0x20);
        dsp_write(a->dsp, 0x7D, 0x01);
        a->timers[2].enabled = 1;
        a->timers[2].target = 3;
        Apu* b = clone(a.get());
        ApuPtr bOwned(b);
        u32 calls_a = 0, calls_b = 0;
        for (u64 span = 0; span < 40; span++) {
          if (span == before) {
            c.change(a.get());
            c.change(b);
          }
          // The first span is long enough to find the wait and leaves inside a pass.
          const u64 n = span == 0 ? 23 : len;
          s_register_calls = &calls_a;
          instruction_cycles(a.get(), n);
          s_register_calls = &calls_b;
          apu_runCycles(b, n);
          s_register_calls = nullptr;
          ASSERT_EQ(full_state(a.get()), full_state(b)) << "span " << len << ", changed before span " << before
                                                        << ", after span " << span;
          ASSERT_EQ(a->spc->opcode, b->spc->opcode);
          ASSERT_EQ(calls_a, calls_b);
        }
        g_audio_trace_hooks.onSpcRegister = saved_hook;
      }
    }
  }
}

// The audio trace takes a wait loop's whole passes as one counted report of their
// reads: its statistics and events (each stamped with the samples produced at the
// time) are those of the same run one cycle at a time, one report per read, while
// the main CPU's writes between catch-ups change the port, keep it or end the loop.
namespace {
struct TraceRecord {
  AudioTraceStats stats;
  std::vector<AudioTraceEvent> events;
  std::vector<AudioTracePortEvent> port_events;
};
TraceRecord take_trace() {
  TraceRecord r;
  audio_trace_get_stats(&r.stats);
  r.events.resize(r.stats.event_count);
  r.events.resize(audio_trace_copy_events(0, (u32)r.events.size(), r.events.data(), nullptr));
  u64 total = 0;
  audio_trace_copy_port_events(0, 0, nullptr, nullptr, &total);
  r.port_events.resize(total);
  r.port_events.resize(audio_trace_copy_port_events(0, (u32)total, r.port_events.data(), nullptr, &total));
  return r;
}
}  // namespace

TEST(ApuScheduler, PortWaitReportsItsReadsToTheTraceAsSingleCyclesDo) {
  struct Case {
    const char* name;
    u16 at;  // 0: the boot program's own wait at $FFCF
    std::vector<u8> code;
  };
  const Case cases[] = {
      {"boot program CMP dp,#imm / BNE", 0, {}},
      {"MOV A,dp / CMP A,#imm / BNE", 0x0400, {0xE4, 0xF4, 0x68, 0x77, 0xD0, 0xFA}},
      {"MOV A,dp / BNE", 0x0400, {0xE4, 0xF4, 0xD0, 0xFC}},
      {"CMP A,dp / BCS", 0x0400, {0x64, 0xF4, 0xB0, 0xFC}},
  };
  // Port 0's values between catch-ups: repeated (fresh but unchanged), changed while
  // the loop goes on, then those that end it (BNE at $00, BCS at $90, the boot
  // program at $CC).
  const u8 values[] = {0x01, 0x01, 0x10, 0x10, 0x7F, 0x00, 0x90, 0xCC};
  const AudioTraceHooks saved = g_audio_trace_hooks;
  g_audio_trace_hooks = AudioTraceHooks{};
  g_audio_trace_hooks.onCpuPortApply = audio_trace_on_cpu_port_apply;
  g_audio_trace_hooks.onSpcPortRead = audio_trace_on_spc_port_read;
  g_audio_trace_hooks.onSpcPortReads = audio_trace_on_spc_port_reads;
  g_audio_trace_hooks.onSample = audio_trace_on_sample;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u32 seed = 1; seed <= 4; seed++) {
      TraceRecord trace[2];
      for (int shortcut = 0; shortcut < 2; shortcut++) {
        audio_trace_reset_for_tests();
        std::mt19937 rng(seed);
        ApuPtr a = make_apu();
        start_wait(a.get(), c.at, c.code);
        a->portsIn[0] = 0x01;
        a->cycleCounter = rng();
        dsp_write(a->dsp, 0x6C, 0x20);
        for (u64 done = 0, span = 0; done < 24000; span++) {
          // Short catch-ups that split passes and long ones over many samples.
          u64 n = span % 3 == 0 ? 1 + rng() % 40 : 1 + rng() % 900;
          if (shortcut) {
            apu_runCycles(a.get(), n);
          } else {
            instruction_cycles(a.get(), n);
          }
          done += n;
          if (span % 5 == 4 && span / 5 < sizeof values) apu_writePortNow(a.get(), 0, values[span / 5]);
        }
        trace[shortcut] = take_trace();
      }
      const TraceRecord &x = trace[0], &y = trace[1];
      EXPECT_GT(x.stats.spc_port_reads, 1000u);
      EXPECT_EQ(x.stats.spc_port_reads, y.stats.spc_port_reads);
      EXPECT_EQ(x.stats.spc_port_read_changes, y.stats.spc_port_read_changes);
      EXPECT_EQ(x.stats.produced, y.stats.produced);
      EXPECT_EQ(std::memcmp(x.stats.overwritten, y.stats.overwritten, sizeof x.stats.overwritten), 0);
      ASSERT_EQ(x.events.size(), y.events.size());
      for (size_t i = 0; i < x.events.size(); i++) {
        EXPECT_EQ(x.events[i].kind, y.events[i].kind) << "event " << i;
        EXPECT_EQ(x.events[i].sample, y.events[i].sample) << "event " << i;
        EXPECT_EQ(x.events[i].arg0, y.events[i].arg0) << "event " << i;
        EXPECT_EQ(x.events[i].arg1, y.events[i].arg1) << "event " << i;
      }
      ASSERT_EQ(x.port_events.size(), y.port_events.size());
      for (size_t i = 0; i < x.port_events.size(); i++) {
        EXPECT_EQ(x.port_events[i].kind, y.port_events[i].kind) << "port event " << i;
        EXPECT_EQ(x.port_events[i].sample, y.port_events[i].sample) << "port event " << i;
        EXPECT_EQ(x.port_events[i].value, y.port_events[i].value) << "port event " << i;
      }
    }
  }
  g_audio_trace_hooks = saved;
  audio_trace_reset_for_tests();
}

// The console syncs the unit to the guest's clock wherever the CPU's code happens to
// flush its time, so where the syncs fall must not matter: a unit run to each guest
// cycle in one sync ends as one run there through many short syncs, which end inside
// instructions that touch the unit's registers (each leaving cycles run ahead), and
// as single cycles do.
TEST(ApuScheduler, SyncsToTheGuestClockEndAlikeHoweverTheTimeIsCut) {
  struct Case {
    const char* name;
    u16 at;  // 0: the boot program's own wait at $FFCF
    std::vector<u8> code;
  };
  const Case cases[] = {
      {"boot program's port wait", 0, {}},
      {"timer counter read / BRA", 0x0400, {0xE4, 0xFD, 0x2F, 0xFC}},
      {"port write / read / BRA", 0x0400, {0xC4, 0xF5, 0xE4, 0xF4, 0x2F, 0xFA}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (u32 seed = 1; seed <= 4; seed++) {
      std::mt19937 rng(seed);
      ApuPtr a = make_apu();
      start_wait(a.get(), k.at, k.code);
      a->timers[0].enabled = 1;
      a->timers[0].target = 3;
      a->cycleCounter = seed * 7;
      Apu* b = clone(a.get());
      ApuPtr bOwned(b);
      Apu* c = clone(a.get());
      ApuPtr cOwned(c);
      // The first write maps the guest's clock (guest cycle 1000 is the unit's now).
      u64 guest = 1000;
      for (Apu* u : {a.get(), b, c}) ASSERT_TRUE(apu_schedulePortWrite(u, 1, 0x11, guest));
      const u64 start = a->portClock;
      for (int step = 0; step < 80; step++) {
        const u64 target = guest + 1 + rng() % 120;
        ASSERT_TRUE(apu_runToGuestCycle(a.get(), target, ~0ull));
        for (u64 t = guest; t < target;) {
          t += 1 + rng() % 4;
          ASSERT_TRUE(apu_runToGuestCycle(b, t < target ? t : target, ~0ull));
        }
        guest = target;
        const u64 reached = start + (guest - 1000);
        instruction_cycles(c, reached - (c->portClock - c->spcAhead));
        ASSERT_EQ(a->portClock - a->spcAhead, reached) << "seed " << seed << " step " << step;
        ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " step " << step;
        ASSERT_EQ(full_state(a.get()), full_state(c)) << "seed " << seed << " step " << step;
      }
    }
  }
}

// The catch-up to a guest cycle takes a direct path where the last span left the
// kept wait loop with no port write queued. Against the same runs cut into spans for
// apu_runCycles as the catch-up's own steps cut them, it leaves the same unit (clocks,
// timers, registers, ports, queue), the same samples and port reads at the same
// cycles and the same answer, over spans that take it and spans that do not: inside
// the instruction in progress, behind the cycles run ahead, past the budget, with a
// port write queued, and after a write that ends the wait.
namespace {
struct SpanRecord {
  char kind;  // 'r' port reads, 's' sample
  u32 cycle;
  u32 a, b, c;
  bool operator==(const SpanRecord&) const = default;
};
std::vector<SpanRecord>* s_span_records = nullptr;
const Apu* s_span_unit = nullptr;
void span_reads(u8 port, u8 value, u32 count) {
  s_span_records->push_back({'r', s_span_unit->cycleCounter, port, value, count});
}
void span_sample(i16 l, i16 r, bool dropped, u32 occupancy) {
  s_span_records->push_back({'s', s_span_unit->cycleCounter, (u32)(u16)l << 16 | (u16)r, dropped, occupancy});
}

// The catch-up as its steps cut it: spans to the target through apu_runCycles.
bool run_to_guest_in_spans(Apu* u, u64 stamp, u64 budget) {
  if (!u->clockMapped || stamp < u->guestBase) return true;
  u64 target = stamp - u->guestBase + u->apuBase;
  if (u->lastApuStamp > target) target = u->lastApuStamp;
  for (;;) {
    const u64 reached = u->portClock - u->spcAhead;
    const bool queued = apu_portQueueDepth(u) != 0;
    if (!(queued && u->portQueue[u->queueRead % kApuPortQueueSize].stamp <= target) && reached >= target) return true;
    if (budget == 0) return false;
    u64 span = reached < target ? target - reached : 1;
    if (span > budget) span = budget;
    apu_runCycles(u, span);
    budget -= span;
  }
}
}  // namespace

TEST(ApuScheduler, CatchUpFromTheKeptWaitLeavesWhatItsSpansLeave) {
  struct Case {
    const char* name;
    u16 at;  // 0: the boot program's own wait at $FFCF (port 0)
    std::vector<u8> code;  // waits on port 0 for $CC, then a branch to itself
  };
  const Case cases[] = {
      {"boot program's port wait", 0, {}},
      {"MOV A,dp / CMP A,#imm / BNE", 0x0400, {0xE4, 0xF4, 0x68, 0xCC, 0xD0, 0xFA, 0x2F, 0xFE}},
      {"CMP dp,#imm / BNE", 0x0400, {0x78, 0xCC, 0xF4, 0xD0, 0xFB, 0x2F, 0xFE}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (u32 seed = 1; seed <= 6; seed++) {
      std::mt19937 rng(seed);
      ApuPtr a = make_apu();
      start_wait(a.get(), k.at, k.code);
      a->timers[0].enabled = 1;
      a->timers[0].target = 3;
      a->timers[2].enabled = 1;
      a->cycleCounter = seed * 11;
      dsp_write(a->dsp, 0x6C, 0x20);  // no echo writes over the loops
      Apu* b = clone(a.get());
      ApuPtr bOwned(b);
      std::vector<SpanRecord> rec_a, rec_b;
      auto saved = g_audio_trace_hooks;
      g_audio_trace_hooks.onSpcPortReads = span_reads;
      g_audio_trace_hooks.onSample = span_sample;
      u64 guest = 1000;
      for (Apu* u : {a.get(), b}) ASSERT_TRUE(apu_schedulePortWrite(u, 3, 0x11, guest));
      u32 direct = 0, other = 0;
      for (int step = 0; step < 400; step++) {
        const u64 target = guest + 1 + rng() % (step % 5 == 0 ? 6 : 70);
        // A write to a port the loop does not read, due within the next span; late
        // on, one that ends the wait: queued, or for odd seeds made between two spans
        // (as a loaded state or a tool would), so that the wait ends within the next.
        if (step % 17 == 9 || (step == 300 && seed % 2 == 0)) {
          const u8 port = step == 300 ? 0 : 2, value = step == 300 ? 0xCC : (u8)step;
          const u64 at = guest + rng() % (target - guest + 1);
          for (Apu* u : {a.get(), b}) ASSERT_TRUE(apu_schedulePortWrite(u, port, value, at));
        }
        if (step == 300 && seed % 2 == 1)
          for (Apu* u : {a.get(), b}) u->portsIn[0] = 0xCC;
        const u64 budget = step % 11 == 7 ? 1 + rng() % 20 : ~0ull;
        const u64 span = target - a->guestBase + a->apuBase - (a->portClock - a->spcAhead);
        (a->waitLeft && apu_portQueueDepth(a.get()) == 0 && span <= budget ? direct : other)++;
        s_span_records = &rec_a;
        s_span_unit = a.get();
        const bool done_a = apu_runToGuestCycle(a.get(), target, budget);
        s_span_records = &rec_b;
        s_span_unit = b;
        const bool done_b = run_to_guest_in_spans(b, target, budget);
        ASSERT_EQ(done_a, done_b) << "seed " << seed << " step " << step;
        ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " step " << step;
        ASSERT_EQ(a->waitLeft, b->waitLeft) << "seed " << seed << " step " << step;
        ASSERT_EQ(rec_a, rec_b) << "seed " << seed << " step " << step;
        if (done_a) guest = target;
      }
      g_audio_trace_hooks = saved;
      s_span_records = nullptr;
      EXPECT_GT(direct, 100u) << "seed " << seed;
      EXPECT_GT(other, 50u) << "seed " << seed;
      EXPECT_FALSE(rec_a.empty());
    }
  }
}

// An idle loop lets time pass in whole passes: a loop on a timer's counter (BBCn
// $FD-$FF branching to itself) until the counter counts up, a jump or branch to
// itself for ever. Every span, however cut, leaves the unit as single cycles do,
// whether the loop leaves for code that comes back to it, never leaves (a stopped
// timer, a bit the counter never reaches, a jump to itself) or may not be shortened
// (echo writes over it, the direct page at $01xx). The code after the timer loop adds
// up a fast timer's counter, so a loop left a pass late or early leaves another sum.
TEST(ApuScheduler, IdleLoopsMatchSingleCycles) {
  struct Case {
    const char* name;
    std::vector<u8> code;
    bool stopped_timer;
    bool direct_page_one;
    u8 echo_page;  // 0: no echo writes; the loop is at $0400
  };
  // BBC0 $FD,-3 (or $FF) / MOV A,$FF (or $FE) / ADC A,$00 / MOV $00,A / INCW $01 /
  // BRA back.
  const std::vector<u8> timer0 = {0x13, 0xFD, 0xFD, 0xE4, 0xFF, 0x84, 0x00, 0xC4, 0x00, 0x3A, 0x01, 0x2F, 0xF3};
  const std::vector<u8> timer2 = {0x13, 0xFF, 0xFD, 0xE4, 0xFE, 0x84, 0x00, 0xC4, 0x00, 0x3A, 0x01, 0x2F, 0xF3};
  const Case cases[] = {
      {"timer 0, leaves and comes back", timer0, false, false, 0},
      {"timer 2, leaves and comes back", timer2, false, false, 0},
      {"bit 1 of timer 1, never set", {0x13 | 0x20, 0xFE, 0xFD}, false, false, 0},
      {"stopped timer", timer0, true, false, 0},
      {"echo writes elsewhere", timer0, false, false, 0x20},
      {"echo writes over the loop", timer0, false, false, 0x03},
      {"direct page one reads RAM", timer0, false, true, 0},
      {"JMP to itself", {0x5F, 0x00, 0x04}, false, false, 0},
      {"BRA to itself", {0x2F, 0xFE}, false, false, 0},
      {"JMP to itself under echo writes", {0x5F, 0x00, 0x04}, false, false, 0x03},
      {"JMP to itself, echo writes from its first byte", {0x5F, 0x00, 0x04}, false, false, 0x04},
      {"JMP elsewhere and back", {0x5F, 0x03, 0x04, 0x5F, 0x00, 0x04}, false, false, 0},
      {"BRA on and back", {0x2F, 0x00, 0x2F, 0xFC}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (u32 seed = 1; seed <= 6; seed++) {
      std::mt19937 rng(seed);
      ApuPtr a = make_apu();
      load_program(a.get(), 0x0400, c.code);
      a->spc->flagP = c.direct_page_one;
      a->cycleCounter = rng();
      for (int t = 0; t < 3; t++) {
        a->timers[t].enabled = !c.stopped_timer;
        a->timers[t].target = (u8)(seed == 1 ? 0 : 1 + rng() % (t == 2 ? 255 : 40));
        a->timers[t].prescale = (u8)(rng() % (t == 2 ? 16 : 128));
        a->timers[t].steps = (u8)rng();
      }
      // The summed timer (the one the code after the loop reads) counts every period.
      const bool sums = (c.code[0] & 0x1F) == 0x13 && c.code.size() > 4;
      if (sums) a->timers[c.code[4] - 0xFD].target = 1;
      dsp_write(a->dsp, 0x6C, c.echo_page ? 0x00 : 0x20);
      dsp_write(a->dsp, 0x6D, c.echo_page);
      dsp_write(a->dsp, 0x7D, 0x01);
      Apu* b = clone(a.get());
      ApuPtr bOwned(b);
      const u64 total = 40000;
      for (u64 done = 0, span = 0; done < total; span++) {
        // Spans a few cycles long, a few passes long, and long enough for whole waits.
        u64 n = 1 + rng() % (seed % 3 == 0 ? 12 : seed % 3 == 1 ? 700 : 6000);
        if (n > total - done) n = total - done;
        instruction_cycles(a.get(), n);
        apu_runCycles(b, n);
        done += n;
        if (span % 8 == 7 || done == total) {
          ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " after " << done << " cycles";
          ASSERT_EQ(a->spc->opcode, b->spc->opcode);
          ASSERT_EQ(a->spc->busIndex, b->spc->busIndex);
        }
      }
      if (sums && !c.stopped_timer && !c.direct_page_one && c.echo_page != 0x03) {
        EXPECT_GT(a->audioRam[1] | a->audioRam[2] << 8, 0) << "the loop left and came back";
      }
    }
  }
}

// Runs to guest stamps in even steps, watching a port the processor writes after
// each timer wait (and, in the second program, comes to rest in a jump to itself
// after four), stop where runs to each stamp in turn stop, and leave the unit as
// they leave it.
TEST(ApuScheduler, GuestStampRunsStopWhereRunsToEachStampStop) {
  const std::vector<u8> programs[] = {
      // BBC0 $FD,-3 / MOV $F5,A / INC A / BRA back.
      {0x13, 0xFD, 0xFD, 0xC4, 0xF5, 0xBC, 0x2F, 0xF8},
      // BBC0 $FD,-3 / MOV $F5,A / INC A / CMP A,#4 / BNE back / JMP to itself.
      {0x13, 0xFD, 0xFD, 0xC4, 0xF5, 0xBC, 0x68, 0x04, 0xD0, 0xF6, 0x5F, 0x0A, 0x04},
  };
  for (u32 seed = 1; seed <= 16; seed++) {
    std::mt19937 rng(seed);
    ApuPtr a = make_apu();
    const std::vector<u8>& code = programs[seed % 2];
    load_program(a.get(), 0x0400, code);
    a->timers[0].enabled = 1;
    a->timers[0].target = (u8)(1 + rng() % 60);
    a->timers[0].prescale = (u8)(rng() % 128);
    a->cycleCounter = rng();
    dsp_write(a->dsp, 0x6C, 0x20);
    Apu* b = clone(a.get());
    ApuPtr bOwned(b);
    u64 guest = 1000;
    for (Apu* u : {a.get(), b}) ASSERT_TRUE(apu_schedulePortWrite(u, 1, 0x11, guest));
    u32 stops = 0;
    for (int round = 0; round < 60; round++) {
      const ApuStampRun stamps{guest, rng() % 400, 1 + rng() % 200, 17088, 357368};
      const u32 count = 1 + rng() % 600;
      const u64 budget = round % 7 == 6 ? 3 : 17088;
      const u8 value = a->portsOut[1];
      const u32 got = apu_runToGuestStampsWatching(a.get(), stamps, count, 1, value, budget);
      u32 want = 0;
      for (; want < count; want++) {
        const u64 stamp = stamps.base + (stamps.offset + want * stamps.step) * stamps.num / stamps.den;
        if (!apu_runToGuestCycle(b, stamp, budget) || b->portsOut[1] != value) break;
      }
      ASSERT_EQ(got, want) << "seed " << seed << " round " << round;
      ASSERT_EQ(full_state(a.get()), full_state(b)) << "seed " << seed << " round " << round;
      stops += got < count;
      guest = stamps.base + (stamps.offset + count * stamps.step) * stamps.num / stamps.den;
    }
    EXPECT_GT(stops, 0u) << "the port changed within some runs";
    if (seed % 2) {
      EXPECT_EQ(a->spc->pc, 0x040A) << "the program came to rest";
    }
  }
}

// ---- savestate ----------------------------------------------------------------------

// A wait longer than the scheduler runs in one piece goes on through its
// instructions and comes back to the wait: the same unit as shorter spans leave.
TEST(ApuScheduler, LongPortWaitMatchesShorterSpans) {
  ApuPtr a = make_apu();
  load_program(a.get(), 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB});  // cmp $F5,#$5A / bne
  for (int t = 0; t < 3; t++) {
    a->timers[t].enabled = 1;
    a->timers[t].target = (u8)(t * 70 + 3);
    a->timers[t].prescale = (u8)(t * 5 + 1);
  }
  Apu* b = clone(a.get());
  ApuPtr bOwned(b);
  const u64 total = (1u << 24) + 12345;
  apu_runCycles(a.get(), total);
  for (u64 done = 0; done < total;) {
    u64 n = total - done < 1000003 ? total - done : 1000003;
    apu_runCycles(b, n);
    done += n;
  }
  EXPECT_EQ(a->cycleCounter, b->cycleCounter);
  EXPECT_EQ(full_state(a.get()), full_state(b));
  EXPECT_EQ(a->spc->pc, 0x0400);
}

// A port wait runs whole and leaves the timers their time owed: one longer than the
// timers' clock (32 bits) ends with the timers where a unit whose timers were looked
// at every 2^28 cycles has them.
TEST(ApuScheduler, PortWaitLongerThanTheTimersClockKeepsTheirTime) {
  ApuPtr a = make_apu();
  load_program(a.get(), 0x0400, {0x78, 0x5A, 0xF5, 0xD0, 0xFB});  // cmp $F5,#$5A / bne
  for (int t = 0; t < 3; t++) {
    a->timers[t].enabled = t < 2;  // timer 2's 2^28 steps would only slow the test
    a->timers[t].target = (u8)(t * 70 + 3);
    a->timers[t].prescale = (u8)(t * 5 + 1);
  }
  Apu* b = clone(a.get());
  ApuPtr bOwned(b);
  const u64 total = (1ull << 32) + (1u << 20) + 777;
  apu_runCycles(a.get(), total);
  for (u64 done = 0; done < total;) {
    u64 n = total - done < (1u << 28) ? total - done : 1u << 28;
    apu_runCycles(b, n);
    apu_settleTimers(b);
    done += n;
  }
  EXPECT_EQ(full_state(a.get()), full_state(b));
  EXPECT_EQ(a->spc->pc - 0x0400u, a->spc->pc < 0x0403 ? 0u : 3u) << "still in the loop";
}

TEST(ApuSavestate, RoundTripAndOutOfRangeValuesRejected) {
  ApuPtr apu = make_apu();
  apu_runCycles(apu.get(), 5000);
  std::vector<u8> img = save_image(apu.get());
  ASSERT_EQ(img.size(), 65576u + 33664u + 15u);

  ApuPtr other = make_apu();
  StateStream s = state_stream_memory(img.data(), img.size(), false);
  apu_saveload(other.get(), &s);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(save_image(other.get()), img);

  constexpr size_t kDsp = 65576, kSpc = 65576 + 33664;
  struct Bad {
    const char* what;
    size_t offset;
    u8 value;
  } cases[] = {
      {"iplEnabled", 65536, 2},
      {"timer 0 prescale", 65554, 128},
      {"timer 2 prescale", 65564, 16},
      {"timer 1 counter", 65562, 16},
      {"spcCyclesLeft", 65569, 200},
      {"spcAhead", 65570, 17},
      {"voice 0 pitch high", kDsp + 128 + 1, 0x40},
      {"voice 3 envPhase", kDsp + 128 + 3 * 86 + 66, 3},
      {"voice 7 envelope high", kDsp + 128 + 7 * 86 + 77, 0x08},
      {"voice 1 attack period", kDsp + 128 + 86 + 56, 7},
      {"echoFrames", kDsp + 836, 0x03},
      {"echoRemaining", kDsp + 838, 0},
      {"firCursor", kDsp + 842, 8},
      {"ringWrite beyond a full ring", kDsp + 33652 + 2, 0x01},
      {"spc flag byte", kSpc + 9, 2},
      {"spc stopped", kSpc + 14, 7},
  };
  for (const Bad& c : cases) {
    std::vector<u8> bad = img;
    bad[c.offset] = c.value;
    if (c.offset == kDsp + 838) bad[c.offset + 1] = 0;
    ApuPtr target = make_apu();
    apu_runCycles(target.get(), 77);
    std::vector<u8> before = full_state(target.get());
    StateStream ls = state_stream_memory(bad.data(), bad.size(), false);
    apu_saveload(target.get(), &ls);
    EXPECT_TRUE(ls.failed) << c.what;
    if (c.offset < kDsp) {
      EXPECT_EQ(full_state(target.get()), before) << c.what << " left a partial load";
    }
  }
}

TEST(ApuSavestate, LoadsThatMoveNoWholeBlockLeaveTheUnitAlone) {
  ApuPtr source = make_apu();
  for (size_t i = 0; i < sizeof source->audioRam; i++) source->audioRam[i] = (u8)(i * 13 + 5);
  apu_runCycles(source.get(), 5000);
  const std::vector<u8> img = save_image(source.get());
  constexpr size_t kApuBlock = 65576;

  enum Kind { kProbe, kFailedBefore, kMemoryCut, kFileCut };
  struct Case {
    const char* what;
    Kind kind;
    size_t bytes;  // what the stream holds
  } cases[] = {
      {"probe over the whole image", kProbe, img.size()},
      {"stream failed before the block", kFailedBefore, img.size()},
      {"memory cut inside audio RAM", kMemoryCut, 1000},
      {"memory cut after audio RAM", kMemoryCut, 65536},
      {"memory cut in the timers", kMemoryCut, 65560},
      {"memory cut one byte short", kMemoryCut, kApuBlock - 1},
      {"file cut inside audio RAM", kFileCut, 40000},
      {"file cut one byte short", kFileCut, kApuBlock - 1},
  };
  for (const Case& c : cases) {
    ApuPtr target = make_apu();
    for (size_t i = 0; i < sizeof target->audioRam; i++) target->audioRam[i] = (u8)(i * 7 + 1);
    apu_runCycles(target.get(), 77);
    const std::vector<u8> before = full_state(target.get());
    std::vector<u8> held(img.begin(), img.begin() + (std::ptrdiff_t)c.bytes);
    FILE* f = nullptr;
    StateStream s = state_stream_memory(held.data(), held.size(), false);
    if (c.kind == kProbe) s.transfer = snapshot_check_func;
    if (c.kind == kFailedBefore) s.failed = 1;
    if (c.kind == kFileCut) {
      f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(held.data(), 1, held.size(), f), held.size());
      std::rewind(f);
      s = state_stream_file(f, false);
    }
    apu_saveload(target.get(), &s);
    if (f) std::fclose(f);
    if (c.kind != kProbe) {  // the probe's verdict rests on the later blocks
      EXPECT_TRUE(s.failed) << c.what;
    }
    EXPECT_EQ(full_state(target.get()), before) << c.what;
  }
}

// ---- boot program and uploads ----------------------------------------------------------

namespace {

// The main CPU's side of the boot protocol, through the time-stamped queue.
struct MainCpu {
  Apu* apu;
  bool wide = false;  // index and byte as one 16-bit store: port 0 first, same instant
  u64 guest = 1000;
  void write(u8 port, u8 value) {
    guest += 6;
    ASSERT_TRUE(apu_schedulePortWrite(apu, port, value, guest));
  }
  void write_pair(u8 index, u8 byte) {
    if (!wide) {
      write(1, byte);
      write(0, index);
      return;
    }
    guest += 6;
    ASSERT_TRUE(apu_schedulePortWrite(apu, 0, index, guest));
    ASSERT_TRUE(apu_schedulePortWrite(apu, 1, byte, guest));
  }
  bool wait(u8 port, u8 value) {
    for (int i = 0; i < 20000; i++) {
      guest += 40;
      if (apu->clockMapped)
        apu_runToGuestCycle(apu, guest, 17088);
      else
        apu_runCycles(apu, 40);  // nothing written yet: no mapping to follow
      if (apu->portsOut[port] == value) return true;
    }
    return false;
  }
  void upload_block(u16 dest, const std::vector<u8>& data, u8* kick) {
    write(2, (u8)dest);
    write(3, (u8)(dest >> 8));
    write(1, 1);
    write(0, *kick);
    ASSERT_TRUE(wait(0, *kick)) << "block start not acknowledged";
    for (size_t i = 0; i < data.size(); i++) {
      write_pair((u8)i, data[i]);
      ASSERT_TRUE(wait(0, (u8)i)) << "byte " << i;
    }
    u8 next = (u8)(data.size() - 1 + 2);
    if (next == 0) next = 1;
    *kick = next;
  }
  void start(u16 entry, u8 kick) {
    write(2, (u8)entry);
    write(3, (u8)(entry >> 8));
    write(1, 0);
    write(0, kick);
    ASSERT_TRUE(wait(0, kick)) << "jump not acknowledged";
  }
};

// Echo loop: copies input ports 0-3 to the output ports forever.
const std::vector<u8> kEchoProgram = {
    0xE4, 0xF4, 0xC4, 0xF4,  // mov a,$F4 ; mov $F4,a
    0xE4, 0xF5, 0xC4, 0xF5,  // mov a,$F5 ; mov $F5,a
    0xE4, 0xF6, 0xC4, 0xF6,  // mov a,$F6 ; mov $F6,a
    0xE4, 0xF7, 0xC4, 0xF7,  // mov a,$F7 ; mov $F7,a
    0x2F, 0xEE,              // bra start
};

}  // namespace

TEST(ApuBoot, ProgramFitsAndStartsAtItsVector) {
  EXPECT_EQ(bootRom[62] | (bootRom[63] << 8), 0xFFC0);
  ApuPtr apu = make_apu();
  EXPECT_EQ(apu->spc->pc, 0xFFC0);
  apu->audioRam[0x0080] = 0x12;  // cleared by the boot program
  apu_runCycles(apu.get(), 3000);
  EXPECT_EQ(apu->portsOut[0], 0xAA);
  EXPECT_EQ(apu->portsOut[1], 0xBB);
  EXPECT_EQ(apu->spc->sp, 0xEF);
  EXPECT_EQ(apu->audioRam[0x0080], 0);
}

class ApuBootUpload : public ::testing::TestWithParam<bool> {};

TEST_P(ApuBootUpload, LandsAProgramThatEchoesThePorts) {
  ApuPtr apu = make_apu();
  MainCpu cpu{apu.get(), GetParam()};
  ASSERT_TRUE(cpu.wait(0, 0xAA));
  ASSERT_TRUE(cpu.wait(1, 0xBB));

  // Block 1: the program plus filler crossing a page (index wraps past $FF).
  std::vector<u8> block1 = kEchoProgram;
  for (int i = 0; block1.size() < 300; i++) block1.push_back((u8)(i * 7 + 1));
  std::vector<u8> block2 = {0xDE, 0xAD, 0xBE, 0xEF};
  u8 kick = 0xCC;
  cpu.upload_block(0x0300, block1, &kick);
  cpu.upload_block(0x2000, block2, &kick);
  cpu.start(0x0300, kick);

  EXPECT_EQ(std::memcmp(apu->audioRam + 0x0300, block1.data(), block1.size()), 0);
  EXPECT_EQ(std::memcmp(apu->audioRam + 0x2000, block2.data(), block2.size()), 0);
  EXPECT_EQ(apu->audioRam[0x0300 + 300], 0) << "nothing written past the block";
  const u8 probe[4] = {0x5A, 0x00, 0xC3, 0x81};
  for (int p = 0; p < 4; p++) cpu.write((u8)p, probe[p]);
  for (int p = 0; p < 4; p++) EXPECT_TRUE(cpu.wait((u8)p, probe[p])) << "port " << p;
  EXPECT_EQ(apu->spc->sp, 0xEF);
}
INSTANTIATE_TEST_SUITE_P(ByteThenIndexOrOneWideStore, ApuBootUpload, ::testing::Bool());

// The main CPU sees the boot program's timing as the length of an upload: 10 cycles a
// cleared byte at reset, and per byte the echo 12 cycles into the compare that sees
// the index, then 13 more before the next compare (25 a byte), polling every 11.
TEST(ApuBoot, UploadHandshakeKeepsTheConsolesTiming) {
  ApuPtr apu = make_apu();
  Apu* a = apu.get();
  auto cycles_until = [a](u8 value) {
    int n = 0;
    while (a->portsOut[0] != value && n < 100000) {
      apu_runCycles(a, 1);
      n++;
    }
    return n;
  };
  const int ready = cycles_until(0xAA);
  EXPECT_GE(ready, 239 * 10);  // $EF down to $01
  EXPECT_LT(ready, 239 * 10 + 20);

  apu_writePortNow(a, 2, 0x00);
  apu_writePortNow(a, 3, 0x03);
  apu_writePortNow(a, 1, 1);
  apu_writePortNow(a, 0, 0xCC);
  ASSERT_LT(cycles_until(0xCC), 100);
  // The main CPU writes the next index `delay` cycles after it sees the echo.
  struct Case {
    int delay, per_byte;
  };
  const Case cases[] = {{0, 25}, {32, 47}, {60, 69}};
  u8 index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    for (int k = 0; k < 8; k++, index++) {
      apu_runCycles(a, (u64)c.delay);
      apu_writePortNow(a, 1, (u8)(index ^ 0x5A));
      apu_writePortNow(a, 0, index);
      const int took = c.delay + cycles_until(index);
      if (index > 0 && k > 0) {
        EXPECT_EQ(took, c.per_byte) << "byte " << (int)index;
      }
    }
  }
  for (int j = 0; j + 1 < index; j++) EXPECT_EQ(a->audioRam[0x0300 + j], (u8)(j ^ 0x5A)) << "byte " << j;
}

TEST(ApuBoot, HighLevelUploadHelpers) {
  ApuPtr apu = make_apu();
  EXPECT_EQ(apu_finishHleTransfer(apu.get(), 0x0400, 0), 0) << "budget 0 and no $CC yet";
  ASSERT_TRUE(apu_waitForTransferReady(apu.get(), 0, 0, 10000));
  EXPECT_TRUE(apu_waitForTransferReady(apu.get(), 0, 0, 0)) << "already there";
  std::memcpy(apu->audioRam + 0x0400, kEchoProgram.data(), kEchoProgram.size());
  ASSERT_EQ(apu_finishHleTransfer(apu.get(), 0x0400, 10000), 1);
  for (int p = 0; p < 4; p++) EXPECT_EQ(apu->portsIn[p], 0);
  apu_writePortNow(apu.get(), 2, 0x66);
  apu_runCycles(apu.get(), 200);
  EXPECT_EQ(apu->portsOut[2], 0x66);
  EXPECT_EQ(apu->spc->pc >> 8, 0x04);
}

// ---- accesses on their own cycles ----------------------------------------------

namespace {

u64 g_access_clock[2];  // APU clock at the last port read / write seen by the hooks
Apu* g_hooked_apu;

}  // namespace

// An instruction's register access happens on its own cycle of the instruction
// (the opcode fetch is cycle 0): the hooks see the port access with the clock at
// that cycle, and the cycles an instruction ran ahead are owed back.
TEST(ApuBusCycles, RegisterAccessesHappenOnTheirCycleOfTheInstruction) {
  struct Case {
    const char* what;
    std::vector<u8> code;
    int read_cycle;   // last port read; -1: none
    int write_cycle;  // last port write; -1: none
  } cases[] = {
      {"mov a,$F4", {0xE4, 0xF4}, 2, -1},
      {"mov $F4,#imm (dummy read first)", {0x8F, 0x5A, 0xF4}, 3, 4},
      {"mov $F4,a (dummy read first)", {0xC4, 0xF4}, 2, 3},
      {"mov !$00F5,a", {0xC5, 0xF5, 0x00}, 3, 4},
      {"mov $F5,$F4", {0xFA, 0xF4, 0xF5}, 2, 4},
      {"incw $F4 (low byte, then high)", {0x3A, 0xF4}, 4, 5},
      {"push a touches no port", {0x2D}, -1, -1},
  };
  for (const Case& c : cases) {
    ApuPtr apu = make_apu();
    Apu* a = apu.get();
    load_program(a, 0x0200, c.code);
    g_hooked_apu = a;
    g_access_clock[0] = g_access_clock[1] = ~0ull;
    g_audio_trace_hooks.onSpcPortRead = [](u8, u8) { g_access_clock[0] = g_hooked_apu->portClock; };
    g_audio_trace_hooks.onSpcPortWrite = [](u8, u8) { g_access_clock[1] = g_hooked_apu->portClock; };
    u64 start = a->portClock;
    apu_runCycles(a, 1);
    g_audio_trace_hooks.onSpcPortRead = nullptr;
    g_audio_trace_hooks.onSpcPortWrite = nullptr;
    EXPECT_EQ(g_access_clock[0], c.read_cycle < 0 ? ~0ull : start + (u64)c.read_cycle) << c.what;
    EXPECT_EQ(g_access_clock[1], c.write_cycle < 0 ? ~0ull : start + (u64)c.write_cycle) << c.what;
    u8 count = cyclesPerOpcode[c.code[0]];
    apu_runCycles(a, count - 1u);
    EXPECT_EQ(a->portClock, start + count) << c.what;
    EXPECT_EQ(a->spcCyclesLeft, 0) << c.what;
    EXPECT_EQ(a->spcAhead, 0) << c.what;
  }
}

// A port write due on cycle 1 or 2 of `mov a,$F5` is seen by its read on cycle 2.
TEST(ApuBusCycles, ReadSeesAPortWriteDueBeforeItsCycle) {
  for (u64 due : {1, 2, 3}) {
    ApuPtr apu = make_apu();
    Apu* a = apu.get();
    load_program(a, 0x0200, {0xE4, 0xF5, 0x2F, 0xFE});  // mov a,$F5; bra *
    apu_writePortNow(a, 1, 0x11);
    ASSERT_TRUE(apu_schedulePortWrite(a, 0, 0x00, 1000));  // maps guest 1000 to now
    ASSERT_TRUE(apu_schedulePortWrite(a, 1, 0x33, 1000 + due));
    apu_runCycles(a, 10);
    EXPECT_EQ(a->spc->a, due <= 2 ? 0x33 : 0x11) << "due " << due;
  }
}

// The S-DSP takes ESA and EDL halfway through the sample period: written in the
// first half, the next step writes its echo at the new start and the next wrap of
// the one-frame buffer takes the new length; in the second half, a step later.
TEST(ApuBusCycles, EchoBufferIsTakenHalfwayThroughTheSample) {
  for (u32 phase : {1u, 8u, 16u, 17u, 24u, 31u}) {
    ApuPtr apu = make_apu();
    Apu* a = apu.get();
    load_program(a, 0x0200, {0x2F, 0xFE});  // bra *
    apu_runCycles(a, 64 + phase - (a->cycleCounter & 31));
    ASSERT_EQ(a->cycleCounter & 31, phase);
    apu_cpuWrite(a, 0xF2, 0x6C);
    apu_cpuWrite(a, 0xF3, 0x00);  // echo writes on
    a->audioRam[0x0001] = 0x40;
    a->audioRam[0x4001] = 0x40;
    apu_cpuWrite(a, 0xF2, 0x6D);
    apu_cpuWrite(a, 0xF3, 0x40);  // ESA $4000
    apu_cpuWrite(a, 0xF2, 0x7D);
    apu_cpuWrite(a, 0xF3, 0x01);
    apu_runCycles(a, 32 - phase + 1);  // through the next step
    bool taken = phase <= 16;
    EXPECT_EQ(a->dsp->echoRemaining, taken ? 512 : 1) << "phase " << phase;
    // The step's echo write (silence) cleared the old buffer ($0000) or the new one.
    EXPECT_NE(a->audioRam[taken ? 0x4001 : 0x0001], 0x40) << "phase " << phase;
    EXPECT_EQ(a->audioRam[taken ? 0x0001 : 0x4001], 0x40) << "phase " << phase;
    apu_runCycles(a, 32);
    EXPECT_EQ(a->dsp->echoRemaining, taken ? 511 : 512) << "phase " << phase;
  }
}
