// The translated instructions with opcodes $60-$7F, every width, per-instruction and fused.
#include "generated/recomp_runtime_inline.h"

RC_OP_16(6) RC_OP_16(7)
