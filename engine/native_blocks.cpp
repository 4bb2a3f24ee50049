// Native-block host: catalogue, binding, capability stack, bus callbacks, coverage
// hits and the native-only counters. Every callback re-validates the binding so a
// stale capability is caught on its first use; a broken contract ends the process.
#include "engine/native_blocks.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/run_loop_words.h"
#include "engine/nb69_step.h"
#include "platform/read_only_memory.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "guest/dispatch.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/coprocessors/sa1.h"
#include "snes/snes.h"

NativeOnlyBridgeStats g_native_only_bridge_stats;
u64 g_native_coverage_process_hits;
u64 g_native_coverage_errors;

struct NativeCatalogEntry {
  const NativeBlockProgram* program;
  NativeBlockProgram copy;
};

static NativeCatalogEntry s_native_catalog[kNativeCatalogCapacity];
static u32 s_native_catalog_count;
static NativeProgramBinding& s_native_program = g_native_binding;
static NativeHostCapability* s_native_runtime;
static NativeCoverageRecord* s_native_coverage_active;
static NativeCoverageServices s_coverage;

// --- coverage services

void native_coverage_set_services(const NativeCoverageServices* services) {
  s_coverage = services ? *services : NativeCoverageServices{};
  s_native_coverage_active = nullptr;
}
const NativeCoverageServices* native_coverage_services() { return &s_coverage; }
NativeCoverageRecord* native_coverage_active_record() { return s_native_coverage_active; }

static bool coverage_open() { return s_coverage.active && s_coverage.active(); }

static void coverage_finish(int failed, const char* reason) {
  if (coverage_open() && s_coverage.finish) s_coverage.finish(failed, reason);
}

void native_coverage_normal_exit() { coverage_finish(0, "process-exit"); }

void native_coverage_bind(const NativeBlockProgram* program, u64 generation) {
  if (!coverage_open() || !s_coverage.attach || !program) return;
  NativeCoverageRecord* rec = s_coverage.attach(program);
  if (!rec) return;
  if (rec->bind_count == 0) rec->first_bind_generation = generation;
  rec->last_bind_generation = generation;
  rec->bind_count++;
  s_native_coverage_active = rec;
}

[[noreturn]] static void coverage_fatal(const char* reason) {
  g_native_coverage_errors++;
  unsigned long pid = s_coverage.pid ? s_coverage.pid() : 0;
  std::fprintf(stderr, "[native-block-coverage] error schema=1 reason=%s pid=%lu\n", reason, pid);
  std::fflush(stderr);
  coverage_finish(1, reason);
  RtlFatalExit(90);
}

[[noreturn]] void native_block_fatal(const char* reason) {
  std::fprintf(stderr, "[native-blocks69] fatal reason=%s\n", reason ? reason : "unknown");
  std::fflush(stderr);
  coverage_finish(1, reason);
  RtlFatalExit(87);
}

// --- records and digests

// (A 24-bit address too: a block that repeats its instruction leaves it as the next PC.)
[[gnu::always_inline]] static inline bool entry_shape_ok(const NativeBlockInstruction& in) {
  return in.block && in.length >= 1 && in.length <= 4 && in.control_kind <= kNativeControlRti &&
         (in.control_kind != kNativeControlRti || in.e == 0) && in.pc24 <= 0xFFFFFF;
}

// The patch covering a ROM offset (patches sorted by offset, no overlaps), or null.
static const NativeBlockPatch* patch_at(const NativeBlockPatch* const* sorted, u64 count, u64 offset) {
  u64 lo = 0, hi = count;
  while (lo < hi) {
    u64 mid = lo + (hi - lo) / 2;
    const NativeBlockPatch* p = sorted[mid];
    if (offset < p->rom_offset) hi = mid;
    else if (offset >= (u64)p->rom_offset + p->length) lo = mid + 1;
    else return p;
  }
  return nullptr;
}

static bool patches_overlap(const NativeBlockPatch& a, const NativeBlockPatch& b) {
  u64 a0 = a.rom_offset, a1 = a0 + a.length, b0 = b.rom_offset, b1 = b0 + b.length;
  return a0 < b1 && b0 < a1;
}

// Every test of one program against the ROM as the program will patch it.
static bool program_acceptable(const NativeBlockProgram* p, const char* digest_hex_text, const u8* rom,
                               u64 rom_size) {
  if (!p || !p->id || !p->source_rom_sha256_hex) return false;
  if (std::strlen(p->source_rom_sha256_hex) != 64 || std::strcmp(p->source_rom_sha256_hex, digest_hex_text) != 0)
    return false;
  if (!p->instructions || p->instruction_count == 0 || !p->step) return false;
  if (p->patch_count > kNativePatchLimit) return false;
  if (p->patch_count > 0 && (!p->patches || p->profile == 0)) return false;

  const NativeBlockPatch* sorted[kNativePatchLimit];
  u64 n = 0;
  for (u64 i = 0; i < p->patch_count; i++) {
    const NativeBlockPatch& pt = p->patches[i];
    if (pt.length == 0 || !pt.original || !pt.replacement) return false;
    if ((u64)pt.rom_offset + pt.length > rom_size) return false;
    if (std::memcmp(pt.original, rom + pt.rom_offset, pt.length) != 0) return false;
    for (u64 j = 0; j < i; j++)
      if (patches_overlap(pt, p->patches[j])) return false;
    // Insertion keeps the lookup table sorted by offset.
    u64 k = n++;
    while (k > 0 && sorted[k - 1]->rom_offset > pt.rom_offset) {
      sorted[k] = sorted[k - 1];
      k--;
    }
    sorted[k] = &pt;
  }

  for (u64 i = 0; i < p->instruction_count; i++) {
    const NativeBlockInstruction& in = p->instructions[i];
    if (!entry_shape_ok(in) || in.base_cycles == 0) return false;
    if (in.m > 1 || in.x > 1 || in.e > 1 || in.profile != p->profile) return false;
    if ((u64)in.rom_offset + in.length > rom_size) return false;
    for (u32 b = 0; b < in.length; b++) {
      u64 off = (u64)in.rom_offset + b;
      const NativeBlockPatch* pt = patch_at(sorted, n, off);
      u8 expected = pt ? pt->replacement[off - pt->rom_offset] : rom[off];
      if (in.bytes[b] != expected) return false;
    }
  }
  return true;
}

// +1 at every write of the binding record, its program or its serial (a clear, a
// registration, a bind that fails or binds anew): what a step kept under the binding
// compares first (KeptBinding).
static u64 s_binding_writes;

static void clear_binding_keep_serial() {
  s_binding_writes++;
  s_native_program = NativeProgramBinding{};
  g_native_binding_program = nullptr;
  g_native_binding_serial++;
}

// --- catalogue

void interp_bridge_clear_native_program() {
  if (s_native_runtime) native_block_fatal("registration-during-execution");
  s_native_coverage_active = nullptr;
  clear_binding_keep_serial();
  for (NativeCatalogEntry& e : s_native_catalog) e = NativeCatalogEntry{};
  s_native_catalog_count = 0;
}

bool interp_bridge_register_native_programs(const NativeBlockProgram* const* programs, u32 count, const u8* rom,
                                            u64 rom_size) {
  interp_bridge_clear_native_program();
  if (count < 1 || count > kNativeCatalogCapacity || !programs || !rom || rom_size == 0) return false;
  u8 digest[32];
  sha256_compute(rom, rom_size, digest);
  char hex[65];
  digest_hex(digest, 32, hex);
  for (u32 i = 0; i < count; i++) {
    const NativeBlockProgram* p = programs[i];
    if (!program_acceptable(p, hex, rom, rom_size)) return false;
    for (u32 j = 0; j < i; j++)
      if (programs[j] == p || programs[j]->profile == p->profile) return false;
  }
  for (u32 i = 0; i < count; i++) s_native_catalog[i] = NativeCatalogEntry{programs[i], *programs[i]};
  s_native_catalog_count = count;
  s_binding_writes++;
  g_native_binding_program = programs[0];
  s_native_program.copy = *programs[0];
  s_native_program.rom_size = rom_size;
  std::memcpy(s_native_program.rom_sha256, digest, 32);
  if (coverage_open() && s_coverage.attach)
    for (u32 i = 0; i < count; i++) s_coverage.attach(programs[i]);
  return true;
}

