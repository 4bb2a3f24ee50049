// S-DSP: register file and derived voice state, one whole voice pipeline per step
// (pitch, BRR block decode, Gaussian interpolation, key on/off, envelope, mix), the
// echo unit with its FIR, the noise generator, the output ring and its snapshot, the
// optional output-voice filter and the savestate block. It never touches the SPC700
// or the ports; the audio unit calls dsp_cycle every 32 APU cycles.
#include "snes/dsp.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/apu_trace.h"
#include "snes/dsp_shadow.h"

// The shadow mixer arms itself only when its environment switch asks for it.
DspShadowHooks g_dsp_shadow_hooks = {dsp_shadow_create, dsp_shadow_process, dsp_shadow_free};

const u16 gaussValues[512] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    1,    2,    2,    2,    2,    2,
    2,    2,    3,    3,    3,    3,    3,    4,    4,    4,    4,    4,    5,    5,    5,    5,
    6,    6,    6,    6,    7,    7,    7,    8,    8,    8,    9,    9,    9,    10,   10,   10,
    11,   11,   11,   12,   12,   13,   13,   14,   14,   15,   15,   15,   16,   16,   17,   17,
    18,   19,   19,   20,   20,   21,   21,   22,   23,   23,   24,   24,   25,   26,   27,   27,
    28,   29,   29,   30,   31,   32,   32,   33,   34,   35,   36,   36,   37,   38,   39,   40,
    41,   42,   43,   44,   45,   46,   47,   48,   49,   50,   51,   52,   53,   54,   55,   56,
    58,   59,   60,   61,   62,   64,   65,   66,   67,   69,   70,   71,   73,   74,   76,   77,
    78,   80,   81,   83,   84,   86,   87,   89,   90,   92,   94,   95,   97,   99,   100,  102,
    104,  106,  107,  109,  111,  113,  115,  117,  118,  120,  122,  124,  126,  128,  130,  132,
    134,  137,  139,  141,  143,  145,  147,  150,  152,  154,  156,  159,  161,  163,  166,  168,
    171,  173,  175,  178,  180,  183,  186,  188,  191,  193,  196,  199,  201,  204,  207,  210,
    212,  215,  218,  221,  224,  227,  230,  233,  236,  239,  242,  245,  248,  251,  254,  257,
    260,  263,  267,  270,  273,  276,  280,  283,  286,  290,  293,  297,  300,  304,  307,  311,
    314,  318,  321,  325,  328,  332,  336,  339,  343,  347,  351,  354,  358,  362,  366,  370,
    374,  378,  381,  385,  389,  393,  397,  401,  405,  410,  414,  418,  422,  426,  430,  434,
    439,  443,  447,  451,  456,  460,  464,  469,  473,  477,  482,  486,  491,  495,  499,  504,
    508,  513,  517,  522,  527,  531,  536,  540,  545,  550,  554,  559,  563,  568,  573,  577,
    582,  587,  592,  596,  601,  606,  611,  615,  620,  625,  630,  635,  640,  644,  649,  654,
    659,  664,  669,  674,  678,  683,  688,  693,  698,  703,  708,  713,  718,  723,  728,  732,
    737,  742,  747,  752,  757,  762,  767,  772,  777,  782,  787,  792,  797,  802,  806,  811,
    816,  821,  826,  831,  836,  841,  846,  851,  855,  860,  865,  870,  875,  880,  884,  889,
    894,  899,  904,  908,  913,  918,  923,  927,  932,  937,  941,  946,  951,  955,  960,  965,
    969,  974,  978,  983,  988,  992,  997,  1001, 1005, 1010, 1014, 1019, 1023, 1027, 1032, 1036,
    1040, 1045, 1049, 1053, 1057, 1061, 1066, 1070, 1074, 1078, 1082, 1086, 1090, 1094, 1098, 1102,
    1106, 1109, 1113, 1117, 1121, 1125, 1128, 1132, 1136, 1139, 1143, 1146, 1150, 1153, 1157, 1160,
    1164, 1167, 1170, 1174, 1177, 1180, 1183, 1186, 1190, 1193, 1196, 1199, 1202, 1205, 1207, 1210,
    1213, 1216, 1219, 1221, 1224, 1227, 1229, 1232, 1234, 1237, 1239, 1241, 1244, 1246, 1248, 1251,
    1253, 1255, 1257, 1259, 1261, 1263, 1265, 1267, 1269, 1270, 1272, 1274, 1275, 1277, 1279, 1280,
    1282, 1283, 1284, 1286, 1287, 1288, 1290, 1291, 1292, 1293, 1294, 1295, 1296, 1297, 1297, 1298,
    1299, 1300, 1300, 1301, 1302, 1302, 1303, 1303, 1303, 1304, 1304, 1304, 1304, 1304, 1305, 1305,
};

const u16 rateValues[32] = {0,   2048, 1536, 1280, 1024, 768, 640, 512, 384, 320, 256, 192, 160, 128, 96, 80,
                            64,  48,   40,   32,   24,   20,  16,  12,  10,  8,   6,   5,   4,   3,   2,  1};

