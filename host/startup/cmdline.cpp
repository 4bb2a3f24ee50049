// Command-line parsing of the desktop program.
#include "host/startup/cmdline.h"

#include <cstdio>
#include <cstring>

#include "engine/tier2_capture.h"
#include "hostbase/workdir.h"

// Sorts the command line into HostArgs and leaves what it doesn't know for the caller.
// ostrelvane_host_args_parse takes out the options it recognises and the first bare word as the
// ROM, then closes the gaps in argv. ostrelvane_host_args_reject_unknown can then run over the
// remainder and report a leftover option. Both print the usage text through the same helpers, to
// which a program can add a block of its own.
const char kHostArgsOptionBlock[] =
    "  <rom>                 ROM to run. Optional: the last ROM that\n"
    "                        loaded (rom.cfg) or a file picker supplies\n"
    "                        one otherwise.\n"
    "  --rom <path>          the same thing under a flag, for callers\n"
    "                        that build a command line programmatically.\n"
    "  --no-launcher         boot straight into the game.\n"
    "  --launcher            accepted for the in-game launcher's restart;\n"
    "                        this program has no launcher window.\n"
    "  --config <path>       use this config.ini instead of anchoring to\n"
    "                        the executable's directory.\n"
    "  --expose-coverage-mod show the optional Coverage Capture mod.\n"
    "  --coverage-capture=on|off override capture for this run.\n"
    "  --paused              start paused; the Pause key runs the game.\n"
    "  --script <path>       run an input script.\n"
    "  --framedump <dir>     write frames to this directory.\n"
    "  --resume-state <path> load this save state before the first frame;\n"
    "                        the file is kept.\n"
    "  --save-root <dir>     read and write the battery-backed card here,\n"
    "                        not in saves/. A harness run wants its own:\n"
    "                        the card is part of the starting state.\n"
    "  --help, -h            this message.\n"
    "\n"
    "Shortcut keys are in config.ini ([KeyMap]) and pad buttons in its\n"
    "[GamepadMap]; the twelve console buttons of each player on the\n"
    "keyboard are in keybinds.ini beside the program.\n";

// The extra text is printed as it stands, so it must bring its own line ends.
void ostrelvane_host_args_usage_to(std::FILE* out, const char* program, const char* extra) {
  std::fprintf(out, "usage: %s [options] [<rom>]\n\n", program && *program ? program : "<game>");
  std::fputs(kHostArgsOptionBlock, out);
  if (extra && *extra) std::fputs(extra, out);
}

void ostrelvane_host_args_usage(const char* program, const char* extra) {
  ostrelvane_host_args_usage_to(stderr, program, extra);
}

// Returns 1 when no option is left and 0 after reporting the first one. Bare words and a lone "-"
// pass, and options a program handles itself must be removed before this call.
int ostrelvane_host_args_reject_unknown(int argc, char** argv, const char* program, const char* extra) {
  if (!argv) return 1;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a && a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "unknown option: %s\n\n", a);
      ostrelvane_host_args_usage(program ? program : argv[0], extra);
      return 0;
    }
  }
  return 1;
}

namespace {

// The options that take the next entry as their value, and where it goes.
struct PathOption {
  const char* name;
  // A pointer to member lets one loop serve the whole table, whichever field an option fills.
  const char* HostArgs::*field;
};
constexpr PathOption kPathOptions[] = {
    {"--rom", &HostArgs::rom_path},
    {"--config", &HostArgs::config_path},
    {"--script", &HostArgs::script_path},
    {"--framedump", &HostArgs::framedump_dir},
    {"--resume-state", &HostArgs::resume_state_path},
    {"--save-root", &HostArgs::save_root},
};

// Resolves the path now, so a later change of working directory can't alter what it names. If that
// fails, the field keeps the text as typed. On success it points into the HostArgs itself, so a
// plain copy of the struct would still refer to the original's buffers.
void make_absolute(const char** field, char* buffer) {
  if (!*field) return;
  if (ostrelvane_abspath(*field, buffer, kHostArgsPathBytes)) *field = buffer;
}

}  // namespace

