// Register ports of the picture unit, its savestate block, side records and setters.
#include <cstring>
#include <utility>
#include <vector>

#include "base/state_stream.h"
#include "snes/mod_hooks.h"
#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;

namespace {

struct VmainCase {
  u8 vmain;
  u16 addr;
  u16 want_index;   // word that the data ports touch
  u16 want_after;   // address after a low then a high byte
};

TEST(PpuPorts, VramIncrementAndRemap) {
  const VmainCase cases[] = {
      {0x80, 0x1234, 0x1234, 0x1235},  // step after the high byte
      {0x81, 0x0100, 0x0100, 0x0120},  // 32 words
      {0x82, 0x0100, 0x0100, 0x0180},  // 128 words
      {0x83, 0x0100, 0x0100, 0x0180},
      {0x84, 0x0021, 0x0009, 0x0022},  // 8-bit rotation: (a>>5)&7 | (a&0x1F)<<3
      {0x88, 0x0041, 0x0009, 0x0042},  // 9-bit rotation: (a>>6)&7 | (a&0x3F)<<3
      {0x8C, 0x0081, 0x0009, 0x0082},  // 10-bit rotation
      {0x80, 0xFFFF, 0x7FFF, 0x0000},  // the address wraps through 15 bits
  };
  for (const auto& c : cases) {
    Harness h;
    h.reg(0x15, c.vmain);
    h.reg(0x16, u8(c.addr));
    h.reg(0x17, u8(c.addr >> 8));
    h.reg(0x18, 0x34);
    h.reg(0x19, 0x12);
    EXPECT_EQ(h.ppu->vram[c.want_index], 0x1234) << "vmain " << int(c.vmain);
    EXPECT_EQ(h.ppu->vram_addr, c.want_after) << "vmain " << int(c.vmain);
  }
}

TEST(PpuPorts, VramLowByteDoesNotStepWhenHighSteps) {
  Harness h;
  h.reg(0x15, 0x80);
  h.reg(0x16, 0x10);
  h.reg(0x17, 0x00);
  h.reg(0x18, 0xAA);
  EXPECT_EQ(h.ppu->vram_addr, 0x0010);
  h.reg(0x19, 0xBB);
  EXPECT_EQ(h.ppu->vram_addr, 0x0011);
  EXPECT_EQ(h.ppu->vram[0x10], 0xBBAA);
  EXPECT_EQ(h.ppu->vram_changes, 2u);
  // Stepping after the low byte sends the high byte to the next word.
  h.reg(0x15, 0x00);
  h.reg(0x18, 0x11);
  h.reg(0x19, 0x22);
  EXPECT_EQ(h.ppu->vram[0x11], 0x0011);
  EXPECT_EQ(h.ppu->vram[0x12], 0x2200);
  EXPECT_EQ(h.ppu->vram_addr, 0x0012);
}

TEST(PpuPorts, VramReadPrefetch) {
  Harness h;
  for (int i = 0; i < 4; i++) h.ppu->vram[0x200 + i] = u16(0x1100 * (i + 1) + i);
  h.reg(0x15, 0x80);
  h.reg(0x16, 0x00);
  h.reg(0x17, 0x02);  // prefetches word 0x200
  h.ppu->vram[0x200] = 0xFFFF;  // changed after the prefetch: the read still shows the old word
  EXPECT_EQ(ppu_read(h.ppu, 0x39), 0x00);
  EXPECT_EQ(ppu_read(h.ppu, 0x3A), 0x11);  // refills from 0x200 and steps
  EXPECT_EQ(h.ppu->vram_addr, 0x201);
  EXPECT_EQ(ppu_read(h.ppu, 0x39), 0xFF);
  EXPECT_EQ(ppu_read(h.ppu, 0x3A), 0xFF);
  EXPECT_EQ(ppu_read(h.ppu, 0x39), 0x01);
  EXPECT_EQ(ppu_read(h.ppu, 0x3A), 0x22);
}

TEST(PpuPorts, CgramKeepsBit15ButReadsItCleared) {
  Harness h;
  h.reg(0x21, 0x10);
  h.reg(0x22, 0x34);
  h.reg(0x22, 0xF2);
  EXPECT_EQ(h.ppu->cgram[0x10], 0xF234);
  EXPECT_EQ(h.ppu->cgram_addr, 0x11);
  h.reg(0x21, 0x10);
  EXPECT_EQ(ppu_read(h.ppu, 0x3B), 0x34);
  EXPECT_EQ(ppu_read(h.ppu, 0x3B), 0x72);
  EXPECT_EQ(h.ppu->cgram_addr, 0x11);
}

TEST(PpuPorts, OamWrapsIntoHighTableAndBack) {
  Harness h;
  h.reg(0x02, 0xFF);
  h.reg(0x03, 0x00);
  h.reg(0x04, 0x11);
  h.reg(0x04, 0x22);  // word 255, then the address wraps into the high table
  EXPECT_EQ(h.ppu->oam[255], 0x2211);
  EXPECT_EQ(h.ppu->oam_in_high, 1);
  EXPECT_EQ(h.ppu->oam_addr, 0);
  // The high table repeats every 16 word addresses.
  for (int i = 0; i < 256; i++) {
    h.reg(0x04, u8(i));
    h.reg(0x04, u8(i + 0x80));
  }
  EXPECT_EQ(h.ppu->oam_high[0], u8(240));
  EXPECT_EQ(h.ppu->oam_high[1], u8(240 + 0x80));
  EXPECT_EQ(h.ppu->oam_high[31], u8(255 + 0x80));
  EXPECT_EQ(h.ppu->oam_in_high, 0);  // 256 pairs later it is back in the low table
  h.reg(0x04, 0x55);
  h.reg(0x04, 0x66);
  EXPECT_EQ(h.ppu->oam[0], 0x6655);
  // Reads walk the same way.
  h.reg(0x02, 0x00);
  h.reg(0x03, 0x01);
  EXPECT_EQ(ppu_read(h.ppu, 0x38), h.ppu->oam_high[0]);
  EXPECT_EQ(ppu_read(h.ppu, 0x38), h.ppu->oam_high[1]);
  EXPECT_EQ(h.ppu->oam_addr, 1);
}

TEST(PpuPorts, ScrollLatches) {
  Harness h;
  h.reg(0x0D, 0x3F);
  h.reg(0x0D, 0x01);  // BG1HOFS = (0x01 << 8 | 0x3F) & 0x3F8 | (0x3F & 7)
  EXPECT_EQ(h.ppu->bg_hofs[0], 0x13F);
  EXPECT_EQ(h.ppu->m7_hofs, 0x13F);
  h.reg(0x10, 0x05);
  h.reg(0x10, 0x03);  // BG2VOFS = (3 << 8) | 5
  EXPECT_EQ(h.ppu->bg_vofs[1], 0x305);
  // The latch is shared between layers: the previous byte of any BGnxOFS write counts.
  h.reg(0x11, 0x07);
  EXPECT_EQ(h.ppu->bg_hofs[2], (((0x07 << 8) | 0x03) & 0x3F8) | (0x01 & 7));
  // Mode 7 registers share their own latch.
  h.reg(0x1B, 0x00);
  h.reg(0x1B, 0x01);
  h.reg(0x1C, 0xFF);
  h.reg(0x1C, 0xFF);
  EXPECT_EQ(h.ppu->m7a, 0x0100);
  EXPECT_EQ(h.ppu->m7b, -1);
  // Product of M7A and the high byte of M7B, signed.
  EXPECT_EQ(ppu_read(h.ppu, 0x34), 0x00);
  EXPECT_EQ(ppu_read(h.ppu, 0x35), 0xFF);
  EXPECT_EQ(ppu_read(h.ppu, 0x36), 0xFF);
  h.reg(0x1F, 0x34);
  h.reg(0x1F, 0xF2);
  EXPECT_EQ(h.ppu->m7x, 0x1234);
}

TEST(PpuPorts, Coldata) {
  Harness h;
  h.reg(0x32, 0xE0 | 0x10);  // all three components
  EXPECT_EQ(h.ppu->fixed_color, ppu_test::rgb15(16, 16, 16));
  h.reg(0x32, 0x20 | 0x1F);
  h.reg(0x32, 0x80 | 0x01);
  EXPECT_EQ(h.ppu->fixed_color, ppu_test::rgb15(31, 16, 1));
  h.reg(0x32, 0x1F);  // no component selected
  EXPECT_EQ(h.ppu->fixed_color, ppu_test::rgb15(31, 16, 1));
}

TEST(PpuPorts, StatusAndCounterLatches) {
  Harness h;
  Snes console{};
  Snes* saved = g_snes;
  g_snes = &console;
  console.dot = 4 * 300;
  console.line = 0x105;
  EXPECT_EQ(ppu_read(h.ppu, 0x37), 0);
  EXPECT_EQ(ppu_read(h.ppu, 0x3C), u8(300));
  EXPECT_EQ(ppu_read(h.ppu, 0x3C), 1);
  EXPECT_EQ(ppu_read(h.ppu, 0x3D), 0x05);
  console.dot = 40;
  EXPECT_EQ(ppu_read(h.ppu, 0x37), 0);  // a second read latches again and resets the toggles
  EXPECT_EQ(ppu_read(h.ppu, 0x3C), 10);
  EXPECT_EQ(ppu_read(h.ppu, 0x3D), 0x05);
  h.ppu->interlace_field = 1;
  EXPECT_EQ(ppu_read(h.ppu, 0x3F), 0x80 | 0x40 | 3);
  EXPECT_EQ(ppu_read(h.ppu, 0x3F), 0x80 | 3);  // the latched flag clears on read
  EXPECT_EQ(ppu_read(h.ppu, 0x3D), 0x05);      // toggle reset: low byte again
  h.ppu->time_over = 1;
  EXPECT_EQ(ppu_read(h.ppu, 0x3E), 0x81);
  h.ppu->range_over = 1;
  EXPECT_EQ(ppu_read(h.ppu, 0x3E), 0xC1);
  EXPECT_EQ(ppu_read(h.ppu, 0x00), 0);  // write-only registers read 0
  g_snes = saved;
}

TEST(PpuPorts, VblankReloadsOamAddressUnlessForcedBlank) {
  Harness h;
  h.reg(0x02, 0x20);
  h.reg(0x03, 0x01);
  h.reg(0x04, 1);
  h.reg(0x04, 2);
  ppu_handleVblank(h.ppu);
  EXPECT_EQ(h.ppu->oam_addr, 0x20);
  EXPECT_EQ(h.ppu->oam_in_high, 1);
  h.reg(0x00, 0x80);
  h.reg(0x04, 1);
  h.reg(0x04, 2);
  ppu_handleVblank(h.ppu);
  EXPECT_NE(h.ppu->oam_addr, 0x20);
}

std::vector<u8> save_block(Ppu* ppu) {
  std::vector<u8> buf(70000);
  StateStream s = state_stream_memory(buf.data(), buf.size(), true);
  ppu_saveload(ppu, &s);
  buf.resize(s.position);
  return buf;
}

TEST(PpuState, BlockRoundTripAndChangeCounters) {
  Harness a;
  ppu_test::Lcg rng(7);
  for (auto& w : a.ppu->vram) w = u16(rng.next());
  for (auto& w : a.ppu->cgram) w = u16(rng.next());
  a.reg(0x05, 0x09);
  a.reg(0x31, 0x42);
  a.reg(0x30, 0x13);
  a.reg16(0x0D, 0x155);
  std::vector<u8> blob = save_block(a.ppu);
  ASSERT_EQ(blob.size(), 8u + 66656u);
  EXPECT_EQ(memcmp(blob.data(), "PPU0", 4), 0);
  EXPECT_EQ(blob[8 + 62], 0x42);  // CGADSUB before CGWSEL
  EXPECT_EQ(blob[8 + 63], 0x13);
  EXPECT_EQ(a.ppu->vram_changes, 0u);

  Harness b;
  StateStream s = state_stream_memory(blob.data(), blob.size(), false);
  ppu_saveload(b.ppu, &s);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(memcmp(b.ppu->vram, a.ppu->vram, sizeof(a.ppu->vram)), 0);
  EXPECT_EQ(memcmp(b.ppu, a.ppu, 64), 0);
  EXPECT_EQ(b.ppu->vram_changes, 1u);
  // Loading the same picture again changes nothing and bumps nothing.
  s = state_stream_memory(blob.data(), blob.size(), false);
  ppu_saveload(b.ppu, &s);
  EXPECT_EQ(b.ppu->vram_changes, 1u);
}

TEST(PpuState, BadBlockIsRefusedWhole) {
  Harness a;
  a.ppu->vram[5] = 0x1234;
  std::vector<u8> blob = save_block(a.ppu);
  Harness b;
  b.ppu->vram[5] = 0x9999;
  std::vector<u8> bad = blob;
  bad[4] ^= 1;  // wrong payload size
  StateStream s = state_stream_memory(bad.data(), bad.size(), false);
  ppu_saveload(b.ppu, &s);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(b.ppu->vram[5], 0x9999);
  std::vector<u8> shorter(blob.begin(), blob.begin() + 1000);  // truncated
  s = state_stream_memory(shorter.data(), shorter.size(), false);
  ppu_saveload(b.ppu, &s);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(b.ppu->vram[5], 0x9999);
  // Register values that no port write can produce.
  const struct {
    const char* what;
    int offset;
    u8 value;
  } out_of_range[] = {{"BG1HOFS above 10 bits", 8 + 15, 0x04},
                      {"BG4VOFS above 10 bits", 8 + 29, 0x80},
                      {"M7X above 13 bits", 8 + 39, 0x20},
                      {"M7VOFS above 13 bits", 8 + 45, 0xFF},
                      {"fixed colour bit 15", 8 + 47, 0x80}};
  for (const auto& c : out_of_range) {
    bad = blob;
    bad[size_t(c.offset)] = c.value;
    s = state_stream_memory(bad.data(), bad.size(), false);
    ppu_saveload(b.ppu, &s);
    EXPECT_TRUE(s.failed) << c.what;
    EXPECT_EQ(b.ppu->vram[5], 0x9999) << c.what;
  }
  // The highest values the ports produce load.
  a.reg16(0x0D, 0xFFFF);
  a.reg16(0x14, 0xFFFF);
  a.reg16(0x1F, 0xFFFF);
  a.reg(0x32, 0xFF);
  blob = save_block(a.ppu);
  s = state_stream_memory(blob.data(), blob.size(), false);
  ppu_saveload(b.ppu, &s);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(b.ppu->bg_hofs[0], 0x3FF);
  EXPECT_EQ(b.ppu->m7x, 0x1FFF);
}

TEST(PpuState, LatchesResidueAndReset) {
  Harness h;
  h.reg(0x16, 0x34);
  h.reg(0x17, 0x12);
  h.reg(0x02, 0x40);
  h.reg(0x04, 0x77);
  PpuPortLatches l;
  ppu_capture_ports(h.ppu, &l);
  EXPECT_EQ(l.vram_addr, 0x1234);
  EXPECT_EQ(l.oam_addr, 0x40);
  EXPECT_EQ(l.oam_second, 1);
  EXPECT_EQ(l.oam_low, 0x77);
  h.reg(0x16, 0);
  ppu_restore_ports(h.ppu, &l);
  EXPECT_EQ(h.ppu->vram_addr, 0x1234);
  EXPECT_EQ(memcmp(&h.ppu->vram_addr, &l, sizeof(l)), 0);
  // A damaged record: toggles come back as 0/1, so the OAM port still alternates
  // bytes and returns from the high table; the VRAM step is one VMAIN can set.
  PpuPortLatches damaged = l;
  damaged.oam_second = 2;
  damaged.oam_in_high = 6;
  damaged.oam_addr = 0xFF;
  damaged.vram_step = 7;
  damaged.vram_remap = 9;
  ppu_restore_ports(h.ppu, &damaged);
  EXPECT_EQ(h.ppu->oam_second, 1);
  EXPECT_EQ(h.ppu->oam_in_high, 1);
  EXPECT_EQ(h.ppu->vram_step, 1);
  EXPECT_EQ(h.ppu->vram_remap, 1);
  h.reg(0x04, 0x55);  // second byte of word 255 in the high table: wraps to the low table
  EXPECT_EQ(h.ppu->oam_in_high, 0);
  EXPECT_EQ(h.ppu->oam_addr, 0);
  ppu_restore_ports(h.ppu, &l);

  h.ppu->history_x[3] = -17;
  h.ppu->history_attr[127] = 0x01020304;
  h.ppu->history_motion[9] = 4;
  PpuRollbackResidue r;
  ppu_rb_residue_get(h.ppu, &r);
  EXPECT_EQ(r.bytes[0], 0x40);
  Harness other;
  r.bytes[1] = 7;  // stored as a boolean
  ppu_rb_residue_set(other.ppu, &r);
  EXPECT_EQ(other.ppu->oam_in_high, 1);
  EXPECT_EQ(other.ppu->history_x[3], -17);
  EXPECT_EQ(other.ppu->history_attr[127], 0x01020304u);
  EXPECT_EQ(other.ppu->history_motion[9], 4);

  // Reset keeps the drawing target but drops margins and the extra objects.
  PpuSetExtraSpace(h.ppu, 64);
  PpuExtraObject obj{};
  PpuSetExtraObjects(h.ppu, &obj, 1);
  u32* target = h.ppu->target_pixels;
  ppu_reset(h.ppu);
  EXPECT_EQ(h.ppu->target_pixels, target);
  EXPECT_EQ(h.ppu->margin_max, 0);
  EXPECT_EQ(h.ppu->extra_objects, nullptr);
  EXPECT_EQ(h.ppu->vram_step, 1);
  EXPECT_EQ(h.ppu->history_line, 0xFFFF);
}

TEST(PpuSetters, MarginsAndPolicies) {
  Harness h;
  PpuSetExtraSpace(h.ppu, 300);
  EXPECT_EQ(h.ppu->margin_max, 272);
  PpuSetExtraSideSpace(h.ppu, -5, 400);
  EXPECT_EQ(h.ppu->margin_left, 0);
  EXPECT_EQ(h.ppu->margin_right, 272);
  PpuSetWidescreenLayerClamp(h.ppu, 0xFF);
  PpuSetWidescreenLayerMask(h.ppu, 0x13);
  PpuSetWidescreenShadowNativeExactMask(h.ppu, 3);
  u8 hints[16] = {1};
  PpuWsSetOamLeftHints(h.ppu, hints);
  PpuSetExtraSpace(h.ppu, 32);
  EXPECT_EQ(h.ppu->layer_clamp_mask, 0);
  EXPECT_EQ(h.ppu->native_exact_mask, 0);
  EXPECT_EQ(h.ppu->ws_layer_mask, 0x03);
  EXPECT_EQ(h.ppu->left_hints_on, 1);
  PpuWsSetOamLeftHints(h.ppu, nullptr);
  EXPECT_EQ(h.ppu->left_hints_on, 0);
  EXPECT_EQ(h.ppu->left_hint_mask[0], 0);
  int ctx = 0;
  PpuSetWidescreenLineEnhancer(h.ppu, nullptr, &ctx);
  EXPECT_EQ(h.ppu->line_enhancer_ctx, nullptr);
}

TEST(PpuSetters, BandsAndCapturesRefuseBadInput) {
  Harness h;
  PpuSetWidescreenLayerAnchorBand(h.ppu, 1, 10, 20, 0, 50);  // start column 0: stored as zeros
  EXPECT_EQ(h.ppu->anchor_band[1][0][1], 0);
  PpuSetWidescreenLayerAnchorBand(h.ppu, 1, 10, 20, 30, 50);
  EXPECT_EQ(h.ppu->anchor_band[3][0][1], 50);

  const PpuElasticSegment good[2] = {{0, 128, -32, 100}, {128, 256, 100, 288}};
  const PpuElasticSegment overlap[2] = {{0, 128, -32, 100}, {128, 256, 90, 288}};
  PpuSetWidescreenLayerElasticBandSlot(h.ppu, 3, 0, 1, 225 - 1, good, 2);
  EXPECT_EQ(h.ppu->elastic_count[3][0], 2);
  PpuSetWidescreenLayerElasticBandSlot(h.ppu, 3, 0, 1, 224, overlap, 2);
  EXPECT_EQ(h.ppu->elastic_count[3][0], 0);
  EXPECT_EQ(h.ppu->elastic_line[1][3][0], 0);
  PpuSetExtraSpace(h.ppu, 32);
  EXPECT_TRUE(PpuSetWidescreenLayerElasticSplitBandSlot(h.ppu, 0, 1, 1, 100, 40, 60, 200, 220));
  EXPECT_EQ(h.ppu->elastic_count[0][1], 5);
  EXPECT_FALSE(PpuSetWidescreenLayerElasticSplitBandSlot(h.ppu, 0, 1, 1, 100, 60, 40, 200, 300));
  EXPECT_EQ(h.ppu->elastic_count[0][1], 0);
  EXPECT_TRUE(PpuSetWidescreenLayerElasticSplitBandSlot(h.ppu, 0, 1, 1, 100, 40, 60, 200, 256));  // to the edge
  EXPECT_EQ(h.ppu->elastic_count[0][1], 4);
  EXPECT_FALSE(PpuSetWidescreenLayerElasticSplitBandSlot(h.ppu, 0, 1, 100, 100, 40, 60, 200, 220));  // no lines
  EXPECT_EQ(h.ppu->elastic_count[0][1], 0);
  PpuSetWidescreenLayerWorldMirrorBandSlot(h.ppu, 1, 2, 10, 20, 30, 40);  // the last slot
  EXPECT_EQ(h.ppu->world_mirror_line[1][1][2], 20);
  EXPECT_EQ(h.ppu->world_mirror_col[1][1][2], 40);
  PpuSetWidescreenLayerWorldMirrorBandSlot(h.ppu, 2, 2, 10, 20, 30, 40);  // past it: nothing is stored
  EXPECT_EQ(h.ppu->world_mirror_line[0][1][2], 10);

  EXPECT_FALSE(PpuSetOverlayOamRange(h.ppu, 0, 8));  // no capture rectangle yet
  EXPECT_FALSE(PpuSetOverlayCapture(h.ppu, 2, 528, 0, 10, 10, 0));  // clipped to nothing at the right

  EXPECT_FALSE(PpuSetOverlayCapture(h.ppu, 2, -300, 0, 10, 10, 0));  // -272 is not below -290
  EXPECT_FALSE(PpuSetOverlayCapture(h.ppu, 5, 0, 0, 10, 10, 0));
  EXPECT_TRUE(PpuSetOverlayCapture(h.ppu, 4, -300, -5, 400, 300, 3));
  EXPECT_EQ(h.ppu->overlay_capture[4].x0, -272);
  EXPECT_EQ(h.ppu->overlay_capture[4].y1, 240);
  EXPECT_EQ(h.ppu->overlay_capture[4].flags, 1);
  EXPECT_EQ(h.ppu->overlay_capture[4].oam_count, 128);
  EXPECT_FALSE(PpuSetOverlayOamRange(h.ppu, 100, 29));
  EXPECT_TRUE(PpuSetOverlayOamRange(h.ppu, 100, 28));
  std::vector<u32> surface(320 * 240);
  EXPECT_FALSE(PpuBindOverlaySurface(h.ppu, 0, surface.data(), 1000));
  EXPECT_TRUE(PpuBindOverlaySurface(h.ppu, 0, surface.data(), 1280));
  EXPECT_FALSE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, 1024, 255, 10, 2));
  EXPECT_FALSE(PpuBindMode7HdSurface(h.ppu, surface.data(), 100, 2048, 256, 10, 2));
  EXPECT_TRUE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, 2048, 256, 10, 2));
  PpuSetWsHudOamShiftRange(h.ppu, 120, 20);
  EXPECT_EQ(h.ppu->oam_shift_count, 8);
  PpuSetWsHudOamShiftRange(h.ppu, 130, 20);
  EXPECT_EQ(h.ppu->oam_shift_count, 0);
}

