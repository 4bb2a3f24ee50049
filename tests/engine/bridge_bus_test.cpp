#include "engine/bridge_bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/apu.h"
#include "snes/apu_lock.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/engine/nop_console.h"

namespace {

// The audio unit as it stands (the unit, its processor and its sound chip), to put
// back before each run of a test that compares runs from one state.
struct AudioUnitCopy {
  Apu apu;
  Spc spc;
  std::vector<u8> dsp;
  explicit AudioUnitCopy(const Apu* unit)
      : apu(*unit), spc(*unit->spc), dsp((const u8*)unit->dsp, (const u8*)unit->dsp + sizeof(Dsp)) {}
  void put(Apu* unit) const {
    Spc* const s = unit->spc;
    Dsp* const d = unit->dsp;
    std::memcpy((void*)unit, &apu, sizeof apu);
    std::memcpy((void*)s, &spc, sizeof spc);
    std::memcpy((void*)d, dsp.data(), dsp.size());
  }
};

u8 s_wram[0x20000];
int s_syncs = 0;
u64 s_last_sync = 0;
bool s_timeline = false, s_extended = false, s_mapped = false, s_absolute = false;

void CountSync() { s_syncs++; }
bool Timeline() { return s_timeline; }
bool Extended() { return s_extended; }
bool Mapped() { return s_mapped; }
bool Absolute() { return s_absolute; }
u64 Threshold50() { return 50; }

class BridgeBus : public ::testing::Test {
 protected:
  Snes* snes_ = nullptr;
  PreOpcodeCallbackContext saved_ctx_{};

