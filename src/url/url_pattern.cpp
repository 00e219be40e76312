#include "url_pattern.h"

namespace tovek::url {

namespace {

constexpr std::string_view kScheme = "https";
constexpr std::string_view kSchemePrefix = "https://";
constexpr std::string_view kAnySubdomain = "*.";

// Characters that would give the host text another meaning as a URLPattern
// constructor string (userinfo, port, path, query, fragment, groups,
// modifiers, escapes) or that the URL parser would silently drop. A pattern
// holding any of them is not one of the two supported shapes.
bool is_outside_host_shape(char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  switch (c) {
    case '@':
    case ':':
    case '/':
    case '\\':
    case '?':
    case '#':
    case '*':
    case '(':
    case ')':
    case '{':
    case '}':
    case '+':
      return true;
    default:
      return false;
  }
}

bool is_ipv4_serialization(std::string_view host) {
  // The host parser turns every host that ends in a number into an IPv4
  // address or fails, so a parsed host of digits and dots is one.
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("remote URL pattern \"" + std::string(pattern) + "\" " +
                           std::string(why));
  };
  constexpr std::string_view kShapes = "is not of the form https://HOST or https://*.DOMAIN";

  if (!pattern.starts_with(kSchemePrefix)) return refuse(kShapes);
  std::string_view host = pattern.substr(kSchemePrefix.size());
  UrlPattern result;
  result.scheme_ = kScheme;
  if (host.starts_with(kAnySubdomain)) {
    result.any_subdomain_ = true;
    host.remove_prefix(kAnySubdomain.size());
  }
  if (host.empty()) return refuse(kShapes);
  for (char c : host) {
    if (is_outside_host_shape(c)) return refuse(kShapes);
  }

  // The host as the URL parser writes it, so that the comparison in matches()
  // is between two parser outputs ("App.Example" becomes "app.example").
  const auto canonical = url::parse(std::string(kSchemePrefix) + std::string(host) + "/");
  if (!canonical || !canonical->host() || canonical->host()->empty()) {
    return refuse("has a host that does not parse");
  }
  if (result.any_subdomain_ && is_ipv4_serialization(*canonical->host())) {
    return refuse("puts \"*.\" before an IP address, not a domain");
  }
  result.host_ = *canonical->host();
  return result;
}

bool UrlPattern::matches(const Url& url) const {
  // The protocol is the fixed text "https".
  if (url.scheme() != scheme_) return false;
  // The port is the empty pattern: only a URL without a port matches, which the
  // parser makes of every URL written with the default port.
  if (url.port().has_value()) return false;
  if (!url.host().has_value()) return false;
  const std::string& host = *url.host();
  if (!any_subdomain_) return host == host_;
  // "*." then the domain: "*" matches any run of characters, so every host
  // that ends in "." and the domain matches, but not the domain itself.
  return host.size() > host_.size() && host.ends_with(host_) &&
         host[host.size() - host_.size() - 1] == '.';
}

bool UrlPattern::matches(std::string_view address) const {
  const auto url = url::parse(address);
  return url.has_value() && matches(*url);
}

}  // namespace tovek::url
