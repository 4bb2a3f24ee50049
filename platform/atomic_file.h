// Crash-safe file replacement: the new contents go to a temporary sibling of
// a name no other write uses ("name.tmp.PID.N", created exclusively), are
// flushed to disk, renamed over the target, and the directory entry is
// flushed too, so a crash leaves either the old file or the new one, and two
// writers at once leave one complete version.
#pragma once
#include <cstdio>
#include <functional>

#include "base/types.h"

// Which step of a replacement failed, and the errno it reported, for callers
// that word their own messages.
enum class PlatformReplaceStep : u8 { none, create, write, replace, check };
struct PlatformReplaceFailure {
  PlatformReplaceStep step = PlatformReplaceStep::none;
  int error = 0;
};

// Replaces `path` with `size` bytes at `data`. On any failure before the rename
// the target is untouched, a temporary file this call created is removed, and
// one "[platform] ..." line goes to stderr; the result is then false.
bool platform_replace_file(const char* path, const void* data, u64 size, PlatformReplaceFailure* failure = nullptr);

// The same for a file made by printing: `print` writes the whole contents to
// the stream it is given (in memory), and only a stream without errors
// replaces `path`.
bool platform_replace_file_printed(const char* path, const std::function<void(FILE*)>& print,
                                   PlatformReplaceFailure* failure = nullptr);

// The same through a temporary file the caller names (`temporary`, a sibling
// of `path`): it is created exclusively (a file already there fails the call
// and is left alone), written, flushed to disk and closed; then `check` runs,
// and only when it answers true is the temporary renamed over `path` and the
// directory flushed. A temporary this call created never outlives a failed
// call. Nothing is printed: *failure names the step (check when `check`
// refused) for callers that report failures their own way.
bool platform_replace_file_as(const char* path, const char* temporary, const void* data, u64 size,
                              const std::function<bool()>& check, PlatformReplaceFailure* failure = nullptr);

// The same as platform_replace_file_as through a temporary of the crash-safe
// writer's own unique names, so a temporary left by an interrupted write (of
// this process id or another) never stands in the way. Nothing is printed.
bool platform_replace_file_checked(const char* path, const void* data, u64 size, const std::function<bool()>& check,
                                   PlatformReplaceFailure* failure = nullptr);

// Building blocks for callers that run their own sequence (backup rotation):
// flushes a stdio stream and commits its descriptor to disk.
bool platform_commit_file(FILE* f);
// Flushes the directory that holds `path`, making a finished rename durable.
bool platform_sync_parent_dir(const char* path);
// Moves `from` to `to`, replacing a file there, and flushes the directory of
// `to`. False, with errno set, when the move fails; then both names are as
// they were. A directory that cannot be flushed is only reported.
bool platform_rename_file(const char* from, const char* to);
