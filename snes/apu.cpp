// Audio unit: audio RAM, boot ROM mapping, ports, timers, the SPC700 register map,
// the cycle scheduler (single cycles and spans) and the main CPU's time-stamped port
// queue with its trace. The SPC700 and S-DSP themselves live in spc.cpp and dsp.cpp.
#include "snes/apu.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "snes/apu_trace.h"
#include "snes/dsp.h"
#include "snes/spc.h"

AudioTraceHooks g_audio_trace_hooks = {};

namespace {

constexpr u8 kTimerPeriod[3] = {128, 128, 16};
// Cycle of the 32-cycle sample period on which the S-DSP latches ESA and EDL.
constexpr u32 kEchoBufferLatchCycle = 16;
// The most cycles one port wait runs at a time.
constexpr u64 kPortWaitMaxCycles = 1u << 24;

// ---- queue trace -------------------------------------------------------------

struct QueueTraceEvent {
  char event;
  u8 port;
  u8 value;
  u64 guest;
  u64 target;
  u64 portClock;
};
static_assert(sizeof(QueueTraceEvent) == 32, "trace event size");

constexpr u32 kQueueTraceCapacity = 131072;

bool s_traceChecked = false;
char* s_tracePath = nullptr;
QueueTraceEvent* s_traceEvents = nullptr;
u32 s_traceCount = 0;
u32 s_traceOverflow = 0;

void queue_trace_open() {
  s_traceChecked = true;
  const char* path = std::getenv("OSTRELVANE_APU_QUEUE_TRACE");
  if (!path || !*path) return;
  s_traceEvents = static_cast<QueueTraceEvent*>(std::malloc(sizeof(QueueTraceEvent) * kQueueTraceCapacity));
  if (!s_traceEvents) return;
  s_tracePath = static_cast<char*>(std::malloc(std::strlen(path) + 1));
  if (!s_tracePath) {
    std::free(s_traceEvents);
    s_traceEvents = nullptr;
    return;
  }
  std::strcpy(s_tracePath, path);
  std::atexit(apu_queue_trace_finish);
}

inline void queue_trace(char event, u8 port, u8 value, u64 guest, u64 target, u64 portClock) {
  if (!s_traceChecked) queue_trace_open();
  if (!s_traceEvents) return;
  if (s_traceCount < kQueueTraceCapacity) {
    s_traceEvents[s_traceCount++] = QueueTraceEvent{event, port, value, guest, target, portClock};
  } else if (s_traceOverflow != 0xFFFFFFFFu) {
    s_traceOverflow++;
  }
}

// ---- timers ------------------------------------------------------------------

inline void timer_step(ApuTimer* t) {
  if (!t->enabled) return;
  t->steps++;
  if (t->steps == t->target) {  // u8 wrap makes a target of 0 count 256 steps
    t->steps = 0;
    t->counter = (t->counter + 1) & 15;
  }
}

inline void timers_cycle(Apu* apu) {
  for (int i = 0; i < 3; i++) {
    ApuTimer* t = &apu->timers[i];
    if (t->prescale == 0) {
      t->prescale = kTimerPeriod[i];
      timer_step(t);
    }
    t->prescale--;
  }
}

// The state of e single cycles of one timer, in closed form: its prescaler steps
// fall at cycles prescale, prescale + period, ... below e.
template <u32 kPeriod>
inline void timer_advance(ApuTimer* t, u32 e) {
  const u32 pre = t->prescale;
  if (e <= pre) {
    t->prescale = (u8)(pre - e);
    return;
  }
  const u32 k = e - 1 - pre;
  if (t->enabled)
    for (u32 fires = 1 + k / kPeriod; fires > 0; fires--) timer_step(t);
  t->prescale = (u8)(kPeriod - 1 - k % kPeriod);
}

// Time passed for the timers, taken by each when it is next looked at.
__attribute__((always_inline)) inline void timers_pass(Apu* apu, u32 e) { apu->timerClock += e; }

// Timer `i` brought up to the timers' clock.
template <int i>
inline void timer_settle(Apu* apu) {
  if (const u32 e = apu->timerClock - apu->timerSettled[i]) {
    apu->timerSettled[i] = apu->timerClock;
    timer_advance<kTimerPeriod[i]>(&apu->timers[i], e);
  }
}

__attribute__((always_inline)) inline void timers_settle(Apu* apu) {
  timer_settle<0>(apu);
  timer_settle<1>(apu);
  timer_settle<2>(apu);
}

// The timers settled where a long wait has let what they owe grow (out of line: rare).
[[gnu::noinline, gnu::cold]] void timers_settle_owed(Apu* apu) { timers_settle(apu); }

// Time passed for the timers by a port wait run whole, which settles nothing however
// long the processor waits: where what any timer owes reaches half the clock's range,
// all take it, so that no debt outgrows the clock.
__attribute__((always_inline)) inline void timers_pass_unsettled(Apu* apu, u32 e) {
  timers_pass(apu, e);
  const u32 clock = apu->timerClock;
  if (((clock - apu->timerSettled[0]) | (clock - apu->timerSettled[1]) | (clock - apu->timerSettled[2])) >= 1u << 31)
    timers_settle_owed(apu);
}

inline void apply_port(Apu* apu, u8 port, u8 value) {
  apu->portsIn[port & 3] = value;
  if (g_audio_trace_hooks.onCpuPortApply) g_audio_trace_hooks.onCpuPortApply(port & 3, value);
}

// The SPC700's read of input port `port` (0-3).
inline u8 read_input_port(Apu* apu, u8 port) {
  u8 v = apu->portsIn[port];
  if (g_audio_trace_hooks.onSpcPortRead) g_audio_trace_hooks.onSpcPortRead(port, v);
  return v;
}

// The reads of `count` passes of a wait loop, the first one now. False (and only
// the first one reported) where a hook has no counted form and must see each of the
// others on its own cycle.
inline bool read_input_port_repeated(Apu* apu, u8 port, u32 count) {
  const u8 v = apu->portsIn[port];
  if (g_audio_trace_hooks.onSpcPortReads) {
    g_audio_trace_hooks.onSpcPortReads(port, v, count);
    return true;
  }
  if (g_audio_trace_hooks.onSpcPortRead) {
    g_audio_trace_hooks.onSpcPortRead(port, v);
    return false;
  }
  return true;
}

inline bool queue_empty(const Apu* apu) { return apu->queueWrite == apu->queueRead; }
inline const ApuPortWrite& queue_head(const Apu* apu) { return apu->portQueue[apu->queueRead % kApuPortQueueSize]; }

void clear_queue_and_mapping(Apu* apu) {
  apu->queueRead = 0;
  apu->queueWrite = 0;
  apu->guestBase = 0;
  apu->apuBase = 0;
  apu->lastGuestStamp = 0;
  apu->lastApuStamp = 0;
  apu->clockMapped = 0;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------

Apu* apu_init() {
  Apu* apu = static_cast<Apu*>(std::calloc(1, sizeof(Apu)));
  if (!apu) {
    std::fprintf(stderr, "[apu] out of memory\n");
    return nullptr;
  }
  apu->spc = spc_init(apu);
  apu->dsp = dsp_init(apu->audioRam);
  if (!apu->spc || !apu->dsp) {
    apu_free(apu);
    return nullptr;
  }
  return apu;
}

void apu_free(Apu* apu) {
  if (!apu) return;
  spc_free(apu->spc);
  dsp_free(apu->dsp);
  std::free(apu);
}

void apu_reset(Apu* apu) {
  apu->iplEnabled = 1;
  std::memset(apu->audioRam, 0, sizeof apu->audioRam);
  apu->dspRegIndex = 0;
  apu->cycleCounter = 0;
  std::memset(apu->portsIn, 0, sizeof apu->portsIn);
  std::memset(apu->portsOut, 0, sizeof apu->portsOut);
  std::memset(apu->timers, 0, sizeof apu->timers);
  apu->timerClock = 0;
  std::memset(apu->timerSettled, 0, sizeof apu->timerSettled);
  apu->spcCyclesLeft = 7;
  apu->spcAhead = 0;
  apu->opcodeCycle = 0;
  apu->inOpcode = 0;
  clear_queue_and_mapping(apu);
  apu->portClock = 0;
  spc_reset(apu->spc);  // loads its PC through the boot ROM's vector
  dsp_reset(apu->dsp);
}

void apu_saveload(Apu* apu, StateStream* s) {
  // Loaded values go through a scratch copy and are committed only once they are
  // known to be in range, so a bad image leaves the unit as it was.
  struct Block {
    u8 iplEnabled, dspRegIndex, reserved0[2];
    u32 cycleCounter;
    u8 portsIn[6], portsOut[4];
    ApuTimer timers[3];
    u8 spcCyclesLeft, spcAhead, reserved1[5];
  } b{};
  timers_settle(apu);
  bool saving = state_saving(s);
  u8* ram = apu->audioRam;
  if (saving) {
    b.iplEnabled = apu->iplEnabled;
    b.dspRegIndex = apu->dspRegIndex;
    b.cycleCounter = apu->cycleCounter;
    std::memcpy(b.portsIn, apu->portsIn, 6);
    std::memcpy(b.portsOut, apu->portsOut, 4);
    std::memcpy(b.timers, apu->timers, sizeof b.timers);
    b.spcCyclesLeft = apu->spcCyclesLeft;
    b.spcAhead = apu->spcAhead;
  } else {
    ram = static_cast<u8*>(std::malloc(sizeof apu->audioRam));
    if (!ram) {
      RtlStateStreamFail(s);
      return;
    }
  }
  state_bytes(s, ram, sizeof apu->audioRam);
  state_field(s, &b.iplEnabled);
  state_field(s, &b.dspRegIndex);
  state_bytes(s, b.reserved0, 2);
  state_field(s, &b.cycleCounter);
  state_bytes(s, b.portsIn, 6);
  state_bytes(s, b.portsOut, 4);
  for (ApuTimer& t : b.timers) {
    state_field(s, &t.prescale);
    state_field(s, &t.steps);
    state_field(s, &t.target);
    state_field(s, &t.counter);
    state_field(s, &t.enabled);
  }
  state_field(s, &b.spcCyclesLeft);
  state_field(s, &b.spcAhead);
  state_bytes(s, b.reserved1, 5);
  if (!saving) {
    // The structure probe walks the block without moving a byte, and a failed
    // stream stops moving them: in both the scratch copy holds nothing to apply.
    bool filled = !s->failed && s->transfer != snapshot_check_func;
    bool ok = b.iplEnabled <= 1 && b.spcCyclesLeft <= 16 && b.spcAhead <= 16;
    for (int i = 0; i < 3; i++) {
      const ApuTimer& t = b.timers[i];
      ok = ok && t.prescale < kTimerPeriod[i] && t.counter < 16 && t.enabled <= 1;
    }
    if (filled && ok) {
      std::memcpy(apu->audioRam, ram, sizeof apu->audioRam);
      apu->iplEnabled = b.iplEnabled;
      apu->dspRegIndex = b.dspRegIndex;
      apu->cycleCounter = b.cycleCounter;
      std::memcpy(apu->portsIn, b.portsIn, 6);
      std::memcpy(apu->portsOut, b.portsOut, 4);
      std::memcpy(apu->timers, b.timers, sizeof b.timers);
      apu->spcCyclesLeft = b.spcCyclesLeft;
      apu->spcAhead = b.spcAhead;
    } else if (filled) {
      std::fprintf(stderr, "[apu] savestate holds an out-of-range audio unit value\n");
      RtlStateStreamFail(s);
    }
    std::free(ram);
  }
  if (s->failed) return;
  dsp_saveload(apu->dsp, s);
  if (s->failed) return;
  spc_saveload(apu->spc, s);
}

// ---- port queue ----------------------------------------------------------------

bool apu_schedulePortWrite(Apu* apu, u8 port, u8 value, u64 guestStamp) {
  if (apu->queueWrite - apu->queueRead >= kApuPortQueueSize) return false;
  if (!apu->clockMapped || guestStamp < apu->lastGuestStamp) {
    apu->guestBase = guestStamp;
    apu->apuBase = apu->portClock;
    apu->clockMapped = 1;
  }
  u64 target = guestStamp - apu->guestBase + apu->apuBase;
  // The cycles an instruction ran ahead of the last span are not the guest's lag.
  u64 reached = apu->portClock - apu->spcAhead;
  if (target < reached) {  // the APU has run past the guest
    apu->guestBase = guestStamp;
    apu->apuBase = reached;
    target = reached;
  }
  u64 stamp = target > apu->lastApuStamp ? target : apu->lastApuStamp;
  ApuPortWrite& w = apu->portQueue[apu->queueWrite % kApuPortQueueSize];
  w = ApuPortWrite{};
  w.stamp = stamp;
  w.port = port & 3;
  w.value = value;
  apu->queueWrite++;
  apu->lastGuestStamp = guestStamp;
  apu->lastApuStamp = stamp;
  queue_trace('Q', port & 3, value, guestStamp, stamp, apu->portClock);
  return true;
}

void apu_drainPortQueue(Apu* apu) {
  while (!queue_empty(apu)) {
    const ApuPortWrite& w = queue_head(apu);
    if (w.stamp > apu->portClock) break;
    apply_port(apu, w.port, w.value);
    queue_trace('A', w.port & 3, w.value, 0, w.stamp, apu->portClock);
    apu->queueRead++;
  }
}

u32 apu_portQueueDepth(const Apu* apu) { return apu->queueWrite - apu->queueRead; }

void apu_clearPortQueue(Apu* apu) { clear_queue_and_mapping(apu); }

void apu_writePortNow(Apu* apu, u8 port, u8 value) { apply_port(apu, port, value); }

void apu_port_sched_save(const Apu* apu, ApuPortSchedule* schedule) {
  if (!apu || !schedule) return;
  std::memcpy(schedule->entries, apu->portQueue, sizeof schedule->entries);
  schedule->queueRead = apu->queueRead;
  schedule->queueWrite = apu->queueWrite;
  schedule->portClock = apu->portClock;
  schedule->guestBase = apu->guestBase;
  schedule->apuBase = apu->apuBase;
  schedule->lastGuestStamp = apu->lastGuestStamp;
  schedule->lastApuStamp = apu->lastApuStamp;
  schedule->clockMapped = apu->clockMapped;
  std::memset(schedule->reserved, 0, sizeof schedule->reserved);
}

void apu_port_sched_restore(Apu* apu, const ApuPortSchedule* schedule) {
  if (!apu || !schedule) return;
  std::memcpy(apu->portQueue, schedule->entries, sizeof apu->portQueue);
  apu->queueRead = schedule->queueRead;
  apu->queueWrite = schedule->queueWrite;
  // A schedule claiming more than a full ring would replay stale entries.
  if (apu->queueWrite - apu->queueRead > kApuPortQueueSize) apu->queueRead = apu->queueWrite - kApuPortQueueSize;
  for (ApuPortWrite& w : apu->portQueue) w.port &= 3;
  apu->portClock = schedule->portClock;
  apu->guestBase = schedule->guestBase;
  apu->apuBase = schedule->apuBase;
  apu->lastGuestStamp = schedule->lastGuestStamp;
  apu->lastApuStamp = schedule->lastApuStamp;
  apu->clockMapped = schedule->clockMapped ? 1 : 0;
}

// ---- running -------------------------------------------------------------------

void apu_cycle(Apu* apu) { apu_runCycles(apu, 1); }

__attribute__((always_inline)) static inline void bus_cycle(Apu* apu, u32 cycle) {
  if (!apu->inOpcode) return;
  while (apu->opcodeCycle < cycle) {
    u32 phase = apu->cycleCounter & 31;
    if (phase == 0) {
      dsp_cycle(apu->dsp);
      timers_settle(apu);
    }
    u32 e = cycle - apu->opcodeCycle;
    if (e > 32 - phase) e = 32 - phase;
    if (phase <= kEchoBufferLatchCycle && phase + e > kEchoBufferLatchCycle) dsp_latchEchoBuffer(apu->dsp);
    timers_pass(apu, e);
    apu->cycleCounter += e;
    apu->portClock += e;
    apu->opcodeCycle = (u8)(apu->opcodeCycle + e);
  }
  if (!queue_empty(apu)) apu_drainPortQueue(apu);
}

void apu_busCycle(Apu* apu, u32 cycle) { bus_cycle(apu, cycle); }

// Lets `n` cycles pass with no instruction started, as the span loop below does
// between instructions, all but the timers (the caller advances them): the S-DSP
// steps, the echo latch and the clocks.
// `n` cycles from now stay inside one sample period and short of its echo latch: no
// S-DSP step or latch falls in them.
static inline bool within_sample_period(const Apu* apu, u32 n) {
  const u32 phase = apu->cycleCounter & 31;
  return phase != 0 && phase + n <= 32 && !(phase <= kEchoBufferLatchCycle && phase + n > kEchoBufferLatchCycle);
}

static inline void pass_time_untimed(Apu* apu, u32 n) {
  // Within one sample period, short of its echo latch, only the clocks move.
  if (within_sample_period(apu, n)) {
    apu->cycleCounter += n;
    apu->portClock += n;
    return;
  }
  while (n > 0) {
    u32 phase = apu->cycleCounter & 31;
    if (phase == 0) dsp_cycle(apu->dsp);
    u32 e = 32 - phase;
    if (n < e) e = n;
    if (phase <= kEchoBufferLatchCycle && phase + e > kEchoBufferLatchCycle) dsp_latchEchoBuffer(apu->dsp);
    apu->cycleCounter += e;
    apu->portClock += e;
    n -= e;
  }
}

// The registers that decide what the processor does next: all but the bookkeeping
// of the instruction in progress.
static_assert(offsetof(Spc, stopped) - offsetof(Spc, a) == 14, "Spc registers lie together");
static inline bool same_registers(const Spc* x, const Spc* y) {
  return std::memcmp(&x->a, &y->a, offsetof(Spc, stopped) + 1 - offsetof(Spc, a)) == 0;
}

// The processor as an instruction of a wait loop leaves it.
static inline void take_registers(Spc* spc, const Spc& after) {
  Apu* owner = spc->apu;
  *spc = after;
  spc->apu = owner;
}

// The code at `code` is the kept loop's as decoded. Its 4 to 6 bytes are covered by
// two words that overlap, both within the boot ROM or short of its mapping in RAM.
static inline bool same_code(const u8* code, const SpcPortWait& w) {
  static_assert(sizeof w.code >= 4, "a loop's code holds at least a word");
  u32 a0, b0, a1, b1;
  std::memcpy(&a0, code, 4);
  std::memcpy(&b0, w.code, 4);
  std::memcpy(&a1, code + w.len - 4, 4);
  std::memcpy(&b1, w.code + w.len - 4, 4);
  return a0 == b0 && a1 == b1;
}

// Which instruction of the kept wait loop starts next, once the instruction in
// progress has had its spcCyclesLeft; -1 unless the processor is in that loop with
// the registers its passes leave there and the loop is still as it was decoded.
__attribute__((always_inline)) static inline int kept_wait_at(const Apu* apu) {
  const SpcPortWait& w = apu->wait;
  const Spc* spc = apu->spc;
  const u16 off = (u16)(spc->pc - w.head);
  int j = off == 0 ? 0 : off == w.offset[1] ? 1 : w.count == 3 && off == w.offset[2] ? 2 : -1;
  if (j < 0 || !same_registers(spc, &w.regs[j == 0 ? w.count - 1 : j - 1])) return -1;
  // A pass that starts now reads the port.
  if (j == 0 && apu->portsIn[w.port - 0xF4] != w.value) return -1;
  if (spc->flatBus || g_audio_trace_hooks.onSpcInstruction || g_audio_trace_hooks.onSpcRegister) return -1;
  const bool rom = w.head >= 0xFFC0 && apu->iplEnabled;
  if (!rom && (w.head >= 0xFFB8 || apu->dsp->echoWriteOn)) return -1;
  const u8* code = rom ? bootRom + (w.head - 0xFFC0) : apu->audioRam + w.head;
  return same_code(code, w) ? j : -1;
}

// The next cheap look: an instruction reading a port from the direct page.
[[gnu::noinline]] static bool port_read_at_pc(const Apu* apu) {
  const u16 pc = apu->spc->pc;
  const u8 op = apu_code_byte(apu, pc);
  if (op != 0x78 && op != 0xE4 && op != 0x64) return false;
  const u8 dp = apu_code_byte(apu, (u16)(pc + (op == 0x78 ? 2 : 1)));
  return dp >= 0xF4 && dp <= 0xF7;
}

// The cheap looks: a pass starts after a conditional branch (the one that closed the
// previous pass, taken inline), with an instruction reading a port.
static inline bool may_start_port_wait(const Apu* apu, u64 n) {
  return (apu->spc->opcode & 0x1F) == 0x10 && n >= 7 && port_read_at_pc(apu);
}

// Decodes the port wait at the PC and keeps it. Returns 0 where its passes run from
// here, -1 otherwise. The span holds at least the first pass, which leaves the
// registers the kept loop goes round with from whatever it started with.
static int find_port_wait(Apu* apu, u64 n) {
  if (!may_start_port_wait(apu, n)) return -1;
  const Spc* spc = apu->spc;
  const u16 pc = spc->pc;
  const u8 op = apu_code_byte(apu, pc);
  // A pass's length follows from its first two instructions (every branch of the
  // shapes takes 4 cycles when taken): a span too short for one pass leaves before
  // the loop is decoded.
  const u64 pass = op == 0x78 || (op == 0xE4 && apu_code_byte(apu, (u16)(pc + 2)) == 0x68) ? 9 : 7;
  if (n < pass) return -1;
  SpcPortWait& w = apu->wait;
  w.len = 0;
  if (!spc_port_wait(spc, &w)) return -1;
  if (same_registers(spc, &w.regs[w.count - 1])) return 0;
  // Entered with other registers: the passes after the first go round with those
  // the first leaves.
  Spc round = w.regs[w.count - 1];
  round.apu = apu;
  if (!spc_port_wait(&round, &w) || !same_registers(&w.regs[w.count - 1], &round)) {
    w.len = 0;
    return -1;
  }
  return 0;
}

// The last instruction of the kept wait loop begun by cycle `q` of a pass
// (0 < q <= pass_cycles; start[count] is the pass's end, so two instructions need
// no case of their own).
static inline int last_begun(const SpcPortWait& w, u32 q) { return q > w.start[2] ? 2 : q > w.start[1] ? 1 : 0; }

// Runs up to `n` cycles of the kept wait loop with no port write queued (none can
// arrive while the span runs), from its instruction `j`, which starts once the
// instruction in progress has had its spcCyclesLeft. The span may end anywhere in a
// pass: the processor is left with the registers of the last instruction begun and
// the cycles owed and run ahead as the instructions would leave them, the port read
// on its own cycle of each pass. Passes stop short of a pass's read where the port
// no longer holds the loop's value, and after 2^24 cycles at a pass's end. Returns
// the cycles of the span run.
__attribute__((always_inline)) static inline u64 run_port_wait(Apu* apu, int j, u64 n) {
  const SpcPortWait& w = apu->wait;
  const u8 port = (u8)(w.port - 0xF4);
  const u32 pass = w.pass_cycles, read = w.read_cycle;
  const u64 lead = apu->spcCyclesLeft;
  u64 run = n;       // cycles of the span used
  u64 moved = n;     // the time the unit moves on: past the span by what is run ahead
  u64 reads = 0, first_read = 0;  // the passes' reads and the cycle of the first one
  int last = -1;     // the last instruction begun (-1: none)
  if (n <= lead) {
    apu->spcCyclesLeft = (u8)(lead - n);
  } else if (const u64 left = n - lead, tail = j == 0 ? 0 : pass - w.start[j]; left <= tail) {
    // The span ends before the next pass starts.
    const u32 q = (u32)(w.start[j] + left);
    last = last_begun(w, q);
    apu->spcCyclesLeft = (u8)(w.start[last + 1] - q);
  } else {
    if (j != 0) last = w.count - 1;
    run = moved = lead + tail;
    apu->spcCyclesLeft = 0;
    if (apu->portsIn[port] == w.value) {
      const u64 from_head = left - tail;
      u64 passes = from_head / pass, rest = from_head - passes * pass;
      if (passes > kPortWaitMaxCycles / pass) passes = kPortWaitMaxCycles / pass, rest = 0;
      first_read = moved + read;
      reads = passes + (rest != 0);
      if (passes != 0) last = w.count - 1;
      run += passes * pass + rest;
      moved += passes * pass;
      if (rest != 0 && rest <= read) {
        // The read moves the time up to its cycle at once, past the span.
        last = 0;
        apu->spcAhead = (u8)(read - rest);
        apu->spcCyclesLeft = (u8)(w.start[1] - read);
        moved += read;
      } else if (rest != 0) {
        last = last_begun(w, (u32)rest);
        apu->spcCyclesLeft = (u8)(w.start[last + 1] - rest);
        moved += rest;
      }
    }
  }
  // Nothing reads the timers while the loop runs: they are owed its whole time, taken
  // when they are next looked at. Time passed in pieces moves the unit as in one, so
  // it is cut only at reads.
  if (reads == 0) {
    pass_time_untimed(apu, (u32)moved);
  } else {
    pass_time_untimed(apu, (u32)first_read);
    if (read_input_port_repeated(apu, port, (u32)reads)) {
      pass_time_untimed(apu, (u32)(moved - first_read));
    } else {
      for (u64 k = 1; k < reads; k++) {
        pass_time_untimed(apu, pass);
        read_input_port(apu, port);
      }
      pass_time_untimed(apu, (u32)(moved - first_read - (reads - 1) * pass));
    }
  }
  if (last >= 0) take_registers(apu->spc, w.regs[last]);
  timers_pass_unsettled(apu, (u32)moved);
  apu->opcodeCycle = 0;
  apu->waitLeft = run == n;
  return run;
}

// The PC lies in the kept wait loop (none is kept while its length is 0).
static inline bool in_kept_wait(const Apu* apu) { return (u16)(apu->spc->pc - apu->wait.head) < apu->wait.len; }

// Where the processor is in a port-wait loop with no port write queued, runs the
// span or part of it through the loop. Returns the cycles run (0: none).
__attribute__((always_inline)) static inline u64 port_wait_span(Apu* apu, u64 n) {
  apu->waitLeft = 0;
  if (!queue_empty(apu)) return 0;
  int j = in_kept_wait(apu) ? kept_wait_at(apu) : -1;
  if (j < 0 && apu->spcCyclesLeft == 0) j = find_port_wait(apu, n);
  return j < 0 ? 0 : run_port_wait(apu, j, n);
}

static u64 try_port_wait(Apu* apu, u64 n) { return port_wait_span(apu, n); }

// Timer `i` brought up to the time run.
static inline void settle_timer(Apu* apu, int i) {
  if (i == 0) timer_settle<0>(apu);
  else if (i == 1) timer_settle<1>(apu);
  else timer_settle<2>(apu);
}

// Cycles from the time run until settled timer `i`'s counter next counts up; ~0
// while the timer is stopped.
static u64 cycles_to_count(const Apu* apu, int i) {
  const ApuTimer& t = apu->timers[i];
  if (!t.enabled) return ~0ull;
  const u64 steps = (u64)(u8)(t.target - t.steps - 1) + 1;  // to the target (u8 wrap: 0 counts 256)
  return t.prescale + 1 + (steps - 1) * kTimerPeriod[i];
}

// The idle loop at the PC, with no port write queued and, for a timer wait, its
// counter at 0; sets the cycles from the time run until the counter counts up (every
// read before then reads 0 and the loop goes round; ~0 for a loop that reads
// nothing). False elsewhere.
static bool in_idle_loop(Apu* apu, SpcIdleLoop* w, u64* due) {
  if (!queue_empty(apu) || !spc_idle_loop(apu->spc, w)) return false;
  if (w->timer == kSpcNoTimer) {
    *due = ~0ull;
    return true;
  }
  settle_timer(apu, w->timer);
  if (apu->timers[w->timer].counter != 0) return false;
  *due = cycles_to_count(apu, w->timer);
  return true;
}

// The cheap looks: the last instruction may have closed a pass of an idle loop (a
// BBC, or a jump or branch with the same instruction at the PC), and the span holds
// a whole pass of the longest of them.
static inline bool may_start_idle_loop(const Apu* apu, u64 n) {
  const u8 op = apu->spc->opcode;
  return n >= 7 && ((op & 0x1F) == 0x13 || ((op == 0x5F || op == 0x2F) && apu_code_byte(apu, apu->spc->pc) == op));
}

// At the start of a pass of an idle loop: runs the span's whole passes that go round
// (for a timer wait, those whose reads of the counter come before it counts up: they
// read 0, and the read's clearing changes nothing). Only time passes, as the passes
// would pass it. Returns the cycles run (0: none).
static u64 run_idle_loop(Apu* apu, u64 n) {
  SpcIdleLoop w;
  u64 due;
  if (!in_idle_loop(apu, &w, &due) || due <= w.read_cycle) return 0;
  const u64 pass = w.pass_cycles;
  u64 passes = (due - w.read_cycle - 1) / pass + 1;  // pass k reads at k * pass + read_cycle
  const u64 fit = (n < kPortWaitMaxCycles ? n : kPortWaitMaxCycles) / pass;
  if (passes > fit) passes = fit;
  if (passes == 0) return 0;
  const u32 run = (u32)(passes * pass);
  pass_time_untimed(apu, run);
  timers_pass(apu, run);
  take_registers(apu->spc, w.after);
  apu->opcodeCycle = w.read_cycle;
  return run;
}

// The span from an instruction's boundary or partway through one, once the cycles run
// ahead and the span picking up the kept wait loop are taken.
__attribute__((always_inline)) static inline void run_span(Apu* apu, u64 n) {
  Spc* spc = apu->spc;
  while (n > 0) {
    if (!queue_empty(apu)) apu_drainPortQueue(apu);
    if (apu->spcCyclesLeft == 0 && may_start_port_wait(apu, n)) {
      if (u64 ran = try_port_wait(apu, n)) {
        n -= ran;
        continue;
      }
    }
    if (apu->spcCyclesLeft == 0 && may_start_idle_loop(apu, n)) {
      if (u64 ran = run_idle_loop(apu, n)) {
        n -= ran;
        continue;
      }
    }
    if (apu->spcCyclesLeft == 0) {
      apu->opcodeCycle = 0;
      apu->inOpcode = 1;
      int count = spc_runOpcode(spc);
      apu->inOpcode = 0;
      u32 done = apu->opcodeCycle;
      // A halted processor passes time one cycle at a time with no effect, so
      // its cycles need not bound the span; spcCyclesLeft stays 0 as it would.
      if (!spc->stopped || count != 1) apu->spcCyclesLeft = (u8)(count - done);
      if (done >= n) {
        apu->spcAhead = (u8)(done - n);
        return;
      }
      n -= done;
    }
    u32 phase = apu->cycleCounter & 31;
    if (phase == 0) {
      dsp_cycle(apu->dsp);
      timers_settle(apu);  // keeps what the timers owe small
    }
    u64 e = 32 - phase;
    if (apu->spcCyclesLeft && apu->spcCyclesLeft < e) e = apu->spcCyclesLeft;
    if (n < e) e = n;
    if (!queue_empty(apu)) {
      u64 due = queue_head(apu).stamp - apu->portClock;
      if (due < e) e = due;
    }
    // Nothing reaches the S-DSP's registers within the span, so its latch may be
    // taken at the span's start.
    if (phase <= kEchoBufferLatchCycle && phase + e > kEchoBufferLatchCycle) dsp_latchEchoBuffer(apu->dsp);
    timers_pass(apu, (u32)e);
    if (apu->spcCyclesLeft) apu->spcCyclesLeft -= (u8)e;
    apu->cycleCounter += (u32)e;
    apu->portClock += e;
    n -= e;
  }
}

// A span inside the instruction in progress and inside one sample period, with no
// S-DSP step, echo latch or port write in it: only the timers and clocks move, as one
// pass of the span's loop would move them. False, with nothing moved, for any other.
__attribute__((always_inline)) static inline bool pass_within_instruction(Apu* apu, u64 n) {
  if (n == 0 || n > apu->spcCyclesLeft || !within_sample_period(apu, (u32)n) || !queue_empty(apu)) return false;
  timers_pass(apu, (u32)n);
  apu->spcCyclesLeft = (u8)(apu->spcCyclesLeft - n);
  apu->cycleCounter += (u32)n;
  apu->portClock += n;
  return true;
}

// An instruction runs when it starts; its register accesses let time run up to
// their own cycles (apu_busCycle) and the span then goes on from the last of them.
// Where that passes the end of the span asked for, the next span starts with the
// cycles already run (spcAhead), so any split of the same time gives the same run.
__attribute__((always_inline)) static inline void run_cycles(Apu* apu, u64 n) {
  if (apu->spcAhead) {
    u64 k = n < apu->spcAhead ? n : apu->spcAhead;
    apu->spcAhead = (u8)(apu->spcAhead - k);
    n -= k;
  }
  if (pass_within_instruction(apu, n)) return;
  // A span that starts where the last one left the kept wait loop, at a pass's start
  // or partway through one, goes on through the loop; later in the span a wait is
  // looked for where a pass would start.
  if (n != 0 && apu->waitLeft) n -= try_port_wait(apu, n);
  run_span(apu, n);
}

void apu_runCycles(Apu* apu, u64 n) { run_cycles(apu, n); }

void apu_settleTimers(Apu* apu) { timers_settle(apu); }

// Runs the unit up to the guest stamp, at most `budget` cycles; true once reached.
__attribute__((always_inline)) static inline bool run_to_guest_cycle(Apu* apu, u64 guestStamp, u64 budget) {
  if (!apu->clockMapped || guestStamp < apu->guestBase) return true;
  u64 target = guestStamp - apu->guestBase + apu->apuBase;
  if (apu->lastApuStamp > target) target = apu->lastApuStamp;
  // The common catch-up: no port write queued, a span within the budget that reaches
  // past the cycles run ahead, picking up where the last span left the kept wait loop.
  // It runs as the loop's first span below would, the wait taken inline (a wait that
  // does not take the whole span leaves the rest to the span's own steps), and ends
  // where the loop would find itself done: at the target, no write queued meanwhile.
  if (apu->waitLeft && queue_empty(apu) && target > apu->portClock &&
      target - (apu->portClock - apu->spcAhead) <= budget) {
    u64 n = target - apu->portClock;
    apu->spcAhead = 0;
    if (pass_within_instruction(apu, n)) return true;
    n -= port_wait_span(apu, n);
    run_span(apu, n);
    return true;
  }
  for (;;) {
    // The time reached leaves out the cycles an instruction ran ahead of the last
    // span: the next span starts with them (run_cycles), so counting them here too
    // would stop short of the target by as much, and where it stops would depend
    // on how the guest's time was cut into syncs.
    const u64 reached = apu->portClock - apu->spcAhead;
    bool pendingDue = !queue_empty(apu) && queue_head(apu).stamp <= target;
    if (!pendingDue && reached >= target) return true;
    if (budget == 0) return false;
    u64 span = reached < target ? target - reached : 1;
    if (span > budget) span = budget;
    run_cycles(apu, span);
    budget -= span;
  }
}

bool apu_runToGuestCycle(Apu* apu, u64 guestStamp, u64 budget) { return run_to_guest_cycle(apu, guestStamp, budget); }

// The last of stamps `from` .. `count` - 1 that run_to_guest_cycle would run to no
// later than cycle `limit`; from - 1 when none does. One division: the stamps'
// map is inverted, not searched.
static u32 last_stamp_within(const Apu* apu, const ApuStampRun& st, u32 from, u32 count, u64 limit) {
  const u32 none = from - 1;
  if (apu->lastApuStamp > limit) return none;
  // The greatest guest stamp whose cycle is within the limit (stamps before the
  // mapping's base run to nothing).
  u64 bound;
  if (limit >= apu->apuBase) bound = limit - apu->apuBase + apu->guestBase;
  else if (apu->guestBase > 0) bound = apu->guestBase - 1;
  else return none;
  if (bound < st.base) return none;
  // base + (offset + j * step) * num / den <= bound, for the greatest j.
  const u64 most = (bound - st.base) * st.den + st.den - 1, first = st.offset * st.num, per = st.step * st.num;
  if (most < first) return none;
  const u64 j = per ? (most - first) / per : ~0ull;
  if (j < from) return none;
  return j < count - 1 ? (u32)j : count - 1;
}

u32 apu_runToGuestStampsWatching(Apu* apu, const ApuStampRun& stamps, u32 count, u8 port, u8 value, u64 budget) {
  const u8 at = port & 3;
  for (u32 j = 0; j < count;) {
    const u64 stamp = stamps.base + (stamps.offset + j * stamps.step) * stamps.num / stamps.den;
    if (!run_to_guest_cycle(apu, stamp, budget) || apu->portsOut[at] != value) return j;
    u32 next = j + 1;
    // In an idle loop nothing writes a port (in a timer wait, not until the counter
    // counts up): the stamps before then need no run of their own. One run to the
    // last of them within the budget leaves what runs to each in turn would (time cut
    // anywhere runs alike), and each of those would have found the port as it was.
    SpcIdleLoop w;
    u64 due;
    if (next + 1 < count && apu->clockMapped && in_idle_loop(apu, &w, &due)) {
      const u64 reached = apu->portClock - apu->spcAhead;
      const u32 last = last_stamp_within(apu, stamps, next + 1, count, reached + (due < budget ? due : budget));
      if (last > next) next = last;
    }
    j = next;
  }
  return count;
}

bool apu_runUntilPortQueueEmpty(Apu* apu, u64 budget) {
  if (queue_empty(apu)) return true;
  while (budget > 0) {
    u64 stamp = queue_head(apu).stamp;
    u64 span = stamp > apu->portClock ? stamp - apu->portClock + 1 : 1;
    if (span > budget) span = budget;
    apu_runCycles(apu, span);
    budget -= span;
    if (queue_empty(apu)) return true;
  }
  return false;
}

// ---- boot-transfer helpers -------------------------------------------------------

bool apu_waitForTransferReady(Apu* apu, u8 port, u8 value, u64 budget) {
  for (u64 spent = 0;; spent++) {
    if (apu->portsOut[0] == 0xAA && apu->portsOut[1] == 0xBB) return true;
    if (spent >= budget) return false;
    if (apu->portsIn[port & 3] != value) apply_port(apu, port, value);
    apu_cycle(apu);
  }
}

int apu_finishHleTransfer(Apu* apu, u16 address, u64 budget) {
  apply_port(apu, 2, (u8)(address & 0xFF));
  apply_port(apu, 3, (u8)(address >> 8));
  apply_port(apu, 1, 0);
  apply_port(apu, 0, 0xCC);
  for (u64 spent = 0;; spent++) {
    if (apu->portsOut[0] == 0xCC) break;
    if (spent >= budget) return 0;
    apu_cycle(apu);
  }
  std::memset(apu->portsIn, 0, 4);
  return 1;
}

// ---- SPC700 register map ---------------------------------------------------------

// A read of register `address` ($F0-$FF).
__attribute__((always_inline)) static inline u8 register_read(Apu* apu, u16 address) {
  switch (address) {
    case 0xF0:
    case 0xF1:
    case 0xFA:
    case 0xFB:
    case 0xFC:
      return 0;
    case 0xF2:
      return apu->dspRegIndex;
    case 0xF3:
      return dsp_read(apu->dsp, apu->dspRegIndex & 0x7F);
    case 0xF4:
    case 0xF5:
    case 0xF6:
    case 0xF7:
      return read_input_port(apu, (u8)(address - 0xF4));
    case 0xF8:
    case 0xF9:
      return apu->portsIn[4 + (address - 0xF8)];
    default: {  // $FD-$FF: the read clears the counter
      if (address == 0xFD) timer_settle<0>(apu);
      else if (address == 0xFE) timer_settle<1>(apu);
      else timer_settle<2>(apu);
      ApuTimer* t = &apu->timers[address - 0xFD];
      u8 v = t->counter;
      t->counter = 0;
      return v;
    }
  }
}

u8 apu_cpuRead(Apu* apu, u16 address) {
  if (address >= 0xF0 && address <= 0xFF) return register_read(apu, address);
  if (address >= 0xFFC0 && apu->iplEnabled) return bootRom[address - 0xFFC0];
  return apu->audioRam[address];
}

u8 apu_registerRead(Apu* apu, u16 address, u32 cycle) {
  bus_cycle(apu, cycle);
  return register_read(apu, address);
}

void apu_cpuWrite(Apu* apu, u16 address, u8 value) {
  if (address >= 0xF0 && address <= 0xFF) {
    switch (address) {
      case 0xF1:
        timers_settle(apu);
        for (int i = 0; i < 3; i++) {
          u8 on = (value >> i) & 1;
          ApuTimer* t = &apu->timers[i];
          if (on && !t->enabled) {
            t->steps = 0;
            t->counter = 0;
          }
          t->enabled = on;
        }
        if (value & 0x10) apu->portsIn[0] = apu->portsIn[1] = 0;
        if (value & 0x20) apu->portsIn[2] = apu->portsIn[3] = 0;
        apu->iplEnabled = (value >> 7) & 1;
        break;
      case 0xF2:
        apu->dspRegIndex = value;
        break;
      case 0xF3:
        if (!(apu->dspRegIndex & 0x80)) dsp_write(apu->dsp, apu->dspRegIndex, value);
        break;
      case 0xF4:
      case 0xF5:
      case 0xF6:
      case 0xF7: {
        u8 port = (u8)(address - 0xF4);
        apu->portsOut[port] = value;
        if (g_audio_trace_hooks.onSpcPortWrite) g_audio_trace_hooks.onSpcPortWrite(port, value);
        break;
      }
      case 0xF8:
      case 0xF9:
        apu->portsIn[4 + (address - 0xF8)] = value;
        break;
      case 0xFA:
      case 0xFB:
      case 0xFC:
        if (address == 0xFA) timer_settle<0>(apu);
        else if (address == 0xFB) timer_settle<1>(apu);
        else timer_settle<2>(apu);
        apu->timers[address - 0xFA].target = value;
        break;
      default:
        break;
    }
  }
  apu->audioRam[address] = value;
}

// ---- diagnostics ------------------------------------------------------------------

void apu_queue_trace_finish() {
  if (!s_traceEvents) return;
  if (FILE* f = std::fopen(s_tracePath, "wb")) {
    std::fputs("event,port,value,guest_cycle,target_cycle,port_clock\n", f);
    for (u32 i = 0; i < s_traceCount; i++) {
      const QueueTraceEvent& e = s_traceEvents[i];
      std::fprintf(f, "%c,%u,%u,%llu,%llu,%llu\n", e.event, (unsigned)e.port, (unsigned)e.value,
                   (unsigned long long)e.guest, (unsigned long long)e.target, (unsigned long long)e.portClock);
    }
    std::fprintf(f, "END,%llu,%u\n", (unsigned long long)s_traceCount, (unsigned)s_traceOverflow);
    std::fclose(f);
  }
  std::free(s_traceEvents);
  s_traceEvents = nullptr;
  std::free(s_tracePath);
  s_tracePath = nullptr;
}

const char* apu_time_implementation() { return "NATIVE"; }
