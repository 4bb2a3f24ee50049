// The whole life of the desktop program after main: checks the descriptor,
// installs the crash handlers, parses the command line, fixes the working
// directory, reads the settings, resolves and identifies the ROM, starts SDL, the
// presenter, the console, the window and the audio stream, restores battery RAM
// and a saved state, runs the main loop and shuts everything down in order.
#pragma once
#include "hostbase/game_host.h"

// The exit status: 0 normal end (also after --help), 1 a start-up failure or no
// ROM chosen, 2 a bad descriptor or command line, 3 an input script timed out.
int ostrelvane_desktop_main(const GameHost* host, int argc, char** argv);

// The key-map dump of KEYMAP_DUMP: which probed key runs each of nine commands.
void host_keymap_dump();
// The start-up's clamps of the settings it reads.
i32 host_clamp_audio_freq(i32 freq);        // outside 11025..48000: 44100
i32 host_clamp_audio_samples(i32 samples);  // not a power of two: 2048
i32 host_clamp_audio_channels(i32 channels);  // not 1 or 2: 2
u8 host_window_scale_setting(i32 scale);    // 0: 2, above 10: 10
i32 host_clamp_volume(i32 volume);          // 0..100
// The descriptor's titles.
void host_window_title(const GameHost* host, char* out, size_t size);
void host_launcher_title(const GameHost* host, char* out, size_t size);
// Whether the descriptor's digests are well-formed (64 and 8 hex digits).
bool host_rom_identity_ok(const GameHost* host);
// The start-up's parse of OSTRELVANE_DEBUG_PORT: true when valid (1..65535).
bool host_debug_port_valid(const char* text);
