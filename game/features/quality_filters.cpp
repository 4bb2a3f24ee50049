// The quality-of-life options during play: the runtime's single WRAM write
// and read filters and the mechanics and debug frame callbacks. Every rule is
// keyed to exact WRAM values, guest addresses and the register state of the
// reading or writing code; anything unmet passes the byte unchanged. The
// offset tests come first: both filters run on every WRAM access.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/features/fast_menus.h"
#include "game/features/features.h"
#include "game/features/follower.h"
#include "game/features/quality_state.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/snes.h"

namespace {

constexpr char kDebugVar[] = "ZORVEK_DEBUG_AT";

u16 w16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }
// Stores straight into g_ram, low byte first, so these writes do not go through qol_filter_write.
void put16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}

void clear_transient() {
  g_qol.cloud = QolCloud();
  g_qol.recovery_frames = 0;
  g_qol.recovery_armed = 0;
  g_qol.jump_frames = 0;
  g_qol.jump_holding = 0;
  g_qol.jump_armed = 0;
  g_qol.def_written = 0;
}

// Counters and the cloud record belong to one state generation; when the number changes they are
// dropped before a rule can act on them.
void stale_clear() {
  const u64 g = RtlStateGeneration();
  if (g == g_qol.state_generation) return;
  clear_transient();
  g_qol.state_generation = g;
}

// The code doing the write: the installed context, else the CPU record's.
WramReadContext writer_context() {
  if (const WramReadContext* c = cpu_current_wram_context()) return *c;
  WramReadContext c = {};
  // The program counter is unknown here; this value equals no 24-bit address, and engine 0 marks
  // the context as incomplete.
  c.pc = 0xFFFFFFFFu;
  c.S = g_cpu.S;
  c.Y = g_cpu.Y;
  c.PB = g_cpu.PB;
  c.m = g_cpu.m;
  c.x = g_cpu.x;
  c.e = g_cpu.e;
  c.engine = 0;
  return c;
}

// The centred camera stores $0519 to itself after the scroll routines: the
// queued draw entries are projected again from the moved camera.
void camera_reprojection(u8 value) {
  if (value != g_ram[0x0519]) return;
  const WramReadContext* c = cpu_current_wram_context();
  if (!c || !c->engine || c->m != 1 || c->x != 0 || c->e != 0 || (c->PB & 0x7F) != 1) return;
  // The limit on S keeps the word at S + 3 below 0x2000. That word must be 0x80CC, which ties the
  // rule to one call path.
  if ((c->pc & 0x7FFFFF) != 0x0183EF || c->S > 0x1FFB || w16(c->S + 3) != 0x80CC) return;
  const u32 count = w16(0x048C);
  if (count < 1 || count > 52) return;
  // The whole list is checked before anything is written, so one bad entry leaves all of them
  // untouched. Offsets must fall on a record start: 24-byte records for kind 4, 64-byte ones
  // otherwise.
  for (u32 i = 0; i < count; i++) {
    const u32 e = 0x0EC0 + 6 * i;
    const u32 w = w16(e), kind = g_ram[e + 4];
    if (kind > 5) return;
    if (kind == 4 ? (w > 0x17F || w % 24) : (w > 0x83F || w % 64)) return;
  }
  const u16 cx = w16(0x0480), cy = w16(0x0482);
  for (u32 i = 0; i < count; i++) {
    const u32 e = 0x0EC0 + 6 * i;
    const u32 w = w16(e);
    const u32 src = g_ram[e + 4] == 4 ? 0x0D41 + w : 0x0502 + w;
    const u32 dst = g_ram[e + 4] == 4 ? 0x0D49 + w : 0x050C + w;
    // Position minus camera, wrapping in 16 bits: 0x0010 - 0x0020 gives 0xFFF0, or -16. The
    // vertical result is also copied into the draw entry, so both places must agree.
    const u16 dx = (u16)(w16(src) - cx), dy = (u16)(w16(src + 2) - cy);
    put16(dst, dx);
    put16(dst + 2, dy);
    put16(e + 2, dy);
  }
}

