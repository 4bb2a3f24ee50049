// Console set-up and reset: builds the emulated console around the runtime's work
// RAM, installs the runtime's hooks in it, loads the ROM and records its identity;
// the later console reset; the pad words handed to the joypad emulation. The title
// description and its registration are in guest/game_info.h.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

struct Snes;

// Builds the console (once per process). rom_size 0 builds it without a cartridge.
// Null, with one line on stderr, when the ROM does not load.
Snes* SnesInit(const u8* rom, u32 rom_size);
// Console reset; bit 0 of flags keeps the battery RAM. g_cpu takes the 65816 reset
// state; its master clock and cycle counters keep running.
constexpr u32 kRtlResetKeepSram = 1u << 0;
void RtlReset(u32 flags);
// The pacing part of a reset: frame counter, APU timeline, access counters, mod
// voices, DRAM refresh state.
void rtl_reset_host_pacing();
// Puts the console's own register block in native mode.
void SnesEnterNativeMode();
// Puts g_cpu in the processor's reset state, leaving the clocks as they are.
void rtl_cpu_reset_registers();

// Hooks installed in the console.
void rtl_snes_charge_master_cycles(Snes* snes, u64 cycles);
void snes_beam_probe_for_audio_trace(u16* line, u16* dot);

// The loaded ROM's identity: SHA-256 as 64 lower-case hex digits (empty before a
// ROM is loaded), the board's mapper name, and the selected program module's id.
const char* rtl_rom_sha256_hex();
const char* rtl_rom_mapper_name();
const char* rtl_rom_program_id();
// Writes the default tier-2 coverage manifest for the title id (or "unknown").
void rtl_write_tier2_coverage_manifest();

// Pad words: 12 buttons in bits 0-11 (B Y Select Start Up Down Left Right A X L R).
// Opposite directions pressed together cancel each other.
u16 rtl_pad_filter(u32 buttons);
void RtlSetPadState(int pad, u32 buttons);
int RtlPlayerCount();
u32 RtlGetPadState(int pad);
void RtlSetPadConnected(int pad, bool connected);
bool RtlGetPadConnected(int pad);
void RtlSetMultitap(int port, bool on);
bool RtlGetMultitap(int port);

// Reads a ROM file (.sfc, or .smc with a copier header) and builds the console
// around it with SnesInit. Null, with one line on stderr: naming the file when it
// cannot be read or is no ROM image by its size, the cartridge loader's reason when
// the board is refused.
Snes* RtlLoadRomFile(const char* path);
