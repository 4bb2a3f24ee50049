// End to end on the synthetic image with its generated module linked: the
// translated death flash at $01:9346 calls the frame wait at $00:81B5, which runs
// in the interpreter; when the wait returns from an allowed exit, the continuation
// is taken and the owner resumes translated at $01:9371. And in the image's
// camera-centred form, the interpreted camera routine's tail jump at $01:83F3
// continues translated in the actor update dispatcher. And the revival's routine
// at $01:CDB7 resumes after its wait, returns to $01:D8D4, and the routine there
// continues translated with its own caller's return known. Each run must equal the
// all-interpreted run frame by frame, and more of it must run translated.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "engine/run_loop.h"
#include "engine/tier_dispatch.h"
#include "game/binding/rom_contract.h"
#include "game/natives/camera_tail.h"
#include "game/natives/endgame.h"
#include "game/natives/recovery.h"
#include "game/natives/revival.h"
#include "generated/recomp_runtime.h"
#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/machine_digest.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

// A wait's body hands each call to the interpreter tier, as a call that no
// translated body serves (the callee is the long call's operand).
bool ZorvekTestInterpretedWait(CpuState* cpu, u16, u8 entry_kind, u32, u32* result) {
  if (entry_kind != 3) return false;
  const u32 s = cpu->S;
  const u32 ret = (u32)cpu->wram[(s + 1) & 0x1FFF] | (u32)cpu->wram[(s + 2) & 0x1FFF] << 8 |
                  (u32)cpu->wram[(s + 3) & 0x1FFF] << 16;
  const u32 site = (ret & 0xFF0000) | ((ret - 3) & 0xFFFF);
  const u32 at = rom_contract_lorom_offset(site + 1);
  const u32 callee = (u32)g_rom[at] | (u32)g_rom[at + 1] << 8 | (u32)g_rom[at + 2] << 16;
  *result = interp_tier_run_call_frame(cpu, callee, site, 3, nullptr);
  return true;
}

// The tests need the fixture's continuation module (linked with ZV_TEST_MODULES).
#if ZV_CONTINUATION_MODULE
#define SKIP_WITHOUT_MODULE() (void)0
#else
#define SKIP_WITHOUT_MODULE() GTEST_SKIP() << "the continuation module of the fixture is not linked"
#endif

namespace {

struct Take {
  u32 exit_pc;
  u32 resume_pc;
};
std::vector<Take> g_takes;
std::vector<u32> g_bounces;

int counting_hook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                  AotResumeProposal* out) {
  if (event == kContinuationEventTaken && d) g_takes.push_back({pc, target});
  return recovery_hook(event, cpu, pc, target, d, stack, out);
}

void bounce_seen(u32 target, u32, u32) { g_bounces.push_back(target); }

enum Loop { kFlashLoop, kCameraLoop, kRevivalLoop, kBossLoop, kQueueLoop };

void run_frame() {
  ZorvekNativeRecovery_BeforeFrame();
  if (interp_bridge_continuation_hook() == recovery_hook) interp_bridge_set_aot_continuation_hook(counting_hook);
  snes_beam_frame_driver_run_frame();
}

constexpr int kFrames = 30;

// What a run leaves behind, as its child process reports it.
struct RunResult {
  u64 digests[kFrames];
  u64 translated;
  u64 interpreted;
  u64 takes;
  u64 bad_takes;  // at another resume PC or exit
  u64 resumed;    // bounces into the owner's resume point
  u64 owner_calls;
  u64 flash_wait_takes;  // the hook's count of the flash's wait takes
  u64 camera_takes;      // the camera tail's takes, and the bounces into its target
  u64 dispatcher_bounces;
  u64 revival_takes;  // the revival's wait takes, proposals one level up, refusals
  u64 revival_ancestors;
  u64 revival_refusals;
  u64 revival_resumed;  // bounces into $01:CDE0 and $01:D8D4
  u64 revival_above;
  u64 boss_takes;  // the recovery chain in the render column, and the bounces into
  u64 hp_to_mp;    // the boss routine at $01:B812 and $01:B815
  u64 mp_to_plx;
  u64 chain_refusals;
  u64 boss_resumed;
  u64 boss_after_hp;
  u64 boss_after_mp;
  u64 queue_takes;  // the last load's takes, the proposals above, the endgame's refusals
  u64 queue_ancestors;
  u64 endgame_refusals;
  u64 scene_resumed;  // bounces into the scene at $01:93DC
  u8 passes;  // the owner's count at $0302
  u8 configured;
};

