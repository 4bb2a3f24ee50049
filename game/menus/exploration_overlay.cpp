// The exploration map overlay: 960 x 540, one explored room at a time as a
// scenery picture (live or the last visit's) or as its explored layout, with
// the hero, chests, exits, the quest hint's target, the explored share and a
// paged list of discovered exits. Opened and closed by commands and pad
// buttons from the game binding; every close by the player saves the map.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/menus/exploration_map.h"
#include "game/menus/guidance.h"
#include "game/menus/pad_repeat.h"
#include "game/menus/menus.h"
#include "game/menus/scene_archive.h"
#include "game/menus/zorvek_ui.h"
#include "present/features/osd.h"
#include "present/features/overlay_kit.h"

namespace {

// Turns map requests, pad input and a self-test into one view state (room, zoom, centre in room
// pixels, exit page) and paints that state into a single static panel. A request only sets
// s_pending; the next ZorvekMap_PollOpen with a known hero room opens the view, ZorvekMap_Tick
// then translates button presses into ZorvekMap_Command codes, and ZorvekMap_Image draws the
// result. Drawing is not read-only: it clamps the centre and wraps the exit page, so commands may
// leave both slightly out of range. Room numbers index the cell table directly, with kMapRooms
// standing for no room.
constexpr u32 kBackground = 0xFF080808, kWhite = 0xFFF5F1DF, kGold = 0xFFEDC977, kGrey = 0xFFBDB8A7,
              kViolet = 0xFFD9A7E8, kBlack = 0xFF000000;
// Layout colours by ground kind: kind 2 uses the first, kind 3 the second, and an explored cell of
// another kind the third.
constexpr u32 kGroundAll = 0xFF777466, kGroundSome = 0xFF4E6656, kGroundNone = 0xFF293D2E;
constexpr u32 kB = 1u << 0, kY = 1u << 1, kSelect = 1u << 2, kStart = 1u << 3, kUp = 1u << 4, kDown = 1u << 5,
              kLeft = 1u << 6, kRight = 1u << 7, kA = 1u << 8, kX = 1u << 9, kL = 1u << 10, kR = 1u << 11;
constexpr u32 kPanButtons = kUp | kDown | kLeft | kRight;
// The centre must stay the midpoint of the view rectangle below: (20 + 688) / 2 = 354 and (84 +
// 456) / 2 = 270. The rectangle's 668 x 372 size is repeated as literals in view_scale and,
// halved, in clamp_centre, so all of these change together.
constexpr int kViewCx = 354, kViewCy = 270;
constexpr int kViewLeft = 20, kViewTop = 84, kViewRight = 688, kViewBottom = 456;
constexpr const char* kHeroName = "Hero";

bool s_pending = false, s_open = false;
// kMapRooms means nothing is selected; ZorvekMap_Image then refuses to draw.
u32 s_selected = kMapRooms;
// A power of two on top of the fitted scale, kept from 0 (whole room) to 3 (eight times as large).
int s_zoom = 0;
double s_center_x = 0, s_center_y = 0;
// Grows freely with command 13; ZorvekMap_Image reduces it modulo the page count, which is only
// known once the exits have been collected.
u32 s_exit_page = 0;
u32 s_prior_nav = 0;
PadRepeat s_nav_repeat{250, 45};
long s_selftest_frame = -2;  // -2 not read yet, -1 no self-test
// The first flag lets the self-test fire once per run; the second marks a view that it opened,
// which closes by itself after twelve ticks.
bool s_selftest_done = false, s_selftest_opened = false;
u32 s_selftest_pumps = 0;
u32 s_panel[kMapPanelWidth * kMapPanelHeight];

bool hero_known() { return zorvek_map_current() < kMapRooms; }

// The smaller of the two axis ratios makes the whole room fit, then ldexp doubles it per zoom
// step. A 512 x 256 room gives min(1.305, 1.453) = 1.305, and zoom 2 makes that about 5.22 panel
// pixels per room pixel. A missing or zero-sized room yields 1.0, so callers can divide by the
// result.
double view_scale(u32 room, int zoom) {
  const MapRoom* r = zorvek_map_room(room);
  if (!r || !r->width || !r->height) return 1.0;
  const double fit = std::fmin(668.0 / r->width, 372.0 / r->height);
  return std::ldexp(fit, zoom);
}

// Keeps the visible span inside the room. With size 512 and half 100 the centre may move from 100
// to 412; when the room is no larger than the span it is pinned to the middle instead, because
// those two limits would cross.
void clamp_axis(double* centre, double size, double half) {
  if (size <= 2 * half) *centre = size / 2;
  else if (*centre < half) *centre = half;
  else if (*centre > size - half) *centre = size - half;
}

void clamp_centre() {
  const MapRoom* r = zorvek_map_room(s_selected);
  if (!r) return;
  const double s = view_scale(s_selected, s_zoom);
  // 334 and 186 are half the view in panel pixels; dividing by the scale turns them into room
  // pixels. At zoom 0 both axes fit, so panning there has no lasting effect.
  clamp_axis(&s_center_x, r->width, 334.0 / s);
  clamp_axis(&s_center_y, r->height, 186.0 / s);
}

void fit_room() {
  const MapRoom* r = zorvek_map_room(s_selected);
  s_zoom = 0;
  s_center_x = r ? r->width / 2.0 : 0;
  s_center_y = r ? r->height / 2.0 : 0;
  s_exit_page = 0;
}

// Scans the full 128 x 128 grid, not just the part within the room's size, and any nonzero byte
// counts. The room must be below kMapRooms.
bool room_explored(u32 room) {
  const u8* cells = zorvek_map_cells() + room * kMapCellsPerRoom;
  for (u32 i = 0; i < kMapCellsPerRoom; i++)
    if (cells[i]) return true;
  return false;
}

u8 cell_at(u32 room, int x, int y) {
  // A room's grid covers 128 cells of 16 pixels, hence 2048 per axis. Points outside read as
  // unexplored, so markers there are treated as undiscovered. Inside, (40, 20) is column 2 of row
  // 1, index 130.
  if (x < 0 || y < 0 || x >= 2048 || y >= 2048) return 0;
  return zorvek_map_cells()[room * kMapCellsPerRoom + (y / 16) * 128 + x / 16];
}

void step_room(int direction) {
  u32 room = s_selected < kMapRooms ? s_selected : 0;
  for (u32 i = 0; i < kMapRooms; i++) {
    // Adding kMapRooms before the remainder keeps a step of -1 from going below zero in unsigned
    // arithmetic: room 0 becomes 74. The loop makes one full circle and ends on the starting room
    // itself, so a sole explored room is merely refitted, and with nothing explored the selection
    // stays as it was.
    room = (room + kMapRooms + (u32)direction) % kMapRooms;
    if (room_explored(room)) {
      s_selected = room;
      fit_room();
      return;
    }
  }
}

void close_and_save() {
  s_open = false;
  s_selftest_opened = false;
  ZorvekMap_Save();
}

// The first opening after an unreadable exploration file says where it went.
char s_notice[1200] = "";

// The selection must be set before fit_room, which centres on s_selected. The hero's room has to
// be known by then; ZorvekMap_PollOpen checks that.
void open_now() {
  s_pending = false;
  s_open = true;
  // Taking the notice empties it at the source, so the next opening overwrites this copy with an
  // empty text and the normal help line returns.
  std::snprintf(s_notice, sizeof s_notice, "%s", zorvek_map_take_file_notice());
  s_selected = zorvek_map_current();
  s_prior_nav = 0;
  s_nav_repeat.reset();
  fit_room();
  s_selftest_pumps = 0;
  if (zorvek_map_scenery_path()[0]) ZorvekSceneRenderer_ArchiveLoad(zorvek_map_scenery_path());
}

// "A capital letter that follows a non-space character becomes lower case",
// at most 39 characters.
void title_case(const char* name, char* out) {
  const char* text = name && *name ? name : "EXPLORED AREA";
  u32 n = 0;
  // The limit leaves room for the terminator in the 40-byte buffers of the callers.
  for (; text[n] && n < 39; n++) {
    char c = text[n];
    // Looks at the preceding source character, so a letter stays capital at the start and after a
    // space: "ICE CAVES" becomes "Ice Caves".
    if (n > 0 && text[n - 1] != ' ' && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    out[n] = c;
  }
  out[n] = 0;
}

void fill(int x, int y, int w, int h, u32 colour) {
  ZorvekUI_Fill(s_panel, kMapPanelWidth, kMapPanelHeight, x, y, w, h, colour);
}
void text(int x, int y, const char* t, u32 colour) {
  ZorvekUI_Text(s_panel, kMapPanelWidth, kMapPanelHeight, x, y, t, colour, 1);
}
void text_fit(int x, int y, const char* t, u32 colour, int scale, int maximum) {
  ZorvekUI_TextFit(s_panel, kMapPanelWidth, kMapPanelHeight, x, y, t, colour, scale, maximum);
}
void frame(int x, int y, int w, int h) { ZorvekUI_Frame(s_panel, kMapPanelWidth, kMapPanelHeight, x, y, w, h); }
void disc(int x, int y, int r, u32 colour) {
  snes_ovl_fill_disc(s_panel, kMapPanelWidth, kMapPanelHeight, x, y, r, colour);
}
// A door icon with its top-left corner at (x, y).
void door(int x, int y) {
  fill(x, y, 9, 11, kBlack);
  fill(x + 1, y + 1, 7, 9, kGold);
  fill(x + 3, y + 2, 3, 7, kBlack);
}

// Takes offsets from the view centre and leaves a margin of six pixels at each edge: x from -328
// to 327 is panel column 26 to 681 inside 20 to 687. Marker icons are not clipped to the view, so
// this test is what keeps them off the surrounding frame.
bool in_bounds(int x, int y) { return x >= -328 && x <= 327 && y >= -180 && y <= 179; }

void draw_layout(u32 room, double s) {
  const MapRoom* r = zorvek_map_room(room);
  const u8* cells = zorvek_map_cells() + room * kMapCellsPerRoom;
  for (u32 cy = 0; cy < r->height / 16u; cy++)
    for (u32 cx = 0; cx < r->width / 16u; cx++) {
      // Only the low two bits select the colour, while the whole byte decides whether the cell is
      // explored, so a nonzero cell with kind 0 or 1 is still drawn.
      const u8 kind = cells[cy * 128 + cx] & 3;
      if (!cells[cy * 128 + cx]) continue;
      // Both edges are rounded down from cell borders, not from a start plus a width. The right
      // edge of one cell is therefore exactly the left edge of the next, and fractional scales
      // leave no gaps or overlaps.
      int x0 = kViewCx + (int)std::floor((cx * 16.0 - s_center_x) * s);
      int x1 = kViewCx + (int)std::floor((cx * 16.0 + 16 - s_center_x) * s);
      int y0 = kViewCy + (int)std::floor((cy * 16.0 - s_center_y) * s);
      int y1 = kViewCy + (int)std::floor((cy * 16.0 + 16 - s_center_y) * s);
      if (x0 < kViewLeft) x0 = kViewLeft;
      if (y0 < kViewTop) y0 = kViewTop;
      if (x1 > kViewRight) x1 = kViewRight;
      if (y1 > kViewBottom) y1 = kViewBottom;
      // Cells wholly outside the view end up with an empty or inverted rectangle after clipping
      // and are dropped here.
      if (x1 <= x0 || y1 <= y0) continue;
      fill(x0, y0, x1 - x0, y1 - y0, kind == 2 ? kGroundAll : kind == 3 ? kGroundSome : kGroundNone);
    }
}

// Relative panel offset of room point (x, y) from the view centre.
void relative(double s, int x, int y, int* rx, int* ry) {
  *rx = (int)std::floor((x - s_center_x) * s);
  *ry = (int)std::floor((y - s_center_y) * s);
}

}  // namespace

bool ZorvekMap_IsOpen() { return s_open; }

// View settings stay behind, which is harmless to the next opening because open_now selects and
// fits a room afresh.
void zorvek_map_overlay_reset() {
  s_pending = false;
  s_open = false;
  s_selftest_opened = false;
  s_selftest_pumps = 0;
}

void ZorvekMap_Command(int code) {
  zorvek_call_trace_arg("ZorvekMap_Command", code);
  // The toggle is the only command that works while the map is closed. It merely records the
  // request; with an unknown hero room it does nothing.
  if (code == 1) {
    if (s_open) close_and_save();
    else if (!zorvek_map_available()) snes_osd_push("No map for this game image", 0);
    else if (hero_known()) s_pending = true;
    return;
  }
  if (!s_open) return;
  // Dividing the 24 pan pixels by this scale makes a step look equally long at each zoom: at scale
  // 2 it moves the centre by 12 room pixels.
  const double s = view_scale(s_selected, s_zoom);
  switch (code) {
    case 2: close_and_save(); return;
    // Room changes return without clamping because step_room has already centred the new room.
    case 3: step_room(-1); return;
    case 4: step_room(1); return;
    case 5:
      if (hero_known()) {
        u32 x, y;
        zorvek_map_hero(&x, &y);
        // Finding the hero may change the room but keeps the zoom. The clamp below computes its
        // scale again for the new room, and near a border it moves the centre away from the hero's
        // exact position.
        s_selected = zorvek_map_current();
        s_center_x = x;
        s_center_y = y;
      }
      break;
    case 6: s_center_x -= 24 / s; break;
    case 7: s_center_x += 24 / s; break;
    case 8: s_center_y -= 24 / s; break;
    case 9: s_center_y += 24 / s; break;
    case 10: if (s_zoom < 3) s_zoom++; break;
    case 11: if (s_zoom > 0) s_zoom--; break;
    case 12: fit_room(); break;
    case 13: s_exit_page++; return;
    default: break;
  }
  clamp_centre();
}

bool ZorvekMap_PollOpen(u32 buttons) {
  // A request stays pending until the hero's room is known, so opening may happen several polls
  // after the command.
  if (s_pending && hero_known()) {
    open_now();
    // Replaces the zero left by open_now with the buttons held right now, so the press that opened
    // the map is not taken as a fresh press by the first tick.
    s_prior_nav = buttons;
    if (s_selftest_opened) {
      if (const char* browse = std::getenv("ZORVEK_MAP_SELFTEST_BROWSE")) {
        const long n = std::strtol(browse, nullptr, 10);
        // Counts steps through explored rooms, not room numbers; values outside 1 to 74 leave the
        // hero's room selected.
        for (long i = 0; n >= 1 && n <= 74 && i < n; i++) step_room(1);
      }
    }
    u32 x, y;
    zorvek_map_hero(&x, &y);
    std::fprintf(stderr, "[zorvek_map] open room%02X position%u,%u\n", zorvek_map_current(), x, y);
  }
  return s_open;
}

void ZorvekMap_Tick(u32 buttons, u32 now) {
  zorvek_call_trace("ZorvekMap_Tick");
  if (!s_open) return;
  // Keeps only buttons that went down since the previous tick. Repeats are then added for the pan
  // directions alone, so zoom, room and page changes need a new press each time.
  u32 pressed = buttons & ~s_prior_nav;
  pressed |= s_nav_repeat.repeats(pressed & kPanButtons, buttons & kPanButtons, now);
  if (pressed & kB) ZorvekMap_Command(2);
  // Tested again because B has just closed the map; other buttons pressed in the same tick must
  // not act on it.
  if (s_open) {
    if (pressed & kL) ZorvekMap_Command(3);
    if (pressed & kR) ZorvekMap_Command(4);
    if (pressed & kLeft) ZorvekMap_Command(6);
    if (pressed & kRight) ZorvekMap_Command(7);
    if (pressed & kUp) ZorvekMap_Command(8);
    if (pressed & kDown) ZorvekMap_Command(9);
    if (pressed & kA) ZorvekMap_Command(10);
    if (pressed & kX) ZorvekMap_Command(11);
    if (pressed & kY) ZorvekMap_Command(5);
    if (pressed & kStart) ZorvekMap_Command(12);
    if (pressed & kSelect) ZorvekMap_Command(13);
  }
  s_prior_nav = buttons;
  // The twelfth tick ends a view opened by the self-test. It bypasses close_and_save, so the save
  // at the end of this function is the one that covers it.
  if (s_open && s_selftest_opened && ++s_selftest_pumps >= 12) {
    s_open = false;
    s_selftest_opened = false;
  }
  if (!s_open) ZorvekMap_Save();
}

void ZorvekMap_AfterFrame(u32 frame_number) {
  zorvek_call_trace("ZorvekMap_AfterFrame");
  // The environment is read once, on the first call, and the outcome is cached.
  if (s_selftest_frame == -2) {
    const char* v = std::getenv("ZORVEK_MAP_SELFTEST_FRAME");
    char* end = nullptr;
    const long n = v && *v ? std::strtol(v, &end, 10) : -1;
    // The whole value must be a non-negative decimal number: "120" gives frame 120, while "120x",
    // an empty value or a negative one turns the self-test off.
    s_selftest_frame = (v && *v && end && !*end && n >= 0) ? n : -1;
  }
  // Uses "at or after" the chosen frame, so the self-test waits for the hero's room to become
  // known instead of missing its moment.
  if (s_selftest_frame < 0 || s_selftest_done || (long)frame_number < s_selftest_frame || !hero_known()) return;
  s_selftest_done = true;
  s_selftest_opened = true;
  s_selftest_pumps = 0;
  if (s_open) close_and_save();
  else s_pending = true;
}

// Clears whichever outputs were supplied before anything can fail, so a false result comes with a
// null picture and zero size. On success the caller gets a pointer to the static panel, which the
// next successful call paints over.
bool ZorvekMap_Image(u32** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!s_open || s_selected >= kMapRooms || !pixels || !width || !height) return false;
  const u32 room = s_selected;
  const MapRoom* r = zorvek_map_room(room);
  char line[128], name[40];

