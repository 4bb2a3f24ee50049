// Moving a file to a name that must not exist yet: the move fails instead of
// replacing a file already there, so archived files are never overwritten.
#pragma once

// Renames `from` to `to` only when `to` does not exist (checked atomically by the
// file system). False, with errno set, when `to` exists or the move fails; then
// both names are as they were.
bool platform_rename_noreplace(const char* from, const char* to);

// Swaps the two names in one step (renameat2 with RENAME_EXCHANGE), so that
// neither is ever missing: for replacing a folder that cannot be renamed over.
// False, with errno set, when the swap fails (EINVAL, ENOSYS or ENOTSUP when
// the file system does not offer it); then both names are as they were.
bool platform_exchange_paths(const char* a, const char* b);
