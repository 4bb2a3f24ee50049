// Tier-2 capture: the opt-in recorder of where the translated program falls short at
// run time. Owns the on/off decision (title default, mod feature, config.ini, the
// environment, the command line), the capture identity written into every file, the
// file locations, the JSON-lines journal, the interpreter's instruction cost table
// and the JSON header shared by the journal and the coverage manifest. Main thread
// only; failures are "[coverage]" lines on stderr and never stop the program.
#pragma once
#include <cstdio>

#include "base/types.h"

struct Tier2Tuple;

constexpr u32 kTier2CostSlots = 131072;
constexpr u32 kTier2CostProbeLimit = 32;
constexpr u32 kTier2JournalBufferBytes = 64 * 1024;
constexpr u32 kTier2PathBytes = 1024;  // manifest and journal paths: at most 1,023 characters
constexpr u32 kTier2CaptureIdBytes = 160;

// Capture is on (the SA-1 step reads it too).
extern i32 g_tier2_capture_active;
// Journal rows that could not be written (counted in the manifest).
extern u64 g_tier2_journal_failures;

// --- the decision
void tier2_capture_set_default_enabled(bool on);
void tier2_capture_set_selection(bool selected);
// config_value and launch_value: -1 unset, else 0 or 1.
void tier2_capture_configure(bool exposed, i32 config_value, i32 launch_value);
bool tier2_capture_enabled();
bool tier2_capture_exposed();
// "default", "mod", "config", "environment", "journal environment" or "launch".
const char* tier2_capture_setting_source();
u64 tier2_capture_dropped_costs();

// --- identity
bool tier2_capture_has_identity();
bool tier2_capture_journal_failed();
void tier2_capture_set_identity(const char* rom_sha256, const char* module_id, const char* program_digest,
                                const char* mapper);
void tier2_capture_set_build_digest(const char* digest);

// --- hooks
typedef void (*Tier2CheckpointHook)();
typedef const char* (*Tier2EntryProbe)(u32 pc24, u32 mode_index);
void tier2_capture_set_checkpoint_hook(Tier2CheckpointHook hook);
void tier2_capture_set_entry_probe(Tier2EntryProbe probe);
// The probe's answer, or "exact_entry_unavailable" without a probe.
const char* tier2_capture_entry_reason(u32 pc24, u32 mode_index);

// --- paths (computed on first use after an identity; empty when they cannot be made)
const char* tier2_capture_manifest_path(const char* title);
const char* tier2_capture_journal_path(const char* title);
const char* tier2_capture_id();

u64 tier2_capture_next_sequence();

// --- journal
FILE* tier2_capture_journal(const char* title);
void tier2_capture_flush();
void tier2_capture_close();

// Moves temp_path over target_path atomically and makes the move durable.
bool tier2_capture_replace(const char* temp_path, const char* target_path);

// --- instruction costs (only while capture is on)
void tier2_capture_instruction(u32 pc24, u32 mode_index, u8 emulation, u32 cycles);
void tier2_capture_cpu_instruction(u8 processor, u32 pc24, u32 mode_index, u8 emulation, u32 cycles);

// --- JSON
// Writes the common header of kind "discovery" or "coverage"; the object stays open.
void tier2_capture_write_header(FILE* f, const char* title, bool discovery);
// "dropped_cost_samples":N,"costs":[...],
void tier2_capture_write_costs(FILE* f);
// One discovery object (shared by the journal row and the manifest).
void tier2_capture_write_discovery(FILE* f, const Tier2Tuple& t);
// The journal line of one discovery tuple; a row that is not written is counted in
// g_tier2_journal_failures.
void tier2_journal_row(const Tier2Tuple& t);
bool tier2_capture_write_cost_checkpoint(const char* title);
bool tier2_capture_append_discovery(const char* title, u32 site, u32 target, const char* entry_mx,
                                    const char* site_kind, int outcome, int frame);

// Names used in the files.
const char* tier2_entry_mx_name(u8 mode);
const char* tier2_site_kind_name(u8 kind);

// Forgets every setting, identity, path, table and counter (tests; closes the journal).
void tier2_capture_forget_for_tests();
