// Input scripts for automated runs: button presses for numbers of frames,
// waits, work-RAM pokes (once, for some frames, or for the rest of the run),
// waits for a RAM value with a time-out, savestate slots, console resets, state
// dumps and quitting. The main loop asks TickScript for each frame's buttons
// before the frame runs and applies the permanent pokes after it.
#pragma once
#include "base/types.h"

enum ScriptEntryKind : u8 {
  kScriptPress,
  kScriptTurbo,
  kScriptRendererToggle,
  kScriptQuit,
  kScriptDump,
  kScriptUntil,
  kScriptReset,
  kScriptForcePoke,
  kScriptPoke,  // also pokefor
  kScriptSlot,  // loadstate or savestate
};

struct ScriptEntry {
  ScriptEntryKind entry_kind;
  u32 press_mask;  // player 1 in bits 0-11, player 2 in 12-23
  u8 state_slot;
  bool turbo_on;
  i32 act_frames;
  i32 lead_in_frames;
  u32 ram_address;
  u8* poke_bytes;  // owned; a force poke shares it
  i32 poke_length;
  u8 compare_width;  // 1 until, 2 until16
  u8 compare_negate;
  u16 compare_value;
  i32 timeout_frames;
  i32 waited_frames;
  char* dump_path;  // owned
  i32 toggle_command;
  bool is_save;
};

struct ScriptForcePoke {
  u32 ram_address;
  const u8* poke_bytes;
  i32 poke_length;
};

extern ScriptEntry* g_script_entries;
extern i32 g_script_count;
extern i32 g_script_index;
extern bool g_script_phase;  // 1 while the current entry's lead-in wait runs
extern i32 g_script_counter;
extern u8 g_script_controllers;  // bit 0: some entry presses player 1 buttons, bit 1 player 2
extern bool g_script_quit;
extern bool g_script_failed;
extern ScriptForcePoke* g_script_force_pokes;
extern i32 g_script_force_poke_count, g_script_force_poke_cap;

// Reads a script; a file that cannot be opened leaves the run without one.
// False when the file cannot be opened or a line was reported (the lines that
// parsed are loaded all the same).
bool LoadScript(const char* path);
ScriptEntry* NewScriptEntry();
// The bytes of an even-length, non-empty hex string that fit in work RAM from
// `address`, or null.
u8* ParseHexBytes(u32 address, const char* text, i32* length);
u32 ParseButtonMask(const char* text);
// The buttons the script presses in this frame.
u32 TickScript();
void ApplyScriptForcePokes();
// Forgets the loaded script and its permanent pokes.
void UnloadScript();
// The script's state dump: the host's current frame (the widescreen frame with
// its margin when the title has one) through snes_state_dump.
int ScriptStateDump(const char* directory, const char* name, u32 frame);
