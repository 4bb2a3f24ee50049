// Margin actor activity (see wide_ai.h). Owns one record: the image, the CPU
// record, the room table copied at start, this frame's enable and the one
// pending observation. Never writes guest memory; only the value a filtered
// read returns changes.
#include "game/wide/wide_ai.h"

#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_view.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"

using namespace zwide;

// Changes the result of a few actor reads so that the game treats actors in the wide margins as on
// screen. Init keeps the image, the CPU and a copy of the room table, and BeginFrame decides once
// per frame whether filtering is on. ObserveOpcode then records the CPU just before a deciding
// read, and FilterRead uses up that record on the next read, whether it matches or not. A read is
// changed only if the code site, stack, actor record, room state and position all fit; otherwise
// the value passes through unchanged.
const char* const kWideAISpanIds[kWideAISpans] = {"wide_ai.code0", "wide_ai.code1", "wide_ai.code2", "wide_ai.code3",
                                                   "wide_ai.code4", "wide_ai.code5", "wide_ai.code6", "wide_ai.code7",
                                                   "wide_ai.code8", "wide_ai.code9"};
const char* const kWideAICentredSpanIds[kWideAICentredSpans] = {"centred.wide_ai.code0", "centred.wide_ai.code1"};

namespace {

constexpr u32 kRoomTablePc = 0x05B2DF, kRoomRows = 75, kRoomRow = 56;
constexpr u32 kAnimCallPc = 0x0180CA;
// Actor records are 64 bytes apart. The AI code counts from $0540 and the animation code from
// $0500, so the same record has an index 64 higher in animation code.
constexpr u32 kAiBase = 0x0540, kAnimBase = 0x0500, kActorsEnd = 0x0D00, kTimerByte = 0x1B;
constexpr u32 kPairBase = 0x03B0;

// One CPU snapshot taken before an opcode. Clearing observed alone retires it; the other fields
// stay readable, which FilterRead depends on after it has cleared the flag.
struct Observation {
  const u8* wram;
  u32 pc;
  u16 x, s, y;
  u8 bank;
  u8 observed;
};

struct Wide {
  const u8* rom;
  u32 rom_size;
  CpuState* cpu;
  u8 room_table[kRoomRows * kRoomRow];
  u64 generation;
  int extra;
  int margin;
  bool enabled;
  u64 ai_reads;
  u64 animation_reads;
  Observation obs;
} wide;

// Native mode with 8-bit A, 16-bit index registers and decimal off, running in the given bank with
// data from that bank. The packed P must say the same as the separate flags: 0x38 covers m, x and
// d, and 0x20 is m alone.
bool mode(const CpuState* c, u8 bank) {
  return c->DB == bank && c->PB == bank && c->D == 0 && !c->e && c->m == 1 && c->x == 0 && c->d == 0 &&
         (cpu_state_pack_p(c) & 0x38) == 0x20;
}

bool spans_hold(const char* const* ids, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (!rom_contract_holds(ids[i], wide.rom, wide.rom_size)) return false;
  return true;
}

bool code_enabled() {
  if (!spans_hold(kWideAISpanIds, kWideAISpans)) return false;
  const u8* call = wide.rom + rom_contract_lorom_offset(kAnimCallPc);
  // JSR $A7B5 (stock) or JSR $83D8 (the camera-centred form).
  if (call[0] == 0x20 && call[1] == 0xB5 && call[2] == 0xA7) return true;
  // The centred form calls other code, so two more spans must hold. A call to some third address
  // turns the filter off.
  if (call[0] == 0x20 && call[1] == 0xD8 && call[2] == 0x83)
    return spans_hold(kWideAICentredSpanIds, kWideAICentredSpans);
  return false;
}

// True only in plain play in a known room whose state agrees with the table. Any doubt gives
// false, which leaves the game's own answer in place.
bool ordinary(const u8* w) {
  const u32 room = rd16(w, kRoomNumber);
  if (room > 74 || w[0x0406] || w[kLoading] || w[0x023D] != 15 || w[0x0275] != 0x81 || w[kHeroFlags] < 0xC0 ||
      w[0x0518] || !w[0x0520] || w[0x0521])
    return false;
  const u8* row = wide.room_table + room * kRoomRow;
  // The image row must still equal the copy made at Init, so a table changed since then stops the
  // filter.
  if (std::memcmp(wide.rom + rom_contract_lorom_offset(kRoomTablePc) + room * kRoomRow, row, kRoomRow) != 0)
    return false;
  // Row byte n sits in WRAM at $0050 + n: row + 28 is compared with $006C and row + 40 with $0078.
  // Only these bytes are compared, not the whole row.
  if (w[0x0050] != row[0] || std::memcmp(w + 0x0053, row + 3, 4) || std::memcmp(w + 0x006C, row + 28, 3) ||
      std::memcmp(w + 0x0078, row + 40, 3))
    return false;
  const u32 width = rd16(w, kRoomWidth), height = rd16(w, kRoomHeight);
  if (width < 32 || width > 256 || height < 28 || height > 256) return false;
  // Room sizes are in 8-pixel cells. A room 32 wide and 28 high must have limits of 8 * 32 - 16 =
  // 240 and 8 * 28 - 14 = 210.
  if (8 * width - 16 != rd16(w, 0x0492) || 8 * height - 14 != rd16(w, 0x0494)) return false;
  return rd24(w, kBg1Map) == 0x7F0000 && rd24(w, kBg2Map) == 0x7F4000;
}

bool in_view(const u8* w, u32 actor) {
  const u32 x = rd16(w, actor + 2), y = rd16(w, actor + 4);
  // The 16-bit difference is read as signed, so an actor at x = 80 with the camera at 100 gives
  // 65516, which is -20, left of the screen.
  const int dx = (i16)(u16)(x - rd16(w, kCamX1)), dy = (i16)(u16)(y - rd16(w, kCamY1));
  // Inside the 256 x 224 screen the game's own answer stands, so the filter deals only with the
  // margins.
  if (dx >= 0 && dx < 256 && dy >= 0 && dy < 224) return false;
  int left, top, right, bottom;
  ZorvekWide_ViewBounds(w, wide.margin, &left, &top, &right, &bottom);
  if (dx < left || dx >= right || dy < top || dy >= bottom) return false;
  // x and y are unsigned here, so a position left of or above the room has wrapped to a large
  // number and fails this test too.
  return x < 8 * rd16(w, kRoomWidth) && y < 8 * rd16(w, kRoomHeight);
}

// The stack of the AI loop's call: a return to $9572 or $954A, then $806E in bank 2.
bool ai_stack(const u8* w, u16 s, u32* near_return) {
  *near_return = rd16(w, s + 1u);
  return (*near_return == 0x9572 || *near_return == 0x954A) && rd16(w, s + 3u) == 0x806E && w[s + 5u] == 2;
}

bool observed_at(bool had, const Observation& o, const u8* w, u32 site, const WramReadContext* c, u32 rel) {
  return had && o.wram == w && o.pc == site && c->pc == site && o.x == rel && o.s == c->S && o.y == c->Y &&
         o.bank == c->PB;
}

// The AI timer read at $02:9744: the timer reads 0, so the actor's AI runs.
bool timer_read(u32 offset, u8 value, const WramReadContext* c, const u8* w, bool had) {
  const Observation& o = wide.obs;
  if (c->PB != 2 || !c->engine || c->m != 1 || c->x != 0 || c->e != 0) return false;
  // The observed X is passed as its own expected value, so this call does not test X. The next
  // line does, by tying X to the offset: X = 128 must give $0540 + $1B + 128 = $05DB.
  if (!observed_at(had, o, w, kWideAISiteTimer, c, o.x) || c->S < 0x0100 || c->S > 0x01F9) return false;
  if (o.x % 64 || o.x > 1984 || offset != kAiBase + kTimerByte + o.x || value != w[offset]) return false;
  const u32 actor = kAiBase + o.x;
  const u8 flags = w[actor];
  u32 near_return;
  return (flags & 0xC0) == 0xC0 && !(flags & 1) && w[actor + 24] == 2 && !(w[actor + 1] & 7) && !w[actor + 30] &&
         ai_stack(w, c->S, &near_return) && ordinary(w) && in_view(w, actor);
}

}  // namespace

