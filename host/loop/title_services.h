// The few SDL facts title code asks the host for, so that no SDL call leaves the
// host: the millisecond tick, the keyboard's modifier state, the program's base
// folder and the working directory.
#pragma once
#include <cstddef>

#include "base/types.h"

u32 ostrelvane_host_ticks_ms();
u16 ostrelvane_host_key_modifiers();
// The folder of the executable with a trailing separator; false (out empty)
// when unknown or too long.
bool ostrelvane_host_base_path(char* out, size_t size);
// The working directory with a trailing separator; false (out empty) when
// unknown or too long.
bool ostrelvane_host_current_dir(char* out, size_t size);

// A playback device of its own for short effect sounds (signed 16-bit mono at
// 48 kHz), beside the emulated audio: bytes put are queued and played in
// order, scaled by a gain (0 to 1) that applies to what is already queued.
// Every call is cheap and safe without a device; open fails (false) when SDL
// audio is not running or the device cannot be opened and started.
struct HostEffectBackend {
  bool (*open)();
  void (*close)();
  bool (*put)(const void* data, u32 bytes);
  void (*clear)();
  u32 (*queued)();
  void (*set_gain)(float gain);
  const char* (*driver)();  // the audio driver's name, or null
};
bool ostrelvane_host_effect_open();
void ostrelvane_host_effect_close();
bool ostrelvane_host_effect_put(const void* data, u32 bytes);
void ostrelvane_host_effect_clear();
u32 ostrelvane_host_effect_queued();
void ostrelvane_host_effect_set_gain(float gain);
const char* ostrelvane_host_effect_driver();
// Tests: a stand-in device (null puts the SDL one back).
void ostrelvane_host_effect_set_backend(const HostEffectBackend* backend);
