// The native sound-driver routines. Every guest instruction is one step: the
// previous step's time is committed, the deadline (and for the uploads the APU
// timeline) is tested, the instruction start is stamped and the open-bus byte set
// to the instruction's last byte; then the effect is applied and charged as the
// 65816 spends it: 8 master cycles per program byte from the slow ROM bank, 6 per
// internal operation, and the region's time for every data access. The flag bytes
// of the register record are kept together with P.
#include "game/natives/music_natives.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bridge.h"
#include "engine/tier_dispatch.h"
#include "guest/tier_result.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/endgame_counters.h"
#include "game/natives/sound_upload.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fnv.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

constexpr u32 kRomSize = 0x100000;
constexpr u8 kMusicPb = 0x0C;

// Accepted callers: the return PC of each call.
constexpr u32 kPortCallers[3][4] = {{0x0CF866, 0x0CF886, 0x0CF8AF, 0x0CF8E1},
                                    {0x0CF876, 0x0CF88F, 0x0CF8C8, 0x0CF8EA},
                                    {0x0CF89F, 0x0CF8B8, 0x0CF8D1, 0x0CF8F3}};
constexpr u32 kToggleCallers[4] = {0x0CF964, 0x0CF984, 0x0CF9AD, 0x0CF9DF};
constexpr const char* kPortHashes[3] = {kContractMusicPort0, kContractMusicPort1, kContractMusicPort2};

u64 s_frame_generation = 0;
bool s_frame_registered = false;
int s_trace = -1;  // -1 not read yet
u32 s_traced = 0;

const u8* rom_image(u32* size) {
  *size = 0;
  if (!g_rom || !g_snes || !g_snes->cart) return nullptr;
  *size = g_snes->cart->romSize;
  return g_rom;
}

u8 rom_byte(u32 pc24) {
  u32 size = 0;
  const u8* rom = rom_image(&size);
  const u32 off = rom_contract_lorom_offset(pc24);
  return rom && off < size ? rom[off] : 0;
}

u64 span_digest(u32 pc24, u32 length) {
  u32 size = 0;
  const u8* rom = rom_image(&size);
  const u32 off = rom_contract_lorom_offset(pc24);
  if (!rom || (u64)off + length > size) return 0;
  return fnv1a64_update(kZorvekSpanSeed, rom + off, length);
}

u8 stack_byte(const CpuState* cpu, u32 offset) { return cpu->wram[(u16)(cpu->S + offset)]; }

bool trace_on() {
  if (s_trace < 0) {
    const char* v = std::getenv("ZORVEK_NATIVE_MUSIC_TRACE");
    s_trace = v && std::strcmp(v, "1") == 0 ? 1 : 0;
  }
  return s_trace == 1;
}

void refusal_trace(u32 service, CpuState* cpu, u16 entry_s, u8 kind, u32 expected_return) {
  if (!trace_on() || (s_traced & (1u << service))) return;
  s_traced |= 1u << service;
  const bool current = cpu == &g_cpu;
  u32 physical = 0;
  if (cpu->wram && cpu->S <= 0x1FFC)
    physical = (u32)stack_byte(cpu, 3) << 16 | (u32)stack_byte(cpu, 2) << 8 | stack_byte(cpu, 1);
  const u32 pointer = cpu->wram ? (u32)cpu->wram[0x1E] << 16 | (u32)cpu->wram[0x1D] << 8 | cpu->wram[0x1C] : 0;
  std::fprintf(stderr,
               "[music_guard] service=%u current=%u registered=%u mapped=%u generation=%llu frame_generation=%llu "
               "PB=%02X DB=%02X D=%04X M=%u X=%u E=%u P=%02X decimal=%u S=%04X entryS=%04X hrv=%u actual_hrv=%u "
               "host=%06X physical=%06X A=%04X pointer=%06X f800=%016llX f8fe=%016llX upload=%016llX\n",
               service, current ? 1u : 0u, s_frame_registered ? 1u : 0u, rtl_apu_absolute_periodic_enabled() ? 1u : 0u,
               (unsigned long long)RtlStateGeneration(), (unsigned long long)s_frame_generation, cpu->PB, cpu->DB,
               cpu->D, cpu->m, cpu->x, cpu->e, cpu->P, cpu->d, cpu->S, entry_s, kind, cpu->entry_kind,
               expected_return & 0xFFFFFF, physical, cpu->A, pointer,
               (unsigned long long)span_digest(0x0CF800, 254), (unsigned long long)span_digest(0x0CF8FE, 254),
               (unsigned long long)span_digest(0x0CFE9B, 357));
}

// ---- the step engine -----------------------------------------------------------

struct Step {
  CpuState* cpu;
  u32* out;
  bool check_apu;  // all but the port writers also stop when the APU timeline ends
  bool stopped = false;
  bool returned = false;  // the last instruction returned to the expected caller
};

