// The cameo and its dialogue: ROM qualification, the overworld and site tests,
// adjacency, the per-line raster capture with the hero's occlusion mask, the
// drawing into the presented view and the two-page dialogue. Reads work RAM and
// the picture unit; never writes guest state.
#include "game/features/easter_egg.h"

#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/features/dialogue_font.h"
#include "present/features/overlay_kit.h"
#include "snes/ppu.h"

// When set, TryInteract opens the dialogue without the site, drawing and button tests; a dialogue
// that is already open still refuses.
bool g_zorvek_easter_egg_test_interacts = false;

namespace {

constexpr u32 kRomBytes = 0x100000;
constexpr u32 kWramBytes = 0x20000;
constexpr u32 kRoomOffset = 0x2B2DF;  // $05:B2DF
// kBrokenLine marks a capture that can accept no more lines: its successor would be 226, past
// kLastLine. BeginFrame sets the count back to 0.
constexpr int kLastLine = 224, kBrokenLine = 225;
constexpr int kImageWidth = 512, kImageHeight = 448;
constexpr u32 kButtonB = 1u << 0, kButtonY = 1u << 1, kButtonA = 1u << 8;

// One frame's scroll position and hero mask, built line by line. last_line is the last line
// accepted, and the capture is usable only if it reached 224 with valid still set.
struct Capture {
  u64 generation;
  int last_line;
  bool valid;
  i32 scroll_x, scroll_y;
  u16 cam_x, cam_y;
  u8 mask[kCameoHeight][kCameoWidth];
};

// previous is the button baseline for Tick, while previous_poll is the separate one for
// TryInteract. revealed counts the characters of the page shown so far. discovery stays pending
// after the dialogue closes, until it is taken or the generation changes.
struct Dialogue {
  bool open;
  u32 page;
  bool primed;
  u32 previous;
  u32 previous_poll;
  u32 revealed;
  bool clock_started;
  u32 start_ms;
  bool discovery;
  u64 discovery_generation;
};

// rom, rom_size, qualified and room belong to the loaded image and survive a change of generation;
// the rest is observation and is dropped with it. frame is the capture in progress, kept the last
// complete one, which drawing uses.
struct Cameo {
  const u8* rom;
  u32 rom_size;
  bool qualified;
  u8 room[56];
  u64 generation;
  bool seen;
  bool site_clear, adjacent;
  Dialogue dialogue;
  bool drawn;
  u64 drawn_generation;
  Capture frame, kept;
};
Cameo s_cameo;
u32 s_image[kImageWidth * kImageHeight];

u16 word(const u8* w, u32 a) { return (u16)(w[a] | w[a + 1] << 8); }
u32 long_ptr(const u8* w, u32 a) { return (u32)(w[a] | w[a + 1] << 8 | w[a + 2] << 16); }
// Wraps a value to the signed 10-bit range -512..511: 0x3FF becomes 0x1FF after the XOR, then -1.
i32 sext10(i32 v) { return ((v & 0x3FF) ^ 0x200) - 0x200; }

// Leaves the discovery fields alone, since Tick records a discovery just before closing.
void close_dialogue() {
  s_cameo.dialogue.open = false;
  s_cameo.dialogue.page = 0;
  s_cameo.dialogue.primed = false;
}

// Saves the ROM facts around a full clear, so an open dialogue, an untaken discovery and both
// captures end with the old generation. The captures are left broken, which refuses raster lines
// until the next BeginFrame.
void reset_generation(u64 generation) {
  const u8* rom = s_cameo.rom;
  const u32 size = s_cameo.rom_size;
  const bool qualified = s_cameo.qualified;
  u8 room[56];
  std::memcpy(room, s_cameo.room, sizeof room);
  std::memset(&s_cameo, 0, sizeof s_cameo);
  s_cameo.rom = rom;
  s_cameo.rom_size = size;
  s_cameo.qualified = qualified;
  std::memcpy(s_cameo.room, room, sizeof room);
  s_cameo.generation = generation;
  s_cameo.seen = true;
  s_cameo.frame.last_line = kBrokenLine;
  s_cameo.kept.last_line = kBrokenLine;
}

// Reads a 24-bit guest address from work RAM or from the 32 KB ROM halves of banks $00-$1F; bit 23
// is ignored. $05:B2DF gives 5 * 0x8000 + 0x32DF = 0x2B2DF. Other addresses return false and leave
// *out untouched.
bool guest_read(const u8* wram, u32 address, u8* out) {
  const u32 bank = (address >> 16) & 0x7F, a = address & 0xFFFF;
  if (bank == 0x7E || bank == 0x7F) {
    *out = wram[(bank - 0x7E) << 16 | a];
    return true;
  }
  if (bank <= 0x1F && a >= 0x8000 && s_cameo.rom) {
    const u32 offset = bank * 0x8000 + a - 0x8000;
    if (offset >= s_cameo.rom_size) return false;
    *out = s_cameo.rom[offset];
    return true;
  }
  return false;
}

// The 56 bytes at $50 must equal the copy Init took from the ROM, which is filled in only for a
// qualified image. The pointer at $8B must be $7F:4000 because site_test reads the map through it.
bool ordinary_overworld(const u8* w) {
  return s_cameo.qualified && word(w, 0x048E) == 0 && w[0x100E] == 0 &&
         std::memcmp(w + 0x50, s_cameo.room, sizeof s_cameo.room) == 0 && (w[0x0500] & 0xC1) == 0xC0 &&
         (w[0x0501] & 0xC3) == 0 && w[0x041B] == 0 && w[0x0417] <= 1 && word(w, 0x0520) != 0 &&
         word(w, 0x0502) < 1536 && word(w, 0x0504) < 1536 && long_ptr(w, 0x88) == 0x7F0000 &&
         long_ptr(w, 0x8B) == 0x7F4000;
}

// Requires suitable ground at 13 points, a 3 by 3 grid around the anchor and four points 24 pixels
// out, and no other object nearby. An address guest_read cannot resolve also fails the site.
bool site_test(const u8* w) {
  static const i32 kProbes[13][2] = {{-10, -9}, {0, -9}, {10, -9}, {-10, 0}, {0, 0},  {10, 0},  {-10, 9},
                                     {0, 9},    {10, 9}, {-24, 0}, {24, 0}, {0, -24}, {0, 24}};
  const u32 maps = long_ptr(w, 0x8B), attributes = long_ptr(w, 0x78);
  for (const auto& p : kProbes) {
    const u32 px = (u32)(kCameoAnchorX + p[0]), py = (u32)(kCameoAnchorY + p[1]);
    u8 metatile, attribute;
    // The map holds one byte per 16-pixel metatile, 128 to a row, and each metatile has four
    // attribute bytes, one per 8-pixel quarter. The point (40, 24) reads map entry 2 + 128 * 1 =
    // 130, then attribute byte 2 * 1 + 1 = 3 of that metatile.
    if (!guest_read(w, (maps + (px >> 4) + 128 * (py >> 4)) & 0xFFFFFF, &metatile)) return false;
    if (!guest_read(w, (attributes + 4 * metatile + 2 * ((py >> 3) & 1) + ((px >> 3) & 1)) & 0xFFFFFF, &attribute))
      return false;
    const u8 kind = attribute & 15;
    if ((attribute & 0x80) || (kind != 0 && kind != 3 && kind != 5)) return false;
  }
  // Walks 32 records of 0x40 bytes, starting after the hero's own at $0500. A record whose first
  // byte is 0xC0 or more spoils the site when it is under 64 pixels away on both axes.
  for (u32 a = 0x0540; a <= 0x0D00; a += 0x40) {
    if (w[a] < 0xC0) continue;
    const i32 dx = (i32)word(w, a + 2) - kCameoAnchorX, dy = (i32)word(w, a + 4) - kCameoAnchorY;
    if (dx > -64 && dx < 64 && dy > -64 && dy < 64) return false;
  }
  return true;
}

bool adjacent(const u8* w) {
  // The value at $050A indexes kBoxes below, so anything above 3 has to be refused first.
  if (word(w, 0x0514) != 0 || w[0x050A] > 3) return false;
  const i32 x = word(w, 0x0502), y = word(w, 0x0504);
  // Inside this central square the direction does not matter. Elsewhere $050A picks the box: 0 to
  // the left of the square, 1 above, 2 to the right, 3 below. A hero at (1200, 1000) therefore
  // counts only with the value 0.
  if (x >= 1222 && x <= 1242 && y >= 998 && y <= 1018) return true;
  static const i32 kBoxes[4][4] = {
      {1196, 1231, 990, 1026}, {1214, 1250, 972, 1007}, {1233, 1268, 990, 1026}, {1214, 1250, 1009, 1044}};
  const i32* b = kBoxes[w[0x050A]];
  return x >= b[0] && x <= b[1] && y >= b[2] && y <= b[3];
}

bool registers_hold(const Ppu* p) {
  // The capture relies on this exact picture setup. obsel 0x02 means 8 and 16 pixel sprites with
  // tiles from VRAM word 0x4000, both of which build_mask hard-codes, and equal BG1 and BG2
  // scrolls let one position describe the whole view.
  return p->inidisp == 0x0F && p->obsel == 0x02 && !(p->oamaddh & 0x80) && p->bgmode == 0x09 && p->mosaic == 0 &&
         p->bgsc[0] == 0x71 && p->bgsc[1] == 0x79 && p->bgsc[2] == 0x3C && p->bg12nba == 0x00 && p->bg34nba == 0x06 &&
         p->setini == 0 && p->w12sel == 0 && p->w34sel == 0 && p->wobjsel == 0 && p->tm == 0x1F && p->tmw == 0 &&
         p->tsw == 0 && !(p->cgwsel & 1) && p->cgadsub == 0 && p->bg_hofs[0] == p->bg_hofs[1] &&
         p->bg_vofs[0] == p->bg_vofs[1] && p->bg_hofs[2] == 0 && p->bg_vofs[2] == 0;
}

// The hero's sprites (first name table, tiles 0..35) over the cameo's box.
void build_mask(const Ppu* p, Capture* c) {
  for (int i = 0; i < 128; i++) {
    const u16 w0 = p->oam[2 * i], w1 = p->oam[2 * i + 1];
    const u8 attr = (u8)(w1 >> 8), tile = (u8)w1;
    if ((attr & 1) || tile > 35) continue;
    // The high table packs two bits per sprite, four sprites to a byte: the ninth X bit, then the
    // size bit.
    const u8 high = (u8)(p->oam_high[i >> 2] >> ((i & 3) * 2));
    i32 x = w0 & 0xFF, y = w0 >> 8;
    if (high & 1) x -= 256;
    // Sprites from Y 0xE0 on wrap in from above the screen: 0xF8 is -8.
    if (y >= 0xE0) y -= 256;
    const int size = (high & 2) ? 16 : 8;
    // Adding the scroll turns screen coordinates into world ones, and subtracting the cameo's
    // corner gives a cell of the mask.
    const i32 col0 = x + c->scroll_x - kCameoLeft, row0 = y + c->scroll_y - kCameoTop;
    if (col0 >= kCameoWidth || row0 >= kCameoHeight || col0 + size <= 0 || row0 + size <= 0) continue;
    for (int sr = 0; sr < size; sr++) {
      const i32 row = row0 + sr;
      if (row < 0 || row >= kCameoHeight) continue;
      const int r = (attr & 0x80) ? size - 1 - sr : sr;
      for (int sc = 0; sc < size; sc++) {
        const i32 col = col0 + sc;
        if (col < 0 || col >= kCameoWidth) continue;
        const int cx = (attr & 0x40) ? size - 1 - sc : sc;
        // A 16-pixel sprite takes its right half from the next tile, wrapping within the row of
        // 16, and its lower half from 16 tiles on. Tile 2 with r = 9 and cx = 12 gives 16 | 3 =
        // 19. The limit is tested again because such a sprite can start at or below 35 and run
        // past it.
        const u32 t = (u32)((tile + 16 * (r >> 3)) & ~15) | ((tile + (cx >> 3)) & 15);
        if (t > 35) continue;
        // A tile is 16 words, planes 0 and 1 in the first eight and planes 2 and 3 in the rest. A
        // pixel hides the cameo if any plane bit is set, as colour 0 is transparent.
        const u32 base = (0x4000 + 16 * t + (r & 7)) & 0x7FFF;
        const u16 planes01 = p->vram[base], planes23 = p->vram[(base + 8) & 0x7FFF];
        const int bit = 7 - (cx & 7);
        if (((planes01 >> bit) | (planes01 >> (bit + 8)) | (planes23 >> bit) | (planes23 >> (bit + 8))) & 1)
          c->mask[row][col] = 1;
      }
    }
  }
}

void new_generation_check(u64 generation) {
  // The seen flag makes the first call reset too, even when the generation is 0, the value Init
  // leaves.
  if (!s_cameo.seen || s_cameo.generation != generation) reset_generation(generation);
}

u32 page_length(u32 page) { return (u32)std::strlen(kCameoPages[page]); }

}  // namespace

