// The fuzz properties are only as good as the rules they restate: these
// cases pin those rules down and show that each check refuses a wrong answer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch_properties.h"
#include "shell_properties.h"
#include "signin_properties.h"
#include "utf8_reference.h"

namespace tovek::fuzzing {
namespace {

// Pins down, with fixed inputs, the rules that the fuzz checks rely on: UTF-8 decoding, sign-in
// records and replies, base64, literals, number rounding and argument reading. Functions named
// reference_* return the right answer for an input. Those ending in _problem judge a given answer
// and return a text, empty when the answer is accepted, so EXPECT_EQ with "" means accepted and
// EXPECT_NE means refused. The tests share no state, and the random ones use fixed seeds, so a
// failure repeats.
TEST(FuzzReferences, Utf8DecodingReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string_view bytes;
    std::u32string_view text;
    bool well_formed;
  };
  // The number of replacements depends on how far a sequence stays valid. E2 80 is a good start of
  // a three-byte character, so it becomes one U+FFFD. After ED only 80 to 9F may follow, so A0
  // already breaks the sequence and ED, A0 and 80 are replaced one by one.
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
  // One character for each multi-byte length: two bytes for U+00E9, three for U+2028, four for
  // U+10FFFF, the highest code point.
  EXPECT_EQ(encode_utf8(U"\u00e9\u2028\U0010FFFF"), "\xc3\xa9\xe2\x80\xa8\xf4\x8f\xbf\xbf");
}

TEST(FuzzReferences, RecordRulesOnTheDocumentTree) {
  using signin::fuzzing::reference_record;
  // Sixteen characters are long enough for a token; the five of "short" below are not.
  const std::string token = "abcdefghijklmnop";
  const auto object = reference_record(R"({"updated_at":-3,"x":{"v":2,"v":3},"refresh_token":")" +
                                       token + R"(","user_id":"u_1","v":1})");
  // Members may come in any order and unknown ones such as "x" are let through, even with a name
  // repeated inside them. A repeat at the top level is refused, as the first refused text shows.
  ASSERT_TRUE(object);
  EXPECT_EQ(object->user_id, "u_1");
  EXPECT_EQ(object->refresh_token, token);
  EXPECT_EQ(object->updated_at, -3);
  const auto array = reference_record(R"([1,"u",")" + token + R"("])");
  ASSERT_TRUE(array);
  // The array form goes by position: version, user id, token, then an optional time, which reads
  // as 0 when left out.
  EXPECT_EQ(array->updated_at, 0);

  // Each text breaks one rule: "v" repeated, even with the same value; a version other than 1;
  // 1.0, which is no integer; a fractional time; a time one past the largest int64_t; a token too
  // short; a character not allowed in a user id; an array with five elements; a NUL after the
  // document, kept by the explicit length 3; and a document that is neither object nor array.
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
  // Two leading slashes start a URL that keeps only the scheme, so the next segment is read as a
  // host and the path leaves the origin.
  EXPECT_NE(next_path_problem("//evil.example/"), "");
  // Only a browser's reading shows these: the tab goes, the backslash is a slash.
  EXPECT_NE(next_path_problem("/\t/evil.example/"), "");
  EXPECT_NE(next_path_problem("/\\evil.example/"), "");
}

TEST(FuzzReferences, PercentEncodingMustBeUnreservedOrUpperCaseHex) {
  using signin::fuzzing::percent_encoding_problem;
  // The slash is encoded too, as in a single component, while the tilde is unreserved and must
  // stay as it is.
  EXPECT_EQ(percent_encoding_problem("a b/~", "a%20b%2F~"), "");
  EXPECT_NE(percent_encoding_problem("a", "%61"), "");  // unreserved byte encoded
  EXPECT_NE(percent_encoding_problem("/", "%2f"), "");  // lower-case hex
  EXPECT_NE(percent_encoding_problem(" ", " "), "");    // raw reserved byte
  EXPECT_NE(percent_encoding_problem("/", "%2"), "");   // cut short
  // "a" is well formed by itself; only decoding it and comparing with the whole input shows the
  // loss.
  EXPECT_NE(percent_encoding_problem("ab", "a"), "");   // lost a byte
}