// Flags of the register record from its flag bytes, and the reverse.
void p_from_mirrors(CpuState* c) { c->P = cpu_state_pack_p(c); }
void set_p(CpuState* c, u8 p) { cpu_state_unpack_p(c, p); }

void nz8(CpuState* c, u8 v) {
  c->n = v >> 7;
  c->z = v == 0;
  p_from_mirrors(c);
}
void nz16(CpuState* c, u16 v) {
  c->n = v >> 15;
  c->z = v == 0;
  p_from_mirrors(c);
}

// An instruction's time is added to the clocks once its accesses are done, so
// every access (and every APU catch-up before one) sees the instruction's start.
u64 s_owed_master = 0;
u64 s_owed_cycles = 0;

void settle(CpuState* c) {
  c->master_clock += s_owed_master;
  c->cpu_cycles += s_owed_cycles;
  s_owed_master = s_owed_cycles = 0;
}
void fetch(CpuState*, u32 pc24, u32 bytes) {
  for (u32 i = 0; i < bytes; i++) s_owed_master += cpu_region_speed((pc24 & 0xFF0000) | ((pc24 + i) & 0xFFFF));
  s_owed_cycles += bytes;
}
void internal(CpuState*, u32 n) {
  s_owed_master += 6ull * n;
  s_owed_cycles += n;
}
void charge(u32 address24) {
  s_owed_master += cpu_region_speed(address24);
  s_owed_cycles++;
}
u8 read8(CpuState* c, u8 bank, u16 addr) {
  charge((u32)bank << 16 | addr);
  return cpu_read8(c, bank, addr);
}
void write8(CpuState* c, u8 bank, u16 addr, u8 v) {
  charge((u32)bank << 16 | addr);
  cpu_write8(c, bank, addr, v);
}
void push8(CpuState* c, u8 v) {
  write8(c, 0, c->S, v);
  c->S--;
}
u8 pull8(CpuState* c) {
  c->S++;
  return read8(c, 0, c->S);
}

// Starts the instruction at pc24 of `length` bytes; false when the run yields.
bool begin(Step& s, u32 pc24, u32 length) {
  CpuState* c = s.cpu;
  settle(c);
  cpu_instruction_timing_commit(c);
  bool yield = interp_bridge_lle_master_deadline_reached(c);
  if (s.check_apu && c == &g_cpu &&
      (!rtl_apu_absolute_periodic_enabled() || c->master_clock < g_apu_last_sync_master))
    yield = true;
  if (yield) {
    *s.out = interp_bridge_lle_yield_unwind(c, pc24);
    s.stopped = true;
    return false;
  }
  c->instruction_start = c->master_clock;
  c->open_bus = rom_byte((pc24 & 0xFF0000) | ((pc24 + length - 1) & 0xFFFF));
  fetch(c, pc24, length);
  return true;
}

// SEP #imm / REP #imm (two bytes and one internal operation).
void sep(CpuState* c, u8 bits) {
  internal(c, 1);
  set_p(c, (u8)(c->P | bits));
}
void rep(CpuState* c, u8 bits) {
  internal(c, 1);
  set_p(c, (u8)(c->P & ~bits));
}
// XBA.
void xba(CpuState* c) {
  internal(c, 2);
  c->A = (u16)(c->A << 8 | c->A >> 8);
  nz8(c, (u8)c->A);
}
void lda_imm8(CpuState* c, u8 v) {
  c->A = (u16)((c->A & 0xFF00) | v);
  nz8(c, v);
}
void pha8(CpuState* c) {
  internal(c, 1);
  push8(c, (u8)c->A);
}
void pla8(CpuState* c) {
  internal(c, 2);
  const u8 v = pull8(c);
  c->A = (u16)((c->A & 0xFF00) | v);
  nz8(c, v);
}

// RTL (3 bytes pulled) or RTS (2): pulls the return address, commits, and writes
// the out word: 0 at the expected caller, else the rewritten-return dispatch.
void finish_return(Step& s, u32 pc24, u8 bytes, u32 expected_return) {
  CpuState* c = s.cpu;
  internal(c, 2);
  const u8 lo = pull8(c);
  const u8 hi = pull8(c);
  if (bytes == 3) c->PB = pull8(c);
  if (bytes == 2) internal(c, 1);
  const u32 target = (u32)c->PB << 16 | (u16)((hi << 8 | lo) + 1);
  settle(c);
  cpu_instruction_timing_commit(c);
  s.returned = target == (expected_return & 0xFFFFFF);
  *s.out = s.returned ? 0 : interp_tier_dispatch_rewritten_return(c, target, pc24);
}

// ---- the gates ------------------------------------------------------------------

bool spans_hold(const char* const* ids, u32 count) {
  u32 size = 0;
  const u8* rom = rom_image(&size);
  for (u32 i = 0; i < count; i++)
    if (!contract_field_holds_kept(ids[i], rom, size)) return false;
  return true;
}

