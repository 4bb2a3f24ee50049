// A hand-made native-block program over the fixture's synthetic ROM: three
// instructions (LDA #$42, STA $10, RTS) at $00:8800 whose bytes and ROM offsets come
// from the image, a step function that follows the host contract (admit, mapping,
// begin, speed per byte, block, clock, commit, end) and can be told to break it, and
// the ROM's digest as the test computes it.
#pragma once
#include <string>
#include <vector>

#include "engine/native_blocks.h"
#include "engine_fixture.h"
#include "base/digest.h"
#include "guest/game_info.h"

namespace zvtest {

// How the step function behaves on its next call.
enum class StepScript {
  kFollowContract,
  kDecline,         // steps done 0, nothing begun
  kDeclineScribbled,  // steps done 0 after changing registers and the clock, nothing begun
  kDeclineBegun,    // steps done 0 after begin
  kBadStatus,       // an accepted-looking result with status 1
  kBeginWrongClock,
  kCommitTwice,
  kEndBeforeCommit,
  // Performed as the contract says, then a result the run loop must refuse.
  kBadRefusal,       // refusal 1
  kBadProfile,       // another profile
  kNextPcPast24Bits,  // a next PC above $FFFFFF
  kModeChanged,      // x in the result other than the record's
  kTwoSteps,         // steps done 2
  kNotEnded,         // end not called: the capability stays active
  kDoneWithoutBegin,  // steps done 1 with nothing begun
};

inline StepScript g_step_script = StepScript::kFollowContract;
inline u32 g_step_next_pc = 0;
inline u32 g_step_calls = 0;

inline void BlockLdaImm(const NativeBlockBus*, CpuState* cpu, const NativeBlockInstruction* e) {
  cpu->A = (u16)((cpu->A & 0xFF00) | e->bytes[1]);
  cpu->z = e->bytes[1] == 0;
  cpu->n = e->bytes[1] >> 7;
}
inline void BlockStaDp(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction* e) {
  bus->write8(bus->user, cpu, (u32)(cpu->D + e->bytes[1]) & 0xFFFF, (u8)cpu->A);
}
inline void BlockRts(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction*) {
  u8 lo = bus->read8(bus->user, cpu, (u16)(cpu->S + 1));
  u8 hi = bus->read8(bus->user, cpu, (u16)(cpu->S + 2));
  cpu->S = (u16)(cpu->S + 2);
  g_step_next_pc = ((u32)cpu->PB << 16) | (u16)((lo | hi << 8) + 1);
}

inline void BlockJsr(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction* e) {
  u16 ret = (u16)(e->pc24 + 2);
  bus->write8(bus->user, cpu, cpu->S, (u8)(ret >> 8));
  bus->write8(bus->user, cpu, (u16)(cpu->S - 1), (u8)ret);
  cpu->S = (u16)(cpu->S - 2);
  g_step_next_pc = (e->pc24 & 0xFF0000) | (u16)(e->bytes[1] | e->bytes[2] << 8);
}

inline void ScriptedStep(NativeStepResult* res, const NativeBlockProgram* p, const NativeBlockBus* bus, CpuState* cpu,
                         const NativeStepLocation* loc, u64) {
  *res = NativeStepResult{};
  g_step_calls++;
  const NativeBlockInstruction* e = nullptr;
  for (u64 i = 0; i < p->instruction_count; i++) {
    const NativeBlockInstruction& in = p->instructions[i];
    if (in.pc24 == loc->pc24 && in.m == loc->m && in.x == loc->x && in.e == loc->e) e = &in;
  }
  StepScript script = g_step_script;
  if (!e || script == StepScript::kDecline) return;
  if (script == StepScript::kDeclineScribbled) {
    cpu->X = 0x99;
    cpu->S = 0x0100;
    cpu->master_clock += 1000;
    return;
  }
  if (!bus->admit(bus->user, p, cpu, e) || !bus->mapping(bus->user, cpu, e)) return;
  if (script == StepScript::kDoneWithoutBegin) {
    res->next_pc24 = (e->pc24 & 0xFF0000) | ((e->pc24 + e->length) & 0xFFFF);
    res->profile = p->profile;
    res->m = cpu->m;
    res->x = cpu->x;
    res->e = cpu->e;
    res->steps_done = 1;
    return;
  }
  u64 start = cpu->master_clock;
  bus->begin(bus->user, cpu, e, script == StepScript::kBeginWrongClock ? start + 1 : start);
  if (script == StepScript::kDeclineBegun) return;
  u64 added = 6ull * e->base_cycles;
  for (u32 i = 0; i < e->length; i++)
    added += bus->speed(bus->user, (e->pc24 & 0xFF0000) | ((e->pc24 + i) & 0xFFFF));
  g_step_next_pc = (e->pc24 & 0xFF0000) | ((e->pc24 + e->length) & 0xFFFF);
  e->block(bus, cpu, e);
  cpu->master_clock += added;
  if (script != StepScript::kEndBeforeCommit) bus->commit(bus->user, cpu, e, start, added, 0);
  if (script == StepScript::kCommitTwice) bus->commit(bus->user, cpu, e, start, added, 0);
  if (script != StepScript::kNotEnded) bus->end(bus->user, cpu, e);
  res->next_pc24 = g_step_next_pc;
  res->profile = p->profile;
  res->m = cpu->m;
  res->x = cpu->x;
  res->e = cpu->e;
  res->steps_done = 1;
  if (script == StepScript::kBadStatus) res->status = 1;
  if (script == StepScript::kBadRefusal) res->refusal = 1;
  if (script == StepScript::kBadProfile) res->profile = p->profile + 1;
  if (script == StepScript::kNextPcPast24Bits) res->next_pc24 |= 0x1000000;
  if (script == StepScript::kModeChanged) res->x ^= 1;
  if (script == StepScript::kTwoSteps) res->steps_done = 2;
}

class NativeProgramFixture : public EngineFixture {
 protected:
  std::vector<NativeBlockInstruction> table_;
  NativeBlockProgram program_{};
  std::string digest_;

