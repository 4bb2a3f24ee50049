// State dumps: one complete snapshot of the console under a name, for an input
// script or the diagnostic endpoint: framebuffer (raw and BMP), work RAM,
// VRAM, CGRAM, OAM, battery RAM, registers and DMA channels, the frame's
// picture-unit write log and DMA events, SuperFX jobs, the audio-port events
// and a summary. Files are "<directory>/<name><suffix>" (no "/" for an empty
// directory); the directory is never created here.
#pragma once
#include "base/types.h"

// `pixels` are 32-bit B, G, R, X pixels, 256 per row; `first_pixel` indexes the
// top-left one, `pitch` is the row distance in bytes. Returns 0 when the
// framebuffer, memory and audio-port files were all written, -1 otherwise;
// each file that cannot be opened is named on standard error and the rest are
// still written.
int snes_state_dump(const char* directory, const char* name, const u32* pixels, u64 pitch, u64 first_pixel,
                    int height, u32 frame);
// Writes one binary file "<directory>/<name><suffix>"; 0 on success, -1 on failure.
int write_blob(const char* directory, const char* name, const char* suffix, const void* data, u64 length);
