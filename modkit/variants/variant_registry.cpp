// The variant registry's records and statics: registration with the field
// defaults, the package part cleared and refilled by the mod runtime, lookups,
// the active variant and profile, and the title-description bindings.
#include "modkit/variants/variant_registry.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "modkit/runtime/mod_text.h"
#include "runtime/generic_driver.h"

namespace {

// Keeps the variants in one fixed array and hands out pointers into it, so a pointer holds only
// until the package part is cleared, which moves records down. Both registration calls refuse
// before they take a slot, and the first builtin becomes the active variant. Package records enter
// as not playable and wait for a check, while builtin ones are playable at once. Title
// descriptions sit in a second array keyed by module id.
struct Binding {
  char module_id[kVariantTextBytes];
  GameInfo* info;
};

SnesVariant s_variants[kVariantCapacity];
int s_count = 0;
SnesVariant* s_active = nullptr;
int s_active_profile = 1;
Binding s_bindings[kVariantBindingCapacity];
int s_binding_count = 0;
char s_base_save_root[96] = "";

// A null text gives an empty field and a long one is cut to width - 1 characters, so the field
// ends in a zero byte either way; width must be at least 1.
void copy_text(char* field, size_t width, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n >= width) n = width - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}

// Callers ask this before they raise s_count, which keeps the index inside s_variants.
bool full(const char* id) {
  if (s_count < kVariantCapacity) return false;
  std::fprintf(stderr, "[variant] registry full (%u); '%s' dropped\n", (unsigned)kVariantCapacity, id);
  return true;
}

}  // namespace

SnesVariant* snes_variant_register_builtin(const char* id, const char* display_name, const char* module,
                                           const char* selector_group, int selector_order, int has_selector,
                                           int selector_address, int selector_value) {
  if (!id || !id[0]) return nullptr;
  if (snes_variant_find(id)) {
    std::fprintf(stderr, "[variant] duplicate builtin id '%s'\n", id);
    return nullptr;
  }
  if (full(id)) return nullptr;
  SnesVariant* v = &s_variants[s_count++];
  std::memset(v, 0, sizeof *v);
  SnesVariantDeclaration& d = v->decl;
  copy_text(d.id, sizeof d.id, id);
  copy_text(d.display_name, sizeof d.display_name, display_name && display_name[0] ? display_name : id);
  copy_text(d.module, sizeof d.module, module && module[0] ? module : "main");
  copy_text(d.save_namespace, sizeof d.save_namespace, id);
  copy_text(d.selector_group, sizeof d.selector_group,
            selector_group && selector_group[0] ? selector_group : "default");
  d.selector_order = selector_order;
  d.has_selector = static_cast<uint32_t>(has_selector);
  d.selector_address = static_cast<uint32_t>(selector_address);
  d.selector_value = static_cast<uint8_t>(selector_value);
  v->builtin = 1;
  v->status = 1;
  if (!s_active) s_active = v;
  return v;
}

SnesVariant* snes_variant_register_declared(const SnesVariantDeclaration* decl) {
  if (!decl || !decl->id[0]) return nullptr;
  // The copy takes the defaults without touching the caller's record, and it survives the memset
  // below even when decl points into the registry.
  SnesVariantDeclaration d = *decl;
  d.id[kVariantTextBytes - 1] = 0;
  SnesVariant* v = snes_variant_find(d.id);
  if (v && v->builtin) {
    std::fprintf(stderr, "[variant] package variant '%s' collides with the title's builtin variant; ignored\n", d.id);
    return nullptr;
  }
  if (!d.display_name[0]) copy_text(d.display_name, sizeof d.display_name, d.id);
  if (!d.save_namespace[0]) copy_text(d.save_namespace, sizeof d.save_namespace, d.id);
  if (!d.selector_group[0]) copy_text(d.selector_group, sizeof d.selector_group, "default");
  if (d.boot_poke_count > kVariantBootPokes) d.boot_poke_count = kVariantBootPokes;
  // The namespace names the variant's save folder: anything but a plain id
  // could reach outside the saves or share another variant's folder.
  d.save_namespace[kVariantTextBytes - 1] = 0;
  if (!Ostrelvane::valid_id(d.save_namespace)) {
    std::fprintf(stderr, "[variant] package variant '%s' has an invalid save namespace; ignored\n", d.id);
    return nullptr;
  }
  // The declaration has passed its checks before a record is touched, so a rejected one leaves an
  // older record of the same id as it was. A replaced record keeps its slot, and s_active stays
  // valid if it points there.
  if (!v) {
    if (full(d.id)) return nullptr;
    v = &s_variants[s_count++];
  }
  std::memset(v, 0, sizeof *v);
  v->decl = d;
  copy_text(v->status_text, sizeof v->status_text, "not yet checked");
  return v;
}

