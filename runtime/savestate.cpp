// Savestate drivers: header, guard, the walk and what a load resets afterwards.
// Every load keeps a copy of the live state taken before it touches anything and
// puts it back when the walk or the title's extras refuse the image, so a refused
// load has changed nothing. (The chips' loaders check each block on a scratch
// copy before committing it; a walk that moves no bytes cannot stand in for
// them, so the copy is the one structure check.)
#include "runtime/savestate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/atomic_file.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "guest/game_info.h"
#include "runtime/mod_audio.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"

static const u8 kGuardMagic[8] = {'R', 'S', 'G', 'U', 'A', 'R', 'D', 0x01};
static const u8 kTagMagic[8] = {'R', 'S', 'I', 'M', 'A', 'G', 'E', 0x01};

static u8 s_image_digest[32];
static bool s_have_image_digest = false;
// Why the last load was refused (a static text), for the file loader's report,
// and whether the moment refused it rather than the image.
static const char* s_refusal = "";
static bool s_refused_now = false;

static bool s_rollback_load = false;
static bool s_rollback_save = false;
static RtlSnapshotRestoredHook s_restored_hook = nullptr;

// The copy of the live console (and the title's extras) taken before a load.
static std::vector<u8> s_backup;
static u64 s_backup_length = 0;  // of the last successful load; 0 = none
static u8 s_backup_cpu_e = 0;
// The host audio ring kept across a rollback load.
static DspOutputRingSnapshot s_kept_ring;

bool RtlIsRollbackLoad() { return s_rollback_load; }
bool RtlIsRollbackSave() { return s_rollback_save; }
bool rtl_set_rollback_load(bool on) {
  bool was = s_rollback_load;
  s_rollback_load = on;
  return was;
}
bool rtl_set_rollback_save(bool on) {
  bool was = s_rollback_save;
  s_rollback_save = on;
  return was;
}
void rtl_set_snapshot_restored_hook(RtlSnapshotRestoredHook fn) { s_restored_hook = fn; }

