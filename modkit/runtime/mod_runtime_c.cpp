// The C boundary of the mod runtime: argument defaults, the exception handler
// of every entry and the copying of texts into callers' buffers. The work is
// done by the namespace functions behind it.
#include "modkit/runtime/mod_runtime_c.h"

#include <cstring>

#include "modkit/runtime/mod_runtime.h"

using namespace Ostrelvane;

namespace {

// Turns C calls with nullable pointers and fixed buffers into calls on the shared runtime record.
// The entries that do work run inside mod_boundary(), so an exception becomes a printed line and a
// failure value. Queries resolve ids step by step, from package in use to feature to option or
// resource, and give their failure answer at the first gap. Results that are useless when
// shortened, such as paths, are copied whole or not at all, while names and option values are cut
// to fit.
void clear(char* buffer, unsigned capacity) {
  if (buffer && capacity) buffer[0] = 0;
}

// Copies all of `text` with its terminator when it fits.
bool copy_whole(const std::string& text, char* buffer, unsigned capacity) {
  // Equality fails too, because the terminator needs its own byte: 7 characters need a capacity of
  // 8. A zero capacity also ends here, before the buffer is touched.
  if (text.size() >= capacity) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// Copies at most capacity - 1 bytes, always terminated.
void copy_cut(const std::string& text, char* buffer, unsigned capacity) {
  // The capacity must be at least 1, since `capacity - 1` would wrap at zero; callers check this
  // first. "abcdef" with capacity 4 becomes "abc".
  size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

}  // namespace

// The pointer leads into the record's own string and is good only until `last_error` next changes;
// copy the text to keep it.
const char* snes_mod_runtime_last_error_c() { return state().last_error.c_str(); }

void snes_mod_runtime_set_rom_catalog_c(const RomRevision* rows, int count) {
  // A null pointer or a count of zero or less both mean no catalogue, and pointer and count are
  // then reset together so that they never disagree.
  bool none = count <= 0 || !rows;
  g_rom_catalog = none ? nullptr : rows;
  g_rom_catalog_count = none ? 0 : count;
  // Goes up on every call, even for the same rows or none, so comparing it with a remembered
  // number shows that a hand-over took place.
  g_rom_catalog_generation++;
}

int snes_mod_runtime_initialize_c(const char* root, const char* game_id, const char* rom_sha256) {
  return mod_boundary("snes_mod_runtime_initialize_c", 0, [&] {
    // A null root means the folder "mods" relative to the working directory. A null game id
    // becomes empty, which initialise refuses. No error string is passed because the text can be
    // fetched from `last_error`.
    return mod_runtime_initialize(root ? root : "mods", game_id ? game_id : "", rom_sha256 ? rom_sha256 : "", nullptr)
               ? 1
               : 0;
  });
}

int snes_mod_runtime_commit_c(const char* rom_path) {
  return mod_boundary("snes_mod_runtime_commit_c", 0,
                      [&] { return mod_runtime_commit(rom_path ? rom_path : "", nullptr) ? 1 : 0; });
}

int snes_mod_runtime_feature_enabled_c(const char* package_id, const char* feature_id) {
  return mod_boundary("snes_mod_runtime_feature_enabled_c", 0, [&] {
    Runtime& rt = state();
    if (!package_id || !feature_id || !rt.ready) return 0;
    const Package* p = selected_package(package_id);
    const Feature* f = p ? find_feature(*p, feature_id) : nullptr;
    if (!f) return 0;
    // Answers from the current selections, not from the committed plan, and says 0 for a feature
    // the player chose while its package waits for the contract image.
    return effective_state(rt, *p, *f) ? 1 : 0;
  });
}

int snes_mod_runtime_feature_option_value_c(const char* package_id, const char* feature_id, const char* option_id,
                                            char* buf, unsigned buf_size) {
  return mod_boundary("snes_mod_runtime_feature_option_value_c", 0, [&] {
    Runtime& rt = state();
    if (!package_id || !feature_id || !option_id || !buf || buf_size == 0 || !rt.ready) return 0;
    const Package* p = selected_package(package_id);
    const Feature* f = p ? find_feature(*p, feature_id) : nullptr;
    const Option* o = f ? find_option(*p, feature_id, option_id) : nullptr;
    if (!o) return 0;
    // May create the selection entry, but only after the option was found, so unknown ids leave no
    // trace in the selections.
    FeatureSelection& sel = feature_selection(rt, *p, feature_id);
    auto it = sel.values.find(option_id);
    // A stored value is handed out as it stands, without a check against the option. One that is
    // too long is cut and the result is still 1.
    copy_cut(it != sel.values.end() ? it->second : o->default_value, buf, buf_size);
    return 1;
  });
}

int snes_mod_runtime_resource_path_c(const char* package_id, const char* feature_id, const char* resource_id,
                                     char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_resource_path_c", 0, [&] {
    // Cleared before any check, so every failure below leaves the caller an empty string instead
    // of old content.
    clear(buffer, capacity);
    Runtime& rt = state();
    if (!package_id || !feature_id || !resource_id || !buffer || capacity == 0 || !rt.ready) return 0;
    const Package* p = selected_package(package_id);
    const Feature* f = p ? find_feature(*p, feature_id) : nullptr;
    const Resource* r = f ? find_resource(p->resources, feature_id, resource_id) : nullptr;
    if (!r) return 0;
    std::string path = resource_path(rt, *p, *f, *r);
    // A cut path could name a different file, so one that does not fit counts as a failure.
    return !path.empty() && copy_whole(path, buffer, capacity) ? 1 : 0;
  });
}

