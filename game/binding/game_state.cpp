// The "ZVE2" savestate chunk, the title's snapshot identity and the preflight
// the runtime runs on a state file before it touches the running game.
#include "game/binding/game_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/features/features.h"
#include "game/features/follower.h"
#include "runtime/beam_driver.h"
#include "runtime/driver_state.h"
#include "base/fnv.h"
#include "base/le_bytes.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/ppu.h"

namespace {

// True from a ZorvekState_LoadExtra that accepted the whole chunk until ZorvekState_OnLoaded
// applies it. A new load or a preflight clears it.
bool s_pending_execution = false;
u8 s_pending_cursor[kZve2CursorBytes];
u64 s_load_generation = 0;

// The latch bytes 8-51 of a cursor, in either direction.
bool latches_bytes(u8* cursor, PpuPortLatches* latches, bool saving) {
  // One routine serves both directions, so the field order cannot differ between save and load.
  // The position check catches a layout that no longer fills the latch bytes exactly.
  StateStream s = state_stream_memory(cursor + 8, kFrameDriverLatchBytes, saving);
  rtl_frame_driver_stream_latches(&s, latches);
  return !s.failed && s.position == kFrameDriverLatchBytes;
}

}  // namespace

const char* ZorvekState_Identity() { return "zorvek-native-state-v3"; }

u64 ZorvekState_LoadGeneration() { return s_load_generation; }

// Tells whether a saved program address can be code to resume at. Banks 0x7E and 0x7F are work RAM
// and pass whole; bits above the 24 are ignored.
bool cpu_pc24_resumable(u32 pc) {
  const u32 bank = (pc >> 16) & 0xFF, offset = pc & 0xFFFF;
  if (bank == 0x7E || bank == 0x7F) return true;
  // Banks 0x00-0x3F and 0x80-0xBF have RAM below 0x2000 and hardware registers above it. 0x801FFF
  // passes, 0x802100 does not, and 0xC02100 skips this test because its bank has bit 0x40 set.
  if (!(bank & 0x40)) {
    if (offset < 0x2000) return true;
    if (offset < 0x6000) return false;
  }
  // The top 32 bytes of these banks hold the interrupt vectors, which are data and not
  // instructions.
  if ((bank == 0x00 || bank == 0x80) && offset >= 0xFFE0) return false;
  return true;
}

// The caller guarantees 16 readable header bytes and n readable body bytes. The sizes are compared
// first, so the subtractions further down cannot go below zero.
bool zorvek_state_valid_body(const u8* header, const u8* body, u64 n) {
  const u32 exec = RtlExecutionStateSize();
  if (!header || !body) return false;
  if (std::memcmp(header, "ZVE2", 4) != 0 || le_get32(header + 4) != kZve2Version || le_get32(header + 8) != n ||
      n < (u64)kZve2CursorBytes + exec)
    return false;
  // The hash covers the body but not the header, and a damaged body is refused before its fields
  // are interpreted.
  if (fnv1a32(body, n) != le_get32(header + 12)) return false;
  const u32 resume = le_get32(body);
  if ((resume != 0 && !cpu_pc24_resumable(resume)) || body[4] > 1 || body[5] || body[6] || body[7]) return false;
  // The latches are restored into the picture unit as they stand: only values
  // its ports can produce.
  PpuPortLatches latches{};
  u8 cursor[kZve2CursorBytes];
  // latches_bytes takes a writable cursor, so it works on a copy and the caller's body stays
  // untouched.
  std::memcpy(cursor, body, sizeof cursor);
  if (!latches_bytes(cursor, &latches, false) || !rtl_frame_driver_latches_valid(latches)) return false;
  if (!RtlValidateExecutionState(body + kZve2CursorBytes, exec)) return false;
  return ppu_raster_state_valid(body + kZve2CursorBytes + exec, (size_t)(n - kZve2CursorBytes - exec));
}

// The soundtrack goes first because loading and preflight expect it ahead of this chunk. The body
// is built in memory, since the header written before it needs its length and hash.
void ZorvekState_SaveExtra(StateStream* stream) {
  ZorvekSoundtrack_SaveExtra(stream);
  const u32 exec = RtlExecutionStateSize();
  const u64 n = kZve2CursorBytes + exec + ppu_raster_state_size();
  // Zeroed, so a byte that no writer fills is saved as 0 and not as leftover memory.
  u8* body = (u8*)std::calloc(1, n);
  if (!body) {
    RtlStateStreamFail(stream);
    return;
  }
  snes_beam_frame_driver_capture(body);
  PpuPortLatches latches{};
  if (g_ppu) ppu_capture_ports(g_ppu, &latches);
  latches.reserved5 = latches.reserved35 = latches.reserved43 = 0;
  std::memset(latches.reserved21, 0, sizeof latches.reserved21);
  // Must follow the capture, so that the port latches are what ends up in bytes 8 to 51. Without a
  // picture unit they are written as zeros.
  latches_bytes(body, &latches, true);
  StateStream writer = state_stream_memory(body, kZve2CursorBytes + exec, true, kZve2CursorBytes);
  RtlSaveExecutionState(&writer);
  // The raster state follows at a fixed offset, so the execution state must fill its section to
  // the byte.
  if (writer.failed || writer.position != kZve2CursorBytes + exec) {
    std::free(body);
    RtlStateStreamFail(stream);
    return;
  }
  ppu_raster_state_save(body + kZve2CursorBytes + exec);
  u8 header[kZve2HeaderBytes];
  std::memcpy(header, "ZVE2", 4);
  le_put32(header + 4, kZve2Version);
  le_put32(header + 8, (u32)n);
  le_put32(header + 12, fnv1a32(body, n));
  state_bytes(stream, header, sizeof header);
  state_bytes(stream, body, n);
  std::free(body);
}

