// OpenGL presenter: owns the context, the picture texture, its two programs,
// the frame buffer handed to the host (grown only), the loaded shader preset,
// the high-definition compositor and the GL timing rows. Main thread only,
// with its context current. Failures while running skip work, never the program.
#include "present/gl/gl_presenter.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "present/gl/hd_compositor.h"
#include "present/features/osd.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "present/gl/shader_preset.h"

namespace {

// 0x8000000 is 134,217,728 bytes, or 128 MiB. EndDraw passes it unchanged to SnesHdGpuRender.
constexpr u64 kHdBudget = 0x8000000;  // bytes the compositor's target may take
// Capacity of the timing buffer, allocated in one piece so that recording a present allocates
// nothing. At 60 presents a second it lasts ten minutes; later presents are just counted as
// dropped.
constexpr u32 kGlTimingRows = 36000;

// Five floats per corner: x, y, z, then u, v, in triangle-strip order. v is 0 at the top edge
// because the first row uploaded is the top row of the picture, so it lands upright without a
// flip.
const GLfloat kVertices[20] = {
    -1, 1, 0, 0, 0,  //
    -1, -1, 0, 0, 1,  //
    1, 1, 0, 1, 0,  //
    1, -1, 0, 1, 1,  //
};

const char* const kVertexShader =
    "#version 330 core\n"
    "layout(location = 0) in vec3 aPos;\n"
    "layout(location = 1) in vec2 aTexCoord;\n"
    "out vec2 TexCoord;\n"
    "void main() {\n"
    "  gl_Position = vec4(aPos, 1.0);\n"
    "  TexCoord = aTexCoord;\n"
    "}\n";
const char* const kFragmentShader =
    "#version 330 core\n"
    "in vec2 TexCoord;\n"
    "out vec4 FragColor;\n"
    "uniform sampler2D texture1;\n"
    "void main() { FragColor = texture(texture1, TexCoord); }\n";
const char* const kFlashFragmentShader =
    "#version 330 core\n"
    "in vec2 TexCoord;\n"
    "out vec4 FragColor;\n"
    "uniform vec4 color;\n"
    "void main() { FragColor = color; }\n";

SDL_Window* s_window = nullptr;
SDL_GLContext s_context = nullptr;
// Width and height record the size the texture storage was last defined with. EndDraw compares
// them with the frame size to choose between updating and redefining, so whatever redefines the
// texture must update them too.
GlslTexture s_texture{0, 0, 0};
GLuint s_vbo = 0, s_vao = 0, s_ui_vao = 0, s_program = 0, s_flash_program = 0, s_copy_fbo = 0;
GLint s_flash_color = -1;
u32* s_screen_buffer = nullptr;
// Capacity of s_screen_buffer, which can exceed the current frame: a smaller frame reuses the
// larger allocation.
size_t s_screen_buffer_size = 0;  // pixels
int s_draw_width = 0, s_draw_height = 0;

GlslShader* s_glsl_shader = nullptr;
char s_shader_path[1024];
// Tells "nothing tried yet" from "the empty path was resolved to no preset", which s_shader_path
// alone cannot.
bool s_shader_resolved = false;

int s_vsync_override = 0;
bool s_vsync_set = false;
OpenGLViewportHook s_compute_viewport = nullptr;
bool s_title_ui_frame = false;

const SnesHdFrame* s_hd_frame = nullptr;
const u32* s_hd_overlay = nullptr;
size_t s_hd_overlay_pitch = 0;
SnesHdGpu* s_hd_gpu = nullptr;
// Remembers that creation was attempted, so a compositor that could not be created is not retried
// on each frame. Destroy clears it.
bool s_hd_tried = false;

bool s_want_screenshot = false;
char s_screenshot_path[1024];
// Start time of the flash on the now_seconds clock; a negative value means no flash is running.
double s_flash_start = -1.0;

OpenGLFrameInfo s_last{};

// ---- timing ----
struct GlTimingRow {
  u32 sequence;
  i32 width, height, drawable_width, drawable_height;
  u32 shader, resized_texture, reserved;
  // Held in seconds; GlTimingFinish converts them to milliseconds. Together the four cover the
  // whole time from t_start to t_end in EndDraw, with no gap or overlap.
  double upload, draw, swap, other;
};
bool s_gl_timing_configured = false;
GlTimingRow* s_gl_timings = nullptr;
u32 s_gl_timing_count = 0;
u64 s_gl_timing_dropped = 0;
char s_gl_timing_path[1024];

// Uses the steady clock, so a change of the system time cannot disturb the flash or the timing
// rows. The value has meaning only as a difference.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Prints the information log (at most 512 characters) of a failed stage or program.
void print_info_log(GLuint object, bool program) {
  char log[512] = "";
  if (program) glGetProgramInfoLog(object, sizeof(log), nullptr, log);
  else glGetShaderInfoLog(object, sizeof(log), nullptr, log);
  printf("%s\n", log);
}

// Returns the shader name even when compilation fails. The log is printed and the link in
// build_program then fails as well, so the caller has a name to delete in either case.
GLuint compile_stage(GLenum stage, const char* src) {
  const GLuint sh = glCreateShader(stage);
  glShaderSource(sh, 1, &src, nullptr);
  glCompileShader(sh);
  GLint ok = 0;
  glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
  if (!ok) print_info_log(sh, false);
  return sh;
}

GLuint build_program(const char* vs, const char* fs) {
  const GLuint v = compile_stage(GL_VERTEX_SHADER, vs), f = compile_stage(GL_FRAGMENT_SHADER, fs);
  const GLuint p = glCreateProgram();
  glAttachShader(p, v);
  glAttachShader(p, f);
  glLinkProgram(p);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) print_info_log(p, true);
  // Deleting an attached shader merely flags it; GL frees it together with the program, so the
  // stages need no separate bookkeeping.
  glDeleteShader(v);
  glDeleteShader(f);
  return p;
}

