// The emitter: the translated tree of a discovered program. Each body is a function
// whose labels are its states (split into parts when large), the entries' mode
// wrappers, the sorted dispatch table, the work-RAM routine guards and the program
// module with its registration, spread over bodies.h, bodies_N.cpp and module.cpp.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cpu65816/recomp_isa.h"
#include "base/digest.h"
#include "base/fnv.h"
#include "tools/recomp/recomp.h"

namespace recomp {

std::string insn_call(const Insn& in, const StateKey& k, bool fused, bool no_idle, unsigned run_on) {
  unsigned v = operand24(in);
  return std::string(fused ? "rc_fop_" : "rc_op_") + hex(in.op, 2) + "_" + std::to_string(k.mx) + "(c, 0x" +
         hex(k.pc & 0xFFFF, 4) + ", 0x" + hex(v, 6) + "u" + (no_idle ? " | kRcNoIdle" : "") +
         (run_on & kRunNext ? " | kRcRunGoesOn" : "") + (run_on & kRunTaken ? " | kRcRunTakenOn" : "") +
         (run_on & kRunOpens ? " | kRcRunOpens" : "") + ")";
}

std::string body_name(const Body& b) { return entry_name(*b.entry) + mx_suffix(b.mx); }

bool jumps_to_itself(const StateKey& k, const Insn& in) {
  const unsigned pc = k.pc & 0xFFFFFF;
  switch (in.op) {
    case 0x4C: return ((pc & 0xFF0000) | operand16(in)) == pc;
    case 0x5C: return operand24(in) == pc;
    case 0x80: case 0x82: return (branch_target(pc, in) & 0xFFFFFF) == pc;
    default: return false;
  }
}
namespace {

std::string label(unsigned pc, unsigned mx) { return "L_" + hex(pc, 6) + "_" + std::to_string(mx); }
std::string pc24_expr(unsigned pc) { return "((u32)c->PB << 16 | 0x" + hex(pc & 0xFFFF, 4) + "u)"; }

struct BodyIndex {
  std::map<std::pair<unsigned, unsigned>, const Body*> by;
  const Body* get(unsigned pc, unsigned mx) const {
    auto it = by.find({pc, mx});
    return it == by.end() ? nullptr : it->second;
  }
};

// Large bodies are split into parts of at most kPartStates states, each a function
// of its own (compilers slow down sharply on one huge function); a jump into
// another part returns that state's number to the body's loop over its parts.
constexpr unsigned kPartStates = 256;
struct PartContext {
  bool split = false;
  unsigned current = 0;
  std::map<StateKey, unsigned> ids;
};

// Writes one body: the record holds what the body's code is written from and what is
// worked out for it before (its parts, its fused runs, its idle states).
struct BodyWriter {
  const Program& p;
  const BodyIndex& idx;
  const Body& b;
  PartContext layout;
  FusedPlan fused_plan;
  std::set<StateKey> idle;  // exact bodies: the states whose checkpoints capture the state
  // Exact bodies: where a straight-line run goes on after an instruction (kRunNext,
  // kRunTaken).
  std::map<StateKey, unsigned> runs_on;

