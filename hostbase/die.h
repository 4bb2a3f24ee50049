// The desktop program's stop on an unrecoverable failure (an allocation or a
// read that cannot go on): the report's fatal line, the message on stderr, the
// message box the program installed, then exit status 1.
#pragma once

[[noreturn]] void Die(const char* message);

// The program's message box for Die's text, installed once at start; until then
// (and in tools that install none) the message goes to stderr only.
void host_set_die_message_box(void (*show)(const char* message));