// The vertex array stores the buffer bound at each glVertexAttribPointer call, which is why s_vbo
// must be bound first and may be unbound at the end. The array itself stays bound on return.
void setup_vao(GLuint vao) {
  glBindVertexArray(vao);
  glBindBuffer(GL_ARRAY_BUFFER, s_vbo);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat), nullptr);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(GLfloat),
                        reinterpret_cast<const void*>(3 * sizeof(GLfloat)));
  glEnableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// A value from ostrelvane_opengl_set_vsync wins over the configuration. Drivers may refuse
// adaptive sync (-1), in which case plain vsync is requested instead. Acts on the current context,
// so one must be current.
void apply_swap_interval() {
  const int interval = s_vsync_set ? s_vsync_override : (g_config.disable_frame_delay ? 0 : 1);
  if (SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) SDL_GL_SetSwapInterval(1);
}

// Brings s_glsl_shader in line with the configured path. An unchanged path returns early, even if
// its load failed, so repeated Reconfigure calls neither recompile a working preset nor repeat the
// error for a broken one.
void load_preset() {
  const char* path = g_config.shader ? g_config.shader : "";
  if (s_shader_resolved && strcmp(path, s_shader_path) == 0) return;
  GlslShader_Destroy(s_glsl_shader);
  s_glsl_shader = nullptr;
  snprintf(s_shader_path, sizeof(s_shader_path), "%s", path);
  s_shader_resolved = true;
  if (*path) s_glsl_shader = GlslShader_CreateFromFile(path);
  if (*path && !s_glsl_shader)
    fprintf(stderr, "%s%s[Graphics] Shader = %s cannot be used (the line above says why); presenting without a shader\n",
            g_config.shader_source, g_config.shader_source[0] ? ": " : "", path);
}

