// The cartridge: ROM loading (header scoring, board detection, copier header,
// mirroring, battery RAM size) and the board's side of the CPU bus. Owns the ROM
// image, the battery RAM and the coprocessor instance; never touches WRAM or the
// console's registers (the windows below never match them).
#include "snes/cart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "snes/mod_hooks.h"
#include "base/state_stream.h"
#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/dsp1.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/coprocessors/superfx.h"
#include "snes/snes.h"

// Turns a ROM file into a mapped board, then answers the main CPU's reads and writes to it.
// Loading scores four possible header positions, takes the board type from the winner, mirrors the
// image to a power of two and passes it to cart_load, which keeps its own copy and creates the
// chip the board calls for. After that, cart_read and cart_write dispatch on the board type,
// bringing the chip up to the master clock first except on LoROM, HiROM and SuperFX boards. The
// battery RAM windows served from the cartridge's own buffer are decoded in cart_ram_offset alone,
// so reads, writes and ROM pointers agree on them.
static const char* const kCartTypeNames[kCartTypeCount] = {
    "unknown", "lorom", "hirom", "superfx", "cx4", "dsp1", "dsp1_hirom", "sa1", "sdd1"};

const char* cart_type_name(u32 type) { return type < kCartTypeCount ? kCartTypeNames[type] : "unknown"; }

// ---------------------------------------------------------------------------
// Header decoding and scoring

static u32 header_size_bytes(u8 n) { return (u32)1024u << (n & 31); }

// Decodes the header at `position` and scores how much it looks like a real one. When the header
// does not fit in the image, the fields stay zero and the score stays kRomHeaderUnreadScore, so
// the caller can compare candidates without a separate success flag.
void readHeader(const u8* rom, u32 length, u32 position, RomHeader* out) {
  std::memset(out, 0, sizeof(*out));
  out->score = kRomHeaderUnreadScore;
  // The extended header sits 16 bytes in front, the vectors end 64 bytes after.
  if (rom == nullptr || position < 16 || (u64)position + 64 > length) return;
  const u8* h = rom + position;

  // Unprintable bytes become dots so the title can be logged. Trailing spaces are kept, so an
  // exact comparison has to include the padding up to 21 characters.
  for (int i = 0; i < 21; i++) {
    u8 c = h[i];
    out->title[i] = (c >= 0x20 && c <= 0x7E) ? (char)c : '.';
  }
  out->title[21] = 0;
  out->speed = h[21] >> 4;
  out->map = h[21] & 0x0F;
  out->coprocessor = h[22] >> 4;
  out->chipset = h[22] & 0x0F;
  // The size byte is a shift: 10 gives 1024 << 10, or 1 MiB. A byte of 0 gives 1024 rather than 0,
  // so 1024 is read as "none" where board_ram_size tests for more than that. A shift of 22 to 31
  // pushes the bit out of 32 bits and gives 0.
  out->romBytes = header_size_bytes(h[23]);
  out->ramBytes = header_size_bytes(h[24]);
  out->region = h[25];
  out->developer = h[26];
  out->version = h[27];
  out->complement = (u16)(h[28] | h[29] << 8);
  out->checksum = (u16)(h[30] | h[31] << 8);

  // Maker value $33 announces the extended header in the 16 bytes in front, which the position
  // check above keeps inside the image. Otherwise a zero in the last title byte marks the middle
  // form, where just the chipset sub-type at h[-1] is taken.
  if (out->developer == 0x33) {
    out->kind = 3;
    out->makerCode[0] = (char)h[-16];
    out->makerCode[1] = (char)h[-15];
    out->makerCode[2] = 0;
    for (int i = 0; i < 4; i++) out->gameCode[i] = (char)h[-14 + i];
    out->gameCode[4] = 0;
    out->flashBytes = header_size_bytes(h[-4]);
    out->expansionRamBytes = header_size_bytes(h[-3]);
    out->specialVersion = h[-2];
    out->chipsetSubtype = h[-1];
  } else if (h[20] == 0) {
    out->kind = 2;
    out->chipsetSubtype = h[-1];
  } else {
    out->kind = 1;
  }
  out->pal = (out->region >= 2 && out->region <= 12) || out->region == 17;
  // The limit separates $7FC0 and $81C0 from $FFC0 and $101C0, so a candidate shifted by a
  // 512-byte copier header gets the same guess as its plain counterpart.
  out->typeGuess = position < 0x9000 ? kCartLoRom : kCartHiRom;

  u8 mapMode = h[21];
  u8 chipsetByte = h[22];
  // Each test adds points when it passes and takes some away when it fails, so one odd field does
  // not rule out a header. Passing all of them gives 41, and a reset routine starting with SEI or
  // CLC raises that to 47.
  int score = 0;
  score += (out->map < 4 || out->map == 5) ? 5 : -2;
  score += ((mapMode & 0xE0) == 0x20) ? 5 : -4;
  // The sum wraps in 8 bits, so chipset bytes $00-$5F and $E0-$FF pass: $F3 + $20 becomes $13,
  // while $60 + $20 is $80 and fails.
  score += (((u8)(chipsetByte + 0x20) & 0x80) == 0) ? 5 : -2;
  u8 cn = out->chipset;
  score += (cn <= 6 || cn == 9 || cn == 10) ? 5 : -2;
  score += out->region <= 20 ? 5 : -2;
  score += ((u16)(out->checksum + out->complement) == 0xFFFF) ? 8 : -6;
  u16 reset = (u16)(h[60] | h[61] << 8);
  // The heaviest penalty of the field tests: the CPU starts in bank 0, where these boards map ROM
  // from $8000 up, so a lower reset vector cannot point at it.
  score += reset >= 0x8000 ? 8 : -20;

  // Finds the file offset of the first instruction from the header's own position, which also
  // accounts for a copier header. With the header at $81C0 and reset $8000 it is $200; with the
  // header at $FFC0 it is $8000, the upper half of the first 64 KiB bank.
  i64 opcodeAt = (i64)position - 0x7FC0 + (reset & 0x7FFF);
  u8 opcode;
  if (opcodeAt < 0 || opcodeAt >= (i64)length) {
    score -= 14;
    opcode = 0xFF;
  } else {
    opcode = rom[opcodeAt];
    if (opcode == 0x78 || opcode == 0x18) score += 6;  // SEI, CLC
  }
  if (opcode == 0x4C || opcode == 0x5C || opcode == 0x9C) score += 3;
  if (opcode == 0x00 || opcode == 0xFF || opcode == 0xDB) score -= 6;
  out->score = (i16)score;
}

