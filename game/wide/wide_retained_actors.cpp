// The retained actor scene: one stored copy of the picture unit's extra objects
// with the atlas, palette, death and magic tiles, the actor WRAM and the OAM
// they were made from, and the re-anchored copy drawn from the current VRAM.
// Reads the picture unit and WRAM; changes only the picture unit's extra-object
// list and the emission flags of the entity layer.
#include "game/wide/wide_retained_actors.h"

#include <cstring>

#include "game/wide/wide_cells.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_residency.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"

namespace {

// Word addresses of the same regions the residency header gives in bytes: $4400 is byte $8800,
// $4300 is $8600 and $5C00 is $B800.
constexpr u32 kAtlasWord = 0x4400, kDeathWord = 0x4300, kMagicWord = 0x5C00;
constexpr u32 kWramFirst = 0x0540;

WideRetainedActors s_retained;
// Redrawn objects have their own list and pixels, so drawing never overwrites the stored scene
// that later checks still compare against.
PpuExtraObject s_retained_draw[kWideRetainedObjects];
u16 s_retained_draw_pixels[kWideRetainedObjects][256];

struct Sprite {
  u32 x;  // 9 bits
  u32 y;  // byte
  u32 tile_word;
  u32 size;
};

// High bit 0 extends x and high bit 1 picks the size: entry[0] = $F8 with high = 3 gives x = 504
// and 16 pixels.
Sprite sprite_of(const u8 entry[4], u8 high) {
  return {entry[0] | (u32)(high & 1) << 8, entry[1], entry[2] | (u32)entry[3] << 8, (high & 2) ? 16u : 8u};
}

// Four sprites share one high byte, two bits each: sprite 5 reads bits 2 and 3 of byte 1.
void stored_entry(u32 index, u8 entry[4], u8* high) {
  std::memcpy(entry, s_retained.oam + 4 * index, 4);
  *high = (u8)((s_retained.oam_high[index / 4] >> (2 * (index % 4))) & 3);
}

// Atlas tiles count by address alone, up to $58F0, the last 16-word tile before $5900. Death and
// magic tiles also need their flag and a valid record. The magic bound is in bytes, so with an
// expected length of 64 the last accepted word is $5C10: $B820 + 32 = $B840.
bool tile_resident(u32 w, bool death_shown, bool magic_shown) {
  if (w >= kAtlasWord && w <= 0x58F0) return true;
  if (death_shown && w >= kDeathWord && w <= 0x43F0 && zorvek_wide_death_atlas()->valid) return true;
  const WideMagicAtlas* m = zorvek_wide_magic_atlas();
  return magic_shown && m->valid && w >= kMagicWord && 2 * w + 32 <= kWideMagicFirst + m->expected_length;
}

bool tiles_resident(u32 first, u32 second, u32 tile_word, u32 size, bool death_shown, bool magic_shown) {
  const u32 n = size / 8;
  for (u32 r = 0; r < n; r++)
    for (u32 c = 0; c < n; c++)
      if (!tile_resident(zorvek_wide_sprite_tile_word(first, second, tile_word, r, c), death_shown, magic_shown))
        return false;
  return true;
}

bool render(const Ppu* p, const WideCell* cell, u16* out) {
  u32 first, second;
  zorvek_wide_name_bases(p->obsel, &first, &second);
  return zwide::cell_pixels(p->vram, p->cgram, first, second, cell, out, true, false);
}

// Step 2 of storing: the object is the game's own sprite of its order slot.
bool tied(const Ppu* p, const PpuExtraObject& o, bool death_shown, bool magic_shown) {
  // OBSEL 2 puts the name tables at words $4000 and $5000, the constants used below, with sizes 8
  // and 16 as sprite_of assumes.
  if (o.sequence != 1 || o.order_slot < 0 || p->obsel != 2 || (p->oamaddh & 0x80)) return false;
  u8 entry[4], high;
  zorvek_wide_oam_entry(p, (u32)o.order_slot, entry, &high);
  const Sprite s = sprite_of(entry, high);
  // Object positions are signed while OAM wraps: x = -8 must match 504 and y = -4 must match 252.
  // Colour math follows the top palette bit, since only sprite palettes 4 to 7 take part in it.
  if (o.width != s.size || o.height != s.size || (u32)(((o.x % 512) + 512) % 512) != s.x || (u8)o.y != s.y ||
      o.priority != ((entry[3] >> 4) & 3) || (o.color_math != 0) != ((entry[3] >> 3) & 1))
    return false;
  if (!tiles_resident(0x4000, 0x5000, s.tile_word, s.size, death_shown, magic_shown)) return false;
  const WideCell cell = {o.x, o.y, (u16)s.tile_word, (u8)s.size, 0};
  u16 now[256];
  if (!zwide::cell_pixels(p->vram, p->cgram, 0x4000, 0x5000, &cell, now, true, false)) return false;
  // Compared row by row because the object's pitch may exceed its width, while the fresh pixels
  // are packed at the sprite size.
  for (u32 r = 0; r < o.height; r++)
    if (std::memcmp(o.pixels + r * o.pitch, now + r * s.size, o.width * sizeof(u16)) != 0) return false;
  return true;
}

bool hangs_visible(const Sprite& s) {
  const bool hangs = s.x >= 384 || s.x + s.size > 256;
  const int y = s.y >= 240 ? (int)s.y - 256 : (int)s.y;
  return hangs && y <= 223 && y + (int)s.size > 0;
}

bool copies_unchanged(const Ppu* p) {
  const WideRetainedActors& r = s_retained;
  if (std::memcmp(p->vram + kAtlasWord, r.atlas, sizeof r.atlas) != 0 ||
      std::memcmp(p->cgram, r.palette, sizeof r.palette) != 0)
    return false;
  // Magic and death tiles are stored only when the scene showed them; otherwise these buffers may
  // hold an older scene's bytes and must not be compared.
  if (r.magic_shown && std::memcmp(p->vram + kMagicWord, r.magic, sizeof r.magic) != 0) return false;
  return !r.death_shown || std::memcmp(p->vram + kDeathWord, r.death, sizeof r.death) == 0;
}

bool entry_unchanged(const Ppu* p, u32 index) {
  u8 now[4], was[4], now_high, was_high;
  zorvek_wide_oam_entry(p, index, now, &now_high);
  stored_entry(index, was, &was_high);
  return std::memcmp(now, was, 4) == 0 && now_high == was_high;
}

}  // namespace