  // 1. Frame and title.
  fill(0, 0, kMapPanelWidth, kMapPanelHeight, kBackground);
  frame(12, 12, 936, 52);
  title_case(r->name, name);
  text_fit(30, 18, name, kWhite, 2, 650);
  text(714, 28, "Area map", kGold);
  frame(12, 76, 684, 388);
  frame(708, 76, 240, 388);

  // 2. The picture: the live room, else the last visit's.
  const u32* picture = nullptr;
  int pic_w = 0, pic_h = 0, room_w = 0, room_h = 0;
  bool archived = false;
  // The picture of the live room is preferred; the archive is asked only when there is none.
  // archived records which one was used, for the legend text.
  bool shown = ZorvekSceneRenderer_MapImage(room, zorvek_map_generation(), &picture, &pic_w, &pic_h, &room_w, &room_h);
  if (!shown) {
    shown = ZorvekSceneRenderer_VisitedMapImage(room, &picture, &pic_w, &pic_h, &room_w, &room_h);
    archived = shown;
  }
  // A picture made for a room of another size would put markers in the wrong places, so it is
  // dropped and the layout is drawn instead.
  if (shown && (room_w != r->width || room_h != r->height)) shown = archived = false;
  if (s_selftest_opened && s_selftest_pumps == 0)
    std::fprintf(stderr,
                 "[zorvek_map] view current=%02X selected=%02X scenery=%d last_seen=%d size=%ux%u archived=%u\n",
                 zorvek_map_current(), room, shown ? 1 : 0, archived ? 1 : 0, shown ? (u32)pic_w : 0u,
                 shown ? (u32)pic_h : 0u, ZorvekSceneRenderer_ArchivedRoomCount());
  // 3.
  clamp_centre();
  const double s = view_scale(room, s_zoom);
  const u8* cells = zorvek_map_cells() + room * kMapCellsPerRoom;
  const u32 grid_w = r->width / 16u, grid_h = r->height / 16u;
  u32 explored = 0;
  for (u32 cy = 0; cy < grid_h; cy++)
    for (u32 cx = 0; cx < grid_w; cx++) explored += cells[cy * 128 + cx] != 0;

