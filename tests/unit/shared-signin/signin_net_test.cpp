// The pure rules of the sign-in API client: percent-encoding, the next-path
// rule, the session address, the reply reader and the client's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include "build_settings.h"
#include "net.h"
#include "session_url.h"

namespace tovek::signin {

// Names the failure in assertion messages (found by argument lookup).
void PrintTo(NetError e, std::ostream* os) {
  *os << (e == NetError::Refused       ? "Refused"
          : e == NetError::Unavailable ? "Unavailable"
                                       : "BadReply");
}

namespace {

// A success becomes nullopt, which equals no NetError, so one EXPECT_EQ fails both on a wrong
// error and on an unexpected value.
std::optional<NetError> error_of(const std::expected<nlohmann::json, NetError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

std::string panel_address() {
  return std::string("https://") + settings::kPanelHost +
         "/app/mirel-full?standalone=1&sv=1.3.0.18";
}

std::string lower_ascii(std::string s) {
  // The parameter is unsigned char because tolower has undefined behaviour for negative values,
  // which a plain char can hold.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Letters, digits and - . _ ~ pass through; every other byte becomes % and two upper-case hex
// digits. The work is done on bytes, not characters, so ä turns into two groups, and a NUL byte is
// encoded rather than ending the text.
TEST(PercentEncode, KeepsUnreservedBytesAndEncodesEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xC3\xA4", "%C3%A4"},  // ä
      {" ", "%20"},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"/?#&=+%", "%2F%3F%23%26%3D%2B%25"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"/app/mirel-full?standalone=1&sv=1.3.0.18",
       "%2Fapp%2Fmirel-full%3Fstandalone%3D1%26sv%3D1.3.0.18"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

// After trimming, everything up to the first "://" is dropped, then the host up to the first / ?
// or #. The result always starts with exactly one slash, since a browser would read two at the
// start as the beginning of another host.
TEST(NormalizeNext, ReducesAddressesAndPathsToASameOriginPath) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A text without a scheme still loses its first part as a host: "app/x" gives "/x" and
  // "host:8443?q" gives "/?q". Only a leading run of slashes is reduced, so "/a//b" stays. A
  // backslash counts as a slash in that run, and a tab is dropped only if another slash follows:
  // "/\t/evil.example" is cut, while "/\tx" is kept.
  const Case cases[] = {
      {panel_address(), "/app/mirel-full?standalone=1&sv=1.3.0.18"},
      {"app/x", "/x"},
      {"?a=1", "/?a=1"},
      {"x#top", "/#top"},
      {"//x/y", "/x/y"},
      {"///x", "/x"},
      {"https://app.tovek.example", "/"},
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a//b"},
      {"host:8443?q", "/?q"},
      {"host#frag/with/slash", "/#frag/with/slash"},
      // Only the first "://" counts; what follows it is the rest of the address.
      {"a://b://c/d", "/c/d"},
      {"https://h/p?next=https://evil.example/", "/p?next=https://evil.example/"},
      // Unicode white space at both ends: tab, line feed, no-break space,
      // ideographic space, line separator.
      {"\t\n https://h/p \n", "/p"},
      {"\xC2\xA0/p\xE3\x80\x80", "/p"},
      {"\xE2\x80\xA8/p", "/p"},
      {"/p q", "/p q"},
      // A stray byte that is not UTF-8 is no white space and stops the trim.
      {"\xFF/p", "/p"},
      // What a browser reads as a second slash leads off the origin too.
      {"/\\evil.example", "/evil.example"},
      {"https://app.tovek.example/\\evil.example/x", "/evil.example/x"},
      {"\\/evil.example", "/evil.example"},
      {"/\t/evil.example", "/evil.example"},
      {"/\\", "/"},
      {"/a\\b", "/a\\b"},
      {"/\tx", "/\tx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_next(c.in), c.out) << "input: " << c.in;
  }
}

// Both values are encoded in full. A raw + in the ticket could be read back as a space, and a raw
// & or # in the next path would end the parameter early. An empty ticket still keeps its place in
// the address.
TEST(SessionUrl, PutsOriginEncodedTicketAndEncodedNextPathInOrder) {
  EXPECT_EQ(
      session_url("https://o.example:8443", "T+/=tk", "/app?x=1&y=2#f"),
      "https://o.example:8443/api/sso/session?ticket=T%2B%2F%3Dtk&next=%2Fapp%3Fx%3D1%26y%3D2%23f");
  EXPECT_EQ(session_url("https://o.example", "", "/"),
            "https://o.example/api/sso/session?ticket=&next=%2F");
}

TEST(SessionUrl, TheBuildsAddressLiesOnThePanelOrigin) {
  // The configured host may contain capitals, while the origin is expected in lower case.
  const std::string origin = "https://" + lower_ascii(settings::kPanelHost);
  EXPECT_EQ(signin_origin(), origin);
  // The path is normalized first and encoded afterwards; the other way round, the slashes and the
  // "://" that normalizing looks for would already be escaped.
  EXPECT_EQ(session_url("ticket-0123456789", normalize_next(panel_address())),
            origin +
                "/api/sso/session?ticket=ticket-0123456789"
                "&next=%2Fapp%2Fmirel-full%3Fstandalone%3D1%26sv%3D1.3.0.18");
}

// The status is judged before the body: 401 and 403 mean refused even if the body is broken, and
// any other status outside 200 to 299 means unavailable even with good JSON. Only then must the
// body have arrived completely and be exactly one JSON text in valid UTF-8, without comments or
// trailing text.
TEST(ReadJsonReply, MapsStatusBodyEndAndJsonText) {
  enum class Want { Value, Refused, Unavailable, BadReply };
  struct Case {
    long status;
    std::string body;
    BodyEnd end;
    Want want;
  };
  const std::string good = R"({"ticket":"0123456789abcdef"})";
  // The last three rows carry JSON that would parse, yet they fail: how the body ended counts by
  // itself, since a cut-off body can happen to look whole.
  const Case cases[] = {
      {200, good, BodyEnd::Complete, Want::Value},
      {201, good, BodyEnd::Complete, Want::Value},
      {299, good, BodyEnd::Complete, Want::Value},
      {200, "null", BodyEnd::Complete, Want::Value},  // JSON; the call rejects it later
      {200, " [1, 2]\r\n", BodyEnd::Complete, Want::Value},
      {401, good, BodyEnd::Complete, Want::Refused},
      {403, "not json", BodyEnd::ReadError, Want::Refused},
      {100, good, BodyEnd::Complete, Want::Unavailable},
      {199, good, BodyEnd::Complete, Want::Unavailable},
      {300, good, BodyEnd::Complete, Want::Unavailable},
      {302, good, BodyEnd::Complete, Want::Unavailable},
      {400, good, BodyEnd::Complete, Want::Unavailable},
      {404, good, BodyEnd::Complete, Want::Unavailable},
      {500, good, BodyEnd::Complete, Want::Unavailable},
      {200, "not json", BodyEnd::Complete, Want::BadReply},
      {200, "", BodyEnd::Complete, Want::BadReply},
      {200, good + " x", BodyEnd::Complete, Want::BadReply},
      {200, good + good, BodyEnd::Complete, Want::BadReply},
      {200, "{\"a\":\"\xFF\"}", BodyEnd::Complete, Want::BadReply},
      {200, "{\"a\":1} // note", BodyEnd::Complete, Want::BadReply},
      {200, good, BodyEnd::TimedOut, Want::BadReply},
      {200, good, BodyEnd::ReadError, Want::BadReply},
      {200, good, BodyEnd::TooLarge, Want::BadReply},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Bodies hold ticket-like texts; the trace names the row only.
    SCOPED_TRACE("row " + std::to_string(i) + ", status " + std::to_string(c.status));
    const auto got = read_json_reply(Reply{c.status, c.body, c.end});
    switch (c.want) {
      case Want::Value:
        // ASSERT stops the test here, because the next line reads the value and must not do so on
        // an error.
        ASSERT_TRUE(got.has_value());
        // Parsed values are compared, so white space around the JSON makes no difference.
        EXPECT_EQ(*got, nlohmann::json::parse(c.body));
        break;
      case Want::Refused:
        EXPECT_EQ(error_of(got), NetError::Refused);
        break;
      case Want::Unavailable:
        EXPECT_EQ(error_of(got), NetError::Unavailable);
        break;
      case Want::BadReply:
        EXPECT_EQ(error_of(got), NetError::BadReply);
        break;
    }
  }
}

TEST(SigninHttpClient, TheSignInClientAndItsFallbackHaveTheirOwnSettings) {
  // These values are pinned because the two clients must not drift into each other: sign-in gives
  // up on connecting after 4 s and on the reply's head after 8 s.
  const HttpClientSettings s = http_client().settings();
  EXPECT_EQ(s.origin, signin_origin());
  EXPECT_EQ(s.user_agent, "TovekDesktop-Signin/0.1.0");
  EXPECT_EQ(s.connect_limit, std::chrono::milliseconds(4000));
  EXPECT_EQ(s.head_limit, std::chrono::milliseconds(8000));
  // The shipped client trusts the system's CA store and nothing else.
  EXPECT_TRUE(s.ca_file.empty());

  // The fallback takes its origin from the caller, names no user agent and allows 30 s for the
  // head.
  const HttpClientSettings f = fallback_client_settings("https://o.example");
  EXPECT_EQ(f.origin, "https://o.example");
  EXPECT_TRUE(f.user_agent.empty());
  // No connect limit is expressed as an empty optional, not as zero milliseconds.
  EXPECT_FALSE(f.connect_limit.has_value());
  EXPECT_EQ(f.head_limit, std::chrono::milliseconds(30000));
  EXPECT_TRUE(f.ca_file.empty());
}

}  // namespace
}  // namespace tovek::signin
