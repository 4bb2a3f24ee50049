// Package archive throughput: the installer's inflater on zlib-compressed
// text and noise, and packing a package folder of many small files.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "modkit/archive.h"
#include "modkit/inflate.h"

namespace {

std::string deflated(const std::string& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
  std::string stream = deflated(in, 6);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    bool ok = Ostrelvane::inflate_deflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), in.size(),
                                          out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->ArgNames({"noise"})->Unit(benchmark::kMillisecond);

void BM_PackTree(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("zv_bench_pack_" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (int i = 0; i < 1000; i++) {
    fs::create_directories(root / std::to_string(i % 10));
    std::ofstream(root / std::to_string(i % 10) / ("f" + std::to_string(i) + ".bin")) << std::string(2048, 'x');
  }
  for (auto _ : state) {
    std::vector<uint8_t> archive;
    bool ok = Ostrelvane::zip_store_tree(root, archive, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_PackTree)->Unit(benchmark::kMillisecond);

}  // namespace
