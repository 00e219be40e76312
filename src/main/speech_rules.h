// Pure rules of the speech commands: the text cut, the rate value and the
// language value handed to the speech tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovek::shell {

inline constexpr size_t kMaxSpeechChars = 400;

// The first 400 Unicode scalar values of a UTF-8 text (all of it when shorter).
std::string_view cut_speech_text(std::string_view utf8);

// True when nothing but Unicode white space remains.
bool is_blank(std::string_view utf8);

// The tool's "-r" value: the rate clamped to 0.1 ... 2.0, as (x - 1) * 100 in
// 32-bit floating point, halves away from zero: "-90" ... "100".
std::string speech_rate_value(std::optional<float> rate);

// The tool's "-l" value: the part of `lang` before its first "-" or "_".
std::string_view speech_language_value(std::string_view lang);

}  // namespace tovek::shell
