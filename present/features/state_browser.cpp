// The save-state browser's state, its navigation, slot saves and loads through
// the runtime's savestate files, the "STHB" slot thumbnails and the panel
// picture. Owns the panel, composition and thumbnail buffers; writes only the
// slot files (through the runtime) and their ".thumb" files.
#include "present/features/state_browser.h"

#include <SDL_keycode.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "present/features/netplay.h"
#include "present/features/osd.h"
#include "runtime/save_slots.h"
#include "runtime/savestate.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStatusMax = 58;  // the panel line holds 59 characters

// Clearing drawn asks for a repaint of the panel; clearing scanned makes that repaint read the
// thumbnails and slot checks again. prev_pad is the pad of the last poll, and guard holds the
// buttons still hidden from the game after closing. All zeros is a valid closed browser, which the
// reset relies on.
struct Browser {
  bool open;
  int selected;
  int repeat_dir;
  u32 repeat_at;
  char status[kStatusMax + 1];
  char message[kOsdTextMax + 1];  // the display's message the status line shows
  bool mirror;
  bool scanned;
  bool drawn;
  int guard;
  int prev_pad;
  bool have_live;
};

Browser s;
StateThumbnailComposer s_composer = nullptr;
u32 s_live[kThumbPixels];
u32 s_panel[kBrowserPanelWidth * kBrowserPanelHeight];
u32 s_compose[kBrowserComposePixels];
u32 s_thumbs[kBrowserSlots][kThumbPixels];
bool s_have_thumb[kBrowserSlots];
// What each slot's file holds, read when the browser opens and after a save.
SnapshotFileStatus s_slot_status[kBrowserSlots];
char s_slot_reason[kBrowserSlots][96];

int slot_count() { return snes_netplay_active() ? 12 : kBrowserSlots; }
bool is_quick(int slot) { return slot == kBrowserQuickSlot; }

// format takes at most one int. Texts without a conversion pass 0, which snprintf ignores.
void set_status(const char* format, int number) {
  std::snprintf(s.status, sizeof s.status, format, number);
  s.drawn = false;
}

// Least significant byte first on every host: 0x11223344 is stored as 44 33 22 11, and get32 reads
// it back the same way.
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
u32 get32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

bool slot_path(int slot, char* buffer, u64 size) { return RtlSaveSlotPath(slot, buffer, size) > 0; }

// The slot file exists and holds at least one byte.
bool slot_file_present(int slot, std::time_t* modified) {
  char path[kSavePathBytes];
  if (!slot_path(slot, path, sizeof path)) return false;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  if (modified) {
    const auto when = fs::last_write_time(path, ec);
    *modified = ec ? 0 : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(when));
  }
  return true;
}

void scan_thumbnails() {
  for (int slot = 0; slot < kBrowserSlots; slot++) {
    char path[256];
    // A thumbnail that is absent or fails its header check just clears the flag. The state file is
    // checked separately, so a slot can be loadable without a picture.
    s_have_thumb[slot] = snes_thumbnail_path(slot, path, sizeof path) && snes_thumbnail_read(path, s_thumbs[slot]);
    s_slot_status[slot] = RtlCheckSlot(slot, s_slot_reason[slot], sizeof s_slot_reason[slot]);
  }
  s.scanned = true;
}

// Upper case, for the panel's font.
void upper(char* text) {
  for (; *text; text++)
    if (*text >= 'a' && *text <= 'z') *text = (char)(*text - 'a' + 'A');
}

void move_to(int slot) {
  s.selected = slot;
  s.status[0] = '\0';
  s.drawn = false;
  snes_netplay_menu_cursor(slot);
}

void move_by(int direction) {
  const int n = slot_count();
  // The second modulo handles stepping up from the first slot: in a session, (0 - 1) % 12 is -1,
  // and (-1 + 12) % 12 gives 11.
  move_to(((s.selected + direction) % n + n) % n);
}

