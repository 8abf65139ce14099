// to_lower of text.h: the one text helper that needs ICU's library (its
// case data), kept apart so that the others build with ICU's headers alone.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tarvimo_sync/text.h"

namespace tarvimo {

std::string to_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace tarvimo
