// The host's defaults for the descriptor's numbers.
#include "hostbase/game_host.h"

const GameHost* g_game = nullptr;

// Zero and negative requests also give 2, so a descriptor that leaves pad_seats at 0 gets two
// seats.
i32 host_pad_seats(i32 requested) { return requested < 3 ? 2 : requested > 8 ? 8 : requested; }

i32 host_widescreen_margin(const GameHost* host, i32 frame_width) {
  return host && host->widescreen ? (frame_width - 256) / 2 : 0;
}

i32 host_base_window_width(const GameHost* host, i32 frame_width) {
  // Adding 2 before dividing by 4 rounds to the nearest pixel: 256 gives 1282 / 4 = 320.
  return host && host->window_width ? host->window_width(frame_width) : (5 * frame_width + 2) / 4;
}

i32 host_title_frame_width(const GameHost* host, i32 frame_width) {
  if (!host || !host->frame_size) return frame_width;
  // Preset so that a hook which leaves w alone keeps frame_width.
  i32 w = frame_width, h = 0;
  host->frame_size(0, 0, &w, &h);
  return w > 0 ? w : frame_width;
}

i32 host_base_window_height(const GameHost* host) { return host && host->window_height ? host->window_height() : 240; }
