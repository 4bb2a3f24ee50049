// The game's four overlays (achievements page, cameo dialogue, options, map, in
// that order of priority) and the world zoom: routing of keys and pad buttons,
// the per-frame question whether an overlay takes over, the overlay pump while
// the guest is frozen, the overlay picture and the options' requests.
#pragma once
#include "base/types.h"

// Key codes and modifier bits as the host reports them.
enum ZorvekKey : u32 {
  kZorvekKeyReturn = 13,
  kZorvekKeyEscape = 27,
  kZorvekKeyTab = 9,
  kZorvekKeySpace = 32,
  kZorvekKeyPlus = 43,
  kZorvekKeyComma = 44,
  kZorvekKeyMinus = 45,
  kZorvekKey0 = 48,
  kZorvekKeyEquals = 61,
  kZorvekKeyLeftBracket = 91,
  kZorvekKeyRightBracket = 93,
  kZorvekKeyA = 'a',
  kZorvekKeyB = 'b',
  kZorvekKeyE = 'e',
  kZorvekKeyJ = 'j',
  kZorvekKeyM = 'm',
  kZorvekKeyX = 'x',
  kZorvekKeyY = 'y',
  kZorvekKeyZ = 'z',
  kZorvekKeyHome = 0x4000004A,
  kZorvekKeyPageUp = 0x4000004B,
  kZorvekKeyEnd = 0x4000004D,
  kZorvekKeyPageDown = 0x4000004E,
  kZorvekKeyRight = 0x4000004F,
  kZorvekKeyLeft = 0x40000050,
  kZorvekKeyDown = 0x40000051,
  kZorvekKeyUp = 0x40000052,
  kZorvekKeyPad1 = 0x40000059,
  kZorvekKeyPad2 = 0x4000005A,
  kZorvekKeyPad4 = 0x4000005C,
  kZorvekKeyPad6 = 0x4000005E,
  kZorvekKeyPad7 = 0x4000005F,
  kZorvekKeyPad8 = 0x40000060,
};
constexpr u16 kZorvekModCtrl = 0x00C0;
constexpr u16 kZorvekModAlt = 0x0300;
constexpr u16 kZorvekModGui = 0x0C00;

// Pad button indexes of the host.
constexpr int kZorvekPadBack = 4;
constexpr int kZorvekPadRightStick = 8;
constexpr int kZorvekPadL2 = 15;
constexpr int kZorvekPadR2 = 16;

int ZorvekHost_Gamepad(int button, int pressed);
int ZorvekHost_MapKey(u32 key, u16 modifiers, int pressed);
int ZorvekHost_PollOverlay(u32 buttons);
void ZorvekHost_TickOverlay(u32 buttons, u32 ticks);
bool ZorvekHost_OverlayImage(u32** pixels, int* width, int* height);

void ZorvekHost_OpenSettings();
void ZorvekHost_SettingsRequest();
bool ZorvekHost_ZoomAllowed();
// 100 -> 125 -> 150 -> 100 (anything else -> 100), applied only on a live frame.
void zorvek_zoom_step();
int zorvek_zoom_next(int current);
// Clears the zoom key, zoom button, Back and pending-zoom state together.
void zorvek_zoom_input_clear();
bool zorvek_zoom_pad_pending();
void zorvek_overlays_reset_for_tests();
