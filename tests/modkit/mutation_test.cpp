// The two readers on damaged input: a mutated manifest is either accepted or
// refused with one of the reader's texts, and a mutated selection file loads
// whatever lines still parse; neither crashes nor reads past a line.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "modkit/runtime/mod_runtime.h"
#include "tests/modkit/mod_fixture.h"

using namespace Ostrelvane;

namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  static const char kBytes[] = "[]=\"\\#,/.:0x19aAz \t\r\n\v\x01\xff";
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < edits && !s.empty(); k++) {
    size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0: s[at] = kBytes[rng() % (sizeof kBytes - 1)]; break;
      case 1: s.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]); break;
      case 2: s.erase(at, 1 + rng() % 8); break;
      case 3: s.resize(at); break;
      default: {  // repeat a line somewhere else
        size_t b = s.rfind('\n', at), e = s.find('\n', at);
        b = b == std::string::npos ? 0 : b;
        std::string line = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        s.insert(rng() % s.size(), line);
      }
    }
  }
  return s;
}

bool known_refusal(const std::string& e) {
  static const char* const kPrefixes[] = {"invalid manifest line ",
                                          "unsupported manifest section [[",
                                          "option.choice appears before option",
                                          "invalid or unsupported manifest field '",
                                          "plugin has an invalid feature or id",
                                          "manifest is missing required package fields",
                                          "manifest has an invalid",
                                          "choice option has no valid choices",
                                          "variant '"};
  for (const char* p : kPrefixes)
    if (e.rfind(p, 0) == 0) return true;
  // The option-value texts start with the option's label.
  for (const char* tail : {" must be true or false", " has an unknown choice", " is outside its allowed range"})
    if (e.size() >= std::strlen(tail) && e.compare(e.size() - std::strlen(tail), std::string::npos, tail) == 0)
      return true;
  return false;
}

}  // namespace

TEST(ModMutation, DamagedManifestsAreAcceptedOrRefusedWithAText) {
  std::string sample = modtest::read_text(modtest::fixture("sample_manifest.toml"));
  ASSERT_FALSE(sample.empty());
  std::mt19937 rng(27);
  int accepted = 0;
  testing::internal::CaptureStderr();  // deprecation lines of accepted samples
  for (int i = 0; i < 3000; i++) {
    std::string text = mutate(sample, rng);
    Package pkg;
    std::string error;
    if (read_manifest_text(text, pkg, &error)) {
      accepted++;
      EXPECT_TRUE(valid_id(pkg.id));
      EXPECT_FALSE(pkg.features.empty());
    } else {
      EXPECT_TRUE(known_refusal(error)) << error << "\n--- from ---\n" << text;
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(accepted, 0);
}

TEST(ModMutation, DamagedSelectionFilesLoadWhatStillParses) {
  Runtime& rt = state();
  rt = Runtime{};
  rt.shared_resources["k"] = "/p";
  rt.selections["a.b"].version = "1";
  rt.selections["a.b"].features["f"].values["o"] = "v\"\\";
  rt.selections["a.b"].features["f"].resources["r"] = "/x";
  rt.selections["c"].features["g"].enabled = true;
  std::string text = state_text(rt);
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; i++) {
    Runtime fresh;
    read_state_text(fresh, mutate(text, rng));
    // Whatever was read is written and read back to the same bytes.
    std::string again = state_text(fresh);
    Runtime second;
    read_state_text(second, again);
    EXPECT_EQ(state_text(second), again);
  }
}