class ContinuationRun : public zvtest::ZorvekImageTest {
 protected:
  GameInfo info{};

  void SetUp() override {
    ZorvekImageTest::SetUp();
    if (HasFatalFailure()) return;
    info = snes_beam_frame_driver_title("zorvek-continuations");
    info.run_frame = run_frame;
  }
  void TearDown() override {
    g_interp_bridge_bounce_hook = nullptr;
    rom_contract_inject(nullptr);
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
    interp_bridge_set_aot_continuation_hook(nullptr);
    zorvek_native_recovery_reset_for_tests();
    cpu_select_interpreted_program();
    RtlRegisterGame(nullptr);
  }

  // Boots the image into a loop (native mode, m 1, x 0, data bank 1) and runs
  // kFrames frames, setting the wait's flag before each: the death flash's loop
  // at $01:931E, the revival's at $01:D45C, the boss routine's render caller at
  // $01:C6AC, the endgame scene's queue loop at $01:93D9 (below it the scene's
  // return into $01:9294), or in the camera-centred form the loop at $01:9B34 over
  // the camera caller's call at $01:80CA.
  RunResult run(bool translated, Loop loop) {
    RunResult r{};
    g_takes.clear();
    g_bounces.clear();
    zorvek_native_recovery_reset_for_tests();
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
    interp_bridge_set_aot_continuation_hook(nullptr);
    rom_contract_inject(&contract.table);
    RtlRegisterGame(&info);
    RtlEnableExtendedFrameTiming();
    Snes* snes = SnesInit(rom.data(), (u32)rom.size());
    EXPECT_NE(snes, nullptr);
    if (!snes) return r;
    if (translated) EXPECT_NE(recomp_module_catalogue_select_for_rom(snes->cart->rom, snes->cart->romFileSize), nullptr);
    else cpu_select_interpreted_program();
    snes_beam_frame_driver_reset();
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x24);  // m set, x clear, interrupts masked
    g_cpu.S = 0x1FFF;
    g_cpu.D = 0;
    g_cpu.DB = 1;
    if (loop == kCameraLoop) rom_contract_apply_camera_centring(g_rom, snes->cart->romSize);
    const u16 start = loop == kCameraLoop    ? 0x9B34
                      : loop == kRevivalLoop ? 0xD45C
                      : loop == kBossLoop    ? 0xC6AC
                      : loop == kQueueLoop   ? 0x93D9
                                             : 0x931E;
    if (loop == kQueueLoop) {
      // The scene's own return into $01:9294 below the queue's frame.
      g_cpu.S = 0x1FFD;
      g_ram[0x1FFE] = 0x93;
      g_ram[0x1FFF] = 0x92;
    }
    g_ram[0x0212] = loop == kBossLoop;  // the dispatcher runs the boss routine
    const u8 record[kBeamDriverRecordSize] = {(u8)start, (u8)(start >> 8), 0x01, 0, 0, 0, 0, 0};
    EXPECT_TRUE(snes_beam_frame_driver_restore(record));
    g_interp_bridge_bounce_hook = bounce_seen;
    std::vector<u32> picture(256 * 224, 0);
    PpuBeginDrawing(snes->ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
    std::vector<u8> image;
    const u64 t0 = g_recomp_insns, i0 = interp816_insns_total();
    for (int f = 0; f < kFrames; f++) {
      g_ram[0x0211] = 1;  // the frame's flag, as the game's frame interrupt sets it
      RtlRunFrame(0);
      if (info.draw_frame) info.draw_frame();
      r.digests[f] = zvtest::machine_digest(picture, &image, zvtest::kDigestState | zvtest::kDigestUnsaved);
    }
    r.translated = g_recomp_insns - t0;
    r.interpreted = interp816_insns_total() - i0;
    r.passes = g_ram[0x0302];
    r.configured = zorvek_recovery_configured();
    r.flash_wait_takes = zorvek_recovery_counts()->wait_takes[0];
    r.camera_takes = ZorvekNativeCameraGetStats()->takes;
    r.revival_takes = ZorvekNativeRevivalGetStats()->wait_takes;
    r.revival_ancestors = ZorvekNativeRevivalGetStats()->ancestor_returns;
    r.revival_refusals = ZorvekNativeRevivalGetStats()->refusals;
    r.boss_takes = zorvek_recovery_counts()->takes[1];
    r.hp_to_mp = zorvek_recovery_counts()->hp_to_mp[1];
    r.mp_to_plx = zorvek_recovery_counts()->mp_to_plx[1];
    r.chain_refusals = zorvek_recovery_counts()->refusals[1];
    r.queue_takes = ZorvekNativeEndgameGetStats()->brannic_wait_takes[12];
    r.queue_ancestors = ZorvekNativeEndgameGetStats()->queue_ancestors;
    r.endgame_refusals = ZorvekNativeEndgameGetStats()->refusals;
    for (const Take& t : g_takes) {
      r.takes++;
      r.bad_takes += t.resume_pc != 0x019371 || t.exit_pc != 0x0081BD;
    }
    for (u32 b : g_bounces) {
      r.resumed += b == 0x019371;
      r.owner_calls += b == 0x019346;
      r.dispatcher_bounces += b == 0x01A7B5;
      r.revival_resumed += b == 0x01CDE0;
      r.revival_above += b == 0x01D8D4;
      r.boss_resumed += b == 0x01B80F;
      r.boss_after_hp += b == 0x01B812;
      r.boss_after_mp += b == 0x01B815;
      r.scene_resumed += b == 0x0193DC;
    }
    g_interp_bridge_bounce_hook = nullptr;
    return r;
  }

