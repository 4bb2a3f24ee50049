// The rasteriser against OpenGL as an independent oracle: the same triangles
// drawn by a small GL 3.3 core program (Mesa's llvmpipe in a real window under
// X, no multisampling, the projection as a matrix, depth test, perspective-
// correct varyings, nearest and linear textures with every wrap mode) read
// back with glReadPixels, against host_mesh_draw at one sample per pixel with
// opaque materials. The fill rules differ, so pixels whose centre lies on an
// edge are not compared.
// Last, the mesh drawn straight into the OpenGL presenter's frame buffer must
// come back from its screenshot exactly as drawn.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "mesh/host_mesh.h"
#include "mesh/host_mesh_raster.h"
#include "present/gl/gl_presenter.h"
#include "tests/mesh/mesh_models.h"
#include "tests/present/gl_window.h"
#include "tests/support/x_display.h"

using namespace meshtest;

namespace {

// Renders a scene twice and counts the pixels that differ. In the oracle tests against_gl() takes
// limb matrices from place_limbs, paints one picture with software() and one with
// GlOracle::draw(), masks edge pixels with uncompared() and hands the three to compare(). The
// presenter test instead holds a screenshot against software(). Both painters share this picture
// size, the background, the near distance and the default Camera, whose centre (48, 36) is the
// middle of 96 by 72. GlOracle::open() must have returned 0 before draw() is called.
constexpr int kW = 96, kH = 72;
// Must stay equal to the glClearColor values in draw(): compare() treats a software pixel of this
// colour as uncovered, and an uncovered pixel has to match in both pictures.
constexpr uint32_t kBackground = 0xFF203040u;
// The near distance also goes to the software renderer, while the far one only shapes the GL depth
// range, so geometry beyond 100 would vanish from the GL picture alone.
constexpr float kNear = 0.5f, kFar = 100.0f;

// A window with a GL 3.3 core context rendering into its own framebuffer object.
class GlOracle {
 public:
  ~GlOracle() { close(); }
  // 0 ready, 1 no display, 2 no GL 3.3 core (reason in `why`).
  int open(std::string* why) {
    if (!zvtest::x_display_video_init(why)) return 1;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
    window_ = zvtest::x_display_window(kW, kH, true);
    // The comma expression stores the reason and then returns 2. Whatever was created so far stays
    // in the members, and close() releases it.
    if (!window_) return *why = std::string("no GL window: ") + SDL_GetError(), 2;
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) return *why = std::string("no GL 3.3 core context: ") + SDL_GetError(), 2;
    SDL_GL_MakeCurrent(window_, context_);
    // World and projection stay separate matrices so that draw() can change the limb without
    // touching the camera. Texture coordinates pass through in texels, and the fragment shader
    // divides them by the texture size because texture() expects 1.0 to be one full period.
    const char* vs =
        "#version 330 core\n"
        "layout(location = 0) in vec3 pos;\n"
        "layout(location = 1) in vec2 st;\n"
        "layout(location = 2) in vec4 colour;\n"
        "uniform mat4 projection;\n"
        "uniform mat4 world;\n"
        "out vec2 v_st;\n"
        "out vec4 v_colour;\n"
        "void main() { gl_Position = projection * world * vec4(pos, 1.0); v_st = st; v_colour = colour; }\n";
    const char* fs =
        "#version 330 core\n"
        "in vec2 v_st;\n"
        "in vec4 v_colour;\n"
        "uniform sampler2D tex;\n"
        "uniform vec2 tex_size;\n"
        "uniform int textured;\n"
        "out vec4 out_colour;\n"
        "void main() {\n"
        "  vec4 t = textured != 0 ? texture(tex, v_st / tex_size) : vec4(1.0);\n"
        "  out_colour = t * v_colour;\n"
        "}\n";
    program_ = glCreateProgram();
    for (auto [kind, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
      const GLuint sh = glCreateShader(kind);
      glShaderSource(sh, 1, &text, nullptr);
      glCompileShader(sh);
      GLint ok = 0;
      glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
      if (!ok) return *why = "shader does not compile", 2;
      glAttachShader(program_, sh);
      // An attached shader is only marked for deletion here. It lives on until the program is
      // deleted, so linking below still works.
      glDeleteShader(sh);
    }
    glLinkProgram(program_);
    GLint linked = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (!linked) return *why = "program does not link", 2;
    glGenFramebuffers(1, &fbo_);
    glGenRenderbuffers(2, rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, rb_[0]);
    // Eight bits per channel, as in the software picture, so that the two differ by rounding at
    // most and a tolerance of one step is enough.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kW, kH);
    glBindRenderbuffer(GL_RENDERBUFFER, rb_[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, kW, kH);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb_[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb_[1]);
    // Drawing into an incomplete framebuffer gives GL errors instead of pixels, so this is
    // reported as a failed open.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return *why = "framebuffer incomplete", 2;
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glGenTextures(1, &tex_);
    return 0;
  }
  // Works after a partly failed open() and when called twice: GL ignores deletes of name 0, and
  // both handles are cleared. The GL objects go before the context that owns them, and the context
  // before its window.
  void close() {
    if (context_) {
      glDeleteTextures(1, &tex_);
      glDeleteBuffers(1, &vbo_);
      glDeleteVertexArrays(1, &vao_);
      glDeleteRenderbuffers(2, rb_);
      glDeleteFramebuffers(1, &fbo_);
      glDeleteProgram(program_);
      SDL_GL_DeleteContext(context_);
      context_ = nullptr;
    }
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
  }

  // Draws every visible limb of the pose like host_mesh_draw does, and reads the picture back.
  std::vector<uint32_t> draw(const HostMesh* mesh, const std::vector<HostMeshLimbPlacement>& placements,
                             const Camera& cam, GLint wrap, GLint filter) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, kW, kH);
    glDisable(GL_MULTISAMPLE);
    glEnable(GL_DEPTH_TEST);
    // With LEQUAL a later triangle at exactly the same depth replaces the earlier one, so the
    // order of triangles matters where surfaces coincide.
    glDepthFunc(GL_LEQUAL);
    // Triangles are drawn whichever way they wind, so a model turned away from the camera still
    // covers pixels.
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glClearColor(0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glUseProgram(program_);
    // Camera space to clip space: x and y through the pinhole, depth between the near and far planes.
    const float proj[16] = {float(2 * cam.f / kW), 0, float(2 * cam.cx / kW - 1), 0,
                            0, float(-2 * cam.f / kH), float(1 - 2 * cam.cy / kH), 0,
                            0, 0, (kFar + kNear) / (kFar - kNear), -2 * kFar * kNear / (kFar - kNear),
                            0, 0, 1, 0};
    // GL_TRUE transposes, since the matrix is written row by row and GL stores columns. The last
    // row makes w equal to camera z, which gives the perspective division. With f = 80 and cx =
    // 48, a point at x = 1, z = 4 gets x = (160 / 96) / 4 = 0.4167 after the division, which the
    // viewport maps to (0.4167 + 1) * 48 = 68, the same as 48 + 80 * 1 / 4. The y row is negated
    // because picture rows count downwards and GL counts upwards. Depth runs from -1 at kNear to 1
    // at kFar.
    glUniformMatrix4fv(glGetUniformLocation(program_, "projection"), 1, GL_TRUE, proj);
    glUniform1i(glGetUniformLocation(program_, "tex"), 0);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Nine floats per vertex: position at 0, texture coordinates at 3, colour at 5. The order must
    // match the list that fills `data` below and the shader's layout locations.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 9 * sizeof(float), (void*)0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 9 * sizeof(float), (void*)(3 * sizeof(float)));
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, 9 * sizeof(float), (void*)(5 * sizeof(float)));
    for (int i = 0; i < 3; i++) glEnableVertexAttribArray(i);
    for (uint32_t limb = 0; limb < mesh->limb_count; limb++) {
      const HostMeshLimbPlacement& pl = placements[limb];
      // This test has to come before the display list is looked up, because a limb that draws
      // nothing can carry display list -1.
      if (!pl.visible) continue;
      const float* w = pl.world;
      // The placement holds three rows of four; the row 0 0 0 1 completes it to the 4x4 matrix the
      // shader needs.
      const float world[16] = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], 0, 0, 0, 1};
      glUniformMatrix4fv(glGetUniformLocation(program_, "world"), 1, GL_TRUE, world);
      const HostMeshDisplayList& dl = mesh->display_lists[pl.display_list];
      for (uint32_t t = 0; t < dl.triangle_count; t++) {
        const HostMeshTriangle& tri = mesh->triangles[dl.first_triangle + t];
        // Only the texture flag and texture index are used from the material. Its colours are
        // ignored, so a model compared here must take its colour from the vertices, as the three
        // models in these tests do through kHostMeshVertexColour.
        const HostMeshMaterial& mat = mesh->materials[tri.material];
        std::vector<float> data;
        for (const HostMeshVertex& v : tri.v)
          for (float f : {v.x, v.y, v.z, v.s, v.t, v.r / 255.0f, v.g / 255.0f, v.b / 255.0f, v.a / 255.0f}) data.push_back(f);
        // One upload and one draw call per triangle, because neighbouring triangles may have
        // different materials and therefore different textures and uniforms.
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STREAM_DRAW);
        const bool textured = (mat.flags & kHostMeshTextured) && mat.texture >= 0;
        glUniform1i(glGetUniformLocation(program_, "textured"), textured ? 1 : 0);
        if (textured) {
          const HostMeshTexture& tx = mesh->textures[mat.texture];
          glActiveTexture(GL_TEXTURE0);
          glBindTexture(GL_TEXTURE_2D, tex_);
          glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
          // BGRA with the reversed packed type reads each texel as one 32-bit word 0xAARRGGBB,
          // whatever the byte order of the machine. The read-back below uses the same pair, so its
          // words compare directly with the software pixels.
          glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tx.width, tx.height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, tx.texels);
          // The default minifying filter expects mipmaps. Only level 0 is uploaded, so without
          // this setting the texture would be incomplete and would not sample its texels.
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
          glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
          glUniform2f(glGetUniformLocation(program_, "tex_size"), float(tx.width), float(tx.height));
        }
        glDrawArrays(GL_TRIANGLES, 0, 3);
      }
    }
    std::vector<uint32_t> rows(size_t(kW) * kH), out(size_t(kW) * kH);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, rows.data());
    // glReadPixels delivers the bottom row first, so the rows are turned over: picture row 0 comes
    // from row 71 of the read-back.
    for (int y = 0; y < kH; y++) std::memcpy(&out[size_t(y) * kW], &rows[size_t(kH - 1 - y) * kW], kW * 4);
    return out;
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  GLuint program_ = 0, fbo_ = 0, rb_[2] = {0, 0}, vao_ = 0, vbo_ = 0, tex_ = 0;
};

