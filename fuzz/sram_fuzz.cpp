// Battery RAM files as the program reads them when a cartridge starts -
// "saves/save.srm", its backup "save.srm.bak" and a legacy per-title file -
// then writes the battery RAM back as it does at exit. The first byte picks the
// battery RAM's size (1 byte to 128 KiB), the second which files exist; the
// rest is split among them. What is written must be the battery RAM exactly.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "runtime/save_slots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  if (size < 2) return 0;
  const u32 sram_size = 1u << (data[0] % 18);
  const uint8_t present = data[1];
  data += 2;
  size -= 2;
  mkdir("saves", 0755);
  const size_t third = size / 3;
  const char* const names[] = {"saves/save.srm", "saves/save.srm.bak", "saves/zorvek.srm"};
  for (int i = 0; i < 3; i++) {
    unlink(names[i]);
    if (present & (1 << i)) fuzz::write_file(names[i], data + i * third, i == 2 ? size - 2 * third : third);
  }
  static GameInfo title{};
  title.title_id = "zorvek";
  g_rtl_game_info = present & 8 ? &title : nullptr;
  std::vector<u8> sram(sram_size, 0x55);
  g_sram = sram.data();
  g_sram_size = sram_size;
  RtlReadSram();
  if (!RtlWriteSram()) abort();
  std::vector<uint8_t> written = fuzz::read_file("saves/save.srm");
  if (written.size() != sram_size || std::memcmp(written.data(), sram.data(), sram_size) != 0) abort();
  g_sram = nullptr;
  g_sram_size = 0;
  g_rtl_game_info = nullptr;
  return 0;
}
