// The menu and room graphics decoder of $00:9143, modelled on a register record
// and a work RAM buffer, with the work variables the routine leaves behind. The
// pair stack's index lives on the guest stack, in the word the routine pushes
// after X and Y. Also the native entry that decodes the known jobs at once.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/menu_natives.h"
#include "game/natives/contract_digests.h"
#include "game/natives/dictionary_decoder.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fnv.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

constexpr u32 kBank7F = 0x10000;  // work RAM offset of bank $7F
constexpr u32 kCode = 0x2000, kHead = 0x2110, kNext = 0x2220, kLeft = 0x2330, kRight = 0x2440, kPairs = 0x2800,
              kOutput = 0x7F7C;
constexpr u32 kMaxOutput = 0x5FFF, kMaxPairStack = 0xD7FF, kMaxSteps = 1000000;

struct Decoder {
  const u8* rom;
  u32 rom_size;
  u8* wram;
  u32 source;      // $E0-$E2
  u16 y;           // source index
  u16 index_slot;  // stack address of the pair-stack index
  u16 s;           // S inside the routine (below the three pushed words)
  u32 steps = 0;
  bool ok = true;
  int carry = -1;  // C from the last index comparison (CPX), -1 while there was none

  bool step() {
    if (++steps > kMaxSteps) ok = false;
    return ok;
  }
  bool source_byte(u8* out) {
    const u32 address = (source + y) & 0xFFFFFF;
    y = (u16)(y + 1);
    const u32 offset = (address & 0x7FFF) | ((address >> 16) & 0x1F) << 15;
    if (!(address & 0x8000) || (address & 0x600000) || offset >= rom_size) return ok = false;
    *out = rom[offset];
    return true;
  }
  u8& bank7f(u32 index) { return wram[kBank7F + index]; }
  bool table(u32 base, u32 index, u8** out) {
    if (base + index > 0xFFFF) return ok = false;
    *out = &bank7f(base + index);
    return true;
  }
  bool table_byte(u32 base, u32 index, u8* out) {
    u8* at = nullptr;
    if (!table(base, index, &at)) return false;
    *out = *at;
    return true;
  }
  u16 word(u32 address) const { return (u16)(wram[address] | wram[address + 1] << 8); }
  void put_word(u32 address, u16 value) {
    wram[address] = (u8)value;
    wram[address + 1] = (u8)(value >> 8);
  }
  void put(u32 address, u8 value) { wram[address] = value; }
  bool output(u8 value) {
    const u16 at = word(0xF9);
    if (at > kMaxOutput) return ok = false;
    bank7f(kOutput + at) = value;
    put_word(0xF9, (u16)(at + 1));
    return true;
  }
  u16 pair_index() const { return word(index_slot); }
  bool set_pair_index(u32 value) {
    if (value > kMaxPairStack) return ok = false;
    put_word(index_slot, (u16)value);
    return true;
  }
  // CPX of a pair number with a 16-bit work variable: C when not below; true when below.
  bool below(u8 j, u16 against) {
    carry = j >= against;
    return (u16)(j - against) & 0x8000;
  }

