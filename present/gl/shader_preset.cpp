// Shader presets: parsing of preset files and pass files (includes and
// parameter pragmas), compiling and linking the passes, lookup textures from
// PNG files, and the per-frame chain of passes with its frame history. Owns
// every OpenGL object of a loaded preset; everything but parsing runs with the
// presenter's context current. Load failures print and return null; they never
// end the program.
#include "present/gl/shader_preset.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/die.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_FALLBACK
#include <stb_image.h>

namespace {

// Turns a preset, or a single .glsl file, into a chain of GL programs and runs a picture through
// it each frame. Parsing fills one GlslShader record with passes, lookup textures and parameters;
// building then flattens each pass's includes, compiles the text for both stages and records
// uniform and attribute locations. Pass 0 stands for the source picture, so the passes of the
// chain are numbered from 1 and each reads the output of the one before. Reading the pass files
// also adds parameters, so locations are looked up after the last file is read. Rendering draws
// every pass but the last into its own texture, then passes the source picture into a ring of
// earlier frames if a shader reads them.
constexpr int kGlClampLegacy = 0x2900;  // GL_CLAMP, absent from the core headers

// Two sets of four corner pairs in triangle strip order. The second set, 8 floats in, has the
// vertical coordinate flipped; the last pass uses it for texture coordinates, so row 0 of the
// picture ends up at the top of the viewport.
const GLfloat kTexCoords[16] = {0, 0, 1, 0, 0, 1, 1, 1,  //
                                0, 1, 1, 1, 0, 0, 1, 0};
// Column-major matrix that maps the 0..1 corners above to clip space: x = 0 gives 2*0 - 1 = -1 and
// x = 1 gives 2*1 - 1 = 1.
const GLfloat kMvpMatrixOrtho[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};

int parse_wrap_mode(const char* s) {
  if (StringEqualsNoCase(s, "repeat")) return GL_REPEAT;
  if (StringEqualsNoCase(s, "clamp_to_edge")) return GL_CLAMP_TO_EDGE;
  if (StringEqualsNoCase(s, "clamp")) return kGlClampLegacy;
  return GL_CLAMP_TO_BORDER;
}

// Unknown text gives kScaleUnset, which pass_size resolves by position: the viewport size for the
// last pass, a multiple of the input size for the others.
u8 parse_scale_type(const char* s) {
  if (StringEqualsNoCase(s, "source")) return kScaleSource;
  if (StringEqualsNoCase(s, "viewport")) return kScaleViewport;
  if (StringEqualsNoCase(s, "absolute")) return kScaleAbsolute;
  return kScaleUnset;
}

// Text that ParseBool rejects counts as false.
bool parse_bool_text(const char* s) {
  bool v = false;
  return ParseBool(s, &v) && v;
}

// A whole file plus a NUL, or null for any failure (a preset that cannot be
// read is a message, never the end of the program).
char* read_file_soft(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  struct stat st;
  char* buf = nullptr;
  // The checks use the open handle, so they describe the very file that is read. Directories,
  // pipes and files of 64 MiB or more yield null.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
    const size_t n = size_t(st.st_size);
    buf = static_cast<char*>(malloc(n + 1));
    // A short read is a failure too; a partial text is never handed out.
    if (buf && fread(buf, 1, n, f) == n) {
      buf[n] = 0;
    } else {
      free(buf);
      buf = nullptr;
    }
  }
  fclose(f);
  return buf;
}

// `key` is `stem` followed directly by a decimal pass index below the count.
GlslPass* pass_for_key(GlslShader* s, const char* key, const char* stem) {
  // The rest of the key must be digits only. For "scale_type_x0" the stem "scale" leaves
  // "_type_x0", which fails at the underscore, so the order in which callers try their stems does
  // not matter.
  const char* digits = SkipPrefix(key, stem);
  if (!digits || !*digits) return nullptr;
  unsigned index = 0;
  for (const char* p = digits; *p; p++) {
    // Testing the index before the multiplication bounds it at 1000 * 10 + 9 = 10009, so a long
    // row of digits cannot overflow.
    if (*p < '0' || *p > '9' || index > 1000) return nullptr;
    index = index * 10 + unsigned(*p - '0');
  }
  if (index >= unsigned(s->n_pass)) return nullptr;
  // Preset keys count from 0 while slot 0 holds the source picture: "scale2" sets pass[3].
  return &s->pass[index + 1];
}

