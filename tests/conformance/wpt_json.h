// Reads the web-platform-tests data files in place, as the browser harness
// sees them: the test strings are JavaScript strings, which the URL API takes
// as USVStrings, so an unpaired surrogate escape becomes U+FFFD before the
// data reaches the parser (nlohmann/json would refuse the file otherwise).
#pragma once

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovek::url::testing {

inline std::string replace_unpaired_surrogate_escapes(std::string_view text) {
  const auto code_unit_at = [&](size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stol(std::string(text.substr(i + 2, 4)), nullptr, 16);
  };
  const auto is_high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto is_low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };

  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    const long unit = code_unit_at(i);
    if (unit < 0) {  // any other escape: copy it whole
      out.append(text, i, 2);
      ++i;
      continue;
    }
    if (is_high(unit) && is_low(code_unit_at(i + 6))) {
      out.append(text, i, 12);
      i += 11;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

inline nlohmann::json load_wpt_json(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(replace_unpaired_surrogate_escapes(text));
}

// Shows a test input on one line: control characters, quotes and backslashes
// escaped, everything else as it is.
inline std::string printable(std::string_view text) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (c < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out << "\\x" << kHex[c >> 4] << kHex[c & 0xF];
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

}  // namespace tovek::url::testing
