// Stand-in for the actor natives' shared conditions.
#include "game/natives/actor_natives_standin.h"

#include "snes/ppu.h"
#include "snes/snes.h"

// Two read-only tests for the natives: one of the picture unit's forced-blank bit, one of the mode
// and actor bytes in WRAM.
bool zorvek_actor_display_on() { return g_snes && g_snes->ppu && !(g_snes->ppu->inidisp & 0x80); }

bool zorvek_actor_common_wram(const u8* wram, u16 index) {
  // Index 0, the hero's record, is refused.
  if (!wram || index < 64 || index > 2048 || index % 64) return false;
  return wram[0x0406] == 0 && wram[0x100E] == 0 && wram[0x023D] == 15 && wram[0x0275] == 0x81 &&
         wram[0x0520] != 0 && wram[0x0521] == 0 && wram[0x0500 + index] >= 0xC0 && wram[0x0518 + index] == 2;
}
