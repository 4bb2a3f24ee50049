// The translated instructions with opcodes $00-$1F, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(0) RC_OP_16(1)
