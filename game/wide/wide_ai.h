// Margin actor activity: the game freezes actors that are off its 256 x 224
// screen. In the wide view they show in the margins, so at the four places
// where the game's AI and animation code decide "on screen" the filter answers
// yes for actors inside the wide (or zoomed) view and inside the room. Two
// hooks feed it: a pre-opcode observer at the four sites that records the CPU
// just before the deciding read, and the WRAM read filter that rewrites that
// one read. Runs only while the ROM's AI and animation code is the known code.
#pragma once
#include "base/types.h"

struct CpuState;
struct WramReadContext;

// The contract spans of the AI and animation code around the four sites
// (FNV-1a 64 from the standard offset basis).
inline constexpr u32 kWideAISpans = 10;
extern const char* const kWideAISpanIds[kWideAISpans];
// The two spans that must also hold when the animation call at $01:80CA is the
// camera-centred one (FNV-1a 64 from kZorvekSpanSeed, read from the image with
// the centring applied).
inline constexpr u32 kWideAICentredSpans = 2;
extern const char* const kWideAICentredSpanIds[kWideAICentredSpans];

// The four sites the binding hooks.
inline constexpr u32 kWideAISiteAi = 0x02973A, kWideAISiteTimer = 0x029744, kWideAISiteAnim = 0x01AB31,
                     kWideAISiteAnimAlt = 0x01AC4F;

void ZorvekWideAI_Init(const u8* rom, u32 size, CpuState* cpu);
void ZorvekWideAI_BeginFrame(u64 generation, int horizontal_margin, bool gameplay_ready);
void ZorvekWideAI_ObserveOpcode(CpuState* cpu, u32 pc, u64 generation);
// The value the game sees for a WRAM read (offset into the 128 KiB WRAM).
u8 ZorvekWideAI_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu, u64 generation);
u64 ZorvekWideAI_AIReads();
u64 ZorvekWideAI_AnimationReads();
// Whether this frame's checks enabled the filter.
bool ZorvekWideAI_Enabled();
// True when the contract vouches for the AI and animation code around the
// observed sites (stock or camera-centred): only then are the sites hooked.
bool ZorvekWideAI_CodeHolds();