void ZorvekEasterEgg_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekEasterEgg_Init");
  std::memset(&s_cameo, 0, sizeof s_cameo);
  s_cameo.frame.last_line = s_cameo.kept.last_line = kBrokenLine;
  ZorvekDialogueFont_Init(rom, size);
  if (!rom || size != kRomBytes) return;
  for (const char* id : {kContractCameoRoom, kContractCameoCode, kContractCameoData})
    if (!rom_contract_holds(id, rom, size)) return;
  // The image is kept by pointer for guest_read, so the caller's buffer must outlive its use here.
  // qualified is set last, after all the contracts hold.
  s_cameo.rom = rom;
  s_cameo.rom_size = size;
  std::memcpy(s_cameo.room, rom + kRoomOffset, sizeof s_cameo.room);
  s_cameo.qualified = true;
}

void ZorvekEasterEgg_Observe(const u8* wram, u32 size, u64 generation, bool live) {
  zorvek_call_trace_arg("ZorvekEasterEgg_Observe", wram != nullptr);
  new_generation_check(generation);
  // The size and null tests must come first, because ordinary_overworld reads work RAM. Leaving
  // the ordinary overworld also closes an open dialogue.
  if (size < kWramBytes || !wram || !live || !ordinary_overworld(wram)) {
    s_cameo.site_clear = s_cameo.adjacent = s_cameo.drawn = false;
    close_dialogue();
    return;
  }
  s_cameo.site_clear = site_test(wram);
  if (!s_cameo.site_clear) {
    s_cameo.adjacent = s_cameo.drawn = false;
    close_dialogue();
    return;
  }
  s_cameo.adjacent = adjacent(wram);
}