// Reads the finished picture from the back buffer, so it has to run before the swap, after which
// the contents are undefined. glReadPixels delivers the bottom row first, the order
// PresentWriteBmp expects, so no flip is needed.
void write_screenshot(int dw, int dh) {
  const size_t bytes = size_t(dw) * dh * 4;
  u8* data = static_cast<u8*>(malloc(bytes));
  if (!data) return;  // dropped
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, dw, dh, GL_BGRA, GL_UNSIGNED_BYTE, data);
  // The result is ignored because the directory usually exists already; if it cannot be made,
  // opening the file fails and is reported there.
  mkdir("screenshots", 0777);
  char name[1024];
  // An empty path marks a request from OpenGLRenderer_RequestScreenshot, which gets a dated name,
  // an on-screen message and the flash. A named request gets a console line with size and
  // fullscreen state instead.
  const bool requested = s_screenshot_path[0] != 0;
  if (requested) {
    snprintf(name, sizeof(name), "%s", s_screenshot_path);
  } else {
    const time_t t = time(nullptr);
    struct tm tm_local;
    struct tm* lt = localtime_r(&t, &tm_local);
    const int year = lt ? lt->tm_year + 1900 : 1900, mon = lt ? lt->tm_mon + 1 : 1;
    snprintf(name, sizeof(name), "screenshots/screenshot_%04d%02d%02d_%02d%02d%02d.bmp", year, mon,
             lt ? lt->tm_mday : 0, lt ? lt->tm_hour : 0, lt ? lt->tm_min : 0, lt ? lt->tm_sec : 0);
  }
  if (PresentWriteBmp(name, data, dw, dh)) {
    printf("Screenshot saved: %s\n", name);
    if (!requested) {
      char text[kOsdTextMax + 1];
      // 19 is the 18 characters of "Screenshot saved: " plus the terminator, so the name is cut to
      // what still fits the message.
      snprintf(text, sizeof text, "Screenshot saved: %.*s", (int)(sizeof text - 19), name);
      snes_osd_push(text, 3000);
    }
    if (requested) {
      // SDL's desktop-fullscreen flag contains the SDL_WINDOW_FULLSCREEN bit, so this test covers
      // both fullscreen modes.
      const bool fullscreen = s_window && (SDL_GetWindowFlags(s_window) & SDL_WINDOW_FULLSCREEN);
      printf("Display screenshot: wrote %s (%dx%d) fullscreen=%d\n", name, dw, dh, fullscreen ? 1 : 0);
    } else {
      s_flash_start = now_seconds();
    }
  } else if (!requested) {
    snes_osd_push("Screenshot could not be saved", 3000);
  }
  free(data);
}

// Draws whatever texture the caller has bound to the active unit, and sets the filters on that
// texture. The caller must also have set the viewport, since the quad fills it completely.
void draw_quad(GLuint vao, bool linear) {
  glBindVertexArray(vao);
  if (vao == s_vao) setup_vao(vao);  // a preset may have re-pointed its attributes
  glUseProgram(s_program);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Copies the compositor's texture into the picture texture, so that a preset's
// frame history owns only presenter textures.
void adopt_compositor_texture(const SnesHdGpuResult& r) {
  if (!s_copy_fbo) glGenFramebuffers(1, &s_copy_fbo);
  if (!s_texture.name) glGenTextures(1, &s_texture.name);
  // Binds just the read side: the compositor's texture becomes the source of glCopyTexImage2D
  // without touching the draw framebuffer.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_copy_fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r.texture, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s_texture.name);
  glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 0, 0, GLsizei(r.width), GLsizei(r.height), 0);
  // Read-backs use the read framebuffer, so it goes back to the window's before anything else
  // relies on it.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // Recording the new size keeps the next plain upload correct. After a 1024 x 896 copy, a 256 x
  // 224 frame sees a mismatch and redefines the storage instead of updating a corner of it.
  s_texture.width = u16(r.width);
  s_texture.height = u16(r.height);
}

}  // namespace

