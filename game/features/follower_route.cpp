// The follower's route and jump planning: the tile tests over the room's
// navigation tiles (read through the same pointers the game uses, from WRAM or
// the ROM), the replay of the hero's recorded jumps and the ledge jump, and the
// best-first route search toward the hero's trail. Owns the route record and
// the search's working set; reads guest memory only.
#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/features/follower_internal.h"

namespace zorvek_follower {

// Rows follow the order kRight, kDown, kLeft, kUp; each holds the middle of the leading edge and
// its two corners. Moving right from (100, 100) probes (111, 100), (111, 92) and (111, 108).
const i8 kProbe[4][3][2] = {
    {{11, 0}, {11, -8}, {11, 8}},
    {{0, 9}, {-10, 9}, {10, 9}},
    {{-11, 0}, {-11, -8}, {-11, 8}},
    {{0, -9}, {-10, -9}, {10, -9}},
};

namespace {

constexpr i32 kUnit[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
constexpr u16 kNone = 0xFFFF;
constexpr u32 kHero = 0x0500;

// The search's working set, reset per search.
struct Search {
  u16 cost[kGridCells];
  u16 parent[kGridCells];
  u16 heap[kGridCells + 1];  // 1-based
  u16 where[kGridCells];     // heap position, 0 when not in the heap
  // Filled when a cell first enters the heap, so it is not cleared between searches.
  u16 h[kGridCells];
  u8 closed[kGridCells];
  u32 size;
};
Search s_search;

u16 w16(const u8* w, u32 at) { return (u16)(w[at] | w[at + 1] << 8); }
i32 iabs(i32 v) { return v < 0 ? -v : v; }
i32 clamp(i32 v, i32 limit) { return v < -limit ? -limit : v > limit ? limit : v; }
i32 manhattan(i32 x, i32 y, i32 tx, i32 ty) { return iabs(x - tx) + iabs(y - ty); }

bool read24(const u8* w, u32 address, u8* out) {
  const u32 bank = (address >> 16) & 0xFF, addr = address & 0xFFFF;
  if ((bank & 0x7E) == 0x7E) {
    *out = w[(bank & 1) << 16 | addr];
    return true;
  }
  const State& st = g_state;
  // Outside WRAM just the upper half of 32 banks is mapped, 32 KB of ROM each: $05:8861 becomes 5
  // * 0x8000 + 0x861 = 0x28861.
  if ((bank & 0x7F) >= 32 || addr < 0x8000 || !st.nav_rom) return false;
  const u32 offset = (bank & 0x7F) * 0x8000 + addr - 0x8000;
  if (offset >= st.nav_rom_size) return false;
  *out = st.nav_rom[offset];
  return true;
}

// Bit 7 must be clear and the low nibble 0, 3 or 5; bits 4 to 6 are ignored, so 0x13 passes and
// 0x83 does not.
bool ground(u8 a) {
  const u8 t = a & 0x0F;
  return !(a & 0x80) && (t == 0 || t == 3 || t == 5);
}

bool probes_pass(const u8* w, i32 x, i32 y, u32 d, bool airborne) {
  for (const auto& p : kProbe[d]) {
    u8 a;
    if (!nav_tile(w, x + p[0], y + p[1], &a)) return false;
    if (ground(a)) continue;
    // In the air the low nibbles 1, 2 and 4 pass too; bit 7 or a nibble above 5 still blocks.
    if (!airborne || (a & 0x80) || (a & 0x0F) > 5) return false;
  }
  return true;
}

// `count` one-pixel steps in direction d, each with its three probes passing.
bool walk(const u8* w, i32 x, i32 y, u32 d, u32 count, bool airborne) {
  if (d >= 4) return false;
  for (u32 i = 0; i < count; i++) {
    // Probes are taken before each step, so 4 pixels right from x = 100 test x = 111 to 114.
    if (!probes_pass(w, x, y, d, airborne)) return false;
    x += kUnit[d][0];
    y += kUnit[d][1];
  }
  return true;
}

// The step from (x, y) to (tx, ty) along one axis: direction and length.
bool axis_step(i32 x, i32 y, i32 tx, i32 ty, u32* d, u32* n) {
  // Diagonals are refused because walk takes a single direction. Equal points succeed as kUp with
  // length 0, which walks nothing and passes.
  if (x != tx && y != ty) return false;
  if (tx > x) *d = kRight, *n = (u32)(tx - x);
  else if (tx < x) *d = kLeft, *n = (u32)(x - tx);
  else if (ty > y) *d = kDown, *n = (u32)(ty - y);
  else *d = kUp, *n = (u32)(y - ty);
  return true;
}

// Needs a queued jump. The slot is blanked, so a reference to the old head reads an empty record
// afterwards; callers return without using it again.
void dequeue() {
  Jumps& j = g_state.jumps;
  j.queue[j.head] = Jump();
  j.head = (j.head + 1) % kJumpQueue;
  j.count--;
  clear_route();
}

// Accepts a recording that starts and ends at height 0 on ground, with each hop along one axis, at
// most 5 pixels long and passable. The whole path must cover 16 pixels or more.
bool jump_valid(const u8* w, const Jump& r) {
  if (r.count <= 2) return false;
  const Point &a = r.points[0], &b = r.points[r.count - 1];
  if (a.height != 0 || b.height != 0 || !jump_ground(w, a.x, a.y) || !jump_ground(w, b.x, b.y)) return false;
  u32 total = 0;
  for (u32 i = 1; i < r.count; i++) {
    const Point &p = r.points[i - 1], &q = r.points[i];
    u32 d, n;
    if (!axis_step(p.x, p.y, q.x, q.y, &d, &n) || n > 5 || q.height > kMaxJumpHeight || p.height > kMaxJumpHeight)
      return false;
    if (!jump_edge(w, p.x, p.y, d, n, p.height != 0 || q.height != 0)) return false;
    total += n;
  }
  return total > 15;
}

void stand(Plan* out) {
  out->vx = out->vy = 0;
  out->moving = 0;
}

// The ledge jump of room 10: the ally drops from its ledge toward the hero.
void ledge_jump(const u8* w, u32 slot, i32 m, i32 o) {
  State& st = g_state;
  const u8* a = w + kHero + slot;
  const i32 height = (i16)w16(a, 0x14);
  if (slot != 2048 || st.jumps.count != 0 || st.s.key.room != 10 || a[0x1B] != 0) return;
  if (height < 1 || height > kMaxJumpHeight || m < 160 || m > 191 || o < 456 || o > 520) return;
  const i32 hx = w16(w, kHero + 2), hy = w16(w, kHero + 4);
  if (manhattan(m, o, hx, hy) > 256 || !jump_ground(w, hx, hy)) return;
  if (!st.nav_rom || st.nav_rom_size < 0x2B547 || std::memcmp(w + 0x0050, st.nav_rom + 0x2B50F, kDescriptorBytes) ||
      !rom_contract_holds(kContractFollowerLedgeScene, st.nav_rom, st.nav_rom_size))
    return;
  u8 attribute;
  if (!nav_tile(w, m, o, &attribute) || attribute != 4 || (hx >= 160 && hx <= 191)) return;
  const u32 d = hx < 160 ? kLeft : kRight;
  i32 x = m;
  bool found = false;
  for (u32 i = 0; i < 64 && !found; i++) {
    if (!jump_edge(w, x, o, d, 1, true)) break;
    x += kUnit[d][0];
    found = jump_ground(w, x, o);
  }
  if (!found) return;
  Jump& r = st.jumps.queue[(st.jumps.head + st.jumps.count) % kJumpQueue];
  r = Jump();
  const i32 distance = iabs(x - m);
  r.points[0] = {(u16)m, (u16)o, (i16)height, 0};
  r.count = 1;
  // Hops of 5 pixels with a shorter last one, the height falling linearly to 0. Height 1000 over
  // distance 12 gives points at 5, 10 and 12 with heights 583, 166 and 0. A found landing is at
  // least one pixel away, so the divisor is not zero.
  for (i32 done = 0; done < distance && r.count < kJumpPoints;) {
    done += distance - done < 5 ? distance - done : 5;
    const i32 px = m + (d == kLeft ? -done : done);
    r.points[r.count++] = {(u16)px, (u16)o, (i16)(height * (distance - done) / distance), 0};
  }
  r.owner = 2048;
  r.progress = 1;
  // Marked started to skip jump_valid, which rejects a first point above height 0; active with
  // progress 1 because the ally already stands on point 0.
  r.started = 1;
  r.active = 1;
  st.jumps.count++;
}

// Replays the head jump; true when it decided this frame's output.
bool queued_jump(const u8* w, u32 slot, i32 m, i32 o, Plan* out, i32* t, i32* u, i32* radius) {
  Jumps& j = g_state.jumps;
  if (j.count == 0) return false;
  Jump& r = j.queue[j.head];
  if (!r.started) {
    if (!jump_valid(w, r)) {
      dequeue();
      return false;
    }
    r.started = 1;
  }
  if (r.count == 0) {
    dequeue();
    return false;
  }
  const Point &start = r.points[0], &end = r.points[r.count - 1];
  const i32 ds = manhattan(m, o, start.x, start.y), de = manhattan(m, o, end.x, end.y);
  if (r.active) {
    const u32 p = r.progress;
    // The ally must stand exactly on the previous point, which shows that the last hop was carried
    // out in full; any displacement abandons the jump.
    if (r.owner == slot && p < r.count && m == r.points[p - 1].x && o == r.points[p - 1].y) {
      const Point& next = r.points[p];
      vector(out, m, o, next.x, next.y, 5);
      out->height = next.height;
      out->mode = kModeJump;
      u32 d, n;
      const bool airborne = r.points[p - 1].height != 0 || next.height != 0;
      if (axis_step(m, o, out->tx, out->ty, &d, &n) && jump_edge(w, m, o, d, n, airborne)) {
        // Progress advances when a hop is planned, not when it lands, so planning the last hop
        // already frees the queue slot.
        r.progress++;
        if (r.progress >= r.count) dequeue();
      } else {
        // Blocked in mid-jump: the ally stands this frame, and the empty count makes the next call
        // drop the record.
        r.count = 0;
        stand(out);
        out->tx = (u16)m;
        out->ty = (u16)o;
      }
      return true;
    }
    r.count = 0;
    dequeue();
    return false;
  }
  // An ally at least as near to the landing as to the take-off does not need the jump.
  if (ds >= de) {
    dequeue();
    return false;
  }
  // The take-off frame only claims the jump: the plan's velocity is still zero, and the first hop
  // comes with the next call.
  if (ds == 0) {
    r.active = 1;
    r.owner = slot;
    r.progress = 1;
    out->mode = kModeJump;
    clear_route();
    return true;
  }
  if (ds <= 5) {
    vector(out, m, o, start.x, start.y, 5);
    u32 d, n;
    out->mode = kModeRoute;
    if (out->moving && axis_step(m, o, out->tx, out->ty, &d, &n) && !nav_step(w, m, o, d, n)) {
      stand(out);
      out->tx = (u16)m;
      out->ty = (u16)o;
    }
    return true;
  }
  // The take-off point replaces the trail target, with radius 0 because the jump starts from that
  // exact pixel. Returning false lets the planner route there; beyond 256 pixels the trail target
  // stays.
  if (ds <= 256) {
    *t = start.x;
    *u = start.y;
    *radius = 0;
  }
  return false;
}

// ---- the search's heap: smaller key, then smaller heuristic
bool before(u16 a, u16 b) {
  const Search& s = s_search;
  const u32 ka = (u32)s.cost[a] + s.h[a], kb = (u32)s.cost[b] + s.h[b];
  return ka != kb ? ka < kb : s.h[a] < s.h[b];
}
// Heap changes go through here to keep where in step, since the search uses it to find a cell
// whose cost dropped.
void heap_set(u32 i, u16 cell) {
  s_search.heap[i] = cell;
  s_search.where[cell] = (u16)i;
}
void heap_up(u32 i) {
  Search& s = s_search;
  const u16 cell = s.heap[i];
  while (i > 1 && before(cell, s.heap[i / 2])) {
    heap_set(i, s.heap[i / 2]);
    i /= 2;
  }
  heap_set(i, cell);
}
u16 heap_pop() {
  Search& s = s_search;
  const u16 top = s.heap[1];
  s.where[top] = 0;
  const u16 last = s.heap[s.size--];
  // If the top was the sole entry, last is that same cell and must not be put back.
  if (s.size == 0) return top;
  u32 i = 1;
  for (;;) {
    u32 c = 2 * i;
    if (c > s.size) break;
    if (c + 1 <= s.size && before(s.heap[c + 1], s.heap[c])) c++;
    if (!before(s.heap[c], last)) break;
    heap_set(i, s.heap[c]);
    i = c;
  }
  heap_set(i, last);
  return top;
}

// Best-first search from the ally's cell; false when the ally should stand.
bool search(const u8* w, i32 m, i32 o, i32 t, i32 u) {
  Search& s = s_search;
  Route& nav = g_state.nav;
  std::memset(s.cost, 0xFF, sizeof s.cost);
  std::memset(s.parent, 0xFF, sizeof s.parent);
  std::memset(s.where, 0, sizeof s.where);
  std::memset(s.closed, 0, sizeof s.closed);
  s.size = 0;
  // The grid is 129 cells a side, 4 pixels apart, with the ally at cell (64, 64), so it reaches
  // 256 pixels each way. The origin may be negative; nav_tile refuses such positions.
  const i32 ox = m - 256, oy = o - 256;
  auto heuristic = [&](u32 cell) {
    return (u16)((iabs(ox + 4 * (i32)(cell % kGridSide) - t) + iabs(oy + 4 * (i32)(cell / kGridSide) - u)) / 4);
  };
  s.cost[kGridStart] = 0;
  s.h[kGridStart] = heuristic(kGridStart);
  s.size = 1;
  heap_set(1, kGridStart);
  u16 goal = kGridStart;
  u16 best_h = s.h[kGridStart];
  for (u32 expanded = 0; s.size && expanded < kSearchExpansions; expanded++) {
    const u16 cell = heap_pop();
    s.closed[cell] = 1;
    const i32 cx = (i32)(cell % kGridSide), cy = (i32)(cell / kGridSide);
    const i32 px = ox + 4 * cx, py = oy + 4 * cy;
    // The target may lie between cells: the nearest one can be 2 pixels off on each axis, 4 in
    // all, which this tolerance covers.
    if (manhattan(px, py, t, u) <= 5) {
      goal = cell;
      break;
    }
    // Keeps the expanded cell nearest the target, so a blocked or cut-off search can still give a
    // partial route.
    if (s.h[cell] < best_h) {
      best_h = s.h[cell];
      goal = cell;
    }
    for (u32 d = 0; d < 4; d++) {
      const i32 nx = cx + kUnit[d][0], ny = cy + kUnit[d][1];
      if (nx < 0 || ny < 0 || nx >= (i32)kGridSide || ny >= (i32)kGridSide) continue;
      const u16 next = (u16)(ny * (i32)kGridSide + nx);
      const u16 cost = (u16)(s.cost[cell] + 1);
      // The tile test comes last because it is the costly one, up to 12 lookups for 4 pixels.
      if (s.closed[next] || cost >= s.cost[next] || !nav_step(w, px, py, d, 4)) continue;
      s.cost[next] = cost;
      s.parent[next] = cell;
      if (s.where[next]) {
        heap_up(s.where[next]);
      } else {
        s.h[next] = heuristic(next);
        heap_set(++s.size, next);
        heap_up(s.size);
      }
    }
  }
  nav.length = nav.index = 0;
  nav.stuck = nav.frames = nav.cooldown = 0;
  nav.target_x = (u16)t;
  nav.target_y = (u16)u;
  u32 chain = 0;
  for (u16 c = goal; c != kGridStart && chain <= kRoutePoints; c = s.parent[c]) chain++;
  if (goal == kGridStart || chain > kRoutePoints) {
    // The planner then holds for 8 calls before it searches again, unless the target moves 16
    // pixels or more.
    nav.cooldown = 8;
    return false;
  }
  // Parents lead from the goal back to the start, so the arrays fill from the end; the ally's own
  // cell is left out.
  u32 i = chain;
  for (u16 c = goal; c != kGridStart; c = s.parent[c]) {
    i--;
    nav.x[i] = (u16)(ox + 4 * (i32)(c % kGridSide));
    nav.y[i] = (u16)(oy + 4 * (i32)(c / kGridSide));
  }
  nav.length = (u16)chain;
  return true;
}

// (px, py) lies on the row or column segment from (ax, ay) to (bx, by); strict
// leaves the ends out.
bool on_segment(i32 ax, i32 ay, i32 bx, i32 by, i32 px, i32 py, bool strict) {
  auto between = [&](i32 a, i32 b, i32 p) {
    const i32 lo = a < b ? a : b, hi = a < b ? b : a;
    return strict ? p > lo && p < hi : p >= lo && p <= hi;
  };
  if (ax == bx && px == ax) return between(ay, by, py);
  if (ay == by && py == ay) return between(ax, bx, px);
  return false;
}

}  // namespace

bool nav_tile(const u8* w, i32 x, i32 y, u8* attribute) {
  const i32 width = w16(w, 0x0053), height = w16(w, 0x0055);
  if (x < 0 || y < 0 || width > 256 || height > 256 || x >= 8 * width || y >= 8 * height) return false;
  // The map has 128 bytes per row of 16-pixel blocks, and a block number selects four attribute
  // bytes, one per 8-pixel quarter. Point (200, 100) reads index 6 * 128 + 12 = 780, then quarter
  // 1, the upper right.
  const u32 index = (u32)(y / 16) * 128 + (u32)(x / 16);
  if (index > 0x3FFF) return false;
  const u32 map = (u32)w16(w, 0x008B) | (u32)w[0x008D] << 16;
  u8 n;
  if (!read24(w, (map + index) & 0xFFFFFF, &n)) return false;
  const u32 quarter = 2 * ((y >> 3) & 1) + ((x >> 3) & 1);
  const u32 table = (u32)w16(w, 0x0078) | (u32)w[0x007A] << 16;
  return read24(w, (table + n * 4u + quarter) & 0xFFFFFF, attribute);
}

bool nav_step(const u8* w, i32 x, i32 y, u32 d, u32 count) { return count <= 8 && walk(w, x, y, d, count, false); }

bool jump_edge(const u8* w, i32 x, i32 y, u32 d, u32 count, bool airborne) {
  return count <= 5 && walk(w, x, y, d, count, airborne);
}

bool jump_ground(const u8* w, i32 x, i32 y) {
  static const i8 kFeet[5][2] = {{0, -1}, {-10, -8}, {10, -8}, {-10, 8}, {10, 8}};
  for (const auto& f : kFeet) {
    u8 a;
    if (!nav_tile(w, x + f[0], y + f[1], &a) || !ground(a)) return false;
  }
  return true;
}

void vector(Plan* out, i32 x, i32 y, i32 tx, i32 ty, i32 limit) {
  // x is settled before y, so a move is never diagonal, as axis_step requires. From (100, 100) to
  // (108, 90) with limit 5 the moves are x +5, x +3, y -5, y -5.
  const i32 sx = x == tx ? 0 : clamp(tx - x, limit), sy = x == tx ? clamp(ty - y, limit) : 0;
  out->vx = (i16)sx;
  out->vy = (i16)sy;
  out->moving = sx != 0 || sy != 0;
  out->direction = sx > 0 ? kRight : sy > 0 ? kDown : sx == 0 ? kUp : kLeft;
  out->tx = (u16)(x + sx);
  out->ty = (u16)(y + sy);
}

// Keeps slot and role, without which the planner would take the same ally for a new one, and the
// active fields. The cooldown is lost, so the next plan may search at once.
void clear_route() {
  Route& nav = g_state.nav;
  const u8 active = nav.active;
  const u32 active_slot = nav.active_slot, active_role = nav.active_role, slot = nav.slot, role = nav.role;
  nav = Route();
  nav.active = active;
  nav.active_slot = active_slot;
  nav.active_role = active_role;
  nav.slot = slot;
  nav.role = role;
}

}  // namespace zorvek_follower

using namespace zorvek_follower;

bool ZorvekFollower_Plan(const u8* w, u32 slot, u64 generation, Plan* out) {
  State& st = g_state;
  Route& nav = st.nav;
  const u32 role = ZorvekFollower_Role(w, slot);
  if (role == 0) {
    if (nav.active && nav.active_slot == slot) {
      // Cleared separately because clear_route preserves it.
      nav.active = 0;
      clear_route();
    }
    return false;
  }
  if (!same_scene(w, generation) || !st.nav_source) return false;
  const u8* a = w + 0x0500 + slot;
  const i32 m = w16(a, 2), o = w16(a, 4);
  *out = Plan();
  out->tx = (u16)m;
  out->ty = (u16)o;
  out->direction = a[0x0A] & 3;
  // A different ally gets a complete reset; clear_route would carry over the old slot and role.
  if (nav.slot != slot || nav.role != role) {
    nav = Route();
    nav.slot = slot;
    nav.role = role;
  }
  nav.active = 1;
  nav.active_slot = slot;
  nav.active_role = role;
  // 3. the trail target
  const Trail& trail = st.s;
  if (trail.count == 0) return true;
  // The ally heads for the seventh newest point, staying behind the hero. With fewer than seven
  // points it takes the newest one and stops 18 pixels short instead of 5.
  const Point& target = trail_point(trail.count < 7 ? 0 : 6);
  i32 t = target.x, u = target.y;
  i32 radius = trail.count < 7 ? 18 : 5;
  // 4-5. jumps
  ledge_jump(w, slot, m, o);
  if (queued_jump(w, slot, m, o, out, &t, &u, &radius)) return true;
  // 6. stop
  if (manhattan(m, o, t, u) <= radius) {
    clear_route();
    return true;
  }
  // 7. route upkeep
  if (nav.length && m == nav.ally_x && o == nav.ally_y)
    nav.stuck++;
  else
    nav.stuck = 0;
  // Also drops waypoints passed over since the last frame: moving from x = 100 to 105 consumes one
  // at 104.
  while (nav.index < nav.length &&
         ((nav.x[nav.index] == m && nav.y[nav.index] == o) ||
          on_segment(nav.ally_x, nav.ally_y, m, o, nav.x[nav.index], nav.y[nav.index], false)))
    nav.index++;
  nav.frames++;
  const i32 moved = manhattan(t, u, nav.target_x, nav.target_y);
  // Search again when the route is empty or used up, the target has drifted 16 pixels, the ally
  // has not moved for two frames, or 16 frames have gone by.
  const bool need = nav.length == 0 || nav.index >= nav.length || moved > 15 || nav.stuck > 1 || nav.frames > 15;
  if (need) {
    if (nav.cooldown && moved < 16) {
      nav.cooldown--;
      return true;
    }
    // 8. search
    if (!search(w, m, o, t, u)) return true;
  }
  // 9. follow
  const i32 step = trail.step ? trail.step : 3;
  // Aims past a waypoint nearer than one step if the next lies straight behind it, so the ally
  // keeps full speed. With step 5 at x = 100 and waypoints 104 and 108, it moves to 105. The index
  // stays; the upkeep loop skips 104 next frame.
  u32 i = nav.index;
  while (i + 1 < nav.length && on_segment(m, o, nav.x[i + 1], nav.y[i + 1], nav.x[i], nav.y[i], true) &&
         manhattan(m, o, nav.x[i], nav.y[i]) < step)
    i++;
  vector(out, m, o, nav.x[i], nav.y[i], step);
  u32 d, n;
  if (out->moving && axis_step(m, o, out->tx, out->ty, &d, &n) && !nav_step(w, m, o, d, n)) {
    clear_route();
    stand(out);
    out->tx = (u16)m;
    out->ty = (u16)o;
    return true;
  }
  // The next call compares against this position to detect a stuck ally and passed waypoints.
  nav.ally_x = (u16)m;
  nav.ally_y = (u16)o;
  out->mode = kModeRoute;
  out->height = target.height;
  return true;
}