// What every attempt needs of the ROM, the frame registration and the CPU.
bool common_holds(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u8 want_kind, const u32* callers,
                  u32 caller_count) {
  u32 size = 0;
  if (!rom_image(&size) || size != kRomSize) return false;
  if (!s_frame_registered || RtlStateGeneration() != s_frame_generation) return false;
  if (!c->wram || c->PB != kMusicPb || c->D != 0) return false;
  if (c->m != 1 || c->x != 0 || c->e != 0 || c->d != 0 || (c->P & 0x38) != 0x20) return false;
  if (entry_s != c->S || c->entry_kind != kind || kind != want_kind) return false;
  bool known = false;
  for (u32 i = 0; i < caller_count; i++) known |= callers[i] == (expected_return & 0xFFFFFF);
  if (!known) return false;
  if (c->S > 0x1FFC) return false;
  const u16 word = (u16)(stack_byte(c, 1) | stack_byte(c, 2) << 8);
  if (word != (u16)((expected_return & 0xFFFF) - 1)) return false;
  if (want_kind == 3 && stack_byte(c, 3) != kMusicPb) return false;
  return true;
}

bool stack_covers(const CpuState* c, u32 first, u32 count, u16 address) {
  for (u32 i = first; i < first + count; i++)
    if ((u16)(c->S + i) == address) return true;
  return false;
}

bool db_ok(const CpuState* c) { return c->DB == 1 || c->DB == 2; }

// ---- the routines -----------------------------------------------------------------

bool port_try(u32 n, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  if (!common_holds(c, entry_s, kind, expected_return, 3, kPortCallers[n], 4)) return false;
  if (!db_ok(c) || c->S < 0x0100 || c->S > 0x1FFC) return false;
  if (stack_covers(c, 1, 3, (u16)(0x043A + n))) return false;
  if (!zorvek_native_music_spans_hold(n, 0)) return false;

  ZorvekNativeEndgameConsumeMusic(n);
  Step s{c, out, false};
  const u32 pc = kMusicPortPc[n];
  if (!begin(s, pc, 2)) return true;
  sep(c, 0x20);
  if (!begin(s, pc + 2, 1)) return true;
  pha8(c);
  if (!begin(s, pc + 3, 2)) return true;
  lda_imm8(c, 0);
  if (!begin(s, pc + 5, 1)) return true;
  xba(c);
  if (!begin(s, pc + 6, 1)) return true;
  pla8(c);
  if (!begin(s, pc + 7, 3)) return true;
  write8(c, c->DB, (u16)(0x2140 + n), (u8)c->A);
  if (!begin(s, pc + 10, 3)) return true;
  write8(c, c->DB, (u16)(0x043A + n), (u8)c->A);
  if (!begin(s, pc + 13, 1)) return true;
  finish_return(s, pc + 13, 3, expected_return);
  return true;
}

bool toggle_try(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  if (!common_holds(c, entry_s, kind, expected_return, 3, kToggleCallers, 4)) return false;
  if (!db_ok(c) || c->S < 0x0100 || c->S > 0x1FFC) return false;
  if ((c->S >= 0x042D && c->S <= 0x042F) || (c->S >= 0x0437 && c->S <= 0x0439)) return false;
  if (!zorvek_native_music_spans_hold(kMusicToggle, 0)) return false;

  ZorvekNativeEndgameConsumeMusic(kMusicToggle);
  Step s{c, out, true};
  const u32 pc = kMusicTogglePc;
  const u8 db = c->DB;
  if (!begin(s, pc, 2)) return true;  // SEP #$20
  sep(c, 0x20);
  if (!begin(s, pc + 2, 1)) return true;  // PHA
  pha8(c);
  if (!begin(s, pc + 3, 2)) return true;  // LDA #$00
  lda_imm8(c, 0);
  if (!begin(s, pc + 5, 1)) return true;  // XBA
  xba(c);
  if (!begin(s, pc + 6, 1)) return true;  // PLA
  pla8(c);
  if (!begin(s, pc + 7, 2)) return true;  // BEQ store
  if (c->z) {
    internal(c, 1);  // branch taken, same page
  } else {
    if (!begin(s, pc + 9, 2)) return true;  // AND #$3F
    lda_imm8(c, (u8)(c->A & 0x3F));
    if (!begin(s, pc + 11, 3)) return true;  // ORA $0430
    lda_imm8(c, (u8)(c->A | read8(c, db, 0x0430)));
    if (!begin(s, pc + 14, 1)) return true;  // PHA
    pha8(c);
    if (!begin(s, pc + 15, 3)) return true;  // LDA $0430
    lda_imm8(c, read8(c, db, 0x0430));
    if (!begin(s, pc + 18, 2)) return true;  // EOR #$40
    lda_imm8(c, (u8)(c->A ^ 0x40));
    if (!begin(s, pc + 20, 2)) return true;  // AND #$40
    lda_imm8(c, (u8)(c->A & 0x40));
    if (!begin(s, pc + 22, 3)) return true;  // STA $0430
    write8(c, db, 0x0430, (u8)c->A);
    if (!begin(s, pc + 25, 1)) return true;  // PLA
    pla8(c);
  }
  if (!begin(s, pc + 26, 3)) return true;  // STA $2140
  write8(c, db, 0x2140, (u8)c->A);
  if (!begin(s, pc + 29, 3)) return true;  // STA $043A
  write8(c, db, 0x043A, (u8)c->A);
  if (!begin(s, pc + 32, 1)) return true;  // RTL
  finish_return(s, pc + 32, 3, expected_return);
  return true;
}

