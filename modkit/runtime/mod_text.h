// The text functions and value parsers that "manifest.toml" and "state.toml"
// share, with the identifier and digest rules of the mod runtime. Pure
// functions: nothing here logs, allocates globals or touches the file system.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Ostrelvane {

struct BootPoke {
  uint32_t address = 0;
  uint8_t value = 0;
};

constexpr size_t kMaxBootPokes = 8;

// White space at both ends removed (isspace in the C locale).
std::string trim(const std::string& text);
// The line up to the first '#' outside a double-quoted string.
std::string strip_comment(const std::string& line);

// A double-quoted string with the escapes \\ \" \n \r \t. `out` may hold part of
// the content after a failure, so callers decode into a scratch text.
bool parse_string(const std::string& value, std::string& out);
// Exactly "true" or "false"; `out` unchanged otherwise.
bool parse_bool(const std::string& value, bool& out);
// A decimal signed 64-bit integer with an optional sign.
bool parse_int(const std::string& value, int64_t& out);
// An unsigned 32-bit integer with C prefixes (0x hex, leading 0 octal), bare or
// inside double quotes.
bool parse_hex_u32(const std::string& value, uint32_t& out);
// Comma-separated "package/feature" references; at least one.
bool parse_requirements(const std::string& text, std::vector<std::string>& out);
// "address=value": a work RAM offset below 0x20000 and a byte.
bool parse_wram_predicate(const std::string& text, uint32_t& address, uint8_t& value);
// Zero to eight "address=value" pairs separated by commas, 24-bit addresses.
bool parse_boot_pokes(const std::string& text, std::vector<BootPoke>& out);

// A diagnostic that names where it comes from: "<file>:<line>: <text>", or
// "<file>: <text>" for line 0 (the file as a whole).
std::string located_text(const std::string& file, unsigned line, const std::string& text);

bool valid_sha1(const std::string& text);
bool valid_sha256(const std::string& text);
// 1 to 96 characters of a-z 0-9 - . _, neither the first nor the last a '.'.
bool valid_id(const std::string& text);

}  // namespace Ostrelvane
