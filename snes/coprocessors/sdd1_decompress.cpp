// S-DD1 decompressor: input manager, Golomb-code decoder, eight bit generators,
// probability estimation over a 33-state evolution table, the context model over
// bitplanes and the output logic. Pure: reads its input through the run's
// callback and writes only the caller's buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/coprocessors/sdd1.h"

namespace {

// code is the bit generator (0-7) that a context in this state draws from; mps and lps are the
// states that follow when a run ends without or with the less probable bit.
struct Evolution {
  u8 code, mps, lps;
};
// State 0 is the start and leads to 25 either way. States 25-32 are a quick climb, one code higher
// after each full run, until an lps exit or the end of the climb drops into the slower ladder
// 1-24. No entry leads back to 0, and state 24 holds itself on full runs.
constexpr Evolution kEvolution[33] = {
    {0, 25, 25}, {0, 2, 1},   {0, 3, 1},   {0, 4, 2},   {0, 5, 3},   {1, 6, 4},   {1, 7, 5},
    {1, 8, 6},   {1, 9, 7},   {2, 10, 8},  {2, 11, 9},  {2, 12, 10}, {2, 13, 11}, {3, 14, 12},
    {3, 15, 13}, {3, 16, 14}, {3, 17, 15}, {4, 18, 16}, {4, 19, 17}, {5, 20, 18}, {5, 21, 19},
    {6, 22, 20}, {6, 23, 21}, {7, 24, 22}, {7, 24, 23}, {0, 26, 1},  {1, 27, 2},  {2, 28, 4},
    {3, 29, 8},  {4, 30, 12}, {5, 31, 16}, {6, 32, 18}, {7, 24, 22},
};

struct RunCountTable {
  u8 v[256];
  constexpr RunCountTable() : v() {
    // Entry 0 stays 0; the search for the highest set bit below would never find one for it.
    for (int i = 1; i < 256; i++) {
      int k = 7;
      while (!(i >> k & 1)) k--;
      // Below the marker bit k, the remaining k bits are inverted and then reversed to give the
      // run length. Example: i=6 (binary 110) has k=2 and low bits 10, inverted to 01 and reversed
      // to 10, so the run is 2.
      int low = ~i & ((1 << k) - 1), r = 0;
      for (int b = 0; b < k; b++) r |= ((low >> b) & 1) << (k - 1 - b);
      v[i] = (u8)r;
    }
  }
};
constexpr RunCountTable kRunCountTable;

// Per-bit trace lines, with OSTRELVANE_SDD1_DEBUG set (no limit).
bool s_trace = false;

// bitCount is the number of bits already used in the current byte. A leading 0 is a complete
// codeword of one bit; a leading 1 is followed by k more bits, which may reach into the next byte.
// Example: bitCount 4, k=2, bytes $0D $80 give cw=$D8 and leave bitCount at 7.
u8 get_codeword(Sdd1Decoder* d, u8 k) {
  u8 byte0 = d->input(d->context, d->bytePosition);
  u8 cw = (u8)(byte0 << d->bitCount);
  if (s_trace)
    std::fprintf(stderr, "[SDD1_GCR_DEBUG] byte_ptr=%u byte0=%02X bit_count=%u code_len=%u codeword_partial=%02X\n",
                 d->bytePosition, byte0, d->bitCount, k, cw);
  d->bitCount++;
  if (cw & 0x80) {
    u8 byte1 = d->input(d->context, (d->bytePosition + 1) & 0xFFFFFF);
    cw |= (u8)(byte1 >> (9 - d->bitCount));
    d->bitCount = (u8)(d->bitCount + k);
    if (s_trace)
      std::fprintf(stderr, "[SDD1_GCR] byte0=%02X byte1=%02X bit_count=%u code_len=%u codeword=%02X ESCAPE\n", byte0,
                   byte1, d->bitCount, k, cw);
  } else if (s_trace) {
    std::fprintf(stderr, "[SDD1_GCR] byte0=%02X bit_count=%u code_len=%u codeword=%02X\n", byte0, d->bitCount, k, cw);
  }
  // At most 7+1+7=15 bits are counted here, so advancing one byte is enough.
  if (d->bitCount >= 8) {
    d->bytePosition = (d->bytePosition + 1) & 0xFFFFFF;
    d->bitCount &= 7;
  }
  return cw;
}

// Bit generator k: one raw bit, and whether its run ended.
u8 bit_generator(Sdd1Decoder* d, u8 k, bool* endOfRun) {
  // A new codeword is needed only when the previous run of generator k is used up. The run belongs
  // to the generator, not to a context, so contexts whose states share a code also share its run.
  bool fetch = d->mpsCount[k] == 0 && d->lpsIndicator[k] == 0;
  if (s_trace)
    std::fprintf(stderr, "[SDD1_BG_PRE] code_num=%u MPScount(BEFORE)=%u LPSind(BEFORE)=%u will_call_getRunCount=%u\n", k,
                 d->mpsCount[k], d->lpsIndicator[k], fetch ? 1u : 0u);
  if (fetch) {
    u8 cw = get_codeword(d, k);
    if (cw & 0x80) {
      d->lpsIndicator[k] = 1;
      // The shift leaves the marker and its k bits as the index. Example: cw=$D8 with k=2 gives
      // index 6 and a count of 2, so the generator delivers 0, 0, 1.
      d->mpsCount[k] = kRunCountTable.v[cw >> (7 - k)];
      if (s_trace)
        std::fprintf(stderr, "[SDD1_GRC] code_num=%u codeword=%02X -> LPSind=1 MPScount=%u (table_idx=%u)\n", k, cw,
                     d->mpsCount[k], (unsigned)(cw >> (7 - k)));
    } else {
      // A leading 0 stands for a full run of 2^k zeros with no 1 after it, at most 128.
      d->mpsCount[k] = (u8)(1u << k);
      if (s_trace)
        std::fprintf(stderr, "[SDD1_GRC] code_num=%u codeword=%02X -> LPSind=0 MPScount=%u\n", k, cw, d->mpsCount[k]);
    }
    if (s_trace)
      std::fprintf(stderr, "[SDD1_BG_MID] code_num=%u MPScount(AFTER)=%u LPSind(AFTER)=%u\n", k, d->mpsCount[k],
                   d->lpsIndicator[k]);
  }
  u8 bit;
  if (d->mpsCount[k] > 0) {
    bit = 0;
    d->mpsCount[k]--;
  } else {
    bit = 1;
    d->lpsIndicator[k] = 0;
  }
  *endOfRun = d->mpsCount[k] == 0 && d->lpsIndicator[k] == 0;
  if (s_trace) {
    std::fprintf(stderr, "[SDD1_BG_POST] code_num=%u MPScount=%u LPSind=%u -> bit=%u\n", k, d->mpsCount[k],
                 d->lpsIndicator[k], bit);
    std::fprintf(stderr, "[SDD1_BG] code_num=%u MPScount=%u LPSind=%u -> bit=%u endOfRun=%u\n", k, d->mpsCount[k],
                 d->lpsIndicator[k], bit, *endOfRun ? 1u : 0u);
  }
  return bit;
}

// The raw bit says whether the guess was wrong, so XOR with the context's probable bit gives the
// real one. The state moves only when a run ends. mps is read beforehand, so a flip affects later
// bits only: in state 0 with mps 0, a raw 1 returns 1, sets mps to 1 and moves to state 25.
u8 estimate(Sdd1Decoder* d, u8 context) {
  u8 status = d->contextStatus[context];
  u8 mps = d->contextMps[context];
  bool end;
  u8 code = kEvolution[status].code;
  u8 raw = bit_generator(d, code, &end);
  if (s_trace)
    std::fprintf(stderr, "[SDD1_PEM] context=%u currStatus=%u code_num=%u currentMPS=%u bit=%u endOfRun=%u\n", context,
                 status, code, mps, raw, end ? 1u : 0u);
  if (end) {
    if (raw) {
      if (status < 2) d->contextMps[context] = mps ^ 1;
      d->contextStatus[context] = kEvolution[status].lps;
    } else {
      d->contextStatus[context] = kEvolution[status].mps;
    }
  }
  return raw ^ mps;
}

}  // namespace

