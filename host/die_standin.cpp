// Stand-in for the host's fatal-error exit (no message box yet).
#include "host/die_standin.h"

#include <cstdio>
#include <cstdlib>

#include "host/host_report.h"

void Die(const char* message) {
  host_report_fatal(message);
  std::fprintf(stderr, "Error: %s\n", message ? message : "(null)");
  std::exit(1);
}