  static std::string DigestOf(const u8* data, u64 size) {
    u8 d[32];
    sha256_compute(data, size, d);
    char hex[65];
    digest_hex(d, 32, hex);
    return hex;
  }

  void PlaceProgram() {
    rom_.place(0x008800, {0xA9, 0x42, 0x85, 0x10, 0x60});  // LDA #$42; STA $10; RTS
    rom_.place(0x008806, {0x20, 0x00, 0x90, 0x60});        // JSR $9000; RTS
  }

  NativeBlockInstruction Entry(u32 pc, u64 kind, NativeBlockFn fn, u32 profile = 1) {
    NativeBlockInstruction in{};
    in.pc24 = pc;
    in.profile = profile;
    in.m = 1;
    in.x = 1;
    in.e = 0;
    in.rom_offset = rom_.offset_of(pc);
    in.base_cycles = 2;
    u8 op = snes_->cart->rom[in.rom_offset];
    in.length = op == 0x60 ? 1 : op == 0x20 ? 3 : 2;
    for (u32 i = 0; i < in.length; i++) in.bytes[i] = snes_->cart->rom[in.rom_offset + i];
    in.block = fn;
    in.control_kind = kind;
    return in;
  }

  // The program over the loaded image; call after Boot().
  void MakeProgram(u32 profile = 1) {
    digest_ = DigestOf(snes_->cart->rom, snes_->cart->romSize);
    table_ = {Entry(0x008800, kNativeControlFallThrough, BlockLdaImm, profile),
              Entry(0x008802, kNativeControlFallThrough, BlockStaDp, profile),
              Entry(0x008804, kNativeControlRts, BlockRts, profile),
              Entry(0x008806, kNativeControlJsr, BlockJsr, profile),
              Entry(0x008809, kNativeControlRts, BlockRts, profile)};
    program_ = NativeBlockProgram{"test-blocks", digest_.c_str(), profile, table_.data(), table_.size(),
                                  ScriptedStep, nullptr, nullptr, 0};
    g_step_script = StepScript::kFollowContract;
    g_step_calls = 0;
  }

  bool RegisterAndBind() {
    const NativeBlockProgram* list[1] = {&program_};
    if (!interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romSize)) return false;
    return interp_bridge_bind_native_program(&program_, snes_->cart->rom, snes_->cart->romSize,
                                             RtlStateGeneration());
  }

  void TearDown() override {
    interp_bridge_clear_native_program();
    native_coverage_set_services(nullptr);
    EngineFixture::TearDown();
  }
};

}  // namespace zvtest
