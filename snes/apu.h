// Audio unit: the SPC700 and S-DSP with their 64 KiB audio RAM, the boot ROM, the
// four ports in each direction, the three timers, the SPC700's registers $F0-$FF and
// the time-stamped queue through which the main CPU's port writes reach the SPC700.
// The unit holds no lock: every entry point is called under the audio lock.
#pragma once
#include "base/state_stream.h"
#include "base/types.h"
#include "snes/spc.h"

struct Dsp;

// One SPC700 timer (0 and 1 step every 128 APU cycles, 2 every 16).
struct ApuTimer {
  u8 prescale;  // APU cycles until the next prescaler step
  u8 steps;     // steps counted towards the target
  u8 target;    // $FA-$FC; 0 counts as 256
  u8 counter;   // 4-bit output counter read at $FD-$FF
  u8 enabled;   // from $F1
};

// One queued main-CPU port write; 16 bytes, the last 6 reserved.
struct ApuPortWrite {
  u64 stamp;  // portClock value at which the write becomes visible
  u8 port;    // 0-3
  u8 value;
  u8 reserved[6];
};

constexpr u32 kApuPortQueueSize = 1024;

// Copy of the port queue with its clocks, kept by rollback, guest scopes and the
// execution state (16,440 bytes, little-endian).
struct ApuPortSchedule {
  ApuPortWrite entries[kApuPortQueueSize];
  u32 queueRead;
  u32 queueWrite;
  u64 portClock;
  u64 guestBase;
  u64 apuBase;
  u64 lastGuestStamp;
  u64 lastApuStamp;
  u8 clockMapped;
  u8 reserved[7];
};
static_assert(sizeof(ApuPortSchedule) == 16440, "ApuPortSchedule layout");

struct Apu {
  Spc* spc;  // owned
  Dsp* dsp;  // owned; bound to audioRam
  u8 audioRam[0x10000];
  u8 iplEnabled;   // reads of $FFC0-$FFFF return the boot ROM
  u8 dspRegIndex;  // $F2
  u8 reserved0[2];
  u32 cycleCounter;  // APU cycles since reset; low five bits are the S-DSP phase
  u8 portsIn[6];     // [0..3] CPU-to-APU ports at $F4-$F7; [4], [5] latches $F8, $F9
  u8 portsOut[4];    // APU-to-CPU ports, read by the main CPU at $2140-$2143
  ApuTimer timers[3];
  u8 spcCyclesLeft;  // cycles still owed to the instruction in progress
  u8 spcAhead;       // cycles an instruction's accesses ran past the last span asked for
  u8 opcodeCycle;    // cycles of the instruction in progress already run (not saved)
  u8 inOpcode;       // an instruction is being executed by apu_runCycles (not saved)
  u8 waitLeft;       // the last span ended in the kept port-wait loop (a hint, not saved)
  u8 reserved1[2];
  // Main-CPU port-write queue (a ring) and the guest-to-APU clock mapping.
  ApuPortWrite portQueue[kApuPortQueueSize];
  u32 queueRead;   // free-running count of applied entries
  u32 queueWrite;  // free-running count of queued entries
  u64 portClock;   // APU cycles run, the queue's time base (not saved)
  u64 guestBase;
  u64 apuBase;
  u64 lastGuestStamp;
  u64 lastApuStamp;
  u8 clockMapped;
  // The timers' own clock (cycles run, wrapping) and where each timer stands on it:
  // a timer is only looked at where the SPC700 reads or sets it and by the
  // savestate, which bring it up to the clock first (apu_settleTimers). Not saved.
  u32 timerClock;
  u32 timerSettled[3];
  // The port-wait loop last decoded (none while its len is 0), as its passes leave
  // the registers once they go round; not saved: checked against the code,
  // registers and port at each use.
  SpcPortWait wait;
};

// The 64-byte boot program mapped at $FFC0-$FFFF (apu_boot.cpp).
extern const u8 bootRom[64];
// The byte the SPC700 fetches at `a`: the boot program while it is mapped, else audio
// RAM (the registers at $F0-$FF aside).
inline u8 apu_code_byte(const Apu* apu, u16 a) {
  return a >= 0xFFC0 && apu->iplEnabled ? bootRom[a - 0xFFC0] : apu->audioRam[a];
}

// Life cycle
Apu* apu_init();
void apu_free(Apu* apu);
void apu_reset(Apu* apu);
void apu_saveload(Apu* apu, StateStream* s);

// Port queue (main CPU's side)
bool apu_schedulePortWrite(Apu* apu, u8 port, u8 value, u64 guestStamp);
void apu_drainPortQueue(Apu* apu);
u32 apu_portQueueDepth(const Apu* apu);
void apu_clearPortQueue(Apu* apu);
void apu_writePortNow(Apu* apu, u8 port, u8 value);
void apu_port_sched_save(const Apu* apu, ApuPortSchedule* schedule);
void apu_port_sched_restore(Apu* apu, const ApuPortSchedule* schedule);

// Running
void apu_cycle(Apu* apu);
void apu_runCycles(Apu* apu, u64 n);
// Brings `timers` up to the time run (see timerClock).
void apu_settleTimers(Apu* apu);
bool apu_runToGuestCycle(Apu* apu, u64 guestStamp, u64 budget);
// Guest stamps in even steps of the guest's clock: stamp j is
// base + (offset + j * step) * num / den.
struct ApuStampRun {
  u64 base, offset, step, num, den;
};
// apu_runToGuestCycle to each of `count` such stamps in turn, `budget` cycles each,
// stopping after the first that is not reached or leaves output port `port` other
// than `value`. Returns the stamps reached with the port as given (count: all).
u32 apu_runToGuestStampsWatching(Apu* apu, const ApuStampRun& stamps, u32 count, u8 port, u8 value, u64 budget);
bool apu_runUntilPortQueueEmpty(Apu* apu, u64 budget);

// Boot-transfer helpers for a high-level program upload
bool apu_waitForTransferReady(Apu* apu, u8 port, u8 value, u64 budget);
int apu_finishHleTransfer(Apu* apu, u16 address, u64 budget);

// SPC700 side: time up to an access on the given cycle of the instruction
void apu_busCycle(Apu* apu, u32 cycle);
// SPC700 side: a read of the register at `address` ($F0-$FF) on the given cycle of
// the instruction: apu_busCycle, then apu_cpuRead in one call.
u8 apu_registerRead(Apu* apu, u16 address, u32 cycle);
// SPC700 side: the register map
u8 apu_cpuRead(Apu* apu, u16 address);
void apu_cpuWrite(Apu* apu, u16 address, u8 value);

// Diagnostics
void apu_queue_trace_finish();
const char* apu_time_implementation();
