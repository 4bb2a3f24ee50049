// Paths of the file system: the running program's own path, file queries and
// directory creation.
#pragma once
#include <string>

// Absolute path of the running executable; empty when it cannot be read.
std::string platform_executable_path();
// Its directory (no trailing slash); empty when unknown.
std::string platform_executable_dir();

bool platform_is_regular_file(const char* path);
// Creates the directory and any missing parents; true when it exists afterwards.
bool platform_make_dirs(const char* path);
