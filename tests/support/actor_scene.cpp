/*
 * Sets up work RAM and CPU registers so that an actor routine can be entered directly. actor_scene
 * copies one 56-byte room record and writes the mode and actor bytes; actor_registers touches
 * registers only, so both need the same actor index.
 */
#include "tests/support/actor_scene.h"

#include <cstring>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"

namespace zvtest {

namespace {
void put16(u32 at, u32 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
}  // namespace

void actor_scene(const u8* image, u32 room, u16 actor) {
  const u8* rec = image + 0x2B2DF + 56 * room;
  put16(0x048E, room);
  g_ram[0x0050] = rec[0];
  std::memcpy(g_ram + 0x0053, rec + 3, 4);
  std::memcpy(g_ram + 0x006C, rec + 28, 3);
  std::memcpy(g_ram + 0x0078, rec + 40, 3);
  // A 16-bit count of 8-pixel units, low byte first: 32 gives 32 * 8 - 16 = 240.
  put16(0x0492, (rec[3] | rec[4] << 8) * 8u - 16);
  put16(0x0494, (rec[5] | rec[6] << 8) * 8u - 14);
  put16(0x0088, 0x0000);
  g_ram[0x008A] = 0x7F;
  put16(0x008B, 0x4000);
  g_ram[0x008D] = 0x7F;
  g_ram[0x0406] = 0;
  g_ram[0x100E] = 0;
  g_ram[0x023D] = 15;
  g_ram[0x0275] = 0x81;
  g_ram[0x0520] = 0xC4;
  g_ram[0x0521] = 0;
  const u32 b = 0x0500u + actor;
  g_ram[b] = 0xC8;
  g_ram[b + 1] = 0x00;
  g_ram[b + 0x18] = 2;
}

void actor_registers(CpuState* c, u16 actor) {
  c->e = 0;
  cpu_state_unpack_p(c, 0x20);
  c->D = 0;
  c->DB = 1;
  c->X = actor;
  c->entry_kind = 2;
}

}  // namespace zvtest
