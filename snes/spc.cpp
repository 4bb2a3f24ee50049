// SPC700 interpreter: registers and flags, all 256 opcodes with their cycle counts,
// the halt trace and the savestate block. Memory goes through the audio unit's
// register map; plain RAM outside $F0-$FF and the boot ROM is read directly.
#include "snes/spc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"

// Base cycle counts; a taken conditional branch adds 2.
const u8 cyclesPerOpcode[256] = {
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 6, 8,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 4, 6,   //
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 5, 4,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 3, 8,   //
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 6, 6,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 4, 5, 2, 2, 4, 3,   //
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 5, 5,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 6,   //
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 2, 4, 5,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 12, 5,  //
    3, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 2, 4, 4,   //
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 4,   //
    3, 8, 4, 5, 4, 5, 4, 7, 2, 5, 6, 4, 5, 2, 4, 9,   //
    2, 8, 4, 5, 5, 6, 6, 7, 4, 5, 5, 5, 2, 2, 6, 3,   //
    2, 8, 4, 5, 3, 4, 3, 6, 2, 4, 5, 3, 4, 3, 4, 3,   //
    2, 8, 4, 5, 4, 5, 5, 6, 3, 4, 5, 4, 2, 2, 4, 3,   //
};

// The bus schedule of every opcode: its first eight accesses are enough.
const u8 busCyclePerAccess[256][8] = {
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 00
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // 04
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,5,5,5}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // 08
    {0,1,2,3,4,4,4,4}, {0,2,2,2,2,2,2,2}, {0,1,2,3,5,5,5,5}, {0,2,3,4,6,7,7,7},  // 0C
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 10
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // 14
    {0,1,2,3,4,4,4,4}, {0,2,3,4,4,4,4,4}, {0,1,2,3,4,5,5,5}, {0,1,3,4,4,4,4,4},  // 18
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,2,3,3,3,3,3}, {0,1,2,4,5,5,5,5},  // 1C
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 20
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // 24
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,5,5,5}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // 28
    {0,1,2,3,4,4,4,4}, {0,2,2,2,2,2,2,2}, {0,1,2,4,4,4,4,4}, {0,1,1,1,1,1,1,1},  // 2C
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 30
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // 34
    {0,1,2,3,4,4,4,4}, {0,2,3,4,4,4,4,4}, {0,1,2,3,4,5,5,5}, {0,1,3,4,4,4,4,4},  // 38
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,2,2,2,2,2,2}, {0,1,2,4,5,5,5,5},  // 3C
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 40
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // 44
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,5,5,5}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // 48
    {0,1,2,3,4,4,4,4}, {0,2,2,2,2,2,2,2}, {0,1,2,3,5,5,5,5}, {0,1,3,4,4,4,4,4},  // 4C
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 50
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // 54
    {0,1,2,3,4,4,4,4}, {0,2,3,4,4,4,4,4}, {0,1,2,3,3,3,3,3}, {0,1,3,4,4,4,4,4},  // 58
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,2,3,3,3,3,3}, {0,1,2,2,2,2,2,2},  // 5C
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 60
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // 64
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,4,4,4}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // 68
    {0,1,2,3,4,4,4,4}, {0,2,2,2,2,2,2,2}, {0,1,2,3,4,4,4,4}, {0,3,4,4,4,4,4,4},  // 6C
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 70
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // 74
    {0,1,2,3,3,3,3,3}, {0,2,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,3,4,4,4,4,4},  // 78
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,2,2,2,2,2,2}, {0,3,4,5,5,5,5,5},  // 7C
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 80
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // 84
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,5,5,5}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // 88
    {0,1,2,3,4,4,4,4}, {0,1,1,1,1,1,1,1}, {0,3,3,3,3,3,3,3}, {0,1,2,3,4,4,4,4},  // 8C
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // 90
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // 94
    {0,1,2,3,4,4,4,4}, {0,2,3,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,4,4,4,4},  // 98
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0},  // 9C
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // A0
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // A4
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,5,5,5}, {0,1,2,3,3,3,3,3}, {0,1,2,3,3,3,3,3},  // A8
    {0,1,2,3,4,4,4,4}, {0,1,1,1,1,1,1,1}, {0,3,3,3,3,3,3,3}, {0,3,3,3,3,3,3,3},  // AC
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // B0
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // B4
    {0,1,2,3,4,4,4,4}, {0,2,3,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,4,4,4,4},  // B8
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,2,2,2,2,2,2,2},  // BC
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // C0
    {0,1,2,3,3,3,3,3}, {0,1,2,3,4,4,4,4}, {0,2,3,3,3,3,3,3}, {0,1,3,4,5,6,6,6},  // C4
    {0,1,1,1,1,1,1,1}, {0,1,2,3,4,4,4,4}, {0,1,2,3,5,5,5,5}, {0,1,2,3,3,3,3,3},  // C8
    {0,1,2,3,4,4,4,4}, {0,1,1,1,1,1,1,1}, {0,3,3,3,3,3,3,3}, {0,0,0,0,0,0,0,0},  // CC
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // D0
    {0,1,3,4,4,4,4,4}, {0,1,2,4,5,5,5,5}, {0,1,2,4,5,5,5,5}, {0,1,2,3,5,6,6,6},  // D4
    {0,1,2,3,3,3,3,3}, {0,1,3,4,4,4,4,4}, {0,1,2,3,4,4,4,4}, {0,1,3,4,4,4,4,4},  // D8
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,3,5,5,5,5,5}, {0,0,0,0,0,0,0,0},  // DC
    {0,0,0,0,0,0,0,0}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // E0
    {0,1,2,2,2,2,2,2}, {0,1,2,3,3,3,3,3}, {0,2,2,2,2,2,2,2}, {0,1,3,4,5,5,5,5},  // E4
    {0,1,1,1,1,1,1,1}, {0,1,2,3,3,3,3,3}, {0,1,2,3,4,4,4,4}, {0,1,2,2,2,2,2,2},  // E8
    {0,1,2,3,3,3,3,3}, {0,0,0,0,0,0,0,0}, {0,3,3,3,3,3,3,3}, {0,0,0,0,0,0,0,0},  // EC
    {0,1,1,1,1,1,1,1}, {0,3,4,6,7,7,7,7}, {0,1,2,3,3,3,3,3}, {0,1,2,4,4,4,4,4},  // F0
    {0,1,3,3,3,3,3,3}, {0,1,2,4,4,4,4,4}, {0,1,2,4,4,4,4,4}, {0,1,3,4,5,5,5,5},  // F4
    {0,1,2,2,2,2,2,2}, {0,1,3,3,3,3,3,3}, {0,1,2,3,4,4,4,4}, {0,1,3,3,3,3,3,3},  // F8
    {0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0}, {0,1,1,1,1,1,1,1}, {0,0,0,0,0,0,0,0},  // FC
};

