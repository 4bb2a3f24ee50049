// The replacement soundtrack on the synthetic music image: the music callers'
// port writes start the event's track and are replaced, bad tracks leave the
// game's music, volume, the timeline fall-backs, the ZVA1 chunk with its check
// and old states, the preflight and the probe log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "game/features/soundtrack.h"
#include "present/features/runahead.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/msu1.h"
#include "snes/snes.h"
#include "tests/features/qol_fixture.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

double rate_44100() { return 44100.0; }

// The chunk check, as a reader of the format computes it.
u16 check_of(const u8* c) {
  uint32_t h = (c[0] ^ 0x3C99u) * 31u;
  for (int i = 1; i <= 12; i++) h = (h ^ c[i]) * 31u;
  return (u16)((h ^ c[13]) & 0xFFFF);
}

struct Soundtrack : ::testing::Test {
  std::vector<u8> rom;
  fs::path dir;
  std::string base;
  void SetUp() override {
    rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_music.sfc");
    ASSERT_EQ(rom.size(), 1u << 20) << "fixture zorvek_music.sfc is missing";
    dir = modtest::scratch_dir("soundtrack");
    base = (dir / "pack").string();
    setenv("OSTRELVANE_MSU1", base.c_str(), 1);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    msu1_init();
    msu1_set_output_rate_source(rate_44100);
    qoltest::commit_features({"x68000"}, "zorvek.soundtrack", "zorvek.soundtrack.");
    // The commit clears the variable (no pack resource): the pack base comes from it.
    setenv("OSTRELVANE_MSU1", base.c_str(), 1);
    snes_mod_runtime_activate_plugins_c();
    ZorvekSoundtrack_SetVolume(100);
    // The game's music banks of the field theme, event $30 (track 4) being sent.
    g_ram[0x0434] = 0x02;
    g_ram[0x0436] = 0x05;
    g_ram[0x0438] = 0x30;
    g_ram[0x0439] = 0;
  }
  void TearDown() override {
    qoltest::commit_features({});
    snes_mod_runtime_activate_plugins_c();
    snes_runahead_set_frames(0);
    unsetenv("OSTRELVANE_MSU1");
    unsetenv("ZORVEK_SOUNDTRACK_PROBE");
    msu1_init();
    fs::remove_all(dir);
  }
  // A track file: header, loop point, `frames` stereo frames of one value.
  void write_track(u32 track, u32 frames, u32 loop = 0, u32 extra = 0, i16 sample = 1000) {
    std::string bytes = "MSU1";
    for (int i = 0; i < 4; i++) bytes += (char)(loop >> (8 * i));
    for (u32 f = 0; f < 2 * frames; f++) bytes += std::string{(char)(sample & 0xFF), (char)(sample >> 8)};
    bytes += std::string(extra, '\0');
    modtest::write_file(base + "-" + std::to_string(track) + ".pcm", bytes);
  }
  // A port write from the game's helper called at the bank $0C call site.
  int port_write(u16 port, u8 value, u32 call_site) {
    g_cpu.S = 0x1F0;
    const u32 ret = call_site + 3;
    g_ram[0x1F1] = (u8)ret, g_ram[0x1F2] = (u8)(ret >> 8), g_ram[0x1F3] = (u8)(ret >> 16);
    return snes_mod_runtime_filter_apu_write_c(port, value);
  }
  // What the audio unit sees on its input ports 0-2 (written at once outside a frame).
  std::vector<int> ports() {
    const Apu* apu = g_snes->apu;
    return {apu->portsIn[0], apu->portsIn[1], apu->portsIn[2]};
  }
  void mark_ports() {
    for (int i = 0; i < 3; i++) g_snes->apu->portsIn[i] = 0xEE;
  }
};

TEST_F(Soundtrack, TheCallersStartTheTrackAndTheirWritesAreReplaced) {
  write_track(4, 64);
  mark_ports();
  EXPECT_EQ(port_write(0x2140, 0x01, 0x0CF862), 1) << "port 0 from $0C:FE00";
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0x30u);
  EXPECT_EQ(ports(), (std::vector<int>{0, 0xEE, 0xEE})) << "the command became 0";
  EXPECT_EQ(msu1_read(0x2000) & 0x30, 0x30) << "playing with repeat";
  EXPECT_EQ(g_msu1.volume, 191);
  EXPECT_EQ(port_write(0x2141, 0x00, 0x0CF872), 1) << "port 1 from $0C:FE2F";
  EXPECT_EQ(port_write(0x2142, 0x00, 0x0CF89B), 1) << "port 2 from $0C:FE5E";
  EXPECT_EQ(port_write(0x2141, 0x00, 0x0CF862), 0) << "port 1 from the port 0 helper";
  EXPECT_EQ(port_write(0x2140, 0x01, 0x0CF82F), 0) << "another routine";
  // The mixed output holds the track's samples at the cue's volume.
  std::vector<i16> out(2 * 32, 0);
  msu1_mix(out.data(), 32);
  EXPECT_NEAR(out[20], 1000 * 191 / 255, 8);
  // Volume 50 on track 13: (197 x 50 + 50) / 100.
  g_ram[0x0436] = 0x04;
  g_ram[0x0438] = 0x24;
  write_track(13, 64);
  EXPECT_EQ(port_write(0x2140, 0x09, 0x0CF862), 1);
  ZorvekSoundtrack_SetVolume(50);
  EXPECT_EQ(g_msu1.volume, 99);
  ZorvekSoundtrack_SetVolume(150);
  EXPECT_EQ(ZorvekSoundtrack_GetVolume(), 100);
  // A zero command stops it and passes.
  EXPECT_EQ(port_write(0x2140, 0x00, 0x0CF862), 0);
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0u);
}

