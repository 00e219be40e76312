// The capability's remote URL patterns: the two supported shapes against the
// URLPattern data, and the cases the capability depends on.
#include "url_pattern.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "wpt_json.h"

namespace tovek::url {
namespace {

using nlohmann::json;

// How the data writes a plain host: letters, digits, dots and hyphens.
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "https://HOST" or "https://*.HOST" with a plain host.
bool has_supported_shape(std::string_view pattern) {
  if (!pattern.starts_with("https://")) return false;
  pattern.remove_prefix(8);
  if (pattern.starts_with("*.")) pattern.remove_prefix(2);
  return is_plain_host(pattern);
}

// A constructor string that plainly says more than a scheme and a host: not
// https, or a userinfo, port, path, query, fragment or pattern syntax after it.
bool has_other_shape(std::string_view pattern) {
  if (!pattern.starts_with("https://")) return true;
  pattern.remove_prefix(8);
  if (pattern.starts_with("*.")) pattern.remove_prefix(2);
  return pattern.find_first_of("@:/?#\\{}()*+ ") != std::string_view::npos;
}

std::vector<std::string> string_inputs(const json& test) {
  std::vector<std::string> inputs;
  if (!test.contains("inputs")) return inputs;
  for (const json& input : test.at("inputs")) {
    if (input.is_string()) inputs.push_back(input.get<std::string>());
  }
  return inputs;
}

json load_cases() {
  return testing::load_wpt_json(std::string(TOVEK_WPT_URL_DIR) + "/urlpatterntestdata.json");
}

// Every constructor-string case: one of the two shapes parses (or fails) and
// matches as the data says; any other shape is refused with the pattern named.
TEST(UrlPatternData, ConstructorStringsOfTheTwoShapesAndNoOthers) {
  const json data = load_cases();
  size_t supported = 0, refused = 0;
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    const json& args = test.at("pattern");
    if (args.size() != 1 || !args[0].is_string()) continue;  // options, base URL or a dictionary
    const std::string pattern = args[0].get<std::string>();
    const auto parsed = UrlPattern::parse(pattern);
    if (has_supported_shape(pattern)) {
      ++supported;
      const bool error = test.at("expected_obj") == "error";
      ASSERT_EQ(parsed.has_value(), !error) << "#" << index << " " << pattern;
      if (error) continue;
      for (const std::string& input : string_inputs(test)) {
        EXPECT_EQ(parsed->matches(input), !test.at("expected_match").is_null())
            << "#" << index << " " << pattern << " against " << input;
      }
    } else if (has_other_shape(pattern)) {
      ++refused;
      ASSERT_FALSE(parsed.has_value()) << "#" << index << " " << pattern << " was accepted";
      EXPECT_NE(parsed.error().find(pattern), std::string::npos) << parsed.error();
    }
  }
  std::cout << "[ checked  ] urlpatterntestdata.json: " << supported << " of the two shapes, "
            << refused << " other constructor strings refused\n";
  EXPECT_GT(supported + refused, 0u);
}

// A pattern that only widens path, query, fragment and userinfo to wildcards
// keeps every match the data records. So for each matching case whose pattern
// fixes https, a plain host and the empty port, "https://" + that host must
// match the same input.
TEST(UrlPatternData, WideningToAnyPathKeepsTheRecordedMatches) {
  const json data = load_cases();
  size_t checked = 0;
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    const json& args = test.at("pattern");
    if (args.size() != 1 || !args[0].is_string() ||
        test.value("expected_match", json()).is_null()) {
      continue;
    }
    const json& obj = test.at("expected_obj");
    if (!obj.is_object() || obj.value("protocol", "") != "https") continue;
    const std::string host = obj.value("hostname", "");
    const json empty = test.value("exactly_empty_components", json::array());
    const bool empty_port = obj.value("port", "*") == "" ||
                            std::find(empty.begin(), empty.end(), "port") != empty.end();
    if (!is_plain_host(host) || !empty_port) continue;
    const auto pattern = UrlPattern::parse("https://" + host);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    for (const std::string& input : string_inputs(test)) {
      ++checked;
      EXPECT_TRUE(pattern->matches(input))
          << "#" << index << " https://" << host << " against " << input;
    }
  }
  std::cout << "[ checked  ] urlpatterntestdata.json: " << checked << " recorded matches kept\n";
  EXPECT_GT(checked, 0u);
}