// ---------------------------------------------------------------------------
// Board detection

static bool title_starts_with(const RomHeader& h, const char* prefix) {
  return std::strncmp(h.title, prefix, std::strlen(prefix)) == 0;
}

// Battery RAM size the board gets, before the cap.
static u32 board_ram_size(u8 type, const RomHeader& h) {
  // Size supplied by the mod hook for boards whose header asks for no RAM; 0 without a hook, and
  // the board then gets none.
  u32 synthetic = g_rtl_mod_hooks.synthetic_sram_size ? g_rtl_mod_hooks.synthetic_sram_size() : 0;
  switch (type) {
    case kCartSuperFx:
      // With an extended header the RAM size comes from the expansion field, provided it lies
      // above 1 KiB and at most 256 KiB. Otherwise the ordinary field is tried, and 64 KiB is the
      // last resort.
      if (h.kind == 3 && h.expansionRamBytes > 1024 && h.expansionRamBytes <= 262144) return h.expansionRamBytes;
      return h.ramBytes > 1024 ? h.ramBytes : 65536;
    case kCartCx4:
      return synthetic;
    case kCartDsp1:
    case kCartDsp1HiRom:
    case kCartSa1:
    case kCartSdd1:
      return h.ramBytes > 1024 ? h.ramBytes : synthetic;
    default:  // lorom, hirom
      // Chipset 0 is a plain ROM board, so its RAM size byte is ignored.
      if (h.chipset == 0) return synthetic;
      return h.ramBytes != 0 ? h.ramBytes : synthetic;
  }
}

// A header candidate a real image could hold (see cart_image_problem).
static bool header_plausible(const u8* data, u32 length, u32 position) {
  if ((u64)position + 64 > length) return false;
  const u8* h = data + position;
  // Map mode and reset vector must both fit; after that either a matching checksum pair or a
  // readable title is enough, so an image with an altered checksum can still pass.
  if ((h[21] & 0xE0) != 0x20 || (h[60] | h[61] << 8) < 0x8000) return false;
  // The checksum and its complement add up to $FFFF, for example $1234 + $EDCB. The bytes are
  // summed as int, hence the cast back to 16 bits.
  if ((u16)((h[28] | h[29] << 8) + (h[30] | h[31] << 8)) == 0xFFFF) return true;
  for (int i = 0; i < 21; i++)  // ASCII, half-width kana or padding
    if (!((h[i] >= 0x20 && h[i] <= 0x7E) || (h[i] >= 0xA1 && h[i] <= 0xDF) || h[i] == 0)) return false;
  return true;
}

