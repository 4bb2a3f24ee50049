// The register copies between the interpreter's record and the CPU record, a word at a
// time: the run loop's native step (engine/native_blocks.cpp) makes them as they are,
// the run loop's own copies (engine/run_loop.h) through them. Internal to the engine
// and its tests.
#pragma once
#include <cstddef>
#include <cstring>

#include "cpu65816/interp816.h"
#include "guest/cpu_state.h"
#include "base/types.h"

// The two register copies of engine/run_loop.h a word at a time: A, X, Y, S, D, DB
// and PB stand side by side in both records (12 bytes), and so do the flag bytes m,
// x, e, n, v, z, c, i and d (9 bytes). The CPU record's two bytes between them (the
// entry kind and P) are left alone: P is the caller's.
static_assert(offsetof(CpuState, X) == offsetof(CpuState, A) + 2 && offsetof(CpuState, Y) == offsetof(CpuState, A) + 4 &&
                  offsetof(CpuState, S) == offsetof(CpuState, A) + 6 &&
                  offsetof(CpuState, D) == offsetof(CpuState, A) + 8 &&
                  offsetof(CpuState, DB) == offsetof(CpuState, A) + 10 &&
                  offsetof(CpuState, PB) == offsetof(CpuState, A) + 11 &&
                  offsetof(Interp816, X) == offsetof(Interp816, A) + 2 &&
                  offsetof(Interp816, Y) == offsetof(Interp816, A) + 4 &&
                  offsetof(Interp816, S) == offsetof(Interp816, A) + 6 &&
                  offsetof(Interp816, D) == offsetof(Interp816, A) + 8 &&
                  offsetof(Interp816, DBR) == offsetof(Interp816, A) + 10 &&
                  offsetof(Interp816, PBR) == offsetof(Interp816, A) + 11,
              "A, X, Y, S, D, DB and PB are copied as 12 bytes");
static_assert(offsetof(CpuState, d) == offsetof(CpuState, m) + 8 &&
                  offsetof(Interp816, x) == offsetof(Interp816, m) + 1 &&
                  offsetof(Interp816, e) == offsetof(Interp816, m) + 2 &&
                  offsetof(Interp816, n) == offsetof(Interp816, m) + 3 &&
                  offsetof(Interp816, v) == offsetof(Interp816, m) + 4 &&
                  offsetof(Interp816, z) == offsetof(Interp816, m) + 5 &&
                  offsetof(Interp816, c) == offsetof(Interp816, m) + 6 &&
                  offsetof(Interp816, i) == offsetof(Interp816, m) + 7 &&
                  offsetof(Interp816, d) == offsetof(Interp816, m) + 8,
              "the flag bytes m x e n v z c i d are copied as 9 bytes");
inline void sync_cpu_to_interp_words(const CpuState* cpu, Interp816* r) {
  std::memcpy(&r->A, &cpu->A, 12);
  std::memcpy(&r->m, &cpu->m, 9);
}
inline void sync_interp_to_cpu_words(const Interp816* r, CpuState* cpu) {
  std::memcpy(&cpu->A, &r->A, 12);
  std::memcpy(&cpu->m, &r->m, 9);
}
