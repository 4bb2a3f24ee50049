// The margin actors' reports. Owns the counters and the report files; reads
// the capture, the residency records and the retained scene, never changes them.
#include "game/wide/wide_entity_reports.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "game/wide/wide_common.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_margins.h"
#include "game/wide/wide_retained_actors.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Lives for the whole run and is shared by pointer: the frame assembly increments these fields
// directly, and the two writers below only read them, apart from the row sequence.
WideReportCounters s_counters;
bool s_producer_used = false;

// The result is an absolute index, not a distance from first: a change at 0x0512 comes back as
// 1298. Zero means equal, which is unambiguous for the actor range because that starts at 0x0500.
u32 first_difference(const u8* a, const u8* b, u32 first, u32 end) {
  for (u32 i = first; i < end; i++)
    if (a[i] != b[i]) return i;
  return 0;
}

// Builds the file name from the report path plus the suffix and appends, so rows from earlier runs
// survive. The caller owns the handle and must close it; null means there is no path or the open
// failed.
std::FILE* open_table(const char* suffix, const char* header) {
  const char* p = zorvek_wide_report_path();
  if (!p) return nullptr;
  const std::string path = std::string(p) + suffix;
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return nullptr;
  // The initial position of an append stream is up to the C library, so the seek is what makes
  // ftell return the file size. The header goes in only when that size is zero.
  std::fseek(f, 0, SEEK_END);
  if (std::ftell(f) == 0) std::fputs(header, f);
  return f;
}

}  // namespace

WideReportCounters* zorvek_wide_report_counters() { return &s_counters; }
void zorvek_wide_report_producer_used(bool used) { s_producer_used = used; }

const char* zorvek_wide_report_path() {
  const char* p = std::getenv("ZORVEK_WIDE_ENTITY_REPORT");
  if (!p || !*p || std::strlen(p) > 4095) return nullptr;
  return p;
}

// Header, format string and arguments list the same 27 columns and must change together. An
// existing table keeps its old header, so a new column would not match the rows already there.
int trace_entities(const char* reason, u32 entity, u32 cell) {
  std::FILE* f = open_table(
      ".frames.tsv",
      "sequence\tframe\tstatus\tcapture_serial\tlast_serial\tgeneration\tcapture_generation\tvalid\tproducer_valid\t"
      "producer_used\troom\tcapture_room\tobjects\tppu_objects\tqueue\tqueued_groups\tfar_candidates\tfar_owned\t"
      "far_groups\tatlas_ready\tatlas_bytes\tcaptured_actor_diff\tproducer_actor_diff\tcapture_camera_diff\t"
      "producer_camera_diff\tentity\tcell\n");
  if (!f) return 0;
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  const WideAtlas* atlas = zorvek_wide_atlas();
  const WideReportCounters& c = s_counters;
  // Without a bound producer its memory is not compared and both producer difference columns print
  // 0. Read them together with producer_valid, since 0 then does not mean equal.
  const bool bound = cap->producer_bound != 0;
  const u32 actor_lo = 0x0500, actor_end = 0x0D40;
  // Counted only once the table is open, so a failed open leaves no gap in the numbering. The
  // reference c names the same object, so the row prints the new value.
  s_counters.trace_sequence++;
  std::fprintf(f, "%llu\t%d\t%s\t%u\t%u\t%llu\t%llu\t%d\t%d\t%u\t%u\t%u\t%zu\t%zu\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\n",
               (unsigned long long)c.trace_sequence, (int)snes_frame_counter, reason, cap->serial, c.last_serial,
               (unsigned long long)RtlStateGeneration(), (unsigned long long)cap->generation, (int)cap->captured,
               (int)bound, s_producer_used ? 1u : 0u, zwide::rd16(g_ram, zwide::kRoomNumber),
               zwide::rd16(cap->wram, zwide::kRoomNumber), (size_t)zorvek_wide_emission()->object_count,
               g_ppu ? g_ppu->extra_object_count : (size_t)0, c.diag_queue, c.diag_queued_groups,
               c.diag_far_candidates, c.diag_far_owned, c.diag_far_groups, atlas->complete, atlas->done,
               first_difference(cap->wram, g_ram, actor_lo, actor_end),
               bound ? first_difference(cap->producer_wram, g_ram, actor_lo, actor_end) : 0u,
               first_difference(cap->wram, g_ram, zwide::kCamX1, zwide::kCamX1 + 4),
               bound ? first_difference(cap->producer_wram, g_ram, zwide::kCamX1, zwide::kCamX1 + 4) : 0u, entity,
               cell);
  std::fclose(f);
  return 1;
}

