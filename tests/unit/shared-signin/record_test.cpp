// The shared record: its rules, its text and the strict reader. Tokens here
// are made up; assertions still never print a record's fields.
#include "record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "os.h"

namespace tovek::signin {
namespace {

// Holds a letter, a digit, an underscore and a hyphen, the kinds of character a user id may have;
// a full stop or a space is refused further down.
const std::string kUser = "user_01-A";
// At 23 characters it is clear of the lower length limit, so tests that use it depend on the
// character rule alone.
const std::string kToken = "abcDEF0123456789+-./=_~";  // every special byte of the set
// The shortest and longest tokens the reader takes. The refused cases use 15 and 4097, one step
// outside each limit.
const std::string kMin16 = std::string(16, 't');
const std::string kMax4096 = std::string(4096, 'T');

std::string obj(const std::string& members) {
  return "{" + members + "}";
}
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}
// The required members without braces and without updated_at. Callers add more by appending text
// that starts with a comma, then wrap the result with obj().
std::string base_members() {
  return "\"v\":1,\"user_id\":" + quoted(kUser) + ",\"refresh_token\":" + quoted(kToken);
}

// One text the reader must take, with the field values expected from it. The version has no field
// because it has to be 1 in every case.
struct Accepted {
  const char* name;
  std::string text;
  std::string user_id;
  std::string refresh_token;
  // 0 when the text carries no updated_at.
  int64_t updated_at;
};

// Failure messages name the case only, never the text that holds the token.
void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.name;
}

