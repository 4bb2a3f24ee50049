// ZorvekNativeRecovery: the title's continuation table, its validator, its hook
// and the exit-time report. Owns the two chain records (recovery and boss
// script) and the counters; the revival, camera-tail and endgame modules keep
// their own and are asked through their plug-in functions.
#include "game/natives/recovery.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/camera_tail.h"
#include "game/natives/endgame.h"
#include "game/natives/revival.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// The return PC is derived as four bytes past the call site, the length of a JSL: site 0x01D49E
// gives 0x01D4A2. The validators and chain steps below recognise a row mostly by that return PC
// together with its owner return PC.
constexpr AotContinuation row(u32 site, u32 callee, u32 owner, u32 e0, u32 e1, u32 e2, u32 e3, u8 extra) {
  return AotContinuation{site, callee, site + 4, owner, {e0, e1, e2, e3}, 0, 1, 0, 0, 1, 3, extra, 2};
}

// Indexes 0 to 20: main recovery loops, boss wait, death flash, boss script.
constexpr AotContinuation kStatic[kZorvekRecoveryStatic] = {
    row(0x01D49E, 0x008985, 0x01D484, 0x00898D, 0x00899A, 0, 0, 2),
    row(0x01D4C8, 0x008985, 0x01D4AE, 0x00898D, 0x00899A, 0, 0, 2),
    row(0x01D49E, 0x008985, 0x01B812, 0x00898D, 0x00899A, 0, 0, 2),
    row(0x01D4C8, 0x008985, 0x01B815, 0x00898D, 0x00899A, 0, 0, 2),
    row(0x01930F, 0x008985, 0x019294, 0x00898D, 0x00899A, 0, 0, 0),
    row(0x01B802, 0x01C643, 0x0180CD, 0x01C694, 0x01C694, 0, 0, 2),
    row(0x01B802, 0x01C643, 0x01C6AF, 0x01C694, 0x01C694, 0, 0, 2),
    row(0x01B80B, 0x0081B5, 0x0180CD, 0x0081BD, 0x0081BD, 0, 0, 2),
    row(0x01B80B, 0x0081B5, 0x01C6AF, 0x0081BD, 0x0081BD, 0, 0, 2),
    row(0x019364, 0x01C643, 0x019321, 0x01C694, 0x01C694, 0, 0, 3),
    row(0x019364, 0x01C643, 0x01B449, 0x01C694, 0x01C694, 0, 0, 3),
    row(0x01936D, 0x0081B5, 0x019321, 0x0081BD, 0x0081BD, 0, 0, 3),
    row(0x01936D, 0x0081B5, 0x01B449, 0x0081BD, 0x0081BD, 0, 0, 3),
    row(0x01B833, 0x028282, 0x01B819, 0x02828C, 0, 0, 0, 2),
    row(0x01B841, 0x0090DB, 0x01B819, 0x0090F3, 0x00910D, 0x009129, 0x009139, 0),
    row(0x01B8DD, 0x0084E0, 0x01B8A5, 0x0084E8, 0, 0, 0, 0),
    row(0x01B8DD, 0x0084E0, 0x01B8AD, 0x0084E8, 0, 0, 0, 0),
    row(0x01B8DD, 0x0084E0, 0x01B8B5, 0x0084E8, 0, 0, 0, 0),
    row(0x01B8DD, 0x0084E0, 0x01B8BD, 0x0084E8, 0, 0, 0, 0),
    row(0x01B8DD, 0x0084E0, 0x01B8C5, 0x0084E8, 0, 0, 0, 0),
    row(0x01B905, 0x018703, 0x01B819, 0x01876C, 0, 0, 0, 2),
};
// Each pointer is the start of a group the validators search with a fixed row count: 4 for kBoss,
// 4 for kFlash, 8 for kScript. Inserting or moving a row in kStatic means adjusting these indexes,
// and it also moves the bits of failed_source_mask.
const AotContinuation* const kMain = &kStatic[0];
const AotContinuation* const kBoss = &kStatic[5];
const AotContinuation* const kFlash = &kStatic[9];
const AotContinuation* const kScript = &kStatic[13];

// The position here is the index into wait_takes and ancestor_returns, so the order is visible in
// the report. It is the order of the five 0x01B8DD rows.
constexpr u32 kScriptOwners[5] = {0x01B8A5, 0x01B8AD, 0x01B8B5, 0x01B8BD, 0x01B8C5};

