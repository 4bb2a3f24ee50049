// Raster recorder, "PRJ1" block and write log of the picture unit.
#include <cstring>
#include <vector>

#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/json.h"

using ppu_test::Harness;

namespace {

// A console record that owns the harness's unit, so its writes are recorded.
struct RasterRig {
  Harness h;
  Snes console{};
  Snes* saved;
  RasterRig() : saved(g_snes) {
    console.ppu = h.ppu;
    g_snes = &console;
    ppu_rasterReset();
    ppu_rasterBegin(h.ppu);
  }
  ~RasterRig() {
    ppu_rasterReset();
    g_snes = saved;
  }
  void at(int line, u8 reg, u8 v) {
    console.line = u16(line);
    ppu_write(h.ppu, reg, v);
  }
  void boundary() {
    console.line = 225;
    ppu_rasterFieldBoundary();
  }
  // One colour written through the palette ports on `line`: the index, then the word.
  void colour(int line, u8 index, u16 word) {
    at(line, 0x21, index);
    at(line, 0x22, u8(word));
    at(line, 0x22, u8(word >> 8));
  }
};

TEST(PpuRaster, WritesReplayAtTheirLine) {
  RasterRig r;
  r.at(240, 0x2C, 0x11);  // vblank before the frame: applies before line 1 is drawn
  r.boundary();
  r.at(100, 0x0D, 0x40);
  r.at(100, 0x0D, 0x00);
  r.boundary();
  ppu_rasterRenderBegin(r.h.ppu);
  EXPECT_EQ(r.h.ppu->bg_hofs[0], 0);
  ppu_rasterApplyLine(r.h.ppu, 0);
  EXPECT_EQ(r.h.ppu->tm, 0x11);
  ppu_rasterApplyLine(r.h.ppu, 99);
  EXPECT_EQ(r.h.ppu->bg_hofs[0], 0);
  ppu_rasterApplyLine(r.h.ppu, 100);
  EXPECT_EQ(r.h.ppu->bg_hofs[0], 0x40);
  ppu_rasterRenderEnd(r.h.ppu);
}

TEST(PpuRaster, HdmaenIsHandedOutOnce) {
  RasterRig r;
  ppu_rasterRecord(0x420C, 50, 0x0F);
  ppu_rasterRecord(0x2118, 50, 0x0F);  // data ports are not recorded
  r.boundary();
  ppu_rasterRenderBegin(r.h.ppu);
  u8 v = 0;
  ppu_rasterApplyLine(r.h.ppu, 49);
  EXPECT_FALSE(ppu_rasterTakeHdmaen(&v));
  ppu_rasterApplyLine(r.h.ppu, 50);
  ASSERT_TRUE(ppu_rasterTakeHdmaen(&v));
  EXPECT_EQ(v, 0x0F);
  EXPECT_FALSE(ppu_rasterTakeHdmaen(&v));
  EXPECT_EQ(r.h.ppu->vram[0], 0);
  ppu_rasterRenderEnd(r.h.ppu);
}

TEST(PpuRaster, DrawingLeavesTheLiveStateIncludingLastLineWrites) {
  RasterRig r;
  r.at(10, 0x2C, 0x13);
  r.at(224, 0x0D, 0x08);  // after the last drawn line
  r.at(224, 0x0D, 0x00);
  r.boundary();
  r.at(230, 0x31, 0x42);
  r.at(230, 0x02, 0x10);  // moves the OAM address
  r.at(230, 0x03, 0x01);  // into the high table
  r.h.reg(0x04, 0x99);    // half an OAM write in flight
  u8 live[64];
  memcpy(live, r.h.ppu, 64);
  PpuPortLatches before;
  ppu_capture_ports(r.h.ppu, &before);
  size_t recorded = ppu_raster_state_size();

  ppu_rasterRenderBegin(r.h.ppu);
  for (int l = 1; l <= 224; l++) {
    ppu_rasterApplyLine(r.h.ppu, l - 1);
    if (l == 100) {
      EXPECT_EQ(r.h.ppu->tm, 0x13);
      EXPECT_EQ(r.h.ppu->bg_hofs[0], 0);
      EXPECT_EQ(r.h.ppu->cgadsub, 0);
    }
  }
  ppu_rasterRenderEnd(r.h.ppu);
  EXPECT_EQ(memcmp(live, r.h.ppu, 64), 0);
  EXPECT_EQ(r.h.ppu->bg_hofs[0], 0x08);
  PpuPortLatches after;
  ppu_capture_ports(r.h.ppu, &after);
  EXPECT_EQ(memcmp(&before, &after, sizeof(after)), 0);
  EXPECT_EQ(ppu_raster_state_size(), recorded);  // replay records nothing

  // The next field starts from the live state: drawing it again shows the line-224 write.
  r.boundary();
  ppu_rasterRenderBegin(r.h.ppu);
  EXPECT_EQ(r.h.ppu->bg_hofs[0], 0x08);
  ppu_rasterApplyLine(r.h.ppu, 0);
  EXPECT_EQ(r.h.ppu->cgadsub, 0x42);
  ppu_rasterRenderEnd(r.h.ppu);
}

// Colours written through CGDATA during the frame: the drawing starts from the
// field's palette, shows each change from the line after it, and ends with the
// palette and the CGRAM address as the guest left them, also after changes made
// in the next field. A field too full to hold its changes is drawn with the
// palette as it stands.
TEST(PpuRaster, PaletteChangesShowFromTheNextLineAndEndAsTheGuestLeftThem) {
  // The colours by CPU stores to the port, or by the bytes of a DMA (the last one
  // with half a colour more).
  for (int run = 0; run < 4; run++) {
    const bool overflow = run & 1, dma = run & 2;
    SCOPED_TRACE(run);
    RasterRig r;
    auto colour = [&](int line, u8 index, std::initializer_list<u16> words, bool odd = false) {
      r.at(line, 0x21, index);
      std::vector<u8> bytes;
      for (u16 w : words) bytes.insert(bytes.end(), {u8(w), u8(w >> 8)});
      if (odd) bytes.push_back(0x7A);
      if (dma) {
        r.console.line = u16(line);
        ppu_write_cgram_bytes(r.h.ppu, bytes.data(), u32(bytes.size()));
      } else {
        for (u8 b : bytes) r.at(line, 0x22, b);
      }
    };
    colour(240, 5, {0x1111});
    if (overflow)
      for (int i = 0; i < kPpuRasterMaxEntries; i++) ppu_rasterRecord(0x212C, 20, 0x01);
    colour(50, 5, {0x2222});
    colour(120, 5, {0x3333, 0x4444});
    r.boundary();
    colour(230, 5, {0x5555}, true);  // half a colour in flight
    Ppu* p = r.h.ppu;
    const u8 addr = p->cgram_addr, second = p->cgram_second, low = p->cgram_low;

    ppu_rasterRenderBegin(p);
    std::vector<u16> seen;
    ppu_rasterApplyLine(p, -1);
    seen.push_back(p->cgram[5]);
    for (int line = 1; line <= 224; line++) {
      ppu_rasterApplyLine(p, line - 1);
      if (line == 50 || line == 51 || line == 120 || line == 121) seen.push_back(p->cgram[5]);
    }
    const u16 six = p->cgram[6];
    ppu_rasterRenderEnd(p);
    if (overflow) {
      EXPECT_EQ(seen, std::vector<u16>(5, 0x5555));
    } else {
      EXPECT_EQ(seen, (std::vector<u16>{0x1111, 0x1111, 0x2222, 0x2222, 0x3333}));
      EXPECT_EQ(six, 0x4444);
    }
    EXPECT_EQ(p->cgram[5], 0x5555);
    EXPECT_EQ(p->cgram[6], 0x4444);
    EXPECT_EQ(p->cgram_addr, addr);
    EXPECT_EQ(p->cgram_second, second);
    EXPECT_EQ(p->cgram_low, low);
  }
}

// A palette upload written in one go records what the same bytes stored to the
// port one by one record, also where the field fills up partway through it (the
// words that fit are kept, every later one dropped) and where the upload runs
// past the end of CGRAM and comes round to the words it began with. Drawn, the
// field starts from the palette it began with (as it stands where words were
// dropped) and ends with the palette as the guest left it, also when the field
// was saved and loaded back before it is drawn.
TEST(PpuRaster, BulkPaletteUploadRecordsAsPortStoresDo) {
  struct Case {
    int room;   // entries left in the field before the upload
    u8 first;   // CGRAM index it starts at
    u32 words;  // whole words, plus a half word when odd_byte
    bool odd_byte;
  };
  const Case cases[] = {
      {1000, 10, 6, false}, {24, 10, 6, false}, {23, 10, 6, true}, {4, 250, 9, false},
      {3, 0, 5, false},     {0, 0, 3, true},    {2000, 200, 300, false},
      // Ending on the last colour, and one past it.
      {1000, 250, 6, false}, {1000, 250, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << " words " << c.words);
    std::vector<u8> bytes;
    for (u32 k = 0; k < c.words; k++) bytes.insert(bytes.end(), {u8(0x11 * k + 3), u8(k & 0x7F)});
    if (c.odd_byte) bytes.push_back(0x5A);
    std::vector<u8> state[3];
    std::vector<u16> palette[3];
    for (int run = 0; run < 3; run++) {
      const bool bulk = run > 0, reload = run == 2;
      RasterRig r;
      r.boundary();  // both fields start empty, whatever ran before
      r.boundary();
      for (int i = 0; i < 256; i++) r.h.ppu->cgram[i] = u16(0x1000 + i);
      for (int i = 0; i < kPpuRasterMaxEntries - c.room; i++) ppu_rasterRecord(0x212C, 20, 0x01);
      r.at(77, 0x21, c.first);
      if (bulk) {
        ppu_write_cgram_bytes(r.h.ppu, bytes.data(), u32(bytes.size()));
      } else {
        for (u8 b : bytes) r.at(77, 0x22, b);
      }
      state[run].resize(ppu_raster_state_size());
      ppu_raster_state_save(state[run].data());
      if (reload) {
        // Loaded into fields that hold nothing of it: the undo has only the entries.
        r.boundary();
        r.boundary();
        ASSERT_TRUE(ppu_raster_state_load(state[run].data(), state[run].size()));
      }
      palette[run].assign(r.h.ppu->cgram, r.h.ppu->cgram + 256);
      palette[run].push_back(r.h.ppu->cgram_addr);
      palette[run].push_back(r.h.ppu->cgram_low);
      palette[run].push_back(r.h.ppu->cgram_second);
      const std::vector<u16> left(r.h.ppu->cgram, r.h.ppu->cgram + 256);
      const bool all_kept = u32(c.room / 4) >= c.words;
      r.boundary();
      ppu_rasterRenderBegin(r.h.ppu);
      for (int i = 0; i < 256; i++)
        ASSERT_EQ(r.h.ppu->cgram[i], all_kept ? u16(0x1000 + i) : left[i]) << "colour " << i << " run " << run;
      for (int line = -1; line < 224; line++) ppu_rasterApplyLine(r.h.ppu, line);
      ppu_rasterRenderEnd(r.h.ppu);
      EXPECT_EQ(std::vector<u16>(r.h.ppu->cgram, r.h.ppu->cgram + 256), left);
    }
    EXPECT_EQ(state[1], state[0]);
    EXPECT_EQ(palette[1], palette[0]);
    EXPECT_EQ(state[2], state[0]);
  }
}

// A field loaded from a block and then recorded on holds colour changes of both
// kinds: the drawing takes back and brings forward each of them as it would had
// the field never been saved.
TEST(PpuRaster, LoadedAndNewPaletteChangesReplayTogether) {
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload);
    RasterRig r;
    r.boundary();
    r.boundary();
    Ppu* p = r.h.ppu;
    for (int i = 0; i < 256; i++) p->cgram[i] = u16(0x1000 + i);
    auto colour = [&](int line, u8 index, u16 word) { r.colour(line, index, word); };
    colour(50, 7, 0x2211);
    colour(50, 8, 0x2288);
    if (reload) {
      std::vector<u8> block(ppu_raster_state_size());
      ppu_raster_state_save(block.data());
      ASSERT_TRUE(ppu_raster_state_load(block.data(), block.size()));
    }
    colour(90, 7, 0x4433);
    r.boundary();
    ppu_rasterRenderBegin(p);
    std::vector<u16> seen{p->cgram[7], p->cgram[8]};
    for (int line : {49, 50, 89, 90}) {
      ppu_rasterApplyLine(p, line);
      seen.insert(seen.end(), {p->cgram[7], p->cgram[8]});
    }
    ppu_rasterRenderEnd(p);
    seen.insert(seen.end(), {p->cgram[7], p->cgram[8]});
    EXPECT_EQ(seen, (std::vector<u16>{0x1007, 0x1008, 0x1007, 0x1008, 0x2211, 0x2288, 0x2211, 0x2288, 0x4433,
                                      0x2288, 0x4433, 0x2288}));
  }
}