// The class adds nothing to the fixture; it gives the parameterized test and its instantiation a
// common name.
class RecordAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(RecordAccepted, ReadsAsTheRecord) {
  const Accepted& c = GetParam();
  auto r = parse_shared_record(c.text);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(r.has_value()) << "not accepted";
  EXPECT_EQ(r->v, 1);
  // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both strings when they
  // differ, and one of them may be a token.
  EXPECT_TRUE(r->user_id == c.user_id) << "user id differs";
  EXPECT_TRUE(r->refresh_token == c.refresh_token) << "refresh token differs";
  EXPECT_EQ(r->updated_at, c.updated_at);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RecordAccepted,
    ::testing::Values(
        Accepted{"ObjectInFieldOrder", obj(base_members() + ",\"updated_at\":1700000000123"), kUser,
                 kToken, 1700000000123},
        Accepted{"ObjectAnyOrderWithoutUpdatedAt",
                 obj("\"refresh_token\":" + quoted(kToken) + ",\"user_id\":" + quoted(kUser) +
                     ",\"v\":1"),
                 kUser, kToken, 0},
        Accepted{"ArrayOfThree", "[1," + quoted(kUser) + "," + quoted(kToken) + "]", kUser, kToken,
                 0},
        Accepted{"ArrayOfFour", "[1," + quoted(kUser) + "," + quoted(kToken) + ",-5]", kUser,
                 kToken, -5},
        Accepted{"ExtraKeyWithNestedValueSkipped",
                 obj(base_members() +
                     ",\"extra\":{\"a\":[1,2.5,{\"b\":null}],\"a\":true,\"c\":\"x\"},\"n\":null"),
                 kUser, kToken, 0},
        Accepted{"FollowedByLineFeed", obj(base_members()) + "\n", kUser, kToken, 0},
        Accepted{"JsonWhiteSpaceAround", " \t\r\n" + obj(base_members()) + " \t\r\n", kUser, kToken,
                 0},
        Accepted{"EscapedLettersDecoded",
                 obj("\"v\":1,\"user_id\":\"\\u0041b\",\"refresh_token\":" + quoted(kToken)), "Ab",
                 kToken, 0},
        Accepted{"UserIdOf64",
                 obj("\"v\":1,\"user_id\":" + quoted(std::string(64, 'u')) +
                     ",\"refresh_token\":" + quoted(kToken)),
                 std::string(64, 'u'), kToken, 0},
        Accepted{
            "TokenOf16",
            obj("\"v\":1,\"user_id\":" + quoted(kUser) + ",\"refresh_token\":" + quoted(kMin16)),
            kUser, kMin16, 0},
        Accepted{
            "TokenOf4096",
            obj("\"v\":1,\"user_id\":" + quoted(kUser) + ",\"refresh_token\":" + quoted(kMax4096)),
            kUser, kMax4096, 0},
        Accepted{"UpdatedAtLargest", obj(base_members() + ",\"updated_at\":9223372036854775807"),
                 kUser, kToken, INT64_MAX},
        Accepted{"UpdatedAtSmallest", obj(base_members() + ",\"updated_at\":-9223372036854775808"),
                 kUser, kToken, INT64_MIN},
        // JSON allows an escape of a lone surrogate; a skipped member is
        // skipped whatever it holds, in its value or its key.
        Accepted{"LoneSurrogatesInSkippedMembers",
                 obj(base_members() +
                     ",\"x\":\"\\ud800\",\"y\":[\"a\\udc00b\",{\"\\udbff\":\"\\ud800\\u0041\"}]"),
                 kUser, kToken, 0},
        Accepted{"KeysDifferingInTheirLoneSurrogate",
                 obj(base_members() + ",\"\\ud800\":1,\"\\ud801\":2,\"\\udc00\":3"), kUser, kToken,
                 0},
        Accepted{"SurrogatePairStaysOnePair",
                 obj(base_members() + ",\"\\ud83d\\ude00\":1,\"\\ud83d\":2"), kUser, kToken, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no expected reason, because the test only looks at whether a record came back.
struct Refused {
  const char* name;
  std::string text;
};

// GoogleTest finds this overload through the namespace of the type. Without it a failure would
// show a dump of the object's bytes instead of the case name.
void PrintTo(const Refused& c, std::ostream* os) {
  *os << c.name;
}

class RecordRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RecordRefused, ReadsAsNothing) {
  EXPECT_FALSE(parse_shared_record(GetParam().text).has_value());
}

// Each of these builders varies one member and keeps the others valid, so a refusal can only come
// from the member under test.
std::string with_user(const std::string& user) {
  return obj("\"v\":1,\"user_id\":" + quoted(user) + ",\"refresh_token\":" + quoted(kToken));
}
std::string with_token(const std::string& token) {
  return obj("\"v\":1,\"user_id\":" + quoted(kUser) + ",\"refresh_token\":" + quoted(token));
}
// The version is pasted in as raw JSON, not quoted, so a case can try "1.0", "true" or a string
// with its own quotes.
std::string with_v(const std::string& v) {
  return obj("\"v\":" + v + ",\"user_id\":" + quoted(kUser) +
             ",\"refresh_token\":" + quoted(kToken));
}
// Takes raw JSON too, which allows numbers that no int64_t could hold.
std::string with_updated(const std::string& u) {
  return obj(base_members() + ",\"updated_at\":" + u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RecordRefused,
    ::testing::Values(
        Refused{"Empty", ""}, Refused{"OnlyWhiteSpace", " \n"}, Refused{"NotJson", "v=1"},
        Refused{"Null", "null"}, Refused{"Number", "1"}, Refused{"String", "\"x\""},
        Refused{"EmptyObject", "{}"}, Refused{"EmptyArray", "[]"},
        Refused{"FollowedByLetter", obj(base_members()) + "x"},
        Refused{"FollowedBySecondValue", obj(base_members()) + "{}"},
        Refused{"FollowedByFormFeed", obj(base_members()) + "\f"},
        Refused{"FollowedByNoBreakSpace", obj(base_members()) + "\xC2\xA0"},
        Refused{"FollowedByNul", obj(base_members()) + std::string(1, '\0')},
        Refused{"FollowedByNulAndMore", obj(base_members()) + std::string(1, '\0') + "junk"},
        Refused{"NulInsideString", with_user(std::string("ab\0c", 4))},
        Refused{"Comment", "/*c*/" + obj(base_members())},
        Refused{"Truncated", "{\"v\":1,\"user_id\":" + quoted(kUser)},
        Refused{"KeyTwice", obj(base_members() + ",\"v\":1")},
        Refused{"KeyTwiceThroughEscape", obj(base_members() + ",\"\\u0076\":1")},
        Refused{"UnknownKeyTwice", obj(base_members() + ",\"x\":1,\"x\":2")},
        Refused{"MissingV",
                obj("\"user_id\":" + quoted(kUser) + ",\"refresh_token\":" + quoted(kToken))},
        Refused{"MissingUserId", obj("\"v\":1,\"refresh_token\":" + quoted(kToken))},
        Refused{"MissingToken", obj("\"v\":1,\"user_id\":" + quoted(kUser))},
        Refused{"ArrayOfTwo", "[1," + quoted(kUser) + "]"},
        Refused{"ArrayOfFive", "[1," + quoted(kUser) + "," + quoted(kToken) + ",0,0]"},
        Refused{"ArrayElementObject", "[1,{}," + quoted(kToken) + "]"},
        Refused{"ArrayUpdatedAtNull", "[1," + quoted(kUser) + "," + quoted(kToken) + ",null]"},
        Refused{"VersionAsString", with_v("\"1\"")}, Refused{"VersionTwo", with_v("2")},
        Refused{"Version256", with_v("256")}, Refused{"VersionNegative", with_v("-1")},
        Refused{"VersionZero", with_v("0")}, Refused{"VersionMinusZero", with_v("-0")},
        Refused{"VersionFraction", with_v("1.0")}, Refused{"VersionExponent", with_v("1e0")},
        Refused{"VersionTrue", with_v("true")}, Refused{"UpdatedAtNull", with_updated("null")},
        Refused{"UpdatedAtFraction", with_updated("1.5")},
        Refused{"UpdatedAtString", with_updated("\"5\"")},
        Refused{"UpdatedAtAboveRange", with_updated("9223372036854775808")},
        Refused{"UpdatedAtBelowRange", with_updated("-9223372036854775809")},
        Refused{"UpdatedAtHuge", with_updated("184467440737095516160")},
        Refused{"UserIdEmpty", with_user("")},
        Refused{"UserIdOf65", with_user(std::string(65, 'u'))},
        Refused{"UserIdFullStop", with_user("a.b")}, Refused{"UserIdSpace", with_user("a b")},
        Refused{"UserIdNonAscii", with_user("us\xC3\xA9r")},
        Refused{"UserIdNumber", obj("\"v\":1,\"user_id\":7,\"refresh_token\":" + quoted(kToken))},
        Refused{"TokenOf15", with_token(std::string(15, 't'))},
        Refused{"TokenOf4097", with_token(std::string(4097, 't'))},
        Refused{"TokenSpace", with_token("abcdefgh ijklmnop")},
        Refused{"TokenNonAscii", with_token("abcdefgh\xC3\xA4ijklmnop")},
        Refused{"TokenEscapedControl", with_token("abcdefghijklmnop\\n")},
        Refused{"IllFormedUtf8InString", with_token("abcdefghijklmnop\xFF")},
        // Only JSON white space may come before the value.
        Refused{"ByteOrderMarkBefore", "\xEF\xBB\xBF" + obj(base_members())},
        Refused{"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF" + obj(base_members())},
        Refused{"LoneSurrogateKeyTwice", obj(base_members() + ",\"\\ud800\":1,\"\\uD800\":2")},
        Refused{"LoneSurrogateInUserId", with_user("ab\\ud800")},
        Refused{"LoneSurrogateInToken", with_token("abcdefghijklmnop\\udfff")},
        Refused{"SurrogateEscapeCutShort", obj(base_members() + ",\"x\":\"\\ud800\\u00\"")}),
    [](const auto& info) { return std::string(info.param.name); });

// Creating a record applies the same limits as reading one, so a bad id or token is stopped before
// it can be written.
TEST(SharedRecordCreate, RefusesWhatTheReaderRefuses) {
  struct Case {
    std::string user, token;
  };
  // Each pair breaks one rule in one field while the other field stays valid.
  const std::vector<Case> refused = {
      {"", kToken},          {std::string(65, 'u'), kToken},      {"a.b", kToken},
      {" user", kToken},     {kUser, std::string(15, 't')},       {kUser, std::string(4097, 't')},
      {kUser, kToken + " "}, {kUser, "abcdefgh\xC3\xA4ijklmnop"}, {kUser, ""}};
  for (size_t i = 0; i < refused.size(); ++i) {
    // The index identifies the case without printing its token.
    EXPECT_FALSE(SharedRecord::create(refused[i].user, refused[i].token).has_value())
        << "case " << i;
  }
}

TEST(SharedRecordCreate, AcceptsTheLimitsAndStampsNow) {
  // Read before any record is made. With the second reading in the loop it encloses each time
  // stamp, as long as the clock isn't set back in between.
  const int64_t before = now_ms();
  // Covers a 64-character id with the shortest token, a one-character id with the longest, and an
  // ordinary pair.
  for (const auto& [user, token] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'u'), kMin16}, {"u", kMax4096}, {kUser, kToken}}) {
    auto r = SharedRecord::create(user, token);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->v, 1);
    EXPECT_TRUE(r->user_id == user && r->refresh_token == token) << "fields not taken as given";
    EXPECT_GE(r->updated_at, before);
    EXPECT_LE(r->updated_at, now_ms());
    EXPECT_TRUE(r->is_valid());
  }
}