static void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static void wr64(u8* p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}
static u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static u64 rd64(const u8* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

static void refuse(const char* what) {
  s_refusal = what;
  s_refused_now = false;
  std::fprintf(stderr, "[savestate] load refused: %s\n", what);
}

static void refuse_now(const char* what) {
  refuse(what);
  s_refused_now = true;
}

static bool console_has_dsp1() { return g_snes && g_snes->cart && g_snes->cart->dsp1; }
static const char* current_magic() { return console_has_dsp1() ? "SLP1" : "SLTR"; }

// ---- guard ----

bool snes_snapshot_guard_identity_valid(const char* identity) {
  if (!identity) return false;
  size_t n = std::strlen(identity);
  return n >= 1 && n <= kSnapshotIdentityMax;
}

static void identity_field(const char* identity, u8 out[32]) {
  std::memset(out, 0, 32);
  std::memcpy(out, identity, std::strlen(identity));
}

u64 snes_snapshot_guard_finish(u8* buffer, u64 capacity, u64 payload_length, const char* identity) {
  if (!snes_snapshot_guard_identity_valid(identity) || payload_length >= ~0ull - kSnapshotGuardOverhead + 1) return 0;
  u64 total = payload_length + kSnapshotGuardOverhead;
  if (!buffer) return total;
  if (capacity < total) return 0;
  std::memcpy(buffer, kGuardMagic, 8);
  wr64(buffer + 8, payload_length);
  identity_field(identity, buffer + 16);
  wr32(buffer + kSnapshotGuardHeaderBytes + payload_length,
       crc32_compute(buffer, kSnapshotGuardHeaderBytes + payload_length));
  return total;
}

bool snes_snapshot_guard_open(const u8* buffer, u64 size, const char* identity, const u8** out_payload,
                              u64* out_payload_length) {
  if (!buffer) return false;
  bool guarded = size >= 8 && std::memcmp(buffer, kGuardMagic, 8) == 0;
  if (!guarded) {
    if (identity) return false;  // this title writes only guarded images
    *out_payload = buffer;
    *out_payload_length = size;
    return true;
  }
  if (!snes_snapshot_guard_identity_valid(identity) || size < kSnapshotGuardOverhead) return false;
  u64 length = rd64(buffer + 8);
  if (length != size - kSnapshotGuardOverhead) return false;
  u8 expect[32];
  identity_field(identity, expect);
  if (std::memcmp(buffer + 16, expect, 32) != 0) return false;
  if (rd32(buffer + size - 4) != crc32_compute(buffer, size - 4)) return false;
  *out_payload = buffer + kSnapshotGuardHeaderBytes;
  *out_payload_length = length;
  return true;
}

// ---- saving ----

static bool permitted(const GameInfo* gi) { return !gi || !gi->state_operation_permitted || gi->state_operation_permitted(); }

u64 RtlSaveSnapshotToMemory(u8* buffer, u64 capacity) {
  rtl_apu_settle_owed();  // the unit as an eager catch-up would have left it
  const GameInfo* gi = g_rtl_game_info;
  const char* identity = nullptr;
  if (gi) {
    if (!permitted(gi)) return 0;
    if (gi->snapshot_identity) identity = gi->snapshot_identity();
    if (identity && (!snes_snapshot_guard_identity_valid(identity) || (buffer && capacity < kSnapshotGuardHeaderBytes)))
      return 0;
  }
  Snes* snes = g_snes;
  if (!snes) return 0;
  u64 start = identity ? kSnapshotGuardHeaderBytes : 0;
  StateStream s = state_stream_memory(buffer, capacity, true, start);
  if (buffer) {
    if (capacity < start || capacity - start < kSnapshotHeaderBytes) {
      s.failed = 1;
    } else {
      std::memcpy(buffer + start, current_magic(), 4);
      wr32(buffer + start + 4, kSnapshotVersion);
    }
  }
  s.position += kSnapshotHeaderBytes;

  RtlApuLock();
  u32 old_version = snes_saveload_get_version();
  snes_saveload_set_version(kSnapshotVersion);
  snes_saveload(snes, &s);
  if (gi && gi->save_extra_state) gi->save_extra_state(&s);
  snes_saveload_set_version(old_version);
  RtlApuUnlock();

  if (s.failed) return 0;
  if (!identity) return s.position;
  return snes_snapshot_guard_finish(buffer, capacity, s.position - kSnapshotGuardHeaderBytes, identity);
}

void RtlSetSnapshotImageDigest(const u8* sha256) {
  s_have_image_digest = sha256 != nullptr;
  if (sha256) std::memcpy(s_image_digest, sha256, 32);
}

// The CRC-32 a tag records: over its first 44 bytes, then the image behind it.
static u32 tag_crc(const u8* tag, const u8* image, u64 length) {
  return ~crc32_update(crc32_update(0xFFFFFFFFu, tag, kSnapshotTagBytes - 4), image, length);
}

bool RtlSaveSnapshot(const char* path) {
  if (!path || !*path) return false;
  const GameInfo* gi = g_rtl_game_info;
  if (gi && !permitted(gi)) return false;
  u64 size = RtlSaveSnapshotToMemory(nullptr, 0);
  const u64 tag = s_have_image_digest ? kSnapshotTagBytes : 0;
  if (size == 0 || size > 0xFFFFFFFFull) {
    std::printf("Save write error: %s\n", path);
    return false;
  }
  std::vector<u8> file(tag + size);
  u64 written = RtlSaveSnapshotToMemory(file.data() + tag, size);
  if (tag && written == size) {
    std::memcpy(file.data(), kTagMagic, 8);
    std::memcpy(file.data() + 8, s_image_digest, 32);
    wr32(file.data() + 40, (u32)size);
    wr32(file.data() + 44, tag_crc(file.data(), file.data() + tag, size));
  }
  // The image is complete before the file is touched; the old file stays until
  // the finished one is renamed over it.
  if (written != size || !platform_replace_file(path, file.data(), file.size())) {
    std::printf("Save write error: %s\n", path);
    return false;
  }
  return true;
}

// ---- loading ----

// Saves the live console and the title's extras into s_backup; its length, or 0.
static u64 take_backup(Snes* snes, const GameInfo* gi) {
  snes_saveload_set_version(kSnapshotVersion);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!s_backup.empty()) {
      StateStream s = state_stream_memory(s_backup.data(), s_backup.size(), true);
      snes_saveload(snes, &s);
      if (gi && gi->save_extra_state) gi->save_extra_state(&s);
      if (!s.failed) return s.position;
    }
    StateStream m = state_stream_memory(nullptr, 0, true);
    snes_saveload(snes, &m);
    if (gi && gi->save_extra_state) gi->save_extra_state(&m);
    if (m.failed || m.position == 0) return 0;
    s_backup.resize(m.position);
  }
  return 0;
}

