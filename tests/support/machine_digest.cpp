// The machine fingerprint shared by snesrun and the timeline tests.
#include "tests/support/machine_digest.h"

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "guest/apu_sync.h"
#include "guest/cpu_state.h"
#include "base/fnv.h"
#include "runtime/frame.h"
#include "runtime/savestate.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace zvtest {

// Folds raw object bytes into one running FNV-1a hash, with each flag in parts deciding whether a
// value joins it or leaves the hash as it was. Fold order is part of the result, so two digests
// compare only when taken with the same parts and the same sequence of folds. The image pointer is
// used only with kDigestState and must then be valid.
u64 machine_digest(const std::vector<u32>& picture, std::vector<u8>* image, unsigned parts) {
  const bool state = parts & kDigestState, unsaved = parts & kDigestUnsaved, engine = parts & kDigestEngine;
  u64 h = kFnv64Basis;
  auto fold = [&h](bool take, const auto& v) {
    if (take) h = fnv1a64_update(h, &v, sizeof v);
  };
  if (state) {
    // The call without a buffer yields the size needed, and the second call fills it. The picture
    // follows the image in the hash whether or not the image was taken.
    u64 n = RtlSaveSnapshotToMemory(nullptr, 0);
    image->resize(n);
    if (n && RtlSaveSnapshotToMemory(image->data(), n) == n) h = fnv1a64_update(h, image->data(), n);
    h = fnv1a64_update(h, picture.data(), picture.size() * sizeof(u32));
    if (g_snes && g_snes->apu && g_snes->apu->dsp) {
      const Dsp* dsp = g_snes->apu->dsp;
      // Both the contents and the write position count: equal samples at another position give
      // another digest.
      fold(true, dsp->ring);
      fold(true, dsp->ringWrite);
    }
  }
  if (g_snes && g_snes->cart) fold(unsaved, g_snes->cart->cpuBusAddress);
  fold(state, g_cpu.master_clock);
  fold(state, g_cpu.cpu_cycles);
  fold(state, g_cpu.open_bus);
  fold(state, g_bridge_bus.bus_cycles);
  fold(state, g_bridge_bus.bus_master);
  fold(state, g_bridge_bus.continuous_read_epoch);
  fold(unsaved, g_bridge_bus.idle_live_epoch);
  fold(state, g_bridge_bus.dynamic_progress_epoch);
  fold(unsaved, g_bridge_bus.volatile_read_epoch);
  fold(state, g_bridge_bus.apu_pending_master);
  fold(state, g_interp_bridge_write_epoch);
  fold(engine, g_interp_bridge_steps);
  fold(engine, g_native_only_bridge_stats);
  fold(engine, interp816_insns_total());
  fold(engine, interp816_cycles_total());
  fold(engine, interp_bridge_step_total());
  fold(engine, interp_bridge_edge_total());
  fold(state, g_apu_last_sync_master);
  u64 phase = 0, upto = 0;
  snes_refresh_state_get(&phase, &upto);
  fold(state, phase);
  fold(state, upto);
  return h;
}

}  // namespace zvtest
