// Rollback snapshots and the execution record "RBRS": the runtime's own state that
// the console walk lacks (CpuState, the APU port schedule and timeline, DRAM
// refresh, the bridge block, HDMA and picture-unit residue). Used by run-ahead's
// rollback blobs in memory and by the execution-state chunk that the title keeps
// in its savestate extras. Also the audio producer cursor that run-ahead uses to
// drop the output of speculative frames.
#pragma once
#include "base/types.h"

struct StateStream;

constexpr u32 kExecutionRecordBytes = 18568;
constexpr u32 kExecutionRecordOldBytes = 18536;  // version 6, without the APU frame clock
constexpr u32 kExecutionRecordVersion = 7;
constexpr u32 kExecutionChunkBytes = 4 + kExecutionRecordBytes;  // 18,572
constexpr u64 kRollbackSnapshotReserve = 1048576 + kExecutionChunkBytes;

// ---- rollback blobs ----
// Buffer size a rollback blob needs (all ones on overflow).
u64 RtlRollbackSnapshotBound();
typedef u64 (*RtlStateExtraBoundFn)();
void RtlSetStateExtraBound(RtlStateExtraBoundFn fn);
// Savestate, the title's rollback extras, their u32 length, the record.
u64 RtlRollbackSaveToMemory(u8* buffer, u64 capacity);
// Loads a blob; the state generation stays as it was. A blob whose snapshot or
// title extras or record is refused leaves the state from before the call.
bool RtlRollbackLoadFromMemory(const u8* buffer, u64 length);

// ---- the execution-state chunk of the title's savestate extras ----
u32 RtlExecutionStateSize();
bool RtlValidateExecutionState(const u8* chunk, u64 size);
void RtlSaveExecutionState(StateStream* stream);
// Reads a chunk into the holding area; true when it is valid. Nothing live is
// changed here (the coprocessor clock waits for the apply step too).
bool RtlLoadExecutionState(StateStream* stream);
// Applies a valid holding area, then empties it.
void RtlApplyExecutionState();

// The run-ahead query (RtlSetRunaheadQuery, RtlRunaheadActive) is declared with
// the APU catch-up in guest/apu_sync.h, whose port writes it holds back.

// ---- ring-blanked variants (the saved image holds an empty output ring) ----
u64 RtlNetplaySnapshotToMemory(u8* buffer, u64 capacity);
bool RtlSaveSnapshotRingBlanked(const char* path);
u64 RtlNetplaySnapshotHashedBytes(u64 length);

// ---- guest scopes ----
// Runs fn(user) as guest code whose every effect is discarded afterwards: the
// console, the picture unit and the execution state are put back as they were.
// Refused (false) off the guest's main thread, inside another scope, with compiled
// frames or an interrupt context open, or with the bridge busy. Each checkpoint
// inside takes one unit of the budget; the last unit ends the scope (false).
typedef bool (*RtlGuestScopeFn)(void* user);
bool RtlGuestScopeRun(RtlGuestScopeFn fn, void* user, u32 budget);
// Read at every translated checkpoint, so it is inline over its flag.
extern bool g_rtl_guest_scope_active;
inline bool RtlGuestScopeActive() { return g_rtl_guest_scope_active; }
void RtlGuestScopeCheckpoint();

// ---- audio producer cursor ----
u32 RtlAudioProducerCursor();
void RtlAudioRewindProducer(u32 counter);
