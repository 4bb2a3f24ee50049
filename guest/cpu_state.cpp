// The shared register record and its power-on values.
#include "guest/cpu_state.h"

#include <cstring>

CpuState g_cpu;

void cpu_state_init(CpuState* cpu, u8* wram) {
  std::memset(cpu, 0, sizeof(*cpu));
  cpu->S = 0x01FF;
  cpu->P = 0x34;
  cpu->m = 1;
  cpu->x = 1;
  cpu->e = 1;
  cpu->i = 1;
  cpu->wram = wram;
}