TEST(PpuRaster, ReplayIsLoggedWithItsSource) {
  RasterRig r;
  u32 saved_frame = snes_frame_counter;
  snes_frame_counter = 777001;
  r.at(20, 0x2D, 0x05);
  r.boundary();
  ppu_rasterRenderBegin(r.h.ppu);
  for (int l = 0; l < 224; l++) ppu_rasterApplyLine(r.h.ppu, l);
  ppu_rasterRenderEnd(r.h.ppu);
  std::vector<PpuWriteLogEntry> out(64);
  int wrapped = -1;
  int n = ppu_wlog_collect(777001, out.data(), 64, &wrapped);
  ASSERT_GE(n, 2);
  EXPECT_EQ(out[0].reg, 0x212D);
  EXPECT_EQ(out[0].source, 0);
  EXPECT_EQ(out[n - 1].reg, 0x212D);
  EXPECT_EQ(out[n - 1].source, 3);
  // A guest scope freezes log and recorder.
  size_t size = ppu_raster_state_size();
  ppu_setGuestScope(1);
  r.at(30, 0x2D, 0x06);
  ppu_setGuestScope(0);
  EXPECT_EQ(ppu_raster_state_size(), size);
  EXPECT_EQ(ppu_wlog_collect(777001, out.data(), 64, nullptr), n);
  snes_frame_counter = saved_frame;
}