void zorvek_wide_oam_entry(const Ppu* p, u32 index, u8 entry[4], u8* high) {
  const u16 lo = p->oam[2 * index], hi = p->oam[2 * index + 1];
  entry[0] = (u8)lo, entry[1] = (u8)(lo >> 8), entry[2] = (u8)hi, entry[3] = (u8)(hi >> 8);
  *high = (u8)((p->oam_high[index / 4] >> (2 * (index % 4))) & 3);
}

void ZorvekWideEntities_RetainScene() {
  WideRetainedActors& r = s_retained;
  // Cleared before anything is overwritten, so each early return below leaves no usable scene
  // rather than a half-written one.
  r.valid = 0;
  const Ppu* p = g_ppu;
  const WideEmission* e = zorvek_wide_emission();
  if (!p || e->has_common_npc || p->extra_object_count > kWideRetainedObjects) return;
  const u32 count = (u32)p->extra_object_count;
  const PpuExtraObject* list = p->extra_objects;
  // An empty scene is never native anchored, and a single object that fails tied() makes the whole
  // scene non-native.
  bool native = count > 0;
  for (u32 i = 0; i < count; i++) {
    const PpuExtraObject o = list[i];
    // Sizes up to 16 by 16 keep the packed rows inside the 256-entry buffers.
    if (!o.pixels || o.width > 16 || o.height > 16 || o.pitch < o.width) return;
    if (native && !tied(p, o, e->has_death, e->has_magic)) native = false;
    // Rows packed at the object's width (moved, as the list may be this store).
    u16 rows[256];
    for (u32 y = 0; y < o.height; y++) std::memcpy(rows + y * o.width, o.pixels + y * o.pitch, o.width * sizeof(u16));
    std::memcpy(r.pixels[i], rows, (size_t)o.width * o.height * sizeof(u16));
    r.objects[i] = o;
    r.objects[i].pitch = o.width;
    // The stored object must point at its own pixel copy, as the source pixels may change once
    // this call returns.
    r.objects[i].pixels = r.pixels[i];
  }
  r.count = count;
  r.native_anchored = native ? 1 : 0;
  std::memcpy(r.atlas, p->vram + kAtlasWord, sizeof r.atlas);
  std::memcpy(r.palette, p->cgram, sizeof r.palette);
  std::memcpy(r.wram, g_ram + kWramFirst, sizeof r.wram);
  for (u32 i = 0; i < 128; i++) {
    u8 high;
    zorvek_wide_oam_entry(p, i, r.oam + 4 * i, &high);
  }
  std::memcpy(r.oam_high, p->oam_high, sizeof r.oam_high);
  r.death_shown = e->has_death ? 1 : 0;
  r.magic_shown = e->has_magic ? 1 : 0;
  if (r.death_shown) std::memcpy(r.death, p->vram + kDeathWord, sizeof r.death);
  if (r.magic_shown) std::memcpy(r.magic, p->vram + kMagicWord, sizeof r.magic);
  r.obsel = p->obsel;
  r.rotation = p->oamaddh & 0x80;
  r.generation = RtlStateGeneration();
  r.valid = 1;
}

