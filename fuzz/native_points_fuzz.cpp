// The point list a run of a native-block program reads back and rewrites
// (native-points-PROGRAM.entries: 'entry' lines and the work-RAM 'ram' lines).
// The input is the list on disk; a run then meets one point outside it. A list
// the reader refuses stays byte for byte as it was; one it takes is rewritten
// with the new point, and that rewrite is taken again and keeps every line.
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/uncovered_points.h"
#include "fuzz/fuzz_support.h"
#include "platform/paths.h"

namespace {

constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kFolder[] = "points/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kList = std::string(kFolder) + "/native-points-fz.entries";
const NativeBlockProgram kProgram = {"fz", kSha, 0, nullptr, 0, nullptr, nullptr, nullptr, 0};

// The list's lines other than comments.
std::vector<std::string> entry_lines(const std::vector<uint8_t>& file) {
  std::vector<std::string> out;
  std::string line;
  for (uint8_t c : file) {
    if (c != '\n') {
      line += (char)c;
      continue;
    }
    if (!line.empty() && line[0] != '#') out.push_back(line);
    line.clear();
  }
  return out;
}

// A run that meets `pc24` (in ROM bank $00, so no work-RAM copy is looked for)
// and ends; the number of writes of its list.
uint64_t run_meeting(uint32_t pc24) {
  uncovered_points_forget_for_tests();
  uncovered_points_note(&kProgram, pc24, 1, 0, 1);
  uncovered_points_flush();
  UncoveredPointsStats stats{};
  uncovered_points_stats_get(&stats);
  uncovered_points_forget_for_tests();
  return stats.writes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  static bool made = setenv("OSTRELVANE_COVERAGE_DIR", "points", 1) == 0 && platform_make_dirs(kFolder);
  if (!made) abort();
  fuzz::write_file(kList.c_str(), data, size);
  // Nothing is written when the list is refused or already names the point.
  const uint64_t writes = run_meeting(0x00FFF0);
  const std::vector<uint8_t> first = fuzz::read_file(kList.c_str());
  if (writes == 0) {
    if (first != std::vector<uint8_t>(data, data + size)) abort();  // refused or unchanged: kept as it was
    return 0;
  }
  // Taken: the rewrite is read back, and a second point keeps every line of it.
  const std::vector<std::string> before = entry_lines(first);
  for (const std::string& line : before)
    if (line == "entry 00:FFF4 mode M1X0 e 1") return 0;
  if (run_meeting(0x00FFF4) != 1) abort();
  const std::vector<std::string> after = entry_lines(fuzz::read_file(kList.c_str()));
  for (const std::string& line : before) {
    bool kept = false;
    for (const std::string& l : after) kept = kept || l == line;
    if (!kept) abort();
  }
  if (after.size() != before.size() + 1) abort();
  return 0;
}