// Returns null when the image is acceptable, otherwise a reason written into `buf`. This is
// stricter than cart_loadImage, which still loads an image without a convincing header as LoROM.
const char* cart_image_problem(const u8* data, u32 length, char* buf, u32 size) {
  if (length < kCartMinRomFile) {
    std::snprintf(buf, size, "it is too small for a cartridge image (%u bytes, at least %u)", length, kCartMinRomFile);
    return buf;
  }
  // The extra 512 bytes leave room for a copier header in front of a ROM of the largest size.
  if (length > kCartMaxRomFile + 512) {
    std::snprintf(buf, size, "it is too large for a cartridge image (%u bytes, at most %u)", length, kCartMaxRomFile);
    return buf;
  }
  for (u32 position : {0x7FC0u, 0x81C0u, 0xFFC0u, 0x101C0u})
    if (header_plausible(data, length, position)) return nullptr;
  std::snprintf(buf, size,
                "it holds no cartridge header (no map mode, reset vector and checksum or title at $7FC0 or $FFC0)");
  return buf;
}

// Every failure returns before cart_load is reached, so the cart then keeps what it held before.
// `data` stays the caller's and may be released afterwards.
bool cart_loadImage(Cart* cart, const u8* data, u32 length) {
  if (cart == nullptr || (data == nullptr && length != 0)) {
    std::fprintf(stderr, "[cart] Failed to load rom: no cartridge or no data\n");
    return false;
  }
  if (length < kCartMinRomFile) {
    std::fprintf(stderr, "[cart] Failed to load rom: rom too small (%d bytes)\n", (int)length);
    return false;
  }
  if (length > kCartMaxRomFile + 512) {
    std::fprintf(stderr, "[cart] Failed to load rom: rom too large (%u bytes, at most %u)\n", length,
                 kCartMaxRomFile);
    return false;
  }

  static const u32 kCandidates[4] = {0x7FC0, 0x81C0, 0xFFC0, 0x101C0};
  RomHeader headers[4];
  for (int i = 0; i < 4; i++) {
    // The file length at which each header ends, such as $81C0 + 64 = $8200. The first candidate
    // needs no entry because readHeader checks the bounds itself.
    u32 need = i == 1 ? 0x8200 : i == 2 ? 0x10000 : i == 3 ? 0x10200 : 0;
    if (length >= need) {
      readHeader(data, length, kCandidates[i], &headers[i]);
    } else {
      std::memset(&headers[i], 0, sizeof(headers[i]));
      headers[i].score = kRomHeaderUnreadScore;
    }
  }
  int best = 0;
  // The floor of 0 means a later candidate must score above 0 and strictly beat the earlier ones.
  // On a tie the earlier position wins, and if none is positive the choice stays at $7FC0.
  int bestScore = headers[0].score < 0 ? 0 : headers[0].score;
  for (int i = 1; i < 4; i++) {
    if (headers[i].score > bestScore) {
      best = i;
      bestScore = headers[i].score;
    }
  }
  const RomHeader& h = headers[best];
  if (best == 0 && headers[0].score < 0) {
    std::fprintf(stderr, "[cart] no internal header scores (best %d at $7FC0); loading as LoROM\n",
                 (int)headers[0].score);
  }
  // The odd candidates are the ones displaced by a copier header, so their ROM starts 512 bytes
  // into the file.
  bool copier = (best & 1) != 0;
  const u8* romData = copier ? data + 512 : data;
  u32 romLength = copier ? length - 512 : length;

  // Puts the map byte back together from its two halves: speed 3 and map 1 give $31.
  u8 mapMode = (u8)(h.speed << 4 | h.map);
  u8 type = h.typeGuess;
  bool sdd1Marked = false;
  // For this chip family just two layouts are accepted: map $20 with chipset 3, and one HiROM
  // title matched in full with its padding. Other combinations are refused instead of being loaded
  // without their chip.
  if (h.coprocessor == 0 && (h.chipset == 3 || h.chipset == 5)) {
    if (mapMode == 0x20 && h.chipset == 3) {
      type = kCartDsp1;
    } else if (std::strcmp(h.title, "SUPER MARIO KART     ") == 0 && mapMode == 0x31 && h.chipset == 5) {
      type = kCartDsp1HiRom;
    } else {
      std::fprintf(stderr, "[cart] Failed to load rom: unsupported NEC DSP board (map=%x, cartridge type=%02x)\n",
                   mapMode, h.chipset);
      return false;
    }
  } else if (h.coprocessor == 1) {
    type = kCartSuperFx;
  } else if (h.coprocessor == 3) {
    type = kCartSa1;
  } else if (h.coprocessor == 15) {
    // Any other sub-type leaves `type` at the guess made from the header position, so the image
    // loads as a plain LoROM or HiROM board.
    if (h.chipsetSubtype == 0x10) {
      type = kCartCx4;
    } else {
      std::fprintf(stderr,
                   "[cart] Warning! Unmodelled custom coprocessor ($FFBF sub-type %02x) — its register window "
                   "is unbacked; expect off-rails reads.\n",
                   h.chipsetSubtype);
    }
  } else if (h.coprocessor == 4 && (h.chipset == 3 || h.chipset == 5) && h.developer == 0x33) {
    sdd1Marked = true;
  }
  // A matching title selects this board whatever the coprocessor branches above chose, which
  // covers headers that do not carry the expected marks.
  if (sdd1Marked || title_starts_with(h, "STAR OCEAN") || title_starts_with(h, "STREET FIGHTER ALPHA2") ||
      title_starts_with(h, "STREET FIGHTER ZERO2")) {
    type = kCartSdd1;
  }
  std::fprintf(stderr, "[snes_load] name=%s coproc=%d chips=%d maker=%02x -> cartType=%d\n", h.title,
               h.coprocessor, h.chipset, h.developer, type);

  // Mirror up to a power of two: each set bit of the filled length repeats the
  // block just before it, so a 3 MiB ROM repeats its last 1 MiB.
  u32 size = 0x8000;
  while (size < romLength) size <<= 1;
  u8* image = (u8*)std::malloc(size);
  if (image == nullptr) {
    std::fprintf(stderr, "[cart] Failed to load rom: out of memory for a %u-byte image\n", size);
    return false;
  }
  std::memcpy(image, romData, romLength);
  u32 filled = romLength;
  // Bits are taken from the lowest up, and adding a block can carry into the next bit. For 2.5
  // MiB, the 512 KiB bit repeats the last 512 KiB and gives 3 MiB; the 1 MiB bit is now set,
  // repeats the last 1 MiB and gives 4 MiB.
  for (u32 b = 1; filled < size && b != 0; b <<= 1) {
    if (filled & b) {
      std::memcpy(image + filled, image + filled - b, b);
      filled += b;
    }
  }

  u32 ramSize = board_ram_size(type, h);
  if (ramSize > kCartMaxRamSize) {
    std::fprintf(stderr, "[cart] header asks for %u bytes of battery RAM, more than any board maps; using %u\n",
                 ramSize, kCartMaxRamSize);
    ramSize = kCartMaxRamSize;
  }
  cart_load(cart, type, image, (i32)size, (i32)ramSize);
  // cart_load has just set this to the mirrored size, so the real length must be stored after the
  // call. The temporary image can go because cart_load made its own copy.
  cart->romFileSize = romLength;
  std::free(image);
  return true;
}