  // Pushes the frame of pair k ($E9): its number and right byte ($ED), and goes on
  // with its left byte ($EB).
  bool push_pair() {
    const u8 k = wram[0xE9];
    u8 right = 0, left = 0;
    if (!table_byte(kRight, k, &right) || !table_byte(kLeft, k, &left)) return false;
    put(0xED, right);
    const u32 idx = pair_index();
    if (!set_pair_index(idx + 2)) return false;
    bank7f(kPairs + idx + 1) = k;
    bank7f(kPairs + idx + 2) = right;
    put(0xEB, left);
    return step();
  }
  // The code byte c ($E9 holds it) whose head pair is k: an end frame, then pair k.
  bool expand_code(u8 k) {
    put(0xE9, k);
    const u32 start = pair_index();
    if (start + 4 > kMaxPairStack) return ok = false;
    set_pair_index(start + 4);
    for (u32 i = 1; i <= 4; i++) bank7f(kPairs + start + i) = 0;
    if (!push_pair()) return false;
    for (;;) {
      // The byte $EB (copied to $ED) in the context of pair $E9: its head pair j
      // when lower; else down j's list ($E9 the pair walked, $EB the context) to
      // the first at or below the context, or to the list's end (output b).
      const u8 b = wram[0xEB];
      put(0xED, b);
      const u8 j = head(b);
      bool emit = j == 0;
      if (!emit) {
        if (below(j, word(0xE9))) {
          put(0xE9, j);
        } else {
          put(0xEB, wram[0xE9]);
          put(0xE9, j);
          for (;;) {
            if (!step()) return false;
            u8 next = 0;
            if (!table_byte(kNext, word(0xE9), &next)) return false;
            put(0xE9, next);
            if (next == 0) {
              put(0xEB, b);
              emit = true;
              break;
            }
            if (below(next, word(0xEB)) || next == wram[0xEB]) break;
          }
        }
      }
      if (!emit) {
        if (!push_pair()) return false;
        continue;
      }
      if (!output(wram[0xEB])) return false;
      // Pop a frame: its right byte ($ED, then $EB) and pair ($E9); pair 0 ends.
      const u32 idx = pair_index();
      put(0xED, bank7f(kPairs + idx));
      put(0xE9, bank7f(kPairs + idx - 1));
      put_word(index_slot, (u16)(idx - 2));
      if (wram[0xE9] == 0) return true;
      put(0xEB, wram[0xED]);
    }
  }
  u8 head(u8 c) { return bank7f(kHead + c); }
  bool block() {
    if (!step()) return false;
    for (int i = 0x0101; i >= 0; i--) bank7f(kHead + (u32)i) = 0;
    u8 p = 0, more = 0, lo = 0, hi = 0;
    if (!source_byte(&p) || !source_byte(&more) || !source_byte(&lo) || !source_byte(&hi)) return false;
    wram[0xE3] = p;
    wram[0xE5] = more;
    wram[0xE7] = lo;
    wram[0xE8] = hi;
    wram[s] = lo;  // PHA, PLA around the clearing of A's high byte
    const u16 n = word(0xE7), pairs = word(0xE3);
    put_word(0xF7, (u16)(n + 1));
    put_word(0xF5, pairs);
    if (pairs == 0) {  // stored: N - 1 counted down, a byte copied while it stays signed non-negative
      u16 count = (u16)(n - 1);
      for (;;) {
        u8 v = 0;
        if (!step() || !source_byte(&v) || !output(v)) return false;
        count = (u16)(count - 1);
        if ((i16)count < 0) break;
      }
      put_word(0xF7, count);
      return true;
    }
    // The code, left and right bytes: $E3 of each (256 when it is 0), counted in $F5.
    const u32 count8 = p ? p : 256;
    const u32 bases[3] = {kCode, kLeft, kRight};
    for (u32 base : bases)
      for (u32 i = 1; i <= count8; i++) {
        u8* slot = nullptr;
        if (!table(base, i, &slot) || !source_byte(slot)) return false;
      }
    put(0xF5, 0);
    // The links: for i = 1 while $F5 (the pairs - 1) counts down non-negative:
    // next[i] = head[code[i]], head[code[i]] = i ($E9 the pair, $EB its code, $F7 the
    // old head).
    put_word(0xF5, (u16)(pairs - 1));
    put_word(0xE9, 1);
    put(0xEB, 0);
    put(0xEC, 0);
    put(0xED, 0);
    put(0xEE, 0);
    for (;;) {
      const u16 i = word(0xE9);
      u8 c = 0, *link = nullptr;
      if (!step() || !table_byte(kCode, i, &c) || !table(kNext, i, &link)) return false;
      put(0xEB, c);
      put(0xF7, head(c));
      *link = head(c);
      bank7f(kHead + c) = (u8)i;
      put_word(0xE9, (u16)(i + 1));
      const u16 left = (u16)(word(0xF5) - 1);
      put_word(0xF5, left);
      if ((i16)left < 0) break;
    }
    // The codes: $F7 counts N down, $EB and $E9 take each code byte, $F3 its head.
    put_word(0xF7, (u16)(n + 1));
    put_word(0xF5, 1);
    put_word(0xE9, 0);
    for (;;) {
      const u16 left = (u16)(word(0xF7) - 1);
      put_word(0xF7, left);
      if (left == 0) return true;
      u8 c = 0;
      if (!step() || !source_byte(&c)) return false;
      put(0xEB, c);
      put(0xE9, c);
      const u8 k = head(c);
      put(0xF3, k);
      if (k == 0 ? !output(c) : !expand_code(k)) return false;
    }
  }
};

}  // namespace

