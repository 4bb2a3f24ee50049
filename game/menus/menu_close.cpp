// The background rebuild after a full-screen menu closes or a door leads into a
// room: a pre-opcode hook at the rebuild's sections performs a section natively
// when the CPU state, the call chain on the guest stack and the section's ROM
// bytes are the known ones, and sends the guest on to where the section ends.
// The sections: the room's tile map built in bank $7F ($02:C5C6), one tile
// queued for VRAM ($00:89EC), a tile prepared ($01:8A10) and the step to the
// next tile ($01:8A32) of the 34 x 32 redraw, and the blank-tile fill
// ($01:8AD1). Each native either performs all of its section or changes nothing.
#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/menus/menu_natives.h"
#include "game/natives/contract_digests.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

const char* const kSpans[] = {"menu.tile_caller",     "menu_close.build_map",    "menu_close.queue",
                              "menu_close.prepare",   "menu_close.vram_address", "menu_close.metatiles",
                              "menu_close.advance",   "menu_close.row_start"};
enum : u32 { kTileCaller, kBuildMap, kQueue, kPrepare, kVramAddress, kMetatiles, kAdvance, kRowStart, kSpanCount };
static_assert(sizeof kSpans / sizeof kSpans[0] == kSpanCount);
ContractDigests digests = {kSpans, kSpanCount};

u16 wram16(const u8* w, u32 address) { return (u16)(w[address] | w[address + 1] << 8); }
void put16(u8* w, u32 address, u16 value) {
  w[address] = (u8)value;
  w[address + 1] = (u8)(value >> 8);
}
u32 pointer_at(const u8* w, u32 address) { return (u32)w[address + 2] << 16 | wram16(w, address); }

// N and Z of a result of the given width.
void set_nz(CpuState* cpu, u32 value, bool wide) {
  const u32 v = wide ? value & 0xFFFF : value & 0xFF;
  cpu->n = (v >> (wide ? 15 : 7)) & 1;
  cpu->z = v == 0;
}
// 8-bit A, and the flags of a compare that found its operands equal.
void leave_equal(CpuState* cpu) {
  cpu->m = 1;
  cpu->z = 1;
  cpu->c = 1;
  cpu->n = 0;
  cpu->P = cpu_state_pack_p(cpu);
}
// The guest's SBC of an immediate from a 16-bit value (binary mode).
u16 sub16(CpuState* cpu, u16 a, u16 b) {
  const u32 r = (u32)a - b - (cpu->c ? 0 : 1);
  const u16 result = (u16)r;
  cpu->c = r <= 0xFFFF;
  cpu->v = ((a ^ b) & (a ^ result) & 0x8000) != 0;
  set_nz(cpu, result, true);
  return result;
}

// A guest long read through a journal of the section's own writes, so that the
// section sees its earlier stores as the guest would and commits them in one go.
struct Journal {
  static constexpr u32 kMax = 32;
  u32 address[kMax];
  u8 value[kMax];
  u32 count = 0;
  void put(u32 wram_offset, u8 v) {
    address[count] = wram_offset;
    value[count++] = v;
  }
  void put16(u32 wram_offset, u16 v) {
    put(wram_offset, (u8)v);
    put(wram_offset + 1, (u8)(v >> 8));
  }
  u8 wram(const u8* w, u32 offset) const {
    for (u32 i = count; i-- > 0;)
      if (address[i] == offset) return value[i];
    return w[offset];
  }
  void commit(u8* w) const {
    for (u32 i = 0; i < count; i++) w[address[i]] = value[i];
  }
};