bool interp_bridge_register_native_program(const NativeBlockProgram* program, const u8* rom, u64 rom_size) {
  const NativeBlockProgram* list[1] = {program};
  return interp_bridge_register_native_programs(list, 1, rom, rom_size);
}

static const NativeCatalogEntry* catalog_find(const NativeBlockProgram* program) {
  for (u32 i = 0; i < s_native_catalog_count; i++)
    if (s_native_catalog[i].program == program) return &s_native_catalog[i];
  return nullptr;
}

static bool image_carries_program(const NativeBlockProgram* p, const u8* image, u64 size) {
  for (u64 i = 0; i < p->patch_count; i++) {
    const NativeBlockPatch& pt = p->patches[i];
    if ((u64)pt.rom_offset + pt.length > size) return false;
    if (std::memcmp(image + pt.rom_offset, pt.replacement, pt.length) != 0) return false;
  }
  for (u64 i = 0; i < p->instruction_count; i++) {
    const NativeBlockInstruction& in = p->instructions[i];
    if (in.length < 1 || in.length > 4 || (u64)in.rom_offset + in.length > size) return false;
    if (std::memcmp(image + in.rom_offset, in.bytes, in.length) != 0) return false;
  }
  return true;
}

static bool bind_tests(const NativeBlockProgram* program, const u8* image, u64 image_size, u64 generation) {
  const NativeCatalogEntry* cat = catalog_find(program);
  if (!program || !cat || !native_program_equal(*program, cat->copy)) return false;
  if (!g_snes || !g_snes->cart) return false;
  Cart* cart = g_snes->cart;
  if (!image || image != g_rom || image != cart->rom) return false;
  if (image_size != cart->romFileSize || image_size != s_native_program.rom_size) return false;
  if (generation != RtlStateGeneration()) return false;
  return image_carries_program(program, image, image_size);
}

bool interp_bridge_bind_native_program(const NativeBlockProgram* program, const u8* image, u64 image_size,
                                       u64 generation) {
  if (s_native_runtime) return false;
  NativeProgramBinding& b = s_native_program;
  if (!bind_tests(program, image, image_size, generation)) {
    s_native_coverage_active = nullptr;
    s_binding_writes++;
    b.serial_at_bind = 0;
    b.image = nullptr;
    b.snes = nullptr;
    b.cart = nullptr;
    b.record_fixed = 0;
    b.table_fixed = 0;
    return false;
  }
  if (g_native_binding_program == program && b.image == image && b.snes == g_snes && b.cart == g_snes->cart &&
      b.serial_at_bind == g_native_binding_serial && b.generation == generation)
    return true;
  s_binding_writes++;
  g_native_binding_program = program;
  b.copy = *program;
  b.image = image;
  b.snes = g_snes;
  b.cart = g_snes->cart;
  b.serial_at_bind = g_native_binding_serial;
  b.generation = generation;
  b.record_fixed = platform_range_read_only(program, sizeof *program) ? 1 : 0;
  b.table_fixed =
      program->instruction_count <= ~0ull / sizeof(NativeBlockInstruction) &&
              platform_range_read_only(program->instructions, program->instruction_count * sizeof(NativeBlockInstruction))
          ? 1
          : 0;
  sha256_compute(image, image_size, b.image_sha256);
  native_coverage_bind(program, generation);
  return true;
}

u32 native_catalog_count() { return s_native_catalog_count; }
const NativeBlockProgram* native_catalog_program(u32 index) {
  return index < s_native_catalog_count ? s_native_catalog[index].program : nullptr;
}
NativeHostCapability* native_runtime_capability() { return s_native_runtime; }

// --- capability checks

// What a callback between begin and end checks: the capability heads the stack, is
// active, and the binding it was made for (serial, generation, image) still stands.
// Begin ran the whole binding test for this step, and nothing that replaces a binding
// (a clear, a registration, a bind) is allowed while a block runs, so these compares
// catch a stale capability on its first use.
//
// The binding's own serial and generation need no compare here: an active capability
// was begun, so its serial and generation were the binding's then, and the binding
// keeps them while any block runs (a bind is refused and a clear is fatal meanwhile).
// Its serial and generation against the current ones are what a clear, a registration
// or a new state generation changes. (The program needs no test of its own: begin
// admitted the step under a bound program, and only a clear, which moves the serial,
// leaves none.)
[[gnu::always_inline]] static inline bool capability_current(const NativeHostCapability* cap) {
  const NativeProgramBinding& b = s_native_program;
  if (!cap || cap != s_native_runtime || !cap->active) return false;
  return ((cap->binding_serial ^ g_native_binding_serial) | (cap->generation ^ RtlStateGeneration()) |
          ((uintptr_t)g_rom ^ (uintptr_t)b.image)) == 0;
}

[[gnu::always_inline]] static inline void require_capability(const NativeHostCapability* cap, const CpuState* cpu) {
  if (!capability_current(cap) || cpu != cap->cpu) native_block_fatal("expired-native-capability");
}

[[gnu::always_inline]] static inline bool entry_in_table(const NativeBlockProgram& p, const NativeBlockInstruction* entry) {
  if (!entry || !p.instructions) return false;
  const char* base = (const char*)p.instructions;
  const char* at = (const char*)entry;
  if (at < base) return false;
  u64 bytes = (u64)(at - base);
  return bytes % sizeof(NativeBlockInstruction) == 0 && bytes / sizeof(NativeBlockInstruction) < p.instruction_count;
}

// Entries whose addresses were found mapped to their ROM bytes, for the binding of
// the given serial. Only plain LoROM and HiROM boards are remembered: their mapping
// is fixed for the cartridge (the binding keeps the cartridge), where other boards
// switch banks at run time and are asked every time.
struct MappingCache {
  u64 serial;
  const Cart* cart;
  const NativeBlockInstruction* entries[4096];
};
static MappingCache s_mapping_cache;

// An entry the cache does not hold. On a plain LoROM or HiROM board (the console's)
// each byte is first looked up by the board's formula; where it answers for every
// byte and each lands at its place from the entry's offset, the bus's own mapping
// test would answer the same (the formula agrees with it wherever it answers), and a
// byte the formula maps elsewhere is refused by both. Anything else asks the bus.
// Where the formula answers for the first byte, the last one still lies in its bank
// and the image holds all of them from the first one's place on, the formula puts
// them one after the other (the bank's $8000-$FFFF half maps in one piece before the
// image's mask wraps it), so the first byte's look stands for every byte's.
[[gnu::noinline]] static bool rom_mapping_miss(const NativeBlockInstruction* entry, Cart* cart, bool fixed, u64 slot) {
  bool plain = fixed && entry->length >= 1 && entry->length <= 4 && cart->rom;
  const u32 pc = entry->pc24 & 0xFFFFFF;
  const u8* first = plain ? cart_plain_rom_ptr(cart, (u8)(pc >> 16), (u16)pc) : nullptr;
  if (first && (pc & 0xFFFF) + entry->length - 1 <= 0xFFFF &&
      (u64)(first - cart->rom) + entry->length <= cart->romSize) {
    if ((u64)(first - cart->rom) != (u64)entry->rom_offset) return false;
  } else {
    for (u32 i = 0; plain && i < entry->length; i++) {
      const u8* at = cart_plain_rom_ptr(cart, (u8)(pc >> 16), (u16)(pc + i));
      if (!at) plain = false;
      else if ((u64)(at - cart->rom) != (u64)entry->rom_offset + i) return false;
    }
  }
  if (!plain && !cpu_aot_rom_mapping_matches(pc, entry->rom_offset, entry->length)) return false;
  if (fixed) {
    const NativeProgramBinding& b = s_native_program;
    MappingCache& mc = s_mapping_cache;
    if (mc.serial != b.serial_at_bind || mc.cart != cart) {
      std::memset(mc.entries, 0, sizeof mc.entries);
      mc.serial = b.serial_at_bind;
      mc.cart = cart;
    }
    mc.entries[slot] = entry;
  }
  return true;
}