// Colours changed after the drawn field ended (in the next one, before the drawing)
// are taken back for the drawing as well and brought forward at its end; where the
// next field lost entries the palette stays as the guest left it.
TEST(PpuRaster, ChangesOfTheNextFieldAreTakenBackForTheDrawing) {
  for (bool next_full : {false, true}) {
    SCOPED_TRACE(next_full);
    RasterRig r;
    r.boundary();
    r.boundary();
    Ppu* p = r.h.ppu;
    for (int i = 0; i < 256; i++) p->cgram[i] = u16(0x1000 + i);
    auto colour = [&](int line, u8 index, u16 word) { r.colour(line, index, word); };
    colour(50, 5, 0x2222);
    r.boundary();
    if (next_full)
      for (int i = 0; i < kPpuRasterMaxEntries; i++) ppu_rasterRecord(0x212C, 230, 0x01);
    colour(230, 9, 0x7777);
    ppu_rasterRenderBegin(p);
    EXPECT_EQ(p->cgram[5], next_full ? 0x2222 : 0x1005);
    EXPECT_EQ(p->cgram[9], next_full ? 0x7777 : 0x1009);
    for (int line = -1; line < 224; line++) ppu_rasterApplyLine(p, line);
    EXPECT_EQ(p->cgram[5], 0x2222);
    ppu_rasterRenderEnd(p);
    EXPECT_EQ(p->cgram[5], 0x2222);
    EXPECT_EQ(p->cgram[9], 0x7777);
  }
}