struct Vec3 {
  double x, y, z;
};

// Distance from a point to a segment, not to the endless line: t is the position of the nearest
// point along it, clamped to 0..1. For the point (5, 3) and the segment (0, 0) to (4, 0), t = 20 /
// 16 is cut to 1 and the distance is hypot(1, 3), about 3.16. A segment of zero length gives t = 0
// and the distance to its single point.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Pixels not compared: centres within `eps` of a projected triangle edge.
std::vector<uint8_t> uncompared(const HostMesh* mesh, const std::vector<HostMeshLimbPlacement>& placements,
                                const Camera& cam, double eps) {
  // Edges of hidden triangles and diagonals shared by two triangles are masked as well, since
  // nothing here looks at depth. That costs a few pixels and needs no visibility test.
  std::vector<uint8_t> skip(size_t(kW) * kH, 0);
  for (uint32_t limb = 0; limb < mesh->limb_count; limb++) {
    const HostMeshLimbPlacement& pl = placements[limb];
    if (!pl.visible) continue;
    const HostMeshDisplayList& dl = mesh->display_lists[pl.display_list];
    for (uint32_t t = 0; t < dl.triangle_count; t++) {
      const HostMeshTriangle& tri = mesh->triangles[dl.first_triangle + t];
      Vec3 c[3];
      double sx[3], sy[3];
      // Repeats the transform and pinhole projection in double precision. The division is done
      // without clipping, so a scene compared this way must keep its vertices in front of the
      // camera.
      for (int k = 0; k < 3; k++) {
        const float* w = pl.world;
        const HostMeshVertex& v = tri.v[k];
        c[k] = {double(w[0]) * v.x + double(w[1]) * v.y + double(w[2]) * v.z + w[3],
                double(w[4]) * v.x + double(w[5]) * v.y + double(w[6]) * v.z + w[7],
                double(w[8]) * v.x + double(w[9]) * v.y + double(w[10]) * v.z + w[11]};
        sx[k] = cam.cx + cam.f * c[k].x / c[k].z;
        sy[k] = cam.cy + cam.f * c[k].y / c[k].z;
      }
      for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
          // Pixels are sampled at their centres, so pixel 0 stands for the coordinate 0.5.
          const double px = x + 0.5, py = y + 0.5;
          for (int k = 0; k < 3; k++)
            if (segment_distance(px, py, sx[k], sy[k], sx[(k + 1) % 3], sy[(k + 1) % 3]) < eps)
              skip[size_t(y) * kW + x] = 1;
        }
    }
  }
  return skip;
}

