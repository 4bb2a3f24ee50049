// Digests of memory blocks: SHA-256, SHA-1 and CRC-32 exactly as published.
// Stateless and safe from any thread; no allocation.
#pragma once
#include "base/types.h"

// SHA-256 of `length` bytes into 32 bytes, big-endian words.
void sha256_compute(const void* data, u64 length, u8 out[32]);
// The same without the CPU's SHA instructions, which sha256_compute takes where the
// CPU has them: for cross-checks and benchmarks.
void sha256_compute_portable(const void* data, u64 length, u8 out[32]);
// SHA-1 into 20 bytes.
void snes_sha1_compute(const void* data, u64 length, u8 out[20]);
// CRC-32 (reflected 0xEDB88320, all-ones start, final inversion), as zlib.
u32 crc32_compute(const void* data, u64 length);
// The same on a raw register, without initial or final inversion:
// crc32_compute(d, n) == ~crc32_update(0xFFFFFFFF, d, n), and updates chain.
u32 crc32_update(u32 state, const void* data, u64 length);
// The paths behind crc32_update, with the same results, for cross-checks and
// benchmarks. The eight-table step alone, which crc32_update falls back to on
// short blocks and on CPUs without carry-less multiply:
u32 crc32_update_table(u32 state, const void* data, u64 length);
// The 128-bit fold alone where the CPU has it (crc32_update may take the 256-bit
// one), the table otherwise:
u32 crc32_update_fold128(u32 state, const void* data, u64 length);

// Lower-case hex of a digest into `out` (2 * length + 1 bytes).
void digest_hex(const u8* digest, u32 length, char* out);
