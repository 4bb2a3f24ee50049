// The return of a translated body (RTS, RTL after their pulls): the twelve tests in
// their order, each row one case, against recording fakes of the services they ask
// and call. The runtime header is read with the services' names bound to the fakes
// below, so the body-side code is the one generated bodies use.
#define cpu_dispatch_has_entry fake_has_entry
#define cpu_resolve_ancestor_skip fake_ancestor_skip
#define interp_bridge_return_targets_owner fake_targets_owner
#define interp_bridge_has_direct_paired_bounce fake_paired_bounce
#define interp_tier_dispatch_rewritten_return fake_rewritten_return
#define interp_tier_dispatch_popped_return fake_popped_return
#define cpu_dispatch_pc_from fake_pc_from
#define interp_bridge_lle_yield_unwind fake_yield_unwind
#define recomp_return_to_engine fake_return_to_engine
#define RecompStackPop fake_pop
#define RecompStackPopYield fake_pop_yield
#include "generated/recomp_runtime.h"
#undef cpu_dispatch_has_entry
#undef cpu_resolve_ancestor_skip
#undef interp_bridge_return_targets_owner
#undef interp_bridge_has_direct_paired_bounce
#undef interp_tier_dispatch_rewritten_return
#undef interp_tier_dispatch_popped_return
#undef cpu_dispatch_pc_from
#undef interp_bridge_lle_yield_unwind
#undef recomp_return_to_engine
#undef RecompStackPop
#undef RecompStackPopYield

#include <gtest/gtest.h>

#include <string>

namespace {

// The defaults are the answers that divert nothing: no entry at the target, no ancestor to skip to
// (-1), no owner, no bounce. Rows fill the fields by position, so {false, -1, true, true} reads as
// no entry, no ancestor, and yes to both owner and paired bounce.
struct World {  // what the services answer
  bool has_entry = false;
  i32 skip = -1;
  bool owner = false;
  bool paired = false;
};
// An empty service name means that none ran. pops_before keeps g_pops as it stood at the call,
// which tells a frame popped before the service from one popped after it.
struct Call {  // what was called, with its arguments, and the frames popped by then
  std::string service;
  u32 target = 0, site = 0, s = 0;
  int pops_before = -1;
};
World g_world;
Call g_call;
int g_pops = 0;
u16 g_owner_args[2];

// The fakes that take control onward all end here. A name already recorded fails the expectation,
// so a return that hands control on twice is caught even if its result is right.
TierResult record(const char* name, u32 target, u32 site, u32 s, TierResult r) {
  EXPECT_TRUE(g_call.service.empty()) << "a second service: " << name;
  g_call = Call{name, target, site, s, g_pops};
  return r;
}

}  // namespace

bool fake_has_entry(CpuState*, u32) { return g_world.has_entry; }
i32 fake_ancestor_skip(u16) { return g_world.skip; }
// A question rather than a service: it leaves g_call alone and keeps its arguments apart, for the
// yield row to compare.
bool fake_targets_owner(u16 old_s, u16 s) {
  g_owner_args[0] = old_s;
  g_owner_args[1] = s;
  return g_world.owner;
}
bool fake_paired_bounce() { return g_world.paired; }
// The answers 101 to 104 differ by service and equal no skip count in the rows, so the result
// shows that the service's answer was passed on unaltered.
TierResult fake_rewritten_return(CpuState*, u32 t, u32 site) { return record("rewritten", t, site, 0, 101); }
TierResult fake_popped_return(CpuState*, u32 t, u32 site, u16 s) { return record("popped", t, site, s, 103); }
TierResult fake_pc_from(CpuState*, u32 t, u16 s, u32 site) { return record("pc_from", t, site, s, 102); }
TierResult fake_yield_unwind(CpuState*, u32 t) { return record("yield", t, 0, 0, kTierYieldUnwind); }
TierResult fake_return_to_engine(CpuState*, u32 t) { return record("engine", t, 0, 0, 104); }
// Both pops share one counter: a row demands one pop in total and does not tell which of the two
// ran.
void fake_pop() { g_pops++; }
void fake_pop_yield() { g_pops++; }

