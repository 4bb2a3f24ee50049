// The native sound-driver routines against the stock guest routines of the
// synthetic image: each call is made twice from the same console, once with the
// image's contract injected (the native runs) and once with the shipped, empty
// table (the native refuses and the interpreter runs the stock routine); the
// register record, WRAM, the audio unit's RAM and ports and the master clock must
// be equal after every call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/tier_dispatch.h"
#include "guest/tier_result.h"
#include "game/binding/rom_contract.h"
#include "game/natives/endgame.h"
#include "game/natives/music_natives.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/io_regs.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/natives/natives_support.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

#if ZV_HOOKED_MUSIC_MODULE
// The music fixture's module built with the title's hook table: its routine bodies
// call the natives at their top.
namespace rc_hooked_zorvek_music {
TierResult bank_0C_FE00_M1X0(CpuState* c);
TierResult bank_0C_FE0E_M1X0(CpuState* c);
TierResult bank_0C_FE2F_M1X0(CpuState* c);
TierResult bank_0C_FE5E_M1X0(CpuState* c);
TierResult Zorvek_Music_UploadBank_M1X0(CpuState* c);
TierResult Zorvek_Music_UploadSamples_M1X0(CpuState* c);
TierResult Zorvek_Music_TransferIPL_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_music
#endif

namespace {

typedef bool (*MusicEntry)(CpuState*, u16, u8, u32, u32*);
typedef TierResult (*MusicBody)(CpuState*);

#if ZV_HOOKED_MUSIC_MODULE
// The translated body whose call site calls the native.
MusicBody hooked_body(MusicEntry native) {
  namespace hk = rc_hooked_zorvek_music;
  const struct {
    MusicEntry native;
    MusicBody body;
  } kBodies[] = {
      {ZorvekNativeMusic_Port0, hk::bank_0C_FE00_M1X0},
      {ZorvekNativeMusic_Toggle, hk::bank_0C_FE0E_M1X0},
      {ZorvekNativeMusic_Port1, hk::bank_0C_FE2F_M1X0},
      {ZorvekNativeMusic_Port2, hk::bank_0C_FE5E_M1X0},
      {ZorvekNativeMusic_Bank, hk::Zorvek_Music_UploadBank_M1X0},
      {ZorvekNativeMusic_Samples, hk::Zorvek_Music_UploadSamples_M1X0},
      {ZorvekNativeMusic_Transfer, hk::Zorvek_Music_TransferIPL_M1X0},
  };
  for (const auto& b : kBodies)
    if (b.native == native) return b.body;
  return nullptr;
}
#endif

// What a call leaves behind.
struct Machine : zvtest::MachineImage {
  u8 ports_in[4];
  u64 refusals[kZorvekMusicServices], runs[kZorvekMusicServices];
  u32 out;
};

void expect_same(const Machine& a, const Machine& b, const std::string& what) {
  zvtest::expect_same_registers(a.cpu, b.cpu, what);
  zvtest::expect_same_clocks(a.cpu, b.cpu, what);
  EXPECT_TRUE(a.wram == b.wram) << what << ": WRAM";
  EXPECT_TRUE(a.aram == b.aram) << what << ": audio RAM";
  EXPECT_EQ(0, std::memcmp(a.ports_in, b.ports_in, 4)) << what << ": ports";
  EXPECT_EQ(a.out, b.out) << what;
}

// One long call into a music routine as the caller at `site` makes it.
struct Call {
  MusicEntry entry;
  u32 site;  // the JSL's address (the return PC is site + 4)
  u16 a;
  u8 db;
  u16 s;  // S before the call
  u8 p = 0x20;
  u8 kind = 3;              // the CPU's entry kind
  void (*before)() = nullptr;  // a change to the machine just before the call
  u8 call_bytes = 4;           // 4 a long call (JSL), 3 a near one (JSR)
};

class MusicNatives : public zvtest::ZorvekImageTest {
 protected:
  // With the natives on, the call enters the routine's translated body, which offers
  // the routine to its native.
  bool through_bodies = false;
  bool natives_on = false;

  void TearDown() override {
    rom_contract_inject(nullptr);
    zorvek_native_music_reset_for_tests();
  }