// kBound: the binding test has just held, so the console's cartridge is the bound one.
template <bool kBound = false>
[[gnu::always_inline]] static inline bool rom_mapping_matches(const NativeBlockInstruction* entry) {
  const NativeProgramBinding& b = s_native_program;
  Cart* cart = b.cart;
  const MappingCache& mc = s_mapping_cache;
  const u64 slot = ((uintptr_t)entry / sizeof(NativeBlockInstruction)) % 4096;
  const bool fixed = (kBound || (cart && g_snes && g_snes->cart == cart)) &&
                     (cart->type == kCartLoRom || cart->type == kCartHiRom);
  if (fixed && mc.serial == b.serial_at_bind && mc.cart == cart && mc.entries[slot] == entry) [[likely]]
    return true;
  return rom_mapping_miss(entry, cart, fixed, slot);
}

// kFound: the entry is the step's own find in the program's table, whose record the
// binding test has just found unchanged, so it is an element of the bound table, found
// for the key of the record's mode. In a table the process cannot write, such an entry
// is one registration accepted (its profile the program's, its shape, its mode flags
// 0 or 1 and its bytes inside the ROM, whose size the binding keeps), so its key is
// its fields and its mode is the record's: the entry's own tests hold.
template <bool kFound = false>
[[gnu::always_inline]] static inline bool admit_checks(NativeHostCapability* user, const NativeBlockProgram* program,
                                                       CpuState* cpu, const NativeBlockInstruction* entry) {
  const NativeProgramBinding& b = s_native_program;
  if (!user) return false;
  const bool checked = user->binding_checked != 0;
  user->binding_checked = 0;
  if ((!checked && !native_runtime_bound()) || cpu != &g_cpu || program != g_native_binding_program) return false;
  if (user->cpu != &g_cpu || g_cpu.wram != g_ram) return false;
  if (user->binding_serial != g_native_binding_serial || user->generation != RtlStateGeneration()) return false;
  if (kFound && b.table_fixed) return true;
  if (!kFound && !entry_in_table(b.copy, entry)) return false;
  if (entry->profile != b.copy.profile || !entry_shape_ok(*entry)) return false;
  if (entry->m != g_cpu.m || entry->x != g_cpu.x || entry->e != g_cpu.e) return false;
  return (u64)entry->rom_offset + entry->length <= b.rom_size;
}

template <bool kFound = false>
[[gnu::always_inline]] static inline bool admit_step(NativeHostCapability* user, const NativeBlockProgram* program,
                                                     CpuState* cpu, const NativeBlockInstruction* entry) {
  bool ok = admit_checks<kFound>(user, program, cpu, entry);
  if (user) user->admitted = ok ? entry : nullptr;
  return ok;
}

bool native_host_admit(NativeHostCapability* user, const NativeBlockProgram* program, CpuState* cpu,
                       const NativeBlockInstruction* entry) {
  return admit_step(user, program, cpu, entry);
}

// The instruction's bytes as one word and the mask of those of its length (1 to 4).
static inline u32 entry_bytes_word(const NativeBlockInstruction* entry) {
  u32 want;
  std::memcpy(&want, entry->bytes, 4);
  return want;
}
static inline u32 entry_bytes_mask(const NativeBlockInstruction* entry) {
  return 0xFFFFFFFFu >> (8 * (4 - entry->length));
}
// Whether the instruction's bytes can be read from the image as one word: four bytes
// from its offset lie in the image.
static inline bool entry_bytes_whole(const NativeBlockInstruction* entry) {
  return (u64)entry->rom_offset + 4 <= s_native_program.rom_size;
}
// The word at `at` holds `want` in the bytes of `mask`.
[[gnu::always_inline]] static inline bool word_holds(const u8* at, u32 want, u32 mask) {
  u32 have;
  std::memcpy(&have, at, 4);
  return ((have ^ want) & mask) == 0;
}

// The bound image holds the instruction's bytes at its ROM offset (admission saw the
// offset and length inside the image, the length at 1 to 4).
[[gnu::always_inline]] static inline bool entry_bytes_in_image(const NativeBlockInstruction* entry) {
  const u8* image = s_native_program.image + entry->rom_offset;
  if (entry_bytes_whole(entry)) return word_holds(image, entry_bytes_word(entry), entry_bytes_mask(entry));
  for (u32 i = 0; i < entry->length; i++)
    if (image[i] != entry->bytes[i]) return false;
  return true;
}

// The mapping test of an admitted entry: its address maps to its ROM offset and the
// image holds its bytes there.
template <bool kBound = false>
[[gnu::always_inline]] static inline bool entry_mapped(const NativeBlockInstruction* entry) {
  return rom_mapping_matches<kBound>(entry) && entry_bytes_in_image(entry);
}

bool native_host_mapping(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry) {
  // The admission the step just made for this entry stands; anything else is checked.
  const bool admitted = user && entry && user->admitted == entry && !user->active;
  if (user) user->admitted = nullptr;
  if (!admitted && !admit_checks(user, g_native_binding_program, cpu, entry)) return false;
  user->mapped = nullptr;
  if (!entry_mapped(entry)) return false;
  user->mapped = entry;
  return true;
}

// The work-RAM read context of an instruction at `pc24` on `cpu`: the address, S and Y
// as one word, PB, m, x, e, the engine flag 1 and the reserved bytes 0 as another (m,
// x and e stand side by side in the CPU record as in the context).
static_assert(offsetof(WramReadContext, S) == 4 && offsetof(WramReadContext, Y) == 6 &&
                  offsetof(WramReadContext, PB) == 8 && offsetof(WramReadContext, m) == 9 &&
                  offsetof(WramReadContext, x) == 10 && offsetof(WramReadContext, e) == 11 &&
                  offsetof(WramReadContext, engine) == 12 && offsetof(WramReadContext, reserved) == 13 &&
                  sizeof(WramReadContext) == 16 &&
                  offsetof(CpuState, x) == offsetof(CpuState, m) + 1 && offsetof(CpuState, e) == offsetof(CpuState, m) + 2,
              "the context is written as two words");
// The second word of PB and the word holding m, x and e in its low three bytes.
[[gnu::always_inline]] static inline u64 wram_context_high(u8 pb, u32 mxe) {
  return (u64)pb | (u64)(mxe & 0xFFFFFF) << 8 | 1ull << 32;
}
// The context of `pc24` and cpu's S and Y with the second word `hi`.
[[gnu::always_inline]] static inline WramReadContext wram_context_with(u32 pc24, const CpuState& cpu, u64 hi) {
  const u64 lo = (u64)(pc24 & 0xFFFFFF) | (u64)cpu.S << 32 | (u64)cpu.Y << 48;
  WramReadContext ctx;
  std::memcpy(reinterpret_cast<char*>(&ctx), &lo, 8);
  std::memcpy(reinterpret_cast<char*>(&ctx) + 8, &hi, 8);
  return ctx;
}
[[gnu::always_inline]] static inline WramReadContext wram_context_of(u32 pc24, const CpuState& cpu) {
  u32 mxe;
  std::memcpy(&mxe, &cpu.m, 4);
  return wram_context_with(pc24, cpu, wram_context_high(cpu.PB, mxe));
}

