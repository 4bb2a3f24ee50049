// The game's host descriptor kGameHost and its callbacks: the seam between the
// desktop host and the game's features. The callbacks fan each host event out to
// the features in a fixed order, keep the two interpreter idle polls declared
// while the ROM holds the game's frame-wait loops, and host a few diagnostic
// switches. Input routing and the overlays are in game_overlays.cpp, the play
// session both share in game_session.cpp.
#pragma once
#include "hostbase/game_host.h"
#include "base/types.h"

struct CpuState;
struct WramReadContext;

extern const GameHost kGameHost;

// ---- process entry ----
// The probe set-up of main: the opcode and bounce counters when their switches
// are set.
void zorvek_install_probes();
// Picks "--config <path>" out of the arguments (the last pair wins); scans
// argv[1] .. argv[argc - 2].
void zorvek_scan_config_argument(int argc, char** argv);
const char* zorvek_config_path();

// ---- host callbacks ----
void ZorvekHost_AfterConfig();
void ZorvekHost_OnRom(const u8* rom, u32 size);
void ZorvekHost_ConfigureIdlePoll();
void ZorvekHost_AfterFrame(const HostFrameTiming* timing);
void ZorvekHost_BeginFrame(u32 frame);
void ZorvekHost_EndFrame(u32* pixels, u32 frame);
int ZorvekHost_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height, double alpha);
void ZorvekHost_Shutdown();
void ZorvekHost_PresentationCompose(u32* surface, int pitch, int width, int height, const u32* frame,
                                    int frame_pitch, int frame_width, int frame_height);

// ---- hooks given to other components ----
void ZorvekHost_IdleOpcode(u32 pc24, u32 m, u32 x);
void ZorvekHost_WaitBounce(u32 pc24, u32 m, u32 x);
void ZorvekHost_EndingOpcode(CpuState* cpu, u32 pc);
void ZorvekHost_WideActorOpcode(CpuState* cpu, u32 pc);
bool ZorvekHost_CameoBody(const u8* wram, u64 generation, i32* x, i32* y);
u8 ZorvekHost_WorldRead(u32 offset, u8 value, const WramReadContext* context, const u8* wram);

// ---- counters the shutdown reports ----
struct ZorvekProbeCounts {
  u64 idle_poll_ops;
  u64 frame_wait_ops[4];  // by (m, x): M0X0, M0X1, M1X0, M1X1
  u64 display_entries;
  u64 wait_entries;
  u64 wait_bounces[7];
};
const ZorvekProbeCounts* zorvek_probe_counts();
bool zorvek_idle_poll_a_declared();
bool zorvek_idle_poll_b_declared();
// Forgets every file-local state of the callbacks (tests).
void zorvek_host_reset_for_tests();