  // A console from the image on the absolute APU timeline, the frame registered.
  void boot(bool native) {
    natives_on = native;
    rom_contract_inject(native ? &contract.table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    zorvek_native_endgame_reset_for_tests();
    zorvek_native_music_reset_for_tests();
    RtlEnableExtendedFrameTiming();
    rtl_apu_frame_begin();
    snes_frame_counter = 1;
    WriteReg(0x2143, 0);  // maps the port queue
    ASSERT_TRUE(rtl_apu_absolute_periodic_enabled());
    ZorvekNativeEndgameBeforeFrame();
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x20);  // m set, x clear
    g_cpu.D = 0;
    g_cpu.master_clock = g_cpu.instruction_start = g_apu_last_sync_master + 1000;
  }

  Machine call(const Call& c) {
    CpuState& cpu = g_cpu;
    cpu.A = c.a;
    cpu.DB = c.db;
    cpu.S = c.s;
    const u16 ret = (u16)(c.site + c.call_bytes - 1);
    if (c.call_bytes == 4) g_ram[cpu.S--] = 0x0C;
    g_ram[cpu.S--] = (u8)(ret >> 8);
    g_ram[cpu.S--] = (u8)ret;
    cpu.PB = 0x0C;
    cpu.entry_kind = c.kind;
    cpu_state_unpack_p(&cpu, c.p);
    if (c.before) c.before();
    u32 out = 0xDEADBEEF;
#if ZV_HOOKED_MUSIC_MODULE
    if (through_bodies && natives_on) {
      out = hooked_body(c.entry)(&cpu);
      EXPECT_EQ(g_recomp_stack_top, 0) << "the body's frame is gone";
      return snapshot(out);
    }
#endif
    EXPECT_TRUE(c.entry(&cpu, cpu.S, c.call_bytes == 4 ? 3 : 2, c.site + c.call_bytes, &out));
    return snapshot(out);
  }

  // The machine now, with the audio unit brought up to the CPU.
  Machine snapshot(u32 out) {
    Machine m{};
    m.out = out;
    zvtest::capture_machine(&m);
    // The audio unit brought up to the CPU sees the ports the guest wrote.
    RtlApuLock();
    g_apu_last_sync_master = g_cpu.master_clock;
    rtl_sync_apu_to_cpu_locked();
    RtlApuUnlock();
    std::memcpy(m.ports_in, g_snes->apu->portsIn, 4);
    std::memcpy(m.refusals, ZorvekNativeEndgameGetStats()->native_music_refusals, sizeof m.refusals);
    std::memcpy(m.runs, ZorvekNativeEndgameGetStats()->native_music, sizeof m.runs);
    return m;
  }

  // The same calls with the native on and off; returns the runs of each.
  void compare(const std::vector<Call>& calls, std::vector<Machine>* on, std::vector<Machine>* off) {
    for (int pass = 0; pass < 2; pass++) {
      boot(pass == 0);
      std::vector<Machine>& out = pass == 0 ? *on : *off;
      for (const Call& c : calls) out.push_back(call(c));
    }
    for (size_t i = 0; i < calls.size(); i++) expect_same((*on)[i], (*off)[i], "call " + std::to_string(i));
  }
};

}  // namespace

TEST_F(MusicNatives, PortWritersMatchTheStockRoutines) {
  // Each port, from each of its callers, with A's high byte set, both data banks,
  // and the caller's carry, overflow and interrupt flags set or clear (they pass
  // through the routine untouched).
  const std::vector<Call> calls = {
      {ZorvekNativeMusic_Port0, 0x0CF862, 0x12F0, 1, 0x1FF0},
      {ZorvekNativeMusic_Port0, 0x0CF8DD, 0x0000, 2, 0x0200, 0xE7},
      {ZorvekNativeMusic_Port1, 0x0CF872, 0xFF81, 2, 0x1FF0, 0x61},
      {ZorvekNativeMusic_Port1, 0x0CF8E6, 0x007F, 1, 0x1FFF},
      {ZorvekNativeMusic_Port2, 0x0CF89B, 0xABCD, 1, 0x0103, 0x25},
      {ZorvekNativeMusic_Port2, 0x0CF8EF, 0x0100, 2, 0x1000},
  };
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < calls.size(); i++) {
    const u32 n = i / 2;
    EXPECT_EQ(on[i].runs[n], i % 2 + 1) << "call " << i << " ran natively";
    EXPECT_EQ(on[i].refusals[n], 0u);
    EXPECT_EQ(off[i].refusals[n], i % 2 + 1) << "the empty table refuses";
    EXPECT_EQ(on[i].out, 0u);
    EXPECT_EQ(on[i].cpu.A, calls[i].a & 0xFF) << "high byte cleared";
    EXPECT_EQ(on[i].wram[0x043A + n], calls[i].a & 0xFF);
    EXPECT_EQ(on[i].ports_in[n], calls[i].a & 0xFF);
    EXPECT_EQ(on[i].cpu.S, calls[i].s);
    EXPECT_EQ(on[i].cpu.PB, 0x0C);
    EXPECT_EQ(on[i].cpu.P & 0x45, calls[i].p & 0x45) << "call " << i << ": the caller's C, V and I kept";
  }
}

