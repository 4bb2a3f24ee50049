// Actor frame knowledge and multi-part props over the synthetic actor image:
// the allowed kinds, the animation scripts, the sprite-set and drawing-code
// checks on both ROM forms, actor, projectile and prop cells, and a loop that
// breaks each contract span in turn.
#include "game/wide/wide_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_multipart.h"
#include "base/fnv.h"
#include "tests/support/wide_actors.h"

namespace {

using zvtest::ActorScene;

// Builds the synthetic images once for the suite, since both ROM forms are large and the tests
// only read them. Each test then runs with the images' own contract table injected. A test that
// needs different bytes must copy a vector first, because image_ is shared by the whole suite.
class ActorImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new zvtest::WideActorsImage;
    std::string error;
    ok_ = zvtest::wide_actors_image(image_, &error);
    // A failed build is recorded here without stopping the suite. ok_ then stays false, and the
    // fatal assertion in SetUp keeps each test body from running on an incomplete image.
    if (!ok_) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    // The injected pointer refers to a table inside image_, so it must not outlive the image.
    // TearDown therefore clears it after each test, before TearDownTestSuite deletes the image.
    rom_contract_inject(&image_->contract.table);
  }
  void TearDown() override { rom_contract_inject(nullptr); }
  static const u8* stock() { return image_->stock.data(); }
  static const u8* centred() { return image_->centred.data(); }
  // The 1 MiB length of both ROM forms. The length is part of what is checked: the same image
  // passed as one 32 KiB bank shorter is refused.
  static constexpr u32 kSize = 1u << 20;
  static zvtest::WideActorsImage* image_;
  static bool ok_;
};
zvtest::WideActorsImage* ActorImage::image_ = nullptr;
bool ActorImage::ok_ = false;

