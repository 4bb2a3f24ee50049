// Frame dumps and state dumps: which files appear, and their exact bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/diag/audio_trace.h"
#include "host/diag/frame_dump.h"
#include "host/diag/state_dump.h"
#include "runtime/frame.h"
#include "base/le_bytes.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/host/host_scratch.h"

using zvtest::InDir;
using zvtest::Json;
using zvtest::read_text;
using zvtest::ScratchDir;

namespace {

// Sets or clears the frame-dump switches for one test.
struct DumpEnv {
  // A null argument leaves that switch unset. The tests build this object before FrameDump_Init,
  // so the switches are in place when it runs.
  DumpEnv(const char* start, const char* end, const char* pixels, const char* video) {
    apply(start, end, pixels, video);
  }
  // Clears the four switches and the frame callback, so that frames run by a later test do not
  // reach the dumper.
  ~DumpEnv() {
    apply(nullptr, nullptr, nullptr, nullptr);
    rtl_set_frame_dump_callback(nullptr);
  }
  // Writes all four switches on each call, with null meaning unset, so a value left in the
  // environment cannot leak into a test.
  static void apply(const char* start, const char* end, const char* pixels, const char* video) {
    set("OSTRELVANE_FRAMEDUMP_START", start);
    set("OSTRELVANE_FRAMEDUMP_END", end);
    set("OSTRELVANE_FRAMEDUMP_PIXELS", pixels);
    set("OSTRELVANE_FRAMEDUMP_VIDEO", video);
  }
  static void set(const char* name, const char* v) {
    if (v)
      setenv(name, v, 1);
    else
      unsetenv(name);
  }
};

// Turns file text into unsigned bytes so that it can be compared directly with a RAM vector.
std::vector<u8> bytes_of(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }

// The header fields of a 54-byte BMP header, as written into the file.
void expect_bmp_header(const std::string& file, u32 width, i32 height, u16 bpp, u32 image) {
  // A failed ASSERT leaves this helper but not the calling test; it keeps the reads below inside
  // the file.
  ASSERT_GE(file.size(), 54u);
  const u8* h = (const u8*)file.data();
  EXPECT_EQ(std::string(file.data(), 2), "BM");
  // The size field covers headers and pixels: an image of 24 bytes gives 78.
  EXPECT_EQ(le_get32(h + 2), 54 + image);
  EXPECT_EQ(le_get32(h + 6), 0u);
  // Pixels start after the 14-byte file header and the 40-byte info header, 54 bytes in.
  EXPECT_EQ(le_get32(h + 10), 54u);
  EXPECT_EQ(le_get32(h + 14), 40u);
  EXPECT_EQ(le_get32(h + 18), width);
  // The height is signed: negative means the rows run top to bottom, positive means bottom to top.
  EXPECT_EQ((i32)le_get32(h + 22), height);
  EXPECT_EQ(le_get16(h + 26), 1);
  EXPECT_EQ(le_get16(h + 28), bpp);
  // Zero in the compression field means plain, uncompressed pixels.
  EXPECT_EQ(le_get32(h + 30), 0u);
  EXPECT_EQ(le_get32(h + 34), image);
  for (int i = 38; i < 54; i++) EXPECT_EQ(h[i], 0) << i;
  EXPECT_EQ(file.size(), 54u + image);
}

}  // namespace