constexpr u8 kNop3[3] = {0xEA, 0xEA, 0xEA};
constexpr u8 kPhx = 0xDA;

// The boss wait's caller, remembered while the HP and MP refills run. s is S when the boss wait
// was resumed and stack is the value the hook was given then, handed back in later proposals.
// bytes copies the four stack bytes above s. The state runs 1, 2, 0; a failed check sends it to 0
// at once.
struct Parent {
  u64 generation;
  u16 s;
  u16 stack;
  u32 owner_return;
  u32 state;  // 0 idle, 1 boss resumed, 2 MP expected
  u8 bytes[4];
};

// The boss script's wait call. s is S just after its JSL pushed, and bytes holds the three return
// addresses above it: three bytes for the JSL and two for each of the two near calls.
struct ScriptParent {
  u64 generation;
  u16 s;
  u32 state;  // 0, 1 armed, 2 taken
  u32 owner_return;
  u8 bytes[7];
};

Parent s_parent;
ScriptParent s_script;
ZorvekRecoveryCounts s_counts;
ZorvekScriptCounts s_script_counts;
bool s_configured;
bool s_report_initialized;
bool s_report_exit_registered;
std::string s_report_path;

// --- ROM checks

bool script_source() {
  static const ZvContSpan kSpans[] = {{0x01B816, 120}, {0x028282, 11}, {0x0090DB, 95}, {0x0080E9, 32}};
  return zv_cont_digests(kSpans, 4);
}

// The wait call's surroundings in the script and the start of the wait routine. Kept apart from
// script_source because the dialogue and audio rows do not depend on them.
bool script_wait_spans() { return zv_cont_digest(0x01B88E, 84) && zv_cont_digest(0x0084E0, 9); }

// The index is relative to kScript: 0 and 1 are dialogue and audio, 2 to 6 the five wait owners, 7
// the reload. Each group adds the spans its own code needs to the common check.
bool script_descriptor(const AotContinuation* d) {
  const int i = zv_cont_descriptor_row(d, kScript, 8);
  if (i < 0 || !script_source()) return false;
  if (i <= 1) return true;
  if (i <= 6) return script_wait_spans();
  return zv_cont_digest(0x01B8E2, 41) && zv_cont_digest(0x018703, 111);
}

bool shared_wait_spans() {
  static const ZvContSpan kSpans[] = {{0x01C643, 152}, {0x0081AB, 76}, {0x0084DE, 11}};
  return zv_cont_digests(kSpans, 3);
}

// The two near calls are those whose return addresses appear as owners in the flash rows: 0x01931E
// + 3 = 0x019321 and 0x01B446 + 3 = 0x01B449.
bool flash_source() {
  return zv_cont_digest(0x019346, 60) && shared_wait_spans() && zv_cont_near_call(0x01931E, 0x019346) &&
         zv_cont_near_call(0x01B446, 0x019346);
}

// Two forms of the caller at 0x0180CA are accepted. Either it calls 0x01A7B5 directly, or it calls
// the centred camera routine at 0x0183D8; the second form also requires the call at 0x0180C7 and
// three NOPs at 0x01809D. The other caller, 0x01C6AC, must call 0x01A7B5 in both.
bool boss_source() {
  if (!zv_cont_digest(0x01B7FE, 28) || !shared_wait_spans() || !zv_cont_near_call(0x01C6AC, 0x01A7B5)) return false;
  if (zv_cont_near_call(0x0180CA, 0x01A7B5)) return true;
  return zv_cont_near_call(0x0180CA, 0x0183D8) && zv_cont_near_call(0x0180C7, 0x01A0E1) &&
         zv_cont_bytes(0x01809D, kNop3, 3) && zv_cont_bytes(0x0183D8, kCentredCameraRoutine, kCentredCameraRoutineSize);
}