bool hero_walks() {
  return g_ram[0x0500] >= 0xC0 && g_ram[0x0501] <= 0x3F && g_ram[0x051A] == 2 && g_ram[0x050B] <= 3;
}

bool follower_walks(u32 offset) {
  if (offset < 0x0546 || offset > 0x0D3F) return false;
  // Records are 64 bytes long, and the low bytes of the two velocity words sit at +6 and +8. The
  // range test above starts past the hero's own record at 0x0500.
  const u32 low = offset & 0x3F;
  if (low != 6 && low != 8) return false;
  // Velocity bytes set by the follower's plan are left alone, or the ally would overshoot its
  // planned pixel.
  if (ZorvekFollower_OwnsVelocity(offset) || g_ram[0x04E1] == 0) return false;
  const u32 s = offset & 0xFC0;
  const u8 b = g_ram[s + 0x1B];
  return g_ram[s] >= 0xC0 && g_ram[s + 0x18] == 1 && (b == 0 || b == 1 || b == 3) && g_ram[s + 0x1A] == 0 &&
         !(g_ram[s + 0x1F] & 0x04);
}

void recovery_write(u8 value) {
  // The filter runs before the store, so this is still the old byte, and old and new can be
  // compared to find bit 7 changing.
  const u8 stored = g_ram[0x0501];
  if ((value & 0xC1) == 0x80 && !(stored & 0x80) && g_ram[0x0500] >= 0xC0 && g_ram[0x0518] == 0 && w16(0x0520)) {
    g_qol.recovery_armed = 1;
    g_qol.recovery_frames = 0;
    g_qol.recovery_room = g_ram[0x048E];
  }
  // The second half of the sequence: bit 7 falls again in the room where it rose, and that starts
  // the eight-frame window. A write of 0x80 over 0x00 arms it; 0x00 over 0x80 then starts it.
  if ((stored & 0xC1) == 0x80 && (value & 0xC1) == 0 && g_ram[0x0512] == 6 && g_qol.recovery_armed && w16(0x0520) &&
      g_ram[0x048E] == g_qol.recovery_room) {
    g_qol.recovery_armed = 0;
    g_qol.recovery_frames = 8;
    g_qol.recovery_start_frame = snes_frame_counter;
  }
}

bool cloud_common(const WramReadContext* c) {
  if (!c->engine || c->PB != 1 || c->x != 0 || c->e != 0 || c->S < 0x102 || c->S > 0x1FD) return false;
  if (w16(c->S + 1) != 0x80A2 || w16(0x048E) != 0x2A || g_ram[0x100E] || g_ram[0x041B] || g_ram[0x0417] > 1)
    return false;
  if ((g_ram[0x0500] & 0xC1) != 0xC0 || (g_ram[0x0501] & 0xF3) || g_ram[0x0518]) return false;
  if (!g_qol.rom || g_qol.rom_size < 0x2BC47 || std::memcmp(g_ram + 0x50, g_qol.rom + 0x2BC0F, 56) != 0)
    return false;
  const u16 x = w16(0x0502), y = w16(0x0504);
  return x >= 0xB0 && x <= 0x14F && y >= 0x71 && y <= 0xD0;
}

