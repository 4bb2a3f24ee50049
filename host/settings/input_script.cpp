// Input scripts. Every poke is checked against work RAM in 64-bit arithmetic
// before it is stored or written, so no script line can reach past it.
#include "host/settings/input_script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "hostbase/keybinds.h"
#include "host/loop/present_step.h"
#include "host/diag/state_dump.h"
#include "guest/cpu_bus.h"
#include "runtime/save_slots.h"
#include "snes/snes.h"

// Loads a text script into an array of entries and plays it back frame by frame as button words,
// RAM pokes, state slots, resets and checks. LoadScript turns lines into entries and folds waits
// into the lead-in of the entry that follows. TickScript, called once per frame, keeps its place
// in the index, phase and counter globals and returns that frame's port word. Entries handled by
// act_at_once can follow one another within a frame, while the others use up frames. The host
// learns of an end or a failure from two flags. Entries own their byte and path buffers until
// UnloadScript.
ScriptEntry* g_script_entries;
i32 g_script_count;
static i32 s_script_cap;
i32 g_script_index;
bool g_script_phase;
// Counts two things in turn: the lead-in frames while g_script_phase is set, then the frames the
// entry still has to act.
i32 g_script_counter;
u8 g_script_controllers;
bool g_script_quit;
bool g_script_failed;
ScriptForcePoke* g_script_force_pokes;
i32 g_script_force_poke_count, g_script_force_poke_cap;

