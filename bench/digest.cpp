// Digest throughput over a ROM-sized block (1 MiB) and over work RAM (128 KiB),
// the two sizes the runtime hashes at start-up and per traced frame, and for
// CRC-32 over a savestate image (300 KiB), guarded on every save and load. SHA-256
// runs as dispatched (the CPU's SHA instructions where it has them) and portable. The
// CRC-32 runs as dispatched, through the 128-bit fold alone and through the
// portable table alone, also on short blocks, where folding has to start paying.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/digest.h"
#include "base/fnv.h"

static std::vector<u8> make_block(size_t n) {
  std::vector<u8> v(n);
  u32 x = 0x12345678;
  for (u8& b : v) {
    x = x * 1103515245u + 12345u;
    b = (u8)(x >> 16);
  }
  return v;
}

template <void (*Sha256)(const void*, u64, u8*)>
static void sha256_throughput(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  u8 out[32];
  for (auto _ : st) {
    Sha256(v.data(), v.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
static void BM_Sha256(benchmark::State& st) { sha256_throughput<sha256_compute>(st); }
BENCHMARK(BM_Sha256)->Arg(1 << 20);
static void BM_Sha256Portable(benchmark::State& st) { sha256_throughput<sha256_compute_portable>(st); }
BENCHMARK(BM_Sha256Portable)->Arg(1 << 20);

static void BM_Sha1(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  u8 out[20];
  for (auto _ : st) {
    snes_sha1_compute(v.data(), v.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Sha1)->Arg(1 << 20);

static void BM_Crc32(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(crc32_compute(v.data(), v.size()));
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Crc32)->Arg(1 << 20)->Arg(300 << 10)->Arg(128 << 10)->Arg(64)->Arg(255);

static void BM_Crc32Fold128(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(~crc32_update_fold128(0xFFFFFFFFu, v.data(), v.size()));
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Crc32Fold128)->Arg(1 << 20)->Arg(300 << 10)->Arg(64)->Arg(255);

static void BM_Crc32Table(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(~crc32_update_table(0xFFFFFFFFu, v.data(), v.size()));
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Crc32Table)->Arg(1 << 20)->Arg(300 << 10)->Arg(64)->Arg(255);

static void BM_Fnv1a64(benchmark::State& st) {
  std::vector<u8> v = make_block((size_t)st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(fnv1a64(v.data(), v.size()));
  st.SetBytesProcessed((int64_t)st.iterations() * st.range(0));
}
BENCHMARK(BM_Fnv1a64)->Arg(128 << 10);
