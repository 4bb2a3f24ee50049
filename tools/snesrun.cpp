// snesrun: runs a LoROM or HiROM image headless through the frame entry and a frame
// driver, interpreted, with the audio unit running, and writes what it produced.
//
//   snesrun ROM [--frames N] [--png FILE] [--bmp FILE] [--wram FILE]
//               [--press BUTTONS@FROM-TO]... [--reset-at FRAME]
//               [--driver beam|generic] [--bench] [--wav FILE] [--dsp-wav FILE]
//               [--dsp-log FILE] [--spc-trace FROM:COUNT:FILE]
//               [--save-at FRAME:FILE]... [--load FILE]
//
//   --frames N      frames to run (default 60); after --load, the frames run on from
//                   the loaded state
//   --wav FILE      the rendered host audio as a 48 kHz stereo 16-bit WAV
//   --dsp-wav FILE  every sample the S-DSP produced, at its own 32 kHz, before the
//                   host's resampler: for comparing with a recording sample by sample
//   --dsp-log FILE  one line per S-DSP register write: the output sample it came
//                   before (counted as --dsp-wav counts them), the register and value
//   --spc-trace FROM:COUNT:FILE  every audio CPU instruction that starts while the
//                   S-DSP's output sample number (counted as --dsp-log counts it) is
//                   FROM to FROM+COUNT-1: a line "SAMPLE CYCLE PC a=.. x=.. y=.. sp=..
//                   psw=.." (CYCLE: 0-31 within the sample, 0 being the cycle the
//                   S-DSP steps on), then one line "  R ADDR VALUE" or "  W ADDR VALUE"
//                   per access it made to the registers at $F0-$FF, in its order
//   --save-at F:FILE  saves the state after frame F is run and drawn; repeatable
//   --load FILE     loads a state saved by --save-at (same ROM and driver) before the
//                   first frame
//   --digest FILE   one line per frame: the frame number, a 64-bit fingerprint of the
//                   whole machine after it (savestate image, picture, audio ring, clocks,
//                   bus state) and one of the engine's counters of how it got there
//                   (interpreted steps and instructions, step and edge rings), for
//                   comparing two builds or switches; a recompiled and an interpreted run
//                   of one ROM agree on the first; a fixed-status exit (86 for an
//                   instruction strict mode refuses) keeps the frames run before it
//   --interpret     runs the interpreter even when a recompiled module of the ROM is
//                   linked in (by default such a module runs)
//   --native-blocks runs every instruction that a native-block program generated from
//                   this ROM covers through that program (bound before every frame),
//                   the rest interpreted; without such a program linked in it says so
//                   in one line and runs interpreted. With --share the line also
//                   gives "native=N", the instructions the blocks performed, and
//                   "repeated=R", those of them taken again from their begin (a loop
//                   of one instruction met again with the registers it left), and
//                   "native_share=P", the share of instructions performed natively
//                   (native blocks and translated bodies)
//   --nb-program ID as --native-blocks, binding only the program of that id (of
//                   several for one image and profile the one whose id sorts first
//                   is bound otherwise)
//   --share         prints "translated=T interpreted=I share=P" on stdout: guest
//                   instructions performed by translated code and by the interpreter
//   --read-probe    installs a work-RAM read filter that answers every read with the
//                   byte read and prints "filtered_reads=N code_reads=C astray=K" on
//                   stdout: the reads it saw, those of them that fetched the reading
//                   instruction's own bytes (code run from work RAM by the
//                   interpreter), and those at which the console's clock did not
//                   stand at the start of the instruction reading, where every
//                   instruction's end leaves it
//
// Frames are numbered from 1 at power-on and the numbering goes on across a saved
// state: a run that loads the state saved at frame 90 starts with frame 91, so
// --press, --reset-at and --save-at name the same frames in both runs, and
// `--load S --frames 60` runs frames 91 to 150.
//   --png/--bmp     the last frame's 256x224 picture
//   --wram FILE     the 128 KiB work RAM after the last frame
//   --press B,A@F-G holds pad 1's buttons (B Y Select Start Up Down Left Right A X L R)
//                   on frames F to G (1-based, inclusive); repeatable
//   --reset-at F    resets the console before frame F
//   --driver        beam (default) or generic
//   --bench         prints "frames=N seconds=S fps=F" (emulation time only) on stdout
//
// At load it takes the game's ROM contract as the player's program does and prints
// the same "[Launcher] ROM: ..." line on stderr: an image that holds every expected
// code byte of the game puts its own values in force for the run.
//
// Exit status: 0 on success, 1 when the ROM or the state to load cannot be loaded,
// an output cannot be written or a --save-at frame was never reached, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "game/binding/supported_image.h"
#include "generated/nb69_catalogue.h"
#include "generated/recomp_runtime.h"
#include "host/diag/audio_trace.h"
#include "platform/clock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_wav.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/driver_state.h"
#include "base/fatal_exit.h"
#include "base/fnv.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "runtime/generic_driver.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/cart.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/spc.h"
#include "tests/support/machine_digest.h"
#include "tests/support/png.h"

