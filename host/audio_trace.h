// Audio trace: what the emulated audio hardware and the runtime report about
// samples, ports and pacing. Recording never changes what the caller does.
// For now only the counters that callers read back are kept (sample clocks,
// producer tag); the event rings and statistics output come with the host.
#pragma once
#include "runtime/types.h"

typedef void (*AudioTraceBeamProbe)(u16* line, u16* dot);

void audio_trace_set_producer(int tag);
int audio_trace_producer();
void audio_trace_on_guest_sync(int frame_boundary, u64 apu_cycles);
void audio_trace_on_cpu_port_write(u8 port, u8 value);
void audio_trace_on_cpu_port_read(u8 port, u8 value);
void audio_trace_on_cpu_port_apply(u8 port, u8 value);
void audio_trace_on_spc_port_read(u8 port, u8 value);
void audio_trace_on_spc_port_write(u8 port, u8 value);
void audio_trace_on_sample(i16 left, i16 right, bool dropped, u32 occupancy);
void audio_trace_on_reg_write(u8 reg, u8 value);
void audio_trace_on_consume(u32 read_counter, u32 count, u32 remaining);
void audio_trace_on_output_priming(u32 available);
void audio_trace_on_output_underflow(u32 available, u32 missing);
void audio_trace_on_fast_forward_discard(u32 dropped, u32 still_buffered);
// Notes the keep-alive decision of the APU estimate path; returns it as 0 or 1.
bool audio_trace_on_pace(bool consumer_alive, u32 cycles_added);
u64 audio_trace_wall_ms();
// DSP frames produced and consumed so far; either pointer may be null.
void audio_trace_sample_clocks(u64* produced, u64* consumed);
void audio_trace_set_beam_probe(AudioTraceBeamProbe probe);

// Points the audio unit's trace hooks at the entries above.
void audio_trace_install_hooks();
