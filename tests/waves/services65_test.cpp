// The save, tile-fill and scene services on and off against the stock routines
// of the waves image: each service called once with the image's contract (its
// families run natively between the guest's calls and returns) and once under
// the shipped table, with registers, clocks, WRAM, battery RAM and VRAM compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "game/natives/services.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/waves/waves_support.h"
#include "tests/waves/witness_support.h"

#if ZV_HOOKED_WAVES_MODULE
#include "guest/tier_result.h"
#include "tests/recomp/bridge_scope.h"

// The waves image's module built with the title's hook table: the Save body calls
// ZorvekServices65_Save at its top.
namespace rc_hooked_zorvek_waves {
TierResult bank_00_9370_M1X0(CpuState* c);
}  // namespace rc_hooked_zorvek_waves
#endif

namespace {

using zvtest::Crafted;

constexpr u32 kSave = 0x009370, kCheck = 0x0093BB, kRead = 0x0093DB, kFormat = 0x009480, kScene = 0x02C5C6;
constexpr u32 kFill[4] = {0x00834B, 0x008365, 0x00837F, 0x008399};
constexpr u64 kLong = 100000000;

struct ServiceMachine {
  zvtest::WaveMachine m;
  std::vector<u8> battery;
  std::vector<u8> vram;
};

class Services65 : public zvtest::WavesTest {
 protected:
  void SetUp() override {
    zvtest::WavesTest::SetUp();
    before_frames = {ZorvekServices65_BeforeFrame};
  }
  void TearDown() override {
    ZorvekServices65_ResetForTests();
    for (const char* v : {"ZORVEK_TIMING65", "ZORVEK_TIMING65_VRAM", "ZORVEK_TIMING65_SCENE"}) unsetenv(v);
    zvtest::WavesTest::TearDown();
  }
  u8* battery() { return g_snes->cart->ram; }

