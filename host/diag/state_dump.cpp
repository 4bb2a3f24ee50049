// The state dump. Scratch buffers (framebuffer copy, write log, DMA events,
// audio-port events) are allocated per call and freed before returning.
#include "host/diag/state_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/diag/audio_trace.h"
#include "host/diag/frame_dump.h"
#include "host/diag/ppudma_trace.h"
#include "snes/coprocessors/superfx.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "base/le_bytes.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Writes one snapshot of the console as a family of files that share a directory and a name and
// differ by suffix. snes_state_dump puts both into a Dump and passes it to one writer after
// another; binary blocks go through write_blob, while the text tables are formatted straight into
// an opened stream. The writers read the live g_snes and g_cpu without taking a lock here, so the
// console has to stand still during the call for the files to agree with each other.
constexpr int kFbWidth = 256;
constexpr u32 kWramBytes = 131072;
constexpr int kMaxWriteLog = 65536;
constexpr int kMaxDmaEvents = 4096;
constexpr int kMaxGsuJobs = 4096;
constexpr u32 kMaxPortEvents = 65536;
constexpr const char* kEvictedNote = "\t(ring evicted part of this frame)";

struct Dump {
  const char* directory;
  const char* name;
};

// Directory "d", name "n" and suffix ".wram.bin" give "d/n.wram.bin"; with an empty directory the
// result is "n.wram.bin", relative to the working directory.
void dump_path(const Dump& d, const char* suffix, char* out, size_t size) {
  snprintf(out, size, "%s%s%s%s", d.directory, d.directory[0] ? "/" : "", d.name, suffix);
}

FILE* open_file(const Dump& d, const char* suffix) {
  char path[1024];
  dump_path(d, suffix, path, sizeof path);
  // Binary mode also for the text files, so a newline stays one byte on Windows too.
  FILE* f = fopen(path, "wb");
  if (!f) fprintf(stderr, "state_dump: cannot open '%s'\n", path);
  return f;
}

// Closes and tells whether everything written reached the file.
bool close_ok(FILE* f, bool ok) { return fclose(f) == 0 && ok; }

// Packs the rows into a block without gaps first, because `pitch` may be larger than the 1024
// bytes of a row. Both files are then made from that one copy.
bool write_fb(const Dump& d, const u32* pixels, u64 pitch, u64 first_pixel, int height) {
  u8* block = (u8*)malloc((size_t)height * kFbWidth * 4);
  if (!block) {
    fprintf(stderr, "state_dump: cannot allocate the framebuffer copy\n");
    return false;
  }
  // `first_pixel` counts pixels and `pitch` counts bytes, so the start is found on the u32 pointer
  // and the rows are stepped on a byte pointer.
  const u8* top = (const u8*)(pixels + first_pixel);
  for (int y = 0; y < height; y++) memcpy(block + (size_t)y * kFbWidth * 4, top + (u64)y * pitch, kFbWidth * 4);
  bool ok = write_blob(d.directory, d.name, ".fb.bgrx", block, (u64)height * kFbWidth * 4) == 0;
  if (FILE* f = open_file(d, ".fb.bmp")) {
    u8 h[54];
    // 256 * 3 = 768 bytes is a multiple of 4, so the rows need no padding to meet the BMP row
    // alignment. Another width could need it.
    u32 row_bytes = kFbWidth * 3;
    host_bmp_header(h, kFbWidth, height, 24, row_bytes * (u32)height);
    bool w = fwrite(h, 1, sizeof h, f) == sizeof h;
    u8 row[kFbWidth * 3];
    // BMP rows are stored from the bottom up, so the last picture row goes first.
    for (int y = height - 1; y >= 0 && w; y--) {
      const u8* src = block + (size_t)y * kFbWidth * 4;
      // The pixels are already in the B, G, R order of a 24-bit BMP; only the fourth byte is
      // dropped.
      for (int x = 0; x < kFbWidth; x++) memcpy(row + 3 * x, src + 4 * x, 3);
      w = fwrite(row, 1, sizeof row, f) == sizeof row;
    }
    ok = close_ok(f, w) && ok;
  } else {
    ok = false;
  }
  free(block);
  return ok;
}

