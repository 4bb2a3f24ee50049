// Audio trace hooks: the host installs the functions that record what the audio
// unit does (port traffic, S-DSP register writes, output frames, consumption).
// The chips only call through these pointers; a null entry records nothing.
#pragma once
#include "runtime/types.h"

struct Spc;

struct AudioTraceHooks {
  void (*onCpuPortApply)(u8 port, u8 value);   // a CPU-to-APU value became visible
  void (*onSpcPortRead)(u8 port, u8 value);    // SPC700 read of an input port
  void (*onSpcPortWrite)(u8 port, u8 value);   // SPC700 write of an output port
  void (*onRegWrite)(u8 reg, u8 value);        // S-DSP register write
  void (*onSample)(i16 left, i16 right, bool dropped, u32 occupancy);
  void (*onConsume)(u32 oldRead, u32 consumed, u32 remaining);
  void (*onSpcInstruction)(const Spc* spc, u16 pc);           // before its opcode is fetched
  void (*onSpcRegister)(u16 address, u8 value, bool write);  // SPC700 access to $F0-$FF
};

extern AudioTraceHooks g_audio_trace_hooks;
