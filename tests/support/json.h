// A small JSON reader for test vectors and for checking files the program writes,
// plus a gzip file reader. Test support only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zvtest {

struct Json {
  enum Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  double number = 0;
  int64_t integer = 0;  // exact value when the number was written as an integer
  std::string str;
  std::vector<Json> items;       // array elements, or object values
  std::vector<std::string> keys;  // object keys, parallel to items

  const Json* get(std::string_view key) const;  // null when absent or not an object
  size_t size() const { return items.size(); }
  const Json& operator[](size_t i) const { return items[i]; }
  int64_t as_int() const { return kind == Number ? integer : 0; }
  bool is_null() const { return kind == Null; }
};

// Parses text; on failure returns false and describes the error in *err.
bool json_parse(std::string_view text, Json* out, std::string* err);

// Reads a whole gzip (or plain) file into *out.
bool read_gz_file(const std::string& path, std::string* out);

}  // namespace zvtest
