// The native actor routines. Each entry checks the shared conditions, its own
// caller chain on the guest stack and the digests of the ROM code it replaces
// (re-hashed on every call), then applies the routine's whole effect on the
// register record and WRAM, including the bytes its own pushes and calls leave
// below the stack pointer, and finishes with the routine's return instruction:
// 6 CPU cycles (42 master cycles), the return address pulled through the bus.
// The flag bytes of the register record are kept together with P.
#include "game/natives/actor_natives.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "game/binding/rom_contract.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

constexpr u32 kRomSize = 0x100000;
constexpr u32 kRoomTable = 0x05B2DF;  // 56-byte room records, rooms 0-62
constexpr u32 kRoomRecord = 56;

// Settled by the first gate call; a later change of the environment has no effect until the test
// reset puts -1 back.
int s_switch = -1;  // -1 not read yet
bool s_report = false;
u64 s_counts[kActorCounters] = {};

// ---- WRAM and the guest stack ---------------------------------------------------

u16 rd16(const u8* w, u32 a) { return (u16)(w[a & 0x1FFFF] | w[(a + 1) & 0x1FFFF] << 8); }
// Each byte's address wraps on its own within the 128 KiB, so a word at $1FFFF puts its high byte
// at 0.
void wr16(u8* w, u32 a, u16 v) {
  w[a & 0x1FFFF] = (u8)v;
  w[(a + 1) & 0x1FFFF] = (u8)(v >> 8);
}
// Bank 0 stack bytes lie in the first 8 KiB of WRAM (S is at most $01FF here).
u8 stack_at(const CpuState* c, u32 offset) { return c->wram[(u16)(c->S + offset) & 0x1FFF]; }
u16 stack16(const CpuState* c, u32 offset) { return (u16)(stack_at(c, offset) | stack_at(c, offset + 1) << 8); }
// S points at the next free byte, so offset 0 is where a push would land first, negative offsets
// lie deeper and 1 is the last byte pushed. S itself does not move.
void stack_put(CpuState* c, i32 offset, u8 v) { c->wram[(u16)(c->S + offset) & 0x1FFF] = v; }

// Sign of the low 16 bits, so a 32-bit difference can be passed without a cast: 0 - 352u is
// 0xFFFFFEA0, bit 15 is set, and the result counts as negative.
bool neg(u32 v) { return (v & 0x8000) != 0; }

// P from a value, with the flag bytes following.
void set_p(CpuState* c, u8 p) { cpu_state_unpack_p(c, p); }

// ---- the ROM ----------------------------------------------------------------------

const u8* rom_image(u32* size) {
  *size = 0;
  if (!g_rom || !g_snes || !g_snes->cart) return nullptr;
  *size = g_snes->cart->romSize;
  return g_rom;
}

// The spans' digests are the table's to check; a span that held is remembered
// with its bytes, so that later calls compare the bytes instead of hashing them
// again: the same bytes under the same table and image hold the same way.
struct Held {
  // Looked up on first use and kept; while the lookup finds nothing it is tried again on the next
  // call.
  const RomContractField* field = nullptr;
  u32 serial = 0;
  const u8* rom = nullptr;
  u32 size = 0;
  std::vector<u8> bytes;
  bool valid = false;
};

// True when the ROM bytes of the span satisfy the contract field. The remembered copy answers only
// while table serial, image pointer, image size and the bytes themselves are unchanged; otherwise
// the field's own check decides.
bool field_holds(const char* id, Held& h, const u8* rom, u32 size) {
  if (!h.field) h.field = rom_contract_field(id);
  const RomContractField* f = h.field;
  if (!f || !rom) return false;
  const u32 off = rom_contract_lorom_offset(f->pc);
  // The sum is widened to 64 bits so that a large offset plus length cannot wrap and pass the
  // bound.
  if ((u64)off + f->length > size) return false;
  const u32 serial = rom_contract_serial();
  if (h.valid && h.serial == serial && h.rom == rom && h.size == size &&
      std::memcmp(rom + off, h.bytes.data(), f->length) == 0)
    return true;
  // Dropped before the new check, so that a failing check cannot leave an earlier success in
  // force.
  h.valid = false;
  if (!rom_contract_field_holds(*f, rom, size)) return false;
  h.serial = serial;
  h.rom = rom;
  h.size = size;
  h.bytes.assign(rom + off, rom + off + f->length);
  h.valid = true;
  return true;
}

