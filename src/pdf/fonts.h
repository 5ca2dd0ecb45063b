// The three fonts the PDF writer carries inside the program, embedded at build time
// from Debian's fonts-inter (OpenType CFF) and fonts-jetbrains-mono (TrueType)
// byte for byte, so each keeps the copyright and licence records of its name table.
// fonts/NOTICE.txt, embedded beside them, holds their notices and the SIL Open Font
// License text.
#pragma once

#include <string_view>

namespace kest::pdf {

std::string_view InterRegularFont();
std::string_view InterBoldFont();
std::string_view JetBrainsMonoRegularFont();

// The fonts' copyright notices and the licence they are distributed under.
std::string_view FontNotices();

}  // namespace kest::pdf