namespace {

// Phase of each rate on the shared counter: a rate fires on the samples where
// (counter + offset) is a multiple of its period.
constexpr u16 kRateOffsets[32] = {1, 0, 1040, 536, 0, 1040, 536, 0, 1040, 536, 0, 1040, 536, 0, 1040, 536,
                                  0, 1040, 536, 0, 1040, 536, 0, 1040, 536, 0, 1040, 536, 0, 1040, 0,   0};

// Every period belongs to one rate; the voices keep periods, so each period
// leads back to its rate's offset.
struct PeriodOffsets {
  u16 of[2049] = {};
  PeriodOffsets() {
    for (int rate = 1; rate < 32; rate++) of[rateValues[rate]] = kRateOffsets[rate];
  }
};
const PeriodOffsets s_period_offsets;

// Samples a keyed-on voice is silent after the sample it took the key-on in;
// the sample after them is its first, at the start of its first block.
constexpr u8 kKeyOnSilentSamples = 5;
// Savestates of earlier builds count a key-on's delay up to 7 and keep a
// per-voice rate tick where `reserved` now sits: they still load.
constexpr u8 kMaxSavedKonDelay = 7;

// Key-on and key-off are taken every other sample. Voice 0 takes them in the
// samples of one parity and plays its old sound no more in the sample it takes
// a key-on; the other voices take them in the samples in between, one sample
// later, and still play the old sound in the sample they take it.
inline bool takes_keys(const Dsp* d, int voice) { return d->phase == (voice == 0 ? 1 : 0); }

// Whether the rate of `period` fires in the shared counter's current sample.
inline bool rate_fires(const Dsp* d, u16 period) {
  return period != 0 && (d->rateCounter + s_period_offsets.of[period]) % period == 0;
}

inline int clamp16(int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

inline u16 ram_word(const u8* ram, u16 address) {
  return (u16)(ram[address] | (ram[(u16)(address + 1)] << 8));
}

void decode_block(Dsp* d, DspVoiceState* v, int index) {
  const u8* ram = d->audioRam;
  v->brrWindow[0] = v->brrWindow[16];
  v->brrWindow[1] = v->brrWindow[17];
  v->brrWindow[2] = v->brrWindow[18];
  if (v->blockFlags & 1) {
    d->regs[0x7C] |= (u8)(1 << index);
    v->brrCursor = ram_word(ram, (u16)(d->sampleDirectory + v->source * 4 + 2));
    if (v->blockFlags == 1) {
      v->envPhase = 4;
      v->envelope = 0;
    }
  }
  u8 header = ram[v->brrCursor];
  v->brrCursor++;
  v->blockFlags = header & 3;
  int shift = header >> 4;
  int filter = (header >> 2) & 3;
  int h1 = v->hist1, h2 = v->hist2;
  for (int n = 0; n < 16; n++) {
    u8 byte = ram[(u16)(v->brrCursor + (n >> 1))];
    int nib = (n & 1) ? (byte & 0x0F) : (byte >> 4);
    nib = (nib ^ 8) - 8;  // sign-extend 4 bits
    int s = shift <= 12 ? (nib << shift) >> 1 : (nib < 0 ? -2048 : 0);
    switch (filter) {
      case 1: s += h1 + ((-h1) >> 4); break;
      case 2: s += 2 * h1 + ((-3 * h1) >> 5) - h2 + (h2 >> 4); break;
      case 3: s += 2 * h1 + ((-13 * h1) >> 6) - h2 + ((3 * h2) >> 4); break;
      default: break;
    }
    s = clamp16(s);
    s = (i16)(u16)((s & 0x7FFF) << 1) >> 1;  // keep 15 bits, sign-extended
    v->brrWindow[3 + n] = (i16)s;
    h2 = h1;
    h1 = s;
  }
  v->brrCursor = (u16)(v->brrCursor + 8);
  v->hist1 = (i16)h1;
  v->hist2 = (i16)h2;
}

inline int interpolate(const DspVoiceState* v, int i, int f) {
  const i16* w = v->brrWindow + i;
  int t = ((gaussValues[255 - f] * w[0]) >> 10) + ((gaussValues[511 - f] * w[1]) >> 10) +
          ((gaussValues[256 + f] * w[2]) >> 10);
  t = (i16)t;
  return clamp16(t + ((gaussValues[f] * w[3]) >> 10)) >> 1;
}

void envelope_step(Dsp* d, DspVoiceState* v) {
  if (d->softReset) {
    v->envPhase = 4;
    v->envelope = 0;
    return;
  }
  if (v->envPhase == 4) {
    v->envelope = v->envelope > 8 ? (u16)(v->envelope - 8) : 0;
    return;
  }
  if (v->gainOn && v->gainFixed) {
    v->envelope = v->gainFixedLevel;
    return;
  }
  u16 period = v->gainOn ? v->ratePeriods[3] : v->ratePeriods[v->envPhase & 3];
  if (rate_fires(d, period)) {
    int env = v->envelope;
    if (!v->gainOn) {
      if (v->envPhase == 0)
        env += v->ratePeriods[0] == 1 ? 0x400 : 0x20;
      else
        env -= ((env - 1) >> 8) + 1;
    } else {
      switch (v->gainCurve) {
        case 0: env -= 0x20; break;
        case 1: env -= ((env - 1) >> 8) + 1; break;
        case 2: env += 0x20; break;
        default: env += env < 0x600 ? 0x20 : 8; break;
      }
    }
    if (env < 0) env = 0;
    if (env > 0x7FF) env = 0x7FF;
    v->envelope = (u16)env;
  }
  // The phase follows the level every sample, not only when the rate fires: an
  // attack ending at the sustain level sustains at once.
  if (v->envPhase == 0 && v->envelope >= 0x7E0)
    v->envPhase = 1;
  else if (v->envPhase == 1 && v->envelope < v->sustainTarget)
    v->envPhase = 2;
}

void ring_append(Dsp* d, i16 left, i16 right) {
  if (d->outputSuppressed) return;
  bool dropped = d->ringWrite - d->ringRead >= kDspRingFrames;
  if (!dropped) {
    i16* f = d->ring.frames[d->ringWrite % kDspRingFrames];
    f[0] = left;
    f[1] = right;
    d->ringWrite++;
  }
  if (g_audio_trace_hooks.onSample) g_audio_trace_hooks.onSample(left, right, dropped, d->ringWrite - d->ringRead);
}

void report_consume(const Dsp* d, u32 oldRead, u32 n) {
  if (n && g_audio_trace_hooks.onConsume) g_audio_trace_hooks.onConsume(oldRead, n, d->ringWrite - d->ringRead);
}

// A key-on taken: the voice starts over at its sample's beginning. The first
// block is read at once; the voice is silent for kKeyOnSilentSamples samples and
// its first sample heard is centred on the block's second, as the hardware's
// four-sample window.
void key_on(Dsp* d, DspVoiceState* v, int index) {
  v->konPending = 0;
  d->regs[0x7C] &= (u8) ~(1 << index);  // a fresh sample has not ended yet
  v->blockFlags = 0;
  v->brrCursor = ram_word(d->audioRam, (u16)(d->sampleDirectory + v->source * 4));
  std::memset(v->brrWindow, 0, sizeof v->brrWindow);
  v->envelope = 0;
  v->envPhase = 0;
  decode_block(d, v, index);
  v->pitchPhase = 0x3000;
  v->konDelay = kKeyOnSilentSamples + 1;
}

// A voice released to silence with no key-on in wait: its envelope is 0, its phase 4
// (release) and its key-on delay and pending key-on 0, read with its pitch as one
// word. At rest, its pitch is 0 too.
static_assert(offsetof(DspVoiceState, pitch) == 0 && offsetof(DspVoiceState, envelope) == 2 &&
                  offsetof(DspVoiceState, konDelay) == 4 && offsetof(DspVoiceState, envPhase) == 5 &&
                  offsetof(DspVoiceState, konPending) == 6,
              "the fields of a voice at rest lie in its first word");
inline bool released_silent(const DspVoiceState* v, bool at_rest) {
  u64 word;
  std::memcpy(&word, v, sizeof word);
  return (word & (at_rest ? 0x00FFFFFFFFFFFFFFull : 0x00FFFFFFFFFF0000ull)) == (u64)4 << 40;
}
inline bool voice_at_rest(const DspVoiceState* v) { return released_silent(v, true); }

// The voice pipeline of one step; returns the main and echo sums.
void run_voices(Dsp* d, int* mainL, int* mainR, int* echoL, int* echoR) {
  int L = 0, R = 0, EL = 0, ER = 0;
  // Voices left out of liveVoices rest and add nothing; the others are taken in order
  // (the sums clamp after each voice).
  for (u32 live = d->liveVoices; live; live &= live - 1) {
    const int vi = __builtin_ctz(live);
    DspVoiceState* v = &d->voices[vi];
    // A voice at rest (released to silence, no pitch, no key-on in wait) stays so: its
    // position does not move, its envelope stays at zero and it adds nothing. Cleared
    // once, it is left out until something wakes it.
    if (voice_at_rest(v)) {
      v->output = 0;
      d->regs[vi * 16 + 8] = 0;
      d->regs[vi * 16 + 9] = 0;
      d->liveVoices &= (u8) ~(1u << vi);
      continue;
    }
    const bool keys = takes_keys(d, vi);
    int p = v->pitch;
    if (v->konDelay > 1) {  // a keyed-on voice is silent while its first samples are read
      v->konDelay--;
      if (keys && v->koffHeld) v->envPhase = 4;
      v->envelope = 0;
      v->output = 0;
      d->regs[vi * 16 + 8] = 0;
      d->regs[vi * 16 + 9] = 0;
      continue;
    }
    if (v->konDelay == 1) {  // its first sample heard: the position does not move yet
      v->konDelay = 0;
      p = 0;
    } else if (vi > 0 && v->modulated) {
      int factor = (i16)(u16)((d->voices[vi - 1].output >> 4) + 0x400);
      int product = p * factor;
      p = (product & 0x03000000) ? 0x3FFF : product >> 10;
    }
    u32 s = (u32)v->pitchPhase + (u32)p;
    if (s >= 0x10000) decode_block(d, v, vi);
    v->pitchPhase = (u16)s;
    // Released to silence with no key-on in wait, a voice still moves through its
    // sample, but its envelope stays at zero and it adds nothing.
    if (released_silent(v, false)) {
      d->regs[vi * 16 + 8] = 0;
      v->output = 0;
      d->regs[vi * 16 + 9] = 0;
      continue;
    }

    const bool key_on_now = keys && !v->koffHeld && v->konPending;
    if (keys && v->koffHeld) v->envPhase = 4;
    if (key_on_now && vi == 0) {
      key_on(d, v, vi);
      v->output = 0;
      d->regs[vi * 16 + 8] = 0;
      d->regs[vi * 16 + 9] = 0;
      continue;
    }
    envelope_step(d, v);

    // A silent envelope scales any sample to nothing: the sample is not worked out.
    int scaled = 0;
    if (v->envelope != 0) {
      int x = v->noiseOn ? d->noiseValue : interpolate(v, v->pitchPhase >> 12, (v->pitchPhase >> 4) & 0xFF);
      scaled = x * v->envelope;
    }
    d->regs[vi * 16 + 8] = (u8)(v->envelope >> 4);
    v->output = (i16)(scaled >> 11);
    d->regs[vi * 16 + 9] = (u8)(scaled >> 18);
    int left = (v->output * v->volLeft) >> 6;
    int right = (v->output * v->volRight) >> 6;
    if (v->echoOn) {
      EL = clamp16(EL + left);
      ER = clamp16(ER + right);
    }
    L = clamp16(L + left);
    R = clamp16(R + right);
    if (key_on_now) key_on(d, v, vi);  // the old sound is heard in this sample
  }
  *mainL = L;
  *mainR = R;
  *echoL = EL;
  *echoR = ER;
}

// The output-voice filter's version of the step: same voices, only those in the
// mask heard, echo run over its own RAM copy.
void run_voice_filter(Dsp* d, int* left, int* right) {
  DspVoiceFilter* vf = d->voiceFilter;
  Dsp* f = vf->dsp;
  std::memcpy(f->regs, d->regs, sizeof f->regs);
  std::memcpy(f->voices, d->voices, sizeof f->voices);
  f->sampleDirectory = d->sampleDirectory;
  f->mainVolLeft = d->mainVolLeft;
  f->mainVolRight = d->mainVolRight;
  f->echoWriteOn = d->echoWriteOn;
  f->echoVolLeft = d->echoVolLeft;
  f->echoVolRight = d->echoVolRight;
  f->echoFeedback = d->echoFeedback;
  f->echoStart = d->echoStart;
  f->echoFrames = d->echoFrames;
  std::memcpy(f->firTaps, d->firTaps, sizeof f->firTaps);
  int L = 0, R = 0, EL = 0, ER = 0;
  for (int vi = 0; vi < 8; vi++) {
    DspVoiceState* v = &f->voices[vi];
    if (!((vf->mask >> vi) & 1)) v->output = 0;
    int l = (v->output * v->volLeft) >> 6;
    int r = (v->output * v->volRight) >> 6;
    if (v->echoOn) {
      EL = clamp16(EL + l);
      ER = clamp16(ER + r);
    }
    L = clamp16(L + l);
    R = clamp16(R + r);
  }
  L = clamp16((L * f->mainVolLeft) >> 7);
  R = clamp16((R * f->mainVolRight) >> 7);
  dsp_handleEcho(f, &L, &R, EL, ER);
  *left = L;
  *right = R;
}

bool rate_value_ok(u16 v) {
  for (u16 r : rateValues)
    if (r == v) return true;
  return false;
}

// Every field of the saved block, in order.
void block_walk(Dsp* d, StateStream* s) {
  u8 zero[6] = {};
  state_bytes(s, d->regs, sizeof d->regs);
  for (DspVoiceState& v : d->voices) {
    state_field(s, &v.pitch);
    state_field(s, &v.pitchPhase);
    state_field(s, &v.modulated);
    state_field(s, &v.konDelay);
    for (i16& w : v.brrWindow) state_field(s, &w);
    state_field(s, &v.source);
    state_bytes(s, zero, 1);
    state_field(s, &v.brrCursor);
    state_field(s, &v.blockFlags);
    state_bytes(s, zero, 1);
    state_field(s, &v.hist1);
    state_field(s, &v.hist2);
    state_field(s, &v.noiseOn);
    state_bytes(s, zero, 1);
    for (u16& r : v.ratePeriods) state_field(s, &r);
    state_field(s, &v.reserved);
    state_field(s, &v.envPhase);
    state_bytes(s, zero, 1);
    state_field(s, &v.sustainTarget);
    state_field(s, &v.gainOn);
    state_field(s, &v.gainCurve);
    state_field(s, &v.gainFixed);
    state_bytes(s, zero, 1);
    state_field(s, &v.gainFixedLevel);
    state_field(s, &v.envelope);
    state_field(s, &v.konPending);
    state_field(s, &v.koffHeld);
    state_field(s, &v.output);
    state_field(s, &v.volLeft);
    state_field(s, &v.volRight);
    state_field(s, &v.echoOn);
    state_bytes(s, zero, 1);
  }
  state_field(s, &d->sampleDirectory);
  state_field(s, &d->phase);
  state_field(s, &d->muted);
  state_field(s, &d->softReset);
  state_field(s, &d->mainVolLeft);
  state_field(s, &d->mainVolRight);
  state_bytes(s, zero, 1);
  state_field(s, &d->noiseValue);
  state_field(s, &d->noisePeriod);
  state_field(s, &d->rateCounter);
  state_field(s, &d->echoWriteOn);
  state_field(s, &d->echoVolLeft);
  state_field(s, &d->echoVolRight);
  state_field(s, &d->echoFeedback);
  state_field(s, &d->echoStart);
  state_field(s, &d->echoFrames);
  state_field(s, &d->echoRemaining);
  state_field(s, &d->echoCursor);
  state_field(s, &d->firCursor);
  state_bytes(s, d->firTaps, sizeof d->firTaps);
  state_bytes(s, zero, 1);
  for (i16& h : d->firHistLeft) state_field(s, &h);
  for (i16& h : d->firHistRight) state_field(s, &h);
  state_bytes(s, d->ring.frames, sizeof d->ring.frames);  // s16 pairs, little-endian host
  state_field(s, &d->ringWrite);
  state_field(s, &d->ringRead);
  state_bytes(s, zero, 4);
}

bool block_valid(const Dsp* d) {
  constexpr u16 kMaxEcho = 15 * 512;
  if (d->phase > 1 || d->muted > 1 || d->softReset > 1 || d->echoWriteOn > 1) return false;
  if (!rate_value_ok(d->noisePeriod) || d->rateCounter > kRateCounterTop) return false;
  if (!(d->echoFrames == 1 || (d->echoFrames % 512 == 0 && d->echoFrames >= 512 && d->echoFrames <= kMaxEcho)))
    return false;
  if (d->echoRemaining < 1 || d->echoRemaining > kMaxEcho || d->echoCursor > kMaxEcho - d->echoRemaining) return false;
  if (d->firCursor > 7 || d->ringWrite - d->ringRead > kDspRingFrames) return false;
  for (const DspVoiceState& v : d->voices) {
    if (v.pitch > 0x3FFF || v.modulated > 1 || v.noiseOn > 1 || v.echoOn > 1 || v.gainOn > 1 || v.gainFixed > 1 ||
        v.konPending > 1 || v.konDelay > kMaxSavedKonDelay || v.koffHeld > 1 || v.blockFlags > 3 || v.gainCurve > 3)
      return false;
    for (u16 r : v.ratePeriods)
      if (!rate_value_ok(r)) return false;
    if (!(v.envPhase <= 2 || v.envPhase == 4)) return false;
    if (v.sustainTarget % 0x100 != 0 || v.sustainTarget > 0x800) return false;
    if (v.gainFixedLevel > 0x7F0 || v.gainFixedLevel % 16 != 0 || v.envelope > 0x7FF) return false;
  }
  return true;
}

// The envelope settings a voice takes from ADSR1, ADSR2 and GAIN.
void voice_set_adsr1(DspVoiceState* v, u8 value) {
  v->ratePeriods[0] = rateValues[(value & 0x0F) * 2 + 1];
  v->ratePeriods[1] = rateValues[((value >> 4) & 7) * 2 + 16];
  v->gainOn = (value & 0x80) ? 0 : 1;
}
void voice_set_adsr2(DspVoiceState* v, u8 value) {
  v->ratePeriods[2] = rateValues[value & 0x1F];
  v->sustainTarget = (u16)(((value >> 5) + 1) * 0x100);
}
void voice_set_gain(DspVoiceState* v, u8 value) {
  if (!(value & 0x80)) {
    v->gainFixed = 1;
    v->gainFixedLevel = (u16)(value * 16);
  } else {
    v->gainFixed = 0;
    v->gainCurve = (value >> 5) & 3;
    v->ratePeriods[3] = rateValues[value & 0x1F];
  }
}

}  // namespace

// ---- life cycle and bus ----------------------------------------------------------------

Dsp* dsp_init(u8* audioRam) {
  Dsp* d = static_cast<Dsp*>(std::calloc(1, sizeof(Dsp)));
  if (!d) {
    std::fprintf(stderr, "[dsp] out of memory\n");
    return nullptr;
  }
  d->audioRam = audioRam;
  d->shadow = g_dsp_shadow_hooks.create ? g_dsp_shadow_hooks.create() : nullptr;
  return d;
}

void dsp_reset(Dsp* d) {
  d->outputSuppressed = 0;
  std::memset(d->regs, 0, offsetof(Dsp, ringRead) + sizeof d->ringRead - offsetof(Dsp, regs));
  d->regs[0x7C] = 0xFF;
  d->regs[0x6C] = 0xE0;  // FLG reads as what the chip does after reset: soft reset, muted, no echo writes
  // The voices' envelope settings follow their cleared registers: ADSR1 = 0 selects
  // GAIN, so a voice whose program sets only GAIN plays at that gain.
  for (DspVoiceState& v : d->voices) {
    voice_set_adsr1(&v, 0);
    voice_set_adsr2(&v, 0);
    voice_set_gain(&v, 0);
  }
  d->muted = 1;
  d->softReset = 1;
  d->noiseValue = (i16)0xC000;
  d->echoFrames = 1;
  d->echoRemaining = 1;
  d->phase = 0;
  d->liveVoices = 0xFF;
  if (d->voiceFilter) {
    u8 mask = d->voiceFilter->mask;
    u8 suspended = d->voiceFilter->suspended;
    dsp_reset(d->voiceFilter->dsp);
    std::memset(d->voiceFilter->ram, 0, sizeof d->voiceFilter->ram);
    d->voiceFilter->mask = mask;
    d->voiceFilter->suspended = suspended;
  }
}

void dsp_free(Dsp* d) {
  if (!d) return;
  if (d->shadow && g_dsp_shadow_hooks.destroy) g_dsp_shadow_hooks.destroy(d->shadow);
  if (d->voiceFilter) {
    dsp_free(d->voiceFilter->dsp);
    std::free(d->voiceFilter);
  }
  std::free(d);
}

u8 dsp_read(Dsp* d, u8 reg) { return d->regs[reg & 0x7F]; }

void dsp_write(Dsp* d, u8 reg, u8 value) {
  reg &= 0x7F;
  if (g_audio_trace_hooks.onRegWrite) g_audio_trace_hooks.onRegWrite(reg, value);
  DspVoiceState* v = &d->voices[reg >> 4];
  // Pitch, ENVX and OUTX writes wake the voice: the step clears ENVX and OUTX again.
  constexpr u16 kWakingRegs = 1u << 0x2 | 1u << 0x3 | 1u << 0x8 | 1u << 0x9;
  if ((kWakingRegs >> (reg & 0x0F)) & 1) d->liveVoices |= (u8)(1u << (reg >> 4));
  switch (reg & 0x0F) {
    case 0x0: v->volLeft = (i8)value; break;
    case 0x1: v->volRight = (i8)value; break;
    case 0x2: v->pitch = (u16)((v->pitch & 0x3F00) | value); break;
    case 0x3: v->pitch = (u16)((v->pitch & 0x00FF) | ((value & 0x3F) << 8)); break;
    case 0x4: v->source = value; break;
    case 0x5: voice_set_adsr1(v, value); break;
    case 0x6: voice_set_adsr2(v, value); break;
    case 0x7: voice_set_gain(v, value); break;
    case 0xF: d->firTaps[reg >> 4] = (i8)value; break;
    case 0xC:
      switch (reg) {
        case 0x0C: d->mainVolLeft = (i8)value; break;
        case 0x1C: d->mainVolRight = (i8)value; break;
        case 0x2C: d->echoVolLeft = (i8)value; break;
        case 0x3C: d->echoVolRight = (i8)value; break;
        case 0x4C:
          for (int i = 0; i < 8; i++) d->voices[i].konPending = (value >> i) & 1;
          d->liveVoices |= value;
          break;
        case 0x5C:
          for (int i = 0; i < 8; i++) d->voices[i].koffHeld = (value >> i) & 1;
          break;
        case 0x6C:
          d->softReset = value >> 7;
          d->muted = (value >> 6) & 1;
          d->echoWriteOn = (value & 0x20) ? 0 : 1;
          d->noisePeriod = rateValues[value & 0x1F];
          break;
        case 0x7C:
          value = 0;  // any write clears ENDX
          break;
      }
      break;
    case 0xD:
      switch (reg) {
        case 0x0D: d->echoFeedback = (i8)value; break;
        case 0x2D:
          for (int i = 0; i < 8; i++) d->voices[i].modulated = (value >> i) & 1;
          break;
        case 0x3D:
          for (int i = 0; i < 8; i++) d->voices[i].noiseOn = (value >> i) & 1;
          break;
        case 0x4D:
          for (int i = 0; i < 8; i++) d->voices[i].echoOn = (value >> i) & 1;
          break;
        case 0x5D: d->sampleDirectory = (u16)(value << 8); break;
        case 0x6D: break;  // taken by dsp_latchEchoBuffer
        case 0x7D: break;  // taken by dsp_latchEchoBuffer
      }
      break;
    default: break;
  }
  d->regs[reg] = value;
}

// The echo buffer frame at `a`: both sums clamped, bit 0 cleared.
static inline void echo_write(u8* ram, u16 a, int left, int right) {
  int wl = clamp16(left) & ~1;
  int wr = clamp16(right) & ~1;
  ram[a] = (u8)wl;
  ram[(u16)(a + 1)] = (u8)(wl >> 8);
  ram[(u16)(a + 2)] = (u8)wr;
  ram[(u16)(a + 3)] = (u8)(wr >> 8);
}

// One echo step; dsp_cycle takes it inline.
static inline __attribute__((always_inline)) void echo_step(Dsp* d, int* left, int* right, int echoLeft, int echoRight) {
  u8* ram = d->audioRam;
  u16 a = (u16)(d->echoStart + d->echoCursor * 4);
  d->firHistLeft[d->firCursor] = (i16)((i16)ram_word(ram, a) >> 1);
  d->firHistRight[d->firCursor] = (i16)((i16)ram_word(ram, (u16)(a + 2)) >> 1);
  int firL = 0, firR = 0;
  u64 taps;  // with every coefficient zero the filter gives zero
  std::memcpy(&taps, d->firTaps, sizeof taps);
  if (taps == 0) {
    // Nothing to mix in or feed back: the sums pass through as the full mix gives them.
    *left = clamp16(*left);
    *right = clamp16(*right);
    if (d->echoWriteOn) echo_write(ram, a, echoLeft, echoRight);
  } else {
    // A zero coefficient adds nothing: with few taps set only those are taken.
    constexpr u64 kLow7 = 0x7F7F7F7F7F7F7F7Full, kTop = 0x0080808080808080ull;  // the first seven taps
    const u64 set = (((taps & kLow7) + kLow7) | taps) & kTop;
    // At most two taps set: with its lowest two bits cleared the mask is empty (no
    // call to a bit count where the target has no instruction for it).
    const u64 above_two = set & (set - 1) & ((set & (set - 1)) - 1);
    if (above_two == 0) {
      for (u64 m = set; m; m &= m - 1) {
        const int k = __builtin_ctzll(m) >> 3;
        const int h = (d->firCursor + 1 + k) & 7;
        firL += (d->firTaps[k] * d->firHistLeft[h]) >> 6;
        firR += (d->firTaps[k] * d->firHistRight[h]) >> 6;
      }
    } else {
      for (int k = 0; k < 7; k++) {
        int h = (d->firCursor + 1 + k) & 7;
        firL += (d->firTaps[k] * d->firHistLeft[h]) >> 6;
        firR += (d->firTaps[k] * d->firHistRight[h]) >> 6;
      }
    }
    firL = clamp16((i16)firL + ((d->firTaps[7] * d->firHistLeft[d->firCursor]) >> 6)) & ~1;
    firR = clamp16((i16)firR + ((d->firTaps[7] * d->firHistRight[d->firCursor]) >> 6)) & ~1;
    *left = clamp16(*left + ((firL * d->echoVolLeft) >> 7));
    *right = clamp16(*right + ((firR * d->echoVolRight) >> 7));
    if (d->echoWriteOn)
      echo_write(ram, a, echoLeft + ((firL * d->echoFeedback) >> 7), echoRight + ((firR * d->echoFeedback) >> 7));
  }
  d->firCursor = (d->firCursor + 1) & 7;
  d->echoCursor++;
  if (--d->echoRemaining == 0) {
    d->echoRemaining = d->echoFrames;
    d->echoCursor = 0;
  }
}

void dsp_handleEcho(Dsp* d, int* left, int* right, int echoLeft, int echoRight) {
  echo_step(d, left, right, echoLeft, echoRight);
}

void dsp_latchEchoBuffer(Dsp* d) {
  d->echoStart = (u16)(d->regs[0x6D] << 8);
  u8 edl = d->regs[0x7D] & 0x0F;
  d->echoFrames = edl ? (u16)(edl * 512) : 1;
}

bool dsp_echo_may_write(const Dsp* d, u16 address, u16 length) {
  if (!d->echoWriteOn) return false;
  // The buffer in use and the one the registers give from the next latch on, at the
  // longest of the lengths either may run with.
  const u8 edl = d->regs[0x7D] & 0x0F;
  u32 frames = edl ? edl * 512u : 1u;
  if (d->echoFrames > frames) frames = d->echoFrames;
  if ((u32)d->echoCursor + d->echoRemaining > frames) frames = (u32)d->echoCursor + d->echoRemaining;
  const u32 bytes = frames * 4;
  const u16 starts[2] = {d->echoStart, (u16)(d->regs[0x6D] << 8)};
  for (u16 start : starts)
    if ((u16)(address - start) < bytes || (u16)(start - address) < length) return true;
  return false;
}

void dsp_cycle(Dsp* d) {
  d->rateCounter = d->rateCounter == 0 ? kRateCounterTop : (u16)(d->rateCounter - 1);
  int L, R, EL, ER;
  run_voices(d, &L, &R, &EL, &ER);
  L = clamp16((L * d->mainVolLeft) >> 7);
  R = clamp16((R * d->mainVolRight) >> 7);
  if (d->shadow && g_dsp_shadow_hooks.process) {
    i16 l2 = (i16)L, r2 = (i16)R;
    g_dsp_shadow_hooks.process(d->shadow, d, (i16)L, (i16)R, &l2, &r2);
    L = l2;
    R = r2;
  }
  bool filtered = d->voiceFilter && d->voiceFilter->mask != 255 && !d->voiceFilter->suspended;
  int fl = 0, fr = 0;
  if (filtered) run_voice_filter(d, &fl, &fr);
  echo_step(d, &L, &R, EL, ER);
  if (filtered) {
    L = fl;
    R = fr;
  }
  if (d->muted) L = R = 0;
  if (rate_fires(d, d->noisePeriod)) {
    int n = d->noiseValue;
    int bit = (n ^ (n >> 1)) & 1;
    n = ((n >> 1) & 0x3FFF) | (bit << 14);
    d->noiseValue = (i16)((i16)(u16)(n << 1) >> 1);
  }
  ring_append(d, (i16)L, (i16)R);
  d->phase ^= 1;
}

void dsp_saveload(Dsp* d, StateStream* s) {
  if (state_saving(s)) {
    block_walk(d, s);
    return;
  }
  // Load into a scratch record; commit only a block whose values are in range.
  Dsp* tmp = static_cast<Dsp*>(std::calloc(1, sizeof(Dsp)));
  if (!tmp) {
    RtlStateStreamFail(s);
    return;
  }
  block_walk(tmp, s);
  if (!s->failed) {
    if (block_valid(tmp)) {
      for (DspVoiceState& v : tmp->voices) v.reserved = 0;
      std::memcpy(d->regs, tmp->regs, offsetof(Dsp, ringRead) + sizeof d->ringRead - offsetof(Dsp, regs));
      d->liveVoices = 0xFF;
    } else {
      std::fprintf(stderr, "[dsp] savestate holds an out-of-range S-DSP value\n");
      RtlStateStreamFail(s);
    }
  }
  std::free(tmp);
}

// ---- output ring ------------------------------------------------------------------------

u32 dsp_available(const Dsp* d) { return d->ringWrite - d->ringRead; }

void dsp_peek(const Dsp* d, u32 offset, i16* left, i16* right) {
  const i16* f = d->ring.frames[(d->ringRead + offset) % kDspRingFrames];
  *left = f[0];
  *right = f[1];
}

void dsp_advance(Dsp* d, u32 n) {
  u32 avail = dsp_available(d);
  if (n > avail) n = avail;
  u32 old = d->ringRead;
  d->ringRead += n;
  report_consume(d, old, n);
}

u32 dsp_trimSamples(Dsp* d, u32 keep) {
  u32 avail = dsp_available(d);
  if (avail <= keep) return 0;
  u32 drop = avail - keep;
  d->ringRead += drop;
  return drop;
}

u32 dsp_output_ring_write(const Dsp* d) { return d ? d->ringWrite : 0; }

void dsp_output_ring_set_write(Dsp* d, u32 value) {
  if (!d) return;
  i32 ahead = (i32)(value - d->ringRead);
  // Behind the reader: empty. Beyond a full ring would claim frames never written.
  d->ringWrite = ahead < 0 ? d->ringRead : ahead > (i32)kDspRingFrames ? d->ringRead + kDspRingFrames : value;
}

void dsp_set_output_suppressed(Dsp* d, bool flag) { d->outputSuppressed = flag ? 1 : 0; }

void dsp_output_ring_save(const Dsp* d, DspOutputRingSnapshot* snap) {
  if (!d || !snap) return;
  std::memcpy(snap->frames, d->ring.frames, sizeof snap->frames);
  snap->ringWrite = d->ringWrite;
  snap->ringRead = d->ringRead;
}

void dsp_output_ring_restore(Dsp* d, const DspOutputRingSnapshot* snap) {
  if (!d || !snap) return;
  std::memcpy(d->ring.frames, snap->frames, sizeof d->ring.frames);
  d->ringWrite = snap->ringWrite;
  d->ringRead = snap->ringRead;
  // A snapshot cannot hold more than a full ring.
  if (d->ringWrite - d->ringRead > kDspRingFrames) d->ringRead = d->ringWrite - kDspRingFrames;
}

int dsp_getSamples(Dsp* d, i16* dst, int count) {
  if (count <= 0) return 0;
  u32 n = dsp_available(d);
  if ((u32)count < n) n = (u32)count;
  u32 old = d->ringRead;
  for (u32 i = 0; i < n; i++) {
    const i16* f = d->ring.frames[(old + i) % kDspRingFrames];
    dst[2 * i] = f[0];
    dst[2 * i + 1] = f[1];
  }
  d->ringRead += n;
  report_consume(d, old, n);
  return (int)n;
}

i16 dsp_getSample(const Dsp* d, int voice, int index, int fraction) {
  if (voice < 0 || voice > 7 || index < 0 || index > 15) return 0;
  return (i16)interpolate(&d->voices[voice], index, fraction & 0xFF);
}

// ---- output-voice filter -----------------------------------------------------------------

void dsp_set_output_voices(Dsp* d, u8 mask) {
  if (!d->voiceFilter) {
    DspVoiceFilter* vf = static_cast<DspVoiceFilter*>(std::calloc(1, sizeof(DspVoiceFilter)));
    if (!vf) {
      std::fprintf(stderr, "[dsp] out of memory for the output-voice filter\n");
      return;
    }
    vf->dsp = static_cast<Dsp*>(std::calloc(1, sizeof(Dsp)));
    if (!vf->dsp) {
      std::free(vf);
      std::fprintf(stderr, "[dsp] out of memory for the output-voice filter\n");
      return;
    }
    vf->dsp->audioRam = vf->ram;
    std::memcpy(vf->ram, d->audioRam, sizeof vf->ram);
    std::memcpy(vf->dsp->firHistLeft, d->firHistLeft, sizeof d->firHistLeft);
    std::memcpy(vf->dsp->firHistRight, d->firHistRight, sizeof d->firHistRight);
    vf->dsp->firCursor = d->firCursor;
    vf->dsp->echoCursor = d->echoCursor;
    vf->dsp->echoRemaining = d->echoRemaining;
    d->voiceFilter = vf;
  }
  d->voiceFilter->mask = mask;
}

void dsp_suspend_output_filter(Dsp* d, bool flag) {
  if (d->voiceFilter) d->voiceFilter->suspended = flag ? 1 : 0;
}
