// Desktop start-up and shutdown, in their fixed order.
#include "host/startup/desktop_main.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/tier2_capture.h"
#include "host/loop/audio_out.h"
#include "host/diag/audio_trace.h"
#include "host/startup/battery_save.h"
#include "host/startup/cmdline.h"
#include "hostbase/config.h"
#include "host/diag/crash_handler.h"
#include "base/digest.h"
#include "host/diag/post_mortem.h"
#include "host/diag/ppudma_trace.h"
#include "host/diag/frame_dump.h"
#include "hostbase/host_report.h"
#include "host/settings/input.h"
#include "host/settings/input_script.h"
#include "host/diag/state_dump.h"
#include "hostbase/keybinds.h"
#include "host/loop/host_services.h"
#include "snes/cart.h"
#include "host/settings/input.h"
#include "host/settings/input_script.h"
#include "host/loop/main_loop.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "host/loop/present_step.h"
#include "hostbase/rom_identity.h"
#include "host/startup/rom_resolve.h"
#include "host/diag/state_dump.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "platform/paths.h"
#include "platform/stderr_hold.h"
#include "present/features/state_browser.h"
#include "present/features/osd.h"
#include "present/features/rewind.h"
#include "present/features/runahead.h"
#include "present/renderer.h"
#include "present/gl/gl_presenter.h"
#include "present/sdl/sdl_presenter.h"
#include "guest/cpu_bus.h"
#include "runtime/frame.h"
#include "guest/apu_sync.h"
#include "runtime/game.h"
#include "runtime/rom_file.h"
#include "runtime/save_slots.h"
#include "runtime/savestate.h"
#include "snes/msu1.h"
#include "snes/snes.h"

RendererFuncs g_renderer_funcs = {};

namespace {

char s_launcher_title[160];
char s_rom_fallback_label[160];
std::vector<RomRevision> s_rom_catalog;
bool s_rom_identity_ok = false;
bool s_mods_ready = false;
char s_rom_path[1024];
char s_stdout_buffer[4096];
char s_stderr_buffer[4096];

const char kDefaultRomHint[] =
    "Headered (.smc) and headerless (.sfc) copies of the right dump both work; renaming a file does not change which "
    "dump it is.";

bool empty(const char* s) { return !s || !*s; }

// The whole file; false when it cannot be read or is empty.
bool read_whole_file(const char* path, std::vector<u8>* out) {
  size_t length = 0;
  u8* bytes = ReadWholeFileChecked(path, &length, nullptr);
  if (!bytes) return false;
  out->assign(bytes, bytes + length);
  std::free(bytes);
  return length != 0;
}

void build_rom_catalog(const GameHost* host) {
  s_rom_catalog.clear();
  const int count = host->rom_revisions && host->rom_revision_count > 0 ? host->rom_revision_count : 0;
  for (int i = 0; i < count; i++) s_rom_catalog.push_back(host->rom_revisions[i]);
  if (host->rom_sha256 && std::strlen(host->rom_sha256) == 64 &&
      snes_rom_revision_find_sha256(s_rom_catalog.data(), (int)s_rom_catalog.size(), host->rom_sha256) < 0) {
    if (!empty(host->revision_label))
      std::snprintf(s_rom_fallback_label, sizeof s_rom_fallback_label, "%s (%s)", host->display_name,
                    host->revision_label);
    else
      std::snprintf(s_rom_fallback_label, sizeof s_rom_fallback_label, "%s", host->display_name);
    RomRevision row = {};
    row.label = s_rom_fallback_label;
    row.sha256_hex = host->rom_sha256;
    row.crc32_hex = host->rom_crc32;
    s_rom_catalog.push_back(row);
  }
  snes_mod_runtime_set_rom_catalog_c(s_rom_catalog.data(), (int)s_rom_catalog.size());
}

void print_usage_line(const char* program) { ostrelvane_host_args_usage(program, nullptr); }

void start_mod_runtime(const GameHost* host, const HostArgs& args, const char* rom_sha256) {
  char root[1024];
  bool have_root = true;
  if (args.config_path) std::snprintf(root, sizeof root, "mods/preloaded");
  else have_root = ostrelvane_data_dir_path("mods/preloaded", root, sizeof root) != 0;
  if (!have_root) return;
  s_mods_ready = snes_mod_runtime_initialize_c(root, host->game_id, rom_sha256);
  if (!s_mods_ready) std::fprintf(stderr, "mods: unavailable: %s\n", snes_mod_runtime_last_error_c());
}

// Refuses the ROM the player chose: one line on stderr and the same in a box.
int refuse_rom(const char* path, const char* why) {
  char text[1400];
  std::snprintf(text, sizeof text, "%s cannot be played: %s.", path, why);
  host_report_breadcrumb("rom refused: %s", why);
  std::fprintf(stderr, "ROM refused: %s\n", text);
  std::fflush(stderr);
  host_show_message_box(false, g_window_title, text);
  return 1;
}

// Prints one of the mod runtime's reports, each of its lines after "mods: ".
void print_mod_lines(unsigned (*report)(char*, unsigned)) {
  std::vector<char> text(report(nullptr, 0) + 1);
  report(text.data(), (unsigned)text.size());
  for (const char* line = text.data(); *line;) {
    const char* end = std::strchr(line, '\n');
    if (!end) end = line + std::strlen(line);
    std::fprintf(stderr, "mods: %.*s\n", (int)(end - line), line);
    line = *end ? end + 1 : end;
  }
}

// SHA-256 of a ROM image, without a copier header; and in lower-case hex.
void rom_image_digest(const std::vector<u8>& bytes, u8 out[32]) {
  const size_t skip = snes_rom_copier_header_size(bytes.size());
  sha256_compute(bytes.data() + skip, bytes.size() - skip, out);
}

void rom_image_sha256(const std::vector<u8>& bytes, char out[65]) {
  u8 digest[32];
  rom_image_digest(bytes, digest);
  digest_hex(digest, 32, out);
}

}  // namespace

