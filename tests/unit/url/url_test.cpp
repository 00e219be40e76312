// What the web-platform-tests data cannot say: its inputs are JavaScript
// strings, so they never hold bytes that are not UTF-8, and its getters cannot
// tell a missing host from an empty one. Also the strict form of the domain
// step, which no browser test reaches.
#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace tovek::url {
namespace {

struct HrefCase {
  std::string input;
  std::optional<std::string> href;  // nullopt: parsing fails
};

class InvalidUtf8 : public ::testing::TestWithParam<HrefCase> {};

// Each maximal ill-formed subsequence becomes one U+FFFD (%EF%BF%BD), as the
// Encoding Standard's UTF-8 decoder makes it; a host that holds one fails.
TEST_P(InvalidUtf8, BecomesReplacementCharacter) {
  const auto url = parse(GetParam().input);
  if (!GetParam().href) {
    EXPECT_FALSE(url.has_value()) << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), *GetParam().href);
}

constexpr char kFffd[] = "%EF%BF%BD";

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidUtf8,
    ::testing::Values(
        // A stray continuation byte, a lone lead byte, a cut-off sequence.
        HrefCase{"https://h/\x80", std::string("https://h/") + kFffd},
        HrefCase{"https://h/a\xFFz", std::string("https://h/a") + kFffd + "z"},
        HrefCase{"https://h/\xE2\x82", std::string("https://h/") + kFffd},
        HrefCase{"https://h/\xE2\x82x", std::string("https://h/") + kFffd + "x"},
        // Overlong form, encoded surrogate, past U+10FFFF: one per byte.
        HrefCase{"https://h/\xC0\xAF", std::string("https://h/") + kFffd + kFffd},
        HrefCase{"https://h/\xED\xA0\x80", std::string("https://h/") + kFffd + kFffd + kFffd},
        HrefCase{"https://h/\xF4\x90\x80\x80",
                 std::string("https://h/") + kFffd + kFffd + kFffd + kFffd},
        // Well-formed four-byte UTF-8 next to a bad byte is kept whole.
        HrefCase{"https://h/\xF0\x9F\x98\x80\xFF", std::string("https://h/%F0%9F%98%80") + kFffd},
        // Query, fragment, userinfo and opaque paths get the same treatment.
        HrefCase{"https://h/?\xFE#\xFE", std::string("https://h/?") + kFffd + "#" + kFffd},
        HrefCase{"https://u\xFF:p@h/", std::string("https://u") + kFffd + ":p@h/"},
        HrefCase{"sc:\xFF", std::string("sc:") + kFffd},
        // An opaque host keeps it percent-encoded; a domain cannot hold it.
        HrefCase{"sc://ex\xFF/", std::string("sc://ex") + kFffd + "/"},
        HrefCase{"https://ex\xFF.org/", std::nullopt},
        // Percent-decoding a domain to bytes that are not UTF-8 fails too.
        HrefCase{"https://ex%FF.org/", std::nullopt},
        // Tab and newline removal and trimming work around bad bytes.
        HrefCase{" \thttps://h/\xFF\n\x01", std::string("https://h/") + kFffd}));

struct HostCase {
  std::string input;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  bool opaque_path;
};

class HostAndPort : public ::testing::TestWithParam<HostCase> {};

// host() tells "no host" (nullopt) from the empty host (""), which the
// hostname getter writes the same way.
TEST_P(HostAndPort, RecordFields) {
  const auto url = parse(GetParam().input);
  ASSERT_TRUE(url.has_value()) << GetParam().input;
  EXPECT_EQ(url->host(), GetParam().host);
  EXPECT_EQ(url->port(), GetParam().port);
  EXPECT_EQ(url->has_opaque_path(), GetParam().opaque_path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostAndPort,
    ::testing::Values(HostCase{"sc:x", std::nullopt, std::nullopt, true},
                      HostCase{"sc:/x", std::nullopt, std::nullopt, false},
                      HostCase{"sc:///x", "", std::nullopt, false},
                      HostCase{"sc://", "", std::nullopt, false},
                      HostCase{"file:///x", "", std::nullopt, false},
                      HostCase{"file://LocalHost/x", "", std::nullopt, false},
                      HostCase{"https://EXAMPLE.org:443/", "example.org", std::nullopt, false},
                      HostCase{"https://example.org:0/", "example.org", 0, false},
                      HostCase{"wss://example.org:80/", "example.org", 80, false},
                      HostCase{"sc://h:443/", "h", 443, false},
                      HostCase{"https://0x7F.1:65535/", "127.0.0.1", 65535, false},
                      HostCase{"https://[0:0::1]/", "[::1]", std::nullopt, false}));

struct DomainCase {
  std::string domain;
  std::optional<std::string> lenient;
  std::optional<std::string> strict;
};

class DomainToAscii : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainToAscii, LenientAndStrict) {
  EXPECT_EQ(domain_to_ascii(GetParam().domain, false), GetParam().lenient) << GetParam().domain;
  EXPECT_EQ(domain_to_ascii(GetParam().domain, true), GetParam().strict) << GetParam().domain;
}

