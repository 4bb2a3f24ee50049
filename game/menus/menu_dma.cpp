// The native menu upload: the routine at $00:89A7 asks the NMI handler for one
// DMA (source $08-$0A, VRAM word address $028A, byte count $028C) and waits at
// $00:89AC until it is done. For the known uploads, with the screen blanked and
// the DMA unit idle, the transfer is made at once through the console's own DMA
// registers, either at the routine's top or, for the blank tiles, from the wait
// loop. Also the call-chain tests the menu paths share.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/menus/menu_natives.h"
#include "game/natives/contract_digests.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// The full 1 MiB image size. The service and the door test refuse an image of another size before
// they use fixed offsets into it.
constexpr u32 kRomSize = 0x100000;

// The spans, in the order of the indexes below.
const char* const kSpans[] = {
    "menu_dma.routine",       "menu_dma.common_a",      "menu_dma.common_b",    "menu_dma.common_c",
    "menu_dma.common_d",      "menu_dma.common_e",      "menu_dma.common_f",    "menu_dma.blank_fill",
    "menu.tile_caller",   "menu_dma.frame_fill",    "menu_dma.decode_caller", "menu_dma.graphics_set0",
    "menu_dma.graphics_set9", "menu_dma.door_loader",   "menu_dma.door_call",
};
// Indexes into kSpans. The assert below compares the number of entries but not their order, so a
// span has to be moved or inserted at the same place in both lists.
enum Span : u32 {
  kCommonFirst = 0,
  kCommonCount = 7,
  kBlankFill = 7,
  kTileCaller,
  kFrameFill,
  kDecodeCaller,
  kGraphicsSet0,
  kGraphicsSet9,
  kDoorLoader,
  kDoorCall,
  kSpanCount
};
static_assert(sizeof kSpans / sizeof kSpans[0] == kSpanCount);
ContractDigests digests = {kSpans, kSpanCount};

// The door transition's calls: store $FF into $100E, long-call $01:8703 and
// return; JSR $8772; JSR $C7F6; load $1B (and $1C) then long-call $00:80B9.
const u8 kDoorStore[10] = {0xA9, 0xFF, 0x8D, 0x0E, 0x10, 0x22, 0x03, 0x87, 0x01, 0x60};
const u8 kDoorJsrA[3] = {0x20, 0x72, 0x87};
const u8 kDoorJsrB[3] = {0x20, 0xF6, 0xC7};
const u8 kDoorLoad1B[6] = {0xA9, 0x1B, 0x22, 0xB9, 0x80, 0x00};
const u8 kDoorLoad1C[6] = {0xA9, 0x1C, 0x22, 0xB9, 0x80, 0x00};

u8 stack_at(const u8* wram, u32 position) { return zorvek_stack_byte(wram, position); }
u16 word_at(const u8* wram, u32 position) { return zorvek_stack_word(wram, position); }
u32 long_at(const u8* wram, u32 position) { return zorvek_stack_long(wram, position); }
// Low byte first. Unlike the stack helpers this does not wrap the address, so address + 1 must lie
// inside the work RAM.
u16 wram16(const u8* wram, u32 address) { return (u16)(wram[address] | wram[address + 1] << 8); }

// The bound is the constant kRomSize, not the size of the buffer passed in, so callers must have
// checked the image size first.
bool rom_holds(const u8* rom, u32 offset, const u8* bytes, u32 n) {
  return offset + n <= kRomSize && std::memcmp(rom + offset, bytes, n) == 0;
}

// The two values of $100E allowed here match the two owners ZorvekMenuCallChain tells apart: 0 for
// the menu, $FF for the door transition.
bool game_mode_ok(const u8* wram) {
  return (wram[0x023D] & 0x80) && wram[0x0275] == 0x81 && (wram[0x100E] == 0 || wram[0x100E] == 0xFF);
}

bool spans_hold(const u8* rom, u32 size, const u32* spans, u32 n) {
  for (u32 i = 0; i < n; i++)
    if (!contract_digest_holds(&digests, spans[i], rom, size)) return false;
  return true;
}

// The code every upload relies on.
bool common_spans_hold(const u8* rom, u32 size) {
  const u32 common[] = {0, 1, 2, 3, 4, 5, 6};
  static_assert(sizeof common / sizeof common[0] == kCommonCount && kCommonFirst == 0);
  return spans_hold(rom, size, common, kCommonCount);
}

bool words_are(const u8* wram, u32 first, u32 words, u16 value) {
  for (u32 i = 0; i < words; i++)
    if (wram16(wram, first + 2 * i) != value) return false;
  return true;
}

