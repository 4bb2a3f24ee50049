// ROM and guest-state checks shared by the continuation modules (recovery,
// revival, camera tail, endgame): the loaded image, the contract's byte patterns
// and seeded span digests, literal instruction bytes, descriptor comparison and
// the guest stack in WRAM. Reads only; keeps no state.
#pragma once
#include "engine/hooks.h"
#include "base/types.h"

struct CpuState;

// The engine's name for the record a continuation or tail hook fills.
using AotResumeProposal = AotTailRecord;

// The loaded 1 MiB image, or null (size 0) when none is loaded.
const u8* zv_cont_rom(u32* size);
// The contract's expected bytes of a pattern field stand at `pc` (the field's
// own address or another place that must hold the same pattern).
bool zv_cont_pattern_at(const char* id, u32 pc);
bool zv_cont_pattern(const char* id);
// The seeded digest of the span at pc (length bytes) equals the contract's
// value for that span.
bool zv_cont_digest(u32 pc, u32 length);
// The span at `pc` has the digest the contract names for the span at `field_pc`.
bool zv_cont_digest_as(u32 field_pc, u32 length, u32 pc);
struct ZvContSpan {
  u32 pc;
  u32 length;
};
bool zv_cont_digests(const ZvContSpan* spans, u32 count);
// Literal bytes at pc; false without a ROM or past its end.
bool zv_cont_bytes(u32 pc, const u8* bytes, u32 length);
// JSR absolute at pc to target (same bank).
bool zv_cont_near_call(u32 pc, u32 target);
u8 zv_cont_rom_byte(u32 pc);

// Field by field (the record has padding).
bool zv_cont_descriptor_equal(const AotContinuation& a, const AotContinuation& b);
// Index of the row equal to d, or -1 (also for null).
int zv_cont_descriptor_row(const AotContinuation* d, const AotContinuation* rows, u32 count);

// The guest stack as WRAM holds it (bank 0 mirror, 13-bit).
u8 zv_cont_stack_byte(const CpuState* cpu, u32 address);
u16 zv_cont_stack_word(const CpuState* cpu, u32 address);
void zv_cont_stack_copy(const CpuState* cpu, u32 address, u8* out, u32 count);
bool zv_cont_stack_equal(const CpuState* cpu, u32 address, const u8* bytes, u32 count);
// D 0, m 1, x 0, e 0, decimal clear and P's m, x and D bits showing exactly m.
bool zv_cont_mode_m8x16(const CpuState* cpu);
