// PPU/DMA trace: the DMA unit, the frame entry and the interpreter report
// transfers, frame ends and interrupts here through the hooks that
// ppudma_install_hooks fills in. No trace is kept behind
// them in this program: the hooks do nothing, the queries find nothing, and
// the report section says so.
#pragma once
#include <cstdio>

#include "base/types.h"

// One DMA transfer as a trace would keep it (the state dump's ".dma.tsv" rows).
struct PpuDmaEvent {
  i32 frame;
  i32 line;
  u8 raster;  // 1 during the raster (HDMA time), 0 a CPU-started transfer
  u8 channel;
  u8 fromB;
  u8 aBank;
  u16 aAddress;
  u8 bAddress;
  u16 dest;
  u32 size;
};

// Points the console's, the frame entry's and the engine's trace hooks at the
// entries below. The host calls it at start-up, before the console is built.
void ppudma_install_hooks();

void ppudma_record_dma(int channel, bool fromB, u8 aBank, u16 aAddress, u8 bAddress, u32 count);
void ppudma_frame_snapshot(int frame);
void ppudma_note_interrupt(bool nmi);
void ppudma_set_frame_phase(int phase);
int ppudma_frame_at(int index);
int ppudma_frame_count();
int ppudma_dma_at(int index);
int ppudma_dma_count();
// The DMA events of one frame, up to `max`; `evicted` (optional) tells whether
// part of the frame was already dropped. This program keeps none: 0 and no eviction.
int ppudma_dma_collect(int frame, PpuDmaEvent* out, int max, int* evicted);
// The three "disabled" members of the post-mortem report.
void ppudma_dump_json(FILE* f);