bool ZorvekWideEntities_RetainedSceneValid() {
  const WideRetainedActors& r = s_retained;
  const Ppu* p = g_ppu;
  if (!r.valid || !p || r.generation != RtlStateGeneration()) return false;
  // An empty scene depends on no tiles, palette or OAM, so the matching generation is enough.
  if (r.count == 0) return true;
  if (p->obsel != r.obsel || (p->oamaddh & 0x80) != r.rotation) return false;
  // A native scene is followed through OAM, so the actors' WRAM may move on; any other scene holds
  // only while this block is identical.
  if (!r.native_anchored && std::memcmp(g_ram + kWramFirst, r.wram, sizeof r.wram) != 0) return false;
  if (!copies_unchanged(p)) return false;
  if (r.native_anchored) return retained_native_current();
  for (u32 i = 0; i < r.count; i++) {
    const PpuExtraObject& o = r.objects[i];
    if (o.sequence == 1 && o.order_slot >= 0 && !entry_unchanged(p, (u32)o.order_slot)) return false;
  }
  return true;
}

// Finds where the object's sprite is now, accepting a move of up to 8 pixels on each axis, and
// writes the cell only on success. The size must be the same and the tiles resident under the
// current OBSEL.
bool retained_current_cell(const PpuExtraObject* o, WideCell* cell) {
  const Ppu* p = g_ppu;
  if (!p || !o || !cell || o->order_slot < 0) return false;
  u8 entry[4], high;
  zorvek_wide_oam_entry(p, (u32)o->order_slot, entry, &high);
  const Sprite s = sprite_of(entry, high);
  if (o->width != s.size || o->height != s.size) return false;
  int dx = 99, dy = 99;
  // The 17 offsets are distinct modulo 512 and 256, so at most one fits each axis; 99 marks none.
  // A stored x of -4 with OAM now at 506 gives dx = -2, and the cell keeps the signed x of -6.
  for (int d = -8; d <= 8; d++) {
    if ((u32)((((o->x + d) % 512) + 512) % 512) == s.x) dx = d;
    if ((u8)(o->y + d) == s.y) dy = d;
  }
  if (dx == 99 || dy == 99) return false;
  u32 first, second;
  zorvek_wide_name_bases(p->obsel, &first, &second);
  if (!tiles_resident(first, second, s.tile_word, s.size, s_retained.death_shown, s_retained.magic_shown)) return false;
  *cell = {o->x + dx, o->y + dy, (u16)s.tile_word, (u8)s.size, 0};
  return true;
}