  void SetUp() override {
    std::memset(s_wram, 0, sizeof s_wram);
    cpu_state_init(&g_cpu, s_wram);
    zvtest::boot_nop_console(s_wram, &snes_);
    if (HasFatalFailure()) return;
    s_syncs = 0;
    s_last_sync = 0;
    s_timeline = s_extended = s_mapped = s_absolute = false;
    BridgeRuntimeServices services{};
    services.sync_apu_to_cpu_locked = CountSync;
    services.frame_timeline_active = Timeline;
    services.extended_frame_timing = Extended;
    services.port_queue_mapped = Mapped;
    services.absolute_periodic_enabled = Absolute;
    services.last_sync_master = &s_last_sync;
    bridge_set_runtime_services(&services);
    g_bridge_bus.apu_pending_master = 0;
    g_bridge_bus.timing_active = 0;
    saved_ctx_ = *interp_bridge_pre_opcode_context();
    interp_bridge_set_master_deadline(0);
  }
  void TearDown() override {
    *interp_bridge_pre_opcode_context() = saved_ctx_;
    interp_bridge_set_master_deadline(0);
    bridge_set_runtime_services(nullptr);
    snes_free(snes_);
  }
};

TEST_F(BridgeBus, AddressClassification) {
  struct Case {
    u32 address;
    bool dynamic;
    bool is_volatile;
  } cases[] = {
      {0x7E1234, false, false},  // WRAM
      {0x001234, true, false},   // low-RAM mirror: changes, but is memory
      {0x004212, true, true},    // beam status
      {0x002140, true, true},    // APU port
      {0x00213F, true, true},    // PPU read port
      {0x004016, true, true},    // joypad serial
      {0x006000, false, true},   // I/O area, nothing behind it here
      {0x008000, false, false},  // plain ROM
      {0x80FFFF, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge_address_is_dynamic(c.address), c.dynamic) << std::hex << c.address;
    u64 vol = g_bridge_bus.volatile_read_epoch;
    u64 cont = g_bridge_bus.continuous_read_epoch;
    bridge_bus_read(&g_cpu, c.address);
    EXPECT_EQ(g_bridge_bus.volatile_read_epoch - vol, c.is_volatile ? 1u : 0u) << std::hex << c.address;
    EXPECT_EQ(g_bridge_bus.continuous_read_epoch - cont, c.dynamic ? 1u : 0u) << std::hex << c.address;
  }
  EXPECT_EQ(bridge_dynamic_cache_slot(0x004212), (0x00u ^ 0x42u ^ 0x12u) % 64);
}

// ROM reads remember where each bank lies in the image: a changed image, size or board
// between reads must be seen at the next read, and a bank the board does not map as
// plain ROM must take the general path.
TEST_F(BridgeBus, RomReadsFollowTheImageItsSizeAndItsBoard) {
  Cart* cart = snes_->cart;
  ASSERT_NE(cart, nullptr);
  const u8* saved_rom = cart->rom;
  const u32 saved_size = cart->romSize;
  const u8 saved_type = cart->type;
  // Two images whose every byte tells its offset and image apart.
  std::vector<u8> a(0x40000), b(0x40000);
  for (u32 i = 0; i < a.size(); i++) {
    a[i] = (u8)((i * 0x9E3779B1u) >> 24);
    b[i] = (u8)(a[i] ^ 0x5A);
  }
  struct Case {
    const char* what;
    u8* rom;
    u32 size;
    u8 type;
  } cases[] = {
      {"LoROM", a.data(), 0x40000, kCartLoRom},
      {"the same image, half the size", a.data(), 0x20000, kCartLoRom},
      {"another image", b.data(), 0x20000, kCartLoRom},
      {"HiROM", b.data(), 0x20000, kCartHiRom},
      {"HiROM, the whole image", b.data(), 0x40000, kCartHiRom},
      {"under 32 KiB", b.data(), 0x4000, kCartHiRom},
      {"LoROM again", a.data(), 0x40000, kCartLoRom},
  };
  const u32 addresses[] = {0x008000, 0x00FFFF, 0x059234, 0x3FC001, 0x408000, 0x7D8000,
                           0x7E8000, 0x7F9000, 0x80A000, 0xC5F00F, 0xFFFFFF};
  g_bridge_bus.timing_active = 1;
  for (const Case& c : cases) {
    cart->rom = c.rom;
    cart->romSize = c.size;
    cart->type = c.type;
    for (u32 probe = 0; probe < 2 * std::size(addresses); probe++) {
      const u32 address = addresses[probe % std::size(addresses)];
      g_memsel = probe >= std::size(addresses);  // then fast ROM in the upper banks
      // What the bus gives without the bank table: the board's own ROM byte, else the
      // general decoding.
      CpuState expect = g_cpu;
      u8 want = 0;
      const u8* p = cart_plain_rom_ptr(cart, (u8)(address >> 16), (u16)address);
      if (!cpu_read8_plain_rom(&expect, (u8)(address >> 16), (u16)address, &want))
        want = cpu_read8(&expect, (u8)(address >> 16), (u16)address);
      g_bridge_bus.bus_cycles = 0;
      g_bridge_bus.bus_master = 0;
      cart->cpuBusAddress = 0;
      u8 got = bridge_bus_read(&g_cpu, address);
      EXPECT_EQ(got, want) << c.what << " at " << std::hex << address;
      if (p) {
        EXPECT_EQ(got, *p) << c.what << " at " << std::hex << address;
      }
      EXPECT_EQ(g_cpu.open_bus, want) << c.what << " at " << std::hex << address;
      EXPECT_EQ(cart->cpuBusAddress, address) << c.what << " at " << std::hex << address;
      EXPECT_EQ(g_bridge_bus.bus_cycles, 1u) << c.what << " at " << std::hex << address;
      EXPECT_EQ(g_bridge_bus.bus_master, (u64)cpu_region_speed(address)) << c.what << " at " << std::hex << address;
    }
  }
  g_bridge_bus.timing_active = 0;
  g_memsel = 0;
  cart->rom = const_cast<u8*>(saved_rom);
  cart->romSize = saved_size;
  cart->type = saved_type;
}

TEST_F(BridgeBus, DynamicCacheCountsOnlyChangedValues) {
  interp_bridge_reset_dynamic_cache();
  u64 progress = g_bridge_bus.dynamic_progress_epoch;
  u64 live = g_bridge_bus.idle_live_epoch;
  u8 first = bridge_bus_read(&g_cpu, 0x004212);
  EXPECT_EQ(g_bridge_bus.dynamic_progress_epoch, progress + 1);
  EXPECT_EQ(bridge_bus_read(&g_cpu, 0x004212), first);
  EXPECT_EQ(g_bridge_bus.dynamic_progress_epoch, progress + 1);
  EXPECT_EQ(g_bridge_bus.idle_live_epoch, live + 2);
  // A read at an idle-poll instruction is not live activity.
  interp_bridge_set_idle_poll_now(1);
  bridge_bus_read(&g_cpu, 0x004212);
  interp_bridge_set_idle_poll_now(0);
  EXPECT_EQ(g_bridge_bus.idle_live_epoch, live + 2);
  // A WRAM mirror byte that changes counts again.
  s_wram[0x0010] = 1;
  bridge_bus_read(&g_cpu, 0x000010);
  s_wram[0x0010] = 2;
  bridge_bus_read(&g_cpu, 0x000010);
  EXPECT_EQ(g_bridge_bus.dynamic_progress_epoch, progress + 3);
}

TEST_F(BridgeBus, PairedWordsOnlyForIoWords) {
  u16 v = 0;
  EXPECT_TRUE(bridge_bus_read_word(&g_cpu, 0x004218, 0x004219, &v));
  EXPECT_FALSE(bridge_bus_read_word(&g_cpu, 0x7E0010, 0x7E0011, &v));
  EXPECT_FALSE(bridge_bus_read_word(&g_cpu, 0x004218, 0x00421A, &v));
  EXPECT_FALSE(bridge_bus_read_word(&g_cpu, 0x005FFF, 0x006000, &v));
  EXPECT_FALSE(bridge_bus_write_word(&g_cpu, 0x002140, 0x002141, 0x1234, true));
  g_bridge_bus.timing_active = 1;
  g_bridge_bus.bus_cycles = 0;
  g_bridge_bus.bus_master = 0;
  EXPECT_TRUE(bridge_bus_read_word(&g_cpu, 0x004218, 0x004219, &v));
  EXPECT_EQ(g_bridge_bus.bus_cycles, 2u);
  EXPECT_GT(g_bridge_bus.bus_master, 0u);
  g_bridge_bus.timing_active = 0;
}

// The interpreter on the bridge adapters, with every byte and word write recorded.
std::vector<u32> s_byte_writes;
struct WordWrite {
  u32 low;
  bool reversed;
  bool served;
};
std::vector<WordWrite> s_word_writes;
void RecordWrite(void* user, u32 address, u8 value) {
  s_byte_writes.push_back(address);
  bridge_bus_write(user, address, value);
}
bool RecordWrite16(void* user, u32 low, u32 high, u16 value, bool reversed) {
  bool served = bridge_bus_write_word(user, low, high, value, reversed);
  s_word_writes.push_back({low, reversed, served});
  return served;
}

TEST_F(BridgeBus, WordStoresToTheApuPortAndTheReadModifyWriteFallback) {
  const u8 code[] = {0xC2, 0x20, 0xEE, 0x40, 0x21, 0x8D, 0x40, 0x21};  // REP #$20; INC $2140; STA $2140
  std::memcpy(s_wram + 0x0100, code, sizeof code);
  Interp816* cpu = interp816_init(&g_cpu, bridge_bus_read, RecordWrite);
  cpu->read16 = bridge_bus_read_word;
  cpu->write16 = RecordWrite16;
  cpu->PC = 0x0100;
  cpu->S = 0x01FF;
  cpu->e = 0;
  cpu->m = 1;
  cpu->x = 1;
  s_byte_writes.clear();
  s_word_writes.clear();
  u64 epoch = g_interp_bridge_write_epoch;

  interp816_runOpcode(cpu);  // REP
  interp816_runOpcode(cpu);  // INC $2140 (16-bit): refused as a pair, high byte first
  ASSERT_EQ(s_word_writes.size(), 1u);
  EXPECT_TRUE(s_word_writes[0].reversed);
  EXPECT_FALSE(s_word_writes[0].served);
  ASSERT_EQ(s_byte_writes.size(), 2u);
  EXPECT_EQ(s_byte_writes[0], 0x002141u);
  EXPECT_EQ(s_byte_writes[1], 0x002140u);
  EXPECT_EQ(s_syncs, 2) << "the APU is brought up after each port write";

  interp816_runOpcode(cpu);  // STA $2140: one paired store
  ASSERT_EQ(s_word_writes.size(), 2u);
  EXPECT_FALSE(s_word_writes[1].reversed);
  EXPECT_TRUE(s_word_writes[1].served);
  EXPECT_EQ(s_byte_writes.size(), 2u);
  EXPECT_EQ(s_syncs, 3);
  EXPECT_EQ(g_interp_bridge_write_epoch, epoch + 3);
  interp816_free(cpu);
}

TEST_F(BridgeBus, ApuFlushConvertsPendingMasterTime) {
  Apu* apu = snes_->apu;
  snes_->apu = nullptr;  // keep the debt where we can see it
  snes_->apuCyclesOwed = 0;
  g_cpu.master_clock = 900000;
  g_bridge_bus.apu_pending_master = 357368;
  bridge_apu_flush(&g_cpu);
  EXPECT_DOUBLE_EQ(snes_->apuCyclesOwed, 17088.0);
  EXPECT_EQ(s_last_sync, 900000u);
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 0u);
  EXPECT_EQ(s_syncs, 1);