bool ZorvekEasterEgg_CollisionBody(const u8* wram, u64 generation, i32* x, i32* y) {
  // Tests the given work RAM afresh instead of using the flags from Observe, which may be older.
  // The font must be ready because DrawView requires it too, so a cameo that cannot be drawn does
  // not block the hero.
  if (!wram || !s_cameo.seen || s_cameo.generation != generation || !ZorvekDialogueFont_Ready() ||
      !ordinary_overworld(wram) || !site_test(wram))
    return false;
  if (x) *x = kCameoAnchorX;
  if (y) *y = kCameoAnchorY;
  return true;
}

void ZorvekEasterEgg_BeginFrame(u64 generation) {
  zorvek_call_trace("ZorvekEasterEgg_BeginFrame");
  new_generation_check(generation);
  std::memset(&s_cameo.frame, 0, sizeof s_cameo.frame);
  s_cameo.frame.generation = generation;
}

void ZorvekEasterEgg_ObserveRaster(Ppu* ppu, int line, const u8* wram, u64 generation, bool hdma_active) {
  if (line < 1 || line > kLastLine) return;
  Capture& c = s_cameo.frame;
  // Lines must arrive in sequence from 1. One gap, an active HDMA or a changed register breaks the
  // whole frame, as a single scroll position and mask could no longer describe it.
  if (!ppu || !wram || !s_cameo.seen || generation != s_cameo.generation || generation != c.generation ||
      hdma_active || line != c.last_line + 1 || !ordinary_overworld(wram) || !registers_hold(ppu)) {
    c.valid = false;
    c.last_line = kBrokenLine;
    return;
  }
  const u16 cam_x = word(wram, 0x0480), cam_y = word(wram, 0x0482);
  // The scroll registers hold 10 bits, so the full world position is taken as the one nearest the
  // camera. With cam_x = 1100 and a register of 78, the difference -1022 wraps to 2 and sx is
  // 1102. The extra 1 for Y is there because the first visible line shows the background row after
  // the scroll value.
  const i32 sx = cam_x + sext10((i32)ppu->bg_hofs[0] - cam_x);
  const i32 sy = cam_y + sext10((i32)ppu->bg_vofs[0] - cam_y) + 1;
  if (line == 1) {
    c.valid = site_test(wram);
    ZorvekDialogueFont_Capture(ppu);
    c.scroll_x = sx;
    c.scroll_y = sy;
    c.cam_x = cam_x;
    c.cam_y = cam_y;
    // The hero covers the cameo only when standing lower on the map than its anchor; otherwise the
    // mask stays empty and the cameo is drawn over him.
    if (word(wram, 0x0504) > kCameoAnchorY) build_mask(ppu, &c);
  } else if (sx != c.scroll_x || sy != c.scroll_y || cam_x != c.cam_x || cam_y != c.cam_y) {
    c.valid = false;
  }
  c.last_line = line;
}

