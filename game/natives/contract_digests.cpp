// Expected digests parsed once per table in force; the spans hashed every time.
#include "game/natives/contract_digests.h"

#include <cstdint>
#include <cstring>

#include "base/fnv.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

// Decides whether spans of a ROM image match the contract table, and keeps the answers for the
// console's loaded image. The inline checks in the header come here when no kept answer stands;
// refresh then parses the expected values if the table's serial moved, field_holds compares or
// hashes the span, and kept stamps the answer with the image, PC, serial and change count. Answers
// for other images are never stored. Only lowercase hex digits are accepted in the table's values.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_digest(const char* hex, u64* out) {
  u64 v = 0;
  int n = 0;
  for (; hex && hex[n]; n++) {
    const int digit = hex_digit(hex[n]);
    if (digit < 0) return false;
    v = v << 4 | (u32)digit;
  }
  *out = v;
  // Exactly 16 digits are required: a shorter text, a null one or one whose top digits were
  // shifted out is refused.
  return n == 16;
}

bool parse_bytes(const char* hex, u8* out, u32 length) {
  if (!hex) return false;
  for (u32 i = 0; i < length; i++) {
    // The low digit is read only after a valid high one, so a text that ends early is never read
    // past its terminator.
    const int hi = hex_digit(hex[2 * i]), lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = (u8)(hi << 4 | lo);
  }
  return hex[2 * length] == 0;
}

// Must run before fields, known or expected are used. It leaves `combined` alone, whose stored
// serial already stops it from standing after a table change.
void refresh(ContractDigests* d) {
  const u64 serial = rom_contract_serial() + 1;
  if (d->serial == serial) return;
  d->serial = serial;
  for (ContractDigests::Held& h : d->held) h.valid = false;
  d->all.valid = false;
  for (u32 i = 0; i < d->count && i < ContractDigests::kMax; i++) {
    const RomContractField* f = rom_contract_field(d->ids[i]);
    const bool bytes = f && f->kind == kRomContractBytes && f->length <= sizeof d->bytes[i];
    // A raw-bytes field longer than 8 bytes is treated like an unknown one: null here and not
    // known, so its check fails.
    d->fields[i] = f && (f->kind == kRomContractDigest || bytes) ? f : nullptr;
    if (bytes) d->known[i] = parse_bytes(rom_contract_value(d->ids[i]), d->bytes[i], f->length);
    else d->known[i] = d->fields[i] && parse_digest(rom_contract_value(d->ids[i]), &d->expected[i]);
  }
}

// Needs known[i] to be true, since fields[i] may be null otherwise. A `pc` of 0 selects the
// field's own address.
bool field_holds(const ContractDigests* d, u32 i, const u8* rom, u32 size, u32 pc) {
  const RomContractField* f = d->fields[i];
  const u32 offset = rom_contract_lorom_offset(pc ? pc : f->pc);
  if ((u64)offset + f->length > size) return false;
  if (f->kind == kRomContractBytes) return std::memcmp(rom + offset, d->bytes[i], f->length) == 0;
  return fnv1a64_update(f->seed, rom + offset, f->length) == d->expected[i];
}

// The image the console runs: every writer of it bumps g_cart_rom_changes.
bool loaded_image(const u8* rom) { return g_snes && g_snes->cart && g_snes->cart->rom == rom; }

ContractDigests::Held kept(const u8* rom, u32 size, u32 pc, bool holds) {
  return ContractDigests::Held{rom, size, pc, (u64)rom_contract_serial() + 1, g_cart_rom_changes, true, holds};
}

}  // namespace

bool contract_digests_all_hold_fresh(ContractDigests* d, const u8* rom, u32 size) {
  bool holds = true;
  // Goes through the per-field answers, so those still standing are not hashed again. The loop
  // ends at the first failure, and a count above kMax fails at index 16.
  for (u32 i = 0; i < d->count && holds; i++) holds = contract_digest_holds(d, i, rom, size);
  if (d->count && rom && loaded_image(rom)) d->all = kept(rom, size, 0, holds);
  return holds;
}

// The slot does not record which function gave the answer, so one table must always be used with
// the same `combine`.
bool contract_digests_combined_fresh(ContractDigests* d, const u8* rom, u32 size,
                                     bool (*combine)(ContractDigests* d, const u8* rom, u32 size)) {
  const bool holds = combine(d, rom, size);
  if (d->count && rom && loaded_image(rom)) d->combined = kept(rom, size, 0, holds);
  return holds;
}

namespace {

struct KeptField {
  const char* id;
  ContractDigests::Held answer;
};
KeptField s_kept_fields[64];

}  // namespace

bool contract_field_holds_kept(const char* id, const u8* rom, u32 size) {
  // The slot comes from bits 3-8 of the id's address. Ids at 0x1008 and 0x1208 both land in slot
  // 1, where the id compare tells them apart and the later one replaces the earlier.
  KeptField& k = s_kept_fields[((uintptr_t)id >> 3) & 63];
  if (k.id == id && contract_digest_stands(k.answer, rom, size, 0)) return k.answer.holds;
  const bool holds = rom_contract_holds(id, rom, size);
  if (rom && loaded_image(rom)) k = KeptField{id, kept(rom, size, 0, holds)};
  return holds;
}

bool contract_digest_holds_fresh(ContractDigests* d, u32 i, const u8* rom, u32 size, u32 pc) {
  if (i >= d->count || i >= ContractDigests::kMax) return false;
  ContractDigests::Held& h = d->held[i];
  refresh(d);
  if (!d->known[i] || !rom) return false;
  if (!loaded_image(rom)) return field_holds(d, i, rom, size, pc);
  // Each field has one slot, so checking it at another PC replaces the previous answer. Failures
  // are kept as well.
  h = kept(rom, size, pc, field_holds(d, i, rom, size, pc));
  return h.holds;
}
