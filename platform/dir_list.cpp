// Directory listing over POSIX dirent.
#include "platform/dir_list.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

bool platform_is_directory(const char* path) {
  struct stat st;
  return path && path[0] && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool platform_list_dir(const char* path, std::vector<std::string>* names) {
  // Cleared before opening, so an unreadable directory leaves an empty list, not old names.
  names->clear();
  DIR* dir = path && path[0] ? opendir(path) : nullptr;
  if (!dir) return false;
  while (struct dirent* e = readdir(dir)) {
    const char* n = e->d_name;
    // Skips exactly "." and ".."; other names with a leading dot, such as ".a" or "..a", stay.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names->emplace_back(n);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}