  std::string go(unsigned pc, unsigned mx, unsigned site);
  std::string mode_switch(unsigned nx, std::vector<unsigned> mxs, unsigned site);
  std::string emit_call(unsigned target, bool computed, unsigned kind, unsigned pc, unsigned nx, unsigned mx);
  void plan_runs();
  void emit_body(std::string& o);
  void emit_states(std::string& o, unsigned part);
};

// Code that continues at pc in width mx: a label of this body, a tail into another
// entry's body, or the engine.
std::string BodyWriter::go(unsigned pc, unsigned mx, unsigned site) {
  pc &= 0xFFFFFF;
  if (b.states.count({pc, mx})) {
    if (layout.split) {
      unsigned id = layout.ids[{pc, mx}];
      if (id / kPartStates != layout.current) return "{ *at = " + std::to_string(id) + "; return kRcNextPart; }";
    }
    return "goto " + label(pc, mx) + ";";
  }
  if (const Entry* te = tail_entry(p, pc, b.entry)) {
    // Work-RAM routines are entered through the dispatch, which checks their guard.
    if (in_wram(pc)) return "return rc_tail_computed(c, 0x" + hex(pc, 6) + "u, 0x" + hex(site, 6) + "u, entry_s, entry_kind);";
    if (const Body* tb = idx.get(te->pc, mx)) {
      if (te->kind == kChain)
        return "return rc_tail_chain(c, " + body_name(*tb) + ", " + pc24_expr(pc) + ", entry_s, entry_kind);";
      return "return rc_tail_body(c, " + body_name(*tb) + ", entry_s, entry_kind);";
    }
  }
  return "return rc_tail_tier(c, " + pc24_expr(pc) + ", 0x" + hex(site, 6) + "u, entry_s, entry_kind);";
}

// The switch over the live mode towards the widths a P write may leave.
std::string BodyWriter::mode_switch(unsigned nx, std::vector<unsigned> mxs, unsigned site) {
  std::string o = "  switch (rc_mode(c)) {\n";
  for (unsigned mx : mxs) o += "    case " + std::to_string(mx) + ": " + go(nx, mx, site) + "\n";
  o += "    default: return rc_tail_tier(c, " + pc24_expr(nx) + ", 0x" + hex(site, 6) + "u, entry_s, entry_kind);\n  }\n";
  return o;
}

// A call of target with return bytes kind; then the code after it in width mx.
std::string BodyWriter::emit_call(unsigned target, bool computed, unsigned kind, unsigned pc, unsigned nx,
                                  unsigned mx) {
  std::string o = "  {\n    const u8 saved_kind = c->entry_kind;\n";
  if (kind == 3) o += "    u8 saved_pb = c->PB;\n";
  o += "    TierResult r;\n";
  if (computed) {
    o += "    r = rc_call_engine(c, target, 0x" + hex(pc, 6) + "u, " + std::to_string(kind) + ");\n";
  } else {
    if (kind == 3) o += "    c->PB = 0x" + hex(target >> 16, 2) + ";\n";
    auto it = p.entries.find(target);
    std::string t24 = kind == 3 ? "0x" + hex(target, 6) + "u" : pc24_expr(target);
    o += "    switch (rc_mode(c)) {\n";
    // Work-RAM routines are called through the dispatch, which checks their guard.
    if (it != p.entries.end() && !in_wram(target))
      for (unsigned m = 0; m < 4; m++)
        if (const Body* tb = idx.get(target, m))
          o += "      case " + std::to_string(m) + ": r = rc_call_body(c, " + body_name(*tb) + ", " + std::to_string(kind) +
               "); break;\n";
    o += "      default: r = rc_call_engine(c, " + t24 + ", 0x" + hex(pc, 6) + "u, " + std::to_string(kind) + "); break;\n";
    o += "    }\n";
  }
  if (kind == 3) o += "    if (!interp_bridge_lle_unwind_pending()) c->PB = saved_pb;\n";
  o += "    c->entry_kind = saved_kind;  // this frame's call has ended\n";
  o += "    if (rc_call_failed(r, &res)) return res;\n  }\n";
  // The callee may leave other widths: the code after the call was generated for mx.
  o += "  if (rc_mode(c) != " + std::to_string(mx) + ") return rc_tail_tier(c, " + pc24_expr(nx) + ", 0x" + hex(pc, 6) +
       "u, entry_s, entry_kind);\n";
  o += "  " + go(nx, mx, pc) + "\n";
  return o;
}

// Whether a run may go on after an instruction of this opcode: to the next
// instruction, or for branches and JMP to a constant target, to every place it may
// continue. Calls, returns, computed and long transfers, block moves and P writes
// (which may change the interrupt mask a checkpoint tests) end runs.
static bool run_goes_on_after(unsigned op) {
  if (handed_back(op)) return false;
  switch (op) {
    case 0x44: case 0x54: case 0x5C: case 0x6C: case 0x7C: case 0xDC: case 0x20: case 0x22: case 0xFC:
    case 0x60: case 0x6B: case 0x40: case 0xC2: case 0xE2: case 0x28: case 0xFB: case 0x58: case 0x78:
      return false;
    default:
      return true;
  }
}

// An instruction whose absolute operand lies where the console's registers usually do
// ($2000-$7FFF of the data bank, or of a system bank for a long one): a run would end
// at it (its access leaves the console's stretch), so none is set up across it.
static bool io_operand(const Insn& in) {
  switch (in.op) {
    case 0x20: case 0x22: case 0x4C: case 0x5C: case 0x6C: case 0x7C: case 0xDC: case 0xFC: case 0x62: case 0x82:
    case 0xF4: case 0x44: case 0x54:  // transfers, PER, PEA, block moves
    case 0x09: case 0x29: case 0x49: case 0x69: case 0x89: case 0xA9: case 0xC9: case 0xE9:
    case 0xA0: case 0xA2: case 0xC0: case 0xE0:  // immediates
      return false;
    default: break;
  }
  if (in.len == 4) return !(in.bytes[3] & 0x40) && (operand16(in) - 0x2000u) < 0x6000u;
  return in.len == 3 && (operand16(in) - 0x2000u) < 0x6000u;
}

// Where a run may go on after the instruction at k: BRA, BRL and JMP to their target
// (kRunNext); a conditional branch to the next instruction (kRunNext) and its target
// (kRunTaken); the rest to the next instruction.
static std::vector<std::pair<unsigned, StateKey>> run_places(const StateKey& k, const Insn& in) {
  const StateKey next{next_pc(k.pc, in.len), k.mx};
  if (in.op == 0x80 || in.op == 0x82) return {{kRunNext, {branch_target(k.pc, in), k.mx}}};
  if (in.op == 0x4C) return {{kRunNext, {(k.pc & 0xFF0000) | operand16(in), k.mx}}};
  if (is_branch(in.op)) return {{kRunNext, next}, {kRunTaken, {branch_target(k.pc, in), k.mx}}};
  return {{kRunNext, next}};
}

// Runs: an instruction goes on into each instruction that may follow it where the
// body's code reaches that one directly (the next label or a jump to a label of the
// same part) and no hand-off of a wait loop comes before it.
void BodyWriter::plan_runs() {
  auto joins = [&](const StateKey& k, unsigned pc) {
    const StateKey to{pc & 0xFFFFFF, k.mx};
    // A jump or branch to itself waits: the run's own set-up would cost more than its
    // few passes before the idle detection ends them save.
    if (to == k || !b.states.count(to)) return false;
    if (layout.split && layout.ids[k] / kPartStates != layout.ids[to] / kPartStates) return false;
    Insn in = decode(p, to.pc, to.mx);
    return in.ok && !handed_back(in.op) && !io_operand(in) && !p.port_wait_heads.count(to.pc) &&
           !engine_wait_loop(p, to.pc, to.mx);
  };
  for (const auto& st : b.states) {
    const StateKey& k = st.first;
    Insn in = decode(p, k.pc, k.mx);
    if (!in.ok || !run_goes_on_after(in.op) || io_operand(in)) continue;
    unsigned on = 0;
    for (const auto& [bit, to] : run_places(k, in))
      if (joins(k, to.pc)) on |= bit;
    if (on) runs_on[k] = on;
  }
  // A run is set up (at a checkpoint in full) only where it goes on over at least
  // kRunOpensAfter instructions: a shorter one saves less than its set-up costs.
  std::function<unsigned(const StateKey&, unsigned)> reach = [&](const StateKey& k, unsigned depth) -> unsigned {
    auto it = runs_on.find(k);
    if (it == runs_on.end() || depth == 0) return 0;
    unsigned best = 0;
    for (const auto& [bit, to] : run_places(k, decode(p, k.pc, k.mx)))
      if (it->second & bit) best = std::max(best, reach(to, depth - 1));
    return 1 + best;
  };
  for (auto& [k, on] : runs_on)
    if (reach(k, kRunOpensAfter) >= kRunOpensAfter) on |= kRunOpens;
}

void BodyWriter::emit_body(std::string& o) {
  const Entry& en = *b.entry;
  std::string name = body_name(b);
  layout.split = b.states.size() > kPartStates;
  unsigned n = 0;
  for (const auto& st : b.states) layout.ids[st.first] = n++;
  const unsigned parts = (n + kPartStates - 1) / kPartStates;
  idle = idle_states(p, b);
  if (!b.fused) plan_runs();
  if (b.fused) {
    std::map<StateKey, unsigned> part_of;
    for (const auto& [k, id] : layout.ids) part_of[k] = layout.split ? id / kPartStates : 0;
    fused_plan = plan_fused(p, b, part_of);
  }
  if (layout.split) {
    o += "struct Frame_" + name + " {\n  u16 entry_s;\n  u8 entry_kind;\n  u32 expected_return;\n};\n";
    for (unsigned k = 0; k < parts; k++) {
      layout.current = k;
      o += "static TierResult " + name + "_part" + std::to_string(k) + "(CpuState* c, Frame_" + name + "* f, u32* at) {\n";
      o += "  u16& entry_s = f->entry_s;\n  u8& entry_kind = f->entry_kind;\n  u32& expected_return = f->expected_return;\n";
      o += "  u16 ypc;\n  TierResult res = 0;\n  (void)res;\n  (void)expected_return;\n  switch (*at) {\n";
      for (const auto& [key, id] : layout.ids)
        if (id / kPartStates == k) o += "    case " + std::to_string(id) + ": goto " + label(key.pc, key.mx) + ";\n";
      o += "    default: return 0;\n  }\n";
      emit_states(o, k);
      o += "yield:\n  return rc_yield(c, (u32)c->PB << 16 | ypc);\n}\n";
    }
  }
  o += "static const char kName_" + name + "[] = \"" + name + "\";\n";
  o += "TierResult " + name + "(CpuState* c) {\n";
  o += "  u16 entry_s;\n  u8 entry_kind;\n  u32 expected_return;\n";
  o += "  if (!rc_prologue(c, kName_" + name + ", " + std::to_string(en.offset) +
       ", &entry_s, &entry_kind, &expected_return)) {\n";
  o += "    RecompStackPopYield();\n    return interp_bridge_lle_yield_unwind(c, " + pc24_expr(en.pc) + ");\n  }\n";
  // A hooked routine: the native is offered it after the first instruction's checkpoint.
  if (!en.hook.empty())
    o += "  {\n    TierResult hooked;\n    if (rc_hook" + std::string(b.fused ? "<true>" : "") + "(c, " + en.hook + ", 0x" + hex(en.pc & 0xFFFF, 4) +
         ", entry_s, entry_kind, expected_return, &hooked)) return hooked;\n  }\n";
  if (layout.split) {
    o += "  Frame_" + name + " f{entry_s, entry_kind, expected_return};\n";
    o += "  u32 at = " + std::to_string(layout.ids[{en.pc, b.mx}]) + ";\n  for (;;) {\n    TierResult r;\n";
    o += "    switch (at / " + std::to_string(kPartStates) + ") {\n";
    for (unsigned k = 0; k < parts; k++)
      o += "      case " + std::to_string(k) + ": r = " + name + "_part" + std::to_string(k) + "(c, &f, &at); break;\n";
    o += "      default: return 0;\n    }\n    if (r != kRcNextPart) return r;\n  }\n}\n\n";
    return;
  }
  o += "  u16 ypc;\n  TierResult res = 0;\n  (void)res;\n";
  o += "  goto " + label(en.pc, b.mx) + ";\n";
  emit_states(o, 0);
  // The checkpoint's yields share one exit: resume at the instruction not performed.
  o += "yield:\n  return rc_yield(c, (u32)c->PB << 16 | ypc);\n}\n\n";
}

void BodyWriter::emit_states(std::string& o, unsigned part) {
  for (auto it = b.states.begin(); it != b.states.end(); ++it) {
    const StateKey& k = it->first;
    const StateInfo& info = it->second;
    if (layout.split && layout.ids[k] / kPartStates != part) continue;
    auto nit = std::next(it);
    if (layout.split && nit != b.states.end() && layout.ids[nit->first] / kPartStates != part) nit = b.states.end();
    // Falling into the label emitted next needs no jump.
    auto go_next = [&](unsigned pc, unsigned mx) {
      if (nit != b.states.end() && nit->first.pc == (pc & 0xFFFFFF) && nit->first.mx == mx) return std::string();
      return "  " + go(pc, mx, k.pc) + "\n";
    };
    Insn in = decode(p, k.pc, k.mx);
    o += label(k.pc, k.mx) + ":\n";
    std::string site = "0x" + hex(k.pc, 6) + "u";
    if (!in.ok || handed_back(in.op)) {
      o += "  return rc_tail_tier(c, " + pc24_expr(k.pc) + ", " + site + ", entry_s, entry_kind);\n";
      continue;
    }
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    PortWait wait;
    // Wait loops go to the engine in either style: a fused run spinning in one would
    // pay its checkpoint and charge on every pass where the engine replays the loop.
    if (p.port_wait_heads.count(k.pc) && port_wait_loop(p, k.pc, k.mx, &wait)) {
      // A port wait: the engine's replay stands in for its passes where it can.
      std::string port = wait.long_form ? "0x" + hex(wait.addr, 6) + "u" : "((u32)c->DB << 16 | 0x" + hex(wait.addr, 4) + "u)";
      o += "  if (rc_port_wait_handoff(c, " + port + ")) return rc_tail_tier(c, " + pc24_expr(k.pc) + ", " + site +
           ", entry_s, entry_kind);\n";
    }
    // Instructions that cannot repeat the guest's state skip its capture.
    const bool no_idle = !b.fused && !idle.count(k);
    if (engine_wait_loop(p, k.pc, k.mx))
      o += "  if (rc_engine_wait_handoff(c, 0x" + hex(k.pc & 0xFFFF, 4) + ")) return rc_tail_tier(c, " + pc24_expr(k.pc) +
           ", " + site + ", entry_s, entry_kind);\n";
    auto ro = runs_on.find(k);
    std::string call = insn_call(in, k, b.fused, no_idle, ro == runs_on.end() ? 0 : ro->second);
    std::string yield = "{ ypc = 0x" + hex(k.pc & 0xFFFF, 4) + "; goto yield; }";
    if (idle.count(k) && jumps_to_itself(k, in)) {
      // Only a checkpoint ends it: the runtime runs the passes, with the idle detection
      // that hands the loop to the engine. A fused body's loop is a run of its own (its
      // own target), so it takes the same passes, timed as the engine times them.
      o += "  rc_sj_" + hex(op, 2) + "_" + std::to_string(k.mx) + "(c, 0x" + hex(k.pc & 0xFFFF, 4) + ", 0x" +
           hex(operand24(in), 6) + "u);\n  " + yield + "\n";
      continue;
    }
    if (b.fused) {
      auto run = fused_plan.runs.find(k);
      if (run != fused_plan.runs.end())
        o += "  if (rc_fused_checkpoint(c)) " + yield + "\n  rc_fused_charge(c, " + std::to_string(run->second.cycles) +
             ", " + std::to_string(run->second.insns) + ");\n";
      if (rc_uses_direct_page(op)) o += "  rc_fused_dp(c);\n";
      if (is_branch(op) && op != 0x80 && op != 0x82) {
        o += "  if (" + call + " & kRcTaken) { rc_fused_extra(c); " + go(branch_target(k.pc, in), k.mx, k.pc) +
             " }\n";
        o += go_next(nx, k.mx);
        continue;
      }
      if (op == 0x54 || op == 0x44) {
        o += "  if (" + call + " & kRcTaken) goto " + label(k.pc, k.mx) + ";\n";
        o += go_next(nx, k.mx);
        continue;
      }
      o += "  " + call + ";\n";
    } else if (is_branch(op) && op != 0x80 && op != 0x82) {
      o += "  { u32 st = " + call + "; if (st & kRcYield) " + yield + " if (st & kRcTaken) { " +
           go(branch_target(k.pc, in), k.mx, k.pc) + " } }\n";
      o += go_next(nx, k.mx);
      continue;
    }
    if (op == 0x54 || op == 0x44) {
      o += "  { u32 st = " + call + "; if (st & kRcYield) " + yield + " if (st & kRcTaken) goto " + label(k.pc, k.mx) +
           "; }\n";
      o += go_next(nx, k.mx);
      continue;
    }
    if (!b.fused) o += "  if (" + call + " & kRcYield) " + yield + "\n";
    switch (op) {
      case 0x80: case 0x82: o += "  " + go(branch_target(k.pc, in), k.mx, k.pc) + "\n"; break;
      case 0x4C: o += "  " + go((k.pc & 0xFF0000) | operand16(in), k.mx, k.pc) + "\n"; break;
      case 0x5C: o += "  " + go(operand24(in), k.mx, k.pc) + "\n"; break;
      case 0x6C: case 0x7C: case 0xDC:
        o += "  return rc_tail_computed(c, g_recomp_transfer.target, " + site + ", entry_s, entry_kind);\n";
        break;
      case 0x20: o += emit_call((k.pc & 0xFF0000) | operand16(in), false, 2, k.pc, nx, k.mx); break;
      case 0x22: o += emit_call(operand24(in), false, 3, k.pc, nx, k.mx); break;
      case 0xFC:
        // Scoped: the body's gotos must not cross the initialisation.
        o += "  {\n  const u32 target = g_recomp_transfer.target;\n";
        o += emit_call(0, true, 2, k.pc, nx, k.mx);
        o += "  }\n";
        break;
      case 0x60: case 0x6B:
        o += "  return rc_return(c, " + std::string(op == 0x60 ? "2" : "3") +
             ", g_recomp_transfer.old_s, g_recomp_transfer.target, " + site + ", entry_s, entry_kind, expected_return);\n";
        break;
      case 0x40: o += "  return rc_rti_exit(c, g_recomp_transfer.pc);\n"; break;
      case 0xC2: case 0xE2: case 0x28: case 0xFB: {
        std::vector<unsigned> mxs = p_write_successors(in, k.mx, info.e);
        if (mxs.size() == 1 && mxs[0] == k.mx && op != 0x28) {
          o += "  if (rc_mode(c) != " + std::to_string(k.mx) + ") return rc_tail_tier(c, " + pc24_expr(nx) + ", " + site +
               ", entry_s, entry_kind);\n";
          o += go_next(nx, k.mx);
        } else {
          o += mode_switch(nx, mxs, k.pc);
        }
        break;
      }
      default: o += go_next(nx, k.mx); break;
    }
  }
}

bool write_text(const std::string& path, const std::string& text) {
  // Unchanged files keep their time stamps, so a regeneration rebuilds only what changed.
  std::string old;
  if (read_file(path, &old) && old == text) return true;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool emit(const Program& p, const std::string& dir, unsigned* files_written) {
  BodyIndex idx;
  for (const Body& b : p.bodies) idx.by[{b.entry->pc, b.mx}] = &b;
  const std::string ns = p.ns;
  std::string head = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"generated/recomp_runtime.h\"\n\n";
  // Declarations shared by every unit of the module.
  std::string decl = head;
  std::set<std::string> natives;
  for (const auto& [pc, en] : p.entries)
    if (!en.hook.empty() && natives.insert(en.hook).second)
      decl += "bool " + en.hook + "(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);\n";
  if (!natives.empty()) decl += "\n";
  decl += "namespace " + ns + " {\n";
  for (const Body& b : p.bodies) decl += "TierResult " + body_name(b) + "(CpuState* c);\n";
  decl += "}  // namespace " + ns + "\n";
  if (!write_text(dir + "/bodies.h", decl)) return false;
  // Exactly p.units body files, balanced by instruction count, so that a build knows
  // the file names before the generator runs.
  std::vector<std::string> units(p.units);
  std::vector<size_t> load(p.units, 0);
  for (auto& u : units) u = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"bodies.h\"\n\nnamespace " + ns + " {\n\n";
  std::vector<const Body*> order;
  for (const Body& b : p.bodies) order.push_back(&b);
  std::stable_sort(order.begin(), order.end(), [](const Body* x, const Body* y) { return x->states.size() > y->states.size(); });
  for (const Body* b : order) {
    size_t k = (size_t)(std::min_element(load.begin(), load.end()) - load.begin());
    load[k] += b->states.size() + 8;
    BodyWriter w{p, idx, *b, {}, {}, {}, {}};
    w.emit_body(units[k]);
  }
  for (unsigned k = 0; k < p.units; k++) {
    units[k] += "}  // namespace " + ns + "\n";
    if (!write_text(dir + "/bodies_" + std::to_string(k) + ".cpp", units[k])) return false;
  }
  unsigned n = p.units;
  // The module: wrappers, dispatch table, guards, record and registration.
  u8 sha[32];
  sha256_compute(p.rom.data.data(), p.rom.data.size(), sha);
  std::string listing;
  for (const Body& b : p.bodies) listing += body_name(b) + ":" + std::to_string(b.states.size()) + ";";
  u8 prog[32];
  std::string prog_src = hex(p.rom.data.size(), 8) + listing;
  prog_src.append((const char*)sha, 32);
  sha256_compute(prog_src.data(), prog_src.size(), prog);
  std::string build_src = std::string("tools/recomp 1;") + ns + ";units=" + std::to_string(p.units);
  build_src.append((const char*)prog, 32);
  u8 build[32];
  sha256_compute(build_src.data(), build_src.size(), build);
  char prog_hex[65], build_hex[65];
  digest_hex(prog, 32, prog_hex);
  digest_hex(build, 32, build_hex);

  std::string o = "// Generated by tools/recomp from a ROM image; do not edit.\n#include \"bodies.h\"\n\n";
  o += "namespace " + ns + " {\n\n// Mode wrappers: each entry by its plain name, for the live mode.\n";
  for (const auto& [pc, en] : p.entries) {
    if (en.kind == kResume || en.kind == kSeed || en.kind == kChain) continue;  // the engine's entries, no plain alias
    std::string name = entry_name(en);
    o += "TierResult " + name + "(CpuState* c) {\n  TierResult r;\n  switch (rc_mode(c)) {\n";
    for (unsigned m = 0; m < 4; m++)
      if (const Body* b = idx.get(pc, m)) o += "    case " + std::to_string(m) + ": r = " + body_name(*b) + "(c); break;\n";
    o += "    default: r = interp_tier_dispatch(c, 0x" + hex(pc, 6) + "u); break;\n  }\n";
    o += "  if (r != 0) recomp_wrapper_leak(r, \"" + name + "\");\n  return 0;\n}\n";
  }
  // The title's tree exports the built-in names the runtime refers to directly.
  const std::string table = p.builtin ? "g_dispatch_table" : "kDispatch";
  const std::string table_count = p.builtin ? "g_dispatch_table_count" : "kDispatchCount";
  const std::string guards = p.builtin ? "g_ram_routine_guards" : "kGuards";
  const std::string guard_count = p.builtin ? "g_ram_routine_guard_count" : "kGuardCount";
  const std::string module = p.builtin ? "g_generated_program_module" : "kModule";
  o += "\n}  // namespace " + ns + "\n\n";
  if (!p.builtin) o += "namespace " + ns + " {\n";
  o += "const DispatchEntry " + table + "[] = {\n";
  size_t count = 0;
  for (const auto& [pc, en] : p.entries) {
    o += "    {0x" + hex(pc, 6) + "u, {";
    for (unsigned m = 0; m < 4; m++) {
      const Body* b = idx.get(pc, m);
      o += b ? ns + "::" + body_name(*b) : std::string("nullptr");
      o += m < 3 ? ", " : "";
    }
    o += "}, " + std::to_string(en.inline_bytes) + "},\n";
    count++;
  }
  if (count == 0) o += "    {0xFFFFFFFFu, {nullptr, nullptr, nullptr, nullptr}, 0},\n";
  o += "};\n";
  o += "const u32 " + table_count + " = " + std::to_string(count) + ";\n";
  // A guard for every work-RAM entry with a body: the snapshot's bytes from the entry
  // up to the end of the last instruction its bodies translated.
  std::string guard_rows;
  size_t guard_n = 0;
  for (const auto& [pc, en] : p.entries) {
    if (!in_wram(pc)) continue;
    unsigned end = pc;
    for (const Body& b : p.bodies)
      if (b.entry == &en)
        for (const auto& st : b.states) {
          Insn in = decode(p, st.first.pc, st.first.mx);
          unsigned last = st.first.pc + (in.ok ? in.len : 1);
          end = std::max(end, std::min(last, (pc & 0xFF0000) + 0x10000));
        }
    if (end == pc) continue;
    const u32 h = fnv1a32(&p.wram[wram_index(pc)], end - pc);
    guard_rows += "    {0x" + hex(pc, 6) + "u, " + std::to_string(end - pc) + "u, 0x" + hex(h, 8) + "u},\n";
    guard_n++;
  }
  if (guard_n == 0) {
    o += "// No routine of this tree runs from work RAM: the single record matches no address.\n";
    guard_rows = "    {0xFFFFFFFFu, 0, 0},\n";
  }
  o += "const RamRoutineGuard " + guards + "[] = {\n" + guard_rows + "};\n";
  o += "const u32 " + guard_count + " = " + std::to_string(guard_n ? guard_n : 1) + ";\n";
  o += "const ProgramModule " + module + " = {\n    \"" + p.id + "\", \"\", " + table + ", " + table_count + ", " + guards +
       ", " + guard_count + ", 0x" + hex((unsigned)p.rom.data.size(), 6) + "u,\n    {";
  for (int i = 0; i < 32; i++) o += "0x" + hex(sha[i], 2) + (i < 31 ? "," : "");
  o += "},\n    \"" + std::string(prog_hex) + "\",\n    \"" + std::string(build_hex) + "\",\n};\n";
  // Where the engine may enter bodies at a plain instruction.
  std::string jumps;
  size_t jump_count = 0;
  for (const auto& [pc, en] : p.entries)
    if (en.kind != kRoutine && !p.port_wait_heads.count(pc) &&
        (idx.get(pc, 0) || idx.get(pc, 1) || idx.get(pc, 2) || idx.get(pc, 3))) {
      jumps += "0x" + hex(pc, 6) + "u, ";
      if (++jump_count % 8 == 0) jumps += "\n    ";
    }
  o += std::string(p.builtin ? "static " : "") + "const u32 kJumpIns[] = {\n    " + jumps + (jump_count ? "" : "0xFFFFFFFFu") + "};\n";
  o += std::string(p.builtin ? "static " : "") + "const u32 kJumpInCount = " + std::to_string(jump_count) + ";\n";
  if (!p.builtin) o += "}  // namespace " + ns + "\n";
  if (p.builtin) {
    o += "\nvoid snes_program_module_register_generated() {\n  recomp_module_set_jump_ins(&g_generated_program_module, kJumpIns, kJumpInCount);\n  snes_program_module_register(&g_generated_program_module);\n}\n";
    o += "namespace {\nstruct GeneratedTreeRegistrar {\n  GeneratedTreeRegistrar() { snes_program_module_register_generated(); }\n};\n";
    o += "GeneratedTreeRegistrar s_registrar;\n}  // namespace\n";
  } else {
    o += "namespace {\nRecompModuleRegistrar s_registrar(&" + ns + "::kModule, " + ns + "::kJumpIns, " + ns +
         "::kJumpInCount);\n}  // namespace\n";
  }
  if (!write_text(dir + "/module.cpp", o)) return false;
  *files_written = n;
  return true;
}

}  // namespace recomp