// Puts the copy back under the lock; true when the title's extras were read
// back too (the caller then lets the title apply them, outside the lock).
static bool restore_backup(Snes* snes, const GameInfo* gi, u64 length, u8 cpu_e) {
  StateStream s = state_stream_memory(s_backup.data(), length, false);
  snes_saveload_set_version(kSnapshotVersion);
  snes_saveload(snes, &s);
  bool extras = !s.failed && RtlStateBytesRemaining(&s) > 0 && gi && gi->load_extra_state;
  if (extras) gi->load_extra_state(&s, kSnapshotVersion);
  if (snes->cpu) snes->cpu->e = cpu_e;
  if (s_restored_hook) s_restored_hook();
  if (s.failed) std::fprintf(stderr, "[savestate] could not put back the state from before the failed load\n");
  return extras && !s.failed;
}

// The title re-applies what its extras put back (its after-load hook), after a
// load that it had already seen through.
static void after_restore(const GameInfo* gi, bool extras) {
  if (extras && gi && gi->after_load) gi->after_load(kSnapshotVersion);
}

// After an ordinary load the audio unit's output is trimmed to the renderer's
// fill target when the frame timeline paces it (that check also covers the
// no-APU switch, frame 0 and an invalid frame time).
static void rtl_reset_loaded_audio() {
  if (s_rollback_load) return;
  Snes* snes = g_snes;
  if (!snes || !snes->apu || !rtl_apu_paced_by_timeline()) return;
  dsp_trimSamples(snes->apu->dsp, kSnapshotRingFillFrames);
  rtl_audio_reset_renderer_starved();
}

// The checks that need no console: the guard, the header, the layout version.
// Null when they hold, else why not.
static const char* preflight(const u8* buffer, u64 size, const char* identity, const u8** payload, u64* length,
                             u32* version) {
  const GameInfo* gi = g_rtl_game_info;
  if (!snes_snapshot_guard_open(buffer, size, identity, payload, length))
    return identity ? "its integrity check failed" : "guarded image, but this game has no identity";
  if (*length < kSnapshotHeaderBytes) return "image shorter than its header";
  if (std::memcmp(*payload, current_magic(), 4) != 0) return "not a savestate of this cartridge";
  *version = rd32(*payload + 4);
  if (*version < kSnapshotOldestVersion || *version > kSnapshotVersion) return "unsupported layout version";
  if (gi && *version < gi->min_savestate_version) return "layout version older than this game accepts";
  return nullptr;
}

bool RtlLoadSnapshotFromMemory(const u8* buffer, u64 size) {
  rtl_apu_settle_owed();  // (the owed run belongs to the unit being replaced)
  s_refusal = "";
  s_refused_now = false;
  if (!buffer) return false;
  if (size > kSnapshotMaxBytes) {
    refuse("image larger than 16 MiB");
    return false;
  }
  const GameInfo* gi = g_rtl_game_info;
  const char* identity = nullptr;
  if (gi) {
    if (!permitted(gi)) {
      s_refusal = "the game does not allow it at this moment";
      s_refused_now = true;
      return false;
    }
    if (gi->snapshot_identity) identity = gi->snapshot_identity();
  }
  const u8* payload = nullptr;
  u64 length = 0;
  u32 version = 0;
  const char* why = preflight(buffer, size, identity, &payload, &length, &version);
  if (why) {
    refuse(why);
    return false;
  }
  if (gi && gi->load_validation && !gi->load_validation(payload, length)) {
    s_refusal = "the game's own check of the image failed";
    return false;
  }
  Snes* snes = g_snes;
  if (!snes) {
    refuse_now("no console");
    return false;
  }

  RtlApuLock();
  s_backup_length = 0;
  u32 old_version = snes_saveload_get_version();
  u8 cpu_e = snes->cpu ? snes->cpu->e : 0;
  u64 backup = take_backup(snes, gi);
  if (backup == 0) {
    snes_saveload_set_version(old_version);
    RtlApuUnlock();
    refuse_now("could not keep a copy of the running state");
    return false;
  }
  if (snes->cpu) snes->cpu->e = cpu_e;
  bool rollback = s_rollback_load;
  Dsp* dsp = snes->apu ? snes->apu->dsp : nullptr;
  if (rollback && dsp) dsp_output_ring_save(dsp, &s_kept_ring);

  StateStream s = state_stream_memory(const_cast<u8*>(payload), length, false, kSnapshotHeaderBytes);
  snes_saveload_set_version(version);
  snes_saveload(snes, &s);
  if (!s.failed && RtlStateBytesRemaining(&s) > 0 && gi && gi->load_extra_state) gi->load_extra_state(&s, version);
  bool failed = s.failed != 0;
  // The title's after-load hook has not seen the refused image, so what it
  // applied stays as it was; only its raw extras are read back.
  if (failed) restore_backup(snes, gi, backup, cpu_e);
  if (rollback && dsp) {
    dsp_output_ring_restore(dsp, &s_kept_ring);
  } else if (!failed) {
    rtl_audio_reset_renderer_starved();
  }
  snes_saveload_set_version(old_version);
  RtlApuUnlock();
  if (failed) {
    refuse("a value in the image is out of range or the image is cut short");
    return false;
  }

  s_backup_length = backup;
  s_backup_cpu_e = cpu_e;
  snes_set_master_clock(snes, g_cpu.master_clock);
  if (!rollback) snes_mod_audio_stop_all();
  if (snes->ppu) PpuResetWidescreenOamHistory(snes->ppu);
  if (gi && gi->after_load) gi->after_load(version);
  RtlApuLock();
  rtl_reset_loaded_audio();
  RtlApuUnlock();
  g_rtl_state_generation++;
  return true;
}

