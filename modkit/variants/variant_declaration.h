// The declaration of a playable variant that a package hands to the variant
// registry: the first twenty fields of a registry record, fixed widths, texts
// NUL-terminated.
#pragma once
#include <cstdint>

constexpr unsigned kVariantTextBytes = 64;
constexpr unsigned kVariantPathBytes = 1024;
constexpr unsigned kVariantBootPokes = 8;

struct SnesVariantPoke {
  uint32_t address;
  uint8_t value;
};

struct SnesVariantDeclaration {
  char id[kVariantTextBytes];
  char display_name[kVariantTextBytes];
  char module[kVariantTextBytes];
  char save_namespace[kVariantTextBytes];
  char selector_group[kVariantTextBytes];
  int32_t selector_order;
  uint32_t has_selector;
  uint32_t selector_address;
  uint8_t selector_value;
  char package_id[kVariantTextBytes];
  char feature_id[kVariantTextBytes];
  char source_rom[kVariantTextBytes];
  uint8_t source_rom_sha256[32];
  uint32_t has_source_rom_sha256;
  char patch_file[kVariantPathBytes];
  uint8_t patched_sha256[32];
  uint32_t has_patched_sha256;
  SnesVariantPoke boot_pokes[kVariantBootPokes];
  uint32_t boot_poke_count;
  uint32_t boot_entry;
};