// Returns true when the key belongs to a declared pass, even if its value is nonsense. Keys
// without an axis set both axes, and later lines overwrite earlier ones, so "scale_x0" has to
// follow "scale0" to have an effect.
bool ParseConfigKeyPass(GlslShader* s, const char* key, const char* value, const char* preset_path) {
  GlslPass* p;
  if ((p = pass_for_key(s, key, "filter_linear"))) {
    p->filter = parse_bool_text(value) ? GL_LINEAR : GL_NEAREST;
  } else if ((p = pass_for_key(s, key, "scale_type"))) {
    p->scale_type_x = p->scale_type_y = parse_scale_type(value);
  } else if ((p = pass_for_key(s, key, "scale_type_x"))) {
    p->scale_type_x = parse_scale_type(value);
  } else if ((p = pass_for_key(s, key, "scale_type_y"))) {
    p->scale_type_y = parse_scale_type(value);
  } else if ((p = pass_for_key(s, key, "scale"))) {
    p->scale_x = p->scale_y = float(strtod(value, nullptr));
  } else if ((p = pass_for_key(s, key, "scale_x"))) {
    p->scale_x = float(strtod(value, nullptr));
  } else if ((p = pass_for_key(s, key, "scale_y"))) {
    p->scale_y = float(strtod(value, nullptr));
  } else if ((p = pass_for_key(s, key, "shader"))) {
    // A repeated key replaces the earlier name, so the old string is released first.
    free(p->filename);
    p->filename = ReplaceFilenameWithNewPath(preset_path, value);
  } else if ((p = pass_for_key(s, key, "wrap_mode"))) {
    p->wrap_mode = parse_wrap_mode(value);
  } else if ((p = pass_for_key(s, key, "mipmap_input"))) {
    p->mipmap_input = parse_bool_text(value);
  } else if ((p = pass_for_key(s, key, "frame_count_mod"))) {
    p->frame_count_mod = int(strtol(value, nullptr, 10));
  } else if ((p = pass_for_key(s, key, "float_framebuffer"))) {
    p->float_framebuffer = parse_bool_text(value);
  } else if ((p = pass_for_key(s, key, "srgb_framebuffer"))) {
    p->srgb_framebuffer = parse_bool_text(value);
  } else if ((p = pass_for_key(s, key, "alias"))) {
    // accepted and ignored
  } else {
    return false;
  }
  return true;
}

// Finds the parameter or appends a new one. Since an id has one record, a name listed in the
// preset and declared by several pass files shares a single value and range.
GlslParam* add_param(GlslShader* s, const char* id) {
  GlslParam** tail = &s->first_param;
  for (; *tail; tail = &(*tail)->next)
    if (strcmp((*tail)->id, id) == 0) return *tail;
  GlslParam* p = static_cast<GlslParam*>(calloc(1, sizeof(GlslParam)));
  if (!p) Die("malloc failed");
  p->id = strdup(id);
  // -1 is GL's answer for a missing uniform. The zero left by calloc would be a valid location and
  // could make rendering write to an unrelated uniform.
  for (int& u : p->uniform) u = -1;
  *tail = p;
  return p;
}

void ParseTextures(GlslShader* s, char* value) {
  // Starts at the list head, so the list must be empty on entry; parse_preset calls this only
  // while first_texture is null.
  GlslTextureDef** tail = &s->first_texture;
  int count = 0;
  char* name;
  while ((name = NextDelim(&value, ';')) != nullptr) {
    if (!*name) continue;
    // A texture's position in this list is also its index in each pass's lut_texture, so the cap
    // bounds that index as well.
    if (count++ >= kGlslMaxTextures) continue;  // further names are ignored
    GlslTextureDef* t = static_cast<GlslTextureDef*>(calloc(1, sizeof(GlslTextureDef)));
    if (!t) Die("malloc failed");
    t->id = strdup(name);
    t->filter = GL_NEAREST;
    t->wrap_mode = GL_CLAMP_TO_BORDER;
    *tail = t;
    tail = &t->next;
  }
}

// Creates the records without values. This line must come before the values in the preset, because
// ParseParameterKeyValue matches known ids only.
void ParseParameters(GlslShader* s, char* value) {
  char* name;
  while ((name = NextDelim(&value, ';')) != nullptr)
    if (*name) add_param(s, name);
}

bool ParseTextureKeyValue(GlslShader* s, const char* key, const char* value, const char* preset_path) {
  for (GlslTextureDef* t = s->first_texture; t; t = t->next) {
    const char* rest = SkipPrefix(key, t->id);
    if (!rest) continue;
    if (!*rest) {
      free(t->filename);
      t->filename = ReplaceFilenameWithNewPath(preset_path, value);
    } else if (!strcmp(rest, "_wrap_mode")) {
      t->wrap_mode = parse_wrap_mode(value);
    } else if (!strcmp(rest, "_mipmap")) {
      t->mipmap = parse_bool_text(value);
    } else if (!strcmp(rest, "_linear")) {
      t->filter = parse_bool_text(value) ? GL_LINEAR : GL_NEAREST;
    } else {
      // One id may be the start of another. With textures "mask" and "mask2", the key "mask2"
      // leaves "2" after "mask", which is no known suffix, so the search moves on to the longer
      // id.
      continue;
    }
    return true;
  }
  return false;
}

bool ParseParameterKeyValue(GlslShader* s, const char* key, const char* value) {
  for (GlslParam* p = s->first_param; p; p = p->next) {
    if (strcmp(p->id, key) == 0) {
      p->value = float(strtod(value, nullptr));
      p->has_value = true;
      return true;
    }
  }
  return false;
}

// Zeroing leaves filter at 0, which rendering takes as "not set in the preset". It also drops the
// filename pointer without freeing it, so this must run before a name is stored.
void init_pass_defaults(GlslPass* p) {
  memset(p, 0, sizeof(*p));
  p->scale_x = p->scale_y = 1.0f;
  p->wrap_mode = GL_CLAMP_TO_BORDER;
}

