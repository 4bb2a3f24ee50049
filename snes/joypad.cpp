// The controller ports: pad slots, multitap pairs, serial reads with the strobe,
// the WRIO/RDIO lines and the automatic read into JOY1-JOY4. Owns g_jp; the
// console record keeps its own partial copy for its savestate fields.
#include "snes/joypad.h"

#include <cstring>

#include "base/state_stream.h"
#include "snes/snes.h"

// joypad_state_blob hands out the raw bytes of g_jp, so padding or an added field would change
// what its callers see.
static_assert(sizeof(JoypadState) == kJoypadBlockSize, "joypad block is a fixed 58-byte layout");

JoypadState g_jp;

static bool jp_any_multitap() { return g_jp.multitap[0] || g_jp.multitap[1]; }

// Only sets flags; slots beyond the new player count keep theirs.
static void jp_mark_players_connected() {
  u32 n = joypad_player_count();
  for (u32 i = 0; i < n; i++) g_jp.connected[i] = 1;
}

// Slot of a port without a multitap.
static u32 jp_single_slot(u32 port) {
  // Port 2's pad moves from slot 1 to slot 4 when port 1 has a multitap, which takes slots 0-3.
  if (port == 0) return 0;
  return g_jp.multitap[0] ? 4 : 1;
}

// The pair a multitap port presents: its I/O line high gives the first pair.
static void jp_pair_slots(u32 port, bool lineHigh, u32* first, u32* second) {
  // Slots run on from port 1 to port 2: two multitaps use 0-3 and 4-7, while a multitap on port 2
  // alone uses 1-4 behind the single pad in slot 0.
  u32 base;
  if (port == 0)
    base = lineHigh ? 0 : 2;
  else if (g_jp.multitap[0])
    base = lineHigh ? 4 : 6;
  else
    base = lineHigh ? 1 : 3;
  *first = base;
  *second = base + 1;
}

// Freezes the buttons for serial reading and restarts every bit counter. With no multitap the
// console's two input words overwrite pads 0 and 1; with one, the pads set through joypad_set_pad
// are used and the input words are ignored.
static void jp_latch(Snes* snes) {
  if (!jp_any_multitap()) {
    // Twelve buttons only: the last four of a pad's 16 serial bits read 0, and joypad_saveload
    // rejects states where they are set.
    g_jp.pads[0] = snes->input1 & 0x0FFF;
    g_jp.pads[1] = snes->input2 & 0x0FFF;
  }
  std::memcpy(g_jp.latched, g_jp.pads, sizeof g_jp.latched);
  std::memset(g_jp.serial, 0, sizeof g_jp.serial);
  snes->latched1 = g_jp.latched[0];
  snes->latched2 = g_jp.latched[1];
  snes->serialCount1 = snes->serialCount2 = 0;
}

void joypad_reset_state() {
  // The multitap setup outlives a reset; buttons, counters and I/O lines do not.
  u8 tap0 = g_jp.multitap[0], tap1 = g_jp.multitap[1];
  std::memset(&g_jp, 0, sizeof g_jp);
  g_jp.multitap[0] = tap0;
  g_jp.multitap[1] = tap1;
  jp_mark_players_connected();
}

u32 joypad_player_count() {
  if (g_jp.multitap[0] && g_jp.multitap[1]) return 8;
  if (g_jp.multitap[0] || g_jp.multitap[1]) return 5;
  return 2;
}

void joypad_set_pad(u32 slot, u16 buttons) {
  if (slot < 8) g_jp.pads[slot] = buttons & 0x0FFF;
}

u16 joypad_get_pad(u32 slot) { return slot < 8 ? g_jp.pads[slot] : 0; }

// The flag shows only in a multitap's seventeenth bit; a pad plugged straight into a port reads
// the same either way.
void joypad_set_connected(u32 slot, bool connected) {
  if (slot < 8) g_jp.connected[slot] = connected ? 1 : 0;
}

bool joypad_get_connected(u32 slot) { return slot < 8 && g_jp.connected[slot]; }