TEST(WideFrames, AllowedKindsFollowTheRoomTable) {
  struct Case {
    u32 room, type, kind;
    bool allowed;
  };
  // Many rows sit in pairs on either side of a limit: room 0 takes kind 46 but not 47, room 44
  // takes 63 but not 64. Kind 91 is refused in room 36 yet allowed in room 26, so the limit
  // belongs to the room and not to the kind alone.
  const Case cases[] = {
      {0, 1, 39, true},   {0, 1, 46, true},  {0, 1, 47, false}, {0, 1, 0, true},   {17, 1, 1, true},
      {75, 1, 0, false},  {44, 1, 63, true}, {44, 1, 64, false}, {55, 1, 5, true},  {56, 1, 5, false},
      {13, 2, 7, true},   {13, 2, 9, false}, {12, 5, 1, true},  {70, 2, 37, true},  {3, 5, 2, true},
      {3, 5, 16, false},  {2, 1, 128, false}, {36, 1, 90, true}, {36, 1, 91, false}, {26, 1, 91, true},
      {0, 3, 0, false},   {64, 5, 9, true},  {5, 2, 1, false},  {5, 2, 2, true},    {25, 1, 78, true},
      {2, 2, 64, false},  {74, 1, 35, true}, {72, 1, 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZorvekWideEntities_AllowedKind(c.room, c.type, c.kind), c.allowed)
        << "room " << c.room << " type " << c.type << " kind " << c.kind;
}

TEST(WideFrames, SourceHashStaysInsideOneBank) {
  std::vector<u8> rom(1u << 20);
  // Multiplying by 7 gives 256 different bytes and then repeats, because 256 * 7 is 0 modulo 256.
  // Neighbouring bytes differ, but spans a multiple of 256 apart are equal.
  for (size_t i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 7);
  // LoROM puts 32 KiB of each bank at $8000-$FFFF, so $01:FFF0 is image offset 0x8000 + 0x7FF0 =
  // 0xFFF0. Sixteen bytes from there end exactly on the last byte of the bank.
  const u64 tail = fnv1a64(&rom[0x8000 + 0x7FF0], 16);  // $01:FFF0-$01:FFFF
  EXPECT_TRUE(zwide::source_hash(rom.data(), (u32)rom.size(), 0x01FFF0, 16, tail));
  EXPECT_FALSE(zwide::source_hash(rom.data(), (u32)rom.size(), 0x01FFF0, 16, tail ^ 1));
  // The same bytes continue in the image at $02:8000, but the span runs past $01:FFFF.
  const u64 across = fnv1a64(&rom[0x8000 + 0x7FF0], 17);
  // The hash is the right one for these 17 bytes of the image, so only the crossing of the bank's
  // end can cause the refusal.
  EXPECT_FALSE(zwide::source_hash(rom.data(), (u32)rom.size(), 0x01FFF0, 17, across));
  EXPECT_FALSE(zwide::source_hash(rom.data(), 0x10000 - 8, 0x01FFF0, 16, tail));  // past the image
  // $7FF0 lies below the half of the bank where LoROM shows the ROM. The fill repeats every 256
  // bytes, so the hash would match at offset 0x7FF0, 0xFFF0 or 0x17FF0 alike; the refusal must
  // come from the address itself.
  EXPECT_FALSE(zwide::source_hash(rom.data(), (u32)rom.size(), 0x017FF0, 16, fnv1a64(&rom[0x7FF0], 16)));
}

TEST_F(ActorImage, AnimationScriptsStepTheCallersState) {
  // timer and phase are the state handed in; timer_after and phase_after are what the caller must
  // find there afterwards. frame has a meaning only where ok is set, and the refused rows carry 0
  // in it.
  struct Case {
    const char* what;
    u32 type, kind, room, direction, timer, phase, flags, motion, bank;
    bool advance, ok;
    u32 frame, timer_after, phase_after;
  };
  using zvtest::type1_first;
  using zvtest::type2_first;
  // Type 1 kind 41: 4 ticks a phase; type 2 kind 0: 3 ticks; type 2 kind 12: 3 ticks, seven phases.
  const Case cases[] = {
      {"type 1 ticks", 1, 41, 0, 2, 1, 3, 0xE0, 0, 0, true, true, type1_first(41) + 8 + 3, 2, 3},
      {"type 1 phase wraps", 1, 41, 0, 2, 3, 3, 0xE0, 0, 0, true, true, type1_first(41) + 8, 0, 0},
      {"type 2 with frame bank", 2, 0, 3, 1, 2, 1, 0xE0, 0, 2, true, true, type2_first(0) + 4 + 2 + 32, 0, 2},
      {"advance clear keeps the state", 2, 0, 3, 3, 2, 1, 0xE0, 0, 0, false, true, type2_first(0) + 12 + 1, 2, 1},
      {"held by flags bit 0", 2, 1, 3, 1, 2, 3, 0xC1, 0, 1, true, true, type2_first(1) + 4 + 16, 0, 0},
      {"held by motion bit 7", 1, 41, 0, 3, 1, 2, 0xC0, 0x80, 0, true, true, type1_first(41) + 12, 0, 0},
      {"held, advance clear", 1, 41, 0, 3, 1, 2, 0xC1, 0, 0, false, true, type1_first(41) + 12, 1, 2},
      {"bit 5 keeps animating", 1, 41, 0, 0, 0, 0, 0xE1, 0x80, 0, true, true, type1_first(41), 1, 0},
      {"direction 4", 1, 41, 0, 4, 0, 0, 0xE0, 0, 0, true, false, 0, 0, 0},
      {"phase 4", 1, 41, 0, 0, 0, 4, 0xE0, 0, 0, true, false, 0, 0, 4},
      {"kind not in the room", 1, 41, 1, 0, 0, 0, 0xE0, 0, 0, true, false, 0, 0, 0},
      {"seven-phase cycle", 2, 12, 16, 1, 2, 6, 0xE0, 0, 1, true, true, type2_first(12) + 4, 0, 0},
      {"seven-phase phase 5", 2, 12, 16, 2, 0, 5, 0xE0, 0, 1, true, true, type2_first(12) + 8 + 5, 1, 5},
      {"held creature beside kind 26", 2, 23, 38, 0, 0, 0, 0xC1, 0, 0, true, true, type2_first(23), 0, 0},
  };
  for (const Case& c : cases) {
    u8 rec[64] = {};
    rec[0] = (u8)c.flags;
    // The frame is the kind's first frame + direction * 4 + phase, with the phase taken after the
    // step. Type 1 kind 41 with direction 2 and phase 3 gives first + 8 + 3. Directions run from 0
    // to 3, so 4 is refused.
    rec[10] = (u8)c.direction;
    // Bit 7 here holds the actor just as bit 0 of the flags does, but only while bit 5 of the
    // flags is clear: 0xC0 with 0x80 is held, 0xE1 with 0x80 goes on animating.
    rec[11] = (u8)c.motion;
    rec[24] = (u8)c.type;
    rec[27] = (u8)c.kind;
    // For kinds 0 and 1 of type 2 each unit adds 16 frames: bank 2 adds 32, bank 1 adds 16. The
    // seven-phase rows of kind 12 also carry bank 1, and their expected frames have nothing added.
    rec[44] = (u8)c.bank;
    // The timer comes first, then the phase. A step raises the timer; when it reaches the kind's
    // ticks per phase it returns to 0 and the phase moves on. For kind 41, timer 3 becomes 4, so
    // it wraps, and phase 3 wraps to 0 with it.
    u8 state[2] = {(u8)c.timer, (u8)c.phase};
    u8 frame = 0;
    EXPECT_EQ(ZorvekWideEntities_FrameForRoom(stock(), kSize, c.room, rec, state, c.advance, &frame), c.ok) << c.what;
    // The frame is compared only on success, but the state is compared for the refused rows too: a
    // refusal must leave the caller's timer and phase as they were. The row with phase 4 expects
    // that 4 back.
    if (c.ok) {
      EXPECT_EQ(frame, c.frame) << c.what;
    }
    EXPECT_EQ(state[0], c.timer_after) << c.what;
    EXPECT_EQ(state[1], c.phase_after) << c.what;
  }
  // A full turn of the seven-phase cycle: 3 ticks per phase, phases 0..6, then 0.
  u8 rec[64] = {};
  rec[0] = 0xE0, rec[24] = 2, rec[27] = 12;
  u8 state[2] = {0, 0}, frame;
  for (u32 tick = 1; tick <= 21; tick++) {
    ASSERT_TRUE(ZorvekWideEntities_FrameForRoom(stock(), kSize, 16, rec, state, true, &frame));
    // The state is read after the step, so tick 3 already shows phase 1, tick 20 shows phase 6,
    // and tick 21 gives 7 % 7 = 0, the start of the next turn.
    EXPECT_EQ(state[1], (tick / 3) % 7) << tick;
    EXPECT_EQ(frame, type2_first(12) + (tick / 3) % 7) << tick;
  }
  // The common frame opens only kinds 41 and 59 of type 1 and kinds 0 and 1 of type 2.
  rec[0] = 0xE0, rec[24] = 1, rec[27] = 2;
  // After 21 ticks the state is back at {0, 0}, and with advance clear it stays there. The checks
  // from here on therefore run with a valid timer and phase, and differ only in the record, the
  // function or the size.
  EXPECT_FALSE(ZorvekWideEntities_CommonFrame(stock(), kSize, rec, state, false, &frame));
  rec[27] = 59;
  EXPECT_TRUE(ZorvekWideEntities_CommonFrame(stock(), kSize, rec, state, false, &frame));
  rec[24] = 2, rec[27] = 5;
  EXPECT_FALSE(ZorvekWideEntities_CommonFrame(stock(), kSize, rec, state, false, &frame));
  rec[27] = 1, rec[1] = 2;  // status bits 0-2 stop a type-2 script
  EXPECT_FALSE(ZorvekWideEntities_CommonFrame(stock(), kSize, rec, state, false, &frame));
  // Only the 1 MiB image.
  rec[1] = 0;
  // Room 3 takes kind 1 of type 2, as the table above shows, so the shortened size is the only
  // thing left to refuse.
  EXPECT_FALSE(ZorvekWideEntities_FrameForRoom(stock(), kSize - 0x8000, 3, rec, state, false, &frame));
}

TEST_F(ActorImage, HeldKinds26And37UseTheFrameTick) {
  for (const u8* rom : {stock(), centred()}) {
    ActorScene s(38, 0, 0);
    u8* r = s.actor(128, 2, 26, 100, 100, 0);
    // Bit 5 clear and bit 0 set make the creature held. The caller's state {1, 1} must then not
    // matter: the first frame expected is direction 2 * 4 = 8 above the kind's first, with no
    // phase added.
    r[0] = 0xC1;
    r[10] = 2;
    s.wram[0x0408] = 0x0B;  // (tick >> 2) & 3 = 2
    u8 state[2] = {1, 1}, frame = 0;
    // Without its $8000 byte the held actor shows the script's phase-0 frame.
    ASSERT_TRUE(ZorvekWideEntities_FrameForContext(rom, kSize, s.wram.data(), r, state, true, &frame));
    EXPECT_EQ(frame, zvtest::type2_first(26) + 8);
    // The byte at $8000 + entity offset, here 128, moves a held kind 26 from its script to the
    // frames chosen by the tick. With 0x0B in $0408, (11 >> 2) & 3 is 2 and the frame is 14.
    s.wram[0x8000 + 128] = 1;
    ASSERT_TRUE(ZorvekWideEntities_FrameForContext(rom, kSize, s.wram.data(), r, state, true, &frame));
    EXPECT_EQ(frame, 14);
    // The same record in another room is refused: a held kind 26 has no script frame.
    s.put16(0x048E, 47);
    EXPECT_FALSE(ZorvekWideEntities_FrameForContext(rom, kSize, s.wram.data(), r, state, true, &frame));

    ActorScene t(70, 0, 0);
    u8* q = t.actor(192, 2, 37, 100, 100, 0);
    // This actor is held by motion bit 7 with flags bit 0 clear, the other way of being held. Its
    // $8000 byte is not set here, so kind 37 takes the tick frames without it.
    q[0] = 0xC0, q[11] = 0x80;
    // A tick of 4 gives (4 >> 2) & 3 = 1, which is the 1 added to each expected frame below.
    t.wram[0x0408] = 0x04;
    // Byte 33 of the record selects a base frame from 0 to 5. The loop goes one further so that 6
    // is seen to be refused.
    for (u32 sub = 0; sub <= 6; sub++) {
      q[33] = (u8)sub;
      u8 st[2] = {0, 0};
      const bool ok = ZorvekWideEntities_FrameForContext(rom, kSize, t.wram.data(), q, st, false, &frame);
      EXPECT_EQ(ok, sub <= 5) << sub;
      if (ok) {
        EXPECT_EQ(frame, zvtest::kind37_frame(sub) + 1) << sub;
      }
    }
  }
}

TEST_F(ActorImage, SpriteSetsAndTheirFrameCounts) {
  struct Case {
    u32 set, frame;
    bool ok;
  };
  // The frames of set 0 have gaps: 4, 167, 170 and 251 pass, while 3, 168, 169 and 252 do not. For
  // sets 75, 42 and 65 the rows give the last frame and the one after it. Set 76 is refused even
  // for frame 0.
  const Case cases[] = {{0, 4, true},    {0, 3, false},   {0, 167, true},  {0, 168, false}, {0, 169, false},
                        {0, 170, true},  {0, 251, true},  {0, 252, false}, {0, 255, false}, {75, 12, true},
                        {75, 13, false}, {76, 0, false},  {42, 30, true},  {42, 31, false}, {73, 1, true},
                        {65, 8, true},   {65, 9, false}};
  for (const u8* rom : {stock(), centred()})
    for (const Case& c : cases)
      EXPECT_EQ(ZorvekWideEntities_CurrentSource(rom, kSize, c.set, c.frame), c.ok) << c.set << "/" << c.frame;
  // Neither ROM form: the centred call without its routine.
  std::vector<u8> mixed = image_->stock;
  // Set 0 with frame 4 passes on both intact images, so these three bytes alone cause the refusal.
  // The change is made in a copy, which leaves the shared image as it was.
  mixed[0x80CA] = 0x20, mixed[0x80CB] = 0xD8, mixed[0x80CC] = 0x83;
  EXPECT_FALSE(ZorvekWideEntities_CurrentSource(mixed.data(), kSize, 0, 4));
}

TEST_F(ActorImage, AlliesAndTheFollower) {
  struct Case {
    u32 room, kind, entity, look;
    bool ok;
  };
  // Entities 64 and 1984 are judged by room and kind: room 7 refuses kind 0 but takes kind 1.
  // Entity 2048 is the follower's record, where the look at $04E1 counts too: kind 0 goes up to
  // look 2, kind 1 up to look 1, and kind 8 is refused.
  const Case cases[] = {
      {9, 0, 64, 0, true},     {17, 0, 1984, 0, true}, {5, 0, 64, 0, false},  {7, 0, 64, 0, false},
      {7, 1, 64, 0, true},     {41, 8, 64, 0, true},   {40, 8, 64, 0, true},  {41, 9, 64, 0, true},
      {9, 0, 2048, 2, true},   {9, 0, 2048, 3, false}, {9, 1, 2048, 1, true}, {9, 1, 2048, 2, false},
      {41, 8, 2048, 0, false},
  };
  for (const Case& c : cases) {
    ActorScene s(c.room, 0, 0);
    s.wram[0x04E1] = (u8)c.look;
    const u8* r = s.actor(c.entity, 1, c.kind, 10, 10, 4);
    EXPECT_EQ(zwide::follower_record(stock(), kSize, s.wram.data(), r), c.ok)
        << "room " << c.room << " kind " << c.kind << " entity " << c.entity;
  }
}

TEST_F(ActorImage, ActorCellsAndTheOnScreenFrame) {
  for (const u8* rom : {stock(), centred()}) {
    // A type-1 actor of room 0 with its origin offset, drawn from set 1.
    ActorScene s(0, 100, 50);
    s.actor(64, 1, 41, 300, 200, 5);
    WideCell cells[8];
    // Screen position is world position minus camera plus the kind's own offset: 300 - 100 = 200
    // across and 200 - 50 = 150 down.
    const i32 ox = 200 + zvtest::type1_dx(41), oy = 150 + zvtest::type1_dy(41);
    ASSERT_EQ(zwide::record_cells(rom, kSize, s.wram.data(), 64, 5, false, cells, 8, 0), 2);
    EXPECT_EQ(cells[0].x, ox);
    EXPECT_EQ(cells[0].y, oy);
    EXPECT_EQ(cells[0].tile, 0x0020);
    EXPECT_EQ(cells[0].size, 16);
    EXPECT_EQ(cells[1].x, ox - 8);
    EXPECT_EQ(cells[1].y, oy + 4);
    EXPECT_EQ(cells[1].tile, 0x0030);
    u8 frame = 0;
    EXPECT_TRUE(ZorvekWideEntities_CurrentFrame(rom, kSize, s.wram.data(), s.wram.data(), 64, &frame));
    EXPECT_EQ(frame, 5);
    // Scene mode 2 raises a type-1 actor to priority 3; the world flag ignores the screen fields.
    s.wram[0x0050] = 2;
    // Byte 12 of the record holds the screen X. Setting it to 7 makes it disagree with the world
    // position, which shows which of the two a call reads: with the world flag the cell stays at
    // ox, without it the cell starts from 7.
    s.put16(0x0500 + 64 + 12, 7);
    ASSERT_EQ(zwide::record_cells(rom, kSize, s.wram.data(), 64, 5, true, cells, 8, 0), 2);
    // Priority occupies bits 12 and 13 of the tile word, so priority 3 turns 0x0020 into 0x3020.
    EXPECT_EQ(cells[0].tile, 0x3020);
    EXPECT_EQ(cells[0].x, ox);
    // The record's screen X is now 7 while its world position still gives 200. The frame on screen
    // is reported only when the two agree.
    EXPECT_FALSE(ZorvekWideEntities_CurrentFrame(rom, kSize, s.wram.data(), s.wram.data(), 64, &frame));
    ASSERT_EQ(zwide::record_cells(rom, kSize, s.wram.data(), 64, 5, false, cells, 8, 0), 2);
    EXPECT_EQ(cells[0].x, 7 + zvtest::type1_dx(41));
    // The actor needs two cells and there is room for one. The result is -1 and not a partial
    // count.
    EXPECT_EQ(zwide::record_cells(rom, kSize, s.wram.data(), 64, 5, false, cells, 1, 0), -1);
    // Views that differ in the record.
    std::vector<u8> other = s.wram;
    other[0x0500 + 64 + 28] = 6;
    EXPECT_FALSE(ZorvekWideEntities_CurrentFrame(rom, kSize, s.wram.data(), other.data(), 64, &frame));

    // A flashing creature, the death pose and the special prop.
    ActorScene c(3, 0, 0);
    u8* q = c.actor(128, 2, 1, 80, 90, 6);
    q[31] = 2;
    ASSERT_EQ(zwide::record_cells(rom, kSize, c.wram.data(), 128, 6, false, cells, 8, 0), 2);
    // Effect bit 1 selects palette 7, bits 9 to 11 of the tile word, and so adds 0x0E00 to 0x0020.
    EXPECT_EQ(cells[0].tile, 0x0E20);
    EXPECT_EQ(cells[0].x, 80 + zvtest::type2_dx(1));
    // With the flash cleared and status 1, the cells are those of the death pose. It has palette 7
    // of its own and is placed 16 left and 30 up, without the kind's offset.
    q[31] = 0, q[1] = 1, q[21] = 9;
    ASSERT_EQ(zwide::record_cells(rom, kSize, c.wram.data(), 128, 6, false, cells, 8, 0), 2);
    EXPECT_EQ(cells[0].x, 80 - 16);
    // Height 9 in byte 21 lifts the cell by 6. Height 6 lifts a prop by 4 in kind1_prop and 12
    // lifts the special prop by 8 below, two thirds in each case.
    EXPECT_EQ(cells[0].y, 90 - 6 - 30);
    EXPECT_EQ(cells[1].tile, 0x0E30);
    EXPECT_EQ(zwide::record_cells(rom, kSize, c.wram.data(), 128, 12, false, cells, 8, 0), -1);  // not a death frame
    EXPECT_TRUE(ZorvekWideEntities_CurrentFrame(rom, kSize, c.wram.data(), c.wram.data(), 128, &frame));
    q[28] = 3;
    EXPECT_FALSE(ZorvekWideEntities_CurrentFrame(rom, kSize, c.wram.data(), c.wram.data(), 128, &frame));

    ActorScene p(2, 10, 20);
    u8* t = p.actor(192, 5, 1, 110, 120, 62);
    t[21] = 12;
    // This word is added to the special prop's screen Y. The expected value is 5 + (120 - 20) - 8
    // - 46, where 8 is the lift for height 12.
    p.put16(0x0090, 5);
    ASSERT_EQ(ZorvekWideEntities_RecordCells(rom, kSize, p.wram.data(), 192, 62, false, cells, 8), 2);
    EXPECT_EQ(cells[0].x, 100 - 16);
    EXPECT_EQ(cells[0].y, 5 + 100 - 8 - 46);
    EXPECT_EQ(ZorvekWideEntities_RecordCells(rom, kSize, p.wram.data(), 192, 61, false, cells, 8), -1);
    t[28] = 61;
    EXPECT_FALSE(ZorvekWideEntities_CurrentFrame(rom, kSize, p.wram.data(), p.wram.data(), 192, &frame));
  }
}

TEST_F(ActorImage, SlotOffsetsUpToTheFollowersRecord) {
  ActorScene s(9, 0, 0);
  s.wram[0x04E1] = 2;
  s.actor(2048, 1, 0, 60, 70, 8);
  WideCell cells[4];
  u8 frame;
  // Records are 64 bytes apart and the follower's, at 2048, is the last. 2049, 1000 and 32 do not
  // start a record, and 2112 is one record too far.
  for (u32 slot : {2048u, 2049u, 2112u, 1000u, 32u}) {
    const bool ok = slot == 2048;
    EXPECT_EQ(zwide::record_cells(stock(), kSize, s.wram.data(), slot, 8, false, cells, 4, 0) == 2, ok) << slot;
    EXPECT_EQ(ZorvekWideEntities_CurrentFrame(stock(), kSize, s.wram.data(), s.wram.data(), slot, &frame), ok)
        << slot;
  }
}

// The projectile frames written out from the game's rules, apart from the code.
int expected_projectile_frame(u32 type, u32 variant, u32 step, bool magic) {
  // Bit 1 of the step, so a two-frame projectile changes frame every second step: steps 0 and 1
  // give the first frame, 2 and 3 the second.
  const u32 toggle = (step & 2) >> 1;
  // Magic and other projectiles number their types separately, so the same type means different
  // frames: type 12 has none as magic and is frame 222 otherwise.
  if (magic) {
    if (type < 1 || type > 8 || variant > 7) return -1;
    // Variants go in pairs of two frames each. Variant 5 at step 2 gives 21 + 4 + 1 = 26.
    if (type == 1) return 21 + (variant & 6) + ((step >> 1) & 1);
    if (type == 2) return (step & 2) ? 30 : 29;
    if (type == 3) return 31;
    // From step 12 on the same four-frame cycle is taken 114 frames higher: step 1 gives 61, step
    // 13 gives 61 + 114 = 175.
    if (type == 4) return (int)((const u8[]){60, 61, 58, 59})[step & 3] + (step >= 12 ? 114 : 0);
    if (type <= 6) return 36 + (int)variant;
    return 0xC8 + (step & 3);
  }
  static const std::map<u32, int> fixed = {{11, 18}, {12, 222}, {13, 221}, {19, 19}, {20, 20}, {22, 224}, {29, 243}};
  static const std::map<u32, int> toggled = {{16, 227}, {17, 229}, {18, 231}, {21, 209}, {27, 241},
                                              {28, 241}, {30, 244}, {31, 246}, {32, 248}, {33, 250}};
  if (fixed.count(type)) return fixed.at(type);
  if (toggled.count(type)) return toggled.at(type) + (int)toggle;
  if (type == 23) return 223 + (int)(step & 1);
  if (type == 15) return (variant & 2) ? 226 : 225;
  if (type == 24) return 233 + (int)(step & 3);
  if (type == 25 || type == 26) {
    // The cycle runs up and back with each entry held for two steps: step 7 gives index 3 and
    // frame 240, and step 16 is back at index 0 and frame 237.
    const int ring[8] = {237, 238, 239, 240, 240, 239, 238, 237};
    return ring[(step >> 1) & 7];
  }
  if (type == 14) {
    if (variant > 7) return -1;
    const int pose[16] = {211, 212, 213, 214, 220, 215, 220, 215, 216, 217, 218, 219, 220, 215, 220, 215};
    // Each pair of variants owns four poses. Variant 5 at step 6 gives 2 * 4 + 3 = 11, which is
    // frame 219.
    return pose[((variant >> 1) * 4 + ((step >> 1) & 3)) & 15];
  }
  return -1;
}

TEST(WideFrames, ProjectileFramesOverEveryTypeVariantAndStep) {
  // The ranges go past the last known type (8 for magic, 33 otherwise) and the last variant, 7, so
  // refusals are covered as well. Steps up to 17 take the 16-step cycles past their wrap.
  for (bool magic : {true, false})
    for (u32 type = 0; type <= 40; type++)
      for (u32 variant = 0; variant <= 9; variant++)
        for (u32 step = 0; step <= 17; step++) {
          u8 p[24] = {};
          p[0] = (u8)type, p[16] = (u8)variant, p[18] = (u8)step;
          const int want = expected_projectile_frame(type, variant, step, magic);
          u8 frame = 0;
          // The record's own frame byte must already hold the expected frame, or the call refuses.
          // Where no frame exists it gets 0, a plain value, and the refusal then has to come from
          // the type or variant.
          p[15] = (u8)(want < 0 ? 0 : want);
          ASSERT_EQ(zwide::projectile_frame(p, &frame, magic), want >= 0)
              << magic << " type " << type << " variant " << variant << " step " << step;
          if (want < 0) continue;
          EXPECT_EQ(frame, want);
          p[15] = (u8)(want + 1);  // the record must show that frame
          EXPECT_FALSE(zwide::projectile_frame(p, &frame, magic));
        }
}

TEST_F(ActorImage, ProjectileCellsInsideTheirScreenRange) {
  struct Case {
    i32 sx, sy;
    bool ok;
  };
  // The accepted range is -96 to 351 across and -32 to 287 down, both ends included. Each limit is
  // paired with the first position outside it.
  const Case cases[] = {{-96, 0, true}, {-97, 0, false}, {351, 0, true},  {352, 0, false},
                        {0, -32, true}, {0, -33, false}, {0, 287, true}, {0, 288, false}};
  for (const u8* rom : {stock(), centred()})
    for (const Case& c : cases) {
      ActorScene s(3, 200, 100);
      // Type 5 magic shows variant + 36; type 11 shows 18.
      s.projectile(2, 3, 5, 1, 0, 0, 200 + c.sx, 100 + c.sy, 37);
      WideCell cells[4];
      const int n = ZorvekWideEntities_MagicPacketCells(rom, kSize, s.wram.data(), 3, cells, 4);
      ASSERT_EQ(n, c.ok ? 2 : -1) << c.sx << "," << c.sy;
      if (!c.ok) continue;
      EXPECT_EQ(cells[0].x, c.sx + zvtest::projectile_dx(5));
      EXPECT_EQ(cells[0].y, c.sy + zvtest::projectile_dy(5) - 13);
      // The magic record is not another projectile, and views must agree.
      EXPECT_EQ(ZorvekWideEntities_ProjectilePacketCells(rom, kSize, s.wram.data(), 3, cells, 4), -1);
      std::vector<u8> other = s.wram;
      other[0x0D40 + 48 + 18] ^= 1;
      EXPECT_EQ(ZorvekWideEntities_ProjectileCells(rom, kSize, s.wram.data(), other.data(), 3, cells, 4), -1);
      // The same record is rewritten as an ordinary type 11 projectile with frame 18. It now
      // answers to the call that refused it as magic, while sprite slot 4, where nothing was
      // placed, still gives -1.
      s.projectile(2, 3, 11, 0, 0, 1, 200 + c.sx, 100 + c.sy, 18);
      EXPECT_EQ(ZorvekWideEntities_ProjectileCells(rom, kSize, s.wram.data(), s.wram.data(), 3, cells, 4), 2);
      EXPECT_EQ(ZorvekWideEntities_ProjectileCells(rom, kSize, s.wram.data(), s.wram.data(), 4, cells, 4), -1);
    }
}

// ---- multi-part props ----

// A room-65 prop (kind 1) at entity 64 with its three extra parts.
ActorScene kind1_prop(u32 body_frame) {
  ActorScene s(65, 16, 32);
  // With the camera at 16, 32 the prop stands at 100, 100 on screen. The lift of 4 brings its
  // cells to row 96.
  u8* r = s.actor(64, 3, 1, 116, 132, body_frame);
  r[0] = 0xC1;  // extra parts
  r[21] = 6;    // lifted by 4
  r[53] = 4, r[54] = 5, r[55] = 6;
  r[59] = 0, r[60] = 16, r[61] = 11;  // the second position is empty
  // The sort key is the screen Y before the lift, 100 and not 96. A key of 99 is refused by the
  // test below.
  s.queue(0, 64, 100, 3);
  return s;
}

TEST_F(ActorImage, PropCellsFromTheBodyAndItsParts) {
  WideCell cells[16];
  for (const u8* rom : {stock(), centred()}) {
    // Frame 255: only the two extra parts.
    ActorScene s = kind1_prop(255);
    // Four cells are two parts of two cells each; frame 255 adds no body and the empty second
    // position adds nothing.
    ASSERT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, s.wram.data(), 0, cells, 16), 4);
    EXPECT_EQ(cells[0].x, 100 + zvtest::part_dx(24));
    EXPECT_EQ(cells[0].y, 96 + zvtest::part_dy(24));
    EXPECT_EQ(cells[2].x, 100 + zvtest::part_dx(24 + 3));
    EXPECT_EQ(cells[2].tile, 0x0020);
    // With its body frame 2 (flashing by effect bit 1) the body follows the parts.
    ActorScene b = kind1_prop(2);
    b.record(64)[31] = 2;
    ASSERT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, b.wram.data(), 0, cells, 16), 6);
    EXPECT_EQ(cells[4].x, 100 + zvtest::part_dx(6 + 2));
    // Only the body flashes: its cells take palette 7 while the parts, which come first in the
    // packet, keep 0x0020.
    EXPECT_EQ(cells[4].tile, 0x0E20);
    EXPECT_EQ(cells[0].tile, 0x0020);
    // Six cells do not fit into five, and the packet is refused whole even though both parts would
    // fit.
    EXPECT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, b.wram.data(), 0, cells, 5), -1);
    b.record(64)[28] = 128;
    EXPECT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, b.wram.data(), 0, cells, 16), -1);
    // The sort key must be the record's screen Y; kind 1 only at entity 64.
    ActorScene k = kind1_prop(255);
    k.put16(0x0EC0 + 2, 99);
    EXPECT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, k.wram.data(), 0, cells, 16), -1);
    // A kind-0 body of room 64 with its leading part and its tail.
    ActorScene z(64, 0, 0);
    u8* r = z.actor(64, 3, 0, 120, 80, 6);
    r[0] = 0xE4;  // leading part and tail, flashing
    r[53] = 9;
    z.queue(0, 64, 80, 3);
    // Two cells each for the leading part, the body and the tail, in that order. Only the body's
    // pair, at index 2, carries the flash.
    ASSERT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, z.wram.data(), 0, cells, 16), 6);
    EXPECT_EQ(cells[0].x, 120 + zvtest::part_dx(4));
    EXPECT_EQ(cells[0].tile, 0x0020);
    EXPECT_EQ(cells[2].x, 120 + zvtest::part_dx(6 & 3));
    EXPECT_EQ(cells[2].tile, 0x0E20);
    EXPECT_EQ(cells[4].y, 80 + zvtest::part_dy(5));
    // Cells above the screen come back negative.
    ActorScene up(66, 0, 0);
    up.actor(128, 3, 2, 50, -30, 3);
    up.queue(1, 128, -30, 3);
    ASSERT_EQ(ZorvekWideMultipart_PacketCells(rom, kSize, up.wram.data(), 1, cells, 16), 2);
    EXPECT_EQ(cells[0].y, -30 + zvtest::part_dy(13));
    EXPECT_LT(cells[0].y, 0);
  }
}

