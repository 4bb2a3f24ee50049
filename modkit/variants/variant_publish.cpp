// Publication of the packages' variant rows to the variant registry: at the
// end of every initialise and commit the registry's package part is cleared and
// every row of every package version in use is declared again. A row whose
// identifying texts do not fit the registry's fields is refused with a line
// rather than cut, since a cut id or path would name something else.
#include <cstdio>
#include <cstring>

#include "modkit/runtime/mod_runtime.h"
#include "modkit/variants/variant_registry.h"

namespace Ostrelvane {

namespace {

bool fits(const std::string& text, size_t width) { return text.size() < width; }

void copy_text(char* field, size_t width, const std::string& text) {
  size_t n = text.size() < width ? text.size() : width - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits into 32 bytes; 1 when all were decoded. Decoding stops at the
// first character that is not a digit, keeping the bytes before it.
uint32_t decode_digest(const std::string& hex, uint8_t out[32]) {
  if (hex.size() != 64) return 0;
  for (int i = 0; i < 32; i++) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 1;
}

const char* refusal(const Package& p, const VariantRow& v, const std::string& patch_path) {
  if (!fits(v.id, kVariantTextBytes)) return "id";
  if (!fits(p.id, kVariantTextBytes)) return "package id";
  if (!fits(v.feature, kVariantTextBytes)) return "feature id";
  if (!fits(v.module, kVariantTextBytes)) return "module";
  if (!fits(v.save_namespace, kVariantTextBytes)) return "save namespace";
  if (!fits(v.source_rom, kVariantTextBytes)) return "source ROM";
  if (!fits(patch_path, kVariantPathBytes)) return "patch path";
  return nullptr;
}

}  // namespace

void publish_variants() {
  Runtime& rt = state();
  snes_variant_clear_declared();
  for (const auto& entry : rt.packages) {
    const Package* p = selected_package(entry.first);
    if (!p) continue;
    for (const VariantRow& v : p->variants) {
      const PatchRow* patch = nullptr;
      if (!v.patch.empty())
        for (const PatchRow& row : p->patches)
          if (row.feature == v.feature && row.id == v.patch) patch = &row;
      std::string patch_path = patch ? (p->root / patch->file).string() : std::string();
      if (const char* what = refusal(*p, v, patch_path)) {
        std::fprintf(stderr, "[variant] package '%s' variant '%s': %s is too long; not declared\n", p->id.c_str(),
                     v.id.c_str(), what);
        continue;
      }
      // The namespace names a folder under the save root.
      if (!valid_id(v.save_namespace)) {
        std::fprintf(stderr, "[variant] package '%s' variant '%s': invalid save namespace; not declared\n",
                     p->id.c_str(), v.id.c_str());
        continue;
      }
      SnesVariantDeclaration d;
      std::memset(&d, 0, sizeof d);
      copy_text(d.id, sizeof d.id, v.id);
      copy_text(d.display_name, sizeof d.display_name, v.display_name);
      copy_text(d.module, sizeof d.module, v.module);
      copy_text(d.save_namespace, sizeof d.save_namespace, v.save_namespace);
      copy_text(d.selector_group, sizeof d.selector_group, v.selector_group);
      d.selector_order = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.selector_order)));
      d.has_selector = v.has_selector_wram ? 1 : 0;
      d.selector_address = v.selector_wram_address;
      d.selector_value = v.selector_wram_value;
      copy_text(d.package_id, sizeof d.package_id, p->id);
      copy_text(d.feature_id, sizeof d.feature_id, v.feature);
      copy_text(d.source_rom, sizeof d.source_rom, v.source_rom);
      if (!v.source_rom.empty())
        if (const Resource* r = find_resource(p->resources, v.feature, v.source_rom))
          d.has_source_rom_sha256 = decode_digest(r->sha256, d.source_rom_sha256);
      if (patch) {
        copy_text(d.patch_file, sizeof d.patch_file, patch_path);
        d.has_patched_sha256 = decode_digest(patch->target_sha256, d.patched_sha256);
      }
      size_t pokes = v.boot_pokes.size() < kVariantBootPokes ? v.boot_pokes.size() : kVariantBootPokes;
      for (size_t i = 0; i < pokes; i++)
        d.boot_pokes[i] = SnesVariantPoke{v.boot_pokes[i].address, v.boot_pokes[i].value};
      d.boot_poke_count = static_cast<uint32_t>(pokes);
      d.boot_entry = v.boot_entry;
      snes_variant_register_declared(&d);
    }
  }
}

}  // namespace Ostrelvane