// The cloud exit: the door routine sees the exit it was built for.
u8 cloud_read(u32 offset, u8 byte, const WramReadContext* c) {
  const u32 pc = c->pc & 0xFFFFFF;
  // Three reads work in sequence. The one at $01:C81B records the stack pointer, position and
  // generation and answers 1 instead of 4; the other two substitute their words only while that
  // record still matches.
  const bool a = offset == 0x02C1 && pc == 0x01C81B;
  const bool b = (offset == 0x102B || offset == 0x102C) && pc == 0x01C892;
  const bool cc = (offset == 0x102D || offset == 0x102E) && pc == 0x01C89B;
  if (!(a || b || cc) || !cloud_common(c)) return byte;
  const u16 x = w16(0x0502), y = w16(0x0504);
  if (a) {
    if (c->m != 1) return byte;
    // Dropped before the checks, so a failed attempt cannot leave an older record usable.
    g_qol.cloud.valid = 0;
    if (byte == 4 && g_ram[0x02C1] == 4 && w16(0x00B8) == x && w16(0x00BA) == (u16)(y - 1) && w16(0x008B) == 0x4000 &&
        g_ram[0x008D] == 0x7F) {
      g_qol.cloud = {RtlStateGeneration(), c->S, x, y, g_ram[0x0408], 1};
      return 1;
    }
    return byte;
  }
  const QolCloud& r = g_qol.cloud;
  if (c->m != 0 || !r.valid || r.S != c->S || r.x != x || r.y != y || r.generation != RtlStateGeneration() ||
      r.b408 != g_ram[0x0408])
    return byte;
  if (w16(0x0040) != 0x8861 || g_ram[0x0042] != 5 || byte != g_ram[offset]) return byte;
  u16 word;
  if (b) {
    if (c->Y % 11) return byte;
    // The column in 32-pixel units, held to 6 through 9: x = 0xB0 gives 5 and becomes 6, x = 0x14F
    // gives 10 and becomes 9.
    const u16 v = (u16)(x >> 5);
    word = v < 6 ? 6 : v > 9 ? 9 : v;
  } else {
    if (c->Y % 11 != 2) return byte;
    word = y < 0xA1 ? 4 : 5;
  }
  return (offset & 1) ? (u8)(word >> 8) : (u8)word;
}

u8 recovery_read(u8 byte, const WramReadContext* c) {
  stale_clear();
  if (!g_qol.recovery_frames || snes_frame_counter - g_qol.recovery_start_frame > 7) return byte;
  if (g_ram[0x048E] != g_qol.recovery_room || !w16(0x0520) || g_ram[0x0500] < 0xC0 || (byte & 0xC1) ||
      g_ram[0x0518])
    return byte;
  if ((c->PB & 0x7F) != 1 || c->Y != 0 || c->m != 1 || c->x != 0 || c->e != 0 || c->S > 0x1FFD) return byte;
  if (c->engine && (c->pc & 0x7FFFFF) != 0x01BA52) return byte;
  const u32 r = w16(c->S + 1);
  if (r != 0xB9A8 && r != 0xB9F6 && r != 0xBA28 && r != 0xBA31) return byte;
  static const u8 kCall[3] = {0x20, 0x52, 0xBA};
  static const u8 kTest[5] = {0xB9, 0x01, 0x05, 0x30, 0x11};
  const u8* rom = g_qol.rom;
  // A 65816 subroutine call stacks the address of its own last byte, so the three-byte call starts
  // at r - 2. Both the call and the code it reaches must match the ROM.
  if (!rom || g_qol.rom_size < 0xBA57 || std::memcmp(rom + r - 2, kCall, 3) != 0 ||
      std::memcmp(rom + 0xBA52, kTest, 5) != 0)
    return byte;
  // Only the reader sees bit 7 set; the byte in WRAM keeps its value.
  return (u8)(byte | 0x80);
}

void register_mechanics() {
  // Recovery time and jump hold both come here, and a second registration would run the countdown
  // twice a frame.
  if (g_qol.mechanics_registered) return;
  snes_mod_register_frame_callback(qol_mechanics_frame);
  g_qol.mechanics_registered = 1;
}

}  // namespace

void ZorvekQol_ResetTransient() {
  clear_transient();
  g_qol.state_generation = RtlStateGeneration();
}

