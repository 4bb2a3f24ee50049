// The follower's records and its parts below the public entries
// (follower.cpp: trail, jumps, roles, hooks, filter; follower_route.cpp: tile
// tests, jump planning and the route search), shared by those two files and
// their tests.
#pragma once
#include "game/features/follower.h"
#include "base/types.h"

namespace zorvek_follower {

constexpr u32 kTrailPoints = 256;
constexpr u32 kJumpPoints = 96;
constexpr u32 kJumpQueue = 4;
constexpr u32 kRoutePoints = 1024;
constexpr u32 kGridSide = 129;
constexpr u32 kGridCells = kGridSide * kGridSide;
constexpr u32 kGridStart = 64 * kGridSide + 64;
constexpr u32 kSearchExpansions = 4096;
constexpr u32 kDescriptorBytes = 56;
constexpr i32 kMaxJumpHeight = 0x3000;

enum : u8 { kRight = 0, kDown = 1, kLeft = 2, kUp = 3 };
enum : u8 { kModeNone = 0, kModeRoute = 1, kModeJump = 2 };

struct Point {
  u16 x, y;
  i16 height;
  u32 seq;
};

struct SceneKey {
  u64 generation;
  u16 room;
  u8 descriptor[kDescriptorBytes];
  u8 valid;
};

struct Trail {
  Point ring[kTrailPoints];
  u64 seq;
  u8 start;
  u32 count;
  SceneKey key;
  u16 last_x, last_y;
  i16 last_height;
  u8 last_frame;
  u8 step;
  u8 qualified;
  u8 body_qualified;
};

struct Jump {
  Point points[kJumpPoints];
  u32 count, progress, owner;
  u8 started, active;
};

struct Jumps {
  Jump recording;
  Jump queue[kJumpQueue];
  u32 head, count;
  u8 recording_on;
  u32 recordings;
};

// What the hook applies this frame.
struct Plan {
  i16 vx, vy;
  u16 tx, ty;
  i16 height;
  u8 direction, moving, mode;
};

struct Route {
  u16 x[kRoutePoints], y[kRoutePoints];
  u16 length, index;
  u16 target_x, target_y;
  u16 ally_x, ally_y;
  u32 frames, stuck, cooldown;
  u32 slot, role;
  u8 active;
  u32 active_slot, active_role;
};

struct Call {
  Plan plan;
  u64 generation;
  u16 S, slot;
  u8 stack[2];
  u8 frame;
  u8 valid, armed;
};

struct Body {
  const u8* wram;
  u64 generation;
  u16 S, slot, stack_word;
  u8 frame, active;
};

struct Counts {
  u64 observed, planned, applied, connectors, refused, body_read_views, jump_steps, jump_read_views;
};

struct State {
  Trail s;
  Jumps jumps;
  Route nav;
  Call call;
  Body body;
  const u8* nav_rom;
  u32 nav_rom_size;
  u8 nav_source;
  Counts counts;
};

extern State g_state;

// ---- follower.cpp
bool same_scene(const u8* wram, u64 generation);
void append(u16 x, u16 y, i16 height);
void jump_observe(const u8* wram, u16 x, u16 y, i16 height);
u32 unique_body_role(const u8* wram);
bool owned_cpu(const CpuState* cpu);
// Clears the trail, the route, the jumps and the call and body records.
void clear_scene();
void report();
// The newest point but `back` (0 = the newest).
const Point& trail_point(u32 back);

// ---- follower_route.cpp
bool nav_tile(const u8* wram, i32 x, i32 y, u8* attribute);
bool nav_step(const u8* wram, i32 x, i32 y, u32 direction, u32 count);
bool jump_edge(const u8* wram, i32 x, i32 y, u32 direction, u32 count, bool airborne);
bool jump_ground(const u8* wram, i32 x, i32 y);
void vector(Plan* out, i32 x, i32 y, i32 tx, i32 ty, i32 limit);
void clear_route();
// The probe offsets of a direction (three points).
extern const i8 kProbe[4][3][2];

}  // namespace zorvek_follower

// The hero's trail step on the hero's turn at $01:81AC; false when it failed.
bool ZorvekFollower_Observe(const u8* wram, u64 generation);
// The ally's velocity for this frame: 1 when `out` holds a decision.
bool ZorvekFollower_Plan(const u8* wram, u32 slot, u64 generation, zorvek_follower::Plan* out);
