// Where each expected value that is no ROM span comes from, and the values the
// running game gives: checked against the contract in force, or recorded once
// per image beside the saves when the session may record them.
#pragma once
#include <string>

#include "game/binding/rom_contract.h"

// How a value-only id obtains its value for the supported image.
enum RomValueKind : u8 {
  kRomValueDecoded = 1,   // decoded from the image at load by the game's own routines
  kRomValueRecorded = 2,  // recorded from the running game the first time it shows it
};

struct RomValueSource {
  const char* id;
  u8 kind;
  u8 digits;            // hex digits of a recorded digest (8 or 16); 0 for decoded values
  const char* sources;  // the contract fields the value comes from, separated by spaces
};

// Every value-only id of the contract.
const RomValueSource* rom_contract_value_sources(u32* count);
const RomValueSource* rom_contract_value_source(const char* id);

// The program's own options package, which may be on while values are recorded.
inline constexpr char kRomValuesOwnPackage[] = "zorvek.quality";

// An observed value of a recorded id. With a value in the table in force: true
// when they are equal. Without one: recorded (into the session's table and the
// image's values file) and true when the session may record and every source
// field of the id holds in the running image and no mod package besides the
// program's own has a feature on; else false.
bool rom_contract_observe(const char* id, u64 value);
// Only the comparison, for a site that tries one observation against several
// ids and cannot tell which of them the game uploaded.
bool rom_contract_observed_equals(const char* id, u64 value);

// The image's values file: "<save root>/contract-<sha256>.values", one
// "id hex" line per value.
std::string rom_contract_values_path(const char* sha256);
// At load, for the supported image: adds the recorded values of the image's
// file to `table` (ids that are ROM fields or decoded are left out) and lets the
// session record. A file that cannot be read or parsed is named in one line
// with its line number and left as it is; its values are not used and the
// session records nothing.
void rom_contract_values_begin(RomContractOwned* table);
// No recording for this session (any other image).
void rom_contract_values_end();
// True when the session may record.
bool rom_contract_values_recording();