namespace {

// The digest file, open while frames run: a fixed-status exit ends the process without
// exit handlers, so its hook writes out the lines of the frames run so far.
std::FILE* s_digest_file = nullptr;
void digest_fatal_exit(int) {
  if (s_digest_file) std::fflush(s_digest_file);
}

struct Press {
  u32 buttons;
  long from, to;
};

struct SaveAt {
  long frame;
  std::string path;
};

struct Options {
  const char* rom = nullptr;
  long frames = 60;
  const char* png = nullptr;
  const char* bmp = nullptr;
  const char* wram = nullptr;
  std::vector<Press> presses;
  std::vector<long> resets;
  bool generic = false;
  bool bench = false;
  const char* wav = nullptr;
  const char* dsp_wav = nullptr;
  const char* dsp_log = nullptr;
  long spc_trace_from = 0, spc_trace_count = 0;
  std::string spc_trace;
  std::vector<SaveAt> saves;
  const char* load = nullptr;
  const char* digest = nullptr;
  bool interpret = false;
  bool native_blocks = false;
  const char* nb_program = nullptr;  // --nb-program: the one program to bind
  bool share = false;
  bool read_probe = false;
};

// --read-probe: the filtered reads, those of them fetching the reading instruction's
// own bytes (code in work RAM, interpreted), and those at which the console did not
// stand at the start of the instruction reading (where every instruction's end leaves
// it).
u64 s_probe_reads = 0, s_probe_code = 0, s_probe_astray = 0;
u8 read_probe(u32 off, u8 value, const WramReadContext* ctx) {
  s_probe_reads++;
  if (ctx && ctx->pc != 0xFFFFFFFFu) {
    const i32 code = cpu_wram_offset((u8)(ctx->pc >> 16), (u16)ctx->pc);
    if (code >= 0 && off >= (u32)code && off - (u32)code < 4) s_probe_code++;
  }
  if (g_snes && g_snes->masterClock != g_cpu.instruction_start) s_probe_astray++;
  return value;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "snesrun: %s\n", why);
  std::fprintf(stderr,
               "usage: snesrun ROM [--frames N] [--png FILE] [--bmp FILE] [--wram FILE] "
               "[--press BUTTONS@FROM-TO]... [--reset-at FRAME] [--driver beam|generic] [--bench] [--wav FILE] "
               "[--dsp-wav FILE] [--dsp-log FILE] [--spc-trace FROM:COUNT:FILE] [--save-at FRAME:FILE]... [--load FILE] [--digest FILE] [--interpret] [--native-blocks] [--nb-program ID] [--share] [--read-probe]\n");
  std::exit(2);
}

// The S-DSP's own output and register writes, taken from the audio trace hooks.
std::vector<i16> s_dsp_samples;
std::FILE* s_dsp_log = nullptr;
u64 s_dsp_sample_count = 0;
bool s_dsp_keep_samples = false;

void dsp_tap_sample(i16 left, i16 right, bool, u32) {
  s_dsp_sample_count++;
  if (!s_dsp_keep_samples) return;
  s_dsp_samples.push_back(left);
  s_dsp_samples.push_back(right);
}

void dsp_tap_reg_write(u8 reg, u8 value) {
  std::fprintf(s_dsp_log, "%llu %02X %02X\n", (unsigned long long)s_dsp_sample_count, reg, value);
}

// The audio CPU's instructions and register accesses within a window of S-DSP samples.
std::FILE* s_spc_trace = nullptr;
u64 s_spc_trace_from = 0, s_spc_trace_end = 0;
bool s_spc_tracing = false;  // the current instruction started inside the window

