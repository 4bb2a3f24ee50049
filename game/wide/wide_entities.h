// The wide entity layer's hooks into the console and its capture of the game's
// state: the DMA start observer and the VRAM write hook (they follow the actor
// graphics uploads, feed the scenery capture and the spell effect, and drop the
// margin objects the moment their graphics change), the two draw observers
// around the game's sprite draw routine, the copy of WRAM taken at the
// sprite-table DMA, the timeline reset and the rebinding after a load.
#pragma once
#include "game/wide/wide_residency.h"
#include "base/types.h"

struct CpuState;
struct Dma;
struct DmaChannel;

constexpr u32 kWideViewBytes = 0x8801;  // a WRAM view: $0000..$8800
constexpr u32 kWideSpriteTableBytes = 544;

// The state as the sprite-table DMA found it.
struct WideFrameCapture {
  u8 wram[kWideViewBytes];
  u8 sprite_table[kWideSpriteTableBytes];  // WRAM $2000..$221F as sent
  u64 generation;
  u32 serial;
  u32 captured;
  u8 producer_wram[kWideViewBytes];  // the committed draw producer bound to it
  u32 producer_bound;
};

// The game's draw routine seen from its call at $01:80F1 to its return at $01:80F4.
struct WideDrawProducer {
  u8 wram[kWideViewBytes];
  u8 sprite_table[kWideSpriteTableBytes];
  u8 return_bytes[3];  // at stack pointer + 1..+3
  u16 stack;
  u64 generation;
  const CpuState* cpu;
  u64 clock;
  u32 armed;
  u32 committed;
};

// Flags of the margin objects installed this frame (shared with the frame
// assembly and the retained scene): what their graphics depend on.
struct WideEmission {
  u32 object_count;
  bool has_far, has_projectile, has_magic, has_death, has_common_npc, retained_submitted;
};

struct WideEntityCounters {
  u32 serial;
  u64 captures, producer_binds, producer_commits;
};

// Installs the DMA start observer and the VRAM write hook.
void ZorvekWideEntities_Init();
void zorvek_wide_observe_dma(Dma* dma, u32 channel, const DmaChannel* ch);
void zorvek_wide_observe_vram_byte(u16 byte_address, u8 value);
// The pre-opcode observer at $01:80F1 and $01:80F4.
void ZorvekWideEntities_ObserveDraw(CpuState* cpu, u32 pc24);

void ZorvekWideEntities_Reset();
void ZorvekWideEntities_RebindLoaded();
// Copies the producer's WRAM $0000..$04FF (1280 bytes) when the capture is
// bound to it and still describes what the picture unit shows.
bool ZorvekWideEntities_CloudProducer(u8* destination, u32 size, u64 generation, const u8* sprite_table,
                                      const u8* high_table);

// Frame assembly's entry (its own module): rebuilds the margin objects; the
// status report's result. The reset drops its trackers and witnesses.
int ZorvekWideEntities_BeginFrame(bool active);
void zorvek_wide_assembly_reset();

// The queue the draw routine left is its snapshot's queue sorted by key.
bool producer_sorted_queue();
// Two WRAM views describe the same room resources (and, for the context, the same camera).
bool producer_resource_context(const u8* a, const u8* b);
bool producer_context(const u8* a, const u8* b);
// Drops the extra objects: clears the emission flags (but the death flag when
// `keep_death`) and the picture unit's list.
void zorvek_wide_drop_objects(const char* reason, u32 address, bool keep_death = false);
void clear_extra_objects(const char* reason, u32 address);
// The reason of the last clear that found objects installed ("" before any).
const char* zorvek_wide_last_clear_reason();

WideFrameCapture* zorvek_wide_frame_capture();
WideDrawProducer* zorvek_wide_draw_producer();
WideEmission* zorvek_wide_emission();
const WideEntityCounters* zorvek_wide_entity_counters();
WideAtlas* zorvek_wide_atlas();
WideDeathAtlas* zorvek_wide_death_atlas();
WideMagicAtlas* zorvek_wide_magic_atlas();
