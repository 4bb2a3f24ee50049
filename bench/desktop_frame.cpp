// The desktop host's own cost per frame beyond RtlRunFrame: the player's program
// runs 3,600 unpaced frames of a fixture ROM in a real window on a private X
// server with the SDL presenter, writing FRAME_TIMING; the host stages (event
// pump, capture, surface, compose, present, trace, hook) of each row are summed
// and reported as the median and the 99th percentile in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/e2e/desktop_session.h"

namespace {

std::vector<double> host_ms_per_row(const std::string& csv) {
  std::vector<double> out;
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
    out.push_back(f[4] + f[5] + f[6] + f[7] + f[8] + f[9] + f[10]);
  }
  return out;
}

void BM_DesktopHostFrame(benchmark::State& state) {
  zvtest::Xvfb x;
  if (!x.start()) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  zvtest::DesktopScratch s("bench_frame");
  std::ofstream(s.path("config.ini")) << "[General]\nDisableFrameDelay = 1\n[Graphics]\nNewRenderer = 1\nMode7Enabled = 0\n[Sound]\nEnableAudio = 0\n";
  std::vector<double> ms;
  for (auto _ : state) {
    zvtest::Spawned p;
    const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                    {"SDL_VIDEODRIVER", "x11"},
                                                    {"SDL_AUDIODRIVER", "dummy"},
                                                    {"OSTRELVANE_RUN_FRAMES", "3600"},
                                                    {"OSTRELVANE_FRAME_TIMING", s.path("timing.csv")}};
    if (!zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_pad.sfc"}, env, s.path(),
                               s.path("out.txt"), s.path("err.txt"), &p) ||
        p.wait(600) != 0) {
      state.SkipWithError("the program did not run to its end");
      return;
    }
    ms = host_ms_per_row(zvtest::read_text(s.path("timing.csv")));
  }
  if (ms.empty()) {
    state.SkipWithError("no timing rows");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["rows"] = (double)ms.size();
  state.counters["host_ms_median"] = ms[ms.size() / 2];
  state.counters["host_ms_p99"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_DesktopHostFrame)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
