// Checking and preparing variants: the ROM image a variant needs (its own ROM
// resource, a patch, the digests), the program module and title description
// that run it, its save folder per profile and the last-selection file.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct SnesVariant;

// Source ROM files and patch files are refused above these sizes.
constexpr size_t kVariantPatchLimit = 16u << 20;
constexpr size_t kVariantRomFileCap = (16u << 20) + 512;
constexpr size_t kVariantPatchFileCap = 32u << 20;

// Re-checks every registered variant against the launched ROM.
void snes_variant_refresh(const uint8_t* rom, size_t size);
// Makes the variant the running one with the profile (clamped to 1..3). On
// success *out_image is the ROM image to run and *out_owned 1 when the caller
// must free it (0: it is `rom`). On failure the reason goes to error_text and
// the running variant, module selection and save root stay as they were.
bool snes_variant_prepare(const char* id, int profile, const uint8_t* rom, size_t size, uint8_t** out_image,
                          size_t* out_size, int* out_owned, char* error_text, size_t error_size);
// The save root of the variant and profile under `base` ("saves" when null or
// empty); a null variant gives the base. False, with an empty buffer, when it
// does not fit: a cut path could name another variant's folder.
bool snes_variant_save_root(const SnesVariant* variant, int profile, const char* base, char* buffer, size_t size);
bool snes_variant_store_last_selection(const char* base, const SnesVariant* variant, int profile);
bool snes_variant_load_last_selection(const char* base, char* id_buffer, size_t id_size, int* profile);