  // 4. The explored layout, or the picture by nearest neighbour.
  if (!shown) {
    draw_layout(room, s);
  } else {
    for (int y = kViewTop; y < kViewBottom; y++) {
      // The inverse of relative(): at scale 2 with the centre at 256, column 374 lies 20 panel
      // pixels right of the middle and shows room x 266. Points outside the room keep the
      // background.
      const double ry = (y - kViewCy) / s + s_center_y;
      if (ry < 0 || ry >= r->height) continue;
      const int iy = (int)(ry * pic_h / r->height);
      for (int x = kViewLeft; x < kViewRight; x++) {
        const double rx = (x - kViewCx) / s + s_center_x;
        if (rx < 0 || rx >= r->width) continue;
        // The picture may have another resolution than the room: with 1024 picture pixels for a
        // 512-pixel room, room x 100.5 reads column 201. Since rx is below the width, the index
        // stays inside the row.
        const int ix = (int)(rx * pic_w / r->width);
        s_panel[y * kMapPanelWidth + x] = picture[iy * pic_w + ix];
      }
    }
  }

  // 5. Exits, numbered by distinct destination.
  u8 destinations[64];
  u32 count = 0;
  // Zero marks an exit whose cell is unexplored. Others get one number per destination in order of
  // first appearance, so destinations 9, 12, 9 are numbered 1, 2, 1 and match the list in the side
  // panel.
  int number[64] = {};
  for (u32 i = 0; i < r->exit_count; i++) {
    const MapExit& e = r->exits[i];
    if (!cell_at(room, e.x, e.y)) continue;
    u32 k = 0;
    while (k < count && destinations[k] != e.destination) k++;
    if (k == count) destinations[count++] = e.destination;
    number[i] = (int)k + 1;
  }
  for (u32 i = 0; i < r->exit_count; i++) {
    const MapExit& e = r->exits[i];
    // On a scenery picture undiscovered exits still get a door, without a number; on the explored
    // layout they stay hidden.
    if (!number[i] && !shown) continue;
    int x, y;
    relative(s, e.x, e.y, &x, &y);
    if (!in_bounds(x, y)) continue;
    const int px = kViewCx + x, py = kViewCy + y;
    door(px - 4, py - 5);
    // The number sits to the right of the door and needs more space than in_bounds grants. At the
    // limit y = 170 its box covers rows 435 to 454, just above the view's bottom at 456.
    if (number[i] && x < 307 && y < 171) {
      std::snprintf(line, sizeof line, "%d", number[i]);
      fill(px + 6, py - 5, ZorvekUI_TextWidth(line, 1) + 5, 20, kBlack);
      text(px + 9, py - 5, line, kGold);
    }
  }

