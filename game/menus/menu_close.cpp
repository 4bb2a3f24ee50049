// The background rebuild after a full-screen menu closes or a door leads into a
// room: a pre-opcode hook at the rebuild's sections performs a section natively
// when the CPU state, the call chain on the guest stack and the section's ROM
// bytes are the known ones, and sends the guest on to where the section ends.
// Built: the blank-tile fill at $01:8AD1.
#include "engine/hooks.h"
#include "game/binding/call_trace_standin.h"
#include "game/menus/menu_natives.h"
#include "game/natives/contract_digests.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

const char* const kSpans[] = {"menu.tile_caller"};
ContractDigests digests = {kSpans, 1};

struct Section {
  u32 pc;
  u32 resume;
  u8 pb, db;
  u16 return_word;  // 16-bit return address at S+1
  u32 chain_at;     // menu call chain at S+chain_at
  u32 span;
  bool (*run)(u8* wram, CpuState* cpu);
};
const Section kSections[] = {
    {0x018AD1, 0x018AF2, 1, 1, 0x8743, 3, 0, ZorvekMenuClose_FillHud},
};
constexpr u32 kSectionCount = sizeof kSections / sizeof kSections[0];
bool added[kSectionCount] = {};

u32 rom_size_live() { return g_snes && g_snes->cart ? g_snes->cart->romSize : 0; }

bool state_ok(const CpuState* cpu) {
  const u8* w = cpu->wram;
  return cpu->m && !cpu->x && !cpu->e && cpu->D == 0 && !cpu->d && cpu->S >= 0x0100 && cpu->S <= 0x01E9 &&
         (w[0x023D] & 0x80) && w[0x0275] == 0x81 && (w[0x100E] == 0 || w[0x100E] == 0xFF);
}

}  // namespace

bool ZorvekMenuClose_FillHud(u8* wram, CpuState* cpu) {
  if (!wram || !cpu || cpu->S < 0x0100 || cpu->S > 0x01F0) return false;
  for (u32 i = 0; i < 0x800; i += 2) {
    wram[0x3000 + i] = 0xFF;
    wram[0x3001 + i] = 0x01;
  }
  wram[0x028A] = 0x00;
  wram[0x028B] = 0x3C;
  wram[0x028C] = 0x00;
  wram[0x028D] = 0x08;
  cpu->X = 0x0800;
  cpu->A = 0;
  cpu->m = 1;
  cpu->z = 1;
  cpu->c = 1;
  cpu->n = 0;
  cpu->P = cpu_state_pack_p(cpu);
  return true;
}

void ZorvekMenuClose_Hook(CpuState* cpu, u32 pc24) {
  if (!cpu || !cpu->wram || !g_rom) return;
  const u32 size = rom_size_live(), pc = pc24 & 0x7FFFFF;
  for (const Section& s : kSections) {
    if (s.pc != pc) continue;
    const u8* w = cpu->wram;
    const u16 word = (u16)(w[(cpu->S + 1) & 0x1FFF] | w[(cpu->S + 2) & 0x1FFF] << 8);
    if (!state_ok(cpu) || cpu->PB != s.pb || cpu->DB != s.db || word != s.return_word ||
        !ZorvekMenuCallChain(g_rom, size, w, (u16)(cpu->S + s.chain_at)) ||
        !contract_digest_holds(&digests, s.span, g_rom, size) || !s.run(cpu->wram, cpu))
      return;
    interp_bridge_pre_opcode_redirect(s.resume);
    return;
  }
}

void ZorvekMenuClose_BeforeFrame() {
  zorvek_call_trace("ZorvekMenuClose_BeforeFrame");
  if (!g_rom || rom_size_live() == 0) return;
  for (u32 i = 0; i < kSectionCount; i++)
    if (!added[i]) added[i] = interp_bridge_add_pre_opcode_hook(kSections[i].pc, ZorvekMenuClose_Hook);
}

void zorvek_menu_close_reset_for_tests() {
  for (bool& a : added) a = false;
}
