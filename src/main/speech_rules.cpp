#include "speech_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace tovek::shell {

std::string_view cut_speech_text(std::string_view utf8) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  for (size_t count = 0; count < kMaxSpeechChars && offset < length; ++count) {
    UChar32 c;
    U8_NEXT(utf8.data(), offset, length, c);
  }
  return utf8.substr(0, static_cast<size_t>(offset));
}

bool is_blank(std::string_view utf8) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  while (offset < length) {
    UChar32 c;
    U8_NEXT(utf8.data(), offset, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

std::string speech_rate_value(std::optional<float> rate) {
  float x = std::min(2.0f, std::max(0.1f, rate.value_or(1.0f)));
  float y = (x - 1.0f) * 100.0f;
  return std::to_string(static_cast<int>(std::round(y)));
}

std::string_view speech_language_value(std::string_view lang) {
  return lang.substr(0, lang.find_first_of("-_"));
}

}  // namespace tovek::shell