TEST(FrameDump, OnlyFramesInTheRangeLeaveFiles) {
  ScratchDir dir;
  // The end is given in hexadecimal to show that both notations are read: 0xC is 12, and the range
  // includes both ends.
  DumpEnv env("10", "0xC", nullptr, nullptr);
  // The test creates neither of these nested folders, so FrameDump_Init has to make them.
  std::string out = dir / "dumps/run1";
  testing::internal::CaptureStderr();
  FrameDump_Init(out.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "framedump: writing to '" + out + "' frames 10..12\n");
  std::vector<u8> wram(131072);
  for (size_t i = 0; i < wram.size(); i++) wram[i] = (u8)(i * 7);
  // Frames run from two before the range to two after it, so both edges are crossed.
  for (int f = 8; f <= 14; f++) {
    // The frame number in byte 0 makes each dump differ, which ties a file's contents to its own
    // frame.
    wram[0] = (u8)f;
    framedump_callback(f, wram.data());
    u32 px = 0;
    FrameDump_Present((u32)f, &px, 4, 1, 1);  // pixel dumps are off
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(out)) files.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"frame_000010.json", "frame_000010_wram.bin", "frame_000011.json",
                                             "frame_000011_wram.bin", "frame_000012.json", "frame_000012_wram.bin"}));
  // The loop left 14 in byte 0; putting 11 back rebuilds the RAM as it was for frame 11, for both
  // the checksum and the byte comparison.
  wram[0] = 11;
  char expect[160];
  snprintf(expect, sizeof expect, "{\n  \"frame\": 11,\n  \"wram_size\": 131072,\n  \"crc32_wram\": \"0x%08X\"\n}\n",
           (u32)crc32(0, wram.data(), (uInt)wram.size()));
  EXPECT_EQ(read_text(out + "/frame_000011.json"), expect);
  EXPECT_EQ(bytes_of(read_text(out + "/frame_000011_wram.bin")), wram);
}

