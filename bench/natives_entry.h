// The machine the natives' benchmarks enter a routine with: native mode, m set,
// x clear, I set, the registers cleared, S, DB and the entry kind as given, and
// the clock no earlier than the audio unit's last sync.
#pragma once
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"

namespace zvbench {

inline void craft_entry(u32 pc, u16 s, u8 db, u8 entry_kind) {
  g_cpu.A = g_cpu.X = g_cpu.Y = 0;
  g_cpu.S = s;
  g_cpu.D = 0;
  g_cpu.DB = db;
  g_cpu.PB = (u8)(pc >> 16);
  g_cpu.e = 0;
  cpu_state_unpack_p(&g_cpu, 0x24);
  g_cpu.entry_kind = entry_kind;
  if (g_cpu.master_clock < g_apu_last_sync_master) g_cpu.master_clock = g_apu_last_sync_master;
}

}  // namespace zvbench
