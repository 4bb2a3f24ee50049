// ROM patch application for package variants: IPS and BPS patches applied to
// an image in memory within a size limit, with result codes the variant check
// turns into its status text. No state; every call hands its image to the
// caller. The BPS work is the host's one applier (hostbase/text_util.h).
#pragma once
#include <cstddef>
#include <cstdint>

enum SnesRomPatchResult {
  kRomPatchOk = 0,
  kRomPatchInvalid = 1,
  kRomPatchWrongSource = 2,
  kRomPatchTargetChecksum = 3,
  kRomPatchTooLarge = 4,
  kRomPatchNoMemory = 5,
};

// 1 IPS, 2 BPS, 0 neither (or null data).
int snes_rom_patch_detect(const uint8_t* data, size_t size);
const char* snes_rom_patch_status_text(int code);
// Applies the patch. On 0 *out_image is a new malloc image of *out_size bytes
// that the caller frees; on any other code both are null and 0.
int snes_rom_patch_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size,
                         size_t limit, uint8_t** out_image, size_t* out_size);
