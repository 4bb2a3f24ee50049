// The span checks of a native against the contract table: the expected digests
// (or raw bytes) of a list of fields, parsed once for the table in force. A check
// on the console's loaded image keeps its answer while neither the table nor the
// image's bytes changed (the cartridge's change count); any other image is hashed
// (or compared) on every check.
#pragma once
#include "game/binding/rom_contract.h"
#include "snes/cart.h"
#include "base/types.h"

struct ContractDigests {
  static constexpr u32 kMax = 16;
  const char* const* ids;
  u32 count;
  // Filled from the table in force (serial + 1; 0 = never).
  u64 serial = 0;
  const RomContractField* fields[kMax] = {};
  u64 expected[kMax] = {};
  u8 bytes[kMax][8] = {};  // the expected bytes of a raw-bytes field
  bool known[kMax] = {};
  // The last answer on the console's image, per field: the image and size it
  // was given, the PC it started at, the table (serial + 1) and the image's
  // change count then, the answer.
  struct Held {
    const u8* rom;
    u32 size, pc;
    u64 serial, changes;
    bool valid, holds;
  };
  Held held[kMax] = {};
  Held all = {};       // the answer for every field together
  Held combined = {};  // the owner's own combination of the fields (below)
};

// Whether a kept answer stands: it was given for this image, size and PC, and
// neither the table in force nor the image's bytes changed since (answers are kept
// only for a loaded image; while the change count stands no image was loaded or freed
// since, so that buffer is still one whose every writer bumps the count). Asked on
// every hook step, so the common answer is found in place.
[[gnu::always_inline]] inline bool contract_digest_stands(const ContractDigests::Held& h, const u8* rom, u32 size, u32 pc) {
  return h.valid && h.changes == g_cart_rom_changes && h.rom == rom && h.size == size && h.pc == pc &&
         h.serial == (u64)rom_contract_serial() + 1;
}

// The checks below find a kept answer in place; these answer when none stands.
bool contract_digest_holds_fresh(ContractDigests* d, u32 i, const u8* rom, u32 size, u32 pc);
bool contract_digests_all_hold_fresh(ContractDigests* d, const u8* rom, u32 size);
bool contract_digests_combined_fresh(ContractDigests* d, const u8* rom, u32 size,
                                     bool (*combine)(ContractDigests* d, const u8* rom, u32 size));

// True when the digest of field i's span (from `pc` instead of the field's own
// address when pc is not 0) equals the table's value, or for a raw-bytes field
// of at most 8 bytes the image holds them; false when the table has none, the
// field is unknown or the span lies outside the image.
[[gnu::always_inline]] inline bool contract_digest_holds(ContractDigests* d, u32 i, const u8* rom, u32 size, u32 pc = 0) {
  if (i < d->count && i < ContractDigests::kMax && contract_digest_stands(d->held[i], rom, size, pc))
    return d->held[i].holds;
  return contract_digest_holds_fresh(d, i, rom, size, pc);
}

// Whether every field holds (contract_digest_holds of each, from its own
// address), the answer on the loaded image kept as a whole in the same way.
[[gnu::always_inline]] inline bool contract_digests_all_hold(ContractDigests* d, const u8* rom, u32 size) {
  if (contract_digest_stands(d->all, rom, size, 0)) return d->all.holds;
  return contract_digests_all_hold_fresh(d, rom, size);
}

// A module's own combination of its fields (one of two forms and the rest, say),
// kept as a whole on the loaded image as each field's answer is: `combine` gives
// the answer from contract_digest_holds calls on the same table.
[[gnu::always_inline]] inline bool contract_digests_combined(ContractDigests* d, const u8* rom, u32 size,
                                      bool (*combine)(ContractDigests* d, const u8* rom, u32 size)) {
  if (contract_digest_stands(d->combined, rom, size, 0)) return d->combined.holds;
  return contract_digests_combined_fresh(d, rom, size, combine);
}

// rom_contract_holds for the field `id` (a name of the table's, the same pointer
// on every call for its answer to be kept): on the console's loaded image the
// answer is kept while the image's change count and the table in force stand;
// any other image is checked every time.
bool contract_field_holds_kept(const char* id, const u8* rom, u32 size);