// Two passes: each stored object must still re-anchor and render, then the remaining OAM slots are
// searched for changes that would alter the margins. The pixels rendered here are discarded.
bool retained_native_current() {
  const WideRetainedActors& r = s_retained;
  const Ppu* p = g_ppu;
  if (!p) return false;
  bool used[128] = {};
  u16 pixels[256];
  for (u32 i = 0; i < r.count; i++) {
    WideCell cell;
    if (!retained_current_cell(&r.objects[i], &cell) || !render(p, &cell, pixels)) return false;
    // The slot is a safe index for the lower bound because retained_current_cell has already
    // refused negative slots.
    used[r.objects[i].order_slot] = true;
  }
  for (u32 k = 0; k < 128; k++) {
    if (used[k] || entry_unchanged(p, k)) continue;
    u8 now[4], was[4], now_high, was_high;
    zorvek_wide_oam_entry(p, k, now, &now_high);
    stored_entry(k, was, &was_high);
    // Both states count: a sprite that newly hangs over the edge would be absent from the scene,
    // and one that used to may have left it.
    if (hangs_visible(sprite_of(now, now_high)) || hangs_visible(sprite_of(was, was_high))) return false;
  }
  return true;
}

void ZorvekWideEntities_BeginRetained(bool show) {
  Ppu* p = g_ppu;
  WideEmission* e = zorvek_wide_emission();
  // The emission and the list are emptied first, so every return below draws no retained objects.
  e->object_count = 0;
  e->has_far = e->has_magic = e->has_death = e->has_projectile = e->retained_submitted = false;
  clear_extra_objects("retained-begin", 0);
  if (!p || !show || !ZorvekWideEntities_RetainedSceneValid()) return;
  const WideRetainedActors& r = s_retained;
  if (r.native_anchored) {
    for (u32 i = 0; i < r.count; i++) {
      WideCell cell;
      // Nothing is submitted until the loop has finished, so one failed object drops the whole
      // scene instead of showing part of it.
      if (!retained_current_cell(&r.objects[i], &cell) || !render(p, &cell, s_retained_draw_pixels[i])) return;
      PpuExtraObject& d = s_retained_draw[i];
      d = {};
      d.x = cell.x;
      d.y = cell.y;
      d.width = d.height = d.pitch = cell.size;
      // Priority is bits 12 and 13 of the tile word and colour math bit 11: $2A10 gives priority 2
      // and colour math 1.
      d.priority = (u8)((cell.tile >> 12) & 3);
      d.color_math = (u8)((cell.tile >> 11) & 1);
      d.order_slot = r.objects[i].order_slot;
      d.sequence = 1;
      d.pixels = s_retained_draw_pixels[i];
    }
    PpuSetExtraObjects(p, s_retained_draw, r.count);
  } else {
    // Without native anchors the stored pixels and positions are submitted as they were retained.
    PpuSetExtraObjects(p, r.objects, r.count);
  }
  e->retained_submitted = r.count > 0;
  e->has_magic = r.count > 0 && r.magic_shown;
  e->has_death = r.count > 0 && r.death_shown;
}

// Like the two hold queries below, this reports what was stored and does not test it against the
// current VRAM or OAM.
bool ZorvekWideEntities_RetainedNativeAnchors() { return s_retained.valid && s_retained.native_anchored; }

// Points at the live store, which the next retained scene overwrites; its contents count only
// while valid is set.
const WideRetainedActors* zorvek_wide_retained_actors() { return &s_retained; }
void zorvek_wide_retained_actors_invalidate() { s_retained.valid = 0; }
bool zorvek_wide_retained_actors_hold_magic() { return s_retained.valid && s_retained.magic_shown; }
bool zorvek_wide_retained_actors_hold_death() { return s_retained.valid && s_retained.death_shown; }
