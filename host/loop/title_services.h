// The few SDL facts title code asks the host for, so that no SDL call leaves the
// host: the millisecond tick, the keyboard's modifier state, the program's base
// folder and the working directory.
#pragma once
#include <cstddef>

#include "runtime/types.h"

u32 ostrelvane_host_ticks_ms();
u16 ostrelvane_host_key_modifiers();
// The folder of the executable with a trailing separator; false (out empty)
// when unknown or too long.
bool ostrelvane_host_base_path(char* out, size_t size);
// The working directory with a trailing separator; false (out empty) when
// unknown or too long.
bool ostrelvane_host_current_dir(char* out, size_t size);