bool snes_loadRom(Snes* snes, const u8* data, u32 length) {
  if (snes == nullptr || snes->cart == nullptr) {
    std::fprintf(stderr, "[cart] Failed to load rom: no console\n");
    return false;
  }
  return cart_loadImage(snes->cart, data, length);
}

// Reads the whole file into a temporary buffer and hands it to snes_loadRom. An oversized file
// fills the buffer to the last byte and is then refused by the size check in cart_loadImage.
bool snes_loadRomFile(Snes* snes, const char* path) {
  if (path == nullptr || path[0] == 0) {
    std::fprintf(stderr, "[cart] Failed to load rom: no file name given\n");
    return false;
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "[cart] Failed to load rom: cannot open '%s': %s\n", path, std::strerror(errno));
    return false;
  }
  // Read at most one byte more than the loader accepts, so an oversized file is
  // told apart without reading all of it.
  const u32 cap = kCartMaxRomFile + 512 + 1;
  u8* buf = (u8*)std::malloc(cap);
  if (buf == nullptr) {
    std::fclose(f);
    std::fprintf(stderr, "[cart] Failed to load rom: out of memory reading '%s'\n", path);
    return false;
  }
  size_t got = std::fread(buf, 1, cap, f);
  bool readError = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (readError) {
    std::free(buf);
    std::fprintf(stderr, "[cart] Failed to load rom: cannot read '%s': %s\n", path, std::strerror(err));
    return false;
  }
  bool ok = snes_loadRom(snes, buf, (u32)got);
  std::free(buf);
  return ok;
}

// ---------------------------------------------------------------------------
// Life cycle

Cart* cart_init(Snes* snes) {
  Cart* cart = (Cart*)std::calloc(1, sizeof(Cart));
  if (cart == nullptr) return nullptr;
  cart->snes = snes;
  // Points into the console, so the console must outlive the cart's accesses unless
  // cart_set_master_clock_source replaces the pointer.
  cart->masterClockSource = snes ? &snes->masterClock : nullptr;
  return cart;
}

// Clears the pointers as well as destroying the chips, so a reused cart holds no stale chip when
// cart_load fails to create the next one.
static void cart_destroy_coprocessors(Cart* cart) {
  superfx_destroy(cart->superfx);
  cx4_destroy(cart->cx4);
  dsp1_destroy(cart->dsp1);
  sa1_destroy(cart->sa1);
  sdd1_destroy(cart->sdd1);
  cart->superfx = nullptr;
  cart->cx4 = nullptr;
  cart->dsp1 = nullptr;
  cart->sa1 = nullptr;
  cart->sdd1 = nullptr;
  cart->coprocessor = 0;
}