bool rtl_snapshot_restore_pre_load() {
  Snes* snes = g_snes;
  if (!snes || s_backup_length == 0) return false;
  const GameInfo* gi = g_rtl_game_info;
  RtlApuLock();
  u32 old_version = snes_saveload_get_version();
  bool extras = restore_backup(snes, gi, s_backup_length, s_backup_cpu_e);
  snes_saveload_set_version(old_version);
  s_backup_length = 0;
  RtlApuUnlock();
  after_restore(gi, extras);
  return true;
}

namespace {

void set_reason(char* reason, u64 size, const char* text) {
  if (reason && size) std::snprintf(reason, (size_t)size, "%s", text);
}

// Reads the file into *file; the status when it cannot be used at all.
bool read_snapshot_file(const char* path, std::vector<u8>* file, SnapshotFileStatus* status, char* reason,
                        u64 reason_size) {
  FILE* f = path && *path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    const bool missing = errno == ENOENT;
    *status = missing ? SnapshotFileStatus::empty : SnapshotFileStatus::damaged;
    if (!missing) set_reason(reason, reason_size, "the file cannot be read");
    return false;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size == 0) {
    std::fclose(f);
    *status = SnapshotFileStatus::empty;
    return false;
  }
  if (size < 0 || (u64)size > kSnapshotMaxBytes + kSnapshotTagBytes || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    *status = SnapshotFileStatus::damaged;
    set_reason(reason, reason_size, size < 0 ? "the file cannot be read" : "larger than 16 MiB");
    return false;
  }
  file->resize((size_t)size);
  const size_t got = std::fread(file->data(), 1, file->size(), f);
  if (std::fclose(f) != 0 || got != file->size()) {
    *status = SnapshotFileStatus::damaged;
    set_reason(reason, reason_size, "the file cannot be read");
    return false;
  }
  return true;
}

// Finds the image inside a file and checks its tag and header; good, or what is wrong.
SnapshotFileStatus open_snapshot_file(const std::vector<u8>& file, const u8** image, u64* length, char* reason,
                                      u64 reason_size) {
  *image = file.data();
  *length = file.size();
  if (file.size() >= 8 && std::memcmp(file.data(), kTagMagic, 8) == 0) {
    if (file.size() < kSnapshotTagBytes) {
      set_reason(reason, reason_size, "the file is cut short");
      return SnapshotFileStatus::damaged;
    }
    const u64 recorded = rd32(file.data() + 40);
    const u64 held = file.size() - kSnapshotTagBytes;
    if (held != recorded) {
      set_reason(reason, reason_size, held < recorded ? "the file is cut short" : "the file is longer than it records");
      return SnapshotFileStatus::damaged;
    }
    if (tag_crc(file.data(), file.data() + kSnapshotTagBytes, held) != rd32(file.data() + 44)) {
      set_reason(reason, reason_size, "its checksum does not match");
      return SnapshotFileStatus::damaged;
    }
    if (s_have_image_digest && std::memcmp(file.data() + 8, s_image_digest, 32) != 0)
      return SnapshotFileStatus::foreign;
    *image = file.data() + kSnapshotTagBytes;
    *length = held;
  }
  if (*length > kSnapshotMaxBytes) {
    set_reason(reason, reason_size, "larger than 16 MiB");
    return SnapshotFileStatus::damaged;
  }
  const GameInfo* gi = g_rtl_game_info;
  const char* identity = gi && gi->snapshot_identity ? gi->snapshot_identity() : nullptr;
  const u8* payload = nullptr;
  u64 payload_length = 0;
  u32 version = 0;
  if (const char* why = preflight(*image, *length, identity, &payload, &payload_length, &version)) {
    set_reason(reason, reason_size, why);
    return SnapshotFileStatus::damaged;
  }
  return SnapshotFileStatus::good;
}

}  // namespace

