// The URL layer against the web-platform-tests data, case for case as the
// browser tests apply it. Each data file is one or a few tests that list every
// failing case by index and input, and print how many cases they checked.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "url.h"
#include "wpt_json.h"

namespace tovek::url {
namespace {

using nlohmann::json;
using testing::load_wpt_json;
using testing::printable;

std::string data_path(const char* file) {
  return std::string(TOVEK_WPT_URL_DIR) + "/" + file;
}

// Collects the failures of one data file and reports them together.
class Report {
 public:
  explicit Report(std::string file) : file_(std::move(file)) {}

  void checked() { ++checked_; }
  void fail(size_t index, std::string_view input, const std::string& what) {
    failures_.push_back("#" + std::to_string(index) + " " + printable(input) + ": " + what);
  }
  void finish() const {
    std::cout << "[ checked  ] " << file_ << ": " << checked_ << " cases, "
              << checked_ - failed_cases() << " passed\n";
    EXPECT_GT(checked_, 0u) << file_ << " held no case";
    std::string all;
    for (const auto& f : failures_) all += f + "\n";
    EXPECT_TRUE(failures_.empty()) << failures_.size() << " failures in " << file_ << ":\n" << all;
  }

 private:
  size_t failed_cases() const {
    // A case can add more than one failure line; count the cases.
    size_t cases = 0;
    std::string last;
    for (const auto& f : failures_) {
      const std::string key = f.substr(0, f.find(' '));
      if (key != last) ++cases;
      last = key;
    }
    return cases;
  }

  std::string file_;
  size_t checked_ = 0;
  std::vector<std::string> failures_;
};

// Parses input against base as `new URL(input, base)` does: a base that does
// not parse makes the whole call fail.
std::optional<Url> parse_against(const std::string& input, const json& base) {
  if (base.is_null()) return parse(input);
  const auto base_url = parse(base.get<std::string>());
  if (!base_url) return std::nullopt;
  return parse(input, &*base_url);
}

struct Getter {
  const char* name;
  std::string (*get)(const Url&);
};

const Getter kGetters[] = {
    {"href", [](const Url& u) { return u.href(); }},
    {"protocol", [](const Url& u) { return u.protocol(); }},
    {"username", [](const Url& u) { return u.username(); }},
    {"password", [](const Url& u) { return u.password(); }},
    {"host", [](const Url& u) { return u.host_and_port(); }},
    {"hostname", [](const Url& u) { return u.hostname(); }},
    {"port", [](const Url& u) { return u.port_string(); }},
    {"pathname", [](const Url& u) { return u.pathname(); }},
    {"search", [](const Url& u) { return u.search(); }},
    {"hash", [](const Url& u) { return u.hash(); }},
    // Only where the case gives one, as the origin test does.
    {"origin", [](const Url& u) { return u.origin(); }},
};

// Every case of urltestdata.json: parsing input against base gives failure
// exactly where the case says so, and otherwise every getter the case names
// returns its value. A failure case with no base must also fail as a base
// itself, which is the same parse here.
TEST(UrlTestData, EveryCaseParsesToItsExpectedFields) {
  const json data = load_wpt_json(data_path("urltestdata.json"));
  Report report("urltestdata.json");
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    if (test.is_string()) continue;  // a section comment
    report.checked();
    const std::string input = test.at("input").get<std::string>();
    const auto url = parse_against(input, test.at("base"));
    if (test.value("failure", false)) {
      if (url)
        report.fail(index, input, "parsed as " + printable(url->href()) + ", expected failure");
      continue;
    }
    if (!url) {
      report.fail(index, input,
                  "failed, expected " + printable(test.at("href").get<std::string>()));
      continue;
    }
    for (const Getter& getter : kGetters) {
      if (!test.contains(getter.name)) continue;
      const std::string expected = test.at(getter.name).get<std::string>();
      const std::string actual = getter.get(*url);
      if (actual != expected) {
        report.fail(index, input,
                    std::string(getter.name) + " " + printable(actual) + ", expected " +
                        printable(expected));
      }
    }
  }
  report.finish();
}

// The failure cases marked relativeTo fail without a base but parse against a
// base without an opaque path ("non-opaque-path-base") or against any base
// ("any-base"). Inputs that start with a scheme only resolve against a base of
// that same scheme, so they get one; the others are tried against a special,
// a non-special and, for "any-base", an opaque-path base.
TEST(UrlTestData, RelativeOnlyFailuresParseAgainstABase) {
  const json data = load_wpt_json(data_path("urltestdata.json"));
  Report report("urltestdata.json relativeTo");
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    if (test.is_string() || !test.contains("relativeTo")) continue;
    report.checked();
    const std::string input = test.at("input").get<std::string>();
    const std::string relative_to = test.at("relativeTo").get<std::string>();
    std::vector<std::string> bases;
    const size_t colon = input.find(':');
    const std::string scheme = colon == std::string::npos ? "" : input.substr(0, colon);
    const auto probe = parse(scheme + "://example.org/foo/bar");
    if (!scheme.empty() && probe && probe->scheme() == scheme) {
      bases.push_back(probe->href());
    } else {
      bases = {"https://example.org/foo/bar", "sc://example.org/foo/bar"};
      if (relative_to == "any-base") bases.push_back("sc:opaque");
    }
    for (const std::string& base : bases) {
      if (!parse_against(input, json(base))) report.fail(index, input, "failed against " + base);
    }
  }
  report.finish();
}