// ---- the APU port accessors of the uploads ----------------------------------------

bool apu_port(u32 address24) {
  const u8 bank = (u8)(address24 >> 16);
  const u16 addr = (u16)address24;
  return (bank < 0x40 || (bank >= 0x80 && bank < 0xC0)) && addr >= 0x2140 && addr <= 0x2143;
}

// Brings the APU up to the CPU's clock under the audio lock (main CPU only).
void apu_catch_up(CpuState* c) {
  if (c != &g_cpu) return;
  RtlApuLock();
  g_apu_last_sync_master = c->master_clock;
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
}

void upload_write(CpuState* c, u8 bank, u16 addr, u8 v) {
  const bool port = apu_port((u32)bank << 16 | addr);
  if (port) apu_catch_up(c);
  write8(c, bank, addr, v);
  if (port) apu_catch_up(c);
}

void upload_port_write(CpuState* c, u8 bank, u16 addr, u16 v) {
  const bool port = apu_port((u32)bank << 16 | addr);
  if (port) apu_catch_up(c);
  charge((u32)bank << 16 | addr);
  charge((u32)bank << 16 | (u16)(addr + 1));
  cpu_write16(c, bank, addr, v);
  if (port) apu_catch_up(c);
}

// Loads of $2140 (8 or 16 bits by m).
u16 upload_port_read(CpuState* c, u8 bank, u16 addr) {
  if (apu_port((u32)bank << 16 | addr)) apu_catch_up(c);
  if (c->m) return read8(c, bank, addr);
  charge((u32)bank << 16 | addr);
  charge((u32)bank << 16 | (u16)(addr + 1));
  return cpu_read16(c, bank, addr);
}

void upload_cmp(CpuState* c, u16 v) {
  if (c->m) {
    const u8 a = (u8)c->A;
    c->c = a >= (u8)v;
    nz8(c, (u8)(a - (u8)v));
  } else {
    c->c = c->A >= v;
    nz16(c, (u16)(c->A - v));
  }
}

// ADC #imm in binary mode, 8-bit accumulator.
void upload_adc8(CpuState* c, u8 v) {
  const u8 a = (u8)c->A;
  const u32 sum = (u32)a + v + c->c;
  c->c = sum > 0xFF;
  c->v = ((~(a ^ v) & (a ^ sum)) & 0x80) != 0;
  c->A = (u16)((c->A & 0xFF00) | (u8)sum);
  nz8(c, (u8)sum);
}

// LDA [$1C],Y.
void upload_long(CpuState* c) {
  const u32 ptr = (u32)read8(c, 0, 0x1E) << 16 | (u32)read8(c, 0, 0x1D) << 8 | read8(c, 0, 0x1C);
  const u32 a0 = (ptr + c->Y) & 0xFFFFFF;
  const u8 lo = read8(c, (u8)(a0 >> 16), (u16)a0);
  if (c->m) {
    c->A = (u16)((c->A & 0xFF00) | lo);
    nz8(c, lo);
  } else {
    const u32 a1 = (a0 + 1) & 0xFFFFFF;
    const u8 hi = read8(c, (u8)(a1 >> 16), (u16)a1);
    c->A = (u16)(hi << 8 | lo);
    nz16(c, c->A);
  }
}

void branch(CpuState* c, bool taken, u16* pc, u16 next, u16 target) {
  if (taken) internal(c, 1);
  *pc = taken ? target : next;
}

// The boot-ROM transfer from $0C:FF69 to its RTS. False when the run stopped (a
// yield), with the out word written.
void transfer_run(Step& s, u32 expected_return) {
  CpuState* c = s.cpu;
  const u8 db = c->DB;
  u16 pc = 0xFF69;
  for (;;) {
    const u32 pc24 = 0x0C0000u | pc;
    switch (pc) {
      case 0xFF69:  // PHP
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        push8(c, c->P);
        pc = 0xFF6A;
        break;
      case 0xFF6A:  // REP #$30
        if (!begin(s, pc24, 2)) return;
        rep(c, 0x30);
        pc = 0xFF6C;
        break;
      case 0xFF6C:  // LDY #$0000
        if (!begin(s, pc24, 3)) return;
        c->Y = 0;
        nz16(c, 0);
        pc = 0xFF6F;
        break;
      case 0xFF6F:  // LDA #$BBAA
        if (!begin(s, pc24, 3)) return;
        c->A = 0xBBAA;
        nz16(c, c->A);
        pc = 0xFF72;
        break;
      case 0xFF72:  // CMP $2140
      case 0xFF8A:
      case 0xFF9A:
      case 0xFFC3:
        if (!begin(s, pc24, 3)) return;
        upload_cmp(c, upload_port_read(c, db, 0x2140));
        pc = (u16)(pc + 3);
        break;
      case 0xFF75:  // BNE $FF72
        if (!begin(s, pc24, 2)) return;
        branch(c, !c->z, &pc, 0xFF77, 0xFF72);
        break;
      case 0xFF77:  // SEP #$20
      case 0xFF95:
      case 0xFFB2:
        if (!begin(s, pc24, 2)) return;
        sep(c, 0x20);
        pc = (u16)(pc + 2);
        break;
      case 0xFF79:  // LDA #$CC
        if (!begin(s, pc24, 2)) return;
        lda_imm8(c, 0xCC);
        pc = 0xFF7B;
        break;
      case 0xFF7B:  // BRA $FFA3
        if (!begin(s, pc24, 2)) return;
        branch(c, true, &pc, 0, 0xFFA3);
        break;
      case 0xFF7D:  // LDA [$1C],Y
      case 0xFF86:
      case 0xFFA6:
      case 0xFFAB:
        if (!begin(s, pc24, 2)) return;
        upload_long(c);
        pc = (u16)(pc + 2);
        break;
      case 0xFF7F:  // INY
      case 0xFF88:
      case 0xFFA8:
      case 0xFFA9:
      case 0xFFAD:
      case 0xFFAE:
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        c->Y = c->x ? (u8)(c->Y + 1) : (u16)(c->Y + 1);
        if (c->x) nz8(c, (u8)c->Y);
        else nz16(c, c->Y);
        pc = (u16)(pc + 1);
        break;
      case 0xFF80:  // XBA
      case 0xFF85:
      case 0xFF89:
        if (!begin(s, pc24, 1)) return;
        xba(c);
        pc = (u16)(pc + 1);
        break;
      case 0xFF81:  // LDA #$00
      case 0xFFB7:
        if (!begin(s, pc24, 2)) return;
        lda_imm8(c, 0);
        pc = (u16)(pc + 2);
        break;
      case 0xFF83:  // BRA $FF90
        if (!begin(s, pc24, 2)) return;
        branch(c, true, &pc, 0, 0xFF90);
        break;
      case 0xFF8D:  // BNE $FF8A
        if (!begin(s, pc24, 2)) return;
        branch(c, !c->z, &pc, 0xFF8F, 0xFF8A);
        break;
      case 0xFF8F:  // INC A
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        lda_imm8(c, (u8)(c->A + 1));
        pc = 0xFF90;
        break;
      case 0xFF90:  // REP #$20
      case 0xFFA4:
        if (!begin(s, pc24, 2)) return;
        rep(c, 0x20);
        pc = (u16)(pc + 2);
        break;
      case 0xFF92:  // STA $2140 (16-bit)
        if (!begin(s, pc24, 3)) return;
        upload_port_write(c, db, 0x2140, c->A);
        pc = 0xFF95;
        break;
      case 0xFF97:  // DEX
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        c->X = (u16)(c->X - 1);
        nz16(c, c->X);
        pc = 0xFF98;
        break;
      case 0xFF98:  // BNE $FF85
        if (!begin(s, pc24, 2)) return;
        branch(c, !c->z, &pc, 0xFF9A, 0xFF85);
        break;
      case 0xFF9D:  // BNE $FF9A
        if (!begin(s, pc24, 2)) return;
        branch(c, !c->z, &pc, 0xFF9F, 0xFF9A);
        break;
      case 0xFF9F:  // ADC #$03
        if (!begin(s, pc24, 2)) return;
        upload_adc8(c, 0x03);
        pc = 0xFFA1;
        break;
      case 0xFFA1:  // BEQ $FF9F
        if (!begin(s, pc24, 2)) return;
        branch(c, c->z, &pc, 0xFFA3, 0xFF9F);
        break;
      case 0xFFA3:  // PHA
        if (!begin(s, pc24, 1)) return;
        pha8(c);
        pc = 0xFFA4;
        break;
      case 0xFFAA:  // TAX
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        c->X = c->A;
        nz16(c, c->X);
        pc = 0xFFAB;
        break;
      case 0xFFAF:  // STA $2142 (16-bit)
        if (!begin(s, pc24, 3)) return;
        upload_port_write(c, db, 0x2142, c->A);
        pc = 0xFFB2;
        break;
      case 0xFFB4:  // CPX #$0001
        if (!begin(s, pc24, 3)) return;
        c->c = c->X >= 1;
        nz16(c, (u16)(c->X - 1));
        pc = 0xFFB7;
        break;
      case 0xFFB9: {  // ROL A
        if (!begin(s, pc24, 1)) return;
        internal(c, 1);
        const u8 a = (u8)c->A;
        const u8 r = (u8)(a << 1 | c->c);
        c->c = a >> 7;
        lda_imm8(c, r);
        pc = 0xFFBA;
        break;
      }
      case 0xFFBA:  // STA $2141
        if (!begin(s, pc24, 3)) return;
        upload_write(c, db, 0x2141, (u8)c->A);
        pc = 0xFFBD;
        break;
      case 0xFFBD:  // ADC #$7F
        if (!begin(s, pc24, 2)) return;
        upload_adc8(c, 0x7F);
        pc = 0xFFBF;
        break;
      case 0xFFBF:  // PLA
        if (!begin(s, pc24, 1)) return;
        pla8(c);
        pc = 0xFFC0;
        break;
      case 0xFFC0:  // STA $2140
        if (!begin(s, pc24, 3)) return;
        upload_write(c, db, 0x2140, (u8)c->A);
        pc = 0xFFC3;
        break;
      case 0xFFC6:  // BNE $FFC3
        if (!begin(s, pc24, 2)) return;
        branch(c, !c->z, &pc, 0xFFC8, 0xFFC3);
        break;
      case 0xFFC8:  // BVS $FF7D
        if (!begin(s, pc24, 2)) return;
        branch(c, c->v, &pc, 0xFFCA, 0xFF7D);
        break;
      case 0xFFCA:  // PLP
        if (!begin(s, pc24, 1)) return;
        internal(c, 2);
        set_p(c, pull8(c));
        pc = 0xFFCB;
        break;
      case 0xFFCB:  // RTS
        if (!begin(s, pc24, 1)) return;
        finish_return(s, pc24, 2, expected_return);
        return;
      default:  // not an instruction of the routine: cannot happen
        std::abort();
    }
  }
}

