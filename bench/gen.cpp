// gen: writes a deterministic synthetic archive.
//   gen <path> [conversations=20000] [messages=50] [seed=1]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive_gen.h"

// Exits with 2 when the path is missing and with 1 when saving fails.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen <path> [conversations] [messages] [seed]\n");
    return 2;
  }
  // The arguments are positional, so passing a seed means passing both counts first; atoi turns
  // text that is not a number into 0.
  const int conversations = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int messages = argc > 3 ? std::atoi(argv[3]) : 50;
  const unsigned long long seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  kest::archive::Store store = kest::bench::GenerateArchive(conversations, messages, seed);
  if (auto s = kest::archive::Save(argv[1], &store); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
