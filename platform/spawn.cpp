// posix_spawn with explicit argument vectors; standard output through a pipe.
#include "platform/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

bool platform_spawn_capture(const char* const* argv, std::string* out, int* status) {
  if (!argv || !argv[0]) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: the child's standard output must be the pipe before both original
  // descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go, or the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (out) out->append(buf, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Output is drained before waiting; a child blocked on a full pipe would otherwise never exit.
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit with code 3 gives 3; death by a signal gives -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

bool platform_spawn_detached(const char* path, const char* const* argv) {
  if (!path || !argv) return false;
  pid_t pid = 0;
  // Unlike posix_spawnp above, this does not search PATH. True means only that the start
  // succeeded; there is no wait here.
  return posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0;
}

// Standard output is not asked about, so redirecting it does not change the answer.
bool platform_stdio_is_terminal() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }
