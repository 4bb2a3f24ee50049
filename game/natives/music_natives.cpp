// The native sound-driver routines. Every guest instruction is one step: the
// previous step's time is committed, the deadline (and for the uploads the APU
// timeline) is tested, the instruction start is stamped and the open-bus byte set
// to the instruction's last byte; then the processor's definition of the
// instruction (cpu65816/ops816.h, through native_kit::OpView) applies its effect,
// charged as the 65816 spends it: 8 master cycles per program byte from the slow
// ROM bank, 6 per internal operation (counted here, per instruction), and the
// region's time for every data access (on the routines' bus). The flag bytes of
// the register record are kept together with P.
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
#include "game/natives/op_view.h"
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

// The routines' data bus: every byte owed at its region's speed, then the plain
// access. The uploads' port instructions (`sync`) bring the APU up to the CPU
// before an APU port is read and before and after one is written, and move a
// port word as one bus word.
struct MusicBus {
  bool sync = false;
  bool port(u32 a) const { return sync && apu_port(a); }
  u8 read8(CpuState* c, u32 a) {
    if (port(a)) apu_catch_up(c);
    charge(a);
    return cpu_read8(c, (u8)(a >> 16), (u16)a);
  }
  void write8(CpuState* c, u32 a, u8 v) {
    const bool p = port(a);
    if (p) apu_catch_up(c);
    charge(a);
    cpu_write8(c, (u8)(a >> 16), (u16)a, v);
    if (p) apu_catch_up(c);
  }
  u16 read16(CpuState* c, u32 low, u32 high) {
    if (!port(low)) {
      const u8 lo = read8(c, low);
      return (u16)(read8(c, high) << 8 | lo);
    }
    apu_catch_up(c);
    charge(low);
    charge(high);
    return cpu_read16(c, (u8)(low >> 16), (u16)low);
  }
  void write16(CpuState* c, u32 low, u32 high, u16 v) {
    if (!port(low)) {
      write8(c, low, (u8)v);
      write8(c, high, (u8)(v >> 8));
      return;
    }
    apu_catch_up(c);
    charge(low);
    charge(high);
    cpu_write16(c, (u8)(low >> 16), (u16)low, v);
    apu_catch_up(c);
  }
};
using View = native_kit::OpView<MusicBus>;

struct Step {
  CpuState* cpu;
  u32* out;
  bool check_apu;  // all but the port writers also stop when the APU timeline ends
  bool stopped = false;
  bool returned = false;  // the last instruction returned to the expected caller
  u32 next = 0;           // where the last instruction goes
};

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

// The instruction OP at pc24 of `length` bytes with `inner` internal operations
// (one more for a taken conditional branch), its data through the routines' bus
// (`sync` for the uploads' port instructions). Leaves where it goes in s.next;
// false when the run yields before it.
template <u32 OP>
bool op(Step& s, u32 pc24, u32 length, u32 inner, bool sync = false) {
  if (!begin(s, pc24, length)) return false;
  internal(s.cpu, inner);
  View v{s.cpu, g_rom, pc24, native_kit::same_bank(pc24, length), MusicBus{sync}};
  native_kit::exec<OP>(v);
  if (v.taken) internal(s.cpu, 1);
  s.next = v.next;
  return true;
}