void cart_free(Cart* cart) {
  if (cart == nullptr) return;
  cart_destroy_coprocessors(cart);
  std::free(cart->rom);
  std::free(cart->ram);
  std::free(cart);
  cart_rom_changed();
}

// Counts calls to cart_load with a cart, including those where a buffer could not be allocated.
u32 g_cart_loads = 0;
u64 g_cart_rom_changes = 0;

// Replaces everything the cart held with copies of its own. A missing ROM or a failed allocation
// leaves romSize 0, which cart_getRomPtr answers with null; battery RAM starts out zeroed.
void cart_load(Cart* cart, u8 type, const u8* rom, i32 romSize, i32 ramSize) {
  if (cart == nullptr) return;
  g_cart_loads++;
  cart_rom_changed();
  // The chips were created with the old ROM and RAM pointers, so they go before those buffers are
  // freed.
  cart_destroy_coprocessors(cart);
  cart->type = type;
  std::free(cart->rom);
  std::free(cart->ram);
  cart->rom = nullptr;
  cart->ram = nullptr;
  cart->romSize = 0;
  cart->romFileSize = 0;
  if (rom != nullptr && romSize > 0) {
    cart->rom = (u8*)std::malloc((size_t)romSize);
    if (cart->rom != nullptr) {
      std::memcpy(cart->rom, rom, (size_t)romSize);
      cart->romSize = (u32)romSize;
      cart->romFileSize = (u32)romSize;
    }
  }
  if (ramSize > 0) cart->ram = (u8*)std::calloc(1, (size_t)ramSize);
  // Stays in step with the pointer: a failed allocation gives size 0, so no later access trusts
  // the requested size.
  cart->ramSize = cart->ram != nullptr ? ramSize : 0;

  switch (type) {
    case kCartCx4:
      // The chip receives the cart's own buffers rather than the caller's, so both must be in
      // place before this switch.
      cart->cx4 = cx4_create(cart->rom, (i32)cart->romSize, cart->ram, cart->ramSize);
      cx4_load_firmware(cart->cx4, nullptr);
      break;
    case kCartSuperFx:
      cart->superfx = superfx_create(cart->rom, (i32)cart->romSize, cart->ram, cart->ramSize);
      break;
    case kCartDsp1:
    case kCartDsp1HiRom:
      cart->dsp1 = dsp1_create();
      dsp1_load_firmware(cart->dsp1, nullptr);
      break;
    case kCartSa1:
      cart->sa1 = sa1_create(cart->rom, (i32)cart->romSize, cart->ram, cart->ramSize);
      break;
    case kCartSdd1:
      cart->sdd1 = sdd1_create(cart->rom, (i32)cart->romSize, cart->ram, cart->ramSize);
      break;
    default:
      break;
  }
  cart->coprocessor = cart->superfx || cart->cx4 || cart->dsp1 || cart->sdd1 || cart->sa1;
  // A board whose chip is not built still loads; say once that the game will read
  // constants where it expects the chip.
  const char* missing = nullptr;
  if (type == kCartSuperFx && !cart->superfx) missing = "SuperFX";
  if (type == kCartCx4 && !cart->cx4) missing = "CX4";
  if (missing)
    std::fprintf(stderr, "[cart] the %s coprocessor is not emulated: the board runs as plain ROM and the chip reads as constants\n",
                 missing);
}

// Resets the chips alone; ROM and battery RAM contents are kept.
void cart_reset(Cart* cart) {
  if (cart == nullptr) return;
  superfx_reset(cart->superfx);
  cx4_reset(cart->cx4);
  dsp1_reset(cart->dsp1);
  sa1_reset(cart->sa1);
  sdd1_reset(cart->sdd1);
}

// The order of the blocks is the format. No board type or RAM size is written here, so a state
// fits only a cart loaded with the same board and the same RAM size.
void cart_saveload(Cart* cart, StateStream* s) {
  if (cart == nullptr) return;
  if (cart->ram != nullptr && cart->ramSize > 0) state_bytes(s, cart->ram, (u64)cart->ramSize);
  // Before version 9 the stream has no SuperFX block here; reading one would shift everything
  // behind it. The chip then keeps its present state.
  if (cart->superfx != nullptr && snes_saveload_get_version() >= 9) superfx_saveload(cart->superfx, s);
  if (cart->cx4 != nullptr) cx4_saveload(cart->cx4, s);
  if (cart->dsp1 != nullptr) dsp1_saveload(cart->dsp1, s);
  if (cart->sdd1 != nullptr) sdd1_saveload(cart->sdd1, s);
  if (cart->sa1 != nullptr) {
    // Goes through a local so that a loaded value wider than 24 bits fails the stream without
    // reaching the cart or the SA-1.
    u32 bus = cart->cpuBusAddress;
    state_field(s, &bus);
    if (state_loading(s)) {
      if (bus > 0xFFFFFF) {
        RtlStateStreamFail(s);
        return;
      }
      cart->cpuBusAddress = bus;
    }
    sa1_saveload(cart->sa1, s);
  }
}

