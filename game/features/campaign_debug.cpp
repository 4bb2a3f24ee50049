// The campaign warp harness: plan parsing, the door check at $01:C8B5 that
// swaps the door data pointer, the fixture mode's room selector, the trace of
// the door routine after the first warp and the summary at exit. Owns its file
// statics; writes guest state only when a planned warp is applied.
#include "game/features/campaign_debug.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "present/features/netplay.h"
#include "present/features/runahead.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

constexpr u32 kPlanCapacity = 256;
constexpr u32 kScriptPayload = 0x05C561;
constexpr u32 kTraceSites[9] = {0x01C8B0, 0x01C8B5, 0x01C8E2, 0x01C8E5, 0x01C8EB,
                                0x018772, 0x018703, 0x0180A3, 0x018B84};
constexpr u32 kGuardLines = 8, kTraceLines = 4;

bool s_initialized = false, s_enabled = false;
// Counts the BeforeFrame calls while enabled, the enabling one included, so the first frame is
// tick 1 and a plan's ticks begin there.
u64 s_tick = 0;
CampaignWarp s_plan[kPlanCapacity];
u32 s_count = 0, s_next = 0, s_applied = 0;
u64 s_guard_rejections = 0;
bool s_planned = false;  // enabled with a plan: the summary is printed at exit
bool s_fixture_requested = false, s_fixture_pending = false;
CpuState* s_fixture_cpu = nullptr;
u16 s_fixture_sp = 0;
u64 s_fixture_generation = 0, s_fixture_tick = 0;
u32 s_fixture_descriptor = 0;
u32 s_trace_count[9] = {};

u16 rd16(const u8* p) { return (u16)(p[0] | p[1] << 8); }
// There is no bounds check: callers reading the stack test S <= 0x1FFD first, which keeps S + 2
// within 0x1FFF.
u16 wram16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }
// Maps a bank and address to a ROM offset, 32 KB per bank: 0x01C8B5 gives 0x8000 | 0x48B5 =
// 0xC8B5.
u32 lorom(u32 address) { return ((address >> 16) & 0x7F) << 15 | (address & 0x7FFF); }

const u8* rom_bytes(u32* size) {
  if (!g_snes || !g_snes->cart || !g_snes->cart->rom) return nullptr;
  *size = g_snes->cart->romSize;
  return g_snes->cart->rom;
}

bool script_payload_source(const u8* rom, u32 size) {
  return size > 0x2C569 && rd16(rom + 0x2C359) == 0xC553 &&
         rom_contract_holds(kContractCampaignScriptSource, rom, size);
}

// Each of the 75 rooms has a pointer to 11-byte records in bank 05, and a descriptor address is a
// record's start plus 4: a list at 0x8000 allows 0x058004, 0x05800F and so on up to its
// terminator.
bool listed(const u8* rom, u32 size, u32 d) {
  for (u32 r = 0; r < 75; r++) {
    const u16 p = rd16(rom + 0x28059 + 2 * r);
    if (!(p & 0x8000)) continue;
    for (u32 i = 0; i < 256; i++) {
      const u32 record = 0x050000u | (u32)(p + 11 * i);
      const u32 at = lorom(record);
      // A list that runs past 0xFFFF carries into a bit already set in bank 05, so its low word
      // falls below 0x8000 and the walk stops.
      if ((record & 0xFFFF) < 0x8000 || at + 2 > size || rd16(rom + at) == 0xFFFF) break;
      if (record + 4 == d) return true;
    }
  }
  return false;
}

// Reads one line into `line`, keeping its first size - 1 bytes; *cut tells
// that a longer line's rest was skipped, so that the tail of a long line is
// never read as a line of its own. False at the end of the file.
bool read_line(std::FILE* f, char* line, size_t size, bool* cut) {
  size_t n = 0;
  int c;
  *cut = false;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    if (n + 1 < size) line[n++] = (char)c;
    else *cut = true;
  }
  line[n] = 0;
  return c == '\n' || n > 0 || *cut;
}

bool warp_allowed() { return snes_runahead_frames() == 0 && !snes_netplay_active(); }