void spc_tap_instruction(const Spc* spc, u16 pc) {
  s_spc_tracing = s_dsp_sample_count >= s_spc_trace_from && s_dsp_sample_count < s_spc_trace_end;
  if (!s_spc_tracing) return;
  std::fprintf(s_spc_trace, "%llu %u %04X a=%02X x=%02X y=%02X sp=%02X psw=%02X\n",
               (unsigned long long)s_dsp_sample_count, (unsigned)(spc->apu->cycleCounter & 31), pc, spc->a, spc->x,
               spc->y, spc->sp, spc_getFlags(spc));
}

void spc_tap_register(u16 address, u8 value, bool write) {
  if (s_spc_tracing) std::fprintf(s_spc_trace, "  %c %04X %02X\n", write ? 'W' : 'R', address, value);
}

bool parse_long(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end || v < 0) return false;
  *out = v;
  return true;
}

bool parse_buttons(const std::string& list, u32* out) {
  static const char* kNames[12] = {"B", "Y", "Select", "Start", "Up", "Down", "Left", "Right", "A", "X", "L", "R"};
  u32 mask = 0;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int bit = -1;
    for (int i = 0; i < 12; i++)
      if (strcasecmp(name.c_str(), kNames[i]) == 0) bit = i;
    if (bit < 0) return false;
    mask |= 1u << bit;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *out = mask;
  return mask != 0;
}

bool parse_press(const char* text, Press* out) {
  std::string s = text;
  size_t atsign = s.find('@');
  if (atsign == std::string::npos) return false;
  size_t dash = s.find('-', atsign);
  if (dash == std::string::npos) return false;
  if (!parse_buttons(s.substr(0, atsign), &out->buttons)) return false;
  std::string from = s.substr(atsign + 1, dash - atsign - 1), to = s.substr(dash + 1);
  return parse_long(from.c_str(), &out->from) && parse_long(to.c_str(), &out->to) && out->from >= 1 &&
         out->to >= out->from;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) usage((std::string(name) + " needs a value").c_str());
      return argv[++i];
    };
    if (std::strcmp(a, "--frames") == 0) {
      if (!parse_long(value(a), &o.frames)) usage("--frames needs a count");
    } else if (std::strcmp(a, "--png") == 0) {
      o.png = value(a);
    } else if (std::strcmp(a, "--bmp") == 0) {
      o.bmp = value(a);
    } else if (std::strcmp(a, "--wram") == 0) {
      o.wram = value(a);
    } else if (std::strcmp(a, "--press") == 0) {
      Press p;
      const char* v = value(a);
      if (!parse_press(v, &p)) usage((std::string("--press ") + v + ": expected BUTTONS@FROM-TO").c_str());
      o.presses.push_back(p);
    } else if (std::strcmp(a, "--reset-at") == 0) {
      long f;
      if (!parse_long(value(a), &f) || f < 1) usage("--reset-at needs a frame number from 1");
      o.resets.push_back(f);
    } else if (std::strcmp(a, "--driver") == 0) {
      const char* v = value(a);
      if (std::strcmp(v, "beam") == 0) o.generic = false;
      else if (std::strcmp(v, "generic") == 0) o.generic = true;
      else usage("--driver is beam or generic");
    } else if (std::strcmp(a, "--wav") == 0) {
      o.wav = value(a);
    } else if (std::strcmp(a, "--dsp-wav") == 0) {
      o.dsp_wav = value(a);
    } else if (std::strcmp(a, "--dsp-log") == 0) {
      o.dsp_log = value(a);
    } else if (std::strcmp(a, "--spc-trace") == 0) {
      std::string v = value(a);
      size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
      if (c2 == std::string::npos || !parse_long(v.substr(0, c1).c_str(), &o.spc_trace_from) ||
          !parse_long(v.substr(c1 + 1, c2 - c1 - 1).c_str(), &o.spc_trace_count) || o.spc_trace_count == 0 ||
          c2 + 1 >= v.size())
        usage(("--spc-trace " + v + ": expected FROM:COUNT:FILE with COUNT from 1").c_str());
      o.spc_trace = v.substr(c2 + 1);
    } else if (std::strcmp(a, "--save-at") == 0) {
      std::string v = value(a);
      size_t colon = v.find(':');
      SaveAt at;
      if (colon == std::string::npos || !parse_long(v.substr(0, colon).c_str(), &at.frame) || at.frame < 1 ||
          colon + 1 >= v.size())
        usage(("--save-at " + v + ": expected FRAME:FILE with FRAME from 1").c_str());
      at.path = v.substr(colon + 1);
      o.saves.push_back(at);
    } else if (std::strcmp(a, "--load") == 0) {
      o.load = value(a);
    } else if (std::strcmp(a, "--digest") == 0) {
      o.digest = value(a);
    } else if (std::strcmp(a, "--native-blocks") == 0) {
      o.native_blocks = true;
    } else if (std::strcmp(a, "--nb-program") == 0) {
      o.native_blocks = true;
      o.nb_program = value(a);
    } else if (std::strcmp(a, "--interpret") == 0) {
      o.interpret = true;
    } else if (std::strcmp(a, "--read-probe") == 0) {
      o.read_probe = true;
    } else if (std::strcmp(a, "--share") == 0) {
      o.share = true;
    } else if (std::strcmp(a, "--bench") == 0) {
      o.bench = true;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      usage("runs a ROM headless");
    } else if (a[0] == '-' && a[1]) {
      usage((std::string("unknown option ") + a).c_str());
    } else if (!o.rom) {
      o.rom = a;
    } else {
      usage("only one ROM");
    }
  }
  if (!o.rom) usage("no ROM given");
  return o;
}

