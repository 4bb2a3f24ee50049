// Removing an installed package version: its folder is first renamed out of
// "packages" in one step, so a crash part-way never leaves a half-deleted
// package that the catalogue scan would read, and only then deleted.
#include <chrono>
#include <system_error>

#include "modkit/archives/archive.h"
#include "modkit/runtime/mod_text.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

bool remove_installed_package(const fs::path& mods_root, const std::string& id, const std::string& version,
                              std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // Both names become folder names under "packages": an id by the identifier
  // rule, a version as one safe path segment.
  if (!valid_id(id) || version.find_first_of("/\\") != std::string::npos || !safe_archive_name(version))
    return fail(id + " " + version + " is not installed");
  const fs::path folder = mods_root / "packages" / id / version;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return fail(id + " " + version + " is not installed");
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path aside = mods_root / (".removed-" + std::to_string(ns));
  while (fs::exists(fs::symlink_status(aside, ec))) aside += "_";
  fs::rename(folder, aside, ec);
  if (ec) return fail("cannot remove the installed package: " + ec.message());
  fs::remove_all(aside, ec);
  if (ec) return fail("removed " + id + " " + version + ", but its files could not all be deleted: " + ec.message());
  // The id's folder goes with its last version.
  if (fs::is_empty(mods_root / "packages" / id, ec) && !ec) fs::remove(mods_root / "packages" / id, ec);
  return true;
}

}  // namespace Ostrelvane