// The spans the gates check, by id.
enum Span : u32 {
  // The fixed spans index kSpanIds, so both lists must keep the same order. Room spans follow
  // without a list of their own: room 5 is kSpanRoom0 + 5.
  kSpanScene,
  kSpanOffscreenHead,
  kSpanOffscreen,
  kSpanIntegrate,
  kSpanClamp,
  kSpanProject,
  kSpanSample,
  kSpanCollision,
  kSpanCell,
  kSpanCellCallers,
  kSpanCellLongCaller,
  kSpanOffscreenCall,
  kSpanSampleCall,
  kSpanRoom0,
  kSpanCount = kSpanRoom0 + kActorRooms
};
const char* const kSpanIds[kSpanRoom0] = {
    kContractActorScene,     kContractActorOffscreenHead, kContractActorOffscreen,     kContractActorIntegrate,
    kContractActorClamp,     kContractActorProject,       kContractActorSample,        kContractActorCollision,
    kContractActorCell,      kContractActorCellCallers,   kContractActorCellLongCaller, kContractActorOffscreenCall,
    kContractActorSampleCall};
Held s_held[kSpanCount];

bool span_holds(u32 span, const u8* rom, u32 size) {
  const char* id = span < kSpanRoom0 ? kSpanIds[span] : rom_contract_actor_room_id(span - kSpanRoom0);
  return span < kSpanCount && id && field_holds(id, s_held[span], rom, size);
}

// Stops at the first span that fails. The size is tested first because the spans' offsets are
// meant for the 1 MiB image.
bool spans_hold(std::initializer_list<u32> spans) {
  u32 size = 0;
  const u8* rom = rom_image(&size);
  if (!rom || size != kRomSize) return false;
  for (u32 span : spans)
    if (!span_holds(span, rom, size)) return false;
  return true;
}

// ---- the switch and the report ------------------------------------------------------

bool switch_on() {
  if (s_switch < 0) {
    const char* v = std::getenv("ZORVEK_ACTOR_COMPUTE");
    // Unset, "auto" and "on" switch the routines on; any other text, the empty one included,
    // switches them off.
    s_switch = !v || std::strcmp(v, "auto") == 0 || std::strcmp(v, "on") == 0 ? 1 : 0;
    const char* r = std::getenv("ZORVEK_ACTOR_COMPUTE_REPORT");
    s_report = r && std::strcmp(r, "1") == 0;
    // Kept outside the test reset, so that reading the switch again does not register the summary
    // a second time.
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit(zorvek_actor_compute_summary);
    }
  }
  return s_switch == 1;
}

// ---- the conditions -----------------------------------------------------------------

// The register modes every routine was written for: 8-bit accumulator, 16-bit
// index, native mode, direct page 0, binary arithmetic (flag bytes and P agree).
bool modes_hold(const CpuState* c) {
  // The mask 0x38 picks the m, x and d bits of P; 0x20 means m set, x and d clear. P must agree
  // with the flag bytes because flags() builds the new flags from P.
  return c->m == 1 && c->x == 0 && c->e == 0 && c->d == 0 && (c->P & 0x38) == 0x20 && c->D == 0;
}

// What every entry needs, with `actor` the record index it works on.
bool common_holds(CpuState* c, u16 entry_s, u8 kind, u32 actor) {
  if (c != &g_cpu || !c->wram) return false;
  if (!zorvek_actor_display_on()) return false;
  u32 size = 0;
  const u8* rom = rom_image(&size);
  if (!rom || size != kRomSize) return false;
  if (!modes_hold(c) || c->DB != 0x01) return false;
  // An unchanged S means nothing was pushed since entry, so the return address is still at S+1.
  // Kind 2 goes with the two-byte return address that finish() pulls.
  if (entry_s != c->S || kind != 2 || c->entry_kind != 2) return false;
  if (!zorvek_actor_index_valid(actor)) return false;
  if (!ordinary_scene(rom, size, c->wram)) return false;
  return zorvek_actor_world_ready(c->wram) && zorvek_actor_ordinary_enemy(c->wram, actor);
}

