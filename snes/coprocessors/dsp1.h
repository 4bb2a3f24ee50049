// DSP-1: the fixed-point maths processor of DSP-1 boards, modelled as the signal
// processor that runs the player's 8 KiB firmware image (nothing of it ships with
// this program). Owns the chip's record: program and data ROM, data RAM, the
// registers and flags, the clock bookkeeping, statistics and the timing trace.
// The console's CPU reaches it through a data port and a status port; it has no
// access to the cartridge and raises no interrupt. Every entry accepts null.
//   dsp1.cpp       record, firmware, clock, ports, savestate, trace
//   dsp1_exec.cpp  instruction execution
//   dsp1_hle.cpp   the high-level command set (never active in this system)
#pragma once
#include "base/types.h"

struct StateStream;

constexpr u32 kDsp1FirmwareBytes = 8192;
constexpr u32 kDsp1StateSize = 716;
constexpr u32 kDsp1HleStateSize = 104;
constexpr u32 kDsp1Hz = 7600000;

struct Dsp1Flags {
  u8 ov0, ov1, z, c, s0, s1;
};

struct Dsp1 {
  u32 programRom[2048];
  u16 dataRom[1024];
  u16 dataRam[256];
  // Register block.
  u16 stack[16];
  u16 pc, rp, dp;
  u8 sp;
  u16 si, so;
  i16 k, l, m, n;
  u16 acca, accb, tr, trb, dr;
  u8 p0, p1, ei, sic, soc, drc, dma, drs, usf0, usf1, rqm;
  u8 siak, soak;
  Dsp1Flags fa, fb;
  u32 firmwareLoaded;
  u32 highLevel;
  u32 firmwareMissingReports;
  u32 busy;
  u64 lastMasterClock;
  u8 adoptClock;  // not saved: the next sync takes its clock instead of running
  u32 remainder;
  i64 owedCycles;
  u64 instructions;
  u64 hostReads, hostWrites;
  u64 commandCounts[256];
  u64 stageStart;
  u8 traceCommand;
  u16 traceStage;
  u16 traceInputs[7];
  u8 traceInputCount;
  u8 portLog[32][16];
  u64 portLogIndex;
  u8 hle[kDsp1HleStateSize];
};

// dsp1.cpp: lifecycle and firmware
Dsp1* dsp1_create();
int dsp1_load_firmware(Dsp1* dsp, const char* romPath);  // 1 when an image was loaded
int dsp1_load_firmware_file(Dsp1* dsp, const char* path);
void dsp1_reset(Dsp1* dsp);
void dsp1_destroy(Dsp1* dsp);
void dsp1_saveload(Dsp1* dsp, StateStream* stream);

// dsp1.cpp: clock and ports (select bit 0: 0 data, 1 status)
void dsp1_sync(Dsp1* dsp, u64 masterClock);
u8 dsp1_read(Dsp1* dsp, int select);
void dsp1_write(Dsp1* dsp, int select, u8 value);
u8 dsp1_read_data_ram(Dsp1* dsp, u32 address);
void dsp1_write_data_ram(Dsp1* dsp, u32 address, u8 value);

// dsp1.cpp: accessors
const char* dsp1_build_implementation();
u32 dsp1_firmware_loaded(Dsp1* dsp);
u32 dsp1_hle_active(Dsp1* dsp);
u64 dsp1_instructions_executed(Dsp1* dsp);
u64 dsp1_host_reads(Dsp1* dsp);
u64 dsp1_host_writes(Dsp1* dsp);
u64 dsp1_command_count(Dsp1* dsp, u32 command);
bool dsp1_hle_failed(Dsp1* dsp);
u8 dsp1_hle_failed_command(Dsp1* dsp);

// dsp1_exec.cpp: one instruction (PC already advanced), and its parts
void dsp1_execute(Dsp1* dsp, u32 word);
void dsp1_op(Dsp1* dsp, u32 word);
void dsp1_ld(Dsp1* dsp, u32 word);
u16 dsp1_status_word(const Dsp1* dsp);

// dsp1_hle.cpp: the high-level command set
bool dsp1_hle_command_shape(u8 command, u32* inputs, u32* outputs);
bool dsp1_hle_execute_state(u8* state, u8 command, const i16* inputs, u32 inputCount, i16* outputs, u32 capacity,
                            u32* outputCount);
bool dsp1_hle_execute(u8 command, const i16* inputs, u32 inputCount, i16* outputs, u32 capacity, u32* outputCount);
void dsp1_hle_state_reset(u8* state);
// The ports, the clock and the reset while the high-level mode is on.
u8 dsp1_hle_read(Dsp1* dsp);
void dsp1_hle_write(Dsp1* dsp, u8 value);
void dsp1_hle_elapsed(Dsp1* dsp, u64 dspCycles);
void dsp1_hle_reset(Dsp1* dsp);
void dsp1_hle_fail(Dsp1* dsp, u8 command);
// Whether a saved high-level state block holds a phase, counts and indexes the
// port protocol can reach.
bool dsp1_hle_state_valid(const u8* state);
i16 dsp1_sin(i16 angle);
i16 dsp1_cos(i16 angle);
void dsp1_normalize(i16 value, i16* coefficient, i16* exponent);
void dsp1_normalize_double(i32 value, i16* coefficient, i16* exponent);
void dsp1_inverse(i16 coefficient, i16 exponent, i16* outCoefficient, i16* outExponent);
i16 dsp1_distance_node(i32 n);