// ---------------------------------------------------------------------------
// Clocks

void cart_sync_coprocessors(Cart* cart, u64 masterClock) {
  if (cart == nullptr) return;
  if (cart->superfx) superfx_sync(cart->superfx, masterClock);
  if (cart->cx4) cx4_sync(cart->cx4, masterClock);
  if (cart->dsp1) dsp1_sync(cart->dsp1, masterClock);
  if (cart->sdd1) sdd1_sync(cart->sdd1, masterClock);
  if (cart->sa1) {
    // Passed on before the sync, so the chip has the main CPU's latest noted address while it
    // catches up.
    sa1_set_cpu_bus_address(cart->sa1, cart->cpuBusAddress);
    sa1_sync(cart->sa1, masterClock);
  }
}

void cart_set_master_clock_source(Cart* cart, u64* source) {
  if (cart != nullptr) cart->masterClockSource = source;
}

// Bank and address combine to at most $FFFFFF, the limit cart_saveload enforces on loading.
void cart_note_cpu_bus(Cart* cart, u8 bank, u16 address) {
  if (cart != nullptr) cart->cpuBusAddress = (u32)bank << 16 | address;
}

// Reads the clock through the pointer at each access, so a replaced source takes effect at once.
// Without a source the chips are synced to 0.
static void cart_sync_for_access(Cart* cart) {
  cart_sync_coprocessors(cart, cart->masterClockSource ? *cart->masterClockSource : 0);
}

// ---------------------------------------------------------------------------
// Address decoding

// Banks $00-$3F and $80-$BF: the system area below $8000.
static inline bool system_bank(u8 bank) { return (bank & 0x40) == 0; }

// Banks $70-$7D and $F0-$FF, lower half. $7E and $7F are left out because they are the console's
// WRAM.
static inline bool lorom_ram_window(u8 bank, u16 address) {
  return ((bank >= 0x70 && bank <= 0x7D) || bank >= 0xF0) && address < 0x8000;
}
static inline bool hirom_ram_window(u8 bank, u16 address) {
  return system_bank(bank) && address >= 0x6000 && address < 0x8000;
}
// Banks $20-$3F and $A0-$BF; the register window below takes $00-$1F and $80-$9F at the same
// addresses, so the two never overlap.
static inline bool dsp1_ram_window(u8 bank, u16 address) {
  return (bank & 0x60) == 0x20 && address >= 0x6000 && address < 0x8000;
}
static inline bool dsp1_reg_window(u8 bank, u16 address) {
  return (bank & 0x60) == 0 && address >= 0x6000 && address < 0x8000;
}

// Each bank contributes 32 KiB and the mask repeats smaller RAM: $71:0010 gives $8010, which 8 KiB
// of RAM wraps to $0010.
static inline i32 lorom_ram_offset(u8 bank, u16 address, u32 mask) {
  return lorom_ram_window(bank, address) ? (i32)((((u32)bank & 0x0F) << 15 | address) & mask) : -1;
}
// Each bank contributes 8 KiB: $21:6005 gives $42005, which 32 KiB of RAM wraps to $2005.
static inline i32 hirom_ram_offset(u8 bank, u16 address, u32 mask) {
  return hirom_ram_window(bank, address) ? (i32)((((u32)bank & 0x3F) << 13 | (address & 0x1FFF)) & mask) : -1;
}

// Offset into battery RAM, or -1 where the board maps none. `size` has to be a power of two, since
// size - 1 is used as the wrapping mask.
i32 cart_ram_offset(const Cart* cart, u8 bank, u16 address, u32 size) {
  if (cart == nullptr || size == 0) return -1;
  u32 mask = size - 1;
  switch (cart->type) {
    case kCartLoRom:
    case kCartCx4:
    case kCartSdd1:
      return lorom_ram_offset(bank, address, mask);
    case kCartHiRom:
      return hirom_ram_offset(bank, address, mask);
    case kCartDsp1:
    case kCartDsp1HiRom:
      // The register window comes first and hides the HiROM window under it.
      if (dsp1_reg_window(bank, address)) return -1;
      // The bank is not part of the offset, so these banks all show the same 8 KiB.
      if (dsp1_ram_window(bank, address)) return (i32)(address & 0x1FFF & mask);
      return cart->type == kCartDsp1 ? lorom_ram_offset(bank, address, mask) : hirom_ram_offset(bank, address, mask);
    default:  // SuperFX and SA-1 RAM belongs to the chip
      return -1;
  }
}