// Saves the slot's state and its thumbnail; false when the state was not written.
bool write_slot(int slot) {
  RtlEnsureSaveDir();
  char path[kSavePathBytes];
  if (!slot_path(slot, path, sizeof path) || !RtlSaveSnapshot(path)) return false;
  if (s_composer) {
    int w = 0, h = 0;
    // A composed picture replaces the last noted thumbnail. When the composer fails or reports a
    // size beyond its buffer, s_live keeps the older thumbnail and that one is saved instead. The
    // i64 product keeps the size check from overflowing.
    if (s_composer(s_compose, kBrowserComposePixels, &w, &h) && w > 0 && h > 0 &&
        (i64)w * (i64)h <= kBrowserComposePixels) {
      snes_ovl_downsample_thumbnail(s_live, s_compose, w, h);
      s.have_live = true;
    }
  }
  snes_savestate_menu_note_slot_saved(slot);
  return true;
}

void save_selected() {
  const int slot = s.selected, n = slot + 1;
  if (snes_netplay_active()) {
    set_status(snes_netplay_menu_save() ? "SAVING SLOT %02d ON EVERY PEER" : "BUSY - TRY AGAIN: SLOT %02d", n);
    return;
  }
  if (write_slot(slot)) {
    if (is_quick(slot)) {
      set_status("QUICK STATE SAVED", 0);
      snes_osd_push("Quick state saved", kOsdMessageDefaultMs);
    } else {
      set_status("SAVED SLOT %02d", n);
      snes_osd_push_slot_saved(n);
    }
  } else {
    set_status(is_quick(slot) ? "QUICK SAVE FAILED" : "SAVE FAILED: SLOT %02d", n);
  }
}

void load_selected() {
  const int slot = s.selected, n = slot + 1;
  // Checked before the session branch, so a slot that is empty on this machine is reported without
  // sending a request to the peers.
  if (!slot_file_present(slot, nullptr)) {
    if (is_quick(slot)) {
      set_status("QUICK SLOT IS EMPTY", 0);
      snes_osd_push("Quick slot is empty", kOsdMessageDefaultMs);
    } else {
      set_status("SLOT %02d IS EMPTY", n);
      snes_osd_push_slot_empty(n);
    }
    return;
  }
  if (snes_netplay_active()) {
    set_status(snes_netplay_menu_load(slot) ? "LOADING SLOT %02d ON EVERY PEER" : "BUSY - TRY AGAIN: SLOT %02d", n);
    return;
  }
  char message[160];
  if (RtlLoadSlot(slot, message, sizeof message)) {
    if (is_quick(slot)) snes_osd_push("Quick state loaded", kOsdMessageDefaultMs);
    else snes_osd_push_slot_loaded(n);
    snes_savestate_menu_close();
  } else {
    // The panel's line names the slot and the reason; the message says it in full.
    snes_osd_push(message, 3500);
    // The panel's line holds what fits of it.
    const size_t n = std::min(std::strlen(message), sizeof s.status - 1);
    // Copied as bytes rather than passed to set_status, where a percent sign in the message would
    // be read as a conversion.
    std::memcpy(s.status, message, n);
    s.status[n] = '\0';
    upper(s.status);
    s.drawn = false;
    // The load may have failed because the file is foreign or damaged, so the next repaint checks
    // the slots again.
    s.scanned = false;
  }
}

// Keys, moves, saves and loads: always here; in a session only on its host once
// the shared menu is ready.
bool may_act() { return !snes_netplay_active() || (snes_netplay_is_host() && snes_netplay_menu_ready()); }

void close_browser() {
  // While the shared menu has the session paused, only the host may end it, and it does so through
  // netplay rather than by closing this panel directly. On any other peer the request does
  // nothing.
  if (snes_netplay_active() && snes_netplay_menu_paused()) {
    if (snes_netplay_is_host()) snes_netplay_menu_close();
    return;
  }
  snes_savestate_menu_close();
}