TEST_F(MusicNatives, ToggleCarriesTheLastToggleInBitSix) {
  struct Expect {
    u8 port0, toggle;
  };
  // $0430 starts at 0: the first command goes out plain and sets bit 6 of the
  // toggle byte, the second carries it and clears it; a zero command is sent as
  // 0 and leaves the toggle byte alone; bits 6 and 7 of a command are dropped.
  const std::vector<Call> calls = {
      {ZorvekNativeMusic_Toggle, 0x0CF960, 0x1285, 1, 0x1FF0}, {ZorvekNativeMusic_Toggle, 0x0CF980, 0x0003, 2, 0x1FF0},
      {ZorvekNativeMusic_Toggle, 0x0CF9A9, 0x0001, 1, 0x0300}, {ZorvekNativeMusic_Toggle, 0x0CF9DB, 0xFF00, 1, 0x1FF0},
      {ZorvekNativeMusic_Toggle, 0x0CF960, 0x00FF, 2, 0x1FF0},
  };
  const Expect expect[] = {{0x05, 0x40}, {0x43, 0x00}, {0x01, 0x40}, {0x00, 0x40}, {0x7F, 0x00}};
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(on[i].runs[kMusicToggle], i + 1) << "call " << i;
    EXPECT_EQ(on[i].ports_in[0], expect[i].port0) << "call " << i;
    EXPECT_EQ(on[i].wram[0x043A], expect[i].port0) << "call " << i;
    EXPECT_EQ(on[i].wram[0x0430], expect[i].toggle) << "call " << i;
    EXPECT_EQ(on[i].cpu.z, expect[i].port0 == 0) << "call " << i;
  }
}

void apu_off_timeline() { snes_frame_counter = 0; }
void new_generation() { g_rtl_state_generation++; }
void clock_behind_sync() { g_apu_last_sync_master = g_cpu.master_clock + 1; }
// A byte of the loaded image flipped, announced as every writer of the image does.
void flip(u32 pc, u8 bits) {
  g_rom[rom_contract_lorom_offset(pc)] ^= bits;
  cart_rom_changed();
}
// One filler byte (never run) of the port callers' and the toggle callers' blocks.
void flip_port_callers() { flip(0x0CF810, 0x01); }
void flip_toggle_callers() { flip(0x0CF9F0, 0x01); }

