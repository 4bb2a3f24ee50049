// A body's prologue: where it counts itself entered, which stack bytes it reads for
// the return it expects, and what a pending tail-call context changes. The runtime
// header is read with the bus read, the deadline test and the tail-call context
// bound to the recording fakes below.
#define cpu_read8_unfiltered fake_read8
#define interp_bridge_lle_master_deadline_reached fake_deadline_reached
#define cpu_take_tailcall_return_context fake_take_context
#include "generated/recomp_runtime.h"
#undef cpu_read8_unfiltered
#undef interp_bridge_lle_master_deadline_reached
#undef cpu_take_tailcall_return_context

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<u32> g_reads;  // bank << 16 | address, in order
u8 g_bank0[0x10000];
bool g_context_pending = false;
u16 g_context_s = 0;
u8 g_context_kind = 0;

}  // namespace

u8 fake_read8(CpuState*, u8 bank, u16 addr) {
  g_reads.push_back((u32)bank << 16 | addr);
  return bank == 0 ? g_bank0[addr] : 0xEE;
}
bool fake_deadline_reached(CpuState*) { return false; }
bool fake_take_context(u16* entry_s, u8* kind) {
  if (!g_context_pending) return false;
  *entry_s = g_context_s;
  *kind = g_context_kind;
  return true;
}

namespace {

TEST(RecompPrologue, EntryStackAndExpectedReturn) {
  struct Row {
    const char* name;
    u16 s;
    u16 offset;
    u8 kind;
    bool context;  // a tail-call context is pending (S $1E00, kind 2)
    u16 entry_s;
    std::vector<u32> reads;
    u32 expected_return;
  };
  const Row rows[] = {
      {"long call", 0x1F00, 0, 3, false, 0x1F00, {0x1F01, 0x1F02, 0x1F03}, 0x5C2301},
      {"near call takes the live bank", 0x1F00, 0, 2, false, 0x1F00, {0x1F01, 0x1F02}, 0x122301},
      {"entered by a jump reads nothing", 0x1F00, 0, 0, false, 0x1F00, {}, 0xFFFFFFFF},
      {"one byte above the return frame", 0x1EFF, 1, 3, false, 0x1F00, {0x1F01, 0x1F02, 0x1F03}, 0x5C2301},
      {"entry S $FFFE wraps in bank 0", 0xFFFE, 0, 3, false, 0xFFFE, {0xFFFF, 0x0000, 0x0001}, 0x7B0F0B},
      {"return address $FFFF + 1 wraps in its bank", 0x1D00, 0, 3, false, 0x1D00, {0x1D01, 0x1D02, 0x1D03},
       0x440000},
      {"a pending tail-call context overrides both", 0x1F00, 0, 3, true, 0x1E00, {0x1E01, 0x1E02}, 0x12A0AB},
  };
  g_bank0[0x1F01] = 0x00, g_bank0[0x1F02] = 0x23, g_bank0[0x1F03] = 0x5C;
  g_bank0[0xFFFF] = 0x0A, g_bank0[0x0000] = 0x0F, g_bank0[0x0001] = 0x7B;
  g_bank0[0x1D01] = 0xFF, g_bank0[0x1D02] = 0xFF, g_bank0[0x1D03] = 0x44;
  g_bank0[0x1E01] = 0xAA, g_bank0[0x1E02] = 0xA0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RecompStackReset();
    g_reads.clear();
    g_context_pending = r.context;
    g_context_s = 0x1E00;
    g_context_kind = 2;
    CpuState c{};
    c.S = r.s;
    c.PB = 0x12;
    c.entry_kind = r.kind;
    u16 entry_s = 0;
    u8 entry_kind = 0xFF;
    u32 expected = 0;
    ASSERT_TRUE(rc_prologue(&c, "F_TEST", r.offset, &entry_s, &entry_kind, &expected));
    EXPECT_EQ(entry_s, r.entry_s);
    EXPECT_EQ(entry_kind, r.context ? 2 : r.kind);
    EXPECT_EQ(c.entry_kind, r.context ? 2 : r.kind) << "the taken kind is stored into the record";
    EXPECT_EQ(g_reads, r.reads);
    EXPECT_EQ(expected, r.expected_return);
    ASSERT_EQ(g_recomp_stack_top, 1);
    EXPECT_EQ(g_cpu_entry_s[0], r.entry_s) << "the frame's slot holds entry_s";
    EXPECT_STREQ(g_last_recomp_func, "F_TEST");
    EXPECT_EQ(c.S, r.s) << "the prologue moves nothing";
  }
  RecompStackReset();
}

}  // namespace