// The known pack at a 24-bit pointer whose bytes hold the contract's digest.
bool upload_resource(u32 pointer) {
  u32 count = 0, size = 0;
  const RomContractMusicPack* packs = rom_contract_music_packs(&count);
  const u8* rom = rom_image(&size);
  for (u32 i = 0; i < count; i++)
    if (packs[i].pc == pointer) return contract_field_holds_kept(packs[i].id, rom, size);
  return false;
}

u32 stream_pointer(const CpuState* c) {
  return (u32)c->wram[0x1E] << 16 | (u32)c->wram[0x1D] << 8 | c->wram[0x1C];
}

const char* const kUploadSpans[] = {kContractMusicWait, kContractMusicUploadCallers, kContractMusicUpload};
constexpr u32 kTransferCallers[3] = {0x0CFEE3, 0x0CFF34, 0x0CFF5C};

bool transfer_try(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out, bool* returned) {
  if (!common_holds(c, entry_s, kind, expected_return, 2, kTransferCallers, 3)) return false;
  if (c->S < 0x0100 || c->S > 0x1FF8) return false;
  const u32 pointer = stream_pointer(c);
  if (!db_ok(c) && !(c->DB == 0 && (expected_return & 0xFFFFFF) == 0x0CFF5C && pointer == 0x0D8000)) return false;
  if (!zorvek_native_music_spans_hold(kMusicTransfer, pointer)) return false;

  ZorvekNativeEndgameConsumeMusic(kMusicTransfer);
  Step s{c, out, true};
  transfer_run(s, expected_return);
  if (returned) *returned = s.returned;
  return true;
}
// A long call from the upload at pc24 to `callee`, run in the interpreter. False
// when the routine must stop (the out word written).
bool nested_long_call(Step& s, u32 pc24, u32 callee) {
  CpuState* c = s.cpu;
  const u16 ret = (u16)(pc24 + 3);
  internal(c, 1);
  push8(c, c->PB);
  push8(c, (u8)(ret >> 8));
  push8(c, (u8)ret);
  c->PB = (u8)(callee >> 16);
  settle(c);
  cpu_instruction_timing_commit(c);
  u32 returned = 0;
  const TierResult r = interp_tier_run_call_frame(c, callee, pc24, 3, &returned);
  const u32 next = (pc24 & 0xFF0000) | (u16)(pc24 + 4);
  if (r != 0) {
    *s.out = r;
    s.stopped = true;
    return false;
  }
  if ((returned & 0xFFFFFF) != next) {
    *s.out = interp_tier_dispatch_rewritten_return(c, returned, pc24);
    s.stopped = true;
    return false;
  }
  return true;
}

bool transfer_try(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out, bool* returned);

