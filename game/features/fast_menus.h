// Fast menus: shortens the game's menu and door fades by filtering the frame
// wait counter $023C, only where the call chain on the guest stack proves the
// wait belongs to one of the known fades.
#pragma once
#include "base/types.h"

struct WramReadContext;

void ZorvekFastMenus_Reset(const u8* rom, u32 size);
void ZorvekFastMenus_Activate();
// Whether the loaded image's fades are the known ones (the filter can act on it).
bool ZorvekFastMenus_ImageQualified();
// The byte to write to / read from $023C; `wram` is the 128 KiB work RAM.
u8 ZorvekFastMenus_Filter(u32 offset, u8 value, const WramReadContext* context, const u8* wram);
u8 ZorvekFastMenus_FilterRead(u32 offset, u8 value, const WramReadContext* context, const u8* wram);
