// Starting other programs with an argument vector (never through a shell).
#pragma once
#include <string>

// Runs argv[0] (looked up on PATH) with the vector, waits for it and collects its
// standard output. False when it could not be started; otherwise true with its
// exit status (-1 when it did not exit normally).
bool platform_spawn_capture(const char* const* argv, std::string* out, int* status);
// Starts the program at `path` with the vector and does not wait; false when it
// could not be started.
bool platform_spawn_detached(const char* path, const char* const* argv);
// Standard input and standard error are both a terminal.
bool platform_stdio_is_terminal();