// Handles the HP and MP waits, told apart by return PC. The owner pattern is tested at the near
// call itself, three bytes before the owner's return: 0x01B812 - 3 = 0x01B80F. The PHX that is
// checked in each routine accounts for two of the stack bytes recovery_chain counts on.
bool refill_source(const AotContinuation& d) {
  if (!zv_cont_pattern("recovery.wait") || !zv_cont_pattern_at("recovery.call", d.call_site) ||
      !zv_cont_pattern("recovery.restore_x"))
    return false;
  if (d.return_pc == 0x01D4A2) {
    return (d.owner_return_pc == 0x01B812 || d.owner_return_pc == 0x01D484) &&
           zv_cont_pattern_at("recovery.hp_owner", d.owner_return_pc - 3) && zv_cont_rom_byte(0x01D487) == kPhx &&
           zv_cont_pattern("recovery.hp");
  }
  if (d.return_pc == 0x01D4CC) {
    return (d.owner_return_pc == 0x01B815 || d.owner_return_pc == 0x01D4AE) &&
           zv_cont_pattern_at("recovery.mp_owner", d.owner_return_pc - 3) && zv_cont_rom_byte(0x01D4B1) == kPhx &&
           zv_cont_pattern("recovery.mp");
  }
  return false;
}

// --- liveness

bool parent_live(const CpuState* cpu) {
  // Requires native mode with 8-bit A and 16-bit index registers, and the four bytes above p.s
  // unchanged; 0x1FFB is the highest S whose four bytes end at 0x1FFF. The current S is not
  // compared here, since each caller expects a different distance from p.s.
  const Parent& p = s_parent;
  return cpu && cpu->wram && p.state != 0 && p.generation == RtlStateGeneration() && cpu->m == 1 && cpu->x == 0 &&
         cpu->e == 0 && cpu->DB == 1 && cpu->D == 0 && p.s <= 0x1FFB && boss_source() &&
         zv_cont_stack_equal(cpu, (u32)p.s + 1, p.bytes, 4);
}

// Meant for use after the wait has returned, hence bank 1 in PB, where arm_script requires bank 0.
// The seven bytes are compared even though some have been popped by then, so anything pushed over
// them ends the chain.
bool script_stack_live(const CpuState* cpu) {
  const ScriptParent& p = s_script;
  return cpu && p.state != 0 && cpu->wram && cpu->DB == 1 && cpu->D == 0 && cpu->m == 1 && cpu->x == 0 &&
         cpu->e == 0 && cpu->PB == 1 && p.generation == RtlStateGeneration() && p.s < 0x1FF9 && script_source() &&
         script_wait_spans() && zv_cont_stack_equal(cpu, (u32)p.s + 1, p.bytes, 7);
}

// Column 0 is reported as "main" and column 1 as "render". Any owner other than 0x01C6AF falls
// into column 0.
int column(u32 owner_return) { return owner_return == 0x01C6AF ? 1 : 0; }

int script_owner_index(u32 owner_return) {
  for (int k = 0; k < 5; k++)
    if (kScriptOwners[k] == owner_return) return k;
  return -1;
}

// --- hook steps

void arm_script(const CpuState* cpu, u32 target) {
  // Cleared before the checks, so a call that fails them leaves no older record behind.
  s_script = ScriptParent{};
  if (!cpu || !cpu->wram || cpu->DB != 1 || cpu->D != 0 || cpu->m != 1 || cpu->x != 0 || cpu->e != 0 ||
      cpu->PB != 0 || target != 0x0084E0 || cpu->S > 0x1FF8 || !script_source() || !script_wait_spans())
    return;
  const u32 s = cpu->S;
  // The JSL at 0x01B8DD stacks the address of its last byte, 0x01B8E0, low byte first. The word at
  // s + 6 is the outer near return, one less than 0x01B819, which ancestor_script later proposes
  // as owner.
  if (zv_cont_stack_byte(cpu, s + 1) != 0xE0 || zv_cont_stack_byte(cpu, s + 2) != 0xB8 ||
      zv_cont_stack_byte(cpu, s + 3) != 0x01 || zv_cont_stack_word(cpu, s + 6) != 0xB818)
    return;
  // A near call stacks its return address minus one, so a stacked 0xB8A4 becomes 0x01B8A5. The
  // cast keeps the addition inside the bank.
  const u32 owner = 0x010000 | (u16)(zv_cont_stack_word(cpu, s + 4) + 1);
  if (script_owner_index(owner) < 0) return;
  s_script.generation = RtlStateGeneration();
  s_script.s = cpu->S;
  s_script.owner_return = owner;
  s_script.state = 1;
  zv_cont_stack_copy(cpu, s + 1, s_script.bytes, 7);
}

