// The options overlay: a modal 640 x 360 picture over the frozen game with
// five tabs (Sound, Journal, Items, Display, Travel). It changes nothing in the
// game: quit, zoom, the achievements page and the return to the dungeon
// entrance are one-shot requests the game binding takes after each input.
// Owns the overlay's state and picture; the settings file and the failure
// flags are settings_file.cpp's, the master volume the host's.
#include <cctype>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/features/soundtrack_volume.h"
#include "game/menus/guidance.h"
#include "game/menus/pad_repeat.h"
#include "game/menus/settings.h"
#include "game/menus/zorvek_ui.h"
#include "host/loop/audio_out.h"
#include "present/features/overlay_kit.h"

using namespace zorvek_settings;

namespace {

// The same value as kPanelFill in zorvek_ui.cpp. The journal's milestone boxes are hollowed out
// with it, so they look empty only while both colours agree.
constexpr u32 kPanel = 0xFF08090D;
constexpr u32 kHighlight = 0xFF292A32;
constexpr u32 kRule = 0xFF4E5056;
constexpr u32 kBright = 0xFFF6F1DF;
constexpr u32 kDim = 0xFFBDB9AD;
constexpr u32 kAccent = 0xFFF2CE7C;

// Bits 2, 3 and 9 have no constant here, so pressing them does nothing in the overlay.
constexpr u32 kButtonB = 1u << 0, kButtonY = 1u << 1, kButtonUp = 1u << 4, kButtonDown = 1u << 5;
constexpr u32 kButtonLeft = 1u << 6, kButtonRight = 1u << 7, kButtonA = 1u << 8, kButtonL = 1u << 10;
constexpr u32 kButtonR = 1u << 11;
constexpr u32 kDpad = kButtonUp | kButtonDown | kButtonLeft | kButtonRight;

// The order is shared with kTabNames, kTabX and kSubtitles in draw_picture, which are indexed by
// these values. kTabs has to stay last because it is both their size and the modulus for tab
// switching.
enum Tab { kSound, kJournal, kItems, kDisplay, kTravel, kTabs };
// ZorvekSettings_Command passes plain ints through, so these values are what outside callers send.
// kUp to kRight must stay contiguous, because the quit confirmation tests them as a range.
enum Command { kUp = 1, kDown, kLeft, kRight, kBack, kConfirm, kNextTab, kPreviousTab };

constexpr int kW = kZorvekSettingsWidth, kH = kZorvekSettingsHeight;
constexpr size_t kContextBytes = 8192;
// Observe treats a shorter snapshot as no snapshot at all.
constexpr u32 kMinimumContext = 1264;

struct Overlay {
  // While primed is false, prior_input holds no real baseline, so the next poll or tick only
  // records the buttons and acts on none.
  bool opened, primed;
  u32 prior_input;
  PadRepeat repeat{350, 90};
  // selected is the row of the Sound tab alone; Items, Display and the quit confirmation each keep
  // their own selection.
  int active_tab, selected;
  // An index into the item guide. It is clamped on input and again on drawing, because the count
  // is asked for afresh each time.
  size_t item_selected;
  // 0 is the sword range row, 1 the zoom row.
  int display_selected;
  bool quit_confirming;
  // 0 is Cancel, 1 is Quit.
  int quit_selected;
  // Like the other request flags, this stays set after the overlay closes, until it is taken or
  // until Open or overlay_reset drops it.
  bool quit_requested;
  bool travel_confirming;
  int travel_available;
  char travel_status[256];
  bool return_requested, achievements_requested, zoom_requested;
  // A percentage that is 100, 125 or 150 once overlay_reset has run; both SetZoom and
  // display_command keep it to these three.
  int view_zoom;
  u8 context[kContextBytes];
  // 0 means there is no snapshot to read; otherwise at least kMinimumContext bytes are valid and
  // the rest of context is zero.
  size_t context_size;
};
Overlay s = {};
// Static because ZorvekSettings_Image passes its address on. The next Image call while open
// redraws over the same pixels.
u32 s_panel[kW * kH];

void fill(int x, int y, int w, int h, u32 color) { ZorvekUI_Fill(s_panel, kW, kH, x, y, w, h, color); }
void cursor(int x, int y) { ZorvekUI_Cursor(s_panel, kW, kH, x, y, kAccent); }
void text_fit(int x, int y, const char* text, u32 color, int maximum) {
  ZorvekUI_TextFit(s_panel, kW, kH, x, y, text, color, 1, maximum);
}
void small(int x, int y, const char* text, u32 color) { ZorvekUI_TextSmall(s_panel, kW, kH, x, y, text, color); }
void small_fit(int x, int y, const char* text, u32 color, int maximum) {
  ZorvekUI_SmallFit(s_panel, kW, kH, x, y, text, color, maximum);
}
// The right edge is x = 602, so a text 30 pixels wide starts at 572. The limit of w + 12 exceeds
// the measured width, so text_fit never shortens it.
void right_aligned(int y, const char* text, u32 color) {
  const int w = ZorvekUI_TextWidth(text, 1);
  text_fit(602 - w, y, text, color, w + 12);
}

// Takes a u8 because isspace is undefined for negative values, which a plain char can hold.
bool blank(u8 c) { return std::isspace(c) != 0; }

// Word-wrapped body text: at most `lines` lines of at most `width` pixels,
// the last one ending in "..." when text is left over.
void wrapped(int x, int y, const char* text, u32 color, int width, int lines) {
  if (!text) return;
  const u8* p = (const u8*)text;
  for (int line = 0; line < lines; line++) {
    while (*p && blank(*p)) p++;
    // Text that has run out ends the loop here, so no empty line is drawn.
    if (!*p) return;
    int taken = 0, last_blank = -1, used = 0;
    // 191 characters plus the terminator fill out[192].
    while (p[taken] && taken < 191) {
      const u8 c = p[taken];
      // The same fallback to '?' as glyph_of in the drawing kit, so a byte outside 32 to 126 never
      // indexes past the table.
      const int advance = ui_body_advance[c >= 32 && c <= 126 ? c - 32 : '?' - 32];
      if (used + advance > width) break;
      used += advance;
      if (blank(c)) last_blank = taken;
      taken++;
    }
    int end = taken;
    const u8* next = p + taken;
    // Text is left over, so the line goes back to its last blank. "go to sea" at width 50 takes
    // "go to s" (48 pixels), as the "e" would make 57; the line becomes "go to" and "sea" starts
    // the next one. A word with no blank before it is cut where the width ends.
    if (*next && last_blank >= 0) {
      end = last_blank;
      next = p + last_blank;
    }
    char out[192];
    for (int i = 0; i < end; i++) out[i] = blank(p[i]) ? ' ' : (char)p[i];
    out[end] = 0;
    while (*next && blank(*next)) next++;
    // Blanks were skipped first, so trailing spaces alone do not bring up the dots. A dot advances
    // 3 pixels, the smallest value in the body table, so replacing three characters cannot widen
    // the line.
    if (line == lines - 1 && *next && end >= 4) std::memcpy(out + end - 3, "...", 3);
    text_fit(x, y + 20 * line, out, color, width);
    p = next;
  }
}

// Request flags, view_zoom, the snapshot and the travel status are left alone: the binding
// collects requests after the overlay has closed, and the rest is still valid at the next opening.
void close_overlay() {
  s.opened = false;
  s.quit_confirming = s.travel_confirming = false;
  s.repeat.reset();
  s.primed = false;
}

// Peels off one layer per press: an open quit or travel confirmation first, and the overlay itself
// only when neither is showing.
void back() {
  if (s.quit_confirming) {
    s.quit_confirming = false;
    s.quit_selected = 0;
    s.repeat.reset();
  } else if (s.travel_confirming) {
    s.travel_confirming = false;
  } else {
    close_overlay();
  }
}

// Any command other than kLeft counts as a step up, so callers filter first. Results stay within 0
// to 100: 98 goes up to 100 instead of 103, and 3 goes down to 0 instead of -2.
int step_volume(int value, int command) {
  const int next = value + (command == kLeft ? -5 : 5);
  return next < 0 ? 0 : next > 100 ? 100 : next;
}

void sound_command(int command) {
  // Adding 3 modulo 4 steps back one row without going negative: row 0 wraps to row 3.
  if (command == kUp) s.selected = (s.selected + 3) % 4;
  else if (command == kDown) s.selected = (s.selected + 1) % 4;
  else if ((command == kLeft || command == kRight) && s.selected == 0) {
    const int now = ostrelvane_desktop_get_volume(), next = step_volume(now, command);
    // At either end of the range the step changes nothing, and the host is not called.
    if (next != now) ostrelvane_desktop_set_volume(next);
  } else if ((command == kLeft || command == kRight) && s.selected == 1) {
    const int now = ZorvekSoundtrack_GetVolume(), next = step_volume(now, command);
    if (next != now) {
      ZorvekSoundtrack_SetVolume(next);
      // The new level is already applied whether or not the write succeeds. A later successful
      // write clears the flag, and with it the message from note_line.
      g_file.save_failed = persist_setting("SoundtrackVolume", (unsigned)next, 100, 100) ? 0 : 1;
    }
  } else if (command == kConfirm && s.selected == 2) {
    // Raised before closing; close_overlay does not touch it, so it is still there for
    // ZorvekSettings_TakeAchievementsRequest.
    s.achievements_requested = true;
    close_overlay();
  } else if (command == kConfirm && s.selected == 3) {
    // The confirmation starts on Cancel, so a second press of confirm backs out instead of
    // quitting.
    s.quit_confirming = true;
    s.quit_selected = 0;
    s.repeat.reset();
  }
}

void items_command(int command) {
  const size_t count = ZorvekItemGuide_Count();
  // An empty guide has to leave here: the modulo below would divide by zero and count - 1 would
  // wrap around.
  if (count == 0) {
    s.item_selected = 0;
    return;
  }
  if (s.item_selected >= count) s.item_selected = count - 1;
  // Wraps both ways. Up tests for 0 first because the index is unsigned.
  if (command == kDown) s.item_selected = (s.item_selected + 1) % count;
  else if (command == kUp) s.item_selected = s.item_selected == 0 ? count - 1 : s.item_selected - 1;
}

void display_command(int command) {
  if (command == kUp || command == kDown) {
    // With two rows, up and down are the same toggle.
    s.display_selected ^= 1;
    return;
  }
  if (command != kLeft && command != kRight && command != kConfirm) return;
  if (s.display_selected == 1) {
    // Left runs 100, 150, 125, 100; right and confirm run 100, 125, 150, 100.
    if (command == kLeft) s.view_zoom = s.view_zoom == 150 ? 125 : s.view_zoom == 125 ? 100 : 150;
    else s.view_zoom = s.view_zoom == 100 ? 125 : s.view_zoom == 125 ? 150 : 100;
    // Until the binding takes this request, ZorvekSettings_SetZoom is ignored, which keeps the new
    // choice from being overwritten by an older value.
    s.zoom_requested = true;
  } else {
    // The flag flips before the save and stays flipped when the save fails, so the cue still
    // applies for the session.
    g_file.sword_range_enabled = g_file.sword_range_enabled ? 0 : 1;
    g_file.range_save_failed =
        persist_setting("ShowSwordRange", (unsigned)g_file.sword_range_enabled, 0, 1) ? 0 : 1;
  }
}

// Pad input and direct commands meet here. The order matters: back and tab changes work even
// during a confirmation, an open quit confirmation then swallows everything else, and only after
// that does the active tab see the command.
void command(int command) {
  if (!s.opened) return;
  if (command == kBack) return back();
  if (command == kNextTab || command == kPreviousTab) {
    // Adding kTabs - 1 steps back without a negative remainder: from Sound, (0 + 4) % 5 gives 4,
    // Travel.
    s.active_tab = (s.active_tab + (command == kNextTab ? 1 : kTabs - 1)) % kTabs;
    s.repeat.reset();
    s.quit_selected = 0;
    // A confirmation does not outlive a tab change, so returning to Travel has to ask again.
    s.quit_confirming = s.travel_confirming = false;
    return;
  }
  if (s.quit_confirming) {
    // There are two buttons, so any direction moves to the other one.
    if (command >= kUp && command <= kRight) {
      s.quit_selected ^= 1;
    } else if (command == kConfirm && s.quit_selected == 1) {
      s.quit_requested = true;
      close_overlay();
    } else if (command == kConfirm) {
      s.quit_confirming = false;
      s.repeat.reset();
    }
    return;
  }
  switch (s.active_tab) {
    case kSound: sound_command(command); break;
    case kItems: items_command(command); break;
    case kDisplay: display_command(command); break;
    case kTravel:
      // The first confirm only asks, the second raises the request. Availability is tested both
      // times, since it can change in between through ZorvekSettings_SetTravelStatus.
      if (command == kConfirm && s.travel_available) {
        if (!s.travel_confirming) {
          s.travel_confirming = true;
        } else {
          s.return_requested = true;
          close_overlay();
        }
      }
      break;
    default: break;
  }
}

// ---- the picture ----

void draw_quit_confirmation() {
  ZorvekUI_Frame(s_panel, kW, kH, 28, 90, 584, 188);
  wrapped(50, 106, "Quit to desktop?", kBright, 540, 2);
  wrapped(50, 149, "Only progress you've saved in-game will be kept.", kDim, 540, 2);
  const bool quit = s.quit_selected == 1;
  // Only the highlight and cursor move, by 252 pixels between Cancel and Quit. The fill goes first
  // because it would cover the labels.
  fill(quit ? 344 : 92, 223, 204, 40, kHighlight);
  cursor(quit ? 356 : 104, 236);
  text_fit(126, 228, "Cancel", quit ? kBright : kAccent, 488);
  text_fit(378, 228, "Quit", quit ? kAccent : kBright, 236);
}

void draw_sound() {
  static const char* const kLabels[4] = {"Master volume", "X68000 music", "Achievements", "Quit to desktop"};
  static const char* const kHints[4] = {"Adjust the game's overall sound level.",
                                        "Adjust the optional soundtrack's music level.",
                                        "Browse your journey and earned achievements.",
                                        "Close the game after a confirmation."};
  for (int row = 0; row < 4; row++) {
    const int y = 92 + 48 * row;
    // The highlight is opaque and 45 pixels high, so it has to be drawn before the row's text and
    // volume bar.
    if (row == s.selected) {
      fill(20, 87 + 48 * row, 600, 45, kHighlight);
      cursor(29, 97 + 48 * row);
    }
    // In the single-column rows, x plus the limit comes to 614, which keeps long text inside the
    // frame's right edge.
    text_fit(50, y, kLabels[row], kBright, 564);
    if (row < 2) {
      int volume = row == 0 ? ostrelvane_desktop_get_volume() : ZorvekSoundtrack_GetVolume();
      // Clamped so that the bar below cannot run past its 550-pixel track, whatever the getters
      // return.
      volume = volume < 0 ? 0 : volume > 100 ? 100 : volume;
      char value[16];
      std::snprintf(value, sizeof value, "%d%%", volume);
      right_aligned(y, value, kBright);
      fill(50, 114 + 48 * row, 550, 4, kRule);
      // Integer arithmetic rounds down: a volume of 35 fills 192 of the 550 pixels.
      fill(50, 114 + 48 * row, volume * 550 / 100, 4, kAccent);
      small(50, 122 + 48 * row, kHints[row], kDim);
    } else {
      text_fit(565, y, row == 2 ? "Open" : "Quit", kAccent, 49);
      small(50, 116 + 48 * row, kHints[row], kDim);
    }
  }
}

void draw_journal() {
  JournalEntry e;
  // e has no initial values and is read only after ZorvekJournal_Get succeeds. The size test comes
  // first, so the call is skipped when there is no snapshot.
  if (!s.context_size || !ZorvekJournal_Get(s.context, (u32)s.context_size, &e)) {
    wrapped(28, 106, "Load or begin an adventure to view your journal.", kDim, 584, 3);
    return;
  }
  text_fit(28, 88, e.chapter_title ? e.chapter_title : "", kAccent, 586);
  text_fit(28, 114, e.objective_title ? e.objective_title : "", kBright, 586);
  wrapped(28, 142, e.objective_text, kBright, 584, 3);
  // Four rows are the most that fit: the last sits at y = 271, just above the rule at 292.
  for (int i = 0; i < e.milestone_count && i < 4; i++) {
    const int y = 217 + 18 * i;
    // Bit i belongs to milestone i, so a mask of 5 marks the first and third as done.
    const bool done = (e.done_mask >> i) & 1;
    const u32 color = done ? kAccent : kDim;
    // A 9 x 9 square with a 7 x 7 square of the panel colour on top leaves a one-pixel outline;
    // the three bars below form the tick.
    fill(30, y - 4, 9, 9, color);
    fill(31, y - 3, 7, 7, kPanel);
    if (done) {
      fill(32, y - 1, 2, 3, kAccent);
      fill(34, y, 2, 3, kAccent);
      fill(36, y - 3, 2, 5, kAccent);
    }
    small_fit(48, y - 6, e.milestones[i] ? e.milestones[i] : "", color, 560);
  }
}

void draw_items() {
  const size_t count = ZorvekItemGuide_Count();
  if (count == 0) {
    wrapped(28, 106, "The item guide is not available in this session.", kDim, 584, 3);
    return;
  }
  // Repeated from items_command because the guide may have a different count by the time the
  // picture is drawn. It also protects the lookups below.
  if (s.item_selected >= count) s.item_selected = count - 1;
  // Pages hold five items. Index 7 gives first = 5, so items 5 to 9 are listed and the selected
  // one is in the third row, at y = 180.
  const size_t first = s.item_selected / 5 * 5;
  size_t last = first;
  for (size_t entry = first; entry < count && entry < first + 5; entry++) {
    const int y = 112 + 34 * (int)(entry - first);
    // Zeroed so that an entry the guide does not fill in has null strings, which are drawn as
    // empty text.
    ItemGuideEntry item = {};
    ZorvekItemGuide_GetAt((u32)entry, &item);
    if (entry == s.item_selected) {
      fill(20, y - 22, 244, 32, kHighlight);
      cursor(28, y - 13);
    }
    text_fit(46, y - 19, item.name ? item.name : "", kBright, 204);
    small(46, y, item.category ? item.category : "", kDim);
    // One past the last index drawn, which is also its one-based number. With 12 items and index
    // 11 selected, the footer reads "Items 11-12 of 12".
    last = entry + 1;
  }
  fill(276, 88, 1, 194, kRule);
  ItemGuideEntry item = {};
  ZorvekItemGuide_GetAt((u32)s.item_selected, &item);
  text_fit(294, 92, item.name ? item.name : "", kAccent, 310);
  small(294, 116, item.category ? item.category : "", kDim);
  // Without a snapshot neither label is drawn, as ownership is then unknown.
  if (s.context_size)
    small(294, 135, ZorvekItemGuide_Owned(s.context, (u32)s.context_size, item.id) ? "Carried" : "Not carried", kDim);
  wrapped(294, 156, item.description, kBright, 310, 4);
  char line[64];
  // A price of 0 means that the town does not sell the item.
  if (item.price_first_town) std::snprintf(line, sizeof line, "Quarrin: %u G", (unsigned)item.price_first_town);
  else std::snprintf(line, sizeof line, "Not sold in Quarrin");
  small(294, 254, line, kDim);
  if (item.price_second_town) std::snprintf(line, sizeof line, "Treslin: %u G", (unsigned)item.price_second_town);
  else std::snprintf(line, sizeof line, "Not sold in Treslin");
  small(294, 271, line, kDim);
  std::snprintf(line, sizeof line, "Items %zu-%zu of %zu", first + 1, last, count);
  small(28, 274, line, kDim);
}

void draw_display() {
  // The rows are 63 pixels apart, and the cursor sits 12 below the top of the highlight in both.
  const int row_y = s.display_selected == 0 ? 87 : 150;
  fill(20, row_y, 600, 52, kHighlight);
  cursor(29, s.display_selected == 0 ? 99 : 162);
  text_fit(50, 94, "Sword range cue", kBright, 564);
  right_aligned(94, g_file.sword_range_enabled ? "On" : "Off", kAccent);
  small(50, 120, "A visual reach guide; combat stays unchanged.", kDim);
  text_fit(50, 157, "World zoom out", kBright, 564);
  right_aligned(157, s.view_zoom == 150 ? "1.5x" : s.view_zoom == 125 ? "1.25x" : "1x", kAccent);
  small(50, 183, "Changes live when you return to the game.", kDim);
  wrapped(50, 222, "Zoom shortcut: R3 / Ctrl+Z. Widescreen must be enabled to reveal the expanded view.", kDim, 548, 3);
}

void draw_travel() {
  if (s.travel_confirming) {
    ZorvekUI_Frame(s_panel, kW, kH, 28, 90, 584, 188);
    wrapped(50, 106, "Return to the dungeon entrance?", kBright, 540, 2);
    wrapped(50, 158, "You'll arrive inside the entrance.", kDim, 540, 2);
    cursor(50, 235);
    text_fit(72, 227, "A / Enter: return", kAccent, 542);
    return;
  }
  fill(20, 87, 600, 48, kHighlight);
  // The missing cursor and the dim label show that confirm does nothing here.
  if (s.travel_available) cursor(29, 101);
  text_fit(50, 94, "Return to dungeon entrance", s.travel_available ? kBright : kDim, 564);
  // The status is empty after overlay_reset until ZorvekSettings_SetTravelStatus is called, hence
  // the fallback.
  wrapped(50, 151, s.travel_status[0] ? s.travel_status : "Return is unavailable here.", kDim, 548, 4);
}

// The quit confirmation is tested first because it replaces the tab's page and takes its input.
const char* help_line() {
  if (s.quit_confirming) return "Left/Right: choose    A / Enter: select";
  switch (s.active_tab) {
    case kSound: return "Up/Down: select    Left/Right: adjust";
    case kJournal: return "Progress follows your current adventure.";
    case kItems: return "Up/Down: browse items";
    case kDisplay: return "Up/Down: select    Left/Right or A / Enter: change";
    default:
      return s.travel_confirming ? "A / Enter: confirm return"
             : s.travel_available ? "A / Enter: choose return"
                                  : "Return is not available at this moment.";
  }
}

// The line under the footer: a failed save, else the selected row's hint.
const char* note_line() {
  if (s.active_tab == kSound && !s.quit_confirming) {
    // A failed save outranks the row hints and keeps showing on the Sound tab, whichever row is
    // selected, until a volume save succeeds.
    if (g_file.save_failed) return "Music volume couldn't be saved. Try again from the launcher.";
    if (s.selected == 2) return "A / Enter: open achievements";
    if (s.selected == 3) return "A / Enter: choose quit";
  }
  if (s.active_tab == kDisplay && !s.quit_confirming) {
    static const char kRange[] = "Setting couldn't be saved. The range cue applies for this session.";
    static const char kZoom[] = "Zoom applies now but couldn't be saved. Try again after restarting the program.";
    // Both failed: the selected row's message.
    if (g_file.range_save_failed && (!g_file.zoom_save_failed || s.display_selected == 0)) return kRange;
    if (g_file.zoom_save_failed) return kZoom;
  }
  return nullptr;
}

// Paints the whole picture from the current state on each call, back to front: panel, frame, tabs,
// page, footer. Nothing from the previous picture is kept, so no change has to be tracked.
void draw_picture() {
  static const char* const kTabNames[kTabs] = {"Sound", "Journal", "Items", "Display", "Travel"};
  static const int kTabX[kTabs] = {200, 280, 360, 440, 520};
  static const char* const kSubtitles[kTabs] = {
      "Changes apply immediately. The game is paused.", "Your current journey", "Item reference and shop prices",
      "Live display options and optional visual guides", "Return to a known dungeon entrance"};
  fill(0, 0, kW, kH, kPanel);
  ZorvekUI_Frame(s_panel, kW, kH, 0, 0, kW, kH);
  ZorvekUI_Text(s_panel, kW, kH, 28, 14, "Options", kBright, 2);
  for (int t = 0; t < kTabs; t++) {
    const bool active = t == s.active_tab;
    ZorvekUI_Text(s_panel, kW, kH, kTabX[t], 30, kTabNames[t], active ? kAccent : kDim, 1);
    if (active) fill(kTabX[t], 53, ZorvekUI_TextWidth(kTabNames[t], 1), 2, kAccent);
  }
  small(28, 60, kSubtitles[s.active_tab], kDim);
  fill(28, 76, 584, 1, kRule);
  // Takes the place of the tab's page; the header and footer around it stay.
  if (s.quit_confirming) draw_quit_confirmation();
  else if (s.active_tab == kSound) draw_sound();
  else if (s.active_tab == kJournal) draw_journal();
  else if (s.active_tab == kItems) draw_items();
  else if (s.active_tab == kDisplay) draw_display();
  else draw_travel();
  fill(28, 292, 584, 1, kRule);
  small(28, 305, help_line(), kBright);
  small(28, 322,
        s.quit_confirming     ? "B / Esc: cancel"
        : s.travel_confirming ? "L / R or PageUp / PageDown: tabs    B / Esc: cancel"
                              : "L / R or PageUp / PageDown: tabs    B / Esc: close",
        kDim);
  if (const char* note = note_line()) small_fit(28, 341, note, kAccent, 582);
}

}  // namespace

