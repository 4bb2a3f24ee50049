// PPU/DMA trace hooks: the host installs the functions that record DMA
// transfers, frame ends and interrupts. The console, the frame entry and the
// engine only call through these pointers; a null entry records nothing.
#pragma once
#include "base/types.h"

struct PpuDmaTraceHooks {
  void (*recordDma)(int channel, bool fromB, u8 aBank, u16 aAddress, u8 bAddress, u32 count);
  void (*frameSnapshot)(int frame);  // a frame's guest code has ended
  void (*noteInterrupt)(bool nmi);   // the engine takes an interrupt
};

extern PpuDmaTraceHooks g_ppudma_trace_hooks;