TEST_F(ActorImage, PropPermissions) {
  struct Case {
    u32 room, kind, entity;
    bool ok;
  };
  // Kinds belong to rooms: kind 1 passes in room 65 and fails in 64. In room 71 the entity matters
  // as well: kind 12 passes at 64 but not at 128, and kind 13 passes at 128 and 576 but not at 64
  // or 640.
  const Case cases[] = {{64, 0, 64, true},    {65, 1, 64, true},   {67, 5, 128, true},  {70, 15, 64, true},
                        {72, 14, 64, true},   {64, 1, 64, false},  {71, 12, 64, true},  {71, 12, 128, false},
                        {71, 11, 64, true},   {71, 13, 128, true}, {71, 13, 576, true}, {71, 13, 640, false},
                        {71, 13, 64, false},  {71, 10, 64, false}, {73, 0, 64, false}};
  for (const Case& c : cases)
    EXPECT_EQ(zwide::allowed(stock(), kSize, c.room, c.kind, c.entity), c.ok)
        << c.room << "/" << c.kind << "/" << c.entity;
}

// The special prop of room 64 at scene byte s.
ActorScene special_prop(u32 s, u32 state) {
  ActorScene p(64, 40, 10);
  p.actor(128, 5, 9, 128, 60, 62);
  // The key 50 is the prop's world Y of 60 minus the camera's 10, the same rule as for the other
  // props.
  p.queue(2, 128, 50, 5);
  p.wram[0x03AF] = (u8)s;
  p.wram[0x03AE] = (u8)state;
  // Both live words hold the value for scene byte s + 1, one ahead of $03AF. The offset to draw
  // with is the one for s itself, so the tests can tell the two apart.
  p.put16(0x0090, zvtest::scene_word(s + 1));
  p.put16(0x0092, zvtest::scene_word(s + 1));
  return p;
}