void draw_panel() {
  u32* b = s_panel;
  const int W = kBrowserPanelWidth, H = kBrowserPanelHeight;
  snes_ovl_fill_rect(b, W, H, 0, 0, W, H, 0xFF0F1118u);
  snes_ovl_fill_rect(b, W, H, 0, 0, 512, 40, 0xFF171B25u);
  snes_ovl_draw_text(b, W, H, 20, 12, "SAVE STATES", 0xFFFFD24Du, 2);
  snes_ovl_draw_text(b, W, H, 384, 16, "SELECT+R MENU", 0xFFB8BDC8u, 1);
  if (!s.scanned) scan_thumbnails();

  // Three rows are visible, with the selection in the middle except at the ends: index 0 shows 0
  // to 2, index 5 shows 4 to 6, and index 12 shows 10 to 12.
  int f = s.selected - 1;
  if (f < 0) f = 0;
  if (f > 10) f = 10;
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d / %02d", f + 1, f + 3, 13);
  snes_ovl_draw_text(b, W, H, 20, 42, text, 0xFF7F8796u, 1);

  for (int k = 0; k < 3; k++) {
    const int i = f + k, t = 112 * k;
    const bool hi = i == s.selected;
    snes_ovl_fill_rect(b, W, H, 20, t + 52, 472, 106, hi ? 0xFF2B2830u : 0xFF191D27u);
    snes_ovl_stroke_rect(b, W, H, 20, t + 52, 472, 106, hi ? 0xFFFFD24Du : 0xFF303746u);
    if (is_quick(i)) std::snprintf(text, sizeof text, "QUICK");
    else std::snprintf(text, sizeof text, "SLOT %02d", i + 1);
    snes_ovl_draw_text(b, W, H, 32, t + 66, text, hi ? 0xFFFFD24Du : 0xFFE2E5EBu, 1);
    std::time_t modified = 0;
    const bool present = slot_file_present(i, &modified);
    if (s_have_thumb[i]) {
      snes_ovl_draw_thumbnail(b, W, H, 108, t + 55, 116, 100, s_thumbs[i]);
    } else {
      snes_ovl_fill_rect(b, W, H, 108, t + 55, 116, 100, 0xFF242A35u);
      if (present) snes_ovl_draw_text(b, W, H, 142, t + 98, "SAVED", 0xFF9AA3B2u, 1);
      else snes_ovl_draw_text(b, W, H, 142, t + 98, "NEW", 0xFF707887u, 1);
    }
    snes_ovl_stroke_rect(b, W, H, 108, t + 55, 116, 100, 0xFF3A4352u);
    if (!present) {
      std::snprintf(text, sizeof text, "NEW SLOT");
    } else {
      text[0] = '\0';
      if (const std::tm* tm = std::localtime(&modified)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", tm);
    }
    snes_ovl_draw_text(b, W, H, 242, t + 94, text, hi ? 0xFFFFFFFFu : 0xFFB2B8C2u, 1);
    // A slot that cannot be loaded says so before it is chosen.
    if (present && s_slot_status[i] == SnapshotFileStatus::foreign) {
      snes_ovl_draw_text(b, W, H, 242, t + 110, "BELONGS TO ANOTHER IMAGE", 0xFFFFB04Du, 1);
    } else if (present && s_slot_status[i] == SnapshotFileStatus::damaged) {
      std::snprintf(text, sizeof text, "DAMAGED: %s", s_slot_reason[i]);
      upper(text);
      // Cuts the line to 30 characters so it ends inside the row's frame. The index lies within
      // text even when the string is shorter.
      text[30] = '\0';
      snes_ovl_draw_text(b, W, H, 242, t + 110, text, 0xFFFF6B6Bu, 1);
    }
    if (hi) snes_ovl_draw_text(b, W, H, 420, t + 136, "SELECT", 0xFFFFD24Du, 1);
  }

  snes_ovl_fill_rect(b, W, H, 0, 388, 512, 60, 0xFF171B25u);
  snes_ovl_draw_button(b, W, H, 20, 398, 'A', 0xFF6BE06Bu);
  snes_ovl_draw_button(b, W, H, 116, 398, 'X', 0xFF5FA8FFu);
  snes_ovl_draw_button(b, W, H, 212, 398, 'B', 0xFFFF6B6Bu);
  snes_ovl_draw_text(b, W, H, 44, 402, "LOAD", 0xFFE2E5EBu, 1);
  snes_ovl_draw_text(b, W, H, 140, 402, "SAVE", 0xFFE2E5EBu, 1);
  snes_ovl_draw_text(b, W, H, 236, 402, "BACK", 0xFFE2E5EBu, 1);
  snes_ovl_draw_text(b, W, H, 316, 402, "UP DOWN SLOT", 0xFF7F8796u, 1);
  snes_ovl_draw_text(b, W, H, 20, 422,
                     s.mirror ? "NETPLAY: THE HOST CONTROLS THIS MENU"
                              : "KEYS: ARROWS SLOT  X LOAD  S SAVE  ESC BACK  Q QUICK",
                     0xFFB8BDC8u, 1);
  // The status line: the display's message while there is one (the display
  // draws none over the panel, whose every line is taken), else the panel's own.
  if (s.message[0]) {
    char line[kStatusMax + 1];
    const size_t n = std::min(std::strlen(s.message), sizeof line - 1);
    std::memcpy(line, s.message, n);
    line[n] = '\0';
    upper(line);
    snes_ovl_draw_text(b, W, H, 20, 436, line, 0xFFFFD24Du, 1);
  } else if (s.status[0]) {
    snes_ovl_draw_text(b, W, H, 20, 436, s.status, 0xFFFFD24Du, 1);
  }
  s.drawn = true;
}

// The selection is kept, so the browser reopens on the slot last used. mirror is cleared here, so
// a caller that needs it must set it afterwards.
void open_browser() {
  s.open = true;
  s.status[0] = '\0';
  s.mirror = false;
  s.repeat_dir = 0;
  s.scanned = false;
  s.drawn = false;
}

}  // namespace

