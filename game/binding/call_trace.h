// The call trace of the game's services: each service reports its own name (and,
// for commands, its argument) here when a trace sink is installed, so the order in
// which the binding fans an event out can be watched.
#pragma once
#include <cstdio>

typedef void (*ZorvekCallTraceFn)(const char* name);
inline ZorvekCallTraceFn g_zorvek_call_trace = nullptr;
inline void zorvek_call_trace(const char* name) {
  if (g_zorvek_call_trace) g_zorvek_call_trace(name);
}
inline void zorvek_call_trace_arg(const char* name, long arg) {
  if (!g_zorvek_call_trace) return;
  char text[96];
  std::snprintf(text, sizeof text, "%s(%ld)", name, arg);
  g_zorvek_call_trace(text);
}