bool read_through(const Journal& j, const u8* rom, u32 size, const u8* w, u32 address, u8* byte) {
  address &= 0xFFFFFF;
  const u32 bank = address >> 16, offset = address & 0xFFFF;
  if (bank == 0x7E || bank == 0x7F || (!(bank & 0x40) && offset < 0x2000)) {
    *byte = j.wram(w, bank == 0x7F ? 0x10000 + offset : bank == 0x7E ? offset : offset);
    return true;
  }
  return ZorvekMenuClose_LongRead(rom, size, w, address, byte);
}
bool read_word(const Journal& j, const u8* rom, u32 size, const u8* w, u32 address, u16* word) {
  u8 lo = 0, hi = 0;
  if (!read_through(j, rom, size, w, address, &lo) || !read_through(j, rom, size, w, address + 1, &hi)) return false;
  *word = (u16)(lo | hi << 8);
  return true;
}
// A byte that must come from the LoROM ROM.
bool rom_byte(const u8* rom, u32 size, u32 address, u8* byte) {
  address &= 0xFFFFFF;
  const u32 bank = address >> 16;
  if (bank == 0x7E || bank == 0x7F || !(address & 0x8000)) return false;
  const u32 offset = rom_contract_lorom_offset(address);
  if (!rom || offset >= size) return false;
  *byte = rom[offset];
  return true;
}
bool rom_word(const u8* rom, u32 size, u32 address, u16* word) {
  u8 lo = 0, hi = 0;
  if (!rom_byte(rom, size, address, &lo) || !rom_byte(rom, size, address + 1, &hi)) return false;
  *word = (u16)(lo | hi << 8);
  return true;
}

// ---- the hook's sections
using StackTest = bool (*)(const u8* rom, u32 size, const u8* w, u16 s);
struct Section {
  u32 pc;
  u8 pb, db;
  StackTest stack;
  u32 spans[3];
  u32 span_count;
  // Performs the section; *resume is where the guest goes on.
  bool (*run)(const u8* rom, u32 size, u8* wram, CpuState* cpu, u32* resume);
};

bool chain(const u8* rom, u32 size, const u8* w, u16 s, u32 at) {
  return ZorvekMenuCallChain(rom, size, w, (u16)(s + at));
}
bool stack_build_map(const u8* rom, u32 size, const u8* w, u16 s) {
  return zorvek_stack_long(w, s + 1u) == 0x0080E3 && zorvek_stack_byte(w, s + 4u) == 1 &&
         zorvek_stack_long(w, s + 5u) == 0x0187E5 && zorvek_stack_word(w, s + 8u) == 0x8732 &&
         chain(rom, size, w, s, 10);
}
bool stack_queue(const u8* rom, u32 size, const u8* w, u16 s) {
  return (zorvek_stack_long(w, s + 1u) & ~0x10u) == 0x018A80 && zorvek_stack_word(w, s + 4u) == 0x8A31 &&
         zorvek_stack_word(w, s + 8u) == 0x8740 && chain(rom, size, w, s, 10);
}
bool stack_prepare(const u8* rom, u32 size, const u8* w, u16 s) {
  return zorvek_stack_word(w, s + 1u) == 0x8740 && chain(rom, size, w, s, 3);
}
bool stack_advance(const u8* rom, u32 size, const u8* w, u16 s) {
  return zorvek_stack_word(w, s + 3u) == 0x8740 && chain(rom, size, w, s, 5);
}
bool stack_fill(const u8* rom, u32 size, const u8* w, u16 s) {
  return zorvek_stack_word(w, s + 1u) == 0x8743 && chain(rom, size, w, s, 3);
}

bool run_build_map(const u8* rom, u32 size, u8* w, CpuState* cpu, u32* resume) {
  *resume = 0x02C64D;
  return ZorvekMenuClose_BuildMap(rom, size, w, cpu);
}
bool run_queue(const u8*, u32, u8* w, CpuState* cpu, u32* resume) { return ZorvekMenuClose_QueueTile(w, cpu, resume); }
bool run_prepare(const u8* rom, u32 size, u8* w, CpuState* cpu, u32* resume) {
  *resume = 0x018A2F;
  return ZorvekMenuClose_PrepareTile(rom, size, w, cpu);
}
bool run_advance(const u8*, u32, u8* w, CpuState* cpu, u32* resume) {
  return ZorvekMenuClose_AdvanceTile(w, cpu, resume);
}
bool run_fill(const u8*, u32, u8* w, CpuState* cpu, u32* resume) {
  *resume = 0x018AF2;
  return ZorvekMenuClose_FillHud(w, cpu);
}

