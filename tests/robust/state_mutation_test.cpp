// Savestate and rollback loads of damaged images: byte flips in the structure of
// a real snapshot, truncations and insertions. With no snapshot identity the
// checksum guard is off, so every chip's reader sees the damage. A load either
// succeeds or is refused leaving the console exactly as it was.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/digest.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "tests/runtime/savestate_fixture.h"
#include "tests/support/rom_builder.h"

using namespace statetest;

namespace {

// Every rollback blob in this fixture has room for a four-byte extra block, which the two
// functions below write and check.
u64 rb_bound() { return 4; }
// The bytes are the constants 0x30 to 0x33, so structure_offsets counts them as structure wherever
// they land in a blob. A buffer under four bytes gets nothing written and returns 0.
u64 rb_save(u8* buf, u64 cap) {
  if (cap < 4) return 0;
  for (int i = 0; i < 4; i++) buf[i] = (u8)(0x30 + i);
  return 4;
}
// Only the length is checked, so a flip inside the block is accepted here while a damaged length
// is refused.
bool rb_load(const u8*, u64 len) { return len == 4; }

// Each test takes a baseline image, damages a copy with mutate and loads it. After a refusal the
// console must still save as the baseline; after a success the baseline is loaded again, so damage
// does not build up between iterations.
class StateMutation : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x10000, 0xEA);
    zvtest::RomHeaderSpec spec;
    spec.cart_type = 0x02;
    spec.ram_size_code = 1;
    b.place(0x8000, {0x78, 0x18, 0xFB, 0x80, 0xFE});
    b.header(spec);
    std::vector<u8> img = b.build();
    ASSERT_TRUE(snes_loadRom(snes, img.data(), (u32)img.size()));
    snes_reset(snes, true);
    // Read after the load, so that both globals describe this cartridge's RAM.
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    use_title(false, true);  // no identity: no guard
    title.rollback_extra_bound = rb_bound;
    title.rollback_extra_save = rb_save;
    title.rollback_extra_load = rb_load;
  }
  // Image offsets that do not depend on the memory contents: the fields of the
  // chips rather than their RAM.
  std::vector<u32> structure_offsets(bool rollback) {
    auto take = [&] { return rollback ? rollback_blob() : save(); };
    // The two fills make memory bytes differ between the images. The last fill puts pattern 1
    // back, so calling this changes the console, and a baseline taken afterwards holds pattern 1.
    fill(1);
    std::vector<u8> a = take();
    fill(2);
    std::vector<u8> b = take();
    fill(1);
    std::vector<u32> out;
    // Offsets cannot be paired between images of different lengths. The empty result makes mutate
    // choose from the whole image.
    if (a.size() != b.size()) return out;
    // Images 07 01 09 and 07 02 09 give offsets 0 and 2.
    for (u32 i = 0; i < a.size(); i++)
      if (a[i] == b[i]) out.push_back(i);
    return out;
  }
  std::vector<u8> rollback_blob() {
    std::vector<u8> b(RtlRollbackSnapshotBound());
    u64 n = RtlRollbackSaveToMemory(b.data(), b.size());
    // ASSERT cannot be used in a function that returns a value, so a failed save carries on with
    // an empty blob.
    EXPECT_GT(n, 0u);
    b.resize(n);
    return b;
  }

  // One damaged image: flips (mostly in the structure), a cut, or an insertion.
  std::vector<u8> mutate(const std::vector<u8>& img, const std::vector<u32>& fields, std::mt19937& rng) {
    std::vector<u8> d = img;
    // Half of the images get flips, a quarter are cut and a quarter get an insertion.
    switch (rng() % 4) {
      case 0:
      case 1: {
        int flips = 1 + (int)(rng() % 4);
        for (int k = 0; k < flips; k++) {
          // Seven flips in eight hit a structure offset; the rest fall anywhere, memory contents
          // included.
          u32 at = (rng() % 8 != 0 && !fields.empty()) ? fields[rng() % fields.size()] : (u32)(rng() % d.size());
          // Either a random byte or one inverted bit, such as 0x14 to 0x1C for bit 3. A random
          // byte can equal the old one, so an image may come out unchanged and must then be
          // allowed to load.
          d[at] = (rng() & 1) ? (u8)rng() : (u8)(d[at] ^ (1u << (rng() % 8)));
        }
        break;
      }
      case 2: {
        u32 at = (rng() & 1) && !fields.empty() ? fields[rng() % fields.size()] : (u32)(rng() % d.size());
        // The offset is below the size, so the image always gets shorter, down to empty at offset
        // 0.
        d.resize(at);
        break;
      }
      default: {
        u32 at = !fields.empty() ? fields[rng() % fields.size()] : (u32)(rng() % d.size());
        u32 n = 1 + (u32)(rng() % 16);
        std::vector<u8> ins(n);
        for (auto& x : ins) x = (u8)rng();
        // Everything from the chosen offset on moves back by 1 to 16 bytes, so later fields are
        // read out of place.
        d.insert(d.begin() + at, ins.begin(), ins.end());
        break;
      }
    }
    return d;
  }
};

