// Frame dumps. The settings are read once by FrameDump_Init (the video switch
// on every call); the CRC-32 is the digest module's.
#include "host/diag/frame_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "base/digest.h"
#include "runtime/frame.h"
#include "base/le_bytes.h"
#include "snes/ppu.h"

namespace {

// Writes snapshot files of single frames into one directory: work RAM, the presented pixels and
// the video memories. FrameDump_Init fills the settings below and registers framedump_callback
// with the runtime; FrameDump_Present and FrameDump_Ppu are handed a frame number and check the
// same settings themselves. An empty directory string is the off switch, because in_range then
// rejects every frame.
char g_framedump_dir[512] = {};
u8 g_framedump_pixels = 0;
u32 g_framedump_start = 0;
u32 g_framedump_end = 0xFFFFFFFFu;
constexpr u32 kWramBytes = 131072;
constexpr int kMaxPictureSide = 16384;

u32 env_u32(const char* name, u32 fallback) {
  // The fallback covers an unset or empty variable. Base 0 reads "0x10" as 16 and "010" as octal
  // 8.
  const char* v = getenv(name);
  if (!v || !v[0]) return fallback;
  return (u32)strtoul(v, nullptr, 0);
}

bool env_is_one(const char* name) {
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

// Both ends are inclusive: with start 100 and end 102, frames 100, 101 and 102 are dumped. A start
// above the end matches nothing.
bool in_range(u32 frame) { return g_framedump_dir[0] && frame >= g_framedump_start && frame <= g_framedump_end; }

FILE* open_frame_file(u32 frame, const char* suffix) {
  char path[640];
  // Six digits is a minimum width: frame 42 becomes frame_000042, while frame 1000000 takes seven
  // digits.
  snprintf(path, sizeof path, "%s/frame_%06u%s", g_framedump_dir, frame, suffix);
  return fopen(path, "wb");
}

void write_frame_file(u32 frame, const char* suffix, const void* data, u64 length) {
  if (FILE* f = open_frame_file(frame, suffix)) {
    fwrite(data, 1, length, f);
    fclose(f);
  }
}

}  // namespace

void host_bmp_header(u8 h[54], i32 width, i32 height, u16 bits_per_pixel, u32 image_bytes) {
  memset(h, 0, 54);
  h[0] = 'B';
  h[1] = 'M';
  // Pixel data starts at 54, after the 14-byte file header and the 40-byte info header. The
  // compression field keeps the 0 from memset, which means uncompressed.
  le_put32(h + 2, 54 + image_bytes);
  le_put32(h + 10, 54);
  le_put32(h + 14, 40);
  le_put32(h + 18, (u32)width);
  le_put32(h + 22, (u32)height);
  le_put16(h + 26, 1);
  le_put16(h + 28, bits_per_pixel);
  le_put32(h + 34, image_bytes);
}

void FrameDump_Init(const char* directory) {
  snprintf(g_framedump_dir, sizeof g_framedump_dir, "%s", directory ? directory : "");
  g_framedump_pixels = env_is_one("OSTRELVANE_FRAMEDUMP_PIXELS") ? 1 : 0;
  g_framedump_start = env_u32("OSTRELVANE_FRAMEDUMP_START", 0);
  g_framedump_end = env_u32("OSTRELVANE_FRAMEDUMP_END", 0xFFFFFFFFu);
  if (g_framedump_dir[0]) platform_make_dirs(g_framedump_dir);
  rtl_set_frame_dump_callback(framedump_callback);
  fprintf(stderr, "framedump: writing to '%s' frames %u..%u\n", g_framedump_dir, g_framedump_start, g_framedump_end);
}

void framedump_callback(int frame_number, const u8* wram) {
  u32 frame = (u32)frame_number;
  if (!wram || !in_range(frame)) return;
  // The caller must supply all 131072 bytes; the checksum and the .bin file both read that much.
  u32 crc = crc32_compute(wram, kWramBytes);
  if (FILE* f = open_frame_file(frame, ".json")) {
    fprintf(f, "{\n  \"frame\": %u,\n  \"wram_size\": %u,\n  \"crc32_wram\": \"0x%08X\"\n}\n", frame, kWramBytes, crc);
    fclose(f);
  }
  write_frame_file(frame, "_wram.bin", wram, kWramBytes);
}

void FrameDump_Present(u32 frame, const u32* pixels, u64 pitch, int width, int height) {
  if (!g_framedump_pixels || !in_range(frame) || !pixels) return;
  // The limit keeps the byte count within 32 bits: 16384 * 16384 * 4 is 1073741824.
  if (width < 1 || width > kMaxPictureSide || height < 1 || height > kMaxPictureSide) return;
  u64 row = (u64)width * 4;
  // The pitch is in bytes and may include padding: at width 256 a row is 1024 bytes, so a pitch of
  // 1088 skips 64 after each one. A smaller pitch would make rows overlap.
  if (pitch < row) return;
  FILE* f = open_frame_file(frame, ".bmp");
  if (!f) return;
  u8 h[54];
  // The negative height lets the loop below write rows in memory order, and 32-bit rows need no
  // BMP padding.
  host_bmp_header(h, width, -height, 32, (u32)(row * (u64)height));
  fwrite(h, 1, sizeof h, f);
  for (int y = 0; y < height; y++) fwrite((const u8*)pixels + (u64)y * pitch, 1, row, f);
  fclose(f);
}

void FrameDump_Ppu(u32 frame, const Ppu* ppu) {
  // The video switch has an effect only together with the pixel switch.
  if (!ppu || !g_framedump_pixels || !env_is_one("OSTRELVANE_FRAMEDUMP_VIDEO") || !in_range(frame)) return;
  static u8 s_vram[65536];
  u8 cgram[512];
  // Words are stored low byte first, whatever the byte order of the host.
  for (u32 i = 0; i < 32768; i++) le_put16(s_vram + 2 * i, ppu->vram[i]);
  for (u32 i = 0; i < 256; i++) le_put16(cgram + 2 * i, ppu->cgram[i]);
  write_frame_file(frame, "_vram.bin", s_vram, sizeof s_vram);
  write_frame_file(frame, "_cgram.bin", cgram, sizeof cgram);
  FILE* f = open_frame_file(frame, "_ppu.json");
  if (!f) return;
  // The window selection word: W12SEL, W34SEL and WOBJSEL from the low byte up.
  u32 windowsel = (u32)ppu->w12sel | (u32)ppu->w34sel << 8 | (u32)ppu->wobjsel << 16;
  fprintf(f,
          "{\"frame\":%u,\"bgmode\":%u,\"bg_tile_address\":%u,\"bg_maps\":[%u,%u,%u,%u],\"hscroll\":[%u,%u,%u,%u],"
          "\"vscroll\":[%u,%u,%u,%u],\"screen_enabled\":[%u,%u],\"screen_windowed\":[%u,%u],\"cgadsub\":%u,"
          "\"cgwsel\":%u,\"fixed_color\":%u,\"windowsel\":%u,\"window_positions\":[%u,%u,%u,%u]}\n",
          frame, ppu->bgmode, (u32)ppu->bg12nba | (u32)ppu->bg34nba << 8, ppu->bgsc[0], ppu->bgsc[1], ppu->bgsc[2],
          ppu->bgsc[3], ppu->bg_hofs[0], ppu->bg_hofs[1], ppu->bg_hofs[2], ppu->bg_hofs[3], ppu->bg_vofs[0],
          ppu->bg_vofs[1], ppu->bg_vofs[2], ppu->bg_vofs[3], ppu->tm, ppu->ts, ppu->tmw, ppu->tsw, ppu->cgadsub,
          ppu->cgwsel, ppu->fixed_color, windowsel, ppu->wh[0], ppu->wh[1], ppu->wh[2], ppu->wh[3]);
  fclose(f);
}