// Parses the preset text; false when no pass could be declared.
bool parse_preset(GlslShader* s, const char* path, char* text) {
  int line_no = 0;
  bool seen_shaders = false;
  char* cursor = text;
  while (cursor && *cursor) {
    // Blank and comment lines are counted as well, which keeps the numbers in messages equal to
    // those in the file.
    line_no++;
    char* line = NextLineStripComments(&cursor);
    if (!line) break;
    if (!*line) continue;
    char* value = SplitKeyValue(line);
    if (!value) {
      fprintf(stderr, "%s:%d: Expecting key=value\n", path, line_no);
      continue;
    }
    // Takes the text between the quotes and drops what follows the closing one; without a closing
    // quote the rest of the line is kept.
    if (*value == '"') {
      value++;
      if (char* end = strchr(value, '"')) *end = 0;
    }
    const char* key = line;
    // The count has to come first, since pass_for_key accepts only indices below n_pass and would
    // refuse every pass key while it is 0.
    if (!seen_shaders) {
      if (strcmp(key, "shaders") != 0) {
        fprintf(stderr, "%s:%d: Expecting 'shaders'\n", path, line_no);
        return false;
      }
      char* end = nullptr;
      const unsigned long n = strtoul(value, &end, 10);
      // Rejects text without a leading number and counts outside 1..kGlslMaxPasses, which keeps
      // every later index inside the pass array. "-1" wraps to a huge unsigned value and fails the
      // upper bound.
      if (end == value || n < 1 || n > unsigned(kGlslMaxPasses)) return false;
      s->n_pass = int(n);
      seen_shaders = true;
      continue;
    }
    // Pass keys are tried first, then the two lists, then texture and parameter names. A texture
    // or parameter whose name equals a valid pass key therefore never receives that line.
    if (ParseConfigKeyPass(s, key, value, path)) continue;
    if (!strcmp(key, "textures") && !s->first_texture) {
      ParseTextures(s, value);
      continue;
    }
    if (!strcmp(key, "parameters")) {
      ParseParameters(s, value);
      continue;
    }
    if (ParseTextureKeyValue(s, key, value, path)) continue;
    if (ParseParameterKeyValue(s, key, value)) continue;
    // An unknown key is reported and skipped; the preset still loads.
    fprintf(stderr, "%s:%d: Unknown key '%s'\n", path, line_no, key);
  }
  return s->n_pass > 0;
}

// Files a shader's includes may read in all: a file that includes itself on
// several lines would otherwise be read exponentially often.
constexpr int kGlslMaxIncludedFiles = 256;
// Shared by the whole recursion of one top-level read; the call at depth 0 resets it, so each pass
// file gets the full allowance.
int s_included_files = 0;

void read_shader_file(GlslShader* s, const char* path, ByteArray* buffer, int depth) {
  if (depth == 0) s_included_files = 0;
  char* text = read_file_soft(path);
  if (!text) {
    fprintf(stderr, "Unable to read file '%s'\n", path);
    return;
  }
  char* cursor = text;
  while (*cursor) {
    char* line = cursor;
    char* nl = strchr(cursor, '\n');
    // The cursor moves past the line before the line is handled, so each continue below goes on
    // with the next one. A last line without a newline moves it to the closing NUL, which ends the
    // loop.
    if (nl) {
      *nl = 0;
      cursor = nl + 1;
    } else {
      cursor += strlen(cursor);
    }
    const size_t len = strlen(line);
    // Directives are recognised only at the very start of a line; an indented one is passed on as
    // ordinary shader text.
    if (len >= 8 && !strncmp(line, "#include", 8)) {
      char* rest = line + 8;
      char* name = NextPossiblyQuotedString(&rest);
      if (!name) continue;
      if (depth >= kGlslIncludeDepth) {
        fprintf(stderr, "%s: includes nested deeper than %d; '%s' left out\n", path, kGlslIncludeDepth, name);
        continue;
      }
      if (++s_included_files > kGlslMaxIncludedFiles) {
        fprintf(stderr, "%s: more than %d included files; '%s' left out\n", path, kGlslMaxIncludedFiles, name);
        continue;
      }
      // The name is resolved against the file that contains the include, not against the preset.
      char* inc = ReplaceFilenameWithNewPath(path, name);
      read_shader_file(s, inc, buffer, depth + 1);
      free(inc);
      continue;
    }
    if (len >= 17 && !strncmp(line, "#pragma parameter", 17)) {
      char* rest = line + 17;
      char* name = NextPossiblyQuotedString(&rest);
      NextPossiblyQuotedString(&rest);  // description
      char* init = NextPossiblyQuotedString(&rest);
      char* min = NextPossiblyQuotedString(&rest);
      char* max = NextPossiblyQuotedString(&rest);
      if (name) {
        GlslParam* p = add_param(s, name);
        if (!p->has_value) p->value = init ? float(strtod(init, nullptr)) : 0.0f;
        p->min = min ? float(strtod(min, nullptr)) : 0.0f;
        p->max = max ? float(strtod(max, nullptr)) : 0.0f;
      }
      continue;
    }
    // The newline is put back even when the file lacks a final one, so the first line after an
    // include cannot run into the include's last line.
    ByteArray_AppendData(buffer, reinterpret_cast<const u8*>(line), len);
    ByteArray_AppendData(buffer, reinterpret_cast<const u8*>("\n"), 1);
  }
  free(text);
}

// Releases memory only. GL names stored in the records are lost here, so GlslShader_Destroy
// deletes those objects first.
void free_records(GlslShader* s) {
  for (int i = 0; i <= kGlslMaxPasses; i++) free(s->pass[i].filename);
  for (GlslTextureDef* t = s->first_texture; t;) {
    GlslTextureDef* next = t->next;
    free(t->id);
    free(t->filename);
    free(t);
    t = next;
  }
  for (GlslParam* p = s->first_param; p;) {
    GlslParam* next = p->next;
    free(p->id);
    free(p);
    p = next;
  }
  free(s);
}