// The word above S must be 0x80A2: JSR pushes the address of its own last byte, and the expected
// call is the three bytes at $01:80A0. This pins the caller as well as the routine.
bool routine_frame(const CpuState* c, u32 pc, u32 expected) {
  return (pc & 0xFFFFFF) == expected && c->PB == 1 && c->DB == 1 && c->D == 0 && c->e == 0 && c->x == 0 &&
         c->S <= 0x1FFD && wram16((u32)c->S + 1) == 0x80A2;
}

void at_door_check(CpuState* cpu, u32 pc) {
  // The tick is a lower bound: the warp waits for the first matching door at or after it, and
  // later entries wait behind it.
  if (!s_enabled || cpu != &g_cpu || cpu->wram != g_ram || s_next >= s_count || s_tick < s_plan[s_next].tick) return;
  u32 size = 0;
  const u8* rom = rom_bytes(&size);
  if (!rom) return;
  const bool guard = routine_frame(cpu, pc, 0x01C8B5) && cpu->m == 0 && g_ram[0x100E] == 0 &&
                     g_ram[0x0500] >= 0xC0 && (g_ram[0x0501] & 0xF3) == 0 && warp_allowed();
  if (!guard) {
    // Printing stops once the counter passes eight, while counting goes on. The mismatches further
    // down raise the same counter without a line.
    if (++s_guard_rejections <= kGuardLines)
      std::fprintf(stderr,
                   "[campaign-warp] guard tick=%llu pc=%06x PB=%02x DB=%02x D=%04x M=%u X=%u E=%u P=%02x S=%04x "
                   "ret=%04x player=%02x/%02x loading=%02x runahead=%d netplay=%d\n",
                   (unsigned long long)s_tick, pc & 0xFFFFFF, cpu->PB, cpu->DB, cpu->D, cpu->m, cpu->x, cpu->e,
                   cpu_state_pack_p(cpu), cpu->S, cpu->S <= 0x1FFD ? wram16((u32)cpu->S + 1) : 0xFFFF,
                   g_ram[0x0500], g_ram[0x0501], g_ram[0x100E], snes_runahead_frames(), snes_netplay_active() ? 1 : 0);
    return;
  }
  const u32 room = g_ram[0x048E];
  const u32 list = (u32)g_ram[0x0042] << 16 | wram16(0x0040);
  const u16 list_word = room <= 74 ? rd16(rom + 0x28059 + 2 * room) : 0;
  const u32 d = list + cpu->Y;
  // The game's pointer must be this room's own list, and Y must stand on byte 4 of a record: 4,
  // 15, 26 and so on.
  bool match = room <= 74 && list == (0x050000u | list_word) && cpu->Y > 3 && cpu->Y % 11 == 4 &&
               campaign_debug_valid_descriptor(rom, size, d);
  if (match) {
    const u8* payload = rom + lorom(d);
    // The two words before the payload open the door record. They must equal the words at 0x102B
    // and 0x102D, or the warp waits for another pass.
    match = rd16(payload - 4) == wram16(0x102B) && rd16(payload - 2) == wram16(0x102D);
  }
  if (!match) {
    s_guard_rejections++;
    return;
  }
  const CampaignWarp& w = s_plan[s_next];
  // Checked again against the image in use now. A failure turns off the whole harness, and the
  // entry stays pending in the summary.
  if (!campaign_debug_valid_descriptor(rom, size, w.descriptor)) {
    std::fprintf(stderr, "[campaign-warp] refused changed descriptor\n");
    s_enabled = false;
    return;
  }
  g_ram[0x0040] = (u8)w.descriptor;
  g_ram[0x0041] = (u8)(w.descriptor >> 8);
  g_ram[0x0042] = (u8)(w.descriptor >> 16);
  // The hook runs before the opcode. That instruction, B7 40, reads through the pointer at 0x40
  // plus Y, so with Y at 0 it reads the new descriptor's first word.
  cpu->Y = 0;
  if (s_fixture_requested) {
    s_fixture_pending = true;
    s_fixture_cpu = cpu;
    s_fixture_sp = cpu->S;
    s_fixture_generation = RtlStateGeneration();
    s_fixture_tick = s_tick;
    s_fixture_descriptor = w.descriptor;
  }
  std::fprintf(stderr,
               "[campaign-warp] applied index=%u requested=%llu tick=%llu old=%02x new=%02x descriptor=%06x sp=%04x "
               "return=0180a2 M0X0E0D0DB01 matched-door\n",
               s_next, (unsigned long long)w.tick, (unsigned long long)s_tick, room, rom[lorom(w.descriptor) + 4],
               w.descriptor, cpu->S);
  s_next++;
  s_applied++;
}

