// Builds small LoROM and HiROM cartridge images byte by byte for tests: fill
// regions, place code and data at CPU addresses, and write the internal header
// (title, map mode, cartridge type, size codes, checksum pair, vectors), with an
// optional 512-byte copier header in front.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

enum class RomMap { LoRom, HiRom };

// Offsets of the internal header inside the image (no copier header).
constexpr uint32_t kLoRomHeaderOffset = 0x7FC0;
constexpr uint32_t kHiRomHeaderOffset = 0xFFC0;

// Header fields; defaults give a plain ROM-only board that scores well.
struct RomHeaderSpec {
  std::string title = "ZV TEST ROM";  // padded with spaces (or cut) to 21 bytes
  int map_mode = -1;                  // -1: $20 for LoROM, $21 for HiROM
  uint8_t cart_type = 0x00;           // chipset byte: coprocessor << 4 | chipset
  int rom_size_code = -1;             // -1: smallest n with 1024 << n >= image size
  uint8_t ram_size_code = 0;          // battery RAM is 1024 << n bytes (0 with cart_type 0)
  uint8_t region = 0x01;
  uint8_t developer = 0x00;           // $33 announces the extended header
  uint8_t version = 0x00;
  bool fix_checksum = true;           // false: write checksum/complement as given
  uint16_t checksum = 0x0000;
  uint16_t complement = 0xFFFF;
  // Vectors (bank $00 addresses). Native mode:
  uint16_t native_cop = 0x8000, native_brk = 0x8000, native_abort = 0x8000;
  uint16_t native_nmi = 0x8000, native_irq = 0x8000;
  // Emulation mode:
  uint16_t emu_cop = 0x8000, emu_abort = 0x8000, emu_nmi = 0x8000;
  uint16_t reset = 0x8000, emu_irq = 0x8000;
  // Extended header (written when developer is $33, or chipset_subtype_only).
  std::string maker_code = "ZV";      // 2 bytes
  std::string game_code = "ZTST";     // 4 bytes
  uint8_t flash_size_code = 0, expansion_ram_code = 0, special_version = 0;
  uint8_t chipset_subtype = 0;
  bool chipset_subtype_only = false;  // write just the subtype byte (title's 21st byte then 0)
};

// The header of a CX4 board: LoROM, the chipset byte $F3 and the extended header's
// subtype $10.
inline RomHeaderSpec cx4_header_spec() {
  RomHeaderSpec spec;
  spec.cart_type = 0xF3;
  spec.map_mode = 0x20;
  spec.developer = 0x33;
  spec.chipset_subtype = 0x10;
  return spec;
}

struct RomBuilder {
  RomMap map;
  std::vector<uint8_t> image;  // the ROM itself, without any copier header

  // size must be a multiple of 32 KiB; every byte starts as fill.
  RomBuilder(RomMap map, uint32_t size, uint8_t fill = 0xFF);

  // Image offset of a CPU address in the board's ROM area (LoROM banks
  // $00-$7D/$80-$FF at $8000-$FFFF; HiROM banks $C0-$FF, or $00-$3F/$80-$BF at
  // $8000-$FFFF). The offset is taken modulo the image size.
  uint32_t offset_of(uint32_t cpu_address) const;
  uint32_t header_offset() const;

  RomBuilder& fill(uint32_t offset, uint32_t count, uint8_t value);
  RomBuilder& place(uint32_t cpu_address, const std::vector<uint8_t>& bytes);
  RomBuilder& place_at_offset(uint32_t offset, const std::vector<uint8_t>& bytes);
  RomBuilder& put8(uint32_t cpu_address, uint8_t value);
  RomBuilder& put16(uint32_t cpu_address, uint16_t value);

  // Writes the header at header_offset() (or at `offset` when given, e.g. to
  // put a LoROM-style header into a HiROM-sized image). With fix_checksum the
  // checksum pair is computed over the finished image: call it last.
  RomBuilder& header(const RomHeaderSpec& spec, int offset = -1);

  // The file bytes: the image, with a 512-byte zero copier header in front
  // when asked for.
  std::vector<uint8_t> build(bool copier_header = false) const;
};

// Sum of the image bytes in 16 bits, over the image mirrored up to a power of
// two the way the cartridge loader mirrors it.
uint16_t rom_checksum(const std::vector<uint8_t>& image);

// Writes bytes to a file; false on failure.
bool write_rom_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace zvtest
