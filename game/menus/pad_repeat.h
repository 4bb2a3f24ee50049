// The overlays' hold-to-repeat for the pad: a direction pressed acts once at
// once, and while it stays held it acts again after a first delay and then
// every `every` milliseconds. Every overlay that moves a cursor or pans with
// the pad uses this one latch, so they all repeat the same way.
#pragma once
#include "base/types.h"

struct PadRepeat {
  u32 first_delay;  // milliseconds from the press to the first repeat
  u32 every;        // milliseconds between later repeats
  bool armed = false;
  u32 due = 0;

  void reset() { armed = false; }

  // `pressed` are the buttons of `mask` newly down this tick, `held` those of
  // `mask` down now, `now` a millisecond clock that may wrap. Returns the held
  // buttons to act on as repeats this tick (0 when none is due).
  u32 repeats(u32 pressed, u32 held, u32 now) {
    if (pressed) {
      armed = true;
      due = now + first_delay;
      return 0;
    }
    if (!held) {
      armed = false;
      return 0;
    }
    if (!armed || (i32)(now - due) < 0) return 0;
    due = now + every;
    return held;
  }
};
