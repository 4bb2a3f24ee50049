// The step and run functions against the strict fake bus: the refusal table, the
// budget, the run limit, the time charged, bank wrap and the P rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_bus.h"

namespace nbtest {
namespace {

u8 g_wram[16];

class StepTest : public ::testing::Test {
 public:
  FakeBus bus_;
  NativeBlockBus table_ = make_bus(&bus_);
  std::vector<NativeBlockInstruction> entries_;
  NativeBlockProgram program_{};
  CpuState cpu_{};

  void SetUp() override {
    cpu_ = CpuState{};
    cpu_.wram = g_wram;
    cpu_.S = 0x1FF0;
    cpu_.m = 1;
    cpu_.x = 0;
    set_p(&cpu_, 0x24);  // m = 1, i = 1
    cpu_.master_clock = 1000;
  }

  // Places the bytes at pc and adds an entry for each instruction in the CPU's mode.
  void Code(u32 pc, std::vector<u8> bytes, u32 profile = 0) {
    for (size_t i = 0; i < bytes.size(); i++) bus_.mem[(pc & 0xFF0000) | ((pc + i) & 0xFFFF)] = bytes[i];
    u32 at = pc;
    while (at - pc < bytes.size()) {
      NativeBlockInstruction in = entry_at(bus_.mem, at, cpu_.m, cpu_.x, cpu_.e, profile);
      entries_.push_back(in);
      at = (pc & 0xFF0000) | ((at + in.length) & 0xFFFF);
      if ((at & 0xFFFF) == 0) break;
    }
  }
  void Build(u32 profile = 0) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return nb69_key(a.profile, a.pc24, a.m, a.x, a.e) < nb69_key(b.profile, b.pc24, b.m, b.x, b.e);
    });
    program_ = NativeBlockProgram{"test", "", profile, entries_.data(), entries_.size(), nb69_step,
                                  nb69_run_unlimited, nullptr, 0};
  }
  NativeStepLocation Here() const {
    return NativeStepLocation{(u32)cpu_.PB << 16 | 0x8000, program_.profile, cpu_.m, cpu_.x, cpu_.e, 0};
  }
  NativeStepResult Step(NativeStepLocation loc, u64 budget = 0) {
    bus_.reset_counts();
    NativeStepResult r{};
    nb69_step(&r, &program_, &table_, &cpu_, &loc, budget);
    return r;
  }
};

