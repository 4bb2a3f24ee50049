// Frame dumps (--framedump <dir>): for every frame in the chosen range the
// work RAM with its CRC-32 and, when asked, the presented picture as a BMP and
// the picture unit's memories and main registers, so two runs can be compared
// frame by frame. Settings come from OSTRELVANE_FRAMEDUMP_START/_END (base
// detection, so "0x" works), _PIXELS=1 and, read on every frame, _VIDEO=1.
// Nothing here reports errors: a file that does not open is skipped.
#pragma once
#include "base/types.h"

struct Ppu;

// Reads the settings, creates the directory, installs the per-frame hook and
// prints "framedump: writing to '%s' frames %u..%u" on standard error.
void FrameDump_Init(const char* directory);
// The runtime's per-frame hook: "frame_%06u.json" and "frame_%06u_wram.bin".
void framedump_callback(int frame, const u8* wram);
// The presented picture as "frame_%06u.bmp" (32-bit, top-down).
void FrameDump_Present(u32 frame, const u32* pixels, u64 pitch, int width, int height);
// VRAM, CGRAM and the main registers as "frame_%06u_vram.bin", "_cgram.bin", "_ppu.json".
void FrameDump_Ppu(u32 frame, const Ppu* ppu);

// The 54-byte header of an uncompressed BMP: a negative height runs top-down.
void host_bmp_header(u8 out[54], i32 width, i32 height, u16 bits_per_pixel, u32 image_bytes);
