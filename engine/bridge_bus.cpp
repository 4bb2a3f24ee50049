// Bridge bus adapters, pending APU time and the native-source opcode API. Owns the
// bus accumulators, the epochs, the dynamic-read cache and the pending APU time; the
// bridge state block carries them. Main thread only; the APU lock guards every flush.
#include "engine/bridge_bus.h"

#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/snes.h"

// Carries the interpreter's memory accesses to the guest bus and keeps the accounts around them:
// cycles and master clocks while timing is active, epochs that show whether something was written
// or a polled value changed, and APU time not yet handed over. A read tries the plain ROM banks
// first, then takes one of three slower paths chosen by address class. An APU port access flushes
// the pending time before it touches the port, and a port write syncs once more afterwards. The
// runtime services decide how a flush is accounted, so they are replaced only through
// bridge_set_runtime_services, which also rebuilds the flags derived from them.
BridgeBusState g_bridge_bus;
// Moves by one for a byte write, a word write and a committed opcode that wrote, even if memory
// already held the value. It counts write operations, not changes.
u64 g_interp_bridge_write_epoch = 0;

// --- runtime services: the APU pacing of the runtime by default; the frame entry
// installs the DRAM refresh charge (and tests install their own pacing).

static void no_refresh_charge() {}

static const BridgeRuntimeServices kDefaultServices = {
    rtl_apu_absolute_periodic_enabled, rtl_apu_periodic_flush_threshold, rtl_apu_frame_timeline_active,
    rtl_apu_extended_frame_timing,     rtl_apu_port_queue_mapped,         rtl_sync_apu_to_cpu_locked,
    no_refresh_charge,                 &g_apu_last_sync_master,
};
BridgeRuntimeServices g_bridge_runtime_services = kDefaultServices;
static BridgeRuntimeServices& s_services = g_bridge_runtime_services;
// Derived from the services: whether the threshold function is the runtime's own, and where the
// last sync time is kept. It must be rebuilt with the table, or the flush test would go on reading
// the old clock.
BridgeFlushRule g_bridge_flush_rule = {true, &g_apu_last_sync_master};
// The runtime's own timeline tests are in force: the flush reads them without
// the calls through the services.
static bool s_runtime_timeline = true;
// The runtime's own services in every piece the flush uses: its catch-up on the
// timeline goes straight to the runtime's.
static bool s_runtime_flush = true;

// Starts again from the defaults and then takes over only the non-null members, so a partly filled
// table gets the runtime's functions for the rest. Nothing carries over from a table installed
// earlier.
void bridge_set_runtime_services(const BridgeRuntimeServices* services) {
  rtl_apu_settle_owed();  // (owed under the services in force until now)
  s_services = kDefaultServices;
  g_bridge_flush_rule = {true, s_services.last_sync_master};
  s_runtime_timeline = true;
  s_runtime_flush = true;
  // Null means the defaults, and the rule and both flags above already describe them.
  if (!services) return;
  if (services->absolute_periodic_enabled) s_services.absolute_periodic_enabled = services->absolute_periodic_enabled;
  if (services->periodic_flush_threshold) s_services.periodic_flush_threshold = services->periodic_flush_threshold;
  if (services->frame_timeline_active) s_services.frame_timeline_active = services->frame_timeline_active;
  if (services->extended_frame_timing) s_services.extended_frame_timing = services->extended_frame_timing;
  if (services->port_queue_mapped) s_services.port_queue_mapped = services->port_queue_mapped;
  if (services->sync_apu_to_cpu_locked) s_services.sync_apu_to_cpu_locked = services->sync_apu_to_cpu_locked;
  if (services->refresh_charge) s_services.refresh_charge = services->refresh_charge;
  if (services->last_sync_master) s_services.last_sync_master = services->last_sync_master;
  // Compared by address on the merged table, not on the argument: a member left null, or one
  // naming the runtime's own function, still counts as the runtime's.
  g_bridge_flush_rule = {s_services.periodic_flush_threshold == rtl_apu_periodic_flush_threshold,
                         s_services.last_sync_master};
  s_runtime_timeline = s_services.absolute_periodic_enabled == rtl_apu_absolute_periodic_enabled &&
                       s_services.frame_timeline_active == rtl_apu_frame_timeline_active &&
                       s_services.extended_frame_timing == rtl_apu_extended_frame_timing &&
                       s_services.port_queue_mapped == rtl_apu_port_queue_mapped;
  // The refresh charge and the flush threshold are left out because bridge_apu_flush calls
  // neither; replacing just those keeps the direct path.
  s_runtime_flush = s_runtime_timeline && s_services.sync_apu_to_cpu_locked == rtl_sync_apu_to_cpu_locked &&
                    s_services.last_sync_master == &g_apu_last_sync_master;
}

