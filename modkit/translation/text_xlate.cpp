// The translation table reader, the language chain, the glyph encoder, the
// frame step over ROM, work RAM and VRAM, and the small C calls around them.
// Every address + length is worked out in 64 bits before a byte is touched.
#include "modkit/translation/text_xlate.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "modkit/runtime/mod_text.h"
#include "platform/paths.h"
#include "snes/mod_hooks.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace TextXlate {

namespace {

// Limits in bytes. VRAM is held as 16-bit words, so 65536 bytes are 32768 words, and the passes
// must halve a byte address before indexing.
constexpr uint64_t kWramBytes = 131072;
constexpr uint64_t kVramBytes = 65536;

// The size test comes first because s.size() - n is unsigned and would wrap for a string shorter
// than the suffix.
bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
// Searching backwards from position 0 can match only at the start, so the rest of a long string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Says where the table reader sends the next key = value line. Ignored swallows the keys of
// unknown sections, so they cannot land in the patch or glyph before them.
enum class Section { Top, Glyph, Rom, Ram, Vram, Ignored };

// The pointer is good only until the next push_back on the same list, so the reader fetches it
// afresh for each key line.
Patch* last_patch(State& st, Section section) {
  std::vector<Patch>* list = section == Section::Rom   ? &st.rom_patches
                             : section == Section::Ram ? &st.ram_patches
                             : section == Section::Vram ? &st.vram_patches
                                                        : nullptr;
  return list && !list->empty() ? &list->back() : nullptr;
}

// Both spellings fill the same map: fallback_fr = "en" and fr_fallback = "en" each store
// fallbacks["fr"] = "en". The prefix and the suffix are nine characters long, hence the 9s. A
// value that is no string is skipped without an error.
void top_level_key(State& st, const std::string& key, const std::string& value) {
  std::string text;
  if (!parse_string(value, text)) return;
  if (key == "default_lang") st.default_language = text;
  else if (starts_with(key, "fallback_")) st.fallbacks[key.substr(9)] = text;
  else if (key.size() > 9 && ends_with(key, "_fallback")) st.fallbacks[key.substr(0, key.size() - 9)] = text;
}

// Relies on the reader having appended a glyph before it enters the Glyph section; back() on an
// empty list would be undefined.
void glyph_key(State& st, const std::string& key, const std::string& value) {
  Glyph& g = st.glyphs.back();
  std::string text;
  if (key == "char" || key == "utf8") {
    if (parse_string(value, text)) g.text = text;
  } else if (key == "bytes_hex" || key == "hex") {
    (void)parse_hex(value, g.bytes);
  }
}

// The order of the tests matters. The fixed names src_hex and guard_hex must be taken before the
// general _hex rule, or they would be stored as languages called "src" and "guard". After that
// en_hex gives the raw bytes for "en", and a plain en = "..." gives text that is encoded when a
// pass needs it.
void patch_key(Patch& p, const std::string& key, const std::string& value) {
  uint32_t number;
  std::vector<uint8_t> bytes;
  std::string text;
  if ((key == "addr" || key == "address") && parse_u32(value, number)) {
    p.address = number;
  } else if ((key == "src_hex" || key == "source_hex") && parse_hex(value, bytes)) {
    p.source = bytes;
  } else if (key == "guard_address" && parse_u32(value, number)) {
    p.guard_address = number;
  } else if (key == "guard_hex" && parse_hex(value, bytes)) {
    p.guard = bytes;
  } else if (key.size() > 4 && ends_with(key, "_hex") && parse_hex(value, bytes)) {
    p.language_bytes[key.substr(0, key.size() - 4)] = bytes;
  } else if (parse_string(value, text)) {
    p.language_texts[key] = text;
  }
}

// Bytes that stand at a patch's place when it holds a known form of its text.
bool patch_matches_any_target(const Patch& p, const uint8_t* bytes, size_t length) {
  // Length is compared first, so a form of another length never matches and memcmp never reads
  // past either run.
  auto same = [&](const std::vector<uint8_t>& v) {
    return v.size() == length && (length == 0 || std::memcmp(v.data(), bytes, length) == 0);
  };
  if (same(p.source)) return true;
  for (const auto& entry : p.language_bytes)
    if (same(entry.second)) return true;
  // Texts are encoded anew on each call, and one with an unmapped character just counts as no
  // match; the null error pointer keeps last_error untouched.
  std::vector<uint8_t> encoded;
  for (const auto& entry : p.language_texts)
    if (encode_text(entry.second, encoded, nullptr) && same(encoded)) return true;
  return false;
}

// The bytes the language puts at the patch's place, or null.
const std::vector<uint8_t>* patch_native_target(const Patch& p, const std::string& language,
                                                std::vector<uint8_t>& scratch) {
  // The result points either into the patch or into scratch, so the caller must keep both alive
  // and unchanged while using it.
  State& st = state();
  if (language.empty() || language == "off") return nullptr;
  // The first code in the chain that has something wins, and for one code raw bytes go before
  // text. With "fr" falling back to "en", a patch holding only en_hex yields the "en" bytes.
  for (const std::string& code : language_chain(language)) {
    auto b = p.language_bytes.find(code);
    if (b != p.language_bytes.end()) return &b->second;
    auto t = p.language_texts.find(code);
    if (t == p.language_texts.end()) continue;
    std::string error;
    // A text that cannot be encoded does not end the search: the error is kept for the last-error
    // call and the next fallback is tried.
    if (encode_text(t->second, scratch, &error)) return &scratch;
    st.last_error = error;
  }
  return nullptr;
}

// Even addresses are the low byte of a word and odd ones the high byte, so address 5 is the upper
// half of word 2.
uint8_t vram_byte(const uint16_t* vram, uint64_t a) {
  uint16_t w = vram[a / 2];
  return static_cast<uint8_t>(a & 1 ? w >> 8 : w);
}

// Replaces one half of the word and keeps the other, so a patch may start or end at an odd address
// without harming its neighbour. It writes the array directly and does not go through the write
// hook.
void set_vram_byte(uint16_t* vram, uint64_t a, uint8_t v) {
  uint16_t& w = vram[a / 2];
  w = a & 1 ? static_cast<uint16_t>((w & 0x00FF) | v << 8) : static_cast<uint16_t>((w & 0xFF00) | v);
}

// Only an empty language takes the table's default; "off" is a value of its own and passes
// through.
std::string current_language(const State& st) { return st.language.empty() ? st.default_language : st.language; }

// The bytes a pass writes for the patch: the language's replacement (or, when
// asked, the source when there is none), null when that is not exactly as long
// as the source.
const std::vector<uint8_t>* replacement(const Patch& p, const std::string& language, std::vector<uint8_t>& scratch,
                                        bool source_when_none) {
  const std::vector<uint8_t>* target = patch_native_target(p, language, scratch);
  if (!target && source_when_none) target = &p.source;
  // Equal length keeps a write inside the range the pass has already checked, since the passes
  // bound address plus source size.
  return target && target->size() == p.source.size() ? target : nullptr;
}

// Writes the target over bytes that hold a known form of the patch's text and
// differ from it; true when it wrote.
bool replace_known_form(const Patch& p, uint8_t* at, const std::vector<uint8_t>& target) {
  // Known forms include the other languages' bytes, so a switch from one translation to another
  // works without restoring the source first. Unknown bytes are left alone, and bytes already
  // equal to the target are not rewritten or counted.
  if (!patch_matches_any_target(p, at, target.size()) || std::memcmp(at, target.data(), target.size()) == 0)
    return false;
  std::memcpy(at, target.data(), target.size());
  return true;
}

// The source is asked for as a stand-by here, so switching to "off" undoes an earlier translation
// in the image. A replacement of the wrong length does not trigger that; the patch is then
// skipped.
void rom_pass(State& st, const Memory& m, const std::string& language) {
  for (const Patch& p : st.rom_patches) {
    if (!m.rom || p.source.empty() || (uint64_t)p.address + p.source.size() > m.rom_size) continue;
    std::vector<uint8_t> scratch;
    // Off, or no replacement: the game's own bytes go back.
    const std::vector<uint8_t>* target = replacement(p, language, scratch, true);
    if (target && replace_known_form(p, m.rom + p.address, *target)) {
      st.rom_applies++;
      cart_rom_changed();  // the loaded image's bytes changed
    }
  }
}

void ram_pass(State& st, const Memory& m, const std::string& language) {
  for (const Patch& p : st.ram_patches) {
    // Accepts a bus address or a plain offset. The mask keeps 17 bits: 0x7E1234 becomes 0x1234 and
    // 0x7F0010 becomes 0x10010. Anything outside that window is used as the offset itself and must
    // pass the bounds check below.
    uint64_t offset = p.address >= 0x7E0000 && p.address <= 0x7FFFFF ? (p.address & 0x1FFFF) : p.address;
    if (!m.wram || p.source.empty() || offset + p.source.size() > kWramBytes) continue;
    std::vector<uint8_t> scratch;
    // Unlike the ROM pass, no source is put back: with no replacement the RAM stays as it is.
    const std::vector<uint8_t>* target = replacement(p, language, scratch, false);
    if (target && replace_known_form(p, m.wram + offset, *target)) st.ram_applies++;
  }
}

void vram_pass(State& st, const Memory& m, const std::string& language) {
  for (const Patch& p : st.vram_patches) {
    if (!m.vram || p.source.empty()) continue;
    const uint64_t len = p.source.size();
    if ((uint64_t)p.address + len > kVramBytes) continue;
    std::vector<uint8_t> scratch;
    const std::vector<uint8_t>* target = replacement(p, language, scratch, false);
    if (!target) continue;
    // A byte copy is needed because VRAM is stored in words; the matching code works on plain byte
    // runs.
    std::vector<uint8_t> current(len);
    for (uint64_t i = 0; i < len; i++) current[i] = vram_byte(m.vram, p.address + i);
    bool apply;
    if (!p.guard.empty()) {
      // With a guard, the guard bytes alone decide and the patch's own place need not hold a known
      // form. A guard reaching past the end of VRAM never matches, and the loop stops at the first
      // differing byte.
      apply = (uint64_t)p.guard_address + p.guard.size() <= kVramBytes;
      for (size_t i = 0; apply && i < p.guard.size(); i++)
        apply = vram_byte(m.vram, (uint64_t)p.guard_address + i) == p.guard[i];
    } else {
      apply = patch_matches_any_target(p, current.data(), len);
    }
    if (!apply || current == *target) continue;
    for (uint64_t i = 0; i < len; i++) set_vram_byte(m.vram, p.address + i, (*target)[i]);
    st.vram_applies++;
  }
}

}  // namespace