TEST(FuzzReferences, ReplyTable) {
  using signin::NetError;
  using signin::Reply;
  using signin::fuzzing::reply_problem;
  const auto value = nlohmann::json::object();
  // Wraps an error in the same expected type that a parsed value converts to, so both outcomes can
  // be handed to reply_problem.
  const auto error = [](NetError e) {
    return std::expected<nlohmann::json, NetError>(std::unexpected(e));
  };
  // Status 401 must give Refused although its body is valid JSON: the status decides before the
  // body does.
  const Reply refused{401, "{}", signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(refused, error(NetError::Refused)), "");
  EXPECT_NE(reply_problem(refused, value), "");
  EXPECT_NE(reply_problem(refused, error(NetError::Unavailable)), "");
  const Reply ok{200, "{}", signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(ok, value), "");
  EXPECT_NE(reply_problem(ok, nlohmann::json::array()), "");
  EXPECT_NE(reply_problem(ok, error(NetError::BadReply)), "");
  // The length 4 keeps the NUL and the x after it. A reader that stopped at the NUL would see a
  // valid "{}", so this shows that the whole body counts.
  const Reply trailing_nul{200, std::string("{}\0x", 4), signin::BodyEnd::Complete};
  EXPECT_EQ(reply_problem(trailing_nul, error(NetError::BadReply)), "");
  EXPECT_NE(reply_problem(trailing_nul, value), "");
  // The bytes that arrived happen to parse, but the body did not end properly, so they must not
  // pass as a value.
  const Reply cut{200, "{}", signin::BodyEnd::TimedOut};
  EXPECT_NE(reply_problem(cut, value), "");
  // The status is in the first two bytes, low byte first: 0x93 is 147, plus 1 * 256, gives 403.
  // The explicit length 7 keeps the zero bytes from ending the string.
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
  // Text that is not one whole number gives 0, and so does a number out of range: it is not
  // clamped to the nearest limit. The range is lopsided, so 9223372036854775808 fails while the
  // same digits with a minus sign are exactly kMin. Surrounding white space is dropped, the
  // no-break space U+00A0 included.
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
  // White space is skipped wherever it stands, and the first '=' ends the data, so the "!!" after
  // it is never judged. Before an '=' a foreign character refuses the whole text, as the '*' below
  // does.
  EXPECT_EQ(reference_base64("SGVs bG8\r\n\t=!!"), bytes("Hello"));
  EXPECT_EQ(reference_base64("QUJDR"), bytes("ABC"));  // the leftover six bits dropped
  // Padding alone decodes to no bytes, which is a valid empty result and not a refusal.
  EXPECT_EQ(reference_base64("="), bytes(""));
  EXPECT_EQ(reference_base64("SGVsbG8*"), std::nullopt);
  EXPECT_EQ(reference_base64("SGVs-G8"), std::nullopt);  // the URL-safe alphabet is not this one
  EXPECT_EQ(shell::fuzzing::encode_base64_lines("Hello"), "SGVsbG8=");
  // 57 bytes are 19 groups of three and make 19 * 4 = 76 characters, a full line. No line break
  // follows the last line, or the size would be 78.
  EXPECT_EQ(shell::fuzzing::encode_base64_lines(std::string(57, 'a')).size(), 76u);
  const std::string two_lines = shell::fuzzing::encode_base64_lines(std::string(58, 'a'));
  EXPECT_EQ(two_lines.substr(76, 2), "\r\n");
  // The 58th byte falls on a second line, which starts at 78, after 76 characters and the two of
  // the line break. A lone 'a' encodes to "YQ==".
  EXPECT_EQ(two_lines.substr(78), "YQ==");
}

TEST(FuzzReferences, ScriptLiteralMustStayInsideTheScript) {
  using shell::fuzzing::script_literal_problem;
  // The angle brackets must be escaped, since a raw "</" inside a script element can end it. The
  // literal still has to read back to the input.
  EXPECT_EQ(script_literal_problem("</a>", R"("\u003c/a\u003e")"), "");
  EXPECT_EQ(script_literal_problem("x\xff", R"("x\ufffd")"), "");
  EXPECT_NE(script_literal_problem("</a>", R"("</a>")"), "");
  // JSON allows a raw U+2028 in a string, but older JavaScript engines take it as a line end, so
  // being valid JSON is not enough here.
  EXPECT_NE(script_literal_problem("\u2028", "\"\u2028\""), "");
  EXPECT_NE(script_literal_problem("a", R"("b")"), "");
  // Good JavaScript, but the literal must also be JSON, which knows double quotes only.
  EXPECT_NE(script_literal_problem("a", "'a'"), "");
  EXPECT_NE(script_literal_problem("\x01", "\"\x01\""), "");  // not JSON
}

