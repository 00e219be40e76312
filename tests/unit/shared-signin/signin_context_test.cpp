// The switch, the text rules it shares with the marker, the status words, the
// log line and the context's parts.
#include "signin_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "signin_dir.h"
#include "signin_log.h"

namespace tovek::signin {
namespace {

// Only a lone "0" left after trimming both ends turns the switch off. "00", "off" and "0 0" stay
// on because the whole trimmed text is compared, and an unset variable counts the same as an empty
// one: on.
TEST(SharedSigninSwitch, OffOnlyForATrimmedZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"0", false},
      {" 0 ", false},
      {"\t0\n", false},
      {"\xE2\x80\x83"
       "0\xC2\xA0",
       false},  // em space and no-break space are white space
      {"00", true},
      {"false", true},
      {"off", true},
      {"", true},
      {"   ", true},
      {"0 0", true},
      {"1", true},
      {"\xFF"
       "0",
       true},  // not UTF-8: on
      {"\xE2\x80\x8B"
       "0",
       true},  // zero width space is not white space
  };
  for (const Case& c : cases) {
    // "<unset>" keeps the missing value apart from the empty text in a failure message.
    EXPECT_EQ(shared_signin_enabled_for(c.value), c.on)
        << "[" << c.value.value_or("<unset>") << "]";
  }
}

TEST(SharedSigninSwitch, ReadFromTheEnvironmentAtEveryCall) {
  const char* old = std::getenv("TOVEK_SHARED_SIGNIN");
  // The text is copied before the first setenv, since the pointer from getenv may no longer be
  // valid once the variable changes.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TOVEK_SHARED_SIGNIN", " 0 ", 1);
  EXPECT_FALSE(shared_signin_enabled());
  ::setenv("TOVEK_SHARED_SIGNIN", "00", 1);
  // A different answer within the same process shows that the first result was not kept.
  EXPECT_TRUE(shared_signin_enabled());
  ::unsetenv("TOVEK_SHARED_SIGNIN");
  EXPECT_TRUE(shared_signin_enabled());
  // If the variable was unset at the start, the unsetenv above has already put that state back.
  if (saved) ::setenv("TOVEK_SHARED_SIGNIN", saved->c_str(), 1);
}

TEST(TextRules, TrimAndUtf8) {
  // Only the ends are cut; the space between x and y stays.
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fx y\xC2\x85\xE3\x80\x80"),
            "x y");  // NEL, ideographic space
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
  // The zero width space survives here just as it keeps the switch on, so both follow one
  // definition of white space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_TRUE(is_utf8("plain \xD8\xA7\xD9\x88 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_utf8("\xC3"));          // cut short
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
}

TEST(SigninStatusWords, FixedWordsAndOtherTexts) {
  EXPECT_EQ(SigninStatus::busy().word(), "busy");
  EXPECT_EQ(SigninStatus::refused().word(), "refused");
  EXPECT_EQ(SigninStatus::no_vault().word(), "no-vault");
  EXPECT_EQ(SigninStatus::other("bad-reply").word(), "bad-reply");
  EXPECT_EQ(SigninStatus::busy().kind(), SigninStatus::Kind::Busy);
  EXPECT_EQ(SigninStatus::no_vault().kind(), SigninStatus::Kind::NoVault);
  EXPECT_EQ(SigninStatus::other("x").kind(), SigninStatus::Kind::Other);
  // Equality looks at the kind as well as the word: both sides read "busy", yet a free text never
  // passes for the fixed status.
  EXPECT_NE(SigninStatus::busy(), SigninStatus::other("busy"));
}

TEST(SigninLog, LineFormat) {
  EXPECT_EQ(signin_log_line("forget: no record"), "[tovek-signin] forget: no record\n");
  EXPECT_EQ(signin_log_line(""), "[tovek-signin] \n");
}

TEST(SigninLog, OneWholeLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  // The captured text is compared as a whole, so a second line or a missing line feed would fail
  // too.
  signin_log("start: own sign-in (no-record)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tovek-signin] start: own sign-in (no-record)\n");
}

TEST(SigninContextParts, BuiltFromTheDirectoryRuleAndFixedValues) {
  const char* old = std::getenv("TOVEK_SIGNIN_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TOVEK_SIGNIN_DIR", "/some/where", 1);
  SigninContext ctx = make_signin_context();
  EXPECT_EQ(ctx.dir, "/some/where");
  // Both calls must run while the variable is still set, as the directory is worked out from the
  // environment.
  EXPECT_EQ(ctx.dir, signin_dir());
  EXPECT_EQ(ctx.vault.service, "ir.tovek.desktop.signin");
  EXPECT_EQ(ctx.vault.user, "shared");
  EXPECT_EQ(ctx.lock_timeout, std::chrono::seconds(3));
  EXPECT_EQ(ctx.client.origin(), http_client().origin());
  if (saved)
    ::setenv("TOVEK_SIGNIN_DIR", saved->c_str(), 1);
  else
    ::unsetenv("TOVEK_SIGNIN_DIR");
}

TEST(VaultText, Utf16LengthAndLimit) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA4"), 1u);          // one unit for two bytes
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // a surrogate pair
  // Bytes that are not UTF-8 have no length at all, which callers must keep apart from the 0 of an
  // empty text.
  EXPECT_EQ(utf16_length("\xFF"), std::nullopt);
  // The limit counts UTF-16 units, not bytes or characters: 640 emoji of two units each would fill
  // it.
  EXPECT_EQ(kVaultSecretMaxUnits, 1280u);
}

}  // namespace
}  // namespace tovek::signin
