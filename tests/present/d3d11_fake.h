// A recording, failure-injecting stand-in for the Direct3D 11 GPU interface:
// every call is written to `calls` as one line of text, and a call name can be
// made to fail (once or always) with a given result.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "present/d3d11/d3d11_core.h"

namespace zvtest {

// Stands in for the GPU by turning calls into lines of text and answering from plain fields that a
// test sets beforehand. Calls that return a result go through record(), which appends the line and
// then looks up whether that call name has a failure waiting. The upload and capture calls also
// keep real memory, so a test can inspect the pixels written and receive a known picture.
// create_upload has to come before map_upload, which takes its size from it.
class FakeD3d11Gpu final : public D3d11Gpu {
 public:
  std::vector<std::string> calls;
  int window_w = 1280, window_h = 960;
  bool hidden = false;
  void* hwnd = reinterpret_cast<void*>(0x1234);
  std::string compiled_source;
  D3d11Frame last_frame{};
  std::vector<u8> upload;  // what the last map/unmap left in the texture
  u32 upload_pitch = 0;
  std::vector<u32> back_buffer;  // what capture() hands out

  // The next `count` calls named `name` fail with `result` (count < 0: always).
  void fail(const std::string& name, D3dResult result = D3dResult(0x887A0005u), int count = 1) {
    // Replaces an earlier failure set for the same name, including what was left of its count.
    failures_[name] = {result, count};
  }
  std::string joined() const {
    std::string s;
    for (const std::string& c : calls) s += c + "\n";
    return s;
  }

  void* native_handle(SDL_Window*) override {
    calls.push_back("native_handle");
    return hwnd;
  }
  // Neither this query nor window_hidden is recorded, so they don't appear in the expected
  // sequences.
  void window_size(SDL_Window*, int* w, int* h) override {
    *w = window_w;
    *h = window_h;
  }
  bool window_hidden(SDL_Window*) override { return hidden; }
  // Both kinds of device share one failure name, so a count of 1 hits the hardware attempt and
  // leaves the WARP attempt after it to succeed.
  D3dResult create_device(bool warp) override { return record(warp ? "create_device warp" : "create_device hardware", "create_device"); }
  D3dResult create_swapchain(void* h, const D3d11SwapDesc& d) override {
    char buf[256];
    snprintf(buf, sizeof(buf), "create_swapchain %p %ux%u %s samples=%u buffers=%u %s %s %s alpha=%s flags=%u", h,
             d.width, d.height, d.format, d.samples, d.buffers, d.usage, d.scaling, d.effect, d.alpha, d.flags);
    return record(buf, "create_swapchain");
  }
  D3dResult compile(const std::string& source, const char* name, const char* entry, const char* target,
                    std::string* messages) override {
    // Stored before the result is decided, so the source can be inspected even when the compile is
    // made to fail.
    compiled_source = source;
    (void)messages;
    return record(std::string("compile ") + name + " " + entry + " " + target, "compile");
  }
  D3dResult create_pipeline(u32 bytes) override { return record("create_pipeline " + std::to_string(bytes), "create_pipeline"); }
  void release_all() override { calls.push_back("release_all"); }
  void unbind_target() override { calls.push_back("unbind_target"); }
  D3dResult resize_buffers(u32 w, u32 h) override {
    return record("resize_buffers " + std::to_string(w) + "x" + std::to_string(h), "resize_buffers");
  }
  void unbind_resource() override { calls.push_back("unbind_resource"); }
  D3dResult create_upload(u32 w, u32 h) override {
    upload_w_ = w, upload_h_ = h;
    return record("create_upload " + std::to_string(w) + "x" + std::to_string(h), "create_upload");
  }
  D3dResult map_upload(u8** data, u32* pitch) override {
    const D3dResult r = record("map_upload", "map_upload");
    // A failed map leaves the caller's pointer and pitch untouched and keeps the pixels of the
    // last good one.
    if (r < 0) return r;
    upload_pitch = upload_w_ * 4 + 64;  // rows padded as a driver may do
    // The 0xEE filler makes bytes that the presenter doesn't write stand out. The memory may move
    // here, so an earlier mapping's pointer must not be used after this.
    upload.assign(size_t(upload_pitch) * upload_h_, 0xEE);
    *data = upload.data();
    *pitch = upload_pitch;
    return r;
  }
  void unmap_upload() override { calls.push_back("unmap_upload"); }
  void set_viewport(float x, float y, float w, float h, float mn, float mx) override {
    char buf[128];
    snprintf(buf, sizeof(buf), "set_viewport %g %g %g %g %g %g", x, y, w, h, mn, mx);
    calls.push_back(buf);
  }
  void bind_target_and_clear(const float c[4]) override {
    char buf[96];
    snprintf(buf, sizeof(buf), "clear %g %g %g %g", c[0], c[1], c[2], c[3]);
    calls.push_back(buf);
  }
  void update_constants(const D3d11Frame& f) override {
    last_frame = f;
    char buf[160];
    // %g prints six significant digits, so a footprint of 448/960 appears as 0.466667 in the
    // expected text.
    snprintf(buf, sizeof(buf), "constants %d %d enhanced=%d hud=%d footprint=%g,%g padding=%g,%g", f.width, f.height,
             f.enhanced, f.hud, f.footprint[0], f.footprint[1], f.padding[0], f.padding[1]);
    calls.push_back(buf);
  }
  void draw(u32 n) override { calls.push_back("draw " + std::to_string(n)); }
  D3dResult capture(D3d11Capture* out) override {
    const D3dResult r = record("capture", "capture");
    if (r < 0) return r;
    // One flat colour at the current window size. The pointer handed out stays good until the next
    // successful capture refills this vector.
    back_buffer.assign(size_t(window_w) * window_h, 0xFF102030u);
    *out = D3d11Capture{reinterpret_cast<const u8*>(back_buffer.data()), u32(window_w), u32(window_h),
                        u32(window_w) * 4};
    return r;
  }
  void capture_done() override { calls.push_back("capture_done"); }
  void flush() override { calls.push_back("flush"); }
  D3dResult present(u32 sync) override { return record("present " + std::to_string(sync), "present"); }

 private:
  D3dResult record(const std::string& line, const std::string& name) {
    calls.push_back(line);
    auto it = failures_.find(name);
    // A count that has run down to 0 stays in the map and means success, the same as no entry.
    if (it == failures_.end() || it->second.count == 0) return kD3dOk;
    // Only positive counts run down, so a negative one fails for as long as it is set.
    if (it->second.count > 0) it->second.count--;
    // Marks the line already stored, so a failed call no longer equals its plain text in an
    // expected list.
    calls.back() += " -> failed";
    return it->second.result;
  }
  struct Failure {
    D3dResult result;
    int count;
  };
  std::map<std::string, Failure> failures_;
  u32 upload_w_ = 0, upload_h_ = 0;
};

}  // namespace zvtest
