/*
 * Asks the scheduler for the current processor, turning failure into 0.
 */
#include "platform/cpu_number.h"

#include <sched.h>

unsigned platform_current_processor() {
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0u : (unsigned)cpu;
}