namespace {

// ---- halt trace --------------------------------------------------------------

constexpr u32 kTraceEntries = 65536;
// The value is settled by the first opcode that runs, not at start-up. Until then it stays -1, and
// wait_unwatched, which wants exactly 0, turns port and idle waits down.
int s_traceState = -1;  // -1 unknown, 0 off, 1 on
struct TraceEntry {
  u16 pc;
  u8 opcode;
};
// Ring of kTraceEntries records. It is non-null whenever s_traceState is 1, so trace_record can
// index it without a test of its own.
TraceEntry* s_trace = nullptr;
// Slot the next record goes to. Once the ring is full this is also the oldest record.
u32 s_traceNext = 0;
// Number of valid records; it stops growing at kTraceEntries, while s_traceNext keeps going round.
u32 s_traceCount = 0;

// Appends one executed instruction to the ring. The first call looks up the environment variable
// and allocates the ring. If the allocation fails, tracing is switched off and execution goes on
// without it.
void trace_record(u16 pc, u8 opcode) {
  if (s_traceState < 0) {
    s_traceState = std::getenv("OSTRELVANE_SPC_TRACE") ? 1 : 0;
    if (s_traceState) {
      s_trace = static_cast<TraceEntry*>(std::calloc(kTraceEntries, sizeof(TraceEntry)));
      if (!s_trace) s_traceState = 0;
    }
  }
  if (!s_traceState) return;
  s_trace[s_traceNext] = TraceEntry{pc, opcode};
  s_traceNext = (s_traceNext + 1) % kTraceEntries;
  if (s_traceCount < kTraceEntries) s_traceCount++;
}

// Prints the ring from the oldest record to the newest. spc_runOpcode calls it right after the
// opcode that halted, so the last line printed is the halting instruction itself.
void trace_halt_report(u16 pc, u8 opcode) {
  std::fprintf(stderr, "[spc] HALT at pc=%04x opcode=%02x (%s) after %u traced insns\n", pc, opcode,
               opcode == 0xEF ? "SLEEP" : "STOP", s_traceCount);
  // Adding kTraceEntries before subtracting keeps the sum from going below zero. With 10 records
  // written, next = 10 and count = 10 give start 0; after 70000 records, next = 4464 and count =
  // 65536 give start 4464, the oldest slot.
  u32 start = (s_traceNext + kTraceEntries - s_traceCount) % kTraceEntries;
  for (u32 i = 0; i < s_traceCount; i++) {
    const TraceEntry& e = s_trace[(start + i) % kTraceEntries];
    std::fprintf(stderr, "[spc] %04x: %02x\n", e.pc, e.opcode);
  }
  // Only the count is cleared. s_traceNext stays where it is, and a later report begins with the
  // records made after this one.
  s_traceCount = 0;
}

// ---- bus -------------------------------------------------------------------------

// Each access counts towards the instruction's bus schedule; one to a register
// first lets the audio unit's time run up to the cycle it falls on. Plain audio
// RAM is read and written inline; registers and the boot ROM take the calls.
#define SPC_INLINE __attribute__((always_inline)) inline
// The unsigned subtraction folds both bounds into one compare: 0xEF becomes 0xFFFF and 0x100
// becomes 0x10, both outside, while 0xF0-0xFF become 0-15. With flatBus set no address counts as a
// register.
inline bool io_register(const Spc* s, u16 a) { return !s->flatBus && (u16)(a - 0xF0) < 0x10; }
// Brings the audio unit up to the cycle on which this access falls. The row is chosen by
// s->opcode, so that field has to hold the running instruction before its operands are touched.
// The mask keeps the column within the eight of the table.
inline void io_sync(Spc* s, u8 access) { apu_busCycle(s->apu, busCyclePerAccess[s->opcode][access & 7]); }

// Slow path of rd for 0xF0-0xFF and 0xFFC0 upwards. flatBus is tested first because rd sends these
// addresses here without looking at it. A register read hands its cycle to apu_registerRead
// instead of calling io_sync, and the hook runs after the read because it reports the value
// obtained.
[[gnu::noinline]] u8 rd_mapped(Spc* s, u16 a, u8 access) {
  if (s->flatBus) return s->apu->audioRam[a];
  if (io_register(s, a)) {
    u8 v = apu_registerRead(s->apu, a, busCyclePerAccess[s->opcode][access & 7]);
    if (g_audio_trace_hooks.onSpcRegister) g_audio_trace_hooks.onSpcRegister(a, v, false);
    return v;
  }
  return apu_code_byte(s->apu, a);
}
// Order matters: time is brought up to the write's cycle first, so the unit has run under the old
// register value until then. The hook runs before the write takes effect.
[[gnu::noinline]] void wr_register(Spc* s, u16 a, u8 v, u8 access) {
  io_sync(s, access);
  if (g_audio_trace_hooks.onSpcRegister) g_audio_trace_hooks.onSpcRegister(a, v, true);
  apu_cpuWrite(s->apu, a, v);
}

// Every read takes a slot in busIndex, plain RAM included. Skipping one would shift the later
// accesses of the instruction to the wrong column of busCyclePerAccess, and a register access
// among them would fall on the wrong cycle.
SPC_INLINE u8 rd(Spc* s, u16 a) {
  u8 access = s->busIndex++;
  if (__builtin_expect((u16)(a - 0xF0) < 0x10 || a >= 0xFFC0, 0)) return rd_mapped(s, a, access);
  return s->apu->audioRam[a];
}
// Only the register range is diverted. A write to 0xFFC0 or above lands in audio RAM even while
// reads there are answered through apu_code_byte.
SPC_INLINE void wr(Spc* s, u16 a, u8 v) {
  u8 access = s->busIndex++;
  if (__builtin_expect(io_register(s, a), 0)) {
    wr_register(s, a, v, access);
    return;
  }
  s->apu->audioRam[a] = v;
}

// Goes through rd, so opcode and operand bytes take bus slots as well. The 16-bit pc wraps from
// 0xFFFF to 0.
SPC_INLINE u8 fetch(Spc* s) { return rd(s, s->pc++); }
// The direct page is 0x0000 or 0x0100. The registers are therefore reachable by direct-page
// operands only while P is clear: offset 0xF4 with P set is address 0x1F4, plain RAM.
SPC_INLINE u16 dpBase(const Spc* s) { return s->flagP ? 0x100 : 0; }

SPC_INLINE void setNZ(Spc* s, u8 v) {
  s->flagN = v >> 7;
  s->flagZ = v == 0;
}
SPC_INLINE void setNZ16(Spc* s, u16 v) {
  s->flagN = v >> 15;
  s->flagZ = v == 0;
}

}  // namespace

// ---- operand routines ----------------------------------------------------------

static SPC_INLINE u16 spc_adrDp(Spc* s) { return dpBase(s) | fetch(s); }
// The cast keeps the sum inside the page: offset 0xF0 with X = 0x20 gives 0x10, not 0x110.
static SPC_INLINE u16 spc_adrDpx(Spc* s) { return dpBase(s) | (u8)(fetch(s) + s->x); }
static SPC_INLINE u16 spc_adrDpy(Spc* s) { return dpBase(s) | (u8)(fetch(s) + s->y); }
// Two statements fix the order of the fetches, low byte first. Inside one expression the compiler
// would be free to swap the operands, and both pc and busIndex depend on the order.
static SPC_INLINE u16 spc_readOpcodeWord(Spc* s) {
  u8 lo = fetch(s);
  return (u16)(lo | (fetch(s) << 8));
}
static SPC_INLINE u16 spc_adrAbs(Spc* s) { return spc_readOpcodeWord(s); }
// Unlike the direct-page forms, the index carries into the high byte and wraps only at 64 KB.
static SPC_INLINE u16 spc_adrAbx(Spc* s) { return (u16)(spc_readOpcodeWord(s) + s->x); }
static SPC_INLINE u16 spc_adrAby(Spc* s) { return (u16)(spc_readOpcodeWord(s) + s->y); }
// Both addresses are passed in because callers wrap differently: direct-page pointers stay inside
// their page, vectors and jump tables simply use the next address.
static SPC_INLINE u16 spc_readWord(Spc* s, u16 lo, u16 hi) {
  u8 l = rd(s, lo);
  return (u16)(l | (rd(s, hi) << 8));
}
static SPC_INLINE void spc_writeWord(Spc* s, u16 lo, u16 hi, u16 v) {
  wr(s, lo, (u8)v);
  wr(s, hi, (u8)(v >> 8));
}
// Indexes first, then reads the pointer. If the indexed offset is 0xFF, the pointer's high byte
// comes from offset 0x00 of the same page.
static SPC_INLINE u16 spc_adrIdx(Spc* s) {
  u8 d = (u8)(fetch(s) + s->x);
  u16 b = dpBase(s);
  return spc_readWord(s, b | d, b | (u8)(d + 1));
}
// Reads the pointer first and adds Y to the full 16-bit result, the reverse of spc_adrIdx.
static SPC_INLINE u16 spc_adrIdy(Spc* s) {
  u8 d = fetch(s);
  u16 b = dpBase(s);
  return (u16)(spc_readWord(s, b | d, b | (u8)(d + 1)) + s->y);
}
// Source first in the byte stream, destination second.
static SPC_INLINE u16 spc_adrDpDp(Spc* s, u8* src) {
  *src = rd(s, spc_adrDp(s));
  // The destination offset is fetched only after the source value has been read. For opcode 0x09
  // the accesses are opcode, source offset, source, destination offset, destination, write,
  // matching its row 0,1,2,3,4,5.
  return spc_adrDp(s);
}
// The immediate comes before the direct-page offset in the byte stream, so it has to be fetched
// first. spc_port_wait relies on the same layout when it decodes opcode 0x78.
static SPC_INLINE u16 spc_adrDpImm(Spc* s, u8* imm) {
  *imm = fetch(s);
  return spc_adrDp(s);
}
// Returns the address of the low byte and stores that of the high byte. For offset 0xFF the high
// byte is at offset 0x00 of the same page.
static SPC_INLINE u16 spc_adrDpWord(Spc* s, u16* hi) {
  u8 d = fetch(s);
  u16 b = dpBase(s);
  *hi = b | (u8)(d + 1);
  return b | d;
}
// The operand word packs a bit number in its top three bits and an address in the lower thirteen:
// 0x6123 means bit 3 of address 0x0123. Bits above 0x1FFF cannot be reached this way.
static SPC_INLINE u16 spc_adrAbsBit(Spc* s, u8* bit) {
  u16 w = spc_readOpcodeWord(s);
  *bit = (u8)(w >> 13);
  return w & 0x1FFF;
}
// Stores first and decrements afterwards, so sp points at the next free byte. The stack lives in
// 0x0100-0x01FF whatever P says.
static SPC_INLINE void spc_pushByte(Spc* s, u8 v) {
  wr(s, 0x100 | s->sp, v);
  s->sp--;
}
// Mirror of spc_pushByte: increments first, then reads the byte last stored.
static SPC_INLINE u8 spc_pullByte(Spc* s) {
  s->sp++;
  return rd(s, 0x100 | s->sp);
}
// The high byte goes first, which leaves the word low byte first in memory. spc_pullWord depends
// on this by pulling the low byte first.
static SPC_INLINE void spc_pushWord(Spc* s, u16 v) {
  spc_pushByte(s, (u8)(v >> 8));
  spc_pushByte(s, (u8)v);
}
static SPC_INLINE u16 spc_pullWord(Spc* s) {
  u8 lo = spc_pullByte(s);
  return (u16)(lo | (spc_pullByte(s) << 8));
}

