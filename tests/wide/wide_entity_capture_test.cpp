// The sprite-table capture on the game's frame run interpreted: the draw
// observers around the call at $01:80F1, the copy of WRAM at the sprite-table
// DMA and their binding; the draw context's refusals; and the drops of the
// margin objects when the graphics under them change.
#include <gtest/gtest.h>

#include <functional>

#include "hostbase/config.h"
#include "guest/cpu_state.h"
#include "runtime/savestate.h"
#include "tests/wide/capture_machine.h"

namespace {

using zvtest::CaptureMachine;

// Sampled from inside the running routine, because the commit at the return clears the armed flag
// again before the frame ends.
bool s_armed_in_draw = false;
void draw_entry(CpuState*, u32) { s_armed_in_draw = zorvek_wide_draw_producer()->armed != 0; }

// The producer is filled at the draw call and its return, and the sprite-table DMA of the next
// frame binds it. A test therefore needs three frames for its first bound capture: start-up, draw,
// send.
class DrawProducer : public CaptureMachine {
 protected:
  void SetUp() override {
    boot();
    zvtest::capture_draw_inputs(g_ram, 1, 5);
    s_armed_in_draw = false;
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x019000, draw_entry));
    base_ = *zorvek_wide_entity_counters();
  }
  WideEntityCounters base_ = {};
  // The counters (kept for the process) since the test began.
  u64 commits() const { return zorvek_wide_entity_counters()->producer_commits - base_.producer_commits; }
  u64 binds() const { return zorvek_wide_entity_counters()->producer_binds - base_.producer_binds; }
  u64 captures() const { return zorvek_wide_entity_counters()->captures - base_.captures; }
  static void frames(int n) {
    for (int i = 0; i < n; i++) RtlRunFrame(0);
  }
  static const WideFrameCapture* capture() { return zorvek_wide_frame_capture(); }
  static const WideDrawProducer* producer() { return zorvek_wide_draw_producer(); }
  static const WideEntityCounters* counters() { return zorvek_wide_entity_counters(); }
};

TEST_F(DrawProducer, ArmedAtTheCallCommittedAtTheReturnBoundAtTheNextSpriteTableDma) {
  frames(1);  // start-up: the loop waits for the first NMI
  EXPECT_EQ(captures(), 0u);
  frames(1);  // NMI: a capture of the empty table, then the first draw
  EXPECT_TRUE(s_armed_in_draw) << "armed while the draw routine runs";
  EXPECT_EQ(commits(), 1u);
  EXPECT_TRUE(producer()->committed);
  EXPECT_FALSE(producer()->armed);
  // The JSR at $80F1 pushes the address of its last byte, $80F3: $80 goes to $01EF, then $F3 to
  // $01EE. The recorded stack value is the one before that push, so the caller's own three bytes
  // start one above it, at $01F0.
  EXPECT_EQ(producer()->stack, 0x01EF);
  EXPECT_EQ(std::memcmp(producer()->return_bytes, g_ram + 0x01F0, 3), 0);
  EXPECT_EQ(g_ram[0x01EE], 0xF3) << "the call's pushed return address";
  EXPECT_EQ(g_ram[0x01EF], 0x80);
  EXPECT_EQ(std::memcmp(producer()->sprite_table, g_ram + 0x3000, 544), 0);
  // The queue is 64 entries of 6 bytes, 384 in all. The inputs hold the expected table at $3000
  // and the expected queue at $3300; the routine's results land at $2000 and $0EC0.
  EXPECT_EQ(std::memcmp(producer()->wram + 0x0EC0, g_ram + 0x3300, 384), 0) << "the queue the routine left";
  EXPECT_EQ(capture()->serial, counters()->serial);
  EXPECT_FALSE(capture()->producer_bound) << "the capture came before the draw";

  frames(1);  // NMI: the table the draw built goes out
  EXPECT_TRUE(capture()->captured);
  EXPECT_TRUE(capture()->producer_bound);
  EXPECT_EQ(binds(), 1u);
  EXPECT_EQ(std::memcmp(capture()->sprite_table, g_ram + 0x3000, 544), 0);
  EXPECT_EQ(std::memcmp(capture()->producer_wram + 0x2000, g_ram + 0x3000, 544), 0) << "the bound producer's table";
  EXPECT_EQ(std::memcmp(capture()->producer_wram + 0x0EC0, g_ram + 0x3300, 384), 0);

  // The scene renderer's view of it: the producer's first 1280 bytes while the
  // picture unit shows the captured table.
  std::vector<u8> out(1280, 0xEE);
  const u64 gen = RtlStateGeneration();
  const u8* table = capture()->sprite_table;
  ASSERT_TRUE(ZorvekWideEntities_CloudProducer(out.data(), 1280, gen, table, table + 512));
  EXPECT_EQ(std::memcmp(out.data(), capture()->producer_wram, 1280), 0);
  EXPECT_FALSE(ZorvekWideEntities_CloudProducer(out.data(), 1279, gen, table, table + 512));
  EXPECT_FALSE(ZorvekWideEntities_CloudProducer(out.data(), 1280, gen + 1, table, table + 512));
  // The pointers still give the captured table, so this refusal comes from comparing it with the
  // picture unit's live OAM.
  g_ppu->oam[7] ^= 1;
  EXPECT_FALSE(ZorvekWideEntities_CloudProducer(out.data(), 1280, gen, table, table + 512)) << "OAM moved on";
}

