#include "tests/support/x_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvtest {
namespace {

pid_t s_xvfb = 0;

void stop_xvfb() {
  if (s_xvfb > 0) {
    kill(s_xvfb, SIGTERM);
    waitpid(s_xvfb, nullptr, 0);
    s_xvfb = 0;
  }
}

bool start_xvfb(std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "no pipe for Xvfb";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *why = "cannot fork Xvfb";
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    char fd[16];
    snprintf(fd, sizeof(fd), "%d", fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    freopen("/dev/null", "w", stderr);
    execvp("Xvfb", const_cast<char**>(argv));
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {};
  size_t n = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (n < sizeof(buf) - 1 && poll(&p, 1, 15000) > 0) {
    const ssize_t r = read(fds[0], buf + n, 1);
    if (r <= 0 || buf[n] == '\n') break;
    n++;
  }
  close(fds[0]);
  if (n == 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    *why = "no X server: $DISPLAY cannot be opened and Xvfb did not start";
    return false;
  }
  s_xvfb = pid;
  atexit(stop_xvfb);
  std::string display = ":" + std::string(buf, n);
  setenv("DISPLAY", display.c_str(), 1);
  return true;
}

}  // namespace

}  // namespace zvtest

// Programs that open a GL window run the leak check without scanning thread-local
// storage. Mesa's llvmpipe keeps dynamic thread-local storage (its LLVM library's)
// whose block the sanitizer runtime locates by a guess that, for some addresses,
// reads a stale header: its tracer then crashed at exit ("Tracer caught signal 11")
// in about one run in thirty, depending on where the block landed. Without the
// scan every block is still checked; a block only thread-local storage points to
// would be reported, never hidden.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

namespace {
// SDL keeps the main thread's data (its error text among it) in a block only
// that thread's storage points to, which such a program's leak check does not
// see: it is freed when the program ends (SDL frees its own threads' data when
// they end).
struct SdlThreadDataRelease {
  SdlThreadDataRelease() { atexit(SDL_TLSCleanup); }
} s_sdl_thread_data_release;
}  // namespace

namespace zvtest {

bool x_display_video_init(std::string* why) {
  static int state = 0;  // 0 untried, 1 up, -1 unavailable
  static std::string reason;
  if (state == 0) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("GALLIUM_DRIVER", "llvmpipe", 0);
    bool up = getenv("DISPLAY") && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    if (!up && start_xvfb(&reason)) up = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    if (!up && reason.empty()) reason = std::string("SDL cannot open the X display: ") + SDL_GetError();
    state = up ? 1 : -1;
  }
  if (state < 0) *why = reason;
  return state > 0;
}

SDL_Window* x_display_window(int w, int h, bool gl) {
  Uint32 flags = SDL_WINDOW_SHOWN | (gl ? SDL_WINDOW_OPENGL : 0);
  return SDL_CreateWindow("zorvek presenter test", 0, 0, w, h, flags);
}

}  // namespace zvtest
