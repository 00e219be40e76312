// The session address that signs the panel's web view in from a one-time
// ticket, with its percent-encoder and the rule that reduces any start address
// to a same-origin path. Pure text functions except `signin_origin`, which
// derives the build's sign-in server origin from the panel host.
#pragma once

#include <string>
#include <string_view>

namespace tovek::signin {

// The sign-in server origin: the origin of the panel address,
// "https://" + panel host (as the URL parser serializes it).
const std::string& signin_origin();

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Reduces an address or path to a path on the same origin: trims Unicode white
// space, drops any scheme and host, and never begins with "//".
std::string normalize_next(std::string_view address_or_path);

// "<origin>/api/sso/session?ticket=<encoded ticket>&next=<encoded next path>".
// A session address carries a live ticket: it is never logged.
std::string session_url(std::string_view ticket, std::string_view next_path);
// The same against another origin (tests, other builds).
std::string session_url(std::string_view origin, std::string_view ticket,
                        std::string_view next_path);

}  // namespace tovek::signin
