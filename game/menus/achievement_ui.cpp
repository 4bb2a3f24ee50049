// The achievements page (a modal 640 x 360 list of the tracker's rows, five a
// page, with progress bars) and the unlock toast (144 x 32) the binding puts
// in the top right corner of the picture. Everything shown comes from the
// tracker's snapshot; both pictures live in buffers reused on every call.
#include <cstdio>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/menus/achievement_ui.h"
#include "game/menus/achievements.h"
#include "game/menus/pad_repeat.h"
#include "game/menus/menus.h"
#include "game/menus/zorvek_ui.h"
#include "present/features/overlay_kit.h"

namespace {

constexpr u32 kBackground = 0xFF08090D;
constexpr u32 kLight = 0xFFF6F1DF;
constexpr u32 kAccent = 0xFFF2CE7C;
constexpr u32 kMuted = 0xFFBDB9AD;
constexpr u32 kRule = 0xFF4E5056;
constexpr u32 kSelected = 0xFF292A32;

constexpr u32 kButtonB = 1u << 0, kButtonSelect = 1u << 2, kButtonUp = 1u << 4, kButtonDown = 1u << 5;
constexpr u32 kButtonLeft = 1u << 6, kButtonRight = 1u << 7;
constexpr u32 kDirections = kButtonUp | kButtonDown | kButtonLeft | kButtonRight;

constexpr int kPageW = 640, kPageH = 360, kToastW = 144, kToastH = 32;
constexpr u32 kRowsPerPage = 5;
constexpr u32 kToastMs = 5499;  // shown while less than this has passed (unpaused)

// primed says that previous holds a real button sample. Until then no press is recognised, so the
// button that opened the page does not also act on it. selected counts through the whole list, not
// within a page.
struct Page {
  bool open, primed;
  u32 previous;
  PadRepeat repeat{350, 90};
  u32 selected;
};
// started is moved forward by the length of each pause, so now - started is the time the toast has
// run unpaused.
struct Toast {
  bool active;
  u32 row;
  u32 started;
  bool paused;
  u32 paused_since;
};
Page s_page = {};
Toast s_toast = {};
u32 s_page_pixels[kPageW * kPageH];
u32 s_toast_pixels[kToastW * kToastH];

u32 row_count() { return ZorvekAchievements_Count(); }

// The row count is asked for afresh on each use and may have changed since the last one. The empty
// case comes apart because n - 1 would wrap.
void clamp_selection() {
  const u32 n = row_count();
  if (n == 0) s_page.selected = 0;
  else if (s_page.selected >= n) s_page.selected = n - 1;
}

void move_row(int step) {
  clamp_selection();
  const u32 n = row_count();
  if (n == 0) return;
  if (step < 0) s_page.selected = s_page.selected == 0 ? n - 1 : s_page.selected - 1;
  else s_page.selected = s_page.selected + 1 >= n ? 0 : s_page.selected + 1;
}

// Keeps the position within the page and wraps at both ends. With 26 rows there are 6 pages: going
// right from row 23 (page index 4, place 3) aims at 28, which is cut to row 25, the only one on
// the last page. Going left from there lands on row 20, as the old place is not remembered.
void move_page(int step) {
  clamp_selection();
  const u32 n = row_count();
  if (n == 0) return;
  const u32 pages = (n + kRowsPerPage - 1) / kRowsPerPage;
  const u32 page = s_page.selected / kRowsPerPage, within = s_page.selected % kRowsPerPage;
  const u32 to = step < 0 ? (page == 0 ? pages - 1 : page - 1) : (page + 1 >= pages ? 0 : page + 1);
  s_page.selected = to * kRowsPerPage + within;
  if (s_page.selected >= n) s_page.selected = n - 1;
}

void close_page() {
  s_page.open = false;
  s_page.primed = false;
  s_page.repeat.reset();
}

// Draws a cup 18 pixels wide and 17 high with its top left corner at x, y; the two stroked boxes
// are the handles.
void trophy(u32* px, int w, int h, int x, int y) {
  snes_ovl_fill_rect(px, w, h, x + 3, y, 12, 3, kAccent);
  snes_ovl_fill_rect(px, w, h, x + 4, y + 3, 10, 5, kAccent);
  snes_ovl_fill_rect(px, w, h, x + 6, y + 8, 6, 3, kAccent);
  snes_ovl_fill_rect(px, w, h, x + 8, y + 11, 2, 4, kAccent);
  snes_ovl_fill_rect(px, w, h, x + 4, y + 15, 10, 2, kAccent);
  snes_ovl_stroke_rect(px, w, h, x, y + 2, 4, 7, kAccent);
  snes_ovl_stroke_rect(px, w, h, x + 14, y + 2, 4, 7, kAccent);
}

}  // namespace

