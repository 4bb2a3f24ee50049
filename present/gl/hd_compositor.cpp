// High-definition layer compositor: owns its programs, textures, staging
// buffers, picture and tilemap caches and timer queries. Runs on the main
// thread with the presenter's context current and leaves the OpenGL state as
// it found it. Refusals return false without drawing; an OpenGL error while
// drawing switches the compositor off for good. The CPU reference at the end
// applies the same pixel rule to the same staged data.
#include "present/gl/hd_compositor.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/snes_hd.h"

namespace {

// Layers of the tilemap array texture, one cache slot each. A frame that needs more than 16
// tilemaps is refused, because each of its tilemaps claims a slot of its own.
constexpr u32 kTilemapSlots = 16;
// Upper bound on picture slots even when the driver offers more array layers. A slot costs 64 KiB
// in the texture and 64 KiB in the CPU copy, so 256 slots take 16 MiB on each side.
constexpr u32 kMaxSourceLayers = 256;
// 32768 16-bit words are 65536 bytes and fill one 256 x 128 layer. Word w sits at column w & 255,
// row w >> 8, which is how the layer program addresses it.
constexpr u32 kPictureWords = 32768;
// The value is at once the texture unit, the index into SnesHdGpu::textures and the index into
// kSamplerNames, so the three must keep one order. kPicture and kTilemaps are array textures; the
// other units use 2D textures.
enum Unit { kNative, kObject, kPalette, kMetadata, kPicture, kTilemaps, kAffine, kOverlay, kCoordinate, kUnits };
const char* const kSamplerNames[kUnits] = {"native_plane",  "object_plane", "palette_plane",
                                           "metadata",      "picture",      "tilemaps",
                                           "affine_plane",  "overlay_plane", "coordinate_plane"};

// ---- the shaders ----

const char* const kVertexSource =
    "void main() {\n"
    "  int i = gl_VertexID;\n"
    "  gl_Position = vec4(vec2(float((i << 1) & 2), float(i & 2)) * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// The layer program. Every integer step matches SnesHdReferenceRender below.
const char* const kLayerSource = R"(
uniform usampler2D native_plane;
uniform usampler2D object_plane;
uniform usampler2D palette_plane;
uniform isampler2D metadata;
uniform usampler2DArray picture;
uniform usampler2DArray tilemaps;
uniform usampler2D affine_plane;
uniform usampler2D overlay_plane;
uniform isampler2D coordinate_plane;
uniform ivec2 requested;
uniform ivec2 output_size;
uniform int scale;
out vec4 frag;

int fdiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int axis_coord(int origin, int step, int row, int x, int sx, int sy) {
  int q = origin + x * step;
  int b = fdiv(q, 256);
  return b + fdiv((q - 256 * b) * scale + sx * step + sy * row, 256 * scale);
}

uint fetch_index(int cx, int cy, int ctrl, ivec4 m, ivec4 o, int pslot) {
  bool outside = cx < 0 || cx > 1023 || cy < 0 || cy > 1023;
  uint tile;
  if (outside && (ctrl & 0x80) != 0) {
    if ((ctrl & 0x40) == 0) return 0u;
    tile = 0u;
  } else if (m.x > 0) {
    int tx = fdiv(cx + o.x, 8) & (m.y - 1);
    int ty = fdiv(cy + o.y, 8) & (m.z - 1);
    tile = texelFetch(tilemaps, ivec3(tx, ty, m.x - 1), 0).r;
  } else {
    int w = ((cy & 1023) >> 3) * 128 + ((cx & 1023) >> 3);
    tile = texelFetch(picture, ivec3(w & 255, w >> 8, pslot), 0).r & 0xFFu;
  }
  int w2 = int(tile) * 64 + (cy & 7) * 8 + (cx & 7);
  return texelFetch(picture, ivec3(w2 & 255, w2 >> 8, pslot), 0).r >> 8;
}

bool applies(int mode, bool inside) { return mode == 3 || (mode == 1 && !inside) || (mode == 2 && inside); }

uint colour_of(uint code, uint object_colour, int line) {
  uint layer = (code >> 8) & 15u;
  if (layer == 4u || layer == 6u) return object_colour;
  return texelFetch(palette_plane, ivec2(int(code & 0xFFu), line), 0).r;
}

int channel(uint m, uint op, int shift, bool clip, bool maths, bool subtract, bool halve, int bright) {
  int v = clip ? 0 : int((m >> shift) & 31u);
  if (maths) {
    int q = int((op >> shift) & 31u);
    v = subtract ? v - q : v + q;
    if (v < 0) v = 0;
    if (halve) v >>= 1;
  }
  if (v > 31) v = 31;
  int e = (v << 3) | (v >> 2);
  return e * bright / 15;
}

#ifdef HD_AFFINE
double affine_value(int line, int k) {
  uvec4 t = texelFetch(affine_plane, ivec2(k >> 1, line), 0);
  return (k & 1) == 0 ? packDouble2x32(t.xy) : packDouble2x32(t.zw);
}

// Axis 0 is x, 1 is y.
int exact_coord(int line, int axis, int x, int sx, int sy) {
  precise double fy = double(sy) / double(scale);
  precise double xs = double(x) + double(sx) / double(scale);
  precise double o = affine_value(line, axis) + affine_value(line, 4 + axis) * fy;
  precise double d = affine_value(line, 2 + axis) + affine_value(line, 6 + axis) * fy;
  precise double v = (o + xs * d) / 256.0;
  return int(floor(v));
}

int plane_coord(int line, int axis, int x, int sx, int sy, int flags, ivec2 c0, ivec2 c1) {
  if ((c0.y & 0x10000) != 0) return c0.x;
  precise double v0 = double(c0.x) * 65536.0 + double(c0.y & 0xFFFF);
  precise double v1 = double(c1.x) * 65536.0 + double(c1.y & 0xFFFF);
  precise double i = v0 * double(scale) + (v1 - v0) * double(sx);
  precise double unit = 65536.0 * double(scale);
  precise double t = floor(i / unit);
  precise double r = i - t * unit;
  if ((flags & 2) == 0 && (r < double(2 * scale) || r >= unit - double(2 * scale))) return exact_coord(line, axis, x, sx, sy);
  return int(t);
}
#endif

void main() {
  ivec2 pix = ivec2(gl_FragCoord.xy);
  uvec2 p = (uvec2(2 * pix + 1) * uvec2(requested)) / uvec2(2 * output_size);
  int col = int(p.x) / scale, line = int(p.y) / scale;
  int sx = int(p.x) % scale, sy = int(p.y) % scale;
  ivec4 cfg = texelFetch(metadata, ivec2(0, line), 0);
  uvec4 obj = texelFetch(object_plane, ivec2(col, line), 0);
  if (scale == 1 || cfg.x == 1 || obj.w != 0u) {
    uint n = texelFetch(native_plane, ivec2(col, line), 0).r;
    frag = vec4(float((n >> 16) & 255u), float((n >> 8) & 255u), float(n & 255u), 255.0) / 255.0;
    return;
  }
  ivec4 a = texelFetch(metadata, ivec2(1, line), 0);
  ivec4 b = texelFetch(metadata, ivec2(2, line), 0);
  ivec4 c = texelFetch(metadata, ivec2(3, line), 0);
  ivec4 m = texelFetch(metadata, ivec2(4, line), 0);
  ivec4 o = texelFetch(metadata, ivec2(5, line), 0);
  int x = b.z + col;
  if (x < b.w || x >= c.x) {
    frag = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  uint vis = obj.z;
  uint idx = 0u;
  if ((vis & 3u) != 0u) {
    int cx, cy;
#ifdef HD_AFFINE
    if (cfg.x == 3) {
      if ((m.w & 1) == 0) {
        cx = exact_coord(line, 0, x, sx, sy);
        cy = exact_coord(line, 1, x, sx, sy);
      } else {
        ivec4 c0 = texelFetch(coordinate_plane, ivec2(col, pix.y), 0);
        ivec4 c1 = texelFetch(coordinate_plane, ivec2(col + 1, pix.y), 0);
        cx = plane_coord(line, 0, x, sx, sy, m.w, c0.xy, c1.xy);
        cy = plane_coord(line, 1, x, sx, sy, m.w, c0.zw, c1.zw);
      }
    } else
#endif
    {
      cx = axis_coord(a.x, a.z, b.x, x, sx, sy);
      cy = axis_coord(a.y, a.w, b.y, x, sx, sy);
    }
    idx = fetch_index(cx, cy, cfg.z, m, o, cfg.y);
  }
  uint bg = idx != 0u ? (0x5000u | idx) : 0x500u;
  uint mainc = (vis & 1u) != 0u ? bg : 0x500u;
  uint subc = (vis & 2u) != 0u ? bg : 0x500u;
  if ((vis & 4u) != 0u && obj.x > mainc) mainc = obj.x;
  if ((vis & 8u) != 0u && obj.x > subc) subc = obj.x;
  bool inside = (vis & 16u) != 0u;
  bool clip = applies((c.z >> 6) & 3, inside);
  uint layer = (mainc >> 8) & 15u;
  bool maths = !applies((c.z >> 4) & 3, inside) && layer < 6u && ((c.w >> int(layer)) & 1) != 0;
  uint mcol = colour_of(mainc, obj.y, line);
  uint op = uint(c.y);
  bool halve = (c.w & 0x40) != 0;
  if (maths && (c.z & 2) != 0) {
    if ((subc & 0xFFu) != 0u) op = colour_of(subc, obj.y, line);
    else halve = false;
  }
  bool subtract = (c.w & 0x80) != 0;
  int r = channel(mcol, op, 0, clip, maths, subtract, halve, cfg.w);
  int g = channel(mcol, op, 5, clip, maths, subtract, halve, cfg.w);
  int bl = channel(mcol, op, 10, clip, maths, subtract, halve, cfg.w);
  uint ov = texelFetch(overlay_plane, ivec2(col, line), 0).r;
  int alpha = int(ov >> 24);
  r = min(255, (r * (255 - alpha) + int((ov >> 16) & 255u) * 255 + 127) / 255);
  g = min(255, (g * (255 - alpha) + int((ov >> 8) & 255u) * 255 + 127) / 255);
  bl = min(255, (bl * (255 - alpha) + int(ov & 255u) * 255 + 127) / 255);
  frag = vec4(float(r), float(g), float(bl), 255.0) / 255.0;
}
)";

// Writes one texel per source column and output row: each axis as a whole part and a 16-bit
// fraction. The floors keep the fraction positive: -0.25 becomes -16384 in 1/65536 units, stored
// as whole -1 and fraction 49152. Bit 16 of the fraction marks a zero step, meaning the coordinate
// does not change along the line.
const char* const kCoordinateSource = R"(
uniform isampler2D metadata;
uniform usampler2D affine_plane;
uniform int requested_height;
uniform int output_height;
uniform int scale;
out ivec4 coord;

double affine_value(int line, int k) {
  uvec4 t = texelFetch(affine_plane, ivec2(k >> 1, line), 0);
  return (k & 1) == 0 ? packDouble2x32(t.xy) : packDouble2x32(t.zw);
}

ivec2 split(double v, double step) {
  precise double f = floor(v * 65536.0);
  precise double w = floor(f / 65536.0);
  int frac = int(f - w * 65536.0);
  if (step == 0.0) frac |= 0x10000;
  return ivec2(int(w), frac);
}

void main() {
  int c = int(gl_FragCoord.x), y = int(gl_FragCoord.y);
  int py = ((2 * y + 1) * requested_height) / (2 * output_height);
  int line = py / scale;
  precise double fy = double(py % scale) / double(scale);
  int x = texelFetch(metadata, ivec2(2, line), 0).z + c;
  precise double ox = affine_value(line, 0) + affine_value(line, 4) * fy;
  precise double oy = affine_value(line, 1) + affine_value(line, 5) * fy;
  precise double dx = affine_value(line, 2) + affine_value(line, 6) * fy;
  precise double dy = affine_value(line, 3) + affine_value(line, 7) * fy;
  precise double X = (ox + double(x) * dx) / 256.0;
  precise double Y = (oy + double(x) * dy) / 256.0;
  coord = ivec4(split(X, dx), split(Y, dy));
}
)";