TEST(FrameDump, PicturesNeedPixelDumpsAndSaneGeometry) {
  ScratchDir dir;
  // No range is set here, and frame 1 must still be written.
  DumpEnv env(nullptr, nullptr, "1", nullptr);
  FrameDump_Init(dir.path.c_str());
  // Two rows of three pixels, each row padded to five.
  std::vector<u32> px = {0x11223344, 0x55667788, 0x99AABBCC, 0xDEAD, 0xBEEF,
                         0x01020304, 0x05060708, 0x090A0B0C, 0xDEAD, 0xBEEF};
  // Each refused case breaks one condition and has its own frame number, so a file that appears by
  // mistake points to its case.
  struct Case {
    u32 frame;
    const u32* pixels;
    u64 pitch;
    int width, height;
    bool written;
  };
  // A row of 3 pixels needs 12 bytes, so a pitch of 11 is one short. The pitch of 1 << 20 is ample
  // for 16385 pixels, leaving the width as the cause. The 16385-row case must be refused before
  // any pixel is read, since the buffer holds two rows.
  const Case cases[] = {
      {1, px.data(), 20, 3, 2, true},  {2, px.data(), 11, 3, 2, false},    {3, nullptr, 20, 3, 2, false},
      {4, px.data(), 20, 0, 2, false}, {5, px.data(), 20, 3, 0, false},    {6, px.data(), 1 << 20, 16385, 1, false},
      {7, px.data(), 20, 3, 16385, false},
  };
  for (const Case& c : cases) {
    FrameDump_Present(c.frame, c.pixels, c.pitch, c.width, c.height);
    char name[32];
    snprintf(name, sizeof name, "frame_%06u.bmp", c.frame);
    EXPECT_EQ(std::filesystem::exists(dir / name), c.written) << name;
  }
  std::string bmp = read_text(dir / "frame_000001.bmp");
  // Three pixels of 4 bytes in two rows make 24 bytes, stored top-down, hence the height of -2.
  expect_bmp_header(bmp, 3, -2, 32, 24);
  EXPECT_EQ(std::memcmp(bmp.data() + 54, &px[0], 12), 0);
  // The second row follows at 54 + 12 = 66 and comes from px[5], so the two padding pixels are not
  // in the file.
  EXPECT_EQ(std::memcmp(bmp.data() + 66, &px[5], 12), 0);

  // The values and array positions below differ from one another, so a swapped field or a shifted
  // index shows in the JSON text.
  Ppu* ppu = ppu_init();
  ppu->bgmode = 1;
  ppu->bg12nba = 0x21;
  // The two bytes are joined with this one on top: 0x4321 is the 17185 expected as
  // bg_tile_address.
  ppu->bg34nba = 0x43;
  ppu->bgsc[0] = 0x70;
  ppu->bg_hofs[1] = 300;
  ppu->bg_vofs[3] = 5;
  ppu->tm = 0x17;
  ppu->ts = 0x02;
  ppu->tmw = 1;
  ppu->tsw = 2;
  ppu->cgadsub = 0x81;
  ppu->cgwsel = 0x02;
  ppu->fixed_color = 0x7FFF;
  ppu->w12sel = 0x03;
  // The window selectors share one number: 0x20 shifted left by 16 plus w12sel's 3 gives 2097155.
  ppu->wobjsel = 0x20;
  ppu->wh[2] = 9;
  // Word 1 lands at bytes 2 and 3 of the file, low byte first; likewise the last palette word
  // starts at byte 510.
  ppu->vram[1] = 0xBEEF;
  ppu->cgram[255] = 0x1234;
  FrameDump_Ppu(1, ppu);  // the video switch is off
  EXPECT_FALSE(std::filesystem::exists(dir / "frame_000001_vram.bin"));
  // The switch is set after FrameDump_Init and must still take effect, so it cannot be read just
  // once at start-up.
  DumpEnv::set("OSTRELVANE_FRAMEDUMP_VIDEO", "1");
  FrameDump_Ppu(1, ppu);
  std::string vram = read_text(dir / "frame_000001_vram.bin"), cgram = read_text(dir / "frame_000001_cgram.bin");
  // 32768 words of video memory and 256 palette words, two bytes each. These are ASSERTs because
  // the checks below index into the strings.
  ASSERT_EQ(vram.size(), 65536u);
  ASSERT_EQ(cgram.size(), 512u);
  EXPECT_EQ((u8)vram[2], 0xEF);
  EXPECT_EQ((u8)vram[3], 0xBE);
  EXPECT_EQ((u8)cgram[510], 0x34);
  EXPECT_EQ(read_text(dir / "frame_000001_ppu.json"),
            "{\"frame\":1,\"bgmode\":1,\"bg_tile_address\":17185,\"bg_maps\":[112,0,0,0],\"hscroll\":[0,300,0,0],"
            "\"vscroll\":[0,0,0,5],\"screen_enabled\":[23,2],\"screen_windowed\":[1,2],\"cgadsub\":129,\"cgwsel\":2,"
            "\"fixed_color\":32767,\"windowsel\":2097155,\"window_positions\":[0,0,9,0]}\n");
  ppu_free(ppu);
}

namespace {

// The RAM is declared before the console that points to it, so it exists when snes_init gets it
// and is still there when the destructor calls snes_free.
struct Console {
  std::vector<u8> wram = std::vector<u8>(131072);
  Snes* snes = nullptr;
  Console() {
    // Each 256-byte page holds its own page number modulo 256, so a dump taken from a wrong offset
    // would differ.
    for (size_t i = 0; i < wram.size(); i++) wram[i] = (u8)(i >> 8);
    snes = snes_init(wram.data());
  }
  ~Console() { snes_free(snes); }
};

// Suffixes expected even when there are no pixels and no cartridge RAM.
const char* const kAlwaysWritten[] = {".wram.bin", ".regs.json", ".ppuw.tsv", ".dma.tsv", ".apu.tsv", ".info.json"};

}  // namespace

