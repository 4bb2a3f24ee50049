// SuperFX (GSU) coprocessor: the 16-bit RISC graphics processor of a SuperFX
// board, drawing into the game-pak RAM. The cartridge creates, syncs, reads,
// writes and saves it; the beam driver and the run loop read `irq` directly.
// Every function accepts a null record (reads give the open-bus argument or 0).
#pragma once
#include <cstddef>

#include "base/types.h"

struct StateStream;

// One 8-pixel group of the plot path: the pixels waiting to be written to RAM.
struct __attribute__((packed)) GsuPixelCache {
  u16 offset;  // (y << 5) + (x >> 3); $FFFF = none
  u8 pending;  // bit i: slot i holds a pixel
  u8 colour[8];
};
static_assert(sizeof(GsuPixelCache) == 11);

struct GsuReg {
  u16 value;
  u8 written;  // set when an instruction or the CPU writes the register
  u8 pad;
};

// The GSU's state block: 696 bytes, streamed whole by superfx_saveload.
struct SuperFxState {
  GsuReg r[16];
  u16 sfr;
  u8 pbr, rombr, rambr, pad69;
  u16 cbr;
  u8 scbr, scmr, colr, por, bramr, vcr, cfgr, clsr;
  u8 pipeline, pad81;
  u16 ram_address;  // last RAM word address, for SBK
  u8 sreg, dreg;
  u8 pad86[2];
  u32 rom_countdown;  // master cycles until the ROM buffer holds ROMBR:R14's byte
  u8 rom_buffer;
  u8 pad93[3];
  u32 ram_countdown;  // master cycles until the pending RAM write lands
  u16 ram_write_address;
  u8 ram_write_data;
  u8 cache[512];
  u8 cache_valid[32];
  u8 pad647;
  GsuPixelCache primary;
  u8 pad659;
  GsuPixelCache secondary;
  u8 pad671;
  u64 clock;  // master-clock value reached
  i64 owed;   // master cycles owed to the GSU
  u8 irq;     // IRQ line to the main CPU
  u8 pad689[7];
};
static_assert(sizeof(SuperFxState) == 696);
static_assert(offsetof(SuperFxState, sfr) == 64 && offsetof(SuperFxState, cbr) == 70 &&
              offsetof(SuperFxState, pipeline) == 80 && offsetof(SuperFxState, ram_address) == 82 &&
              offsetof(SuperFxState, rom_countdown) == 88 && offsetof(SuperFxState, ram_countdown) == 96 &&
              offsetof(SuperFxState, cache) == 103 && offsetof(SuperFxState, cache_valid) == 615 &&
              offsetof(SuperFxState, primary) == 648 && offsetof(SuperFxState, secondary) == 660 &&
              offsetof(SuperFxState, clock) == 672 && offsetof(SuperFxState, irq) == 688);

struct SuperFx;
// A program-counter hook: called before the instruction at its 24-bit address runs.
typedef void (*SuperFxPcHook)(SuperFx* gsu, u32 address, void* user, void* list);
struct SuperFxHook {
  u32 address;
  SuperFxPcHook callback;
  void* user;
};

struct SuperFxTrace {
  u64 step;
  u16 r15, sfr;
  u8 pbr, opcode;
  u8 pad[2];
};

// Presentation replay: a copy of the GSU re-runs each job started at a chosen entry.
typedef u8 (*SuperFxReplayStart)(void* user, SuperFx* gsu, u8* ramCopy);    // returns whether to arm
typedef void (*SuperFxReplayFinish)(void* user, SuperFx* copy);             // null copy: it did not stop
struct SuperFxPresentation {
  SuperFx* copy;
  u8* ram_copy;
  u8 pbr;
  u16 r15;
  u8 armed, run_requested;
  SuperFxReplayStart on_start;
  SuperFxReplayFinish on_finish;
  void* user;
};

constexpr int kSuperFxWideBufferBytes = 153600;  // 800 x 192