TEST_F(StateMutation, DamagedSnapshotsLoadOrLeaveTheStateAsItWas) {
  std::vector<u32> fields = structure_offsets(false);
  ASSERT_FALSE(fields.empty());
  std::vector<u8> img = save();
  // The fixed seed makes a reported iteration number reproducible.
  std::mt19937 rng(1218);
  int refused = 0;
  for (int iter = 0; iter < 1500; iter++) {
    std::vector<u8> d = mutate(img, fields, rng);
    if (!RtlLoadSnapshotFromMemory(d.data(), d.size())) {
      refused++;
      std::vector<u8> now = save();
      ASSERT_EQ(now.size(), img.size()) << "iteration " << iter;
      ASSERT_TRUE(now == img) << "iteration " << iter;
    } else {
      // An accepted image may have changed the console, so the baseline has to load over whatever
      // state it left.
      ASSERT_TRUE(RtlLoadSnapshotFromMemory(img.data(), img.size())) << "iteration " << iter;
      ASSERT_TRUE(save() == img) << "iteration " << iter;
    }
  }
  // Without a single refusal, the check for an untouched console would never have run.
  EXPECT_GT(refused, 0);
}

TEST_F(StateMutation, DamagedSnapshotsWithoutATitle) {
  // Cleared before the offsets and the baseline are taken, so both come from images saved without
  // a title.
  g_rtl_game_info = nullptr;
  std::vector<u32> fields = structure_offsets(false);
  std::vector<u8> img = save();
  std::mt19937 rng(99);
  for (int iter = 0; iter < 800; iter++) {
    std::vector<u8> d = mutate(img, fields, rng);
    if (!RtlLoadSnapshotFromMemory(d.data(), d.size())) {
      ASSERT_TRUE(save() == img) << "iteration " << iter;
    } else {
      ASSERT_TRUE(RtlLoadSnapshotFromMemory(img.data(), img.size())) << "iteration " << iter;
    }
  }
}

TEST_F(StateMutation, DamagedRollbackBlobsLoadOrLeaveTheStateAsItWas) {
  cpu_state_init(&g_cpu, wram.data());
  std::vector<u32> fields = structure_offsets(true);
  std::vector<u8> blob = rollback_blob();
  // The same state in savestate form: a refused rollback load is checked against both formats.
  std::vector<u8> img = save();
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 1000; iter++) {
    std::vector<u8> d = mutate(blob, fields, rng);
    if (!RtlRollbackLoadFromMemory(d.data(), d.size())) {
      ASSERT_TRUE(save() == img) << "iteration " << iter;
      ASSERT_TRUE(rollback_blob() == blob) << "iteration " << iter;
    } else {
      ASSERT_TRUE(RtlRollbackLoadFromMemory(blob.data(), blob.size())) << "iteration " << iter;
      ASSERT_TRUE(rollback_blob() == blob) << "iteration " << iter;
    }
  }
}