// One decoded-graphics chain: the stack above S, the chunks and the spans.
struct Chain {
  // Chosen with chain_at so that the seven bytes the call-chain test reads stay in page $01: in
  // the first row $01E8 + 17 + 6 = $01FF.
  u32 s_max;          // highest S it is known at
  u32 at6;            // stacked address at S+6
  u32 second;         // stacked address (long) or 16-bit value at `second_at`
  u32 second_at;
  bool second_long;
  u16 words[2];       // further 16-bit values (0 = none) at words_at
  u32 words_at[2];
  u32 chain_at;       // menu call chain
  // L is the index of the final chunk and T the byte length of all chunks together: 7936 bytes are
  // one chunk of 4096 and a final one of 3840, so L is 1.
  u32 last;           // L
  u32 total;          // T
  // A VRAM word address. Each full chunk of 4096 bytes moves it on by $800 words.
  u16 vram;           // G
  u32 spans[4];
  u32 span_count;
};
// The last two rows share their outer stack and differ in the value at S+9, which is what tells
// the two jobs apart along with their length and VRAM address. Their span count of 0 skips the
// digest test in chain_holds.
const Chain kChains[] = {
    {0x01E8, 0x0094E3, 0x0097EB, 11, true, {0, 0}, {0, 0}, 17, 1, 7936, 0x6000,
     {kDecodeCaller, kGraphicsSet9, kDoorLoader, kDoorCall}, 4},
    {0x01E7, 0x0094E3, 0x018898, 11, true, {0x87D5, 0x8732}, {14, 16}, 18, 0, 512, 0x4300,
     {kDecodeCaller, kGraphicsSet0}, 2},
    {0x01E9, 0x0188DF, 0x887D, 9, false, {0x87D5, 0x8732}, {11, 13}, 15, 3, 14272, 0x0000, {}, 0},
    {0x01E9, 0x0188DF, 0x8892, 9, false, {0x87D5, 0x8732}, {11, 13}, 15, 2, 10752, 0x4400, {}, 0},
};

// Matches the stack above S against one row. S points at the free byte below the stack, so S+1 to
// S+3 hold the upload's own return address, which known_upload has already compared.
bool chain_holds(const Chain& c, const u8* rom, u32 size, const u8* wram, u16 s) {
  if (s > c.s_max || long_at(wram, s + 6u) != c.at6) return false;
  if (c.second_long ? long_at(wram, s + c.second_at) != c.second : word_at(wram, s + c.second_at) != c.second)
    return false;
  for (u32 i = 0; i < 2; i++)
    if (c.words[i] && word_at(wram, s + c.words_at[i]) != c.words[i]) return false;
  if (c.span_count && !spans_hold(rom, size, c.spans, c.span_count)) return false;
  return ZorvekMenuCallChain(rom, size, wram, (u16)(s + c.chain_at));
}

// Whether the pending upload is one of the known ones.
bool known_upload(const u8* rom, u32 size, const u8* wram, u16 s, u32 entry_pc) {
  const u32 source = (u32)wram[0x0A] << 16 | wram16(wram, 0x08);
  const u16 dest = wram16(wram, 0x028A), bytes = wram16(wram, 0x028C), queue = wram16(wram, 0x0238);
  if (source == 0x7E3000) {  // the blank tiles, only from the wait loop
    // 1024 words are the $0800 bytes being sent. The stacked long at S+1 and word at S+4 end at
    // S+5, so the call chain starts at S+6.
    if (entry_pc != kMenuDmaPoll || long_at(wram, s + 1u) != 0x018AF5 || word_at(wram, s + 4u) != 0x8743 ||
        dest != 0x3C00 || bytes != 0x0800 || queue != 0x0400 || !words_are(wram, 0x3000, 1024, 0x01FF))
      return false;
    const u32 spans[] = {kBlankFill, kTileCaller};
    return spans_hold(rom, size, spans, 2) && ZorvekMenuCallChain(rom, size, wram, (u16)(s + 6));
  }
  if (source == 0x7E4800) {  // the frame tiles
    // The limit on S keeps the call chain inside page $01: $01E4 + 21 + 6 = $01FF. The 768 words
    // compared are the $0600 bytes being sent.
    if (s > 0x01E4 || long_at(wram, s + 1u) != 0x0289B9 || word_at(wram, s + 6u) != 0x8993 ||
        word_at(wram, s + 10u) != 0x8972 || long_at(wram, s + 16u) != 0x018AD0 || word_at(wram, s + 19u) != 0x8743 ||
        dest != 0x3C00 || bytes != 0x0600 || queue != 0x0400 || !words_are(wram, 0x4800, 768, 0x3D8C))
      return false;
    const u32 spans[] = {kFrameFill, kTileCaller};
    return spans_hold(rom, size, spans, 2) && ZorvekMenuCallChain(rom, size, wram, (u16)(s + 21));
  }
  // A chunk of decoded graphics: $7F:8080 + n x $1000.
  if ((source & 0xFF0FFF) != 0x7F0080 || source < 0x7F8080 || queue != 0) return false;
  // The test above leaves only bits 12 to 15 of the offset free, so n is 0 to 7; source $7F:9080
  // gives n = 1.
  const u32 n = ((source & 0xFFFF) - 0x8080) >> 12;
  const u32 stacked = long_at(wram, s + 1u);
  for (const Chain& c : kChains) {
    // This must come before the subtraction below, which would wrap for a chunk beyond the row's
    // length.
    if (n > c.last) continue;
    const bool last = n == c.last;
    const u32 remaining = c.total - 4096 * n;
    // The final chunk is called from a different place than the full ones, and $1000 must hold the
    // bytes still to send. For the row with T = 14272, n = 1 needs VRAM $0800, 4096 bytes and
    // 10176 remaining; n = 3 needs VRAM $1800 and 1984 for both.
    if (stacked != (last ? 0x0090D8u : 0x0090A1u) || dest != (u16)(c.vram + n * 0x800) ||
        bytes != (last ? remaining : 4096u) || wram16(wram, 0x1000) != remaining)
      continue;
    if (chain_holds(c, rom, size, wram, s)) return true;
  }
  return false;
}