// Begin's work once its tests hold, `f` the entry's fetch and `fetch_master` the fetched
// bytes' master cycles (native_fetch_master of the entry's address and fetched
// bytes), which it returns; `context` is the work-RAM read context it installs
// (wram_context_of the entry's address and the record).
// kBound: the binding test has just held (the console and its cartridge are the bound ones).
// kPlain: and the bound cartridge is a plain board without a coprocessor (a kept step's,
// binding_keeps_steps), so no SA-1 latch.
template <bool kBound = false, bool kPlain = false>
[[gnu::always_inline]] static inline u64 begin_checked(NativeHostCapability* user, const NativeBlockInstruction* entry,
                                                       const NativeFetch& f, u64 fetch_master,
                                                       const WramReadContext& context) {
  static_assert(kBound || !kPlain, "a plain cartridge is known only under the binding just tested");
  user->mapped = nullptr;
  user->entry = entry;
  user->active = 1;
  user->accesses = 0;
  // The block's fetches are charged by the step, not read: the bus keeps the address
  // of the instruction's last byte as the fetch would leave it.
  if (kBound || (g_snes && g_snes->cart)) {
    Cart* cart = g_snes->cart;
    cart->cpuBusAddress = f.last_pc24;
    // The SA-1 answers every ROM fetch: its bus latch keeps the last fetched byte.
    if (!kPlain && cart->type == kCartSa1 && cart->sa1) cart->sa1->latch = f.last_byte;
  }
  user->outer = s_native_runtime;
  s_native_runtime = user;
  user->saved_cur_pc = g_interp816_cur_pc;
  g_interp816_cur_pc = entry->pc24 & 0xFFFFFF;
  // The bus's access tally follows the block as it follows an interpreted
  // instruction (the fetched bytes, then every data access); the block's time itself
  // is what the step commits.
  user->saved_bus_timing = g_bridge_bus.timing_active;
  g_bridge_bus.bus_cycles = f.bytes;
  g_bridge_bus.bus_master = fetch_master;
  g_bridge_bus.timing_active = 1;
  user->saved_idle_poll = interp_bridge_idle_poll_now();
  interp_bridge_set_idle_poll_now(interp_bridge_idle_poll_pc_fast(entry->pc24) ? 1 : 0);
  user->wram_context = context;
  user->previous_context = cpu_swap_wram_read_context(&user->wram_context);
  return fetch_master;
}
template <bool kBound = false>
[[gnu::always_inline]] static inline u64 begin_checked(NativeHostCapability* user, const NativeBlockInstruction* entry,
                                                       const NativeFetch& f) {
  return begin_checked<kBound>(user, entry, f, native_fetch_master(entry->pc24, f.bytes),
                               wram_context_of(entry->pc24, g_cpu));
}

[[gnu::always_inline]] static inline u64 begin_step(NativeHostCapability* user, CpuState* cpu,
                                                    const NativeBlockInstruction* entry, u64 master) {
  const bool mapped = user && entry && user->mapped == entry && !user->active;
  if (user) user->mapped = nullptr;
  if (!user || user->active || g_cpu.master_clock != master || (!mapped && !native_host_mapping(user, cpu, entry)))
    native_block_fatal("invalid-native-begin");
  return begin_checked(user, entry, native_fetch_of(entry));
}

void native_host_begin(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry, u64 master) {
  begin_step(user, cpu, entry, master);
}

u8 native_host_read8(NativeHostCapability* user, CpuState* cpu, u32 address24) {
  require_capability(user, cpu);
  user->accesses++;
  return bridge_bus_read(cpu, address24);
}

void native_host_write8(NativeHostCapability* user, CpuState* cpu, u32 address24, u8 value) {
  require_capability(user, cpu);
  user->accesses++;
  bridge_bus_write(cpu, address24, value);
}

u32 native_host_speed(NativeHostCapability* user, u32 address24) {
  if (!capability_current(user)) native_block_fatal("expired-native-capability");
  return cpu_region_speed(address24);
}

bool native_host_read16(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16* out) {
  require_capability(user, cpu);
  if (!out) native_block_fatal("null-native-word-result");
  user->accesses++;
  return bridge_bus_read_word(cpu, low, high, out);
}

bool native_host_write16(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16 value, bool reversed) {
  require_capability(user, cpu);
  user->accesses++;
  return bridge_bus_write_word(cpu, low, high, value, reversed);
}

static void coverage_hit(const NativeBlockInstruction* entry) {
  NativeCoverageRecord* rec = s_native_coverage_active;
  if (!rec) return;
  const NativeProgramBinding& b = s_native_program;
  if (rec->program != g_native_binding_program || !entry_in_table(b.copy, entry) || !rec->rows ||
      rec->row_count != b.copy.instruction_count)
    coverage_fatal("completed-index");
  u64 index = (u64)(entry - b.copy.instructions);
  NativeCoverageRow& row = rec->rows[index];
  if (row.pc24 != entry->pc24 || row.profile != entry->profile || row.m != entry->m || row.x != entry->x ||
      row.e != entry->e)
    coverage_fatal("completed-key");
  if (row.hits == ~0ull || rec->total_hits == ~0ull || g_native_coverage_process_hits == ~0ull)
    coverage_fatal("hit-overflow");
  row.hits++;
  rec->total_hits++;
  g_native_coverage_process_hits++;
}

template <bool kPlain = false>
[[gnu::always_inline]] static inline void commit_work(const NativeBlockInstruction* entry, u64 added_master);

// ran_anything false: the block made no data access since begin, so nothing but the
// step has run since then: the capability test, the entry begun and the clock (the
// step has just added the block's time to the clock begin saw) have the answers they
// had there, and only the committed flag, which begin does not look at, is tested.
// kPlain: the step began as begin_checked<true, true> (on a plain board without a
// coprocessor, the binding just tested); with nothing run since, that cartridge is
// still the console's.
template <bool kPlain = false>
[[gnu::always_inline]] static inline void commit_step(NativeHostCapability* user, CpuState* cpu,
                                                      const NativeBlockInstruction* entry, u64 start_master,
                                                      u64 added_master, bool ran_anything = true) {
  if (ran_anything) {
    require_capability(user, cpu);
    if (user->entry != entry || user->committed || g_cpu.master_clock < start_master + added_master)
      native_block_fatal("invalid-native-commit");
  } else if (user->committed) {
    native_block_fatal("invalid-native-commit");
  }
  user->committed = 1;
  if (kPlain && !ran_anything) commit_work<true>(entry, added_master);
  else commit_work(entry, added_master);
}

// What commit does once its tests hold. kPlain: the console's cartridge is known to
// have no coprocessor.
template <bool kPlain>
[[gnu::always_inline]] static inline void commit_work(const NativeBlockInstruction* entry, u64 added_master) {
  bridge_commit_console<kPlain>(&g_cpu, added_master);
  g_native_only_bridge_stats.generated_native_opcodes++;
  if (s_native_coverage_active) coverage_hit(entry);
}

void native_host_commit(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry,
                        u64 start_master, u64 added_master, u8 wrote) {
  (void)wrote;
  commit_step(user, cpu, entry, start_master, added_master);
}

[[gnu::always_inline]] static inline void end_work(NativeHostCapability* user);

[[gnu::always_inline]] static inline void end_step(NativeHostCapability* user, CpuState* cpu,
                                                   const NativeBlockInstruction* entry) {
  require_capability(user, cpu);
  if (user->entry != entry || !user->committed) native_block_fatal("invalid-native-end");
  end_work(user);
}

// What end does once its tests hold: what begin saved goes back.
[[gnu::always_inline]] static inline void end_work(NativeHostCapability* user) {
  cpu_swap_wram_read_context(user->previous_context);
  g_interp816_cur_pc = user->saved_cur_pc;
  g_bridge_bus.timing_active = user->saved_bus_timing;
  interp_bridge_set_idle_poll_now(user->saved_idle_poll);
  user->active = 0;
  s_native_runtime = user->outer;
}