  bridge_apu_flush(&g_cpu);  // nothing pending: nothing happens
  EXPECT_EQ(s_syncs, 1);

  // With the frame timeline mapping the port queue, only the sync mark moves.
  s_timeline = s_extended = s_mapped = true;
  g_cpu.master_clock = 950000;
  g_bridge_bus.apu_pending_master = 357368;
  bridge_apu_flush(&g_cpu);
  EXPECT_DOUBLE_EQ(snes_->apuCyclesOwed, 17088.0);
  EXPECT_EQ(s_last_sync, 950000u);
  EXPECT_EQ(s_syncs, 2);
  snes_->apu = apu;

  // Due: pending time against the threshold, or with absolute flushing the clock
  // against the last sync.
  struct Case {
    bool absolute;
    u64 pending, clock, last;
    bool due;
  } cases[] = {
      {false, 1023, 0, 0, false}, {false, 1024, 0, 0, true},     {true, 0, 11024, 10000, true},
      {true, 0, 11023, 10000, false}, {true, 5000, 9000, 10000, false},
      // Each rule alone decides where only the other one's measure is past the threshold.
      {false, 0, 11024, 10000, false}, {false, 1024, 11024, 10000, true}, {true, 1024, 12000, 10000, true},
  };
  for (const Case& c : cases) {
    s_absolute = c.absolute;
    g_bridge_bus.apu_pending_master = c.pending;
    g_cpu.master_clock = c.clock;
    s_last_sync = c.last;
    EXPECT_EQ(bridge_periodic_apu_flush_due(&g_cpu), c.due) << c.absolute << " " << c.pending << " " << c.clock;
  }
  g_bridge_bus.apu_pending_master = 0;
}

// With the runtime's own timeline tests in force the flush and the periodic check
// read them directly; the same tests installed as services of their own take the
// general path. Both decide alike over every timeline state: who owns the APU's
// time (a debt below one APU cycle is left owed only when the flush converts it)
// and which rule applies where the two differ.
namespace {
// The audio timeline's globals as a test found them, to put back at its end.
struct TimelineGlobals {
  u8 valid, extended;
  u32 frame;
};
TimelineGlobals timeline_globals() { return {g_apu_frame_time_valid, g_extended_frame_timing, snes_frame_counter}; }
void restore_timeline_globals(const TimelineGlobals& saved) {
  snes_frame_counter = saved.frame;
  g_apu_frame_time_valid = saved.valid;
  g_extended_frame_timing = saved.extended;
}

}  // namespace

