// Which ROM image the battery RAM file belongs to, and moving files of other
// images aside and back. Every move is a rename that never replaces a file.
#include "host/startup/battery_save.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "platform/rename_noreplace.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The recorded digest, or empty when there is no readable record.
std::string read_record(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return is_digest(line) ? line : std::string();
}

bool write_record(const std::string& path, const char* digest) {
  const std::string line = std::string(digest) + "\n";
  return platform_replace_file(path.c_str(), line.data(), line.size());
}

// Moves `from` (when it exists) to `to`, never over a file already there.
bool move_if_present(const std::string& from, const std::string& to) {
  if (!exists(from)) return true;
  if (platform_rename_noreplace(from.c_str(), to.c_str())) return true;
  std::fprintf(stderr, "[saves] cannot move %s to %s: %s\n", from.c_str(), to.c_str(), std::strerror(errno));
  return false;
}

// A free name for another image's file: "save-DIGEST.srm", else with a number
// before ".srm" when an earlier set-aside file holds the name (and its backup).
std::string free_aside_path(const char* root, const std::string& digest) {
  const std::string base = host_battery_save_aside_path(root, digest.c_str());
  if (!exists(base) && !exists(base + ".bak")) return base;
  const std::string stem = base.substr(0, base.size() - 4);
  for (int n = 2;; n++) {
    const std::string p = stem + "." + std::to_string(n) + ".srm";
    if (!exists(p) && !exists(p + ".bak")) return p;
  }
}

}  // namespace

std::string host_battery_save_aside_path(const char* root, const char* image_sha256) {
  return std::string(root) + "/save-" + image_sha256 + ".srm";
}

std::string host_battery_save_record_path(const char* root) { return std::string(root) + "/save.srm.sha256"; }

bool host_battery_save_claim(const char* root, const char* image_sha256) {
  if (!root || !*root || !image_sha256 || !is_digest(image_sha256)) return false;
  const std::string current = std::string(root) + "/save.srm";
  const std::string record = host_battery_save_record_path(root);
  const bool have_file = exists(current) || exists(current + ".bak");
  const std::string owner = read_record(record);
  if (have_file && owner == image_sha256) return true;
  if (have_file && owner.empty()) {
    // A file from before images were told apart: it is the save of the image
    // the player keeps loading, so the image that finds it keeps it.
    if (!write_record(record, image_sha256)) {
      std::fprintf(stderr, "[saves] cannot record which image %s belongs to; battery RAM is not saved this run\n",
                   current.c_str());
      return false;
    }
    return true;
  }
  if (have_file) {
    const std::string aside = free_aside_path(root, owner);
    if (!move_if_present(current, aside)) {
      std::fprintf(stderr, "[saves] %s belongs to another ROM image; battery RAM is not saved this run\n",
                   current.c_str());
      return false;
    }
    if (!move_if_present(current + ".bak", aside + ".bak")) {
      // Put the file back with its backup rather than split the pair.
      if (!platform_rename_noreplace(aside.c_str(), current.c_str()))
        std::fprintf(stderr, "[saves] the other image's battery save stays at %s\n", aside.c_str());
      std::fprintf(stderr, "[saves] %s belongs to another ROM image; battery RAM is not saved this run\n",
                   current.c_str());
      return false;
    }
    std::fprintf(stderr, "[saves] the battery save of ROM image %.12s... was set aside as %s\n", owner.c_str(),
                 aside.c_str());
  }
  // The record names this image before its file is brought back: a stop in
  // between leaves a record that no file answers to, never a mislabelled file.
  if (!write_record(record, image_sha256)) {
    std::fprintf(stderr, "[saves] cannot record which image %s belongs to; battery RAM is not saved this run\n",
                 current.c_str());
    return false;
  }
  const std::string mine = host_battery_save_aside_path(root, image_sha256);
  if (exists(mine) || exists(mine + ".bak")) {
    if (!move_if_present(mine, current)) {
      std::fprintf(stderr, "[saves] this image's battery save stays at %s; battery RAM is not saved this run\n",
                   mine.c_str());
      return false;
    }
    // Without its backup the file is still this image's; the backup waits aside.
    move_if_present(mine + ".bak", current + ".bak");
    std::fprintf(stderr, "[saves] the battery save of this ROM image was brought back from %s\n", mine.c_str());
  }
  return true;
}
