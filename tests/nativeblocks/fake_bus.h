// A strict stand-in for the engine's NativeBlockBus: flat 24-bit memory, the
// console's access speeds, and a record of every call. A step must begin, commit and
// end once each, begin at the CPU's master clock, and reach memory only between
// begin and end; anything else is a test failure.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "generated/nb69_runtime.h"
#include "guest/cpu_bus.h"

namespace nbtest {

struct FakeBus {
  // One byte for each 24-bit address, 16 MiB in all and zero at the start. Nothing is mirrored, so
  // two addresses never share a byte.
  std::vector<u8> mem = std::vector<u8>(1u << 24);
  // The answers f_admit and f_mapping give; a test sets one to false to see a step refused.
  bool admit_ok = true, mapping_ok = true;
  bool paired = false;  // serve 16-bit pairs in one access
  u32 admits = 0, mappings = 0, begins = 0, commits = 0, ends = 0, accesses = 0, speeds = 0;
  bool active = false;
  bool committed = false, ended = false;  // the current step's
  u64 commit_start = 0, commit_added = 0;
  u8 commit_wrote = 0;
  std::vector<std::pair<u32, u8>> writes;  // in order
  // Every byte access in order (paired word accesses are not in it).
  struct Access {
    bool write;
    u32 address;
    u8 value;
    bool operator==(const Access& o) const { return write == o.write && address == o.address && value == o.value; }
  };
  std::vector<Access> log;
  CpuState* cpu = nullptr;