TEST(SharedRecordText, ExactMemberOrderAndNoSpaces) {
  // The version isn't assigned, so the "v":1 in the expected text also checks its default.
  SharedRecord r;
  r.user_id = "u-1";
  r.refresh_token = "abcdefghijklmnop";
  r.updated_at = 1700000000123;
  EXPECT_EQ(
      r.to_json(),
      R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":1700000000123})");
  // Negative times are written with their sign, matching the reader, which accepts them.
  r.updated_at = -7;
  EXPECT_EQ(r.to_json(),
            R"({"v":1,"user_id":"u-1","refresh_token":"abcdefghijklmnop","updated_at":-7})");
}

TEST(SharedRecordText, WrittenTextReadsBackAsTheSameRecord) {
  // The longest token is used, so a size limit anywhere in writing or reading would show up.
  auto r = SharedRecord::create(kUser, kMax4096);
  ASSERT_TRUE(r.has_value());
  auto back = parse_shared_record(r->to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == *r) << "round trip changed the record";
}

// Writing does not validate. The quote, backslash and line feed are escaped so the text stays
// well-formed JSON, and the unset time appears as 0. Refusing such a record is left to the reader,
// which rejects both the characters of the id and the one-character token.
TEST(SharedRecordText, InvalidHandMadeRecordStillWritesJson) {
  SharedRecord r;
  r.user_id = "a\"b\\c\n";
  r.refresh_token = "x";
  EXPECT_EQ(r.to_json(), R"({"v":1,"user_id":"a\"b\\c\n","refresh_token":"x","updated_at":0})");
  EXPECT_FALSE(parse_shared_record(r.to_json()).has_value());
}