// "assets/shaders/..." is looked up beside the executable first.
char* locate(const char* path) {
  // The result is a heap copy on every path, which the caller frees. If the file is not beside the
  // executable, the path is returned as given and so resolves against the working directory.
  if (!strncmp(path, "assets/shaders/", 15)) {
    if (char* base = SDL_GetBasePath()) {
      const size_t n = strlen(base) + strlen(path) + 1;
      char* full = static_cast<char*>(malloc(n));
      if (full) {
        snprintf(full, n, "%s%s", base, path);
        struct stat st;
        // The base path is SDL's allocation and goes back through SDL_free, whereas the joined
        // path comes from malloc.
        SDL_free(base);
        if (stat(full, &st) == 0) return full;
        free(full);
      } else {
        SDL_free(base);
      }
    }
  }
  return strdup(path);
}

}  // namespace

// A null shader is treated as one without parameters. The record stays owned by the shader, and a
// value written to it takes effect at the next render.
GlslParam* GlslShader_FindParam(GlslShader* shader, const char* id) {
  for (GlslParam* p = shader ? shader->first_param : nullptr; p; p = p->next)
    if (!strcmp(p->id, id)) return p;
  return nullptr;
}

void GlslShader_ClampParameters(GlslShader* shader) {
  for (GlslParam* p = shader ? shader->first_param : nullptr; p; p = p->next) {
    if (p->value < p->min) p->value = p->min;
    else if (p->value > p->max) p->value = p->max;
  }
}

// Enters the recursion at depth 0, which also resets the count of included files.
void GlslShader_ReadShaderFile(GlslShader* shader, const char* path, ByteArray* buffer) {
  read_shader_file(shader, path, buffer, 0);
}

// Needs no GL context. The caller owns the result, whose GL names are all still 0.
GlslShader* GlslShader_Parse(const char* given_path) {
  GlslShader* s = static_cast<GlslShader*>(calloc(1, sizeof(GlslShader)));
  if (!s) return nullptr;
  for (int i = 0; i <= kGlslMaxPasses; i++) init_pass_defaults(&s->pass[i]);
  char* path = locate(given_path);
  const size_t n = strlen(path);
  bool ok;
  // A bare pass file becomes a chain of one pass with default settings; any other name is read as
  // a preset. The test is case-sensitive.
  if (n >= 5 && !strcmp(path + n - 5, ".glsl")) {
    s->n_pass = 1;
    s->pass[1].filename = strdup(path);
    ok = true;
  } else {
    char* text = read_file_soft(path);
    ok = text && parse_preset(s, path, text);
    if (!ok) fprintf(stderr, "Unable to read file '%s'\n", path);
    free(text);
  }
  free(path);
  if (!ok) {
    free_records(s);
    return nullptr;
  }
  return s;
}

// ---- OpenGL ----

bool GlslPass_Compile(GlslPass* pass, u32 stage, const u8* source, size_t length) {
  const char* text = reinterpret_cast<const char*>(source);
  // GLSL wants #version ahead of everything but comments and blanks, so the defines cannot simply
  // go in front of the file. The source is handed over as version line, defines and remaining
  // text.
  const char* pieces[3];
  GLint lengths[3];
  if (length >= 8 && !memcmp(text, "#version", 8)) {
    const char* nl = static_cast<const char*>(memchr(text, '\n', length));
    // For text that starts with "#version 130" and a newline, first is 13: those bytes form the
    // first piece and the rest starts at the next line.
    const size_t first = nl ? size_t(nl - text) + 1 : length;
    pieces[0] = text;
    lengths[0] = GLint(first);
    text += first;
    length -= first;
  } else {
    pieces[0] = "#version 330\n";
    lengths[0] = GLint(strlen(pieces[0]));
  }
  // The same file is compiled once per stage, and these macros let it select its vertex or
  // fragment half.
  pieces[1] = stage == GL_VERTEX_SHADER ? "#define VERTEX\n#define PARAMETER_UNIFORM\n"
                                        : "#define FRAGMENT\n#define PARAMETER_UNIFORM\n";
  lengths[1] = GLint(strlen(pieces[1]));
  pieces[2] = text;
  // Explicit lengths are passed because the source buffer is not required to end in NUL.
  lengths[2] = GLint(length);
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 3, pieces, lengths);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  char log[256];
  GLsizei log_len = 0;
  glGetShaderInfoLog(shader, sizeof(log), &log_len, log);
  // Compiler output is printed after a success too, so warnings are seen; only the status decides
  // the result.
  if (!status || log_len > 0) {
    log[log_len < GLsizei(sizeof(log)) ? log_len : GLsizei(sizeof(log)) - 1] = 0;
    fprintf(stderr, "%s compiling %s shader in file '%s':\n%s\n", status ? "While" : "Error",
            stage == GL_VERTEX_SHADER ? "vertex" : "fragment", pass->filename ? pass->filename : "", log);
  }
  // pass->program must exist by now. Deleting an attached shader only marks it, so it lives until
  // the program is deleted.
  if (status) glAttachShader(pass->program, shader);
  glDeleteShader(shader);
  return status != 0;
}

