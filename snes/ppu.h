// Ppu: the picture unit. Holds the registers, access latches and the three
// memories (VRAM, CGRAM, OAM), plus what this system adds for wide screens:
// side margins and per-layer margin policies, OAM hints and history, the
// extra-object list, 800-column line buffers and the host drawing target.
// Host, game and diagnostics code read the fields directly, so the field order
// is part of the interface (the register image and the latch block are byte
// formats). This header is the table of contents of the unit; each group of
// operations names the file that defines it.
#pragma once
#include <cstddef>

#include "base/types.h"

struct StateStream;
struct SnesHdFrame;
struct SnesHdCapture;
struct Ppu;

// Line buffers: index = screen column + 272 (columns -272 to 527).
constexpr int kPpuLineColumns = 800;
constexpr int kPpuLineOrigin = 272;
constexpr int kPpuMaxMargin = 272;
constexpr int kPpuVisibleLines = 224;
constexpr u16 kPpuBackdropCode = 0x0500;
constexpr int kPpuOverlayCount = 5;

// render_flags bits that the drawing code reads.
constexpr u32 kPpuRenderOptimised = 1u << 0;
constexpr u32 kPpuRenderNoSpriteLimits = 1u << 3;

typedef void (*PpuLineEnhancer)(Ppu* ppu, int line, bool sub_screen, void* ctx);
typedef void (*PpuVramWriteHook)(u16 vram_byte_address, u8 value);

// An extra sprite handed in by game code (widescreen margins, overlays). The
// caller owns the array; it must stay valid while installed.
struct PpuExtraObject {
  i32 x;           // left edge, screen column
  i32 y;           // first line, numbered like sprite Y (drawn on line y + 1)
  u16 width;
  u16 height;
  u16 pitch;       // pixels per row, at least width
  u8 priority;     // 0-3
  u8 color_math;   // non-zero: takes part in colour math
  i8 order_slot;   // OAM index it sorts with; negative skips the entry
  u32 sequence;    // tie-break within a slot; 0 skips the entry
  const u16* pixels;  // BGR 5:5:5, bit 15 opaque
};
static_assert(sizeof(PpuExtraObject) == 32);

// Window spans of one layer: span k covers [edges[k], edges[k+1]); bit k of
// mask says span k lies inside the combined window.
struct PpuWindows {
  i16 edges[8];
  u8 nr;
  u8 mask;
};

struct PpuOverlayCapture {
  i16 x0, x1, y0, y1;
  u8 flags;      // bit 0: exclusive
  u8 oam_first;
  u8 oam_count;
};

struct PpuMode7HdSurface {
  u32* pixels;
  u64 pitch;
  u32 width;
  u32 height;
  u32 scale;
};

// The 44 latch bytes, kept by the game's execution-state chunk and rollback.
struct PpuPortLatches {
  u16 vram_addr;
  u8 vram_inc_high;
  u8 vram_remap;
  u8 vram_step;
  u8 reserved5;
  u16 vram_read_buffer;
  u8 cgram_addr;
  u8 cgram_second;
  u8 cgram_low;
  u8 oam_addr;
  u8 oam_in_high;
  u8 oam_second;
  u8 oam_low;
  u8 time_over;
  u8 range_over;
  u8 bgofs_latch;
  u8 bghofs_latch;
  u8 mosaic_start_line;
  u8 m7_latch;
  u8 reserved21[3];
  i32 m7_start_x;
  i32 m7_start_y;
  u8 interlace_field;
  u8 overscan;
  u8 interlace;
  u8 reserved35;
  u16 hcount_latch;
  u16 vcount_latch;
  u8 hcount_second;
  u8 vcount_second;
  u8 counters_latched;
  u8 reserved43;
};
static_assert(sizeof(PpuPortLatches) == 44);

// OAM latches and OAM history, embedded in rollback and execution records.
struct PpuRollbackResidue {
  u8 bytes[920];
};