// --- switches (read once)

static int s_regwrite_diag = -1;
static int s_apu_port_diag = -1;
static int s_interp_noapu = -1;
static u32 s_port_write_reports;
static u32 s_port_read_reports;
static u16 s_port_read_last = 0xFFFF;
// Needed because 0xFFFF is also a possible port value: without this flag a first read of FFFF
// would look unchanged and go unreported.
static bool s_port_read_any;

// Only the presence of the variable counts, so a value of "0" switches it on too. The cache starts
// at -1 and is filled by the first call; later changes to the environment have no effect.
static bool env_once(int* cache, const char* name) {
  if (*cache < 0) *cache = std::getenv(name) ? 1 : 0;
  return *cache != 0;
}

// --- address classes

static Cart* current_cart() { return g_snes ? g_snes->cart : nullptr; }
static bool system_bank(u8 bank) { return !(bank & 0x40); }  // $00-$3F, $80-$BF

// Looks at the offset alone, so the caller must have settled the bank. $4212 is dynamic, while
// $4210 is not and only counts as a volatile read.
static bool dynamic_io(u16 addr) {
  return (addr >= 0x2134 && addr <= 0x217F) || (addr >= 0x3000 && addr <= 0x32FF) ||
         addr == 0x4016 || addr == 0x4017 || addr == 0x4212;
}

// Outside the system banks only an S-DD1 board makes an address dynamic. On other boards $00:0010
// is therefore dynamic, but the same work RAM byte reached as $7E:0010 is not.
[[gnu::always_inline]] static inline bool address_is_dynamic(u32 address24) {
  u8 bank = (u8)(address24 >> 16);
  u16 addr = (u16)address24;
  if (system_bank(bank)) return addr < 0x2000 || dynamic_io(addr);
  Cart* cart = current_cart();
  return cart && cart->type == kCartSdd1;
}
bool bridge_address_is_dynamic(u32 address24) { return address_is_dynamic(address24); }

// True where a repeated read can't be assumed to give the same byte. The order matters: work RAM
// is settled before the cartridge is asked, and system bank addresses from $8000 up fall through
// to the cartridge tests. With no cartridge the answer is the cautious one, volatile.
static bool read_is_volatile(u8 bank, u16 addr) {
  if (bank == 0x7E || bank == 0x7F) return false;
  if (system_bank(bank)) {
    if (addr < 0x2000) return false;
    if (addr < 0x8000) return true;
  }
  Cart* cart = current_cart();
  if (!cart) return true;
  if (cart->type == kCartSdd1 && bank >= 0xC0) return true;
  return cart_getRomPtr(cart, bank, addr) == nullptr;
}

// Different addresses can share a slot: $00:2140 and $00:4021 both fold to $61 before the modulo.
// That is why a slot stores the full address and cache_observe compares it.
u32 bridge_dynamic_cache_slot(u32 address24) {
  return (((address24 >> 16) & 0xFF) ^ ((address24 >> 8) & 0xFF) ^ (address24 & 0xFF)) % kBridgeDynamicCacheSlots;
}

// Moves the progress epoch unless the slot already holds this very address and value. A first read
// counts as progress, and so does each read of two addresses that keep evicting each other from
// one slot, even if neither value changes.
[[gnu::always_inline]] static inline void cache_observe(u32 address24, u8 value) {
  BridgeDynamicValue& slot = g_bridge_bus.dynamic_values[bridge_dynamic_cache_slot(address24)];
  if (slot.valid && slot.address == address24 && slot.value == value) return;
  slot.address = address24;
  slot.value = value;
  slot.valid = 1;
  g_bridge_bus.dynamic_progress_epoch++;
}

[[gnu::always_inline]] static inline void charge_access(u32 address24) {
  if (!g_bridge_bus.timing_active) return;
  g_bridge_bus.bus_cycles++;
  g_bridge_bus.bus_master += cpu_region_speed(address24);
}

