// I/O register dispatch and ROM pointers: routes every guest access to the I/O
// range ($2000-$5FFF in banks with bit 6 clear) to the picture unit, the APU
// ports, the WRAM port, the console's CPU registers, the DMA unit or a
// coprocessor window, with the open-bus byte where nothing answers; and turns
// 24-bit guest addresses into host pointers into the ROM image (RomPtr).
#pragma once
#include "base/types.h"
#include "snes/snes.h"  // g_ostrelvane_last_hdmaen

// FastROM bit: bit 0 of the last value written to $420D.
extern u8 g_memsel;
// Set once the first off-rails ROM pointer has been reported; never cleared.
extern u8 g_fail;

// ---- io_regs.cpp: registers ----
void WriteReg(u16 addr, u8 value);
u8 ReadRegOpenBus(u16 addr, u8 open_bus);
u8 ReadReg(u16 addr);  // with g_cpu's open-bus byte
u16 ReadRegWord(u16 addr);
void WriteRegWord(u16 addr, u16 value);
// $4016-$4017 and $4200-$421F: the console's own CPU registers.
void recomp_write_internal_reg(u16 addr, u8 value);
u8 recomp_read_internal_reg(u16 addr);

// ---- io_regs.cpp: ROM pointers ----
// Host pointer for a 24-bit guest address; never null while a ROM is loaded.
u8* RomPtr(u32 address);
u8* SnesRomPtr(u32 address);

// ---- io_regs.cpp: services of the layers above ----
// Whether a guest scope runs (then MSU-1 and the mod runtime's APU write
// filter are bypassed); null = never.
void io_set_guest_scope_probe(bool (*probe)());
// Name of the innermost compiled routine for the off-rails report; null or a
// null result prints "<none>".
void io_set_compiled_name_source(const char* (*fn)());