TEST(TokenText, CharacterRuleAlone) {
  // Empty text passes because no character breaks the rule. A record with an empty token is still
  // refused, by the length rule.
  EXPECT_TRUE(is_token_text(""));
  EXPECT_TRUE(is_token_text("AZaz09+-./=_~"));
  EXPECT_TRUE(is_token_text("x"));  // the length rule is separate
  for (const std::string& bad : std::vector<std::string>{" ", "a b", "a,b", "a\"", "%", "\xC3\xA4",
                                                         std::string(1, '\0'), "\t"}) {
    EXPECT_FALSE(is_token_text(bad)) << "byte value " << static_cast<int>(bad[0]);
  }
}

TEST(NowMs, ArithmeticAtAndAroundTheEpoch) {
  // The ticks between 1601 and 1970: 11,644,473,600 seconds at 10,000,000 ticks each.
  constexpr uint64_t kEpoch = 116444736000000000;
  struct Case {
    uint64_t ticks;
    int64_t ms;
  };
  // 10,000 ticks make a millisecond and the remainder is dropped, so 9,999 ticks past the epoch
  // still give 0. Times before the epoch give 0 too; a plain unsigned subtraction would wrap to a
  // huge number there. The largest input, less the epoch and divided by 10,000, fits easily in an
  // int64_t.
  const std::vector<Case> cases = {
      {0, 0},
      {kEpoch - 1, 0},
      {kEpoch, 0},
      {kEpoch + 1, 0},
      {kEpoch + 9'999, 0},
      {kEpoch + 10'000, 1},
      {kEpoch + 19'999'999, 1999},                           // 1.9999999 s: cut, not rounded
      {kEpoch + 17'040'672'000'000'000, 1'704'067'200'000},  // 2024-01-01T00:00:00Z
      {UINT64_MAX, 1'833'029'933'770'955},
  };
  for (const Case& c : cases) EXPECT_EQ(now_ms_from_ticks(c.ticks), c.ms) << "ticks " << c.ticks;
}

TEST(NowMs, FollowsTheSystemClock) {
  const auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The two clocks are read one after the other, so they may differ a little; one second is
  // allowed. Current times in milliseconds are far below 2^53, so the conversion to double loses
  // nothing.
  EXPECT_NEAR(static_cast<double>(now_ms()), static_cast<double>(system_ms), 1000.0);
}

}  // namespace
}  // namespace tovek::signin