void joypad_set_multitap(u32 port, bool on) {
  if (port > 1) return;
  u8 v = on ? 1 : 0;
  // An unchanged setting returns early so that flags cleared through joypad_set_connected stay
  // cleared. A real change marks all players connected again, but the button words stay in their
  // slots even where the slot numbering shifts.
  if (g_jp.multitap[port] == v) return;
  g_jp.multitap[port] = v;
  jp_mark_players_connected();
}

bool joypad_get_multitap(u32 port) { return port <= 1 && g_jp.multitap[port]; }

void joypad_write_strobe(Snes* snes, u8 value) {
  if (!snes) return;
  // Bit 0 set latches; so does any write while the strobe is still high (its falling edge).
  if ((value & 1) || snes->strobe) jp_latch(snes);
  // Stored last, because the test above needs the previous level. Writing 1 then 0 latches twice,
  // and a further 0 leaves the counters alone.
  snes->strobe = value & 1;
}

// Bits 0-15 are the button word, bit 16 tells whether the pad is connected, and later ones read 1.
static u8 jp_tap_bit(u32 slot, u8 counter) {
  if (counter < 16) return (g_jp.latched[slot] >> counter) & 1;
  if (counter == 16) return g_jp.connected[slot] ? 1 : 0;
  return 1;
}

u8 joypad_read_port(Snes* snes, u32 port) {
  if (!snes || port > 1) return 1;
  if (g_jp.multitap[port]) {
    if (snes->strobe) return 2;  // D1 high, D0 low: a multitap is present
    bool high = g_jp.ioBit[port] != 0;
    // Each line level has its own counter, so a game can read one pair, switch the line and read
    // the other from its first bit.
    u8* counter = &g_jp.serial[2 * port + (high ? 0 : 1)];
    u32 a, b;
    jp_pair_slots(port, high, &a, &b);
    // The pair is read in parallel, first pad on D0 and second on D1.
    u8 result = (u8)(jp_tap_bit(a, *counter) | (jp_tap_bit(b, *counter) << 1));
    // Stops at 255; wrapping to 0 would send the buttons again.
    if (*counter < 255) ++*counter;
    return result;
  }
  u32 slot = jp_single_slot(port);
  if (snes->strobe) {
    // While the strobe is high each read gives the current state of the first button, B, and no
    // counter moves.
    u16 live = jp_any_multitap() ? g_jp.pads[slot] : (port == 0 ? snes->input1 : snes->input2);
    return live & 1;
  }
  u8* counter = &g_jp.serial[2 * port];
  u8 d0 = *counter < 16 ? (g_jp.latched[slot] >> *counter) & 1 : 1;
  if (*counter < 255) ++*counter;
  // The console's own count follows along but stops at 16. Multitap reads leave it alone.
  u8* console = port == 0 ? &snes->serialCount1 : &snes->serialCount2;
  if (*console < 16) ++*console;
  return d0;
}

void joypad_write_iobit(Snes* snes, u8 value) {
  (void)snes;
  g_jp.ioBit[0] = (value >> 6) & 1;
  g_jp.ioBit[1] = (value >> 7) & 1;
}

// Only bits 7 and 6 are filled in; the other six are 0.
u8 joypad_read_iobit() { return (u8)(g_jp.ioBit[1] * 0x80 + g_jp.ioBit[0] * 0x40); }

u16 joypad_auto_read_word(u16 word) {
  u16 r = 0;
  // Mirrors the word, since the first bit shifted out ends up highest in JOYx: B and Start, $0009,
  // become $9000. A 12-button word therefore leaves the low four bits 0.
  for (int i = 0; i < 16; i++)
    if (word & (1u << i)) r |= (u16)(0x8000u >> i);
  return r;
}

u8 joypad_auto_read_reg(u16 word, bool high) {
  u16 r = joypad_auto_read_word(word);
  return high ? (u8)(r >> 8) : (u8)r;
}

