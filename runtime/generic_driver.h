// The generic frame driver, for a title without a game binding: one frame of
// 357,368 master cycles with NMI at its start, an optional boot policy (pokes and
// an entry PC for the first frame), the GameInfo builder that puts this driver in
// a description, and a simple per-line HDMA of its own for drawing.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

struct DmaChannel;

constexpr u32 kBootPolicyMaxPokes = 8;

struct BootPoke {
  u32 address;  // 24-bit guest address
  u8 value;
};

struct BootPolicy {
  BootPoke pokes[kBootPolicyMaxPokes];
  u32 poke_count;  // at most 8
  u32 entry_pc;    // 0 = the reset vector
};

void snes_generic_frame_driver_set_boot_policy(const BootPolicy* policy);
const BootPolicy* snes_generic_frame_driver_boot_policy();
void snes_generic_frame_driver_reset();
u32 snes_generic_frame_driver_resume_pc();
// The 8-byte saved form, as the beam driver's with a zero WAI byte: u32 resume PC,
// then four zero bytes. Restore refuses (nothing changed) a null record, an
// implausible resume PC or non-zero padding.
constexpr u32 kGenericDriverRecordSize = 8;
void snes_generic_frame_driver_capture(u8 record[kGenericDriverRecordSize]);
bool snes_generic_frame_driver_record_valid(const u8* record);
bool snes_generic_frame_driver_restore(const u8* record);
void snes_generic_frame_driver_run_frame();
void snes_generic_frame_driver_draw_ppu_frame();
// A static description with this driver's run, draw and reset hooks; a non-empty
// title (at most 63 characters kept) replaces "variant".
GameInfo* snes_generic_frame_driver_game_info(const char* title);

// Pushes an interrupt frame at pc on g_cpu's stack, as the beam driver does.
void cpu_push_interrupt_frame_at(u32 pc);

// One HDMA channel as the simple per-line HDMA runs it.
struct SimpleHdma {
  const u8* table;  // null = channel finished
  const u8* indirect;
  u8 line_counter;
  u8 mode;  // bit 6 indirect, bits 0-2 transfer mode
  u8 b_address;
  u8 indirect_bank;
  u8 table_bank;
  u8 repeat_pending;  // first line of an entry, or a repeat entry
};
void SimpleHdma_Init(SimpleHdma* state, const DmaChannel* channel);
// Host pointer for a guest address in WRAM or the ROM image, else null.
const u8* SimpleHdma_GetPtr(u32 address);
void SimpleHdma_DoLine(SimpleHdma* state);
