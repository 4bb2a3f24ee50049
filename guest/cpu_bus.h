// The guest memory bus: every byte and word that translated code, native blocks,
// native routines and the engine read or write in the emulated console goes
// through here. It decodes the 24-bit address to WRAM, the I/O registers
// (io_regs.cpp), the cartridge's coprocessor windows, battery RAM or ROM, keeps
// the open-bus byte, gives the access time of each region and commits the time
// of each instruction. Around the WRAM path sit the filter hooks that game
// features install. The layers above reach in only through the hooks below.
#pragma once
#include "guest/io_regs.h"
#include "base/types.h"

struct CpuState;

constexpr u32 kWramSize = 0x20000;

// The runtime's work RAM, the ROM image as the cartridge loaded it, and the
// battery RAM with its byte size (a power of two) as the cartridge reports it.
extern u8 g_ram[kWramSize];
extern u8* g_rom;
extern u8* g_sram;
extern u32 g_sram_size;

// Estimates shared with the APU pacing: +256 per I/O access (byte or word), and
// +256 more per access to the APU ports $2140-$217F.
extern u64 g_main_cpu_cycles_estimate;
extern u64 g_apu_pace_cycles_estimate;

// The code performing the next WRAM reads, as the read filter sees it.
struct WramReadContext {
  u32 pc;  // guest PC of the reading instruction; 0xFFFFFFFF when unknown
  u16 S;
  u16 Y;
  u8 PB;
  u8 m;
  u8 x;
  u8 e;
  u8 engine;  // 1 in contexts the engine installs, 0 in the bus's default
  u8 reserved[3] = {};
};

typedef u8 (*CpuWramReadFilter)(u32 wramOffset, u8 value, const WramReadContext* ctx);
typedef u8 (*CpuWramWriteFilter)(u32 wramOffset, u8 value);
typedef void (*CpuStageWindowStoreHook)(u32 wramOffset, u32 interpPc);
// The game binding's WRAM observers, called after every WRAM write of the bus.
typedef void (*CpuWramByteObserver)(u32 wramOffset, u8 oldValue, u8 newValue);
typedef void (*CpuWramWordObserver)(u32 wramOffset, u16 oldValue, u16 newValue);
// The diagnostic write loggers: every bus write, width 1 or 2, before it lands.
typedef void (*CpuWriteLogger)(u8 bank, u16 addr, u16 value, int width);
// The frame entry's DRAM refresh charge and the APU pacing check, run by
// cpu_instruction_timing_commit.
typedef void (*CpuTimingHook)();

// The work-RAM offset of a CPU address (banks $7E/$7F, and the low 8 KiB of a system
// bank), or -1.
inline i32 cpu_wram_offset(u8 bank, u16 addr) {
  if ((bank & 0xFE) == 0x7E) return (i32)((u32)(bank & 1) << 16 | addr);
  if ((bank & 0x40) == 0 && addr < 0x2000) return addr;
  return -1;
}

// ---- cpu_bus.cpp: accesses (no time is charged; see cpu_region_speed) ----
u8 cpu_read8(CpuState* cpu, u8 bank, u16 addr);
// cpu_read8 with work RAM read as it stands: the engine's own looks at guest memory (a
// body's return address, a RAM routine's bytes) are not the guest's reads, which a
// read filter answers.
u8 cpu_read8_unfiltered(CpuState* cpu, u8 bank, u16 addr);
// cpu_read8 of an I/O register: $2000-$5FFF of a bank with bit 6 clear.
u8 cpu_read_io(CpuState* cpu, u8 bank, u16 addr);
// What `count` cpu_read8 calls of an APU port leave besides the value (the bus
// address, the pacing estimate, the open bus), for reads whose value is already known.
void cpu_note_port_read(CpuState* cpu, u32 address24, u8 value, u64 count = 1);
u16 cpu_read16(CpuState* cpu, u8 bank, u16 addr);
void cpu_write8(CpuState* cpu, u8 bank, u16 addr, u8 value);
void cpu_write16(CpuState* cpu, u8 bank, u16 addr, u16 value);
// The same, each adding the access time of every byte it touches to the master
// clock first (with OSTRELVANE_PACELOG set, one line per access on stderr).
u8 cpu_read8_paced(CpuState* cpu, u8 bank, u16 addr);
u16 cpu_read16_paced(CpuState* cpu, u8 bank, u16 addr);
void cpu_write8_paced(CpuState* cpu, u8 bank, u16 addr, u8 value);
void cpu_write16_paced(CpuState* cpu, u8 bank, u16 addr, u16 value);
// ROM byte fast path for LoROM/HiROM at $8000-$FFFF; false (nothing changed)
// when it does not apply.
bool cpu_read8_plain_rom(CpuState* cpu, u8 bank, u16 addr, u8* out);