// The drawing starts from the field's latches: a mode-7 matrix write replayed
// pairs with the byte latched when the field began, not with the live latch.
TEST(PpuRaster, ReplayStartsFromTheFieldsLatches) {
  RasterRig r;
  r.at(240, 0x1B, 0xAA);  // latched before the field
  r.boundary();
  r.at(50, 0x1B, 0x11);
  r.at(60, 0x1C, 0x22);
  r.boundary();
  ASSERT_EQ(r.h.ppu->m7_latch, 0x22);
  ppu_rasterRenderBegin(r.h.ppu);
  ppu_rasterApplyLine(r.h.ppu, 50);
  EXPECT_EQ(u16(r.h.ppu->m7a), 0x11AA);
  ppu_rasterApplyLine(r.h.ppu, 60);
  EXPECT_EQ(u16(r.h.ppu->m7b), 0x2211);
  ppu_rasterRenderEnd(r.h.ppu);
}

// A full field keeps what it holds and counts every later write as dropped,
// through the port or recorded directly.
TEST(PpuRaster, AFullFieldDropsFurtherWritesAndCountsThem) {
  RasterRig r;
  r.boundary();
  r.boundary();
  const size_t empty = ppu_raster_state_size();
  for (int i = 0; i < kPpuRasterMaxEntries - 1; i++) ppu_rasterRecord(0x212C, 20, 0x01);
  r.at(30, 0x2C, 0x02);  // the last slot
  EXPECT_EQ(ppu_raster_state_size(), empty + 5 * size_t(kPpuRasterMaxEntries));
  ppu_rasterRecord(0x212C, 40, 0x03);
  r.at(40, 0x2C, 0x04);
  EXPECT_EQ(ppu_raster_state_size(), empty + 5 * size_t(kPpuRasterMaxEntries));
  std::vector<char> dump(1 << 16);
  int n = ppu_rasterDebugDump(dump.data(), int(dump.size()));
  const std::string text(dump.data(), size_t(n));
  EXPECT_NE(text.find("\"recording\":{\"count\":32768,\"dropped\":2,"), std::string::npos) << text.substr(0, 400);
}

