// The wide entity layer's observers and capture. Every DMA start and every VRAM
// byte the game writes passes through here: the actor graphics records follow
// their uploads, the scenery capture and the spell effect are told, and the
// margin objects are dropped as soon as anything they were drawn from changes.
// The draw observers watch the game's sprite draw routine; the sprite-table DMA
// takes the copy of WRAM the margins are rebuilt from. Never writes guest memory.
#include "game/wide/wide_entities.h"

#include <cstring>

#include "game/menus/scene_recognition.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_frames.h"
#include "game/wide/wide_retained_actors.h"
#include "game/wide/wide_spell.h"
#include "game/wide/wide.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

using namespace zwide;

namespace {

// Uploads and the game's sprite draw are followed so that margin objects can be rebuilt from a
// consistent state and removed when their graphics change. At the draw call a producer snapshot of
// WRAM is armed, at the return it is checked and committed, and at the sprite-table DMA it is
// bound to the frame capture if the tables agree. The DMA observer prepares the upload trackers,
// and the VRAM byte hook then feeds them. Generation stamps tie these records to one timeline, so
// a snapshot from another generation is refused.
constexpr u32 kDrawCall = 0x0180F1, kDrawReturn = 0x0180F4;
constexpr u32 kSpriteTable = 0x2000, kQueue = 0x0EC0, kQueueBytes = 384, kQueueCount = 0x048C;
constexpr u32 kMagicIndex = 0x0537, kTick = 0x0408;

WideFrameCapture s_frame;
WideDrawProducer s_producer;
WideEmission s_emission;
WideEntityCounters s_counters;
WideAtlas s_atlas;
WideDeathAtlas s_death;
WideMagicAtlas s_magic;
const char* s_last_clear = "";

bool observing() { return g_config.widescreen_enabled && g_ppu && g_snes && g_snes->cart && g_snes->cart->rom; }

// VRAM increment 1 after the high byte, no address remapping.
bool word_stream(const Ppu* p) { return p->vram_inc_high == 1 && p->vram_step == 1 && p->vram_remap == 0; }

// The unsigned subtraction wraps when a lies below first: $5BFF against $5C00..$6000 gives
// $FFFFFFFF, which is not below $400. One comparison thus covers both ends, and end itself is
// outside.
bool in(u32 a, u32 first, u32 end) { return a - first < end - first; }

void producer_idle() { s_producer.armed = s_producer.committed = 0; }

bool draw_context(const CpuState* cpu) {
  u32 size;
  const u8* rom = rom_image(&size);
  if (!cpu || cpu->wram != g_ram || !rom || !g_config.widescreen_enabled) return false;
  if (cpu->PB != 1 || cpu->DB != 1 || cpu->D != 0 || cpu->e || !cpu->m || cpu->x || cpu->d || (cpu->P & 0x08))
    return false;
  // The upper limit keeps the three bytes above the stack pointer, which draw_call saves, inside
  // the page: $01FC + 3 = $01FF.
  if (cpu->S < 0x0100 || cpu->S > 0x01FC) return false;
  // Passing g_ram twice makes the equality tests hold trivially, so what producer_context decides
  // here is that kLoading is zero and the room passes ZorvekSceneRenderer_ExactRoom.
  return span_holds(rom, size, "capture.draw_call") && span_holds(rom, size, "capture.projectile_draw") &&
         producer_context(g_ram, g_ram);
}

void draw_call(const CpuState* cpu) {
  std::memcpy(s_producer.wram, g_ram, kWideViewBytes);
  std::memcpy(s_producer.return_bytes, g_ram + cpu->S + 1, 3);
  s_producer.stack = cpu->S;
  s_producer.generation = RtlStateGeneration();
  s_producer.cpu = cpu;
  s_producer.clock = cpu->master_clock;
  s_producer.armed = 1;
}

void draw_return(const CpuState* cpu) {
  const WideDrawProducer& d = s_producer;
  const u8* w = g_ram;
  const u32 s = cpu->S;
  // A JSR at $80F1 pushes $80F3, and those bytes remain just below the restored stack pointer, so
  // finding F3 80 there ties this return to that call. The other tests demand the same CPU, stack,
  // tick, room and camera, and unchanged WRAM at $0500..$0D3F and $8000..$8800.
  const bool ok = d.armed && d.cpu == cpu && d.generation == RtlStateGeneration() && d.stack == s &&
                  cpu->master_clock >= d.clock && w[s - 1] == 0xF3 && w[s] == 0x80 &&
                  std::memcmp(d.return_bytes, w + s + 1, 3) == 0 && d.wram[kTick] == w[kTick] &&
                  producer_context(d.wram, w) && std::memcmp(d.wram + 0x0500, w + 0x0500, 2112) == 0 &&
                  std::memcmp(d.wram + 0x8000, w + 0x8000, 2049) == 0;
  if (!ok) {
    producer_idle();
    return;
  }
  s_producer.armed = 0;
  // This must come before the copies below: it sorts the queue saved at the call and compares the
  // result with the live one, and copying first would destroy the unsorted input.
  s_producer.committed = producer_sorted_queue() ? 1 : 0;
  if (!s_producer.committed) return;
  u8* snap = s_producer.wram;
  // The snapshot keeps WRAM as it stood at the call except for the ranges copied here, which are
  // taken after the draw. $0390..$0395 are the fields the cloud capture reads.
  snap[0x0236] = w[0x0236];
  std::memcpy(snap + 0x0390, w + 0x0390, 6);
  std::memcpy(snap + kQueue, w + kQueue, kQueueBytes);
  std::memcpy(snap + kSpriteTable, w + kSpriteTable, kWideSpriteTableBytes);
  std::memcpy(s_producer.sprite_table, w + kSpriteTable, kWideSpriteTableBytes);
  s_counters.producer_commits++;
}

void capture_sprite_table() {
  const u64 gen = RtlStateGeneration();
  std::memcpy(s_frame.wram, g_ram, kWideViewBytes);
  std::memcpy(s_frame.sprite_table, g_ram + kSpriteTable, kWideSpriteTableBytes);
  s_frame.generation = gen;
  s_frame.serial = ++s_counters.serial;
  s_counters.captures++;
  s_frame.captured = 1;
  // The snapshot is bound when the table it left is byte for byte the one being sent, in the same
  // generation, room and camera. Otherwise producer_wram keeps older bytes, so readers must test
  // producer_bound first. The committed flag stays set, so a repeated DMA can bind again.
  if (s_producer.committed && s_producer.generation == gen && producer_context(s_producer.wram, g_ram) &&
      std::memcmp(s_producer.sprite_table, s_frame.sprite_table, kWideSpriteTableBytes) == 0) {
    s_frame.producer_bound = 1;
    std::memcpy(s_frame.producer_wram, s_producer.wram, kWideViewBytes);
    s_counters.producer_binds++;
  } else {
    s_frame.producer_bound = 0;
  }
}

// The single VRAM stream of one channel into word `w`.
void vram_upload(u32 channel, const DmaChannel* ch, u32 w, u32 size, const u8* rom, u32 rom_size, u64 gen) {
  const Ppu* p = g_ppu;
  // Regions are chosen by the first word w alone. Here and in the $4300 region, channel 1 starts a
  // new record and another channel resets it.
  if (in(w, 0x5C00, 0x6000)) {
    if (s_emission.has_magic) zorvek_wide_drop_objects("dma-magic-replacement", w);
    if (zorvek_wide_retained_actors_hold_magic()) zorvek_wide_retained_actors_invalidate();
    if (channel == 1)
      ZorvekWideMagic_Begin(&s_magic, gen, g_ram[kRoomNumber], rom, rom_size, g_ram[kMagicIndex], ch->aBank,
                            ch->aAddress, w, size);
    else
      ZorvekWideMagic_Reset(&s_magic);
  }
  if (p->extra_object_count > 0 && in(w, 0x4400, 0x5900)) {
    if (s_emission.retained_submitted) zorvek_wide_retained_actors_invalidate();
    zorvek_wide_drop_objects("dma-atlas-replacement", w);
  }
  if (in(w, 0x4300, 0x4400)) {
    if (zorvek_wide_retained_actors_hold_death()) zorvek_wide_retained_actors_invalidate();
    if (s_emission.has_death) zorvek_wide_drop_objects("dma-common-replacement", w);
    if (channel == 1)
      ZorvekWideDeath_Begin(&s_death, gen, rom, rom_size, ch->aBank, ch->aAddress, w, size);
    else
      ZorvekWideDeath_Reset(&s_death);
  }
  ZorvekWide_OnBackgroundDma(ch->aBank, ch->aAddress, w, size);
  ZorvekWideAtlas_Begin(&s_atlas, gen, g_ram[kRoomNumber], rd24(g_ram, kSecondPtr), ch->aBank, ch->aAddress, w, size);
}

}  // namespace