struct Ppu {
  // ---- register image: 64 bytes, the layout of the savestate block ----
  u8 inidisp;
  u8 obsel;
  u8 oamaddl;
  u8 oamaddh;
  u8 bgmode;
  u8 mosaic;
  u8 bgsc[4];
  u8 bg12nba;
  u8 bg34nba;
  u8 m7sel;
  u8 setini;
  u16 bg_hofs[4];
  u16 bg_vofs[4];
  i16 m7a, m7b, m7c, m7d;
  u16 m7x, m7y;
  u16 m7_hofs, m7_vofs;
  u16 fixed_color;
  u8 w12sel, w34sel, wobjsel;
  u8 reserved51;
  u8 wh[4];
  u8 wbglog, wobjlog;
  u8 tm, ts, tmw, tsw;
  u8 cgadsub;
  u8 cgwsel;

  // ---- access latches: 44 bytes, the layout of PpuPortLatches ----
  u16 vram_addr;
  u8 vram_inc_high;
  u8 vram_remap;
  u8 vram_step;
  u8 reserved_l5;
  u16 vram_read_buffer;
  u8 cgram_addr;
  u8 cgram_second;
  u8 cgram_low;
  u8 oam_addr;
  u8 oam_in_high;
  u8 oam_second;
  u8 oam_low;
  u8 time_over;
  u8 range_over;
  u8 bgofs_latch;
  u8 bghofs_latch;
  u8 mosaic_start_line;
  u8 m7_latch;
  u8 reserved_l21[3];
  i32 m7_start_x;
  i32 m7_start_y;
  u8 interlace_field;
  u8 overscan;
  u8 interlace;
  u8 reserved_l35;
  u16 hcount_latch;
  u16 vcount_latch;
  u8 hcount_second;
  u8 vcount_second;
  u8 counters_latched;
  u8 reserved_l43;

  // ---- widescreen margins and policies ----
  u16 margin_left;
  u16 margin_right;
  u16 margin_max;
  u8 hud_split;  // bits 0-6 HUD lines, bit 7 HUD always visible
  u8 hud_left_column;
  u8 hud_right_column;
  u8 oam_shift_first;
  u8 oam_shift_count;
  u8 hud_oam_band;
  u8 oam_shift2_first;
  u8 oam_shift2_count;
  u8 bg3_widen;
  u8 ws_layer_mask;
  u8 native_exact_mask;
  u8 mode2_capture;
  u8 mode2_capture_pixels[224][256];
  u8 mode2_capture_palettes[224][256];
  // From here through window_expand_windows the margin setters clear everything.
  u8 layer_clamp_mask;
  u8 layer_mirror_mask;
  u8 layer_repeat_mask;
  u8 clamp_band[2][4];    // [start, end][layer]
  u8 repeat_band[2][4];
  u8 stretch_band[2][4];
  u8 anchor_band[4][2][4];  // [start line, end line, start col, end col][slot][layer]
  u8 margin_gap[2][4];
  u8 world_mirror_line[2][2][4];  // [start, end][slot][layer]
  u16 world_mirror_col[2][2][4];
  u8 elastic_line[2][6][4];  // [start, end][slot][layer]
  u8 elastic_count[6][4];
  u8 elastic_segments[6][4][64];
  u8 viewport_inset[2][4];  // [left, right][layer]
  u8 window_expand_layers;
  u8 window_expand_windows;

  // ---- OAM hints and history ----
  u8 oam_history_on;
  u8 left_hints_on;
  u8 left_hint_mask[16];
  u8 right_hints_on;
  u8 right_hint_mask[16];
  u16 history_line;
  i16 history_x[128];
  u32 history_attr[128];
  u8 history_seen[16];
  u8 history_motion[128];
  // The last pass left every sprite at rest; the next one changes nothing
  // while what it decodes (OAM, its high table, the right margin and hints) is as then.
  u8 history_settled;
  u8 history_right_hints_on;
  u16 history_margin_right;
  u8 history_right_hint_mask[16];
  u8 history_oam[544];

  // ---- renderer caches ----
  u8 mosaic_size_cache;
  u8 brightness_cache;
  u8 line_has_sprites;
  u32 render_flags;

