// Wide view settings and geometry: owns the zoom, the aspect and the settings
// path, the zoom placement memory and its two fallback counters. Reads the
// room registers and the picture unit; writes nothing of the guest.
#include "game/wide/wide_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/binding/call_trace.h"
#include "game/menus/menu_presentation.h"
#include "game/menus/scene_recognition.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide.h"
#include "game/wide/wide_world.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

using namespace zwide;

namespace {

// Turns the configured aspect and zoom into frame sizes and view bounds, and composes the final
// picture when the zoomed output differs from the captured frame. ZorvekWide_AfterConfig loads the
// settings, ZorvekWide_PrepareFrame sets the width to capture, and ZorvekWide_PresentationGeometry
// sets the output size. ZorvekWide_PresentationCompose then tries the scene renderer, next the
// native picture placed in the world, and last plain scaling. Each renderer success records its
// placement, which the world fallback can reuse so that the picture does not jump as a room
// changes.
char s_config_path[1024] = "config.ini";
int s_zoom = 100;
double s_aspect = 16.0 / 9.0;

struct ZoomGeometry {
  u64 generation;
  i32 width, height;
  u32 room;
  // Completed frame number at which the placement was recorded; a hold across a room change is
  // valid only for the next one.
  u32 stamp;
  i32 x, y;
  bool valid;
};
ZoomGeometry s_zoom_geometry = {};
u32 s_zoom_world_fallbacks = 0, s_zoom_authored_fallbacks = 0;

// The Direct3D 11 presenter is the default only where one is built.
#ifdef ZV_HAVE_D3D11_PRESENTER
constexpr bool kDirect3D11Built = true;
#else
constexpr bool kDirect3D11Built = false;
#endif

// Aspect names shared by the settings file and ZORVEK_WIDE_ASPECT; false for
// an unknown name.
bool aspect_named(const char* v, double* out) {
  // An aspect of 0.0 is a marker: ZorvekWide_PrepareFrame replaces it with the shape of the output
  // window.
  static const struct {
    const char* name;
    double aspect;
  } kAspects[] = {{"window", 0.0}, {"16:9", 16.0 / 9.0}, {"16:10", 1.6}, {"21:9", 7.0 / 3.0}, {"32:9", 32.0 / 9.0}};
  for (const auto& a : kAspects)
    if (std::strcmp(v, a.name) == 0) return *out = a.aspect, true;
  return false;
}
// Any other text means 100, so a misspelt extent turns the zoom off instead of keeping the earlier
// value.
int extent_named(const char* v) { return !std::strcmp(v, "1.5") ? 150 : !std::strcmp(v, "1.25") ? 125 : 100; }

// One axis of the view: the world position of the view's first column for a
// view of `view` pixels over a room of `room` pixels, centring term `half`,
// the native window `native` wide at `cam`.
int place_axis(int room, int view, int half, int cam, int native) {
  // A room smaller than the view is centred: room 256 and view 398 give -71, leaving 71 empty
  // columns on each side. A larger room stops the view at its edges: room 512, view 398, half 71
  // and camera 10 give -61, raised to 0.
  int l = room < view ? (room - view) / 2 : cam - half;
  if (room >= view) {
    if (l < 0) l = 0;
    if (l > room - view) l = room - view;
  }
  // These two limits come last and win over the room edges, so the native window always lies
  // wholly inside the view.
  if (l < cam + native - view) l = cam + native - view;
  if (l > cam) l = cam;
  return l;
}

// The placement of a w x h output over the room: columns and rows of the view
// left of and above the native picture.
void placement(const u8* w, int out_w, int out_h, int* px, int* py) {
  const int cam_x = rd16s(w, kCamX1), cam_y = rd16s(w, kCamY1);
  const int rw = 8 * (int)rd16(w, kRoomWidth), rh = 8 * (int)rd16(w, kRoomHeight);
  *px = cam_x - place_axis(rw, out_w, (out_w - 256) / 2, cam_x, 256);
  *py = cam_y - place_axis(rh, out_h, (out_h - 224) / 2, cam_y, 224);
}

// Pixel width to height as a fraction: 7:6, 1:1 or 7:8, with the first used for a setting of 3 or
// more.
bool pixel_shape(int* num, int* den) {
  static const int kNum[3] = {7, 1, 7}, kDen[3] = {6, 1, 8};
  const int i = g_config.display_aspect < 3 ? g_config.display_aspect : 0;
  *num = kNum[i], *den = kDen[i];
  return true;
}

bool placement_current(u64 g, int w, int h) {
  return s_zoom_geometry.valid && s_zoom_geometry.generation == g && s_zoom_geometry.width == w &&
         s_zoom_geometry.height == h;
}

// Accepts work RAM, or the upper half of banks 00-1F and 80-9F, where LoROM cartridges map their
// ROM.
bool pointer_in_guest_space(u32 p) {
  const u32 bank = p >> 16;
  return bank == 0x7E || bank == 0x7F || (!(bank & 0x60) && (p & 0x8000));
}

}  // namespace