// Filled by position, so the order has to follow the members of RendererFuncs.
const RendererFuncs kOpenGLRendererFuncs = {
    OpenGLRenderer_Init,      OpenGLRenderer_Destroy, OpenGLRenderer_GetOutputSize,
    OpenGLRenderer_BeginDraw, OpenGLRenderer_EndDraw, OpenGLRenderer_Reconfigure,
};

void OpenGLRenderer_Create(RendererFuncs* table) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  *table = kOpenGLRendererFuncs;
}

void ostrelvane_opengl_set_vsync(int interval) {
  s_vsync_override = interval;
  s_vsync_set = true;
}
void ostrelvane_opengl_set_viewport(OpenGLViewportHook hook) { s_compute_viewport = hook; }
// Good for one frame: EndDraw takes the flag and clears it.
void ostrelvane_opengl_set_title_ui_frame(bool on) { s_title_ui_frame = on; }
// Call it between BeginDraw and EndDraw, because BeginDraw clears these values. Just the pointers
// are kept, so the frame and overlay must stay alive until EndDraw returns.
void ostrelvane_opengl_set_hd(const SnesHdFrame* frame, const u32* overlay, size_t overlay_pitch) {
  s_hd_frame = frame;
  s_hd_overlay = overlay;
  s_hd_overlay_pitch = overlay_pitch;
}

// One request can be pending at a time: a later request of either kind before the next drawn frame
// replaces this one.
void OpenGLRenderer_RequestScreenshot() {
  s_want_screenshot = true;
  s_screenshot_path[0] = 0;
}

void OpenGLRenderer_RequestScreenshotPath(const char* path) {
  // 1023 characters plus the terminator fill s_screenshot_path exactly; a longer path is refused
  // rather than cut to a different file name.
  if (!path || !*path || strlen(path) > 1023) return;
  s_want_screenshot = true;
  snprintf(s_screenshot_path, sizeof(s_screenshot_path), "%s", path);
}

// Asks for a 4.0 core context first and falls back to 3.3. Once a context is current it builds the
// texture, quad, programs and preset, in that order. On false no context is left behind.
bool OpenGLRenderer_Init(SDL_Window* window) {
  s_window = window;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  s_context = SDL_GL_CreateContext(window);
  if (!s_context) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    s_context = SDL_GL_CreateContext(window);
    if (!s_context) return false;
  }
  SDL_GL_MakeCurrent(window, s_context);
  apply_swap_interval();
  // epoxy encodes the version as major times ten plus minor, so 33 is GL 3.3, the least the
  // shaders' "#version 330 core" needs. It can be asked only with a context current.
  if (epoxy_gl_version() < 33) {
    SDL_GL_DeleteContext(s_context);
    s_context = nullptr;
    return false;
  }

  glGenTextures(1, &s_texture.name);
  // BeginDraw refuses empty frames, so size 0 matches no real frame and the first upload defines
  // the storage.
  s_texture.width = s_texture.height = 0;
  glGenBuffers(1, &s_vbo);
  glBindBuffer(GL_ARRAY_BUFFER, s_vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kVertices), kVertices, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glGenVertexArrays(1, &s_vao);
  glGenVertexArrays(1, &s_ui_vao);
  setup_vao(s_vao);
  setup_vao(s_ui_vao);
  glBindVertexArray(0);
  s_program = build_program(kVertexShader, kFragmentShader);
  s_flash_program = build_program(kVertexShader, kFlashFragmentShader);
  s_flash_color = glGetUniformLocation(s_flash_program, "color");
  glUseProgram(s_program);
  // Sampler uniforms are set on the program in use. Unit 0 matches the
  // glActiveTexture(GL_TEXTURE0) calls before each bind in EndDraw.
  glUniform1i(glGetUniformLocation(s_program, "texture1"), 0);
  glUseProgram(0);
  load_preset();
  return true;
}

