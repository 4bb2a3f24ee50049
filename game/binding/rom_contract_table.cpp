// The supported image's contract values, written by tools/zorvek_rom_contract
// from the image. Every expected ROM value of the program lives here. The tree
// ships it empty: no image is checked and no ROM-gated hook is registered.
#include "game/binding/rom_contract.h"

const char kZorvekRomSha256[] = "";
const char kZorvekRomCrc32[] = "";
const RomContractTable kZorvekRomContractShipped = {kZorvekRomSha256, kZorvekRomCrc32, nullptr, 0};
