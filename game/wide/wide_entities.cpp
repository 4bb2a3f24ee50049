// The wide entity layer's observers: every DMA start and every VRAM byte the
// game writes while widescreen is on, handed to the spell effect and the
// scenery capture. Owns nothing but the two installed hooks.
#include "game/wide/wide_entities.h"

#include "game/wide/wide_capture.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_spell.h"
#include "host/settings/config.h"
#include "runtime/cpu_bus.h"
#include "runtime/game_info.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

bool observing() { return g_config.widescreen_enabled && g_ppu && g_snes && g_snes->cart && g_snes->cart->rom; }

// VRAM increment 1 after the high byte, no address remapping.
bool word_stream(const Ppu* p) { return p->vram_inc_high == 1 && p->vram_step == 1 && p->vram_remap == 0; }

// Exactly one channel in this transfer, into VMDATAL in mode 1, counting up.
bool single_vram_stream(const Dma* dma, const DmaChannel* ch, const Ppu* p) {
  u32 enabled = 0;
  for (const DmaChannel& c : dma->channels) enabled += c.dmaActive ? 1 : 0;
  return enabled == 1 && ch->bAddress == 0x18 && ch->mode == 1 && !ch->fixed && !ch->decrement && word_stream(p);
}

}  // namespace

void ZorvekWideEntities_Init() {
  dma_set_start_observer(zorvek_wide_observe_dma);
  ppu_set_vram_write_log_hook(zorvek_wide_observe_vram_byte);
}

void zorvek_wide_observe_dma(Dma* dma, u32 channel, const DmaChannel* ch) {
  if (!observing() || !dma || !ch || ch->fromB) return;
  const Ppu* p = g_ppu;
  const u32 size = ch->count ? ch->count : 65536;
  if (ch->bAddress == 0x18 || ch->bAddress == 0x19) {
    u32 rom_size;
    const u8* rom = zwide::rom_image(&rom_size);
    ZorvekWideSpell3_Dma(rom, rom_size, g_ram, RtlStateGeneration(), channel, ch->aBank, ch->aAddress, p->vram_addr,
                         ch->count, single_vram_stream(dma, ch, p));
  }
  // The parallax room's queued tilemap row.
  if (channel == 1 && ch->bAddress == 0x16 && ch->mode == 4 && !ch->fixed && !ch->decrement && ch->aBank == 0x7E &&
      ch->aAddress == 0x2600 && word_stream(p))
    ZorvekWide_OnParallaxQueueDma(size);
  if (!single_vram_stream(dma, ch, p)) return;
  ZorvekWide_OnBackgroundDma(ch->aBank, ch->aAddress, p->vram_addr, size);
}

void zorvek_wide_observe_vram_byte(u16 byte_address, u8 value) {
  if (!observing()) return;
  ZorvekWideSpell3_Write(byte_address, value);
  ZorvekWide_OnVramWrite(byte_address);
}
