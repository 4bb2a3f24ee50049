// The native menu paths: the call-chain tests they share, the graphics upload
// that performs its DMA at once instead of waiting for the NMI, the background
// rebuild's sections, and the graphics decoder with its known jobs. Each takes
// over only for the known callers with the known CPU state and ROM spans, and
// otherwise changes nothing.
#pragma once
#include <string>
#include <vector>

#include "base/types.h"

struct CpuState;
struct RomContractOwned;

// Bytes of the guest stack (WRAM page $01 and below; a stacked address is low,
// high, bank).
inline u8 zorvek_stack_byte(const u8* wram, u32 position) { return wram[position & 0x1FFF]; }
inline u16 zorvek_stack_word(const u8* wram, u32 position) {
  return (u16)(zorvek_stack_byte(wram, position) | zorvek_stack_byte(wram, position + 1) << 8);
}
inline u32 zorvek_stack_long(const u8* wram, u32 position) {
  return (u32)zorvek_stack_byte(wram, position + 2) << 16 | zorvek_stack_word(wram, position);
}

// ---- the call chains on the guest stack (`position` is the stack address of the
// first byte; stacked addresses are low, high, bank as the stack holds them)
// The door transition: game state in an ordinary room with $100E = $FF, the three
// return addresses at `position` and the calls they belong to in a 1 MiB ROM.
bool ZorvekDoorOwner(const u8* rom, u32 rom_size, const u8* wram, u16 position);
// The menu's own chain ($00:80E3, bank byte 2, one of the three menu callers, or
// with `door_job` also $00:0001), or the door transition's.
bool ZorvekMenuCallChain(const u8* rom, u32 rom_size, const u8* wram, u16 position, bool door_job = false);

// ---- the upload at $00:89A7 and its wait loop at $00:89AC
struct MenuDmaGate {
  bool blank;  // bit 7 of $2100 as last written
  u8 hdma;     // $420C as last written
  bool idle;   // VMAIN is $80 and no channel has a DMA or HDMA transfer active
};
// One guest bus write (24-bit address).
typedef void (*MenuDmaWrite)(void* user, u32 address, u8 value);

constexpr u32 kMenuDmaEntry = 0x0089A7, kMenuDmaPoll = 0x0089AC;

// Checks the state and the known uploads and, when they hold, performs the
// transfer through the DMA registers (set and clear the request bit around it);
// false with nothing changed otherwise.
bool ZorvekMenuDma_Service(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u32 entry_pc,
                           const MenuDmaGate& gate, MenuDmaWrite write, void* user);
// The entry at $00:89A7: checks the long call, runs the service and completes the
// routine (A = 0, the routine's cycles charged, the RTL read from the stack).
bool ZorvekMenuDma_Run(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u16 entry_sp, u8 return_kind,
                       u32 return_address, u32* result, const MenuDmaGate& gate, MenuDmaWrite write, void* user);
// The live gate from the console's picture and DMA units (all false without them).
MenuDmaGate ZorvekMenuDma_LiveGate();
// The pre-opcode hook on the wait loop at $00:89AC (the blank-tile upload).
void ZorvekMenuDma_Poll(CpuState* cpu, u32 pc24);
bool ZorvekMenuDma_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekMenuDma_BeforeFrame();
// Forgets the hook registration and the log switch (tests).
void zorvek_menu_dma_reset_for_tests();

// ---- the background rebuild after a menu closes or a door opens
// Each section's native performs the guest's instructions of its section on the
// work RAM and the register record, leaving them as the guest does where the
// section ends (true), or changes nothing (false).
// $02:C5C6 to its RTL at $02:C64D: the room's tile map in bank $7F from the
// metatile maps and tile-word tables, all of which must be LoROM ROM bytes.
bool ZorvekMenuClose_BuildMap(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu);
// $00:89EC: one single-tile record at $00:02D0 or $00:02E0 into the VRAM update
// queue; *resume is the routine's RTL ($00:8A96) or, with the queue full, the
// flush path ($00:8A97).
bool ZorvekMenuClose_QueueTile(u8* wram, CpuState* cpu, u32* resume);
// $01:8A10 to $01:8A2F: the tile's VRAM address and tile words at the map
// position; the maps and tables are read through ZorvekMenuClose_LongRead.
bool ZorvekMenuClose_PrepareTile(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu);
// $01:8A32: the step to the next tile of the 34 x 32 field; *resume is the next
// tile ($01:8A10) or the field's end ($01:8A5D).
bool ZorvekMenuClose_AdvanceTile(u8* wram, CpuState* cpu, u32* resume);
// Fills the blank-tile buffer $7E:3000-$7E:37FF with $01FF and sets up its
// upload ($028A = $3C00, $028C = $0800), leaving the registers as the guest
// does at $01:8AF2; false with nothing changed when S is outside $0100-$01F0.
bool ZorvekMenuClose_FillHud(u8* wram, CpuState* cpu);
// One byte at a 24-bit guest address: banks $7E-$7F from work RAM, bank bit 22
// set or an offset of $2000 or more from the LoROM ROM (false outside it or its
// $8000-$FFFF halves), lower offsets from the first 8 KiB of work RAM.
bool ZorvekMenuClose_LongRead(const u8* rom, u32 rom_size, const u8* wram, u32 address, u8* byte);
// The guest's ADC (binary) of a value to A, 8 or 16 bits wide: A, C, V, N, Z.
void ZorvekMenuClose_Add(CpuState* cpu, u16 value, bool wide);
// The pre-opcode hook at the rebuild's sections: performs one natively when the
// CPU state, the stack and its ROM bytes are the known ones and redirects the
// guest to where the section ends.
void ZorvekMenuClose_Hook(CpuState* cpu, u32 pc24);
void ZorvekMenuClose_BeforeFrame();
// Forgets the hook registrations (tests).
void zorvek_menu_close_reset_for_tests();

