// PPU/DMA trace hooks without a trace behind them.
#include "host/diag/ppudma_trace.h"

#include "snes/dma_trace.h"

// Answers the trace's calls without keeping a trace: the install function points three hooks at
// empty functions, the queries report zero, and the dump writes its members as disabled.
void ppudma_record_dma(int, bool, u8, u16, u8, u32) {}
void ppudma_frame_snapshot(int) {}
void ppudma_note_interrupt(bool) {}
void ppudma_set_frame_phase(int) {}
int ppudma_frame_at(int) { return 0; }
int ppudma_frame_count() { return 0; }
int ppudma_dma_at(int) { return 0; }
int ppudma_dma_count() { return 0; }

void ppudma_install_hooks() {
  g_ppudma_trace_hooks.recordDma = ppudma_record_dma;
  g_ppudma_trace_hooks.frameSnapshot = ppudma_frame_snapshot;
  g_ppudma_trace_hooks.noteInterrupt = ppudma_note_interrupt;
}

int ppudma_dma_collect(int, PpuDmaEvent*, int, int* evicted) {
  // Set even though nothing is collected, so a caller's uninitialised flag reads as no eviction.
  if (evicted) *evicted = 0;
  return 0;
}

void ppudma_dump_json(FILE* f) {
  fputs("  \"ppu_frames\": {\"disabled\":true,\"snaps\":[]},\n", f);
  fputs("  \"wram_probes\": {\"disabled\":true},\n", f);
  fputs("  \"dma_events\": {\"disabled\":true,\"events\":[]},\n", f);
}
