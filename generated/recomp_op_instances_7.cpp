// The translated instructions with opcodes $E0-$FF, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(E) RC_OP_16(F)
