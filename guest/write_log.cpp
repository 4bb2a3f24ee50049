// The scoped and address write loggers. Both read their variables once, at first
// use, and keep their files open until exit.
#include "guest/write_log.h"

#include <cstdlib>
#include <cstring>

#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fatal_exit.h"
#include "snes/snes.h"

bool g_wlog_frames_quiet = false;

namespace {

// --- scoped logger
FILE* s_scope_file = nullptr;
int s_scope_configured = -1;  // -1 not read yet
int s_scope_max = kWlogDefaultMaxScopes;
int s_scope_count = 0;
const char* s_scope_prefix = "vram_payload_handler_M";
bool s_scope_open = false;
bool s_scope_wrote = false;
int s_scope_frame = -1;
int s_scope_nested = 0;  // enters made while a scope was already open
char s_scope_name[80];
u16 s_entry_a, s_entry_x, s_entry_y;
u8 s_entry_m, s_entry_xf, s_entry_db, s_entry_pb;

// --- address logger
int s_addr_enabled = -1;
u32 s_addr_lo = 0xFFFF;
u32 s_addr_hi = 0;
FILE* s_addr_file = nullptr;
u64 s_addr_lines = 0;
u64 s_addr_cap = kWlogDefaultLineCap;
bool s_addr_state = false;
long s_halt_offset = -1;
u32 s_halt_min = 0;

WlogRecentDumpHook s_recent_dump = nullptr;

// g_wlog_frames_quiet after a change of the two it follows.
void frames_quiet_update() { g_wlog_frames_quiet = !s_scope_open && s_scope_configured == 0; }

void scope_configure() {
  if (s_scope_configured >= 0) return;
  s_scope_configured = 0;
  const char* path = std::getenv("OSTRELVANE_WLOG");
  if (!path || !*path) {
    frames_quiet_update();
    return;
  }
  if (const char* n = std::getenv("OSTRELVANE_WLOG_MAXCALLS")) s_scope_max = std::atoi(n);
  if (const char* p = std::getenv("OSTRELVANE_WLOG_FUNC_PREFIX")) s_scope_prefix = p;
  s_scope_file = std::fopen(path, "w");
  s_scope_configured = s_scope_file ? 1 : 0;
  frames_quiet_update();
}

const char* innermost_routine() {
  return g_recomp_stack_top > 0 && g_recomp_stack[g_recomp_stack_top - 1] ? g_recomp_stack[g_recomp_stack_top - 1]
                                                                           : "?";
}

void scope_note(u8 bank, u16 addr, u16 value, int width) {
  if (!s_scope_open || !s_scope_file) return;
  if (!s_scope_wrote) {
    s_scope_wrote = true;
    std::fprintf(s_scope_file, "# CALL %d %s A=%04X X=%04X Y=%04X M=%d Xf=%d DB=%02X PB=%02X\n", s_scope_count,
                 s_scope_name, s_entry_a, s_entry_x, s_entry_y, s_entry_m, s_entry_xf, s_entry_db, s_entry_pb);
  }
  std::fprintf(s_scope_file, "%02X:%04X=%0*X w%d\n", bank, addr, width == 2 ? 4 : 2, width == 2 ? value : value & 0xFF,
               width);
}

// WRAM offset of a byte the bus writes, or -1 outside work RAM.
long wram_offset(u8 bank, u16 addr) {
  if (bank == 0x7E || bank == 0x7F) return ((long)(bank & 1) << 16) | addr;
  if (!(bank & 0x40) && addr < 0x2000) return addr;
  return -1;
}

// Direct-page cells are read through the bus as the guest would; the open-bus byte
// is put back so that logging leaves no trace in the emulation.
void write_state(FILE* f) {
  CpuState* c = &g_cpu;
  u8 open_bus = c->open_bus;
  auto b = [&](u16 off) { return (unsigned)cpu_read8(c, 0, (u16)(c->D + off)); };
  auto w = [&](u16 off) { return (unsigned)cpu_read16(c, 0, (u16)(c->D + off)); };
  std::fprintf(f,
               " A=%04X X=%04X Y=%04X S=%04X D=%04X DB=%02X M=%u Xf=%u IPC=%06X p34=%02X%04X p38=%04X p3C=%04X "
               "p3E=%04X p42=%02X p46=%02X p4A=%02X p4E=%02X p52=%02X p53=%02X p54=%04X p56=%02X p57=%02X",
               c->A, c->X, c->Y, c->S, c->D, c->DB, (unsigned)c->m, (unsigned)c->x, cpu_interp_pc() & 0xFFFFFF, b(0x36),
               w(0x34), w(0x38), w(0x3C), w(0x3E), b(0x42), b(0x46), b(0x4A), b(0x4E), b(0x52), b(0x53), w(0x54),
               b(0x56), b(0x57));
  c->open_bus = open_bus;
}

void scope_close() {
  s_scope_open = false;
  s_scope_frame = -1;
  s_scope_nested = 0;
  frames_quiet_update();
  if (!s_scope_wrote || !s_scope_file) return;
  std::fprintf(s_scope_file, "# EXIT %d A=%04X X=%04X Y=%04X M=%d Xf=%d DB=%02X\n", s_scope_count, g_cpu.A, g_cpu.X,
               g_cpu.Y, g_cpu.m ? 1 : 0, g_cpu.x ? 1 : 0, g_cpu.DB);
  s_scope_count++;
  std::fflush(s_scope_file);
}

[[noreturn]] void halt(u8 value, long offset, const char* func) {
  std::fprintf(stderr,
               "[wlog_addr] HALT: write of %02X to g_ram[%04lX] at frame=%u func=%s IPC=%06X -- exiting for "
               "post-mortem\n",
               value, offset, snes_frame_counter, func, cpu_interp_pc() & 0xFFFFFF);
  if (s_recent_dump) s_recent_dump(kWlogRecentDumpEntries, stderr);
  std::fflush(nullptr);
  RtlFatalExit(kWlogHaltExitStatus);
}

}  // namespace

