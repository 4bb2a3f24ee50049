// Text translation: a translation table names places in the ROM image, work RAM
// and video RAM that hold the game's text, with the bytes or the text each
// language puts there; the frame step swaps them, but only where the bytes are
// a known form of that text, so it never overwrites anything else. One
// file-local state, a C interface for a host, and the reader's pieces for tests.
// Runs on the emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modkit/runtime/mod_text.h"

// --- the C interface
bool snes_text_xlate_init_c(const char* table_path, const char* language);
void snes_text_xlate_set_language_c(const char* language);
void snes_text_xlate_on_frame_c();
// The picture unit's notice of a VRAM data write; the word is not used.
void snes_text_xlate_on_vram_write_c(uint32_t word_address);
int snes_text_xlate_identity_c(char* buffer, int capacity);
void snes_text_xlate_shutdown_c();
const char* snes_text_xlate_last_error_c();
// A null command means "stats". Returns the full length of the text, as snprintf.
int snes_text_xlate_debug_json_c(const char* command, char* buffer, int capacity);

namespace TextXlate {

struct Glyph {
  std::string text;
  std::vector<uint8_t> bytes;
};

struct Patch {
  std::string kind;
  uint32_t address = 0;
  std::vector<uint8_t> source;
  std::map<std::string, std::vector<uint8_t>> language_bytes;
  std::map<std::string, std::string> language_texts;
  uint32_t guard_address = 0;
  std::vector<uint8_t> guard;
};

struct State {
  std::string table_path;
  std::string default_language = "en";
  std::string language = "off";
  std::map<std::string, std::string> fallbacks;
  std::string last_error;
  std::vector<Glyph> glyphs;
  std::vector<Patch> rom_patches, ram_patches, vram_patches;
  bool loaded = false;
  bool rom_pending = true;
  bool vram_dirty = true;
  uint64_t ram_applies = 0, rom_applies = 0, vram_applies = 0;
};

// The memory the frame step patches; a null pointer is memory that is not there.
struct Memory {
  uint8_t* rom = nullptr;
  uint64_t rom_size = 0;
  uint8_t* wram = nullptr;    // 128 KiB
  uint16_t* vram = nullptr;   // 32,768 words
};

State& state();
std::vector<std::string> language_chain(const std::string& language);
bool encode_text(const std::string& text, std::vector<uint8_t>& bytes, std::string* error);
// The reader trims and decodes strings as the mod runtime's text formats do
// (a failed parse_string may leave part of the text in `out`).
using Ostrelvane::parse_string;
using Ostrelvane::strip_comment;
using Ostrelvane::trim;
bool parse_hex(const std::string& value, std::vector<uint8_t>& out);
bool parse_u32(const std::string& value, uint32_t& out);
std::string json_escape(const std::string& text);
// The frame step over the given memory (the C entry passes the console's).
void frame_step(const Memory& memory);

}  // namespace TextXlate
