// The shared sound similarity tool (../shared/tools/audio-similarity.py) and what
// it needs: a Python with numpy, and sox.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {
// A Python with numpy when sox is installed too; empty when either is absent.
std::string python_with_numpy();
std::string similarity_tool();
// Scores `ours` against `reference` with the tool; false (with the tool's output
// line or the command in `line`) when it did not print a score.
bool audio_similarity(const std::string& python, const std::string& ours, const std::string& reference,
                      double* score, int* offset_ms, std::string* line);
// The 16-bit samples of a PCM WAV file's data chunk, channels interleaved;
// empty when it has none.
std::vector<int16_t> wav_samples(const std::string& path);
}  // namespace zvtest
