// The saved form of one unit's savestate block, as its own saveload writes it:
// measured on a sizing stream, then written whole into a buffer of that size.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "base/state_stream.h"
#include "base/types.h"

namespace zvtest {

template <class Unit>
std::vector<u8> saved_image(Unit* unit, void (*saveload)(Unit*, StateStream*)) {
  StateStream m = state_stream_memory(nullptr, 0, true);
  saveload(unit, &m);
  std::vector<u8> buf(m.position);
  StateStream s = state_stream_memory(buf.data(), buf.size(), true);
  saveload(unit, &s);
  EXPECT_FALSE(s.failed);
  return buf;
}

}  // namespace zvtest