// JSR $FF69 from the upload at pc24: the native transfer when it accepts, else the
// stock routine in the interpreter.
bool nested_transfer(Step& s, u32 pc24) {
  CpuState* c = s.cpu;
  const u16 ret = (u16)(pc24 + 2);
  internal(c, 1);
  push8(c, (u8)(ret >> 8));
  push8(c, (u8)ret);
  settle(c);
  const u32 next = (pc24 & 0xFF0000) | (u16)(pc24 + 3);
  const u8 kind = c->entry_kind;
  c->entry_kind = 2;
  ZorvekNativeSpc63_ObserveEntry(c, c->S, 2, next);
  bool returned = false;
  u32 out = 0;
  const bool native = transfer_try(c, c->S, 2, next, &out, &returned);
  c->entry_kind = kind;
  if (native) {
    if (out != 0 || !returned) {
      *s.out = out;
      s.stopped = true;
      return false;
    }
    return true;
  }
  cpu_instruction_timing_commit(c);
  u32 back = 0;
  const TierResult r = interp_tier_run_call_frame(c, kMusicTransferPc, pc24, 2, &back);
  if (r != 0) {
    *s.out = r;
    s.stopped = true;
    return false;
  }
  if ((back & 0xFFFFFF) != next) {
    *s.out = interp_tier_dispatch_rewritten_return(c, back, pc24);
    s.stopped = true;
    return false;
  }
  return true;
}

// The bank upload ($0C:FE9B) or the sample upload ($0C:FEEC), from its top.
void upload_run(Step& s, u32 entry, u16 copy, u16 keep, u32 table, u32 expected_return) {
  CpuState* c = s.cpu;
  const u8 db = c->DB;
  const u32 e = entry;
  if (!begin(s, e, 2)) return;  // SEP #$20
  sep(c, 0x20);
  if (!begin(s, e + 2, 1)) return;  // PHA
  pha8(c);
  if (!begin(s, e + 3, 2)) return;  // LDA #$00
  lda_imm8(c, 0);
  if (!begin(s, e + 5, 1)) return;  // XBA
  xba(c);
  if (!begin(s, e + 6, 1)) return;  // PLA
  pla8(c);
  if (!begin(s, e + 7, 3)) return;  // STA copy
  write8(c, db, copy, (u8)c->A);
  if (!begin(s, e + 10, 3)) return;  // STA keep
  write8(c, db, keep, (u8)c->A);
  for (u32 k = 0; k < 2; k++) {  // ASL A
    if (!begin(s, e + 13 + k, 1)) return;
    internal(c, 1);
    const u8 a = (u8)c->A;
    c->c = a >> 7;
    lda_imm8(c, (u8)(a << 1));
  }
  if (!begin(s, e + 15, 1)) return;  // TAX
  internal(c, 1);
  c->X = c->A;
  nz16(c, c->X);
  for (u32 k = 0; k < 3; k++) {
    const u32 at = e + 16 + 7 * k;
    if (k > 0) {
      if (!begin(s, at - 1, 1)) return;  // INX
      internal(c, 1);
      c->X = (u16)(c->X + 1);
      nz16(c, c->X);
    }
    if (!begin(s, at, 4)) return;  // LDA table,X
    const u32 from = (table + c->X) & 0xFFFFFF;
    lda_imm8(c, read8(c, (u8)(from >> 16), (u16)from));
    if (!begin(s, at + 4, 2)) return;  // STA $1C+k
    write8(c, 0, (u16)(0x1C + k), (u8)c->A);
  }
  for (u32 k = 0; k < 3; k++) {  // STZ $2140+k
    if (!begin(s, e + 36 + 3 * k, 3)) return;
    upload_write(c, db, (u16)(0x2140 + k), 0);
  }
  const u32 waits[4] = {e + 45, e + 49, e + 58, e + 62};
  for (u32 k = 0; k < 4; k++) {
    if (k == 2) {
      if (!begin(s, e + 53, 2)) return;  // LDA #$FF
      lda_imm8(c, 0xFF);
      if (!begin(s, e + 55, 3)) return;  // STA $2140
      upload_write(c, db, 0x2140, (u8)c->A);
    }
    if (!begin(s, waits[k], 4)) return;  // JSL $0084DE
    if (!nested_long_call(s, waits[k], 0x0084DE)) return;
  }
  if (!begin(s, e + 66, 3)) return;  // STZ $4200
  write8(c, db, 0x4200, 0);
  if (!begin(s, e + 69, 3)) return;  // JSR $FF69
  if (!nested_transfer(s, e + 69)) return;
  if (!begin(s, e + 72, 3)) return;  // LDA $4210
  lda_imm8(c, read8(c, db, 0x4210));
  if (!begin(s, e + 75, 2)) return;  // LDA #$81
  lda_imm8(c, 0x81);
  if (!begin(s, e + 77, 3)) return;  // STA $4200
  write8(c, db, 0x4200, (u8)c->A);
  if (!begin(s, e + 80, 1)) return;  // RTL
  finish_return(s, e + 80, 3, expected_return);
}

