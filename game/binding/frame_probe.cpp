// The frame probe. One buffer, allocated zero-filled on first use; once it is
// full, further frames are not recorded. A failed allocation or an unopenable
// output file disables the probe silently.
#include "game/binding/frame_probe.h"

#include <cstdio>
#include <cstdlib>

#include "cpu65816/interp816.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// Samples guest work RAM and frame timing into a fixed array and writes the array out as CSV. The
// first record arms the probe; each recorded frame then fills the next slot and compares its logic
// clock with the slot before it. Finishing writes the filled slots and drops the buffer, and since
// s_checked stays set, later records do nothing until the test reset clears it. All state sits in
// statics without a lock.
struct ProbeSample {
  u32 frame, room, x, y, vx, vy, logic_clock, nmis, flags, loading, actors, enemies, hp, last_interp_pc, index,
      sort_queue, request, visible_enemies, logic_updates, zero;
  double seconds, guest_seconds;
};

// Work-RAM places the probe samples.
constexpr u32 kRoom = 0x048E, kHeroX = 0x0502, kHeroY = 0x0504, kHeroVx = 0x0506, kHeroVy = 0x0508;
constexpr u32 kLogicClock = 0x0408, kNmiCount = 0x0418, kHeroStatus = 0x0500, kLoading = 0x100E, kHeroHp = 0x0520;
constexpr u32 kSortQueue = 0x048C, kRequest = 0x023A;
constexpr u32 kActorSlots = 0x0540, kActorSlotSize = 64, kActorSlotCount = 32, kActorKind = 0x18;
// Status bytes from 0xC0 up, with the top two bits both set, count as active slots.
constexpr u8 kActiveStatus = 0xC0, kVisibleBit = 0x08;

bool s_checked = false;
char s_path[1024] = {};
ProbeSample* s_samples = nullptr;
u32 s_count = 0;
bool s_have_generation = false;
u64 s_generation = 0;
// Survives the test reset, so arming again does not register the exit handler a second time.
bool s_atexit_registered = false;

// Yields 0 when there is no work RAM, so such a sample gets zeros instead of a null read.
u8 rd8(const u8* w, u32 a) { return w ? w[a] : 0; }
u16 rd16(const u8* w, u32 a) { return w ? (u16)(w[a] | w[a + 1] << 8) : 0; }

void arm() {
  s_checked = true;
  const char* v = getenv("ZORVEK_FRAME_PROBE");
  if (!v || !v[0]) return;
  snprintf(s_path, sizeof s_path, "%s", v);
  s_samples = (ProbeSample*)calloc(kFrameProbeSamples, sizeof(ProbeSample));
  if (!s_samples) return;
  s_count = 0;
  if (!s_atexit_registered) {
    s_atexit_registered = true;
    atexit(ZorvekFrameProbe_Finish);
  }
}

}  // namespace

void ZorvekFrameProbe_Record(const HostFrameTiming* timing) {
  if (!s_checked) arm();
  if (!s_samples || s_count >= kFrameProbeSamples) return;
  u64 g = RtlStateGeneration();
  const u8* w = g_cpu.wram;
  u8 clock = rd8(w, kLogicClock);
  // The clock is one byte, so the difference wraps modulo 256: going from 250 to 3 gives 9
  // updates. For the first sample, or after a generation change, the count stays 0 because the two
  // clocks do not belong to one run.
  u32 updates = 0;
  if (s_count > 0 && s_have_generation && g == s_generation)
    updates = (u8)(clock - (u8)s_samples[s_count - 1].logic_clock);
  s_have_generation = true;
  s_generation = g;

  ProbeSample& s = s_samples[s_count++];
  s.frame = timing ? timing->frame_number : 0;
  s.seconds = timing ? timing->elapsed_seconds : 0;
  s.guest_seconds = timing ? timing->frame_seconds : 0;
  s.room = rd16(w, kRoom);
  s.x = rd16(w, kHeroX);
  s.y = rd16(w, kHeroY);
  s.vx = rd16(w, kHeroVx);
  s.vy = rd16(w, kHeroVy);
  s.logic_clock = clock;
  s.nmis = rd8(w, kNmiCount);
  s.flags = rd8(w, kHeroStatus);
  s.loading = rd8(w, kLoading);
  u32 actors = 0, enemies = 0, visible = 0;
  for (u32 k = 0; k < kActorSlotCount; k++) {
    // Slot 1 starts at 0x0540 + 64 = 0x0580 and has its kind byte at 0x0598.
    u32 slot = kActorSlots + kActorSlotSize * k;
    u8 status = rd8(w, slot);
    if (status < kActiveStatus) continue;
    actors++;
    u8 kind = rd8(w, slot + kActorKind);
    if (kind != 2 && kind != 3) continue;
    enemies++;
    if (status & kVisibleBit) visible++;
  }
  s.actors = actors;
  s.enemies = enemies;
  s.visible_enemies = visible;
  s.hp = rd16(w, kHeroHp);
  s.last_interp_pc = g_interp816_cur_pc & 0xFFFFFF;
  s.index = g_cpu.X;
  s.sort_queue = rd8(w, kSortQueue);
  s.request = rd8(w, kRequest);
  s.logic_updates = updates;
  s.zero = 0;
}

void ZorvekFrameProbe_Finish() {
  if (!s_samples) return;
  if (FILE* f = fopen(s_path, "w")) {
    fputs("frame,seconds,guest_ms,room,x,y,vx,vy,logic_clock,nmis,flags,loading,actors,enemies,hp,last_interp_pc,"
          "index,sort_queue,request,visible_enemies,logic_updates\n",
          f);
    for (u32 i = 0; i < s_count; i++) {
      const ProbeSample& s = s_samples[i];
      // Speeds are kept as raw 16-bit words and become signed here: 0xFFFF prints as -1. The order
      // of values must match the header row.
      fprintf(f, "%u,%.9f,%.6f,%u,%u,%u,%d,%d,%u,%u,%u,%u,%u,%u,%u,%06X,%04X,%u,%u,%u,%u\n", s.frame, s.seconds,
              s.guest_seconds * 1000.0, s.room, s.x, s.y, (int)(i16)s.vx, (int)(i16)s.vy, s.logic_clock, s.nmis,
              s.flags, s.loading, s.actors, s.enemies, s.hp, s.last_interp_pc, s.index, s.sort_queue, s.request,
              s.visible_enemies, s.logic_updates);
    }
    fclose(f);
  }
  // Freed even when the file could not be opened. The null pointer makes a second call, such as
  // the exit handler after a test reset, return at once.
  free(s_samples);
  s_samples = nullptr;
}

void ZorvekFrameProbe_ResetForTests() {
  // Must come first, while s_count still tells how many samples to write.
  ZorvekFrameProbe_Finish();
  s_checked = false;
  s_count = 0;
  s_have_generation = false;
}