// The read port steps as VMAIN says and reads through the same address rotation as the
// write port. Each incrementing read hands out the buffered word, refills the buffer from
// the address it stands on and then steps, so the first word comes out twice.
struct VramReadCase {
  u8 vmain;
  u16 addr;
  u16 words[4];  // VRAM word each of four reads hands out
  u16 after;
};

TEST(PpuPorts, VramReadsStepAndRotateAsVmainSays) {
  const VramReadCase cases[] = {
      {0x80, 0x0100, {0x0100, 0x0100, 0x0101, 0x0102}, 0x0104},
      {0x81, 0x0100, {0x0100, 0x0100, 0x0120, 0x0140}, 0x0180},
      {0x82, 0x0100, {0x0100, 0x0100, 0x0180, 0x0200}, 0x0300},
      {0x84, 0x0021, {0x0009, 0x0009, 0x0011, 0x0019}, 0x0025},
      {0x89, 0x0041, {0x0009, 0x0009, 0x0109, 0x000A}, 0x00C1},
      {0x8C, 0xFC81, {0x7C09, 0x7C09, 0x7C11, 0x7C19}, 0xFC85},  // the rotation keeps bits 10-15
  };
  for (const auto& c : cases) {
    Harness h;
    for (u32 i = 0; i < 32768; i++) h.ppu->vram[i] = u16(i * 0x9E37u + 0x1357u);
    h.reg(0x15, c.vmain);
    h.reg(0x16, u8(c.addr));
    h.reg(0x17, u8(c.addr >> 8));
    for (int k = 0; k < 4; k++) {
      u16 lo = ppu_read(h.ppu, 0x39);
      u16 hi = ppu_read(h.ppu, 0x3A);
      EXPECT_EQ(u16(lo | hi << 8), h.ppu->vram[c.words[k]]) << "vmain " << int(c.vmain) << " read " << k;
    }
    EXPECT_EQ(h.ppu->vram_addr, c.after) << "vmain " << int(c.vmain);
  }
  // Stepping on the low byte: only $2139 refills and steps.
  Harness h;
  for (u32 i = 0; i < 32768; i++) h.ppu->vram[i] = u16(i * 0x9E37u + 0x1357u);
  h.reg(0x15, 0x01);
  h.reg(0x16, 0x00);
  h.reg(0x17, 0x20);
  const u16 low_words[] = {0x2000, 0x2000, 0x2020, 0x2040};
  for (u16 w : low_words) EXPECT_EQ(ppu_read(h.ppu, 0x39), u8(h.ppu->vram[w]));
  EXPECT_EQ(ppu_read(h.ppu, 0x3A), u8(h.ppu->vram[0x2060] >> 8));  // the high byte of the refilled word
  EXPECT_EQ(h.ppu->vram_addr, 0x2080);
}