// Packs the flags, from bit 0 up, as C, Z, I, H, B, P, V, N. Nothing is masked, so each flag field
// has to be exactly 0 or 1; spc_saveload refuses other values for that reason.
u8 spc_getFlags(const Spc* s) {
  return (u8)(s->flagC | (s->flagZ << 1) | (s->flagI << 2) | (s->flagH << 3) | (s->flagB << 4) | (s->flagP << 5) |
              (s->flagV << 6) | (s->flagN << 7));
}

// Inverse of spc_getFlags with the same bit positions. A changed P takes effect with the next
// dpBase call.
void spc_setFlags(Spc* s, u8 v) {
  s->flagC = v & 1;
  s->flagZ = (v >> 1) & 1;
  s->flagI = (v >> 2) & 1;
  s->flagH = (v >> 3) & 1;
  s->flagB = (v >> 4) & 1;
  s->flagP = (v >> 5) & 1;
  s->flagV = (v >> 6) & 1;
  s->flagN = (v >> 7) & 1;
}

// ---- ALU ---------------------------------------------------------------------------

static SPC_INLINE u8 alu_adc(Spc* s, u8 a, u8 b) {
  // The sum is kept in an int so that the carry out remains visible above 0xFF. For 0x7F + 0x01
  // with C clear, r is 0x80: the operands agree in sign and the result differs, so V = 1; a carry
  // passed from bit 3 to bit 4, so H = 1; C = 0.
  int r = a + b + s->flagC;
  s->flagV = ((~(a ^ b) & (a ^ r)) >> 7) & 1;
  s->flagH = ((a ^ b ^ r) >> 4) & 1;
  s->flagC = r > 0xFF;
  setNZ(s, (u8)r);
  return (u8)r;
}
// Subtracts by adding the complement, with C meaning "no borrow". With C set, 5 - 3 is 5 + 0xFC +
// 1 = 0x102, giving 2 with C = 1; 3 - 5 is 3 + 0xFA + 1 = 0xFE with C = 0.
static SPC_INLINE u8 alu_sbc(Spc* s, u8 a, u8 b) { return alu_adc(s, a, (u8)~b); }
// C is set when a >= b, both unsigned. V and H keep their values, unlike in alu_sbc, and the
// incoming C is ignored.
static SPC_INLINE void alu_cmp(Spc* s, u8 a, u8 b) {
  int r = a - b;
  s->flagC = r >= 0;
  setNZ(s, (u8)r);
}
static SPC_INLINE u8 alu_or(Spc* s, u8 a, u8 b) {
  u8 r = a | b;
  setNZ(s, r);
  return r;
}
static SPC_INLINE u8 alu_and(Spc* s, u8 a, u8 b) {
  u8 r = a & b;
  setNZ(s, r);
  return r;
}
static SPC_INLINE u8 alu_eor(Spc* s, u8 a, u8 b) {
  u8 r = a ^ b;
  setNZ(s, r);
  return r;
}
// The bit shifted out has to be saved into C before v is changed.
static SPC_INLINE u8 alu_asl(Spc* s, u8 v) {
  s->flagC = v >> 7;
  v <<= 1;
  setNZ(s, v);
  return v;
}
static SPC_INLINE u8 alu_lsr(Spc* s, u8 v) {
  s->flagC = v & 1;
  v >>= 1;
  setNZ(s, v);
  return v;
}
// The old carry is copied first because flagC is overwritten before the carry is shifted into bit
// 0.
static SPC_INLINE u8 alu_rol(Spc* s, u8 v) {
  u8 c = s->flagC;
  s->flagC = v >> 7;
  v = (u8)((v << 1) | c);
  setNZ(s, v);
  return v;
}
static SPC_INLINE u8 alu_ror(Spc* s, u8 v) {
  u8 c = s->flagC;
  s->flagC = v & 1;
  v = (u8)((v >> 1) | (c << 7));
  setNZ(s, v);
  return v;
}
// Sets N and Z only. C survives, so a loop can step a counter between the bytes of a longer
// addition.
static SPC_INLINE u8 alu_inc(Spc* s, u8 v) {
  v++;
  setNZ(s, v);
  return v;
}
static SPC_INLINE u8 alu_dec(Spc* s, u8 v) {
  v--;
  setNZ(s, v);
  return v;
}

