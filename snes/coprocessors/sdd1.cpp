// S-DD1: record, registers, ROM banking, the DMA and CPU decompression streams,
// the savestate block and the diagnostics. The decompressor itself lives in
// sdd1_decompress.cpp. Touches only its own record and reads the bound ROM.
#include "snes/coprocessors/sdd1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/state_stream.h"

// ---------------------------------------------------------------------------
// Diagnostics

static int env_switch(const char* name, bool needValue) {
  // Returns 1 for off and 2 for on, which leaves 0 free for the callers' cached state to mean not
  // read yet. Without needValue, a variable that is set at all counts as on, even when set to 0.
  const char* v = std::getenv(name);
  if (v == nullptr) return 1;
  if (needValue && (v[0] == 0 || v[0] == '0')) return 1;
  return 2;
}

bool sdd1_debug_enabled() {
  static int s_state = 0;  // 0 not read, 1 off, 2 on
  if (s_state == 0) s_state = env_switch("OSTRELVANE_SDD1_DEBUG", false);
  return s_state == 2;
}

static bool mmc_map_enabled() {
  static int s_state = 0;
  if (s_state == 0) s_state = env_switch("OSTRELVANE_MMC_MAP", true);
  return s_state == 2;
}

// Each kind of line has its own budget per process.
static bool debug_line(int* used, int limit) {
  // The enable test runs first, so no budget is used up while diagnostics are off.
  if (!sdd1_debug_enabled() || *used >= limit) return false;
  (*used)++;
  return true;
}

