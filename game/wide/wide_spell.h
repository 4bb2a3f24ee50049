// Spell effect margins: one of the hero's spells turns the whole screen into a
// flat colour (its graphics uploaded, the BG1 map replaced by the effect's map
// from the ROM, the BG2 map blanked, the palette filled with one colour). The
// module follows the game's five uploads for it through the DMA start observer
// and the VRAM write hook, checks every byte that lands in VRAM, and once the
// whole effect is confirmed on screen fills both margins of the presented frame
// with the effect's backdrop colour at the current brightness.
#pragma once
#include "base/types.h"

struct Ppu;

// The ROM spans the effect relies on (FNV-1a 64 from the standard offset basis).
inline constexpr u32 kWideSpellSourceSpans = 20;
extern const char* const kWideSpellSourceSpanIds[kWideSpellSourceSpans];
// The effect's 4704 graphics bytes (VRAM $6000-$725F) as FNV-1a 64: taken from
// the running game, not the image, so the table tool leaves it to be added by hand.
inline constexpr char kWideSpellGraphics[] = "spell.graphics";

// Clears the record (also on a timeline reset).
void ZorvekWideSpell3_Reset();
// One DMA start into VMDATA: channel index, A-bus source, VRAM word address,
// byte count (0 = 65536), and whether it is a single VRAM stream.
void ZorvekWideSpell3_Dma(const u8* rom, u32 rom_size, const u8* wram, u64 generation, u32 channel, u8 source_bank,
                          u16 source_address, u16 vram_word, u32 count, bool single_stream);
// One byte written into VRAM.
void ZorvekWideSpell3_Write(u32 vram_byte_address, u8 value);
// Fills both margins of a 224-line frame with the effect's colour when the
// whole effect is on screen; true when it did.
bool ZorvekWideSpell3_DrawMargins(u32* dst, int dst_pitch, int width, int height, const Ppu* ppu, const u8* rom,
                                  u32 rom_size, const u8* wram, u64 generation);
// The completed stage (0-5) and the armed upload's kind (0 when none).
u32 ZorvekWideSpell3_Stage();
u32 ZorvekWideSpell3_Armed();
