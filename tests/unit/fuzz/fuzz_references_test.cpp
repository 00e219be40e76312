// The fuzz properties are only as good as the rules they restate: these
// cases pin those rules down and show that each check refuses a wrong answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_properties.h"
#include "signin_properties.h"
#include "utf8_reference.h"

namespace tovek::fuzzing {
namespace {

TEST(FuzzReferences, Utf8DecodingReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string_view bytes;
    std::u32string_view text;
    bool well_formed;
  };
  const Case cases[] = {
      {"a\xc3\xa9", U"a\u00e9", true},
      {"\xf0\x9f\x98\x80", U"\U0001F600", true},
      {"\xe2\x80", U"\uFFFD", false},                            // cut short: one replacement
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD", false},            // a surrogate
      {"\xc0\xaf", U"\uFFFD\uFFFD", false},                      // overlong
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
      {"\xe2\x28\xa1", U"\uFFFD(\uFFFD", false},                 // the breaking byte is read afresh
  };
  for (const Case& c : cases) {
    const Utf8Decoded decoded = decode_utf8(c.bytes);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_EQ(decoded.well_formed, c.well_formed);
  }
  EXPECT_EQ(utf8_with_replacement("x\xff"), "x\xef\xbf\xbd");
  EXPECT_EQ(encode_utf8(U"\u00e9\u2028\U0010FFFF"), "\xc3\xa9\xe2\x80\xa8\xf4\x8f\xbf\xbf");
}

TEST(FuzzReferences, RecordRulesOnTheDocumentTree) {
  using signin::fuzzing::reference_record;
  const std::string token = "abcdefghijklmnop";
  const auto object = reference_record(R"({"updated_at":-3,"x":{"v":2,"v":3},"refresh_token":")" +
                                       token + R"(","user_id":"u_1","v":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->user_id, "u_1");
  EXPECT_EQ(object->refresh_token, token);
  EXPECT_EQ(object->updated_at, -3);
  const auto array = reference_record(R"([1,"u",")" + token + R"("])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->updated_at, 0);

  const std::string refused[] = {
      R"({"v":1,"v":1,"user_id":"u","refresh_token":")" + token + R"("})",
      R"({"v":2,"user_id":"u","refresh_token":")" + token + R"("})",
      R"({"v":1.0,"user_id":"u","refresh_token":")" + token + R"("})",
      R"({"v":1,"user_id":"u","refresh_token":")" + token + R"(","updated_at":1.5})",
      R"({"v":1,"user_id":"u","refresh_token":")" + token +
          R"(","updated_at":9223372036854775808})",
      R"({"v":1,"user_id":"u","refresh_token":"short"})",
      R"({"v":1,"user_id":"u!","refresh_token":")" + token + R"("})",
      R"([1,"u",")" + token + R"(",0,0])",
      std::string(R"([1,"u",")") + token + std::string("\"]\0", 3),
      R"("text")",
  };
  for (const std::string& text : refused) EXPECT_FALSE(reference_record(text)) << text;
}

TEST(FuzzReferences, NextPathMustStayOnThePanelOrigin) {
  using signin::fuzzing::next_path_problem;
  EXPECT_EQ(next_path_problem("/a/b?c#d"), "");
  EXPECT_NE(next_path_problem("a/b"), "");
  EXPECT_NE(next_path_problem("//evil.example/"), "");
  // Only a browser's reading shows these: the tab goes, the backslash is a slash.
  EXPECT_NE(next_path_problem("/\t/evil.example/"), "");
  EXPECT_NE(next_path_problem("/\\evil.example/"), "");
}

TEST(FuzzReferences, PercentEncodingMustBeUnreservedOrUpperCaseHex) {
  using signin::fuzzing::percent_encoding_problem;
  EXPECT_EQ(percent_encoding_problem("a b/~", "a%20b%2F~"), "");
  EXPECT_NE(percent_encoding_problem("a", "%61"), "");  // unreserved byte encoded
  EXPECT_NE(percent_encoding_problem("/", "%2f"), "");  // lower-case hex
  EXPECT_NE(percent_encoding_problem(" ", " "), "");    // raw reserved byte
  EXPECT_NE(percent_encoding_problem("/", "%2"), "");   // cut short
  EXPECT_NE(percent_encoding_problem("ab", "a"), "");   // lost a byte
}