bool write_ppu_memories(const Dump& d, const Ppu* ppu) {
  // Static to keep 64 KiB off the stack. All calls share this buffer, so two dumps must not run at
  // the same time.
  static u8 s_vram[65536];
  u8 cgram[512], oam[544];
  // Words are stored low byte first whatever the host's byte order: 0x1234 in word 1 becomes 34 at
  // byte 2 and 12 at byte 3.
  for (u32 i = 0; i < 32768; i++) le_put16(s_vram + 2 * i, ppu->vram[i]);
  for (u32 i = 0; i < 256; i++) le_put16(cgram + 2 * i, ppu->cgram[i]);
  for (u32 i = 0; i < 256; i++) le_put16(oam + 2 * i, ppu->oam[i]);
  // The 256 words fill bytes 0 to 511; the 32 bytes of the high table follow and complete the 544.
  memcpy(oam + 512, ppu->oam_high, 32);
  bool ok = write_blob(d.directory, d.name, ".vram.bin", s_vram, sizeof s_vram) == 0;
  // The write stands before `&& ok`, so an earlier failure does not skip this file.
  ok = write_blob(d.directory, d.name, ".cgram.bin", cgram, sizeof cgram) == 0 && ok;
  ok = write_blob(d.directory, d.name, ".oam.bin", oam, sizeof oam) == 0 && ok;
  return ok;
}

void write_regs(const Dump& d, u32 frame) {
  FILE* f = open_file(d, ".regs.json");
  if (!f) return;
  fprintf(f, "{\n  \"frame\": %u,\n", frame);
  const Cpu* c = g_snes ? g_snes->cpu : nullptr;
  // Without a console a zeroed Cpu is printed, so the "cpu" member is present in every file.
  Cpu zero = {};
  if (!c) c = &zero;
  fprintf(f,
          "  \"cpu\": {\"pc\": \"%02X:%04X\", \"a\": %u, \"x\": %u, \"y\": %u, \"sp\": %u, \"dp\": %u, \"db\": %u, "
          "\"e\": %d, \"n\": %d, \"v\": %d, \"d\": %d, \"i\": %d, \"z\": %d, \"c\": %d},\n",
          c->pbr, c->pc, c->a, c->x, c->y, c->sp, c->dp, c->dbr, c->e, c->n, c->v, c->d, c->i, c->z, c->c);
  fprintf(f,
          "  \"recomp_cpu\": {\"a\": %u, \"x\": %u, \"y\": %u, \"sp\": %u, \"dp\": %u, \"db\": %u, \"pb\": %u, \"p\": %u, "
          "\"m\": %u, \"xwidth\": %u, \"e\": %u},\n",
          g_cpu.A, g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB, g_cpu.P, g_cpu.m, g_cpu.x, g_cpu.e);
  // Without a picture unit its members are left out; the file stays one object.
  if (const Ppu* p = g_snes ? g_snes->ppu : nullptr) {
    fprintf(f, "  \"inidisp\": %u, \"obsel\": %u, \"bgmode\": %u, \"mosaic\": %u,\n", p->inidisp, p->obsel, p->bgmode,
            p->mosaic);
    // Two registers are packed into one number, the first in the low byte: 0x21 and 0x43 give
    // 0x4321, printed as 17185.
    fprintf(f, "  \"bgsc\": [%u, %u, %u, %u], \"bg_tile_adr\": %u,\n", p->bgsc[0], p->bgsc[1], p->bgsc[2], p->bgsc[3],
            (u32)p->bg12nba | (u32)p->bg34nba << 8);
    fprintf(f, "  \"hscroll\": [%u, %u, %u, %u], \"vscroll\": [%u, %u, %u, %u],\n", p->bg_hofs[0], p->bg_hofs[1],
            p->bg_hofs[2], p->bg_hofs[3], p->bg_vofs[0], p->bg_vofs[1], p->bg_vofs[2], p->bg_vofs[3]);
    // The casts print the centre and scroll values as signed: 0xFFF0 appears as -16.
    fprintf(f, "  \"m7sel\": %u, \"setini\": %u, \"m7matrix\": [%d, %d, %d, %d, %d, %d, %d, %d],\n", p->m7sel,
            p->setini, p->m7a, p->m7b, p->m7c, p->m7d, (i16)p->m7x, (i16)p->m7y, (i16)p->m7_hofs, (i16)p->m7_vofs);
    fprintf(f, "  \"fixed_color\": %u, \"windowsel\": %u, \"wbgobjlog\": %u,\n", p->fixed_color,
            (u32)p->w12sel | (u32)p->w34sel << 8 | (u32)p->wobjsel << 16, (u32)p->wbglog | (u32)p->wobjlog << 8);
    fprintf(f, "  \"window\": [%u, %u, %u, %u],\n", p->wh[0], p->wh[1], p->wh[2], p->wh[3]);
    fprintf(f, "  \"tm\": %u, \"ts\": %u, \"tmw\": %u, \"tsw\": %u,\n", p->tm, p->ts, p->tmw, p->tsw);
    fprintf(f, "  \"cgwsel\": %u, \"cgadsub\": %u,\n", p->cgwsel, p->cgadsub);
  }
  // The array is opened and closed outside the test for a DMA unit, so without one it is empty and
  // the JSON stays well formed.
  fprintf(f, "  \"hdmaen_last\": %u,\n  \"dma\": [\n", g_ostrelvane_last_hdmaen);
  if (const Dma* dma = g_snes ? g_snes->dma : nullptr) {
    for (int ch = 0; ch < 8; ch++) {
      const DmaChannel& c8 = dma->channels[ch];
      fprintf(f,
              "    {\"ch\": %d, \"mode\": %u, \"indirect\": %d, \"fromB\": %d, \"bAdr\": %u, \"aBank\": %u, \"aAdr\": %u, "
              "\"indBank\": %u, \"size\": %u, \"hdmaActive\": %d}%s\n",
              ch, c8.mode, c8.indirect, c8.fromB, c8.bAddress, c8.aBank, c8.aAddress, c8.indirectBank, c8.count,
              c8.hdmaActive, ch < 7 ? "," : "");
    }
  }
  fputs("  ]\n}\n", f);
  fclose(f);
}