// A op memory
static SPC_INLINE void spc_or(Spc* s, u16 a) { s->a = alu_or(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_and(Spc* s, u16 a) { s->a = alu_and(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_eor(Spc* s, u16 a) { s->a = alu_eor(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_adc(Spc* s, u16 a) { s->a = alu_adc(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_sbc(Spc* s, u16 a) { s->a = alu_sbc(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_cmp(Spc* s, u16 a) { alu_cmp(s, s->a, rd(s, a)); }
static SPC_INLINE void spc_cmpx(Spc* s, u16 a) { alu_cmp(s, s->x, rd(s, a)); }
static SPC_INLINE void spc_cmpy(Spc* s, u16 a) { alu_cmp(s, s->y, rd(s, a)); }
// destination op source
static SPC_INLINE void spc_orm(Spc* s, u16 d, u8 v) { wr(s, d, alu_or(s, rd(s, d), v)); }
// The read happens while the arguments are evaluated, before wr takes its own bus slot. The
// destination's read therefore gets the earlier column and its write the next one.
static SPC_INLINE void spc_andm(Spc* s, u16 d, u8 v) { wr(s, d, alu_and(s, rd(s, d), v)); }
static SPC_INLINE void spc_eorm(Spc* s, u16 d, u8 v) { wr(s, d, alu_eor(s, rd(s, d), v)); }
static SPC_INLINE void spc_adcm(Spc* s, u16 d, u8 v) { wr(s, d, alu_adc(s, rd(s, d), v)); }
static SPC_INLINE void spc_sbcm(Spc* s, u16 d, u8 v) { wr(s, d, alu_sbc(s, rd(s, d), v)); }
// A compare only sets flags. It has no write-back, unlike the other forms of this group.
static SPC_INLINE void spc_cmpm(Spc* s, u16 d, u8 v) { alu_cmp(s, rd(s, d), v); }
// read-modify-write
static SPC_INLINE void spc_asl(Spc* s, u16 a) { wr(s, a, alu_asl(s, rd(s, a))); }
static SPC_INLINE void spc_lsr(Spc* s, u16 a) { wr(s, a, alu_lsr(s, rd(s, a))); }
static SPC_INLINE void spc_rol(Spc* s, u16 a) { wr(s, a, alu_rol(s, rd(s, a))); }
static SPC_INLINE void spc_ror(Spc* s, u16 a) { wr(s, a, alu_ror(s, rd(s, a))); }
static SPC_INLINE void spc_inc(Spc* s, u16 a) { wr(s, a, alu_inc(s, rd(s, a))); }
static SPC_INLINE void spc_dec(Spc* s, u16 a) { wr(s, a, alu_dec(s, rd(s, a))); }
// MOV stores read the destination first (a store to $FD-$FF clears that counter).
static SPC_INLINE void spc_movs(Spc* s, u16 a) {
  // The value is dropped, but the access counts: it triggers a register's read effect and takes a
  // bus slot. For opcode 0xC4 the read is on cycle 2 and the write on cycle 3.
  rd(s, a);
  wr(s, a, s->a);
}
static SPC_INLINE void spc_movsx(Spc* s, u16 a) {
  rd(s, a);
  wr(s, a, s->x);
}
static SPC_INLINE void spc_movsy(Spc* s, u16 a) {
  rd(s, a);
  wr(s, a, s->y);
}

// Shared by ADDW and SUBW. H is the carry out of bit 11, so 0x0FFF + 0x0001 sets it, V is judged
// at bit 15, and Z needs all 16 bits to be zero.
static SPC_INLINE u16 add16(Spc* s, u16 a, u16 b, int carry) {
  u32 r = (u32)a + b + carry;
  s->flagC = r > 0xFFFF;
  s->flagH = (((a & 0xFFF) + (b & 0xFFF) + carry) >> 12) & 1;
  s->flagV = ((~(a ^ b) & (a ^ r)) >> 15) & 1;
  setNZ16(s, (u16)r);
  return (u16)r;
}

// The offset is fetched even when the branch is not taken, as pc has to step over it. It counts
// from the following instruction: at 0x0200 an offset of 0xFE takes pc from 0x0202 back to 0x0200.
static SPC_INLINE void branch(Spc* s, bool take) {
  i8 rel = (i8)fetch(s);
  if (take) {
    s->pc = (u16)(s->pc + rel);
    // Adds to the base count, so spc_runOpcode has to set opCycles before it calls do_opcode.
    s->opCycles += 2;
  }
}

// ---- life cycle --------------------------------------------------------------------

Spc* spc_init(Apu* apu) {
  // calloc leaves registers and flags at zero, with pc at 0. spc_reset has to run before the first
  // opcode to load the start address.
  Spc* s = static_cast<Spc*>(std::calloc(1, sizeof(Spc)));
  if (!s) {
    std::fprintf(stderr, "[spc] out of memory\n");
    return nullptr;
  }
  s->apu = apu;
  return s;
}

// Frees the processor alone; the audio unit it points to is not touched.
void spc_free(Spc* spc) { std::free(spc); }

// Clears registers and flags and takes pc from the vector at 0xFFFE. It also leaves the halted
// state. flatBus and the link to the audio unit are kept.
void spc_reset(Spc* s) {
  s->a = s->x = s->y = s->sp = 0;
  spc_setFlags(s, 0);
  s->stopped = 0;
  s->opCycles = 0;
  // Read through the bus, so the address depends on what the audio unit maps at 0xFFFE at this
  // moment. Its mapping has to be in place before this call.
  s->pc = spc_readWord(s, 0xFFFE, 0xFFFF);
}

// One fixed block of 15 bytes serves both directions, so the order of the bytes is the savestate
// format. opcode, busIndex and opCycles are left out because spc_runOpcode sets them afresh for
// each instruction it executes.
void spc_saveload(Spc* s, StateStream* st) {
  u8 b[15];
  if (state_saving(st)) {
    b[0] = s->a;
    b[1] = s->x;
    b[2] = s->y;
    b[3] = s->sp;
    b[4] = (u8)s->pc;
    b[5] = (u8)(s->pc >> 8);
    b[6] = s->flagC;
    b[7] = s->flagZ;
    b[8] = s->flagV;
    b[9] = s->flagN;
    b[10] = s->flagI;
    b[11] = s->flagH;
    b[12] = s->flagP;
    b[13] = s->flagB;
    b[14] = s->stopped;
  }
  state_bytes(st, b, sizeof b);
  // After saving there is nothing left to do. After a failed load the bytes in b cannot be relied
  // on, so the registers keep their values.
  if (state_saving(st) || st->failed) return;
  // Bytes 6-14 are the eight flags and the halt state. A 2 in C would turn up as Z in
  // spc_getFlags. The whole range is checked before the first assignment, so a rejected block
  // leaves the processor as it was.
  for (int i = 6; i < 15; i++) {
    if (b[i] > 1) {
      std::fprintf(stderr, "[spc] savestate holds an out-of-range flag byte\n");
      RtlStateStreamFail(st);
      return;
    }
  }
  s->a = b[0];
  s->x = b[1];
  s->y = b[2];
  s->sp = b[3];
  s->pc = (u16)(b[4] | (b[5] << 8));
  s->flagC = b[6];
  s->flagZ = b[7];
  s->flagV = b[8];
  s->flagN = b[9];
  s->flagI = b[10];
  s->flagH = b[11];
  s->flagP = b[12];
  s->flagB = b[13];
  s->stopped = b[14];
}

// ---- execution ----------------------------------------------------------------------

// ---- port waits --------------------------------------------------------------------

namespace {

// A code byte as the processor fetches it, or -1 where the fetch would touch a
// register (no loop here runs there).
int code_byte(const Spc* s, u16 a) {
  if ((u16)(a - 0xF0) < 0x10) return -1;
  return apu_code_byte(s->apu, a);
}

// Tells whether a branch would be taken, without fetching or counting cycles. The conditions have
// to stay equal to those of the same opcodes in do_opcode, or spc_port_wait would misjudge when a
// loop ends.
bool branch_taken(const Spc* s, u8 op) {
  switch (op) {
    case 0x10: return !s->flagN;
    case 0x30: return s->flagN;
    case 0x90: return !s->flagC;
    case 0xB0: return s->flagC;
    case 0xD0: return !s->flagZ;
    case 0xF0: return s->flagZ;
    default: return false;
  }
}

// Takes an int because code_byte may return -1, which matches none of the opcodes. The two
// branches on V are absent: nothing in the recognised loops changes V.
bool is_branch(int op) { return op == 0x10 || op == 0x30 || op == 0x90 || op == 0xB0 || op == 0xD0 || op == 0xF0; }

}  // namespace

// A wait's passes can be let pass as time: the processor runs, its direct page is
// the registers' and nothing watches its instructions or register accesses.
static bool wait_unwatched(const Spc* s) {
  // The trace state has to be exactly 0. While it is still -1, one instruction must really run so
  // that trace_record can settle it. P must be clear because otherwise offsets 0xF4-0xFF would be
  // plain RAM in page 1.
  return !s->stopped && !s->flatBus && !s->flagP && s_traceState == 0 && !g_audio_trace_hooks.onSpcInstruction &&
         !g_audio_trace_hooks.onSpcRegister;
}

// Recognises a single instruction at pc that jumps to itself: a wait for a timer counter bit, or
// an endless jump. On success w describes one pass: the state after it, its length in cycles, and
// the cycle of the counter read. The processor is not changed; on false w is left unwritten.
bool spc_idle_loop(const Spc* s, SpcIdleLoop* w) {
  if (!wait_unwatched(s)) return false;
  const u16 head = s->pc;
  const int op = code_byte(s, head), b1 = code_byte(s, (u16)(head + 1)), b2 = code_byte(s, (u16)(head + 2));
  u8 timer = kSpcNoTimer, bytes;
  // The mask accepts the BBC opcode for any of the eight bits. The offset 0xFD is -3, the length
  // of the instruction, so the branch lands on its own opcode for as long as the tested bit is
  // clear.
  if (op >= 0 && (op & 0x1F) == 0x13 && b1 >= 0xFD && b1 <= 0xFF && b2 == 0xFD) {
    bytes = 3;  // BBCn on a timer's counter to itself
    // Maps the counter addresses 0xFD, 0xFE and 0xFF to timers 0, 1 and 2.
    timer = (u8)(b1 - 0xFD);
  } else if (op == 0x5F && b1 >= 0 && b2 >= 0 && (u16)(b1 | b2 << 8) == head) {
    bytes = 3;  // JMP !a to itself
  } else if (op == 0x2F && b1 == 0xFE) {
    bytes = 2;  // BRA to itself
  } else {
    return false;
  }
  // The echo unit must not reach the loop's code while time passes.
  const bool rom = head >= 0xFFC0 && s->apu->iplEnabled;
  // In the boot ROM the whole instruction has to fit below 0x10000, so a 3-byte one may start at
  // 0xFFFD at the latest. Elsewhere the limit of 0xFFB8 keeps the code clear of 0xFFC0, and the
  // echo unit is asked about exactly these bytes.
  if (rom ? head > 0x10000 - bytes : (head >= 0xFFB8 || dsp_echo_may_write(s->apu->dsp, head, bytes))) return false;
  // A copy is enough: none of the three instructions changes a register or flag, and pc ends where
  // it began. Only the bookkeeping fields below differ.
  w->after = *s;
  w->after.opcode = (u8)op;
  // The wait's taken branch adds 2 (the jumps' counts hold theirs); a pass makes the
  // instruction's accesses (the jump's opcode and address, the branch's opcode and
  // offset, the wait's opcode, address, counter and offset).
  w->after.opCycles = (u8)(cyclesPerOpcode[op] + (timer == kSpcNoTimer ? 0 : 2));
  w->after.busIndex = (u8)(timer == kSpcNoTimer ? bytes : 4);
  w->timer = timer;
  // The third access is the counter read, after opcode and address. For opcode 0x13 that is cycle
  // 2 of a pass of 5 + 2 = 7 cycles.
  w->read_cycle = timer == kSpcNoTimer ? 0 : busCyclePerAccess[op][2];
  w->pass_cycles = w->after.opCycles;
  return true;
}

// Recognises a loop at pc that polls one input port, and precomputes what a pass does with the
// value the port holds now. For each instruction w receives its byte offset, start cycle and the
// registers after it. False means no such loop, or one that would end with the present value; w
// may then be partly filled and must not be used.
bool spc_port_wait(const Spc* s, SpcPortWait* w) {
  if (!wait_unwatched(s)) return false;
  const u16 head = s->pc;
  // Code in audio RAM could be overwritten by the echo unit while time passes; no
  // loop of the boot program runs past its end.
  const bool rom = head >= 0xFFC0 && s->apu->iplEnabled;
  // Stricter than in spc_idle_loop: any enabled echo writing rules the loop out, without a look at
  // addresses. Six bytes are checked because that is the longest shape, and six are read below
  // even for the shorter ones.
  if (rom ? head > 0x10000 - 6 : (head >= 0xFFB8 || s->apu->dsp->echoWriteOn)) return false;
  int b[6];
  for (int i = 0; i < 6; i++)
    if ((b[i] = code_byte(s, (u16)(head + i))) < 0) return false;
  // The shapes: CMP dp,#imm / Bxx; MOV A,dp / CMP A,#imm / Bxx; MOV A,dp / Bxx;
  // CMP A,dp / Bxx, each branching back to its first instruction.
  int dp, imm = -1, br, len, read;
  const u8 first = (u8)b[0];
  if (first == 0x78) {
    // In the byte stream the immediate comes before the port's offset. The port is read by the
    // fourth access, hence read = 3.
    imm = b[1], dp = b[2], br = b[3], len = 5, read = 3;
  } else if (first == 0xE4 && b[2] == 0x68) {
    // Here the port is read by the third access of the MOV: opcode, offset, port.
    dp = b[1], imm = b[3], br = b[4], len = 6, read = 2;
  } else if (first == 0xE4 || first == 0x64) {
    dp = b[1], br = b[2], len = 4, read = 2;
  } else {
    return false;
  }
  // Accepts ports 0xF4-0xF7 only. The branch offset counts from the end of the loop, so returning
  // to the first instruction takes minus the loop's length: 0xFB for the 5-byte shape.
  if (dp < 0xF4 || dp > 0xF7 || !is_branch(br) || (i8)b[len - 1] != -len) return false;
  // The registers after each instruction of a pass, which go round with the value
  // the port holds.
  const u8 v = s->apu->portsIn[dp - 0xF4];
  // True only for the three-instruction shape. CMP dp,#imm has an immediate too but finishes its
  // compare in the first instruction.
  const bool compare = first == 0xE4 && imm >= 0;
  w->count = compare ? 3 : 2;
  // The pass is played through on a copy, with the same ALU helpers as do_opcode, so the flags
  // agree with real execution and s stays untouched.
  Spc t = *s;
  if (first == 0x78) {
    alu_cmp(&t, v, (u8)imm);
  } else if (first == 0x64) {
    alu_cmp(&t, t.a, v);
  } else {
    t.a = v;
    setNZ(&t, v);
  }
  t.pc = (u16)(head + (first == 0x78 ? 3 : 2));
  t.opcode = first;
  t.opCycles = cyclesPerOpcode[first];
  // read is a zero-based access index, and the port read is the last access of the first
  // instruction; read + 1 is the number of accesses made.
  t.busIndex = (u8)(read + 1);
  // regs[i] is the state after instruction i, while offset[i] and start[i] tell where and when it
  // begins. MOV A,dp / CMP A,#imm / BNE has offsets 0, 2, 4 and starts 0, 3, 5; the taken branch
  // costs 2 + 2, so a pass lasts 9 cycles.
  w->regs[0] = t;
  w->offset[0] = 0;
  w->start[0] = 0;
  w->offset[1] = (u8)(t.pc - head);
  w->start[1] = t.opCycles;
  if (compare) {
    alu_cmp(&t, v, (u8)imm);
    t.pc = (u16)(head + 4);
    t.opcode = 0x68;
    t.opCycles = cyclesPerOpcode[0x68];
    t.busIndex = 2;
    w->regs[1] = t;
    w->offset[2] = 4;
    w->start[2] = (u8)(w->start[1] + t.opCycles);
  }
  // With the present value the loop would fall through, so there is nothing to wait for.
  if (!branch_taken(&t, (u8)br)) return false;
  t.pc = head;
  t.opcode = (u8)br;  // the branch is the last instruction of a pass
  t.opCycles = (u8)(cyclesPerOpcode[br] + 2);
  t.busIndex = 2;
  w->regs[w->count - 1] = t;
  w->pass_cycles = (u8)(w->start[w->count - 1] + t.opCycles);
  // Closing entry: with it, start[i + 1] - start[i] is the duration of every instruction, the last
  // included.
  w->start[w->count] = w->pass_cycles;
  w->head = head;
  w->port = (u16)dp;
  w->len = (u8)len;
  for (int i = 0; i < len; i++) w->code[i] = (u8)b[i];
  w->value = v;
  // The first instruction starts at cycle 0 of the pass, so the column of its row is also the
  // position of the port read within the pass: 3 for opcode 0x78, 2 for 0xE4 and 0x64.
  w->read_cycle = busCyclePerAccess[first][read];
  return true;
}


// Executes one opcode whose byte has been fetched: pc is past it, busIndex is 1 and opCycles holds
// the base count. The sequence of rd, wr and fetch calls in each case has to match the opcode's
// row in busCyclePerAccess, so dropping or reordering an access moves the register accesses after
// it to other cycles.
static SPC_INLINE void do_opcode(Spc* s, u8 op) {
  u16 a;
  u8 v;
  switch (op) {
    // ---- column 0: branches and flag operations
    case 0x00: break;  // NOP
    case 0x10: branch(s, !s->flagN); break;
    case 0x20: s->flagP = 0; break;
    case 0x30: branch(s, s->flagN); break;
    case 0x40: s->flagP = 1; break;
    case 0x50: branch(s, !s->flagV); break;
    case 0x60: s->flagC = 0; break;
    case 0x70: branch(s, s->flagV); break;
    case 0x80: s->flagC = 1; break;
    case 0x90: branch(s, !s->flagC); break;
    case 0xA0: s->flagI = 1; break;
    case 0xB0: branch(s, s->flagC); break;
    case 0xC0: s->flagI = 0; break;
    case 0xD0: branch(s, !s->flagZ); break;
    // Clears H together with V.
    case 0xE0: s->flagV = 0; s->flagH = 0; break;
    case 0xF0: branch(s, s->flagZ); break;

    // ---- column 1: TCALL n
    case 0x01: case 0x11: case 0x21: case 0x31: case 0x41: case 0x51: case 0x61: case 0x71:
    case 0x81: case 0x91: case 0xA1: case 0xB1: case 0xC1: case 0xD1: case 0xE1: case 0xF1: {
      // The vectors run downwards: call 0 uses 0xFFDE and call 15 uses 0xFFC0.
      u16 vec = (u16)(0xFFDE - 2 * (op >> 4));
      spc_pushWord(s, s->pc);
      s->pc = spc_readWord(s, vec, (u16)(vec + 1));
      break;
    }

    // ---- column 2: SET1 / CLR1 dp.bit
    case 0x02: case 0x22: case 0x42: case 0x62: case 0x82: case 0xA2: case 0xC2: case 0xE2:
      a = spc_adrDp(s);
      // The top three opcode bits are the bit number: 0x02 sets bit 0, 0x62 bit 3 and 0xE2 bit 7.
      // The CLR1 and the bit-test branches use the same encoding.
      wr(s, a, (u8)(rd(s, a) | (1 << (op >> 5))));
      break;
    case 0x12: case 0x32: case 0x52: case 0x72: case 0x92: case 0xB2: case 0xD2: case 0xF2:
      a = spc_adrDp(s);
      wr(s, a, (u8)(rd(s, a) & ~(1 << (op >> 5))));
      break;

    // ---- column 3: BBS / BBC dp.bit,rel
    case 0x03: case 0x23: case 0x43: case 0x63: case 0x83: case 0xA3: case 0xC3: case 0xE3:
      // The tested byte is read before branch fetches the offset, so the offset is the fourth
      // access.
      v = rd(s, spc_adrDp(s));
      branch(s, (v >> (op >> 5)) & 1);
      break;
    case 0x13: case 0x33: case 0x53: case 0x73: case 0x93: case 0xB3: case 0xD3: case 0xF3:
      v = rd(s, spc_adrDp(s));
      branch(s, !((v >> (op >> 5)) & 1));
      break;

    // ---- columns 4-8 of the ALU rows: A op operand
    case 0x04: spc_or(s, spc_adrDp(s)); break;
    case 0x14: spc_or(s, spc_adrDpx(s)); break;
    case 0x05: spc_or(s, spc_adrAbs(s)); break;
    case 0x15: spc_or(s, spc_adrAbx(s)); break;
    case 0x06: spc_or(s, dpBase(s) | s->x); break;
    case 0x16: spc_or(s, spc_adrAby(s)); break;
    case 0x07: spc_or(s, spc_adrIdx(s)); break;
    case 0x17: spc_or(s, spc_adrIdy(s)); break;
    case 0x08: s->a = alu_or(s, s->a, fetch(s)); break;

    case 0x24: spc_and(s, spc_adrDp(s)); break;
    case 0x34: spc_and(s, spc_adrDpx(s)); break;
    case 0x25: spc_and(s, spc_adrAbs(s)); break;
    case 0x35: spc_and(s, spc_adrAbx(s)); break;
    case 0x26: spc_and(s, dpBase(s) | s->x); break;
    case 0x36: spc_and(s, spc_adrAby(s)); break;
    case 0x27: spc_and(s, spc_adrIdx(s)); break;
    case 0x37: spc_and(s, spc_adrIdy(s)); break;
    case 0x28: s->a = alu_and(s, s->a, fetch(s)); break;

    case 0x44: spc_eor(s, spc_adrDp(s)); break;
    case 0x54: spc_eor(s, spc_adrDpx(s)); break;
    case 0x45: spc_eor(s, spc_adrAbs(s)); break;
    case 0x55: spc_eor(s, spc_adrAbx(s)); break;
    case 0x46: spc_eor(s, dpBase(s) | s->x); break;
    case 0x56: spc_eor(s, spc_adrAby(s)); break;
    case 0x47: spc_eor(s, spc_adrIdx(s)); break;
    case 0x57: spc_eor(s, spc_adrIdy(s)); break;
    case 0x48: s->a = alu_eor(s, s->a, fetch(s)); break;

    case 0x64: spc_cmp(s, spc_adrDp(s)); break;
    case 0x74: spc_cmp(s, spc_adrDpx(s)); break;
    case 0x65: spc_cmp(s, spc_adrAbs(s)); break;
    case 0x75: spc_cmp(s, spc_adrAbx(s)); break;
    case 0x66: spc_cmp(s, dpBase(s) | s->x); break;
    case 0x76: spc_cmp(s, spc_adrAby(s)); break;
    case 0x67: spc_cmp(s, spc_adrIdx(s)); break;
    case 0x77: spc_cmp(s, spc_adrIdy(s)); break;
    case 0x68: alu_cmp(s, s->a, fetch(s)); break;

    case 0x84: spc_adc(s, spc_adrDp(s)); break;
    case 0x94: spc_adc(s, spc_adrDpx(s)); break;
    case 0x85: spc_adc(s, spc_adrAbs(s)); break;
    case 0x95: spc_adc(s, spc_adrAbx(s)); break;
    case 0x86: spc_adc(s, dpBase(s) | s->x); break;
    case 0x96: spc_adc(s, spc_adrAby(s)); break;
    case 0x87: spc_adc(s, spc_adrIdx(s)); break;
    case 0x97: spc_adc(s, spc_adrIdy(s)); break;
    case 0x88: s->a = alu_adc(s, s->a, fetch(s)); break;

    case 0xA4: spc_sbc(s, spc_adrDp(s)); break;
    case 0xB4: spc_sbc(s, spc_adrDpx(s)); break;
    case 0xA5: spc_sbc(s, spc_adrAbs(s)); break;
    case 0xB5: spc_sbc(s, spc_adrAbx(s)); break;
    case 0xA6: spc_sbc(s, dpBase(s) | s->x); break;
    case 0xB6: spc_sbc(s, spc_adrAby(s)); break;
    case 0xA7: spc_sbc(s, spc_adrIdx(s)); break;
    case 0xB7: spc_sbc(s, spc_adrIdy(s)); break;
    case 0xA8: s->a = alu_sbc(s, s->a, fetch(s)); break;

    // ---- MOV stores of A
    case 0xC4: spc_movs(s, spc_adrDp(s)); break;
    // Like the other stores, these leave the flags alone; the loads below set N and Z.
    case 0xD4: spc_movs(s, spc_adrDpx(s)); break;
    case 0xC5: spc_movs(s, spc_adrAbs(s)); break;
    case 0xD5: spc_movs(s, spc_adrAbx(s)); break;
    case 0xC6: spc_movs(s, dpBase(s) | s->x); break;
    case 0xD6: spc_movs(s, spc_adrAby(s)); break;
    case 0xC7: spc_movs(s, spc_adrIdx(s)); break;
    case 0xD7: spc_movs(s, spc_adrIdy(s)); break;
    // ---- MOV loads of A
    case 0xE4: s->a = rd(s, spc_adrDp(s)); setNZ(s, s->a); break;
    case 0xF4: s->a = rd(s, spc_adrDpx(s)); setNZ(s, s->a); break;
    case 0xE5: s->a = rd(s, spc_adrAbs(s)); setNZ(s, s->a); break;
    case 0xF5: s->a = rd(s, spc_adrAbx(s)); setNZ(s, s->a); break;
    case 0xE6: s->a = rd(s, dpBase(s) | s->x); setNZ(s, s->a); break;
    case 0xF6: s->a = rd(s, spc_adrAby(s)); setNZ(s, s->a); break;
    case 0xE7: s->a = rd(s, spc_adrIdx(s)); setNZ(s, s->a); break;
    case 0xF7: s->a = rd(s, spc_adrIdy(s)); setNZ(s, s->a); break;
    case 0xE8: s->a = fetch(s); setNZ(s, s->a); break;

    // ---- dp,#imm and dp,dp and (X),(Y) forms
    case 0x18: { a = spc_adrDpImm(s, &v); spc_orm(s, a, v); break; }
    case 0x38: { a = spc_adrDpImm(s, &v); spc_andm(s, a, v); break; }
    case 0x58: { a = spc_adrDpImm(s, &v); spc_eorm(s, a, v); break; }
    case 0x78: { a = spc_adrDpImm(s, &v); spc_cmpm(s, a, v); break; }
    case 0x98: { a = spc_adrDpImm(s, &v); spc_adcm(s, a, v); break; }
    case 0xB8: { a = spc_adrDpImm(s, &v); spc_sbcm(s, a, v); break; }
    case 0x09: { a = spc_adrDpDp(s, &v); spc_orm(s, a, v); break; }
    case 0x29: { a = spc_adrDpDp(s, &v); spc_andm(s, a, v); break; }
    case 0x49: { a = spc_adrDpDp(s, &v); spc_eorm(s, a, v); break; }
    case 0x69: { a = spc_adrDpDp(s, &v); spc_cmpm(s, a, v); break; }
    case 0x89: { a = spc_adrDpDp(s, &v); spc_adcm(s, a, v); break; }
    case 0xA9: { a = spc_adrDpDp(s, &v); spc_sbcm(s, a, v); break; }
    // The operand at Y is read before the one at X, and X's address receives the result.
    case 0x19: v = rd(s, dpBase(s) | s->y); spc_orm(s, dpBase(s) | s->x, v); break;
    case 0x39: v = rd(s, dpBase(s) | s->y); spc_andm(s, dpBase(s) | s->x, v); break;
    case 0x59: v = rd(s, dpBase(s) | s->y); spc_eorm(s, dpBase(s) | s->x, v); break;
    case 0x79: v = rd(s, dpBase(s) | s->y); spc_cmpm(s, dpBase(s) | s->x, v); break;
    case 0x99: v = rd(s, dpBase(s) | s->y); spc_adcm(s, dpBase(s) | s->x, v); break;
    case 0xB9: v = rd(s, dpBase(s) | s->y); spc_sbcm(s, dpBase(s) | s->x, v); break;
    // The discarded read makes the write the fifth access, on cycle 4 of this opcode's row. It
    // also triggers the read effect of a register.
    case 0x8F: { a = spc_adrDpImm(s, &v); rd(s, a); wr(s, a, v); break; }  // MOV dp,#imm
    case 0xFA: { a = spc_adrDpDp(s, &v); wr(s, a, v); break; }             // MOV dp,dp (no read)

    // ---- X and Y loads, stores and compares
    case 0xC8: alu_cmp(s, s->x, fetch(s)); break;
    case 0x3E: spc_cmpx(s, spc_adrDp(s)); break;
    case 0x1E: spc_cmpx(s, spc_adrAbs(s)); break;
    case 0xAD: alu_cmp(s, s->y, fetch(s)); break;
    case 0x7E: spc_cmpy(s, spc_adrDp(s)); break;
    case 0x5E: spc_cmpy(s, spc_adrAbs(s)); break;
    case 0xD8: spc_movsx(s, spc_adrDp(s)); break;
    case 0xD9: spc_movsx(s, spc_adrDpy(s)); break;
    case 0xC9: spc_movsx(s, spc_adrAbs(s)); break;
    case 0xCB: spc_movsy(s, spc_adrDp(s)); break;
    case 0xDB: spc_movsy(s, spc_adrDpx(s)); break;
    case 0xCC: spc_movsy(s, spc_adrAbs(s)); break;
    case 0xCD: s->x = fetch(s); setNZ(s, s->x); break;
    case 0xF8: s->x = rd(s, spc_adrDp(s)); setNZ(s, s->x); break;
    case 0xF9: s->x = rd(s, spc_adrDpy(s)); setNZ(s, s->x); break;
    case 0xE9: s->x = rd(s, spc_adrAbs(s)); setNZ(s, s->x); break;
    case 0x8D: s->y = fetch(s); setNZ(s, s->y); break;
    case 0xEB: s->y = rd(s, spc_adrDp(s)); setNZ(s, s->y); break;
    case 0xFB: s->y = rd(s, spc_adrDpx(s)); setNZ(s, s->y); break;
    case 0xEC: s->y = rd(s, spc_adrAbs(s)); setNZ(s, s->y); break;

    // ---- register transfers
    case 0x5D: s->x = s->a; setNZ(s, s->x); break;
    case 0x7D: s->a = s->x; setNZ(s, s->a); break;
    case 0xDD: s->a = s->y; setNZ(s, s->a); break;
    case 0xFD: s->y = s->a; setNZ(s, s->y); break;
    case 0x9D: s->x = s->sp; setNZ(s, s->x); break;
    // The one transfer here that sets no flags; reading sp into X, above, does.
    case 0xBD: s->sp = s->x; break;
    case 0xAF: wr(s, dpBase(s) | s->x, s->a); s->x++; break;  // MOV (X)+,A (no read)
    // N and Z describe the loaded byte, not the stepped X. X wraps inside the page after 0xFF.
    case 0xBF: s->a = rd(s, dpBase(s) | s->x); s->x++; setNZ(s, s->a); break;

    // ---- shifts, rotates, increments
    case 0x0B: spc_asl(s, spc_adrDp(s)); break;
    case 0x1B: spc_asl(s, spc_adrDpx(s)); break;
    case 0x0C: spc_asl(s, spc_adrAbs(s)); break;
    case 0x1C: s->a = alu_asl(s, s->a); break;
    case 0x2B: spc_rol(s, spc_adrDp(s)); break;
    case 0x3B: spc_rol(s, spc_adrDpx(s)); break;
    case 0x2C: spc_rol(s, spc_adrAbs(s)); break;
    case 0x3C: s->a = alu_rol(s, s->a); break;
    case 0x4B: spc_lsr(s, spc_adrDp(s)); break;
    case 0x5B: spc_lsr(s, spc_adrDpx(s)); break;
    case 0x4C: spc_lsr(s, spc_adrAbs(s)); break;
    case 0x5C: s->a = alu_lsr(s, s->a); break;
    case 0x6B: spc_ror(s, spc_adrDp(s)); break;
    case 0x7B: spc_ror(s, spc_adrDpx(s)); break;
    case 0x6C: spc_ror(s, spc_adrAbs(s)); break;
    case 0x7C: s->a = alu_ror(s, s->a); break;
    case 0x8B: spc_dec(s, spc_adrDp(s)); break;
    case 0x9B: spc_dec(s, spc_adrDpx(s)); break;
    case 0x8C: spc_dec(s, spc_adrAbs(s)); break;
    case 0x9C: s->a = alu_dec(s, s->a); break;
    case 0xAB: spc_inc(s, spc_adrDp(s)); break;
    case 0xBB: spc_inc(s, spc_adrDpx(s)); break;
    case 0xAC: spc_inc(s, spc_adrAbs(s)); break;
    case 0xBC: s->a = alu_inc(s, s->a); break;
    case 0x1D: s->x = alu_dec(s, s->x); break;
    case 0x3D: s->x = alu_inc(s, s->x); break;
    case 0xDC: s->y = alu_dec(s, s->y); break;
    case 0xFC: s->y = alu_inc(s, s->y); break;

    // ---- 16-bit operations
    case 0x1A: case 0x3A: {  // DECW / INCW dp: low byte read and written, then the high byte
      u16 hi;
      u16 lo = spc_adrDpWord(s, &hi);
      u8 l = rd(s, lo);
      u8 nl = (u8)(op == 0x3A ? l + 1 : l - 1);
      wr(s, lo, nl);
      // Carry or borrow into the high byte, recognised from the new low byte: INCW on 0x00FF gives
      // low 0x00, carry 1 and the result 0x0100; DECW on 0x0100 gives low 0xFF, borrow 1 and
      // 0x00FF.
      u8 carry = op == 0x3A ? (nl == 0x00) : (nl == 0xFF);
      u8 h = rd(s, hi);
      u8 nh = (u8)(op == 0x3A ? h + carry : h - carry);
      wr(s, hi, nh);
      // Z looks at the whole word, N at bit 15. C is not touched.
      setNZ16(s, (u16)(nl | (nh << 8)));
      break;
    }
    case 0x5A: {  // CMPW YA,dp
      u16 hi;
      u16 lo = spc_adrDpWord(s, &hi);
      u16 w = spc_readWord(s, lo, hi);
      u16 ya = (u16)((s->y << 8) | s->a);
      // Only C, N and Z change; H and V stay, unlike with SUBW.
      s->flagC = ya >= w;
      setNZ16(s, (u16)(ya - w));
      break;
    }
    case 0x7A: case 0x9A: {  // ADDW / SUBW YA,dp
      u16 hi;
      u16 lo = spc_adrDpWord(s, &hi);
      u16 w = spc_readWord(s, lo, hi);
      u16 ya = (u16)((s->y << 8) | s->a);
      // Both operations ignore the incoming C, unlike ADC and SBC. Subtraction adds the complement
      // plus one: 5 - 3 is 5 + 0xFFFC + 1 = 0x10002, giving 2 with C = 1 for "no borrow".
      u16 r = op == 0x7A ? add16(s, ya, w, 0) : add16(s, ya, (u16)~w, 1);
      s->a = (u8)r;
      s->y = (u8)(r >> 8);
      break;
    }
    case 0xBA: {  // MOVW YA,dp
      u16 hi;
      u16 lo = spc_adrDpWord(s, &hi);
      u16 w = spc_readWord(s, lo, hi);
      s->a = (u8)w;
      s->y = (u8)(w >> 8);
      setNZ16(s, w);
      break;
    }
    case 0xDA: {  // MOVW dp,YA (reads its low byte first)
      u16 hi;
      u16 lo = spc_adrDpWord(s, &hi);
      // Only the low address gets the extra read. The high byte is written without one, which
      // matches the five accesses of this row.
      rd(s, lo);
      wr(s, lo, s->a);
      wr(s, hi, s->y);
      break;
    }

    // ---- bit operations on mem.bit
    case 0x0A: case 0x2A: case 0x4A: case 0x6A: case 0x8A: case 0xAA: {
      u8 bit;
      a = spc_adrAbsBit(s, &bit);
      // Reduced to 0 or 1 so that the operations below keep flagC in that range; b ^ 1 is the
      // inverted bit.
      u8 b = (rd(s, a) >> bit) & 1;
      switch (op) {
        case 0x0A: s->flagC |= b; break;
        case 0x2A: s->flagC |= b ^ 1; break;
        case 0x4A: s->flagC &= b; break;
        case 0x6A: s->flagC &= b ^ 1; break;
        case 0x8A: s->flagC ^= b; break;
        default: s->flagC = b; break;
      }
      break;
    }
    case 0xCA: {  // MOV1 m.b,C
      u8 bit;
      a = spc_adrAbsBit(s, &bit);
      v = rd(s, a);
      v = (u8)((v & ~(1 << bit)) | (s->flagC << bit));
      wr(s, a, v);
      break;
    }
    case 0xEA: {  // NOT1 m.b
      u8 bit;
      a = spc_adrAbsBit(s, &bit);
      wr(s, a, (u8)(rd(s, a) ^ (1 << bit)));
      break;
    }
    case 0x0E: case 0x4E: {  // TSET1 / TCLR1 !abs
      a = spc_adrAbs(s);
      v = rd(s, a);
      // The flags come from comparing A with the old memory value, not from the byte written back.
      // C is left alone.
      setNZ(s, (u8)(s->a - v));
      wr(s, a, op == 0x0E ? (u8)(v | s->a) : (u8)(v & ~s->a));
      break;
    }

    // ---- compare-and-branch, decrement-and-branch
    case 0x2E: v = rd(s, spc_adrDp(s)); branch(s, s->a != v); break;
    // Compared directly instead of through alu_cmp, so the flags survive. The offset is fetched
    // after the operand has been read.
    case 0xDE: v = rd(s, spc_adrDpx(s)); branch(s, s->a != v); break;
    case 0x6E: {
      a = spc_adrDp(s);
      // A counter of 0 wraps to 255 and branches, so a loop entered with 0 makes 256 passes. No
      // flags change; the same holds for the Y form below.
      v = (u8)(rd(s, a) - 1);
      wr(s, a, v);
      branch(s, v != 0);
      break;
    }
    case 0xFE: s->y--; branch(s, s->y != 0); break;

    // ---- jumps, calls, returns
    case 0x2F: {  // BRA: the table count already holds the jump
      i8 rel = (i8)fetch(s);
      s->pc = (u16)(s->pc + rel);
      break;
    }
    case 0x5F: s->pc = spc_adrAbs(s); break;
    case 0x1F: {
      u16 base = (u16)(spc_readOpcodeWord(s) + s->x);
      // The pointer's high byte is taken from the next address in the 64 KB space, with no wrap
      // inside a page.
      s->pc = spc_readWord(s, base, (u16)(base + 1));
      break;
    }
    case 0x3F: {
      // The target has to be fetched before the push so that the saved pc is past the operand: a
      // call at 0x0400 saves 0x0403.
      u16 t = spc_adrAbs(s);
      spc_pushWord(s, s->pc);
      s->pc = t;
      break;
    }
    case 0x4F: {
      u8 n = fetch(s);
      spc_pushWord(s, s->pc);
      s->pc = (u16)(0xFF00 | n);
      break;
    }
    case 0x6F: s->pc = spc_pullWord(s); break;
    case 0x7F:
      // Flags first, then pc, the reverse of the order in which BRK pushes them.
      spc_setFlags(s, spc_pullByte(s));
      s->pc = spc_pullWord(s);
      break;
    case 0x0F:
      spc_pushWord(s, s->pc);
      spc_pushByte(s, spc_getFlags(s));
      s->flagB = 1;
      s->flagI = 0;
      // This is the same vector that TCALL 0 uses.
      s->pc = spc_readWord(s, 0xFFDE, 0xFFDF);
      break;

    // ---- stack
    case 0x0D: spc_pushByte(s, spc_getFlags(s)); break;
    case 0x2D: spc_pushByte(s, s->a); break;
    case 0x4D: spc_pushByte(s, s->x); break;
    case 0x6D: spc_pushByte(s, s->y); break;
    case 0x8E: spc_setFlags(s, spc_pullByte(s)); break;
    case 0xAE: s->a = spc_pullByte(s); break;
    case 0xCE: s->x = spc_pullByte(s); break;
    case 0xEE: s->y = spc_pullByte(s); break;

    // ---- arithmetic on A and YA
    case 0xCF: {  // MUL YA
      u16 r = (u16)(s->y * s->a);
      s->a = (u8)r;
      s->y = (u8)(r >> 8);
      // Only the high byte decides N and Z: 2 x 3 leaves Y = 0 and sets Z although the product is
      // 6.
      setNZ(s, s->y);
      break;
    }
    case 0x9E: {  // DIV YA,X
      u16 ya = (u16)((s->y << 8) | s->a);
      u8 x = s->x;
      // The flags need the original Y, so they are set before the quotient and remainder replace A
      // and Y. V tells that the quotient does not fit in eight bits.
      s->flagH = (s->y & 0x0F) >= (x & 0x0F);
      s->flagV = s->y >= x;
      // Y below twice X means a quotient under 512; A takes its low eight bits and V stands for
      // the ninth. YA = 356 with X = 1 gives A = 100, Y = 0 and V = 1. X = 0 never gets in here,
      // which keeps the division from dividing by zero.
      if (s->y < (x << 1)) {
        s->a = (u8)(ya / x);
        s->y = (u8)(ya % x);
      } else {
        // Quotient beyond 9 bits (X = 0 included): the divider's own result.
        s->a = (u8)(255 - (ya - (x << 9)) / (256 - x));
        // Uses the saved ya and x, as A is already overwritten. Reaching this arm takes Y >= 2 *
        // X, so the difference is not negative and X is at most 127, leaving a divisor of at least
        // 129. X = 0 with YA = 0x0500 gives A = 250 and Y = 0.
        s->y = (u8)(x + (ya - (x << 9)) % (256 - x));
      }
      setNZ(s, s->a);
      break;
    }
    case 0x9F: s->a = (u8)((s->a >> 4) | (s->a << 4)); setNZ(s, s->a); break;  // XCN
    case 0xDF:  // DAA
      // The high digit is corrected first, judged on the unadjusted A. For 0x9A with C and H
      // clear: adding 0x60 gives 0xFA and sets C, then the low digit A adds 6 and leaves 0x00 with
      // C = 1, decimal 100.
      if (s->flagC || s->a > 0x99) {
        s->a += 0x60;
        s->flagC = 1;
      }
      if (s->flagH || (s->a & 0x0F) > 9) s->a += 6;
      setNZ(s, s->a);
      break;
    case 0xBE:  // DAS
      // After a subtraction a clear C or H means a borrow, so the tests are inverted compared with
      // DAA. 0x42 - 0x15 leaves 0x2D with C = 1 and H = 0; taking off 6 gives 0x27.
      if (!s->flagC || s->a > 0x99) {
        s->a -= 0x60;
        s->flagC = 0;
      }
      if (!s->flagH || (s->a & 0x0F) > 9) s->a -= 6;
      setNZ(s, s->a);
      break;
    case 0xED: s->flagC ^= 1; break;  // NOTC

    // ---- halt
    case 0xEF:
    case 0xFF:
      // From now on spc_runOpcode executes nothing. In this code the state is left through
      // spc_reset or by loading a savestate taken while running.
      s->stopped = 1;
      break;
  }
}

// Runs one instruction and returns its length in cycles, a taken branch included. Per-instruction
// state is set up here, the work is done in do_opcode, and the memory helpers advance the audio
// unit to individual register accesses along the way.
int spc_runOpcode(Spc* s) {
  s->opCycles = 0;
  // A halted processor reports one cycle per call, so a caller that counts cycles still moves
  // forward. opCycles stays 0 in that case.
  if (s->stopped) return 1;
  u16 pc = s->pc;
  s->busIndex = 0;
  // Called before the fetch, so the hook sees the registers as the previous instruction left them.
  if (g_audio_trace_hooks.onSpcInstruction) g_audio_trace_hooks.onSpcInstruction(s, pc);
  u8 op = fetch(s);
  // The fetch above still ran with the previous opcode in this field. That does no harm because
  // column 0 is 0 in every row; the operand accesses that follow need the new value.
  s->opcode = op;
  // Tests for "not 0" so that the first call, with the state at -1, reaches trace_record and
  // settles it.
  if (s_traceState != 0) trace_record(pc, op);
  s->opCycles = cyclesPerOpcode[op];
  do_opcode(s, op);
  // Reported once per halt: later calls return at the stopped test above.
  if (s->stopped && s_traceState == 1) trace_halt_report(pc, op);
  return s->opCycles;
}
