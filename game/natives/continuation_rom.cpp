// ROM and guest-state checks shared by the continuation modules.
#include "game/natives/continuation_rom.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fnv.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

// Compares spans of the loaded ROM image with the bytes or digests the contract table expects, and
// reads the guest's stack and CPU mode for similar tests. A check finds its table field by id or
// by address, takes the parsed value from s_expected, and maps the PC to an image offset through
// span_offset, which bounds the read. Parsed values are renewed when the table's serial changes,
// while the image bytes are read again on each call. A missing image, field or value makes a byte
// or digest check fail.
constexpr u32 kImageSize = 0x100000;

// The fields by address, length and kind (the first of equal keys), sorted once:
// the checks look spans up on every call.
struct FieldKey {
  u64 key;
  const RomContractField* field;
};
// Packs a 24-bit PC into bits 40-63, the length into bits 8-39 and the kind into the low byte, so
// one integer compare orders all three. PC $01:80C1, length 3, kind 1 gives 0x0180C10000000301.
u64 key_of(u32 pc, u32 length, u8 kind) { return (u64)pc << 40 | (u64)length << 8 | kind; }

const RomContractField* find_field(u32 pc, u32 length, u8 kind) {
  // Built on the first call and kept for the whole run, holding pointers into the table as it
  // stood then.
  static const std::vector<FieldKey> index = [] {
    u32 count = 0;
    const RomContractField* fields = rom_contract_fields(&count);
    std::vector<FieldKey> v;
    for (u32 i = 0; i < count; i++) v.push_back({key_of(fields[i].pc, fields[i].length, fields[i].kind), &fields[i]});
    // A stable sort keeps equal keys in table order, so lower_bound lands on the first of them.
    std::stable_sort(v.begin(), v.end(), [](const FieldKey& a, const FieldKey& b) { return a.key < b.key; });
    return v;
  }();
  const u64 key = key_of(pc, length, kind);
  auto it = std::lower_bound(index.begin(), index.end(), key, [](const FieldKey& a, u64 k) { return a.key < k; });
  return it != index.end() && it->key == key ? it->field : nullptr;
}

bool parse_hex(const char* hex, u8* out, u32 length) {
  // The text must have exactly two digits per byte, which also keeps the loop inside the string.
  if (!hex || std::strlen(hex) != 2 * (size_t)length) return false;
  for (u32 i = 0; i < length; i++) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    out[i] = (u8)std::strtoul(pair, &end, 16);
    // Parsing that stops before the second character, as with "4G", refuses the whole text; bytes
    // already written to out stay there.
    if (end != pair + 2) return false;
  }
  return true;
}

// The table's expected value of a field, parsed once per table in force.
struct Expected {
  u64 serial;  // rom_contract_serial() + 1 when filled; 0 never
  bool known;
  u8 bytes[64];
};
constexpr u32 kCachedFields = 512;
Expected s_expected[kCachedFields];

// `f` must point into the table, because its position there is its cache slot. A field at position
// 512 or later has no slot and gets null, so its check fails.
const Expected* expected_of(const RomContractField* f) {
  u32 count = 0;
  const RomContractField* fields = rom_contract_fields(&count);
  const u32 index = (u32)(f - fields);
  if (index >= count || index >= kCachedFields) return nullptr;
  Expected& e = s_expected[index];
  const u64 serial = rom_contract_serial() + 1;
  if (e.serial != serial) {
    // The serial is stored before parsing, so a value that fails to parse is not tried again until
    // the table changes.
    e.serial = serial;
    // For a digest field, f->length is the size of the hashed span, while the value itself is
    // always 8 bytes.
    const u32 length = f->kind == kRomContractDigest ? 8 : f->length;
    e.known = length <= sizeof e.bytes && parse_hex(rom_contract_value(f->id), e.bytes, length);
  }
  return e.known ? &e : nullptr;
}

// The span's offset when it lies inside the image.
bool span_offset(u32 pc, u32 length, u32* offset, const u8** rom) {
  u32 size = 0;
  *rom = zv_cont_rom(&size);
  *offset = rom_contract_lorom_offset(pc);
  // The sum is taken in 64 bits so that a large offset cannot wrap round and pass. A zero length
  // is refused.
  return *rom && length && (u64)*offset + length <= size;
}

}  // namespace

const u8* zv_cont_rom(u32* size) {
  *size = 0;
  if (!g_rom || !g_snes || !g_snes->cart || g_snes->cart->romSize != kImageSize) return nullptr;
  *size = kImageSize;
  return g_rom;
}

// Gives 0 when the address cannot be read, which a caller cannot tell from a real zero byte.
u8 zv_cont_rom_byte(u32 pc) {
  u32 offset = 0;
  const u8* rom = nullptr;
  return span_offset(pc, 1, &offset, &rom) ? rom[offset] : 0;
}

bool zv_cont_bytes(u32 pc, const u8* bytes, u32 length) {
  u32 offset = 0;
  const u8* rom = nullptr;
  return span_offset(pc, length, &offset, &rom) && std::memcmp(rom + offset, bytes, length) == 0;
}

