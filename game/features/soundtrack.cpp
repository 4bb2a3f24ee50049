// The replacement soundtrack. It watches the game's music commands on their
// way to the audio unit, starts the event's recorded track through MSU-1 and
// swallows the command; whenever a track is missing or bad, the timeline
// jumps, or run-ahead or netplay runs, the game's own music plays instead.
// Owns the MSU-1 track resolver while the replacement is active.
#include "game/features/soundtrack.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/binding/call_trace.h"
#include "game/features/soundtrack_resolver.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "present/features/netplay.h"
#include "present/features/runahead.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/le_bytes.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/cart.h"
#include "snes/msu1.h"
#include "snes/snes.h"

namespace {

// One replaced music event. The bank and command bytes repeat the event's row in the ROM's music
// table, and `gain` is the MSU-1 volume the track gets at setting 100.
struct Cue {
  u8 event, track, bank0, bank1;
  u8 command[3];
  u8 gain;
};
const Cue kCues[17] = {
    {0x10, 1, 0x01, 0x01, {0x01, 0x02, 0x03}, 145}, {0x20, 2, 0x02, 0x04, {0x01, 0x02, 0x00}, 145},
    {0x21, 3, 0x02, 0x04, {0x03, 0x04, 0x00}, 160}, {0x22, 28, 0x02, 0x04, {0x05, 0x06, 0x00}, 153},
    {0x23, 10, 0x02, 0x04, {0x07, 0x08, 0x00}, 160}, {0x24, 13, 0x02, 0x04, {0x09, 0x0A, 0x00}, 197},
    {0x25, 17, 0x02, 0x04, {0x0B, 0x0C, 0x00}, 207}, {0x30, 4, 0x02, 0x05, {0x01, 0x00, 0x00}, 191},
    {0x31, 8, 0x02, 0x05, {0x02, 0x00, 0x00}, 129}, {0x32, 9, 0x02, 0x05, {0x03, 0x00, 0x00}, 127},
    {0x35, 15, 0x02, 0x06, {0x01, 0x00, 0x00}, 141}, {0x37, 12, 0x02, 0x06, {0x03, 0x00, 0x00}, 120},
    {0x38, 21, 0x02, 0x06, {0x04, 0x00, 0x00}, 145}, {0x39, 18, 0x02, 0x06, {0x05, 0x00, 0x00}, 126},
    {0x3A, 19, 0x02, 0x07, {0x01, 0x00, 0x00}, 115}, {0x3B, 22, 0x02, 0x07, {0x02, 0x00, 0x00}, 116},
    {0x3D, 7, 0x02, 0x08, {0x04, 0x00, 0x00}, 130},
};
// File offset of the table, six bytes per event: event 0x10 has its row at 0x679FC + 0x60 =
// 0x67A5C.
constexpr u32 kMusicTable = 0x679FC;
constexpr u32 kPathBytes = 4096;
constexpr u32 kProbeRecords = 65536;

u32 s_volume = 100;
u8 s_replacement = 0;
// Set by start_pcm once MSU-1 reports playback, cleared by stop_track; 0 means no track.
u32 s_playing_event = 0;
char s_prefix[kPathBytes] = "";
// Master clock at the last check. A smaller clock at the next frame means the timeline jumped
// back.
u64 s_last_cycle = 0;
// A loaded chunk waits here from LoadExtra until OnStateLoaded acts on it.
u8 s_pending_chunk[kZorvekSoundtrackChunkBytes];
u8 s_pending_valid = 0;

struct ProbeRecord {
  u64 clock;
  u32 pc;
  u16 event, port;
  u8 value, bank0, bank1;
  u16 S;
  u32 ret;
  u16 helper;
};
std::FILE* s_probe = nullptr;
u32 s_probe_frame = 0, s_probe_dropped = 0, s_probe_count = 0;
std::vector<ProbeRecord> s_probe_records;

const Cue* cue_of(u32 event) {
  for (const Cue& c : kCues)
    if (c.event == event) return &c;
  return nullptr;
}

u8 gain_of(u32 track) {
  if (track > 40) return 0;
  for (const Cue& c : kCues)
    if (c.track == track) return c.gain;
  return 0;
}

// On a null return *size stays untouched, so callers set it to 0 first.
const u8* rom_bytes(u32* size) {
  if (!g_snes || !g_snes->cart || !g_snes->cart->rom) return nullptr;
  *size = g_snes->cart->romSize;
  return g_snes->cart->rom;
}

u16 wram16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// The cue, when it exists, the ROM agrees and the game's music banks are its own.
const Cue* usable_cue(u32 event) {
  u8 b0, b1, cmd[3];
  if (!zorvek_soundtrack_cue_info(event, &b0, &b1, cmd)) return nullptr;
  // Command bytes repeat across banks: events 0x30, 0x35 and 0x3A each send 01 00 00 and differ in
  // bank1, so the banks in work RAM must match the cue too.
  if (g_ram[0x0434] != b0 || g_ram[0x0436] != b1) return nullptr;
  return cue_of(event);
}

void stop_track() {
  if (msu1_enabled()) msu1_write(0x2007, 0);
  s_playing_event = 0;
}

// Sends the event's three command bytes straight to the audio ports. Does nothing when the cue is
// not usable, since the bytes would then select something else.
void resend(u32 event) {
  const Cue* c = usable_cue(event);
  if (!c) return;
  RtlApuWrite(0x2140, c->command[0]);
  RtlApuWrite(0x2141, c->command[1]);
  RtlApuWrite(0x2142, c->command[2]);
}

bool timeline_shared() { return snes_runahead_active() || snes_netplay_active(); }

// Stops the track and gives the game its own music back.
void fall_back() {
  // Read before stop_track clears it.
  const u32 event = s_playing_event;
  stop_track();
  if (event) resend(event);
}

// Scales the cue's gain by the volume setting, rounding to nearest: gain 145 at volume 50 gives
// (7250 + 50) / 100 = 73. A null cue gives 0.
u8 msu_volume(const Cue* c) { return c && c->track <= 40 ? (u8)((gain_of(c->track) * s_volume + 50) / 100) : 0; }

// Checks a track before the game's music is given up for it: an eight-byte header, "MSU1" and the
// loop point, then whole four-byte stereo frames, at least one.
bool track_file_sound(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  u8 head[8];
  bool ok = std::fread(head, 1, 8, f) == 8 && std::memcmp(head, "MSU1", 4) == 0 && std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  std::fclose(f);
  if (!ok || size <= 8 || size % 4) return false;
  const u64 frames = (u64)(size - 8) / 4;
  // The loop point counts frames from 0 and must lie inside the data: a 408-byte file has 100
  // frames, so 99 passes and 100 fails.
  return le_get32(head + 4) < frames;
}

// Starts the event's track and returns true only when it is playing. On each failure
// s_playing_event ends up 0, so the caller can let the game's command through.
bool start_pcm(u32 event) {
  const Cue* c = usable_cue(event);
  char path[kPathBytes];
  bool ok = c && msu1_enabled() && s_prefix[0];
  if (ok) {
    const int n = std::snprintf(path, sizeof path, "%s-%u.pcm", s_prefix, (unsigned)c->track);
    ok = n > 0 && (u32)n < sizeof path && track_file_sound(path);
  }
  if (!ok) {
    stop_track();
    return false;
  }
  // A repeated command for the running event must not restart its track from the beginning.
  if (s_playing_event == event && (msu1_read(0x2000) & 0x10)) return true;
  stop_track();
  // The low byte goes first, because the write of the high byte to 0x2005 is what makes MSU-1
  // select the track.
  msu1_write(0x2004, c->track);
  msu1_write(0x2005, 0);
  // Status bit 3 reports a missing track; bit 4, tested below, reports that audio is playing.
  if (msu1_read(0x2000) & 0x08) return false;
  msu1_write(0x2006, msu_volume(c));
  // Bit 0 plays and bit 1 repeats, so 3 loops the track and 1 plays it once.
  msu1_write(0x2007, c->track == 29 || c->track == 31 || c->track > 40 ? 1 : 3);
  if (!(msu1_read(0x2000) & 0x10)) return false;
  s_playing_event = event;
  std::fprintf(stderr, "zorvek.soundtrack: event %02x -> X68000 track %u\n", (unsigned)event, (unsigned)c->track);
  return true;
}

// The bank $0C command helper that the writing code was called from: the
// long call ending at the return address on the stack, or 0.
u32 command_helper(u32* ret_out) {
  *ret_out = 0;
  const u32 S = g_cpu.S;
  // The three return bytes lie at S + 1 to S + 3, so this keeps the reads inside the first 8 KB of
  // work RAM.
  if (S > 0x1FFB) return 0;
  const u32 ret = g_ram[S + 1] | g_ram[S + 2] << 8 | (u32)g_ram[S + 3] << 16;
  *ret_out = ret;
  // Takes banks below 0x10 only. An offset under 0x8003 would put the start of the four-byte call
  // below the bank's ROM area.
  if (ret >= 0x100000 || (ret & 0xFFFF) < 0x8003) return 0;
  u32 size = 0;
  const u8* rom = rom_bytes(&size);
  // A long call pushes the address of its own last byte, so the opcode is 3 back. Each bank holds
  // 32 KB: return address 0x028123 gives file offset 0x10120.
  const u32 at = ((ret >> 16) & 0x7F) << 15 | ((ret - 3) & 0x7FFF);
  if (!rom || at + 4 > size || rom[at] != 0x22 || rom[at + 3] != 0x0C) return 0;
  return rom[at + 1] | rom[at + 2] << 8;
}

// Each music port has two accepted helper entry points. A port write reached in another way, or a
// write to 0x2143, is not treated as a music command.
bool port_helper(u32 address, u32 helper) {
  switch (address) {
    case 0x2140: return helper == 0xFE00 || helper == 0xFE0E;
    case 0x2141: return helper == 0xFE2F || helper == 0xFE3D;
    case 0x2142: return helper == 0xFE5E || helper == 0xFE6C;
    default: return false;
  }
}

// Sees audio port writes before they take effect. Returning 0 lets the write through; returning 1
// swallows it.
int replace_write(int address, int value) {
  if (!s_replacement) return 0;
  if (timeline_shared()) {
    fall_back();
    return 0;
  }
  u32 ret;
  const u32 helper = command_helper(&ret);
  if (!port_helper((u32)address, helper)) return 0;
  const u32 event = wram16(0x0438);
  // The write to 0x2140 decides for the whole command. Zero stops the track and passes through; a
  // track that cannot start leaves the command to the game's own music.
  if (address == 0x2140 && (value == 0 || !start_pcm(event))) {
    stop_track();
    return 0;
  }
  // The writes to the other two ports are swallowed only while this same event's track plays, so a
  // command that was let through at 0x2140 stays whole.
  if (!s_playing_event || event != s_playing_event || !usable_cue(event)) return 0;
  // The port gets 0 in place of the command byte, so the audio unit is not told to play the
  // sequenced music.
  RtlApuWrite((u16)address, 0);
  return 1;
}

void reconcile_frame() {
  const u64 now = g_cpu.master_clock;
  if (s_playing_event && (now < s_last_cycle || timeline_shared())) fall_back();
  // Updated even with no track playing, so that a later track is not compared with an old clock.
  s_last_cycle = now;
}

void reset_session() {
  stop_track();
  s_replacement = 0;
  s_prefix[0] = 0;
  soundtrack_set_pack_prefix(nullptr);
  msu1_set_track_resolver(nullptr, nullptr);
}

void activate_replacement() {
  char resource[4000] = "";
  const char* env = std::getenv("OSTRELVANE_MSU1");
  s_prefix[0] = 0;
  // The mod's own resource pack wins; the environment variable is used only when no pack path is
  // found.
  if (snes_mod_runtime_resource_path_c("zorvek.soundtrack", "x68000", "pack", resource, sizeof resource) &&
      resource[0]) {
    if (std::snprintf(s_prefix, sizeof s_prefix, "%s/zorvek-x68000", resource) >= (int)sizeof s_prefix)
      s_prefix[0] = 0;  // a cut-off base would name other files
  } else if (env && std::strlen(env) < sizeof s_prefix) {
    std::strcpy(s_prefix, env);
  }
  s_replacement = 1;
  soundtrack_set_pack_prefix(s_prefix);
  msu1_set_track_resolver(resolve_track, nullptr);
  s_playing_event = 0;
  s_last_cycle = g_cpu.master_clock;
  snes_mod_register_apu_write_callback(replace_write);
  snes_mod_register_frame_callback(reconcile_frame);
}

// ---- probe ----
int observe_write(int address, int value) {
  if (address < 0x2140 || address > 0x2143) return 0;
  // The buffer has a fixed size per frame. Further writes are counted, and flush_frame logs that
  // number.
  if (s_probe_count >= kProbeRecords) {
    s_probe_dropped++;
    return 0;
  }
  u32 ret;
  const u32 helper = command_helper(&ret);
  ProbeRecord& r = s_probe_records[s_probe_count++];
  r = {g_cpu.master_clock, cpu_interp_pc(), wram16(0x0438), (u16)address, (u8)value, g_ram[0x0434], g_ram[0x0436],
       g_cpu.S, g_cpu.S > 0x1FFB ? 0 : ret, (u16)(port_helper((u32)address, helper) ? helper : 0)};
  return 0;
}

// Writes the frame's records and empties the buffer. The frame number counts flushes since the
// probe was opened.
void flush_frame() {
  if (!s_probe) return;
  s_probe_frame++;
  for (u32 i = 0; i < s_probe_count; i++) {
    const ProbeRecord& r = s_probe_records[i];
    std::fprintf(s_probe, "%u,%llu,%06x,%04x,%04x,%02x,%02x,%02x,%04x,%06x,%04x\n", s_probe_frame,
                 (unsigned long long)r.clock, r.pc & 0xFFFFFF, r.event, r.port, r.value, r.bank0, r.bank1, r.S, r.ret,
                 r.helper);
  }
  if (s_probe_dropped) std::fprintf(s_probe, "# dropped=%u frame=%u\n", s_probe_dropped, s_probe_frame);
  std::fflush(s_probe);
  s_probe_count = 0;
  s_probe_dropped = 0;
}

void activate_probe() {
  // A second activation finishes the open log before it looks for a new path.
  if (s_probe) {
    flush_frame();
    std::fclose(s_probe);
    s_probe = nullptr;
  }
  s_probe_frame = s_probe_dropped = s_probe_count = 0;
  const char* path = std::getenv("ZORVEK_SOUNDTRACK_PROBE");
  if (!path || !*path) return;
  // Mode "wx" fails if the file exists, so an earlier log is not overwritten.
  s_probe = std::fopen(path, "wx");
  if (!s_probe) {
    std::fprintf(stderr, "zorvek.soundtrack: cannot create fresh probe %s\n", path);
    return;
  }
  // Sized before the callback is registered, because observe_write stores by index.
  s_probe_records.resize(kProbeRecords);
  std::fputs("frame,master_cycle,interpreter_cursor,event,port,value,bank0,bank1,stack,stack_top24,command_helper\n",
             s_probe);
  snes_mod_register_apu_write_callback(observe_write);
  snes_mod_register_frame_callback(flush_frame);
}

// ---- chunk ----
void build_chunk(u8* c) {
  std::memset(c, 0, kZorvekSoundtrackChunkBytes);
  std::memcpy(c, "ZVA1", 4);
  c[4] = 1;
  const Cue* cue = s_playing_event ? usable_cue(s_playing_event) : nullptr;
  if (cue) {
    c[5] = 1;
    c[6] = cue->event;
    c[8] = cue->bank0;
    c[9] = cue->bank1;
    std::memcpy(c + 10, cue->command, 3);
  }
  // Comes last because the check covers the bytes written above.
  le_put16(c + 14, zorvek_soundtrack_chunk_check(c));
}

// The chunk of states written before the soundtrack existed: version 1 and
// nothing else. Such a state loads as "nothing playing".
bool legacy_silent_chunk(const u8* c) {
  if (std::memcmp(c, "ZVA1", 4) != 0 || c[4] != 1) return false;
  for (u32 i = 5; i < kZorvekSoundtrackChunkBytes; i++)
    if (c[i]) return false;
  return true;
}

// Its constructor registers the callbacks during static initialisation, before either plugin can
// be activated by name.
struct Registration {
  Registration() {
    snes_mod_register_reset_callback(reset_session);
    snes_mod_register_activation_plugin("zorvek.soundtrack.probe", activate_probe);
    snes_mod_register_activation_plugin("zorvek.soundtrack.x68000", activate_replacement);
  }
};
const Registration zorvek_soundtrack_register;

}  // namespace

