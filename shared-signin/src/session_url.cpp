#include "session_url.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "build_settings.h"
#include "signin_context.h"
#include "url.h"

namespace tovek::signin {
namespace {

// A browser reads "\" as "/" in an https address and skips tab, line feed
// and carriage return anywhere in it, so "/\host" or "/<tab>/host" would lead
// it off the origin just as "//host" would.
bool is_leading_separator(char c) {
  return c == '/' || c == '\\' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

const std::string& signin_origin() {
  static const std::string origin = [] {
    const std::optional<url::Url> panel =
        url::parse(std::string("https://") + settings::kPanelHost + "/");
    if (!panel || panel->scheme() != "https") {
      std::fprintf(stderr, "[tovek-signin] the built-in panel host is not a valid host\n");
      std::abort();
    }
    return panel->origin();
  }();
  return origin;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

std::string normalize_next(std::string_view address_or_path) {
  std::string_view text = trim_white_space(address_or_path);

  if (const size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }

  const size_t first = text.find_first_of("/?#");
  if (first == std::string_view::npos) return "/";
  std::string result =
      text[first] == '/' ? std::string(text.substr(first)) : "/" + std::string(text.substr(first));

  // A path that a browser would read as beginning with two slashes names
  // another host; its leading run of separators becomes one "/".
  size_t run = 0;
  size_t slashes = 0;
  while (run < result.size() && is_leading_separator(result[run])) {
    if (result[run] == '/' || result[run] == '\\') ++slashes;
    ++run;
  }
  if (slashes > 1) result.replace(0, run, "/");
  return result;
}

std::string session_url(std::string_view origin, std::string_view ticket,
                        std::string_view next_path) {
  std::string out(origin);
  out += "/api/sso/session?ticket=";
  out += percent_encode(ticket);
  out += "&next=";
  out += percent_encode(next_path);
  return out;
}

std::string session_url(std::string_view ticket, std::string_view next_path) {
  return session_url(signin_origin(), ticket, next_path);
}

}  // namespace tovek::signin