// ---- thumbnails ----

bool snes_thumbnail_path(int slot, char* buffer, u64 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  char path[192];
  if (!slot_path(slot, path, sizeof path)) return false;
  const int n = std::snprintf(buffer, size, "%s.thumb", path);
  // A path that does not fit becomes an empty string, never a shortened one, since a cut name
  // could point at a different file.
  if (n < 0 || (u64)n >= size || n > 255) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// The file holds the four letters, width and height as 32-bit values at offsets 4 and 8, then the
// pixels from 12 with alpha forced to opaque. The image buffer is static, so this must not run on
// two threads at once.
bool snes_thumbnail_write(const char* path, const u32* thumb) {
  if (!path || !thumb) return false;
  static u8 image[kThumbFileBytes];
  std::memcpy(image, "STHB", 4);
  put32(image + 4, kThumbWidth);
  put32(image + 8, kThumbHeight);
  for (int i = 0; i < kThumbPixels; i++) put32(image + 12 + 4 * i, thumb[i] | 0xFF000000u);
  return platform_replace_file(path, image, sizeof image);
}

bool snes_thumbnail_read(const char* path, u32* thumb) {
  if (!path || !thumb) return false;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  static u8 image[kThumbFileBytes];
  const size_t got = std::fread(image, 1, sizeof image, f);
  std::fclose(f);
  // Everything is checked before thumb is written, so a false return leaves the caller's pixels
  // unchanged.
  if (got != sizeof image || std::memcmp(image, "STHB", 4) != 0 || get32(image + 4) != (u32)kThumbWidth ||
      get32(image + 8) != (u32)kThumbHeight)
    return false;
  for (int i = 0; i < kThumbPixels; i++) thumb[i] = get32(image + 12 + 4 * i);
  return true;
}

// ---- the browser ----

bool snes_savestate_menu_poll_open(int pad) {
  const bool chord = (pad & kPadMenuChord) == kPadMenuChord;
  const bool was_chord = (s.prev_pad & kPadMenuChord) == kPadMenuChord;
  // This and poll_nav both record the pad here, so whichever runs second with the same pad sees no
  // new press. Polling for navigation first would hide the chord from this check.
  s.prev_pad = pad;
  if (!chord || s.open || was_chord) return false;
  if (snes_netplay_active()) {
    if (!snes_netplay_menu_open()) return false;
    if (is_quick(s.selected)) s.selected = 0;
    open_browser();
    set_status("PAUSING EVERY PEER ON ONE FRAME...", 0);
    return true;
  }
  open_browser();
  return true;
}

bool snes_savestate_menu_is_open() { return s.open; }
int snes_savestate_menu_selected() { return s.selected; }

void snes_savestate_menu_poll_nav(int pad, int now_ms) {
  const int pressed = pad & ~s.prev_pad;
  s.prev_pad = pad;
  if (!s.open) return;
  const u32 now = (u32)now_ms;
  // Comes before the may_act check so that every peer reaches close_browser, which decides for
  // itself. The chord counts only on the poll that completes it, so the press that opened the
  // browser does not shut it again while held.
  if (((pad & kPadMenuChord) == kPadMenuChord && (pressed & kPadMenuChord)) || (pressed & kPadB)) {
    close_browser();
    return;
  }
  if (!may_act()) return;
  if (pressed & kPadA) {
    load_selected();
    return;
  }
  if (pressed & kPadX) {
    save_selected();
    return;
  }
  const int dir = (pad & kPadDown) ? 1 : (pad & kPadUp) ? -1 : 0;
  if (dir == 0) {
    s.repeat_dir = 0;
  } else if (dir != s.repeat_dir) {
    // The first move is immediate, the second comes after kBrowserRepeatDelayMs and later ones
    // every kBrowserRepeatMs while the direction is held. A change of direction starts over.
    s.repeat_dir = dir;
    s.repeat_at = now + kBrowserRepeatDelayMs;
    move_by(dir);
  } else if ((i32)(now - s.repeat_at) >= 0) {
    // The signed difference stays right when the millisecond clock wraps: with repeat_at
    // 0xFFFFFFF0 and now 5 it is 21, so the repeat is due.
    s.repeat_at = now + kBrowserRepeatMs;
    move_by(dir);
  }
}

void snes_savestate_menu_handle_key(int key, bool repeat) {
  if (repeat || !s.open) return;
  if (key == SDLK_ESCAPE || key == SDLK_BACKSPACE) {
    close_browser();
    return;
  }
  if (!may_act()) return;
  int slot = -1;
  // Keys 1 to 9 give slots 0 to 8 and key 0 gives slot 9, matching the one-based labels; minus and
  // equals follow for 10 and 11. A key only moves the selection, it neither loads nor saves.
  if (key >= '1' && key <= '9') slot = key - '1';
  else if (key == '0') slot = 9;
  else if (key == SDLK_MINUS) slot = 10;
  else if (key == SDLK_EQUALS) slot = 11;
  else if (key == SDLK_q && !snes_netplay_active()) slot = kBrowserQuickSlot;
  if (slot >= 0) move_to(slot);
}

void snes_savestate_menu_close() {
  s.open = false;
  s.mirror = false;
  s.repeat_dir = 0;
  // Buttons held at the moment of closing are masked from the game until each is released, so the
  // press that closed the browser does not also act in the game.
  s.guard = s.prev_pad;
  s.status[0] = '\0';
  s.drawn = false;
}

int snes_savestate_menu_filter_guest_input(int pad) {
  // A button leaves the guard once it is released. With guard 3, pad 7 lets 4 through; pad 2 then
  // lets nothing through and leaves guard 2, so a fresh press of 1 reaches the game.
  const int out = pad & ~s.guard;
  s.guard &= pad;
  return out;
}

void snes_savestate_menu_set_compose(StateThumbnailComposer composer) { s_composer = composer; }

void snes_savestate_menu_note_thumbnail(const u32* thumb) {
  if (!thumb) return;
  // While the browser is open the last picture from before it is kept for the next save. In a
  // session pictures are still accepted until the shared menu is ready.
  if (s.open && !(snes_netplay_active() && !snes_netplay_menu_ready())) return;
  std::memcpy(s_live, thumb, sizeof s_live);
  s.have_live = true;
}

void snes_savestate_menu_note_slot_saved(int slot) {
  if (slot < 0 || slot > kBrowserQuickSlot) return;
  char path[256];
  if (snes_thumbnail_path(slot, path, sizeof path)) {
    // A picture of an older state must not stand beside the new one: without a
    // picture of its own the slot shows none.
    if (!s.have_live || !snes_thumbnail_write(path, s_live)) {
      const bool had = std::remove(path) == 0;
      if (s.have_live)
        std::fprintf(stderr, "[states] the picture of %s could not be written%s\n", path,
                     had ? "; the older one is removed" : "");
    }
  }
  scan_thumbnails();
  s.drawn = false;
}

bool snes_savestate_menu_overlay_image(u32** pixels, int* width, int* height) {
  if (!s.open) return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  const char* message = snes_osd_message();
  // The message is compared by text, and the panel is repainted only when it or some other state
  // has changed; otherwise the last picture is handed out again.
  if (std::strcmp(message, s.message) != 0) {
    std::snprintf(s.message, sizeof s.message, "%s", message);
    s.drawn = false;
  }
  if (!s.drawn) draw_panel();
  return snes_ovl_hand_out(s_panel, kBrowserPanelWidth, kBrowserPanelHeight, pixels, width, height);
}

void snes_savestate_menu_viewport(int width, int height, int* x, int* y, int* view_width, int* view_height) {
  int vx = 0, vy = 0, vw = 0, vh = 0;
  if (width > 0 && height > 0) {
    // Fits the largest 4:3 area and centres it. 1920 x 1080 is too wide and gives 1440 x 1080 at x
    // 240; 1080 x 1920 gives 1080 x 810 at y 555. The i64 products avoid overflow, and a
    // non-positive size yields all zeros.
    if ((i64)height * 4 < (i64)width * 3) {
      vw = (int)((i64)height * 4 / 3);
      vh = height;
    } else {
      vw = width;
      vh = (int)((i64)width * 3 / 4);
    }
    vx = (width - vw) / 2;
    vy = (height - vh) / 2;
  }
  if (x) *x = vx;
  if (y) *y = vy;
  if (view_width) *view_width = vw;
  if (view_height) *view_height = vh;
}

// ---- netplay entry points ----

bool snes_savestate_menu_netplay_show() {
  if (is_quick(s.selected)) s.selected = 0;
  open_browser();
  scan_thumbnails();
  const bool host = snes_netplay_is_host();
  s.mirror = !host;
  return host;
}

void snes_savestate_menu_netplay_hide() {
  // Closing an already closed browser would reload the guard with the last polled buttons and hide
  // them from the game.
  if (s.open) snes_savestate_menu_close();
}

void snes_savestate_menu_netplay_cursor(int slot) {
  if (slot < 0 || slot > 11) return;
  // Sets the slot directly instead of through move_to, which would report the move back to netplay
  // and clear the status line.
  s.selected = slot;
  s.drawn = false;
}

void snes_savestate_menu_netplay_status(const char* format, int slot) {
  if (!format) return;
  set_status(format, slot + 1);
}

bool snes_savestate_menu_netplay_write_slot(int slot) {
  if (slot < 0 || slot > 11) return false;
  return write_slot(slot);
}

// ---- read-outs ----

const char* snes_savestate_menu_status() { return s.status; }

void snes_savestate_menu_reset() {
  // The pixel buffers are left as they are; the cleared flags keep old pictures from being shown
  // or saved.
  s = Browser{};
  s_composer = nullptr;
  for (bool& b : s_have_thumb) b = false;
  for (SnapshotFileStatus& status : s_slot_status) status = SnapshotFileStatus::empty;
}
