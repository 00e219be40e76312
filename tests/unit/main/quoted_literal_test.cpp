// The quoted literal of the globals prelude, character class by class.
#include "quoted_literal.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovek::shell {
namespace {

using namespace std::string_view_literals;

struct Case {
  std::string_view name;
  std::string_view text;      // UTF-8, possibly ill-formed
  std::string_view expected;  // without the enclosing quotes
};

const Case kCases[] = {
    {"empty", "", ""},
    {"plain ascii", "https://app.example/a?b=c#d", "https://app.example/a?b=c#d"},
    {"space stays", "a b", "a b"},
    {"nul", "a\0b"sv, "a\\0b"},
    {"nul at the end", "a\0"sv, "a\\0"},
    {"nul before a digit is not octal", "\0007"sv /* NUL, then 7 */, "\\u{0}7"},
    {"two nuls", "\0\0"sv, "\\0\\0"},
    {"tab", "a\tb", "a\\tb"},
    {"line feed", "a\nb", "a\\nb"},
    {"carriage return", "a\r\nb", "a\\r\\nb"},
    {"double quote", "say \"hi\"", "say \\\"hi\\\""},
    {"backslash", "C:\\dir\\", "C:\\\\dir\\\\"},
    {"backslash before a quote", "\\\"", "\\\\\\\""},
    {"single quote stays", "it's", "it's"},
    {"other control characters", "\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
    {"c1 control", "\u0085", "\\u{85}"},
    {"combining acute", "e\u0301", "e\\u{301}"},
    {"zero width non-joiner", "\u200c", "\\u{200c}"},
    {"zero width joiner (format)", "\u200d", "\\u{200d}"},
    {"byte order mark (format)", "\ufeff", "\\u{feff}"},
    {"right-to-left mark (format)", "\u200f", "\\u{200f}"},
    {"private use", "\ue000", "\\u{e000}"},
    {"astral private use", "\U000F0000", "\\u{f0000}"},
    {"unassigned", "\u0378", "\\u{378}"},
    {"noncharacter", "\uffff", "\\u{ffff}"},
    {"line separator", "\u2028", "\\u{2028}"},
    {"paragraph separator", "\u2029", "\\u{2029}"},
    {"no-break space", "\u00a0", "\\u{a0}"},
    {"ideographic space", "\u3000", "\\u{3000}"},
    {"persian letters stay", "سلام", "سلام"},
    {"zwnj inside persian", "می\u200cخواهم", "می\\u{200c}خواهم"},
    {"persian kasra extends", "اوروِلین", "اورو\\u{650}لین"},
    {"emoji stays", "\U0001F600", "\U0001F600"},
    {"variation selector extends", "\u2764\ufe0f", "\u2764\\u{fe0f}"},
    {"replacement character stays", "\ufffd", "\ufffd"},
    // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subsequence.
    {"lone continuation byte", "a\x80z", "a\ufffdz"},
    {"truncated sequence", "a\xe2\x82", "a\ufffd"},
    {"invalid lead byte", "\xff", "\ufffd"},
    {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
    // A surrogate cannot be encoded in well-formed UTF-8: its three bytes are
    // ill-formed and each becomes U+FFFD, so Cs never reaches the output.
    {"encoded surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
};

TEST(QuotedLiteral, TableOfCharacterClasses) {
  for (const Case& c : kCases) {
    EXPECT_EQ(quoted_literal(c.text), "\"" + std::string(c.expected) + "\"") << c.name;
  }
}

TEST(QuotedLiteral, OutputIsWellFormedAndOneLine) {
  // Every code point from U+0000 to U+10FFFF (surrogates excepted) in one
  // text: the result must hold no raw control, separator or quote that could
  // end or break the literal.
  std::string text;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buffer[4];
    size_t n = 0;
    if (c < 0x80) {
      buffer[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      buffer[n++] = static_cast<char>(0xC0 | (c >> 6));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buffer[n++] = static_cast<char>(0xE0 | (c >> 12));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buffer[n++] = static_cast<char>(0xF0 | (c >> 18));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buffer[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    text.append(buffer, n);
  }
  const std::string quoted = quoted_literal(text);
  ASSERT_GE(quoted.size(), 2u);
  EXPECT_EQ(quoted.front(), '"');
  EXPECT_EQ(quoted.back(), '"');
  const std::string_view body(quoted.data() + 1, quoted.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const auto byte = static_cast<unsigned char>(body[i]);
    ASSERT_GE(byte, 0x20) << "raw control byte at " << i;
    ASSERT_NE(byte, 0x7f) << "raw DEL at " << i;
    if (body[i] == '\\') {
      ++i;  // the escaped character
      continue;
    }
    ASSERT_NE(body[i], '"') << "unescaped quote at " << i;
  }
  // Raw U+2028, U+2029 and C1 controls (UTF-8 C2 80..C2 9F) are absent too.
  EXPECT_EQ(body.find("\u2028"), std::string_view::npos);
  EXPECT_EQ(body.find("\u2029"), std::string_view::npos);
  for (unsigned char c1 = 0x80; c1 <= 0x9f; ++c1) {
    const char pair[] = {'\xc2', static_cast<char>(c1), '\0'};
    EXPECT_EQ(body.find(pair), std::string_view::npos) << "raw C1 control " << int(c1);
  }
}

}  // namespace
}  // namespace tovek::shell