std::vector<uint32_t> software(const HostMesh* mesh, int pose, const float* model, const Camera& cam) {
  // Starts as background because the mesh is drawn over what the buffer holds; this plays the part
  // of glClear on the other side.
  std::vector<uint32_t> px(size_t(kW) * kH, kBackground);
  HostMeshDrawParams p = params_of(mesh);
  p.pose = pose;
  std::memcpy(p.model_matrix, model, sizeof p.model_matrix);
  p.project = perspective;
  // The cast only fits the untyped user pointer; perspective() reads the camera as const.
  p.project_user = const_cast<Camera*>(&cam);
  p.near_distance = kNear;
  p.pixels = px.data();
  // The pitch is in bytes, four for each pixel.
  p.pitch = kW * 4;
  p.width = kW;
  p.height = kH;
  host_mesh_draw(&p);
  return px;
}

// GL draws with the matrices place_limbs computes, so the oracle is independent in rasterising but
// not in placing limbs. The placement has its own reference in mesh_place_test.cpp.
std::vector<HostMeshLimbPlacement> placements_of(const HostMesh* mesh, int pose, const float* model) {
  HostMeshDrawParams p = params_of(mesh);
  p.pose = pose;
  std::memcpy(p.model_matrix, model, sizeof p.model_matrix);
  std::vector<HostMeshLimbPlacement> out(mesh->limb_count);
  place_limbs(&p, out.data());
  return out;
}

