// A steady-state frame of the host allocates nothing: the loop, the capture,
// the presentation with its diagnostics and the profiler's rows all use
// buffers made once. Counted with a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "hostbase/game_host.h"
#include "host/diag/host_profile.h"
#include "host/loop/main_loop.h"
#include "host/loop/present_step.h"
#include "present/renderer.h"
#include "tests/host/desktop_test_dirs.h"

// Both replaced forms of new add to this one count, on whatever thread they run. Only a difference
// of two readings means anything, since start-up and gtest allocate too.
static std::atomic<long> s_allocations{0};

// The standard lets malloc(0) return null, which would look like a failure here, so a request for
// 0 bytes asks for 1.
void* operator new(std::size_t n) {
  s_allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  s_allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so the plain, array and sized forms of delete
// must all hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern RendererFuncs g_renderer_funcs;

namespace {

u32 s_surface[1024 * 480];
// Seconds on a fake clock that moves only through wait_until, sleep_ms and frame, so the test
// never waits in real time.
double s_now = 50.0;
void begin(int, int, u8** pixels, int* pitch) {
  *pixels = (u8*)s_surface;
  *pitch = 1024 * 4;
}
void end() {}
void out_size(int* w, int* h) { *w = 512, *h = 448; }
double now() { return s_now; }
void wait_until(double d) {
  if (d > s_now) s_now = d;
}
void sleep_ms(u32 ms) { s_now += ms / 1000.0; }
bool pump(HostLoop*) { return true; }
bool no_run_ahead(u32) { return false; }
void frame(u32) { s_now += 0.002; }
double periods() { return 1.0; }
bool no_rewind() { return false; }
void no_loop(bool*) {}

TEST(SteadyFrame, AllocatesNothing) {
  zvtest::EnvGuard env;
  zvtest::ScratchDir dir("steady");
  env.set("OSTRELVANE_FRAME_TIMING", dir.str("timing.csv").c_str());
  env.set("OSTRELVANE_PRESENT_LOG", dir.str("presents.csv").c_str());
  env.set("OSTRELVANE_RUN_FRAMES", nullptr);
  const RendererFuncs saved_funcs = g_renderer_funcs;
  g_renderer_funcs = {nullptr, nullptr, out_size, begin, end, nullptr};
  GameHost host = {};
  host.display_name = "Zorvek";
  const GameHost* saved = g_game;
  g_game = &host;
  const HostLoopOps ops = {now,   wait_until, sleep_ms, pump,    no_run_ahead, frame,   CaptureSimulationFrame,
                           DrawPpuFrameWithPerf, periods, no_rewind, no_loop, no_loop, no_loop, nullptr};
  host_main_loop_set_ops(&ops);
  host_profile_reset();
  host_present_forget_switches();
  HostLoop loop;
  host_main_loop_prepare(&loop);
  // Buffers made on first use fall into these 30 frames. The cap of 2000 iterations ends the test
  // if the loop stops producing frames.
  for (int i = 0; i < 2000 && loop.frames < 30; i++) host_main_loop_iterate(&loop);  // warm-up
  const long before = s_allocations.load();
  for (int i = 0; i < 20000 && loop.frames < 330; i++) host_main_loop_iterate(&loop);
  const long during = s_allocations.load() - before;
  const u32 frames = loop.frames;
  // The globals are put back before the checks, because a failing ASSERT_EQ returns from the test
  // at once.
  host_main_loop_set_ops(nullptr);
  host_present_forget_switches();
  host_profile_reset();
  g_game = saved;
  g_renderer_funcs = saved_funcs;
  ASSERT_EQ(frames, 330u);
  EXPECT_EQ(during, 0) << "allocations in 300 steady frames";
}

}  // namespace