namespace {

// Builds names such as "Prev2Texture" and "Prev2InputSize" from the prefix. What the program does
// not use comes back as -1, and bind_group and bind_attr skip it.
void lookup_group(GLuint prog, const char* prefix, int* texture, int* size, int* texture_size, int* tex_coord) {
  char name[64];
  snprintf(name, sizeof(name), "%sTexture", prefix);
  *texture = glGetUniformLocation(prog, name);
  snprintf(name, sizeof(name), "%sInputSize", prefix);
  *size = glGetUniformLocation(prog, name);
  snprintf(name, sizeof(name), "%sTextureSize", prefix);
  *texture_size = glGetUniformLocation(prog, name);
  snprintf(name, sizeof(name), "%sTexCoord", prefix);
  *tex_coord = glGetAttribLocation(prog, name);
}

void lookup_locations(GlslShader* s, int i) {
  GlslPass* p = &s->pass[i];
  const GLuint prog = p->program;
  p->mvp_matrix = glGetUniformLocation(prog, "MVPMatrix");
  p->output_size = glGetUniformLocation(prog, "OutputSize");
  p->frame_count = glGetUniformLocation(prog, "FrameCount");
  p->frame_direction = glGetUniformLocation(prog, "FrameDirection");
  p->lut_tex_coord = glGetAttribLocation(prog, "LUTTexCoord");
  p->vertex_coord = glGetAttribLocation(prog, "VertexCoord");
  lookup_group(prog, "", &p->input_texture, &p->input_size, &p->input_texture_size, &p->input_tex_coord);
  lookup_group(prog, "Orig", &p->orig_texture, &p->orig_size, &p->orig_texture_size, &p->orig_tex_coord);
  char prefix[32];
  // Slot 0 is "Prev", the frame just before this one, and "Prev1" is two frames back. Reading
  // "Prev3Texture" (k = 3) therefore raises max_prev_frame to 4, the number of frames to keep.
  for (int k = 0; k < 7; k++) {
    if (k == 0) snprintf(prefix, sizeof(prefix), "Prev");
    else snprintf(prefix, sizeof(prefix), "Prev%u", unsigned(k));
    lookup_group(prog, prefix, &p->prev_texture[k], &p->prev_size[k], &p->prev_texture_size[k],
                 &p->prev_tex_coord[k]);
    if (p->prev_texture[k] >= 0 && k + 1 > s->max_prev_frame) s->max_prev_frame = k + 1;
  }
  for (int k = 0; k < s->n_pass; k++) {
    snprintf(prefix, sizeof(prefix), "Pass%u", unsigned(k));
    lookup_group(prog, prefix, &p->pass_texture[k], &p->pass_size[k], &p->pass_texture_size[k],
                 &p->pass_tex_coord[k]);
    snprintf(prefix, sizeof(prefix), "PassPrev%u", unsigned(k));
    lookup_group(prog, prefix, &p->pass_prev_texture[k], &p->pass_prev_size[k], &p->pass_prev_texture_size[k],
                 &p->pass_prev_tex_coord[k]);
  }
  int t = 0;
  for (GlslTextureDef* d = s->first_texture; d; d = d->next, t++) p->lut_texture[t] = glGetUniformLocation(prog, d->id);
  // Each parameter keeps one location per pass, stored from 0, so pass 1 uses uniform[0].
  for (GlslParam* q = s->first_param; q; q = q->next) q->uniform[i - 1] = glGetUniformLocation(prog, q->id);
  // glUniform calls act on the current program, and a program keeps its uniform values, so setting
  // the matrix once here is enough for all frames.
  glUseProgram(prog);
  if (p->mvp_matrix >= 0) glUniformMatrix4fv(p->mvp_matrix, 1, GL_FALSE, kMvpMatrixOrtho);
  glUseProgram(0);
}

// A missing or unreadable picture does not fail the load: the texture object still exists, but has
// no image.
void load_lookup_texture(GlslTextureDef* t) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  t->gl_texture = tex;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, t->wrap_mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, t->wrap_mode);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, t->filter);
  int min = t->filter;
  // Mipmapping applies to minification only, so the magnification filter above keeps its plain
  // value.
  if (t->mipmap) min = t->filter == GL_LINEAR ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
  if (t->filename) {
    int w = 0, h = 0, channels = 0;
    u8* data = GlslShader_ReadLutImage(t->filename, &w, &h, &channels);
    if (data) {
      // The core profile has no luminance format: one or two channels are
      // read as red (and green) and swizzled back to grey (with alpha).
      GLenum format = channels == 4 ? GL_RGBA : channels == 3 ? GL_RGB : channels == 2 ? GL_RG : GL_RED;
      if (channels == 1 || channels == 2) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, channels == 2 ? GL_GREEN : GL_ONE};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
      }
      // The decoded rows are packed without padding. A 3-pixel RGB row is 9 bytes, and the default
      // alignment of 4 would step 12 bytes per row.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, format, GL_UNSIGNED_BYTE, data);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
      GlslShader_FreeLutImage(data);
      if (t->mipmap) glGenerateMipmap(GL_TEXTURE_2D);
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