TEST_F(StepTest, RefusalsTouchNothingAndCallNoBlockCallback) {
  struct Case {
    const char* name;
    std::function<void(StepTest*, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**)> setup;
    u32 status, reason;
  };
  const std::vector<Case> cases = {
      {"null program", [](StepTest*, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram** p) { *p = nullptr; }, 3, 1},
      {"no commit", [](StepTest*, NativeStepLocation*, NativeBlockBus* b, const NativeBlockProgram**) { b->commit = nullptr; }, 3, 1},
      {"no speed", [](StepTest*, NativeStepLocation*, NativeBlockBus* b, const NativeBlockProgram**) { b->speed = nullptr; }, 3, 1},
      {"PB differs", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->cpu_.PB = 1; }, 3, 2},
      {"m differs", [](StepTest*, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) { l->m = 0; }, 3, 2},
      {"P disagrees", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->cpu_.P ^= 0x80; }, 3, 2},
      {"x=1 and X above FF",
       [](StepTest* t, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) {
         t->cpu_.x = 1;
         l->x = 1;
         t->cpu_.P = cpu_mirrors_to_p(&t->cpu_);
         t->cpu_.X = 0x100;
       },
       3, 2},
      {"e=1 with S outside page 1",
       [](StepTest* t, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) {
         t->cpu_.e = t->cpu_.x = 1;
         l->e = l->x = 1;
         t->cpu_.P = cpu_mirrors_to_p(&t->cpu_);
       },
       3, 2},
      {"no WRAM", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->cpu_.wram = nullptr; }, 3, 2},
      {"other profile", [](StepTest*, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) { l->profile = 1; }, 3, 2},
      {"address between entries", [](StepTest*, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) { l->pc24 = 0x8001; }, 2, 0},
      {"past the last entry", [](StepTest*, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) { l->pc24 = 0x9000; }, 2, 0},
      {"mode without entry",
       [](StepTest* t, NativeStepLocation* l, NativeBlockBus*, const NativeBlockProgram**) {
         t->cpu_.m = 0;
         l->m = 0;
         t->cpu_.P = cpu_mirrors_to_p(&t->cpu_);
       },
       2, 0},
      {"P guard", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->entries_[0].p_mask = 0x08; t->entries_[0].p_expected = 0x08; }, 3, 5},
      {"admit refuses", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->bus_.admit_ok = false; }, 3, 3},
      {"mapping refuses", [](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) { t->bus_.mapping_ok = false; }, 3, 4},
  };
  // A flag byte above 1, in each flag byte the location does not name.
  std::vector<Case> all = cases;
  const std::pair<const char*, u8 CpuState::*> flags[] = {{"n", &CpuState::n}, {"v", &CpuState::v},
                                                          {"z", &CpuState::z}, {"c", &CpuState::c},
                                                          {"i", &CpuState::i}, {"d", &CpuState::d}};
  for (const auto& [name, flag] : flags)
    for (u8 value : {2, 0x80}) {
      u8 CpuState::*f = flag;
      all.push_back({name, [f, value](StepTest* t, NativeStepLocation*, NativeBlockBus*, const NativeBlockProgram**) {
                       t->cpu_.*f = value;
                     },
                     3, 2});
    }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    entries_.clear();
    SetUp();
    bus_.admit_ok = bus_.mapping_ok = true;
    Code(0x008000, {0xA9, 0x01, 0xE8});  // LDA #$01; INX
    Build();
    NativeStepLocation loc = Here();
    NativeBlockBus table = table_;
    const NativeBlockProgram* prog = &program_;
    c.setup(this, &loc, &table, &prog);
    CpuState before = cpu_;
    bus_.reset_counts();
    NativeStepResult r{};
    nb69_step(&r, prog, &table, &cpu_, &loc, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.refusal, c.reason);
    EXPECT_EQ(r.steps_done, 0u);
    EXPECT_EQ(r.next_pc24, loc.pc24);
    EXPECT_EQ(bus_.calls(), 0u);
    EXPECT_EQ(std::memcmp(&before, &cpu_, sizeof cpu_), 0);
  }
}

TEST_F(StepTest, EmptyTableHasNoEntry) {
  Build();
  NativeStepResult r = Step(Here());
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.steps_done, 0u);
}

// A step remembers where it found an entry; a table changed in place (same address,
// other entries) must still be read as it now stands.
TEST_F(StepTest, TableChangedInPlaceIsReadAsItStands) {
  Code(0x007FFE, {0xE8, 0xE8});        // INX; INX
  Code(0x008000, {0xE8, 0xCA, 0xE8});  // INX; DEX; INX
  Build();
  const std::vector<NativeBlockInstruction> full = entries_;  // the DEX at index 3
  const NativeBlockInstruction* storage = entries_.data();
  NativeStepLocation at_dex = Here();
  at_dex.pc24 = 0x008001;
  struct Row {
    const char* name;
    std::vector<NativeBlockInstruction> table;
    u32 status;
    u16 x_after;
  } rows[] = {
      {"the entry now at a lower index", {full[3]}, 0, 3},
      {"another key at the index, the entry elsewhere", {full[0], full[1], full[3], full[4]}, 0, 3},
      {"the table shorter than the index", {full[0], full[1]}, 2, 4},
      {"as long as before, the entry at another index", {full[0], full[1], full[3], full[4], full[4]}, 0, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    entries_.assign(full.begin(), full.end());
    Build();
    cpu_.X = 5;
    ASSERT_EQ(Step(at_dex).status, 0u);
    ASSERT_EQ(cpu_.X, 4);
    entries_.assign(row.table.begin(), row.table.end());
    ASSERT_EQ(entries_.data(), storage);
    Build();
    NativeStepResult r = Step(at_dex);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(cpu_.X, row.x_after);
    if (row.status != 0) {
      EXPECT_EQ(bus_.calls() + bus_.admits + bus_.mappings, 0u);
    }
  }
}

TEST_F(StepTest, BudgetStopsOnlyAtOrPastTheClock) {
  Code(0x008000, {0xE8});
  Build();
  struct Row {
    u64 budget;
    u32 status;
    u64 steps;
  } rows[] = {{0, 0, 1}, {1000, 1, 0}, {999, 1, 0}, {1001, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.budget);
    cpu_.master_clock = 1000;
    cpu_.X = 0;
    NativeStepResult r = Step(Here(), row.budget);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.steps_done, row.steps);
    EXPECT_EQ(cpu_.X, row.steps);
    EXPECT_EQ(bus_.begins, row.steps);
  }
}