u8 qol_filter_write(u32 offset, u8 value) {
  if (offset == 0x023C) {
    const WramReadContext c = writer_context();
    return ZorvekFastMenus_Filter(0x23C, value, &c, g_ram);
  }
  if (offset == 0x0519) {
    if (g_qol.camera_center) camera_reprojection(value);
    return value;
  }
  if (offset != 0x048E && (offset < 0x0501 || offset > 0x0D3F)) return value;
  if (g_qol.recovery_time || g_qol.jump_hold || g_qol.start_hp_applied) stale_clear();
  if (offset == 0x0520 && g_qol.start_hp_applied && value == 10 && w16(0x0520) == 0 && g_ram[0x0500] == 0xC0 &&
      g_ram[0x052C] == 1 && g_ram[0x050B] == 0xFF && w16(0x0522) == 0 && w16(0x0524) == 0 && w16(0x0526) == 0) {
    g_qol.def_written = 1;
    return 18;
  }
  // Follows only after the 0x0520 substitution above: def_written must be 1 and the word there
  // must already read 18.
  if (offset == 0x0526 && g_qol.def_written == 1 && g_qol.start_def_applied && value == 5 && w16(0x0520) == 18 &&
      w16(0x0524) == 10 && w16(0x0522) == 3) {
    g_qol.def_written = 2;
    return 11;
  }
  // Only the low byte changes: 3 becomes 5, and 0xFD (-3) becomes 0xFB (-5). The high byte, 0x00
  // or 0xFF, is right for both speeds.
  if ((offset == 0x0506 || offset == 0x0508) && g_qol.walk_speed_applied && hero_walks()) {
    if (value == 3) return 5;
    if (value == 0xFD) return 0xFB;
  }
  if (g_qol.follower_speed && follower_walks(offset)) {
    if (value == 1) return 3;
    if (value == 0xFF) return 0xFD;
  }
  if (offset == 0x048E && g_qol.recovery_time) {
    g_qol.recovery_frames = 0;
    g_qol.recovery_armed = 0;
    return value;
  }
  if (offset == 0x0501 && g_qol.recovery_time) {
    recovery_write(value);
    return value;
  }
  if (offset == 0x0517 && g_qol.jump_hold && (g_ram[0x0501] & 0x20)) {
    if (value == 5) {
      g_qol.jump_armed = 1;
      g_qol.jump_holding = 0;
      g_qol.jump_frames = 8;
      return 5;
    }
    // The low byte already holds 0x80, so storing 0xFF would make the word 0xFF80, or -128. While
    // frames remain, both bytes go back to 0 and the turn downward is put off.
    if (value == 0xFF && g_ram[0x0517] == 0 && g_ram[0x0516] == 0x80 && g_qol.jump_armed) {
      if (g_qol.jump_frames) {
        g_qol.jump_holding = 1;
        g_ram[0x0516] = 0;
        return 0;
      }
      // The budget is spent: the write passes, and disarming keeps later ones from being held.
      g_qol.jump_armed = 0;
      return 0xFF;
    }
  }
  return value;
}

u8 qol_filter_read(u32 offset, u8 byte, const WramReadContext* context) {
  if (offset == 0x023C) return ZorvekFastMenus_FilterRead(0x23C, byte, context, g_ram);
  // Each stage receives the byte the previous one answered, so the order matters; recovery comes
  // last and tests the final value of 0x0501.
  if (context && g_qol.cloud_source) byte = cloud_read(offset, byte, context);
  byte = ZorvekFollower_FilterRead(offset, byte, context, g_ram);
  if (g_qol.world_read_filter) byte = g_qol.world_read_filter(offset, byte, context, g_ram);
  if (offset == 0x0501 && context && g_qol.recovery_time) byte = recovery_read(byte, context);
  return byte;
}

void qol_follower_activated() {
  g_qol.follower_speed = 1;
  std::fprintf(stderr, "zorvek.qol: follower_speed applied, the escorted follower keeps up with Kavel\n");
}

void qol_recovery_activated() {
  static const u8 kTest[5] = {0xB9, 0x01, 0x05, 0x30, 0x11};
  // With other bytes at this place the option stays off and no hook is installed.
  if (!g_qol.rom || g_qol.rom_size < 0xBA57 || std::memcmp(g_qol.rom + 0xBA52, kTest, 5) != 0) {
    std::fprintf(stderr, "[zorvek-qol] recovery_time refused: unknown hit eligibility code\n");
    return;
  }
  g_qol.recovery_time = 1;
  cpu_set_wram_read_filter_hook(qol_filter_read);
  register_mechanics();
  std::fprintf(stderr, "zorvek.qol: recovery_time applied, Kavel stays safe for eight frames after a hit ends\n");
}

