// The body of the command selector's long return at $00:80E5 that the actor
// commands call: it takes the pending tail-call return context and hands the
// return to the interpreter tier.
#pragma once
#include "guest/tier_result.h"

struct CpuState;

TierResult Zorvek_BankRoutine_CommandReturn80E5_M1X0(CpuState* cpu);
