// Per-frame diagnostics of the frame entry, each switched on by an environment
// variable read once: a raw capture of the DSP's output samples (OSTRELVANE_DSPOUT),
// JSON-lines change traces of WRAM, APU RAM and the DSP registers, and the
// frames-per-second line (OSTRELVANE_FPS). Also RtlWidescreenPresent, the copy of a
// rendered frame into the presenter's pixel buffer, which writes BMP frame dumps
// when asked (OSTRELVANE_FRAME_BMP*). Emulation thread; the DSP ring is touched
// under the audio lock.
#pragma once
#include "base/types.h"

constexpr u32 kWramTraceBytes = 8192;
constexpr u32 kApuRamTraceBytes = 65536;
constexpr u32 kDspRegTraceBytes = 128;
constexpr u32 kTraceFlushFrames = 30;
constexpr u32 kBmpHeaderBytes = 54;
constexpr int kFrameDumpDefaultStep = 60;

// Start of a frame: the DSP capture's cursor (and the offline drain).
void rtl_dsp_capture_frame_start();
// End of a frame: the change traces, then the DSP samples of the frame.
void rtl_frame_traces_run();
void rtl_dsp_capture_frame_end();
// The FPS line; also run in speculative frames.
void rtl_fps_frame();
// The same with the calendar second given (tests); true when a line was printed.
bool rtl_fps_frame_at(i64 second);

// Copies `rows` rows of `width` pixels to dst with its pitch, then writes the frame
// dumps that are due. 1 when copied, 0 for bad arguments.
int RtlWidescreenPresent(u32* dst, u64 dst_pitch_bytes, const u32* src, int width, int rows);

// A top-down 32-bit BMP of the packed pixels; false when the file cannot be written.
bool rtl_write_frame_bmp(const char* path, const u32* pixels, int width, int rows);

// Closes every file and forgets the switches and counters (tests).
void rtl_frame_diag_forget_for_tests();