static void print_first16(const u8* data, u32 count) {
  for (u32 i = 0; i < count && i < 16; i++) std::fprintf(stderr, "%02X ", data[i]);
  std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------
// Lifecycle

Sdd1* sdd1_create(u8* rom, i32 romSize, u8*, i32) {
  Sdd1* s = (Sdd1*)std::calloc(1, sizeof(Sdd1));
  if (s == nullptr) return nullptr;
  s->rom = rom;
  // A missing ROM or a size of zero or less is stored as size 0. The bank registers are still 0
  // from calloc; the 0-3 mapping comes from sdd1_reset.
  s->romSize = rom != nullptr && romSize > 0 ? (u32)romSize : 0;
  return s;
}

// Wiping the whole record also nulls the buffer pointer, so calling this twice frees null, which
// does nothing.
static void free_dma(Sdd1DmaStream* c) {
  std::free(c->buffer);
  std::memset(c, 0, sizeof *c);
}
// The address and size are the channel's copy of the DMA registers, not part of the running
// stream. With keepRegisters they survive the wipe, so enabling the channel again can restart from
// them without new register writes.
static void free_cpu(Sdd1CpuStream* c, bool keepRegisters) {
  std::free(c->buffer);
  u32 address = c->address;
  u16 size = c->size;
  std::memset(c, 0, sizeof *c);
  if (keepRegisters) {
    c->address = address;
    c->size = size;
  }
}

void sdd1_destroy(Sdd1* s) {
  if (s == nullptr) return;
  for (int i = 0; i < 8; i++) {
    std::free(s->dma[i].buffer);
    std::free(s->cpu[i].buffer);
  }
  std::free(s);
}

void sdd1_reset(Sdd1* s) {
  if (s == nullptr) return;
  s->dmaEnable = s->decompEnable = 0;
  // Identity mapping: the four 1 MiB windows from $C00000 show the first 4 MiB of ROM in order.
  for (int i = 0; i < 4; i++) s->banks[i] = (u8)i;
  for (int i = 0; i < 8; i++) {
    free_dma(&s->dma[i]);
    free_cpu(&s->cpu[i], false);
  }
}

void sdd1_sync(Sdd1*, u64) {}

// ---------------------------------------------------------------------------
// Registers

u8 sdd1_read(Sdd1* s, u16 address) {
  if (s == nullptr || (address & 8)) return 0;
  switch (address & 15) {
    case 0: return s->dmaEnable;
    case 1: return s->decompEnable;
    case 4: case 5: case 6: case 7: return s->banks[(address & 15) - 4];
    default: return 0;
  }
}

void sdd1_write(Sdd1* s, u16 address, u8 value) {
  if (s == nullptr || (address & 8)) return;
  u8 reg = address & 15;
  static int s_lines = 0;
  if (reg <= 1 && debug_line(&s_lines, 30))
    std::fprintf(stderr, "[SDD1_WRITE] $480%d=$%02X (raw=$%04X)\n", reg, value, address);
  switch (reg) {
    case 0:
      s->dmaEnable = value;
      return;
    case 1: {
      s->decompEnable = value;
      // A channel decompresses only while its bit is set in both enable registers. Arming is
      // settled on a $4801 write, not on $4800, and an armed channel that loses its bit drops its
      // half-read output but keeps address and size. Example: $4800=$03 and $4801=$01 arm channel
      // 0 only.
      u8 both = s->dmaEnable & s->decompEnable;
      for (int i = 0; i < 8; i++) {
        if (both >> i & 1)
          s->cpu[i].armed = 1;
        else if (s->cpu[i].armed)
          free_cpu(&s->cpu[i], true);
      }
      return;
    }
    case 4: case 5: case 6: case 7:
      // Bits 0-3 pick the 1 MiB ROM bank and bit 7 controls mirroring in sdd1_lorom_window_offset.
      // sdd1_saveload rejects a state with any of bits 4-6 set, so this mask and that check must
      // agree.
      s->banks[reg - 4] = value & 0x8F;
      return;
    default:
      return;
  }
}

// Keeps a copy of each channel's source address and byte count for sdd1_cpu_read, which has to
// recognise a stream by its start address. Example: $4322=$00, $4323=$80, $4324=$C1 give channel 2
// the address $C18000.
void sdd1_dma_channel_write(Sdd1* s, u16 address, u8 value) {
  if (s == nullptr || address < 0x4300 || address > 0x437F) return;
  Sdd1CpuStream& c = s->cpu[(address >> 4) & 7];
  u8 reg = address & 15;
  if (reg < 2 || reg > 6) return;
  static int s_lines = 0;
  if (debug_line(&s_lines, 30)) std::fprintf(stderr, "[SDD1_CH_WRITE] ch%d $%04X=$%02X\n", (address >> 4) & 7, address, value);
  switch (reg) {
    case 2: c.address = (c.address & 0xFFFF00) | value; break;
    case 3: c.address = (c.address & 0xFF00FF) | (u32)value << 8; break;
    case 4: c.address = (c.address & 0x00FFFF) | (u32)value << 16; break;
    case 5: c.size = (u16)((c.size & 0xFF00) | value); break;
    default: c.size = (u16)((c.size & 0x00FF) | value << 8); break;
  }
}

// ---------------------------------------------------------------------------
// ROM mapping

u32 sdd1_mmc_offset(Sdd1* s, u32 a24) {
  if (s == nullptr || s->rom == nullptr) return kSdd1Unmapped;
  a24 &= 0xFFFFFF;
  if (a24 < 0xC00000) return kSdd1Unmapped;
  // Address bits 20-21 choose the bank register and the low 20 bits pass through. Example: $D23456
  // uses banks[1]; with the value 5 there, the offset is $523456.
  u32 offset = (u32)(s->banks[(a24 >> 20) & 3] & 0x0F) * 0x100000 + (a24 & 0xFFFFF);
  if (mmc_map_enabled()) {
    u32 page = a24 & 0xFFF000;
    if (page == 0xC20000 || page == 0xC2D000 || page == 0xCA6000)
      std::fprintf(stderr, "[MMC_MAP] addr24=%06X off=%06X p4=%02X p5=%02X p6=%02X p7=%02X\n", a24, offset,
                   s->banks[0], s->banks[1], s->banks[2], s->banks[3]);
  }
  // An offset past the end of the ROM is unmapped rather than mirrored.
  return offset < s->romSize ? offset : kSdd1Unmapped;
}

u8 sdd1_mmc_read(Sdd1* s, u32 a24) {
  u32 offset = sdd1_mmc_offset(s, a24);
  // An unmapped address reads as 0, so a decoder that runs past the ROM is fed zeros. A null chip
  // also ends here, because sdd1_mmc_offset has already returned kSdd1Unmapped for it.
  u8 byte = offset == kSdd1Unmapped ? 0 : s->rom[offset];
  static int s_lines = 0;
  if (s != nullptr && debug_line(&s_lines, 50))
    std::fprintf(stderr,
                 "[SDD1_MMC_READ] addr24=%06X -> linear_off=%06X rom_size=%u byte=%02X (r4804=%02X r4805=%02X "
                 "r4806=%02X r4807=%02X)\n",
                 a24 & 0xFFFFFF, (u32)(s->banks[(a24 >> 20) & 3] & 0x0F) * 0x100000 + (a24 & 0xFFFFF), s->romSize,
                 offset == kSdd1Unmapped ? 255 : byte, s->banks[0], s->banks[1], s->banks[2], s->banks[3]);
  return byte;
}

u32 sdd1_lorom_window_offset(Sdd1* s, u8 bank, u16 address) {
  if (s == nullptr || s->rom == nullptr || (bank & 0x40) || address < 0x8000) return kSdd1Unmapped;
  u32 b = bank & 0x7F;
  // Bit 7 of banks[1] (banks $20-$3F) or banks[3] (banks $A0-$BF) folds the upper 32 banks onto
  // the lower 32. Example: $A1:8000 maps to $108000 with the bit clear and to $008000 with it set.
  if (b >= 0x20 && (s->banks[bank < 0x80 ? 1 : 3] & 0x80)) b = bank & 0x1F;
  u32 offset = b * 0x8000 + (address & 0x7FFF);
  return offset < s->romSize ? offset : kSdd1Unmapped;
}

// ---------------------------------------------------------------------------
// DMA stream

void sdd1_dma_init(Sdd1* s, int channel, u32 address24, u16 count) {
  if (s == nullptr || channel < 0 || channel > 7 || s->rom == nullptr) return;
  // The enables are tested when the transfer starts. A channel without both bits keeps its
  // previous stream state, so sdd1_dma_active must be asked afterwards.
  if (!((s->dmaEnable & s->decompEnable) >> channel & 1)) return;
  Sdd1DmaStream& c = s->dma[channel];
  free_dma(&c);
  c.armed = 1;
  c.source = c.current = address24 & 0xFFFFFF;
  // A count of 0 means 65536 bytes, as in the console's DMA. Nothing is decompressed yet; that
  // waits for the first sdd1_dma_get_byte.
  c.remaining = count == 0 ? 65536 : count;
}

bool sdd1_dma_active(Sdd1* s, int channel) {
  if (s == nullptr || channel < 0 || channel > 7) return false;
  return s->dma[channel].armed && s->dma[channel].remaining > 0;
}

u32 sdd1_dma_src_addr(Sdd1* s, int channel) {
  if (s == nullptr || channel < 0 || channel > 7) return 0;
  return s->dma[channel].source;
}

// Finishing clears the channel's $4801 bit but leaves $4800 alone, so the next stream needs a new
// $4801 write. The buffer stays allocated until the next start, a reset or destruction.
static void end_dma(Sdd1* s, int channel) {
  s->dma[channel].armed = 0;
  s->decompEnable &= (u8)~(1u << channel);
}

u8 sdd1_dma_get_byte(Sdd1* s, int channel) {
  if (!sdd1_dma_active(s, channel)) return 0;
  Sdd1DmaStream& c = s->dma[channel];
  // The first byte requested decompresses the whole transfer in one go. Later bank register writes
  // therefore do not alter the bytes already in the buffer.
  if (!c.buffered) {
    u32 n = c.remaining < 65536 ? c.remaining : 65536;
    u8* buf = (u8*)std::calloc(n, 1);
    if (buf == nullptr) {
      end_dma(s, channel);
      return 0;
    }
    Sdd1Decoder d{};
    d.input = sdd1_read_from_stream;
    d.context = s;
    // 65536 becomes 0 here, which sdd1_ol_launch turns back into 65536.
    d.length = n & 0xFFFF;
    sdd1_prepare(&d, c.current);
    sdd1_ol_launch(&d, buf);
    std::free(c.buffer);
    c.buffer = buf;
    c.size = n;
    c.position = 0;
    c.buffered = 1;
    c.current = d.bytePosition;
    static int s_lines = 0;
    if (debug_line(&s_lines, 10)) {
      std::fprintf(stderr, "[SDD1_DECOMP] ch%d src=%06X size=%u decomp=%u first16: ", channel, c.source,
                   c.remaining, n);
      print_first16(buf, c.remaining < 16 ? c.remaining : 16);
    }
  }
  u8 byte = c.position < c.size ? c.buffer[c.position++] : 0;
  // remaining falls in step with position, so position equals size minus remaining. sdd1_saveload
  // relies on this to find its place again.
  if (--c.remaining == 0) end_dma(s, channel);
  return byte;
}

// ---------------------------------------------------------------------------
// CPU stream

bool sdd1_cpu_read(Sdd1* s, u32 a24, u8* out) {
  if (s == nullptr || out == nullptr) return false;
  u8 both = s->dmaEnable & s->decompEnable;
  static int s_lines = 0;
  if (debug_line(&s_lines, 20))
    std::fprintf(stderr, "[SDD1_CPU_READ] addr=%06X en=$%02X r4800=$%02X r4801=$%02X\n", a24 & 0xFFFFFF, both,
                 s->dmaEnable, s->decompEnable);
  if (both == 0) return false;
  a24 &= 0xFFFFFF;
  for (int i = 0; i < 8; i++) {
    Sdd1CpuStream& c = s->cpu[i];
    // The match is with the stream's start address alone: every further byte comes from reading
    // that same address again. If several enabled channels share the address, the lowest one
    // answers.
    if (!(both >> i & 1) || c.address != a24) continue;
    if (c.buffer == nullptr) {
      u32 n = c.size == 0 ? 65536 : c.size;
      u8* buf = (u8*)std::calloc(n, 1);
      if (buf == nullptr) return false;
      Sdd1Decoder d{};
      d.input = sdd1_read_from_stream;
      d.context = s;
      d.length = n & 0xFFFF;
      sdd1_prepare(&d, a24);
      sdd1_ol_launch(&d, buf);
      c.buffer = buf;
      c.bufferSize = n;
      c.position = 0;
      static int s_decomp = 0;
      if (debug_line(&s_decomp, 10)) {
        std::fprintf(stderr, "[SDD1_CPU_DECOMP] ch%d addr=%06X size=%u first16: ", i, a24, n);
        print_first16(buf, n);
      }
    }
    if (c.position < c.bufferSize) {
      *out = c.buffer[c.position++];
      if (c.position >= c.bufferSize) {
        // The last byte has already been copied to out, so the buffer can go. The $4801 bit is
        // cleared too, and later reads of this address are no longer claimed by this channel.
        free_cpu(&c, true);
        s->decompEnable &= (u8)~(1u << i);
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Savestate

void sdd1_saveload(Sdd1* s, StateStream* stream) {
  if (s == nullptr || stream == nullptr) return;
  struct Channel {
    u8 armed;
    u32 source, current, remaining;
    u8 buffered;
  } ch[8];
  // The fields go through local copies in both directions. When loading, these are overwritten
  // from the stream and reach the chip only after the checks below, so a rejected state leaves the
  // chip unchanged.
  u8 regs[6] = {s->dmaEnable, s->decompEnable, s->banks[0], s->banks[1], s->banks[2], s->banks[3]};
  for (int i = 0; i < 8; i++)
    ch[i] = {s->dma[i].armed, s->dma[i].source, s->dma[i].current, s->dma[i].remaining, s->dma[i].buffered};
  state_bytes(stream, regs, sizeof regs);
  for (Channel& c : ch) {
    state_field(stream, &c.armed);
    state_field(stream, &c.source);
    state_field(stream, &c.current);
    state_field(stream, &c.remaining);
    state_field(stream, &c.buffered);
  }
  if (state_saving(stream) || stream->failed) return;
  for (int i = 2; i < 6; i++)
    if (regs[i] & 0x70) {
      RtlStateStreamFail(stream);
      return;
    }
  for (const Channel& c : ch)
    if (c.armed > 1 || c.buffered > 1 || c.source > 0xFFFFFF || c.current > 0xFFFFFF || c.remaining > 65536) {
      RtlStateStreamFail(stream);
      return;
    }
  s->dmaEnable = regs[0];
  s->decompEnable = regs[1];
  std::memcpy(s->banks, regs + 2, 4);
  for (int i = 0; i < 8; i++) {
    Sdd1DmaStream& d = s->dma[i];
    const Channel& c = ch[i];
    // A buffered stream goes on from the live buffer when it holds this stream;
    // the buffers are not saved, so without one the channel is cleared rather than
    // left to deliver zeros.
    bool keep = c.buffered && d.buffer != nullptr && d.source == c.source && c.remaining <= d.size;
    // The stream had been decompressed when saved, but the live buffer is gone or belongs to
    // another source.
    if (c.buffered && !keep) {
      free_dma(&d);
      continue;
    }
    // Reached only for a channel saved before its first byte was decompressed. Any live buffer
    // belongs to something else, and the next sdd1_dma_get_byte builds a new one from current.
    if (!keep) {
      std::free(d.buffer);
      d.buffer = nullptr;
      d.size = d.position = 0;
    } else {
      // Recovers the read position, which is not in the state. Example: a size of 4096 with 1000
      // bytes remaining resumes at 3096.
      d.position = d.size - c.remaining;
    }
    d.armed = c.armed;
    d.source = c.source;
    d.current = c.current;
    d.remaining = c.remaining;
    d.buffered = c.buffered;
  }
  // The CPU streams are not saved: a loaded state starts them afresh.
  for (int i = 0; i < 8; i++) {
    std::free(s->cpu[i].buffer);
    s->cpu[i].buffer = nullptr;
    s->cpu[i].bufferSize = s->cpu[i].position = 0;
  }
}
