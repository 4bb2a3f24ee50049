// The margin actors' reports: the counters of the reconstruction, the frames
// table (one row per event), the status file (the latest outcome and every
// counter), the far cells table and the first difference between the retained
// scene and the present. Everything is written only while
// ZORVEK_WIDE_ENTITY_REPORT names a path (read at every call).
#pragma once
#include <cstdio>

#include "base/types.h"

struct WideReportCounters {
  u64 trace_sequence;
  u32 last_serial;
  u64 validated, rejected, emitted, frame_witness, frame_bad, far_emitted, far_gated;
  u32 last_far_entity;
  i32 last_far_x;
  u32 last_far_frame;
  u64 current_emitted, death_emitted, death_far, projectile_emitted, magic_emitted;
  u64 multipart_packets, multipart_matched, multipart_emitted, producer_cells;
  // Per frame, cleared by every frame assembly.
  u32 diag_far_groups, diag_queued_groups, diag_far_owned, diag_far_candidates, diag_queue, diag_producer;
  // Standard-error events printed so far, per message.
  u32 printed_mismatch, printed_unowned, printed_deep;
};

WideReportCounters* zorvek_wide_report_counters();
// The report path, or null when unset or longer than 4095 characters.
const char* zorvek_wide_report_path();
// One frames-table row; 0 when nothing was written.
int trace_entities(const char* reason, u32 entity, u32 cell);
// The frames row and the one-line status file; 0 when unset or not writable.
int report_status(const char* reason, u32 entity, u32 cell);
void ZorvekWideEntities_RetainedDiagnostic(u32* kind, u32* index, u32* stored, u32* current);

// The far cells table of this frame (opened by the frame assembly).
std::FILE* zorvek_wide_cells_open();
// Whether the last frame assembly drew from the producer snapshot.
void zorvek_wide_report_producer_used(bool used);
