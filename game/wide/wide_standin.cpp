// Stand-in for the game's widescreen view: no wide frame, no margins; the zoom
// value is the only state.
#include "game/wide/wide_standin.h"

#include <cstring>

#include "game/binding/call_trace_standin.h"

static int s_zoom = 100;

void ZorvekWide_SetConfigPath(const char*) { zorvek_call_trace("ZorvekWide_SetConfigPath"); }
void ZorvekWide_AfterConfig() { zorvek_call_trace("ZorvekWide_AfterConfig"); }
int ZorvekWide_GetZoom() { return s_zoom; }
bool ZorvekWide_SetZoom(int percent) {
  if (percent != 100 && percent != 125 && percent != 150) return false;
  s_zoom = percent;
  return true;
}
void ZorvekWide_Reset() { zorvek_call_trace("ZorvekWide_Reset"); }
void ZorvekWide_PrepareFrame(i32, i32, i32*, i32*) {}
void ZorvekWide_PresentationGeometry(int frame_w, int frame_h, int* out_w, int* out_h) {
  if (out_w) *out_w = frame_w;
  if (out_h) *out_h = frame_h;
}
void ZorvekWide_BeginFrame(u32) { zorvek_call_trace("ZorvekWide_BeginFrame"); }
void ZorvekWide_EndFrame(u32*, u32) { zorvek_call_trace("ZorvekWide_EndFrame"); }
int ZorvekWide_DrawFrame(u32*, int, const u32*, int, int) { return 0; }
// The picture as drawn, top-left, clipped to the output (no zoom without the
// wide view).
void ZorvekWide_PresentationCompose(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                                    int frame_w, int frame_h) {
  zorvek_call_trace("ZorvekWide_PresentationCompose");
  if (!dst || !src || out_w <= 0 || out_h <= 0 || frame_w <= 0 || frame_h <= 0) return;
  const int w = frame_w < out_w ? frame_w : out_w, h = frame_h < out_h ? frame_h : out_h;
  for (int y = 0; y < h; y++)
    std::memcpy((u8*)dst + (size_t)y * dst_pitch, (const u8*)src + (size_t)y * src_pitch, (size_t)w * 4);
}
void ZorvekWide_ObserveRaster(Ppu*, int, void*) {}

void ZorvekWideAI_Init(const u8*, u32, CpuState*) { zorvek_call_trace("ZorvekWideAI_Init"); }
void ZorvekWideAI_BeginFrame(u64, int, bool) { zorvek_call_trace("ZorvekWideAI_BeginFrame"); }
void ZorvekWideAI_ObserveOpcode(CpuState*, u32, u64) { zorvek_call_trace("ZorvekWideAI_ObserveOpcode"); }
u8 ZorvekWideAI_FilterRead(u32, u8 value, const WramReadContext*, CpuState*, u64) { return value; }
u64 ZorvekWideAI_AIReads() { return 0; }
u64 ZorvekWideAI_AnimationReads() { return 0; }

void ZorvekBossHud_Init(const u8*, u32) { zorvek_call_trace("ZorvekBossHud_Init"); }
u32 ZorvekBossHud_ObserveField(Ppu*, const u8*, u64, u32, u8) {
  zorvek_call_trace("ZorvekBossHud_ObserveField");
  return 0;
}
void ZorvekBossHud_Draw(u32*, int, const u32*, int, int, u64) { zorvek_call_trace("ZorvekBossHud_Draw"); }
