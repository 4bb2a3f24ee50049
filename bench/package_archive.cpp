// Package archive throughput: the installer's inflater on zlib-compressed
// text and noise, and packing a package folder of many small files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "modkit/archives/archive.h"
#include "modkit/archives/inflate.h"
#include "tests/modkit/zip_fixture.h"

namespace {

// Times inflating a raw deflate stream and storing a directory tree, both on generated input.
// sample makes about 4 MiB of seeded noise or repetitive text, which BM_Inflate compresses once
// before its timed loop. BM_PackTree likewise writes its files first, so only packing is timed,
// and removes them afterwards.
std::string sample(bool noise) {
  std::string s;
  if (noise) {
    std::mt19937 rng(3);
    s.resize(4 << 20);
    for (char& c : s) c = static_cast<char>(rng());
  } else {
    for (int i = 0; s.size() < (4u << 20); i++) s += "tile " + std::to_string(i % 4093) + " palette 7 flip none\n";
  }
  return s;
}

void BM_Inflate(benchmark::State& state) {
  std::string in = sample(state.range(0) != 0);
  std::string stream = ziptest::zlib_raw_deflate(in, 6, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    bool ok = Ostrelvane::inflate_deflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), in.size(),
                                          out);
    benchmark::DoNotOptimize(ok);
  }
  // Throughput counts uncompressed bytes, which keeps the text and noise figures comparable
  // although their streams differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->ArgNames({"noise"})->Unit(benchmark::kMillisecond);

void BM_PackTree(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs apart, and the removal below clears leftovers under a
  // reused id.
  fs::path root = fs::temp_directory_path() / ("zv_bench_pack_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (int i = 0; i < 1000; i++) {
    fs::create_directories(root / std::to_string(i % 10));
    std::ofstream(root / std::to_string(i % 10) / ("f" + std::to_string(i) + ".bin")) << std::string(2048, 'x');
  }
  for (auto _ : state) {
    // Declared inside the loop so each pass starts empty and pays for the buffer's growth.
    std::vector<uint8_t> archive;
    bool ok = Ostrelvane::zip_store_tree(root, archive, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PackTree)->Unit(benchmark::kMillisecond);

}  // namespace