// The routine's return instruction: time of the RTS, return address pulled.
bool finish(CpuState* c, u32* result) {
  // Taken before the clock moves, so it marks the start of the return instruction. The two bytes
  // read next are dropped: the gates have already compared the return address.
  c->instruction_start = c->master_clock;
  c->master_clock += 42;
  c->cpu_cycles += 6;
  (void)cpu_read8(c, 0, (u16)(c->S + 1));
  (void)cpu_read8(c, 0, (u16)(c->S + 2));
  c->S = (u16)(c->S + 2);
  *result = 0;
  return true;
}

// Result flags: P keeps the bits in `keep`, then ORs `set`.
void flags(CpuState* c, u8 keep, u8 set) { set_p(c, (u8)((c->P & keep) | set)); }

// ---- the computations ------------------------------------------------------------------

u32 actor_base(const CpuState* c) { return kActorBase + c->X; }

// Clamp of one position pair by the room's limits; *carry is the y limit test.
void clamp_rule(const u8* w, u16 x, u16 y, u16* xo, u16* yo, bool* carry) {
  // The comparisons are unsigned: with max_x 240, x = 5 gives 16 and x = 300 gives 240, but a
  // position that wrapped below zero, such as 0xFFF0, also gives 240 and not 16.
  const u16 max_x = rd16(w, 0x0492), max_y = rd16(w, 0x0494);
  *xo = x < 16 ? 16 : (x < max_x ? x : max_x);
  // The carry comes from the comparison with max_y, which is skipped below 16. At y == max_y the
  // value stays as it is and the carry is set.
  if (y < 16) {
    *yo = 16;
    *carry = false;
  } else {
    *yo = y < max_y ? y : max_y;
    *carry = y >= max_y;
  }
}

// Leaves PB, the stack range and the caller chain to the gates; a direct caller of the Apply
// functions must see to those.
bool apply_registers_hold(const CpuState* c) {
  return c->wram && modes_hold(c) && c->DB == 0x01 && zorvek_actor_index_valid(c->X);
}

// Adds the velocity at +6/+8 to the position at +2/+4, both sums wrapping at 16 bits. The y sum
// supplies V and C: y = 0x0010 with vy = 0xFFF0 stores 0 and sets the carry. A ends as 0, with Z
// set to match.
void integrate(CpuState* c) {
  u8* w = c->wram;
  const u32 b = actor_base(c);
  const u16 x = rd16(w, b + 2), y = rd16(w, b + 4), vx = rd16(w, b + 6), vy = rd16(w, b + 8);
  const u32 sum_y = (u32)y + vy;
  wr16(w, b + 2, (u16)(x + vx));
  wr16(w, b + 4, (u16)sum_y);
  const bool carry = sum_y > 0xFFFF;
  // Signed overflow: both operands have the same sign and the sum has the other, as in 0x7FFF + 1
  // = 0x8000.
  const bool overflow = (~(y ^ vy) & (y ^ sum_y) & 0x8000) != 0;
  c->A = 0;
  flags(c, 0x3C, (u8)((overflow ? 0x40 : 0) | 0x02 | (carry ? 1 : 0)));
}

// Must follow integrate() when both run, since it limits the position already stored. The mask
// 0x7C lets V through from before; A and Z follow the low byte of y, so y = 0x0100 gives A = 0
// with Z set.
void clamp(CpuState* c) {
  u8* w = c->wram;
  const u32 b = actor_base(c);
  u16 x, y;
  bool carry;
  clamp_rule(w, rd16(w, b + 2), rd16(w, b + 4), &x, &y, &carry);
  wr16(w, b + 2, x);
  wr16(w, b + 4, y);
  c->A = (u8)y;
  flags(c, 0x7C, (u8)((c->A == 0 ? 0x02 : 0) | (carry ? 1 : 0)));
}