// --- scoped logger

bool wlog_scope_available() {
  scope_configure();
  return s_scope_file && s_scope_count < s_scope_max;
}

// A scope already open (a compiled frame's, or an interpreted dispatch's) keeps its
// name and entry registers: an inner enter only nests, and its exit leaves the outer
// scope open.
void wlog_scope_enter(const char* name) {
  if (s_scope_open) {
    s_scope_nested++;
    return;
  }
  s_entry_a = g_cpu.A;
  s_entry_x = g_cpu.X;
  s_entry_y = g_cpu.Y;
  s_entry_m = g_cpu.m ? 1 : 0;
  s_entry_xf = g_cpu.x ? 1 : 0;
  s_entry_db = g_cpu.DB;
  s_entry_pb = g_cpu.PB;
  std::snprintf(s_scope_name, sizeof s_scope_name, "%s", name ? name : "?");
  s_scope_open = true;
  s_scope_wrote = false;
  s_scope_nested = 0;
  frames_quiet_update();
}

void wlog_scope_exit() {
  if (!s_scope_open) return;
  if (s_scope_nested > 0) {
    s_scope_nested--;
    return;
  }
  scope_close();
}

void wlog_frame_pushed(const char* name, int frame_index) {
  // A push at or below the scope's frame means that frame left the stack without a
  // pop (the guest scope was unwound): its scope ends here.
  if (s_scope_open && s_scope_frame >= 0 && frame_index <= s_scope_frame) scope_close();
  if (s_scope_open || !name || !wlog_scope_available()) return;
  if (std::strncmp(name, s_scope_prefix, std::strlen(s_scope_prefix)) != 0) return;
  wlog_scope_enter(name);
  s_scope_frame = frame_index;
}

// The frame that opened the scope ends it, also when an inner enter is still
// unmatched (a yield unwinding past it).
void wlog_frame_popped(int frame_index) {
  if (s_scope_open && frame_index >= 0 && frame_index <= s_scope_frame) scope_close();
}

// --- address logger