TEST(FuzzReferences, QuotedLiteralReadsOnlyThePromisedEscapes) {
  using shell::fuzzing::quoted_literal_problem;
  EXPECT_EQ(quoted_literal_problem(std::string("\0a\t\"\\", 5), R"("\0a\t\"\\")"), "");
  // Before a digit, NUL needs the braced form, because \0 followed by 1 would read as the octal
  // escape \01. The C++ input is split in two pieces for the same reason.
  EXPECT_EQ(quoted_literal_problem(std::string("\0"
                                               "1",
                                               2),
                                   R"("\u{0}1")"),
            "");
  // Printable characters beyond ASCII may stand raw; the line separator may not.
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
  // The grammar is right here, so only the comparison of the value can refuse it.
  EXPECT_NE(quoted_literal_problem("a", R"("b")"), "");
}

TEST(FuzzReferences, WholeNumbersRoundToTheNearestDoubleTiesToEven) {
  using shell::fuzzing::reference_double;
  // From 2^53 on, neighbouring doubles are 2 apart, so each odd number is a tie. 2^53 + 1 lies
  // between 2^53 and 2^53 + 2 and goes down; 2^53 + 3 lies between 2^53 + 2 and 2^53 + 4 and goes
  // up, each time to the even significand.
  const uint64_t two53 = uint64_t{1} << 53;
  EXPECT_EQ(reference_double(two53 + 1, false), 9007199254740992.0);  // tie: down to even
  EXPECT_EQ(reference_double(two53 + 3, false), 9007199254740996.0);  // tie: up to even
  EXPECT_EQ(reference_double(std::numeric_limits<uint64_t>::max(), false), 18446744073709551616.0);
  EXPECT_EQ(reference_double(uint64_t{1} << 63, true), -9223372036854775808.0);
  // Compared as bits, because 0.0 == -0.0 holds and would hide a lost sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(reference_double(0, true)), std::bit_cast<uint64_t>(-0.0));
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    // The random shift of 0 to 63 bits spreads the numbers over all magnitudes. Without it nearly
    // all would be close to 2^64 and small, exactly held ones would hardly occur.
    const uint64_t n = random() >> (random() % 64);
    ASSERT_EQ(reference_double(n, false), static_cast<double>(n)) << n;
  }
}

TEST(FuzzReferences, DoublesRoundToTheNearestFloatTiesToEven) {
  using shell::fuzzing::reference_float;
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  struct Case {
    double value;
    float want;
  };
  // The cases sit on a tie or one double beside it. The largest float is 2^128 - 2^104, so 2^128 -
  // 2^103 is halfway to 2^128 and goes to infinity. Doubles there are 2^75 apart, so taking 2^75
  // off gives the next one down, which must still round to the largest float.
  const Case cases[] = {
      {1.0 + std::ldexp(1.0, -24), 1.0f},  // tie: down to even
      {1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -52), 1.0f + std::ldexp(1.0f, -23)},
      {std::ldexp(1.0, 128) - std::ldexp(1.0, 103), inf},  // halfway past the largest float
      {std::ldexp(1.0, 128) - std::ldexp(1.0, 103) - std::ldexp(1.0, 75), max},
      {-1e300, -inf},
      {std::ldexp(1.0, -150), 0.0f},  // half the least subnormal: down to zero
      {std::ldexp(1.0, -150) + std::ldexp(1.0, -200), std::ldexp(1.0f, -149)},
      {3 * std::ldexp(1.0, -150), std::ldexp(1.0f, -148)},  // 1.5 steps: up to even
      {std::numeric_limits<double>::denorm_min(), 0.0f},
      {0.1, 0.1f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<uint32_t>(reference_float(c.value)), std::bit_cast<uint32_t>(c.want))
        << c.value;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(reference_float(-0.0)), std::bit_cast<uint32_t>(-0.0f));
  // The hardware's conversion rounds the same way; every exponent is tried.
  std::mt19937_64 random(11);
  for (int i = 0; i < 200000; ++i) {
    // Random bits, not random values, so that tiny, huge and subnormal numbers of both signs turn
    // up.
    const double value = std::bit_cast<double>(random());
    // A NaN has many bit patterns, so comparing bits would not be a fair test for it.
    if (std::isnan(value)) continue;
    ASSERT_EQ(std::bit_cast<uint32_t>(reference_float(value)),
              std::bit_cast<uint32_t>(static_cast<float>(value)))
        << value;
  }
}