void ZorvekEasterEgg_EndFrame(u64 generation) {
  zorvek_call_trace("ZorvekEasterEgg_EndFrame");
  s_cameo.drawn = false;
  const Capture& c = s_cameo.frame;
  // An incomplete or unsteady frame clears kept instead of leaving the older capture, which could
  // show the cameo at an outdated position.
  if (c.last_line == kLastLine && c.valid && c.generation == generation && s_cameo.generation == generation)
    s_cameo.kept = c;
  else {
    std::memset(&s_cameo.kept, 0, sizeof s_cameo.kept);
    s_cameo.kept.last_line = kBrokenLine;
  }
}

bool ZorvekEasterEgg_DrawView(u32* pixels, int pitch_bytes, int width, int height, u32 now_ms, u64 generation,
                              int x_offset, int y_offset) {
  zorvek_call_trace("ZorvekEasterEgg_DrawView");
  s_cameo.drawn = false;
  const Capture& k = s_cameo.kept;
  if (width < 256 || width > 1280 || (width & 1) || height < 224 || height > 336 || pitch_bytes < 4 * width ||
      (pitch_bytes & 3) || pitch_bytes > 64000 || !pixels || !ZorvekDialogueFont_Ready() || !s_cameo.site_clear ||
      !k.valid || !s_cameo.seen || generation != s_cameo.generation || generation != k.generation)
    return false;
  const i32 left = x_offset + kCameoLeft - k.scroll_x, top = y_offset + kCameoTop - k.scroll_y;
  if (left >= width || top >= height || left + kCameoWidth <= 0 || top + kCameoHeight <= 0) return false;
  // The frames play 0, 2, 1, 2, so frame 2 sits between the other two in both directions.
  static const int kSteps[4] = {0, 2, 1, 2};
  const u8(*art)[kCameoWidth] = kCameoFrames[kSteps[(now_ms / kCameoStepMs) % 4]];
  const int pitch = pitch_bytes / 4;
  bool any = false;
  for (int r = 0; r < kCameoHeight; r++) {
    const i32 y = top + r;
    if (y < 0 || y >= height) continue;
    for (int col = 0; col < kCameoWidth; col++) {
      const i32 x = left + col;
      // Art value 0 is transparent, and masked cells leave the hero's pixels in place.
      if (x < 0 || x >= width || !art[r][col] || k.mask[r][col]) continue;
      pixels[(size_t)y * pitch + x] = kCameoPalette[art[r][col]];
      any = true;
    }
  }
  // drawn needs at least one written pixel, so a cameo that is off screen or fully covered cannot
  // be talked to.
  if (any) {
    s_cameo.drawn = true;
    s_cameo.drawn_generation = generation;
  }
  return any;
}

