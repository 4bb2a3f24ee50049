// The mod runtime's C interface: start-up (catalogue, initialise, commit,
// activation), the per-frame tick and APU-port write filter, plugin
// registration, queries. Every entry catches its own exceptions, prints
// "mods: <entry> failed: <text>", keeps "Mods are unavailable: <text>" as the
// last error and returns its failure value.
#pragma once
#include "base/types.h"

struct RomRevision;

// --- start-up, in this order
// Keeps a pointer to the host's rows (not copied; they must outlive the run).
void snes_mod_runtime_set_rom_catalog_c(const RomRevision* rows, int count);
// 1 when the packages under `root` were scanned and the selections read.
int snes_mod_runtime_initialize_c(const char* root, const char* game_id, const char* rom_sha256);
// 1 when the plan was committed for the ROM at `rom_path` (null or empty: no
// ROM check); 0 refuses the start.
int snes_mod_runtime_commit_c(const char* rom_path);
// Runs the reset callbacks and the committed plugins' activation callbacks.
void snes_mod_runtime_activate_plugins_c();
// The last failure's text; never null.
const char* snes_mod_runtime_last_error_c();
// The lines (each ending in '\n') that explain a refused plan, one per problem
// of the latest validation; the lines naming each package in use with features
// on (none before a successful initialise). Both copy what fits into the
// buffer, always terminated, and return the text's full length.
unsigned snes_mod_runtime_plan_problems_c(char* buffer, unsigned capacity);
unsigned snes_mod_runtime_enabled_packages_c(char* buffer, unsigned capacity);
// Says whether the loaded image is the one the program's ROM contract names
// (after initialise, before commit): packages whose targets name that image
// serve it only then, and otherwise stay off for the session without refusing
// the plan. The lines naming each such package that has features chosen while
// it waits, as the reports above copy them.
void snes_mod_runtime_set_contract_image_c(int loaded_is_contract_image);
unsigned snes_mod_runtime_waiting_packages_c(char* buffer, unsigned capacity);
// Before commit, for a host with no place to resolve a refused plan: switches
// off each feature that cannot run, marked with its reason in the selections
// (state.toml keeps them at commit); the number switched off. The second
// copies one line per such feature, as the reports above copy theirs.
int snes_mod_runtime_switch_off_refused_c();
unsigned snes_mod_runtime_switched_off_c(char* buffer, unsigned capacity);

// --- each frame
// Runs every registered mod frame callback once, in registration order.
void snes_mod_runtime_frame_tick_c();
// 1 when a mod consumed the CPU write to an APU port (it then does not reach the
// audio unit), else 0.
int snes_mod_runtime_filter_apu_write_c(u16 addr, u8 value);
// Battery RAM size a mod asked for (power of two, 1 KiB..128 KiB), 0 for none.
u32 snes_mod_runtime_synthetic_sram_size_c();
int snes_mod_request_synthetic_sram_c(unsigned size);

// --- plugin code
int snes_mod_register_activation_plugin(const char* id, void (*activate)());
int snes_mod_register_presentation_plugin(const char* id, void (*activate)());
int snes_mod_register_reset_callback(void (*fn)());
int snes_mod_register_frame_callback(void (*fn)());
int snes_mod_register_apu_write_callback(int (*fn)(int address, int value));

// --- queries
int snes_mod_runtime_feature_enabled_c(const char* package_id, const char* feature_id);
int snes_mod_runtime_feature_option_value_c(const char* package_id, const char* feature_id, const char* option_id,
                                            char* buf, unsigned buf_size);
int snes_mod_runtime_resource_path_c(const char* package_id, const char* feature_id, const char* resource_id,
                                     char* buffer, unsigned capacity);
int snes_mod_runtime_package_root_c(const char* package_id, const char* version, char* buffer, unsigned capacity);
// How many packages other than `package_id` (the engine's own diagnostics
// aside) have a feature on this run; 0 before a successful initialise, -1 when
// the runtime failed to answer.
int snes_mod_runtime_packages_on_besides_c(const char* package_id);
// -1 unknown package, 1 installed (or any version asked), 0 that version is not.
int snes_mod_runtime_have_package_c(const char* package_id, const char* version, char* name, unsigned capacity);
// Features of the package with a required resource missing or wrong.
unsigned snes_mod_runtime_missing_files_c(const char* package_id, char* buffer, unsigned capacity);

// Called on every VRAM data-port byte; the argument is not used (text_xlate.h).
void snes_text_xlate_on_vram_write_c(u32 word_index);