// Stores the actor's distance from the camera at +0x0C/+0x0E and ORs window bits into $00A4. The
// low four bits are all set when -96 <= dx < 352 and -32 <= dy < 288; bits 8-11 do the same for 64
// <= dx < 192 and 80 <= dy < 176. With dx = 400 and dy = 100 the bits are 0x0E0E: bits 0 and 8
// fail.
void project(CpuState* c) {
  u8* w = c->wram;
  const u32 b = actor_base(c);
  const u16 x = rd16(w, b + 2), y = rd16(w, b + 4);
  const u16 cam_x = rd16(w, 0x0480), cam_y = rd16(w, 0x0482);
  const u16 dx = (u16)(x - cam_x), dy = (u16)(y - cam_y);
  wr16(w, b + 0x0C, dx);
  wr16(w, b + 0x0E, dy);
  // The routine's two pushes stay below the stack pointer.
  stack_put(c, -1, (u8)dx);
  // The high byte lies above the low one, as a 16-bit push leaves it.
  stack_put(c, 0, (u8)(dx >> 8));
  stack_put(c, -3, (u8)dy);
  stack_put(c, -2, (u8)(dy >> 8));
  u16 bits = 0;
  if (neg(dx - 352u)) bits |= 0x0001;
  if (!neg(dx + 96u)) bits |= 0x0002;
  if (neg(dy - 288u)) bits |= 0x0004;
  if (!neg(dy + 32u)) bits |= 0x0008;
  if (neg(dx - 192u)) bits |= 0x0100;
  if (!neg(dx - 64u)) bits |= 0x0200;
  if (neg(dy - 176u)) bits |= 0x0400;
  if (!neg(dy - 80u)) bits |= 0x0800;
  // Bits already in the word survive, so whoever wants this actor's result alone must clear it
  // first, as the off-screen routine does.
  wr16(w, 0x00A4, (u16)(rd16(w, 0x00A4) | bits));
  const bool overflow = ((y ^ cam_y) & (y ^ dy) & 0x8000) != 0;
  // The sign test and the carry part ways for negative distances: dx = -10 is 0xFFF6, so A becomes
  // 0xF6 while the unsigned dx >= 64 sets the carry.
  c->A = neg(dx - 64u) ? (u8)dx : 0;
  flags(c, 0x3C, (u8)((overflow ? 0x40 : 0) | (c->A == 0 ? 0x02 : 0) | (dx >= 64 ? 1 : 0)));
}

// A guest read the sample may make: WRAM at $2000 and above, or ROM at $8000
// and above in banks $00-$1F and $80-$9F; false for anything else.
bool sample_read(const CpuState* c, u32 address, u8* out) {
  // Pointer plus index may run past 24 bits; the address wraps as on the bus.
  address &= 0xFFFFFF;
  const u8 bank = (u8)(address >> 16);
  const u16 offset = (u16)address;
  if (bank == 0x7E || bank == 0x7F) {
    const u32 w = address - 0x7E0000;
    // Refuses the first 8 KiB of bank $7E; bank $7F starts at 0x10000 here and passes whole.
    if (w < 0x2000) return false;
    *out = c->wram[w];
    return true;
  }
  if ((bank <= 0x1F || (bank >= 0x80 && bank <= 0x9F)) && offset >= 0x8000) {
    u32 size = 0;
    const u8* rom = rom_image(&size);
    // Each bank holds 32 KiB of the file: $85:9000 becomes 5 * 0x8000 + 0x1000 = 0x29000. Banks
    // $80-$9F mirror $00-$1F.
    const u32 file = (u32)(bank & 0x7F) * 0x8000 + (offset & 0x7FFF);
    if (!rom || file >= size) return false;
    *out = rom[file];
    return true;
  }
  return false;
}
// The two bytes are tested apart, so a word that starts at the last byte of a ROM bank is refused:
// its second address has an offset of 0.
bool sample_read16(const CpuState* c, u32 address, u16* out) {
  u8 lo, hi;
  if (!sample_read(c, address, &lo) || !sample_read(c, address + 1, &hi)) return false;
  *out = (u16)(lo | hi << 8);
  return true;
}
u32 pointer24(const u8* w, u32 at) { return (u32)w[at] | (u32)w[at + 1] << 8 | (u32)w[at + 2] << 16; }

// The sprite-cell routine's JSR sites, one per entry within a high-table byte:
// the low byte of the return address each leaves below the stack pointer.
constexpr u8 kCellCallSite[4] = {0x49, 0x57, 0x67, 0x79};
// Clears the two bits that belong to the entry: 0xFC for the lowest pair, 0x3F for the highest.
constexpr u8 kCellMask[4] = {0xFC, 0xF3, 0xCF, 0x3F};

// ---- the gates -----------------------------------------------------------------------