void ZorvekWideAI_Init(const u8* rom, u32 size, CpuState* cpu) {
  zorvek_call_trace("ZorvekWideAI_Init");
  std::memset(&wide, 0, sizeof wide);
  wide.rom = rom;
  wide.rom_size = size;
  wide.cpu = cpu;
  // With an image of another size the table stays zero, and BeginFrame's size test keeps the
  // filter off.
  if (rom && size == kRomSize)
    std::memcpy(wide.room_table, rom + rom_contract_lorom_offset(kRoomTablePc), sizeof wide.room_table);
}

void ZorvekWideAI_BeginFrame(u64 generation, int horizontal_margin, bool gameplay_ready) {
  zorvek_call_trace("ZorvekWideAI_BeginFrame");
  wide.obs.observed = 0;
  wide.generation = generation;
  wide.margin = horizontal_margin;
  wide.extra = ZorvekWide_ViewExtraX(horizontal_margin);
  // Extra width of 1 to 1024 counts as widened. Without extra width, extra height is enough, as in
  // a zoomed view.
  const bool widened = (wide.extra > 0 && wide.extra <= 1024) || (wide.extra <= 0 && ZorvekWide_ViewExtraY() > 0);
  wide.enabled = gameplay_ready && widened && wide.cpu && wide.rom && wide.rom_size == kRomSize && code_enabled();
}

