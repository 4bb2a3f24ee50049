// The quality-of-life options of package "zorvek.quality": ROM patches decided
// at ROM load, and the WRAM filters and frame callbacks that adjust values the
// game writes or reads during play.
#pragma once
#include "base/types.h"

struct WramReadContext;

// The binding's world read filter: (WRAM offset, byte, reading code or null,
// the 128 KiB WRAM) -> the byte the game sees.
typedef u8 (*ZorvekWorldReadFilter)(u32 offset, u8 value, const WramReadContext* context, const u8* wram);

// ---- quality_options.cpp ----
// Verifies and patches the writable in-memory image, installs the filters.
void ZorvekQol_OnRomLoaded(u8* rom, u32 size);
// The binding's stage of the read filter; null where none of its stages can act
// on the loaded image.
void ZorvekQol_SetWorldReadFilter(ZorvekWorldReadFilter filter);
// Installs the WRAM read filter where one of its stages can act on the loaded
// image and removes it where none can: every work-RAM read of the game's code
// goes through an installed filter, and the loop replays and the translated
// code's quiet console stand aside for it. Called last at ROM load, once every
// stage has qualified the image.
void ZorvekQol_RefreshReadFilter();
bool ZorvekQol_SwordReachEnabled();
// The sword's hit rectangles at $01:B6F0 (x0, x1, y0, y1 per facing): the game's
// own and the ones sword_reach writes.
inline constexpr i32 kZorvekSwordRectStock[16] = {0, 28, -8, 12, -24, 8, 0, 17, -28, 0, -12, 8, -8, 24, -17, 0};
inline constexpr i32 kZorvekSwordRectCleave[16] = {0, 38, -11, 15, -27, 11, 0, 38, -38, 0, -15, 11, -11, 27, -38, 0};
// Encodes text in the game's text code (one byte per character); false when a
// character has no code.
bool zorvek_qol_encode_text(const char* text, u8* out, u32* length, u32 capacity);
// The first-aid variant's replacement texts (question, thanks, decline).
extern const char* const kZorvekFirstAidTexts[3];

// ---- quality_filters.cpp ----
u8 qol_filter_write(u32 offset, u8 value);
u8 qol_filter_read(u32 offset, u8 value, const WramReadContext* context);
// Clears the play-time counters and records the current state generation.
void ZorvekQol_ResetTransient();
