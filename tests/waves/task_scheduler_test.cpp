// The scheduler's walk and the state init on and off against the stock code of
// the waves image: equal machines, and how much of it ran natively.
#include <gtest/gtest.h>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/task_scheduler.h"
#include "guest/game_info.h"
#include "tests/waves/wave67_support.h"

namespace {

using zvtest::Crafted;
using zvtest::WaveMachine;

constexpr u32 kSlots = 33;
// LDX, then per slot the test (LDA, AND, CMP, BNE) and the step to the next
// slot (REP, TXA, CLC, ADC, TAX, AND, SEP, CPX, BNE).
constexpr u64 kWalkInstructions = 1 + kSlots * 13;
// LDX, four per byte of $0480-$0FFF, and the 25 stores of the starting values.
constexpr u64 kInitInstructions = 1 + 4 * (0x1000 - 0x0480) + 25;

Crafted walk_state(u32 pc) {
  Crafted c{pc};
  c.db = 1;
  c.s = 0x01F0;
  c.a = 0x3300;
  c.x = 0x1234;
  c.master = 2000000;
  return c;
}

// Slot bytes: the first byte of each slot by pattern, the other task bytes from
// the slot number.
void fill_slots(const u8* first, u32 count, u32 moves_x_slot = ~0u) {
  for (u32 s = 0; s < kSlots; s++) {
    u8* slot = g_ram + 0x0500 + s * 0x40;
    for (u32 i = 0; i < 0x40; i++) slot[i] = (u8)(s * 5 + i * 3);
    slot[0] = first[s % count];
    slot[2] = s == moves_x_slot ? 0x77 : 0x10;
  }
  g_ram[0x1029] = 0;
}

class TaskScheduler : public zvtest::Wave67Test {};

TEST_F(TaskScheduler, WalkMatchesTheStockLoop) {
  const u8 none[] = {0x00};
  const u8 all[] = {0xC0};
  const u8 mixed[] = {0xC0, 0x80, 0x40, 0xFF, 0x3F, 0xC1};
  struct Case {
    const char* name;
    const u8* first;
    u32 count;
  } cases[] = {{"no active slot", none, 1}, {"every slot active", all, 1}, {"mixed slots", mixed, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto setup = [&] { fill_slots(k.first, k.count); };
    const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
    EXPECT_EQ(ZorvekScheduler67_Stats()->scheduler, 0u);
    EXPECT_EQ(ZorvekScheduler67_Stats()->refused, 0u);
    EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u) << "the shipped table vouches for no code to hook";
    const WaveMachine on = run_case(true, walk_state(0x0180AF), setup);
    const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    EXPECT_EQ(st.entries, 1u);
    EXPECT_EQ(st.scheduler, kWalkInstructions);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_EQ(on.cpu.X, 0x0840);
  }
}

TEST_F(TaskScheduler, EachOfTheWitnessedStackBytesIsCompared) {
  // The three bytes above S at the walk's head, changed one at a time at its
  // second row: the walk refuses there and the engine finishes it.
  const u8 none[] = {0x00};
  auto setup = [&] { fill_slots(none, 1); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  for (u32 k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const WaveMachine on = run_case(true, walk_state(0x0180AF), [&] {
      setup();
      zvtest::arm_stack_spoil(ZorvekScheduler67_Process, 0x0180B2, k, nullptr);
    });
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_GT(ZorvekScheduler67_Stats()->refused, 0u);
    zvtest::expect_same_machine(on, off, "spoiled at the second row");
  }
}

TEST_F(TaskScheduler, ARefusalOfTheStepMachineDisarmsTheWalk) {
  // The walk's second row asked once with D set (no step runs in that state): the
  // step machine refuses, and with the state back the walk does not go on natively:
  // the engine finishes it from that row.
  const u8 none[] = {0x00};
  auto setup = [&] { fill_slots(none, 1); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  const zvtest::SpoilCase decimal{"decimal", 0, [](CpuState* cpu) { cpu->d ^= 1; }};
  const WaveMachine on = run_case(true, walk_state(0x0180AF), [&] {
    setup();
    zvtest::arm_spoil_case(ZorvekScheduler67_Process, 0x0180B2, decimal, nullptr);
  });
  EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
  EXPECT_EQ(ZorvekScheduler67_Stats()->scheduler, 1u) << "only the walk's first row ran natively";
  zvtest::expect_same_machine(on, off, "refused at the second row");
}

// What the hook's kept admission of the image rests on, changed at the walk's
// second row (the byte in the init's span, which the walk does not run): the hook
// refuses there as every check asked afresh would, and the engine finishes the walk.
TEST_F(TaskScheduler, AChangeUnderTheKeptAdmissionRefusesTheWalk) {
  const u8 none[] = {0x00};
  auto setup = [&] { fill_slots(none, 1); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  for (const zvtest::ImageChange& k : zvtest::kImageChanges) {
    SCOPED_TRACE(k.what);
    zvtest::arm_image_change(&contract.table, 0x02D9C1, 0x0180B2, k);
    const WaveMachine on = run_case(true, walk_state(0x0180AF), [&] {
      setup();
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0180B2, zvtest::image_change_hook));
    });
    ASSERT_TRUE(zvtest::g_image_change.changed);
    k.restore();
    EXPECT_EQ(ZorvekScheduler67_Stats()->scheduler, 1u) << "only the walk's first row ran natively";
    EXPECT_GT(ZorvekScheduler67_Stats()->refused, 0u);
    zvtest::expect_same_machine(on, off, k.what);
  }
}

// Every call of a hook at the scheduler's PCs, counted after it in the chain.
u64 g_scheduler_calls = 0;
void count_scheduler_call(CpuState*, u32) { g_scheduler_calls++; }

TEST_F(TaskScheduler, AWithdrawnContractRefusesEveryHookCall) {
  // The hooks registered under the image's contract, which is then withdrawn: the
  // walk runs as the engine's, and every call of the scheduler's hook refuses and is
  // counted, the first (which finds the image not the routines' own) and every one
  // after it (which finds that answer kept).
  const u8 mixed[] = {0xC0, 0x00, 0x00, 0x00};
  auto setup = [&] { fill_slots(mixed, 4); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  const WaveMachine on = run_case(true, walk_state(0x0180AF), [&] {
    setup();
    ZorvekScheduler67_BeforeFrame();
    u32 hooked = 0;
    for (u32 pc = 0x018000; pc < 0x018200; pc++) {
      if (!interp_bridge_pre_opcode_hooks_at(pc, nullptr, 0)) continue;
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, count_scheduler_call));
      hooked++;
    }
    ASSERT_GT(hooked, 20u) << "the walk's hooks stand";
    rom_contract_inject(nullptr);
    g_scheduler_calls = 0;
  });
  zvtest::expect_same_machine(on, off, "the contract withdrawn");
  const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
  EXPECT_EQ(st.scheduler, 0u);
  EXPECT_GT(g_scheduler_calls, kWalkInstructions);
  EXPECT_EQ(st.refused, g_scheduler_calls) << "one refusal a call";
}

TEST_F(TaskScheduler, AtTheStacksTopTheWitnessEndsAt01FF) {
  // With S at $01FD-$01FF the walk's witness holds only the bytes up to $01FF: one
  // of them changed at the second row refuses the walk there, a byte past them
  // (in page 2) changes nothing.
  struct Case {
    u16 s;
    u32 offset;  // from S + 1
    bool refused;
  };
  const Case cases[] = {{0x01FD, 0, true},  {0x01FD, 1, true},  {0x01FD, 2, false},
                        {0x01FE, 0, true},  {0x01FE, 1, false}, {0x01FF, 0, false}};
  const u8 none[] = {0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "S " << std::hex << c.s << " offset " << c.offset);
    Crafted state = walk_state(0x0180AF);
    state.s = c.s;
    const WaveMachine off = run_case(false, state, [&] { fill_slots(none, 1); });
    const WaveMachine on = run_case(true, state, [&] {
      fill_slots(none, 1);
      zvtest::arm_stack_spoil(ZorvekScheduler67_Process, 0x0180B2, c.offset, nullptr);
    });
    EXPECT_EQ(zvtest::g_spoil_probe.result, c.refused ? 0 : 1);
    EXPECT_EQ(ZorvekScheduler67_Stats()->refused != 0, c.refused);
    EXPECT_GT(ZorvekScheduler67_Stats()->scheduler, 0u) << "the walk's first row ran natively";
    zvtest::expect_same_machine(on, off, "spoiled at the second row");
  }
}

