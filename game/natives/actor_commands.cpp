// The native actor command selector. Gate (Try): registers, the long-call frame
// from the command routine at $01:81AC / $01:81B6, the actor and the scene, the
// armed state generation and the display; then Apply checks the registers again
// and the ROM spans and performs the command's handler: the actor record, the
// handler address and command in $0010-$0013, the bytes the selector's pushes
// and its call leave below the stack, the registers and flags. The long return
// at $00:80E5 is left to its translated body (or, from the hook, the interpreter).
#include "game/natives/actor_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/actor_natives.h"
#include "game/natives/contract_digests.h"
#include "game/natives/command_return.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

constexpr u32 kRomSize = 0x100000;
constexpr u32 kDirectionTable = 0x0280DA;
constexpr u32 kVelocityTable = 0x028129;
constexpr u64 kNotArmed = ~0ull;

int s_enabled = -1;  // -1 until read
bool s_report = false;
bool s_report_registered = false;
u64 s_armed = kNotArmed;
u64 s_seen = 0;
u64 s_applied = 0;

const char* const kSpanIds[] = {kContractActorCommandsSelector,  kContractActorCommandsCallers,
                                kContractActorCommandsTable,     kContractActorCommandsDirection,
                                kContractActorCommandsVelocity,  kContractActorCommandsLoop};
ContractDigests s_spans{kSpanIds, 6};

const u8* rom_image(u32* size) {
  *size = 0;
  if (!g_rom || !g_snes || !g_snes->cart) return nullptr;
  *size = g_snes->cart->romSize;
  return g_rom;
}

u8 rom_byte(const u8* rom, u32 pc24) { return rom[rom_contract_lorom_offset(pc24)]; }

void report() {
  if (!s_report) return;
  std::fprintf(stderr, "[actor-commands] seen=%llu applied=%llu enabled=%d scope=ordinary-enemy2-selector11-13\n",
               (unsigned long long)s_seen, (unsigned long long)s_applied, s_enabled == 1 ? 1 : 0);
}

void read_switches() {
  if (s_enabled >= 0) return;
  const char* v = std::getenv("ZORVEK_ACTOR_COMMANDS");
  s_enabled = !v || std::strcmp(v, "auto") == 0 || std::strcmp(v, "on") == 0 ? 1 : 0;
  const char* r = std::getenv("ZORVEK_ACTOR_COMMANDS_REPORT");
  s_report = r && std::strcmp(r, "1") == 0;
  if (!s_report_registered) {
    s_report_registered = true;
    std::atexit(report);
  }
}

// The register conditions both the gate and the computation check.
bool registers_hold(const CpuState* cpu) {
  return cpu->PB == 0 && cpu->DB == 1 && cpu->D == 0 && cpu->e == 0 && cpu->m == 1 && cpu->x == 0 && cpu->d == 0 &&
         (cpu->P & 0x38) == 0x20 && cpu->S >= 260 && cpu->S <= 8186 && zorvek_actor_index_valid(cpu->X);
}

bool display_on() { return zorvek_actor_display_on(); }

void hook(CpuState* cpu, u32 pc) {
  if (cpu != &g_cpu || s_enabled != 1 || (pc & 0x7FFFFF) != kActorCommandsPc || !g_snes || !g_snes->ppu) return;
  s_seen++;
  u32 size = 0;
  const u8* rom = rom_image(&size);
  if (!ZorvekNativeActorCommands_Try(rom, size, cpu, RtlStateGeneration(), s_armed, display_on())) return;
  s_applied++;
  interp_bridge_pre_opcode_redirect(kActorCommandsReturnPc);
}

}  // namespace

bool ZorvekNativeActorCommands_Source(const u8* rom, u32 size) {
  if (!rom || size != kRomSize) return false;
  for (u32 i = 0; i < s_spans.count; i++)
    if (!contract_digest_holds(&s_spans, i, rom, size)) return false;
  return true;
}

