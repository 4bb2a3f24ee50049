// Port-poll replay: a quiescent run that spins on an APU port (LDA $2140 / AND # /
// CMP # / BNE back, and loops of that shape) spends nearly all its time re-executing
// the same few instructions while only the audio unit moves. Once one pass of such a
// loop has been executed and the next is due to read the same value, the passes are
// stood in for: each step's clocks, DRAM refresh, console sync, APU catch-up, bus
// effects, counters and rings are applied exactly as the executed step applied them,
// without decoding or executing anything. The replay stops before the first step
// at which anything could differ: an interrupt, the deadline, the step cap, or a port
// that now reads differently (that pass is then executed normally). Main thread.
#pragma once
#include "base/types.h"

struct InterpRun;
struct WaitRunTables;

constexpr u32 kPortPollMaxSteps = 8;  // instructions in a loop body, the branch included

struct PortPollStep {
  u32 pc;
  u8 opcode;
  u8 length;
  u8 cycles;
  u8 open_bus;       // the bus byte the executed step left
  u64 master;        // master cycles of the executed step
  u64 bus_master;    // of its bus accesses
  u32 bus_accesses;
  u32 bus_address;   // the last address it put on the bus
};

// One run's loop record (kept with the run's wait tables).
struct PortPollTable {
  u32 head;          // PC of the loop's first instruction; 0 = nothing learned
  u32 steps;         // instructions in the body
  u32 head_step;     // the run's step count when the observed pass began
  u32 port;          // 24-bit address the first instruction reads
  u8 state;          // 0 none, 1 a pass is being observed
  u8 zero[3];
  u64 write_epoch;
  u64 volatile_read_epoch;
  u64 continuous_read_epoch;
  u64 idle_live_epoch;
  u64 native_opcodes;
  PortPollStep step[kPortPollMaxSteps];
};

// Stage-7 entry, called before idle detection at every step of a quiescent run: -1
// when nothing was replayed (idle detection goes on), kRunFastPathRestartStep when
// the run now stands at the start of a later step.
// A conditional branch (BPL BMI BVC BVS BCC BCS BNE BEQ): only the step right after one
// can be a loop head, so port_poll_fast_forward declines at once after any other opcode
// (a caller on a hot path may ask first and skip the call).
inline bool port_poll_branch_opcode(u8 op) { return (op & 0x1F) == 0x10; }
i32 port_poll_fast_forward(InterpRun* run, WaitRunTables* tables);
void port_poll_reset(PortPollTable* table);
// OSTRELVANE_NO_PORT_POLL (present, not starting with "0") turns the replay off; read
// once. Tests and the comparison runs switch it directly.
void port_poll_set_enabled(bool on);
bool port_poll_enabled();
// Passes replayed since start-up (a diagnostic figure).
u64 port_poll_replayed_passes();
