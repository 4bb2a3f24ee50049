// The native-block coverage file: when OSTRELVANE_NATIVE_BLOCK_COVERAGE names a path,
// the run loop's first run creates it exclusively (an existing file is never
// overwritten), the native-block host counts every committed native instruction per
// program and per compiled key, and at process exit or at a fatal native-block
// failure one JSON document lists each program with the keys that ran, cross-checked
// against the engine's count of generated native opcodes. Every error is printed
// with its reason and ends the process with status 90. Main thread only.
#pragma once
#include <cstdio>

#include "engine/native_blocks.h"
#include "base/types.h"

constexpr int kNativeCoverageExitStatus = 90;
constexpr u64 kNativeCoverageNameLimit = 4096;

// One record per distinct program image. The host counts hits and bindings in `base`.
struct NativeCoverageProgram {
  NativeCoverageRecord base;
  const NativeBlockInstruction* table;
  char* name;
  char source_sha256[65];
  u32 profile;
  u64 registrations;
  u64 first_registration_serial;
  u64 last_registration_serial;
  NativeCoverageProgram* next;  // newer records first
};

// Installs the file's side into the native-block host.
void native_coverage_install();

// Arming (the run loop's first run): true when the variable is unset or the file is
// armed; every error ends the process with status 90.
bool native_coverage_arm();
bool native_coverage_active();
unsigned long native_coverage_pid();

// The record of a program, made on first sight; also counts a registration.
NativeCoverageProgram* native_coverage_attach(const NativeBlockProgram* program);
// Writes the document once and closes the file.
void native_coverage_finish(bool partial, const char* reason);
void native_coverage_json_string(FILE* f, const char* text);

// The program records, newest first (null when none).
const NativeCoverageProgram* native_coverage_programs();

// Closes the file without writing and frees the records (tests).
void native_coverage_forget_for_tests();
