// Where the program's files live: the executable's own path and folder, the
// anchoring of the working directory at that folder, the search for an existing
// config.ini when anchoring is declined, the default config.ini, and the host's
// two-step environment lookup HostGetenv.
#pragma once
#include <cstddef>

// The executable's path; 1 when it fits (0 < length < size), else 0 and "".
int ostrelvane_exe_path(char* buf, size_t size);
// The absolute, normalised form of `path`; 0 for a null or empty path, a null
// dst, size 0, a failed conversion or a result that does not fit.
int ostrelvane_abspath(const char* path, char* dst, size_t size);
// The executable's folder with its trailing separator, then `name`; 0 when the
// path is unknown, has no separator, the folder is relative ("." or "./..."),
// or the result does not fit.
int ostrelvane_exe_dir_path(const char* name, char* buf, size_t size);
// The executable's file name without folder and without a trailing ".exe".
int ostrelvane_exe_basename(char* buf, size_t size);
// Makes the executable's folder the working directory when a probe file can be
// written there; 1 on success.
int ostrelvane_anchor_to_exe_dir();
// The same with the folder given (with its trailing separator); for tests.
int ostrelvane_anchor_to_dir(const char* folder);
// After anchoring declined: moves to the first of the working directory, its
// parent and its grandparent that holds config.ini.
void SwitchDirectory();

// Whether a file can be created in `folder` (the probe the anchoring uses).
int ostrelvane_dir_writable(const char* folder);
// The folder the program was started from: paths the player types (the
// terminal prompt) are resolved against it, not against the folder the
// program moved to. Empty: the working directory.
void ostrelvane_set_start_dir(const char* dir);
int ostrelvane_abspath_typed(const char* path, char* dst, size_t size);
// The folder the program writes its own files in (keybinds.ini, rom.cfg,
// mods): the executable's folder when it is writable, else the working
// directory, as start-up settles it. Unset: the executable's folder.
void ostrelvane_set_data_dir(const char* dir);
int ostrelvane_data_dir_path(const char* name, char* buf, size_t size);
// Writes a default config.ini into the working directory when there is none.
void EnsureConfigIniNextToExe(const char* program_path);
// The default text for a descriptor: its own text, else the built-in default,
// with the savestate-menu keys when the descriptor asks for them.
const char* host_default_config_text();

// "OSTRELVANE_" + name, then (when unset or empty) the descriptor's env_prefix +
// "_" + name; null when both are unset or empty.
const char* HostGetenv(const char* name);
// The same with the second prefix given (null: none).
const char* HostGetenvWithPrefix(const char* name, const char* env_prefix);
// A switch as an integer with base detection (decimal, 0x hex, leading-0 octal);
// `fallback` when unset or not a number.
long HostGetenvLong(const char* name, long fallback);