static inline const u8* rom_at(const Cart* cart, u32 offset) {
  u32 size = cart->romSize;
  // Wraps past the end of the ROM. Masking works for a power of two, which cart_loadImage
  // produces; cart_load accepts other sizes, and those take the remainder. The size must not be 0.
  return cart->rom + ((size & (size - 1)) == 0 ? offset & (size - 1) : offset % size);
}
static inline u32 lorom_offset(u8 bank, u16 address) { return ((u32)bank & 0x7F) * 0x8000 + (address & 0x7FFF); }
// Whole 64 KiB banks: $C1:8000 and $01:8000 both give $18000.
static inline u32 hirom_offset(u8 bank, u16 address) { return ((u32)bank & 0x3F) * 0x10000 + address; }

// Returns a pointer to the ROM byte at a CPU address, or null where the board shows none. Pointers
// into cart->rom hold until the next cart_load or cart_free. Reading consecutive bytes through one
// is not covered by the wrap, which applies to the first byte alone.
const u8* cart_getRomPtr(Cart* cart, u8 bank, u16 address) {
  if (cart == nullptr || cart->rom == nullptr || cart->romSize == 0) return nullptr;
  if (bank == 0x7E || bank == 0x7F) return nullptr;
  // Wherever the board maps battery RAM the address is not ROM (cart_read
  // serves the RAM there first).
  if (cart->type != kCartSa1 && cart->ram != nullptr &&
      cart_ram_offset(cart, bank, address, (u32)cart->ramSize) >= 0)
    return nullptr;
  switch (cart->type) {
    case kCartLoRom:
    case kCartCx4:
    case kCartDsp1:  // both DSP-1 windows lie in the system area below $8000
      if (system_bank(bank) && address < 0x8000) return nullptr;
      return rom_at(cart, lorom_offset(bank, address));
    case kCartHiRom:
    case kCartDsp1HiRom:
      if (system_bank(bank) && address < 0x8000) return nullptr;
      return rom_at(cart, hirom_offset(bank, address));
    case kCartSa1:
      return sa1_cpu_memory_ptr(cart->sa1, bank, address);
    case kCartSdd1: {
      if (system_bank(bank) && address >= 0x4800 && address <= 0x4807) return nullptr;
      // Banks $C0-$FF go through the chip's bank mapping. Lower banks ask the chip for a window
      // first and fall back to the plain LoROM layout when it reports none.
      if (bank >= 0xC0) {
        if (cart->sdd1 == nullptr) return nullptr;
        u32 off = sdd1_mmc_offset(cart->sdd1, (u32)bank << 16 | address);
        return off == kSdd1Unmapped ? nullptr : rom_at(cart, off);
      }
      u32 off = sdd1_lorom_window_offset(cart->sdd1, bank, address);
      return rom_at(cart, off != kSdd1Unmapped ? off : lorom_offset(bank, address));
    }
    default:  // unknown; SuperFX ROM is reached only through the SuperFX
      return nullptr;
  }
}

static inline bool ram_hit(const Cart* cart, u8 bank, u16 address, i32* off) {
  // `off` is meaningful only when this returns true; without RAM it is not written at all.
  if (cart->ram == nullptr || cart->ramSize <= 0) return false;
  *off = cart_ram_offset(cart, bank, address, (u32)cart->ramSize);
  return *off >= 0;
}

static u8 rom_or_zero(Cart* cart, u8 bank, u16 address) {
  const u8* p = cart_getRomPtr(cart, bank, address);
  return p ? *p : 0;
}

static u32 superfx_rom_offset(u8 bank, u16 address) {
  u32 b = bank & 0x7F;
  // Banks $00-$3F hold 32 KiB each, higher ones 64 KiB counted from bank $40: $41:1234 gives
  // $11234. The upper bank half mirrors the lower.
  return b <= 0x3F ? b * 0x8000 + (address & 0x7FFF) : b * 0x10000 + address - 0x400000;
}