  // 6. Chests seen.
  u32 seen = 0;
  for (u32 i = 0; i < zorvek_map_chest_count(); i++) {
    const MapChest* c = zorvek_map_chest(i);
    if (c->room != room || !cell_at(room, c->x, c->y)) continue;
    // Counted before the bounds test, so the total covers explored chests that are currently
    // panned out of view.
    seen++;
    int x, y;
    relative(s, c->x, c->y, &x, &y);
    if (!in_bounds(x, y)) continue;
    const int px = kViewCx + x, py = kViewCy + y;
    fill(px - 5, py - 4, 11, 9, kBlack);
    fill(px - 4, py - 3, 9, 7, c->opened ? kGrey : kGold);
    fill(px - 4, py - 1, 9, 1, kBlack);
  }

  // 7. The quest hint's target.
  QuestHint hint = {};
  // The work RAM pointer is null before the first observation. The title is shown for whichever
  // room is selected, but the marker only in the target's own room.
  const bool has_hint = zorvek_map_wram() && ZorvekQuestGuidance_Get(zorvek_map_wram(), &hint) && hint.title;
  if (has_hint && hint.has_target && hint.target_room == room) {
    int x, y;
    relative(s, hint.target_x, hint.target_y, &x, &y);
    if (in_bounds(x, y)) {
      disc(kViewCx + x, kViewCy + y, 7, kBlack);
      disc(kViewCx + x, kViewCy + y, 5, kViolet);
    }
  }

