// The interpreter runs the public 65816 instruction-test ROMs on a minimal LoROM
// console stand-in (ROM, WRAM, the VRAM port, general DMA, NMI at a fixed cycle
// interval) and the text they leave on BG1 is read back from VRAM: every
// addressing mode of the tested instructions must report PASS and the ROM must
// reach its final screen (the one in the reference picture beside it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "tests/support/support.h"

namespace {

// Plays the machine around the CPU under test and compares what it draws with a table. The
// interpreter calls console_read and console_write with a RomConsole as the user pointer; they
// decode bank and offset, pass port writes to console_bwrite, and start console_dma on a write to
// $420B, which moves its bytes through console_read and console_bwrite. The test loop runs a fixed
// number of steps, counts cycles to raise the NMI flag, and then has screen_text turn VRAM into
// lines. The ROM image must be in place before the first ROM read, since the mapping takes a
// remainder by its size.
struct RomConsole {
  std::vector<u8> rom;
  std::vector<u8> wram = std::vector<u8>(0x20000);
  std::vector<u8> sram = std::vector<u8>(0x8000);
  std::vector<u16> vram = std::vector<u16>(0x8000);
  u16 vaddr = 0;
  u8 vmain = 0, bg1sc = 0, nmitimen = 0, rdnmi = 0, hvbjoy = 0;
  u32 wram_port = 0;
  u8 dma[8][16] = {};
};

void console_bwrite(RomConsole* m, u8 reg, u8 v);
u8 console_read(void* user, u32 a);

// Bit 7 of vmain picks the data port whose write moves the address: 0 for $2118, 1 for $2119. With
// vmain = $80, a low byte then a high byte fill one VRAM word before the address goes up by 1.
void vram_step(RomConsole* m, bool high) {
  static const int kInc[4] = {1, 32, 128, 128};
  if (((m->vmain >> 7) & 1) == (high ? 1 : 0)) m->vaddr = (u16)(m->vaddr + kInc[m->vmain & 3]);
}

void console_dma(RomConsole* m, u8 channels) {
  // Port offsets for successive bytes of a unit, indexed by transfer mode. Mode 1 with d[1] = $18
  // sends bytes to $2118, $2119, $2118, $2119, which fills VRAM words.
  static const int kPattern[8][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
                                     {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}};
  for (int ch = 0; ch < 8; ch++) {
    if (!(channels & (1 << ch))) continue;
    u8* d = m->dma[ch];
    u16 a = (u16)(d[2] | (d[3] << 8));
    u32 n = d[5] | (d[6] << 8);
    // A count of zero means the full 65536 bytes.
    if (!n) n = 0x10000;
    for (u32 k = 0; k < n; k++) {
      u8 breg = (u8)(d[1] + kPattern[d[0] & 7][k & 3]);
      u32 src = ((u32)d[4] << 16) | a;
      // Bit 7 selects port-to-memory, for which no byte is moved; the address still steps.
      if (!(d[0] & 0x80)) console_bwrite(m, breg, console_read(m, src));
      // Bit 3 holds the source address, which suits fills from one byte; bit 4 makes it count
      // down. The cast keeps it inside the bank in d[4].
      if (!(d[0] & 0x08)) a = (u16)((d[0] & 0x10) ? a - 1 : a + 1);
    }
    // The end address and a zero count stay in the registers, so a later transfer that sets just a
    // new count continues where this one stopped.
    d[2] = (u8)a;
    d[3] = (u8)(a >> 8);
    d[5] = d[6] = 0;
  }
}

void console_bwrite(RomConsole* m, u8 reg, u8 v) {
  switch (reg) {
    case 0x07: m->bg1sc = v; break;
    case 0x15: m->vmain = v; break;
    case 0x16: m->vaddr = (u16)((m->vaddr & 0xFF00) | v); break;
    case 0x17: m->vaddr = (u16)((m->vaddr & 0x00FF) | (v << 8)); break;
    case 0x18:
      // The address register keeps 16 bits while VRAM has $8000 words, so bit 15 is dropped on use
      // and the upper half mirrors the lower.
      m->vram[m->vaddr & 0x7FFF] = (u16)((m->vram[m->vaddr & 0x7FFF] & 0xFF00) | v);
      vram_step(m, false);
      break;
    case 0x19:
      m->vram[m->vaddr & 0x7FFF] = (u16)((m->vram[m->vaddr & 0x7FFF] & 0x00FF) | (v << 8));
      vram_step(m, true);
      break;
    // The port address is 17 bits wide. It is masked on use because the increment can carry past
    // $1FFFF.
    case 0x80: m->wram[m->wram_port++ & 0x1FFFF] = v; break;
    case 0x81: m->wram_port = (m->wram_port & 0x1FF00) | v; break;
    case 0x82: m->wram_port = (m->wram_port & 0x100FF) | (v << 8); break;
    case 0x83: m->wram_port = (m->wram_port & 0x0FFFF) | ((v & 1) << 16); break;
  }
}

u8 console_read(void* user, u32 a) {
  RomConsole* m = static_cast<RomConsole*>(user);
  u8 bank = (u8)(a >> 16), b = bank & 0x7F;
  u16 off = (u16)a;
  // This test must come first: the upper halves of banks $7E and $7F would otherwise be taken for
  // ROM.
  if (bank == 0x7E || bank == 0x7F) return m->wram[a - 0x7E0000];
  // Each bank shows 32 KiB of ROM, so $01:8000 is image offset $8000. Bit 7 of the bank is
  // ignored, and the remainder mirrors a small image.
  if (off >= 0x8000) return m->rom[((size_t)b * 0x8000 + (off - 0x8000)) % m->rom.size()];
  if (b < 0x40 && off < 0x2000) return m->wram[off];
  if (b >= 0x70) return m->sram[off & 0x7FFF];
  if (b >= 0x40) return 0;
  if (off == 0x4210) {  // NMI flag, CPU version 2; bits 4-6 are open bus (the $42 of the address)
    u8 r = (u8)(m->rdnmi | 0x02 | (0x42 & 0x70));
    // Reading acknowledges the flag: the first read after a frame gives $C2, the next $42.
    m->rdnmi = 0;
    return r;
  }
  if (off == 0x4212) return m->hvbjoy ^= 0x80;  // vertical blank comes and goes
  if (off == 0x2180) return m->wram[m->wram_port++ & 0x1FFFF];
  if (off >= 0x4300 && off < 0x4380) return m->dma[(off >> 4) & 7][off & 15];
  return 0;
}

void console_write(void* user, u32 a, u8 v) {
  RomConsole* m = static_cast<RomConsole*>(user);
  u8 bank = (u8)(a >> 16), b = bank & 0x7F;
  u16 off = (u16)a;
  if (bank == 0x7E || bank == 0x7F) {
    m->wram[a - 0x7E0000] = v;
  } else if (off >= 0x8000 || b >= 0x40) {
    // Writes to ROM fall in here and are dropped.
    if (b >= 0x70 && off < 0x8000) m->sram[off] = v;
  } else if (off < 0x2000) {
    m->wram[off] = v;
  } else if (off >= 0x2100 && off < 0x2200) {
    console_bwrite(m, (u8)off, v);
  } else if (off == 0x4200) {
    m->nmitimen = v;
  } else if (off == 0x420B) {
    console_dma(m, v);
  } else if (off >= 0x4300 && off < 0x4380) {
    m->dma[(off >> 4) & 7][off & 15] = v;
  }
}

// BG1's 32x28 tilemap as text (the ROMs' font is in ASCII order), one line per row,
// with runs of spaces collapsed.
std::vector<std::string> screen_text(const RomConsole& m) {
  std::vector<std::string> lines;
  // Bits 2-7 give the map's word address in steps of $400, so a register value of $04 starts it at
  // word $0400.
  u32 base = (u32)(m.bg1sc & 0xFC) << 8;
  for (int y = 0; y < 28; y++) {
    std::string raw;
    for (int x = 0; x < 32; x++) {
      // The low ten bits are the tile number; palette, priority and flip bits are masked off.
      int t = m.vram[(base + y * 32 + x) & 0x7FFF] & 0x3FF;
      raw += (t >= 32 && t < 127) ? (char)t : ' ';
    }
    std::string line;
    // A space is kept only after a non-space character, so "  A   B " becomes "A B" once the tail
    // is trimmed.
    for (char ch : raw)
      if (ch != ' ' || (!line.empty() && line.back() != ' ')) line += ch;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct RomCase {
  const char* name;
  const char* opcode_line;  // the last instruction tested, where the screen names it
  int passes;
  const char* last_row;
};

const RomCase kRoms[] = {
      {"CPUADC", "ADC (sr,S),Y (Opcode: $73)", 8, "BCD,16 $9999 1100 PASS"},
      {"CPUAND", "AND (sr,S),Y (Opcode: $33)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUASL", "ASL dp,X (Opcode: $16)", 4, "BIN,16 $FFFE 1000 PASS"},
      {"CPUBIT", "TSB dp (Opcode: $04)", 4, "BIN,16 $FFFF 0000 PASS"},
      {"CPUBRA", "", 10, "BRL $82 0000 PASS"},
      {"CPUCMP", "CPY dp (Opcode: $C4)", 4, "BIN,16 $FFFF 1001 PASS"},
      {"CPUDEC", "DEY (Opcode: $88)", 4, "BIN,16 $8000 1000 PASS"},
      {"CPUEOR", "EOR (sr,S),Y (Opcode: $53)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUINC", "INY (Opcode: $C8)", 4, "BIN,16 $8000 1000 PASS"},
      {"CPUJMP", "", 8, "JSR/JSL long $22 PASS"},
      {"CPULDR", "LDY dp,X (Opcode: $B4)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPULSR", "LSR dp,X (Opcode: $56)", 4, "BIN,16 $7FFF 0000 PASS"},
      {"CPUMOV", "MVP src,dest (Opcode: $44)", 4, "$5758596061626364 PASS"},
      {"CPUMSC", "", 7, "STP $DB 0000 PASS"},
      {"CPUORA", "ORA (sr,S),Y (Opcode: $13)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUPHL", "PLY (Opcode: $7A)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUPSR", "", 9, "SEP $E2 111111 PASS"},
      {"CPURET", "", 3, "RTS $60 0000 PASS"},
      {"CPUROL", "ROL dp,X (Opcode: $36)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUROR", "ROR dp,X (Opcode: $76)", 4, "BIN,16 $FFFF 1000 PASS"},
      {"CPUSBC", "SBC (sr,S),Y (Opcode: $F3)", 8, "BCD,16 $9999 1000 PASS"},
      {"CPUSTR", "STZ dp,X (Opcode: $74)", 2, "BIN,16 $0000 0000 PASS"},
      {"CPUTRN", "XCE (Opcode: $FB)", 3, "M16,X16 $FFFF 0001 PASS"},
};

class Interp816RomTest : public ::testing::TestWithParam<RomCase> {};

TEST_P(Interp816RomTest, EveryModeReportsPass) {
  const RomCase& k = GetParam();
  std::string path = zvtest::testdata_dir() + "/roms/" + k.name + ".sfc";
  std::vector<u8> image = zvtest::read_file(path);
  if (image.empty()) GTEST_SKIP() << "test ROM " << path << " is absent";
  RomConsole m;
  m.rom = image;
  Interp816* cpu = interp816_init(&m, console_read, console_write);
  ASSERT_NE(cpu, nullptr);
  cpu->brk_report = 0;  // the miscellaneous test runs BRK on purpose
  interp816_reset(cpu);
  // The miscellaneous test ends in STP and asks for a reset to report it.
  bool reset_done = false;
  u64 cycles = 0, next_frame = 60000;
  // The loop does not stop early, so the step count must be enough for the slowest ROM to finish
  // its screen.
  for (int step = 0; step < 3000000; step++) {
    cycles += (u64)interp816_runOpcode(cpu);
    if (cycles >= next_frame) {
      next_frame += 60000;
      // The flag is raised even with NMI disabled, because a ROM may poll $4210 instead of taking
      // the interrupt.
      m.rdnmi = 0x80;
      if (m.nmitimen & 0x80) cpu->nmi_pending = 1;
    }
    if (cpu->stopped && !reset_done) {
      reset_done = true;
      interp816_reset(cpu);
    }
  }
  interp816_free(cpu);

  std::vector<std::string> lines = screen_text(m);
  std::string screen, last_pass;
  int passes = 0;
  for (const std::string& l : lines) {
    screen += l + "\n";
    // Rows are counted, not occurrences, and the last match in screen order is compared whole.
    if (l.find("PASS") != std::string::npos) {
      passes++;
      last_pass = l;
    }
  }
  SCOPED_TRACE(screen);
  EXPECT_EQ(screen.find("FAIL"), std::string::npos);
  EXPECT_EQ(passes, k.passes);
  EXPECT_EQ(last_pass, k.last_row);
  if (k.opcode_line[0]) {
    EXPECT_NE(screen.find(k.opcode_line), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(TestRoms, Interp816RomTest, ::testing::ValuesIn(kRoms),
                         [](const ::testing::TestParamInfo<RomCase>& info) { return std::string(info.param.name); });

}  // namespace
