// What the margin actors are rebuilt from: which kinds may appear in which
// room, how the game's animation scripts turn an actor record into a sprite
// frame, which sprite set and drawing code must hold before a frame is
// trusted, and where an actor's or a projectile's cells lie. Pure functions of
// the ROM image and one or two WRAM views; the frame-advance operations step
// only the caller's two-byte animation state (timer, phase).
#pragma once
#include "game/wide/wide_cells.h"
#include "base/types.h"

// Work RAM layout of the game's actors.
constexpr u32 kWideActorRecords = 0x0500;  // 33 records of 64 bytes; entity offset 64 * k
constexpr u32 kWideActorRecordSize = 64;
constexpr u32 kWideFollowerEntity = 0x0800;  // the record at $0D00
constexpr u32 kWideDrawQueue = 0x0EC0;       // 64 entries of 6 bytes
constexpr u32 kWideDrawQueueCount = 0x048C;
constexpr u32 kWideProjectiles = 0x0D40;  // 16 records of 24 bytes
constexpr u32 kWideSpriteSets = 76;

bool ZorvekWideEntities_AllowedKind(u32 room, u32 type, u32 kind);
bool ZorvekWideEntities_CommonFrame(const u8* rom, u32 rom_size, const u8* record, u8* state, bool advance, u8* frame);
bool ZorvekWideEntities_AnimationSource(const u8* rom, u32 rom_size, u32 type);
bool ZorvekWideEntities_FrameForRoom(const u8* rom, u32 rom_size, u32 room, const u8* record, u8* state, bool advance,
                                     u8* frame);
// `record` points into `wram` (the same view).
bool ZorvekWideEntities_FrameForContext(const u8* rom, u32 rom_size, const u8* wram, const u8* record, u8* state,
                                        bool advance, u8* frame);
bool ZorvekWideEntities_CurrentSource(const u8* rom, u32 rom_size, u32 set, u32 frame);
bool ZorvekWideEntities_CurrentFrame(const u8* rom, u32 rom_size, const u8* view_a, const u8* view_b, u32 slot,
                                     u8* frame);
int ZorvekWideEntities_RecordCells(const u8* rom, u32 rom_size, const u8* wram, u32 slot, u32 frame,
                                   bool world_position, WideCell* cells, u32 capacity);
int ZorvekWideEntities_ProjectileCells(const u8* rom, u32 rom_size, const u8* view_a, const u8* view_b, u32 queue_index,
                                       WideCell* cells, u32 capacity);
int ZorvekWideEntities_MagicPacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index, WideCell* cells,
                                        u32 capacity);
int ZorvekWideEntities_ProjectilePacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index,
                                             WideCell* cells, u32 capacity);

namespace zwide {

// The animation script of the record's type and kind; `extended` opens every
// kind (every caller but the common frame sets it).
bool ordinary_frame(const u8* rom, u32 rom_size, const u8* record, u8* state, bool advance, u8* frame, bool extended);
// FNV-1a 64 of the guest span [start, start + length) against `expected`.
bool source_hash(const u8* rom, u32 rom_size, u32 start, u32 length, u64 expected);
// True when the named contract span holds in the image.
bool span_holds(const u8* rom, u32 rom_size, const char* id);
// The ally and follower rules for a type-1 record; other types pass.
bool follower_record(const u8* rom, u32 rom_size, const u8* wram, const u8* record);
bool death_record(const u8* record, u32 frame);
int record_cells(const u8* rom, u32 rom_size, const u8* wram, u32 slot, u32 frame, bool world_position,
                 WideCell* cells, u32 capacity, i32 adjustment);
// The frame a projectile record shows (magic: the hero's spells, types 1-8);
// false unless it equals the record's frame byte.
bool projectile_frame(const u8* projectile, u8* frame, bool magic);
int projectile_cells(const u8* rom, u32 rom_size, const u8* view_a, const u8* view_b, u32 queue_index,
                     WideCell* cells, u32 capacity, bool magic);

}  // namespace zwide