TEST(StateDump, WritesTheWholeSetWithExactPictures) {
  ScratchDir dir;
  Console console;
  // Empties the trace, which is shared across tests, before the one port write that the .apu.tsv
  // check looks for.
  audio_trace_reset_for_tests();
  audio_trace_on_cpu_port_write(1, 0x5A);
  console.snes->ppu->inidisp = 0x0F;
  // A negative value shows whether the sign survives: it must be read back as -2, not 65534.
  console.snes->ppu->m7a = -2;
  console.snes->dma->channels[3].aBank = 0x7E;
  console.snes->cart->ram = (u8*)calloc(1, 2048);  // freed with the cartridge
  // The size is set along with the pointer; it must come back as sram_size in the info file.
  console.snes->cart->ramSize = 2048;
  console.snes->cart->ram[5] = 0x99;
  // Two rows of 256 pixels, rows 300 pixels apart, the picture 7 pixels in.
  std::vector<u32> fb(7 + 300 + 256);
  // The first row is a gradient and the second a flat colour with another top byte, so swapped
  // rows or a wrong channel order become visible. Row two starts at 7 + 300 = 307.
  for (int x = 0; x < 256; x++) {
    fb[7 + x] = 0x00010203u + (u32)x;
    fb[307 + x] = 0xFF405060u;
  }
  // The pitch is in bytes, 300 pixels times 4 = 1200, while the offset of 7 is in pixels. The
  // buffer ends right after the second row's 256 pixels, so a full last stride may not be read.
  ASSERT_EQ(snes_state_dump(dir.path.c_str(), "snap", fb.data(), 1200, 7, 2, 42), 0);

  std::vector<std::string> expect = {"snap.apu.tsv",  "snap.cgram.bin", "snap.dma.tsv",  "snap.fb.bgrx",
                                     "snap.fb.bmp",   "snap.info.json", "snap.oam.bin",  "snap.ppuw.tsv",
                                     "snap.regs.json", "snap.sram.bin", "snap.vram.bin", "snap.wram.bin"};
  EXPECT_EQ(dir.files(), expect);
  EXPECT_EQ(read_text(dir / "snap.vram.bin").size(), 65536u);
  // The sprite table is 512 bytes plus a 32-byte high table.
  EXPECT_EQ(read_text(dir / "snap.oam.bin").size(), 544u);
  EXPECT_EQ(bytes_of(read_text(dir / "snap.wram.bin")), console.wram);
  EXPECT_EQ((u8)read_text(dir / "snap.sram.bin")[5], 0x99);

  std::string raw = read_text(dir / "snap.fb.bgrx");
  // Two rows of 256 four-byte pixels, packed without the gap between rows.
  ASSERT_EQ(raw.size(), 2048u);
  EXPECT_EQ(std::memcmp(raw.data(), &fb[7], 1024), 0);
  EXPECT_EQ(std::memcmp(raw.data() + 1024, &fb[307], 1024), 0);
  std::string bmp = read_text(dir / "snap.fb.bmp");
  // Three bytes per pixel give rows of 768 bytes, already a multiple of 4, so no row padding is
  // needed: 2 * 768 = 1536.
  expect_bmp_header(bmp, 256, 2, 24, 1536);
  // Bottom-up: the file's first row is the picture's last; blue, green, red.
  EXPECT_EQ(bmp.substr(54, 3), "\x60\x50\x40");
  // Pixel 0 is 0x00010203, stored as 03 02 01 with its top byte dropped; pixel 1 is one higher in
  // blue, 04 02 01.
  EXPECT_EQ(bmp.substr(54 + 768, 6), std::string("\x03\x02\x01\x04\x02\x01", 6));

  Json regs, info;
  // ASSERT, because the lookups below dereference what get returns.
  ASSERT_TRUE(zvtest::parse_json_file(dir / "snap.regs.json", &regs));
  EXPECT_EQ(regs.get("frame")->as_int(), 42);
  EXPECT_EQ(regs.get("inidisp")->as_int(), 15);
  EXPECT_EQ((*regs.get("m7matrix"))[0].as_int(), -2);
  ASSERT_EQ(regs.get("dma")->size(), 8u);
  EXPECT_EQ((*regs.get("dma"))[3].get("aBank")->as_int(), 0x7E);
  ASSERT_TRUE(zvtest::parse_json_file(dir / "snap.info.json", &info));
  EXPECT_EQ(info.get("fb_height")->as_int(), 2);
  EXPECT_EQ(info.get("sram_size")->as_int(), 2048);
  // No transfer has run, so the file is exactly its heading line.
  EXPECT_EQ(read_text(dir / "snap.dma.tsv"), "# frame\tline\tphase\tchannel\tdir\tsource\tbreg\tdest\tsize\n");
  std::string apu = read_text(dir / "snap.apu.tsv");
  EXPECT_EQ(apu.substr(0, apu.find('\n') + 1), "# frame\tscanline\thclock\tevent\tport\tvalue\tsample\n");
  // One row must carry port 1 and value 5A; the columns around them are not fixed by the test.
  EXPECT_NE(apu.find("\tcpu_wr\t1\t5A\t"), std::string::npos) << apu;
  // Searching backwards from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(read_text(dir / "snap.ppuw.tsv").rfind("# frame\tline\taddr\tvalue\tsource", 0), 0u);
}

