// The natives' shared helpers that are not inline.
#include "game/natives/native_kit.h"

#include <cstdlib>
#include <cstring>

#include "engine/bridge_bus.h"
#include "runtime/dispatch.h"

namespace native_kit {

bool switch_on(const char* value, SwitchRule rule) {
  switch (rule) {
    case SwitchRule::kAuto:
      return !value || std::strcmp(value, "auto") == 0 || std::strcmp(value, "on") == 0;
    case SwitchRule::kOn:
      return !value || std::strcmp(value, "on") == 0;
    case SwitchRule::kNotZero:
      return !value || std::strcmp(value, "0") != 0;
  }
  return false;
}

bool report_on(const char* value) { return value && std::strcmp(value, "1") == 0; }

void switches_read(Switches* s, const char* name, SwitchRule rule, const char* report_name, void (*report)()) {
  if (s->enabled >= 0) return;
  s->enabled = switch_on(std::getenv(name), rule) ? 1 : 0;
  s->report = report_on(std::getenv(report_name));
  if (s->report && !s->report_registered && report) {
    s->report_registered = true;
    std::atexit(report);
  }
}

u8 read8(CpuState* cpu, u32 address24) {
  u8 v = 0;
  charge(cpu, address24);
  if (!interp_bridge_source_read8(cpu, address24, &v)) std::abort();
  return v;
}

void write8(CpuState* cpu, u32 address24, u8 value) {
  charge(cpu, address24);
  if (!interp_bridge_source_write8(cpu, address24, value)) std::abort();
}

u16 read16(CpuState* cpu, u32 low, u32 high) {
  u16 v = 0;
  charge(cpu, low);
  charge(cpu, high);
  if (!interp_bridge_source_read16(cpu, low, high, &v)) std::abort();
  return v;
}

void write16(CpuState* cpu, u32 low, u32 high, u16 value) {
  charge(cpu, low);
  charge(cpu, high);
  if (!interp_bridge_source_write16(cpu, low, high, value)) std::abort();
}

u16 readm(CpuState* cpu, u32 address24) {
  if (cpu->m) return read8(cpu, address24);
  return read16(cpu, address24, same_bank(address24, 1));
}

void writem(CpuState* cpu, u32 address24, u16 value) {
  if (cpu->m) return write8(cpu, address24, (u8)value);
  write16(cpu, address24, same_bank(address24, 1), value);
}

void push(CpuState* cpu, u16 value) {
  write8(cpu, cpu->S, (u8)(value >> 8));
  cpu->S--;
  write8(cpu, cpu->S, (u8)value);
  cpu->S--;
}

u16 pull(CpuState* cpu) {
  cpu->S++;
  const u8 low = read8(cpu, cpu->S);
  cpu->S++;
  const u8 high = read8(cpu, cpu->S);
  return (u16)(high << 8 | low);
}

void commit_source(CpuState* cpu, u64 start, bool wrote) {
  if (!interp_bridge_commit_source_opcode(cpu, start, wrote)) std::abort();
}

bool rom_code_mapped(u32 first, u32 last) {
  for (u32 pc = first; pc <= last;) {
    const u32 n = last - pc + 1 < 4 ? last - pc + 1 : 4;
    if (!cpu_aot_rom_mapping_matches(pc, lorom_offset(pc), n)) return false;
    pc += n;
  }
  return true;
}

void register_hooks(const u32* pcs, u32 count, PreOpcodeHookFn fn, bool abort_on_failure) {
  for (u32 i = 0; i < count; i++)
    if (!interp_bridge_add_pre_opcode_hook(pcs[i], fn) && abort_on_failure) std::abort();
}

WramContextScope::WramContextScope(const CpuState* cpu, u32 pc) {
  ctx_ = WramReadContext{pc, cpu->S, cpu->Y, cpu->PB, cpu->m, cpu->x, cpu->e, 1};
  previous_ = cpu_swap_wram_read_context(&ctx_);
}

WramContextScope::~WramContextScope() { cpu_swap_wram_read_context(previous_); }

}  // namespace native_kit