bool ZorvekMenuDecode_Run(const u8* rom, u32 rom_size, u8* wram, CpuState* regs, u32* consumed, u32* produced) {
  if (!rom || !wram || !regs || !regs->m || regs->x || regs->e || regs->S < 0x0120 || regs->S > 0x01F3) return false;
  const u16 s = regs->S;
  // PHX, PHY, the pair-stack index 0 (high byte first, as the guest pushes).
  const u16 pushed[3] = {regs->X, regs->Y, 0};
  for (u32 i = 0; i < 3; i++) {
    wram[s - 2 * i] = (u8)(pushed[i] >> 8);
    wram[s - 2 * i - 1] = (u8)pushed[i];
  }
  regs->D = 0;
  regs->A &= 0x00FF;
  Decoder d{rom, rom_size, wram, (u32)(wram[0xE0] | wram[0xE1] << 8 | wram[0xE2] << 16), 8, (u16)(s - 5),
            (u16)(s - 6)};
  d.put_word(0xF9, 0);
  do {
    if (!d.block()) return false;
  } while (wram[0xE5] != 0);
  regs->A = 0;
  regs->D = 0;
  if (d.carry >= 0) regs->c = (u8)d.carry;
  regs->n = (regs->X & 0x8000) != 0;  // from the last PLX
  regs->z = regs->X == 0;
  regs->P = cpu_state_pack_p(regs);
  if (consumed) *consumed = d.y;
  if (produced) *produced = d.word(0xF9);
  return true;
}

namespace {
// Runs the decoder on a copy of the work RAM (into *copy) and of the registers.
bool run_on_copy(const u8* rom, u32 rom_size, const u8* wram, const CpuState* cpu, std::vector<u8>* copy,
                 CpuState* regs, u32* consumed, u32* produced) {
  try {
    copy->assign(wram, wram + kWramSize);
  } catch (...) {
    return false;
  }
  *regs = *cpu;
  regs->wram = copy->data();
  return ZorvekMenuDecode_Run(rom, rom_size, copy->data(), regs, consumed, produced);
}
}  // namespace

bool ZorvekMenuDecode_Expand(const u8* rom, u32 rom_size, u8* wram, CpuState* cpu, u32* consumed, u32* produced) {
  if (!wram || !cpu) return false;
  std::vector<u8> copy;
  CpuState regs;
  u32 c = 0, p = 0;
  if (!run_on_copy(rom, rom_size, wram, cpu, &copy, &regs, &c, &p)) return false;
  std::memcpy(wram, copy.data(), kWramSize);
  std::memcpy(cpu, &regs, offsetof(CpuState, wram));
  if (consumed) *consumed = c;
  if (produced) *produced = p;
  return true;
}