// ---- CPU-side records ----

struct PictureSlot {
  // A quick filter; a slot counts as a match only after its bytes compare equal too.
  u64 hash;
  // Value of SnesHdGpu::stamp at the last claim. A slot whose stamp equals the current one belongs
  // to the frame being drawn and must not be handed out again.
  u64 stamp;
  // False from the moment a slot is claimed for new content until the upload fills it, so a draw
  // refused in between cannot leave a slot that matches stale bytes.
  bool valid;
  // CPU copy of what the texture layer holds, kept so a new picture can be compared without
  // reading the texture back.
  u16 words[kPictureWords];
};

// Works like PictureSlot, except that the size is part of the match: the same bytes under another
// width form a different map. A map smaller than 1024 x 512 fills the low corner of its layer and
// leaves the rest undefined.
struct TilemapSlot {
  u64 hash;
  u32 width, height;
  u64 stamp;
  bool valid;
  u8* cells;  // kSnesHdTilemapBytes
};

// The CPU copies of a frame's planes, staged for upload (and read by the reference).
struct Staging {
  // Both zero when no buffers are held. Rows are packed without padding, so the width is also the
  // row stride.
  u32 w, h;
  u32* native;
  u32* overlay;
  // Four values per pixel: object entry, object colour, window mask and native mask.
  u16* object;
  // 256 colours for each line, so the palette may change from line to line.
  u16* palette;
  // 24 integers per line, uploaded as six RGBA texels.
  i32* meta;
  // Eight doubles per line carried as raw 32-bit halves, since the texture has no double format;
  // the shader joins them again with packDouble2x32.
  u32* affine;
};

// The OpenGL state the compositor touches. Code that starts changing another piece of state has to
// add it here and to both hd_save and hd_restore.
struct SavedState {
  GLint program, vao, active, viewport[4], scissor[4], unpack_alignment, unpack_row_length, unpack_buffer,
      draw_fbo;
  GLboolean mask[4];
  GLboolean blend, depth, cull, scissor_test, srgb;
  // A texture unit has separate bindings for 2D and 2D array textures, so both are kept for each
  // unit.
  GLint tex2d[kUnits], tex_array[kUnits];
};

}  // namespace

// Allocated with calloc, so a zero object name means "not made yet" and zero sizes mean "no
// storage yet". The struct owns the OpenGL objects and buffers it names; textures returned to
// callers stay owned here.
struct SnesHdGpu {
  // The base program is required. affine_program is 0 when OpenGL 4.0 is unavailable or the build
  // fails, and frames with float lines are then refused. coordinate_program may be 0 on its own:
  // such frames still draw, computing each coordinate exactly per pixel.
  GLuint base_program, affine_program, coordinate_program;
  GLuint vao;
  GLuint textures[kUnits];
  GLuint output_texture, output_fbo, coordinate_fbo;
  u32 output_w, output_h;
  // Size of the coordinate plane's storage. Its width is the frame width plus one, so the last
  // column also has a right neighbour to interpolate towards.
  u32 coordinate_w, coordinate_h;
  u32 planes_w, planes_h;  // size of the defined per-frame planes
  GLint max_texture;
  u32 source_layers;
  Staging stage;  // sized for the current frame
  // caches
  PictureSlot* pictures;  // source_layers slots
  TilemapSlot tilemaps[kTilemapSlots];
  // Incremented before use, so the first draw carries 1 and slots whose stamp is 0 never look
  // claimed.
  u64 stamp;
  // Texture layer for each picture of the current frame, by frame index. It is rebuilt on each
  // draw and read by both staging and upload.
  u32 picture_slot_of[kSnesHdMaxPictures];
  u32 tilemap_slot_of[kSnesHdMaxTilemaps];
  // log line
  u32 last_w, last_h, last_scale;
  int last_mode;
  // Set on an OpenGL error during a draw and not cleared by SnesHdGpuReset; later draws return
  // false at once.
  bool failed;
  // timing
  bool timing;
  // Four sets of three timestamps: before the uploads, after them, and after the draw.
  GLuint queries[12];
  int pending;  // set awaiting its result, -1 when none
  // The frame number each set was recorded for, so a result that arrives late is still reported
  // against the right frame.
  u64 query_frame[4];
  SnesHdGpuStats stats;
};

