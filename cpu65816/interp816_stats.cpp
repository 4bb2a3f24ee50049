// Interpreter statistics and diagnostics: the runtime counters per scope, the
// instruction and cycle totals, the per-page counters, the native-only guard with
// its fixed exit status 86, the PC sampler, the opcode histogram and the host's
// monotonic nanosecond clock. Counters are plain process-wide variables stepped on
// the guest main thread only.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu65816/interp816.h"
#include "cpu65816/interp816_internal.h"
#include "platform/clock.h"
#include "base/fatal_exit.h"

// Holds the counters that the interpreter step raises, and turns them into query results and
// stderr reports. The record starts zeroed, which leaves the sampler and histogram switches marked
// as not read; each is latched from the environment at first use. The runtime counters and totals
// only accumulate here, whereas each of the two dumps clears the data it has printed. The
// native-only guard reads the same counters for its final report before it exits.
Interp816Stats s_interp816_stats;
u32 g_interp816_cur_pc;

// Needs a negative start, unlike the switches in the record, because 0 already means off here.
int g_interp816_native_only = -1;

static const char* scope_name(unsigned col) {
  static const char* const kNames[5] = {"control", "main", "main-irq", "sa1", "unclassified-runtime"};
  return kNames[col < 4 ? col : 4];
}

// The return value says whether the text was valid, and the mode goes to *out. A missing variable
// counts as a valid 0; text other than exactly "0" or "1" fails and leaves *out alone.
bool interp816_native_only_parse(const char* text, int* out) {
  if (!out) return false;
  if (!text) {
    *out = 0;
    return true;
  }
  if (std::strcmp(text, "1") == 0) {
    *out = 1;
    return true;
  }
  if (std::strcmp(text, "0") == 0) {
    *out = 0;
    return true;
  }
  return false;
}

bool interp816_native_only_latch() {
  if (g_interp816_native_only < 0) {
    int v = 0;
    if (!interp816_native_only_parse(std::getenv("OSTRELVANE_NATIVE_ONLY"), &v)) {
      std::fprintf(stderr, "[native-only] invalid OSTRELVANE_NATIVE_ONLY: expected literal0 or1\n");
      std::fflush(stderr);
      RtlFatalExit(86);
    }
    // Stored only once parsing is done, so later queries take the inline path and do not touch the
    // environment.
    g_interp816_native_only = v;
  }
  return g_interp816_native_only == 1;
}

void interp816_native_only_relatch() { g_interp816_native_only = -1; }

void interp816_native_only_refuse(Interp816* r, const char* reason) {
  Interp816Stats& st = s_interp816_stats;
  unsigned col = r ? (r->scope < 4 ? r->scope : 4) : 4;
  // Counted before the report is printed, so its blocked figure includes this refusal. A null
  // record is charged to column 4.
  st.runtime[kInterp816StatBlocked][col]++;
  // The owner's callback runs before the report and the exit, while the record is still as the
  // refusal found it.
  if (r && r->on_failure) r->on_failure(r, reason, r->failure_user);
  // A zeroed record stands in for a null one, so the report below can print registers without
  // further checks.
  Interp816 z{};
  const Interp816* p = r ? r : &z;
  std::fprintf(stderr,
               "[native-only] failure=%s processor=%s scope=%u pc=%02X:%04X m=%u x=%u e=%u sp=%04X dp=%04X "
               "db=%02X a=%04X xreg=%04X y=%04X invocations=%llu fetches=%llu dispatches=%llu "
               "completed=%llu blocked=%llu source=unavailable caller=unavailable\n",
               reason ? reason : "uncovered-interpreter", scope_name(col), col, p->PBR, p->PC, p->m, p->x,
               p->e, p->S, p->D, p->DBR, p->A, p->X, p->Y,
               (unsigned long long)st.runtime[kInterp816StatInvocations][col],
               (unsigned long long)st.runtime[kInterp816StatFetches][col],
               (unsigned long long)st.runtime[kInterp816StatDispatches][col],
               (unsigned long long)st.runtime[kInterp816StatCompleted][col],
               (unsigned long long)st.runtime[kInterp816StatBlocked][col]);
  std::fflush(stderr);
  RtlFatalExit(86);
}

void interp816_runtime_stats_get(u64* dst) {
  if (!dst) return;
  // The caller provides room for 35 values. Row 4, column 2 lands at index 4 * 5 + 2 = 22.
  for (int row = 0; row < kInterp816StatRows; row++)
    for (int col = 0; col < kInterp816StatColumns; col++)
      dst[row * kInterp816StatColumns + col] = s_interp816_stats.runtime[row][col];
}

