// Atomic whole-file replacement on POSIX: write a ".tmp" sibling, fsync it,
// rename it over the target, fsync the directory.
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string parent_dir(const char* path) {
  std::string p(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool platform_sync_parent_dir(const char* path) {
  std::string dir = parent_dir(path);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = fsync(fd);
  // Some file systems cannot sync a directory; the rename itself stands.
  bool ok = rc == 0 || errno == EINVAL || errno == EROFS;
  close(fd);
  return ok;
}

bool platform_commit_file(FILE* f) {
  if (!f) return false;
  if (fflush(f) != 0) return false;
  return fsync(fileno(f)) == 0;
}

static bool write_all(int fd, const u8* p, u64 size) {
  while (size > 0) {
    ssize_t n = write(fd, p, size > (1u << 30) ? (1u << 30) : (size_t)size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= (u64)n;
  }
  return true;
}

bool platform_replace_file(const char* path, const void* data, u64 size) {
  if (!path || !*path || (!data && size)) {
    fprintf(stderr, "[platform] replace: no path or no data\n");
    return false;
  }
  std::string tmp = std::string(path) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "[platform] cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  if (!write_all(fd, (const u8*)data, size) || fsync(fd) != 0) {
    fprintf(stderr, "[platform] cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  if (close(fd) != 0) {
    fprintf(stderr, "[platform] cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path) != 0) {
    fprintf(stderr, "[platform] cannot replace %s: %s\n", path, strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  if (!platform_sync_parent_dir(path))
    fprintf(stderr, "[platform] replaced %s but could not flush its directory\n", path);
  return true;
}
