/*
 * Turns JSON text into a tree of Json nodes by recursive descent, and reads whole gzip files into
 * memory. One cursor moves forward through the caller's text, and value() picks a branch from the
 * first character; containers recurse through item(), which also consumes the separator. Failures
 * travel back as false with the cursor left where parsing stopped, so json_parse can turn that
 * position into an offset. The text is not copied up front, so it must stay alive during the
 * parse.
 */
#include "tests/support/json.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>

namespace zvtest {

// Linear search in document order. Duplicate keys are all kept by the parser, so the first one
// wins here: {"a":1,"a":2} gives 1.
const Json* Json::get(std::string_view key) const {
  if (kind != Object) return nullptr;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

namespace {
struct Parser {
  const char* p;
  const char* end;
  std::string err;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  }
  // Keeps only the first message, and returns false so that callers can report and leave in one
  // statement.
  bool fail(const char* what) {
    if (err.empty()) err = what;
    return false;
  }
  bool lit(const char* s) {
    for (; *s; s++, p++)
      if (p >= end || *p != *s) return fail("bad literal");
    return true;
  }
  // Lead byte carries the top bits, each following byte six more. U+00E9 becomes C3 A9: 0xE9 >> 6
  // is 3, and 0xE9 & 0x3F is 0x29.
  static void utf8(std::string& o, unsigned c) {
    if (c < 0x80) {
      o += (char)c;
    } else if (c < 0x800) {
      o += (char)(0xC0 | (c >> 6));
      o += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      o += (char)(0xE0 | (c >> 12));
      o += (char)(0x80 | ((c >> 6) & 0x3F));
      o += (char)(0x80 | (c & 0x3F));
    } else {
      o += (char)(0xF0 | (c >> 18));
      o += (char)(0x80 | ((c >> 12) & 0x3F));
      o += (char)(0x80 | ((c >> 6) & 0x3F));
      o += (char)(0x80 | (c & 0x3F));
    }
  }
  bool hex4(unsigned* v) {
    // Checked once for all four digits, so the loop can read without testing the end.
    if (end - p < 4) return fail("short \\u escape");
    *v = 0;
    for (int i = 0; i < 4; i++, p++) {
      char c = *p;
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= c - '0';
      else if (c >= 'a' && c <= 'f') *v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') *v |= c - 'A' + 10;
      else return fail("bad \\u escape");
    }
    return true;
  }
  // Expects the cursor on the quote and leaves it just past the closing one. Unescaped bytes are
  // copied unchanged, so UTF-8 input passes straight through.
  bool string(std::string& o) {
    p++;  // opening quote
    while (true) {
      if (p >= end) return fail("unterminated string");
      char c = *p++;
      if (c == '"') return true;
      if (c != '\\') {
        o += c;
        continue;
      }
      if (p >= end) return fail("unterminated escape");
      c = *p++;
      switch (c) {
        case '"': o += '"'; break;
        case '\\': o += '\\'; break;
        case '/': o += '/'; break;
        case 'b': o += '\b'; break;
        case 'f': o += '\f'; break;
        case 'n': o += '\n'; break;
        case 'r': o += '\r'; break;
        case 't': o += '\t'; break;
        case 'u': {
          unsigned v;
          if (!hex4(&v)) return false;
          if (v >= 0xD800 && v < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            p += 2;
            unsigned lo;
            if (!hex4(&lo)) return false;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8(o, v);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }
  bool number(Json& j) {
    const char* s = p;
    bool neg = false;
    if (p < end && *p == '-') {
      neg = true;
      p++;
    }
    int64_t v = 0;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      p++;
      digits = true;
    }
    if (!digits) return fail("bad number");
    j.kind = Json::Number;
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) {
      // strtod needs a terminated string, which the text view does not promise, hence the copy.
      // The cursor then advances by the count strtod consumed.
      std::string tmp(s, end - s > 64 ? 64 : end - s);
      char* e = nullptr;
      j.number = std::strtod(tmp.c_str(), &e);
      p = s + (e - tmp.c_str());
      j.integer = (int64_t)j.number;
      return true;
    }
    // Integers bypass strtod to stay exact above 2^53: 9007199254740993 survives in integer, while
    // number rounds it.
    j.integer = neg ? -v : v;
    j.number = (double)j.integer;
    return true;
  }
  // One list item, parsed into a new last element of j.items, and the ',' or
  // `close` after it (*closed says which); anything else fails with `expected`.
  bool item(Json& j, int depth, char close, const char* expected, bool* closed) {
    j.items.emplace_back();
    // The reference from back() stays valid because the recursion only grows the child's own
    // vectors, never j.items.
    if (!value(j.items.back(), depth + 1)) return false;
    ws();
    if (p < end && *p == ',') {
      p++;
      *closed = false;
      return true;
    }
    if (p < end && *p == close) {
      p++;
      *closed = true;
      return true;
    }
    return fail(expected);
  }
  bool value(Json& j, int depth) {
    // Bounds the recursion, and so the stack used by deeply nested input. The top value is depth
    // 0.
    if (depth > 256) return fail("nesting too deep");
    ws();
    if (p >= end) return fail("unexpected end");
    switch (*p) {
      case '{': {
        j.kind = Json::Object;
        p++;
        ws();
        // Empty objects must be caught here, since the loop demands a key each time round. That
        // also rejects a trailing comma: {"a":1,} fails with "expected key".
        if (p < end && *p == '}') {
          p++;
          return true;
        }
        while (true) {
          ws();
          if (p >= end || *p != '"') return fail("expected key");
          j.keys.emplace_back();
          if (!string(j.keys.back())) return false;
          ws();
          if (p >= end || *p != ':') return fail("expected ':'");
          p++;
          bool closed;
          if (!item(j, depth, '}', "expected ',' or '}'", &closed)) return false;
          if (closed) return true;
        }
      }
      case '[': {
        j.kind = Json::Array;
        p++;
        ws();
        if (p < end && *p == ']') {
          p++;
          return true;
        }
        while (true) {
          bool closed;
          if (!item(j, depth, ']', "expected ',' or ']'", &closed)) return false;
          if (closed) return true;
        }
      }
      case '"':
        j.kind = Json::String;
        return string(j.str);
      case 't':
        j.kind = Json::Bool;
        j.boolean = true;
        return lit("true");
      case 'f':
        j.kind = Json::Bool;
        return lit("false");
      case 'n':
        j.kind = Json::Null;
        return lit("null");
      default:
        // Any other character lands here too, so stray input such as the ] in [1,] is reported as
        // "bad number".
        return number(j);
    }
  }
};
}  // namespace

bool json_parse(std::string_view text, Json* out, std::string* err) {
  Parser ps{text.data(), text.data() + text.size(), {}};
  *out = Json();
  bool ok = ps.value(*out, 0);
  if (ok) {
    ps.ws();
    // A complete value followed by more than whitespace is an error, so "1 2" fails at offset 2.
    if (ps.p != ps.end) ok = ps.fail("trailing characters");
  }
  if (!ok && err) *err = ps.err + " at offset " + std::to_string(ps.p - text.data());
  return ok;
}

bool read_gz_file(const std::string& path, std::string* out) {
  out->clear();
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  // zlib accepts a buffer size only before the first read.
  gzbuffer(f, 1 << 17);
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out->append(buf, n);
  // gzread gives 0 at the end and a negative value on error. After an error, *out still holds what
  // was read before it.
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

}  // namespace zvtest
