// The translated instructions with opcodes $80-$9F, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(8) RC_OP_16(9)