// Goes further than ZorvekSettings_Open: it also forgets the snapshot and the travel status and
// sets the zoom back to 100.
void zorvek_settings::overlay_reset() {
  s.opened = s.primed = false;
  s.prior_input = 0;
  s.repeat.reset();
  s.active_tab = s.selected = s.display_selected = 0;
  s.item_selected = 0;
  s.quit_confirming = s.travel_confirming = false;
  s.quit_selected = 0;
  s.quit_requested = s.return_requested = s.achievements_requested = s.zoom_requested = false;
  s.travel_available = 0;
  s.travel_status[0] = 0;
  s.view_zoom = 100;
  std::memset(s.context, 0, sizeof s.context);
  s.context_size = 0;
}

// Clears the in-memory flags only; nothing is written through persist_setting.
void zorvek_settings_reset_for_tests() {
  overlay_reset();
  g_file.sword_range_enabled = g_file.zoom_save_failed = g_file.save_failed = g_file.range_save_failed = 0;
}

// Starts on the Sound tab and drops requests nobody took, so an old quit cannot fire after
// reopening. Zoom, travel status and snapshot carry over. primed is cleared so that the button
// that opened the overlay does not also act inside it.
void ZorvekSettings_Open() {
  zorvek_call_trace("ZorvekSettings_Open");
  s.opened = true;
  s.active_tab = s.selected = s.display_selected = 0;
  s.item_selected = 0;
  s.quit_confirming = s.travel_confirming = false;
  s.quit_selected = 0;
  s.quit_requested = s.return_requested = s.achievements_requested = s.zoom_requested = false;
  s.repeat.reset();
  s.primed = false;
  s.prior_input = 0;
}

