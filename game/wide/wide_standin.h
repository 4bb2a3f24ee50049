// Stand-in for the game's widescreen view: widescreen stays off (the picture is
// the console's 256 columns), the zoom is kept and stepped, the actor filter and
// the boss field pass everything through.
#pragma once
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct WramReadContext;

void ZorvekWide_SetConfigPath(const char* path);
void ZorvekWide_AfterConfig();
// 100, 125 or 150.
int ZorvekWide_GetZoom();
// Accepts only 100, 125 and 150.
bool ZorvekWide_SetZoom(int percent);
void ZorvekWide_Reset();
void ZorvekWide_PrepareFrame(i32 out_w, i32 out_h, i32* frame_w, i32* frame_h);
void ZorvekWide_PresentationGeometry(int frame_w, int frame_h, int* out_w, int* out_h);
void ZorvekWide_BeginFrame(u32 frame);
void ZorvekWide_EndFrame(u32* pixels, u32 frame);
// Handled (non-zero) when it drew the wide frame; 0 with widescreen off.
int ZorvekWide_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height);
void ZorvekWide_PresentationCompose(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                                    int frame_w, int frame_h);
void ZorvekWide_ObserveRaster(Ppu* ppu, int line, void* user);

void ZorvekWideAI_Init(const u8* rom, u32 size, CpuState* cpu);
void ZorvekWideAI_BeginFrame(u64 generation, int horizontal_margin, bool gameplay_ready);
void ZorvekWideAI_ObserveOpcode(CpuState* cpu, u32 pc, u64 generation);
u8 ZorvekWideAI_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu, u64 generation);
u64 ZorvekWideAI_AIReads();
u64 ZorvekWideAI_AnimationReads();

void ZorvekBossHud_Init(const u8* rom, u32 size);
// A reason code; 0 when the field is not detached.
u32 ZorvekBossHud_ObserveField(Ppu* ppu, const u8* wram, u64 generation, u32 frame, u8 hdmaen);
void ZorvekBossHud_Draw(u32* dst, int dst_pitch, const u32* src, int width, int height, u64 generation);
