// A scratch folder that a test works in: created empty, made the working
// directory for the test's lifetime, removed afterwards.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/text_file.h"

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zv_host_XXXXXX";
    path_ = mkdtemp(tmpl);
    char cwd[4096];
    old_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(path_.c_str()) != 0) std::abort();
  }
  ~ScratchDir() {
    if (chdir(old_.c_str()) != 0) std::abort();
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string& path() const { return path_; }
  static void write(const std::string& name, const std::string& text) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string read(const std::string& name) { return zvtest::read_text(name); }

 private:
  std::string path_, old_;
};