void take_script(const CpuState* cpu, u32 pc, const AotContinuation& d, u16 stack) {
  // Dialogue, audio and reload are single resumes that are only counted. Just the wait continues
  // below, because its caller has to be followed one level further.
  switch (d.return_pc) {
    case 0x01B837: s_script_counts.dialogue_takes++; return;
    case 0x01B845: s_script_counts.audio_takes++; return;
    case 0x01B909: s_script_counts.reload_takes++; return;
    case 0x01B8E1: break;
    default: return;
  }
  const int k = script_owner_index(s_script.owner_return);
  // The wait's return has popped three bytes, so S must stand at s + 3. The index is tested before
  // it is used for the counter.
  if (pc == 0x0084E8 && s_script.state == 1 && k >= 0 && script_stack_live(cpu) && stack == cpu->S &&
      cpu->S == (u16)(s_script.s + 3) && d.owner_return_pc == s_script.owner_return) {
    s_script.state = 2;
    s_script_counts.wait_takes[k]++;
  } else {
    s_script.state = 0;
    s_script_counts.refusals++;
  }
}

int ancestor_script(const CpuState* cpu, u32 target, const AotContinuation& d, u16 stack, AotResumeProposal* out) {
  // Control is back at the script's outermost owner, so the record has served its purpose and
  // nothing is proposed.
  if (d.owner_return_pc == 0x01B819) {
    s_script.state = 0;
    return 0;
  }
  if (d.return_pc != 0x01B8E1) return 0;
  const int k = script_owner_index(s_script.owner_return);
  // By now the near return has popped two more bytes. With s = 0x1FE0, the take saw S = 0x1FE3 and
  // this step must see 0x1FE5, with stack still at 0x1FE3.
  const bool ok = s_script.state == 2 && out && k >= 0 && script_descriptor(&d) && script_stack_live(cpu) &&
                  cpu->S == (u16)(s_script.s + 5) && stack == (u16)(s_script.s + 3) &&
                  target == s_script.owner_return;
  // Dropped on success and failure alike, so one armed wait gives at most one ancestor return. It
  // has to come after ok is worked out, which reads the state.
  s_script.state = 0;
  if (ok && target == d.owner_return_pc) {
    *out = AotResumeProposal{target, 0x01B819, cpu->S, 0, 2};
    s_script_counts.ancestor_returns[k]++;
    return 1;
  }
  s_script_counts.refusals++;
  return 0;
}

int ancestor_recovery(const CpuState* cpu, u32 target, const AotContinuation& d, u16 stack, AotResumeProposal* out) {
  Parent& p = s_parent;
  // The continuation already belongs to the remembered caller, so there is no further level to
  // propose and the record ends.
  if (d.owner_return_pc == p.owner_return) {
    p.state = 0;
    return 0;
  }
  // The HP refill must come first, in state 1, and the MP refill second, in state 2. Any other
  // combination is left alone without touching the record.
  const bool hp_to_mp = d.return_pc == 0x01D4A2 && d.owner_return_pc == 0x01B812 && p.state == 1;
  const bool mp_to_boss = d.return_pc == 0x01D4CC && d.owner_return_pc == 0x01B815 && p.state == 2;
  if (!hp_to_mp && !mp_to_boss) return 0;
  const int col = column(p.owner_return);
  // The refill's near return has popped two bytes, so S is back at the value saved when the boss
  // wait was taken. The proposal then names the remembered owner and stack, not those of the
  // refill's own row.
  if (parent_live(cpu) && cpu->PB == 1 && cpu->S == p.s && (u16)(stack + 2) == cpu->S && recovery_source(&d)) {
    *out = AotResumeProposal{target, p.owner_return, p.stack, 0, 2};
    if (hp_to_mp) {
      p.state = 2;
      s_counts.hp_to_mp[col]++;
    } else {
      p.state = 0;
      s_counts.mp_to_plx[col]++;
    }
    return 1;
  }
  p.state = 0;
  s_counts.refusals[col]++;
  return 0;
}