void wlog_addr_lazy() {
  if (s_addr_enabled >= 0) return;
  s_addr_enabled = 0;
  if (const char* cap = std::getenv("OSTRELVANE_WLOG_ADDR_CAP")) s_addr_cap = std::strtoull(cap, nullptr, 0);
  s_addr_state = std::getenv("OSTRELVANE_WLOG_STATE") != nullptr;
  if (const char* h = std::getenv("OSTRELVANE_WLOG_ADDR_HALT")) {
    unsigned off = 0, min = 0;
    if (std::sscanf(h, "%x:%x", &off, &min) == 2) {
      s_halt_offset = (long)off;
      s_halt_min = min;
    }
  }
  const char* spec = std::getenv("OSTRELVANE_WLOG_ADDR");
  if (!spec) return;
  unsigned lo = 0, hi = 0;
  char path[512];
  int end = 0;
  if (std::sscanf(spec, "%x:%x:%511[^\n]%n", &lo, &hi, path, &end) != 3) return;
  // A path the buffer would cut short (or one broken by a line feed) names another
  // file: refused.
  if (spec[end] != 0) {
    std::fprintf(stderr, "[wlog_addr] output path too long or malformed; address logger off\n");
    return;
  }
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  std::setvbuf(f, nullptr, _IONBF, 0);
  s_addr_file = f;
  s_addr_lo = lo & 0xFFFF;
  s_addr_hi = hi & 0xFFFF;
  s_addr_enabled = 1;
}

void wlog_addr_note_via(u8 bank, u16 addr, u16 value, int width, const char* via) {
  wlog_addr_lazy();
  if (s_addr_enabled != 1) return;
  if (addr < s_addr_lo || addr > s_addr_hi || s_addr_lines >= s_addr_cap) return;
  s_addr_lines++;
  const char* func = innermost_routine();
  FILE* f = s_addr_file;
  std::fprintf(f, "f%-6u %02X:%04X=%0*X w%d %s%s%s", snes_frame_counter, bank, addr, width == 2 ? 4 : 2,
               width == 2 ? value : value & 0xFF, width, func, via ? " via=" : "", via ? via : "");
  if (s_addr_state) write_state(f);
  std::fputc('\n', f);
  if (s_halt_offset < 0) return;
  for (int i = 0; i < (width == 2 ? 2 : 1); i++) {
    u8 byte = (u8)(value >> (8 * i));
    if (wram_offset(bank, (u16)(addr + i)) == s_halt_offset && byte >= s_halt_min) halt(byte, s_halt_offset, func);
  }
}

void wlog_addr_note_direct(u32 wram_offset_value, u8 value, const char* via) {
  wram_offset_value &= kWramSize - 1;
  wlog_addr_note_via(wram_offset_value >= 0x10000 ? 0x7F : 0x7E, (u16)wram_offset_value, value, 1, via);
}

void wlog_bus_write(u8 bank, u16 addr, u16 value, int width) {
  if (s_scope_open) scope_note(bank, addr, value, width);
  wlog_addr_note_via(bank, addr, value, width, nullptr);
}

void wlog_set_recent_dump_hook(WlogRecentDumpHook hook) { s_recent_dump = hook; }

bool wlog_install() {
  const char* scoped = std::getenv("OSTRELVANE_WLOG");
  bool on = (scoped && *scoped) || std::getenv("OSTRELVANE_WLOG_ADDR") != nullptr;
  if (!on) return false;
  cpu_set_write_logger(wlog_bus_write);
  snes_set_wram_write_log_hook(wlog_addr_note_direct);
  return true;
}

void wlog_forget_for_tests() {
  if (s_scope_file) std::fclose(s_scope_file);
  if (s_addr_file) std::fclose(s_addr_file);
  s_scope_file = s_addr_file = nullptr;
  s_scope_configured = -1;
  s_scope_max = kWlogDefaultMaxScopes;
  s_scope_count = 0;
  s_scope_prefix = "vram_payload_handler_M";
  s_scope_open = s_scope_wrote = false;
  s_scope_frame = -1;
  s_scope_nested = 0;
  frames_quiet_update();
  s_addr_enabled = -1;
  s_addr_lo = 0xFFFF;
  s_addr_hi = 0;
  s_addr_lines = 0;
  s_addr_cap = kWlogDefaultLineCap;
  s_addr_state = false;
  s_halt_offset = -1;
  s_halt_min = 0;
  s_recent_dump = nullptr;
}
