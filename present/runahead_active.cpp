// Run-ahead's answer to the runtime while run-ahead is not built: never active.
#include "present/runahead_active.h"

bool snes_runahead_active() { return false; }
