// Audio trace hooks: the host installs the functions that record what the audio
// unit does (port traffic, S-DSP register writes, output frames, consumption)
// and what the runtime and the engine do around it (which side drives the audio
// unit, guest-clock syncs, the output's underflows and priming, pacing). The
// console, the runtime and the engine only call through these pointers; a null
// entry records nothing.
#pragma once
#include "base/types.h"

struct Spc;

struct AudioTraceHooks {
  void (*onCpuPortApply)(u8 port, u8 value);   // a CPU-to-APU value became visible
  void (*onSpcPortRead)(u8 port, u8 value);    // SPC700 read of an input port
  // `count` reads of one port holding one value, the first now and the rest on later
  // cycles with nothing else reported in between (a wait loop's passes). Where it is
  // null, onSpcPortRead sees each of those reads on its own cycle.
  void (*onSpcPortReads)(u8 port, u8 value, u32 count);
  void (*onSpcPortWrite)(u8 port, u8 value);   // SPC700 write of an output port
  void (*onRegWrite)(u8 reg, u8 value);        // S-DSP register write
  void (*onSample)(i16 left, i16 right, bool dropped, u32 occupancy);
  void (*onConsume)(u32 oldRead, u32 consumed, u32 remaining);
  void (*onSpcInstruction)(const Spc* spc, u16 pc);           // before its opcode is fetched
  void (*onSpcRegister)(u16 address, u8 value, bool write);  // SPC700 access to $F0-$FF
  void (*onCpuPortRead)(u8 port, u8 value);    // CPU read of an APU output port
  void (*onCpuPortWrite)(u8 port, u8 value);   // CPU write to an APU input port
  void (*setProducer)(int tag);                // 1 while the CPU side drives the audio unit, 0 after
  void (*onGuestSync)(int frame_boundary, u64 apu_cycles);
  void (*onOutputUnderflow)(u32 available, u32 missing);
  void (*onOutputPriming)(u32 available);
  void (*onFastForwardDiscard)(u32 dropped, u32 still_buffered);
  void (*onPace)(bool consumer_alive, u32 cycles_added);  // the estimate path's keep-alive decision
  // Query: DSP frames produced and consumed so far (either pointer may be null).
  // Without it both read as 0.
  void (*sampleClocks)(u64* produced, u64* consumed);
};

extern AudioTraceHooks g_audio_trace_hooks;

// Calls through the entries above that the console, the runtime and the engine
// share; each does nothing while its entry is null.
inline void apu_trace_set_producer(int tag) {
  if (g_audio_trace_hooks.setProducer) g_audio_trace_hooks.setProducer(tag);
}
inline void apu_trace_on_cpu_port_read(u8 port, u8 value) {
  if (g_audio_trace_hooks.onCpuPortRead) g_audio_trace_hooks.onCpuPortRead(port, value);
}
inline void apu_trace_on_cpu_port_write(u8 port, u8 value) {
  if (g_audio_trace_hooks.onCpuPortWrite) g_audio_trace_hooks.onCpuPortWrite(port, value);
}
inline void apu_trace_on_guest_sync(int frame_boundary, u64 apu_cycles) {
  if (g_audio_trace_hooks.onGuestSync) g_audio_trace_hooks.onGuestSync(frame_boundary, apu_cycles);
}
inline void apu_trace_on_output_underflow(u32 available, u32 missing) {
  if (g_audio_trace_hooks.onOutputUnderflow) g_audio_trace_hooks.onOutputUnderflow(available, missing);
}
inline void apu_trace_on_output_priming(u32 available) {
  if (g_audio_trace_hooks.onOutputPriming) g_audio_trace_hooks.onOutputPriming(available);
}
inline void apu_trace_on_fast_forward_discard(u32 dropped, u32 still_buffered) {
  if (g_audio_trace_hooks.onFastForwardDiscard) g_audio_trace_hooks.onFastForwardDiscard(dropped, still_buffered);
}
inline void apu_trace_on_pace(bool consumer_alive, u32 cycles_added) {
  if (g_audio_trace_hooks.onPace) g_audio_trace_hooks.onPace(consumer_alive, cycles_added);
}
inline void apu_trace_sample_clocks(u64* produced, u64* consumed) {
  if (g_audio_trace_hooks.sampleClocks) return g_audio_trace_hooks.sampleClocks(produced, consumed);
  if (produced) *produced = 0;
  if (consumed) *consumed = 0;
}
