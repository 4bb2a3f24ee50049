// Byte-by-byte builder of LoROM and HiROM test images.
#include "tests/support/rom_builder.h"

#include <cstdio>
#include <stdexcept>

namespace zvtest {

// Keeps a flat ROM image that the placing calls edit through wrapped offsets, either given
// directly or translated from CPU addresses by offset_of. The header goes in after the contents,
// since its checksum covers the bytes present at that moment, and build then copies the result
// out. An empty image is refused because the offsets are taken modulo its size.
RomBuilder::RomBuilder(RomMap m, uint32_t size, uint8_t fill_byte) : map(m) {
  if (size == 0 || size % 0x8000 != 0) throw std::invalid_argument("ROM size must be a multiple of 32 KiB");
  image.assign(size, fill_byte);
}

// LoROM packs 32 KiB per bank and HiROM 64 KiB: $018000 gives 0x8000 on LoROM, and $C10000 gives
// 0x10000 on HiROM. The bank masks drop the mirror bits, so $808000 and $008000 name the same
// byte.
uint32_t RomBuilder::offset_of(uint32_t cpu_address) const {
  uint32_t bank = (cpu_address >> 16) & 0xFF;
  uint32_t addr = cpu_address & 0xFFFF;
  uint32_t off;
  if (map == RomMap::LoRom)
    off = (bank & 0x7F) * 0x8000 + (addr & 0x7FFF);
  else
    off = (bank & 0x3F) * 0x10000 + addr;
  return off % image.size();
}

uint32_t RomBuilder::header_offset() const {
  return map == RomMap::LoRom ? kLoRomHeaderOffset : kHiRomHeaderOffset;
}

// A run past the end of the image continues at its start.
RomBuilder& RomBuilder::fill(uint32_t offset, uint32_t count, uint8_t value) {
  for (uint32_t i = 0; i < count; i++) image[(offset + i) % image.size()] = value;
  return *this;
}

RomBuilder& RomBuilder::place_at_offset(uint32_t offset, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) image[(offset + i) % image.size()] = bytes[i];
  return *this;
}

RomBuilder& RomBuilder::place(uint32_t cpu_address, const std::vector<uint8_t>& bytes) {
  // Byte by byte so that a block crossing a LoROM bank boundary continues in
  // the next bank's ROM half, as the CPU would see it.
  for (size_t i = 0; i < bytes.size(); i++) {
    uint32_t a = cpu_address + (uint32_t)i;
    if (map == RomMap::LoRom && (cpu_address & 0x8000) && !(a & 0x8000)) a |= 0x8000;
    image[offset_of(a)] = bytes[i];
  }
  return *this;
}

RomBuilder& RomBuilder::put8(uint32_t cpu_address, uint8_t value) {
  image[offset_of(cpu_address)] = value;
  return *this;
}

RomBuilder& RomBuilder::put16(uint32_t cpu_address, uint16_t value) {
  put8(cpu_address, value & 0xFF);
  // The high byte's address wraps inside the bank, where place would go on into the next: on LoROM
  // a word at $00FFFF puts its high byte at image offset 0.
  put8((cpu_address & 0xFF0000) | ((cpu_address + 1) & 0xFFFF), value >> 8);
  return *this;
}

static void put_le16(std::vector<uint8_t>& v, uint32_t at, uint16_t value) {
  v[at] = value & 0xFF;
  v[at + 1] = value >> 8;
}