TEST(FuzzReferences, ReplyTable) {
  using signin::NetError;
  using signin::Reply;
  using signin::fuzzing::reply_problem;
  const auto value = nlohmann::json::object();
  const auto error = [](NetError e) {
    return std::expected<nlohmann::json, NetError>(std::unexpected(e));
  };
  const Reply refused{401, "{}", signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(refused, error(NetError::Refused)), "");
  EXPECT_NE(reply_problem(refused, value), "");
  EXPECT_NE(reply_problem(refused, error(NetError::Unavailable)), "");
  const Reply ok{200, "{}", signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(ok, value), "");
  EXPECT_NE(reply_problem(ok, nlohmann::json::array()), "");
  EXPECT_NE(reply_problem(ok, error(NetError::BadReply)), "");
  const Reply trailing_nul{200, std::string("{}\0x", 4), signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(trailing_nul, error(NetError::BadReply)), "");
  EXPECT_NE(reply_problem(trailing_nul, value), "");
  const Reply cut{200, "{}", signin::BodyEnd::TimedOut};
  EXPECT_NE(reply_problem(cut, value), "");
  EXPECT_EQ(signin::fuzzing::reply_from_bytes(std::string("\x93\x01\x00\x00\x02{}", 7)).status,
            403);
}

TEST(FuzzReferences, MarkerRule) {
  using signin::fuzzing::reference_signed_out_at;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view text;
    int64_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {"\u00a0-7\n", -7},
      {"+9223372036854775807", kMax},
      {"9223372036854775808", 0},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", 0},
      {"\ufeff1", 0},  // a byte order mark is no white space
      {"1 2", 0},
      {"+", 0},
      {"+-1", 0},
      {"1\xff", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(reference_signed_out_at(c.text), c.value) << c.text;
}

TEST(FuzzReferences, Base64Rule) {
  using shell::fuzzing::reference_base64;
  const auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(reference_base64("SGVsbG8="), bytes("Hello"));
  EXPECT_EQ(reference_base64("SGVs bG8\r\n\t=!!"), bytes("Hello"));
  EXPECT_EQ(reference_base64("QUJDR"), bytes("ABC"));  // the leftover six bits dropped
  EXPECT_EQ(reference_base64("="), bytes(""));
  EXPECT_EQ(reference_base64("SGVsbG8*"), std::nullopt);
  EXPECT_EQ(reference_base64("SGVs-G8"), std::nullopt);  // the URL-safe alphabet is not this one
  EXPECT_EQ(shell::fuzzing::encode_base64_lines("Hello"), "SGVsbG8=");
  EXPECT_EQ(shell::fuzzing::encode_base64_lines(std::string(57, 'a')).size(), 76u);
  const std::string two_lines = shell::fuzzing::encode_base64_lines(std::string(58, 'a'));
  EXPECT_EQ(two_lines.substr(76, 2), "\r\n");
  EXPECT_EQ(two_lines.substr(78), "YQ==");
}

TEST(FuzzReferences, ScriptLiteralMustStayInsideTheScript) {
  using shell::fuzzing::script_literal_problem;
  EXPECT_EQ(script_literal_problem("</a>", R"("\u003c/a\u003e")"), "");
  EXPECT_EQ(script_literal_problem("x\xff", R"("x\ufffd")"), "");
  EXPECT_NE(script_literal_problem("</a>", R"("</a>")"), "");
  EXPECT_NE(script_literal_problem("\u2028", "\"\u2028\""), "");
  EXPECT_NE(script_literal_problem("a", R"("b")"), "");
  EXPECT_NE(script_literal_problem("a", "'a'"), "");
  EXPECT_NE(script_literal_problem("\x01", "\"\x01\""), "");  // not JSON
}

TEST(FuzzReferences, QuotedLiteralReadsOnlyThePromisedEscapes) {
  using shell::fuzzing::quoted_literal_problem;
  EXPECT_EQ(quoted_literal_problem(std::string("\0a\t\"\\", 5), R"("\0a\t\"\\")"), "");
  EXPECT_EQ(quoted_literal_problem(std::string("\0"
                                               "1",
                                               2),
                                   R"("\u{0}1")"),
            "");
  EXPECT_EQ(quoted_literal_problem("\U0001F600\u2028", "\"\U0001F600\\u{2028}\""), "");
  EXPECT_EQ(quoted_literal_problem("\xe2\x80", "\"\uFFFD\""), "");
  // Each literal reads back to its input, so only the grammar can refuse it.
  struct Wrong {
    std::string_view input;
    std::string_view literal;
  };
  const Wrong wrong[] = {
      {"\x01", R"("\01")"},      // octal
      {"a\"b", R"("a"b")"},      // quote inside
      {"A", R"("\x41")"},        // an escape not promised
      {"A", R"("\u{041}")"},     // leading zero
      {"\n", R"("\u{A}")"},      // upper-case hex
      {"A", R"("\u0041")"},      // not braced
      {"\x01", "\"\x01\""},      // raw control
      {"\u2029", "\"\u2029\""},  // raw separator
      {"x", "x"},                // no quotes
      {"", R"("\u{d800}")"},     // surrogate
      {"", R"("\u{110000}")"},   // beyond Unicode
      {"", R"("\")"},            // closing quote escaped
  };
  for (const Wrong& w : wrong) {
    EXPECT_NE(quoted_literal_problem(w.input, w.literal), "") << w.literal;
  }
  EXPECT_NE(quoted_literal_problem("a", R"("b")"), "");
}

}  // namespace
}  // namespace tovek::fuzzing