bool ZorvekNativeActorCommands_Apply(const u8* rom, u32 size, u8* wram, CpuState* cpu, u8 command) {
  if (!cpu || !wram || wram != cpu->wram || !registers_hold(cpu) || cpu->A != command ||
      (command != 17 && command != 19) || !ZorvekNativeActorCommands_Source(rom, size))
    return false;
  u8* actor = wram + 0x0500 + cpu->X;
  u8 value;
  u8 c;
  u8 v = cpu->v;
  if (command == 17) {  // choose a direction
    u8 index;
    if (actor[0x01] & 0x20) {
      c = actor[0x0A] & 1;
      index = actor[0x3F] & (c ? 12 : 3);
    } else {
      c = 0;
      index = (actor[0x01] & 3) == 0 ? actor[0x3F] & 15 : 0;
    }
    value = 255;
    if (index != 0) {
      cpu->Y = index;
      const u8 d = rom_byte(rom, kDirectionTable + index);
      if (d < 128) {
        actor[0x0A] = d;
        value = d;
      }
    }
    actor[0x19] = value;
    actor[0x0B] = value;
    wram[0x0010] = 0xA0;
    wram[0x0011] = 0x80;
    wram[0x0012] = 0x02;
  } else {  // set the velocity
    const u8 s = actor[0x0B];
    if (s >= 128) {
      std::memset(actor + 0x06, 0, 4);
      c = 0;
      value = s;
    } else {
      const u8 o = (u8)(actor[0x1A] * 16);
      wram[0x1033] = o;
      const u8 s4 = (u8)(s * 4);
      const u32 sum = (u32)o + s4;
      const u8 i = (u8)sum;
      for (u32 k = 0; k < 4; k++) actor[0x06 + k] = rom_byte(rom, kVelocityTable + i + k);
      value = actor[0x09];
      cpu->Y = i;
      c = sum > 0xFF;
      v = (~(o ^ s4) & (o ^ i) & 0x80) ? 1 : 0;
    }
    wram[0x0010] = 0xEA;
    wram[0x0011] = 0x80;
    wram[0x0012] = 0x02;
  }
  wram[0x0013] = command;
  // What the selector's push of the data bank and its call of the pointer jump
  // leave below the stack.
  const u16 s = cpu->S;
  wram[s] = 0x01;
  wram[(u16)(s - 1)] = 0x00;
  wram[(u16)(s - 2)] = 0x80;
  wram[(u16)(s - 3)] = 0xE3;
  cpu->A = value;
  cpu->n = 0;
  cpu->z = 0;
  cpu->v = v;
  cpu->c = c;
  cpu->P = (u8)((cpu->P & 0x3C) | v << 6 | c);
  cpu->open_bus = 1;
  return true;
}

bool ZorvekNativeActorCommands_Try(const u8* rom, u32 size, CpuState* cpu, u64 generation, u64 armed_generation,
                                   bool display_on) {
  if (!cpu || !cpu->wram || !registers_hold(cpu) || generation != armed_generation || !display_on) return false;
  if (cpu->A != 17 && cpu->A != 19) return false;
  const u8* w = cpu->wram;
  const u16 s = cpu->S;
  const u8 ret_lo = cpu->A == 17 ? 0xAF : 0xB9;
  if (w[s + 1] != ret_lo || w[s + 2] != 0x81 || w[s + 3] != 0x01 || w[s + 4] != 0xBD || w[s + 5] != 0x80)
    return false;
  if (!zorvek_actor_ordinary_enemy(w, cpu->X) || w[0x0500] < 0xC0 || !zorvek_actor_world_ready(w) ||
      (w[0x048E] | w[0x048F] << 8) > 74)
    return false;
  return ZorvekNativeActorCommands_Apply(rom, size, cpu->wram, cpu, (u8)cpu->A);
}

bool ZorvekNativeActorCommands_Continue(const u8* rom, u32 size, CpuState* cpu, u16 entry_s, u8 entry_kind,
                                        u32 expected_return, u32* result, u64 generation, u64 armed_generation,
                                        bool display_on) {
  if (cpu != &g_cpu || s_enabled != 1 || !g_snes || !g_snes->ppu) return false;
  s_seen++;
  if (!result || entry_kind != 3 || cpu->entry_kind != 3 || entry_s != cpu->S) return false;
  if (expected_return != (cpu->A == 17 ? 0x0181B0u : 0x0181BAu)) return false;
  if (!ZorvekNativeActorCommands_Try(rom, size, cpu, generation, armed_generation, display_on)) return false;
  cpu_tailcall_inherit_return_context(entry_s, 3);
  *result = Zorvek_BankRoutine_CommandReturn80E5_M1X0(cpu);
  s_applied++;
  return true;
}

bool ZorvekNativeActorCommands_Run(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  u32 size = 0;
  const u8* rom = rom_image(&size);
  return ZorvekNativeActorCommands_Continue(rom, size, cpu, entry_s, entry_kind, expected_return, result,
                                            RtlStateGeneration(), s_armed, display_on());
}

void ZorvekNativeActorCommands_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeActorCommands_BeforeFrame");
  read_switches();
  s_armed = RtlStateGeneration();
  // The hook goes in only for an image whose selector spans match: with another
  // image (or the shipped, empty contract) the interpreter is never hooked.
  u32 size = 0;
  const u8* rom = rom_image(&size);
  if (s_enabled == 1 && ZorvekNativeActorCommands_Source(rom, size))
    interp_bridge_add_pre_opcode_hook(kActorCommandsPc, hook);
}

ZorvekActorCommandsStats zorvek_actor_commands_stats() { return {s_seen, s_applied, s_enabled}; }

void zorvek_actor_commands_reset_for_tests() {
  s_enabled = -1;
  s_report = false;
  s_armed = kNotArmed;
  s_seen = s_applied = 0;
}
