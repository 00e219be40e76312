#include "quoted_literal.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>

namespace tovek::shell {

namespace {

bool needs_code_point_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs, never decoded from well-formed UTF-8
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
      return true;
    case U_SPACE_SEPARATOR:  // Zs
      return c != U' ';
    default:
      return false;
  }
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string quoted_literal(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const size_t length = utf8.size();
  size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    switch (c) {
      case 0:
        // A digit right after "\0" would turn it into an octal escape
        // ("\01" is U+0001, or a syntax error in strict code).
        out += (i < length && is_ascii_digit(utf8[i])) ? "\\u{0}" : "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (needs_code_point_escape(c)) {
      char hex[8];
      auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16).ptr;
      out += "\\u{";
      out.append(hex, end);
      out += '}';
      continue;
    }
    char encoded[U8_MAX_LENGTH];
    size_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, c);
    out.append(encoded, n);
  }
  out.push_back('"');
  return out;
}

}  // namespace tovek::shell
