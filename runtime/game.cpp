// Game registration, console set-up and reset, and the pad words. SnesInit builds
// the one console around g_ram and installs the runtime's hooks in it; RtlReset is
// the console reset of the host's reset command and of input scripts.
#include "runtime/game.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/native_coverage.h"
#include "engine/wait_loops.h"
#include "engine/tier2_capture.h"
#include "engine/tier2_manifest.h"
#include "base/digest.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "guest/io_regs.h"
#include "runtime/mod_audio.h"
#include "runtime/rollback.h"
#include "guest/write_log.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/msu1.h"
#include "snes/ppu.h"
#include "snes/snes.h"

static char s_rom_sha256_hex[65];
static const char* s_rom_mapper = "unknown";
static const char* s_rom_program_id = "main";

// ---- registration ----

void RtlRegisterGame(const GameInfo* info) {
  g_rtl_game_info = info;
  RtlSetStateExtraBound(nullptr);
  tier2_capture_set_default_enabled(info && info->tier2_capture_default != 0);
  msu1_init();
}

const char* rtl_game_title() {
  const GameInfo* gi = g_rtl_game_info;
  return gi && gi->title_id ? gi->title_id : "unknown";
}

const char* rtl_rom_sha256_hex() { return s_rom_sha256_hex; }
const char* rtl_rom_mapper_name() { return s_rom_mapper; }
const char* rtl_rom_program_id() { return s_rom_program_id; }

// ---- hooks in the console ----

void rtl_snes_charge_master_cycles(Snes* snes, u64 cycles) {
  g_cpu.master_clock += cycles;
  if (snes) snes_sync_master_clock(snes, g_cpu.master_clock);
}

void snes_beam_probe_for_audio_trace(u16* line, u16* dot) {
  u16 l = g_snes ? g_snes->line : 0;
  u16 d = g_snes ? g_snes->dot : 0;
  if (line) *line = l;
  if (dot) *dot = d;
}

// ---- registers ----

void SnesEnterNativeMode() {
  Cpu* c = g_snes_cpu;
  if (!c) return;
  c->e = 0;
  c->sp = 0x01FF;
  c->dp = 0;
  c->i = 1;
  c->d = 0;
  c->xf = 0;
  c->mf = 0;
}

void rtl_cpu_reset_registers() {
  CpuState& c = g_cpu;
  c.e = 1;
  c.m = 1;
  c.x = 1;
  c.i = 1;
  c.d = 0;
  c.D = 0;
  c.DB = 0;
  c.PB = 0;
  c.S = (u16)(0x0100 | (c.S & 0xFF));
  c.X &= 0xFF;
  c.Y &= 0xFF;
  c.entry_kind = 0;
  c.P = cpu_state_pack_p(&c);
}

// ---- set-up ----

void rtl_write_tier2_coverage_manifest() { Tier2CoverageWriteDefaultManifest(rtl_game_title()); }

// Identity of the loaded ROM for tier-2 capture: its digest, the program module that
// runs it and the board.
static void record_rom_identity(const Cart* cart) {
  tier2_coverage_install();
  tier2_capture_set_checkpoint_hook(rtl_write_tier2_coverage_manifest);
  Tier2CoverageReset();
  u8 digest[32];
  sha256_compute(cart->rom, cart->romFileSize, digest);
  digest_hex(digest, 32, s_rom_sha256_hex);
  s_rom_mapper = cart_type_name(cart->type);
  // Only a module generated from this very ROM may run; otherwise the interpreter.
  const ProgramModule* module = snes_program_module_select_for_rom(cart->rom, cart->romFileSize);
  if (!module) module = snes_program_module_active();
  s_rom_program_id = module && module->id ? module->id : "main";
  tier2_capture_set_identity(s_rom_sha256_hex, s_rom_program_id, module && module->program_digest ? module->program_digest : "",
                             s_rom_mapper);
  tier2_capture_set_build_digest(module && module->build_digest ? module->build_digest : "");
}

static void install_console_hooks() {
  snes_set_master_clock_charge_hook(rtl_snes_charge_master_cycles);
  snes_set_wram_write_log_hook(wlog_addr_note_direct);
  snes_set_interp_time_flag(&g_interp_apu_driving);
  cpu_set_timing_hooks(snes_refresh_charge, rtl_apu_pace_check);
  rtl_apu_install_console_hooks();
  rtl_apu_set_engine_driving_flag(&g_interp_apu_driving);
  BridgeRuntimeServices services{};
  services.refresh_charge = snes_refresh_charge;
  bridge_set_runtime_services(&services);
  // Attribution of bus events to the instruction running, the wait-loop fast
  // paths, and the diagnostics that their switches turn on.
  cpu_set_interp_pc_source(&g_interp816_cur_pc);
  wait_loops_install();
  native_coverage_install();
  wlog_install();
}

// The console SnesInit built, owned here until the next SnesInit frees it. g_snes
// names the current console only: a caller that builds one of its own with
// snes_init takes g_snes over (and frees its own), which must neither orphan this
// one nor hand that caller's console to the next SnesInit to free.
static Snes* s_owned_console = nullptr;