TEST_F(MusicNatives, RefusalsLeaveTheStockRoutineToTheInterpreter) {
  struct Case {
    const char* what;
    Call call;
    u32 service;
  };
  const Case cases[] = {
      {"caller of another port", {ZorvekNativeMusic_Port0, 0x0CF872, 0x0011, 1, 0x1FF0}, 0},
      {"data bank 0", {ZorvekNativeMusic_Port1, 0x0CF872, 0x0011, 0, 0x1FF0}, 1},
      {"data bank 3", {ZorvekNativeMusic_Port2, 0x0CF89B, 0x0011, 3, 0x1FF0}, 2},
      {"return address over $043A", {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x043C}, 0},
      {"return address over $043C", {ZorvekNativeMusic_Port2, 0x0CF89B, 0x0011, 1, 0x043E}, 2},
      {"stack below $0100", {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x00F0}, 0},
      {"index registers 8-bit", {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x30}, 0},
      {"accumulator 16-bit", {ZorvekNativeMusic_Port1, 0x0CF872, 0x0011, 1, 0x1FF0, 0x00}, 1},
      {"decimal", {ZorvekNativeMusic_Port1, 0x0CF872, 0x0011, 1, 0x1FF0, 0x28}, 1},
      {"entered by a near call", {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x20, 2}, 0},
      {"APU off the absolute timeline",
       {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x20, 3, apu_off_timeline}, 0},
      {"clock behind the last APU sync",
       {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x20, 3, clock_behind_sync}, 0},
      {"state generation changed since the frame",
       {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x20, 3, new_generation}, 0},
      {"caller block changed", {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0, 0x20, 3, flip_port_callers}, 0},
      {"toggle caller block changed",
       {ZorvekNativeMusic_Toggle, 0x0CF960, 0x0011, 1, 0x1FF0, 0x20, 3, flip_toggle_callers}, kMusicToggle},
      {"toggle return address over $0430", {ZorvekNativeMusic_Toggle, 0x0CF960, 0x0011, 1, 0x0431}, kMusicToggle},
      {"toggle return address over $043A", {ZorvekNativeMusic_Toggle, 0x0CF960, 0x0011, 1, 0x043B}, kMusicToggle},
      {"toggle from a port caller", {ZorvekNativeMusic_Toggle, 0x0CF862, 0x0011, 1, 0x1FF0}, kMusicToggle},
  };
  for (const Case& c : cases) {
    // A native call first, so that the refusal follows an accepted run.
    const Call warm{ZorvekNativeMusic_Port0, 0x0CF862, 0x0042, 1, 0x1FF0};
    std::vector<Machine> on, off;
    compare({warm, c.call}, &on, &off);
    EXPECT_EQ(on[0].runs[0], 1u) << c.what;
    EXPECT_EQ(on[1].refusals[c.service], 1u) << c.what;
    EXPECT_EQ(on[1].runs[c.service], c.service == 0 ? 1u : 0u) << c.what;
  }
}

TEST_F(MusicNatives, TheShippedTableRefusesEverything) {
  const Call calls[] = {
      {ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0}, {ZorvekNativeMusic_Port1, 0x0CF872, 0x0011, 1, 0x1FF0},
      {ZorvekNativeMusic_Port2, 0x0CF89B, 0x0011, 1, 0x1FF0}, {ZorvekNativeMusic_Toggle, 0x0CF960, 0x0011, 1, 0x1FF0},
  };
  boot(false);
  for (const Call& c : calls) call(c);
  for (u32 s : {0u, 1u, 2u, (u32)kMusicToggle}) {
    EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_music[s], 0u) << s;
    EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_music_refusals[s], 1u) << s;
  }
}

TEST_F(MusicNatives, NullRecordsLeaveTheRoutineToTheTranslatedBody) {
  u32 out = 7;
  boot(true);
  EXPECT_FALSE(ZorvekNativeMusic_Port0(nullptr, 0x1FF0, 3, 0x0CF866, &out));
  EXPECT_FALSE(ZorvekNativeMusic_Toggle(&g_cpu, 0x1FF0, 3, 0x0CF964, nullptr));
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(ZorvekNativeEndgameGetStats()->native_music_refusals[0], 0u);
}

void startup_pack_pointer() {
  g_ram[0x1C] = 0x00;
  g_ram[0x1D] = 0x80;
  g_ram[0x1E] = 0x0D;
}
void music_pack_pointer() {
  g_ram[0x1C] = 0x46;
  g_ram[0x1D] = 0x8D;
  g_ram[0x1E] = 0x0D;
}