TEST(StateDump, WithoutPixelsOrPictureUnitTheRestIsStillWritten) {
  ScratchDir dir;
  Console console;
  {
    InDir in(dir);
    // An empty folder name must mean the working directory, since the files are then looked for in
    // dir. A null picture with zero rows is valid and returns 0.
    EXPECT_EQ(snes_state_dump("", "bare", nullptr, 0, 0, 0, 5), 0);
  }
  for (const char* suffix : kAlwaysWritten) EXPECT_TRUE(std::filesystem::exists(dir / (std::string("bare") + suffix)));
  EXPECT_FALSE(std::filesystem::exists(dir / "bare.fb.bmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bare.fb.bgrx"));
  // This console's cartridge was given no RAM, so there is nothing to save.
  EXPECT_FALSE(std::filesystem::exists(dir / "bare.sram.bin"));
  Json info;
  ASSERT_TRUE(zvtest::parse_json_file(dir / "bare.info.json", &info));
  EXPECT_EQ(info.get("fb_height")->as_int(), 0);

  // No picture unit: no picture memories, and the registers file is still one object.
  Ppu* ppu = console.snes->ppu;
  console.snes->ppu = nullptr;
  EXPECT_EQ(snes_state_dump(dir.path.c_str(), "noppu", nullptr, 0, 0, 0, 6), 0);
  // Put back before the console is destroyed, so that snes_free gets the picture unit again.
  console.snes->ppu = ppu;
  EXPECT_FALSE(std::filesystem::exists(dir / "noppu.vram.bin"));
  Json regs;
  ASSERT_TRUE(zvtest::parse_json_file(dir / "noppu.regs.json", &regs));
  // A missing key gives null: the picture registers are left out, while the frame number and the
  // eight DMA channels remain.
  EXPECT_EQ(regs.get("inidisp"), nullptr);
  EXPECT_EQ(regs.get("frame")->as_int(), 6);
  EXPECT_EQ(regs.get("dma")->size(), 8u);
}

// The errors name both the RAM file and the info file, so one failed file does not stop the
// attempts at others, and the result is still -1.
TEST(StateDump, AMissingFolderFailsAndNamesEachFile) {
  ScratchDir dir;
  Console console;
  std::string missing = dir / "not-there";
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_state_dump(missing.c_str(), "x", nullptr, 0, 0, 0, 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("state_dump: cannot open '" + missing + "/x.wram.bin'"), std::string::npos) << err;
  EXPECT_NE(err.find("x.info.json'"), std::string::npos);
  // Unlike FrameDump_Init, a state dump does not create its folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(write_blob(missing.c_str(), "x", ".bin", "ab", 2), -1);
  EXPECT_EQ(write_blob(dir.path.c_str(), "x", ".bin", "ab", 2), 0);
  EXPECT_EQ(read_text(dir / "x.bin"), "ab");
}
