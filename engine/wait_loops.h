// Wait-loop fast paths and idle detection: the run loop's way of recognising a
// waiting guest before it executes an instruction. In quiescent runs (stage 7): the
// title's direct-page flag loop, the vertical-blank fast-forward at the title's
// LDA $4212 loops, and the detection of a repeating guest state with the replay of
// short idle-poll loops up to the deadline. In scheduler runs and plain runs nested
// in one (stage 10): the poll gate (stable polling loops, the joypad wait) and the
// scheduler's yield-flag loop. Every early end leaves a resume record. Main thread.
#pragma once
#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/port_poll.h"
#include "base/types.h"

struct CpuState;
struct Interp816;
struct InterpRun;

constexpr u32 kWaitSnapshotSlots = 64;
constexpr u32 kWaitSnapshotWindow = 256;  // steps within which a state may repeat
constexpr u32 kWaitPollGateEntries = 4;
constexpr u32 kWaitPoolDepth = 32;  // nested runs with their own tables
constexpr u32 kWaitVblankPcCount = 22;
constexpr u64 kWaitApuSliceMaster = 188220;
constexpr u32 kWaitApuSliceLimit = 64;
constexpr u32 kWaitFrameMaster = 357368;
constexpr u32 kWaitLineMaster = 1364;
constexpr u32 kWaitVblankStartMaster = 306900;  // line 225

// One recorded step of a quiescent run (88 bytes).
// The registers lie in the order the bucket (wait_state_bucket) packs them, so that
// it loads its three register words whole.
struct WaitSnapshot {
  u32 pc;
  u16 y, x, a;
  u8 pb, db;
  u16 d, s;
  u8 c, z, v, n, i, dflag, mflag, xflag, e;
  u8 zero[7];
  u64 write_epoch;
  u64 continuous_read_epoch;
  u64 idle_live_epoch;
  u64 volatile_read_epoch;
  u64 native_opcodes;
  u32 step;
  u32 repeat;
  u32 idle_repeat;
  u32 zero2;
};
static_assert(sizeof(WaitSnapshot) == 88, "snapshot layout");
static_assert(offsetof(WaitSnapshot, x) == 6 && offsetof(WaitSnapshot, a) == 8 && offsetof(WaitSnapshot, pb) == 10 &&
                  offsetof(WaitSnapshot, d) == 12 && offsetof(WaitSnapshot, s) == 14 &&
                  offsetof(WaitSnapshot, c) == 16 && offsetof(WaitSnapshot, xflag) == 23,
              "the bucket's register words");

// One entry of the poll-gate cache (48 bytes); step 0 = empty.
struct WaitPollEntry {
  u32 pc;
  u16 a, x, y, s, d;
  u8 db;
  u8 c, z, v, n, i, dflag, mflag, xflag, e;
  u64 write_epoch;
  u64 volatile_read_epoch;
  u32 step;
  u32 zero;
};
static_assert(sizeof(WaitPollEntry) == 48, "poll entry layout");

struct WaitRunTables {
  WaitSnapshot snapshots[kWaitSnapshotSlots];
  u64 bucket_masks[kWaitSnapshotSlots];
  u8 slot_owner[kWaitSnapshotSlots];  // 0xFF = none
  WaitPollEntry poll[kWaitPollGateEntries];
  u32 poll_next;
  PortPollTable port_poll;
  // What a run's set-up has to clear: the buckets and slots recorded since the last
  // one (a run records a few steps; most runs are short), once all of them.
  u64 used_buckets;
  u64 used_slots;
  bool cleared_once;
  // The greatest write epoch among the records made since the last clear: none of them
  // can match a state of a later epoch.
  u64 newest_write_epoch;
};

extern const u32 kWaitVblankPcs[kWaitVblankPcCount];

// The run loop's plug (g_interp_run_fast_path): stage -1 at run set-up, 7 before the
// pre-opcode hooks of quiescent runs, 10 after them. >= 0 ends the run with that result.
i32 wait_loops_fast_path(InterpRun* run, int stage);
// Its stage -1 (a run's set-up: the run's tables cleared and handed to it), for hooks
// that stand in front of it.
void wait_loops_run_setup(InterpRun* run);
// Installs the plug into the run loop.
void wait_loops_install();

// Idle detection's records, for a fast path that stands in for steps and must leave
// the table as the executed steps would have.
WaitSnapshot wait_capture_snapshot(const InterpRun* run);
bool wait_same_registers(const WaitSnapshot& a, const WaitSnapshot& b);
void wait_load_registers(Interp816& r, const WaitSnapshot& s);
void wait_record_snapshot(WaitRunTables* t, const WaitSnapshot& s);
// The same with the state's bucket (wait_state_bucket) already worked out.
void wait_record_snapshot(WaitRunTables* t, const WaitSnapshot& s, u32 bucket);
// The tables of the run at this bridge depth (null outside 0..kWaitPoolDepth): translated
// code that runs inside a quiescent run records its steps there as interpreted ones do.
WaitRunTables* wait_loops_tables_at_depth(i32 depth);
// PCs the title's own loop fast paths of stage 7 look at.
bool wait_loops_special_pc(u32 pc24);

bool bridge_idle_replay_allowed(u8 i_flag, u32 step_count);
// Ends a run at a cooperative yield: resume record (or unwind arm in a plain run),
// registers stored, APU time flushed. The run loop returns 1 after it.
void bridge_cooperative_yield(CpuState* cpu, Interp816* interp, u32 pc24, i32 yield_pc, u8 site);

// The vertical-blank fast-forward's target for a loop pass at `master`: the LDA's
// opcode ($AD or $AF), the branch opcode after it, the console's line, its V-IRQ
// enable and V timer. Returns `master` when no skip applies.
u64 wait_vblank_ff_target(u8 load_opcode, u8 branch_opcode, u64 master, u32 line, bool virq_enabled, u16 vtime);

// The idle-detection hash bucket (0-63) of a state. Inline: idle detection takes it at
// every step of a quiescent run.
// Its words: y | x << 16 | a << 32, then pb | db << 8 | d << 16 | s << 32, then the
// flag bytes c z v n i d m x from the low byte up.
inline u32 wait_state_bucket(const WaitSnapshot& s) {
  static_assert(std::endian::native == std::endian::little, "the words are loaded little-endian");
  constexpr u64 k = 0x9E3779B97F4A7C15ull;
  constexpr u64 low48 = (1ull << 48) - 1;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&s);
  u64 yxa, pbdbds, flags;
  std::memcpy(&yxa, bytes + offsetof(WaitSnapshot, y), 8);
  std::memcpy(&pbdbds, bytes + offsetof(WaitSnapshot, pb), 8);
  std::memcpy(&flags, bytes + offsetof(WaitSnapshot, c), 8);
  u64 h = (yxa & low48) ^ ((u64)(s.pc & 0xFFFFFF) * k);
  h = (h * k) ^ (pbdbds & low48);
  h = (h * k) ^ flags;
  h = (h * k) ^ s.e;
  h = (h * k) ^ s.write_epoch;
  h = (h * k) ^ s.idle_live_epoch;
  return (u32)((h * k) >> 58);
}

// The stand-in for a run that starts at a JMP to itself or to a WAI (on unless
// OSTRELVANE_NO_WAIT_JUMP is present and does not start with "0"; read once). Tests
// and the comparison runs switch it directly; wait_loops_forget_for_tests reads the
// switch again.
void wait_loops_set_jump_stand_in(bool on);
// Runs whose jump the stand-in took (a diagnostic figure).
u64 wait_loops_jump_runs();

// Switches and caches read again on next use (tests).
void wait_loops_forget_for_tests();