// Requests already raised survive this and can still be taken.
void ZorvekSettings_Close() {
  zorvek_call_trace("ZorvekSettings_Close");
  close_overlay();
}

bool ZorvekSettings_IsOpen() { return s.opened; }

// Takes the first button state after opening as the baseline, so the next Tick can already react
// to new presses. Once primed, it only reports whether the overlay is open.
bool ZorvekSettings_PollOpen(u32 buttons) {
  if (s.opened && !s.primed) {
    s.prior_input = buttons;
    s.primed = true;
  }
  return s.opened;
}

// Turns button levels into commands in a fixed order: back, tab change, confirm, then directions.
// Except for back, one tick can carry several of them.
void ZorvekSettings_Tick(u32 buttons, u32 now) {
  zorvek_call_trace("ZorvekSettings_Tick");
  if (!s.opened) return;
  if (!s.primed) {
    s.prior_input = buttons;
    s.primed = true;
    return;
  }
  // Buttons down now that were not down before: with B held, adding A gives only the A bit.
  u32 newly = buttons & ~s.prior_input;
  // Every early return keeps this tick's buttons as the prior ones, so a
  // button still held next tick is not taken as a new press.
  s.prior_input = buttons;
  if (newly & kButtonB) return back();
  if (newly & kButtonL) command(kPreviousTab);
  else if (newly & kButtonR) command(kNextTab);
  bool ignore_dpad = false, display_confirm = false;
  if (newly & (kButtonA | kButtonY)) {
    // Read before the confirm runs, because the confirm changes this state. On the quit row it
    // opens the confirmation, and a direction pressed in the same tick would otherwise move the
    // choice from Cancel to Quit.
    ignore_dpad = s.quit_confirming || (s.active_tab == kSound && s.selected == 3);
    // Confirm already changes the selected setting. With Right in the same tick, zoom would jump
    // from 100 past 125 to 150, so left and right are masked out below.
    display_confirm = s.active_tab == kDisplay;
    command(kConfirm);
    if (!s.opened) return;
  }
  const u32 held = buttons & kDpad;
  // Runs before the ignore_dpad return, so the repeat state also follows the pad on ticks whose
  // directions are dropped.
  newly |= s.repeat.repeats(newly & kDpad, held, now);
  if (ignore_dpad) return;
  if (display_confirm) newly &= ~(kButtonLeft | kButtonRight);
  // Up wins over down and left over right, but the two axes are independent: a diagonal moves the
  // row first and then adjusts the new one.
  if (newly & kButtonUp) command(kUp);
  else if (newly & kButtonDown) command(kDown);
  if (newly & kButtonLeft) command(kLeft);
  else if (newly & kButtonRight) command(kRight);
}