// Reads and checks the chunk and keeps the cursor for ZorvekState_OnLoaded. Each failure leaves
// s_pending_execution false and the stream failed.
void ZorvekState_LoadExtra(StateStream* stream, u32) {
  s_pending_execution = false;
  ZorvekSoundtrack_LoadExtra(stream);
  if (stream->failed) return;
  const u64 r = RtlStateBytesRemaining(stream);
  if (r == 0 || r < kZve2HeaderBytes) {
    RtlStateStreamFail(stream);
    return;
  }
  const u32 exec = RtlExecutionStateSize();
  u8 header[kZve2HeaderBytes];
  state_bytes(stream, header, sizeof header);
  const u64 n = le_get32(header + 8);
  // The length comes from the file, so it is matched with the bytes really left before memory is
  // requested for it. The chunk must also be the last thing in the stream.
  if (stream->failed || n < (u64)kZve2CursorBytes + exec || r != n + kZve2HeaderBytes) {
    RtlStateStreamFail(stream);
    return;
  }
  u8* body = (u8*)std::malloc(n);
  if (!body) {
    RtlStateStreamFail(stream);
    return;
  }
  state_bytes(stream, body, n);
  if (stream->failed || !zorvek_state_valid_body(header, body, n)) {
    std::free(body);
    RtlStateStreamFail(stream);
    return;
  }
  std::memcpy(s_pending_cursor, body, kZve2CursorBytes);
  StateStream reader = state_stream_memory(body, kZve2CursorBytes + exec, false, kZve2CursorBytes);
  const bool loaded = RtlLoadExecutionState(&reader);
  if (!loaded || reader.failed || reader.position != kZve2CursorBytes + exec) {
    s_pending_execution = false;
    std::free(body);
    RtlStateStreamFail(stream);
    return;
  }
  s_pending_execution = ppu_raster_state_load(body + kZve2CursorBytes + exec, (size_t)(n - kZve2CursorBytes - exec));
  std::free(body);
  if (!s_pending_execution) RtlStateStreamFail(stream);
}

// The follower and the soundtrack are told of each load. Execution state, cursor and latches are
// applied only when a chunk is pending, and only then does the load generation go up.
void ZorvekState_OnLoaded(u32 version) {
  ZorvekFollower_Discard();
  if (s_pending_execution) {
    RtlApplyExecutionState();
    snes_beam_frame_driver_restore(s_pending_cursor);
    PpuPortLatches latches{};
    if (g_ppu && latches_bytes(s_pending_cursor, &latches, false)) ppu_restore_ports(g_ppu, &latches);
    s_load_generation++;
    s_pending_execution = false;
  }
  ZorvekSoundtrack_OnStateLoaded(version);
}

bool ZorvekState_Preflight(const u8* data, u64 length) {
  s_pending_execution = false;
  u32 version = 0;
  const u64 s = RtlSnapshotGuestSize(&version);
  if (!data || length < 8 || std::memcmp(data, "SLTR", 4) != 0) return false;
  if (le_get32(data + 4) != version) {
    std::fprintf(stderr, "[zorvek-state] state schema unsupported; original file unchanged\n");
    return false;
  }
  if (length < s) return false;
  // No byte of the ZVE2 chunk is present here, which gets its own message; a chunk cut inside its
  // header fails at the next length test.
  if (length <= s + kZorvekSoundtrackChunkBytes) {
    std::fprintf(stderr,
                 "[zorvek-state] older test state omitted execution data; start a fresh game and save with this "
                 "build\n");
    return false;
  }
  if (length < s + kZorvekSoundtrackChunkBytes + kZve2HeaderBytes) return false;
  if (!ZorvekSoundtrack_Preflight(data, s + kZorvekSoundtrackChunkBytes)) return false;
  const u8* header = data + s + kZorvekSoundtrackChunkBytes;
  // The 32 must stay equal to the soundtrack chunk and the header together. The length passed has
  // to match the header's own length field, so extra bytes at the end are refused as well.
  return zorvek_state_valid_body(header, header + kZve2HeaderBytes, length - s - 32);
}
