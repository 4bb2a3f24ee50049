// Directory queries: whether a path is a directory and the names it holds.
#pragma once
#include <string>
#include <vector>

// True when `path` names an existing directory.
bool platform_is_directory(const char* path);

// The entry names of directory `path` ("." and ".." left out), sorted by byte
// order so that callers see the same order on every run. False when the
// directory cannot be read.
bool platform_list_dir(const char* path, std::vector<std::string>* names);