void host_keymap_dump() {
  struct Probe {
    u32 key;
    const char* name;
  };
  static const Probe kProbes[12] = {{SDLK_KP_PLUS, "Keypad +"}, {SDLK_KP_MINUS, "Keypad -"}, {SDLK_F11, "F11"},
                                    {SDLK_F12, "F12"},         {SDLK_f, "f"},              {SDLK_p, "p"},
                                    {SDLK_EQUALS, "="},        {SDLK_MINUS, "-"},          {SDLK_F7, "F7"},
                                    {SDLK_F8, "F8"},           {SDLK_r, "r"},              {SDLK_l, "l"}};
  struct Mod {
    u16 mod;
    const char* prefix;
  };
  static const Mod kMods[3] = {{0, ""}, {KMOD_LSHIFT, "Shift+"}, {KMOD_LCTRL, "Ctrl+"}};
  struct Command {
    u16 id;
    const char* name;
  };
  static const Command kCommands[9] = {{kCmdVolumeUp, "VolumeUp"},       {kCmdVolumeDown, "VolumeDown"},
                                       {kCmdSaveStateMenu, "SaveStateMenu"}, {kCmdRewind, "Rewind"},
                                       {kCmdScreenshot, "Screenshot"},   {kCmdDisplayPerf, "DisplayPerf"},
                                       {kCmdPause, "Pause"},             {kCmdReset, "Reset"},
                                       {kCmdOpenLauncher, "OpenLauncher"}};
  for (const Command& c : kCommands) {
    char found[48] = "(unbound among the probed keys)";
    for (const Probe& p : kProbes)
      for (const Mod& m : kMods)
        if (FindCmdForSdlKey(p.key, m.mod) == c.id) std::snprintf(found, sizeof found, "%s%s", m.prefix, p.name);
    std::fprintf(stderr, "[keymap] %s = %s\n", c.name, found);
  }
}

