// The translated instructions with opcodes $20-$3F, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(2) RC_OP_16(3)
