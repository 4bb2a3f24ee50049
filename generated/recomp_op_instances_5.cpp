// The translated instructions with opcodes $A0-$BF, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(A) RC_OP_16(B)