void at_fixture_room_store(CpuState* cpu, u32 pc) {
  if (!s_enabled || !s_fixture_pending) return;
  // Cleared before the checks, so a refused context isn't tried again on a later pass.
  s_fixture_pending = false;
  u32 size = 0;
  const u8* rom = rom_bytes(&size);
  const u32 pointer = (u32)g_ram[0x0042] << 16 | wram16(0x0040);
  // The store must belong to the warp just applied: same CPU, stack pointer and state generation,
  // at most one tick later. Y must be 4, the offset of the payload's room byte, and the
  // accumulator's low byte 0x2A. Mask 0x38 wants M set with X and D clear.
  const bool ok = rom && cpu == s_fixture_cpu && cpu->wram == g_ram && routine_frame(cpu, pc, 0x01C8CA) &&
                  cpu->m == 1 && !cpu->d && (cpu_state_pack_p(cpu) & 0x38) == 0x20 && cpu->S == s_fixture_sp &&
                  cpu->Y == 4 && (cpu->A & 0xFF) == 0x2A && g_ram[0x100E] == 0 && s_fixture_descriptor == kScriptPayload &&
                  pointer == kScriptPayload && RtlStateGeneration() == s_fixture_generation &&
                  s_tick - s_fixture_tick <= 1 && script_payload_source(rom, size) &&
                  rom_contract_holds(kContractCampaignFixtureCode, rom, size) && wram16(0x0502) == 176 &&
                  wram16(0x0504) == 1040 && warp_allowed();
  if (!ok) {
    s_guard_rejections++;
    std::fprintf(stderr, "[campaign-warp] refused synthetic3F selector context\n");
    return;
  }
  cpu->A = (u16)((cpu->A & 0xFF00) | 0x3F);  // the 8-bit accumulator; B stays
  std::fprintf(stderr,
               "[campaign-warp] synthetic resource selector2A->3F at originalC8CA; original loader continues\n");
}

void trace_warp(CpuState* cpu, u32 pc) {
  if (!s_enabled || s_applied == 0) return;
  pc &= 0xFFFFFF;
  for (u32 i = 0; i < 9; i++) {
    if (kTraceSites[i] != pc || s_trace_count[i] >= kTraceLines) continue;
    s_trace_count[i]++;
    std::fprintf(stderr,
                 "[campaign-trace] tick=%llu pc=%06x A=%04x X=%04x Y=%04x S=%04x ret=%04x PB=%02x DB=%02x D=%04x "
                 "P=%02x M=%u Xf=%u E=%u ptr=%06x room=%02x xy=%u,%u loading=%02x\n",
                 (unsigned long long)s_tick, pc, cpu->A, cpu->X, cpu->Y, cpu->S,
                 cpu->S <= 0x1FFD ? wram16((u32)cpu->S + 1) : 0xFFFF, cpu->PB, cpu->DB, cpu->D,
                 cpu_state_pack_p(cpu), cpu->m, cpu->x, cpu->e,
                 (u32)g_ram[0x0042] << 16 | wram16(0x0040), g_ram[0x048E], wram16(0x0502), wram16(0x0504),
                 g_ram[0x100E]);
  }
}

// Still prints after a refusal during the run, since refuse() clears s_enabled but not s_planned.
void report() {
  if (!s_planned) return;
  std::fprintf(stderr, "[campaign-warp] summary applied=%u planned=%u pending=%u guard_rejections=%llu ticks=%llu\n",
               s_applied, s_count, s_count - s_next, (unsigned long long)s_guard_rejections,
               (unsigned long long)s_tick);
}