u8 cart_read(Cart* cart, u8 bank, u16 address) {
  if (cart == nullptr) return 0;
  u8 type = cart->type;
  // The sync comes before any decoding, because the chip's registers and the RAM it was given must
  // show its work up to the present clock.
  if (type != kCartLoRom && type != kCartHiRom && type != kCartSuperFx) cart_sync_for_access(cart);
  i32 off;
  switch (type) {
    case kCartLoRom:
    case kCartHiRom:
      if (ram_hit(cart, bank, address, &off)) return cart->ram[off];
      return rom_or_zero(cart, bank, address);
    case kCartSuperFx:
      if (system_bank(bank) && address >= 0x3000 && address <= 0x32FF)
        return superfx_cpu_read_io(cart->superfx, address);
      // Banks $70-$71 and their mirrors $F0-$F1 form a linear 128 KiB: $71:0004 is offset $10004.
      // The system area at $6000-$7FFF shows the first 8 KiB of the same RAM.
      if ((bank & 0x7E) == 0x70) return superfx_cpu_read_ram(cart->superfx, (u32)(bank & 1) * 0x10000 + address, 0);
      if (system_bank(bank) && address >= 0x6000 && address < 0x8000)
        return superfx_cpu_read_ram(cart->superfx, address & 0x1FFF, 0);
      if (system_bank(bank) && address < 0x8000) return 0;
      return superfx_cpu_read_rom(cart->superfx, superfx_rom_offset(bank, address), 0);
    case kCartCx4:
      if (system_bank(bank) && address >= 0x6000 && address < 0x8000) return cx4_read(cart->cx4, address);
      // While the chip owns the bus it answers for the vector area of banks $00 and $80, so this
      // test must come before the ROM read.
      if ((bank & 0x7F) == 0 && address >= 0xFFC0 && cx4_owns_bus(cart->cx4))
        return cx4_read_vector_override(cart->cx4, address);
      if (ram_hit(cart, bank, address, &off)) return cart->ram[off];
      return rom_or_zero(cart, bank, address);
    case kCartDsp1:
    case kCartDsp1HiRom:
      // Address bit 12 picks the port: $6000-$6FFF is 0 and $7000-$7FFF is 1.
      if (dsp1_reg_window(bank, address)) return dsp1_read(cart->dsp1, (address >> 12) & 1);
      if (ram_hit(cart, bank, address, &off)) return cart->ram[off];
      return rom_or_zero(cart, bank, address);
    case kCartSa1:
      return sa1_cpu_read(cart->sa1, bank, address, 0xFF);
    case kCartSdd1: {
      if (system_bank(bank) && address >= 0x4800 && address <= 0x4807) return sdd1_read(cart->sdd1, address);
      u32 a24 = (u32)bank << 16 | address;
      if (bank >= 0xC0) {
        u8 byte;
        // In the upper half the chip may supply the byte itself; `byte` is used only if it says
        // so. Otherwise the read falls through to the mapped ROM.
        if (address >= 0x8000 && sdd1_cpu_read(cart->sdd1, a24, &byte)) return byte;
        return sdd1_mmc_read(cart->sdd1, a24);
      }
      if (ram_hit(cart, bank, address, &off)) return cart->ram[off];
      return rom_or_zero(cart, bank, address);
    }
    default:
      return 0;
  }
}

// Tests the windows in the same order as cart_read, so a register hides RAM for writes as it does
// for reads. On boards decoded here, a write that hits neither is dropped, which leaves ROM
// unchanged.
void cart_write(Cart* cart, u8 bank, u16 address, u8 value) {
  if (cart == nullptr) return;
  u8 type = cart->type;
  if (type != kCartLoRom && type != kCartHiRom && type != kCartSuperFx) cart_sync_for_access(cart);
  i32 off;
  switch (type) {
    case kCartLoRom:
    case kCartHiRom:
      if (ram_hit(cart, bank, address, &off)) cart->ram[off] = value;
      return;
    case kCartSuperFx:
      if (system_bank(bank) && address >= 0x3000 && address <= 0x32FF) {
        superfx_cpu_write_io(cart->superfx, address, value);
      } else if ((bank & 0x7E) == 0x70) {
        superfx_cpu_write_ram(cart->superfx, (u32)(bank & 1) * 0x10000 + address, value);
      } else if (system_bank(bank) && address >= 0x6000 && address < 0x8000) {
        superfx_cpu_write_ram(cart->superfx, address & 0x1FFF, value);
      }
      return;
    case kCartCx4:
      if (system_bank(bank) && address >= 0x6000 && address < 0x8000) {
        cx4_write(cart->cx4, address, value);
      } else if (ram_hit(cart, bank, address, &off)) {
        cart->ram[off] = value;
      }
      return;
    case kCartDsp1:
    case kCartDsp1HiRom:
      if (dsp1_reg_window(bank, address)) {
        dsp1_write(cart->dsp1, (address >> 12) & 1, value);
      } else if (ram_hit(cart, bank, address, &off)) {
        cart->ram[off] = value;
      }
      return;
    case kCartSa1:
      // The SA-1 decodes its whole bus side itself, RAM included, so no window is tested here.
      sa1_cpu_write(cart->sa1, bank, address, value);
      return;
    case kCartSdd1:
      if (system_bank(bank) && address >= 0x4800 && address <= 0x4807) {
        sdd1_write(cart->sdd1, address, value);
      } else if (ram_hit(cart, bank, address, &off)) {
        cart->ram[off] = value;
      }
      return;
    default:
      return;
  }
}