  // A console with the saved player data at $0480-$0FFF and the given battery RAM.
  void start(bool native, const std::vector<u8>& sram) {
    boot(native);
    ZorvekServices65_ResetForTests();
    ASSERT_EQ(g_snes->cart->ramSize, 0x2000);
    for (u32 i = 0x0480; i < 0x1000; i++) g_ram[i] = (u8)(i * 13 + 0x51);
    if (!sram.empty()) std::memcpy(battery(), sram.data(), sram.size());
  }
  // The service's entry as a long call returning to the WAI at $01:8000, or a
  // near call returning to the WAI at $00:94A1.
  void enter(u32 pc, bool long_call, u8 p = 0x24, u8 a = 0) {
    Crafted c{pc};
    c.p = p;
    c.a = a;
    c.x = 0x0321;
    c.y = 0x0654;
    c.s = 0x01F0;
    c.entry_kind = long_call ? 3 : 2;
    c.master = 3000000;
    craft(c);
    if (long_call) g_ram[g_cpu.S--] = 0x01;
    g_ram[g_cpu.S--] = long_call ? 0x7F : 0x94;
    g_ram[g_cpu.S--] = long_call ? 0xFF : 0xA0;
  }
  ServiceMachine capture() {
    ServiceMachine s{machine(), {battery(), battery() + 0x2000}, {}};
    const u8* v = (const u8*)g_ppu->vram;
    s.vram.assign(v, v + sizeof g_ppu->vram);
    return s;
  }
  ServiceMachine call(bool native, u32 pc, bool long_call, const std::vector<u8>& sram, u64 slice = kLong,
                      u8 p = 0x24, u8 a = 0) {
    start(native, sram);
    enter(pc, long_call, p, a);
    run(pc, slice);
    return capture();
  }
  // Battery RAM as the stock Save leaves it.
  std::vector<u8> saved() {
    const ServiceMachine s = call(false, kSave, true, std::vector<u8>(0x2000, 0xA5));
    return s.battery;
  }
};

void expect_same(const ServiceMachine& on, const ServiceMachine& off, const std::string& what) {
  zvtest::expect_same_machine(on.m, off.m, what);
  zvtest::expect_same_bytes(on.battery, off.battery, what + ": battery RAM");
  zvtest::expect_same_bytes(on.vram, off.vram, what + ": VRAM");
}

TEST_F(Services65, SaveWritesBothCopiesAsTheStockRoutine) {
  for (u64 slice : {kLong, (u64)2500, (u64)611}) {
    SCOPED_TRACE(slice);
    const std::vector<u8> blank(0x2000, 0xA5);
    const ServiceMachine off = call(false, kSave, true, blank, slice);
    EXPECT_EQ(ZorvekServices65_Stats()->persistence, 0u) << "the shipped table refuses";
    const ServiceMachine on = call(true, kSave, true, blank, slice);
    const ZorvekServices65Stats st = *ZorvekServices65_Stats();
    expect_same(on, off, "Save");
    EXPECT_EQ(on.m.cpu.PB, 0x01) << "returned through the RTL";
    // Both copies, their signatures and the 16-bit sum with its carries.
    u32 sum = 0;
    for (u32 i = 0; i < 0x0B80; i++) {
      ASSERT_EQ(on.battery[0x0100 + i], on.m.wram[0x0480 + i]) << i;
      ASSERT_EQ(on.battery[0x1100 + i], on.m.wram[0x0480 + i]) << i;
      sum += on.m.wram[0x0480 + i];
    }
    for (u32 i = 0; i < 6; i++) sum += (u8)"ZORVEK"[i];
    EXPECT_EQ(std::string((const char*)&on.battery[0x0F00], 6), "ZORVEK");
    EXPECT_EQ(std::string((const char*)&on.battery[0x1F00], 6), "ZORVEK");
    EXPECT_EQ(on.battery[0x0F10] | on.battery[0x0F11] << 8, (int)(sum & 0xFFFF));
    EXPECT_EQ(on.battery[0x1F10] | on.battery[0x1F11] << 8, (int)(sum & 0xFFFF));
    // Save and Sign once, Sum for every byte.
    EXPECT_EQ(st.armed, 2u + 0x0B80 + 6);
    EXPECT_GT(st.persistence, 5u * 0x0B80);
    EXPECT_EQ(st.refused, 0u);
    if (slice < 10000) { EXPECT_GT(st.deadlines, 20u); }
  }
}

TEST_F(Services65, CheckReadsTheFirstValidSlotOrFormats) {
  const std::vector<u8> good = saved();
  std::vector<u8> bad_signature0 = good, bad_sum0 = good, neither = good;
  bad_signature0[0x0F03] ^= 0x20;
  bad_sum0[0x0F11] ^= 0x01;
  neither[0x0F00] ^= 0x01;
  neither[0x1F10] ^= 0x80;
  struct Case {
    const char* name;
    const std::vector<u8>* sram;
    u8 result;
  };
  const Case cases[] = {
      {"slot 0 valid", &good, 0x00},
      {"only slot 1 valid (a bad signature)", &bad_signature0, 0x00},
      {"only slot 1 valid (a bad sum)", &bad_sum0, 0x00},
      {"neither valid: formatted", &neither, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceMachine off = call(false, kCheck, true, *c.sram);
    const ServiceMachine on = call(true, kCheck, true, *c.sram);
    const ZorvekServices65Stats st = *ZorvekServices65_Stats();
    expect_same(on, off, c.name);
    EXPECT_EQ(on.m.cpu.A & 0xFF, c.result);
    EXPECT_EQ(st.refused, 0u);
    EXPECT_GT(st.persistence, 0u);
    if (c.result == 0xFF) {
      EXPECT_EQ(on.battery[0x0100], 0);
      EXPECT_EQ(on.m.wram[0x0480], 0);
      EXPECT_EQ(std::string((const char*)&on.battery[0x1F00], 6), "ZORVEK");
    } else {
      EXPECT_EQ(on.m.wram[0x0480], good[0x0100]);
      EXPECT_EQ(on.battery, good) << "saved back as it was";
    }
  }
}

TEST_F(Services65, ReadWithA16BitAccumulatorIsNeverArmed) {
  const std::vector<u8> good = saved();
  const ServiceMachine off = call(false, kRead, false, good, kLong, 0x04);
  const ServiceMachine on = call(true, kRead, false, good, kLong, 0x04);
  expect_same(on, off, "Read with m = 0");
  EXPECT_FALSE(ZorvekServices65_Armed(3));
  EXPECT_GT(ZorvekServices65_Stats()->refused, 0u) << "its rows were refused";
}

TEST_F(Services65, FormatClearsBatteryAndPlayerData) {
  const ServiceMachine off = call(false, kFormat, true, saved());
  const ServiceMachine on = call(true, kFormat, true, saved());
  expect_same(on, off, "Format");
  EXPECT_EQ(on.battery[0x0100], 0);
  EXPECT_EQ(on.m.wram[0x0FFF], 0);
  EXPECT_EQ(on.m.wram[0x1000], off.m.wram[0x1000]);
}

TEST_F(Services65, FillsWriteTheTileWordWhenRequested) {
  struct Case {
    const char* name;
    u32 fill;
    u8 request;
    const char* vram_switch;
    bool fills;
  };
  const Case cases[] = {
      {"fill 0 requested", 0, 0x08, nullptr, true},   {"fill 1 requested", 1, 0x04, nullptr, true},
      {"fill 2 requested", 2, 0x02, nullptr, true},   {"fill 3 requested", 3, 0x01, nullptr, true},
      {"fill 0, other bits", 0, 0x07, nullptr, false}, {"fill 3, other bits", 3, 0x0E, nullptr, false},
      {"fill 2, the VRAM part off", 2, 0x02, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vram_switch) setenv("ZORVEK_TIMING65_VRAM", c.vram_switch, 1);
    else unsetenv("ZORVEK_TIMING65_VRAM");
    auto fill = [&](bool native) {
      start(native, {});
      WriteReg(0x2115, 0x80);
      g_ram[0x02B5] = c.request;
      for (u32 i = 0; i < 4; i++) {
        g_ram[0x02A3 + i] = (u8)(0x10 + 0x08 * i);  // VRAM word address high byte
        g_ram[0x02A7 + i] = (u8)(1 + (i & 1));      // count x 256 words
      }
      enter(kFill[c.fill], true);
      run(kFill[c.fill], 1500);
      return capture();
    };
    const ServiceMachine off = fill(false);
    const ServiceMachine on = fill(true);
    const ZorvekServices65Stats st = *ZorvekServices65_Stats();
    expect_same(on, off, c.name);
    const u32 base = (0x10 + 0x08 * c.fill) << 8, words = (1 + (c.fill & 1)) * 256;
    EXPECT_EQ(g_ppu->vram[base] == 0x01FF && g_ppu->vram[base + words - 1] == 0x01FF, c.fills);
    EXPECT_TRUE(ZorvekServices65_Armed(7 + c.fill)) << "the entry arms";
    for (u32 f = 0; f < 4; f++)
      if (f != c.fill) { EXPECT_FALSE(ZorvekServices65_Armed(7 + f)); }
    const bool native_loop = c.fills && !c.vram_switch;
    EXPECT_EQ(st.vram > 0, native_loop);
    if (native_loop) { EXPECT_GT(st.deadlines, 5u); }
  }
}

TEST_F(Services65, ArmingOneFillDisarmsTheOthers) {
  start(true, {});
  g_ram[0x02B5] = 0;
  for (u32 f = 0; f < 4; f++) {
    enter(kFill[f], true);
    run(kFill[f], kLong);
    for (u32 g = 0; g < 4; g++) EXPECT_EQ(ZorvekServices65_Armed(7 + g), g == f) << f << " " << g;
  }
}

TEST_F(Services65, SceneClearFillsTheBuffer) {
  for (const char* scene : {(const char*)nullptr, "0"}) {
    SCOPED_TRACE(scene ? scene : "on");
    if (scene) setenv("ZORVEK_TIMING65_SCENE", scene, 1);
    auto clear = [&](bool native) {
      start(native, {});
      // The clear is the head of the map builder, which goes on at $02:C5D5:
      // the test returns there.
      g_snes->cart->rom[0x145D5] = 0x6B;
      g_ram[0x52] = 0x3C;
      enter(kScene, true);
      run(kScene, 40000);
      return capture();
    };
    const ServiceMachine off = clear(false);
    const ServiceMachine on = clear(true);
    expect_same(on, off, "Scene");
    EXPECT_EQ(on.m.wram[0x10000], 0x3C);
    EXPECT_EQ(on.m.wram[0x17FFF], 0x3C);
    EXPECT_EQ(ZorvekServices65_Stats()->scene > 0, scene == nullptr);
  }
}

TEST_F(Services65, TranslatedEntryArmsOnlyItsOwnCall) {
  struct Case {
    const char* name;
    u8 kind;
    u32 return_pc;
    bool arms;
  };
  const Case cases[] = {
      {"long call", 3, 0x018000, true},
      {"near call kind", 2, 0x018000, false},
      {"another return address", 3, 0x018001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(true, {});
    enter(kSave, true);
    for (auto f : before_frames) f();
    const zvtest::WaveMachine before = machine();
    u32 result = 0x55;
    EXPECT_FALSE(ZorvekServices65_Save(&g_cpu, g_cpu.S, c.kind, c.return_pc, &result));
    EXPECT_EQ(result, 0x55u);
    EXPECT_EQ(ZorvekServices65_Armed(0), c.arms);
    zvtest::expect_same_machine(machine(), before, "the entry only observes");
  }
}

#if ZV_HOOKED_WAVES_MODULE
TEST_F(Services65, TranslatedSaveYieldsAndTheHookFinishesItNatively) {
  // The Save body arms the family through its entry, runs translated until the
  // deadline and yields mid-routine (in its own loop, or in the Sum body it
  // calls); the engine then resumes at the yield PC, where the hook performs the
  // rest natively. The interpreter, given the same first deadline, yields at the
  // same PC and ends in the same machine.
  struct Case {
    const char* name;
    u64 first;          // master cycles before the first deadline
    u32 low, high;      // where the yield lands
  };
  const Case cases[] = {
      {"a yield in Save's loop", 1500, 0x009371, 0x0093A1},
      {"a yield in the Sum it calls", 1530, 0x009470, 0x00947F},
  };
  const std::vector<u8> blank(0x2000, 0xA5);
  constexpr u64 kSlice = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(false, blank);
    enter(kSave, true);
    for (auto f : before_frames) f();
    interp_bridge_set_master_deadline(g_cpu.master_clock + c.first);
    interp_bridge_run_until_quiescent(&g_cpu, kSave);
    interp_bridge_set_master_deadline(0);
    const u32 interpreted_yield = interp_bridge_lle_resume_pc();
    run(interpreted_yield, kSlice);
    const ServiceMachine off = capture();

    start(true, blank);
    enter(kSave, true);
    for (auto f : before_frames) f();
    u32 yield = 0;
    {
      BridgeScope scope(g_cpu.master_clock + c.first);
      rc_hooked_zorvek_waves::bank_00_9370_M1X0(&g_cpu);
      ASSERT_TRUE(interp_bridge_lle_unwind_pending()) << "the body yielded";
      yield = g_interp_bridge.unwind_pc24;
      EXPECT_EQ(g_recomp_stack_top, 0) << "the body's frames are gone";
    }
    EXPECT_TRUE(ZorvekServices65_Armed(0)) << "the body's entry armed Save";
    EXPECT_EQ(ZorvekServices65_Stats()->persistence, 0u) << "the body ran translated";
    EXPECT_GE(yield, c.low);
    EXPECT_LE(yield, c.high);
    EXPECT_EQ(yield, interpreted_yield);
    run(yield, kSlice);
    const ServiceMachine on = capture();
    expect_same(on, off, c.name);
    EXPECT_EQ(on.m.cpu.PB, 0x01) << "returned through the RTL";
    EXPECT_EQ(std::string((const char*)&on.battery[0x1F00], 6), "ZORVEK");
    const ZorvekServices65Stats st = *ZorvekServices65_Stats();
    EXPECT_GT(st.persistence, 5u * 0x0B00) << "the hook finished the routine";
    EXPECT_EQ(st.refused, 0u);
  }
}
#endif

TEST_F(Services65, WitnessChangedInsideAFamilyLeavesTheRestToTheEngine) {
  // After a deadline inside one family's code, one of that family's witness
  // bytes changed: the hook at the resume PC refuses, the family's witness is
  // gone and the engine performs the rest (the change undone after one
  // instruction, as on the interpreter's side). Every family keeps its own
  // return (three bytes after a long call, two after a near one) and DB. A
  // family entered by the test returns through $01:FF7F (long, entry S $01ED)
  // or $00:94A0 (near, $01EE); one called by another family sits at S, as its
  // depth is 0.
  struct Family {
    const char* name;
    u32 entry, family;  // the test's call and the family whose code is spoiled
    bool long_call;     // the test's call
    u32 first, last;
    u8 kind;            // the spoiled family's return bytes
    u16 ret;            // its return's low byte, 0: at S + 1 when spoiled
    u64 slice;
    std::vector<u8> sram;
    void (*setup)();
  };
  const std::vector<u8> blank(0x2000, 0xA5), good = saved();
  auto fill0 = [] {
    WriteReg(0x2115, 0x80);
    g_ram[0x02B5] = 0x08;
    g_ram[0x02A3] = 0x10;
    g_ram[0x02A7] = 0x02;
  };
  auto scene = [] {
    g_snes->cart->rom[0x145D5] = 0x6B;  // the map builder that follows the clear returns
    g_ram[0x52] = 0x3C;
  };
  const Family families[] = {
      {"Save", kSave, 0, true, 0x009371, 0x0093A1, 3, 0x01EE, 611, blank, nullptr},
      {"Sign (Save's call)", kSave, 1, true, 0x0093A3, 0x0093BA, 2, 0, 211, blank, nullptr},
      {"Sum (Save's call)", kSave, 5, true, 0x009471, 0x00947F, 2, 0, 211, blank, nullptr},
      {"Check", kCheck, 2, true, 0x0093BC, 0x0093DA, 3, 0x01EE, 211, good, nullptr},
      {"Read", kRead, 3, false, 0x0093DC, 0x00942A, 2, 0x01EF, 211, good, nullptr},
      {"Select (Read's call)", kRead, 4, false, 0x00942C, 0x00945D, 2, 0, 211, good, nullptr},
      {"Format", kFormat, 6, true, 0x009481, 0x0094A0, 3, 0x01EE, 211, good, nullptr},
      {"Fill 0", kFill[0], 7, true, 0x0083B0, 0x0083C2, 3, 0x01EE, 211, {}, fill0},
      {"Scene", kScene, 11, true, 0x02C5C7, 0x02C5D4, 3, 0x01EE, 211, {}, scene},
  };
  setenv("ZORVEK_TIMING65_SCENE", "1", 1);
  const ZorvekServices65Stats* st = ZorvekServices65_Stats();
  for (const Family& f : families) {
    for (int byte = 0; byte <= f.kind; byte++) {
      const std::string what = std::string(f.name) + (byte < f.kind ? ": return byte " + std::to_string(byte) : ": DB");
      SCOPED_TRACE(what);
      u32 at = 0;  // the byte spoiled, found at the first change and kept for the undo and the other side
      std::function<void()> change = [&at, &f, byte] {
        if (byte == f.kind) {
          g_cpu.DB ^= 0x01;
          return;
        }
        if (!at) at = (f.ret ? f.ret : g_cpu.S + 1u) + (u32)byte;
        g_ram[at] ^= 0x01;
      };
      zvtest::PassSpoil p = zvtest::pass_spoil(f.first, f.last, st, change);
      const u32 family = f.family;
      p.armed = [family] { return ZorvekServices65_Armed(family); };
      const auto [on, off] = zvtest::spoiled_pair(&p, &after_pass, [&](bool native) {
        start(native, f.sram);
        if (f.setup) f.setup();
        enter(f.entry, f.long_call);
        run(f.entry, f.slice);
        return capture();
      });
      EXPECT_FALSE(p.armed_after);
      expect_same(on, off, what);
    }
  }
}

TEST_F(Services65, StackBelowAFamilysDepthIsRefused) {
  // A family armed by its translated entry, then the engine at one of its rows
  // with the stack moved down: as deep as the family goes (Save's and Format's
  // PHX, Read's PHX and PHY) the row runs natively; one byte deeper the first
  // native step refuses and the engine goes on alone.
  struct Family {
    const char* name;
    bool (*entry)(CpuState*, u16, u8, u32, u32*);
    u32 pc, family;
    bool long_call;
    u32 row;  // a row of the family's own code
    u16 depth;
  };
  const Family families[] = {
      {"Save", ZorvekServices65_Save, kSave, 0, true, 0x009371, 2},
      {"Sign", ZorvekServices65_Sign, 0x0093A2, 1, false, 0x0093B4, 0},
      {"Check", ZorvekServices65_Check, kCheck, 2, true, 0x0093C4, 0},
      {"Read", ZorvekServices65_Read, kRead, 3, false, 0x0093E0, 4},
      {"Select", ZorvekServices65_Select, 0x00942B, 4, false, 0x00942E, 0},
      {"Sum", ZorvekServices65_Sum, 0x009470, 5, false, 0x009471, 0},
      {"Format", ZorvekServices65_Format, kFormat, 6, true, 0x009481, 2},
  };
  for (const Family& f : families) {
    for (u16 below : {f.depth, (u16)(f.depth + 1)}) {
      SCOPED_TRACE(std::string(f.name) + ", S " + std::to_string(below) + " below the entry's");
      auto part = [&](bool native) {
        start(native, std::vector<u8>(0x2000, 0));
        enter(f.pc, f.long_call);
        for (auto b : before_frames) b();
        const u32 ret = f.long_call ? 0x018000 : 0x0094A1;
        EXPECT_FALSE(f.entry(&g_cpu, g_cpu.S, f.long_call ? 3 : 2, ret, nullptr));
        EXPECT_EQ(ZorvekServices65_Armed(f.family), native);
        g_cpu.S -= below;
        interp_bridge_set_master_deadline(g_cpu.master_clock + 20000);
        interp_bridge_run_until_quiescent(&g_cpu, f.row);
        interp_bridge_set_master_deadline(0);
        return capture();
      };
      const ServiceMachine off = part(false);
      const ServiceMachine on = part(true);
      expect_same(on, off, f.name);
      const ZorvekServices65Stats st = *ZorvekServices65_Stats();
      if (below == f.depth) {
        EXPECT_GT(st.persistence, 0u) << "the row ran natively";
        EXPECT_EQ(st.refused, 0u);
      } else {
        EXPECT_FALSE(ZorvekServices65_Armed(f.family));
        EXPECT_GT(st.refused, 0u);
      }
    }
  }
}

}  // namespace
