// Variant selector state, input filtering and the band drawn with the overlay
// kit. The group is rebuilt from the registry on every filter and sync call, so
// it never holds a pointer across a registry change.
#include "modkit/variants/variant_selector.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/variants/variant_registry.h"
#include "present/features/overlay_kit.h"

namespace {

// Turns pad presses into a highlight, a profile and at most one pending switch request, which the
// host carries out. The filter call rebuilds the group, decides whether the band is visible, acts
// on new presses and returns the pad word without the used buttons. Drawing reads the state that
// call left, so after a registry change a filter or sync call must come before the next draw.
constexpr int kPadB = 1 << 0, kPadY = 1 << 1, kPadStart = 1 << 3, kPadUp = 1 << 4, kPadDown = 1 << 5,
              kPadLeft = 1 << 6, kPadRight = 1 << 7, kPadA = 1 << 8, kPadX = 1 << 9;
constexpr int kPadMask = 0xFFF;
// Bits 0 to 9 without bit 2, so bits 2, 10 and 11 still reach the game while another variant is
// highlighted.
constexpr int kPadAllButSelectLR = 0x3FB;

SnesVariant* s_group[kVariantCapacity];
int s_group_count = 0;
int s_highlight = 0;
int s_profile = 1;
bool s_visible = false;
bool s_switch_pending = false;
SnesVariant* s_switch_variant = nullptr;
int s_switch_profile = 1;
// Buttons whose press the selector used; each stays hidden from the game until it is released or a
// sync clears the guard.
int s_guard = 0;
uint32_t s_frames = 0;
int s_previous = 0;

void rebuild_group() {
  s_group_count = 0;
  SnesVariant* active = snes_variant_active();
  if (!active) return;
  for (int i = 0; i < snes_variant_count() && s_group_count < kVariantCapacity; i++) {
    SnesVariant* v = snes_variant_at(i);
    if (std::strcmp(v->decl.selector_group, active->decl.selector_group) != 0) continue;
    // Insertion keeps registry order among equal selector orders.
    int at = s_group_count++;
    while (at > 0 && s_group[at - 1]->decl.selector_order > v->decl.selector_order) {
      s_group[at] = s_group[at - 1];
      at--;
    }
    s_group[at] = v;
  }
}

int active_index() {
  SnesVariant* active = snes_variant_active();
  for (int i = 0; i < s_group_count; i++)
    if (s_group[i] == active) return i;
  return -1;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// s_previous is left alone, so a button still held after the switch does not count as a new press.
void snes_variant_selector_sync() {
  rebuild_group();
  int e = active_index();
  s_highlight = e < 0 ? 0 : e;
  s_profile = snes_variant_active_profile();
  s_switch_pending = false;
  s_switch_variant = nullptr;
  s_guard = 0;
}

int snes_variant_selector_filter_input(int pad, const uint8_t* wram) {
  s_frames++;
  rebuild_group();
  int held = pad & kPadMask;
  // A released button leaves the guard, so its next press is judged afresh.
  s_guard &= held;
  int pressed = held & ~s_previous;
  s_previous = held;

  SnesVariant* active = snes_variant_active();
  // The tests run left to right, so wram is known to be non-null and the address to be below
  // 0x20000 before the byte is read. The caller's buffer must therefore hold 0x20000 bytes.
  s_visible = s_group_count > 1 && active && wram && active->decl.has_selector &&
              active->decl.selector_address < 0x20000 && wram[active->decl.selector_address] == active->decl.selector_value;
  int e = active_index();
  // The guard still applies with the band hidden, so a held button that the selector used does not
  // reach the game when the band closes.
  if (!s_visible) {
    if (e >= 0) s_highlight = e;
    return pad & ~s_guard;
  }
  if (s_highlight < 0 || s_highlight >= s_group_count) s_highlight = 0;
  int count = s_group_count;
  int active_profile = snes_variant_active_profile();
  if (pressed & kPadLeft) {
    // Adding count first keeps the remainder from going negative: with 3 entries, 0 goes to 2.
    s_highlight = (count + s_highlight - 1) % count;
    s_profile = s_highlight == e ? active_profile : 1;
    s_guard |= kPadLeft;
  } else if (pressed & kPadRight) {
    s_highlight = (s_highlight + 1) % count;
    s_profile = s_highlight == e ? active_profile : 1;
    s_guard |= kPadRight;
  } else if (s_highlight != e && (pressed & kPadUp)) {
    s_profile = s_profile <= 1 ? 3 : s_profile - 1;
    s_guard |= kPadUp;
  } else if (s_highlight != e && (pressed & kPadDown)) {
    s_profile = s_profile >= 3 ? 1 : s_profile + 1;
    s_guard |= kPadDown;
  } else if (s_highlight != e && (pressed & (kPadA | kPadStart))) {
    SnesVariant* chosen = s_group[s_highlight];
    // A variant that is not playable asks for no switch, yet its button is still swallowed below.
    if (chosen->status == 1) {
      s_switch_pending = true;
      s_switch_variant = chosen;
      s_switch_profile = s_profile;
    }
    s_guard |= pressed & (kPadA | kPadStart);
  } else if (s_highlight != e && (pressed & (kPadB | kPadY | kPadX))) {
    if (e != -1) s_highlight = e;
    s_profile = active_profile;
    // Once the highlight is back on the active variant the mask at the end no longer applies, so
    // the guard alone hides this press.
    s_guard |= pressed & (kPadB | kPadY | kPadX);
  }
  int out = pad & ~s_guard;
  // While another variant is highlighted, buttons held from before are hidden too: 0x484 comes out
  // as 0x404.
  if (s_highlight != e) out &= ~kPadAllButSelectLR;
  return out;
}

bool snes_variant_selector_take_switch(SnesVariant** variant, int* profile) {
  if (!s_switch_pending) return false;
  s_switch_pending = false;
  if (variant) *variant = s_switch_variant;
  if (profile) *profile = s_switch_profile;
  return true;
}

void snes_variant_selector_draw(uint32_t* pixels, int pitch_bytes, int width, int height) {
  if (width < 1 || height < 1 || !pixels || !s_visible || s_highlight < 0 || s_highlight >= s_group_count) return;
  if (pitch_bytes / 4 < width) return;
  // From a width of 512 the layout doubles: the band starts at row 8 instead of 4 and is 52 rows
  // high instead of 26.
  const int s = width >= 512 ? 2 : 1, a = width >= 512 ? 1 : 0;
  const int band_y = 4 * s, band_h = 26 << a;
  SnesVariant* h = s_group[s_highlight];
  const bool is_active = h == snes_variant_active();
  std::string name = upper(h->decl.display_name);
  char line2[256];
  if (is_active) std::snprintf(line2, sizeof line2, "PLAYING  PROFILE %d", snes_variant_active_profile());
  else if (h->status != 1) std::snprintf(line2, sizeof line2, "%s", h->status_text);
  else std::snprintf(line2, sizeof line2, "PROFILE %d/%d  A: PLAY  B: BACK", s_profile, 3);
  std::string second = upper(line2);

  // The band is drawn into a copy of its rows that is exactly `width` wide,
  // so that the kit clips text to the picture and not to the row pitch.
  const int rows = band_y + band_h < height ? band_y + band_h : height;
  std::vector<uint32_t> band((size_t)width * rows);
  const int stride = pitch_bytes / 4;
  for (int y = 0; y < rows; y++)
    std::memcpy(&band[(size_t)y * width], pixels + (size_t)y * stride, (size_t)width * 4);
  uint32_t* px = band.data();

  snes_ovl_fill_rect(px, width, rows, 0, band_y, width, band_h, 0xC0101018u);
  const int name_w = 8 * s * (int)name.size();
  const int x = (width - name_w) / 2, y = band_y + (3 << a);
  snes_ovl_draw_text(px, width, rows, x, y, name.c_str(), is_active ? 0xFF6BE06Bu : 0xFFF0F0F0u, s);
  // s_frames counts filter calls, so bit 4 blinks the arrows 16 calls off and 16 on while the
  // active variant is highlighted. On another variant they stay lit.
  if (s_group_count > 1 && (!is_active || (s_frames & 16))) {
    snes_ovl_draw_char(px, width, rows, x - 16 * s, y, '<', 0xFFFFD24Du, s);
    snes_ovl_draw_char(px, width, rows, x + name_w + 8 * s, y, '>', 0xFFFFD24Du, s);
  }
  int x2 = (width - 8 * s * (int)second.size()) / 2;
  // A text wider than the picture starts at the left edge and loses its end: 40 characters at
  // width 256 give -32, raised to 0.
  if (x2 < 0) x2 = 0;
  const uint32_t colour2 = is_active ? 0xFF8A8A96u : h->status == 1 ? 0xFFF0F0F0u : 0xFFFF8A6Bu;
  snes_ovl_draw_text(px, width, rows, x2, y + (10 << a), second.c_str(), colour2, s);
  // The dots step by 6 * s pixels, so five entries on a 256 wide picture span 30 and start at x
  // 113.
  const int dots_x = (width - 6 * s * s_group_count) / 2, dots_y = band_y + band_h - (3 << a);
  for (int i = 0; i < s_group_count; i++)
    snes_ovl_fill_rect(px, width, rows, dots_x + 6 * s * i, dots_y, 4 * s, 2 * s,
                       i == s_highlight ? 0xFFFFD24Du : 0xFF8A8A96u);

  for (int y = 0; y < rows; y++)
    std::memcpy(pixels + (size_t)y * stride, &band[(size_t)y * width], (size_t)width * 4);
}

bool snes_variant_selector_visible() { return s_visible; }
int snes_variant_selector_highlight_index() { return s_highlight; }
int snes_variant_selector_highlight_profile() { return s_profile; }

void snes_variant_selector_reset_for_tests() {
  s_group_count = 0;
  s_highlight = 0;
  s_profile = 1;
  s_visible = false;
  s_switch_pending = false;
  s_switch_variant = nullptr;
  s_guard = 0;
  s_frames = 0;
  s_previous = 0;
}
