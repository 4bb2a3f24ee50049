// Variant checks and preparation. A check builds the image a package variant
// runs (its ROM resource or the launched ROM, digest-checked, patched) and says
// in the status text why not when it cannot; preparation then switches module,
// title description, frame-driver boot policy and save folder, in an order
// that leaves everything as it was when a step fails.
#include "modkit/variants/variant_prepare.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/variants/rom_patch.h"
#include "modkit/variants/variant_registry.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "runtime/generic_driver.h"
#include "runtime/rom_file.h"
#include "runtime/save_slots.h"

namespace {

// Decides whether a variant can run and makes the chosen one current. snes_variant_refresh builds
// each package variant's image only to learn the outcome and then drops it; snes_variant_prepare
// builds it again for one id and hands it over, both through check_package_variant. In
// preparation, whatever can refuse comes no later than RtlSetSaveRoot, and once that call succeeds
// no later step returns failure. The other functions derive the save folder from base, namespace
// and profile, and keep the last selection in a small text file under the base.
void set_text(char* buffer, size_t size, const std::string& text) {
  if (!buffer || !size) return;
  size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

int clamp_profile(int profile) { return profile < 1 ? 1 : profile > 3 ? 3 : profile; }

enum ReadResult { kReadFine, kReadNotFound, kReadTooLarge, kReadBroken };

// A player-chosen file, read whole up to `cap` bytes.
ReadResult read_capped(const char* path, size_t cap, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (!path || !path[0] || !platform_is_regular_file(path)) return kReadNotFound;
  FILE* f = std::fopen(path, "rb");
  if (!f) return kReadNotFound;
  ReadResult result = kReadFine;
  uint8_t chunk[65536];
  for (;;) {
    size_t got = std::fread(chunk, 1, sizeof chunk, f);
    // Tested before the chunk is added, so the vector never grows past cap; a file of exactly cap
    // bytes is accepted.
    if (got && bytes->size() + got > cap) {
      result = kReadTooLarge;
      break;
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
    // A short read means the end or an error, and ferror tells them apart. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (got < sizeof chunk) {
      if (std::ferror(f)) result = kReadBroken;
      break;
    }
  }
  std::fclose(f);
  if (result != kReadFine) bytes->clear();
  return result;
}

const char* base_or_default(const char* base) { return base && base[0] ? base : "saves"; }

// "%s/variants/%s/p%d", or the base itself for a builtin's first profile.
bool format_save_root(const SnesVariant* v, int profile, const char* base, std::string* out) {
  // With base "saves" and namespace "abc", profile 2 gives "saves/variants/abc/p2", and profile 7
  // is clamped to p3. A builtin leaves the plain base only from its second profile on; a null
  // variant gets the base too.
  if (!v || (v->builtin && profile < 2)) {
    *out = base;
    return true;
  }
  *out = std::string(base) + "/variants/" + v->decl.save_namespace + "/p" + std::to_string(clamp_profile(profile));
  return true;
}

std::string last_selection_path(const char* base) {
  return std::string(base_or_default(base)) + "/variants/last-selection.txt";
}

// The image a package variant runs, or false with the reason in `why`.
bool check_package_variant(SnesVariant* v, const uint8_t* rom, size_t size, std::vector<uint8_t>* image,
                           std::string* why) {
  const SnesVariantDeclaration& d = v->decl;
  // Looked up before any test, so the record is current even for a variant that is then refused.
  v->module_record = snes_program_module_find(d.module);
  if (!snes_mod_runtime_feature_enabled_c(d.package_id, d.feature_id)) {
    *why = "enable it in Mods";
    return false;
  }
  if (!v->module_record) {
    *why = std::string("module '") + d.module + "' is not part of this build";
    return false;
  }
  // Lives at function level because src may point into it until the image has been built.
  std::vector<uint8_t> own;
  const uint8_t* src = rom;
  size_t src_size = rom ? size : 0;
  if (d.source_rom[0]) {
    char path[1024];
    if (!snes_mod_runtime_resource_path_c(d.package_id, d.feature_id, d.source_rom, path, sizeof path) || !path[0]) {
      *why = "select the required ROM in Mods";
      return false;
    }
    switch (read_capped(path, kVariantRomFileCap, &own)) {
      case kReadFine: break;
      case kReadNotFound: *why = "ROM file not found"; return false;
      case kReadTooLarge: *why = "ROM file is larger than 16 MiB"; return false;
      default: *why = "ROM file cannot be read"; return false;
    }
    // The digest, the patch offsets and the module match all work on the bytes after the copier
    // header. The launched ROM gets no such skip here and is used as passed.
    const size_t skip = snes_rom_copier_header_size(own.size());
    src = own.data() + skip;
    src_size = own.size() - skip;
  }
  // Catches both a missing launched ROM and a chosen file with nothing left after its header.
  if (!src || src_size == 0) {
    *why = "no source ROM";
    return false;
  }
  if (d.has_source_rom_sha256) {
    uint8_t digest[32];
    sha256_compute(src, src_size, digest);
    if (std::memcmp(digest, d.source_rom_sha256, 32) != 0) {
      *why = "ROM does not match the required image";
      return false;
    }
  }
  if (d.patch_file[0]) {
    std::vector<uint8_t> patch;
    switch (read_capped(d.patch_file, kVariantPatchFileCap, &patch)) {
      case kReadFine: break;
      case kReadNotFound: *why = "patch file missing"; return false;
      case kReadTooLarge: *why = "patch file is larger than 32 MiB"; return false;
      default: *why = "patch file cannot be read"; return false;
    }
    uint8_t* out = nullptr;
    size_t out_size = 0;
    int code = snes_rom_patch_apply(src, src_size, patch.data(), patch.size(), kVariantPatchLimit, &out, &out_size);
    // On failure out is still null, so there is nothing to free on this path.
    if (code != kRomPatchOk) {
      *why = snes_rom_patch_status_text(code);
      return false;
    }
    image->assign(out, out + out_size);
    std::free(out);
    if (d.has_patched_sha256) {
      uint8_t digest[32];
      sha256_compute(image->data(), image->size(), digest);
      if (std::memcmp(digest, d.patched_sha256, 32) != 0) {
        image->clear();
        *why = "patched ROM does not match its declared digest";
        return false;
      }
    }
  } else {
    image->assign(src, src + src_size);
  }
  // The module is matched against the final image, after patching, so a patched variant must name
  // a module that accepts the patched bytes, not the source ROM.
  if (!snes_program_module_rom_matches(v->module_record, image->data(), image->size())) {
    image->clear();
    *why = std::string("image does not match module '") + d.module + "'";
    return false;
  }
  return true;
}

void record_check(SnesVariant* v, bool ok, const std::string& why) {
  v->status = ok ? 1 : 0;
  set_text(v->status_text, sizeof v->status_text, ok ? std::string() : why);
}

}  // namespace

void snes_variant_refresh(const uint8_t* rom, size_t size) {
  for (int i = 0; i < snes_variant_count(); i++) {
    SnesVariant* v = snes_variant_at(i);
    if (v->builtin) {
      v->module_record = snes_program_module_find(v->decl.module);
      // A builtin is marked runnable whatever ROM was passed; preparation is where a missing ROM
      // refuses it.
      record_check(v, true, "");
      continue;
    }
    std::vector<uint8_t> image;
    std::string why;
    bool ok = check_package_variant(v, rom, size, &image, &why);
    record_check(v, ok, why);
  }
}

bool snes_variant_save_root(const SnesVariant* variant, int profile, const char* base, char* buffer, size_t size) {
  if (!buffer || !size) return false;
  std::string root;
  format_save_root(variant, profile, base_or_default(base), &root);
  // The comparison is >= because the terminating zero needs a byte too: a 10-character path needs
  // a buffer of 11. A path that does not fit leaves an empty string, not a shortened one.
  if (root.size() >= size) {
    buffer[0] = 0;
    return false;
  }
  std::memcpy(buffer, root.c_str(), root.size() + 1);
  return true;
}

bool snes_variant_store_last_selection(const char* base, const SnesVariant* variant, int profile) {
  std::string folder = std::string(base_or_default(base)) + "/variants";
  if (!platform_make_dirs(folder.c_str())) return false;
  // Two lines, the id and the profile, such as "abc" and "2". A null variant writes an empty first
  // line, which the loader reports as no selection.
  std::string text = std::string(variant ? variant->decl.id : "") + "\n" + std::to_string(profile) + "\n";
  return platform_replace_file(last_selection_path(base).c_str(), text.data(), text.size());
}

bool snes_variant_load_last_selection(const char* base, char* id_buffer, size_t id_size, int* profile) {
  std::vector<uint8_t> bytes;
  if (read_capped(last_selection_path(base).c_str(), 4096, &bytes) != kReadFine) return false;
  std::string text(bytes.begin(), bytes.end());
  size_t eol = text.find('\n');
  // Without a newline eol is npos and the whole text is taken as the id; the loop below drops the
  // carriage return of a file saved with CRLF ends.
  std::string first = text.substr(0, eol);
  if (first.size() > 127) first.resize(127);
  while (!first.empty() && (first.back() == '\r' || first.back() == '\n')) first.pop_back();
  if (first.empty()) return false;
  set_text(id_buffer, id_size, first);
  if (profile) {
    long p = 1;
    // A missing, unreadable or out-of-range number gives profile 1: "9" loads as 1, whereas
    // snes_variant_prepare would clamp 9 to 3.
    if (eol != std::string::npos && eol + 1 < text.size()) p = std::strtol(text.c_str() + eol + 1, nullptr, 10);
    *profile = p >= 1 && p <= 3 ? static_cast<int>(p) : 1;
  }
  // An id that is no longer registered returns false, although the buffer and the profile have
  // been filled by then.
  return snes_variant_find(first.c_str()) != nullptr;
}

bool snes_variant_prepare(const char* id, int profile, const uint8_t* rom, size_t size, uint8_t** out_image,
                          size_t* out_size, int* out_owned, char* error_text, size_t error_size) {
  // The error text starts empty; the three outputs are written only on success, so a caller must
  // not read them after false.
  set_text(error_text, error_size, "");
  if (!id || !out_image || !out_size || !out_owned) {
    set_text(error_text, error_size, "invalid variant request");
    return false;
  }
  SnesVariant* v = snes_variant_find(id);
  if (!v) {
    set_text(error_text, error_size, "unknown variant");
    return false;
  }
  profile = clamp_profile(profile);

  // The save folder is worked out first, so that a path that does not fit
  // fails before anything has been switched.
  std::string base = variant_base_save_root();
  // The remembered base comes first because after one preparation RtlSaveRoot is itself a variant
  // folder. Building on that would nest them, as in saves/variants/a/p1/variants/b/p1.
  if (base.empty()) base = RtlSaveRoot()[0] ? RtlSaveRoot() : "saves";
  std::string folder;
  format_save_root(v, profile, base.c_str(), &folder);
  if (folder.size() >= kSaveRootBytes) {
    set_text(error_text, error_size, "save folder path is too long");
    return false;
  }

  std::vector<uint8_t> image;
  if (v->builtin) {
    v->module_record = snes_program_module_find(v->decl.module);
    if (!rom || size == 0) {
      set_text(error_text, error_size, "no launched ROM");
      return false;
    }
  } else {
    std::string why;
    if (!check_package_variant(v, rom, size, &image, &why)) {
      record_check(v, false, why);
      set_text(error_text, error_size, why);
      return false;
    }
  }
  // Stays null for a builtin, which runs the caller's own rom buffer and reports *out_owned 0, so
  // that buffer must stay valid. A package image is copied to a malloc block that the caller
  // frees, reported as 1. The allocation comes before the first switch so that running out of
  // memory changes nothing.
  uint8_t* owned = nullptr;
  if (!v->builtin) {
    owned = static_cast<uint8_t*>(std::malloc(image.size()));
    if (!owned) {
      set_text(error_text, error_size, "out of memory");
      return false;
    }
    std::memcpy(owned, image.data(), image.size());
  }
  if (!RtlSetSaveRoot(folder.c_str())) {
    std::free(owned);
    set_text(error_text, error_size, "save folder path is too long");
    return false;
  }
  platform_make_dirs(folder.c_str());
  RtlEnsureSaveDir();
  // Set once, by the first preparation that finds no base, and before the last selection is stored
  // below, which reads it back.
  if (!variant_base_save_root()[0]) variant_remember_base_save_root(base.c_str());

  record_check(v, true, "");
  // A module's translated tables run only the image they were made from: a
  // builtin variant on another ROM runs in the engine.
  const uint8_t* run_image = v->builtin ? rom : image.data();
  const size_t run_size = v->builtin ? size : image.size();
  bool tables_fit = snes_program_module_rom_matches(v->module_record, run_image, run_size);
  snes_program_module_select(tables_fit ? v->module_record : nullptr);
  BootPolicy policy;
  std::memset(&policy, 0, sizeof policy);
  if (!v->builtin) {
    // The count is bounded again by the policy's own array size, which is a separate constant from
    // the declaration's.
    policy.poke_count = v->decl.boot_poke_count > kBootPolicyMaxPokes ? kBootPolicyMaxPokes : v->decl.boot_poke_count;
    for (uint32_t i = 0; i < policy.poke_count; i++)
      policy.pokes[i] = BootPoke{v->decl.boot_pokes[i].address, v->decl.boot_pokes[i].value};
    policy.entry_pc = v->decl.boot_entry;
  }
  // A builtin passes null, so the boot policy of a package variant prepared earlier does not carry
  // over to it.
  snes_generic_frame_driver_set_boot_policy(v->builtin ? nullptr : &policy);
  snes_generic_frame_driver_reset();
  const GameInfo* info = snes_variant_game_info_for(v);
  RtlRegisterGame(info);
  if (info && info->driver_reset) info->driver_reset();

  variant_set_active(v, profile);
  // The result is ignored: failing to write the selection file does not undo or fail a finished
  // switch.
  snes_variant_store_last_selection(variant_base_save_root(), v, profile);
  std::fprintf(stderr, "[variant] active '%s' (module %s) profile %d saves=%s\n", v->decl.id,
               v->module_record && v->module_record->id ? v->module_record->id : "default", profile, folder.c_str());
  *out_image = v->builtin ? const_cast<uint8_t*>(rom) : owned;
  *out_size = v->builtin ? size : image.size();
  *out_owned = v->builtin ? 0 : 1;
  return true;
}
