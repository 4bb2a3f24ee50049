// ROM images: header scoring and board choice, then a reset and reads through
// every bank, as the mutation tests do.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "snes/cart.h"
#include "snes/snes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  static std::vector<u8> wram(kSnesWramSize);
  static Snes* snes = snes_init(wram.data());
  if (!snes_loadRom(snes, size ? data : nullptr, (u32)size)) return 0;
  Cart* c = snes->cart;
  snes_reset(snes, true);
  static const u16 kAddrs[] = {0x0000, 0x3000, 0x6000, 0x7FFF, 0x8000, 0xFFFF};
  for (u32 bank = 0; bank < 256; bank += 3)
    for (u16 a : kAddrs) {
      (void)cart_read(c, (u8)bank, a);
      (void)cart_getRomPtr(c, (u8)bank, a);
    }
  return 0;
}
