// A generated program's step handed the host's own table calls the host's callbacks
// in place (native_host_step); handed any other table it calls the table's slots.
// Both must leave everything as the slots would: the result, the registers, the
// capability, the host's flags and counters, work RAM and the console's clock, the
// exit status and message of a broken contract. Each side runs in a child process
// from the same state: the desktop fixture loaded, its program registered and bound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "generated/nb69_catalogue.h"
#include "generated/nb69_runtime.h"
#include "engine/nb69_step.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/coverage_rows.h"
#include "tests/support/support.h"

namespace {

const GameInfo kTitle = snes_beam_frame_driver_title("nativeblocks_host_step");

// The forwarding slots: the host's callbacks behind a table the step does not take for
// the host's own, so that each call goes through the slot.
bool fwd_admit(NativeHostCapability* u, const NativeBlockProgram* p, CpuState* c, const NativeBlockInstruction* e) {
  return native_host_admit(u, p, c, e);
}
bool fwd_mapping(NativeHostCapability* u, CpuState* c, const NativeBlockInstruction* e) {
  return native_host_mapping(u, c, e);
}
u8 fwd_read8(NativeHostCapability* u, CpuState* c, u32 a) { return native_host_read8(u, c, a); }
void fwd_write8(NativeHostCapability* u, CpuState* c, u32 a, u8 v) { native_host_write8(u, c, a, v); }
u32 s_speed_calls;
u32 fwd_speed(NativeHostCapability* u, u32 a) {
  s_speed_calls++;
  return native_host_speed(u, a);
}
void fwd_begin(NativeHostCapability* u, CpuState* c, const NativeBlockInstruction* e, u64 m) {
  native_host_begin(u, c, e, m);
}
void fwd_commit(NativeHostCapability* u, CpuState* c, const NativeBlockInstruction* e, u64 s, u64 a, u8 w) {
  native_host_commit(u, c, e, s, a, w);
}
void fwd_end(NativeHostCapability* u, CpuState* c, const NativeBlockInstruction* e) { native_host_end(u, c, e); }
bool fwd_read16(NativeHostCapability* u, CpuState* c, u32 l, u32 h, u16* o) { return native_host_read16(u, c, l, h, o); }
bool fwd_write16(NativeHostCapability* u, CpuState* c, u32 l, u32 h, u16 v, bool r) {
  return native_host_write16(u, c, l, h, v, r);
}
NativeBlockBus forwarding_bus(NativeHostCapability* user) {
  return NativeBlockBus{user,       fwd_admit,  fwd_mapping, fwd_read8,  fwd_write8, fwd_speed,
                        fwd_begin,  fwd_commit, fwd_end,     fwd_read16, fwd_write16};
}

// What one step leaves behind.
struct Seen {
  NativeStepResult result;
  CpuState cpu;
  const NativeBlockInstruction* entry;
  u32 active, committed, saved_bus_timing, saved_idle_poll, saved_cur_pc, binding_checked;
  const NativeBlockInstruction* admitted;
  const NativeBlockInstruction* mapped;
  const NativeHostCapability* runtime;
  u32 cur_pc, idle_poll, timing_active, bus_cycles;
  u64 bus_master, apu_pending, generated, console_clock, wram_hash;
};

u64 wram_hash() {
  u64 h = 1469598103934665603ull;
  for (u32 i = 0; i < kWramSize; i += 8) {
    u64 w;
    std::memcpy(&w, g_ram + i, 8);
    h = (h ^ w) * 1099511628211ull;
  }
  return h;
}

// A capability as the run loop makes one.
NativeHostCapability fresh_capability() {
  NativeHostCapability cap{};
  cap.cpu = &g_cpu;
  cap.generation = RtlStateGeneration();
  cap.binding_serial = native_binding_serial();
  cap.binding_checked = 1;
  return cap;
}

// What a step left behind, its result `r` and its capability `cap`.
Seen seen_after(const NativeStepResult& r, const NativeHostCapability& cap) {
  Seen s{};
  s.result = r;
  s.cpu = g_cpu;
  s.entry = cap.entry;
  s.active = cap.active;
  s.committed = cap.committed;
  s.saved_bus_timing = cap.saved_bus_timing;
  s.saved_idle_poll = cap.saved_idle_poll;
  s.saved_cur_pc = cap.saved_cur_pc;
  s.binding_checked = cap.binding_checked;
  s.admitted = cap.admitted;
  s.mapped = cap.mapped;
  s.runtime = native_runtime_capability();
  s.cur_pc = g_interp816_cur_pc;
  s.idle_poll = interp_bridge_idle_poll_now();
  s.timing_active = g_bridge_bus.timing_active;
  s.bus_cycles = g_bridge_bus.bus_cycles;
  s.bus_master = g_bridge_bus.bus_master;
  s.apu_pending = g_bridge_bus.apu_pending_master;
  s.generated = g_native_only_bridge_stats.generated_native_opcodes;
  s.console_clock = g_snes->masterClock;
  s.wram_hash = wram_hash();
  return s;
}

// One step of `loc` through the host's table (own) or the forwarding one, after
// `prepare` has had its say about the capability.
Seen step_once(bool own, NativeStepLocation loc, u64 budget,
               const std::function<void(NativeHostCapability&)>& prepare) {
  const NativeBlockProgram* program = native_bound_program();
  NativeHostCapability cap = fresh_capability();
  if (prepare) prepare(cap);
  NativeBlockBus bus = own ? native_host_bus(&cap) : forwarding_bus(&cap);
  NativeStepResult r{};
  program->step(&r, program, &bus, &g_cpu, &loc, budget);
  return seen_after(r, cap);
}

// A step at `pc24` on the record as it stands, as the run loop takes one: the host's
// prepared step, or the program's step through the host's table or the forwarding one
// with P packed from the flag bytes and the location's mode the record's.
enum class Way { kPrepared, kOwn, kTable };
Seen step_from_record(Way way, u32 pc24, const std::function<void(NativeHostCapability&)>& prepare) {
  const NativeBlockProgram* program = native_bound_program();
  NativeHostCapability cap = fresh_capability();
  if (prepare) prepare(cap);
  NativeBlockBus bus = way == Way::kTable ? forwarding_bus(&cap) : native_host_bus(&cap);
  NativeStepResult r{};
  if (way == Way::kPrepared) {
    native_prepared_step(&r, program, &bus, &g_cpu, pc24);
  } else {
    g_cpu.P = nb69_pack_p(&g_cpu);
    NativeStepLocation loc{pc24, program->profile, g_cpu.m, g_cpu.x, g_cpu.e, 0};
    program->step(&r, program, &bus, &g_cpu, &loc, 0);
  }
  return seen_after(r, cap);
}

// What a child reports: its exit status, its standard error and the records it wrote.
struct ChildRun {
  int status = -1;
  std::string err;
  std::vector<Seen> seen;
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  return out;
}

// Runs `body` in a child; every record it hands to `put` comes back.
ChildRun in_child(const std::function<void(const std::function<void(const Seen&)>&)>& body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    dup2(err[1], 2);
    body([&](const Seen& s) {
      if (write(out[1], &s, sizeof s) != (ssize_t)sizeof s) _exit(5);
    });
    std::fflush(nullptr);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  ChildRun r;
  std::string bytes = read_all(out[0]);
  r.err = read_all(err[0]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.seen.resize(bytes.size() / sizeof(Seen));
  if (!r.seen.empty()) std::memcpy((void*)r.seen.data(), bytes.data(), r.seen.size() * sizeof(Seen));
  return r;
}

// The fields of two records that differ, by name.
std::string differences(const Seen& a, const Seen& b) {
  std::string d;
  auto note = [&](const char* what, bool same) {
    if (!same) d += std::string(d.empty() ? "" : ", ") + what;
  };
  note("result", std::memcmp(&a.result, &b.result, sizeof a.result) == 0);
  note("A/X/Y/S/D", a.cpu.A == b.cpu.A && a.cpu.X == b.cpu.X && a.cpu.Y == b.cpu.Y && a.cpu.S == b.cpu.S &&
                        a.cpu.D == b.cpu.D);
  note("DB/PB/P", a.cpu.DB == b.cpu.DB && a.cpu.PB == b.cpu.PB && a.cpu.P == b.cpu.P);
  note("flag bytes", std::memcmp(&a.cpu.m, &b.cpu.m, 9) == 0);
  note("open bus", a.cpu.open_bus == b.cpu.open_bus);
  note("cycles", a.cpu.cpu_cycles == b.cpu.cpu_cycles);
  note("master clock", a.cpu.master_clock == b.cpu.master_clock);
  note("instruction start", a.cpu.instruction_start == b.cpu.instruction_start);
  note("capability entry", a.entry == b.entry);
  note("active/committed", a.active == b.active && a.committed == b.committed);
  note("saved flags", a.saved_bus_timing == b.saved_bus_timing && a.saved_idle_poll == b.saved_idle_poll &&
                          a.saved_cur_pc == b.saved_cur_pc);
  note("admitted/mapped/checked", a.admitted == b.admitted && a.mapped == b.mapped &&
                                      a.binding_checked == b.binding_checked);
  note("capability stack", a.runtime == b.runtime);
  note("current pc", a.cur_pc == b.cur_pc);
  note("idle poll", a.idle_poll == b.idle_poll);
  note("bus tally", a.timing_active == b.timing_active && a.bus_cycles == b.bus_cycles &&
                        a.bus_master == b.bus_master);
  note("APU time owed", a.apu_pending == b.apu_pending);
  note("native opcodes", a.generated == b.generated);
  note("console clock", a.console_clock == b.console_clock);
  note("work RAM", a.wram_hash == b.wram_hash);
  return d;
}

class HostStep : public ::testing::Test {
 protected:
  void SetUp() override {
    RtlRegisterGame(&kTitle);
    snes_ = RtlLoadRomFile((zvtest::fixture_dir() + "/desktop_pad.sfc").c_str());
    ASSERT_NE(snes_, nullptr);
    snes_beam_frame_driver_reset();
    cpu_select_interpreted_program();
    std::vector<const NativeBlockProgram*> programs =
        nb69_catalogue_for_image(snes_->cart->rom, snes_->cart->romFileSize);
    ASSERT_FALSE(programs.empty()) << "the desktop fixture's program is linked into this test";
    program_ = programs[0];
    ASSERT_TRUE(interp_bridge_register_native_programs(&program_, 1, snes_->cart->rom, snes_->cart->romFileSize));
    ASSERT_TRUE(interp_bridge_bind_native_program(program_, g_rom, snes_->cart->romFileSize, RtlStateGeneration()));
    // The run loop takes native steps only inside a run, which accounts the audio
    // unit's time itself. Outside one, a port read would also add time owed by the
    // wall clock since the last read, and the two children would read ports apart.
    g_interp_apu_driving = 1;
  }
  void TearDown() override { g_interp_apu_driving = 0; }

  // Registers that suit an entry: its address and mode, the rest from a seed.
  static void place(const NativeBlockInstruction& in, u32 seed) {
    u32 r = seed * 2654435761u + 12345u;
    auto next = [&] { return r = r * 1103515245u + 12345u, r >> 8; };
    g_cpu.PB = (u8)(in.pc24 >> 16);
    g_cpu.e = in.e;
    u8 p = (u8)(next() & 0xCF) | (in.m ? 0x20 : 0) | (in.x ? 0x10 : 0);
    cpu_state_unpack_p(&g_cpu, p);
    g_cpu.A = (u16)next();
    g_cpu.X = (u16)(in.x ? next() & 0xFF : next());
    g_cpu.Y = (u16)(in.x ? next() & 0xFF : next());
    g_cpu.S = in.e ? (u16)(0x0100 | (next() & 0xFF)) : (u16)(0x1E00 | (next() & 0xFF));
    g_cpu.D = (u16)(next() & 1 ? 0 : 0x0100);
    g_cpu.DB = (u8)(next() & 1 ? 0x7E : 0x00);
  }
  static NativeStepLocation at(const NativeBlockInstruction& in) {
    return NativeStepLocation{in.pc24, in.profile, in.m, in.x, in.e, 0};
  }
  // The first entry of the program that `fits` accepts (null: none).
  const NativeBlockInstruction* first_entry(const std::function<bool(const NativeBlockInstruction&)>& fits) const {
    for (u64 i = 0; i < program_->instruction_count; i++)
      if (fits(program_->instructions[i])) return &program_->instructions[i];
    return nullptr;
  }
  static bool is_store_dp(const NativeBlockInstruction& in) { return in.bytes[0] == 0x85 && in.e == 0; }
  // An instruction whose block makes no data access.
  static bool registers_only(const NativeBlockInstruction& in) {
    const u8 op = in.bytes[0];
    return in.p_mask == 0 && (op == 0xE8 || op == 0xC8 || op == 0xCA || op == 0x88 || op == 0x1A || op == 0x3A ||
                              op == 0xAA || op == 0xA8 || op == 0x8A || op == 0x98 || op == 0xEA);
  }

  Snes* snes_ = nullptr;
  const NativeBlockProgram* program_ = nullptr;
};

// Every entry of the program, one after another from the same state in both children,
// with registers from a seed: the same results and the same machine after each step.
TEST_F(HostStep, EveryEntryLeavesWhatTheTablesSlotsLeave) {
  ASSERT_GT(program_->instruction_count, 50u);
  // (The run loop's prepared step takes the location from the record: place() makes
  // the record the entry's.)
  auto every_entry = [&](Way way) {
    return in_child([&](const std::function<void(const Seen&)>& put) {
      for (u64 i = 0; i < program_->instruction_count; i++) {
        const NativeBlockInstruction& in = program_->instructions[i];
        place(in, (u32)i);
        put(way == Way::kPrepared ? step_from_record(way, in.pc24, nullptr)
                                  : step_once(way == Way::kOwn, at(in), 0, nullptr));
      }
    });
  };
  ChildRun own = every_entry(Way::kOwn), table = every_entry(Way::kTable), prepared = every_entry(Way::kPrepared);
  EXPECT_EQ(own.status, table.status) << own.err << "\n---\n" << table.err;
  EXPECT_EQ(prepared.status, table.status) << prepared.err;
  ASSERT_EQ(own.seen.size(), table.seen.size());
  ASSERT_EQ(prepared.seen.size(), table.seen.size());
  u64 performed = 0;
  for (size_t i = 0; i < own.seen.size(); i++) {
    const NativeBlockInstruction& in = program_->instructions[i];
    EXPECT_EQ(differences(own.seen[i], table.seen[i]), "")
        << "entry " << i << " at $" << std::hex << in.pc24 << " op $" << (int)in.bytes[0];
    EXPECT_EQ(differences(prepared.seen[i], table.seen[i]), "")
        << "prepared, entry " << i << " at $" << std::hex << in.pc24 << " op $" << (int)in.bytes[0];
    performed += own.seen[i].result.steps_done;
  }
  EXPECT_GT(performed, program_->instruction_count / 2) << "most entries perform their instruction";
}

// The refusals and the broken contracts, each from a state made for it.
// Each on an entry whose block stores to memory and on one whose block touches only
// registers (after a block without data accesses commit tests less).
TEST_F(HostStep, RefusalsAndBrokenContractsAsTheSlotsMakeThem) {
  const NativeBlockInstruction* store = first_entry(is_store_dp);
  const NativeBlockInstruction* regs = first_entry(registers_only);
  ASSERT_NE(store, nullptr);
  ASSERT_NE(regs, nullptr);
  for (const NativeBlockInstruction* entry : {store, regs}) {
    SCOPED_TRACE(entry == store ? "a store" : "registers only");
    const NativeBlockInstruction& in = *entry;
    struct Case {
      const char* what;
      std::function<void(NativeStepLocation&, u64&)> setup;  // before the capability is made
      std::function<void(NativeHostCapability&)> prepare;
    } cases[] = {
        {"performed", nullptr, nullptr},
        {"binding tested by the admission", nullptr, [](NativeHostCapability& c) { c.binding_checked = 0; }},
        {"no entry at the address", [](NativeStepLocation& l, u64&) { l.pc24 ^= 0x7FFF; }, nullptr},
        {"P apart from its flag bytes", [](NativeStepLocation&, u64&) { g_cpu.P ^= 0x01; }, nullptr},
        {"a stale generation", nullptr, [](NativeHostCapability& c) { c.generation++; }},
        {"a stale serial", nullptr, [](NativeHostCapability& c) { c.binding_serial--; }},
        {"a capability for another record", nullptr, [](NativeHostCapability& c) { c.cpu = nullptr; }},
        {"image bytes changed", [&](NativeStepLocation&, u64&) { g_rom[in.rom_offset] ^= 0xFF; }, nullptr},
        {"the budget already spent", [](NativeStepLocation&, u64& b) { b = g_cpu.master_clock; }, nullptr},
        {"the budget one cycle ahead", [](NativeStepLocation&, u64& b) { b = g_cpu.master_clock + 1; }, nullptr},
        {"a capability already active", nullptr, [](NativeHostCapability& c) { c.active = 1; }},
        {"a capability already committed", nullptr, [](NativeHostCapability& c) { c.committed = 1; }},
        {"a capability already active, the binding gone since the run loop's test",
         [&](NativeStepLocation&, u64&) { interp_bridge_bind_native_program(program_, g_rom, 1, RtlStateGeneration()); },
         [](NativeHostCapability& c) { c.active = 1; }},
        {"the binding gone, tested by the admission",
         [&](NativeStepLocation&, u64&) { interp_bridge_bind_native_program(program_, g_rom, 1, RtlStateGeneration()); },
         [](NativeHostCapability& c) { c.binding_checked = 0; }},
    };
    for (const Case& c : cases) {
      auto one = [&](bool own) {
        return in_child([&](const std::function<void(const Seen&)>& put) {
          place(in, 7);
          NativeStepLocation loc = at(in);
          u64 budget = 0;
          if (c.setup) c.setup(loc, budget);
          put(step_once(own, loc, budget, c.prepare));
        });
      };
      ChildRun own = one(true), table = one(false);
      EXPECT_EQ(own.status, table.status) << c.what;
      EXPECT_EQ(own.err, table.err) << c.what;
      ASSERT_EQ(own.seen.size(), table.seen.size()) << c.what << ": " << own.err;
      if (!own.seen.empty()) {
        EXPECT_EQ(differences(own.seen[0], table.seen[0]), "") << c.what;
      }
    }
  }
}

// The run loop's prepared step against the full step on the same record, over records
// the prepared step's own checks must still refuse (or the step's later checks must),
// and records it packs and locates itself. Each from the entry's registers, then the
// case's change; the three ways from the same state must leave the same.
TEST_F(HostStep, ThePreparedStepLeavesWhatTheFullStepLeaves) {
  using Fits = std::function<bool(const NativeBlockInstruction&)>;
  const Fits any = [](const NativeBlockInstruction&) { return true; };
  const Fits native16 = [](const NativeBlockInstruction& in) { return in.e == 0 && in.x == 0; };
  const Fits index8 = [](const NativeBlockInstruction& in) { return in.e == 0 && in.x == 1; };
  const Fits emulation = [](const NativeBlockInstruction& in) { return in.e == 1; };
  struct Case {
    const char* what;
    const Fits* fits;
    std::function<void(u32& pc24)> setup;  // on the placed record
    std::function<void(NativeHostCapability&)> prepare;
    bool performs;
  } cases[] = {
      {"performed", &any, nullptr, nullptr, true},
      {"a store", nullptr, nullptr, nullptr, true},
      {"P apart from its flag bytes (packed again)", &any, [](u32&) { g_cpu.P ^= 0xFF; }, nullptr, true},
      {"a flag byte above 1 (c)", &any, [](u32&) { g_cpu.c = 2; }, nullptr, false},
      {"a flag byte above 1 (m)", &native16, [](u32&) { g_cpu.m = 3; }, nullptr, false},
      {"d above 1", &any, [](u32&) { g_cpu.d = 0x81; }, nullptr, false},
      {"PB not the location's bank", &any, [](u32&) { g_cpu.PB ^= 0x01; }, nullptr, false},
      {"a location past 24 bits", &any, [](u32& pc) { pc |= 0x1000000; }, nullptr, false},
      {"X with a high byte in 8-bit index mode", &index8, [](u32&) { g_cpu.X |= 0x0100; }, nullptr, false},
      {"Y with a high byte in 8-bit index mode", &index8, [](u32&) { g_cpu.Y |= 0x8000; }, nullptr, false},
      {"the record's index mode not the entry's", &native16,
       [](u32&) {
         g_cpu.x = 1;
         g_cpu.X &= 0xFF;
         g_cpu.Y &= 0xFF;
       },
       nullptr, false},
      {"emulation mode, S outside page 1", &emulation, [](u32&) { g_cpu.S = 0x0200 | (g_cpu.S & 0xFF); }, nullptr,
       false},
      {"emulation mode with 16-bit memory", &emulation, [](u32&) { g_cpu.m = 0; }, nullptr, false},
      {"emulation mode entered on a native entry", &native16, [](u32&) { g_cpu.e = 1; }, nullptr, false},
      {"no work RAM", &any, [](u32&) { g_cpu.wram = nullptr; }, nullptr, false},
      {"no entry at the address", &any, [](u32& pc) { pc ^= 0x7FFF; }, nullptr, false},
      {"a stale generation", &any, nullptr, [](NativeHostCapability& c) { c.generation++; }, false},
      {"a capability already active", &any, nullptr, [](NativeHostCapability& c) { c.active = 1; }, false},
      {"the binding gone, tested by the admission", &any,
       [&](u32&) { interp_bridge_bind_native_program(program_, g_rom, 1, RtlStateGeneration()); },
       [](NativeHostCapability& c) { c.binding_checked = 0; }, false},
  };
  for (const Case& c : cases) {
    const NativeBlockInstruction* in = c.fits ? first_entry(*c.fits) : first_entry(is_store_dp);
    if (!in) {
      ADD_FAILURE() << c.what << ": no entry of that kind in the fixture's program";
      continue;
    }
    auto one = [&](Way way) {
      return in_child([&](const std::function<void(const Seen&)>& put) {
        place(*in, 5);
        u32 pc24 = in->pc24;
        if (c.setup) c.setup(pc24);
        put(step_from_record(way, pc24, c.prepare));
      });
    };
    ChildRun prepared = one(Way::kPrepared), own = one(Way::kOwn), table = one(Way::kTable);
    for (const ChildRun* full : {&own, &table}) {
      const char* way = full == &own ? "host table" : "forwarding table";
      EXPECT_EQ(prepared.status, full->status) << c.what << " / " << way << ": " << prepared.err;
      EXPECT_EQ(prepared.err, full->err) << c.what << " / " << way;
      ASSERT_EQ(prepared.seen.size(), full->seen.size()) << c.what << " / " << way;
      if (!prepared.seen.empty()) {
        EXPECT_EQ(differences(prepared.seen[0], full->seen[0]), "") << c.what << " / " << way;
      }
    }
    if (!prepared.seen.empty()) {
      EXPECT_EQ(prepared.seen[0].result.steps_done, c.performs ? 1u : 0u) << c.what;
    }
  }
}

// A store whose WRAM observer ends the state generation: the block's data access may
// run anything, so commit tests the capability again and finds it expired before it
// counts anything.
void end_generation(u32, u8, u8) { g_rtl_state_generation++; }

// A coverage record whose finish reports the hits counted: commit counts one, so the
// report tells whether commit went ahead before the fatal end.
NativeCoverageRecord s_record;
std::vector<NativeCoverageRow> s_rows;
bool coverage_active() { return true; }
NativeCoverageRecord* coverage_attach(const NativeBlockProgram* p) {
  return zvtest::attach_coverage_rows(s_record, s_rows, p);
}
void coverage_finish(int failed, const char* reason) {
  std::fprintf(stderr, "coverage finished failed=%d reason=%s hits=%llu\n", failed, reason,
               (unsigned long long)s_record.total_hits);
}

TEST_F(HostStep, ADataAccessThatEndsTheGenerationExpiresTheCapabilityAtCommit) {
  const NativeBlockInstruction* store = first_entry(is_store_dp);
  ASSERT_NE(store, nullptr);
  auto one = [&](bool own, bool observed) {
    return in_child([&](const std::function<void(const Seen&)>& put) {
      place(*store, 11);
      g_cpu.D = 0;
      NativeCoverageServices services{coverage_active, coverage_attach, coverage_finish, nullptr, nullptr};
      native_coverage_set_services(&services);
      native_coverage_bind(program_, RtlStateGeneration());
      if (observed) cpu_set_wram_write_observers(end_generation, nullptr);
      put(step_once(own, at(*store), 0, nullptr));
    });
  };
  for (bool observed : {false, true}) {
    ChildRun own = one(true, observed), table = one(false, observed);
    EXPECT_EQ(own.status, observed ? 87 : 0) << own.err;
    EXPECT_EQ(own.status, table.status);
    EXPECT_EQ(own.err, table.err);
    if (observed) {
      EXPECT_NE(own.err.find("fatal reason=expired-native-capability\ncoverage finished failed=1 "
                             "reason=expired-native-capability hits=0"),
                std::string::npos)
          << own.err;
    }
  }
}

// A block whose data access runs another native step: a WRAM observer that steps an
// entry of its own while the outer block's store is under way. The inner step must
// leave the outer one its own block record, and both must leave what the slots leave.
const NativeBlockInstruction* s_inner;
bool s_inner_own, s_inner_ran;
NativeStepResult s_inner_result;
void step_inside(u32, u8, u8) {
  if (s_inner_ran) return;
  s_inner_ran = true;
  NativeHostCapability cap = fresh_capability();
  NativeBlockBus bus = s_inner_own ? native_host_bus(&cap) : forwarding_bus(&cap);
  NativeStepLocation loc{s_inner->pc24, s_inner->profile, s_inner->m, s_inner->x, s_inner->e, 0};
  const NativeBlockProgram* program = native_bound_program();
  program->step(&s_inner_result, program, &bus, &g_cpu, &loc, 0);
}

TEST_F(HostStep, AStepInsideARunningBlockLeavesTheOuterStepItsOwnRecord) {
  const NativeBlockInstruction* store = first_entry(is_store_dp);
  ASSERT_NE(store, nullptr);
  const NativeBlockInstruction* inner = first_entry([&](const NativeBlockInstruction& in) {
    return registers_only(in) && (in.pc24 >> 16) == (store->pc24 >> 16) && in.m == store->m && in.x == store->x &&
           in.e == store->e;
  });
  ASSERT_NE(inner, nullptr) << "a register-only entry in the store's bank and mode";
  auto one = [&](bool own) {
    return in_child([&](const std::function<void(const Seen&)>& put) {
      place(*store, 11);
      g_cpu.D = 0;
      s_inner = inner;
      s_inner_own = own;
      s_inner_ran = false;
      cpu_set_wram_write_observers(step_inside, nullptr);
      put(step_once(own, at(*store), 0, nullptr));
      Seen inside{};
      inside.result = s_inner_result;
      put(inside);
    });
  };
  ChildRun own = one(true), table = one(false);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.status, table.status) << table.err;
  ASSERT_EQ(own.seen.size(), 2u);
  ASSERT_EQ(table.seen.size(), 2u);
  EXPECT_EQ(table.seen[1].result.steps_done, 1u) << "the inner step is performed";
  EXPECT_EQ(table.seen[0].result.next_pc24, (store->pc24 & 0xFF0000) | ((store->pc24 + store->length) & 0xFFFF));
  EXPECT_EQ(differences(own.seen[0], table.seen[0]), "") << "the outer step";
  EXPECT_EQ(differences(own.seen[1], table.seen[1]), "") << "the inner step";
}

// What a block's work-RAM read saw of the reading instruction.
WramReadContext s_read_ctx;
u32 s_read_ctx_reads;
u8 record_read_context(u32, u8 value, const WramReadContext* ctx) {
  if (ctx) s_read_ctx = *ctx;
  s_read_ctx_reads++;
  return value;
}

// A block's work-RAM read sees the context begin installs: the entry's address, the
// record's S, Y, PB, m, x and e, the engine flag 1 and the reserved bytes 0; the
// context in force before the step is back after it. Each way a step is taken, on
// the program's first six direct-page loads, each with registers placed for its mode.
TEST_F(HostStep, ABlocksWorkRamReadSeesTheContextBeginInstalls) {
  const auto dp_load = [](const NativeBlockInstruction& in) {
    const u8 op = in.bytes[0];
    return in.p_mask == 0 && (op == 0xA5 || op == 0xA6 || op == 0xA4 || op == 0xC5 || op == 0x05 || op == 0x25 ||
                              op == 0x45 || op == 0x65 || op == 0xE5);
  };
  u32 tried = 0;
  for (u64 i = 0; i < program_->instruction_count; i++) {
    const NativeBlockInstruction& in = program_->instructions[i];
    if (!dp_load(in)) continue;
    for (Way way : {Way::kPrepared, Way::kOwn, Way::kTable}) {
      SCOPED_TRACE(testing::Message() << "entry $" << std::hex << in.pc24 << " op $" << (u32)in.bytes[0] << " way "
                                      << (int)way);
      place(in, 23 + (u32)i);
      g_cpu.D = 0;
      const CpuState before = g_cpu;
      s_read_ctx = WramReadContext{};
      std::memset(s_read_ctx.reserved, 0xEE, sizeof s_read_ctx.reserved);
      s_read_ctx_reads = 0;
      WramReadContext outer{0xFFFFFFFFu, 0x1234, 0x5678, 0x9A, 0, 0, 0, 0};
      const WramReadContext* previous = cpu_swap_wram_read_context(&outer);
      cpu_set_wram_read_filter_hook(record_read_context);
      const Seen seen = step_from_record(way, in.pc24, nullptr);
      cpu_set_wram_read_filter_hook(nullptr);
      const WramReadContext* after = cpu_swap_wram_read_context(previous);
      ASSERT_EQ(seen.result.steps_done, 1u);
      ASSERT_GE(s_read_ctx_reads, 1u);
      EXPECT_EQ(after, &outer) << "the context in force before the step is back";
      const WramReadContext& c = s_read_ctx;
      EXPECT_EQ(c.pc, in.pc24 & 0xFFFFFF);
      EXPECT_EQ(c.S, before.S);
      EXPECT_EQ(c.Y, before.Y);
      EXPECT_EQ(c.PB, before.PB);
      EXPECT_EQ(c.m, before.m);
      EXPECT_EQ(c.x, before.x);
      EXPECT_EQ(c.e, before.e);
      EXPECT_EQ(c.engine, 1u);
      EXPECT_EQ(c.reserved[0] | c.reserved[1] | c.reserved[2], 0) << "the reserved bytes";
    }
    if (++tried == 6) break;
  }
  EXPECT_GT(tried, 0u) << "the program has a direct-page load";
}

// A table whose slots are the host's but one: every call goes through the slots.
// A generated program lies in memory the process cannot write, so its record is not
// compared with its copy at every step; a record the process can write still is, even
// over the same (read-only) table.
TEST_F(HostStep, OnlyWhatTheProcessCanWriteIsTestedAgainAtEveryStep) {
  EXPECT_EQ(g_native_binding.record_fixed, 1);
  EXPECT_EQ(g_native_binding.table_fixed, 1);

  auto copy = std::make_unique<NativeBlockProgram>(*program_);
  const NativeBlockProgram* list[1] = {copy.get()};
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romFileSize));
  ASSERT_TRUE(interp_bridge_bind_native_program(copy.get(), g_rom, snes_->cart->romFileSize, RtlStateGeneration()));
  EXPECT_EQ(g_native_binding.record_fixed, 0);
  EXPECT_EQ(g_native_binding.table_fixed, 1);
  EXPECT_TRUE(native_runtime_bound());

  const NativeBlockInstruction* in = first_entry(registers_only);
  ASSERT_NE(in, nullptr);
  auto step = [&] {
    place(*in, 5);
    NativeHostCapability cap = fresh_capability();
    cap.binding_checked = 0;  // admission tests the binding itself
    const NativeBlockBus bus = native_host_bus(&cap);
    NativeStepLocation loc = at(*in);
    NativeStepResult r{};
    copy->step(&r, copy.get(), &bus, &g_cpu, &loc, 0);
    return r;
  };
  EXPECT_EQ(step().steps_done, 1u);
  copy->patch_count = 1;  // the record changes while bound
  EXPECT_FALSE(native_runtime_bound());
  NativeStepResult r = step();
  EXPECT_EQ(r.steps_done, 0u);
  EXPECT_EQ(r.refusal, 3u) << "admission refuses an entry of a record that changed";
  copy->patch_count = program_->patch_count;
  EXPECT_TRUE(native_runtime_bound());
  EXPECT_EQ(step().steps_done, 1u);

  // Over a table the process can write, a found entry's own tests are made at every
  // step: an entry changed after registration is refused at admission.
  std::vector<NativeBlockInstruction> table(program_->instructions, program_->instructions + program_->instruction_count);
  copy->instructions = table.data();
  in = &table[(u64)(in - program_->instructions)];
  ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romFileSize));
  ASSERT_TRUE(interp_bridge_bind_native_program(copy.get(), g_rom, snes_->cart->romFileSize, RtlStateGeneration()));
  EXPECT_EQ(g_native_binding.record_fixed, 0);
  EXPECT_EQ(g_native_binding.table_fixed, 0);
  EXPECT_EQ(step().steps_done, 1u);
  NativeBlockInstruction& changed = table[(u64)(in - table.data())];
  const u64 kind = changed.control_kind;
  changed.control_kind = kNativeControlRti + 1;
  r = step();
  EXPECT_EQ(r.steps_done, 0u);
  EXPECT_EQ(r.refusal, 3u) << "admission refuses an entry whose shape changed";
  changed.control_kind = kind;
  // An address past 24 bits is refused as registration refuses it (a block that
  // repeats its instruction would leave it as the next PC).
  place(changed, 5);
  NativeHostCapability cap = fresh_capability();
  EXPECT_TRUE(native_host_admit(&cap, copy.get(), &g_cpu, &changed));
  changed.pc24 |= 1u << 24;
  EXPECT_FALSE(native_host_admit(&cap, copy.get(), &g_cpu, &changed));
}

