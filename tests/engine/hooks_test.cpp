/*
 * Tests the bridge's registries: pre-opcode hooks and their redirect, idle-poll PCs, tail hooks,
 * continuation descriptors and the list of denied targets. Each test drives a registry through its
 * public calls, fills it or feeds it bad input, and reads it back to see what was kept. The
 * registries outlive a single test, so the hook tests clear theirs on both sides, while the
 * idle-poll and continuation tests clear or overwrite theirs inside the test. The target-list
 * tests go through real temporary files, and the malformed ones run in a child process because the
 * loader exits.
 */
#include "engine/hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guest/cpu_state.h"

namespace {

// The tests compare only the pointers, to see which registration answered, so the bodies stay
// empty.
void HookA(CpuState*, u32) {}
void HookB(CpuState*, u32) {}

// Setting a null hook at PC 0 empties the whole registry, not just that PC, so counts and capacity
// checks start from zero and nothing leaks into the next test.
class PreOpcodeHooks : public ::testing::Test {
 protected:
  void SetUp() override { interp_bridge_set_pre_opcode_hook(0, nullptr); }
  void TearDown() override { interp_bridge_set_pre_opcode_hook(0, nullptr); }
};

TEST_F(PreOpcodeHooks, HighBanksFoldOntoLowBanks) {
  EXPECT_EQ(interp_bridge_pre_opcode_bucket(0x018000), interp_bridge_pre_opcode_bucket(0x818000));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x018000, HookA));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x818000, HookA));  // same folded pair
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 1u);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x818000, HookB));  // another callback chains
  PreOpcodeHookFn found[4];
  ASSERT_EQ(interp_bridge_pre_opcode_hooks_at(0x818000, found, 4), 2u);
  EXPECT_EQ(found[0], HookA);  // registration order
  EXPECT_EQ(found[1], HookB);
  // Only bank bit 7 is folded: bank $02 with the same low 16 bits finds nothing.
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x028000, found, 4), 0u);
}

// The bitmap is keyed by the low 16 bits alone, so a hit is only a hint and the chain must still
// be searched with the folded bank. A hook at $C0:8000 sets the bit seen from $00:8000, yet no
// hook is found there. A null buffer of size 0 still returns the number of matches.
TEST_F(PreOpcodeHooks, BitmapIgnoresTheBankButTheChainDoesNot) {
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0xC08000, HookA));
  EXPECT_TRUE(interp_bridge_pre_opcode_bitmap_test(0x008000));
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x008000, nullptr, 0), 0u);
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x408000, nullptr, 0), 1u);  // $C0 folds to $40
  EXPECT_FALSE(interp_bridge_pre_opcode_bitmap_test(0x008001));
}

TEST_F(PreOpcodeHooks, TableHoldsExactly2048Hooks) {
  EXPECT_FALSE(interp_bridge_add_pre_opcode_hook(0x008000, nullptr));
  // A stride of 3 gives distinct PCs within bank $10, the last being $100000 + 2047 * 3 = $1017FD,
  // so every registration takes a new entry.
  for (u32 i = 0; i < kPreOpcodeHookCapacity; i++)
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x100000 + i * 3, HookA)) << i;
  EXPECT_FALSE(interp_bridge_add_pre_opcode_hook(0x7F0000, HookA));
  // A pair already present succeeds even in a full table, because it needs no new entry.
  EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x100000, HookA));  // already there
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), kPreOpcodeHookCapacity);
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x100000 + 2047 * 3, nullptr, 0), 1u);
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x7F0000, nullptr, 0), 0u);
}

