// Line and value parsing for the mod runtime's two text formats. Both formats
// are small line-oriented subsets with their own rules (a refused value is
// never half-stored by the callers, quoted and octal numbers pass where the
// formats allow them), so these parsers accept exactly the texts listed in
// their header and nothing more.
#include "modkit/runtime/mod_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace Ostrelvane {

// The cast is needed because isspace is undefined for negative values other than EOF, and a plain
// char may be negative for bytes of 0x80 and up.
static bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// For blank text the first loop runs b up to e, and the result is an empty string.
std::string trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) b++;
  while (e > b && is_space(text[e - 1])) e--;
  return text.substr(b, e - b);
}

// Tracks quotes so that a '#' in a value survives: path = "a#b" # note becomes path = "a#b" with a
// trailing blank, which callers trim.
std::string strip_comment(const std::string& line) {
  bool in_string = false, skip_next = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (in_string) {
      // An escaped quote must not close the string, so the character after a backslash is passed
      // over unread.
      if (c == '\\')
        skip_next = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::string located_text(const std::string& file, unsigned line, const std::string& text) {
  return file + (line ? ":" + std::to_string(line) : std::string()) + ": " + text;
}

bool parse_string(const std::string& value, std::string& out) {
  std::string v = trim(value);
  // The size test refuses a single quote mark, which would otherwise count as both the opening and
  // the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  out.clear();
  // Index of the closing quote. In "a\" it is 3 and the backslash sits at 2, so the escape has no
  // character left to take and the value is refused.
  size_t end = v.size() - 1;
  for (size_t i = 1; i < end; i++) {
    char c = v[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= end) return false;  // the backslash escapes the closing quote
    char n = v[++i];
    switch (n) {
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      // An unknown escape refuses the whole value instead of being kept literally.
      default:
        return false;
    }
  }
  return true;
}

bool parse_bool(const std::string& value, bool& out) {
  std::string v = trim(value);
  if (v == "true") {
    out = true;
    return true;
  }
  if (v == "false") {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(const std::string& value, int64_t& out) {
  std::string v = trim(value);
  if (v.empty()) return false;
  // strtoll reports overflow only through errno and never resets it, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // Trailing characters refuse the value, as in "12x". Comparing end with the full size also
  // catches an embedded NUL, where *end is 0 too early.
  if (errno == ERANGE || end == v.c_str() || *end != 0 || end != v.c_str() + v.size()) return false;
  out = n;
  return true;
}

// Base 0 lets the prefix decide: "0x10" is 16, "010" is 8 and "10" is 10.
bool parse_hex_u32(const std::string& value, uint32_t& out) {
  std::string v = trim(value);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) {
    std::string inner;
    if (!parse_string(v, inner)) return false;
    v = trim(inner);
  }
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str() || end != v.c_str() + v.size()) return false;
  // The 64-bit result makes this limit testable whatever the width of long. It also refuses "-1",
  // which strtoull wraps to the largest 64-bit value.
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one; callers decide what an
// empty piece means.
static std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// An empty piece has no slash and is refused, so a trailing comma is an error here. After a
// failure, out may hold the references before the bad one.
bool parse_requirements(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  for (const std::string& raw : split_commas(text)) {
    size_t b = 0, e = raw.size();
    while (b < e && (raw[b] == ' ' || raw[b] == '\t')) b++;
    while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t')) e--;
    std::string piece = raw.substr(b, e - b);
    size_t slash = piece.find('/');
    // Exactly one slash, with text on both sides of it.
    if (slash == std::string::npos || slash == 0 || slash + 1 == piece.size() ||
        piece.find('/', slash + 1) != std::string::npos)
      return false;
    out.push_back(piece);
  }
  return !out.empty();
}

// Splits at the first '='. A second one ends up in the value, where parse_hex_u32 refuses it:
// "1=2=3" fails on "2=3".
static bool parse_pair(const std::string& text, uint32_t& address, uint32_t& value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  return parse_hex_u32(text.substr(0, eq), address) && parse_hex_u32(text.substr(eq + 1), value);
}

// Both outputs are assigned only after every check, so a refusal leaves them unchanged.
bool parse_wram_predicate(const std::string& text, uint32_t& address, uint8_t& value) {
  uint32_t a = 0, v = 0;
  if (!parse_pair(text, a, v) || a >= 0x20000 || v >= 0x100) return false;
  address = a;
  value = static_cast<uint8_t>(v);
  return true;
}

bool parse_boot_pokes(const std::string& text, std::vector<BootPoke>& out) {
  out.clear();
  for (const std::string& raw : split_commas(text)) {
    std::string piece = trim(raw);
    // Empty pieces are skipped, unlike in parse_requirements, so an empty text is a valid list of
    // no pokes.
    if (piece.empty()) continue;
    uint32_t a = 0, v = 0;
    if (!parse_pair(piece, a, v) || a >= 0x1000000 || v >= 0x100) return false;
    // Tested before the push: with eight pokes stored, a ninth refuses the text.
    if (out.size() >= kMaxBootPokes) return false;
    out.push_back(BootPoke{a, static_cast<uint8_t>(v)});
  }
  return true;
}

// Upper case is refused, which leaves one spelling for each digest.
static bool lower_hex_of_length(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_sha1(const std::string& text) { return lower_hex_of_length(text, 40); }
bool valid_sha256(const std::string& text) { return lower_hex_of_length(text, 64); }

bool valid_id(const std::string& text) {
  // The empty test must come first, because front() and back() are undefined on an empty string.
  if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
  // Neither '/' nor ',' is allowed, so a valid id cannot break up a "package/feature" list.
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

}  // namespace Ostrelvane