void qol_jump_activated() {
  g_qol.jump_hold = 1;
  register_mechanics();
  std::fprintf(stderr, "zorvek.qol: jump_hold applied, holding the jump keeps Kavel rising a little longer\n");
}

void qol_mechanics_frame() {
  stale_clear();
  if (g_qol.recovery_frames) {
    // Derived from the frame counter rather than decremented, so the window closes eight frames
    // after its start even if a callback is missed.
    const u32 elapsed = snes_frame_counter - g_qol.recovery_start_frame;
    g_qol.recovery_frames = elapsed >= 8 ? 0 : 8 - elapsed;
  }
  // The eight frames are spent only once the hold has begun; the rise before it costs nothing.
  if (g_qol.jump_holding && g_qol.jump_frames) g_qol.jump_frames--;
  if (!(g_ram[0x0501] & 0x20)) {
    g_qol.jump_frames = 0;
    g_qol.jump_holding = 0;
    g_qol.jump_armed = 0;
  }
  if (!w16(0x0520) || (g_ram[0x0501] & 0x41) || g_ram[0x0500] < 0xC0 || g_ram[0x048E] != g_qol.recovery_room) {
    g_qol.recovery_frames = 0;
    g_qol.recovery_armed = 0;
  }
}

void qol_debug_position_activated() {
  const char* text = std::getenv(kDebugVar);
  if (!text || !*text) {
    std::fprintf(stderr, "zorvek.qol: debug_position enabled but %s is unset, nothing moved\n", kDebugVar);
    return;
  }
  // Entries are collected locally, so a bad one refuses the whole list without disturbing moves
  // that are already armed.
  QolDebugMove moves[8] = {};
  int count = 0;
  for (const char* p = text; *p && count < 8;) {
    while (*p == ';') p++;
    if (!*p) break;
    long x = 0, y = 0, frame = 1;
    int used = 0;
    // The three-number form is tried first; a pair falls back to frame 1. "100,200;300,400,60"
    // gives one move on frame 1 and another on frame 60.
    if (std::sscanf(p, " %ld,%ld,%ld%n", &x, &y, &frame, &used) != 3) {
      frame = 1;
      used = 0;
      if (std::sscanf(p, " %ld,%ld%n", &x, &y, &used) != 2) {
        std::fprintf(stderr, "zorvek.qol: debug_position refused, %s=\"%s\" is not \"x,y[,frame][;...]\"\n",
                     kDebugVar, text);
        return;
      }
    }
    if (x < 0 || x > 65535 || y < 0 || y > 65535 || frame < 1) {
      std::fprintf(stderr, "zorvek.qol: debug_position refused, bad entry in \"%s\"\n", text);
      return;
    }
    moves[count++] = {(u16)x, (u16)y, (i32)(frame > 0x7FFFFFFF ? 0x7FFFFFFF : frame), 0};
    p += used;
    const char* next = std::strchr(p, ';');
    if (!next) break;
    p = next;
  }
  std::memcpy(g_qol.debug_moves, moves, sizeof moves);
  g_qol.debug_move_count = count;
  g_qol.debug_tick = 0;
  snes_mod_register_frame_callback(qol_debug_frame);
  std::fprintf(stderr, "zorvek.qol: debug_position armed with %d move(s) from %s\n", count, kDebugVar);
}

void qol_debug_frame() {
  // Counted before the comparison, so frame 1 is the first callback after arming. Each entry fires
  // once, and entries due on the same tick apply in list order, the last one winning.
  g_qol.debug_tick++;
  for (int i = 0; i < g_qol.debug_move_count; i++) {
    QolDebugMove& m = g_qol.debug_moves[i];
    if (m.done || (u32)m.frame > g_qol.debug_tick) continue;
    m.done = 1;
    put16(0x0502, m.x);
    put16(0x0504, m.y);
    // Clears both velocity words so that earlier motion does not carry on from the new position.
    put16(0x0506, 0);
    put16(0x0508, 0);
    std::fprintf(stderr, "zorvek.qol: debug_position frame %ld moved Kavel to (%u,%u)\n", (long)g_qol.debug_tick,
                 (unsigned)m.x, (unsigned)m.y);
  }
}