TEST_F(BridgeBus, RuntimeTimelineTestsDecideAsTheInstalledOnes) {
  struct Case {
    u8 valid, extended, mapped;
    bool timeline_owns;
  } cases[] = {
      {0, 0, 0, false}, {1, 0, 0, false}, {1, 1, 0, false}, {1, 0, 1, false},
      {0, 1, 1, false}, {1, 1, 1, true},
  };
  const TimelineGlobals saved_timeline = timeline_globals();
  const u8 saved_mapped = snes_->apu->clockMapped;
  snes_frame_counter = 1;
  for (const Case& c : cases) {
    for (bool installed : {false, true}) {
      BridgeRuntimeServices services{};
      services.sync_apu_to_cpu_locked = CountSync;
      services.last_sync_master = &s_last_sync;
      if (installed) {
        services.frame_timeline_active = [] { return rtl_apu_frame_timeline_active(); };
        services.extended_frame_timing = [] { return rtl_apu_extended_frame_timing(); };
        services.port_queue_mapped = [] { return rtl_apu_port_queue_mapped(); };
        services.absolute_periodic_enabled = [] { return rtl_apu_absolute_periodic_enabled(); };
      }
      bridge_set_runtime_services(&services);
      g_apu_frame_time_valid = c.valid;
      g_extended_frame_timing = c.extended;
      snes_->apu->clockMapped = c.mapped;
      const std::string what = std::string(installed ? "installed" : "runtime") + " valid " +
                               std::to_string(c.valid) + " extended " + std::to_string(c.extended) + " mapped " +
                               std::to_string(c.mapped);

      snes_->apuCyclesOwed = 0;
      g_cpu.master_clock = 1000000;
      g_bridge_bus.apu_pending_master = 10;  // 0.48 APU cycles
      s_syncs = 0;
      bridge_apu_flush(&g_cpu);
      EXPECT_EQ(snes_->apuCyclesOwed == 0, c.timeline_owns) << what;
      EXPECT_EQ(s_last_sync, 1000000u) << what;
      EXPECT_EQ(s_syncs, 1) << what;

      // Pending time past the distance, the clock not: only the pending rule says due.
      g_bridge_bus.apu_pending_master = 1024;
      g_cpu.master_clock = s_last_sync + 1;
      EXPECT_EQ(bridge_periodic_apu_flush_due(&g_cpu), !c.timeline_owns) << what;
    }
  }
  // One test installed alone is asked, the runtime's others still in force.
  BridgeRuntimeServices one{};
  one.sync_apu_to_cpu_locked = CountSync;
  one.last_sync_master = &s_last_sync;
  one.port_queue_mapped = Mapped;
  bridge_set_runtime_services(&one);
  g_apu_frame_time_valid = g_extended_frame_timing = 1;
  snes_->apu->clockMapped = 0;
  s_mapped = true;
  snes_->apuCyclesOwed = 0;
  g_bridge_bus.apu_pending_master = 10;
  bridge_apu_flush(&g_cpu);
  EXPECT_EQ(snes_->apuCyclesOwed, 0.0) << "the installed queue test was not asked";

  g_bridge_bus.apu_pending_master = 0;
  snes_->apu->clockMapped = saved_mapped;
  restore_timeline_globals(saved_timeline);
}

// With the runtime's own services the flush's catch-up on the frame timeline goes
// straight to the runtime's; the same catch-up installed as a service of its own
// takes the general path. Over flushes of every size, port writes between them and
// timelines that the runtime's path takes and declines (extended timing mapped, not
// yet mapped, the frame-counter timeline), both leave the same unit, clocks, debt,
// last catch-up time and trace calls, each made under the lock, none held after.
namespace {
struct FlushRecord {
  char kind;  // 'p' producer tag, 'g' guest sync, 's' sample, 'r' port reads, 'f' after a flush
  u64 a, b, c, d;
  i32 depth;  // of the lock, as the call found it
  bool operator==(const FlushRecord&) const = default;
};
std::vector<FlushRecord>* s_flush_records = nullptr;
const Apu* s_flush_apu = nullptr;
void flush_producer(int tag) { s_flush_records->push_back({'p', (u64)tag, 0, 0, 0, RtlApuLockDepth()}); }
void flush_guest_sync(int boundary, u64 cycles) {
  s_flush_records->push_back({'g', (u64)boundary, cycles, s_flush_apu->portClock, 0, RtlApuLockDepth()});
}
void flush_sample(i16 l, i16 r, bool, u32) {
  s_flush_records->push_back({'s', (u64)(u16)l << 16 | (u16)r, s_flush_apu->cycleCounter, 0, 0, RtlApuLockDepth()});
}
void flush_reads(u8 port, u8 value, u32 count) {
  s_flush_records->push_back({'r', port, value, count, s_flush_apu->cycleCounter, RtlApuLockDepth()});
}
int s_service_syncs = 0;
// Frame 3's audio timeline started at `clock` with the CPU there, extended timing as
// given, and the unit's clock mapped to the guest's at that point when `mapped`.
void start_timeline(Apu* apu, u64 clock, u8 extended, bool mapped) {
  g_cpu.master_clock = clock;
  rtl_apu_reset_timeline();
  snes_frame_counter = 3;
  g_apu_frame_time_valid = 1;
  g_extended_frame_timing = extended;
  g_apu_frame_clock[0] = clock;
  g_apu_frame_clock[1] = 3 * 17088;
  apu->clockMapped = 0;
  if (mapped) {
    apu->guestBase = 3 * 17088;
    apu->apuBase = apu->lastApuStamp = apu->portClock;
    apu->lastGuestStamp = apu->guestBase;
    apu->clockMapped = 1;
  }
}
void runtime_sync_as_a_service() {
  s_service_syncs++;
  rtl_sync_apu_to_cpu_locked();
}
}  // namespace