// `covered` counts the compared pixels where the software picture is not background, which lets a
// test reject two empty pictures that agree. `first` describes the first mismatch in row order.
struct Comparison {
  int compared = 0, covered = 0, bad = 0;
  std::string first;
};

Comparison compare(const std::vector<uint32_t>& soft, const std::vector<uint32_t>& gl, const std::vector<uint8_t>& skip) {
  Comparison c;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const size_t i = size_t(y) * kW + x;
      if (skip[i]) continue;
      c.compared++;
      if ((soft[i] & 0xFFFFFF) != (kBackground & 0xFFFFFF)) c.covered++;
      bool ok = true;
      // Each of the three colour channels may differ by one step: 7F against 80 passes, 7F against
      // 81 does not. The top byte is not compared.
      for (int s = 0; s < 24; s += 8) ok = ok && std::abs(int((soft[i] >> s) & 0xFF) - int((gl[i] >> s) & 0xFF)) <= 1;
      // The increment is reached only for a mismatch, and its old value is 0 just once, so the
      // text is written for the first bad pixel alone.
      if (!ok && c.bad++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "(%d,%d) software %06X, GL %06X", x, y, soft[i] & 0xFFFFFF, gl[i] & 0xFFFFFF);
        c.first = text;
      }
    }
  return c;
}

