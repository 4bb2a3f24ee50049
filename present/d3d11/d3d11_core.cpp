// The Direct3D 11 presenter's portable core: owns the CPU surface handed to
// the host, the sizes of the back buffer and the upload texture, the title-UI
// flag, the pending capture and the lost flag. Every device call goes through
// the D3d11Gpu interface. Per-frame failures mark the device lost and skip the
// frame; the next begin rebuilds the chain.
#include "present/d3d11/d3d11_core.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/text_util.h"

namespace {

// ---- this platform: no Direct3D ----
class PlatformGpu final : public D3d11Gpu {
 public:
  // The null handle makes initialize give up before it asks for a device.
  void* native_handle(SDL_Window*) override { return nullptr; }  // no HWND outside Windows
  void window_size(SDL_Window* window, int* w, int* h) override {
    *w = *h = 0;
    if (window) SDL_GetWindowSizeInPixels(window, w, h);
  }
  bool window_hidden(SDL_Window* window) override {
    // A missing window counts as hidden, so a frame would be flushed and not presented.
    return !window || (SDL_GetWindowFlags(window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
  }
  D3dResult create_device(bool) override { return kD3dNotImplemented; }
  D3dResult create_swapchain(void*, const D3d11SwapDesc&) override { return kD3dNotImplemented; }
  D3dResult compile(const std::string&, const char*, const char*, const char*, std::string*) override {
    return kD3dNotImplemented;
  }
  D3dResult create_pipeline(u32) override { return kD3dNotImplemented; }
  void release_all() override {}
  void unbind_target() override {}
  D3dResult resize_buffers(u32, u32) override { return kD3dNotImplemented; }
  void unbind_resource() override {}
  D3dResult create_upload(u32, u32) override { return kD3dNotImplemented; }
  D3dResult map_upload(u8**, u32*) override { return kD3dNotImplemented; }
  void unmap_upload() override {}
  void set_viewport(float, float, float, float, float, float) override {}
  void bind_target_and_clear(const float*) override {}
  void update_constants(const D3d11Frame&) override {}
  void draw(u32) override {}
  D3dResult capture(D3d11Capture*) override { return kD3dNotImplemented; }
  void capture_done() override {}
  void flush() override {}
  D3dResult present(u32) override { return kD3dNotImplemented; }
};

PlatformGpu s_platform;
D3d11Gpu* s_gpu = &s_platform;

SDL_Window* window = nullptr;
bool device = false;
// Set when a step of slot_end fails or a rebuild does; slot_begin then tears the chain down and
// builds it again.
bool lost = false;
std::vector<u32> surface;
int source_w = 0, source_h = 0;
int output_w = 0, output_h = 0;
// The output and texture sizes record what the GPU side holds now. Zero matches no real size, so
// the first frame after destroy creates both again.
int texture_w = 0, texture_h = 0;
u8 title_ui = 0;
std::string capture;

bool check(D3dResult hr, const char* step) {
  if (hr >= 0) return true;
  // The u32 cast stops sign extension where long has 64 bits, so kD3dNotImplemented prints as
  // 0x80004001.
  fprintf(stderr, "[d3d11] %s failed: 0x%08lx\n", step, (unsigned long)u32(hr));
  return false;
}

// Leaves window, surface and lost alone, so slot_begin can initialize again with the same window.
void destroy() {
  if (device) s_gpu->release_all();
  device = false;
  output_w = output_h = texture_w = texture_h = 0;
}

bool initialize(SDL_Window* w) {
  // Stored before anything can fail, because a later rebuild passes this same window back in.
  window = w;
  lost = false;
  void* hwnd = s_gpu->native_handle(w);
  if (!hwnd) return false;
  bool warp = false;
  D3dResult hr = s_gpu->create_device(false);
  if (hr < 0) {
    fprintf(stderr, "[d3d11] hardware unavailable; trying the Windows WARP device\n");
    warp = true;
    hr = s_gpu->create_device(true);
  }
  if (!check(hr, "create hardware device")) return false;
  // From here on a failure must go through destroy, which releases only when this flag is set.
  device = true;
  // The 1 x 1 size is a placeholder: output_w is still 0, so the first slot_end resizes the
  // buffers to the window.
  const D3d11SwapDesc desc{1, 1, "B8G8R8A8_UNORM", 1, 2, "render-target-output", "stretch", "flip-discard", "ignore",
                           0};
  if (!check(s_gpu->create_swapchain(hwnd, desc), "create windowed flip swapchain")) {
    destroy();
    return false;
  }
  const std::string& src = ZorvekD3D11_ShaderSource();
  std::string messages;
  hr = s_gpu->compile(src, "zorvek-epx", "vs", "vs_5_0", &messages);
  // The pixel stage is compiled only after the vertex stage succeeded, so hr keeps the first
  // failure. Messages are printed either way, since a successful compile can carry warnings.
  if (hr >= 0) hr = s_gpu->compile(src, "zorvek-epx", "ps", "ps_5_0", &messages);
  if (!messages.empty()) fputs(messages.c_str(), stderr);
  if (hr >= 0) hr = s_gpu->create_pipeline(sizeof(D3d11Frame));
  if (!check(hr, "compile/create EPX pipeline")) {
    destroy();
    return false;
  }
  fprintf(stderr, "[d3d11] windowed flip-discard, %s feature level 11.0, GPU EPX available\n",
          warp ? "WARP" : "hardware");
  return true;
}

bool slot_initialize(SDL_Window* w) { return initialize(w); }
void slot_destroy() { destroy(); }

void slot_size(int* w, int* h) { s_gpu->window_size(window, w, h); }

void slot_begin(int width, int height, u8** pixels, int* pitch) {
  *pixels = nullptr;
  *pitch = 0;
  // The pixel pointer stays null for a refused size, and the previous surface and source size are
  // kept.
  if (width < 1 || width > 2048 || height < 1 || height > 1024) return;
  if (lost) {
    destroy();
    if (!initialize(window)) {
      // initialize cleared the flag on entry, so it must be set again here or no later frame would
      // retry.
      lost = true;  // try again with the next frame
      return;
    }
  }
  if (!device) return;
  source_w = width;
  source_h = height;
  // May move the storage, so a pixel pointer from an earlier begin must not be used after this. A
  // 256-pixel row has a pitch of 1024 bytes.
  surface.resize(size_t(width) * height);
  *pixels = reinterpret_cast<u8*>(surface.data());
  *pitch = width * 4;
}

int enhanced_mode() {
  if (title_ui || !g_config.shader || !*g_config.shader) return 0;
  // Matches anywhere in the setting, so a path works too; if both names occur, MMPX wins. The
  // title UI turns either off.
  if (strstr(g_config.shader, "zorvek-mmpx")) return 2;
  if (strstr(g_config.shader, "zorvek-epx")) return 1;
  return 0;
}

void save_capture(const D3d11Capture& c, const char* path) {
  // Wraps the mapped pixels without copying them, so the capture has to stay mapped until the file
  // is written.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<u8*>(c.pixels), int(c.width), int(c.height), 32,
                                                      int(c.pitch), SDL_PIXELFORMAT_ARGB8888);
  if (!s || SDL_SaveBMP(s, path) != 0) fprintf(stderr, "[d3d11] capture save failed: %s (%s)\n", path, SDL_GetError());
  SDL_FreeSurface(s);
}

void slot_end() {
  if (!device || surface.empty() || source_w < 1) return;
  int ww = 0, wh = 0;
  s_gpu->window_size(window, &ww, &wh);
  // A window without area skips the frame without marking the device lost, and a pending capture
  // waits for a later frame.
  if (ww < 1 || wh < 1) return;
  if (ww != output_w || wh != output_h) {
    // Direct3D refuses to resize swap chain buffers while views of them are still referenced, so
    // the target is unbound first.
    s_gpu->unbind_target();
    if (!check(s_gpu->resize_buffers(u32(ww), u32(wh)), "resize")) {
      lost = true;
      return;
    }
    output_w = ww;
    output_h = wh;
  }
  if (source_w != texture_w || source_h != texture_h) {
    s_gpu->unbind_resource();
    if (!check(s_gpu->create_upload(u32(source_w), u32(source_h)), "create upload texture")) {
      lost = true;
      return;
    }
    // Recorded only after success; a failed creation goes through the lost path, which resets the
    // size.
    texture_w = source_w;
    texture_h = source_h;
  }
  u8* mapped = nullptr;
  u32 row_pitch = 0;
  if (!check(s_gpu->map_upload(&mapped, &row_pitch), "upload map")) {
    lost = true;
    return;
  }
  // Copied row by row because the driver may pad its rows: at 256 pixels the source row is 1024
  // bytes, while row_pitch can be larger.
  for (int y = 0; y < source_h; y++)
    memcpy(mapped + size_t(y) * row_pitch, surface.data() + size_t(y) * source_w, size_t(source_w) * 4);
  s_gpu->unmap_upload();

  const PresentRect r =
      PresentAspectFit(source_w, source_h, ww, wh, g_config.display_aspect, title_ui != 0, g_config.ignore_aspect_ratio);
  // The viewport limits the picture to the fitted rectangle; the clear covers the whole target and
  // leaves the bars black.
  s_gpu->set_viewport(float(r.x), float(r.y), float(r.w), float(r.h), 0.0f, 1.0f);
  const float black[4] = {0, 0, 0, 1};
  s_gpu->bind_target_and_clear(black);
  D3d11Frame frame{};
  frame.width = source_w;
  frame.height = source_h;
  frame.enhanced = enhanced_mode();
  frame.hud = title_ui ? 0 : 34;
  // Steps on the 2x lattice per output pixel: 256 source columns shown 1024 wide give 0.5.
  frame.footprint[0] = 2.0f * float(source_w) / float(r.w);
  frame.footprint[1] = 2.0f * float(source_h) / float(r.h);
  s_gpu->update_constants(frame);
  s_gpu->draw(3);

  // Read back before present, since a flip-discard chain does not keep the buffer's contents
  // afterwards.
  if (!capture.empty()) {
    D3d11Capture c{};
    if (check(s_gpu->capture(&c), "capture display")) {
      save_capture(c, capture.c_str());
      s_gpu->capture_done();
    }
    // Cleared on failure as well, so one request gets one attempt and does not repeat each frame.
    capture.clear();
  }
  if (s_gpu->window_hidden(window)) {
    s_gpu->flush();
  } else if (!check(s_gpu->present(g_config.vsync != 0 ? 1 : 0), "present")) {
    lost = true;
  }
}

void slot_reconfigure() {}  // vsync is read at every present

}  // namespace

void ZorvekD3D11_SetGpu(D3d11Gpu* gpu) {
  // Must run before the switch: the objects belong to the old interface, and only that one can
  // release them.
  destroy();
  s_gpu = gpu ? gpu : &s_platform;
  window = nullptr;
  lost = false;
  surface.clear();
  source_w = source_h = 0;
  title_ui = 0;
  capture.clear();
}

D3d11Gpu* ZorvekD3D11_PlatformGpu() { return &s_platform; }

bool ZorvekD3D11_Create(const char* name, RendererFuncs* table) {
  if (!name || !table || strcmp(name, "direct3d11") != 0) return false;
  *table = RendererFuncs{slot_initialize, slot_destroy, slot_size, slot_begin, slot_end, slot_reconfigure};
  return true;
}

void ZorvekD3D11_TitleUi(int flag) { title_ui = flag != 0; }

void ZorvekD3D11_Capture(const char* path) {
  // Holds one path; a second request before the next drawn frame replaces the first, and null
  // leaves it pending.
  if (path) capture = path;
}
