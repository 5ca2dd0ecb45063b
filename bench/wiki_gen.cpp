// Writes the benchmark wiki (wiki_gen.h) into a project directory:
//   wiki_gen <project-dir> [documents] [bytes-per-document]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wiki_gen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <project-dir> [documents] [bytes-per-document]\n", argv[0]);
    return 2;
  }
  kest::bench::WikiShape shape;
  // An omitted argument keeps its WikiShape default, 20000 documents of 8192 bytes. Text that is
  // no number becomes 0 through atoi, and with 0 documents only the fixed seed, runs and snapshots
  // entries are written.
  if (argc > 2) shape.documents = std::atoi(argv[2]);
  if (argc > 3) shape.bytesPerDocument = static_cast<std::size_t>(std::atoll(argv[3]));
  kest::bench::GenerateWiki(argv[1], shape);
  std::printf("wrote %d documents of about %zu bytes under %s/.kest\n", shape.documents, shape.bytesPerDocument,
              argv[1]);
  return 0;
}