void write_ppu_writes(const Dump& d, u32 frame) {
  FILE* f = open_file(d, ".ppuw.tsv");
  if (!f) return;
  PpuWriteLogEntry* log = (PpuWriteLogEntry*)malloc(sizeof(PpuWriteLogEntry) * kMaxWriteLog);
  int wrapped = 0;
  // Collected before the heading is printed, because the heading tells whether part of the frame
  // was lost. If the allocation fails, the file holds the heading alone.
  int n = log ? ppu_wlog_collect(frame, log, kMaxWriteLog, &wrapped) : 0;
  fprintf(f, "# frame\tline\taddr\tvalue\tsource%s\n", wrapped ? kEvictedNote : "");
  static const char* const kSources[4] = {"cpu", "dma", "hdma", "replay"};
  for (int i = 0; i < n; i++) {
    const PpuWriteLogEntry& e = log[i];
    // The line is shown as signed 16 bits, so 0xFFFF prints as -1; a source above 3 prints as "?".
    fprintf(f, "%u\t%d\t%04X\t%02X\t%s\n", e.frame, (int)(i16)e.line, e.reg, e.value,
            e.source < 4 ? kSources[e.source] : "?");
  }
  free(log);
  fclose(f);
}

void write_dma_events(const Dump& d, u32 frame) {
  FILE* f = open_file(d, ".dma.tsv");
  if (!f) return;
  PpuDmaEvent* ev = (PpuDmaEvent*)malloc(sizeof(PpuDmaEvent) * kMaxDmaEvents);
  int evicted = 0;
  int n = ev ? ppudma_dma_collect((int)frame, ev, kMaxDmaEvents, &evicted) : 0;
  fprintf(f, "# frame\tline\tphase\tchannel\tdir\tsource\tbreg\tdest\tsize%s\n", evicted ? kEvictedNote : "");
  for (int i = 0; i < n; i++) {
    const PpuDmaEvent& e = ev[i];
    // The B-bus address is one byte and gets the fixed prefix 21: 0x18 is printed as 2118.
    fprintf(f, "%d\t%d\t%s\t%u\t%s\t%02X:%04X\t21%02X\t%04X\t%u\n", e.frame, e.line, e.raster ? "raster" : "cpu",
            e.channel, e.fromB ? "B2A" : "A2B", e.aBank, e.aAddress, e.bAddress, e.dest, e.size);
  }
  free(ev);
  fclose(f);
}

void write_gsu_jobs(const Dump& d) {
  FILE* f = open_file(d, ".gsu.tsv");
  if (!f) return;
  SuperFxJob* jobs = (SuperFxJob*)malloc(sizeof(SuperFxJob) * kMaxGsuJobs);
  int n = jobs ? superfx_job_log(jobs, kMaxGsuJobs) : 0;
  fputs("# start_master\tstop_master\tclocks\tpc24\n", f);
  for (int i = 0; i < n; i++) {
    const SuperFxJob& j = jobs[i];
    // A zero stop time has no usable difference and is marked with -1 clocks; a job from 1000 to
    // 1600 gives 600.
    long long clocks = j.stop_master ? (long long)(j.stop_master - j.start_master) : -1;
    fprintf(f, "%llu\t%llu\t%lld\t%06X\n", (unsigned long long)j.start_master, (unsigned long long)j.stop_master,
            clocks, j.pc24 & 0xFFFFFF);
  }
  free(jobs);
  fclose(f);
}

