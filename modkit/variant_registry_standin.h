// Stand-in for the package part of the variant registry while the registry
// itself is not built: it keeps the declarations the mod runtime publishes, so
// that publication can be exercised. Delete this pair when the registry lands.
#pragma once
#include "modkit/variant_declaration.h"

struct SnesVariant {
  SnesVariantDeclaration decl;
  uint32_t builtin;
  uint32_t status;
  char status_text[160];
};

void snes_variant_clear_declared();
SnesVariant* snes_variant_register_declared(const SnesVariantDeclaration* declaration);
int snes_variant_count();
SnesVariant* snes_variant_at(int index);
SnesVariant* snes_variant_find(const char* id);