namespace {

constexpr u32 kTarget = 0x808123, kSite = 0x8080E5;

TEST(RecompReturn, TwelveCasesInTheirOrder) {
  struct Row {
    const char* name;
    u8 k, kind;
    u16 entry_s, old_s;
    bool target_expected;  // the pulled target is the frame's expected return
    World world;
    const char* service;  // "" for none
    // Counted from the frame's entry S, not from old_s: entry $1F00 with three pulled bytes gives
    // $1F03 even where the pulls began at $1F04. A 0 here leaves the passed value unchecked.
    u32 s_arg;            // the S value passed on, where the service takes one
    TierResult result;
  };
  // Above and below entry hold across the 16-bit wrap: old S $0001 is 3 above entry $FFFE, though
  // a plain unsigned compare would put it below. The last rows turn on S after the pulls, against
  // entry $1F00: $1EFE + 3 = $1F01 is above and goes to the rewritten service, $1EFC + 3 = $1EFF
  // is below, and $1EFE + 2 = $1F00 lands on entry and is treated as not above.
  const Row rows[] = {
      {"a: rewritten at entry, no entry there", 3, 3, 0x1F00, 0x1F00, false, {}, "rewritten", 0, 101},
      {"a falls to c when the target has an entry", 3, 3, 0x1F00, 0x1F00, false, {true}, "pc_from", 0x1F03, 102},
      {"b: ordinary return", 3, 3, 0x1F00, 0x1F00, true, {}, "", 0, 0},
      {"b: ordinary RTS", 2, 2, 0x1F00, 0x1F00, true, {}, "", 0, 0},
      {"c: other kind at entry", 3, 2, 0x1F00, 0x1F00, true, {}, "pc_from", 0x1F03, 102},
      {"c: RTS of a jumped-to frame with a body there", 2, 0, 0x1F00, 0x1F00, false, {true}, "pc_from", 0x1F02, 102},
      {"c: entry S $FFFE, S after wraps", 3, 2, 0xFFFE, 0xFFFE, false, {}, "pc_from", 0x0001, 102},
      {"c: jumped-to frame, no body there: engine", 2, 0, 0x1F00, 0x1F00, false, {}, "engine", 0, 104},
      {"d: ancestor's skip", 3, 3, 0x1F00, 0x1F04, false, {false, 2}, "", 0, 2},
      {"d before e", 3, 3, 0x1F00, 0x1F04, true, {false, 5}, "", 0, 5},
      {"e: expected return above entry", 3, 3, 0x1F00, 0x1F04, true, {false, -1, true, true}, "", 0, 0},
      {"e: above entry across the wrap", 3, 3, 0xFFFE, 0x0001, true, {}, "", 0, 0},
      {"e needs kind k", 3, 2, 0x1F00, 0x1F04, true, {}, "pc_from", 0x1F03, 102},
      {"f: into the bounce owner's frames", 3, 2, 0x1F00, 0x1F04, false, {false, -1, true, true}, "yield", 0,
       kTierYieldUnwind},
      {"g: above entry with a paired bounce", 3, 3, 0x1F00, 0x1F04, false, {false, -1, false, true}, "rewritten", 0,
       101},
      {"h: below entry with a paired bounce", 2, 2, 0x1F00, 0x1EF0, false, {false, -1, false, true}, "rewritten", 0,
       101},
      {"i: above entry, no bounce", 3, 3, 0x1F00, 0x1F04, false, {}, "pc_from", 0x1F03, 102},
      {"j: S after the pulls above entry", 3, 3, 0x1F00, 0x1EFE, false, {true}, "rewritten", 0, 101},
      {"k: below entry, an entry at the target", 3, 3, 0x1F00, 0x1EFC, false, {true}, "pc_from", 0x1F03, 102},
      {"l: below entry, nothing at the target", 2, 2, 0x1F00, 0x1EF0, false, {}, "popped", 0x1F02, 103},
      {"j/l boundary: S after lands on entry", 2, 2, 0x1F00, 0x1EFE, false, {}, "popped", 0x1F02, 103},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g_world = r.world;
    g_call = Call{};
    g_pops = 0;
    CpuState c{};
    // rc_return starts with the pulls already done, so S stands k bytes past old_s: $1F00 becomes
    // $1F03 for RTL and $1F02 for RTS.
    c.S = (u16)(r.old_s + r.k);
    // P is still 0 while these flag bytes are set, so the $A1 expected below has to be packed by
    // rc_return: n $80, m $20, c $01.
    c.n = c.c = 1;
    c.m = 1;
    // Any value other than kTarget will do for the mismatch; it makes the pulled address look like
    // one the caller did not push.
    const u32 expected = r.target_expected ? kTarget : 0x80C000;
    TierResult got = rc_return(&c, r.k, r.old_s, kTarget, kSite, r.entry_s, r.kind, expected);
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(g_call.service, r.service);
    EXPECT_EQ(g_pops, 1) << "the frame is popped exactly once";
    EXPECT_EQ(c.P, 0xA1) << "P in step with the flag bytes";
    if (*r.service) {
      EXPECT_EQ(g_call.pops_before, 1) << "popped before the service runs";
      EXPECT_EQ(g_call.target, kTarget);
      // The yield and engine fakes are given no call site and record 0, so the site is compared
      // for the other three only.
      if (std::string(r.service) == "rewritten" || std::string(r.service) == "pc_from" ||
          std::string(r.service) == "popped") {
        EXPECT_EQ(g_call.site, kSite);
      }
      if (r.s_arg) {
        EXPECT_EQ(g_call.s, r.s_arg);
      }
    }
    if (std::string(r.service) == "yield") {
      EXPECT_EQ(g_owner_args[0], r.old_s);
      EXPECT_EQ(g_owner_args[1], c.S) << "asked with S after the pulls";
    }
  }
}

}  // namespace