// Splits text into two lines of at most limit characters, so each buffer needs limit + 1 bytes.
// Null text gives two empty lines. With printable set, each byte outside 32 to 126 becomes '?', so
// one multi-byte character yields several.
void zorvek_achievement_wrap(const char* text, size_t limit, bool printable, char* first, char* second) {
  char* lines[2] = {first, second};
  first[0] = second[0] = 0;
  const char* p = text ? text : "";
  for (int line = 0; line < 2; line++) {
    while (*p == ' ') p++;
    const size_t left = std::strlen(p);
    size_t take = left;
    size_t next = left;
    if (left > limit) {
      take = limit;
      // Starts at limit itself, so a word that ends exactly there still fits. With limit 14,
      // "Treasure hunter" (15 characters) breaks at the space at index 8. A word longer than the
      // line is cut at limit. Leading spaces were skipped, so a line is never empty while text
      // remains.
      for (size_t i = limit; i >= 1; i--)
        if (p[i] == ' ') {
          take = i;
          break;
        }
      next = take;
    }
    for (size_t i = 0; i < take; i++) {
      const unsigned char c = (unsigned char)p[i];
      lines[line][i] = printable && (c < 32 || c > 126) ? '?' : (char)c;
    }
    lines[line][take] = 0;
    p += next;
    while (*p == ' ') p++;
  }
  // Text is left over after both lines: the dots replace the last three characters, so the line
  // does not grow past its buffer. A second line under three characters stays as it is.
  if (*p && std::strlen(second) > 2) std::memcpy(second + std::strlen(second) - 3, "...", 3);
}

void ZorvekAchievementUI_Reset() {
  zorvek_call_trace("ZorvekAchievementUI_Reset");
  s_page = {};
  s_toast = {};
}

void ZorvekAchievementUI_Open() {
  zorvek_call_trace("ZorvekAchievementUI_Open");
  // Starting afresh puts the selection on row 0 and leaves the page unprimed. A running toast is
  // not touched.
  s_page = {};
  s_page.open = true;
}

void ZorvekAchievementUI_Close() {
  zorvek_call_trace("ZorvekAchievementUI_Close");
  close_page();
}

bool ZorvekAchievementUI_IsOpen() { return s_page.open; }

bool ZorvekAchievementUI_PollOpen(u32 buttons) {
  // Takes the first button sample as the baseline, so the next Tick can already tell new presses
  // from buttons held since the page opened.
  if (s_page.open && !s_page.primed) {
    s_page.previous = buttons;
    s_page.primed = true;
  }
  return s_page.open;
}

void ZorvekAchievementUI_Command(int code) {
  zorvek_call_trace_arg("ZorvekAchievementUI_Command", code);
  if (!s_page.open) return;
  switch (code) {
    case 1: move_row(-1); break;
    case 2: move_row(1); break;
    case 3: move_page(-1); break;
    case 4: move_page(1); break;
    case 5: close_page(); break;
    case 6: s_page.selected = 0; break;
    case 7: s_page.selected = row_count() ? row_count() - 1 : 0; break;
    default: break;
  }
}