// ---- the native entry of $00:9143: the known decode jobs
namespace {

constexpr u32 kRomSize = 0x100000;
constexpr u32 kMenuCaller = 0x0094D6;  // stacked by the long call at $00:94D3
constexpr u32 kGraphicsSets = 0x14E6;  // ROM offset of the 7-byte graphics-set rows

const char* const kSpans[] = {"menu_decode.routine", "menu_decode.case0", "menu_decode.case1",
                              "menu_decode.case2",   "menu_decode.door0", "menu_decode.door9"};
enum : u32 { kRoutine, kCase0, kDoor0 = 4, kDoor9, kSpanCount };
static_assert(sizeof kSpans / sizeof kSpans[0] == kSpanCount);
ContractDigests digests = {kSpans, kSpanCount};

struct MenuCase {
  u32 next_caller;  // stacked address at S+6
  u16 values[3];    // one of them at S+9
  u32 source;
  u8 set;
  u16 vram, bytes;  // $028A, $028C
  u32 source_length, output_length;
};
const MenuCase kCases[] = {
    {0x02BFD5, {0xB6CB, 0xBC56, 0xB7F5}, 0x10E9C3, 6, 0x7000, 0x0800, 448, 2052},
    {0x02BF76, {0xB6C2, 0xBC4D, 0xB7EC}, 0x10C5AE, 7, 0x0000, 0x0A00, 9237, 14084},
    {0x02BF98, {0xB6C2, 0xBC4D, 0xB7EC}, 0x10C45A, 8, 0x6E00, 0x0270, 340, 628},
};
struct DoorJob {
  u32 source;
  u8 set;
  u32 span, source_length, output_length;
};
const DoorJob kDoorJobs[] = {{0x11BE00, 0, kDoor0, 168, 548}, {0x10BD00, 9, kDoor9, 1882, 7716}};

// The world rows of the table in force (parsed once per table).
struct Worlds {
  u32 serial = 0;
  bool parsed = false;
  MenuDecodeWorld rows[kMenuDecodeWorlds];
  bool known[kMenuDecodeWorlds];
} worlds;

void refresh_worlds() {
  const u32 serial = rom_contract_serial();
  if (worlds.parsed && worlds.serial == serial) return;
  worlds.parsed = true;
  worlds.serial = serial;
  for (u32 i = 0; i < kMenuDecodeWorlds; i++)
    worlds.known[i] = ZorvekMenuDecode_ParseWorld(rom_contract_value(ZorvekMenuDecode_WorldId(i)), &worlds.rows[i]);
}

u16 wram16(const u8* w, u32 address) { return (u16)(w[address] | w[address + 1] << 8); }

u64 source_digest(const u8* rom, u32 size, u32 source, u32 length) {
  const u32 offset = rom_contract_lorom_offset(source);
  if (!(source & 0x8000) || (u64)offset + length > size) return 0;
  return fnv1a64_update(kFnv64Basis, rom + offset, length);
}

// The graphics set's ROM row: its source, VRAM word address and byte count.
void graphics_set(const u8* rom, u8 set, u32* source, u16* vram, u16* bytes) {
  const u8* r = rom + kGraphicsSets + 7u * set;
  *source = (u32)r[0] | (u32)r[1] << 8 | (u32)r[2] << 16;
  *vram = (u16)(r[3] | r[4] << 8);
  *bytes = (u16)(r[5] | r[6] << 8);
}

// The job the call is, as its source and lengths; false when none.
bool find_job(const u8* rom, u32 size, const u8* w, u16 s, u32* source_length, u32* output_length) {
  const u32 stacked = zorvek_stack_long(w, s + 1u);
  const u32 source = (u32)w[0xE2] << 16 | wram16(w, 0xE0);
  const u16 vram = wram16(w, 0x028A), bytes = wram16(w, 0x028C);
  if (stacked == kMenuCaller && w[0x100E] == 0) {
    for (u32 i = 0; i < 3; i++) {
      const MenuCase& c = kCases[i];
      const u16 value = zorvek_stack_word(w, s + 9u);
      u32 set_source = 0;
      u16 set_vram = 0, set_bytes = 0;
      graphics_set(rom, c.set, &set_source, &set_vram, &set_bytes);
      if (zorvek_stack_long(w, s + 6u) != c.next_caller ||
          (value != c.values[0] && value != c.values[1] && value != c.values[2]) || source != c.source ||
          set_source != c.source || vram != c.vram || bytes != c.bytes ||
          !contract_digest_holds(&digests, kCase0 + i, rom, size))
        continue;
      *source_length = c.source_length;
      *output_length = c.output_length;
      return true;
    }
  }
  if (stacked == 0x018889 || stacked == 0x018874) {
    if (zorvek_stack_word(w, s + 4u) != 0x87D5 || zorvek_stack_word(w, s + 6u) != 0x8732 ||
        !ZorvekMenuCallChain(rom, size, w, (u16)(s + 8)))
      return false;
    const u32 kept = stacked == 0x018889 ? 0x5D : 0x57;
    const u32 pointer = (u32)w[kept + 2] << 16 | wram16(w, kept);
    refresh_worlds();
    bool found = false;
    for (u32 i = 0; i < kMenuDecodeWorlds; i++) {
      const MenuDecodeWorld& r = worlds.rows[i];
      if (!worlds.known[i] || r.source != source || r.source != pointer ||
          source_digest(rom, size, r.source, r.source_length) != r.digest)
        continue;
      *source_length = r.source_length;
      *output_length = r.output_length;
      found = true;
    }
    return found;
  }
  if (stacked != kMenuCaller) return false;
  const DoorJob* job = nullptr;
  if (zorvek_stack_long(w, s + 6u) == 0x018898 && zorvek_stack_word(w, s + 9u) == 0x87D5 &&
      zorvek_stack_word(w, s + 11u) == 0x8732 && ZorvekMenuCallChain(rom, size, w, (u16)(s + 13), true))
    job = &kDoorJobs[0];
  else if (zorvek_stack_long(w, s + 6u) == 0x0097EB && zorvek_stack_long(w, s + 9u) == 0x018727 &&
           ZorvekMenuCallChain(rom, size, w, (u16)(s + 12), true))
    job = &kDoorJobs[1];
  if (!job) return false;
  u32 set_source = 0;
  u16 set_vram = 0, set_bytes = 0;
  graphics_set(rom, job->set, &set_source, &set_vram, &set_bytes);
  if (source != job->source || set_source != source || set_vram != vram || set_bytes != bytes ||
      !contract_digest_holds(&digests, job->span, rom, size))
    return false;
  *source_length = job->source_length;
  *output_length = job->output_length;
  return true;
}

std::vector<u8> s_copy;  // the work RAM copy a job runs on

u32 rom_size_live() { return g_snes && g_snes->cart ? g_snes->cart->romSize : 0; }

}  // namespace

