// The tier-2 interpreter target list (OSTRELVANE_LLE_INTERP_TARGET_FILE) as the
// program loads it: a malformed line ends the process with status 1 through
// RtlFatalExit, its designed answer, which the harness catches. A list that
// loads is asked for keys across the whole address space and freed again.
#include "engine/hooks.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char buffer[1 << 12];  // the refusal message costs no system call
  setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  fuzz::write_file("targets.txt", data, size);
  u32 count = 0;
  if (!fuzz::run_refusable([&] { count = interp_file_targets_load("targets.txt"); })) return 0;
  if (count != interp_file_target_count()) abort();
  for (u32 pc = 0; pc < 0x1000000; pc += 0x1000) {
    (void)interp_file_targets_contain(pc);
    (void)interp_file_targets_contain(kInterpTargetModeKeyBase + pc * 4 + (pc >> 12 & 3));
  }
  interp_file_targets_load(nullptr);
  return 0;
}
