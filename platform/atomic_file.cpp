// Atomic whole-file replacement on POSIX: write a temporary sibling of a name
// no other write uses ("name.tmp.PID.N", created exclusively), fsync it,
// rename it over the target, fsync the directory. Two writers of one file
// (two instances of the program) then never share a temporary file, so a
// reader sees one complete version or the other. Every system call on that
// path passes the fault seam (platform/atomic_file_faults.h) first.
#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file_faults.h"

namespace {

int fail_with(int error) {
  errno = error;
  return -1;
}

int seam_open(const char* path, int flags, mode_t mode, PlatformFileOp op) {
  if (int e = platform_file_fault_check(op)) return fail_with(e);
  return open(path, flags, mode);
}

ssize_t seam_write(int fd, const void* data, size_t size) {
  bool partial = false;
  if (int e = platform_file_fault_check(PlatformFileOp::write, &partial)) return fail_with(e);
  if (partial) {
    if (size < 2) return fail_with(ENOSPC);
    size /= 2;
  }
  return write(fd, data, size);
}

int seam_fsync(int fd, PlatformFileOp op) {
  if (int e = platform_file_fault_check(op)) return fail_with(e);
  return fsync(fd);
}

// The descriptor is always released; a failure is only reported.
int seam_close(int fd) {
  int e = platform_file_fault_check(PlatformFileOp::close);
  int rc = close(fd);
  return e ? fail_with(e) : rc;
}

int seam_rename(const char* from, const char* to) {
  if (int e = platform_file_fault_check(PlatformFileOp::rename)) return fail_with(e);
  return rename(from, to);
}

std::string parent_dir(const char* path) {
  std::string p(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool write_all(int fd, const u8* p, u64 size) {
  while (size > 0) {
    ssize_t n = seam_write(fd, p, size > (1u << 30) ? (1u << 30) : (size_t)size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress: the device takes nothing more
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= (u64)n;
  }
  return true;
}

// Creates a temporary sibling of `path` that did not exist before; its name
// goes to *tmp. A name taken by another write (or left by one that stopped)
// is skipped, never reused.
int create_temporary(const char* path, std::string* tmp) {
  static std::atomic<u32> s_serial{0};
  for (int attempt = 0; attempt < 100; attempt++) {
    *tmp = std::string(path) + ".tmp." + std::to_string((long)getpid()) + "." + std::to_string(s_serial++);
    int fd = seam_open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644, PlatformFileOp::create);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool failed(PlatformReplaceFailure* failure, PlatformReplaceStep step, int error) {
  if (failure) *failure = {step, error};
  return false;
}

}  // namespace

bool platform_sync_parent_dir(const char* path) {
  std::string dir = parent_dir(path);
  int fd = seam_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, PlatformFileOp::sync_dir);
  if (fd < 0) return false;
  int rc = seam_fsync(fd, PlatformFileOp::sync_dir);
  // Some file systems cannot sync a directory; the rename itself stands.
  bool ok = rc == 0 || errno == EINVAL || errno == EROFS;
  close(fd);
  return ok;
}

bool platform_rename_file(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) {
    errno = EINVAL;
    return false;
  }
  if (seam_rename(from, to) != 0) return false;
  if (!platform_sync_parent_dir(to))
    fprintf(stderr, "[platform] moved %s to %s but could not flush its directory\n", from, to);
  return true;
}

bool platform_commit_file(FILE* f) {
  if (!f) return false;
  if (int e = platform_file_fault_check(PlatformFileOp::write)) {
    errno = e;
    return false;
  }
  if (fflush(f) != 0) return false;
  return seam_fsync(fileno(f), PlatformFileOp::sync) == 0;
}

bool platform_replace_file(const char* path, const void* data, u64 size, PlatformReplaceFailure* failure) {
  if (failure) *failure = {};
  if (!path || !*path || (!data && size)) {
    fprintf(stderr, "[platform] replace: no path or no data\n");
    return failed(failure, PlatformReplaceStep::create, EINVAL);
  }
  std::string tmp;
  int fd = create_temporary(path, &tmp);
  if (fd < 0) {
    int e = errno;
    fprintf(stderr, "[platform] cannot create %s: %s\n", tmp.c_str(), strerror(e));
    return failed(failure, PlatformReplaceStep::create, e);
  }
  if (!write_all(fd, (const u8*)data, size) || seam_fsync(fd, PlatformFileOp::sync) != 0) {
    int e = errno;
    fprintf(stderr, "[platform] cannot write %s: %s\n", tmp.c_str(), strerror(e));
    close(fd);
    unlink(tmp.c_str());
    return failed(failure, PlatformReplaceStep::write, e);
  }
  if (seam_close(fd) != 0) {
    int e = errno;
    fprintf(stderr, "[platform] cannot write %s: %s\n", tmp.c_str(), strerror(e));
    unlink(tmp.c_str());
    return failed(failure, PlatformReplaceStep::write, e);
  }
  if (seam_rename(tmp.c_str(), path) != 0) {
    int e = errno;
    fprintf(stderr, "[platform] cannot replace %s: %s\n", path, strerror(e));
    unlink(tmp.c_str());
    return failed(failure, PlatformReplaceStep::replace, e);
  }
  if (!platform_sync_parent_dir(path))
    fprintf(stderr, "[platform] replaced %s but could not flush its directory\n", path);
  return true;
}

namespace {

// Writes, flushes and closes the open temporary `fd`, runs `check`, and renames
// the temporary over `path`; the temporary never outlives a failure.
bool finish_checked(int fd, const char* temporary, const char* path, const void* data, u64 size,
                    const std::function<bool()>& check, PlatformReplaceFailure* failure) {
  PlatformReplaceStep step = PlatformReplaceStep::write;
  int e = 0;
  if (!write_all(fd, (const u8*)data, size) || seam_fsync(fd, PlatformFileOp::sync) != 0) {
    e = errno;
    close(fd);
  } else if (seam_close(fd) != 0) {
    e = errno;
  } else if (check && !check()) {
    step = PlatformReplaceStep::check;
    e = ECANCELED;
  } else if (seam_rename(temporary, path) != 0) {
    step = PlatformReplaceStep::replace;
    e = errno;
  } else {
    // The rename stands even when its directory cannot be flushed.
    platform_sync_parent_dir(path);
    return true;
  }
  unlink(temporary);
  return failed(failure, step, e);
}

}  // namespace

bool platform_replace_file_as(const char* path, const char* temporary, const void* data, u64 size,
                              const std::function<bool()>& check, PlatformReplaceFailure* failure) {
  if (failure) *failure = {};
  if (!path || !*path || !temporary || !*temporary || (!data && size))
    return failed(failure, PlatformReplaceStep::create, EINVAL);
  int fd = seam_open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644, PlatformFileOp::create);
  if (fd < 0) return failed(failure, PlatformReplaceStep::create, errno);
  return finish_checked(fd, temporary, path, data, size, check, failure);
}

bool platform_replace_file_checked(const char* path, const void* data, u64 size, const std::function<bool()>& check,
                                   PlatformReplaceFailure* failure) {
  if (failure) *failure = {};
  if (!path || !*path || (!data && size)) return failed(failure, PlatformReplaceStep::create, EINVAL);
  std::string tmp;
  int fd = create_temporary(path, &tmp);
  if (fd < 0) return failed(failure, PlatformReplaceStep::create, errno);
  return finish_checked(fd, tmp.c_str(), path, data, size, check, failure);
}

bool platform_replace_file_printed(const char* path, const std::function<void(FILE*)>& print,
                                   PlatformReplaceFailure* failure) {
  if (failure) *failure = {};
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) {
    int e = errno;
    fprintf(stderr, "[platform] no memory to prepare %s\n", path ? path : "(no path)");
    return failed(failure, PlatformReplaceStep::write, e);
  }
  print(f);
  bool ok = !ferror(f);
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "[platform] could not prepare %s\n", path ? path : "(no path)");
    std::free(text);
    return failed(failure, PlatformReplaceStep::write, ENOMEM);
  }
  ok = platform_replace_file(path, text, size, failure);
  std::free(text);
  return ok;
}
