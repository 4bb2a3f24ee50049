// Cart: the cartridge. Turns the bytes of a ROM file into a board (header
// scoring, copier header, mirroring, battery RAM size), owns the ROM image and
// the battery RAM, creates the board's coprocessor, and answers every CPU access
// the console does not serve itself: ROM, battery RAM and the coprocessor
// windows. Also hands out direct ROM pointers for the runtime's fast paths,
// brings the coprocessors up to the master clock and walks the cartridge's part
// of the savestate. The coprocessors themselves live in snes/coprocessors/.
#pragma once
#include "base/types.h"

struct Snes;
struct StateStream;
struct SuperFx;
struct Cx4;
struct Dsp1;
struct Sa1;
struct Sdd1;

// Board number kept in Cart::type.
enum CartType : u8 {
  kCartUnknown = 0,  // none loaded; every access is unmapped
  kCartLoRom = 1,
  kCartHiRom = 2,
  kCartSuperFx = 3,
  kCartCx4 = 4,
  kCartDsp1 = 5,       // DSP-1 on a LoROM board
  kCartDsp1HiRom = 6,  // DSP-1 on a HiROM board
  kCartSa1 = 7,
  kCartSdd1 = 8,
};
constexpr u32 kCartTypeCount = 9;

// "unknown", "lorom", "hirom", ... as the runtime prints them; "unknown" for
// numbers outside the table.
const char* cart_type_name(u32 type);

struct Cart {
  Snes* snes;
  u8 type;             // CartType
  u8* rom;             // owned
  u32 romSize;         // image size, a power of two after snes_loadRom
  u32 romFileSize;     // the ROM's own size (file less copier header)
  u8* ram;             // battery RAM, owned; null when ramSize <= 0
  i32 ramSize;
  u64* masterClockSource;  // clock the coprocessor accesses sync to
  u32 cpuBusAddress;       // main CPU's last bus address, bank << 16 | address
  SuperFx* superfx;
  Cx4* cx4;
  Dsp1* dsp1;
  Sa1* sa1;
  Sdd1* sdd1;
  u8 coprocessor;  // one of the five above is set (kept by cart_load and the teardown)
};

// One decoded header candidate.
struct RomHeader {
  u8 kind;  // 1 plain, 2 subtype byte only, 3 extended header
  char title[22];
  u8 speed;
  u8 map;
  u8 coprocessor;
  u8 chipset;
  u32 romBytes;
  u32 ramBytes;
  u8 region;
  u8 developer;
  u8 version;
  u16 complement;
  u16 checksum;
  char makerCode[3];
  char gameCode[5];
  u32 flashBytes;
  u32 expansionRamBytes;
  u8 specialVersion;
  u8 chipsetSubtype;
  i16 score;
  u8 pal;
  u8 typeGuess;  // kCartLoRom below $9000, else kCartHiRom
};

// Score of a candidate that cannot be read.
constexpr i16 kRomHeaderUnreadScore = -50;
// Smallest file the loader accepts, and the largest (bigger images cannot be
// addressed by any board and would overflow the mirroring arithmetic).
constexpr u32 kCartMinRomFile = 0x8000;
constexpr u32 kCartMaxRomFile = 32u << 20;
// Largest battery RAM any board's window reaches (16 x 32 KiB LoROM banks,
// 64 x 8 KiB HiROM slots); bigger header sizes are capped to it.
constexpr u32 kCartMaxRamSize = 512u << 10;

// ---- cart.cpp: loading ----
// Detects the board and loads the cartridge of snes. False on refusal, with one
// line on stderr; the cartridge is then left as it was.
bool snes_loadRom(Snes* snes, const u8* data, u32 length);
// The same from a file (.sfc or .smc with copier header). False, with one line
// on stderr, when the file cannot be read or is refused.
bool snes_loadRomFile(Snes* snes, const char* path);
// The board detection and load behind snes_loadRom, on a cartridge record.
bool cart_loadImage(Cart* cart, const u8* data, u32 length);
// Why a player's image file cannot be a cartridge, or null when it can: its
// size, or no candidate header (at $7FC0 or $FFC0, with or without a copier
// header) that reads as one: a map mode byte of $20-$3F, a reset vector in
// ROM, and a checksum that its complement matches or a title of text
// characters. Every dump and homebrew image has one; random bytes do not. The
// text goes in `buf`.
const char* cart_image_problem(const u8* data, u32 length, char* buf, u32 size);
// Decodes and scores one candidate at `position`. A position whose header
// bytes lie outside the data gives score kRomHeaderUnreadScore and zeroes.
void readHeader(const u8* rom, u32 length, u32 position, RomHeader* out);

// ---- cart.cpp: life cycle ----
Cart* cart_init(Snes* snes);
void cart_free(Cart* cart);
void cart_load(Cart* cart, u8 type, const u8* rom, i32 romSize, i32 ramSize);
// Images loaded so far (this process): a new one may change how banks mirror.
extern u32 g_cart_loads;
// Changes whenever the bytes of a loaded image may have changed: at every load,
// and from every writer of an image in place (mods and variants, the translation,
// the quality options, the camera centring) once it has written. A check over an
// image's bytes may keep its answer for as long as this stands.
extern u64 g_cart_rom_changes;
inline void cart_rom_changed() { g_cart_rom_changes++; }
void cart_reset(Cart* cart);
void cart_saveload(Cart* cart, StateStream* stream);

// ---- cart.cpp: clocks ----
void cart_sync_coprocessors(Cart* cart, u64 masterClock);
// Whether the board has a coprocessor that cart_sync_coprocessors brings up to the
// clock; without one the sync does nothing, so per-instruction callers may skip it.
inline bool cart_has_coprocessor(const Cart* cart) { return cart != nullptr && cart->coprocessor; }
void cart_set_master_clock_source(Cart* cart, u64* source);
void cart_note_cpu_bus(Cart* cart, u8 bank, u16 address);

// ---- cart.cpp: CPU side ----
// Direct pointer into the ROM image, or null where the address is not ROM.
const u8* cart_getRomPtr(Cart* cart, u8 bank, u16 address);
// The same for the one case every instruction fetch takes: a plain LoROM or HiROM
// board with a power-of-two image, at $8000-$FFFF of any bank but $7E/$7F (no
// battery RAM window reaches there). Null where that does not apply; the caller
// then asks cart_getRomPtr. Inline so the fetch paths of the guest bus and the
// engine need no call; it must agree with cart_getRomPtr wherever it answers.
inline const u8* cart_plain_rom_ptr(const Cart* cart, u8 bank, u16 address) {
  if (!(address & 0x8000) || (bank & 0xFE) == 0x7E || cart->rom == nullptr) return nullptr;
  u32 size = cart->romSize, mask = size - 1;
  if (size == 0 || (size & mask) != 0) return nullptr;
  if (cart->type == kCartLoRom) return cart->rom + ((((u32)bank & 0x7F) << 15 | (address & 0x7FFF)) & mask);
  if (cart->type == kCartHiRom) return cart->rom + ((((u32)bank & 0x3F) << 16 | address) & mask);
  return nullptr;
}
// Battery RAM offset of a CPU address under the board's windows, masked with
// size - 1 (size a power of two), or -1. The guest bus uses the same windows.
i32 cart_ram_offset(const Cart* cart, u8 bank, u16 address, u32 size);
u8 cart_read(Cart* cart, u8 bank, u16 address);
void cart_write(Cart* cart, u8 bank, u16 address, u8 value);