State& state() {
  // Built on first use, so a call made during static initialisation still finds a constructed
  // state.
  static State s;
  return s;
}

bool parse_hex(const std::string& value, std::vector<uint8_t>& out) {
  std::string text;
  if (!parse_string(value, text)) return false;
  std::string digits;
  // Separators are dropped before pairing, so "80-81 82" becomes 808182 and gives three bytes. Any
  // other non-hex character or an odd digit count fails, and out is then left untouched.
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  out = bytes;
  return true;
}

bool parse_u32(const std::string& value, uint32_t& out) {
  std::string v = trim(value);
  if (v.empty()) return false;
  int base = 10;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v = v.substr(2);
    base = 16;
  }
  // strtoul would take a sign or blanks; an address has neither.
  if (v.empty() || !std::isxdigit(static_cast<unsigned char>(v[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, base);
  // Rejects trailing characters and values over 32 bits, so "12z" and "0x100000000" both fail
  // while "0x1F" gives 31.
  if (errno == ERANGE || *end != 0 || n > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

std::vector<std::string> language_chain(const std::string& language) {
  const State& st = state();
  std::vector<std::string> chain;
  std::string code = language.empty() ? st.default_language : language;
  // Two things stop a circular fallback: the repeat test and the limit of eight codes. With fr to
  // en and en to fr, the chain is fr, en.
  for (int i = 0; i < 8; i++) {
    if (code == "off" || code.empty()) break;
    bool seen = false;
    for (const std::string& c : chain) seen = seen || c == code;
    if (seen) break;
    chain.push_back(code);
    auto next = st.fallbacks.find(code);
    if (next == st.fallbacks.end()) break;
    code = next->second;
  }
  return chain;
}

bool encode_text(const std::string& text, std::vector<uint8_t>& bytes, std::string* error) {
  bytes.clear();
  const State& st = state();
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 character: 0xC3 masked with 0xE0 is 0xC0, so two
    // bytes are taken. A sequence cut off by the end of the text falls back to one byte, which
    // keeps substr and the index within it.
    size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    std::string ch = text.substr(i, n);
    i += n;
    const Glyph* glyph = nullptr;
    // Glyphs are tried before plain ASCII, so a table can remap a letter; for duplicates the first
    // entry wins.
    for (const Glyph& g : st.glyphs)
      if (g.text == ch) {
        glyph = &g;
        break;
      }
    if (glyph) {
      bytes.insert(bytes.end(), glyph->bytes.begin(), glyph->bytes.end());
    } else if (n == 1 && lead < 0x80) {
      bytes.push_back(lead);
    } else {
      // On failure bytes still holds what was encoded so far, so callers must go by the return
      // value.
      if (error) *error = "missing glyph mapping for '" + ch + "'";
      return false;
    }
  }
  return true;
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void frame_step(const Memory& m) {
  State& st = state();
  if (!st.loaded) return;
  const std::string language = current_language(st);
  // ROM is gone over only after a language change, and VRAM only after a write or a change. RAM
  // has no such flag here, so it is checked on each frame.
  if (st.rom_pending) {
    rom_pass(st, m, language);
    st.rom_pending = false;
  }
  ram_pass(st, m, language);
  if (st.vram_dirty) {
    vram_pass(st, m, language);
    st.vram_dirty = false;
  }
}

}  // namespace TextXlate

using namespace TextXlate;

bool snes_text_xlate_init_c(const char* table_path, const char* language) {
  State& st = state();
  // Starts from a fresh state, so patches, counters and errors of an earlier table are gone even
  // when this load fails.
  st = State();
  if (!table_path || !table_path[0]) {
    st.last_error = "missing translation table path";
    return false;
  }
  st.table_path = table_path;
  // A null or empty language means "off", not the table's default_lang.
  st.language = language && language[0] ? language : "off";
  std::ifstream in;
  // A folder opens as an empty stream; it is no table.
  if (platform_is_regular_file(table_path)) in.open(table_path);
  if (!in.is_open()) {
    st.last_error = std::string("cannot open translation table: ") + table_path;
    return false;
  }
  std::string line;
  unsigned number = 0;
  Section section = Section::Top;
  while (std::getline(in, line)) {
    number++;
    std::string content = trim(strip_comment(line));
    if (content.empty()) continue;
    // The length test keeps size() - 4 from wrapping when the brackets are cut away.
    if (content.size() >= 4 && starts_with(content, "[[") && ends_with(content, "]]")) {
      std::string name = trim(content.substr(2, content.size() - 4));
      Patch fresh;
      fresh.kind = name;
      if (name == "glyph") {
        st.glyphs.emplace_back();
        section = Section::Glyph;
      } else if (name == "rom_patch") {
        st.rom_patches.push_back(fresh);
        section = Section::Rom;
      } else if (name == "ram_patch" || name == "entry" || name == "glyph_label") {
        st.ram_patches.push_back(fresh);
        section = Section::Ram;
      } else if (name == "vram_patch") {
        st.vram_patches.push_back(fresh);
        section = Section::Vram;
      } else {
        // An empty header [[]] returns to the top-level keys; an unknown name has its keys
        // skipped. Lines there still need an equals sign, or the load fails.
        section = name.empty() ? Section::Top : Section::Ignored;
      }
      continue;
    }
    // Splits at the first equals sign, so the value may contain more of them.
    size_t eq = content.find('=');
    if (eq == std::string::npos) {
      st.last_error = Ostrelvane::located_text(st.table_path, number, "invalid translation line " + std::to_string(number));
      return false;
    }
    std::string key = trim(content.substr(0, eq)), value = trim(content.substr(eq + 1));
    switch (section) {
      case Section::Top: top_level_key(st, key, value); break;
      case Section::Glyph: glyph_key(st, key, value); break;
      case Section::Ignored: break;
      default:
        if (Patch* p = last_patch(st, section)) patch_key(*p, key, value);
    }
  }
  // Half-filled glyphs are dropped once the whole table is read; one with no bytes would make its
  // character vanish from encoded text. Texts are encoded only during the passes, so glyph
  // sections may follow the patches that use them.
  std::vector<Glyph> kept;
  for (Glyph& g : st.glyphs)
    if (!g.text.empty() && !g.bytes.empty()) kept.push_back(std::move(g));
  st.glyphs = std::move(kept);
  st.loaded = true;
  st.vram_dirty = true;
  return true;
}

// Only records the choice and raises the flags; the memory changes at the next frame step, once a
// table is loaded.
void snes_text_xlate_set_language_c(const char* language) {
  State& st = state();
  st.language = language && language[0] ? language : "off";
  st.rom_pending = true;
  st.vram_dirty = true;
}

// Collects whatever memory the console currently has. The passes skip a region whose pointer is
// null, so this may run before a cartridge or picture unit exists.
void snes_text_xlate_on_frame_c() {
  Memory m;
  if (g_snes) {
    if (g_snes->cart && g_snes->cart->rom) {
      m.rom = g_snes->cart->rom;
      m.rom_size = g_snes->cart->romSize;
    }
    m.wram = g_snes->wram;
    if (g_snes->ppu) m.vram = g_snes->ppu->vram;
  }
  frame_step(m);
}

void snes_text_xlate_on_vram_write_c(uint32_t) {
  State& st = state();
  // The address is not used: many writes in a frame cost one flag each and lead to a single pass
  // over the VRAM patches.
  if (st.loaded) st.vram_dirty = true;
}

// The picture unit reaches it through the runtime's hook record, filled in
// before main.
[[maybe_unused]] static const bool s_vram_hook_installed = [] {
  g_rtl_mod_hooks.vram_write = snes_text_xlate_on_vram_write_c;
  return true;
}();

int snes_text_xlate_identity_c(char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  const State& st = state();
  // The conditional yields a temporary string, and binding it to a const reference keeps it alive
  // to the end of the function.
  const std::string& code = st.loaded && !st.language.empty() ? st.language : std::string("off");
  // Leaves room for the terminator: with capacity 4, "pt-br" is cut to "pt-" and 3 is returned.
  size_t n = code.size() < (size_t)capacity ? code.size() : (size_t)capacity - 1;
  std::memcpy(buffer, code.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

void snes_text_xlate_shutdown_c() { state() = State(); }

// The pointer belongs to the state: a later error, a new load or a shutdown can invalidate it, so
// copy the text to keep it.
const char* snes_text_xlate_last_error_c() { return state().last_error.c_str(); }

int snes_text_xlate_debug_json_c(const char* command, char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  // A null command counts as "stats". Both replies return snprintf's result, the length the full
  // text needs, so a value of capacity or more means the text was cut.
  if (command && std::strcmp(command, "stats") != 0)
    return std::snprintf(buffer, (size_t)capacity, "%s", "{\"ok\":false,\"error\":\"unsupported xlate command\"}");
  const State& st = state();
  std::vector<std::string> chain = language_chain(st.language);
  // Reports the last code of the chain, whichever code the patches took: with fr falling back to
  // en it is "en". For "off" the chain is empty and "off" itself is shown.
  std::string effective = !chain.empty() ? chain.back() : st.language.empty() ? st.default_language : st.language;
  return std::snprintf(buffer, (size_t)capacity,
                       "{\"ok\":true,\"language\":\"%s\",\"effective_language\":\"%s\",\"table\":\"%s\","
                       "\"rom_patches\":%zu,\"ram_patches\":%zu,\"vram_patches\":%zu,\"glyphs\":%zu,"
                       "\"language_fallbacks\":%zu,\"rom_applies\":%llu,\"ram_applies\":%llu,\"vram_applies\":%llu}",
                       json_escape(st.language).c_str(), json_escape(effective).c_str(),
                       json_escape(st.table_path).c_str(), st.rom_patches.size(), st.ram_patches.size(),
                       st.vram_patches.size(), st.glyphs.size(), st.fallbacks.size(),
                       (unsigned long long)st.rom_applies, (unsigned long long)st.ram_applies,
                       (unsigned long long)st.vram_applies);
}