void ZorvekWide_SetConfigPath(const char* path) {
  zorvek_call_trace("ZorvekWide_SetConfigPath");
  if (path) std::snprintf(s_config_path, sizeof s_config_path, "%s", path);
}
int ZorvekWide_GetZoom() { return s_zoom; }
double ZorvekWide_Aspect() { return s_aspect; }

bool ZorvekWide_SetZoom(int percent) {
  if (percent != 100 && percent != 125 && percent != 150) return false;
  if (percent != s_zoom) {
    s_zoom = percent;
    // The recorded offsets belong to the old view size and must not be reused.
    s_zoom_geometry.valid = false;
  }
  return true;
}

// Reads only the Zorvek section and changes only the settings it finds, so a second file overrides
// the first key by key. A file that cannot be opened is skipped.
void read_ini(const char* path) {
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) return;
  char line[512], section[64] = "";
  bool first = true;
  while (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    // Skips a UTF-8 byte order mark, which would otherwise keep a section header on the first line
    // from matching.
    if (first && (u8)p[0] == 0xEF && (u8)p[1] == 0xBB && (u8)p[2] == 0xBF) p += 3;
    first = false;
    char name[64];
    if (std::sscanf(p, " [%63[^]]]", name) == 1) {
      std::memcpy(section, name, sizeof section);
      continue;
    }
    if (std::strcmp(section, "Zorvek") != 0) continue;
    char key[64], value[64];
    if (std::sscanf(p, " %63[^=] = %63s", key, value) != 2) continue;
    // The key pattern runs up to the equals sign, so blanks before it are still attached and would
    // defeat the comparison.
    for (size_t n = std::strlen(key); n > 0 && (key[n - 1] == ' ' || key[n - 1] == '\t'); n--) key[n - 1] = 0;
    // Cuts a comment written directly against the value, as in 16:9;note; one after a blank was
    // never read.
    value[std::strcspn(value, ";#")] = 0;
    if (std::strcmp(key, "WideAspect") == 0) {
      double a;
      if (aspect_named(value, &a)) s_aspect = a;
    } else if (std::strcmp(key, "ViewExtent") == 0) {
      s_zoom = extent_named(value);
    }
  }
  std::fclose(f);
}

void ZorvekWide_AfterConfig() {
  zorvek_call_trace("ZorvekWide_AfterConfig");
  ZorvekWideEntities_Init();
  ZorvekSceneRenderer_Reset();
  // Back to defaults first, so that a setting removed from the files does not survive a reload.
  // The order then gives precedence: main file, local file, environment.
  s_aspect = 16.0 / 9.0;
  s_zoom = 100;
  read_ini(s_config_path);
  read_ini("config.local.ini");
  if (const char* a = std::getenv("ZORVEK_WIDE_ASPECT")) {
    double v;
    if (aspect_named(a, &v)) s_aspect = v;
  }
  if (const char* e = std::getenv("ZORVEK_VIEW_EXTENT")) s_zoom = extent_named(e);
  // Without a Direct3D 11 presenter in the build the default stays Auto.
  const char* shader = g_config.shader;
  if (kDirect3D11Built && (!g_config.renderer[0] || !std::strcmp(g_config.renderer, "auto")) &&
      (!shader || !*shader || std::strstr(shader, "zorvek-epx") || std::strstr(shader, "zorvek-mmpx")))
    std::snprintf(g_config.renderer, sizeof g_config.renderer, "%s", "direct3d11");
  // Comes after the automatic choice so that the environment has the last word; other names are
  // ignored.
  if (const char* r = std::getenv("ZORVEK_PRESENTER"))
    if (!std::strcmp(r, "opengl") || !std::strcmp(r, "direct3d11"))
      std::snprintf(g_config.renderer, sizeof g_config.renderer, "%s", r);
}

