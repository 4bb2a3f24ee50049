// The mod runtime's C interface for a session host (netplay): the cosmetic
// allowlist and package digests, the effective set and its rows, the
// comparison with a host's set, adopting it (for good or for one shared game),
// and packing and installing packages as ".snesmod" archives. The program
// itself makes no call to these; each entry creates the runtime record on
// first use and catches its own exceptions like the rest of the interface.
#pragma once
#include <cstdint>

// The 384-byte row of the plan and installed listings: four zero-terminated,
// zero-filled texts.
struct ModRow {
  char package_id[96];
  char version[32];
  char name[64];
  char features[192];
};
static_assert(sizeof(ModRow) == 384, "ModRow is a fixed 384-byte record");

// Text results: the full length of the text; the copy is cut to capacity - 1
// bytes and always terminated.
void snes_mod_runtime_set_cosmetic_allow_c(const char* allow);
uint32_t snes_mod_runtime_get_cosmetic_allow_c(char* buffer, uint32_t capacity);
// 1 with 64 lower-case hex digits; a null or empty version means the version
// in use.
int snes_mod_runtime_package_digest_c(const char* package_id, const char* version, char* buffer, uint32_t capacity);
uint32_t snes_mod_runtime_exempted_packages_c(char* buffer, uint32_t capacity);
uint32_t snes_mod_runtime_unapproved_cosmetics_c(char* buffer, uint32_t capacity);
uint32_t snes_mod_runtime_effective_set_c(char* buffer, uint32_t capacity);

// Row listings; the number of rows written.
int snes_mod_runtime_plan_rows_c(ModRow* rows, int capacity);
int snes_mod_runtime_installed_rows_c(ModRow* rows, int capacity);
// 0 equal, 1 a host package missing, 2 at another version, 3 differs (or
// cannot be compared), 4 the local set is too large.
int snes_mod_runtime_check_set_c(const char* host_set, char* message, uint32_t capacity);

// 0 adopted (or already equal); 1, 2, 4 as the comparison; 3 failed.
int snes_mod_runtime_adopt_set_c(const char* host_set, char* message, uint32_t capacity);
// Always null: no launcher provider table is offered.
const void* snes_mod_runtime_launcher_provider_c();
// While a temporary set is in force, "state.toml" keeps the player's own
// selection, which ending the set restores.
int snes_mod_runtime_begin_temporary_c();
void snes_mod_runtime_end_temporary_c();

// Packs an installed package; the block is released with
// snes_mod_runtime_free_blob_c.
bool snes_mod_runtime_export_package_c(const char* package_id, const char* version, uint8_t** out_data,
                                       uint32_t* out_size, char* digest_hex, uint32_t digest_capacity, char* error,
                                       uint32_t error_capacity);
void snes_mod_runtime_free_blob_c(void* data);
// Checks the digest, installs the archive into packages/, re-reads the
// catalogue and selects the installed version.
bool snes_mod_runtime_install_blob_c(const uint8_t* data, uint32_t size, const char* expected_sha256, char* id_out,
                                     uint32_t id_capacity, char* version_out, uint32_t version_capacity, char* error,
                                     uint32_t error_capacity);
