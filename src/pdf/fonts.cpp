#include "pdf/fonts.h"

// The build passes the absolute paths of the files (configure fails when one is
// missing) and makes this source depend on them, so a changed font rebuilds it.
#if !defined(KEST_FONT_INTER_REGULAR) || !defined(KEST_FONT_INTER_BOLD) || \
    !defined(KEST_FONT_JETBRAINS_MONO_REGULAR) || !defined(KEST_FONT_NOTICES)
#error "the font paths are set by CMakeLists.txt"
#endif

// Each blob gets a start and an end symbol, hidden so they never clash with another
// library's, in its own read-only section.
#define KEST_EMBED(name, path)                                         \
  asm(".section .rodata.kest_" #name ",\"a\",@progbits\n"              \
      ".balign 16\n"                                                   \
      ".globl kest_" #name "_start\n"                                  \
      ".hidden kest_" #name "_start\n"                                 \
      "kest_" #name "_start:\n"                                        \
      ".incbin \"" path "\"\n"                                         \
      ".globl kest_" #name "_end\n"                                    \
      ".hidden kest_" #name "_end\n"                                   \
      "kest_" #name "_end:\n"                                          \
      ".byte 0\n"                                                      \
      ".previous\n");                                                  \
  extern "C" const char kest_##name##_start[];                         \
  extern "C" const char kest_##name##_end[];

KEST_EMBED(inter_regular, KEST_FONT_INTER_REGULAR)
KEST_EMBED(inter_bold, KEST_FONT_INTER_BOLD)
KEST_EMBED(jetbrains_mono_regular, KEST_FONT_JETBRAINS_MONO_REGULAR)
KEST_EMBED(font_notices, KEST_FONT_NOTICES)

namespace kest::pdf {

namespace {
std::string_view blob(const char* start, const char* end) {
  return std::string_view(start, static_cast<std::size_t>(end - start));
}
}  // namespace

std::string_view InterRegularFont() { return blob(kest_inter_regular_start, kest_inter_regular_end); }
std::string_view InterBoldFont() { return blob(kest_inter_bold_start, kest_inter_bold_end); }
std::string_view JetBrainsMonoRegularFont() {
  return blob(kest_jetbrains_mono_regular_start, kest_jetbrains_mono_regular_end);
}
std::string_view FontNotices() { return blob(kest_font_notices_start, kest_font_notices_end); }

}  // namespace kest::pdf
