// The values file the running game's values are recorded into beside the saves
// (contract-SHA256.values, one "id hex" line per value), read at load. The
// input is the file. A file taken adds only recorded ids with lower-case values
// of their width, once each, to the table; whatever the reader makes of it, the file
// stays as it was.
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "game/binding/rom_contract_values.h"
#include "runtime/save_slots.h"

namespace {

constexpr char kSha[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFile = std::string("saves/contract-") + kSha + ".values";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  static bool made = RtlSetSaveRoot("saves") && (RtlEnsureSaveDir(), true);
  if (!made) abort();
  fuzz::write_file(kFile.c_str(), data, size);
  // A table as the load builds it, with one value of its own the file may repeat.
  RomContractOwned table;
  table.sha256 = kSha;
  table.ids.push_back("wide.parallax_page0");
  table.hex.push_back("0000000000000000");
  rom_contract_owned_relink(&table);
  rom_contract_values_begin(&table);
  const bool recording = rom_contract_values_recording();
  rom_contract_values_end();
  if (fuzz::read_file(kFile.c_str()) != std::vector<uint8_t>(data, data + size)) abort();
  if (table.ids.size() != table.hex.size() || table.table.value_count != table.ids.size()) abort();
  if (table.hex[0] != "0000000000000000") abort();  // the table's own value wins
  if (!recording && table.ids.size() != 1) abort();  // a refused file gives no value
  std::set<std::string> ids;
  for (size_t i = 0; i < table.ids.size(); i++) {
    if (!ids.insert(table.ids[i]).second) abort();
    const RomValueSource* row = rom_contract_value_source(table.ids[i].c_str());
    if (!row || row->kind != kRomValueRecorded || table.hex[i].size() != row->digits) abort();
    if (table.hex[i].find_first_not_of("0123456789abcdef") != std::string::npos) abort();
    if (std::strcmp(table.table.values[i].id, table.ids[i].c_str()) != 0) abort();
  }
  return 0;
}
