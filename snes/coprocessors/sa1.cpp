// SA-1: record, both processors' bus views, the register file, the run loop with
// its timer and interrupts, DMA and character conversion, the arithmetic unit,
// the bit reader and the savestate block. Runs only inside sa1_sync and the
// register accesses the cartridge code passes on; never calls up into the
// console or the engine's run loop (the interpreter is a library it owns).
#include "snes/coprocessors/sa1.h"

#include <cstdlib>
#include <cstring>

// The second 65816 is the engine's interpreter, used through the interface the
// engine exports for it (interp816.h), and its instructions go to the engine's
// tier-2 capture like the main CPU's. These two are the console's only
// includes from the engine.
#include "cpu65816/interp816.h"
#include "base/state_stream.h"

// ---------------------------------------------------------------------------
// Register block layout (offsets as saved)

enum : u32 {
  // A field wider than one byte fills the offsets up to the next name, low byte first.
  // sa1_saveload writes the block as raw bytes and regs_valid checks it by these offsets, so a
  // moved value changes what an existing state means.
  kCcntIrq = 0, kCcntWait = 1, kCcntReset = 2, kCcntNmi = 3, kCcntMsg = 4,
  kSieIrq = 5, kSieCc = 6,
  kNmiTaken = 7,  // padding byte: the NMI of the current flag raise has been delivered
  // These three words must stay adjacent: the main CPU's writes to $2203-$2208 index six bytes
  // from kCrv. The SA-1's $220C-$220F does the same from kSnv.
  kCrv = 8, kCnv = 10, kCiv = 12,
  kScntIrq = 14, kScntIrqVec = 15, kScntNmiVec = 16, kScntMsg = 17,
  kCieIrq = 18, kCieTimer = 19, kCieDma = 20, kCieNmi = 21,
  kSnv = 22, kSiv = 24,
  kTmcLinear = 26, kTmcV = 27, kTmcH = 28,
  kHcnt = 30, kVcnt = 32,
  kBankLo = 34,  // 4 bytes: bit 7 of CXB..FXB
  kBank = 38,    // 4 bytes: block numbers
  kBmaps = 42, kBmapBitmap = 43, kBmap = 44,
  kSbwe = 45, kCbwe = 46, kBwpa = 47, kSiwp = 48, kCiwp = 49,
  kDcntEnable = 50, kDcntPriority = 51, kDcntCc = 52, kDcntCcType1 = 53, kDcntDest = 54, kDcntSrc = 55,
  kCdmaEnd = 56, kCdmaWidth = 57, kCdmaDepth = 58,
  kDsa = 60, kDda = 64, kDtc = 68,
  // kBrf covers 16 bytes, offsets 71 to 86: two rows of eight pixels, one pixel per byte, which
  // cc2_row consumes in turn.
  kBbf = 70, kBrf = 71,
  kMcntSum = 87, kMcntDiv = 88,
  // kMr takes eight bytes here so rd64 and wr64 can be used on it, but its value stays within 40
  // bits and the SA-1 reads five bytes of it.
  kMa = 90, kMb = 92, kMr = 96, kOf = 104,
  kVbdAuto = 105, kVbdWidth = 106, kVbOffset = 107, kVda = 108,
  kFlagS2c = 112, kFlagCc = 113, kFlagC2s = 114, kFlagTimer = 115, kFlagDma = 116, kFlagNmi = 117,
  kHcr = 118, kVcr = 120,
};

// Optional listener. sa1_sync calls it after each executed opcode when it is not null.
Sa1InstructionCostSink g_sa1_instruction_cost_sink = nullptr;

static inline u16 rd16(const Sa1* s, u32 o) { return (u16)(s->regs[o] | s->regs[o + 1] << 8); }
static inline void wr16(Sa1* s, u32 o, u16 v) {
  s->regs[o] = (u8)v;
  s->regs[o + 1] = (u8)(v >> 8);
}
static inline u32 rd32(const Sa1* s, u32 o) { return (u32)rd16(s, o) | (u32)rd16(s, o + 2) << 16; }
static inline void wr32(Sa1* s, u32 o, u32 v) {
  wr16(s, o, (u16)v);
  wr16(s, o + 2, (u16)(v >> 16));
}
static inline u64 rd64(const Sa1* s, u32 o) { return (u64)rd32(s, o) | (u64)rd32(s, o + 4) << 32; }
static inline void wr64(Sa1* s, u32 o, u64 v) {
  wr32(s, o, (u32)v);
  wr32(s, o + 4, (u32)(v >> 32));
}
static inline void set_byte(Sa1* s, u32 o, u32 shift, u8 v) {  // one byte of a little-endian field
  s->regs[o + shift] = v;
}

// A sync whose target lies this far from a restored SA-1 clock means the console's
// clock did not come back with the state; the chip then takes the console's value.
constexpr u64 kSa1ClockSlack = 1u << 20;

// A step's extra cycles are at most a whole normal DMA (65,536 bytes at 2 cycles
// each) and the waits of the instruction that started it. Transfers the main CPU
// starts between steps add to the count the next step drops; they stop adding here,
// so however many run while the chip is held, its state stays one the loader takes.
constexpr u32 kSa1MaxWait = 2 * 65536 + 256;

// ---------------------------------------------------------------------------
// Shared memory helpers

static inline bool has_bwram(const Sa1* s) { return s->bwram != nullptr && s->bwramSize != 0; }
// Folds an offset into the fitted RAM, so smaller RAM repeats: with 0x8000 bytes, offset 0x9000
// lands on 0x1000. Callers test has_bwram first, because a size of zero would divide by zero.
static inline u32 bw_index(const Sa1* s, u32 offset) { return offset % s->bwramSize; }

// Either processor's enable bit opens the whole RAM. With both clear, the first 256 << kBwpa bytes
// refuse writes: code 0 protects 256 bytes, code 2 protects 1,024, and from code 10 up the limit
// passes 0x3FFFF, so nothing can be written.
static bool bw_writable(const Sa1* s, u32 offset) {
  if (s->regs[kSbwe] || s->regs[kCbwe]) return true;
  return (offset & 0x3FFFF) >= (256u << s->regs[kBwpa]);
}
static void bw_write(Sa1* s, u32 offset, u8 value) {
  if (!has_bwram(s)) return;
  // The offset is wrapped before the protection test, so a repeat of a protected byte is protected
  // as well.
  u32 at = bw_index(s, offset);
  if (bw_writable(s, at)) s->bwram[at] = value;
}
static u8 bw_read(const Sa1* s, u32 offset, u8 openBus) {
  return has_bwram(s) ? s->bwram[bw_index(s, offset)] : openBus;
}