// Runs after the write even when bridge_apu_flush found nothing pending and returned early, so the
// APU sync never depends on the pending time.
static void sync_apu_after_port_write() {
  if (!g_snes || !g_snes->apu) return;
  RtlApuLock();
  s_services.sync_apu_to_cpu_locked();
  RtlApuUnlock();
}

// --- adapters

// Everything but the plain-board ROM byte; out of line so the fast path stays small.
// Each class of address out of line on its own, so each saves only the registers it
// needs: the low work-RAM mirror (the stack, direct page), the other I/O registers
// ($2000-$5FFF) and the rest.
[[gnu::noinline]] static u8 bus_read_low_wram(CpuState* cpu, u32 address24) {
  // Dynamic, never volatile, no APU port, no ROM byte.
  charge_access(address24);
  g_bridge_bus.continuous_read_epoch++;
  // A dynamic read outside an idle poll moves this second epoch as well; one made during an idle
  // poll moves only continuous_read_epoch.
  if (!interp_bridge_idle_poll_now()) g_bridge_bus.idle_live_epoch++;
  u8 value = cpu_read8(cpu, (u8)(address24 >> 16), (u16)address24);
  cache_observe(address24, value);
  return value;
}

// Calls cpu_read_io directly, which relies on bus_read_general having passed only system bank
// offsets $2000-$5FFF. It makes no APU flush, so a port address must not be sent here.
[[gnu::noinline]] static u8 bus_read_io(CpuState* cpu, u32 address24) {
  // Volatile, no ROM byte, dynamic as dynamic_io says.
  const u16 addr = (u16)address24;
  charge_access(address24);
  g_bridge_bus.volatile_read_epoch++;
  const bool dynamic = dynamic_io(addr);
  if (dynamic) {
    g_bridge_bus.continuous_read_epoch++;
    if (!interp_bridge_idle_poll_now()) g_bridge_bus.idle_live_epoch++;
  }
  u8 value = cpu_read_io(cpu, (u8)(address24 >> 16), addr);
  if (dynamic) cache_observe(address24, value);
  return value;
}

[[gnu::noinline]] static u8 bus_read_other(CpuState* cpu, u32 address24) {
  u8 bank = (u8)(address24 >> 16);
  u16 addr = (u16)address24;
  charge_access(address24);
  u8 value = 0;
  // Tried before the volatile test because a plain ROM byte is not volatile. The dynamic test
  // still runs on it, since that one depends on the board and not on where the byte came from.
  bool have = (addr & 0x8000) && cpu_read8_plain_rom(cpu, bank, addr, &value);
  if (!have && read_is_volatile(bank, addr)) g_bridge_bus.volatile_read_epoch++;
  bool dynamic = address_is_dynamic(address24);
  if (dynamic) {
    g_bridge_bus.continuous_read_epoch++;
    if (!interp_bridge_idle_poll_now()) g_bridge_bus.idle_live_epoch++;
  }
  // The flush has to come before the read, or the port would show the APU as it was before the
  // pending time.
  if (bridge_apu_port(bank, addr)) bridge_apu_flush(cpu);
  if (!have) value = cpu_read8(cpu, bank, addr);
  if (dynamic) cache_observe(address24, value);
  return value;
}

[[gnu::always_inline]] static inline u8 bus_read_general(CpuState* cpu, u32 address24) {
  const u8 bank = (u8)(address24 >> 16);
  const u16 addr = (u16)address24;
  if (system_bank(bank) && addr < 0x2000) return bus_read_low_wram(cpu, address24);
  // APU ports are kept out because only bus_read_other flushes for them. $6000-$7FFF goes there
  // too, as do the upper halves that the fast path did not serve.
  if (system_bank(bank) && addr < 0x6000 && !bridge_apu_port(bank, addr)) return bus_read_io(cpu, address24);
  return bus_read_other(cpu, address24);
}

// Accounts for `count` reads that are not carried out; `value` must be what each of them would
// have returned. With timing active and a region speed of 6, 100 reads add 100 bus cycles and 600
// master clocks. Pending APU time is left as it is.
void bridge_bus_replay_port_read(CpuState* cpu, u32 address24, u8 value, u64 count) {
  if (count == 0) return;
  address24 &= 0xFFFFFF;
  if (g_bridge_bus.timing_active) {
    g_bridge_bus.bus_cycles += (u32)count;
    g_bridge_bus.bus_master += count * cpu_region_speed(address24);
  }
  g_bridge_bus.volatile_read_epoch += count;
  g_bridge_bus.continuous_read_epoch += count;
  if (!interp_bridge_idle_poll_now()) g_bridge_bus.idle_live_epoch += count;
  cpu_note_port_read(cpu, address24, value, count);
  // The first read leaves the value in the cache; the others find it there.
  cache_observe(address24, value);
}