// On failure, objects already made stay in the pass, and the caller releases them through
// GlslShader_Destroy.
bool build_pass(GlslShader* s, int i) {
  GlslPass* p = &s->pass[i];
  if (!p->filename) {
    fprintf(stderr, "shader%d attribute missing\n", i - 1);
    return false;
  }
  ByteArray text{};
  // Besides collecting the text, this adds the file's parameters to the shader.
  read_shader_file(s, p->filename, &text, 0);
  if (!text.size) {
    fprintf(stderr, "Couldn't read shader in file '%s'\n", p->filename);
    return false;
  }
  p->program = glCreateProgram();
  const bool ok = GlslPass_Compile(p, GL_VERTEX_SHADER, text.data, text.size) &&
                  GlslPass_Compile(p, GL_FRAGMENT_SHADER, text.data, text.size);
  ByteArray_Destroy(&text);
  if (!ok) return false;
  glLinkProgram(p->program);
  GLint status = 0;
  glGetProgramiv(p->program, GL_LINK_STATUS, &status);
  char log[256];
  GLsizei log_len = 0;
  glGetProgramInfoLog(p->program, sizeof(log), &log_len, log);
  if (!status || log_len > 0) {
    log[log_len < GLsizei(sizeof(log)) ? log_len : GLsizei(sizeof(log)) - 1] = 0;
    fprintf(stderr, "%s linking shader in file '%s':\n%s\n", status ? "While" : "Error", p->filename, log);
  }
  if (!status) return false;
  glGenFramebuffers(1, &p->fbo);
  // Only names are made here; the storage is set in GlslShader_Render, where the output size is
  // known.
  glGenTextures(1, &p->gl_texture.name);
  return true;
}

// The upper limit of 65535 keeps sizes within the u16 returned by pass_size, and a failed query
// falls back to 1024.
int max_texture_size() {
  GLint v = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &v);
  if (v < 1) v = 1024;
  return v < 65535 ? v : 65535;
}

// Output size of a pass on one axis, clamped to what a texture may have.
u16 pass_size(u8 type, float scale, int previous, int viewport, bool last, int limit) {
  // A source scale of 1.5 on 225 pixels gives 337.5, which the final cast cuts to 337. In the
  // unset case the last pass takes the viewport size and its scale factor is ignored.
  double v;
  switch (type) {
    case kScaleSource: v = double(previous) * scale; break;
    case kScaleViewport: v = double(scale) * viewport; break;
    case kScaleAbsolute: v = scale; break;
    default: v = last ? double(viewport) : double(previous) * scale; break;
  }
  if (!(v >= 1.0)) v = 1.0;  // also NaN
  if (v > limit) v = limit;
  return u16(v);
}

}  // namespace

GlslShader* GlslShader_CreateFromFile(const char* path) {
  GlslShader* s = GlslShader_Parse(path);
  if (!s) return nullptr;
  // All passes are built before any location is looked up, because a parameter first declared in a
  // later file may also be a uniform of an earlier pass.
  for (int i = 1; i <= s->n_pass; i++) {
    if (!build_pass(s, i)) {
      GlslShader_Destroy(s);
      return nullptr;
    }
  }
  for (GlslTextureDef* t = s->first_texture; t; t = t->next) load_lookup_texture(t);
  GlslShader_ClampParameters(s);
  for (int i = 1; i <= s->n_pass; i++) lookup_locations(s, i);
  // History costs nothing unless some pass reads a Prev texture. A width of 0 marks a slot that
  // holds no picture yet.
  if (s->max_prev_frame > 0) {
    for (GlslTexture& t : s->prev_frame) {
      glGenTextures(1, &t.name);
      t.width = t.height = 0;
    }
  }
  glGenBuffers(1, &s->vbo);
  glBindBuffer(GL_ARRAY_BUFFER, s->vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kTexCoords), kTexCoords, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return s;
}

namespace {

// Bookkeeping for one pass: the next free texture unit, and the attribute arrays to switch off
// after the draw.
struct RenderUnits {
  int next_unit = 0;
  int enabled[64];
  int enabled_count = 0;
};

void bind_attr(RenderUnits* u, int loc, bool last) {
  if (loc < 0 || u->enabled_count >= 64) return;
  glEnableVertexAttribArray(GLuint(loc));
  // The pointer argument is a byte offset into the bound vertex buffer: 0 for the upright set, 32
  // bytes for the flipped one. The shader's vbo must therefore be bound.
  glVertexAttribPointer(GLuint(loc), 2, GL_FLOAT, GL_FALSE, 0,
                        reinterpret_cast<const void*>(uintptr_t(last ? 8 * sizeof(GLfloat) : 0)));
  u->enabled[u->enabled_count++] = loc;
}

void bind_group(RenderUnits* u, const GlslTexture& t, int texture, int size, int texture_size, int tex_coord,
                bool last) {
  bind_attr(u, tex_coord, last);  // a coordinate may be read without its texture
  if (texture < 0) return;
  // A unit is used up only by textures the program really reads, which keeps the numbers low.
  const int unit = u->next_unit++;
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, t.name);
  glUniform1i(texture, unit);
  // Pictures fill their textures completely, so the input size and the texture size are the same
  // numbers.
  if (size >= 0) glUniform2f(size, t.width, t.height);
  if (texture_size >= 0) glUniform2f(texture_size, t.width, t.height);
}

}  // namespace