TEST_F(ActorImage, SpecialPropDrawOffsets) {
  i32 offset = -1;
  ActorScene p = special_prop(7, 3);
  ASSERT_TRUE(zwide::prop_packet_source(stock(), kSize, p.wram.data(), 2));
  ASSERT_TRUE(ZorvekWideMultipart_PropDrawOffset(stock(), kSize, p.wram.data(), 2, &offset));
  EXPECT_EQ(offset, (i32)zvtest::scene_word(7));
  // $0090 still holds the expected value; a change to $0092 alone is enough to refuse the offset.
  p.put16(0x0092, 0);
  EXPECT_FALSE(ZorvekWideMultipart_PropDrawOffset(stock(), kSize, p.wram.data(), 2, &offset));
  // Scene byte 1 is a case of its own: state 255 gives offset 0, although the live words hold the
  // value for 2, and state 254 gives no offset.
  for (u32 state : {255u, 254u}) {
    ActorScene one = special_prop(1, state);
    offset = -1;
    EXPECT_EQ(ZorvekWideMultipart_PropDrawOffset(stock(), kSize, one.wram.data(), 2, &offset), state == 255);
    if (state == 255) {
      EXPECT_EQ(offset, 0);
    }
  }
  // The tail looks one scene ahead: at scene byte 42 with both live words at 0, the offset is the
  // word for 43.
  ActorScene tail = special_prop(42, 0);
  tail.put16(0x0090, 0), tail.put16(0x0092, 0);
  ASSERT_TRUE(ZorvekWideMultipart_PropTailDrawOffset(stock(), kSize, tail.wram.data(), 2, &offset));
  EXPECT_EQ(offset, (i32)zvtest::scene_word(43));
  tail.record(128)[2] = 129;
  EXPECT_FALSE(ZorvekWideMultipart_PropTailDrawOffset(stock(), kSize, tail.wram.data(), 2, &offset));
}