u32 zorvek_soundtrack_cue_info(u32 event, u8* bank0, u8* bank1, u8 command[3]) {
  const Cue* c = cue_of(event);
  u32 size = 0;
  const u8* rom = rom_bytes(&size);
  if (!c || !rom || kMusicTable + 6 * event + 6 > size) return 0;
  // The row as the ROM must hold it. A ROM with changed music fails the comparison, and the
  // outputs are then left unwritten.
  const u8 expect[6] = {c->bank0, c->bank1, 0x07, c->command[0], c->command[1], c->command[2]};
  if (std::memcmp(rom + kMusicTable + 6 * event, expect, 6) != 0) return 0;
  *bank0 = c->bank0;
  *bank1 = c->bank1;
  std::memcpy(command, c->command, 3);
  return c->track;
}

// Mixes bytes 0 to 12 with a multiply each, then XORs in byte 13 and keeps the low 16 bits. The
// check's own bytes, 14 and 15, are left out.
u16 zorvek_soundtrack_chunk_check(const u8* c) {
  u32 h = (c[0] ^ 0x3C99u) * 31u;
  for (int i = 1; i <= 12; i++) h = (h ^ c[i]) * 31u;
  return (u16)(h ^ c[13]);
}

bool zorvek_soundtrack_chunk_valid(const u8* c) {
  // Tested first, because an all-zero check field would fail the comparison below.
  if (legacy_silent_chunk(c)) return true;
  if (std::memcmp(c, "ZVA1", 4) != 0 || c[4] != 1 || c[5] > 1 || c[7] || c[13]) return false;
  if (le_get16(c + 14) != zorvek_soundtrack_chunk_check(c)) return false;
  // A playing chunk must match its cue byte for byte; a silent one must have zero event, bank and
  // command bytes.
  if (c[5]) {
    const Cue* cue = cue_of(c[6]);
    return cue && c[8] == cue->bank0 && c[9] == cue->bank1 && std::memcmp(c + 10, cue->command, 3) == 0;
  }
  for (int i = 8; i <= 12; i++)
    if (c[i]) return false;
  return c[6] == 0;
}