TEST_F(MusicNatives, TransferFillsTheAudioRamAsTheGuestTransferDoes) {
  // The driver start-up pack with data bank 0 from its own caller, then a music
  // pack from the bank upload's call; each through the boot program of the audio unit.
  const std::vector<Call> calls = {
      {ZorvekNativeMusic_Transfer, 0x0CFF59, 0x0000, 0, 0x1FF0, 0x20, 2, startup_pack_pointer, 3},
      {ZorvekNativeMusic_Transfer, 0x0CFEE0, 0x1234, 1, 0x1FE0, 0x61, 2, music_pack_pointer, 3},
  };
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  const u8 startup[8] = {0x5F, 0xC0, 0xFF, 0x22, 0x47, 0x6C, 0x91, 0xB6};
  const u8 music[8] = {0x5F, 0xC0, 0xFF, 0x33, 0x58, 0x7D, 0xA2, 0xC7};
  EXPECT_EQ(0, std::memcmp(&on[0].aram[0x0400], startup, 8));
  EXPECT_EQ(0, std::memcmp(&on[1].aram[0x0400], music, 8));
  EXPECT_EQ(on[1].runs[kMusicTransfer], 2u);
  EXPECT_EQ(on[1].refusals[kMusicTransfer], 0u);
  EXPECT_EQ(on[0].cpu.P, 0x20) << "P pulled back";
  EXPECT_EQ(on[1].cpu.P, 0x61) << "P pulled back, the caller's C and V with it";
}

TEST_F(MusicNatives, UploadsSendTheSelectedPackAsTheStockRoutinesDo) {
  struct Expect {
    u32 service;
    u8 first_own_byte;  // the pack's fourth data byte
    u16 copy, keep;
  };
  // The bank upload's two packs and three of the sample packs, from both callers
  // of each, with the waits and the start-up transfer in between.
  const std::vector<Call> calls = {
      {ZorvekNativeMusic_Bank, 0x0CF82F, 0xFF01, 1, 0x1FF0},    {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0001, 2, 0x1FF0},
      {ZorvekNativeMusic_Bank, 0x0CF92D, 0x0002, 2, 0x0400},    {ZorvekNativeMusic_Samples, 0x0CF948, 0x0008, 1, 0x1F00},
      {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0004, 1, 0x1FF0},
  };
  const Expect expect[] = {{kMusicBank, 0x11, 0x043E, 0x0434},
                           {kMusicSamples, 0x88, 0x043F, 0x0436},
                           {kMusicBank, 0x33, 0x043E, 0x0434},
                           {kMusicSamples, 0xBB, 0x043F, 0x0436},
                           {kMusicSamples, 0x44, 0x043F, 0x0436}};
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(on[i].aram[0x0403], expect[i].first_own_byte) << "call " << i;
    EXPECT_EQ(on[i].wram[expect[i].copy], (u8)calls[i].a) << "call " << i;
    EXPECT_EQ(on[i].wram[expect[i].keep], (u8)calls[i].a) << "call " << i;
    EXPECT_EQ(on[i].refusals[expect[i].service], 0u) << "call " << i;
    EXPECT_EQ(on[i].cpu.A & 0xFF, 0x81) << "call " << i;
  }
  EXPECT_EQ(on.back().runs[kMusicBank], 2u);
  EXPECT_EQ(on.back().runs[kMusicSamples], 3u);
  EXPECT_EQ(on.back().runs[kMusicTransfer], 5u) << "each upload sends its pack with the native transfer";
  EXPECT_EQ(off.back().refusals[kMusicBank] + off.back().refusals[kMusicSamples], 5u);
}

void flip_first_pack() { flip(0x0C9000, 0x80); }
void flip_wait() { flip(0x0084E2, 0x01); }  // the wait's count, high byte
void flip_upload_code() { flip(0x0CFF55, 0x01); }
void flip_upload_callers() { flip(0x0CF9F8, 0x01); }

