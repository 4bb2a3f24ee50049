// The game's dialogue font for host-drawn overlays: the glyph layout is read
// from the ROM's font table, the glyph pixels are captured from video memory
// while the game has its font loaded there. Until a capture matches, the font
// is not ready and nothing is drawn. Ships none of the game's graphics.
#pragma once
#include "base/types.h"

struct Ppu;

// The font table's span and the digest of the captured tiles (taken from the
// running game's video memory, not from a ROM span).
inline constexpr char kContractDialogueFontTable[] = "dialogue_font.table";
inline constexpr char kContractDialogueFontTiles[] = "dialogue_font.tiles";

// At ROM load: clears everything, checks and copies the font table and marks
// the tiles the printable characters and the text box use.
void ZorvekDialogueFont_Init(const u8* rom, u32 size);
// Captures the used tiles from background 3's characters at VRAM word $6000.
// Clears ready first; true when the tiles match and were decoded.
bool ZorvekDialogueFont_Capture(const Ppu* ppu);
bool ZorvekDialogueFont_Ready();
// The game's character code for one byte of host text.
u8 ZorvekDialogueFont_Code(u8 ch);
// One 8 x 16 character cell at an integer scale of 1 to 8: pixels of value 3
// become opaque white, the others leave the buffer alone. Clipped to the buffer
// (32-bit 0xAARRGGBB, pitch = width).
void ZorvekDialogueFont_DrawChar(u32* pixels, int width, int height, int x, int y, u8 ch, int scale);
// A framed text box in the game's border tiles, black inside; both sides at
// least 16 x scale.
void ZorvekDialogueFont_DrawBox(u32* pixels, int width, int height, int x, int y, int box_width, int box_height,
                                int scale);

// Tile numbers of the text box border.
inline constexpr u16 kDialogueBoxTiles[8] = {364, 365, 366, 367, 380, 381, 382, 383};