// Returns 1 to go on, with help set if it was asked for, and 0 for null arguments or a usage
// error.
int ostrelvane_host_args_parse(int* argc_io, char*** argv_io, HostArgs* args) {
  if (!argc_io || !argv_io || !args) return 0;
  std::memset(args, 0, sizeof *args);
  // Stands for "not given", since 0 already means off.
  args->coverage_capture = -1;
  const int argc = *argc_io;
  char** argv = *argv_io;
  if (!argv) return 0;
  const char* program = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "<game>";
  const char* flag_rom = nullptr;
  const char* positional = nullptr;
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    char* a = argv[i];
    if (!a) continue;
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      args->help = 1;
      continue;
    }
    if (std::strcmp(a, "--no-launcher") == 0) {
      args->no_launcher = 1;
      continue;
    }
    if (std::strcmp(a, "--launcher") == 0) {
      args->launcher = 1;
      continue;
    }
    if (std::strcmp(a, "--paused") == 0) {
      args->paused = 1;
      continue;
    }
    if (std::strcmp(a, "--expose-coverage-mod") == 0) {
      args->expose_coverage_mod = 1;
      continue;
    }
    if (std::strncmp(a, "--coverage-capture=", 19) == 0) {
      const char* v = a + 19;
      if (std::strcmp(v, "on") == 0) {
        args->coverage_capture = 1;
      } else if (std::strcmp(v, "off") == 0) {
        args->coverage_capture = 0;
      } else {
        std::fprintf(stderr, "--coverage-capture requires on or off\n");
        return 0;
      }
      continue;
    }
    // Only the separate form matches: "--rom=x" isn't in the table and stays in argv.
    const PathOption* opt = nullptr;
    for (const PathOption& p : kPathOptions)
      if (std::strcmp(a, p.name) == 0) opt = &p;
    if (opt) {
      if (i + 1 >= argc || !argv[i + 1]) {
        std::fprintf(stderr, "%s requires a path\n\n", a);
        ostrelvane_host_args_usage(program, nullptr);
        return 0;
      }
      // The next entry is taken whatever it looks like, so "--script --paused" reads a script
      // named "--paused". A repeated option keeps its last value.
      const char* value = argv[++i];
      // Kept apart from the positional ROM so that the flag wins in either order.
      if (opt->field == &HostArgs::rom_path) flag_rom = value;
      else args->*(opt->field) = value;
      continue;
    }
    if (!positional && a[0] != '\0' && a[0] != '-') {
      positional = a;
      continue;
    }
    // kept never passes i, so only entries already read are overwritten. From "game --paused --foo
    // a.sfc" there remain "game --foo" and a count of 2.
    argv[kept++] = a;
  }
  // Restores the null that ends argv; kept is at most argc, so the write stays within the array.
  if (argc > 0) argv[kept] = nullptr;
  *argc_io = argc > 0 ? kept : 0;
  args->rom_path = flag_rom ? flag_rom : positional;
  // Help returns before the conflict check, the path resolving and the capture setup.
  if (args->help) return 1;
  if (args->launcher && args->no_launcher) {
    std::fprintf(stderr, "--launcher and --no-launcher are mutually exclusive\n\n");
    ostrelvane_host_args_usage(program, nullptr);
    return 0;
  }
  // Compares the text as typed, before paths are made absolute, so "a.sfc" and "./a.sfc" also
  // bring the note.
  if (flag_rom && positional && std::strcmp(flag_rom, positional) != 0)
    std::fprintf(stderr, "note: --rom %s overrides the positional ROM %s\n", flag_rom, positional);
  make_absolute(&args->rom_path, args->rom_abs);
  make_absolute(&args->config_path, args->config_abs);
  make_absolute(&args->script_path, args->script_abs);
  make_absolute(&args->framedump_dir, args->framedump_abs);
  make_absolute(&args->resume_state_path, args->resume_state_abs);
  // Runs only once the whole line is accepted, so a refused command line leaves the capture
  // settings untouched.
  tier2_capture_configure(args->expose_coverage_mod != 0, -1, args->coverage_capture);
  return 1;
}