TEST_F(DrawProducer, AQueueThatIsNotTheSortedSnapshotFailsTheCommit) {
  // 65 entries is more than the queue holds.
  g_ram[0x048C] = 65;
  frames(4);
  EXPECT_EQ(commits(), 0u);
  EXPECT_FALSE(producer()->committed);
  EXPECT_FALSE(capture()->producer_bound);
  // A queue left in ascending order is not the snapshot's queue sorted.
  zvtest::capture_draw_inputs(g_ram, 1, 5);
  // Byte 2 of each 6-byte entry is what the order goes by. The five become $10 to $14, rising,
  // while the commit wants the larger value first.
  for (u32 i = 0; i < 5; i++) g_ram[0x3302 + 6 * i] = (u8)(0x10 + i);
  frames(3);
  EXPECT_EQ(commits(), 0u);
  zvtest::capture_draw_inputs(g_ram, 1, 5);
  frames(3);
  EXPECT_GT(commits(), 0u) << "the descending queue commits";
}

TEST_F(DrawProducer, ADifferentSpriteTableLeavesBoundClearWhileTheCaptureAdvances) {
  frames(2);
  ASSERT_TRUE(producer()->committed);
  const u32 serial = counters()->serial;
  const u64 before = captures();
  // One byte of the table at $2000 now differs from the copy made at the commit. The DMA still
  // sends and captures the altered table, but it no longer matches the producer's.
  g_ram[0x2010] ^= 0xFF;  // after the draw, before the NMI sends it
  frames(1);
  EXPECT_EQ(counters()->serial, serial + 1);
  EXPECT_EQ(captures(), before + 1);
  EXPECT_EQ(capture()->serial, serial + 1);
  EXPECT_FALSE(capture()->producer_bound);
  EXPECT_EQ(binds(), 0u);
}

TEST_F(DrawProducer, AfterALoadTheCaptureKeepsItsGenerationUntilTheNextSpriteTableDma) {
  frames(3);
  ASSERT_TRUE(capture()->producer_bound);
  const u64 old = capture()->generation;
  std::vector<u8> state(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(state.data(), state.size()), state.size());
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(state.data(), state.size()));
  ASSERT_NE(RtlStateGeneration(), old);
  EXPECT_EQ(capture()->generation, old);
  // The DMA of this frame comes before its draw, so it captures under the new generation while the
  // producer is still the one from before the load. The draw then commits a fresh one, which the
  // following frame binds.
  frames(1);
  EXPECT_EQ(capture()->generation, RtlStateGeneration());
  EXPECT_FALSE(capture()->producer_bound) << "the producer belongs to the old timeline";
  frames(1);
  EXPECT_TRUE(capture()->producer_bound);
}

// The BRA at $80F4 counts from $80F6: $FB is -5 and lands on $80F1, where $FA, -6, gives $80F0.
// The draw call is still reached and sprite tables are still captured, so the absent commits come
// from refusing the changed loop code.
TEST_F(DrawProducer, AChangedDrawCallRefusesTheProducer) {
  std::vector<u8> original = image;
  std::vector<u8> changed = image;
  changed[zvtest::lorom_offset(0x0180F5)] = 0xFB;  // BRA to $80F1 instead of $80F0
  boot(changed, &original);
  zvtest::capture_draw_inputs(g_ram, 1, 5);
  frames(4);
  EXPECT_EQ(commits(), 0u);
  EXPECT_GT(captures(), 0u);
}