Snes* SnesInit(const u8* rom, u32 rom_size) {
  // Once per process in the program; tests build a console per case.
  snes_free(s_owned_console);
  s_owned_console = nullptr;
  g_rom = nullptr;
  g_sram = nullptr;
  g_sram_size = 0;
  g_ostrelvane_last_hdmaen = 0;
  interp_bridge_guest_scope_unwind();
  interp_bridge_set_master_deadline(0);
  Snes* snes = snes_init(g_ram);
  if (!snes) {
    std::fprintf(stderr, "[snes] console could not be created\n");
    return nullptr;
  }
  s_owned_console = snes;
  install_console_hooks();
  cpu_state_init(&g_cpu, g_ram);
  cart_set_master_clock_source(snes->cart, &g_cpu.instruction_start);
  const GameInfo* gi = g_rtl_game_info;
  if (rom_size) {
    if (!rom || !snes_loadRom(snes, rom, rom_size)) {
      snes_free(snes);
      s_owned_console = nullptr;
      return nullptr;
    }
    g_rom = snes->cart->rom;
    record_rom_identity(snes->cart);
    if (gi && gi->init) gi->init();
    snes_reset(snes, true);
    rtl_reset_host_pacing();
    snes_set_master_clock(snes, g_cpu.master_clock);
    SnesEnterNativeMode();
  } else {
    Cart* cart = snes->cart;
    cart_load(cart, kCartUnknown, nullptr, 0, 2048);
    if (gi && gi->init) gi->init();
    ppu_reset(snes->ppu);
    if (snes->dma) dma_reset(snes->dma);
  }
  g_sram = snes->cart->ram;
  g_sram_size = snes->cart->ramSize > 0 ? (u32)snes->cart->ramSize : 0;
  return snes;
}

// ---- reset ----

void rtl_reset_host_pacing() {
  snes_frame_counter = 0;
  rtl_apu_reset_timeline();
  snes_mod_audio_stop_all();
  snes_refresh_state_set(0, g_cpu.master_clock);
}

void RtlReset(u32 flags) {
  g_rtl_state_generation++;
  rtl_reset_host_pacing();
  Snes* snes = g_snes;
  if (snes) {
    snes_reset(snes, true);
    snes_set_master_clock(snes, g_cpu.master_clock);
    SnesEnterNativeMode();
    ppu_reset(snes->ppu);
  }
  // The reset switched HDMA off; the last HDMAEN written before it no longer holds.
  g_ostrelvane_last_hdmaen = 0;
  rtl_cpu_reset_registers();
  // A reset abandons whatever run was in flight.
  interp_bridge_guest_scope_unwind();
  if (!(flags & kRtlResetKeepSram) && g_sram && g_sram_size) std::memset(g_sram, 0, g_sram_size);
  rtl_audio_reset_output_state();
  const GameInfo* gi = g_rtl_game_info;
  if (gi && gi->on_reset) gi->on_reset();
}

// ---- pads ----

u16 rtl_pad_filter(u32 buttons) {
  u32 b = buttons & 0x0FFF;
  if ((b & kPadUp) && (b & kPadDown)) b &= ~(u32)(kPadUp | kPadDown);
  if ((b & kPadLeft) && (b & kPadRight)) b &= ~(u32)(kPadLeft | kPadRight);
  return (u16)b;
}

void RtlSetPadState(int pad, u32 buttons) {
  if (pad < 0 || pad >= 8) return;
  u16 value = rtl_pad_filter(buttons);
  joypad_set_pad((u32)pad, value);
  if (g_snes && pad == 0) g_snes->input1 = value;
  if (g_snes && pad == 1) g_snes->input2 = value;
}

int RtlPlayerCount() { return (int)joypad_player_count(); }
u32 RtlGetPadState(int pad) { return pad < 0 || pad >= 8 ? 0 : joypad_get_pad((u32)pad); }
void RtlSetPadConnected(int pad, bool connected) {
  if (pad >= 0 && pad < 8) joypad_set_connected((u32)pad, connected);
}
bool RtlGetPadConnected(int pad) { return pad >= 0 && pad < 8 && joypad_get_connected((u32)pad); }
void RtlSetMultitap(int port, bool on) {
  if (port == 0 || port == 1) joypad_set_multitap((u32)port, on);
}
bool RtlGetMultitap(int port) { return (port == 0 || port == 1) && joypad_get_multitap((u32)port); }

// ---- ROM files ----

Snes* RtlLoadRomFile(const char* path) {
  if (!path || !*path) {
    std::fprintf(stderr, "[rom] no ROM file given\n");
    return nullptr;
  }
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "[rom] cannot open '%s': %s\n", path, std::strerror(errno));
    return nullptr;
  }
  std::vector<u8> data;
  u8 chunk[65536];
  size_t n;
  bool too_big = false;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (data.size() + n > (size_t)kCartMaxRomFile + 512) {
      too_big = true;
      break;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "[rom] cannot read '%s'\n", path);
    return nullptr;
  }
  if (too_big || data.size() < kCartMinRomFile) {
    std::fprintf(stderr, "[rom] '%s' is not a ROM image (%s)\n", path,
                 too_big ? "larger than 32 MiB" : "smaller than 32 KiB");
    return nullptr;
  }
  // A refused image has had its one line from the cartridge loader, saying why.
  return SnesInit(data.data(), (u32)data.size());
}