// The hook's share for the two records: Armed prepares or drops them, Taken confirms them, and
// FollowUp may propose the caller one level up. Only FollowUp can return 1, and only with *out
// filled.
int recovery_chain(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                   AotResumeProposal* out) {
  switch (event) {
    case kContinuationEventReset:
      s_parent = Parent{};
      s_script = ScriptParent{};
      return 0;
    case kContinuationEventArmed:
      if (pc == 0x01B8DD) arm_script(cpu, target);
      else if (pc == 0x01B80B) s_parent = Parent{};
      else if ((pc == 0x01D49E || pc == 0x01D4C8) && s_parent.state != 0) {
        // At a refill's wait the stack lies seven bytes below the saved S: two for the near call,
        // two for PHX with 16-bit X and three for the JSL. With s_parent.s = 0x1FF0, S must be
        // 0x1FE9. The HP site is further limited to state 1.
        const bool keep = parent_live(cpu) && (u16)(cpu->S + 7) == s_parent.s &&
                          (pc == 0x01D4C8 || s_parent.state == 1);
        if (!keep) s_parent.state = 0;
      }
      return 0;
    case kContinuationEventTaken: {
      if (!d || !cpu) return 0;
      // Script rows are settled first and never reach the recovery record.
      if (script_descriptor(d)) {
        take_script(cpu, pc, *d, stack);
        return 0;
      }
      if (d->return_pc == 0x019368 || d->return_pc == 0x019371) {
        const int col = d->owner_return_pc == 0x01B449 ? 1 : 0;
        (d->return_pc == 0x019368 ? s_counts.render_takes : s_counts.wait_takes)[col]++;
        return 0;
      }
      if (d->return_pc == 0x01B80F) {
        // Starts the recovery chain. The bound on S leaves room for the four bytes copied, and the
        // previous record is overwritten field by field only once the check holds.
        if (recovery_source(d) && cpu->S < 0x1FFC && stack == (u16)(cpu->S + 2) && cpu->wram) {
          s_parent.generation = RtlStateGeneration();
          s_parent.s = cpu->S;
          s_parent.stack = stack;
          s_parent.owner_return = d->owner_return_pc;
          s_parent.state = 1;
          zv_cont_stack_copy(cpu, (u32)cpu->S + 1, s_parent.bytes, 4);
          s_counts.takes[column(d->owner_return_pc)]++;
        }
        return 0;
      }
      // The MP wait itself was resumed, so its return is the next one expected. The JSL's three
      // bytes are popped, leaving four up to the saved S; stack lies above the two bytes of the
      // saved X.
      if (s_parent.state != 0 && d->return_pc == 0x01D4CC && d->owner_return_pc == 0x01B815) {
        const bool ok =
            parent_live(cpu) && (u16)(cpu->S + 4) == s_parent.s && stack == (u16)(cpu->S + 2);
        s_parent.state = ok ? 2 : 0;
      }
      return 0;
    }
    case kContinuationEventFollowUp: {
      if (!d || !cpu) return 0;
      // A live script record gets the event first when the row is one of the script's; otherwise
      // the recovery record is asked.
      if (s_script.state != 0) {
        if (d->owner_return_pc == 0x01B819 || d->return_pc == 0x01B8E1)
          return ancestor_script(cpu, target, *d, stack, out);
      }
      if (s_parent.state != 0 && out) return ancestor_recovery(cpu, target, *d, stack, out);
      return 0;
    }
    default:
      return 0;
  }
}

// --- report

void put_u64(std::string* s, const char* name, u64 v, bool comma = true) {
  // The name is written without escaping, so it must be a plain literal that fits the buffer with
  // the number. Pass false for comma on an object's last member.
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%s\":%" PRIu64 "%s", name, v, comma ? "," : "");
  *s += buf;
}

void put_array(std::string* s, const char* name, const u64* v, u32 n, bool comma = true) {
  *s += "\"";
  *s += name;
  *s += "\":[";
  // The separator goes before each element but the first, so a length of 0 gives a valid empty
  // array.
  for (u32 i = 0; i < n; i++) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%" PRIu64, i ? "," : "", v[i]);
    *s += buf;
  }
  *s += comma ? "]," : "]";
}

// Ends with a comma in every case, so another member must follow it in the report.
void put_chain(std::string* s, const char* name, int col) {
  *s += "\"";
  *s += name;
  *s += "\":{";
  put_u64(s, "takes", s_counts.takes[col]);
  put_u64(s, "hp_to_mp", s_counts.hp_to_mp[col]);
  put_u64(s, "mp_to_plx", s_counts.mp_to_plx[col]);
  put_u64(s, "refusals", s_counts.refusals[col], false);
  *s += "},";
}

void put_flash(std::string* s, const char* name, int col, bool comma) {
  *s += "\"";
  *s += name;
  *s += "\":{";
  put_u64(s, "render_takes", s_counts.render_takes[col]);
  put_u64(s, "wait_takes", s_counts.wait_takes[col], false);
  *s += comma ? "}," : "}";
}

