// WHATWG URL Standard: the basic URL parser (absolute or against a base), the
// serializer, origins and the accessors of the URL API. UTF-8 only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::url {

// A parsed URL record. Fields hold the standard's record values; the
// accessors below return what the URL API's getters return.
class Url {
 public:
  // The record's scheme, lower case, without ":" ("https").
  const std::string& scheme() const { return scheme_; }
  // The serialized host ("example.com", "1.2.3.4", "[::1]"), or nullopt when
  // the URL has no host. An empty host is an empty string.
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<uint16_t>& port() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  // The serializer ("href").
  std::string href() const;
  // The ASCII serialization of the origin; "null" for an opaque origin.
  std::string origin() const;

  // URL API getters, as the standard writes them.
  std::string protocol() const;  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host_and_port() const;  // the "host" getter: "example.com:8443"
  std::string hostname() const;       // "" when there is no host
  std::string port_string() const;    // "" when there is no port
  std::string pathname() const;
  std::string search() const;  // "?q" or ""
  std::string hash() const;    // "#f" or ""

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  // The path as the URL path serializer writes it: "/" before each segment of
  // a list path ("/a/b"; "" for the empty list), or the opaque path itself.
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser with no state override. nullopt is failure.
[[nodiscard]] std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The host parser's domain step ("domain to ASCII", now called the domain
// parser): an ASCII domain is lowercased, any other goes through UTS #46 with
// the standard's flags; the result is non-empty and free of forbidden domain
// code points. be_strict asks for the strict form (STD3 rules, hyphen and DNS
// length checks). nullopt is failure.
[[nodiscard]] std::optional<std::string> domain_to_ascii(std::string_view domain,
                                                         bool be_strict = false);

}  // namespace tovek::url