void ZorvekAchievementUI_Tick(u32 buttons, u32 now) {
  zorvek_call_trace("ZorvekAchievementUI_Tick");
  // Comes before the page check because the toast must expire whether or not the page is open. The
  // unsigned difference stays right when the millisecond clock wraps.
  if (s_toast.active && !s_toast.paused && now - s_toast.started > kToastMs) s_toast.active = false;
  if (!s_page.open) return;
  if (!s_page.primed) {
    s_page.previous = buttons;
    s_page.primed = true;
    return;
  }
  // Only buttons that were up at the last sample count as pressed.
  u32 pressed = buttons & ~s_page.previous;
  if (pressed & (kButtonB | kButtonSelect)) {
    close_page();
    return;
  }
  const u32 held = buttons & kDirections;
  // Adds the repeats of held directions to the fresh presses. B and Select were handled above and
  // never repeat.
  pressed |= s_page.repeat.repeats(pressed & kDirections, held, now);
  // Up wins over Down and Left over Right, but a row step and a page step can both happen in one
  // tick.
  if (pressed & kButtonUp) move_row(-1);
  else if (pressed & kButtonDown) move_row(1);
  if (pressed & kButtonLeft) move_page(-1);
  else if (pressed & kButtonRight) move_page(1);
  s_page.previous = buttons;
}

// Returns false and leaves the outputs alone while the page is closed. The pixels belong to this
// code and are overwritten by the next call.
bool ZorvekAchievementUI_Image(u32** pixels, int* width, int* height) {
  if (!s_page.open) return false;
  clamp_selection();
  u32* px = s_page_pixels;
  const int w = kPageW, h = kPageH;
  const u32 count = row_count();
  ZorvekUI_Fill(px, w, h, 0, 0, w, h, kBackground);
  ZorvekUI_Frame(px, w, h, 0, 0, w, h);
  ZorvekUI_Text(px, w, h, 26, 14, "Achievements", kLight, 2);
  char text[96];
  std::snprintf(text, sizeof text, "%zu / %zu earned", (size_t)ZorvekAchievements_Unlocked(), (size_t)count);
  ZorvekUI_Text(px, w, h, 606 - ZorvekUI_TextWidth(text, 1), 27, text, kAccent, 1);
  snes_ovl_fill_rect(px, w, h, 26, 59, 588, 1, kRule);

  AchievementRowView selected = {};
  bool have_selected = false;
  if (count == 0) {
    ZorvekUI_TextFit(px, w, h, 28, 113, "No achievements are available in this session.", kLight, 1, 586);
  } else {
    // The page follows from the selection: row 13 shows rows 10 to 14.
    const u32 first = s_page.selected / kRowsPerPage * kRowsPerPage;
    for (u32 n = 0; n < kRowsPerPage && first + n < count; n++) {
      AchievementRowView row;
      // A row that cannot be read leaves a gap. If it is the selected one, neither the highlight
      // nor the description is drawn.
      if (!ZorvekAchievements_GetRow(first + n, &row)) continue;
      const int y = 89 + 36 * (int)n;
      const bool unlocked = row.unlocked_at != 0;
      if (first + n == s_page.selected) {
        selected = row;
        have_selected = true;
        snes_ovl_fill_rect(px, w, h, 20, y - 22, 600, 34, kSelected);
        ZorvekUI_Cursor(px, w, h, 27, y - 12, kAccent);
      }
      if (unlocked) {
        trophy(px, w, h, 46, y - 16);
      } else {
        snes_ovl_stroke_rect(px, w, h, 49, y - 13, 10, 10, kRule);
        snes_ovl_fill_rect(px, w, h, 52, y - 10, 4, 4, kMuted);
      }
      // A secret row keeps its real title hidden until it is unlocked; the description below
      // follows the same rule.
      const char* title = !unlocked && row.secret ? "A familiar stranger" : row.title;
      ZorvekUI_TextFit(px, w, h, 76, y - 20, title, unlocked ? kAccent : kLight, 1, 360);
      if (unlocked) {
        // A target of 1 has no progress worth counting, so it reads "Locked" and gets no bar.
        ZorvekUI_TextSmall(px, w, h, 76, y, "Earned", kAccent);
      } else if (row.target < 2) {
        ZorvekUI_TextSmall(px, w, h, 76, y, "Locked", kMuted);
      } else {
        std::snprintf(text, sizeof text, "%u / %u", (unsigned)row.progress, (unsigned)row.target);
        ZorvekUI_TextSmall(px, w, h, 76, y, text, kMuted);
      }
      if (!unlocked && row.target > 1) {
        snes_ovl_fill_rect(px, w, h, 444, y - 7, 160, 4, kRule);
        // Progress is capped at the target so that the bar never passes its 160 pixels; 37 of 100
        // fills 59. The target is above 1 here, so the division is sound, and the product is taken
        // in 64 bits.
        const u32 done = row.progress < row.target ? row.progress : row.target;
        const int fill = (int)((u64)done * 160 / row.target);
        snes_ovl_fill_rect(px, w, h, 444, y - 7, fill, 4, kAccent);
      }
    }
  }
  const size_t pages = (count + kRowsPerPage - 1) / kRowsPerPage;
  std::snprintf(text, sizeof text, "Page %zu / %zu", count ? (size_t)(s_page.selected / kRowsPerPage + 1) : (size_t)0,
                pages);
  ZorvekUI_TextSmall(px, w, h, 606 - ZorvekUI_SmallWidth(text), 253, text, kMuted);
  snes_ovl_fill_rect(px, w, h, 26, 270, 588, 1, kRule);

  if (have_selected) {
    const char* description = selected.unlocked_at == 0 && selected.secret
                                  ? "Find a traveler who has taken a wrong turn."
                                  : selected.description;
    // One byte more than the 78 characters allowed per line, for the terminating zero.
    char first[79], second[79];
    zorvek_achievement_wrap(description, 78, false, first, second);
    ZorvekUI_TextFit(px, w, h, 28, 278, first, kMuted, 1, 586);
    ZorvekUI_TextFit(px, w, h, 28, 298, second, kMuted, 1, 586);
  }
  ZorvekUI_SmallFit(px, w, h, 28, 324, ZorvekAchievements_Status(), kMuted, 582);
  ZorvekUI_TextSmall(px, w, h, 28, 342, "Up/Down: select    Left/Right: page    B / Esc: close", kLight);
  *pixels = px;
  *width = w;
  *height = h;
  return true;
}

