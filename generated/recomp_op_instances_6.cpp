// The translated instructions with opcodes $C0-$DF, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(C) RC_OP_16(D)