void snes_variant_clear_declared() {
  // Read before the loop, because compaction can put a builtin into the slot s_active points at,
  // and its flag would then answer for another record.
  bool active_kept = s_active && s_active->builtin;
  SnesVariant* new_active = nullptr;
  int kept = 0;
  for (int i = 0; i < s_count; i++) {
    if (!s_variants[i].builtin) continue;
    // Follows the active record to its new slot. With builtin A, package P and active builtin B in
    // slots 0 to 2, B moves to slot 1, new_active points there and the count becomes 2.
    if (&s_variants[i] == s_active) new_active = &s_variants[kept];
    if (kept != i) s_variants[kept] = s_variants[i];
    kept++;
  }
  s_count = kept;
  // If a package variant was active, the first builtin takes over, or none when no builtin is
  // left.
  if (active_kept) s_active = new_active;
  else s_active = s_count ? &s_variants[0] : nullptr;
}

int snes_variant_count() { return s_count; }

SnesVariant* snes_variant_at(int index) { return index >= 0 && index < s_count ? &s_variants[index] : nullptr; }

SnesVariant* snes_variant_find(const char* id) {
  if (!id) return nullptr;
  for (int i = 0; i < s_count; i++)
    if (std::strcmp(s_variants[i].decl.id, id) == 0) return &s_variants[i];
  return nullptr;
}

SnesVariant* snes_variant_active() { return s_active; }
int snes_variant_active_profile() { return s_active_profile; }

// The pointer itself is stored, so the description must outlive the binding. Binding a module
// again replaces it, and a null info makes the lookup pass over the entry.
void snes_variant_bind_game_info(const char* module_id, GameInfo* info) {
  if (!module_id || !module_id[0]) return;
  for (int i = 0; i < s_binding_count; i++)
    if (std::strcmp(s_bindings[i].module_id, module_id) == 0) {
      s_bindings[i].info = info;
      return;
    }
  // A new module beyond the capacity is dropped without a message.
  if (s_binding_count >= kVariantBindingCapacity) return;
  Binding& b = s_bindings[s_binding_count++];
  copy_text(b.module_id, sizeof b.module_id, module_id);
  b.info = info;
}

GameInfo* variant_bound_game_info(const char* module_id) {
  if (!module_id) return nullptr;
  for (int i = 0; i < s_binding_count; i++)
    if (s_bindings[i].info && std::strcmp(s_bindings[i].module_id, module_id) == 0) return s_bindings[i].info;
  return nullptr;
}

GameInfo* snes_variant_game_info_for(const SnesVariant* variant) {
  if (!variant) return nullptr;
  if (GameInfo* bound = variant_bound_game_info(variant->decl.module)) return bound;
  return snes_generic_frame_driver_game_info(variant->decl.id);
}

void variant_set_active(SnesVariant* variant, int profile) {
  s_active = variant;
  s_active_profile = profile;
}

const char* variant_base_save_root() { return s_base_save_root; }

void variant_remember_base_save_root(const char* root) { copy_text(s_base_save_root, sizeof s_base_save_root, root); }

// Old records stay in the arrays but lie beyond the zero counts, and a slot is overwritten when it
// is used again.
void snes_variant_reset_for_tests() {
  s_count = 0;
  s_active = nullptr;
  s_active_profile = 1;
  s_binding_count = 0;
  s_base_save_root[0] = 0;
}
