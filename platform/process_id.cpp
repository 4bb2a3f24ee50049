// Process id through the OS.
#include "platform/process_id.h"

#include <unistd.h>

unsigned long platform_process_id() { return (unsigned long)getpid(); }