// ---- every contract span is checked by what depends on it ----

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Each contract field is paired with an operation that relies on it. That operation must succeed
// on the intact image and fail once a byte of the field has changed, so a span that nothing
// verifies shows up by name.
TEST_F(ActorImage, EveryContractSpanIsChecked) {
  const u32 allies[6][2] = {{0, 1}, {7, 1}, {9, 0}, {17, 0}, {33, 0}, {41, 8}};
  const u32 props[13][2] = {{64, 0}, {65, 1}, {66, 2}, {67, 3}, {67, 4}, {67, 5}, {68, 6},
                            {69, 7}, {69, 8}, {69, 9}, {70, 10}, {70, 15}, {72, 14}};
  auto frame_of = [](const u8* rom, u32 room, u32 type, u32 kind) {
    u8 rec[64] = {};
    rec[0] = 0xE0, rec[24] = (u8)type, rec[27] = (u8)kind;
    u8 state[2] = {0, 0}, f;
    return ZorvekWideEntities_FrameForRoom(rom, kSize, room, rec, state, false, &f);
  };
  auto cells_of = [](const u8* rom, ActorScene& s, u32 slot, u32 frame) {
    WideCell cells[8];
    return zwide::record_cells(rom, kSize, s.wram.data(), slot, frame, false, cells, 8, 0) > 0;
  };
  // The operation that depends on a field.
  auto check = [&](const std::string& id, const u8* rom) -> bool {
    if (starts(id, "actors.set")) {
      const u32 set = (u32)std::stoul(id.substr(10));
      // Set 0 does not accept its lowest frames, so it is asked for frame 4; the other sets are
      // asked for frame 0.
      return ZorvekWideEntities_CurrentSource(rom, kSize, set, set == 0 ? 4 : 0);
    }
    if (starts(id, "actors.draw") || starts(id, "actors.camera") || starts(id, "centred."))
      return ZorvekWideEntities_CurrentSource(rom, kSize, 0, 4);
    if (id == "actors.script1") return frame_of(rom, 0, 1, 41);
    if (id == "actors.script2" || id == "actors.script2_tail") return frame_of(rom, 3, 2, 0);
    if (id == "actors.script2_kind12") return frame_of(rom, 16, 2, 12);
    if (id == "actors.kind26" || id == "actors.kind37") {
      const bool k26 = id == "actors.kind26";
      ActorScene s(k26 ? 38 : 70, 0, 0);
      u8* r = s.actor(64, 2, k26 ? 26 : 37, 0, 0, 0);
      r[0] = 0xC1;
      // Kind 26 reaches its tick frames only with this byte set. Without it the call would use the
      // script, and a broken span of kind 26 could go unnoticed.
      s.wram[0x8000 + 64] = 1;
      u8 state[2] = {0, 0}, f;
      return ZorvekWideEntities_FrameForContext(rom, kSize, s.wram.data(), r, state, false, &f);
    }
    if (id == "actors.ally_code" || starts(id, "actors.ally")) {
      // The code span has to be told apart before the number is read: what follows the prefix
      // there is "_code", on which stoul would throw. It borrows row 2, kind 0 in room 9.
      const u32 n = id == "actors.ally_code" ? 2 : (u32)std::stoul(id.substr(11));
      ActorScene s(allies[n][0], 0, 0);
      return zwide::follower_record(rom, kSize, s.wram.data(), s.actor(64, 1, allies[n][1], 0, 0, 4));
    }
    if (starts(id, "actors.follower")) {
      ActorScene s(9, 0, 0);
      s.wram[0x04E1] = 2;
      return zwide::follower_record(rom, kSize, s.wram.data(), s.actor(2048, 1, 0, 0, 0, 4));
    }
    if (id == "actors.type1_draw") {
      ActorScene s(0, 0, 0);
      s.actor(64, 1, 41, 50, 50, 5);
      return cells_of(rom, s, 64, 5);
    }
    if (id == "actors.type2_draw" || id == "actors.death_draw") {
      ActorScene s(3, 0, 0);
      // Status 1 selects the death pose, so this one operation serves both the type-2 drawing span
      // and the death span.
      s.actor(64, 2, 0, 50, 50, 6)[1] = 1;
      return cells_of(rom, s, 64, 6);
    }
    if (id == "actors.type5_draw") {
      ActorScene s(2, 0, 0);
      s.actor(64, 5, 1, 50, 50, 62);
      return cells_of(rom, s, 64, 62);
    }
    if (starts(id, "actors.projectile")) {
      ActorScene s(3, 0, 0);
      s.projectile(0, 0, 3, 0, 0, 0, 40, 40, 31);
      WideCell cells[4];
      return ZorvekWideEntities_MagicPacketCells(rom, kSize, s.wram.data(), 0, cells, 4) == 2;
    }
    if (id == "props.code" || id == "props.offsets") {
      ActorScene s = kind1_prop(255);
      WideCell cells[8];
      return ZorvekWideMultipart_PacketCells(rom, kSize, s.wram.data(), 0, cells, 8) == 4;
    }
    if (starts(id, "props.row")) {
      const u32 n = (u32)std::stoul(id.substr(9));
      return zwide::allowed(rom, kSize, props[n][0], props[n][1], 64);
    }
    if (starts(id, "props.room71")) return zwide::allowed(rom, kSize, 71, 13, 128);
    if (starts(id, "props.special")) {
      ActorScene p = special_prop(7, 3);
      return zwide::prop_packet_source(rom, kSize, p.wram.data(), 2);
    }
    if (starts(id, "props.scene1")) {
      ActorScene p = special_prop(1, 255);
      i32 offset;
      return ZorvekWideMultipart_PropDrawOffset(rom, kSize, p.wram.data(), 2, &offset);
    }
    // A field added to the contract without an operation here fails by name instead of being
    // passed over.
    ADD_FAILURE() << "no operation for " << id;
    return false;
  };
  u32 count = 0;
  const RomContractField* fields = rom_contract_fields(&count);
  u32 checked = 0;
  for (u32 i = 0; i < count; i++) {
    const std::string id = fields[i].id;
    if (!starts(id, "actors.") && !starts(id, "props.") && !starts(id, "centred.actors.")) continue;
    // The centred spans exist only in the centred image, so both the intact check and the broken
    // copy must start from that form.
    const std::vector<u8>& base = starts(id, "centred.") ? image_->centred : image_->stock;
    // Success on the intact image comes first; otherwise the failure expected below could have a
    // cause other than the changed byte.
    ASSERT_TRUE(check(id, base.data())) << id << " fails on the intact image";
    std::vector<u8> broken = base;
    // The field's address is a LoROM address and has to be turned into an image offset. XOR with
    // 0xFF changes the byte whatever its value was.
    broken[rom_contract_lorom_offset(fields[i].pc)] ^= 0xFF;
    EXPECT_FALSE(check(id, broken.data())) << id << " is not checked";
    checked++;
  }
  // Every sprite-set row, ally script, permitted prop and code span.
  EXPECT_GE(checked, 200u);
}

}  // namespace