TEST_F(BridgeBus, RuntimeFlushOnTheTimelineLeavesWhatTheServicesPathLeaves) {
  struct Case {
    const char* name;
    u8 extended, mapped;
  } cases[] = {
      {"extended timing, queue mapped", 1, 1},
      {"extended timing, mapped by the first catch-up", 1, 0},
      {"frame-counter timeline", 0, 1},
  };
  Apu* apu = snes_->apu;
  // The boot program past its start-up, in its wait on port 0.
  apu_runCycles(apu, 20000);
  const AudioUnitCopy unit0(apu);
  const TimelineGlobals saved_timeline = timeline_globals();
  const AudioTraceHooks saved_hooks = g_audio_trace_hooks;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<FlushRecord> runs[2];
    for (int installed = 0; installed < 2; installed++) {
      unit0.put(apu);
      BridgeRuntimeServices services{};
      services.sync_apu_to_cpu_locked = runtime_sync_as_a_service;
      bridge_set_runtime_services(installed ? &services : nullptr);
      start_timeline(apu, 5000000, k.extended, k.mapped);
      g_apu_frame_start_master = g_cpu.master_clock;
      snes_->apuCyclesOwed = 0;
      std::vector<FlushRecord>& rec = runs[installed];
      s_flush_records = &rec;
      s_flush_apu = apu;
      g_audio_trace_hooks = AudioTraceHooks{};
      g_audio_trace_hooks.setProducer = flush_producer;
      g_audio_trace_hooks.onGuestSync = flush_guest_sync;
      g_audio_trace_hooks.onSample = flush_sample;
      g_audio_trace_hooks.onSpcPortReads = flush_reads;
      std::mt19937 rng(7);
      s_service_syncs = 0;
      for (int i = 0; i < 300; i++) {
        const u64 step = i % 7 == 3 ? 1 + rng() % 40 : 100 + rng() % 1400;
        g_cpu.master_clock += step;
        g_bridge_bus.apu_pending_master = step;
        if (i % 23 == 11) RtlApuWrite(0x2141, (u8)i);  // a port the wait does not read
        bridge_apu_flush(&g_cpu);
        rec.push_back({'f', g_apu_last_sync_master, apu->portClock, apu->cycleCounter,
                       (u64)apu->spc->pc << 32 | (u64)apu->spcAhead << 8 | apu->spcCyclesLeft, RtlApuLockDepth()});
        rec.push_back({'f', (u64)snes_->apuCyclesOwed, apu->clockMapped, (u64)apu->waitLeft << 32 | apu->queueRead,
                       g_bridge_bus.apu_pending_master, RtlApuLockDepth()});
      }
      g_audio_trace_hooks = saved_hooks;
      s_flush_records = nullptr;
      EXPECT_EQ(s_service_syncs, installed ? 300 : 0) << "the installed catch-up is the one asked";
      for (const FlushRecord& r : rec)
        ASSERT_EQ(r.depth, r.kind == 'f' ? 0 : 1) << "record " << r.kind << " of run " << installed;
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t i = 0; i < runs[0].size(); i++) ASSERT_EQ(runs[0][i], runs[1][i]) << "record " << i;
    EXPECT_GT(runs[0].size(), 1000u) << "samples and reads on the way";
  }
  // A last catch-up time or a queue test installed of its own, with the runtime's
  // catch-up: the flush marks the time installed, asks the test installed (which
  // finds the queue not mapped: the debt is converted).
  for (bool own_mark : {true, false}) {
    BridgeRuntimeServices own{};
    if (own_mark) own.last_sync_master = &s_last_sync;
    else own.port_queue_mapped = Mapped;
    bridge_set_runtime_services(&own);
    g_apu_frame_time_valid = g_extended_frame_timing = apu->clockMapped = 1;
    s_mapped = false;
    s_last_sync = g_apu_last_sync_master = 0;
    snes_->apuCyclesOwed = 0;
    g_cpu.master_clock += 1000;
    g_bridge_bus.apu_pending_master = 1000;
    bridge_apu_flush(&g_cpu);
    EXPECT_EQ(own_mark ? s_last_sync : g_apu_last_sync_master, g_cpu.master_clock) << own_mark;
    EXPECT_EQ(own_mark ? g_apu_last_sync_master : s_last_sync, 0u) << own_mark;
    EXPECT_EQ(snes_->apuCyclesOwed > 0, !own_mark) << "the installed queue test decides";
  }
  g_bridge_bus.apu_pending_master = 0;
  restore_timeline_globals(saved_timeline);
  rtl_apu_reset_timeline();
}

