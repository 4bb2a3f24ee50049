// The mod runtime's hook record; the mod runtime fills it in before main.
#include "snes/mod_hooks.h"

RtlModHooks g_rtl_mod_hooks = {};