  // Clears counts and records only. Memory, the answers and the begin/commit/end state stay, so it
  // can be used between steps of one run.
  void reset_counts() {
    admits = mappings = begins = commits = ends = accesses = speeds = 0;
    writes.clear();
    log.clear();
  }
  // Leaves out admits and mappings, which may be asked before a step begins, so a refused step can
  // still show 0.
  u32 calls() const { return begins + commits + ends + accesses + speeds; }
};

// Undoes the cast in make_bus; the handle is the FakeBus itself.
inline FakeBus* fb(NativeHostCapability* u) { return reinterpret_cast<FakeBus*>(u); }

// Records a failure without stopping, so the access is still carried out and counted.
inline void need_active(FakeBus* b, const char* what) {
  if (!b->active) ADD_FAILURE() << what << " outside begin..end";
}

inline bool f_admit(NativeHostCapability* u, const NativeBlockProgram*, CpuState*, const NativeBlockInstruction*) {
  fb(u)->admits++;
  return fb(u)->admit_ok;
}
inline bool f_mapping(NativeHostCapability* u, CpuState*, const NativeBlockInstruction*) {
  fb(u)->mappings++;
  return fb(u)->mapping_ok;
}
inline u8 f_read8(NativeHostCapability* u, CpuState*, u32 a) {
  need_active(fb(u), "read8");
  fb(u)->accesses++;
  fb(u)->log.push_back({false, a & 0xFFFFFF, fb(u)->mem[a & 0xFFFFFF]});
  return fb(u)->mem[a & 0xFFFFFF];
}
inline void f_write8(NativeHostCapability* u, CpuState*, u32 a, u8 v) {
  need_active(fb(u), "write8");
  fb(u)->accesses++;
  fb(u)->mem[a & 0xFFFFFF] = v;
  fb(u)->writes.push_back({a & 0xFFFFFF, v});
  fb(u)->log.push_back({true, a & 0xFFFFFF, v});
}
inline u32 f_speed(NativeHostCapability* u, u32 a) {
  need_active(fb(u), "speed");
  fb(u)->speeds++;
  return cpu_region_speed(a & 0xFFFFFF);
}
// Opens the step and clears the marks of the one before, which is what lets f_commit and f_end
// catch a second call.
inline void f_begin(NativeHostCapability* u, CpuState* cpu, const NativeBlockInstruction*, u64 master) {
  FakeBus* b = fb(u);
  if (b->active) ADD_FAILURE() << "begin while a block runs";
  if (master != cpu->master_clock) ADD_FAILURE() << "begin at " << master << ", clock " << cpu->master_clock;
  b->begins++;
  b->active = true;
  b->committed = b->ended = false;
}
// The CPU's clock must already be advanced when this is called: with start 100 and added 14 it has
// to read 114.
inline void f_commit(NativeHostCapability* u, CpuState* cpu, const NativeBlockInstruction*, u64 start, u64 added,
                     u8 wrote) {
  FakeBus* b = fb(u);
  need_active(b, "commit");
  if (b->committed) ADD_FAILURE() << "commit twice";
  if (cpu->master_clock != start + added) ADD_FAILURE() << "clock does not match the committed time";
  b->commits++;
  b->committed = true;
  b->commit_start = start;
  b->commit_added = added;
  b->commit_wrote = wrote;
}
inline void f_end(NativeHostCapability* u, CpuState*, const NativeBlockInstruction*) {
  FakeBus* b = fb(u);
  if (!b->committed) ADD_FAILURE() << "end before commit";
  if (b->ended || !b->active) ADD_FAILURE() << "end twice";
  b->ends++;
  b->ended = true;
  b->active = false;
}
// The two addresses come separately, so the high byte need not follow the low one. Returning false
// leaves *out untouched and the caller has to read byte by byte; both addresses must be below 1 <<
// 24.
inline bool f_read16(NativeHostCapability* u, CpuState*, u32 lo, u32 hi, u16* out) {
  FakeBus* b = fb(u);
  need_active(b, "read16");
  if (!b->paired) return false;
  b->accesses++;
  *out = (u16)(b->mem[lo] | b->mem[hi] << 8);
  return true;
}
// The order shows in writes: 0x1234 with high_first records 0x12 at hi and then 0x34 at lo. The
// pair still counts as one access.
inline bool f_write16(NativeHostCapability* u, CpuState*, u32 lo, u32 hi, u16 v, bool high_first) {
  FakeBus* b = fb(u);
  need_active(b, "write16");
  if (!b->paired) return false;
  b->accesses++;
  if (high_first) {
    b->mem[hi] = (u8)(v >> 8);
    b->mem[lo] = (u8)v;
    b->writes.push_back({hi, (u8)(v >> 8)});
    b->writes.push_back({lo, (u8)v});
  } else {
    b->mem[lo] = (u8)v;
    b->mem[hi] = (u8)(v >> 8);
    b->writes.push_back({lo, (u8)v});
    b->writes.push_back({hi, (u8)(v >> 8)});
  }
  return true;
}

// The callbacks are given by position, so their order must follow the fields of NativeBlockBus.
// The bus refers to b and does not own it, so b must outlive it.
inline NativeBlockBus make_bus(FakeBus* b) {
  return NativeBlockBus{reinterpret_cast<NativeHostCapability*>(b), f_admit, f_mapping, f_read8, f_write8,
                        f_speed, f_begin, f_commit, f_end, f_read16, f_write16};
}

// A block for any opcode that reads its operand from the entry (the generator's
// blocks carry it as a constant; the semantics are the same function).
template <u32 OP, u32 E>
void generic_block(const NativeBlockBus* bus, CpuState* cpu, const NativeBlockInstruction* in) {
  // Low byte first: 0x20 0xD8 0x83 gives 0x83D8, as the bytes past the instruction's length are
  // zero in an entry from entry_at.
  u32 operand = in->bytes[1] | in->bytes[2] << 8 | in->bytes[3] << 16;
  nb69_exec<OP, E>(cpu, nb69_context(bus), in->pc24, operand);
}

// Instantiates one block for each opcode, placed so that the opcode is its index.
template <u32 E, size_t... I>
constexpr std::array<NativeBlockFn, 256> block_table(std::index_sequence<I...>) {
  return {&generic_block<(u32)I, E>...};
}
// E is a template argument, so each value needs a table of its own; both are built on the first
// call and kept.
inline NativeBlockFn block_for(u32 op, u32 e) {
  static const std::array<NativeBlockFn, 256> t0 = block_table<0>(std::make_index_sequence<256>());
  static const std::array<NativeBlockFn, 256> t1 = block_table<1>(std::make_index_sequence<256>());
  return (e ? t1 : t0)[op & 0xFF];
}

// An entry for the instruction in memory at pc in the given mode.
inline NativeBlockInstruction entry_at(const std::vector<u8>& mem, u32 pc, u32 m, u32 x, u32 e, u32 profile = 0) {
  NativeBlockInstruction in{};
  in.pc24 = pc & 0xFFFFFF;
  in.profile = profile;
  in.m = (u8)m;
  in.x = (u8)x;
  in.e = (u8)e;
  u32 op = mem[pc & 0xFFFFFF];
  // The length function is given the inverted flags, since a clear m or x means a 16-bit register
  // and a longer immediate operand.
  in.length = (u8)rc_insn_length(op, !m, !x);
  // The address wraps within the bank: for an instruction at $01:FFFF the second byte comes from
  // $01:0000.
  for (u32 i = 0; i < in.length; i++) in.bytes[i] = mem[(pc & 0xFF0000) | ((pc + i) & 0xFFFF)];
  in.rom_offset = 0;
  in.base_cycles = (u16)nb69_base_cycles(op, m, x, e);
  in.block = block_for(op, e);
  in.control_kind = nb69_control_kind(op);
  return in;
}

// Reads c->e, so set the emulation flag before calling. Emulation mode then forces 8-bit registers
// whatever p says, and P is packed last to match the flags as they ended up.
inline void set_p(CpuState* c, u8 p) {
  cpu_state_unpack_p(c, p);
  if (c->e) {
    c->m = c->x = 1;
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
  c->P = cpu_mirrors_to_p(c);
}

}  // namespace nbtest
