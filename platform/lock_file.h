// Exclusive lock files: one running copy owns a resource for as long as it
// keeps the lock. The file is created when missing and never deleted; the lock
// (an advisory whole-file lock) ends with platform_lock_release or the process.
#pragma once

enum PlatformLockStatus {
  kPlatformLockOk = 0,
  kPlatformLockHeld = 1,      // another holder (any process, or another handle here)
  kPlatformLockNotFile = 2,   // the path exists but is not a plain file
  kPlatformLockError = 3,     // cannot create or open it
};

struct PlatformLock {
  int fd;  // -1 when not held
};

// Takes the lock without waiting; on success `out->fd` holds it.
PlatformLockStatus platform_lock_acquire(const char* path, PlatformLock* out);
void platform_lock_release(PlatformLock* lock);