void ZorvekWideAI_ObserveOpcode(CpuState* cpu, u32 pc, u64 generation) {
  Observation& o = wide.obs;
  // Cleared before the checks, so an opcode that fails them also drops the observation left by an
  // earlier one.
  o.observed = 0;
  const u8 bank = (u8)(pc >> 16);
  if (!wide.enabled || generation != wide.generation || !cpu || cpu != &g_cpu || cpu != wide.cpu || !cpu->wram ||
      !mode(cpu, bank))
    return;
  o.wram = cpu->wram;
  o.pc = pc & 0xFFFFFF;
  o.x = cpu->X;
  o.s = cpu->S;
  o.y = cpu->Y;
  o.bank = bank;
  o.observed = 1;
}

u8 ZorvekWideAI_FilterRead(u32 offset, u8 value, const WramReadContext* c, CpuState* cpu, u64 generation) {
  if (!wide.enabled) return value;
  // Every read consumes the pending observation or clears it.
  const bool had = wide.obs.observed;
  wide.obs.observed = 0;
  if (offset < kAnimBase + 64 || offset > kAiBase + kTimerByte + 1984 || !c || !cpu || cpu != wide.cpu ||
      !cpu->wram || generation != wide.generation)
    return value;
  const u8* w = cpu->wram;
  // Must come before the next test, which turns away offsets that are not at the start of a
  // record.
  if ((offset & 63) == kTimerByte) return timer_read(offset, value, c, w, had) ? 0 : value;
  // Bit 3 of the flag byte is the answer being changed, so a value that already has it needs no
  // work.
  if (offset & 63 || offset >= kActorsEnd || c->m != 1 || c->x != 0 || c->e != 0 || (value & 8)) return value;
  const u8 bank = c->PB;
  if (bank != 1 && bank != 2) return value;
  const u32 base = bank == 2 ? kAiBase : kAnimBase;
  if (offset < base || value != w[offset] || c->S < 0x0100 || c->S > (bank == 2 ? 0x01F9 : 0x01FD)) return value;
  if ((value & 0xC0) != 0xC0 || (w[offset + 24] != 1 && w[offset + 24] != 2) || (w[offset + 1] & 7) ||
      w[offset + 30])
    return value;
  const u32 rel = offset - base;
  u32 site;
  bool need_observation = true;
  if (bank == 2) {
    const u32 pair = rd16(w, kPairBase);
    u32 near_return;
    if (rel > 1984 || pair % 128 || pair > 1920 || !ai_stack(w, c->S, &near_return) || !c->engine) return value;
    // The loop handles actors in pairs, and the return address tells which half is running. With a
    // pair index of 256, $954A means the record at 256 ($0640) and $9572 the one at 320 ($0680).
    if (rel != pair + (near_return == 0x9572 ? 64 : 0)) return value;
    site = kWideAISiteAi;
  } else {
    // The three-byte JSR at $80CA pushes the address of its last byte, $80CC. The first record,
    // below 64, is left alone.
    if (rel < 64 || rd16(w, c->S + 1u) != 0x80CC) return value;
    if (c->engine) {
      site = w[offset + 24] == 1 ? kWideAISiteAnimAlt : kWideAISiteAnim;
    } else {
      // Translated code reads through the bus's default context.
      if (c->pc != 0xFFFFFFFFu || !mode(cpu, 1) || cpu->X != rel || cpu->S != c->S || cpu->Y != c->Y) return value;
      // There is no opcode site to observe on this path. The comparison of X, S and Y with the
      // live CPU record just above takes its place.
      site = 0;
      need_observation = false;
    }
  }
  if (need_observation && !observed_at(had, wide.obs, w, site, c, rel)) return value;
  if (!ordinary(w) || !in_view(w, offset)) return value;
  if (bank == 2)
    wide.ai_reads++;
  else
    wide.animation_reads++;
  return (u8)(value | 8);
}

u64 ZorvekWideAI_AIReads() { return wide.ai_reads; }
u64 ZorvekWideAI_AnimationReads() { return wide.animation_reads; }
bool ZorvekWideAI_Enabled() { return wide.enabled; }
// Needs Init but no frame. The null and size tests come first because code_enabled reads the image
// directly.
bool ZorvekWideAI_CodeHolds() { return wide.rom && wide.rom_size == kRomSize && code_enabled(); }