  // ---- line buffers ----
  u16 main_line[kPpuLineColumns];
  u16 sub_line[kPpuLineColumns];
  u16 obj_line[kPpuLineColumns];
  // Names what obj_line holds (ppu_sprite_line_serial). It lives in the record so
  // that a copy of the record put back (a guest scope's rollback) brings its name.
  u64 obj_line_name;
  const PpuExtraObject* extra_objects;
  size_t extra_object_count;
  u16 extra_color_line[kPpuLineColumns];
  u64 obj_key_line[kPpuLineColumns];
  u16 overlay_line[kPpuOverlayCount][kPpuLineColumns];

  PpuOverlayCapture overlay_capture[kPpuOverlayCount];

  // ---- host bindings (kept by reset) ----
  u32 target_pitch;
  u32* target_pixels;
  PpuMode7HdSurface mode7_hd;
  SnesHdFrame* hd_frame_capture;
  SnesHdCapture* hd_capture;
  const u16* vram_view;
  u32 overlay_pitch[kPpuOverlayCount];
  u32* overlay_pixels[kPpuOverlayCount];

  // ---- colour tables ----
  u8 brightness_lut[63];
  u8 half_lut[64];
  u8 mosaic_table[256];

  PpuLineEnhancer line_enhancer;
  void* line_enhancer_ctx;
  u32 vram_changes;
  u32 oam_changes;

  // ---- memories (contiguous, in this order) ----
  u16 cgram[256];
  u16 oam[256];
  u8 oam_high[32];
  u16 vram[32768];
};

extern Ppu* g_ppu;
extern u8 g_snes_ppu_dbg_layer_mask;  // ANDed with TM/TS by every drawer; bit 4 = OBJ
extern u8 g_ppu_wlog_src;             // write-log source: 0 CPU, 1 DMA, 2 HDMA, 3 replay

// ---- ppu.cpp: life cycle, ports, savestate block, latches ----
Ppu* ppu_init();
void ppu_free(Ppu* ppu);
void ppu_reset(Ppu* ppu);
void ppu_saveload(Ppu* ppu, StateStream* s);
u8 ppu_read(Ppu* ppu, u8 reg);
void ppu_write(Ppu* ppu, u8 reg, u8 value);
// A write of CGDATA ($2122), as ppu_write makes it (the raster log keeps no
// data-port writes; the colour change itself is recorded).
void ppu_write_cgram_data(Ppu* ppu, u8 value);
// A write of VMDATAL ($2118) or, with `high`, VMDATAH ($2119), as ppu_write makes it.
void ppu_write_vram_data(Ppu* ppu, bool high, u8 value);
// n bytes written to the data port one after another (a DMA's palette upload).
void ppu_write_cgram_bytes(Ppu* ppu, const u8* bytes, u32 n);
u16 ppu_getVramRemap(u16 address, u8 mode);
// True when a 64-byte register image holds only values the ports can produce
// (10-bit scrolls, 13-bit Mode 7 centre and scrolls, 15-bit fixed colour).
bool ppu_register_image_valid(const u8* image);
void ppu_checkOverscan(Ppu* ppu);
void ppu_handleVblank(Ppu* ppu);
void ppu_capture_ports(Ppu* ppu, PpuPortLatches* out);
void ppu_restore_ports(Ppu* ppu, const PpuPortLatches* in);
void ppu_rb_residue_get(Ppu* ppu, PpuRollbackResidue* out);
void ppu_rb_residue_set(Ppu* ppu, const PpuRollbackResidue* in);
void PpuResetWidescreenOamHistory(Ppu* ppu);
void PpuBeginDrawing(Ppu* ppu, u32* pixels, u32 pitch, u32 render_flags);
void ppu_set_vram_write_log_hook(PpuVramWriteHook hook);
void ppu_setGuestScope(u8 flag);
u8 ppu_guestScope();