TEST_F(HostStep, ATableWithOneForeignSlotIsCalledThroughItsSlots) {
  const NativeBlockInstruction& in = program_->instructions[0];
  place(in, 3);
  NativeHostCapability cap = fresh_capability();
  NativeBlockBus bus = native_host_bus(&cap);
  EXPECT_TRUE(native_host_bus_is_own(&bus));
  bus.speed = fwd_speed;
  EXPECT_FALSE(native_host_bus_is_own(&bus));
  s_speed_calls = 0;
  NativeStepLocation loc = at(in);
  NativeStepResult r{};
  program_->step(&r, program_, &bus, &g_cpu, &loc, 0);
  ASSERT_EQ(r.steps_done, 1u);
  EXPECT_EQ(s_speed_calls, native_fetched_bytes(&in));
}

// A block's word access through the host's own table against the same access through
// the forwarding table (whose word slot is always called): an I/O word goes to the bus
// as one word, any other pair and a reversed write as two bytes, with the same value,
// time, open bus and bus epochs either way (a word the bus takes counts one volatile
// read or one write, its two bytes two). A stale capability is refused on the access
// as the slot refuses it.
TEST_F(HostStep, ABlocksWordAccessGoesWhereTheHostsWordSlotSendsIt) {
  const NativeBlockInstruction* in = first_entry(registers_only);
  ASSERT_NE(in, nullptr);
  struct Case {
    const char* what;
    u32 lo, hi;
    bool write, high_first, stale;
    u64 epochs;  // the volatile reads (or writes) it counts: 1 for a word, 2 for two I/O bytes (0: none)
  };
  const Case cases[] = {
      {"work RAM", 0x7E0010, 0x7E0011, false, false, false, 0},
      {"the low work-RAM mirror", 0x000010, 0x000011, false, false, false, 0},
      {"the last byte below the I/O registers", 0x001FFF, 0x002000, false, false, false, 1},
      {"an I/O word (joypad)", 0x004218, 0x004219, false, false, false, 1},
      {"an I/O word (the picture unit's status)", 0x80213E, 0x80213F, false, false, false, 1},
      {"the last I/O word", 0x005FFE, 0x005FFF, false, false, false, 1},
      {"past the last I/O word", 0x005FFF, 0x006000, false, false, false, 2},
      {"an I/O pair not side by side", 0x004218, 0x00421A, false, false, false, 2},
      {"I/O addresses outside a system bank", 0x402118, 0x402119, false, false, false, 0},
      {"an I/O word written", 0x002116, 0x002117, true, false, false, 1},
      {"an I/O word written high byte first", 0x002116, 0x002117, true, true, false, 2},
      {"work RAM written", 0x7E0020, 0x7E0021, true, false, false, 2},
      {"work RAM read, the capability stale", 0x7E0010, 0x7E0011, false, false, true, 0},
      {"work RAM written, the capability stale", 0x7E0020, 0x7E0021, true, false, true, 0},
      {"an I/O word written, the capability stale", 0x002116, 0x002117, true, false, true, 0},
  };
  struct WordSeen {
    u16 value;
    u8 open_bus, wrote;
    u64 added, volatile_epoch, continuous_epoch, write_epoch, bus_master;
    u32 bus_cycles;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto one = [&](bool own) {
      return in_child([&](const std::function<void(const Seen&)>& put) {
        place(*in, 11);
        NativeHostCapability cap = fresh_capability();
        NativeBlockContext k{};
        k.bus = own ? native_host_bus(&cap) : forwarding_bus(&cap);
        k.entry = in;
        const u64 master = g_cpu.master_clock;
        if (!k.bus.admit(&cap, program_, &g_cpu, in) || !k.bus.mapping(&cap, &g_cpu, in)) _exit(6);
        k.bus.begin(&cap, &g_cpu, in, master);
        if (c.stale) g_rtl_state_generation++;
        const u64 vol = g_bridge_bus.volatile_read_epoch, cont = g_bridge_bus.continuous_read_epoch,
                  wr = g_interp_bridge_write_epoch, bus_master = g_bridge_bus.bus_master;
        const u32 bus_cycles = g_bridge_bus.bus_cycles;
        WordSeen w{};
        if (c.write) nb69_write_pair(&k, &g_cpu, c.lo, c.hi, 0x5A3C, c.high_first);
        else w.value = nb69_read_pointer(&k, &g_cpu, c.lo, c.hi);
        // (A stale capability ends the process on the access itself, never later.)
        std::fprintf(stderr, "past the access\n");
        w.open_bus = g_cpu.open_bus;
        w.wrote = k.wrote;
        w.added = k.added_master;
        w.volatile_epoch = g_bridge_bus.volatile_read_epoch - vol;
        w.continuous_epoch = g_bridge_bus.continuous_read_epoch - cont;
        w.write_epoch = g_interp_bridge_write_epoch - wr;
        w.bus_master = g_bridge_bus.bus_master - bus_master;
        w.bus_cycles = g_bridge_bus.bus_cycles - bus_cycles;
        k.bus.commit(&cap, &g_cpu, in, master, 0, k.wrote);
        k.bus.end(&cap, &g_cpu, in);
        // (The record goes back in a Seen's bytes.)
        Seen s{};
        static_assert(sizeof(WordSeen) <= sizeof(Seen), "a word record fits a step record");
        std::memcpy(&s, &w, sizeof w);
        put(s);
      });
    };
    const ChildRun own = one(true), table = one(false);
    EXPECT_EQ(own.status, table.status) << own.err;
    EXPECT_EQ(own.err, table.err);
    ASSERT_EQ(own.seen.size(), table.seen.size());
    if (c.stale) {
      EXPECT_EQ(own.status, 87);
      EXPECT_NE(own.err.find("reason=expired-native-capability"), std::string::npos) << own.err;
      EXPECT_EQ(own.err.find("past the access"), std::string::npos) << own.err;
      continue;
    }
    ASSERT_EQ(own.seen.size(), 1u) << own.err;
    WordSeen a, b;
    std::memcpy(&a, &own.seen[0], sizeof a);
    std::memcpy(&b, &table.seen[0], sizeof b);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.open_bus, b.open_bus);
    EXPECT_EQ(a.wrote, b.wrote);
    EXPECT_EQ(a.added, b.added);
    EXPECT_EQ(a.volatile_epoch, b.volatile_epoch);
    EXPECT_EQ(a.continuous_epoch, b.continuous_epoch);
    EXPECT_EQ(a.write_epoch, b.write_epoch);
    EXPECT_EQ(a.bus_master, b.bus_master);
    EXPECT_EQ(a.bus_cycles, b.bus_cycles);
    EXPECT_EQ(c.write ? a.write_epoch : a.volatile_epoch, c.epochs) << "as the bus takes the pair";
  }
}

}  // namespace
