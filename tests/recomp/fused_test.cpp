// Fused bodies of the fused fixture: a straight-line routine translated both ways must
// leave the same registers and memory, while the fused one charges each straight-line
// run as a whole (8 master cycles a cycle, 6 on FastROM); and the IRQ handler's two
// runs charge their cycle sums in all four modes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "generated/recomp_runtime.h"

namespace rc_fixture_recomp_fused {
TierResult I_IRQ_M0X0(CpuState* c);
TierResult I_IRQ_M0X1(CpuState* c);
TierResult I_IRQ_M1X0(CpuState* c);
TierResult I_IRQ_M1X1(CpuState* c);
TierResult Work_Fused_M0X0(CpuState* c);
TierResult Work_Exact_M0X0(CpuState* c);
}  // namespace rc_fixture_recomp_fused

namespace {

namespace fx = rc_fixture_recomp_fused;

// A deadline the bodies run against, no console (the IRQ acknowledge at $4211 reads
// 0), and the FastROM setting; all put back afterwards.
struct Scope {
  InterpBridgeState saved = g_interp_bridge;
  Snes* saved_snes = g_snes;
  u8 saved_memsel = g_memsel;
  Scope(u64 deadline, u8 memsel) {
    g_interp_bridge.master_deadline = deadline;
    g_interp_bridge.sched_depth = 1;
    g_interp_bridge.bounce_owner_depth = 1;
    g_snes = nullptr;
    g_memsel = memsel;
    RecompStackReset();
  }
  ~Scope() {
    interp_bridge_lle_unwind_clear();
    g_interp_bridge = saved;
    g_snes = saved_snes;
    g_memsel = saved_memsel;
    RecompStackReset();
  }
};

constexpr u64 kStart = 1000;

TEST(RecompFused, StraightLineRoutineMatchesThePerInstructionBody) {
  // The routine's runs (M0X0 entry; SEP and REP go on within a run):
  //   entry: LDA dp 4, STA dp 4, CLC 2, ADC dp 4, STA abs 5, LDX # 3, LDY dp 4, SEP 3,
  //          LDA # 2, STA abs,X 5, EOR abs 4, STA dp 3, CMP # 2, BNE 2    = 47, 5 dp
  //   INC dp 5 (when the BNE falls through)                                = 5, 1 dp
  //   BIT abs 4, REP 3, LDA dp 4, RTL 6 (the branch target)                = 17, 1 dp
  struct Case {
    const char* name;
    u16 input;  // the word at $14
    u16 d;
    u8 pb, memsel;
    bool taken;
  };
  const Case cases[] = {
      {"taken, slow ROM", 0x1234, 0x0000, 0x00, 0, true},
      {"falls through, slow ROM", 0x0025, 0x0000, 0x00, 0, false},
      {"taken, FastROM", 0x1234, 0x0000, 0x80, 1, true},
      {"MEMSEL set in bank $00 is slow", 0x1234, 0x0000, 0x00, 1, true},
      {"D=$0001 pays per direct-page instruction", 0x0025, 0x0001, 0x00, 0, false},
      {"D=$0001 on FastROM", 0x1234, 0x0001, 0x80, 1, true},
      {"D=$1F00 pays nothing", 0x1234, 0x1F00, 0x00, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scope scope(~0ull, k.memsel);
    struct Result {
      CpuState c;
      std::vector<u8> ram;
      TierResult r;
    };
    auto run = [&](TierResult (*body)(CpuState*)) {
      std::memset(g_ram, 0, 0x2000);
      g_ram[(k.d + 0x14) & 0xFFFF] = (u8)k.input;
      g_ram[(k.d + 0x15) & 0xFFFF] = (u8)(k.input >> 8);
      // Entered by a long call from PB:$9000: the return address $9003 - 1 and PB.
      CpuState c{};
      c.wram = g_ram;
      c.S = 0x1FFC;
      c.D = k.d;
      c.PB = k.pb;
      c.entry_kind = 3;
      const u8 frame[3] = {0x02, 0x90, k.pb};
      std::memcpy(&g_ram[0x1FFD], frame, 3);
      c.master_clock = c.instruction_start = kStart;
      TierResult r = body(&c);
      return Result{c, std::vector<u8>(g_ram, g_ram + 0x2000), r};
    };
    Result fused = run(fx::Work_Fused_M0X0), exact = run(fx::Work_Exact_M0X0);
    EXPECT_EQ(fused.r, 0u) << "returned to its caller";
    EXPECT_EQ(exact.r, 0u);
    const CpuState& f = fused.c;
    const CpuState& e = exact.c;
    EXPECT_EQ(f.A, e.A);
    EXPECT_EQ(f.X, e.X);
    EXPECT_EQ(f.Y, e.Y);
    EXPECT_EQ(f.S, e.S);
    EXPECT_EQ(f.D, e.D);
    EXPECT_EQ(f.DB, e.DB);
    EXPECT_EQ(f.PB, e.PB);
    EXPECT_EQ(f.P, e.P);
    EXPECT_EQ((int)f.m, (int)e.m);
    EXPECT_EQ((int)f.x, (int)e.x);
    EXPECT_EQ((int)f.c, (int)e.c);
    EXPECT_EQ((int)f.z, (int)e.z);
    EXPECT_EQ((int)f.n, (int)e.n);
    EXPECT_EQ((int)f.v, (int)e.v);
    EXPECT_EQ(fused.ram, exact.ram) << "the same memory";
    // The routine did its work (so the comparison means something).
    const u16 sum = (u16)(2 * k.input);
    EXPECT_EQ(fused.ram[0x0200] | fused.ram[0x0201] << 8, sum);
    EXPECT_EQ(fused.ram[0x0207], 0x5A);
    EXPECT_EQ(fused.ram[(k.d + 0x13) & 0xFFFF], k.taken ? 0 : 1) << "the INC ran only when the branch fell through";
    EXPECT_EQ(f.S, 0x1FFF);
    EXPECT_EQ((int)f.v, 1) << "BIT $4210 read bit 6 from the open bus";
    // The charges of the fused rule.
    const u32 rate = k.memsel && k.pb >= 0x80 ? 6 : 8;
    const u32 dp_runs = k.taken ? 6 : 7;
    const u32 cycles = 47 + (k.taken ? 1 : 5) + 17 + ((k.d & 0xFF) ? dp_runs : 0);
    EXPECT_EQ(f.cpu_cycles, cycles);
    EXPECT_EQ(f.master_clock - kStart, (u64)rate * cycles);
    EXPECT_EQ(f.instruction_start, kStart) << "fused bodies never commit";
  }
}

TEST(RecompFused, IrqBodyChargesItsTwoRuns) {
  // Run 1 (PHP, SEP, PHA, PHX, PHY, LDA $4211, BPL) and run 2 (PLY, PLX, PLA, PLP, RTI);
  // $4211 reads 0 here, so the BPL is taken and adds its cycle to run 1.
  struct Body {
    TierResult (*fn)(CpuState*);
    u8 m, x;
    u32 run1, run2;
  };
  const Body bodies[] = {
      {fx::I_IRQ_M0X0, 0, 0, 23, 25},
      {fx::I_IRQ_M1X0, 1, 0, 23, 25},
      {fx::I_IRQ_M0X1, 0, 1, 21, 23},
      {fx::I_IRQ_M1X1, 1, 1, 21, 23},
  };
  struct Stop {
    const char* name;
    int at_run;  // 0 deadline passed on entry, 1 between the runs, 2 never
  };
  const Stop stops[] = {{"deadline on entry", 0}, {"deadline between the runs", 1}, {"to the RTI", 2}};
  for (u8 memsel : {0, 1}) {
    for (const Body& b : bodies) {
      for (const Stop& s : stops) {
        SCOPED_TRACE(std::string(s.name) + (memsel ? ", FastROM" : ", slow ROM") + " m=" + std::to_string(b.m) +
                     " x=" + std::to_string(b.x));
        const u8 pb = memsel ? 0x80 : 0x00;
        const u32 rate = memsel ? 6 : 8;
        const u32 run1 = b.run1 + 1;
        const u64 deadline = s.at_run == 0 ? kStart : s.at_run == 1 ? kStart + (u64)rate * run1 : ~0ull;
        Scope scope(deadline, memsel);
        std::memset(g_ram + 0x1F00, 0, 0x100);
        CpuState c{};
        c.wram = g_ram;
        c.A = 0xABCD;
        c.X = b.x ? 0x0034 : 0x1234;
        c.Y = b.x ? 0x0078 : 0x5678;
        c.m = b.m;
        c.x = b.x;
        c.c = 1;
        c.PB = pb;
        c.P = cpu_state_pack_p(&c);
        const u8 interrupted_p = c.P;
        // The runtime's interrupt frame (native mode): PB, the address, P.
        c.S = 0x1FF0;
        const u8 frame[4] = {interrupted_p, 0x56, 0x34, 0x12};  // from S + 1 upwards: P, $3456, bank $12
        std::memcpy(&g_ram[0x1FED], frame, 4);
        c.S = 0x1FEC;
        c.master_clock = c.instruction_start = kStart;
        const CpuState before = c;
        TierResult r = b.fn(&c);
        if (s.at_run == 0) {
          EXPECT_EQ(r, kTierYieldUnwind);
          EXPECT_EQ(g_interp_bridge.unwind_pc24, (u32)pb << 16 | 0x8000u) << "yields at the handler";
          EXPECT_EQ(c.cpu_cycles, 0u);
          EXPECT_EQ(c.S, before.S) << "nothing pushed";
        } else if (s.at_run == 1) {
          EXPECT_EQ(r, kTierYieldUnwind);
          EXPECT_EQ(g_interp_bridge.unwind_pc24, (u32)pb << 16 | 0x800Bu) << "yields at run 2";
          EXPECT_EQ(c.cpu_cycles, run1);
          EXPECT_EQ(c.master_clock - kStart, (u64)rate * run1);
          // P, A's low byte and the index registers saved: 1 + 1 + 2 bytes each (x = 0) or 1.
          EXPECT_EQ(c.S, (u16)(before.S - 2 - (b.x ? 2 : 4)));
          EXPECT_EQ(g_ram[before.S], interrupted_p) << "PHP saved the interrupted P";
          EXPECT_EQ(g_ram[before.S - 1], 0xCD) << "PHA after SEP #$20 pushes one byte";
        } else {
          EXPECT_EQ(c.cpu_cycles, run1 + b.run2);
          EXPECT_EQ(c.master_clock - kStart, (u64)rate * (run1 + b.run2));
          EXPECT_EQ(c.S, 0x1FF0) << "the frame is freed";
          EXPECT_EQ(c.A, before.A);
          EXPECT_EQ(c.X, before.X);
          EXPECT_EQ(c.Y, before.Y);
          EXPECT_EQ((int)c.m, (int)b.m) << "PLP and RTI bring the width back";
          EXPECT_EQ((int)c.x, (int)b.x);
          EXPECT_EQ(c.P, interrupted_p);
          // The RTI of a frame the engine did not enter as an interrupt: the engine goes
          // on at the interrupted address.
          EXPECT_EQ(r, kTierYieldUnwind);
          EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x123456u);
        }
        EXPECT_EQ(g_recomp_stack_top, 0);
      }
    }
  }
}

}  // namespace