void native_host_end(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry) {
  end_step(user, cpu, entry);
}

NativeBlockBus native_host_bus(NativeHostCapability* user) {
  return NativeBlockBus{user,
                        native_host_admit,
                        native_host_mapping,
                        native_host_read8,
                        native_host_write8,
                        native_host_speed,
                        native_host_begin,
                        native_host_commit,
                        native_host_end,
                        native_host_read16,
                        native_host_write16};
}

static NativeBlockContext s_host_context{native_host_bus(nullptr), nullptr, 0, 0, 0, 0, 0, 0};

// The run loop's own capability and table (below, with the steps they take) and the
// keeping of a loop of one instruction, which the host's end looks for.
static NativeHostCapability s_run_cap;
static const NativeBlockBus s_run_bus = native_host_bus(&s_run_cap);
[[gnu::noinline]] static void keep_repeat(const CpuState* cpu, const NativeBlockInstruction* e, u32 cycles);

// An entry the run loop's own step keeps (below, with the keeping), with its fetched
// bytes' master cycles as native_fetch_master worked them out under the memory speed
// g_memsel then had: the fetch time is a function of the address, the bytes fetched
// and that speed alone, so under the same speed it is that time again. And the image
// test's constants (entry_bytes_in_image): where its bytes lie in the bound image,
// whether they are read as one word and that word and mask; the image and its size
// are the binding's, which the entry is taken under only while it stands as it was.
// And the second word of its work-RAM read context: the entry is taken only in its
// own bank and mode, so PB, m, x and e are its own.
struct KeptSlot {
  const NativeBlockInstruction* entry;  // null: none kept
  u64 fetch_master;
  const u8* at;
  u32 want, mask;
  u8 memsel;
  u8 whole;
  NativeFetch fetch;  // native_fetch_of the entry
  u64 context_high;   // wram_context_high of the entry's bank and mode
};
// The kept form of an entry of the binding in force, under the memory speed in force.
[[gnu::always_inline]] static inline KeptSlot kept_slot_of(const NativeBlockInstruction* e) {
  const NativeFetch f = native_fetch_of(e);
  u32 mxe;
  std::memcpy(&mxe, &e->m, 4);
  return KeptSlot{e,
                  native_fetch_master(e->pc24, f.bytes),
                  s_native_program.image + e->rom_offset,
                  entry_bytes_word(e),
                  entry_bytes_mask(e),
                  g_memsel,
                  entry_bytes_whole(e) ? (u8)1 : (u8)0,
                  f,
                  wram_context_high((u8)(e->pc24 >> 16), mxe)};
}
// The kept entry's fetch time under the memory speed in force, and its image test.
[[gnu::always_inline]] static inline u64 kept_fetch_master(const KeptSlot& k, u32 fetched) {
  return k.memsel == g_memsel ? k.fetch_master : native_fetch_master(k.entry->pc24, fetched);
}
[[gnu::always_inline]] static inline bool kept_bytes_in_image(const KeptSlot& k) {
  return k.whole ? word_holds(k.at, k.want, k.mask) : entry_bytes_in_image(k.entry);
}

// The calls of a step through the host's own table, made here in place. Admission
// takes the entry for an element of the bound table (the step found it there), and
// mapping takes the admission just made. The speed slot's answers for the fetched
// bytes are the fetch time begin has just worked out (native_fetch_master), and the
// capability test that slot makes holds by then: admit (or the run loop, just before)
// has tested the binding, and begin sets only the capability, its stack and the flags
// it saves. For the same reason begin need not ask for the mapping again, and
// commit's capability, entry and clock tests are made only when the block made data
// accesses (whatever they reach may have run anything).
struct HostCalls {
  static constexpr bool kHostTable = true;
  NativeHostCapability* user;
  // The kept form of the entry begun (null: none). A kept entry's binding keeps steps
  // (binding_keeps_steps), so its begin and commit are a plain board's without a
  // coprocessor.
  const KeptSlot* kept = nullptr;
  // The block's context. A step begun while no block runs takes the one kept here,
  // whose table already holds the host's slots (the step's table is the host's own):
  // only its capability is set. A step inside a running block (a data access that
  // ran guest code) takes a copy of its own, as the outer block still uses the kept one.
  [[gnu::always_inline]] NativeBlockContext& context(NativeBlockContext& local, const NativeBlockBus* bus) const {
    if (s_native_runtime) {
      local.bus = *bus;
      return local;
    }
    s_host_context.bus.user = bus->user;
    return s_host_context;
  }
  [[gnu::always_inline]] bool admit(const NativeBlockProgram* p, CpuState* c, const NativeBlockInstruction* e) const {
    return admit_step<true>(user, p, c, e);
  }
  [[gnu::always_inline]] NativeFetch fetch(const NativeBlockInstruction* e) const {
    return kept ? kept->fetch : native_fetch_of(e);
  }
  [[gnu::always_inline]] bool mapping(CpuState* c, const NativeBlockInstruction* e) const {
    if (user->active) return native_host_mapping(user, c, e);
    user->admitted = nullptr;
    user->mapped = nullptr;
    // (Admission has just tested the binding.)
    if (!entry_mapped<true>(e)) return false;
    user->mapped = e;
    return true;
  }
  [[gnu::always_inline]] u64 begin(CpuState*, const NativeBlockInstruction* e, u64 master,
                                   const NativeFetch& f) const {
    // Mapping has just accepted e for this inactive capability (an active one was
    // refused there or is refused here, before anything else, as begin_step does).
    if (user->active || g_cpu.master_clock != master) native_block_fatal("invalid-native-begin");
    const u64 fetch = kept ? kept_fetch_master(*kept, f.bytes) : native_fetch_master(e->pc24, f.bytes);
    const WramReadContext context =
        kept ? wram_context_with(e->pc24, g_cpu, kept->context_high) : wram_context_of(e->pc24, g_cpu);
    return (kept ? begin_checked<true, true>(user, e, f, fetch, context) : begin_checked<true>(user, e, f, fetch, context)) -
           6ull * f.bytes;
  }
  [[gnu::always_inline]] void commit(CpuState* c, const NativeBlockInstruction* e, u64 start, u64 added, u8) const {
    const bool ran_anything = user->accesses != 0 || c != user->cpu;
    if (kept) commit_step<true>(user, c, e, start, added, ran_anything);
    else commit_step(user, c, e, start, added, ran_anything);
  }
  // Commit has just run on this capability with this entry and record (its tests
  // refuse any other record), so end's entry and commit tests hold. Since the last
  // capability test (commit's after a block with data accesses, admission's before
  // one without) only commit's own work has run: the console, the coprocessors and
  // the audio time brought up to the clock, which neither clear, register nor bind
  // programs, load states or replace the image. So the test would answer as it did.
  [[gnu::always_inline]] void end(CpuState* c, const NativeBlockInstruction* e) const {
    end_work(user);
    // The run loop's own step (its context the kept one) at a loop of one instruction.
    if (user == &s_run_cap && s_host_context.next_pc24 == e->pc24 && !s_native_runtime && user->accesses == 0)
        [[unlikely]]
      keep_repeat(c, e, s_host_context.cycles);
  }
};

[[gnu::hot]] void native_host_step(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                                   CpuState* cpu, const NativeStepLocation* location, u64 budget) {
  nb69_step_with(result, program, bus, cpu, location, budget, HostCalls{bus->user});
}

// --- counters

void interp_bridge_native_only_stats_get(NativeOnlyBridgeStats* out) {
  if (!out) return;
  *out = g_native_only_bridge_stats;
  out->source_native_opcodes = g_bridge_bus.source_opcodes;
  out->interrupt_native_opcodes = g_bridge_bus.interrupt_opcodes;
}