// Skips priming, press detection and repeat, so each call acts at once. It does nothing while the
// overlay is closed.
void ZorvekSettings_Command(int code) {
  zorvek_call_trace_arg("ZorvekSettings_Command", code);
  command(code);
}

bool ZorvekSettings_Image(u32** pixels, int* width, int* height) {
  // A closed overlay hands out no picture, with size 0 x 0, and skips the drawing.
  if (!s.opened) return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  draw_picture();
  return snes_ovl_hand_out(s_panel, kW, kH, pixels, width, height);
}

void ZorvekSettings_SetTravelStatus(const char* text, bool available) {
  zorvek_call_trace_arg("ZorvekSettings_SetTravelStatus", available);
  // Null and empty text are treated alike and get a default that matches the availability.
  const char* from = text && *text ? text
                     : available   ? "Ready to return to the dungeon entrance."
                                   : "Return is unavailable here.";
  char status[256];
  size_t n = 0;
  for (; from[n] && n < sizeof status - 1; n++) {
    // Control characters, line breaks included, become spaces. Bytes above 127 are kept and drawn
    // as '?'.
    const u8 c = (u8)from[n];
    status[n] = c < 33 || c == 127 ? ' ' : (char)c;
  }
  status[n] = 0;
  // An open confirmation survives only if travel was and still is available and the text is the
  // same. Otherwise the player would be confirming something other than what was shown. The test
  // needs the old status, so it comes before the copy.
  if (s.travel_confirming && !(available && s.travel_available && std::strcmp(status, s.travel_status) == 0))
    s.travel_confirming = false;
  std::memcpy(s.travel_status, status, n + 1);
  s.travel_available = available ? 1 : 0;
}

