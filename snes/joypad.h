// Joypads and multitap: the two controller ports with standard pads and an optional
// four-pad multitap on either port (up to eight pads). Serial reads through
// $4016/$4017 with the strobe, the WRIO/RDIO lines that pick a multitap's pad pair,
// and the automatic read into $4218-$421F at the start of vertical blank.
#pragma once
#include "base/types.h"

struct Snes;
struct StateStream;

// Button word bits, in the order a pad shifts them out.
enum : u16 {
  kPadB = 1 << 0,
  kPadY = 1 << 1,
  kPadSelect = 1 << 2,
  kPadStart = 1 << 3,
  kPadUp = 1 << 4,
  kPadDown = 1 << 5,
  kPadLeft = 1 << 6,
  kPadRight = 1 << 7,
  kPadA = 1 << 8,
  kPadX = 1 << 9,
  kPadL = 1 << 10,
  kPadR = 1 << 11,
};

// 58 bytes; the field order is also the savestate block.
struct JoypadState {
  u16 pads[8];
  u8 connected[8];
  u8 multitap[2];
  u8 ioBit[2];  // WRIO bit 6 (port 1), bit 7 (port 2)
  u16 latched[8];
  u8 serial[4];  // port 1 line high, port 1 low, port 2 high, port 2 low
  u16 joy[4];    // JOY1-JOY4 from the last automatic read
  u8 joyValid;
  u8 reserved;
};

constexpr u32 kJoypadBlockSize = 58;

extern JoypadState g_jp;

// Runtime side.
void joypad_reset_state();
u32 joypad_player_count();
void joypad_set_pad(u32 slot, u16 buttons);
u16 joypad_get_pad(u32 slot);
void joypad_set_connected(u32 slot, bool connected);
bool joypad_get_connected(u32 slot);
void joypad_set_multitap(u32 port, bool on);
bool joypad_get_multitap(u32 port);

// Console side.
void joypad_write_strobe(Snes* snes, u8 value);
u8 joypad_read_port(Snes* snes, u32 port);
void joypad_write_iobit(Snes* snes, u8 value);
u8 joypad_read_iobit();
void joypad_auto_read(Snes* snes);
u8 joypad_auto_read_reg_addr(Snes* snes, u16 address);
void joypad_saveload(StateStream* stream);

u8* joypad_state_blob(u64* size);
u8 joypad_read_serial(Snes* snes, u32 port);
u16 joypad_auto_read_word(u16 word);
u8 joypad_auto_read_reg(u16 word, bool high);