  // 8. The hero.
  if (room == zorvek_map_current()) {
    u32 hx, hy;
    zorvek_map_hero(&hx, &hy);
    int x, y;
    relative(s, (int)hx, (int)hy, &x, &y);
    if (in_bounds(x, y)) {
      disc(kViewCx + x, kViewCy + y, 7, kBlack);
      disc(kViewCx + x, kViewCy + y, 4, kWhite);
      fill(kViewCx + x - 1, kViewCy + y - 7, 3, 3, kWhite);
    }
  }

  // 9. Side panel and legend.
  text(728, 91, shown ? "Scenery map" : "Explored layout", kGold);
  if (archived) text(728, 115, "Last mapped visit", kGrey);
  else if (!shown) text(728, 115, "Scenery unavailable", kGrey);
  // Without a second status line the legend moves up by its 24 pixels.
  const int n = shown && !archived ? 126 : 150;
  fill(730, n + 6, 7, 7, kWhite);
  text(750, n, kHeroName, kWhite);
  door(729, n + 32);
  text(750, n + 28, "Door / exit", kWhite);
  fill(729, n + 63, 9, 7, kGold);
  text(750, n + 56, "Treasure found", kWhite);
  const u32 grid = grid_w * grid_h;
  // Rounds down, so 3 of 7 cells show 42% and 100% appears only when each cell is explored. A room
  // smaller than one cell has an empty grid and shows 0.
  std::snprintf(line, sizeof line, "%u%% explored", grid ? explored * 100 / grid : 0);
  text(728, n + 91, line, kGrey);
  std::snprintf(line, sizeof line, seen == 1 ? "%u treasure seen" : "%u treasures seen", seen);
  text(728, n + 113, line, kGrey);
  text(728, n + 148, "Discovered exits", kGold);