// One pointer per bank to its $8000-$FFFF half, or null where reads must take the general path.
// The image pointer, size and board type are kept beside them as the key that tells when the
// pointers are stale.
BridgePlainRomBanks g_bridge_plain_banks;

static void plain_rom_banks_make(const Cart* cart) {
  g_bridge_plain_banks.rom = cart->rom;
  g_bridge_plain_banks.size = cart->romSize;
  g_bridge_plain_banks.type = cart->type;
  // A half is indexed up to 0x7FFF without a further check, so an image smaller than 32 KB gets no
  // pointers at all.
  const bool usable = cart->romSize >= 0x8000;
  for (u32 bank = 0; bank < 256; bank++)
    g_bridge_plain_banks.half[bank] = usable ? cart_plain_rom_ptr(cart, (u8)bank, 0x8000) : nullptr;
}

// A read after the image, its size or its board changed: the banks made again first
// (out of line, so the common read saves no registers).
[[gnu::noinline]] static u8 bus_read_new_image(CpuState* cpu, u32 address24) {
  plain_rom_banks_make(current_cart());
  // This can't loop: the caller had a cartridge, and the key has just been made equal to it.
  return bridge_bus_read(cpu, address24);
}

u8 bridge_bus_read(void* user, u32 address24) {
  CpuState* cpu = (CpuState*)user;
  address24 &= 0xFFFFFF;
  // Plain-board ROM, the byte of nearly every fetch: neither dynamic nor volatile,
  // no APU port; timed, noted on the bus and left as the open-bus byte.
  Cart* cart = current_cart();
  if (cart && (address24 & 0x8000)) {
    const BridgePlainRomBanks& banks = g_bridge_plain_banks;
    if (cart->rom != banks.rom || cart->romSize != banks.size || cart->type != banks.type)
      return bus_read_new_image(cpu, address24);
    // The pointer stands for offset $8000, so the low 15 bits index it: $00:9234 reads
    // half[0x1234].
    if (const u8* half = banks.half[address24 >> 16]) {
      if (g_bridge_bus.timing_active) {
        g_bridge_bus.bus_cycles++;
        g_bridge_bus.bus_master += bridge_rom_speed(address24);
      }
      cart->cpuBusAddress = address24;
      u8 v = half[address24 & 0x7FFF];
      cpu->open_bus = v;
      return v;
    }
  }
  return bus_read_general(cpu, address24);
}

bool bridge_bus_read_word(void* user, u32 low, u32 high, u16* out) {
  CpuState* cpu = (CpuState*)user;
  low &= 0xFFFFFF;
  high &= 0xFFFFFF;
  // Refuses before anything is charged or counted, so the caller can fall back to two byte reads
  // without accounting the access twice.
  if (!out || !cpu_io_word(low, high)) return false;
  u8 bank = (u8)(low >> 16);
  u16 addr = (u16)low;
  charge_access(low);
  charge_access(high);
  // One step for the whole word, though both bytes were charged as separate bus cycles above.
  g_bridge_bus.volatile_read_epoch++;
  bool dynamic = dynamic_io(addr) || bridge_address_is_dynamic(high);
  if (dynamic) g_bridge_bus.continuous_read_epoch++;
  if (bridge_apu_port(bank, addr)) bridge_apu_flush(cpu);
  u16 value = cpu_read16(cpu, bank, addr);
  // Reports only a value that differs from the last one reported, at most 256 times, so a polling
  // loop does not flood the output.
  if (addr == 0x2140 && env_once(&s_apu_port_diag, "OSTRELVANE_APU_PORT_DIAG") && s_port_read_reports < 256 &&
      (!s_port_read_any || value != s_port_read_last)) {
    s_port_read_any = true;
    s_port_read_last = value;
    s_port_read_reports++;
    std::fprintf(stderr, "[apu_port] read $2140=%04X pc-master=%llu pending=%llu\n", value,
                 (unsigned long long)cpu->master_clock, (unsigned long long)g_bridge_bus.apu_pending_master);
  }
  if (dynamic) {
    // Each byte is observed under its own address: $1234 leaves $34 for the low one and $12 for
    // the high one.
    cache_observe(low, (u8)value);
    cache_observe(high, (u8)(value >> 8));
  }
  *out = value;
  return true;
}