// Each counter byte pair alternates low, high, low...; reading $213F starts both over.
TEST(PpuPorts, CounterBytesAlternateUntilStatusIsRead) {
  Harness h;
  Snes console{};
  Snes* saved = g_snes;
  g_snes = &console;
  console.dot = 4 * 0x155;
  console.line = 0x10A;
  ppu_read(h.ppu, 0x37);
  const u8 h_bytes[] = {0x55, 0x01, 0x55};
  const u8 v_bytes[] = {0x0A, 0x01, 0x0A};
  for (u8 b : h_bytes) EXPECT_EQ(ppu_read(h.ppu, 0x3C), b);
  for (u8 b : v_bytes) EXPECT_EQ(ppu_read(h.ppu, 0x3D), b);
  ppu_read(h.ppu, 0x3F);  // both toggles stood on the high byte
  EXPECT_EQ(ppu_read(h.ppu, 0x3C), 0x55);
  EXPECT_EQ(ppu_read(h.ppu, 0x3D), 0x0A);
  g_snes = saved;
}

// $2102 and $2103 each reload the internal address from both halves and start a new
// byte pair, whichever of the two is written last.
TEST(PpuPorts, OamAddressWritesReloadTheInternalAddress) {
  Harness h;
  h.reg(0x03, 0x01);
  h.reg(0x02, 0x05);  // the high table bit written first still counts
  h.reg(0x04, 0xAA);
  h.reg(0x04, 0xBB);
  EXPECT_EQ(h.ppu->oam_high[10], 0xAA);
  EXPECT_EQ(h.ppu->oam_high[11], 0xBB);
  h.reg(0x03, 0x00);  // back to word 5 of the low table, not word 6
  h.reg(0x04, 0x11);
  h.reg(0x04, 0x22);
  EXPECT_EQ(h.ppu->oam[5], 0x2211);
  EXPECT_EQ(h.ppu->oam[6], 0x0000);
  h.reg(0x04, 0x33);  // half a word, then a new address drops it
  h.reg(0x02, 0x07);
  h.reg(0x04, 0x44);
  h.reg(0x04, 0x55);
  EXPECT_EQ(h.ppu->oam[7], 0x5544);
  h.reg(0x04, 0x66);
  h.reg(0x03, 0x00);  // the same through $2103
  h.reg(0x04, 0x77);
  h.reg(0x04, 0x88);
  EXPECT_EQ(h.ppu->oam[7], 0x8877);
  // Reads of the low table hand out a word low byte first, then step.
  h.reg(0x02, 0x05);
  EXPECT_EQ(ppu_read(h.ppu, 0x38), 0x11);
  EXPECT_EQ(ppu_read(h.ppu, 0x38), 0x22);
  EXPECT_EQ(ppu_read(h.ppu, 0x38), 0x00);  // word 6
  EXPECT_EQ(h.ppu->oam_addr, 6);
}