bool ZorvekEasterEgg_Draw(u32* pixels, int pitch_bytes, int width, int height, u32 now_ms, u64 generation) {
  if (width > 800 || height != 224) return false;
  // Centres the 256-pixel game picture in a wider view: a width of 400 gives an offset of 72.
  return ZorvekEasterEgg_DrawView(pixels, pitch_bytes, width, height, now_ms, generation, (width - 256) / 2, 0);
}

// ---- dialogue ----

bool ZorvekEasterEgg_TryInteract(u32 buttons) {
  zorvek_call_trace_arg("ZorvekEasterEgg_TryInteract", buttons);
  Dialogue& d = s_cameo.dialogue;
  const u32 before = d.previous_poll;
  // Recorded on every call, refused ones included, so Y held while walking up to the cameo is not
  // taken as a new press.
  d.previous_poll = buttons;
  if (d.open) return false;
  if (!g_zorvek_easter_egg_test_interacts) {
    const Capture& k = s_cameo.kept;
    if (!ZorvekDialogueFont_Ready() || !s_cameo.site_clear || !s_cameo.adjacent || !s_cameo.drawn ||
        s_cameo.drawn_generation != s_cameo.generation || !k.valid || k.generation != s_cameo.generation)
      return false;
    if (!(buttons & kButtonY) || (before & kButtonY)) return false;
  }
  d.open = true;
  d.page = 0;
  d.primed = false;
  d.revealed = 0;
  d.clock_started = false;
  d.previous = buttons;
  return true;
}