TEST_F(MusicNatives, UploadRefusals) {
  struct Case {
    const char* what;
    Call call;
    u32 service;
  };
  const Case cases[] = {
      {"bank pack 3", {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0003, 1, 0x1FF0}, kMusicBank},
      {"bank pack 0", {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0000, 1, 0x1FF0}, kMusicBank},
      {"sample pack 0", {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0000, 1, 0x1FF0}, kMusicSamples},
      {"sample pack 9", {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0009, 1, 0x1FF0}, kMusicSamples},
      {"return address over $043E", {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0001, 1, 0x0440}, kMusicBank},
      {"return address over $0436", {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0001, 1, 0x0437}, kMusicSamples},
      {"stack above $1FF8", {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0001, 1, 0x1FFC}, kMusicBank},
      {"transfer with data bank 0 from the sample upload",
       {ZorvekNativeMusic_Transfer, 0x0CFF31, 0x0000, 0, 0x1FF0, 0x20, 2, startup_pack_pointer, 3}, kMusicTransfer},
      {"a byte of the pack changed",
       {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0001, 1, 0x1FF0, 0x20, 3, flip_first_pack}, kMusicBank},
      {"the wait routine changed", {ZorvekNativeMusic_Bank, 0x0CF82F, 0x0002, 1, 0x1FF0, 0x20, 3, flip_wait},
       kMusicBank},
      {"the upload code changed",
       {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0002, 1, 0x1FF0, 0x20, 3, flip_upload_code}, kMusicSamples},
      {"the upload callers changed",
       {ZorvekNativeMusic_Samples, 0x0CF948, 0x0002, 1, 0x1FF0, 0x20, 3, flip_upload_callers}, kMusicSamples},
      {"the start-up pack changed",
       {ZorvekNativeMusic_Transfer, 0x0CFF59, 0x0000, 0, 0x1FF0, 0x20, 2,
        [] {
          startup_pack_pointer();
          flip(0x0D8100, 0x01);
        },
        3},
       kMusicTransfer},
      {"transfer of an unknown pack",
       {ZorvekNativeMusic_Transfer, 0x0CFEE0, 0x0000, 1, 0x1FF0, 0x20, 2, nullptr, 3}, kMusicTransfer},
  };
  for (const Case& c : cases) {
    std::vector<Machine> on, off;
    compare({c.call}, &on, &off);
    EXPECT_EQ(on[0].refusals[c.service], 1u) << c.what;
    EXPECT_EQ(on[0].runs[c.service], 0u) << c.what;
  }
}

TEST_F(MusicNatives, APassedDeadlineYieldsAtTheNextInstruction) {
  struct Case {
    const char* what;
    Call call;
    u64 deadline_after;  // master cycles after the call's start
    u32 resume_pc;
    u16 s_after;  // S at the yield, relative to S before the call
    u16 a_after;
  };
  const Case cases[] = {
      // The port writers test the deadline after one commit: a passed one yields
      // before the first instruction, with nothing done.
      {"port before its first instruction", {ZorvekNativeMusic_Port1, 0x0CF872, 0x1234, 1, 0x1FF0}, 0, 0x0CFE2F,
       (u16)(0x1FF0 - 3), 0x1234},
      // The ready wait spins while the audio unit's boot program is still setting up.
      {"transfer in the ready wait",
       {ZorvekNativeMusic_Transfer, 0x0CFF59, 0x0000, 0, 0x1FF0, 0x20, 2, startup_pack_pointer, 3}, 436, 0x0CFF72,
       (u16)(0x1FF0 - 3), 0xBBAA},
  };
  for (const Case& c : cases) {
    boot(true);
    g_interp_bridge.bounce_owner_depth = 1;
    g_interp_bridge.sched_depth = 1;
    interp_bridge_set_master_deadline(g_cpu.master_clock + c.deadline_after);
    const Machine m = call(c.call);
    EXPECT_EQ(m.out, kTierYieldUnwind) << c.what;
    EXPECT_TRUE(interp_bridge_lle_unwind_pending()) << c.what;
    EXPECT_EQ(g_interp_bridge.unwind_pc24, c.resume_pc) << c.what << ": the unwind resumes there";
    EXPECT_EQ(m.cpu.S, c.s_after) << c.what;
    EXPECT_EQ(m.cpu.A, c.a_after) << c.what;
    EXPECT_EQ(m.cpu.P, cpu_state_pack_p(&m.cpu)) << c.what;
    interp_bridge_lle_unwind_clear();
    interp_bridge_set_master_deadline(0);
    g_interp_bridge.bounce_owner_depth = 0;
    g_interp_bridge.sched_depth = 0;
  }
}

