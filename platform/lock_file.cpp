// Lock files through flock on a file opened (and created when missing) without
// following a symbolic link at the last component.
#include "platform/lock_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

PlatformLockStatus platform_lock_acquire(const char* path, PlatformLock* out) {
  out->fd = -1;
  if (!path || !*path) return kPlatformLockError;
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) return kPlatformLockNotFile;
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ELOOP || errno == EISDIR ? kPlatformLockNotFile : kPlatformLockError;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kPlatformLockNotFile;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? kPlatformLockHeld : kPlatformLockError;
  }
  out->fd = fd;
  return kPlatformLockOk;
}

void platform_lock_release(PlatformLock* lock) {
  if (!lock || lock->fd < 0) return;
  flock(lock->fd, LOCK_UN);
  close(lock->fd);
  lock->fd = -1;
}
