// The command line: the input split at NUL bytes gives the arguments.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/startup/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  std::vector<std::string> words{"zorvek"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      // Two NULs in a row push an empty argument: a, NUL, NUL, b gives "a", "" and "b".
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back((char)data[i]);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  std::vector<char*> argv;
  // These pointers lead into the strings of `words`, which must not grow from here on.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Leaves out the closing null pointer, as main's argc does.
  int argc = (int)words.size();
  char** av = argv.data();
  HostArgs args;
  std::memset(&args, 0, sizeof args);
  if (ostrelvane_host_args_parse(&argc, &av, &args)) (void)ostrelvane_host_args_reject_unknown(argc, av, "zorvek", "");
  return 0;
}