// The write log leaves out the data ports and whatever lies past $2133, and gives
// each write the line set for its own frame (0 until one is set). A frame's
// collection opens with the last frame's vertical blank, from line 225.
TEST(PpuRaster, WriteLogKeepsRegisterWritesWithTheirFramesLine) {
  RasterRig r;
  const u32 saved_frame = snes_frame_counter;
  snes_frame_counter = 888001;
  ppu_wlog_set_line(100);
  r.at(100, 0x2D, 0x01);
  ppu_wlog_set_line(225);
  r.at(225, 0x2E, 0x03);
  snes_frame_counter = 888002;  // no line set in this frame yet
  for (u8 reg : {0x04, 0x18, 0x19, 0x22, 0x34, 0x3F}) r.at(0, reg, 0x55);
  r.at(0, 0x2D, 0x02);
  ppu_wlog_set_line(224);
  r.at(224, 0x2F, 0x04);  // the last drawn line
  ppu_wlog_set_line(225);
  r.at(225, 0x2F, 0x05);  // the next frame's
  std::vector<PpuWriteLogEntry> out(16);
  const int n = ppu_wlog_collect(888002, out.data(), 16, nullptr);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(out[0].reg, 0x212E);
  EXPECT_EQ(out[0].frame, 888002u);
  EXPECT_EQ(out[0].line, 0xFFFF) << "the vertical blank before the frame";
  EXPECT_EQ(out[1].reg, 0x212D);
  EXPECT_EQ(out[1].value, 0x02);
  EXPECT_EQ(out[1].line, 0);
  EXPECT_EQ(out[2].reg, 0x212F);
  EXPECT_EQ(out[2].line, 224);
  u32 frame = 0;
  u16 line = 7;
  ppu_wlog_position(&frame, &line);
  EXPECT_EQ(frame, 888002u);
  EXPECT_EQ(line, 225);
  snes_frame_counter = 888003;
  ppu_wlog_position(&frame, &line);
  EXPECT_EQ(line, 0) << "a line set in an earlier frame";
  snes_frame_counter = saved_frame;
}

// A frame's collection is known to be cut short when the oldest write the log still
// holds belongs to it: written in this frame, or in the last one's vertical blank.
TEST(PpuRaster, WriteLogSaysWhenItLostWritesOfTheFrame) {
  const u32 saved_frame = snes_frame_counter;
  struct Case {
    u32 frame;  // of the oldest write kept
    int line;
    int wrapped;
  } const cases[] = {{888100, 224, 0}, {888100, 225, 1}, {888101, 0, 1}, {888099, 240, 0}};
  for (const Case& c : cases) {
    snes_frame_counter = c.frame;
    ppu_wlog_set_line(c.line);
    for (u32 i = 0; i < kPpuWriteLogSize; i++) ppu_wlog_note_reg(0x2100, 0x0F);
    snes_frame_counter = 888101;
    int wrapped = -1;
    PpuWriteLogEntry one;
    ppu_wlog_collect(888101, &one, 1, &wrapped);
    EXPECT_EQ(wrapped, c.wrapped) << "oldest at frame " << c.frame << " line " << c.line;
  }
  snes_frame_counter = saved_frame;
}

