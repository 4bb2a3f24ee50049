// The beam frame driver: advances the console from one vertical-blank start (line
// 225) to the next, handing the guest to the execution engine in runs bounded by a
// master-clock deadline, delivering NMI at the start of the frame and IRQs at their
// beam positions, and idling the clock while the guest waits. The picture is drawn
// afterwards from the raster state recorded line by line, with HDMA replayed.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

struct Ppu;

constexpr u32 kBeamDriverMaxPasses = 1024;
constexpr u32 kBeamDriverMaxAdvances = 1200;
constexpr u32 kBeamDriverRecordSize = 8;

// Which interrupt to enter; the vector follows the guest's mode.
enum BeamInterrupt : u8 { kBeamNmi = 0, kBeamIrq = 1 };

typedef void (*BeamLineObserver)(Ppu* ppu, int line, void* user);

void snes_beam_frame_driver_run_frame();
void snes_beam_frame_driver_draw_ppu_frame_observed(BeamLineObserver observer, void* user);
void snes_beam_frame_driver_draw_ppu_frame();
// Resume PC 0 and WAI flag 0: the next frame starts at the reset vector.
void snes_beam_frame_driver_reset();
// A title this driver runs: the id, the driver's frame and picture, and its reset
// as both driver_reset and on_reset. Everything else is left for the caller.
GameInfo snes_beam_frame_driver_title(const char* title_id);
// The 8-byte saved form: u32 resume PC, u8 WAI flag, three zero bytes.
void snes_beam_frame_driver_capture(u8 record[kBeamDriverRecordSize]);
// False, nothing changed, for a null record, an implausible resume PC, a WAI flag
// above 1 or non-zero padding.
bool snes_beam_frame_driver_restore(const u8* record);
// What restore would accept, without changing anything.
bool snes_beam_frame_driver_record_valid(const u8* record);
// A resume PC a record may hold: 0, WRAM or the low-RAM mirror, or anywhere else
// outside the I/O range and the interrupt vectors.
bool rtl_frame_driver_resume_pc_plausible(u32 pc);

u32 snes_beam_frame_driver_resume_pc();
bool snes_beam_frame_driver_wai_halted();

// The guest's interrupt vector address for its current mode: native $FFEA/$FFEE,
// emulation $FFFA/$FFFE.
u16 rtl_interrupt_vector_address(BeamInterrupt kind);
// Pushes the interrupt frame of resume_pc on g_cpu's stack (bank byte in native
// mode only; P with B clear in emulation mode) and takes the interrupt entry's
// flags: I set, D clear, PB 0. Returns the handler address read from the vector.
u32 rtl_enter_interrupt(BeamInterrupt kind, u32 resume_pc);
// After the handler's run: the PC its RTI returned to, read back from the frame
// pushed by rtl_enter_interrupt when the stack is balanced, else fallback.
u32 rtl_interrupt_return_pc(u16 s_before, u32 fallback);
// Enters the interrupt from resume_pc, runs its handler with the engine deadline
// (0: none) and returns where the guest goes on: the address its RTI took when the
// stack is balanced again in the mode it was entered in, else where the engine
// stopped (resume_pc when it reports nothing). Both frame drivers use it.
u32 rtl_run_interrupt(BeamInterrupt kind, u32 resume_pc, u64 deadline);