// ---- cpu_bus.cpp: decoding and timing ----
// Master cycles of one access at a 24-bit address (inline: every timed access of
// the engine asks).
inline u32 cpu_region_speed(u32 address) {
  u8 bank = (u8)(address >> 16);
  u16 addr = (u16)address;
  if (bank >= 0x40 && bank <= 0x7F) return 8;
  if (bank >= 0xC0) return g_memsel ? 6 : 8;
  if (addr >= 0x8000) return (bank >= 0x80 && g_memsel) ? 6 : 8;
  if (addr < 0x2000) return 8;
  if (addr < 0x4000) return 6;
  if (addr < 0x4200) return 12;
  if (addr < 0x6000) return 6;
  return 8;
}
// Whether two byte addresses make an I/O word: the high byte right after the low one,
// $2000-$5FFE of a system bank ($00-$3F, $80-$BF). The engine's bus reads and writes
// such a pair as one word and declines any other (inline: a native block's word
// access asks before it calls).
inline bool cpu_io_word(u32 low, u32 high) {
  low &= 0xFFFFFF;
  high &= 0xFFFFFF;
  const u16 addr = (u16)low;
  return high == low + 1 && !(low & 0x400000) && addr >= 0x2000 && addr <= 0x5FFE;
}
// Battery RAM offset of a CPU address, or -1.
i32 cpu_sram_offset(u8 bank, u16 addr);
// Ends one instruction: DRAM refresh, instruction start = master clock, console
// and coprocessors brought up to it, and for g_cpu the APU pacing check.
void cpu_instruction_timing_commit(CpuState* cpu);
// Called by every translated body on entry with its name; does nothing (inline, so
// the call costs nothing).
inline void cpu_dbg_funcname(const char*) {}

// ---- cpu_bus.cpp: hooks (one of each, null when not installed) ----
void cpu_set_wram_read_filter_hook(CpuWramReadFilter fn);
// (Asked by the run loop after every hook call: read in place.)
extern CpuWramReadFilter g_cpu_wram_read_filter;
inline bool cpu_wram_read_filter_active() { return g_cpu_wram_read_filter != nullptr; }
// Called before the read filter sees a read: code that leaves the console behind its
// processor between instructions brings it up to time here, so a filter sees the
// console where every instruction's end would have left it.
void cpu_set_wram_read_filter_catch_up(CpuTimingHook fn);
// The context in force (null: the bus's default). Inline: a native step swaps it in
// and out around every block.
inline const WramReadContext* g_cpu_wram_read_context = nullptr;
inline const WramReadContext* cpu_swap_wram_read_context(const WramReadContext* ctx) {
  const WramReadContext* prev = g_cpu_wram_read_context;
  g_cpu_wram_read_context = ctx;
  return prev;
}
inline const WramReadContext* cpu_current_wram_context() { return g_cpu_wram_read_context; }
void cpu_set_wram_write_filter_hook(CpuWramWriteFilter fn);
void cpu_set_stage_window_store_hook(CpuStageWindowStoreHook fn);
void cpu_set_wram_write_observers(CpuWramByteObserver byteFn, CpuWramWordObserver wordFn);
void cpu_set_write_logger(CpuWriteLogger fn);
void cpu_set_timing_hooks(CpuTimingHook refreshCharge, CpuTimingHook apuPaceCheck);
// The engine's current instruction address (g_interp816_cur_pc), read by the
// stage-window hook and the off-rails report; null reads as 0.
void cpu_set_interp_pc_source(const u32* pc);
u32 cpu_interp_pc();
