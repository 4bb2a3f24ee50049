// DSP-1: record, firmware search and byte orders, the 7.6 MHz clock against the
// master clock, the host ports, the savestate block, the timing trace and the
// statistics. Instructions are executed by dsp1_exec.cpp. Runs only inside
// dsp1_sync; touches nothing but its own record and the firmware file it reads.
#include "snes/coprocessors/dsp1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/state_stream.h"

// Converts elapsed master-clock time into instruction counts and passes bytes between the console
// and the chip's data register. A firmware image has to be unpacked into program and data words
// before dsp1_sync will step anything. The host ports and the executed program meet at dr: a
// finished host transfer clears rqm, and the trace watches for an instruction that raises it
// again. When highLevel is set, the data port and the elapsed time go to the dsp1_hle functions
// instead of the instruction loop.
constexpr u64 kMasterHz = 21477272;

// ---------------------------------------------------------------------------
// Life cycle

Dsp1* dsp1_create() {
  Dsp1* d = (Dsp1*)std::calloc(1, sizeof(Dsp1));
  if (d != nullptr) d->adoptClock = 1;
  return d;
}

void dsp1_destroy(Dsp1* d) { std::free(d); }

// Data RAM, both ROM arrays and the statistics are left alone, so a reset neither needs the
// firmware reloaded nor wipes the chip's memory.
static void clear_registers(Dsp1* d) {
  std::memset(d->stack, 0, sizeof d->stack);
  d->pc = d->rp = d->dp = 0;
  d->sp = 0;
  d->si = d->so = 0;
  d->k = d->l = d->m = d->n = 0;
  d->acca = d->accb = d->tr = d->trb = d->dr = 0;
  d->p0 = d->p1 = d->ei = d->sic = d->soc = d->drc = d->dma = d->drs = d->usf0 = d->usf1 = d->rqm = 0;
  d->siak = d->soak = 0;
  d->fa = Dsp1Flags{};
  d->fb = Dsp1Flags{};
}

void dsp1_reset(Dsp1* d) {
  if (d == nullptr) return;
  d->owedCycles = 0;
  d->remainder = 0;
  d->lastMasterClock = 0;
  // The console's clock keeps running through a reset: the next sync starts from it.
  d->adoptClock = 1;
  clear_registers(d);
  if (d->highLevel) dsp1_hle_reset(d);
}

// ---------------------------------------------------------------------------
// Firmware

int dsp1_load_firmware_file(Dsp1* d, const char* path) {
  // The caller must pass a non-null record, as nothing here checks it. Every rejection comes
  // before the first write to the record, so the search can go on to the next candidate.
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  static u8 image[kDsp1FirmwareBytes];
  size_t got = std::fread(image, 1, sizeof image, f);
  u8 extra;
  // Asking for one byte past the image tells an exact 8192-byte file from a longer one, which the
  // first read alone would accept.
  bool more = std::fread(&extra, 1, 1, f) == 1;
  std::fclose(f);
  if (got != kDsp1FirmwareBytes || more) {
    std::fprintf(stderr, "[dsp1] %s is %u bytes, expected 8192 - ignoring\n", path, (unsigned)(got + (more ? 1 : 0)));
    return 0;
  }
  const u8* b = image;
  bool reversed;
  // The byte order is judged from the first program word: bytes 00 C0 97 mean low byte first, 97
  // C0 00 high byte first. For another first word, the order that sets its top two bits is chosen,
  // and low byte first wins when both or neither do.
  if ((u32)(b[0] | b[1] << 8 | b[2] << 16) == 0x97C000)
    reversed = false;
  else if ((u32)(b[0] << 16 | b[1] << 8 | b[2]) == 0x97C000)
    reversed = true;
  else if ((b[2] & 0xC0) == 0xC0)
    reversed = false;
  else if ((b[0] & 0xC0) == 0xC0)
    reversed = true;
  else
    reversed = false;
  // 2048 program words of three bytes fill the first 6144 bytes; the 1024 two-byte data words take
  // the remaining 2048.
  for (u32 i = 0; i < 2048; i++) {
    const u8* w = image + 3 * i;
    d->programRom[i] = reversed ? (u32)(w[0] << 16 | w[1] << 8 | w[2]) : (u32)(w[0] | w[1] << 8 | w[2] << 16);
  }
  for (u32 i = 0; i < 1024; i++) {
    const u8* w = image + 6144 + 2 * i;
    d->dataRom[i] = reversed ? (u16)(w[0] << 8 | w[1]) : (u16)(w[0] | w[1] << 8);
  }
  d->firmwareLoaded = 1;
  dsp1_reset(d);
  std::fprintf(stderr, "[dsp1] loaded %s (%s firmware byte order)\n", path, reversed ? "reversed" : "ares");
  return 1;
}

