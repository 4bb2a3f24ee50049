// The console core: the Snes record, its master clock and beam, the CPU I/O
// registers, the B-bus and the memory map seen by DMA, and the console walk.
#include "snes/snes.h"

Snes* g_snes = nullptr;
u32 snes_frame_counter = 0;