  // 10. Exit list.
  const u32 pages = (count + 2) / 3;
  s_exit_page = pages ? s_exit_page % pages : 0;
  if (!count) text(728, n + 172, "None discovered", kGrey);
  for (u32 k = s_exit_page * 3, l = 0; k < count && l < 3; k++, l++) {
    const u32 d = destinations[k];
    // A destination's name is revealed only once some cell of that room has been explored.
    if (room_explored(d)) title_case(zorvek_map_room(d)->name, name);
    else std::snprintf(name, sizeof name, "Unexplored area");
    std::snprintf(line, sizeof line, "%u. %s", k + 1, name);
    text_fit(728, n + 172 + 22 * (int)l, line, kWhite, 1, 202);
  }
  if (count > 3) {
    const u32 first = s_exit_page * 3 + 1, last = first + 2 < count ? first + 2 : count;
    std::snprintf(line, sizeof line, "Exits %u-%u of %u", first, last, count);
    text(728, 390, line, kGrey);
    text(728, 410, "Select / Tab: more", kGold);
  }

  // 11. The hint's title.
  if (has_hint) text_fit(728, 430, hint.title, kViolet, 1, 200);
  else if (shown) text(728, 430, "Exits may be locked", kGrey);

  // 12. Help.
  frame(12, 476, 936, 52);
  std::snprintf(line, sizeof line, "Arrows: pan   +/A: zoom in   -/X: zoom out   Home/Y: find %s", kHeroName);
  text(28, 483, line, kWhite);
  // A file notice takes the place of the button help for as long as this opening lasts.
  if (s_notice[0]) text_fit(28, 505, s_notice, kGold, 1, 920);
  else text(28, 505, "L/R or [ ]: areas   Start/0: fit   Select/Tab: exits   M/L2/B/Esc: close", kGrey);

  // 13.
  *pixels = s_panel;
  *width = kMapPanelWidth;
  *height = kMapPanelHeight;
  return true;
}

// Test hooks.
void zorvek_map_open_for_tests(u32 room) {
  zorvek_map_set_current_for_tests(room, 0, 0);
  s_pending = true;
  open_now();
}
double zorvek_map_view_scale() { return view_scale(s_selected, s_zoom); }
void zorvek_map_view(u32* selected, int* zoom, double* cx, double* cy, u32* page) {
  *selected = s_selected;
  *zoom = s_zoom;
  *cx = s_center_x;
  *cy = s_center_y;
  *page = s_exit_page;
}
void zorvek_map_reset_for_tests() {
  zorvek_map_overlay_reset();
  s_selected = kMapRooms;
  // Makes the next ZorvekMap_AfterFrame read the environment again.
  s_selftest_frame = -2;
  s_selftest_done = false;
}