// If the player picks 125 while the game still reports 100, the report is ignored until the
// request is taken. Values other than the three steps are ignored as well.
void ZorvekSettings_SetZoom(int zoom) {
  zorvek_call_trace_arg("ZorvekSettings_SetZoom", zoom);
  if (!s.zoom_requested && (zoom == 100 || zoom == 125 || zoom == 150)) s.view_zoom = zoom;
}

bool ZorvekSettings_TakeZoomRequest(int* zoom) {
  // A null pointer leaves the request pending instead of losing it.
  if (!zoom || !s.zoom_requested) return false;
  *zoom = s.view_zoom;
  s.zoom_requested = false;
  return true;
}

// Reading clears the flag, so one confirm is reported once.
bool ZorvekSettings_TakeAchievementsRequest() {
  const bool r = s.achievements_requested;
  s.achievements_requested = false;
  return r;
}

bool ZorvekSettings_TakeReturnRequest() {
  const bool r = s.return_requested;
  s.return_requested = false;
  return r;
}

bool ZorvekSettings_TakeQuitRequest() {
  const bool r = s.quit_requested;
  s.quit_requested = false;
  return r;
}

// Works on a copy, so the journal and the ownership label show the state at the last call, not
// live memory.
void ZorvekSettings_Observe(const u8* wram, u32 length) {
  zorvek_call_trace_arg("ZorvekSettings_Observe", wram != nullptr);
  if (wram && length >= kMinimumContext) {
    // Only the first 8192 bytes are kept. A shorter buffer is padded: 2000 bytes are followed by
    // 6192 zeros, so nothing of an older snapshot remains.
    const size_t n = length < kContextBytes ? length : kContextBytes;
    std::memcpy(s.context, wram, n);
    std::memset(s.context + n, 0, kContextBytes - n);
    s.context_size = n;
  } else {
    std::memset(s.context, 0, sizeof s.context);
    s.context_size = 0;
  }
}
