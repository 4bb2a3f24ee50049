// Rewind: a ring of in-memory savestates taken every few simulated frames, each
// with a thumbnail of the picture at that moment, and the filmstrip in which the
// player scrubs back through them and commits one; the newer moments are then
// dropped. Main thread only; the host keeps the guest frozen while the filmstrip
// is open.
#pragma once
#include "present/features/overlay_kit.h"
#include "base/types.h"
#include "hostbase/config.h"

constexpr int kRewindDefaultDepth = 60;
constexpr int kRewindDefaultInterval = 6;
constexpr int kRewindMinDepth = 4;
constexpr int kRewindStripWidth = 512;
constexpr int kRewindStripHeight = 176;
constexpr u64 kRewindTrialBytes = 2097152;

// The host's settings (depth and interval only when positive).
void snes_rewind_set_defaults(bool on, int depth, int interval);
// Once: settles the settings (environment over the host's) and allocates the ring.
void snes_rewind_configure();
void snes_rewind_shutdown();
bool snes_rewind_enabled();
// After every simulated frame, after snes_rewind_note_thumbnail.
void snes_rewind_note_frame();
// The frame's thumbnail (kThumbPixels), kept with the next snapshot.
void snes_rewind_note_thumbnail(const u32* thumb);

// ---- the filmstrip ----
// Needs at least two stored snapshots.
bool snes_rewind_open();
bool snes_rewind_is_open();
// direction >= 0: one snapshot newer; < 0: one older.
void snes_rewind_step(int direction);
float snes_rewind_selected_seconds();
// Loads the selected snapshot and closes; the newer snapshots are dropped.
// True when a snapshot was loaded.
bool snes_rewind_commit();
// The selected moment's picture (kThumbWidth x kThumbHeight), null while the
// filmstrip is closed or that moment has none.
const u32* snes_rewind_selected_thumbnail();
void snes_rewind_close();
bool snes_rewind_overlay_image(u32** pixels, int* width, int* height);
// Where the host draws the filmstrip over a frozen frame of the output size:
// across the whole width at the bottom, 176 pixels tall, or a third of the
// height when 176 is more than half of it. False for a non-positive size.
bool snes_rewind_strip_rect(int out_w, int out_h, int* x, int* y, int* w, int* h);

// ---- read-outs ----
struct RewindStatus {
  int depth;
  int interval;
  int count;      // stored snapshots
  int head;       // the slot the next snapshot goes to
  int selection;  // 0 = newest
  int frame_tick;
  u64 snapshot_size;  // 0 until the trial snapshot
  bool off;
  bool configured;
};
RewindStatus snes_rewind_status();