void ZorvekWideEntities_Init() {
  dma_set_start_observer(zorvek_wide_observe_dma);
  ppu_set_vram_write_log_hook(zorvek_wide_observe_vram_byte);
}

void zorvek_wide_observe_dma(Dma* dma, u32 channel, const DmaChannel* ch) {
  if (!observing() || !dma || !ch || ch->fromB) return;
  const Ppu* p = g_ppu;
  u32 rom_size;
  const u8* rom = rom_image(&rom_size);
  const u64 gen = RtlStateGeneration();
  // A DMA count of 0 stands for 65536 bytes on the hardware.
  const u32 size = ch->count ? ch->count : 65536;
  const bool vram_port = ch->bAddress == 0x18 || ch->bAddress == 0x19;
  u32 enabled = 0;
  for (const DmaChannel& c : dma->channels) enabled += c.dmaActive ? 1 : 0;
  // The place of the next byte can be predicted when one channel runs alone and feeds rising
  // addresses to $2118 and $2119 in turn, as mode 1 does.
  const bool single =
      enabled == 1 && ch->bAddress == 0x18 && ch->mode == 1 && !ch->fixed && !ch->decrement && word_stream(p);
  if (vram_port)
    ZorvekWideSpell3_Dma(rom, rom_size, g_ram, gen, channel, ch->aBank, ch->aAddress, p->vram_addr, ch->count, single);
  // The parallax room's queued tilemap row.
  if (channel == 1 && ch->bAddress == 0x16 && ch->mode == 4 && !ch->fixed && !ch->decrement && ch->aBank == 0x7E &&
      ch->aAddress == 0x2600 && word_stream(p))
    ZorvekWide_OnParallaxQueueDma(size);
  if (vram_port) {
    if (single)
      vram_upload(channel, ch, p->vram_addr, size, rom, rom_size, gen);
    else
      s_atlas.remaining = 0;
  }
  if (channel == 0 && ch->mode == 0 && !ch->fixed && !ch->decrement && ch->bAddress == 0x04 && ch->aBank == 0x7E &&
      ch->aAddress == kSpriteTable && size == kWideSpriteTableBytes)
    capture_sprite_table();
}

