// Native versions of the game's sound-driver routines in bank $0C: the three port
// writers, the command toggle, the music-bank and sample-pack uploads and the
// boot-ROM transfer. Translated bodies enter them at the routine's top. Each
// performs the stock routine's instructions one by one, with the same bus
// accesses, charges and yield points, only when the CPU, the APU timeline and the
// ROM spans it relies on are what it expects; otherwise it refuses and hands the
// stock routine to the interpreter tier.
#pragma once
#include "base/types.h"

struct CpuState;

// Music services (the counters' index).
enum ZorvekMusicService : u32 {
  kMusicPort0 = 0,
  kMusicPort1 = 1,
  kMusicPort2 = 2,
  kMusicBank = 3,
  kMusicSamples = 4,
  kMusicTransfer = 5,
  kMusicToggle = 6,
};

// Stock routine PCs.
inline constexpr u32 kMusicPortPc[3] = {0x0CFE00, 0x0CFE2F, 0x0CFE5E};
inline constexpr u32 kMusicBankPc = 0x0CFE9B;
inline constexpr u32 kMusicSamplesPc = 0x0CFEEC;
inline constexpr u32 kMusicTransferPc = 0x0CFF69;
inline constexpr u32 kMusicTogglePc = 0x0CFE0E;

// The native entries: 1 with the out word written whenever cpu and result are
// present (0 normal return, a skip count or the yield code), else 0.
#define ZORVEK_MUSIC_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Port0);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Port1);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Port2);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Bank);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Samples);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Transfer);
ZORVEK_MUSIC_ENTRY(ZorvekNativeMusic_Toggle);
#undef ZORVEK_MUSIC_ENTRY

// Once per frame, first thing of the endgame module's before-frame.
void ZorvekNativeMusic_BeforeFrame();

// The ROM part of a service's gate (the span digests, re-hashed on every call),
// for the transfer and the uploads with the pack at `pointer`.
bool zorvek_native_music_spans_hold(u32 service, u32 pointer);

// Forgets the frame registration, the trace switch and the traced services.
void zorvek_native_music_reset_for_tests();