namespace {

void hd_save(SavedState* s) {
  glGetIntegerv(GL_CURRENT_PROGRAM, &s->program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s->vao);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &s->active);
  glGetIntegerv(GL_VIEWPORT, s->viewport);
  glGetIntegerv(GL_SCISSOR_BOX, s->scissor);
  glGetBooleanv(GL_COLOR_WRITEMASK, s->mask);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &s->unpack_alignment);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &s->unpack_row_length);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &s->unpack_buffer);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s->draw_fbo);
  s->blend = glIsEnabled(GL_BLEND);
  s->depth = glIsEnabled(GL_DEPTH_TEST);
  s->cull = glIsEnabled(GL_CULL_FACE);
  s->scissor_test = glIsEnabled(GL_SCISSOR_TEST);
  s->srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
  for (int u = 0; u < kUnits; u++) {
    glActiveTexture(GL_TEXTURE0 + u);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s->tex2d[u]);
    glGetIntegerv(GL_TEXTURE_BINDING_2D_ARRAY, &s->tex_array[u]);
  }
  // The loop above moved the active unit. The caller's unit was read before the loop and is put
  // back here, so saving alone changes nothing.
  glActiveTexture(GLenum(s->active));
}

void set_enabled(GLenum cap, GLboolean on) {
  if (on) glEnable(cap);
  else glDisable(cap);
}

// Only the draw framebuffer binding is put back, because the compositor never binds a read
// framebuffer. A pass that does so needs more saved state.
void hd_restore(const SavedState* s) {
  for (int u = 0; u < kUnits; u++) {
    glActiveTexture(GL_TEXTURE0 + u);
    glBindTexture(GL_TEXTURE_2D, GLuint(s->tex2d[u]));
    glBindTexture(GL_TEXTURE_2D_ARRAY, GLuint(s->tex_array[u]));
  }
  // Must follow the loop, which selects each unit in turn to rebind its textures.
  glActiveTexture(GLenum(s->active));
  glUseProgram(GLuint(s->program));
  glBindVertexArray(GLuint(s->vao));
  glViewport(s->viewport[0], s->viewport[1], s->viewport[2], s->viewport[3]);
  glScissor(s->scissor[0], s->scissor[1], s->scissor[2], s->scissor[3]);
  glColorMask(s->mask[0], s->mask[1], s->mask[2], s->mask[3]);
  glPixelStorei(GL_UNPACK_ALIGNMENT, s->unpack_alignment);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, s->unpack_row_length);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(s->unpack_buffer));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(s->draw_fbo));
  set_enabled(GL_BLEND, s->blend);
  set_enabled(GL_DEPTH_TEST, s->depth);
  set_enabled(GL_CULL_FACE, s->cull);
  set_enabled(GL_SCISSOR_TEST, s->scissor_test);
  set_enabled(GL_FRAMEBUFFER_SRGB, s->srgb);
}

// Forgets earlier errors, saves the state and sets tightly packed uploads from client memory.
void begin_upload_state(SavedState* saved) {
  while (glGetError() != GL_NO_ERROR) {
  }
  hd_save(saved);
  // With an unpack buffer bound, OpenGL would take the data pointers as offsets into that buffer
  // instead of client addresses.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Tilemap rows are single bytes and may have a width that is no multiple of four; the default
  // alignment of 4 would then skip bytes between rows.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Head and body are passed as two strings that OpenGL joins. The #version line must come before
// other code, so it has to be in the head; the same body can then be built for two language
// versions. Returns 0 on failure, after printing the log.
GLuint compile(GLenum stage, const char* head, const char* body) {
  const GLuint sh = glCreateShader(stage);
  const char* src[2] = {head, body};
  glShaderSource(sh, 2, src, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048];
    glGetShaderInfoLog(sh, sizeof(log), nullptr, log);
    fprintf(stderr, "SNES HD GPU shader: %s\n", log);
    glDeleteShader(sh);
    return 0;
  }
  return sh;
}

// hd_program_source: both stages under one version header; 0 when a stage
// does not compile or the program does not link.
GLuint hd_program_source(const char* head, const char* fragment) {
  const GLuint vs = compile(GL_VERTEX_SHADER, head, kVertexSource);
  const GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, head, fragment) : 0;
  GLuint prog = 0;
  if (vs && fs) {
    prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
      glDeleteProgram(prog);
      prog = 0;
    }
  }
  // A shader attached to a linked program is only marked here and goes away together with the
  // program, so deleting it now leaves the program usable.
  if (vs) glDeleteShader(vs);
  if (fs) glDeleteShader(fs);
  return prog;
}

// hd_image: a sub-image update when the size is the defined one, else a new image.
void hd_image(GLuint tex, GLint internal, u32 w, u32 h, GLenum format, GLenum type, const void* data, bool defined) {
  // Binds to whichever unit is active, so callers select a scratch unit first. The old image keeps
  // its storage when defined is true, which requires the same size and format as before.
  glBindTexture(GL_TEXTURE_2D, tex);
  if (defined) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), format, type, data);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, internal, GLsizei(w), GLsizei(h), 0, format, type, data);
    // Integer textures are incomplete with linear filtering, and the default minifying filter
    // expects mipmaps. Without these two settings the fetches would give undefined values.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero
// itself is rejected.
bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

// The reset to an empty Staging makes a second call harmless, and the zero size makes the next
// alloc_staging allocate afresh.
void free_staging(Staging* s) {
  free(s->native);
  free(s->overlay);
  free(s->object);
  free(s->palette);
  free(s->meta);
  free(s->affine);
  *s = Staging{};
}

// All six buffers for w x h, or false with none.
bool alloc_planes(Staging* s, u32 w, u32 h) {
  // Bytes per pixel are 4, 4 and 8; bytes per line are 512 for 256 palette words, 96 for 24
  // integers and 64 for eight doubles. At 256 x 224 the native plane takes 229376 bytes and the
  // object plane 458752.
  const size_t px = size_t(w) * h;
  *s = Staging{w,
               h,
               static_cast<u32*>(malloc(px * 4)),
               static_cast<u32*>(malloc(px * 4)),
               static_cast<u16*>(malloc(px * 8)),
               static_cast<u16*>(malloc(size_t(h) * 512)),
               static_cast<i32*>(malloc(size_t(h) * 96)),
               static_cast<u32*>(malloc(size_t(h) * 64))};
  if (s->native && s->overlay && s->object && s->palette && s->meta && s->affine) return true;
  free_staging(s);
  return false;
}

// Buffers are reused only for exactly the same size. New ones are allocated before the old are
// freed, so a failure leaves g->stage complete and matching its recorded size.
bool alloc_staging(SnesHdGpu* g, u32 w, u32 h) {
  if (g->stage.w == w && g->stage.h == h) return true;
  Staging fresh;
  if (!alloc_planes(&fresh, w, h)) return false;  // the old buffers stay
  free_staging(&g->stage);
  g->stage = fresh;
  return true;
}

// The per-line affine flags: 1 when the coordinate plane may be interpolated,
// 3 when the line is also exact at this scale.
int affine_flags(const SnesHdLine& l, u32 scale, bool have_coordinates) {
  // 0 sends the shader to exact_coord for each pixel, which does not need the coordinate plane.
  if (l.kind != kSnesHdLineMode7Float || !have_coordinates) return 0;
  const f64* a = l.m7Affine;
  // Bounds the step per column: the position within a line is below 1, so the step cannot exceed
  // the sum of the two magnitudes, here 65536/256 = 256 texels. The negated form also rejects NaN,
  // for which each comparison is false.
  if (!(std::fabs(a[2]) + std::fabs(a[6]) < 65536.0 && std::fabs(a[3]) + std::fabs(a[7]) < 65536.0)) return 0;
  for (int i = 0; i < 8; i++)
    if (a[i] != std::floor(a[i])) return 1;
  // With whole-number inputs and a power-of-two scale up to 64, a coordinate needs at most 6
  // fraction bits for the scale and 8 for the division by 256. These 14 bits fit the plane's 16,
  // so nothing is lost and plane_coord may skip its exact recheck.
  return power_of_two(scale) ? 3 : 1;
}