void write_report_at_exit() {
  if (!s_report_path.empty()) zorvek_recovery_write_report(s_report_path.c_str());
}

}  // namespace

const AotContinuation* zorvek_recovery_static_rows() { return kStatic; }

// The validator handed to the bridge, also used by the chain steps to check the ROM again. The
// script, revival and endgame rows are tried first because some use all four callee return sites,
// like the audio row; the rows handled after them use at most two.
int recovery_source(const AotContinuation* d) {
  if (!d) return 0;
  if (script_descriptor(d) || ZorvekNativeRevivalSource(d) || ZorvekNativeEndgameSource(d)) return 1;
  if (d->callee_return_sites[2] != 0 || d->callee_return_sites[3] != 0) return 0;
  switch (d->return_pc) {
    case 0x019313:
      return zv_cont_descriptor_equal(*d, kMain[4]) && zv_cont_pattern("recovery.wait") &&
             zv_cont_near_call(0x019291, 0x0192C3) && zv_cont_digest(0x0192C3, 46) &&
             zv_cont_digest(0x019316, 24) && zv_cont_digest(0x0080E9, 32);
    case 0x019368:
    case 0x019371:
      return zv_cont_descriptor_row(d, kFlash, 4) >= 0 && flash_source();
    case 0x01B806:
    case 0x01B80F:
      return zv_cont_descriptor_row(d, kBoss, 4) >= 0 && boss_source();
    default:
      return refill_source(*d);
  }
}

// The camera module sees each event. Endgame and revival come next, and when one of them returns 1
// the later ones, including the two chain records here, are not told of the event.
int recovery_hook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                  AotResumeProposal* out) {
  ZorvekNativeCameraObserve(event, cpu, pc, target, d, stack);
  if (ZorvekNativeEndgameHook(event, cpu, pc, target, d, stack, out)) return 1;
  if (ZorvekNativeRevivalHook(event, cpu, pc, target, d, stack, out)) return 1;
  return recovery_chain(event, cpu, pc, target, d, stack, out);
}

// Static rows come first so that their indexes stay fixed. The 43 remaining places are shared:
// endgame gets what revival leaves, so 21 + 43 = 64 rows is the most. Too small a capacity gives 0
// and writes nothing.
u32 zorvek_recovery_build(AotContinuation* dst, u32 capacity) {
  if (!dst || capacity < kZorvekRecoveryStatic + 43) return 0;
  std::memcpy(dst, kStatic, sizeof kStatic);
  u32 n = kZorvekRecoveryStatic;
  const unsigned revival = ZorvekNativeRevivalDescriptors(dst + n, 43);
  n += revival;
  n += ZorvekNativeEndgameDescriptors(dst + n, 43 - revival);
  return n;
}

void ZorvekNativeRecovery_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeRecovery_BeforeFrame");
  ZorvekNativeCameraBeforeFrame();
  ZorvekNativeEndgameBeforeFrame();
  // The environment is read once per process run; an empty value counts as unset.
  if (!s_report_initialized) {
    s_report_initialized = true;
    const char* path = std::getenv("ZORVEK_NATIVE_RECOVERY_REPORT");
    if (path && *path) {
      s_report_path = path;
      if (!s_report_exit_registered) {
        s_report_exit_registered = true;
        std::atexit(write_report_at_exit);
      }
    }
  }
  u32 size = 0;
  // The camera and endgame calls above run each frame, while registration is tried again each
  // frame until a ROM is present and the bridge accepts the rows.
  if (s_configured || !zv_cont_rom(&size)) return;
  // Static, so the rows outlive this call.
  static AotContinuation array[kZorvekRecoveryArray];
  const u32 count = zorvek_recovery_build(array, kZorvekRecoveryArray);
  if (!s_report_path.empty()) {
    s_counts.registration_attempts++;
    s_counts.failed_source_mask = 0;
    // Bit i stands for row i, so a failing row 5 sets 0x20. The mask has 64 bits, the same as the
    // largest table zorvek_recovery_build makes.
    for (u32 i = 0; i < count; i++)
      if (!recovery_source(&array[i])) s_counts.failed_source_mask |= 1ull << i;
  }
  s_configured = interp_bridge_set_aot_continuations(array, count, recovery_source);
  // The hook is installed only with the table it serves.
  if (s_configured) {
    interp_bridge_set_aot_continuation_hook(recovery_hook);
    s_counts.registered = count;
  }
}