// The coprocessor boards walk their own blocks behind the cartridge's.
TEST_F(StateMutation, DamagedSnapshotsOfCoprocessorBoards) {
  // The header values that select a board, with the cartridge type the loader must derive from
  // them.
  struct Board {
    const char* name;
    u8 type;
    int map_mode;
    u8 cart_type;
    u8 developer;
    bool subtype_only;
  };
  const Board boards[] = {
      {"superfx", kCartSuperFx, 0x20, 0x13, 0x00, false}, {"sa1", kCartSa1, 0x23, 0x34, 0x00, false},
      {"cx4", kCartCx4, 0x20, 0xF3, 0x00, true},          {"dsp1", kCartDsp1, 0x20, 0x03, 0x00, false},
      {"sdd1", kCartSdd1, 0x22, 0x43, 0x33, false},
  };
  // One generator serves all boards, so adding or reordering a board changes the damage done to
  // those after it.
  std::mt19937 rng(31337);
  for (const Board& bd : boards) {
    SCOPED_TRACE(bd.name);
    zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x20000, 0xEA);
    zvtest::RomHeaderSpec spec;
    spec.map_mode = bd.map_mode;
    spec.cart_type = bd.cart_type;
    spec.developer = bd.developer;
    spec.ram_size_code = 3;
    spec.chipset_subtype = 0x10;
    spec.chipset_subtype_only = bd.subtype_only;
    b.place(0x8000, {0x78, 0x18, 0xFB, 0x80, 0xFE});
    b.header(spec);
    std::vector<u8> rom_img = b.build();
    ASSERT_TRUE(snes_loadRom(snes, rom_img.data(), (u32)rom_img.size()));
    // A board detected as another type would leave its own reader untested.
    ASSERT_EQ(snes->cart->type, bd.type);
    snes_reset(snes, true);
    g_sram = snes->cart->ram;
    g_sram_size = snes->cart->ramSize > 0 ? (u32)snes->cart->ramSize : 0;
    // Taken anew for each board, since offsets from one board's image need not fit another's.
    std::vector<u32> fields = structure_offsets(false);
    std::vector<u8> img = save();
    for (int iter = 0; iter < 400; iter++) {
      std::vector<u8> d = mutate(img, fields, rng);
      if (!RtlLoadSnapshotFromMemory(d.data(), d.size())) {
        ASSERT_TRUE(save() == img) << "iteration " << iter;
      } else {
        ASSERT_TRUE(RtlLoadSnapshotFromMemory(img.data(), img.size())) << "iteration " << iter;
        ASSERT_TRUE(save() == img) << "iteration " << iter;
      }
    }
  }
}

// A guarded image whose CRC is made to match again after the damage: the guard's
// own fields (magic, lengths, identity) and the payload behind it are read as
// they stand.
TEST_F(StateMutation, DamagedGuardedImagesWithMatchingCrc) {
  use_title(true, true);
  std::vector<u8> img = save();
  ASSERT_GT(img.size(), kSnapshotGuardOverhead);
  std::vector<u32> header(kSnapshotGuardHeaderBytes);
  // The guard header is listed by position, so it is targeted even where its bytes vary with the
  // contents.
  for (u32 i = 0; i < header.size(); i++) header[i] = i;
  std::vector<u32> fields = structure_offsets(false);
  std::mt19937 rng(5150);
  for (int iter = 0; iter < 800; iter++) {
    // Odd iterations aim at the guard header, even ones at the structure.
    std::vector<u8> d = mutate(img, iter % 2 ? header : fields, rng);
    if (d.size() >= 4) {
      // The CRC covers all but the last four bytes and is stored low byte first: 0x12345678
      // becomes 78 56 34 12. After a cut it overwrites the last four bytes that remain. Images
      // under four bytes have no room for it and would make the subtraction wrap.
      u32 crc = crc32_compute(d.data(), d.size() - 4);
      for (int i = 0; i < 4; i++) d[d.size() - 4 + i] = (u8)(crc >> (8 * i));
    }
    if (!RtlLoadSnapshotFromMemory(d.data(), d.size())) {
      ASSERT_TRUE(save() == img) << "iteration " << iter;
    } else {
      ASSERT_TRUE(RtlLoadSnapshotFromMemory(img.data(), img.size())) << "iteration " << iter;
      ASSERT_TRUE(save() == img) << "iteration " << iter;
    }
  }
}

}  // namespace