// Releases GL objects while the context still exists, the compositor first, then resets the state
// so that Init can run again. The vsync override, viewport hook and timing rows are left as they
// are.
void OpenGLRenderer_Destroy() {
  SnesHdGpuDestroy(s_hd_gpu);
  s_hd_gpu = nullptr;
  s_hd_tried = false;
  if (s_context) {
    GlslShader_Destroy(s_glsl_shader);
    if (s_texture.name) glDeleteTextures(1, &s_texture.name);
    if (s_program) glDeleteProgram(s_program);
    if (s_flash_program) glDeleteProgram(s_flash_program);
    if (s_vao) glDeleteVertexArrays(1, &s_vao);
    if (s_ui_vao) glDeleteVertexArrays(1, &s_ui_vao);
    if (s_vbo) glDeleteBuffers(1, &s_vbo);
    if (s_copy_fbo) glDeleteFramebuffers(1, &s_copy_fbo);
    SDL_GL_DeleteContext(s_context);
  }
  s_glsl_shader = nullptr;
  // Makes the next Init load the preset again, even for the same path, since its GL objects went
  // with the old context.
  s_shader_resolved = false;
  s_shader_path[0] = 0;
  s_texture = GlslTexture{0, 0, 0};
  s_program = s_flash_program = s_vao = s_ui_vao = s_vbo = s_copy_fbo = 0;
  free(s_screen_buffer);
  s_screen_buffer = nullptr;
  s_screen_buffer_size = 0;
  s_context = nullptr;
  s_window = nullptr;
  s_hd_frame = nullptr;
  s_flash_start = -1.0;
}

void OpenGLRenderer_GetOutputSize(int* w, int* h) {
  *w = *h = 0;
  // Reports drawable pixels, which can exceed the window size on high-density displays. Without a
  // window the result stays 0 x 0.
  if (s_window) SDL_GL_GetDrawableSize(s_window, w, h);
}

void OpenGLRenderer_BeginDraw(int width, int height, u8** pixels, int* pitch) {
  // Drops the previous frame's compositor input, so a frame for which the host sets none is drawn
  // from the screen buffer.
  s_hd_frame = nullptr;
  s_hd_overlay = nullptr;
  s_hd_overlay_pitch = 0;
  *pixels = nullptr;
  *pitch = 0;
  // The pitch is an int: rows wider than it can tell are refused like a failed allocation.
  if (width < 1 || height < 1 || width > (INT32_MAX >> 2)) {
    // The width limit is 536,870,911, whose pitch of 2,147,483,644 bytes still fits an int. The
    // zero size makes the matching EndDraw return without drawing.
    s_draw_width = s_draw_height = 0;
    return;
  }
  const size_t need = size_t(width) * size_t(height);
  if (need > s_screen_buffer_size) {
    // Old pixels need not survive, so the buffer is freed before the larger one is requested,
    // which avoids a copy and holding both. If allocation fails, the capacity becomes 0 and the
    // next frame tries again.
    free(s_screen_buffer);
    s_screen_buffer = static_cast<u32*>(malloc(need * 4));
    s_screen_buffer_size = s_screen_buffer ? need : 0;
  }
  s_draw_width = width;
  s_draw_height = height;
  if (!s_screen_buffer) return;
  *pixels = reinterpret_cast<u8*>(s_screen_buffer);
  *pitch = width * 4;
}