// The kept first hook follows every change of the registry: a registration, a
// replacement and a clearing, at a PC and at one sharing its slot, and it answers as
// the walk from a zero cursor does (the cursor included).
TEST_F(PreOpcodeHooks, KeptFirstHookFollowsTheRegistry) {
  const u32 pc = 0x018123;
  // Two PCs in one slot are needed to show that a hook kept for one is not returned for the other.
  u32 other = pc + 1;  // the next PC sharing its slot
  while (interp_bridge_pre_opcode_first_slot(other) != interp_bridge_pre_opcode_first_slot(pc)) other++;
  // The cursor starts at 7 while the walk starts at 0, so a lookup that left the cursor unwritten
  // would not match the walk.
  auto first = [](u32 at) {
    u32 cursor = 7, walked = 0;
    const PreOpcodeHookFn hook = interp_bridge_pre_opcode_hook_first(at, &cursor);
    EXPECT_EQ(hook, interp_bridge_pre_opcode_hook_next(at, &walked)) << std::hex << at;
    EXPECT_EQ(cursor, walked) << std::hex << at;
    return hook;
  };
  EXPECT_EQ(first(pc), nullptr);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, HookA));
  EXPECT_EQ(first(pc), HookA);
  EXPECT_EQ(first(pc | 0x800000), HookA);  // bank bit 7 folded
  EXPECT_EQ(first(other), nullptr);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(pc, HookB));  // chained after A: A's cursor goes on
  EXPECT_EQ(first(pc), HookA);
  u32 cursor = 0;
  interp_bridge_pre_opcode_hook_first(pc, &cursor);
  EXPECT_EQ(interp_bridge_pre_opcode_hook_next(pc, &cursor), HookB);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  EXPECT_EQ(first(pc), nullptr);
  interp_bridge_set_pre_opcode_hook(pc, HookB);
  EXPECT_EQ(first(pc), HookB);
  // Were this chained instead of replaced, the older HookB would still come first.
  interp_bridge_set_pre_opcode_hook(pc, HookA);  // replaced in place
  EXPECT_EQ(first(pc), HookA);
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(other, HookB));
  EXPECT_EQ(first(other), HookB);
  EXPECT_EQ(first(pc), HookA);
}

TEST_F(PreOpcodeHooks, RedirectIsTakenOnceAndKeeps24Bits) {
  u32 pc = 0;
  EXPECT_FALSE(interp_bridge_take_pre_opcode_redirect(&pc));
  // The top byte is dropped, $12C08010 becoming $C08010, but bank bit 7 stays: a redirect is not
  // folded as hook PCs are.
  interp_bridge_pre_opcode_redirect(0x12C08010);
  ASSERT_TRUE(interp_bridge_take_pre_opcode_redirect(&pc));
  EXPECT_EQ(pc, 0xC08010u);
  EXPECT_FALSE(interp_bridge_take_pre_opcode_redirect(&pc));
}

TEST(IdlePolls, EightFoldedPcsAtMost) {
  interp_bridge_clear_idle_polls();
  for (u32 i = 0; i < kIdlePollCapacity; i++) ASSERT_TRUE(interp_bridge_set_idle_poll(0x808000 + i));
  EXPECT_FALSE(interp_bridge_set_idle_poll(0x809000));
  // The table is full here, so success shows that the PC was matched to the existing $80:8003
  // entry.
  EXPECT_TRUE(interp_bridge_set_idle_poll(0x008003));  // the same PC with bank bit 7 clear
  EXPECT_TRUE(interp_bridge_is_idle_poll_pc(0x008007));
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x009000));
  // Clearing the PCs must also drop the current idle-poll flag, which is raised here first.
  interp_bridge_set_idle_poll_now(1);
  interp_bridge_clear_idle_polls();
  EXPECT_EQ(interp_bridge_idle_poll_now(), 0u);
  EXPECT_FALSE(interp_bridge_is_idle_poll_pc(0x008007));
}

TEST(AotTailHooks, SitesAbove24BitsAreRefused) {
  AotTailHookFn hook = [](CpuState*, u32, u32, AotTailRecord*) { return 1; };
  EXPECT_FALSE(interp_bridge_set_aot_tail_hook(0x1000000, hook));
  EXPECT_TRUE(interp_bridge_set_aot_indirect_long_tail_hook(0xC0FFEE, hook));
  u32 site = 0;
  EXPECT_EQ(interp_bridge_aot_indirect_long_tail_hook(&site), hook);
  EXPECT_EQ(site, 0xC0FFEEu);
  // A null hook removes the registration and still reports success; the getter also accepts a null
  // site pointer.
  EXPECT_TRUE(interp_bridge_set_aot_indirect_long_tail_hook(0xC0FFEE, nullptr));
  EXPECT_EQ(interp_bridge_aot_indirect_long_tail_hook(nullptr), nullptr);
}

