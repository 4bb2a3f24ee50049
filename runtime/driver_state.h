// The title extras that let a savestate or a rollback blob of a title run by one
// of the frame drivers resume exactly: the savestate extras hold the execution-state
// chunk followed by the driver's 8-byte record, the rollback extras the record
// alone (the rollback blob carries the execution record itself). A title binding
// without state of its own fills its description with rtl_frame_driver_state_hooks;
// one with more to keep calls the three savestate functions from its own hooks and
// streams its fields behind them.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

struct StateStream;
struct PpuPortLatches;

enum FrameDriverKind : u8 { kFrameDriverBeam = 0, kFrameDriverGeneric = 1 };

constexpr u32 kFrameDriverRecordSize = 8;
constexpr u32 kFrameDriverLatchBytes = 44;

// Fills save_extra_state, load_extra_state, after_load and the three rollback
// extra hooks of `info` for the driver `kind`; the other fields stay as they are.
void rtl_frame_driver_state_hooks(GameInfo* info, FrameDriverKind kind);

// The savestate extras, for a title that streams more behind them.
void rtl_frame_driver_save_extra(FrameDriverKind kind, StateStream* stream);
// Reads the chunk, the record and the latches into holding areas and fails the
// stream when any is refused (a latch flag above 1, a VMAIN step or remap out of
// range, a reserved byte set); nothing live changes until the apply step.
void rtl_frame_driver_load_extra(FrameDriverKind kind, StateStream* stream);
// Applies what the last load read (nothing when it read nothing), then empties
// the holding areas.
void rtl_frame_driver_apply_loaded(FrameDriverKind kind);

// The 44 latch bytes of the extras, field by field in their record order, and
// what a load accepts of them (flags 0 or 1, VMAIN fields in range, reserved
// bytes zero). For titles that place the latches in chunks of their own.
void rtl_frame_driver_stream_latches(StateStream* stream, PpuPortLatches* latches);
bool rtl_frame_driver_latches_valid(const PpuPortLatches& latches);