TEST_F(TaskScheduler, ARowIsPerformedOnlyUnderItsOwnWidth) {
  // The accumulator's width flipped (m with P's bit) at a row of each width: no
  // row applies there, the walk refuses and the engine finishes it.
  const u8 none[] = {0x00};
  auto setup = [&] { fill_slots(none, 1); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  const zvtest::SpoilCase flip{"m flipped", 0, [](CpuState* c) {
                                 c->m ^= 1;
                                 c->P ^= 0x20;
                               }};
  for (u32 pc : {0x0180B2u, 0x0180D5u}) {  // an 8-bit row, a 16-bit row
    SCOPED_TRACE(pc);
    const WaveMachine on = run_case(true, walk_state(0x0180AF), [&] {
      setup();
      zvtest::arm_spoil_case(ZorvekScheduler67_Process, pc, flip, nullptr);
    });
    EXPECT_EQ(zvtest::g_spoil_probe.result, 0);
    EXPECT_LT(ZorvekScheduler67_Stats()->scheduler, kWalkInstructions);
    zvtest::expect_same_machine(on, off, "m flipped at a row");
  }
}

TEST_F(TaskScheduler, TaskThatMovesXIsRefusedAndTheEngineFinishes) {
  const u8 all[] = {0xC0};
  auto setup = [&] { fill_slots(all, 1, 5); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  const WaveMachine on = run_case(true, walk_state(0x0180AF), setup);
  const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
  zvtest::expect_same_machine(on, off, "slot 5 moves X");
  EXPECT_GT(st.refused, 0u) << "from the return point after the task on";
  EXPECT_EQ(st.scheduler, 1 + 5 * 13 + 4u) << "slots 0-4 and slot 5's test";
}

TEST_F(TaskScheduler, MainLoopTopPreArmsAndTheCentredImageIsTaken) {
  std::vector<u8> stock = rom, centred = rom;
  ASSERT_TRUE(rom_contract_apply_camera_centring(centred.data(), (u32)centred.size()));
  const u8 mixed[] = {0xC0, 0x00, 0xC0, 0x80};
  auto setup = [&] {
    fill_slots(mixed, 4);
    g_ram[0x1EF0] = 1;     // the set-up's gates open
    g_ram[0x0519] = 0x80;  // the stock camera routine returns at once
  };
  for (const std::vector<u8>* image : {&stock, &centred}) {
    SCOPED_TRACE(image == &stock ? "stock" : "centred");
    rom = *image;
    const WaveMachine off = run_case(false, walk_state(0x01807A), setup);
    const WaveMachine on = run_case(true, walk_state(0x01807A), setup);
    const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
    zvtest::expect_same_machine(on, off, "from the loop's top");
    EXPECT_EQ(st.entries, 2u) << "pre-armed at the top, armed where the walk starts";
    EXPECT_EQ(st.scheduler, kWalkInstructions);
    EXPECT_EQ(st.refused, 0u);
  }
  rom = stock;
}

TEST_F(TaskScheduler, InitThroughItsCallOnly) {
  struct Case {
    const char* name;
    u32 pc;
    bool taken;
  } cases[] = {{"through $02:D991", 0x02D991, true}, {"another caller", 0x02D9A0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Crafted c{k.pc};
    c.db = 2;
    c.s = 0x01E8;
    c.x = 0x4321;
    c.master = 3000000;
    auto setup = [] {
      for (u32 i = 0x0400; i < 0x1100; i++) g_ram[i] = (u8)(i * 13 + 1);
    };
    const WaveMachine off = run_case(false, c, setup);
    const WaveMachine on = run_case(true, c, setup);
    const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
    zvtest::expect_same_machine(on, off, k.name);
    EXPECT_EQ(st.init, k.taken ? kInitInstructions : 0u);
    EXPECT_EQ(st.entries, k.taken ? 1u : 0u);
    EXPECT_EQ(on.wram[0x0500], 0xC0);
    EXPECT_EQ(on.wram[0x0536] | on.wram[0x0537] << 8, 0xFFFF);
    EXPECT_EQ(on.wram[0x0480], 0);
    EXPECT_EQ(on.wram[0x047F], (u8)(0x047F * 13 + 1)) << "below the cleared block";
  }
}

TEST_F(TaskScheduler, DeadlineAtAnOpPcPerformsNothingAndKeepsTheExpectedPc) {
  const u8 mixed[] = {0xC0, 0x00};
  auto setup = [&] { fill_slots(mixed, 2); };
  const WaveMachine off = run_case(false, walk_state(0x0180AF), setup);
  for (u32 pc : {0x0180B5u, 0x0180D5u, 0x0180E1u}) {
    SCOPED_TRACE(pc);
    start(true);
    setup();
    craft(walk_state(0x0180AF));
    zvtest::arm_deadline_probe(ZorvekScheduler67_Process, pc);
    run(0x0180AF, 100000000);
    const ZorvekScheduler67Stats st = *ZorvekScheduler67_Stats();
    zvtest::expect_deadline_probe_served();
    EXPECT_EQ(st.deadlines, 1u);
    EXPECT_EQ(st.scheduler, kWalkInstructions);
    zvtest::expect_same_machine(machine(), off, "after the deadline");
  }
}

}  // namespace