// The call and the return checked one condition at a time, on a CPU record
// set up as the main loop leaves it.
TEST_F(DrawProducer, TheDrawContextRefusesAnythingButTheGamesLoop) {
  static u8 other[1 << 17];
  auto loop_cpu = [] {
    CpuState c = {};
    c.wram = g_ram;
    c.PB = 1, c.DB = 1, c.D = 0, c.e = 0;
    // $20 sets M and leaves X and D clear: 8-bit accumulator, 16-bit index, binary arithmetic. The
    // rows below vary this with $00, $30 and $28. The row that edits P directly leaves the
    // unpacked flags alone, so the packed byte has to be checked too.
    cpu_state_unpack_p(&c, 0x20);
    c.S = 0x01EF;
    // Reference for the return rows: an unchanged 1000 commits and 999 is refused, so the clock
    // may stand still but not run back.
    c.master_clock = 1000;
    return c;
  };
  const struct {
    const char* what;
    std::function<void(CpuState&)> edit;
    bool armed;
  } calls[] = {
      {"the loop", [](CpuState&) {}, true},
      {"data bank 0", [](CpuState& c) { c.DB = 0; }, false},
      {"program bank 2", [](CpuState& c) { c.PB = 2; }, false},
      {"direct page $0100", [](CpuState& c) { c.D = 0x100; }, false},
      {"emulation mode", [](CpuState& c) { c.e = 1; }, false},
      {"16-bit accumulator", [](CpuState& c) { cpu_state_unpack_p(&c, 0x00); }, false},
      {"8-bit index", [](CpuState& c) { cpu_state_unpack_p(&c, 0x30); }, false},
      {"decimal", [](CpuState& c) { cpu_state_unpack_p(&c, 0x28); }, false},
      {"decimal in P only", [](CpuState& c) { c.P |= 0x08; }, false},
      {"stack $01FD", [](CpuState& c) { c.S = 0x01FD; }, false},
      {"stack $00FF", [](CpuState& c) { c.S = 0x00FF; }, false},
      {"another WRAM", [](CpuState& c) { c.wram = other; }, false},
      {"loading", [](CpuState&) { g_ram[0x100E] = 1; }, false},
      {"no exact room", [](CpuState&) { g_ram[0x0053] = 100; }, false},
      {"widescreen off", [](CpuState&) { g_config.widescreen_enabled = false; }, false},
  };
  for (const auto& k : calls) {
    // The edits reach g_ram and g_config as well as the CPU record, so both are put back before
    // each row.
    zvtest::capture_room(g_ram);
    g_config.widescreen_enabled = true;
    CpuState c = loop_cpu();
    k.edit(c);
    // Bank $81 mirrors bank $01 and the call is recognised there too. The first row arms, so the
    // refusals after it also show that a rejected call clears an earlier arming.
    ZorvekWideEntities_ObserveDraw(&c, 0x8180F1);
    EXPECT_EQ(producer()->armed != 0, k.armed) << k.what;
  }
  zvtest::capture_room(g_ram);
  g_config.widescreen_enabled = true;
  const struct {
    const char* what;
    std::function<void(CpuState&)> edit;
    bool committed;
  } returns[] = {
      {"the routine's return", [](CpuState&) {}, true},
      {"another stack level", [](CpuState& c) { c.S = 0x01ED; }, false},
      {"an earlier clock", [](CpuState& c) { c.master_clock = 999; }, false},
      {"no pushed return", [](CpuState&) { g_ram[0x01EE] = 0xF4; }, false},
      {"caller's bytes changed", [](CpuState&) { g_ram[0x01F1] ^= 1; }, false},
      {"tick changed", [](CpuState&) { g_ram[0x0408] ^= 1; }, false},
      {"camera moved", [](CpuState&) { g_ram[0x0481] ^= 1; }, false},
      {"an actor changed", [](CpuState&) { g_ram[0x0D3F] ^= 1; }, false},
      {"the slot table changed", [](CpuState&) { g_ram[0x8800] ^= 1; }, false},
      {"the follower's look changed", [](CpuState&) { g_ram[0x04E1] ^= 1; }, false},
      {"the queue count changed", [](CpuState&) { g_ram[0x048C] = 1; }, false},
      {"the queue unsorted", [](CpuState&) { g_ram[0x0EC2] = 9; }, false},
  };
  for (const auto& k : returns) {
    CpuState c = loop_cpu();
    // An empty queue of zeros equals its own sorted form, so the plain return commits. The row
    // that writes 9 to $0EC2 is refused although the count is 0: the comparison reaches beyond the
    // counted entries.
    std::memset(g_ram + 0x0EC0, 0, 384);
    g_ram[0x048C] = 0;
    ZorvekWideEntities_ObserveDraw(&c, 0x0180F1);
    ASSERT_TRUE(producer()->armed) << k.what;
    // No JSR runs here, so the return address it would have pushed is written by hand, and before
    // the edit, so that a row can spoil it.
    g_ram[0x01EE] = 0xF3, g_ram[0x01EF] = 0x80;
    k.edit(c);
    ZorvekWideEntities_ObserveDraw(&c, 0x0180F4);
    EXPECT_EQ(producer()->committed != 0, k.committed) << k.what;
    EXPECT_FALSE(producer()->armed) << k.what;
    zvtest::capture_room(g_ram);
    g_ram[0x01F1] = 0, g_ram[0x0408] = 0, g_ram[0x0481] = 0, g_ram[0x04E1] = 0, g_ram[0x0D3F] = 0, g_ram[0x8800] = 0;
  }
}