bool ZorvekMenuDecode_Job(const u8* rom, u32 rom_size, CpuState* cpu, u16 entry_sp, u8 return_kind,
                          u32 return_address, u32* result) {
  if (!cpu || !result || !cpu->wram || !rom || rom_size != kRomSize) return false;
  u8* w = cpu->wram;
  const u16 s = cpu->S;
  if (return_kind != 3 || entry_sp != s || s < 0x0140 || s > 0x01EC || cpu->entry_kind != 3) return false;
  if (!cpu->m || cpu->x || cpu->e || cpu->D != 0 || cpu->PB != 0) return false;
  if (!(w[0x023D] & 0x80) || w[0x0275] != 0x81 || (w[0x100E] != 0 && w[0x100E] != 0xFF) || w[0xE4] != 0)
    return false;
  if (!contract_digest_holds(&digests, kRoutine, rom, rom_size)) return false;
  const u32 stacked = zorvek_stack_long(w, s + 1u);
  if (((stacked & 0xFF0000) | ((stacked + 1) & 0xFFFF)) != return_address) return false;
  u32 source_length = 0, output_length = 0;
  if (!find_job(rom, rom_size, w, s, &source_length, &output_length)) return false;

  CpuState regs;
  u32 consumed = 0, produced = 0;
  if (!run_on_copy(rom, rom_size, w, cpu, &s_copy, &regs, &consumed, &produced) || regs.S != s ||
      consumed != source_length || produced != output_length)
    return false;

  std::memcpy(w, s_copy.data(), kWramSize);
  cpu->A = regs.A;
  cpu->X = regs.X;
  cpu->Y = regs.Y;
  cpu->D = regs.D;
  cpu_state_unpack_p(cpu, regs.P);
  const u64 before = cpu->master_clock;
  cpu->cpu_cycles += 6;
  cpu->instruction_start = before;
  cpu->master_clock = before + 48;
  for (int i = 0; i < 3; i++) {  // the RTL
    cpu->S = (u16)(cpu->S + 1);
    cpu_read8(cpu, 0, cpu->S);
  }
  *result = 0;
  return true;
}

bool ZorvekMenuDecode_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (g_zorvek_decode_source_observer) g_zorvek_decode_source_observer(cpu, entry_s, entry_kind, expected_return);
  return ZorvekMenuDecode_Job(g_rom, rom_size_live(), cpu, entry_s, entry_kind, expected_return, result);
}