void ZorvekWide_PrepareFrame(i32 out_w, i32 out_h, i32* frame_w, i32* frame_h) {
  if (frame_h) *frame_h = 224;
  if (!frame_w) return;
  if (!g_config.widescreen_enabled) {
    *frame_w = 256;
    return;
  }
  double a = s_aspect;
  if (a == 0.0) a = out_w > 0 && out_h > 0 ? (double)out_w / out_h : 16.0 / 9.0;
  int num, den;
  pixel_shape(&num, &den);
  // Width in console pixels of a square picture 224 lines high. With 1:1 pixels, 16:9 asks for
  // 398.2 columns and gives 256 + 2 * 71 = 398; with 7:6 pixels f is 192 and the result is 342.
  const double f = 224.0 * den / num;
  // Limits the width to 256 to 800 columns; the upper bound matches the widest frame the
  // transition hold and spell margins accept.
  if (a < 256.0 / f) a = 256.0 / f;
  if (a > 800.0 / f) a = 800.0 / f;
  *frame_w = 256 + 2 * (i32)((a * f - 256.0) * 0.5 + 0.5);
}

int ZorvekWide_ViewExtraX(int extra) {
  if (!g_config.widescreen_enabled) return 0;
  if (s_zoom == 100) return extra;
  return (2 * extra + 256) * s_zoom / 100 - 256;
}

// Counts the added rows above and below together: 125 gives 280 - 224 = 56.
int ZorvekWide_ViewExtraY() { return g_config.widescreen_enabled ? s_zoom * 224 / 100 - 224 : 0; }

// Bounds are relative to the native picture's top left corner, with right and bottom exclusive.
// Without zoom and with 71 extra columns they are -71, 0, 327 and 224; with zoom the room edges
// can make the sides unequal.
void ZorvekWide_ViewBounds(const u8* w, int extra, int* left, int* top, int* right, int* bottom) {
  int l = -extra, t = 0, vw = 2 * extra + 256, vh = 224;
  if (w && g_config.widescreen_enabled && s_zoom != 100) {
    const int g = (2 * extra + 256) * s_zoom / 100;
    // Rounds down to an even width as ZorvekWide_PresentationGeometry does, so both agree on the
    // view: 398 at 125 gives 497, then 496.
    vw = g & ~1;
    vh = s_zoom * 224 / 100;
    const int cam_x = rd16s(w, kCamX1), cam_y = rd16s(w, kCamY1);
    const int rw = 8 * (int)rd16(w, kRoomWidth), rh = 8 * (int)rd16(w, kRoomHeight);
    l = place_axis(rw, vw, (g - 256) / 2, cam_x, 256) - cam_x;
    t = place_axis(rh, vh, (vh - 224) / 2, cam_y, 224) - cam_y;
  }
  if (left) *left = l;
  if (top) *top = t;
  if (right) *right = l + vw;
  if (bottom) *bottom = t + vh;
}

WideViewGeometry ZorvekWide_Geometry(const u8* wram, int wide_width) {
  WideViewGeometry g = {};
  g.wide_width = g_config.widescreen_enabled ? wide_width : 256;
  g.height = 224;
  g.extra = (g.wide_width - 256) / 2;
  g.zoom = s_zoom;
  ZorvekWide_ViewBounds(wram, g.extra, &g.left, &g.top, &g.right, &g.bottom);
  g.view_width = g.right - g.left;
  g.view_height = g.bottom - g.top;
  return g;
}

void ZorvekWide_PresentationGeometry(int frame_w, int frame_h, int* out_w, int* out_h) {
  int w = frame_w, h = frame_h;
  // Only 224-line frames are enlarged; other heights keep their size.
  if (frame_h == 224 && g_config.widescreen_enabled && s_zoom != 100) {
    w = (frame_w * s_zoom / 100) & ~1;
    h = s_zoom * 224 / 100;
  }
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
}