// A flush that leaves the catch-up owed settles the time as the flush does (the last
// catch-up time, the debt), and whatever looks at the unit next finds it as the flushes
// one by one would have left it: a CPU port read, a port write, a look at a port, the
// frame's end. The samples come out the same, in the same order, at the same cycles.
namespace {
struct UnitLook {
  u64 port_clock, cycle_counter, spc, ring_write, queue;
  bool operator==(const UnitLook&) const = default;
};
UnitLook look_at(const Apu* apu) {
  const Spc* spc = apu->spc;
  return {apu->portClock, apu->cycleCounter,
          (u64)spc->pc << 32 | (u64)spc->a << 24 | (u64)spc->x << 16 | (u64)apu->spcAhead << 8 | apu->spcCyclesLeft,
          apu->dsp->ringWrite, (u64)apu->queueRead << 32 | apu->queueWrite};
}
std::vector<std::pair<u32, u64>>* s_samples = nullptr;
const Apu* s_sample_apu = nullptr;
void note_sample(i16 l, i16 r, bool, u32) {
  s_samples->push_back({(u32)(u16)l << 16 | (u16)r, s_sample_apu->cycleCounter});
}
}  // namespace

TEST_F(BridgeBus, DeferredFlushesLeaveTheUnitAsFlushesWhereverItIsLookedAt) {
  Apu* apu = snes_->apu;
  apu_runCycles(apu, 20000);  // the boot program in its wait on port 0
  const AudioUnitCopy unit0(apu);
  const TimelineGlobals saved_timeline = timeline_globals();
  const AudioTraceHooks saved_hooks = g_audio_trace_hooks;
  bridge_set_runtime_services(nullptr);
  rtl_apu_install_console_hooks();
  struct Run {
    std::vector<u64> settled;  // last catch-up time and debt after every flush
    std::vector<UnitLook> looks;
    std::vector<std::pair<u32, u64>> samples;
    std::vector<u8> unit;  // the whole unit at the end
  } runs[2];
  for (int deferred = 0; deferred < 2; deferred++) {
    unit0.put(apu);
    start_timeline(apu, 5000000, 1, true);
    Run& run = runs[deferred];
    s_samples = &run.samples;
    s_sample_apu = apu;
    g_audio_trace_hooks = AudioTraceHooks{};
    g_audio_trace_hooks.onSample = note_sample;
    std::mt19937 rng(11);
    for (int i = 0; i < 400; i++) {
      const u64 step = i % 7 == 3 ? 1 + rng() % 40 : 100 + rng() % 1400;
      g_cpu.master_clock += step;
      g_bridge_bus.apu_pending_master = step;
      if (deferred) bridge_apu_flush_deferred(&g_cpu);
      else bridge_apu_flush(&g_cpu);
      run.settled.push_back(g_apu_last_sync_master);
      run.settled.push_back(g_bridge_bus.apu_pending_master);
      // Looks at the unit, each a little later than the flush.
      g_cpu.master_clock += 30;
      bool looked = true;
      if (i % 17 == 5) {
        RtlApuLock();
        (void)snes_read(snes_, 0x2140);
        RtlApuUnlock();
      } else if (i % 23 == 11) {
        RtlApuWrite(0x2141, (u8)i);  // a port the wait does not read
      } else if (i % 29 == 13) {
        u8 v = 0;
        EXPECT_TRUE(rtl_apu_port_peek(0, &v));
      } else {
        looked = false;
      }
      if (looked) run.looks.push_back(look_at(apu));
    }
    EXPECT_EQ(rtl_apu_catchup_owed(), deferred == 1) << "the last flushes' catch-up waits";
    rtl_apu_settle_owed();  // the frame's end
    EXPECT_FALSE(rtl_apu_catchup_owed());
    run.looks.push_back(look_at(apu));
    run.unit.assign((const u8*)apu, (const u8*)apu + sizeof(Apu));
    run.unit.insert(run.unit.end(), (const u8*)apu->spc, (const u8*)apu->spc + sizeof(Spc));
    run.unit.insert(run.unit.end(), (const u8*)apu->dsp, (const u8*)apu->dsp + sizeof(Dsp));
    g_audio_trace_hooks = saved_hooks;
    s_samples = nullptr;
  }
  EXPECT_EQ(runs[0].settled, runs[1].settled) << "the time is settled at each flush";
  ASSERT_EQ(runs[0].looks.size(), runs[1].looks.size());
  for (size_t i = 0; i < runs[0].looks.size(); i++) EXPECT_EQ(runs[0].looks[i], runs[1].looks[i]) << "look " << i;
  EXPECT_GT(runs[0].looks.size(), 40u);
  EXPECT_EQ(runs[0].samples, runs[1].samples);
  EXPECT_GT(runs[0].samples.size(), 300u);
  EXPECT_TRUE(runs[0].unit == runs[1].unit) << "the unit at the end, byte for byte";
  // Where the timeline does not account the time, the deferred flush is the flush.
  g_extended_frame_timing = 0;
  snes_->apuCyclesOwed = 0;
  g_cpu.master_clock += 1000;
  g_bridge_bus.apu_pending_master = 1000;
  bridge_apu_flush_deferred(&g_cpu);
  EXPECT_FALSE(rtl_apu_catchup_owed());
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 0u);
  g_bridge_bus.apu_pending_master = 0;
  snes_set_apu_sync_hook(nullptr);
  snes_set_apu_port_read_observer(nullptr);
  snes_set_apu_port_write_hook(nullptr);
  restore_timeline_globals(saved_timeline);
  rtl_apu_reset_timeline();
}