TEST_F(StepTest, PerformedStepCommitsItsTimeOnceAndRebuildsP) {
  Code(0x008000, {0xCA});  // DEX from 0: N set
  Build();
  cpu_.X = 0;
  cpu_.P = cpu_mirrors_to_p(&cpu_);
  NativeStepResult r = Step(Here());
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.refusal, 0u);
  EXPECT_EQ(r.steps_done, 1u);
  EXPECT_EQ(r.next_pc24, 0x008001u);
  EXPECT_EQ(bus_.begins + bus_.commits + bus_.ends, 3u);
  EXPECT_EQ(cpu_.X, 0xFFFF);
  EXPECT_EQ(cpu_.P, cpu_mirrors_to_p(&cpu_));
  EXPECT_EQ(cpu_.P & 0x80, 0x80);
  EXPECT_EQ(cpu_.master_clock, 1000 + bus_.commit_added);
  EXPECT_EQ(cpu_.instruction_start, 1000u);
  EXPECT_EQ(cpu_.open_bus, 0xCA);
}

TEST_F(StepTest, StaDirectPageTimingFollowsTheLowByteOfD) {
  // From bank 00 (slow ROM) to a direct-page address below $2000.
  struct Row {
    u16 d;
    u64 cycles, master;
  } rows[] = {{0x0001, 4, 30}, {0x0000, 3, 24}, {0x0100, 3, 24}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.d);
    entries_.clear();
    SetUp();
    Code(0x008000, {0x85, 0x10});
    Build();
    cpu_.D = row.d;
    cpu_.A = 0x5A;
    cpu_.cpu_cycles = 0;
    Step(Here());
    EXPECT_EQ(cpu_.cpu_cycles, row.cycles);
    EXPECT_EQ(cpu_.master_clock - 1000, row.master);
    EXPECT_EQ(bus_.mem[row.d + 0x10], 0x5A);
    EXPECT_EQ(bus_.commit_wrote, 1);
  }
}

TEST_F(StepTest, InstructionAtTheBankEndContinuesAtZeroOfTheSameBank) {
  bus_.mem[0x01FFFE] = 0xA2;  // LDX #$1234 over $FFFE, $FFFF, $0000
  bus_.mem[0x01FFFF] = 0x34;
  bus_.mem[0x010000] = 0x12;
  cpu_.PB = 1;
  entries_.push_back(entry_at(bus_.mem, 0x01FFFE, 1, 0, 0));
  Build();
  ASSERT_EQ(entries_[0].bytes[2], 0x12);
  NativeStepLocation loc{0x01FFFE, 0, 1, 0, 0, 0};
  NativeStepResult r = Step(loc);
  EXPECT_EQ(r.next_pc24, 0x010001u);
  EXPECT_EQ(cpu_.X, 0x1234);
  EXPECT_EQ(bus_.speeds, 3u);  // one per fetched byte, no data bytes
}