struct MatchCase {
  const char* pattern;
  const char* address;
  bool matches;
};

class UrlPatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, AsTheCapabilityNeeds) {
  const auto pattern = UrlPattern::parse(GetParam().pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->matches(std::string_view(GetParam().address)), GetParam().matches)
      << GetParam().pattern << " against " << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternMatch,
    ::testing::Values(
        MatchCase{"https://app.tovek.example", "https://app.tovek.example/", true},
        MatchCase{"https://app.tovek.example", "https://app.tovek.example/a/b?c=d#e", true},
        // The default port is no port; any other port misses the empty pattern.
        MatchCase{"https://app.tovek.example", "https://app.tovek.example:443/", true},
        MatchCase{"https://app.tovek.example", "https://app.tovek.example:8443/", false},
        // Scheme is fixed.
        MatchCase{"https://app.tovek.example", "http://app.tovek.example/", false},
        MatchCase{"https://app.tovek.example", "wss://app.tovek.example/", false},
        // Username and password are wildcards; the host decides.
        MatchCase{"https://app.tovek.example", "https://u:p@app.tovek.example/", true},
        MatchCase{"https://app.tovek.example", "https://app.tovek.example@evil.test/", false},
        // Hosts compare as the parser writes them, on both sides.
        MatchCase{"https://App.Tovek.Example", "https://APP.tovek.example/", true},
        MatchCase{"https://app.tovek.example", "https://app.tovek.example./", false},
        MatchCase{"https://app.tovek.example", "https://xapp.tovek.example/", false},
        MatchCase{"https://ex%61mple.org", "https://example.org/", true},
        // Any subdomain: not the domain itself, any depth, a dot before it.
        MatchCase{"https://*.tovek.example", "https://tovek.example/", false},
        MatchCase{"https://*.tovek.example", "https://duvo.tovek.example/x", true},
        MatchCase{"https://*.tovek.example", "https://a.b.tovek.example/", true},
        MatchCase{"https://*.tovek.example", "https://eviltovek.example/", false},
        MatchCase{"https://*.tovek.example", "https://a.tovek.example.evil.test/", false},
        MatchCase{"https://*.tovek.example", "https://a.tovek.example:444/", false},
        MatchCase{"https://*.tovek.example", "http://a.tovek.example/", false},
        // IDN hosts: the pattern's host and the page's are both in ASCII form.
        MatchCase{"https://*.b\xC3\xBC"
                  "cher.example",
                  "https://shop.xn--bcher-kva.example/", true},
        MatchCase{"https://b\xC3\xBC"
                  "cher.example",
                  "https://B\xC3\x9C"
                  "CHER.example/",
                  true},
        // IPv4 hosts in any of the parser's number forms.
        MatchCase{"https://127.0.0.1", "https://127.0.0.1/", true},
        MatchCase{"https://127.0.0.1", "https://0x7f.1/", true},
        MatchCase{"https://127.0.0.1", "https://127.0.0.2/", false},
        // An address that does not parse matches nothing.
        MatchCase{"https://app.tovek.example", "https://app.tovek.example:99999/", false},
        MatchCase{"https://app.tovek.example", "app.tovek.example", false}));

class UrlPatternRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(UrlPatternRefused, NamesThePattern) {
  const auto pattern = UrlPattern::parse(GetParam());
  ASSERT_FALSE(pattern.has_value()) << GetParam();
  EXPECT_NE(pattern.error().find(GetParam()), std::string::npos) << pattern.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPatternRefused,
    ::testing::Values("http://app.tovek.example", "HTTPS://app.tovek.example", "https://",
                      "https://*.", "https://*", "https://app.tovek.example/",
                      "https://app.tovek.example/*", "https://app.tovek.example:443",
                      "https://app.tovek.example?x", "https://app.tovek.example#x",
                      "https://user@app.tovek.example", "https://a*.tovek.example",
                      "https://*.*.tovek.example", "https://{a.}?tovek.example", "https://[::1]",
                      "https://exa mple.org", "https://exa^mple.org", "https://*.127.0.0.1",
                      "https://*.0x7f.1", "https://app.tovek.example\t"));

}  // namespace
}  // namespace tovek::url
