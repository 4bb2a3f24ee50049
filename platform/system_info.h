// What a crash report says about the machine and the process: the kernel
// version, processor, memory, the loaded modules and the process's threads.
// Everything here reads system tables only; nothing allocates except the
// module walk of the dynamic loader itself.
#pragma once
#include "base/types.h"

struct PlatformOsInfo {
  u32 version[3];       // kernel release major, minor, patch (0 when unreadable)
  u32 arch;             // processor architecture code: 9 x86-64, 12 ARM64, 0 x86, 0xFFFF other
  u32 cpus;             // processors online
  char cpu_brand[49];   // processor brand text, empty when the processor has none
};

// Filled once per process (later calls copy the first answer).
void platform_os_info(PlatformOsInfo* out);
// Physical memory in bytes: total and available now (0 when unknown).
void platform_memory_info(u64* total, u64* available);
// Modification time of the running executable in seconds since 1970, 0 when unknown.
u64 platform_executable_mtime();

struct PlatformModule {
  u64 base;
  u64 size;
  const char* path;  // valid during the callback only
};
typedef void (*PlatformModuleFn)(const PlatformModule* module, void* context);
// Calls `fn` for each loaded module (the executable first) up to `max`; returns how many.
int platform_for_each_module(PlatformModuleFn fn, void* context, int max);

struct PlatformThread {
  u64 tid;
  char name[128];  // the thread's name, empty when it cannot be read
};
// The threads of this process, up to `max`; returns how many were listed, or -1
// when the process's thread table cannot be read.
int platform_list_threads(PlatformThread* out, int max);
// The system's id of the calling thread (the tid of platform_list_threads).
u64 platform_current_thread_id();