std::vector<u32> s_mod_words;
std::vector<std::pair<u16, u8>> s_logged_bytes;

// Both listeners of the data port hear the word the byte landed in, after the rotation.
TEST(PpuPorts, DataPortListenersHearTheRotatedWord) {
  Harness h;
  s_mod_words.clear();
  s_logged_bytes.clear();
  g_rtl_mod_hooks.vram_write = [](u32 word) { s_mod_words.push_back(word); };
  ppu_set_vram_write_log_hook([](u16 byte, u8 v) { s_logged_bytes.push_back({byte, v}); });
  h.reg(0x15, 0x84);  // 8-bit rotation, step after the high byte
  h.reg(0x16, 0x21);
  h.reg(0x17, 0x40);
  h.reg(0x18, 0x12);
  h.reg(0x19, 0x34);
  h.reg(0x18, 0x56);
  g_rtl_mod_hooks.vram_write = nullptr;
  ppu_set_vram_write_log_hook(nullptr);
  EXPECT_EQ(s_mod_words, (std::vector<u32>{0x4009, 0x4009, 0x4011}));
  EXPECT_EQ(s_logged_bytes, (std::vector<std::pair<u16, u8>>{{0x8012, 0x12}, {0x8013, 0x34}, {0x8022, 0x56}}));
}

