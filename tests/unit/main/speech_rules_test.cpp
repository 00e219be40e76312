/*
 * Checks the rules that turn a speech request into values for the speech tool: the rate as a whole
 * number, the language without its region, the length limit and the test for blank text. Each is a
 * plain function from input to result, so the tests share no state.
 */
#include "speech_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tovek::shell {
namespace {

// The rate is held between 0.1 and 2, then 1 is subtracted and the rest multiplied by 100. Halves
// round away from zero: 1.125 gives 12.5 and so 13. As a float 0.995 lies slightly above its
// decimal value, so the result rounds to 0, written without a minus sign.
TEST(SpeechRate, ClampedScaledAndRoundedIn32BitFloat) {
  struct Case {
    std::optional<float> rate;
    std::string expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {std::nullopt, "0"}, {1.0f, "0"},      {0.5f, "-50"},  {1.5f, "50"},    {2.0f, "100"},
      {3.0f, "100"},       {inf, "100"},     {0.0f, "-90"},  {-1.0f, "-90"},  {0.1f, "-90"},
      {-inf, "-90"},       {1.125f, "13"},   {0.875f, "-13"}, {0.995f, "0"},  {1.005f, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speech_rate_value(c.rate), c.expected) << (c.rate ? *c.rate : -999.0f);
  }
  // 1e300 reaches the command as a 32-bit float: an infinity.
  EXPECT_EQ(speech_rate_value(static_cast<float>(1e300)), "100");
}

TEST(SpeechLanguage, PartBeforeTheFirstSeparator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fa-IR", "fa"}, {"en_US", "en"}, {"fa", "fa"}, {"", ""},
      {"-x", ""},      {"_x", ""},      {"zh-Hant-TW", "zh"},
  };
  for (const auto& [lang, expected] : cases) EXPECT_EQ(speech_language_value(lang), expected);
}

TEST(SpeechText, CutsAtFourHundredScalarValues) {
  std::string ascii401(401, 'a');
  EXPECT_EQ(cut_speech_text(ascii401), std::string(400, 'a'));
  std::string emoji400;
  for (int i = 0; i < 400; ++i) emoji400 += "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_EQ(cut_speech_text(emoji400), emoji400);
  std::string persian401;
  for (int i = 0; i < 401; ++i) persian401 += "س";
  // 400 letters of two bytes each: the limit counts characters, not bytes.
  EXPECT_EQ(cut_speech_text(persian401).size(), 800u);
  EXPECT_EQ(cut_speech_text("  hi  "), "  hi  ");
}

TEST(SpeechText, BlankMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE2\x80\xA8"));  // no-break space, line separator
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8C"));  // ZWNJ is not white space
}

}  // namespace
}  // namespace tovek::shell
