/*
 * Records the message for the crash report and flushes it to stderr before any installed message
 * box runs, so a box that hangs loses nothing.
 */
#include "hostbase/die.h"

#include <cstdio>
#include <cstdlib>

#include "hostbase/host_report.h"

namespace {
void (*s_message_box)(const char* message) = nullptr;
}

void host_set_die_message_box(void (*show)(const char* message)) { s_message_box = show; }

void Die(const char* message) {
  host_report_fatal(message);
  std::fprintf(stderr, "Error: %s\n", message);
  std::fflush(stdout);
  std::fflush(stderr);
  if (s_message_box) s_message_box(message);
  std::fflush(stderr);
  std::exit(1);
}