TEST_F(Soundtrack, BadTracksAndOtherBanksLeaveTheGamesMusic) {
  const struct {
    const char* why;
    std::function<void(Soundtrack*)> make;
  } bad[] = {
      {"8 bytes", [](Soundtrack* t) { t->write_track(4, 0); }},
      {"size not a multiple of 4", [](Soundtrack* t) { t->write_track(4, 16, 0, 2); }},
      {"loop point past the end", [](Soundtrack* t) { t->write_track(4, 16, 16); }},
      {"no file", [](Soundtrack*) {}},
      {"other music banks",
       [](Soundtrack* t) {
         t->write_track(4, 16);
         g_ram[0x0436] = 0x06;
       }},
  };
  for (const auto& c : bad) {
    fs::remove(base + "-4.pcm");
    g_ram[0x0436] = 0x05;
    c.make(this);
    EXPECT_EQ(port_write(0x2140, 0x01, 0x0CF862), 0) << c.why;
    EXPECT_EQ(zorvek_soundtrack_playing_event(), 0u) << c.why;
  }
  // A music table that differs from the cue.
  write_track(4, 16);
  g_ram[0x0436] = 0x05;
  u8 b0, b1, cmd[3];
  EXPECT_EQ(zorvek_soundtrack_cue_info(0x30, &b0, &b1, cmd), 4u);
  g_snes->cart->rom[0x679FC + 6 * 0x30 + 2] = 0x08;
  EXPECT_EQ(zorvek_soundtrack_cue_info(0x30, &b0, &b1, cmd), 0u);
  EXPECT_EQ(port_write(0x2140, 0x01, 0x0CF862), 0);
}

TEST_F(Soundtrack, TimelineJumpsAndRunAheadGiveTheGameItsMusicBack) {
  write_track(4, 64);
  ASSERT_EQ(port_write(0x2140, 0x01, 0x0CF862), 1);
  // A state saved while track 4 plays.
  u8 chunk[16];
  StateStream out = state_stream_memory(chunk, sizeof chunk, true);
  ZorvekSoundtrack_SaveExtra(&out);
  ASSERT_FALSE(out.failed);
  EXPECT_EQ(std::vector<u8>(chunk, chunk + 14),
            (std::vector<u8>{'Z', 'V', 'A', '1', 1, 1, 0x30, 0, 0x02, 0x05, 0x01, 0x00, 0x00, 0}));
  EXPECT_EQ(le_get16(chunk + 14), check_of(chunk));
  // Loaded with run-ahead on: the game's command for it is sent again.
  StateStream in = state_stream_memory(chunk, sizeof chunk, false);
  ZorvekSoundtrack_LoadExtra(&in);
  ASSERT_FALSE(in.failed);
  snes_runahead_set_frames(1);
  mark_ports();
  ZorvekSoundtrack_OnStateLoaded(0);
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0u);
  EXPECT_EQ(ports(), (std::vector<int>{0x01, 0x00, 0x00}));
  snes_runahead_set_frames(0);
  // Without run-ahead the track starts again.
  in = state_stream_memory(chunk, sizeof chunk, false);
  ZorvekSoundtrack_LoadExtra(&in);
  ZorvekSoundtrack_OnStateLoaded(0);
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0x30u);
  // The master clock going back (a rewind) stops it at the next frame.
  g_cpu.master_clock = 1000000;
  snes_mod_runtime_frame_tick_c();
  g_cpu.master_clock = 10;
  mark_ports();
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0u);
  EXPECT_EQ(ports(), (std::vector<int>{0x01, 0x00, 0x00}));
}

