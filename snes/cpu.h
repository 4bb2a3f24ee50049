// Cpu: the console's own 65816 register block. Not the record translated code runs
// on (that is CpuState); the console keeps it so every savestate carries a register
// block of fixed layout, and a few runtime paths read or set it. Nothing executes
// against it.
#pragma once
#include "base/types.h"

struct StateStream;

// 24 bytes; the field order is also the savestate layout.
struct Cpu {
  u16 a;
  u16 x;
  u16 y;
  u16 sp;
  u16 pc;
  u16 dp;
  u8 pbr;
  u8 dbr;
  u8 c;
  u8 z;
  u8 v;
  u8 n;
  u8 i;
  u8 d;
  u8 xf;  // 1 = 8-bit index
  u8 mf;  // 1 = 8-bit accumulator
  u8 e;
  u8 reserved;
};

constexpr u32 kCpuBlockSize = 24;

// The console's record (set by snes_init).
extern Cpu* g_snes_cpu;

Cpu* cpu_init();
void cpu_free(Cpu* cpu);
void cpu_reset(Cpu* cpu);
void cpu_saveload(Cpu* cpu, StateStream* stream);
u8 cpu_getFlags(const Cpu* cpu);
void cpu_setFlags(Cpu* cpu, u8 p);
