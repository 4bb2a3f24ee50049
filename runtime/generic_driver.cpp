// The generic frame driver: NMI at the start of a fixed-length frame, the guest run
// in up to 63 slices, IRQs when the line is raised, and a draw pass with its own
// per-line HDMA.
#include "runtime/generic_driver.h"

#include <cstdio>
#include <cstring>

#include "engine/bridge.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

static BootPolicy s_policy;
static u32 s_resume_pc = 0;
// The beam raised an IRQ while the last frame ran (the run takes those itself).
static bool s_beam_raised_irq = false;
static GameInfo s_info;
static char s_title[64] = "variant";

void snes_generic_frame_driver_set_boot_policy(const BootPolicy* policy) {
  s_policy = BootPolicy{};
  if (!policy) return;
  s_policy = *policy;
  if (s_policy.poke_count > kBootPolicyMaxPokes) s_policy.poke_count = kBootPolicyMaxPokes;
}

const BootPolicy* snes_generic_frame_driver_boot_policy() { return &s_policy; }
void snes_generic_frame_driver_reset() {
  s_resume_pc = 0;
  s_beam_raised_irq = false;
}
u32 snes_generic_frame_driver_resume_pc() { return s_resume_pc; }

void snes_generic_frame_driver_capture(u8 record[kGenericDriverRecordSize]) {
  for (u32 i = 0; i < kGenericDriverRecordSize; i++) record[i] = i < 4 ? (u8)(s_resume_pc >> (8 * i)) : 0;
}

bool snes_generic_frame_driver_record_valid(const u8* record) {
  if (!record) return false;
  u32 pc = (u32)record[0] | (u32)record[1] << 8 | (u32)record[2] << 16 | (u32)record[3] << 24;
  return rtl_frame_driver_resume_pc_plausible(pc) && !record[4] && !record[5] && !record[6] && !record[7];
}

bool snes_generic_frame_driver_restore(const u8* record) {
  if (!snes_generic_frame_driver_record_valid(record)) return false;
  s_resume_pc = (u32)record[0] | (u32)record[1] << 8 | (u32)record[2] << 16 | (u32)record[3] << 24;
  return true;
}

GameInfo* snes_generic_frame_driver_game_info(const char* title) {
  s_info = GameInfo{};
  std::strcpy(s_title, "variant");
  if (title && *title) {
    std::strncpy(s_title, title, sizeof s_title - 1);
    s_title[sizeof s_title - 1] = 0;
  }
  s_info.title_id = s_title;
  s_info.run_frame = snes_generic_frame_driver_run_frame;
  s_info.draw_frame = snes_generic_frame_driver_draw_ppu_frame;
  s_info.save_file_prefix = "save";
  s_info.driver_reset = snes_generic_frame_driver_reset;
  return &s_info;
}

void cpu_push_interrupt_frame_at(u32 pc) { rtl_enter_interrupt(kBeamIrq, pc); }

static void run_handler(BeamInterrupt kind, u64 deadline) { s_resume_pc = rtl_run_interrupt(kind, s_resume_pc, deadline); }

static u16 reset_vector(Snes* snes) { return (u16)(snes_read(snes, 0xFFFC) | snes_read(snes, 0xFFFD) << 8); }

void snes_generic_frame_driver_run_frame() {
  Snes* snes = g_snes;
  if (!snes) return;
  rtl_frame_rejoin_clocks();
  u64 deadline = g_cpu.master_clock + kSnesMasterPerFrame;
  const u32 beam_irqs = snes->irqCount;
  if (s_resume_pc == 0) {
    s_resume_pc = reset_vector(snes);
    for (u32 i = 0; i < s_policy.poke_count; i++)
      snes_write(snes, s_policy.pokes[i].address & 0xFFFFFF, s_policy.pokes[i].value);
    if (s_policy.entry_pc) s_resume_pc = s_policy.entry_pc & 0xFFFFFF;
    if (s_policy.poke_count || s_policy.entry_pc)
      std::fprintf(stderr, "[frame-driver] boot policy: %u poke(s), entry $%06X\n", s_policy.poke_count, s_resume_pc);
  } else if (snes->nmiEnabled) {
    snes->nmiFlag = 1;
    run_handler(kBeamNmi, deadline);
    snes->nmiFlag = 0;
  }
  for (int pass = 0; pass < 63 && g_cpu.master_clock < deadline; pass++) {
    interp_bridge_set_master_deadline(deadline);
    interp_bridge_run_until_quiescent(&g_cpu, s_resume_pc);
    interp_bridge_set_master_deadline(0);
    u32 pc = interp_bridge_lle_resume_pc();
    if (pc) s_resume_pc = pc;
    bool wai = interp_bridge_lle_took_wai();
    if (snes->irqFlag && !g_cpu.i) {
      run_handler(kBeamIrq, deadline);
    } else if (wai) {
      break;
    }
  }
  // A guest that waits gives its remaining time to the console. That time is the
  // beam's, memory refresh included, so it is not charged again.
  if (g_cpu.master_clock < deadline) {
    g_cpu.master_clock = deadline;
    snes_refresh_exempt();
  }
  // The console stops just past each IRQ position it meets; take it all the way,
  // or it falls further behind every frame the guest waits with IRQs masked.
  for (u32 n = 0; n < kBeamDriverMaxAdvances && snes->masterClock < g_cpu.master_clock; n++) {
    u64 before = snes->masterClock;
    snes_sync_master_clock(snes, g_cpu.master_clock);
    if (snes->masterClock == before) break;
  }
  s_beam_raised_irq = snes->irqCount != beam_irqs;
}