struct Leaf {
  // One more than stacked_return, with the bank added: a JSR pushes the address of its own last
  // byte and RTS adds one.
  u32 expected_return;
  u16 stacked_return;
  u32 span;
  u32 counter;
};
// Clamp, project, integrate: each called once from the off-screen routine.
constexpr Leaf kLeaves[3] = {
    {0x01A4D9, 0xA4D8, kSpanClamp, kActorClamp},
    {0x01A4E8, 0xA4E7, kSpanProject, kActorProject},
    {0x01A4D6, 0xA4D5, kSpanIntegrate, kActorIntegrate},
};

// Both ends count. The gates choose them so that the bytes they read above S and the bytes the
// routines write below it stay within $0100-$01FF.
bool stack_range(const CpuState* c, u16 lo, u16 hi) { return c->S >= lo && c->S <= hi; }

}  // namespace

// ---- shared conditions ---------------------------------------------------------------------

bool zorvek_actor_index_valid(u32 x) { return x >= 64 && x <= 2048 && x % kActorStride == 0; }

bool zorvek_actor_world_ready(const u8* w) {
  return w[0x0406] == 0 && w[0x100E] == 0 && w[0x023D] == 15 && w[0x0275] == 0x81 && w[0x0520] != 0 &&
         w[0x0521] == 0;
}

// The index test comes first, as it bounds the record the two reads go to.
bool zorvek_actor_ordinary_enemy(const u8* w, u32 x) {
  return zorvek_actor_index_valid(x) && w[kActorBase + x] >= 0xC0 && w[kActorBase + x + 0x18] == 2;
}

// Bit 7 of INIDISP is forced blank; a brightness of 0 without that bit still counts as on.
bool zorvek_actor_display_on() { return g_snes && g_snes->ppu && (g_snes->ppu->inidisp & 0x80) == 0; }

// Holds when the room's ROM spans match and the WRAM copy of its record, laid out from $0050,
// still equals the ROM in the parts compared here. Two of those parts, $006C and $0078, are the
// table pointers the sample routine follows.
bool ordinary_scene(const u8* rom, u32 size, const u8* w) {
  if (!rom || !w) return false;
  const u16 room = rd16(w, 0x048E);
  if (room >= kActorRooms) return false;
  const u32 at = rom_contract_lorom_offset(kRoomTable) + kRoomRecord * room;
  if ((u64)at + kRoomRecord > size) return false;
  if (!span_holds(kSpanRoom0 + room, rom, size) || !span_holds(kSpanScene, rom, size)) return false;
  const u8* rec = rom + at;
  if (w[0x0050] != rec[0]) return false;
  if (std::memcmp(w + 0x0053, rec + 3, 4) != 0) return false;
  if (std::memcmp(w + 0x006C, rec + 28, 3) != 0) return false;
  if (std::memcmp(w + 0x0078, rec + 40, 3) != 0) return false;
  const u32 width = rd16(w, 0x0053), height = rd16(w, 0x0055);
  if (width < 1 || width > 256 || height < 1 || height > 256) return false;
  // Ties the clamp limits to the map size: width 64 needs max_x = 496, height 32 needs max_y =
  // 242. The sums are 32-bit, so a limit near 0xFFFF cannot wrap into a match.
  if (width * 8 != rd16(w, 0x0492) + 16u || height * 8 != rd16(w, 0x0494) + 14u) return false;
  // The two map pointers must be $7F:0000 and $7F:4000, so under the gates the sample's map reads
  // start in WRAM.
  return rd16(w, 0x0088) == 0 && w[0x008A] == 0x7F && rd16(w, 0x008B) == 0x4000 && w[0x008D] == 0x7F;
}

// ---- computations ------------------------------------------------------------------------------

bool ZorvekActorCompute_IntegrateApply(CpuState* c) {
  // With bit 5 of the record's second byte set, nothing is changed and false is returned; clamp
  // and project have no such test.
  if (!c || !apply_registers_hold(c) || (c->wram[actor_base(c) + 1] & 0x20)) return false;
  integrate(c);
  return true;
}

bool ZorvekActorCompute_Apply(int variant, CpuState* c) {
  if (!c || !apply_registers_hold(c) || variant < 0 || variant > 1) return false;
  if (variant == 0)
    clamp(c);
  else
    project(c);
  return true;
}

