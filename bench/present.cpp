// Present cost per frame on the machine's GL (Mesa's llvmpipe under a private
// Xvfb when there is no display): the SDL presenter, the OpenGL presenter, the
// OpenGL presenter through a two-pass preset, and the high-definition
// compositor at scale 2. Each iteration is one 256 x 224 frame written by the
// "host", handed over with BeginDraw and shown with EndDraw (swap included);
// the median over the iterations is reported as median_ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "present/gl/gl_presenter.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "hostbase/text_util.h"
#include "present/sdl/sdl_presenter.h"
#include "tests/present/hd_frames.h"
#include "tests/present/present_pixels.h"
#include "tests/support/x_display.h"

namespace {

constexpr int kFrames = 600;

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void report(benchmark::State& state, std::vector<double>& t) {
  if (t.empty()) return;
  std::sort(t.begin(), t.end());
  state.counters["median_ms"] = t[t.size() / 2];
  state.counters["p90_ms"] = t[t.size() * 9 / 10];
}

// Runs kFrames presents through a table; `hand_over` runs between the drawing and EndDraw.
void run_frames(benchmark::State& state, const RendererFuncs& t, const std::function<void()>& hand_over = {}) {
  std::vector<double> times;
  int seed = 0;
  for (auto _ : state) {
    const double t0 = now_ms();
    u8* px = nullptr;
    int pitch = 0;
    t.BeginDraw(256, 224, &px, &pitch);
    if (px) zvtest::fill_pattern(px, pitch, 256, 224, seed++);
    if (hand_over) hand_over();
    t.EndDraw();
    times.push_back(now_ms() - t0);
  }
  report(state, times);
}

bool open_display(benchmark::State& state) {
  std::string why;
  if (!zvtest::x_display_video_init(&why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

void BM_SdlPresenter(benchmark::State& state) {
  if (!open_display(state)) return;
  g_config = Config{};
  g_config.vsync = 0;
  SDL_Window* w = zvtest::x_display_window(512, 448, false);
  if (!w || !SdlRenderer_Init(w)) {
    state.SkipWithError("the SDL presenter does not start");
    return;
  }
  run_frames(state, kSdlRendererFuncs);
  SdlRenderer_Destroy();
  SDL_DestroyWindow(w);
}

// The OpenGL presenter with an optional preset (preset_passes 0: none) and an optional HD frame.
void gl_bench(benchmark::State& state, int preset_passes, bool hd) {
  if (!open_display(state)) return;
  g_config = Config{};
  g_config.mode7_enabled = hd;
  g_config.mode7_scale = 2;
  g_config.display_aspect = 1;
  const std::string dir = "/tmp/zv_bench_preset_" + std::to_string(getpid());
  std::string preset_path;
  if (preset_passes) {
    const char* pass =
        "#if defined(VERTEX)\nin vec4 VertexCoord;\nin vec2 TexCoord;\nout vec2 vTex;\nuniform mat4 MVPMatrix;\n"
        "void main() { gl_Position = MVPMatrix * VertexCoord; vTex = TexCoord; }\n"
        "#elif defined(FRAGMENT)\nin vec2 vTex;\nout vec4 FragColor;\nuniform sampler2D Texture;\n"
        "void main() { vec4 c = texture(Texture, vTex); FragColor = vec4(1.0 - c.rgb, 1.0); }\n#endif\n";
    std::ofstream(dir + ".glsl") << pass;
    std::ofstream(dir + ".glslp") << "shaders = 2\nshader0 = " << dir.substr(dir.rfind('/') + 1)
                                   << ".glsl\nscale_type0 = source\nscale0 = 2\nshader1 = "
                                   << dir.substr(dir.rfind('/') + 1) << ".glsl\n";
    preset_path = dir + ".glslp";
    g_config.shader = preset_path.c_str();
  }
  RendererFuncs t{};
  OpenGLRenderer_Create(&t);
  ostrelvane_opengl_set_vsync(0);
  SDL_Window* w = zvtest::x_display_window(512, 448, true);
  if (!w || !t.Init(w)) {
    state.SkipWithError("the OpenGL presenter does not start");
    return;
  }
  zvtest::FramePtr frame;
  if (hd) frame = zvtest::make_frame(256, 224, zvtest::kPicture | zvtest::kMaths | zvtest::kOverlay, 7);
  const std::vector<u32> overlay(256 * 224, 0);
  run_frames(state, t, [&] {
    if (frame) ostrelvane_opengl_set_hd(frame.get(), overlay.data(), 256 * 4);
  });
  if (hd && !OpenGLRenderer_LastFrame().hd) state.SkipWithError("the compositor did not draw");
  t.Destroy();
  SDL_DestroyWindow(w);
  g_config.shader = nullptr;
  remove((dir + ".glsl").c_str());
  remove((dir + ".glslp").c_str());
}

void BM_OpenGLPresenter(benchmark::State& state) { gl_bench(state, 0, false); }
void BM_OpenGLTwoPassPreset(benchmark::State& state) { gl_bench(state, 2, false); }
void BM_HdCompositorScale2(benchmark::State& state) { gl_bench(state, 0, true); }

}  // namespace

BENCHMARK(BM_SdlPresenter)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGLPresenter)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGLTwoPassPreset)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HdCompositorScale2)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