const Section kSections[] = {
    {0x02C5C6, 2, 2, stack_build_map, {kBuildMap}, 1, run_build_map},
    {0x0089EC, 0, 1, stack_queue, {kQueue}, 1, run_queue},
    {0x018A10, 1, 1, stack_prepare, {kPrepare, kVramAddress, kMetatiles}, 3, run_prepare},
    {0x018A32, 1, 1, stack_advance, {kAdvance, kRowStart}, 2, run_advance},
    {0x018AD1, 1, 1, stack_fill, {kTileCaller}, 1, run_fill},
};
constexpr u32 kSectionCount = sizeof kSections / sizeof kSections[0];
bool added[kSectionCount] = {};

u32 rom_size_live() { return g_snes && g_snes->cart ? g_snes->cart->romSize : 0; }

bool state_ok(const CpuState* cpu) {
  const u8* w = cpu->wram;
  return cpu->m && !cpu->x && !cpu->e && cpu->D == 0 && !cpu->d && cpu->S >= 0x0100 && cpu->S <= 0x01E9 &&
         (w[0x023D] & 0x80) && w[0x0275] == 0x81 && (w[0x100E] == 0 || w[0x100E] == 0xFF);
}

}  // namespace

bool ZorvekMenuClose_LongRead(const u8* rom, u32 rom_size, const u8* wram, u32 address, u8* byte) {
  address &= 0xFFFFFF;
  const u32 bank = address >> 16, offset = address & 0xFFFF;
  if (!wram || !byte) return false;
  if (bank == 0x7E || bank == 0x7F) {
    *byte = wram[(bank == 0x7F ? 0x10000 : 0) + offset];
    return true;
  }
  if ((bank & 0x40) || offset >= 0x2000) {
    if (!(offset & 0x8000) || !rom) return false;
    const u32 rom_offset = rom_contract_lorom_offset(address);
    if (rom_offset >= rom_size) return false;
    *byte = rom[rom_offset];
    return true;
  }
  *byte = wram[offset];
  return true;
}

void ZorvekMenuClose_Add(CpuState* cpu, u16 value, bool wide) {
  const u32 a = wide ? cpu->A : cpu->A & 0xFF, b = wide ? value : value & 0xFF;
  const u32 r = a + b + (cpu->c ? 1 : 0);
  const u32 top = wide ? 0x8000 : 0x80;
  cpu->c = r > (wide ? 0xFFFFu : 0xFFu);
  cpu->v = ((a ^ r) & (b ^ r) & top) != 0;
  if (wide) cpu->A = (u16)r;
  else cpu->A = (u16)((cpu->A & 0xFF00) | (r & 0xFF));
  set_nz(cpu, r, wide);
}

bool ZorvekMenuClose_FillHud(u8* wram, CpuState* cpu) {
  if (!wram || !cpu || cpu->S < 0x0100 || cpu->S > 0x01F0) return false;
  for (u32 i = 0; i < 0x800; i += 2) {
    wram[0x3000 + i] = 0xFF;
    wram[0x3001 + i] = 0x01;
  }
  wram[0x028A] = 0x00;
  wram[0x028B] = 0x3C;
  wram[0x028C] = 0x00;
  wram[0x028D] = 0x08;
  cpu->X = 0x0800;
  cpu->A = 0;
  leave_equal(cpu);
  return true;
}