// Latches and fills JOY1-JOY4 in one go. A multitap port delivers only the pair its I/O line
// selects now, the first pad to JOY1 or JOY2 and the second to JOY3 or JOY4.
void joypad_auto_read(Snes* snes) {
  if (!snes) return;
  jp_latch(snes);
  for (u32 port = 0; port < 2; port++) {
    if (g_jp.multitap[port]) {
      bool high = g_jp.ioBit[port] != 0;
      u32 a, b;
      jp_pair_slots(port, high, &a, &b);
      g_jp.joy[port] = joypad_auto_read_word(g_jp.latched[a]);
      g_jp.joy[port + 2] = joypad_auto_read_word(g_jp.latched[b]);
      // As if 16 bits had been clocked out, so the next serial read of this pair gives the
      // connected bit. The other pair stays at 0 from the latch.
      g_jp.serial[2 * port + (high ? 0 : 1)] = 16;
    } else {
      g_jp.joy[port] = joypad_auto_read_word(g_jp.latched[jp_single_slot(port)]);
      g_jp.joy[port + 2] = 0;
      g_jp.serial[2 * port] = 16;
    }
  }
  snes->serialCount1 = snes->serialCount2 = 16;
  g_jp.joyValid = 1;
}

u8 joypad_auto_read_reg_addr(Snes* snes, u16 address) {
  if (address < 0x4218 || address > 0x421F) return 0;
  // $421B gives r = 1 and the high byte, the upper half of JOY2.
  u32 r = (address - 0x4218) / 2;
  bool high = (address & 1) != 0;
  u16 word;
  if (jp_any_multitap()) {
    // With a multitap the registers hold the last automatic read, and 0 before the first one.
    if (!g_jp.joyValid) return 0;
    word = g_jp.joy[r];
  } else {
    // Without a multitap JOY1/JOY2 follow the live pads, even before any automatic read.
    if (!snes || r > 1) return 0;
    word = joypad_auto_read_word((r == 0 ? snes->input1 : snes->input2) & 0x0FFF);
  }
  return high ? (u8)(word >> 8) : (u8)word;
}

void joypad_saveload(StateStream* s) {
  if (!s) return;
  // Loading goes into a copy, so a short or invalid state leaves g_jp untouched. The order of the
  // calls below is the saved format.
  JoypadState t = g_jp;
  for (u16& v : t.pads) state_field(s, &v);
  state_bytes(s, t.connected, sizeof t.connected);
  state_bytes(s, t.multitap, sizeof t.multitap);
  state_bytes(s, t.ioBit, sizeof t.ioBit);
  for (u16& v : t.latched) state_field(s, &v);
  state_bytes(s, t.serial, sizeof t.serial);
  for (u16& v : t.joy) state_field(s, &v);
  state_field(s, &t.joyValid);
  state_field(s, &t.reserved);
  if (state_saving(s) || s->failed) return;
  // Checks the limits the rest of the code keeps: flags 0 or 1, 12-bit button words, JOY words
  // with their low four bits clear. The serial counters need no check, as any byte is a valid
  // count.
  bool ok = t.joyValid <= 1;
  for (int i = 0; i < 8; i++) ok = ok && t.connected[i] <= 1 && !(t.pads[i] & 0xF000) && !(t.latched[i] & 0xF000);
  for (int i = 0; i < 2; i++) ok = ok && t.multitap[i] <= 1 && t.ioBit[i] <= 1;
  for (int i = 0; i < 4; i++) ok = ok && !(t.joy[i] & 0x000F);
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  t.reserved = 0;
  g_jp = t;
}

// Points at the live state, not a copy, so writes through it take effect at once and skip the
// checks made on loading.
u8* joypad_state_blob(u64* size) {
  if (size) *size = kJoypadBlockSize;
  return reinterpret_cast<u8*>(&g_jp);
}

// Keeps D0 only, dropping a multitap's second pad, but still advances the counter like a full
// read.
u8 joypad_read_serial(Snes* snes, u32 port) { return joypad_read_port(snes, port) & 1; }
