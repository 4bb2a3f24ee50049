// The shared sound similarity tool (../shared/tools/audio-similarity.py) and what
// it needs: a Python with numpy, and sox.
#pragma once
#include <string>

namespace zvtest {
// A Python with numpy when sox is installed too; empty when either is absent.
std::string python_with_numpy();
std::string similarity_tool();
// Scores `ours` against `reference` with the tool; false (with the tool's output
// line or the command in `line`) when it did not print a score.
bool audio_similarity(const std::string& python, const std::string& ours, const std::string& reference,
                      double* score, int* offset_ms, std::string* line);
}  // namespace zvtest
