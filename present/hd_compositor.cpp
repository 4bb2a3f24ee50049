// High-definition layer compositor (see the header).
#include "present/hd_compositor.h"

// Supplies compositor entry points that do no work: creation yields null and every render returns
// false, leaving the result untouched.
SnesHdGpu* SnesHdGpuCreate() { return nullptr; }
void SnesHdGpuDestroy(SnesHdGpu*) {}
bool SnesHdGpuRender(SnesHdGpu*, const SnesHdFrame*, u32, u32, u32, bool, u64, const u32*, size_t, const u32*, size_t,
                     SnesHdGpuResult*) {
  return false;
}