u32 zorvek_soundtrack_playing_event() { return s_playing_event; }

void ZorvekSoundtrack_SetVolume(int volume) {
  s_volume = volume < 0 ? 0 : volume > 100 ? 100 : (u32)volume;
  // A running track takes the new volume at once; otherwise start_pcm applies it at the next
  // start.
  if (s_replacement && s_playing_event && msu1_enabled()) msu1_write(0x2006, msu_volume(usable_cue(s_playing_event)));
}

int ZorvekSoundtrack_GetVolume() { return (int)s_volume; }

// Stops without resending the command, unlike fall_back, and drops a chunk still waiting from a
// load.
void ZorvekSoundtrack_Reset() {
  zorvek_call_trace("ZorvekSoundtrack_Reset");
  stop_track();
  s_pending_valid = 0;
  s_last_cycle = g_cpu.master_clock;
}

bool ZorvekSoundtrack_Preflight(const u8* data, u64 length) {
  s_pending_valid = 0;
  if (!data || length < 8 || std::memcmp(data, "SLTR", 4) != 0) return false;
  u32 version = 0;
  const u64 snapshot = RtlSnapshotGuestSize(&version);
  // The snapshot size is known for the current version only, so a state of another version passes
  // here without a check of its length or chunk.
  if (le_get32(data + 4) != version) return true;
  if (length == snapshot) return true;
  return length == snapshot + kZorvekSoundtrackChunkBytes && zorvek_soundtrack_chunk_valid(data + snapshot);
}