TEST_F(StepTest, RunStopsAtTheLimitOrAtTheFirstRefusal) {
  Code(0x008000, {0xE8, 0xE8, 0xE8});  // three INX, then nothing at $8003
  Build();
  NativeStepResult r = nb69_run(&program_, &table_, &cpu_, Here(), 0, 0);
  EXPECT_EQ(r.status, 4u);
  EXPECT_EQ(r.steps_done, 0u);
  EXPECT_EQ(r.next_pc24, 0x008000u);

  r = nb69_run(&program_, &table_, &cpu_, Here(), 0, 2);
  EXPECT_EQ(r.status, 4u);
  EXPECT_EQ(r.steps_done, 2u);
  EXPECT_EQ(r.next_pc24, 0x008002u);

  cpu_.X = 0;
  r = nb69_run(&program_, &table_, &cpu_, Here(), 0, 100);
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.steps_done, 3u);
  EXPECT_EQ(r.next_pc24, 0x008003u);
  EXPECT_EQ(cpu_.X, 3);
}

// P is read off the flag bytes as one word and rebuilt after every block: in every
// combination of the nine flag bytes it must be the record's own packing, and a
// record whose P disagrees in any one bit is refused.
TEST(StepFlags, PackedPMatchesTheFlagBytesInEveryCombination) {
  u8 wram[16];
  for (u32 bits = 0; bits < 512; bits++) {
    CpuState c{};
    c.wram = wram;
    c.n = bits & 1, c.v = bits >> 1 & 1, c.m = bits >> 2 & 1, c.x = bits >> 3 & 1, c.d = bits >> 4 & 1;
    c.i = bits >> 5 & 1, c.z = bits >> 6 & 1, c.c = bits >> 7 & 1, c.e = bits >> 8 & 1;
    if (c.e) c.m = c.x = 1, c.S = 0x01F0;
    c.P = cpu_state_pack_p(&c);
    SCOPED_TRACE(bits);
    ASSERT_EQ(nb69_pack_p(&c), c.P);
    const NativeStepLocation loc{0x008000, 0, c.m, c.x, c.e, 0};
    EXPECT_TRUE(nb69_mode(&c, &loc));
    for (u32 bit = 0; bit < 8; bit++) {
      CpuState off = c;
      off.P ^= (u8)(1u << bit);
      EXPECT_FALSE(nb69_mode(&off, &loc)) << "P bit " << bit;
    }
  }
}

// The step's index over a table finds every entry of a large table, in every mode and
// profile, and nothing between them; more tables in turn than the index keeps, or one
// table and then a shorter one at the same address, are each read as they stand.
TEST(StepIndex, FindsEveryEntryOfEachTableAndNothingElse) {
  auto table = [](u32 banks, u32 stride, u32 profile) {
    std::vector<NativeBlockInstruction> t;
    for (u32 b = 0; b < banks; b++)
      for (u32 a = 0x8000; a < 0x10000; a += stride)
        for (u32 mode = 0; mode < 8; mode += (a & 0x100) ? 1 : 3) {
          NativeBlockInstruction in{};
          in.pc24 = (b * 0x21 % 0x100) << 16 | a;
          in.profile = profile;
          in.m = mode >> 2 & 1, in.x = mode >> 1 & 1, in.e = mode & 1;
          t.push_back(in);
        }
    std::sort(t.begin(), t.end(), [](const auto& l, const auto& r) { return nb69_entry_key(l) < nb69_entry_key(r); });
    return t;
  };
  std::vector<std::vector<NativeBlockInstruction>> tables;
  for (u32 i = 0; i < 6; i++) tables.push_back(table(2 + i, 7 + 2 * i, i % 2));
  for (int round = 0; round < 2; round++)
    for (const auto& t : tables) {
      SCOPED_TRACE(t.size());
      for (const NativeBlockInstruction& in : t) {
        const u64 key = nb69_entry_key(in);
        ASSERT_EQ(nb69_find(t.data(), t.size(), key), &in);
        ASSERT_EQ(nb69_find(t.data(), t.size(), nb69_key(in.profile ^ 1, in.pc24, in.m, in.x, in.e)), nullptr);
        ASSERT_EQ(nb69_find(t.data(), t.size(), nb69_key(in.profile, in.pc24 + 1, 0, 0, 0)), nullptr);
      }
    }
  std::vector<NativeBlockInstruction>& t = tables[0];
  ASSERT_NE(nb69_find(t.data(), t.size(), nb69_entry_key(t.back())), nullptr);
  const NativeBlockInstruction last = t.back();
  t.pop_back();
  EXPECT_EQ(nb69_find(t.data(), t.size(), nb69_entry_key(last)), nullptr);
  EXPECT_EQ(nb69_find(t.data(), 0, nb69_entry_key(t[0])), nullptr);
}