bool ZorvekEasterEgg_IsOpen() { return s_cameo.dialogue.open; }

bool ZorvekEasterEgg_PollOpen(u32 buttons) {
  Dialogue& d = s_cameo.dialogue;
  // The first poll after opening takes the held buttons as baseline, so the press that opened the
  // dialogue does not also advance it.
  if (d.open && !d.primed) {
    d.previous = buttons;
    d.primed = true;
  }
  return d.open;
}

void ZorvekEasterEgg_Close() {
  zorvek_call_trace("ZorvekEasterEgg_Close");
  close_dialogue();
}

void ZorvekEasterEgg_Tick(u32 buttons, u32 now_ms) {
  zorvek_call_trace_arg("ZorvekEasterEgg_Tick", buttons);
  Dialogue& d = s_cameo.dialogue;
  if (!d.open) return;
  if (!d.clock_started) {
    d.clock_started = true;
    d.start_ms = now_ms;
  }
  const u32 length = page_length(d.page);
  // One character is due every 50 ms, so 240 ms show four. revealed only moves up here, which
  // keeps a page completed by a button from shrinking back to the timed count.
  u32 due = (now_ms - d.start_ms) / 50;
  if (due > length) due = length;
  if (due > d.revealed) d.revealed = due;
  if (!d.primed) {
    d.previous = buttons;
    d.primed = true;
    return;
  }
  const u32 pressed = buttons & ~d.previous;
  d.previous = buttons;
  // B closes on either page without recording a discovery.
  if (pressed & kButtonB) {
    close_dialogue();
    return;
  }
  if (!(pressed & (kButtonA | kButtonY))) return;
  // The first A or Y completes the page's text, the next one turns to the second page with a
  // restarted clock, and finishing that page records the discovery.
  if (d.revealed < length) {
    d.revealed = length;
  } else if (d.page == 0) {
    d.page = 1;
    d.revealed = 0;
    d.start_ms = now_ms;
  } else {
    d.discovery = true;
    d.discovery_generation = s_cameo.generation;
    close_dialogue();
  }
}