// --- continuations

std::vector<u32> s_events;
int RecordEvent(u32 event, CpuState*, u32, u32, const AotContinuation*, u16, AotTailRecord*) {
  s_events.push_back(event);
  return 0;
}
int AcceptAll(const AotContinuation*) { return 1; }
// Refuses one callee that Good never uses, so in the cases below only the last is turned down by
// the validator.
int RefuseCallee9(const AotContinuation* d) { return d->callee != 0xC09999; }

// A descriptor that passes every check: the return PC is 4 bytes past the call, the call frame is
// 3 bytes, and the owner returns within the call site's bank. Each refusal case spoils one aspect
// of it.
AotContinuation Good(u32 site = 0xC08000) {
  AotContinuation d{};
  d.call_site = site;
  d.callee = 0xC1A000;
  d.return_pc = site + 4;
  d.owner_return_pc = 0xC08100;
  d.m = 1;
  d.x = 0;
  d.call_frame_size = 3;
  d.extra_stack_bytes = 2;
  d.owner_return_kind = 2;
  return d;
}

TEST(Continuations, InvalidArraysAreRefusedAsAWhole) {
  s_events.clear();
  interp_bridge_set_aot_continuation_hook(RecordEvent);
  AotContinuation installed[2] = {Good(0xC08000), Good(0xC08010)};
  ASSERT_TRUE(interp_bridge_set_aot_continuations(installed, 2, AcceptAll));
  EXPECT_EQ(s_events, std::vector<u32>{kContinuationEventReset});
  // A marker in the token: a refused install that reset tokens anyway would wipe the 77.
  interp_bridge_continuation_token(1)->serial = 77;

  struct Case {
    const char* what;
    void (*spoil)(AotContinuation*);
  } cases[] = {
      {"return PC is call site + 3", [](AotContinuation* d) { d->return_pc = d->call_site + 3; }},
      {"emulation mode", [](AotContinuation* d) { d->e = 1; }},
      {"m not a flag", [](AotContinuation* d) { d->m = 2; }},
      {"JSR frame", [](AotContinuation* d) { d->call_frame_size = 2; }},
      {"owner return kind 4", [](AotContinuation* d) { d->owner_return_kind = 4; }},
      {"frame over 16 bytes", [](AotContinuation* d) { d->extra_stack_bytes = 12; }},
      {"call site too high", [](AotContinuation* d) { d->call_site = 0xFFFFFC; d->return_pc = 0x1000000; }},
      {"RTS owner in another bank", [](AotContinuation* d) { d->owner_return_pc = 0xC18100; }},
      {"validator refuses", [](AotContinuation* d) { d->callee = 0xC09999; }},
  };
  for (const Case& c : cases) {
    AotContinuation arr[2] = {Good(0xC09000), Good(0xC09010)};
    // Only the second element is spoiled, so an install that stored entries as it checked them
    // would leave $C0:9000 behind.
    c.spoil(&arr[1]);
    EXPECT_FALSE(interp_bridge_set_aot_continuations(arr, 2, RefuseCallee9)) << c.what;
  }
  AotContinuation dup[2] = {Good(0xC09000), Good(0xC09000)};
  EXPECT_FALSE(interp_bridge_set_aot_continuations(dup, 2, AcceptAll)) << "duplicate";
  std::vector<AotContinuation> many(65, Good());
  // Sites 8 bytes apart, from $C0:0000 to $C0:0200, avoid the duplicate check and leave the count
  // as the only fault.
  for (u32 i = 0; i < 65; i++) {
    many[i].call_site = 0xC00000 + i * 8;
    many[i].return_pc = many[i].call_site + 4;
  }
  EXPECT_FALSE(interp_bridge_set_aot_continuations(many.data(), 65, AcceptAll)) << "65 descriptors";
  EXPECT_FALSE(interp_bridge_set_aot_continuations(installed, 2, nullptr)) << "no validator";

  // The previous registry and its tokens stay, and the hook heard nothing more.
  EXPECT_EQ(interp_bridge_continuation_count(), 2u);
  EXPECT_EQ(interp_bridge_continuation_at(1)->call_site, 0xC08010u);
  EXPECT_EQ(interp_bridge_continuation_token(1)->serial, 77u);
  EXPECT_EQ(s_events.size(), 1u);

  // An RTL owner may return in another bank; installing resets tokens.
  many[0].owner_return_kind = 3;
  many[0].owner_return_pc = 0xC58000;
  // The same array is accepted at 64, which fixes the limit between 64 and 65.
  ASSERT_TRUE(interp_bridge_set_aot_continuations(many.data(), 64, AcceptAll));
  EXPECT_EQ(interp_bridge_continuation_token(1)->serial, 0u);
  EXPECT_EQ(s_events.size(), 2u);
  // An empty install needs neither array nor validator and clears the registry.
  ASSERT_TRUE(interp_bridge_set_aot_continuations(nullptr, 0, nullptr));
  EXPECT_EQ(interp_bridge_continuation_count(), 0u);
  interp_bridge_set_aot_continuation_hook(nullptr);
}