void zorvek_wide_observe_vram_byte(u16 byte_address, u8 value) {
  const Ppu* p = g_ppu;
  if (!p) return;
  const u32 a = byte_address;
  const u64 gen = RtlStateGeneration();
  WideEmission& e = s_emission;
  if (e.has_common_npc && in(a, kWideCommonFirst, kWideCommonEnd)) {
    s_frame.producer_bound = 0;
    producer_idle();
    // zorvek_wide_drop_objects does not touch has_common_npc, so it is cleared by hand; left set,
    // it would make later bytes in the range drop the list again.
    e.has_common_npc = false;
    zorvek_wide_drop_objects("vram-common-npc-overwrite", a);
  }
  const bool atlas_byte = in(a, kWideAtlasFirst, kWideAtlasFirst + kWideAtlasBytes);
  if (atlas_byte) {
    s_frame.producer_bound = 0;
    producer_idle();
  }
  ZorvekWideSpell3_Write(a, value);
  if (observing()) ZorvekWide_OnVramWrite(a);
  // The magic atlas.
  if (s_magic.generation != gen) {
    ZorvekWideMagic_Reset(&s_magic);
    s_magic.generation = gen;
  }
  const bool magic_byte = in(a, kWideMagicFirst, kWideMagicRegionEnd);
  // (The write steps do nothing for a byte outside their region while nothing is armed.)
  if (s_magic.remaining || magic_byte) ZorvekWideMagic_Write(&s_magic, a, value);
  if (magic_byte) {
    if (e.has_magic) zorvek_wide_drop_objects("vram-magic-overwrite", a);
    if (zorvek_wide_retained_actors_hold_magic()) zorvek_wide_retained_actors_invalidate();
  }
  // The death poses.
  if (s_death.generation != gen) {
    ZorvekWideDeath_Reset(&s_death);
    s_death.generation = gen;
  }
  const bool death_byte = in(a, kWideDeathFirst, kWideDeathFirst + kWideDeathBytes);
  if (s_death.remaining || death_byte) ZorvekWideDeath_Write(&s_death, a, value);
  if (death_byte) {
    if (zorvek_wide_retained_actors_hold_death()) zorvek_wide_retained_actors_invalidate();
    if (e.has_death) zorvek_wide_drop_objects("vram-common-overwrite", a);
  }
  // The atlas.
  if (s_atlas.generation != gen) {
    ZorvekWideAtlas_Reset(&s_atlas);
    s_atlas.generation = gen;
  }
  // Both answers are taken before ZorvekWideAtlas_Write, because they must describe the tracker as
  // it stood when the byte arrived.
  const bool expected = s_atlas.remaining > 0 && a == s_atlas.next;
  const bool was_owned = atlas_byte && s_atlas.owned[a - kWideAtlasFirst];
  if (s_atlas.remaining || atlas_byte) ZorvekWideAtlas_Write(&s_atlas, a);
  if (atlas_byte && e.retained_submitted) {
    zorvek_wide_retained_actors_invalidate();
    zorvek_wide_drop_objects("vram-retained-atlas-overwrite", a);
  }
  // A write over owned graphics that no upload was expecting empties the object list, but
  // keep_death lets has_death survive.
  if (was_owned && !expected && p->extra_object_count > 0)
    zorvek_wide_drop_objects("vram-unexpected-atlas-write", a, true);
}

