// Fast menus: a three-frame fade step becomes one frame (write filter) and
// two of every three steps pass without waiting (read filter). ROM code is not
// changed; the filters act only for the stock fade code and its known callers.
#include "game/features/fast_menus.h"

#include <cstdio>
#include <cstring>

#include "modkit/runtime/mod_runtime_c.h"
#include "guest/cpu_bus.h"

namespace {

// Reset compares the ROM with two tables of code bytes, Activate switches the filters on if the
// menu table matched, and from then on both filters act on work RAM offset $023C. The write filter
// turns a wait of 3 into 1, and the read filter reports 0 at some brightness values so that the
// wait loop ends at once. Both recognise a fade by the return addresses on the guest stack and the
// brightness at $023D, and pass other accesses through unchanged. Reset clears the enable flag, so
// Activate has to run after it.
u32 s_valid_rom = 0, s_valid_door_rom = 0, s_enabled = 0;

struct Span {
  u32 offset;
  // The longest entry has 44 bytes; shorter ones are zero-padded, and length keeps that padding
  // out of the comparison.
  u8 length;
  u8 bytes[44];
};

// Offsets count from the start of the image, 32 KiB to a bank: 0x136B6 is $02:B6B6. The four-byte
// JSL there pushes $02:B6B9, one of the returns owned_open looks for, so the stack constants below
// are valid only while these bytes match.
const Span kMenuSpans[] = {
    {0x4E0, 9, {0x8D, 0x3C, 0x02, 0xAD, 0x3C, 0x02, 0xD0, 0xFB, 0x6B}},
    {0x91B, 7, {0xAD, 0x3C, 0x02, 0x3A, 0x8D, 0x3C, 0x02}},
    {0x3C4, 44, {0xAD, 0x3D, 0x02, 0x29, 0x80, 0xC9, 0x80, 0xD0, 0x01, 0x6B, 0xAD, 0x75, 0x02, 0x10, 0x14,
                 0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D, 0x02, 0x29, 0x0F, 0x3A, 0x8D, 0x3D, 0x02,
                 0x8D, 0x00, 0x21, 0xD0, 0xEC, 0xA9, 0x80, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0x6B}},
    {0x458, 41, {0xAD, 0x3D, 0x02, 0xC9, 0x0F, 0xD0, 0x01, 0x6B, 0x22, 0x12, 0x81, 0x00, 0xA9, 0x00,
                 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D,
                 0x02, 0x1A, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xC9, 0x0F, 0xD0, 0xEC, 0x6B}},
    {0x3D3, 6, {0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00}},
    {0x46C, 6, {0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00}},
    {0x136B6, 4, {0x22, 0xC4, 0x83, 0x00}},
    {0x137E0, 4, {0x22, 0xC4, 0x83, 0x00}},
    {0x13C41, 4, {0x22, 0xC4, 0x83, 0x00}},
    {0x1465B, 4, {0x22, 0xC4, 0x83, 0x00}},
    {0x136E3, 4, {0x22, 0x58, 0x84, 0x00}},
    {0x13814, 4, {0x22, 0x58, 0x84, 0x00}},
    {0x13C62, 4, {0x22, 0x58, 0x84, 0x00}},
    {0x14672, 4, {0x22, 0x58, 0x84, 0x00}},
    {0x8703, 6, {0xA9, 0x1B, 0x22, 0xB9, 0x80, 0x00}},
    {0x8760, 6, {0xA9, 0x1C, 0x22, 0xB9, 0x80, 0x00}},
    {0x13737, 4, {0x22, 0xB3, 0x80, 0x00}},
    {0x1387A, 4, {0x22, 0xB3, 0x80, 0x00}},
    {0x13C98, 4, {0x22, 0xB3, 0x80, 0x00}},
};

const Span kDoorSpans[] = {
    {0x878A, 10, {0xA9, 0xFF, 0x8D, 0x0E, 0x10, 0x22, 0x03, 0x87, 0x01, 0x60}},
    {0xC8E2, 3, {0x20, 0x72, 0x87}},
    {0x80A0, 3, {0x20, 0xF6, 0xC7}},
    {0x1465B, 5, {0x22, 0xC4, 0x83, 0x00, 0x6B}},
    {0x14672, 5, {0x22, 0x58, 0x84, 0x00, 0x6B}},
};

template <size_t N>
u32 spans_hold(const u8* rom, u32 size, const Span (&spans)[N]) {
  if (!rom) return 0;
  for (const Span& s : spans)
    if (s.offset + s.length > size || std::memcmp(rom + s.offset, s.bytes, s.length) != 0) return 0;
  return 1;
}

u32 ret24(const u8* w, u32 at) { return w[at] | w[at + 1] << 8 | (u32)w[at + 2] << 16; }
u32 word(const u8* w, u32 at) { return w[at] | w[at + 1] << 8; }

bool any_of(u32 v, u32 a, u32 b, u32 c) { return v == a || v == b || v == c; }

// The fade's own step (r1 the wait's return into the fade routine, r2 the
// fade routine's return, b the brightness) called from the close path.
bool fade_step(u32 r1, u32 r2, u32 s11, u32 b) {
  // Fading out waits before each decrement, so the wait sees brightness 15 down to 1; fading in
  // waits before each increment and sees 0 up to 14.
  return (r1 == 0x0083D8 && r2 == 0x02C65E && s11 == 0x018708 && b >= 1 && b <= 15) ||
         (r1 == 0x008471 && r2 == 0x02C675 && s11 == 0x018765 && b < 15);
}

bool owned_open(u32 S, const u8* w) {
  // The deepest byte read is S + 6, and 0x1F9 + 6 = 0x1FF keeps it inside the stack page.
  if (S < 0x100 || S > 0x1F9) return false;
  const u32 r1 = ret24(w, S + 1), r2 = ret24(w, S + 4), b = w[0x023D];
  if (r1 == 0x0083D8 && b >= 1 && b <= 15 && any_of(r2, 0x02B6B9, 0x02B7E3, 0x02BC44)) return true;
  return r1 == 0x008471 && b < 15 && any_of(r2, 0x02B6E6, 0x02B817, 0x02BC65);
}

bool owned_close(u32 S, const u8* w) {
  if (S < 0x100 || S > 0x1EA) return false;
  if (w[S + 10] != 1 || w[S + 17] != 2) return false;
  if (ret24(w, S + 7) != 0x0080E3 || ret24(w, S + 14) != 0x0080E3) return false;
  if (!any_of(ret24(w, S + 18), 0x02B73A, 0x02BC9B, 0x02B87D)) return false;
  return fade_step(ret24(w, S + 1), ret24(w, S + 4), ret24(w, S + 11), w[0x023D]);
}

bool owned_door(const WramReadContext* c, const u8* w) {
  if (!s_valid_door_rom || !c) return false;
  const u32 S = c->S;
  if (S < 0x100 || S > 0x1EA) return false;
  if (w[0x100E] != 0xFF || word(w, 0x048E) > 0x4A || w[0x0500] < 0xC0) return false;
  if (w[0x0520] == 0 || w[0x0521] != 0) return false;
  if (ret24(w, S + 7) != 0x0080E3 || w[S + 10] != 1 || ret24(w, S + 14) != 0x018792) return false;
  // JSR pushes two bytes, not three: the one at $01:C8E2 leaves 0xC8E4, the address of its own
  // last byte.
  if (word(w, S + 17) != 0xC8E4 || word(w, S + 19) != 0x80A2) return false;
  return fade_step(ret24(w, S + 1), ret24(w, S + 4), ret24(w, S + 11), w[0x023D]);
}

bool fade_mode(const WramReadContext* c) { return c->PB == 0 && c->m == 1 && c->x == 0 && c->e == 0; }

struct Registration {
  Registration() { snes_mod_register_activation_plugin("zorvek.qol.fast_menus", ZorvekFastMenus_Activate); }
};
const Registration zorvek_fast_menus_register;

}  // namespace