// Presents one frame: fit the rectangle, get a source texture from the compositor or by upload,
// draw it through the preset or the quad, take a pending screenshot, blend the flash, swap, then
// record timings. Must follow BeginDraw.
void OpenGLRenderer_EndDraw() {
  const bool title = s_title_ui_frame;
  // Cleared ahead of the early return, so a skipped title frame does not turn the next game frame
  // into one.
  s_title_ui_frame = false;
  s_last.swapped = false;
  if (!s_context || !s_screen_buffer || s_draw_width < 1 || s_draw_height < 1) return;

  // The environment is consulted once, on the first frame that gets this far.
  if (!s_gl_timing_configured) {
    s_gl_timing_configured = true;
    GlTimingConfigure(getenv("OSTRELVANE_GL_TIMING"));
  }
  const bool record = s_gl_timings && s_gl_timing_count < kGlTimingRows;
  if (s_gl_timings && !record) s_gl_timing_dropped++;
  const double t_start = now_seconds();

  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(s_window, &dw, &dh);
  PresentRect r = PresentAspectFit(s_draw_width, s_draw_height, dw, dh, g_config.display_aspect, title,
                                   g_config.ignore_aspect_ratio);
  if (!title && s_compute_viewport) {
    // The hook receives the aspect-fitted rectangle as its starting value and may change it in
    // place; leaving it alone keeps the default fit.
    int rect[4] = {r.x, r.y, r.w, r.h};
    s_compute_viewport(s_draw_width, s_draw_height, dw, dh, rect);
    r = PresentRect{rect[0], rect[1], rect[2], rect[3]};
  }

  const double t_upload = now_seconds();
  const bool resized = s_texture.width != s_draw_width || s_texture.height != s_draw_height;
  const bool use_preset = !title && s_glsl_shader;
  bool hd = false;
  SnesHdGpuResult hd_result{};
  if (s_hd_frame && !title && g_config.mode7_enabled) {
    if (!s_hd_gpu && !s_hd_tried) {
      s_hd_tried = true;
      s_hd_gpu = SnesHdGpuCreate();
    }
    const bool visible = !g_config.linear_filtering && !s_glsl_shader;
    // The rectangle can come from the hook, so its size is raised to at least 1 before the
    // unsigned conversion, where -1 would become 4,294,967,295. A false result leaves hd unset and
    // the frame takes the upload path below.
    if (s_hd_gpu && SnesHdGpuRender(s_hd_gpu, s_hd_frame, u32(g_config.mode7_scale), u32(r.w > 0 ? r.w : 1),
                                    u32(r.h > 0 ? r.h : 1), visible, kHdBudget,
                                    s_screen_buffer, size_t(s_draw_width) * 4, s_hd_overlay, s_hd_overlay_pitch,
                                    &hd_result)) {
      hd = true;
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, hd_result.texture);
    }
  }
  if (!hd) {
    if (!s_texture.name) glGenTextures(1, &s_texture.name);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_texture.name);
    // Rows in the screen buffer are tightly packed. The unpack state is shared across the context,
    // so it is set here rather than assumed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (!resized) {
      // This format and type pair reads each u32 as 0xAARRGGBB whatever the host's byte order:
      // 0xFF112233 gives red 0x11, green 0x22 and blue 0x33.
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, s_draw_width, s_draw_height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                      s_screen_buffer);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, s_draw_width, s_draw_height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                   s_screen_buffer);
      s_texture.width = u16(s_draw_width);
      s_texture.height = u16(s_draw_height);
    }
  }

  const double t_draw = now_seconds();
  // The compositor and presets may draw into framebuffers of their own, so the window's is bound
  // explicitly before clearing.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, dw, dh);
  // glClear ignores the viewport but obeys the scissor box. With it off the whole drawable turns
  // black, including the bars around the fitted rectangle.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (use_preset) {
    glBindVertexArray(s_vao);
    if (hd && s_glsl_shader->max_prev_frame > 0) {
      // Frame history keeps whole pictures: the compositor's texture is its own.
      adopt_compositor_texture(hd_result);
      GlslShader_Render(s_glsl_shader, &s_texture, r.x, r.y, r.w, r.h);
    } else if (hd) {
      // A temporary description of the compositor's texture, so s_texture keeps its own name and
      // size for the next upload.
      GlslTexture src{hd_result.texture, u16(hd_result.width), u16(hd_result.height)};
      GlslShader_Render(s_glsl_shader, &src, r.x, r.y, r.w, r.h);
    } else {
      GlslShader_Render(s_glsl_shader, &s_texture, r.x, r.y, r.w, r.h);
    }
  } else {
    // The quad spans the full clip space, so the viewport alone places it in the fitted rectangle.
    glViewport(r.x, r.y, r.w, r.h);
    draw_quad(title ? s_ui_vao : s_vao, g_config.linear_filtering && !title);
  }
  // These are times on the CPU: GL may queue the work and do it later, so GPU cost can show up in
  // the swap column instead.
  const double t_drawn = now_seconds();

  // Taken before the flash is drawn, so a flash still fading from an earlier screenshot does not
  // whiten this one.
  if (s_want_screenshot) {
    s_want_screenshot = false;
    write_screenshot(dw, dh);
  }
  if (s_flash_start >= 0.0) {
    glViewport(0, 0, dw, dh);
    const double t = now_seconds() - s_flash_start;
    if (t >= 0.15) {
      s_flash_start = -1.0;
    } else {
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      glUseProgram(s_flash_program);
      // White fades linearly from half opacity to nothing in 0.15 s: 0.5 at the start, 0.25 after
      // 0.075 s.
      glUniform4f(s_flash_color, 1, 1, 1, float((1.0 - t / 0.15) * 0.5));
      glBindVertexArray(s_ui_vao);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      glDisable(GL_BLEND);
    }
  }
  glBindVertexArray(0);
  glUseProgram(0);
  const double t_swap = now_seconds();
  SDL_GL_SwapWindow(s_window);
  s_last = OpenGLFrameInfo{r, use_preset, hd, !hd && resized, true};
  if (record) {
    const double t_end = now_seconds();
    GlTimingRow& row = s_gl_timings[s_gl_timing_count];
    row.sequence = s_gl_timing_count + 1;
    row.width = s_draw_width;
    row.height = s_draw_height;
    row.drawable_width = dw;
    row.drawable_height = dh;
    row.shader = use_preset ? 1 : 0;
    row.resized_texture = (!hd && resized) ? 1 : 0;
    row.reserved = 0;
    row.upload = t_draw - t_upload;
    row.draw = t_drawn - t_draw;
    row.swap = t_end - t_swap;
    // Collects the remainder: fitting the rectangle before the upload, and the screenshot and
    // flash after the draw. A slow screenshot therefore shows up here and not under draw.
    row.other = (t_upload - t_start) + (t_swap - t_drawn);
    s_gl_timing_count++;
  }
}

