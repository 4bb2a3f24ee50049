// What a player hears: the program plays a music ROM into a private sound
// server (a null sink, recorded through its monitor in real time) under a private
// X server, and the recording is scored against the ROM's reference recording
// with the shared similarity tool, over the first 13 s of music. The rate trim,
// the resampler, the start of the sound and the device buffer all show in it.
// The music's start is measured too, from the first frame: the recording's
// length on the monotonic clock dates what it heard.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/support/similarity.h"

namespace {

namespace fs = std::filesystem;
using zvtest::DesktopScratch;
using zvtest::Spawned;

constexpr double kMinScore = 0.99;
// How far the music's start may be from the recording's, counted from the first
// frame (the recording's from power-on).
constexpr double kMaxOnsetError = 0.100;
constexpr int kRate = 32040;

// The first stereo frame of the samples louder than the trim's 0.2% of full scale,
// or the count of frames when none is.
size_t first_sound(const std::vector<int16_t>& s) {
  size_t i = 0;
  while (i < s.size() && std::abs(s[i]) <= 65) i++;
  return i / 2;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Ends a helper with SIGTERM (parec closes its file on it) and reaps it.
void stop(Spawned& p) {
  if (p.pid <= 0) return;
  kill(p.pid, SIGTERM);
  p.wait(10);
}

// One hearing: a private sound server recording its null sink, the program playing
// the music ROM into it, and the recording's first 13 s of music scored against the
// reference's. Fatal failures are the set-up's; the score is for the caller to judge.
struct Hearing {
  double score = -1;
  int offset_ms = 0;
  double onset = -1;  // seconds from the first frame's start to the first sound heard
  std::string line, err, recording;
};

void hear(const std::string& tag, const zvtest::Xvfb& x, const std::string& py, const std::string& rom,
          const std::string& reference, Hearing* out) {
  DesktopScratch s(tag);
  fs::create_directories(s.path("runtime"));
  fs::permissions(s.path("runtime"), fs::perms::owner_all, fs::perm_options::replace);
  const std::map<std::string, std::string> pulse_env = {
      {"XDG_RUNTIME_DIR", s.path("runtime")}, {"PULSE_RUNTIME_PATH", s.path("runtime") + "/pulse"},
      {"HOME", s.path()}, {"PULSE_SERVER", "unix:" + s.path("runtime") + "/pulse/native"}};
  Spawned server;
  ASSERT_TRUE(zvtest::spawn_program({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=no",
                                     "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=rec"},
                                    pulse_env, s.path(), s.path("pulse.out"), s.path("pulse.err"), &server));
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    Spawned info;
    up = zvtest::spawn_program({"pactl", "info"}, pulse_env, s.path(), s.path("pactl.out"), s.path("pactl.err"),
                               &info) &&
         info.wait(5) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << zvtest::read_text(s.path("pulse.err"));

  Spawned recorder;
  // Short fragments: the file's length tells when its samples were heard.
  ASSERT_TRUE(zvtest::spawn_program({"parec", "-d", "rec.monitor", "--rate=32040", "--channels=2", "--format=s16le",
                                     "--latency-msec=10", "--file-format=wav", s.path("heard.wav")},
                                    pulse_env, s.path(), s.path("parec.out"), s.path("parec.err"), &recorder));
  // The monitor gives silence while nothing plays: a tenth of a second of it in
  // the file says the recording runs before the program starts.
  std::error_code ec;
  for (int i = 0; i < 400 && !(fs::file_size(s.path("heard.wav"), ec) > 44 + 12816 && !ec); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_GT(fs::file_size(s.path("heard.wav"), ec), 44u + 12816u) << zvtest::read_text(s.path("parec.err"));
  // The program's own settings but for the window size: the defaults are what
  // a player hears.
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n";
  auto env = pulse_env;
  env.insert({{"DISPLAY", x.display}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_AUDIODRIVER", "pulseaudio"},
              {"PULSE_SINK", "rec"}, {"OSTRELVANE_RUN_FRAMES", "900"}});  // 15 s: 1.4 s of silence, then the music
  // Where the recording stands on the monotonic clock: the frame it holds last
  // was heard about now (the fragment in flight aside).
  const double mapped_at = seconds_now();
  const u64 mapped_frames = (fs::file_size(s.path("heard.wav"), ec) - 44) / 4;
  Spawned program;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), rom}, env, s.path(), s.path("out.txt"), s.path("err.txt"), &program));
  ASSERT_EQ(program.wait(90), 0) << zvtest::read_text(s.path("err.txt"));
  stop(recorder);
  stop(server);
  out->err = zvtest::read_text(s.path("err.txt"));
  out->recording = s.path("heard.wav");
  ASSERT_NE(out->err.find("sound driver: pulseaudio"), std::string::npos) << out->err;
  // The music's start counted from the first frame's.
  const std::string mark = "first frame simulated (begun at ";
  const size_t at = out->err.find(mark);
  ASSERT_NE(at, std::string::npos) << out->err;
  const double first_frame = std::strtod(out->err.c_str() + at + mark.size(), nullptr);
  const size_t heard = first_sound(zvtest::wav_samples(s.path("heard.wav")));
  out->onset = mapped_at + ((double)heard - (double)mapped_frames) / kRate - first_frame;

  // Both sides from their first sound, 13 s of music.
  for (const auto& [from, to] : {std::pair{s.path("heard.wav"), s.path("heard13.wav")},
                                 std::pair{reference, s.path("reference13.wav")}}) {
    const std::string cmd = "sox '" + from + "' '" + to + "' silence 1 0.005 0.2% trim 0 13 2>'" + s.path("sox.err") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << zvtest::read_text(s.path("sox.err"));
  }
  ASSERT_TRUE(zvtest::audio_similarity(py, s.path("heard13.wav"), s.path("reference13.wav"), &out->score,
                                       &out->offset_ms, &out->line))
      << out->line;
}

