// The properties the shell's text fuzzers check, shared with the unit test
// that replays the inputs they have found. Each check takes the fuzzer's raw
// bytes and returns "" when the property holds, otherwise what broke.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "offline_page.h"
#include "quoted_literal.h"
#include "update_rules.h"
#include "utf8_reference.h"

namespace tovek::shell::fuzzing {

// ---- the update chunks' base64 ----

inline int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The rule, one byte at a time: the standard alphabet; tab, line feed,
// carriage return and space skipped; the first "=" ends the text; any other
// byte fails; bits short of a whole byte at the end dropped.
inline std::optional<std::vector<uint8_t>> reference_base64(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int pending = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<uint8_t>(bits >> pending));
      bits &= (1u << pending) - 1;
    }
  }
  return out;
}

// Standard base64 with "=" padding, in lines of 76 characters ended by CR LF,
// as a mail-style encoder would write a chunk.
inline std::string encode_base64_lines(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  const auto put = [&](char c) {
    if (line == 76) {
      out += "\r\n";
      line = 0;
    }
    out.push_back(c);
    ++line;
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) put(kAlphabet[(group >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

inline std::string check_base64(std::string_view input) {
  const auto got = decode_base64(input);
  const auto want = reference_base64(input);
  if (got && !want) return "decoded a text that the rule refuses";
  if (!got && want) return "refused a text that the rule decodes";
  if (!got && got.error() != kBadBase64) return "failed with another error than bad base64";
  if (got && *got != std::string(want->begin(), want->end())) return "decoded to other bytes than the rule";

  const auto again = decode_base64(encode_base64_lines(input));
  if (!again) return "refused the padded, line-broken encoding of the input";
  if (*again != input) {
    return "the padded, line-broken encoding of the input decodes to other bytes";
  }
  return {};
}

// ---- the offline page's script string ----

// What is wrong with `literal` as the script string of `input`, or "".
inline std::string script_literal_problem(std::string_view input, std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') {
    return "the literal is not between double quotes";
  }
  for (const char c : literal) {
    if (c == '<' || c == '>' || c == '&') return "the literal holds a raw <, > or &";
  }
  if (literal.find("\u2028") != std::string_view::npos ||
      literal.find("\u2029") != std::string_view::npos) {
    return "the literal holds a raw line or paragraph separator";
  }
  // A raw NUL ends the library's input early, hiding what follows.
  if (literal.find('\0') != std::string_view::npos) return "the literal holds a raw NUL";
  const nlohmann::json value = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return "the literal is not JSON";
  if (!value.is_string()) return "the literal is JSON but not a string";
  if (value.get<std::string>() != tovek::fuzzing::utf8_with_replacement(input)) {
    return "the literal's value is not the input as a browser decodes it";
  }
  return {};
}

inline std::string check_script_string_literal(std::string_view input) {
  return script_literal_problem(input, script_string_literal(input));
}

// ---- the globals prelude's quoted literal ----

inline bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Reads the literal as a script engine would, allowing only the escapes the
// literal promises, and gives what broke or the decoded text in `value`.
inline std::string read_quoted_literal(std::string_view literal, std::u32string& value) {
  if (literal.size() < 2 || literal.front() != '"') return "the literal does not begin with \"";
  if (literal.back() != '"') return "the literal does not end with \"";
  const tovek::fuzzing::Utf8Decoded decoded = tovek::fuzzing::decode_utf8(literal);
  if (!decoded.well_formed) return "the literal is not UTF-8";
  const std::u32string_view text = decoded.text;
  size_t i = 1;
  while (true) {
    if (i >= text.size()) return "the literal's closing quote is escaped";
    const char32_t c = text[i];
    if (c == U'"') {
      if (i + 1 != text.size()) return "an unescaped double quote inside the literal";
      return {};
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "a raw control character in the literal";
    if (c == 0x2028 || c == 0x2029) return "a raw line or paragraph separator in the literal";
    if (c != U'\\') {
      value.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return "a backslash at the end of the literal";
    const char32_t e = text[i + 1];
    i += 2;
    switch (e) {
      case U'0':
        if (i < text.size() && text[i] >= U'0' && text[i] <= U'9') {
          return "\\0 followed by a digit reads as an octal escape";
        }
        value.push_back(0);
        continue;
      case U't':
        value.push_back(U'\t');
        continue;
      case U'n':
        value.push_back(U'\n');
        continue;
      case U'r':
        value.push_back(U'\r');
        continue;
      case U'"':
      case U'\\':
        value.push_back(e);
        continue;
      case U'u':
        break;
      default:
        return "an escape the literal does not promise";
    }
    if (i >= text.size() || text[i] != U'{') return "\\u without a braced code point";
    const size_t digits_begin = ++i;
    char32_t code_point = 0;
    while (i < text.size() && text[i] != U'}') {
      if (text[i] > 0x7F || !is_lower_hex(static_cast<char>(text[i]))) {
        return "a \\u{} escape with other than lower-case hex digits";
      }
      if (i - digits_begin >= 6) return "a \\u{} escape longer than a code point";
      code_point = code_point * 16 +
                   static_cast<char32_t>(text[i] <= U'9' ? text[i] - U'0' : text[i] - U'a' + 10);
      ++i;
    }
    if (i >= text.size()) return "an unclosed \\u{} escape";
    const size_t digits = i - digits_begin;
    ++i;
    if (digits == 0) return "an empty \\u{} escape";
    if (digits > 1 && text[digits_begin] == U'0') return "a \\u{} escape with a leading zero";
    if (code_point > 0x10FFFF) return "a \\u{} escape beyond U+10FFFF";
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return "a \\u{} escape of a surrogate";
    value.push_back(code_point);
  }
}

// What is wrong with `literal` as the quoted literal of `input`, or "".
inline std::string quoted_literal_problem(std::string_view input, std::string_view literal) {
  std::u32string value;
  if (auto problem = read_quoted_literal(literal, value); !problem.empty()) return problem;
  if (value != tovek::fuzzing::decode_utf8(input).text) {
    return "the literal's value is not the input as read with U+FFFD for ill-formed bytes";
  }
  return {};
}

inline std::string check_quoted_literal(std::string_view input) {
  return quoted_literal_problem(input, quoted_literal(input));
}

}  // namespace tovek::shell::fuzzing
