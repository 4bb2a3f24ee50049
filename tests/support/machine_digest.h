// The machine fingerprint of snesrun's --digest: everything a frame leaves behind
// that a faster path (or a rewound, rolled-back or speculated timeline) must leave
// the same, folded into one 64-bit FNV-1a value.
#pragma once
#include <vector>

#include "base/types.h"

namespace zvtest {

enum MachineDigestPart : unsigned {
  // The savestate image, the picture, the audio ring and the clocks, bus and
  // refresh state that savestates and rollback snapshots carry.
  kDigestState = 1u,
  // What no savestate carries: two read epochs, which a replayed timeline moves on,
  // and the cartridge's last CPU bus address, which only an SA-1 reads (and then its
  // state holds it).
  kDigestUnsaved = 2u,
  // The engine's lifetime counters of who performed the guest's instructions
  // (interpreted instructions and steps, the step and edge rings): equal between two
  // interpreted runs, not between a recompiled and an interpreted one.
  kDigestEngine = 4u,
  kDigestAll = kDigestState | kDigestUnsaved | kDigestEngine,
};

// `image` is scratch space for the savestate image.
u64 machine_digest(const std::vector<u32>& picture, std::vector<u8>* image, unsigned parts = kDigestAll);

}  // namespace zvtest
