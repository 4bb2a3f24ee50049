// Idle detection in exact bodies. The engine ends a quiescent run where the guest's
// state (registers, and the bus's write epoch, which every write moves) repeats: only
// a PC the guest passes twice without a write in between can repeat. The instruction
// itself is part of that path, so an instruction that writes (a store, a
// read-modify-write, a push, a call, a block move) never repeats. Whatever executes
// it (this body, another, the engine), what follows an instruction is the program's
// own code, so a write-free path between two passes of its PC either leads write-free
// out of the body (and may come back from anywhere) or stays on the body's write-free
// code and is one of its cycles. An instruction on neither never repeats; nor does one
// whose only way back is a cycle on which an index register counts one way (INX or
// DEX, INY or DEY, no other write of it, no P write) with at least one count on every
// turn: fewer than 256 counts fit in the steps within which a state may repeat, and
// no width wraps after that few, so the guest comes back with the register changed.
// Those instructions' checkpoints skip the state capture.
#include <map>
#include <set>
#include <vector>

#include "tools/recomp/recomp.h"

namespace recomp {

static bool insn_writes(unsigned op) {
  switch (op) {
    case 0x81: case 0x83: case 0x85: case 0x87: case 0x8D: case 0x8F: case 0x91: case 0x92: case 0x93: case 0x95:
    case 0x97: case 0x99: case 0x9D: case 0x9F:                                         // STA
    case 0x86: case 0x8E: case 0x96: case 0x84: case 0x8C: case 0x94:                   // STX STY
    case 0x64: case 0x74: case 0x9C: case 0x9E:                                         // STZ
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x46: case 0x4E:
    case 0x56: case 0x5E: case 0x66: case 0x6E: case 0x76: case 0x7E: case 0xC6: case 0xCE: case 0xD6: case 0xDE:
    case 0xE6: case 0xEE: case 0xF6: case 0xFE: case 0x04: case 0x0C: case 0x14: case 0x1C:  // read-modify-write
    case 0x48: case 0xDA: case 0x5A: case 0x08: case 0x8B: case 0x4B: case 0x0B: case 0xF4: case 0xD4: case 0x62:  // pushes
    case 0x20: case 0x22: case 0xFC:                                                    // calls
    case 0x54: case 0x44: case 0x00: case 0x02:                                         // block moves, BRK, COP
      return true;
    default:
      return false;
  }
}

// How an instruction changes index register `r` (0 X, 1 Y): +1 or -1 for a count,
// 2 for any other write of it, 0 when it leaves it alone.
static int index_change(unsigned op, int r) {
  static const unsigned kWritesX[] = {0xA2, 0xA6, 0xAE, 0xB6, 0xBE, 0xAA, 0xBA, 0xBB, 0xFA, 0x54, 0x44};
  static const unsigned kWritesY[] = {0xA0, 0xA4, 0xAC, 0xB4, 0xBC, 0xA8, 0x9B, 0x7A, 0x54, 0x44};
  if (op == (r ? 0xC8u : 0xE8u)) return 1;
  if (op == (r ? 0x88u : 0xCAu)) return -1;
  if (p_write(op) || op == 0x40) return 2;  // a width change truncates the register
  for (unsigned w : r ? std::vector<unsigned>(std::begin(kWritesY), std::end(kWritesY))
                      : std::vector<unsigned>(std::begin(kWritesX), std::end(kWritesX)))
    if (op == w) return 2;
  return 0;
}

// Whether the guest, going on at `t` outside the body, may go on without a write: it
// may unless the code there writes before any choice of way (followed through
// straight-line code and unconditional jumps, only in ROM and in a known width;
// anything else counts as may).
static bool goes_on_write_free(const Program& p, StateKey t) {
  unsigned pc = t.pc;
  for (int k = 0; k < 32; k++) {
    Insn in = decode(p, pc, t.mx & 3);
    if (!in.ok) return true;
    if (insn_writes(in.op)) return false;
    if (t.mx > 3 || in_wram(pc) || (pc & 0xFFFF) < 0x8000 || handed_back(in.op) || p_write(in.op)) return true;
    unsigned nx = next_pc(pc, in.len);
    switch (in.op) {
      case 0x80: case 0x82: nx = branch_target(pc, in) & 0xFFFFFF; break;
      case 0x4C: nx = (pc & 0xFF0000) | operand16(in); break;
      case 0x5C: nx = operand24(in); break;
      case 0x6C: case 0x7C: case 0xDC: case 0x60: case 0x6B: case 0x40: return true;
      default:
        if (is_branch(in.op)) return true;
        break;
    }
    pc = nx;
  }
  return true;
}

// The states of an exact body whose checkpoints need the state capture.
std::set<StateKey> idle_states(const Program& p, const Body& b) {
  std::map<StateKey, unsigned> id;
  std::vector<StateKey> keys;
  for (const auto& st : b.states) {
    id[st.first] = (unsigned)keys.size();
    keys.push_back(st.first);
  }
  const size_t n = keys.size();
  std::vector<std::vector<unsigned>> next(n), prev(n);
  std::vector<bool> plain(n, false), exits(n, false);
  for (size_t i = 0; i < n; i++) {
    const StateKey& k = keys[i];
    Insn in = decode(p, k.pc, k.mx);
    if (!in.ok || handed_back(in.op)) continue;  // the engine performs it: no checkpoint here
    plain[i] = !insn_writes(in.op);
    unsigned op = in.op, nx = next_pc(k.pc, in.len);
    std::vector<StateKey> to;
    // The hand-back at a wait's head.
    bool leaves = p.port_wait_heads.count(k.pc) != 0 || engine_wait_loop(p, k.pc, k.mx);
    if (is_branch(op)) {
      to.push_back({branch_target(k.pc, in), k.mx});
      if (op != 0x80 && op != 0x82) to.push_back({nx, k.mx});
    } else {
      switch (op) {
        case 0x4C: to.push_back({(k.pc & 0xFF0000) | operand16(in), k.mx}); break;
        case 0x5C: to.push_back({operand24(in), k.mx}); break;
        case 0x6C: case 0x7C: case 0xDC: case 0x60: case 0x6B: case 0x40: leaves = true; break;
        case 0x20: case 0x22: case 0xFC: leaves = true; break;
        case 0x54: case 0x44: to.push_back({k.pc, k.mx}); to.push_back({nx, k.mx}); break;
        default:
          if (p_write(op)) {
            for (unsigned mx : p_write_successors(in, k.mx, b.states.at(k).e)) to.push_back({nx, mx});
            to.push_back({nx, 4});  // a mode the body has no code for: the engine goes on there
          } else {
            to.push_back({nx, k.mx});
          }
          break;
      }
    }
    for (StateKey t : to) {
      t.pc &= 0xFFFFFF;
      auto it = id.find(t);
      // The engine performs a handed-back instruction and goes on from there; WAI,
      // STP and WDM write nothing on the way.
      if (it != id.end()) {
        Insn there = decode(p, t.pc, t.mx & 3);
        if (there.ok && handed_back(there.op) && !insn_writes(there.op)) leaves = true;
      }
      if (it == id.end()) {
        // Whoever goes on there performs the code at that address next.
        if (goes_on_write_free(p, t)) leaves = true;
        continue;
      }
      next[i].push_back(it->second);
      prev[it->second].push_back((unsigned)i);
    }
    exits[i] = leaves;
  }
  std::vector<unsigned> work;
  // Leading write-free out of the body.
  std::vector<bool> leads(n, false);
  for (size_t i = 0; i < n; i++)
    if (plain[i] && exits[i]) {
      leads[i] = true;
      work.push_back((unsigned)i);
    }
  while (!work.empty()) {
    unsigned i = work.back();
    work.pop_back();
    for (unsigned s : prev[i])
      if (plain[s] && !leads[s]) {
        leads[s] = true;
        work.push_back(s);
      }
  }
  // On a write-free cycle: a state that reaches itself through plain states
  // (strongly connected components of the plain states, iteratively).
  std::vector<int> index(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false), cyclic(n, false);
  std::vector<unsigned> stack;
  std::vector<std::vector<unsigned>> comps;  // the cyclic components
  int counter = 0;
  for (size_t root = 0; root < n; root++) {
    if (!plain[root] || index[root] >= 0) continue;
    std::vector<std::pair<unsigned, size_t>> frames{{(unsigned)root, 0}};
    index[root] = low[root] = counter++;
    stack.push_back((unsigned)root);
    on_stack[root] = true;
    while (!frames.empty()) {
      const unsigned v = frames.back().first;
      size_t& at = frames.back().second;
      if (at < next[v].size()) {
        unsigned w = next[v][at++];
        if (!plain[w]) continue;
        if (w == v) cyclic[v] = true;
        if (index[w] < 0) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[v]);
      if (low[v] == index[v]) {
        std::vector<unsigned> comp;
        unsigned w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          comp.push_back(w);
        } while (w != v);
        if (comp.size() > 1)
          for (unsigned c : comp) cyclic[c] = true;
        if (cyclic[v]) comps.push_back(comp);
      }
    }
  }
  // Cyclic states whose every turn counts an index register one way.
  std::vector<bool> counted(n, false);
  std::vector<int> comp_of(n, -1);
  for (size_t ci = 0; ci < comps.size(); ci++)
    for (unsigned v : comps[ci]) comp_of[v] = (int)ci;
  for (size_t ci = 0; ci < comps.size(); ci++) {
    const std::vector<unsigned>& comp = comps[ci];
    for (int r = 0; r < 2; r++) {
      int dir = 0;
      bool counter_reg = true;
      std::vector<bool> step(n, false);
      for (unsigned v : comp) {
        int ch = index_change(decode(p, keys[v].pc, keys[v].mx).op, r);
        if (ch == 2 || (ch != 0 && dir != 0 && ch != dir)) counter_reg = false;
        if (ch != 0) dir = ch;
        step[v] = ch != 0;
      }
      if (!counter_reg || dir == 0) continue;
      // A state that is no count itself is counted when the component has no cycle
      // through it that avoids the counts.
      for (unsigned v : comp) {
        if (step[v]) {
          counted[v] = true;
          continue;
        }
        std::vector<bool> seen(n, false);
        std::vector<unsigned> todo;
        bool back = false;
        for (unsigned w : next[v])
          if (comp_of[w] == (int)ci && !step[w] && !seen[w]) {
            seen[w] = true;
            todo.push_back(w);
          }
        while (!todo.empty() && !back) {
          unsigned u = todo.back();
          todo.pop_back();
          if (u == v) back = true;
          for (unsigned w : next[u])
            if (comp_of[w] == (int)ci && !step[w] && !seen[w]) {
              seen[w] = true;
              todo.push_back(w);
            }
        }
        if (!back) counted[v] = true;
      }
    }
  }
  // An instruction that cannot lead write-free out of the body repeats only around one
  // of its cycles; one that can may repeat wherever the guest comes back to it.
  std::set<StateKey> out;
  for (size_t i = 0; i < n; i++)
    if (plain[i] && (leads[i] || (cyclic[i] && !counted[i]))) out.insert(keys[i]);
  return out;
}

}  // namespace recomp