  // Each run in a child process forked from the same state, so that neither run
  // inherits what the other left in the engine.
  RunResult run_apart(bool translated, Loop loop) {
    int fds[2];
    RunResult r{};
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const RunResult child = run(translated, loop);
      const bool ok = write(fds[1], &child, sizeof child) == (ssize_t)sizeof child;
      _exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    while (got < sizeof r) {
      const ssize_t n = read(fds[0], (char*)&r + got, sizeof r - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, sizeof r) << "the run's child reported nothing";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run's child failed";
    return r;
  }

  // The loop run interpreted and with the continuations, each in its own child;
  // the second must have registered, equal the first frame by frame, and have
  // run some of the same instructions translated.
  RunResult compared(Loop loop, RunResult* interpreted = nullptr) {
    const RunResult plain = run_apart(false, loop);
    const RunResult cont = run_apart(true, loop);
    EXPECT_TRUE(cont.configured);
    EXPECT_EQ(plain.translated, 0u) << "nothing runs translated";
    for (int f = 0; f < kFrames; f++) EXPECT_EQ(cont.digests[f], plain.digests[f]) << "frame " << f + 1;
    EXPECT_GT(cont.translated, 0u);
    EXPECT_EQ(cont.translated + cont.interpreted, plain.interpreted) << "the same instructions, some now translated";
    if (interpreted) *interpreted = plain;
    return cont;
  }
};

TEST_F(ContinuationRun, TheOwnerResumesTranslatedAndTheRunEqualsTheInterpretedOne) {
  SKIP_WITHOUT_MODULE();
  const RunResult again = run_apart(false, kFlashLoop);
  RunResult plain;
  const RunResult cont = compared(kFlashLoop, &plain);
  for (int f = 0; f < kFrames; f++)
    ASSERT_EQ(again.digests[f], plain.digests[f]) << "interpreted runs agree, frame " << f + 1;
  EXPECT_EQ(plain.resumed, 0u);
  EXPECT_GE(plain.passes, kFrames - 1) << "the owner passes its wait once a frame";
  EXPECT_EQ(cont.passes, plain.passes);
  EXPECT_GE(cont.takes, (u64)kFrames - 2) << "a take after every wait";
  EXPECT_EQ(cont.bad_takes, 0u);
  EXPECT_EQ(cont.resumed, cont.takes) << "every take resumes the owner's body";
  EXPECT_EQ(cont.flash_wait_takes, cont.takes) << "the hook saw each take in the $01:9321 owner's column";
  EXPECT_GT(cont.owner_calls, 0u) << "the owner itself runs translated";
}

TEST_F(ContinuationRun, TheCameraTailContinuesTranslatedAndTheRunEqualsTheInterpretedOne) {
  SKIP_WITHOUT_MODULE();
  RunResult plain;
  const RunResult cont = compared(kCameraLoop, &plain);
  EXPECT_EQ(plain.dispatcher_bounces, 0u);
  EXPECT_GT(cont.camera_takes, (u64)kFrames) << "the tail is taken on every pass of the loop";
  EXPECT_EQ(cont.dispatcher_bounces, cont.camera_takes) << "every take enters the dispatcher's body";
}

TEST_F(ContinuationRun, TheRevivalsCallerContinuesTranslatedAndTheRunEqualsTheInterpretedOne) {
  SKIP_WITHOUT_MODULE();
  RunResult plain;
  const RunResult cont = compared(kRevivalLoop, &plain);
  EXPECT_EQ(plain.revival_resumed + plain.revival_above, 0u);
  EXPECT_GE(cont.revival_takes, (u64)kFrames - 2) << "a take after every wait";
  EXPECT_EQ(cont.revival_resumed, cont.revival_takes);
  EXPECT_EQ(cont.revival_ancestors, cont.revival_takes) << "each return to $01:D8D4 is proposed one level up";
  EXPECT_EQ(cont.revival_above, cont.revival_ancestors) << "and the engine runs the routine there translated";
  EXPECT_EQ(cont.revival_refusals, cont.revival_ancestors)
      << "the engine's ask one level further up ($01:D45F) is refused: the revival proposes one level only";
}

// The boss routine's wait, then its HP and MP loops with four waits each: nine
// frames a pass, so the run is long enough for the chain to complete twice.
TEST_F(ContinuationRun, TheBossRoutineContinuesTranslatedAfterEachLoopAndTheRunEqualsTheInterpretedOne) {
  SKIP_WITHOUT_MODULE();
  const RunResult cont = compared(kBossLoop);
  EXPECT_GE(cont.boss_takes, 2u) << "the boss routine resumes after its wait";
  EXPECT_EQ(cont.boss_resumed, cont.boss_takes);
  EXPECT_GE(cont.hp_to_mp, 2u) << "the HP loop's return into the boss routine is proposed";
  EXPECT_EQ(cont.boss_after_hp, cont.hp_to_mp) << "and the boss routine runs translated from $01:B812";
  EXPECT_GE(cont.mp_to_plx, 2u) << "so is the MP loop's";
  EXPECT_EQ(cont.boss_after_mp, cont.mp_to_plx) << "from $01:B815";
  EXPECT_EQ(cont.chain_refusals, 0u);
}

TEST_F(ContinuationRun, TheSceneAboveTheLoaderQueueContinuesTranslatedAndTheRunEqualsTheInterpretedOne) {
  SKIP_WITHOUT_MODULE();
  const RunResult cont = compared(kQueueLoop);
  EXPECT_GE(cont.queue_takes, (u64)kFrames / 4 - 1) << "the queue's last load is taken once a queue (four frames)";
  EXPECT_EQ(cont.queue_ancestors, cont.queue_takes) << "each queue's return into $01:93DC is proposed";
  EXPECT_EQ(cont.scene_resumed, cont.queue_ancestors) << "and the scene runs translated from there";
  EXPECT_EQ(cont.endgame_refusals, 0u);
}

}  // namespace