bool run_frames(u64* frames) {
  const char* text = std::getenv("OSTRELVANE_RUN_FRAMES");
  // strtoull() would accept leading blanks and a sign, so the first character must be a digit. An
  // overflowing number comes back as the largest value and fails the range test.
  if (!text || !std::isdigit((unsigned char)*text)) return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (*end || n < 1 || n > 10000000ull) return false;
  *frames = n;
  return true;
}

// Returns nothing so that void callers can leave with return refuse(...). s_initialized stays
// true, so the environment isn't read again before a reset.
void refuse(const char* line) {
  std::fputs(line, stderr);
  s_enabled = false;
}

void first_call() {
  s_initialized = true;
  const char* path = std::getenv("ZORVEK_CAMPAIGN_WARPS");
  if (!path || !*path) return;
  u64 frames = 0;
  const char* audio = std::getenv("SDL_AUDIODRIVER");
  if (!run_frames(&frames) || !audio || std::strcmp(audio, "dummy") != 0 || !warp_allowed())
    return refuse("[campaign-warp] refused: bounded dummy-audio offline harness required\n");
  u32 size = 0;
  const u8* rom = rom_bytes(&size);
  static const u8 kCall[3] = {0x20, 0xF6, 0xC7};
  static const u8 kLoad[10] = {0xC2, 0x20, 0xA0, 0x00, 0x00, 0xB7, 0x40, 0x8D, 0x02, 0x05};
  // The size test covers both offsets. The bytes are the JSR whose return address routine_frame()
  // expects, and the code at $01:C8B0 that leads to the hooked instruction at $01:C8B5.
  if (!rom || size < 0x10000 || std::memcmp(rom + 0x80A0, kCall, 3) || std::memcmp(rom + 0xC8B0, kLoad, 10))
    return refuse("[campaign-warp] refused: source instruction identity\n");
  bool unreadable = false;
  u32 line = 0;
  const bool ok = campaign_debug_parse_plan(path, frames, rom, size, s_plan, &s_count, &line, &unreadable);
  if (unreadable) return refuse("[campaign-warp] refused: unreadable plan\n");
  if (!ok) {
    std::fprintf(stderr, "[campaign-warp] refused: invalid plan at line%u\n", line);
    return;
  }
  const char* fixture = std::getenv("ZORVEK_CAMPAIGN_FIXTURE_ROOM");
  if (fixture && *fixture) {
    const bool exact = fixture[0] == '3' && (fixture[1] == 'F' || fixture[1] == 'f') && !fixture[2];
    if (!exact || s_count != 1 || s_plan[0].descriptor != kScriptPayload || !script_payload_source(rom, size) ||
        !rom_contract_holds(kContractCampaignFixtureCode, rom, size))
      return refuse("[campaign-warp] refused: only exact3F resource fixture via realC561 payload allowed\n");
    s_fixture_requested = true;
    std::fprintf(stderr, "[campaign-warp] explicit synthetic3F resource fixture; not natural campaign reachability\n");
  }
  s_enabled = true;
  // Survives campaign_debug_reset(), so a second enabling doesn't register the report twice.
  static bool registered = false;
  if (!registered) std::atexit(report);
  registered = true;
  s_planned = true;
  std::fprintf(stderr, "[campaign-warp] enabled explicit CHEAT plan entries=%u\n", s_count);
}

}  // namespace

bool campaign_debug_valid_descriptor(const u8* rom, u32 size, u32 d) {
  // The upper limit 0x05FFF8 leaves the eight bytes from d inside bank 05, whose offsets end at
  // 0x2FFFF, and the size test covers that bank.
  if (!rom || size < 0x30000 || d < 0x058004 || d > 0x05FFF8) return false;
  if (!listed(rom, size, d) && !(d == kScriptPayload && script_payload_source(rom, size))) return false;
  const u8* payload = rom + lorom(d);
  const u32 target = payload[4];
  if (target > 74 || payload[5] > 3) return false;
  const u8* desc = rom + 0x2B2DF + 56 * target;
  const u32 w = rd16(desc + 3), h = rd16(desc + 5);
  // The size limits come first, so the subtractions can't wrap below zero: the smallest room, 32
  // by 28, allows a first word up to 239 and a second up to 209.
  return w >= 32 && w <= 256 && h >= 28 && h <= 256 && rd16(payload) < 8 * w - 16 && rd16(payload + 2) < 8 * h - 14;
}