bool ZorvekEasterEgg_TakeDiscovery(ZorvekEasterDiscovery* discovery) {
  Dialogue& d = s_cameo.dialogue;
  // Hands out a discovery once, and only within the generation that made it.
  if (!d.discovery || d.discovery_generation != s_cameo.generation) return false;
  if (discovery) discovery->generation = d.discovery_generation;
  d.discovery = false;
  return true;
}

bool ZorvekEasterEgg_Image(u32** pixels, int* width, int* height) {
  const Dialogue& d = s_cameo.dialogue;
  if (!d.open || !pixels || !width || !height) return false;
  u32* img = s_image;
  // The picture lives in one static buffer, so the returned pointer shows the new contents after
  // the next successful call.
  std::memset(s_image, 0, sizeof s_image);
  ZorvekDialogueFont_DrawBox(img, kImageWidth, kImageHeight, 144, 0, 368, 64, 2);
  ZorvekDialogueFont_DrawBox(img, kImageWidth, kImageHeight, 144, 64, 368, 384, 2);
  ZorvekDialogueFont_DrawBox(img, kImageWidth, kImageHeight, 0, 80, 128, 128, 2);
  for (int k = 0; k < 5; k++)
    ZorvekDialogueFont_DrawChar(img, kImageWidth, kImageHeight, 160 + 16 * k, 16, (u8)kCameoName[k], 2);
  for (int i = 0; i < 48; i++)
    for (int j = 0; j < 48; j++)
      snes_ovl_fill_rect(img, kImageWidth, kImageHeight, 16 + 2 * j, 96 + 2 * i, 2, 2,
                         kCameoPortraitPalette[kCameoPortrait[i][j] & 15]);
  const char* text = kCameoPages[d.page];
  int x = 160, y = 88;
  // A line break counts as a revealed character although it draws nothing, matching the strlen
  // used for the page length.
  for (u32 n = 0; n < d.revealed && text[n]; n++) {
    if (text[n] == '\n') {
      x = 160;
      y += 32;
      continue;
    }
    ZorvekDialogueFont_DrawChar(img, kImageWidth, kImageHeight, x, y, (u8)text[n], 2);
    x += 16;
  }
  if (d.revealed >= page_length(d.page)) {
    // Three bars of width 12, 8 and 4 form a downward arrow once the page is fully shown.
    snes_ovl_fill_rect(img, kImageWidth, kImageHeight, 480, 426, 12, 2, 0xFFFFFFFFu);
    snes_ovl_fill_rect(img, kImageWidth, kImageHeight, 482, 428, 8, 2, 0xFFFFFFFFu);
    snes_ovl_fill_rect(img, kImageWidth, kImageHeight, 484, 430, 4, 2, 0xFFFFFFFFu);
  }
  *pixels = img;
  *width = kImageWidth;
  *height = kImageHeight;
  return true;
}

void zorvek_easter_egg_view(ZorvekEasterEggView* v) {
  if (!v) return;
  v->qualified = s_cameo.qualified;
  v->site_clear = s_cameo.site_clear;
  v->adjacent = s_cameo.adjacent;
  v->drawn = s_cameo.drawn;
  v->kept_valid = s_cameo.kept.valid;
  v->kept_scroll_x = s_cameo.kept.scroll_x;
  v->kept_scroll_y = s_cameo.kept.scroll_y;
  // The length comes from the view's array, so its mask must have the same dimensions as the
  // capture's.
  std::memcpy(v->mask, s_cameo.kept.mask, sizeof v->mask);
  v->page = s_cameo.dialogue.page;
  v->revealed = s_cameo.dialogue.revealed;
}