// -1 means the environment has not been read yet; after the first log_on() the answer 0 or 1 is
// kept.
int log_switch = -1;
bool log_on() {
  if (log_switch < 0) {
    const char* v = std::getenv("OSTRELVANE_DMA_LOG");
    log_switch = v && std::strcmp(v, "1") == 0;
  }
  return log_switch == 1;
}

bool hook_added = false;

// `user` must be the CpuState whose bus takes the write; the 24-bit address is split into bank and
// offset.
void bus_write(void* user, u32 address, u8 value) {
  cpu_write8(static_cast<CpuState*>(user), (u8)(address >> 16), (u16)address, value);
}

}  // namespace

bool ZorvekDoorOwner(const u8* rom, u32 rom_size, const u8* wram, u16 position) {
  if (!rom || rom_size != kRomSize || !wram) return false;
  if (wram[0x100E] != 0xFF || !(wram[0x023D] & 0x80) || wram16(wram, 0x048E) > 74 || wram[0x0500] < 0xC0 ||
      wram[0x0520] == 0 || wram[0x0521] != 0)
    return false;
  // A call stacks the address of its own last byte. The JSR at $C8E2 is three bytes long and so
  // leaves $C8E4, the one at $80A0 leaves $80A2, and the long call five bytes into kDoorStore at
  // $01:878A leaves $01:8792.
  if (long_at(wram, position) != 0x018792 || word_at(wram, position + 3u) != 0xC8E4 ||
      word_at(wram, position + 5u) != 0x80A2)
    return false;
  return rom_holds(rom, 0x878A, kDoorStore, 10) && rom_holds(rom, 0xC8E2, kDoorJsrA, 3) &&
         rom_holds(rom, 0x80A0, kDoorJsrB, 3) && rom_holds(rom, 0x8703, kDoorLoad1B, 6) &&
         rom_holds(rom, 0x8760, kDoorLoad1C, 6);
}

bool ZorvekMenuCallChain(const u8* rom, u32 rom_size, const u8* wram, u16 position, bool door_job) {
  if (!wram) return false;
  // With $100E at 0 a mismatch still falls through to the door test, which then fails because it
  // needs $FF. Both tests read seven bytes from `position`.
  if (wram[0x100E] == 0 && long_at(wram, position) == 0x0080E3 && stack_at(wram, position + 3u) == 2) {
    const u32 caller = long_at(wram, position + 4u);
    if (caller == 0x02B73A || caller == 0x02B87D || caller == 0x02BC9B || (door_job && caller == 0x000001))
      return true;
  }
  return ZorvekDoorOwner(rom, rom_size, wram, position);
}