// The entries an index's recent slots hold.
using Recent = std::array<const NativeBlockInstruction*, Nb69Index::kRecent>;
Recent recent_of(const Nb69Index& ix) {
  Recent r;
  std::copy(std::begin(ix.recent), std::end(ix.recent), r.begin());
  return r;
}

// A step looks its location up by comparing the location's fields with the entry its
// address's recent slot holds before it computes the key: from the same index state,
// that must find what the key finds and leave the same recent entries, also over a
// table whose entries change in place (some to flag values out of range, whose keys
// run into their neighbours').
TEST(StepIndex, ALocationFindsWhatItsKeyFinds) {
  for (u32 size : {5u, 24u, 200u}) {
    SCOPED_TRACE(size);
    std::vector<NativeBlockInstruction> t;
    for (u32 i = 0; i < size; i++) {
      NativeBlockInstruction in{};
      in.pc24 = 0x808000 + i / 2;
      in.profile = 3;
      in.m = in.x = (u8)(i & 1);
      t.push_back(in);
    }
    std::sort(t.begin(), t.end(), [](const auto& l, const auto& r) { return nb69_entry_key(l) < nb69_entry_key(r); });
    u32 r = size;
    auto next = [&] { return r = r * 1103515245u + 12345u, r >> 8; };
    ASSERT_NE(nb69_find(t.data(), t.size(), nb69_entry_key(t[0])), nullptr);  // (the index of this table)
    Nb69Index& ix = *g_nb69_index_last;
    for (u32 round = 0; round < 20000; round++) {
      NativeBlockInstruction& in = t[next() % size];
      if (next() % 4 == 0) {  // an entry changed in place
        const u32 what = next() % 3;
        if (what == 0) in.pc24 = 0x808000 + next() % (size / 2 + 2);
        if (what == 1) in.m = (u8)(next() % 3), in.x = (u8)(next() % 3);
        if (what == 2) in.e = (u8)(next() % 3);
      }
      const NativeBlockInstruction& near = t[next() % size];
      NativeStepLocation loc{near.pc24 + next() % 3 - 1, 3, (u8)(next() & 1), (u8)(next() & 1), (u8)(next() % 4 == 0), 0};
      if (next() % 8 == 0) loc.profile = 2;
      if (next() % 2 == 0 && near.m <= 1 && near.x <= 1 && near.e <= 1) loc.m = near.m, loc.x = near.x, loc.e = near.e;
      const Recent before = recent_of(ix);
      const NativeBlockInstruction* by_location = nb69_find_at(t.data(), t.size(), loc);
      const Recent by_location_recent = recent_of(ix);
      std::copy(before.begin(), before.end(), ix.recent);
      const NativeBlockInstruction* by_key = nb69_find(t.data(), t.size(), nb69_key(loc.profile, loc.pc24, loc.m, loc.x, loc.e));
      ASSERT_EQ(by_location, by_key) << "round " << round;
      ASSERT_TRUE(by_location_recent == recent_of(ix)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace nbtest