TEST_F(MusicNatives, TheRefusalTraceNamesEachServiceOnce) {
  setenv("ZORVEK_NATIVE_MUSIC_TRACE", "1", 1);
  boot(true);
  testing::internal::CaptureStderr();
  call({ZorvekNativeMusic_Port0, 0x0CF872, 0x0011, 1, 0x1FF0});  // a caller of port 1
  call({ZorvekNativeMusic_Port0, 0x0CF872, 0x0011, 1, 0x1FF0});
  call({ZorvekNativeMusic_Toggle, 0x0CF960, 0x0011, 0, 0x1FF0});  // data bank 0
  call({ZorvekNativeMusic_Port0, 0x0CF862, 0x0011, 1, 0x1FF0});   // runs: no line
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("ZORVEK_NATIVE_MUSIC_TRACE");
  std::vector<std::string> lines;
  for (size_t at = 0; (at = err.find("[music_guard]", at)) != std::string::npos; at++)
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0].rfind("[music_guard] service=0 current=1 registered=1 mapped=1 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" PB=0C DB=01 D=0000 M=1 X=0 E=0 P=20 decimal=0 S=1FED entryS=1FED hrv=3 actual_hrv=3 "
                          "host=0CF876 physical=0CF875 A=0011 "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("[music_guard] service=6 ", 0), 0u) << lines[1];

  // Any value but "1" keeps it off.
  setenv("ZORVEK_NATIVE_MUSIC_TRACE", "yes", 1);
  boot(true);
  testing::internal::CaptureStderr();
  call({ZorvekNativeMusic_Port0, 0x0CF872, 0x0011, 1, 0x1FF0});
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[music_guard]"), std::string::npos);
  unsetenv("ZORVEK_NATIVE_MUSIC_TRACE");
}

TEST_F(MusicNatives, ATransferResumedAfterItsYieldEndsAsAnUninterruptedOne) {
  const Call c{ZorvekNativeMusic_Transfer, 0x0CFF59, 0x0000, 0, 0x1FF0, 0x20, 2, startup_pack_pointer, 3};
  boot(false);
  const Machine whole = call(c);

  boot(true);
  g_interp_bridge.bounce_owner_depth = 1;
  g_interp_bridge.sched_depth = 1;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 436);
  Machine m = call(c);
  ASSERT_EQ(m.out, kTierYieldUnwind);
  ASSERT_EQ(g_interp_bridge.unwind_pc24, 0x0CFF72u);
  interp_bridge_lle_unwind_clear();
  interp_bridge_set_master_deadline(0);
  g_interp_bridge.bounce_owner_depth = 0;
  g_interp_bridge.sched_depth = 0;
  // The guest carries on from the wait in the interpreter, down to the RTS.
  const u32 out = interp_tier_dispatch_tail(&g_cpu, 0x0CFF72, 0x0CFF72, (u16)(0x1FF0 - 2), 2);
  EXPECT_EQ(out, 0u);
  expect_same(snapshot(out), whole, "resumed");
}

#if ZV_HOOKED_MUSIC_MODULE
TEST_F(MusicNatives, TranslatedBodiesCallTheNativesAndEqualTheInterpretedRun) {
  // Every service from one of its callers, entered through its translated body with
  // the natives on, against the interpreter running the stock routines.
  through_bodies = true;
  const std::vector<Call> calls = {
      {ZorvekNativeMusic_Port0, 0x0CF862, 0x12F0, 1, 0x1FF0},
      {ZorvekNativeMusic_Port1, 0x0CF872, 0xFF81, 2, 0x1FF0},
      {ZorvekNativeMusic_Port2, 0x0CF89B, 0xABCD, 1, 0x0103},
      {ZorvekNativeMusic_Toggle, 0x0CF960, 0x1285, 1, 0x1FF0},
      {ZorvekNativeMusic_Bank, 0x0CF82F, 0xFF01, 1, 0x1FF0},
      {ZorvekNativeMusic_Samples, 0x0CF84A, 0x0001, 2, 0x1FF0},
      {ZorvekNativeMusic_Transfer, 0x0CFEE0, 0x1234, 1, 0x1FE0, 0x61, 2, music_pack_pointer, 3},
  };
  const u32 service[] = {kMusicPort0, kMusicPort1, kMusicPort2, kMusicToggle, kMusicBank, kMusicSamples, kMusicTransfer};
  std::vector<Machine> on, off;
  compare(calls, &on, &off);
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_GE(on[i].runs[service[i]], 1u) << "call " << i << " ran natively from its body";
    EXPECT_EQ(on[i].refusals[service[i]], 0u) << "call " << i;
    EXPECT_EQ(on[i].out, 0u) << "call " << i << ": a normal return";
  }
}
#endif
