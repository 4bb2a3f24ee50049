// Stand-ins for the parts of the wide view that are not built yet: the actor
// reconstruction (no actors in the margins, retained actors as a scene of no
// objects, the filter passes everything through), the
// spell margins, the cameo's line observer, and the cloud producer (declines).
#pragma once
#include "game/menus/scene_renderer.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct WramReadContext;

void ZorvekWideAI_Init(const u8* rom, u32 size, CpuState* cpu);
void ZorvekWideAI_BeginFrame(u64 generation, int horizontal_margin, bool gameplay_ready);
void ZorvekWideAI_ObserveOpcode(CpuState* cpu, u32 pc, u64 generation);
u8 ZorvekWideAI_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu, u64 generation);
u64 ZorvekWideAI_AIReads();
u64 ZorvekWideAI_AnimationReads();


// Spell effect margins: never claims the frame.
bool ZorvekWideSpell3_DrawMargins(u32* dst, int dst_pitch, int width, int height, u64 generation);
// The cameo's line observer.
void ZorvekEasterEgg_ObserveRaster(Ppu* ppu, int line, const u8* wram, u64 generation, bool hdma_active);

// Cloud producer of the wide entity capture: no snapshot, so the scene
// renderer sees no cloud formation in room 40.
bool ZorvekWideEntities_CloudProducer(u8* dst, u32 size, u64 generation, const u8* oam, const u8* oam_high);
