// A test's own native-block coverage record: the attach step that makes one row per
// instruction entry of a program, keyed as the entry, the first time it sees the program.
#pragma once
#include <vector>

#include "engine/native_blocks.h"

namespace zvtest {

inline NativeCoverageRecord* attach_coverage_rows(NativeCoverageRecord& record, std::vector<NativeCoverageRow>& rows,
                                                  const NativeBlockProgram* p) {
  if (record.program != p) {
    rows.assign(p->instruction_count, NativeCoverageRow{});
    for (u64 i = 0; i < p->instruction_count; i++)
      rows[i] = NativeCoverageRow{p->instructions[i].pc24, p->instructions[i].profile, p->instructions[i].m,
                                  p->instructions[i].x, p->instructions[i].e, 0};
    record = NativeCoverageRecord{p, rows.data(), p->instruction_count, 0, 0, 0, 0};
  }
  return &record;
}

}  // namespace zvtest
