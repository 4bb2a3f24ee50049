// Test seam of the crash-safe file writer: every system call that
// platform_replace_file and its building blocks make on the way to a replaced
// file (create, write, flush to disk, close, rename, directory flush), and the
// moves of platform_rename_file and platform_rename_noreplace, is counted, and
// one of them can be made to fail on purpose. Tests sweep the failing call
// over the whole write path to show that no step can lose the file already on
// disk. Unarmed, the seam costs one relaxed load per call.
#pragma once
#include "base/types.h"

enum class PlatformFileOp : u8 { create, write, sync, close, rename, sync_dir };

struct PlatformFileFault {
  // 1-based index, counted from arming, of the call that fails; 0 only counts.
  u32 fail_at = 0;
  // The errno the failing call reports.
  int error = 5;  // EIO
  // A full disk: the failing write stores only part of its bytes (as a real
  // short write does) and every later write fails with ENOSPC.
  bool disk_full = false;
  // The program stops there: the failing call and every later one fail, so
  // nothing after that point reaches the disk.
  bool halt = false;
  // Counts only calls of kind `op` (fail_at is then the Nth such call): "the
  // second temporary file cannot be created", whatever else comes between.
  bool by_op = false;
  PlatformFileOp op = PlatformFileOp::create;
};

void platform_file_faults_arm(const PlatformFileFault& fault);
void platform_file_faults_disarm();
// Calls seen since the seam was armed.
u32 platform_file_faults_calls();
// Whether the armed fault has struck, and on which kind of call.
bool platform_file_faults_fired();
PlatformFileOp platform_file_faults_failed_op();
const char* platform_file_op_name(PlatformFileOp op);

// The seam's checkpoint, called by the writer before each counted call: 0 lets
// the call go ahead, otherwise the errno it must fail with. For a write,
// *partial is set when the call must store only part of its bytes first.
int platform_file_fault_check(PlatformFileOp op, bool* partial = nullptr);