void ZorvekWide_PresentationCompose(u32* dst, int dst_pitch, int w, int h, const u32* src, int src_pitch, int sw,
                                    int sh) {
  zorvek_call_trace("ZorvekWide_PresentationCompose");
  const u8* wram = g_ram;
  u32 rom_size;
  const u8* rom = rom_image(&rom_size);
  const bool buffers = dst && src && w > 0 && h > 0 && sw > 0 && sh > 0 && dst_pitch >= 4 * w && src_pitch >= 4 * sw;
  // 1: the picture as it is.
  if (w == sw && h == sh && !ZorvekSceneRenderer_GameOver(wram, rom, rom_size)) {
    if (!buffers) return;
    for (int y = 0; y < h; y++)
      std::memcpy((u8*)dst + (size_t)y * dst_pitch, (const u8*)src + (size_t)y * src_pitch, (size_t)w * 4);
    return;
  }
  // 2: the scene renderer's own view.
  const u64 gen = RtlStateGeneration();
  const u32 room = rd16(wram, kRoomNumber);
  const u32 frame = zorvek_wide_completed_frame();
  if (ZorvekSceneRenderer_DrawView(dst, dst_pitch, w, h, src, src_pitch, sw, sh, gen)) {
    if (sh >= 224) ZorvekBossHud_DrawDetached(dst, dst_pitch, w, h, src, src_pitch, sw, gen);
    int px, py;
    placement(wram, w, h, &px, &py);
    // Recorded after each successful draw, so the stamp shows whether the placement comes from the
    // frame just before.
    s_zoom_geometry = {gen, w, h, room, frame, px, py, true};
    return;
  }
  // 3: whether the recorded placement carries over one frame of a room change.
  const bool current = placement_current(gen, w, h);
  // Holds for the one frame in which the room number has changed but the renderer could not draw
  // the new room.
  const bool held = current && s_zoom_geometry.room != room && frame == s_zoom_geometry.stamp + 1;
  // 4: whether the native play field can be placed in the world.
  const bool loading = wram[kLoading] != 0;
  const bool mosaic = zorvek_wide_present_incoming_mosaic();
  const Ppu* ppu = g_ppu;
  // Every condition must hold before the play field is placed by camera: no menu or BG3 overlay,
  // an exactly known room, a large enough output, and a loading, mosaic, confirmed map or held
  // state.
  const bool world = ppu && ZorvekMenuPresentation_Identify(ppu, wram) == 0 && !zorvek_wide_bg3_shows_overlay(ppu) &&
                     ZorvekSceneRenderer_ExactRoom(wram) && h >= 224 && w >= sw && sh == 224 &&
                     (loading || mosaic || world_map_geometry() || held) && buffers && sw >= 256;
  if (world) {
    // 5: the world fallback.
    int px, py;
    placement(wram, w, h, &px, &py);
    // While loading or held, the room registers may already describe the next room, so the last
    // drawn position is kept.
    if (current && !mosaic && (loading || held)) px = s_zoom_geometry.x, py = s_zoom_geometry.y;
    for (int y = 0; y < h; y++) std::memset((u8*)dst + (size_t)y * dst_pitch, 0, (size_t)w * 4);
    // The native picture starts (sw - 256) / 2 columns into src, so this shift puts its first
    // column at px: px 120 and sw 398 give 49. c0 and c1 then clip the copied columns to the
    // output.
    const int shift = px - (sw - 256) / 2;
    const int c0 = shift < 0 ? -shift : 0, c1 = sw + shift > w ? w - shift : sw;
    // Copies the first 190 source rows only; the rest stays cleared until
    // ZorvekSceneRenderer_DrawHud runs over the result.
    for (int row = 0; row < 190 && c0 < c1; row++) {
      const int y = py + row;
      if (y < 0 || y >= h) continue;
      std::memcpy((u8*)dst + (size_t)y * dst_pitch + (size_t)(c0 + shift) * 4,
                  (const u8*)src + (size_t)row * src_pitch + (size_t)c0 * 4, (size_t)(c1 - c0) * 4);
    }
    ZorvekSceneRenderer_DrawHud(dst, dst_pitch, w, h, gen);
    s_zoom_world_fallbacks++;
    report_zoom_placement(1, px, py, w, h);
    return;
  }
  // 6: the scaled fallback.
  s_zoom_authored_fallbacks++;
  report_zoom_placement(0, 0, 0, w, h);
  if (!buffers) return;
  for (int y = 0; y < h; y++) {
    // Takes the nearest source row at or above the scaled position: with 224 rows shown on 280,
    // output row 5 reads row 4.
    const u32* s = (const u32*)((const u8*)src + (size_t)((i64)sh * y / h) * src_pitch);
    u32* d = (u32*)((u8*)dst + (size_t)y * dst_pitch);
    for (int x = 0; x < w; x++) d[x] = s[(i64)sw * x / w];
  }
}

