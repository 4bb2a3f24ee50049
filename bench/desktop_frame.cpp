// The desktop host's own cost per frame beyond RtlRunFrame: the player's program
// runs 3,600 unpaced frames of a fixture ROM in a real window on a private X
// server with the SDL presenter, writing FRAME_TIMING; the host stages (event
// pump, capture, surface, compose, present, trace, hook) of each row are summed
// and reported as the median and the 99th percentile in milliseconds, with and
// without the upload-present stage. Two images: a homebrew one (the game's own
// features off), and the supported synthetic image with the wide view on, so
// every game feature that image carries takes part.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/e2e/desktop_session.h"

namespace {

// Per row: the host stages summed, and the same without upload-present (the
// graphics driver's share; on a machine without a GPU that is software GL).
struct HostRows {
  std::vector<double> all, without_present;
};

HostRows host_ms_per_row(const std::string& csv) {
  HostRows out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<double> f;
    std::istringstream row(line);
    std::string cell;
    while (std::getline(row, cell, ',')) f.push_back(std::atof(cell.c_str()));
    if (f.size() < 12) continue;
    // Columns 3..11: guest, raster, acquire, compose, present, trace, hook, events, wait.
    out.all.push_back(f[4] + f[5] + f[6] + f[7] + f[8] + f[9] + f[10]);
    out.without_present.push_back(f[4] + f[5] + f[6] + f[8] + f[9] + f[10]);
  }
  return out;
}

void desktop_host_frame(benchmark::State& state, const char* rom, bool wide) {
  zvtest::Xvfb x;
  if (!x.start()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  zvtest::DesktopScratch s(std::string("bench_frame_") + rom);
  std::ofstream(s.path("config.ini")) << "[General]\nDisableFrameDelay = 1\n[Graphics]\nNewRenderer = 1\nMode7Enabled = 0\n"
                                      << "Widescreen = " << (wide ? 1 : 0) << "\n[Sound]\nEnableAudio = 0\n";
  HostRows ms;
  for (auto _ : state) {
    zvtest::Spawned p;
    const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                    {"SDL_VIDEODRIVER", "x11"},
                                                    {"SDL_AUDIODRIVER", "dummy"},
                                                    {"OSTRELVANE_RUN_FRAMES", "3600"},
                                                    {"OSTRELVANE_FRAME_TIMING", s.path("timing.csv")}};
    if (!zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/" + rom}, env, s.path(),
                               s.path("out.txt"), s.path("err.txt"), &p) ||
        p.wait(600) != 0) {
      state.SkipWithError("the program did not run to its end");
      return;
    }
    ms = host_ms_per_row(zvtest::read_text(s.path("timing.csv")));
  }
  if (ms.all.empty()) {
    state.SkipWithError("no timing rows");
    return;
  }
  const auto median_p99 = [&](std::vector<double>& v, const std::string& name) {
    std::sort(v.begin(), v.end());
    state.counters[name + "_median"] = v[v.size() / 2];
    state.counters[name + "_p99"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  state.counters["rows"] = (double)ms.all.size();
  median_p99(ms.all, "host_ms");
  median_p99(ms.without_present, "host_ms_without_present");
}
void BM_DesktopHostFrame(benchmark::State& state) { desktop_host_frame(state, "desktop_pad.sfc", false); }
BENCHMARK(BM_DesktopHostFrame)->Iterations(1)->Unit(benchmark::kSecond);
void BM_DesktopHostFrameSupportedImageWide(benchmark::State& state) {
  desktop_host_frame(state, "zorvek_wide.sfc", true);
}
BENCHMARK(BM_DesktopHostFrameSupportedImageWide)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
