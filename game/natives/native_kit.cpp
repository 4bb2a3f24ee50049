// The natives' shared helpers that are not inline.
#include "game/natives/native_kit.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/bridge_bus.h"
#include "guest/cpu_bus.h"
#include "guest/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace native_kit {

bool switch_on(const char* value, SwitchRule rule) {
  switch (rule) {
    case SwitchRule::kAuto:
      return !value || std::strcmp(value, "auto") == 0 || std::strcmp(value, "on") == 0;
    case SwitchRule::kOn:
      return !value || std::strcmp(value, "on") == 0;
    case SwitchRule::kNotZero:
      return !value || std::strcmp(value, "0") != 0;
  }
  return false;
}

bool report_on(const char* value) { return value && std::strcmp(value, "1") == 0; }

void switches_read(Switches* s, const char* name, SwitchRule rule, const char* report_name, void (*report)()) {
  if (s->enabled >= 0) return;
  s->enabled = switch_on(std::getenv(name), rule) ? 1 : 0;
  s->report = report_on(std::getenv(report_name));
  if (s->report && !s->report_registered && report) {
    s->report_registered = true;
    std::atexit(report);
  }
}

u16 readm(CpuState* cpu, u32 address24) {
  if (cpu->m) return read8(cpu, address24);
  return read16(cpu, address24, same_bank(address24, 1));
}

void writem(CpuState* cpu, u32 address24, u16 value) {
  if (cpu->m) return write8(cpu, address24, (u8)value);
  write16(cpu, address24, same_bank(address24, 1), value);
}

void push(CpuState* cpu, u16 value) {
  write8(cpu, cpu->S, (u8)(value >> 8));
  cpu->S--;
  write8(cpu, cpu->S, (u8)value);
  cpu->S--;
}

u16 pull(CpuState* cpu) {
  cpu->S++;
  const u8 low = read8(cpu, cpu->S);
  cpu->S++;
  const u8 high = read8(cpu, cpu->S);
  return (u16)(high << 8 | low);
}

namespace {

bool walk_mapped(u32 first, u32 last) {
  for (u32 pc = first; pc <= last;) {
    const u32 n = last - pc + 1 < 4 ? last - pc + 1 : 4;
    if (!cpu_aot_rom_mapping_matches(pc, lorom_offset(pc), n)) return false;
    pc += n;
  }
  return true;
}

// What a board's ROM mapping follows from where it is fixed by the load: its type,
// image and battery RAM. SA-1 and S-DD1 boards (and unknown ones) move their banks
// at run time and are walked every time.
struct MappingIdentity {
  const Cart* cart;
  const u8* rom;
  const u8* ram;
  u32 rom_size, loads;
  i32 ram_size;
  u8 type;
  bool operator==(const MappingIdentity&) const = default;
};

bool fixed_mapping(const Cart* cart) {
  switch (cart->type) {
    case kCartLoRom: case kCartHiRom: case kCartCx4: case kCartDsp1: case kCartDsp1HiRom:
      return true;
    default:
      return false;
  }
}

// The answers of recent checks, by stretch, for the mapping of one board: a new
// board starts a new epoch, which no kept answer belongs to.
struct MappedMemo {
  u32 first, last, epoch;
  bool mapped;
};
MappedMemo s_mapped_memo[4096];
MappingIdentity s_memo_identity = {};
u32 s_memo_epoch = 0;

}  // namespace

bool board_mapping_fixed() {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  return cart && cart->rom && fixed_mapping(cart);
}

bool rom_code_mapped(u32 first, u32 last) {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  if (!cart || !cart->rom || !fixed_mapping(cart)) return walk_mapped(first, last);
  const MappingIdentity id{cart, cart->rom, cart->ram, cart->romSize, g_cart_loads, cart->ramSize, cart->type};
  if (!(id == s_memo_identity) || s_memo_epoch == 0) {
    s_memo_identity = id;
    s_memo_epoch++;
  }
  // Two places a stretch may be kept; a new answer takes a free one, else the second.
  const u32 h = first * 0x9E3779B1u ^ last * 0x85EBCA6Bu;
  MappedMemo* a = &s_mapped_memo[h >> 20];
  MappedMemo* b = &s_mapped_memo[(h >> 8) & 0xFFF];
  if (a->epoch == s_memo_epoch && a->first == first && a->last == last) return a->mapped;
  if (b->epoch == s_memo_epoch && b->first == first && b->last == last) return b->mapped;
  MappedMemo* m = a->epoch != s_memo_epoch ? a : b;
  *m = MappedMemo{first, last, s_memo_epoch, walk_mapped(first, last)};
  return m->mapped;
}

namespace {
// One kept registration a hook function (past the table's end a module's hooks are
// simply registered every time).
struct KeptRegistration {
  PreOpcodeHookFn fn;
  u32 removals;  // the registry's removal count when they were all registered
  std::vector<u32> pcs;
};
KeptRegistration s_kept[48];
KeptRegistration* kept_for(PreOpcodeHookFn fn, bool make) {
  for (KeptRegistration& k : s_kept) {
    if (k.fn == fn) return &k;
    if (!k.fn) {
      if (!make) return nullptr;
      k.fn = fn;
      return &k;
    }
  }
  return nullptr;
}
}  // namespace

bool registration_stands(const u32* pcs, u32 count, PreOpcodeHookFn fn) {
  const KeptRegistration* k = kept_for(fn, false);
  return k && k->removals == g_pre_opcode_hook_removals && k->pcs.size() == count &&
         std::memcmp(k->pcs.data(), pcs, count * sizeof *pcs) == 0;
}

void registration_keep(const u32* pcs, u32 count, PreOpcodeHookFn fn) {
  KeptRegistration* k = kept_for(fn, true);
  if (!k) return;
  k->removals = g_pre_opcode_hook_removals;
  k->pcs.assign(pcs, pcs + count);
}

void register_hooks(const u32* pcs, u32 count, PreOpcodeHookFn fn, bool abort_on_failure) {
  if (registration_stands(pcs, count, fn)) return;
  bool all = true;
  for (u32 i = 0; i < count; i++)
    if (!interp_bridge_add_pre_opcode_hook(pcs[i], fn)) {
      if (abort_on_failure) std::abort();
      all = false;
    }
  if (all) registration_keep(pcs, count, fn);
}

}  // namespace native_kit