bool zv_cont_near_call(u32 pc, u32 target) {
  // JSR absolute holds only the low 16 bits of the target, low byte first: $01:9BCE becomes 20 CE
  // 9B. The bank must therefore be compared separately below.
  const u8 jsr[3] = {0x20, (u8)target, (u8)(target >> 8)};
  return (target >> 16) == (pc >> 16) && zv_cont_bytes(pc, jsr, 3);
}

namespace {

// A pattern field by its id; the callers name the patterns by literals, so the
// lookup is kept by the literal's address.
const RomContractField* pattern_field(const char* id) {
  struct Seen {
    const char* id;
    const RomContractField* field;
  };
  // Matching is by pointer, not text, so an id must stay unchanged at its address. Null results
  // are kept too, and once 16 ids are stored further ones are looked up on each call.
  static Seen seen[16];
  static u32 used = 0;
  for (u32 i = 0; i < used; i++)
    if (seen[i].id == id) return seen[i].field;
  const RomContractField* f = rom_contract_field(id);
  if (used < 16) seen[used++] = {id, f};
  return f;
}

}  // namespace

bool zv_cont_pattern_at(const char* id, u32 pc) {
  const RomContractField* f = pattern_field(id);
  if (!f || f->kind != kRomContractBytes) return false;
  const Expected* e = expected_of(f);
  return e && zv_cont_bytes(pc, e->bytes, f->length);
}

bool zv_cont_pattern(const char* id) {
  const RomContractField* f = pattern_field(id);
  return f && zv_cont_pattern_at(id, f->pc);
}

// `field_pc` and `length` select the table entry with its seed and value; only the bytes at `pc`
// are hashed.
bool zv_cont_digest_as(u32 field_pc, u32 length, u32 pc) {
  const RomContractField* f = find_field(field_pc, length, kRomContractDigest);
  const Expected* e = f ? expected_of(f) : nullptr;
  if (!e) return false;
  const u8* want = e->bytes;
  u32 offset = 0;
  const u8* rom = nullptr;
  if (!span_offset(pc, length, &offset, &rom)) return false;
  const u64 d = fnv1a64_update(f->seed, rom + offset, length);
  for (int i = 0; i < 8; i++)
    if (want[i] != (u8)(d >> (56 - 8 * i))) return false;
  return true;
}

bool zv_cont_digest(u32 pc, u32 length) { return zv_cont_digest_as(pc, length, pc); }

// Stops at the first span that fails; an empty list holds.
bool zv_cont_digests(const ZvContSpan* spans, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (!zv_cont_digest(spans[i].pc, spans[i].length)) return false;
  return true;
}

// A field not compared here does not count: descriptors differing only in it would be taken as the
// same row.
bool zv_cont_descriptor_equal(const AotContinuation& a, const AotContinuation& b) {
  for (int i = 0; i < 4; i++)
    if (a.callee_return_sites[i] != b.callee_return_sites[i]) return false;
  return a.call_site == b.call_site && a.callee == b.callee && a.return_pc == b.return_pc &&
         a.owner_return_pc == b.owner_return_pc && a.d == b.d && a.m == b.m && a.x == b.x && a.e == b.e &&
         a.db == b.db && a.call_frame_size == b.call_frame_size && a.extra_stack_bytes == b.extra_stack_bytes &&
         a.owner_return_kind == b.owner_return_kind;
}

int zv_cont_descriptor_row(const AotContinuation* d, const AotContinuation* rows, u32 count) {
  if (!d) return -1;
  // With duplicate rows the lowest index is returned.
  for (u32 i = 0; i < count; i++)
    if (zv_cont_descriptor_equal(*d, rows[i])) return (int)i;
  return -1;
}

// The mask wraps addresses at 8 KiB, so 0x2000 reads wram[0].
u8 zv_cont_stack_byte(const CpuState* cpu, u32 address) { return cpu->wram[address & 0x1FFF]; }

u16 zv_cont_stack_word(const CpuState* cpu, u32 address) {
  // Each byte is masked by itself: a word at 0x1FFF takes its low byte from there and its high
  // byte from 0.
  return (u16)(zv_cont_stack_byte(cpu, address) | zv_cont_stack_byte(cpu, address + 1) << 8);
}

void zv_cont_stack_copy(const CpuState* cpu, u32 address, u8* out, u32 count) {
  for (u32 i = 0; i < count; i++) out[i] = zv_cont_stack_byte(cpu, address + i);
}

bool zv_cont_stack_equal(const CpuState* cpu, u32 address, const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (zv_cont_stack_byte(cpu, address + i) != bytes[i]) return false;
  return true;
}

bool zv_cont_mode_m8x16(const CpuState* cpu) {
  // Mask 0x38 picks m (0x20), x (0x10) and decimal (0x08) out of P, so P 0x21 passes and 0x30
  // fails. The separate flag fields must agree with it.
  return cpu->D == 0 && cpu->m == 1 && cpu->x == 0 && cpu->e == 0 && cpu->d == 0 && (cpu->P & 0x38) == 0x20;
}