namespace {
// Used for an until line that has no fifth word.
constexpr i32 kDefaultTimeout = 36000;

// Subtracting from the size, rather than adding count to address, keeps a huge count from wrapping
// round. An address equal to the size is refused even for zero bytes.
bool fits_ram(u64 address, u64 count) { return address < kWramSize && count <= kWramSize - address; }

// A hex number with an optional 0x; false for anything else.
bool parse_hex(const char* s, u32* out) {
  // A bare "0x" leaves nothing behind the prefix and is refused by the next check.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  if (!*s) return false;
  u64 v = 0;
  for (; *s; s++) {
    int d = (*s >= '0' && *s <= '9') ? *s - '0' : (*s | 32) >= 'a' && (*s | 32) <= 'f' ? (*s | 32) - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + (u64)d;
    // Clamping to one past the limit on every digit means a very long number can't wrap back into
    // range, yet is still refused at the end.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;  // stays out of range
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = (u32)v;
  return true;
}

// A decimal number, 0 when missing; saturated.
i32 parse_dec(const char* s) {
  // Reading stops at the first character that isn't a digit, so "12x" gives 12 and "x" gives 0
  // without an error.
  if (!s) return 0;
  bool neg = *s == '-';
  if (*s == '-' || *s == '+') s++;
  i64 v = 0;
  for (; *s >= '0' && *s <= '9'; s++)
    if ((v = v * 10 + (*s - '0')) > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return (i32)(neg ? -v : v);
}

// Sets the quit flag together with the failed flag, so a malformed line that comes through here
// already asks for the end of the run while the script is loading.
void fail(const char* format, const char* a, const char* b = nullptr) {
  std::fprintf(stderr, format, a, b);
  g_script_failed = g_script_quit = true;
}

// Checks the range again at write time. A negative length turns into a huge unsigned count and is
// dropped by the same test.
void write_ram(u32 address, const u8* bytes, i32 length) {
  if (!fits_ram(address, (u64)length)) return;
  std::memcpy(g_ram + address, bytes, (size_t)length);
}

// Only registers the poke; the first write comes with the next ApplyScriptForcePokes. The byte
// pointer is shared with the entry, so the list must not outlive the entries.
void add_force_poke(const ScriptEntry& e) {
  if (g_script_force_poke_count == g_script_force_poke_cap) {
    i32 cap = g_script_force_poke_cap ? g_script_force_poke_cap * 2 : 8;
    auto* grown = (ScriptForcePoke*)std::realloc(g_script_force_pokes, sizeof(ScriptForcePoke) * (size_t)cap);
    if (!grown) return;
    g_script_force_pokes = grown;
    g_script_force_poke_cap = cap;
  }
  g_script_force_pokes[g_script_force_poke_count++] = {e.ram_address, e.poke_bytes, e.poke_length};
}

// Loads the lead-in of the new current entry, or 0 past the end, where TickScript stops on the
// index alone.
void next_entry() {
  g_script_index++;
  g_script_phase = true;
  g_script_counter = g_script_index < g_script_count ? g_script_entries[g_script_index].lead_in_frames : 0;
}

// The entries that act at once; true when the script stops here this frame.
bool act_at_once(ScriptEntry& e, u32 f) {
  switch (e.entry_kind) {
    case kScriptUntil: {
      u32 v = g_ram[e.ram_address];
      // Low byte first: bytes 34 12 in RAM compare as 0x1234. The second read needs no check here
      // because LoadScript tested both bytes against the RAM size.
      if (e.compare_width == 2) v |= (u32)g_ram[e.ram_address + 1] << 8;
      // The inequality acts as an exclusive or: with "!= 0" and a RAM value of 5, equality is
      // false, negate is true, and the condition holds.
      bool holds = (v == e.compare_value) != (e.compare_negate != 0);
      if (!holds) {
        // The value is tested before the time-out, so a limit of 2 allows three tests: they see
        // waited_frames at 0, 1 and 2, and the third one fails the run if the value still doesn't
        // match.
        if (e.waited_frames >= e.timeout_frames) {
          std::fprintf(stderr, "script f=%u until %05X timed out after %d frames\n", f, e.ram_address, e.timeout_frames);
          g_script_failed = g_script_quit = true;
        }
        e.waited_frames++;
        // Stays on this entry; since the phase flag is already clear, the next frame comes
        // straight back to the test.
        return true;
      }
      std::fprintf(stderr, "script f=%u until %05X ok after %d frames\n", f, e.ram_address, e.waited_frames);
      break;
    }
    case kScriptDump: {
      const char* dir = std::getenv("OSTRELVANE_DUMP_DIR");
      // A missing host service counts as an incomplete dump, and an incomplete dump is only
      // logged: the script goes on either way.
      int rc = g_input_host.state_dump ? g_input_host.state_dump(dir ? dir : "", e.dump_path, f) : -1;
      std::fprintf(stderr, "script f=%u dump %s %s\n", f, e.dump_path, rc == 0 ? "ok" : "partial");
      break;
    }
    case kScriptRendererToggle: {
      HandleCommand(kCmdToggleRenderer, true);
      // Read after the command has run, so the log names the renderer now in use.
      bool on = (g_ppu_render_flags & 1) != 0;
      std::fprintf(stderr, "script f=%u renderer=%s\n", f, on ? "new" : "reference");
      break;
    }
    case kScriptTurbo:
      g_turbo = e.turbo_on;
      std::fprintf(stderr, "script f=%u turbo %s\n", f, e.turbo_on ? "on" : "off");
      break;
    case kScriptQuit:
      std::fprintf(stderr, "script f=%u quit\n", f);
      g_script_quit = true;
      break;
    default:
      break;
  }
  next_entry();
  // False lets TickScript start the next entry in the same frame; a quit ends the frame's work
  // here.
  return g_script_quit;
}
}  // namespace

// Growing may move the array, so a pointer from an earlier call is stale after the next one. When
// memory runs out the old array and count stay as they were.
ScriptEntry* NewScriptEntry() {
  if (g_script_count == s_script_cap) {
    i32 cap = s_script_cap ? s_script_cap * 2 : 64;
    auto* grown = (ScriptEntry*)std::realloc(g_script_entries, sizeof(ScriptEntry) * (size_t)cap);
    if (!grown) return nullptr;
    g_script_entries = grown;
    s_script_cap = cap;
  }
  ScriptEntry* e = &g_script_entries[g_script_count++];
  // Zeroed memory gives null buffer pointers, which UnloadScript can free for entries that never
  // got any, and starts waited_frames at 0.
  std::memset(e, 0, sizeof *e);
  return e;
}

// The caller owns the returned buffer, and the length is set only on success. The text takes no 0x
// prefix: "0x12" fails on its first pair, which parse_hex sees as a prefix without digits.
u8* ParseHexBytes(u32 address, const char* text, i32* length) {
  size_t n = std::strlen(text);
  if (n == 0 || n % 2 || !fits_ram(address, n / 2)) return nullptr;
  u8* out = (u8*)std::malloc(n / 2);
  if (!out) return nullptr;
  for (size_t i = 0; i < n / 2; i++) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    u32 v;
    if (!parse_hex(pair, &v)) {
      std::free(out);
      return nullptr;
    }
    out[i] = (u8)v;
  }
  *length = (i32)(n / 2);
  return out;
}

// Joins names separated by "+", "," or "|" into one port word. A "p2:" prefix moves a button up 12
// bits, so "a+p2:start" gives bits 8 and 15, or 0x8100. An unknown name is reported and adds no
// bit, while the other names still count.
u32 ParseButtonMask(const char* text) {
  static const struct {
    const char* name;
    u8 bit;
  } kButtons[] = {{"a", 8},  {"b", 0},     {"x", 9},      {"y", 1},  {"l", 10},   {"r", 11},
                  {"start", 3}, {"select", 2}, {"up", 4}, {"down", 5}, {"left", 6}, {"right", 7}};
  u32 mask = 0;
  u8 players = 0;
  const char* s = text;
  for (;;) {
    size_t n = std::strcspn(s, "+,|");
    if (n == 0 || n >= 32) return 0;  // an empty or overlong element spoils the list
    char elem[32];
    std::memcpy(elem, s, n);
    elem[n] = 0;
    const char* name = elem;
    int shift = 0;
    if (elem[0] == 'p' && (elem[1] == '1' || elem[1] == '2') && elem[2] == ':') {
      shift = elem[1] == '2' ? 12 : 0;
      name = elem + 3;
    }
    bool found = false;
    for (auto& b : kButtons) {
      if (std::strcmp(name, b.name) == 0) {
        mask |= 1u << (b.bit + shift);
        players |= shift ? 2 : 1;
        found = true;
      }
    }
    if (!found) std::fprintf(stderr, "script: unknown button '%s'\n", elem);
    if (!s[n]) break;
    s += n + 1;
  }
  // Reached only for a list without empty or overlong elements, so a spoiled list marks neither
  // player as used.
  g_script_controllers |= players;
  return mask;
}

void UnloadScript() {
  for (i32 i = 0; i < g_script_count; i++) {
    std::free(g_script_entries[i].poke_bytes);  // force pokes only borrow them
    std::free(g_script_entries[i].dump_path);
  }
  // The entry array goes only after the loop above has freed the buffers its entries point to.
  std::free(g_script_entries);
  std::free(g_script_force_pokes);
  g_script_entries = nullptr;
  g_script_force_pokes = nullptr;
  g_script_count = s_script_cap = g_script_index = g_script_counter = 0;
  g_script_force_poke_count = g_script_force_poke_cap = 0;
  g_script_phase = g_script_quit = g_script_failed = false;
  g_script_controllers = 0;
}

// New entries are added behind those already loaded, and playback is set back to entry 0 when
// there is at least one.
bool LoadScript(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "script: cannot open '%s'\n", path);
    return false;
  }
  bool usable = true;  // no line was reported
  i32 pending_wait = 0;
  std::string raw;
  int c;
  bool eof = false;
  while (!eof) {
    raw.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') raw += (char)c;
    // Remembered rather than acted on at once, so a last line without a line end is still parsed.
    eof = c == EOF;
    if (raw.size() > 255) raw.resize(255);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string line = raw.substr(0, raw.find('#'));
    // Words separated by blanks.
    std::vector<std::string> w;
    for (size_t i = 0; i < line.size();) {
      size_t start = line.find_first_not_of(" \t\r", i);
      if (start == std::string::npos) break;
      size_t end = line.find_first_of(" \t\r", start);
      if (end == std::string::npos) end = line.size();
      w.push_back(line.substr(start, end - start));
      i = end;
    }
    if (w.empty()) continue;
    const std::string& cmd = w[0];
    auto word = [&](size_t i) -> const char* { return i < w.size() ? w[i].c_str() : nullptr; };
    auto entry = [&](ScriptEntryKind kind) -> ScriptEntry* {
      ScriptEntry* e = NewScriptEntry();
      if (!e) return nullptr;
      e->entry_kind = kind;
      e->act_frames = 1;
      // Only a created entry uses up the wait: "wait 10", "wait 5", "press a" gives a lead-in of
      // 15, and a line that is dropped in between leaves the wait for the next entry.
      e->lead_in_frames = pending_wait;
      pending_wait = 0;
      return e;
    };
    if (cmd == "wait") {
      // Waits add up, held at the limits of a frame count.
      const i64 sum = (i64)pending_wait + parse_dec(word(1));
      pending_wait = (i32)(sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : sum);
    } else if (cmd == "press") {
      std::string list = w.size() > 1 ? w[1].substr(0, 63) : "";
      u32 mask = list.empty() ? 0 : ParseButtonMask(list.c_str());
      if (ScriptEntry* e = entry(kScriptPress)) {
        e->press_mask = mask;
        e->act_frames = w.size() > 2 ? parse_dec(word(2)) : 1;
      }
    } else if (cmd == "turbo") {
      if (w.size() > 1 && (w[1] == "on" || w[1] == "off")) {
        if (ScriptEntry* e = entry(kScriptTurbo)) e->turbo_on = w[1] == "on";
      } else {
        fail("script: expected 'turbo on' or 'turbo off': %s\n", raw.c_str());
        usable = false;
      }
    } else if (cmd == "renderer") {
      if (w.size() > 1 && w[1] == "toggle") {
        if (ScriptEntry* e = entry(kScriptRendererToggle)) e->toggle_command = kCmdToggleRenderer;
      } else {
        fail("script: expected 'renderer toggle': %s\n", raw.c_str());
        usable = false;
      }
    } else if (cmd == "loadstate" || cmd == "savestate") {
      // Exactly one digit and no further words, so "10" is refused rather than read as slot 1.
      if (w.size() == 2 && w[1].size() == 1 && w[1][0] >= '0' && w[1][0] <= '9') {
        if (ScriptEntry* e = entry(kScriptSlot)) {
          e->state_slot = (u8)(w[1][0] - '0');
          e->is_save = cmd == "savestate";
        }
      } else {
        fail("script: %s requires a slot from 0 to 9\n", cmd.c_str());
        usable = false;
      }
    } else if (cmd == "reset") {
      entry(kScriptReset);
    } else if (cmd == "poke" || cmd == "pokefor" || cmd == "forcepoke") {
      u32 address;
      i32 length = 0;
      u8* bytes = nullptr;
      if (w.size() >= 3 && parse_hex(w[1].c_str(), &address)) bytes = ParseHexBytes(address, w[2].c_str(), &length);
      if (!bytes) continue;  // ignored without a message
      ScriptEntry* e = entry(cmd == "forcepoke" ? kScriptForcePoke : kScriptPoke);
      if (!e) {
        // No entry took ownership, so the buffer has to be freed here.
        std::free(bytes);
        continue;
      }
      e->ram_address = address;
      e->poke_bytes = bytes;
      e->poke_length = length;
      if (cmd == "pokefor") {
        i32 n = parse_dec(word(3));
        e->act_frames = n < 1 ? 1 : n;
      }
    } else if (cmd == "until" || cmd == "until16") {
      u32 address, value;
      u8 width = cmd == "until16" ? 2 : 1;
      // The order matters: address and value are read only after their own parse succeeded, and
      // the range test covers both bytes of until16.
      bool ok = w.size() >= 4 && parse_hex(w[1].c_str(), &address) && (w[2] == "==" || w[2] == "!=") &&
                parse_hex(w[3].c_str(), &value) && fits_ram(address, width);
      if (!ok) {
        std::fprintf(stderr, "script: bad %s line: %s\n", cmd.c_str(), raw.c_str());
        usable = false;
        continue;
      }
      if (ScriptEntry* e = entry(kScriptUntil)) {
        e->ram_address = address;
        e->compare_width = width;
        e->compare_negate = w[2] == "!=";
        e->compare_value = (u16)value;
        e->timeout_frames = w.size() > 4 ? parse_dec(word(4)) : kDefaultTimeout;
      }
    } else if (cmd == "dump") {
      if (w.size() < 2) continue;
      if (ScriptEntry* e = entry(kScriptDump)) e->dump_path = strndup(w[1].c_str(), 63);
    } else if (cmd == "quit") {
      entry(kScriptQuit);
    } else {
      std::fprintf(stderr, "script: unknown command '%s'\n", cmd.c_str());
      usable = false;
    }
  }
  std::fclose(f);
  if (g_script_count > 0) {
    std::fprintf(stderr, "script: loaded %d entries from '%s'\n", g_script_count, path);
    g_script_index = 0;
    g_script_phase = true;
    // next_entry sets the counter only for later entries, so the first lead-in is loaded here.
    g_script_counter = g_script_entries[0].lead_in_frames;
  }
  return usable;
}