// A hooked step stands in for an interpreted one: where its commit's periodic catch-up
// comes due on the timeline, the time owed is settled and the unit's run waits for the
// next look at it, as the interpreted step's deferred flush leaves it; off the timeline
// the commit runs it at once. Both commit forms, the source one and the interrupt one.
TEST_F(BridgeBus, HookedStepCommitsLeaveTheCatchUpOwedAsInterpretedSteps) {
  Apu* apu = snes_->apu;
  apu_runCycles(apu, 20000);
  const TimelineGlobals saved_timeline = timeline_globals();
  bridge_set_runtime_services(nullptr);
  rtl_apu_install_console_hooks();
  PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  u64 marker = g_interp_bridge_write_epoch;
  for (int interrupt = 0; interrupt < 2; interrupt++) {
    start_timeline(apu, 5000000 + 4000000ull * interrupt, 1, true);
    g_bridge_bus.apu_pending_master = 0;
    *ctx = PreOpcodeCallbackContext{&g_cpu, interrupt, 0x008000, 0x1F00, 0x008000, 1, 0, &marker};
    interp_bridge_set_master_deadline(g_cpu.master_clock + 100000000);
    const auto commit = [&](u64 start) {
      return interrupt ? interp_bridge_commit_interrupt_source_opcode(&g_cpu, start, false)
                       : interp_bridge_commit_source_opcode_asked(&g_cpu, start, false);
    };
    // Steps short of the distance leave the time pending; the one that reaches it
    // settles it and owes the catch-up.
    const UnitLook before = look_at(apu);
    u32 steps = 0;
    while (!rtl_apu_catchup_owed() && steps < 10000) {
      const u64 start = g_cpu.master_clock;
      g_cpu.master_clock += 8;
      ASSERT_TRUE(commit(start)) << "interrupt " << interrupt;
      steps++;
    }
    ASSERT_TRUE(rtl_apu_catchup_owed()) << "interrupt " << interrupt << ": no catch-up came due";
    EXPECT_GT(steps, 1u) << "interrupt " << interrupt;
    EXPECT_EQ(g_bridge_bus.apu_pending_master, 0u) << "interrupt " << interrupt;
    EXPECT_EQ(g_apu_last_sync_master, g_cpu.master_clock) << "interrupt " << interrupt;
    EXPECT_EQ(look_at(apu), before) << "interrupt " << interrupt << ": the unit waits for a look";
    RtlApuLock();
    (void)snes_read(snes_, 0x2140);
    RtlApuUnlock();
    EXPECT_FALSE(rtl_apu_catchup_owed()) << "interrupt " << interrupt;
    EXPECT_NE(look_at(apu).port_clock, before.port_clock) << "interrupt " << interrupt << ": the look ran it";
    // Off the timeline the commit's catch-up is the flush itself.
    g_extended_frame_timing = 0;
    g_cpu.master_clock += 10000;
    g_bridge_bus.apu_pending_master = 10000;
    ASSERT_TRUE(commit(g_cpu.master_clock - 8));
    EXPECT_FALSE(rtl_apu_catchup_owed()) << "interrupt " << interrupt;
    EXPECT_EQ(g_bridge_bus.apu_pending_master, 0u) << "interrupt " << interrupt;
  }
  g_bridge_bus.apu_pending_master = 0;
  snes_set_apu_sync_hook(nullptr);
  snes_set_apu_port_read_observer(nullptr);
  snes_set_apu_port_write_hook(nullptr);
  restore_timeline_globals(saved_timeline);
  rtl_apu_reset_timeline();
}

// The flush distance follows a reload of the switches and an installed pacing of its own.
TEST_F(BridgeBus, FlushDueFollowsTheDistanceInForce) {
  struct Case {
    const char* env;  // null: unset
    bool own_distance;
    u64 pending;
    bool due;
  } cases[] = {
      {"300", false, 299, false}, {"300", false, 300, true}, {nullptr, false, 300, false},
      {nullptr, false, 1024, true}, {"0x20", false, 32, true}, {"0x20", false, 31, false},
      {"300", true, 50, true},    {"300", true, 49, false},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("OSTRELVANE_LLE_APU_FLUSH_THRESH", c.env, 1);
    else
      unsetenv("OSTRELVANE_LLE_APU_FLUSH_THRESH");
    rtl_apu_reload_switches();
    BridgeRuntimeServices services{};
    services.sync_apu_to_cpu_locked = CountSync;
    services.absolute_periodic_enabled = Absolute;
    services.last_sync_master = &s_last_sync;
    if (c.own_distance) services.periodic_flush_threshold = Threshold50;
    bridge_set_runtime_services(&services);
    g_bridge_bus.apu_pending_master = c.pending;
    EXPECT_EQ(bridge_periodic_apu_flush_due(&g_cpu), c.due)
        << (c.env ? c.env : "unset") << " own " << c.own_distance << " pending " << c.pending;
  }
  unsetenv("OSTRELVANE_LLE_APU_FLUSH_THRESH");
  rtl_apu_reload_switches();
  g_bridge_bus.apu_pending_master = 0;
}