// ---- ppu.cpp: widescreen setters ----
void PpuSetExtraSpace(Ppu* ppu, u16 margin);
void PpuSetExtraSpaceCentered(Ppu* ppu, u16 margin);
void PpuSetExtraSideSpace(Ppu* ppu, int left, int right);
void PpuSetWidescreenLineEnhancer(Ppu* ppu, PpuLineEnhancer fn, void* ctx);
void PpuWsSetOamLeftHints(Ppu* ppu, const u8* mask16);
void PpuWsSetOamRightHints(Ppu* ppu, const u8* mask16);
void PpuSetWidescreenLayerMask(Ppu* ppu, int mask);
void PpuSetWidescreenShadowNativeExactMask(Ppu* ppu, int mask);
void PpuSetWidescreenLayerClamp(Ppu* ppu, u8 mask);
void PpuSetWidescreenBg3Widen(Ppu* ppu, u8 line);
void PpuSetWidescreenHudSplit(Ppu* ppu, u8 lines, u8 left_column, u8 right_column);
void PpuSetWidescreenHudAlwaysVisible(Ppu* ppu, bool on);
// Setters for margin policies, HUD sprites, captures and surfaces that other titles use.
struct PpuElasticSegment {
  i16 src_start, src_end;  // native columns 0-256
  i16 dst_start, dst_end;  // screen columns
};
int PpuWsExtraOverride();
void PpuSetWsHudOamBand(Ppu* ppu, u8 line, u8 left_column, u8 right_column);
void PpuSetWsHudOamShift(Ppu* ppu, u8 count);
void PpuSetWsHudOamShiftRange(Ppu* ppu, u8 first, u8 count);
void PpuSetWsHudOamShiftRange2(Ppu* ppu, u8 first, u8 count);
void PpuSetMode2LayerCapture(Ppu* ppu, unsigned layer);
const u8* PpuGetMode2LayerCapture(Ppu* ppu);
const u8* PpuGetMode2Bg1Palette(Ppu* ppu);
void PpuSetWidescreenWindowExpansion(Ppu* ppu, u8 layers, u8 windows);
void PpuSetWidescreenLayerMirror(Ppu* ppu, u8 mask);
void PpuSetWidescreenLayerRepeat(Ppu* ppu, u8 mask);
void PpuSetWidescreenLayerClampBand(Ppu* ppu, u8 layer, u8 start, u8 end);
void PpuSetWidescreenLayerRepeatBand(Ppu* ppu, u8 layer, u8 start, u8 end);
void PpuSetWidescreenLayerStretchBand(Ppu* ppu, u8 layer, u8 start, u8 end);
void PpuSetWidescreenLayerAnchorBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line, u8 start_col, u8 end_col);
void PpuSetWidescreenLayerAnchorBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line, u8 start_col,
                                         u8 end_col);
void PpuSetWidescreenLayerMarginGap(Ppu* ppu, u8 layer, u8 a, u8 b);
void PpuSetWidescreenLayerViewportInset(Ppu* ppu, u8 layer, u8 left, u8 right);
void PpuSetWidescreenLayerWorldMirrorBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line, u16 world_start,
                                          u16 world_end);
void PpuSetWidescreenLayerWorldMirrorBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line,
                                              u16 world_start, u16 world_end);
void PpuSetWidescreenLayerElasticBand(Ppu* ppu, u8 layer, u8 start_line, u8 end_line,
                                      const PpuElasticSegment* segments, u8 count);
void PpuSetWidescreenLayerElasticBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line,
                                          const PpuElasticSegment* segments, u8 count);
bool PpuSetWidescreenLayerElasticSplitBandSlot(Ppu* ppu, u8 slot, u8 layer, u8 start_line, u8 end_line, u16 a,
                                               u16 b, u16 c, u16 d);
bool PpuBindMode7HdSurface(Ppu* ppu, u32* pixels, size_t bytes, size_t pitch, u32 width, u32 height, u32 scale);
void PpuClearOverlayCaptures(Ppu* ppu);
void PpuClearOverlayBindings(Ppu* ppu);
bool PpuBindOverlaySurface(Ppu* ppu, u32 index, u32* pixels, size_t pitch);
bool PpuSetOverlayCapture(Ppu* ppu, u32 index, int x, int y, int w, int h, u8 flags);
bool PpuSetOverlayOamRange(Ppu* ppu, u8 first, u8 count);