u64 interp816_insns_total() { return s_interp816_stats.insns; }
u64 interp816_cycles_total() { return s_interp816_stats.cycles; }
// A page is the upper 16 bits of a 24-bit address, so code at $80FFEA counts under 0x80FF. An
// index past the table reads as 0.
u64 interp816_page_cycles(u32 index) { return index < 65536 ? s_interp816_stats.page_cycles[index] : 0; }
u64 interp816_page_insns(u32 index) { return index < 65536 ? s_interp816_stats.page_insns[index] : 0; }
u32 interp816_page_count() { return 65536; }

// --- PC sampler (OSTRELVANE_PHASE_MS: on when the variable exists)

void interp816_phase_step(u32 pc) {
  Interp816Stats& st = s_interp816_stats;
  if (st.phase_state == 0) st.phase_state = std::getenv("OSTRELVANE_PHASE_MS") ? 2 : 1;
  if (st.phase_state != 2) return;
  // Only every eighth step is sampled; the others just advance the counter.
  if (++st.phase_steps < 8) return;
  st.phase_steps = 0;
  // The top 12 bits of the 32-bit product choose the slot, so the index stays within 0 to 4095.
  u32 slot = (u32)(pc * 0x9E3779B1u) >> 20;
  st.pc_slots[slot].count++;
  // Different addresses can share a slot. Their counts then merge, and the dump shows only the
  // latest address.
  st.pc_slots[slot].last_pc = pc;
  st.pc_total++;
}

void interp816_perf_dump() {
  Interp816Stats& st = s_interp816_stats;
  static u16 order[4096];
  for (int k = 0; k < 4096; k++) order[k] = (u16)k;
  // Slot numbers are sorted rather than the slots themselves, and equal counts keep their slot
  // order.
  std::stable_sort(order, order + 4096,
                   [&](u16 a, u16 b) { return st.pc_slots[a].count > st.pc_slots[b].count; });
  std::fprintf(stderr, "[phase] top interp PCs (sampled %llu):\n", (unsigned long long)st.pc_total);
  for (int k = 0; k < 16; k++) {
    const Interp816PcSlot& s = st.pc_slots[order[k]];
    // Counts are in descending order, so the first zero ends the list. It also prevents a division
    // by zero when nothing was sampled.
    if (s.count == 0) break;
    std::fprintf(stderr, "  $%06X  %llu (%.1f%%)\n", s.last_pc, (unsigned long long)s.count,
                 (double)s.count * 100.0 / (double)st.pc_total);
  }
  std::memset(st.pc_slots, 0, sizeof st.pc_slots);
  st.pc_total = 0;
}

// --- Opcode histogram (OSTRELVANE_INTERP_OPCODE_HIST: present, non-empty, not "0...")

void interp816_hist_latch() {
  const char* v = std::getenv("OSTRELVANE_INTERP_OPCODE_HIST");
  // Either result is nonzero, so the step does not ask for the latch again.
  s_interp816_stats.hist_state = (v && v[0] && v[0] != '0') ? 2 : 1;
}

void interp816_hist_record(u8 op, u64 elapsed_ns) {
  Interp816Stats& st = s_interp816_stats;
  st.hist_count[op]++;
  // One sample adds at most 0xFFFFFFFF ns, about 4.29 seconds, which limits how far a single host
  // stall can distort an opcode's total.
  st.hist_ns[op] += elapsed_ns > 0xFFFFFFFFull ? 0xFFFFFFFFull : elapsed_ns;
}

void interp816_opcode_hist_dump() {
  Interp816Stats& st = s_interp816_stats;
  unsigned long long samples = 0, total = 0;
  for (int k = 0; k < 256; k++) {
    samples += st.hist_count[k];
    total += st.hist_ns[k];
  }
  std::fprintf(stderr, "[opcode_hist] samples=%llu totalhost_ns=%llu\n", samples, total);
  u8 order[256];
  for (int k = 0; k < 256; k++) order[k] = (u8)k;
  // Ranks by total time, not by count, so a rare but slow opcode can lead the list.
  std::stable_sort(order, order + 256, [&](u8 a, u8 b) { return st.hist_ns[a] > st.hist_ns[b]; });
  for (int k = 0; k < 24; k++) {
    u8 op = order[k];
    // An opcode without samples has zero time, so whatever sorts after it has zero time too.
    if (st.hist_count[op] == 0) break;
    u64 cnt = st.hist_count[op];
    std::fprintf(stderr, "  op=%02X cnt=%llu tot_ns=%llu avg=%llu (%.1f%%)\n", op, (unsigned long long)cnt,
                 (unsigned long long)st.hist_ns[op], (unsigned long long)(st.hist_ns[op] / (cnt ? cnt : 1)),
                 (double)st.hist_ns[op] * 100.0 / (double)(total ? total : 1));
  }
  // Clearing both tables makes the next dump cover only the samples taken after this one.
  std::memset(st.hist_count, 0, sizeof st.hist_count);
  std::memset(st.hist_ns, 0, sizeof st.hist_ns);
}

// --- Host clock: monotonic nanoseconds.

u64 ostrelvane_host_now_ns() { return platform_monotonic_ns(); }