i32 host_clamp_audio_freq(i32 f) { return f < 11025 || f > 48000 ? 44100 : f; }
i32 host_clamp_audio_samples(i32 s) { return s <= 0 || (s & (s - 1)) != 0 ? 2048 : s; }
i32 host_clamp_audio_channels(i32 c) { return c == 1 || c == 2 ? c : 2; }
u8 host_window_scale_setting(i32 scale) { return scale == 0 ? 2 : scale > 10 ? 10 : (u8)scale; }
i32 host_clamp_volume(i32 v) { return v < 0 ? 0 : v > 100 ? 100 : v; }

void host_window_title(const GameHost* host, char* out, size_t size) {
  if (!empty(host->window_title)) std::snprintf(out, size, "%s", host->window_title);
  else std::snprintf(out, size, "%s (Recompiled)", host->display_name);
}

void host_launcher_title(const GameHost* host, char* out, size_t size) {
  if (!empty(host->launcher_title)) std::snprintf(out, size, "%s", host->launcher_title);
  else std::snprintf(out, size, "%s — Launcher", host->display_name);
}

bool host_rom_identity_ok(const GameHost* host) {
  return snes_rom_hex_digest_valid(host->rom_sha256, 64) && snes_rom_hex_digest_valid(host->rom_crc32, 8);
}

bool host_debug_port_valid(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 0);
  return end != text && *end == '\0' && v >= 1 && v <= 65535;
}