const ZorvekRecoveryCounts* zorvek_recovery_counts() { return &s_counts; }
const ZorvekScriptCounts* zorvek_recovery_script_counts() { return &s_script_counts; }
bool zorvek_recovery_configured() { return s_configured; }

// Builds one JSON object by hand, in a fixed key order. When adding a member at the end of a
// group, give the former last one its comma.
std::string zorvek_recovery_report_text() {
  std::string s = "{";
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"registered\":%u,\"registration_attempts\":%u,\"failed_source_mask\":%" PRIu64 ",",
                s_counts.registered, s_counts.registration_attempts, s_counts.failed_source_mask);
  s += buf;
  put_chain(&s, "main", 0);
  put_chain(&s, "render", 1);
  s += "\"death_flash\":{";
  // The keys are the last four digits of the flash rows' owner return PCs, matching the column
  // chosen in recovery_chain.
  put_flash(&s, "9321", 0, true);
  put_flash(&s, "B449", 1, false);
  s += "},\"boss_script\":{";
  put_u64(&s, "dialogue_takes", s_script_counts.dialogue_takes);
  put_u64(&s, "audio_takes", s_script_counts.audio_takes);
  put_u64(&s, "reload_takes", s_script_counts.reload_takes);
  put_array(&s, "wait_takes", s_script_counts.wait_takes, 5);
  put_array(&s, "ancestor_returns", s_script_counts.ancestor_returns, 5);
  put_u64(&s, "refusals", s_script_counts.refusals, false);
  const ZorvekRevivalStats* rv = ZorvekNativeRevivalGetStats();
  s += "},\"revival\":{";
  put_u64(&s, "wait_takes", rv->wait_takes);
  put_u64(&s, "ancestor_returns", rv->ancestor_returns);
  put_u64(&s, "refusals", rv->refusals, false);
  const ZorvekCameraStats* cam = ZorvekNativeCameraGetStats();
  s += "},\"camera_tail\":{";
  put_u64(&s, "calls", cam->calls);
  put_u64(&s, "armed", cam->armed);
  put_u64(&s, "proposals", cam->proposals);
  put_u64(&s, "takes", cam->takes);
  put_u64(&s, "refusals", cam->refusals, false);
  const ZorvekEndgameStats* eg = ZorvekNativeEndgameGetStats();
  s += "},\"endgame_inline\":{";
  put_array(&s, "calls", eg->calls, 3);
  put_array(&s, "armed", eg->armed, 3);
  put_array(&s, "proposals", eg->proposals, 3);
  put_array(&s, "takes", eg->takes, 3);
  put_u64(&s, "refusals", eg->refusals);
  put_array(&s, "brannic_wait_takes", eg->brannic_wait_takes, 13);
  put_u64(&s, "queue_ancestors", eg->queue_ancestors);
  put_u64(&s, "hud_calls", eg->hud_calls);
  put_u64(&s, "hud_armed", eg->hud_armed);
  put_u64(&s, "hud_proposals", eg->hud_proposals);
  put_u64(&s, "hud_takes", eg->hud_takes);
  put_u64(&s, "hud_refusals", eg->hud_refusals);
  put_array(&s, "native_inline", eg->native_inline, kZorvekNativeInlineKinds);
  put_u64(&s, "script_fixture_applied", eg->script_fixture_applied);
  put_array(&s, "native_music", eg->native_music, kZorvekMusicServices);
  put_array(&s, "native_music_refusals", eg->native_music_refusals, kZorvekMusicServices, false);
  s += "}}\n";
  return s;
}

bool zorvek_recovery_write_report(const char* path) {
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const std::string text = zorvek_recovery_report_text();
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose is evaluated first so the file is closed even after a short write, and its result
  // counts because buffered data may fail only then.
  return std::fclose(f) == 0 && ok;
}

void zorvek_native_recovery_reset_for_tests() {
  s_parent = Parent{};
  s_script = ScriptParent{};
  s_counts = ZorvekRecoveryCounts{};
  s_script_counts = ZorvekScriptCounts{};
  s_configured = false;
  // s_report_exit_registered is left set, because an atexit handler cannot be withdrawn and a
  // second registration would write the report twice. With the path cleared, the handler writes
  // nothing.
  s_report_initialized = false;
  s_report_path.clear();
  zorvek_native_revival_reset_for_tests();
  zorvek_native_camera_reset_for_tests();
  zorvek_native_endgame_reset_for_tests();
}