// Runs integrate, clamp and project as one step, for an actor that ends outside the wide window.
// The outcome is worked out first without a write, so a refusal leaves registers and WRAM as they
// were.
bool ZorvekActorCompute_OffscreenApply(CpuState* c) {
  if (!c || !apply_registers_hold(c)) return false;
  u8* w = c->wram;
  const u32 b = actor_base(c);
  if (w[b + 1] & 0x20) return false;
  // Where the three calls will put the actor; near the screen the guest runs.
  u16 px, py;
  bool carry;
  clamp_rule(w, (u16)(rd16(w, b + 2) + rd16(w, b + 6)), (u16)(rd16(w, b + 4) + rd16(w, b + 8)), &px, &py, &carry);
  const u16 pdx = (u16)(px - rd16(w, 0x0480)), pdy = (u16)(py - rd16(w, 0x0482));
  // The same four tests as project's low bits; all true would make $00A4 come out as 15.
  if (neg(pdx - 352u) && !neg(pdx + 96u) && neg(pdy - 288u) && !neg(pdy + 32u)) return false;
  const u16 s = c->S;
  // A JSR leaves S two lower, and project's own pushes must land below that return address. The
  // three calls reuse the same two bytes, so $A4E7 is what remains.
  c->S = (u16)(s - 2);
  auto call = [&](u16 ret) {
    stack_put(c, 1, (u8)ret);
    stack_put(c, 2, (u8)(ret >> 8));
  };
  call(0xA4D5);
  integrate(c);
  call(0xA4D8);
  clamp(c);
  w[b] &= 0xE7;
  // project() ORs into this word, so it has to be cleared after the earlier calls and before that
  // one.
  wr16(w, 0x00A4, 0);
  call(0xA4E7);
  project(c);
  c->S = s;
  const u8 m = w[0x00A4];
  // Flags of a comparison with 15. As the near-screen case was refused above, m is at most 14
  // here: 14 - 15 gives 0xFF, so N is set and Z and C are clear.
  const u8 diff = (u8)(m - 15);
  c->A = m;
  flags(c, 0x7C, (u8)((diff & 0x80) | (m == 15 ? 0x02 : 0) | (m >= 15 ? 1 : 0)));
  return true;
}

// Looks up the map cell under the point in $00B8/$00BA in two maps, then the quarter of that cell
// in one table for each map. Every guest read comes before the first write, so a refused address
// changes nothing.
bool ZorvekActorCompute_SampleApply(CpuState* c) {
  if (!c || !apply_registers_hold(c)) return false;
  u8* w = c->wram;
  const u16 x = rd16(w, 0x00B8), y = rd16(w, 0x00BA);
  // Rows are 128 bytes and cells 16 pixels: x = 60, y = 40 gives 2 * 128 + 3 = 259.
  const u16 cell = (u16)(((y * 8u) & 0xFF80u) + (x >> 4));
  u16 t1, t2, b2;
  u8 b1, after;
  if (!sample_read16(c, pointer24(w, 0x0088) + cell, &t1)) return false;
  if (!sample_read16(c, pointer24(w, 0x008B) + cell, &t2)) return false;
  // Quarter of the cell, 8 pixels a side: bit 1 is the lower half, bit 0 the right half. The same
  // x = 60, y = 40 gives 3.
  const u16 q = (u16)(((y >> 2) & 2) | ((x >> 3) & 1));
  if (!sample_read16(c, pointer24(w, 0x0078) + q + 4u * (t2 & 0xFF), &b2)) return false;
  const u32 b1_at = pointer24(w, 0x006C) + q + 4u * (t1 & 0xFF);
  // The following byte is not used, but its address must be readable too.
  if (!sample_read(c, b1_at, &b1) || !sample_read(c, b1_at + 1, &after)) return false;
  // Y, t1 and t2 are left as three 16-bit pushes, downwards from S.
  stack_put(c, -1, (u8)c->Y);
  stack_put(c, 0, (u8)(c->Y >> 8));
  stack_put(c, -3, (u8)t1);
  stack_put(c, -2, (u8)(t1 >> 8));
  stack_put(c, -5, (u8)t2);
  stack_put(c, -4, (u8)(t2 >> 8));
  wr16(w, 0x00B4, q);
  wr16(w, 0x02C1, b2);
  w[0x02C0] = b1;
  c->A = b1;
  // Bit 12 of y becomes bit 15 of the row part. If the cell has bit 15 without it, adding x
  // carried into the sign: 0x7F80 + 0x80 = 0x8000.
  const bool overflow = (cell & 0x8000) && !(y & 0x1000);
  flags(c, 0x3C, (u8)((overflow ? 0x40 : 0) | (c->Y & 0x8000 ? 0x80 : 0) | (c->Y == 0 ? 0x02 : 0)));
  return true;
}