// Turns about the y axis first and then moves, so the translation is in camera space and is not
// rotated. At 90 degrees the point (0, 0, 1) lands at (1, 0, 0) plus the translation.
void translate_rotate_y(float* m, float degrees, float tx, float ty, float tz) {
  const float r = degrees * float(M_PI) / 180.0f;
  const float rot[9] = {std::cos(r), 0, std::sin(r), 0, 1, 0, -std::sin(r), 0, std::cos(r)};
  const float t[3] = {tx, ty, tz};
  host_mesh_matrix_compose(m, rot, 1.0f, t);
}


// In pixels. It is kept tiny so that the mask removes only centres where the fill rules or
// rounding decide; a wider band would hide real errors next to edges.
constexpr double kEdgeEps = 1e-4;

// One scene drawn both ways and compared away from the edges.
Comparison against_gl(GlOracle& gl, const HostMesh* mesh, int pose, const float* model, GLint wrap, GLint filter,
                      std::vector<uint32_t>* software_picture = nullptr) {
  const Camera cam;
  const auto placements = placements_of(mesh, pose, model);
  const std::vector<uint32_t> soft = software(mesh, pose, model, cam);
  if (software_picture) *software_picture = soft;
  return compare(soft, gl.draw(mesh, placements, cam, wrap, filter), uncompared(mesh, placements, cam, kEdgeEps));
}

// A macro because GTEST_SKIP and ASSERT_EQ return from the function they stand in; inside a helper
// they would end the helper and let the test go on. A machine without a display skips, while a
// display without a usable GL 3.3 core context fails.
#define ZV_OPEN_ORACLE(oracle)                   \
  do {                                           \
    std::string why_;                            \
    const int state_ = (oracle).open(&why_);     \
    if (state_ == 1) GTEST_SKIP() << why_;       \
    ASSERT_EQ(state_, 0) << why_;                \
  } while (0)

}  // namespace

TEST(MeshGlOracle, PosedTwoLimbModel) {
  GlOracle gl;
  ZV_OPEN_ORACLE(gl);
  Loaded mesh(two_limb_blob());
  ASSERT_NE(mesh.m, nullptr);
  float model[12];
  translate_rotate_y(model, 30, -0.3f, 0.1f, 4.5f);
  const Comparison c = against_gl(gl, mesh.m, 0, model, GL_REPEAT, GL_NEAREST);
  // Guards against a pass with nothing drawn, where both pictures would be plain background.
  EXPECT_GT(c.covered, 1000);
  EXPECT_EQ(c.bad, 0) << c.first << " of " << c.compared;
}

TEST(MeshGlOracle, TexturedQuadInPerspectiveEveryFilterAndWrap) {
  GlOracle gl;
  ZV_OPEN_ORACLE(gl);
  // Pairs the mesh's wrap number with the GL mode that has to give the same picture.
  struct Case {
    uint8_t wrap;
    GLint gl_wrap;
    bool bilinear;
  };
  const Case cases[] = {{0, GL_REPEAT, false},        {1, GL_MIRRORED_REPEAT, false}, {2, GL_CLAMP_TO_EDGE, false},
                        {0, GL_REPEAT, true},         {1, GL_MIRRORED_REPEAT, true},  {2, GL_CLAMP_TO_EDGE, true}};
  float model[12];
  // No turn is needed here: pose -1 keeps the limb's rest rotation, which already tilts the quad
  // by -55 and 20 degrees. Its s runs from -9 to 23 on 16 texels and t from -5 to 13 on 8, so
  // wrapping is exercised below zero and beyond the far end.
  translate_rotate_y(model, 0, 0.2f, 0.1f, 3.2f);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.wrap) + (k.bilinear ? " linear" : " nearest"));
    Loaded mesh(textured_quad_blob(k.wrap, k.bilinear));
    ASSERT_NE(mesh.m, nullptr);
    const Comparison c = against_gl(gl, mesh.m, -1, model, k.gl_wrap, k.bilinear ? GL_LINEAR : GL_NEAREST);
    EXPECT_GT(c.covered, 1500);
    EXPECT_EQ(c.bad, 0) << c.first << " of " << c.compared;
  }
}

