// The picture unit's rollback residue is a fixed byte image: every byte of it is
// written, whatever the caller's buffer held, so equal states give equal blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "snes/ppu.h"
#include "snes/snes.h"

TEST(RollbackResidue, EveryByteIsWrittenWhateverTheBufferHeld) {
  std::vector<u8> wram(kSnesWramSize);
  Snes* snes = snes_init(wram.data());
  ASSERT_NE(snes, nullptr);
  PpuRollbackResidue a, b;
  std::memset(&a, 0xAA, sizeof a);
  std::memset(&b, 0x55, sizeof b);
  ppu_rb_residue_get(snes->ppu, &a);
  ppu_rb_residue_get(snes->ppu, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  snes_free(snes);
}
