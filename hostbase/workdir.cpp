// Executable paths, the working directory and the default settings file, and
// the environment lookup of the desktop host.
#include "hostbase/workdir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// Resolves paths against the executable, the start folder or the data folder, moves the process to
// the folder that holds its settings, and reads environment overrides. Path functions build a
// std::string and pass it through copy_fit, which returns 1 for a complete copy and 0 with an
// empty buffer when the text is empty or does not fit, so no path is ever truncated. Changing the
// working directory affects every later relative path in the process, which is why the start
// folder can be stored separately for paths the user typed.
int copy_fit(const std::string& s, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  if (s.empty() || s.size() >= size) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return 1;
}

// Matches "." and anything starting with "./" or ".\", including the "./" that
// ostrelvane_anchor_to_exe_dir passes when no executable folder is known.
bool is_relative_folder(const char* folder) {
  return std::strcmp(folder, ".") == 0 ||
         (folder[0] == '.' && (folder[1] == '/' || folder[1] == '\\'));
}

size_t last_separator(const std::string& s) { return s.find_last_of("/\\"); }

bool readable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

std::string current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

bool change_dir(const std::string& dir) {
  std::error_code ec;
  fs::current_path(dir, ec);
  return !ec;
}

// Binary mode keeps the line ends as given on Windows.
bool write_text(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const size_t n = std::strlen(text);
  const bool ok = std::fwrite(text, 1, n, f) == n;
  // Closing comes first so that it happens even after a short write; its result counts because
  // buffered bytes may only reach the disk then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int ostrelvane_exe_path(char* buf, size_t size) { return copy_fit(platform_executable_path(), buf, size); }

// Normalising works on the text alone, so the path need not exist and links are not resolved.
// Results above 1024 bytes are refused whatever the buffer size.
int ostrelvane_abspath(const char* path, char* dst, size_t size) {
  if (!path || !*path || !dst || size == 0) return 0;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return 0;
  const std::string s = abs.lexically_normal().string();
  if (s.size() > 1024) return 0;
  return copy_fit(s, dst, size);
}

// A null name gives the folder itself with its trailing separator. The buffer is emptied up front,
// so every later failure leaves an empty string.
int ostrelvane_exe_dir_path(const char* name, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  const std::string exe = platform_executable_path();
  const size_t sep = last_separator(exe);
  if (exe.empty() || sep == std::string::npos) return 0;
  const std::string folder = exe.substr(0, sep + 1);
  if (is_relative_folder(folder.c_str())) return 0;
  return copy_fit(folder + (name ? name : ""), buf, size);
}

int ostrelvane_exe_basename(char* buf, size_t size) {
  const std::string exe = platform_executable_path();
  const size_t sep = last_separator(exe);
  std::string base = sep == std::string::npos ? exe : exe.substr(sep + 1);
  // Strictly more than four characters, so a file named just ".exe" keeps its name. "Game.EXE"
  // becomes "Game".
  if (base.size() > 4) {
    std::string tail = base.substr(base.size() - 4);
    // The unsigned cast matters: tolower is undefined for negative values, which bytes above 127
    // can be.
    for (char& c : tail) c = (char)std::tolower((unsigned char)c);
    if (tail == ".exe") base.resize(base.size() - 4);
  }
  return copy_fit(base, buf, size);
}

namespace {
// Empty means not set, for both folders; the functions that use them then fall back to the current
// or the executable folder.
std::string s_start_dir;
std::string s_data_dir;
}  // namespace

// Tests by creating and removing a real file, so an existing file with the probe's name would be
// lost.
int ostrelvane_dir_writable(const char* folder) {
  if (!folder || !*folder) return 0;
  std::string probe = folder;
  if (probe.back() != '/' && probe.back() != '\\') probe += '/';
  probe += ".ostrelvane_write_probe";
  std::FILE* f = std::fopen(probe.c_str(), "wb");
  if (!f) return 0;
  std::fclose(f);
  std::remove(probe.c_str());
  return 1;
}

void ostrelvane_set_start_dir(const char* dir) { s_start_dir = dir ? dir : ""; }

// Resolves against the stored start folder, not the current one, so the result survives anchoring.
// With start folder "/home/u", "../roms/a" becomes "/home/roms/a".
int ostrelvane_abspath_typed(const char* path, char* dst, size_t size) {
  if (!path || !*path || !dst || size == 0) return 0;
  if (path[0] == '/' || s_start_dir.empty()) return ostrelvane_abspath(path, dst, size);
  const std::string joined = (fs::path(s_start_dir) / path).lexically_normal().string();
  if (joined.size() > 1024) return 0;
  return copy_fit(joined, dst, size);
}

void ostrelvane_set_data_dir(const char* dir) { s_data_dir = dir ? dir : ""; }

// The trailing separator is added only when missing, and a null name gives the folder itself.
int ostrelvane_data_dir_path(const char* name, char* buf, size_t size) {
  if (s_data_dir.empty()) return ostrelvane_exe_dir_path(name, buf, size);
  if (!buf || size == 0) return 0;
  std::string p = s_data_dir;
  if (p.back() != '/') p += '/';
  return copy_fit(p + (name ? name : ""), buf, size);
}

// Writability is tested before the move, so a 0 result leaves the working directory as it was.
int ostrelvane_anchor_to_dir(const char* folder) {
  if (!folder || is_relative_folder(folder)) return 0;
  if (!ostrelvane_dir_writable(folder)) {
    std::fprintf(stderr,
                 "[Launcher] Executable directory '%s' is not writable; config and saves stay in the current "
                 "directory.\n",
                 folder);
    return 0;
  }
  if (!change_dir(folder)) {
    std::fprintf(stderr, "[Launcher] Could not change directory to '%s'.\n", folder);
    return 0;
  }
  std::fprintf(stderr, "[Launcher] Config/saves anchored to '%s'.\n", folder);
  return 1;
}

int ostrelvane_anchor_to_exe_dir() {
  const std::string exe = platform_executable_path();
  const size_t sep = last_separator(exe);
  const std::string folder = exe.empty() || sep == std::string::npos ? std::string("./") : exe.substr(0, sep + 1);
  return ostrelvane_anchor_to_dir(folder.c_str());
}

// Looks for config.ini in the current folder, then in up to two parents: from "/a/b/c" it tries
// "/a/b" and then "/a". The first hit becomes the working directory; without one nothing changes.
void SwitchDirectory() {
  std::string dir = current_dir();
  if (dir.empty() || dir.size() > 4064) return;
  if (readable(dir + "/config.ini")) return;
  for (int level = 0; level < 2; level++) {
    const size_t sep = last_separator(dir);
    if (sep == std::string::npos) return;
    dir.resize(sep);
    // The root folder: cutting "/x" leaves "", which stands for "/".
    const std::string folder = dir.empty() ? std::string("/") : dir;
    if (readable(folder + (dir.empty() ? "" : "/") + "config.ini")) {
      std::printf("Found config.ini in %s\n", folder.c_str());
      change_dir(folder);
      return;
    }
  }
}

// A game's own text wins over the edited default. The returned pointer belongs to the game or to
// static storage, so callers must not free it.
const char* host_default_config_text() {
  if (g_game && g_game->default_config_text) return g_game->default_config_text;
  if (!(g_game && g_game->state_menu_keys)) return kDefaultConfigIniContent;
  // The savestate-menu keys replace the three lines from "SaveStateMenu = " to
  // the Load line; everything else stays as it is.
  static std::string s_text;
  // Built on first use and never changed afterwards, which keeps pointers returned earlier valid.
  if (s_text.empty()) {
    const std::string base = kDefaultConfigIniContent;
    const size_t from = base.find("SaveStateMenu = ");
    const size_t load = base.find("\nLoad = ", from);
    // The search starts after the newline matched at load, so it finds the end of the Load line
    // and not its beginning.
    const size_t to = load == std::string::npos ? std::string::npos : base.find('\n', load + 1);
    if (from == std::string::npos || to == std::string::npos) return kDefaultConfigIniContent;
    s_text = base.substr(0, from) + "SaveStateMenu = F7\nRewind = F8\nLoad = F1,F2,F3,F4,F5,F6,F11,F12,F9,F10\n" +
             base.substr(to + 1);
  }
  return s_text.c_str();
}

// An existing config.ini in the current folder is left alone. The program's folder is tried only
// when the current one cannot be written.
void EnsureConfigIniNextToExe(const char* program_path) {
  if (readable("config.ini")) return;
  const char* text = host_default_config_text();
  if (write_text("config.ini", text)) {
    std::printf("[config.ini] Generated config.ini in the anchored directory\n");
    return;
  }
  if (!program_path) return;
  const std::string prog = program_path;
  const size_t sep = last_separator(prog);
  if (sep == std::string::npos || sep >= 1012) return;
  const std::string folder = prog.substr(0, sep);
  const std::string path = folder + "/config.ini";
  if (!write_text(path, text)) {
    std::fprintf(stderr, "Warning: could not write default config.ini to %s\n", path.c_str());
    return;
  }
  std::printf("[config.ini] Generated %s\n", path.c_str());
  // Follows the file just written, so that later relative opens of config.ini find it.
  if (!change_dir(folder)) std::fprintf(stderr, "Warning: could not chdir to %s\n", folder.c_str());
}

// The common prefix is tried before the game's own. A variable set to an empty value counts as
// unset, so it does not hide the second one.
const char* HostGetenvWithPrefix(const char* name, const char* env_prefix) {
  if (!name || !*name) return nullptr;
  char composed[96];
  int n = std::snprintf(composed, sizeof composed, "OSTRELVANE_%s", name);
  // snprintf returns the full length, so a name that was cut short is skipped; otherwise a
  // different variable would be looked up.
  if (n > 0 && (size_t)n < sizeof composed) {
    const char* v = std::getenv(composed);
    if (v && *v) return v;
  }
  if (!env_prefix || !*env_prefix) return nullptr;
  n = std::snprintf(composed, sizeof composed, "%s_%s", env_prefix, name);
  if (n <= 0 || (size_t)n >= sizeof composed) return nullptr;
  const char* v = std::getenv(composed);
  return v && *v ? v : nullptr;
}

const char* HostGetenv(const char* name) { return HostGetenvWithPrefix(name, g_game ? g_game->env_prefix : nullptr); }

// Base 0 accepts hex and octal: "0x10" is 16 and "010" is 8. Digits followed by other text still
// count, so "12ab" is 12, while text without a leading number gives the fallback.
long HostGetenvLong(const char* name, long fallback) {
  const char* v = HostGetenv(name);
  if (!v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 0);
  return end == v ? fallback : n;
}
