// The capability's remote URL patterns: "https://HOST" and "https://*.DOMAIN",
// read as URLPattern constructor strings whose path, query and fragment are
// wildcards and whose port is the empty pattern (only the default port).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url.h"

namespace tovek::url {

class UrlPattern {
 public:
  // Accepts exactly the two shapes above; anything else is an error naming it.
  [[nodiscard]] static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  bool matches(const Url& url) const;
  bool matches(std::string_view address) const;  // parses, then matches

 private:
  UrlPattern() = default;
  std::string scheme_;
  std::string host_;  // exact host, or the domain after "*."
  bool any_subdomain_ = false;
};

}  // namespace tovek::url
