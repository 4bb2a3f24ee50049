// Fused bodies: straight-line runs. A run begins at the entry, at every branch or jump
// target, after every branch and call, and wherever code is reached from more than
// one place; it ends with a branch, jump, call, return or tail, or where the next run
// begins. A P write (REP, SEP, PLP, XCE) continues the run into the widths it leaves
// when every width it may leave continues with the same cycles; otherwise each of
// them begins a run. Each run is checkpointed and charged at its first instruction.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "cpu65816/recomp_isa.h"
#include "tools/recomp/recomp.h"

namespace recomp {

bool p_write(unsigned op) { return op == 0xC2 || op == 0xE2 || op == 0x28 || op == 0xFB; }

// The widths a P write continues in, as the emitted code switches to them.
std::vector<unsigned> p_write_successors(const Insn& in, unsigned mx, int e) {
  std::vector<unsigned> mxs = in.op == 0xFB ? std::vector<unsigned>{mx, 3} : p_successors(mx, in.op, in.bytes[1], e);
  std::sort(mxs.begin(), mxs.end());
  mxs.erase(std::unique(mxs.begin(), mxs.end()), mxs.end());
  return mxs;
}

// The states of the body the instruction at k continues at; `straight` says whether
// it goes on in a straight line (no branch, jump, call, return or tail ends it there).
static std::vector<StateKey> fused_successors(const Program& p, const Body& b, const StateKey& k,
                                              const StateInfo& info, bool* straight) {
  std::vector<StateKey> out;
  *straight = false;
  Insn in = decode(p, k.pc, k.mx);
  if (!in.ok || handed_back(in.op)) return out;
  unsigned op = in.op, nx = next_pc(k.pc, in.len);
  auto add = [&](unsigned pc, unsigned mx) {
    StateKey t{pc & 0xFFFFFF, mx};
    if (b.states.count(t)) out.push_back(t);
  };
  if (is_branch(op)) {
    add(branch_target(k.pc, in), k.mx);
    if (op != 0x80 && op != 0x82) add(nx, k.mx);
    return out;
  }
  switch (op) {
    case 0x54: case 0x44: add(k.pc, k.mx); add(nx, k.mx); return out;
    case 0x4C: add((k.pc & 0xFF0000) | operand16(in), k.mx); return out;
    case 0x5C: add(operand24(in), k.mx); return out;
    case 0x6C: case 0x7C: case 0xDC: case 0x60: case 0x6B: case 0x40: return out;
    case 0x20: case 0x22: case 0xFC: add(nx, k.mx); return out;
    default: break;
  }
  *straight = true;
  if (p_write(op)) {
    for (unsigned mx : p_write_successors(in, k.mx, info.e)) add(nx, mx);
  } else {
    add(nx, k.mx);
  }
  return out;
}

static unsigned fused_insn_cycles(const Program& p, const StateKey& k, const StateInfo& info, unsigned* insns) {
  Insn in = decode(p, k.pc, k.mx);
  *insns = 0;
  if (!in.ok || handed_back(in.op)) return 0;
  *insns = 1;
  return rc_fused_cycles(in.op, !(k.mx & 2), !(k.mx & 1), info.e != 1);
}

FusedPlan plan_fused(const Program& p, const Body& b, const std::map<StateKey, unsigned>& part_of) {
  FusedPlan plan;
  std::map<StateKey, unsigned> preds;
  std::map<StateKey, std::vector<StateKey>> cont;  // straight-line successors
  plan.starts.insert({b.entry->pc, b.mx});
  for (const auto& [k, info] : b.states) {
    bool straight;
    std::vector<StateKey> next = fused_successors(p, b, k, info, &straight);
    for (const StateKey& t : next) {
      preds[t]++;
      if (!straight || part_of.at(t) != part_of.at(k)) plan.starts.insert(t);
    }
    if (straight) cont[k] = next;
  }
  for (const auto& [t, n] : preds)
    if (n > 1) plan.starts.insert(t);
  // The run from k on: its cycles and instructions up to its end or the next start.
  std::function<FusedRun(const StateKey&, unsigned)> chain = [&](const StateKey& k, unsigned depth) {
    FusedRun r;
    const StateInfo& info = b.states.at(k);
    r.cycles = fused_insn_cycles(p, k, info, &r.insns);
    auto it = cont.find(k);
    if (it == cont.end() || it->second.empty() || depth > b.states.size()) return r;
    const StateKey& first = it->second.front();
    if (plan.starts.count(first)) return r;
    FusedRun rest = chain(first, depth + 1);
    r.cycles += rest.cycles;
    r.insns += rest.insns;
    return r;
  };
  // A P write whose widths go on with different cycles (or partly leave the body)
  // ends its run.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [k, next] : cont) {
      Insn in = decode(p, k.pc, k.mx);
      if (!p_write(in.op)) continue;
      unsigned total = (unsigned)p_write_successors(in, k.mx, b.states.at(k).e).size();
      bool open = false;
      for (const StateKey& t : next) open |= !plan.starts.count(t);
      if (!open) continue;
      bool same = next.size() == total;
      for (size_t i = 1; same && i < next.size(); i++) {
        FusedRun a = plan.starts.count(next[0]) ? FusedRun{} : chain(next[0], 0);
        FusedRun c = plan.starts.count(next[i]) ? FusedRun{} : chain(next[i], 0);
        same = a.cycles == c.cycles && a.insns == c.insns && !plan.starts.count(next[0]) &&
               !plan.starts.count(next[i]);
      }
      if (same) continue;
      for (const StateKey& t : next) changed |= plan.starts.insert(t).second;
    }
  }
  for (const StateKey& k : plan.starts)
    if (b.states.count(k)) plan.runs[k] = chain(k, 0);
  return plan;
}

}  // namespace recomp