// Vertical mosaic blocks count from the first visible line, or from line 0 once the
// guest writes MOSAIC during the frame.
TEST(PpuPorts, MosaicWriteRestartsTheBlockGrid) {
  Harness h;
  h.reg(0x06, 0x31);  // 4-line blocks on BG1
  ppu_refresh_mosaic(h.ppu);
  EXPECT_EQ(ppu_mosaic_line(h.ppu, 9), 9);
  EXPECT_EQ(ppu_mosaic_line(h.ppu, 12), 9);
  h.reg(0x06, 0x31);
  EXPECT_EQ(ppu_mosaic_line(h.ppu, 9), 8);
  EXPECT_EQ(ppu_mosaic_line(h.ppu, 12), 12);
}

// A loaded block that differs from the unit only in the high table still counts as an
// OAM change, as the port writes there do.
TEST(PpuState, HighTableChangesCount) {
  Harness a;
  std::vector<u8> blob = save_block(a.ppu);
  Harness b;
  b.reg(0x03, 0x01);
  b.reg(0x02, 0x00);
  u32 before = b.ppu->oam_changes;
  b.reg(0x04, 0x40);
  EXPECT_EQ(b.ppu->oam_changes, before + 1);  // one byte in the high table
  b.reg(0x03, 0x00);
  b.reg(0x04, 0x01);
  EXPECT_EQ(b.ppu->oam_changes, before + 1);  // half a low-table word is not yet written
  b.reg(0x04, 0x02);
  EXPECT_EQ(b.ppu->oam_changes, before + 2);
  b.ppu->oam[0] = 0;
  before = b.ppu->oam_changes;
  const u32 vram_before = b.ppu->vram_changes;
  StateStream s = state_stream_memory(blob.data(), blob.size(), false);
  ppu_saveload(b.ppu, &s);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(b.ppu->oam_high[0], 0x00);
  EXPECT_EQ(b.ppu->oam_changes, before + 1);
  EXPECT_EQ(b.ppu->vram_changes, vram_before);  // VRAM is as it was
}


// A rollback that lands between the two bytes of an OAM word finishes the word the
// guest started.
TEST(PpuState, RollbackResidueCarriesAHalfWrittenOamWord) {
  Harness h;
  h.reg(0x02, 0x40);
  h.reg(0x03, 0x00);
  h.reg(0x04, 0x77);
  PpuRollbackResidue r;
  ppu_rb_residue_get(h.ppu, &r);
  Harness other;
  ppu_rb_residue_set(other.ppu, &r);
  other.reg(0x04, 0x88);
  EXPECT_EQ(other.ppu->oam[0x40], 0x8877);
  EXPECT_EQ(other.ppu->oam_addr, 0x41);
}

}  // namespace
