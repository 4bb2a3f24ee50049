// The ending witness: the story counts as finished only when the game's ending
// routine runs from its entry at $02:E99D to $02:E9BD, entered along one of
// its two known call paths (told by the return addresses on the guest stack),
// on an image whose bytes around it are the known ones, with the ending
// counter at 7 on the way out. A loaded save that already holds the flag, or
// a state loaded in the middle of the routine, reports nothing.
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/menus/menus.h"
#include "guest/cpu_state.h"

namespace {

constexpr u32 kEntry = 0x02E99D, kExit = 0x02E9BD;
constexpr u32 kImageSize = 1u << 20;
constexpr u16 kCounter = 0x1099;
constexpr u8 kEndingCounterDone = 7;
// Return address of the JSL at $02:DE39.
constexpr u8 kPath1Stack[3] = {0x3C, 0xDE, 0x02};
// A return into the bank dispatcher at $00:80E3, the saved data bank, the
// return of the JSL at $01:B913 and that of the JSR at $01:B816.
constexpr u8 kPath2Stack[9] = {0xE3, 0x80, 0x00, 0x01, 0x16, 0xB9, 0x01, 0x18, 0xB8};

struct Witness {
  const u8* rom;
  u32 size;
  u64 generation;
  bool generation_known;
  bool armed, reported;
  const CpuState* cpu;
  const u8* wram;
  u16 s;
  int path;
  u8 stack[9];
  u32 checked_serial;  // the contract serial the span results below hold for
  bool spans_checked;
  bool always_ok, path2_ok;
};
Witness w = {};

void adopt(u64 generation) {
  w.generation = generation;
  w.generation_known = true;
  w.armed = w.reported = false;
  w.cpu = nullptr;
  w.wram = nullptr;
  w.s = 0;
  w.path = 0;
  std::memset(w.stack, 0, sizeof w.stack);
}

void check_spans() {
  if (w.spans_checked && w.checked_serial == rom_contract_serial()) return;
  w.spans_checked = true;
  w.checked_serial = rom_contract_serial();
  bool holds[kContractEndingSpans];
  for (u32 i = 0; i < kContractEndingSpans; i++)
    holds[i] = w.rom && w.size == kImageSize && rom_contract_holds(kContractEndingSpan[i], w.rom, w.size);
  w.always_ok = holds[0] && holds[1] && holds[2];
  w.path2_ok = holds[3] && holds[4] && holds[5] && holds[6];
}

// The routine's own mode: bank $02, direct page 0, native, 8-bit A, 16-bit
// index, decimal clear, and a stack with room for the bytes read above it.
bool expected_mode(const CpuState* cpu) {
  const u8 p = cpu_state_pack_p(cpu);
  return cpu->wram && cpu->PB == 0x02 && cpu->D == 0 && cpu->e == 0 && cpu->m == 1 && cpu->x == 0 && cpu->d == 0 &&
         (p & 0x38) == 0x20 && cpu->S >= 4 && cpu->S <= 8188;
}

}  // namespace

void ZorvekAchievementEnding_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekAchievementEnding_Init");
  w = {};
  w.rom = rom;
  w.size = size;
}

bool ZorvekAchievementEnding_CodeHolds() {
  check_spans();
  return w.always_ok;
}

void ZorvekAchievementEnding_Reset(u64 generation) {
  zorvek_call_trace("ZorvekAchievementEnding_Reset");
  adopt(generation);
}

bool ZorvekAchievementEnding_Observe(CpuState* cpu, u32 pc, u64 generation) {
  if (!w.generation_known || w.generation != generation) adopt(generation);
  else if (w.reported) return false;
  if ((pc & ~0x20u) != kEntry || !cpu) return false;
  check_spans();
  if (!w.always_ok || !expected_mode(cpu)) {
    w.armed = false;
    return false;
  }
  const u8* above = cpu->wram + cpu->S + 1;
  int path = 0;
  if (std::memcmp(above, kPath1Stack, sizeof kPath1Stack) == 0) path = 1;
  else if (cpu->S <= 8182 && std::memcmp(above, kPath2Stack, sizeof kPath2Stack) == 0 && w.path2_ok) path = 2;
  if (path == 0) {
    w.armed = false;
    return false;
  }
  const size_t bytes = path == 1 ? sizeof kPath1Stack : sizeof kPath2Stack;
  if (pc == kEntry) {
    w.cpu = cpu;
    w.wram = cpu->wram;
    w.s = cpu->S;
    w.path = path;
    std::memset(w.stack, 0, sizeof w.stack);
    std::memcpy(w.stack, above, bytes);
    w.armed = true;
    return false;
  }
  if (pc != kExit) return false;
  const bool same = w.armed && w.cpu == cpu && w.wram == cpu->wram && w.s == cpu->S && w.path == path &&
                    std::memcmp(w.stack, above, bytes) == 0;
  w.armed = false;
  if (!same || cpu->wram[kCounter] != kEndingCounterDone) return false;
  w.reported = true;
  return true;
}
