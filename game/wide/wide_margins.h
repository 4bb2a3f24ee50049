// The building blocks of the margin actors: the game's own sprite a rebuilt
// cell corresponds to, an actor's cells in a given WRAM view, whether their
// graphics are resident, the tests that tie a view to the sprite table on
// screen (the render packet), the frame sources of off-screen actors, the
// hero's cells from the game's sprite packets, and the one routine that turns
// a cell into an extra object of the picture unit. Emulation thread only.
#pragma once
#include "game/wide/wide_cells.h"
#include "base/types.h"

struct PpuExtraObject;

constexpr u32 kWideMaxObjects = 512;
constexpr u32 kWideSlots = 33;

namespace zwide {

// The picture unit's OAM and high table equal the 544-byte sprite table.
bool sprite_table_shown(const u8* table);
// The field scene registers every field scene sets (BG2SC by the view's $0050).
bool field_scene_registers(const u8* view);
// Atlas complete, of the capture generation and of the view's room and graphics source.
bool atlas_current(const u8* view);

// The first unused OAM index whose entry equals the cell, or -1.
int find_cell(const u8* sprite_table, const WideCell* cell, const u8* used);
bool cells_owned(const WideCell* cells, int count);
bool record_cells_owned(const u8* view, u32 entity, u32 frame, const WideCell* cells, int count);
int decode_entity_offset(const u8* view, u32 entity, u32 frame, bool world_position, WideCell* cells, i32 adjustment);
int decode_queued_entity(const u8* view, u32 entity, u32 frame, WideCell* cells, u32 queue_index);
bool completed_render_packet(const u8* view);
bool pose_centered(const u8* view, u32 record);
// Native pose witnesses: stored by the frame assembly, consulted for far actors.
void native_pose_store(const u8* view, u32 slot);
void native_pose_invalidate(u32 slot);
void native_pose_clear();
bool native_pose_matches(const u8* view, u32 slot);
bool producer_prop_frame(u32 slot, u8* frame);
bool producer_pose_frame(const u8* view, u32 slot, u8* frame);
bool current_pose_frame(const u8* view, u32 slot, u8* frame);
// The hero's cells from the four sprite packets; 0 when not possible.
int player_packet_cells(const u8* view, u8* used, int* oam_indices, WideCell* cells);
// Adds one extra object for the cell: 1 when added, else 0.
int draw_cell_kind(const WideCell* cell, int order_slot, u32 sequence, int mode, bool range);

// The render packet of the frame (the producer WRAM when the assembly chose it).
void set_render_packet(const u8* packet, u64 generation);
const u8* render_packet();
// The objects built this frame (count in the emission record).
const PpuExtraObject* margin_objects();
// Empties the object list (the picture unit's copy is cleared by the caller).
void margin_objects_clear();

}  // namespace zwide
