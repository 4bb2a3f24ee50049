// An audio unit owned by the test: built and reset, freed when the handle goes.
#pragma once
#include <memory>

#include "snes/apu.h"

namespace apu_test {

struct ApuDeleter {
  void operator()(Apu* a) const { apu_free(a); }
};
using ApuPtr = std::unique_ptr<Apu, ApuDeleter>;

inline ApuPtr make_apu() {
  ApuPtr a(apu_init());
  apu_reset(a.get());
  return a;
}

}  // namespace apu_test