void native_only_bridge_summary() {
  u64 st[kInterp816StatCount];
  interp816_runtime_stats_get(st);
  auto sum = [&](int row) {
    u64 s = 0;
    for (int col = 1; col < kInterp816StatColumns; col++) s += st[row * kInterp816StatColumns + col];
    return (unsigned long long)s;
  };
  NativeOnlyBridgeStats c;
  interp_bridge_native_only_stats_get(&c);
  unsigned long long unqualified = c.generic_cooperative_branch_activations + c.generic_canonical_state_repairs +
                                   c.dp_wait_loop_skips + c.vblank_fast_forwards + c.idle_replays;
  std::fprintf(stderr,
               "[native-only] summary schema=1 strict=1 interpreted_opcodes=%llu completed_opcodes=%llu "
               "runtime_invocations=%llu unqualified_replay_activations=%llu generic_accelerations_bypassed=%llu "
               "blocked_events=%llu bridge_uncovered_attempts=%llu source_native_opcodes=%llu "
               "interrupt_native_opcodes=%llu generated_native_opcodes=%llu "
               "generic_cooperative_branch_activations=%llu generic_canonical_state_repairs=%llu\n",
               sum(kInterp816StatDispatches), sum(kInterp816StatCompleted), sum(kInterp816StatInvocations),
               unqualified, (unsigned long long)c.generic_accelerations_bypassed, sum(kInterp816StatBlocked),
               (unsigned long long)c.bridge_uncovered_attempts, (unsigned long long)c.source_native_opcodes,
               (unsigned long long)c.interrupt_native_opcodes, (unsigned long long)c.generated_native_opcodes,
               (unsigned long long)c.generic_cooperative_branch_activations,
               (unsigned long long)c.generic_canonical_state_repairs);
}

// --- the generated programs' step

[[gnu::noinline]] static void native_table_step(NativeStepResult* result, const NativeBlockProgram* program,
                                                const NativeBlockBus* bus, CpuState* cpu,
                                                const NativeStepLocation* location, u64 budget) {
  nb69_step_with(result, program, bus, cpu, location, budget, Nb69TableCalls{bus});
}

void native_generated_step(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                           CpuState* cpu, const NativeStepLocation* location, u64 budget) {
  if (bus && native_host_bus_is_own(bus)) native_host_step(result, program, bus, cpu, location, budget);
  else native_table_step(result, program, bus, cpu, location, budget);
}

[[gnu::hot]] void native_prepared_step(NativeStepResult* result, const NativeBlockProgram* program,
                                       const NativeBlockBus* bus, CpuState* cpu, u32 pc24) {
  nb69_step_prepared(result, program, bus, cpu, pc24, HostCalls{bus->user});
}

// --- the run loop's step

// The registers go to the CPU record and back by the word-wide copies, and P is packed
// from the flag bytes by the mode check's own packing. That packing equals
// cpu_state_pack_p whenever every flag byte is 0 or 1; a record with a byte above 1
// fails the step's mode check before P is looked at, so such a step declines and the
// record is put back whatever P held.
static_assert(offsetof(NativeStepResult, profile) == offsetof(NativeStepResult, next_pc24) + 4 &&
                  offsetof(NativeStepResult, refusal) == offsetof(NativeStepResult, status) + 4 &&
                  offsetof(NativeStepResult, x) == offsetof(NativeStepResult, m) + 1 &&
                  offsetof(NativeStepResult, e) == offsetof(NativeStepResult, m) + 2,
              "the result's checks read adjacent fields as words");

// The capability of the outermost native step (s_run_cap, with its table s_run_bus,
// both above). The table is made once (native_host_bus, so the step still finds its
// own callbacks) and a step sets only what a fresh capability holds at admission: cpu,
// generation and serial, the binding just tested, and entry, active, committed,
// admitted, mapped and accesses cleared. The rest (the saved flags and bus tally, the
// work-RAM context and the outer link) is written by begin before anything reads it.
// A step taken inside a block's bus access (a run nested in an active step) gets a
// record of its own, as every step did.
[[gnu::always_inline]] static inline void run_capability_reset(NativeHostCapability* cap) {
  cap->entry = nullptr;
  cap->cpu = &g_cpu;
  cap->generation = RtlStateGeneration();
  cap->binding_serial = native_binding_serial();
  cap->active = 0;
  cap->committed = 0;
  cap->admitted = nullptr;
  cap->mapped = nullptr;
  cap->binding_checked = 1;  // the run loop has just tested the binding
  cap->accesses = 0;
}

// Any other program's step (or a run on another record): P packed from the flag
// bytes, the location's mode the record's m, x and e with the reserved byte 0.
[[gnu::noinline]] static void run_program_step(NativeStepResult* res, const NativeBlockProgram* program,
                                               const NativeBlockBus* bus, CpuState* cpu, u32 pc) {
  cpu->P = nb69_pack_p(cpu);
  NativeStepLocation loc{pc, program->profile, cpu->m, cpu->x, cpu->e, 0};
  program->step(res, program, bus, &g_cpu, &loc, 0);
}

// The binding a step kept for later was admitted under: its program, the cartridge and
// image, the binding serials and the state generation, and the count of the binding's
// writes when it was last found so (s_binding_writes): while no write has been made
// since, only the program and the state generation can differ.
struct KeptBinding {
  const NativeBlockProgram* program = nullptr;  // null: nothing kept
  const Cart* cart = nullptr;
  const u8* image = nullptr;
  u64 serial = 0, serial_at_bind = 0, generation = 0;
  u64 writes = 0;
};

// Whether the bound `program`'s steps may be kept: its generated step, in a record and
// over a table the process cannot write (so the step stays the generated one), on a
// plain LoROM or HiROM board (whose address map is the cartridge's own) without a
// coprocessor (so a kept step's begin and commit need not look for one: a cartridge's
// board and coprocessors are those it was loaded with).
static bool binding_keeps_steps(const NativeBlockProgram* program) {
  const NativeProgramBinding& b = s_native_program;
  return program && program == g_native_binding_program && program->step == native_generated_step &&
         b.record_fixed && b.table_fixed && b.cart && (b.cart->type == kCartLoRom || b.cart->type == kCartHiRom) &&
         !cart_has_coprocessor(b.cart);
}
static KeptBinding binding_now(const NativeBlockProgram* program) {
  const NativeProgramBinding& b = s_native_program;
  return KeptBinding{program, b.cart, b.image, g_native_binding_serial, b.serial_at_bind, RtlStateGeneration(),
                     s_binding_writes};
}
// The kept binding's fields against the binding's, after a write to it: where they
// are the same the binding stands as it was, and the count of writes is taken again.
[[gnu::noinline]] static bool binding_holds_after_writes(KeptBinding& k, const NativeBlockProgram* program) {
  const NativeProgramBinding& b = s_native_program;
  if (program != g_native_binding_program ||
      ((k.serial ^ g_native_binding_serial) | (k.serial_at_bind ^ b.serial_at_bind) |
       ((uintptr_t)k.cart ^ (uintptr_t)b.cart) | ((uintptr_t)k.image ^ (uintptr_t)b.image)) != 0)
    return false;
  k.writes = s_binding_writes;
  return true;
}
// The kept binding is `program`'s, still bound as it was. Its program was the bound one
// and its fields the binding's when the count of writes was taken, so while the count
// stands they still are. (`program` is the run loop's step's, never null: a kept binding
// with none, which keeps nothing, is not it. The kept program's record cannot be
// written, binding_keeps_steps, so its step is still the generated one.)
[[gnu::always_inline]] static inline bool binding_holds(KeptBinding& k, const NativeBlockProgram* program) {
  if (program != k.program ||
      k.generation != RtlStateGeneration())
    return false;
  if (k.writes == s_binding_writes) [[likely]]
    return true;
  return binding_holds_after_writes(k, program);
}

