// The wide entity layer's observers: every DMA start and every VRAM byte the
// game writes while widescreen is on, handed to the scenery capture. Owns
// nothing but the two installed hooks.
#include "game/wide/wide_entities.h"

#include "game/wide/wide_capture.h"
#include "host/settings/config.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

bool observing() { return g_config.widescreen_enabled && g_ppu && g_snes && g_snes->cart && g_snes->cart->rom; }

// VRAM increment 1 after the high byte, no address remapping.
bool word_stream(const Ppu* p) { return p->vram_inc_high == 1 && p->vram_step == 1 && p->vram_remap == 0; }

}  // namespace

void ZorvekWideEntities_Init() {
  dma_set_start_observer(zorvek_wide_observe_dma);
  ppu_set_vram_write_log_hook(zorvek_wide_observe_vram_byte);
}

void zorvek_wide_observe_dma(Dma* dma, u32 channel, const DmaChannel* ch) {
  if (!observing() || !dma || !ch || ch->fromB) return;
  const Ppu* p = g_ppu;
  const u32 size = ch->count ? ch->count : 65536;
  // The parallax room's queued tilemap row.
  if (channel == 1 && ch->bAddress == 0x16 && ch->mode == 4 && !ch->fixed && !ch->decrement && ch->aBank == 0x7E &&
      ch->aAddress == 0x2600 && word_stream(p))
    ZorvekWide_OnParallaxQueueDma(size);
  if (ch->bAddress != 0x18 && ch->bAddress != 0x19) return;
  u32 enabled = 0;
  for (const DmaChannel& c : dma->channels) enabled += c.dmaActive ? 1 : 0;
  if (enabled != 1 || ch->bAddress != 0x18 || ch->mode != 1 || ch->fixed || ch->decrement || !word_stream(p)) return;
  ZorvekWide_OnBackgroundDma(ch->aBank, ch->aAddress, p->vram_addr, size);
}

void zorvek_wide_observe_vram_byte(u16 byte_address, u8) {
  if (!observing()) return;
  ZorvekWide_OnVramWrite(byte_address);
}