// Bitmap view: pixel p of 4 (BBF clear) or 2 bits.
static u8 bitmap_read(const Sa1* s, u32 p) {
  bool two = s->regs[kBbf] != 0;
  // The address counts pixels, not bytes, and the lowest bits of a byte hold its first pixel.
  // Pixel 5 is the high nibble of byte 2 in 4-bit mode, and bits 2-3 of byte 1 in 2-bit mode.
  u32 byte = two ? p >> 2 : p >> 1;
  u32 shift = two ? 2 * (p & 3) : 4 * (p & 1);
  u8 mask = two ? 3 : 15;
  u8 b = has_bwram(s) ? s->bwram[bw_index(s, byte)] : s->latch;
  return (u8)((b >> shift) & mask);
}
// Read-modify-write of one pixel: the other pixels in the byte keep their value and surplus high
// bits of value are dropped. Protection is decided for the whole byte that holds the pixel.
static void bitmap_write(Sa1* s, u32 p, u8 value) {
  if (!has_bwram(s)) return;
  bool two = s->regs[kBbf] != 0;
  u32 at = bw_index(s, two ? p >> 2 : p >> 1);
  u32 shift = two ? 2 * (p & 3) : 4 * (p & 1);
  u8 mask = (u8)((two ? 3 : 15) << shift);
  if (!bw_writable(s, at)) return;
  s->bwram[at] = (u8)((s->bwram[at] & ~mask) | ((value << shift) & mask));
}

// True for the upper half of banks 00-3F and 80-BF and for all of C0-FF. sa1_bus_read applies it
// to the main CPU's address to decide whether a ROM access has to wait.
static inline bool rom_window(u32 a24) {
  u8 bank = (u8)(a24 >> 16);
  return (!(bank & 0x40) && (a24 & 0x8000)) || bank >= 0xC0;
}

// ROM offset of a LoROM or HiROM window address under the bank registers, or -1.
static i64 rom_offset(const Sa1* s, u32 a24) {
  u8 bank = (u8)(a24 >> 16);
  u16 address = (u16)a24;
  u32 offset;
  if (bank >= 0xC0) {
    // Sixteen banks share one bank register. For D2:3456 the region is 1, and with block number 1
    // the offset is 0x100000 + 0x23456 = 0x123456.
    u32 region = (u32)(bank - 0xC0) >> 4;
    offset = (u32)s->regs[kBank + region] * 0x100000 + ((a24 - 0xC00000) & 0xFFFFF);
  } else if (!(bank & 0x40) && (address & 0x8000)) {
    // Banks 00-1F, 20-3F, 80-9F and A0-BF are regions 0 to 3, each 1 MB made of 32 KB halves.
    // A1:8010 gives 0x300000 + 0x8000 + 0x10 = 0x308010.
    u32 region = (bank & 0x80 ? 2 : 0) + ((bank >> 5) & 1);
    offset = region * 0x100000 + (u32)(bank & 0x1F) * 0x8000 + (address & 0x7FFF);
    // With the region's kBankLo bit clear, the LoROM window stays on its fixed block and the block
    // number affects just the HiROM window. With it set and block 5 selected, 0x308010 becomes
    // 0x508010.
    if (s->regs[kBankLo + region]) offset = (u32)s->regs[kBank + region] * 0x100000 + (offset & 0xFFFFF);
  } else {
    return -1;
  }
  offset &= 0x7FFFFF;
  if (s->rom == nullptr || s->romSize == 0) return -1;
  u32 size = s->romSize;
  // Both forms fold an offset beyond the image back into it; the mask is the same remainder for
  // sizes that are a power of two.
  return (size & (size - 1)) == 0 ? offset & (size - 1) : offset % size;
}

// Lets the SA-1 replace the main CPU's native NMI and IRQ vectors in banks 00 and 80. It yields
// the whole word for either byte's address, so the caller picks the half by bit 0; value is left
// untouched when the result is false.
static bool vector_overridden(const Sa1* s, u32 a24, u16* value) {
  u8 bank = (u8)(a24 >> 16);
  if ((bank & 0x7F) != 0) return false;
  u16 address = (u16)a24;
  if ((address & 0xFFFE) == 0xFFEA && s->regs[kScntNmiVec]) {
    *value = rd16(s, kSnv);
    return true;
  }
  if ((address & 0xFFFE) == 0xFFEE && s->regs[kScntIrqVec]) {
    *value = rd16(s, kSiv);
    return true;
  }
  return false;
}

// The shared ROM read of both processors (and of the SA-1 DMA).
static u8 rom_read(const Sa1* s, u32 a24, u8 openBus) {
  u16 vec;
  // The replacement is looked up before the ROM, so it also answers when no ROM is attached.
  if (vector_overridden(s, a24, &vec)) return (a24 & 1) ? (u8)(vec >> 8) : (u8)vec;
  i64 off = rom_offset(s, a24);
  return off < 0 ? openBus : s->rom[off];
}

// ---------------------------------------------------------------------------
// Timer

static inline u32 line_length(const Sa1* s) { return s->regs[kTmcLinear] ? 2048 : 1364; }

// Moves the counters by n master cycles and raises the timer flag on a match. A line is 1,364
// cycles and a frame 262 lines, or 2,048 and 512 in linear mode. The flag stays set until the SA-1
// writes bit 6 of $220B.
static void timer_advance(Sa1* s, u32 n) {
  bool hOn = s->regs[kTmcH] != 0, vOn = s->regs[kTmcV] != 0;
  bool linear = s->regs[kTmcLinear] != 0;
  u32 len = line_length(s);
  if (!hOn && !vOn) {  // nothing to compare: move in one go
    u32 h = s->hCounter + n;
    u32 lines = h / len;
    s->hCounter = h % len;
    if (lines) s->vCounter = linear ? (u16)((s->vCounter + lines) & 0x1FF) : (u16)((s->vCounter + lines) % 262);
    return;
  }
  // The horizontal compare value counts units of four master cycles. A target at or beyond the
  // line length, such as 341 * 4 = 1,364 in the normal mode, is never reached.
  u32 hTarget = (u32)rd16(s, kHcnt) * 4;
  u16 vTarget = rd16(s, kVcnt);
  // The compare runs at each cycle, since a step can pass over the target or cross several lines.
  for (u32 k = 0; k < n; k++) {
    bool wrapped = false;
    // The test is >= because switching from linear to normal mode through $2210 does not touch the
    // counter, which may then already lie above 1,364.
    if (++s->hCounter >= len) {
      s->hCounter = 0;
      wrapped = true;
      s->vCounter = linear ? (u16)((s->vCounter + 1) & 0x1FF) : (u16)(s->vCounter == 261 ? 0 : s->vCounter + 1);
    }
    // With both compares on, one point of the frame matches. With H alone, a match comes once a
    // line. With V alone, it comes at the moment the chosen line begins, which is why the wrap is
    // remembered.
    bool hit = hOn && vOn   ? s->hCounter == hTarget && s->vCounter == vTarget
               : hOn        ? s->hCounter == hTarget
                            : wrapped && s->vCounter == vTarget;
    if (hit) s->regs[kFlagTimer] = 1;
  }
}

// ---------------------------------------------------------------------------
// DMA and character conversion