bool ZorvekActorCompute_CellApply(CpuState* c) {
  if (!c || !c->wram || !modes_hold(c) || c->DB != 0x01 || c->PB != 0x00 || c->A > 0xFF) return false;
  u8* w = c->wram;
  const u8 n = w[0x0236];
  // The 128 entries are used up: nothing is stored, the count stays, and the carry is kept because
  // 0x75 includes it.
  if (n >= 128) {
    c->A = n;
    flags(c, 0x75, 0x80);
    return true;
  }
  // Entry n takes four bytes here and two bits in the table at $2200: n = 5 writes $2014-$2017 and
  // bits 2-3 of $2201.
  const u32 low = 0x2000 + 4u * n;
  w[low] = w[0x0028];
  w[low + 1] = w[0x002A];
  wr16(w, low + 2, rd16(w, 0x002C));
  const u32 e = n & 3;
  stack_put(c, -1, kCellCallSite[e]);
  stack_put(c, 0, 0x82);
  const u8 x8 = w[0x0029] & 1;
  w[0x0029] = x8;
  const u8 g = w[0x002E];
  // Size bit above the ninth x bit, for g = 1 and x8 = 1 the value 3. Higher bits of g are not cut
  // off; they travel through the shifts below.
  const u8 r = (u8)((g << 1) | x8);
  u8 h;
  bool carry;
  // Moves the pair to its place, 3 becoming 0x0C for entry 1 and 0xC0 for entry 3. The carry is
  // the last bit shifted or rotated out, for entry 1 bit 6 of r, which is bit 5 of g.
  switch (e) {
    case 0: h = r, carry = g & 0x80; break;
    case 1: h = (u8)(r << 2), carry = g & 0x20; break;
    case 2: h = (u8)(r << 4), carry = g & 0x08; break;
    default:
      h = (u8)(((g & 1) << 7) | (x8 << 6) | ((g >> 2) & 0x60) | ((g & 0x7F) >> 2));
      carry = g & 0x02;
      break;
  }
  w[0x026D] = h;
  c->Y = n >> 2;
  u8& high = w[0x2200 + (n >> 2)];
  high = (u8)((high & kCellMask[e]) | h);
  c->A = high;
  // Entry 127 raises the count to 128, which sets N below and sends the next call to the
  // full-table branch.
  w[0x0236] = (u8)(n + 1);
  flags(c, 0x7C, (u8)((n == 127 ? 0x80 : 0) | (carry ? 1 : 0)));
  return true;
}

// ---- gates ------------------------------------------------------------------------------

bool ZorvekActorCompute_Run(int variant, CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* result) {
  if (!switch_on()) return false;
  if (!c || !result || variant < 0 || variant > 2) return false;
  const Leaf& leaf = kLeaves[variant];
  // 260 leaves room for project's lowest push at S-3 = 257; 507 keeps the outer return address,
  // read up to S+4, at or below 511.
  if (!common_holds(c, entry_s, kind, c->X) || c->PB != 0x01 || !stack_range(c, 260, 507)) return false;
  if ((expected_return & 0xFFFFFF) != leaf.expected_return) return false;
  // The inner address is the call within the off-screen routine, the outer one the call of that
  // routine itself.
  if (stack16(c, 1) != leaf.stacked_return || stack16(c, 3) != 0x80C6) return false;
  if (!spans_hold({kSpanOffscreenHead, leaf.span})) return false;
  const bool applied = variant == 2 ? ZorvekActorCompute_IntegrateApply(c) : ZorvekActorCompute_Apply(variant, c);
  if (!applied) return false;
  s_counts[leaf.counter]++;
  return finish(c, result);
}