TEST_F(BridgeBus, SourceOpcodesOnlyInsideAHookOfAYieldingRun) {
  u8 v = 0;
  EXPECT_FALSE(interp_bridge_source_read8(&g_cpu, 0x7E0100, &v)) << "outside a hook";
  PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  u64 marker = g_interp_bridge_write_epoch;
  *ctx = PreOpcodeCallbackContext{&g_cpu, 0, 0x00C000, 0x1F00, 0x00C000, 1, 1, &marker};
  EXPECT_FALSE(interp_bridge_source_read8(&g_cpu, 0x7E0100, &v)) << "a run without a deadline";
  interp_bridge_set_master_deadline(1000000);
  ASSERT_TRUE(interp_bridge_source_opcode_available(&g_cpu));
  CpuState other{};
  EXPECT_FALSE(interp_bridge_source_read8(&other, 0x7E0100, &v)) << "not the main CPU record";
  EXPECT_FALSE(interp_bridge_source_read8(&g_cpu, 0x1000000, &v));
  EXPECT_FALSE(interp_bridge_source_read8(&g_cpu, 0x7E0100, nullptr));

  // Accesses are not charged one by one; the commit charges the instruction.
  g_bridge_bus.timing_active = 1;
  g_bridge_bus.bus_cycles = 0;
  ASSERT_TRUE(interp_bridge_source_write8(&g_cpu, 0x7E0100, 0x5A));
  ASSERT_TRUE(interp_bridge_source_write8(&g_cpu, 0x7E0101, 0xA5));
  u16 w = 0;
  ASSERT_TRUE(interp_bridge_source_read16(&g_cpu, 0x7E0100, 0x7E0101, &w));
  EXPECT_EQ(w, 0xA55A);
  EXPECT_EQ(g_bridge_bus.bus_cycles, 0u);
  EXPECT_EQ(g_bridge_bus.timing_active, 1u);
  g_bridge_bus.timing_active = 0;

  // A commit without `wrote` still sees the source writes and, in a quiescent run,
  // flushes the APU.
  g_cpu.master_clock = 500;
  u64 opcodes = g_bridge_bus.source_opcodes;
  EXPECT_FALSE(interp_bridge_commit_source_opcode(&g_cpu, 501, false)) << "clock behind the start";
  ASSERT_TRUE(interp_bridge_commit_source_opcode(&g_cpu, 490, false));
  EXPECT_EQ(marker, g_interp_bridge_write_epoch);
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 0u);
  EXPECT_EQ(g_cpu.instruction_start, 500u);
  EXPECT_EQ(g_bridge_bus.source_opcodes, opcodes + 1);
  int syncs = s_syncs;

  // Nothing written since: the time stays pending.
  g_cpu.master_clock = 520;
  ASSERT_TRUE(interp_bridge_commit_source_opcode(&g_cpu, 500, false));
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 20u);
  EXPECT_EQ(s_syncs, syncs);

  // The commit of a step that asked at its hook's top looks at the clock alone and
  // commits as the one that asks.
  g_cpu.master_clock = 530;
  opcodes = g_bridge_bus.source_opcodes;
  EXPECT_FALSE(interp_bridge_commit_source_opcode_asked(&g_cpu, 531, false)) << "clock behind the start";
  ASSERT_TRUE(interp_bridge_commit_source_opcode_asked(&g_cpu, 520, false));
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 30u);
  EXPECT_EQ(g_cpu.instruction_start, 530u);
  EXPECT_EQ(g_bridge_bus.source_opcodes, opcodes + 1);
  EXPECT_TRUE(interp_bridge_source_opcode_deadline_reached(&g_cpu) == false);
  g_cpu.master_clock = 1000000;
  EXPECT_TRUE(interp_bridge_source_opcode_deadline_reached(&g_cpu));
  g_bridge_bus.apu_pending_master = 0;
}

TEST_F(BridgeBus, InterruptSourceOwner) {
  PreOpcodeCallbackContext* ctx = interp_bridge_pre_opcode_context();
  *ctx = PreOpcodeCallbackContext{&g_cpu, 0, 0x00C000, 0x1F00, 0x00C004, 0, 0, nullptr};
  u32 entry = 0;
  u16 s = 0;
  EXPECT_FALSE(interp_bridge_interrupt_source_owner(&g_cpu, &entry, &s)) << "not an interrupt run";
  ctx->interrupt = 1;
  ASSERT_TRUE(interp_bridge_interrupt_source_owner(&g_cpu, &entry, &s));
  EXPECT_EQ(entry, 0x00C000u);
  EXPECT_EQ(s, 0x1F00);
  s_wram[0x0200] = 0x77;
  u8 v = 0;
  ASSERT_TRUE(interp_bridge_interrupt_source_read8(&g_cpu, 0x7E0200, &v));
  EXPECT_EQ(v, 0x77);
  g_cpu.master_clock = 100;
  u64 before = g_bridge_bus.interrupt_opcodes;
  EXPECT_TRUE(interp_bridge_commit_interrupt_source_opcode(&g_cpu, 90, true));
  EXPECT_EQ(g_bridge_bus.interrupt_opcodes, before + 1);
  g_bridge_bus.apu_pending_master = 0;
}

}  // namespace