bool campaign_debug_parse_plan(const char* path, u64 frames, const u8* rom, u32 size, CampaignWarp* plan, u32* count,
                               u32* line_number, bool* unreadable) {
  *count = 0;
  *line_number = 0;
  *unreadable = false;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    *unreadable = true;
    return false;
  }
  char line[256];
  u32 lines = 0;
  bool bad = false, cut = false;
  while (!bad && read_line(f, line, sizeof line, &cut)) {
    lines++;
    const char* p = line;
    while (*p && std::isspace((unsigned char)*p)) p++;
    if (*p == '#') continue;
    if (!*p && cut) {
      bad = true;  // more than a buffer of blanks: what follows them is not seen
      break;
    }
    if (!*p) continue;
    // Both numbers begin with a digit: a sign would wrap them into range. The
    // descriptor is read wide, so one of more than 32 bits is not cut down to
    // a door.
    unsigned long long tick = 0, descriptor = 0;
    // %n stores how many characters were read so far: for "120 058004 # note" tick_end is 3 and
    // used is 11, the position of '#'. A %n isn't counted in the result, hence the test against 2.
    int tick_end = 0, used = 0;
    if (!std::isdigit((unsigned char)*p) ||
        std::sscanf(p, "%llu%n %llx %n", &tick, &tick_end, &descriptor, &used) < 2 || used == 0) {
      bad = true;
      break;
    }
    const char* q = p + tick_end;
    while (std::isspace((unsigned char)*q)) q++;
    const char* rest = p + used;
    while (*rest && std::isspace((unsigned char)*rest)) rest++;
    const bool rising = *count == 0 || tick > plan[*count - 1].tick;
    // Ticks must rise strictly, and only a '#' comment may follow the descriptor. A line that was
    // cut passes only if the cut fell within such a comment.
    if (!std::isxdigit((unsigned char)*q) || (*rest && *rest != '#') || (cut && *rest != '#') || tick < 1 ||
        tick > frames || !rising || *count == kPlanCapacity || descriptor > 0xFFFFFF ||
        !campaign_debug_valid_descriptor(rom, size, (u32)descriptor)) {
      bad = true;
      break;
    }
    plan[(*count)++] = {tick, (u32)descriptor};
  }
  // A read error ends the loop just like the end of the file, so it is asked for here, before
  // fclose(). A plan with comments alone is refused too.
  if (std::ferror(f) || *count == 0) bad = true;
  std::fclose(f);
  *line_number = lines;
  if (bad) *count = 0;
  return !bad;
}

// s_plan and the rest of the fixture snapshot keep their old contents, which the zero count and
// the cleared pending flag put out of use. The next frame reads the environment again.
void campaign_debug_reset() {
  s_initialized = s_enabled = s_planned = false;
  s_tick = 0;
  s_count = s_next = s_applied = 0;
  s_guard_rejections = 0;
  s_fixture_requested = s_fixture_pending = false;
  s_fixture_cpu = nullptr;
  std::memset(s_trace_count, 0, sizeof s_trace_count);
}

void ZorvekCampaignDebug_BeforeFrame() {
  zorvek_call_trace("ZorvekCampaignDebug_BeforeFrame");
  if (!s_initialized) first_call();
  if (!s_enabled) return;
  s_tick++;
  // Asked for on every enabled frame; a false answer ends the harness at once. This address is
  // also a trace site, so it carries both the door check and the trace.
  if (!interp_bridge_add_pre_opcode_hook(0x01C8B5, at_door_check))
    return refuse("[campaign-warp] refused: hook capacity\n");
  if (s_fixture_requested && !interp_bridge_add_pre_opcode_hook(0x01C8CA, at_fixture_room_store))
    return refuse("[campaign-warp] refused: fixture hook capacity\n");
  for (u32 pc : kTraceSites)
    if (!interp_bridge_add_pre_opcode_hook(pc, trace_warp)) return refuse("[campaign-warp] refused: trace hook capacity\n");
}