namespace {

// The file read and its record checked: the state image inside it on good.
SnapshotFileStatus read_and_open(const char* path, std::vector<u8>* file, const u8** image, u64* length,
                                 char* reason, u64 reason_size) {
  set_reason(reason, reason_size, "");
  SnapshotFileStatus status = SnapshotFileStatus::good;
  if (!read_snapshot_file(path, file, &status, reason, reason_size)) return status;
  return open_snapshot_file(*file, image, length, reason, reason_size);
}

}  // namespace

SnapshotFileStatus RtlCheckSnapshotFile(const char* path, char* reason, u64 reason_size) {
  std::vector<u8> file;
  const u8* image = nullptr;
  u64 length = 0;
  return read_and_open(path, &file, &image, &length, reason, reason_size);
}

SnapshotFileStatus RtlLoadSnapshotFile(const char* path, char* reason, u64 reason_size) {
  std::vector<u8> file;
  const u8* image = nullptr;
  u64 length = 0;
  const SnapshotFileStatus status = read_and_open(path, &file, &image, &length, reason, reason_size);
  if (status != SnapshotFileStatus::good) return status;
  if (RtlLoadSnapshotFromMemory(image, length)) return SnapshotFileStatus::good;
  // A refusal of the image is damage; one of the moment (the game, the console) is not.
  set_reason(reason, reason_size, s_refusal[0] ? s_refusal : "the load was refused");
  return s_refused_now || !s_refusal[0] ? SnapshotFileStatus::refused : SnapshotFileStatus::damaged;
}

bool RtlLoadSnapshot(const char* path) {
  char reason[96];
  const SnapshotFileStatus status = RtlLoadSnapshotFile(path, reason, sizeof reason);
  switch (status) {
    case SnapshotFileStatus::good: return true;
    case SnapshotFileStatus::empty:
      std::fprintf(stderr, "[savestate] no savestate can be read at %s\n", path ? path : "");
      break;
    case SnapshotFileStatus::foreign:
      std::fprintf(stderr, "[savestate] load refused: %s was saved by another game image\n", path);
      break;
    default: std::fprintf(stderr, "[savestate] load refused: %s: %s\n", path, reason); break;
  }
  return false;
}

// ---- measuring probes ----

u64 RtlSnapshotGuestLayout(u32* out_version, u64* out_wram_offset) {
  u64 wram_at = ~0ull;
  u64 result = 0;
  Snes* snes = g_snes;
  if (snes) {
    RtlApuLock();
    u32 old_version = snes_saveload_get_version();
    u8 cpu_e = snes->cpu ? snes->cpu->e : 0;
    StateStream s = state_stream_memory(nullptr, 0, true, kSnapshotHeaderBytes);
    s.watch_data = snes->wram;
    s.watch_length = kSnesWramSize;
    s.watch_result = &wram_at;
    snes_saveload_set_version(kSnapshotVersion);
    snes_saveload(snes, &s);
    snes_saveload_set_version(old_version);
    if (snes->cpu) snes->cpu->e = cpu_e;
    RtlApuUnlock();
    if (!s.failed && snes->wram && wram_at != ~0ull) result = s.position;
  }
  if (out_version) *out_version = kSnapshotVersion;
  if (out_wram_offset) *out_wram_offset = result ? wram_at : ~0ull;
  return result;
}

u64 RtlSnapshotGuestSize(u32* out_version) { return RtlSnapshotGuestLayout(out_version, nullptr); }