// The title snesrun registers. Its savestate extras are the frame driver's (the
// execution state and the driver's record) followed by the runner's frame number,
// so a loaded state resumes exactly and the frame numbering goes on.
GameInfo s_beam_info = [] {
  GameInfo g = snes_beam_frame_driver_title("snesrun");
  g.save_file_prefix = "save";
  return g;
}();

FrameDriverKind s_kind = kFrameDriverBeam;
u32 s_frame = 0;  // frames run since power-on, across saved states
u32 s_loaded_frame = 0;
char s_identity[kSnapshotIdentityMax + 1];

void save_extra(StateStream* s) {
  rtl_frame_driver_save_extra(s_kind, s);
  u32 frame = s_frame;
  state_field(s, &frame);
}
void load_extra(StateStream* s, u32) {
  rtl_frame_driver_load_extra(s_kind, s);
  u32 frame = 0;
  state_field(s, &frame);
  if (frame > 0x7FFFFFFF) RtlStateStreamFail(s);
  s_loaded_frame = frame;
}
void after_load(u32) {
  rtl_frame_driver_apply_loaded(s_kind);
  s_frame = s_loaded_frame;
}
// States are bound to the ROM and the driver: another ROM's state is refused.
const char* identity() { return s_identity; }

void bind_title(GameInfo* info, FrameDriverKind kind) {
  s_kind = kind;
  rtl_frame_driver_state_hooks(info, kind);
  info->save_extra_state = save_extra;
  info->load_extra_state = load_extra;
  info->after_load = after_load;
  info->snapshot_identity = identity;
}

bool write_bmp(const char* path, const u32* pixels, int w, int h) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const u32 row = (u32)w * 3, size = 54 + row * (u32)h;
  u8 hdr[54] = {'B', 'M'};
  auto put32 = [&](int at, u32 v) {
    for (int k = 0; k < 4; k++) hdr[at + k] = (u8)(v >> (8 * k));
  };
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, (u32)w);
  put32(22, (u32)h);
  hdr[26] = 1;
  hdr[28] = 24;
  put32(34, row * (u32)h);
  bool ok = std::fwrite(hdr, 1, sizeof hdr, f) == sizeof hdr;
  std::vector<u8> line(row);
  for (int y = h - 1; y >= 0 && ok; y--) {
    for (int x = 0; x < w; x++) {
      u32 p = pixels[(size_t)y * w + x];
      line[x * 3] = (u8)p;
      line[x * 3 + 1] = (u8)(p >> 8);
      line[x * 3 + 2] = (u8)(p >> 16);
    }
    ok = std::fwrite(line.data(), 1, row, f) == row;
  }
  return std::fclose(f) == 0 && ok;
}

// Binds the first program that the runtime image carries, for this state generation.
// A binding stands until a reset or a load moves the generation (or the image goes):
// binding again verifies the whole image against the program, so it is done only then.
bool bind_native_program(const std::vector<const NativeBlockProgram*>& programs) {
  if (native_runtime_bound()) return true;
  for (const NativeBlockProgram* p : programs)
    if (interp_bridge_bind_native_program(p, g_rom, g_snes->cart->romFileSize, RtlStateGeneration())) return true;
  return false;
}

bool write_file(const char* path, const u8* data, size_t n) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

