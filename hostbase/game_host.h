// The host descriptor: everything the desktop host needs to know about the title
// it runs, and every hook through which title code takes part in start-up,
// frames, presentation, input and shutdown. The title defines one constant
// instance and hands it to ostrelvane_desktop_main, which keeps it in g_game.
// A null hook or text means the title does not provide it; the host then uses
// its default. The host never writes the descriptor.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

constexpr int kHostKeyTaken = 2;  // map_key's answer for a press an overlay acted on

struct RendererFuncs;

// One known ROM dump; every text may be null or empty.
struct RomRevision {
  const char* label;       // what the row is called in messages
  const char* sha256_hex;  // SHA-256 of the headerless image, 64 hex digits
  const char* sha1_hex;    // SHA-1, 40 hex digits
  const char* crc32_hex;   // CRC-32, 8 hex digits
  const char* note;        // sentence appended to wrong-ROM texts
};

// Filled on the stack for each after_frame call, zero-initialised.
struct HostFrameTiming {
  u32 frame_number;        // frames simulated so far, this one included
  double elapsed_seconds;  // since the start time taken before the main loop
  double frame_seconds;    // since the start of this frame's simulation step
  u32 audio_rate_hz;       // 0 when audio is disabled
};

struct GameHost {
  const char* display_name;  // required
  const char* window_title;
  const char* launcher_title;
  const char* revision_label;
  const char* rom_file_name;
  const char* rom_sha256;  // expected SHA-256 of the headerless image (64 hex)
  const char* rom_crc32;   // expected CRC-32 (8 hex)
  const char* game_id;     // empty: no mod runtime
  const char* version;     // null: "dev"
  const char* env_prefix;  // second prefix of environment switches
  const char* sram_path;   // not read by this host
  const char* default_config_text;
  const GameInfo* game_info;  // required
  i32 pad_seats;
  i32 reserved0;
  double simulation_hz;
  i32 frame_width, frame_height;
  i32 widescreen;
  i32 state_menu_keys;
  i32 reserved1;
  void* (*spc_player_factory)();
  const void* reserved2;
  const void* (*hd_frame)();
  void (*after_config)();
  void (*on_rom)(const u8* rom, u32 size);
  void (*on_reset)();
  void (*before_frame)();
  void (*after_frame)(const HostFrameTiming* timing);
  int (*catch_up)();
  void (*frame_size)(i32 out_w, i32 out_h, i32* frame_w, i32* frame_h);
  void (*begin_frame)(u32 frame);
  void (*end_frame)(u32* pixels, u32 frame);
  int (*draw_frame)(u32* dst, int dst_pitch, const u32* frame, int w, int h, double alpha);
  double (*presentation_hz)(double display_hz);
  int (*window_width)(int frame_width);
  int (*window_height)();
  // Output rectangle {x, y, w, h} of the presented picture (the presenters call it).
  void (*viewport)(int frame_w, int frame_h, int out_w, int out_h, int* rect);
  const void* reserved3[6];
  i32 rewind_keys;
  i32 in_game_launcher;
  u32 reserved4[7];
  void (*shutdown)();
  const RomRevision* rom_revisions;
  i32 rom_revision_count;
  const char* rom_hint;
  void (*post_capture)(u32* pixels, u32 frame);
  int (*gamepad)(int button, int pressed);
  // 0: the key is the program's; nonzero: the title's; kHostKeyTaken: the
  // press moved an overlay, so the pad does not see that key until released.
  int (*map_key)(u32 key, u16 modifiers, int pressed);
  int (*poll_overlay)(u32 pad_bits);
  void (*tick_overlay)(u32 pad_bits, u32 ms);
  bool (*overlay_image)(u32** pixels, int* w, int* h);
  bool (*overlay_music)();
  void (*presentation_geometry)(int frame_w, int frame_h, int* out_w, int* out_h);
  void (*presentation_compose)(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                               int frame_w, int frame_h);
  bool (*renderer_factory)(const char* renderer, RendererFuncs* out);
  void (*title_ui)(int on);
  void (*display_capture)(const char* path);
  // Identifies the resolved image as read from its file (copier header
  // included) before the mod plan is committed, telling the player in one line;
  // 1 when it is the image the title's ROM contract names. Null: the title
  // checks nothing beyond the digests above.
  int (*identify_rom)(const u8* rom, u32 size);
  // Lines --help adds after the host's options: the title's own keys, in the
  // options' layout. Null: none.
  const char* usage_keys;
};

// The descriptor in use, set once at entry of ostrelvane_desktop_main.
extern const GameHost* g_game;

// Defaults the host applies to a descriptor's numbers.
constexpr double kHostDefaultSimulationHz = 60.098811862;
constexpr i32 kHostDefaultFrameWidth = 256;
constexpr i32 kHostDefaultFrameHeight = 224;
// The seat count handed on: 2 below 3, 8 above 8.
i32 host_pad_seats(i32 requested);
// The widescreen margin per side for a frame width: (width - 256) / 2 with the
// descriptor's widescreen flag, else 0.
i32 host_widescreen_margin(const GameHost* host, i32 frame_width);
// Window size at scale 1 for a frame width: the descriptor's hooks, else
// (5 * width + 2) / 4 by 240.
i32 host_base_window_width(const GameHost* host, i32 frame_width);
// The frame width the title draws before a window exists (its frame-size hook
// asked for a window of no size, e.g. a wide frame while its wide view is on),
// else frame_width: the window's shape follows it.
i32 host_title_frame_width(const GameHost* host, i32 frame_width);
i32 host_base_window_height(const GameHost* host);
