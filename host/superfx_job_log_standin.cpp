// Stand-in: no SuperFX runs, so no job was ever logged.
#include "host/superfx_job_log_standin.h"

int superfx_job_log(SuperFxJob*, int) { return 0; }