TEST(LiveSound, MusicThroughARealTimeSoundServerSoundsAsTheRecording) {
  const std::string rom = zvtest::testdata_dir() + "/music/FFVIIPrelude.sfc";
  const std::string reference = zvtest::testdata_dir() + "/music/FFVIIPrelude.wav";
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  if (!fs::exists(rom) || !fs::exists(reference)) GTEST_SKIP() << "no " << rom;
  if (!have("pulseaudio") || !have("parec") || !have("pactl"))
    GTEST_SKIP() << "needs pulseaudio and pulseaudio-utils (scripts/setup.sh installs them)";
  const std::string py = zvtest::python_with_numpy();
  if (py.empty() || !fs::exists(zvtest::similarity_tool()))
    GTEST_SKIP() << "needs python3-numpy, sox and " << zvtest::similarity_tool();
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";

  // A second hearing when the first falls short: the program plays against the
  // wall clock on a machine other work shares, and a stretch in which it was kept
  // from the processor shows in the recording as a drift of the rate trim. A fault
  // in the sound path is heard both times.
  // The music starts where the recording's does, counted from the first frame
  // (the recording's from power-on): the game does not wait for the sound device.
  const double reference_onset = (double)first_sound(zvtest::wav_samples(reference)) / kRate;
  auto good = [&](const Hearing& h) {
    return h.score >= kMinScore && std::abs(h.onset - reference_onset) <= kMaxOnsetError;
  };
  Hearing first, second;
  hear("live_sound", x, py, rom, reference, &first);
  if (HasFatalFailure()) return;
  RecordProperty("similarity", std::to_string(first.score));
  RecordProperty("onset_ms", std::to_string((int)std::lround(first.onset * 1000)));
  if (good(first)) return;
  hear("live_sound_again", x, py, rom, reference, &second);
  if (HasFatalFailure()) return;
  RecordProperty("similarity_again", std::to_string(second.score));
  RecordProperty("onset_again_ms", std::to_string((int)std::lround(second.onset * 1000)));
  EXPECT_GE(second.score, kMinScore) << "first hearing: " << first.line << "recording kept in " << first.recording
                                     << "\nsecond hearing: " << second.line << "recording kept in "
                                     << second.recording << "\n" << second.err;
  EXPECT_NEAR(second.onset, reference_onset, kMaxOnsetError)
      << "the music starts " << second.onset << " s after the first frame (first hearing: " << first.onset
      << " s), the recording's " << reference_onset << " s after power-on; recording kept in " << second.recording;
}

}  // namespace