void bridge_bus_write(void* user, u32 address24, u8 value) {
  CpuState* cpu = (CpuState*)user;
  address24 &= 0xFFFFFF;
  u8 bank = (u8)(address24 >> 16);
  u16 addr = (u16)address24;
  bool regdiag = addr >= 0x2100 && addr <= 0x43FF && env_once(&s_regwrite_diag, "OSTRELVANE_REGWRITE_DIAG");
  if (regdiag) std::fprintf(stderr, "[regwrite] -> $%04X = %02X\n", addr, value);
  charge_access(address24);
  g_interp_bridge_write_epoch++;
  bool port = bridge_apu_port(bank, addr);
  if (port) {
    if (env_once(&s_apu_port_diag, "OSTRELVANE_APU_PORT_DIAG") && s_port_write_reports < 131072) {
      s_port_write_reports++;
      std::fprintf(stderr, "[apu_port] write $%04X=%02X master=%llu\n", addr & 0x217F, value,
                   (unsigned long long)cpu->master_clock);
    }
    // The APU first runs through the pending time with the old port value; writing first would let
    // it see the new byte too early.
    bridge_apu_flush(cpu);
  }
  cpu_write8(cpu, bank, addr, value);
  if (port) sync_apu_after_port_write();
  if (regdiag) std::fprintf(stderr, "[regwrite]    $%04X done\n", addr);
}

bool bridge_bus_write_word(void* user, u32 low, u32 high, u16 value, bool reversed) {
  CpuState* cpu = (CpuState*)user;
  low &= 0xFFFFFF;
  high &= 0xFFFFFF;
  // Read-modify-write stores fall back to two byte writes, high byte first.
  if (reversed || !cpu_io_word(low, high)) return false;
  u8 bank = (u8)(low >> 16);
  u16 addr = (u16)low;
  charge_access(low);
  charge_access(high);
  g_interp_bridge_write_epoch++;
  bool port = bridge_apu_port(bank, addr);
  if (port) {
    if (env_once(&s_apu_port_diag, "OSTRELVANE_APU_PORT_DIAG") && s_port_write_reports < 131072) {
      s_port_write_reports++;
      std::fprintf(stderr, "[apu_port] writew $%04X=%04X master=%llu\n", addr, value,
                   (unsigned long long)cpu->master_clock);
    }
    bridge_apu_flush(cpu);
  }
  cpu_write16(cpu, bank, addr, value);
  if (port) sync_apu_after_port_write();
  return true;
}

// --- APU time

static bool sa1_present() {
  Cart* cart = current_cart();
  return cart && cart->type == kCartSa1 && cart->sa1;
}

void bridge_periodic_apu_flush_rule(bool* absolute, u64* threshold) {
  *threshold = s_services.periodic_flush_threshold();
  *absolute = s_services.absolute_periodic_enabled();
}

static bool absolute_periodic_enabled() {
  return s_runtime_timeline ? rtl_apu_absolute_periodic_enabled() : s_services.absolute_periodic_enabled();
}

// The frame timeline accounts the APU's time itself (SA-1, or extended timing
// with a mapped port queue).
static bool timeline_owns_apu() {
  if (s_runtime_timeline)
    return g_apu_frame_time_valid && (sa1_present() || (g_extended_frame_timing && rtl_apu_port_queue_mapped()));
  return s_services.frame_timeline_active() &&
         (sa1_present() || (s_services.extended_frame_timing() && s_services.port_queue_mapped()));
}

bool bridge_periodic_apu_flush_due_general(CpuState* cpu) {
  const u64 threshold = g_bridge_flush_rule.runtime_threshold ? rtl_apu_periodic_flush_threshold_inline()
                                                              : s_services.periodic_flush_threshold();
  BridgeFlushDue due = bridge_flush_due_by_rule(cpu, threshold, *s_services.last_sync_master);
  // The two tests usually need no tie-break: which of them rules is asked only when they disagree.
  if (due.absolute == due.pending) return due.absolute;
  return absolute_periodic_enabled() ? due.absolute : due.pending;
}