void ZorvekSoundtrack_SaveExtra(StateStream* stream) {
  u8 c[kZorvekSoundtrackChunkBytes];
  build_chunk(c);
  state_bytes(stream, c, sizeof c);
}

void ZorvekSoundtrack_LoadExtra(StateStream* stream) {
  s_pending_valid = 0;
  const u64 left = RtlStateBytesRemaining(stream);
  // A state that ends at the snapshot has no chunk and loads as nothing playing.
  if (left == 0) return;
  u8 c[kZorvekSoundtrackChunkBytes] = {};
  if (left >= sizeof c) state_bytes(stream, c, sizeof c);
  if (left < sizeof c || stream->failed || !zorvek_soundtrack_chunk_valid(c)) {
    RtlStateStreamFail(stream);
    return;
  }
  // Kept for later, because starting the track compares the cue with the banks in work RAM, which
  // must be those of the loaded state.
  std::memcpy(s_pending_chunk, c, sizeof c);
  s_pending_valid = 1;
}

void ZorvekSoundtrack_OnStateLoaded(u32) {
  zorvek_call_trace("ZorvekSoundtrack_OnStateLoaded");
  stop_track();
  if (s_pending_valid && s_pending_chunk[5]) {
    const u32 event = s_pending_chunk[6];
    // The chunk has no playback position, so the track starts from its beginning. If it cannot
    // start, the game's own command is sent again instead.
    if (!(s_replacement && !timeline_shared() && start_pcm(event))) resend(event);
  }
  s_pending_valid = 0;
  s_last_cycle = g_cpu.master_clock;
}