// Writes in the order the pokes were registered, so the later of two overlapping ones wins.
void ApplyScriptForcePokes() {
  for (i32 i = 0; i < g_script_force_poke_count; i++) {
    const ScriptForcePoke& p = g_script_force_pokes[i];
    write_ram(p.ram_address, p.poke_bytes, p.poke_length);
  }
}

u32 TickScript() {
  // Comes before the end-of-script test, so permanent pokes keep being written after the last
  // entry.
  ApplyScriptForcePokes();
  const u32 f = snes_frame_counter;
  for (;;) {
    if (g_script_index >= g_script_count) return 0;
    ScriptEntry& e = g_script_entries[g_script_index];
    if (g_script_phase) {
      if (g_script_counter > 0) {
        g_script_counter--;
        return 0;
      }
      g_script_phase = false;
      g_script_counter = e.act_frames;
    }
    switch (e.entry_kind) {
      case kScriptUntil:
      case kScriptDump:
      case kScriptRendererToggle:
      case kScriptTurbo:
      case kScriptQuit:
        if (act_at_once(e, f)) return 0;
        continue;
      default:
        break;
    }
    // Leaving a finished entry costs one frame without buttons: "press a 2" then "press b" plays
    // a, a, nothing, b. This gap separates two presses of the same button, and a wait between them
    // adds to it.
    if (g_script_counter < 1) {
      next_entry();
      return 0;
    }
    g_script_counter--;
    switch (e.entry_kind) {
      case kScriptSlot:
        if (e.is_save) RtlSaveLoad(1, e.state_slot);
        else if (g_input_host.LoadStateSlot) g_input_host.LoadStateSlot(e.state_slot);
        break;
      case kScriptReset:
        if (g_input_host.ConsoleReset) g_input_host.ConsoleReset();
        break;
      case kScriptPoke:
        write_ram(e.ram_address, e.poke_bytes, e.poke_length);
        break;
      case kScriptForcePoke:
        add_force_poke(e);
        break;
      case kScriptPress:
        return e.press_mask;
      default:
        break;
    }
    return 0;
  }
}

// Without a widescreen title the row pitch is fixed at 1024 bytes, whatever g_snes_width holds.
int ScriptStateDump(const char* directory, const char* name, u32 frame) {
  bool wide = g_game && g_game->widescreen;
  u64 pitch = wide ? 4ull * (u64)g_snes_width : 1024;
  return snes_state_dump(directory, name, g_my_pixels, pitch, (u64)g_ws_extra, g_snes_height, frame);
}
