// A witness changed between two passes of a sliced run, for the looping
// modules whose stretches run a whole loop in one hook call (no per-step probe
// sees the inside of it). The native run makes the change after the first pass
// that yields at a PC in [first, last] through the module's own deadline (its
// witness is armed there); the interpreter's run makes it after the same pass.
// The next pass gets `step` master cycles: the module's hook at the resume PC
// answers (a refusal leaves the instruction to the engine) and the pass yields;
// the change is then undone and the run goes on to its end.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "engine/hooks.h"
#include "guest/cpu_state.h"
#include "base/types.h"

namespace zvtest {

struct PassSpoil {
  u32 first = 0, last = 0;
  std::function<void()> change;  // applied twice: spoils, then puts back
  std::function<u64()> deadlines, refused, work;  // the module's counters (work optional)
  std::function<bool()> armed;                    // optional
  u64 step = 1;
  // Found by the native run, repeated by the interpreter's.
  int pass = -1;
  u32 at = 0, at_off = 0;
  // The native run's counters around the spoiled pass.
  u64 refused_before = 0, refused_after = 0, work_after = 0;
  bool armed_after = false;
};

// A change made inside [first, last], the module's deadlines and refusals
// read from its counters.
template <class Stats>
PassSpoil pass_spoil(u32 first, u32 last, const Stats* st, std::function<void()> change) {
  PassSpoil p;
  p.first = first, p.last = last;
  p.change = std::move(change);
  p.deadlines = [st] { return st->deadlines; };
  p.refused = [st] { return st->refused; };
  return p;
}

// The run's after-pass callback for one side.
inline std::function<u64(u32, u32)> spoil_after_pass(PassSpoil* p, bool native) {
  u64 seen = 0;
  int state = 0;
  return [p, native, seen, state](u32 pass, u32 pc) mutable -> u64 {
    const u64 deadlines = native ? p->deadlines() : 0;
    const bool stopped = deadlines > seen;
    seen = deadlines;
    if (state == 0) {
      const bool here = native ? stopped && pc >= p->first && pc <= p->last : (int)pass == p->pass;
      if (!here) return 0;
      if (native) {
        p->pass = (int)pass, p->at = pc;
        p->refused_before = p->refused();
      } else {
        p->at_off = pc;
      }
      p->change();
      state = 1;
      return p->step;
    }
    if (state == 1) {
      if (native) {
        p->refused_after = p->refused();
        p->work_after = p->work ? p->work() : 0;
        p->armed_after = p->armed && p->armed();
      }
      p->change();
      state = 2;
    }
    return 0;
  };
}

// Runs `side(native)` natively and then on the interpreter, with the change
// made after the same pass of each (`after_pass` is the harness's callback),
// and checks what every such pair shows: the native run met a deadline in
// [first, last], both sides yielded at the same PC, the module refused at the
// resume PC and (with `work`) performed nothing natively after it. Returns
// the two machines, native first.
template <class Side>
auto spoiled_pair(PassSpoil* p, std::function<u64(u32, u32)>* after_pass, Side side) {
  *after_pass = spoil_after_pass(p, true);
  const auto on = side(true);
  const u64 work = p->work ? p->work() : 0;
  *after_pass = spoil_after_pass(p, false);
  const auto off = side(false);
  *after_pass = nullptr;
  EXPECT_GE(p->pass, 0) << "no deadline inside the stretch";
  EXPECT_EQ(p->at_off, p->at) << "both sides yield at the same PC";
  EXPECT_GT(p->refused_after, p->refused_before);
  EXPECT_EQ(work, p->work_after) << "no native step after the refusal";
  return std::make_pair(on, off);
}

// A witness changed for a stretch of the guest, on either side: at the (skip +
// 1)-th visit of `from` a hook, registered before the module's, applies
// `change`; at the next visit of `to` (0: never) it applies it again, undoing
// an exclusive-or. The module's hook at `from` then finds the changed witness.
struct WindowSpoil {
  u32 from = 0, to = 0, skip = 0;
  void (*change)(CpuState*) = nullptr;
  int state = 0;  // 1 changed, 2 undone
};
inline WindowSpoil g_window_spoil;

inline void window_spoil_hook(CpuState* cpu, u32 pc) {
  WindowSpoil& w = g_window_spoil;
  if (w.state == 0 && pc == w.from) {
    if (w.skip > 0) {
      w.skip--;
      return;
    }
    w.change(cpu);
    w.state = 1;
  } else if (w.state == 1 && w.to && pc == w.to) {
    w.change(cpu);
    w.state = 2;
  }
}

// Arms the probe for the next run (call after boot, before the modules' hooks).
inline bool arm_window_spoil(u32 from, u32 to, void (*change)(CpuState*), u32 skip = 0) {
  g_window_spoil = WindowSpoil{from, to, skip, change, 0};
  return interp_bridge_add_pre_opcode_hook(from, window_spoil_hook) &&
         (!to || to == from || interp_bridge_add_pre_opcode_hook(to, window_spoil_hook));
}

}  // namespace zvtest
