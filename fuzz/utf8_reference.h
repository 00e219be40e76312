// A plain UTF-8 decoder and encoder for the fuzz properties, written from the
// encoding's rules rather than with the library the shell uses, so that a
// property checked with it does not share the code under test.
//
// Decoding replaces each maximal ill-formed subsequence with one U+FFFD, as a
// browser decodes a page: a lead byte starts a sequence whose continuation
// bytes must lie in the range that lead allows (no overlong form, no
// surrogate, nothing above U+10FFFF); the first byte outside that range ends
// the sequence as ill-formed and is then read afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovek::fuzzing {

struct Utf8Decoded {
  std::u32string text;
  bool well_formed = true;
};

inline Utf8Decoded decode_utf8(std::string_view bytes) {
  Utf8Decoded out;
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.text.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        out.text.push_back(U'\uFFFD');
        out.well_formed = false;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it may start the next sequence.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.text.push_back(U'\uFFFD');
      out.well_formed = false;
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.text.push_back(code_point);
      needed = seen = 0;
    }
  }
  if (needed != 0) {
    out.text.push_back(U'\uFFFD');
    out.well_formed = false;
  }
  return out;
}

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// The bytes as a browser would read them: well-formed text stays as it is.
inline std::string utf8_with_replacement(std::string_view bytes) {
  return encode_utf8(decode_utf8(bytes).text);
}

// Unicode's White_Space property.
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tovek::fuzzing