TEST_F(Soundtrack, ChunkTableAndOldStates) {
  auto make = [](std::vector<u8> head) {
    head.resize(16, 0);
    le_put16(head.data() + 14, check_of(head.data()));
    return head;
  };
  const std::vector<u8> silent = make({'Z', 'V', 'A', '1', 1});
  const std::vector<u8> playing = make({'Z', 'V', 'A', '1', 1, 1, 0x22, 0, 0x02, 0x04, 0x05, 0x06, 0x00});
  // States written before the soundtrack: version 1, every other byte zero.
  const std::vector<u8> old = {'Z', 'V', 'A', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* why;
    std::vector<u8> chunk;
    bool valid;
  } cases[] = {
      {"silent", silent, true},
      {"playing event $22", playing, true},
      {"old state", old, true},
      {"check damaged", [&] { auto c = silent; c[14] ^= 1; return c; }(), false},
      {"version 2", make({'Z', 'V', 'A', '1', 2}), false},
      {"playing flag 2", make({'Z', 'V', 'A', '1', 1, 2, 0x22, 0, 0x02, 0x04, 0x05, 0x06}), false},
      {"byte 7 set", make({'Z', 'V', 'A', '1', 1, 1, 0x22, 1, 0x02, 0x04, 0x05, 0x06}), false},
      {"cue bytes differ", make({'Z', 'V', 'A', '1', 1, 1, 0x22, 0, 0x02, 0x04, 0x05, 0x07}), false},
      {"unknown event", make({'Z', 'V', 'A', '1', 1, 1, 0x40, 0, 0x02, 0x04, 0x05, 0x06}), false},
      {"silent with an event", make({'Z', 'V', 'A', '1', 1, 0, 0x22}), false},
      {"magic", make({'Z', 'V', 'A', '2', 1}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorvek_soundtrack_chunk_valid(c.chunk.data()), c.valid) << c.why;
    std::vector<u8> bytes = c.chunk;
    StateStream in = state_stream_memory(bytes.data(), bytes.size(), false);
    ZorvekSoundtrack_LoadExtra(&in);
    EXPECT_EQ(in.failed != 0, !c.valid) << c.why;
  }
  // The old state loads as nothing playing.
  std::vector<u8> bytes = old;
  StateStream in = state_stream_memory(bytes.data(), bytes.size(), false);
  ZorvekSoundtrack_LoadExtra(&in);
  ZorvekSoundtrack_OnStateLoaded(0);
  EXPECT_EQ(zorvek_soundtrack_playing_event(), 0u);
  // A stream with no bytes left (older states) loads; a short one fails.
  u8 three[3] = {};
  in = state_stream_memory(three, 0, false);
  ZorvekSoundtrack_LoadExtra(&in);
  EXPECT_FALSE(in.failed);
  in = state_stream_memory(three, 3, false);
  ZorvekSoundtrack_LoadExtra(&in);
  EXPECT_TRUE(in.failed);
}

TEST_F(Soundtrack, PreflightTakesTheSnapshotAloneOrWithAValidChunk) {
  u32 version = 0;
  const u64 s = RtlSnapshotGuestSize(&version);
  std::vector<u8> state(s + 16, 0);
  std::memcpy(state.data(), "SLTR", 4);
  le_put32(state.data() + 4, version);
  std::memcpy(state.data() + s, "ZVA1\x01", 5);
  le_put16(state.data() + s + 14, check_of(state.data() + s));
  EXPECT_TRUE(ZorvekSoundtrack_Preflight(state.data(), s + 16));
  EXPECT_TRUE(ZorvekSoundtrack_Preflight(state.data(), s)) << "no chunk";
  EXPECT_FALSE(ZorvekSoundtrack_Preflight(state.data(), s + 10)) << "snapshot + 10 bytes";
  state[s + 14] ^= 1;
  EXPECT_FALSE(ZorvekSoundtrack_Preflight(state.data(), s + 16)) << "damaged chunk";
  le_put32(state.data() + 4, version + 1);
  EXPECT_TRUE(ZorvekSoundtrack_Preflight(state.data(), s + 10)) << "another version is not looked into";
  EXPECT_FALSE(ZorvekSoundtrack_Preflight(state.data(), 7));
  state[0] = 'X';
  EXPECT_FALSE(ZorvekSoundtrack_Preflight(state.data(), s + 16));
}

TEST_F(Soundtrack, TheProbeLogsEveryPortWriteIntoAFreshFile) {
  const std::string log = (dir / "probe.csv").string();
  setenv("ZORVEK_SOUNDTRACK_PROBE", log.c_str(), 1);
  qoltest::commit_features({"probe"}, "zorvek.soundtrack", "zorvek.soundtrack.");
  setenv("OSTRELVANE_MSU1", base.c_str(), 1);
  snes_mod_runtime_activate_plugins_c();
  g_cpu.master_clock = 1234;
  EXPECT_EQ(port_write(0x2141, 0x07, 0x0CF872), 0) << "never swallowed";
  port_write(0x2143, 0x09, 0x0CF872);
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(modtest::read_text(log),
            "frame,master_cycle,interpreter_cursor,event,port,value,bank0,bank1,stack,stack_top24,command_helper\n"
            "1,1234,000000,0030,2141,07,02,05,01f0,0cf875,fe2f\n"
            "1,1234,000000,0030,2143,09,02,05,01f0,0cf875,0000\n");
  // An existing file is not overwritten.
  ::testing::internal::CaptureStderr();
  snes_mod_runtime_activate_plugins_c();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zorvek.soundtrack: cannot create fresh probe " + log + "\n");
  EXPECT_NE(modtest::read_text(log).find("fe2f"), std::string::npos);
}

}  // namespace