// Unlike the other tables this one counts towards the dump's result, so the allocation, each print
// and the close are checked.
bool write_port_events(const Dump& d) {
  FILE* f = open_file(d, ".apu.tsv");
  if (!f) return false;
  AudioTracePortEvent* ev = (AudioTracePortEvent*)malloc(sizeof(AudioTracePortEvent) * kMaxPortEvents);
  bool ok = true;
  if (!ev) {
    fprintf(stderr, "state_dump: cannot allocate audio-port snapshot\n");
    ok = false;
  }
  u32 n = ev ? audio_trace_copy_port_events(0, kMaxPortEvents, ev, nullptr, nullptr) : 0;
  static const char* const kNames[5] = {"cpu_wr", "spc_rd", "spc_wr", "cpu_rd", "cpu_ap"};
  if (fputs("# frame\tscanline\thclock\tevent\tport\tvalue\tsample\n", f) < 0) ok = false;
  for (u32 i = 0; i < n; i++) {
    const AudioTracePortEvent& e = ev[i];
    // Kinds 4 to 8 map to names 0 to 4, so kind 6 is "spc_wr". Other kinds are kept as rows named
    // "?".
    const char* name = e.kind >= 4 && e.kind <= 8 ? kNames[e.kind - 4] : "?";
    if (fprintf(f, "%u\t%u\t%u\t%s\t%u\t%02X\t%llu\n", e.frame, (u32)(u16)e.line, e.hclock, name, e.port, e.value,
                (unsigned long long)e.sample) < 0)
      ok = false;
  }
  free(ev);
  return close_ok(f, ok);
}

void write_info(const Dump& d, u32 frame, int fb_height) {
  FILE* f = open_file(d, ".info.json");
  if (!f) return;
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  u32 sram = cart && cart->ramSize > 0 ? (u32)cart->ramSize : 0;
  fprintf(f,
          "{\"frame\": %u, \"fb_width\": 256, \"fb_height\": %d, \"pixel_format\": \"BGRX8888\", \"source\": "
          "\"ostrelvane\", \"layer_mask\": %u, \"sram_size\": %u, \"master_clock\": %llu, \"vpos\": %u, \"hpos\": %u}\n",
          frame, fb_height, g_snes_ppu_dbg_layer_mask, sram, (unsigned long long)(g_snes ? g_snes->masterClock : 0),
          g_snes ? g_snes->line : 0, g_snes ? g_snes->dot : 0);
  fclose(f);
}

}  // namespace

int write_blob(const char* directory, const char* name, const char* suffix, const void* data, u64 length) {
  Dump d = {directory ? directory : "", name ? name : ""};
  // Null data is accepted with length 0 and then creates an empty file.
  if (!data && length) return -1;
  FILE* f = open_file(d, suffix ? suffix : "");
  if (!f) return -1;
  bool ok = length == 0 || fwrite(data, 1, length, f) == length;
  return close_ok(f, ok) ? 0 : -1;
}

int snes_state_dump(const char* directory, const char* name, const u32* pixels, u64 pitch, u64 first_pixel,
                    int height, u32 frame) {
  Dump d = {directory ? directory : "", name ? name : ""};
  bool ok = true;
  // A call without pixels is valid: the framebuffer files are left out and the result is not
  // affected.
  bool with_fb = pixels && height > 0;
  if (with_fb) ok = write_fb(d, pixels, pitch, first_pixel, height) && ok;
  // The console's own work RAM is preferred; the one known to g_cpu serves when there is no
  // console or it has none. If both are null, the dump goes on but reports failure.
  const u8* wram = g_snes && g_snes->wram ? g_snes->wram : g_cpu.wram;
  ok = wram && write_blob(d.directory, d.name, ".wram.bin", wram, kWramBytes) == 0 && ok;
  if (const Ppu* ppu = g_snes ? g_snes->ppu : nullptr) ok = write_ppu_memories(d, ppu) && ok;
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  // A cartridge without battery RAM gets no file, and that is no failure.
  if (cart && cart->ram && cart->ramSize > 0)
    ok = write_blob(d.directory, d.name, ".sram.bin", cart->ram, (u64)cart->ramSize) == 0 && ok;
  write_regs(d, frame);
  write_ppu_writes(d, frame);
  write_dma_events(d, frame);
  if (cart && cart->superfx) write_gsu_jobs(d);
  ok = write_port_events(d) && ok;
  // Height 0 tells the reader of the summary that this dump has no framebuffer.
  write_info(d, frame, with_fb ? height : 0);
  return ok ? 0 : -1;
}