// ---- ppu_raster.cpp: raster recorder and write log ----
struct PpuWriteLogEntry {
  u32 frame;
  u16 line;
  u16 reg;
  u8 value;
  u8 source;
};
constexpr int kPpuRasterMaxEntries = 32768;
constexpr u32 kPpuWriteLogSize = 131072;
void ppu_rasterBegin(Ppu* ppu);
void ppu_rasterFieldBoundary();
void ppu_rasterReset();
void ppu_rasterRecord(u16 reg_address, u16 console_line, u8 value);
void ppu_rasterRenderBegin(Ppu* ppu);
void ppu_rasterApplyLine(Ppu* ppu, int line);
bool ppu_rasterTakeHdmaen(u8* out);
// Field boundaries passed since start-up (a driver compares two counts).
u32 ppu_rasterFieldBoundaries();
// While drawing: the HDMAEN the guest had last written when the drawn field began.
bool ppu_rasterRenderFieldHdmaen(u8* out);
void ppu_rasterRenderEnd(Ppu* ppu);
size_t ppu_raster_state_size();
void ppu_raster_state_save(u8* out);
bool ppu_raster_state_valid(const u8* block, size_t n);
bool ppu_raster_state_load(const u8* block, size_t n);
int ppu_rasterDebugDump(char* buf, int size);
void ppu_wlog_note_reg(u16 reg_address, u8 value);
void ppu_wlog_position(u32* frame, u16* line);
int ppu_wlog_collect(u32 frame, PpuWriteLogEntry* out, int max, int* wrapped);
void ppu_wlog_set_line(int line);  // the line stamp that ppu_runLine sets
// Inside ppu_write: log and record one register write (register 0x00-0x3F).
void ppu_raster_note_write(Ppu* ppu, u8 reg, u8 value);
// Inside ppu_write: record a CGRAM word that CGDATA is about to change from `before`
// to `after`, so the frame's drawing can show each line's palette.
void ppu_raster_note_cgram(Ppu* ppu, u8 index, u16 before, u16 after);
// Inside ppu_write_cgram_bytes: `words` whole words written through CGDATA from
// CGRAM index cgram_addr (no word under way), each change recorded as
// ppu_raster_note_cgram records it; leaves cgram_addr and cgram_low as the writes do.
void ppu_raster_write_cgram_words(Ppu* ppu, const u8* bytes, u32 words);

// ---- ppu_render.cpp: visible-line renderer and windows ----
void ppu_runLine(Ppu* ppu, int line);
void ppu_runLineState(Ppu* ppu, int line);
void ppu_drawCapturedLine(Ppu* ppu, int line, bool draw);
void PpuDrawDetachedLine(Ppu* ppu, int line);
void PpuDrawVisibleLine(Ppu* ppu, int line, bool draw, bool live);
// Drops the kept screen lines of this unit (its memory is reset or freed).
void PpuForgetKeptScreenLines(const Ppu* ppu);
void PpuWindows_CalcWithExtra(PpuWindows* out, Ppu* ppu, int layer, int line, int left, int right);
void PpuWindows_Clear(PpuWindows* out, Ppu* ppu, int layer, int line);
void PpuWriteOverlayRenderLine(Ppu* ppu, int index, int line);
// Merge range of the line buffers for the current margin_max: [*begin, *end).
void ppu_merge_range(const Ppu* ppu, int* begin, int* end);
// Sets the merge range of a line buffer to one value.
void ppu_fill_line(const Ppu* ppu, u16* line, u16 value);
void ppu_refresh_brightness(Ppu* ppu);
void ppu_refresh_mosaic(Ppu* ppu);
// First line of the vertical mosaic block that holds `line`; blocks start at
// mosaic_start_line (the first visible line, or line 0 after a MOSAIC write).
int ppu_mosaic_line(const Ppu* ppu, int line);
// Length of the first horizontal mosaic block (size s) of a span starting at column x.
int ppu_mosaic_first_block(const Ppu* ppu, int x, int s);
// The column whose texel a mosaic span starting at column x shows: the first column of
// its native block (a span may start inside one, at a window edge); a margin column is
// its own.
inline int ppu_mosaic_block_column(const Ppu* ppu, int x) { return x >= 0 && x < 256 ? ppu->mosaic_table[x] : x; }
int ppu_detached_line_depth();
// False when the layer stays inside columns 0-255 on this line (mask, policy or band).
bool ppu_layer_widened(const Ppu* ppu, int layer, int line);

