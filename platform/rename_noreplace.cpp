// No-replace rename: renameat2 with RENAME_NOREPLACE, or, on file systems that do
// not offer it, a hard link to the new name (which fails when the name exists)
// followed by removing the old one.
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

bool platform_rename_noreplace(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) {
    errno = EINVAL;
    return false;
  }
  // One move for the test seam, whichever way it is made below.
  if (int e = platform_file_fault_check(PlatformFileOp::rename)) {
    errno = e;
    return false;
  }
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