// Hands the pending master time to the APU and leaves it at zero. The time counts up to
// cpu->master_clock, which becomes the last sync time on the general path.
void bridge_apu_flush(CpuState* cpu) {
  u64 pending = g_bridge_bus.apu_pending_master;
  if (pending == 0) return;
  // With this switch set the time is dropped rather than kept, so it does not build up.
  if (env_once(&s_interp_noapu, "OSTRELVANE_INTERP_NOAPU")) {
    g_bridge_bus.apu_pending_master = 0;
    return;
  }
  RtlApuLock();
  if (!s_runtime_flush || !rtl_apu_flush_on_timeline_locked(cpu->master_clock)) {
    // Time deferred by earlier flushes is settled before the last sync time is moved on.
    rtl_apu_settle_owed();
    if (timeline_owns_apu()) {
      *s_services.last_sync_master = cpu->master_clock;
    } else {
      // Only where the timeline does not own the APU, otherwise the same span would be counted
      // twice. The conversion is done in floating point to keep fractions: 1000 pending clocks owe
      // about 47.8 APU cycles.
      if (g_snes) g_snes->apuCyclesOwed += (double)pending * 17088.0 / 357368.0;
      *s_services.last_sync_master = cpu->master_clock;
      if (g_snes && g_snes->apu) snes_catchupApu(g_snes);
    }
    s_services.sync_apu_to_cpu_locked();
  }
  RtlApuUnlock();
  g_bridge_bus.apu_pending_master = 0;
}

// Lets the runtime take the time over for later when it can, and otherwise flushes at once. In
// both cases nothing is pending on return. The switch that drops APU time is tested here so that
// bridge_apu_flush gets to do the dropping.
void bridge_apu_flush_deferred(CpuState* cpu) {
  if (g_bridge_bus.apu_pending_master == 0) return;
  if (!s_runtime_flush || env_once(&s_interp_noapu, "OSTRELVANE_INTERP_NOAPU") ||
      !rtl_apu_defer_flush_on_timeline_locked(cpu->master_clock)) {
    bridge_apu_flush(cpu);
    return;
  }
  g_bridge_bus.apu_pending_master = 0;
}

u64 interp_bridge_apu_pending_master_get() { return g_bridge_bus.apu_pending_master; }

// Clears the cache and the epochs together; the cycle counts and pending APU time stay. An epoch
// value copied before this call can't be compared with one read after it.
void interp_bridge_reset_dynamic_cache() {
  for (BridgeDynamicValue& v : g_bridge_bus.dynamic_values) v = BridgeDynamicValue{};
  g_interp_bridge_write_epoch = 0;
  g_bridge_bus.continuous_read_epoch = 0;
  g_bridge_bus.idle_live_epoch = 0;
  g_bridge_bus.dynamic_progress_epoch = 0;
  g_bridge_bus.volatile_read_epoch = 0;
}

// --- native-source opcode API

// The progress part of a commit, where its instruction wrote or a source write moved
// the epoch during it (the inline commit asks which).
void bridge_commit_progressed(CpuState* cpu, bool wrote) {
  const PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  if (wrote) g_interp_bridge_write_epoch++;
  // Stored after the step above, so the instruction's own write is already included and won't look
  // like a later change.
  if (ctx->progress_epoch) *ctx->progress_epoch = g_interp_bridge_write_epoch;
  if (ctx->auto_quiescent && !s_services.absolute_periodic_enabled()) bridge_apu_flush(cpu);
}

bool interp_bridge_commit_source_opcode(CpuState* cpu, u64 start_master, bool wrote) {
  // The order matters: the commit that follows assumes availability was checked, and when it is
  // refused nothing is committed.
  return interp_bridge_source_opcode_available(cpu) && interp_bridge_commit_source_opcode_asked(cpu, start_master, wrote);
}

bool interp_bridge_interrupt_source_read8(CpuState* cpu, u32 address24, u8* out) {
  // An address above 24 bits is refused here, not masked as in the bus adapters, and *out keeps
  // its old value on false.
  if (!out || address24 > 0xFFFFFF || !interp_bridge_interrupt_source_available(cpu)) return false;
  *out = bridge_interrupt_source_read8_asked(cpu, address24);
  return true;
}

bool interp_bridge_interrupt_source_write8(CpuState* cpu, u32 address24, u8 value) {
  // The check must come before the write, since bridge_interrupt_source_write8_asked relies on it;
  // on false nothing has been written.
  if (address24 > 0xFFFFFF || !interp_bridge_interrupt_source_available(cpu)) return false;
  bridge_interrupt_source_write8_asked(cpu, address24, value);
  return true;
}