void ZorvekWideEntities_ObserveDraw(CpuState* cpu, u32 pc24) {
  // Clearing bit 23 makes $81:80F1 match $01:80F1, although draw_context still demands PB = 1. A
  // new call discards the previous snapshot before its own context is judged.
  const u32 pc = pc24 & 0x7FFFFF;
  if (pc != kDrawCall && pc != kDrawReturn) return;
  if (pc == kDrawCall) producer_idle();
  if (!draw_context(cpu)) {
    producer_idle();
    return;
  }
  if (pc == kDrawCall)
    draw_call(cpu);
  else
    draw_return(cpu);
}

bool producer_sorted_queue() {
  const u8* snap = s_producer.wram;
  const u32 count = snap[kQueueCount];
  // 64 entries of 6 bytes fill the 384-byte queue, so a larger count would sort past the end of q.
  if (count > 64 || count != g_ram[kQueueCount]) return false;
  u8 q[kQueueBytes];
  std::memcpy(q, snap + kQueue, kQueueBytes);
  for (u32 pass = 0; pass < count; pass++)
    for (u32 i = 0; i + 1 < count; i++) {
      u8* a = q + 6 * i;
      u8* b = a + 6;
      // Larger keys move to the front and equal keys do not swap, so keys 3, 5a, 5b become 5a, 5b,
      // 3.
      if (rd16(a, 2) < rd16(b, 2)) {
        u8 t[6];
        std::memcpy(t, a, 6);
        std::memcpy(a, b, 6);
        std::memcpy(b, t, 6);
      }
    }
  // The full queue is compared, so the bytes past the counted entries must be unchanged too.
  return std::memcmp(q, g_ram + kQueue, kQueueBytes) == 0;
}

bool producer_resource_context(const u8* a, const u8* b) {
  // Both views must reach kLoading at $100E, so the 1280-byte copy made by
  // ZorvekWideEntities_CloudProducer is too short to pass here. The 56 bytes compared cover
  // $0050..$0087.
  return a && b && a[kLoading] == 0 && b[kLoading] == 0 && std::memcmp(a + kRoomKind, b + kRoomKind, 56) == 0 &&
         rd16(a, kRoomNumber) == rd16(b, kRoomNumber) && std::memcmp(a + 0x0090, b + 0x0090, 4) == 0 &&
         a[0x04E1] == b[0x04E1] && ZorvekSceneRenderer_ExactRoom(a) && ZorvekSceneRenderer_ExactRoom(b);
}

bool producer_context(const u8* a, const u8* b) {
  return producer_resource_context(a, b) && std::memcmp(a + kCamX1, b + kCamX1, 4) == 0;
}

