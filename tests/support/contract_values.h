// A contract table made of the values of chosen fields in an image, plus
// optional value-only entries (digests of what the running game holds), and
// injected as the table in force.
#pragma once
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "game/binding/rom_contract.h"

namespace zvtest {

struct ContractValues {
  std::vector<std::string> hex;
  std::vector<RomContractValue> values;
  RomContractTable table{};
  // False when a field is unknown or lies outside the image.
  bool inject(const std::vector<unsigned char>& rom, const std::vector<const char*>& ids,
              const std::vector<std::pair<const char*, unsigned long long>>& digests = {}) {
    hex.assign(ids.size() + digests.size(), "");
    values.clear();
    bool ok = true;
    for (size_t i = 0; i < ids.size(); i++) {
      const RomContractField* f = rom_contract_field(ids[i]);
      ok = ok && f && rom_contract_read_field(*f, rom.data(), (u32)rom.size(), &hex[i]);
    }
    for (size_t i = 0; i < digests.size(); i++) {
      char text[17];
      std::snprintf(text, sizeof text, "%016llx", digests[i].second);
      hex[ids.size() + i] = text;
    }
    for (size_t i = 0; i < ids.size(); i++) values.push_back({ids[i], hex[i].c_str()});
    for (size_t i = 0; i < digests.size(); i++) values.push_back({digests[i].first, hex[ids.size() + i].c_str()});
    table = {"", "", values.data(), (u32)values.size()};
    rom_contract_inject(&table);
    return ok;
  }
};

}  // namespace zvtest
