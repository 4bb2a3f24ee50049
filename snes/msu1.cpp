// MSU-1 registers, pack location, track files and the track mixer. Owns
// g_msu1 and the mixer position. The emulation thread writes the registers,
// the audio thread mixes; both hold the audio lock while they touch the
// shared state, but file opening and the data port's reads happen outside it
// so the audio thread never waits on the disk for the emulation thread.
#include "snes/msu1.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dir_list.h"
#include "snes/apu_lock.h"


// Turns register writes into an open PCM track and mixes that track into the host's audio.
// msu1_init reads the environment and may settle the pack base; otherwise msu1_set_rom_path
// supplies it later, and until then the registers and the mixer do nothing. A write to register 5
// goes through msu_load_track, which detaches the old file under the lock, opens the new one
// outside it and installs it under the lock again if s_load_serial has not moved. msu1_mix then
// reads that file from its current position and resamples it, carrying leftover frames from call
// to call. Capture and restore turn the mixer position into a record and back.
Msu1State g_msu1;

namespace {

// Room for frames already read from the file but not yet used up by a mix. msu1_mix reads at most
// two frames more than it consumes, so eight leaves slack.
constexpr u32 kCarryMax = 8;
constexpr u32 kMaxStems = 16;
constexpr double kDefaultOutputRate = 32040.0;

i16* s_mix_buf;  // stereo frames
// The buffer grows when a mix needs more frames and is then kept, so steady playback does not
// allocate.
size_t s_mix_buf_cap;  // in frames
i16 s_mix_carry[kCarryMax * 2];
u32 s_mix_carry_count;
// Position of the next output sample, in source frames, measured from the first frame the next mix
// will hold. It can pass 1 when the step is larger than the frames that were buffered.
double s_mix_phase;
// Source frames passed since the track's start. A loop does not wrap it back, so
// msu1_restore_playback folds it into the track.
u64 s_mix_consumed;
Msu1TrackResolver s_track_resolver;
void* s_track_context;
Msu1OutputRateSource s_output_rate;
// Bumped whenever the selected track or the whole state is replaced, so a
// track opened outside the lock is dropped when something newer came first.
u32 s_load_serial;

// Holds the audio lock for a scope, so the early returns below release it too. Copying is deleted
// because a copy would unlock a second time.
struct LockScope {
  LockScope() { RtlApuLock(); }
  ~LockScope() { RtlApuUnlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// The carry holds frames of the file that was open, so this has to run whenever that file is let
// go; otherwise the next track would start with the old one's last frames.
void mixer_reset() {
  s_mix_phase = 0.0;
  s_mix_consumed = 0;
  s_mix_carry_count = 0;
}

bool active() { return g_msu1.enabled && g_msu1.baseKnown; }

// Compares without regard to case. Both strings must end together: "on" against "one" leaves the
// loop at a terminator and an 'e' and gives false.
bool ieq(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  return *a == *b;
}

// What loading a track needs, copied under the lock.
struct TrackSource {
  // Copied as a pair with its context, so a resolver change while the file is being opened cannot
  // mix the old function with the new context.
  Msu1TrackResolver resolver;
  void* context;
  char base[kMsu1PathMax];
  u32 serial;
};

struct OpenedTrack {
  FILE* file;
  u32 loopFrame;
  u32 dataStart;
  u32 frames;
};

// An installed resolver replaces the default naming altogether. Without one, base "packs/foo" and
// track 3 give "packs/foo-3.pcm", with no zero padding.
bool track_path(const TrackSource& src, u32 n, char out[kMsu1ResolvedPathMax]) {
  if (src.resolver) {
    // Clearing first means a resolver that returns true but writes nothing leaves an empty path,
    // which the check below rejects.
    std::memset(out, 0, kMsu1ResolvedPathMax);
    if (!src.resolver(src.context, src.base, n, out, kMsu1ResolvedPathMax)) return false;
    return std::memchr(out, 0, kMsu1ResolvedPathMax) != nullptr && out[0] != 0;
  }
  int len = std::snprintf(out, kMsu1ResolvedPathMax, "%s-%u.pcm", src.base, n);
  // snprintf returns the length it wanted, so a value at or above the buffer size means the name
  // was cut, and a cut name might belong to another file.
  return len > 0 && (u32)len < kMsu1ResolvedPathMax;
}

// Opens a track and reads its header; file I/O only, no shared state.
bool open_track(const char* path, OpenedTrack* t) {
  *t = OpenedTrack{};
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  u8 h[8];
  size_t got = std::fread(h, 1, sizeof h, f);
  if (std::ferror(f)) {  // e.g. a directory
    std::fclose(f);
    return false;
  }
  // The header is optional. Without the magic, or with fewer than eight bytes, the file is taken
  // as bare PCM from byte 0 with its loop point at frame 0.
  if (got == 8 && std::memcmp(h, "MSU1", 4) == 0) {
    t->loopFrame = (u32)h[4] | (u32)h[5] << 8 | (u32)h[6] << 16 | (u32)h[7] << 24;
    t->dataStart = 8;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // Besides checking the offset, this leaves the file at its first frame, which is where the mixer
  // starts to read.
  if (size < 0 || std::fseek(f, (long)t->dataStart, SEEK_SET) != 0) {
    std::fclose(f);
    return false;
  }
  // A stereo frame is four bytes and a partial one at the end is not counted: 4010 bytes with the
  // header leave 4002, which makes 1000 frames.
  u64 frames = size > (long)t->dataStart ? (u64)(size - (long)t->dataStart) / 4 : 0;
  t->frames = frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)frames;
  t->file = f;
  return true;
}

// Call with the lock held. Taking a new serial outdates any load still under way: if one load
// holds 5 and a second takes 6, the first finds 5 != 6 when it returns and drops its file.
TrackSource take_source() {
  TrackSource src;
  src.resolver = s_track_resolver;
  src.context = s_track_context;
  std::memcpy(src.base, g_msu1.basePath, sizeof src.base);
  src.serial = ++s_load_serial;
  return src;
}

// Under the lock: forget the open track, returning its file for closing later.
FILE* detach_track() {
  FILE* old = g_msu1.trackFile;
  g_msu1.trackFile = nullptr;
  g_msu1.playing = 0;
  g_msu1.missing = 0;
  mixer_reset();
  return old;
}

// Call with the lock held and after detach_track, since the old pointer is overwritten without
// being closed. Playback stays off until a control write or a restore turns it on.
void install_track(const OpenedTrack& t) {
  g_msu1.trackFile = t.file;
  g_msu1.loopFrame = t.loopFrame;
  g_msu1.dataStart = t.dataStart;
  g_msu1.trackFrames = t.frames;
}

// Selects track n without starting it. While the file is being opened the status shows neither
// playing nor missing, because detach_track cleared both.
void msu_load_track(u32 n) {
  TrackSource src;
  FILE* old;
  {
    LockScope lock;
    old = detach_track();
    g_msu1.trackSelected = 1;
    g_msu1.track = (u16)n;
    src = take_source();
  }
  if (old) std::fclose(old);

  char path[kMsu1ResolvedPathMax];
  OpenedTrack t{};
  // If either step fails, t.file stays null, so the branches below have nothing to close.
  bool ok = track_path(src, n, path) && open_track(path, &t);

  FILE* drop = nullptr;
  {
    LockScope lock;
    if (src.serial != s_load_serial) {
      drop = t.file;  // a newer load or a re-init won
    } else if (!ok) {
      g_msu1.missing = 1;
    } else {
      install_track(t);
    }
  }
  if (drop) std::fclose(drop);
}

// The pack name pattern: stem, '-', digits, ".pcm" in any case.
bool pack_track_stem(const std::string& name, size_t* stem_len) {
  size_t n = name.size();
  // The shortest name that fits is "a-1.pcm", seven characters.
  if (n <= 6 || !ieq(name.c_str() + n - 4, ".pcm")) return false;
  size_t i = n - 4;
  while (i > 0 && std::isdigit((unsigned char)name[i - 1])) --i;
  // For "foo-12.pcm" the scan starts at 6 and stops at 4, the first digit; name[3] is the dash, so
  // the stem is three characters long.
  if (i == n - 4 || i < 2 || name[i - 1] != '-') return false;
  size_t stem = i - 1;
  if (stem < 1 || stem > kMsu1PathMax - 1) return false;
  *stem_len = stem;
  return true;
}

// When `base` names a folder, turn it into "folder/stem" for the stem with
// the most tracks in it. Leaves `base` alone otherwise.
void msu_resolve_base_if_dir(char base[kMsu1PathMax]) {
  if (!platform_is_directory(base)) return;
  std::string dir = base;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::vector<std::string> names;
  if (!platform_list_dir(base, &names)) return;
  std::string stems[kMaxStems];
  int counts[kMaxStems] = {};
  u32 used = 0;
  for (const std::string& name : names) {
    size_t len;
    if (!pack_track_stem(name, &len)) continue;
    std::string stem = name.substr(0, len);
    u32 k = 0;
    while (k < used && stems[k] != stem) ++k;
    if (k == used) {
      // Once sixteen stems are known, names with a new stem are skipped while the known ones go on
      // counting.
      if (used == kMaxStems) continue;
      stems[used++] = stem;
    }
    ++counts[k];
  }
  if (used == 0) return;
  u32 best = 0;
  // A strict comparison keeps the stem found first when two have the same number of tracks, so the
  // listing order decides a tie.
  for (u32 k = 1; k < used; ++k)
    if (counts[k] > counts[best]) best = k;
  std::string joined = dir + "/" + stems[best];
  if (joined.size() >= kMsu1PathMax) {
    std::fprintf(stderr, "[MSU-1] pack path too long, using the folder name as a prefix\n");
    return;
  }
  std::memcpy(base, joined.c_str(), joined.size() + 1);
  std::printf("[MSU-1] pack base auto-detected: %s (%d tracks)\n", base, counts[best]);
}

void data_open_once() {
  if (g_msu1.dataOpenTried) return;
  // Set before the attempt, so a pack without a data file costs one failed open and not one for
  // each port access. msu1_init clears it.
  g_msu1.dataOpenTried = 1;
  char path[kMsu1ResolvedPathMax];
  int len = std::snprintf(path, sizeof path, "%s.msu", g_msu1.basePath);
  if (len > 0 && (u32)len < sizeof path) g_msu1.dataFile = std::fopen(path, "rb");
}

// Reads up to `n` stereo frames at the track's file position into `dst`.
size_t read_frames(FILE* f, i16* dst, size_t n) {
  size_t got = std::fread(dst, 4, n, f);
  u8* b = (u8*)dst;
  // Turns little-endian bytes into host samples in place. This works because sample i is built
  // from just the two bytes it then overwrites.
  for (size_t i = 0; i < got * 2; ++i) dst[i] = (i16)(u16)(b[i * 2] | b[i * 2 + 1] << 8);
  return got;
}

inline i16 clamp16(i32 v) { return (i16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

}  // namespace

// Starts the state afresh and reads the pack setting. The resolver and the output rate source live
// outside g_msu1 and survive this call.
void msu1_init() {
  FILE *track, *data;
  {
    LockScope lock;
    track = g_msu1.trackFile;
    data = g_msu1.dataFile;
    std::memset(&g_msu1, 0, sizeof g_msu1);
    g_msu1.volume = 255;
    mixer_reset();
    // A load that is between its two locked steps now sees a different serial and closes its file
    // instead of installing it into the new state.
    ++s_load_serial;
  }
  if (track) std::fclose(track);
  if (data) std::fclose(data);

  const char* env = std::getenv("OSTRELVANE_MSU1");
  if (!env || !env[0]) return;
  bool from_rom = ieq(env, "1") || ieq(env, "on") || ieq(env, "auto") || ieq(env, "true");
  char base[kMsu1PathMax] = {};
  bool known = false;
  if (!from_rom) {
    size_t len = std::strlen(env);
    if (len < kMsu1PathMax) {
      std::memcpy(base, env, len + 1);
      msu_resolve_base_if_dir(base);
      known = true;
    } else {
      // A cut-off prefix would name other files; stay inert instead.
      std::fprintf(stderr, "[MSU-1] OSTRELVANE_MSU1 is longer than %u characters; MSU-1 stays inert\n",
                   kMsu1PathMax - 1);
    }
  }
  {
    // The folder scan worked on a local copy, so the lock is held just for storing the result.
    // With an overlong setting, awaitingRomPath and baseKnown are both 0, and msu1_set_rom_path
    // then refuses as well.
    LockScope lock;
    g_msu1.enabled = 1;
    g_msu1.awaitingRomPath = from_rom;
    g_msu1.baseKnown = known;
    std::memcpy(g_msu1.basePath, base, sizeof base);
  }
  if (from_rom || known)
    std::printf("[MSU-1] enabled: base='%s'\n", known ? base : "(awaiting ROM path)");
}

void msu1_set_rom_path(const char* path) {
  if (!path || !path[0]) return;
  LockScope lock;
  if (!g_msu1.enabled || !g_msu1.awaitingRomPath || g_msu1.baseKnown) return;
  size_t len = std::strlen(path);
  const char* dot = std::strrchr(path, '.');
  const char* sep = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') sep = p;
  // A dot counts as an extension when it follows the last separator: "roms/game.sfc" becomes
  // "roms/game", while "roms.v1/game" stays whole.
  if (dot && (!sep || dot > sep)) len = (size_t)(dot - path);
  if (len >= kMsu1PathMax) {
    std::fprintf(stderr, "[MSU-1] ROM path longer than %u characters; MSU-1 stays inert\n", kMsu1PathMax - 1);
    return;
  }
  std::memcpy(g_msu1.basePath, path, len);
  g_msu1.basePath[len] = 0;
  g_msu1.baseKnown = 1;
}

bool msu1_enabled() { return active(); }

void msu1_set_track_resolver(Msu1TrackResolver resolver, void* context) {
  LockScope lock;
  s_track_resolver = resolver;
  s_track_context = resolver ? context : nullptr;
}

void msu1_set_output_rate_source(Msu1OutputRateSource source) {
  LockScope lock;
  s_output_rate = source;
}

u8 msu1_read(u32 address) {
  if (!active()) return 0;
  switch (address & 7) {
    case 0: {
      LockScope lock;
      // The shifts rely on the three flags being stored as 0 or 1.
      return (u8)(g_msu1.repeat << 5 | g_msu1.playing << 4 | g_msu1.missing << 3 | 1);
    }
    case 1: {
      // The data file belongs to the register thread; the mixer never reads it.
      data_open_once();
      if (!g_msu1.dataFile) return 0;
      int c = std::fgetc(g_msu1.dataFile);
      // Reading past the end gives 0, the same as having no data file.
      return c == EOF ? 0 : (u8)c;
    }
    default:
      // Addresses 2 to 7 spell the six characters: 2 gives 'S' and 7 gives '1'.
      return (u8) "S-MSU1"[(address & 7) - 2];
  }
}

void msu1_write(u32 address, u8 value) {
  if (!active()) return;
  u32 reg = address & 7;
  switch (reg) {
    case 0:
    case 1:
    case 2:
      g_msu1.seekBytes[reg] = value;
      return;
    // The fourth byte commits the seek; the first three are just stored. Bytes 00 01 00 00 move
    // the data port to offset 256.
    case 3: {
      g_msu1.seekBytes[3] = value;
      data_open_once();
      const u8* s = g_msu1.seekBytes;
      u32 offset = (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24;
      if (g_msu1.dataFile) std::fseek(g_msu1.dataFile, (long)offset, SEEK_SET);
      return;
    }
    case 5: {
      u32 latch;
      {
        LockScope lock;
        latch = g_msu1.trackLatch;
      }
      // The latch is the low byte: latch 0x05 and value 0x01 select track 261. The lock is already
      // released here because msu_load_track takes it itself.
      msu_load_track((u32)value << 8 | latch);
      return;
    }
    default:
      break;
  }
  LockScope lock;
  if (reg == 4) {
    g_msu1.trackLatch = value;
  } else if (reg == 6) {
    g_msu1.volume = value;
  } else {  // 7: control
    g_msu1.repeat = (value >> 1) & 1;
    // Clearing bit 0 acts as a pause: file position, carry and phase are kept, so setting it again
    // goes on from the same place.
    g_msu1.playing = (value & 1) && g_msu1.trackFile && !g_msu1.missing;
  }
}

void msu1_mix(i16* frames, int count) {
  if (count <= 0 || !frames || !active() || !g_msu1.playing || !g_msu1.trackFile) return;
  double rate = s_output_rate ? s_output_rate() : kDefaultOutputRate;
  double step = rate < 1.0 ? 1.0 : (double)kMsu1TrackRate / rate;
  // At 32040 Hz the step is about 1.3764. For 100 frames from phase 0 the last output sits at
  // 136.26, so last is 136 and 138 frames are needed, one past it for the interpolation.
  double lastd = (double)(count - 1) * step + s_mix_phase;
  i64 last = lastd > 0.0 ? (i64)lastd : 0;
  size_t need = (size_t)last + 2;

  if (need > s_mix_buf_cap) {
    i16* grown = (i16*)std::realloc(s_mix_buf, need * 4);
    // realloc leaves the old buffer valid on failure, so this call adds nothing and the position
    // stays put.
    if (!grown) return;
    s_mix_buf = grown;
    s_mix_buf_cap = need;
  }
  FILE* f = g_msu1.trackFile;
  size_t have = s_mix_carry_count < need ? s_mix_carry_count : need;
  // The file position is already past the carried frames, so they have to come first and the file
  // read continues behind them.
  std::memcpy(s_mix_buf, s_mix_carry, have * 4);
  have += read_frames(f, s_mix_buf + have * 2, need - have);
  // A loop section may be shorter than what is still needed, so it can be read several times over.
  // An empty read ends playback, which keeps this from spinning.
  while (have < need) {
    // Loop back to the loop point; a loop point at or past the end of the
    // track leaves nothing to loop over, so such a track just ends.
    if (!g_msu1.repeat || g_msu1.loopFrame >= g_msu1.trackFrames ||
        std::fseek(f, (long)g_msu1.dataStart + 4L * (long)g_msu1.loopFrame, SEEK_SET) != 0) {
      g_msu1.playing = 0;
      break;
    }
    size_t got = read_frames(f, s_mix_buf + have * 2, need - have);
    if (got == 0) {
      g_msu1.playing = 0;
      break;
    }
    have += got;
  }
  // After the end of the track the remaining frames are silence, not samples left over from an
  // earlier mix.
  if (have < need) std::memset(s_mix_buf + have * 2, 0, (need - have) * 4);

  i32 vol = g_msu1.volume;
  // Volume 0 skips the adding, but the position below still advances, so a muted track keeps its
  // time.
  if (vol != 0) {
    for (int i = 0; i < count; ++i) {
      double p = (double)i * step + s_mix_phase;
      i64 o = (i64)p;
      i64 a = o < last + 1 ? o : last + 1;
      i64 b = o > last ? last + 1 : o + 1;
      double fr = p - (double)o;
      for (int c = 0; c < 2; ++c) {
        i32 sa = s_mix_buf[a * 2 + c], sb = s_mix_buf[b * 2 + c];
        // Linear interpolation: at position 1.25 between samples 100 and 200 this gives 125, which
        // volume 128 scales to 62.
        i32 s = (i32)((double)(sb - sa) * fr + (double)sa);
        i16* out = &frames[i * 2 + c];
        *out = clamp16(*out + s * vol / 255);
      }
    }
  }

  double endd = (double)count * step + s_mix_phase;
  size_t end = endd > 0.0 ? (size_t)endd : 0;
  // In the example of 100 frames, the end is 137.64: 137 frames are used, one of the 138 is
  // carried and the phase becomes 0.64. With a large step the end may lie past the buffer, and the
  // excess stays in the phase.
  size_t used = need < end ? need : end;
  size_t keep = need - used < kCarryMax ? need - used : kCarryMax;
  std::memcpy(s_mix_carry, s_mix_buf + used * 2, keep * 4);
  s_mix_carry_count = (u32)keep;
  s_mix_phase = endd - (double)used;
  s_mix_consumed += used;
}

void msu1_capture_playback(Msu1Playback* r) {
  LockScope lock;
  std::memset(r, 0, sizeof *r);
  std::memcpy(r->magic, "MSUP", 4);
  r->version = 1;
  r->flags = (u8)(g_msu1.trackSelected | g_msu1.playing << 1 | g_msu1.repeat << 2 | g_msu1.missing << 3);
  r->volume = g_msu1.volume;
  r->trackLatch = (u8)g_msu1.trackLatch;
  r->track = g_msu1.track;
  // Whole frames of a phase past 1 belong to the position.
  double whole = std::floor(s_mix_phase);
  r->framesConsumed = s_mix_consumed + (u64)whole;
  r->phase = s_mix_phase - whole;
}

bool msu1_playback_state_valid(const Msu1Playback* r) {
  if (!r || std::memcmp(r->magic, "MSUP", 4) != 0 || r->version != 1 || r->flags > 15) return false;
  for (u8 b : r->reserved)
    if (b) return false;
  bool selected = r->flags & 1, playing = r->flags & 2, missing = r->flags & 8;
  // A playing record must name a track that is present, the same rule the control register keeps.
  if (playing && (!selected || missing)) return false;
  if (missing && !selected) return false;
  return std::isfinite(r->phase) && r->phase >= 0.0 && r->phase < 1.0;
}

bool msu1_restore_playback(const Msu1Playback* r) {
  if (!msu1_playback_state_valid(r)) return false;
  TrackSource src;
  FILE* old;
  {
    LockScope lock;
    // Checked before anything is detached, so a refused restore leaves the current playback as it
    // was.
    if (!active()) return false;
    old = detach_track();
    g_msu1.trackSelected = 0;
    g_msu1.repeat = (r->flags >> 2) & 1;
    g_msu1.volume = r->volume;
    g_msu1.trackLatch = r->trackLatch;
    if (r->flags & 1) {
      g_msu1.trackSelected = 1;
      g_msu1.track = r->track;
      g_msu1.missing = (r->flags >> 3) & 1;
    }
    src = take_source();
  }
  if (old) std::fclose(old);
  // With no track selected, or one recorded as missing, there is no file to open and the restore
  // is already complete.
  if (!(r->flags & 1) || (r->flags & 8)) return true;

  char path[kMsu1ResolvedPathMax];
  OpenedTrack t{};
  bool ok = track_path(src, r->track, path) && open_track(path, &t);
  u64 pos = r->framesConsumed;
  bool repeat = (r->flags >> 2) & 1;
  // Folds a position that ran through loops back into the track. With 1000 frames, loop point 200
  // and position 2700, it becomes 200 + 1700 % 800 = 300.
  if (ok && repeat && pos >= t.frames && t.loopFrame < t.frames)
    pos = t.loopFrame + (pos - t.frames) % (t.frames - t.loopFrame);
  bool inside = ok && pos < t.frames;
  if (ok) {
    u64 at = pos < t.frames ? pos : t.frames;
    // The seek happens while the file is still private to this call, so the audio thread does not
    // wait for it.
    ok = std::fseek(t.file, (long)(t.dataStart + at * 4), SEEK_SET) == 0;
  }
  FILE* drop = nullptr;
  {
    LockScope lock;
    if (src.serial != s_load_serial) {
      drop = t.file;
      ok = false;
    } else if (!ok) {
      drop = t.file;
      g_msu1.missing = 1;
    } else {
      install_track(t);
      s_mix_consumed = pos;
      s_mix_phase = inside ? r->phase : 0.0;
      // A position at or past the end leaves the track installed but stopped.
      g_msu1.playing = inside && (r->flags & 2);
    }
  }
  if (drop) std::fclose(drop);
  return ok;
}

// Moves by capturing, changing the position and restoring, so the track file is opened again. The
// other settings pass through the record.
bool msu1_seek_playback(u64 position) {
  Msu1Playback r;
  msu1_capture_playback(&r);
  if (!(r.flags & 1)) return false;
  r.framesConsumed = position;
  r.phase = 0.0;
  return msu1_restore_playback(&r);
}

void msu1_playback_encode(const Msu1Playback* r, u8 out[kMsu1PlaybackBytes]) {
  std::memset(out, 0, kMsu1PlaybackBytes);
  std::memcpy(out, r->magic, 4);
  out[4] = r->version;
  out[5] = r->flags;
  out[6] = r->volume;
  out[7] = r->trackLatch;
  out[8] = (u8)r->track;
  out[9] = (u8)(r->track >> 8);
  std::memcpy(out + 10, r->reserved, 6);
  u64 bits;
  // The phase travels as its raw 64-bit pattern, written low byte first, so it comes back bit for
  // bit.
  std::memcpy(&bits, &r->phase, 8);
  for (int i = 0; i < 8; ++i) {
    out[16 + i] = (u8)(r->framesConsumed >> (8 * i));
    out[24 + i] = (u8)(bits >> (8 * i));
  }
}

u64 msu_get64(const void* p) {
  const u8* b = (const u8*)p;
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

// Unpacks without checking anything; msu1_restore_playback does the validation before it uses the
// record.
void msu1_playback_decode(const u8 in[kMsu1PlaybackBytes], Msu1Playback* r) {
  std::memcpy(r->magic, in, 4);
  r->version = in[4];
  r->flags = in[5];
  r->volume = in[6];
  r->trackLatch = in[7];
  r->track = (u16)(in[8] | in[9] << 8);
  std::memcpy(r->reserved, in + 10, 6);
  r->framesConsumed = msu_get64(in + 16);
  u64 bits = msu_get64(in + 24);
  std::memcpy(&r->phase, &bits, 8);
}