void ZorvekFastMenus_Reset(const u8* rom, u32 size) {
  s_valid_rom = spans_hold(rom, size, kMenuSpans);
  s_valid_door_rom = spans_hold(rom, size, kDoorSpans);
  s_enabled = 0;
}

bool ZorvekFastMenus_ImageQualified() { return s_valid_rom != 0; }

void ZorvekFastMenus_Activate() {
  s_enabled = s_valid_rom;
  if (s_enabled)
    std::fprintf(stderr, "zorvek.qol: fast_menus applied, menu%s fades take a third of the time\n",
                 s_valid_door_rom ? " and door" : "");
  else
    std::fprintf(stderr, "zorvek.qol: fast_menus refused, the menu fade code differs\n");
}

u8 ZorvekFastMenus_Filter(u32 offset, u8 value, const WramReadContext* c, const u8* w) {
  if (offset != 0x23C || value != 3 || !s_enabled || !c || !w) return value;
  if (!fade_mode(c) || c->S > 0x1FF9) return 3;
  // With engine set, the program counter must be at the STA at $00:84E0. Without it, pc is not
  // consulted and only the door chain is accepted.
  if (c->engine ? c->pc != 0x0084E0 : !owned_door(c, w)) return 3;
  const u32 r1 = ret24(w, c->S + 1), r2 = ret24(w, c->S + 4);
  if ((r1 == 0x008471 && any_of(r2, 0x02B6E6, 0x02B817, 0x02BC65)) ||
      (r1 == 0x0083D8 && any_of(r2, 0x02B6B9, 0x02B7E3, 0x02BC44)))
    return 1;
  return owned_close(c->S, w) || owned_door(c, w) ? 1 : 3;
}

u8 ZorvekFastMenus_FilterRead(u32 offset, u8 value, const WramReadContext* c, const u8* w) {
  // A filtered wait starts at 1, so a higher counter is passed through as it is.
  if (offset != 0x23C || value > 1 || !s_enabled || !c || !w) return value;
  if (!c->engine || c->pc != 0x0084E3 || !fade_mode(c)) return value;
  if (!owned_close(c->S, w) && !owned_open(c->S, w) && !owned_door(c, w)) return value;
  // Fading out, brightness 15, 12, 9, 6 and 3 see the real counter and wait; the other ten steps
  // read 0, which fails the loop's BNE. Fading in, the waiting steps are 0, 3, 6, 9 and 12.
  return w[0x023D] % 3 == 0 ? value : 0;
}