static u32 cc_bits(const Sa1* s) {  // bits per pixel from CDMA's depth code
  // write_dma_shared stores code 3 as 2, so the last case stands for 2 bits per pixel.
  return s->regs[kCdmaDepth] == 0 ? 8 : s->regs[kCdmaDepth] == 1 ? 4 : 2;
}

// Copies the whole block at once while the program sees no intermediate state; the time is charged
// through s->wait, which sa1_sync turns into clock.
static void normal_dma(Sa1* s) {
  u32 count = rd16(s, kDtc);
  // A count of zero means the full 65,536 bytes. The count is zeroed after a transfer, so a new
  // trigger without a new count moves that many.
  if (count == 0) count = 65536;
  u8 src = s->regs[kDcntSrc];
  bool toBw = s->regs[kDcntDest] != 0;
  // ROM to I-RAM costs one SA-1 cycle a byte and the other routes two.
  u32 cost = src != 0 ? 2 : (toBw ? 2 : 1);
  u32 dsa = rd32(s, kDsa), dda = rd32(s, kDda);
  for (u32 i = 0; i < count; i++) {
    u8 b;
    switch (src) {
      case 0: b = rom_read(s, dsa, s->latch); break;
      case 1: b = bw_read(s, dsa, s->latch); break;
      case 2: b = s->iram[dsa & 0x7FF]; break;
      default: b = s->latch; break;
    }
    if (toBw)
      bw_write(s, dda, b);
    else
      s->iram[dda & 0x7FF] = b;
    // Both addresses wrap at 24 bits, which regs_valid requires of a saved state.
    dsa = (dsa + 1) & 0xFFFFFF;
    dda = (dda + 1) & 0xFFFFFF;
    s->wait += cost;
  }
  if (s->wait > kSa1MaxWait) s->wait = kSa1MaxWait;
  wr32(s, kDsa, dsa);
  wr32(s, kDda, dda);
  wr16(s, kDtc, 0);
  s->regs[kFlagDma] = 1;
}

// Writes one 8-pixel row into I-RAM as bitplanes: plane b of the row at
// base + (b & 1) + 16 * (b >> 1).
static void store_planes(Sa1* s, u32 base, const u8* pixels, u32 bits) {
  for (u32 b = 0; b < bits; b++) {
    u8 plane = 0;
    // Pixel 0 is the leftmost and goes into bit 7. For an 8-bit pixel, plane 5 is stored at base +
    // 1 + 32.
    for (u32 n = 0; n < 8; n++) plane |= (u8)(((pixels[n] >> b) & 1) << (7 - n));
    s->iram[(base + (b & 1) + 16 * (b >> 1)) & 0x7FF] = plane;
  }
}

// Main-CPU read of BW-RAM offset d while type-1 conversion runs.
static u8 cc1_read(Sa1* s, u32 d, u8 openBus) {
  // T is the size of a converted tile in bytes, R the bytes of one 8-pixel row, C the tiles across
  // the bitmap and L the bytes of one bitmap line. At 4 bits and width code 5 they are 32, 4, 32
  // and 128.
  u32 bits = cc_bits(s);
  u32 T = 8 * bits, R = bits, C = 1u << s->regs[kCdmaWidth], L = C * R;
  u32 dda = rd32(s, kDda), dsa = rd32(s, kDsa);
  // Conversion happens on the read of a tile's first byte; the remaining bytes come from the
  // buffer that read filled. The main CPU therefore has to read a tile from its start, or it gets
  // whatever tile was converted last.
  if (d % T != 0) return s->iram[(dda + d % T) & 0x7FF];
  u32 rel = (d - dsa) & 0xFFFFFF;
  if (has_bwram(s)) rel %= s->bwramSize;
  u32 t = rel / T;
  // Turns the tile number into the address of its top-left pixels: whole tile rows skip eight
  // lines, the remainder skips R bytes each. With the sizes above, tile 33 begins at 1 * 128 * 8 +
  // 1 * 4 = 1,028 bytes past dsa.
  u32 src = (t / C) * L * 8 + dsa + (t % C) * R;
  for (u32 r = 0; r < 8; r++) {
    u8 pixels[8];
    u32 per = 8 / bits;  // pixels per byte
    for (u32 n = 0; n < 8; n++) {
      u32 k = n / per;
      u8 b = has_bwram(s) ? s->bwram[(src + k) % s->bwramSize] : openBus;
      // Low bits come first, as in bitmap_read: at 4 bits, byte 0x21 yields pixel 1 and then pixel
      // 2.
      pixels[n] = (u8)((b >> ((n % per) * bits)) & ((1u << bits) - 1));
    }
    // Successive rows sit two bytes apart because planes are stored in pairs; the source moves on
    // by a full bitmap line.
    store_planes(s, dda + 2 * r, pixels, bits);
    src += L;
  }
  return s->iram[dda & 0x7FF];
}

// Converts one row of type-2 pixels. The half of the pixel registers is chosen by the parity of
// ccLine, not by which register triggered the call, so the program must fill $2240-$2247 and
// $2248-$224F alternately, starting with the first.
static void cc2_row(Sa1* s) {
  u32 bits = cc_bits(s);
  u32 T = 8 * bits;
  u32 c = s->ccLine;
  const u8* pixels = s->regs + kBrf + ((c & 1) ? 8 : 0);
  u32 dest = (rd32(s, kDda) & ~(2 * T - 1)) + ((c & 8) ? T : 0) + (c & 7) * 2;
  store_planes(s, dest, pixels, bits);
  s->ccLine = (u8)((c + 1) & 15);
}