struct SuperFx : SuperFxState {
  u8* rom;
  u32 rom_size, rom_mask;
  u8* ram;
  u32 ram_size, ram_mask;
  u64 trace_steps;
  SuperFxTrace trace[256];
  u32 current_address;  // PBR:R15 of the instruction in the pipeline; all ones when stopped
  SuperFxHook* hooks;
  u16 hook_count, hook_capacity;
  u8 redirect;
  u16 redirect_pc;
  u8 enhancement_mode;  // 0 off, 1 widescreen replay, 2 presentation replay
  SuperFxPresentation* presentation;
  // widescreen replay: back and front (pixel, coverage) pairs, the job snapshot and its RAM
  u8* back_pixels;
  u8* back_coverage;
  u8* front_pixels;
  u8* front_coverage;
  SuperFx* ws_snapshot;
  u8* ws_ram;
  u16 ws_extension;  // E, pixels added on each side
  u8 ws_lines;
  u8 ws_pbr;
  u16 ws_r15;
  u32 ws_offset_a, ws_offset_b;  // RAM offsets of the two bound words
  u16 ws_a, ws_b;
  u16 ws_width;  // W
  u32 ws_zero[8];
  u8 ws_zero_count;
  u8 ws_snapshot_taken, ws_replay_requested, ws_enhanced, ws_latched, ws_ready;
  // where the enhanced plot path of a replay copy draws
  u8* ws_target_pixels;
  u8* ws_target_coverage;
};

// One GSU job of the process-wide job log.
struct SuperFxJob {
  u64 start_master;  // GSU clock when the CPU started it
  u64 stop_master;   // when it stopped, 0 while it runs
  u32 pc24;          // PBR << 16 | R15 at the start
};

// lifecycle
SuperFx* superfx_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void superfx_destroy(SuperFx* sfx);
void superfx_reset(SuperFx* sfx);
// Runs the GSU up to the master clock; at most 2,000,000 steps per call.
void superfx_sync(SuperFx* sfx, u64 masterClock);
void superfx_saveload(SuperFx* sfx, StateStream* stream);
int superfx_is_running(SuperFx* sfx);

// main-CPU side
u8 superfx_cpu_read_io(SuperFx* sfx, u16 address);  // $3000-$32FF
void superfx_cpu_write_io(SuperFx* sfx, u16 address, u8 value);
u8 superfx_cpu_read_ram(SuperFx* sfx, u32 offset, u8 openBus);
void superfx_cpu_write_ram(SuperFx* sfx, u32 offset, u8 value);
u8 superfx_cpu_read_rom(SuperFx* sfx, u32 offset, u8 openBus);

// The newest min(max, jobs started, 4096) jobs, oldest first; returns the count.
int superfx_job_log(SuperFxJob* out, int max);

// host extension: program-counter hooks and register/RAM peeks
bool superfx_set_pc_hook(SuperFx* sfx, u32 address, SuperFxPcHook callback, void* user);
void superfx_clear_pc_hooks(SuperFx* sfx);
void superfx_hook_redirect(SuperFx* sfx, u16 pc);
u16 superfx_reg(SuperFx* sfx, int n);
void superfx_set_reg(SuperFx* sfx, int n, u16 value);
u8 superfx_ram_peek(SuperFx* sfx, u16 address);

// Replay: run a copy of the GSU (pointed at ramCopy) to the end of its job. Only in
// enhancement mode 2; false when refused or when the copy did not stop.
bool superfx_replay_snapshot(SuperFx* sfx, u8* ramCopy, SuperFx* out);
bool superfx_replay_snapshot_with_hooks(SuperFx* sfx, u8* ramCopy, SuperFx* out, const SuperFxHook* hooks, int count);
bool superfx_set_presentation_replay(SuperFx* sfx, u8 pbr, u16 r15, SuperFxReplayStart onStart,
                                     SuperFxReplayFinish onFinish, void* user);
void superfx_set_enhancement_mode(SuperFx* sfx, int mode);
int superfx_get_enhancement_mode(SuperFx* sfx);
// Widescreen replay (mode 1): jobs started at pbr:r15 are re-run with their bounds,
// read from the RAM words at offsetA and offsetB, widened by `extension` per side.
void superfx_set_widescreen(SuperFx* sfx, int extension, u8 pbr, u16 r15, u32 offsetA, u32 offsetB, int lines);
void superfx_set_widescreen_replay_zero_words(SuperFx* sfx, const u32* offsets, int count);
bool superfx_get_widescreen_frame(SuperFx* sfx, const u8** pixels, const u8** coverage, int* width, int* lines);
void superfx_latch_widescreen_frame(SuperFx* sfx);
