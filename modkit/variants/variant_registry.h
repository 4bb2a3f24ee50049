// The variant registry: up to 32 playable forms of the title, the title's own
// (builtin) ones and those that packages declare through the mod runtime, the
// active variant and save profile, and the bindings of title descriptions to
// program modules. Checking and preparing a variant is variant_prepare.h; the
// in-game selector is variant_selector.h. Main thread only.
#pragma once
#include <cstdint>

#include "modkit/variants/variant_declaration.h"

struct GameInfo;
struct ProgramModule;

constexpr int kVariantCapacity = 32;
constexpr int kVariantBindingCapacity = 16;
constexpr unsigned kVariantStatusBytes = 160;

struct SnesVariant {
  SnesVariantDeclaration decl;  // fields 1 to 20, with the registry's defaults applied
  uint32_t builtin;             // 1 for the title's own variants
  uint32_t status;              // 1 playable (builtin, or the last check passed)
  char status_text[kVariantStatusBytes];  // empty when playable, else why not
  const ProgramModule* module_record;     // found by the last check; null when none
};

SnesVariant* snes_variant_register_builtin(const char* id, const char* display_name, const char* module,
                                           const char* selector_group, int selector_order, int has_selector,
                                           int selector_address, int selector_value);
// A package's declaration: replaces a package record of the same id in place.
// Refused (null) for a builtin's id, a full registry, or a save namespace that
// is not a valid folder id.
SnesVariant* snes_variant_register_declared(const SnesVariantDeclaration* declaration);
void snes_variant_clear_declared();

int snes_variant_count();
SnesVariant* snes_variant_at(int index);
SnesVariant* snes_variant_find(const char* id);
SnesVariant* snes_variant_active();
int snes_variant_active_profile();

void snes_variant_bind_game_info(const char* module_id, GameInfo* info);
// The bound description of the variant's module, else the generic frame
// driver's description made for the variant's id; null for a null variant.
GameInfo* snes_variant_game_info_for(const SnesVariant* variant);

// --- for variant_prepare.cpp
// The bound description of a module id, null when none.
GameInfo* variant_bound_game_info(const char* module_id);
void variant_set_active(SnesVariant* variant, int profile);
// The base save root remembered at the first preparation ("" until then).
const char* variant_base_save_root();
void variant_remember_base_save_root(const char* root);
// Test hook: empties the registry, the bindings, the active variant and the
// remembered base save root.
void snes_variant_reset_for_tests();
