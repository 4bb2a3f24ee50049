// One guest instruction of a covered routine, performed from its bytes in the ROM
// image for the looping natives whose routines use many different instructions:
// the opcode and operands come from the image (the module's contract holds them),
// the cycles from the module's op row, and the data bytes move through the bus
// the module names. Each data byte is charged at its region's speed; the second
// byte of a 16-bit access follows the 24-bit address, as the interpreter does
// (direct page and stack stay in bank $00).
#pragma once
#include "game/binding/rom_contract.h"
#include "game/natives/native_kit.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace native_kit {

// How an instruction's data bytes reach the machine; every call charges the
// bytes it moves.
struct DataBus {
  u8 (*read8)(CpuState* cpu, u32 address24);
  void (*write8)(CpuState* cpu, u32 address24, u8 value);
  u16 (*read16)(CpuState* cpu, u32 low, u32 high);
  void (*write16)(CpuState* cpu, u32 low, u32 high, u16 value);
};
// cpu_read8 and cpu_write8, a byte at a time.
extern const DataBus kDirectBus;
// The engine's source accessors (abort when the engine refuses one).
extern const DataBus kSourceBus;

struct Performed {
  u32 next;    // the PC after the instruction
  bool wrote;  // a store to guest memory (pushes are not counted)
};

// Performs the instruction at pc with the op row's length and cycles (0 for a
// conditional branch: 2 cycles, 3 when taken), its timing as one native
// instruction. False, with nothing performed, for an opcode outside the set the
// covered routines use.
bool perform(CpuState* cpu, const u8* rom, u32 pc, u32 length, u32 cycles, const DataBus& bus, Performed* out);

// The 24-bit address plus Y of the long pointer at a direct-page address, read
// without side effects (for a module's check before it performs the read).
u32 long_pointer_peek(const CpuState* cpu, u8 dp);

// LDA [dp],Y reaches ROM: the pointer plus Y at most $1F:FFFF, bit 15 of the
// low word set and, for a 16-bit read, the low word not $FFFF.
bool long_read_in_rom(const CpuState* cpu, u8 dp, bool wide);

// The size of the image g_rom points at (0 without one): what the natives hand
// their contract checks, so that an image smaller than the title's is refused
// instead of read past its end.
// (Asked on every hook call: read in place.)
inline u32 loaded_rom_size() {
  if (!g_rom || !g_snes || !g_snes->cart || g_snes->cart->rom != g_rom || g_snes->cart->romSize <= 0) return 0;
  return (u32)g_snes->cart->romSize;
}

// The 24-bit address a call's return resumes at: the return address on the
// stack at S+1 (its bank from the stack after a long call of 3 bytes, PB after a
// near call of 2) plus 1 in its low 16 bits.
u32 stacked_return(const CpuState* cpu, u32 call_bytes);

// Whether a routine's code maps to its ROM offsets, kept between hook calls: a
// walk over the whole routine costs more than most stretches it covers, and a
// board whose mapping the load fixes changes it only with a new image. The
// before-frame refreshes it; a hook refreshes it when the image is another one,
// and on a board that moves its banks at run time asks again every time.
struct CodeMapping {
  const u8* rom = nullptr;
  u32 loads = 0;  // the cartridge loads then
  bool mapped = false;
  bool fixed = false;  // the board's mapping was fixed by its load
};
// The spans, [first, last] each within one bank (the walk out of line).
bool code_mapping_walk(CodeMapping* cache, const u32 (*spans)[2], u32 count);
// Whether the kept answer stands for the image and board in force (no walk needed).
inline bool code_mapping_kept(const CodeMapping* cache) {
  return cache->fixed && cache->rom == g_rom && cache->loads == g_cart_loads;
}

// What a hook's admission of the loaded image rests on: the image, the console's
// cartridge with its image and size, the cartridge loads, the image's change count
// and the contract table in force. A module keeps the key under which the image held
// as its own with its code mapped whole by a kept mapping answer; while the key
// stands those checks answer as they did (the module drops the key where it walks
// its mapping again).
struct ImageKey {
  const u8* rom;  // null: no key kept
  const Cart* cart;
  const u8* cart_rom;
  u32 size, loads, serial;
  u64 changes;
};
inline const Cart* console_cart() { return g_snes ? g_snes->cart : nullptr; }
inline ImageKey image_key() {
  const Cart* c = console_cart();
  return ImageKey{g_rom, c, c ? c->rom : nullptr, c ? c->romSize : 0, g_cart_loads, rom_contract_serial(),
                  g_cart_rom_changes};
}
// Whether `key` is kept and stands. (Asked on every hook call: read in place, field
// by field.)
[[gnu::always_inline]] inline bool image_key_stands(const ImageKey& key) {
  if (!key.rom || key.rom != g_rom || key.changes != g_cart_rom_changes || key.serial != rom_contract_serial() ||
      key.loads != g_cart_loads)
    return false;
  const Cart* c = console_cart();
  return c && c == key.cart && c->rom == key.cart_rom && c->romSize == key.size;
}
// Keeps the key in force as the module's admission, called where its checks held on
// the loaded image: only an image of the title's size whose routines' code a kept
// mapping answer maps whole is kept (any other is asked afresh on every call).
inline void image_key_keep(ImageKey* key, const CodeMapping* mapping) {
  if (code_mapping_kept(mapping) && mapping->mapped && loaded_rom_size() == 0x100000) *key = image_key();
}
inline bool code_mapping_holds(CodeMapping* cache, const u32 (*spans)[2], u32 count, bool refresh) {
  if (refresh || !code_mapping_kept(cache)) return code_mapping_walk(cache, spans, count);
  return cache->mapped;
}

}  // namespace native_kit
