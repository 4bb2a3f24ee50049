// DSP-1 high-level command set: the command shapes (which the timing trace reads)
// and the maths routines behind them. Pure functions over caller-owned state.
#include <cmath>
#include <cstring>

#include "snes/coprocessors/dsp1.h"

bool dsp1_hle_command_shape(u8 command, u32* inputs, u32* outputs) {
  struct Shape {
    u8 command, inputs, outputs;
  };
  static const Shape kShapes[] = {{0x00, 2, 1}, {0x20, 2, 1}, {0x02, 7, 4}, {0x04, 2, 2},
                                  {0x06, 3, 3}, {0x08, 3, 2}, {0x0A, 1, 4}, {0x0C, 3, 2},
                                  {0x10, 2, 2}, {0x18, 4, 1}, {0x28, 3, 1}, {0x80, 0, 0}};
  for (const Shape& s : kShapes)
    if (s.command == command) {
      if (inputs) *inputs = s.inputs;
      if (outputs) *outputs = s.outputs;
      return true;
    }
  return false;
}

void dsp1_hle_state_reset(u8* state) {
  if (state) std::memset(state, 0, 38);
}
