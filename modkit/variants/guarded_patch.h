// Guarded memory patches: a short run of bytes replaced only when memory holds
// exactly the expected bytes, and put back the same way, with counters. A
// registry of 64 lets all of them step aside around an operation that needs the
// unpatched bytes (suspend/resume, nestable) or be reverted at once. Records
// belong to the caller, who unregisters one before it goes away. Main thread.
#pragma once
#include <cstdint>

constexpr uint64_t kGuardedPatchMaxLength = 256;
constexpr int kGuardedPatchRegistryCapacity = 64;

enum GuardedPatchStatus {
  kGuardedOk = 0,
  kGuardedAlreadyApplied = 1,
  kGuardedNotApplied = 2,
  kGuardedExpectedMismatch = 3,
  kGuardedPatchMismatch = 4,
  kGuardedInvalid = 5,
  kGuardedRegistryFull = 6,
};

struct GuardedPatch {
  const char* label;
  uint8_t* target;
  uint64_t length;
  uint8_t unpatched[kGuardedPatchMaxLength];
  uint8_t replacement[kGuardedPatchMaxLength];
  uint32_t applied;
  uint32_t suspended;
  uint32_t apply_count;
  uint32_t mismatch_count;
  uint32_t last_status;
};

int guarded_patch_init(GuardedPatch* record, const char* label, uint8_t* target, uint64_t length,
                       const uint8_t* unpatched, const uint8_t* replacement);
int guarded_patch_apply(GuardedPatch* record);
int guarded_patch_revert(GuardedPatch* record);
int guarded_patch_verify(GuardedPatch* record);
int guarded_patch_register(GuardedPatch* record);
int guarded_patch_unregister(GuardedPatch* record);
void guarded_patch_suspend_all();
void guarded_patch_resume_all();
void guarded_patch_revert_all();
int guarded_patch_registered_count();
GuardedPatch* guarded_patch_registered_at(int index);
const char* guarded_patch_status_name(int code);