// Turns the frame into the packed planes that both renderers read. Null native or overlay means
// the line's own row is used. Pitches are in bytes, hence the detour through u8 pointers, and
// source padding is dropped.
void stage_frame(const SnesHdView& v, u32 scale, bool have_coordinates, const u32* native, size_t native_pitch,
                 const u32* overlay, size_t overlay_pitch, const u32* picture_slot, const u32* tilemap_slot,
                 const Staging& s) {
  const u32 W = v.width;
  for (u32 k = 0; k < v.lineCount; k++) {
    const SnesHdLine& l = v.lines[k];
    const u32* nrow = native ? reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(native) + k * native_pitch)
                             : l.pixels;
    const u32* orow = overlay
                          ? reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(overlay) + k * overlay_pitch)
                          : l.overlay;
    memcpy(s.native + size_t(k) * W, nrow, size_t(W) * 4);
    memcpy(s.overlay + size_t(k) * W, orow, size_t(W) * 4);
    memcpy(s.palette + size_t(k) * 256, l.cgram, 512);
    u16* ob = s.object + size_t(k) * W * 4;
    // Interleaves four per-pixel arrays so that the shader gets them with a single fetch.
    for (u32 i = 0; i < W; i++) {
      ob[i * 4 + 0] = l.objEntries[i];
      ob[i * 4 + 1] = l.objColors[i];
      ob[i * 4 + 2] = l.windowMask[i];
      ob[i * 4 + 3] = l.nativeMask[i];
    }
    i32* m = s.meta + size_t(k) * 24;
    // The picture index is used as an array index only for the layered kinds; other lines store
    // slot 0, which the native path never reads.
    const bool layered = l.kind >= kSnesHdLineMode7;
    // The order is a contract with the shader and reference_pixel, which read six groups of four:
    // cfg, a, b, c, m, o. Tilemap numbers are one-based on both sides, with 0 for none: l.tilemap
    // 1 in slot 5 is stored as 6, and the shader reads layer 6 - 1.
    const i32 rows[24] = {
        l.kind, i32(layered ? picture_slot[l.picture] : 0), l.m7sel, l.brightness,
        l.m7Origin[0], l.m7Origin[1], l.m7StepX[0], l.m7StepX[1],
        l.m7StepY[0], l.m7StepY[1], l.screenX, l.leftEdge,
        l.rightEdge, l.fixedColor, l.cgwsel, l.cgadsub,
        i32(l.tilemap ? tilemap_slot[l.tilemap - 1] + 1 : 0),
        i32(l.tilemap ? v.tilemaps[l.tilemap - 1]->width : 0),
        i32(l.tilemap ? v.tilemaps[l.tilemap - 1]->height : 0),
        affine_flags(l, scale, have_coordinates),
        l.tilemapOffset[0], l.tilemapOffset[1], 0, 0,
    };
    memcpy(m, rows, sizeof(rows));
    memcpy(s.affine + size_t(k) * 16, l.m7Affine, 64);
  }
}

bool has_affine_line(const SnesHdView& v) {
  for (u32 k = 0; k < v.lineCount; k++)
    if (v.lines[k].kind == kSnesHdLineMode7Float) return true;
  return false;
}

// A null buffer passes, since its pitch is never used. Otherwise a row must hold the whole width:
// 256 pixels need at least 1024 bytes.
bool pitch_ok(const u32* buffer, size_t pitch, u32 width) { return !buffer || pitch >= size_t(width) * 4; }

// Collects the pending set into the stats. Without wait it gives up quietly when the result is not
// there yet, so drawing never stalls on it; with wait, reading the results blocks until the GPU
// has passed the last timestamp.
void poll_timing(SnesHdGpu* g, bool wait) {
  if (!g->timing || g->pending < 0) return;
  const GLuint* q = g->queries + g->pending * 3;
  GLint ready = 0;
  // The third timestamp is issued last, so once it is available the first two are as well.
  if (!wait) glGetQueryObjectiv(q[2], GL_QUERY_RESULT_AVAILABLE, &ready);
  if (!wait && !ready) return;
  GLuint64 t[3];
  for (int k = 0; k < 3; k++) glGetQueryObjectui64v(q[k], GL_QUERY_RESULT, &t[k]);
  g->stats.gpu_upload_ns = t[1] - t[0];
  g->stats.gpu_draw_ns = t[2] - t[1];
  g->stats.timed_frame = g->query_frame[g->pending];
  g->pending = -1;
}

}  // namespace

SnesHdGpu* SnesHdGpuCreate() {
  if (epoxy_gl_version() < 33) return nullptr;
  GLint max_tex = 0, layers = 0, units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &layers);
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  // Each bound has a user: 1024 is the width of a tilemap layer, 16 the number of tilemap slots,
  // and 9 the number of samplers in kUnits.
  if (max_tex < 1024 || layers < 16 || units < 9) return nullptr;
  SnesHdGpu* g = static_cast<SnesHdGpu*>(calloc(1, sizeof(SnesHdGpu)));
  if (!g) return nullptr;
  g->max_texture = max_tex;
  g->source_layers = u32(layers) < kMaxSourceLayers ? u32(layers) : kMaxSourceLayers;
  // 0 is a valid set number, so the calloc value would wrongly announce a pending result.
  g->pending = -1;
  g->pictures = static_cast<PictureSlot*>(calloc(g->source_layers, sizeof(PictureSlot)));
  bool ok = g->pictures != nullptr;
  for (TilemapSlot& t : g->tilemaps) {
    t.cells = static_cast<u8*>(malloc(kSnesHdTilemapBytes));
    ok = ok && t.cells;
  }
  if (ok) g->base_program = hd_program_source("#version 330 core\n", kLayerSource);
  if (ok && g->base_program && epoxy_gl_version() >= 40) {
    g->affine_program = hd_program_source("#version 400 core\n#define HD_AFFINE 1\n", kLayerSource);
    // Only affine frames use the coordinate plane, so its program is pointless without the affine
    // one. If it fails to build, creation still succeeds.
    if (g->affine_program) g->coordinate_program = hd_program_source("#version 400 core\n", kCoordinateSource);
  }
  if (!ok || !g->base_program) {
    SnesHdGpuDestroy(g);
    return nullptr;
  }
  SavedState saved;
  begin_upload_state(&saved);
  glGenTextures(kUnits, g->textures);
  glGenVertexArrays(1, &g->vao);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D_ARRAY, g->textures[kPicture]);
  // Storage for the whole array is made once without data; draws then replace single layers. The
  // per-frame planes get their storage at the first draw, when their size is known.
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R16UI, 256, 128, GLsizei(g->source_layers), 0, GL_RED_INTEGER,
               GL_UNSIGNED_SHORT, nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D_ARRAY, g->textures[kTilemaps]);
  glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_R8UI, 1024, 512, kTilemapSlots, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE,
               nullptr);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Timer queries are optional.
  if (epoxy_has_gl_extension("GL_ARB_timer_query") || epoxy_gl_version() >= 33) {
    glGenQueries(12, g->queries);
    g->timing = true;
  }
  // Read before the state is restored, so it covers the allocations above, such as running out of
  // memory for the arrays.
  const bool gl_error = glGetError() != GL_NO_ERROR;
  hd_restore(&saved);
  if (gl_error) {
    SnesHdGpuDestroy(g);
    return nullptr;
  }
  g->stats.timing = g->timing;
  // 65536 bytes per picture layer plus 16 tilemap layers of 1024 x 512 bytes, which is 8 MiB. With
  // 256 source layers this gives 24 MiB; the per-frame planes are not counted.
  g->stats.resident_bytes = u64(g->source_layers) * 65536 + (8u << 20);
  fprintf(stderr, "SNES HD GPU available: %s, max texture%u, source layers%u\n",
          reinterpret_cast<const char*>(glGetString(GL_RENDERER)), unsigned(max_tex), g->source_layers);
  return g;
}

// Forgets the cached pictures and tilemaps, so the next frame uploads everything it uses.
// Textures, programs and the stamp counter stay as they are.
void SnesHdGpuReset(SnesHdGpu* g) {
  if (!g) return;
  for (u32 i = 0; i < g->source_layers; i++) g->pictures[i].valid = false, g->pictures[i].stamp = 0;
  for (TilemapSlot& t : g->tilemaps) t.valid = false, t.stamp = 0;
}