bool ZorvekMenuClose_PrepareTile(const u8* rom, u32 rom_size, u8* w, CpuState* cpu) {
  if (!w || !cpu || cpu->X > 33 || cpu->Y >= 32) return false;
  const u16 s = cpu->S;
  Journal j;
  j.put16((u16)(s - 1), cpu->X);  // PHX
  const u16 x8 = wram16(w, 0xB8), y8 = wram16(w, 0xBA);
  const u16 column = x8 >> 3, row = y8 >> 3;
  j.put16(0x027B, column);
  j.put16(0x027D, row);
  // The long call's return (the JSL at $01:8A28), then the VRAM word address.
  j.put((u16)(s - 2), 0x01);
  j.put16((u16)(s - 4), 0x8A2B);
  u16 vram = (u16)(((row & 0x1F) << 5) | (column & 0x1F));
  if (column & 0x20) vram |= 0x0400;
  j.put16(0x0215, vram);
  // The near call's return (the JSR at $01:8A2C) and Y.
  j.put16((u16)(s - 3), 0x8A2E);
  j.put16((u16)(s - 5), cpu->Y);
  u8 a = 0x52, b = 0x52;
  if (!((w[0xB9] | w[0xBB]) & 0xF8)) {
    const u16 high = (u16)((y8 & 0xFFF0) << 3);
    j.put16(0xB4, high);
    const u16 index = (u16)(high | (x8 >> 4));
    if (!read_through(j, rom, rom_size, w, pointer_at(w, 0x88) + index, &a) ||
        !read_through(j, rom, rom_size, w, pointer_at(w, 0x8B) + index, &b))
      return false;
  }
  j.put(0x02C4, a);
  j.put(0x02C5, b);
  const u16 quarter = (u16)(((x8 & 8) >> 2) | ((y8 & 8) >> 1));
  j.put16(0xB4, quarter);
  u16 word_a = 0, word_b = 0;
  if (!read_word(j, rom, rom_size, w, pointer_at(w, 0x69) + (u16)(j.wram(w, 0x02C4) << 3 | quarter), &word_a))
    return false;
  j.put16(0x02C0, word_a);
  if (!read_word(j, rom, rom_size, w, pointer_at(w, 0x75) + (u16)(j.wram(w, 0x02C5) << 3 | quarter), &word_b))
    return false;
  word_b &= 0xDFFF;
  j.put16(0x02C2, word_b);
  j.commit(w);
  // As the guest leaves it at $01:8A2F: A the second tile word, X kept pushed,
  // N and Z from the pulled Y, C from the last shift.
  cpu->A = word_b;
  cpu->S = (u16)(s - 2);
  cpu->m = 1;
  set_nz(cpu, cpu->Y, true);
  cpu->c = 0;
  cpu->P = cpu_state_pack_p(cpu);
  return true;
}

bool ZorvekMenuClose_AdvanceTile(u8* w, CpuState* cpu, u32* resume) {
  if (!w || !cpu || !resume) return false;
  const u16 s = cpu->S, x = zorvek_stack_word(w, s + 1u);
  if (x > 33 || cpu->Y >= 32) return false;
  // Each position the guest stores is followed by AND #$00FF, which is what A
  // keeps (the flags come from the later compares and loads).
  cpu->S = (u16)(s + 2);
  cpu->X = (u16)(x + 1);
  cpu->A = wram16(w, 0xB8);
  cpu->c = 0;
  ZorvekMenuClose_Add(cpu, 8, true);
  put16(w, 0xB8, cpu->A);
  cpu->A &= 0x00FF;
  if (cpu->X < 34) {  // CPX #34 and on to the next tile
    set_nz(cpu, (u32)cpu->X - 34, true);
    cpu->c = 0;
    *resume = 0x018A10;
  } else {
    cpu->A = wram16(w, 0xBA);
    cpu->c = 0;
    ZorvekMenuClose_Add(cpu, 8, true);
    put16(w, 0xBA, cpu->A);
    cpu->A &= 0x00FF;
    cpu->Y = (u16)(cpu->Y + 1);
    if (cpu->Y >= 32) {  // the field is done
      set_nz(cpu, (u32)cpu->Y - 32, true);
      cpu->c = 1;
      *resume = 0x018A5D;
    } else {  // the next row from the left edge
      cpu->c = 1;
      cpu->A = sub16(cpu, wram16(w, 0x0480), 8);
      put16(w, 0xB8, cpu->A);
      cpu->A &= 0x00FF;
      cpu->X = 0;
      set_nz(cpu, 0, true);
      *resume = 0x018A10;
    }
  }
  cpu->m = 1;
  cpu->P = cpu_state_pack_p(cpu);
  return true;
}

