// CX4 coprocessor: an HG51B processor with 3 KiB of RAM, a 1024-entry data ROM
// of 24-bit constants, a two-page instruction cache filled from the cartridge
// ROM, a DMA engine and its register window at $7F40-$7FAF. It runs at 20 MHz
// against the console's master clock. Every function accepts null (reads give 0,
// pointers null).
#pragma once
#include "base/types.h"

struct StateStream;

struct Cx4RunEntry {
  u32 sequence;
  u16 program_bank;
  u8 program_counter;
  u32 base;
};

struct Cx4 {
  u16 cache[2][256];
  u32 data_rom[1024];
  u8 ram[3072];
  // processor registers
  u16 pb;
  u8 pc;
  u8 n, z, c, v, i;
  u32 a;
  u16 p;
  u64 mul;
  u32 mdr, rom, ramr, mar, dpr;
  u32 gpr[16];
  // I/O state
  u8 lock, halt, irq_disable, rom_select;
  u8 vectors[32];
  u8 rom_wait, ram_wait;
  u8 suspend_enable, suspend_duration;
  u8 cache_enable, cache_page, cache_lock[2];
  u32 cache_address[2];
  u32 cache_base;
  u16 cache_pb;
  u8 cache_pc;
  u8 dma_enable;
  u32 dma_source, dma_target;
  u16 dma_length;
  u8 bus_enable, bus_reading, bus_writing, bus_countdown;
  u32 bus_address;
  u32 stack[8];
  // bindings
  u8* cart_rom;
  u32 cart_rom_size;
  u8* cart_ram;
  u32 cart_ram_size;
  u8 irq;
  u8 data_rom_ready;
  u64 clock;
  i64 owed;
  u32 remainder;
  u32 sync_busy;
  Cx4RunEntry run_ring[4096];
  u32 run_count;
  // statistics
  u64 instructions;
  u32 rdrom_hits;
  u8 rdrom_warned;
  u8 rdrom_map[128];
  u32 rdrom_blocks[4];
  u16 rdrom_low, rdrom_high;
  u8 rdrom_have_range;
};

// lifecycle
Cx4* cx4_create(u8* rom, i32 romSize, u8* ram, i32 ramSize);
// Synthesises the data ROM, then cross-checks it against a data-ROM file when one
// is found (null path: no search beside the ROM). Returns 1, 0 for null.
int cx4_load_firmware(Cx4* cx4, const char* path);
void cx4_synthesize_data_rom(Cx4* cx4);
void cx4_destroy(Cx4* cx4);
void cx4_reset(Cx4* cx4);
void cx4_sync(Cx4* cx4, u64 masterClock);
void cx4_saveload(Cx4* cx4, StateStream* stream);
// Moves the chip's 8-byte clock through the stream; nothing when either is null.
void cx4_saveload_clock(Cx4* cx4, StateStream* stream);

// main-CPU side
u8 cx4_read(Cx4* cx4, u16 address);  // window $6000-$7FFF
void cx4_write(Cx4* cx4, u16 address, u8 value);
// Pointer into the 3 KiB data RAM for addresses that reach it, else null.
u8* cx4_ram_ptr(Cx4* cx4, u32 address);
int cx4_owns_bus(Cx4* cx4);
u8 cx4_read_vector_override(Cx4* cx4, u16 address);  // $FFC0-$FFFF while it owns the bus
bool cx4_irq_pending(Cx4* cx4);

// processor internals, also used by the tests
u32 cx4_read_register(Cx4* cx4, u8 number);
void cx4_write_register(Cx4* cx4, u8 number, u32 value);
void cx4_execute(Cx4* cx4);

// statistics
void cx4_irq_acknowledge(Cx4* cx4);
int cx4_firmware_loaded(Cx4* cx4);
int cx4_locked(Cx4* cx4);
u64 cx4_instructions_executed(Cx4* cx4);
u32 cx4_rdrom_hits(Cx4* cx4);
u32 cx4_rdrom_block_hits(Cx4* cx4, int block);
u32 cx4_rdrom_distinct(Cx4* cx4);
void cx4_rdrom_index_range(Cx4* cx4, u32* low, u32* high);
u32 cx4_run_ring_count(Cx4* cx4);
int cx4_run_ring_copy(Cx4* cx4, Cx4RunEntry* out, int max);
