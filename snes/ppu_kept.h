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
  u64 checked;     // the line drawing (g_ppu_line_draws) it last matched VRAM in, 0: none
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

// The sprite and screen lines share one VRAM copy; each cache keeps its own epoch
// over it, renewed when its own inputs change or the copy is renewed. Nothing writes
// VRAM while a line is drawn, so a frame's first line compares the copy once for both.
struct PpuKeptView {
  const Ppu* ppu;  // null after a reset or free
  u32 epoch;       // 0: nothing kept yet
  u32 vram_epoch;  // the shared copy's epoch this one was renewed under
};

extern PpuKeptVram* g_ppu_kept_vram;  // the shared copy, allocated at first use
extern u64 g_ppu_line_draws;          // line drawings so far (PpuDrawVisibleLine calls)
PpuKeptVram* ppu_kept_vram_alloc();
// The shared copy, or null when its memory cannot be had.
inline PpuKeptVram* ppu_kept_vram_shared() { return g_ppu_kept_vram ? g_ppu_kept_vram : ppu_kept_vram_alloc(); }
inline void ppu_kept_vram_forget_shared(const Ppu* ppu) {
  if (g_ppu_kept_vram) ppu_kept_vram_forget(g_ppu_kept_vram, ppu);
}

// ppu_kept_vram_renew for a view over the shared copy `k`.
inline bool ppu_kept_view_renew(PpuKeptView* v, PpuKeptVram* k, const Ppu* ppu, bool same, bool recheck,
                                bool* restarted) {
  const u64 draw = g_ppu_line_draws;
  bool copy_restarted = false;
  const bool compare = recheck && !(k->checked == draw && k->ppu == ppu);
  if (ppu_kept_vram_renew(k, ppu, true, compare, &copy_restarted) || compare) k->checked = draw;
  *restarted = false;
  same = same && v->epoch != 0 && v->ppu == ppu && v->vram_epoch == k->epoch;
  if (same) return false;
  v->ppu = ppu;
  v->vram_epoch = k->epoch;
  v->epoch = v->epoch + 1 ? v->epoch + 1 : 1;
  *restarted = v->epoch == 1;
  return true;
}

inline void ppu_kept_view_forget(PpuKeptView* v, const Ppu* ppu) {
  if (v->ppu == ppu) v->ppu = nullptr;
  ppu_kept_vram_forget_shared(ppu);
}
