// The blocks of their own that the build writes for a sample of the per-instruction
// vector cases (tools/vector-cases): each row names its vector file and case.
#pragma once
#include <cstddef>

#include "guest/program_module.h"

struct VectorBlock {
  const char* file;  // e.g. "a9.n.json.gz"
  u32 case_index;    // in the file's array
  NativeBlockFn block;
};

extern const VectorBlock kVectorBlocks[];
extern const size_t kVectorBlockCount;