TEST(PpuRaster, DebugDumpIsJsonWithBothFields) {
  RasterRig r;
  r.at(100, 0x2C, 0x15);
  r.boundary();
  r.at(230, 0x0D, 0x07);
  r.at(5, 0x0D, 0x01);
  std::vector<char> buf(4096);
  int n = ppu_rasterDebugDump(buf.data(), int(buf.size()));
  ASSERT_GT(n, 0);
  zvtest::Json doc;
  std::string err;
  ASSERT_TRUE(zvtest::json_parse(std::string_view(buf.data(), size_t(n)), &doc, &err)) << err << ": " << buf.data();
  ASSERT_NE(doc.get("completed"), nullptr);
  ASSERT_NE(doc.get("recording"), nullptr);
  const zvtest::Json* done = doc.get("completed")->get("entries");
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].get("l")->as_int(), 100);  // absolute console line
  EXPECT_EQ(doc.get("recording")->get("entries")->size(), 2u);
  EXPECT_EQ((*doc.get("recording")->get("entries"))[0].get("l")->as_int(), 230);
  // Smaller buffers drop what does not fit and stay well-formed JSON.
  for (int size : {80, 300, 400, 600}) {
    std::vector<char> small(size_t(size), 'x');
    int m = ppu_rasterDebugDump(small.data(), size);
    ASSERT_LT(m, size);
    EXPECT_EQ(small[size_t(m)], 0);
    zvtest::Json part;
    EXPECT_TRUE(zvtest::json_parse(std::string_view(small.data(), size_t(m)), &part, &err))
        << size << ": " << err << ": " << small.data();
  }
}