// Every check comes before the first write to work RAM or the bus, so a false return leaves the
// guest free to do the upload itself. Keep new conditions above the line that sets the request
// bit.
bool ZorvekMenuDma_Service(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u32 entry_pc,
                           const MenuDmaGate& gate, MenuDmaWrite write, void* user) {
  if (!rom || rom_size != kRomSize || !wram || !cpu || !write) return false;
  if (entry_pc != kMenuDmaEntry && entry_pc != kMenuDmaPoll) return false;
  if (!gate.blank || gate.hdma != 0 || !gate.idle) return false;
  // 8-bit A, 16-bit index registers, native mode, binary arithmetic, direct page 0, program bank 0
  // and data bank 1.
  if (!cpu->m || cpu->x || cpu->e || cpu->D != 0 || cpu->d || cpu->PB != 0 || cpu->DB != 1) return false;
  if (cpu->S < 0x0100 || cpu->S > 0x01E9 || !game_mode_ok(wram)) return false;
  // At the routine's top the request must not be set yet; in the wait loop bit $20 must be the
  // only one set.
  if (wram[0x023A] != (entry_pc == kMenuDmaEntry ? 0x00 : 0x20) || wram[0x0264] != 0) return false;
  if (!known_upload(rom, rom_size, wram, cpu->S, entry_pc)) return false;
  if (!common_spans_hold(rom, rom_size)) return false;

  if (entry_pc == kMenuDmaEntry) wram[0x023A] |= 0x20;
  const u16 dest = wram16(wram, 0x028A), bytes = wram16(wram, 0x028C);
  write(user, 0x2116, (u8)dest);
  write(user, 0x2117, (u8)(dest >> 8));
  // Channel 1 in mode 1 with target $18 writes byte pairs to $2118 and $2119, one VRAM word per
  // pair.
  write(user, 0x4310, 0x01);
  write(user, 0x4311, 0x18);
  write(user, 0x4312, wram[0x08]);
  write(user, 0x4313, wram[0x09]);
  write(user, 0x4314, wram[0x0A]);
  write(user, 0x4315, (u8)bytes);
  write(user, 0x4316, (u8)(bytes >> 8));
  // Bit 1 starts channel 1, so the VRAM address and the channel's source, mode and count have to
  // be written before it.
  write(user, 0x420B, 0x02);
  // Clearing the bit brings $023A back to 0 from either entry, so the guest's wait loop no longer
  // sees a pending request.
  wram[0x023A] &= (u8)~0x20;
  return true;
}

bool ZorvekMenuDma_Run(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u16 entry_sp, u8 return_kind,
                       u32 return_address, u32* result, const MenuDmaGate& gate, MenuDmaWrite write, void* user) {
  if (!cpu || !wram || !result || return_kind != 3 || cpu->S != entry_sp || cpu->S < 0x0100 || cpu->S > 0x01E9 ||
      cpu->entry_kind != 3)
    return false;
  const u32 stacked = long_at(wram, cpu->S + 1u);
  // The stacked address is one short of the return address. The 1 is added within 16 bits so that
  // it cannot carry into the bank: $02:89B9 gives $02:89BA.
  if (((stacked & 0xFF0000) | ((stacked + 1) & 0xFFFF)) != return_address) return false;
  if (!ZorvekMenuDma_Service(rom, rom_size, wram, cpu, kMenuDmaEntry, gate, write, user)) return false;
  // A is 8 bits wide here, so its high byte is kept. The flags follow the zero result and must be
  // set before P is packed from them.
  cpu->A &= 0xFF00;
  cpu->z = 1;
  cpu->n = 0;
  cpu->P = cpu_state_pack_p(cpu);
  // Read after the service, so any time the bus writes added to the clock stays in and the
  // routine's own 176 master cycles come on top.
  const u64 before = cpu->master_clock;
  cpu->cpu_cycles += 22;
  cpu->instruction_start = before + 128;
  cpu->master_clock = before + 176;
  for (int i = 0; i < 3; i++) {  // the RTL
    // S is raised before each read because it points below the last pushed byte. The bytes read
    // are dropped, as the return address was checked above, and S ends at entry_sp + 3.
    cpu->S = (u16)(cpu->S + 1);
    cpu_read8(cpu, 0, cpu->S);
  }
  *result = 0;
  return true;
}

MenuDmaGate ZorvekMenuDma_LiveGate() {
  MenuDmaGate gate = {};
  // A zeroed gate has blank false, so the service declines when the console units do not exist.
  if (!g_ppu || !g_dma) return gate;
  gate.blank = (g_ppu->inidisp & 0x80) != 0;
  gate.hdma = g_ostrelvane_last_hdmaen;
  // These three VRAM fields together stand for VMAIN $80: step by one word after the high byte,
  // with no address remapping.
  bool idle = g_ppu->vram_inc_high == 1 && g_ppu->vram_remap == 0 && g_ppu->vram_step == 1 && !g_dma->dmaBusy;
  for (const DmaChannel& ch : g_dma->channels) idle = idle && !ch.dmaActive && !ch.hdmaActive;
  gate.idle = idle;
  return gate;
}