constexpr u32 kBankCallers[2] = {0x0CF833, 0x0CF931};
constexpr u32 kSampleCallers[2] = {0x0CF84E, 0x0CF94C};

bool upload_try(bool samples, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  if (!common_holds(c, entry_s, kind, expected_return, 3, samples ? kSampleCallers : kBankCallers, 2)) return false;
  if (!db_ok(c) || c->S < 0x0100 || c->S > 0x1FF8) return false;
  const u16 copy = samples ? 0x043F : 0x043E, keep = samples ? 0x0436 : 0x0434;
  if (stack_covers(c, 1, 3, copy) || stack_covers(c, 1, 3, keep)) return false;
  const u8 n = (u8)c->A;
  if (n < 1 || n > (samples ? 8 : 2)) return false;
  const u32 table = samples ? 0x0CFFD8 : 0x0CFFCC;
  const u32 at = table + 4u * n;
  const u32 pointer = (u32)rom_byte(at + 2) << 16 | (u32)rom_byte(at + 1) << 8 | rom_byte(at);
  if (!zorvek_native_music_spans_hold(samples ? kMusicSamples : kMusicBank, pointer)) return false;

  ZorvekNativeEndgameConsumeMusic(samples ? kMusicSamples : kMusicBank);
  Step s{c, out, true};
  upload_run(s, samples ? kMusicSamplesPc : kMusicBankPc, copy, keep, table, expected_return);
  return true;
}


// The attempt is made only for the main CPU while the APU runs on the absolute
// timeline and has not run ahead of the CPU.
bool entry_gate(CpuState* c) {
  return c == &g_cpu && rtl_apu_absolute_periodic_enabled() && c->master_clock >= g_apu_last_sync_master;
}

void refuse(u32 service, u32 routine, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  refusal_trace(service, c, entry_s, kind, expected_return);
  ZorvekNativeEndgameRefuseMusic(service);
  *out = interp_tier_dispatch_tail(c, routine, routine, entry_s, kind);
}

bool port_entry(u32 n, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  if (!c || !out) return false;
  if (entry_gate(c) && port_try(n, c, entry_s, kind, expected_return, out)) return true;
  refuse(n, kMusicPortPc[n], c, entry_s, kind, expected_return, out);
  return true;
}

}  // namespace

bool ZorvekNativeMusic_Port0(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return port_entry(0, cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekNativeMusic_Port1(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return port_entry(1, cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekNativeMusic_Port2(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return port_entry(2, cpu, entry_s, entry_kind, expected_return, result);
}

bool ZorvekNativeMusic_Toggle(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!cpu || !result) return false;
  if (entry_gate(cpu) && toggle_try(cpu, entry_s, entry_kind, expected_return, result)) return true;
  refuse(kMusicToggle, kMusicTogglePc, cpu, entry_s, entry_kind, expected_return, result);
  return true;
}

bool ZorvekNativeMusic_Bank(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!cpu || !result) return false;
  if (entry_gate(cpu) && upload_try(false, cpu, entry_s, entry_kind, expected_return, result)) return true;
  refuse(kMusicBank, kMusicBankPc, cpu, entry_s, entry_kind, expected_return, result);
  return true;
}

bool ZorvekNativeMusic_Samples(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!cpu || !result) return false;
  if (entry_gate(cpu) && upload_try(true, cpu, entry_s, entry_kind, expected_return, result)) return true;
  refuse(kMusicSamples, kMusicSamplesPc, cpu, entry_s, entry_kind, expected_return, result);
  return true;
}

bool ZorvekNativeMusic_Transfer(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!cpu || !result) return false;
  ZorvekNativeSpc63_ObserveEntry(cpu, entry_s, entry_kind, expected_return);
  if (entry_gate(cpu) && transfer_try(cpu, entry_s, entry_kind, expected_return, result, nullptr)) return true;
  refuse(kMusicTransfer, kMusicTransferPc, cpu, entry_s, entry_kind, expected_return, result);
  return true;
}

bool zorvek_native_music_spans_hold(u32 service, u32 pointer) {
  if (service <= kMusicPort2) {
    const char* ids[] = {kContractMusicPortCallers, kPortHashes[service]};
    return spans_hold(ids, 2);
  }
  if (service == kMusicToggle) {
    const char* ids[] = {kContractMusicToggleCallers, kContractMusicToggle};
    return spans_hold(ids, 2);
  }
  return service < kZorvekMusicServices && spans_hold(kUploadSpans, 3) && upload_resource(pointer);
}

void ZorvekNativeMusic_BeforeFrame() {
  s_frame_generation = RtlStateGeneration();
  s_frame_registered = true;
}

void zorvek_native_music_reset_for_tests() {
  s_frame_generation = 0;
  s_frame_registered = false;
  s_trace = -1;
  s_traced = 0;
}