TEST(MeshGlOracle, InterpenetratingQuads) {
  GlOracle gl;
  ZV_OPEN_ORACLE(gl);
  Loaded mesh(crossing_quads_blob());
  ASSERT_NE(mesh.m, nullptr);
  // The quads are modelled directly in camera space, so no model transform is applied.
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  // Kept for the check in row 36. The quads meet at column boundary 48, between two pixel centres.
  // At column 40 the tilted quad lies at about z = 3.82, before the flat one at 4; at column 56 it
  // lies at about 4.22, behind it.
  std::vector<uint32_t> soft;
  const Comparison c = against_gl(gl, mesh.m, -1, identity, GL_REPEAT, GL_NEAREST, &soft);
  // The flat quad alone spans 3 * 80 / 4 = 60 by 2 * 80 / 4 = 40 pixels, so 2400 before edge
  // pixels are masked.
  EXPECT_GT(c.covered, 2000);
  EXPECT_EQ(c.bad, 0) << c.first << " of " << c.compared;
  // Each quad wins on its own side of the intersection.
  EXPECT_NE(soft[size_t(36) * kW + 40], soft[size_t(36) * kW + 56]);
}

TEST(MeshGlPresenter, MeshDrawnIntoTheFrameBufferComesBackExactly) {
  // The configuration is global, so it is reset first to keep settings from an earlier test out of
  // this picture.
  g_config = Config{};
  g_config.display_aspect = 1;
  g_config.mode7_enabled = false;
  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, kW, kH);
  Loaded mesh(two_limb_blob());
  ASSERT_NE(mesh.m, nullptr);
  float model[12];
  translate_rotate_y(model, -20, 0.2f, 0, 4.0f);
  const Camera cam;
  // The expected picture comes from the same renderer, so this test is about the path through the
  // presenter and not about the rasteriser.
  const std::vector<uint32_t> want = software(mesh.m, 0, model, cam);
  int drawn = 0;
  zvtest::Picture shot = win.present(kW, kH, 0, [&](u8* pixels, int pitch) {
    // The rows are found by byte offset because the presenter chooses the pitch, which need not be
    // kW * 4.
    for (int y = 0; y < kH; y++)
      for (int x = 0; x < kW; x++) reinterpret_cast<uint32_t*>(pixels + size_t(y) * pitch)[x] = kBackground;
    // These settings have to mirror software(); a difference in one of them would show up as bad
    // pixels.
    HostMeshDrawParams p = params_of(mesh.m);
    p.pose = 0;
    std::memcpy(p.model_matrix, model, sizeof model);
    p.project = perspective;
    p.project_user = const_cast<Camera*>(&cam);
    p.near_distance = kNear;
    p.pixels = reinterpret_cast<uint32_t*>(pixels);
    p.pitch = uint64_t(pitch);
    p.width = kW;
    p.height = kH;
    drawn = host_mesh_draw(&p);
  });
  win.close();
  // The size is asserted before the loop below reads the screenshot at kW by kH coordinates.
  ASSERT_EQ(shot.w, kW);
  ASSERT_EQ(shot.h, kH);
  EXPECT_GT(drawn, 1000);
  // No tolerance and no edge mask here: both pictures come from the same drawing code, so a single
  // changed colour bit counts as bad.
  int bad = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) bad += shot.at(x, y) != (want[size_t(y) * kW + x] & 0xFFFFFF);
  EXPECT_EQ(bad, 0);
}
