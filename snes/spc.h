// SPC700: the audio unit's processor. An instruction runs at once, but each of its
// accesses to the registers at $F0-$FF first lets the audio unit's time run up to
// the cycle of the instruction on which the processor makes that access, so the
// S-DSP, the timers and the ports see it when the hardware would. Every memory
// access goes through the audio unit's register map (apu_cpuRead / apu_cpuWrite).
#pragma once
#include "base/state_stream.h"
#include "base/types.h"

struct Apu;

struct Spc {
  Apu* apu;  // owner; all memory accesses go through it
  u8 a;
  u8 x;
  u8 y;
  u8 sp;  // stack at $0100-$01FF
  u16 pc;
  u8 flagC;
  u8 flagZ;
  u8 flagV;
  u8 flagN;
  u8 flagI;
  u8 flagH;
  u8 flagP;  // direct page at $01xx when set
  u8 flagB;
  u8 stopped;   // SLEEP or STOP; cleared only by reset
  u8 opCycles;  // cycle count of the instruction being executed
  // Conformance bench only: every access goes straight to audio RAM (no
  // registers, no boot ROM). Not saved.
  u8 flatBus;
  u8 opcode;    // the instruction being executed
  u8 busIndex;  // its accesses so far, the opcode fetch included
};

// Base cycle counts of the 256 opcodes (a taken conditional branch adds 2).
extern const u8 cyclesPerOpcode[256];
// For each opcode, the cycle of the instruction on which each of the
// interpreter's accesses falls, in the order it makes them (the opcode fetch is
// cycle 0; internal cycles and dummy reads it does not make leave gaps).
extern const u8 busCyclePerAccess[256][8];

// Life cycle
Spc* spc_init(Apu* apu);
void spc_free(Spc* spc);
void spc_reset(Spc* spc);
void spc_saveload(Spc* spc, StateStream* s);

// Execution
int spc_runOpcode(Spc* spc);
// A loop waiting on an input port ($F4-$F7) at the PC that goes round with the
// value the port holds: one read of the port per pass, by its first instruction at
// `read_cycle` of the pass, and registers that every instruction of a pass leaves
// as `regs` (`regs[count - 1]` after the branch back). While the port holds
// `value` the passes can be run by letting their time pass around the reads, and
// a span may start or end at any cycle of a pass.
struct SpcPortWait {
  Spc regs[3];
  u16 head;        // the first instruction
  u16 port;
  u8 count;        // instructions in a pass: 2 or 3
  u8 offset[3];    // each instruction's distance in bytes from the head
  u8 start[4];     // the cycle of a pass on which each starts; start[count] = pass_cycles
  u8 len;          // bytes of code
  u8 code[6];      // the code as it was decoded
  u8 value;        // the port value the registers go round with
  u8 read_cycle;
  u8 pass_cycles;
};
bool spc_port_wait(const Spc* spc, SpcPortWait* wait);
// A loop at the PC whose passes, while it goes round, only let time pass and leave
// the processor as `after`: a jump or branch to itself (JMP !a, BRA), which goes round
// for ever, or BBCn $FD-$FF branching to itself, waiting on a timer's counter: each
// pass reads the counter (which the read clears) at `read_cycle` and goes round while
// the bit is clear, so while the counter stays 0.
struct SpcIdleLoop {
  Spc after;        // the processor after a pass that goes round
  u8 timer;         // 0-2 for $FD-$FF; kSpcNoTimer for a loop that reads nothing
  u8 read_cycle;    // the cycle of a pass its counter read falls on (0: no read)
  u8 pass_cycles;
};
constexpr u8 kSpcNoTimer = 3;
bool spc_idle_loop(const Spc* spc, SpcIdleLoop* loop);

// PSW packing: bit 0 C, 1 Z, 2 I, 3 H, 4 B, 5 P, 6 V, 7 N
u8 spc_getFlags(const Spc* spc);
void spc_setFlags(Spc* spc, u8 value);