// ---- the simple HDMA ----

const u8* SimpleHdma_GetPtr(u32 address) {
  u8 bank = (u8)(address >> 16);
  u16 addr = (u16)address;
  if (bank == 0x7F) return g_ram + 0x10000 + addr;
  if (bank == 0x7E) return g_ram + addr;
  if ((bank < 0x40 || (bank >= 0x80 && bank < 0xC0)) && addr < 0x2000) return g_ram + addr;
  return RomPtr(address & 0xFFFFFF);
}

void SimpleHdma_Init(SimpleHdma* state, const DmaChannel* channel) {
  *state = SimpleHdma{};
  if (g_snes) snes_set_hdma_beam_enabled(g_snes, false);
  if (!channel || !channel->hdmaActive) return;
  state->table = SimpleHdma_GetPtr((u32)channel->aBank << 16 | channel->aAddress);
  state->table_bank = channel->aBank;
  state->mode = (u8)((channel->indirect ? 0x40 : 0) | (channel->mode & 7));
  state->b_address = channel->bAddress;
  state->indirect_bank = channel->indirectBank;
}

static void hdma_write(u8 b_address, u8 value) {
  if (!g_snes) return;
  if (b_address < 0x40 && g_snes->ppu) {
    u8 saved = g_ppu_wlog_src;
    g_ppu_wlog_src = 2;
    ppu_write(g_snes->ppu, b_address, value);
    g_ppu_wlog_src = saved;
  } else {
    snes_writeBBus(g_snes, b_address, value);
  }
}

// Whether [p, p + n) stays inside WRAM or the ROM image.
static bool readable(const u8* p, u32 n) {
  if (!p) return false;
  if (p >= g_ram && p + n <= g_ram + kWramSize) return true;
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  return cart && cart->rom && p >= cart->rom && p + n <= cart->rom + cart->romSize;
}

void SimpleHdma_DoLine(SimpleHdma* s) {
  static const u8 kBytes[8] = {1, 2, 2, 4, 4, 4, 2, 4};
  static const u8 kOffsets[8][4] = {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 1},
                                    {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}};
  if (!s->table) return;
  const bool indirect = (s->mode & 0x40) != 0;
  const u8 mode = s->mode & 7;
  if ((s->line_counter & 0x7F) == 0) {
    // A new entry: its line count, and for indirect tables its data address.
    if (!readable(s->table, 1) || s->table[0] == 0) {
      s->table = nullptr;
      return;
    }
    s->line_counter = *s->table++;
    if (indirect) {
      if (!readable(s->table, 2)) {
        s->table = nullptr;
        return;
      }
      u32 address = (u32)s->indirect_bank << 16 | (u32)s->table[1] << 8 | s->table[0];
      s->table += 2;
      s->indirect = SimpleHdma_GetPtr(address);
    }
    s->repeat_pending = 1;
  }
  if (s->repeat_pending || (s->line_counter & 0x80)) {
    const u8*& src = indirect ? s->indirect : s->table;
    if (!readable(src, kBytes[mode])) {
      s->table = nullptr;
      return;
    }
    for (u8 k = 0; k < kBytes[mode]; k++) hdma_write((u8)(s->b_address + kOffsets[mode][k]), *src++);
  }
  s->repeat_pending = 0;
  s->line_counter = (u8)((s->line_counter & 0x80) | ((s->line_counter & 0x7F) - 1));
}

void snes_generic_frame_driver_draw_ppu_frame() {
  Snes* snes = g_snes;
  if (!snes) return;
  dma_startDma(snes->dma, g_ostrelvane_last_hdmaen, true);
  SimpleHdma channels[8];
  for (int c = 0; c < 8; c++) SimpleHdma_Init(&channels[c], &snes->dma->channels[c]);
  // A line's HDMA runs in its horizontal blank, after the line is drawn: line 0's
  // transfers are what line 1 shows.
  for (int line = 0; line <= 224; line++) {
    // Only for a frame in which the beam raised no IRQ: one it raised was the run's
    // to take (or stays pending while masked), and a handler must not run twice.
    if (snes->vIrqEnabled && snes->vTime == line && !s_beam_raised_irq && !g_cpu.i) {
      snes->irqFlag = 1;
      run_handler(kBeamIrq, 0);
      snes->irqFlag = 0;
    }
    ppu_runLine(snes->ppu, line);
    for (SimpleHdma& ch : channels) SimpleHdma_DoLine(&ch);
  }
}
