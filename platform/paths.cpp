// Executable path through /proc/self/exe; directories through mkdir.
#include "platform/paths.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

std::string platform_executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long path without an error and adds no terminator, so only a result shorter
    // than the buffer is known to be whole.
    if ((size_t)n < buf.size()) {
      buf.resize((size_t)n);
      return buf;
    }
    // The buffer doubles from 256 bytes; a path that fills 65536 gives an empty result.
    if (buf.size() >= (1u << 16)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string platform_executable_dir() {
  std::string p = platform_executable_path();
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

static bool is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool platform_is_regular_file(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool platform_make_dirs(const char* path) {
  if (!path || !*path) return false;
  std::string p(path);
  // Starts at 1 to skip a leading slash and runs to the full length for the last component: "/a/b"
  // makes "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  // EEXIST also comes from a plain file of that name, so the final check decides.
  return is_dir(path);
}