// Applies changed vsync and shader settings. The context is made current first because both steps
// act on the current one.
void OpenGLRenderer_Reconfigure() {
  if (!s_context) return;
  SDL_GL_MakeCurrent(s_window, s_context);
  apply_swap_interval();
  load_preset();
}

OpenGLFrameInfo OpenGLRenderer_LastFrame() { return s_last; }

// ---- GL timing ----

bool GlTimingConfigure(const char* value) {
  if (!value || !*value || !strcmp(value, "0") || !strcmp(value, "off") || !strcmp(value, "false")) return false;
  // A path of 1024 or more characters would not fit s_gl_timing_path with its terminator.
  if (!strcmp(value, "-1") || strlen(value) >= 1024) {
    fprintf(stderr, "GL timing: expected a fresh CSV path\n");
    return false;
  }
  // Recording is already on: the first path and the collected rows are kept, and the new value is
  // ignored.
  if (s_gl_timings) return true;
  s_gl_timings = static_cast<GlTimingRow*>(calloc(kGlTimingRows, sizeof(GlTimingRow)));
  if (!s_gl_timings) {
    fprintf(stderr, "GL timing: buffer allocation failed\n");
    return false;
  }
  // Persists across calls so the exit handler is registered once, even when timing is configured
  // again after GlTimingFinish. If registration fails the rows are released, since nothing would
  // write them at exit.
  static bool registered = false;
  if (!registered && atexit(GlTimingFinish) != 0) {
    fprintf(stderr, "GL timing: could not register output\n");
    free(s_gl_timings);
    s_gl_timings = nullptr;
    return false;
  }
  registered = true;
  snprintf(s_gl_timing_path, sizeof(s_gl_timing_path), "%s", value);
  s_gl_timing_count = 0;
  s_gl_timing_dropped = 0;
  return true;
}

void GlTimingFinish() {
  // Without rows there is nothing to write, which makes the exit-time call harmless after an
  // explicit one.
  if (!s_gl_timings) return;
  // The "x" mode makes fopen fail when the file exists, so an earlier recording is not
  // overwritten.
  FILE* f = fopen(s_gl_timing_path, "wx");
  if (!f) {
    fprintf(stderr, "GL timing: cannot create fresh output '%s'\n", s_gl_timing_path);
  } else {
    bool ok = fputs("sequence,width,height,drawable_width,drawable_height,shader,resized_texture,upload_ms,draw_ms,"
                    "swap_ms,other_ms\n",
                    f) >= 0;
    for (u32 i = 0; ok && i < s_gl_timing_count; i++) {
      const GlTimingRow& r = s_gl_timings[i];
      ok = fprintf(f, "%u,%d,%d,%d,%d,%d,%d,%.6f,%.6f,%.6f,%.6f\n", r.sequence, r.width, r.height, r.drawable_width,
                   r.drawable_height, int(r.shader), int(r.resized_texture), r.upload * 1000.0, r.draw * 1000.0,
                   r.swap * 1000.0, r.other * 1000.0) >= 0;
    }
    // Buffered rows may reach the disk only at fclose, so its failure counts as a write failure.
    if (fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "GL timing: output write failed\n");
  }
  if (s_gl_timing_dropped)
    fprintf(stderr, "GL timing: capacity reached, %llu later presents omitted\n",
            (unsigned long long)s_gl_timing_dropped);
  free(s_gl_timings);
  s_gl_timings = nullptr;
}

// ---- BMP ----

namespace {
// Stores the low byte first by shifting, so the header is little-endian on any host.
void put16(u8* p, u32 v) {
  p[0] = u8(v);
  p[1] = u8(v >> 8);
}
void put32(u8* p, u32 v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}
}  // namespace

bool PresentWriteBmp(const char* path, const u8* pixels, int width, int height) {
  if (!path || !pixels || width < 1 || height < 1) return false;
  const u64 pixel_bytes = u64(width) * u64(height) * 4;
  // The file size field has 32 bits, so pixels plus the 54 header bytes must fit it. The product
  // is computed in 64 bits so that the check itself cannot wrap.
  if (pixel_bytes + 54 > 0xFFFFFFFFull) return false;
  u8 h[54] = {};
  h[0] = 'B';
  h[1] = 'M';
  // A 14-byte file header and a 40-byte information header make 54 bytes. A 2 x 2 picture has 16
  // pixel bytes, giving a file size of 70 and pixels starting at offset 54.
  put32(h + 2, u32(pixel_bytes + 54));
  put32(h + 6, 0);
  put32(h + 10, 54);
  put32(h + 14, 40);
  put32(h + 18, u32(width));
  // A positive height declares the rows bottom-up, matching the input. At 4 bytes a pixel, rows
  // are already multiples of 4 bytes as BMP requires, so the pixels go out in one write without
  // padding.
  put32(h + 22, u32(height));
  put16(h + 26, 1);
  put16(h + 28, 32);
  put32(h + 30, 0);
  put32(h + 34, u32(pixel_bytes));
  FILE* f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "Screenshot: couldn't open '%s' for writing\n", path);
    return false;
  }
  bool ok = fwrite(h, 1, sizeof(h), f) == sizeof(h) && fwrite(pixels, 1, size_t(pixel_bytes), f) == pixel_bytes;
  // Closes the file even after a short write, and a failed close turns success into failure
  // because buffered bytes may be lost there.
  if (fclose(f) != 0) ok = false;
  if (!ok) fprintf(stderr, "Screenshot: couldn't write '%s'\n", path);
  return ok;
}
