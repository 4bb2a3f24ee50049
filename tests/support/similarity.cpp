/*
 * Scores two sound files by running a Python script through the shell, and reads 16-bit samples
 * out of a WAV file by walking its chunks. The interpreter that passes the probe is what the
 * scoring call expects as its first argument. The sample reader stands apart from both and runs no
 * other program.
 */
#include "tests/support/similarity.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/support.h"

namespace zvtest {

std::string python_with_numpy() {
  if (std::system("sox --version >/dev/null 2>&1") != 0) return "";
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string probe = std::string(py) + " -c 'import numpy' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return py;
  }
  return "";
}

std::string similarity_tool() { return testdata_dir() + "/../tools/audio-similarity.py"; }

bool audio_similarity(const std::string& python, const std::string& ours, const std::string& reference,
                      double* score, int* offset_ms, std::string* line) {
  const std::string cmd = python + " '" + similarity_tool() + "' '" + ours + "' '" + reference + "'";
  *line = cmd;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = pclose(p);
  // A non-zero exit discards the score even if a line was printed; `line` then still holds the
  // command.
  if (!got || status != 0) return false;
  *line = buf;
  return std::sscanf(buf, "similarity=%lf offset_ms=%d", score, offset_ms) == 2;
}

}  // namespace zvtest

namespace zvtest {

std::vector<int16_t> wav_samples(const std::string& path) {
  const std::vector<uint8_t> b = read_file(path);
  auto le32 = [&](size_t at) { return (uint32_t)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24); };
  std::vector<int16_t> out;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(at + 4);
    if (std::string(b.begin() + at, b.begin() + at + 4) == "data") {
      // The two bounds stop at the file's end when the chunk claims more bytes than exist, and
      // drop an odd last byte.
      for (size_t i = at + 8; i + 1 < b.size() && i + 1 < at + 8 + size; i += 2) out.push_back((int16_t)(b[i] | b[i + 1] << 8));
      break;
    }
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace zvtest
