// The mod runtime's hook record; the mod runtime fills it in before main.
#include "runtime/mod_hooks.h"

RtlModHooks g_rtl_mod_hooks = {};