bool ZorvekActorCompute_OffscreenRun(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* result) {
  if (!switch_on()) return false;
  if (!c || !result) return false;
  // The lower bound is 262 because the nested call and project's pushes reach down to S-5 = 257.
  if (!common_holds(c, entry_s, kind, c->X) || c->PB != 0x01 || !stack_range(c, 262, 507)) return false;
  if ((expected_return & 0xFFFFFF) != 0x0180C7 || stack16(c, 1) != 0x80C6) return false;
  if (!spans_hold({kSpanOffscreen, kSpanOffscreenCall})) return false;
  if (!ZorvekActorCompute_OffscreenApply(c)) return false;
  s_counts[kActorOffscreen]++;
  return finish(c, result);
}

bool ZorvekActorCompute_SampleRun(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* result) {
  if (!switch_on()) return false;
  if (!c || !result) return false;
  if (!common_holds(c, entry_s, kind, c->X) || c->PB != 0x01 || !stack_range(c, 262, 507)) return false;
  const u16 site = stack16(c, 1);
  if (site != 0x9E28 && site != 0x9EAC && site != 0x9F30 && site != 0x9FB4) return false;
  // The expected return must name the same one of the four call sites as the stack does.
  if ((expected_return & 0xFFFFFF) != (0x010000u | (u16)(site + 1)) || stack16(c, 3) != 0x80C3) return false;
  if (!spans_hold({kSpanSample, kSpanCollision, kSpanSampleCall})) return false;
  if (!ZorvekActorCompute_SampleApply(c)) return false;
  s_counts[kActorSample]++;
  return finish(c, result);
}

bool ZorvekActorCompute_CellRun(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32* result) {
  if (!switch_on()) return false;
  if (!c || !result || !c->wram) return false;
  // Tested before the stack is read: the chain below reaches up to S+15, which is 511 at S = 496.
  if (c->PB != 0x00 || c->A > 0xFF || !stack_range(c, 262, 496)) return false;
  if ((expected_return & 0xFFFFFF) != 0x008BF5 || stack16(c, 1) != 0x8BF4) return false;
  const u16 rows = stack16(c, 7);
  if (rows != 0x8BCC && rows != 0x8BB2) return false;
  const u32 long_return = stack16(c, 13) | (u32)stack_at(c, 15) << 16;
  if (long_return != 0x01C282 && long_return != 0x01C254) return false;
  // The record index comes from the word saved at S+11, not from X, which is why the shared
  // conditions wait until the chain has been matched.
  if (!common_holds(c, entry_s, kind, stack16(c, 11))) return false;
  if (!spans_hold({kSpanCell, kSpanCellCallers, kSpanCellLongCaller})) return false;
  if (!ZorvekActorCompute_CellApply(c)) return false;
  s_counts[kActorCells]++;
  return finish(c, result);
}

// ---- entries ------------------------------------------------------------------------------

bool ZorvekActorCompute_Clamp(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_Run(0, cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekActorCompute_Project(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_Run(1, cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekActorCompute_Integrate(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_Run(2, cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekActorCompute_Offscreen(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_OffscreenRun(cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekActorCompute_Sample(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_SampleRun(cpu, entry_s, entry_kind, expected_return, result);
}
bool ZorvekActorCompute_Cell(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  return ZorvekActorCompute_CellRun(cpu, entry_s, entry_kind, expected_return, result);
}

// ---- counters and report ----------------------------------------------------------------------

u64 zorvek_actor_compute_count(u32 counter) { return counter < kActorCounters ? s_counts[counter] : 0; }

void zorvek_actor_compute_summary() {
  // Silent unless the switch has been read with the report variable set to "1".
  if (!s_report) return;
  std::fprintf(stderr,
               "[actor-compute] clamp=%llu project=%llu sample=%llu integrate=%llu offscreen=%llu cells=%llu "
               "scope=source-qualified-rooms00-3E-enemy2 enabled=%d\n",
               (unsigned long long)s_counts[kActorClamp], (unsigned long long)s_counts[kActorProject],
               (unsigned long long)s_counts[kActorSample], (unsigned long long)s_counts[kActorIntegrate],
               (unsigned long long)s_counts[kActorOffscreen], (unsigned long long)s_counts[kActorCells],
               s_switch == 1 ? 1 : 0);
}

// The remembered span bytes stay, as they are compared with the image again at each use.
void zorvek_actor_compute_reset_for_tests() {
  s_switch = -1;
  s_report = false;
  std::memset(s_counts, 0, sizeof s_counts);
}
