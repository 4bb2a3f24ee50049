/*
 * Loads an assembled fixture ROM and fills the contract table from its bytes, optionally after
 * patching jumps into it. The patched variant goes through the plain loader first, then fills the
 * caller's contract from the changed bytes. Native module state is not part of either result and
 * has its own reset.
 */
#include "tests/support/zorvek_image.h"

#include "game/natives/camera_routine.h"
#include "game/natives/collision_probe.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/staging_routine.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/tile_rows.h"
#include "tests/support/support.h"

namespace zvtest {

bool zorvek_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error,
                  const char* fixture, const RomImageScope* scope) {
  *rom = read_file(fixture_dir() + "/" + fixture);
  // An unreadable file comes back empty, so this one check covers both absence and a wrong size.
  if (rom->size() != 0x100000) {
    *error = std::string("fixture ") + fixture + " is missing";
    return false;
  }
  return rom_contract_fill(rom->data(), (u32)rom->size(), contract, error, scope);
}

namespace {
// The address is translated once and the bytes then follow in file order, so a patch should stay
// within one bank.
void put(std::vector<unsigned char>* rom, u32 pc, std::initializer_list<u8> bytes) {
  u32 at = rom_contract_lorom_offset(pc);
  for (u8 b : bytes) (*rom)[at++] = b;
}
}  // namespace

bool zorvek_waves_frame_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error) {
  RomContractOwned plain;
  if (!zorvek_image(rom, &plain, error, "zorvek_waves.sfc", nullptr)) return false;
  constexpr u16 kFrameNext = 0x8936;  // the frame loop's WAI
  // $5C is the long jump, needed to get from bank 0 to bank 1. The $4C jumps below stay in bank 1
  // and carry 16 bits, low byte first: $8936 is stored as 36 89.
  put(rom, 0x008059, {0x5C, 0x00, 0x89, 0x01});
  put(rom, 0x0180E3, {0x4C, 0xE7, 0x80});
  put(rom, 0x0180EB, {0x4C, (u8)kFrameNext, (u8)(kFrameNext >> 8)});
  put(rom, 0x018744, {0x4C, (u8)kFrameNext, (u8)(kFrameNext >> 8)});
  return rom_contract_fill(rom->data(), (u32)rom->size(), contract, error);
}

void zorvek_reset_frame_modules() {
  ZorvekCollision68_ResetForTests();
  ZorvekTiles68_ResetForTests();
  ZorvekStaging68_ResetForTests();
  ZorvekCamera68_ResetForTests();
  ZorvekScheduler67_ResetForTests();
  ZorvekSprites67_ResetForTests();
  ZorvekInterrupt66_ResetForTests();
  ZorvekIrqStack68_ResetForTests();
  ZorvekNmiPrep68_ResetForTests();
}

}  // namespace zvtest