// The programs to bind: the one named, or of several generated for one profile (a
// program and its regeneration with a run's points, say) the one whose id sorts first.
std::vector<const NativeBlockProgram*> pick_programs(std::vector<const NativeBlockProgram*> found, const char* id) {
  std::vector<const NativeBlockProgram*> out;
  for (const NativeBlockProgram* p : found) {
    const char* pid = p->id ? p->id : "";
    if (id) {
      if (std::strcmp(pid, id) == 0) out.push_back(p);
      continue;
    }
    bool placed = false;
    for (const NativeBlockProgram*& q : out)
      if (q->profile == p->profile) {
        if (std::strcmp(pid, q->id ? q->id : "") < 0) q = p;
        placed = true;
      }
    if (!placed) out.push_back(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  GameInfo* info = o.generic ? snes_generic_frame_driver_game_info("snesrun") : &s_beam_info;
  bind_title(info, o.generic ? kFrameDriverGeneric : kFrameDriverBeam);
  audio_trace_install_hooks();
  RtlRegisterGame(info);
  RtlEnableExtendedFrameTiming();  // as the desktop host runs every title
  Snes* snes = RtlLoadRomFile(o.rom);
  if (!snes) return 1;
  // The game's contract as the player's program takes it at load (from the image
  // itself when it is the supported one), with the same one line.
  if (snes->cart && snes->cart->rom) ZorvekHost_IdentifyRom(snes->cart->rom, snes->cart->romFileSize);
  // A linked module generated from this very ROM runs it, unless --interpret.
  std::vector<const NativeBlockProgram*> native;
  if (o.native_blocks && snes->cart && snes->cart->rom) {
    cpu_select_interpreted_program();
    native = pick_programs(nb69_catalogue_for_image(snes->cart->rom, snes->cart->romFileSize), o.nb_program);
    if (native.empty() && o.nb_program) {
      std::fprintf(stderr, "snesrun: no native-block program '%s' was generated from this ROM image\n", o.nb_program);
      return 1;
    } else if (native.empty()) {
      std::fprintf(stderr, "[native-blocks69] no native-block program was generated from this ROM image: running "
                           "without native blocks\n");
    } else if (!interp_bridge_register_native_programs(native.data(), (u32)native.size(), snes->cart->rom,
                                                       snes->cart->romFileSize)) {
      std::fprintf(stderr, "snesrun: the native-block program does not match the loaded ROM\n");
      return 1;
    }
  } else if (o.interpret) cpu_select_interpreted_program();
  else if (snes->cart && snes->cart->rom)
    recomp_module_catalogue_select_for_rom(snes->cart->rom, snes->cart->romFileSize);
  std::snprintf(s_identity, sizeof s_identity, "snesrun-%s-%.12s", o.generic ? "generic" : "beam", rtl_rom_sha256_hex());
  if (o.generic) snes_generic_frame_driver_reset();
  else snes_beam_frame_driver_reset();

  std::vector<u32> frame(256 * 224, 0);
  PpuBeginDrawing(snes->ppu, frame.data(), 256 * 4, kPpuRenderOptimised);

  // The loader prints its own line naming what it refused.
  if (o.load && !RtlLoadSnapshot(o.load)) return 1;
  if (o.wav && !rtl_audio_wav_begin(o.wav, 48000)) return 1;
  if (o.dsp_log && !(s_dsp_log = std::fopen(o.dsp_log, "w"))) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.dsp_log);
    return 1;
  }
  if (!o.spc_trace.empty()) {
    if (!(s_spc_trace = std::fopen(o.spc_trace.c_str(), "w"))) {
      std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.spc_trace.c_str());
      return 1;
    }
    s_spc_trace_from = (u64)o.spc_trace_from;
    s_spc_trace_end = s_spc_trace_from + (u64)o.spc_trace_count;
    g_audio_trace_hooks.onSpcInstruction = spc_tap_instruction;
    g_audio_trace_hooks.onSpcRegister = spc_tap_register;
  }
  if (o.dsp_wav || o.dsp_log || s_spc_trace) {
    s_dsp_keep_samples = o.dsp_wav != nullptr;
    g_audio_trace_hooks.onSample = dsp_tap_sample;
    if (s_dsp_log) g_audio_trace_hooks.onRegWrite = dsp_tap_reg_write;
  }
  std::FILE* digest = nullptr;
  if (o.digest && !(digest = std::fopen(o.digest, "w"))) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.digest);
    return 1;
  }
  std::vector<u8> image;
  s_digest_file = digest;
  if (digest) RtlSetFatalExitHook(digest_fatal_exit);

  if (o.read_probe) cpu_set_wram_read_filter_hook(read_probe);

  int status = 0;
  const long first = (long)s_frame + 1, last = (long)s_frame + o.frames;
  u64 emulation_ns = 0;  // frames and drawing only: saving and audio capture are not timed
  for (long f = first; f <= last; f++) {
    const u64 start = platform_monotonic_ns();
    for (long r : o.resets) {
      if (r != f) continue;
      RtlReset(kRtlResetKeepSram);
      // As the host's reset command: the title's frame driver restarts too (the
      // generic description has no on-reset hook of its own).
      if (info->driver_reset) info->driver_reset();
    }
    u32 pad = 0;
    for (const Press& p : o.presses)
      if (f >= p.from && f <= p.to) pad |= p.buttons;
    if (!native.empty() && !bind_native_program(native)) {
      std::fprintf(stderr, "snesrun: no native-block program binds to the image of frame %ld\n", f);
      return 1;
    }
    RtlRunFrame(pad);
    if (info->draw_frame) info->draw_frame();
    emulation_ns += platform_monotonic_ns() - start;
    s_frame = (u32)f;
    if (o.wav) rtl_audio_wav_frame();  // a failed write is reported once, at the end
    if (digest) {
      // The machine, then the engine's counters of who performed the instructions.
      u64 machine = zvtest::machine_digest(frame, &image, zvtest::kDigestState | zvtest::kDigestUnsaved);
      u64 engine = zvtest::machine_digest(frame, &image, zvtest::kDigestEngine);
      std::fprintf(digest, "%ld %016llx %016llx\n", f, (unsigned long long)machine, (unsigned long long)engine);
    }
    for (const SaveAt& at : o.saves)
      if (at.frame == f && !RtlSaveSnapshot(at.path.c_str())) {
        std::fprintf(stderr, "snesrun: cannot write the state of frame %ld to '%s'\n", f, at.path.c_str());
        status = 1;
      }
  }
  const double seconds = (double)emulation_ns / 1e9;
  s_digest_file = nullptr;
  if (digest && std::fclose(digest) != 0) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.digest);
    status = 1;
  }

  if (o.wav && !rtl_audio_wav_end()) status = 1;
  if (o.dsp_wav && !rtl_audio_wav_write(o.dsp_wav, 32000, s_dsp_samples.data(), s_dsp_samples.size() / 2)) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.dsp_wav);
    status = 1;
  }
  if (s_dsp_log && std::fclose(s_dsp_log) != 0) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.dsp_log);
    status = 1;
  }
  g_audio_trace_hooks.onSpcInstruction = nullptr;
  g_audio_trace_hooks.onSpcRegister = nullptr;
  if (s_spc_trace && std::fclose(s_spc_trace) != 0) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.spc_trace.c_str());
    status = 1;
  }
  for (const SaveAt& at : o.saves)
    if (at.frame < first || at.frame > last) {
      std::fprintf(stderr, "snesrun: --save-at %ld: this run covers frames %ld to %ld\n", at.frame, first, last);
      status = 1;
    }
  if (o.png && !zvtest::write_png(o.png, frame.data(), 256, 224, 256)) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.png);
    status = 1;
  }
  if (o.bmp && !write_bmp(o.bmp, frame.data(), 256, 224)) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.bmp);
    status = 1;
  }
  if (o.wram && !write_file(o.wram, g_ram, kWramSize)) {
    std::fprintf(stderr, "snesrun: cannot write '%s'\n", o.wram);
    status = 1;
  }
  if (o.share) {
    u64 t = g_recomp_insns, i = interp816_insns_total();
    std::printf("translated=%llu interpreted=%llu share=%.4f", (unsigned long long)t, (unsigned long long)i,
                t + i ? (double)t / (double)(t + i) : 0.0);
    if (o.native_blocks) {
      NativeOnlyBridgeStats ns;
      interp_bridge_native_only_stats_get(&ns);
      const u64 n = ns.generated_native_opcodes;
      std::printf(" native=%llu repeated=%llu native_share=%.4f", (unsigned long long)n,
                  (unsigned long long)g_native_repeated_steps, n + t + i ? (double)(n + t) / (double)(n + t + i) : 0.0);
    }
    std::printf("\n");
  }
  if (o.read_probe)
    std::printf("filtered_reads=%llu code_reads=%llu astray=%llu\n", (unsigned long long)s_probe_reads,
                (unsigned long long)s_probe_code, (unsigned long long)s_probe_astray);
  if (o.bench)
    std::printf("frames=%ld seconds=%.3f fps=%.1f\n", o.frames, seconds, seconds > 0 ? (double)o.frames / seconds : 0.0);
  return status;
}