RomBuilder& RomBuilder::header(const RomHeaderSpec& spec, int offset) {
  uint32_t p = offset < 0 ? header_offset() : (uint32_t)offset;
  // The 16 bytes before p hold the extended header and the 64 from p the title, fields and
  // vectors; put_le16 does no wrapping of its own.
  if (p < 16 || p + 64 > image.size()) throw std::out_of_range("header outside the image");
  std::vector<uint8_t>& v = image;
  for (int i = 0; i < 21; i++) v[p + i] = i < (int)spec.title.size() ? (uint8_t)spec.title[i] : ' ';
  int map_mode = spec.map_mode >= 0 ? spec.map_mode : (map == RomMap::LoRom ? 0x20 : 0x21);
  v[p + 21] = (uint8_t)map_mode;
  v[p + 22] = spec.cart_type;
  int rom_code = spec.rom_size_code;
  if (rom_code < 0) {
    // A 1 MiB image gets code 10, and 96 KiB is rounded up to 128 KiB, code 7.
    rom_code = 0;
    while ((1024u << rom_code) < image.size()) rom_code++;
  }
  v[p + 23] = (uint8_t)rom_code;
  v[p + 24] = spec.ram_size_code;
  v[p + 25] = spec.region;
  v[p + 26] = spec.developer;
  v[p + 27] = spec.version;
  if (spec.developer == 0x33) {
    for (int i = 0; i < 2; i++) v[p - 16 + i] = i < (int)spec.maker_code.size() ? spec.maker_code[i] : ' ';
    for (int i = 0; i < 4; i++) v[p - 14 + i] = i < (int)spec.game_code.size() ? spec.game_code[i] : ' ';
    for (int i = 0; i < 6; i++) v[p - 10 + i] = 0;
    v[p - 4] = spec.flash_size_code;
    v[p - 3] = spec.expansion_ram_code;
    v[p - 2] = spec.special_version;
    v[p - 1] = spec.chipset_subtype;
  } else if (spec.chipset_subtype_only) {
    // This overwrites the title's last byte, so it has to come after the title loop.
    v[p + 20] = 0;
    v[p - 1] = spec.chipset_subtype;
  }
  // Vectors: native at p+$24.., emulation at p+$34..
  put_le16(v, p + 0x24, spec.native_cop);
  put_le16(v, p + 0x26, spec.native_brk);
  put_le16(v, p + 0x28, spec.native_abort);
  put_le16(v, p + 0x2A, spec.native_nmi);
  put_le16(v, p + 0x2C, 0);
  put_le16(v, p + 0x2E, spec.native_irq);
  put_le16(v, p + 0x34, spec.emu_cop);
  put_le16(v, p + 0x36, 0);
  put_le16(v, p + 0x38, spec.emu_abort);
  put_le16(v, p + 0x3A, spec.emu_nmi);
  put_le16(v, p + 0x3C, spec.reset);
  put_le16(v, p + 0x3E, spec.emu_irq);
  if (spec.fix_checksum) {
    // With checksum $0000 and complement $FFFF the four bytes sum to the same
    // $1FE as any valid pair, so the sum taken now is the final checksum.
    put_le16(v, p + 28, 0xFFFF);
    put_le16(v, p + 30, 0x0000);
    // Everything else in the header must be written by now. A sum of $1234 gives complement $EDCB,
    // and $12 + $34 + $ED + $CB is again $1FE.
    uint16_t sum = rom_checksum(v);
    put_le16(v, p + 28, (uint16_t)~sum);
    put_le16(v, p + 30, sum);
  } else {
    put_le16(v, p + 28, spec.complement);
    put_le16(v, p + 30, spec.checksum);
  }
  return *this;
}

std::vector<uint8_t> RomBuilder::build(bool copier_header) const {
  std::vector<uint8_t> out;
  if (copier_header) out.assign(512, 0);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

// Pads a copy to a power of two by repeating its tail, then adds the bytes modulo 65536. The
// caller's image stays unchanged.
uint16_t rom_checksum(const std::vector<uint8_t>& image) {
  uint64_t size = 1;
  while (size < image.size()) size <<= 1;
  std::vector<uint8_t> m(image);
  m.resize(size);
  uint64_t filled = image.size();
  // Each pass repeats the last b bytes when that bit is set in the filled length, and the carry
  // moves on to larger blocks. Five 32 KiB units grow to six by repeating the fifth, then to eight
  // by repeating the last two.
  for (uint64_t b = 1; filled < size && b < size; b <<= 1) {
    if (filled & b) {
      for (uint64_t i = 0; i < b; i++) m[filled + i] = m[filled - b + i];
      filled += b;
    }
  }
  uint16_t sum = 0;
  for (uint8_t byte : m) sum = (uint16_t)(sum + byte);
  return sum;
}

bool write_rom_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first so that the file is closed even after a short write, and its result counts
  // because buffered data may fail to reach the file only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace zvtest