void SnesHdGpuDestroy(SnesHdGpu* g) {
  if (!g) return;
  SnesHdGpuReset(g);
  // The names are generated in one call, so the first one tells whether the whole set exists.
  if (g->textures[0]) glDeleteTextures(kUnits, g->textures);
  if (g->vao) glDeleteVertexArrays(1, &g->vao);
  if (g->base_program) glDeleteProgram(g->base_program);
  if (g->affine_program) glDeleteProgram(g->affine_program);
  if (g->coordinate_program) glDeleteProgram(g->coordinate_program);
  if (g->output_fbo) glDeleteFramebuffers(1, &g->output_fbo);
  if (g->coordinate_fbo) glDeleteFramebuffers(1, &g->coordinate_fbo);
  if (g->output_texture) glDeleteTextures(1, &g->output_texture);
  if (g->timing) glDeleteQueries(12, g->queries);
  free_staging(&g->stage);
  free(g->pictures);
  for (TilemapSlot& t : g->tilemaps) free(t.cells);
  free(g);
}

bool SnesHdGpuSupportsAffine(const SnesHdGpu* g) { return g && g->affine_program; }

// Finds the largest halving of the full raster that fits the texture limit and the budget. Both
// sides shrink together, which roughly keeps the aspect ratio. On false the outputs are not
// written.
bool SnesHdTargetSize(u32 width, u32 lines, u32 scale, u64 budget, u32 max_texture, u32* out_w, u32* out_h) {
  u64 w = u64(scale) * width, h = u64(scale) * lines;
  // A row costs w * 4 bytes of target plus (width + 1) * 16 bytes of coordinate plane. For 256 x
  // 224 at scale 4 with a budget of 4000000, 1024 x 896 needs 7354368 bytes and is halved; 512 x
  // 448 needs 2759680 and is taken.
  while (w > max_texture || h > max_texture || (u64(width) * 16 + w * 4 + 16) * h > budget) {
    if (w == 1 && h == 1) return false;
    // Stops each side at 1, since 1 / 2 would give 0. The longer side can go on shrinking after
    // the other has reached 1.
    w = w < 3 ? 1 : w / 2;
    h = h < 3 ? 1 : h / 2;
  }
  *out_w = u32(w);
  *out_h = u32(h);
  return true;
}

// Answers what size SnesHdGpuRender would choose without visible samples, using the same limits
// and the same sizing function, but touches no OpenGL state.
bool SnesHdGpuAdmit(const SnesHdGpu* g, u32 width, u32 height, u32 scale, u64 budget, u32* out_w, u32* out_h) {
  if (!g || !out_w || !out_h || budget <= 3 || scale < 1 || scale > 64 || width < 1 || width > 1024 || height < 1 ||
      height > 512)
    return false;
  return SnesHdTargetSize(width, height, scale, budget, u32(g->max_texture), out_w, out_h);
}

// Gives the latest figures. The GPU times can belong to an earlier frame than the other fields;
// timed_frame tells which one.
bool SnesHdGpuReadStats(SnesHdGpu* g, bool wait, SnesHdGpuStats* stats) {
  if (!g || !stats) return false;
  poll_timing(g, wait);
  *stats = g->stats;
  return true;
}