// --- target list

std::string WriteTemp(const std::string& text) {
  // mkstemp writes the unique name into this array, so it must be writable. The caller removes the
  // file.
  char path[] = "/tmp/zv_targets_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

TEST(TargetList, KeysFromPcsAndModeSuffixes) {
  std::string path = WriteTemp(
      "# kept in the engine\n"
      "   c0849e\n"
      "\n"
      "8000:M1x0   # capital M\n"
      "0x1234\t\n"
      "00ffff:m0X1");  // last line without a line end
  ASSERT_EQ(interp_file_targets_load(path.c_str()), 4u);
  // A plain line is keyed by its PC; one with a mode suffix by $10000000 + PC * 4 + m * 2 + x. So
  // 8000:M1x0 ends in 2 and 00ffff:m0X1 in 1, and the plain key for $8000 stays absent.
  EXPECT_TRUE(interp_file_targets_contain(0xC0849E));
  EXPECT_TRUE(interp_file_targets_contain(0x10000000 + 0x8000 * 4 + 2));
  EXPECT_TRUE(interp_file_targets_contain(0x1234));
  EXPECT_TRUE(interp_file_targets_contain(0x10000000 + 0xFFFF * 4 + 1));
  EXPECT_FALSE(interp_file_targets_contain(0x8000));

  // The denial check takes m and x from g_cpu: $8000 is denied under m1x0 but not m1x1, while the
  // plain $C0849E entry is denied under m1x1 too.
  g_cpu.m = 1;
  g_cpu.x = 0;
  EXPECT_TRUE(rtl_aot_node_denied(0x008000));
  g_cpu.x = 1;
  EXPECT_FALSE(rtl_aot_node_denied(0x008000));
  EXPECT_TRUE(rtl_aot_node_denied(0xC0849E));
  std::remove(path.c_str());
  EXPECT_EQ(interp_file_targets_load("/nonexistent/zv_targets"), 0u);
}

TEST(TargetListDeath, MalformedLinesEndTheProcessWithStatus1) {
  const char* bad[] = {
      "-1234\n",
      "+1234\n",
      "xyz\n",
      "1000000\n",
      "8000:m2x0\n",
      "8000:m1x\n",
      "8000:\n",
      // A suffix cut short by the end of a full-length last line.
      "00000000000000000000000000000000000000000000000000000000008000:",
      "8000 9000\n",
      // 63 characters fit; one more is rejected rather than read as two lines.
      "8000                                                            #\n",
  };
  for (const char* line : bad) {
    // A valid first line shows that one bad line later in the file is enough to end the process.
    // The file is written and removed in the parent, since the child exits inside the load.
    std::string path = WriteTemp(std::string("c08000\n") + line);
    EXPECT_EXIT(interp_file_targets_load(path.c_str()), ::testing::ExitedWithCode(1),
                "\\[aot_deny\\] invalid target token: ")
        << line;
    std::remove(path.c_str());
  }
  std::string ok = WriteTemp(std::string("8000") + std::string(59, ' ') + "\n");
  EXPECT_EQ(interp_file_targets_load(ok.c_str()), 1u) << "a 63-character line is accepted";
  std::remove(ok.c_str());
}

}  // namespace