// Tells whether the live picture unit and room registers describe a world map that can be placed
// by camera. A retained scene has its own test, since the live registers no longer belong to the
// picture shown.
bool world_map_geometry() {
  if (zorvek_wide_using_retained()) return retained_scene_matches();
  const u8* w = g_ram;
  const Ppu* p = g_ppu;
  if (!p) return false;
  const bool parallax = ZorvekSceneRenderer_ParallaxRoom(w);
  // A parallax room without HDMA must prove that its scroll registers and map agree with both
  // cameras; passing also lifts the room kind test below.
  if (parallax && g_ostrelvane_last_hdmaen == 0) {
    if (p->bg12nba != 0 || (p->bgsc[0] & 3) != 1 || (p->bgsc[1] & 3) != 2) return false;
    const int origin[4] = {(int)rd16(w, kCamX1), (int)rd16(w, kCamY1), (int)rd16(w, kCamX2), (int)rd16(w, kCamY2)};
    const int raster[4] = {p->bg_hofs[0] & 0x3FF, p->bg_vofs[0] & 0x3FF, p->bg_hofs[1] & 0x3FF, p->bg_vofs[1] & 0x3FF};
    u32 rom_size;
    const u8* rom = rom_image(&rom_size);
    if (!ZorvekWideEntities_ParallaxRaster(origin, raster) ||
        !ZorvekWideEntities_ParallaxMapForRoom(p->vram, rom, rom_size, rd16(w, kRoomNumber)))
      return false;
  }
  // Values below 192 are accepted only in a game over scene.
  if (w[kHeroFlags] < 192) {
    u32 rom_size;
    const u8* rom = rom_image(&rom_size);
    if (!ZorvekSceneRenderer_GameOver(w, rom, rom_size)) return false;
  }
  if (w[kRoomKind] != 0 && !(parallax && g_ostrelvane_last_hdmaen == 0)) return false;
  // Requires mode 1 with 8x8 tiles on BG1 and BG2 and their maps at VRAM words 0x7000 and 0x7800;
  // the BG3 priority bit is ignored.
  if ((p->bgmode & 0x37) != 1 || (p->bgsc[0] & 0xFC) != 0x70 || (p->bgsc[1] & 0xFC) != 0x78) return false;
  for (u32 a : {kBg1Map, kBg2Map, kBg1Defs, kBg2Defs})
    if (!pointer_in_guest_space(rd24(w, a))) return false;
  return true;
}

void report_zoom_placement(int world, int left, int top, int width, int height) {
  const char* path = std::getenv("ZORVEK_ZOOM_PLACEMENT_REPORT");
  if (!path || !*path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  // The starting position of a file opened for appending is left to the C library, so seek to the
  // end before testing for an empty file; only then is the header written.
  std::fseek(f, 0, SEEK_END);
  if (std::ftell(f) == 0)
    std::fputs(
        "frame\troom\tloading\tbrightness\tworld_fallback\tleft\ttop\twidth\theight\tworld_refusals\t"
        "authored_refusals\n",
        f);
  const u8* w = g_ram;
  std::fprintf(f, "%u\t%u\t%u\t%u\t%d\t%d\t%d\t%d\t%d\t%u\t%u\n", zorvek_wide_completed_frame(), rd16(w, kRoomNumber),
               (unsigned)w[kLoading], g_ppu ? (unsigned)g_ppu->inidisp : 0u, world, left, top, width, height,
               s_zoom_world_fallbacks, s_zoom_authored_fallbacks);
  std::fclose(f);
}

// Makes placement_current fail until the renderer next succeeds, so no old position is held.
void zorvek_wide_placement_invalidate() { s_zoom_geometry.valid = false; }
void zorvek_wide_zoom_counters_clear() { s_zoom_world_fallbacks = s_zoom_authored_fallbacks = 0; }
u32 zorvek_wide_world_fallbacks() { return s_zoom_world_fallbacks; }
u32 zorvek_wide_authored_fallbacks() { return s_zoom_authored_fallbacks; }