bool ZorvekMenuClose_QueueTile(u8* w, CpuState* cpu, u32* resume) {
  if (!w || !cpu || !resume) return false;
  const u32 record = pointer_at(w, 0x08);
  if ((record != 0x0002D0 && record != 0x0002E0) || w[record] != 1 || w[record + 1] != 1 || cpu->A >= 0x0100)
    return false;
  const u16 queue = wram16(w, 0x0238);
  if ((queue & 3) || queue > 1916) return false;
  const u16 s = cpu->S;
  put16(w, (u16)(s - 1), cpu->X);
  put16(w, (u16)(s - 3), cpu->Y);
  put16(w, 0x0217, wram16(w, 0x0215));
  // The selector's offset added to the address's high byte (8-bit ADC).
  cpu->A = w[0x02A3 + (w[0x0299] & 3)];
  cpu->c = 0;
  ZorvekMenuClose_Add(cpu, w[0x0216], false);
  w[0x0218] = (u8)cpu->A;
  w[0x021D] = 1;
  w[0x021E] = 0;
  w[0x021B] = 1;
  w[0x021C] = 0;
  const u16 address = wram16(w, 0x0217);
  put16(w, 0x0219, address);
  const u16 tile = wram16(w, record + 2);
  u16 x = queue;
  put16(w, 0x2602u + x, tile);
  if (tile != 0xFFFF) {
    put16(w, 0x2600u + x, address);
    x = (u16)(x + 4);
    put16(w, 0x0238, x);
    cpu->A = address;
  } else {
    cpu->A = tile;
  }
  put16(w, 0x0219, (u16)(address + 1));
  if (x == 0x0780) {  // the queue is full: the guest's flush path
    cpu->X = x;
    cpu->Y = 4;
    cpu->S = (u16)(s - 4);
    set_nz(cpu, 0, true);
    cpu->c = 1;
    *resume = 0x008A97;
  } else {  // the row and the record done: the next row's address
    w[0x021B] = 0;
    put16(w, 0x0219, address & 0xFC00);
    cpu->A = address;
    cpu->c = 0;
    ZorvekMenuClose_Add(cpu, 0x20, true);
    cpu->A = (u16)((cpu->A & 0x03FF) | (address & 0xFC00));
    put16(w, 0x0217, cpu->A);
    w[0x021D] = 0;
    set_nz(cpu, cpu->X, true);
    *resume = 0x008A96;
  }
  cpu->m = 1;
  cpu->P = cpu_state_pack_p(cpu);
  return true;
}

