// The package installer's own DEFLATE decoder: one raw stream (no zlib or gzip
// wrapper) into a buffer of a known final length. Pure functions on memory;
// nothing here keeps state between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Ostrelvane {

// One canonical Huffman code: how many codes of each length 0..15 (entry 0
// counts unused symbols) and the used symbols by length, then symbol value.
struct DeflateHuffman {
  uint16_t count[16] = {};
  std::vector<uint16_t> symbol;
};

// False for a length above 15, an empty code or an over-subscribed one; an
// incomplete code is accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& code);

// Decodes the stream into `output`, which must end up exactly `expected_length`
// bytes long; false on any fault of the stream. Bytes after the final block are
// ignored. No dictionary: copies reach only bytes produced by this call.
bool inflate_deflate(const uint8_t* input, size_t input_length, size_t expected_length, std::vector<uint8_t>& output);

}  // namespace Ostrelvane