int ostrelvane_desktop_main(const GameHost* host, int argc, char** argv) {
  host_install_die_message_box();
  host_install_present_calls();
  // 1-3: descriptor, titles, rates and sizes.
  if (!host || !host->game_info || !host->display_name) {
    std::fprintf(stderr, "ostrelvane_desktop_main: descriptor needs display_name and game_info\n");
    std::fflush(stderr);
    return 2;
  }
  g_game = host;
  // The traces and breadcrumbs the console, the runtime and the engine report to.
  audio_trace_install_hooks();
  ppudma_install_hooks();
  host_report_install_hooks();
  host_window_title(host, g_window_title, sizeof g_window_title);
  host_launcher_title(host, s_launcher_title, sizeof s_launcher_title);
  g_simulation_hz = host->simulation_hz > 0 ? host->simulation_hz : kHostDefaultSimulationHz;
  g_snes_width = host->frame_width > 0 ? host->frame_width : kHostDefaultFrameWidth;
  g_snes_height = host->frame_height > 0 ? host->frame_height : kHostDefaultFrameHeight;
  ostrelvane_opengl_set_viewport(host->viewport);

  // 4: crash handling and output buffering. Every path that ends the process
  // flushes both streams first.
  host_install_abort_handler();
  host_install_exception_filter();
  std::setvbuf(stdout, s_stdout_buffer, _IOFBF, sizeof s_stdout_buffer);
  std::setvbuf(stderr, s_stderr_buffer, _IOFBF, sizeof s_stderr_buffer);
  host_report_init(host->display_name, host->version ? host->version : "dev");

  // 5: arguments.
  const char* program = argc > 0 && argv && argv[0] ? argv[0] : nullptr;
  HostArgs args;
  if (!ostrelvane_host_args_parse(&argc, &argv, &args)) return 2;
  if (args.help) {
    ostrelvane_host_args_usage_to(stdout, program, host->usage_keys);
    std::fflush(stdout);
    return 0;
  }
  if (!ostrelvane_host_args_reject_unknown(argc, argv, nullptr, nullptr)) return 2;
  // An input script that cannot be read or parsed is a bad command line.
  if (args.script_path && !LoadScript(args.script_path)) {
    std::fprintf(stderr, "--script %s: not a usable input script\n", args.script_path);
    std::fflush(stderr);
    return 2;
  }
  // A run starts here: from now on every end leaves the post-mortem report
  // (asking for the usage or a bad command line is not a run).
  host_install_post_mortem_atexit();

  // 6: working directory. Typed paths stay relative to the folder the player
  // started from; the program's own files go to the executable's folder when
  // it can be written, else to the working directory settled here.
  {
    std::error_code ec;
    const std::string started = std::filesystem::current_path(ec).string();
    ostrelvane_set_start_dir(ec ? nullptr : started.c_str());
  }
  char exe_path[1024];
  const char* program_file = ostrelvane_exe_path(exe_path, sizeof exe_path) ? exe_path : program;
  if (!args.config_path) {
    const int anchored = ostrelvane_anchor_to_exe_dir();
    if (!anchored) SwitchDirectory();
    EnsureConfigIniNextToExe(program_file);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    host_report_breadcrumb("config dir anchored: %s (exe-dir anchor: %s)", ec ? "(unknown)" : cwd.c_str(),
                           anchored ? "ok" : "declined");
  }
  {
    char exe_dir[1024];
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (ostrelvane_exe_dir_path("", exe_dir, sizeof exe_dir) && ostrelvane_dir_writable(exe_dir))
      ostrelvane_set_data_dir(exe_dir);
    else if (!ec)
      ostrelvane_set_data_dir(cwd.c_str());
  }

  // The run before may have ended without a word (killed): say so once.
  host_run_marker_begin();

  // 7-9: settings.
  if (host->state_menu_keys) ConfigUseStateMenuDefaults();
  if (host->in_game_launcher) ConfigUseInGameLauncherDefaults();
  ConfigSetPadSeats(host_pad_seats(host->pad_seats));
  ParseConfigFile(args.config_path);
  g_active_config_file = args.config_path;
  if (host->rewind_keys) ConfigEnableRewindKeys();
  if (host->after_config) host->after_config();
  g_config.volume = host_clamp_volume(g_config.volume);
  g_sdl_audio_mixer_volume = host_audio_mixer_volume(g_config.volume);

  // 10: the key-map dump.
  if (HostGetenv("KEYMAP_DUMP")) host_keymap_dump();

  // 11-14: migrations, the settings breadcrumb, pad gestures, tier-2 capture.
  if (ConfigKeyMapMigrated()) {
    host_report_breadcrumb(
        "config: VolumeUp/VolumeDown moved from Shift+= / Shift+- to Keypad + / Keypad - (rewriting config.ini)");
    WriteConfigFile(args.config_path);
  }
  if (ConfigDeadzoneMigrated()) {
    host_report_breadcrumb(
        "config: GamepadDeadzone moved from the former default 10000 (30%%) to %d (10%%) (rewriting config.ini)", 3277);
    WriteConfigFile(args.config_path);
  }
  host_report_breadcrumb("config parsed: output=%d new_renderer=%d scale=%d fullscreen=%d audio=%d freq=%d samples=%d",
                         g_config.output_method, g_config.new_renderer, g_config.window_scale, g_config.fullscreen,
                         g_config.enable_audio, g_config.audio_freq, g_config.audio_samples);
  PadGestureConfigure(&g_rewind_gesture, g_config.rewind_gesture, "Select+R3", "rewind", "RewindGesture");
  if (host->in_game_launcher)
    PadGestureConfigure(&g_launcher_gesture, g_config.launcher_gesture, "Select+L3", "launcher", "LauncherGesture");
  tier2_capture_configure(args.expose_coverage_mod ? true : g_config.expose_coverage_setting,
                          g_config.coverage_capture_setting, args.coverage_capture);

  // 15-17: ROM catalogue, mod runtime, identity flag.
  build_rom_catalog(host);
  // Mods target the supported image; a build that does not know its digest
  // lets them target the image the player picks, once it is resolved below.
  const bool mods_target_known = snes_rom_hex_digest_valid(host->rom_sha256, 64);
  if (!empty(host->game_id) && mods_target_known) start_mod_runtime(host, args, host->rom_sha256);
  s_rom_identity_ok = host_rom_identity_ok(host);

  // 18-19: the ROM.
  const char* candidate = nullptr;
  char default_rom[1024];
  if (!empty(args.rom_path)) {
    candidate = args.rom_path;
  } else if (!empty(host->rom_file_name)) {
    if (ostrelvane_exe_dir_path(host->rom_file_name, default_rom, sizeof default_rom) &&
        ostrelvane_rom_is_readable(default_rom))
      candidate = default_rom;
    else if (ostrelvane_rom_is_readable(host->rom_file_name))
      candidate = host->rom_file_name;
  }
  const char* resolve_args[2] = {program ? program : "ostrelvane", candidate};
  RomIdentityRequest request = {};
  request.expected_sha256 = s_rom_identity_ok ? host->rom_sha256 : nullptr;
  request.revisions = s_rom_catalog.data();
  request.revision_count = (i32)s_rom_catalog.size();
  request.game_name = host->display_name;
  request.note = empty(host->rom_hint) ? kDefaultRomHint : host->rom_hint;
  // A named ROM that is not there is one line, not a usage text or a crash.
  if (!empty(args.rom_path)) {
    char problem[1200];
    if (ostrelvane_rom_problem(args.rom_path, problem, sizeof problem)) {
      std::fprintf(stderr, "%s\n", problem);
      // Started from a desktop there is no terminal to read that on.
      host_show_message_box(false, g_window_title, problem);
      return 1;
    }
  }
  if (!s_rom_identity_ok && !host->identify_rom)
    std::fprintf(stderr,
                 "[Launcher] This build has no identity digests for %s; the ROM is not checked against the "
                 "supported dump.\n",
                 host->display_name);
  if (!ostrelvane_launcher_resolve_rom_identity(candidate ? 2 : 1, resolve_args, s_rom_path, sizeof s_rom_path,
                                                &request)) {
    print_usage_line(program);
    std::fprintf(stderr, "\nYou must legally own a copy of %s.\n", host->display_name);
    return 1;
  }
  host_report_breadcrumb("rom resolved: %s", s_rom_path);
  // The title says which image this is (one line) and settles its contract for
  // the session before any package is checked against it.
  bool contract_image = false;
  {
    // The image is read once here for both: the title's identity and the packages' target.
    std::vector<u8> image;
    const bool have_image = read_whole_file(s_rom_path, &image);
    contract_image =
        have_image && host->identify_rom && host->identify_rom(image.data(), (u32)image.size()) != 0;
    if (!empty(host->game_id)) {
      // Packages are checked against the image in use: a build that does not know
      // the supported image's digest, or a player who continued with another
      // image, starts the catalogue again for the image picked.
      char digest[65];
      if (!have_image) {
        if (!mods_target_known) std::fprintf(stderr, "mods: unavailable: cannot read %s\n", s_rom_path);
      } else {
        rom_image_sha256(image, digest);
        if (!mods_target_known || !snes_rom_hex_digest_equal(digest, host->rom_sha256))
          start_mod_runtime(host, args, digest);
      }
    }
  }
  if (s_mods_ready) snes_mod_runtime_set_contract_image_c(contract_image ? 1 : 0);

  // 20-25: mod plan, debug port, seats, margins, window and audio settings.
  // There is no launcher to resolve a refused plan in: what cannot run is
  // switched off (and saved so), one line each, and the game starts.
  if (s_mods_ready && snes_mod_runtime_switch_off_refused_c() > 0) print_mod_lines(snes_mod_runtime_switched_off_c);
  if (s_mods_ready && !snes_mod_runtime_commit_c(s_rom_path)) {
    std::fprintf(stderr, "mods: plan rejected: %s\n", snes_mod_runtime_last_error_c());
    print_mod_lines(snes_mod_runtime_plan_problems_c);
    return 1;
  }
  if (s_mods_ready) {
    print_mod_lines(snes_mod_runtime_enabled_packages_c);
    print_mod_lines(snes_mod_runtime_waiting_packages_c);
  }
  InputMarkSeatsUnassigned();
  if (const char* port = std::getenv("OSTRELVANE_DEBUG_PORT"); port && *port && !host_debug_port_valid(port))
    std::fprintf(stderr, "[main] Ignoring invalid OSTRELVANE_DEBUG_PORT='%s'\n", port);
  g_ws_extra = host_widescreen_margin(host, g_snes_width);
  g_ws_active = g_ws_extra != 0;
  g_ppu_render_flags = (g_config.new_renderer ? 1u : 0u) + 8u * (g_config.no_sprite_limits ? 1u : 0u);
  if (HostGetenvLong("HIDDEN_WINDOW", 0) != 0) {
    g_config.fullscreen = 0;
    g_win_flags |= kHostWindowHidden;
    host_report_breadcrumb("diagnostic hidden window: fullscreen disabled");
  }
  if (g_config.fullscreen == 1 || g_config.fullscreen == 2) g_win_flags |= kHostWindowFullscreen;
  g_current_window_scale = host_window_scale_setting(g_config.window_scale);
  g_config.audio_freq = (u16)host_clamp_audio_freq(g_config.audio_freq);
  g_config.audio_channels = (u8)host_clamp_audio_channels(g_config.audio_channels);
  g_config.audio_samples = (u16)host_clamp_audio_samples(g_config.audio_samples);

  // 26: SDL.
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_SetMainReady();
  // Sound starts on its own below: a sound driver that cannot start leaves a
  // silent game, not an ended one.
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    host_report_breadcrumb("SDL_Init FAILED: %s", SDL_GetError());
    std::printf("Failed to init SDL: %s\n", SDL_GetError());
    return 1;
  }
  {
    // Sound starts on its own later and names its driver then.
    const char* video = SDL_GetCurrentVideoDriver();
    host_report_breadcrumb("SDL init ok: video=%s", video ? video : "(none)");
    host_report_note_sdl_drivers();
    // Without a display SDL falls back to drivers that show nothing: the game
    // would run unseen until killed. Only a driver the player names is kept.
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (video && (std::strcmp(video, "offscreen") == 0 || std::strcmp(video, "dummy") == 0) && empty(asked)) {
      std::printf("no display: SDL found no screen to open a window on (only its '%s' video driver); start the game "
                  "from a desktop session, or set SDL_VIDEODRIVER to choose a driver\n",
                  video);
      return 1;
    }
  }

  // 27-29: key bindings, window size, presenter.
  {
    // keybinds.ini lives in the data folder (the name's folder part is used).
    char folder[1024];
    keybinds_init(ostrelvane_data_dir_path("", folder, sizeof folder) ? folder : program_file);
  }
  int win_w, win_h;
  if (g_config.window_size_w != 0 && g_config.window_size_h != 0) {
    win_w = g_config.window_size_w;
    win_h = g_config.window_size_h;
  } else {
    win_w = host_base_window_width(host, host_title_frame_width(host, g_snes_width)) * g_current_window_scale;
    win_h = host_base_window_height(host) * g_current_window_scale;
  }
  RendererApply(RendererChoice());
  if (host->renderer_factory && host->renderer_factory(g_config.renderer, &g_renderer_funcs)) {
    g_config.output_method = 0;
  } else if (g_config.output_method == 2) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    g_win_flags |= kHostWindowOpenGL;
    ostrelvane_opengl_set_vsync(VSyncInterval());
    OpenGLRenderer_Create(&g_renderer_funcs);
  } else {
    g_renderer_funcs = kSdlRendererFuncs;
  }

  // 30: the ROM and the console.
  // A file that is no cartridge image is an ordinary refusal, not a crash: one
  // line and a box naming the file and why, status 1, nothing remembered.
  std::vector<u8> rom;
  {
    char why[256];
    const char* problem = !read_whole_file(s_rom_path, &rom) ? "it cannot be read"
                                                             : cart_image_problem(rom.data(), (u32)rom.size(), why,
                                                                                  sizeof why);
    if (problem) return refuse_rom(s_rom_path, problem);
  }
  host_report_breadcrumb("rom loaded: %u bytes", (u32)rom.size());
  if (host->on_rom) host->on_rom(rom.data(), (u32)rom.size());
  RtlRegisterGame(host->game_info);
  msu1_set_rom_path(s_rom_path);
  Snes* snes = SnesInit(rom.data(), (u32)rom.size());
  host_report_breadcrumb("SnesInit: %s", snes ? "ok" : "FAILED");
  if (!snes) return refuse_rom(s_rom_path, "the console could not be set up with it (the line above says why)");
  // Remembered only now that the image has loaded.
  ostrelvane_rom_cache_write(s_rom_path);
  if (host->game_info->driver_reset) host->game_info->driver_reset();

  // 31-33: plugins, run-ahead, the window and the presenter.
  if (s_mods_ready) snes_mod_runtime_activate_plugins_c();
  snes_runahead_set_frames(g_config.run_ahead);
  snes_runahead_configure();
  g_window = SDL_CreateWindow(g_window_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, win_w, win_h,
                              g_win_flags);
  if (!g_window && g_config.output_method == 2) {
    g_win_flags &= ~kHostWindowOpenGL;
    g_config.output_method = 0;
    g_renderer_funcs = kSdlRendererFuncs;
    g_window = SDL_CreateWindow(g_window_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, win_w, win_h,
                                g_win_flags);
  }
  if (!g_window) {
    host_report_breadcrumb("SDL_CreateWindow FAILED: %s", SDL_GetError());
    std::printf("Failed to create window: %s\n", SDL_GetError());
    return 1;
  }
  host_install_hit_test(g_window);
  host_report_breadcrumb("window created: %dx%d flags=0x%x", win_w, win_h, g_win_flags);
  if (!g_renderer_funcs.Init || !g_renderer_funcs.Init(g_window)) {
    if (g_config.output_method != 2) {
      host_report_breadcrumb("renderer init FAILED (output_method=%d)", g_config.output_method);
      return 1;
    }
    host_report_breadcrumb("desktop GL unavailable; native SDL presentation");
    SDL_DestroyWindow(g_window);
    g_win_flags &= ~kHostWindowOpenGL;
    g_window = SDL_CreateWindow(g_window_title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, win_w, win_h,
                                g_win_flags);
    g_config.output_method = 0;
    g_renderer_funcs = kSdlRendererFuncs;
    if (!g_window || !SdlRenderer_Init(g_window)) return 1;
    host_install_hit_test(g_window);
  }
  host_report_breadcrumb("renderer initialized: %s",
                         g_config.output_method == 2 ? "opengl" : g_config.output_method == 1 ? "sdl-software" : "sdl");

  // 34-36: the audio lock exists for the whole process; the SPC player; audio.
  if (host->spc_player_factory) {
    if (void* player = host->spc_player_factory()) {
      typedef void (*ResetFn)(void*);
      ResetFn reset = ((ResetFn*)player)[2];
      if (reset) reset(player);
      host_report_breadcrumb("SPC player initialized");
    }
  }
  bool sound_started = false;
  if (g_config.enable_audio) {
    PlatformStderrHold hold;
    platform_stderr_hold(&hold);
    sound_started = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    platform_stderr_release(&hold, sound_started);
    if (!sound_started)
      host_report_breadcrumb("sound could not start (%s); the game runs without sound (EnableAudio = 0 in "
                             "config.ini skips the device)",
                             SDL_GetError());
  }
  if (sound_started) {
    const char* driver = SDL_GetCurrentAudioDriver();
    host_report_breadcrumb("sound driver: %s", driver ? driver : "(none)");
    host_report_note_sdl_drivers();
    const int devices = SDL_GetNumAudioDevices(0);
    host_report_breadcrumb("audio outputs: %d device(s)", devices);
    for (int i = 0; i < devices && i < 8; i++) host_report_breadcrumb("audio output[%d]: %s", i, SDL_GetAudioDeviceName(i, 0));
    // A console game without sound is still playable: a device that cannot be
    // opened is one line, and the run goes on as with EnableAudio = 0. What the
    // sound library prints about its failed probe is dropped; on success it is
    // replayed.
    const char* error = "";
    PlatformStderrHold hold;
    platform_stderr_hold(&hold);
    const bool opened = host_audio_open(g_config.audio_freq, g_config.audio_samples, &error);
    platform_stderr_release(&hold, opened);
    if (!opened)
      host_report_breadcrumb("audio device open FAILED: %s; the game runs without sound (EnableAudio = 0 in "
                             "config.ini skips the device)",
                             error);
  } else if (!g_config.enable_audio) {
    host_report_breadcrumb("audio disabled in config");
  }

  // 37-44: frame buffer, saves, pads, autosave, resume state, script, rewind.
  PreparePpuFrame();
  // Savestate files record the image that made them; another image's are refused.
  u8 image_digest[32];
  rom_image_digest(rom, image_digest);
  RtlSetSnapshotImageDigest(image_digest);
  if (args.save_root) {
    RtlSetSaveRoot(args.save_root);
    platform_make_dirs(args.save_root);
    host_report_breadcrumb("save root: %s", args.save_root);
  }
  platform_make_dirs("saves");
  // The battery RAM file is this image's: another image's is set aside first.
  bool battery_saved = true;
  if (g_sram && g_sram_size > 0) {
    char image_hex[65];
    digest_hex(image_digest, 32, image_hex);
    RtlEnsureSaveDir();
    battery_saved = host_battery_save_claim(RtlSaveRoot(), image_hex);
  }
  if (battery_saved) RtlReadSram();
  OverlaySelftestPadAttach();
  OpenAllGamepads();
  // An autosave this image cannot load is set aside before quitting writes one.
  bool autosave_writable = true;
  if (g_config.autosave) {
    LoadStateSlot(kAutosaveSlot);
    autosave_writable = RtlSetAsideUnloadableSlot(kAutosaveSlot, nullptr, 0);
  }
  if (args.resume_state_path) {
    // The file stays after a successful load too: it is the player's savestate.
    if (RtlLoadSnapshot(args.resume_state_path)) {
      if (host->on_reset) host->on_reset();
      g_reset_clock = true;
      ResetAudioTimeline();
      host_report_breadcrumb("resume state %s: %s", "loaded", args.resume_state_path);
    } else {
      host_report_breadcrumb("resume state %s: %s", "FAILED to load (kept)", args.resume_state_path);
    }
  }
  if (args.framedump_dir) FrameDump_Init(args.framedump_dir);
  if (host->rewind_keys)
    snes_rewind_set_defaults(g_config.rewind_enabled, g_config.rewind_depth, g_config.rewind_interval);
  RtlEnableExtendedFrameTiming();

  // 45: the loop.
  HostLoop loop;
  if (args.paused) {
    g_paused = true;
    host_report_breadcrumb("starting paused (--paused)");
  }
  host_main_loop_prepare(&loop);
  host_main_loop_run(&loop);

  // Shutdown, in order.
  host_main_loop_finish(&loop);
  if (g_config.autosave && autosave_writable) RtlSaveLoad(1, kAutosaveSlot);
  if (g_config_dirty) WriteConfigFile(g_active_config_file);
  if (battery_saved && !RtlWriteSram()) host_report_breadcrumb("battery RAM could not be written");
  snes_rewind_shutdown();
  snes_runahead_shutdown();
  if (host->shutdown) host->shutdown();
  host_audio_close();
  if (g_renderer_funcs.Destroy) g_renderer_funcs.Destroy();
  host_hd_release();
  SDL_DestroyWindow(g_window);
  g_window = nullptr;
  SDL_Quit();
  if (g_relaunch.requested) {
    const std::vector<std::string> again = host_relaunch_arguments(g_relaunch, g_active_config_file);
    std::vector<const char*> v;
    for (const std::string& a : again) v.push_back(a.c_str());
    if (ostrelvane_host_relaunch((int)v.size(), v.data())) {
      host_report_breadcrumb("in-game launcher: restarted");
    } else {
      host_report_breadcrumb("in-game launcher: restart FAILED; start the game again");
      std::fflush(stdout);
      std::fflush(stderr);
      return 1;
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return g_script_failed ? 3 : 0;
}