// False only when the row cannot be read. A locked row returns true but starts nothing and leaves
// the current toast alone; an unlocked one replaces it at once.
bool ZorvekAchievementUI_StartToast(u32 row, u32 now) {
  zorvek_call_trace("ZorvekAchievementUI_StartToast");
  AchievementRowView view;
  if (!ZorvekAchievements_GetRow(row, &view)) return false;
  if (view.unlocked_at != 0) s_toast = {true, row, now, false, 0};
  return true;
}

void ZorvekAchievementUI_PauseToast(bool paused, u32 now) {
  zorvek_call_trace_arg("ZorvekAchievementUI_PauseToast", paused);
  // Repeating the current state does nothing. Otherwise a second pause call would move
  // paused_since and the time already paused would count as shown.
  if (!s_toast.active || paused == s_toast.paused) return;
  if (paused) s_toast.paused_since = now;
  else s_toast.started += now - s_toast.paused_since;
  s_toast.paused = paused;
}

// Stays true while the toast is paused or hidden behind the open page, when ToastImage returns
// false.
bool ZorvekAchievementUI_ToastActive() { return s_toast.active; }

bool ZorvekAchievementUI_ToastImage(u32** pixels, int* width, int* height) {
  if (!s_toast.active || s_toast.paused || s_page.open) return false;
  AchievementRowView row;
  // The row is read again on each call, so a toast whose row is gone or locked again is no longer
  // drawn.
  if (!ZorvekAchievements_GetRow(s_toast.row, &row) || row.unlocked_at == 0) return false;
  u32* px = s_toast_pixels;
  const int w = kToastW, h = kToastH;
  ZorvekUI_Fill(px, w, h, 0, 0, w, h, kBackground);
  snes_ovl_stroke_rect(px, w, h, 0, 0, w, h, kAccent);
  trophy(px, w, h, 5, 12);
  ZorvekUI_SmallFit(px, w, h, 28, 0, "Unlocked", kAccent, 114);
  char first[15], second[15];
  zorvek_achievement_wrap(row.title, 14, true, first, second);
  ZorvekUI_SmallFit(px, w, h, 28, 10, first, kLight, 114);
  ZorvekUI_SmallFit(px, w, h, 28, 20, second, kLight, 114);
  *pixels = px;
  *width = w;
  *height = h;
  return true;
}
