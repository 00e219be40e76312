// The property the URL fuzzer checks, shared with the unit test that replays
// the inputs it has found: whatever the parser accepts, it writes in a form
// that parses again, to the same text. That holds for a URL parsed with no
// base and for one resolved against a base, and the second parse gives back
// the same record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "url.h"

namespace tovek::url::fuzzing {

// Bases of every kind the relative states distinguish: special, file with a
// drive letter, non-special with a host, and an opaque path.
inline constexpr std::string_view kBases[] = {
    "https://user:pw@example.org:8443/a/b/c?q=1#f",
    "file:///C:/dir/file.txt",
    "sc://host/p/q",
    "sc:opaque?q#f",
};

// Names the first field in which two records differ, or returns "".
inline std::string first_difference(const Url& a, const Url& b) {
  if (a.scheme() != b.scheme()) return "scheme";
  if (a.username() != b.username()) return "username";
  if (a.password() != b.password()) return "password";
  if (a.host() != b.host()) return "host";
  if (a.port() != b.port()) return "port";
  if (a.has_opaque_path() != b.has_opaque_path()) return "opaque path";
  if (a.pathname() != b.pathname()) return "path";
  if (a.search() != b.search()) return "query";
  if (a.hash() != b.hash()) return "fragment";
  return {};
}

// Returns an empty string when the property holds for input, otherwise what
// broke (the input itself is test data, not a secret). Comparing the records
// and not only the texts matters: a serializer that lost the "/." before an
// empty first segment would still reparse to the same text, but as a URL with
// a host.
inline std::string check_round_trip(std::string_view input) {
  const auto check = [&](const std::optional<Url>& url, std::string_view base) -> std::string {
    if (!url) return {};
    const std::string href = url->href();
    (void)url->origin();
    const auto again = parse(href);
    const std::string against = base.empty() ? "" : " against " + std::string(base);
    if (!again) return "href \"" + href + "\" of the parsed input" + against + " does not parse";
    if (again->href() != href) {
      return "href \"" + href + "\"" + against + " parses again as \"" + again->href() + "\"";
    }
    if (const std::string field = first_difference(*url, *again); !field.empty()) {
      return "href \"" + href + "\"" + against + " parses again with another " + field;
    }
    return {};
  };
  if (auto problem = check(parse(input), ""); !problem.empty()) return problem;
  for (std::string_view base_text : kBases) {
    const auto base = parse(base_text);
    if (!base) return "base " + std::string(base_text) + " does not parse";
    if (auto problem = check(parse(input, &*base), base_text); !problem.empty()) return problem;
  }
  return {};
}

}  // namespace tovek::url::fuzzing