bool ZorvekWideEntities_CloudProducer(u8* destination, u32 size, u64 generation, const u8* sprite_table,
                                      const u8* high_table) {
  const Ppu* p = g_ppu;
  if (!p || !destination || !sprite_table || !high_table || size < 1280) return false;
  if (generation != s_frame.generation || generation != RtlStateGeneration() || !s_frame.producer_bound ||
      !s_frame.captured)
    return false;
  if (std::memcmp(sprite_table, s_frame.sprite_table, 512) != 0 ||
      std::memcmp(high_table, s_frame.sprite_table + 512, 32) != 0)
    return false;
  for (u32 i = 0; i < 256; i++)
    if ((u8)p->oam[i] != sprite_table[2 * i] || (u8)(p->oam[i] >> 8) != sprite_table[2 * i + 1]) return false;
  if (std::memcmp(p->oam_high, high_table, 32) != 0) return false;
  // The camera must agree between the draw and the DMA, but live WRAM is held to the room
  // resources alone, so a camera that has moved since does not refuse the copy. On refusal nothing
  // is written to destination.
  if (!producer_context(s_frame.producer_wram, s_frame.wram) || !producer_resource_context(s_frame.producer_wram, g_ram))
    return false;
  std::memcpy(destination, s_frame.producer_wram, 1280);
  return true;
}

void clear_extra_objects(const char* reason, u32 address) {
  Ppu* p = g_ppu;
  if (!p) return;
  if (p->extra_object_count > 0) {
    // The pointer is kept, not the text, so a reason must outlive the call, as a string literal
    // does.
    s_last_clear = reason;
    trace_entities(reason, address, 0);
  }
  PpuSetExtraObjects(p, nullptr, 0);
}

void zorvek_wide_drop_objects(const char* reason, u32 address, bool keep_death) {
  WideEmission& e = s_emission;
  e.object_count = 0;
  e.has_far = e.has_projectile = e.has_magic = e.retained_submitted = false;
  if (!keep_death) e.has_death = false;
  clear_extra_objects(reason, address);
}

const char* zorvek_wide_last_clear_reason() { return s_last_clear; }

void ZorvekWideEntities_Reset() {
  ZorvekWideSpell3_Reset();
  zorvek_wide_retained_actors_invalidate();
  // Clearing the flags is enough to retire the capture; its bytes and the serial stay.
  s_frame.captured = s_frame.producer_bound = 0;
  WideEmission& e = s_emission;
  e.object_count = 0;
  e.has_far = e.has_projectile = e.retained_submitted = e.has_death = e.has_magic = false;
  std::memset(&s_producer, 0, sizeof s_producer);
  ZorvekWideAtlas_Reset(&s_atlas);
  ZorvekWideDeath_Reset(&s_death);
  ZorvekWideMagic_Reset(&s_magic);
  zorvek_wide_assembly_reset();
  clear_extra_objects("timeline-reset", 0);
}

void ZorvekWideEntities_RebindLoaded() {
  const Ppu* p = g_ppu;
  // An OBSEL of 2 places sprite characters at VRAM word $4000 with 8 and 16 pixel sizes. Another
  // setup, or OAM priority rotation (bit 7), leaves the trackers as they are.
  if (!p || p->obsel != 2 || (p->oamaddh & 0x80)) return;
  u32 size;
  const u8* rom = rom_image(&size);
  const u64 gen = RtlStateGeneration();
  ZorvekWideAtlas_RebindResident(&s_atlas, rom, size, g_ram, p->vram, gen);
  // Resident death poses are looked for when the tracker is wholly empty, so a record already
  // being followed is not replaced.
  if (gen && !s_death.valid && !s_death.length && !s_death.remaining)
    ZorvekWideDeath_RebindResident(&s_death, p->vram, rom, size, gen);
  ZorvekWideMagic_RebindResident(&s_magic, p->vram, rom, size, gen, g_ram[kRoomNumber], g_ram[kMagicIndex]);
}

// These accessors hand out the live statics, not copies, so a change made through a non-const
// pointer is seen by the observers at once.
WideFrameCapture* zorvek_wide_frame_capture() { return &s_frame; }
WideDrawProducer* zorvek_wide_draw_producer() { return &s_producer; }
WideEmission* zorvek_wide_emission() { return &s_emission; }
const WideEntityCounters* zorvek_wide_entity_counters() { return &s_counters; }
WideAtlas* zorvek_wide_atlas() { return &s_atlas; }
WideDeathAtlas* zorvek_wide_death_atlas() { return &s_death; }
WideMagicAtlas* zorvek_wide_magic_atlas() { return &s_magic; }