// The table row's result is ignored, so a table that cannot be opened does not stop the status
// file. The return value speaks for the status file alone.
int report_status(const char* reason, u32 entity, u32 cell) {
  const char* p = zorvek_wide_report_path();
  if (!p) return 0;
  trace_entities(reason, entity, cell);
  const WideEmission* e = zorvek_wide_emission();
  const PpuExtraObject* objects = zwide::margin_objects();
  u32 left = 0, right = 0;
  // Counts objects that cross a picture edge, even partly: x=-8 counts as left, and x=250 with
  // width 16 ends at 266 and counts as right. Objects within columns 0 to 255 count in neither.
  for (u32 i = 0; i < e->object_count; i++) {
    left += objects[i].x < 0;
    right += objects[i].x + objects[i].width > 256;
  }
  // Truncates, unlike the tables, so the file holds one line. It is opened after the row was
  // appended.
  std::FILE* f = std::fopen(p, "wb");
  if (!f) return 0;
  const WideEntityCounters* k = zorvek_wide_entity_counters();
  const WideAtlas* atlas = zorvek_wide_atlas();
  const WideDeathAtlas* death = zorvek_wide_death_atlas();
  const WideMagicAtlas* magic = zorvek_wide_magic_atlas();
  const WideReportCounters& c = s_counters;
  using ull = unsigned long long;
  std::fprintf(f,
               "status=%s serial=%u captures=%llu validated=%llu rejected=%llu emitted=%llu live_objects=%zu left=%u "
               "right=%u entity=%u cell=%u atlas_ready=%u atlas_bytes=%u frame_witness=%llu frame_bad=%llu "
               "far_cells=%llu far_gated=%llu last_far=%03X far_x=%d far_frame=%u current_cells=%llu death_owned=%u "
               "death_bytes=%u death_cells=%llu death_far=%llu projectile_cells=%llu magic_owned=%u magic_bytes=%u "
               "magic_cells=%llu multipart_packets=%llu multipart_matched=%llu multipart_cells=%llu "
               "producer_commits=%llu producer_binds=%llu producer_cells=%llu\n",
               reason, k->serial, (ull)k->captures, (ull)c.validated, (ull)c.rejected, (ull)c.emitted,
               (size_t)e->object_count, left, right, entity, cell, atlas->complete, atlas->done, (ull)c.frame_witness,
               (ull)c.frame_bad, (ull)c.far_emitted, (ull)c.far_gated, c.last_far_entity, c.last_far_x,
               c.last_far_frame, (ull)c.current_emitted, death->valid, death->length, (ull)c.death_emitted,
               (ull)c.death_far, (ull)c.projectile_emitted, magic->valid, magic->length, (ull)c.magic_emitted,
               (ull)c.multipart_packets, (ull)c.multipart_matched, (ull)c.multipart_emitted,
               (ull)k->producer_commits, (ull)k->producer_binds, (ull)c.producer_cells);
  std::fclose(f);
  return 1;
}

std::FILE* zorvek_wide_cells_open() {
  return open_table(".cells.tsv",
                    "host_frame\tserial\tclock\tentity\ttype\tkind\tframe\tx\ty\ttile\tsize\tcurrent_record\tdeath_pose\n");
}