int snes_mod_runtime_package_root_c(const char* package_id, const char* version, char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_package_root_c", 0, [&] {
    clear(buffer, capacity);
    Runtime& rt = state();
    if (!buffer || !package_id || capacity == 0 || !rt.ready) return 0;
    const Package* p = nullptr;
    // An explicit version must match exactly and does not fall back to another; null or empty asks
    // for the version in use.
    if (version && version[0]) {
      auto it = rt.packages.find(package_id);
      if (it != rt.packages.end()) {
        auto v = it->second.find(version);
        if (v != it->second.end()) p = &v->second;
      }
    } else {
      p = selected_package(package_id);
    }
    return p && copy_whole(p->root.string(), buffer, capacity) ? 1 : 0;
  });
}

int snes_mod_runtime_have_package_c(const char* package_id, const char* version, char* name, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_have_package_c", 0, [&] {
    clear(name, capacity);
    if (!package_id) return -1;
    Runtime& rt = state();
    auto it = rt.packages.find(package_id);
    if (it == rt.packages.end() || it->second.empty()) return -1;
    if (name && capacity) {
      // The name comes from the lowest version in text order, which need not be the one in use. It
      // is filled in even when the version asked for turns out not to be installed.
      const Package& first = it->second.begin()->second;
      copy_cut(first.name.empty() ? std::string(package_id) : first.name, name, capacity);
    }
    if (!version || !version[0]) return 1;
    return it->second.count(version) ? 1 : 0;
  });
}

unsigned snes_mod_runtime_missing_files_c(const char* package_id, char* buffer, unsigned capacity) {
  return mod_boundary("snes_mod_runtime_missing_files_c", 0u, [&]() -> unsigned {
    clear(buffer, capacity);
    if (!package_id) return 0;
    Runtime& rt = state();
    const Package* p = selected_package(package_id);
    if (!p || p->features.empty() || p->resources.empty()) return 0;
    unsigned count = 0;
    size_t used = 0;
    for (const Feature& f : p->features) {
      for (const Resource& r : p->resources) {
        if (r.feature != f.id || !r.required) continue;
        // Whether the feature is on plays no part: files are checked for features that are off as
        // well.
        if (validate_resource_file(r, resource_path(rt, *p, f, r), nullptr)) continue;
        count++;
        if (buffer && capacity) {
          size_t need = f.id.size() + (used ? 1 : 0);
          // Room is needed for the comma, the id and the terminator. With capacity 8 and "abc"
          // written, adding "map" needs 3 + 4 + 1 = 8 and fits. An id that does not fit is left
          // out whole but still counted, and a shorter one after it may still be added.
          if (used + need + 1 <= capacity) {
            if (used) buffer[used++] = ',';
            std::memcpy(buffer + used, f.id.data(), f.id.size());
            used += f.id.size();
            buffer[used] = 0;
          }
        }
        // One bad file is enough, so a feature with several is counted and listed once.
        break;
      }
    }
    return count;
  });
}
