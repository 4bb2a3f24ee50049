// Shader presets for the OpenGL presenter: a preset file listing up to 20 GLSL
// passes with their scaling, filtering, wrapping and framebuffer formats,
// lookup textures from PNG files and tunable parameters, or a single ".glsl"
// file as a one-pass preset. Parsing is plain text; loading, rendering and
// destroying need the presenter's OpenGL context current.
#pragma once
#include "base/types.h"

// A texture name and the size of the image last defined in it.
struct GlslTexture {
  u32 name;
  u16 width, height;
};

constexpr int kGlslMaxPasses = 20;
constexpr int kGlslMaxTextures = 10;
constexpr int kGlslHistory = 8;
constexpr int kGlslIncludeDepth = 16;

enum GlslScaleType : u8 { kScaleUnset = 0, kScaleSource = 1, kScaleViewport = 2, kScaleAbsolute = 3 };

struct GlslPass {
  char* filename;
  u8 scale_type_x, scale_type_y;
  bool float_framebuffer, srgb_framebuffer, mipmap_input;
  float scale_x, scale_y;
  int wrap_mode;
  int frame_count_mod;
  u32 program, fbo;
  int filter;  // 0 unset, GL_NEAREST or GL_LINEAR
  GlslTexture gl_texture;
  // Locations, -1 when the pass does not use them.
  int mvp_matrix, frame_count, frame_direction, output_size, lut_tex_coord, vertex_coord;
  int input_texture, input_size, input_texture_size, input_tex_coord;
  int orig_texture, orig_size, orig_texture_size, orig_tex_coord;
  int prev_texture[7], prev_size[7], prev_texture_size[7], prev_tex_coord[7];
  int pass_texture[kGlslMaxPasses], pass_size[kGlslMaxPasses], pass_texture_size[kGlslMaxPasses],
      pass_tex_coord[kGlslMaxPasses];
  int pass_prev_texture[kGlslMaxPasses], pass_prev_size[kGlslMaxPasses], pass_prev_texture_size[kGlslMaxPasses],
      pass_prev_tex_coord[kGlslMaxPasses];
  int lut_texture[kGlslMaxTextures];
};

struct GlslTextureDef {
  char* id;
  char* filename;
  int filter;  // GL_NEAREST by default
  u32 gl_texture;
  int wrap_mode;
  bool mipmap;
  GlslTextureDef* next;
};

struct GlslParam {
  char* id;
  bool has_value;  // the preset set the value
  float value, min, max;
  int uniform[kGlslMaxPasses];
  GlslParam* next;
};

struct GlslShader {
  int n_pass;
  GlslPass pass[kGlslMaxPasses + 1];  // [0] is this frame's source picture
  GlslParam* first_param;
  GlslTextureDef* first_texture;
  u32 vbo;
  u32 frame_count;
  int max_prev_frame;
  GlslTexture prev_frame[kGlslHistory];
};

// Reads a preset (or a ".glsl" file) into the pass, texture and parameter
// records without touching OpenGL; null after its message when it cannot be
// used. `GlslShader_CreateFromFile` builds on it.
GlslShader* GlslShader_Parse(const char* path);
GlslShader* GlslShader_CreateFromFile(const char* path);
// Draws `source` through every pass, the last into the bound framebuffer at
// (x, y, w, h). With frame history the caller's record receives the texture
// to present the next frame with.
void GlslShader_Render(GlslShader* shader, GlslTexture* source, int x, int y, int w, int h);
void GlslShader_Destroy(GlslShader* shader);

struct ByteArray;
// Appends a shader file with its includes to `buffer` and records its parameters.
void GlslShader_ReadShaderFile(GlslShader* shader, const char* path, ByteArray* buffer);
bool GlslPass_Compile(GlslPass* pass, u32 stage, const u8* source, size_t length);

// A lookup texture's picture decoded without touching OpenGL: width x height
// pixels of 1 to 4 8-bit channels, rows top first, to be freed with
// GlslShader_FreeLutImage. Null after its message when the file cannot be read,
// is no picture, or is larger than kGlslLutMaxSide on a side.
constexpr int kGlslLutMaxSide = 8192;
u8* GlslShader_ReadLutImage(const char* path, int* width, int* height, int* channels);
void GlslShader_FreeLutImage(u8* pixels);

// Clamps every parameter's value into its [min, max] (done at load).
void GlslShader_ClampParameters(GlslShader* shader);
// Finds a parameter by name.
GlslParam* GlslShader_FindParam(GlslShader* shader, const char* id);