const std::string kLabel63(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, DomainToAscii,
    ::testing::Values(DomainCase{"Example.COM", "example.com", "example.com"},
                      DomainCase{"B\xC3\xBC"
                                 "cher.de",
                                 "xn--bcher-kva.de", "xn--bcher-kva.de"},
                      // STD3 rules: only letters, digits and hyphens in strict mode.
                      DomainCase{"a_b.example", "a_b.example", std::nullopt},
                      // CheckHyphens: leading, trailing, third-and-fourth position.
                      DomainCase{"-x.example", "-x.example", std::nullopt},
                      DomainCase{"x-.example", "x-.example", std::nullopt},
                      DomainCase{"ab--c.example", "ab--c.example", std::nullopt},
                      // VerifyDnsLength: empty labels and labels past 63 octets.
                      DomainCase{"a..example", "a..example", std::nullopt},
                      DomainCase{kLabel63 + ".example", kLabel63 + ".example",
                                 kLabel63 + ".example"},
                      DomainCase{kLabel63 + "a.example", kLabel63 + "a.example", std::nullopt},
                      // An ASCII domain is only lowercased when lenient, Punycode or not.
                      DomainCase{"XN--a.example", "xn--a.example", std::nullopt},
                      // Forbidden domain code points and the empty result fail either way.
                      DomainCase{"a%b.example", std::nullopt, std::nullopt},
                      DomainCase{"", std::nullopt, std::nullopt},
                      DomainCase{"\xFF.example", std::nullopt, std::nullopt}));

// The mapping table is newer than ICU's own: these code points changed status
// after Unicode 15.0 and must come out as the newer table says.
TEST(DomainToAscii, FollowsTheNewerMappingTable) {
  // U+10A0 GEORGIAN CAPITAL LETTER AN maps to U+2D00, its small letter.
  EXPECT_EQ(domain_to_ascii("\xE1\x82\xA0.example"), domain_to_ascii("\xE2\xB4\x80.example"));
  ASSERT_TRUE(domain_to_ascii("\xE2\xB4\x80.example").has_value());
  // U+2132 TURNED CAPITAL F maps to U+214E.
  EXPECT_EQ(domain_to_ascii("\xE2\x84\xB2.example"), domain_to_ascii("\xE2\x85\x8E.example"));
  // U+115F HANGUL CHOSEONG FILLER and U+FFA0 HALFWIDTH HANGUL FILLER are ignored.
  EXPECT_EQ(domain_to_ascii("b\xE1\x85\x9F\xC3\xBC"
                            "cher.de"),
            "xn--bcher-kva.de");
  EXPECT_EQ(domain_to_ascii("b\xEF\xBE\xA0\xC3\xBC"
                            "cher.de"),
            "xn--bcher-kva.de");
}

// Long hosts are converted in groups of labels; the result must be what the
// same labels give in a short host. Only the bidi rule looks past a label: it
// holds for every label once any label holds right-to-left text, wherever in
// the host the two stand.
struct LongHostCase {
  std::string label;  // repeated 5000 times, each followed by a dot
  std::string last;   // the host's last label
  bool valid;         // whether "label.last" converts
};

class LongHost : public ::testing::TestWithParam<LongHostCase> {};

TEST_P(LongHost, ConvertsAsTheSameLabelsInAShortHost) {
  const LongHostCase& c = GetParam();
  const auto short_ascii = domain_to_ascii(c.label + "." + c.last, false);
  ASSERT_EQ(short_ascii.has_value(), c.valid) << c.label << "." << c.last;
  std::string domain;
  std::string expected;
  const std::string label_ascii =
      short_ascii ? short_ascii->substr(0, short_ascii->rfind('.')) : "";
  for (int i = 0; i < 5000; ++i) {
    domain += c.label + ".";
    expected += label_ascii + ".";
  }
  domain += c.last;
  expected += short_ascii ? short_ascii->substr(short_ascii->rfind('.') + 1) : "";
  const auto long_ascii = domain_to_ascii(domain, false);
  if (!c.valid) {
    EXPECT_EQ(long_ascii, std::nullopt);
  } else {
    EXPECT_EQ(long_ascii, expected);
  }
}

const std::string kAlef = "\xD7\x90";        // U+05D0, right to left
const std::string kArabicAlef = "\xD8\xA7";  // U+0627, right to left
const std::string kEAcute = "\xC3\xA9";      // U+00E9

INSTANTIATE_TEST_SUITE_P(
    Table, LongHost,
    ::testing::Values(LongHostCase{kEAcute, "example", true},
                      LongHostCase{kEAcute, kArabicAlef, true},
                      LongHostCase{"\xC3\x9F", kEAcute, true},  // U+00DF, not mapped to "ss"
                      LongHostCase{"", kEAcute, true},          // empty labels
                      LongHostCase{kEAcute, "", true},          // a trailing dot
                      // A digit first breaks the bidi rule, which holds only in
                      // a host with right-to-left text, before or after it.
                      LongHostCase{"1a", kEAcute, true}, LongHostCase{"1a", kArabicAlef, false},
                      LongHostCase{kAlef, "1" + kEAcute, false},
                      LongHostCase{"xn--mgb", "1" + kEAcute, false},  // Punycode of U+0627
                      LongHostCase{"xn--mgb", kEAcute, true},
                      LongHostCase{kEAcute, "a\xE2\x80\x8D", false},  // a joiner out of place
                      LongHostCase{kEAcute + "\xEF\xBF\xBD", "example", false}));

}  // namespace
}  // namespace tovek::url
