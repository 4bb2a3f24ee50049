// What a console reset or a savestate load costs the coprocessors of each board
// type in the middle of a long session: the first synchronisation afterwards must
// run only the cycles that have elapsed since, not the whole session again. Each
// case resets (or loads) its chip ten minutes into the session and syncs one
// frame further.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/coprocessors/dsp1.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"

namespace {

constexpr u64 kSession = 10ull * 60 * 21477272;  // ten minutes of master cycles
constexpr u64 kFrame = 357366;

struct Board {
  Cart* cart = cart_init(nullptr);
  std::vector<u8> rom = std::vector<u8>(0x100000, 0xEA);  // NOPs everywhere
  explicit Board(u8 type) {
    // SA-1: reset vector and CRV code at $00:8000 is a NOP loop (BRA back).
    rom[0x7FFC] = 0x00;
    rom[0x7FFD] = 0x80;
    rom[0x0100] = 0x80;
    rom[0x0101] = 0xFE;
    cart_load(cart, type, rom.data(), (i32)rom.size(), 0x2000);
    if (cart->dsp1) {
      // A synthetic all-NOP firmware image, so the DSP-1 really executes.
      std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/zv_bench_dsp1.rom";
      std::vector<u8> image(kDsp1FirmwareBytes, 0);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
      }
      dsp1_load_firmware_file(cart->dsp1, path.c_str());
      std::remove(path.c_str());
    }
    cart_sync_coprocessors(cart, kSession);
  }
  ~Board() { cart_free(cart); }
  void release_sa1() {
    if (cart->sa1) sa1_cpu_write(cart->sa1, 0, 0x2200, 0x00);
  }
};

void SyncAfterReset(benchmark::State& state) {
  Board b((u8)state.range(0));
  u64 clock = kSession;
  for (auto _ : state) {
    cart_reset(b.cart);
    cart_sync_coprocessors(b.cart, clock);
    b.release_sa1();
    clock += kFrame;
    cart_sync_coprocessors(b.cart, clock);
  }
  state.SetLabel(cart_type_name((u32)state.range(0)));
}

// A state saved at the start of the session, loaded ten minutes later (the
// console's clock not brought along).
void SyncAfterLoad(benchmark::State& state) {
  Board b((u8)state.range(0));
  b.release_sa1();
  std::vector<u8> image(1 << 20);
  StateStream save = state_stream_memory(image.data(), image.size(), true);
  cart_saveload(b.cart, &save);
  image.resize(save.position);
  u64 clock = kSession;
  for (auto _ : state) {
    StateStream load = state_stream_memory(image.data(), image.size(), false);
    cart_saveload(b.cart, &load);
    cart_sync_coprocessors(b.cart, clock);  // the console's clock after the load
    clock += kFrame;
    cart_sync_coprocessors(b.cart, clock);
  }
  state.SetLabel(cart_type_name((u32)state.range(0)));
}

BENCHMARK(SyncAfterReset)->Arg(kCartSa1)->Arg(kCartSdd1)->Arg(kCartDsp1)->Unit(benchmark::kMicrosecond);
BENCHMARK(SyncAfterLoad)->Arg(kCartSa1)->Arg(kCartSdd1)->Arg(kCartDsp1)->Unit(benchmark::kMicrosecond);

}  // namespace
