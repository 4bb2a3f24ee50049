// A bridge state under which translated bodies can be called directly by a test: one
// scheduled run owning the bounce, with the given master-clock deadline; the state
// and the compiled call stack are put back afterwards.
#pragma once
#include "engine/bridge.h"
#include "guest/call_stack.h"

struct BridgeScope {
  InterpBridgeState saved = g_interp_bridge;
  explicit BridgeScope(u64 deadline) {
    g_interp_bridge.master_deadline = deadline;
    g_interp_bridge.sched_depth = 1;
    g_interp_bridge.bounce_owner_depth = 1;
    RecompStackReset();
  }
  ~BridgeScope() {
    interp_bridge_lle_unwind_clear();
    g_interp_bridge = saved;
    RecompStackReset();
  }
};
