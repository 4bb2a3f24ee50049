// Stand-in for the SuperFX job log until the coprocessor is emulated.
#pragma once
#include "runtime/types.h"

struct SuperFxJob {
  u64 start_master;  // master clock when the job started
  u64 stop_master;   // when it stopped, 0 while it runs
  u32 pc24;          // the job's 24-bit program counter
};

// Copies the most recent jobs (at most 4096 and at most `max`); returns how many.
int superfx_job_log(SuperFxJob* out, int max);
