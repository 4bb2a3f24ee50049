// Expected digests parsed once per table in force; the spans hashed every time.
#include "game/natives/contract_digests.h"

#include "runtime/fnv.h"

namespace {

bool parse_digest(const char* hex, u64* out) {
  u64 v = 0;
  int n = 0;
  for (; hex && hex[n]; n++) {
    const char c = hex[n];
    u32 digit;
    if (c >= '0' && c <= '9') digit = (u32)(c - '0');
    else if (c >= 'a' && c <= 'f') digit = (u32)(c - 'a' + 10);
    else return false;
    v = v << 4 | digit;
  }
  *out = v;
  return n == 16;
}

void refresh(ContractDigests* d) {
  const u64 serial = rom_contract_serial() + 1;
  if (d->serial == serial) return;
  d->serial = serial;
  for (u32 i = 0; i < d->count && i < ContractDigests::kMax; i++) {
    const RomContractField* f = rom_contract_field(d->ids[i]);
    d->fields[i] = f && f->kind == kRomContractDigest ? f : nullptr;
    d->known[i] = d->fields[i] && parse_digest(rom_contract_value(d->ids[i]), &d->expected[i]);
  }
}

}  // namespace

bool contract_digest_holds(ContractDigests* d, u32 i, const u8* rom, u32 size, u32 pc) {
  refresh(d);
  if (i >= d->count || i >= ContractDigests::kMax || !d->known[i] || !rom) return false;
  const RomContractField* f = d->fields[i];
  const u32 offset = rom_contract_lorom_offset(pc ? pc : f->pc);
  if ((u64)offset + f->length > size) return false;
  return fnv1a64_update(f->seed, rom + offset, f->length) == d->expected[i];
}
