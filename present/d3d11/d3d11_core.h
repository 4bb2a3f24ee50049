// The game's Direct3D 11 presenter ("zorvek_d3d11", offered through the
// descriptor's renderer factory), written against a small GPU interface of our
// own so the portable part runs and is tested everywhere: the factory, the six
// slots, the begin limits, the order of a frame's work, the aspect fit, the
// 32-byte constants, the enhanced/status-bar choice, the lost-device rebuild,
// the capture's lifetime, vsync and the hidden-window flush. The pixel stage
// (a 2x lattice integrated over each output pixel's footprint, EPX or MMPX,
// status-bar rows unscaled) exists as HLSL text, and the tests keep a C++
// reference of it (tests/present/d3d11_reference.h).
// No Direct3D device exists on this platform: its GPU interface refuses.
#pragma once
#include <cstddef>
#include <string>

#include "present/renderer.h"

typedef i32 D3dResult;  // negative: failure
constexpr D3dResult kD3dOk = 0;
constexpr D3dResult kD3dNotImplemented = D3dResult(0x80004001u);

// The swap chain the presenter asks for.
struct D3d11SwapDesc {
  u32 width, height;  // 1 x 1 at creation
  const char* format;  // "B8G8R8A8_UNORM"
  u32 samples, buffers;
  const char* usage;   // "render-target-output"
  const char* scaling; // "stretch"
  const char* effect;  // "flip-discard"
  const char* alpha;   // "ignore"
  u32 flags;
};

// A mapped copy of back buffer 0 (ARGB8888 words, rows `pitch` bytes apart).
struct D3d11Capture {
  const u8* pixels;
  u32 width, height, pitch;
};

// Constant buffer `Frame` (register b0), laid out as the HLSL declares it.
struct D3d11Frame {
  i32 width, height;
  i32 enhanced;  // 0 none, 1 EPX, 2 MMPX
  i32 hud;       // rows at the bottom left unscaled
  float footprint[2];
  float padding[2];
};
static_assert(sizeof(D3d11Frame) == 32, "the constant buffer is 32 bytes");
static_assert(offsetof(D3d11Frame, enhanced) == 8 && offsetof(D3d11Frame, hud) == 12, "ints first");
static_assert(offsetof(D3d11Frame, footprint) == 16 && offsetof(D3d11Frame, padding) == 24, "then two float2");

// The platform calls the presenter makes, in the words of the presenter.
class D3d11Gpu {
 public:
  virtual ~D3d11Gpu() = default;
  // Window services.
  virtual void* native_handle(SDL_Window* window) = 0;  // the window's HWND, null when none
  virtual void window_size(SDL_Window* window, int* w, int* h) = 0;
  virtual bool window_hidden(SDL_Window* window) = 0;
  // Device chain.
  virtual D3dResult create_device(bool warp) = 0;  // BGRA support, feature level 11.0 only
  virtual D3dResult create_swapchain(void* hwnd, const D3d11SwapDesc& desc) = 0;  // and no Alt+Enter
  virtual D3dResult compile(const std::string& source, const char* name, const char* entry, const char* target,
                            std::string* messages) = 0;
  virtual D3dResult create_pipeline(u32 constant_bytes) = 0;  // both shaders and the constant buffer
  virtual void release_all() = 0;  // clears state, flushes, releases every object
  // Per frame.
  virtual void unbind_target() = 0;
  virtual D3dResult resize_buffers(u32 w, u32 h) = 0;  // also re-creates the view of buffer 0
  virtual void unbind_resource() = 0;
  virtual D3dResult create_upload(u32 w, u32 h) = 0;  // releases the old texture and view first
  virtual D3dResult map_upload(u8** data, u32* row_pitch) = 0;
  virtual void unmap_upload() = 0;
  virtual void set_viewport(float x, float y, float w, float h, float min_depth, float max_depth) = 0;
  virtual void bind_target_and_clear(const float rgba[4]) = 0;
  virtual void update_constants(const D3d11Frame& frame) = 0;
  virtual void draw(u32 vertices) = 0;  // triangle list, both shaders, constants and the picture bound
  virtual D3dResult capture(D3d11Capture* out) = 0;  // back buffer 0 into a staging copy, mapped
  virtual void capture_done() = 0;
  virtual void flush() = 0;
  virtual D3dResult present(u32 sync_interval) = 0;
};

// The GPU interface the presenter uses (this platform's refuses); tests install a fake.
void ZorvekD3D11_SetGpu(D3d11Gpu* gpu);
D3d11Gpu* ZorvekD3D11_PlatformGpu();

// Descriptor hooks.
bool ZorvekD3D11_Create(const char* name, RendererFuncs* table);
void ZorvekD3D11_TitleUi(int flag);
void ZorvekD3D11_Capture(const char* path);

// The HLSL text (vertex entry "vs", pixel entry "ps").
const std::string& ZorvekD3D11_ShaderSource();
