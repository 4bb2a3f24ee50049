// Counting and failing the file writer's system calls for tests.
#include "platform/atomic_file_faults.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// Read without the mutex, so an unarmed check returns before locking; s_mutex guards the rest of
// the state.
std::atomic<bool> s_armed{false};
std::mutex s_mutex;
PlatformFileFault s_fault;
u32 s_calls = 0;
bool s_fired = false;
bool s_disk_full = false;
bool s_halted = false;
PlatformFileOp s_failed_op = PlatformFileOp::create;

}  // namespace

void platform_file_faults_arm(const PlatformFileFault& fault) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_fault = fault;
  s_calls = 0;
  s_fired = s_disk_full = s_halted = false;
  s_failed_op = PlatformFileOp::create;
  // Set last, once the counters and flags of the previous run are cleared.
  s_armed.store(true, std::memory_order_release);
}

// Leaves the counters alone, so a test can still read the results after disarming.
void platform_file_faults_disarm() { s_armed.store(false, std::memory_order_release); }

u32 platform_file_faults_calls() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_calls;
}

bool platform_file_faults_fired() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_fired;
}

PlatformFileOp platform_file_faults_failed_op() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_failed_op;
}

const char* platform_file_op_name(PlatformFileOp op) {
  switch (op) {
    case PlatformFileOp::create: return "create";
    case PlatformFileOp::write: return "write";
    case PlatformFileOp::sync: return "fsync";
    case PlatformFileOp::close: return "close";
    case PlatformFileOp::rename: return "rename";
    case PlatformFileOp::sync_dir: return "directory fsync";
  }
  return "?";
}

int platform_file_fault_check(PlatformFileOp op, bool* partial) {
  if (partial) *partial = false;
  if (!s_armed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> lock(s_mutex);
  // After a halt this filter no longer applies: calls of other kinds fail too.
  if (s_fault.by_op && op != s_fault.op && !s_halted) return 0;
  s_calls++;
  if (s_halted) return s_fault.error;
  if (s_disk_full && op == PlatformFileOp::write) return ENOSPC;
  // The first call already counts as 1, so fail_at 0 matches none; with fail_at 3, two calls pass
  // and the third fails.
  if (s_fired || s_calls != s_fault.fail_at) return 0;
  s_fired = true;
  s_failed_op = op;
  if (s_fault.halt) {
    s_halted = true;
    return s_fault.error;
  }
  if (s_fault.disk_full) {
    s_disk_full = true;
    // The 0 lets the write run and store part of its bytes; a caller that passed no `partial` gets
    // ENOSPC at once.
    if (op == PlatformFileOp::write && partial) {
      *partial = true;
      return 0;
    }
    return ENOSPC;
  }
  return s_fault.error;
}
