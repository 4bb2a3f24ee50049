// Package resources: which path the player chose for a resource (its own or a
// shared one), whether that path is acceptable, and the file digest that ROM
// checks use. Digests of ROM images are memoised per path while the file's
// size and modification time stay the same, so an unchanged file is read once.
#include <sys/stat.h>

#include <map>

#include "hostbase/rom_identity.h"
#include "modkit/runtime/mod_runtime.h"
#include "base/digest.h"
#include "runtime/rom_file.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

namespace {

// 64 MiB, well below kPackageFileLimit. validate_resource_file tests it on the size from stat,
// before any byte is read.
constexpr uint64_t kRomSizeLimit = 67108864;

// Holds two answers with separate lifetimes. The digest is good while size and write_time match
// the file; the status text is good only for the wanted digest in status_sha256 and the catalogue
// generation it was made under.
struct HashMemoEntry {
  uint64_t size = 0;
  struct timespec write_time {};
  std::string normalized_sha256;
  std::string status_sha256;
  std::string status;
  uint32_t catalog_generation = 0;
};

std::map<std::string, HashMemoEntry>& hash_memo() {
  static std::map<std::string, HashMemoEntry> memo;
  return memo;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// `hex` is written only on success; when the file cannot be read it keeps its old value.
bool sha256_file(const std::string& path, std::string& hex, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_file(fs::path(path), bytes, error)) return false;
  // The header length follows from the file size alone, and those bytes stay out of the digest. If
  // it is 512 for a file of 1049088 bytes, 1048576 bytes are hashed.
  const size_t skip = snes_rom_copier_header_size(bytes.size());
  u8 digest[32];
  sha256_compute(bytes.data() + skip, bytes.size() - skip, digest);
  char text[65];
  digest_hex(digest, 32, text);
  hex = text;
  return true;
}

std::string wrong_rom_status_uncached(const Resource& resource, const std::string& path) {
  char message[256] = {0};
  unsigned kind =
      snes_rom_identity_check_file(path.c_str(), g_rom_catalog, g_rom_catalog_count, resource.normalized_sha256.c_str(),
                                   nullptr, nullptr, nullptr, message, sizeof message);
  // The checker's text is used only when it reports a kind and wrote something, so this function
  // does not return an empty text. The memo relies on that, since an empty status there means that
  // none was made yet.
  if (kind != 0 && message[0]) return message;
  return "Wrong ROM: select the original supported version";
}

bool validate_resource_file(const Resource& resource, const std::string& path, std::string* status) {
  auto answer = [&](const char* text, bool ok) {
    if (status) *status = text;
    return ok;
  };
  bool folder = resource_is_directory(resource);
  if (path.empty()) {
    if (!resource.required) return answer("Not selected", true);
    return answer(folder ? "Required: select a folder" : "Required: select a file", false);
  }
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;  // follows links
  if (folder) {
    if (!exists || !S_ISDIR(st.st_mode)) return answer("Folder not found", false);
  } else if (!exists || !S_ISREG(st.st_mode)) {
    return answer("File not found", false);
  }
  // A size of 0 means the manifest row sets no size, and the comparison is skipped.
  if (resource.size != 0 && !folder && static_cast<int64_t>(st.st_size) != resource.size)
    return answer("File size does not match", false);
  // Without a SHA-256 to compare, the file is accepted unread. A SHA-1 changes only the text
  // shown.
  if (resource.normalized_sha256.empty())
    return answer(resource.normalized_sha1.empty() ? "Selected" : "Selected; identity verified at launch", true);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kRomSizeLimit) return answer("ROM size is invalid", false);
  auto& memo = hash_memo();
  auto it = memo.find(path);
  if (it == memo.end() || it->second.size != size || !same_time(it->second.write_time, st.st_mtim)) {
    HashMemoEntry entry;
    entry.size = size;
    entry.write_time = st.st_mtim;
    // A failed read stores nothing, so the next call tries again.
    if (!sha256_file(path, entry.normalized_sha256, nullptr)) return answer("Cannot read ROM", false);
    it = memo.insert_or_assign(path, std::move(entry)).first;
  }
  HashMemoEntry& e = it->second;
  if (e.normalized_sha256 == resource.normalized_sha256) return answer("ROM verified", true);
  // The mismatch text needs another check of the file, so it is made only for a caller that wants
  // it.
  if (status) {
    // One text is kept per path. If two resources want different digests for the same file, each
    // call replaces the other's text, but the file digest is still reused.
    if (!(e.status_sha256 == resource.normalized_sha256 && e.catalog_generation == g_rom_catalog_generation &&
          !e.status.empty())) {
      e.status = wrong_rom_status_uncached(resource, path);
      e.status_sha256 = resource.normalized_sha256;
      e.catalog_generation = g_rom_catalog_generation;
    }
    *status = e.status;
  }
  return false;
}

static std::string own_resource_path(Runtime& rt, const Package& package, const std::string& feature_id,
                                     const std::string& resource_id) {
  FeatureSelection& f = feature_selection(rt, package, feature_id);
  auto it = f.resources.find(resource_id);
  return it == f.resources.end() ? std::string() : it->second;
}

// A resource without a shared key has a path of its own. With a key, the path remembered for that
// key wins; otherwise the selected packages are searched for a row with the same key and a chosen
// path.
std::string resource_path(Runtime& rt, const Package& package, const Feature& feature, const Resource& resource) {
  if (resource.shared_key.empty()) return own_resource_path(rt, package, feature.id, resource.id);
  auto shared = rt.shared_resources.find(resource.shared_key);
  if (shared != rt.shared_resources.end()) return shared->second;
  std::vector<std::string> ids;
  for (const auto& entry : rt.packages) ids.push_back(entry.first);
  for (const std::string& id : ids) {
    const Package* p = selected_package(id);
    if (!p) continue;
    for (const Resource& r : p->resources) {
      if (r.shared_key != resource.shared_key) continue;
      std::string path = own_resource_path(rt, *p, r.feature, r.id);
      if (!path.empty()) {
        // The first path found is remembered for all rows with this key. An empty outcome is not
        // remembered, so the search runs again next time.
        rt.shared_resources[resource.shared_key] = path;
        return path;
      }
    }
  }
  return std::string();
}

}  // namespace Ostrelvane