const u8 kSdd1RunCount[256] = {
#define R(i) kRunCountTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// input and context must be set before this call, because the header byte is read here. Its top
// two bits choose the bitplane order and the next two the context shape.
void sdd1_prepare(Sdd1Decoder* d, u32 start) {
  s_trace = sdd1_debug_enabled();
  d->bytePosition = start & 0xFFFFFF;
  u8 first = d->input(d->context, d->bytePosition);
  d->bitplanesInfo = first & 0xC0;
  d->contextBitsInfo = first & 0x30;
  // sdd1_cm_getBit steps the plane before using it, so these values are one step behind and the
  // first bit lands in plane 0. Example for $40: 7^1=6, then (6+2)&7=0.
  static const u8 kFirstPlane[4] = {1, 7, 3, 0};
  d->currentBitplane = kFirstPlane[first >> 6];
  // The low four bits of the header byte already belong to the first codeword.
  d->bitCount = 4;
  d->bitNumber = 0;
  std::memset(d->mpsCount, 0, sizeof d->mpsCount);
  std::memset(d->lpsIndicator, 0, sizeof d->lpsIndicator);
  std::memset(d->contextStatus, 0, sizeof d->contextStatus);
  std::memset(d->contextMps, 0, sizeof d->contextMps);
  std::memset(d->previousBits, 0, sizeof d->previousBits);
}

u8 sdd1_cm_getBit(Sdd1Decoder* d) {
  switch (d->bitplanesInfo) {
    case 0x00:
      d->currentBitplane ^= 1;
      break;
    case 0x40:
      d->currentBitplane ^= 1;
      // After 128 bits, 16 bytes of output, the plane pair changes: here 0/1, 2/3, 4/5, 6/7 and
      // round again, in the next case only between 0/1 and 2/3. The 16-bit bitNumber wraps at a
      // multiple of 128, so the rhythm holds.
      if ((d->bitNumber & 0x7F) == 0) d->currentBitplane = (u8)((d->currentBitplane + 2) & 7);
      break;
    case 0x80:
      d->currentBitplane ^= 1;
      if ((d->bitNumber & 0x7F) == 0) d->currentBitplane ^= 2;
      break;
    default:
      d->currentBitplane = d->bitNumber & 7;
      break;
  }
  // Each plane has its own history with the newest bit in bit 0. Bits 6-8 are the bits decoded 7
  // to 9 steps ago, which in 8-pixel rows are the neighbours in the row above. With the plane's
  // parity in bit 4 the context stays within 0-31. Example: plane 1, h=$141, shape $00 gives
  // $10|$0A|$01=27.
  u16& h = d->previousBits[d->currentBitplane];
  u8 context = (u8)((d->currentBitplane & 1) << 4);
  switch (d->contextBitsInfo) {
    case 0x00: context |= (u8)(((h & 0x1C0) >> 5) | (h & 1)); break;
    case 0x10: context |= (u8)(((h & 0x180) >> 5) | (h & 1)); break;
    case 0x20: context |= (u8)(((h & 0xC0) >> 5) | (h & 1)); break;
    default: context |= (u8)(((h & 0x180) >> 5) | (h & 3)); break;
  }
  u8 bit = estimate(d, context);
  if (s_trace)
    std::fprintf(stderr,
                 "[SDD1_CM] bitplane_type=%02X contextBitsInfo=%02X bit_number=%u currBitplane=%u currContext=%u -> "
                 "bit=%u\n",
                 d->bitplanesInfo, d->contextBitsInfo, d->bitNumber, d->currentBitplane, context, bit);
  // The history changes only after the estimate, since the context must be built from earlier
  // bits.
  h = (u16)(h << 1 | bit);
  d->bitNumber++;
  return bit;
}

void sdd1_ol_launch(Sdd1Decoder* d, u8* out) {
  u32 length = d->length == 0 ? 65536 : d->length;
  if (d->bitplanesInfo == 0xC0) {
    for (u32 i = 0; i < length; i++) {
      u8 v = 0;
      // Bit number modulo 8 is the plane in this mode, so plane b supplies bit b and the byte
      // fills from the lowest bit up.
      for (int b = 0; b < 8; b++) v |= (u8)(sdd1_cm_getBit(d) << b);
      out[i] = v;
    }
    return;
  }
  // The other modes alternate between two planes, so two bytes are built together from the highest
  // bit down. With an odd length the last second byte is decoded but not stored: length 3 writes
  // out[0] to out[2].
  for (u32 i = 0; i < length; i += 2) {
    u8 a = 0, b = 0;
    for (u8 mask = 0x80; mask; mask >>= 1) {
      if (sdd1_cm_getBit(d)) a |= mask;
      if (sdd1_cm_getBit(d)) b |= mask;
    }
    out[i] = a;
    if (i + 1 < length) out[i + 1] = b;
  }
}

u8 sdd1_read_from_stream(void* sdd1, u32 position) { return sdd1_mmc_read((Sdd1*)sdd1, position & 0xFFFFFF); }

namespace {
struct Buffer {
  const u8* data;
  u32 size;
};
u8 read_buffer(void* context, u32 position) {
  const Buffer* b = (const Buffer*)context;
  return position < b->size ? b->data[position] : 0;
}
}  // namespace

// There is no size to check here, so the buffer must cover everything the decoder reads, including
// the following byte that get_codeword fetches after a leading 1.
u8 sdd1_read_from_buf(void* buffer, u32 position) { return ((const u8*)buffer)[position]; }

void sdd1_decompress(u8* output, const u8* compressed, u32 length) {
  if (output == nullptr || compressed == nullptr) return;
  Sdd1Decoder d{};
  d.input = sdd1_read_from_buf;
  d.context = (void*)compressed;
  // Lengths of 0 and 65536 both produce 65536 bytes, and output must have room for them.
  d.length = length & 0xFFFF;
  sdd1_prepare(&d, 0);
  sdd1_ol_launch(&d, output);
  static int s_lines = 0;
  if (sdd1_debug_enabled() && s_lines < 10) {
    s_lines++;
    u32 n = length == 0 ? 65536 : length;
    std::fprintf(stderr, "[SDD1_DECOMP_TEST] len=%d first16: ", (int)length);
    for (u32 i = 0; i < n && i < 16; i++) std::fprintf(stderr, "%02X ", output[i]);
    std::fprintf(stderr, "\n");
  }
}

u32 sdd1_decompress_to_buf(Sdd1* sdd1, u32 address24, u32 request, u8* output, u32 capacity) {
  if (sdd1 == nullptr || sdd1->rom == nullptr || output == nullptr || request == 0 || capacity == 0) return 0;
  u32 n = request < capacity ? request : capacity;
  // A single run is capped at 65535 here, and a request of 0 has already returned 0 rather than
  // meaning 65536. Example: a request of 70000 with ample capacity returns 65535.
  if (n > 65535) n = 65535;
  Sdd1Decoder d{};
  d.input = sdd1_read_from_stream;
  d.context = sdd1;
  d.length = n;
  sdd1_prepare(&d, address24);
  sdd1_ol_launch(&d, output);
  return n;
}

u32 sdd1_test_decompress(Sdd1* sdd1, u32 address24, u32 request, u8* output, u32 capacity) {
  if (sdd1 == nullptr || sdd1->rom == nullptr || output == nullptr || request == 0 || capacity == 0) return 0;
  u32 offset = sdd1_mmc_offset(sdd1, address24);
  if (offset == kSdd1Unmapped) return 0;
  u32 n = request < capacity ? request : capacity;
  // The extra 256 bytes allow for compressed data somewhat longer than its output. Whatever lies
  // past the end of the ROM stays 0 from calloc.
  u32 copy = n + 256;
  u8* tmp = (u8*)std::calloc(copy, 1);
  if (tmp == nullptr) return 0;
  // The copy is linear from the mapped offset, so it ignores the bank registers at a 1 MiB
  // boundary, where sdd1_decompress_to_buf would follow them.
  for (u32 i = 0; i < copy && offset + i < sdd1->romSize; i++) tmp[i] = sdd1->rom[offset + i];
  u32 produced = n > 65535 ? 65535 : n;
  Buffer b{tmp, copy};
  Sdd1Decoder d{};
  d.input = read_buffer;
  d.context = &b;
  d.length = produced;
  sdd1_prepare(&d, 0);
  sdd1_ol_launch(&d, output);
  std::free(tmp);
  return produced;
}