TEST(PpuRaster, StateBlockRoundTripAndValidation) {
  std::vector<u8> blob;
  {
    RasterRig r;
    r.at(5, 0x2C, 0x01);
    r.boundary();
    r.at(230, 0x2C, 0x02);
    r.at(12, 0x0E, 0x33);
    blob.resize(ppu_raster_state_size());
    ppu_raster_state_save(blob.data());
  }
  ASSERT_EQ(blob.size(), 168u + 5 * 3);
  EXPECT_TRUE(ppu_raster_state_valid(blob.data(), blob.size()));

  struct Bad {
    const char* what;
    std::vector<u8> bytes;
  };
  std::vector<Bad> bad;
  std::vector<u8> b = blob;
  b.push_back(0);
  bad.push_back({"one byte longer than its size", b});
  b = blob;
  b[16 + 76 + 2] = 0x18;  // first entry of field 0 now names $2118
  bad.push_back({"data port entry", b});
  b = blob;
  b[16 + 76] = 0x06;
  b[16 + 76 + 1] = 0x01;  // field line 262
  bad.push_back({"field line out of range", b});
  b = blob;
  b[16 + 68] = 0xFF;  // count of field 0 beyond the block
  bad.push_back({"count too large", b});
  for (int at : {12, 13, 14}) {  // the field being recorded, armed, a field completed
    b = blob;
    b[at] = 2;
    bad.push_back({"header flag not boolean", b});
  }
  b = blob;
  b[15] = 1;
  bad.push_back({"reserved header byte", b});
  b = blob;
  b.push_back(0);
  b[8] = u8(b.size());  // the size says so, but no field holds the byte
  b[9] = u8(b.size() >> 8);
  bad.push_back({"a byte after the last field", b});
  b = blob;
  b[0] = 'X';
  bad.push_back({"magic", b});
  b = blob;
  b[16 + 76 + 5 * blob[16 + 68] + 15] = 0x04;  // field 1's base BG1HOFS above 10 bits
  bad.push_back({"base register out of range", b});
  for (auto& c : bad) {
    EXPECT_FALSE(ppu_raster_state_valid(c.bytes.data(), c.bytes.size())) << c.what;
    EXPECT_FALSE(ppu_raster_state_load(c.bytes.data(), c.bytes.size())) << c.what;
  }
  // An entry names a register the recorder replays: none of the data ports and their
  // address registers, nothing outside $2100-$2133 but HDMAEN.
  for (u16 reg : {0x2104, 0x2115, 0x2116, 0x2117, 0x2118, 0x2119, 0x2121, 0x2122, 0x2134, 0x20FF, 0x420B}) {
    b = blob;
    b[16 + 76 + 2] = u8(reg);
    b[16 + 76 + 3] = u8(reg >> 8);
    EXPECT_FALSE(ppu_raster_state_valid(b.data(), b.size())) << std::hex << reg;
  }
  for (u16 reg : {0x2100, 0x2114, 0x2120, 0x2133, 0x420C}) {
    b = blob;
    b[16 + 76 + 2] = u8(reg);
    b[16 + 76 + 3] = u8(reg >> 8);
    EXPECT_TRUE(ppu_raster_state_valid(b.data(), b.size())) << std::hex << reg;
  }

  RasterRig r;
  ASSERT_TRUE(ppu_raster_state_load(blob.data(), blob.size()));
  std::vector<u8> again(ppu_raster_state_size());
  ppu_raster_state_save(again.data());
  EXPECT_EQ(again, blob);
  // The loaded fields replay: the completed one holds the line-5 write.
  ppu_rasterRenderBegin(r.h.ppu);
  ppu_rasterApplyLine(r.h.ppu, 5);
  EXPECT_EQ(r.h.ppu->tm, 0x01);
  ppu_rasterRenderEnd(r.h.ppu);
  EXPECT_EQ(r.h.ppu->tm, 0x02);
  EXPECT_EQ(r.h.ppu->bg_vofs[0], 0x300);  // (0x33 & 3) << 8 over an empty latch

  // A block saved while nothing was recorded leaves the recorder off.
  std::vector<u8> off = blob;
  off[13] = 0;
  ASSERT_TRUE(ppu_raster_state_load(off.data(), off.size()));
  const size_t held = ppu_raster_state_size();
  r.at(50, 0x2C, 0x05);
  EXPECT_EQ(ppu_raster_state_size(), held) << "recorded while off";
}

// A saved block made by hand: the header and both fields' fixed parts from an empty
// recorder's block, field k's entries and HDMAEN byte as given. Field 1 is the
// completed one (the one drawn) and field 0 the one being recorded.
struct SavedEntry {
  u16 line;  // field line
  u16 reg;
  u8 value;
};
std::vector<u8> crafted_block(const std::vector<SavedEntry> (&entries)[2], const u8 (&hdmaen)[2] = {0, 0},
                              u8 current = 0) {
  std::vector<u8> empty;
  {
    RasterRig r;
    r.boundary();
    empty.resize(ppu_raster_state_size());
    ppu_raster_state_save(empty.data());
  }
  std::vector<u8> out(empty.begin(), empty.begin() + 16);
  out[12] = current;
  out[13] = 1;
  out[14] = 1;
  for (int k = 0; k < 2; k++) {
    const u8* fixed = empty.data() + 16 + 76 * k;
    const size_t at = out.size();
    out.insert(out.end(), fixed, fixed + 76);
    out[at + 67] = hdmaen[k];
    const u32 n = u32(entries[k].size());
    for (int b = 0; b < 4; b++) out[at + 68 + b] = u8(n >> (8 * b));
    for (const SavedEntry& e : entries[k])
      out.insert(out.end(), {u8(e.line), u8(e.line >> 8), u8(e.reg), u8(e.reg >> 8), e.value});
  }
  const u32 size = u32(out.size());
  for (int b = 0; b < 4; b++) out[8 + b] = u8(size >> (8 * b));
  return out;
}

