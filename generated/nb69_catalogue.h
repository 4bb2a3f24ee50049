// The native-block programs linked into this program: each generated program file
// adds its record from a start-up constructor, and a run looks up the programs
// generated from the ROM it loaded.
#pragma once
#include <vector>

#include "guest/program_module.h"

// Programs the catalogue keeps (the test build links one per test ROM).
constexpr u32 kNb69CatalogueCapacity = 256;
// Adds a program record (kept by pointer; one past the capacity is dropped with a
// line on standard error).
void nb69_catalogue_add(const NativeBlockProgram* program);
// The linked programs whose source digest is the SHA-256 of the image (without a
// copier header), in the order they were added.
std::vector<const NativeBlockProgram*> nb69_catalogue_for_image(const u8* image, u64 size);
u32 nb69_catalogue_count();

struct NativeProgramCatalogueEntry {
  explicit NativeProgramCatalogueEntry(const NativeBlockProgram* program) { nb69_catalogue_add(program); }
};
