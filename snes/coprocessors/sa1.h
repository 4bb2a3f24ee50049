// SA-1: the second 65816 of an SA-1 board with its memory controller. Owns the
// chip's record: 2 KiB I-RAM, the register file at $2200-$23FF shared by both
// processors, the SA-1's own interpreter instance, its H/V timer, DMA and
// character conversion, the arithmetic unit and the bit reader. The ROM and the
// battery RAM (used as BW-RAM) belong to the cartridge; the chip keeps pointers.
// On an SA-1 board every main-CPU cartridge access goes through sa1_cpu_read /
// sa1_cpu_write. Every entry accepts null (reads give the open-bus argument or 0).
#pragma once
#include "base/types.h"

struct StateStream;
struct Interp816;

constexpr u32 kSa1IramSize = 2048;
constexpr u32 kSa1RegBlockSize = 128;
// Bytes sa1_saveload streams: interpreter registers, register block, I-RAM, counters.
constexpr u32 kSa1StateSize = 2238;

// Told of every instruction the SA-1 ran (processor 1, its address, m/x as
// x | m << 1, the emulation bit and its cycles) while set; the engine's
// instruction-cost capture sets it while it records. Null: nobody is told.
typedef void (*Sa1InstructionCostSink)(u8 processor, u32 pc24, u32 mode_index, u8 emulation, u32 cycles);
extern Sa1InstructionCostSink g_sa1_instruction_cost_sink;

// What the observer sees when the SA-1 is about to run an observed instruction.
struct Sa1ObserverEvent {
  u32 pc24;
  u32 reserved;
  u64 clock;  // SA-1 clock before the step
  const u8* iram;
  const u8* bwram;
  u64 iramSize;
  u64 bwramSize;
  u16 x;
  u8 zero[6];
};
typedef void (*Sa1ObserverFn)(void* user, const Sa1ObserverEvent* event);

struct Sa1 {
  u8* rom;
  u32 romSize;
  u8* bwram;
  u32 bwramSize;
  u8 iram[kSa1IramSize];
  Interp816* cpu;
  u8 regs[kSa1RegBlockSize];  // register block, laid out as saved (offsets in sa1.cpp)
  u64 clock;                  // master cycles the SA-1 has reached
  u64 instructions;
  u32 hCounter;  // master cycles within the timer line
  u16 vCounter;
  u8 ccLine;     // type-2 conversion row counter, 0-15
  u8 cc1Active;  // type-1 conversion in progress
  u8 latch;      // last byte on the SA-1 bus (open bus)
  u8 taking;     // 0 none, 1 NMI, 2 IRQ: the vector reads of this step are the SA-1's
  u32 wait;      // extra SA-1 cycles of the current step
  u32 cpuBusAddress;
  // Not saved: the clock is taken from the next sync after create, reset or a load
  // that did not bring a matching console clock along.
  u8 adoptClock;
  Sa1ObserverFn observer;
  void* observerUser;
  u32 observed[4];
  u64 observedCount;
};

// sa1.cpp: lifecycle
Sa1* sa1_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
void sa1_destroy(Sa1* sa1);
void sa1_reset(Sa1* sa1);
void sa1_saveload(Sa1* sa1, StateStream* stream);

// sa1.cpp: execution
void sa1_sync(Sa1* sa1, u64 masterClock);
void sa1_set_cpu_bus_address(Sa1* sa1, u32 address24);
bool sa1_cpu_irq_pending(Sa1* sa1);
bool sa1_set_observer(Sa1* sa1, const u32* addresses, u32 count, Sa1ObserverFn callback, void* user);
u64 sa1_instructions_executed(Sa1* sa1);
u64 sa1_master_clock(Sa1* sa1);

// sa1.cpp: main-CPU side
u8 sa1_cpu_read(Sa1* sa1, u8 bank, u16 address, u8 openBus);
void sa1_cpu_write(Sa1* sa1, u8 bank, u16 address, u8 value);
// Direct pointer for the main CPU's view (I-RAM, BW-RAM, ROM), else null.
const u8* sa1_cpu_memory_ptr(Sa1* sa1, u8 bank, u16 address);

// sa1.cpp: SA-1 side (the interpreter's bus)
u8 sa1_bus_read(Sa1* sa1, u32 address24);
void sa1_bus_write(Sa1* sa1, u32 address24, u8 value);