// The run loop's last step of a loop of one instruction: a transfer to its own address
// that made no data access (JMP, JML, BRA or BRL to itself, or a branch to itself
// taken), with the registers it left. Met again at that address with those registers
// under the same binding, its look-up finds the same entry and its admission, mapping
// and mode tests answer as they did: each depends only on the entry (in a table the
// process cannot write), the registers, the binding, the instruction's bytes in the
// image (compared again) and the board's address map (kept only for the plain boards,
// whose map is the cartridge's own). Such a step goes straight to its begin, and from
// there on is the full step. The kept step stands until another takes its place: the
// registers are what is compared, so a loop left for an interrupt's handler and
// returned to repeats at once.
struct RepeatStep {
  KeptSlot kept;  // the entry null: none kept
  KeptBinding binding;
  u8 registers[12];  // A, X, Y, S, D, DB and PB, as the word copies take them
  u8 flags[9];       // m, x, e, n, v, z, c, i and d
  u32 cycles;        // the step's cycles
  u8 p;              // P packed from those flag bytes
  WramReadContext context;  // the work-RAM read context of the entry on those registers
};
static RepeatStep s_repeat;
u64 g_native_repeated_steps;
u64 g_native_kept_steps;

// The transfers that can reach their own address without a data access: JMP, JML, BRA
// and BRL, and the conditional branches (taken).
static bool is_self_transfer(u8 op) {
  switch (op) {
    case 0x4C: case 0x5C: case 0x80: case 0x82:
    case 0x10: case 0x30: case 0x50: case 0x70: case 0x90: case 0xB0: case 0xD0: case 0xF0:
      return true;
    default:
      return false;
  }
}

// At the end of a step of the run loop's own capability whose block left the PC where it
// found it (the step's record holds the registers it leaves, `cycles` its cycles).
[[gnu::noinline]] static void keep_repeat(const CpuState* cpu, const NativeBlockInstruction* e, u32 cycles) {
  const NativeBlockProgram* program = g_native_binding_program;  // the step's own: its admission found it so
  if (!is_self_transfer(e->bytes[0]) || !binding_keeps_steps(program)) return;
  RepeatStep& k = s_repeat;
  g_native_repeat_pc24 = e->pc24;
  k.kept = kept_slot_of(e);
  k.binding = binding_now(program);
  k.cycles = cycles;
  k.p = cpu->P;  // (the step's end packs P from the flag bytes the block left)
  k.context = wram_context_of(e->pc24, *cpu);
  // (The record's registers and flag bytes are the interpreter's, word for word.)
  std::memcpy(k.registers, &cpu->A, sizeof k.registers);
  std::memcpy(k.flags, &cpu->m, sizeof k.flags);
}

