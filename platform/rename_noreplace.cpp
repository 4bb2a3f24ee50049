// No-replace rename: renameat2 with RENAME_NOREPLACE, or, on file systems that do
// not offer it, a hard link to the new name (which fails when the name exists)
// followed by removing the old one. The exchange of two names: renameat2 with
// RENAME_EXCHANGE, where the file system offers it.
#include "platform/rename_noreplace.h"

#include "platform/atomic_file_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// Both names given, and the test seam lets the move go ahead (one move,
// whichever way it is made); otherwise false with errno set.
static bool may_move(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) {
    errno = EINVAL;
    return false;
  }
  if (int e = platform_file_fault_check(PlatformFileOp::rename)) {
    errno = e;
    return false;
  }
  return true;
}

bool platform_rename_noreplace(const char* from, const char* to) {
  if (!may_move(from, to)) return false;
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
#endif
  if (link(from, to) != 0) return false;
  if (unlink(from) != 0) {
    int saved = errno;
    unlink(to);
    errno = saved;
    return false;
  }
  return true;
}

bool platform_exchange_paths(const char* a, const char* b) {
  if (!may_move(a, b)) return false;
#ifdef SYS_renameat2
  return syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}