int dsp1_load_firmware(Dsp1* d, const char* romPath) {
  if (d == nullptr) return 0;
  // Clearing both flags first means a failed search leaves the chip not executing, even if an
  // earlier image is still in programRom.
  d->firmwareLoaded = 0;
  d->highLevel = 0;
  std::fprintf(stderr, "[dsp1] implementation=%s (build-fixed)\n", dsp1_build_implementation());
  const char* env = std::getenv("OSTRELVANE_DSP1_ROM");
  // A path that is set but fails to load is not fatal: the search carries on with the built-in
  // names.
  if (env != nullptr && env[0] != 0 && dsp1_load_firmware_file(d, env)) return 1;
  // Tried in this order, first relative to the working directory and then, for names without a
  // slash, beside the ROM.
  static const char* const kNames[] = {"dsp1b.rom",          "dsp1.rom",          "dsp1.bin",
                                       "firmware/dsp1b.rom", "firmware/dsp1.rom", "firmware/dsp1.bin"};
  for (const char* name : kNames)
    if (dsp1_load_firmware_file(d, name)) return 1;
  if (romPath != nullptr && romPath[0] != 0 && std::strlen(romPath) <= 1003) {
    std::string dir(romPath);
    size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
    for (const char* name : kNames)
      if (std::strchr(name, '/') == nullptr && dsp1_load_firmware_file(d, (dir + name).c_str())) return 1;
  }
  dsp1_reset(d);
  std::fprintf(stderr,
               "[dsp1] LLE build requires an 8192-byte DSP-1 firmware image. Set OSTRELVANE_DSP1_ROM or place "
               "dsp1b.rom/dsp1.rom nearby. DSP-1 will not execute without firmware.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Timing trace

static bool trace_enabled() {
  // The environment is read on the first call only, so changing the variable later has no effect.
  static int s_state = 0;  // 0 not read, 1 off, 2 on
  if (s_state == 0) {
    const char* v = std::getenv("OSTRELVANE_DSP1_TIMING_TRACE");
    s_state = v != nullptr && v[0] == '1' ? 2 : 1;
  }
  return s_state == 2;
}

// Each completed transfer starts a new stage and restarts the cycle count at the current
// instruction total.
static void trace_transfer(Dsp1* d, bool wordWritten, u16 word) {
  if (!trace_enabled()) return;
  d->traceStage++;
  d->stageStart = d->instructions;
  if (wordWritten && d->traceInputCount < 7) d->traceInputs[d->traceInputCount++] = word;
}

// Reports only when an instruction takes rqm from 0 to 1, which ends the wait that began at the
// last transfer.
static void trace_after_instruction(Dsp1* d, u8 rqmBefore) {
  if (!trace_enabled() || rqmBefore || !d->rqm) return;
  unsigned long long cycles = d->instructions - d->stageStart;
  std::fprintf(stderr, "[dsp1-timing] command=%02x stage=%u dsp_cycles=%llu\n", d->traceCommand, d->traceStage,
               cycles);
  u32 inputs = 0;
  // The command byte makes stage 1 and each input word adds one, so a command with three inputs
  // has them all at stage 4. The delay measured there is the computation itself.
  if (dsp1_hle_command_shape(d->traceCommand, &inputs, nullptr) && d->traceStage == inputs + 1) {
    std::fprintf(stderr, "[dsp1-compute] command=%02x input=", d->traceCommand);
    for (u32 i = 0; i < d->traceInputCount; i++) std::fprintf(stderr, "%s%04x", i == 0 ? "" : ",", d->traceInputs[i]);
    std::fprintf(stderr, " dsp_cycles=%llu\n", cycles);
  }
}

// ---------------------------------------------------------------------------
// Clock

void dsp1_sync(Dsp1* d, u64 masterClock) {
  if (d == nullptr || d->busy) return;
  // A clock that stands still or goes backwards only moves the baseline; otherwise the unsigned
  // subtraction below would wrap to a huge elapsed time.
  if (d->adoptClock || masterClock <= d->lastMasterClock) {
    d->adoptClock = 0;
    d->lastMasterClock = masterClock;
    return;
  }
  // Keeping the division's remainder stops rounding from building up into drift. At 7.6 MHz, 100
  // master ticks are worth about 35.4 cycles: 35 are owed now and the fraction joins the next
  // call.
  u64 t = (masterClock - d->lastMasterClock) * kDsp1Hz + d->remainder;
  d->remainder = (u32)(t % kMasterHz);
  d->lastMasterClock = masterClock;
  if (d->highLevel) {  // nothing is owed: the elapsed cycles run down the busy time
    dsp1_hle_elapsed(d, t / kMasterHz);
    return;
  }
  d->owedCycles += (i64)(t / kMasterHz);
  if (d->owedCycles <= 0) return;
  // Makes a nested dsp1_sync return at once instead of re-entering the loop.
  d->busy = 1;
  while (true) {
    if (!d->firmwareLoaded) {
      if (d->firmwareMissingReports++ == 0)
        std::fprintf(stderr,
                     "[dsp1] firmware missing; DSP-1 will not execute. Set OSTRELVANE_DSP1_ROM or place "
                     "dsp1b.rom/dsp1.rom nearby.\n");
      // Dropping the debt keeps it from piling up while there is no program to run.
      d->owedCycles = 0;
      break;
    }
    u8 rqmBefore = d->rqm;
    u32 word = d->programRom[d->pc & 0x7FF];
    // The counter advances before execution, so an instruction that changes pc overrides the
    // increment. The mask wraps 2047 to 0.
    d->pc = (d->pc + 1) & 0x7FF;
    dsp1_execute(d, word);
    d->instructions++;
    trace_after_instruction(d, rqmBefore);
    if (--d->owedCycles <= 0) break;
  }
  d->busy = 0;
}

// ---------------------------------------------------------------------------
// Ports

u8 dsp1_read(Dsp1* d, int select) {
  if (d == nullptr) return 0;
  d->hostReads++;
  // A status read leaves rqm and drs untouched, so polling cannot disturb a half-finished word.
  if (select & 1) return (u8)(dsp1_status_word(d) >> 8);
  if (d->highLevel) return dsp1_hle_read(d);
  if (d->drc) {
    d->rqm = 0;
    return (u8)d->dr;
  }
  // In 16-bit mode drs remembers that the low byte has gone: a dr of 0x1234 reads as 0x34, then
  // 0x12. Only the second read clears rqm.
  if (!d->drs) {
    d->drs = 1;
    return (u8)d->dr;
  }
  d->rqm = 0;
  d->drs = 0;
  trace_transfer(d, false, 0);
  return (u8)(d->dr >> 8);
}

void dsp1_write(Dsp1* d, int select, u8 value) {
  // Writes to the status port are dropped and not counted, unlike status reads, which do count as
  // host reads.
  if (d == nullptr || (select & 1)) return;
  d->hostWrites++;
  if (d->highLevel) {
    dsp1_hle_write(d, value);
    return;
  }
  if (d->drc) {
    // An 8-bit write counts as a command only while the chip is requesting data; it also restarts
    // the trace at stage 0.
    if (d->rqm) {
      d->commandCounts[value]++;
      d->traceCommand = value;
      d->traceStage = 0;
      d->traceInputCount = 0;
    }
    d->rqm = 0;
    d->dr = (u16)((d->dr & 0xFF00) | value);
    trace_transfer(d, false, 0);
    return;
  }
  // The low byte is held in dr with rqm still set; the high byte completes the word and ends the
  // request.
  if (!d->drs) {
    d->drs = 1;
    d->dr = (u16)((d->dr & 0xFF00) | value);
    return;
  }
  d->rqm = 0;
  d->drs = 0;
  d->dr = (u16)(value << 8 | (d->dr & 0xFF));
  trace_transfer(d, true, d->dr);
}

// Byte addresses map onto 256 little-endian words and wrap every 512 bytes: 0x1FF is the high byte
// of word 255, and 0x200 is word 0 again.
u8 dsp1_read_data_ram(Dsp1* d, u32 address) {
  if (d == nullptr) return 0;
  u16 w = d->dataRam[(address >> 1) & 0xFF];
  return (address & 1) ? (u8)(w >> 8) : (u8)w;
}

void dsp1_write_data_ram(Dsp1* d, u32 address, u8 value) {
  if (d == nullptr) return;
  u16& w = d->dataRam[(address >> 1) & 0xFF];
  w = (address & 1) ? (u16)((w & 0x00FF) | value << 8) : (u16)((w & 0xFF00) | value);
}

// ---------------------------------------------------------------------------
// Accessors

const char* dsp1_build_implementation() { return "LLE"; }
u32 dsp1_firmware_loaded(Dsp1* d) { return d ? d->firmwareLoaded : 0; }
u32 dsp1_hle_active(Dsp1* d) { return d ? d->highLevel : 0; }
u64 dsp1_instructions_executed(Dsp1* d) { return d ? d->instructions : 0; }
u64 dsp1_host_reads(Dsp1* d) { return d ? d->hostReads : 0; }
u64 dsp1_host_writes(Dsp1* d) { return d ? d->hostWrites : 0; }
u64 dsp1_command_count(Dsp1* d, u32 command) { return d ? d->commandCounts[command & 0xFF] : 0; }
bool dsp1_hle_failed(Dsp1* d) { return d != nullptr && d->hle[60] == 3; }
u8 dsp1_hle_failed_command(Dsp1* d) { return d ? d->hle[67] : 0; }

// ---------------------------------------------------------------------------
// Savestate

void dsp1_saveload(Dsp1* d, StateStream* s) {
  if (d == nullptr || s == nullptr) return;
  // Everything goes through a copy so a refused block leaves the chip as it was.
  static Dsp1 c;
  // Fields outside the stream, such as the ROM arrays and counters, keep their current values
  // through this copy when a load is committed.
  c = *d;
  u8 spare = 0, spare2 = 0;
  // The order and width of these calls are the block's format, including the two spare bytes,
  // which are written as zero and ignored on loading.
  state_array(s, c.dataRam, 256);
  state_array(s, c.stack, 16);
  state_field(s, &c.pc);
  state_field(s, &c.rp);
  state_field(s, &c.dp);
  state_field(s, &c.sp);
  state_field(s, &spare);
  state_field(s, &c.si);
  state_field(s, &c.so);
  state_field(s, &c.k);
  state_field(s, &c.l);
  state_field(s, &c.m);
  state_field(s, &c.n);
  state_field(s, &c.acca);
  state_field(s, &c.accb);
  state_field(s, &c.tr);
  state_field(s, &c.trb);
  state_field(s, &c.dr);
  // All 13 flags are listed for the range check below, but the loop streams only the first 11;
  // siak and soak follow on their own.
  u8* status[] = {&c.p0, &c.p1, &c.ei, &c.sic, &c.soc, &c.drc, &c.dma, &c.drs, &c.usf0, &c.usf1, &c.rqm, &c.siak, &c.soak};
  for (int i = 0; i < 11; i++) state_field(s, status[i]);
  state_field(s, &c.siak);
  state_field(s, &c.soak);
  state_field(s, &spare2);
  for (Dsp1Flags* f : {&c.fa, &c.fb}) {
    state_field(s, &f->ov0);
    state_field(s, &f->ov1);
    state_field(s, &f->z);
    state_field(s, &f->c);
    state_field(s, &f->s0);
    state_field(s, &f->s1);
  }
  state_field(s, &c.owedCycles);
  state_field(s, &c.remainder);
  state_bytes(s, c.hle, sizeof c.hle);
  // Saving ends here because the copy has served its purpose, and a stream that has already failed
  // must not reach the live record.
  if (state_saving(s) || s->failed) return;
  // Loaded values must fit the ranges the running code keeps: pc within 2048 program words, and
  // the remainder below the divisor that produced it.
  bool ok = c.pc < 2048 && c.rp < 1024 && c.dp < 256 && c.sp < 16 && c.remainder < kMasterHz &&
            c.owedCycles >= -1 && c.owedCycles <= (i64)kDsp1Hz && dsp1_hle_state_valid(c.hle);
  // Stack entries are held to the same limit as pc.
  for (u16 r : c.stack) ok = ok && r < 2048;
  for (u8* b : status) ok = ok && *b <= 1;
  for (const Dsp1Flags* f : {&c.fa, &c.fb})
    ok = ok && f->ov0 <= 1 && f->ov1 <= 1 && f->z <= 1 && f->c <= 1 && f->s0 <= 1 && f->s1 <= 1;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  c.adoptClock = 1;  // the last master clock is not saved: take the console's at the next sync
  *d = c;
}