namespace {
// 0 without a cartridge, which fails the service's size test.
u32 rom_size_live() { return g_snes && g_snes->cart ? g_snes->cart->romSize : 0; }
}  // namespace

bool ZorvekMenuDma_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!cpu || !cpu->wram) return false;
  u8* w = cpu->wram;
  const MenuDmaGate gate = ZorvekMenuDma_LiveGate();
  // Source, target and length are taken before the run so that the log shows the upload as
  // requested.
  const u32 source = (u32)w[0x0A] << 16 | wram16(w, 0x08);
  const u16 dest = wram16(w, 0x028A), bytes = wram16(w, 0x028C);
  const u64 before = cpu->master_clock;
  if (ZorvekMenuDma_Run(g_rom, rom_size_live(), w, cpu, entry_s, entry_kind, expected_return, result, gate,
                        bus_write, cpu)) {
    if (log_on())
      std::fprintf(stderr,
                   "[menu-dma] src=%06X dest=%04X bytes=%u blank=%u master_before=%llu master_after=%llu "
                   "delta=%llu\n",
                   (unsigned)source, (unsigned)dest, (unsigned)bytes, (unsigned)gate.blank, (unsigned long long)before,
                   (unsigned long long)cpu->master_clock, (unsigned long long)(cpu->master_clock - before));
    return true;
  }
  // Reports declined uploads made with the screen blanked. The upper limit on S keeps the 30 stack
  // bytes in page $01: $01DF + 30 = $01FD.
  if (log_on() && gate.blank && cpu->S >= 0x0100 && cpu->S <= 0x01DF) {
    std::fprintf(stderr,
                 "[menu-dma-pending] src=%06X dest=%04X bytes=%u db=%02X s=%04X req=%02X queue=%04X pending=%02X "
                 "stack=",
                 (unsigned)source, (unsigned)dest, (unsigned)bytes, (unsigned)cpu->DB, (unsigned)cpu->S,
                 (unsigned)w[0x023A], (unsigned)wram16(w, 0x0238), (unsigned)w[0x0264]);
    for (u32 i = 1; i <= 30; i++) std::fprintf(stderr, "%02X", (unsigned)stack_at(w, cpu->S + i));
    std::fputc('\n', stderr);
  }
  return false;
}

void ZorvekMenuDma_Poll(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || !g_ppu || !g_dma || !cpu->wram) return;
  const u8* w = cpu->wram;
  // Limits the hook to the blank tiles. The service would also accept the other known uploads at
  // this address, since known_upload tests the entry address only for this source.
  if (w[0x08] != 0x00 || w[0x09] != 0x30 || w[0x0A] != 0x7E) return;
  const MenuDmaGate gate = ZorvekMenuDma_LiveGate();
  const u64 before = cpu->master_clock;
  // The mask drops bank bit 7, so $80:89AC counts as $00:89AC. Registers and stack are not
  // completed here as in ZorvekMenuDma_Run; the guest carries on in its loop.
  if (!ZorvekMenuDma_Service(g_rom, rom_size_live(), cpu->wram, cpu, pc24 & 0x7FFFFF, gate, bus_write, cpu)) return;
  if (log_on())
    std::fprintf(stderr,
                 "[menu-dma-poll] src=7E3000 dest=3C00 bytes=2048 blank=1 master_before=%llu master_after=%llu "
                 "delta=%llu\n",
                 (unsigned long long)before, (unsigned long long)cpu->master_clock,
                 (unsigned long long)(cpu->master_clock - before));
}

void ZorvekMenuDma_BeforeFrame() {
  zorvek_call_trace("ZorvekMenuDma_BeforeFrame");
  // Until the hook is in, each call tries again, so calls made before a cartridge is loaded do no
  // harm.
  if (hook_added || !g_rom || rom_size_live() == 0) return;
  // Hooked only where the contract vouches for the upload code it performs.
  if (!common_spans_hold(g_rom, rom_size_live())) return;
  hook_added = interp_bridge_add_pre_opcode_hook(kMenuDmaPoll, ZorvekMenuDma_Poll);
}

// Clears this file's own flags only; it does not take a hook already added out of the interpreter.
void zorvek_menu_dma_reset_for_tests() {
  hook_added = false;
  log_switch = -1;
}
