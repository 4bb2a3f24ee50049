// The player's program: loads the ROM named on the command line.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(stderr, "usage: zorvek [--rom] <path to the game's ROM image>\n");
    return argc < 2 ? 1 : 0;
  }
  return 0;
}