// $2231-$2237, written by either processor.
static void write_dma_shared(Sa1* s, u16 address, u8 value) {
  switch (address) {
    case 0x2231: {
      s->regs[kCdmaEnd] = value >> 7;
      u8 width = (value >> 2) & 7;
      // Out-of-range width and depth codes are clamped on writing, which keeps the shifts in
      // cc1_read small and the saved block acceptable to regs_valid.
      s->regs[kCdmaWidth] = width > 5 ? 5 : width;
      u8 depth = value & 3;
      s->regs[kCdmaDepth] = depth == 3 ? 2 : depth;
      // Bit 7 ends type-1 conversion, after which the main CPU's BW-RAM reads return plain memory
      // again.
      if (value & 0x80) s->cc1Active = 0;
      return;
    }
    case 0x2232: case 0x2233: case 0x2234:
      set_byte(s, kDsa, address - 0x2232, value);
      return;
    case 0x2235:
      set_byte(s, kDda, 0, value);
      return;
    // The middle destination byte starts a transfer into I-RAM, whose address fits in two bytes.
    // Source, count and mode must be in place before this write.
    case 0x2236:
      set_byte(s, kDda, 1, value);
      if (!s->regs[kDcntEnable]) return;
      if (!s->regs[kDcntCc]) {
        if (!s->regs[kDcntDest]) normal_dma(s);
      } else if (s->regs[kDcntCcType1]) {
        // Nothing is converted here. The flag tells the main CPU that it may begin reading, and
        // cc1_read then makes each tile on demand. Type 2 does nothing at this point, as its rows
        // come from the pixel registers.
        s->cc1Active = 1;
        s->regs[kFlagCc] = 1;
      }
      return;
    // A transfer into BW-RAM needs the full address, so it waits for the high byte; a write to
    // $2236 leaves this case alone.
    case 0x2237:
      set_byte(s, kDda, 2, value);
      if (s->regs[kDcntEnable] && !s->regs[kDcntCc] && s->regs[kDcntDest]) normal_dma(s);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Arithmetic unit and bit reader

static void arith_run(Sa1* s) {
  // Runs on the write of MB's high byte at $2254, so MA and MB's low byte have to be written
  // first. Summing takes precedence when both mode bits are set.
  i16 ma = (i16)rd16(s, kMa);
  u16 mbRaw = rd16(s, kMb);
  i16 mb = (i16)mbRaw;
  if (s->regs[kMcntSum]) {
    i64 sum = (i64)(rd64(s, kMr)) + (i64)ma * (i64)mb;
    // kOf reports bits beyond the 40 that MR keeps: 0xFFFFFFFFFF plus 1 * 1 sets it and leaves MR
    // at 0. MA survives for the next product, while MB is cleared.
    s->regs[kOf] = ((u64)sum >> 40) != 0 ? 1 : 0;
    wr64(s, kMr, (u64)sum & 0xFFFFFFFFFFull);
    wr16(s, kMb, 0);
  } else if (s->regs[kMcntDiv]) {
    if (mbRaw == 0) {
      // Division by zero is defined as quotient 0 and remainder 0, which also keeps the host from
      // dividing by zero.
      wr64(s, kMr, 0);
    } else {
      // The dividend is signed and the divisor unsigned, and the remainder is made non-negative,
      // where C++ would round toward zero. -7 / 2 first gives remainder -1, corrected to 1, so the
      // quotient is (-7 - 1) / 2 = -4. MR holds the remainder above the 16-bit quotient.
      i32 dividend = ma, divisor = mbRaw;
      i32 rem = dividend % divisor;
      if (rem < 0) rem += divisor;
      i32 quot = (dividend - rem) / divisor;
      wr64(s, kMr, (u64)(u16)rem << 16 | (u16)quot);
    }
    wr16(s, kMa, 0);
    wr16(s, kMb, 0);
  } else {
    // The 32-bit product is zero-extended: -1 * 1 leaves 0xFFFFFFFF in the low four bytes and 0 in
    // the fifth.
    wr64(s, kMr, (u64)(u32)((i32)ma * (i32)mb));
    wr16(s, kMb, 0);
  }
}

// The bit reader's own view of the cartridge.
static u8 vb_fetch(const Sa1* s, u32 a24) {
  // The mask lets vb_value ask for the bytes after the last address, which wrap to 0.
  a24 &= 0xFFFFFF;
  u8 bank = (u8)(a24 >> 16);
  u16 address = (u16)a24;
  if (bank >= 0xC0 || (!(bank & 0x40) && (address & 0x8000))) {
    // Goes to rom_offset directly, so the replaced vectors do not appear in the bit stream. These
    // fetches add no wait and leave the latch alone.
    i64 off = rom_offset(s, a24);
    return off < 0 ? s->latch : s->rom[off];
  }
  if (!(bank & 0x40)) {
    if (address >= 0x6000 && address < 0x8000)
      return bw_read(s, (u32)(s->regs[kBmaps] & 0x1F) * 0x2000 + (address & 0x1FFF), s->latch);
    if (address < 0x0800) return s->iram[address];
    if (address >= 0x3000 && address < 0x3800) return s->iram[address & 0x7FF];
    return 0xFF;
  }
  if (bank <= 0x4F) return bw_read(s, a24 - 0x400000, s->latch);
  return 0xFF;
}

// Three bytes are needed because 16 bits starting at bit offset 7 reach into bit 22. The stream is
// read from memory on each call, so there is no buffer to keep in step with the address.
static u32 vb_value(const Sa1* s) {
  u32 vda = rd32(s, kVda);
  u32 v = vb_fetch(s, vda) | (u32)vb_fetch(s, vda + 1) << 8 | (u32)vb_fetch(s, vda + 2) << 16;
  return v >> s->regs[kVbOffset];
}

// Moves the stream by the current width: offset 6 with width 5 totals 11, which is one byte
// forward and offset 3.
static void vb_advance(Sa1* s) {
  u32 total = s->regs[kVbOffset] + s->regs[kVbdWidth];
  wr32(s, kVda, (rd32(s, kVda) + (total >> 3)) & 0xFFFFFF);
  s->regs[kVbOffset] = (u8)(total & 7);
}

// ---------------------------------------------------------------------------
// Register file

static void restart(Sa1* s) {
  interp816_reset(s->cpu);
  // The start address is the one the main CPU put in $2203-$2204, so it is set after the
  // interpreter's own reset.
  s->cpu->PC = rd16(s, kCrv);
  s->cpu->PBR = 0;
  s->cpu->waiting = 0;
  s->cpu->stopped = 0;
  // All I-RAM pages are write-protected for the SA-1 again, so its program has to open them
  // through $222A before it stores there.
  s->regs[kCiwp] = 0;
}

static void cpu_reg_write(Sa1* s, u16 address, u8 value) {
  switch (address) {
    case 0x2200:
      // This must look at the stored reset bit before the lines below replace it: the chip
      // restarts when the bit goes from 1 to 0, and writing 0 again while it runs does not restart
      // it.
      if (!(value & 0x20) && s->regs[kCcntReset]) restart(s);
      s->regs[kCcntIrq] = value >> 7;
      s->regs[kCcntWait] = (value >> 6) & 1;
      s->regs[kCcntReset] = (value >> 5) & 1;
      s->regs[kCcntNmi] = (value >> 4) & 1;
      s->regs[kCcntMsg] = value & 15;
      if (value & 0x80) s->regs[kFlagC2s] = 1;
      // Each write with this bit raises the NMI anew. Clearing kNmiTaken lets sa1_sync deliver it
      // once more even if the flag was still set.
      if (value & 0x10) {
        s->regs[kFlagNmi] = 1;
        s->regs[kNmiTaken] = 0;
      }
      return;
    case 0x2201:
      s->regs[kSieIrq] = value >> 7;
      s->regs[kSieCc] = (value >> 5) & 1;
      return;
    case 0x2202:
      // Writing a one acknowledges the flag; zeros leave it as it is. This is what lowers the line
      // sa1_cpu_irq_pending reports.
      if (value & 0x80) s->regs[kFlagS2c] = 0;
      if (value & 0x20) s->regs[kFlagCc] = 0;
      return;
    case 0x2203: case 0x2204: case 0x2205: case 0x2206: case 0x2207: case 0x2208:
      s->regs[kCrv + (address - 0x2203)] = value;
      return;
    case 0x2220: case 0x2221: case 0x2222: case 0x2223:
      // The value 0x85 stores a mode bit of 1 and block 5.
      s->regs[kBankLo + (address - 0x2220)] = value >> 7;
      s->regs[kBank + (address - 0x2220)] = value & 7;
      return;
    case 0x2224: s->regs[kBmaps] = value & 0x1F; return;
    case 0x2226: s->regs[kSbwe] = value >> 7; return;
    case 0x2228: s->regs[kBwpa] = value & 15; return;
    case 0x2229: s->regs[kSiwp] = value; return;
    default:
      if (address >= 0x2231 && address <= 0x2237) write_dma_shared(s, address, value);
      return;
  }
}

static void sa1_reg_write(Sa1* s, u16 address, u8 value) {
  if (address >= 0x2240 && address <= 0x224F) {
    s->regs[kBrf + (address - 0x2240)] = value;
    // The last byte of either half completes a row, so in type-2 mode that write triggers the
    // conversion.
    if ((address == 0x2247 || address == 0x224F) && s->regs[kDcntEnable] && s->regs[kDcntCc] &&
        !s->regs[kDcntCcType1])
      cc2_row(s);
    return;
  }
  switch (address) {
    case 0x2209:
      s->regs[kScntIrq] = value >> 7;
      s->regs[kScntIrqVec] = (value >> 6) & 1;
      s->regs[kScntNmiVec] = (value >> 4) & 1;
      s->regs[kScntMsg] = value & 15;
      if (value & 0x80) s->regs[kFlagS2c] = 1;
      return;
    case 0x220A:
      s->regs[kCieIrq] = value >> 7;
      s->regs[kCieTimer] = (value >> 6) & 1;
      s->regs[kCieDma] = (value >> 5) & 1;
      s->regs[kCieNmi] = (value >> 4) & 1;
      return;
    case 0x220B:
      if (value & 0x10) {
        s->regs[kFlagNmi] = 0;
        s->regs[kNmiTaken] = 0;
      }
      if (value & 0x20) s->regs[kFlagDma] = 0;
      if (value & 0x40) s->regs[kFlagTimer] = 0;
      if (value & 0x80) s->regs[kFlagC2s] = 0;
      return;
    case 0x220C: case 0x220D: case 0x220E: case 0x220F:
      s->regs[kSnv + (address - 0x220C)] = value;
      return;
    case 0x2210:
      s->regs[kTmcLinear] = value >> 7;
      s->regs[kTmcV] = (value >> 1) & 1;
      s->regs[kTmcH] = value & 1;
      return;
    // The written value is ignored; any write restarts both counters.
    case 0x2211:
      s->hCounter = 0;
      s->vCounter = 0;
      return;
    case 0x2212: case 0x2213: case 0x2214: case 0x2215:
      s->regs[kHcnt + (address - 0x2212)] = value;
      return;
    case 0x2225:
      // Bit 7 makes the SA-1's 6000-7FFF window address pixels instead of bytes. The main CPU's
      // window has its own block register at $2224.
      s->regs[kBmapBitmap] = value >> 7;
      s->regs[kBmap] = value & 0x7F;
      return;
    case 0x2227: s->regs[kCbwe] = value >> 7; return;
    case 0x222A: s->regs[kCiwp] = value; return;
    case 0x2230:
      s->regs[kDcntEnable] = value >> 7;
      s->regs[kDcntPriority] = (value >> 6) & 1;
      s->regs[kDcntCc] = (value >> 5) & 1;
      s->regs[kDcntCcType1] = (value >> 4) & 1;
      s->regs[kDcntDest] = (value >> 2) & 1;
      s->regs[kDcntSrc] = value & 3;
      // Disabling DMA returns type 2 to its first line, so the next picture starts in the buffer's
      // first tile.
      if (!(value & 0x80)) s->ccLine = 0;
      return;
    case 0x2238: set_byte(s, kDtc, 0, value); return;
    case 0x2239: set_byte(s, kDtc, 1, value); return;
    case 0x223F: s->regs[kBbf] = value >> 7; return;
    case 0x2250:
      s->regs[kMcntSum] = (value >> 1) & 1;
      s->regs[kMcntDiv] = value & 1;
      // Choosing sum mode clears the accumulator, so a program starts a new series by writing this
      // register.
      if (value & 2) wr64(s, kMr, 0);
      return;
    case 0x2251: set_byte(s, kMa, 0, value); return;
    case 0x2252: set_byte(s, kMa, 1, value); return;
    case 0x2253: set_byte(s, kMb, 0, value); return;
    case 0x2254:
      set_byte(s, kMb, 1, value);
      arith_run(s);
      return;
    case 0x2258:
      s->regs[kVbdAuto] = value >> 7;
      // A width code of zero means 16 bits, so the stored width runs from 1 to 16.
      s->regs[kVbdWidth] = (value & 15) == 0 ? 16 : (value & 15);
      // In manual mode this write itself consumes bits, using the width just stored. In automatic
      // mode the read of $230D does it.
      if (!(value & 0x80)) vb_advance(s);
      return;
    case 0x2259: set_byte(s, kVda, 0, value); return;
    case 0x225A: set_byte(s, kVda, 1, value); return;
    case 0x225B:
      set_byte(s, kVda, 2, value);
      // The high address byte must be written last, since it also restarts the stream at bit 0.
      s->regs[kVbOffset] = 0;
      return;
    default:
      if (address >= 0x2231 && address <= 0x2237) write_dma_shared(s, address, value);
      return;
  }
}

static u8 sa1_reg_read(Sa1* s, u16 address) {
  switch (address) {
    case 0x2301:
      return (u8)(s->regs[kFlagC2s] << 7 | s->regs[kFlagTimer] << 6 | s->regs[kFlagDma] << 5 |
                  s->regs[kFlagNmi] << 4 | (s->regs[kCcntMsg] & 15));
    // Reading the low H byte captures both counters, and the next three registers return that
    // capture. A program must start here to get four bytes from the same moment. H is given in
    // units of four cycles, 0 to 340 in the normal mode.
    case 0x2302:
      wr16(s, kHcr, (u16)(s->hCounter / 4));
      wr16(s, kVcr, s->vCounter);
      return s->regs[kHcr];
    case 0x2303: return s->regs[kHcr + 1];
    case 0x2304: return s->regs[kVcr];
    case 0x2305: return s->regs[kVcr + 1];
    case 0x2306: case 0x2307: case 0x2308: case 0x2309: case 0x230A:
      return s->regs[kMr + (address - 0x2306)];
    case 0x230B: return (u8)(s->regs[kOf] << 7);
    case 0x230C: return (u8)vb_value(s);
    // The low byte at $230C leaves the stream in place, so it must be read before this one, which
    // moves on in automatic mode.
    case 0x230D: {
      u8 v = (u8)(vb_value(s) >> 8);
      if (s->regs[kVbdAuto]) vb_advance(s);
      return v;
    }
    default:
      return 0xFF;
  }
}

// ---------------------------------------------------------------------------
// Main-CPU side

u8 sa1_cpu_read(Sa1* s, u8 bank, u16 address, u8 openBus) {
  if (s == nullptr) return openBus;
  s->latch = openBus;
  u8 v = openBus;
  // $2300 is the one register the main CPU can read here; the others in the range return the open
  // bus value.
  if (!(bank & 0x40) && address >= 0x2200 && address <= 0x23FF) {
    if (address == 0x2300)
      v = (u8)(s->regs[kFlagS2c] << 7 | s->regs[kScntIrqVec] << 6 | s->regs[kFlagCc] << 5 |
               s->regs[kScntNmiVec] << 4 | (s->regs[kScntMsg] & 15));
  } else if (!(bank & 0x40) && address >= 0x3000 && address <= 0x37FF) {
    v = s->iram[address & 0x7FF];
  } else if (!(bank & 0x40) && address >= 0x6000 && address <= 0x7FFF) {
    u32 d = (u32)s->regs[kBmaps] * 0x2000 + (address & 0x1FFF);
    // While type-1 conversion is active, reads in both BW-RAM windows go through it, and such a
    // read may write I-RAM.
    v = s->cc1Active ? cc1_read(s, d, openBus) : bw_read(s, d, openBus);
  } else if (bank >= 0x40 && bank <= 0x4F) {
    u32 d = (u32)(bank & 0x0F) * 0x10000 + address;
    v = s->cc1Active ? cc1_read(s, d, openBus) : bw_read(s, d, openBus);
  } else {
    v = rom_read(s, (u32)bank << 16 | address, openBus);
  }
  s->latch = v;
  return v;
}

void sa1_cpu_write(Sa1* s, u8 bank, u16 address, u8 value) {
  if (s == nullptr) return;
  s->latch = value;
  if (!(bank & 0x40) && address >= 0x2200 && address <= 0x23FF) {
    cpu_reg_write(s, address, value);
  } else if (!(bank & 0x40) && address >= 0x3000 && address <= 0x37FF) {
    // Each bit of the mask opens one 256-byte page: a write to $3200 needs bit 2. A refused write
    // still updates the latch.
    if (s->regs[kSiwp] >> ((address >> 8) & 7) & 1) s->iram[address & 0x7FF] = value;
  } else if (!(bank & 0x40) && address >= 0x6000 && address <= 0x7FFF) {
    bw_write(s, (u32)s->regs[kBmaps] * 0x2000 + (address & 0x1FFF), value);
  } else if (bank >= 0x40 && bank <= 0x4F) {
    bw_write(s, (u32)(bank & 0x0F) * 0x10000 + address, value);
  }
}

// Gives direct access to the byte a read would find, without touching the latch or running a
// conversion. The pointer holds for the current block registers, and BW-RAM may wrap right after
// it, so it does not promise a contiguous range.
const u8* sa1_cpu_memory_ptr(Sa1* s, u8 bank, u16 address) {
  if (s == nullptr) return nullptr;
  if (!(bank & 0x40) && address >= 0x3000 && address <= 0x37FF) return s->iram + (address & 0x7FF);
  if (!(bank & 0x40) && address >= 0x6000 && address <= 0x7FFF)
    return has_bwram(s) ? s->bwram + bw_index(s, (u32)s->regs[kBmaps] * 0x2000 + (address & 0x1FFF)) : nullptr;
  if (bank >= 0x40 && bank <= 0x4F)
    return has_bwram(s) ? s->bwram + bw_index(s, (u32)(bank & 0x0F) * 0x10000 + address) : nullptr;
  u32 a24 = (u32)bank << 16 | address;
  u16 vec;
  // A replaced vector lives in the registers and not in ROM, so there is no ROM address to hand
  // out.
  if (vector_overridden(s, a24, &vec)) return nullptr;
  i64 off = rom_offset(s, a24);
  return off < 0 ? nullptr : s->rom + off;
}

// ---------------------------------------------------------------------------
// SA-1 side

u8 sa1_bus_read(Sa1* s, u32 a24) {
  a24 &= 0xFFFFFF;
  u8 bank = (u8)(a24 >> 16);
  u16 address = (u16)a24;
  u8 v;
  // While a step delivers an interrupt, the vector addresses of native and emulation mode answer
  // from the registers: CNV for NMI, CIV for IRQ. Outside such a step the same addresses read
  // normally.
  if (s->taking && bank == 0 &&
      (address == 0xFFEA || address == 0xFFEB || address == 0xFFEE || address == 0xFFEF || address == 0xFFFA ||
       address == 0xFFFB || address == 0xFFFE || address == 0xFFFF)) {
    u16 vec = rd16(s, s->taking == 1 ? kCnv : kCiv);
    v = (address & 1) ? (u8)(vec >> 8) : (u8)vec;
  } else if (!(bank & 0x40) && address >= 0x2200 && address <= 0x23FF) {
    v = sa1_reg_read(s, address);
  } else if (!(bank & 0x40) && (address < 0x0800 || (address >= 0x3000 && address <= 0x37FF))) {
    v = s->iram[address & 0x7FF];
  } else if (!(bank & 0x40) && address >= 0x6000 && address <= 0x7FFF) {
    // A BW-RAM access costs one extra SA-1 cycle, collected in s->wait.
    s->wait++;
    // With the bitmap bit set this offset is a pixel number, so one 8 KB window covers 4 KB of RAM
    // at 4 bits and 2 KB at 2 bits.
    u32 off = (u32)s->regs[kBmap] * 0x2000 + (address & 0x1FFF);
    v = s->regs[kBmapBitmap] ? bitmap_read(s, off) : bw_read(s, off, s->latch);
  } else if (bank >= 0x40 && bank <= 0x5F) {
    s->wait++;
    v = bw_read(s, a24 - 0x400000, s->latch);
  } else if (bank >= 0x60 && bank <= 0x6F) {
    s->wait++;
    v = bitmap_read(s, a24 - 0x600000);
  } else {
    // Both processors share the ROM, so the SA-1 waits when the main CPU's last reported address
    // lies in a ROM window. The result depends on sa1_set_cpu_bus_address being kept current.
    if (rom_window(s->cpuBusAddress)) s->wait++;
    v = rom_read(s, a24, s->latch);
  }
  s->latch = v;
  return v;
}

void sa1_bus_write(Sa1* s, u32 a24, u8 value) {
  a24 &= 0xFFFFFF;
  u8 bank = (u8)(a24 >> 16);
  u16 address = (u16)a24;
  s->latch = value;
  if (!(bank & 0x40) && address >= 0x2200 && address <= 0x23FF) {
    sa1_reg_write(s, address, value);
  } else if (!(bank & 0x40) && (address < 0x0800 || (address >= 0x3000 && address <= 0x37FF))) {
    // The page mask from $222A applies to both I-RAM locations, 0000-07FF and 3000-37FF.
    if (s->regs[kCiwp] >> ((address >> 8) & 7) & 1) s->iram[address & 0x7FF] = value;
  } else if (!(bank & 0x40) && address >= 0x6000 && address <= 0x7FFF) {
    s->wait++;
    u32 off = (u32)s->regs[kBmap] * 0x2000 + (address & 0x1FFF);
    if (s->regs[kBmapBitmap])
      bitmap_write(s, off, value);
    else
      bw_write(s, off, value);
  } else if (bank >= 0x40 && bank <= 0x5F) {
    s->wait++;
    bw_write(s, a24 - 0x400000, value);
  } else if (bank >= 0x60 && bank <= 0x6F) {
    s->wait++;
    bitmap_write(s, a24 - 0x600000, value);
  }
}

static u8 interp_read(void* user, u32 a24) { return sa1_bus_read((Sa1*)user, a24); }
static void interp_write(void* user, u32 a24, u8 value) { sa1_bus_write((Sa1*)user, a24, value); }

// ---------------------------------------------------------------------------
// Lifecycle

Sa1* sa1_create(u8* rom, i32 romSize, u8* ram, i32 ramSize) {
  // The zeroed record starts without an observer. The ROM and RAM are borrowed: sa1_destroy frees
  // the interpreter and the record but not these buffers, which must outlive the record.
  Sa1* s = (Sa1*)std::calloc(1, sizeof(Sa1));
  if (s == nullptr) return nullptr;
  s->rom = rom;
  // A null pointer or a size that is not positive becomes size 0, which the access helpers treat
  // as no memory fitted.
  s->romSize = rom != nullptr && romSize > 0 ? (u32)romSize : 0;
  s->bwram = ram;
  s->bwramSize = ram != nullptr && ramSize > 0 ? (u32)ramSize : 0;
  s->cpu = interp816_init(s, interp_read, interp_write);
  if (s->cpu == nullptr) {
    std::free(s);
    return nullptr;
  }
  interp816_set_brk_hook_enabled(s->cpu, false);
  interp816_set_runtime_scope(s->cpu, kInterp816ScopeSa1);
  sa1_reset(s);
  return s;
}

void sa1_destroy(Sa1* s) {
  if (s == nullptr) return;
  interp816_free(s->cpu);
  std::free(s);
}

// Clears registers, I-RAM and counters but keeps the BW-RAM contents, the attached buffers and the
// observer.
void sa1_reset(Sa1* s) {
  if (s == nullptr) return;
  std::memset(s->regs, 0, sizeof s->regs);
  std::memset(s->iram, 0, sizeof s->iram);
  s->taking = 0;
  s->latch = 0xFF;
  interp816_reset(s->cpu);
  interp816_set_brk_hook_enabled(s->cpu, false);
  // The chip comes up held: sa1_sync moves just the clock and timer until the main CPU clears bit
  // 5 of $2200.
  s->regs[kCcntReset] = 1;
  for (int i = 0; i < 4; i++) s->regs[kBank + i] = (u8)i;
  s->regs[kBwpa] = 15;
  s->regs[kVbdWidth] = 16;
  s->clock = 0;
  s->instructions = 0;
  s->hCounter = 0;
  s->vCounter = 0;
  s->ccLine = 0;
  s->cc1Active = 0;
  s->wait = 0;
  s->cpuBusAddress = 0;
  s->adoptClock = 1;
}

// ---------------------------------------------------------------------------
// Execution

void sa1_set_cpu_bus_address(Sa1* s, u32 address24) {
  if (s != nullptr) s->cpuBusAddress = address24 & 0xFFFFFF;
}

bool sa1_cpu_irq_pending(Sa1* s) {
  if (s == nullptr) return false;
  return (s->regs[kSieIrq] && s->regs[kFlagS2c]) || (s->regs[kSieCc] && s->regs[kFlagCc]);
}

// Tells whether the coming step will execute the opcode at PC. A stopped chip, a sleeping one or
// one about to enter an interrupt will not, so reporting the address then would count it early or
// twice. A masked IRQ does wake a sleeping chip at PC.
static bool observer_hit(const Sa1* s) {
  const Interp816* c = s->cpu;
  if (c->stopped || c->nmi_pending) return false;
  if (c->waiting && !c->irq_pending) return false;
  if (!c->i && c->irq_pending) return false;
  u32 pc = (u32)c->PBR << 16 | c->PC;
  for (u64 i = 0; i < s->observedCount; i++)
    if (s->observed[i] == pc) return true;
  return false;
}

void sa1_sync(Sa1* s, u64 target) {
  if (s == nullptr) return;
  // The first sync after a reset or load may take over the console's clock and return without
  // running. A smaller gap to a nonzero clock is kept and run off as usual.
  if (s->adoptClock) {
    s->adoptClock = 0;
    u64 gap = target > s->clock ? target - s->clock : s->clock - target;
    if (s->clock == 0 || gap > kSa1ClockSlack) {
      s->clock = target;
      return;
    }
  }
  Interp816* c = s->cpu;
  // Opcodes are not split, so the clock may end beyond the target; the following sync then has
  // less to do or nothing.
  while (s->clock < target) {
    if (s->regs[kCcntReset] || s->regs[kCcntWait]) {
      // Held or waiting: only the clock and the timer move, two master cycles at a time.
      u64 owed = target - s->clock;
      // Rounds up to an even count, so 5 owed cycles become 6. The cap keeps the step within 32
      // bits and the counter sum in timer_advance from overflowing.
      u64 step = (owed + 1) & ~1ull;
      if (step > (1u << 30)) step = 1u << 30;
      s->clock += step;
      timer_advance(s, (u32)step);
      continue;
    }
    s->taking = 0;
    // NMI comes first and is delivered once per raise. The IRQ sources below are levels, requested
    // again at each step while flag and enable are both set, so a handler must acknowledge through
    // $220B.
    if (s->regs[kCieNmi] && s->regs[kFlagNmi] && !s->regs[kNmiTaken]) {
      s->taking = 1;
      s->regs[kNmiTaken] = 1;
      c->nmi_pending = 1;
    } else if ((s->regs[kCieTimer] && s->regs[kFlagTimer]) || (s->regs[kCieDma] && s->regs[kFlagDma]) ||
               (s->regs[kCieIrq] && s->regs[kFlagC2s])) {
      s->taking = 2;
      c->irq_pending = 1;
    } else if (c->irq_pending && !c->i) {
      s->taking = 2;  // an earlier request the interpreter takes now
    }
    s->wait = 0;
    if (s->observer != nullptr && observer_hit(s)) {
      Sa1ObserverEvent ev{};
      ev.pc24 = (u32)c->PBR << 16 | c->PC;
      ev.clock = s->clock;
      ev.iram = s->iram;
      ev.bwram = s->bwram;
      ev.iramSize = kSa1IramSize;
      ev.bwramSize = s->bwramSize;
      ev.x = c->X;
      s->observer(s->observerUser, &ev);
    }
    // Address and flags are taken before the opcode runs, because it can change all of them.
    u32 pc24 = (u32)c->PBR << 16 | c->PC;
    u8 m = c->m, x = c->x, e = c->e;
    int cycles = interp816_runOpcode(c);
    // At least one cycle is charged, so the clock moves and the loop ends.
    if (cycles < 1) cycles = 1;
    if (g_sa1_instruction_cost_sink) g_sa1_instruction_cost_sink(1, pc24, (u32)(x | m << 1), e, (u32)cycles);
    // One SA-1 cycle is two master cycles. A 3-cycle opcode with one wait costs 2 * (3 + 1) = 8; a
    // DMA it started is included through s->wait.
    u64 spent = 2ull * ((u64)cycles + s->wait);
    s->clock += spent;
    timer_advance(s, (u32)spent);
    s->instructions++;
    // Ends the vector substitution in sa1_bus_read for reads made outside a step.
    s->taking = 0;
  }
}

// A null callback removes the observer. Addresses are checked before anything is stored, so a
// refused call leaves the previous observer working.
bool sa1_set_observer(Sa1* s, const u32* addresses, u32 count, Sa1ObserverFn callback, void* user) {
  if (s == nullptr || count > 4) return false;
  if (callback == nullptr) {
    s->observer = nullptr;
    s->observerUser = nullptr;
    s->observedCount = 0;
    return true;
  }
  if (addresses == nullptr || count < 1) return false;
  for (u32 i = 0; i < count; i++)
    if (addresses[i] > 0xFFFFFF) return false;
  for (u32 i = 0; i < count; i++) s->observed[i] = addresses[i];
  s->observedCount = count;
  s->observerUser = user;
  s->observer = callback;
  return true;
}

u64 sa1_instructions_executed(Sa1* s) { return s ? s->instructions : 0; }
u64 sa1_master_clock(Sa1* s) { return s ? s->clock : 0; }

// ---------------------------------------------------------------------------
// Savestate

// A loaded register block must describe a state the chip can be in.
static bool regs_valid(const u8* r) {
  static const u8 kFlags[] = {kCcntIrq, kCcntWait, kCcntReset, kCcntNmi, kSieIrq, kSieCc, kNmiTaken, kScntIrq,
                              kScntIrqVec, kScntNmiVec, kCieIrq, kCieTimer, kCieDma, kCieNmi, kTmcLinear, kTmcV,
                              kTmcH, kBankLo, kBankLo + 1, kBankLo + 2, kBankLo + 3, kBmapBitmap, kSbwe, kCbwe,
                              kDcntEnable, kDcntPriority, kDcntCc, kDcntCcType1, kDcntDest, kCdmaEnd, kBbf,
                              kMcntSum, kMcntDiv, kOf, kVbdAuto, kFlagS2c, kFlagCc, kFlagC2s, kFlagTimer,
                              kFlagDma, kFlagNmi};
  // These bytes are shifted straight into status values and tested as conditions, so they must be
  // 0 or 1.
  for (u8 o : kFlags)
    if (r[o] > 1) return false;
  if (r[kCcntMsg] > 15 || r[kScntMsg] > 15) return false;
  for (int i = 0; i < 4; i++)
    if (r[kBank + i] > 7) return false;
  if (r[kBmaps] > 0x1F || r[kBmap] > 0x7F || r[kBwpa] > 15 || r[kDcntSrc] > 3) return false;
  if (r[kCdmaWidth] > 5 || r[kCdmaDepth] > 2) return false;
  if (r[kVbdWidth] < 1 || r[kVbdWidth] > 16 || r[kVbOffset] > 7) return false;
  auto u32at = [r](u32 o) { return (u32)r[o] | (u32)r[o + 1] << 8 | (u32)r[o + 2] << 16 | (u32)r[o + 3] << 24; };
  if (u32at(kDsa) > 0xFFFFFF || u32at(kDda) > 0xFFFFFF || u32at(kVda) > 0xFFFFFF) return false;
  if (u32at(kMr + 4) > 0xFF) return false;  // MR keeps 40 bits
  return true;
}

void sa1_saveload(Sa1* s, StateStream* stream) {
  if (s == nullptr || stream == nullptr) return;
  // The fields go out in the same order as the load below reads them, so a change to one list
  // needs the same change in the other. BW-RAM contents are not part of this block.
  if (state_saving(stream)) {
    interp816_saveload(s->cpu, stream);
    state_bytes(stream, s->regs, sizeof s->regs);
    state_bytes(stream, s->iram, sizeof s->iram);
    state_field(stream, &s->clock);
    state_field(stream, &s->instructions);
    state_field(stream, &s->hCounter);
    state_field(stream, &s->vCounter);
    state_field(stream, &s->ccLine);
    state_field(stream, &s->cc1Active);
    state_field(stream, &s->latch);
    state_field(stream, &s->taking);
    state_field(stream, &s->wait);
    state_field(stream, &s->cpuBusAddress);
    return;
  }
  // Load into a copy first so a refused block leaves the chip as it was.
  Interp816 cpu = *s->cpu;
  if (!interp816_saveload(&cpu, stream)) return;
  u8 regs[kSa1RegBlockSize];
  // One static buffer serves all calls, so loads must not overlap.
  static u8 iram[kSa1IramSize];
  u64 clock = 0, instructions = 0;
  u32 h = 0, wait = 0, bus = 0;
  u16 v = 0;
  u8 line = 0, cc1 = 0, latch = 0, taking = 0;
  state_bytes(stream, regs, sizeof regs);
  state_bytes(stream, iram, sizeof iram);
  state_field(stream, &clock);
  state_field(stream, &instructions);
  state_field(stream, &h);
  state_field(stream, &v);
  state_field(stream, &line);
  state_field(stream, &cc1);
  state_field(stream, &latch);
  state_field(stream, &taking);
  state_field(stream, &wait);
  state_field(stream, &bus);
  // Checked after the last field, so a stream that ran short at any point is refused before its
  // values are used.
  if (stream->failed) return;
  // The limits follow the timer mode in the loaded registers, not the mode the chip is in now.
  u32 len = regs[kTmcLinear] ? 2048 : 1364;
  u32 lines = regs[kTmcLinear] ? 512 : 262;
  if (!regs_valid(regs) || h >= len || v >= lines || line > 15 || cc1 > 1 || taking > 2 || wait > kSa1MaxWait ||
      bus > 0xFFFFFF) {
    RtlStateStreamFail(stream);
    return;
  }
  *s->cpu = cpu;
  std::memcpy(s->regs, regs, sizeof regs);
  std::memcpy(s->iram, iram, sizeof iram);
  s->clock = clock;
  s->instructions = instructions;
  s->hCounter = h;
  s->vCounter = v;
  s->ccLine = line;
  s->cc1Active = cc1;
  s->latch = latch;
  s->taking = taking;
  s->wait = wait;
  s->cpuBusAddress = bus;
  // The next sync compares the restored clock with the console's and decides which to keep.
  s->adoptClock = 1;
}