// Draws into the framebuffer bound on entry, within the given rectangle. If a pass uses history,
// *source is replaced on return: the preset keeps the picture just drawn and the caller gets
// another texture to fill, so it must not hold on to the old name.
void GlslShader_Render(GlslShader* s, GlslTexture* source, int x, int y, int w, int h) {
  if (!s || !source) return;
  // Borrowed for this call, so that pass 1 finds its input at i - 1 like the others; destruction
  // skips slot 0 for the same reason.
  s->pass[0].gl_texture = *source;
  GLint previous_fbo = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous_fbo);
  glBindBuffer(GL_ARRAY_BUFFER, s->vbo);
  const int limit = max_texture_size();

  for (int i = 1; i <= s->n_pass; i++) {
    GlslPass* p = &s->pass[i];
    const GlslTexture& prev = s->pass[i - 1].gl_texture;
    const bool last = i == s->n_pass;
    const u16 ow = pass_size(p->scale_type_x, p->scale_x, prev.width, w, last, limit);
    const u16 oh = pass_size(p->scale_type_y, p->scale_y, prev.height, h, last, limit);
    p->gl_texture.width = ow;
    p->gl_texture.height = oh;
    if (last) {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previous_fbo));
      glViewport(x, y, w, h);
    } else {
      // Storage is specified anew each frame, so a changed source or window size needs no separate
      // handling.
      glBindTexture(GL_TEXTURE_2D, p->gl_texture.name);
      if (p->srgb_framebuffer) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, ow, oh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // Makes GL encode linear shader output as sRGB on write. It is switched off again after
        // this pass's draw so that later passes are not converted.
        glEnable(GL_FRAMEBUFFER_SRGB);
      } else if (p->float_framebuffer) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, ow, oh, 0, GL_RGBA, GL_FLOAT, nullptr);
      } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, ow, oh, 0, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, nullptr);
      }
      // The default minifying filter expects mipmaps, and without them the texture would count as
      // incomplete.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glViewport(0, 0, ow, oh);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, p->fbo);
      glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p->gl_texture.name, 0);
    }

    // The input's sampling.
    int filter = p->filter ? p->filter : (last && g_config.linear_filtering ? GL_LINEAR : GL_NEAREST);
    // Sampling state belongs to the texture, not to the unit, so these settings also hold wherever
    // the same picture is bound again in this pass. With no filter in the preset, the last pass
    // follows the user's linear filtering setting and the others use nearest.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, prev.name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    int min = filter;
    if (p->mipmap_input) {
      min = filter == GL_LINEAR ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
      // Runs every frame, because the smaller levels must be derived from the new contents.
      glGenerateMipmap(GL_TEXTURE_2D);
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, p->wrap_mode);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, p->wrap_mode);

    glUseProgram(p->program);
    RenderUnits u;
    bind_group(&u, prev, p->input_texture, p->input_size, p->input_texture_size, p->input_tex_coord, last);
    bind_group(&u, s->pass[0].gl_texture, p->orig_texture, p->orig_size, p->orig_texture_size, p->orig_tex_coord,
               last);
    for (int hh = 1; hh <= s->max_prev_frame; hh++) {
      // Slots are indexed by frame count modulo the ring size: at count 5, hh = 2 finds the
      // picture stored when the count was 3.
      const GlslTexture& t = s->prev_frame[(s->frame_count - hh) % kGlslHistory];
      if (!t.width) continue;  // no picture that far back yet
      bind_group(&u, t, p->prev_texture[hh - 1], p->prev_size[hh - 1], p->prev_texture_size[hh - 1],
                 p->prev_tex_coord[hh - 1], last);
    }
    int ti = 0;
    for (GlslTextureDef* d = s->first_texture; d; d = d->next, ti++) {
      if (p->lut_texture[ti] < 0) continue;
      const int unit = u.next_unit++;
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, d->gl_texture);
      glUniform1i(p->lut_texture[ti], unit);
    }
    // Only finished passes are offered, so a pass never samples the texture it is drawing into.
    for (int k = 1; k < i; k++)
      bind_group(&u, s->pass[k].gl_texture, p->pass_texture[k], p->pass_size[k], p->pass_texture_size[k],
                 p->pass_tex_coord[k], last);
    // The same outputs counted backwards: in pass 4, k = 1 is pass 3 and k = 3 is pass 1.
    for (int k = i - 1; k >= 1; k--)
      bind_group(&u, s->pass[i - k].gl_texture, p->pass_prev_texture[k], p->pass_prev_size[k],
                 p->pass_prev_texture_size[k], p->pass_prev_tex_coord[k], last);
    if (p->output_size >= 0) glUniform2f(p->output_size, ow, oh);
    if (p->frame_count >= 0)
      glUniform1i(p->frame_count, int(p->frame_count_mod ? s->frame_count % unsigned(p->frame_count_mod)
                                                         : s->frame_count));
    if (p->frame_direction >= 0) glUniform1i(p->frame_direction, 1);
    bind_attr(&u, p->lut_tex_coord, last);
    // Positions use the upright set even in the last pass; flipping them as well would cancel the
    // flip of the texture coordinates.
    bind_attr(&u, p->vertex_coord, false);
    // Values are sent at every draw, so a parameter changed between frames needs no further call.
    for (GlslParam* q = s->first_param; q; q = q->next)
      if (q->uniform[i - 1] >= 0) glUniform1f(q->uniform[i - 1], q->value);

    glActiveTexture(GL_TEXTURE0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // The next program may place its attributes elsewhere, and arrays left enabled would carry
    // over into its draw.
    for (int k = 0; k < u.enabled_count; k++) glDisableVertexAttribArray(GLuint(u.enabled[k]));
    if (!last && p->srgb_framebuffer) glDisable(GL_FRAMEBUFFER_SRGB);
  }

  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previous_fbo));
  glUseProgram(0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  if (s->max_prev_frame > 0) {
    // The ring takes over the picture just drawn instead of copying it.
    GlslTexture* slot = &s->prev_frame[s->frame_count % kGlslHistory];
    // Only a history texture made at load can still sit in the slot.
    if (slot->name && slot->name != source->name) glDeleteTextures(1, &slot->name);
    *slot = *source;
    // With max_prev_frame = 2 at count 9, slot 9 takes the new picture and the one from count 7
    // goes back to the caller. Frame 10 then reads 9 and 8, so nothing still needed is given away.
    // Clearing the entry leaves that texture with one owner.
    GlslTexture* oldest = &s->prev_frame[(s->frame_count - unsigned(s->max_prev_frame)) % kGlslHistory];
    *source = *oldest;
    *oldest = GlslTexture{0, 0, 0};
  }
  // Advanced last, because the history slots above and the FrameCount uniform rely on the same
  // count throughout a frame.
  s->frame_count++;
}