bool ZorvekMenuClose_BuildMap(const u8* rom, u32 rom_size, u8* w, CpuState* cpu) {
  if (!w || !cpu || cpu->S < 0x0100 || cpu->S > 0x01F0) return false;
  const u16 width = wram16(w, 0x53), height = wram16(w, 0x55);
  for (const u16 v : {width, height})
    if ((v & 3) || v < 4 || v > 256) return false;
  const u32 columns = width / 4u, rows = height / 4u;
  const u32 map_a = pointer_at(w, 0x63), map_b = pointer_at(w, 0x6F), words_a = pointer_at(w, 0x66),
            words_b = pointer_at(w, 0x72);
  // Every map and table byte from the ROM first; then the writes.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      for (u32 i = 0; i < 0x8000; i++) w[0x10000 + i] = w[0x52];
      put16(w, 0x1068, (u16)columns);
      put16(w, 0x106E, (u16)columns);
      put16(w, 0x106A, (u16)rows);
    }
    for (u32 r = 0, i = 0; r < rows; r++)
      for (u32 c = 0; c < columns; c++, i++) {
        u8 a = 0, b = 0;
        u16 t[4];
        if (!rom_byte(rom, rom_size, map_b + i, &b) || !rom_byte(rom, rom_size, map_a + i, &a) ||
            !rom_word(rom, rom_size, words_a + a * 4u, &t[0]) ||
            !rom_word(rom, rom_size, words_a + a * 4u + 2, &t[1]) ||
            !rom_word(rom, rom_size, words_b + b * 4u, &t[2]) ||
            !rom_word(rom, rom_size, words_b + b * 4u + 2, &t[3]))
          return false;
        if (pass == 0) continue;
        const u32 at = 0x10000 + 256 * r + 2 * c;
        put16(w, at, t[0]);
        put16(w, at + 0x80, t[1]);
        put16(w, at + 0x4000, t[2]);
        put16(w, at + 0x4080, t[3]);
        put16(w, (u16)(cpu->S - 1), (u16)i);  // PHY, PHA
        w[(u16)(cpu->S - 2)] = b;
      }
  }
  // The row ends: $1068 grows by the row's length after each row (16-bit ADC).
  cpu->A = (u16)columns;
  for (u32 r = 0; r < rows; r++) {
    cpu->c = 0;
    ZorvekMenuClose_Add(cpu, (u16)columns, true);
  }
  put16(w, 0x1068, cpu->A);
  put16(w, 0x106C, (u16)rows);
  // The routine leaves X past the last row's last metatile, and its compare of the
  // rows (equal, so C set) is followed by AND #$00FF of the row count: N and Z from
  // that count, then 8-bit A.
  cpu->A = (u16)rows;
  cpu->X = (u16)(((rows - 1) << 8) + 2 * columns);
  cpu->Y = (u16)(rows * columns);
  cpu->c = 1;
  set_nz(cpu, rows, true);
  cpu->m = 1;
  cpu->P = cpu_state_pack_p(cpu);
  return true;
}

void ZorvekMenuClose_Hook(CpuState* cpu, u32 pc24) {
  if (!cpu || !cpu->wram || !g_rom) return;
  const u32 size = rom_size_live(), pc = pc24 & 0x7FFFFF;
  for (const Section& s : kSections) {
    if (s.pc != pc) continue;
    if (!state_ok(cpu) || cpu->PB != s.pb || cpu->DB != s.db || !s.stack(g_rom, size, cpu->wram, cpu->S)) return;
    for (u32 i = 0; i < s.span_count; i++)
      if (!contract_digest_holds(&digests, s.spans[i], g_rom, size)) return;
    u32 resume = 0;
    if (!s.run(g_rom, size, cpu->wram, cpu, &resume)) return;
    interp_bridge_pre_opcode_redirect(resume);
    return;
  }
}

void ZorvekMenuClose_BeforeFrame() {
  zorvek_call_trace("ZorvekMenuClose_BeforeFrame");
  const u32 size = rom_size_live();
  if (!g_rom || size == 0) return;
  // A section is hooked only where the contract vouches for the code it performs.
  for (u32 i = 0; i < kSectionCount; i++) {
    if (added[i]) continue;
    bool holds = true;
    for (u32 k = 0; k < kSections[i].span_count && holds; k++)
      holds = contract_digest_holds(&digests, kSections[i].spans[k], g_rom, size);
    if (holds) added[i] = interp_bridge_add_pre_opcode_hook(kSections[i].pc, ZorvekMenuClose_Hook);
  }
}

void zorvek_menu_close_reset_for_tests() {
  for (bool& a : added) a = false;
}
