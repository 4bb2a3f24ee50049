// The DMA unit: channel registers, general DMA steps and bytes, HDMA tables
// (frame start, one line, the first-line preview) and the DMA savestate block.
// Moves bytes only through the console's buses; never charges time itself.
#include "snes/dma.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/le_bytes.h"
#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// Copies bytes between the A bus and the B bus for eight channels in two ways. For general DMA,
// dma_startDma arms channels and sets dmaBusy, then dma_runGeneral or repeated dma_cycle calls
// move the bytes, lowest channel first. For HDMA, dma_initHdma loads each active channel's first
// table entry and dma_doHdma then advances the tables by one line per call. Both share the channel
// records, so count is a byte counter in general DMA but the data pointer in indirect HDMA.
static_assert(sizeof(DmaChannel) == kDmaChannelSize, "channel record is a fixed 26-byte layout");

Dma* g_dma = nullptr;

// B-bus offsets by mode, added to bAddress. General DMA cycles through all four entries, so mode 1
// at $18 writes $18, $19, $18, $19 and so on.
const u8 kDmaUnitOffsets[8][4] = {
    {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
    {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
};
// HDMA takes only this many entries of the mode's row per transfer: mode 1 sends 2 bytes, mode 3
// sends 4.
const u8 kDmaHdmaUnitBytes[8] = {1, 2, 2, 4, 4, 4, 2, 4};

// The observer, the hook and the warning latch belong to the process, not to a Dma, so they
// outlast dma_free and dma_reset.
static DmaStartObserver s_start_observer = nullptr;
static DmaVramNotifyHook s_vram_notify_hook = nullptr;
static bool s_offmap_warned = false;

static bool dma_debug_on() {
  static int cached = -1;
  // The environment is read once; changing the variable after the first call has no effect.
  if (cached < 0) cached = std::getenv("OSTRELVANE_DMA_DEBUG") ? 1 : 0;
  return cached == 1;
}

static Sdd1* dma_sdd1(Dma* dma) {
  Cart* cart = dma->snes ? dma->snes->cart : nullptr;
  // Null on other boards, so callers use the result both as the decoder and as the test for the
  // board.
  return cart && cart->type == kCartSdd1 ? cart->sdd1 : nullptr;
}

Dma* dma_init(Snes* snes) {
  Dma* dma = (Dma*)std::calloc(1, sizeof(Dma));
  if (!dma) return nullptr;
  dma->snes = snes;
  // The newest unit becomes the global one. Its channels are still all zero here; the $FF register
  // values come from dma_reset.
  g_dma = dma;
  return dma;
}

void dma_free(Dma* dma) {
  // Freeing an older unit must not clear the pointer to a newer one.
  if (g_dma == dma) g_dma = nullptr;
  std::free(dma);
}

void dma_reset(Dma* dma) {
  dma->hdmaInitPending = 0;
  for (DmaChannel& ch : dma->channels) {
    // Clears the run state (active flags, unitIndex, doTransfer, terminated); the lines below then
    // set the register fields so that each stored register reads back as $FF.
    std::memset(&ch, 0, sizeof ch);
    ch.bAddress = 0xFF;
    ch.aAddress = 0xFFFF;
    ch.aBank = 0xFF;
    ch.count = 0xFFFF;
    ch.indirectBank = 0xFF;
    ch.tableAddress = 0xFFFF;
    ch.lineCounter = 0xFF;
    ch.spareByte = 0xFF;
    // Mode 7 with the five flag bits set packs to $FF in dma_read.
    ch.mode = 7;
    ch.fixed = ch.decrement = ch.indirect = ch.fromB = ch.spareBit = 1;
  }
  dma->dmaCountdown = 0;
  dma->dmaBusy = 0;
}

// ---- registers ----

u8 dma_read(Dma* dma, u16 address) {
  // Address bits 4-6 pick the channel and bits 0-3 the register: $4325 is channel 2, low byte of
  // count.
  const DmaChannel& ch = dma->channels[(address >> 4) & 7];
  switch (address & 0xF) {
    case 0x0:
      return (u8)(ch.mode | ch.fixed << 3 | ch.decrement << 4 | ch.spareBit << 5 | ch.indirect << 6 | ch.fromB << 7);
    case 0x1: return ch.bAddress;
    case 0x2: return (u8)ch.aAddress;
    case 0x3: return (u8)(ch.aAddress >> 8);
    case 0x4: return ch.aBank;
    case 0x5: return (u8)ch.count;
    case 0x6: return (u8)(ch.count >> 8);
    case 0x7: return ch.indirectBank;
    case 0x8: return (u8)ch.tableAddress;
    case 0x9: return (u8)(ch.tableAddress >> 8);
    case 0xA: return ch.lineCounter;
    // Registers $B and $F are one byte under two addresses; $C to $E hold nothing and read 0.
    case 0xB:
    case 0xF: return ch.spareByte;
    default: return 0;
  }
}

void dma_write(Dma* dma, u16 address, u8 value) {
  u32 c = (address >> 4) & 7;
  DmaChannel& ch = dma->channels[c];
  // Each message has its own limit of 40 lines, shared by the eight channels.
  static int msgLo = 0, msgHi = 0, msgBank = 0;
  switch (address & 0xF) {
    case 0x0:
      ch.mode = value & 7;
      ch.fixed = (value >> 3) & 1;
      ch.decrement = (value >> 4) & 1;
      ch.spareBit = (value >> 5) & 1;
      ch.indirect = (value >> 6) & 1;
      ch.fromB = (value >> 7) & 1;
      break;
    case 0x1: ch.bAddress = value; break;
    case 0x2:
      // Each half of a 16-bit register is replaced alone, so the two bytes may be written in
      // either order.
      ch.aAddress = (u16)((ch.aAddress & 0xFF00) | value);
      if (dma_debug_on() && msgLo < 40) {
        msgLo++;
        std::fprintf(stderr, "[DMA_CFG] ch%d $43%01X(aAdr_lo)=$%02X -> aAdr=$%04X\n", (int)c, 2, value, ch.aAddress);
      }
      break;
    case 0x3:
      ch.aAddress = (u16)((ch.aAddress & 0x00FF) | value << 8);
      if (dma_debug_on() && msgHi < 40) {
        msgHi++;
        std::fprintf(stderr, "[DMA_CFG] ch%d $43%01X(aAdr_hi)=$%02X -> aAdr=$%04X\n", (int)c, 3, value, ch.aAddress);
      }
      break;
    case 0x4:
      // Printed before the store below, because the message also shows the old bank.
      if (dma_debug_on() && msgBank < 40) {
        msgBank++;
        std::fprintf(stderr, "[DMA_CFG] ch%d $43%01X(bank)=$%02X (was $%02X) src=$%02X:%04X\n", (int)c, 4, value,
                     ch.aBank, value, ch.aAddress);
      }
      ch.aBank = value;
      break;
    case 0x5: ch.count = (u16)((ch.count & 0xFF00) | value); break;
    case 0x6: ch.count = (u16)((ch.count & 0x00FF) | value << 8); break;
    case 0x7: ch.indirectBank = value; break;
    case 0x8: ch.tableAddress = (u16)((ch.tableAddress & 0xFF00) | value); break;
    case 0x9: ch.tableAddress = (u16)((ch.tableAddress & 0x00FF) | value << 8); break;
    case 0xA: ch.lineCounter = value; break;
    case 0xB:
    case 0xF: ch.spareByte = value; break;
    default: break;
  }
}

// ---- starting ----

bool dma_source_is_offmap(u8 cartType, bool fromB, u8 bank, u16 address) {
  // Covers only reads from the A bus in banks $80 and up, below $8000. A source such as $7E:2000
  // is not reported, as its bank is under $80.
  return (cartType == kCartLoRom || cartType == kCartDsp1) && !fromB && bank >= 0x80 && address < 0x8000;
}

void dma_startDma(Dma* dma, u8 mask, bool hdma) {
  if (hdma) {
    for (int k = 0; k < 8; k++) {
      DmaChannel& ch = dma->channels[k];
      u8 bit = (u8)(1 << k);
      // Compares the new mask with the old hdmaActive, so the flag may be updated only afterwards.
      // With channel 0 already active, mask $03 marks just channel 1 as pending; channel 0 keeps
      // its place in its table. A channel switched off also loses its pending bit.
      if (!(mask & bit))
        dma->hdmaInitPending &= (u8)~bit;
      else if (!ch.hdmaActive)
        dma->hdmaInitPending |= bit;
      ch.hdmaActive = (mask & bit) ? 1 : 0;
    }
    return;
  }

  Snes* snes = dma->snes;
  Cart* cart = snes ? snes->cart : nullptr;
  // The channels armed are walked by their bits, in channel order.
  if (!s_offmap_warned && cart) {
    // m &= m - 1 drops the lowest set bit: mask $05 visits channel 0, then channel 2.
    for (u32 m = mask; m; m &= m - 1) {
      const int k = __builtin_ctz(m);
      const DmaChannel& ch = dma->channels[k];
      if (!dma_source_is_offmap(cart->type, ch.fromB, ch.aBank, ch.aAddress)) continue;
      // Latched for the whole process, so one warning is printed however many transfers follow.
      s_offmap_warned = true;
      std::fprintf(stderr, "[dma] channel %d armed from $%02X:%04X, which is not ROM on this cartridge (%u bytes to $21%02X)\n",
                   k, ch.aBank, ch.aAddress, (unsigned)ch.count, ch.bAddress);
      break;
    }
  }
  // Sets all eight flags, so a new mask replaces the previous one rather than adding to it.
  for (int k = 0; k < 8; k++) dma->channels[k].dmaActive = (mask >> k) & 1;
  if (s_start_observer)
    for (u32 m = mask; m; m &= m - 1) s_start_observer(dma, (u32)__builtin_ctz(m), &dma->channels[__builtin_ctz(m)]);
  dma->dmaBusy = mask ? 1 : 0;
  // The first dma_doDma step only clears this count; bytes move from the second step on.
  if (mask) dma->dmaCountdown += 16;

  Sdd1* sdd1 = dma_sdd1(dma);
  if (cart && cart->type == kCartSdd1 && dma_debug_on()) {
    static int lines = 0;
    if (lines < 20) {
      for (int k = 0; k < 8; k++) {
        if (!(mask & (1 << k))) continue;
        const DmaChannel& ch = dma->channels[k];
        std::fprintf(stderr, "[DMA_SDD1_ARM] ch%d mode=%d bAdr=$%02X src=%02X:%04X size=$%04X r4800=$%02X r4801=$%02X\n",
                     k, ch.mode, ch.bAddress, ch.aBank, ch.aAddress, ch.count, sdd1_read(sdd1, 0x4800),
                     sdd1_read(sdd1, 0x4801));
        lines++;
      }
    }
  }
  // Primes the decoder with the 24-bit source and the length. dma_transferByte later asks
  // sdd1_dma_active per channel and takes decoded bytes in place of bus reads. Sources below bank
  // $C0 and transfers into the A bus are not primed.
  if (sdd1) {
    for (int k = 0; k < 8; k++) {
      const DmaChannel& ch = dma->channels[k];
      if ((mask & (1 << k)) && !ch.fromB && ch.aBank >= 0xC0)
        sdd1_dma_init(sdd1, k, (u32)ch.aBank << 16 | ch.aAddress, ch.count);
    }
  }
  Ppu* ppu = snes ? snes->ppu : nullptr;
  if (mask && ppu && (s_vram_notify_hook || dma_debug_on())) {
    static int lines = 0;
    for (u32 m = mask; m; m &= m - 1) {
      const int k = __builtin_ctz(m);
      const DmaChannel& ch = dma->channels[k];
      // The hook runs before any byte moves, so vram_addr is still where the upload begins.
      if ((ch.bAddress == 0x18 || ch.bAddress == 0x19) && s_vram_notify_hook)
        s_vram_notify_hook(ch.aBank, ch.aAddress, ppu->vram_addr, ch.count);
      bool watched = ch.bAddress == 0x18 || ch.bAddress == 0x19 || ch.bAddress == 0x21 || ch.bAddress == 0x22;
      if (watched && dma_debug_on() && lines < 50) {
        lines++;
        std::fprintf(stderr, "[DMA_CH%d] mode=%d bAdr=$%02X src=%02X:%04X size=$%04X vmadd=$%04X fixed=%d dec=%d fromB=%d\n",
                     k, ch.mode, ch.bAddress, ch.aBank, ch.aAddress, ch.count, ppu->vram_addr, ch.fixed, ch.decrement,
                     ch.fromB);
      }
    }
  }
}

// ---- general DMA ----

// An A-bus read. Plain-board ROM, where nearly every transfer and table comes from,
// is read as the CPU's bus reads it (snes_read takes the same byte through the
// cartridge).
static inline u8 a_bus_read(Snes* snes, u32 address) {
  // A null pointer means the address is not plain ROM (or there is no cartridge), and the full bus
  // read handles it.
  const u8* rom = snes->cart ? cart_plain_rom_ptr(snes->cart, u8(address >> 16), u16(address)) : nullptr;
  return rom ? *rom : snes_read(snes, address);
}

u8 dma_cycle(Dma* dma) {
  // Returns the state from before the step, so the step that finds no channel left and clears
  // dmaBusy still returns 1.
  u8 busy = dma->dmaBusy;
  if (busy) dma_doDma(dma);
  return busy;
}

// One channel's whole A-bus to B-bus transfer in one loop: the same bytes in the
// same order as dma_doDma takes them one step at a time, and the same channel
// state at the end. B-bus writes cannot reach the DMA registers, so nothing
// changes the channels under the loop; transfers into the A bus keep the steps.
static bool channel_plain(Dma* dma, const DmaChannel& ch) {
  // S-DD1 boards need the decoder choice made in dma_transferByte, and its debug lines are printed
  // there too, so both cases stay on the byte steps.
  return !ch.fromB && !dma_sdd1(dma) && !dma_debug_on();
}

static void run_channel(Dma* dma, DmaChannel& ch) {
  Snes* snes = dma->snes;
  const u8* offsets = kDmaUnitOffsets[ch.mode & 7];
  // A fixed source wins over decrement, as in dma_doDma.
  const int step = ch.fixed ? 0 : ch.decrement ? -1 : 1;
  // Palette uploads, the commonest transfer of a line, and VRAM uploads go straight
  // to the ports (ppu_write records neither).
  Ppu* ppu_port = !snes_bbus_tapped() ? snes->ppu : nullptr;
  // Set to 1 while general DMA writes, 2 while HDMA writes, and back to 0 afterwards; each way out
  // of this function must restore the 0.
  g_ppu_wlog_src = 1;
  // A source in one stretch of plain ROM (the one byte of a fixed source) is read
  // straight from the image.
  const u32 n = ch.count ? ch.count : 0x10000u;
  const u8* src = nullptr;
  const u32 span = step ? n : 1;
  // The run must not wrap within its bank: $8000 with count $8000 ends at $FFFF and qualifies,
  // while count 0 from the same address does not. Decrementing sources always go through
  // a_bus_read.
  if (step >= 0 && ch.aAddress >= 0x8000 && ch.aAddress + span - 1 <= 0xFFFF && snes->cart &&
      span <= snes->cart->romSize) {
    const u8* first = cart_plain_rom_ptr(snes->cart, ch.aBank, ch.aAddress);
    const u8* last = cart_plain_rom_ptr(snes->cart, ch.aBank, (u16)(ch.aAddress + span - 1));
    // Both ends being ROM is not enough; the last byte must also lie span - 1 after the first in
    // the image, or one pointer could not walk the run.
    if (first && last == first + (span - 1)) src = first;
  }
  // A palette upload from plain ROM goes to the port as one run.
  if (src && ppu_port && step == 1 && ch.bAddress == 0x22 && offsets[1] == 0 && offsets[2] == 0 && offsets[3] == 0) {
    ppu_write_cgram_bytes(ppu_port, src, n);
    ch.aAddress = (u16)(ch.aAddress + n);
    ch.count = 0;
    g_ppu_wlog_src = 0;
    ch.unitIndex = 0;
    ch.dmaActive = 0;
    return;
  }
  do {
    // The sum is cut to 8 bits, so offsets wrap within the B bus page.
    u8 b = (u8)(ch.bAddress + offsets[ch.unitIndex & 3]);
    ch.unitIndex = (u8)((ch.unitIndex + 1) & 3);
    u8 byte;
    if (src) {
      byte = *src;
      src += step;
    } else {
      byte = a_bus_read(snes, (u32)ch.aBank << 16 | ch.aAddress);
    }
    if (b == 0x22 && ppu_port)
      ppu_write_cgram_data(ppu_port, byte);
    else if ((b == 0x18 || b == 0x19) && ppu_port)
      ppu_write_vram_data(ppu_port, b == 0x19, byte);
    else
      snes_writeBBus(snes, b, byte);
    // Only the 16-bit address moves; $FFFF steps to $0000 in the same bank. The loop tests count
    // after decrementing, so a starting 0 wraps to $FFFF and runs the full 65,536.
    ch.aAddress = (u16)(ch.aAddress + step);
  } while (--ch.count != 0);
  g_ppu_wlog_src = 0;
  ch.unitIndex = 0;
  ch.dmaActive = 0;
}

// The first channel from `from` on with a transfer to do (8: none).
static u32 first_active(const Dma* dma, u32 from) {
  u32 c = from;
  while (c < 8 && !dma->channels[c].dmaActive) c++;
  return c;
}

void dma_runGeneral(Dma* dma) {
  // The channels below `from` were seen idle, and nothing a transfer does starts one
  // (its MDMAEN writes are dropped): after a channel's run the look goes on past it,
  // and where none is left the transfer is over, as the next byte step would find.
  u32 from = 0;
  while (dma->dmaBusy) {
    // A pending count goes to dma_doDma first, which drains it. After that a plain channel runs
    // whole, and any other channel moves a byte on one step and drains its count on the next.
    if (!dma->dmaCountdown) {
      const u32 c = first_active(dma, from);
      if (c == 8) {
        dma->dmaBusy = 0;
        return;
      }
      if (channel_plain(dma, dma->channels[c])) {
        run_channel(dma, dma->channels[c]);
        // Moves on only after a whole run; a channel on the byte steps stays first until its
        // dmaActive clears.
        from = c + 1;
        continue;
      }
    }
    dma_doDma(dma);
  }
}

void dma_doDma(Dma* dma) {
  // The pacing counter only spaces the steps out; the whole transfer runs inside one
  // MDMAEN write, so a pending count is drained in one step instead of two at a time.
  if (dma->dmaCountdown) {
    dma->dmaCountdown = 0;
    return;
  }
  const u32 c = first_active(dma, 0);
  // Busy ends one step after the last channel finishes, when the search finds nothing.
  if (c == 8) {
    dma->dmaBusy = 0;
    return;
  }
  DmaChannel& ch = dma->channels[c];
  // Taken before unitIndex advances, so the first byte of a transfer uses offset 0 of the mode.
  u8 b = (u8)(ch.bAddress + kDmaUnitOffsets[ch.mode & 7][ch.unitIndex & 3]);
  ch.unitIndex++;
  g_ppu_wlog_src = 1;
  dma_transferByte(dma, ch.aAddress, ch.aBank, b, ch.fromB, c);
  g_ppu_wlog_src = 0;
  ch.unitIndex &= 3;
  dma->dmaCountdown = 6;
  if (!ch.fixed) ch.aAddress = (u16)(ch.decrement ? ch.aAddress - 1 : ch.aAddress + 1);
  // Decrement comes before the zero test, which makes a starting count of 0 last 65,536 bytes.
  ch.count--;
  if (ch.count == 0) {
    ch.unitIndex = 0;
    ch.dmaActive = 0;
    dma->dmaCountdown = 14;
  }
}

void dma_transferByte(Dma* dma, u16 aAddress, u8 aBank, u8 bAddress, bool fromB, u32 channel) {
  Snes* snes = dma->snes;
  u32 a = (u32)aBank << 16 | aAddress;
  // Into the A bus the byte comes from the B bus port, and the S-DD1 decoder is not consulted.
  if (fromB) {
    snes_write(snes, a, snes_readBBus(snes, bAddress));
    return;
  }
  u8 byte;
  Sdd1* sdd1 = dma_sdd1(dma);
  if (sdd1 && channel < 8 && sdd1_dma_active(sdd1, (int)channel)) {
    byte = sdd1_dma_get_byte(sdd1, (int)channel);
    static int lines = 0;
    if (dma_debug_on() && lines < 30) {
      lines++;
      std::fprintf(stderr, "[SDD1_DMA] ch%u bAdr=$%02X val=$%02X\n", (unsigned)channel, bAddress, byte);
    }
  } else {
    byte = a_bus_read(snes, a);
    static int lines = 0;
    if (dma_debug_on() && (bAddress == 0x21 || bAddress == 0x22) && lines < 30) {
      lines++;
      std::fprintf(stderr, "[DMA_CGRAM] ch%u bAdr=$%02X val=$%02X src=%02X:%04X fullAddr=%06X\n", (unsigned)channel,
                   bAddress, byte, aBank, aAddress, (unsigned)a);
    }
  }
  snes_writeBBus(snes, bAddress, byte);
}

// ---- HDMA ----

void dma_hdmaLoadDescriptor(Dma* dma, DmaChannel* ch) {
  Snes* snes = dma->snes;
  // A table entry is a line count byte, followed in indirect mode by a 16-bit data pointer. Bytes
  // $05 $00 $90 give 5 lines with count = $9000. A line count of 0 ends the table, and no pointer
  // is read after it.
  ch->lineCounter = a_bus_read(snes, (u32)ch->aBank << 16 | ch->tableAddress);
  ch->tableAddress++;
  ch->terminated = ch->lineCounter == 0;
  if (ch->indirect && !ch->terminated) {
    u8 lo = a_bus_read(snes, (u32)ch->aBank << 16 | ch->tableAddress);
    ch->tableAddress++;
    u8 hi = a_bus_read(snes, (u32)ch->aBank << 16 | ch->tableAddress);
    ch->tableAddress++;
    ch->count = (u16)(lo | hi << 8);
  }
  // A fresh entry always transfers on its first line, whether or not bit 7 is set.
  ch->doTransfer = !ch->terminated;
}

void dma_initHdma(Dma* dma) {
  for (int k = 0; k < 8; k++) {
    DmaChannel& ch = dma->channels[k];
    if (!ch.hdmaActive) continue;
    // The table is loaded here, so dma_doHdma must not load it again and skip a line.
    dma->hdmaInitPending &= (u8)~(1 << k);
    // Works on tableAddress, leaving aAddress intact for the next frame's restart.
    ch.tableAddress = ch.aAddress;
    dma_hdmaLoadDescriptor(dma, &ch);
    ch.unitIndex = 0;
  }
}

// The bytes of one HDMA transfer, always A-bus to B-bus.
static void dma_hdma_transfer(Dma* dma, DmaChannel* ch) {
  Snes* snes = dma->snes;
  u32 n = kDmaHdmaUnitBytes[ch->mode & 7];
  for (u32 u = 0; u < n; u++) {
    u8 b = (u8)(ch->bAddress + kDmaUnitOffsets[ch->mode & 7][u]);
    u8 byte;
    // Indirect data is read through indirectBank and count; direct data follows the line count in
    // the table itself, so the same pointer ends up at the next entry.
    if (ch->indirect) {
      byte = a_bus_read(snes, (u32)ch->indirectBank << 16 | ch->count);
      ch->count++;
    } else {
      byte = a_bus_read(snes, (u32)ch->aBank << 16 | ch->tableAddress);
      ch->tableAddress++;
    }
    g_ppu_wlog_src = 2;
    snes_writeBBus(snes, b, byte);
    g_ppu_wlog_src = 0;
  }
}

void dma_doHdma(Dma* dma) {
  for (int k = 0; k < 8; k++) {
    DmaChannel& ch = dma->channels[k];
    if (!ch.hdmaActive) continue;
    u8 bit = (u8)(1 << k);
    if (dma->hdmaInitPending & bit) {
      // A channel enabled mid-frame starts its table here and transfers from the next line.
      dma->hdmaInitPending &= (u8)~bit;
      ch.tableAddress = ch.aAddress;
      dma_hdmaLoadDescriptor(dma, &ch);
      ch.unitIndex = 0;
      continue;
    }
    if (ch.terminated) continue;
    if (ch.doTransfer) dma_hdma_transfer(dma, &ch);
    // Bit 7 of the decremented counter decides whether the next line transfers. Entry $03 sends
    // once and then waits two lines; $83 sends on all three. $80 becomes $7F, so it sends once and
    // lasts 128 lines.
    ch.lineCounter--;
    ch.doTransfer = (ch.lineCounter >> 7) & 1;
    // Runs after doTransfer is set, because loading a new entry must overrule it.
    if ((ch.lineCounter & 0x7F) == 0) dma_hdmaLoadDescriptor(dma, &ch);
  }
}

void dma_primeHdmaFirstLine(Dma* dma) {
  for (int k = 0; k < 8; k++) {
    DmaChannel& ch = dma->channels[k];
    if (!ch.hdmaActive || ch.terminated || !ch.doTransfer) continue;
    // The bytes reach the ports, but the channel is put back, so the first dma_doHdma sends the
    // same bytes again from the same table position.
    DmaChannel saved = ch;
    dma_hdma_transfer(dma, &ch);
    ch = saved;
  }
}

// dma_saveload does not write this mask, so a caller that wants it kept must carry it through
// these two functions.
u8 dma_hdma_pending_init_get(Dma* dma) { return dma ? dma->hdmaInitPending : 0; }

void dma_hdma_pending_init_set(Dma* dma, u8 mask) {
  if (dma) dma->hdmaInitPending = mask;
}

void dma_set_start_observer(DmaStartObserver fn) { s_start_observer = fn; }
void dma_set_vram_notify_hook(DmaVramNotifyHook fn) { s_vram_notify_hook = fn; }

u64 dma_hdmaMasterEstimate(const Dma* dma) {
  u64 sum = 0;
  bool any = false;
  for (const DmaChannel& ch : dma->channels) {
    if (!ch.hdmaActive) continue;
    any = true;
    // One indirect channel in mode 1 adds 8 + 16 + 16 = 40, giving 224 * 40 + 4160 = 13,120.
    // Channels whose table has ended still count, since only hdmaActive is tested.
    sum += 8 + 8ull * kDmaHdmaUnitBytes[ch.mode & 7] + 16ull * (ch.indirect ? 1 : 0);
  }
  return any ? 224 * sum + 4160 : 0;
}

// ---- savestate ----


void dma_channel_encode(const DmaChannel* ch, u8 out[kDmaChannelSize]) {
  // Bytes 1, 5, 9 and 25 are never assigned below and stay 0, so equal channels encode to equal
  // bytes.
  std::memset(out, 0, kDmaChannelSize);
  out[0] = ch->bAddress;
  le_put16(out + 2, ch->aAddress);
  out[4] = ch->aBank;
  le_put16(out + 6, ch->count);
  out[8] = ch->indirectBank;
  le_put16(out + 10, ch->tableAddress);
  out[12] = ch->lineCounter;
  out[13] = ch->spareByte;
  out[14] = ch->dmaActive;
  out[15] = ch->hdmaActive;
  out[16] = ch->mode;
  out[17] = ch->fixed;
  out[18] = ch->decrement;
  out[19] = ch->indirect;
  out[20] = ch->fromB;
  out[21] = ch->spareBit;
  out[22] = ch->doTransfer;
  out[23] = ch->terminated;
  out[24] = ch->unitIndex;
}

bool dma_channel_decode(DmaChannel* ch, const u8 in[kDmaChannelSize]) {
  // Mode must be 0-7, unitIndex 0-3 and each flag byte 0 or 1. On failure the caller's record is
  // untouched.
  if (in[16] > 7 || in[24] > 3) return false;
  for (int i = 14; i <= 23; i++)
    if (i != 16 && in[i] > 1) return false;
  DmaChannel t{};
  t.bAddress = in[0];
  t.aAddress = le_get16(in + 2);
  t.aBank = in[4];
  t.count = le_get16(in + 6);
  t.indirectBank = in[8];
  t.tableAddress = le_get16(in + 10);
  t.lineCounter = in[12];
  t.spareByte = in[13];
  t.dmaActive = in[14];
  t.hdmaActive = in[15];
  t.mode = in[16];
  t.fixed = in[17];
  t.decrement = in[18];
  t.indirect = in[19];
  t.fromB = in[20];
  t.spareBit = in[21];
  t.doTransfer = in[22];
  t.terminated = in[23];
  t.unitIndex = in[24];
  *ch = t;
  return true;
}

void dma_saveload(Dma* dma, StateStream* s) {
  // The older block came before a 66,656-byte picture-unit block; its tag tells the forms apart.
  bool legacy = false;
  // Without a peek function the form cannot be tested, and the block is read as the current one.
  if (state_loading(s) && s->peek) {
    u8 tag[8];
    if (s->peek(s, kDmaLegacyBlockSize, tag, sizeof tag))
      legacy = std::memcmp(tag, "PPU0", 4) == 0 && le_get32(tag + 4) == kDmaLegacyPpuBlockSize;
  }
  u32 size = legacy ? kDmaLegacyBlockSize : kDmaBlockSize;
  // Eight channels of 26 bytes end at 208. The older form puts the countdown right there; the
  // current one leaves two zero bytes first.
  u32 countdownAt = legacy ? 208 : 210;
  u32 busyAt = legacy ? 212 : 214;
  u8 buf[kDmaBlockSize] = {};
  if (state_saving(s)) {
    for (int c = 0; c < 8; c++) dma_channel_encode(&dma->channels[c], buf + c * kDmaChannelSize);
    for (int i = 0; i < 4; i++) buf[countdownAt + i] = (u8)(dma->dmaCountdown >> (8 * i));
    buf[busyAt] = dma->dmaBusy;
    state_bytes(s, buf, size);
    return;
  }
  state_bytes(s, buf, size);
  if (s->failed) return;
  // All eight channels are decoded aside first, so one bad channel fails the load without changing
  // the unit.
  DmaChannel chans[8];
  for (int c = 0; c < 8; c++) {
    if (!dma_channel_decode(&chans[c], buf + c * kDmaChannelSize) || (!legacy && buf[busyAt] > 1)) {
      RtlStateStreamFail(s);
      return;
    }
  }
  std::memcpy(dma->channels, chans, sizeof chans);
  dma->dmaCountdown = le_get32(buf + countdownAt);
  // The older form's busy byte is not range-checked above, so any nonzero value becomes 1 here.
  dma->dmaBusy = buf[busyAt] ? 1 : 0;
}