TEST(FuzzReferences, CountsInDoublesAreWholeAndBelowTwoToTheSixtyFour) {
  using shell::fuzzing::reference_count_of_double;
  struct Case {
    double value;
    std::optional<uint64_t> want;
  };
  // Just below 2^64 doubles are 2048 apart, so the largest is 2^64 - 2048 = 18446744073709549568.
  // 4503599627370495.5 is 2^52 - 0.5, the largest double that still has a fraction. Negative zero
  // counts as 0, while -1 is refused.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1e3, 1000},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, std::nullopt},
      {4503599627370495.5, std::nullopt},
      {0.5, std::nullopt},
      {std::numeric_limits<double>::denorm_min(), std::nullopt},
      {-1.0, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reference_count_of_double(c.value), c.want) << c.value;
}

TEST(FuzzReferences, ArgumentRulesAndTheirCheckRefuseWrongReadings) {
  using shell::fuzzing::Reader;
  using shell::fuzzing::Reading;
  using shell::fuzzing::reading_problem;
  using shell::fuzzing::reference_reading;
  const auto body = [](std::string_view json) {
    return framework::Body(nlohmann::json::parse(json));
  };
  // When a member is repeated the last one wins: "a" is the text "x", not the number 1.
  EXPECT_EQ(reference_reading(body(R"({"a":1,"a":"x"})"), "c", "a", Reader::text),
            Reading::of(std::string("x")));
  EXPECT_EQ(reference_reading(body(R"({"a":null})"), "c", "a", Reader::text),
            Reading::error(R"(command c: missing argument "a")"));
  // The same null that is a missing argument for a required reader is an absent value for an
  // optional one.
  EXPECT_EQ(reference_reading(body(R"({"a":null})"), "c", "a", Reader::optional_f64),
            Reading::absent());
  // Written without a fraction, -0 is parsed as an integer and loses its sign, so the result is
  // positive zero.
  EXPECT_EQ(reference_reading(body(R"({"a":-0})"), "c", "a", Reader::optional_f64),
            Reading::of(0.0));
  EXPECT_EQ(reference_reading(body(R"({"a":-0.0})"), "c", "a", Reader::optional_count),
            Reading::of(uint64_t{0}));
  EXPECT_EQ(reference_reading(body(R"({"a":-1})"), "c", "a", Reader::optional_count),
            Reading::error(R"(command c: argument "a" must be a whole number from 0 to )"
                           "18446744073709551615"));
  EXPECT_EQ(reference_reading(body(R"({"a":true})"), "c", "a", Reader::optional_f32),
            Reading::error(R"(command c: argument "a" must be a number)"));
  // Even an optional reader reports an error for a raw bytes body; it does not treat the argument
  // as absent.
  EXPECT_EQ(reference_reading(framework::Bytes{1}, "c", "a", Reader::optional_text),
            Reading::error(R"(command c: argument "a" cannot be read from a raw bytes body)"));

  const Reading missing = Reading::error(R"(command c: missing argument "a")");
  EXPECT_EQ(reading_problem(missing, missing, "c", "a"), "");
  EXPECT_EQ(reading_problem(Reading::of(-0.0), Reading::of(-0.0), "c", "a"), "");
  // Zeros of different sign compare equal as numbers, so the check has to tell them apart by their
  // bits.
  EXPECT_NE(reading_problem(Reading::of(0.0), Reading::of(-0.0), "c", "a"), "");
  EXPECT_NE(reading_problem(Reading::of(1.0f), Reading::of(1.0), "c", "a"), "");  // f32 bits
  // An absent argument and an empty text are different answers, and code that tests for presence
  // depends on it.
  EXPECT_NE(reading_problem(Reading::absent(), Reading::of(std::string()), "c", "a"), "");
  EXPECT_NE(reading_problem(Reading::of(std::string()), missing, "c", "a"), "");
  EXPECT_NE(reading_problem(missing, Reading::absent(), "c", "a"), "");
  // An error that does not name the command and the argument, even if the rules gave it.
  const Reading unnamed = Reading::error("missing argument");
  // Both readings agree, and the check still refuses them: agreement does not excuse an error text
  // that leaves out the names.
  EXPECT_NE(reading_problem(unnamed, unnamed, "c", "a"), "");
  // Both errors name the command and the argument, so only the differing reason can give this
  // away.
  EXPECT_NE(reading_problem(Reading::error(R"(command c: argument "a" must be a number)"), missing,
                            "c", "a"),
            "");
}

}  // namespace
}  // namespace tovek::fuzzing
