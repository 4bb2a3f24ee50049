// Stand-in variant registry: package declarations only, up to 32, replaced in
// place by id.
#include "modkit/variant_registry_standin.h"

#include <cstdio>
#include <cstring>

namespace {
// Keeps declarations in a fixed array whose first s_count slots are live. Registration looks the
// id up first and reuses its slot, else takes the next one, so ids stay unique and a record keeps
// its index until the list is cleared. Lookups hand out pointers into the array itself.
constexpr int kMaxVariants = 32;
SnesVariant s_variants[kMaxVariants];
int s_count = 0;
}  // namespace

// Only the count is reset: pointers handed out earlier now refer to slots that later registrations
// overwrite.
void snes_variant_clear_declared() { s_count = 0; }

SnesVariant* snes_variant_register_declared(const SnesVariantDeclaration* d) {
  if (!d || !d->id[0]) return nullptr;
  SnesVariant* v = snes_variant_find(d->id);
  if (!v) {
    if (s_count >= kMaxVariants) {
      std::fprintf(stderr, "[variant] registry full (%u); '%s' dropped\n", (unsigned)kMaxVariants, d->id);
      return nullptr;
    }
    v = &s_variants[s_count++];
  }
  std::memset(v, 0, sizeof *v);
  v->decl = *d;
  if (!v->decl.display_name[0]) std::memcpy(v->decl.display_name, d->id, sizeof d->id);
  if (!v->decl.save_namespace[0]) std::memcpy(v->decl.save_namespace, d->id, sizeof d->id);
  if (!v->decl.selector_group[0]) std::snprintf(v->decl.selector_group, kVariantTextBytes, "default");
  // A declared count of 12 becomes 8, so a walk over boot_pokes by this count stays inside the
  // array.
  if (v->decl.boot_poke_count > kVariantBootPokes) v->decl.boot_poke_count = kVariantBootPokes;
  std::snprintf(v->status_text, sizeof v->status_text, "not yet checked");
  return v;
}

int snes_variant_count() { return s_count; }
SnesVariant* snes_variant_at(int index) { return index >= 0 && index < s_count ? &s_variants[index] : nullptr; }

SnesVariant* snes_variant_find(const char* id) {
  if (!id) return nullptr;
  for (int i = 0; i < s_count; i++)
    if (std::strcmp(s_variants[i].decl.id, id) == 0) return &s_variants[i];
  return nullptr;
}
