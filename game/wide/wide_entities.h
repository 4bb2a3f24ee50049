// The wide entity layer's hooks into the console: the DMA start observer and
// the VRAM write hook that feed the scenery capture, and the entries the
// controller calls to start and keep the actors of the margins.
#pragma once
#include "runtime/types.h"

struct CpuState;
struct Dma;
struct DmaChannel;

// Installs the DMA start observer and the VRAM write hook.
void ZorvekWideEntities_Init();
void zorvek_wide_observe_dma(Dma* dma, u32 channel, const DmaChannel* ch);
void zorvek_wide_observe_vram_byte(u16 byte_address, u8 value);

void ZorvekWideEntities_Reset();
void ZorvekWideEntities_BeginFrame(bool active);
void ZorvekWideEntities_BeginRetained(bool active);
void ZorvekWideEntities_RebindLoaded();
void ZorvekWideEntities_RetainScene();
bool ZorvekWideEntities_RetainedSceneValid();
void ZorvekWideEntities_RetainedDiagnostic(u32* refusal_kind, u32* refusal_address, u32* captured, u32* current);
u32 ZorvekWideEntities_RetainedNativeAnchors();
void ZorvekWideEntities_ObserveDraw(CpuState* cpu, u32 pc24);