// Draws into the framebuffer bound by the caller, in four stages: checks and slot claims, staging,
// uploads, then one or two full-target passes. The refusals come before the state is saved, so
// they leave nothing to undo.
bool SnesHdGpuDrawLayers(SnesHdGpu* g, const SnesHdFrame* frame, u32 scale, u32 out_w, u32 out_h,
                         const u32* native, size_t native_pitch, const u32* overlay, size_t overlay_pitch) {
  SnesHdView v;
  if (!g || g->failed || !SnesHdFrameView(frame, &v)) return false;
  if (!out_w || !out_h || out_w > u32(g->max_texture) || out_h > u32(g->max_texture)) return false;
  if (scale < 1 || scale > 64 || v.pictureCount > g->source_layers) return false;
  if (v.width < 1 || v.width > 1024 || v.lineCount < 1 || v.lineCount > 512) return false;
  if (!pitch_ok(native, native_pitch, v.width) || !pitch_ok(overlay, overlay_pitch, v.width)) return false;
  const bool affine = has_affine_line(v);
  if (affine && !g->affine_program) return false;
  if (!alloc_staging(g, v.width, v.lineCount)) return false;

  poll_timing(g, false);
  // A new value per attempt marks which slots this frame has claimed.
  const u64 stamp = ++g->stamp;

  // Picture slots: equal pictures keep their slot; the others take slots not used by this frame.
  bool upload_picture[kSnesHdMaxPictures] = {};
  for (u32 i = 0; i < v.pictureCount; i++) {
    const SnesHdPicture* p = v.pictures[i];
    // Marks a picture without a slot yet; the second pass handles those.
    g->picture_slot_of[i] = ~0u;
    for (u32 s = 0; s < g->source_layers; s++) {
      PictureSlot& slot = g->pictures[s];
      // The stamp test keeps a slot claimed by this frame from being shared, so two equal pictures
      // in one frame take two slots. The hash is compared first to spare the 64 KiB comparison.
      if (slot.valid && slot.stamp != stamp && slot.hash == p->hash && !memcmp(slot.words, p->vram, 65536)) {
        slot.stamp = stamp;
        g->picture_slot_of[i] = s;
        break;
      }
    }
  }
  // A separate pass, because matches must be settled first: placing a new picture at once could
  // overwrite a slot that a later picture of the same frame would have matched. s never moves
  // back, since slots behind it are claimed.
  for (u32 i = 0, s = 0; i < v.pictureCount; i++) {
    if (g->picture_slot_of[i] != ~0u) continue;
    while (s < g->source_layers && g->pictures[s].stamp == stamp) s++;
    if (s == g->source_layers) return false;
    PictureSlot& slot = g->pictures[s];
    slot.stamp = stamp;
    slot.valid = false;  // filled at upload
    g->picture_slot_of[i] = s;
    upload_picture[i] = true;
  }
  bool upload_tilemap[kSnesHdMaxTilemaps] = {};
  // The same two passes as for pictures, with width and height added to the match.
  for (u32 i = 0; i < v.tilemapCount; i++) {
    const SnesHdTilemap* t = v.tilemaps[i];
    g->tilemap_slot_of[i] = ~0u;
    for (u32 s = 0; s < kTilemapSlots; s++) {
      TilemapSlot& slot = g->tilemaps[s];
      if (slot.valid && slot.stamp != stamp && slot.hash == t->hash && slot.width == t->width &&
          slot.height == t->height && !memcmp(slot.cells, t->cells, size_t(t->width) * t->height)) {
        slot.stamp = stamp;
        g->tilemap_slot_of[i] = s;
        break;
      }
    }
  }
  for (u32 i = 0, s = 0; i < v.tilemapCount; i++) {
    if (g->tilemap_slot_of[i] != ~0u) continue;
    while (s < kTilemapSlots && g->tilemaps[s].stamp == stamp) s++;
    if (s == kTilemapSlots) return false;
    g->tilemaps[s].stamp = stamp;
    g->tilemaps[s].valid = false;
    g->tilemap_slot_of[i] = s;
    upload_tilemap[i] = true;
  }

  // Without the coordinate program the flags are staged as 0, and the affine program never reads
  // the coordinate plane.
  const bool coordinates = affine && g->coordinate_program;
  stage_frame(v, scale, coordinates, native, native_pitch, overlay, overlay_pitch, g->picture_slot_of,
              g->tilemap_slot_of, g->stage);

  SavedState saved;
  begin_upload_state(&saved);
  // The four sets rotate, so the queries written now were last used four drawn frames ago and are
  // unlikely to be still in flight.
  const int set = int(g->stats.frames % 4);
  if (g->timing) glQueryCounter(g->queries[set * 3 + 0], GL_TIMESTAMP);

  u64 bytes = 0;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D_ARRAY, g->textures[kPicture]);
  for (u32 i = 0; i < v.pictureCount; i++) {
    if (!upload_picture[i]) continue;
    PictureSlot& slot = g->pictures[g->picture_slot_of[i]];
    // The CPU copy, the hash and the texture layer must change together; later frames trust the
    // copy to say what the layer holds.
    memcpy(slot.words, v.pictures[i]->vram, 65536);
    slot.hash = v.pictures[i]->hash;
    slot.valid = true;
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(g->picture_slot_of[i]), 256, 128, 1, GL_RED_INTEGER,
                    GL_UNSIGNED_SHORT, slot.words);
    bytes += 65536;
  }
  glBindTexture(GL_TEXTURE_2D_ARRAY, g->textures[kTilemaps]);
  for (u32 i = 0; i < v.tilemapCount; i++) {
    if (!upload_tilemap[i]) continue;
    const SnesHdTilemap* t = v.tilemaps[i];
    TilemapSlot& slot = g->tilemaps[g->tilemap_slot_of[i]];
    memcpy(slot.cells, t->cells, size_t(t->width) * t->height);
    slot.hash = t->hash;
    slot.width = t->width;
    slot.height = t->height;
    slot.valid = true;
    glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, GLint(g->tilemap_slot_of[i]), GLsizei(t->width),
                    GLsizei(t->height), 1, GL_RED_INTEGER, GL_UNSIGNED_BYTE, slot.cells);
    bytes += u64(t->width) * t->height;
  }
  glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
  const u32 W = v.width, H = v.lineCount;
  // The per-frame planes share one width and height, so a single test decides between updating
  // them in place and giving them new storage.
  const bool defined = g->planes_w == W && g->planes_h == H;
  hd_image(g->textures[kNative], GL_R32UI, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, g->stage.native, defined);
  hd_image(g->textures[kObject], GL_RGBA16UI, W, H, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, g->stage.object, defined);
  hd_image(g->textures[kPalette], GL_R16UI, 256, H, GL_RED_INTEGER, GL_UNSIGNED_SHORT, g->stage.palette, defined);
  hd_image(g->textures[kMetadata], GL_RGBA32I, 6, H, GL_RGBA_INTEGER, GL_INT, g->stage.meta, defined);
  hd_image(g->textures[kAffine], GL_RGBA32UI, 4, H, GL_RGBA_INTEGER, GL_UNSIGNED_INT, g->stage.affine, defined);
  hd_image(g->textures[kOverlay], GL_R32UI, W, H, GL_RED_INTEGER, GL_UNSIGNED_INT, g->stage.overlay, defined);
  g->planes_w = W;
  g->planes_h = H;
  bytes += u64(H) * 672 + u64(W) * H * 16;
  if (g->timing) glQueryCounter(g->queries[set * 3 + 1], GL_TIMESTAMP);

  GLint target_fbo = 0;
  // The caller's target, remembered because the coordinate pass binds its own framebuffer in
  // between.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target_fbo);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  // The shader writes finished colour values; sRGB encoding on write would change them.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // The vertex stage works from gl_VertexID alone, but a core profile still requires a bound
  // vertex array.
  glBindVertexArray(g->vao);
  for (int u = 0; u < kUnits; u++) {
    glActiveTexture(GL_TEXTURE0 + u);
    if (u == kPicture || u == kTilemaps) glBindTexture(GL_TEXTURE_2D_ARRAY, g->textures[u]);
    else glBindTexture(GL_TEXTURE_2D, g->textures[u]);
  }
  glActiveTexture(GL_TEXTURE0);

  // First pass, for affine frames: fills the coordinate plane that the layer program then
  // interpolates. Its rows are output rows, so it must be as high as the target.
  if (coordinates) {
    if (!g->coordinate_fbo) glGenFramebuffers(1, &g->coordinate_fbo);
    glActiveTexture(GL_TEXTURE0 + kCoordinate);
    if (g->coordinate_w != W + 1 || g->coordinate_h != out_h) {
      // Applies to the coordinate texture, which the loop above left bound on this unit.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32I, GLsizei(W + 1), GLsizei(out_h), 0, GL_RGBA_INTEGER, GL_INT, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      g->coordinate_w = W + 1;
      g->coordinate_h = out_h;
    }
    glBindTexture(GL_TEXTURE_2D, 0);  // not sampled while it is drawn into
    glActiveTexture(GL_TEXTURE0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g->coordinate_fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g->textures[kCoordinate], 0);
    glViewport(0, 0, GLsizei(W + 1), GLsizei(out_h));
    const GLuint cp = g->coordinate_program;
    glUseProgram(cp);
    glUniform1i(glGetUniformLocation(cp, "metadata"), kMetadata);
    glUniform1i(glGetUniformLocation(cp, "affine_plane"), kAffine);
    glUniform1i(glGetUniformLocation(cp, "requested_height"), GLint(H * scale));
    glUniform1i(glGetUniformLocation(cp, "output_height"), GLint(out_h));
    glUniform1i(glGetUniformLocation(cp, "scale"), GLint(scale));
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(target_fbo));
    glActiveTexture(GL_TEXTURE0 + kCoordinate);
    // Back on its unit for sampling, now that the plane is no longer the render target.
    glBindTexture(GL_TEXTURE_2D, g->textures[kCoordinate]);
    glActiveTexture(GL_TEXTURE0);
  }

  const GLuint prog = affine ? g->affine_program : g->base_program;
  glUseProgram(prog);
  // A sampler the program does not use has location -1, which glUniform1i ignores, so one loop
  // serves both programs.
  for (int u = 0; u < kUnits; u++) glUniform1i(glGetUniformLocation(prog, kSamplerNames[u]), u);
  glUniform2i(glGetUniformLocation(prog, "requested"), GLint(W * scale), GLint(H * scale));
  glUniform2i(glGetUniformLocation(prog, "output_size"), GLint(out_w), GLint(out_h));
  glUniform1i(glGetUniformLocation(prog, "scale"), GLint(scale));
  glViewport(0, 0, GLsizei(out_w), GLsizei(out_h));
  // Three vertices give one triangle with corners (-1,-1), (3,-1) and (-1,3). It covers the whole
  // viewport without the inner edge that two triangles would have.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  if (g->timing) {
    glQueryCounter(g->queries[set * 3 + 2], GL_TIMESTAMP);
    // Replaces a set that was still waiting, so under a slow GPU some frames are never reported.
    g->pending = set;
    g->query_frame[set] = g->stats.frames + 1;
  }
  // Read before restoring, so an error here stems from this draw: earlier errors were cleared in
  // begin_upload_state.
  const GLenum err = glGetError();
  hd_restore(&saved);
  if (err != GL_NO_ERROR) {
    g->failed = true;
    fprintf(stderr, "SNES HD GPU error0x%x; native fallback\n", unsigned(err));
    return false;
  }
  g->stats.frames++;
  g->stats.upload_bytes = bytes;
  g->stats.raster_width = W * scale;
  g->stats.raster_height = H * scale;
  g->stats.target_width = out_w;
  g->stats.target_height = out_h;
  g->stats.target_bytes = u64(out_w) * out_h * 4;
  return true;
}

// Uses the frame's own native and overlay rows and draws into the bound framebuffer. The result is
// dropped, so a caller that must react to a refusal needs SnesHdGpuDrawLayers.
void SnesHdGpuDraw(SnesHdGpu* g, const SnesHdFrame* frame, u32 scale, u32 width, u32 height) {
  SnesHdGpuDrawLayers(g, frame, scale, width, height, nullptr, 0, nullptr, 0);
}

// Draws into a texture owned by the compositor. With visible_samples the caller's size is taken as
// it is or refused; otherwise the size comes from SnesHdTargetSize.
bool SnesHdGpuRender(SnesHdGpu* g, const SnesHdFrame* frame, u32 scale, u32 target_width, u32 target_height,
                     bool visible_samples, u64 budget, const u32* native, size_t native_pitch, const u32* overlay,
                     size_t overlay_pitch, SnesHdGpuResult* result) {
  SnesHdView v;
  if (!g || !result || !SnesHdFrameView(frame, &v) || budget <= 3 || scale < 1 || scale > 64) return false;
  if (v.width < 1 || v.width > 1024 || v.lineCount < 1 || v.lineCount > 512) return false;
  u32 w = 0, h = 0;
  if (!SnesHdTargetSize(v.width, v.lineCount, scale, budget, u32(g->max_texture), &w, &h)) return false;
  if (visible_samples) {
    w = target_width;
    h = target_height;
    if (!w || !h || w > u32(g->max_texture) || h > u32(g->max_texture) ||
        (u64(v.width) * 16 + u64(w) * 4 + 16) * h > budget)
      return false;
  }
  while (glGetError() != GL_NO_ERROR) {
  }
  SavedState saved;
  // SnesHdGpuDrawLayers saves and restores as well, but that returns to the output framebuffer
  // bound below; this outer copy brings back the caller's state.
  hd_save(&saved);
  if (!g->output_texture) glGenTextures(1, &g->output_texture);
  if (!g->output_fbo) glGenFramebuffers(1, &g->output_fbo);
  // Storage is replaced only when the size changes, so repeated frames reuse the same texture.
  if (g->output_w != w || g->output_h != h) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g->output_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g->output_w = w;
    g->output_h = h;
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g->output_fbo);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g->output_texture, 0);
  if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
    hd_restore(&saved);
    return false;
  }
  const bool drawn = SnesHdGpuDrawLayers(g, frame, scale, w, h, native, native_pitch, overlay, overlay_pitch);
  hd_restore(&saved);
  if (!drawn) return false;
  const int mode = visible_samples ? 1 : 0;
  // Logs a change of size, scale or mode once instead of once per frame.
  if (w != g->last_w || h != g->last_h || scale != g->last_scale || mode != g->last_mode) {
    fprintf(stderr, "[snes-hd] mode=%s requested=%ux raster=%ux%u target=%ux%u bytes=%llu\n",
            visible_samples ? "visible-samples" : "full-target", scale, v.width * scale, v.lineCount * scale, w, h,
            (unsigned long long)(u64(w) * h * 4));
    g->last_w = w, g->last_h = h, g->last_scale = scale, g->last_mode = mode;
  }
  // Lent to the caller: the next render draws over it and may change its size, and
  // SnesHdGpuDestroy deletes it.
  result->texture = g->output_texture;
  result->width = w;
  result->height = h;
  result->visible_samples = visible_samples;
  return true;
}

