// Joypads and the multitap: serial reads through $4016/$4017 with the strobe,
// the pad pairs picked by WRIO, the automatic read into JOY1-JOY4 and the block.
#include "snes_test_console.h"

using namespace snestest;

namespace {

class Joypad : public Console {
 protected:
  void strobe() {
    snes_write(snes, 0x4016, 1);
    snes_write(snes, 0x4016, 0);
  }
  // n serial reads of a port as the program sees them through the memory map.
  std::vector<u8> serial(u32 port, int n) {
    std::vector<u8> v;
    for (int i = 0; i < n; i++) v.push_back(snes_read(snes, 0x4016 + port));
    return v;
  }
  static std::vector<u8> bits_of(u16 word, int n) {
    std::vector<u8> v;
    for (int i = 0; i < n; i++) v.push_back((word >> i) & 1);
    return v;
  }
  u16 joy(int r) { return snes_read(snes, 0x4218 + 2 * r) | snes_read(snes, 0x4219 + 2 * r) << 8; }
};

TEST_F(Joypad, SerialReadOfStandardPads) {
  snes->input1 = kPadB | kPadStart | kPadA | kPadR;
  snes->input2 = kPadY | kPadLeft;
  strobe();
  EXPECT_EQ(snes->latched1, snes->input1);
  std::vector<u8> expect = bits_of(snes->input1, 16);
  expect.insert(expect.end(), {1, 1, 1});  // past 16 reads the line stays high
  EXPECT_EQ(serial(0, 19), expect);
  EXPECT_EQ(snes->serialCount1, 16);
  EXPECT_EQ(serial(1, 16), bits_of(snes->input2, 16));
  EXPECT_EQ(snes->serialCount2, 16);
  // However long the program goes on reading, the counter stops and the line stays high.
  EXPECT_EQ(serial(0, 300), std::vector<u8>(300, 1));
  EXPECT_EQ(g_jp.serial[0], 255);
  EXPECT_EQ(snes->serialCount1, 16);
  // The latch holds: later presses wait for the next strobe.
  snes->input1 = 0;
  strobe();
  EXPECT_EQ(serial(0, 2), std::vector<u8>({0, 0}));
}

// The latch keeps the twelve button bits only: a pad word with the top four bits set
// still reads them as 0 (the standard pad's signature), and every latch starts the
// console's serial count again, after an automatic read as after serial reads.
TEST_F(Joypad, LatchKeepsTheButtonBitsAndRestartsTheCount) {
  snes->input1 = 0xFFFF;
  strobe();
  std::vector<u8> expect(12, 1);
  expect.insert(expect.end(), {0, 0, 0, 0, 1});
  EXPECT_EQ(serial(0, 17), expect);
  snes_write(snes, 0x4200, 0);
  joypad_auto_read(snes);
  EXPECT_EQ(snes->serialCount1, 16);
  strobe();
  EXPECT_EQ(snes->serialCount1, 0);
  EXPECT_EQ(snes->serialCount2, 0);
  serial(0, 3);
  EXPECT_EQ(snes->serialCount1, 3);
  EXPECT_EQ(snes->serialCount2, 0);
}

// Plugging a multitap in connects the pads it brings; setting it again as it is
// changes nothing, so a pad pulled since stays pulled.
TEST_F(Joypad, MultitapConnectsItsPadsWhenPluggedIn) {
  for (u32 s = 0; s < 8; s++) joypad_set_connected(s, false);
  joypad_set_multitap(1, true);
  for (u32 s = 0; s < 8; s++) EXPECT_EQ(joypad_get_connected(s), s < 5) << "slot " << s;
  joypad_set_connected(2, false);
  joypad_set_multitap(1, true);
  EXPECT_FALSE(joypad_get_connected(2));
  joypad_set_multitap(0, true);
  for (u32 s = 0; s < 8; s++) EXPECT_TRUE(joypad_get_connected(s)) << "slot " << s;
}

// With a multitap, the automatic read ends the serial stream of the pair the I/O
// line selects: the next serial read is the 17th, the pads' presence bits.
TEST_F(Joypad, MultitapAutoReadEndsTheSelectedPairsStream) {
  joypad_set_multitap(0, true);
  for (u8 wrio : {u8(0x40), u8(0x00)}) {
    SCOPED_TRACE(wrio);
    for (u32 s = 0; s < 4; s++) joypad_set_pad(s, 0);
    snes_write(snes, 0x4201, wrio);
    joypad_auto_read(snes);
    EXPECT_EQ(snes_read(snes, 0x4016), 3);  // both pads of the pair present
    EXPECT_EQ(snes_read(snes, 0x4016), 3);  // and the line high after them
  }
}

// JOY3 belongs to port 1's multitap: once it is unplugged, the next automatic read
// leaves JOY3 at 0 while port 2's multitap keeps JOY4 going.
TEST_F(Joypad, UnpluggedMultitapClearsItsSecondRegister) {
  joypad_set_multitap(0, true);
  joypad_set_multitap(1, true);
  for (u32 s = 0; s < 8; s++) joypad_set_pad(s, kPadB);
  snes_write(snes, 0x4201, 0xC0);
  joypad_auto_read(snes);
  EXPECT_NE(joy(2), 0);
  EXPECT_NE(joy(3), 0);
  joypad_set_multitap(0, false);
  joypad_auto_read(snes);
  EXPECT_EQ(joy(2), 0);
  EXPECT_NE(joy(3), 0);
}

TEST_F(Joypad, StrobeHighReadsTheLiveBButton) {
  snes_write(snes, 0x4016, 1);
  snes->input1 = 0;
  EXPECT_EQ(snes_read(snes, 0x4016), 0);
  snes->input1 = kPadB;
  EXPECT_EQ(snes_read(snes, 0x4016), 1);
  EXPECT_EQ(snes_read(snes, 0x4016), 1);
  EXPECT_EQ(g_jp.serial[0], 0);  // reads while high do not shift
  // Any write while the strobe is high latches again, so the falling edge takes the live word.
  snes->input1 = kPadX;
  snes_write(snes, 0x4016, 0);
  EXPECT_EQ(snes->latched1, kPadX);
}

TEST_F(Joypad, CpuWriteToStrobeRegisterLatches) {
  // $4016 is written through the console's register entry as well as the memory map.
  snes->input2 = kPadDown;
  snes_writeReg(snes, 0x4016, 1);
  snes_writeReg(snes, 0x4016, 0);
  EXPECT_EQ(snes->latched2, kPadDown);
  EXPECT_EQ(snes_readReg(snes, 0x4017), 0);
  std::vector<u8> bits;
  for (int i = 0; i < 5; i++) bits.push_back(snes_readReg(snes, 0x4017));
  EXPECT_EQ(bits, std::vector<u8>({0, 0, 0, 0, 1}));
}

TEST_F(Joypad, AutoReadRegistersWithoutMultitapFollowTheLivePads) {
  snes->input1 = kPadB;
  EXPECT_EQ(snes_read(snes, 0x4218), 0x00);
  EXPECT_EQ(snes_read(snes, 0x4219), 0x80);
  snes->input2 = kPadA | kPadR;
  EXPECT_EQ(joy(1), joypad_auto_read_word(kPadA | kPadR));
  EXPECT_EQ(joy(2), 0);
  EXPECT_EQ(joy(3), 0);
  EXPECT_EQ(joypad_auto_read_reg_addr(snes, 0x4217), 0);
  EXPECT_EQ(joypad_auto_read_reg_addr(snes, 0x4220), 0);
  EXPECT_EQ(joypad_auto_read_reg_addr(nullptr, 0x4218), 0);
  // Bits 0-3 of a JOY register are always clear.
  snes->input1 = 0xFFFF;
  EXPECT_EQ(joy(0), 0xFFF0);
}

TEST_F(Joypad, AutoReadLatchesAndEndsTheSerialStream) {
  snes->input1 = kPadL;
  joypad_auto_read(snes);
  EXPECT_EQ(g_jp.joy[0], joypad_auto_read_word(kPadL));
  EXPECT_EQ(snes->serialCount1, 16);
  EXPECT_EQ(snes->serialCount2, 16);
  EXPECT_EQ(serial(0, 2), std::vector<u8>({1, 1}));
  EXPECT_EQ(g_jp.joyValid, 1);
}

struct TapCase {
  const char* name;
  bool tap0, tap1;
  u32 players;
  // slots on D0/D1 of port 0 and port 1 with the I/O lines high and low; -1 = no D1
  int p0high[2], p0low[2], p1high[2], p1low[2];
};

const TapCase kTapCases[] = {
    {"none", false, false, 2, {0, -1}, {0, -1}, {1, -1}, {1, -1}},
    {"port 1", true, false, 5, {0, 1}, {2, 3}, {4, -1}, {4, -1}},
    {"port 2", false, true, 5, {0, -1}, {0, -1}, {1, 2}, {3, 4}},
    {"both", true, true, 8, {0, 1}, {2, 3}, {4, 5}, {6, 7}},
};

TEST_F(Joypad, MultitapSlotsByConfiguration) {
  for (const TapCase& c : kTapCases) {
    SCOPED_TRACE(c.name);
    joypad_set_multitap(0, c.tap0);
    joypad_set_multitap(1, c.tap1);
    snes_reset(snes, false);
    EXPECT_EQ(joypad_player_count(), c.players);
    for (u32 s = 0; s < 8; s++) EXPECT_EQ(joypad_get_connected(s), s < c.players) << s;
    // Every slot gets a word with its own number in it.
    for (u32 s = 0; s < 8; s++) joypad_set_pad(s, (u16)(0x0800 | s << 4 | s));
    snes->input1 = joypad_get_pad(0);
    snes->input2 = joypad_get_pad(1);
    for (int high = 1; high >= 0; high--) {
      snes_write(snes, 0x4201, high ? 0xC0 : 0x00);
      EXPECT_EQ(snes_read(snes, 0x4213), high ? 0xC0 : 0x00);
      strobe();
      for (u32 port = 0; port < 2; port++) {
        const int* slots = port == 0 ? (high ? c.p0high : c.p0low) : (high ? c.p1high : c.p1low);
        std::vector<u8> got = serial(port, 18);
        std::vector<u8> d0, d1;
        for (u8 g : got) {
          d0.push_back(g & 1);
          d1.push_back((g >> 1) & 1);
        }
        std::vector<u8> e0 = bits_of(joypad_get_pad(slots[0]), 16);
        bool tap = port == 0 ? c.tap0 : c.tap1;
        // A multitap's 17th read gives the connection flags, later reads 1.
        e0.push_back(tap ? (slots[0] < (int)c.players) : 1);
        e0.push_back(1);
        EXPECT_EQ(d0, e0) << "port " << port << (high ? " high" : " low");
        if (slots[1] >= 0) {
          std::vector<u8> e1 = bits_of(joypad_get_pad(slots[1]), 16);
          e1.push_back(slots[1] < (int)c.players);
          e1.push_back(1);
          EXPECT_EQ(d1, e1) << "port " << port;
        } else {
          EXPECT_EQ(d1, std::vector<u8>(18, 0));
        }
      }
      // The automatic read takes the selected pairs into JOY1-JOY4.
      joypad_auto_read(snes);
      EXPECT_EQ(g_jp.joy[0], joypad_auto_read_word(joypad_get_pad(high ? c.p0high[0] : c.p0low[0])));
      EXPECT_EQ(g_jp.joy[1], joypad_auto_read_word(joypad_get_pad(high ? c.p1high[0] : c.p1low[0])));
      int p0d1 = high ? c.p0high[1] : c.p0low[1];
      int p1d1 = high ? c.p1high[1] : c.p1low[1];
      EXPECT_EQ(g_jp.joy[2], p0d1 >= 0 ? joypad_auto_read_word(joypad_get_pad(p0d1)) : 0);
      EXPECT_EQ(g_jp.joy[3], p1d1 >= 0 ? joypad_auto_read_word(joypad_get_pad(p1d1)) : 0);
      if (c.tap0 || c.tap1) {
        for (int r = 0; r < 4; r++) EXPECT_EQ(joy(r), g_jp.joy[r]);
      }
    }
  }
}

TEST_F(Joypad, MultitapPresenceAndDisconnectedPads) {
  joypad_set_multitap(0, true);
  snes_reset(snes, false);
  snes_write(snes, 0x4016, 1);
  EXPECT_EQ(serial(0, 3), std::vector<u8>({2, 2, 2}));
  snes_write(snes, 0x4016, 0);
  // JOY registers read 0 until an automatic read fills them.
  joypad_set_pad(0, kPadB);
  EXPECT_EQ(joy(0), 0);
  // A pad pulled from the pair reports 0 on its 17th read.
  joypad_set_connected(1, false);
  snes_write(snes, 0x4201, 0x40);
  strobe();
  std::vector<u8> got = serial(0, 17);
  EXPECT_EQ(got[0], 1);  // slot 0 B on D0
  EXPECT_EQ(got[16], 1);  // D0 connected, D1 not
  // The port's serial counter stands at 255.
  for (int i = 0; i < 300; i++) snes_read(snes, 0x4016);
  EXPECT_EQ(g_jp.serial[0], 255);
  EXPECT_EQ(snes_read(snes, 0x4016), 3);
}

TEST_F(Joypad, SlotsAndSettingsAreBounded) {
  // The first slot and port past the last change nothing and read as absent.
  joypad_set_multitap(0, true);  // the byte after the last slot's is not zero
  for (u32 s = 0; s < 8; s++) joypad_set_connected(s, s & 1);
  const JoypadState kept = g_jp;
  joypad_set_pad(8, 0x0FFF);
  joypad_set_connected(8, true);
  joypad_set_multitap(2, true);
  EXPECT_EQ(std::memcmp(&kept, &g_jp, sizeof kept), 0);
  EXPECT_EQ(joypad_get_pad(8), 0);
  EXPECT_FALSE(joypad_get_connected(8));
  joypad_set_multitap(0, false);
  for (u32 s = 0; s < 8; s++) joypad_set_connected(s, true);
  joypad_set_pad(8, 0x0FFF);
  EXPECT_EQ(joypad_get_pad(8), 0);
  joypad_set_pad(3, 0xFFFF);
  EXPECT_EQ(joypad_get_pad(3), 0x0FFF);
  joypad_set_connected(9, true);
  EXPECT_FALSE(joypad_get_connected(9));
  joypad_set_multitap(2, true);
  EXPECT_FALSE(joypad_get_multitap(2));
  EXPECT_EQ(joypad_player_count(), 2u);
  joypad_set_multitap(1, true);
  EXPECT_EQ(joypad_player_count(), 5u);
  for (u32 s = 0; s < 5; s++) EXPECT_TRUE(joypad_get_connected(s));
  EXPECT_EQ(joypad_read_port(nullptr, 0), 1);
  EXPECT_EQ(joypad_read_port(snes, 2), 1);
  // The console reset keeps the multitap setting.
  snes_reset(snes, false);
  EXPECT_TRUE(joypad_get_multitap(1));
  EXPECT_EQ(SwapInputBits(0x0001), 0x8000);
  EXPECT_EQ(joypad_auto_read_reg(0x0003, true), 0xC0);
  EXPECT_EQ(joypad_auto_read_reg(0x0100, false), 0x80);
}

TEST_F(Joypad, BlockRoundTripAndChecks) {
  joypad_set_multitap(0, true);
  for (u32 s = 0; s < 8; s++) joypad_set_pad(s, (u16)(s * 0x111));
  snes_write(snes, 0x4201, 0x80);
  strobe();
  joypad_auto_read(snes);
  serial(0, 3);
  JoypadState before = g_jp;
  u8 buf[kJoypadBlockSize + 4] = {};
  StateStream s = state_stream_memory(buf, sizeof buf, true);
  joypad_saveload(&s);
  ASSERT_EQ(s.position, kJoypadBlockSize);
  EXPECT_EQ(buf[24], 1);  // multitap on port 1
  EXPECT_EQ(buf[27], 1);  // port 2 I/O line
  u64 size = 0;
  EXPECT_EQ(std::memcmp(joypad_state_blob(&size), buf, kJoypadBlockSize), 0);
  EXPECT_EQ(size, kJoypadBlockSize);

  joypad_set_multitap(0, false);
  joypad_reset_state();
  StateStream l = state_stream_memory(buf, sizeof buf, false);
  joypad_saveload(&l);
  ASSERT_FALSE(l.failed);
  EXPECT_EQ(std::memcmp(&g_jp, &before, sizeof before), 0);

  const struct {
    size_t offset;
    u8 value;
  } bad[] = {{1, 0x10}, {16, 2}, {25, 3}, {26, 2}, {29, 0xF0}, {48, 0x01}, {48, 0x08}, {56, 2}};
  for (const auto& b : bad) {
    u8 copy[sizeof buf];
    std::memcpy(copy, buf, sizeof buf);
    copy[b.offset] = b.value;
    joypad_reset_state();
    JoypadState held = g_jp;
    StateStream f = state_stream_memory(copy, sizeof copy, false);
    joypad_saveload(&f);
    EXPECT_TRUE(f.failed) << b.offset;
    EXPECT_EQ(std::memcmp(&g_jp, &held, sizeof held), 0);
  }
  joypad_saveload(nullptr);
}

}  // namespace