// Also handles a half-built preset, since names still at 0 are skipped. The textures in the
// history ring are deleted too, whereas the one last handed back through *source stays with the
// caller.
void GlslShader_Destroy(GlslShader* s) {
  if (!s) return;
  for (int i = 1; i <= s->n_pass; i++) {
    GlslPass* p = &s->pass[i];
    if (p->program) glDeleteProgram(p->program);
    if (p->gl_texture.name) glDeleteTextures(1, &p->gl_texture.name);
    if (p->fbo) glDeleteFramebuffers(1, &p->fbo);
  }
  for (GlslTextureDef* t = s->first_texture; t; t = t->next)
    if (t->gl_texture) glDeleteTextures(1, &t->gl_texture);
  for (GlslTexture& t : s->prev_frame)
    if (t.name) glDeleteTextures(1, &t.name);
  if (s->vbo) glDeleteBuffers(1, &s->vbo);
  free_records(s);
}

// The decoder copies each IDAT chunk into a buffer it allocates at the first
// chunk that holds data, so an empty one before that is copied to a null
// buffer. Empty IDAT chunks carry nothing: they are dropped before decoding.
static void drop_empty_idat_chunks(std::vector<u8>* png) {
  static const u8 kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<u8>& b = *png;
  // Data that is no PNG is left as it is, and the decoder decides about it.
  if (b.size() < 8 || std::memcmp(b.data(), kSignature, 8) != 0) return;
  size_t at = 8;
  // (An empty IDAT chunk cut short in its checksum goes too: the decoder reads its
  // length and type before it finds the file ends.)
  while (b.size() - at >= 8) {
    // Chunk lengths are big-endian. Widening each byte before the shift keeps a top byte of 0x80
    // or more from overflowing int.
    const size_t length = (size_t)b[at] << 24 | (size_t)b[at + 1] << 16 | (size_t)b[at + 2] << 8 | b[at + 3];
    if (length == 0 && std::memcmp(&b[at + 4], "IDAT", 4) == 0) {
      // An empty chunk is 12 bytes: length, type and checksum. After the erase the next chunk
      // starts at the same offset, so the position stays put.
      b.erase(b.begin() + (long)at, b.begin() + (long)std::min(at + 12, b.size()));
      continue;
    }
    // The first test keeps the subtraction in the second from wrapping below zero. A chunk that
    // runs past the end stops the scan with the remaining bytes untouched.
    if (b.size() - at < 12 || length > b.size() - at - 12) return;
    // An IHDR chunk with 13 data bytes moves the position from 8 to 8 + 12 + 13 = 33.
    at += 12 + length;
  }
}

// Returns tightly packed 8-bit pixels to be released with GlslShader_FreeLutImage, or null after
// printing a message. The outputs are written only on success.
u8* GlslShader_ReadLutImage(const char* path, int* width, int* height, int* channels) {
  constexpr off_t kMaxFileBytes = 64 << 20;
  struct stat st {};
  size_t length = 0;
  u8* file = nullptr;
  // The size is checked before reading, so an oversized file is never loaded; the limit also fits
  // the int lengths passed to the decoder.
  if (path && stat(path, &st) == 0 && st.st_size <= kMaxFileBytes) file = ReadWholeFileChecked(path, &length, nullptr);
  if (!file) {
    fprintf(stderr, "Unable to read PNG '%s'\n", path ? path : "");
    return nullptr;
  }
  // Copied into a vector because dropping chunks changes the length.
  std::vector<u8> png(file, file + length);
  free(file);
  drop_empty_idat_chunks(&png);
  int w = 0, h = 0, n = 0;
  // The size comes from the header first: a picture that claims a huge size is
  // refused before anything is decoded or allocated for it.
  if (!stbi_info_from_memory(png.data(), (int)png.size(), &w, &h, &n)) {
    fprintf(stderr, "Unable to read PNG '%s'\n", path);
    return nullptr;
  }
  if (w <= 0 || h <= 0 || w > kGlslLutMaxSide || h > kGlslLutMaxSide) {
    fprintf(stderr, "Lookup texture '%s' is %dx%d; at most %d pixels a side are taken\n", path, w, h,
            kGlslLutMaxSide);
    return nullptr;
  }
  // The final 0 asks for the file's own channel count, reported in n, from which
  // load_lookup_texture picks the matching GL format.
  stbi_uc* data = stbi_load_from_memory(png.data(), (int)png.size(), &w, &h, &n, 0);
  if (!data || n < 1 || n > 4) {
    stbi_image_free(data);
    fprintf(stderr, "Unable to read PNG '%s'\n", path);
    return nullptr;
  }
  *width = w;
  *height = h;
  *channels = n;
  return data;
}

void GlslShader_FreeLutImage(u8* pixels) { stbi_image_free(pixels); }
