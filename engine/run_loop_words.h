// The run loop's register copies as the native step makes them. Internal to the run
// loop (engine/run_loop.cpp) and its tests.
#pragma once
#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/interp816.h"
#include "generated/nb69_step.h"  // the CPU record's flag bytes as one word
#include "runtime/cpu_state.h"
#include "runtime/types.h"

// The two register copies of engine/run_loop.h a word at a time: A, X, Y and S stand
// side by side in both records, and the interpreter's flag bytes c z v n i d x m are
// the CPU record's m x e n v z c i (d after them) reordered, which a byte swap and
// three masks do. Every byte is moved whole. P is left to the caller.
static_assert(std::endian::native == std::endian::little, "the flag words are little-endian");
static_assert(offsetof(CpuState, X) == offsetof(CpuState, A) + 2 && offsetof(CpuState, Y) == offsetof(CpuState, A) + 4 &&
                  offsetof(CpuState, S) == offsetof(CpuState, A) + 6 &&
                  offsetof(Interp816, X) == offsetof(Interp816, A) + 2 &&
                  offsetof(Interp816, Y) == offsetof(Interp816, A) + 4 &&
                  offsetof(Interp816, S) == offsetof(Interp816, A) + 6,
              "A, X, Y and S are copied as one word");
static_assert(offsetof(Interp816, z) == offsetof(Interp816, c) + 1 && offsetof(Interp816, v) == offsetof(Interp816, c) + 2 &&
                  offsetof(Interp816, n) == offsetof(Interp816, c) + 3 &&
                  offsetof(Interp816, i) == offsetof(Interp816, c) + 4 &&
                  offsetof(Interp816, d) == offsetof(Interp816, c) + 5 &&
                  offsetof(Interp816, x) == offsetof(Interp816, c) + 6 &&
                  offsetof(Interp816, m) == offsetof(Interp816, c) + 7,
              "the interpreter's flag bytes c z v n i d x m are one word");
inline void sync_cpu_to_interp_words(const CpuState* cpu, Interp816* r) {
  std::memcpy(&r->A, &cpu->A, 8);
  r->D = cpu->D;
  r->PBR = cpu->PB;
  r->DBR = cpu->DB;
  u64 w;
  std::memcpy(&w, &cpu->m, 8);
  const u64 s = __builtin_bswap64(w);  // i c z v n e x m
  w = ((s >> 8) & 0xFFFFFFFFull) | (s & 0xFFull) << 32 | (u64)cpu->d << 40 | (s & 0xFFFF000000000000ull);
  std::memcpy(&r->c, &w, 8);
  r->e = cpu->e;
}
inline void sync_interp_to_cpu_words(const Interp816* r, CpuState* cpu) {
  std::memcpy(&cpu->A, &r->A, 8);
  cpu->D = r->D;
  cpu->PB = r->PBR;
  cpu->DB = r->DBR;
  u64 w;
  std::memcpy(&w, &r->c, 8);
  const u64 s = __builtin_bswap64(w);  // m x d i n v z c
  w = (s & 0xFFFFull) | (u64)r->e << 16 | ((s >> 8) & 0x00FFFFFFFF000000ull) | (s & 0xFF000000ull) << 32;
  std::memcpy(&cpu->m, &w, 8);
  cpu->d = r->d;
}