// Two byte runs of N bytes (8 < N <= 16) the same, compared as two words.
template <size_t N>
[[gnu::always_inline]] static inline bool same_words(const u8 (&kept)[N], const void* at) {
  static_assert(N > 8 && N <= 16, "two words");
  u64 a0, a1 = 0, b0, b1 = 0;
  std::memcpy(&a0, kept, 8);
  std::memcpy(&a1, kept + 8, N - 8);
  std::memcpy(&b0, at, 8);
  std::memcpy(&b1, static_cast<const u8*>(at) + 8, N - 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The kept step holds for a step at pc of this program on the interpreter's record r.
[[gnu::always_inline]] static inline bool repeat_holds(const NativeBlockProgram* program, const Interp816* r,
                                                       const CpuState* cpu, u32 pc) {
  RepeatStep& k = s_repeat;
  const NativeBlockInstruction* e = k.kept.entry;
  // (The binding first: the entry is looked at only in a table still bound.)
  if (!e || !binding_holds(k.binding, program)) return false;
  if (e->pc24 != pc || cpu != &g_cpu || g_cpu.wram != g_ram || s_native_runtime) return false;
  if (!same_words(k.registers, &r->A) || !same_words(k.flags, &r->m)) return false;
  // The instruction's bytes in the image, as the mapping test compares them.
  return kept_bytes_in_image(k.kept);
}

// The kept step again. What comes before its begin holds as repeat_holds has just
// found; its block changes no register (a transfer to its own address) and takes the
// cycles it took (the same instruction on the same registers), so of the step there
// remain its begin, its time (the fetch time as kept under the memory speed in force,
// worked out again under another), its commit's work and what its end puts back, on
// the run loop's own capability (its other fields as the last step's reset left them:
// the binding, the generation and the record are the ones repeat_holds has just
// compared).
[[gnu::noinline]] static NativeRunStep run_step_repeat(Interp816* r, CpuState* cpu) {
  const RepeatStep& k = s_repeat;
  const NativeBlockInstruction* e = k.kept.entry;
  NativeHostCapability* cap = &s_run_cap;
  sync_interp_to_cpu_words(r, cpu);
  cpu->P = k.p;  // (the flag bytes are the kept ones)
  const NativeFetch& f = k.kept.fetch;
  const u64 start = cpu->master_clock;
  const u64 fetch =
      begin_checked<true, true>(cap, e, f, kept_fetch_master(k.kept, f.bytes), k.context) - 6ull * f.bytes;
  cpu->instruction_start = start;
  cpu->open_bus = f.last_byte;
  cpu->cpu_cycles += k.cycles;
  const u64 added = 6ull * k.cycles + fetch;
  cpu->master_clock += added;
  cap->committed = 1;
  commit_work<true>(e, added);
  end_work(cap);
  g_native_repeated_steps++;
  return NativeRunStep{e, e->pc24};
}

// Entries the run loop's own step has performed, kept for the binding they were
// admitted under (its program, serials, state generation, cartridge and image), one
// slot for a few guest addresses (consecutive instructions fall in different slots).
// Kept only where the step's answers up to its begin depend on nothing but the
// entry, the registers and that binding: a table the process cannot write (so the
// look-up of the entry's address and mode finds the entry again, and admission holds
// for it) on a plain LoROM or HiROM board (whose address map is the cartridge's own,
// so the mapping test answers again as it did), with the instruction's bytes in the
// image compared again each time.
constexpr u32 kKeptSlots = 256;
struct KeptEntries {
  KeptBinding binding;
  KeptSlot slots[kKeptSlots];
};
static KeptEntries s_kept;
static inline u32 kept_slot(u32 pc24) { return (pc24 ^ pc24 >> 8) & (kKeptSlots - 1); }

// After a step of the run loop's own capability that performed `e` (found by the
// step's look-up for its address and mode, admitted and mapped) under the binding the
// capability was made for.
[[gnu::always_inline]] static inline void note_kept(const NativeHostCapability* cap, const NativeBlockProgram* program,
                                                    const NativeBlockInstruction* e) {
  KeptEntries& k = s_kept;
  if (binding_holds(k.binding, program) && cap->binding_serial == k.binding.serial &&
      cap->generation == k.binding.generation) [[likely]] {
    k.slots[kept_slot(e->pc24)] = kept_slot_of(e);
    return;
  }
  // A binding not kept yet: the table starts again for it, where it qualifies.
  if (!binding_keeps_steps(program) || cap->binding_serial != g_native_binding_serial ||
      cap->generation != RtlStateGeneration())
    return;
  std::memset(k.slots, 0, sizeof k.slots);
  k.binding = binding_now(program);
  k.slots[kept_slot(e->pc24)] = kept_slot_of(e);
}

// The kept form of the entry of a step at pc of `program` on the interpreter's record
// r, or null when the full step must answer: the binding is the kept one, no block
// runs, and the entry at pc's slot carries pc and the record's mode; the record
// passes the step's mode check (every flag byte 0 or 1, X and Y 8-bit with 8-bit index
// registers, emulation mode with m and x set and S in page 1) and P packed from its
// flag bytes the entry's P test; and the image holds the instruction's bytes.
[[gnu::always_inline]] static inline const KeptSlot* kept_entry(const NativeBlockProgram* program, const Interp816* r,
                                                              const CpuState* cpu, u32 pc, u8* p_out) {
  KeptEntries& k = s_kept;
  // (The binding first: an entry is looked at only in a table still bound.)
  if (!binding_holds(k.binding, program)) return nullptr;
  // (g_ram is an array: a record on it has work RAM.)
  if (cpu != &g_cpu || g_cpu.wram != g_ram || s_native_runtime) return nullptr;
  const KeptSlot& slot = k.slots[kept_slot(pc)];
  const NativeBlockInstruction* e = slot.entry;
  if (!e || e->pc24 != pc || (pc >> 16) != r->PBR) return nullptr;
  u64 flags;
  std::memcpy(&flags, &r->m, sizeof flags);
  u32 mode;
  std::memcpy(&mode, &e->m, sizeof mode);
  if (((flags ^ mode) & 0xFFFFFF) != 0) return nullptr;  // m, x and e the entry's
  if ((flags & 0xFEFEFEFEFEFEFEFEull) | (r->d & 0xFE)) return nullptr;
  if (r->x && (r->X | r->Y) > 0xFF) return nullptr;
  if (r->e && (!r->m || !r->x || (r->S >> 8) != 0x01)) return nullptr;
  const u8 p = (u8)(kNb69GatheredToP[(flags * 0x0102040810204080ull) >> 56] | r->d << 3);
  if ((p & e->p_mask) != e->p_expected) return nullptr;
  if (!kept_bytes_in_image(slot)) return nullptr;
  *p_out = p;
  return &slot;
}

// The kept entry's step: what the full step does from its begin on, on the run loop's
// own capability set as the full step leaves it after its mapping test.
[[gnu::always_inline]] static inline NativeRunStep run_step_kept_entry(const NativeBlockProgram* program, Interp816* r,
                                                           CpuState* cpu, u32 pc, const KeptSlot* kept, u8 p) {
  const NativeBlockInstruction* e = kept->entry;
  sync_interp_to_cpu_words(r, cpu);
  cpu->P = p;
  NativeHostCapability* cap = &s_run_cap;
  run_capability_reset(cap);
  cap->mapped = e;  // as admission and the mapping test leave it
  cap->binding_checked = 0;
  NativeStepResult res;
  const NativeStepLocation loc{pc, program->profile, cpu->m, cpu->x, cpu->e, 0};
  nb69_perform_admitted(&res, &s_run_bus, cpu, e, loc, HostCalls{cap, kept});
  sync_cpu_to_interp_words(cpu, r);
  g_native_kept_steps++;
  return NativeRunStep{cap->entry, res.next_pc24};
}

[[gnu::always_inline]] static inline NativeRunStep run_step_with(NativeHostCapability* cap, const NativeBlockBus* bus,
                                                                 const NativeBlockProgram* program, Interp816* r,
                                                                 CpuState* cpu, u32 pc) {
  // A declining step leaves the record as it found it, whatever it wrote there. The
  // host's own step declines only before its begin, by when it has written nothing
  // but the registers and flag bytes copied in and P: the record's first three words.
  // Any other program's step may have written anything: the whole record is kept.
  const bool prepared = program->step == native_generated_step && cpu == &g_cpu;
  constexpr size_t kRegisterBytes = offsetof(CpuState, wram);
  static_assert(kRegisterBytes == 24 && offsetof(CpuState, P) < kRegisterBytes &&
                    offsetof(CpuState, d) < kRegisterBytes && sizeof(CpuState) % 8 == 0,
                "the registers, the flag bytes and P lie in the record's first three words");
  u64 saved[sizeof(CpuState) / 8];
  if (prepared) [[likely]]
    std::memcpy(saved, cpu, kRegisterBytes);
  else
    std::memcpy(saved, cpu, sizeof(CpuState));
  sync_interp_to_cpu_words(r, cpu);
  run_capability_reset(cap);
  NativeStepResult res{};
  if (prepared) [[likely]] {
    // A generated program's step through the host's own table, on the record just
    // filled: the step takes the location and P from the record itself.
    nb69_step_prepared(&res, program, bus, cpu, pc, HostCalls{cap});
  } else {
    run_program_step(&res, program, bus, cpu, pc);
  }
  if (res.steps_done == 0) [[unlikely]] {
    if (cap->active || cap->committed) native_block_fatal("incomplete-native-result");
    std::memcpy(cpu, saved, prepared ? kRegisterBytes : sizeof(CpuState));
    return NativeRunStep{nullptr, 0};
  }
  // A step the host made itself built its result from the step it performed: one step,
  // status and refusal 0 (no block sets a status), the location's profile (the
  // program's), a 24-bit next PC (every block masks the PC it sets, and one that
  // repeats its instruction leaves the entry's address, which admission or
  // registration found 24-bit), the mode the block left in the record, and the
  // capability begun with that entry, committed and ended on every path that performs.
  // None of the checks below can fail for it.
  //
  // Any other program's result: its checks in one test, each term zero where its check
  // holds: steps done 1, the capability ended after its commit with an entry, status
  // and refusal 0, the program's profile, a 24-bit next PC, and the mode the record is
  // left in. The adjacent fields are read a word at a time: the next PC with the
  // profile, status with refusal, and m, x and e against the record's m, x and e.
  if (!prepared) {
    u64 pc_profile, status_refusal;
    u32 mode_res, mode_cpu;
    std::memcpy(&pc_profile, &res.next_pc24, 8);
    std::memcpy(&status_refusal, &res.status, 8);
    std::memcpy(&mode_res, &res.m, 4);
    std::memcpy(&mode_cpu, &cpu->m, 4);
    const u64 bad = ((pc_profile ^ (u64)program->profile << 32) >> 24) | status_refusal |
                    ((mode_res ^ mode_cpu) & 0xFFFFFF) | (res.steps_done ^ 1) | cap->active |
                    (u32)(cap->committed == 0) | (u32)(cap->entry == nullptr);
    if (bad) [[unlikely]]
      native_block_fatal("unsupported-native-result");
  }
  sync_cpu_to_interp_words(cpu, r);
  if (prepared && cap == &s_run_cap) note_kept(cap, program, cap->entry);
  return NativeRunStep{cap->entry, res.next_pc24};
}

// A step inside a block's bus access, on a capability and table of its own.
[[gnu::noinline]] static NativeRunStep run_step_nested(const NativeBlockProgram* program, Interp816* r, CpuState* cpu,
                                                       u32 pc) {
  NativeHostCapability cap{};
  const NativeBlockBus bus = native_host_bus(&cap);
  return run_step_with(&cap, &bus, program, r, cpu, pc);
}

// The full step on the run loop's own capability.
[[gnu::noinline]] static NativeRunStep run_step_own(const NativeBlockProgram* program, Interp816* r, CpuState* cpu,
                                                    u32 pc) {
  return run_step_with(&s_run_cap, &s_run_bus, program, r, cpu, pc);
}

// The step in full, on the run loop's own capability (or, inside a block's access, on
// one of its own).
[[gnu::hot]] NativeRunStep native_run_step_full(const NativeBlockProgram* program, Interp816* r, CpuState* cpu,
                                                u32 pc) {
  if (s_run_cap.active) [[unlikely]]
    return run_step_nested(program, r, cpu, pc);
  u8 p;
  if (const KeptSlot* kept = kept_entry(program, r, cpu, pc, &p)) [[likely]]
    return run_step_kept_entry(program, r, cpu, pc, kept, p);
  return run_step_own(program, r, cpu, pc);
}

// At the kept step's address: that step again where it holds, else the full step.
NativeRunStep native_run_step_kept(const NativeBlockProgram* program, Interp816* r, CpuState* cpu, u32 pc) {
  if (!s_run_cap.active && repeat_holds(program, r, cpu, pc)) return run_step_repeat(r, cpu);
  return native_run_step_full(program, r, cpu, pc);
}