// ---- the graphics decoder of $00:9143
// Runs the decoder on `wram` (128 KiB) and the register record `regs` exactly as
// the guest routine would, from the source $E0-$E2 (index 8 onwards) into
// $7F:7F7C: blocks of a pair count, a more-blocks flag and a count, either
// stored bytes or pair-coded bytes; its work variables ($E9-$EE, $F3, $F5, $F7)
// are left as the routine leaves them. False when a bound breaks (the CPU mode or
// S at entry, a source byte outside the LoROM ROM, the output index past
// $5FFF, the pair stack past $D7FF, a table outside bank $7F, the step limit);
// `wram` and `regs` may then hold part of the work. On success *consumed is the
// final source index and *produced the output index.
bool ZorvekMenuDecode_Run(const u8* rom, u32 rom_size, u8* wram, CpuState* regs, u32* consumed, u32* produced);
// The same on copies of the work RAM and the registers (the clocks and the
// work RAM pointer stay), committed only on success.
bool ZorvekMenuDecode_Expand(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u32* consumed, u32* produced);

// ---- the native entry of $00:9143 and its job catalogue
// The menu jobs, the world-graphics jobs and the two door jobs, each recognised
// by its call chain, its source (with the bytes' digest) and its upload; the job
// is decoded on a copy of the work RAM and committed, with the routine's RTL,
// only when it consumed and produced exactly the job's lengths. False with
// nothing changed otherwise.
bool ZorvekMenuDecode_Job(const u8* rom, u32 rom_size, CpuState* cpu, u16 entry_sp, u8 return_kind,
                          u32 return_address, u32* result);
// The entry the translated routine calls at its top: the interpreter-side
// decoder's observer first, then the job on the loaded image.
bool ZorvekMenuDecode_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

// One world-graphics job: where its compressed bytes lie, how many the decoder
// consumes (the caller's 8 included) and produces, and the bytes' FNV-1a 64.
struct MenuDecodeWorld {
  u32 source, source_length, output_length;
  u64 digest;
};
constexpr u32 kMenuDecodeWorlds = 70;
// The lengths known world jobs lie within (source, output).
constexpr u32 kMenuDecodeWorldMin[2] = {497, 964}, kMenuDecodeWorldMax[2] = {10197, 11748};
// The contract value id of row i ("menu_decode.world<i>"), null past the last.
const char* ZorvekMenuDecode_WorldId(u32 row);
// A row as the table holds it: 30 lower-case hex digits, the source (6), the
// two lengths (4 each) and the digest (16).
std::string ZorvekMenuDecode_WorldHex(const MenuDecodeWorld& row);
bool ZorvekMenuDecode_ParseWorld(const char* hex, MenuDecodeWorld* row);
// The world jobs of an image: in each bank $12-$1D the streams that follow one
// another from $8000 while each decodes inside the bank with lengths in the
// known ranges (at most kMenuDecodeWorlds rows). Returns the number of rows.
u32 ZorvekMenuDecode_FindWorlds(const u8* rom, u32 rom_size, std::vector<MenuDecodeWorld>* rows);
// Adds the world rows to a table filled from an image when the image holds the
// supported game's: all kMenuDecodeWorlds of them, rows 0, 7 and 69 where that
// game has them. Otherwise the table stays as it is (every world job then
// declines) and *why says what was found.
bool ZorvekMenuDecode_AddWorlds(const u8* rom, u32 rom_size, RomContractOwned* table, std::string* why);
