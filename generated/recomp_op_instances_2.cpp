// The translated instructions with opcodes $40-$5F, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(4) RC_OP_16(5)