const char* ZorvekMenuDecode_WorldId(u32 row) {
  static const struct Ids {
    char text[kMenuDecodeWorlds][24];
    Ids() {
      for (u32 i = 0; i < kMenuDecodeWorlds; i++) std::snprintf(text[i], sizeof text[i], "menu_decode.world%u", i);
    }
  } ids;
  return row < kMenuDecodeWorlds ? ids.text[row] : nullptr;
}

bool ZorvekMenuDecode_ParseWorld(const char* hex, MenuDecodeWorld* row) {
  if (!hex || std::strlen(hex) != 30 || !row) return false;
  u64 v[4] = {};
  const u32 widths[4] = {6, 4, 4, 16};
  for (u32 f = 0, at = 0; f < 4; at += widths[f++])
    for (u32 i = 0; i < widths[f]; i++) {
      const char ch = hex[at + i];
      const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (d < 0) return false;
      v[f] = v[f] << 4 | (u64)d;
    }
  *row = {(u32)v[0], (u32)v[1], (u32)v[2], v[3]};
  return true;
}

std::string ZorvekMenuDecode_WorldHex(const MenuDecodeWorld& row) {
  char text[31];
  std::snprintf(text, sizeof text, "%06x%04x%04x%016llx", (unsigned)row.source, (unsigned)row.source_length,
                (unsigned)row.output_length, (unsigned long long)row.digest);
  return text;
}

u32 ZorvekMenuDecode_FindWorlds(const u8* rom, u32 rom_size, std::vector<MenuDecodeWorld>* rows) {
  rows->clear();
  if (!rom || rom_size != kRomSize) return 0;
  std::vector<u8> wram(kWramSize, 0);
  for (u32 bank = 0x12; bank <= 0x1D && rows->size() < kMenuDecodeWorlds; bank++) {
    u32 address = 0x8000;
    while (address < 0x10000 && rows->size() < kMenuDecodeWorlds) {
      CpuState regs = {};
      regs.wram = wram.data();
      cpu_state_unpack_p(&regs, 0x20);
      regs.S = 0x01F0;
      const u32 source = bank << 16 | address;
      wram[0xE0] = (u8)source;
      wram[0xE1] = (u8)(source >> 8);
      wram[0xE2] = (u8)bank;
      wram[0xE4] = 0;
      u32 consumed = 0, produced = 0;
      if (!ZorvekMenuDecode_Run(rom, rom_size, wram.data(), &regs, &consumed, &produced) ||
          address + consumed > 0x10000 || consumed < kMenuDecodeWorldMin[0] || consumed > kMenuDecodeWorldMax[0] ||
          produced < kMenuDecodeWorldMin[1] || produced > kMenuDecodeWorldMax[1])
        break;
      rows->push_back({source, consumed, produced, source_digest(rom, rom_size, source, consumed)});
      address += consumed;
    }
  }
  return (u32)rows->size();
}

bool ZorvekMenuDecode_AddWorlds(const u8* rom, u32 rom_size, RomContractOwned* table, std::string* why) {
  // The rows the supported game is known to have: 0, 7 and 69.
  const struct {
    u32 row;
    MenuDecodeWorld known;
  } kKnown[] = {{0, {0x128000, 2935, 3812, 0}}, {7, {0x138000, 6778, 8420, 0}}, {69, {0x1DD5C7, 3751, 5188, 0}}};
  std::vector<MenuDecodeWorld> rows;
  const u32 found = ZorvekMenuDecode_FindWorlds(rom, rom_size, &rows);
  bool known = found == kMenuDecodeWorlds;
  for (const auto& k : kKnown)
    known = known && rows[k.row].source == k.known.source && rows[k.row].source_length == k.known.source_length &&
            rows[k.row].output_length == k.known.output_length;
  if (!known) {
    if (why)
      *why = std::to_string(found) + " world graphics jobs found where the supported image has " +
             std::to_string(kMenuDecodeWorlds) + " (rows 0, 7 and 69 at $12:8000, $13:8000 and $1D:D5C7)";
    return false;
  }
  for (u32 i = 0; i < found; i++) {
    table->ids.push_back(ZorvekMenuDecode_WorldId(i));
    table->hex.push_back(ZorvekMenuDecode_WorldHex(rows[i]));
  }
  rom_contract_owned_relink(table);
  return true;
}