// A damaged block can hold a colour change cut short (fewer than its four entries
// in order for one index) or a lone entry of one. Such entries change no colour,
// and the register writes after them still replay on their line. The cut-short
// change at the end of a field is loaded over a block that held the whole change,
// so a look past the field's last entry would find its stale fourth entry.
TEST(PpuRaster, BrokenColourChangesInALoadedBlockChangeNothingAndSkipNoWrite) {
  constexpr u16 kNewLow = 0x8000, kNewHigh = 0x8100, kOldLow = 0x8200, kOldHigh = 0x8300;
  const u16 line = 50 + 37;  // console line 50
  auto change = [&](u8 index, u16 word, u16 old) {
    return std::vector<SavedEntry>{{line, u16(kNewLow | index), u8(word)},
                                   {line, u16(kNewHigh | index), u8(word >> 8)},
                                   {line, u16(kOldLow | index), u8(old)},
                                   {line, u16(kOldHigh | index), u8(old >> 8)}};
  };
  const std::vector<SavedEntry> writes = {{line, 0x212C, 0x11}, {line, 0x212D, 0x12}, {line, 0x212E, 0x13}};
  struct Case {
    const char* what;
    std::vector<SavedEntry> entries;
    bool writes_follow;
  };
  std::vector<Case> cases;
  {
    std::vector<SavedEntry> cut = change(5, 0x1234, 0x5555);
    cut.pop_back();
    cases.push_back({"cut short at the field's end", cut, false});
  }
  cases.push_back({"lone new-low entry", {{line, u16(kNewLow | 5), 0x34}}, true});
  {
    std::vector<SavedEntry> two = change(5, 0x1234, 0x5555);
    two.resize(2);
    cases.push_back({"new word only", two, true});
  }
  {
    std::vector<SavedEntry> mixed = change(5, 0x1234, 0x5555);
    mixed[3].reg = u16(kOldHigh | 6);
    cases.push_back({"last entry of another colour", mixed, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SavedEntry> field = c.entries;
    if (c.writes_follow) field.insert(field.end(), writes.begin(), writes.end());
    RasterRig r;
    Ppu* p = r.h.ppu;
    // The whole change first, of the same length and more, then the broken block.
    std::vector<SavedEntry> whole = change(5, 0x1234, 0x5555);
    whole.insert(whole.end(), writes.begin(), writes.end());
    const std::vector<u8> before = crafted_block({{}, whole});
    ASSERT_TRUE(ppu_raster_state_load(before.data(), before.size()));
    const std::vector<u8> broken = crafted_block({{}, field});
    ASSERT_TRUE(ppu_raster_state_load(broken.data(), broken.size()));
    for (int i = 0; i < 256; i++) p->cgram[i] = u16(0x1000 + i);
    p->tm = p->ts = p->tmw = 0;
    ppu_rasterRenderBegin(p);
    EXPECT_EQ(p->cgram[5], 0x1005);
    ppu_rasterApplyLine(p, 50);
    EXPECT_EQ(p->cgram[5], 0x1005);
    EXPECT_EQ(p->cgram[6], 0x1006);
    if (c.writes_follow) {
      EXPECT_EQ(p->tm, 0x11);
      EXPECT_EQ(p->ts, 0x12);
      EXPECT_EQ(p->tmw, 0x13);
    }
    ppu_rasterRenderEnd(p);
    EXPECT_EQ(p->cgram[5], 0x1005);
  }
}

// The HDMA enables a drawing starts from are those of the field drawn, not of the
// field being recorded, whichever of the two slots that is.
TEST(PpuRaster, TheDrawnFieldsHdmaEnablesAreHandedOut) {
  for (u8 current : {0, 1}) {
    SCOPED_TRACE(int(current));
    RasterRig r;
    const std::vector<u8> block = crafted_block({{}, {}}, {0x0A, 0x50}, current);
    ASSERT_TRUE(ppu_raster_state_load(block.data(), block.size()));
    u8 hdmaen = 0xEE;
    EXPECT_FALSE(ppu_rasterRenderFieldHdmaen(&hdmaen)) << "not drawing yet";
    ppu_rasterRenderBegin(r.h.ppu);
    ASSERT_TRUE(ppu_rasterRenderFieldHdmaen(&hdmaen));
    EXPECT_EQ(hdmaen, current == 0 ? 0x50 : 0x0A);
    ppu_rasterRenderEnd(r.h.ppu);
    EXPECT_FALSE(ppu_rasterRenderFieldHdmaen(&hdmaen)) << "drawing over";
  }
}

}  // namespace
