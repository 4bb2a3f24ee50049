// The processor the calling thread runs on, for timing rows.
#pragma once

// 0 when the system cannot tell.
unsigned platform_current_processor();
