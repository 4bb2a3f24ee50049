// The VRAM side of the picture unit's kept lines (sprite, layer and screen lines of
// the last frames, copied instead of drawn again). A cache keeps its lines under an
// epoch and a copy of VRAM: the port's write counter says when VRAM changed, and a
// frame's first look also compares the whole memory with the copy, for writes that
// reach it some other way. Internal to the picture unit's drawing files.
#pragma once
#include <cstring>

#include "snes/ppu.h"

struct PpuKeptVram {
  const Ppu* ppu;  // the unit the lines were kept for; null after a reset or free
  u32 epoch;       // 0: nothing kept yet
  u32 vram_changes;
  u16 vram[32768];
};

// Keeps the epoch while `same` holds (the cache's own inputs), the unit is the one the
// lines were kept for and its VRAM is as copied (`recheck`: compare the whole memory).
// Otherwise copies VRAM under a new epoch and returns true; *restarted then says the
// epoch went back to 1, so the caller marks every kept line empty.
inline bool ppu_kept_vram_renew(PpuKeptVram* k, const Ppu* ppu, bool same, bool recheck, bool* restarted) {
  *restarted = false;
  same = same && k->epoch != 0 && k->ppu == ppu && k->vram_changes == ppu->vram_changes;
  if (same && recheck) same = memcmp(k->vram, ppu->vram, sizeof k->vram) == 0;
  if (same) return false;
  k->ppu = ppu;
  k->epoch = k->epoch + 1 ? k->epoch + 1 : 1;
  *restarted = k->epoch == 1;
  k->vram_changes = ppu->vram_changes;
  memcpy(k->vram, ppu->vram, sizeof k->vram);
  return true;
}

inline void ppu_kept_vram_forget(PpuKeptVram* k, const Ppu* ppu) {
  if (k->ppu == ppu) k->ppu = nullptr;
}