// ---- the pixel rule on the CPU ----

namespace {

// Borrows everything: the view, the picture and tilemap arrays, and the staging buffers, whose
// pointers are copied. It must not be used after the staging is freed.
struct RefFrame {
  const SnesHdView* v;
  Staging s;
  u32 scale;
  const SnesHdPicture* const* pictures;  // by frame picture index (slot = index here)
  const SnesHdTilemap* const* tilemaps;
};

// Rounds towards minus infinity for positive b, where C++ division rounds towards zero: fdiv(-1,
// 8) is -1, not 0. Coordinates left of or above the origin depend on it.
inline i32 fdiv(i32 a, i32 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Coordinates are in 1/256 texel. The whole part is split off before scaling to keep the products
// small. With origin 0, step 128, row 0, x 3, sx 1 and scale 2: q is 384, b is 1, the rest is 256
// + 128 = 384, below 512, so the result is 1, the floor of 1.75.
i32 axis_coord(i32 origin, i32 step, i32 row, i32 x, i32 sx, i32 sy, i32 scale) {
  const i32 q = origin + x * step;
  const i32 b = fdiv(q, 256);
  return b + fdiv((q - 256 * b) * scale + sx * step + sy * row, 256 * scale);
}

// Returns the colour index at a texel, 0 meaning transparent. A picture word carries a tile number
// in its low byte and a texel in its high byte, so the same words serve two lookups. Bit 0x80 of
// ctrl stops wrapping outside 0..1023; bit 0x40 then selects tile 0 instead of transparent.
u32 fetch_index(const RefFrame& f, i32 cx, i32 cy, i32 ctrl, const i32* m, const i32* o, i32 pslot) {
  const u16* pic = f.pictures[pslot]->vram;
  const bool outside = cx < 0 || cx > 1023 || cy < 0 || cy > 1023;
  u32 tile;
  if (outside && (ctrl & 0x80)) {
    if (!(ctrl & 0x40)) return 0;
    tile = 0;
  } else if (m[0] > 0) {
    const SnesHdTilemap* t = f.tilemaps[m[0] - 1];
    // The masks wrap correctly only for power-of-two sizes. With fdiv, coordinate -1 falls in tile
    // -1, which the mask turns into the last column or row.
    const i32 tx = fdiv(cx + o[0], 8) & (m[1] - 1), ty = fdiv(cy + o[1], 8) & (m[2] - 1);
    tile = t->cells[size_t(ty) * t->width + tx];
  } else {
    const i32 w = ((cy & 1023) >> 3) * 128 + ((cx & 1023) >> 3);
    tile = pic[w] & 0xFF;
  }
  // Each tile takes 64 words, eight per row. At cx 10, cy 20 the map word is 2 * 128 + 1 = 257; if
  // it names tile 5, the texel is at 5 * 64 + 4 * 8 + 2 = 354.
  const i32 w2 = i32(tile) * 64 + (cy & 7) * 8 + (cx & 7);
  return pic[w2] >> 8;
}

// Mode 0 applies nowhere, 1 outside the window, 2 inside it and 3 everywhere.
bool applies(int mode, bool inside) { return mode == 3 || (mode == 1 && !inside) || (mode == 2 && inside); }

// Bits 8 to 11 of a code name the layer. Layers 4 and 6 use the colour staged with the object; the
// others index the line's palette by the low byte, so code 0x500 gives entry 0.
u32 colour_of(const RefFrame& f, u32 code, u32 object_colour, u32 line) {
  const u32 layer = (code >> 8) & 15;
  if (layer == 4 || layer == 6) return object_colour;
  return f.s.palette[size_t(line) * 256 + (code & 0xFF)];
}

// Halving comes before the clamp, so the carry survives: 20 + 15 = 35 halves to 17, not to 31 >> 1
// = 15. The 5-bit 17 widens to 136 | 4 = 140, and brightness 7 gives 140 * 7 / 15 = 65. Clipping
// zeroes only the main colour; the operand is still added.
int channel(u32 m, u32 op, int shift, bool clip, bool maths, bool subtract, bool half, int bright) {
  int v = clip ? 0 : int((m >> shift) & 31);
  if (maths) {
    const int q = int((op >> shift) & 31);
    v = subtract ? v - q : v + q;
    if (v < 0) v = 0;
    if (half) v >>= 1;
  }
  if (v > 31) v = 31;
  const int e = (v << 3) | (v >> 2);
  return e * bright / 15;
}

// k 0 and 1 are the x and y origin, 2 and 3 the step per pixel, 4 to 7 the change of those four
// over one line. memcpy reads the double without breaking the aliasing rules.
double affine_value(const RefFrame& f, u32 line, int k) {
  double d;
  memcpy(&d, f.s.affine + size_t(line) * 16 + k * 2, 8);
  return d;
}

// Evaluates the position directly in doubles: origin and step are first moved to the sub-row sy /
// scale, then the step is applied at x + sx / scale. The operations follow the shader's order,
// because regrouping could round differently near a texel edge.
i32 exact_coord(const RefFrame& f, u32 line, int axis, i32 x, i32 sx, i32 sy) {
  const double scale = f.scale;
  const double fy = double(sy) / scale;
  const double xs = double(x) + double(sx) / scale;
  const double o = affine_value(f, line, axis) + affine_value(f, line, 4 + axis) * fy;
  const double d = affine_value(f, line, 2 + axis) + affine_value(f, line, 6 + axis) * fy;
  return i32(std::floor((o + xs * d) / 256.0));
}

// The coordinate plane's texel for column c at output row y, as the coordinate program writes it.
void coordinate_texel(const RefFrame& f, u32 c, u32 y, u32 out_h, i32 out[4]) {
  const i32 requested_height = i32(f.s.h * f.scale);
  const i32 py = (i32(2 * y + 1) * requested_height) / i32(2 * out_h);
  const u32 line = u32(py) / f.scale;
  const double fy = double(py % i32(f.scale)) / double(f.scale);
  // Index 10 is the line's screenX, the third value of group b. No sub-pixel offset is added: the
  // texel describes the left edge of column c.
  const i32 x = f.s.meta[size_t(line) * 24 + 10] + i32(c);
  for (int axis = 0; axis < 2; axis++) {
    const double o = affine_value(f, line, axis) + affine_value(f, line, 4 + axis) * fy;
    const double d = affine_value(f, line, 2 + axis) + affine_value(f, line, 6 + axis) * fy;
    const double v = (o + double(x) * d) / 256.0;
    const double fl = std::floor(v * 65536.0);
    const double w = std::floor(fl / 65536.0);
    i32 frac = i32(fl - w * 65536.0);
    // Sits above the 16 fraction bits, so readers mask with 0xFFFF to get the fraction back.
    if (d == 0.0) frac |= 0x10000;
    out[axis * 2] = i32(w);
    out[axis * 2 + 1] = frac;
  }
}

// Interpolates between the left edges of this column and the next, in units of 1 / (65536 * scale)
// texel. The products stay whole numbers, so the floor is exact for the stored values.
i32 plane_coord(const RefFrame& f, u32 line, int axis, i32 x, i32 sx, i32 sy, i32 flags, const i32* c0,
                const i32* c1) {
  // A zero step means the coordinate is the same along the line, so the stored whole part is
  // already the answer.
  if (c0[1] & 0x10000) return c0[0];
  const double scale = f.scale;
  const double v0 = double(c0[0]) * 65536.0 + double(c0[1] & 0xFFFF);
  const double v1 = double(c1[0]) * 65536.0 + double(c1[1] & 0xFFFF);
  const double i = v0 * scale + (v1 - v0) * double(sx);
  const double unit = 65536.0 * scale;
  const double t = std::floor(i / unit);
  const double r = i - t * unit;
  // The stored edges were floored to 1/65536, so a result close to a texel boundary may fall on
  // the wrong side. Within 2 * scale units of either end it is computed exactly: at scale 4 a
  // texel is 262144 units, and remainders below 8 or from 262136 up are redone.
  if (!(flags & 2) && (r < double(2 * i32(f.scale)) || r >= unit - double(2 * i32(f.scale))))
    return exact_coord(f, line, axis, x, sx, sy);
  return i32(t);
}

u32 reference_pixel(const RefFrame& f, u32 px_x, u32 px_y, u32 out_w, u32 out_h) {
  const u32 scale = f.scale, W = f.s.w;
  // Samples at pixel centres. The product is 64-bit because W * scale can reach 65536, and
  // multiplying that by a target coordinate may pass 32 bits.
  const u32 px = u32((u64(2 * px_x + 1) * (W * scale)) / (2 * u64(out_w)));
  const u32 py = u32((u64(2 * px_y + 1) * (f.s.h * scale)) / (2 * u64(out_h)));
  const u32 col = px / scale, line = py / scale;
  const i32 sx = i32(px % scale), sy = i32(py % scale);
  const i32* meta = f.s.meta + size_t(line) * 24;
  const i32 *cfg = meta, *a = meta + 4, *b = meta + 8, *c = meta + 12, *m = meta + 16, *o = meta + 20;
  const u16* obj = f.s.object + (size_t(line) * W + col) * 4;
  // Native pixels are copied as they are, without brightness or overlay. This holds for scale 1,
  // for lines of kind 1 and for pixels whose native mask is set.
  if (scale == 1 || cfg[0] == 1 || obj[3] != 0) return 0xFF000000u | (f.s.native[size_t(line) * W + col] & 0xFFFFFF);
  const i32 x = b[2] + i32(col);
  // The left edge is inclusive and the right one exclusive; outside them the pixel is opaque
  // black.
  if (x < b[3] || x >= c[0]) return 0xFF000000u;
  const u32 vis = obj[2];
  u32 idx = 0;
  // Bits 1 and 2 of vis show the background on the main and the sub screen. With neither set, the
  // coordinate work is skipped and idx stays 0.
  if (vis & 3) {
    i32 cx, cy;
    if (cfg[0] == 3) {
      if (!(m[3] & 1)) {
        cx = exact_coord(f, line, 0, x, sx, sy);
        cy = exact_coord(f, line, 1, x, sx, sy);
      } else {
        i32 c0[4], c1[4];
        // The GPU fetches these two texels from the plane; here they are computed on demand for
        // the output row, so both sides interpolate the same stored values.
        coordinate_texel(f, col, px_y, out_h, c0);
        coordinate_texel(f, col + 1, px_y, out_h, c1);
        cx = plane_coord(f, line, 0, x, sx, sy, m[3], c0, c1);
        cy = plane_coord(f, line, 1, x, sx, sy, m[3], c0 + 2, c1 + 2);
      }
    } else {
      cx = axis_coord(a[0], a[2], b[0], x, sx, sy, i32(scale));
      cy = axis_coord(a[1], a[3], b[1], x, sx, sy, i32(scale));
    }
    idx = fetch_index(f, cx, cy, cfg[2], m, o, cfg[1]);
  }
  // Codes compare as plain numbers, the higher one lying in front. Background 0x5012 beats object
  // 0x4410 but loses to 0x6410; the backdrop 0x500 is what remains when the background is
  // transparent or hidden.
  const u32 bg = idx ? (0x5000u | idx) : 0x500u;
  u32 mainc = (vis & 1) ? bg : 0x500u;
  u32 subc = (vis & 2) ? bg : 0x500u;
  if ((vis & 4) && obj[0] > mainc) mainc = obj[0];
  if ((vis & 8) && obj[0] > subc) subc = obj[0];
  const bool inside = (vis & 16) != 0;
  const bool clip = applies((c[2] >> 6) & 3, inside);
  const u32 layer = (mainc >> 8) & 15;
  // The layer number picks its enable bit in c[3]. Layer 6 never takes part, although it gets its
  // colour from the object just like layer 4.
  const bool maths = !applies((c[2] >> 4) & 3, inside) && layer < 6 && ((c[3] >> layer) & 1);
  const u32 mcol = colour_of(f, mainc, obj[1], line);
  u32 op = u32(c[1]);
  bool half = (c[3] & 0x40) != 0;
  if (maths && (c[2] & 2)) {
    // A sub-screen pixel with index 0 keeps the fixed colour as operand and also turns halving
    // off.
    if (subc & 0xFF) op = colour_of(f, subc, obj[1], line);
    else half = false;
  }
  const bool subtract = (c[3] & 0x80) != 0;
  int rgb[3] = {channel(mcol, op, 0, clip, maths, subtract, half, cfg[3]),
                channel(mcol, op, 5, clip, maths, subtract, half, cfg[3]),
                channel(mcol, op, 10, clip, maths, subtract, half, cfg[3])};
  const u32 ov = f.s.overlay[size_t(line) * W + col];
  const int alpha = int(ov >> 24);
  const int ovc[3] = {int((ov >> 16) & 255), int((ov >> 8) & 255), int(ov & 255)};
  for (int k = 0; k < 3; k++) {
    // The overlay colour is added unscaled, so it must already be multiplied by its alpha. Adding
    // 127 rounds to nearest: 200 under overlay 60 with alpha 128 gives (25400 + 15300 + 127) / 255
    // = 160. The clamp catches overlays brighter than their alpha allows.
    const int v = (rgb[k] * (255 - alpha) + ovc[k] * 255 + 127) / 255;
    rgb[k] = v < 255 ? v : 255;
  }
  return 0xFF000000u | (u32(rgb[0]) << 16) | (u32(rgb[1]) << 8) | u32(rgb[2]);
}

}  // namespace

// Renders without OpenGL into dst, whose rows are dst_pitch bytes apart; bytes beyond out_w pixels
// are left alone. Returns false without writing when an argument is out of range or memory runs
// out.
bool SnesHdReferenceRender(const SnesHdFrame* frame, u32 scale, u32 out_w, u32 out_h, const u32* native,
                           size_t native_pitch, const u32* overlay, size_t overlay_pitch, u32* dst,
                           size_t dst_pitch) {
  SnesHdView v;
  if (!SnesHdFrameView(frame, &v) || !dst || !out_w || !out_h || scale < 1 || scale > 64) return false;
  if (v.width < 1 || v.width > 1024 || v.lineCount < 1 || v.lineCount > 512) return false;
  if (!pitch_ok(native, native_pitch, v.width) || !pitch_ok(overlay, overlay_pitch, v.width)) return false;
  if (v.tilemapCount > kTilemapSlots || dst_pitch < size_t(out_w) * 4) return false;
  Staging s;
  const bool ok = alloc_planes(&s, v.width, v.lineCount);
  if (ok) {
    // The reference keeps every picture and tilemap in the slot of its own index.
    u32 ident[kSnesHdMaxPictures];
    for (u32 i = 0; i < kSnesHdMaxPictures; i++) ident[i] = i;
    // Coordinates are declared available, so float lines follow the interpolating path that the
    // GPU takes when its coordinate program exists.
    stage_frame(v, scale, true, native, native_pitch, overlay, overlay_pitch, ident, ident, s);
    const RefFrame f{&v, s, scale, v.pictures, v.tilemaps};
    for (u32 y = 0; y < out_h; y++) {
      u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + y * dst_pitch);
      for (u32 x = 0; x < out_w; x++) row[x] = reference_pixel(f, x, y, out_w, out_h);
    }
  }
  // Runs after a failed allocation too; alloc_planes has then left null pointers, which free
  // ignores.
  free_staging(&s);
  return ok;
}
