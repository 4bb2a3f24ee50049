// PPU/DMA trace hooks: the DMA unit, the frame entry and the interpreter
// report transfers, frame ends and interrupts here. No trace is kept behind
// them in this program; the report section says so.
#pragma once
#include <cstdio>

#include "runtime/types.h"

void ppudma_record_dma(int channel, bool fromB, u8 aBank, u16 aAddress, u8 bAddress, u32 count);
void ppudma_frame_snapshot(int frame);
void ppudma_note_interrupt(bool nmi);
void ppudma_set_frame_phase(int phase);
// The three "disabled" members of the post-mortem report.
void ppudma_dump_json(FILE* f);