// ---- drops ----

u16 s_pixels[2][256];
const PpuExtraObject kObjects[2] = {
    {-12, 40, 16, 16, 16, 2, 0, -1, 0, s_pixels[0]},
    {260, 80, 8, 8, 8, 1, 1, -1, 0, s_pixels[1]},
};

class Drops : public CaptureMachine {
 protected:
  void SetUp() override {
    boot();
    // OBSEL 2 puts the sprite tiles at VRAM word $4000 and their second page at $5000; the
    // addresses in the cases rest on this.
    reg(0x2101, 0x02);
    zorvek_wide_emission()->has_common_npc = false;
    for (u32 i = 0; i < 256; i++) s_pixels[0][i] = s_pixels[1][i] = (u16)(0x8000 | i);
  }
};

TEST_F(Drops, EachGraphicsChangeDropsTheObjectsThatDependOnIt) {
  enum Flags : u32 { kMagic = 1, kDeath = 2, kCommon = 4, kRetained = 8 };
  const struct {
    const char* what;
    u32 flags;
    // upload takes a VRAM word address and a length in bytes, poke_vram a byte address: word $4400
    // is byte $8800. The death upload of 512 bytes at word $4300 ends at $43FF, just below the
    // atlas, and so gets the common reason.
    std::function<void()> event;
    const char* reason;  // null: the objects stay
  } cases[] = {
      {"atlas DMA", 0, [] { upload(0x7F7F80, 0x4400, 64); }, "dma-atlas-replacement"},
      {"atlas DMA into the atlas's last words", 0, [] { upload(0x7F7F80, 0x58F0, 32); }, "dma-atlas-replacement"},
      {"an in-sequence upload byte", 0,
       [] {
         // Expects 4096 bytes from word $4400 on. Byte $8800 is the first of them, so the write
         // follows the sequence and the objects stay.
         ZorvekWideAtlas_Begin(zorvek_wide_atlas(), RtlStateGeneration(), 8, 0x1891E4, 0x7F, 0x7F80, 0x4400, 4096);
         poke_vram(0x8800, 1);
       },
       nullptr},
      {"an in-sequence upload byte under a retained scene", kRetained,
       [] {
         // The same write in order, but a retained scene depends on the graphics it was made with,
         // which even an expected byte replaces.
         ZorvekWideAtlas_Begin(zorvek_wide_atlas(), RtlStateGeneration(), 8, 0x1891E4, 0x7F, 0x7F80, 0x4400, 4096);
         poke_vram(0x8800, 1);
       },
       "vram-retained-atlas-overwrite"},
      {"an owned byte written out of sequence", kDeath,
       [] {
         ZorvekWideAtlas_Begin(zorvek_wide_atlas(), RtlStateGeneration(), 8, 0x1891E4, 0x7F, 0x7F80, 0x4400, 4096);
         poke_vram(0x8800, 1);
         // The write before has already taken $8800 and the sequence stands at $8801, so this one
         // is out of order.
         poke_vram(0x8800, 2);
       },
       "vram-unexpected-atlas-write"},
      {"an atlas byte nobody owned", 0, [] { poke_vram(0x9000, 1); }, nullptr},
      {"a magic tile byte", kMagic, [] { poke_vram(0xBC00, 1); }, "vram-magic-overwrite"},
      {"a magic tile byte without magic shown", 0, [] { poke_vram(0xBC00, 1); }, nullptr},
      {"a death tile byte", kDeath, [] { poke_vram(0x8700, 1); }, "vram-common-overwrite"},
      {"a death tile byte without death shown", 0, [] { poke_vram(0x8700, 1); }, nullptr},
      {"a townsfolk tile byte", kCommon, [] { poke_vram(0xB6DF, 1); }, "vram-common-npc-overwrite"},
      {"past the townsfolk tiles", kCommon, [] { poke_vram(0xB6E0, 1); }, nullptr},
      {"a magic upload", kMagic, [] { upload(0x7F7F80, 0x5C00, 64); }, "dma-magic-replacement"},
      {"a death upload", kDeath, [] { upload(0x7F7F80, 0x4300, 512); }, "dma-common-replacement"},
      {"a death upload under a retained scene with death", kDeath | kRetained,
       [] { upload(0x7F7F80, 0x4300, 512); }, "dma-common-replacement"},
      {"a tilemap byte", kMagic | kDeath | kCommon, [] { poke_vram(0xE000, 1); }, nullptr},
  };
  for (const auto& c : cases) {
    ZorvekWideEntities_Reset();
    WideEmission* e = zorvek_wide_emission();
    PpuSetExtraObjects(g_ppu, kObjects, 2);
    e->object_count = 2;
    e->has_magic = c.flags & kMagic;
    e->has_death = c.flags & kDeath;
    e->has_common_npc = c.flags & kCommon;
    if (c.flags & kRetained) {
      e->has_common_npc = false;
      // The scene is retained while its objects and flags are set, then submitted again. The
      // asserts prove that it is showing, so an object count of 0 later comes from the event.
      ZorvekWideEntities_RetainScene();
      ZorvekWideEntities_BeginRetained(true);
      ASSERT_EQ(g_ppu->extra_object_count, 2u) << c.what;
      ASSERT_TRUE(e->retained_submitted) << c.what;
      ASSERT_EQ(e->has_death, (c.flags & kDeath) != 0) << c.what;
    }
    // EXPECT_EQ compares the pointers, not the text: an event without a reason must leave this one
    // in place.
    const char* before = zorvek_wide_last_clear_reason();
    c.event();
    if (!c.reason) {
      EXPECT_EQ(g_ppu->extra_object_count, 2u) << c.what;
      EXPECT_EQ(zorvek_wide_last_clear_reason(), before) << c.what;
      continue;
    }
    EXPECT_EQ(g_ppu->extra_object_count, 0u) << c.what;
    EXPECT_STREQ(zorvek_wide_last_clear_reason(), c.reason) << c.what;
    EXPECT_EQ(e->object_count, 0u) << c.what;
    EXPECT_FALSE(e->has_magic || e->retained_submitted || e->has_far || e->has_projectile) << c.what;
    // An out-of-sequence byte spoils the atlas but not the death tiles, which lie below it, so
    // this reason leaves the death flag standing. The other reasons clear it.
    const bool keeps_death = std::strcmp(c.reason, "vram-unexpected-atlas-write") == 0;
    EXPECT_EQ(e->has_death, keeps_death && (c.flags & kDeath)) << c.what;
    // A drop also ends the retained scene; otherwise it could be submitted again over the changed
    // graphics.
    if (c.flags & kRetained) {
      EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid()) << c.what;
    }
  }
}

TEST_F(Drops, TheTimelineResetClearsEverythingTheLayerFollows) {
  // The upload comes first because an atlas DMA drops the objects: set before it, they would be
  // gone already when the reset runs.
  upload(0x7F7F80, 0x4400, 4096);
  ASSERT_EQ(zorvek_wide_atlas()->done, 4096u);
  PpuSetExtraObjects(g_ppu, kObjects, 2);
  zorvek_wide_emission()->has_death = true;
  ZorvekWideEntities_RetainScene();
  ASSERT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  ZorvekWideEntities_Reset();
  EXPECT_EQ(g_ppu->extra_object_count, 0u);
  EXPECT_STREQ(zorvek_wide_last_clear_reason(), "timeline-reset");
  EXPECT_EQ(zorvek_wide_atlas()->done, 0u);
  EXPECT_FALSE(zorvek_wide_emission()->has_death);
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
  EXPECT_FALSE(zorvek_wide_frame_capture()->captured);
}

}  // namespace