// Checks run in a fixed order and only the first mismatch is kept. Kind 0 is no difference or an
// empty scene, 1 no usable scene, 2 work RAM, 3 VRAM, 4 palette, 5 OAM, 6 the OBJ registers and 7
// a failed native check. The index is an address or offset within that memory.
void ZorvekWideEntities_RetainedDiagnostic(u32* kind, u32* index, u32* stored, u32* current) {
  u32 k = 0, i = 0, s = 0, c = 0;
  const WideRetainedActors* r = zorvek_wide_retained_actors();
  const Ppu* p = g_ppu;
  auto report = [&](u32 kk, u32 ii, u32 ss, u32 cc) { k = kk, i = ii, s = ss, c = cc; };
  if (!r->valid || !p || r->generation != RtlStateGeneration()) {
    report(1, 0, 0, 0);
  } else if (r->count == 0) {
  } else if (p->obsel != r->obsel || (p->oamaddh & 0x80) != r->rotation) {
    // Both registers share one number: the OBJ setting in the low byte and the rotation bit above
    // it, so setting 2 with rotation on reads 0x8002.
    report(6, 0, r->obsel | (u32)r->rotation << 8, p->obsel | (u32)(p->oamaddh & 0x80) << 8);
  } else {
    bool found = false;
    // A natively anchored scene skips this byte comparison and is judged by
    // retained_native_current further down, after VRAM and palette have matched.
    if (!r->native_anchored)
      for (u32 a = 0; a < sizeof r->wram && !found; a++)
        if (r->wram[a] != g_ram[0x0540 + a]) report(2, 0x0540 + a, r->wram[a], g_ram[0x0540 + a]), found = true;
    // Addresses and lengths are in 16-bit words. The shared found flag ends the loop at the first
    // hit and keeps later checks from overwriting it.
    auto vram = [&](const u16* copy, u32 first, u32 words) {
      for (u32 w = 0; w < words && !found; w++)
        if (copy[w] != p->vram[first + w]) report(3, first + w, copy[w], p->vram[first + w]), found = true;
    };
    if (!found) vram(r->atlas, 0x4400, 0x1500);
    if (!found && r->death_shown) vram(r->death, 0x4300, 0x100);
    if (!found && r->magic_shown) vram(r->magic, 0x5C00, 0x400);
    for (u32 n = 0; n < 256 && !found; n++)
      if (r->palette[n] != p->cgram[n]) report(4, n, r->palette[n], p->cgram[n]), found = true;
    if (!found && r->native_anchored) {
      if (!retained_native_current()) report(7, 0, 0, 0);
    } else if (!found) {
      for (u32 n = 0; n < r->count && !found; n++) {
        const PpuExtraObject& o = r->objects[n];
        // Only objects with sequence 1 and a real slot have an OAM entry to compare; the others
        // are passed over.
        if (o.sequence != 1 || o.order_slot < 0) continue;
        u8 entry[4], high;
        zorvek_wide_oam_entry(p, (u32)o.order_slot, entry, &high);
        const u32 at = 4u * (u32)o.order_slot;
        for (u32 b = 0; b < 4 && !found; b++)
          if (entry[b] != r->oam[at + b]) report(5, at + b, r->oam[at + b], entry[b]), found = true;
        // One high-table byte serves four sprites, so a change to a neighbour's bits is reported
        // too. Slot 5 uses byte 1, reported as index 0x201, above the 0x200 bytes of the low
        // table.
        const u32 hb = (u32)o.order_slot / 4;
        if (!found && p->oam_high[hb] != r->oam_high[hb]) report(5, 0x200 + hb, r->oam_high[hb], p->oam_high[hb]), found = true;
      }
    }
  }
  // Each output is optional; a null pointer is skipped.
  if (kind) *kind = k;
  if (index) *index = i;
  if (stored) *stored = s;
  if (current) *current = c;
}