// RTL or RTS at pc24 (its start already made): pulls the return address,
// commits, and writes the out word: 0 at the expected caller, else the
// rewritten-return dispatch.
template <u32 OP>
void finish_return(Step& s, u32 pc24, u32 expected_return) {
  static_assert(OP == 0x6B || OP == 0x60);
  CpuState* c = s.cpu;
  internal(c, OP == 0x6B ? 2 : 3);
  View v{c, g_rom, pc24, native_kit::same_bank(pc24, 1), MusicBus{}};
  native_kit::exec<OP>(v);
  c->PB = (u8)(v.next >> 16);
  const u32 target = v.next;
  settle(c);
  cpu_instruction_timing_commit(c);
  s.returned = target == (expected_return & 0xFFFFFF);
  *s.out = s.returned ? 0 : interp_tier_dispatch_rewritten_return(c, target, pc24);
}
template <u32 OP>
void ret(Step& s, u32 pc24, u32 expected_return) {
  if (begin(s, pc24, 1)) finish_return<OP>(s, pc24, expected_return);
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

// The head every routine but the transfer opens with: SEP #$20, PHA, LDA #$00,
// XBA, PLA (A's high byte cleared, its low byte kept).
bool head(Step& s, u32 pc) {
  return op<0xE2>(s, pc, 2, 1) && op<0x48>(s, pc + 2, 1, 1) && op<0xA9>(s, pc + 3, 2, 0) &&
         op<0xEB>(s, pc + 5, 1, 2) && op<0x68>(s, pc + 6, 1, 2);
}

bool port_try(u32 n, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* out) {
  if (!common_holds(c, entry_s, kind, expected_return, 3, kPortCallers[n], 4)) return false;
  if (!db_ok(c) || c->S < 0x0100 || c->S > 0x1FFC) return false;
  if (stack_covers(c, 1, 3, (u16)(0x043A + n))) return false;
  if (!zorvek_native_music_spans_hold(n, 0)) return false;

  ZorvekNativeEndgameConsumeMusic(n);
  Step s{c, out, false};
  const u32 pc = kMusicPortPc[n];
  // STA $2140+n, STA $043A+n, RTL
  if (head(s, pc) && op<0x8D>(s, pc + 7, 3, 0) && op<0x8D>(s, pc + 10, 3, 0)) ret<0x6B>(s, pc + 13, expected_return);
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
  if (!head(s, pc) || !op<0xF0>(s, pc + 7, 2, 0)) return true;  // BEQ store
  if (s.next != pc + 26) {
    // AND #$3F, ORA $0430, PHA, LDA $0430, EOR #$40, AND #$40, STA $0430, PLA
    if (!(op<0x29>(s, pc + 9, 2, 0) && op<0x0D>(s, pc + 11, 3, 0) && op<0x48>(s, pc + 14, 1, 1) &&
          op<0xAD>(s, pc + 15, 3, 0) && op<0x49>(s, pc + 18, 2, 0) && op<0x29>(s, pc + 20, 2, 0) &&
          op<0x8D>(s, pc + 22, 3, 0) && op<0x68>(s, pc + 25, 1, 2)))
      return true;
  }
  // store: STA $2140, STA $043A, RTL
  if (op<0x8D>(s, pc + 26, 3, 0) && op<0x8D>(s, pc + 29, 3, 0)) ret<0x6B>(s, pc + 32, expected_return);
  return true;
}

// The boot-ROM transfer from $0C:FF69 to its RTS, the out word written when the
// run stops (a yield) or returns.
void transfer_run(Step& s, u32 expected_return) {
  constexpr bool kPort = true;
  u32 pc = kMusicTransferPc;
  for (;;) {
    bool go = false;
    switch ((u16)pc) {
      case 0xFF69: go = op<0x08>(s, pc, 1, 1); break;  // PHP
      case 0xFF6A: go = op<0xC2>(s, pc, 2, 1); break;  // REP #$30
      case 0xFF6C: go = op<0xA0>(s, pc, 3, 0); break;  // LDY #$0000
      case 0xFF6F: go = op<0xA9>(s, pc, 3, 0); break;  // LDA #$BBAA
      case 0xFF72: case 0xFF8A: case 0xFF9A: case 0xFFC3:
        go = op<0xCD>(s, pc, 3, 0, kPort);  // CMP $2140
        break;
      case 0xFF75: case 0xFF8D: case 0xFF98: case 0xFF9D: case 0xFFC6:
        go = op<0xD0>(s, pc, 2, 0);  // BNE
        break;
      case 0xFF77: case 0xFF95: case 0xFFB2: go = op<0xE2>(s, pc, 2, 1); break;  // SEP #$20
      case 0xFF79: case 0xFF81: case 0xFFB7: go = op<0xA9>(s, pc, 2, 0); break;  // LDA #$CC, #$00
      case 0xFF7B: case 0xFF83: go = op<0x80>(s, pc, 2, 1); break;                // BRA
      case 0xFF7D: case 0xFF86: case 0xFFA6: case 0xFFAB:
        go = op<0xB7>(s, pc, 2, 0);  // LDA [$1C],Y
        break;
      case 0xFF7F: case 0xFF88: case 0xFFA8: case 0xFFA9: case 0xFFAD: case 0xFFAE:
        go = op<0xC8>(s, pc, 1, 1);  // INY
        break;
      case 0xFF80: case 0xFF85: case 0xFF89: go = op<0xEB>(s, pc, 1, 2); break;  // XBA
      case 0xFF8F: go = op<0x1A>(s, pc, 1, 1); break;                            // INC A
      case 0xFF90: case 0xFFA4: go = op<0xC2>(s, pc, 2, 1); break;               // REP #$20
      case 0xFF92: case 0xFFAF: case 0xFFBA: case 0xFFC0:
        go = op<0x8D>(s, pc, 3, 0, kPort);  // STA $2140 (16-bit), $2142 (16-bit), $2141, $2140
        break;
      case 0xFF97: go = op<0xCA>(s, pc, 1, 1); break;               // DEX
      case 0xFF9F: case 0xFFBD: go = op<0x69>(s, pc, 2, 0); break;  // ADC #$03, #$7F
      case 0xFFA1: go = op<0xF0>(s, pc, 2, 0); break;               // BEQ
      case 0xFFA3: go = op<0x48>(s, pc, 1, 1); break;               // PHA
      case 0xFFAA: go = op<0xAA>(s, pc, 1, 1); break;               // TAX
      case 0xFFB4: go = op<0xE0>(s, pc, 3, 0); break;               // CPX #$0001
      case 0xFFB9: go = op<0x2A>(s, pc, 1, 1); break;               // ROL A
      case 0xFFBF: go = op<0x68>(s, pc, 1, 2); break;               // PLA
      case 0xFFC8: go = op<0x70>(s, pc, 2, 0); break;               // BVS
      case 0xFFCA: go = op<0x28>(s, pc, 1, 2); break;               // PLP
      case 0xFFCB: ret<0x60>(s, pc, expected_return); return;       // RTS
      default: std::abort();  // not an instruction of the routine: cannot happen
    }
    if (!go) return;
    pc = s.next;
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
// After the JSL at pc24 (its pushes made): the callee it names, run in the
// interpreter. False when the routine must stop (the out word written).
bool nested_long_call(Step& s, u32 pc24) {
  CpuState* c = s.cpu;
  const u32 callee = s.next;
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

// After the JSR $FF69 at pc24 (its pushes made): the native transfer when it
// accepts, else the stock routine in the interpreter.
bool nested_transfer(Step& s, u32 pc24) {
  CpuState* c = s.cpu;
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
void upload_run(Step& s, u32 e, u32 expected_return) {
  constexpr bool kPort = true;
  // STA copy, STA keep, ASL A, ASL A, TAX
  if (!(head(s, e) && op<0x8D>(s, e + 7, 3, 0) && op<0x8D>(s, e + 10, 3, 0) && op<0x0A>(s, e + 13, 1, 1) &&
        op<0x0A>(s, e + 14, 1, 1) && op<0xAA>(s, e + 15, 1, 1)))
    return;
  for (u32 k = 0; k < 3; k++) {
    const u32 at = e + 16 + 7 * k;
    if (k > 0 && !op<0xE8>(s, at - 1, 1, 1)) return;                  // INX
    if (!op<0xBF>(s, at, 4, 0) || !op<0x85>(s, at + 4, 2, 0)) return;  // LDA table,X; STA $1C+k
  }
  for (u32 k = 0; k < 3; k++)
    if (!op<0x9C>(s, e + 36 + 3 * k, 3, 0, kPort)) return;  // STZ $2140+k
  const u32 waits[4] = {e + 45, e + 49, e + 58, e + 62};
  for (u32 k = 0; k < 4; k++) {
    if (k == 2 && !(op<0xA9>(s, e + 53, 2, 0) && op<0x8D>(s, e + 55, 3, 0, kPort))) return;  // LDA #$FF; STA $2140
    if (!op<0x22>(s, waits[k], 4, 1) || !nested_long_call(s, waits[k])) return;             // JSL $0084DE
  }
  if (!op<0x9C>(s, e + 66, 3, 0)) return;                                 // STZ $4200
  if (!op<0x20>(s, e + 69, 3, 1) || !nested_transfer(s, e + 69)) return;  // JSR $FF69
  // LDA $4210, LDA #$81, STA $4200, RTL
  if (op<0xAD>(s, e + 72, 3, 0) && op<0xA9>(s, e + 75, 2, 0) && op<0x8D>(s, e + 77, 3, 0))
    ret<0x6B>(s, e + 80, expected_return);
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
  upload_run(s, samples ? kMusicSamplesPc : kMusicBankPc, expected_return);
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