// toascii.json as the toascii test applies it: "https://" + input + "/x" parses
// to host and hostname output, pathname "/x" and href "https://" + output +
// "/x", or fails where output is null.
TEST(ToAsciiData, ThroughTheUrlParser) {
  const json data = load_wpt_json(data_path("toascii.json"));
  Report report("toascii.json (URL parser)");
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    if (test.is_string()) continue;
    report.checked();
    const std::string input = test.at("input").get<std::string>();
    const auto url = parse("https://" + input + "/x");
    if (test.at("output").is_null()) {
      if (url) report.fail(index, input, "parsed with host " + printable(url->hostname()));
      continue;
    }
    const std::string output = test.at("output").get<std::string>();
    if (!url) {
      report.fail(index, input, "failed, expected " + printable(output));
      continue;
    }
    if (url->host_and_port() != output)
      report.fail(index, input, "host " + printable(url->host_and_port()));
    if (url->hostname() != output)
      report.fail(index, input, "hostname " + printable(url->hostname()));
    if (url->pathname() != "/x")
      report.fail(index, input, "pathname " + printable(url->pathname()));
    if (url->href() != "https://" + output + "/x")
      report.fail(index, input, "href " + printable(url->href()));
  }
  report.finish();
}

// The same data through domain to ASCII itself (beStrict false), the step the
// host parser takes before its IPv4 check.
TEST(ToAsciiData, ThroughDomainToAscii) {
  const json data = load_wpt_json(data_path("toascii.json"));
  Report report("toascii.json (domain to ASCII)");
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    if (test.is_string()) continue;
    report.checked();
    const std::string input = test.at("input").get<std::string>();
    const auto ascii = domain_to_ascii(input);
    if (test.at("output").is_null()) {
      if (ascii) report.fail(index, input, "gave " + printable(*ascii) + ", expected failure");
      continue;
    }
    const std::string output = test.at("output").get<std::string>();
    if (!ascii) {
      report.fail(index, input, "failed, expected " + printable(output));
    } else if (*ascii != output) {
      report.fail(index, input, "gave " + printable(*ascii) + ", expected " + printable(output));
    }
  }
  report.finish();
}

// percent-encoding.json, UTF-8 column: the percent-encoding test loads a page
// holding <a href="https://doesnotmatter.invalid/?INPUT#INPUT"> and expects
// the link's search to be "?" + output and its hash "#" + output.
TEST(PercentEncodingData, Utf8QueryAndFragment) {
  const json data = load_wpt_json(data_path("percent-encoding.json"));
  Report report("percent-encoding.json");
  for (size_t index = 0; index < data.size(); ++index) {
    const json& test = data[index];
    if (test.is_string()) continue;
    report.checked();
    const std::string input = test.at("input").get<std::string>();
    const std::string output = test.at("output").at("utf-8").get<std::string>();
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!url) {
      report.fail(index, input, "did not parse");
      continue;
    }
    if (url->search() != "?" + output)
      report.fail(index, input, "search " + printable(url->search()));
    if (url->hash() != "#" + output) report.fail(index, input, "hash " + printable(url->hash()));
  }
  report.finish();
}

}  // namespace
}  // namespace tovek::url