// ---- ppu_sprites.cpp: sprites and extra objects ----
void PpuSetExtraObjects(Ppu* ppu, const PpuExtraObject* list, size_t count);
void PpuUpdateWidescreenOamHistory(Ppu* ppu, int line);
void PpuDrawSprites(Ppu* ppu, int line, int screen, bool copy);
// Extra objects of drawn line `line` over screen columns [first_column, first_column + columns);
// the arrays are indexed from the first column. True when any pixel was written.
bool PpuComposeExtraObjects(const PpuExtraObject* list, size_t count, int line, int first_column, int columns,
                            int first_sprite_index, u16* codes, u16* colours, u64* keys);
// Builds obj_line (and the extra-object lines) for a line; sets line_has_sprites.
// During forced blank the line holds no sprites.
void ppu_evaluate_sprites(Ppu* ppu, int line);
// Names the sprite line now in this unit's obj_line: the same nonzero value means
// the same whole obj_line; 0 means it is not known.
inline u64 ppu_sprite_line_serial(const Ppu* ppu) { return ppu->obj_line_name; }
// Drops the kept sprite lines of this unit (its memory is reset or freed).
void PpuForgetKeptSpriteLines(const Ppu* ppu);

// ---- ppu_bg.cpp: background dispatch, Mode 7 and Mode 3 BG1 ----
void PpuDrawBackgrounds(Ppu* ppu, int line, u8 screen);
void PpuDrawBackground_2bpp_policy(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic);
void PpuDrawBackground_4bpp_policy(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic);

// ---- ppu_tiles.cpp: tile layer drawers ----
void PpuDrawBackground_2bpp(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo);
void PpuDrawBackground_2bpp_mosaic(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo);
void PpuDrawBackground_4bpp(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo);
// Drops the kept 4-bit layer lines of this unit (its memory is reset or freed).
void PpuForgetKeptLayerLines(const Ppu* ppu);
void PpuDrawBackground_4bpp_mosaic(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo);
void PpuDrawBackgroundBig(Ppu* ppu, u16* dst, int line, int screen, int layer, int bits, u16 hi, u16 lo, bool mosaic);
void PpuDrawBackground_4bpp_opt(Ppu* ppu, int line, int screen, int layer, u16 hi, u16 lo);
void PpuCaptureBackground_4bpp(Ppu* ppu, int line, int screen, int layer);
// Margin gap of a layer applied to a span list and its source shifts.
void PpuApplyMarginGap(Ppu* ppu, int layer, PpuWindows* spans, i16* shifts);
// World-mirror slot (0-1) or elastic slot (0-5) in force for a layer on a line, or -1.
int PpuWidescreenLayerWorldBandAt(Ppu* ppu, int layer, int line);
int PpuWidescreenLayerElasticBandAt(Ppu* ppu, int layer, int line);
// Layer spans of a screen: the window when TMW/TSW has the layer, else the clear span.
void ppu_layer_spans(PpuWindows* out, Ppu* ppu, int layer, int line, int screen);
bool ppu_layer_enabled(const Ppu* ppu, int layer, int screen);

// ---- ppu_legacy.cpp: whole-line renderer ----
void ppu_draw_whole_line_legacy(Ppu* ppu, int line);
int ppu_resolve_pixel(Ppu* ppu, int x, int line, int screen, int* r, int* g, int* b);
