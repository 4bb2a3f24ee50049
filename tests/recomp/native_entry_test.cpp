// The native entry at the top of a hooked body: what the body does with the native's
// answer and its result word. The runtime header is read with the frame pops and the
// unwind test bound to the recording fakes below.
#define RecompStackPop ne_pop
#define RecompStackPopYield ne_pop_yield
#define interp_bridge_lle_unwind_pending ne_unwind_pending
#include "generated/recomp_runtime.h"
#undef RecompStackPop
#undef RecompStackPopYield
#undef interp_bridge_lle_unwind_pending

#include <gtest/gtest.h>

namespace {

int g_pops = 0, g_yield_pops = 0;
bool g_unwind = false;
// What the native is given and answers.
struct NativeScript {
  bool handled;
  u32 result;
  u32 seen_result;  // the result word as the native found it
  u16 entry_s;
  u8 entry_kind;
  u32 expected_return;
} g_native;

bool scripted_native(CpuState*, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  g_native.seen_result = *result;
  g_native.entry_s = entry_s;
  g_native.entry_kind = entry_kind;
  g_native.expected_return = expected_return;
  *result = g_native.result;
  return g_native.handled;
}

}  // namespace

void ne_pop() { g_pops++; }
void ne_pop_yield() { g_yield_pops++; }
bool ne_unwind_pending() { return g_unwind; }

namespace {

TEST(RecompNativeEntry, AnswerAndResultChooseThePop) {
  struct Row {
    const char* name;
    bool handled;
    u32 result;
    bool unwind;
    int pops, yield_pops;
  };
  const Row rows[] = {
      {"declined: the body goes on", false, 7, false, 0, 0},
      {"completed", true, 0, false, 1, 0},
      {"a skip count", true, 3, false, 1, 0},
      {"just below the yield value", true, kTierYieldUnwind - 1, false, 1, 0},
      {"the yield value, no unwind pending", true, kTierYieldUnwind, false, 0, 1},
      {"above the yield value", true, kTierYieldUnwind + 2, false, 0, 1},
      {"completed while an unwind is pending", true, 0, true, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_pops = g_yield_pops = 0;
    g_unwind = r.unwind;
    g_native = NativeScript{r.handled, r.result, 0xDEADBEEF, 0, 0, 0};
    CpuState c{};
    TierResult out = 0x12345678;
    const bool took = rc_native_entry(&c, scripted_native, 0x1FF0, 3, 0x80C123, &out);
    EXPECT_EQ(took, r.handled);
    EXPECT_EQ(out, r.handled ? r.result : 0x12345678u) << "the result word, unchanged";
    EXPECT_EQ(g_pops, r.pops);
    EXPECT_EQ(g_yield_pops, r.yield_pops);
    EXPECT_EQ(g_native.seen_result, 0u) << "the word is 0 before the call";
    EXPECT_EQ(g_native.entry_s, 0x1FF0);
    EXPECT_EQ(g_native.entry_kind, 3);
    EXPECT_EQ(g_native.expected_return, 0x80C123u);
  }
}

}  // namespace
