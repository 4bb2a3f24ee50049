// The player's program under a private X server: starts Xvfb on a free display
// (-displayfd, so parallel test runs never collide), copies build/zorvek into a
// scratch folder of its own (it anchors its files beside itself), runs it with
// chosen arguments and environment, and drives xdotool and import against it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/types.h"
#include "tests/support/support.h"
#include "tests/support/text_file.h"

extern char** environ;

namespace zvtest {

struct Spawned {
  pid_t pid = -1;
  // Waits up to `seconds`; the exit status, or -1 (and the process killed) on
  // a time-out or an abnormal end.
  int wait(double seconds) {
    if (pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    for (;;) {
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // True once the process has ended, with its exit status (-1 for an abnormal end).
  bool ended(int* status) {
    if (pid <= 0) return true;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    pid = -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }
  ~Spawned() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts argv with the environment plus `env` (an empty value removes a
// variable), in `cwd`, stdin from /dev/null, stdout and stderr into files.
inline bool spawn_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& cwd, const std::string& out_path, const std::string& err_path,
                          Spawned* out) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (!env.count(key)) envs.push_back(kv);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) envs.push_back(k + "=" + v);
  std::vector<char*> ev, av;
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const int rc = posix_spawnp(&out->pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) out->pid = -1;
  return rc == 0;
}

struct Xvfb {
  pid_t pid = -1;
  std::string display;  // ":N"
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end goes first: it may be descriptor 3 itself.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    if (fds[1] != 3) posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
    const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    return true;
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One scratch folder holding a copy of the program.
struct DesktopScratch {
  std::filesystem::path dir;
  explicit DesktopScratch(const std::string& tag) {
    dir = std::filesystem::path(build_dir()) / "e2e" / ("desktop_" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(std::filesystem::path(build_dir()) / "zorvek", dir / "zorvek");
  }
  std::string path(const std::string& child = "") const { return child.empty() ? dir.string() : (dir / child).string(); }
  std::string exe() const { return path("zorvek"); }
};

// Runs a helper (xdotool, import) to its end; true when it exited 0.
inline bool run_tool(const std::vector<std::string>& argv, const std::string& display, const std::string& cwd,
                     std::string* out = nullptr, double seconds = 20) {
  Spawned p;
  const std::string o = cwd + "/tool.out", e = cwd + "/tool.err";
  if (!spawn_program(argv, {{"DISPLAY", display}}, cwd, o, e, &p)) return false;
  const int st = p.wait(seconds);
  if (out) *out = read_text(o);
  return st == 0;
}

// A P6 picture as 0x00RRGGBB pixels; empty when it is not one.
inline std::vector<u32> read_ppm(const std::string& path, int* w, int* h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> *w >> *h >> maxval;
  in.get();
  std::vector<u32> px;
  if (magic != "P6" || maxval != 255) return px;
  for (int i = 0; i < *w * *h; i++) {
    unsigned char rgb[3];
    if (!in.read((char*)rgb, 3)) return {};
    px.push_back((u32)rgb[0] << 16 | (u32)rgb[1] << 8 | rgb[2]);
  }
  return px;
}

// Waits up to `seconds` for `text` to appear in the file at `path`.
inline bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  for (int i = 0; i < (int)(seconds * 20); i++) {
    if (read_text(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace zvtest
